/*
 * clip_frames: from a video packet to a host frame (see clip_frames.h). The packet's bytes are
 * read only through nal_units' bounds-checked scans; the frame's buffer has room in front for the
 * timestamp unit, so that each packet is copied once.
 */
#include "clip_frames.h"

#include <cerrno>
#include <climits>
#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

#include "h264_numbers.h"

static constexpr size_t CLIPFEED_FRAME_HEADROOM = 64;  /* room for the SEI unit in front */
static_assert(NAL_SEI_MAX_SIZE <= CLIPFEED_FRAME_HEADROOM, "the timestamp unit fits in front");
static constexpr size_t CLIPFEED_DUMP_BYTES = 80;      /* bytes shown per line of the dump */
static constexpr size_t CLIPFEED_DUMP_INIT_SIZE = 256; /* first capacity of the dump text */

static int store_config(struct frame_builder *b, const struct nal_config *cfg);
static int attach_codec_config(const struct frame_builder *b, struct ozra_frame *frame);
static void ozraframe_custom_destructor(struct ozra_frame *_f, void *data);
static void append_hex(struct ozra_str **text, const uint8_t *p, size_t n);

void frame_setup(struct frame_builder *b, const char *objid, const char *url, enum AVCodecID id)
{
	b->objid = objid;
	b->url = url;
	b->codec_id = id;
	b->codec = id == AV_CODEC_ID_H264 ? OZRA_CODEC_H264
		: id == AV_CODEC_ID_HEVC  ? OZRA_CODEC_HEVC
		: id == AV_CODEC_ID_MJPEG ? OZRA_CODEC_MJPG
					  : OZRA_CODEC_UNKNOWN;
	b->nal_units = id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC;
	b->nal_codec = id == AV_CODEC_ID_HEVC ? NAL_CODEC_HEVC : NAL_CODEC_H264;
}

int frame_read_config(struct frame_builder *b, const uint8_t *data, int size, const char **fault)
{
	struct nal_config cfg;
	int res;

	*fault = "";
	if (nal_starts_with_start_code(data, size)) {
		/* Parameter sets in Annex B form, as demuxers of MPEG-TS and raw streams give them. */
		b->length_record = false;
		if (nal_read_parameter_sets(b->nal_codec, data, size, true, &cfg) != 0) {
			*fault = "more parameter sets than a camera needs";
			ozra_log(OZRA_LOG_ERROR, "Invalid codec extradata in file '%s': %s\n", b->url, *fault);
			return AVERROR_INVALIDDATA;
		}
		struct nal_config none = {}, whole;
		if (nal_merge_parameter_sets(b->nal_codec, &cfg, &none, &whole) != 0) {
			return 0; /* incomplete: the stream's own parameter sets will do */
		}
		return store_config(b, &whole);
	}

	b->length_record = true;
	res = b->nal_codec == NAL_CODEC_HEVC ? nal_read_hvcc(data, size, &cfg, fault)
					     : nal_read_avcc(data, size, &cfg, fault);
	if (res != 0) {
		ozra_log(OZRA_LOG_ERROR, "Invalid codec extradata in file '%s': %s\n", b->url, *fault);
		return AVERROR_INVALIDDATA;
	}
	return cfg.count == 0 ? 0 : store_config(b, &cfg);
}

int frame_take_parameter_sets(struct frame_builder *b, const uint8_t *data, int size, bool annexb)
{
	struct nal_config fresh, current = {}, merged;

	if (nal_read_parameter_sets(b->nal_codec, data, size, annexb, &fresh) != 0 || fresh.count == 0) {
		return 0;
	}
	if (b->extradata_size > 0) {
		nal_read_parameter_sets(b->nal_codec, b->extradata, b->extradata_size, true, &current);
	}
	if (nal_merge_parameter_sets(b->nal_codec, &fresh, &current, &merged) != 0) {
		return 0; /* not a whole configuration yet */
	}
	if (merged.annexb_size == b->extradata_size) {
		uint8_t *now = (uint8_t *)ozra_malloc((size_t)merged.annexb_size);
		bool same;

		if (now == nullptr) {
			return 0;
		}
		nal_write_annexb(&merged, now);
		same = memcmp(now, b->extradata, (size_t)merged.annexb_size) == 0;
		ozra_free(now);
		if (same) {
			return 0;
		}
	}
	return store_config(b, &merged) == 0 ? 1 : 0;
}

