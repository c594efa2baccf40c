/*
 * The audit log: entries, their classifiers, witnesses and snapshot
 * requests, and delivery of pushed entries to subscribers.
 *
 * An entry is a reference-counted object whose data is the one record of
 * the event, an ozra_host::AuditEntry, built in place as the plug-in adds
 * to it. A classifier's value is the JSON text formatted by the caller; it
 * is checked once, when added, and a text that does not parse is logged as
 * an error and kept as a JSON string holding that text. The same check
 * tells whether the text can go into the event line as it stands; when it
 * cannot (blanks, escapes, reals), jansson's compact form of it is kept
 * beside it, so that writing the line parses nothing again.
 *
 * ozra_auditlog_push stamps the record, counts it (in total, and on the
 * device whose object id it carries) and calls each subscriber on the
 * pushing thread with the record itself. No JSON is written on that path:
 * the line is encoded when the first subscriber asks for it, and the
 * others share it. A record that a push is still handing out (the same
 * entry pushed again from another thread or from inside a subscriber) is
 * not touched: that push hands out a copy. No lock is held
 * while a subscriber runs: the push copies the list under the lock and
 * marks each subscriber busy only for its own call, so a slow subscriber
 * holds up neither other pushes, nor subscribe, nor another subscriber's
 * unsubscribe. unsubscribe_audit takes the subscriber off the list and then
 * waits for the calls already under way to that one subscriber, so after it
 * returns the subscriber is never called again. A subscriber must not
 * unsubscribe from inside its own call (refused, logged): that wait would
 * never end.
 */
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <jansson.h>

#include "host_api.h"
#include "internal.h"

struct ozra_auditentry {
	ozra_host::AuditEntry record;
	std::mutex push_lock;   /* pushes_underway, and record.pushed_at while a push stamps it */
	int pushes_underway = 0;
};

struct audit_subscriber {
	int token;
	ozra_host::AuditSubscriber fn;
	int calls = 0;        /* calls under way, under subscribers_lock */
	bool removed = false; /* unsubscribed: no new call starts, under subscribers_lock */
};

using audit_subscriber_ptr = std::shared_ptr<audit_subscriber>;

static std::mutex subscribers_lock;
static std::condition_variable subscribers_idle; /* a subscriber's calls reached 0 */
static std::vector<audit_subscriber_ptr> subscribers;
static int next_token = 1;
static thread_local int tl_in_subscriber = 0;

static std::atomic<uint64_t> pushed_total{0};

static json_t *json_text(const std::string &text)
{
	return ozra_host_json_text(text.data(), text.size());
}

static void auditentry_destructor(void *obj)
{
	static_cast<ozra_auditentry *>(obj)->~ozra_auditentry();
}

struct ozra_auditentry *ozra_auditentry_alloc2(const char *objid, enum ozra_audit_source source,
	int code, const char *context, struct timeval created)
{
	void *mem;
	ozra_auditentry *e;

	mem = __ao2_alloc(sizeof(ozra_auditentry), auditentry_destructor, AO2_ALLOC_OPT_LOCK_MUTEX,
		"audit entry", OZRA_CALLER);
	if (mem == nullptr) {
		return nullptr;
	}

	e = new (mem) ozra_auditentry;
	try {
		e->record.objid = objid != nullptr ? objid : "";
		e->record.context = context != nullptr ? context : "";
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Audit entry of '%s': out of memory\n",
			objid != nullptr ? objid : "");
		__ao2_ref(e, -1, "audit entry not made", OZRA_CALLER);
		return nullptr;
	}
	e->record.source = source;
	e->record.code = code;
	e->record.created = created;
	return e;
}

/*
 * Adds the classifier of the formatted value text to the record: the text
 * itself when it is JSON, else (logged) a JSON string holding it; and the
 * compact form the event line writes when that differs from what is kept.
 * Throws std::bad_alloc, leaving the record as it was.
 */
static void add_classifier(ozra_host::AuditEntry &record, const char *name, const std::string &text)
{
	ozra_host::AuditClassifier &c = record.classifiers.emplace_back();
	std::string line_value;
	json_error_t err;
	json_t *parsed;
	bool compact;

	try {
		c.name = name;
		if (ozra_host_json_check(text.data(), text.size(), &compact)) {
			c.value_json = text;
			if (!compact) {
				line_value = ozra_host_json_dump(
					json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr));
			}
		} else if ((parsed = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err)) != nullptr) {
			c.value_json = text;
			line_value = ozra_host_json_dump(parsed);
		} else {
			ozra_log(OZRA_LOG_ERROR, "Classifier '%s' is not valid JSON (%s at %d): %s\n", name,
				err.text, err.position, text.c_str());
			c.value_json = ozra_host_json_dump(json_text(text));
			if (c.value_json.empty()) {
				c.value_json = "\"\"";
			}
		}
		if (!line_value.empty() && line_value != c.value_json) {
			record.line_values.emplace_back(record.classifiers.size() - 1, std::move(line_value));
		}
	} catch (...) {
		record.classifiers.pop_back();
		throw;
	}
}

