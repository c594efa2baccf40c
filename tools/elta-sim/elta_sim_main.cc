/*
 * elta-sim: plays an ELTA radar on loopback for the radar plug-in, its
 * tests, the demo and the benchmarks.  See usage() for the options.
 *
 * Runs until SIGINT or SIGTERM, or for --duration seconds, or until a
 * flood or a replay has finished (when no --duration is given), then prints
 * its summary.  Log lines go to standard output; usage errors to standard
 * error.  Exit status: 0, 1 for a scenario, capture or socket error, 2 for
 * bad usage.
 */
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "elta_sim.h"

namespace {

// Polling period of the loop in main: a signal, the end of --duration or a finished flood or
// replay is noticed up to about 50 ms late.
constexpr auto MAIN_TICK = std::chrono::milliseconds(50);
constexpr auto END_GRACE = std::chrono::milliseconds(500); /* after a flood or replay, for late acks */

// Written by the signal handler and polled by run_is_over. The type matters: volatile sig_atomic_t
// is what a handler may portably write while the main flow reads it.
volatile sig_atomic_t stop_requested = 0;

// Sets the flag and nothing else, because stdio and most library calls are not allowed in a signal
// handler. Printing and shutdown happen later in main, once its loop sees the flag.
void on_signal(int)
{
	stop_requested = 1;
}

// The text repeats defaults and limits as literals, such as port 20020 from parse_args and the
// flood track range that parse_option checks against MAX_TRACKS, so a change there has to be made
// here too.
void usage(FILE *out)
{
	fputs("Usage: elta-sim [OPTIONS]\n"
	      "Plays an ELTA radar on loopback: accepts the control connection, learns the UDP\n"
	      "address from the control message, sends status messages (and checks their\n"
	      "acknowledgements), a compass report and track reports of scripted targets.\n"
	      "\n"
	      "  --scenario FILE        scenario JSON (default: a built-in demo scenario)\n"
	      "  --listen ADDR          loopback address to listen on (default 127.0.0.1)\n"
	      "  --port N               TCP port (default 20020; 0 picks a free one)\n"
	      "  --status-interval S    seconds between status messages (default 5)\n"
	      "  --report-interval S    seconds between track reports (default 1)\n"
	      "  --ack-req MODE         ack_req of the statuses: alternate (default), 0 or 1\n"
	      "  --tcp-reports          send track reports on the TCP connection instead of UDP\n"
	      "  --udp-source-port N    local port the datagrams come from (default: a free one)\n"
	      "  --machine-id N         machine_id of statuses and reports (default 1)\n"
	      "  --no-compass           no compass report after the handshake\n"
	      "  --accept-close         accept every connection and close it at once\n"
	      "  --seed N               seed of the garbage bytes (default 1)\n"
	      "  --flood RATE           send track reports at RATE per second (0: as fast as\n"
	      "                         possible) once a client is ready; the scenario's\n"
	      "                         targets are not reported unless --scenario is given\n"
	      "  --flood-seconds N      length of the flood (default 10)\n"
	      "  --flood-tracks N       tracks per flood report, 0..10 (default 10)\n"
	      "  --replay FILE          send the UDP datagrams of a pcap capture, with their\n"
	      "                         timing, once a client is ready (statuses continue)\n"
	      "  --replay-filter EXPR   BPF filter for the capture, e.g. \"udp src port 4000\"\n"
	      "  --capture FILE         write every message sent and received to FILE, a pcap\n"
	      "                         capture (raw IP, with TCP and UDP headers that carry the\n"
	      "                         real addresses and ports) for Wireshark and --replay\n"
	      "  --duration S           stop after S seconds\n"
	      "  --quiet                no line per message (faults, summary and results remain)\n"
	      "  --verbose              field dumps of every message\n"
	      "  --help                 this text\n"
	      "\n"
	      "Track reports carry a sequence 1, 2, 3... in the header ser_num.  Without\n"
	      "--duration, a flood or a replay ends the program when it has finished.\n",
	      out);
}

// Values start at 256, above any character code, so an option can't be confused with the '?' that
// getopt_long returns for an error. They must stay consecutive and in the order of LONG_OPTIONS,
// because parse_args turns an id back into a table index.
enum OptionId {
	OPT_SCENARIO = 256,
	OPT_LISTEN,
	OPT_PORT,
	OPT_STATUS_INTERVAL,
	OPT_REPORT_INTERVAL,
	OPT_ACK_REQ,
	OPT_TCP_REPORTS,
	OPT_UDP_SOURCE_PORT,
	OPT_MACHINE_ID,
	OPT_NO_COMPASS,
	OPT_ACCEPT_CLOSE,
	OPT_SEED,
	OPT_FLOOD,
	OPT_FLOOD_SECONDS,
	OPT_FLOOD_TRACKS,
	OPT_REPLAY,
	OPT_REPLAY_FILTER,
	OPT_CAPTURE,
	OPT_DURATION,
	OPT_QUIET,
	OPT_VERBOSE,
	OPT_HELP,
};

// Row order must match OptionId: parse_args looks up a name as LONG_OPTIONS[id - OPT_SCENARIO], so
// --port, id 258, is row 2. With a null flag, getopt_long returns val itself. The all-zero row at
// the end marks the end of the table.
constexpr option LONG_OPTIONS[] = {
	{.name = "scenario", .has_arg = required_argument, .flag = nullptr, .val = OPT_SCENARIO},
	{.name = "listen", .has_arg = required_argument, .flag = nullptr, .val = OPT_LISTEN},
	{.name = "port", .has_arg = required_argument, .flag = nullptr, .val = OPT_PORT},
	{.name = "status-interval", .has_arg = required_argument, .flag = nullptr, .val = OPT_STATUS_INTERVAL},
	{.name = "report-interval", .has_arg = required_argument, .flag = nullptr, .val = OPT_REPORT_INTERVAL},
	{.name = "ack-req", .has_arg = required_argument, .flag = nullptr, .val = OPT_ACK_REQ},
	{.name = "tcp-reports", .has_arg = no_argument, .flag = nullptr, .val = OPT_TCP_REPORTS},
	{.name = "udp-source-port", .has_arg = required_argument, .flag = nullptr, .val = OPT_UDP_SOURCE_PORT},
	{.name = "machine-id", .has_arg = required_argument, .flag = nullptr, .val = OPT_MACHINE_ID},
	{.name = "no-compass", .has_arg = no_argument, .flag = nullptr, .val = OPT_NO_COMPASS},
	{.name = "accept-close", .has_arg = no_argument, .flag = nullptr, .val = OPT_ACCEPT_CLOSE},
	{.name = "seed", .has_arg = required_argument, .flag = nullptr, .val = OPT_SEED},
	{.name = "flood", .has_arg = required_argument, .flag = nullptr, .val = OPT_FLOOD},
	{.name = "flood-seconds", .has_arg = required_argument, .flag = nullptr, .val = OPT_FLOOD_SECONDS},
	{.name = "flood-tracks", .has_arg = required_argument, .flag = nullptr, .val = OPT_FLOOD_TRACKS},
	{.name = "replay", .has_arg = required_argument, .flag = nullptr, .val = OPT_REPLAY},
	{.name = "replay-filter", .has_arg = required_argument, .flag = nullptr, .val = OPT_REPLAY_FILTER},
	{.name = "capture", .has_arg = required_argument, .flag = nullptr, .val = OPT_CAPTURE},
	{.name = "duration", .has_arg = required_argument, .flag = nullptr, .val = OPT_DURATION},
	{.name = "quiet", .has_arg = no_argument, .flag = nullptr, .val = OPT_QUIET},
	{.name = "verbose", .has_arg = no_argument, .flag = nullptr, .val = OPT_VERBOSE},
	{.name = "help", .has_arg = no_argument, .flag = nullptr, .val = OPT_HELP},
	{.name = nullptr, .has_arg = 0, .flag = nullptr, .val = 0},
};

/* What the command line asks for besides the simulator's options. */
struct Args {
	eltasim::Options opt;
	std::string scenario_path;
	// Kept apart from the rate, since --flood 0 is a valid request (as fast as possible) and a
	// rate of 0 can't stand for "no flood".
	bool flood = false;
	eltasim::FloodOptions flood_opt;
	std::string replay_path;
	std::string replay_filter;
	double duration = 0; /* 0: no limit */
	bool quiet = false;
};

/* A number in [lo, hi]; false for anything else. */
bool parse_number(const char *text, double lo, double hi, double *out)
{
	char *end = nullptr;
	errno = 0;
	double v = strtod(text, &end);
	// An empty string leaves end at text, and trailing characters as in "5s" leave it short of the
	// terminator. strtod also accepts "nan" and "inf"; NaN would pass both range comparisons, so
	// isfinite is needed. *out is untouched on failure, which keeps the default.
	if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < lo || v > hi) {
		return false;
	}
	*out = v;
	return true;
}

