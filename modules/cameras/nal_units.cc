/*
 * nal_units: the H.264 and H.265 bitstream handling that clipfeed's frames share (see
 * nal_units.h). Untrusted bytes go through a small bounds-checked reader; lengths are compared
 * in signed 64 bits against what is left.
 */
#include "nal_units.h"

#include <charconv>
#include <cstdio>
#include <cstring>

static const uint8_t start_code[NAL_LENGTH_SIZE] = { 0x00, 0x00, 0x00, 0x01 };

static size_t format_timestamp_text(char *text, struct timeval pts);

static constexpr uint8_t SEI_PAYLOAD_USER_DATA_UNREGISTERED = 5;
static constexpr uint8_t SEI_TEXT_END = 0x3b; /* ';' where H.264 puts the RBSP trailing byte */
static constexpr int HVCC_HEADER_SIZE = 22;   /* bytes in front of numOfArrays */

int nal_read_u8(struct nal_reader *r, unsigned int *value)
{
	if (r->left < 1) {
		return -1;
	}
	*value = r->p[0];
	r->p += 1;
	r->left -= 1;
	return 0;
}

int nal_read_be16(struct nal_reader *r, unsigned int *value)
{
	if (r->left < 2) {
		return -1;
	}
	*value = (unsigned int)r->p[0] << 8 | r->p[1];
	r->p += 2;
	r->left -= 2;
	return 0;
}

int nal_read_u32(struct nal_reader *r, uint32_t *value)
{
	if (r->left < 4) {
		return -1;
	}
	*value = (uint32_t)r->p[0] << 24 | (uint32_t)r->p[1] << 16 | (uint32_t)r->p[2] << 8 | r->p[3];
	r->p += 4;
	r->left -= 4;
	return 0;
}

int nal_read_u64(struct nal_reader *r, uint64_t *value)
{
	uint32_t hi = 0, lo = 0;

	if (r->left < 8) {
		return -1;
	}
	nal_read_u32(r, &hi);
	nal_read_u32(r, &lo);
	*value = (uint64_t)hi << 32 | lo;
	return 0;
}

/* Points *bytes at the next n bytes and steps over them; -1 when fewer are left. */
int nal_take_bytes(struct nal_reader *r, int64_t n, const uint8_t **bytes)
{
	if (n < 0 || n > r->left) {
		return -1;
	}
	*bytes = r->p;
	r->p += n;
	r->left -= n;
	return 0;
}

/* Adds a unit to cfg; -1 when cfg is full. */
static int add_unit(struct nal_config *cfg, const uint8_t *p, unsigned int len)
{
	if (cfg->count >= NAL_CONFIG_MAX_UNITS) {
		return -1;
	}
	cfg->units[cfg->count].p = p;
	cfg->units[cfg->count].len = len;
	cfg->count++;
	cfg->annexb_size += NAL_LENGTH_SIZE + (int64_t)len;
	return 0;
}

/* The type of the unit whose header starts at p (H.264: one byte; H.265: the first of two). */
static int unit_type(enum nal_codec codec, uint8_t header)
{
	return codec == NAL_CODEC_HEVC ? (header >> 1) & 0x3f : header & 0x1f;
}

static bool is_picture_unit(enum nal_codec codec, uint8_t header)
{
	int type = unit_type(codec, header);

	return codec == NAL_CODEC_HEVC ? type <= NAL_HEVC_VCL_LAST
				       : type == NAL_SLICE || type == NAL_IDR_SLICE;
}

