/*
 * The target table: a host hash container of targets by the radar's track
 * id, and the list of the same targets in order of last update that the
 * sweep and the limit take the oldest from.
 *
 * Limits: 100,000 targets; two hours without an event attempt. The table
 * has no lock: only the session thread touches it.
 */
#include "rw_targets.h"

#include <cstdint>

#include "ozra/astobj2.h"
#include "ozra/audit.h"
#include "ozra/logger.h"
#include "ozra/timeutil.h"
#include "ozra/utils.h"

#define RW_TARGETS_BUCKETS 4096                  /* buckets of the table: 64 KiB */
#define RW_TARGETS_MAX_AGE_US 7200000000LL       /* without an event attempt before a target goes */

/*
 * The id's 32 bits mixed so that every bit moves the low ones that pick the
 * bucket: ids that share their low bits (multiples of 256, say) spread as
 * evenly as consecutive ones. From a key (OBJ_SEARCH_KEY) or from a target.
 */
static int target_hash_cb(const void *obj, int flags)
{
	uint32_t id;

	if ((flags & OBJ_SEARCH_KEY) != 0) {
		id = (uint32_t)(uintptr_t)obj;
	} else {
		id = static_cast<const struct rw_target *>(obj)->target_id;
	}
	id ^= id >> 16;
	id *= 0x85ebca6bU;
	id ^= id >> 13;
	id *= 0xc2b2ae35U;
	id ^= id >> 16;
	return (int)id;
}

/* Matches a target against a key (OBJ_SEARCH_KEY) or another target by id. */
static int target_cmp_cb(void *obj, void *arg, int flags)
{
	uint32_t id = static_cast<struct rw_target *>(obj)->target_id;
	uint32_t other;

	if ((flags & OBJ_SEARCH_KEY) != 0) {
		other = (uint32_t)(uintptr_t)arg;
	} else {
		other = static_cast<struct rw_target *>(arg)->target_id;
	}
	return id == other ? (CMP_MATCH | CMP_STOP) : 0;
}

/* Releases what the target owns when its last reference goes. */
static void target_destructor(void *obj)
{
	auto *t = static_cast<struct rw_target *>(obj);

	if (t->uuid != nullptr) {
		ozra_free(t->uuid);
	}
}

/* Whether a target has had no event attempt for more than two hours; says so when it has. */
static bool target_outdated(const struct rw_target *t, int64_t now_us)
{
	if (now_us - t->last_updated_us > RW_TARGETS_MAX_AGE_US) {
		ozra_debug(8, "Target outdated: %d. Removing.\n", t->target_id);
		return true;
	}
	return false;
}

struct rw_targets_now rw_targets_read_clocks(void)
{
	struct rw_targets_now now;
	struct timespec ts;

	now.wall = ozra_tvnow();
	clock_gettime(CLOCK_MONOTONIC, &ts);
	now.mono_us = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
	return now;
}

int rw_targets_init(struct rw_targets *targets, const char *objid)
{
	*targets = {};
	targets->table = __ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, RW_TARGETS_BUCKETS,
		target_hash_cb, nullptr, target_cmp_cb, "allocate elta targets hash", OZRA_CALLER);
	if (targets->table == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate the target table of %s\n", objid);
		return -1;
	}
	return 0;
}

void rw_targets_release(struct rw_targets *targets)
{
	ao2_t_cleanup(targets->table, "cleanup elta targets");
	*targets = {};
}

void rw_targets_begin_session(struct rw_targets *targets)
{
	targets->warned_full = false;
}

struct rw_target *rw_targets_find(struct rw_targets *targets, uint32_t id)
{
	return static_cast<struct rw_target *>(ao2_t_find(targets->table, (const void *)(uintptr_t)id,
		OBJ_SEARCH_KEY, ""));
}

/* Takes a target off the list (not out of the table). */
static void unlist_target(struct rw_targets *targets, struct rw_target *t)
{
	if (t->older != nullptr) {
		t->older->newer = t->newer;
	} else if (targets->oldest == t) {
		targets->oldest = t->newer;
	}
	if (t->newer != nullptr) {
		t->newer->older = t->older;
	} else if (targets->newest == t) {
		targets->newest = t->older;
	}
	t->older = nullptr;
	t->newer = nullptr;
}

