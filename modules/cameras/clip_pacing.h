/*
 * clip_pacing: when a file camera's frames are due. FRAMERATE read as a rate or "file", and the
 * schedule it gives: one slot per interval from the start, or the file's own time stamps from
 * the start, pass after pass without a gap.
 *
 * Nothing here reads a clock or sleeps: the caller passes the time in and is told how long to
 * wait, so that a schedule can be played on a clock of the caller's choosing.
 */
#ifndef CLIPFEED_CLIP_PACING_H
#define CLIPFEED_CLIP_PACING_H

#include <cstdint>
#include <sys/time.h>

extern "C" {
#include <libavutil/rational.h>
}

static constexpr int64_t PACE_MAX_FILE_STEP_US = 10000000; /* longest wait between frames */

/* How the streaming loop times its frames. */
enum pace_mode {
	PACE_OFF,      /* FRAMERATE 0 or not a number: as fast as the file is read */
	PACE_INTERVAL, /* FRAMERATE a rate: one frame per interval */
	PACE_FILE,     /* FRAMERATE "file": on the file's own time stamps */
};

/* The delivery schedule of one run of the streaming loop. */
struct pace_schedule {
	enum pace_mode mode;
	struct timeval frame_pts; /* PACE_INTERVAL: slot of the next frame */
	struct timeval frame_fps; /* PACE_INTERVAL: interval between slots */
	struct timeval start;     /* PACE_FILE: when the first frame went out */
	int64_t pass_offset_us;   /* PACE_FILE: slot of the pass's first frame, from start */
	int64_t last_offset_us;   /* PACE_FILE: slot of the last frame, from start */
	int64_t last_step_us;     /* PACE_FILE: how long the last frame lasts */
	uint64_t file_slots;      /* PACE_FILE: slots given out so far */
	int64_t pass_first_dts;   /* PACE_FILE: first dts of the pass, AV_NOPTS_VALUE until read */
};

/*
 * Reads a frame rate, as an integer ("25"), a decimal ("29.97") or a ratio ("30000/1001"), like
 * atoi reads an integer: leading blanks skipped, text after the number ignored, no number at all
 * read as 0. *interval_us becomes 1000000 / rate rounded down (for an integer, 1000000 / n
 * exactly), 0 for a rate of 0 or one above 1000000. -1 for a negative rate or a ratio over 0.
 */
int pace_read_framerate(const char *text, int64_t *interval_us);

/*
 * The schedule that FRAMERATE (NULL: not set) asks for, starting at now: "file", or a rate that
 * gives the interval (0 or text that is not a number: no pacing). 0, or -1 for a rate that is
 * refused (logged with url, the file's name).
 */
int pace_start(struct pace_schedule *s, const char *framerate, const char *url,
	struct timeval now);

/*
 * PACE_INTERVAL, after a frame whose packet was taken up at now: the microseconds to wait for its
 * slot (not positive: none), never more than one interval, so that a wall clock set back does
 * not stall the camera; the slot moves on by one interval. 0 in the other modes.
 */
int64_t pace_interval_wait(struct pace_schedule *s, struct timeval now);

/*
 * PACE_FILE, before a packet of that dts and duration (in time_base; AV_NOPTS_VALUE and 0 when
 * unknown): the microseconds from now to its slot, start + (dts - the pass's first dts), at most
 * PACE_MAX_FILE_STEP_US. A step back in time goes out at once, and a step forward of more than
 * PACE_MAX_FILE_STEP_US is cut to that; later slots move with it. A packet without a dts follows
 * the last one after its duration.
 */
int64_t pace_file_wait(struct pace_schedule *s, int64_t dts, int64_t duration,
	AVRational time_base, struct timeval now);

/* At the end of a pass: the next pass's first frame follows the last frame of this one. */
void pace_next_pass(struct pace_schedule *s);

#endif
