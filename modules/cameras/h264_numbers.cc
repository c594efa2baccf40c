/*
 * h264_numbers: H.264 ordering numbers read and rewritten (see h264_numbers.h). Units are read
 * through a bit reader over their bytes with the emulation prevention bytes taken out as it
 * goes, so that every read is checked against the unit's end.
 */
#include "h264_numbers.h"

#include <cstring>

#include "nal_units.h"

static constexpr int H264_NAL_SLICE = 1;
static constexpr int H264_NAL_IDR_SLICE = 5;
static constexpr int H264_NAL_SPS = 7;
static constexpr int H264_NAL_PPS = 8;
static constexpr int H264_NAL_SEI = 6;
static constexpr uint32_t SEI_PAYLOAD_RECOVERY_POINT = 6;
static constexpr unsigned int UE_MAX_ZEROS = 31; /* exp-Golomb codes of 32 bits at most */

/* A bit reader over the payload of a unit (behind its header byte), emulation bytes skipped. */
struct bit_reader {
	const uint8_t *d;
	int64_t n;        /* bytes of d */
	int64_t at;       /* the next byte of d */
	unsigned int zeros; /* zero bytes just read, for the emulation prevention bytes */
	uint8_t byte;     /* the byte being read */
	int bits_left;    /* of byte */
	int64_t bit_pos;  /* bits read so far */
};

/* The profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices. */
static constexpr unsigned int high_profiles[] = { 100, 110, 122, 244, 44, 83, 86, 118, 128, 138,
	139, 134, 135 };

static void reader_start(struct bit_reader *r, const uint8_t *unit, int64_t n);
static int read_bit(struct bit_reader *r, unsigned int *bit);
static int read_bits(struct bit_reader *r, unsigned int count, uint32_t *value);
static int read_ue(struct bit_reader *r, uint32_t *value);
static int read_se(struct bit_reader *r, int32_t *value);
static int skip_scaling_list(struct bit_reader *r, int size);
static bool is_high_profile(unsigned int profile);
static int read_sei_number(struct bit_reader *r, uint32_t *value);
static uint8_t patch_byte(uint8_t byte, int64_t index, int64_t at, unsigned int bits,
	uint32_t value);

void h264_reset_parameter_sets(struct h264_parameter_sets *ps)
{
	memset(ps->sps, 0, sizeof(ps->sps));
	for (int16_t &id : ps->pps_sps) {
		id = -1;
	}
}

int h264_take_parameter_sets(struct h264_parameter_sets *ps, const uint8_t *d, int64_t n)
{
	int64_t at = 0, unit, end;
	int taken = 0;

	while ((at = nal_next_annexb_unit(d, n, at, &unit, &end)) >= 0) {
		taken += (h264_read_sps(ps, d + unit, end - unit) == 0
				 || h264_read_pps(ps, d + unit, end - unit) == 0);
	}
	return taken;
}

