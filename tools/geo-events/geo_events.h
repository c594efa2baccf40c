/*
 * Reading the event lines that ozra-host writes with --events: one JSON
 * object per line, the radar's geo events among them.  Used by track-map
 * and event-view.
 *
 * A line is a geo event when its classifiers hold "GEO-lat" and "GEO-lng";
 * it must then also have a "context" (the target's UUID, the same for every
 * update of one target) and a "created" time.  Other JSON objects are
 * events of another kind and are passed over; a line that is not a JSON
 * object, or a geo event with a missing or unreadable field, is an error
 * that names what is wrong.
 *
 * A line may also come as `mosquitto_sub -v` prints it: the topic, a space
 * and the JSON. A topic ending in /state, or an object with a "state" word
 * and no event code, is a device's (or a host's) state message.
 */
#ifndef GEO_EVENTS_GEO_EVENTS_H
#define GEO_EVENTS_GEO_EVENTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace trackmap {

struct GeoEvent {
	std::string device;             /* objid of the radar device */
	std::string context;            /* the target's UUID */
	double time = 0;                /* created, Unix seconds */
	double lat = 0;                 /* degrees */
	double lng = 0;
	std::string type;               /* GEO-Elta-type: HUMAN, TRANSPORT, UNKNOWN */
	std::string type_confidence;    /* GEO-Elta-type-confidence: TENTATIVE, CONFIRM */
	std::string target;             /* GEO-Elta-target: MAN, VEHICLE, ANIMAL, UNKNOWN */
	double target_confidence = -1;  /* GEO-Elta-target-confidence, -1 when absent */
	std::vector<std::string> witnesses;
	double speed = -1;              /* GEO-speed, m/s; -1 when absent */
	double heading = -1;            /* GEO-heading, degrees from north; -1 when absent */
};

/* A state message of a device (objid set) or of a host (host set), as ozra-host publishes it. */
struct StateMessage {
	std::string device;             /* objid */
	std::string host;               /* name, for a host's state */
	std::string interface_name;
	std::string state;              /* "running", "waiting to restart", "stopped", "failed", ... */
	std::string reason;
	long long restarts = -1;        /* -1 when absent */
	double time = 0;                /* Unix seconds; 0 when absent */
};

enum class LineKind {
	GEO_EVENT,   /* *ev filled */
	OTHER_EVENT, /* a JSON object without a position */
	BLANK,       /* empty or only blanks */
	STATE,       /* a state message */
};

/* One line read: what it is, and the topic it came with ("" without one). */
struct InputLine {
	LineKind kind = LineKind::BLANK;
	GeoEvent event;                 /* GEO_EVENT */
	StateMessage state;             /* STATE */
	std::string topic;
};

/*
 * Parses one line (without its newline), with or without a topic in front.
 * 0 with *out filled, or -1 with *error.
 */
int parse_input_line(std::string_view line, InputLine *out, std::string *error);

/* The JSON of a "TOPIC JSON" line, with *topic set; the line itself (and "") without a topic. */
std::string_view split_topic(std::string_view line, std::string *topic);

/* Whether a line holds JSON, with or without a topic in front (else it is someone's log line). */
bool holds_json(std::string_view line);

/* What a topic names as its source: "site/a" of "site/a/00a1/events"; the topic itself otherwise. */
std::string topic_source(std::string_view topic);

/* Parses one line (without its newline).  0 with *kind set, or -1 with *error. */
int parse_event_line(std::string_view line, GeoEvent *ev, LineKind *kind, std::string *error);

/*
 * Lines of a stream, each at most max_length bytes.  next() gives 1 with
 * the line (newline removed), 0 at the end, -1 with *error for a line that
 * is too long or a read error.
 */
class LineReader {
public:
	explicit LineReader(FILE *in, size_t max_length = 1 << 20) : in_(in), max_(max_length) {}
	int next(std::string *line, std::string *error);
	uint64_t line_number() const { return number_; } /* of the last line returned */

private:
	FILE *in_;
	size_t max_;
	uint64_t number_ = 0;
};

/* Unix seconds ("1798188606", "1798188606.5") or ISO 8601 ("2026-12-25T08:50:06Z",
 * "2026-12-25 10:50:06.250+02:00", "2026-12-25T08:50"; no offset means local time).
 * 0, or -1 for anything else. */
int parse_time(const std::string &text, double *out);

/* "2026-12-25T08:50:06.070Z" (UTC, milliseconds). */
std::string format_time_iso(double t);
/* "08:50:06.070" (UTC). */
std::string format_time_of_day(double t);

/* The first 8 characters of a target's UUID: enough to tell targets apart on a map. */
std::string short_id(const std::string &context);

} // namespace trackmap

#endif
