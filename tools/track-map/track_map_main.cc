/*
 * track-map: the radar's geo events (ozra-host --events lines) as a map of
 * target tracks, in GeoJSON and as an SVG picture.  See usage().
 *
 * The input is a file, standard input, or a broker (mqtt://HOST[:PORT]/PREFIX,
 * subscribed for --duration seconds); `mosquitto_sub -v` lines (topic,
 * space, JSON) are read as well, and state messages are passed over.
 * The whole input is read before anything is written, and each output is
 * written under a temporary name and renamed into place, so a bad line
 * leaves no output at all and an existing output is never half replaced.
 * Exit status: 0, 1 for bad input or an output that cannot be written, 2 for
 * bad usage.
 */
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broker_feed.h"
#include "geo_events.h"
#include "program_flags.h"
#include "track_map.h"

namespace {

// Takes the stream as a parameter; parse_args sends it to stdout for --help, while its error paths
// print just a one-line hint to stderr.
void usage(FILE *out)
{
	fputs("Usage: track-map [--radar LAT,LNG] [--from TIME] [--to TIME]\n"
	      "                 [--geojson OUT.geojson] [--svg OUT.svg] [--duration SECONDS]\n"
	      "                 [EVENTS.jsonl | - | mqtt://HOST[:PORT]/PREFIX]\n"
	      "Draws the radar targets of an ozra-host event file (--events lines, one JSON\n"
	      "object each; standard input when no file or - is given): one track per target\n"
	      "(events grouped by their context, in time order).\n"
	      "\n"
	      "  --geojson FILE   GeoJSON: a LineString per target, a Point at its last\n"
	      "                   position, and the radar as a Point when --radar is given\n"
	      "  --svg FILE       a picture: tracks coloured by type with a legend, target ids,\n"
	      "                   a north arrow, a scale bar and (with --radar) range rings\n"
	      "  --radar LAT,LNG  the radar's position in degrees, e.g. 32.0,35.0; the map is\n"
	      "                   centred on it (else on the tracks)\n"
	      "  --from TIME      keep events at or after TIME\n"
	      "  --to TIME        keep events at or before TIME\n"
	      "  --duration SECONDS  how long to listen to a broker (needed with mqtt://); a\n"
	      "                   user's password comes from OZRA_MQTT_PASSWORD\n"
	      "  -h, --help       this text\n"
	      "  --version        the version\n"
	      "\n"
	      "TIME is Unix seconds (1798188606 or 1798188606.5) or ISO 8601\n"
	      "(2026-12-25T08:50:06Z, 2026-12-25T10:50:06+02:00; without an offset, local time).\n"
	      "At least one of --geojson and --svg is needed.  Events without a position are\n"
	      "passed over, and so are state messages; a line that is not a JSON object, or a geo event with a broken\n"
	      "field, stops the run with its line number and writes nothing.\n",
	      out);
}

// Values start at 256, above any character code, so a long option cannot be mistaken for the 'h'
// or '?' that getopt_long also returns. The order must match LONG_OPTIONS, because parse_args
// finds an option's name by subtracting OPT_RADAR: OPT_SVG is 260, so index 4, "svg".
enum OptionId {
	OPT_RADAR = 256,
	OPT_FROM,
	OPT_TO,
	OPT_GEOJSON,
	OPT_SVG,
	OPT_DURATION,
	OPT_HELP,
	OPT_VERSION,
};

// Keep the entries in the order of OptionId; a row added in one place only would make the
// bad-value message name the wrong option. The all-null last row is how getopt_long finds the end.
constexpr option LONG_OPTIONS[] = {
	{.name = "radar", .has_arg = required_argument, .flag = nullptr, .val = OPT_RADAR},
	{.name = "from", .has_arg = required_argument, .flag = nullptr, .val = OPT_FROM},
	{.name = "to", .has_arg = required_argument, .flag = nullptr, .val = OPT_TO},
	{.name = "geojson", .has_arg = required_argument, .flag = nullptr, .val = OPT_GEOJSON},
	{.name = "svg", .has_arg = required_argument, .flag = nullptr, .val = OPT_SVG},
	{.name = "duration", .has_arg = required_argument, .flag = nullptr, .val = OPT_DURATION},
	{.name = "help", .has_arg = no_argument, .flag = nullptr, .val = OPT_HELP},
	{.name = "version", .has_arg = no_argument, .flag = nullptr, .val = OPT_VERSION},
	{.name = nullptr, .has_arg = 0, .flag = nullptr, .val = 0},
};

struct Args {
	trackmap::MapOptions map;
	std::string geojson_path;
	std::string svg_path;
	std::string input = "-";
	// Stays negative unless --duration was given: parse_option accepts only values above 0, so the
	// sign tells whether the option was used.
	double duration = -1;  /* seconds of listening to a broker */
};

/* "LAT,LNG" in degrees. */
bool parse_radar(const char *text, double *lat, double *lng)
{
	char *end = nullptr;
	// strtod sets errno on a range error but does not clear it on success. One reset serves both
	// conversions, since a range error in the first returns before the second.
	errno = 0;
	*lat = strtod(text, &end);
	// The first conversion must stop exactly at the comma. The isfinite test is needed besides the
	// limits because strtod reads "nan", and a NaN compares false with both -90 and 90.
	if (end == text || *end != ',' || errno != 0 || !std::isfinite(*lat) || *lat < -90 || *lat > 90) {
		return false;
	}
	const char *second = end + 1;
	*lng = strtod(second, &end);
	// For "32.0," nothing follows the comma, so end stays equal to second and the value is
	// refused. Trailing text, as in "32.0,35.0x", fails the terminator test.
	return end != second && *end == '\0' && errno == 0 && std::isfinite(*lng) && *lng >= -180 && *lng <= 180;
}

// Stores one option's value and returns false when it is unusable, which makes parse_args end the
// run, so a partly set Args is not used further. When an option is repeated, the last value wins.
bool parse_option(int id, const char *arg, Args *a)
{
	switch (id) {
	case OPT_RADAR:
		a->map.has_radar = parse_radar(arg, &a->map.radar_lat, &a->map.radar_lng);
		return a->map.has_radar;
	case OPT_FROM:
		a->map.has_from = trackmap::parse_time(arg, &a->map.from) == 0;
		return a->map.has_from;
	case OPT_TO:
		a->map.has_to = trackmap::parse_time(arg, &a->map.to) == 0;
		return a->map.has_to;
	case OPT_GEOJSON:
		a->geojson_path = arg;
		return !a->geojson_path.empty();
	case OPT_SVG:
		a->svg_path = arg;
		return !a->svg_path.empty();
	case OPT_DURATION: {
		char *end = nullptr;
		a->duration = strtod(arg, &end);
		// An overflowing number comes back from strtod as infinity and is refused by isfinite. The
		// upper limit is 366 days in seconds, itself allowed.
		return end != arg && *end == '\0' && std::isfinite(a->duration) && a->duration > 0 &&
		       a->duration <= 86400 * 366;
	}
	}
	return false;
}

/* 0 to go on, -1 after --help, or the exit status 2. */
int parse_args(int argc, char **argv, Args *a)
{
	int id;

	if (ozra_tool::check_whole_flags("track-map", argc, argv, LONG_OPTIONS) != 0) {
		return 2;
	}
	while ((id = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
		// Help and version act as soon as they are met, so the options after them are not parsed
		// by this loop and the later checks on outputs and input do not apply.
		if (id == OPT_HELP || id == 'h') {
			usage(stdout);
			return -1;
		}
		if (id == OPT_VERSION) {
			ozra_tool::print_version("track-map");
			return -1;
		}
		// getopt_long reports an unknown option or a missing argument itself and returns '?', so
		// only the hint is added then. Testing '?' first also keeps parse_option from being called
		// without a value.
		if (id == '?' || !parse_option(id, optarg, a)) {
			if (id != '?') {
				fprintf(stderr, "track-map: bad value \"%s\" for --%s\n", optarg,
					LONG_OPTIONS[id - OPT_RADAR].name);
			}
			fprintf(stderr, "Try 'track-map --help'.\n");
			return 2;
		}
	}
	if (argc - optind > 1) {
		fprintf(stderr, "track-map: one input file at most, not \"%s\" as well\nTry 'track-map --help'.\n",
			argv[optind + 1]);
		return 2;
	}
	if (optind < argc) {
		a->input = argv[optind];
	}
	if (a->geojson_path.empty() && a->svg_path.empty()) {
		fprintf(stderr, "track-map: nothing to write: give --geojson FILE, --svg FILE or both\n"
				"Try 'track-map --help'.\n");
		return 2;
	}
	// Compares two yes/no answers: a broker needs a duration, and a file or standard input must
	// not have one. The sign of the duration then tells which of the two mistakes was made.
	if (trackmap::is_broker_input(a->input) != (a->duration > 0)) {
		fprintf(stderr, "track-map: %s\nTry 'track-map --help'.\n",
			a->duration > 0 ? "--duration is for a broker's input (mqtt://...)"
					: "a broker is listened to for --duration SECONDS");
		return 2;
	}
	// Parsed here only to check it, so that a malformed address is a usage error with status 2;
	// read_broker parses the same text again for its own use.
	trackmap::BrokerAddress address;
	std::string error;
	if (trackmap::is_broker_input(a->input) && trackmap::parse_broker_address(a->input, &address, &error) != 0) {
		fprintf(stderr, "track-map: %s: %s\n", a->input.c_str(), error.c_str());
		return 2;
	}
	// Equal times are accepted: both ends are inclusive, so such a window still keeps events at
	// that very instant.
	if (a->map.has_from && a->map.has_to && a->map.from > a->map.to) {
		fprintf(stderr, "track-map: --from is later than --to\n");
		return 2;
	}
	return 0;
}

struct InputCounts {
	size_t other = 0;   /* events without a position */
	size_t states = 0;  /* state messages */
	size_t outside = 0; /* geo events outside --from/--to */
};

/* One input line into `tracks`.  0, or -1 with *error. */
int take_line(const std::string &line, trackmap::TrackCollector *tracks, InputCounts *counts, std::string *error)
{
	trackmap::InputLine in;
	if (trackmap::parse_input_line(line, &in, error) != 0) {
		return -1;
	}
	if (in.kind == trackmap::LineKind::OTHER_EVENT) {
		counts->other++;
	} else if (in.kind == trackmap::LineKind::STATE) {
		// The call to add() inside the condition is what stores the event; only a refusal, meaning
		// outside the time window, is counted here. Kept events are counted by the collector.
		counts->states++;
	} else if (in.kind == trackmap::LineKind::GEO_EVENT && !tracks->add(in.event)) {
		counts->outside++;
	}
	return 0;
}

// Written by the signal handler and read by the loop in read_broker. sig_atomic_t makes the write
// indivisible, and volatile makes the loop read it afresh each time.
volatile sig_atomic_t stop_requested = 0;

// Only sets the flag, so an interrupted run leaves the loop normally and main still draws what had
// arrived by then.
void stop_on_signal(int)
{
	stop_requested = 1;
}

/*
 * Listens to a broker for the duration (or until SIGINT or SIGTERM); a
 * message that cannot be read is said once and counted, since a broker
 * carries what any host sent.  0, or -1 after printing the error.
 */
int read_broker(const Args &a, trackmap::TrackCollector *tracks, InputCounts *counts)
{
	trackmap::BrokerAddress address;
	trackmap::BrokerFeed feed;
	std::string error;
	size_t bad = 0;

	(void)trackmap::parse_broker_address(a.input, &address, &error); /* checked with the arguments */
	if (feed.open(address, std::chrono::seconds(5), &error) != 0) {
		fprintf(stderr, "track-map: %s: %s\n", a.input.c_str(), error.c_str());
		return -1;
	}
	// Installed once the connection is open; until then the two signals keep the action they had,
	// so an attempt to connect can still be interrupted.
	signal(SIGINT, stop_on_signal);
	signal(SIGTERM, stop_on_signal);
	// The steady clock is not moved by changes to the system time, and the count starts after
	// connecting. The double keeps fractions, so 0.5 listens for half a second.
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(a.duration);
	while (stop_requested == 0 && std::chrono::steady_clock::now() < end) {
		feed.poll([&](const std::string &line) {
			// bad++ is evaluated only when take_line failed, so every failure is counted but just
			// the first is printed. With three bad messages, the first error is shown at once and
			// "3 messages passed over" at the end; with one, no total follows.
			if (take_line(line, tracks, counts, &error) != 0 && bad++ == 0) {
				fprintf(stderr, "track-map: a message passed over: %s\n", error.c_str());
			}
		});
	}
	if (bad > 1) {
		fprintf(stderr, "track-map: %zu messages passed over\n", bad);
	}
	return 0;
}

/* Reads every line into `tracks`.  0, or -1 after printing the error. */
int read_events(const Args &a, trackmap::TrackCollector *tracks, InputCounts *counts)
{
	// Only the exact text "-" means standard input; a file of that name can be given as "./-".
	bool from_stdin = a.input == "-";
	const char *name = from_stdin ? "standard input" : a.input.c_str();
	FILE *in = from_stdin ? stdin : fopen(a.input.c_str(), "r");
	if (in == nullptr) {
		fprintf(stderr, "track-map: %s: %s\n", name, strerror(errno));
		return -1;
	}
	trackmap::LineReader reader(in);
	std::string line, error;
	int rc = 0, got;
	while ((got = reader.next(&line, &error)) == 1) {
		// Unlike the broker's loop, the first bad line ends the reading, and main then returns
		// before any output is begun.
		if (take_line(line, tracks, counts, &error) != 0) {
			fprintf(stderr, "track-map: %s:%llu: %s\n", name, static_cast<unsigned long long>(reader.line_number()),
				error.c_str());
			rc = -1;
			break;
		}
	}
	// After a break on a bad line got is still 1, so this reports only failures of the reading
	// itself and no error is printed twice.
	if (got < 0) {
		fprintf(stderr, "track-map: %s: %s\n", name, error.c_str());
		rc = -1;
	}
	if (!from_stdin) {
		fclose(in);
	}
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	Args a;

	int rc = parse_args(argc, argv, &a);
	if (rc != 0) {
		// The -1 for help or version becomes exit status 0; a usage error passes through as 2.
		return rc < 0 ? 0 : rc;
	}
	trackmap::TrackCollector collector(a.map);
	InputCounts counts;
	if ((trackmap::is_broker_input(a.input) ? read_broker(a, &collector, &counts)
						 : read_events(a, &collector, &counts)) != 0) {
		return 1;
	}
	trackmap::TrackSet set = collector.finish();

	// Owns the temporary files until commit(); on the failing return below, its destructor removes
	// those not yet renamed.
	trackmap::PendingFiles out;
	std::string error;
	// The order matters: commit() is reached only after every requested output has been written in
	// full, so a failure on the SVG leaves an existing GeoJSON file untouched. An empty path skips
	// both rendering and writing.
	if ((!a.geojson_path.empty() && out.write(a.geojson_path, trackmap::render_geojson(set, a.map), &error) != 0) ||
	    (!a.svg_path.empty() && out.write(a.svg_path, trackmap::render_svg(set, a.map), &error) != 0) ||
	    out.commit(&error) != 0) {
		fprintf(stderr, "track-map: %s\n", error.c_str());
		return 1;
	}
	// The summary is one line built up in pieces, with zero counts left out, such as "track-map: 1
	// target, 12 updates, 3 outside the time window; wrote a.svg". No targets at all is not an
	// error.
	printf("track-map: %zu target%s, %zu update%s", set.tracks.size(), set.tracks.size() == 1 ? "" : "s", set.events,
	       set.events == 1 ? "" : "s");
	if (counts.outside > 0) {
		printf(", %zu outside the time window", counts.outside);
	}
	if (counts.states > 0) {
		printf(", %zu state message%s passed over", counts.states, counts.states == 1 ? "" : "s");
	}
	if (counts.other > 0) {
		printf(", %zu event%s without a position passed over", counts.other, counts.other == 1 ? "" : "s");
	}
	printf("; wrote");
	for (const std::string *p : {&a.geojson_path, &a.svg_path}) {
		if (!p->empty()) {
			printf(" %s", p->c_str());
		}
	}
	printf("\n");
	return 0;
}
