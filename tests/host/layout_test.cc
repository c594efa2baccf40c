/*
 * Layout of the host contract: the size and offset of every field of every
 * record that crosses between the host and a plug-in, and the enumeration
 * values, as C sees the headers (layout_test.c) and as C++ sees them.
 */
#include <cctype>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "ozra/ozra.h"

#include "layout_table.h"
#include "layout_test.h"

#define OZRA_LAYOUT_REQUIRES requires_

static const struct layout_check cxx_checks[] = {
	OZRA_LAYOUT_CHECKS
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

	ASSERT_EQ(strlen(sum), 32u);
	for (size_t i = 0; i < 32; i++) {
		EXPECT_NE(isxdigit(static_cast<unsigned char>(sum[i])), 0) << "digit " << i;
	}
}
