/*
 * clip_pacing: FRAMERATE and the schedules it gives (see clip_pacing.h). Times are microseconds
 * in signed 64 bits; a schedule only moves forward.
 */
#include "clip_pacing.h"

#include <cstring>
#include <initializer_list>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "ozra/ozra.h"

// Turns FRAMERATE and the file's time stamps into the time the streaming loop waits for its
// frames. pace_start clears the whole schedule and picks the mode, so it must come first;
// pace_set_nominal_rate then replaces the default step. During play, pace_interval_wait moves a
// slot on by a fixed interval, while pace_file_wait converts time stamps into an offset from
// start. pace_next_pass carries the last offset over, so the schedule runs on although the file's
// time stamps begin again.
int pace_start(struct pace_schedule *s, const char *framerate, const char *url,
	struct timeval now)
{
	int64_t interval_us = 0;

	*s = pace_schedule{};
	s->url = url;
	s->nominal_us = PACE_DEFAULT_STEP_US;
	s->anchor_ts = AV_NOPTS_VALUE;
	s->pass_last_dts = AV_NOPTS_VALUE;
	s->frame_pts = now;
	s->start = now;

	if (framerate != nullptr && strcmp(framerate, "file") == 0) {
		s->mode = PACE_FILE;
		return 0;
	}
	if (framerate != nullptr && pace_read_framerate(framerate, &interval_us) != 0) {
		ozra_log(OZRA_LOG_ERROR,
			"Invalid FRAMERATE '%s' for file '%s': it must be \"file\" or a rate of 0 or "
			"more frames per second (25, 29.97, 30000/1001; 0 for no pacing)\n",
			framerate, url);
		return -1;
	}
	s->mode = interval_us > 0 ? PACE_INTERVAL : PACE_OFF;
	s->frame_fps.tv_sec = (time_t)(interval_us / 1000000);
	s->frame_fps.tv_usec = (suseconds_t)(interval_us % 1000000);
	return 0;
}

// Keeps the rate as a fraction num / den, so no floating point is involved: "29.97" becomes 2997 /
// 100 and "30000/1001" stays as it is, and both give 33366 us.
int pace_read_framerate(const char *text, int64_t *interval_us)
{
	static constexpr uint64_t limit = 1000000000000ull; /* digits beyond this are dropped */
	uint64_t num = 0, den = 1, ratio_den = 0;
	bool negative = false, digits = false;
	const char *p = text;

	*interval_us = 0;
	while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
		p++;
	}
	if (*p == '+' || *p == '-') {
		negative = *p == '-';
		p++;
	}
	for (; *p >= '0' && *p <= '9'; p++) {
		num = num < limit ? num * 10 + (uint64_t)(*p - '0') : num;
		digits = true;
	}
	if (*p == '.') {
		for (p++; *p >= '0' && *p <= '9'; p++) {
			// A dropped digit must leave both num and den alone, or the value would be scaled by
			// ten.
			if (num < limit && den < limit) {
				num = num * 10 + (uint64_t)(*p - '0');
				den *= 10;
			}
			digits = true;
		}
	} else if (*p == '/' && digits && p[1] >= '0' && p[1] <= '9') {
		for (p++; *p >= '0' && *p <= '9'; p++) {
			ratio_den = ratio_den < limit ? ratio_den * 10 + (uint64_t)(*p - '0') : ratio_den;
		}
		if (ratio_den == 0) {
			return -1;
		}
		den = ratio_den;
	}
	while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
		p++;
	}
	if (!digits || *p != '\0') {
		return -1;
	}

	// Tested before the sign, so "-0" counts as a rate of 0 and is not refused.
	if (num == 0) {
		return 0;
	}
	if (negative) {
		return -1;
	}
	/* 1000000 * den / num without overflow: den stays below 10^12, num at least 1. */
	*interval_us = (int64_t)((unsigned __int128)1000000 * den / num);
	return 0;
}

void pace_set_nominal_rate(struct pace_schedule *s, AVRational avg_rate, AVRational base_rate)
{
	// A rate that is unknown or out of range falls through to the next one; 30000/1001 gives 33367
	// us, as av_rescale rounds to nearest.
	for (AVRational rate : { avg_rate, base_rate }) {
		if (rate.num > 0 && rate.den > 0) {
			int64_t us = av_rescale(1000000, rate.den, rate.num);
			if (us >= PACE_MIN_FILE_STEP_US && us <= PACE_MAX_FILE_STEP_US) {
				s->nominal_us = us;
				return;
			}
		}
	}
	s->nominal_us = PACE_DEFAULT_STEP_US;
}

int64_t pace_interval_wait(struct pace_schedule *s, struct timeval now)
{
	int64_t interval = ozra_tvdiff_us(s->frame_fps, {});
	int64_t wait;

	if (s->mode != PACE_INTERVAL) {
		return 0;
	}

	wait = ozra_tvdiff_us(s->frame_pts, now);
	// The slot advances from the old slot, not from now, so a late loop gets waits of 0 or less
	// until it has caught up.
	s->frame_pts = ozra_tvadd(s->frame_pts, s->frame_fps);
	return wait > interval ? interval : wait;
}