int nal_read_avcc(const uint8_t *data, int64_t size, struct nal_config *cfg, const char **fault)
{
	struct nal_reader r = { .p = data, .left = size };
	unsigned int version = 0, length_size = 0, sps_count = 0, pps_count = 0;
	unsigned int sps_len = 0, pps_len = 0, len = 0, i;
	const uint8_t *sps = nullptr, *pps = nullptr, *skipped = nullptr;

	*cfg = nal_config{};
	if (nal_read_u8(&r, &version) != 0 || nal_take_bytes(&r, 3, &skipped) != 0
		|| nal_read_u8(&r, &length_size) != 0 || nal_read_u8(&r, &sps_count) != 0) {
		*fault = "shorter than its header";
		return -1;
	}
	if (version != 1) {
		*fault = "not an avcC record";
		return -1;
	}
	if ((length_size & 0x03) + 1 != NAL_LENGTH_SIZE) {
		*fault = "NAL length fields are not 4 bytes";
		return -1;
	}
	if ((sps_count & 0x1f) == 0) {
		/*
		 * A record without parameter sets at all (avc3): they come in the stream. It ends
		 * behind its PPS count of 0 (or its 4 bytes of High profile extension).
		 */
		if (nal_read_u8(&r, &pps_count) == 0 && pps_count == 0 && r.left <= 4) {
			return 0;
		}
		*fault = "no SPS";
		return -1;
	}
	if (nal_read_be16(&r, &sps_len) != 0 || nal_take_bytes(&r, sps_len, &sps) != 0) {
		*fault = "shorter than its SPS";
		return -1;
	}
	for (i = 1; i < (sps_count & 0x1f); i++) {
		if (nal_read_be16(&r, &len) != 0 || nal_take_bytes(&r, len, &skipped) != 0) {
			*fault = "shorter than its SPS";
			return -1;
		}
	}
	if (nal_read_u8(&r, &pps_count) != 0) {
		*fault = "shorter than its PPS count";
		return -1;
	}
	if (pps_count == 0) {
		*fault = "no PPS";
		return -1;
	}
	if (nal_read_be16(&r, &pps_len) != 0 || nal_take_bytes(&r, pps_len, &pps) != 0) {
		*fault = "shorter than its PPS";
		return -1;
	}
	if (sps_len == 0 || pps_len == 0) {
		*fault = sps_len == 0 ? "no SPS" : "no PPS";
		return -1;
	}

	add_unit(cfg, sps, sps_len);
	add_unit(cfg, pps, pps_len);
	return 0;
}

/*
 * Reads the arrays of an hvcC record (after its header) and keeps the units of one type, in
 * record order; the arrays of other types are stepped over. -1 with *fault when they do not fit.
 */
static int read_hvcc_arrays(struct nal_reader r, int want, struct nal_config *cfg,
	const char **fault)
{
	unsigned int arrays = 0, type = 0, count = 0, len = 0, a, k;
	const uint8_t *unit = nullptr;

	if (nal_read_u8(&r, &arrays) != 0) {
		*fault = "shorter than its header";
		return -1;
	}
	for (a = 0; a < arrays; a++) {
		if (nal_read_u8(&r, &type) != 0 || nal_read_be16(&r, &count) != 0) {
			*fault = "shorter than its arrays";
			return -1;
		}
		for (k = 0; k < count; k++) {
			if (nal_read_be16(&r, &len) != 0 || nal_take_bytes(&r, len, &unit) != 0) {
				*fault = "shorter than its arrays";
				return -1;
			}
			if ((int)(type & 0x3f) == want && len != 0 && add_unit(cfg, unit, len) != 0) {
				*fault = "more parameter sets than a camera needs";
				return -1;
			}
		}
	}
	return 0;
}

int nal_read_hvcc(const uint8_t *data, int64_t size, struct nal_config *cfg, const char **fault)
{
	static const struct {
		int type;
		const char *missing;
	} order[] = { { NAL_HEVC_VPS, "no VPS" }, { NAL_HEVC_SPS, "no SPS" },
		{ NAL_HEVC_PPS, "no PPS" } };
	struct nal_reader r = { .p = data, .left = size };
	const uint8_t *header = nullptr;
	int before;

	*cfg = nal_config{};
	if (nal_take_bytes(&r, HVCC_HEADER_SIZE, &header) != 0) {
		*fault = "shorter than its header";
		return -1;
	}
	if (header[0] != 1) {
		*fault = "not an hvcC record";
		return -1;
	}
	if ((header[21] & 0x03) + 1 != NAL_LENGTH_SIZE) {
		*fault = "NAL length fields are not 4 bytes";
		return -1;
	}
	if (r.left >= 1 && r.p[0] == 0) {
		return 0; /* no arrays (hev1): the parameter sets come in the stream */
	}
	for (const auto &o : order) {
		before = cfg->count;
		if (read_hvcc_arrays(r, o.type, cfg, fault) != 0) {
			return -1;
		}
		if (cfg->count == before) {
			*fault = o.missing;
			return -1;
		}
	}
	return 0;
}

