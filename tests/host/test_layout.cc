/*
 * Layout of the host contract: the size and offset of every field of every
 * record that crosses between the host and a plug-in, and the enumeration
 * values, as C sees the headers (test_layout.c) and as C++ sees them.
 */
#include <cctype>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "ozra/ozra.h"

#include "layout_table.h"
#include "test_layout.h"

// Expands the shared layout table into rows of label, measured value and expected value, then
// compares each pair. The C rows come from ozra_layout_checks_c and the C++ rows from cxx_checks;
// both go through expect_checks, which names the language in its failure text. A last test checks
// the form of the build option digest.
#define OZRA_LAYOUT_REQUIRES requires_
#define LAYOUT_STR2(x) #x
// The extra step lets an argument that is itself a macro expand before it becomes text. With #
// alone, a field passed as OZRA_LAYOUT_REQUIRES would be labelled with that name, not requires_.
#define LAYOUT_STR(x) LAYOUT_STR2(x)
#define LAYOUT_MEMBER_SIZE(T, f) sizeof(((struct T *)0)->f)

#define LAYOUT_R(T, size) {#T " size", (long long)sizeof(struct T), size},
#define LAYOUT_F(T, f, off, sz) \
	{#T "." LAYOUT_STR(f) " offset", (long long)offsetof(struct T, f), off}, \
	{#T "." LAYOUT_STR(f) " size", (long long)LAYOUT_MEMBER_SIZE(T, f), sz},
#define LAYOUT_A(T, f, off) {#T "." LAYOUT_STR(f) " offset", (long long)offsetof(struct T, f), off},
#define LAYOUT_X(n, v) {#n, (long long)(n), v},
#define LAYOUT_E(t) {"enum " #t " size", (long long)sizeof(enum t), 4},

// The cloud flag is negative, so it is cast to unsigned before widening: otherwise 0x80000000
// would arrive as -2147483648, not 2147483648.
static const struct layout_check cxx_checks[] = {
	OZRA_LAYOUT_RECORDS(LAYOUT_R, LAYOUT_F, LAYOUT_A)
	OZRA_LAYOUT_ENUM_VALUES(LAYOUT_X)
	OZRA_LAYOUT_ENUM_TYPES(LAYOUT_E)
	{"sizeof(ozra_string_field)", (long long)sizeof(ozra_string_field), 8},
	{"sizeof(ozra_string_field_allocation)", (long long)sizeof(ozra_string_field_allocation), 2},
	{"sizeof(ozra_device_process_frame_fn)", (long long)sizeof(ozra_device_process_frame_fn), 8},
	{"CLI_SUCCESS", (long long)(size_t)CLI_SUCCESS, 0},
	{"CLI_SHOWUSAGE", (long long)(size_t)CLI_SHOWUSAGE, 1},
	{"OZRA_STR_MALLOC", (long long)(size_t)OZRA_STR_MALLOC, 1},
	{"OZRA_OPT_FLAG_CLOUD as unsigned", (long long)(unsigned int)OZRA_OPT_FLAG_CLOUD, 0x80000000LL},
	{"OZRA_OPT_FLAG_CLOUD is negative", OZRA_OPT_FLAG_CLOUD < 0, 1},
};

static void expect_checks(const layout_check *checks, size_t count, const char *language)
{
	for (size_t i = 0; i < count; i++) {
		EXPECT_EQ(checks[i].actual, checks[i].expected) << language << ": " << checks[i].what;
	}
}

TEST(Layout, RecordsAndEnumerationsInC)
{
	size_t count = 0;
	const layout_check *checks = ozra_layout_checks_c(&count);

	// Equal row counts show that neither language's table lost or gained a row.
	ASSERT_EQ(count, sizeof(cxx_checks) / sizeof(cxx_checks[0]));
	expect_checks(checks, count, "C");
}

TEST(Layout, RecordsAndEnumerationsInCxx)
{
	expect_checks(cxx_checks, sizeof(cxx_checks) / sizeof(cxx_checks[0]), "C++");
}

TEST(Layout, BuildOptionDigestIs32HexDigits)
{
	const char *sum = OZRA_BUILDOPT_SUM;

	// Fatal on a wrong length, since the loop below indexes 32 characters.
	ASSERT_EQ(strlen(sum), 32u);
	for (size_t i = 0; i < 32; i++) {
		EXPECT_NE(isxdigit(static_cast<unsigned char>(sum[i])), 0) << "digit " << i;
	}
}
