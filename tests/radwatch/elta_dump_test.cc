/*
 * The readable dump of radar messages: the exact text of every message
 * kind, and that nothing outside the message record is read whatever its
 * header and counts claim.
 */
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "elta_dump.h"
#include "host_api.h"

namespace {

// Owns the string that elta_dump_message() returns: the text is copied out before the free. A null
// result is recorded as a failure and gives empty text, so the calling test goes on to its own
// comparison.
std::string dump(const elta_msg &msg)
{
	struct ozra_str *s = elta_dump_message(&msg);
	EXPECT_NE(s, nullptr);
	if (s == nullptr) {
		return "";
	}
	std::string text = ozra_str_buffer(s);
	ozra_free(s);
	return text;
}

/* Field lines "\tlabel:\tvalue\n" in the given order. */
std::string lines(const std::vector<std::pair<std::string, std::string>> &fields)
{
	std::string out;
	for (const auto &[label, value] : fields) {
		out += "\t" + label + ":\t" + value + "\n";
	}
	return out;
}

// Moves on by one character after each match, so overlapping matches would count too; the patterns
// used here can't overlap themselves.
size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
		n++;
	}
	return n;
}

// Builds the record that status_lines spells out; a change to a value in one must be made in the
// other.
elta_msg status_message(uint32_t code)
{
	elta_msg msg {};
	// Filling the record as plain words relies on its first 18 fields being 32 bits wide and in
	// order. Word i holds 100 + i, so a label printed beside the wrong field shows a wrong number.
	uint32_t *words = reinterpret_cast<uint32_t *>(&msg.data.status);

	msg.hdr = {code, 112, 1234, 7};
	for (uint32_t i = 0; i < 18; i++) {
		words[i] = 100 + i;
	}
	// Replaces the 101 from the loop, so it must come after it. All bits set must print as -1,
	// which shows the field is printed as signed.
	msg.data.status.crc = 0xFFFFFFFF;
	strcpy(msg.data.status.sw_version, "1.2.3");
	return msg;
}

const std::string status_lines = lines({
	{"machine_id", "100"}, {"crc", "-1"}, {"time_hi", "102"}, {"time_lo", "103"},
	{"gps_enable", "104"}, {"ack_req", "105"}, {"rdp_state", "106"}, {"smc_ctrl", "107"},
	{"tx_switch", "108"}, {"dwell_mode", "109"}, {"wave_form", "110"},
	{"frequency_control_center", "111"}, {"frequency_control_table_index", "112"},
	{"frequency_control_sweep_mode", "113"}, {"frequency_spare", "114"},
	{"scan_beam_bgn", "115"}, {"scan_beam_end", "116"}, {"fail_found", "117"},
	{"sw_version", "1.2.3"},
});

// The fractions are sums of powers of two, such as 0.875 = 1/2 + 1/4 + 1/8, so a float holds them
// exactly and the six printed decimals are certain.
elta_track sample_track(uint32_t id)
{
	elta_track t {};
	t.id_target = id;
	// Has no line in track_lines(), so the exact comparisons fail if the dump starts to print it.
	t.creation_time = 999;
	t.time = 11;
	t.x_position = 1000.5f;
	t.y_position = -500.25f;
	t.x_velocity = 1.5f;
	t.y_velocity = -2.0f;
	t.x_position_acuracy = 0.125f;
	t.y_position_acuracy = 0.25f;
	t.x_velocity_acuracy = 0.5f;
	t.y_velocity_acuracy = 0.75f;
	t.db_action = 2;
	t.db_state = 3;
	t.type = 1;
	t.type_confidence = 99;
	t.association = 4;
	t.kinship = 5;
	t.SNR_mean = 12.5f;
	t.SNR_var = 0.0f;
	t.consistency = -6;
	t.trg_type = 3;
	t.ATR_confidency = 0.875f;
	return t;
}

