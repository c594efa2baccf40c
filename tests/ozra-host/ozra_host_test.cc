/*
 * ozra-host driven as an integrator drives it: the built program in a
 * child process, a configuration written to a temporary folder, the test
 * plug-in (interface TEST) loaded from the test-modules folder. Every run is
 * bounded: the child is killed at its deadline and the test fails.
 *
 * The test plug-in's devices hand over a 9-byte H.264 frame every
 * FRAME_INTERVAL_MS and push an audit event (source 2, code 1, classifiers
 * "frame" and "note") every EVENT_EVERY frames; other keys make init fail,
 * start return at once, or start linger after the stop.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "host_process.h"
#include "support.h"
#include "temp_folder.h"

using namespace std::chrono_literals;
using namespace ozra_test;

namespace fs = std::filesystem;

namespace {

constexpr auto run_timeout = 20s; /* far above any run here: only a hung program reaches it */

// As a std::string it can be extended with +, which LoadErrorsExitOne uses to reach the "bad"
// folder below it.
const std::string test_modules = OZRA_TEST_MODULES_DIR;

// json_loads hands its caller a new reference, and this gives it back when the JsonPtr goes out of
// scope. The strings that json_unpack_ex yields for "s" are borrowed from the document, so they
// may be read only while the JsonPtr that owns it is alive.
struct JsonDeleter {
	void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* The summary line of a device (standard output, or standard error with --events -), or "". */
std::string summary_of(const HostRun &run, const std::string &objid)
{
	// Both streams are searched because the place of the summary depends on --events. The space
	// after the object id keeps a longer id from matching: asking for "00a1" does not find
	// "summary 00a10 ...". rfind with position 0 compares at the start of the line only, and the
	// first match wins.
	for (const std::string &line : lines_of(run.out + run.err)) {
		if (line.rfind("summary " + objid + " ", 0) == 0) {
			return line;
		}
	}
	return "";
}

// Fixture of the tests here. The base class supplies the temporary folder dir_ and write_file;
// this class adds the two things that most runs share, a configuration file and the leading
// --modules flag. GoogleTest builds a new fixture object for each test, so nothing carries over
// from one test to the next.
class OzraHost : public ozra_test::TempFolderTest {
protected:
	OzraHost() : TempFolderTest("ozra-host-test") {}

	/* Writes a configuration file into the test's folder; its path. */
	std::string write_config(const std::string &text, const std::string &name = "devices.ini")
	{
		return write_file(name, text);
	}