int h264_read_sps(struct h264_parameter_sets *ps, const uint8_t *unit, int64_t n)
{
	struct h264_sps_fields f = {};
	struct bit_reader r;
	uint32_t profile, id, chroma = 1, v, cycle;
	unsigned int flag;
	int32_t s;

	if (unit == nullptr || n < 2 || (unit[0] & 0x1f) != H264_NAL_SPS) {
		return -1;
	}
	reader_start(&r, unit, n);
	/* profile_idc, constraint flags and level_idc */
	if (read_bits(&r, 8, &profile) != 0 || read_bits(&r, 16, &v) != 0 || read_ue(&r, &id) != 0
		|| id >= (uint32_t)H264_MAX_SPS) {
		return -1;
	}
	if (is_high_profile(profile)) {
		if (read_ue(&r, &chroma) != 0 || chroma > 3) {
			return -1;
		}
		if (chroma == 3) {
			if (read_bit(&r, &flag) != 0) {
				return -1;
			}
			f.separate_colour_plane = flag != 0;
		}
		/* bit depths, the transform bypass flag and the scaling matrices */
		if (read_ue(&r, &v) != 0 || read_ue(&r, &v) != 0 || read_bit(&r, &flag) != 0
			|| read_bit(&r, &flag) != 0) {
			return -1;
		}
		if (flag != 0) {
			for (int i = 0; i < (chroma != 3 ? 8 : 12); i++) {
				if (read_bit(&r, &flag) != 0
					|| (flag != 0 && skip_scaling_list(&r, i < 6 ? 16 : 64) != 0)) {
					return -1;
				}
			}
		}
	}
	if (read_ue(&r, &v) != 0 || v > 12) {
		return -1;
	}
	f.frame_num_bits = v + 4;
	if (read_ue(&r, &v) != 0 || v > 2) {
		return -1;
	}
	f.poc_type = v;
	if (f.poc_type == 0) {
		if (read_ue(&r, &v) != 0 || v > 12) {
			return -1;
		}
		f.poc_lsb_bits = v + 4;
	} else if (f.poc_type == 1) {
		/* delta_pic_order_always_zero_flag, two offsets, the offsets of the cycle */
		if (read_bit(&r, &flag) != 0 || read_se(&r, &s) != 0 || read_se(&r, &s) != 0
			|| read_ue(&r, &cycle) != 0 || cycle > 255) {
			return -1;
		}
		for (uint32_t i = 0; i < cycle; i++) {
			if (read_se(&r, &s) != 0) {
				return -1;
			}
		}
	}
	/* max_num_ref_frames, the gaps flag, the width and height in macroblocks */
	if (read_ue(&r, &v) != 0 || read_bit(&r, &flag) != 0 || read_ue(&r, &v) != 0
		|| read_ue(&r, &v) != 0 || read_bit(&r, &flag) != 0) {
		return -1;
	}
	f.frame_mbs_only = flag != 0;
	f.known = true;
	ps->sps[id] = f;
	return 0;
}

int h264_read_pps(struct h264_parameter_sets *ps, const uint8_t *unit, int64_t n)
{
	struct bit_reader r;
	uint32_t pps_id, sps_id;

	if (unit == nullptr || n < 2 || (unit[0] & 0x1f) != H264_NAL_PPS) {
		return -1;
	}
	reader_start(&r, unit, n);
	if (read_ue(&r, &pps_id) != 0 || pps_id >= (uint32_t)H264_MAX_PPS || read_ue(&r, &sps_id) != 0
		|| sps_id >= (uint32_t)H264_MAX_SPS) {
		return -1;
	}
	ps->pps_sps[pps_id] = (int16_t)sps_id;
	return 0;
}

int h264_read_slice_numbers(const struct h264_parameter_sets *ps, const uint8_t *unit, int64_t n,
	struct h264_slice_numbers *s)
{
	const struct h264_sps_fields *sps;
	struct bit_reader r;
	uint32_t v, pps_id;
	unsigned int flag;
	int type;

	if (unit == nullptr || n < 2) {
		return -1;
	}
	type = unit[0] & 0x1f;
	if (type != H264_NAL_SLICE && type != H264_NAL_IDR_SLICE) {
		return -1;
	}
	reader_start(&r, unit, n);
	/* first_mb_in_slice, slice_type, pic_parameter_set_id */
	if (read_ue(&r, &v) != 0 || read_ue(&r, &v) != 0 || read_ue(&r, &pps_id) != 0
		|| pps_id >= (uint32_t)H264_MAX_PPS || ps->pps_sps[pps_id] < 0) {
		return -1;
	}
	sps = &ps->sps[ps->pps_sps[pps_id]];
	if (!sps->known || (sps->separate_colour_plane && read_bits(&r, 2, &v) != 0)) {
		return -1;
	}
	*s = {};
	s->idr = type == H264_NAL_IDR_SLICE;
	s->reference = (unit[0] & 0x60) != 0;
	s->frame_num_bits = sps->frame_num_bits;
	s->frame_num_at = r.bit_pos;
	if (read_bits(&r, sps->frame_num_bits, &s->frame_num) != 0) {
		return -1;
	}
	if (!sps->frame_mbs_only) {
		/* field_pic_flag, and bottom_field_flag for a field */
		if (read_bit(&r, &flag) != 0 || (flag != 0 && read_bit(&r, &flag) != 0)) {
			return -1;
		}
	}
	if (s->idr && read_ue(&r, &v) != 0) { /* idr_pic_id */
		return -1;
	}
	s->poc_type = sps->poc_type;
	if (sps->poc_type == 0) {
		s->poc_lsb_bits = sps->poc_lsb_bits;
		s->poc_lsb_at = r.bit_pos;
		if (read_bits(&r, sps->poc_lsb_bits, &s->poc_lsb) != 0) {
			return -1;
		}
	}
	return 0;
}

