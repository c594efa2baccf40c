/*
 * event-view: ozra-host's event lines (--events) as a person reads them.
 * See usage().
 *
 * Reads JSON lines from a file or standard input as they come, or from a
 * broker (mqtt://HOST[:PORT]/PREFIX) the events and states of every host
 * that publishes under PREFIX; `mosquitto_sub -v` lines (topic, space,
 * JSON) are read as well.  A state message is shown as a state.  Each geo
 * event becomes one short line (time, device, target id, type/target words,
 * confidence, latitude, longitude, witnesses), or, with --table (the default
 * when standard output is a terminal), updates a small table of the live
 * targets that is redrawn in place at most five times a second.  Other
 * events get a short line of their own; lines that are not JSON pass through
 * unchanged (after the table, in table mode).  --save FILE keeps every JSON
 * line as it came.  A line that cannot be read is skipped and counted, so a
 * live view never stops for one bad line.
 *
 * Exit status: 0, 1 when the input or --save cannot be opened, 2 for bad usage.
 */
#include <fcntl.h>
#include <getopt.h>
#include <jansson.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker_feed.h"
#include "geo_events.h"
#include "program_flags.h"

namespace {

constexpr size_t MAX_LINE = 1 << 20;         /* longer lines are skipped */
constexpr int POLL_MS = 100;                 /* the longest wait between two looks at the clock */
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(200);
// Both limits count from the moment an update arrived here, not from the event's own time, so a
// recorded file read in one go shows its targets as just seen.
constexpr double STALE_AFTER = 5;            /* seconds without an update: shown as stale */
constexpr double DROP_AFTER = 30;            /* seconds without an update: off the table */
constexpr size_t MAX_PASSED_THROUGH = 200;   /* non-JSON lines kept for after the table */
constexpr int DEFAULT_ROWS = 24;

void usage(FILE *out)
{
	fputs("Usage: event-view [--table | --lines] [--save FILE] [EVENTS.jsonl | - | mqtt://HOST[:PORT]/PREFIX]\n"
	      "Shows ozra-host's event lines (--events) as a person reads them: one short line per\n"
	      "geo event, or a table of the live targets redrawn in place.  Reads standard input\n"
	      "when no file or - is given; from a broker, the events and device states that every\n"
	      "host publishes under PREFIX (a user's password from OZRA_MQTT_PASSWORD).  Lines of\n"
	      "mosquitto_sub -v (topic, space, JSON) are read too.\n"
	      "\n"
	      "  --lines       one line per event (the default unless standard output is a terminal)\n"
	      "  --table       a table of live targets, redrawn in place (the default on a terminal)\n"
	      "  --save FILE   write every JSON line, as it came, to FILE\n"
	      "  -h, --help    this text\n"
	      "  --version     the version\n",
	      out);
}

// AUTO means neither option was given, and main() settles it before building the View. View tests
// only for LINES and TABLE; with AUTO it would collect targets and never draw them.
enum class Mode { AUTO, LINES, TABLE };

struct Args {
	Mode mode = Mode::AUTO;
	std::string save_path;
	std::string input = "-";
};

/* What the table shows of one target. */
struct LiveTarget {
	trackmap::GeoEvent last;
	double first_time = 0;
	double seen_at = 0;   /* wall clock of the last update, seconds */
	uint64_t updates = 0;
	uint64_t order = 0;   /* first seen */
};

// The one clock behind seen_at and the ages taken in tick() and draw_table(), so the values can be
// subtracted from each other.
double wall_now()
{
	return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Commas between the items, and "-" for an empty list so that the column is never blank.
std::string joined(const std::vector<std::string> &items)
{
	std::string out;
	for (const std::string &s : items) {
		out += (out.empty() ? "" : ",") + s;
	}
	return out.empty() ? "-" : out;
}

// The padding makes the usual text 14 characters wide, the width of the confidence column:
// "CONFIRM" padded to 9, a space and "0.87". A negative number means absent and is left out.
std::string confidence_text(const trackmap::GeoEvent &ev)
{
	char buf[64];
	if (ev.target_confidence >= 0) {
		snprintf(buf, sizeof(buf), "%-9s %.2f", ev.type_confidence.c_str(), ev.target_confidence);
	} else {
		snprintf(buf, sizeof(buf), "%-9s", ev.type_confidence.c_str());
	}
	return buf;
}

/* Unprintable bytes of the input as '?', so that no event can move the cursor. */
std::string printable(const std::string &s)
{
	std::string out = s;
	for (char &c : out) {
		// Without the cast, bytes from 0x80 up would be negative where char is signed and turn
		// into '?', which would spoil UTF-8 text. Tabs and carriage returns are replaced too.
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
			c = '?';
		}
	}
	return out;
}

volatile sig_atomic_t stop_requested = 0;

void stop_on_signal(int)
{
	stop_requested = 1;
}

class View {
public:
	View(Mode mode, FILE *save) : mode_(mode), save_(save) {}

