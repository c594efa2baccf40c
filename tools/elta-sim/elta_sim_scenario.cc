/*
 * Scenario loading (jansson) and playing.  Loading is strict: an unknown
 * key, a wrong type or a value out of range is an error that names the
 * place, so that a typo in a scenario file does not pass silently.
 */
#include "elta_sim_scenario.h"

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>

namespace eltasim {

namespace {

// Substituted in make_track, for each axis separately, once the position has been converted to
// float.
constexpr float ZERO_NUDGE = 0.01f;      /* metres, replaces an exact 0 coordinate */
// Bounds the timeline as well as the targets, since parse_list applies it to both. The error text
// there spells the number out, so change the two together.
constexpr uint32_t MAX_TARGETS = 100000; /* sanity bound of a scenario file */
constexpr double MAX_SECONDS = 1e7;      /* any time in a scenario */
// 16777216 bytes. Only load_scenario enforces it; text handed straight to parse_scenario is not
// measured.
constexpr size_t MAX_FILE_SIZE = 16 << 20;

// Drops the one reference that json_loadb hands over. Values from json_object_get and
// json_array_get are borrowed from the root, so they must not be wrapped in a JsonPtr and stay
// valid only while the root lives.
struct JsonDeleter {
	void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* A word or its number, for the enumerated track fields. */
struct Word {
	const char *word;
	uint32_t value;
};

constexpr Word TYPE_WORDS[] = {
	{.word = "human", .value = 0},
	{.word = "unknown", .value = 1},
	{.word = "transport", .value = 2},
};
constexpr Word CONFIDENCE_WORDS[] = {
	{.word = "tentative", .value = 0},
	{.word = "confirm", .value = 1},
};
// The same word can mean another number in another table: "unknown" is 0 here but 1 in TYPE_WORDS,
// so each u32() call must pass the table of its own field.
constexpr Word TRG_TYPE_WORDS[] = {
	{.word = "unknown", .value = 0},
	{.word = "animal", .value = 1},
	{.word = "man", .value = 2},
	{.word = "vehicle", .value = 3},
};

struct FaultNameEntry {
	const char *name;
	FaultKind kind;
};

// Searched in both directions, by fault_name and parse_fault_name. A new FaultKind needs a row
// here and a case in check_fault_keys before a timeline can use it.
constexpr FaultNameEntry FAULT_NAMES[] = {
	{.name = "silence", .kind = FaultKind::SILENCE},
	{.name = "drop", .kind = FaultKind::DROP},
	{.name = "refuse", .kind = FaultKind::REFUSE},
	{.name = "foreign-sender", .kind = FaultKind::FOREIGN_SENDER},
	{.name = "oversize", .kind = FaultKind::OVERSIZE},
	{.name = "short", .kind = FaultKind::SHORT},
	{.name = "too-many-tracks", .kind = FaultKind::TOO_MANY_TRACKS},
	{.name = "unknown-code", .kind = FaultKind::UNKNOWN_CODE},
	{.name = "invalid-tracks", .kind = FaultKind::INVALID_TRACKS},
	{.name = "garbage", .kind = FaultKind::GARBAGE},
	{.name = "compass", .kind = FaultKind::COMPASS},
	{.name = "bit", .kind = FaultKind::BIT},
	{.name = "status", .kind = FaultKind::STATUS},
	{.name = "nonfinite-tracks", .kind = FaultKind::NONFINITE_TRACKS},
	{.name = "nonfinite-compass", .kind = FaultKind::NONFINITE_COMPASS},
};

/* Walks one JSON object, remembering the first error with its place. */
class Reader {
public:
	// Only stores its arguments, so a Reader can be built before the value is known to be an
	// object, and its fail() can then report that it is not one.
	Reader(json_t *obj, std::string where, std::string *error) : obj_(obj), where_(std::move(where)), error_(error) {}

	/* Fails for any key not in `allowed`. */
	bool only_keys(std::initializer_list<const char *> allowed)
	{
		const char *key;
		json_t *value;
		json_object_foreach(obj_, key, value) {
			(void)value;
			bool known = std::any_of(allowed.begin(), allowed.end(),
						 [key](const char *k) { return strcmp(k, key) == 0; });
			if (!known) {
				return fail(key, "unknown key");
			}
		}
		return true;
	}