/* A whole decimal number in [0, hi]. */
bool parse_uint(const char *text, uint64_t hi, uint64_t *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	// strtoull accepts a minus sign and negates the value as unsigned without an error, hence the
	// test of the first character. Base 10 makes "0x10" stop at the x and fail, while "010" is
	// read as 10.
	if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v > hi) {
		return false;
	}
	*out = v;
	return true;
}

// Stores one option in *a; false means a bad value, which parse_args reports together with optarg.
// Options without an argument must return true here, because optarg is null for them and that
// message would print it. Numbers are bounded by the target type before they are cast, so no bits
// are lost.
bool parse_option(int id, const char *arg, Args *a)
{
	uint64_t u = 0;

	switch (id) {
	case OPT_SCENARIO:
		a->scenario_path = arg;
		return true;
	case OPT_LISTEN:
		a->opt.listen_address = arg;
		return true;
	case OPT_PORT:
		if (!parse_uint(arg, 65535, &u)) {
			return false;
		}
		a->opt.port = static_cast<uint16_t>(u);
		return true;
	case OPT_STATUS_INTERVAL:
		// The lower bound keeps zero and negative intervals out; the same bound on --duration
		// leaves 0 free to mean "no limit".
		return parse_number(arg, 0.001, 86400, &a->opt.status_interval);
	case OPT_REPORT_INTERVAL:
		return parse_number(arg, 0.001, 86400, &a->opt.report_interval);
	case OPT_ACK_REQ:
		if (strcmp(arg, "alternate") == 0) {
			a->opt.ack_req = eltasim::AckReqMode::ALTERNATE;
		} else if (strcmp(arg, "0") == 0) {
			a->opt.ack_req = eltasim::AckReqMode::ZERO;
		} else if (strcmp(arg, "1") == 0) {
			a->opt.ack_req = eltasim::AckReqMode::ONE;
		} else {
			return false;
		}
		return true;
	case OPT_TCP_REPORTS:
		a->opt.report_channel = eltasim::Channel::TCP;
		return true;
	case OPT_UDP_SOURCE_PORT:
		if (!parse_uint(arg, 65535, &u)) {
			return false;
		}
		a->opt.udp_source_port = static_cast<uint16_t>(u);
		return true;
	case OPT_MACHINE_ID:
		if (!parse_uint(arg, UINT32_MAX, &u)) {
			return false;
		}
		a->opt.machine_id = static_cast<uint32_t>(u);
		return true;
	case OPT_NO_COMPASS:
		a->opt.compass_after_handshake = false;
		return true;
	case OPT_ACCEPT_CLOSE:
		a->opt.accept_and_close = true;
		return true;
	case OPT_SEED:
		if (!parse_uint(arg, UINT32_MAX, &u)) {
			return false;
		}
		a->opt.seed = static_cast<uint32_t>(u);
		return true;
	case OPT_FLOOD:
		a->flood = true;
		return parse_number(arg, 0, 1e7, &a->flood_opt.rate);
	case OPT_FLOOD_SECONDS:
		return parse_number(arg, 0.001, 86400, &a->flood_opt.seconds);
	case OPT_FLOOD_TRACKS:
		if (!parse_uint(arg, eltasim::MAX_TRACKS, &u)) {
			return false;
		}
		a->flood_opt.tracks = static_cast<uint32_t>(u);
		return true;
	case OPT_REPLAY:
		a->replay_path = arg;
		return true;
	case OPT_REPLAY_FILTER:
		a->replay_filter = arg;
		return true;
	case OPT_CAPTURE:
		a->opt.capture_path = arg;
		// An empty path is refused because main reads an empty capture_path as "no capture".
		return !a->opt.capture_path.empty();
	case OPT_DURATION:
		return parse_number(arg, 0.001, 1e9, &a->duration);
	case OPT_QUIET:
		a->quiet = true;
		return true;
	case OPT_VERBOSE:
		a->opt.verbose = true;
		return true;
	}
	return false;
}

