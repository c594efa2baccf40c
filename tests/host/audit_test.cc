/* Audit entries, their delivery to subscribers and their JSON Lines record. */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <jansson.h>

#include "host_test.h"

namespace {

/* Subscribes for the life of the object and keeps what arrives. */
class Collector {
public:
	// The subscription is made in the body, when lock_ and entries_ already exist, because a push
	// on another thread could call back at once. The callback holds this, so the object must stay
	// at one address; deleting the copy operations keeps a second object from releasing the same
	// token.
	Collector()
	{
		token_ = ozra_host::subscribe_audit([this](const ozra_host::AuditEntry &e) {
			// The callback runs on whichever thread pushes, so entries_ is written and read only
			// under lock_.
			std::lock_guard<std::mutex> guard(lock_);
			// Stores a copy, which lets a test drop its ozra_auditentry after the push and still
			// inspect what was delivered.
			entries_.push_back(e);
		});
	}
	// Runs before the members are destroyed. Unsubscribing waits for a call in progress, so no
	// callback can touch lock_ or entries_ afterwards.
	~Collector() { ozra_host::unsubscribe_audit(token_); }
	Collector(const Collector &) = delete;
	Collector &operator=(const Collector &) = delete;

	std::vector<ozra_host::AuditEntry> entries()
	{
		std::lock_guard<std::mutex> guard(lock_);
		// The copy is made while the lock is held; the caller then reads its own vector without
		// locking.
		return entries_;
	}

private:
	int token_;
	std::mutex lock_;
	std::vector<ozra_host::AuditEntry> entries_;
};

// A fixed time makes the "created" member predictable: sec 1700000000 and usec 123456.
const struct timeval created_at = {1700000000, 123456};

} // namespace

using Audit = HostTest;

TEST_F(Audit, PushDeliversEverythingInOrder)
{
	Collector c;
	// Earlier tests in the same process may have pushed too, so only the difference from this
	// start value is checked.
	uint64_t pushed = ozra_host::audit_pushed_count();
	ozra_auditentry *e = ozra_auditentry_alloc2("00a1", OZRA_AUDIT_SOURCE_SENSOR, 81,
		"5e1c0a3e-8d6b-11ee-9d6b-0b4a1c2d3e4f", created_at);

	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ozra_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}"), 0);
	// The format is expanded first and the result is then read as JSON: 32.5 through %.6f becomes
	// the string "32.500000", while the %d below yields a bare 7 that stays a number in the line.
	EXPECT_EQ(ozra_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 32.5), 0);
	EXPECT_EQ(ozra_auditentry_add_classifier2(e, "count", "%d", 7), 0);
	EXPECT_EQ(ozra_auditentry_add_witness(e, "00a2"), 0);
	EXPECT_EQ(ozra_auditentry_add_snapshot_w_retry(e, "00a2", 0), 0);
	EXPECT_EQ(ozra_auditentry_add_witness(e, "00a3"), 0);
	EXPECT_EQ(ozra_auditentry_add_snapshot_w_retry(e, "00a3", 2), 0);
	EXPECT_EQ(ozra_auditlog_push(e), 0);
	// The push does not use up the caller's reference, so the test has to release its own.
	ao2_t_ref(e, -1, "pushed");

	EXPECT_EQ(ozra_host::audit_pushed_count(), pushed + 1);
	auto entries = c.entries();
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0].objid, "00a1");
	EXPECT_EQ(entries[0].source, OZRA_AUDIT_SOURCE_SENSOR);
	EXPECT_EQ(entries[0].code, 81);
	// Compares the whole line, which pins the order of the members, the absence of white space and
	// the nesting of classifier values as JSON instead of as quoted text.
	EXPECT_EQ(entries[0].to_json(),
		"{\"objid\":\"00a1\",\"source\":3,\"code\":81,"
		"\"context\":\"5e1c0a3e-8d6b-11ee-9d6b-0b4a1c2d3e4f\","
		"\"created\":{\"sec\":1700000000,\"usec\":123456},"
		"\"classifiers\":[{\"name\":\"EVENT-SOURCE\",\"value\":{\"value\":\"sensor\"}},"
		"{\"name\":\"GEO-lat\",\"value\":{\"value\":\"32.500000\"}},"
		"{\"name\":\"count\",\"value\":7}],"
		"\"witnesses\":[\"00a2\",\"00a3\"],"
		"\"snapshots\":[{\"objid\":\"00a2\",\"retry\":0},{\"objid\":\"00a3\",\"retry\":2}]}");
}

