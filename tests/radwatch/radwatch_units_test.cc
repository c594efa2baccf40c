/*
 * The target table, the track validity test, the event builder and one
 * session iteration, through the headers of the plug-in's units, against
 * the host's real hash container and audit log.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "log_capture.h"
#include "elta_wire.h"
#include "rw_events.h"
#include "rw_probe.h"
#include "rw_session.h"
#include "rw_targets.h"
#include "support.h"

namespace {

using ozra_test::LogCapture;

/* Polls until both descriptors are readable, at most 20 times 50 ms. */
bool wait_until_both_readable(struct pollfd fds[2])
{
	for (int i = 0; i < 20; i++) {
		if (poll(fds, 2, 50) == 2) {
			return true;
		}
	}
	return false;
}

/* An initialised instance whose table the tests fill; destroyed with everything left in it. */
class TargetTable : public ::testing::Test {
protected:
	void SetUp() override
	{
		baseline_ = ozra_host::live_allocations();
		cfg_ = ozra_host::make_category({{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"},
			{"UDP_LISTEN_PORT", "20021"}});
		ASSERT_EQ(rw_session_create(cfg_.get(), "00a1", &impl_), 0);
		dev_ = static_cast<rw_sensor *>(impl_);
	}
	void TearDown() override
	{
		rw_session_destroy(dev_);
		cfg_.reset();
		ozra_host::set_module_debug("radwatch", 0);
		EXPECT_EQ(ozra_host::live_allocations(), baseline_);
	}

	/*
	 * Adds a target stamped at last_updated_us (monotonic) and drops the test's reference; the
	 * table keeps its own.
	 */
	rw_target *add(uint32_t id, int64_t last_updated_us)
	{
		struct rw_targets_now now = rw_targets_read_clocks();
		rw_target *t = rw_targets_create(&dev_->targets, id, &now);
		EXPECT_NE(t, nullptr);
		rw_targets_touch(&dev_->targets, t, last_updated_us);
		ao2_t_ref(t, -1, "");
		return t;
	}

	/* Empties the table and its list. */
	void remove_all()
	{
		while (dev_->targets.oldest != nullptr) {
			rw_targets_remove(&dev_->targets, dev_->targets.oldest);
		}
	}

	/* The list from oldest to newest must hold the table's targets in order of last update. */
	void expect_list_in_order()
	{
		int n = 0;
		for (rw_target *t = dev_->targets.oldest; t != nullptr; t = t->newer) {
			if (t->older != nullptr) {
				EXPECT_LE(t->older->last_updated_us, t->last_updated_us);
			}
			EXPECT_EQ(find(t->target_id), t);
			n++;
		}
		EXPECT_EQ(n, ao2_container_count(dev_->targets.table));
	}

	rw_target *find(uint32_t id)
	{
		auto *t = static_cast<rw_target *>(
			ao2_t_find(dev_->targets.table, (const void *)(uintptr_t)id, OBJ_SEARCH_KEY, ""));
		if (t != nullptr) {
			ao2_t_ref(t, -1, "");
		}
		return t;
	}

	long baseline_ = 0;
	ozra_host::CategoryPtr cfg_;
	void *impl_ = nullptr;
	rw_sensor *dev_ = nullptr;
};

TEST_F(TargetTable, KeySearchUsesAll32Bits)
{
	const uint32_t ids[] = {1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
	rw_target *added[5];

	for (size_t i = 0; i < 5; i++) {
		added[i] = add(ids[i], rw_targets_read_clocks().mono_us);
	}
	for (size_t i = 0; i < 5; i++) {
		SCOPED_TRACE(ids[i]);
		EXPECT_EQ(find(ids[i]), added[i]);
	}
	EXPECT_EQ(find(0x80000002), nullptr);
	EXPECT_EQ(find(2), nullptr);

	rw_target probe {};
	probe.target_id = 0x80000001;
	auto *t = static_cast<rw_target *>(ao2_t_find(dev_->targets.table, &probe, OBJ_SEARCH_OBJECT, ""));
	EXPECT_EQ(t, added[3]);
	ao2_t_ref(t, -1, "");
}

TEST_F(TargetTable, SweepRemovesTargetsOlderThanTwoHours)
{
	const int64_t s = 1000000;
	int64_t now = rw_targets_read_clocks().mono_us;
	LogCapture log;

	ozra_host::set_module_debug("radwatch", 8);
	add(10, now - 7200 * s);
	add(11, now - 7200 * s - 1);
	add(0x80000005, now - 100000 * s);
	add(13, now);
	rw_targets_sweep(&dev_->targets, now);

	EXPECT_NE(find(10), nullptr);
	EXPECT_EQ(find(11), nullptr);
	EXPECT_EQ(find(0x80000005), nullptr);
	EXPECT_NE(find(13), nullptr);
	EXPECT_EQ(ao2_container_count(dev_->targets.table), 2);
	EXPECT_NE(log.text().find("Target outdated: 11. Removing."), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Target outdated: -2147483643. Removing."), std::string::npos);
	EXPECT_EQ(log.text().find("Target outdated: 10."), std::string::npos);
}

/*
 * Targets stamped around the two-hour edge, in no order of their stamps (as
 * a wall clock that steps back gives them), then a track update: the sweep
 * that follows removes exactly the targets that a pass over the whole table
 * would match, each with its line, and the list stays in order.
 */
TEST_F(TargetTable, SweepAfterAnUpdateMatchesTheWholeTableRule)
{
	const long ages[] = {7199, 7202, 0, 7201, 7200, 50000, 1, 7201, 3600, 7300, 7200, 7198, -600, 7250};
	/* Each stamp half a second later than its age says, for the time until the sweep. */
	const int64_t now = rw_targets_read_clocks().mono_us + 500000;
	std::vector<uint32_t> expected_gone;
	LogCapture log;

	ozra_host::set_module_debug("radwatch", 8);
	for (size_t i = 0; i < std::size(ages); i++) {
		add(100 + (uint32_t)i, now - ages[i] * 1000000);
		if (ages[i] > 7200) {
			expected_gone.push_back(100 + (uint32_t)i);
		}
	}
	expect_list_in_order();

	elta_track track {};
	track.id_target = 100 + 2;
	track.db_action = ELTA_DB_ACTION_UPDATE;
	track.x_position = 1000.0f;
	track.y_position = 500.0f;
	rw_session_process_track(dev_, &track);

	for (size_t i = 0; i < std::size(ages); i++) {
		uint32_t id = 100 + (uint32_t)i;
		bool gone = ages[i] > 7200;
		SCOPED_TRACE(ages[i]);
		EXPECT_EQ(find(id) == nullptr, gone);
		EXPECT_EQ(log.text().find("Target outdated: " + std::to_string(id) + ". Removing.")
			!= std::string::npos, gone) << log.text();
	}
	EXPECT_EQ(ao2_container_count(dev_->targets.table), (int)(std::size(ages) - expected_gone.size()));
	expect_list_in_order();
	/* The updated target is the newest but for the one stamped in the future. */
	EXPECT_EQ(dev_->targets.newest->target_id, 112u);
	EXPECT_EQ(dev_->targets.newest->older->target_id, 102u);
}

/* 100,001 new ids: the oldest goes early, with one warning, and the table holds 100,000. */
TEST_F(TargetTable, HoldsAtMostOneHundredThousandTargets)
{
	LogCapture log;
	elta_track track {};

	track.db_action = ELTA_DB_ACTION_CREATE;
	track.x_position = 1000.0f;
	track.y_position = 500.0f;
	for (uint32_t id = 1; id <= 100001; id++) {
		track.id_target = id;
		rw_session_process_track(dev_, &track);
	}
	EXPECT_EQ(ao2_container_count(dev_->targets.table), 100000);
	EXPECT_EQ(find(1), nullptr);
	EXPECT_NE(find(2), nullptr);
	EXPECT_NE(find(100001), nullptr);
	std::string text = log.text();
	const std::string full = "Target table full (100000 targets): the oldest targets go early, first target 1\n";
	EXPECT_NE(text.find(full), std::string::npos) << text.substr(0, 2000);
	EXPECT_EQ(text.find("Target table full"), text.rfind("Target table full"));
}

TEST(TrackValidity, EnumerationsAndCoordinates)
{
	struct Case {
		const char *name;
		void (*change)(elta_track &);
		int valid;
	};
	const Case cases[] = {
		{"create", [](elta_track &) {}, 1},
		{"update", [](elta_track &t) { t.db_action = ELTA_DB_ACTION_UPDATE; }, 1},
		{"delete", [](elta_track &t) { t.db_action = ELTA_DB_ACTION_DELETE; }, 1},
		{"db_action 0", [](elta_track &t) { t.db_action = 0; }, 0},
		{"db_action 4", [](elta_track &t) { t.db_action = 4; }, 0},
		{"db_action 2^31", [](elta_track &t) { t.db_action = 0x80000000; }, 0},
		{"db_state 5", [](elta_track &t) { t.db_state = 5; }, 1},
		{"db_state 6", [](elta_track &t) { t.db_state = 6; }, 0},
		{"type 2", [](elta_track &t) { t.type = 2; }, 1},
		{"type 3", [](elta_track &t) { t.type = 3; }, 0},
		{"trg_type 3", [](elta_track &t) { t.trg_type = 3; }, 1},
		{"trg_type 4", [](elta_track &t) { t.trg_type = 4; }, 0},
		{"trg_type 2^32-1", [](elta_track &t) { t.trg_type = 0xFFFFFFFF; }, 0},
		{"type_confidence 99", [](elta_track &t) { t.type_confidence = 99; }, 1},
		{"x 0", [](elta_track &t) { t.x_position = 0.0f; }, 0},
		{"x -0", [](elta_track &t) { t.x_position = -0.0f; }, 0},
		{"y 0", [](elta_track &t) { t.y_position = 0.0f; }, 0},
		{"x NaN", [](elta_track &t) { t.x_position = NAN; }, 0},
		{"y NaN", [](elta_track &t) { t.y_position = NAN; }, 0},
		{"x infinite", [](elta_track &t) { t.x_position = INFINITY; }, 0},
		{"y -infinite", [](elta_track &t) { t.y_position = -INFINITY; }, 0},
		{"x largest float", [](elta_track &t) { t.x_position = 3.4e38f; }, 1},
		{"tiny y", [](elta_track &t) { t.y_position = 1e-30f; }, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		elta_track t {};
		t.db_action = ELTA_DB_ACTION_CREATE;
		t.x_position = 1000.0f;
		t.y_position = 500.0f;
		c.change(t);
		EXPECT_EQ(rw_events_track_is_valid(&t), c.valid);
	}
}

/* The event of a target created at a known time: seconds then three digits of milliseconds. */
TEST_F(TargetTable, EventTimesReadAsMilliseconds)
{
	struct Case {
		suseconds_t usec;
		const char *inited_at;
	};
	const Case cases[] = {
		{5000, "\"inited_at\":\"1700000000005\""},
		{999999, "\"inited_at\":\"1700000000999\""},
	};
	std::string target;
	int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
		target = e.classifiers.size() > 2 ? e.classifiers[2].value_json : "";
	});
	elta_track track {};

	dev_->site.lat = 32.0;
	dev_->site.lon = 35.0;
	track.x_position = 1000.0f;
	track.y_position = 500.0f;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.usec);
		struct rw_targets_now now = {{1700000000, c.usec}, 42};
		rw_target *t = rw_targets_create(&dev_->targets, 1, &now);
		ASSERT_NE(t, nullptr);
		target.clear();
		rw_session_track_event(dev_, t, &track, &now);
		rw_targets_delete(&dev_->targets, t);
		EXPECT_NE(target.find(c.inited_at), std::string::npos) << target;
	}
	ozra_host::unsubscribe_audit(token);
}

