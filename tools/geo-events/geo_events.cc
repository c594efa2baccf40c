/*
 * Event lines into GeoEvent records (jansson), lines of a stream with a
 * bound on their length, and the times of the command lines.
 */
#include "geo_events.h"

#include <jansson.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "rw_words.h"

namespace trackmap {

namespace {

// Length of the prefix that short_id takes from a context. That prefix is cut without comparing it
// with other ids.
constexpr size_t SHORT_ID_LENGTH = 8;

/* A classifier name of the radar's events, as the plug-in writes it. */
std::string_view word(rw_words_classifier c)
{
	return rw_words_classifiers[c];
}

/* The name in double quotes, as the error texts show it. */
std::string quoted(rw_words_classifier c)
{
	return "\"" + std::string(word(c)) + "\"";
}

struct JsonDeleter {
	void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* A whole decimal number in text, finite; false for anything else. */
bool parse_decimal(const char *text, double *out)
{
	// strtod sets errno on overflow but does not clear it, so it is zeroed first. "1e999" fails by
	// ERANGE, "12x" by the leftover "x", an empty text because nothing was consumed, and "nan" or
	// "inf" by isfinite. *out is written on success alone.
	char *end = nullptr;
	errno = 0;
	double v = strtod(text, &end);
	if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v)) {
		return false;
	}
	*out = v;
	return true;
}

/* The classifier's "value" member as text: {"value":"..."} or {"value":<number>}. */
bool classifier_text(json_t *classifier_value, std::string *out)
{
	// json_object_get lends its result: the value belongs to the parsed tree, so nothing is
	// released here.
	json_t *v = json_is_object(classifier_value) ? json_object_get(classifier_value, "value") : nullptr;
	if (json_is_string(v)) {
		*out = json_string_value(v);
		return true;
	}
	if (json_is_number(v)) {
		char buf[64];
		// 17 significant digits carry a double through text and back unchanged, so a number given
		// as JSON and one given as a string both go through parse_decimal later.
		snprintf(buf, sizeof(buf), "%.17g", json_number_value(v));
		*out = buf;
		return true;
	}
	return false;
}

/* What the classifiers of one event say; found_* tell which were there. */
struct Classifiers {
	bool found_lat = false, found_lng = false, found_conf = false;
	bool found_speed = false, found_heading = false;
	std::string lat, lng, type, type_confidence, target, target_confidence, speed, heading;
};

// Sorts the classifier list into the fields of Classifiers by name. Values stay text here;
// read_position turns the numeric ones into numbers. When a name occurs twice the later value
// wins, and a missing list is no error, since other events need not have one.
int read_classifiers(json_t *list, Classifiers *c, std::string *error)
{
	if (list == nullptr) {
		return 0;
	}
	if (!json_is_array(list)) {
		*error = "\"classifiers\" is not an array";
		return -1;
	}
	size_t i;
	json_t *item;
	json_array_foreach(list, i, item) {
		// An item that is not an object gives null here as well, so it ends in the same error as
		// an item without a name.
		json_t *name = json_object_get(item, "name");
		if (!json_is_string(name)) {
			*error = "classifier " + std::to_string(i + 1) + " has no \"name\"";
			return -1;
		}
		std::string_view n = json_string_value(name);
		json_t *value = json_object_get(item, "value");
		// dest is where the text goes; found stays null for the words whose absence needs no flag,
		// because an empty string says enough for them.
		std::string *dest = nullptr;
		bool *found = nullptr;
		if (n == word(RW_WORDS_GEO_LAT)) {
			dest = &c->lat;
			found = &c->found_lat;
		} else if (n == word(RW_WORDS_GEO_LNG)) {
			dest = &c->lng;
			found = &c->found_lng;
		} else if (n == word(RW_WORDS_TYPE)) {
			dest = &c->type;
		} else if (n == word(RW_WORDS_TYPE_CONFIDENCE)) {
			dest = &c->type_confidence;
		} else if (n == word(RW_WORDS_TARGET)) {
			dest = &c->target;
		} else if (n == word(RW_WORDS_TARGET_CONFIDENCE)) {
			dest = &c->target_confidence;
			found = &c->found_conf;
		} else if (n == rw_words_motion_classifiers[RW_WORDS_GEO_SPEED]) {
			dest = &c->speed;
			found = &c->found_speed;
		} else if (n == rw_words_motion_classifiers[RW_WORDS_GEO_HEADING]) {
			dest = &c->heading;
			found = &c->found_heading;
		} else {
			// Unknown names are passed over before their value is looked at, so a classifier with
			// a nested or missing value does no harm unless its name is one used here.
			continue;
		}
		if (!classifier_text(value, dest)) {
			*error = "classifier \"" + std::string(n) + "\" has no text \"value\"";
			return -1;
		}
		if (found != nullptr) {
			*found = true;
		}
	}
	return 0;
}

/* "created": {"sec": n, "usec": n} as Unix seconds. */
int read_created(json_t *created, double *out, std::string *error)
{
	// A missing "created" is null, and looking up a member of null gives null again, so the type
	// check below covers that case too.
	json_t *sec = json_object_get(created, "sec");
	json_t *usec = json_object_get(created, "usec");
	if (!json_is_integer(sec) || !json_is_integer(usec)) {
		*error = "geo event without a \"created\" time {\"sec\":…,\"usec\":…}";
		return -1;
	}
	// Both parts are bounded before they are joined as a double: sec 1798188606 with usec 70000
	// becomes 1798188606.07. The upper bound keeps the year at four digits, which the fixed
	// offsets of the time formatting rely on.
	json_int_t s = json_integer_value(sec);
	json_int_t u = json_integer_value(usec);
	if (s < 0 || s > INT64_C(253402300799) || u < 0 || u > 999999) { /* up to 9999-12-31 */
		*error = "\"created\" time out of range";
		return -1;
	}
	*out = static_cast<double>(s) + static_cast<double>(u) / 1e6;
	return 0;
}

// Turns the texts into numbers and checks their ranges. The caller has made sure that at least one
// of the two coordinates was found, so the first test has to tell only which one is missing.
int read_position(const Classifiers &c, GeoEvent *ev, std::string *error)
{
	if (!c.found_lat || !c.found_lng) {
		*error = c.found_lat ? quoted(RW_WORDS_GEO_LAT) + " without " + quoted(RW_WORDS_GEO_LNG)
				     : quoted(RW_WORDS_GEO_LNG) + " without " + quoted(RW_WORDS_GEO_LAT);
		return -1;
	}
	if (!parse_decimal(c.lat.c_str(), &ev->lat) || ev->lat < -90 || ev->lat > 90) {
		*error = quoted(RW_WORDS_GEO_LAT) + " value \"" + c.lat + "\" is not a latitude";
		return -1;
	}
	/* Near the date line the radar's conversion can leave -180..180; such values stay as they are. */
	if (!parse_decimal(c.lng.c_str(), &ev->lng) || ev->lng < -360 || ev->lng > 360) {
		*error = quoted(RW_WORDS_GEO_LNG) + " value \"" + c.lng + "\" is not a longitude";
		return -1;
	}
	// Absent confidence is -1; a confidence that is present but unreadable rejects the whole
	// event, unlike speed and heading below.
	ev->target_confidence = -1;
	if (c.found_conf && !parse_decimal(c.target_confidence.c_str(), &ev->target_confidence)) {
		*error = quoted(RW_WORDS_TARGET_CONFIDENCE) + " value \"" + c.target_confidence + "\" is not a number";
		return -1;
	}
	/* The motion is shown when it is there; a value that does not read is left out, not an error. */
	if (c.found_speed && (!parse_decimal(c.speed.c_str(), &ev->speed) || ev->speed < 0)) {
		// parse_decimal may have stored a negative number before the range test failed, so the
		// field is put back to the value that means absent.
		ev->speed = -1;
	}
	if (c.found_heading && (!parse_decimal(c.heading.c_str(), &ev->heading) || ev->heading < 0 ||
				ev->heading > 360)) {
		ev->heading = -1;
	}
	return 0;
}

// True for an empty line as well. The '\r' lets the blank lines of a file with CRLF endings pass.
bool is_blank(std::string_view line)
{
	for (char ch : line) {
		if (ch != ' ' && ch != '\t' && ch != '\r') {
			return false;
		}
	}
	return true;
}

/* Days since 1970-01-01 of a proleptic Gregorian date. */
int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
	// The year is counted from March, so that a leap day falls at its end and the month lengths
	// follow one formula. For 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
	// 146097 + 135080 - 719468 = 0.
	y -= m <= 2;
	int64_t era = (y >= 0 ? y : y - 399) / 400;
	unsigned yoe = static_cast<unsigned>(y - era * 400);
	// m is unsigned, so adding -3 wraps around and still gives m - 3; March becomes month 0 and
	// February month 11.
	unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

/* Steps over `ch` at *p; false (and *p unchanged) for anything else. */
bool expect(const char **p, char ch)
{
	if (**p != ch) {
		return false;
	}
	(*p)++;
	return true;
}

/* Reads exactly `n` digits at *p. */
bool read_digits(const char **p, int n, int *out)
{
	int v = 0;
	for (int i = 0; i < n; i++) {
		// The terminating '\0' is not a digit, so a short text ends the loop before it is overrun.
		// *p and *out change only when all n digits are there.
		if ((*p)[i] < '0' || (*p)[i] > '9') {
			return false;
		}
		v = v * 10 + ((*p)[i] - '0');
	}
	*p += n;
	*out = v;
	return true;
}

bool ends_with(std::string_view text, std::string_view end);

} // namespace

