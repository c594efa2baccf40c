/*
 * ozra-host publishing to a real mosquitto broker: the program in a child
 * process with a radar device against elta-sim (in this process), the
 * broker started by the test on a free loopback port, and a subscriber
 * that records what the broker delivers.
 *
 * Every run also writes the JSON Lines file, so that what the subscriber
 * saw can be held against what the program wrote: the same lines, in the
 * same order, none missing.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <jansson.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elta_sim.h"
#include "host_process.h"
#include "mqtt_broker.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using namespace ozra_test;

namespace fs = std::filesystem;

namespace {

constexpr auto run_timeout = 60s;      /* far above any run here: only a hung program reaches it */
constexpr auto arrival_timeout = 20s;  /* for messages the broker still has to deliver */
const std::string host_name = "test-host";

struct JsonDeleter {
	void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

std::vector<std::string> read_lines(const fs::path &path)
{
	std::vector<std::string> lines;
	std::ifstream in(path);
	std::string line;

	while (std::getline(in, line)) {
		lines.push_back(line);
	}
	return lines;
}

/* A JSON payload's text member, or "". */
std::string json_member(const std::string &payload, const char *key)
{
	JsonPtr json(json_loads(payload.c_str(), 0, nullptr));
	const char *text = json != nullptr ? json_string_value(json_object_get(json.get(), key)) : nullptr;

	return text != nullptr ? text : "";
}

/* The messages of one topic. */
size_t count_topic(const std::vector<MqttMessage> &messages, const std::string &topic)
{
	size_t n = 0;

	for (const MqttMessage &m : messages) {
		n += m.topic == topic ? 1 : 0;
	}
	return n;
}

std::vector<std::string> payloads_of(const std::vector<MqttMessage> &messages,
	const std::string &topic)
{
	std::vector<std::string> out;

	for (const MqttMessage &m : messages) {
		if (m.topic == topic) {
			out.push_back(m.payload);
		}
	}
	return out;
}

/*
 * Removes the copies that QoS 1 may deliver again after a reconnect: a
 * payload already seen is dropped. Event lines are unique (each has its
 * time of creation and its track).
 */
std::vector<std::string> without_repeats(const std::vector<std::string> &payloads)
{
	std::set<std::string> seen;
	std::vector<std::string> out;

	for (const std::string &p : payloads) {
		if (seen.insert(p).second) {
			out.push_back(p);
		}
	}
	return out;
}

/* "" when the two lists are equal; else their sizes and the first place where they differ. */
std::string first_difference(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
	size_t i = 0;

	while (i < got.size() && i < want.size() && got[i] == want[i]) {
		i++;
	}
	if (i == got.size() && i == want.size()) {
		return "";
	}
	return "got " + std::to_string(got.size()) + " events, the file has " + std::to_string(want.size())
		+ "; first difference at " + std::to_string(i) + ":\n  got  "
		+ (i < got.size() ? got[i].substr(0, 160) : "(nothing)") + "\n  file "
		+ (i < want.size() ? want[i].substr(0, 160) : "(nothing)");
}

/* Three people walking in front of the radar for as long as any test runs. */
eltasim::Scenario walkers()
{
	eltasim::Scenario s;

	for (uint32_t id = 1; id <= 3; id++) {
		eltasim::TargetScript t;

		t.id = id;
		t.lifetime = 600;
		t.x = 300.0 + 100.0 * id;
		t.y = -50.0 * id;
		t.vy = 1.5;
		t.type = 0;
		t.trg_type = 2;
		s.targets.push_back(t);
	}
	return s;
}

class OzraHostMqtt : public ozra_test::TempFolderTest {
protected:
	OzraHostMqtt() : TempFolderTest("ozra-host-mqtt") {}

	void SetUp() override
	{
		TempFolderTest::SetUp();
		if (HasFatalFailure()) {
			return;
		}
		broker_ = std::make_unique<Broker>(dir_.string());
	}

	void TearDown() override
	{
		subscriber_.reset();
		broker_.reset();
		if (sim_ != nullptr) {
			sim_->stop();
		}
		unsetenv("OZRA_MQTT_PASSWORD");
		TempFolderTest::TearDown();
	}

	/* elta-sim reporting the walkers ten times a second, and a configuration for its radar. */
	std::string start_radar()
	{
		eltasim::Options o;

		o.report_interval = 0.1;
		o.log_reports = false;
		sim_ = std::make_unique<eltasim::Simulator>(o, walkers());
		EXPECT_EQ(sim_->start(), 0);
		return write_file("radar.ini", "[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = "
				+ std::to_string(sim_->port()) + "\nUDP_LISTEN_PORT = "
				+ std::to_string(ozra_test::free_udp_port())
				+ "\nGEO_POSITION = [32.0, 35.0]\nELTA_NORTH_OFFSET = 0\n");
	}

