/*
 * The host's video decoder: libavcodec behind ozra_video_decoder_*.
 *
 * Decodes the encoded slot of frames, one frame per call, and attaches each
 * picture (an AVFrame that the frame then owns) to the frame's decoded slot.
 * H.264 and HEVC frames are Annex B byte streams, MPEG-4 Visual frames
 * start-code streams too; when a frame carries codec configuration bytes (the
 * parameter sets or stream headers, in the same form) that the decoder has not
 * been given yet, they go in front of that frame's bytes, so a new or changed
 * configuration takes effect in band.
 * MJPEG frames are whole JPEG pictures and have no configuration.
 *
 * Tuned for latency, because probes wait for the first picture: threads
 * work on slices only, since frame threads hold back one picture per extra
 * thread. Pictures come out in display order, so a stream that declares
 * reordering (B-frames) gives its first picture one frame later; forcing
 * AV_CODEC_FLAG_LOW_DELAY does not shorten that for H.264 (the decoder keeps
 * the depth that the stream declares) and makes MPEG-4 Visual streams with
 * B-frames come out in decoding order, so it is not set.
 *
 * Each picture carries its frame's time stamp in microseconds as its pts
 * (AV_NOPTS_VALUE for a stamp beyond 64 bits of microseconds).
 *
 * Limits: one decoder serves one stream and one thread at a time. The
 * decoder tolerates SEI units it does not know (the cameras' own time stamp
 * unit among them): libavcodec skips them.
 */
#include <climits>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "ozra/ozra.h"
#include "av_util.h"
#include "internal.h"

namespace {

constexpr int64_t DECODER_KEY_INTERVAL_US = 1000000; /* OZRA_DECODER_RATE_KEY_1FPS: 1 picture/s */
constexpr AVRational DECODER_TIME_BASE = {1, 1000000}; /* packet and picture pts: microseconds */

using namespace ozra_av;

} // namespace

struct ozra_video_decoder {
	char *objid;                 /* copy of the device's object id, or NULL */
	enum ozra_decoder_rate rate; /* which frames it decodes */
	AVCodecContext *ctx;         /* the open libavcodec decoder */
	AVPacket *packet;            /* reused for every frame */
	uint8_t *config;             /* copy of the codec configuration last fed, or NULL */
	size_t config_size;          /* bytes of config */
	int64_t last_picture_us;     /* pts of the last picture (OZRA_DECODER_RATE_KEY_1FPS) */
	bool have_picture;           /* last_picture_us is set */
	uint64_t failures;           /* frames that failed; the first is logged, the count at the end */
};

namespace {

const char *decoder_name(const struct ozra_video_decoder *dec)
{
	return dec->objid != nullptr ? dec->objid : "";
}

/* The libavcodec codec id for a host codec, or AV_CODEC_ID_NONE. */
enum AVCodecID decoder_codec_id(enum ozra_codec codec)
{
	switch (codec) {
	case OZRA_CODEC_H264:
		return AV_CODEC_ID_H264;
	case OZRA_CODEC_MJPG:
	case OZRA_CODEC_LOWRES_MJPG:
		return AV_CODEC_ID_MJPEG;
	case OZRA_CODEC_HEVC:
		return AV_CODEC_ID_HEVC;
	case OZRA_CODEC_M4V:
		return AV_CODEC_ID_MPEG4;
	default:
		return AV_CODEC_ID_NONE;
	}
}

/*
 * Counts a frame that failed; true for the first one, which is worth a line. A stream that never
 * decodes fails at frame rate, so the rest are only counted, and said at destroy.
 */
bool decoder_first_failure(struct ozra_video_decoder *dec)
{
	return dec->failures++ == 0;
}

/* Opens a libavcodec decoder for the codec with the settings of the file comment. */
codec_context_ptr decoder_open_codec(const char *name, enum AVCodecID id,
	enum ozra_decoder_rate rate, int threads)
{
	const AVCodec *codec = avcodec_find_decoder(id);

	if (codec == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "[%s] No %s decoder in this FFmpeg\n", name, avcodec_get_name(id));
		return nullptr;
	}
	codec_context_ptr ctx(avcodec_alloc_context3(codec));
	if (ctx == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot allocate a %s decoder\n", name, codec->name);
		return nullptr;
	}
	ctx->thread_count = threads > 0 ? threads : 0;
	ctx->thread_type = FF_THREAD_SLICE;
	ctx->pkt_timebase = DECODER_TIME_BASE;
	if (rate == OZRA_DECODER_RATE_KEY_1FPS) {
		ctx->skip_frame = AVDISCARD_NONKEY;
	}

	int ret = avcodec_open2(ctx.get(), codec, nullptr);