std::string_view split_topic(std::string_view line, std::string *topic)
{
	// The result is a view into `line`, so it lives no longer than the caller's text.
	// "site/a/00a1/events {...}" gives that topic and the view from the brace on.
	size_t start = line.find_first_not_of(" \t\r");

	topic->clear();
	if (start == std::string_view::npos || line[start] == '{' || line[start] == '[') {
		return line;
	}
	size_t space = line.find(' ', start);
	if (space == std::string_view::npos) {
		return line;
	}
	size_t json = line.find_first_not_of(' ', space);
	// Without a bracket right after the blanks this is no topic line: "starting up {x}" comes back
	// whole, with an empty topic, and is left to the JSON parser to refuse.
	if (json == std::string_view::npos || (line[json] != '{' && line[json] != '[')) {
		return line;
	}
	*topic = std::string(line.substr(start, space - start));
	return line.substr(json);
}

namespace {

bool ends_with(std::string_view text, std::string_view end)
{
	return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::string string_member(json_t *root, const char *name)
{
	// jansson gives null both for a missing member and for one that is not a string, so either
	// ends up as an empty string.
	const char *value = json_string_value(json_object_get(root, name));

	return value != nullptr ? value : "";
}

/* A state message: a topic ending in /state, or an object with a "state" word and no event code. */
bool read_state(json_t *root, const std::string &topic, StateMessage *state)
{
	json_t *word = json_object_get(root, "state");
	json_t *restarts = json_object_get(root, "restarts");
	json_t *time = json_object_get(root, "time");

	// The topic outranks the code: under a topic ending in /state a "code" member does not matter,
	// elsewhere it marks the object as an event. Without a "state" string the object is no state
	// message under any topic.
	if (!json_is_string(word) || (!ends_with(topic, "/state") && json_object_get(root, "code") != nullptr)) {
		return false;
	}
	state->state = json_string_value(word);
	state->device = string_member(root, "objid");
	state->host = string_member(root, "name");
	state->interface_name = string_member(root, "interface");
	state->reason = string_member(root, "reason");
	state->restarts = json_is_integer(restarts) ? static_cast<long long>(json_integer_value(restarts)) : -1;
	// A time without "sec" is ignored; a missing "usec" counts as 0, because json_integer_value
	// gives 0 for null.
	if (json_is_integer(json_object_get(time, "sec"))) {
		state->time = static_cast<double>(json_integer_value(json_object_get(time, "sec"))) +
			      static_cast<double>(json_integer_value(json_object_get(time, "usec"))) / 1e6;
	}
	return true;
}

} // namespace

bool holds_json(std::string_view line)
{
	// Looks at the first character alone, so a true result does not promise that the line parses.
	std::string topic;
	std::string_view json = split_topic(line, &topic);
	size_t start = json.find_first_not_of(" \t\r");

	return start != std::string_view::npos && (json[start] == '{' || json[start] == '[');
}

std::string topic_source(std::string_view topic)
{
	size_t last = topic.rfind('/');

	// A slash at position 0 has nothing before it, and last - 1 would wrap around; such a topic is
	// returned as it is.
	if (last == std::string_view::npos || last == 0) {
		return std::string(topic);
	}
	size_t before = topic.rfind('/', last - 1);
	if (before == std::string_view::npos) {
		return std::string(topic);
	}
	std::string_view source = topic.substr(0, before);
	/* PREFIX/hosts/<name>/state: the host's own state */
	if (ends_with(source, "/hosts")) {
		// 6 is the length of "/hosts": "site/hosts/h1/state" is cut to "site/hosts" and then to
		// "site", the same source as that of the site's devices.
		source = source.substr(0, source.size() - 6);
	}
	return std::string(source);
}

// A narrower form of parse_input_line for callers that want positions alone: a state message is
// reported as OTHER_EVENT, and *ev is written for a geo event only.
int parse_event_line(std::string_view line, GeoEvent *ev, LineKind *kind, std::string *error)
{
	InputLine in;

	if (parse_input_line(line, &in, error) != 0) {
		return -1;
	}
	*kind = in.kind == LineKind::STATE ? LineKind::OTHER_EVENT : in.kind;
	if (in.kind == LineKind::GEO_EVENT) {
		*ev = std::move(in.event);
	}
	return 0;
}

int parse_input_line(std::string_view whole, InputLine *out, std::string *error)
{
	std::string_view line = split_topic(whole, &out->topic);
	LineKind *kind = &out->kind;
	GeoEvent *ev = &out->event;

	if (is_blank(line)) {
		*kind = LineKind::BLANK;
		return 0;
	}
	json_error_t jerr;
	// The length is passed because a string_view has no terminator. A key given twice in one
	// object is an error. The unique_ptr frees the tree on each return below, so whatever is kept
	// must be copied out first.
	JsonPtr root(json_loadb(line.data(), line.size(), JSON_REJECT_DUPLICATES, &jerr));
	if (root == nullptr) {
		*error = "not JSON: " + std::string(jerr.text) + " (column " + std::to_string(jerr.column) + ")";
		return -1;
	}
	if (!json_is_object(root.get())) {
		*error = "not a JSON object";
		return -1;
	}
	// State messages are taken out before the classifiers are read, so a malformed "classifiers"
	// member cannot turn one into an error.
	if (read_state(root.get(), out->topic, &out->state)) {
		*kind = LineKind::STATE;
		return 0;
	}
	Classifiers c;
	if (read_classifiers(json_object_get(root.get(), "classifiers"), &c, error) != 0) {
		return -1;
	}
	// Neither coordinate means another kind of event; one without the other goes on to
	// read_position, which reports it.
	if (!c.found_lat && !c.found_lng) {
		*kind = LineKind::OTHER_EVENT;
		return 0;
	}
	// The event is built in a local and moved out at the end, so a field that fails half-way
	// leaves out->event as it was.
	GeoEvent e;
	if (read_position(c, &e, error) != 0) {
		return -1;
	}
	json_t *context = json_object_get(root.get(), "context");
	if (!json_is_string(context) || json_string_length(context) == 0) {
		*error = "geo event without a \"context\" (the target's id)";
		return -1;
	}
	e.context = json_string_value(context);
	if (read_created(json_object_get(root.get(), "created"), &e.time, error) != 0) {
		return -1;
	}
	json_t *objid = json_object_get(root.get(), "objid");
	if (json_is_string(objid)) {
		e.device = json_string_value(objid);
	}
	e.type = std::move(c.type);
	e.type_confidence = std::move(c.type_confidence);
	e.target = std::move(c.target);
	json_t *witnesses = json_object_get(root.get(), "witnesses");
	size_t i;
	json_t *w;
	// A missing "witnesses" is null and counts as an empty array; entries that are not strings are
	// skipped.
	json_array_foreach(witnesses, i, w) {
		if (json_is_string(w)) {
			e.witnesses.emplace_back(json_string_value(w));
		}
	}
	*ev = std::move(e);
	*kind = LineKind::GEO_EVENT;
	return 0;
}

int LineReader::next(std::string *line, std::string *error)
{
	line->clear();
	// An int, not a char, so that the byte 0xFF is not taken for EOF.
	int ch;
	bool any = false;
	while ((ch = getc(in_)) != EOF) {
		any = true;
		if (ch == '\n') {
			break;
		}
		// Tested before the byte is added, so a line of exactly max_ bytes still passes. number_
		// has not counted this line yet, hence the + 1 in the text.
		if (line->size() >= max_) {
			*error = "line " + std::to_string(number_ + 1) + " is longer than " + std::to_string(max_) + " bytes";
			return -1;
		}
		line->push_back(static_cast<char>(ch));
	}
	// getc gives EOF for a failed read as well as for the end, so the two are told apart here,
	// before a partial line could be returned as a good one.
	if (ferror(in_)) {
		*error = std::string("read error: ") + strerror(errno);
		return -1;
	}
	// `any` separates the end of the stream from an empty line, and lets a last line without a
	// newline through.
	if (!any) {
		return 0;
	}
	number_++;
	return 1;
}

namespace {

/* The days of a month of the proleptic Gregorian calendar (month 1 to 12). */
int days_in_month(int year, int month)
{
	static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;

	// The month indexes the table, so it must be checked first; parse_time does that earlier in
	// the same condition. February has 29 days in 2000 and 2024, and 28 in 1900.
	return month == 2 && leap ? 29 : days[month - 1];
}

/* A date and time as written, before its zone is applied. */
struct CivilTime {
	int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

/* The time of day after the 'T' or ' ': hh:mm, then :ss and a fraction. False when malformed. */
bool read_time_of_day(const char **pp, CivilTime *c, double *fraction)
{
	const char *p = *pp;
	if (!read_digits(&p, 2, &c->hour) || !expect(&p, ':') || !read_digits(&p, 2, &c->minute)) {
		return false;
	}
	if (*p == ':') {
		p++;
		if (!read_digits(&p, 2, &c->second)) {
			return false;
		}
		if (*p == '.' || *p == ',') {
			// Each digit counts a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01. The
			// digits are added to *fraction, so the caller must start it at 0.
			double scale = 0.1;
			p++;
			if (*p < '0' || *p > '9') {
				return false;
			}
			for (; *p >= '0' && *p <= '9'; p++, scale /= 10) {
				*fraction += (*p - '0') * scale;
			}
		}
	}
	*pp = p;
	return true;
}

/*
 * Unix seconds of a civil time and the zone that follows it: "Z", "+hh[:mm]" or "-hh[:mm]", or
 * nothing for the local time of this machine. False when the zone is malformed; anything after
 * it is left for the caller.
 */
bool apply_zone(const char **pp, const CivilTime &c, int64_t *t)
{
	const char *p = *pp;
	int64_t days = days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
	*t = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
	if (*p == 'Z') {
		p++;
	} else if (*p == '+' || *p == '-') {
		int sign = *p++ == '+' ? 1 : -1;
		int oh = 0, om = 0;
		if (!read_digits(&p, 2, &oh)) {
			return false;
		}
		// The colon and the minutes are optional: "+02", "+0200" and "+02:00" mean the same.
		// 10:50:06+02:00 has 7200 s taken off and gives 08:50:06 UTC.
		expect(&p, ':');
		if (*p != '\0' && !read_digits(&p, 2, &om)) {
			return false;
		}
		if (oh > 23 || om > 59) {
			return false;
		}
		*t -= sign * (oh * 3600 + om * 60);
	} else if (*p == '\0') {
		struct tm tm {};
		tm.tm_year = c.year - 1900;
		tm.tm_mon = c.month - 1;
		tm.tm_mday = c.day;
		tm.tm_hour = c.hour;
		tm.tm_min = c.minute;
		tm.tm_sec = c.second;
		// -1 lets mktime find out whether daylight saving time applies on that date.
		tm.tm_isdst = -1;
		time_t local = mktime(&tm);
		if (local == static_cast<time_t>(-1)) {
			return false;
		}
		*t = local;
	}
	*pp = p;
	return true;
}

} // namespace

int parse_time(const std::string &text, double *out)
{
	// Digits and dots alone are Unix seconds, so "2026" is 2026 seconds after 1970 and not a year.
	// An ISO date has a '-' and does not enter here.
	if (!text.empty() && text.find_first_not_of("0123456789.") == std::string::npos) {
		return parse_decimal(text.c_str(), out) ? 0 : -1;
	}
	const char *p = text.c_str();
	CivilTime c;
	if (!read_digits(&p, 4, &c.year) || !expect(&p, '-') || !read_digits(&p, 2, &c.month) ||
	    !expect(&p, '-') || !read_digits(&p, 2, &c.day) || c.month < 1 || c.month > 12 || c.day < 1 ||
	    c.day > days_in_month(c.year, c.month)) {
		return -1;
	}
	double fraction = 0;
	// The time of day may be left out, which means midnight in the zone that follows, or local
	// midnight without one.
	if (*p == 'T' || *p == ' ') {
		p++;
		if (!read_time_of_day(&p, &c, &fraction)) {
			return -1;
		}
	}
	// Second 60 is let through for leap seconds; it counts as the first second of the next minute.
	if (c.hour > 23 || c.minute > 59 || c.second > 60) {
		return -1;
	}
	int64_t t = 0;
	// apply_zone accepts a character it does not know without moving past it, so the end-of-text
	// test is what rejects trailing text.
	if (!apply_zone(&p, c, &t) || *p != '\0') {
		return -1;
	}
	*out = static_cast<double>(t) + fraction;
	return 0;
}

std::string format_time_iso(double t)
{
	// floor and not a cast, so that times before 1970 work: -0.25 becomes second -1 and 750 ms.
	double whole = std::floor(t);
	time_t s = static_cast<time_t>(whole);
	int ms = static_cast<int>(std::lround((t - whole) * 1000));
	// Rounding can reach a full second: 6.9996 gives 1000 ms, which is carried to 7.000.
	if (ms >= 1000) {
		s++;
		ms -= 1000;
	}
	struct tm tm {};
	gmtime_r(&s, &tm);
	char buf[64];
	snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
		 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
	return buf;
}

std::string format_time_of_day(double t)
{
	std::string iso = format_time_iso(t);
	// Offset 11 is just after the 'T', and 12 characters are hh:mm:ss.mmm; the 'Z' is dropped.
	return iso.substr(11, 12);
}

std::string short_id(const std::string &context)
{
	return context.substr(0, SHORT_ID_LENGTH);
}

} // namespace trackmap