TEST_F(Audit, ClassifierValuesKeepTheirJson)
{
	// Text that parses is kept as it is; anything else is kept whole as one JSON string and
	// logged. With {"value":%s} and abc, the text {"value":abc} does not parse, so it is stored
	// quoted with its inner quotes escaped. The number rows mark the limits: 9223372036854775807
	// still fits a signed 64-bit integer and stays a number, -9223372036854775809 is one too low
	// and becomes a string, as does 1e999, which is too large for a double.
	static const struct {
		const char *fmt;
		// Null only in the row whose format has no conversion, where the extra argument is
		// ignored.
		const char *arg;
		const char *kept;
		bool logged;
	} cases[] = {
		{"{\"text\":\"%s\"}", "MAN", "{\"text\":\"MAN\"}", false},
		{"\"%s\"", "plain", "\"plain\"", false},
		{"[%s]", "1,2", "[1,2]", false},
		{"%s", "null", "null", false},
		{"{\"value\":%s}", "abc", "\"{\\\"value\\\":abc}\"", true},
		{"%s", "", "\"\"", true},
		{"{\"text\":\"%s\"}", "say \"hi\"", "\"{\\\"text\\\":\\\"say \\\"hi\\\"\\\"}\"", true},
		{"{\"a\":[true,false,null,-1,\"\\n\"]}", nullptr, "{\"a\":[true,false,null,-1,\"\\n\"]}",
			false},
		{"\"%s\"", "a\\u0000b", "\"\\\"a\\\\u0000b\\\"\"", true},
		{"[1,%s]", "", "\"[1,]\"", true},
		{"{\"a\":1}%s", " x", "\"{\\\"a\\\":1} x\"", true},
		{"%s", "9223372036854775807", "9223372036854775807", false},
		{"[%s]", "-9223372036854775808", "[-9223372036854775808]", false},
		{"%s", "123456789012345678901234567890", "\"123456789012345678901234567890\"", true},
		{"[%s]", "-9223372036854775809", "\"[-9223372036854775809]\"", true},
		{"%s", "1e999", "\"1e999\"", true},
		{"{\"v\":%s}", "-2.5E+400", "\"{\\\"v\\\":-2.5E+400}\"", true},
	};

	for (const auto &tc : cases) {
		// A new capture and a new collector in each pass keep the log count and the entry count
		// down to a single case.
		LogCapture log;
		Collector c;
		ozra_auditentry *e = ozra_auditentry_alloc2("00b1", OZRA_AUDIT_SOURCE_CAMERA, 1, "", created_at);

		EXPECT_EQ(ozra_auditentry_add_classifier2(e, "message", tc.fmt, tc.arg), 0) << tc.fmt;
		ozra_auditlog_push(e);
		ao2_t_ref(e, -1, "pushed");

		auto entries = c.entries();
		ASSERT_EQ(entries.size(), 1u);
		ASSERT_EQ(entries[0].classifiers.size(), 1u);
		EXPECT_EQ(entries[0].classifiers[0].value_json, tc.kept) << tc.fmt << " " << tc.arg;
		EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "not valid JSON"), tc.logged ? 1u : 0u) << tc.arg;
		std::string line = entries[0].to_json();
		// The stored value must reach the line unchanged, without being quoted or escaped a second
		// time.
		EXPECT_NE(line.find(std::string("\"value\":") + tc.kept), std::string::npos) << line;
	}
}