/* Whether a unit of that header byte is a parameter set: H.264 SPS, PPS; H.265 VPS, SPS, PPS. */
static bool is_parameter_set(enum nal_codec codec, uint8_t header)
{
	int type = unit_type(codec, header);

	return codec == NAL_CODEC_HEVC ? type >= NAL_HEVC_VPS && type <= NAL_HEVC_PPS
				       : type == NAL_SPS || type == NAL_PPS;
}

bool nal_starts_with_start_code(const uint8_t *d, int64_t n)
{
	return d != nullptr && n >= 4 && d[0] == 0 && d[1] == 0
		&& (d[2] == 1 || (d[2] == 0 && d[3] == 1));
}

/*
 * Calls take(unit, len) for each unit in front of the first picture unit of a run of units, until
 * take returns false. Annex B: a unit ends at the next start code, its trailing zero bytes left
 * out. Length fields: zero-length units are passed over, and the walk stops at a length field
 * that points beyond the end. The picture unit itself is not scanned.
 */
template <typename Take>
static void walk_units_to_picture(enum nal_codec codec, const uint8_t *d, int64_t n, bool annexb,
	Take take)
{
	int64_t at = 0, unit, end, len;

	if (d == nullptr || n <= 0) {
		return;
	}
	if (annexb) {
		while ((at = nal_next_annexb_unit(d, n, at, &unit, &end)) >= 0
			&& !is_picture_unit(codec, d[unit])) {
			if (end > unit && !take(d + unit, end - unit)) {
				return;
			}
		}
		return;
	}
	while (n - at >= NAL_LENGTH_SIZE + 1) {
		len = nal_read_be32(d + at);
		if (len == 0) {
			at += NAL_LENGTH_SIZE;
			continue;
		}
		if (len > n - at - NAL_LENGTH_SIZE
			|| is_picture_unit(codec, d[at + NAL_LENGTH_SIZE])
			|| !take(d + at + NAL_LENGTH_SIZE, len)) {
			return;
		}
		at += NAL_LENGTH_SIZE + len;
	}
}

int nal_read_parameter_sets(enum nal_codec codec, const uint8_t *d, int64_t n, bool annexb,
	struct nal_config *cfg)
{
	int res = 0;

	*cfg = nal_config{};
	walk_units_to_picture(codec, d, n, annexb, [&](const uint8_t *u, int64_t ulen) {
		if (is_parameter_set(codec, u[0]) && ulen <= UINT32_MAX
			&& add_unit(cfg, u, (unsigned int)ulen) != 0) {
			res = -1;
			return false;
		}
		return true;
	});
	return res;
}

bool nal_find_unit_to_picture(enum nal_codec codec, const uint8_t *d, int64_t n, bool annexb,
	bool (*match)(const uint8_t *unit, int64_t len), const uint8_t **unit, int64_t *len)
{
	bool found = false;

	walk_units_to_picture(codec, d, n, annexb, [&](const uint8_t *u, int64_t ulen) {
		if (match(u, ulen)) {
			*unit = u;
			*len = ulen;
			found = true;
		}
		return !found;
	});
	return found;
}

int nal_merge_parameter_sets(enum nal_codec codec, const struct nal_config *fresh,
	const struct nal_config *current, struct nal_config *out)
{
	static const int h264_order[] = { NAL_SPS, NAL_PPS };
	static const int hevc_order[] = { NAL_HEVC_VPS, NAL_HEVC_SPS, NAL_HEVC_PPS };
	const int *order = codec == NAL_CODEC_HEVC ? hevc_order : h264_order;
	int types = codec == NAL_CODEC_HEVC ? 3 : 2;

	*out = nal_config{};
	for (int t = 0; t < types; t++) {
		const struct nal_config *from = fresh;
		bool found = false;

		for (int pass = 0; pass < 2 && !found; pass++) {
			for (int i = 0; i < from->count; i++) {
				if (unit_type(codec, from->units[i].p[0]) == order[t]) {
					if (add_unit(out, from->units[i].p, from->units[i].len) != 0) {
						return -1;
					}
					found = true;
				}
			}
			from = current;
		}
		if (!found) {
			return -1;
		}
	}
	return 0;
}

