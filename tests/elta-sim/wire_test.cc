/*
 * The simulator's encoders against the byte layout of the ELTA records,
 * written out by hand here, and its decoders and acknowledgement check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "elta_sim_wire.h"
#include "test_client.h"

namespace {

using namespace eltasim;

/* "16 00 F0 CE ..." as bytes. */
Bytes hex(const std::string &text)
{
	Bytes out;
	// The index moves by one over a space or newline and by two over a digit pair, so literals
	// joined without a space ("...00" "08 ...") still split correctly.
	for (size_t i = 0; i < text.size();) {
		if (text[i] == ' ' || text[i] == '\n') {
			i++;
			continue;
		}
		out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
		i += 2;
	}
	return out;
}

Bytes zeros(size_t n)
{
	// Parentheses select the count-and-value constructor; braces would be read as a list of
	// elements.
	return Bytes(n, 0);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts) {
		out.insert(out.end(), p.begin(), p.end());
	}
	return out;
}

// A status whose multi-byte values mostly have differing bytes, so a wrong byte order shows: crc
// 0xA1B2C3D4 must appear as D4 C3 B2 A1. The acknowledgement test relies on ack_req 0 and
// frequency_spare 5, which are the values an acknowledgement may not carry.
Status sample_status()
{
	Status s;
	s.machine_id = 1;
	s.crc = 0xA1B2C3D4;
	s.time_hi_sec = 0x01020304;
	s.time_lo_sec = 5;
	s.gps_enable = 1;
	s.ack_req = 0;
	s.rdp_state = 3;
	s.smc_ctrl = 1;
	s.tx_switch = 1;
	s.dwell_mode = 2;
	s.wave_form = 8;
	s.frequency_control_center = 10340;
	s.frequency_control_table_index = 4;
	s.frequency_control_sweep_mode = 3;
	s.frequency_spare = 5;
	s.scan_beam_bgn = 1;
	s.scan_beam_end = 7;
	s.fail_found = 0;
	// Copies four characters and no terminator; the byte test expects the other 20 of the field's
	// 24 bytes to be zero.
	memcpy(s.sw_version.data(), "V1.2", 4);
	return s;
}

TEST(EltaSimWire, ControlMessageBytes)
{
	Bytes m = encode_control_msg(0, 0, simtest::client_control("127.0.0.1", 5000));

	// Size 0x7C is 124: the 16-byte header plus a 108-byte body. Port 5000 is 0x1388, hence 88 13,
	// and the nine address characters are padded by 15 zeros to a 24-byte field.
	Bytes want = concat({hex("16 00 F0 CE  7C 00 00 00  00 00 00 00  00 00 00 00"),
			     hex("00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00" /* times, dwell, tx */
				 "08 00 00 00  00 00 00 00  07 00 00 00"              /* wave_form, beams */
				 "1E 00 00 00  2C 01 00 00  4A 01 00 00  D0 07 00 00" /* ranges */
				 "64 28 00 00  00 00 00 00  03 00 00 00  00 00 00 00" /* frequency */
				 "01 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00" /* gps .. smc_ctrl */
				 "00 00 00 00  88 13 00 00"                           /* hwc_reset, in_port */
				 "31 32 37 2E 30 2E 30 2E 31"),                       /* "127.0.0.1" */
			     zeros(15)});
	EXPECT_EQ(m, want);
}

TEST(EltaSimWire, StatusAndAckBytes)
{
	// One 96-byte body serves both messages, since they differ only in the header's code; 16 + 96
	// = 112 is the 0x70 in each header.
	Bytes body = concat({hex("01 00 00 00  D4 C3 B2 A1  04 03 02 01  05 00 00 00" /* machine .. time_lo */
				 "01 00 00 00  00 00 00 00  03 00 00 00  01 00 00 00" /* gps .. smc_ctrl */
				 "01 00 00 00  02 00 00 00  08 00 00 00  64 28 00 00" /* tx .. center */
				 "04 00 00 00  03 00 00 00  05 00 00 00  01 00 00 00" /* index .. beam_bgn */
				 "07 00 00 00  00 00 00 00"                           /* beam_end, fail_found */
				 "56 31 2E 32"),                                      /* "V1.2" */
			     zeros(20)});

	EXPECT_EQ(encode_status_msg(1234, 7, sample_status()),
		  concat({hex("03 00 F0 CE  70 00 00 00  D2 04 00 00  07 00 00 00"), body}));
	// The encoder writes the status as given, ack_req still 0. Turning a status into a valid
	// acknowledgement is left to the caller, as simtest::correct_ack does further down.
	EXPECT_EQ(encode_ack_msg(1234, 7, sample_status()),
		  concat({hex("11 00 F0 CE  70 00 00 00  D2 04 00 00  07 00 00 00"), body}));
}