	// The list is taken by value, so the flag can be put in front without touching the caller's
	// vector. The order of the caller's own arguments is kept, which matters to the tests that
	// give --exec several times and expect the commands to run in that order.
	std::vector<std::string> host_args(std::vector<std::string> args) const
	{
		args.insert(args.begin(), {"--modules", test_modules});
		return args;
	}
};

/* ---- flags ---- */

TEST_F(OzraHost, HelpListsEveryFlag)
{
	// Each entry is looked for as a line start, two spaces, the entry and one more space. That
	// keeps a flag from being satisfied by a longer one: "--debug N" is not found in
	// "--debug-module NAME=N". The list is kept by hand, so a flag added to the help text goes
	// unchecked until it is added here too.
	static const char *const flags[] = {"--modules DIR", "--config FILE", "--events PATH|URL",
		"--frames-dir DIR", "--duration SECONDS", "--exec COMMAND", "--console", "--discover",
		"--snapshots-dir DIR", "--debug N", "--debug-module NAME=N", "--verbose",
		"--debug-devices", "--no-restart", "--mqtt-cafile FILE", "--mqtt-name NAME", "--help"};
	// No --modules is given, so the help has to come out without any plug-in folder.
	HostRun run = run_host({"--help"}, run_timeout);

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	for (const char *flag : flags) {
		EXPECT_NE(run.out.find(std::string("\n  ") + flag + " "), std::string::npos)
			<< flag << " missing from\n" << run.out;
	}
	EXPECT_NE(run.out.find("Examples:\n  ozra-host --config"), std::string::npos) << run.out;
	EXPECT_EQ(run.err, "");
}

TEST_F(OzraHost, BadUsageExitsTwoNamingTheProblem)
{
	struct Case {
		std::vector<std::string> args;
		const char *message;
	};
	// These runs pass the arguments as they stand, without --modules, so each problem has to be
	// found from the flags alone. Abbreviations are refused even when they are unique: "--deb"
	// begins three flags and is called ambiguous, "--dur" begins one and gets a suggestion. In
	// "--con\asole" the \a is the single byte 7, which the message must show as the four
	// characters \x07 and not send raw to the terminal.
	const Case cases[] = {
		{{"--frobnicate"}, "unknown flag '--frobnicate'"},
		{{"--duration"}, "--duration: needs a value"},
		{{"--duration", "soon"}, "--duration: 'soon' is not a number of seconds"},
		{{"--duration", "-1"}, "--duration: '-1' is not a number of seconds"},
		{{"--duration", "nan"}, "--duration: 'nan' is not a number of seconds"},
		{{"--debug", "4x"}, "--debug: '4x' is not a debug level"},
		{{"--debug-module", "radwatch"}, "--debug-module: 'radwatch' is not NAME=N"},
		{{"--debug-module", "=3"}, "--debug-module: '=3' is not NAME=N"},
		{{"--config", "a.ini", "--config", "b.ini"}, "--config: given more than once"},
		{{"--config", ""}, "--config: the value is empty"},
		{{"--snapshots-dir", "/tmp"}, "--snapshots-dir: only used with --discover"},
		{{"devices.ini"}, "unexpected argument 'devices.ini'"},
		{{"--console=yes"}, "--console: takes no value"},
		{{"--deb", "3"}, "ambiguous flag '--deb': --debug, --debug-module or --debug-devices "
				 "(flags are given whole)"},
		{{"--dur", "3"}, "unknown flag '--dur' (flags are given whole: did you mean --duration?)"},
		{{"--con\asole"}, "unknown flag '--con\\x07sole'"},
		{{"-x"}, "unknown flag '-x'"},
		{{"--exec"}, "--exec: needs a value"},
		{{"--verbose"}, "nothing to run: give --config FILE, --exec COMMAND, --console or --discover"},
	};

	for (const Case &c : cases) {
		HostRun run = run_host(c.args, run_timeout);

		EXPECT_EQ(run.exit_status, 2) << c.args[0] << "\n" << describe(run);
		EXPECT_NE(run.err.find(c.message), std::string::npos) << c.message << "\n" << run.err;
		// Whatever the problem, the error text also has to point to --help, and standard output
		// stays empty so that a script reading it gets nothing.
		EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
		EXPECT_EQ(run.out, "");
	}
}

/*
 * The exit status as a script reads it: 0 only when everything asked for
 * ran and nothing was lost, 1 when something did not run or was lost, 2
 * for bad usage. (Dropped events and a device that does not stop have
 * tests of their own below.)
 */
TEST_F(OzraHost, ExitStatusTellsWhetherEverythingRan)
{
	// The name is more than a label for failure messages: the loop compares it with "nothing to
	// run" to choose the arguments, so renaming that case changes what it runs.
	struct Case {
		const char *name;
		const char *config;             /* nullptr: no --config */
		std::vector<std::string> args;  /* after --modules and --config */
		int status;
		const char *message;            /* on standard error, or nullptr */
	};
	// The frames of device 0f01 go to 0f01.h264 in the frames folder. Creating a FIFO under that
	// name before the run puts something other than a regular file in the way, and nobody reads
	// from it. The matching case expects the run to end with status 1 and not to hang on the FIFO.
	std::string fifo_dir = (dir_ / "fifo-frames").string();
	fs::create_directories(fifo_dir);
	ASSERT_EQ(mkfifo((fifo_dir + "/0f01.h264").c_str(), 0600), 0);
	// Cases without --duration have to end by themselves: through --no-restart once the device has
	// returned, after the --exec commands, after discovery, or as a usage error. In the byte-order
	// mark case the hex escape \xbf ends at '[', which is no hex digit; a digit or a letter a to f
	// directly after it would be taken into the escape. The /dev/full case relies on Linux failing
	// every write to that device with "no space left", and produces an event per frame so that
	// there is something to lose.
	const Case cases[] = {
		{"healthy device", "[0f01]\ninterface = TEST\n", {"--duration", "0.3"}, 0, nullptr},
		{"byte-order mark, comment after a header", "\xef\xbb\xbf[0f01] ; a camera\ninterface = TEST\n",
			{"--duration", "0.3"}, 0, nullptr},
		{"returned 0 on its own", "[0f01]\ninterface = TEST\nMAX_FRAMES = 2\n", {"--no-restart"}, 0,
			nullptr},
		{"unknown interface", "[0f01]\ninterface = NOPE\n", {"--duration", "0.3"}, 1,
			"exit status 1: device 0f01 did not run: interface 'NOPE' is not registered"},
		{"every init fails", "[0f01]\ninterface = TEST\nFAIL_INIT = 1\n[0f02]\ninterface = TEST\nFAIL_INIT = 1\n",
			{"--duration", "0.3"}, 1, "exit status 1: device 0f02 did not run: init returned -1"},
		{"start returns an error", "[0f01]\ninterface = TEST\nRETURN_AT_ONCE = -1\n", {"--no-restart"}, 1,
			"exit status 1: device 0f01: start returned -1 on its own"},
		{"no devices configured", "; nothing\n", {"--duration", "0.3"}, 1,
			"exit status 1: no devices are configured"},
		{"unknown --exec command", nullptr, {"--exec", "no such thing"}, 1,
			"exit status 1: an --exec command is unknown"},
		{"--exec prints its usage", nullptr, {"--exec", "test echo"}, 1,
			"exit status 1: an --exec command printed its usage"},
		{"--exec succeeds", nullptr, {"--exec", "test echo hi"}, 0, nullptr},
		{"--discover", nullptr, {"--discover"}, 0, nullptr},
		{"frame file is a FIFO", "[0f01]\ninterface = TEST\n",
			{"--duration", "0.5", "--frames-dir", fifo_dir}, 1,
			"exit status 1: frames of device 0f01 were not written"},
		{"events cannot be written", "[0f01]\ninterface = TEST\nFRAME_INTERVAL_MS = 0\nEVENT_EVERY = 1\n",
			{"--duration", "0.5", "--events", "/dev/full"}, 1, "exit status 1: event lines were lost"},
		{"events file cannot be opened", "[0f01]\ninterface = TEST\n",
			{"--duration", "0.3", "--events", (dir_ / "no" / "such.jsonl").string()}, 1,
			"--events: cannot open"},
		{"no arguments at all", nullptr, {}, 2, "Usage: ozra-host [FLAG]..."},
		{"nothing to run", nullptr, {"--verbose"}, 2, "nothing to run: give --config FILE"},
	};

	for (const Case &c : cases) {
		std::vector<std::string> args;

		// --modules is left out when a case has neither a configuration nor arguments, so that "no
		// arguments at all" really starts the bare program and gets the usage text.
		if (!c.args.empty() || c.config != nullptr) {
			args = {"--modules", test_modules};
		}
		if (c.config != nullptr) {
			args.push_back("--config");
			args.push_back(write_config(c.config));
		}
		args.insert(args.end(), c.args.begin(), c.args.end());
		// This case also needs --modules removed again: it runs with --verbose alone, to show that
		// such a flag gives the program nothing to do.
		if (std::string(c.name) == "nothing to run") {
			args = c.args;
		}
		HostRun run = run_host(args, run_timeout);

		EXPECT_EQ(run.exit_status, c.status) << c.name << "\n" << describe(run);
		if (c.message != nullptr) {
			EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << c.message
									<< "\n" << run.err;
		}
		// A successful run must not print a reason for status 1 either. This catches a message
		// that contradicts the status the program returns.
		if (c.status == 0) {
			EXPECT_EQ(run.err.find("exit status 1"), std::string::npos) << c.name << "\n" << run.err;
		}
	}
}

/* A signal ends the wait for an --exec command that blocks: it is abandoned and the status is 1. */
TEST_F(OzraHost, SignalAbandonsABlockingExecCommand)
{
	HostProcess host;

	ASSERT_TRUE(host.start(host_args({"--exec", "test sleep 30000", "--exec", "test echo after"})));
	// The signal may be sent only once the command is known to be running. Sent earlier, it could
	// arrive before there is a command to abandon, and the message expected below would not
	// appear.
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.out.find("sleeping\n") != std::string::npos; },
		run_timeout))
		<< describe(host.run());
	auto sent = std::chrono::steady_clock::now();
	ASSERT_TRUE(host.send_signal(SIGINT));
	HostRun run = host.finish(run_timeout);

	// The command would sleep for 30 s, so ending within 5 s of the signal shows that it was not
	// waited for.
	EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << describe(run);
	EXPECT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_NE(run.err.find("SIGINT: abandoning the command 'test sleep 30000'"), std::string::npos)
		<< run.err;
	// The second --exec command would print "after". Its absence shows that the signal drops the
	// commands still queued as well as the one that is running.
	EXPECT_EQ(run.out.find("after"), std::string::npos) << run.out;
}

/* ---- running devices ---- */

/*
 * The acceptance run: two devices for two seconds with the event lines on
 * standard output and the frames in files. Every event line is one JSON
 * object of the documented shape, the lines match the summary's counts, and
 * the frame file holds exactly the frames counted.
 */