/*
 * With EVENT_MOTION the event carries the speed and heading after its ten
 * classifiers: the heading is the bearing on the map, north offset
 * included, and absent below 0.1 m/s; a velocity that is not finite or is
 * above 200 m/s gives neither. Without the key the event has its ten.
 */
TEST_F(TargetTable, MotionClassifiersFollowTheVelocity)
{
	struct Case {
		const char *name;
		bool motion;
		float vx, vy;
		double north_offset;
		const char *speed;    /* GEO-speed value, or nullptr for none */
		const char *heading;  /* GEO-heading value, or nullptr for none */
	};
	const Case cases[] = {
		{"off", false, 10, 0, 0, nullptr, nullptr},
		{"zero", true, 0, 0, 0, "0.00", nullptr},
		{"slow", true, 0.03f, 0.04f, 0, "0.05", nullptr},
		{"east", true, 10, 0, 0, "10.00", "90.0"},
		{"south", true, 0, 3, 0, "3.00", "180.0"},
		{"north with offset", true, 10, 0, 1.5707963267948966, "10.00", "0.0"},
		{"diagonal", true, -3, -4, 0, "5.00", "323.1"},
		{"NaN", true, NAN, 1, 0, nullptr, nullptr},
		{"infinite", true, 1, INFINITY, 0, nullptr, nullptr},
		{"500 m/s", true, 500, 0, 0, nullptr, nullptr},
	};
	std::vector<ozra_host::AuditEntry> events;
	int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
		events.push_back(e);
	});
	struct rw_targets_now now = rw_targets_read_clocks();
	rw_target *t = rw_targets_create(&dev_->targets, 1, &now);
	ASSERT_NE(t, nullptr);

	dev_->site.lat = 32.0;
	dev_->site.lon = 35.0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		elta_track track {};
		track.x_position = 1000.0f;
		track.y_position = 500.0f;
		track.x_velocity = c.vx;
		track.y_velocity = c.vy;
		dev_->site.motion = c.motion;
		dev_->site.north_offset = c.north_offset;
		events.clear();
		rw_session_track_event(dev_, t, &track, &now);
		ASSERT_EQ(events.size(), 1u);

		std::vector<std::string> names;
		std::vector<std::string> expected_names;
		std::vector<std::string> expected_values;
		for (const ozra_host::AuditClassifier &k : events[0].classifiers) {
			names.push_back(k.name);
		}
		ASSERT_GE(names.size(), 10u);
		EXPECT_EQ(names[9], "message");
		if (c.speed != nullptr) {
			expected_names.push_back("GEO-speed");
			expected_values.push_back(std::string("{\"value\":\"") + c.speed + "\"}");
		}
		if (c.heading != nullptr) {
			expected_names.push_back("GEO-heading");
			expected_values.push_back(std::string("{\"value\":\"") + c.heading + "\"}");
		}
		EXPECT_EQ(std::vector<std::string>(names.begin() + 10, names.end()), expected_names);
		for (size_t i = 0; i < expected_values.size() && 10 + i < names.size(); i++) {
			EXPECT_EQ(events[0].classifiers[10 + i].value_json, expected_values[i]);
		}
	}
	ao2_t_ref(t, -1, "");
	ozra_host::unsubscribe_audit(token);
}

