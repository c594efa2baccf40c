/*
 * ozra-host run as a service manager runs it, in a child process: the
 * notifications on NOTIFY_SOCKET (ready, watchdog, status, stopping), the
 * syslog priorities on a standard error that JOURNAL_STREAM names, the
 * device's object id in what its init and thread log, SIGHUP after the
 * output files were moved away (under a radar flood from the simulator), and
 * --check-config. Every wait is bounded; a hung child is killed.
 */
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <jansson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "elta_sim.h"
#include "host_process.h"
#include "support.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using namespace ozra_test;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto run_timeout = 40s; /* far above any run here: only a hung program reaches it */

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);

	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* What a shell command prints (standard output), given at most 60 s. */
std::string command_output(const std::string &command)
{
	std::string out;
	char buf[4096];
	FILE *p = popen(("timeout 60 " + command).c_str(), "r");
	size_t n;

	if (p == nullptr) {
		return "";
	}
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
		out.append(buf, n);
	}
	pclose(p);
	return out;
}

/* A datagram socket bound at path, as the service manager's notification socket. */
class NotifySocket {
public:
	explicit NotifySocket(const std::string &path)
	{
		struct sockaddr_un addr = {};

		addr.sun_family = AF_UNIX;
		fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd_ < 0 || path.size() >= sizeof(addr.sun_path)) {
			return;
		}
		memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		if (bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
			close(fd_);
			fd_ = -1;
		}
	}
	~NotifySocket()
	{
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	NotifySocket(const NotifySocket &) = delete;
	NotifySocket &operator=(const NotifySocket &) = delete;

	bool ok() const { return fd_ >= 0; }

	/* The next message within timeout, or "". */
	std::string receive(std::chrono::milliseconds timeout)
	{
		struct pollfd pfd = {.fd = fd_, .events = POLLIN, .revents = 0};
		char buf[4096];
		ssize_t n;

		if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
			return "";
		}
		n = recv(fd_, buf, sizeof(buf), 0);
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
	}

private:
	int fd_ = -1;
};

struct Notification {
	Clock::duration at;  /* since the child started */
	std::string text;
};

class OzraHostService : public ozra_test::TempFolderTest {
protected:
	OzraHostService() : TempFolderTest("ozra-service-test") {}
};

/*
 * Under a service manager: READY=1 once the device has been started (its
 * report is out by then), WATCHDOG=1 at half of WATCHDOG_USEC, STATUS= at
 * most once a second with the counts, STOPPING=1 once the stop begins.
 */
TEST_F(OzraHostService, TellsTheServiceManagerReadyStatusWatchdogAndStopping)
{
	std::string socket_path = (dir_ / "notify").string();
	NotifySocket notify(socket_path);
	ASSERT_TRUE(notify.ok());
	std::string config = write_file("one.conf",
		"[00a1]\ninterface = TEST\nFRAME_INTERVAL_MS = 10\nEVENT_EVERY = 5\n");
	HostProcess host;
	std::vector<Notification> got;
	bool ready_after_start = false;

	host.set_environment({"NOTIFY_SOCKET=" + socket_path, "WATCHDOG_USEC=1000000"});
	auto begin = Clock::now();
	ASSERT_TRUE(host.start({"--modules", OZRA_TEST_MODULES_DIR, "--config", config, "--events",
		(dir_ / "events.jsonl").string(), "--duration", "3.5"}));
	while (Clock::now() - begin < 20s) {
		std::string text = notify.receive(100ms);

		if (text.empty()) {
			(void)host.wait_for([](const HostRun &) { return false; }, 1ms);
			if (host.run().err.find("s are over") != std::string::npos && !got.empty()
				&& got.back().text.find("STOPPING=1") != std::string::npos) {
				break;
			}
			continue;
		}
		if (text.find("READY=1") != std::string::npos) {
			(void)host.wait_for([](const HostRun &r) {
				return r.err.find("started 1 of 1 devices") != std::string::npos;
			}, 2s);
			ready_after_start = host.run().err.find("started 1 of 1 devices") != std::string::npos;
		}
		got.push_back({Clock::now() - begin, text});
	}
	HostRun run = host.finish(run_timeout);
	ASSERT_EQ(run.exit_status, 0) << describe(run);

	std::string shown;
	std::vector<Clock::duration> pings;
	std::vector<Clock::duration> statuses;
	for (const Notification &n : got) {
		shown += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(n.at).count())
			+ " ms: " + n.text + "\n";
		if (n.text == "WATCHDOG=1") {
			pings.push_back(n.at);
		} else if (n.text.rfind("STATUS=", 0) == 0) {
			statuses.push_back(n.at);
		}
	}
	std::cout << shown;
	ASSERT_GE(got.size(), 3u) << shown;
	EXPECT_EQ(got.front().text.rfind("READY=1\nSTATUS=1 device(s) running, 0 waiting to restart; ", 0), 0u)
		<< shown;
	EXPECT_TRUE(ready_after_start) << describe(run);
	EXPECT_EQ(got.back().text, "STOPPING=1\nSTATUS=stopping the devices") << shown;

	/* 3.5 s at one ping per 0.5 s; a loaded machine may delay a ping, never hasten one. */
	EXPECT_GE(pings.size(), 4u) << shown;
	EXPECT_LE(pings.size(), 9u) << shown;
	for (size_t i = 1; i < pings.size(); i++) {
		EXPECT_GE(pings[i] - pings[i - 1], 350ms) << shown;
	}
	/* The events keep coming, so the line changes all the time: once a second at most. */
	EXPECT_GE(statuses.size(), 1u) << shown;
	for (size_t i = 1; i < statuses.size(); i++) {
		EXPECT_GE(statuses[i] - statuses[i - 1], 850ms) << shown;
	}
	for (const Notification &n : got) {
		if (n.text.rfind("STATUS=", 0) == 0) {
			EXPECT_TRUE(std::regex_match(n.text,
				std::regex(R"(STATUS=1 device\(s\) running, 0 waiting to restart; [1-9]\d* event\(s\) written, 0 dropped)")))
				<< n.text;
		}
	}
}