TEST_F(OzraHost, RunsDevicesForDurationWithEventLinesAndSummary)
{
	// At 5 ms a frame, two seconds give 00a1 roughly 400 frames and, with an event every 5 frames,
	// some 80 event lines. 00a2 hands over only null frames and pushes no events, so every event
	// line must come from 00a1, while 00a2 appears in them as witness and snapshot.
	std::string config = write_config("; two test cameras\n"
					  "[00a1]\n"
					  "interface = TEST\n"
					  "FRAME_INTERVAL_MS = 5\n"
					  "EVENT_EVERY = 5\n"
					  "WITNESS = 00a2\n"
					  "\n"
					  "[00a2]\n"
					  "interface = TEST\n"
					  "NULL_FRAMES = 1\n"
					  "EVENT_EVERY = 0\n");
	fs::path frames = dir_ / "frames";
	auto begin = std::chrono::steady_clock::now();
	HostRun run = run_host(host_args({"--config", config, "--duration", "2", "--events", "-",
				       "--frames-dir", frames.string()}),
		run_timeout);
	auto elapsed = std::chrono::steady_clock::now() - begin;
	std::smatch m;
	long events = 0;
	// The first event belongs to frame 5 and each later one to the frame five further on: 5, 10,
	// 15 and so on. Checking this sequence line by line finds a lost, doubled or reordered event,
	// which a plain count could miss.
	long next_frame = 5;

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_GE(elapsed, 2s);

	/* Standard output carries the event lines and nothing else. */
	for (const std::string &line : lines_of(run.out)) {
		json_error_t error;
		// Without flags json_loads rejects text after the value, so a line holding two objects, or
		// an object and stray output, fails here.
		JsonPtr json(json_loads(line.c_str(), 0, &error));

		ASSERT_NE(json, nullptr) << "not JSON: " << line << ": " << error.text;
		// The starting values are ones the checks below reject, for example -1 for the seconds and
		// 0 for the source, so a field that was never filled in cannot pass.
		json_int_t sec = -1;
		json_int_t usec = -1;
		json_int_t source = 0;
		json_int_t code = 0;
		json_int_t frame = 0;
		json_int_t retry = -1;
		const char *objid = nullptr;
		const char *context = nullptr;
		const char *witness = nullptr;
		const char *snapshot = nullptr;
		const char *name0 = nullptr;
		const char *name1 = nullptr;
		const char *note = nullptr;
		// JSON_STRICT makes the call fail on any key or array item that the format does not name,
		// so a new field in the event line has to be added here. The arguments follow the format
		// from left to right, each key before its target. "value" stands there twice in a row
		// because the second classifier is nested: {"name": "note", "value": {"value": "test"}}.
		// Each "I" needs a json_int_t to write to; a plain int would be overrun.
		ASSERT_EQ(json_unpack_ex(json.get(), &error, JSON_STRICT,
				  "{s:s, s:I, s:I, s:s, s:{s:I, s:I}, s:[{s:s, s:I}, {s:s, s:{s:s}}], "
				  "s:[s], s:[{s:s, s:I}]}",
				  "objid", &objid, "source", &source, "code", &code, "context", &context,
				  "created", "sec", &sec, "usec", &usec,
				  "classifiers", "name", &name0, "value", &frame, "name", &name1, "value",
				  "value", &note, "witnesses", &witness, "snapshots", "objid", &snapshot,
				  "retry", &retry),
			0)
			<< line << ": " << error.text;
		EXPECT_STREQ(objid, "00a1");
		EXPECT_EQ(source, 2);
		EXPECT_EQ(code, 1);
		EXPECT_STREQ(context, "testplug");
		EXPECT_GT(sec, 0);
		EXPECT_GE(usec, 0);
		EXPECT_LT(usec, 1000000);
		EXPECT_STREQ(name0, "frame");
		EXPECT_STREQ(name1, "note");
		EXPECT_STREQ(note, "test");
		EXPECT_EQ(frame, next_frame) << "classifier values out of order: " << line;
		EXPECT_STREQ(witness, "00a2");
		EXPECT_STREQ(snapshot, "00a2");
		EXPECT_EQ(retry, 1);
		next_frame += 5;
		events++;
	}

	// The line is kept in a named string because the matches in m point into it and are read
	// further down. regex_match has to cover the whole line, so additional text in the summary
	// fails the test.
	std::string first = summary_of(run, "00a1");
	ASSERT_TRUE(std::regex_match(first, m,
		std::regex(R"(summary 00a1 TEST: frames (\d+) \(0 null\), events (\d+), restarts 0, )"
			   R"(start returned 0 after the stop)")))
		<< describe(run);
	// Converted to a number now, because m is filled again from the second summary before the
	// frame count is needed for the file size.
	long nframes = std::stol(m[1]);
	EXPECT_GT(events, 0);
	EXPECT_EQ(std::stol(m[2]), events);
	// Event n is pushed at frame 5n, so 80 events need at least 400 frames. More are allowed,
	// since the stop can fall between two events.
	EXPECT_GE(nframes, events * 5);

	std::string second = summary_of(run, "00a2");
	ASSERT_TRUE(std::regex_match(second, m,
		std::regex(R"(summary 00a2 TEST: frames (\d+) \((\d+) null\), events 0, restarts 0, )"
			   R"(start returned 0 after the stop)")))
		<< describe(run);
	// The first group counts all frames and the second the null ones; being equal, they show that
	// no frame of 00a2 carried data. That is why no file is expected for it below.
	EXPECT_EQ(m[1], m[2]);

	/* Frame files: 00a1's nine bytes per frame, nothing for the device of null frames. */
	EXPECT_EQ(fs::file_size(frames / "00a1.h264"), static_cast<uintmax_t>(nframes) * 9);
	EXPECT_FALSE(fs::exists(frames / "00a2.h264"));
	EXPECT_NE(run.err.find("started 2 of 2 devices: 00a1 (TEST), 00a2 (TEST)"), std::string::npos)
		<< run.err;
	// With "--events -" standard output belongs to the event lines, so this closing line is looked
	// for on standard error. Its written count has to equal the lines parsed above, with nothing
	// dropped.
	EXPECT_NE(run.err.find("events --events '-': " + std::to_string(events) + " written, 0 dropped"),
		std::string::npos)
		<< run.err;
}

/*
 * A reader that never reads (a FIFO opened and left alone) must not hold up
 * the devices: lines beyond the queue are dropped and counted, the writer
 * is given up at the stop deadline, and the exit status says events were
 * lost.
 */
TEST_F(OzraHost, StalledEventReaderNeverHoldsUpTheDevices)
{
	// No pause between frames and an event for every frame produce lines as fast as the device can
	// run, which fills the FIFO and then the queue well within the two seconds.
	std::string config = write_config("[00a1]\ninterface = TEST\nFRAME_INTERVAL_MS = 0\n"
					  "EVENT_EVERY = 1\n");
	std::string fifo = (dir_ / "events.fifo").string();
	std::smatch m;

	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// The read end has to be open before the program starts: a FIFO without a reader blocks an
	// open for writing, or refuses it when non-blocking. O_NONBLOCK lets this open return although
	// there is no writer yet. O_CLOEXEC keeps the descriptor out of the child, which would
	// otherwise hold a read end of its own FIFO.
	int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	auto begin = std::chrono::steady_clock::now();
	// The deadline of 30 s lies above the 20 s checked below, so a stop that is merely too slow
	// fails that check with the output shown and is not killed first.
	HostRun run = run_host(host_args({"--config", config, "--duration", "2", "--events", fifo}),
		30s);
	auto elapsed = std::chrono::steady_clock::now() - begin;
	// Closed only after the program has ended, since closing it during the run would turn the
	// stalled reader into a broken pipe, which is another case. It also comes before the
	// assertions that can leave the test early, so the descriptor is not leaked.
	close(reader);

	EXPECT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_LT(elapsed, 20s) << describe(run);
	std::string summary = summary_of(run, "00a1");

	ASSERT_TRUE(std::regex_search(summary, m,
		std::regex(R"(frames (\d+) .*start returned 0 after the stop)")))
		<< describe(run);
	// Two seconds without a pause should give far more than 500 frames. A device that had to wait
	// for the writer would stop counting soon after the queue had filled.
	EXPECT_GT(std::stol(m[1]), 500) << "the device was held up:\n" << describe(run);
	// Here the events go to a FIFO, so the closing line is on standard output, unlike in the run
	// with "--events -". This match overwrites m, so the frame count has to be read before it.
	ASSERT_TRUE(std::regex_search(run.out, m,
		std::regex("events --events '" + fifo + R"(': (\d+) written, (\d+) dropped)")))
		<< describe(run);
	EXPECT_GT(std::stol(m[2]), 0) << run.err;
	EXPECT_NE(run.err.find("the writer could not finish in time"), std::string::npos) << run.err;
}

