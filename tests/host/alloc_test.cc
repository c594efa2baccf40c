/* The host allocator: live accounting, the fault switch, failure and assertion reports. */
#include <cstring>

#include "host_test.h"

using Alloc = HostTest;

namespace {

// Pairs each way of allocating with the release that matches it, so the tests below can run one
// loop over all kinds.
struct AllocKind {
	const char *name;
	void *(*make)();
	void (*release)(void *);
};

void *make_calloc() { return __ozra_calloc(2, 8, OZRA_CALLER); }
void *make_malloc() { return __ozra_malloc(16, OZRA_CALLER); }
void *make_strdup() { return __ozra_strdup("text", OZRA_CALLER); }
void *make_ao2() { return ao2_t_alloc(16, nullptr, "test"); }
void release_free(void *p) { __ozra_free(p, OZRA_CALLER); }
// Dropping the one reference that make_ao2 holds ends the object; it is not passed to __ozra_free
// like the other kinds.
void release_ao2(void *p) { ao2_t_ref(p, -1, "test"); }

const AllocKind alloc_kinds[] = {
	{"calloc", make_calloc, release_free},
	{"malloc", make_malloc, release_free},
	{"strdup", make_strdup, release_free},
	{"ao2", make_ao2, release_ao2},
};

} // namespace

TEST_F(Alloc, FaultSwitchFailsExactlyTheNthAllocation)
{
	LogCapture log;

	for (const AllocKind &kind : alloc_kinds) {
		void *first;
		void *second;
		void *third;
		void *fourth;

		// The count starts afresh here for each kind: with 3, two allocations succeed, the third
		// returns null, and the switch is then spent, so the fourth succeeds.
		ozra_host::fail_allocation_after(3);
		first = kind.make();
		second = kind.make();
		third = kind.make();
		fourth = kind.make();
		EXPECT_NE(first, nullptr) << kind.name;
		EXPECT_NE(second, nullptr) << kind.name;
		EXPECT_EQ(third, nullptr) << kind.name;
		EXPECT_NE(fourth, nullptr) << kind.name << ": only one allocation fails";
		kind.release(first);
		kind.release(second);
		kind.release(fourth);
	}
	// One failure for each of the four kinds, so the ao2 path must report its failure as an error
	// too.
	EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "Memory allocation"), 4u);
}

TEST_F(Alloc, FaultSwitchOffAgainWithMinusOne)
{
	ozra_host::fail_allocation_after(1);
	// Armed with 1, the very next allocation would fail; -1 has to cancel that before the malloc
	// below.
	ozra_host::fail_allocation_after(-1);

	void *p = __ozra_malloc(8, OZRA_CALLER);
	EXPECT_NE(p, nullptr);
	__ozra_free(p, OZRA_CALLER);
}

TEST_F(Alloc, LiveCountFollowsEveryKind)
{
	// Counts are compared with this starting value, so allocations already live do not matter.
	long before = ozra_host::live_allocations();

	for (const AllocKind &kind : alloc_kinds) {
		void *p = kind.make();

		ASSERT_NE(p, nullptr) << kind.name;
		EXPECT_EQ(ozra_host::live_allocations(), before + 1) << kind.name;
		kind.release(p);
		EXPECT_EQ(ozra_host::live_allocations(), before) << kind.name;
	}
}

TEST_F(Alloc, CallocZeroFillsAndStrdupCopies)
{
	unsigned char *z = static_cast<unsigned char *>(__ozra_calloc(64, 1, OZRA_CALLER));
	char *s = __ozra_strdup("copy me", OZRA_CALLER);

	ASSERT_NE(z, nullptr);
	ASSERT_NE(s, nullptr);
	for (int i = 0; i < 64; i++) {
		EXPECT_EQ(z[i], 0) << "byte " << i;
	}
	EXPECT_STREQ(s, "copy me");
	// A null source gives null back instead of being read, and freeing null further down must be
	// harmless.
	EXPECT_EQ(__ozra_strdup(nullptr, OZRA_CALLER), nullptr);
	__ozra_free(z, OZRA_CALLER);
	__ozra_free(s, OZRA_CALLER);
	__ozra_free(nullptr, OZRA_CALLER);
}

TEST_F(Alloc, FailureLogNamesTheCaller)
{
	LogCapture log;

	ozra_host::fail_allocation_after(1);
	// The directory part is dropped in the log: "/some/dir/caller.c" appears as "caller.c".
	EXPECT_EQ(__ozra_malloc(100, "/some/dir/caller.c", 42, "caller_fn"), nullptr);

	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "[ERROR] caller.c:42 caller_fn: Memory allocation of 100 bytes failed");
}

TEST_F(Alloc, AssertionReportLogsConditionAndReturns)
{
	LogCapture log;

	// The report must return rather than abort, or the checks below would not run; its first
	// argument, 0, ends the line as "(value 0)".
	__ozra_assert_failed(0, "idx < (vec)->current", "/src/mod.c", 17, "mod_fn");

	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, __OZRA_LOG_ERROR);
	EXPECT_EQ(lines[0].text, "[ERROR] mod.c:17 mod_fn: Assertion failed: idx < (vec)->current (value 0)");
}
