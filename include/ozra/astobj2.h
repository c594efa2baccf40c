/*
 * Reference-counted objects and hash containers.
 *
 * An object comes from __ao2_alloc holding one reference; __ao2_ref adds or
 * drops references (thread-safe); the destructor runs when the last one
 * goes. Every reference operation carries a short tag saying what it is for.
 * Containers hold one reference to each object linked into them.
 */
#ifndef OZRA_ASTOBJ2_H
#define OZRA_ASTOBJ2_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

enum search_flags {
	OBJ_UNLINK = 1,   /* remove the matched objects from the container */
	OBJ_NODATA = 2,   /* return no object */
	OBJ_MULTIPLE = 4, /* match every object; the result is an ao2_iterator */
	OBJ_NOLOCK = 16,
	OBJ_SEARCH_MASK = 224,
	OBJ_SEARCH_NONE = 0,
	OBJ_SEARCH_OBJECT = 32,      /* arg is an object */
	OBJ_SEARCH_KEY = 64,         /* arg is a key, passed in place of an object */
	OBJ_SEARCH_PARTIAL_KEY = 128,
	OBJ_ORDER_MASK = 768,
	OBJ_ORDER_ASCENDING = 0,
	OBJ_ORDER_DESCENDING = 256,
	OBJ_ORDER_PRE = 512,
	OBJ_ORDER_POST = 768,
};

enum _cb_results {
	CMP_MATCH = 1,
	CMP_STOP = 2,
};

enum ao2_alloc_opts {
	AO2_ALLOC_OPT_LOCK_MUTEX = 0,
	AO2_ALLOC_OPT_LOCK_RWLOCK = 1,
	AO2_ALLOC_OPT_LOCK_NOLOCK = 2,
	AO2_ALLOC_OPT_LOCK_MASK = 3,
	AO2_ALLOC_OPT_LOCK_OBJ = 3,
};

/* Returned by a container callback made with OBJ_MULTIPLE; holds the matched objects. */
struct ao2_iterator {
	struct ao2_container *c;
	void *last_node;
	int complete;
	int flags;
};

typedef void (*ao2_destructor_fn)(void *obj);
/* Hash of an object, or of a key when flags has OBJ_SEARCH_KEY. */
typedef int(ao2_hash_fn)(const void *obj, int flags);
typedef int(ao2_sort_fn)(const void *obj_left, const void *obj_right, int flags);
/* Container callback and comparison: bits of enum _cb_results. */
typedef int(ao2_callback_fn)(void *obj, void *arg, int flags);

/* A new object of data_size zero-filled bytes with one reference, or NULL. */
void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options,
	const char *tag, const char *file, int line, const char *func);

/* Adds delta (+1 or -1) to the count; returns the count before, or -1 for a NULL object. */
int __ao2_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *func);

/* Drops one reference unless obj is NULL. */
void __ao2_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *func);

/*
 * A hash container of n_buckets (at least 1) chains. cmp_fn decides equality
 * for finds and links; sort_fn may be NULL. ao2_options AO2_ALLOC_OPT_LOCK_NOLOCK
 * makes a container without a lock of its own.
 */
struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options,
	unsigned int container_options, unsigned int n_buckets, ao2_hash_fn *hash_fn,
	ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn, const char *tag, const char *file, int line,
	const char *func);

/*
 * The first object that cmp_fn matches with arg (an object, or a key with
 * OBJ_SEARCH_KEY), with one reference added for the caller, or NULL.
 */
void *__ao2_find(struct ao2_container *c, const void *arg, int flags, const char *tag,
	const char *file, int line, const char *func);

/* Links obj; the container takes its own reference. 1 on success, 0 on failure. */
int __ao2_link(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
	int line, const char *func);

/* Unlinks obj; the container drops its reference. Always returns NULL. */
void *__ao2_unlink(struct ao2_container *c, void *obj, int flags, const char *tag,
	const char *file, int line, const char *func);

/*
 * Offers every object to cb_fn (NULL matches all). Without OBJ_MULTIPLE the
 * first match is returned with a reference added (OBJ_UNLINK: the
 * container's reference passes to the caller). With OBJ_MULTIPLE the result
 * is an ao2_iterator holding every match (unlinked with OBJ_UNLINK), or NULL
 * when nothing matched or with OBJ_NODATA; ao2_iterator_destroy releases it.
 * CMP_STOP ends the pass.
 */
void *__ao2_callback(struct ao2_container *c, int flags, ao2_callback_fn *cb_fn, void *arg,
	const char *tag, const char *file, int line, const char *func);

/* Next object of an iterator, with a reference for the caller, or NULL at the end. */
void *__ao2_iterator_next(struct ao2_iterator *iter, const char *tag, const char *file, int line,
	const char *func);

/* Releases an iterator made by __ao2_callback and the references it holds. */
void ao2_iterator_destroy(struct ao2_iterator *iter);

/* Number of objects in a container. */
int ao2_container_count(struct ao2_container *c);

#define ao2_t_alloc(size, destructor, tag) \
	__ao2_alloc((size), (destructor), AO2_ALLOC_OPT_LOCK_MUTEX, (tag), OZRA_CALLER)
#define ao2_t_ref(obj, delta, tag) __ao2_ref((obj), (delta), (tag), OZRA_CALLER)
#define ao2_t_cleanup(obj, tag) __ao2_cleanup_debug((obj), (tag), OZRA_CALLER)
#define ao2_t_find(c, arg, flags, tag) __ao2_find((c), (arg), (flags), (tag), OZRA_CALLER)
#define ao2_t_link(c, obj, tag) __ao2_link((c), (obj), 0, (tag), OZRA_CALLER)
#define ao2_t_unlink(c, obj, tag) __ao2_unlink((c), (obj), 0, (tag), OZRA_CALLER)
#define ao2_t_callback(c, flags, cb, arg, tag) \
	__ao2_callback((c), (flags), (cb), (arg), (tag), OZRA_CALLER)

OZRA_END_DECLS

#endif