/* Every line of an events file is whole JSON: no NUL byte, no half line, a newline at the end. */
void expect_whole_lines(const fs::path &path, size_t *count)
{
	std::ifstream in(path, std::ios::binary);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

	*count = 0;
	EXPECT_EQ(text.find('\0'), std::string::npos) << path << " holds a NUL byte";
	// An empty file passes every check and leaves the count at 0, so callers that need proof of
	// written lines also test that the count is above zero.
	if (!text.empty()) {
		EXPECT_EQ(text.back(), '\n') << path << " ends in the middle of a line";
	}
	for (const std::string &line : lines_of(text)) {
		json_error_t error;
		JsonPtr json(json_loads(line.c_str(), 0, &error));

		// The check stops at the first bad line, leaving *count at the number of good lines before
		// it; the line reported is therefore *count + 1. A NUL position of -1 means that there is
		// none. The excerpt is cut to 60 bytes and, through c_str(), also ends at the first NUL,
		// which keeps a long run of them out of the test output.
		if (json == nullptr) {
			ADD_FAILURE() << "line " << *count + 1 << " is not whole JSON (" << line.size()
				      << " bytes, NUL at " << static_cast<long>(line.find('\0'))
				      << "): " << line.substr(0, 60).c_str();
			return;
		}
		++*count;
	}
}

// Size of a file for use in polling, where the file may not exist yet. On failure fs::file_size
// returns the largest uintmax_t, which would satisfy every "greater than" wait at once, so an
// error is turned into 0 and the wait goes on.
uintmax_t file_size_or_zero(const fs::path &path)
{
	std::error_code ec;
	uintmax_t size = fs::file_size(path, ec);

	return ec ? 0 : size;
}

/*
 * Rotation by copy and truncation: after the file is emptied under the
 * running program, the next lines start at its beginning (no run of NUL
 * bytes up to the old offset).
 */
TEST_F(OzraHost, EventsFileTruncatedUnderTheProgramStartsAgainAtItsBeginning)
{
	std::string config = write_config("[00a1]\ninterface = TEST\nFRAME_INTERVAL_MS = 1\n"
					  "EVENT_EVERY = 1\n");
	fs::path events = dir_ / "events.jsonl";
	HostProcess host;
	size_t lines = 0;

	ASSERT_TRUE(host.start(host_args({"--config", config, "--events", events.string()})));
	// The file has to pass 64 KiB before it is emptied so that the two behaviours differ in size.
	// Suppose it is cut at 70 KiB: a writer that kept its offset would make it over 70 KiB long
	// again with its next line, while one that starts over grows it from 0. The next wait ends
	// just past 4 KiB and the program is stopped there, which leaves a wide margin to the 64 KiB
	// checked at the end.
	ASSERT_TRUE(host.wait_for([&](const HostRun &) { return file_size_or_zero(events) > 64 * 1024; },
		10s)) << describe(host.run());
	fs::resize_file(events, 0);
	ASSERT_TRUE(host.wait_for([&](const HostRun &) { return file_size_or_zero(events) > 4096; }, 10s))
		<< describe(host.run());
	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);

	EXPECT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_LT(file_size_or_zero(events), 64 * 1024u) << "the writes went on at the old offset";
	expect_whole_lines(events, &lines);
	EXPECT_GT(lines, 0u);
}

/*
 * A full disk (a 1 MiB tmpfs): the lines that do not fit are dropped and
 * counted, none is left half-written, and writing resumes by itself once
 * room is made. Mounting needs root; elsewhere the test says it is skipped.
 */
TEST_F(OzraHost, EventsFileOnAFullDiskKeepsWholeLinesAndResumesWhenRoomReturns)
{
	fs::path small = dir_ / "small";
	fs::path events = small / "events.jsonl";
	fs::path filler = small / "filler";
	std::string config = write_config("[00a1]\ninterface = TEST\nFRAME_INTERVAL_MS = 1\n"
					  "EVENT_EVERY = 1\n");
	HostProcess host;
	std::smatch m;
	size_t lines = 0;

	fs::create_directory(small);
	// The mount must come before the guard below is created, so that a skipped test does not try
	// to unmount a folder on which nothing was mounted.
	if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") != 0) {
		GTEST_SKIP() << "cannot mount a 1 MiB tmpfs on " << small << " (" << strerror(errno)
			     << "; needs root): the full-disk case is not tried";
	}
	// Unmounts on every way out of the test, including a failed ASSERT, and does so before the
	// fixture clears away the temporary folder. As host is declared earlier, it is destroyed
	// later, so the events file may still be open at this point; MNT_DETACH takes the mount out of
	// the tree even while it is in use.
	struct Unmount {
		fs::path at;
		~Unmount() { (void)umount2(at.c_str(), MNT_DETACH); }
	} unmount{small};
	{
		// The 768 KiB of filler leave at most 256 KiB of the 1 MiB for events, so the disk fills
		// quickly. The inner block ends the stream's life, and so flushes and closes it, before
		// the program starts.
		std::ofstream out(filler, std::ios::binary);
		out << std::string(768 * 1024, 'x');
		ASSERT_TRUE(out.good());
	}

	ASSERT_TRUE(host.start(host_args({"--config", config, "--events", events.string()})));
	ASSERT_TRUE(host.wait_for([](const HostRun &r) {
		return r.err.find("event lines are dropped until there is room again") != std::string::npos;
	}, 10s)) << describe(host.run());
	// The file can be examined while the program runs because lines are being dropped at this
	// moment. The check shows that the line which did not fit left no partial text behind.
	expect_whole_lines(events, &lines);
	EXPECT_GT(lines, 0u);
	uintmax_t full_size = file_size_or_zero(events);

	fs::remove(filler);
	ASSERT_TRUE(host.wait_for([](const HostRun &r) {
		return r.err.find("writing again; ") != std::string::npos;
	}, 10s)) << describe(host.run());
	// The notice alone does not prove that lines reach the disk again, so the file must also grow
	// by another 64 KiB beyond its size when full. Removing the filler has freed 768 KiB for that.
	ASSERT_TRUE(host.wait_for([&](const HostRun &) {
		return file_size_or_zero(events) > full_size + 64 * 1024;
	}, 10s)) << describe(host.run());
	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);

	EXPECT_EQ(run.exit_status, 1) << describe(run); /* lines were dropped */
	expect_whole_lines(events, &lines);
	// The pattern asks for "0 with the queue full", so all the dropped lines have to be put down
	// to the full disk and none to a writer that fell behind.
	ASSERT_TRUE(std::regex_search(run.out, m,
		std::regex(R"(events --events '[^']*': (\d+) written, (\d+) dropped \(0 with the queue full, (\d+) after)")))
		<< describe(run);
	// Compares the program's own count with the lines found in the file, counted afresh by the
	// last expect_whole_lines call. A line counted as written but missing, or present but not
	// counted, shows up here.
	EXPECT_EQ(std::stoul(m[1]), lines) << "every line counted as written is in the file";
	EXPECT_GT(std::stoul(m[2]), 0u);
}

