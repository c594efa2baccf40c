/*
 * nal_units: the H.264 and H.265 bitstream handling that clipfeed's frames share.
 *
 * A stream's configuration record (avcC, hvcC) read into its parameter sets and written out in
 * Annex B form; a packet's 4-byte NAL length fields checked to chain to its end and rewritten as
 * start codes; the search for a packet's first picture unit (an H.264 slice, an H.265 VCL unit),
 * in length-field form or already in Annex B form; the camera's own timestamp SEI unit; and the
 * bounds-checked reader that every untrusted byte goes through. Nothing here allocates, logs or
 * keeps state.
 */
#ifndef CLIPFEED_NAL_UNITS_H
#define CLIPFEED_NAL_UNITS_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

static constexpr int NAL_LENGTH_SIZE = 4;       /* bytes of a NAL length field (and start code) */
static constexpr int NAL_CONFIG_MAX_UNITS = 64; /* parameter sets taken from a record at most */
static constexpr size_t NAL_SEI_TEXT_SIZE = 38; /* "OZTime: " text, NUL included */
static constexpr size_t NAL_SEI_MAX_SIZE = 9 + NAL_SEI_TEXT_SIZE; /* the unit at most */

/* The codecs whose units these functions know. */
enum nal_codec {
	NAL_CODEC_H264,
	NAL_CODEC_HEVC,
};

/* H.264 NAL unit types: the low 5 bits of the byte behind a start code. */
enum nal_unit_type {
	NAL_SLICE = 1,
	NAL_DPA = 2,
	NAL_DPB = 3,
	NAL_DPC = 4,
	NAL_IDR_SLICE = 5,
	NAL_SEI = 6,
	NAL_SPS = 7,
	NAL_PPS = 8,
	NAL_AUD = 9,
	NAL_END_SEQUENCE = 10,
	NAL_END_STREAM = 11,
	NAL_FILLER_DATA = 12,
	NAL_SPS_EXT = 13,
	NAL_AUXILIARY_SLICE = 19,
};

/* H.265 NAL unit types: bits 1 to 6 of the first of the two header bytes. */
enum nal_hevc_unit_type {
	NAL_HEVC_RADL_N = 6,    /* leading pictures that only lean on their random access point */
	NAL_HEVC_RASL_N = 8,    /* pictures that lean on what came before the CRA they follow */
	NAL_HEVC_RASL_R = 9,
	NAL_HEVC_RSV_VCL_N14 = 14, /* even types up to here: pictures that no other one refers to */
	NAL_HEVC_IRAP_FIRST = 16, /* types 16 to 23: random access points (BLA, IDR, CRA) */
	NAL_HEVC_BLA_W_LP = 16,
	NAL_HEVC_BLA_W_RADL = 17,
	NAL_HEVC_IRAP_LAST = 23,
	NAL_HEVC_CRA = 21,
	NAL_HEVC_VCL_LAST = 31, /* types 0 to 31 carry picture data */
	NAL_HEVC_VPS = 32,
	NAL_HEVC_SPS = 33,
	NAL_HEVC_PPS = 34,
	NAL_HEVC_SEI_PREFIX = 39,
};

/* A bounds-checked cursor over untrusted bytes. */
struct nal_reader {
	const uint8_t *p; /* next byte */
	int64_t left;     /* bytes from p to the end */
};

/* Big-endian numbers and spans read from a nal_reader: 0, or -1 (nothing taken) when short. */
int nal_read_u8(struct nal_reader *r, unsigned int *value);
int nal_read_be16(struct nal_reader *r, unsigned int *value);
int nal_read_u32(struct nal_reader *r, uint32_t *value);
int nal_read_u64(struct nal_reader *r, uint64_t *value);
int nal_take_bytes(struct nal_reader *r, int64_t n, const uint8_t **bytes);

/* One unit inside a configuration record. */
struct nal_unit_ref {
	const uint8_t *p; /* its first byte (the NAL header) */
	uint32_t len;     /* its length */
};

/* The parameter sets of a configuration record, in the order they go out. */
struct nal_config {
	struct nal_unit_ref units[NAL_CONFIG_MAX_UNITS];
	int count;
	int64_t annexb_size; /* bytes of the Annex B form: a start code and the unit, each */
};

/*
 * Reads an avcC record: its first SPS and its first PPS. 0, or -1 with *fault saying what is
 * wrong (not a whole record of version 1 with 4-byte length fields, an SPS and a PPS). A record
 * with neither SPS nor PPS (avc3: they come in the stream) gives 0 and no unit.
 */
int nal_read_avcc(const uint8_t *data, int64_t size, struct nal_config *cfg, const char **fault);

/*
 * Reads an hvcC record: every VPS, SPS and PPS of its arrays, VPS first, then SPS, then PPS.
 * 0, or -1 with *fault (not a whole record of version 1 with 4-byte length fields, no VPS, SPS
 * or PPS, more than NAL_CONFIG_MAX_UNITS of them). A record without arrays (hev1: they come in
 * the stream) gives 0 and no unit.
 */
int nal_read_hvcc(const uint8_t *data, int64_t size, struct nal_config *cfg, const char **fault);

/* Whether bytes begin with a start code (00 00 01 or 00 00 00 01). */
bool nal_starts_with_start_code(const uint8_t *d, int64_t n);