/*
 * The witness list is read once, at init: a setting that is not a JSON
 * array is said there once, and every event still goes, without witnesses.
 */
TEST(TrackEvent, AssociatedDevicesSetting)
{
	struct Case {
		const char *value;
		std::vector<std::string> witnesses;
		const char *error; /* expected error text, or nullptr */
	};
	const Case cases[] = {
		{"[]", {}, nullptr},
		{"[\"00b1\", 7, \"00b2\"]", {"00b1", "00b2"}, nullptr},
		{"{\"id\": \"00b1\"}", {},
			"Failed to parse 'ASSOCIATED_DEVICES' attribute: '{\"id\": \"00b1\"}'. "
			"Expected array; events go without witnesses\n"},
		{"00b1", {}, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '00b1'. "
			"Expected array; events go without witnesses\n"},
	};
	elta_track track {};

	track.x_position = 1000.0f;
	track.y_position = 500.0f;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		long baseline = ozra_host::live_allocations();
		std::vector<ozra_host::AuditEntry> events;
		int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
			events.push_back(e);
		});
		LogCapture log;
		void *impl = nullptr;
		{
			auto cfg = ozra_host::make_category({{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"},
				{"UDP_LISTEN_PORT", "20021"}, {"ASSOCIATED_DEVICES", c.value}});
			ASSERT_EQ(rw_session_create(cfg.get(), "00a2", &impl), 0);
			auto *dev = static_cast<rw_sensor *>(impl);
			dev->site.lat = 32.0;
			dev->site.lon = 35.0;
			struct rw_targets_now now = rw_targets_read_clocks();
			rw_target *t = rw_targets_create(&dev->targets, 1, &now);
			ASSERT_NE(t, nullptr);
			for (int i = 0; i < 31; i++) {
				rw_session_track_event(dev, t, &track, &now);
			}
			ao2_t_ref(t, -1, "");
			rw_session_destroy(static_cast<rw_sensor *>(impl));
		}
		ozra_host::unsubscribe_audit(token);

		ASSERT_EQ(events.size(), 31u);
		std::vector<std::pair<std::string, int>> snapshots;
		for (const std::string &w : c.witnesses) {
			snapshots.emplace_back(w, 0);
		}
		EXPECT_EQ(events[30].witnesses, c.witnesses);
		EXPECT_EQ(events[30].snapshots, snapshots);
		std::string text = log.text();
		EXPECT_EQ(text.find("[ERROR]") != std::string::npos, c.error != nullptr) << text;
		EXPECT_EQ(text.find("[ERROR]"), text.rfind("[ERROR]")) << text;
		EXPECT_EQ(text.find("[WARNING]"), text.rfind("[WARNING]")) << text;
		if (c.error != nullptr) {
			EXPECT_NE(text.find(c.error), std::string::npos) << text;
		}
		EXPECT_EQ(ozra_host::live_allocations(), baseline);
	}
}