	std::string broker_url(const std::string &user_info = "") const
	{
		return "mqtt://" + user_info + "127.0.0.1:" + std::to_string(broker_->port()) + "/site";
	}

	std::vector<std::string> host_args(const std::string &config, const std::string &url,
		std::vector<std::string> more) const
	{
		std::vector<std::string> args = {"--modules", OZRA_MODULES_DIR, "--events",
			(dir_ / "events.jsonl").string(), "--events", url, "--mqtt-name", host_name};

		if (!config.empty()) {
			args.insert(args.end(), {"--config", config});
		}
		args.insert(args.end(), more.begin(), more.end());
		return args;
	}

	void subscribe(const std::string &client_id = "")
	{
		subscriber_ = std::make_unique<Subscriber>();
		ASSERT_TRUE(subscriber_->start(broker_->port(), "site/#", client_id));
	}

	/* Waits until the subscriber has n events of the radar. */
	bool wait_events(size_t n)
	{
		return subscriber_->wait_for(
			[n](const std::vector<MqttMessage> &m) { return count_topic(m, "site/00a1/events") >= n; },
			arrival_timeout);
	}

	std::unique_ptr<Broker> broker_;
	std::unique_ptr<Subscriber> subscriber_;
	std::unique_ptr<eltasim::Simulator> sim_;
};

/* Each event reaches the subscriber as the same JSON as its line in the file, in order. */
TEST_F(OzraHostMqtt, EventsArriveInOrderAsTheirFileLines)
{
	ASSERT_TRUE(broker_->start({}));
	subscribe();
	std::string config = start_radar();
	HostRun run = ozra_test::run_host(host_args(config, broker_url(), {"--duration", "3"}),
		run_timeout);
	std::vector<std::string> lines = read_lines(dir_ / "events.jsonl");

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	ASSERT_GE(lines.size(), 10u) << describe(run);
	ASSERT_TRUE(wait_events(lines.size())) << describe(run);
	EXPECT_EQ(first_difference(subscriber_->payloads("site/00a1/events"), lines), "") << describe(run);

	/* The host said it was online, and offline at its end. */
	std::string state_topic = "site/hosts/" + host_name + "/state";
	ASSERT_TRUE(subscriber_->wait_for(
		[&](const std::vector<MqttMessage> &m) { return count_topic(m, state_topic) >= 2; },
		arrival_timeout));
	std::vector<std::string> states = subscriber_->payloads(state_topic);
	EXPECT_EQ(json_member(states.front(), "state"), "online");
	EXPECT_EQ(json_member(states.back(), "state"), "offline");
	EXPECT_EQ(json_member(states.back(), "name"), host_name);

	/* The device's state: running, then stopped after the stop. */
	ASSERT_TRUE(subscriber_->wait_for(
		[&](const std::vector<MqttMessage> &m) { return count_topic(m, "site/00a1/state") >= 2; },
		arrival_timeout));
	std::vector<std::string> device = subscriber_->payloads("site/00a1/state");
	EXPECT_EQ(json_member(device.front(), "state"), "running") << device.front();
	EXPECT_EQ(json_member(device.back(), "state"), "stopped") << device.back();
	EXPECT_EQ(json_member(device.back(), "interface"), "Elta") << device.back();
}

/*
 * The broker goes away for 3 s while the radar reports: the events wait in
 * the program's queue and reach the subscriber when the broker is back,
 * none lost and in order (a copy delivered twice around the outage is
 * allowed: QoS 1). The writer thread and the publisher's network thread
 * race around the reconnect, so this runs under TSan too.
 */
TEST_F(OzraHostMqtt, ThreadsKeepEventsInOrderAcrossABrokerRestart)
{
	HostProcess host;

	ASSERT_TRUE(broker_->start({.user = "", .password = "", .persistence = true}));
	subscribe("ozra-test-subscriber");
	std::string config = start_radar();
	ASSERT_TRUE(host.start(host_args(config, broker_url(), {"--duration", "10"})));
	ASSERT_TRUE(wait_events(5)) << describe(host.run());

	broker_->stop(SIGTERM);
	std::this_thread::sleep_for(3s);
	ASSERT_TRUE(broker_->restart());

	HostRun run = host.finish(run_timeout);
	std::vector<std::string> lines = read_lines(dir_ / "events.jsonl");

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_NE(run.err.find("lost the connection"), std::string::npos) << run.err;
	EXPECT_NE(run.err.find("connected again after"), std::string::npos) << run.err;
	EXPECT_NE(run.out.find("0 dropped"), std::string::npos) << describe(run);
	ASSERT_GE(lines.size(), 50u) << describe(run);
	ASSERT_TRUE(subscriber_->wait_for(
		[&](const std::vector<MqttMessage> &m) {
			return without_repeats(payloads_of(m, "site/00a1/events")).size() >= lines.size();
		},
		arrival_timeout));
	EXPECT_EQ(first_difference(without_repeats(subscriber_->payloads("site/00a1/events")), lines), "")
		<< describe(run) << broker_->log();
}

/*
 * Started with 1,100 descriptors open (inherited, so every socket of the
 * program is above 1023), and the broker restarted without persistence:
 * events reach the subscriber before and after the restart, and the
 * restarted broker has the host's and the device's states again, retained,
 * for a subscriber that comes later.
 */
TEST_F(OzraHostMqtt, NetworkThreadPastDescriptor1023AndABrokerThatForgotEverything)
{
	constexpr int inherited = 1100;
	struct rlimit limit;
	std::vector<int> fds;
	HostProcess host;

	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	if (limit.rlim_max < inherited + 200) {
		GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is below " << inherited + 200;
	}
	limit.rlim_cur = limit.rlim_max;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
	ASSERT_TRUE(broker_->start({}));
	subscribe();
	std::string config = start_radar();
	for (int i = 0; i < inherited; i++) {
		int fd = open("/dev/null", O_RDONLY); /* no O_CLOEXEC: the program gets them */

		ASSERT_GE(fd, 0);
		fds.push_back(fd);
	}
	bool started = host.start(host_args(config, broker_url(), {}));
	for (int fd : fds) {
		close(fd); /* this process's libmosquitto clients use select() */
	}
	ASSERT_TRUE(started);
	ASSERT_TRUE(wait_events(5)) << describe(host.run());

	broker_->stop(SIGKILL);
	ASSERT_TRUE(broker_->restart());
	auto restarted = std::chrono::steady_clock::now();
	ASSERT_TRUE(subscriber_->wait_for(
		[&](const std::vector<MqttMessage> &m) {
			size_t after = 0;

			for (const MqttMessage &msg : m) {
				after += msg.topic == "site/00a1/events" && msg.arrival > restarted ? 1 : 0;
			}
			return after >= 5;
		},
		arrival_timeout)) << describe(host.run()) << broker_->log();

	Subscriber late;
	ASSERT_TRUE(late.start(broker_->port(), "site/#"));
	ASSERT_TRUE(late.wait_for(
		[](const std::vector<MqttMessage> &m) {
			bool device = false;
			bool host_online = false;

			for (const MqttMessage &msg : m) {
				device = device || (msg.retain && msg.topic == "site/00a1/state"
							   && json_member(msg.payload, "state") == "running");
				host_online = host_online || (msg.retain && msg.topic == "site/hosts/" + host_name + "/state"
							   && json_member(msg.payload, "state") == "online");
			}
			return device && host_online;
		},
		arrival_timeout)) << describe(host.run());
	late.stop();

	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);
	EXPECT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_NE(run.err.find("connected again after"), std::string::npos) << run.err;
	EXPECT_EQ(run.err.find("unknown error"), std::string::npos) << run.err;
}