int ozra_auditentry_add_classifier2(struct ozra_auditentry *e, const char *name, const char *fmt,
	...)
{
	std::string text;
	va_list ap;
	bool formatted;

	if (e == nullptr || name == nullptr || fmt == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Classifier without an entry, a name or a value\n");
		return -1;
	}

	va_start(ap, fmt);
	formatted = ozra_host_format(&text, fmt, ap);
	va_end(ap);
	if (!formatted) {
		ozra_log(OZRA_LOG_ERROR, "Classifier '%s': cannot format its value\n", name);
		return -1;
	}

	try {
		add_classifier(e->record, name, text);
		forget_line(e->record);
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Classifier '%s': out of memory\n", name);
		return -1;
	}
	return 0;
}

int ozra_auditentry_add_witness(struct ozra_auditentry *e, const char *objid)
{
	if (e == nullptr || objid == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Witness without an entry or an object id\n");
		return -1;
	}
	try {
		e->record.witnesses.emplace_back(objid);
		forget_line(e->record);
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Witness '%s': out of memory\n", objid);
		return -1;
	}
	return 0;
}

int ozra_auditentry_add_snapshot_w_retry(struct ozra_auditentry *e, const char *objid, int retry)
{
	if (e == nullptr || objid == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Snapshot request without an entry or an object id\n");
		return -1;
	}
	try {
		e->record.snapshots.emplace_back(objid, retry);
		forget_line(e->record);
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Snapshot request '%s': out of memory\n", objid);
		return -1;
	}
	return 0;
}

/* This thread is inside a subscriber while it lives, also when a subscriber throws. */
struct subscriber_scope {
	subscriber_scope() { tl_in_subscriber++; }
	~subscriber_scope() { tl_in_subscriber--; }
	subscriber_scope(const subscriber_scope &) = delete;
	subscriber_scope &operator=(const subscriber_scope &) = delete;
};

/*
 * One subscriber marked busy for the length of one call, also when it
 * throws; not live when it was unsubscribed since the list was taken.
 */
class subscriber_call {
public:
	explicit subscriber_call(const audit_subscriber_ptr &s) : s_(s)
	{
		std::lock_guard<std::mutex> guard(subscribers_lock);

		live_ = !s_->removed;
		if (live_) {
			s_->calls++;
		}
	}
	~subscriber_call()
	{
		if (!live_) {
			return;
		}
		{
			std::lock_guard<std::mutex> guard(subscribers_lock);
			s_->calls--;
		}
		subscribers_idle.notify_all();
	}
	subscriber_call(const subscriber_call &) = delete;
	subscriber_call &operator=(const subscriber_call &) = delete;

	bool live() const { return live_; }

private:
	const audit_subscriber_ptr &s_;
	bool live_ = false;
};

/*
 * Calls every subscriber with the record, without holding the lock during
 * the calls: each subscriber is busy only while it is called, so a slow one
 * holds up nobody's unsubscribe but its own. Throws what a subscriber
 * throws.
 */
static void deliver_entry(const ozra_host::AuditEntry &record)
{
	std::vector<audit_subscriber_ptr> current;

	{
		std::lock_guard<std::mutex> guard(subscribers_lock);
		if (subscribers.empty()) {
			return;
		}
		current = subscribers;
	}

	subscriber_scope scope;

	for (const audit_subscriber_ptr &s : current) {
		subscriber_call call(s);

		if (call.live()) {
			s->fn(record);
		}
	}
}

/*
 * Stamps the entry's record and hands it to the subscribers, or a stamped
 * copy of it while another push of the same entry is still handing it out.
 * Throws what the copy or a subscriber throws.
 */
static void push_record(ozra_auditentry *e, std::chrono::steady_clock::time_point now)
{
	std::unique_ptr<ozra_host::AuditEntry> copy;

	{
		std::lock_guard<std::mutex> guard(e->push_lock);

		if (e->pushes_underway > 0) {
			copy = std::make_unique<ozra_host::AuditEntry>(e->record);
			copy->pushed_at = now;
		} else {
			e->pushes_underway++;
			e->record.pushed_at = now;
		}
	}
	if (copy != nullptr) {
		deliver_entry(*copy);
		return;
	}

	struct underway_end {
		ozra_auditentry *e;
		~underway_end()
		{
			std::lock_guard<std::mutex> guard(e->push_lock);
			e->pushes_underway--;
		}
	} end{e};

	deliver_entry(e->record);
}

