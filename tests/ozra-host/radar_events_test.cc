/*
 * ozra-host with the real radar plug-in against the simulator on loopback:
 * what a slow consumer of the event lines must not do to a radar session,
 * and what supervision does when the radar goes away and comes back.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "elta_sim.h"
#include "fast_radar.h"
#include "host_process.h"
#include "support.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using namespace ozra_test;

namespace fs = std::filesystem;

namespace {

size_t count_lines(const std::string &path)
{
	std::ifstream in(path);
	std::string line;
	size_t n = 0;

	while (std::getline(in, line)) {
		n++;
	}
	return n;
}

class RadarHost : public ozra_test::TempFolderTest {
protected:
	RadarHost() : TempFolderTest("ozra-radar-host") {}

	/* A radar device for a simulator on port; the configuration's path. */
	std::string write_radar_config(uint16_t port)
	{
		return write_file("radar.ini", "[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = "
				+ std::to_string(port) + "\nUDP_LISTEN_PORT = " + std::to_string(free_udp_port())
				+ "\nGEO_POSITION = [32.0, 35.0]\n");
	}
};

/* Track reports every 0.01 s. */
eltasim::Options fast_radar()
{
	return ozra_test::fast_radar(0.01);
}

/*
 * The event reader is a FIFO that nobody reads: the radar session still
 * answers every status while the lines pile up, and at the stop the
 * program gives the writer the devices' deadline, then leaves with status
 * 1 and the number of lines dropped.
 */
TEST_F(RadarHost, StalledEventReaderLeavesTheSessionAnsweringStatuses)
{
	eltasim::Simulator sim(fast_radar(), eltasim::default_scenario());
	ASSERT_EQ(sim.start(), 0);
	std::string config = write_radar_config(sim.port());
	std::string fifo = (dir_ / "events.fifo").string();
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	HostProcess host;

	ASSERT_TRUE(host.start({"--modules", OZRA_MODULES_DIR, "--config", config, "--events", fifo,
		"--duration", "4"}));
	ASSERT_TRUE(sim.wait_for([](const eltasim::Summary &s) { return s.session_ready; }, 20s))
		<< describe(host.run());
	uint64_t acks_at_start = sim.summary().acks;
	/* Well after the pipe is full (its 64 KiB hold about a hundred lines). */
	EXPECT_TRUE(sim.wait_for(
		[acks_at_start](const eltasim::Summary &s) { return s.acks >= acks_at_start + 8; }, 20s))
		<< "statuses went unanswered: " << describe(host.run());
	auto begin = std::chrono::steady_clock::now();
	HostRun run = host.finish(40s);
	auto waited = std::chrono::steady_clock::now() - begin;
	close(reader);
	sim.stop();

	std::smatch m;
	EXPECT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_LT(waited, 20s) << describe(run);
	ASSERT_TRUE(std::regex_search(run.out, m,
		std::regex("events --events '" + fifo + R"(': (\d+) written, ([1-9]\d*) dropped)")))
		<< describe(run);
	EXPECT_EQ(sim.summary().acks_mismatched, 0u);
	EXPECT_NE(run.err.find("exit status 1: event lines were lost"), std::string::npos) << run.err;
}

/*
 * The radar goes away and comes back on the same port: the device is
 * started again after its back-off, reconnects by itself, and events
 * resume; the summary counts the restarts.
 */
TEST_F(RadarHost, DeviceReconnectsWhenTheRadarComesBack)
{
	auto first = std::make_unique<eltasim::Simulator>(fast_radar(), eltasim::default_scenario());
	ASSERT_EQ(first->start(), 0);
	uint16_t port = first->port();
	std::string config = write_radar_config(port);
	std::string events = (dir_ / "events.jsonl").string();
	HostProcess host;

	ASSERT_TRUE(host.start({"--modules", OZRA_MODULES_DIR, "--config", config, "--events", events,
		"--console"}, "", false));
	ASSERT_TRUE(first->wait_for([](const eltasim::Summary &s) { return s.session_ready; }, 20s))
		<< describe(host.run());
	first->stop();
	first.reset();
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.err.find("restart 1 in 1 s") != std::string::npos; }, 20s))
		<< describe(host.run());

	eltasim::Options again = fast_radar();
	again.port = port;
	eltasim::Simulator second(again, eltasim::default_scenario());
	ASSERT_EQ(second.start(), 0);
	EXPECT_TRUE(second.wait_for(
		[](const eltasim::Summary &s) { return s.session_ready && s.acks >= 2; }, 30s))
		<< describe(host.run());
	size_t lines_then = count_lines(events);
	EXPECT_TRUE(host.wait_for(
		[&](const HostRun &) { return count_lines(events) > lines_then; }, 20s))
		<< "no events after the reconnection: " << describe(host.run());
	ASSERT_TRUE(host.write_input("devices\n"));
	EXPECT_TRUE(host.wait_for(
		[](const HostRun &r) {
			return std::regex_search(r.out, std::regex(R"(00a1\s+Elta\s+running\s+[1-9])"));
		},
		20s))
		<< describe(host.run());
	ASSERT_TRUE(host.write_input("quit\n"));
	HostRun run = host.finish(30s);
	second.stop();

	EXPECT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_TRUE(std::regex_search(run.out,
		std::regex(R"(summary 00a1 Elta: frames \d+ \(\d+ null\), events [1-9]\d*, restarts [1-9]\d*, )"
			   R"(start returned 0 after the stop)")))
		<< describe(run);
}

} // namespace
