/*
 * A real mosquitto broker for the MQTT tests, and a subscriber to it.
 *
 * Broker starts the mosquitto program (MOSQUITTO_BIN) on 127.0.0.1 and a
 * port that was free a moment ago (another one if that one is taken by
 * then), with a configuration written into the
 * test's folder: anonymous clients, or only those of a password file made
 * with mosquitto_passwd; optionally with persistence, so that a broker
 * stopped with SIGTERM and started again keeps its sessions and retained
 * messages. Every wait is bounded; the destructor kills a broker that is
 * still running.
 *
 * Subscriber is a libmosquitto client on its own network thread that
 * subscribes to one filter (QoS 1) and records every message; with a
 * client id it keeps a persistent session (clean session off) and
 * reconnects after a broker restart.
 */
#ifndef OZRA_TEST_MQTT_BROKER_H
#define OZRA_TEST_MQTT_BROKER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support.h"

struct mosquitto;
struct mosquitto_message;

namespace ozra_test {

struct BrokerConfig {
	std::string user;           /* with a user: anonymous clients are refused */
	std::string password;
	bool persistence = false;   /* keep sessions and retained messages across a restart */
};

class Broker {
public:
	explicit Broker(std::string dir) : dir_(std::move(dir)) {}
	~Broker();
	Broker(const Broker &) = delete;
	Broker &operator=(const Broker &) = delete;

	/* Writes the configuration and starts the broker; true once it accepts connections. */
	bool start(const BrokerConfig &config);
	/* Starts it again on the same port with the same configuration. */
	bool restart();
	/* Sends sig and reaps the broker (SIGKILL after 10 s). */
	void stop(int sig);
	uint16_t port() const { return port_; }
	/* What the broker wrote to its log. */
	std::string log() const;

private:
	void write_config() const;
	bool launch();

	std::string dir_;
	BrokerConfig config_;
	uint16_t port_ = 0;
	pid_t pid_ = -1;
};

struct MqttMessage {
	std::string topic;
	std::string payload;
	bool retain = false;
	std::chrono::steady_clock::time_point arrival;
};

class Subscriber {
public:
	Subscriber() = default;
	~Subscriber();
	Subscriber(const Subscriber &) = delete;
	Subscriber &operator=(const Subscriber &) = delete;

	/*
	 * Connects to 127.0.0.1:port and subscribes to filter; with a client
	 * id the session persists. True once the subscription is granted.
	 */
	bool start(uint16_t port, const std::string &filter, const std::string &client_id = "");
	void stop();
	std::vector<MqttMessage> messages() const;
	/* The payloads of the messages whose topic is topic, in arrival order. */
	std::vector<std::string> payloads(const std::string &topic) const;
	/* Waits until pred holds for the messages so far, or the time-out. */
	bool wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
		std::chrono::milliseconds timeout) const;

private:
	static void on_connect(struct mosquitto *mosq, void *self, int rc);
	static void on_subscribe(struct mosquitto *mosq, void *self, int mid, int count,
		const int *granted);
	static void on_message(struct mosquitto *mosq, void *self, const struct mosquitto_message *msg);

	struct mosquitto *mosq_ = nullptr;
	std::string filter_;
	mutable std::mutex lock_;
	mutable std::condition_variable changed_;
	bool subscribed_ = false;
	std::vector<MqttMessage> messages_;
};

} // namespace ozra_test

#endif
