/*
 * Vectors of pointers, carried out in the caller's code.
 *
 * Capacity grows to (current + 1) * 2 when full: from 1 it goes 1, 4, 10,
 * 22, 46; from 0 it goes 2, 6, 14. A failed growth leaves the vector as it
 * was and the element with the caller. The owner frees the elements before
 * ozra_vector_free.
 */
#ifndef OZRA_VECTOR_H
#define OZRA_VECTOR_H

#include <string.h>

#include "ozra/common.h"
#include "ozra/utils.h"

OZRA_BEGIN_DECLS

struct ozra_vector {
	void **elems;   /* the elements, in use at the front */
	size_t max;     /* capacity of elems */
	size_t current; /* elements in use */
};

struct ozra_vector_string {
	char **elems;
	size_t max;
	size_t current;
};

/*
 * Each macro evaluates each of its arguments at most once, so an argument with side effects
 * (vec++, a call) is safe. ozra_vector_append evaluates elem only when it stores it.
 */

/* Capacity size, all slots empty; 0, or -1 when the array cannot be allocated (capacity 0). */
#define ozra_vector_init(vec, size) \
	__extension__({ \
		__typeof__(vec) __ozra_vinit = (vec); \
		size_t __ozra_vsize = (size); \
		__ozra_vinit->elems = (__typeof__(__ozra_vinit->elems))__ozra_calloc(__ozra_vsize, \
			sizeof(*__ozra_vinit->elems), OZRA_CALLER); \
		__ozra_vinit->max = __ozra_vinit->elems != NULL ? __ozra_vsize : 0; \
		__ozra_vinit->current = 0; \
		(__ozra_vinit->elems != NULL || __ozra_vsize == 0) ? 0 : -1; \
	})

/* Stores elem at the end; 0, or -1 when the vector cannot grow (elem not stored). */
#define ozra_vector_append(vec, elem) \
	__extension__({ \
		__typeof__(vec) __ozra_vapp = (vec); \
		int __ozra_vres = 0; \
		if (__ozra_vapp->current >= __ozra_vapp->max) { \
			size_t __ozra_vmax = (__ozra_vapp->current + 1) * 2; \
			__typeof__(__ozra_vapp->elems) __ozra_velems = \
				(__typeof__(__ozra_vapp->elems))__ozra_calloc(__ozra_vmax, \
					sizeof(*__ozra_vapp->elems), OZRA_CALLER); \
			if (__ozra_velems != NULL) { \
				if (__ozra_vapp->current != 0) { \
					memcpy(__ozra_velems, __ozra_vapp->elems, \
						__ozra_vapp->current * sizeof(*__ozra_vapp->elems)); \
				} \
				__ozra_free(__ozra_vapp->elems, OZRA_CALLER); \
				__ozra_vapp->elems = __ozra_velems; \
				__ozra_vapp->max = __ozra_vmax; \
			} else { \
				__ozra_vres = -1; \
			} \
		} \
		if (__ozra_vres == 0) { \
			__ozra_vapp->elems[__ozra_vapp->current++] = (elem); \
		} \
		__ozra_vres; \
	})

/* Element idx; idx must be below the size (reported through __ozra_assert_failed, NULL given). */
#define ozra_vector_get(vec, idx) \
	__extension__({ \
		__typeof__(vec) __ozra_vget = (vec); \
		size_t __ozra_vidx = (idx); \
		__typeof__(__ozra_vget->elems[0]) __ozra_velem = NULL; \
		if (__ozra_vidx < __ozra_vget->current) { \
			__ozra_velem = __ozra_vget->elems[__ozra_vidx]; \
		} else { \
			__ozra_assert_failed(0, "idx < (vec)->current", OZRA_CALLER); \
		} \
		__ozra_velem; \
	})

#define ozra_vector_size(vec) ((vec)->current)

/* Frees the array (not the elements) and empties the vector. */
#define ozra_vector_free(vec) \
	do { \
		__typeof__(vec) __ozra_vfree = (vec); \
		__ozra_free(__ozra_vfree->elems, OZRA_CALLER); \
		__ozra_vfree->elems = NULL; \
		__ozra_vfree->max = 0; \
		__ozra_vfree->current = 0; \
	} while (0)

OZRA_END_DECLS

#endif
