/*
 * A short radar session captured by elta-sim (radwatch in ozra-host as the
 * client), then read by tshark with tools/wireshark/elta.lua: every message
 * decoded with its code, the track ids and positions those elta-sim logged,
 * the validity of each track, expert information for the faults, and no
 * frame malformed, no Lua error, no bad checksum.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elta_sim.h"
#include "support.h"
#include "tool_util.h"

namespace {

using namespace std::chrono_literals;
using ozra_test::split;
using tooltest::run_tool;
using tooltest::TempDir;
using tooltest::ToolRun;

/* Targets that are created, updated and (13) deleted, and a fault of every kind tshark should meet. */
constexpr const char *SCENARIO = R"({
  "name": "capture test",
  "radar": { "position": [32.0, 35.0] },
  "targets": [
    { "id": 11, "appear": 0, "lifetime": 60, "position": [600, -150], "velocity": [0, 3],
      "type": "human", "type_confidence": "confirm", "trg_type": "man", "atr_confidency": 0.8 },
    { "id": 12, "appear": 0.3, "lifetime": 60, "position": [1200.5, 400.25], "velocity": [-10, -5],
      "type": "transport", "trg_type": "vehicle" },
    { "id": 13, "appear": 0.5, "lifetime": 0.75, "position": [300, 90], "velocity": [1, 1],
      "type": "unknown", "type_confidence": "tentative", "trg_type": "animal" }
  ],
  "timeline": [
    { "at": 0.4, "fault": "bit", "channel": "tcp" },
    { "at": 0.6, "fault": "unknown-code", "code": "0xCEF000AB", "channel": "udp" },
    { "at": 0.8, "fault": "oversize" },
    { "at": 1.0, "fault": "too-many-tracks", "n_tracks": 11 },
    { "at": 1.2, "fault": "invalid-tracks" },
    { "at": 1.4, "fault": "compass", "channel": "udp" },
    { "at": 1.6, "fault": "foreign-sender" },
    { "at": 1.8, "fault": "status", "ack_req": 1, "channel": "tcp" }
  ]
})";

// Both bounds are inclusive: the test expects a track to be flagged invalid exactly when its id
// lies in 900001 to 900007, so ids of scenario targets, such as 11 to 13, must stay outside that
// range.
constexpr uint32_t FIRST_INVALID_ID = 900001; /* the invalid-tracks fault's ids */
constexpr uint32_t LAST_INVALID_ID = 900007;

// Holds a track from either side, elta-sim's log or tshark's output, so that the two lists can be
// compared index by index.
struct LoggedTrack {
	uint32_t id = 0;
	double x = 0;
	double y = 0;
};

/* What elta-sim logged: the code of every message sent and received, and every track it sent. */
struct SimLog {
	std::vector<uint32_t> codes;
	std::vector<LoggedTrack> tracks;
};

// Each line is tried as a message first and as a track second, and a line matching neither is
// passed over. Both vectors keep the order of the log, which the test compares with the order in
// the capture.
SimLog parse_sim_log(const std::vector<std::string> &lines)
{
	static const std::regex message(R"((TCP|UDP) (->|<-).*\((0x[0-9a-f]{8})\) size)");
	static const std::regex track(R"(track\[\d+\]: id_target=(\d+) .* x_position=(\S+) y_position=(\S+))");
	SimLog log;
	std::smatch m;
	for (const std::string &l : lines) {
		if (std::regex_search(l, m, message)) {
			// The matched text keeps its 0x prefix, which stoul accepts in base 16. The pattern
			// takes lower-case hex digits only, so a change of case in the log would stop codes
			// from matching.
			log.codes.push_back(static_cast<uint32_t>(std::stoul(m[3], nullptr, 16)));
		} else if (std::regex_search(l, m, track)) {
			log.tracks.push_back({static_cast<uint32_t>(std::stoul(m[1])), std::stod(m[2]), std::stod(m[3])});
		}
	}
	return log;
}

