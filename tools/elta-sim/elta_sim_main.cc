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

#include <array>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "elta_sim.h"
#include "program_flags.h"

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
	      "  -h, --help             this text\n"
	      "  --version              the version\n"
	      "\n"
	      "Track reports carry a sequence 1, 2, 3... in the header ser_num.  Without\n"
	      "--duration, a flood or a replay ends the program when it has finished.\n",
	      out);
}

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
template <class T> bool parse_uint(const char *text, uint64_t hi, T *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0 || text[0] == '-' || v > hi) {
		return false;
	}
	*out = static_cast<T>(v);
	return true;
}

bool parse_ack_req(const char *text, eltasim::AckReqMode *out)
{
	if (strcmp(text, "alternate") == 0) {
		*out = eltasim::AckReqMode::ALTERNATE;
	} else if (strcmp(text, "0") == 0) {
		*out = eltasim::AckReqMode::ZERO;
	} else if (strcmp(text, "1") == 0) {
		*out = eltasim::AckReqMode::ONE;
	} else {
		return false;
	}
	return true;
}

void print_usage()
{
	usage(stdout);
}

void print_version()
{
	ozra_tool::print_version("elta-sim");
}

/* One long option: what it sets, or what it prints before the program ends with 0. */
struct OptionEntry {
	const char *name;
	int has_arg;                            /* no_argument or required_argument */
	bool (*set)(const char *arg, Args *a);  /* false for a bad value */
	void (*print)();                        /* instead of set: --help, --version */
};

constexpr OptionEntry OPTIONS[] = {
	{"scenario", required_argument, [](const char *v, Args *a) { a->scenario_path = v; return true; }, nullptr},
	{"listen", required_argument, [](const char *v, Args *a) { a->opt.listen_address = v; return true; }, nullptr},
	{"port", required_argument, [](const char *v, Args *a) { return parse_uint(v, 65535, &a->opt.port); }, nullptr},
	{"status-interval", required_argument,
	 [](const char *v, Args *a) { return parse_number(v, 0.001, 86400, &a->opt.status_interval); }, nullptr},
	{"report-interval", required_argument,
	 [](const char *v, Args *a) { return parse_number(v, 0.001, 86400, &a->opt.report_interval); }, nullptr},
	{"ack-req", required_argument, [](const char *v, Args *a) { return parse_ack_req(v, &a->opt.ack_req); }, nullptr},
	{"tcp-reports", no_argument,
	 [](const char *, Args *a) { a->opt.report_channel = eltasim::Channel::TCP; return true; }, nullptr},
	{"udp-source-port", required_argument,
	 [](const char *v, Args *a) { return parse_uint(v, 65535, &a->opt.udp_source_port); }, nullptr},
	{"machine-id", required_argument, [](const char *v, Args *a) { return parse_uint(v, UINT32_MAX, &a->opt.machine_id); },
	 nullptr},
	{"no-compass", no_argument, [](const char *, Args *a) { a->opt.compass_after_handshake = false; return true; },
	 nullptr},
	{"accept-close", no_argument, [](const char *, Args *a) { a->opt.accept_and_close = true; return true; }, nullptr},
	{"seed", required_argument, [](const char *v, Args *a) { return parse_uint(v, UINT32_MAX, &a->opt.seed); }, nullptr},
	{"flood", required_argument,
	 [](const char *v, Args *a) {
		 a->flood = true;
		 return parse_number(v, 0, 1e7, &a->flood_opt.rate);
	 },
	 nullptr},
	{"flood-seconds", required_argument,
	 [](const char *v, Args *a) { return parse_number(v, 0.001, 86400, &a->flood_opt.seconds); }, nullptr},
	{"flood-tracks", required_argument,
	 [](const char *v, Args *a) { return parse_uint(v, eltasim::MAX_TRACKS, &a->flood_opt.tracks); }, nullptr},
	{"replay", required_argument, [](const char *v, Args *a) { a->replay_path = v; return true; }, nullptr},
	{"replay-filter", required_argument, [](const char *v, Args *a) { a->replay_filter = v; return true; }, nullptr},
	{"capture", required_argument,
	 [](const char *v, Args *a) {
		 a->opt.capture_path = v;
		 return !a->opt.capture_path.empty();
	 },
	 nullptr},
	{"duration", required_argument, [](const char *v, Args *a) { return parse_number(v, 0.001, 1e9, &a->duration); },
	 nullptr},
	{"quiet", no_argument, [](const char *, Args *a) { a->quiet = true; return true; }, nullptr},
	{"verbose", no_argument, [](const char *, Args *a) { a->opt.verbose = true; return true; }, nullptr},
	{"help", no_argument, nullptr, print_usage},
	{"version", no_argument, nullptr, print_version},
};
constexpr int OPTION_ID_BASE = 256; /* getopt_long's value for OPTIONS[i] is OPTION_ID_BASE + i */

