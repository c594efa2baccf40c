/*
 * Radar sessions end to end: radwatch.so loaded through the host's loader
 * runs a device against the elta-sim radar on loopback (ephemeral TCP and
 * UDP ports), and the tests watch what the radar receives and what the host
 * gets: acknowledgements, targets and their events, reconnections, stop.
 *
 * Each scenario drives the radar by hand (no scripted targets, statuses
 * only when asked), so every event can be counted. The 60-second silence
 * test is RadarSessionSlow.*, labelled "slow".
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock_shim.h"
#include "elta_sim.h"
#include "host_api.h"
#include "recorder.h"
#include "radar_support.h"
#include "radwatch_loaded.h"
#include "support.h"

namespace {

using ozra_test::classifier;
using ozra_test::free_udp_port;
using ozra_test::make_track;
using ozra_test::open_fd_count;
using ozra_test::quiet_radar;
using ozra_test::Recorder;
using ozra_test::wait_until;

using namespace std::chrono_literals;
using eltasim::Channel;
using eltasim::Fault;
using eltasim::FaultKind;
using eltasim::Track;



// The JSON form in which most event values arrive: "1" becomes {"value":"1"}. Nothing is escaped,
// so the text must not contain quotes or backslashes.
std::string value(const std::string &text)
{
	return "{\"value\":\"" + text + "\"}";
}

class RadarSession : public RadwatchLoaded {
protected:
	void TearDown() override
	{
		// The device goes first, while the radar and the recorder still exist, so its session does
		// not see the radar vanish during teardown.
		dev_.reset();
		// A test that ends before start_radar has no simulator to stop.
		if (sim_ != nullptr) {
			sim_->stop();
		}
		rec_.reset();
		ozra_host::set_module_debug("radwatch", 0);
		ozra_host::set_option_flags(0);
		ozra_host::set_verbose(false);
	}

	void start_radar(eltasim::Options o = quiet_radar(), eltasim::Scenario s = {})
	{
		sim_ = std::make_unique<eltasim::Simulator>(std::move(o), std::move(s));
		ASSERT_EQ(sim_->start(), 0);
	}

	/* Starts device 00a1 against the radar; extra settings follow the three required ones. */
	void start_device(const ozra_host::Settings &extra = {{"GEO_POSITION", "[32.0, 35.0]"}},
		bool wait_ready = true)
	{
		// The TCP port is known only once the simulator runs. The extra settings come last, and
		// udp_port_ is read here, so a test that wants another UDP port changes it beforehand.
		ozra_host::Settings settings = {{"DEVIP", "127.0.0.1"},
			{"HTTP_PORT", std::to_string(sim_->port())}, {"UDP_LISTEN_PORT", udp_port_}};
		settings.insert(settings.end(), extra.begin(), extra.end());
		// Created before the device starts, so that the first log lines and events are not missed.
		if (rec_ == nullptr) {
			rec_ = std::make_unique<Recorder>("00a1");
		}
		// Tests in which start has to fail pass wait_ready as false, since the session they would
		// wait for never comes up.
		ozra_test::start_elta_device(dev_, *sim_, settings, "00a1", wait_ready);
	}

	/* Sends one report and waits until the host has the events it must produce. */
	void report(const std::vector<Track> &tracks, size_t events_after, Channel ch = Channel::UDP)
	{
		// events_after is the total since the recorder was created, not the number this report
		// adds: two tracks sent after six events wait for 8.
		ASSERT_EQ(sim_->send_track_report(tracks, ch).rc, 0);
		ASSERT_TRUE(rec_->wait_events(events_after)) << rec_->log();
	}

	// Chosen anew for each test, as each has its own fixture object.
	std::string udp_port_ = std::to_string(free_udp_port());
	std::unique_ptr<eltasim::Simulator> sim_;
	std::unique_ptr<Recorder> rec_;
	// Declared last and so destroyed first, the same order that TearDown uses.
	std::unique_ptr<ozra_host::Device> dev_;
};

