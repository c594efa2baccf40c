/*
 * The live view from a broker: event-view and track-map given
 * mqtt://[USER@]HOST[:PORT]/PREFIX subscribe through libmosquitto to
 * PREFIX/+/events, PREFIX/+/state and PREFIX/hosts/+/state, and get each
 * message as the line that `mosquitto_sub -v` prints for it (topic, space,
 * payload), so that a broker and a saved file are read the same way.
 *
 * The password of a user comes from OZRA_MQTT_PASSWORD, never from the
 * command line. A broker that goes away is tried again every second; the
 * retained states arrive again on each connection.
 */
#ifndef GEO_EVENTS_BROKER_FEED_H
#define GEO_EVENTS_BROKER_FEED_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace trackmap {

struct BrokerAddress {
	std::string user;     /* empty: none */
	std::string host;     /* a name, IPv4, or IPv6 without brackets */
	int port = 1883;
	std::string prefix;   /* topic levels, without a trailing '/' */
};

/* Whether an input names a broker (it starts with mqtt://). */
bool is_broker_input(std::string_view text);

/* Parses mqtt://[USER@]HOST[:PORT]/PREFIX. 0, or -1 with *error. */
int parse_broker_address(std::string_view text, BrokerAddress *address, std::string *error);

class BrokerFeed {
public:
	BrokerFeed() = default;
	~BrokerFeed();
	BrokerFeed(const BrokerFeed &) = delete;
	BrokerFeed &operator=(const BrokerFeed &) = delete;

	/* Connects and subscribes; waits at most `wait` for the broker. 0, or -1 with *error. */
	int open(const BrokerAddress &address, std::chrono::milliseconds wait, std::string *error);
	/*
	 * Runs the connection for at most 100 ms and hands each message that
	 * arrived to on_line as "TOPIC PAYLOAD". Reconnects a lost connection,
	 * saying so once per outage on standard error.
	 */
	void poll(const std::function<void(const std::string &line)> &on_line);

private:
	static void on_connect(struct mosquitto *mosq, void *self, int rc);
	static void on_message(struct mosquitto *mosq, void *self, const struct mosquitto_message *m);

	struct mosquitto *mosq_ = nullptr;
	std::string prefix_;
	std::string display_;
	std::vector<std::string> lines_;      /* arrived since the last poll */
	bool connected_ = false;
	bool refused_ = false;
	int refusal_ = 0;
	bool outage_said_ = false;
	std::chrono::steady_clock::time_point next_attempt_{};
};

} // namespace trackmap

#endif