TEST(EltaSimWire, TrackRequestBytes)
{
	EXPECT_EQ(encode_track_request_msg(0x5F5E1000, 1, TrackRequest{.reset = 0, .db_refresh = 1}),
		  hex("10 00 F0 CE  18 00 00 00  00 10 5E 5F  01 00 00 00  00 00 00 00  01 00 00 00"));
}

/* Bytes expected at an offset of a message. */
struct Expect {
	// Counted from the start of the message, header included.
	size_t offset;
	const char *bytes;
};

// Compares only the listed stretches of a message, so bytes outside the table go unchecked.
void expect_bytes(const Bytes &m, std::initializer_list<Expect> table)
{
	for (const Expect &e : table) {
		Bytes want = hex(e.bytes);
		// Must come before the iterators below are formed, which could otherwise run past the end.
		// A failure leaves this helper only; the calling test goes on.
		ASSERT_LE(e.offset + want.size(), m.size()) << "offset " << e.offset;
		EXPECT_EQ(Bytes(m.begin() + static_cast<ptrdiff_t>(e.offset),
				m.begin() + static_cast<ptrdiff_t>(e.offset + want.size())),
			  want)
			<< "offset " << e.offset;
	}
}

TEST(EltaSimWire, TrackReportBytes)
{
	TrackReport r;
	Track a;
	a.id_target = 0x01020304;
	a.creation_time = 0x0A0B0C0D;
	a.time = 100;
	// The floats chosen here are exact in binary, so their bytes can be written by hand: 1000.0f
	// is 0x447A0000, stored as 00 00 7A 44.
	a.x_position = 1000.0f;
	a.y_position = -500.0f;
	a.x_velocity = 1.5f;
	a.y_velocity_acuracy = 0.25f;
	a.db_action = DB_ACTION_CREATE;
	a.db_state = 5;
	a.type = 2;
	a.type_confidence = 99;
	a.kinship = 6;
	a.SNR_mean = 2.0f;
	a.consistency = -2;
	a.trg_type = 3;
	a.ATR_confidency = 0.5f;
	Track b;
	// Only the id is set: finding it at 28 + 88 proves the length of one track record.
	b.id_target = 9;
	r.machine_id = 7;
	r.crc = 0xDEADBEEF;
	r.n_tracks = 2;
	r.tracks = {a, b};

	Bytes m = encode_track_report_msg(1, 42, r);
	// The size is fixed whatever the number of tracks: 16 header + 12 leading fields + 10 slots of
	// 88 = 908. The slices below depend on it, hence ASSERT.
	ASSERT_EQ(m.size(), 908u);
	expect_bytes(m, {
				{.offset = 0, .bytes = "08 00 F0 CE  8C 03 00 00  01 00 00 00  2A 00 00 00"},
				{.offset = 16, .bytes = "07 00 00 00  EF BE AD DE  02 00 00 00"},
				{.offset = 28, .bytes = "04 03 02 01  0D 0C 0B 0A  64 00 00 00"},
				{.offset = 28 + 12, .bytes = "00 00 7A 44  00 00 FA C3  00 00 C0 3F"},
				{.offset = 28 + 40, .bytes = "00 00 80 3E  01 00 00 00  05 00 00 00"},
				{.offset = 28 + 52, .bytes = "02 00 00 00  63 00 00 00  00 00 00 00  06 00 00 00"},
				{.offset = 28 + 68, .bytes = "00 00 00 40  00 00 00 00  FE FF FF FF"},
				{.offset = 28 + 80, .bytes = "03 00 00 00  00 00 00 3F"},
				{.offset = 28 + 88, .bytes = "09 00 00 00"},
			});
	EXPECT_EQ(Bytes(m.begin() + 28 + 2 * 88, m.end()), zeros(908 - 28 - 2 * 88)) << "unused slots are zero";

	// Only the vector grows, n_tracks is still 2, so the refusal has to come from the vector's own
	// size.
	r.tracks.assign(11, b);
	EXPECT_TRUE(encode_track_report_msg(1, 42, r).empty()) << "more than 10 tracks do not fit";
}