	// Both bounds are inclusive. A missing optional key succeeds and leaves *out alone, so
	// whatever the caller put there is the default; the other getters below follow the same rule.
	bool number(const char *key, double *out, double lo, double hi, bool required = false)
	{
		json_t *v = json_object_get(obj_, key);
		if (v == nullptr) {
			return required ? fail(key, "missing") : true;
		}
		if (!json_is_number(v)) {
			return fail(key, "not a number");
		}
		double d = json_number_value(v);
		// NaN compares false with both bounds, so the range tests alone would accept it.
		if (!std::isfinite(d) || d < lo || d > hi) {
			return fail(key, "out of range");
		}
		*out = d;
		return true;
	}

	// Accepts a JSON integer, or a string holding either one of `words` or a number. A real is
	// refused even when it is whole: 3 passes, 3.0 does not.
	bool u32(const char *key, uint32_t *out, std::span<const Word> words = {}, bool required = false)
	{
		json_t *v = json_object_get(obj_, key);
		if (v == nullptr) {
			return required ? fail(key, "missing") : true;
		}
		if (json_is_string(v)) {
			return word_or_hex(key, json_string_value(v), words, out);
		}
		if (!json_is_integer(v)) {
			return fail(key, "not an integer");
		}
		json_int_t i = json_integer_value(v);
		// Checked while the value is still a wide signed integer. After the cast, 4294967296 would
		// have become 0 and -1 would have become 4294967295.
		if (i < 0 || i > static_cast<json_int_t>(UINT32_MAX)) {
			return fail(key, "out of range");
		}
		*out = static_cast<uint32_t>(i);
		return true;
	}

	// Both numbers share one range, and neither output is written unless both pass. A pair whose
	// halves have different limits needs a further check by the caller, as parse_radar does for
	// latitude.
	bool pair(const char *key, double *a, double *b, double lo, double hi, bool required = false)
	{
		json_t *v = json_object_get(obj_, key);
		if (v == nullptr) {
			return required ? fail(key, "missing") : true;
		}
		if (!json_is_array(v) || json_array_size(v) != 2 || !json_is_number(json_array_get(v, 0)) ||
		    !json_is_number(json_array_get(v, 1))) {
			return fail(key, "not a pair of numbers");
		}
		double x = json_number_value(json_array_get(v, 0));
		double y = json_number_value(json_array_get(v, 1));
		if (!std::isfinite(x) || !std::isfinite(y) || x < lo || x > hi || y < lo || y > hi) {
			return fail(key, "out of range");
		}
		*a = x;
		*b = y;
		return true;
	}

	bool boolean(const char *key, bool *out)
	{
		json_t *v = json_object_get(obj_, key);
		if (v == nullptr) {
			return true;
		}
		if (!json_is_boolean(v)) {
			return fail(key, "not true or false");
		}
		*out = json_is_true(v);
		return true;
	}

	bool string(const char *key, std::string *out, bool required = false)
	{
		json_t *v = json_object_get(obj_, key);
		if (v == nullptr) {
			return required ? fail(key, "missing") : true;
		}
		if (!json_is_string(v)) {
			return fail(key, "not a string");
		}
		*out = json_string_value(v);
		return true;
	}

	// Keeps only the first error, in the form "targets[2].lifetime: missing". Returning false lets
	// a getter fail and report in one return statement.
	bool fail(const char *key, const char *why)
	{
		if (error_ != nullptr && error_->empty()) {
			*error_ = where_ + "." + key + ": " + why;
		}
		return false;
	}

private:
	bool word_or_hex(const char *key, const char *text, std::span<const Word> words, uint32_t *out)
	{
		// Words are tried before numbers and must match exactly, including case.
		for (const Word &w : words) {
			if (strcmp(w.word, text) == 0) {
				*out = w.value;
				return true;
			}
		}
		char *end = nullptr;
		// strtoull sets errno on overflow but does not clear it on success, so an old value would
		// look like a failure.
		errno = 0;
		// Base 0 lets the prefix choose the radix: "0x1F" is 31, "31" is 31 and "010" is octal 8.
		unsigned long long v = strtoull(text, &end, 0);
		// An empty string leaves `end` on the terminator and would pass as 0, and strtoull accepts
		// a minus sign by wrapping the value, so both are refused explicitly.
		if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || v > UINT32_MAX) {
			return fail(key, "not a known word or number");
		}
		*out = static_cast<uint32_t>(v);
		return true;
	}

