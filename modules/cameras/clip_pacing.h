/*
 * clip_pacing: when a file camera's frames are due. FRAMERATE read as a rate or "file", and the
 * schedule it gives: one slot per interval from the start, or the file's own time stamps from
 * the start, pass after pass without a gap.
 *
 * Nothing here reads a clock or sleeps: the caller passes the time in and is told how long to
 * wait, so that a schedule can be played on a clock of the caller's choosing (the streaming loop
 * uses the monotonic clock, so that setting the wall clock changes no rate).
 */
#ifndef CLIPFEED_CLIP_PACING_H
#define CLIPFEED_CLIP_PACING_H

#include <cstdint>
#include <sys/time.h>

extern "C" {
#include <libavutil/rational.h>
}

static constexpr int64_t PACE_MAX_FILE_STEP_US = 10000000; /* longest wait between frames */
static constexpr int64_t PACE_MIN_FILE_STEP_US = 1000;     /* at most 1000 frames a second */
static constexpr int64_t PACE_DEFAULT_STEP_US = 40000;     /* 25 fps, when the file says nothing */
static constexpr int PACE_REORDER_MAX = 16; /* pictures a decoder may hold back to reorder them */

/* How the streaming loop times its frames. */
enum pace_mode {
	PACE_OFF,      /* FRAMERATE 0: as fast as the file is read */
	PACE_INTERVAL, /* FRAMERATE a rate: one frame per interval */
	PACE_FILE,     /* FRAMERATE "file": on the file's own time stamps */
};

/* The delivery schedule of one run of the streaming loop. */
struct pace_schedule {
	enum pace_mode mode;
	const char *url;          /* the file's name, for the warning; borrowed */
	struct timeval frame_pts; /* PACE_INTERVAL: slot of the next frame */
	struct timeval frame_fps; /* PACE_INTERVAL: interval between slots */
	struct timeval start;     /* PACE_FILE: when the first frame went out */
	int64_t nominal_us;       /* PACE_FILE: the stream's nominal frame interval */
	int64_t pass_offset_us;   /* PACE_FILE: slot of the pass's first frame, from start */
	int64_t anchor_us;        /* PACE_FILE: slot of the packet whose time stamp is anchor_ts */
	int64_t anchor_ts;        /* PACE_FILE: AV_NOPTS_VALUE until a packet of the pass has one */
	int64_t last_offset_us;   /* PACE_FILE: slot of the last frame, from start */
	int64_t last_step_us;     /* PACE_FILE: the step that led to it */
	int64_t last_duration_us; /* PACE_FILE: its duration as the file gives it; 0: none */
	uint64_t pass_slots;      /* PACE_FILE: slots given out in this pass */
	bool ceiling_noted;       /* PACE_FILE: the 1000 fps ceiling has been reported */
	/* PACE_FILE, packets with a pts and no dts: decode times made from the pts (see
	 * pace_file_wait). */
	int64_t pending_pts[PACE_REORDER_MAX + 1]; /* pts not yet used as a decode time, smallest first */
	int pending_count;
	int64_t recent_pts[PACE_REORDER_MAX]; /* the pass's last pts, a ring */
	int recent_count;                     /* of them, filled */
	int recent_next;                      /* where the next one goes */
	int reorder_depth; /* most earlier packets of a pass that had a larger pts than a later one */
	int64_t pass_last_dts; /* the pass's last dts; AV_NOPTS_VALUE: none yet */
	bool dts_unusable;     /* a dts went back: they are copies of the pts, not decode times */
};

/*
 * Reads a frame rate, as an integer ("25"), a decimal ("29.97") or a ratio ("30000/1001"), with
 * blanks around it. *interval_us becomes 1000000 / rate rounded down (for an integer, 1000000 / n
 * exactly), 0 for a rate of 0 or one above 1000000. -1 for text that is not such a number ("",
 * "fast", "2S"), a negative rate or a ratio over 0.
 */
int pace_read_framerate(const char *text, int64_t *interval_us);

/*
 * The schedule that FRAMERATE (NULL: not set) asks for, starting at now: "file", or a rate that
 * gives the interval (0: no pacing). 0, or -1 for a rate that is refused (logged with url, the
 * file's name, which the schedule keeps).
 */
int pace_start(struct pace_schedule *s, const char *framerate, const char *url,
	struct timeval now);

/*
 * PACE_FILE: the stream's nominal frame rate (its average rate, else its base rate; num or den
 * not positive: unknown), the step used where the file's own time stamps give none or an unusable
 * one; 25 fps when unknown or outside 0.1 to 1000 fps.
 */
void pace_set_nominal_rate(struct pace_schedule *s, AVRational avg_rate, AVRational base_rate);

/*
 * PACE_INTERVAL, after a frame whose packet was taken up at now: the microseconds to wait for its
 * slot (not positive: none), never more than one interval, so that a clock that jumps back does
 * not stall the camera; the slot moves on by one interval. 0 in the other modes.
 */
int64_t pace_interval_wait(struct pace_schedule *s, struct timeval now);

/*
 * PACE_FILE, before a packet of that dts, pts and duration (in time_base; AV_NOPTS_VALUE and 0
 * when unknown), taken in decode order: the microseconds from now to its slot, at most
 * PACE_MAX_FILE_STEP_US. The slot is the pass's first slot plus the packet's time from the
 * pass's first time stamp, the dts, else a decode time made from the pts; a packet with neither
 * follows the last one after that one's duration, else after the nominal interval. Pts come in
 * decode order, so with B-frames they go back and forth (Matroska gives no dts): the decode
 * time of a packet is then the smallest pts not yet used, once as many packets more have come
 * as the stream has been seen to reorder (the reorder depth, at most PACE_REORDER_MAX), so that
 * the steps are the file's frame intervals in display order; while they come, the packets follow
 * each other after the duration, else the nominal interval. A stream that does not reorder keeps
 * its pts as decode times. A dts that equals the pts and is lower than the dts before it in the
 * pass is taken for a copy of the pts (as FFmpeg fills them in for Matroska's H.265), and from
 * then on the dts are not used. A step of 0 or less, or above
 * PACE_MAX_FILE_STEP_US, becomes the nominal interval, and one below PACE_MIN_FILE_STEP_US becomes
 * that (warned once); later slots move with it. Slots are reckoned from the time stamps, not
 * added up step by step, so that they do not drift.
 */
int64_t pace_file_wait(struct pace_schedule *s, int64_t dts, int64_t pts, int64_t duration,
	AVRational time_base, struct timeval now);

/*
 * At the end of a pass: the next pass's first frame follows the last frame of this one. Pts kept
 * for decode times are dropped; the reorder depth found stays.
 */
void pace_next_pass(struct pace_schedule *s);

#endif