/* Devices that cannot run are reported by object id with the reason; the others run. */
TEST_F(OzraHost, DevicesThatCannotRunAreReportedAndTheOthersRun)
{
	// Three ways of failing beside one healthy device: 00a1 has an unknown interface, 00a2 fails
	// in init, 00a4 fails in start. --no-restart keeps 00a4 from being created again, so its
	// summary stays at 0 restarts with the value -3.
	std::string config = write_config("[00a1]\n"
					  "interface = NOPE\n"
					  "[00a2]\n"
					  "interface = TEST\n"
					  "FAIL_INIT = 1\n"
					  "[00a3]\n"
					  "interface = TEST\n"
					  "[00a4]\n"
					  "interface = TEST\n"
					  "RETURN_AT_ONCE = -3\n");
	HostRun run = run_host(host_args({"--config", config, "--duration", "1", "--no-restart"}),
		run_timeout);

	ASSERT_EQ(run.exit_status, 1) << describe(run);
	for (const char *why : {"exit status 1: device 00a1 did not run: interface 'NOPE' is not registered",
		     "exit status 1: device 00a2 did not run: init returned -1",
		     "exit status 1: device 00a4: start returned -3 on its own"}) {
		EXPECT_NE(run.err.find(why), std::string::npos) << why << "\n" << run.err;
	}
	EXPECT_EQ(run.err.find("exit status 1: device 00a3"), std::string::npos) << run.err;
	EXPECT_NE(run.err.find("device 00a1 (line 1): interface 'NOPE' is not registered (loaded: TEST)"),
		std::string::npos)
		<< run.err;
	EXPECT_NE(run.err.find("device 00a2 (TEST): init failed with -1"), std::string::npos) << run.err;
	EXPECT_NE(run.err.find("device 00a4 (TEST): start returned -3 on its own"), std::string::npos)
		<< run.err;
	// 00a4 counts as started although its start returned at once: what matters is that start was
	// called, which 00a1 and 00a2 never reached. Hence 2 of 4 and not 1 of 4.
	EXPECT_NE(run.err.find("started 2 of 4 devices: 00a3 (TEST), 00a4 (TEST)"), std::string::npos)
		<< run.err;

	EXPECT_EQ(summary_of(run, "00a1"),
		"summary 00a1 NOPE: not run: interface 'NOPE' is not registered");
	EXPECT_EQ(summary_of(run, "00a2"), "summary 00a2 TEST: not run: init returned -1");
	// The pattern [1-9]\d* demands at least one frame, which proves that the healthy device really
	// ran beside the failing ones.
	EXPECT_TRUE(std::regex_match(summary_of(run, "00a3"),
		std::regex(R"(summary 00a3 TEST: frames [1-9]\d* \(0 null\), events \d+, restarts 0, )"
			   R"(start returned 0 after the stop)")))
		<< run.out;
	EXPECT_EQ(summary_of(run, "00a4"), "summary 00a4 TEST: frames 0 (0 null), events 0, "
					   "restarts 0, start returned -3 on its own before the stop");
}

/*
 * Supervision: a device whose start returns on its own is created again
 * after the back-off (1 s, then 2 s, ...), each restart one notice line;
 * the console shows the state and the count, the summary the count, and a
 * stop cancels the pending restart at once.
 */
TEST_F(OzraHost, DeviceThatReturnsOnItsOwnIsRestartedAfterTheBackOff)
{
	std::string config = write_config("[0e01]\ninterface = TEST\nRETURN_AT_ONCE = -1\n"
					  "[0e02]\ninterface = TEST\n");
	HostProcess host;
	std::smatch m;

	ASSERT_TRUE(host.start(host_args({"--config", config, "--console"}), "", false));
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) {
			return r.err.find("device 0e01 (TEST): start returned -1 on its own; restart 2 in 2 s")
				!= std::string::npos;
		},
		run_timeout))
		<< describe(host.run());
	// No wait is needed here: the notice of restart 1 comes before that of restart 2, which has
	// just been seen, and the collected output still holds it.
	EXPECT_NE(host.run().err.find("device 0e01 (TEST): start returned -1 on its own; restart 1 in 1 s"),
		std::string::npos)
		<< host.run().err;
	ASSERT_TRUE(host.write_input("devices\n"));
	// 0e02 comes second in the configuration, so its row appearing means that the row of 0e01 is
	// already there to be checked.
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.out.find("0e02 ") != std::string::npos; }, run_timeout));
	// Both states are accepted because the table may be printed while a restart is pending or in
	// the short moment when the device is running. The three columns after the state are restarts,
	// frames and events: at least one restart, and no frames or events from a device that returns
	// at once.
	EXPECT_TRUE(std::regex_search(host.run().out,
		std::regex(R"(0e01\s+TEST\s+(restart in \d+ s|running)\s+[1-9]\d*\s+0\s+0)")))
		<< host.run().out;
	EXPECT_TRUE(std::regex_search(host.run().out, std::regex(R"(0e02\s+TEST\s+running\s+0\s+)")))
		<< host.run().out;

	auto quit_at = std::chrono::steady_clock::now();
	ASSERT_TRUE(host.write_input("quit\n"));
	HostRun run = host.finish(run_timeout);

	EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s) << "waited for the back-off";
	std::string summary = summary_of(run, "0e01");
	ASSERT_TRUE(std::regex_match(summary, m,
		std::regex(R"(summary 0e01 TEST: frames 0 \(0 null\), events 0, restarts ([1-9]\d*), )"
			   R"(start returned -1 on its own before the stop)")))
		<< describe(run);
	EXPECT_NE(summary_of(run, "0e02").find("restarts 0, start returned 0 after the stop"),
		std::string::npos)
		<< run.out;
}

/*
 * A device that ran 10 s or more before it returned was healthy: it is
 * restarted after 1 s again, not after the doubled back-off (a radar that
 * drops every 20 s must not lose a minute each time).
 */
TEST_F(OzraHost, RunOfTenSecondsStartsTheBackOffAgain)
{
	// 103 frames at 100 ms take about 10.3 s, just over the 10 s that count as a healthy run.
	// Fewer than 100 frames would fall below it, and the second restart would then come with the
	// doubled delay of 2 s.
	std::string config = write_config("[0e03]\ninterface = TEST\nFRAME_INTERVAL_MS = 100\n"
					  "MAX_FRAMES = 103\nEVENT_EVERY = 0\n");
	HostProcess host;

	ASSERT_TRUE(host.start(host_args({"--config", config})));
	// Restart 2 is announced after two full runs and one back-off, about 10.3 + 1 + 10.3 = 21.6 s.
	// That is beyond run_timeout, so this wait has 40 s of its own. It looks for "restart 2 in "
	// without the delay, so a wrong delay fails the next check with the output shown and not as a
	// timeout.
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.err.find("restart 2 in ") != std::string::npos; }, 40s))
		<< describe(host.run());
	EXPECT_NE(host.run().err.find("device 0e03 (TEST): start returned 0 on its own; restart 2 in 1 s"),
		std::string::npos)
		<< host.run().err;
	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);
	EXPECT_FALSE(run.timed_out) << describe(run);
}

/* When every device has returned on its own there is nothing to wait for. */
TEST_F(OzraHost, EndsWhenNoDeviceIsLeftRunning)
{
	std::string config = write_config("[0001]\ninterface = TEST\nMAX_FRAMES = 3\n"
					  "[0002]\ninterface = TEST\nRETURN_AT_ONCE = 0\n");
	// No --duration is given, so the program has to notice by itself that both devices are
	// finished. --no-restart is essential: with supervision on, both would be created again and
	// the run would last until its deadline.
	HostRun run = run_host(host_args({"--config", config, "--no-restart"}), run_timeout);

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_NE(run.err.find("no device is running: stopping"), std::string::npos) << run.err;
	EXPECT_EQ(run.err.find("restart"), std::string::npos) << run.err;
	EXPECT_EQ(summary_of(run, "0001"), "summary 0001 TEST: frames 3 (0 null), events 0, "
					   "restarts 0, start returned 0 on its own before the stop");
}

