/*
 * String fields and their pools.
 *
 * A pool is one host allocation: the ozra_string_field_pool record and its
 * storage. Each text handed out takes two bytes for its allocation count
 * (the bytes reserved: text and NUL) right in front of it, then the text, the
 * whole rounded up to an even size so that every count stays 2-byte aligned.
 * A pool that is full gets a new one chained in front of it (twice the size,
 * at least what is asked), which becomes the head. The most recent text of
 * the head pool can grow in place while the pool has room behind it.
 * Released texts only lower the pool's active count; their bytes come back
 * when the record that owns the pools is freed.
 *
 * The shared empty text sits behind two zero bytes, so its allocation count
 * reads 0 and any non-empty set moves a field off it.
 */
#include <cstring>

#include "internal.h"

static const size_t pool_first_size = 256;       /* storage of an item's first pool */
static const size_t field_max_alloc = UINT16_MAX; /* the count is 16 bits */

static const struct {
	ozra_string_field_allocation allocation;
	char text[2];
} string_field_empty_storage = {0, ""};

ozra_string_field __ozra_string_field_empty = string_field_empty_storage.text;

/* Bytes a text of needed bytes takes in a pool: its count and the text, rounded up to even. */
static size_t pool_span(size_t needed)
{
	return sizeof(ozra_string_field_allocation) + ((needed + 1) & ~static_cast<size_t>(1));
}

static ozra_string_field_allocation *allocation_of(const char *text)
{
	return reinterpret_cast<ozra_string_field_allocation *>(const_cast<char *>(text)
		- sizeof(ozra_string_field_allocation));
}

/* The pool of the chain whose storage holds text, or NULL. */
static struct ozra_string_field_pool *pool_holding(struct ozra_string_field_pool *head,
	const char *text)
{
	for (struct ozra_string_field_pool *p = head; p != nullptr; p = p->prev) {
		if (text >= p->base + sizeof(ozra_string_field_allocation) && text < p->base + p->used) {
			return p;
		}
	}
	return nullptr;
}

void __ozra_string_field_release_active(struct ozra_string_field_pool *pool_head,
	ozra_string_field ptr)
{
	struct ozra_string_field_pool *pool;
	ozra_string_field_allocation allocation;

	if (ptr == nullptr || ptr == __ozra_string_field_empty) {
		return;
	}
	pool = pool_holding(pool_head, ptr);
	if (pool == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Release of a string field text %p outside its pools\n",
			static_cast<const void *>(ptr));
		return;
	}

	allocation = *allocation_of(ptr);
	pool->active -= allocation <= pool->active ? allocation : pool->active;
}

int __ozra_string_field_ptr_grow(struct ozra_string_field_mgr *mgr,
	struct ozra_string_field_pool **pool_head, size_t needed, const ozra_string_field *ptr)
{
	struct ozra_string_field_pool *pool;
	ozra_string_field_allocation *allocation;
	const char *text;
	size_t old_span;
	size_t new_span;

	if (mgr == nullptr || pool_head == nullptr || ptr == nullptr || needed > field_max_alloc) {
		return -1;
	}
	text = *ptr;
	pool = *pool_head;
	if (text == nullptr || text == __ozra_string_field_empty || pool == nullptr
		|| text != mgr->last_alloc || pool_holding(pool, text) != pool) {
		return -1;
	}

	allocation = allocation_of(text);
	old_span = pool_span(*allocation);
	/* Only the text that ends the pool's used bytes can grow in place. */
	if (text - sizeof(*allocation) + old_span != pool->base + pool->used) {
		return -1;
	}
	if (needed <= *allocation) {
		return 0;
	}
	new_span = pool_span(needed);
	if (new_span - old_span > pool->size - pool->used) {
		return -1;
	}

	pool->used += new_span - old_span;
	pool->active += needed - *allocation;
	*allocation = static_cast<ozra_string_field_allocation>(needed);
	return 0;
}

char *__ozra_string_field_alloc_space(struct ozra_string_field_mgr *mgr,
	struct ozra_string_field_pool **pool_head, size_t needed, const char *file, int lineno,
	const char *func)
{
	struct ozra_string_field_pool *pool;
	size_t span;
	char *slot;

	if (mgr == nullptr || pool_head == nullptr || needed == 0) {
		return nullptr;
	}
	if (needed > field_max_alloc) {
		ozra_log(__OZRA_LOG_ERROR, file, lineno, func,
			"String field of %zu bytes is longer than a field can hold\n", needed);
		return nullptr;
	}

	span = pool_span(needed);
	pool = *pool_head;
	if (pool == nullptr || pool->size - pool->used < span) {
		size_t size = pool != nullptr ? pool->size * 2 : pool_first_size;
		struct ozra_string_field_pool *fresh;

		if (size < span) {
			size = span;
		}
		fresh = static_cast<struct ozra_string_field_pool *>(__ozra_calloc(1,
			sizeof(*fresh) + size, file, lineno, func));
		if (fresh == nullptr) {
			return nullptr;
		}
		fresh->prev = pool;
		fresh->size = size;
		*pool_head = fresh;
		pool = fresh;
	}

	slot = pool->base + pool->used;
	*reinterpret_cast<ozra_string_field_allocation *>(slot) =
		static_cast<ozra_string_field_allocation>(needed);
	pool->used += span;
	pool->active += needed;
	mgr->last_alloc = slot + sizeof(ozra_string_field_allocation);
	return slot + sizeof(ozra_string_field_allocation);
}

void ozra_host_string_fields_free(struct ozra_string_field_pool *pool_head)
{
	while (pool_head != nullptr) {
		struct ozra_string_field_pool *prev = pool_head->prev;

		__ozra_free(pool_head, OZRA_CALLER);
		pool_head = prev;
	}
}