	json_t *obj_;
	std::string where_;
	std::string *error_;
};

bool parse_channel(Reader &r, json_t *obj, Channel *out)
{
	std::string ch;

	if (!r.string("channel", &ch)) {
		return false;
	}
	// Tells an absent key, which keeps the default channel, from an empty string, which goes on to
	// the error below.
	if (json_object_get(obj, "channel") == nullptr) {
		return true;
	}
	if (ch == "udp") {
		*out = Channel::UDP;
		return true;
	}
	if (ch == "tcp") {
		*out = Channel::TCP;
		return true;
	}
	return r.fail("channel", "not \"udp\" or \"tcp\"");
}

bool parse_radar(json_t *obj, Scenario *s, std::string *error)
{
	Reader r(obj, "radar", error);
	// number() writes doubles while these fields are floats. Starting from the scenario's values
	// preserves the defaults when a key is absent.
	double alt = s->altitude, heading = s->heading;

	if (!json_is_object(obj)) {
		return r.fail("", "not an object");
	}
	if (!r.only_keys({"position", "altitude", "heading"}) || !r.pair("position", &s->lat, &s->lon, -180, 180) ||
	    !r.number("altitude", &alt, -1000, 100000) || !r.number("heading", &heading, -360, 360)) {
		return false;
	}
	// pair() could only apply the wider longitude range to both halves: [120, 35] gets past it and
	// is stopped here.
	if (s->lat < -90 || s->lat > 90) {
		return r.fail("position", "latitude out of range");
	}
	s->altitude = static_cast<float>(alt);
	s->heading = static_cast<float>(heading);
	return true;
}

bool parse_target(json_t *obj, size_t idx, TargetScript *t, std::string *error)
{
	Reader r(obj, "targets[" + std::to_string(idx) + "]", error);
	double atr = t->atr_confidency;

	if (!json_is_object(obj)) {
		return r.fail("", "not an object");
	}
	// Evaluation stops at the first failure, so the target may be left half filled; parse_scenario
	// then discards the whole scenario. The id has no words, but may be a string such as "0x10".
	if (!r.only_keys({"id", "appear", "lifetime", "position", "velocity", "type", "type_confidence", "trg_type",
			  "atr_confidency", "db_state"}) ||
	    !r.u32("id", &t->id, {}, true) || !r.number("appear", &t->appear, 0, MAX_SECONDS) ||
	    !r.number("lifetime", &t->lifetime, 1e-3, MAX_SECONDS, true) ||
	    !r.pair("position", &t->x, &t->y, -1e6, 1e6, true) || !r.pair("velocity", &t->vx, &t->vy, -1e4, 1e4) ||
	    !r.u32("type", &t->type, TYPE_WORDS) || !r.u32("type_confidence", &t->type_confidence, CONFIDENCE_WORDS) ||
	    !r.u32("trg_type", &t->trg_type, TRG_TYPE_WORDS) || !r.number("atr_confidency", &atr, -1e6, 1e6) ||
	    !r.u32("db_state", &t->db_state)) {
		return false;
	}
	t->atr_confidency = static_cast<float>(atr);
	return true;
}

/* The parameters that each fault kind takes besides "at" and "fault". */
bool check_fault_keys(Reader &r, FaultKind kind)
{
	// Without a default label, compilers can warn when a new FaultKind has no case here.
	switch (kind) {
	case FaultKind::SILENCE:
		return r.only_keys({"at", "fault", "seconds"});
	case FaultKind::REFUSE:
		return r.only_keys({"at", "fault", "seconds", "mode"});
	case FaultKind::DROP:
	case FaultKind::OVERSIZE:
		return r.only_keys({"at", "fault"});
	case FaultKind::FOREIGN_SENDER:
		return r.only_keys({"at", "fault", "count"});
	case FaultKind::SHORT:
		return r.only_keys({"at", "fault", "length"});
	case FaultKind::TOO_MANY_TRACKS:
		return r.only_keys({"at", "fault", "n_tracks", "channel"});
	case FaultKind::UNKNOWN_CODE:
		return r.only_keys({"at", "fault", "code", "channel"});
	case FaultKind::GARBAGE:
		return r.only_keys({"at", "fault", "length", "channel"});
	case FaultKind::STATUS:
		return r.only_keys({"at", "fault", "ack_req", "channel"});
	case FaultKind::INVALID_TRACKS:
	case FaultKind::NONFINITE_TRACKS:
	case FaultKind::NONFINITE_COMPASS:
	case FaultKind::COMPASS:
	case FaultKind::BIT:
		return r.only_keys({"at", "fault", "channel"});
	}
	return false;
}

bool parse_fault(json_t *obj, size_t idx, Fault *f, std::string *error)
{
	Reader r(obj, "timeline[" + std::to_string(idx) + "]", error);
	std::string name, mode;
	// 2 stands for "not given", since only 0 and 1 are valid.
	uint32_t ack_req = 2;

	if (!json_is_object(obj)) {
		return r.fail("", "not an object");
	}
	// The name has to be read first, because it decides which other keys are allowed.
	if (!r.string("fault", &name, true)) {
		return false;
	}
	if (parse_fault_name(name, &f->kind) != 0) {
		return r.fail("fault", "unknown fault");
	}
	// Every parameter is read whatever the kind, which works because check_fault_keys has already
	// refused those of other kinds. A "drop" with a "length" fails with "length: unknown key".
	if (!check_fault_keys(r, f->kind) || !r.number("at", &f->at, 0, MAX_SECONDS, true) ||
	    !r.number("seconds", &f->seconds, 1e-3, MAX_SECONDS) || !r.u32("length", &f->length) ||
	    !r.u32("n_tracks", &f->n_tracks) || !r.u32("code", &f->code) || !r.u32("ack_req", &ack_req) ||
	    !r.string("mode", &mode) || !r.u32("count", &f->count) || !parse_channel(r, obj, &f->channel)) {
		return false;
	}
	if (f->kind == FaultKind::FOREIGN_SENDER && (f->count == 0 || f->count > MAX_FOREIGN_COUNT)) {
		return r.fail("count", "not 1..100000");
	}
	if (f->kind == FaultKind::SHORT && f->length >= HEADER_SIZE) {
		return r.fail("length", "a short datagram has fewer than 16 bytes");
	}
	if (f->kind == FaultKind::GARBAGE && f->length > MAX_DATAGRAM_SIZE) {
		return r.fail("length", "at most 1500 bytes");
	}
	// An absent key leaves 2 here and passes both branches, so f->ack_req stays -1. A 2 written in
	// the file is caught by the second branch.
	if (ack_req <= 1) {
		f->ack_req = static_cast<int>(ack_req);
	} else if (json_object_get(obj, "ack_req") != nullptr) {
		return r.fail("ack_req", "not 0 or 1");
	}
	if (mode == "accept-close") {
		f->accept_and_close = true;
	} else if (!mode.empty() && mode != "close") {
		return r.fail("mode", "not \"close\" or \"accept-close\"");
	}
	return true;
}

// Calls `each` with every entry and its zero-based index, in file order, stopping at the first
// false; `each` reports its own error. An absent key succeeds and adds nothing.
bool parse_list(json_t *root, const char *key, std::string *error, const auto &each)
{
	json_t *list = json_object_get(root, key);

	if (list == nullptr) {
		return true;
	}
	if (!json_is_array(list) || json_array_size(list) > MAX_TARGETS) {
		*error = std::string(key) + ": not an array (of at most 100000 entries)";
		return false;
	}
	for (size_t i = 0; i < json_array_size(list); i++) {
		if (!each(json_array_get(list, i), i)) {
			return false;
		}
	}
	return true;
}

} // namespace

const char *fault_name(FaultKind kind)
{
	for (const FaultNameEntry &e : FAULT_NAMES) {
		if (e.kind == kind) {
			return e.name;
		}
	}
	return "?";
}

int parse_fault_name(const std::string &name, FaultKind *kind)
{
	for (const FaultNameEntry &e : FAULT_NAMES) {
		if (name == e.name) {
			*kind = e.kind;
			return 0;
		}
	}
	return -1;
}

int parse_scenario(const std::string &json_text, Scenario *out, std::string *error)
{
	json_error_t jerr;
	// Kept apart from *error because fail() writes only into an empty string: text left over in
	// the caller's string would suppress the real message.
	std::string err;
	// Filled locally and moved out at the very end, so a failed parse leaves *out unchanged.
	Scenario s;

	// JSON_REJECT_DUPLICATES makes a repeated key an error; otherwise the later value would
	// silently replace the earlier one.
	JsonPtr root(json_loadb(json_text.data(), json_text.size(), JSON_REJECT_DUPLICATES, &jerr));
	if (root == nullptr) {
		*error = "line " + std::to_string(jerr.line) + ": " + jerr.text;
		return -1;
	}
	Reader r(root.get(), "scenario", &err);
	if (!json_is_object(root.get())) {
		*error = "scenario: not a JSON object";
		return -1;
	}
	json_t *radar = json_object_get(root.get(), "radar");
	bool ok = r.only_keys({"name", "radar", "repeat", "targets", "timeline"}) && r.string("name", &s.name) &&
		  r.boolean("repeat", &s.repeat) && (radar == nullptr || parse_radar(radar, &s, &err)) &&
		  parse_list(root.get(), "targets", &err, [&](json_t *t, size_t i) {
			  // The new element supplies the defaults for keys the file omits. The reference to
			  // back() is used only before the next emplace_back, which may move the elements.
			  s.targets.emplace_back();
			  return parse_target(t, i, &s.targets.back(), &err);
		  }) &&
		  parse_list(root.get(), "timeline", &err, [&](json_t *f, size_t i) {
			  s.timeline.emplace_back();
			  return parse_fault(f, i, &s.timeline.back(), &err);
		  });
	if (!ok) {
		*error = err;
		return -1;
	}
	for (size_t i = 0; i < s.targets.size(); i++) {
		for (size_t j = 0; j < i; j++) {
			// Names the later of the two: ids 7, 8, 7 report targets[2].id. Every pair is
			// compared, so the cost grows with the square of the number of targets.
			if (s.targets[i].id == s.targets[j].id) {
				*error = "targets[" + std::to_string(i) + "].id: used twice";
				return -1;
			}
		}
	}
	// ScenarioPlayer walks the timeline with a single index and needs ascending times. The stable
	// sort keeps faults with equal times in file order.
	std::stable_sort(s.timeline.begin(), s.timeline.end(),
			 [](const Fault &a, const Fault &b) { return a.at < b.at; });
	*out = std::move(s);
	return 0;
}

int load_scenario(const std::string &path, Scenario *s, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	std::string text;

	if (!in) {
		*error = path + ": " + strerror(errno);
		return -1;
	}
	char buf[4096];
	// The last, short read sets the stream's fail state but still delivers bytes, hence the
	// gcount() test. A 5000-byte file arrives as 4096 and then 904.
	while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
		text.append(buf, static_cast<size_t>(in.gcount()));
		// Tested after each chunk, so an oversized file is abandoned within one buffer of the
		// limit.
		if (text.size() > MAX_FILE_SIZE) {
			*error = path + ": larger than 16 MiB";
			return -1;
		}
	}
	if (parse_scenario(text, s, error) != 0) {
		*error = path + ": " + *error;
		return -1;
	}
	return 0;
}

