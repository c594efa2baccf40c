/*
 * h264_numbers: the numbers an H.264 decoder orders pictures by, read from a stream's units and
 * written back changed. The fields of its SPS and PPS that the slice header's layout depends on;
 * a slice's frame_num and pic_order_cnt_lsb with where they stand; a copy of a slice unit with
 * those two replaced, its emulation prevention bytes made anew where they change; and whether an
 * SEI unit marks a recovery point, where decoding may start without an IDR.
 *
 * Every byte goes through a bounds-checked bit reader over the unit with its emulation prevention
 * bytes taken out; nothing here allocates, logs or keeps state.
 */
#ifndef CLIPFEED_H264_NUMBERS_H
#define CLIPFEED_H264_NUMBERS_H

#include <cstddef>
#include <cstdint>

static constexpr int H264_MAX_SPS = 32;  /* seq_parameter_set_id is 0 to 31 */
static constexpr int H264_MAX_PPS = 256; /* pic_parameter_set_id is 0 to 255 */

/* What an SPS says of the slice headers that refer to it. */
struct h264_sps_fields {
	bool known;
	bool separate_colour_plane;   /* a colour_plane_id in front of frame_num */
	unsigned int frame_num_bits;  /* log2_max_frame_num: 4 to 16 */
	unsigned int poc_type;        /* pic_order_cnt_type: 0 to 2 */
	unsigned int poc_lsb_bits;    /* log2_max_pic_order_cnt_lsb (type 0): 4 to 16 */
	bool frame_mbs_only;          /* no field_pic_flag */
};

/* The parameter sets of a stream by their ids, as far as slice headers need them. */
struct h264_parameter_sets {
	struct h264_sps_fields sps[H264_MAX_SPS];
	int16_t pps_sps[H264_MAX_PPS]; /* the SPS id of each PPS; -1: not seen */
};

/* The ordering numbers of one slice. Bit positions count from the first bit after the header byte
 * in the unit without its emulation prevention bytes. */
struct h264_slice_numbers {
	bool idr;                 /* nal_unit_type 5 */
	bool reference;           /* nal_ref_idc other than 0 */
	unsigned int frame_num_bits;
	uint32_t frame_num;
	int64_t frame_num_at;
	unsigned int poc_type;
	unsigned int poc_lsb_bits; /* 0 unless poc_type is 0 */
	uint32_t poc_lsb;
	int64_t poc_lsb_at;
};

/* Forgets every parameter set. */
void h264_reset_parameter_sets(struct h264_parameter_sets *ps);

/*
 * Takes the SPS and PPS units of an Annex B run of units (start codes of three or four bytes)
 * into ps; units that cannot be read are passed over. The number of units taken.
 */
int h264_take_parameter_sets(struct h264_parameter_sets *ps, const uint8_t *d, int64_t n);

/*
 * Reads an SPS unit (its header byte first, n bytes with emulation prevention) into ps.
 * 0, or -1 when it is cut short or out of range.
 */
int h264_read_sps(struct h264_parameter_sets *ps, const uint8_t *unit, int64_t n);

/* Reads a PPS unit's id and that of its SPS into ps. 0 or -1. */
int h264_read_pps(struct h264_parameter_sets *ps, const uint8_t *unit, int64_t n);

/*
 * Reads the ordering numbers of a slice unit (type 1 or 5, its header byte first, n bytes).
 * 0, or -1 when it is cut short, is no slice, or refers to a parameter set not seen.
 */
int h264_read_slice_numbers(const struct h264_parameter_sets *ps, const uint8_t *unit, int64_t n,
	struct h264_slice_numbers *s);

/*
 * Whether an SEI unit (its header byte first, n bytes with emulation prevention) holds a recovery
 * point message: decoding may start at the picture behind it though that is no IDR (an open-GOP
 * I picture, the start of an intra refresh), and decoders wait for such a message or an IDR
 * before they show a picture.
 */
bool h264_sei_has_recovery_point(const uint8_t *unit, int64_t n);

/*
 * Writes the slice unit of n bytes with frame_num and pic_order_cnt_lsb set to the given numbers
 * (taken modulo their fields' range; the lsb only where the slice has one) into out, which holds
 * cap bytes, with its emulation prevention bytes made anew up to the first byte other than 0 past
 * the fields; from there on its bytes go over as they are. The bytes written, or -1 when out is
 * too small (n + n / 2 + 4 bytes always do).
 */
int64_t h264_write_renumbered_slice(const uint8_t *unit, int64_t n,
	const struct h264_slice_numbers *s, uint32_t frame_num, uint32_t poc_lsb, uint8_t *out,
	int64_t cap);

#endif
