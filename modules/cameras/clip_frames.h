/*
 * clip_frames: how a file camera turns a video packet into a frame for the host. The stream's
 * configuration record read once into Annex B parameter sets; each H.264 or H.265 packet taken
 * from its first picture unit on, its length fields rewritten as start codes in place; the frame
 * built with the camera's timestamp unit in front (and the file's recovery point unit, which
 * decoders need to start at an open-GOP picture) and the parameter sets attached; and the
 * per-frame dump for debugging. MJPEG packets go out unchanged.
 *
 * Threads: a builder belongs to the streaming loop of one device; the parameter sets it shares
 * with its frames are reference-counted and never changed once made.
 */
#ifndef CLIPFEED_CLIP_FRAMES_H
#define CLIPFEED_CLIP_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
}

#include "ozra/ozra.h"

#include "nal_units.h"

/* What the frames of one video stream are built from. */
struct frame_builder {
	const char *objid;      /* the frames' object id, borrowed; NULL for probe instances */
	const char *url;        /* the file's name, for log lines; borrowed */
	enum AVCodecID codec_id; /* of the video stream */
	enum ozra_codec codec;  /* the host's name for it: H.264, H.265, MJPEG or unknown */
	bool nal_units;         /* H.264 or H.265: packets rewritten, a timestamp unit in front */
	enum nal_codec nal_codec; /* how its units are read: H.265 for HEVC, else H.264 */
	bool length_record;     /* the stream has an avcC or hvcC record: packets of length fields */
	uint8_t *extradata;     /* SPS and PPS in Annex B form, an ao2 object, or NULL */
	int extradata_size;     /* bytes of extradata; 0: no codec configuration (yet) */
};

/* Sets a builder up for a video stream of that codec; a codec configuration it holds is kept. */
void frame_setup(struct frame_builder *b, const char *objid, const char *url, enum AVCodecID id);

/*
 * Turns the stream's configuration record (avcC: its first SPS and first PPS; hvcC: every VPS,
 * SPS and PPS, in that order), or parameter sets in Annex B form as demuxers of MPEG-TS and raw
 * streams give them, into the builder's Annex B units, in a new reference-counted buffer. A
 * record without parameter sets (avc3, hev1) or incomplete Annex B ones leave the builder
 * without a configuration: the stream's own are taken then. 0, AVERROR_INVALIDDATA for a record
 * that is refused (logged; *fault says why), or AVERROR(ENOMEM) (logged).
 */
int frame_read_config(struct frame_builder *b, const uint8_t *data, int size, const char **fault);

/*
 * Takes the parameter sets that come in a packet in front of its first picture unit (annexb:
 * the packet carries start codes): when, with those of the current configuration for the types
 * the packet does not carry, they make a whole configuration other than the current one, it
 * becomes the builder's, in a new buffer (frames already built keep theirs). 1 when the
 * configuration changed, else 0.
 */
int frame_take_parameter_sets(struct frame_builder *b, const uint8_t *data, int size, bool annexb);

/* Gives back the builder's reference to its codec configuration. */
void frame_release(struct frame_builder *b);

/*
 * Where the frame of an H.264 or H.265 packet starts, or -1 when the packet is to be left out
 * (it holds no slice, or a length field in front of its first slice points beyond it), with
 * *why saying why. A packet of length fields has every length field from its first picture unit
 * on rewritten as a start code, in place; zero-length units and trailing zero bytes are passed
 * over. A packet that already carries start codes is taken as it is, from its first picture unit
 * on, and *annexb is set. *key tells whether that picture unit starts a key frame (H.264 IDR,
 * H.265 IRAP), whatever the container says.
 */
int64_t frame_find_start(const struct frame_builder *b, uint8_t *data, int size, bool *annexb,
	bool *key, const char **why);

/*
 * The NAL header byte of the picture unit whose start code frame_find_start found at start (the
 * first of its two bytes for H.265); 0 when the packet ends before it.
 */
uint8_t frame_picture_header(const uint8_t *data, int size, int64_t start);

/*
 * Where decoding of an H.264 packet may start though its picture is no IDR: the SEI unit with a
 * recovery point message among the units in front of its first slice (annexb as for
 * frame_find_start, whose rewriting leaves those units as they are). *sei and *sei_size give
 * the unit inside data; false, and nothing set, when there is none or the stream is not H.264.
 */
bool frame_find_recovery_point(const struct frame_builder *b, const uint8_t *data, int64_t start,
	bool annexb, const uint8_t **sei, size_t *sei_size);

/*
 * A host frame of one access unit of s bytes at p, stamped pts: for H.264 and H.265 the
 * timestamp unit, then the file's recovery point unit of sei_size bytes at sei behind a start
 * code when there is one (sei_size 0: none), then the unit, with the codec configuration
 * attached; other codecs' units unchanged. NULL when it cannot be allocated (nothing is left
 * allocated then).
 */
struct ozra_frame *frame_build(const struct frame_builder *b, const uint8_t *p, size_t s,
	const uint8_t *sei, size_t sei_size, struct timeval pts);

/*
 * Verbose dump of packet number fnum as read (key: whether it starts a key frame) and of the s
 * bytes from start handed to the builder, 80 bytes each, with the slot it was due at and now.
 */
void frame_dump(const struct frame_builder *b, const AVPacket *pkt, bool key, int64_t start,
	size_t s, uint64_t fnum, struct timeval slot, struct timeval now);

#endif