TEST(EltaSimWire, CompassAndBitBytes)
{
	Compass c;
	c.latitude = 32.0f;
	c.longitude = 35.0f;
	c.altitude = -1.0f;
	c.day = 21;
	// Expected as a single FF followed by three zero bytes; a four-byte -1 would be FF FF FF FF.
	c.gps_rcvr_status_code = -1;
	c.gps_rcvr_status_description = "3D fix";
	// Longer than its field on purpose: the text is cut at 32 bytes and runs to the last byte of
	// the message (16 + 312 + 32 = 360) with no terminator.
	c.field_is_valid = std::string(40, 'v');
	Bytes m = encode_compass_msg(0, 3, c);
	ASSERT_EQ(m.size(), 360u);
	expect_bytes(m, {
				{.offset = 0, .bytes = "20 00 F0 CE  68 01 00 00  00 00 00 00  03 00 00 00"},
				{.offset = 16 + 128, .bytes = "FF 00 00 00  33 44 20 66 69 78 00"},
				{.offset = 16 + 252, .bytes = "00 00 00 42  00 00 0C 42  00 00 80 BF"},
				{.offset = 16 + 272, .bytes = "15 00"},
				{.offset = 16 + 312 + 28, .bytes = "76 76 76 76"},
			});

	BitResults b;
	b.battery_voltage_err_code = 0x11;
	b.timing_card_test_err_code = 0x33;
	// The last spare element lands at body offset 60 and so fills the final four bytes of the 80.
	b.spare[6] = 0x22;
	Bytes bm = encode_bit_results_msg(0, 4, b);
	ASSERT_EQ(bm.size(), 80u);
	expect_bytes(bm, {
				 {.offset = 0, .bytes = "14 00 F0 CE  50 00 00 00"},
				 {.offset = 16 + 20, .bytes = "11 00 00 00"},
				 {.offset = 16 + 32, .bytes = "33 00 00 00"},
				 {.offset = 16 + 60, .bytes = "22 00 00 00"},
			 });
}

TEST(EltaSimWire, DecodersRoundTripAndRejectShortInput)
{
	Control c = simtest::client_control("127.0.0.1", 20020);
	Status s = sample_status();
	Track t;
	t.id_target = 3;
	t.x_position = 12.5f;
	t.consistency = -7;
	// NaN is unequal to itself, so the decoded track is checked field by field instead of with ==.
	t.ATR_confidency = NAN;
	TrackReport r{.machine_id = 1, .crc = 2, .n_tracks = 1, .tracks = {t}};
	BitResults b;
	b.pll1_and_pll2_lock_err_code = 9;

	Bytes cm = encode_control_msg(0, 0, c);
	Bytes sm = encode_status_msg(0, 0, s);
	Bytes rm = encode_track_report_msg(0, 0, r);
	Bytes bm = encode_bit_results_msg(0, 0, b);
	// Gives a view without the header, not a copy; the vector passed in must outlive it.
	auto body = [](const Bytes &m) { return std::span<const uint8_t>(m).subspan(HEADER_SIZE); };

	Control c2;
	Status s2;
	TrackReport r2;
	BitResults b2;
	ASSERT_EQ(decode_control(body(cm), &c2), 0);
	EXPECT_EQ(c2, c);
	ASSERT_EQ(decode_status(body(sm), &s2), 0);
	EXPECT_EQ(s2, s);
	ASSERT_EQ(decode_track_report(body(rm), &r2), 0);
	ASSERT_EQ(r2.tracks.size(), 1u);
	EXPECT_EQ(r2.tracks[0].id_target, 3u);
	EXPECT_EQ(r2.tracks[0].consistency, -7);
	EXPECT_TRUE(std::isnan(r2.tracks[0].ATR_confidency));
	ASSERT_EQ(decode_bit_results(body(bm), &b2), 0);
	EXPECT_EQ(b2, b);

	/* One byte short of each record. */
	EXPECT_EQ(decode_control(body(cm).first(107), &c2), -1);
	EXPECT_EQ(decode_status(body(sm).first(95), &s2), -1);
	EXPECT_EQ(decode_bit_results(body(bm).first(63), &b2), -1);
	// The report claims one track, so 12 + 87 is one byte less than its leading fields and that
	// track need.
	EXPECT_EQ(decode_track_report(body(rm).first(12 + 87), &r2), -1);
	Header h;
	EXPECT_EQ(decode_header(std::span<const uint8_t>(cm).first(15), &h), -1);

	/* A report that claims 1000 tracks in 908 bytes reads only the 10 it can hold. */
	r.n_tracks = 1000;
	// The encoder keeps the claimed count though only one track is supplied. The decoder then
	// stops at (892 - 12) / 88 = 10 slots, nine of them the zeros behind the real track.
	rm = encode_track_report_msg(0, 0, r);
	ASSERT_EQ(decode_track_report(body(rm), &r2), 0);
	EXPECT_EQ(r2.tracks.size(), 10u);
}