/* The table as getopt_long wants it. */
constexpr std::array<option, std::size(OPTIONS) + 1> make_long_options()
{
	std::array<option, std::size(OPTIONS) + 1> v{};
	for (size_t i = 0; i < std::size(OPTIONS); i++) {
		v[i] = {.name = OPTIONS[i].name, .has_arg = OPTIONS[i].has_arg, .flag = nullptr,
			.val = OPTION_ID_BASE + static_cast<int>(i)};
	}
	return v;
}
constexpr std::array<option, std::size(OPTIONS) + 1> LONG_OPTIONS = make_long_options();

/* 0 to go on, -1 when done (help printed), or the exit status. */
int parse_args(int argc, char **argv, Args *a)
{
	int id;

	a->opt.port = 20020;
	if (ozra_tool::check_whole_flags("elta-sim", argc, argv, LONG_OPTIONS.data()) != 0) {
		return 2;
	}
	while ((id = getopt_long(argc, argv, "h", LONG_OPTIONS.data(), nullptr)) != -1) {
		if (id == 'h') {
			print_usage();
			return -1;
		}
		const OptionEntry *entry = id >= OPTION_ID_BASE ? &OPTIONS[id - OPTION_ID_BASE] : nullptr;
		if (entry != nullptr && entry->print != nullptr) {
			entry->print();
			return -1;
		}
		if (entry == nullptr || !entry->set(optarg, a)) {
			if (entry != nullptr) {
				fprintf(stderr, "elta-sim: bad value \"%s\" for --%s\n", optarg, entry->name);
			}
			fprintf(stderr, "Try 'elta-sim --help'.\n");
			return 2;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "elta-sim: unexpected argument \"%s\"\nTry 'elta-sim --help'.\n", argv[optind]);
		return 2;
	}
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

/* The scenario and the datagrams to replay.  0, or 1 (said on standard error). */
int load_inputs(Args *a, eltasim::Scenario *scenario, std::vector<eltasim::Datagram> *datagrams)
{
	std::string error;
	eltasim::PcapStats st;

	*scenario = eltasim::default_scenario();
	if (!a->scenario_path.empty()) {
		if (eltasim::load_scenario(a->scenario_path, scenario, &error) != 0) {
			fprintf(stderr, "elta-sim: %s\n", error.c_str());
			return 1;
		}
	} else if (a->flood || !a->replay_path.empty()) {
		a->opt.play_scenario = false;
	}
	if (a->replay_path.empty()) {
		return 0;
	}
	if (eltasim::read_pcap_datagrams(a->replay_path, a->replay_filter, datagrams, &error, &st) != 0) {
		fprintf(stderr, "elta-sim: %s\n", error.c_str());
		return 1;
	}
	printf("replay: %s: %zu datagrams kept of %llu packets (%llu not UDP, %llu fragments, %llu truncated)\n",
	       a->replay_path.c_str(), datagrams->size(), static_cast<unsigned long long>(st.packets),
	       static_cast<unsigned long long>(st.not_udp), static_cast<unsigned long long>(st.fragments),
	       static_cast<unsigned long long>(st.truncated));
	return 0;
}

/* Log lines to standard output; quiet keeps only those that are not about one message. */
void set_log(Args *a)
{
	a->opt.log = print_line;
	a->opt.log_reports = !a->quiet;
	if (a->quiet) {
		a->opt.verbose = false;
		a->opt.log = [](const std::string &line) {
			if (line.find(" -> ") == std::string::npos && line.find(" <- ") == std::string::npos) {
				print_line(line);
			}
		};
	}
}

/* Starts the simulator with SIGINT and SIGTERM caught by this thread only.  0, or -1. */
int start_simulator(eltasim::Simulator *sim)
{
	sigset_t sigs, old;

	/* The simulator's thread inherits the mask that blocks them. */
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &sigs, &old);
	if (sim->start() != 0) {
		return -1;
	}
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return 0;
}

void print_results(const eltasim::Simulator &sim, const Args &a)
{
	eltasim::Summary summary = sim.summary();

	fputs(eltasim::format_summary(summary, sim.flood_result(), sim.replay_result()).c_str(), stdout);
	if (!a.opt.capture_path.empty()) {
		printf("capture: %llu packets in %s\n", static_cast<unsigned long long>(summary.captured),
		       a.opt.capture_path.c_str());
	}
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	Args a;
	eltasim::Scenario scenario;
	std::vector<eltasim::Datagram> datagrams;

	int rc = parse_args(argc, argv, &a);
	if (rc != 0) {
		return rc < 0 ? 0 : rc;
	}
	if (load_inputs(&a, &scenario, &datagrams) != 0) {
		return 1;
	}
	set_log(&a);
	eltasim::Simulator sim(a.opt, scenario);
	if (start_simulator(&sim) != 0) {
		return 1;
	}
	if (a.flood) {
		sim.start_flood(a.flood_opt);
	}
	if (!a.replay_path.empty()) {
		sim.start_replay(std::move(datagrams));
	}
	auto start = std::chrono::steady_clock::now();
	while (!run_is_over(sim, a, start)) {
		std::this_thread::sleep_for(MAIN_TICK);
	}
	if (stop_requested == 0 && a.duration <= 0) {
		std::this_thread::sleep_for(END_GRACE);
	}
	sim.stop();
	print_results(sim, a);
	return 0;
}
