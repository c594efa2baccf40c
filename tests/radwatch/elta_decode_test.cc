/*
 * The decoder of received messages: a table of messages as bytes, each
 * decoded through the wire unit's header, against the records that must
 * come out. A report yields only the tracks that arrived whole, however
 * many it claims and whatever the header's size says.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "elta_wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes v at offset in the host's byte order. The other builders lay out their messages through
// it, so every offset counts from the start of the whole message, header included.
void put_u32(Bytes &b, size_t offset, uint32_t v)
{
	// Growing with zeros lets a caller write past the present end; a later write never shortens b
	// or clears what is already there.
	if (b.size() < offset + 4) {
		b.resize(offset + 4, 0);
	}
	memcpy(&b[offset], &v, sizeof(v));
}

void put_f32(Bytes &b, size_t offset, float v)
{
	// The float goes in as its raw bit pattern, so even a NaN reaches the decoder unchanged.
	uint32_t bits;
	memcpy(&bits, &v, sizeof(bits));
	put_u32(b, offset, bits);
}

/* A message with the header's size set to the whole body given. */
Bytes message(uint32_t code, uint32_t body_size)
{
	// The header takes 16 bytes, four words of code, size, time and serial number, and the size
	// counts those 16 too: a status body of 96 gives 112.
	Bytes b(16 + body_size, 0);
	put_u32(b, 0, code);
	put_u32(b, 4, 16 + body_size);
	put_u32(b, 8, 1234);
	put_u32(b, 12, 7);
	return b;
}

/* A track report claiming n tracks and holding `held` of them whole, ids 101 on. */
Bytes report(uint32_t claimed, uint32_t held)
{
	// The body is a 12-byte head and 88 bytes for each track held, so two tracks make 16 + 12 +
	// 176 = 204 bytes. The claimed count is written apart from that and may disagree with it.
	Bytes b = message(ELTA_MSG_TRACK_REPORT, 12 + 88 * held);
	put_u32(b, 16 + 8, claimed);
	for (uint32_t i = 0; i < held; i++) {
		// Track 0 starts at byte 28 and track 1 at 116. The words left unset in each track stay
		// zero.
		size_t t = 16 + 12 + 88 * i;
		put_u32(b, t, 101 + i);
		put_f32(b, t + 12, 1000.0f);
		put_f32(b, t + 16, 500.0f);
		put_u32(b, t + 44, ELTA_DB_ACTION_CREATE);
		put_u32(b, t + 80, 2);
	}
	return b;
}

// Works on its own copy and leaves the header's size as it was, so the message claims more bytes
// than it now has.
Bytes cut(Bytes b, size_t length)
{
	b.resize(length);
	return b;
}

// The reverse of cut(): only the size field changes, and the bytes received stay the same.
Bytes with_size(Bytes b, uint32_t size)
{
	put_u32(b, 4, size);
	return b;
}

// Latitude ends at byte 256 of the body and longitude follows it directly, which is what lets a
// cut keep one and lose the other.
Bytes compass(float lat, float lon)
{
	Bytes b = message(ELTA_MSG_DIGITAL_COMPASS_RESULTS, 344);
	put_f32(b, 16 + 252, lat);
	put_f32(b, 16 + 256, lon);
	return b;
}