// One temporary folder holds the capture, the host's configuration and its events. A test must
// first fill capture_, through run_session() or a writer of its own, and only then call tshark()
// or frames_matching(), which read that file.
class EltaCapture : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp() keeps googletest from running the test body, so no test goes
		// on to start a program that is not there.
		if (std::string(TSHARK_BIN).empty()) {
			FAIL() << "tshark was not found when the build was configured: scripts/bootstrap installs it";
		}
	}

	/* tshark with the dissector, and nothing of the user's own Wireshark set-up. */
	ToolRun tshark(const std::vector<std::string> &args)
	{
		std::vector<std::string> all = {"-n", "-X", std::string("lua_script:") + ELTA_LUA, "-r", capture_};
		all.insert(all.end(), args.begin(), args.end());
		return run_tool(TSHARK_BIN, all, "/dev/null", 120s,
				{"HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_.path() + "/config"});
	}

	/* The frame numbers that `filter` matches. */
	std::vector<std::string> frames_matching(const std::string &filter)
	{
		// The port preference comes from sim_port_, which stays 0 in a test that writes its own
		// capture and never calls run_session().
		ToolRun r = tshark({"-o", "elta.tcp_port:" + std::to_string(sim_port_), "-Y", filter, "-T", "fields", "-e",
				    "frame.number"});
		// A filter that tshark rejects prints no frames, which would look like a pass wherever no
		// match is expected; the exit status tells the two apart. It is an EXPECT because ASSERT
		// macros need a function returning void.
		EXPECT_EQ(r.exit_status, 0) << r.err;
		return split(r.out, '\n');
	}

	/* Runs the session: elta-sim with a capture, ozra-host with the radar device for 6 s (the faults
	 * fire in the first 2 s of the session, so a slow start still sees them all). */
	void run_session()
	{
		// The ASSERT macros below leave only this function, so a caller has to look at
		// HasFatalFailure() before it uses the capture.
		eltasim::Scenario scenario;
		std::string error;
		ASSERT_EQ(eltasim::parse_scenario(SCENARIO, &scenario, &error), 0) << error;
		eltasim::Options o;
		// Port 0 leaves the choice of a free port to the system. The real number is known only
		// after start(), so radar.conf, which names it, has to be written later.
		o.port = 0;
		o.status_interval = 0.5;
		o.report_interval = 0.25;
		o.verbose = true;
		o.capture_path = capture_;
		o.log = [this](const std::string &line) {
			// Lines may arrive while another thread reads the list, so this and sim_log() take the
			// same lock.
			std::lock_guard<std::mutex> lk(log_mu_);
			log_.push_back(line);
		};
		eltasim::Simulator sim(o, scenario);
		ASSERT_EQ(sim.start(), 0);
		sim_port_ = sim.port();
		uint16_t udp_port = ozra_test::free_udp_port();
		ASSERT_NE(udp_port, 0);
		tooltest::write_file(dir_.file("radar.conf"), "[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = " +
								     std::to_string(sim_port_) + "\nUDP_LISTEN_PORT = " +
								     std::to_string(udp_port) + "\nGEO_POSITION = [32.0, 35.0]\n");
		// This blocks until the host exits. The 60 s limit is only a backstop for the 6 s run: a
		// host killed there has exit status -1 and fails the check below.
		ToolRun host = run_tool(OZRA_HOST_BIN, {"--modules", OZRA_MODULES_DIR, "--config", dir_.file("radar.conf"),
							"--events", dir_.file("events.jsonl"), "--duration", "6"},
					"/dev/null", 60s);
		ASSERT_EQ(host.exit_status, 0) << host.out << host.err;
		// The host has already exited here. Waiting until the simulator has seen the connection go
		// lets the session end from the client's side before stop() is called.
		EXPECT_TRUE(sim.wait_for([](const eltasim::Summary &s) { return !s.connected; }, 10s));
		sim.stop();
		eltasim::Summary s = sim.summary();
		// Counts that depend on timing get lower bounds. The fault count is exact because the
		// scenario's timeline has eight entries, so adding one there means changing the 8 here.
		EXPECT_GE(s.statuses_sent, 3u);
		EXPECT_GE(s.acks, 2u);
		EXPECT_EQ(s.acks_mismatched, 0u);
		EXPECT_EQ(s.faults, 8u);
		EXPECT_GT(s.captured, 20u);
	}

	std::vector<std::string> sim_log()
	{
		std::lock_guard<std::mutex> lk(log_mu_);
		return log_;
	}

	TempDir dir_;
	// Members are initialised in declaration order, so dir_ must stay above this one, whose
	// initialiser calls it.
	std::string capture_ = dir_.file("session.pcap");
	uint16_t sim_port_ = 0;
	std::mutex log_mu_;
	std::vector<std::string> log_;
};

TEST_F(EltaCapture, TsharkDecodesEveryMessageAsEltaSimSentOrReceivedIt)
{
	run_session();
	if (HasFatalFailure()) {
		return;
	}
	SimLog expected = parse_sim_log(sim_log());
	// Guards the comparisons below: if the log format changed and the patterns matched nothing,
	// two empty lists would otherwise agree.
	ASSERT_GT(expected.tracks.size(), 10u);

	// With -T fields tshark prints one line per frame and one tab-separated column per -e, in this
	// order. The indices f[1] to f[5] below depend on it. Values that occur several times in a
	// frame are joined by commas.
	ToolRun r = tshark({"-o", "elta.tcp_port:" + std::to_string(sim_port_), "-o", "ip.check_checksum:TRUE", "-o",
			    "tcp.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-Y", "elta", "-T", "fields", "-e",
			    "frame.number", "-e", "elta.code", "-e", "elta.track.id_target", "-e", "elta.track.x_position",
			    "-e", "elta.track.y_position", "-e", "elta.track.valid"});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;

	std::vector<uint32_t> codes;
	std::vector<LoggedTrack> tracks;
	std::vector<bool> valid;
	for (const std::string &line : split(r.out, '\n')) {
		std::vector<std::string> f = split(line, '\t');
		// Frames without tracks have nothing in the last columns; padding to six keeps every index
		// below in range.
		f.resize(6);
		// One TCP segment can carry several messages, so a single frame may add more than one
		// code.
		for (const std::string &c : split(f[1], ',')) {
			codes.push_back(static_cast<uint32_t>(std::stoul(c, nullptr, 16)));
		}
		std::vector<std::string> ids = split(f[2], ','), xs = split(f[3], ','), ys = split(f[4], ','),
					 vs = split(f[5], ',');
		// The four columns are parallel lists over all tracks of the frame. Their lengths must
		// agree before they are indexed together, or a value would be paired with the wrong track.
		ASSERT_EQ(ids.size(), xs.size()) << line;
		ASSERT_EQ(ids.size(), ys.size()) << line;
		ASSERT_EQ(ids.size(), vs.size()) << line;
		for (size_t i = 0; i < ids.size(); i++) {
			tracks.push_back({static_cast<uint32_t>(std::stoul(ids[i])), std::stod(xs[i]), std::stod(ys[i])});
			// tshark releases differ in how they print a boolean field, so both spellings count as
			// true.
			valid.push_back(vs[i] == "1" || vs[i] == "True");
		}
	}
	EXPECT_EQ(codes, expected.codes) << "every message, in order, with its code";
	// Equal lists alone would also pass for a session that lacked some kind of message, so each of
	// these codes must occur at least once. 0xCEF000AB is the one sent by the unknown-code fault.
	for (uint32_t code : {0xCEF00016u, 0xCEF00010u, 0xCEF00003u, 0xCEF00011u, 0xCEF00008u, 0xCEF00014u,
			      0xCEF00020u, 0xCEF000ABu}) {
		EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << std::hex << code;
	}
	ASSERT_EQ(tracks.size(), expected.tracks.size());
	for (size_t i = 0; i < tracks.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(tracks[i].id, expected.tracks[i].id);
		// Both sides went through decimal text, so exact equality is too strict. For x = 1200.5
		// the tolerance is 0.012005 + 0.001 = 0.013005; the fixed part keeps it above zero when
		// the coordinate is 0.
		EXPECT_NEAR(tracks[i].x, expected.tracks[i].x, 1e-5 * std::fabs(expected.tracks[i].x) + 1e-3);
		EXPECT_NEAR(tracks[i].y, expected.tracks[i].y, 1e-5 * std::fabs(expected.tracks[i].y) + 1e-3);
		bool should_be_valid = tracks[i].id < FIRST_INVALID_ID || tracks[i].id > LAST_INVALID_ID;
		EXPECT_EQ(valid[i], should_be_valid) << "track " << tracks[i].id;
	}

	// The capture holds the deliberate faults too, so the dissector's own expert items for them
	// have to stay below this severity.
	EXPECT_EQ(frames_matching("_ws.malformed || _ws.lua.error || _ws.expert.severity >= 0x00800000"),
		  std::vector<std::string>{})
		<< "no frame malformed, no Lua error, no bad checksum";
	EXPECT_EQ(frames_matching("elta.size_out_of_range").size(), 1u) << "the oversize report";
	EXPECT_EQ(frames_matching("elta.unknown_code").size(), 1u);
	EXPECT_EQ(frames_matching("elta.n_tracks_out_of_range").size(), 1u);
	EXPECT_EQ(frames_matching("elta.invalid_track").size(), 1u) << "one report of invalid tracks";
	EXPECT_EQ(frames_matching("ip.src == 127.0.0.2 && elta.code == 0xcef00008").size(), 1u);
	EXPECT_FALSE(frames_matching("elta.ack.status_frame").empty()) << "acknowledgements point at their status";
	// Target 13 appears at 0.5 s and lives 0.75 s, so it goes at about 1.25 s, well inside the
	// session.
	EXPECT_FALSE(frames_matching("elta.track.db_action == 3 && elta.track.id_target == 13").empty())
		<< "the deleted target";
	EXPECT_FALSE(frames_matching("elta.track.target_word == \"VEHICLE\" && elta.track.type_word == \"TRANSPORT\"")
			     .empty());

	/* Without the port preference the control connection is found by its first message. */
	ToolRun h = tshark({"-Y", "elta", "-T", "fields", "-e", "elta.code"});
	ASSERT_EQ(h.exit_status, 0) << h.err;
	std::vector<uint32_t> heuristic_codes;
	for (const std::string &line : split(h.out, '\n')) {
		for (const std::string &c : split(line, ',')) {
			heuristic_codes.push_back(static_cast<uint32_t>(std::stoul(c, nullptr, 16)));
		}
	}
	// The result must equal the one obtained with the port preference, so recognising the
	// connection by content may not lose its first messages.
	EXPECT_EQ(heuristic_codes, expected.codes);
}

/* An address of the capture's synthetic packets. */
sockaddr_storage endpoint(const char *addr, uint16_t port)
{
	sockaddr_storage ss{};
	if (strchr(addr, ':') != nullptr) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(port);
		inet_pton(AF_INET6, addr, &a->sin6_addr);
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&ss);
		a->sin_family = AF_INET;
		a->sin_port = htons(port);
		inet_pton(AF_INET, addr, &a->sin_addr);
	}
	return ss;
}