/* A report of n_claimed tracks holding `held` whole ones of ids 201 on, then `extra` bytes of the next. */
std::vector<unsigned char> report_bytes(uint32_t claimed, uint32_t held, size_t extra)
{
	elta_msg msg {};

	msg.hdr = {ELTA_MSG_TRACK_REPORT, 16 + sizeof(msg.data.track_report), 0, 1};
	msg.data.track_report.n_tracks = claimed;
	for (uint32_t i = 0; i < ELTA_MAX_TRACKS; i++) {
		elta_track &t = msg.data.track_report.tracks[i];
		t.id_target = 201 + i;
		t.db_action = ELTA_DB_ACTION_CREATE;
		t.x_position = 1000.0f;
		t.y_position = 500.0f;
	}
	const auto *p = reinterpret_cast<const unsigned char *>(&msg);
	return std::vector<unsigned char>(p, p + 16 + 12 + 88 * held + extra);
}

/*
 * Reports whose tracks did not all arrive: only the whole tracks are acted
 * on (the cut one has its id, action and position, and still makes no
 * target), and each kind of flaw is said once per session.
 */
TEST_F(TargetTable, FlawedReportsActOnWholeTracksAndWarnOnce)
{
	struct Case {
		const char *name;
		std::vector<unsigned char> bytes;
		int events;          /* per report */
		const char *warning;
	};
	const Case cases[] = {
		{"cut in the middle of a track", report_bytes(3, 2, 50), 2,
			"Track report claims 3 tracks but holds 2 whole ones; processing those"},
		{"claims more than it holds", report_bytes(6, 1, 0), 1,
			"Track report claims 6 tracks but holds 1 whole ones; processing those"},
		{"claims more than a report holds", report_bytes(11, 10, 0), 10,
			"Track report claims 11 tracks; processing the 10 it holds"},
	};
	int events = 0;
	int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &) { events++; });

	dev_->site.lat = 32.0;
	dev_->site.lon = 35.0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		elta_received msg;

		remove_all();
		dev_->warned = 0;
		events = 0;
		ASSERT_EQ(elta_decode_message(c.bytes, &msg), 0);
		EXPECT_EQ(rw_session_dispatch(dev_, &msg), 0);
		EXPECT_EQ(rw_session_dispatch(dev_, &msg), 0);
		EXPECT_EQ(events, 2 * c.events);
		EXPECT_EQ(ao2_container_count(dev_->targets.table), c.events);
		EXPECT_EQ(find(201 + (uint32_t)c.events), nullptr);
		EXPECT_EQ(log.count(c.warning), 1u) << log.text();
	}
	ozra_host::unsubscribe_audit(token);
}

