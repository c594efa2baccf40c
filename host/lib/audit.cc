/*
 * The audit log: entries, their classifiers, witnesses and snapshot
 * requests, and delivery of pushed entries to subscribers.
 *
 * An entry is a reference-counted object whose data is a C++ record built
 * in place. A classifier's value is the JSON text formatted by the caller;
 * it is checked with jansson when added, and a text that does not parse is
 * logged as an error and kept as a JSON string holding that text.
 *
 * ozra_auditlog_push counts the entry (in total and per object id) and,
 * only when someone subscribed, copies it into an ozra_host::AuditEntry and
 * calls each subscriber on the pushing thread. No JSON is written on that
 * path: AuditEntry::to_json does it when a subscriber asks. No lock is held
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
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <jansson.h>

#include "host_api.h"
#include "internal.h"

struct audit_classifier {
	std::string name;
	std::string value_json; /* valid JSON text */
};

struct ozra_auditentry {
	std::string objid;
	int source = 0;
	int code = 0;
	std::string context;
	struct timeval created {};
	std::vector<audit_classifier> classifiers;
	std::vector<std::string> witnesses;
	std::vector<std::pair<std::string, int>> snapshots;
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

static std::mutex counts_lock;
static uint64_t pushed_total = 0;
static std::unordered_map<std::string, uint64_t> pushed_by_objid;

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
		e->objid = objid != nullptr ? objid : "";
		e->context = context != nullptr ? context : "";
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Audit entry of '%s': out of memory\n",
			objid != nullptr ? objid : "");
		__ao2_ref(e, -1, "audit entry not made", OZRA_CALLER);
		return nullptr;
	}
	e->source = source;
	e->code = code;
	e->created = created;
	return e;
}

/* The JSON text to keep for a classifier's formatted value. */
static std::string classifier_value(const char *name, const std::string &text)
{
	json_error_t err;
	json_t *parsed;
	std::string kept;

	if (ozra_host_json_is_valid(text.data(), text.size())) {
		return text;
	}
	parsed = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err);
	if (parsed != nullptr) {
		json_decref(parsed);
		return text;
	}

	ozra_log(OZRA_LOG_ERROR, "Classifier '%s' is not valid JSON (%s at %d): %s\n", name,
		err.text, err.position, text.c_str());
	kept = ozra_host_json_dump(json_text(text));
	return !kept.empty() ? kept : "\"\"";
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
		e->classifiers.push_back({name, classifier_value(name, text)});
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
		e->witnesses.emplace_back(objid);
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
		e->snapshots.emplace_back(objid, retry);
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Snapshot request '%s': out of memory\n", objid);
		return -1;
	}
	return 0;
}

static ozra_host::AuditEntry audit_copy(const ozra_auditentry *e,
	std::chrono::steady_clock::time_point pushed_at)
{
	ozra_host::AuditEntry out;

	out.objid = e->objid;
	out.source = e->source;
	out.code = e->code;
	out.context = e->context;
	out.created = e->created;
	for (const audit_classifier &c : e->classifiers) {
		out.classifiers.push_back({c.name, c.value_json});
	}
	out.witnesses = e->witnesses;
	out.snapshots = e->snapshots;
	out.pushed_at = pushed_at;
	return out;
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
 * Calls every subscriber with a copy of e, without holding the lock during
 * the calls: each subscriber is busy only while it is called, so a slow one
 * holds up nobody's unsubscribe but its own. Throws what the copy or a
 * subscriber throws.
 */
static void deliver_entry(const ozra_auditentry *e, std::chrono::steady_clock::time_point now)
{
	std::vector<audit_subscriber_ptr> current;

	{
		std::lock_guard<std::mutex> guard(subscribers_lock);
		if (subscribers.empty()) {
			return;
		}
		current = subscribers;
	}

	ozra_host::AuditEntry copy = audit_copy(e, now);
	subscriber_scope scope;

	for (const audit_subscriber_ptr &s : current) {
		subscriber_call call(s);

		if (call.live()) {
			s->fn(copy);
		}
	}
}

int ozra_auditlog_push(struct ozra_auditentry *e)
{
	std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
	int res = 0;

	if (e == nullptr || __ao2_ref(e, +1, "audit log", OZRA_CALLER) < 0) {
		ozra_log(OZRA_LOG_ERROR, "Push of an invalid audit entry\n");
		return -1;
	}

	try {
		{
			std::lock_guard<std::mutex> guard(counts_lock);
			pushed_total++;
			pushed_by_objid[e->objid]++;
		}
		deliver_entry(e, now);
	} catch (const std::exception &ex) {
		ozra_log(OZRA_LOG_ERROR, "Audit entry of '%s' not delivered: %s\n", e->objid.c_str(),
			ex.what());
		res = -1;
	} catch (...) {
		ozra_log(OZRA_LOG_ERROR, "Audit entry of '%s' not delivered: a subscriber threw\n",
			e->objid.c_str());
		res = -1;
	}

	__ao2_ref(e, -1, "audit log", OZRA_CALLER);
	return res;
}

uint64_t ozra_host_audit_count_for(const std::string &objid)
{
	std::lock_guard<std::mutex> guard(counts_lock);
	auto it = pushed_by_objid.find(objid);

	return it != pushed_by_objid.end() ? it->second : 0;
}

namespace ozra_host {

std::string AuditEntry::to_json() const
{
	json_t *root = json_object();
	json_t *created_obj = json_object();
	json_t *classifiers_arr = json_array();
	json_t *witnesses_arr = json_array();
	json_t *snapshots_arr = json_array();

	json_object_set_new(root, "objid", json_text(objid));
	json_object_set_new(root, "source", json_integer(source));
	json_object_set_new(root, "code", json_integer(code));
	json_object_set_new(root, "context", json_text(context));
	json_object_set_new(created_obj, "sec", json_integer(created.tv_sec));
	json_object_set_new(created_obj, "usec", json_integer(created.tv_usec));
	json_object_set_new(root, "created", created_obj);

	for (const AuditClassifier &c : classifiers) {
		json_t *item = json_object();
		json_t *value = json_loadb(c.value_json.data(), c.value_json.size(), JSON_DECODE_ANY,
			nullptr);

		json_object_set_new(item, "name", json_text(c.name));
		json_object_set_new(item, "value", value != nullptr ? value : json_text(c.value_json));
		json_array_append_new(classifiers_arr, item);
	}
	json_object_set_new(root, "classifiers", classifiers_arr);

	for (const std::string &w : witnesses) {
		json_array_append_new(witnesses_arr, json_text(w));
	}
	json_object_set_new(root, "witnesses", witnesses_arr);

	for (const auto &[snap_objid, retry] : snapshots) {
		json_t *item = json_object();

		json_object_set_new(item, "objid", json_text(snap_objid));
		json_object_set_new(item, "retry", json_integer(retry));
		json_array_append_new(snapshots_arr, item);
	}
	json_object_set_new(root, "snapshots", snapshots_arr);
	return ozra_host_json_dump(root);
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
	std::lock_guard<std::mutex> guard(counts_lock);

	return pushed_total;
}

} // namespace ozra_host