TEST_F(OzraHost, InvalidConfigurationExitsOneWithFileAndLine)
{
	struct Case {
		const char *text;
		const char *line;    /* ":LINE: " expected after the file name */
		const char *reason;
	};
	const Case cases[] = {
		{"[00a1]\ninterface = TEST\nno equals sign here\n", ":3: ", "expected 'key = value'"},
		{"FRAMERATE = 25\n[00a1]\ninterface = TEST\n", ":1: ",
			"setting 'FRAMERATE' before the first section"},
		{"[00a1\ninterface = TEST\n", ":1: ", "section header without closing ']'"},
		{"; a comment\n[kitchen]\ninterface = TEST\n", ":2: ",
			"section [kitchen] is not an object id"},
		{"[../../etc]\ninterface = TEST\n", ":1: ", "section [../../etc] is not an object id"},
		{"[00a1]\nFRAMERATE = 25\n", ":1: ", "device [00a1] has no 'interface' key"},
		{"[00a1]\ninterface =\n", ":1: ", "device [00a1]: 'interface' is empty"},
		{"[00a1]\ninterface = TEST\ninterface = DEMO\n", ":1: ",
			"device [00a1] has more than one 'interface' key"},
		{"[00a1]\ninterface = TEST\n\n[00a1]\ninterface = TEST\n", ":4: ",
			"device [00a1] is already defined at line 1"},
		{"[00A1]\ninterface = TEST\n[00a1]\ninterface = TEST\n", ":3: ",
			"device [00a1] is already defined at line 1 as [00A1]"},
		{"[00000000000000000000000000000000000000000000000000000000000000001]\ninterface = TEST\n",
			":1: ", "section [00000000000000000000000000000000000000000000000000000000000000001] "
			"is not an object id: 65 digits, at most 64"},
		{"[00a1] interface = TEST\n", ":1: ",
			"unexpected text after the section header: 'interface = TEST'"},
		{"\xef\xbb\xbf[00a1]\nFRAMERATE\n", ":2: ", "expected 'key = value' or '[section]'"},
	};

	for (const Case &c : cases) {
		std::string config = write_config(c.text);
		// The --duration serves as a bound: should a bad configuration be accepted, the run ends
		// after 5 s with a wrong status and its output, and does not last until it is killed.
		HostRun run = run_host(host_args({"--config", config, "--duration", "5"}), run_timeout);
		// File name, line and reason are joined into one string, so they have to appear next to
		// each other in the message, as in "devices.ini:3: expected 'key = value'".
		std::string expected = config + c.line + c.reason;

		EXPECT_EQ(run.exit_status, 1) << c.text << describe(run);
		EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
		EXPECT_EQ(run.err.find("started"), std::string::npos) << run.err;
		EXPECT_EQ(run.out, "");
	}

	// A file that cannot be read has no line to name, so the path is followed directly by the
	// reason, which ends in the system's text for the error.
	HostRun missing = run_host(host_args({"--config", (dir_ / "absent.ini").string()}), run_timeout);
	EXPECT_EQ(missing.exit_status, 1) << describe(missing);
	EXPECT_NE(missing.err.find((dir_ / "absent.ini").string()
			  + ": cannot read the configuration: No such file or directory"),
		std::string::npos)
		<< missing.err;
}

TEST_F(OzraHost, LoadErrorsExitOne)
{
	// --exec help gives both runs something to do. Without it they would end with status 2 for
	// having nothing to run, and the plug-in folder would not be what is tested.
	HostRun absent = run_host({"--modules", (dir_ / "nowhere").string(), "--exec", "help"},
		run_timeout);
	HostRun refused = run_host({"--modules", test_modules + "/bad", "--exec", "help"}, run_timeout);

	EXPECT_EQ(absent.exit_status, 1) << describe(absent);
	EXPECT_NE(absent.err.find("no plug-in folder '" + (dir_ / "nowhere").string() + "'"),
		std::string::npos)
		<< absent.err;
	EXPECT_EQ(refused.exit_status, 1) << describe(refused);
	EXPECT_NE(refused.err.find("cannot load the plug-ins of "), std::string::npos) << refused.err;
	EXPECT_EQ(refused.out, "");
}

/* ---- stopping ---- */

TEST_F(OzraHost, SignalsStopTheDevicesCleanly)
{
	// Both signals have to stop the program in the same way, so each gets a process of its own.
	// 00c2 takes 300 ms to return after the stop, well within the stop timeout: the program has to
	// wait for it and still end with status 0.
	const int signals[] = {SIGTERM, SIGINT};
	std::string config = write_config("[00c1]\ninterface = TEST\n"
					  "[00c2]\ninterface = TEST\nHANG_ON_STOP_MS = 300\n");

	for (int sig : signals) {
		HostProcess host;

		ASSERT_TRUE(host.start(host_args({"--config", config})));
		// Both devices must be running before the signal is sent, otherwise their summaries could
		// not say that start returned after the stop.
		ASSERT_TRUE(host.wait_for(
			[](const HostRun &r) { return r.err.find("started 2 of 2") != std::string::npos; },
			run_timeout))
			<< describe(host.run());
		ASSERT_TRUE(host.send_signal(sig));
		HostRun run = host.finish(run_timeout);

		ASSERT_EQ(run.exit_status, 0) << describe(run);
		EXPECT_NE(run.err.find(sig == SIGTERM ? "SIGTERM: stopping the devices"
						      : "SIGINT: stopping the devices"),
			std::string::npos)
			<< run.err;
		for (const char *objid : {"00c1", "00c2"}) {
			EXPECT_NE(summary_of(run, objid).find("start returned 0 after the stop"),
				std::string::npos)
				<< run.out;
		}
		/* The module was unloaded: its destructor ran. */
		EXPECT_NE(run.err.find("testplug: destructor"), std::string::npos) << run.err;
	}
}

/*
 * A device whose start does not return is reported by name after the stop
 * timeout; the others are stopped and destroyed as usual, the modules stay
 * loaded and the exit status is 1.
 */
TEST_F(OzraHost, DeviceThatDoesNotStopIsReportedByName)
{
	std::string config = write_config("[00d1]\ninterface = TEST\n"
					  "[00d2]\ninterface = TEST\nHANG_ON_STOP_MS = 30000\n");
	auto begin = std::chrono::steady_clock::now();
	// The 25 s lie between the stop timeout of about 10 s and the 30 s for which the device
	// lingers. A program that waited for the device to the end would be killed here and fail the
	// test.
	HostRun run = run_host(host_args({"--config", config, "--duration", "0.2"}), 25s);
	auto elapsed = std::chrono::steady_clock::now() - begin;

	ASSERT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_GE(elapsed, 10s);
	// The pattern 1\d\.\d accepts 10.0 to 19.9 s, so a wait that was given up before the timeout
	// does not match.
	EXPECT_TRUE(std::regex_search(run.err,
		std::regex(R"(device 00d2 \(TEST\): start had not returned 1\d\.\d s after the stop)")))
		<< run.err;
	EXPECT_NE(run.err.find("1 device(s) still running: the modules stay loaded"), std::string::npos)
		<< run.err;
	// The thread of 00d2 is still inside the plug-in's code, and unloading the module would take
	// that code away from under it. The destructor must therefore not have run, the opposite of
	// what SignalsStopTheDevicesCleanly expects.
	EXPECT_EQ(run.err.find("testplug: destructor"), std::string::npos) << run.err;
	EXPECT_NE(summary_of(run, "00d1").find("start returned 0 after the stop"), std::string::npos)
		<< run.out;
	EXPECT_NE(summary_of(run, "00d2").find("start did not return after the stop"),
		std::string::npos)
		<< run.out;
}