TEST(EltaSimWire, AckCheckNamesEachBrokenRule)
{
	Header sh{.code = MSG_SYS_STATUS, .size = 112, .time = 1234, .ser_num = 7};
	Status s = sample_status();
	Bytes good = simtest::correct_ack(sh, s);
	Header ah;
	Status a;
	ASSERT_EQ(decode_header(good, &ah), 0);
	ASSERT_EQ(decode_status(std::span<const uint8_t>(good).subspan(16), &a), 0);
	// The unspoiled pair must pass first, so that each complaint below can be put down to its one
	// change.
	EXPECT_TRUE(check_ack(sh, s, ah, a).empty());

	struct Case {
		// The exact text check_ack must return for this case.
		const char *field;
		// A plain function pointer, so the lambdas in the table cannot capture anything.
		void (*spoil)(Header *, Status *);
	};
	// Each entry breaks one rule. Setting ack_req to 0 or frequency_spare to 5 repeats the
	// status's own value, so a mere echo is rejected; sw_version[23] shows that the comparison
	// reaches the field's last byte.
	const Case cases[] = {
		{.field = "ser_num", .spoil = [](Header *h, Status *) { h->ser_num = 8; }},
		{.field = "time", .spoil = [](Header *h, Status *) { h->time = 0; }},
		{.field = "size", .spoil = [](Header *h, Status *) { h->size = 108; }},
		{.field = "code", .spoil = [](Header *h, Status *) { h->code = MSG_SYS_STATUS; }},
		{.field = "ack_req", .spoil = [](Header *, Status *x) { x->ack_req = 0; }},
		{.field = "frequency_spare", .spoil = [](Header *, Status *x) { x->frequency_spare = 5; }},
		{.field = "crc", .spoil = [](Header *, Status *x) { x->crc = 0; }},
		{.field = "time_lo_sec", .spoil = [](Header *, Status *x) { x->time_lo_sec = 6; }},
		{.field = "fail_found", .spoil = [](Header *, Status *x) { x->fail_found = 1; }},
		{.field = "sw_version", .spoil = [](Header *, Status *x) { x->sw_version[23] = 'x'; }},
	};
	for (const Case &c : cases) {
		// Fresh copies for each case keep one spoiled field from carrying over into the next.
		Header h = ah;
		Status x = a;
		c.spoil(&h, &x);
		// Comparing the whole vector also fails when a second rule is reported alongside the
		// expected one.
		EXPECT_EQ(check_ack(sh, s, h, x), std::vector<std::string>{c.field}) << c.field;
	}
}

TEST(EltaSimWire, DescribeAndDumpShowTheFields)
{
	Bytes m = encode_control_msg(0, 0, simtest::client_control("127.0.0.1", 5000));
	EXPECT_EQ(describe_message(m),
		  "CONTROL (0xcef00016) size 124 time 0 ser_num 0 udp \"127.0.0.1\" port 5000");
	EXPECT_NE(dump_message(m).find("  far_rng_end: 2000\n"), std::string::npos);

	Bytes garbage = hex("01 02 03");
	EXPECT_EQ(describe_message(garbage), "fragment of 3 bytes");
	// The buffer really holds 16 + 4 = 20 bytes while its header is made to claim 1600; the
	// description has to show both, the real length in brackets.
	Bytes odd = encode_message(0x12345678, 0, 0, zeros(4));
	set_header_size(odd, 1600);
	EXPECT_EQ(describe_message(odd), "UNKNOWN (0x12345678) size 1600 time 0 ser_num 0 [20 bytes]");
}

} // namespace