// The text expected for sample_track(id) in slot i, 21 lines for each track. It must be kept in
// step with the values set there.
std::string track_lines(int i, uint32_t id)
{
	std::string p = "track[" + std::to_string(i) + "].";
	return lines({
		{p + "id_target", std::to_string(id)}, {p + "time", "11"},
		{p + "x_position", "1000.500000"}, {p + "y_position", "-500.250000"},
		{p + "x_velocity", "1.500000"}, {p + "y_velocity", "-2.000000"},
		{p + "x_position_acuracy", "0.125000"}, {p + "y_position_acuracy", "0.250000"},
		{p + "x_velocity_acuracy", "0.500000"}, {p + "y_velocity_acuracy", "0.750000"},
		{p + "db_action", "2"}, {p + "db_state", "3"}, {p + "type", "1"},
		{p + "type_confidence", "99"}, {p + "association", "4"}, {p + "kinship", "5"},
		{p + "SNR_mean", "12.500000"}, {p + "SNR_var", "0.000000"},
		{p + "consistency", "-6"}, {p + "trg_type", "3"}, {p + "ATR_confidency", "0.875000"},
	});
}

// Fills all ten slots whatever n_tracks says, with ids 500 to 509. Only the count can then decide
// how many are printed, and a slot too many would show real values.
elta_msg track_report(uint32_t n_tracks)
{
	elta_msg msg {};
	// 892 is the 12-byte head and ten tracks of 88 bytes; the size stays at this full length even
	// when n_tracks is 0.
	msg.hdr = {ELTA_MSG_TRACK_REPORT, 16 + 892, 5, 6};
	msg.data.track_report.machine_id = 1;
	msg.data.track_report.crc = 2;
	msg.data.track_report.n_tracks = n_tracks;
	for (uint32_t i = 0; i < ELTA_MAX_TRACKS; i++) {
		msg.data.track_report.tracks[i] = sample_track(500 + i);
	}
	return msg;
}

// The message comes from the library's own builder, so this text also pins the defaults that
// elta_create_control_msg() sets. Only the address and the port come from the call.
TEST(EltaDump, ControlMessage)
{
	elta_msg msg;
	elta_create_control_msg("127.0.0.1", 5000, &msg);

	EXPECT_EQ(dump(msg), "HEADER. code: 0xcef00016, size: 124, time: 0, ser_num: 0\n"
			     "ELTA_MSG_CONTROL:\n"
		+ lines({
			{"time_hi", "0"}, {"time_lo", "0"}, {"dwell_mode", "0"}, {"tx_switch", "0"},
			{"wave_form", "8"}, {"scan_beam_bgn", "0"}, {"scan_beam_end", "7"},
			{"near_rng_start", "30"}, {"near_rng_end", "300"}, {"far_rng_start", "330"},
			{"far_rng_end", "2000"}, {"frequency_control_center", "10340"},
			{"frequency_control_table_index", "0"}, {"frequency_control_sweep_mode", "3"},
			{"frequency_spare", "0"}, {"gps_enable", "1"}, {"milp_switch", "0"},
			{"integ_flg", "0"}, {"smc_ctrl", "1"}, {"hwc_reset", "0"}, {"in_port", "5000"},
			{"inlocalDottedName", "127.0.0.1"},
		}));
}

// Both codes carry the same record, so one set of expected lines serves for both, and a field
// printed for just one of them would fail.
TEST(EltaDump, StatusAndAckDifferOnlyInTitle)
{
	const std::string head = "HEADER. code: 0xcef00003, size: 112, time: 1234, ser_num: 7\n";

	EXPECT_EQ(dump(status_message(ELTA_MSG_SYS_STATUS)), head + "ELTA_MSG_SYS_STATUS:\n" + status_lines);
	EXPECT_EQ(dump(status_message(ELTA_MSG_ACK)),
		"HEADER. code: 0xcef00011, size: 112, time: 1234, ser_num: 7\nELTA_MSG_ACK:\n" + status_lines);
}