TEST_F(Audit, TextsThatAreNotUtf8StillGiveValidJson)
{
	Collector c;
	// The bytes 0xff and 0xfe never occur in UTF-8, and 0xe9 starts a sequence that is not
	// continued. The object id, the context and, below, a classifier value thus each bring their
	// own broken text.
	ozra_auditentry *e = ozra_auditentry_alloc2("\xff\xfe", OZRA_AUDIT_SOURCE_CAMERA, 1, "ctx\xe9",
		created_at);
	LogCapture log;

	ozra_auditentry_add_classifier2(e, "bad", "\"%s\"", "\xc3");
	ozra_auditlog_push(e);
	ao2_t_ref(e, -1, "pushed");

	auto entries = c.entries();
	ASSERT_EQ(entries.size(), 1u);
	std::string line = entries[0].to_json();
	// Parsing the line back is the check: a raw invalid byte left anywhere in it would make the
	// load fail.
	ozra_json *parsed = ozra_json_load_string(line.c_str(), nullptr);
	EXPECT_NE(parsed, nullptr) << line;
	ozra_json_unref(parsed);
}

/* The line as jansson writes the entry's document, built from the record's own texts. */
static std::string line_by_jansson(const ozra_host::AuditEntry &e)
{
	// json_stringn returns null for text that is not valid UTF-8. Each byte is then taken as the
	// code point of the same number and encoded again: 0xff gives 0xc0 | 3 = 0xc3 and 0x80 | 0x3f
	// = 0xbf, the UTF-8 form of U+00FF. Bytes below 0x80 stay single.
	auto text = [](const std::string &t) {
		json_t *s = json_stringn(t.data(), t.size());
		std::string utf8;

		if (s != nullptr) {
			return s;
		}
		for (unsigned char c : t) {
			utf8 += c < 0x80 ? std::string(1, static_cast<char>(c))
					 : std::string{static_cast<char>(0xc0 | (c >> 6)),
						   static_cast<char>(0x80 | (c & 0x3f))};
		}
		return json_stringn(utf8.data(), utf8.size());
	};
	json_t *root = json_object();
	json_t *classifiers = json_array();
	json_t *witnesses = json_array();
	json_t *snapshots = json_array();

	// Members are dumped in the order they are set, so this order has to match the one to_json
	// writes. The _new calls take over the reference of each value, which is why only root is
	// released at the end.
	json_object_set_new(root, "objid", text(e.objid));
	json_object_set_new(root, "source", json_integer(e.source));
	json_object_set_new(root, "code", json_integer(e.code));
	json_object_set_new(root, "context", text(e.context));
	json_object_set_new(root, "created", json_pack("{s:I,s:I}", "sec",
		static_cast<json_int_t>(e.created.tv_sec), "usec", static_cast<json_int_t>(e.created.tv_usec)));
	for (const auto &c : e.classifiers) {
		// JSON_DECODE_ANY admits a bare 7 or "text" at the top level, where jansson otherwise
		// accepts only an array or an object.
		json_t *value = json_loadb(c.value_json.data(), c.value_json.size(), JSON_DECODE_ANY, nullptr);

		// json_pack fails on a null value, so a placeholder string takes its place and a value
		// that does not parse shows up as a readable difference.
		json_array_append_new(classifiers, json_pack("{s:o,s:o}", "name", text(c.name), "value",
			value != nullptr ? value : json_string("unparsed")));
	}
	json_object_set_new(root, "classifiers", classifiers);
	for (const auto &w : e.witnesses) {
		json_array_append_new(witnesses, text(w));
	}
	json_object_set_new(root, "witnesses", witnesses);
	for (const auto &[objid, retry] : e.snapshots) {
		json_array_append_new(snapshots, json_pack("{s:o,s:i}", "objid", text(objid), "retry", retry));
	}
	json_object_set_new(root, "snapshots", snapshots);
	char *dumped = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
	// A failed dump gives an empty string, which fails the comparison instead of reading through a
	// null pointer.
	std::string out = dumped != nullptr ? dumped : "";

	free(dumped);
	json_decref(root);
	return out;
}

/*
 * The line is written without parsing a classifier again, yet it is byte
 * for byte what jansson writes of the same document: texts kept as they
 * stand when they are compact, their compact form otherwise.
 */