	if (ret < 0) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot open the %s decoder: %s\n", name, codec->name,
			describe_error(ret).text);
		return nullptr;
	}
	return ctx;
}

/* The frame's time stamp in microseconds, or AV_NOPTS_VALUE when it does not fit. */
int64_t decoder_frame_pts_us(const struct ozra_frame *frame)
{
	struct timeval tv = ozra_frame_get_pts(frame);
	int64_t us = 0;

	if (__builtin_mul_overflow(static_cast<int64_t>(tv.tv_sec), int64_t{1000000}, &us)
		|| __builtin_add_overflow(us, static_cast<int64_t>(tv.tv_usec), &us)) {
		return AV_NOPTS_VALUE;
	}
	return us;
}

/*
 * The frame's codec configuration when the decoder has not been given it
 * yet; NULL (and *size 0) when there is none, it is the one already fed, or
 * the codec takes no configuration.
 */
const uint8_t *decoder_new_config(const struct ozra_video_decoder *dec, struct ozra_frame *frame,
	size_t *size)
{
	size_t config_size = 0;
	const uint8_t *config = static_cast<const uint8_t *>(
		ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, &config_size));

	*size = 0;
	if (dec->ctx->codec_id == AV_CODEC_ID_MJPEG || config == nullptr || config_size == 0) {
		return nullptr;
	}
	if (config_size == dec->config_size && std::memcmp(config, dec->config, config_size) == 0) {
		return nullptr;
	}
	*size = config_size;
	return config;
}

/* Keeps a copy of the configuration just fed; without one it is only fed again later. */
void decoder_remember_config(struct ozra_video_decoder *dec, const uint8_t *config, size_t size)
{
	uint8_t *copy = static_cast<uint8_t *>(__ozra_malloc(size, OZRA_CALLER));

	__ozra_free(dec->config, OZRA_CALLER);
	dec->config = copy;
	dec->config_size = copy != nullptr ? size : 0;
	if (copy != nullptr) {
		std::memcpy(copy, config, size);
	}
}

/* Fills the decoder's packet with config (may be NULL) followed by the frame's bytes. */
int decoder_fill_packet(struct ozra_video_decoder *dec, const uint8_t *config, size_t config_size,
	const uint8_t *data, size_t size)
{
	const size_t limit = static_cast<size_t>(INT_MAX) - AV_INPUT_BUFFER_PADDING_SIZE;

	if (size > limit || config_size > limit - size) {
		ozra_log(OZRA_LOG_WARNING, "[%s] Frame of %zu bytes (configuration %zu) is too large\n",
			decoder_name(dec), size, config_size);
		return AVERROR(EINVAL);
	}
	av_packet_unref(dec->packet);

	int ret = av_new_packet(dec->packet, static_cast<int>(config_size + size));

	if (ret < 0) {
		ozra_log(OZRA_LOG_WARNING, "[%s] Cannot allocate a packet of %zu bytes: %s\n",
			decoder_name(dec), config_size + size, describe_error(ret).text);
		return ret;
	}
	if (config_size > 0) {
		std::memcpy(dec->packet->data, config, config_size);
	}
	std::memcpy(dec->packet->data + config_size, data, size);
	return 0;
}

/* Collects one picture into the frame's decoded slot: 0, AVERROR(EAGAIN) or an error. */
int decoder_receive_picture(struct ozra_video_decoder *dec, struct ozra_frame *frame)
{
	picture_ptr picture(av_frame_alloc());

	if (picture == nullptr) {
		ozra_log(OZRA_LOG_WARNING, "[%s] Cannot allocate a picture\n", decoder_name(dec));
		return AVERROR(ENOMEM);
	}

	int ret = avcodec_receive_frame(dec->ctx, picture.get());

	if (ret == AVERROR(EAGAIN)) {
		return ret;
	}
	if (ret < 0) {
		if (decoder_first_failure(dec)) {
			ozra_log(OZRA_LOG_WARNING, "[%s] Decoding failed: %s\n", decoder_name(dec),
				describe_error(ret).text);
		}
		return ret;
	}
	if (picture->pts != AV_NOPTS_VALUE) {
		dec->last_picture_us = picture->pts;
		dec->have_picture = true;
	}
	ozra_frame_attach_picture(frame, picture.release());
	return 0;
}

/*
 * OZRA_DECODER_RATE_KEY_1FPS: frames within a second of the last picture are
 * not decoded (a frame without a usable time stamp always is).
 */
bool decoder_skips_frame(const struct ozra_video_decoder *dec, int64_t pts_us)
{
	if (dec->rate == OZRA_DECODER_RATE_NONE) {
		return true;
	}
	return dec->rate == OZRA_DECODER_RATE_KEY_1FPS && dec->have_picture && pts_us != AV_NOPTS_VALUE
		&& pts_us >= dec->last_picture_us && pts_us - dec->last_picture_us < DECODER_KEY_INTERVAL_US;
}

} // namespace