int64_t h264_write_renumbered_slice(const uint8_t *unit, int64_t n,
	const struct h264_slice_numbers *s, uint32_t frame_num, uint32_t poc_lsb, uint8_t *out,
	int64_t cap)
{
	const uint32_t fn = frame_num & ((1u << s->frame_num_bits) - 1);
	const uint32_t lsb = s->poc_lsb_bits != 0 ? poc_lsb & ((1u << s->poc_lsb_bits) - 1) : 0;
	const int64_t last_patched = (s->poc_lsb_bits != 0 ? s->poc_lsb_at + s->poc_lsb_bits
							    : s->frame_num_at + s->frame_num_bits) / 8;
	unsigned int in_zeros = 0, out_zeros = 0;
	int64_t i, index = 0, w = 0;
	uint8_t b;

	if (unit == nullptr || n < 1 || cap < 1) {
		return -1;
	}
	out[w++] = unit[0];
	for (i = 1; i < n; i++) {
		b = unit[i];
		if (in_zeros >= 2 && b == 3) {
			in_zeros = 0; /* an emulation prevention byte: made anew below */
			continue;
		}
		in_zeros = b == 0 ? in_zeros + 1 : 0;
		if (index <= last_patched) { /* the fields lie in the first bytes */
			b = patch_byte(b, index, s->frame_num_at, s->frame_num_bits, fn);
			if (s->poc_lsb_bits != 0) {
				b = patch_byte(b, index, s->poc_lsb_at, s->poc_lsb_bits, lsb);
			}
		}
		index++;
		if (out_zeros >= 2 && b <= 3) {
			if (w >= cap) {
				return -1;
			}
			out[w++] = 3;
			out_zeros = 0;
		}
		if (w >= cap) {
			return -1;
		}
		out[w++] = b;
		out_zeros = b == 0 ? out_zeros + 1 : 0;
		if (index > last_patched && in_zeros == 0 && out_zeros == 0) {
			/* Past the fields, behind a byte other than 0 on both sides: the rest is escaped
			 * the same way, so it goes over as it is. */
			if (n - i - 1 > cap - w) {
				return -1;
			}
			memcpy(out + w, unit + i + 1, (size_t)(n - i - 1));
			return w + (n - i - 1);
		}
	}
	if (out_zeros >= 2) { /* the unit ended in 00 00 03: its last byte is made anew */
		if (w >= cap) {
			return -1;
		}
		out[w++] = 3;
	}
	return w;
}

/* A reader over the unit's payload, behind its one header byte. */
bool h264_sei_has_recovery_point(const uint8_t *unit, int64_t n)
{
	struct bit_reader r;
	uint32_t type, size, byte;

	if (unit == nullptr || n < 2 || (unit[0] & 0x1f) != H264_NAL_SEI) {
		return false;
	}
	reader_start(&r, unit, n);
	/* Messages follow each other up to the trailing bits (0x80) or the end of the unit. */
	while (r.n - r.at > 1 || (r.n - r.at == 1 && r.d[r.at] != 0x80)) {
		if (read_sei_number(&r, &type) != 0 || read_sei_number(&r, &size) != 0) {
			return false;
		}
		if (type == SEI_PAYLOAD_RECOVERY_POINT) {
			return true;
		}
		for (uint32_t i = 0; i < size; i++) {
			if (read_bits(&r, 8, &byte) != 0) {
				return false;
			}
		}
	}
	return false;
}