/* A second signal while waiting for a lingering device ends the wait at once. */
TEST_F(OzraHost, SecondSignalEndsTheWaitForDevices)
{
	std::string config = write_config("[00e1]\ninterface = TEST\nHANG_ON_STOP_MS = 30000\n");
	HostProcess host;

	ASSERT_TRUE(host.start(host_args({"--config", config})));
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.err.find("started 1 of 1") != std::string::npos; },
		run_timeout));
	ASSERT_TRUE(host.send_signal(SIGTERM));
	// The second signal is held back until the first has been acted on. Sent together, the two
	// could be taken before the wait for the devices has begun, which is the phase this test is
	// about.
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.err.find("SIGTERM: stopping") != std::string::npos; },
		run_timeout));
	ASSERT_TRUE(host.send_signal(SIGINT));
	// 5 s is less than the stop timeout of about 10 s, so the program can only finish in time if
	// the second signal cuts the wait short.
	HostRun run = host.finish(5s);

	EXPECT_FALSE(run.timed_out) << describe(run);
	EXPECT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_NE(run.err.find("second signal: not waiting for the devices any longer"),
		std::string::npos)
		<< run.err;
	std::smatch m;
	ASSERT_TRUE(std::regex_search(run.err, m,
		std::regex(R"(device 00e1 \(TEST\): start had not returned (\d+\.\d) s after the stop)")))
		<< run.err;
	// The time in the message must be the time really waited. Anything below 9 s is clearly short
	// of the full timeout that DeviceThatDoesNotStopIsReportedByName sees.
	EXPECT_LT(std::stod(m[1]), 9.0) << "the wait was cut short: " << run.err;
}

/* ---- console ---- */

TEST_F(OzraHost, ExecRunsCommandsInOrderBeforeTheDevices)
{
	std::string config = write_config("[00f1]\ninterface = TEST\n");
	HostRun run = run_host(host_args({"--config", config, "--duration", "0.2", "--exec",
				       "test echo hello world", "--exec", "test echo loud ab c",
				       "--exec", "test echo", "--exec", "devices", "--exec", "help"}),
		run_timeout);
	std::vector<std::string> out = lines_of(run.out);

	/* 'test echo' without words prints its usage: the command failed. */
	ASSERT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_NE(run.err.find("exit status 1: an --exec command printed its usage"), std::string::npos)
		<< run.err;
	// Stops the test when lines are missing, since the checks below index out[0] to out[5]
	// directly.
	ASSERT_GE(out.size(), 6u) << run.out;
	EXPECT_EQ(out[0], "hello world");
	// "test echo" and "test echo loud" are both commands, and the longer name has to win. If the
	// shorter one were chosen, the line would read "loud ab c".
	EXPECT_EQ(out[1], "AB C");
	EXPECT_EQ(out[2], "Usage: test echo <words>");
	EXPECT_EQ(out[3], "       Print the words back");
	EXPECT_TRUE(std::regex_match(out[4], std::regex(R"(OBJID\s+INTERFACE\s+STATE\s+RESTARTS\s+FRAMES\s+EVENTS)")))
		<< out[4];
	// The --exec commands run before the devices are started, so the table shows the device as
	// "not started" with all its counters at 0.
	EXPECT_TRUE(std::regex_match(out[5], std::regex(R"(00f1\s+TEST\s+not started\s+0\s+0\s+0)")))
		<< out[5];
	for (const char *command : {"\n  help [COMMAND] ", "\n  devices ", "\n  device debug OBJID on|off ",
		     "\n  quit ", "\n  test echo ", "\n  test echo loud "}) {
		EXPECT_NE(run.out.find(command), std::string::npos) << command << "\n" << run.out;
	}
	// A failed --exec command changes the exit status but does not keep the devices from running,
	// as this summary shows.
	EXPECT_NE(summary_of(run, "00f1").find("after the stop"), std::string::npos) << run.out;
}

TEST_F(OzraHost, ExecQuitAndUnknownCommands)
{
	std::string config = write_config("[00f1]\ninterface = TEST\n");
	// The 30 s of --duration are longer than run_timeout, so the run can only end in time through
	// "quit". That command is reached although the one before it is unknown; it then drops the
	// last command, and the devices are never started. The status 1 comes from the unknown
	// command.
	HostRun run = run_host(host_args({"--config", config, "--duration", "30", "--exec",
				       "no such thing", "--exec", "quit", "--exec", "test echo late"}),
		run_timeout);

	ASSERT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_NE(run.err.find("no such command 'no such thing' (type 'help' for the list)"),
		std::string::npos)
		<< run.err;
	EXPECT_EQ(run.out.find("late"), std::string::npos) << run.out;
	EXPECT_EQ(run.err.find("started"), std::string::npos) << run.err;
}

/*
 * A slow console command (a probe that waits for an answer) runs while the
 * devices are supervised: a device that returns at once is restarted on
 * time meanwhile; the next line waits for the command and then runs; a
 * signal during a slow command stops the program at once, abandoning it.
 */
TEST_F(OzraHost, SlowConsoleCommandThreadNeverHoldsUpTheSupervision)
{
	std::string config = write_config("[0e01]\ninterface = TEST\nRETURN_AT_ONCE = -1\n");
	HostProcess host;

	ASSERT_TRUE(host.start(host_args({"--config", config, "--console"}),
		"test sleep 4000\ntest echo after the sleep\n", false));
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.out.find("sleeping\n") != std::string::npos; }, run_timeout))
		<< describe(host.run());
	// The device returns at once, is restarted after 1 s and returns again, so "restart 2 in 2 s"
	// is due about 1 s into the run. The limit of 3.5 s ends before the 4 s sleep does, so the
	// notice can only arrive in time if the supervision goes on during the command.
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.err.find("restart 2 in 2 s") != std::string::npos; }, 3500ms))
		<< "the supervision waited for the command:\n" << describe(host.run());
	EXPECT_EQ(host.run().out.find("after the sleep"), std::string::npos) << "the second line did not wait";
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.out.find("after the sleep\n") != std::string::npos; }, run_timeout))
		<< describe(host.run());

	ASSERT_TRUE(host.write_input("test sleep 30000\n"));
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) {
			// The output is cumulative and still holds "sleeping" from the first command, so a
			// second occurrence has to be found to know that the new command has begun.
			size_t first = r.out.find("sleeping\n");
			return first != std::string::npos && r.out.find("sleeping\n", first + 1) != std::string::npos;
		},
		run_timeout))
		<< describe(host.run());
	auto sent = std::chrono::steady_clock::now();
	ASSERT_TRUE(host.send_signal(SIGTERM));
	HostRun run = host.finish(run_timeout);

	EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << describe(run);
	// The abandoned command makes the status 1, in the same way as an abandoned --exec command
	// does.
	EXPECT_EQ(run.exit_status, 1) << describe(run);
	EXPECT_NE(run.err.find("SIGTERM: abandoning the command 'test sleep 30000'"), std::string::npos)
		<< run.err;
	EXPECT_NE(run.err.find("SIGTERM: stopping the devices"), std::string::npos) << run.err;
}