TEST(EltaDump, TrackRequest)
{
	elta_msg msg;
	elta_create_track_request_msg(0, 1, &msg);
	// Set after the builder has run, so that the time in the header line is a value this test
	// chose; the serial number 1 is the builder's.
	msg.hdr.time = 77;

	EXPECT_EQ(dump(msg), "HEADER. code: 0xcef00010, size: 24, time: 77, ser_num: 1\n"
			     "ELTA_MSG_TRACK_REQUEST:\n\treset:\t0\n\tdb_refresh:\t1\n");
}

TEST(EltaDump, TrackReports)
{
	const std::string head = "HEADER. code: 0xcef00008, size: 908, time: 5, ser_num: 6\n"
				 "ELTA_MSG_TRACK_REPORT:\n";
	// Takes the count as text because the dump prints it as signed: 0xFFFFFFFF appears as -1.
	auto report_lines = [](const char *n) {
		return lines({{"machine_id", "1"}, {"crc", "2"}, {"n_tracks", n}});
	};

	EXPECT_EQ(dump(track_report(0)), head + report_lines("0"));
	EXPECT_EQ(dump(track_report(2)),
		head + report_lines("2") + track_lines(0, 500) + track_lines(1, 501));

	/* A count beyond the record prints the ten tracks it holds and says so. */
	std::string text = dump(track_report(11));
	EXPECT_EQ(text.substr(0, head.size() + report_lines("11").size()), head + report_lines("11"));
	// Ten tracks of 21 lines each make 210, so no track line is missing or printed twice.
	EXPECT_EQ(count(text, "\ttrack["), 210u);
	EXPECT_NE(text.find(track_lines(9, 509)), std::string::npos);
	EXPECT_EQ(text.find("track[10]"), std::string::npos);
	// The note about the excess count must come last, straight after the tenth track.
	EXPECT_TRUE(text.ends_with(track_lines(9, 509) + "\t(n_tracks claims 11 tracks; a report holds 10)\n"))
		<< text;

	// The largest count prints as -1 but must still be held to ten tracks. Were it compared as a
	// signed number, it would pass as less than ten and no track would be printed.
	text = dump(track_report(0xFFFFFFFF));
	EXPECT_EQ(count(text, "\ttrack["), 210u);
	EXPECT_NE(text.find("\tn_tracks:\t-1\n"), std::string::npos);
}

TEST(EltaDump, BitResults)
{
	elta_msg msg {};
	uint32_t *words = reinterpret_cast<uint32_t *>(&msg.data.bit_results);

	msg.hdr = {ELTA_MSG_BIT_RESULTS, 80, 0, 0};
	// Sets 16 words, though only the first nine have a label below. The values 10 to 16 must not
	// appear in the dump.
	for (uint32_t i = 0; i < 16; i++) {
		words[i] = i + 1;
	}

	EXPECT_EQ(dump(msg), "HEADER. code: 0xcef00014, size: 80, time: 0, ser_num: 0\n"
			     "ELTA_MSG_BIT_RESULTS:\n"
		+ lines({
			{"transmitter_power_err_code", "1"}, {"receiver_noise_level_err_code", "2"},
			{"pll1_and_pll2_lock_err_code", "3"}, {"receiver_calibration_err_code", "4"},
			{"power_supply_ready_err_code", "5"}, {"battery_voltage_err_code", "6"},
			{"target_test_err_code", "7"}, {"pc104_test_err_code", "8"},
			{"timing_card_test_err_code", "9"},
		}));
}

