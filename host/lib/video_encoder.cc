/*
 * The host's video encoder: snapshots as JPEG behind ozra_video_encoder_*.
 *
 * Takes the decoded picture of a frame (an AVFrame of any pixel format and
 * size that swscale reads), scales it to the encoder's width and height into
 * full-range 4:2:0 YUV with BT.601 colours, as JFIF wants, and encodes one
 * JPEG with libavcodec's MJPEG encoder. The JPEG goes into the frame's
 * encoded slot as an ao2 buffer, replacing what the slot held, and the
 * frame's codec becomes OZRA_CODEC_MJPG.
 *
 * The scaler is made for the first picture and made again whenever the
 * source's size, pixel format, range or colour matrix changes. The deprecated
 * YUVJ formats are read as their YUV twins with full range, and the encoder
 * takes YUV420P marked full range, which gives the same JPEG as YUVJ420P
 * without the deprecation warnings.
 *
 * Limits: one encoder serves one thread at a time.
 */
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "ozra/ozra.h"
#include "av_util.h"

namespace {

constexpr int ENCODER_JPEG_QSCALE = 4;          /* MJPEG quantiser scale: 2 best .. 31 worst */
constexpr int ENCODER_SCALE_FLAGS = SWS_BICUBIC; /* downscales without aliasing */

using namespace ozra_av;

/* What the scaler was made for; a picture that differs in any field needs a new one. */
struct scaler_source {
	int width;
	int height;
	enum AVPixelFormat format; /* after the YUVJ formats are read as YUV */
	int full_range;            /* 1: 0..255 samples, 0: 16..235 */
	int colorspace;            /* SWS_CS_* of the source's matrix */

	bool operator==(const scaler_source &) const = default;
};

} // namespace

struct ozra_video_encoder {
	char *objid;                   /* copy of the device's object id, or NULL */
	int width;                     /* of the JPEG pictures */
	int height;
	AVCodecContext *ctx;           /* the open MJPEG encoder */
	AVPacket *packet;              /* reused for every picture */
	AVFrame *scaled;               /* the scaler's output, width x height YUV420P */
	struct SwsContext *sws;        /* NULL until the first picture */
	struct scaler_source source;   /* what sws was made for */
	int64_t next_pts;              /* keeps the encoder's time stamps increasing */
};

namespace {

const char *encoder_name(const struct ozra_video_encoder *enc)
{
	return enc->objid != nullptr ? enc->objid : "";
}

/* The YUVJ formats and the YUV formats that they are with full range. */
constexpr struct {
	enum AVPixelFormat jpeg;
	enum AVPixelFormat plain;
} encoder_jpeg_formats[] = {
	{AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P},
	{AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
	{AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P},
	{AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
	{AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P},
};

/* The scaler's view of a picture: YUVJ formats become YUV with full range. */
struct scaler_source encoder_describe_source(const AVFrame *src)
{
	struct scaler_source s = {src->width, src->height, static_cast<enum AVPixelFormat>(src->format),
		src->color_range == AVCOL_RANGE_JPEG ? 1 : 0, SWS_CS_DEFAULT};

	for (const auto &m : encoder_jpeg_formats) {
		if (s.format == m.jpeg) {
			s.format = m.plain;
			s.full_range = 1;
			break;
		}
	}
	/* The AVCOL_SPC values of the matrices that swscale knows are its SWS_CS_* values. */
	switch (src->colorspace) {
	case AVCOL_SPC_BT709:
	case AVCOL_SPC_FCC:
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
	case AVCOL_SPC_SMPTE240M:
	case AVCOL_SPC_BT2020_NCL:
		s.colorspace = static_cast<int>(src->colorspace);
		break;
	default:
		break;
	}
	return s;
}

/*
 * A scaler from the source to width x height full-range YUV420P. The ranges
 * are options of the context before it is initialised: set afterwards (with
 * sws_setColorspaceDetails), they are ignored when source and output have the
 * same size and format, because the plain copy chosen at initialisation does
 * not convert them.
 */
struct SwsContext *encoder_make_scaler(const struct scaler_source &s, int width, int height)
{
	struct SwsContext *sws = sws_alloc_context();

	if (sws == nullptr) {
		return nullptr;
	}
	if (av_opt_set_int(sws, "srcw", s.width, 0) < 0 || av_opt_set_int(sws, "srch", s.height, 0) < 0
		|| av_opt_set_int(sws, "src_format", s.format, 0) < 0
		|| av_opt_set_int(sws, "src_range", s.full_range, 0) < 0
		|| av_opt_set_int(sws, "dstw", width, 0) < 0 || av_opt_set_int(sws, "dsth", height, 0) < 0
		|| av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0) < 0
		|| av_opt_set_int(sws, "dst_range", 1, 0) < 0
		|| av_opt_set_int(sws, "sws_flags", ENCODER_SCALE_FLAGS, 0) < 0
		|| sws_init_context(sws, nullptr, nullptr) < 0) {
		sws_freeContext(sws);
		return nullptr;
	}
	/* Source matrix in, JFIF's BT.601 out; RGB sources use only the second. */
	sws_setColorspaceDetails(sws, sws_getCoefficients(s.colorspace), s.full_range,
		sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
	return sws;
}

/* Makes the scaler again when the picture differs from what it was made for. 0 or negative. */
int encoder_prepare_scaler(struct ozra_video_encoder *enc, const AVFrame *src)
{
	struct scaler_source s = encoder_describe_source(src);

	if (enc->sws != nullptr && s == enc->source) {
		return 0;
	}
	if (!sws_isSupportedInput(s.format)) {
		const char *fmt = av_get_pix_fmt_name(s.format);

		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot scale pictures of pixel format %s\n",
			encoder_name(enc), fmt != nullptr ? fmt : "unknown");
		return AVERROR(ENOSYS);
	}
	sws_freeContext(enc->sws);
	enc->sws = encoder_make_scaler(s, enc->width, enc->height);
	if (enc->sws == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot make a scaler from %dx%d %s to %dx%d\n",
			encoder_name(enc), s.width, s.height, av_get_pix_fmt_name(s.format), enc->width,
			enc->height);
		return AVERROR(EINVAL);
	}
	enc->source = s;
	return 0;
}

/* Scales the source picture into enc->scaled. 0 or negative. */
int encoder_scale(struct ozra_video_encoder *enc, const AVFrame *src)
{
	int ret = encoder_prepare_scaler(enc, src);

	if (ret < 0) {
		return ret;
	}
	/* The encoder may still hold a reference to the buffers of the last picture. */
	ret = av_frame_make_writable(enc->scaled);
	if (ret < 0) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot get a picture buffer: %s\n", encoder_name(enc),
			describe_error(ret).text);
		return ret;
	}
	ret = sws_scale(enc->sws, src->data, src->linesize, 0, src->height, enc->scaled->data,
		enc->scaled->linesize);
	if (ret != enc->height) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Scaling %dx%d to %dx%d gave %d lines\n", encoder_name(enc),
			src->width, src->height, enc->width, enc->height, ret);
		return ret < 0 ? ret : AVERROR_EXTERNAL;
	}
	return 0;
}