TEST_F(RadarSession, HandshakeAndAcknowledgements)
{
	eltasim::Options o = quiet_radar();
	// The simulator's acknowledgement mode; the statuses below pass their ack_req value by hand.
	o.ack_req = eltasim::AckReqMode::ALTERNATE;
	start_radar(o);
	start_device();

	auto controls = sim_->controls();
	// Starting the device waited for the session to be ready, so the messages of the handshake can
	// be read at once.
	ASSERT_EQ(controls.size(), 1u);
	const auto &c = controls[0];
	EXPECT_EQ(c.rx.hdr.code, 0xCEF00016u);
	// The size counts the 16-byte header as well, so 124 means a body of 108 bytes.
	EXPECT_EQ(c.rx.hdr.size, 124u);
	EXPECT_EQ(c.body.wave_form, 8u);
	EXPECT_EQ(c.body.scan_beam_end, 7u);
	EXPECT_EQ(c.body.near_rng_start, 30u);
	EXPECT_EQ(c.body.far_rng_end, 2000u);
	EXPECT_EQ(c.body.frequency_control_center, 10340u);
	EXPECT_EQ(c.body.frequency_control_sweep_mode, 3u);
	EXPECT_EQ(c.body.gps_enable, 1u);
	EXPECT_EQ(c.body.smc_ctrl, 1u);
	// The control message tells the radar which UDP port to send its reports to, so it has to
	// match the configured one.
	EXPECT_EQ(std::to_string(c.body.in_port), udp_port_);
	EXPECT_EQ(c.udp_host, "127.0.0.1");
	EXPECT_TRUE(c.udp_accepted);

	auto requests = sim_->track_requests();
	ASSERT_EQ(requests.size(), 1u);
	// A 16-byte header and 8 bytes of body.
	EXPECT_EQ(requests[0].rx.hdr.size, 24u);
	EXPECT_EQ(requests[0].rx.hdr.ser_num, 1u);
	EXPECT_EQ(requests[0].body.reset, 0u);
	EXPECT_EQ(requests[0].body.db_refresh, 1u);

	/* Every status is acknowledged, ack_req 0 too, whichever channel brings it. */
	ASSERT_EQ(sim_->send_status(1, Channel::TCP), 0);
	ASSERT_EQ(sim_->send_status(0, Channel::TCP), 0);
	ASSERT_EQ(sim_->send_status(0, Channel::UDP), 0);
	// Acknowledgements arrive on another thread's time, so the test waits for them before it looks
	// at their content.
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) { return s.acks >= 3; }, 5s));
	for (const auto &ack : sim_->acks()) {
		EXPECT_TRUE(ack.mismatches.empty()) << testing::PrintToString(ack.mismatches);
		EXPECT_EQ(ack.body.ack_req, 1u);
		EXPECT_EQ(ack.body.frequency_spare, 0u);
	}
	auto summary = sim_->summary();
	// The wait above accepts three or more; this rules out a surplus one.
	EXPECT_EQ(summary.acks, 3u);
	EXPECT_EQ(summary.protocol_errors, 0u);
}