/* 0 to go on, or the exit status. */
int parse_args(int argc, char **argv, Args *a)
{
	int id;

	// Set before the loop so that --port can override it.
	a->opt.port = 20020;
	// The empty short-option string leaves long options only. Options are handled in command-line
	// order, so when one is repeated the last value wins.
	while ((id = getopt_long(argc, argv, "", LONG_OPTIONS, nullptr)) != -1) {
		if (id == OPT_HELP) {
			usage(stdout);
			// Negative so that it differs from 0, which means go on; main turns it into exit
			// status 0.
			return -1;
		}
		if (id == '?' || !parse_option(id, optarg, a)) {
			// For '?' getopt_long has already printed its own message, so only the hint is added.
			// The table lookup would also be out of range for that id.
			if (id != '?') {
				fprintf(stderr, "elta-sim: bad value \"%s\" for --%s\n", optarg, LONG_OPTIONS[id - OPT_SCENARIO].name);
			}
			fprintf(stderr, "Try 'elta-sim --help'.\n");
			return 2;
		}
	}
	// optind is the first argument that getopt_long did not consume. The program takes no
	// positional arguments, so anything left over is an error.
	if (optind < argc) {
		fprintf(stderr, "elta-sim: unexpected argument \"%s\"\nTry 'elta-sim --help'.\n", argv[optind]);
		return 2;
	}
	// Checked after the loop because the two options may come in either order.
	if (!a->replay_filter.empty() && a->replay_path.empty()) {
		fprintf(stderr, "elta-sim: --replay-filter needs --replay\n");
		return 2;
	}
	return 0;
}

