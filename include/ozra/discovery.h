/*
 * Discovery records and string fields.
 *
 * A discovery item is a reference-counted host object: it comes from
 * ozra_discovery_item_alloc with one reference, empty string fields, empty
 * stream vectors and no snapshot, and is freed with its streams and snapshot
 * at the last reference. A result chains items through entry.next in the
 * order of appending; its caller owns it and one reference to each item.
 *
 * String fields live in a pool owned by the item; the two bytes in front of
 * each pooled text hold the number of bytes reserved for it. The set
 * operation (ozra_string_field_set) is carried out in the caller's code.
 */
#ifndef OZRA_DISCOVERY_H
#define OZRA_DISCOVERY_H

#include <string.h>

#include "ozra/common.h"
#include "ozra/vector.h"

OZRA_BEGIN_DECLS

typedef const char *ozra_string_field;
typedef uint16_t ozra_string_field_allocation;

struct ozra_string_field_pool {
	struct ozra_string_field_pool *prev; /* the previous pool */
	size_t size;                         /* bytes of base */
	size_t used;                         /* bytes of base handed out */
	size_t active;                       /* bytes of base in use by fields */
	char base[];                         /* the pool's storage */
};

struct ozra_string_field_vector {
	ozra_string_field **elems; /* addresses of the record's string fields */
	size_t max;
	size_t current;
};

struct ozra_string_field_mgr {
	ozra_string_field last_alloc;                  /* the most recent allocation */
	struct ozra_string_field_pool *embedded_pool;
	struct ozra_string_field_vector string_fields; /* the record's string fields */
};

/* The shared empty text that every empty field points at. */
extern ozra_string_field __ozra_string_field_empty;

/* Bytes reserved for a pooled text (0 for the shared empty text). */
#define OZRA_STRING_FIELD_ALLOCATION(x) \
	(*((const ozra_string_field_allocation *)(const void *)((x) - sizeof(ozra_string_field_allocation))))

/* Gives the storage of ptr back to the pool; the shared empty text is left alone. */
void __ozra_string_field_release_active(struct ozra_string_field_pool *pool_head,
	ozra_string_field ptr);

/* Enlarges *ptr in place to needed bytes: 0 on success, -1 when it cannot. */
int __ozra_string_field_ptr_grow(struct ozra_string_field_mgr *mgr,
	struct ozra_string_field_pool **pool_head, size_t needed, const ozra_string_field *ptr);

/* Storage of needed bytes from the pool (a new pool when full), or NULL. */
char *__ozra_string_field_alloc_space(struct ozra_string_field_mgr *mgr,
	struct ozra_string_field_pool **pool_head, size_t needed, const char *file, int lineno,
	const char *func);

/* Sets a string field to a copy of data (NULL or "" empties it); 0 or -1 (old text kept). */
static inline int __ozra_string_field_set(struct ozra_string_field_mgr *mgr,
	struct ozra_string_field_pool **pool_head, ozra_string_field *ptr, const char *data,
	const char *file, int lineno, const char *func)
{
	size_t len = data != NULL ? strlen(data) + 1 : 1;
	char *target;

	if (len == 1) {
		__ozra_string_field_release_active(*pool_head, *ptr);
		*ptr = __ozra_string_field_empty;
		return 0;
	}

	target = (char *)*ptr;
	if (len > OZRA_STRING_FIELD_ALLOCATION(*ptr)) {
		if (__ozra_string_field_ptr_grow(mgr, pool_head, len, ptr) != 0) {
			target = __ozra_string_field_alloc_space(mgr, pool_head, len, file, lineno, func);
			if (target == NULL) {
				return -1;
			}
		}
	}

	if (target != *ptr) {
		__ozra_string_field_release_active(*pool_head, *ptr);
		*ptr = target;
	}

	memcpy(target, data, len);
	return 0;
}

/* Sets field of the record x to a copy of data; x and data are evaluated once each. 0 or -1. */
#define ozra_string_field_set(x, field, data) \
	__extension__({ \
		__typeof__(x) __ozra_sfx = (x); \
		__ozra_sfx != NULL ? __ozra_string_field_set(&__ozra_sfx->__field_mgr, \
					   &__ozra_sfx->__field_mgr_pool, &__ozra_sfx->field, (data), \
					   OZRA_CALLER) \
				   : -1; \
	})

struct ozra_discovery_stream {
	char id[256];
	char parent_id[256];
	char name[256];
	char codec[16];     /* codec name */
	int w;              /* picture width in pixels */
	int h;              /* picture height in pixels */
	float framerate;
	int sample_rate;    /* audio samples per second */
	int channels;       /* audio channels */
	char url[256];
	char transport[16];
	size_t jpg_size;    /* length of the snapshot behind the record */
	unsigned char jpg[];
};

struct ozra_discovery_item {
	struct ozra_string_field_pool *__field_mgr_pool; /* host-owned */
	ozra_string_field interface;    /* name of the device interface that made the item */
	ozra_string_field model;
	ozra_string_field manufacturer;
	ozra_string_field firmware;
	ozra_string_field serial;
	ozra_string_field addr;         /* where the device is reached */
	ozra_string_field name;         /* name to show */
	struct ozra_string_field_mgr __field_mgr; /* host-owned */
	struct ozra_category *attrs;    /* further attributes, or NULL */
	struct ozra_vector vstreams;    /* struct ozra_discovery_stream * */
	struct ozra_vector astreams;    /* struct ozra_discovery_stream * */
	unsigned char *jpg;             /* JPEG snapshot from __ozra_malloc, or NULL */
	size_t jpg_size;
	struct {
		struct ozra_discovery_item *next;
	} entry;
};

struct ozra_discovery_result {
	struct ozra_discovery_item *first;
	struct ozra_discovery_item *last;
};

/* A new item with one reference, or NULL. */
struct ozra_discovery_item *ozra_discovery_item_alloc(void);
/* A new empty result (released with ozra_discovery_result_free), or NULL. */
struct ozra_discovery_result *ozra_discovery_result_alloc(void);
/* Drops the result's reference to each item and frees the result; NULL allowed. */
void ozra_discovery_result_free(struct ozra_discovery_result *result);

/*
 * Calls on_file(dir_name, name, obj) for each entry of dir_name (not . and
 * ..), descending into subdirectories while max_depth allows: depth 1 reports
 * the directory's own entries only. Stops early when on_file returns nonzero.
 * Returns 0, or -1 when dir_name cannot be read.
 */
int ozra_file_read_dirs(const char *dir_name,
	int (*on_file)(const char *dir_name, const char *filename, void *obj), void *obj,
	int max_depth);

OZRA_END_DECLS

#endif