Scenario default_scenario()
{
	static const char *text = R"({
	  "name": "built-in: people and vehicles crossing",
	  "radar": { "position": [32.0, 35.0], "altitude": 85.0, "heading": 0.0 },
	  "repeat": true,
	  "targets": [
	    { "id": 1, "appear": 0, "lifetime": 120, "position": [600, -150], "velocity": [0.0, 2.5],
	      "type": "human", "trg_type": "man", "atr_confidency": 0.86 },
	    { "id": 2, "appear": 10, "lifetime": 100, "position": [350, 125], "velocity": [-1.2, -1.5],
	      "type": "human", "trg_type": "man", "atr_confidency": 0.71 },
	    { "id": 3, "appear": 5, "lifetime": 90, "position": [1500, -700], "velocity": [0.0, 15.0],
	      "type": "transport", "trg_type": "vehicle", "atr_confidency": 0.93 },
	    { "id": 4, "appear": 30, "lifetime": 60, "position": [1100, 605], "velocity": [-6.0, -18.0],
	      "type": "transport", "trg_type": "vehicle", "atr_confidency": 0.88 },
	    { "id": 5, "appear": 40, "lifetime": 50, "position": [800, 300], "velocity": [1.0, -0.8],
	      "type": "unknown", "type_confidence": "tentative", "trg_type": "animal", "atr_confidency": 0.41 },
	    { "id": 6, "appear": 60, "lifetime": 55, "position": [450, -255], "velocity": [0.8, 2.2],
	      "type": "human", "trg_type": "man", "atr_confidency": 0.79 }
	  ]
	})";
	Scenario s;
	std::string error;

	if (parse_scenario(text, &s, &error) != 0) {
		/* The text above is part of the program; failing to read it is a bug. */
		fprintf(stderr, "elta-sim: built-in scenario: %s\n", error.c_str());
		abort();
	}
	return s;
}