void print_line(const std::string &line)
{
	fputs(line.c_str(), stdout);
	fputc('\n', stdout);
	// Standard output is block buffered when it is a pipe or a file; flushing here lets a test or
	// script see a line as soon as it is logged.
	fflush(stdout);
}

/* True when the run is over: a signal, the duration, or a finished flood or replay. */
bool run_is_over(const eltasim::Simulator &sim, const Args &a, std::chrono::steady_clock::time_point start)
{
	// A steady clock keeps --duration right when the wall clock is changed during the run.
	auto now = std::chrono::steady_clock::now();
	if (stop_requested != 0) {
		return true;
	}
	if (a.duration > 0) {
		// Returning here gives --duration precedence: with --duration 30 and a 10 second flood the
		// run lasts 30 seconds, and the end of the flood is not looked at.
		return std::chrono::duration<double>(now - start).count() >= a.duration;
	}
	return (a.flood && sim.flood_result().finished) || (!a.replay_path.empty() && sim.replay_result().finished);
}

} // namespace

int main(int argc, char **argv)
{
	Args a;

	int rc = parse_args(argc, argv, &a);
	if (rc != 0) {
		return rc < 0 ? 0 : rc;
	}
	eltasim::Scenario scenario = eltasim::default_scenario();
	if (!a.scenario_path.empty()) {
		std::string error;
		if (eltasim::load_scenario(a.scenario_path, &scenario, &error) != 0) {
			fprintf(stderr, "elta-sim: %s\n", error.c_str());
			return 1;
		}
	} else if (a.flood || !a.replay_path.empty()) {
		// A flood or replay without --scenario silences the built-in targets, so they don't mix
		// with the traffic under test. With --scenario this branch is not reached and the targets
		// play alongside.
		a.opt.play_scenario = false;
	}
	std::vector<eltasim::Datagram> datagrams;
	if (!a.replay_path.empty()) {
		std::string error;
		eltasim::PcapStats st;
		// The capture is read completely before the simulator starts, so an unreadable file or a
		// bad filter ends the program with status 1 before a client can connect.
		if (eltasim::read_pcap_datagrams(a.replay_path, a.replay_filter, &datagrams, &error, &st) != 0) {
			fprintf(stderr, "elta-sim: %s\n", error.c_str());
			return 1;
		}
		printf("replay: %s: %zu datagrams kept of %llu packets (%llu not UDP, %llu fragments, %llu truncated)\n",
		       a.replay_path.c_str(), datagrams.size(), static_cast<unsigned long long>(st.packets),
		       static_cast<unsigned long long>(st.not_udp), static_cast<unsigned long long>(st.fragments),
		       static_cast<unsigned long long>(st.truncated));
	}
	a.opt.log = print_line;
	a.opt.log_reports = !a.quiet;
	// Applied after parsing, so --quiet beats --verbose whatever their order on the command line.
	if (a.quiet) {
		a.opt.verbose = false;
		a.opt.log = [](const std::string &line) {
			// Message lines are recognised by their arrows, " -> " or " <- ". A fault or result
			// line containing either would be dropped here too, so the wording of log lines
			// matters.
			if (line.find(" -> ") == std::string::npos && line.find(" <- ") == std::string::npos) {
				print_line(line);
			}
		};
	}

	/* Only this thread takes the signals; the simulator's thread inherits the mask. */
	sigset_t sigs, old;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGTERM);
	// Blocked before the simulator is started, since a new thread copies the mask of its creator.
	// A signal that arrives during startup stays pending until the old mask is restored.
	pthread_sigmask(SIG_BLOCK, &sigs, &old);
	eltasim::Simulator sim(a.opt, scenario);
	if (sim.start() != 0) {
		return 1;
	}
	struct sigaction sa {};
	// The handlers go in before the signals are unblocked; in the other order a pending SIGINT
	// would take its default action and kill the process without a summary.
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);

	if (a.flood) {
		sim.start_flood(a.flood_opt);
	}
	if (!a.replay_path.empty()) {
		sim.start_replay(std::move(datagrams));
	}
	// The duration counts from here, after startup, and includes any wait for a client.
	auto start = std::chrono::steady_clock::now();
	while (!run_is_over(sim, a, start)) {
		std::this_thread::sleep_for(MAIN_TICK);
	}
	// The grace period applies only when a flood or replay ended the run by itself; a signal or
	// --duration stops at once.
	if (stop_requested == 0 && a.duration <= 0) {
		std::this_thread::sleep_for(END_GRACE);
	}
	// Stopped before the results are read, so that the summary describes a finished run.
	sim.stop();
	eltasim::Summary summary = sim.summary();
	fputs(eltasim::format_summary(summary, sim.flood_result(), sim.replay_result()).c_str(), stdout);
	if (!a.opt.capture_path.empty()) {
		printf("capture: %llu packets in %s\n", static_cast<unsigned long long>(summary.captured),
		       a.opt.capture_path.c_str());
	}
	fflush(stdout);
	return 0;
}
