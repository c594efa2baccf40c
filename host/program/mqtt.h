/*
 * ozra-host's MQTT output: the broker URL of --events (mqtt_url.cc), the
 * publisher that sends events and states to the broker through libmosquitto
 * (mqtt_publisher.cc), and the reporter of the devices' states
 * (mqtt_states.cc).
 *
 *   --events mqtt://[USER[:PASSWORD]@]HOST[:PORT]/TOPIC-PREFIX
 *   --events mqtts://...            (TLS; --mqtt-cafile FILE, else the system's CAs)
 *
 * Topics under the prefix:
 *   PREFIX/<objid>/events       each event, the JSON object of an event line, QoS 1
 *   PREFIX/<objid>/state        the device's state, JSON, retained, QoS 1
 *   PREFIX/hosts/<name>/state   the host's state, JSON, retained, QoS 1; the broker
 *                               publishes {"name":…,"state":"offline"} as the host's
 *                               last will when the host goes away without saying so
 *
 * The password comes from the URL or from the environment variable
 * OZRA_MQTT_PASSWORD; it is never written into a message or a log line.
 *
 * Threads: the publisher runs one network thread of its own (connect,
 * reconnect with back-off, reads, writes, keep-alive); publish_event is
 * called from the event writer's thread and waits there while the broker
 * is unreachable or too many events are unacknowledged, so that what is
 * not yet sent stays in the writer's bounded queue, in order.
 * publish_state never waits: each device's latest state is kept (one per
 * device) and published again, retained, on every connection, so a broker
 * restarted without its retained messages has them back.
 */
#ifndef OZRA_HOST_PROGRAM_MQTT_H
#define OZRA_HOST_PROGRAM_MQTT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "program.h"

struct mosquitto;

namespace ozra_program {

constexpr const char *mqtt_password_variable = "OZRA_MQTT_PASSWORD";

/* A parsed --events broker URL. */
struct BrokerUrl {
	bool tls = false;           /* mqtts:// */
	std::string user;           /* empty: no user name */
	std::string password;       /* from the URL or OZRA_MQTT_PASSWORD; never printed */
	bool has_password = false;
	std::string host;           /* a name, an IPv4 address, or an IPv6 address without brackets */
	int port = 0;               /* 1883 for mqtt://, 8883 for mqtts:// unless given */
	std::string prefix;         /* the topic prefix, without a trailing '/' */
};

/* Whether text is meant as a broker URL (it starts with mqtt:// or mqtts://). */
bool is_broker_url(std::string_view text);
/*
 * Parses a broker URL; the password is taken from password_env when the
 * URL has a user and no password. 0, or -1 with *error (which never holds
 * the password).
 */
int parse_broker_url(std::string_view text, const char *password_env, BrokerUrl *url,
	std::string *error);
/* The URL without its password, for messages: mqtt://user@host:port/prefix */
std::string broker_display(const BrokerUrl &url);
/* Overwrites the password of a broker URL in place with '*' (the command line that ps shows). */
void hide_broker_password(char *text);
/* Whether name can be one topic level: not empty, no '/', '+', '#', control characters. */
bool is_topic_level(std::string_view name);

struct MqttSettings {
	BrokerUrl url;
	std::string cafile;         /* --mqtt-cafile; empty: the system's CAs for mqtts:// */
	std::string name;           /* --mqtt-name, or the machine's host name */
};

class MqttPublisher {
public:
	MqttPublisher() = default;
	~MqttPublisher();
	MqttPublisher(const MqttPublisher &) = delete;
	MqttPublisher &operator=(const MqttPublisher &) = delete;

	/*
	 * Connects and waits up to wait for the broker's answer. A broker that
	 * refuses the connection (credentials, authorisation), a TLS failure or
	 * a host name that does not resolve is an error: -1 with *error. A
	 * broker that cannot be reached yet is not: a warning is reported and
	 * the publisher keeps trying in the background. 0 on success.
	 */
	int open(const MqttSettings &settings, std::chrono::milliseconds wait, std::string *error);

	/*
	 * Publishes one event line to PREFIX/<objid>/events, QoS 1. Waits while
	 * the broker is unreachable or the window of unacknowledged messages is
	 * full, looking at abandon every 100 ms. 0 when handed over, -1 with
	 * *error when abandoned or refused by libmosquitto.
	 */
	int publish_event(std::string_view objid, std::string_view json,
		const std::atomic<bool> &abandon, std::string *error);
	/* Publishes a device's state to PREFIX/<objid>/state, retained; never waits. */
	void publish_state(std::string_view objid, std::string_view json);