/* A UDP socket bound to an address of the loopback range with a kernel-chosen port. */
int bound_udp_socket(const char *addr, struct sockaddr_in *sa)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	socklen_t len = sizeof(*sa);

	memset(sa, 0, sizeof(*sa));
	sa->sin_family = AF_INET;
	inet_pton(AF_INET, addr, &sa->sin_addr);
	EXPECT_EQ(bind(fd, (struct sockaddr *)sa, sizeof(*sa)), 0);
	EXPECT_EQ(getsockname(fd, (struct sockaddr *)sa, &len), 0);
	return fd;
}

/*
 * A status on the control connection and a track report datagram ready in
 * the same poll: the status is acknowledged and the report processed.
 */
TEST_F(TargetTable, IterationHandlesTcpMessageAndDatagramTogether)
{
	std::atomic<int> events {0};
	int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
		if (e.objid == "00a1") {
			events++;
		}
	});
	int radar_tcp[2];
	struct sockaddr_in dev_addr;
	struct sockaddr_in radar_addr;
	int radar_udp;
	rw_session s {};
	elta_msg status {};
	elta_msg report {};
	elta_msg ack {};
	int frames = 0;

	dev_->site.lat = 32.0;
	dev_->site.lon = 35.0;
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, radar_tcp), 0);
	dev_->tcp_fd = radar_tcp[0];
	dev_->udp_fd = bound_udp_socket("127.0.0.1", &dev_addr);
	radar_udp = bound_udp_socket("127.0.0.1", &radar_addr);
	s.radar_addr = radar_addr.sin_addr;
	s.last_msg_time = rw_session_monotonic_seconds();

	status.hdr = {ELTA_MSG_SYS_STATUS, 16 + sizeof(status.data.status), 1234, 9};
	ASSERT_EQ(write(radar_tcp[1], &status, status.hdr.size), (ssize_t)status.hdr.size);
	report.hdr = {ELTA_MSG_TRACK_REPORT, 16 + sizeof(report.data.track_report), 0, 1};
	report.data.track_report.n_tracks = 1;
	report.data.track_report.tracks[0].id_target = 77;
	report.data.track_report.tracks[0].db_action = ELTA_DB_ACTION_CREATE;
	report.data.track_report.tracks[0].x_position = 1000.0f;
	report.data.track_report.tracks[0].y_position = 500.0f;
	ASSERT_EQ(sendto(radar_udp, &report, report.hdr.size, 0, (struct sockaddr *)&dev_addr,
		sizeof(dev_addr)), (ssize_t)report.hdr.size);

	struct pollfd both[2] = {{dev_->tcp_fd, POLLIN, 0}, {dev_->udp_fd, POLLIN, 0}};
	ASSERT_TRUE(wait_until_both_readable(both));

	auto frame = [](struct ozra_frame *f, void *hint) {
		EXPECT_EQ(f, nullptr);
		(*static_cast<int *>(hint))++;
	};
	EXPECT_EQ(rw_session_iterate(dev_, &s, frame, &frames), RW_STEP_OK);

	ASSERT_EQ(recv(radar_tcp[1], &ack, sizeof(ack), MSG_DONTWAIT), 112);
	EXPECT_EQ(ack.hdr.code, (uint32_t)ELTA_MSG_ACK);
	EXPECT_EQ(ack.hdr.ser_num, 9u);
	EXPECT_NE(find(77), nullptr);
	EXPECT_EQ(events.load(), 1);
	EXPECT_EQ(frames, 1);

	ozra_host::unsubscribe_audit(token);
	close(radar_tcp[1]);
	close(radar_udp);
}