TEST_F(RadarSession, TracksDriveTargetsAndEvents)
{
	start_radar();
	// The create and delete lines counted below are debug output.
	ozra_host::set_module_debug("radwatch", 8);
	// The 7 is not a string: it is left out with the one warning counted below, and the other two
	// devices become the witnesses.
	start_device({{"GEO_POSITION", "[32.0, 35.0]"}, {"ASSOCIATED_DEVICES", "[\"00b1\", 7, \"00b2\"]"}});

	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1);
	auto e = rec_->events()[0];
	EXPECT_EQ(e.source, 3);
	EXPECT_EQ(e.code, 81);
	// The length of a UUID in text form.
	EXPECT_EQ(e.context.size(), 36u);
	std::vector<std::string> names;
	for (const auto &c : e.classifiers) {
		names.push_back(c.name);
	}
	// Comparing whole vectors fixes the order of the classifiers as well as their names.
	EXPECT_EQ(names, (std::vector<std::string>{"EVENT-SOURCE", "EVENT-DESTINATION", "GEO-target",
		"GEO-lat", "GEO-lng", "GEO-Elta-type", "GEO-Elta-type-confidence", "GEO-Elta-target",
		"GEO-Elta-target-confidence", "message"}));
	EXPECT_EQ(classifier(e, "EVENT-SOURCE"), value("sensor"));
	EXPECT_EQ(classifier(e, "EVENT-DESTINATION"), value("1"));
	EXPECT_EQ(classifier(e, "GEO-lat"), value("31.995508"));
	EXPECT_EQ(classifier(e, "GEO-lng"), value("35.010593"));
	EXPECT_EQ(classifier(e, "GEO-Elta-type"), value("HUMAN"));
	EXPECT_EQ(classifier(e, "GEO-Elta-type-confidence"), value("TENTATIVE"));
	EXPECT_EQ(classifier(e, "GEO-Elta-target"), value("MAN"));
	EXPECT_EQ(classifier(e, "GEO-Elta-target-confidence"), value("0.750000"));
	EXPECT_EQ(classifier(e, "message"), "{\"text\":\"MAN\"}");
	EXPECT_EQ(e.witnesses, (std::vector<std::string>{"00b1", "00b2"}));
	EXPECT_EQ(e.snapshots, (std::vector<std::pair<std::string, int>>{{"00b1", 0}, {"00b2", 0}}));
	// This is the warning about the 7 in ASSOCIATED_DEVICES.
	EXPECT_EQ(rec_->count("[WARNING]"), 1u) << rec_->log();
	EXPECT_EQ(rec_->count("UDP port bound: " + udp_port_ + "\n"), 1u) << rec_->log();

	/* {"value":"target","inited_at":"<13 digits>","created":"<13 digits>"} */
	std::string target = classifier(e, "GEO-target");
	const std::string head = "{\"value\":\"target\",\"inited_at\":\"";
	const std::string middle = "\",\"created\":\"";
	// The length is checked first, so that the fixed offsets used below stay inside the string.
	// The last 2 covers the closing quote and brace.
	ASSERT_EQ(target.size(), head.size() + 13 + middle.size() + 13 + 2) << target;
	ASSERT_EQ(target.substr(0, head.size()), head) << target;
	ASSERT_EQ(target.substr(head.size() + 13, middle.size()), middle) << target;
	ASSERT_EQ(target.substr(target.size() - 2), "\"}") << target;
	const std::string inited_at = target.substr(head.size(), 13);
	const std::string created = target.substr(head.size() + 13 + middle.size(), 13);
	EXPECT_EQ(inited_at.find_first_not_of("0123456789"), std::string::npos) << target;
	// Comparing text gives the numeric order here, because both strings have 13 digits.
	EXPECT_LE(inited_at, created);
	// The event's time in milliseconds: 1700000000 s and 123456 us would give 1700000000123.
	EXPECT_EQ(created, std::to_string(e.created.tv_sec * 1000 + e.created.tv_usec / 1000));

	/* An update keeps the target: same UUID and creation time; other words. */
	Track upd = make_track(1, eltasim::DB_ACTION_UPDATE);
	// Values unlike those of the first report, so the new words can only come from this update.
	upd.type = 1;
	upd.type_confidence = 99;
	upd.trg_type = 0;
	report({upd}, 2);
	e = rec_->events()[1];
	const std::string first_context = rec_->events()[0].context;
	EXPECT_EQ(e.context, first_context);
	// The time of the target's creation stays, while the event around it is a new one.
	EXPECT_NE(classifier(e, "GEO-target").find("\"inited_at\":\"" + inited_at + "\""), std::string::npos);
	EXPECT_EQ(classifier(e, "GEO-Elta-type"), value("UNKNOWN"));
	EXPECT_EQ(classifier(e, "GEO-Elta-type-confidence"), value("CONFIRM"));
	EXPECT_EQ(classifier(e, "GEO-Elta-target"), value("UNKNOWN"));
	EXPECT_EQ(classifier(e, "message"), "{\"text\":\"UNKNOWN\"}");

	/* A creation for a known id replaces the target. */
	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 3);
	const std::string replaced_context = rec_->events()[2].context;
	// A new context shows a new target, although the radar's id is the same. The log counts below
	// agree: one deletion, and a second creation.
	EXPECT_NE(replaced_context, first_context);
	EXPECT_EQ(rec_->count("Delete target: 1\n"), 1u);
	EXPECT_EQ(rec_->count("Create target: 1\n"), 2u);

	/* Deletions push nothing; an update after a deletion starts a new target silently. */
	report({make_track(1, eltasim::DB_ACTION_DELETE), make_track(6, eltasim::DB_ACTION_DELETE),
		make_track(1, eltasim::DB_ACTION_UPDATE)}, 4);
	// Of the three tracks only the last gives an event, so the total rises from 3 to 4.
	e = rec_->events()[3];
	EXPECT_NE(e.context, replaced_context);
	EXPECT_EQ(rec_->count("Delete target: 1\n"), 2u);
	// Deleting an id that is not known leaves no trace in the log.
	EXPECT_EQ(rec_->count("Delete target: 6"), 0u);
	// Still 2: the target made by the update has no creation line of its own.
	EXPECT_EQ(rec_->count("Create target: 1\n"), 2u);

	/* An update of an unknown id creates it; the next update finds it. */
	report({make_track(5, eltasim::DB_ACTION_UPDATE)}, 5);
	report({make_track(5, eltasim::DB_ACTION_UPDATE)}, 6);
	// The same context means that the second update found the target the first one made.
	EXPECT_EQ(rec_->events()[5].context, rec_->events()[4].context);

	/* An empty report changes nothing; the words of the other kinds, in track order. */
	ASSERT_EQ(sim_->send_track_report({}).rc, 0);
	Track animal = make_track(20, eltasim::DB_ACTION_CREATE);
	animal.trg_type = 1;
	Track vehicle = make_track(21, eltasim::DB_ACTION_CREATE);
	vehicle.type = 2;
	vehicle.trg_type = 3;
	report({animal, vehicle}, 8);
	auto events = rec_->events();
	ASSERT_EQ(events.size(), 8u);
	EXPECT_EQ(classifier(events[6], "GEO-Elta-target"), value("ANIMAL"));
	EXPECT_EQ(classifier(events[7], "GEO-Elta-type"), value("TRANSPORT"));
	EXPECT_EQ(classifier(events[7], "message"), "{\"text\":\"VEHICLE\"}");
	EXPECT_TRUE(rec_->wait_log("Got track report (0 tracks)"));
	// The device's own count agrees with the recorder's.
	EXPECT_EQ(dev_->events(), 8u);
}

// One row of the coordinate test: an offset setting and the position expected for the same track.
struct WorkedExample {
	const char *name;
	const char *north_offset; /* nullptr: no setting */
	const char *lat;
	const char *lng;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const WorkedExample &w, std::ostream *os)
{
	*os << w.name;
}

// Takes the radar and device helpers from RadarSession and the row from the parameter interface.
class RadarWorkedExample : public RadarSession, public ::testing::WithParamInterface<WorkedExample> {};

TEST_P(RadarWorkedExample, EventCoordinates)
{
	ozra_host::Settings extra = {{"GEO_POSITION", "[32.0, 35.0]"}};
	// A missing setting and the unreadable "abc" are separate rows, and both must give the
	// unrotated position.
	if (GetParam().north_offset != nullptr) {
		extra.push_back({"ELTA_NORTH_OFFSET", GetParam().north_offset});
	}
	start_radar();
	start_device(extra);

	// From 32, 35 the unrotated track lies about 1000 m east and 500 m south: 500 m is 0.004492
	// degrees of latitude, and 1000 m is 0.010593 degrees of longitude after division by cos 32. A
	// quarter turn makes this 1000 m north and 500 m east, hence 32.008983 and 35.005296.
	report({make_track(1, eltasim::DB_ACTION_CREATE, 1000.0f, 500.0f)}, 1);
	EXPECT_EQ(classifier(rec_->events()[0], "GEO-lat"), value(GetParam().lat));
	EXPECT_EQ(classifier(rec_->events()[0], "GEO-lng"), value(GetParam().lng));
}