/* Encodes enc->scaled into enc->packet. 0 or negative. */
int encoder_compress(struct ozra_video_encoder *enc)
{
	enc->scaled->pts = enc->next_pts++;
	enc->scaled->quality = enc->ctx->global_quality;

	int ret = avcodec_send_frame(enc->ctx, enc->scaled);

	if (ret >= 0) {
		ret = avcodec_receive_packet(enc->ctx, enc->packet);
	}
	if (ret < 0) {
		ozra_log(OZRA_LOG_ERROR, "[%s] JPEG encoding failed: %s\n", encoder_name(enc),
			describe_error(ret).text);
		return ret;
	}
	return 0;
}

/* Puts the packet's bytes into the frame's encoded slot as an ao2 buffer. 0 or negative. */
int encoder_attach_jpeg(struct ozra_video_encoder *enc, struct ozra_frame *frame)
{
	size_t size = static_cast<size_t>(enc->packet->size);
	void *jpeg = __ao2_alloc(size, nullptr, AO2_ALLOC_OPT_LOCK_MUTEX, "encoder: jpeg", OZRA_CALLER);

	if (jpeg == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot allocate %zu bytes for a JPEG\n", encoder_name(enc), size);
		return AVERROR(ENOMEM);
	}
	std::memcpy(jpeg, enc->packet->data, size);
	if (ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, jpeg, size, OZRA_ALLOC_REF) != 0) {
		__ao2_ref(jpeg, -1, "encoder: frame refused the jpeg", OZRA_CALLER);
		return AVERROR(EINVAL);
	}
	ozra_frame_set_codec(frame, OZRA_CODEC_MJPG);
	return 0;
}

/*
 * The size and the colour of a JPEG picture, set alike on the encoder's settings and on the
 * scaler's output so that the two agree: full range, the BT.601 matrix. Each sets its own pixel
 * format field to YUV 4:2:0.
 */
template <typename Picture> void encoder_set_jpeg_picture(Picture *p, int width, int height)
{
	p->width = width;
	p->height = height;
	p->color_range = AVCOL_RANGE_JPEG;
	p->colorspace = AVCOL_SPC_BT470BG;
}