TEST(EltaDecode, TrackReports)
{
	struct Case {
		const char *name;
		Bytes bytes;
		uint32_t size;      /* the header's size as decoded */
		uint32_t claimed;
		uint32_t tracks;    /* whole tracks decoded */
	};
	// The claimed count fills message bytes 24 to 27. A cut at 16 + 10 = 26 leaves half of it, and
	// the expected claim is then 0, not a number made from two bytes. The cut at 115 is one byte
	// short of the 116 that one track needs.
	const Case cases[] = {
		{"two whole tracks", report(2, 2), 16 + 12 + 176, 2, 2},
		{"no tracks", report(0, 0), 28, 0, 0},
		{"claims 5, holds 2", report(5, 2), 16 + 12 + 176, 5, 2},
		{"claims 11, holds the 10 a report holds", report(11, 10), 908, 11, 10},
		{"claims 1000, holds 3", report(1000, 3), 16 + 12 + 264, 1000, 3},
		{"cut in the middle of its third track", cut(report(3, 3), 16 + 12 + 176 + 50),
			16 + 12 + 264, 3, 2},
		{"cut one byte short of its only track", cut(report(1, 1), 16 + 12 + 87), 116, 1, 0},
		{"cut inside its head", cut(report(1, 1), 16 + 10), 116, 0, 0},
		{"size 24, two tracks received", with_size(report(2, 2), 24), 24, 2, 2},
		{"size 908, one track received", with_size(report(2, 1), 908), 908, 2, 1},
		{"claims 2, holds 1 and half of another", cut(report(2, 2), 16 + 12 + 88 + 44),
			16 + 12 + 176, 2, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		elta_received r;

		ASSERT_EQ(elta_decode_message(c.bytes, &r), 0);
		EXPECT_EQ(r.hdr.code, (uint32_t)ELTA_MSG_TRACK_REPORT);
		EXPECT_EQ(r.hdr.size, c.size);
		EXPECT_EQ(r.hdr.time, 1234u);
		EXPECT_EQ(r.hdr.ser_num, 7u);
		EXPECT_EQ(r.length, c.bytes.size());
		EXPECT_EQ(r.data.report.n_claimed, c.claimed);
		// Stops the test on a wrong count, since the loops below rely on it to tell filled tracks
		// from empty ones.
		ASSERT_EQ(r.data.report.n_tracks, c.tracks);
		for (uint32_t i = 0; i < c.tracks; i++) {
			const elta_track &t = r.data.report.tracks[i];
			EXPECT_EQ(t.id_target, 101 + i);
			EXPECT_EQ(t.x_position, 1000.0f);
			EXPECT_EQ(t.y_position, 500.0f);
			EXPECT_EQ(t.db_action, (uint32_t)ELTA_DB_ACTION_CREATE);
			EXPECT_EQ(t.trg_type, 2u);
		}
		for (uint32_t i = c.tracks; i < ELTA_MAX_TRACKS; i++) {
			EXPECT_EQ(r.data.report.tracks[i].id_target, 0u) << "a track that did not arrive whole";
		}
	}
}

TEST(EltaDecode, StatusAndCompass)
{
	Bytes status = message(ELTA_MSG_SYS_STATUS, 96);
	// The 18 words fill body bytes 0 to 71 with 100 to 117, so a value names its place: ack_req is
	// word 5 and must read 105.
	for (size_t i = 0; i < 18; i++) {
		put_u32(status, 16 + 4 * i, 100 + (uint32_t)i);
	}
	// These 24 characters fill the field to the end of the body with no terminating zero, so the
	// check below compares bytes, not strings.
	memcpy(&status[16 + 72], "version-24-bytes-no-zero", 24);
	// The same record is reused for every decode in this test, so a value left over from an
	// earlier message would show up in the checks for zero.
	elta_received r;

	ASSERT_EQ(elta_decode_message(status, &r), 0);
	EXPECT_EQ(r.data.status.machine_id, 100u);
	EXPECT_EQ(r.data.status.ack_req, 105u);
	EXPECT_EQ(r.data.status.fail_found, 117u);
	EXPECT_EQ(memcmp(r.data.status.sw_version, "version-24-bytes-no-zero", 24), 0);

	/* A status cut after its ack_req: the fields that did not arrive read as zero. */
	ASSERT_EQ(elta_decode_message(cut(status, 16 + 24), &r), 0);
	EXPECT_EQ(r.hdr.size, 112u);
	EXPECT_EQ(r.data.status.ack_req, 105u);
	EXPECT_EQ(r.data.status.rdp_state, 0u);
	EXPECT_EQ(r.data.status.sw_version[0], 0);

	struct Case {
		const char *name;
		Bytes bytes;
		float lat;
		float lon;
	};
	// A float needs all four of its bytes: at 16 + 256 the latitude is complete, while at 16 + 254
	// only two have arrived and it must read as zero.
	const Case cases[] = {
		{"whole", compass(32.5f, 35.25f), 32.5f, 35.25f},
		{"cut after the latitude", cut(compass(32.5f, 35.25f), 16 + 256), 32.5f, 0.0f},
		{"cut inside the latitude", cut(compass(32.5f, 35.25f), 16 + 254), 0.0f, 0.0f},
		{"header only", cut(compass(32.5f, 35.25f), 16), 0.0f, 0.0f},
		{"NaN kept for the caller to refuse", compass(NAN, 35.0f), NAN, 35.0f},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(elta_decode_message(c.bytes, &r), 0);
		// NaN equals nothing, itself included, so the plain comparison is made only for real
		// numbers.
		EXPECT_EQ(std::isnan(r.data.compass.latitude), std::isnan(c.lat));
		if (!std::isnan(c.lat)) {
			EXPECT_EQ(r.data.compass.latitude, c.lat);
		}
		EXPECT_EQ(r.data.compass.longitude, c.lon);
	}
}

TEST(EltaDecode, HeaderAndOtherCodes)
{
	elta_received r;
	Bytes bit = message(ELTA_MSG_BIT_RESULTS, 64);
	// A body that isn't zero gives the checks at the end their meaning: had these bytes been
	// copied into the data, n_claimed or machine_id could show them.
	put_u32(bit, 16, 0xFFFFFFFF);

	// Fifteen bytes are one short of a header; this and an empty message are the inputs here that
	// must be refused.
	EXPECT_EQ(elta_decode_message(cut(bit, 15), &r), -1) << "shorter than a header";
	EXPECT_EQ(elta_decode_message(Bytes(), &r), -1);

	ASSERT_EQ(elta_decode_message(bit, &r), 0);
	EXPECT_EQ(r.hdr.code, (uint32_t)ELTA_MSG_BIT_RESULTS);
	EXPECT_EQ(r.length, 80u);
	EXPECT_EQ(r.data.report.n_claimed, 0u) << "a code without a decoded record leaves the data zero";
	EXPECT_EQ(r.data.status.machine_id, 0u);
}

} // namespace