struct ozra_video_decoder *ozra_video_decoder_create(const char *objid, enum ozra_codec codec,
	enum ozra_decoder_rate rate, int threads, int flags)
{
	const char *name = objid != nullptr ? objid : "";
	enum AVCodecID id = decoder_codec_id(codec);

	(void)flags; /* reserved */
	ozra_host_route_ffmpeg_log();
	if (id == AV_CODEC_ID_NONE) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot decode video of codec %d\n", name, static_cast<int>(codec));
		return nullptr;
	}
	if (rate != OZRA_DECODER_RATE_FULL && rate != OZRA_DECODER_RATE_KEY_1FPS
		&& rate != OZRA_DECODER_RATE_NONE) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Bad decoder rate %d\n", name, static_cast<int>(rate));
		return nullptr;
	}
	codec_context_ptr ctx = decoder_open_codec(name, id, rate, threads);
	if (ctx == nullptr) {
		return nullptr;
	}
	packet_ptr packet(av_packet_alloc());
	struct ozra_video_decoder *dec = static_cast<struct ozra_video_decoder *>(
		__ozra_calloc(1, sizeof(*dec), OZRA_CALLER));
	char *objid_copy = objid != nullptr ? __ozra_strdup(objid, OZRA_CALLER) : nullptr;

	if (packet == nullptr || dec == nullptr || (objid != nullptr && objid_copy == nullptr)) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot allocate a video decoder\n", name);
		__ozra_free(objid_copy, OZRA_CALLER);
		__ozra_free(dec, OZRA_CALLER);
		return nullptr;
	}
	dec->objid = objid_copy;
	dec->rate = rate;
	dec->ctx = ctx.release();
	dec->packet = packet.release();
	return dec;
}

int ozra_video_decoder_decode(struct ozra_video_decoder *dec, struct ozra_frame *frame)
{
	if (dec == nullptr || frame == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Video decoding without %s\n", dec == nullptr ? "a decoder" : "a frame");
		return AVERROR(EINVAL);
	}

	size_t size = 0;
	const uint8_t *data = static_cast<const uint8_t *>(
		ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));

	if (data == nullptr || size == 0) {
		if (decoder_first_failure(dec)) {
			ozra_log(OZRA_LOG_WARNING, "[%s] Frame without encoded bytes\n", decoder_name(dec));
		}
		return AVERROR(EINVAL);
	}

	int64_t pts_us = decoder_frame_pts_us(frame);

	if (decoder_skips_frame(dec, pts_us)) {
		return AVERROR(EAGAIN);
	}

	size_t config_size = 0;
	const uint8_t *config = decoder_new_config(dec, frame, &config_size);
	int ret = decoder_fill_packet(dec, config, config_size, data, size);

	if (ret < 0) {
		return ret;
	}
	dec->packet->pts = pts_us;
	ret = avcodec_send_packet(dec->ctx, dec->packet);
	if (ret == AVERROR(EAGAIN)) {
		/* Pictures were left uncollected: this frame gets the oldest, then the packet goes in. */
		ret = decoder_receive_picture(dec, frame);
		if (ret < 0) {
			return ret;
		}
		if (avcodec_send_packet(dec->ctx, dec->packet) < 0 && decoder_first_failure(dec)) {
			ozra_log(OZRA_LOG_WARNING, "[%s] Decoder full, frame dropped\n", decoder_name(dec));
		}
		return 0;
	}
	if (ret < 0) {
		if (decoder_first_failure(dec)) {
			ozra_log(OZRA_LOG_WARNING, "[%s] Decoding failed: %s\n", decoder_name(dec),
				describe_error(ret).text);
		}
		return ret;
	}
	if (config != nullptr) {
		decoder_remember_config(dec, config, config_size);
	}
	return decoder_receive_picture(dec, frame);
}

void ozra_video_decoder_destroy(struct ozra_video_decoder **decoder)
{
	if (decoder == nullptr || *decoder == nullptr) {
		return;
	}

	struct ozra_video_decoder *dec = *decoder;

	if (dec->failures > 1) {
		ozra_log(OZRA_LOG_WARNING, "[%s] %llu frames failed to decode in all\n", decoder_name(dec),
			(unsigned long long)dec->failures);
	}
	avcodec_free_context(&dec->ctx);
	av_packet_free(&dec->packet);
	__ozra_free(dec->config, OZRA_CALLER);
	__ozra_free(dec->objid, OZRA_CALLER);
	__ozra_free(dec, OZRA_CALLER);
	*decoder = nullptr;
}