/*
 * The decode time of a packet that has a pts and no dts: the smallest pts not yet used, once the
 * pts of reorder_depth more packets have come (AV_NOPTS_VALUE until then). The depth grows to the
 * number of the pass's last PACE_REORDER_MAX packets whose pts is larger than this one's.
 */
static int64_t decode_time_from_pts(struct pace_schedule *s, int64_t pts)
{
	int larger = 0, at;
	int64_t ts;

	// Counted before this pts enters the ring; the order within the ring does not matter.
	for (int i = 0; i < s->recent_count; i++) {
		larger += s->recent_pts[i] > pts ? 1 : 0;
	}
	s->recent_pts[s->recent_next] = pts;
	s->recent_next = (s->recent_next + 1) % PACE_REORDER_MAX;
	s->recent_count += s->recent_count < PACE_REORDER_MAX ? 1 : 0;
	if (larger > s->reorder_depth) {
		s->reorder_depth = larger;
	}

	/* pending_count is at most reorder_depth here, so the array has room for one more. */
	for (at = s->pending_count; at > 0 && s->pending_pts[at - 1] > pts; at--) {
		s->pending_pts[at] = s->pending_pts[at - 1];
	}
	s->pending_pts[at] = pts;
	s->pending_count++;
	// With a depth of 1, pts 0, 3, 1, 2, 6 give none, 0, 1, 2, 3.
	if (s->pending_count <= s->reorder_depth) {
		return AV_NOPTS_VALUE;
	}
	ts = s->pending_pts[0];
	s->pending_count--;
	memmove(s->pending_pts, s->pending_pts + 1, (size_t)s->pending_count * sizeof(int64_t));
	return ts;
}

int64_t pace_file_wait(struct pace_schedule *s, int64_t dts, int64_t pts, int64_t duration,
	AVRational time_base, struct timeval now)
{
	const AVRational us = { 1, 1000000 };
	// Runs even when there is a dts, so that the reorder state is already filled if the dts turn
	// out unusable.
	const int64_t from_pts = pts != AV_NOPTS_VALUE ? decode_time_from_pts(s, pts) : AV_NOPTS_VALUE;
	int64_t ts, offset, step, wait;

	if (dts != AV_NOPTS_VALUE && dts == pts && s->pass_last_dts != AV_NOPTS_VALUE
		&& dts < s->pass_last_dts) {
		s->dts_unusable = true;
	}
	if (dts != AV_NOPTS_VALUE) {
		s->pass_last_dts = dts;
	}
	ts = dts != AV_NOPTS_VALUE && !s->dts_unusable ? dts : from_pts;

	if (s->pass_slots == 0) {
		offset = s->pass_offset_us;
	} else if (ts != AV_NOPTS_VALUE && s->anchor_ts != AV_NOPTS_VALUE) {
		offset = s->anchor_us + av_rescale_q(ts - s->anchor_ts, time_base, us);
	} else {
		offset = s->last_offset_us + (s->last_duration_us > 0 ? s->last_duration_us : s->nominal_us);
	}
	if (s->pass_slots != 0) {
		// For example, with the last slot at 40000, a nominal 40000 and an offset of 15040000, the
		// step of 15 s is replaced and the slot becomes 80000. The anchor moves back by 14960000,
		// so a packet stamped 40 ms later gets 120000.
		step = offset - s->last_offset_us;
		if (step <= 0 || step > PACE_MAX_FILE_STEP_US) {
			step = s->nominal_us;
		} else if (step < PACE_MIN_FILE_STEP_US) {
			step = PACE_MIN_FILE_STEP_US;
			if (!s->ceiling_noted) {
				ozra_log(OZRA_LOG_WARNING,
					"File '%s' has frames less than 1 ms apart: they go out at 1000 frames "
					"per second at most\n",
					s->url);
				s->ceiling_noted = true;
			}
		}
		/* A step put right moves the slots of the packets after it along. */
		s->anchor_us += s->last_offset_us + step - offset;
		offset = s->last_offset_us + step;
		s->last_step_us = step;
	}
	// Done after the correction, so the anchor is tied to the slot really given out.
	if (ts != AV_NOPTS_VALUE && s->anchor_ts == AV_NOPTS_VALUE) {
		s->anchor_ts = ts;
		s->anchor_us = offset;
	}
	s->last_duration_us = duration > 0 ? av_rescale_q(duration, time_base, us) : 0;
	s->last_offset_us = offset;
	s->pass_slots++;

	// Measured from start, so time lost in delivery shortens the next waits; negative means late.
	wait = offset - ozra_tvdiff_us(now, s->start);
	return wait > PACE_MAX_FILE_STEP_US ? PACE_MAX_FILE_STEP_US : wait;
}

void pace_next_pass(struct pace_schedule *s)
{
	int64_t last = s->last_duration_us > 0 ? s->last_duration_us
		: s->last_step_us > 0             ? s->last_step_us
						  : s->nominal_us;

	s->pass_offset_us = s->last_offset_us + last;
	s->anchor_ts = AV_NOPTS_VALUE;
	s->pass_slots = 0;
	s->pending_count = 0;
	s->recent_count = 0;
	s->recent_next = 0;
	// The dts fall back after the rewind; without this reset, a first dts equal to its pts would
	// mark them all unusable.
	s->pass_last_dts = AV_NOPTS_VALUE;
}
