/*
 * clip_loop: the start of a pass after the first (see clip_loop.h). The leading pictures of an
 * open GOP are found by the unit type for H.265 (RASL) and by the display time for H.264 (shown
 * before the start picture), as a decoder that starts at that picture skips them.
 */
#include "clip_loop.h"

#include <cstring>

#include "ozra/ozra.h"

#include "nal_units.h"

static bool leave_out(struct loop_state *loop, const struct frame_builder *b, AVPacket *pkt,
	uint8_t header, bool first);
static void renumber(struct loop_numbering *num, const struct frame_builder *b, AVPacket *pkt,
	int64_t start, uint64_t pass, bool first, const uint8_t **p, size_t *s);
static void start_renumbered_pass(struct loop_numbering *num,
	const struct h264_slice_numbers *first);
static void count_picture(struct loop_numbering *num, const struct h264_slice_numbers *n,
	uint32_t frame_num, uint32_t poc_lsb);

bool loop_take_picture(struct loop_state *loop, const struct frame_builder *b, AVPacket *pkt,
	int64_t start, uint64_t pass, const uint8_t **p, size_t *s)
{
	const uint8_t header = b->nal_units ? frame_picture_header(pkt->data, pkt->size, start) : 0;
	const bool first = loop->pictures++ == 0;

	*p = pkt->data + start;
	*s = (size_t)(pkt->size - start);
	if (pass == 0 && first) { /* the file's first picture: where every pass starts */
		loop->open = b->nal_units && nal_opens_gop(b->nal_codec, header);
		loop->pts = pkt->pts;
		loop->numbering.max_poc = INT64_MIN;
		h264_reset_parameter_sets(&loop->numbering.ps);
	}
	if (pass != 0 && leave_out(loop, b, pkt, header, first)) {
		return false;
	}
	if (pass != 0 && first && loop->open && b->nal_codec == NAL_CODEC_HEVC) {
		nal_hevc_mark_broken_links(pkt->data + start, pkt->size - start);
	}
	if (loop->open && b->nal_codec == NAL_CODEC_H264) {
		renumber(&loop->numbering, b, pkt, start, pass, first, p, s);
	}
	return true;
}

void loop_next_pass(struct loop_state *loop)
{
	loop->pictures = 0;
}

/*
 * Whether a picture of a pass after the first is left out: a leading picture right behind an
 * open-GOP start, or one that the file marks as discard and no other picture refers to. Pictures
 * marked discard that others refer to (the run-up from a key frame to the start of a trimmed
 * clip) go out: the pictures behind them are decoded from them.
 */
static bool leave_out(struct loop_state *loop, const struct frame_builder *b, AVPacket *pkt,
	uint8_t header, bool first)
{
	bool leading;

	if (first) {
		loop->leading = loop->open;
		return false;
	}
	if (loop->leading) {
		if (b->nal_codec == NAL_CODEC_HEVC) {
			leading = nal_is_hevc_leading_unit(header);
			if (leading && nal_is_hevc_rasl_unit(header)) {
				return true;
			}
		} else {
			leading = pkt->pts != AV_NOPTS_VALUE && loop->pts != AV_NOPTS_VALUE
				&& pkt->pts < loop->pts;
			if (leading) {
				return true;
			}
		}
		loop->leading = leading;
	}
	return (pkt->flags & AV_PKT_FLAG_DISCARD) != 0
		&& (!b->nal_units || !nal_is_reference_unit(b->nal_codec, header));
}

/*
 * Follows the numbering of every picture, and in a pass after the first writes the access unit
 * with its slices renumbered into the loop's copy: frame_num and pic_order_cnt_lsb shifted so
 * that the pass's first picture follows the last of the pass before. An IDR restarts the
 * numbering, so a pass is renumbered only up to its first IDR. A slice whose numbers cannot be
 * read goes out as it is.
 */