/* The console runs while the devices do: state, the debug switch (its dumps), quit. */
TEST_F(OzraHost, ConsoleControlsRunningDevices)
{
	std::string config = write_config("[00b1]\ninterface = TEST\nFRAME_INTERVAL_MS = 20\n"
					  "[00b2]\ninterface = TEST\nCONTROL_FAILS = 1\n");
	HostProcess host;
	// Builds the condition for wait_for from a text. The inner lambda copies the text, because the
	// reference given to the outer one may belong to a temporary that is gone by the time the
	// condition is tried.
	auto has_out = [](const std::string &text) {
		return [text](const HostRun &r) { return r.out.find(text) != std::string::npos; };
	};

	ASSERT_TRUE(host.start(host_args({"--config", config, "--console", "--verbose"}), "", false));
	ASSERT_TRUE(host.write_input("devices\n"));
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) {
			return std::regex_search(r.out, std::regex(R"(00b2\s+TEST\s+running)"));
		},
		run_timeout))
		<< describe(host.run());
	EXPECT_TRUE(std::regex_search(host.run().out, std::regex(R"(00b1\s+TEST\s+running\s+\d+\s+\d+)")));

	ASSERT_TRUE(host.write_input("device debug 00b1 on\n"));
	ASSERT_TRUE(host.wait_for(has_out("Device 00b1: debug on."), run_timeout));
	// Switching debug on is confirmed twice: by the console's answer and by the frame dumps that
	// the plug-in then writes to standard error.
	ASSERT_TRUE(host.wait_for(
		[](const HostRun &r) { return r.err.find("testplug: 00b1 frame ") != std::string::npos; },
		run_timeout))
		<< describe(host.run());

	// The commands run one after another, so the answer to the last line means that the first two
	// have been answered as well and can be checked without waiting.
	ASSERT_TRUE(host.write_input("device debug 00b2 on\ndevice debug 00b1\ndevice debug 0bad on\n"));
	ASSERT_TRUE(host.wait_for(has_out("No device '0bad'"), run_timeout)) << describe(host.run());
	EXPECT_NE(host.run().out.find("Device 00b2: the debug switch failed (-1)."), std::string::npos);
	EXPECT_NE(host.run().out.find("Usage: device debug <objid> on|off\n"), std::string::npos);

	ASSERT_TRUE(host.write_input("quit\n"));
	HostRun run = host.finish(run_timeout);

	// The status is 0 although three console commands failed: unlike --exec commands, those typed
	// on the console do not count towards it.
	ASSERT_EQ(run.exit_status, 0) << describe(run);
	EXPECT_NE(summary_of(run, "00b1").find("start returned 0 after the stop"), std::string::npos)
		<< run.out;
	EXPECT_EQ(run.out.find("ozra> "), std::string::npos) << "prompt without a terminal";
}

/* End of console input is quit unless --duration still runs. */
TEST_F(OzraHost, EndOfConsoleInput)
{
	std::string config = write_config("[00b1]\ninterface = TEST\n");
	auto begin = std::chrono::steady_clock::now();
	// No --duration here: if the end of the input did not stop the program, this run would last
	// until its deadline.
	HostRun quits = run_host(host_args({"--config", config, "--console"}), run_timeout,
		"test echo one\n");
	// The input ends without a newline, so this run covers two things: the unfinished last line is
	// still carried out, and the end of input does not cut --duration short.
	HostRun runs_on = run_host(host_args({"--config", config, "--console", "--duration", "1"}),
		run_timeout, "test echo two");
	auto elapsed = std::chrono::steady_clock::now() - begin;

	ASSERT_EQ(quits.exit_status, 0) << describe(quits);
	EXPECT_NE(quits.out.find("one\n"), std::string::npos);
	EXPECT_NE(quits.err.find("end of console input: stopping"), std::string::npos) << quits.err;
	ASSERT_EQ(runs_on.exit_status, 0) << describe(runs_on);
	EXPECT_NE(runs_on.out.find("two\n"), std::string::npos) << "last line without a newline";
	EXPECT_NE(runs_on.err.find("running until the end of --duration"), std::string::npos);
	EXPECT_NE(runs_on.err.find("1 s are over"), std::string::npos) << runs_on.err;
	EXPECT_GE(elapsed, 1s);
}

TEST_F(OzraHost, DebugDevicesSwitchesEveryDeviceOnAtStart)
{
	struct Case {
		bool debug_devices;
		bool dumps;
	};
	const Case cases[] = {{.debug_devices = true, .dumps = true}, {.debug_devices = false, .dumps = false}};
	std::string config = write_config("[0a01]\ninterface = TEST\nMAX_FRAMES = 2\n");

	for (const Case &c : cases) {
		// --verbose is given in both cases, so the dumps can differ only because of
		// --debug-devices. Two frames and --no-restart let the run end by itself.
		std::vector<std::string> args = host_args({"--config", config, "--verbose", "--no-restart"});

		if (c.debug_devices) {
			args.emplace_back("--debug-devices");
		}
		HostRun run = run_host(args, run_timeout);

		ASSERT_EQ(run.exit_status, 0) << describe(run);
		// Compares "found" with "expected", so one line serves both cases: the dump must be there
		// with the flag and absent without it. The newline after "frame 1" keeps frame 10 and
		// later from matching.
		EXPECT_EQ(run.err.find("testplug: 0a01 frame 1\n") != std::string::npos, c.dumps)
			<< run.err;
		EXPECT_EQ(run.out.find("testplug: 0a01 frame"), std::string::npos)
			<< "verbose output belongs on stderr";
	}
}

/* ---- discovery ---- */

TEST_F(OzraHost, DiscoverPrintsOneDocumentAndWritesSnapshots)
{
	// The test does not create this folder; the program has to do so before it writes the
	// snapshot.
	fs::path snaps = dir_ / "snapshots";
	HostRun run = run_host(host_args({"--discover", "--snapshots-dir", snaps.string()}),
		run_timeout);
	json_error_t error;

	ASSERT_EQ(run.exit_status, 0) << describe(run);
	// The whole of standard output is parsed as one value, and json_loads refuses trailing text,
	// so log lines or a second document on this stream would fail here.
	JsonPtr doc(json_loads(run.out.c_str(), 0, &error));
	ASSERT_NE(doc, nullptr) << error.text << "\n" << run.out;

	const char *iface = nullptr;
	const char *item_iface = nullptr;
	const char *name = nullptr;
	const char *addr = nullptr;
	const char *vcodec = nullptr;
	const char *acodec = nullptr;
	const char *file = nullptr;
	json_int_t w = 0, h = 0, vjpg = -1, rate = 0, channels = 0, ajpg = -1, jpg_size = 0;
	// Unlike the event lines this is unpacked without JSON_STRICT, so further keys in the document
	// do no harm. "jpg_size" is named three times: in the video stream, in the audio stream and in
	// the item itself. The first two only have to be present as integers; the third is checked
	// against the snapshot.
	ASSERT_EQ(json_unpack_ex(doc.get(), &error, 0,
			  "{s:[{s:s, s:[{s:s, s:s, s:s, s:[{s:s, s:I, s:I, s:I}], "
			  "s:[{s:s, s:I, s:I, s:I}], s:I, s:s}]}]}",
			  "interfaces", "interface", &iface, "items", "interface", &item_iface, "name",
			  &name, "addr", &addr, "vstreams", "codec", &vcodec, "w", &w, "h", &h, "jpg_size",
			  &vjpg, "astreams", "codec", &acodec, "sample_rate", &rate, "channels", &channels,
			  "jpg_size", &ajpg, "jpg_size", &jpg_size, "snapshot_file", &file),
		0)
		<< error.text << "\n" << run.out;
	EXPECT_STREQ(iface, "TEST");
	EXPECT_STREQ(item_iface, "TEST");
	EXPECT_STREQ(name, "Test clip");
	EXPECT_STREQ(addr, "test://clip");
	EXPECT_STREQ(vcodec, "h264");
	EXPECT_EQ(w, 64);
	EXPECT_EQ(h, 48);
	EXPECT_STREQ(acodec, "aac");
	EXPECT_EQ(rate, 8000);
	EXPECT_EQ(channels, 1);
	EXPECT_EQ(jpg_size, 4);
	// The file is named after the item, with the space in "Test clip" replaced by an underscore.
	EXPECT_EQ(std::string(file), (snaps / "Test_clip.jpg").string());

	std::ifstream in(snaps / "Test_clip.jpg", std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// The length is given explicitly, so exactly these four bytes are compared, in agreement with
	// the jpg_size of 4 above.
	EXPECT_EQ(bytes, std::string("\xff\xd8\xff\xd9", 4));
}

} // namespace
