/*
 * clip_loop: how a file camera starts its file over. A decoder meets the file's first picture
 * again inside the stream, not at its start, so a pass after the first hands over what it would
 * decode as the continuation of the pass before: the leading pictures of an open GOP at the start
 * (which would be decoded from the end of the pass before) and pictures the file marks as discard
 * are left out; an H.265 CRA there goes out as a broken link; and an H.264 stream that does not
 * start with an IDR has its frame numbers and picture order counts carried on from the pass
 * before, so that no frame is taken for lost or out of order. The first pass plays as it is.
 *
 * Threads: a loop_state belongs to the streaming loop of one device.
 */
#ifndef CLIPFEED_CLIP_LOOP_H
#define CLIPFEED_CLIP_LOOP_H

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
}

#include "clip_frames.h"
#include "h264_numbers.h"

/* The H.264 numbering that the passes after the first carry on (an open start only). */
struct loop_numbering {
	struct h264_parameter_sets ps;
	const uint8_t *ps_from;   /* the codec configuration ps was read from */
	uint32_t frame_num_offset; /* added to frame_num in this pass */
	uint32_t poc_lsb_offset;  /* added to pic_order_cnt_lsb in this pass */
	bool offsets_on;          /* this pass is renumbered (until an IDR in it) */
	bool have_ref;            /* a reference picture has been handed over */
	uint32_t last_ref_frame_num; /* its frame_num as handed over */
	int64_t prev_ref_poc_msb; /* its picture order count, as a decoder derives it */
	uint32_t prev_ref_poc_lsb;
	int64_t max_poc;          /* the largest picture order count handed over since an IDR */
	bool unreadable_noted;    /* a slice whose numbers could not be read has been reported */
	std::vector<uint8_t> copy; /* the renumbered access unit */
};

struct loop_state {
	bool open;        /* it opens a GOP whose leading pictures may refer to the GOP before it */
	int64_t pts;      /* its pts; AV_NOPTS_VALUE: none */
	bool leading;     /* a pass after the first is in the pictures right behind it */
	uint64_t pictures; /* pictures taken up in this pass */
	struct loop_numbering numbering;
};

/*
 * Takes up the picture of a packet in pass number pass (0: the first): H.264 and H.265 packets
 * from start on in Annex B form, MJPEG packets whole (start 0). false when it is left out; else
 * true, with *p and *s the bytes to hand over (the packet's own, changed in place, or the loop's
 * renumbered copy, valid until the next call).
 */
bool loop_take_picture(struct loop_state *loop, const struct frame_builder *b, AVPacket *pkt,
	int64_t start, uint64_t pass, const uint8_t **p, size_t *s);

/* Starts the count of a new pass. */
void loop_next_pass(struct loop_state *loop);

#endif