TEST(EltaDump, CompassResults)
{
	elta_msg msg {};
	auto &c = msg.data.compass_results;
	// The first 32 words are numbered through this view before any field is set by name; in the
	// other order the loop would overwrite the named values.
	int32_t *ints = reinterpret_cast<int32_t *>(&c);

	msg.hdr = {ELTA_MSG_DIGITAL_COMPASS_RESULTS, 360, 0, 0};
	for (int i = 0; i < 32; i++) {
		ints[i] = i + 1;
	}
	// These four floats replace words 8 to 11, which held 9 to 12. That is why the expected
	// numbers jump from 8 to 13 around them.
	c.pitch_deg = 1.5f;
	c.roll_deg = -1.5f;
	c.spare1 = 0.25f;
	c.spare2 = 0.0f;
	// The two ends of a signed byte's range must come out as numbers, not as characters.
	c.gps_rcvr_status_code = -128;
	c.gps_rcvr_error_code = 127;
	// Spare1 and Spare2 are different fields from spare1 and spare2 above, told apart only by the
	// capital letter, and they print as whole numbers, not as floats.
	c.Spare1 = -1;
	c.Spare2 = 0;
	strcpy(c.gps_rcvr_status_description, "fix");
	// Fills the field to its last byte with no terminating zero. The dump must stop at the field's
	// width, giving exactly 50 letters and nothing from the field after it.
	memset(c.gps_rcvr_error_description, 'E', sizeof(c.gps_rcvr_error_description));
	c.raw_magnetic = -40;
	c.heading_true = 90.5f;
	c.heading_magnetic = 91.25f;
	c.magnetic_variation = 3;
	c.auto_magnetic_variation = 0.5f;
	c.Latitude = 32.0f;
	c.Longitude = 35.5f;
	c.Altitude = 100.0f;
	c.gps_exist = 1;
	c.dc_exist = 0;
	// Must print as 65535; read as a signed 16-bit number it would be -1.
	c.Day = 65535;
	c.magnetic_calibraion = -2;
	c.spare = 2;
	c.magnetic_adaption_error = 41;
	c.data_filter = 42;
	c.temperature = -43;
	c.read_analog_input = 44;
	c.set_digital_io_direction = 45;
	c.read_digital_input = 46;
	c.set_digital_output = 47;
	c.mounting_configuration = 48;
	c.Reserve1 = 49;
	strcpy(c.field_is_valid, "valid");

	EXPECT_EQ(dump(msg), "HEADER. code: 0xcef00020, size: 360, time: 0, ser_num: 0\n"
			     "ELTA_MSG_DIGITAL_COMPASS_RESULTS:\n"
		+ lines({
			{"magnetic_vector_X", "1"}, {"magnetic_vector_Y", "2"}, {"magnetic_vector_Z", "3"},
			{"magnetic_vector_total", "4"}, {"raw_acceleration_X", "5"},
			{"raw_acceleration_Y", "6"}, {"raw_acceleration_Z", "7"},
			{"raw_acceleration_spare", "8"}, {"pitch_deg", "1.500000"},
			{"roll_deg", "-1.500000"}, {"spare1", "0.250000"}, {"spare2", "0.000000"},
			{"acceleration_vector_X", "13"}, {"acceleration_vector_Y", "14"},
			{"acceleration_vector_Z", "15"}, {"acceleration_vector_total", "16"},
			{"gps_sw_ver_navigationProc_MajorVerNo", "17"},
			{"navigationProc_MinorVerNo", "18"}, {"navigationProc_Month", "19"},
			{"navigationProc_Day", "20"}, {"navigationProc_year", "21"},
			{"navigationProc_spare1", "22"}, {"navigationProc_spare2", "23"},
			{"navigationProc_spare3", "24"}, {"gps_sw_ver_SignalProc_MajorVerNo", "25"},
			{"SignalProc_MinorVerNo", "26"}, {"SignalProc_Month", "27"},
			{"SignalProcDay", "28"}, {"SignalProcYear", "29"}, {"SignalProcspare1", "30"},
			{"SignalProcSpare2", "31"}, {"SignalProcSpare3", "32"},
			{"gps_rcvr_status_code", "-128"}, {"gps_rcvr_error_code", "127"},
			{"Spare1", "-1"}, {"Spare2", "0"}, {"gps_rcvr_status_description", "fix"},
			{"gps_rcvr_error_description", std::string(50, 'E')}, {"raw_magnetic", "-40"},
			{"heading_true", "90.500000"}, {"heading_magnetic", "91.250000"},
			{"magnetic_variation", "3"}, {"auto_magnetic_variation", "0.500000"},
			{"Latitude", "32.000000"}, {"Longitude", "35.500000"},
			{"Altitude", "100.000000"}, {"gps_exist", "1"}, {"dc_exist", "0"},
			{"Day", "65535"}, {"magnetic_calibraion", "-2"}, {"spare", "2"},
			{"magnetic_adaption_error", "41"}, {"data_filter", "42"}, {"temperature", "-43"},
			{"read_analog_input", "44"}, {"set_digital_io_direction", "45"},
			{"read_digital_input", "46"}, {"set_digital_output", "47"},
			{"mounting_configuration", "48"}, {"Reserve1", "49"},
			{"field_is_valid", "valid"},
		}));
}