static void renumber(struct loop_numbering *num, const struct frame_builder *b, AVPacket *pkt,
	int64_t start, uint64_t pass, bool first, const uint8_t **p, size_t *s)
{
	const uint8_t *d = pkt->data;
	const int64_t n = pkt->size;
	struct h264_slice_numbers sn;
	bool counted = false;
	int64_t at, end, next, unit, w = 0, len;
	bool slice;

	/* Parameter sets in front of the picture have become the builder's configuration by now. */
	if (num->ps_from != b->extradata) {
		h264_take_parameter_sets(&num->ps, b->extradata, b->extradata_size);
		num->ps_from = b->extradata;
	}

	if (pass != 0 && first) {
		num->offsets_on = false;
	}
	for (at = start; (next = nal_next_annexb_unit(d, n, at, &unit, &end)) >= 0; at = next) {
		slice = h264_read_slice_numbers(&num->ps, d + unit, end - unit, &sn) == 0;
		if (!slice && ((d[unit] & 0x1f) == 1 || (d[unit] & 0x1f) == 5)
			&& pass != 0 && !num->unreadable_noted) {
			ozra_log(OZRA_LOG_WARNING,
				"A slice of file '%s' refers to parameter sets that cannot be read: it goes "
				"out with its own numbers, which a decoder may take for a lost or late frame\n",
				b->url);
			num->unreadable_noted = true;
		}
		if (slice && !counted) {
			if (sn.idr) {
				num->offsets_on = false;
			} else if (pass != 0 && first) {
				start_renumbered_pass(num, &sn);
			}
			count_picture(num, &sn, sn.frame_num + (num->offsets_on ? num->frame_num_offset : 0),
				sn.poc_lsb + (num->offsets_on ? num->poc_lsb_offset : 0));
			counted = true;
		}
		if (!num->offsets_on) {
			continue;
		}
		/* The start code and the units up to here as they are, then the slice renumbered. */
		if (w == 0) {
			num->copy.resize(2 * (size_t)(n - start) + 16);
		}
		len = (slice ? unit : next) - at;
		if (len > (int64_t)num->copy.size() - w) {
			return; /* cannot happen: the copy holds twice the units; they go out as they are */
		}
		memcpy(num->copy.data() + w, d + at, (size_t)len);
		w += len;
		if (slice) {
			len = h264_write_renumbered_slice(d + unit, end - unit, &sn,
				sn.frame_num + num->frame_num_offset, sn.poc_lsb + num->poc_lsb_offset,
				num->copy.data() + w, (int64_t)num->copy.size() - w);
			if (len < 0 || next - end > (int64_t)num->copy.size() - w - len) {
				return;
			}
			w += len;
			memcpy(num->copy.data() + w, d + end, (size_t)(next - end));
			w += next - end;
		}
	}
	if (num->offsets_on && w != 0) {
		*p = num->copy.data();
		*s = (size_t)w;
	}
}

/*
 * The offsets of a pass after the first, from its first picture's numbers: its frame_num follows
 * the last reference picture handed over, and its picture order count comes after the largest
 * one handed over (by 2, as between frames), within half the lsb range of the last reference
 * picture's, which a decoder derives it against.
 */
static void start_renumbered_pass(struct loop_numbering *num,
	const struct h264_slice_numbers *first)
{
	const int64_t poc_range = first->poc_lsb_bits != 0 ? int64_t{ 1 } << first->poc_lsb_bits : 0;
	const int64_t prev_poc = num->prev_ref_poc_msb + num->prev_ref_poc_lsb;
	int64_t want;

	num->frame_num_offset = (num->have_ref ? num->last_ref_frame_num + 1 : 0) - first->frame_num;
	num->poc_lsb_offset = 0;
	if (poc_range != 0) {
		want = num->max_poc + 2;
		if (want - prev_poc >= poc_range / 2) {
			want = prev_poc + poc_range / 2 - 1;
		}
		if (want <= prev_poc) {
			want = prev_poc + 1;
		}
		num->poc_lsb_offset = (uint32_t)((uint64_t)want - first->poc_lsb);
	}
	num->offsets_on = true;
}

/*
 * Follows the decoder's picture order count (lsb type) over a picture handed over with these
 * numbers, and the last reference picture's frame_num.
 */
static void count_picture(struct loop_numbering *num, const struct h264_slice_numbers *n,
	uint32_t frame_num, uint32_t poc_lsb)
{
	const uint32_t fn_mask = (1u << n->frame_num_bits) - 1;
	int64_t range, msb, poc;

	if (n->idr) {
		num->prev_ref_poc_msb = 0;
		num->prev_ref_poc_lsb = 0;
		num->max_poc = INT64_MIN;
	}
	if (n->poc_lsb_bits != 0) {
		range = int64_t{ 1 } << n->poc_lsb_bits;
		poc_lsb &= (uint32_t)(range - 1);
		msb = num->prev_ref_poc_msb;
		if (poc_lsb < num->prev_ref_poc_lsb && num->prev_ref_poc_lsb - poc_lsb >= range / 2) {
			msb += range;
		} else if (poc_lsb > num->prev_ref_poc_lsb
			&& poc_lsb - num->prev_ref_poc_lsb > range / 2) {
			msb -= range;
		}
		poc = msb + poc_lsb;
		if (poc > num->max_poc) {
			num->max_poc = poc;
		}
		if (n->reference) {
			num->prev_ref_poc_msb = msb;
			num->prev_ref_poc_lsb = poc_lsb;
		}
	}
	if (n->reference) {
		num->have_ref = true;
		num->last_ref_frame_num = frame_num & fn_mask;
	}
}