// Keeps its own copies of the targets and timeline, so the Scenario may be destroyed afterwards.
// The timeline must already be sorted by time, as parse_scenario leaves it.
ScenarioPlayer::ScenarioPlayer(const Scenario &s, double report_interval)
	: targets_(s.targets), timeline_(s.timeline), states_(s.targets.size(), State::PENDING),
	  created_at_(s.targets.size(), 0), repeat_(s.repeat)
{
	double end = 0;
	for (const TargetScript &t : targets_) {
		end = std::max(end, t.appear + t.lifetime);
	}
	for (const Fault &f : timeline_) {
		end = std::max(end, f.at);
	}
	// The two extra intervals leave room for a report after the last target's end, so its delete
	// goes out before the cycle wraps. The built-in scenario ends at 120 s, giving 122 s with a 1
	// s interval. The minimum of 1 keeps the division in enter_cycle away from zero.
	period_ = std::max(1.0, end + 2 * report_interval);
}

// Both report_tracks and due_faults call this, and whichever first sees a new cycle resets the
// state for both. Without "repeat", cycle_ stays 0 and local time equals `t`.
void ScenarioPlayer::enter_cycle(double t)
{
	if (!repeat_ || t < 0) {
		return;
	}
	// With a period of 122 s, t = 250 falls in cycle 2 at local time 6 s. Negative times were
	// turned away above because they have no valid unsigned value.
	auto cycle = static_cast<uint64_t>(t / period_);
	// Cycles only move forward: an earlier `t` does not rewind the state, and a jump over a whole
	// cycle skips what it held.
	if (cycle <= cycle_) {
		return;
	}
	for (size_t i = 0; i < states_.size(); i++) {
		// The track was announced and not yet ended, so its delete is queued for the next
		// report_tracks call, even if due_faults triggered the reset.
		if (states_[i] == State::ALIVE) {
			pending_deletes_.push_back(i);
		}
		states_[i] = State::PENDING;
	}
	cycle_ = cycle;
	next_fault_ = 0;
}