/* Makes cfg, in Annex B form, the builder's codec configuration in a new buffer; 0 or ENOMEM. */
static int store_config(struct frame_builder *b, const struct nal_config *cfg)
{
	uint8_t *out;

	if (cfg->annexb_size > INT_MAX) {
		return AVERROR_INVALIDDATA;
	}
	out = (uint8_t *)ao2_t_alloc((size_t)cfg->annexb_size, nullptr, "clipfeed codec configuration");
	if (out == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate the codec configuration of '%s'\n", b->url);
		return AVERROR(ENOMEM);
	}
	nal_write_annexb(cfg, out);

	/* Frames that hold the old buffer keep it; frames from now on get this one. */
	if (b->extradata != nullptr) {
		ao2_t_ref(b->extradata, -1, "clipfeed codec configuration replaced");
	}
	b->extradata = out;
	b->extradata_size = (int)cfg->annexb_size;
	return 0;
}

void frame_release(struct frame_builder *b)
{
	if (b->extradata != nullptr) {
		ao2_t_ref(b->extradata, -1, "clipfeed device gone");
		b->extradata = nullptr;
	}
}

int64_t frame_find_start(const struct frame_builder *b, uint8_t *data, int size, bool *annexb,
	bool *key, const char **why)
{
	int64_t start;
	bool chains = nal_lengths_chain(data, size);

	*key = false;
	if (!chains) {
		start = nal_find_annexb_vcl(b->nal_codec, data, size);
		if (start >= 0) {
			*annexb = true;
			*key = nal_is_key_unit(b->nal_codec, frame_picture_header(data, size, start));
			return start;
		}
	}

	/* Length fields that run past the end only behind the first slice do not matter. */
	start = nal_find_first_vcl(b->nal_codec, data, size);
	if (start >= 0) {
		nal_rewrite_length_fields(data, size, start);
		*key = nal_is_key_unit(b->nal_codec, frame_picture_header(data, size, start));
		return start;
	}
	*why = chains || (size > 4 && data[0] == 0 && data[1] == 0
				 && (data[2] == 1 || (data[2] == 0 && data[3] == 1)))
		? "it holds no slice"
		: "its length fields run past its end before its first slice";
	return -1;
}

uint8_t frame_picture_header(const uint8_t *data, int size, int64_t start)
{
	int64_t at;

	if (data == nullptr || start < 0 || start + 3 >= size) {
		return 0;
	}
	at = start + (data[start + 2] == 1 ? 3 : 4);
	return at < size ? data[at] : 0;
}

bool frame_find_recovery_point(const struct frame_builder *b, const uint8_t *data, int64_t start,
	bool annexb, const uint8_t **sei, size_t *sei_size)
{
	const uint8_t *unit;
	int64_t len;

	if (!b->nal_units || b->nal_codec != NAL_CODEC_H264
		|| !nal_find_unit_to_picture(NAL_CODEC_H264, data, start, annexb,
			h264_sei_has_recovery_point, &unit, &len)) {
		return false;
	}
	*sei = unit;
	*sei_size = (size_t)len;
	return true;
}