/* Puts a target on the list after `after` (null: first). */
static void list_target_after(struct rw_targets *targets, struct rw_target *t,
	struct rw_target *after)
{
	t->older = after;
	t->newer = after != nullptr ? after->newer : targets->oldest;
	if (t->newer != nullptr) {
		t->newer->older = t;
	} else {
		targets->newest = t;
	}
	if (after != nullptr) {
		after->newer = t;
	} else {
		targets->oldest = t;
	}
}

/*
 * The stamps are monotonic, so the place is the newest end, found at once;
 * the walk passes newer stamps only for a stamp older than the newest.
 */
void rw_targets_touch(struct rw_targets *targets, struct rw_target *t, int64_t when_us)
{
	struct rw_target *after = targets->newest;

	t->last_updated_us = when_us;
	if (after == t && (t->older == nullptr || t->older->last_updated_us <= when_us)) {
		return;
	}
	unlist_target(targets, t);
	after = targets->newest;
	while (after != nullptr && after->last_updated_us > when_us) {
		after = after->older;
	}
	list_target_after(targets, t, after);
}

/* The unlink looks in the target's own bucket. */
void rw_targets_remove(struct rw_targets *targets, struct rw_target *t)
{
	unlist_target(targets, t);
	ao2_t_unlink(targets->table, t, "unlink elta target from container");
}

void rw_targets_delete(struct rw_targets *targets, struct rw_target *t)
{
	ozra_debug(8, "Delete target: %d\n", t->target_id);
	rw_targets_remove(targets, t);
	ao2_t_ref(t, -1, "");
}

/* Makes room for one more target: beyond 100,000 the oldest goes early. */
static void limit_targets(struct rw_targets *targets)
{
	if (ao2_container_count(targets->table) < RW_TARGETS_LIMIT || targets->oldest == nullptr) {
		return;
	}
	if (!targets->warned_full) {
		ozra_log(OZRA_LOG_WARNING, "Target table full (%d targets): the oldest targets go early, "
			"first target %u\n", RW_TARGETS_LIMIT, targets->oldest->target_id);
		targets->warned_full = true;
	}
	rw_targets_remove(targets, targets->oldest);
}

struct rw_target *rw_targets_create(struct rw_targets *targets, uint32_t id,
	const struct rw_targets_now *now)
{
	auto *t = static_cast<struct rw_target *>(
		ao2_t_alloc(sizeof(struct rw_target), target_destructor, ""));

	if (t == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate target %u\n", id);
		return nullptr;
	}

	t->target_id = id;
	t->created_us = now->mono_us;
	t->last_updated_us = now->mono_us;
	t->uuid = ozra_uuid_generate_time(now->wall);
	if (t->uuid == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to generate the UUID of target %u\n", id);
		ao2_t_ref(t, -1, "");
		return nullptr;
	}

	limit_targets(targets);
	if (__ao2_link(targets->table, t, 0, "link elta track into container", OZRA_CALLER) == 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to link target %u\n", id);
		ao2_t_ref(t, -1, "");
		return nullptr;
	}
	rw_targets_touch(targets, t, now->mono_us);
	return t;
}

/*
 * The list is in order of last update, so the sweep looks at the oldest
 * only and stops at the first that is not outdated: the targets that go are
 * those that a pass over the whole table would match.
 */
void rw_targets_sweep(struct rw_targets *targets, int64_t now_us)
{
	while (targets->oldest != nullptr && target_outdated(targets->oldest, now_us)) {
		rw_targets_remove(targets, targets->oldest);
	}
}

struct rw_target *rw_targets_apply(struct rw_targets *targets, const struct elta_track *track,
	const struct rw_targets_now *now)
{
	struct rw_target *t = rw_targets_find(targets, track->id_target);

	if (track->db_action == ELTA_DB_ACTION_DELETE) {
		if (t != nullptr) {
			rw_targets_delete(targets, t);
		}
		return nullptr;
	}

	if (track->db_action == ELTA_DB_ACTION_CREATE) {
		if (t != nullptr) {
			rw_targets_delete(targets, t);
		}
		t = rw_targets_create(targets, track->id_target, now);
		if (t != nullptr) {
			ozra_debug(8, "Create target: %d\n", t->target_id);
		}
		return t;
	}
	if (t == nullptr) {
		t = rw_targets_create(targets, track->id_target, now);
	}
	if (t != nullptr) {
		ozra_debug(8, "Update target: %d\n", t->target_id);
	}
	return t;
}