Track ScenarioPlayer::make_track(size_t idx, double local_t, uint32_t action, uint32_t unix_now)
{
	const TargetScript &ts = targets_[idx];
	// Holds the target on its scripted path: a delete reported late still gives the position at
	// the end of its lifetime, not one beyond it.
	double dt = std::clamp(local_t - ts.appear, 0.0, ts.lifetime);
	Track t;

	t.id_target = ts.id;
	t.creation_time = created_at_[idx];
	t.time = unix_now;
	t.x_position = static_cast<float>(ts.x + ts.vx * dt);
	t.y_position = static_cast<float>(ts.y + ts.vy * dt);
	// Tested after the conversion, so a value that rounds to 0 as a float is caught too. Built-in
	// target 1 starts at y = -150 and moves at 2.5 m/s, so after 60 s its y is exactly 0 and 0.01
	// is sent.
	if (t.x_position == 0.0f) {
		t.x_position = ZERO_NUDGE;
	}
	if (t.y_position == 0.0f) {
		t.y_position = ZERO_NUDGE;
	}
	t.x_velocity = static_cast<float>(ts.vx);
	t.y_velocity = static_cast<float>(ts.vy);
	// The accuracies here and the SNR figures and consistency below are constants, as TargetScript
	// has no fields for them.
	t.x_position_acuracy = 1.5f;
	t.y_position_acuracy = 1.5f;
	t.x_velocity_acuracy = 0.3f;
	t.y_velocity_acuracy = 0.3f;
	t.db_action = action;
	t.db_state = ts.db_state;
	t.type = ts.type;
	t.type_confidence = ts.type_confidence;
	t.SNR_mean = 14.5f;
	t.SNR_var = 2.0f;
	t.consistency = 1;
	t.trg_type = ts.trg_type;
	t.ATR_confidency = ts.atr_confidency;
	return t;
}