/*
 * Standard error is the journal when JOURNAL_STREAM names it: each line
 * then begins with its priority and the program's own lines lose the name
 * that the journal gives them anyway. Otherwise the lines are as always.
 * In both, what a device's init and its thread log names the device.
 */
TEST_F(OzraHostService, JournalStreamGivesEachLineItsPriorityAndDeviceLinesTheirObjectId)
{
	struct Case {
		bool journal;
		std::vector<std::string> lines; /* each one of standard error's lines */
	};
	const Case cases[] = {
		{true,
			{"<3>[ERROR] [00a2] testplug.cc:", "<5>[NOTICE] [00a1] testplug.cc:",
				"<6>started 1 of 2 devices: 00a1 (TEST)",
				"<3>exit status 1: device 00a2 did not run: init returned -1"}},
		{false,
			{"[ERROR] [00a2] testplug.cc:", "[NOTICE] [00a1] testplug.cc:",
				"ozra-host: started 1 of 2 devices: 00a1 (TEST)",
				"ozra-host: exit status 1: device 00a2 did not run: init returned -1"}},
	};
	std::string config = write_file("two.conf",
		"[00a1]\ninterface = TEST\n[00a2]\ninterface = TEST\nFAIL_INIT = 1\n");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.journal ? "journal" : "terminal");
		HostProcess host;

		host.set_journal_stream(c.journal);
		if (!c.journal) {
			host.set_environment({"JOURNAL_STREAM=1:1"}); /* another stream than standard error */
		}
		ASSERT_TRUE(host.start({"--modules", OZRA_TEST_MODULES_DIR, "--config", config,
			"--duration", "0.5"}));
		HostRun run = host.finish(run_timeout);
		std::vector<std::string> lines = lines_of(run.err);

		EXPECT_EQ(run.exit_status, 1) << describe(run);
		for (const std::string &want : c.lines) {
			bool found = false;

			for (const std::string &line : lines) {
				found = found || line.rfind(want, 0) == 0;
			}
			EXPECT_TRUE(found) << want << "\n" << run.err;
		}
		for (const std::string &line : lines) {
			EXPECT_EQ(std::regex_search(line, std::regex("^<[3-7]>")), c.journal) << line;
		}
		/* The plug-in's own texts are as it wrote them. */
		EXPECT_NE(run.err.find(" testplug_start: testplug: device 00a1 started\n"), std::string::npos)
			<< run.err;
		EXPECT_NE(run.err.find(" testplug_init: testplug: init refused (FAIL_INIT)\n"),
			std::string::npos) << run.err;
	}
}