struct ozra_frame *frame_build(const struct frame_builder *b, const uint8_t *p, size_t s,
	const uint8_t *sei, size_t sei_size, struct timeval pts)
{
	struct ozra_frame *frame;
	size_t size = 0;
	uint8_t *buf;

	frame = ozra_frame_alloc(b->objid, OZRA_STREAM_FULL);
	if (frame == nullptr) {
		return nullptr;
	}

	if (!b->nal_units) {
		sei_size = 0;
	}
	if (s > (size_t)INT_MAX || sei_size > (size_t)INT_MAX - s) {
		ao2_t_cleanup(frame, "clipfeed frame too large");
		return nullptr;
	}
	buf = (uint8_t *)ao2_t_alloc(s + (sei_size != 0 ? NAL_LENGTH_SIZE + sei_size : 0)
			+ CLIPFEED_FRAME_HEADROOM,
		nullptr, "clipfeed frame data");
	if (buf == nullptr) {
		ao2_t_cleanup(frame, "clipfeed frame without data");
		return nullptr;
	}

	if (b->nal_units) {
		size = nal_write_timestamp_sei(b->nal_codec, buf, pts);
		if (sei_size != 0) {
			memcpy(buf + size, "\0\0\0\1", NAL_LENGTH_SIZE);
			memcpy(buf + size + NAL_LENGTH_SIZE, sei, sei_size);
			size += NAL_LENGTH_SIZE + sei_size;
		}
	}
	if (s != 0) {
		memcpy(buf + size, p, s);
	}
	size += s;

	if (attach_codec_config(b, frame) != 0
		|| ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, buf, size, OZRA_ALLOC_REF) != 0) {
		ao2_t_cleanup(buf, "clipfeed frame data not attached");
		ao2_t_cleanup(frame, "clipfeed frame not built");
		return nullptr;
	}

	if (b->codec != OZRA_CODEC_UNKNOWN) {
		ozra_frame_set_codec(frame, b->codec);
	}
	ozra_frame_set_pts(frame, pts);
	return frame;
}

/* Shares the builder's codec configuration with the frame, which holds a reference of its own. */
static int attach_codec_config(const struct frame_builder *b, struct ozra_frame *frame)
{
	if (b->extradata_size == 0) {
		return 0;
	}

	if (ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, b->extradata,
		    (size_t)b->extradata_size, OZRA_ALLOC_NONE) != 0
		|| ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_DEVICE,
			ozraframe_custom_destructor, b->extradata) != 0) {
		return -1;
	}
	ao2_t_ref(b->extradata, +1, "clipfeed codec configuration of a frame");
	return 0;
}

/* Frame destructor: gives back the frame's reference to the codec configuration. */
static void ozraframe_custom_destructor(struct ozra_frame *_f, void *data)
{
	(void)_f;
	ao2_t_ref(data, -1, "clipfeed frame gone");
}

void frame_dump(const struct frame_builder *b, const AVPacket *pkt, bool key, int64_t start,
	size_t s, uint64_t fnum, struct timeval slot, struct timeval now)
{
	const char *objid = b->objid != nullptr ? b->objid : "";
	struct ozra_str *text;

	text = ozra_str_create(CLIPFEED_DUMP_INIT_SIZE);
	if (text == nullptr) {
		return;
	}

	ozra_str_append(&text, 0, "\n[%s][%08ld]IN: %ld, size: %d, key: %d, data: ", objid,
		(long)fnum, (long)pkt->pts, pkt->size, key ? 1 : 0);
	append_hex(&text, pkt->data, (size_t)pkt->size);
	ozra_str_append(&text, 0, "\n[%s][%08ld]OUT: %ld.%d (now: %ld.%d), size: %d, data: ", objid,
		(long)fnum, (long)slot.tv_sec, (int)slot.tv_usec, (long)now.tv_sec, (int)now.tv_usec,
		(int)s);
	append_hex(&text, pkt->data + start, s);

	ozra_verbose("%s\n", ozra_str_buffer(text));
	ozra_free(text);
}

static void append_hex(struct ozra_str **text, const uint8_t *p, size_t n)
{
	size_t i;

	for (i = 0; i < n && i < CLIPFEED_DUMP_BYTES; i++) {
		ozra_str_append(text, 0, "%02x ", p[i]);
	}
}