void nal_write_annexb(const struct nal_config *cfg, uint8_t *out)
{
	for (int i = 0; i < cfg->count; i++) {
		memcpy(out, start_code, NAL_LENGTH_SIZE);
		memcpy(out + NAL_LENGTH_SIZE, cfg->units[i].p, cfg->units[i].len);
		out += NAL_LENGTH_SIZE + cfg->units[i].len;
	}
}

bool nal_lengths_chain(const uint8_t *d, int64_t n)
{
	int64_t pos = 0, len;

	if (d == nullptr || n <= 0) {
		return false;
	}
	while (pos < n) {
		if (n - pos < NAL_LENGTH_SIZE + 1) {
			/* Trailing zero bytes after the last unit are padding. */
			for (; pos < n; pos++) {
				if (d[pos] != 0) {
					return false;
				}
			}
			return true;
		}
		len = nal_read_be32(d + pos);
		if (len > n - pos - NAL_LENGTH_SIZE) {
			return false;
		}
		pos += NAL_LENGTH_SIZE + len; /* a zero-length unit is only its length field */
	}
	return true;
}

int64_t nal_find_first_vcl(enum nal_codec codec, const uint8_t *d, int64_t n)
{
	int64_t pos = 0, len;

	if (d == nullptr) {
		return -1;
	}
	while (n - pos >= NAL_LENGTH_SIZE + 1) {
		len = nal_read_be32(d + pos);
		if (len == 0) {
			pos += NAL_LENGTH_SIZE;
			continue;
		}
		if (is_picture_unit(codec, d[pos + NAL_LENGTH_SIZE])) {
			return pos;
		}
		if (len > n - pos - NAL_LENGTH_SIZE) {
			return -1;
		}
		pos += NAL_LENGTH_SIZE + len;
	}
	return -1;
}

bool nal_is_key_unit(enum nal_codec codec, uint8_t header)
{
	int type = unit_type(codec, header);

	return codec == NAL_CODEC_HEVC ? type >= NAL_HEVC_IRAP_FIRST && type <= NAL_HEVC_IRAP_LAST
				       : type == NAL_IDR_SLICE;
}

bool nal_opens_gop(enum nal_codec codec, uint8_t header)
{
	int type = unit_type(codec, header);

	return codec == NAL_CODEC_HEVC ? type == NAL_HEVC_CRA || type == NAL_HEVC_BLA_W_LP
				       : type == NAL_SLICE;
}

bool nal_is_hevc_leading_unit(uint8_t header)
{
	int type = unit_type(NAL_CODEC_HEVC, header);

	return type >= NAL_HEVC_RADL_N && type <= NAL_HEVC_RASL_R;
}

bool nal_is_hevc_rasl_unit(uint8_t header)
{
	int type = unit_type(NAL_CODEC_HEVC, header);

	return type == NAL_HEVC_RASL_N || type == NAL_HEVC_RASL_R;
}

bool nal_is_reference_unit(enum nal_codec codec, uint8_t header)
{
	int type = unit_type(codec, header);

	if (codec == NAL_CODEC_HEVC) {
		return type > NAL_HEVC_RSV_VCL_N14 || type % 2 == 1;
	}
	return (header & 0x60) != 0;
}

int nal_hevc_mark_broken_links(uint8_t *d, int64_t n)
{
	int changed = 0;
	int64_t i;

	if (d == nullptr) {
		return 0;
	}
	for (i = 0; i + 3 < n; i++) {
		if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
			if (unit_type(NAL_CODEC_HEVC, d[i + 3]) == NAL_HEVC_CRA) {
				d[i + 3] = (uint8_t)((d[i + 3] & 0x81) | NAL_HEVC_BLA_W_RADL << 1);
				changed++;
			}
			i += 2;
		}
	}
	return changed;
}

