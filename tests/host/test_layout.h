/* One layout check: what was measured, the value the headers give and the value expected. */
#ifndef OZRA_TESTS_TEST_LAYOUT_H
#define OZRA_TESTS_TEST_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct layout_check {
	const char *what;
	long long actual;
	long long expected;
};

/* The checks as the C compiler sees the headers. */
const struct layout_check *ozra_layout_checks_c(size_t *count);

#ifdef __cplusplus
}
#endif

#endif
