/*
 * event-view and track-map reading a broker's topics: the lines that
 * mosquitto_sub -v prints (topic, space, JSON) from a file, and the
 * subscription to a real mosquitto broker on loopback that two hosts
 * publish to under one prefix.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt_broker.h"
#include "support.h"
#include "tool_util.h"

namespace {

using ozra_test::lines_of;
using namespace tooltest;

// run_tool hands this string to execv, which does not search PATH, so it has to be a path to the
// built program and not a bare name.
const std::string EVENT_VIEW = EVENT_VIEW_BIN;
const std::string TRACK_MAP = TRACK_MAP_BIN;

/* A radar event of objid and target context, with the motion classifiers when speed is given. */
std::string geo_event(const std::string &objid, const std::string &context, const char *speed,
	const char *heading)
{
	// Each motion classifier brings its own leading comma, because it follows the fixed confidence
	// classifier in the array. With both pointers null, motion stays empty and the array still
	// closes as valid JSON.
	std::string motion;
	if (speed != nullptr) {
		motion += std::string(",{\"name\":\"GEO-speed\",\"value\":{\"value\":\"") + speed + "\"}}";
	}
	if (heading != nullptr) {
		motion += std::string(",{\"name\":\"GEO-heading\",\"value\":{\"value\":\"") + heading + "\"}}";
	}
	// Position, type and time are the same for every event built here; only the objid, the context
	// and the motion tell two events apart.
	return "{\"objid\":\"" + objid + "\",\"source\":3,\"code\":81,\"context\":\"" + context +
	       "\",\"created\":{\"sec\":1798188606,\"usec\":70625},\"classifiers\":["
	       "{\"name\":\"GEO-lat\",\"value\":{\"value\":\"32.001437\"}},"
	       "{\"name\":\"GEO-lng\",\"value\":{\"value\":\"35.006567\"}},"
	       "{\"name\":\"GEO-Elta-type\",\"value\":{\"value\":\"HUMAN\"}},"
	       "{\"name\":\"GEO-Elta-type-confidence\",\"value\":{\"value\":\"CONFIRM\"}},"
	       "{\"name\":\"GEO-Elta-target\",\"value\":{\"value\":\"MAN\"}},"
	       "{\"name\":\"GEO-Elta-target-confidence\",\"value\":{\"value\":\"0.860000\"}}" +
	       motion + "],\"witnesses\":[]}";
}

std::string device_state(const std::string &objid, const char *state, int restarts)
{
	// The fixed time, 1798188600 seconds, is 08:50:00 UTC, which is the 08:50:00.000 that the
	// expected state lines begin with.
	return "{\"objid\":\"" + objid + "\",\"interface\":\"Elta\",\"state\":\"" + state +
	       "\",\"restarts\":" + std::to_string(restarts) + ",\"time\":{\"sec\":1798188600,\"usec\":0}}";
}

/* Topic and payload of what two hosts publish under the prefix "site". */
const std::vector<std::pair<std::string, std::string>> TWO_HOSTS = {
	{"site/00a1/state", device_state("00a1", "running", 0)},
	{"site/00b1/state", device_state("00b1", "waiting to restart", 2)},
	{"site/00a1/events", geo_event("00a1", "2e8b7966-0040-11f2-ab9d-c3d7cd230b04", "3.20", "87.5")},
	{"site/00b1/events", geo_event("00b1", "9a11aa00-0040-11f2-ab9d-c3d7cd230b04", "0.05", nullptr)},
	{"site/hosts/edge-2/state", "{\"name\":\"edge-2\",\"state\":\"offline\"}"},
};

// Feeds one text to both tools, to event-view as a --lines file and to track-map on standard
// input, so no broker is needed.
TEST(BrokerInput, SubscriberLinesShowStatesAsStatesAndEventsWithTheirMotion)
{
	TempDir dir;
	std::string text;
	for (const auto &[topic, payload] : TWO_HOSTS) {
		// A payload may hold spaces itself ("waiting to restart"), so only the first space of a
		// line parts topic from JSON.
		text += topic + " " + payload + "\n";
	}
	write_file(dir.file("sub.txt"), text);

	ToolRun view = run_tool(EVENT_VIEW, {"--lines", dir.file("sub.txt")});
	ASSERT_EQ(view.exit_status, 0) << view.err;
	EXPECT_EQ(view.err, "");
	std::string out = view.out;
	// These are substrings found anywhere in the output, so line order is not checked. "0.05 m/s"
	// followed directly by the prefix also shows that an event without a heading prints none.
	for (const char *expected : {
		     "08:50:00.000  00a1 Elta running, restarts 0  [site]\n",
		     "08:50:00.000  00b1 Elta waiting to restart, restarts 2  [site]\n",
		     "  3.20 m/s 87.5\u00b0  [site]\n",
		     "  0.05 m/s  [site]\n",
		     "host edge-2 offline  [site]\n",
	     }) {
		EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
	}
	// event-view prints "event code" for an event it has no position for; a state message taken
	// for an event would show up that way.
	EXPECT_EQ(out.find("event code"), std::string::npos) << "a state is no event:\n" << out;

	ToolRun map = run_tool(TRACK_MAP, {"--svg", dir.file("t.svg"), "--geojson", dir.file("t.geojson")},
		dir.file("sub.txt"));
	ASSERT_EQ(map.exit_status, 0) << map.err;
	// The five messages split into two events with different contexts, hence two targets with one
	// update each, and three states: two of devices and one of a host.
	EXPECT_NE(map.out.find("track-map: 2 targets, 2 updates, 3 state messages passed over"), std::string::npos)
		<< map.out;
	// The label is the first eight characters of the context and the speed, with 3.20 shortened to
	// 3.2.
	EXPECT_NE(read_file(dir.file("t.svg")).find(">2e8b7966 3.2 m/s</text>"), std::string::npos);
}