int64_t nal_next_annexb_unit(const uint8_t *d, int64_t n, int64_t at, int64_t *unit, int64_t *end)
{
	int64_t i, next = n;

	if (d == nullptr) {
		return -1;
	}
	for (i = at < 0 ? 0 : at; i + 2 < n; i++) {
		if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
			break;
		}
	}
	if (i + 3 >= n) {
		return -1;
	}
	*unit = i + 3;
	for (i = *unit; i + 2 < n; i++) {
		if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
			next = i;
			break;
		}
	}
	*end = next;
	while (*end > *unit && d[*end - 1] == 0) {
		(*end)--;
	}
	return next;
}

int64_t nal_find_annexb_vcl(enum nal_codec codec, const uint8_t *d, int64_t n)
{
	int64_t i;

	if (d == nullptr || n < 4 || d[0] != 0 || d[1] != 0
		|| (d[2] != 1 && (d[2] != 0 || d[3] != 1))) {
		return -1;
	}
	for (i = 0; i + 3 < n; i++) {
		if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
			if (is_picture_unit(codec, d[i + 3])) {
				return i > 0 && d[i - 1] == 0 ? i - 1 : i;
			}
			i += 2;
		}
	}
	return -1;
}

void nal_rewrite_length_fields(uint8_t *d, int64_t n, int64_t pos)
{
	int64_t len;

	while (pos + NAL_LENGTH_SIZE < n) {
		len = nal_read_be32(d + pos);
		/* A zero-length field stays four zero bytes, which a start code may follow. */
		if (len != 0) {
			memcpy(d + pos, start_code, NAL_LENGTH_SIZE);
		}
		pos += NAL_LENGTH_SIZE + len;
	}
}

int64_t nal_read_be32(const uint8_t *p)
{
	return (int64_t)((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]);
}

size_t nal_write_timestamp_sei(enum nal_codec codec, uint8_t *buf, struct timeval pts)
{
	char text[NAL_SEI_TEXT_SIZE];
	size_t len, at = NAL_LENGTH_SIZE;

	len = format_timestamp_text(text, pts);

	memcpy(buf, start_code, NAL_LENGTH_SIZE);
	if (codec == NAL_CODEC_HEVC) {
		buf[at++] = NAL_HEVC_SEI_PREFIX << 1;
		buf[at++] = 0x01;
	} else {
		buf[at++] = NAL_SEI;
	}
	buf[at++] = SEI_PAYLOAD_USER_DATA_UNREGISTERED;
	buf[at++] = (uint8_t)len;
	memcpy(buf + at, text, len);
	buf[at + len] = SEI_TEXT_END;
	return at + len + 1;
}

/*
 * The text "OZTime: %ld.%06d" of pts in text (NAL_SEI_TEXT_SIZE bytes, cut to one less, not
 * terminated); returns its length. It is made for every frame, so the numbers are converted with
 * to_chars instead of a format being parsed; microseconds outside 0..999999, which the clock
 * never gives, take snprintf, which writes them the same way.
 */
static size_t format_timestamp_text(char *text, struct timeval pts)
{
	static constexpr char prefix[] = "OZTime: ";
	constexpr size_t prefix_len = sizeof(prefix) - 1;
	char *const end = text + NAL_SEI_TEXT_SIZE - 1;
	std::to_chars_result sec = { nullptr, std::errc() };
	long usec = (long)pts.tv_usec;
	int res;
	int i;

	if (usec >= 0 && usec <= 999999) {
		memcpy(text, prefix, prefix_len);
		sec = std::to_chars(text + prefix_len, end, (long)pts.tv_sec);
	}
	if (sec.ptr == nullptr || sec.ec != std::errc() || end - sec.ptr < 7) {
		res = snprintf(text, NAL_SEI_TEXT_SIZE, "OZTime: %ld.%06d", (long)pts.tv_sec,
			(int)pts.tv_usec);
		return res < 0 ? 0 : (size_t)res >= NAL_SEI_TEXT_SIZE ? NAL_SEI_TEXT_SIZE - 1
									     : (size_t)res;
	}

	sec.ptr[0] = '.';
	for (i = 6; i >= 1; i--) {
		sec.ptr[i] = (char)('0' + usec % 10);
		usec /= 10;
	}
	return (size_t)(sec.ptr + 7 - text);
}
