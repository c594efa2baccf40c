/*
 * The host allocator and assertion report.
 *
 * Every allocation carries the caller's file, line and function so that the
 * host can account for it. Memory from these functions is released with
 * __ozra_free only.
 */
#ifndef OZRA_UTILS_H
#define OZRA_UTILS_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

/* Zero-filled array of nmemb elements of size bytes, or NULL. */
void *__ozra_calloc(size_t nmemb, size_t size, const char *file, int lineno, const char *func);
/* len bytes of uninitialised memory, or NULL. */
void *__ozra_malloc(size_t len, const char *file, int lineno, const char *func);
/* A copy of str (NULL for a NULL str or when out of memory). */
char *__ozra_strdup(const char *str, const char *file, int lineno, const char *func);
/* Releases memory from the functions above; NULL is allowed. */
void __ozra_free(void *ptr, const char *file, int lineno, const char *func);

/*
 * Reports a failed assertion: condition is its value (0), condition_str its
 * text. The host logs the report as an error and returns; the caller must not
 * go on to do what the condition guarded.
 */
void __ozra_assert_failed(int condition, const char *condition_str, const char *file, int line,
	const char *function);

#define ozra_calloc(nmemb, size) __ozra_calloc((nmemb), (size), OZRA_CALLER)
#define ozra_malloc(len) __ozra_malloc((len), OZRA_CALLER)
#define ozra_strdup(str) __ozra_strdup((str), OZRA_CALLER)
#define ozra_free(ptr) __ozra_free((ptr), OZRA_CALLER)

OZRA_END_DECLS

#endif