/*
 * Device states follow the supervision: a device whose start returns at
 * once waits to restart (restart_in, then a higher restart count) and is
 * failed when the run ends while it waits; one whose init fails is failed,
 * with the reason.
 */
TEST_F(OzraHostMqtt, DeviceStatesFollowTheSupervision)
{
	ASSERT_TRUE(broker_->start({}));
	subscribe();
	std::string config = (dir_ / "test.ini").string();
	std::ofstream(config) << "[0e01]\ninterface = TEST\nRETURN_AT_ONCE = -1\n"
				 "[0e02]\ninterface = TEST\nFAIL_INIT = 1\n";
	HostRun run = ozra_test::run_host({"--modules", OZRA_TEST_MODULES_DIR, "--config", config,
						  "--events", broker_url(), "--mqtt-name", host_name, "--duration", "2.5"},
		run_timeout);

	EXPECT_EQ(run.exit_status, 1) << describe(run);
	ASSERT_TRUE(subscriber_->wait_for(
		[](const std::vector<MqttMessage> &m) {
			for (const MqttMessage &msg : m) {
				if (msg.topic == "site/0e01/state" && json_member(msg.payload, "state") == "failed") {
					return true;
				}
			}
			return false;
		},
		arrival_timeout));
	std::vector<std::string> restarting = subscriber_->payloads("site/0e01/state");
	std::vector<std::string> failing = subscriber_->payloads("site/0e02/state");
	bool waited = false;
	json_int_t most_restarts = 0;

	for (const std::string &payload : restarting) {
		JsonPtr json(json_loads(payload.c_str(), 0, nullptr));
		json_t *restart_in = json != nullptr ? json_object_get(json.get(), "restart_in") : nullptr;

		ASSERT_NE(json, nullptr) << payload;
		if (json_member(payload, "state") == "waiting to restart") {
			waited = true;
			EXPECT_TRUE(json_is_integer(restart_in) && json_integer_value(restart_in) >= 1
				    && json_integer_value(restart_in) <= 60) << payload;
		}
		most_restarts = std::max(most_restarts, json_integer_value(json_object_get(json.get(), "restarts")));
	}
	EXPECT_TRUE(waited) << describe(run);
	EXPECT_GE(most_restarts, 1) << describe(run);
	/* Still waiting when the run ended: failed, with what start returned. */
	EXPECT_EQ(json_member(restarting.back(), "reason"), "start returned -1") << restarting.back();
	ASSERT_EQ(failing.size(), 1u) << describe(run);
	EXPECT_EQ(json_member(failing[0], "state"), "failed") << failing[0];
	EXPECT_NE(json_member(failing[0], "reason").find("init"), std::string::npos) << failing[0];
}

