/*
 * The site as the page shows it: the device table (copied by the main
 * loop, with each device's rates over the last 10 s), the live targets of
 * each radar (from the geo events as they are written, each with a trail
 * of its last positions, gone when not updated for a few seconds), the
 * last events, and the page clients' streams that every change is sent to.
 * Also the JSON of the API, the metrics and the health check.
 */
#include <jansson.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "http_internal.h"
#include "rw_words.h"

namespace ozra_program {

namespace {

constexpr size_t trail_length = 30;              /* positions kept per target */
constexpr auto rate_window = std::chrono::seconds(10);
// Holds back the "devices" message and the expiry pass of take_devices, which also runs sooner
// when a device changes.
constexpr auto tick_every = std::chrono::seconds(1);
constexpr size_t max_clients = 200;              /* page clients at once */

// Lets a JsonPtr own one reference, released on early returns too.
struct JsonDeleter {
	void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// Borrows the value; the caller keeps its reference. A null value or a failed dump gives the text
// "null", so that a message put together around it stays valid JSON. json_dumps allocates the
// text, hence the free, which accepts null.
std::string json_text(json_t *json)
{
	char *text = json != nullptr ? json_dumps(json, JSON_COMPACT | JSON_REAL_PRECISION(10)) : nullptr;
	std::string out = text != nullptr ? text : "null";

	free(text);
	return out;
}

// Uses the system clock because the result counts from the Unix epoch. Expiry and rates use the
// steady clock instead, which setting the wall clock does not move.
double wall_seconds()
{
	return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/* Whether a configuration key holds a secret, whose value is never shown. */
bool is_secret_key(const std::string &key)
{
	static constexpr const char *words[] = {"pass", "secret", "token", "key", "credential", "auth"};
	std::string lower = key;

	// tolower is undefined for negative values, so each character goes through unsigned char
	// first.
	std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
	for (const char *word : words) {
		// The word may stand anywhere in the key, so an unrelated name can match too: "COMPASS"
		// holds "pass" and has its value masked.
		if (lower.find(word) != std::string::npos) {
			return true;
		}
	}
	return false;
}

/* A classifier's {"value": "..."} as a number; false when it has none. */
bool classifier_number(json_t *value, double *out)
{
	json_t *v = json_object_get(value, "value");
	char *end = nullptr;

	// The value may be a JSON number or a string that spells one; both end up in *out.
	if (json_is_number(v)) {
		*out = json_number_value(v);
		return std::isfinite(*out);
	}
	if (!json_is_string(v)) {
		return false;
	}
	*out = strtod(json_string_value(v), &end);
	// The whole string must be the number: "12.5" passes, "12.5m" stops at the m and fails, and an
	// empty string fails because end has not moved. strtod also reads "inf" and "nan", which
	// isfinite refuses.
	return end != json_string_value(v) && *end == '\0' && std::isfinite(*out);
}

std::string classifier_word(json_t *value)
{
	// jansson's getters return null for a null or wrongly typed argument, so a missing or
	// non-string value ends up as the empty string.
	const char *text = json_string_value(json_object_get(value, "value"));

	return text != nullptr ? text : "";
}

/* The radar's position of a device's GEO_POSITION, [lat, lng], or null. */
json_t *configured_position(const DeviceSnapshot &device)
{
	for (const auto &[key, value] : device.settings) {
		if (key != "GEO_POSITION") {
			continue;
		}
		// Text that is no JSON, or an array shorter than two, makes lat or lng null;
		// json_is_number is then false and the result is JSON null. The caller takes over the
		// returned reference.
		JsonPtr json(json_loads(value.c_str(), 0, nullptr));
		json_t *lat = json_array_get(json.get(), 0);
		json_t *lng = json_array_get(json.get(), 1);

		if (json_is_number(lat) && json_is_number(lng)) {
			return json_pack("[f,f]", json_number_value(lat), json_number_value(lng));
		}
	}
	return json_null();
}

/* A label value of the text format: backslash, double quote and newline escaped. */
std::string label(const std::string &text)
{
	std::string out;

	for (char c : text) {
		if (c == '\\' || c == '"') {
			out += '\\';
			out += c;
		} else if (c == '\n') {
			out += "\\n";
		} else {
			out += c;
		}
	}
	return out;
}

void metric_head(std::string &out, const char *name, const char *type, const char *help)
{
	// The help text is written unescaped, so it must hold no newline or backslash.
	out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

/* Taken when the program is loaded, before main. */
const double process_start_time = wall_seconds();

/* The ways a device's state is told, each a series of the state gauge. */
constexpr const char *state_words[] = {"starting", "running", "waiting to restart", "stopping", "stopped",
	"failed"};

} // namespace

std::vector<DeviceSnapshot> snapshot_devices(const std::vector<DeviceRecord> &records)
{
	std::vector<DeviceSnapshot> all;

	for (const DeviceRecord &record : records) {
		DeviceSnapshot d;
		const char *word = device_state_word(record, &d.reason);
		DeviceState state = record.state();
		uint64_t null_frames = record.counters->null_frames.load();

		d.objid = record.objid;
		d.interface_name = record.interface_name;
		// When device_state_word gives no word, only stopping is told apart; any other state is
		// shown as "starting".
		d.state = word != nullptr ? word : state == DeviceState::stopping ? "stopping" : "starting";
		d.restarts = record.restarts;
		d.frames = record.counters->frames.load();
		d.events = record.counters->events.load();
		// Of 100 frames with 4 null ones, 96 remain. The two counters are loaded separately, and
		// min keeps the unsigned difference from wrapping if null_frames is the larger.
		d.frames -= std::min(d.frames, null_frames);
		if (state == DeviceState::waiting) {
			// Rounded up, so 2.3 s left shows as 3. Once restart_at has passed the difference is
			// negative and is held at 0, because -1 means that the device is not waiting.
			auto left = std::chrono::ceil<std::chrono::seconds>(record.restart_at - std::chrono::steady_clock::now());
			d.restart_in = static_cast<int>(std::max<long long>(left.count(), 0));
		}
		// Masking happens while copying, so the model and the JSON made from it only get the mask
		// for these keys.
		for (const auto &[key, value] : record.settings) {
			d.settings.emplace_back(key, is_secret_key(key) ? "********" : value);
		}
		all.push_back(std::move(d));
	}
	return all;
}

// Parses the line and fills a new target before taking the model's lock, which is then held only
// to store and broadcast. A line that does not parse leaves root null: the getters return null and
// the loop runs zero times, so no target changes, but the line is still kept and broadcast.
void HttpModel::take_event_line(const ozra_host::AuditLine &line)
{
	JsonPtr root(json_loadb(line.json.data(), line.json.size(), 0, nullptr));
	json_t *classifiers = json_object_get(root.get(), "classifiers");
	const char *context = json_string_value(json_object_get(root.get(), "context"));
	json_t *created = json_object_get(root.get(), "created");
	Target t;
	bool has_lat = false, has_lng = false;
	size_t i;
	json_t *item;

	// A classifier has the form {"name": ..., "value": {"value": ...}}; the helpers are given the
	// inner object.
	json_array_foreach(classifiers, i, item) {
		const char *name = json_string_value(json_object_get(item, "name"));
		json_t *value = json_object_get(item, "value");
		std::string_view n = name != nullptr ? name : "";

		if (n == rw_words_classifiers[RW_WORDS_GEO_LAT]) {
			// An unreadable or out-of-range coordinate leaves its flag false, and without both
			// flags the event moves no target.
			has_lat = classifier_number(value, &t.lat) && t.lat >= -90 && t.lat <= 90;
		} else if (n == rw_words_classifiers[RW_WORDS_GEO_LNG]) {
			has_lng = classifier_number(value, &t.lng) && t.lng >= -360 && t.lng <= 360;
		} else if (n == rw_words_classifiers[RW_WORDS_TYPE]) {
			t.type = classifier_word(value);
		} else if (n == rw_words_classifiers[RW_WORDS_TYPE_CONFIDENCE]) {
			t.type_confidence = classifier_word(value);
		} else if (n == rw_words_classifiers[RW_WORDS_TARGET]) {
			t.target = classifier_word(value);
		} else if (n == rw_words_classifiers[RW_WORDS_TARGET_CONFIDENCE]) {
			(void)classifier_number(value, &t.confidence);
		} else if (n == rw_words_motion_classifiers[RW_WORDS_GEO_SPEED]) {
			(void)classifier_number(value, &t.speed);
		} else if (n == rw_words_motion_classifiers[RW_WORDS_GEO_HEADING]) {
			(void)classifier_number(value, &t.heading);
		}
	}
	t.time = static_cast<double>(json_integer_value(json_object_get(created, "sec"))) +
		 static_cast<double>(json_integer_value(json_object_get(created, "usec"))) / 1e6;

	// Storing the line and broadcasting it under one lock means that a client joining at the same
	// time gets it either in its hello or as an "event", not twice.
	std::lock_guard<std::mutex> guard(lock_);
	recent_.push_back(line.json);
	if (recent_.size() > recent_events) {
		recent_.pop_front();
	}
	if (has_lat && has_lng && context != nullptr && *context != '\0') {
		Target &live = targets_[line.objid][context];

		t.context = context;
		// Only the trail carries over from the earlier state. The other fields come from this
		// event alone, so a speed it does not give goes back to -1, shown as null. The 31st
		// position pushes out the oldest.
		t.trail = std::move(live.trail);
		t.trail.emplace_back(t.lat, t.lng);
		if (t.trail.size() > trail_length) {
			t.trail.pop_front();
		}
		// Expiry counts from the arrival of the line here, not from the event's own created time.
		t.seen = std::chrono::steady_clock::now();
		live = std::move(t);
	}
	broadcast("event", line.json);
}

/* The page clients that filled their queues are counted once; those that finished leave the list. */
void HttpModel::broadcast(const std::string &kind, const std::string &data)
{
	// The clients share this one text. An empty line ends a Server-Sent Events message and a line
	// break ends a field, so data must be a single line; compact JSON is, as it escapes line
	// breaks inside strings. Callers hold lock_.
	auto message = std::make_shared<const std::string>("event: " + kind + "\ndata: " + data + "\n\n");

	for (auto it = clients_.begin(); it != clients_.end();) {
		SseClient &client = **it;
		bool gone;

		// The increment runs for each client that overflows, but its old value is 0 only once, so
		// the warning is logged for the first alone.
		if (!sse_push(client, message, client_queue_bytes) && slow_disconnects_++ == 0) {
			report_at(Priority::warning, "--http: a page client that did not read its events was disconnected "
				"(such clients are counted in /metrics)");
		}
		{
			// Taken after sse_push has returned, and inside the model's lock, as the lock order
			// demands. The server's threads use the same client, so its flags are read under its
			// lock.
			std::lock_guard<std::mutex> guard(client.lock);
			gone = client.finished || client.overflow;
		}
		// Erasing gives up only the list's share of the client; another holder of the shared_ptr
		// keeps it alive.
		it = gone ? clients_.erase(it) : std::next(it);
	}
}

void HttpModel::expire_targets(std::chrono::steady_clock::time_point now)
{
	for (auto &[objid, targets] : targets_) {
		for (auto it = targets.begin(); it != targets.end();) {
			// A target seen 4.9 s ago stays, one seen 5 s ago goes. A line stored after the caller
			// read the clock gives a negative age, and its target stays as well.
			if (now - it->second.seen < target_expiry) {
				++it;
				continue;
			}
			// Built before the erase, which frees the context string that is the map's key.
			JsonPtr gone(json_pack("{s:s,s:s}", "objid", objid.c_str(), "context", it->first.c_str()));
			it = targets.erase(it);
			broadcast("remove", json_text(gone.get()));
		}
	}
}

void HttpModel::update_rates(std::chrono::steady_clock::time_point now)
{
	for (const DeviceSnapshot &d : devices_) {
		Rates &r = rates_[d.objid];

		// The first sample has nothing to be compared with, so it does not count as activity;
		// "since_last" stays null until a counter is seen to change.
		if (!r.samples.empty() && (r.samples.back().second.first != d.events ||
					   r.samples.back().second.second != d.frames)) {
			r.last_activity = now;
		}
		r.samples.emplace_back(now, std::make_pair(d.events, d.frames));
		// With a sample each second from 0 to 11 s, the one at 0 is 11 s old and goes, and the one
		// at 1 becomes the base. At least two samples stay, so after a long pause there is still
		// an earlier one to measure from.
		while (r.samples.size() > 2 && now - r.samples.front().first > rate_window) {
			r.samples.pop_front();
		}
		double span = std::chrono::duration<double>(now - r.samples.front().first).count();
		// Looks that follow a change closely would divide by a tiny span, so up to 0.5 s the
		// previous rates stand. With 40 events at the base, 65 now and a span of 10 s, the rate is
		// 2.5. A counter below its base gives 0 instead of wrapping.
		if (span > 0.5) {
			r.events_per_second = static_cast<double>(d.events - std::min(d.events, r.samples.front().second.first)) / span;
			r.frames_per_second = static_cast<double>(d.frames - std::min(d.frames, r.samples.front().second.second)) / span;
		}
	}
}

void HttpModel::take_devices(std::vector<DeviceSnapshot> devices, std::vector<EventLog::SinkCounts> sinks)
{
	auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> guard(lock_);

	// Stored first, because update_rates, the loop below and devices_json_locked all read
	// devices_.
	devices_ = std::move(devices);
	sinks_ = std::move(sinks);
	looked_ = true;
	update_rates(now);
	for (const DeviceSnapshot &d : devices_) {
		std::string &sent = states_[d.objid];
		// The restart count is part of the key, so a device that restarted between two looks and
		// is running again, "running 3" then "running 4", is still announced. An objid not met
		// before has an empty entry, which no key equals, so its first state is sent.
		std::string key = d.state + " " + std::to_string(d.restarts);

		if (sent != key) {
			JsonPtr json(json_pack("{s:s,s:s,s:s,s:I}", "objid", d.objid.c_str(), "interface",
				d.interface_name.c_str(), "state", d.state.c_str(), "restarts",
				static_cast<json_int_t>(d.restarts)));
			sent = key;
			broadcast("state", json_text(json.get()));
		}
	}
	// State changes above go out at once; the whole table waits for the tick. Targets expire
	// first.
	if (now - last_tick_ >= tick_every) {
		last_tick_ = now;
		expire_targets(now);
		broadcast("devices", devices_json_locked());
	}
}

std::shared_ptr<SseClient> HttpModel::add_client(struct MHD_Connection *connection, int fd)
{
	auto client = std::make_shared<SseClient>();
	std::lock_guard<std::mutex> guard(lock_);
	JsonPtr recent(json_array());

	// Finished clients leave the list in broadcast, so one may still count towards the limit until
	// the next message is sent.
	if (clients_.size() >= max_clients) {
		return nullptr;
	}
	client->connection = connection;
	client->fd = fd;
	for (const std::string &line : recent_) {
		// A line that does not parse gives null, which the append refuses, so it is missing from
		// the hello.
		json_array_append_new(recent.get(), json_loadb(line.data(), line.size(), 0, nullptr));
	}
	// Targets are not expired here; one that is overdue is in the hello and is taken back by a
	// later "remove".
	std::string hello = "{\"devices\":" + devices_json_locked() + ",\"targets\":" + targets_json_locked() +
			    ",\"events\":" + json_text(recent.get()) + "}";
	(void)sse_push(*client, std::make_shared<const std::string>("retry: 1000\nevent: hello\ndata: " + hello + "\n\n"),
		client_queue_bytes * 4);
	// Listed only after the hello is queued, and still under lock_, so no broadcast can come
	// before the hello.
	clients_.push_back(client);
	clients_total_++;
	return client;
}

void HttpModel::close_clients()
{
	std::lock_guard<std::mutex> guard(lock_);

	// Clients are closed under the model's lock, so no broadcast runs in between; after the clear
	// a later one finds nobody to send to.
	for (const std::shared_ptr<SseClient> &client : clients_) {
		sse_close(*client);
	}
	clients_.clear();
}

std::string HttpModel::devices_json()
{
	std::lock_guard<std::mutex> guard(lock_);

	return devices_json_locked();
}

std::string HttpModel::devices_json_locked()
{
	JsonPtr all(json_array());
	auto now = std::chrono::steady_clock::now();

	for (const DeviceSnapshot &d : devices_) {
		const Rates &r = rates_[d.objid];
		json_t *settings = json_object();
		// "I" reads a json_int_t from the variable arguments, so the narrower or unsigned counters
		// must be cast. The rates are rounded to two decimals: 3.14159 becomes 3.14.
		json_t *item = json_pack("{s:s,s:s,s:s,s:I,s:I,s:I,s:f,s:f}", "objid", d.objid.c_str(), "interface",
			d.interface_name.c_str(), "state", d.state.c_str(), "restarts", static_cast<json_int_t>(d.restarts),
			"events", static_cast<json_int_t>(d.events), "frames", static_cast<json_int_t>(d.frames),
			"events_per_second", std::round(r.events_per_second * 100) / 100, "frames_per_second",
			std::round(r.frames_per_second * 100) / 100);

		for (const auto &[key, value] : d.settings) {
			json_object_set_new(settings, key.c_str(), json_string(value.c_str()));
		}
		// The _new calls take over the reference they are given, even on failure, so settings and
		// item need no release here.
		json_object_set_new(item, "settings", settings);
		// The default time_point marks a device without activity so far. Otherwise the seconds are
		// rounded to tenths, 12.34 to 12.3.
		json_object_set_new(item, "since_last", r.last_activity == std::chrono::steady_clock::time_point{}
			? json_null() : json_real(std::round(std::chrono::duration<double>(now - r.last_activity).count() * 10) / 10));
		if (!d.reason.empty()) {
			json_object_set_new(item, "reason", json_string(d.reason.c_str()));
		}
		if (d.restart_in >= 0) {
			json_object_set_new(item, "restart_in", json_integer(d.restart_in));
		}
		json_array_append_new(all.get(), item);
	}
	return json_text(all.get());
}

std::string HttpModel::targets_json()
{
	std::lock_guard<std::mutex> guard(lock_);

	// Expiring here too keeps overdue targets out of the answer between ticks; the page clients
	// get their "remove" messages from this call.
	expire_targets(std::chrono::steady_clock::now());
	return targets_json_locked();
}

std::string HttpModel::targets_json_locked()
{
	JsonPtr all(json_array());

	// Goes by the device table, so targets stored under an objid that is not in it are not listed.
	for (const DeviceSnapshot &d : devices_) {
		json_t *list = json_array();
		auto found = targets_.find(d.objid);

		if (found != targets_.end()) {
			for (const auto &[context, t] : found->second) {
				json_t *trail = json_array();
				// "id" is the first 8 characters of the context, or all of a shorter one.
				// json_pack copies the strings, so the temporary need only last for the call.
				json_t *item = json_pack("{s:s,s:s,s:f,s:f,s:s,s:s,s:s,s:f}", "id", context.substr(0, 8).c_str(),
					"context", context.c_str(), "lat", t.lat, "lng", t.lng, "type", t.type.c_str(),
					"type_confidence", t.type_confidence.c_str(), "target", t.target.c_str(), "time", t.time);

				// These three start at -1 in a Target, and a negative value is written as null.
				json_object_set_new(item, "confidence", t.confidence >= 0 ? json_real(t.confidence) : json_null());
				json_object_set_new(item, "speed", t.speed >= 0 ? json_real(t.speed) : json_null());
				json_object_set_new(item, "heading", t.heading >= 0 ? json_real(t.heading) : json_null());
				for (const auto &[lat, lng] : t.trail) {
					json_array_append_new(trail, json_pack("[f,f]", lat, lng));
				}
				json_object_set_new(item, "trail", trail);
				json_array_append_new(list, item);
			}
		}
		// expire_targets leaves a device's emptied map in place, so a device that once had a
		// target stays listed with an empty array. The list is released here because nothing has
		// taken it over.
		if (found == targets_.end() && d.interface_name != "Elta") {
			json_decref(list);
			continue; /* a device without targets and no radar: not on a map */
		}
		// "o" hands the references of the position and the list to the new object.
		json_array_append_new(all.get(), json_pack("{s:s,s:o,s:o}", "objid", d.objid.c_str(), "position",
			configured_position(d), "targets", list));
	}
	return json_text(all.get());
}

int HttpModel::health(std::string *text)
{
	std::lock_guard<std::mutex> guard(lock_);
	std::string down;

	// Until the first take_devices the table is empty, which would otherwise read as every device
	// running.
	if (!looked_) {
		*text = "starting\n";
		return 503;
	}
	for (const DeviceSnapshot &d : devices_) {
		// Any other state counts as down, "starting" and "stopped" included. An empty table, once
		// given, is "ok".
		if (d.state != "running") {
			down += d.objid + " " + d.interface_name + " " + d.state + (d.reason.empty() ? "" : " (" + d.reason + ")") + "\n";
		}
	}
	*text = down.empty() ? "ok\n" : down;
	return down.empty() ? 200 : 503;
}

std::string HttpModel::metrics_text()
{
	std::lock_guard<std::mutex> guard(lock_);
	std::string out;
	char line[1024];

	// The text format wants all lines of a metric in one group after its head, so each metric
	// loops over the sinks or devices anew.
	metric_head(out, "ozra_events_written_total", "counter", "Event lines written, per device and sink.");
	for (const EventLog::SinkCounts &sink : sinks_) {
		for (const auto &[objid, c] : sink.by_device) {
			snprintf(line, sizeof(line), "ozra_events_written_total{objid=\"%s\",sink=\"%s\"} %" PRIu64 "\n",
				label(objid).c_str(), label(sink.name).c_str(), c.written);
			out += line;
		}
	}
	metric_head(out, "ozra_events_dropped_total", "counter", "Event lines dropped, per device and sink.");
	for (const EventLog::SinkCounts &sink : sinks_) {
		for (const auto &[objid, c] : sink.by_device) {
			snprintf(line, sizeof(line), "ozra_events_dropped_total{objid=\"%s\",sink=\"%s\"} %" PRIu64 "\n",
				label(objid).c_str(), label(sink.name).c_str(), c.dropped());
			out += line;
		}
	}
	metric_head(out, "ozra_sink_queue_bytes", "gauge", "Bytes of event lines waiting in a sink's queue.");
	for (const EventLog::SinkCounts &sink : sinks_) {
		snprintf(line, sizeof(line), "ozra_sink_queue_bytes{sink=\"%s\"} %zu\n", label(sink.name).c_str(),
			sink.queued_bytes);
		out += line;
	}
	metric_head(out, "ozra_device_frames_total", "counter", "Frames delivered by a device (null frames not counted).");
	for (const DeviceSnapshot &d : devices_) {
		snprintf(line, sizeof(line), "ozra_device_frames_total{objid=\"%s\"} %" PRIu64 "\n", label(d.objid).c_str(),
			d.frames);
		out += line;
	}
	metric_head(out, "ozra_device_events_total", "counter", "Events pushed by a device.");
	for (const DeviceSnapshot &d : devices_) {
		snprintf(line, sizeof(line), "ozra_device_events_total{objid=\"%s\"} %" PRIu64 "\n", label(d.objid).c_str(),
			d.events);
		out += line;
	}
	metric_head(out, "ozra_device_restarts_total", "counter", "Times a device was created again after its start returned.");
	for (const DeviceSnapshot &d : devices_) {
		snprintf(line, sizeof(line), "ozra_device_restarts_total{objid=\"%s\"} %u\n", label(d.objid).c_str(),
			d.restarts);
		out += line;
	}
	metric_head(out, "ozra_device_state", "gauge", "A device's state: 1 for the state it is in, 0 for the others.");
	for (const DeviceSnapshot &d : devices_) {
		// A running device gives six lines, 1 for "running" and 0 for the rest, so a state that
		// was left falls to 0 instead of vanishing. The words must match those snapshot_devices
		// stores; a state not in the list gives six zeros.
		for (const char *word : state_words) {
			snprintf(line, sizeof(line), "ozra_device_state{objid=\"%s\",state=\"%s\"} %d\n",
				label(d.objid).c_str(), word, d.state == word ? 1 : 0);
			out += line;
		}
	}
	metric_head(out, "ozra_http_clients", "gauge", "Page clients connected to the event stream.");
	out += "ozra_http_clients " + std::to_string(clients_.size()) + "\n";
	metric_head(out, "ozra_http_clients_total", "counter", "Page clients that connected to the event stream.");
	out += "ozra_http_clients_total " + std::to_string(clients_total_) + "\n";
	metric_head(out, "ozra_http_slow_clients_disconnected_total", "counter",
		"Page clients disconnected because they did not read their events in time.");
	out += "ozra_http_slow_clients_disconnected_total " + std::to_string(slow_disconnects_) + "\n";
	metric_head(out, "ozra_http_requests_total", "counter", "HTTP requests served.");
	// requests is atomic, so the server's threads can count without taking lock_.
	out += "ozra_http_requests_total " + std::to_string(requests.load()) + "\n";
	metric_head(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
	snprintf(line, sizeof(line), "process_start_time_seconds %.3f\n", process_start_time);
	out += line;
	metric_head(out, "ozra_build_info", "gauge", "The program's version, as a label; always 1.");
	out += "ozra_build_info{version=\"" + label(OZRA_VERSION) + "\"} 1\n";
	return out;
}

} // namespace ozra_program
