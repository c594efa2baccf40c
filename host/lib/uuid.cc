/*
 * Time-based (version 1) UUIDs.
 *
 * The time field is the count of 100 ns intervals since 1582-10-15 00:00 UTC
 * (the start of the Gregorian calendar), 60 bits, split into time_low,
 * time_mid and time_hi as in RFC 4122. The clock sequence and the node are
 * random, the node with its multicast bit set, as a UUID made without a
 * hardware address must have. A UUID is a plain 16-byte record from the
 * host allocator, released with __ozra_free.
 */
#include <cstdio>
#include <cstring>
#include <sys/random.h>

#include "internal.h"

struct ozra_uuid {
	unsigned char b[16]; /* network byte order */
};

/* 100 ns intervals between 1582-10-15 and 1970-01-01. */
static const int64_t uuid_gregorian_offset = 0x01B21DD213814000LL;
static const int64_t uuid_ticks_per_sec = 10000000;
static const int64_t uuid_max_ticks = (1LL << 60) - 1;

/* Fills buf with random bytes; falls back to a weaker source when getrandom fails. */
static void uuid_random(unsigned char *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		ssize_t n = getrandom(buf + got, len - got, 0);

		if (n <= 0) {
			break;
		}
		got += static_cast<size_t>(n);
	}
	for (; got < len; got++) {
		struct timeval tv = ozra_tvnow();

		buf[got] = static_cast<unsigned char>((tv.tv_usec ^ (tv.tv_usec >> 8) ^ got * 131) & 0xff);
	}
}

struct ozra_uuid *ozra_uuid_generate_time(struct timeval tv)
{
	struct ozra_uuid *uuid;
	unsigned char rnd[8];
	int64_t ticks;
	uint64_t t;

	/* Times before 1582 or after the 60-bit field's end (year 5236) have no version 1 form. */
	if (tv.tv_usec < 0 || tv.tv_usec > 999999
		|| tv.tv_sec < -uuid_gregorian_offset / uuid_ticks_per_sec
		|| tv.tv_sec > (uuid_max_ticks - uuid_gregorian_offset) / uuid_ticks_per_sec - 1) {
		ozra_log(OZRA_LOG_ERROR, "No time-based UUID for the time %ld.%06ld\n",
			static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
		return nullptr;
	}

	uuid = static_cast<struct ozra_uuid *>(__ozra_calloc(1, sizeof(*uuid), OZRA_CALLER));
	if (uuid == nullptr) {
		return nullptr;
	}

	ticks = static_cast<int64_t>(tv.tv_sec) * uuid_ticks_per_sec + tv.tv_usec * 10
		+ uuid_gregorian_offset;
	t = static_cast<uint64_t>(ticks);
	uuid->b[0] = static_cast<unsigned char>(t >> 24);
	uuid->b[1] = static_cast<unsigned char>(t >> 16);
	uuid->b[2] = static_cast<unsigned char>(t >> 8);
	uuid->b[3] = static_cast<unsigned char>(t);
	uuid->b[4] = static_cast<unsigned char>(t >> 40);
	uuid->b[5] = static_cast<unsigned char>(t >> 32);
	uuid->b[6] = static_cast<unsigned char>(((t >> 56) & 0x0f) | 0x10);
	uuid->b[7] = static_cast<unsigned char>(t >> 48);

	uuid_random(rnd, sizeof(rnd));
	uuid->b[8] = static_cast<unsigned char>((rnd[0] & 0x3f) | 0x80); /* variant 10 */
	uuid->b[9] = rnd[1];
	memcpy(&uuid->b[10], &rnd[2], 6);
	uuid->b[10] |= 0x01; /* multicast bit: not a hardware address */
	return uuid;
}

int ozra_uuid_get_time(const struct ozra_uuid *uuid, struct timeval *tv)
{
	uint64_t t;
	int64_t unix_ticks;
	int64_t sec;
	int64_t rest;

	if (uuid == nullptr || tv == nullptr || (uuid->b[6] >> 4) != 1) {
		return -1;
	}

	t = (static_cast<uint64_t>(uuid->b[6] & 0x0f) << 56) | (static_cast<uint64_t>(uuid->b[7]) << 48)
		| (static_cast<uint64_t>(uuid->b[4]) << 40) | (static_cast<uint64_t>(uuid->b[5]) << 32)
		| (static_cast<uint64_t>(uuid->b[0]) << 24) | (static_cast<uint64_t>(uuid->b[1]) << 16)
		| (static_cast<uint64_t>(uuid->b[2]) << 8) | uuid->b[3];
	unix_ticks = static_cast<int64_t>(t) - uuid_gregorian_offset;

	/* Floor division, so that times before 1970 keep tv_usec in 0..999999. */
	sec = unix_ticks / uuid_ticks_per_sec;
	rest = unix_ticks % uuid_ticks_per_sec;
	if (rest < 0) {
		sec -= 1;
		rest += uuid_ticks_per_sec;
	}
	tv->tv_sec = static_cast<time_t>(sec);
	tv->tv_usec = static_cast<suseconds_t>(rest / 10);
	return 0;
}

char *ozra_uuid_to_str(const struct ozra_uuid *uuid, char *buf, size_t size)
{
	const unsigned char *b;

	if (uuid == nullptr || buf == nullptr || size < 37) {
		return nullptr;
	}

	b = uuid->b;
	snprintf(buf, size,
		"%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
		b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
		b[13], b[14], b[15]);
	return buf;
}