/* The lines of an events file, each checked to be one whole JSON object. */
std::vector<std::string> event_lines(const fs::path &path, size_t *broken)
{
	std::vector<std::string> lines = lines_of(read_file(path));

	for (const std::string &line : lines) {
		json_error_t error;
		json_t *json = json_loads(line.c_str(), 0, &error);

		*broken += json == nullptr || !json_is_object(json) ? 1 : 0;
		json_decref(json);
	}
	return lines;
}

/*
 * logrotate's way: the events file is moved away, then SIGHUP. Under a
 * radar flood every event is in the old file or in the new one, whole and
 * once, as many as the program says it wrote; SIGHUP stops nothing.
 */
TEST_F(OzraHostService, RotationDuringARadarFloodKeepsEachEventOnceAcrossTheWriterThread)
{
	eltasim::Options sim_opts;
	sim_opts.status_interval = 0.5;
	sim_opts.log_reports = false;
	/*
	 * No scripted targets: the flood's reports are the only ones, so none of
	 * them can arrive behind a newer-numbered scenario report on the other
	 * channel and be dropped as late.
	 */
	eltasim::Simulator sim(sim_opts, eltasim::Scenario{});
	ASSERT_EQ(sim.start(), 0);
	std::string config = write_file("radar.conf",
		"[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = " + std::to_string(sim.port())
			+ "\nUDP_LISTEN_PORT = " + std::to_string(ozra_test::free_udp_port())
			+ "\nGEO_POSITION = [32.0, 35.0]\n");
	fs::path events = dir_ / "events.jsonl";
	fs::path moved = dir_ / "events.jsonl.1";
	HostProcess host;

	ASSERT_TRUE(host.start({"--modules", OZRA_MODULES_DIR, "--config", config, "--events",
		events.string(), "--duration", "60"}));
	ASSERT_TRUE(sim.wait_for([](const eltasim::Summary &s) { return s.session_ready; }, 20s))
		<< describe(host.run());
	ASSERT_EQ(sim.start_flood({.rate = 1000, .seconds = 3, .tracks = 5,
		.channel = eltasim::Channel::TCP}), 0);
	ASSERT_TRUE(host.wait_for([&events](const HostRun &) {
		return fs::exists(events) && fs::file_size(events) > 1024 * 1024;
	}, 20s)) << describe(host.run());
	fs::rename(events, moved);
	ASSERT_TRUE(host.send_signal(SIGHUP));
	EXPECT_TRUE(host.wait_for([](const HostRun &r) {
		return r.err.find("SIGHUP: reopening the events file '") != std::string::npos;
	}, 10s)) << describe(host.run());
	auto flood_deadline = Clock::now() + 30s;
	while (!sim.flood_result().finished && Clock::now() < flood_deadline) {
		std::this_thread::sleep_for(50ms);
	}
	eltasim::FloodResult flood = sim.flood_result();
	EXPECT_TRUE(flood.finished);
	/* The last reports still on their way through the session and the writer. */
	std::this_thread::sleep_for(1s);
	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);
	sim.stop();

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	std::smatch m;
	ASSERT_TRUE(std::regex_search(run.out, m,
		std::regex("events --events '" + events.string() + R"(': (\d+) written, 0 dropped)")))
		<< describe(run);
	size_t written = std::stoul(m[1]);
	size_t broken = 0;
	std::vector<std::string> old_lines = event_lines(moved, &broken);
	std::vector<std::string> new_lines = event_lines(events, &broken);
	std::set<std::string> distinct(old_lines.begin(), old_lines.end());
	distinct.insert(new_lines.begin(), new_lines.end());

	std::cout << "reports sent " << flood.sent << " (" << flood.sent * 5 << " tracks), events written "
		  << written << ", in the old file " << old_lines.size() << ", in the new file "
		  << new_lines.size() << "\n";
	EXPECT_EQ(broken, 0u);
	EXPECT_GT(old_lines.size(), 0u);
	EXPECT_GT(new_lines.size(), 0u);
	EXPECT_EQ(old_lines.size() + new_lines.size(), written);
	/*
	 * Over TCP every report of the flood arrives, and each track of its reports
	 * is an event but for the last report's, which delete the flood's targets.
	 */
	EXPECT_EQ(written, (flood.sent - 1) * 5) << describe(run);
	EXPECT_EQ(distinct.size(), written) << "an event is in both files, or twice in one";
	EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n') > 0
			&& run.err.find("SIGHUP: reopening") == run.err.rfind("SIGHUP: reopening"),
		true) << "one notice line per SIGHUP\n" << run.err;
}