TEST_F(Audit, LineIsWhatJanssonWritesOfTheEntry)
{
	// Mixes compact texts with ones jansson rewrites: white space is dropped, and {"a":1,"a":2}
	// comes out as {"a":2} because the last duplicate wins. The values abc and the lone byte 0xff
	// are the two that do not parse.
	static const char *const values[] = {
		"{\"value\":\"31.995508\"}", "{\"a\": 1}", " 7 ", "{\"a\":1,\"a\":2}", "{\"a\":{\"a\":1},\"b\":1}",
		"[0.1,1e3,-2.5E-3]", "-0", "[-0.0,0,-1]", "\"a\\/b\"", "\"\\u0041\\u001f\\u00e9\"",
		"\"\xc3\xa9t\xc3\xa9\"", "\"tab\\t\\\"q\\\" back\\\\\"", "\"\x7f\"", "abc", "\"\xff\"",
		"{\"k0\":0,\"k1\":1,\"k2\":2,\"k3\":3,\"k4\":4,\"k5\":5,\"k6\":6,\"k7\":7,\"k8\":8,"
		"\"k9\":9,\"k10\":10,\"k11\":11,\"k12\":12,\"k13\":13,\"k14\":14,\"k15\":15,\"k16\":16}",
		"{\"x\":{\"y\":[true,false,null,{}],\"z\":[]}}", "9223372036854775807", "123456789012345678",
	};
	static const char *const texts[] = {"00a1", "say \"hi\"\\", "line\nbreak\x01", "caf\xc3\xa9",
		"\xff\xfe", "del\x7f"};
	LogCapture log;
	Collector c;

	for (const char *t : texts) {
		// The same text serves as object id, context, classifier name, witness and snapshot id, so
		// every place that writes a text meets each kind of escaping. The negative code and retry
		// cover signed numbers.
		ozra_auditentry *e = ozra_auditentry_alloc2(t, OZRA_AUDIT_SOURCE_SENSOR, -5, t, created_at);

		for (const char *v : values) {
			EXPECT_EQ(ozra_auditentry_add_classifier2(e, t, "%s", v), 0) << v;
		}
		ozra_auditentry_add_witness(e, t);
		ozra_auditentry_add_snapshot_w_retry(e, t, -1);
		ozra_auditlog_push(e);
		ao2_t_ref(e, -1, "pushed");
	}
	auto entries = c.entries();
	ASSERT_EQ(entries.size(), std::size(texts));
	for (const auto &e : entries) {
		EXPECT_EQ(e.to_json(), line_by_jansson(e));
		// value_json keeps the pushed text even when it is not compact: " 7 " is still stored with
		// its blanks, and only the line shortens it to 7. The two values that do not parse must
		// differ, since they were turned into strings.
		for (size_t i = 0; i < std::size(values); i++) {
			EXPECT_EQ(e.classifiers[i].value_json == values[i], strcmp(values[i], "abc") != 0
				&& strcmp(values[i], "\"\xff\"") != 0) << values[i];
		}
	}
}

/* A push hands out the record it was given; adding to the entry after a push gives a new line. */
TEST_F(Audit, EntryChangedAfterAPushIsEncodedAgain)
{
	std::vector<std::string> lines;
	std::vector<ozra_host::AuditLinePtr> kept;
	// The vectors need no lock, as both pushes happen on this thread and the subscriber is called
	// within the push.
	int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
		lines.push_back(e.to_json());
		// The pointer holds on to the line of this push beyond the call, so it can be compared
		// after the entry has changed.
		kept.push_back(e.line());
	});
	ozra_auditentry *e = ozra_auditentry_alloc2("00e1", OZRA_AUDIT_SOURCE_SENSOR, 81, "", created_at);

	ozra_auditentry_add_classifier2(e, "first", "1");
	ozra_auditlog_push(e);
	ozra_auditentry_add_classifier2(e, "second", "2");
	ozra_auditlog_push(e);
	ozra_host::unsubscribe_audit(token);
	ao2_t_ref(e, -1, "pushed");

	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(kept[0]->json, lines[0]) << "a line kept by a sink never changes";
	EXPECT_EQ(lines[0].find("second"), std::string::npos);
	EXPECT_NE(lines[1].find("{\"name\":\"second\",\"value\":2}"), std::string::npos) << lines[1];
	EXPECT_EQ(kept[1]->objid, "00e1");
}

