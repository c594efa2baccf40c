/*
 * The target table, the track validity test, the event builder and one
 * session iteration, from inside the plug-in: this file compiles radwatch.cc
 * into the test so that its file-local functions can be driven against the
 * host's real hash container and audit log. (Its descriptor registration
 * outside the loader is ignored by the host.)
 */
#include "radwatch.cc"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "radwatch_test_util.h"

namespace {

using radwatch_test::LogCapture;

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
			{"UDP_LISTEN_PORT", "2"}});
		ASSERT_EQ(elta_sensor_init(cfg_.get(), "00a1", &impl_), 0);
		dev_ = static_cast<elta_sensor *>(impl_);
	}
	void TearDown() override
	{
		elta_sensor_destroy(impl_);
		cfg_.reset();
		ozra_host::set_module_debug("radwatch", 0);
		EXPECT_EQ(ozra_host::live_allocations(), baseline_);
	}

	/* Adds a target and drops the test's reference; the table keeps its own. */
	elta_target *add(uint32_t id, time_t last_updated)
	{
		elta_target *t = create_target(dev_, id, ozra_tvnow());
		EXPECT_NE(t, nullptr);
		t->last_updated = last_updated;
		ao2_t_ref(t, -1, "");
		return t;
	}

	elta_target *find(uint32_t id)
	{
		auto *t = static_cast<elta_target *>(
			ao2_t_find(dev_->targets, (const void *)(uintptr_t)id, OBJ_SEARCH_KEY, ""));
		if (t != nullptr) {
			ao2_t_ref(t, -1, "");
		}
		return t;
	}

	long baseline_ = 0;
	ozra_host::CategoryPtr cfg_;
	void *impl_ = nullptr;
	elta_sensor *dev_ = nullptr;
};

TEST_F(TargetTable, KeySearchUsesAll32Bits)
{
	const uint32_t ids[] = {1, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
	elta_target *added[5];

	for (size_t i = 0; i < 5; i++) {
		added[i] = add(ids[i], time(nullptr));
	}
	for (size_t i = 0; i < 5; i++) {
		SCOPED_TRACE(ids[i]);
		EXPECT_EQ(find(ids[i]), added[i]);
	}
	EXPECT_EQ(find(0x80000002), nullptr);
	EXPECT_EQ(find(2), nullptr);

	elta_target probe {};
	probe.target_id = 0x80000001;
	auto *t = static_cast<elta_target *>(ao2_t_find(dev_->targets, &probe, OBJ_SEARCH_OBJECT, ""));
	EXPECT_EQ(t, added[3]);
	ao2_t_ref(t, -1, "");
}

TEST_F(TargetTable, SweepRemovesTargetsOlderThanTwoHours)
{
	ozra_host::set_module_debug("radwatch", 8);

	/* The ages are exact only while the clock's second does not change under the sweep. */
	for (int attempt = 0; attempt < 3; attempt++) {
		LogCapture log;
		time_t now = time(nullptr);

		add(10, now - 7200);
		add(11, now - 7201);
		add(0x80000005, now - 100000);
		add(13, now);
		sweep_outdated_targets(dev_);
		if (time(nullptr) != now) {
			ao2_t_callback(dev_->targets, OBJ_UNLINK | OBJ_MULTIPLE | OBJ_NODATA, nullptr,
				nullptr, "empty the table");
			continue;
		}

		EXPECT_NE(find(10), nullptr);
		EXPECT_EQ(find(11), nullptr);
		EXPECT_EQ(find(0x80000005), nullptr);
		EXPECT_NE(find(13), nullptr);
		EXPECT_EQ(ao2_container_count(dev_->targets), 2);
		EXPECT_NE(log.text().find("Target outdated: 11. Removing."), std::string::npos) << log.text();
		EXPECT_NE(log.text().find("Target outdated: -2147483643. Removing."), std::string::npos);
		EXPECT_EQ(log.text().find("Target outdated: 10."), std::string::npos);
		return;
	}
	FAIL() << "the clock's second changed under every sweep";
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
		{"x NaN", [](elta_track &t) { t.x_position = NAN; }, 1},
		{"tiny y", [](elta_track &t) { t.y_position = 1e-30f; }, 1},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		elta_track t {};
		t.db_action = ELTA_DB_ACTION_CREATE;
		t.x_position = 1000.0f;
		t.y_position = 500.0f;
		c.change(t);
		EXPECT_EQ(is_track_valid(&t), c.valid);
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

	dev_->lat = 32.0;
	dev_->lon = 35.0;
	track.x_position = 1000.0f;
	track.y_position = 500.0f;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.usec);
		elta_target *t = create_target(dev_, 1, {1700000000, c.usec});
		ASSERT_NE(t, nullptr);
		target.clear();
		elta_create_event(dev_, t, &track);
		delete_target(dev_, t);
		EXPECT_NE(target.find(c.inited_at), std::string::npos) << target;
	}
	ozra_host::unsubscribe_audit(token);
}

/* An empty witness list still gives the event; a setting that is not a JSON array drops it. */
TEST(TrackEvent, AssociatedDevicesSetting)
{
	struct Case {
		const char *value;
		size_t events;
		const char *error; /* expected error text, or nullptr */
	};
	const Case cases[] = {
		{"[]", 1, nullptr},
		{"{\"id\": \"00b1\"}", 0,
			"Failed to parse 'ASSOCIATED_DEVICES' attribute: '{\"id\": \"00b1\"}'\n"},
		{"00b1", 0, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '00b1'\n"},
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
				{"UDP_LISTEN_PORT", "2"}, {"ASSOCIATED_DEVICES", c.value}});
			ASSERT_EQ(elta_sensor_init(cfg.get(), "00a2", &impl), 0);
			auto *dev = static_cast<elta_sensor *>(impl);
			dev->lat = 32.0;
			dev->lon = 35.0;
			elta_target *t = create_target(dev, 1, ozra_tvnow());
			ASSERT_NE(t, nullptr);
			elta_create_event(dev, t, &track);
			ao2_t_ref(t, -1, "");
			elta_sensor_destroy(impl);
		}
		ozra_host::unsubscribe_audit(token);

		ASSERT_EQ(events.size(), c.events);
		if (c.events != 0) {
			EXPECT_TRUE(events[0].witnesses.empty());
			EXPECT_TRUE(events[0].snapshots.empty());
		}
		EXPECT_EQ(log.text().find("[ERROR]") != std::string::npos, c.error != nullptr) << log.text();
		if (c.error != nullptr) {
			EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
		}
		EXPECT_EQ(ozra_host::live_allocations(), baseline);
	}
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
	elta_session s {};
	elta_msg status {};
	elta_msg report {};
	elta_msg ack {};
	int frames = 0;

	dev_->lat = 32.0;
	dev_->lon = 35.0;
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, radar_tcp), 0);
	dev_->tcp_fd = radar_tcp[0];
	dev_->udp_fd = bound_udp_socket("127.0.0.1", &dev_addr);
	radar_udp = bound_udp_socket("127.0.0.1", &radar_addr);
	s.radar_addr = radar_addr.sin_addr;
	s.last_msg_time = time(nullptr);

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
	EXPECT_EQ(run_iteration(dev_, &s, frame, &frames), ELTA_STEP_OK);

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

} // namespace
