/*
 * ozra_str, the host's growable text.
 *
 * Created in the caller's code with the host allocator; appended
 * printf-style through the host's __ozra_str_helper, which grows the record
 * as needed; freed with __ozra_free.
 */
#ifndef OZRA_STR_H
#define OZRA_STR_H

#include <stdarg.h>
#include <sys/types.h>

#include "ozra/common.h"
#include "ozra/utils.h"

OZRA_BEGIN_DECLS

struct ozra_threadstorage {
	int once;
	unsigned int key;
	void (*key_init)(void);
	int (*custom_init)(void *);
};

struct ozra_str {
	size_t len;                    /* capacity of str */
	size_t used;                   /* length of the text */
	struct ozra_threadstorage *ts; /* 1 for a text made on the heap by ozra_str_create */
	char str[];                    /* the text */
};

#define OZRA_STR_MALLOC ((struct ozra_threadstorage *)1)

/*
 * Formats fmt into *buf, replacing its text (append 0) or after it
 * (append 1). max_len 0 lets the record grow without limit (it may move:
 * *buf is updated), a positive max_len grows it up to that capacity, -1
 * never grows it (the text is cut). Returns the length of the text written,
 * or -1 when the record could not grow (the text is then cut to what fits).
 */
int __ozra_str_helper(struct ozra_str **buf, ssize_t max_len, int append, const char *fmt,
	va_list ap);

/* A new empty text of capacity init_len, or NULL. */
static inline struct ozra_str *__ozra_str_create(size_t init_len, const char *file, int lineno,
	const char *func)
{
	struct ozra_str *buf;

	buf = (struct ozra_str *)__ozra_calloc(1, sizeof(*buf) + init_len, file, lineno, func);
	if (buf == NULL) {
		return NULL;
	}

	buf->len = init_len;
	buf->used = 0;
	buf->ts = OZRA_STR_MALLOC;
	return buf;
}

#define ozra_str_create(init_len) __ozra_str_create((init_len), OZRA_CALLER)

static inline int ozra_str_append(struct ozra_str **buf, ssize_t max_len, const char *fmt, ...)
	OZRA_PRINTF(3, 4);

static inline int ozra_str_append(struct ozra_str **buf, ssize_t max_len, const char *fmt, ...)
{
	va_list ap;
	int res;

	va_start(ap, fmt);
	res = __ozra_str_helper(buf, max_len, 1, fmt, ap);
	va_end(ap);
	return res;
}

static inline int ozra_str_set(struct ozra_str **buf, ssize_t max_len, const char *fmt, ...)
	OZRA_PRINTF(3, 4);

static inline int ozra_str_set(struct ozra_str **buf, ssize_t max_len, const char *fmt, ...)
{
	va_list ap;
	int res;

	va_start(ap, fmt);
	res = __ozra_str_helper(buf, max_len, 0, fmt, ap);
	va_end(ap);
	return res;
}

/* The text; an empty text when the record has no capacity. */
static inline char *ozra_str_buffer(struct ozra_str *buf)
{
	return buf->len ? buf->str : (char *)"";
}

static inline size_t ozra_str_strlen(const struct ozra_str *buf)
{
	return buf->used;
}

OZRA_END_DECLS

#endif