/* Opens the MJPEG encoder for width x height full-range 4:2:0 pictures. */
codec_context_ptr encoder_open_codec(const char *name, int width, int height)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);

	if (codec == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "[%s] No MJPEG encoder in this FFmpeg\n", name);
		return nullptr;
	}
	codec_context_ptr ctx(avcodec_alloc_context3(codec));
	if (ctx == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot allocate an MJPEG encoder\n", name);
		return nullptr;
	}
	encoder_set_jpeg_picture(ctx.get(), width, height);
	ctx->pix_fmt = AV_PIX_FMT_YUV420P;
	ctx->time_base = AVRational{1, 25};
	ctx->flags |= AV_CODEC_FLAG_QSCALE;
	ctx->global_quality = FF_QP2LAMBDA * ENCODER_JPEG_QSCALE;

	int ret = avcodec_open2(ctx.get(), codec, nullptr);

	if (ret < 0) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot open the MJPEG encoder for %dx%d: %s\n", name, width,
			height, describe_error(ret).text);
		return nullptr;
	}
	return ctx;
}

/* Whether the picture has every plane that its pixel format has (unknown formats pass here). */
bool encoder_has_planes(const AVFrame *src)
{
	int planes = av_pix_fmt_count_planes(static_cast<enum AVPixelFormat>(src->format));

	if (src->data[0] == nullptr) {
		return false;
	}
	for (int i = 1; i < planes && i < AV_NUM_DATA_POINTERS; i++) {
		if (src->data[i] == nullptr) {
			return false;
		}
	}
	return true;
}

/* The scaler's output picture, width x height YUV420P. */
picture_ptr encoder_alloc_picture(int width, int height)
{
	picture_ptr picture(av_frame_alloc());

	if (picture == nullptr) {
		return nullptr;
	}
	encoder_set_jpeg_picture(picture.get(), width, height);
	picture->format = AV_PIX_FMT_YUV420P;
	if (av_frame_get_buffer(picture.get(), 0) < 0) {
		return nullptr;
	}
	return picture;
}

} // namespace

struct ozra_video_encoder *ozra_video_encoder_create(const char *objid, enum ozra_codec codec,
	int width, int height)
{
	const char *name = objid != nullptr ? objid : "";

	if (codec != OZRA_CODEC_MJPG) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot encode video of codec %d\n", name, static_cast<int>(codec));
		return nullptr;
	}
	if (width <= 0 || height <= 0 || av_image_check_size(width, height, 0, nullptr) < 0) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Bad picture size %dx%d for an encoder\n", name, width, height);
		return nullptr;
	}
	codec_context_ptr ctx = encoder_open_codec(name, width, height);
	if (ctx == nullptr) {
		return nullptr;
	}
	packet_ptr packet(av_packet_alloc());
	picture_ptr scaled = encoder_alloc_picture(width, height);
	struct ozra_video_encoder *enc = static_cast<struct ozra_video_encoder *>(
		__ozra_calloc(1, sizeof(*enc), OZRA_CALLER));
	char *objid_copy = objid != nullptr ? __ozra_strdup(objid, OZRA_CALLER) : nullptr;

	if (packet == nullptr || scaled == nullptr || enc == nullptr
		|| (objid != nullptr && objid_copy == nullptr)) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Cannot allocate a %dx%d video encoder\n", name, width, height);
		__ozra_free(objid_copy, OZRA_CALLER);
		__ozra_free(enc, OZRA_CALLER);
		return nullptr;
	}
	enc->objid = objid_copy;
	enc->width = width;
	enc->height = height;
	enc->ctx = ctx.release();
	enc->packet = packet.release();
	enc->scaled = scaled.release();
	return enc;
}

int ozra_video_encoder_encode(struct ozra_video_encoder *enc, struct ozra_frame *frame)
{
	if (enc == nullptr || frame == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Video encoding without %s\n", enc == nullptr ? "an encoder" : "a frame");
		return AVERROR(EINVAL);
	}

	const AVFrame *src = static_cast<const AVFrame *>(
		ozra_frame_get_data(frame, OZRA_FRAMEDATA_DECODED, nullptr));

	if (src == nullptr || src->width <= 0 || src->height <= 0 || !encoder_has_planes(src)) {
		ozra_log(OZRA_LOG_ERROR, "[%s] Frame without a decoded picture to encode\n", encoder_name(enc));
		return AVERROR(EINVAL);
	}

	int ret = encoder_scale(enc, src);

	if (ret < 0) {
		return ret;
	}
	ret = encoder_compress(enc);
	if (ret < 0) {
		return ret;
	}
	ret = encoder_attach_jpeg(enc, frame);
	av_packet_unref(enc->packet);
	return ret;
}

void ozra_video_encoder_destroy(struct ozra_video_encoder **encoder)
{
	if (encoder == nullptr || *encoder == nullptr) {
		return;
	}

	struct ozra_video_encoder *enc = *encoder;

	sws_freeContext(enc->sws);
	av_frame_free(&enc->scaled);
	avcodec_free_context(&enc->ctx);
	av_packet_free(&enc->packet);
	__ozra_free(enc->objid, OZRA_CALLER);
	__ozra_free(enc, OZRA_CALLER);
	*encoder = nullptr;
}
