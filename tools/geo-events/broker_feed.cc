/*
 * Subscribing to ozra-host's topics on a broker (libmosquitto), each
 * message turned into a `mosquitto_sub -v` line.
 */
#include "broker_feed.h"

#include <mosquitto.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace trackmap {

namespace {

constexpr int KEEPALIVE_SECONDS = 30;
constexpr auto RETRY_EVERY = std::chrono::seconds(1);
constexpr const char *password_variable = "OZRA_MQTT_PASSWORD";

/* libmosquitto's global state, set up once for the process. */
void init_library()
{
	// A static local is initialised on its first pass only, and C++ makes that thread-safe, so
	// each open() may call this.
	static const int done = mosquitto_lib_init();

	(void)done;
}

// True for a prefix that can have levels appended: "site/a" passes, while "", "/site", "site/" and
// "site//a" fail because of an empty level.
bool is_topic_levels(std::string_view prefix)
{
	if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') {
		return false;
	}
	for (char ch : prefix) {
		// '+' and '#' are MQTT wildcards and would widen the subscription beyond one prefix.
		if (ch == '+' || ch == '#' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
			return false;
		}
	}
	return prefix.find("//") == std::string_view::npos;
}

/* The port after a host: digits in 1..65535. */
bool read_port(std::string_view text, int *port)
{
	const char *end = text.data() + text.size();
	// from_chars stores what it parsed before the range is checked: "70000" leaves 70000 in *port
	// although the result is false. Use the port only after true.
	auto [stop, ec] = std::from_chars(text.data(), end, *port);

	// stop == end refuses trailing text, such as "18x".
	return !text.empty() && text[0] != '-' && ec == std::errc() && stop == end && *port >= 1 && *port <= 65535;
}

/* HOST, [IPV6] or either with :PORT. */
int read_host_port(std::string_view text, BrokerAddress *address, std::string *error)
{
	std::string_view port;

	if (!text.empty() && text.front() == '[') {
		// For "[::1]:1883" the bracket closes at 4, the host is "::1" and ":1883" is left. A close
		// at 1 means empty brackets.
		size_t close = text.find(']');
		if (close == std::string_view::npos || close == 1) {
			*error = "an IPv6 address is written in brackets: [::1]";
			return -1;
		}
		address->host = std::string(text.substr(1, close - 1));
		text.remove_prefix(close + 1);
		if (!text.empty() && text.front() != ':') {
			*error = "':' and a port expected after the address";
			return -1;
		}
		port = text.empty() ? std::string_view() : text.substr(1);
		if (!text.empty() && !read_port(port, &address->port)) {
			*error = "the port is not a number in 1..65535";
			return -1;
		}
		return 0;
	}
	// Splits at the first colon, which is why an IPv6 address needs brackets. Without a colon the
	// whole text is the host and address->port keeps the value it came with.
	size_t colon = text.find(':');
	address->host = std::string(text.substr(0, colon));
	if (colon != std::string_view::npos && !read_port(text.substr(colon + 1), &address->port)) {
		*error = "the port is not a number in 1..65535";
		return -1;
	}
	if (address->host.empty()) {
		*error = "no host";
		return -1;
	}
	return 0;
}

} // namespace

bool is_broker_input(std::string_view text)
{
	return text.substr(0, 7) == "mqtt://" || text.substr(0, 8) == "mqtts://";
}

int parse_broker_address(std::string_view text, BrokerAddress *address, std::string *error)
{
	if (text.substr(0, 8) == "mqtts://") {
		*error = "mqtts:// is not read here; use mqtt:// on a trusted network or loopback";
		return -1;
	}
	if (text.substr(0, 7) != "mqtt://") {
		*error = "a broker is written mqtt://HOST[:PORT]/PREFIX";
		return -1;
	}
	text.remove_prefix(7);
	size_t slash = text.find('/');
	if (slash == std::string_view::npos) {
		*error = "no topic prefix: mqtt://HOST[:PORT]/PREFIX";
		return -1;
	}
	std::string_view authority = text.substr(0, slash);
	std::string_view prefix = text.substr(slash + 1);
	// The last '@' separates the user, so a user name may contain one: "a@b@host" gives user
	// "a@b".
	size_t at = authority.rfind('@');
	if (at != std::string_view::npos) {
		address->user = std::string(authority.substr(0, at));
		if (address->user.find(':') != std::string::npos) {
			*error = std::string("the password is not given in the URL; set ") + password_variable;
			return -1;
		}
		authority.remove_prefix(at + 1);
	}
	if (read_host_port(authority, address, error) != 0) {
		return -1;
	}
	// "site/a/" is taken as "site/a"; a prefix of slashes alone becomes empty and is refused
	// below.
	while (!prefix.empty() && prefix.back() == '/') {
		prefix.remove_suffix(1);
	}
	if (!is_topic_levels(prefix)) {
		*error = "the topic prefix must be one or more topic levels without '+' or '#'";
		return -1;
	}
	address->prefix = std::string(prefix);
	return 0;
}