	void line(const std::string &text);
	void tick(bool force);
	void finish();

private:
	void show_geo(const trackmap::GeoEvent &ev, const std::string &topic);
	void show_state(const trackmap::StateMessage &state, const std::string &topic);
	void show_other(json_t *root);
	void draw_table();
	void save(const std::string &text);

	Mode mode_;
	FILE *save_;
	bool save_failed_ = false;
	bool header_done_ = false;
	uint64_t line_no_ = 0;
	uint64_t events_ = 0;
	uint64_t skipped_ = 0;
	std::string first_skip_;
	std::map<std::string, LiveTarget> targets_;
	std::map<std::string, std::string> states_;   /* source and objid -> the state as shown */
	uint64_t next_order_ = 0;
	std::vector<std::string> passed_;
	size_t passed_dropped_ = 0;
	// Height of the last frame, which is how far the next one moves the cursor up; 0 until
	// something is drawn.
	int drawn_lines_ = 0;
	std::chrono::steady_clock::time_point last_draw_{};
	double last_event_time_ = 0;
};

void View::save(const std::string &text)
{
	if (save_ == nullptr || save_failed_) {
		return;
	}
	// Flushing after each line keeps the file current while the input is still running. After the
	// first failure save_failed_ stops further attempts, but the view itself goes on.
	if (fputs(text.c_str(), save_) == EOF || fputc('\n', save_) == EOF || fflush(save_) != 0) {
		fprintf(stderr, "event-view: --save: write failed: %s; no more lines are saved\n", strerror(errno));
		save_failed_ = true;
	}
}

void View::line(const std::string &text)
{
	line_no_++;
	trackmap::InputLine in;
	std::string error;
	if (text.find_first_not_of(" \t\r") == std::string::npos) {
		return;
	}
	if (!trackmap::holds_json(text)) { /* not an event: ozra-host's own lines */
		if (mode_ == Mode::TABLE) {
			if (passed_.size() < MAX_PASSED_THROUGH) {
				passed_.push_back(text);
			} else {
				passed_dropped_++;
			}
		} else {
			printf("%s\n", printable(text).c_str());
		}
		return;
	}
	save(text);
	if (trackmap::parse_input_line(text, &in, &error) != 0) {
		if (skipped_++ == 0) {
			first_skip_ = "line " + std::to_string(line_no_) + ": " + error;
			fprintf(stderr, "event-view: %s (skipped; further bad lines are only counted)\n",
				first_skip_.c_str());
		}
		return;
	}
	if (in.kind == trackmap::LineKind::STATE) {
		show_state(in.state, in.topic);
		return;
	}
	events_++;
	if (in.kind == trackmap::LineKind::GEO_EVENT) {
		show_geo(in.event, in.topic);
	} else if (mode_ == Mode::LINES) {
		std::string topic;
		std::string_view json = trackmap::split_topic(text, &topic);
		json_t *root = json_loadb(json.data(), json.size(), 0, nullptr);
		show_other(root);
		json_decref(root);
	}
}

/* " 3.20 m/s 87.5°" when the event carries its motion; "" otherwise. */
std::string motion_text(const trackmap::GeoEvent &ev)
{
	char buf[64];
	if (ev.speed < 0) {
		return "";
	}
	if (ev.heading < 0) {
		snprintf(buf, sizeof(buf), "  %.2f m/s", ev.speed);
	} else {
		snprintf(buf, sizeof(buf), "  %.2f m/s %.1f\u00b0", ev.speed, ev.heading);
	}
	return buf;
}

/* "  [site/a]" for a message that came from a broker's topic. */
std::string source_text(const std::string &topic)
{
	return topic.empty() ? "" : "  [" + printable(trackmap::topic_source(topic)) + "]";
}

/* "00a1 Elta running, restarts 0", or "host edge-2 offline". */
std::string state_text(const trackmap::StateMessage &state)
{
	std::string out = state.device.empty() ? "host " + state.host : state.device;
	if (!state.interface_name.empty()) {
		out += " " + state.interface_name;
	}
	out += " " + state.state;
	if (state.restarts >= 0) {
		out += ", restarts " + std::to_string(state.restarts);
	}
	if (!state.reason.empty()) {
		out += " (" + state.reason + ")";
	}
	return printable(out);
}

void View::show_state(const trackmap::StateMessage &state, const std::string &topic)
{
	std::string text = state_text(state) + source_text(topic);
	if (mode_ == Mode::LINES) {
		double t = state.time > 0 ? state.time : wall_now();
		printf("%-12s  %s\n", trackmap::format_time_of_day(t).c_str(), text.c_str());
		fflush(stdout);
		return;
	}
	states_[trackmap::topic_source(topic) + "/" + state.device + state.host] = text;
}

void View::show_geo(const trackmap::GeoEvent &ev, const std::string &topic)
{
	last_event_time_ = std::max(last_event_time_, ev.time);
	if (mode_ == Mode::LINES) {
		if (!header_done_) {
			printf("%-12s  %-6s  %-8s  %-17s  %-14s  %10s  %11s  %s\n", "time (UTC)", "device", "target",
			       "type/target", "confidence", "latitude", "longitude", "witnesses");
			header_done_ = true;
		}
		std::string words = ev.type + "/" + ev.target;
		printf("%-12s  %-6s  %-8s  %-17s  %-14s  %10.6f  %11.6f  %s%s%s\n",
		       trackmap::format_time_of_day(ev.time).c_str(), printable(ev.device).c_str(),
		       printable(trackmap::short_id(ev.context)).c_str(), printable(words).c_str(),
		       printable(confidence_text(ev)).c_str(), ev.lat, ev.lng, printable(joined(ev.witnesses)).c_str(),
		       motion_text(ev).c_str(), source_text(topic).c_str());
		fflush(stdout);
		return;
	}
	auto [it, inserted] = targets_.try_emplace(ev.context);
	LiveTarget &t = it->second;
	if (inserted) {
		t.first_time = ev.time;
		t.order = next_order_++;
	}
	t.last = ev;
	t.seen_at = wall_now();
	t.updates++;
}

void View::show_other(json_t *root)
{
	// Jansson's getters give null or 0 for members that are absent or of another type, so nothing
	// needs checking here: an event without "created" shows as 00:00:00.000.
	json_t *created = json_object_get(root, "created");
	double t = static_cast<double>(json_integer_value(json_object_get(created, "sec"))) +
		   static_cast<double>(json_integer_value(json_object_get(created, "usec"))) / 1e6;
	const char *objid = json_string_value(json_object_get(root, "objid"));
	printf("%-12s  %-6s  event code %lld (source %lld), no position\n", trackmap::format_time_of_day(t).c_str(),
	       printable(objid != nullptr ? objid : "?").c_str(),
	       static_cast<long long>(json_integer_value(json_object_get(root, "code"))),
	       static_cast<long long>(json_integer_value(json_object_get(root, "source"))));
	fflush(stdout);
}

void View::tick(bool force)
{
	if (mode_ != Mode::TABLE) {
		return;
	}
	// The redraw interval uses the steady clock, so setting the system time cannot hold up or rush
	// the drawing.
	auto now = std::chrono::steady_clock::now();
	if (!force && now - last_draw_ < REDRAW_EVERY) {
		return;
	}
	double wall = wall_now();
	for (auto it = targets_.begin(); it != targets_.end();) {
		// erase() returns the next iterator, which is why the loop header has no increment.
		it = wall - it->second.seen_at > DROP_AFTER ? targets_.erase(it) : std::next(it);
	}
	draw_table();
	last_draw_ = now;
}

void View::draw_table()
{
	winsize ws{};
	int rows = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : DEFAULT_ROWS;
	size_t room = static_cast<size_t>(std::max(rows - 5, 1));
	std::vector<const LiveTarget *> order;
	for (const auto &[ctx, t] : targets_) {
		order.push_back(&t);
	}
	std::sort(order.begin(), order.end(), [](const LiveTarget *a, const LiveTarget *b) { return a->order < b->order; });

	std::vector<std::string> out;
	char buf[256];
	snprintf(buf, sizeof(buf), "radar targets: %zu live, %llu events%s%s", targets_.size(),
		 static_cast<unsigned long long>(events_), last_event_time_ > 0 ? ", last at " : "",
		 last_event_time_ > 0 ? (trackmap::format_time_of_day(last_event_time_) + " UTC").c_str() : "");
	out.emplace_back(buf);
	for (const auto &[key, text] : states_) {
		out.emplace_back("device " + text);
	}
	snprintf(buf, sizeof(buf), "%-8s  %-6s  %-17s  %-14s  %10s  %11s  %7s  %s", "target", "device", "type/target",
		 "confidence", "latitude", "longitude", "updates", "seen");
	out.emplace_back(buf);
	double wall = wall_now();
	size_t shown = 0;
	for (const LiveTarget *t : order) {
		if (shown == room) {
			snprintf(buf, sizeof(buf), "... and %zu more", order.size() - shown);
			out.emplace_back(buf);
			break;
		}
		double age = wall - t->seen_at;
		char seen[32];
		snprintf(seen, sizeof(seen), age < STALE_AFTER ? "%.0f s ago" : "%.0f s ago, stale", std::floor(age));
		std::string words = t->last.type + "/" + t->last.target;
		snprintf(buf, sizeof(buf), "%-8s  %-6s  %-17s  %-14s  %10.6f  %11.6f  %7llu  %s%s",
			 printable(trackmap::short_id(t->last.context)).c_str(), printable(t->last.device).c_str(),
			 printable(words).c_str(), printable(confidence_text(t->last)).c_str(), t->last.lat, t->last.lng,
			 static_cast<unsigned long long>(t->updates), seen, motion_text(t->last).c_str());
		out.emplace_back(buf);
		shown++;
	}
	std::string frame;
	if (drawn_lines_ > 0) {
		frame += "\x1b[" + std::to_string(drawn_lines_) + "A";
	}
	for (const std::string &l : out) {
		frame += "\r" + l + "\x1b[K\n";
	}
	frame += "\x1b[J";
	fputs(frame.c_str(), stdout);
	fflush(stdout);
	drawn_lines_ = static_cast<int>(out.size());
}

void View::finish()
{
	if (mode_ == Mode::TABLE) {
		// Forced, so events that came within the last redraw interval still show. The kept lines
		// follow only now, since printing them earlier would shift the table under the cursor
		// arithmetic.
		tick(true);
		for (const std::string &l : passed_) {
			printf("%s\n", printable(l).c_str());
		}
		if (passed_dropped_ > 0) {
			printf("(%zu more lines not shown)\n", passed_dropped_);
		}
	}
	if (skipped_ > 0) {
		fprintf(stderr, "event-view: %llu line%s skipped, the first at %s\n", static_cast<unsigned long long>(skipped_),
			skipped_ == 1 ? "" : "s", first_skip_.c_str());
	}
	fflush(stdout);
}

enum OptionId { OPT_TABLE = 256, OPT_LINES, OPT_SAVE, OPT_HELP, OPT_VERSION };

constexpr option LONG_OPTIONS[] = {
	{.name = "table", .has_arg = no_argument, .flag = nullptr, .val = OPT_TABLE},
	{.name = "lines", .has_arg = no_argument, .flag = nullptr, .val = OPT_LINES},
	{.name = "save", .has_arg = required_argument, .flag = nullptr, .val = OPT_SAVE},
	{.name = "help", .has_arg = no_argument, .flag = nullptr, .val = OPT_HELP},
	{.name = "version", .has_arg = no_argument, .flag = nullptr, .val = OPT_VERSION},
	{.name = nullptr, .has_arg = 0, .flag = nullptr, .val = 0},
};

/* 0 to go on, -1 after --help, or the exit status 2. */
int parse_args(int argc, char **argv, Args *a)
{
	int id;

	if (ozra_tool::check_whole_flags("event-view", argc, argv, LONG_OPTIONS) != 0) {
		return 2;
	}
	while ((id = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
		switch (id) {
		case OPT_TABLE:
			a->mode = Mode::TABLE;
			break;
		case OPT_LINES:
			a->mode = Mode::LINES;
			break;
		case OPT_SAVE:
			a->save_path = optarg;
			if (a->save_path.empty()) {
				fprintf(stderr, "event-view: --save needs a file name\n");
				return 2;
			}
			break;
		case OPT_HELP:
		case 'h':
			usage(stdout);
			return -1;
		case OPT_VERSION:
			ozra_tool::print_version("event-view");
			return -1;
		default:
			fprintf(stderr, "Try 'event-view --help'.\n");
			return 2;
		}
	}
	if (argc - optind > 1) {
		fprintf(stderr, "event-view: one input at most\nTry 'event-view --help'.\n");
		return 2;
	}
	if (optind < argc) {
		a->input = argv[optind];
	}
	return 0;
}

/* Reads what `fd` has, hands whole lines to the view; false at the end of the input. */
bool pump(int fd, std::string &pending, bool &skipping_long, View &view)
{
	char buf[65536];
	ssize_t n = read(fd, buf, sizeof(buf));
	// Nothing to read yet is not the end: true sends the caller back to poll().
	if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
		return true;
	}
	if (n <= 0) {
		if (n < 0) {
			fprintf(stderr, "event-view: read failed: %s\n", strerror(errno));
		}
		// Input may end without a newline; its last line counts all the same. A read error ends
		// the input in the same way.
		if (!pending.empty() && !skipping_long) {
			view.line(pending);
		}
		pending.clear();
		return false;
	}
	size_t start = 0;
	for (size_t i = 0; i < static_cast<size_t>(n); i++) {
		if (buf[i] != '\n') {
			continue;
		}
		// pending holds the start of a line from earlier calls. With "ab\ncd" then "e\n", the
		// first call hands over "ab" and keeps "cd", the second hands over "cde".
		if (!skipping_long) {
			pending.append(buf + start, i - start);
			view.line(pending);
		}
		pending.clear();
		// The newline ends the overlong line, so reading resumes with the next one.
		skipping_long = false;
		start = i + 1;
	}
	if (!skipping_long) {
		pending.append(buf + start, static_cast<size_t>(n) - start);
		// Checked once per read, so pending never holds more than MAX_LINE plus one buffer. Its
		// content is dropped, and the rest of the line is ignored up to its newline.
		if (pending.size() > MAX_LINE) {
			fprintf(stderr, "event-view: a line longer than %zu bytes is skipped\n", MAX_LINE);
			pending.clear();
			skipping_long = true;
		}
	}
	return true;
}

/* Shows what a broker's topics carry until the program is stopped. 0, or 1 when it cannot connect. */
int watch_broker(const std::string &url, Mode mode, FILE *save)
{
	trackmap::BrokerAddress address;
	trackmap::BrokerFeed feed;
	std::string error;

	if (trackmap::parse_broker_address(url, &address, &error) != 0) {
		fprintf(stderr, "event-view: %s: %s\n", url.c_str(), error.c_str());
		return 2;
	}
	if (feed.open(address, std::chrono::seconds(5), &error) != 0) {
		fprintf(stderr, "event-view: %s\n", error.c_str());
		return 1;
	}
	View view(mode, save);
	signal(SIGINT, stop_on_signal);
	signal(SIGTERM, stop_on_signal);
	while (stop_requested == 0) {
		feed.poll([&](const std::string &line) { view.line(line); });
		view.tick(false);
	}
	view.finish();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	Args a;
	int rc = parse_args(argc, argv, &a);
	if (rc != 0) {
		return rc < 0 ? 0 : rc;
	}
	int fd = STDIN_FILENO;
	bool from_broker = trackmap::is_broker_input(a.input);
	if (a.input != "-" && !from_broker) {
		fd = open(a.input.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			fprintf(stderr, "event-view: %s: %s\n", a.input.c_str(), strerror(errno));
			return 1;
		}
	}
	std::unique_ptr<FILE, int (*)(FILE *)> save(nullptr, fclose);
	if (!a.save_path.empty()) {
		save.reset(fopen(a.save_path.c_str(), "w"));
		if (save == nullptr) {
			fprintf(stderr, "event-view: --save %s: %s\n", a.save_path.c_str(), strerror(errno));
			return 1;
		}
	}
	Mode mode = a.mode != Mode::AUTO ? a.mode : isatty(STDOUT_FILENO) ? Mode::TABLE : Mode::LINES;
	if (from_broker) {
		return watch_broker(a.input, mode, save.get());
	}
	View view(mode, save.get());
	std::string pending;
	bool skipping_long = false;
	bool open_input = true;
	while (open_input) {
		pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
		int ready = poll(&p, 1, POLL_MS);
		if (ready > 0) {
			open_input = pump(fd, pending, skipping_long, view);
		} else if (ready < 0 && errno != EINTR) {
			fprintf(stderr, "event-view: poll failed: %s\n", strerror(errno));
			break;
		}
		view.tick(false);
	}
	view.finish();
	if (fd != STDIN_FILENO) {
		close(fd);
	}
	return 0;
}