TEST(EltaDump, UnknownCodesAsHexBytes)
{
	struct Case {
		uint32_t code;
		uint32_t size;
		std::string text;
	};
	// The bytes shown are the size less the 16 of the header: 20 gives four and 16 gives none. A
	// size of 3 must also give none, where an unsigned 3 - 16 would wrap to a huge length. The
	// code is padded with spaces to eight places, hence the gap before 10.
	const Case cases[] = {
		{ELTA_MSG_SHUTDOWN, 20,
			"HEADER. code: 0xcef00012, size: 20, time: 0, ser_num: 0\nELTA_UNKNOWN:\n"
			"0x80 0x01 0x00 0xff "},
		{0x10, 16, "HEADER. code: 0x      10, size: 16, time: 0, ser_num: 0\nELTA_UNKNOWN:\n"},
		{ELTA_MSG_RSP_DTCT_RPRT, 3,
			"HEADER. code: 0xcef00001, size: 3, time: 0, ser_num: 0\nELTA_UNKNOWN:\n"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		elta_msg msg {};
		msg.hdr = {c.code, c.size, 0, 0};
		// Bytes with the top bit set must print as two digits, 0x80 and 0xff, and not be widened
		// with their sign to 0xffffff80. Byte 2 is left zero and must show as 0x00.
		msg.data.body[0] = (char)0x80;
		msg.data.body[1] = 0x01;
		msg.data.body[3] = (char)0xff;
		EXPECT_EQ(dump(msg), c.text);
	}
}

TEST(EltaDump, HexBytesStayWithinTheBody)
{
	elta_msg msg {};
	// The claimed size runs far beyond the record, so only the body's own 1500 bytes may be
	// printed.
	msg.hdr = {ELTA_MSG_BIT_REQUEST, 0xFFFFFFFF, 0, 0};
	memset(msg.data.body, 0xAB, sizeof(msg.data.body));

	std::string text = dump(msg);
	EXPECT_EQ(count(text, "0xab "), 1500u);
	// The title line is 14 characters and each byte takes five, "0xab " with its space, so the
	// text must end exactly 7500 characters after the title.
	EXPECT_EQ(text.size(), text.find("ELTA_UNKNOWN:\n") + 14 + 1500 * 5);
}

TEST(EltaDump, FullWidthTextStopsAtTheField)
{
	elta_msg msg = status_message(ELTA_MSG_SYS_STATUS);
	// Overwrites the terminating zero of "1.2.3" too, leaving 24 letters with no end mark.
	memset(msg.data.status.sw_version, 'A', sizeof(msg.data.status.sw_version));
	// The body shares its storage with the status record, so these bytes lie directly behind it,
	// and a read that runs past the version would bring a B into the text.
	memset(msg.data.body + sizeof(msg.data.status), 'B', 16);

	std::string text = dump(msg);
	EXPECT_NE(text.find("\tsw_version:\t" + std::string(24, 'A') + "\n"), std::string::npos) << text;
	// Works because no title or label of a status dump has a capital B in it.
	EXPECT_EQ(text.find('B'), std::string::npos);
}

} // namespace