TEST_F(Audit, PushTakesItsOwnReference)
{
	std::atomic<long> refs_seen{0};
	int token = ozra_host::subscribe_audit([&refs_seen](const ozra_host::AuditEntry &) { refs_seen++; });
	ozra_auditentry *e = ozra_auditentry_alloc2("00c1", OZRA_AUDIT_SOURCE_SENSOR, 81, "", created_at);

	EXPECT_EQ(ozra_auditlog_push(e), 0);
	// A change of 0 only reads the count. It must be 1, the caller's own reference, or the entry
	// would never be freed.
	EXPECT_EQ(ao2_t_ref(e, 0, "peek"), 1) << "the log gave its reference back";
	ao2_t_ref(e, -1, "caller");
	ozra_host::unsubscribe_audit(token);
	EXPECT_EQ(refs_seen, 1);
}

TEST_F(Audit, BadArgumentsFail)
{
	LogCapture log;
	// Null texts are accepted here and still give an entry, whereas a null witness or snapshot id
	// below is refused with -1.
	ozra_auditentry *e = ozra_auditentry_alloc2(nullptr, OZRA_AUDIT_SOURCE_SENSOR, 81, nullptr, created_at);

	ASSERT_NE(e, nullptr);
	EXPECT_EQ(ozra_auditentry_add_classifier2(nullptr, "n", "1"), -1);
	EXPECT_EQ(ozra_auditentry_add_witness(e, nullptr), -1);
	EXPECT_EQ(ozra_auditentry_add_snapshot_w_retry(e, nullptr, 0), -1);
	EXPECT_EQ(ozra_auditlog_push(nullptr), -1);
	ao2_t_ref(e, -1, "caller");

	// Makes the next allocation fail; the allocator must then return null and not a half-built
	// entry.
	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(ozra_auditentry_alloc2("x", OZRA_AUDIT_SOURCE_SENSOR, 81, "", created_at), nullptr);
}

TEST_F(Audit, UnsubscribedSubscriberHearsNothing)
{
	int calls = 0;
	int token = ozra_host::subscribe_audit([&calls](const ozra_host::AuditEntry &) { calls++; });
	ozra_auditentry *e = ozra_auditentry_alloc2("00d1", OZRA_AUDIT_SOURCE_SENSOR, 81, "", created_at);

	ozra_auditlog_push(e);
	ozra_host::unsubscribe_audit(token);
	// The same entry may be pushed again. With the subscriber gone, the count stays at 1.
	ozra_auditlog_push(e);
	ao2_t_ref(e, -1, "caller");
	EXPECT_EQ(calls, 1);
}

TEST_F(Audit, SubscriberThatThrowsFailsThePushAndNothingMore)
{
	LogCapture log;
	int token = ozra_host::subscribe_audit([](const ozra_host::AuditEntry &) {
		throw std::runtime_error("subscriber broke");
	});
	ozra_auditentry *e = ozra_auditentry_alloc2("00f1", OZRA_AUDIT_SOURCE_SENSOR, 81, "", created_at);

	// The exception stops inside the push, which turns it into -1 and a log message with the
	// object id and the exception's text.
	EXPECT_EQ(ozra_auditlog_push(e), -1);
	EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "Audit entry of '00f1' not delivered: subscriber broke"),
		1u);
	EXPECT_EQ(ao2_t_ref(e, 0, "peek"), 1) << "the log gave its reference back";
	ozra_host::unsubscribe_audit(token);
	EXPECT_EQ(ozra_auditlog_push(e), 0);
	ao2_t_ref(e, -1, "caller");

	/* The thread is no longer taken to be inside a subscriber. */
	token = ozra_host::subscribe_audit([](const ozra_host::AuditEntry &) {});
	EXPECT_GT(token, 0);
	ozra_host::unsubscribe_audit(token);
	EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "inside a subscriber"), 0u);
}