int ozra_auditlog_push(struct ozra_auditentry *e)
{
	std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
	int res = 0;

	if (e == nullptr || __ao2_ref(e, +1, "audit log", OZRA_CALLER) < 0) {
		ozra_log(OZRA_LOG_ERROR, "Push of an invalid audit entry\n");
		return -1;
	}

	pushed_total.fetch_add(1, std::memory_order_relaxed);
	ozra_host_count_device_event(e->record.objid);
	try {
		push_record(e, now);
	} catch (const std::exception &ex) {
		ozra_log(OZRA_LOG_ERROR, "Audit entry of '%s' not delivered: %s\n",
			e->record.objid.c_str(), ex.what());
		res = -1;
	} catch (...) {
		ozra_log(OZRA_LOG_ERROR, "Audit entry of '%s' not delivered: a subscriber threw\n",
			e->record.objid.c_str());
		res = -1;
	}

	__ao2_ref(e, -1, "audit log", OZRA_CALLER);
	return res;
}

namespace ozra_host {

/* The record changed: its line is encoded again when next asked for. */
void forget_line(AuditEntry &entry)
{
	entry.line_.line.reset();
}

/*
 * The record as one compact JSON object, members in this order, written as
 * jansson writes them: strings through ozra_host_json_append_string, each
 * classifier's value as its check left it.
 */
static std::string encode_line(const AuditEntry &e)
{
	std::string out;

	out.reserve(256 + 64 * e.classifiers.size());
	out += "{\"objid\":";
	ozra_host_json_append_string(&out, e.objid);
	out += ",\"source\":" + std::to_string(e.source);
	out += ",\"code\":" + std::to_string(e.code);
	out += ",\"context\":";
	ozra_host_json_append_string(&out, e.context);
	out += ",\"created\":{\"sec\":" + std::to_string(e.created.tv_sec);
	out += ",\"usec\":" + std::to_string(e.created.tv_usec) + "}";
	out += ",\"classifiers\":[";
	auto other = e.line_values.begin();
	for (size_t i = 0; i < e.classifiers.size(); i++) {
		const AuditClassifier &c = e.classifiers[i];

		out += i == 0 ? "{\"name\":" : ",{\"name\":";
		ozra_host_json_append_string(&out, c.name);
		out += ",\"value\":";
		if (other != e.line_values.end() && other->first == i) {
			out += other->second;
			++other;
		} else {
			out += c.value_json;
		}
		out += '}';
	}
	out += "],\"witnesses\":[";
	for (size_t i = 0; i < e.witnesses.size(); i++) {
		if (i != 0) {
			out += ',';
		}
		ozra_host_json_append_string(&out, e.witnesses[i]);
	}
	out += "],\"snapshots\":[";
	for (size_t i = 0; i < e.snapshots.size(); i++) {
		out += i == 0 ? "{\"objid\":" : ",{\"objid\":";
		ozra_host_json_append_string(&out, e.snapshots[i].first);
		out += ",\"retry\":" + std::to_string(e.snapshots[i].second) + "}";
	}
	out += "]}";
	return out;
}

const AuditLinePtr &AuditEntry::line() const
{
	if (line_.line == nullptr) {
		auto made = std::make_shared<AuditLine>();

		made->objid = objid;
		made->json = encode_line(*this);
		line_.line = std::move(made);
	}
	return line_.line;
}

std::string AuditEntry::to_json() const
{
	return line()->json;
}

int subscribe_audit(AuditSubscriber subscriber)
{
	auto entry = std::make_shared<audit_subscriber>();
	std::lock_guard<std::mutex> guard(subscribers_lock);

	entry->token = next_token++;
	entry->fn = std::move(subscriber);
	subscribers.push_back(entry);
	return entry->token;
}

void unsubscribe_audit(int token)
{
	audit_subscriber_ptr gone;

	if (tl_in_subscriber > 0) {
		ozra_log(OZRA_LOG_ERROR, "unsubscribe_audit called from inside a subscriber; refused\n");
		return;
	}

	std::unique_lock<std::mutex> guard(subscribers_lock);
	for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
		if ((*it)->token == token) {
			gone = *it;
			gone->removed = true;
			subscribers.erase(it);
			break;
		}
	}
	if (gone != nullptr) {
		subscribers_idle.wait(guard, [&gone] { return gone->calls == 0; });
	}
}

uint64_t audit_pushed_count()
{
	return pushed_total.load();
}

} // namespace ozra_host
