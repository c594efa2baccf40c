/* One layout check: what was measured, the value the headers give and the value expected. */
#ifndef OZRA_TESTS_LAYOUT_TEST_H
#define OZRA_TESTS_LAYOUT_TEST_H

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

/*
 * The checks themselves, measured by whichever compiler includes this: the
 * includer defines OZRA_LAYOUT_REQUIRES first (the "requires" field is
 * spelt requires_ in C++) and includes layout_table.h.
 */
#define LAYOUT_STR2(x) #x
#define LAYOUT_STR(x) LAYOUT_STR2(x)
#define LAYOUT_MEMBER_SIZE(T, f) sizeof(((struct T *)0)->f)

#define LAYOUT_R(T, size) {#T " size", (long long)sizeof(struct T), size},
#define LAYOUT_F(T, f, off, sz) \
	{#T "." LAYOUT_STR(f) " offset", (long long)offsetof(struct T, f), off}, \
	{#T "." LAYOUT_STR(f) " size", (long long)LAYOUT_MEMBER_SIZE(T, f), sz},
/* 'r' floating point, 's' signed or 'u' unsigned integer: what the field's type does to 0.5 and -1. */
#define LAYOUT_KIND(T, f) \
	((long long)((__typeof__(((struct T *)0)->f))0.5 == 0.5 ? 'r' \
		: ((__typeof__(((struct T *)0)->f))-1 > 0 ? 'u' : 's')))
#define LAYOUT_S(T, f, off, sz, kind) \
	LAYOUT_F(T, f, off, sz) \
	{#T "." LAYOUT_STR(f) " type ('r' real, 's' signed, 'u' unsigned)", LAYOUT_KIND(T, f), kind},
#define LAYOUT_A(T, f, off) {#T "." LAYOUT_STR(f) " offset", (long long)offsetof(struct T, f), off},
#define LAYOUT_X(n, v) {#n, (long long)(n), v},
#define LAYOUT_E(t) {"enum " #t " size", (long long)sizeof(enum t), 4},

#define OZRA_LAYOUT_CHECKS \
	OZRA_LAYOUT_RECORDS(LAYOUT_R, LAYOUT_F, LAYOUT_S, LAYOUT_A) \
	OZRA_LAYOUT_ENUM_VALUES(LAYOUT_X) \
	OZRA_LAYOUT_ENUM_TYPES(LAYOUT_E) \
	{"sizeof(ozra_string_field)", (long long)sizeof(ozra_string_field), 8}, \
	{"sizeof(ozra_string_field_allocation)", (long long)sizeof(ozra_string_field_allocation), 2}, \
	{"sizeof(ozra_device_process_frame_fn)", (long long)sizeof(ozra_device_process_frame_fn), 8}, \
	{"CLI_SUCCESS", (long long)(size_t)CLI_SUCCESS, 0}, \
	{"CLI_SHOWUSAGE", (long long)(size_t)CLI_SHOWUSAGE, 1}, \
	{"OZRA_STR_MALLOC", (long long)(size_t)OZRA_STR_MALLOC, 1}, \
	{"OZRA_OPT_FLAG_CLOUD as unsigned", (long long)(unsigned int)OZRA_OPT_FLAG_CLOUD, 0x80000000LL}, \
	{"OZRA_OPT_FLAG_CLOUD is negative", OZRA_OPT_FLAG_CLOUD < 0, 1},

#endif