INSTANTIATE_TEST_SUITE_P(NorthOffsets, RadarWorkedExample,
	::testing::Values(WorkedExample{"None", nullptr, "31.995508", "35.010593"},
		WorkedExample{"QuarterTurn", "1.5707963267948966", "32.008983", "35.005296"},
		WorkedExample{"NotANumber", "abc", "31.995508", "35.010593"}),
	[](const ::testing::TestParamInfo<WorkedExample> &info) { return std::string(info.param.name); });

/* The inited_at and created milliseconds of an event's GEO-target. */
std::pair<long long, long long> target_times(const ozra_host::AuditEntry &e)
{
	std::string target = classifier(e, "GEO-target");
	size_t i = target.find("\"inited_at\":\"");
	size_t c = target.find("\"created\":\"");

	if (i == std::string::npos || c == std::string::npos) {
		ADD_FAILURE() << target;
		return {0, 0};
	}
	return {std::stoll(target.substr(i + 13, 13)), std::stoll(target.substr(c + 11, 13))};
}

/*
 * Wall time stepped +3 h, then back 4 h, while five targets are tracked: no
 * target goes or changes its UUID, and every event's created is its own
 * wall time and lies after its target's inited_at by no more than the
 * target's true age.
 */
TEST_F(RadarSession, WallClockStepsKeepTargetsAndTheirTimes)
{
	if (!ozra_test::clock_shim_active()) {
		ozra_test::rerun_under_clock_shim(OZRA_CLOCK_SHIM);
		return;
	}
	const double steps[] = {0, 3 * 3600, -4 * 3600};
	auto started = std::chrono::steady_clock::now();
	size_t events = 0;

	start_radar();
	start_device();
	for (double step : steps) {
		ozra_test::clock_shim_step(step);
		std::vector<Track> tracks;
		for (uint32_t id = 1; id <= 5; id++) {
			tracks.push_back(make_track(id, events == 0 ? eltasim::DB_ACTION_CREATE
				: eltasim::DB_ACTION_UPDATE));
		}
		events += tracks.size();
		report(tracks, events);
		auto now = std::chrono::system_clock::now().time_since_epoch();
		long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
		for (size_t k = events - 5; k < events; k++) {
			EXPECT_NEAR((double)target_times(rec_->events()[k]).second, (double)now_ms, 5000.0);
		}
	}

	auto evs = rec_->events();
	ASSERT_EQ(evs.size(), 15u);
	long long age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - started).count();
	for (size_t k = 0; k < evs.size(); k++) {
		SCOPED_TRACE(k);
		auto [inited_at, created] = target_times(evs[k]);
		EXPECT_EQ(evs[k].context, evs[k % 5].context);
		EXPECT_GE(created, inited_at);
		EXPECT_LE(created - inited_at, age_ms + 1);
	}
	EXPECT_FALSE(rec_->logged("Target outdated")) << rec_->log();
}

TEST_F(RadarSession, PositionComesFromCompass)
{
	eltasim::Scenario s;
	// A latitude of 0 is a real place on the equator, so it must not be taken for an unknown
	// position by itself.
	s.lat = 0.0;
	s.lon = 35.5;
	start_radar(quiet_radar(), s);
	ozra_host::set_module_debug("radwatch", 8);
	// No GEO_POSITION here, so the compass is the one source of a position.
	start_device({});

	const std::string no_position = "Radar does not have geo position. Skipping events creation";
	ASSERT_EQ(sim_->send_track_report({make_track(1, eltasim::DB_ACTION_CREATE)}).rc, 0);
	// The second argument is the number of matching lines to wait for, so the later wait for 2
	// needs a new line.
	ASSERT_TRUE(rec_->wait_log(no_position, 1));

	/* A compass report at 0, 0 leaves the position unknown. */
	std::vector<uint8_t> zero(16 + 344, 0);
	// The header starts with the message code and the total size, here 360. They are copied in the
	// machine's own byte order.
	const uint32_t head[2] = {0xCEF00020, 16 + 344};
	memcpy(zero.data(), head, sizeof(head));
	ASSERT_EQ(sim_->send_raw(Channel::TCP, zero), 0);
	ASSERT_EQ(sim_->send_track_report({make_track(1, eltasim::DB_ACTION_UPDATE)}).rc, 0);
	ASSERT_TRUE(rec_->wait_log(no_position, 2));

	/* Latitude 0 with longitude 35.5 is a position. */
	ASSERT_EQ(sim_->send_compass(Channel::TCP), 0);
	// The compass travels over TCP and the report over UDP, so without this wait the report could
	// be handled first.
	ASSERT_TRUE(rec_->wait_log("Got digital compass results. Lat: 0.000000, Lon: 35.500000"));
	// A total of 1 shows that the two reports sent without a position gave no events.
	report({make_track(1, eltasim::DB_ACTION_UPDATE)}, 1);
	EXPECT_EQ(classifier(rec_->events()[0], "GEO-lat"), value("-0.004492"));
	// At latitude 0 the cosine is 1, so 1000 m east is 0.008983 degrees, less than the 0.010593 at
	// latitude 32.
	EXPECT_EQ(classifier(rec_->events()[0], "GEO-lng"), value("35.508983"));
	EXPECT_EQ(rec_->event_count(), 1u);
}