/* Credentials the broker refuses end the program at start-up with status 1; the password never shows. */
TEST_F(OzraHostMqtt, RefusedCredentialsAreAClearErrorAtStartUp)
{
	struct Case {
		std::string user_info;   /* before the host in the URL */
		const char *env;         /* OZRA_MQTT_PASSWORD */
		int status;
		const char *message;
	};
	const std::string secret = "Wr0ng-Secret";

	ASSERT_TRUE(broker_->start({.user = "ops", .password = "Right-Secret", .persistence = false}));
	const Case cases[] = {
		{"ops:" + secret + "@", nullptr, 1, "refused the credentials"},
		{"ops@", secret.c_str(), 1, "refused the credentials"},
		{"", nullptr, 1, "refused the credentials: not authorised"},
		{"ops:" + secret + "@", nullptr, 1, "broker mqtt://ops@127.0.0.1:"},
		{"ops@", "Right-Secret", 0, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.user_info + (c.env != nullptr ? " with OZRA_MQTT_PASSWORD" : ""));
		if (c.env != nullptr) {
			setenv("OZRA_MQTT_PASSWORD", c.env, 1);
		} else {
			unsetenv("OZRA_MQTT_PASSWORD");
		}
		HostRun run = ozra_test::run_host(
			host_args("", broker_url(c.user_info), {"--duration", "0.5"}), run_timeout);

		EXPECT_EQ(run.exit_status, c.status) << describe(run);
		if (c.message != nullptr) {
			EXPECT_NE(run.err.find(c.message), std::string::npos) << describe(run);
		}
		EXPECT_EQ(run.err.find(secret), std::string::npos) << describe(run);
		EXPECT_EQ(run.out.find(secret), std::string::npos) << describe(run);
		EXPECT_EQ(run.err.find("Right-Secret"), std::string::npos) << describe(run);
	}
}

/*
 * A subscriber that connects after the host was killed still learns the
 * device's state (retained) and that the host is offline (its last will).
 */
TEST_F(OzraHostMqtt, LateSubscriberSeesRetainedStatesAndTheLastWill)
{
	HostProcess host;
	std::string state_topic = "site/hosts/" + host_name + "/state";

	ASSERT_TRUE(broker_->start({}));
	std::string config = start_radar();
	ASSERT_TRUE(host.start(host_args(config, broker_url(), {})));
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &run) { return run.err.find("started 1 of 1 devices") != std::string::npos; },
		run_timeout))
		<< describe(host.run());
	/* Online and the device's state are retained once the first events have gone out. */
	subscribe();
	ASSERT_TRUE(wait_events(3)) << describe(host.run());
	subscriber_.reset();

	host.send_signal(SIGKILL);
	(void)host.finish(run_timeout);
	subscribe();
	ASSERT_TRUE(subscriber_->wait_for(
		[&](const std::vector<MqttMessage> &m) {
			for (const MqttMessage &msg : m) {
				if (msg.topic == state_topic && json_member(msg.payload, "state") == "offline") {
					return count_topic(m, "site/00a1/state") > 0;
				}
			}
			return false;
		},
		arrival_timeout))
		<< broker_->log();
	for (const MqttMessage &msg : subscriber_->messages()) {
		EXPECT_TRUE(msg.retain) << msg.topic;
		EXPECT_NE(msg.topic, "site/00a1/events") << "events are not retained";
		if (msg.topic == "site/00a1/state") {
			EXPECT_EQ(json_member(msg.payload, "objid"), "00a1") << msg.payload;
			EXPECT_EQ(json_member(msg.payload, "state"), "running") << msg.payload;
		}
	}
}

} // namespace
