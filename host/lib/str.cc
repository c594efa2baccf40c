/*
 * The formatting side of ozra_str (creation, append and buffer access are
 * inline in ozra/str.h, in the caller's code), and the host services' own
 * formatting into a std::string.
 *
 * A record grows by reallocating through the host allocator: a new block of
 * the record's size plus the new capacity, the text copied, the old block
 * freed, *buf pointed at the new one. The capacity at least doubles, so a
 * text appended a line at a time costs amortised linear time.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "internal.h"

/* Moves *buf into a record of capacity new_len; 0, or -1 (record unchanged). */
static int str_grow(struct ozra_str **buf, size_t new_len)
{
	struct ozra_str *old = *buf;
	struct ozra_str *grown;

	grown = static_cast<struct ozra_str *>(__ozra_calloc(1, sizeof(*grown) + new_len, OZRA_CALLER));
	if (grown == nullptr) {
		return -1;
	}
	grown->len = new_len;
	grown->used = old->used;
	grown->ts = old->ts;
	if (old->len != 0) {
		memcpy(grown->str, old->str, old->used + 1 <= old->len ? old->used + 1 : old->len);
	}
	__ozra_free(old, OZRA_CALLER);
	*buf = grown;
	return 0;
}

int __ozra_str_helper(struct ozra_str **buf, ssize_t max_len, int append, const char *fmt,
	va_list ap)
{
	struct ozra_str *s;
	size_t offset;
	size_t need;
	size_t room;
	va_list copy;
	int n;

	if (buf == nullptr || *buf == nullptr || fmt == nullptr) {
		return -1;
	}
	s = *buf;
	offset = append != 0 && s->used < s->len ? s->used : 0;

	va_copy(copy, ap);
	n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n < 0) {
		return -1;
	}
	need = offset + static_cast<size_t>(n) + 1;

	if (need > s->len && max_len >= 0) {
		size_t target = s->len * 2 > need ? s->len * 2 : need;

		if (max_len > 0 && target > static_cast<size_t>(max_len)) {
			target = static_cast<size_t>(max_len);
		}
		if (target > s->len && str_grow(buf, target) == 0) {
			s = *buf;
		}
	}

	if (s->len == 0) {
		return need > 1 ? -1 : 0;
	}
	room = s->len - offset;
	vsnprintf(s->str + offset, room, fmt, ap);
	if (need > s->len) {
		s->used = s->len - 1;
		return -1;
	}
	s->used = need - 1;
	return n;
}

bool ozra_host_format(std::string *out, const char *fmt, va_list ap)
{
	char small[512];
	va_list copy;
	int n;

	va_copy(copy, ap);
	n = vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (n < 0) {
		return false;
	}
	if (static_cast<size_t>(n) < sizeof(small)) {
		try {
			out->assign(small, static_cast<size_t>(n));
		} catch (const std::bad_alloc &) {
			return false;
		}
		return true;
	}

	try {
		out->resize(static_cast<size_t>(n) + 1);
	} catch (const std::bad_alloc &) {
		return false;
	}
	vsnprintf(out->data(), out->size(), fmt, ap);
	out->resize(static_cast<size_t>(n));
	return true;
}