TEST_F(RadarSession, IgnoresDatagramsThatAreNotMessagesOfTheRadar)
{
	start_radar();
	ozra_host::set_module_debug("radwatch", 8);
	start_device();

	Fault f;
	for (FaultKind kind : {FaultKind::FOREIGN_SENDER, FaultKind::OVERSIZE, FaultKind::SHORT,
		     FaultKind::INVALID_TRACKS, FaultKind::UNKNOWN_CODE}) {
		f.kind = kind;
		f.length = 10;
		ASSERT_EQ(sim_->inject(f), 0) << eltasim::fault_name(kind);
	}
	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1);
	EXPECT_EQ(rec_->event_count(), 1u);
	EXPECT_EQ(rec_->count("Wrong size of the messge from UDP: 1600 bytes"), 1u) << rec_->log();
	EXPECT_EQ(rec_->count("Too short message from UDP: 10 bytes"), 1u);
	EXPECT_EQ(rec_->count("Create target: 1\n"), 1u);
	EXPECT_EQ(rec_->count("Create target:"), 1u);
	EXPECT_EQ(rec_->count("Update target:"), 0u);

	/* More tracks claimed than a report holds: the ten it holds count. */
	f.kind = FaultKind::TOO_MANY_TRACKS;
	f.n_tracks = 11;
	f.channel = Channel::UDP;
	ASSERT_EQ(sim_->inject(f), 0);
	ASSERT_TRUE(rec_->wait_events(11)) << rec_->log();
	EXPECT_TRUE(rec_->wait_log("Track report claims 11 tracks"));
	EXPECT_FALSE(dev_->returned());

	/* Said once per connection; the count comes when the connection ends. */
	f.n_tracks = 12;
	ASSERT_EQ(sim_->inject(f), 0);
	ASSERT_TRUE(rec_->wait_events(21)) << rec_->log();
	EXPECT_EQ(rec_->count("Track report claims"), 1u);
	dev_->stop();
	ASSERT_TRUE(dev_->join(5s));
	EXPECT_TRUE(rec_->logged("had 2 track reports that claimed more tracks than they held"))
		<< rec_->log();
}

/*
 * Repeated and late datagrams, as a table of datagram sequences: a datagram
 * equal to one of the last 64 is dropped; once the radar's ser_num grew, a
 * report older than the newest (serial arithmetic, across the wrap) is
 * dropped; a constant ser_num drops nothing but repeats. Each sequence ends
 * with a report of target 99 that must give an event, so that the count of
 * the sequence's events is complete; each runs on a connection of its own,
 * and the drops are counted when it ends.
 */