/*
 * A payload type or size of an SEI message: bytes of 255 added up to the first other byte. 0, or
 * -1 when the unit ends first or the number passes what 32 bits hold.
 */
static int read_sei_number(struct bit_reader *r, uint32_t *value)
{
	uint32_t byte = 0xff;

	*value = 0;
	while (byte == 0xff) {
		if (read_bits(r, 8, &byte) != 0 || *value > UINT32_MAX - byte) {
			return -1;
		}
		*value += byte;
	}
	return 0;
}

static void reader_start(struct bit_reader *r, const uint8_t *unit, int64_t n)
{
	*r = {};
	r->d = unit + 1;
	r->n = n - 1;
}

static int read_bit(struct bit_reader *r, unsigned int *bit)
{
	if (r->bits_left == 0) {
		if (r->at < r->n && r->zeros >= 2 && r->d[r->at] == 3) {
			r->at++;
			r->zeros = 0;
		}
		if (r->at >= r->n) {
			return -1;
		}
		r->byte = r->d[r->at++];
		r->zeros = r->byte == 0 ? r->zeros + 1 : 0;
		r->bits_left = 8;
	}
	r->bits_left--;
	*bit = (r->byte >> r->bits_left) & 1u;
	r->bit_pos++;
	return 0;
}

static int read_bits(struct bit_reader *r, unsigned int count, uint32_t *value)
{
	unsigned int bit;

	*value = 0;
	for (unsigned int i = 0; i < count; i++) {
		if (read_bit(r, &bit) != 0) {
			return -1;
		}
		*value = *value << 1 | bit;
	}
	return 0;
}

static int read_ue(struct bit_reader *r, uint32_t *value)
{
	unsigned int zeros = 0, bit = 0;
	uint32_t rest;

	for (;;) {
		if (read_bit(r, &bit) != 0) {
			return -1;
		}
		if (bit != 0) {
			break;
		}
		if (++zeros > UE_MAX_ZEROS) {
			return -1;
		}
	}
	if (read_bits(r, zeros, &rest) != 0) {
		return -1;
	}
	*value = (uint32_t)((1ull << zeros) - 1 + rest);
	return 0;
}

static int read_se(struct bit_reader *r, int32_t *value)
{
	uint32_t k;

	if (read_ue(r, &k) != 0 || k == UINT32_MAX) {
		return -1;
	}
	*value = (k & 1) != 0 ? (int32_t)((k + 1ull) / 2) : -(int32_t)(k / 2);
	return 0;
}

/*
 * Passes over a scaling list of size entries: deltas (-128 to 127) until one makes the next
 * scale 0.
 */
static int skip_scaling_list(struct bit_reader *r, int size)
{
	int32_t last = 8, next = 8, delta;

	for (int j = 0; j < size; j++) {
		if (next != 0) {
			if (read_se(r, &delta) != 0 || delta < -128 || delta > 127) {
				return -1;
			}
			next = ((last + delta) % 256 + 256) % 256;
		}
		last = next == 0 ? last : next;
	}
	return 0;
}

static bool is_high_profile(unsigned int profile)
{
	for (unsigned int p : high_profiles) {
		if (p == profile) {
			return true;
		}
	}
	return false;
}

/* byte number index of the payload with the bits of a field of bits bits at bit at set to value. */
static uint8_t patch_byte(uint8_t byte, int64_t index, int64_t at, unsigned int bits,
	uint32_t value)
{
	for (unsigned int k = 0; k < bits; k++) {
		int64_t pos = at + k;
		if (pos / 8 == index) {
			unsigned int shift = 7 - (unsigned int)(pos % 8);
			unsigned int bit = (value >> (bits - 1 - k)) & 1u;
			byte = (uint8_t)((byte & ~(1u << shift)) | bit << shift);
		}
	}
	return byte;
}