BrokerFeed::~BrokerFeed()
{
	// Also covers an open() that failed after making the client, since its error returns leave
	// mosq_ set.
	if (mosq_ != nullptr) {
		mosquitto_disconnect(mosq_);
		mosquitto_destroy(mosq_);
	}
}

// Runs inside mosquitto_loop(), for the first connection and for each later one. It only records
// the outcome; open() reads the flags.
void BrokerFeed::on_connect(struct mosquitto *mosq, void *self, int rc)
{
	auto *feed = static_cast<BrokerFeed *>(self);

	if (rc != 0) {
		feed->refused_ = true;
		feed->refusal_ = rc;
		return;
	}
	// Subscribed on every connection, because a clean session keeps no subscriptions. With prefix
	// "site", the first topic is "site/+/events".
	for (const char *level : {"/+/events", "/+/state", "/hosts/+/state"}) {
		std::string topic = feed->prefix_ + level;

		mosquitto_subscribe(mosq, nullptr, topic.c_str(), 1);
	}
	if (feed->outage_said_) {
		fprintf(stderr, "%s: connected again\n", feed->display_.c_str());
	}
	feed->connected_ = true;
	feed->outage_said_ = false;
}

/* A payload becomes one line: a newline in it would split the message. */
void BrokerFeed::on_message(struct mosquitto *, void *self, const struct mosquitto_message *m)
{
	auto *feed = static_cast<BrokerFeed *>(self);
	std::string line = m->topic != nullptr ? m->topic : "";

	if (m->payloadlen <= 0) {
		return; /* a retained state cleared */
	}
	line += ' ';
	line.append(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
	// Starts at the payload's first byte, past the topic and the space.
	for (size_t i = line.size() - static_cast<size_t>(m->payloadlen); i < line.size(); i++) {
		if (line[i] == '\n' || line[i] == '\r') {
			line[i] = ' ';
		}
	}
	feed->lines_.push_back(std::move(line));
}

int BrokerFeed::open(const BrokerAddress &address, std::chrono::milliseconds wait, std::string *error)
{
	// Null when the variable is unset; the user name is then sent without a password.
	const char *password = getenv(password_variable);
	int rc;

	init_library();
	prefix_ = address.prefix;
	display_ = "mqtt://" + (address.user.empty() ? "" : address.user + "@") + address.host + ":" +
		   std::to_string(address.port) + "/" + address.prefix;
	// A null id asks the library for a generated one, which requires the clean session (true).
	// `this` comes back as `self` in the callbacks.
	mosq_ = mosquitto_new(nullptr, true, this);
	if (mosq_ == nullptr) {
		*error = "cannot make a client";
		return -1;
	}
	mosquitto_connect_callback_set(mosq_, on_connect);
	mosquitto_message_callback_set(mosq_, on_message);
	if (!address.user.empty()) {
		mosquitto_username_pw_set(mosq_, address.user.c_str(), password);
	}
	rc = mosquitto_connect(mosq_, address.host.c_str(), address.port, KEEPALIVE_SECONDS);
	if (rc != MOSQ_ERR_SUCCESS) {
		*error = display_ + ": " + (rc == MOSQ_ERR_ERRNO ? "cannot connect" : mosquitto_strerror(rc));
		return -1;
	}
	auto deadline = std::chrono::steady_clock::now() + wait;
	// Success from mosquitto_connect() does not yet mean the broker accepted; its answer arrives
	// through on_connect(), so the loop runs until then or the deadline.
	while (!connected_ && !refused_ && std::chrono::steady_clock::now() < deadline) {
		rc = mosquitto_loop(mosq_, 100, 1);
		if (rc != MOSQ_ERR_SUCCESS) {
			*error = display_ + ": " + mosquitto_strerror(rc);
			return -1;
		}
	}
	if (refused_) {
		*error = display_ + ": the broker refused the connection: " + mosquitto_connack_string(refusal_);
		return -1;
	}
	if (!connected_) {
		*error = display_ + ": no answer from the broker";
		return -1;
	}
	return 0;
}

// Needs a successful open(). Waits up to about 100 ms for traffic, so the caller regains control
// regularly even when nothing arrives.
void BrokerFeed::poll(const std::function<void(const std::string &line)> &on_line)
{
	int rc = mosquitto_loop(mosq_, 100, 1);

	if (rc != MOSQ_ERR_SUCCESS) {
		auto now = std::chrono::steady_clock::now();

		// One message per outage; on_connect() clears the flag.
		if (!outage_said_) {
			fprintf(stderr, "%s: lost the connection (%s); trying again every second\n",
				display_.c_str(), mosquitto_strerror(rc));
			outage_said_ = true;
		}
		connected_ = false;
		if (now >= next_attempt_) {
			next_attempt_ = now + RETRY_EVERY;
			(void)mosquitto_reconnect(mosq_);
		} else {
			// A broken connection makes the loop return at once, so without this pause the caller
			// would spin until the next attempt.
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
	}
	std::vector<std::string> lines;
	// Empties lines_ before the callbacks run; messages queued during open() or before an outage
	// are still handed over, in order.
	lines.swap(lines_);
	for (const std::string &line : lines) {
		on_line(line);
	}
}

} // namespace trackmap