TEST_F(RadarSession, RepeatedAndLateDatagramsAreDropped)
{
	enum { C = eltasim::DB_ACTION_CREATE, U = eltasim::DB_ACTION_UPDATE, D = eltasim::DB_ACTION_DELETE };
	struct Datagram {
		uint32_t ser_num;
		uint32_t action;     /* of target 1 */
		float x;
		int repeat_of = -1;  /* the datagram at this index again, byte for byte */
	};
	struct Case {
		const char *name;
		std::vector<Datagram> sequence;
		size_t events;       /* of target 1 */
		size_t repeats;
		size_t late;
	};
	std::vector<Datagram> twice;
	for (uint32_t i = 0; i < 11; i++) {
		twice.push_back({i + 1, i == 0 ? (uint32_t)C : (uint32_t)U, 1000.0f + (float)i});
		twice.push_back({0, 0, 0, (int)(2 * i)});
	}
	const Case cases[] = {
		{"a create twice", {{1, C, 1000}, {0, 0, 0, 0}}, 1, 1, 0},
		{"a create and ten updates, each twice", twice, 11, 11, 0},
		{"an update after the delete", {{1, C, 1000}, {3, D, 1000}, {2, U, 1001}}, 1, 0, 1},
		{"a late update", {{1, C, 1000}, {2, U, 1001}, {4, U, 1003}, {3, U, 1002}, {5, U, 1004}},
			4, 0, 1},
		{"a constant ser_num", {{7, C, 1000}, {7, U, 1001}, {7, U, 1000}, {0, 0, 0, 1}}, 3, 1, 0},
		{"numbers that wrap", {{0xFFFFFFFE, C, 1000}, {0xFFFFFFFF, U, 1001}, {0, U, 1002},
			{1, U, 1003}, {0xFFFFFFFF, U, 1004}}, 4, 0, 1},
		{"a repeat beyond the last 64 is taken", {}, 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<Datagram> seq = c.sequence;
		size_t want = c.events;
		if (seq.empty()) {
			/* 65 updates after the create, then the first update again: no longer remembered. */
			for (uint32_t i = 0; i < 66; i++) {
				seq.push_back({0, i == 0 ? (uint32_t)C : (uint32_t)U, 1000.0f + (float)i});
			}
			seq.push_back({0, 0, 0, 1});
			want = 67;
		}
		start_radar();
		start_device();
		std::vector<eltasim::Bytes> sent;
		for (const Datagram &d : seq) {
			eltasim::Bytes bytes;
			if (d.repeat_of >= 0) {
				bytes = sent[(size_t)d.repeat_of];
			} else {
				eltasim::TrackReport r;
				r.n_tracks = 1;
				r.tracks = {make_track(1, d.action, d.x)};
				bytes = eltasim::encode_track_report_msg(1, d.ser_num, r);
			}
			sent.push_back(bytes);
			ASSERT_EQ(sim_->send_raw(Channel::UDP, bytes), 0);
		}
		eltasim::TrackReport last;
		last.n_tracks = 1;
		last.tracks = {make_track(99, C)};
		uint32_t last_ser = seq.back().repeat_of >= 0 ? seq[(size_t)seq.back().repeat_of].ser_num
			: seq.back().ser_num;
		for (const Datagram &d : seq) {
			if (d.repeat_of < 0 && (int32_t)(d.ser_num - last_ser) > 0) {
				last_ser = d.ser_num;
			}
		}
		ASSERT_EQ(sim_->send_raw(Channel::UDP, eltasim::encode_track_report_msg(1, last_ser + 1,
			last)), 0);
		ASSERT_TRUE(rec_->wait_events(want + 1)) << rec_->log();
		std::this_thread::sleep_for(50ms);

		auto evs = rec_->events();
		EXPECT_EQ(evs.size(), want + 1);
		std::set<std::string> uuids;
		for (const auto &e : evs) {
			uuids.insert(e.context);
		}
		EXPECT_EQ(uuids.size(), 2u) << "target 1 keeps one UUID";
		EXPECT_EQ(rec_->count("repeats one of the last 64"), c.repeats > 0 ? 1u : 0u) << rec_->log();
		EXPECT_EQ(rec_->count("late reports are counted"), c.late > 0 ? 1u : 0u);
		dev_->stop();
		ASSERT_TRUE(wait_until([&] { return dev_->returned(); }, 5s));
		if (c.repeats + c.late > 0) {
			EXPECT_TRUE(rec_->logged("dropped " + std::to_string(c.repeats) + " repeated datagrams and "
				+ std::to_string(c.late) + " late track reports")) << rec_->log();
		}
		dev_.reset();
		sim_->stop();
		rec_.reset();
	}
}

/*
 * A radar of the test's own that takes the connection, then floods statuses
 * and reads nothing, so that the acknowledgements fill both buffers and the
 * device waits to send: a stop returns within 200 ms, and what the device
 * wrote is whole messages only.
 */
TEST_F(RadarSession, StopFromAnotherThreadWhileTheRadarReadsNothing)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	int small = 4096;
	struct sockaddr_in sa = {};
	socklen_t len = sizeof(sa);
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
	ASSERT_EQ(bind(lfd, (struct sockaddr *)&sa, sizeof(sa)), 0);
	ASSERT_EQ(listen(lfd, 1), 0);
	ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&sa, &len), 0);

	start_radar();
	rec_ = std::make_unique<Recorder>("00a1");
	ozra_test::start_elta_device(dev_, *sim_, {{"DEVIP", "127.0.0.1"},
		{"HTTP_PORT", std::to_string(ntohs(sa.sin_port))}, {"UDP_LISTEN_PORT", udp_port_},
		{"GEO_POSITION", "[32.0, 35.0]"}}, "00a1", false);
	struct pollfd p = {lfd, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 5000), 1);
	int radar = accept(lfd, nullptr, nullptr);
	ASSERT_GE(radar, 0);
	close(lfd);

	/* Statuses until the device has stopped reading them for 300 ms: it waits in a send. */
	eltasim::Status st;
	st.ack_req = 1;
	eltasim::Bytes status = eltasim::encode_status_msg(1, 1, st);
	auto end = std::chrono::steady_clock::now() + 10s;
	auto last_progress = std::chrono::steady_clock::now();
	size_t off = 0;
	while (std::chrono::steady_clock::now() - last_progress < 300ms) {
		ASSERT_LT(std::chrono::steady_clock::now(), end) << "the device kept reading";
		ssize_t n = send(radar, status.data() + off, status.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n > 0) {
			off = (off + (size_t)n) % status.size();
			last_progress = std::chrono::steady_clock::now();
		} else {
			std::this_thread::sleep_for(5ms);
		}
	}
	EXPECT_FALSE(dev_->returned());

	auto t0 = std::chrono::steady_clock::now();
	dev_->stop();
	ASSERT_TRUE(dev_->join(5s));
	EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - t0).count(), 200);
	dev_.reset();

	/*
	 * Everything the device wrote, to its end: whole messages, or whole ones and the first part
	 * of one that the device gave up on, the connection then reset rather than closed.
	 */
	std::vector<uint8_t> got;
	uint8_t buf[65536];
	bool reset = false;
	end = std::chrono::steady_clock::now() + 5s;
	for (;;) {
		ASSERT_LT(std::chrono::steady_clock::now(), end);
		struct pollfd rp = {radar, POLLIN, 0};
		if (poll(&rp, 1, 1000) != 1) {
			break;
		}
		ssize_t n = recv(radar, buf, sizeof(buf), 0);
		if (n <= 0) {
			reset = n < 0 && errno == ECONNRESET;
			break;
		}
		got.insert(got.end(), buf, buf + n);
	}
	close(radar);
	size_t pos = 0;
	size_t messages = 0;
	while (pos + 8 <= got.size()) {
		uint32_t size;
		memcpy(&size, got.data() + pos + 4, sizeof(size));
		ASSERT_GE(size, 16u);
		pos += size;
		messages++;
	}
	EXPECT_TRUE(pos == got.size() || reset) << "a message cut short after " << messages
		<< " whole ones, and the connection closed";
	EXPECT_GT(messages, 2u);
	EXPECT_TRUE(rec_->count("Failed to send msg") == 0) << rec_->log();
}

