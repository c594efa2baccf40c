/* Time-based UUIDs: the time round trip, the version, variant and node bits, the text form. */
#include <cctype>
#include <cstring>

#include "host_test.h"

using Uuid = HostTest;

TEST_F(Uuid, TimeComesBackToTheMicrosecond)
{
	// Seconds may be negative while microseconds stay in 0..999999, so {-1, 500000} is half a
	// second before 1970.
	static const struct timeval times[] = {
		{0, 0},
		{0, 1},
		{1, 999999},
		{1700000000, 123456},
		{1700000000, 999999},
		{-1, 500000},          /* before 1970 */
		{-12219292800, 0},     /* 1582-10-15, the start of the count */
		{4102444800, 7},       /* 2100 */
	};

	for (const struct timeval &tv : times) {
		ozra_uuid *u = ozra_uuid_generate_time(tv);
		struct timeval back = {};

		ASSERT_NE(u, nullptr) << tv.tv_sec;
		EXPECT_EQ(ozra_uuid_get_time(u, &back), 0);
		EXPECT_EQ(back.tv_sec, tv.tv_sec);
		EXPECT_EQ(back.tv_usec, tv.tv_usec);
		// The caller owns the generated UUID and frees it.
		__ozra_free(u, OZRA_CALLER);
	}
}

TEST_F(Uuid, TextShowsVersionVariantAndMulticastNode)
{
	ozra_uuid *u = ozra_uuid_generate_time(ozra_tvnow());
	char buf[40];

	ASSERT_NE(u, nullptr);
	ASSERT_EQ(ozra_uuid_to_str(u, buf, sizeof(buf)), buf);
	ASSERT_EQ(strlen(buf), 36u);
	for (size_t i = 0; i < 36; i++) {
		// The dashes split the text into groups of 8, 4, 4, 4 and 12 digits.
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			EXPECT_EQ(buf[i], '-') << buf;
		} else {
			EXPECT_TRUE(isxdigit(static_cast<unsigned char>(buf[i])) && !isupper(buf[i])) << buf;
		}
	}
	EXPECT_EQ(buf[14], '1') << "version 1: " << buf;
	// The variant is the top two bits of this digit: 8 is binary 1000 and b is 1011, so exactly 8,
	// 9, a and b begin with 10.
	EXPECT_NE(strchr("89ab", buf[19]), nullptr) << "variant 10: " << buf;
	int node0 = std::stoi(std::string(buf + 24, 2), nullptr, 16);
	EXPECT_EQ(node0 & 1, 1) << "multicast bit of the node: " << buf;
	__ozra_free(u, OZRA_CALLER);
}

TEST_F(Uuid, KnownTimeFields)
{
	/* 1970-01-01: 0x01B21DD213814000 intervals; time_low, time_mid, version and time_hi. */
	ozra_uuid *u = ozra_uuid_generate_time({0, 0});
	char buf[37];

	ozra_uuid_to_str(u, buf, sizeof(buf));
	// The low 32 bits, 13814000, come first, then 1dd2, then the top bits 1b2 behind version digit
	// 1. The remaining groups do not depend on the time alone, so they are left out.
	EXPECT_EQ(std::string(buf, 18), "13814000-1dd2-11b2");
	__ozra_free(u, OZRA_CALLER);
}

TEST_F(Uuid, SameTimeGivesDifferentUuids)
{
	ozra_uuid *a = ozra_uuid_generate_time({1700000000, 5});
	ozra_uuid *b = ozra_uuid_generate_time({1700000000, 5});
	char sa[37];
	char sb[37];

	ozra_uuid_to_str(a, sa, sizeof(sa));
	ozra_uuid_to_str(b, sb, sizeof(sb));
	EXPECT_STRNE(sa, sb);
	// With the first 18 characters equal, the difference must lie in the last two groups.
	EXPECT_EQ(std::string(sa, 18), std::string(sb, 18)) << "the time fields agree";
	__ozra_free(a, OZRA_CALLER);
	__ozra_free(b, OZRA_CALLER);
}

TEST_F(Uuid, RefusesWhatItCannotDo)
{
	LogCapture log;
	// The 4 in byte 6 (0x4d) marks version 4, which carries no time to read back.
	unsigned char random_v4[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
		0x81, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
	struct timeval tv;
	// One byte short: the text needs 36 characters and a terminator.
	char small[36];

	EXPECT_EQ(ozra_uuid_get_time(reinterpret_cast<ozra_uuid *>(random_v4), &tv), -1);
	EXPECT_EQ(ozra_uuid_get_time(nullptr, &tv), -1);
	EXPECT_EQ(ozra_uuid_generate_time({-12219292801, 0}), nullptr) << "before 1582";
	EXPECT_EQ(ozra_uuid_generate_time({0, 1000000}), nullptr);

	ozra_uuid *u = ozra_uuid_generate_time({1, 0});
	EXPECT_EQ(ozra_uuid_to_str(u, small, sizeof(small)), nullptr);
	__ozra_free(u, OZRA_CALLER);

	// Set last, so that the UUID made above is not the one that fails.
	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(ozra_uuid_generate_time({1, 0}), nullptr);
}
