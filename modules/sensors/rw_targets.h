/*
 * The target table of a radar: one target per track id that the radar
 * reports, each with the time-based UUID of its creation, kept in a host
 * hash container and, beside it, on a list in order of last update, so that
 * the outdated targets are found at its old end.
 *
 * Clocks: ages and the order of the list run on the monotonic clock, so a
 * step of the wall clock changes no target; wall time only stamps the UUID
 * and what the events carry.
 *
 * Limits: at most 100,000 targets (beyond, the oldest goes early, said once
 * per session); a target without an event attempt for more than two hours
 * goes at the next sweep. No lock: the table belongs to the session thread.
 */
#ifndef RADWATCH_RW_TARGETS_H
#define RADWATCH_RW_TARGETS_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "elta_wire.h"

#define RW_TARGETS_LIMIT 100000  /* targets in the table; beyond, the oldest goes early */

/* One reading of both clocks, taken once per track and used for all it stamps. */
struct rw_targets_now {
	struct timeval wall;  /* what events and UUIDs carry */
	int64_t mono_us;      /* monotonic microseconds: ages and order */
};

/*
 * One tracked target, a host reference-counted object linked into the
 * table. While in the table it is also on the list in order of
 * last_updated, which the table's reference keeps alive.
 */
struct rw_target {
	struct ozra_uuid *uuid;      /* time-based UUID of the target's creation, owned */
	uint32_t target_id;          /* the radar's id_target, the table key */
	int64_t created_us;          /* monotonic microseconds of the creation */
	int64_t last_updated_us;     /* monotonic microseconds of the last event attempt */
	struct rw_target *older;     /* neighbours on the list; null at its ends */
	struct rw_target *newer;
};

/* The targets of one radar. */
struct rw_targets {
	struct ao2_container *table; /* rw_target by target_id */
	struct rw_target *oldest;    /* the list, in order of last_updated */
	struct rw_target *newest;
	bool warned_full;            /* the full table was said in this session */
};

/* Reads the wall and the monotonic clock. */
struct rw_targets_now rw_targets_read_clocks(void);

/* An empty table: 0, or -1 (logged with the device's object id). */
int rw_targets_init(struct rw_targets *targets, const char *objid);

/* Frees the table with every target still in it. */
void rw_targets_release(struct rw_targets *targets);

/* A new session says a full table again. */
void rw_targets_begin_session(struct rw_targets *targets);

/* The target of an id with a reference for the caller, or null. */
struct rw_target *rw_targets_find(struct rw_targets *targets, uint32_t id);

/*
 * A new target for a track id, created and stamped at now, linked into the
 * table and listed as newest; the caller holds one reference. Null (logged)
 * when it cannot be made.
 */
struct rw_target *rw_targets_create(struct rw_targets *targets, uint32_t id,
	const struct rw_targets_now *now);

/* Stamps a target's last update (monotonic microseconds) and moves it into its place on the list. */
void rw_targets_touch(struct rw_targets *targets, struct rw_target *t, int64_t when_us);

/* Removes a target from the list and the table. */
void rw_targets_remove(struct rw_targets *targets, struct rw_target *t);

/* Removes a target from the table and drops the caller's reference. */
void rw_targets_delete(struct rw_targets *targets, struct rw_target *t);

/* Removes the targets without an event attempt for more than two hours before now_us. */
void rw_targets_sweep(struct rw_targets *targets, int64_t now_us);

/*
 * Applies a valid track's action to the table: a deletion removes its
 * target (null comes back); a creation replaces it with a new one; an
 * update creates one when there is none. The target that the track's event
 * is for comes back with a reference for the caller, or null.
 */
struct rw_target *rw_targets_apply(struct rw_targets *targets, const struct elta_track *track,
	const struct rw_targets_now *now);

#endif