TEST_F(Audit, ThreadsPushConcurrently)
{
	const int threads = 4;
	const int per_thread = 500;
	std::atomic<int> delivered{0};
	std::vector<std::thread> workers;
	// Several threads can be in this callback at once, hence the atomic counter. An entry counts
	// only if it carries exactly its one classifier, so a mix-up between threads would lower the
	// total.
	int token = ozra_host::subscribe_audit([&delivered](const ozra_host::AuditEntry &e) {
		if (e.classifiers.size() == 1 && !e.to_json().empty()) {
			delivered++;
		}
	});
	uint64_t pushed = ozra_host::audit_pushed_count();

	for (int t = 0; t < threads; t++) {
		// t is captured by value because the loop changes it while the workers run.
		workers.emplace_back([t] {
			std::string objid = "0e0" + std::to_string(t);

			for (int i = 0; i < per_thread; i++) {
				ozra_auditentry *e = ozra_auditentry_alloc2(objid.c_str(),
					OZRA_AUDIT_SOURCE_SENSOR, 81, "", ozra_tvnow());

				ozra_auditentry_add_classifier2(e, "i", "%d", i);
				ozra_auditlog_push(e);
				ao2_t_ref(e, -1, "pushed");
			}
		});
	}
	for (std::thread &w : workers) {
		w.join();
	}
	ozra_host::unsubscribe_audit(token);
	// Every push must arrive: 4 threads times 500 entries make 2000.
	EXPECT_EQ(delivered, threads * per_thread);
	EXPECT_EQ(ozra_host::audit_pushed_count(), pushed + threads * per_thread);
}

/*
 * A subscriber that blocks holds up only the push that called it: another
 * thread still pushes to the other subscribers, subscribes and
 * unsubscribes; unsubscribing the blocked one waits until its call ends.
 */
TEST_F(Audit, BlockedSubscriberHoldsUpNoOtherThreads)
{
	std::mutex gate;
	std::atomic<bool> inside{false};
	std::atomic<int> others{0};
	// Taken before the blocked thread starts, so the slow subscriber is certain to find the gate
	// shut.
	std::unique_lock<std::mutex> closed(gate);
	int slow = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
		// Only 0b01 waits at the gate. The slow subscriber also receives 0b02, on the thread that
		// holds the gate, and would deadlock there without this condition.
		if (e.objid == "0b01") {
			inside = true;
			std::lock_guard<std::mutex> wait_for_gate(gate);
		}
	});
	int fast = ozra_host::subscribe_audit([&others](const ozra_host::AuditEntry &) { others++; });
	auto push = [](const char *objid) {
		ozra_auditentry *e = ozra_auditentry_alloc2(objid, OZRA_AUDIT_SOURCE_SENSOR, 81, "", created_at);

		ozra_auditlog_push(e);
		ao2_t_ref(e, -1, "pushed");
	};
	std::thread blocked([&push] { push("0b01"); });

	// Waits up to 500 times 10 ms, about 5 seconds, for the other thread to get inside the
	// subscriber.
	for (int i = 0; i < 500 && !inside; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_TRUE(inside.load());
	push("0b02");
	// Only 0b02 has been counted; the push of 0b01 is still held in the slow subscriber, which
	// subscribed first.
	EXPECT_EQ(others, 1);
	ozra_host::unsubscribe_audit(fast);
	int later = ozra_host::subscribe_audit([](const ozra_host::AuditEntry &) {});
	EXPECT_GT(later, 0);
	ozra_host::unsubscribe_audit(later);

	std::atomic<bool> unsubscribed{false};
	// Needs its own thread: this call returns only after the gate opens, and the gate is opened by
	// the main thread further down.
	std::thread leaving([&] {
		ozra_host::unsubscribe_audit(slow);
		unsubscribed = true;
	});
	// Gives a premature return time to show. A thread that starts late cannot make the check below
	// fail wrongly.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(unsubscribed.load()) << "unsubscribe returned while its subscriber still ran";
	// Must come before the joins, as both threads wait directly or indirectly for the gate.
	closed.unlock();
	blocked.join();
	leaving.join();
	EXPECT_TRUE(unsubscribed.load());
	EXPECT_EQ(others, 1) << "0b01 reached the fast subscriber only once it was gone";
}