TEST_F(EltaCapture, SplitMessagesReassembleAndBrokenOnesGetExpertInfo)
{
	eltasim::Status status;
	status.machine_id = 7;
	status.ack_req = 1;
	eltasim::Bytes st = eltasim::encode_status_msg(1798188606, 41, status);
	eltasim::Bytes st2 = eltasim::encode_status_msg(1798188607, 42, status);
	eltasim::TrackReport report{.machine_id = 7, .crc = 0, .n_tracks = 1, .tracks = {eltasim::Track{}}};
	// Both coordinates are exact in binary floating point, which is why the text "120.5" can be
	// compared literally further down.
	report.tracks[0] = {.id_target = 55, .x_position = 120.5f, .y_position = -40.25f, .db_action = 1};
	eltasim::Bytes rep = eltasim::encode_track_report_msg(1798188606, 9, report);
	eltasim::Bytes tiny = eltasim::encode_message(0xCEF00003, 0, 0, {});
	eltasim::set_header_size(tiny, 8);                                     /* below the header */
	// 56 bytes are a 16-byte header and 40 body bytes. The size field is set to 56 as well, so
	// only the body is too short, while the size itself stays in range.
	eltasim::Bytes cut(st.begin(), st.begin() + 56);                       /* a status of 40 body bytes */
	eltasim::set_header_size(cut, 56);

	std::string error;
	eltasim::CaptureWriter w;
	ASSERT_EQ(w.open(capture_, &error), 0) << error;
	sockaddr_storage radar = endpoint("127.0.0.1", 20020), client = endpoint("127.0.0.1", 40000);
	w.tcp_open(client, radar);
	std::span<const uint8_t> s(st);
	// The split falls at bytes 5 and 55: the first segment ends inside the 16-byte header, so not
	// even the header is complete until the second arrives.
	w.tcp_data(true, s.first(5));             /* one status over three segments */
	w.tcp_data(true, s.subspan(5, 50));
	eltasim::Bytes rest(s.begin() + 55, s.end());
	rest.insert(rest.end(), st2.begin(), st2.end()); /* ...whose last one also holds the next */
	w.tcp_data(true, rest);
	w.tcp_close(false);
	w.udp(endpoint("127.0.0.1", 5000), endpoint("127.0.0.1", 20021), tiny);
	w.udp(endpoint("127.0.0.1", 5000), endpoint("127.0.0.1", 20021), cut);
	w.udp(endpoint("::1", 5000), endpoint("::1", 20021), rep);
	ASSERT_EQ(w.close(&error), 0) << error;
	// Three packets open the connection, three carry data, three close it and three are UDP
	// datagrams. The frame numbers expected below, 6 and 10 to 12, follow from this.
	EXPECT_EQ(w.packets(), 12u);

	ToolRun r = tshark({"-Y", "elta", "-T", "fields", "-e", "frame.number", "-e", "elta.ser_num", "-e",
			    "elta.track.id_target", "-e", "elta.track.x_position"});
	ASSERT_EQ(r.exit_status, 0) << r.err;
	std::vector<std::string> lines = split(r.out, '\n');
	ASSERT_EQ(lines.size(), 4u) << r.out;
	EXPECT_EQ(lines[0], "6\t41,42\t\t") << "reassembled: both statuses in the segment that completes them";
	// Only the frame number is compared for the two broken messages, not what could still be
	// decoded from them.
	EXPECT_EQ(lines[1].substr(0, 3), "10\t");
	EXPECT_EQ(lines[2].substr(0, 3), "11\t");
	EXPECT_EQ(lines[3], "12\t9\t55\t120.5") << "a report over IPv6";
	EXPECT_EQ(frames_matching("elta.size_out_of_range"), std::vector<std::string>{"10"});
	EXPECT_EQ(frames_matching("elta.short_body"), (std::vector<std::string>{"10", "11"}));
	EXPECT_EQ(frames_matching("_ws.malformed || _ws.lua.error || _ws.expert.severity >= 0x00800000"),
		  std::vector<std::string>{});
}

} // namespace