std::vector<Track> ScenarioPlayer::report_tracks(double t, uint32_t unix_now)
{
	std::vector<Track> out;

	enter_cycle(t);
	// These go before the loop so that an old track is deleted ahead of a create with the same id
	// in this report, and while created_at_ still holds its old creation time.
	for (size_t idx : pending_deletes_) {
		// Passes the target's end time, because the local time of the new cycle would clamp its
		// position back towards the start.
		out.push_back(make_track(idx, targets_[idx].appear + targets_[idx].lifetime, DB_ACTION_DELETE, unix_now));
	}
	pending_deletes_.clear();
	double local = t - static_cast<double>(cycle_) * period_;
	// Adds at most one track per target. Built-in target 2 (appear 10, lifetime 100) is created by
	// the first call from 10 s, updated until 110 s, deleted by the first call from then on, and
	// absent afterwards. If calls are so sparse that one skips its lifetime, it is still created,
	// and deleted by the next call in that cycle.
	for (size_t i = 0; i < targets_.size(); i++) {
		const TargetScript &ts = targets_[i];
		if (states_[i] == State::PENDING && local >= ts.appear) {
			// Must precede make_track, which copies it into the track; updates and the delete
			// repeat the same creation time.
			created_at_[i] = unix_now;
			states_[i] = State::ALIVE;
			out.push_back(make_track(i, local, DB_ACTION_CREATE, unix_now));
		} else if (states_[i] == State::ALIVE && local >= ts.appear + ts.lifetime) {
			states_[i] = State::DONE;
			out.push_back(make_track(i, local, DB_ACTION_DELETE, unix_now));
		} else if (states_[i] == State::ALIVE) {
			out.push_back(make_track(i, local, DB_ACTION_UPDATE, unix_now));
		}
	}
	return out;
}

std::vector<Fault> ScenarioPlayer::due_faults(double t)
{
	std::vector<Fault> out;

	enter_cycle(t);
	double local = t - static_cast<double>(cycle_) * period_;
	// A late call returns all the faults of the current cycle that have come due since the last
	// one, in timeline order.
	while (next_fault_ < timeline_.size() && timeline_[next_fault_].at <= local) {
		out.push_back(timeline_[next_fault_]);
		next_fault_++;
	}
	return out;
}

// Does not advance the cycle itself, so the answer reflects the cycle that the last report_tracks
// or due_faults call reached.
double ScenarioPlayer::next_fault_time() const
{
	double base = static_cast<double>(cycle_) * period_;

	if (next_fault_ < timeline_.size()) {
		return base + timeline_[next_fault_].at;
	}
	// All of this cycle's faults have fired, so the next is the first of the following cycle: in
	// cycle 1 with a period of 122 s and a first fault at 5 s, that is 122 + 122 + 5 = 249.
	if (repeat_ && !timeline_.empty()) {
		return base + period_ + timeline_[0].at;
	}
	return -1;
}

bool ScenarioPlayer::finished() const
{
	if (repeat_) {
		return false;
	}
	// A target becomes DONE only when report_tracks has emitted its delete, so passing its end
	// time is not enough. With no targets this is true at once and the faults alone decide.
	bool targets_done = std::all_of(states_.begin(), states_.end(), [](State s) { return s == State::DONE; });
	return targets_done && next_fault_ >= timeline_.size();
}

} // namespace eltasim
