/*
 * The host allocator: calloc, malloc, strdup and free with the caller's
 * file, line and function, a count of live allocations and a fault switch.
 *
 * Memory comes from the C library as it is (no header in front), so a block
 * from __ozra_malloc may also be handed to code that frees with free(). The
 * live count is only as exact as the pairing of allocations with
 * __ozra_free; the test suites use it to prove that an operation left
 * nothing behind.
 *
 * The fault switch (ozra_host::fail_allocation_after) counts allocations
 * from the moment it is set and makes exactly one fail; every allocating
 * entry point of the host asks ozra_host_alloc_should_fail() first.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host_api.h"
#include "internal.h"

static std::atomic<long> alloc_live{0};
/* Allocations still to pass before the failing one; 0 when the switch is off. */
static std::atomic<long> alloc_fail_countdown{0};

bool ozra_host_alloc_should_fail()
{
	long left = alloc_fail_countdown.load(std::memory_order_relaxed);

	while (left > 0) {
		if (alloc_fail_countdown.compare_exchange_weak(left, left - 1)) {
			return left == 1;
		}
	}
	return false;
}

void ozra_host_live_adjust(long delta)
{
	alloc_live.fetch_add(delta, std::memory_order_relaxed);
}

void ozra_host_log_alloc_failure(size_t size, const char *file, int line, const char *func)
{
	ozra_log(__OZRA_LOG_ERROR, file, line, func, "Memory allocation of %zu bytes failed\n", size);
}

void *__ozra_calloc(size_t nmemb, size_t size, const char *file, int lineno, const char *func)
{
	void *p;

	if (ozra_host_alloc_should_fail()) {
		ozra_host_log_alloc_failure(nmemb * size, file, lineno, func);
		return nullptr;
	}

	/* calloc of 0 bytes may give NULL; one byte keeps "NULL means failure" true. */
	p = calloc(nmemb != 0 ? nmemb : 1, size != 0 ? size : 1);
	if (p == nullptr) {
		ozra_host_log_alloc_failure(nmemb * size, file, lineno, func);
		return nullptr;
	}

	alloc_live.fetch_add(1, std::memory_order_relaxed);
	return p;
}

void *__ozra_malloc(size_t len, const char *file, int lineno, const char *func)
{
	void *p;

	if (ozra_host_alloc_should_fail()) {
		ozra_host_log_alloc_failure(len, file, lineno, func);
		return nullptr;
	}

	p = malloc(len != 0 ? len : 1);
	if (p == nullptr) {
		ozra_host_log_alloc_failure(len, file, lineno, func);
		return nullptr;
	}

	alloc_live.fetch_add(1, std::memory_order_relaxed);
	return p;
}

char *__ozra_strdup(const char *str, const char *file, int lineno, const char *func)
{
	size_t len;
	char *p;

	if (str == nullptr) {
		return nullptr;
	}

	len = strlen(str) + 1;
	p = static_cast<char *>(__ozra_malloc(len, file, lineno, func));
	if (p == nullptr) {
		return nullptr;
	}

	memcpy(p, str, len);
	return p;
}

void __ozra_free(void *ptr, const char *file, int lineno, const char *func)
{
	(void)file;
	(void)lineno;
	(void)func;

	if (ptr == nullptr) {
		return;
	}

	alloc_live.fetch_sub(1, std::memory_order_relaxed);
	free(ptr);
}

void __ozra_assert_failed(int condition, const char *condition_str, const char *file, int line,
	const char *function)
{
	ozra_log(__OZRA_LOG_ERROR, file, line, function, "Assertion failed: %s (value %d)\n",
		condition_str != nullptr ? condition_str : "(unknown)", condition);
}

namespace ozra_host {

void fail_allocation_after(long n)
{
	alloc_fail_countdown.store(n > 0 ? n : 0);
}

long live_allocations()
{
	return alloc_live.load();
}

} // namespace ozra_host