/*
 * Datagrams whose header size is not their length are read by their length,
 * and the disagreement is said once per session.
 */
TEST_F(TargetTable, DatagramSizeDisagreementIsSaidOnce)
{
	LogCapture log;
	int radar_tcp[2];
	struct sockaddr_in dev_addr;
	struct sockaddr_in radar_addr;
	rw_session s {};
	int frames = 0;

	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, radar_tcp), 0);
	dev_->tcp_fd = radar_tcp[0];
	dev_->udp_fd = bound_udp_socket("127.0.0.1", &dev_addr);
	int radar_udp = bound_udp_socket("127.0.0.1", &radar_addr);
	s.radar_addr = radar_addr.sin_addr;
	s.last_msg_time = rw_session_monotonic_seconds();

	for (uint32_t held = 1; held <= 2; held++) {
		std::vector<unsigned char> d = report_bytes(held, held, 0);
		const uint32_t size = 24;
		memcpy(&d[4], &size, sizeof(size));
		ASSERT_EQ(sendto(radar_udp, d.data(), d.size(), 0, (struct sockaddr *)&dev_addr,
			sizeof(dev_addr)), (ssize_t)d.size());
		struct pollfd p = {dev_->udp_fd, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 1000), 1);
		auto frame = [](struct ozra_frame *, void *hint) { (*static_cast<int *>(hint))++; };
		EXPECT_EQ(rw_session_iterate(dev_, &s, frame, &frames), RW_STEP_OK);
	}
	EXPECT_NE(find(201), nullptr);
	EXPECT_NE(find(202), nullptr);
	EXPECT_EQ(log.count("Datagram of 116 bytes whose header size is 24: it is read by its length"), 1u)
		<< log.text();
	EXPECT_EQ(log.count("whose header size is"), 1u);
	close(radar_tcp[1]);
	close(radar_udp);
}