/* Publishes a retained message with mosquitto_pub; true when it exits 0. */
bool publish_retained(uint16_t port, const std::string &topic, const std::string &payload)
{
	// The broker keeps a retained message and gives it to later subscribers, so the tools can
	// start after the publishing is done. With QoS 1, mosquitto_pub waits for the broker's
	// acknowledgement before it exits.
	ToolRun run = run_tool(MOSQUITTO_PUB_BIN, {"-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-r",
		"-t", topic, "-m", payload}, "/dev/null", std::chrono::seconds(10));
	return run.exit_status == 0;
}

TEST(BrokerInput, BothToolsSubscribeToEveryHostUnderThePrefix)
{
	if (std::string(MOSQUITTO_BIN).empty() || std::string(MOSQUITTO_PUB_BIN).empty()) {
		GTEST_SKIP() << "mosquitto or mosquitto_pub is missing (scripts/bootstrap installs them)";
	}
	TempDir dir;
	// Declared after dir, so it is destroyed first, while the folder it was given still exists.
	ozra_test::Broker broker(dir.path());
	ASSERT_TRUE(broker.start({}));
	for (const auto &[topic, payload] : TWO_HOSTS) {
		ASSERT_TRUE(publish_retained(broker.port(), topic, payload)) << topic;
	}
	// The context "ffff" occurs in no message under "site", so finding it in the output would mean
	// that the subscription reached beyond its prefix.
	ASSERT_TRUE(publish_retained(broker.port(), "other/00c1/events", geo_event("00c1", "ffff", nullptr, nullptr)));
	std::string url = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/site";

	/* event-view runs until it is stopped: the deadline ends it. */
	ToolRun view = run_tool(EVENT_VIEW, {"--lines", url}, "/dev/null", std::chrono::seconds(3));
	// The deadline kills with SIGKILL, which leaves no chance to flush at exit: the lines checked
	// below must have been written out while event-view was still running.
	EXPECT_TRUE(view.timed_out);
	EXPECT_EQ(lines_of(view.out).size(), 6u) << view.out; /* a header, two events, three states */
	EXPECT_NE(view.out.find("00a1 Elta running, restarts 0  [site]"), std::string::npos) << view.out;
	EXPECT_NE(view.out.find("00b1 Elta waiting to restart, restarts 2  [site]"), std::string::npos) << view.out;
	EXPECT_NE(view.out.find("2e8b7966"), std::string::npos) << view.out;
	EXPECT_NE(view.out.find("9a11aa00"), std::string::npos) << view.out;
	EXPECT_EQ(view.out.find("ffff"), std::string::npos) << "another prefix:\n" << view.out;

	// --duration lets track-map end by itself, so unlike event-view above it must exit with 0 and
	// write its totals.
	ToolRun map = run_tool(TRACK_MAP, {"--duration", "1.5", "--geojson", dir.file("t.geojson"), url});
	ASSERT_EQ(map.exit_status, 0) << map.err;
	// The same totals as from the file; the event under "other" would have made it three targets
	// and three updates.
	EXPECT_NE(map.out.find("track-map: 2 targets, 2 updates, 3 state messages passed over"), std::string::npos)
		<< map.out;

	// With the broker gone, event-view must report the failed connection and exit with 1. If it
	// kept trying until the ten-second deadline, it would be killed and exit_status would be -1.
	broker.stop(SIGTERM);
	ToolRun gone = run_tool(EVENT_VIEW, {url}, "/dev/null", std::chrono::seconds(10));
	EXPECT_EQ(gone.exit_status, 1);
	EXPECT_NE(gone.err.find("event-view: mqtt://127.0.0.1:"), std::string::npos) << gone.err;
}

} // namespace