/* A camera's frame file moved away: after SIGHUP the frames go to a new file at the old path. */
TEST_F(OzraHostService, SighupOpensEachFrameFileAgain)
{
	std::string config = write_file("cam.conf", "[00b1]\ninterface = TEST\nEVENT_EVERY = 0\n");
	fs::path frames = dir_ / "frames";
	fs::path file = frames / "00b1.h264";
	fs::path moved = dir_ / "00b1.h264.1";
	HostProcess host;

	ASSERT_TRUE(host.start({"--modules", OZRA_TEST_MODULES_DIR, "--config", config, "--frames-dir",
		frames.string(), "--duration", "30"}));
	ASSERT_TRUE(host.wait_for([&file](const HostRun &) {
		return fs::exists(file) && fs::file_size(file) > 0;
	}, 20s)) << describe(host.run());
	fs::rename(file, moved);
	ASSERT_TRUE(host.send_signal(SIGHUP));
	EXPECT_TRUE(host.wait_for([&file](const HostRun &) {
		return fs::exists(file) && fs::file_size(file) > 0;
	}, 20s)) << describe(host.run());
	uintmax_t old_size = fs::file_size(moved);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(fs::file_size(moved), old_size) << "still written after the reopen";
	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);

	EXPECT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_NE(run.err.find("SIGHUP: reopening the frame files of '" + frames.string() + "'"),
		std::string::npos) << run.err;
}

/*
 * A restart of the service must not lose what the run before wrote: with
 * --append a second run adds to the events file and the frame file, without
 * it (the default) it starts them anew.
 */
TEST_F(OzraHostService, AppendKeepsWhatAnEarlierRunWrote)
{
	std::string config = write_file("cam.conf", "[00b1]\ninterface = TEST\nEVENT_EVERY = 1\n");
	fs::path events = dir_ / "events.jsonl";
	fs::path frames = dir_ / "frames";

	for (bool append : {false, true}) {
		SCOPED_TRACE(append ? "--append" : "default");
		std::vector<std::string> texts;
		std::vector<uintmax_t> bytes;

		fs::remove_all(events);
		fs::remove_all(frames);
		for (int run = 0; run < 2; run++) {
			std::vector<std::string> args = {"--modules", OZRA_TEST_MODULES_DIR, "--config", config,
				"--events", events.string(), "--frames-dir", frames.string(), "--duration", "0.3"};

			if (append) {
				args.push_back("--append");
			}
			HostRun r = ozra_test::run_host(args, run_timeout);
			ASSERT_EQ(r.exit_status, 0) << describe(r);
			texts.push_back(read_file(events));
			bytes.push_back(fs::file_size(frames / "00b1.h264"));
		}
		ASSERT_FALSE(texts[0].empty());
		ASSERT_GT(bytes[0], 0u);
		/* Each event line has its own time, so the first run's lines are nowhere else. */
		EXPECT_EQ(texts[1].rfind(texts[0], 0) == 0, append);
		if (append) {
			EXPECT_GT(bytes[1], bytes[0]);
		}
	}
	HostRun usage = ozra_test::run_host({"--modules", OZRA_TEST_MODULES_DIR, "--config", config,
		"--events", "-", "--append", "--duration", "0.1"}, run_timeout);
	EXPECT_EQ(usage.exit_status, 2) << describe(usage);
	EXPECT_NE(usage.err.find("--append: only used with an --events file or --frames-dir"),
		std::string::npos) << usage.err;
}