/*
 * The silence test reads the monotonic clock, the one that the session
 * stamps its messages with: 60 seconds on it restart the connection, 58 do
 * not, and a wall-clock time in the stamp (decades ahead of the monotonic
 * clock) never looks old.
 */
TEST_F(TargetTable, SilenceIsMeasuredOnTheMonotonicClock)
{
	struct Case {
		const char *name;
		time_t (*stamp)();
		enum rw_step step;
	};
	const Case cases[] = {
		{"60 s ago", [] { return rw_session_monotonic_seconds() - 60; }, RW_STEP_RESTART},
		/* 58: the clock's second may turn during the 100 ms poll, making it 59 at most. */
		{"58 s ago", [] { return rw_session_monotonic_seconds() - 58; }, RW_STEP_OK},
		{"wall clock", [] { return time(nullptr); }, RW_STEP_OK},
	};
	int radar_tcp[2];
	struct sockaddr_in dev_addr;

	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, radar_tcp), 0);
	dev_->tcp_fd = radar_tcp[0];
	dev_->udp_fd = bound_udp_socket("127.0.0.1", &dev_addr);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		rw_session s {};
		int frames = 0;

		s.last_msg_time = c.stamp();
		auto frame = [](struct ozra_frame *, void *hint) { (*static_cast<int *>(hint))++; };
		EXPECT_EQ(rw_session_iterate(dev_, &s, frame, &frames), c.step);
		EXPECT_EQ(frames, c.step == RW_STEP_OK ? 1 : 0);
		EXPECT_EQ(log.contains("No messages during 60 secs. Restarting."), c.step == RW_STEP_RESTART);
	}
	close(radar_tcp[1]);
}

} // namespace

namespace {

/*
 * A host name lookup that answers only when told: names resolve to
 * 127.0.0.1 at the port asked, and a lookup in progress cannot be
 * cancelled, as glibc's cannot once its resolver has sent the query.
 */
struct StubLookup {
	static inline std::atomic<bool> answers{false};
	static inline std::atomic<int> started{0};

	static int start(int, struct gaicb *list[], int n, struct sigevent *)
	{
		struct addrinfo hints = {};
		hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
		hints.ai_socktype = SOCK_STREAM;
		for (int i = 0; i < n; i++) {
			started++;
			getaddrinfo("127.0.0.1", list[i]->ar_service, &hints, &list[i]->ar_result);
		}
		return 0;
	}
	static int suspend(const struct gaicb *const[], int, const struct timespec *timeout)
	{
		nanosleep(timeout, nullptr);
		return EAI_AGAIN;
	}
	static int error(struct gaicb *) { return answers.load() ? 0 : EAI_INPROGRESS; }
	static int cancel(struct gaicb *) { return answers.load() ? EAI_ALLDONE : EAI_NOTCANCELED; }

	static constexpr struct elta_lookup_ops ops = {start, suspend, error, cancel};
};

/* A radar listener on 127.0.0.1 that the test accepts on; its port in *port. */
int radar_listener(uint16_t *port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	socklen_t len = sizeof(sa);

	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd, 4) != 0
		|| getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
		ADD_FAILURE() << "no listener: " << strerror(errno);
		return -1;
	}
	*port = ntohs(sa.sin_port);
	return fd;
}

/* One start of a device with DEVIP radar.stub, run on a thread of the test's. */
struct StubbedStart {
	explicit StubbedStart(uint16_t port)
	{
		elta_set_lookup_ops(&StubLookup::ops);
		cfg = ozra_host::make_category({{"DEVIP", "radar.stub"}, {"HTTP_PORT", std::to_string(port)},
			{"UDP_LISTEN_PORT", "0"}});
		EXPECT_EQ(rw_session_create(cfg.get(), "00a3", &impl), 0);
		dev = static_cast<rw_sensor *>(impl);
		thread = std::thread([this] {
			rc = rw_session_run(dev, [](struct ozra_frame *, void *) {}, nullptr);
			done = true;
		});
	}
	/* Stops the start and says how long it took to return. */
	std::chrono::milliseconds stop()
	{
		auto t0 = std::chrono::steady_clock::now();
		rw_session_request_stop(dev);
		EXPECT_TRUE(ozra_test::wait_until([&] { return done.load(); }, std::chrono::seconds(15)));
		auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
			std::chrono::steady_clock::now() - t0);
		thread.join();
		return took;
	}
	~StubbedStart()
	{
		if (thread.joinable()) {
			stop();
		}
		rw_session_destroy(dev);
		StubLookup::answers = true;
		elta_reap_lookups();
		elta_set_lookup_ops(nullptr);
	}

	ozra_host::CategoryPtr cfg;
	void *impl = nullptr;
	rw_sensor *dev = nullptr;
	std::thread thread;
	std::atomic<bool> done{false};
	int rc = -2;
};