/*
 * The parameter sets (H.264 SPS and PPS, H.265 VPS, SPS and PPS) in front of the first picture
 * unit of a run of units, in Annex B form or behind 4-byte length fields (the scan stops at a
 * length field that points beyond the end), in the order they come; cfg points into d. 0, or -1
 * for more than NAL_CONFIG_MAX_UNITS of them.
 */
int nal_read_parameter_sets(enum nal_codec codec, const uint8_t *d, int64_t n, bool annexb,
	struct nal_config *cfg);

/*
 * The first unit in front of the first picture unit of a run of units (Annex B form, or behind
 * 4-byte length fields) for which match(unit, len) holds: *unit (its header byte, inside d) and
 * *len are set when there is one.
 */
bool nal_find_unit_to_picture(enum nal_codec codec, const uint8_t *d, int64_t n, bool annexb,
	bool (*match)(const uint8_t *unit, int64_t len), const uint8_t **unit, int64_t *len);

/*
 * The configuration that fresh parameter sets make with the current ones: for each type (VPS,
 * SPS, PPS), the units of fresh when it has that type, else those of current, in that order.
 * 0, or -1 when a type is in neither (or there are too many).
 */
int nal_merge_parameter_sets(enum nal_codec codec, const struct nal_config *fresh,
	const struct nal_config *current, struct nal_config *out);

/* Writes 00 00 00 01 and the unit for each unit of cfg; out holds cfg->annexb_size bytes. */
void nal_write_annexb(const struct nal_config *cfg, uint8_t *out);

/*
 * Whether the 4-byte length fields of a packet chain to its end; zero-length units and fewer
 * than five zero bytes at the end are passed over.
 */
bool nal_lengths_chain(const uint8_t *d, int64_t n);

/*
 * Offset of the length field in front of the first picture unit (H.264 slice type 1 or 5, H.265
 * VCL type 0 to 31) of a packet of units behind 4-byte length fields, or -1 when there is none or
 * a length field in front of it points beyond the packet. Zero-length units are passed over.
 */
int64_t nal_find_first_vcl(enum nal_codec codec, const uint8_t *d, int64_t n);

/* Whether a picture unit of that header byte starts a key frame: H.264 IDR, H.265 IRAP. */
bool nal_is_key_unit(enum nal_codec codec, uint8_t header);

/*
 * Whether decoding may start at a picture unit of that header byte and still leave pictures
 * behind it undecodable: an H.264 picture that is not an IDR (an open-GOP I picture, whose
 * leading pictures refer to the GOP before it), an H.265 CRA or BLA that may have RASL pictures.
 */
bool nal_opens_gop(enum nal_codec codec, uint8_t header);

/* Whether an H.265 picture unit of that header byte is a leading picture (RADL or RASL). */
bool nal_is_hevc_leading_unit(uint8_t header);

/* Whether an H.265 picture unit of that header byte is a RASL picture. */
bool nal_is_hevc_rasl_unit(uint8_t header);

/*
 * Whether a picture unit of that header byte may be referred to by other pictures: H.264
 * nal_ref_idc other than 0; H.265 every type but the sub-layer non-reference ones (the even
 * types up to 14).
 */
bool nal_is_reference_unit(enum nal_codec codec, uint8_t header);

/*
 * Marks every H.265 CRA unit of an Annex B access unit as a broken link (BLA_W_RADL), in place:
 * what a splice does, so that a decoder that meets it inside a stream starts anew there (picture
 * order and RASL handling as at the start of a stream). The number of units changed.
 */
int nal_hevc_mark_broken_links(uint8_t *d, int64_t n);

/*
 * The first unit of an Annex B run whose start code (00 00 01, with any zero bytes in front of
 * it) begins at or after at: *unit is its header byte, *end where it ends (the next start code,
 * trailing zero bytes left out). Returns where the next start code's 00 00 01 begins (n behind
 * the last unit), or -1 when no start code with a byte behind it lies from at on.
 */
int64_t nal_next_annexb_unit(const uint8_t *d, int64_t n, int64_t at, int64_t *unit, int64_t *end);

/*
 * Offset of the start code of the first picture unit of a packet that begins with a start code
 * (00 00 01, or 00 00 00 01, which is taken whole), or -1.
 */
int64_t nal_find_annexb_vcl(enum nal_codec codec, const uint8_t *d, int64_t n);

/*
 * Overwrites the length field at pos and that of every unit behind it with a start code (a
 * zero-length field is left as it is); stops at a length field with no byte behind it or one
 * that points beyond the packet.
 */
void nal_rewrite_length_fields(uint8_t *d, int64_t n, int64_t pos);

/* The 4-byte big-endian number at p. */
int64_t nal_read_be32(const uint8_t *p);

/*
 * Writes the timestamp SEI unit: 00 00 00 01, the SEI NAL header (H.264 0x06; H.265 0x4E 0x01,
 * a prefix SEI of layer 0 and temporal id 0), payload type 5 (user data unregistered), the text
 * length L, the text "OZTime: <seconds>.<microseconds>" and ';'. Returns its length, at most
 * NAL_SEI_MAX_SIZE. There is no UUID in front of the text: readers of our streams look for the
 * text itself.
 */
size_t nal_write_timestamp_sei(enum nal_codec codec, uint8_t *buf, struct timeval pts);

#endif