/* --check-config: one line per problem naming the section, a summary, and the exit status. */
TEST_F(OzraHostService, CheckConfigNamesEachProblemAndSetsTheExitStatus)
{
	struct Case {
		const char *name;
		const char *modules;
		const char *config;
		int status;
		std::vector<std::string> lines; /* lines of standard error, "PATH" for the file's path */
	};
	const Case cases[] = {
		{"fine", OZRA_TEST_MODULES_DIR, "[0a01]\ninterface = TEST\n[0a02]\ninterface = TEST\n", 0,
			{"ozra-host: PATH: 2 device(s), no problems"}},
		{"init fails and an interface is missing", OZRA_TEST_MODULES_DIR,
			"[0a01]\ninterface = TEST\n[0a02]\ninterface = TEST\nFAIL_INIT = 1\n\n[0a03]\ninterface = Nope\n", 1,
			{"ozra-host: [0a02] (line 3): init failed: testplug: init refused (FAIL_INIT)",
				"ozra-host: [0a03] (line 7): interface 'Nope' is not registered (loaded: TEST)",
				"ozra-host: PATH: 3 device(s), 2 problem(s)"}},
		{"a radar without its port", OZRA_MODULES_DIR, "[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\n", 1,
			{"ozra-host: [00a1] (line 1): init failed: No 'HTTP_PORT' attribute",
				"ozra-host: PATH: 1 device(s), 1 problem(s)"}},
		{"an error that init passes over", OZRA_MODULES_DIR,
			"[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = 20020\nUDP_LISTEN_PORT = 20021\nGEO_POSITION = [32.1]\n", 1,
			{"ozra-host: [00a1] (line 1): Failed to parse 'GEO_POSITION' attribute: '[32.1]'. Expected array size >= 2",
				"ozra-host: PATH: 1 device(s), 1 problem(s)"}},
		{"not an object id", OZRA_TEST_MODULES_DIR, "[radar]\ninterface = TEST\n", 1,
			{"ozra-host: PATH:1: section [radar] is not an object id (hexadecimal digits, at most 64, for example [00a1])",
				"ozra-host: PATH: 0 device(s), 1 problem(s)"}},
		{"no devices", OZRA_TEST_MODULES_DIR, "; nothing yet\n", 1,
			{"ozra-host: PATH: no devices configured", "ozra-host: PATH: 0 device(s), 1 problem(s)"}},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string config = write_file("check.conf", c.config);
		HostRun run = ozra_test::run_host({"--modules", c.modules, "--config", config, "--check-config"},
			run_timeout);
		std::vector<std::string> lines = lines_of(run.err);

		EXPECT_EQ(run.exit_status, c.status) << describe(run);
		for (std::string want : c.lines) {
			for (size_t at = want.find("PATH"); at != std::string::npos; at = want.find("PATH")) {
				want.replace(at, 4, config);
			}
			EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n"
											    << run.err;
		}
		/* Nothing started, so nothing ran. */
		EXPECT_EQ(run.err.find("started"), std::string::npos) << run.err;
		EXPECT_EQ(run.out, "");
	}

	HostRun usage = ozra_test::run_host({"--modules", OZRA_TEST_MODULES_DIR, "--check-config"}, run_timeout);
	EXPECT_EQ(usage.exit_status, 2) << describe(usage);
	EXPECT_NE(usage.err.find("--check-config: give the configuration with --config FILE"),
		std::string::npos) << usage.err;
}

/*
 * The files the package installs: the unit verifies without a word from
 * systemd-analyze (run against the built program), and the sample
 * configuration passes --check-config.
 */
TEST_F(OzraHostService, TheUnitVerifiesAndTheSampleConfigurationPassesItsCheck)
{
	const char *analyze = "/usr/bin/systemd-analyze";
	std::string unit = read_file(fs::path(OZRA_SOURCE_DIR) / "dist/systemd/ozra-host@.service");
	std::string sample = (fs::path(OZRA_SOURCE_DIR) / "dist/ozra/radar.conf").string();

	ASSERT_NE(unit.find("ExecStart=/usr/bin/ozra-host "), std::string::npos);
	HostRun check = ozra_test::run_host({"--modules", OZRA_MODULES_DIR, "--config", sample,
		"--check-config"}, run_timeout);
	EXPECT_EQ(check.exit_status, 0) << describe(check);
	EXPECT_NE(check.err.find(sample + ": 1 device(s), no problems"), std::string::npos) << check.err;

	if (access(analyze, X_OK) != 0) {
		GTEST_SKIP() << "no systemd-analyze";
	}
	for (size_t at = unit.find("/usr/bin/ozra-host"); at != std::string::npos;
		at = unit.find("/usr/bin/ozra-host", at)) {
		unit.replace(at, strlen("/usr/bin/ozra-host"), OZRA_HOST_BIN);
	}
	std::ofstream(dir_ / "ozra-host@.service") << unit;
	std::string out = command_output(std::string(analyze) + " verify --man=no "
		+ (dir_ / "ozra-host@radar.service").string() + " 2>&1; echo \"exit $?\"");
	EXPECT_EQ(out, "exit 0\n");
}

} // namespace