/* A lookup of DEVIP that never answers: the stop returns at once, and the lookup is given up. */
TEST(RadarLookup, AStopFromAnotherThreadCutsShortALookupThatNeverAnswers)
{
	StubLookup::answers = false;
	StubLookup::started = 0;
	LogCapture log;
	StubbedStart start(1);

	ASSERT_TRUE(ozra_test::wait_until([] { return StubLookup::started.load() == 1; },
		std::chrono::seconds(5)));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_FALSE(start.done.load());
	EXPECT_LE(start.stop().count(), 200);
	EXPECT_EQ(start.rc, 0);
	EXPECT_FALSE(log.contains("Unable to resolve")) << log.text();
}

/* The system's lookup, through the same asynchronous path, for a name that /etc/hosts gives. */
TEST(RadarLookup, ANameResolvesThroughTheSystemLookup)
{
	struct ozra_sockaddr addr = {};

	ASSERT_EQ(elta_resolve_stoppable("localhost", 20020, nullptr, nullptr, &addr), 0);
	if (addr.ss.ss_family == AF_INET) {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&addr.ss);
		EXPECT_EQ(ntohl(sin->sin_addr.s_addr), INADDR_LOOPBACK);
		EXPECT_EQ(ntohs(sin->sin_port), 20020);
	} else {
		EXPECT_EQ(addr.ss.ss_family, AF_INET6);
	}
	LogCapture log;
	EXPECT_EQ(elta_resolve_stoppable("nosuch.invalid", 1, nullptr, nullptr, &addr), -1);
	EXPECT_TRUE(log.contains("Unable to resolve address nosuch.invalid:1")) << log.text();
}

/* A probe waiting for a lookup that never answers gives up as soon as the module unloads. */
TEST(RadarLookup, UnloadFromAnotherThreadCutsShortAProbe)
{
	StubLookup::answers = false;
	StubLookup::started = 0;
	elta_set_lookup_ops(&StubLookup::ops);
	auto cfg = ozra_host::make_category({{"host", "radar.stub"}, {"port", "1"}, {"udpport", "0"}});
	std::atomic<bool> done{false};
	char *error = nullptr;
	struct ozra_discovery_item *item = nullptr;
	std::thread probe([&] {
		item = rw_probe_run(cfg.get(), &error);
		done = true;
	});

	ASSERT_TRUE(ozra_test::wait_until([] { return StubLookup::started.load() == 1; },
		std::chrono::seconds(5)));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_FALSE(done.load());
	auto t0 = std::chrono::steady_clock::now();
	rw_probe_cancel_all();
	EXPECT_TRUE(ozra_test::wait_until([&] { return done.load(); }, std::chrono::seconds(15)));
	EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - t0).count(), 200);
	probe.join();
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error, "Failed to connect to sensor");
	ozra_free(error);
	ao2_t_ref(item, -1, "");
	StubLookup::answers = true;
	elta_reap_lookups();
	elta_set_lookup_ops(nullptr);
}

/* A name looked up once serves the reconnections of the start. */
TEST(RadarLookup, TheAddressIsKeptForReconnections)
{
	uint16_t port = 0;
	int lfd = radar_listener(&port);
	ASSERT_GE(lfd, 0);
	StubLookup::answers = true;
	StubLookup::started = 0;
	StubbedStart start(port);

	for (int accepted = 0; accepted < 3; accepted++) {
		struct pollfd p = {lfd, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 5000), 1) << "connection " << accepted;
		close(accept(lfd, nullptr, nullptr));
	}
	EXPECT_EQ(StubLookup::started.load(), 1);
	start.stop();
	close(lfd);
}

} // namespace