/* A datagram's body is taken by the datagram's length, not by the size in its header. */
TEST_F(RadarSession, DatagramBodyFollowsItsLength)
{
	start_radar();
	start_device();

	eltasim::TrackReport r;
	r.n_tracks = 2;
	r.tracks = {make_track(1, eltasim::DB_ACTION_CREATE), make_track(2, eltasim::DB_ACTION_CREATE)};
	eltasim::Bytes datagram = eltasim::encode_track_report_msg(0, 0, r);
	// A 16-byte header, 12 bytes ahead of the tracks and two tracks of 88 bytes make 204 bytes.
	datagram.resize(16 + 12 + 2 * 88);
	// A size of 24 would leave a body of 8 bytes, too short even for the part ahead of the tracks.
	// Both events can arrive only if the real length counts.
	eltasim::set_header_size(datagram, 24);
	ASSERT_EQ(sim_->send_raw(Channel::UDP, datagram), 0);
	ASSERT_TRUE(rec_->wait_events(2)) << rec_->log();
}

TEST_F(RadarSession, ReconnectsAfterDropAndKeepsTargets)
{
	start_radar();
	start_device();

	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1);
	Fault drop;
	drop.kind = FaultKind::DROP;
	ASSERT_EQ(sim_->inject(drop), 0);
	// Waits for the whole second handshake, not just for the connection, so the next report meets
	// a working session.
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) {
		return s.connections == 2 && s.session_ready;
	}, 5s));
	// The control message and the track request go out again on the new connection.
	EXPECT_EQ(sim_->controls().size(), 2u);
	EXPECT_EQ(sim_->track_requests().size(), 2u);

	report({make_track(1, eltasim::DB_ACTION_UPDATE)}, 2);
	// The same context shows that the target outlived the lost connection.
	EXPECT_EQ(rec_->events()[1].context, rec_->events()[0].context);
}

TEST_F(RadarSession, FailedReconnectionEndsStart)
{
	start_radar();
	start_device();

	Fault refuse;
	refuse.kind = FaultKind::REFUSE;
	refuse.seconds = 30;
	Fault drop;
	drop.kind = FaultKind::DROP;
	// Refusal has to be in force before the drop, or the device could reconnect in between. Its 30
	// seconds outlast the 5 seconds allowed for the join.
	ASSERT_EQ(sim_->inject(refuse), 0);
	ASSERT_EQ(sim_->inject(drop), 0);

	ASSERT_TRUE(dev_->join(5000ms));
	EXPECT_EQ(dev_->start_result(), -1);
	EXPECT_NE(rec_->log().find("Unable to connect to 127.0.0.1:"), std::string::npos) << rec_->log();

	/* The UDP socket stays open until destroy. */
	size_t fds = open_fd_count();
	// The fall by exactly one descriptor is the UDP socket.
	dev_->destroy();
	EXPECT_EQ(open_fd_count(), fds - 1);
}

TEST_F(RadarSession, StopFromAnotherThreadEndsASilentSession)
{
	start_radar();
	start_device();

	// Null frames are what the host gets while the radar is silent; three of them show that the
	// loop is turning.
	ASSERT_TRUE(wait_until([&] { return dev_->null_frames() >= 3; }, 5s));
	EXPECT_EQ(dev_->frames(), dev_->null_frames());
	dev_->stop();
	// The short limit shows that stop does not wait for the radar to send something.
	ASSERT_TRUE(dev_->join(1000ms));
	// A requested stop gives 0, while a failed reconnection gives -1.
	EXPECT_EQ(dev_->start_result(), 0);
}

