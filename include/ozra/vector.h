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

/* Capacity size, all slots empty; 0, or -1 when the array cannot be allocated (capacity 0). */
#define ozra_vector_init(vec, size) \
	__extension__({ \
		size_t __ozra_vsize = (size); \
		(vec)->elems = (__typeof__((vec)->elems))__ozra_calloc(__ozra_vsize, \
			sizeof(*(vec)->elems), OZRA_CALLER); \
		(vec)->max = (vec)->elems != NULL ? __ozra_vsize : 0; \
		(vec)->current = 0; \
		((vec)->elems != NULL || __ozra_vsize == 0) ? 0 : -1; \
	})

/* Stores elem at the end; 0, or -1 when the vector cannot grow (elem not stored). */
#define ozra_vector_append(vec, elem) \
	__extension__({ \
		int __ozra_vres = 0; \
		if ((vec)->current >= (vec)->max) { \
			size_t __ozra_vmax = ((vec)->current + 1) * 2; \
			__typeof__((vec)->elems) __ozra_velems = (__typeof__((vec)->elems))__ozra_calloc( \
				__ozra_vmax, sizeof(*(vec)->elems), OZRA_CALLER); \
			if (__ozra_velems != NULL) { \
				if ((vec)->current != 0) { \
					memcpy(__ozra_velems, (vec)->elems, (vec)->current * sizeof(*(vec)->elems)); \
				} \
				__ozra_free((vec)->elems, OZRA_CALLER); \
				(vec)->elems = __ozra_velems; \
				(vec)->max = __ozra_vmax; \
			} else { \
				__ozra_vres = -1; \
			} \
		} \
		if (__ozra_vres == 0) { \
			(vec)->elems[(vec)->current++] = (elem); \
		} \
		__ozra_vres; \
	})

/* Element idx; idx must be below the size (reported through __ozra_assert_failed, NULL given). */
#define ozra_vector_get(vec, idx) \
	__extension__({ \
		size_t __ozra_vidx = (idx); \
		__typeof__((vec)->elems[0]) __ozra_velem = NULL; \
		if (__ozra_vidx < (vec)->current) { \
			__ozra_velem = (vec)->elems[__ozra_vidx]; \
		} else { \
			__ozra_assert_failed(0, "idx < (vec)->current", OZRA_CALLER); \
		} \
		__ozra_velem; \
	})

#define ozra_vector_size(vec) ((vec)->current)

/* Frees the array (not the elements) and empties the vector. */
#define ozra_vector_free(vec) \
	do { \
		__ozra_free((vec)->elems, OZRA_CALLER); \
		(vec)->elems = NULL; \
		(vec)->max = 0; \
		(vec)->current = 0; \
	} while (0)

OZRA_END_DECLS

#endif