	/*
	 * Says that the host goes offline, waits until the broker has
	 * acknowledged everything or deadline passes, disconnects and stops the
	 * network thread. Returns the number of messages the broker never
	 * acknowledged.
	 */
	uint64_t close(std::chrono::steady_clock::time_point deadline);

	bool connected() const;
	const std::string &display() const { return display_; }

private:
	static void on_connect(struct mosquitto *mosq, void *self, int rc);
	static void on_disconnect(struct mosquitto *mosq, void *self, int rc);
	static void on_publish(struct mosquitto *mosq, void *self, int mid);
	static void on_log(struct mosquitto *mosq, void *self, int level, const char *text);

	int configure(const MqttSettings &settings, std::string *error);
	void promote_connection();
	int loop_once(int timeout_ms);
	void wake_network() const;
	void run_network();
	void wait_backoff(std::chrono::milliseconds delay);
	void note_loop_failure(int rc, int error_number);
	int publish(const std::string &topic, std::string_view payload, bool retain);
	std::string host_state(const char *state) const;

	struct mosquitto *mosq_ = nullptr;
	std::string display_;               /* broker_display of the URL */
	std::string prefix_;
	std::string name_;
	std::string host_topic_;
	std::string will_;
	std::thread network_;
	int wake_fd_ = -1;                  /* eventfd: a message was handed over, send it */
	std::atomic<bool> stop_{false};     /* the network thread ends */

	std::mutex state_order_;            /* states go out one at a time, the kept ones first */
	mutable std::mutex lock_;           /* everything below */
	std::condition_variable changed_;
	bool connected_ = false;            /* open to new messages */
	bool accepted_ = false;             /* the broker accepted a connect: promote_connection next */
	bool ever_connected_ = false;
	bool closing_ = false;
	bool answered_ = false;             /* the broker answered a connect, or the attempt failed */
	int refused_ = 0;                   /* the broker's refusal code of the last CONNACK */
	int last_failure_ = 0;              /* libmosquitto's code of the last failed attempt */
	std::string last_failure_text_;     /* what went wrong, for messages */
	std::string last_log_error_;        /* libmosquitto's last error line (TLS details) */
	bool outage_reported_ = false;      /* "lost the connection" said for this outage */
	std::chrono::steady_clock::time_point outage_since_;
	uint64_t unacknowledged_ = 0;       /* QoS 1 messages handed over and not yet acknowledged */
	std::map<std::string, std::string> pending_states_; /* topic -> the latest state, while away */
	std::map<std::string, std::string> latest_states_;  /* topic -> the latest state, sent again on
							       every connection */
	bool refusal_reported_ = false;
};

typedef struct json_t json_t;
/* value as compact text ("{}" when there is none); takes the reference. */
std::string mqtt_json_text(json_t *value);
/* A new {"sec":…,"usec":…} object of the wall clock's time now. */
json_t *mqtt_time_json();

/* The machine's host name as one topic level ('/', '+', '#' and the like become '_'). */
std::string default_mqtt_name();

/*
 * The event writer's sink for a broker: each line is published to
 * PREFIX/<objid>/events. The publisher is opened (and the credentials
 * checked) before the sink is made; the program keeps its own reference
 * for the states and for closing after the writer has finished.
 */
std::unique_ptr<EventSink> make_broker_sink(std::shared_ptr<MqttPublisher> publisher);

/*
 * The devices' states for the broker, retained at PREFIX/<objid>/state:
 * "running", "waiting to restart" (with restart_in, whole seconds), "stopped" or
 * "failed" (with the reason), the restart count and the time the change was
 * seen. The main loop calls update after each look at the devices, so a
 * change is published at most one look (200 ms) late; only changes are
 * published.
 */
class DeviceStateReporter {
public:
	explicit DeviceStateReporter(std::shared_ptr<MqttPublisher> broker) : broker_(std::move(broker)) {}
	void update(const std::vector<DeviceRecord> &records);

private:
	std::shared_ptr<MqttPublisher> broker_;
	std::vector<std::pair<std::string, std::string>> published_; /* objid, state and restarts */
};

} // namespace ozra_program

#endif