TEST_F(RadarSession, DumpsMessagesWhileDebugging)
{
	// Both switches are set before the device starts, so the dumps include the handshake.
	ozra_host::set_option_flags(OZRA_OPT_FLAG_DEBUG_DEVICES);
	ozra_host::set_verbose(true);
	start_radar();
	start_device();

	// The track request comes after the control message, so once its dump is there the one checked
	// next is there as well.
	ASSERT_TRUE(wait_until([&] {
		return rec_->verbose().find("[000000a1] Send to TCP: 'HEADER. code: 0xcef00010, size: 24")
			!= std::string::npos;
	}, 5s)) << rec_->verbose();
	EXPECT_NE(rec_->verbose().find("[000000a1] Send to TCP: 'HEADER. code: 0xcef00016, size: 124, "
		"time: 0, ser_num: 0\nELTA_MSG_CONTROL:\n"), std::string::npos);

	ASSERT_EQ(sim_->send_status(1, Channel::TCP), 0);
	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1);
	// The count covers the whole session, so the later wait for a second acknowledgement asks for
	// 2.
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) { return s.acks >= 1; }, 5s));
	// This copy is also the reference for the end of the test: nothing may be added to it after
	// the dumps are switched off.
	std::string text = rec_->verbose();
	EXPECT_NE(text.find("[000000a1] Received from TCP: 'HEADER. code: 0xcef00003"), std::string::npos);
	EXPECT_NE(text.find("[000000a1] Send to TCP: 'HEADER. code: 0xcef00011, size: 112"), std::string::npos);
	EXPECT_NE(text.find("[000000a1] Received from UDP: 'HEADER. code: 0xcef00008"), std::string::npos);
	EXPECT_NE(text.find("\ttrack[0].id_target:\t1\n"), std::string::npos);

	/* Switched off: the session goes on without dumps. */
	EXPECT_EQ(dev_->control_debug(false), 0);
	ASSERT_EQ(sim_->send_status(0, Channel::TCP), 0);
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) { return s.acks >= 2; }, 5s));
	report({make_track(1, eltasim::DB_ACTION_UPDATE)}, 2);
	// A status, its acknowledgement and a report have passed since, and none of them left a dump.
	EXPECT_EQ(rec_->verbose(), text);
}

TEST_F(RadarSession, UnboundUdpPortLeavesTcpReports)
{
	// Just below the range 1025..65535 in which init lets a port be bound.
	udp_port_ = "1024";
	start_radar();
	start_device();

	// The radar is still told the configured number, although nothing listens on it.
	EXPECT_EQ(sim_->controls()[0].body.in_port, 1024u);
	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1, Channel::TCP);
}

TEST_F(RadarSession, UdpPortInUseFailsStart)
{
	int taken = socket(AF_INET, SOCK_DGRAM, 0);
	// The zeroed address means all interfaces and port 0, so the kernel picks the port that
	// getsockname reads back.
	struct sockaddr_in sa {};
	socklen_t len = sizeof(sa);
	sa.sin_family = AF_INET;
	ASSERT_EQ(bind(taken, (struct sockaddr *)&sa, sizeof(sa)), 0);
	getsockname(taken, (struct sockaddr *)&sa, &len);
	udp_port_ = std::to_string(ntohs(sa.sin_port));

	start_radar();
	// The session never becomes ready, so there is nothing to wait for.
	start_device({}, false);
	ASSERT_TRUE(dev_->join(5000ms));
	EXPECT_EQ(dev_->start_result(), -1);
	EXPECT_NE(rec_->log().find("Cannot bind UDP socket (port " + udp_port_ + "): Address already in use"),
		std::string::npos) << rec_->log();
	// The UDP port is bound before the radar is contacted, so the radar sees no connection.
	EXPECT_EQ(sim_->summary().connections, 0u);
	close(taken);
}

/* Debug switching and stop from other threads while the loop works through traffic. */
TEST_F(RadarSession, ControlAndStopFromOtherThreads)
{
	eltasim::Options o = quiet_radar();
	// A status every 10 ms keeps the loop receiving and acknowledging while the other threads call
	// in.
	o.status_interval = 0.01;
	start_radar(o);
	ozra_host::set_verbose(true);
	start_device();

	std::thread reporter([&] {
		// Fifty updates spread over at least 100 ms, cycling through the ids 100 to 104.
		for (uint32_t i = 0; i < 50; i++) {
			sim_->send_track_report({make_track(100 + i % 5, eltasim::DB_ACTION_UPDATE)});
			std::this_thread::sleep_for(2ms);
		}
	});
	// The last pass has i = 199, which is odd, so debugging ends switched off.
	for (int i = 0; i < 200; i++) {
		dev_->control_debug(i % 2 == 0);
		dev_->stats(OZRA_STREAM_LOW);
	}
	// The reporter uses the simulator, so it has to finish before the test ends; a joinable thread
	// that is destroyed would end the program.
	reporter.join();
	std::thread stopper([&] { dev_->stop(); });
	stopper.join();
	ASSERT_TRUE(dev_->join(5000ms));
	EXPECT_EQ(dev_->start_result(), 0);
}

/* Takes a minute of real time: ctest label "slow". */
class RadarSessionSlow : public RadarSession {};

TEST_F(RadarSessionSlow, RestartsAfterSixtySecondsOfSilence)
{
	start_radar();
	start_device();

	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1);
	// The silence lasts 60 seconds, which leaves 15 for the reconnection and the handshake.
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) {
		return s.connections == 2 && s.session_ready;
	}, 75s)) << rec_->log();
	EXPECT_EQ(rec_->count("No messages during 60 secs. Restarting."), 1u);
	EXPECT_EQ(sim_->controls().size(), 2u);
	EXPECT_EQ(sim_->track_requests().size(), 2u);

	report({make_track(1, eltasim::DB_ACTION_UPDATE)}, 2);
	// As after a dropped connection, the target is kept through the restart.
	EXPECT_EQ(rec_->events()[1].context, rec_->events()[0].context);
}

} // namespace
