/* The broker and the subscriber of the MQTT tests (see mqtt_broker.h). */
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace ozra_test {

namespace {

using namespace std::chrono_literals;

// Bounds both the broker's launch and the subscriber's wait for its subscription.
constexpr auto start_timeout = 10s;
constexpr auto stop_timeout = 10s;

/* Whether something accepts TCP connections on 127.0.0.1:port now. */
bool accepts(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sa {};
	bool ok;

	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0;
	close(fd);
	return ok;
}

/* Runs a program to its end (bounded by the program itself); its exit status or -1. */
int run_program(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	pid_t pid;
	int status = 0;

	for (const std::string &arg : args) {
		argv.push_back(const_cast<char *>(arg.c_str()));
	}
	argv.push_back(nullptr);
	pid = fork();
	if (pid == 0) {
		execv(argv[0], argv.data());
		_exit(127);
	}
	// A program ended by a signal has no exit status and also gives -1; one that could not be
	// executed gives 127.
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
		return -1;
	}
	return WEXITSTATUS(status);
}

} // namespace


Broker::~Broker()
{
	if (pid_ > 0) {
		stop(SIGKILL);
	}
}

bool Broker::start(const BrokerConfig &config)
{
	config_ = config;
	// -c creates the password file anew and -b takes the password from the command line, so
	// nothing prompts. Without a user the file is not needed.
	if (!config.user.empty()
		&& run_program({MOSQUITTO_PASSWD_BIN, "-c", "-b", dir_ + "/passwd", config.user,
			   config.password})
			!= 0) {
		return false;
	}
	/* Another test may take the same free port a moment later: then the next one is tried. */
	for (int attempt = 0; attempt < 5; attempt++) {
		port_ = free_tcp_port();
		// Written inside the loop because the listener line holds the port, which changes with
		// each attempt.
		write_config();
		if (launch()) {
			return true;
		}
	}
	return false;
}

void Broker::write_config() const
{
	std::ofstream conf(dir_ + "/mosquitto.conf");

	// launch() looks for the start message in this log file, so the destination and the log types
	// matter to it. The high queue limit lets the broker hold a long backlog for a client that is
	// away.
	conf << "listener " << port_ << " 127.0.0.1\n"
	     << "log_dest file " << dir_ << "/broker.log\n"
	     << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
	     << "max_queued_messages 100000\n";
	if (geteuid() == 0) {
		/* As root the broker would switch to the mosquitto user, who cannot read the test's folder. */
		conf << "user root\n";
	}
	if (config_.persistence) {
		conf << "persistence true\npersistence_location " << dir_ << "/\n";
	}
	if (config_.user.empty()) {
		conf << "allow_anonymous true\n";
	} else {
		conf << "allow_anonymous false\npassword_file " << dir_ << "/passwd\n";
	}
}

bool Broker::restart()
{
	// Port and configuration file stay as start() left them, so clients can reconnect to the same
	// address. Call stop() first: launch() overwrites pid_, the only record of a running broker.
	return launch();
}

/*
 * Starts the broker and waits until its own log says that it runs: a
 * connection to the port alone could reach another test's broker.
 */
bool Broker::launch()
{
	auto deadline = std::chrono::steady_clock::now() + start_timeout;
	std::string conf = dir_ + "/mosquitto.conf";
	// The log outlives a restart and already holds the previous run's message. If it has 800 bytes
	// now, only text from offset 800 on counts as this launch.
	size_t log_before = log().size();

	pid_ = fork();
	if (pid_ < 0) {
		return false;
	}
	if (pid_ == 0) {
		int null = open("/dev/null", O_RDWR);

		dup2(null, STDIN_FILENO);
		dup2(null, STDOUT_FILENO);
		dup2(null, STDERR_FILENO);
		execl(MOSQUITTO_BIN, MOSQUITTO_BIN, "-c", conf.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	while (std::chrono::steady_clock::now() < deadline) {
		int status;
		std::string text;

		// The broker ended by itself, for example because its port was taken. It is reaped here,
		// so pid_ is cleared to keep stop() from signalling a process id that is no longer ours.
		if (waitpid(pid_, &status, WNOHANG) == pid_) {
			pid_ = -1;
			return false;
		}
		text = log();
		if (text.size() > log_before && text.find(" running", log_before) != std::string::npos
			&& accepts(port_)) {
			return true;
		}
		std::this_thread::sleep_for(20ms);
	}
	stop(SIGKILL);
	return false;
}

void Broker::stop(int sig)
{
	auto deadline = std::chrono::steady_clock::now() + stop_timeout;
	int status;

	if (pid_ <= 0) {
		return;
	}
	kill(pid_, sig);
	// Polled rather than blocking, so that a broker that ignores sig can be killed once the
	// deadline has passed.
	while (waitpid(pid_, &status, WNOHANG) != pid_) {
		if (std::chrono::steady_clock::now() >= deadline) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status, 0);
			break;
		}
		std::this_thread::sleep_for(10ms);
	}
	pid_ = -1;
}

std::string Broker::log() const
{
	std::ifstream in(dir_ + "/broker.log");
	std::stringstream text;

	// A log file that does not exist yet gives an empty string, which launch() counts as size 0.
	text << in.rdbuf();
	return text.str();
}

Subscriber::~Subscriber()
{
	stop();
}

void Subscriber::on_connect(struct mosquitto *mosq, void *self, int rc)
{
	auto *sub = static_cast<Subscriber *>(self);

	if (rc == 0) {
		// Subscribing here rather than in start() repeats the subscription after every reconnect.
		// A refused connection (rc not 0) subscribes to nothing, and start() then runs into its
		// time-out.
		mosquitto_subscribe(mosq, nullptr, sub->filter_.c_str(), 1);
	}
}

void Subscriber::on_subscribe(struct mosquitto *, void *self, int, int, const int *)
{
	auto *sub = static_cast<Subscriber *>(self);
	// The callbacks run on libmosquitto's network thread, while the test thread waits in start()
	// or wait_for(); lock_ guards what they share.
	std::lock_guard<std::mutex> guard(sub->lock_);

	sub->subscribed_ = true;
	sub->changed_.notify_all();
}

void Subscriber::on_message(struct mosquitto *, void *self, const struct mosquitto_message *msg)
{
	auto *sub = static_cast<Subscriber *>(self);
	MqttMessage message;

	// Topic and payload are copied because the library frees msg after the callback. The payload
	// is taken by its length, since it may contain zero bytes.
	message.topic = msg->topic;
	message.payload.assign(static_cast<const char *>(msg->payload),
		static_cast<size_t>(msg->payloadlen));
	message.retain = msg->retain;
	// Taken before the lock, so time spent waiting for a reader is not counted in the arrival.
	message.arrival = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> guard(sub->lock_);
	sub->messages_.push_back(std::move(message));
	sub->changed_.notify_all();
}

bool Subscriber::start(uint16_t port, const std::string &filter, const std::string &client_id)
{
	mosquitto_lib_init();
	filter_ = filter;
	// Without a client id the library makes one up, which it permits only with a clean session;
	// with an id the broker keeps the session. The last argument comes back as self in the
	// callbacks.
	mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), client_id.empty(), this);
	if (mosq_ == nullptr) {
		return false;
	}
	// Set before the connection and the network thread start, so the first acknowledgement already
	// finds its handler.
	mosquitto_connect_callback_set(mosq_, on_connect);
	mosquitto_subscribe_callback_set(mosq_, on_subscribe);
	mosquitto_message_callback_set(mosq_, on_message);
	mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
	if (mosquitto_connect(mosq_, "127.0.0.1", port, 10) != MOSQ_ERR_SUCCESS
		|| mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
		return false;
	}
	std::unique_lock<std::mutex> lk(lock_);
	// The predicate also covers a subscription granted before this wait begins, whose notification
	// would otherwise be missed.
	return changed_.wait_for(lk, start_timeout, [this] { return subscribed_; });
}

void Subscriber::stop()
{
	if (mosq_ == nullptr) {
		return;
	}
	// The order matters: loop_stop without force joins the network thread, which ends only after a
	// disconnect. Once it is joined, no callback can use the client or this object while they are
	// destroyed.
	mosquitto_disconnect(mosq_);
	mosquitto_loop_stop(mosq_, false);
	mosquitto_destroy(mosq_);
	mosq_ = nullptr;
}

std::vector<MqttMessage> Subscriber::messages() const
{
	std::lock_guard<std::mutex> guard(lock_);
	// The caller gets a copy and can go through it without the lock while more messages arrive.
	return messages_;
}

std::vector<std::string> Subscriber::payloads(const std::string &topic) const
{
	std::vector<std::string> out;

	for (const MqttMessage &message : messages()) {
		if (message.topic == topic) {
			out.push_back(message.payload);
		}
	}
	return out;
}

bool Subscriber::wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &pred,
	std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lk(lock_);
	// pred runs with lock_ held, first at once and then after each notification. It must use only
	// the list it is given: calling messages() or payloads() from it would lock the same mutex
	// twice.
	return changed_.wait_for(lk, timeout, [&] { return pred(messages_); });
}

} // namespace ozra_test
