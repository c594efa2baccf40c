/*
 * ozra-host's MQTT output (see mqtt.h): the broker URL and the publisher.
 *
 * The protocol is libmosquitto's. The network thread is ours rather than
 * mosquitto_loop_start's because libmosquitto's own thread reconnects with
 * a blocking connect, which a stop cannot interrupt; ours reconnects with
 * mosquitto_reconnect_async and waits in poll() for at most 100 ms at a
 * time, so that closing never waits for a connect to time out. The socket
 * is driven with poll() and mosquitto_loop_read / _write / _misc, never
 * with mosquitto_loop, whose select() cannot take a descriptor above 1023
 * (a host with hundreds of devices has that many sockets open). A message
 * handed to libmosquitto from another thread wakes the poll through an
 * eventfd of ours, so it goes out at once.
 * Reconnecting backs off from 1 s, doubling to 30 s, and starts again at
 * 1 s after a connection that the broker accepted.
 *
 * Flow control: at most event_window QoS 1 messages are handed to
 * libmosquitto and not yet acknowledged. publish_event waits (on the event
 * writer's thread) while the window is full or the broker is unreachable,
 * so that libmosquitto's own unbounded list never grows and what waits
 * stays in the writer's bounded queue. A message handed over while the
 * connection drops is kept by libmosquitto and sent again after the
 * reconnect (QoS 1: at least once; a subscriber may see it twice).
 *
 * On every accepted connection the host's state and every device's latest
 * state are published again, retained, so a broker that lost its retained
 * messages (restarted without persistence) has them back at once.
 *
 * Messages: one line when the connection is lost and one when it is back
 * (with how long it was away), not one per attempt; the password never
 * appears in any of them.
 */
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <jansson.h>
#include <mosquitto.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "mqtt.h"
#include "program.h"

namespace ozra_program {

namespace {

constexpr int keepalive_seconds = 30;
constexpr int loop_timeout_ms = 100;             /* the longest the network thread is deaf to a stop */
constexpr uint64_t event_window = 256;            /* unacknowledged QoS 1 messages at most */
constexpr auto backoff_first = std::chrono::seconds(1);
constexpr auto backoff_max = std::chrono::seconds(30);
constexpr auto stop_slice = std::chrono::milliseconds(100);
constexpr auto disconnect_grace = std::chrono::milliseconds(500);
constexpr auto goodbye_wait = std::chrono::seconds(1);  /* for the broker to take the offline state */
constexpr size_t max_log_error = 300;            /* bytes kept of libmosquitto's last error line */

const char *refusal_text(int rc)
{
	switch (rc) {
	case 1: return "it does not speak MQTT 3.1.1";
	case 2: return "it rejected the client identifier";
	case 3: return "it is unavailable";
	case 4: return "it refused the credentials: bad user name or password";
	case 5: return "it refused the credentials: not authorised (check the user name and password)";
	}
	return "it refused the connection";
}

/* A refusal that trying again will not mend. */
bool is_lasting_refusal(int rc)
{
	return rc == 1 || rc == 2 || rc == 4 || rc == 5;
}

std::once_flag library_once;

/*
 * libmosquitto's text for a code, as part of a sentence: "the connection was
 * lost". The codes that this libmosquitto calls "Unknown error" get words of
 * our own; a system error is named by error_number (errno when it happened).
 */
std::string error_text(int rc, int error_number = 0)
{
	static const struct {
		int rc;
		const char *text;
	} own_words[] = {
		{MOSQ_ERR_UNKNOWN, "an error libmosquitto does not name"},
		{MOSQ_ERR_KEEPALIVE, "the broker did not answer within the keep-alive time"},
		{MOSQ_ERR_LOOKUP, "the host name was not found"},
		{MOSQ_ERR_MALFORMED_PACKET, "the broker sent a malformed packet"},
		{MOSQ_ERR_TIMEOUT, "timed out"},
		{MOSQ_ERR_ADMINISTRATIVE_ACTION, "the broker's administrator closed the connection"},
	};
	std::string text;

	if (rc == MOSQ_ERR_ERRNO) {
		text = error_number != 0 ? strerror(error_number) : "a system call failed";
	} else {
		for (const auto &entry : own_words) {
			if (entry.rc == rc) {
				return entry.text;
			}
		}
		text = mosquitto_strerror(rc);
		if (text.empty() || strncasecmp(text.c_str(), "unknown error", 13) == 0) {
			return "libmosquitto error " + std::to_string(rc);
		}
	}
	if (!text.empty() && text.back() == '.') {
		text.pop_back();
	}
	if (!text.empty() && isupper(static_cast<unsigned char>(text[0])) != 0
		&& (text.size() < 2 || islower(static_cast<unsigned char>(text[1])) != 0)) {
		text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
	}
	return text;
}

class BrokerSink : public EventSink {
public:
	explicit BrokerSink(std::shared_ptr<MqttPublisher> publisher) : publisher_(std::move(publisher)) {}

	std::string name() const override { return "--events " + publisher_->display(); }

	int open(const std::atomic<bool> &, std::string *) override { return 0; }

	int write_line(const ozra_host::AuditLine &line, const std::atomic<bool> &abandon,
		std::string *error) override
	{
		return publisher_->publish_event(line.objid, line.json, abandon, error);
	}

private:
	std::shared_ptr<MqttPublisher> publisher_;
};

} // namespace

std::string mqtt_json_text(json_t *json)
{
	char *text = json != nullptr ? json_dumps(json, JSON_COMPACT) : nullptr;
	std::string out = text != nullptr ? text : "{}";

	free(text);
	json_decref(json);
	return out;
}

json_t *mqtt_time_json()
{
	struct timeval now;

	gettimeofday(&now, nullptr);
	return json_pack("{s:I,s:I}", "sec", static_cast<json_int_t>(now.tv_sec), "usec",
		static_cast<json_int_t>(now.tv_usec));
}

std::unique_ptr<EventSink> make_broker_sink(std::shared_ptr<MqttPublisher> publisher)
{
	return std::make_unique<BrokerSink>(std::move(publisher));
}

/* ---- the publisher ---- */

MqttPublisher::~MqttPublisher()
{
	(void)close(std::chrono::steady_clock::now());
}

/*
 * The broker's answer to a connect. An accepted connection is not used
 * yet: libmosquitto sends the messages it kept from the last connection
 * only after this callback, so the network thread opens the connection to
 * new messages once mosquitto_loop has returned (promote_connection), and
 * nothing overtakes what was already on its way.
 */
void MqttPublisher::on_connect(struct mosquitto *, void *self, int rc)
{
	auto *pub = static_cast<MqttPublisher *>(self);

	{
		std::lock_guard<std::mutex> guard(pub->lock_);

		if (rc == 0) {
			pub->accepted_ = true;
			return;
		}
		pub->answered_ = true;
		pub->refused_ = rc;
		if (pub->ever_connected_ && !pub->refusal_reported_) {
			pub->refusal_reported_ = true;
			report_at(Priority::error, "broker %s: %s; trying again", pub->display_.c_str(), refusal_text(rc));
		}
	}
	pub->changed_.notify_all();
}

/* On the network thread, after the loop that accepted a connection: the connection is open. */
void MqttPublisher::promote_connection()
{
	std::map<std::string, std::string> states;
	/*
	 * Held from before the connection opens until the kept states are out: a
	 * state published in between would otherwise go out directly and then
	 * once more among the kept ones.
	 */
	std::lock_guard<std::mutex> order(state_order_);

	{
		std::lock_guard<std::mutex> guard(lock_);
		auto away = std::chrono::steady_clock::now() - outage_since_;

		if (!accepted_) {
			return;
		}
		accepted_ = false;
		answered_ = true;
		refused_ = 0;
		connected_ = true;
		refusal_reported_ = false;
		if (outage_reported_) {
			report_at(Priority::notice, "broker %s: connected%s after %.1f s", display_.c_str(),
				ever_connected_ ? " again" : "", std::chrono::duration<double>(away).count());
		}
		ever_connected_ = true;
		outage_reported_ = false;
		if (closing_) {
			return;
		}
	}
	changed_.notify_all();

	(void)publish(host_topic_, host_state("online"), true);
	{
		std::lock_guard<std::mutex> guard(lock_);
		pending_states_.clear();
		states = latest_states_;
	}
	for (const auto &[topic, json] : states) {
		(void)publish(topic, json, true);
	}
}

void MqttPublisher::on_disconnect(struct mosquitto *, void *self, int rc)
{
	auto *pub = static_cast<MqttPublisher *>(self);
	int error_number = errno;

	{
		std::lock_guard<std::mutex> guard(pub->lock_);

		if (pub->connected_ && rc != 0 && !pub->closing_ && !pub->outage_reported_) {
			pub->outage_reported_ = true;
			pub->outage_since_ = std::chrono::steady_clock::now();
			report_at(Priority::warning, "broker %s: lost the connection (%s); events wait in the queue until it is back",
				pub->display_.c_str(), error_text(rc, error_number).c_str());
		}
		pub->connected_ = false;
		pub->accepted_ = false;
	}
	pub->changed_.notify_all();
}

void MqttPublisher::on_publish(struct mosquitto *, void *self, int)
{
	auto *pub = static_cast<MqttPublisher *>(self);

	{
		std::lock_guard<std::mutex> guard(pub->lock_);

		if (pub->unacknowledged_ > 0) {
			pub->unacknowledged_--;
		}
	}
	pub->changed_.notify_all();
}

void MqttPublisher::on_log(struct mosquitto *, void *self, int level, const char *text)
{
	auto *pub = static_cast<MqttPublisher *>(self);

	if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) {
		return;
	}
	std::lock_guard<std::mutex> guard(pub->lock_);
	pub->last_log_error_.assign(text, strnlen(text, max_log_error));
}

std::string MqttPublisher::host_state(const char *state) const
{
	return mqtt_json_text(json_pack("{s:s,s:s,s:o}", "name", name_.c_str(), "state", state, "time",
		mqtt_time_json()));
}

/* Makes the client and sets everything before the first connect; 0, or -1 with *error. */
int MqttPublisher::configure(const MqttSettings &settings, std::string *error)
{
	const BrokerUrl &url = settings.url;
	std::string id = "ozra-host-" + settings.name + "-" + std::to_string(getpid());
	int rc;

	std::call_once(library_once, [] { (void)mosquitto_lib_init(); });
	mosq_ = mosquitto_new(id.c_str(), true, this);
	if (mosq_ == nullptr) {
		*error = std::string("cannot make an MQTT client: ") + strerror(errno);
		return -1;
	}
	(void)mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
	/* The whole window in flight at once (libmosquitto's default is 20), each event sent at once. */
	(void)mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(event_window));
	(void)mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
	(void)mosquitto_threaded_set(mosq_, true);
	mosquitto_connect_callback_set(mosq_, on_connect);
	mosquitto_disconnect_callback_set(mosq_, on_disconnect);
	mosquitto_publish_callback_set(mosq_, on_publish);
	mosquitto_log_callback_set(mosq_, on_log);
	if (!url.user.empty()
		&& mosquitto_username_pw_set(mosq_, url.user.c_str(),
			   url.has_password ? url.password.c_str() : nullptr)
			!= MOSQ_ERR_SUCCESS) {
		*error = "the broker user name or password is not valid UTF-8";
		return -1;
	}
	if (url.tls && !settings.cafile.empty()) {
		int fd = ::open(settings.cafile.c_str(), O_RDONLY | O_CLOEXEC);

		if (fd < 0) {
			*error = "--mqtt-cafile: cannot read '" + settings.cafile + "': " + strerror(errno);
			return -1;
		}
		::close(fd);
		rc = mosquitto_tls_set(mosq_, settings.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
	} else if (url.tls) {
		rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
	} else {
		rc = MOSQ_ERR_SUCCESS;
	}
	if (rc != MOSQ_ERR_SUCCESS) {
		*error = std::string("cannot set up TLS: ") + error_text(rc);
		return -1;
	}
	rc = mosquitto_will_set(mosq_, host_topic_.c_str(), static_cast<int>(will_.size()),
		will_.data(), 1, true);
	if (rc != MOSQ_ERR_SUCCESS) {
		*error = std::string("cannot set the last will: ") + error_text(rc);
		return -1;
	}
	return 0;
}

int MqttPublisher::open(const MqttSettings &settings, std::chrono::milliseconds wait,
	std::string *error)
{
	std::string reason;
	int rc;

	display_ = broker_display(settings.url);
	prefix_ = settings.url.prefix;
	name_ = settings.name;
	host_topic_ = prefix_ + "/hosts/" + name_ + "/state";
	will_ = mqtt_json_text(json_pack("{s:s,s:s}", "name", name_.c_str(), "state", "offline"));
	if (configure(settings, error) != 0) {
		*error = "broker " + display_ + ": " + *error;
		close(std::chrono::steady_clock::now());
		return -1;
	}
	rc = mosquitto_connect_async(mosq_, settings.url.host.c_str(), settings.url.port,
		keepalive_seconds);
	if (rc == MOSQ_ERR_EAI) {
		*error = "broker " + display_ + ": cannot resolve the host '" + settings.url.host + "'";
		close(std::chrono::steady_clock::now());
		return -1;
	}
	if (rc != MOSQ_ERR_SUCCESS) {
		note_loop_failure(rc, errno);
	}
	wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	network_ = std::thread([this] { run_network(); });

	std::unique_lock<std::mutex> lk(lock_);
	changed_.wait_for(lk, wait, [this] { return answered_; });
	if (connected_) {
		return 0;
	}
	if (answered_ && is_lasting_refusal(refused_)) {
		reason = refusal_text(refused_);
	} else if (last_failure_ == MOSQ_ERR_TLS) {
		reason = "TLS failed" + (last_log_error_.empty() ? "" : ": " + last_log_error_);
	}
	if (!reason.empty()) {
		lk.unlock();
		*error = "broker " + display_ + ": " + reason;
		close(std::chrono::steady_clock::now());
		return -1;
	}
	outage_reported_ = true;
	outage_since_ = std::chrono::steady_clock::now();
	report_at(Priority::warning, "broker %s: not reached yet (%s); events wait in the queue until it answers",
		display_.c_str(),
		!answered_ ? "no answer" : (refused_ != 0 ? refusal_text(refused_)
							  : last_failure_text_.c_str()));
	return 0;
}

/* Remembers why a connect or a loop failed; the first attempt's outcome answers open(). */
void MqttPublisher::note_loop_failure(int rc, int error_number)
{
	{
		std::lock_guard<std::mutex> guard(lock_);

		last_failure_ = rc;
		last_failure_text_ = error_text(rc, error_number);
		answered_ = true;
		connected_ = false;
		accepted_ = false;
	}
	changed_.notify_all();
}

void MqttPublisher::wait_backoff(std::chrono::milliseconds delay)
{
	auto until = std::chrono::steady_clock::now() + delay;

	while (!stop_.load() && std::chrono::steady_clock::now() < until) {
		std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(stop_slice,
			until - std::chrono::steady_clock::now()));
	}
}

/*
 * One round of the network thread: waits up to timeout_ms for the socket
 * (or a wake-up from a publishing thread), then reads, writes and does
 * libmosquitto's keep-alive and retries. MOSQ_ERR_SUCCESS, or the code of
 * what failed (MOSQ_ERR_NO_CONN when there is no socket).
 */
int MqttPublisher::loop_once(int timeout_ms)
{
	struct pollfd pfd[2];
	int sock = mosquitto_socket(mosq_);
	int rc;

	if (sock < 0) {
		return MOSQ_ERR_NO_CONN;
	}
	pfd[0] = {.fd = sock, .events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)),
		.revents = 0};
	pfd[1] = {.fd = wake_fd_, .events = POLLIN, .revents = 0};
	if (poll(pfd, wake_fd_ >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR) {
		return MOSQ_ERR_ERRNO;
	}
	if ((pfd[1].revents & POLLIN) != 0) {
		uint64_t count;

		(void)read(wake_fd_, &count, sizeof(count));
	}
	if ((pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
		rc = mosquitto_loop_read(mosq_, 1);
		if (rc != MOSQ_ERR_SUCCESS) {
			return rc;
		}
	}
	if (mosquitto_socket(mosq_) >= 0 && ((pfd[0].revents & POLLOUT) != 0 || mosquitto_want_write(mosq_))) {
		rc = mosquitto_loop_write(mosq_, 1);
		if (rc != MOSQ_ERR_SUCCESS) {
			return rc;
		}
	}
	return mosquitto_loop_misc(mosq_);
}

/* Has the network thread send what was just handed to libmosquitto. */
void MqttPublisher::wake_network() const
{
	uint64_t one = 1;

	if (wake_fd_ >= 0) {
		(void)write(wake_fd_, &one, sizeof(one));
	}
}

void MqttPublisher::run_network()
{
	std::chrono::milliseconds delay = backoff_first;
	bool was_connected = false;

	while (!stop_.load()) {
		int rc = loop_once(loop_timeout_ms);
		int error_number = errno;

		if (rc == MOSQ_ERR_SUCCESS) {
			promote_connection();
			std::lock_guard<std::mutex> guard(lock_);
			was_connected = was_connected || connected_;
			continue;
		}
		if (stop_.load()) {
			break;
		}
		{
			std::lock_guard<std::mutex> guard(lock_);
			if (closing_) {
				break;
			}
		}
		if (rc != MOSQ_ERR_NO_CONN) {
			note_loop_failure(rc, error_number);
		}
		if (was_connected) {
			delay = backoff_first;
			was_connected = false;
		}
		wait_backoff(delay);
		delay = std::min<std::chrono::milliseconds>(delay * 2, backoff_max);
		if (stop_.load()) {
			break;
		}
		rc = mosquitto_reconnect_async(mosq_);
		if (rc != MOSQ_ERR_SUCCESS) {
			note_loop_failure(rc, errno);
		}
	}
}

int MqttPublisher::publish(const std::string &topic, std::string_view payload, bool retain)
{
	int rc;

	{
		std::lock_guard<std::mutex> guard(lock_);
		unacknowledged_++;
	}
	rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
		payload.data(), 1, retain);
	wake_network();
	/* Not connected: libmosquitto keeps the message and sends it after the reconnect. */
	if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
		return 0;
	}
	{
		std::lock_guard<std::mutex> guard(lock_);
		unacknowledged_--;
	}
	changed_.notify_all();
	return rc;
}

int MqttPublisher::publish_event(std::string_view objid, std::string_view json,
	const std::atomic<bool> &abandon, std::string *error)
{
	std::string topic = prefix_ + "/" + std::string(objid) + "/events";
	int rc;

	{
		std::unique_lock<std::mutex> lk(lock_);

		while (!(connected_ && unacknowledged_ < event_window)) {
			if (abandon.load()) {
				*error = connected_ ? "the broker did not acknowledge in time"
						    : "the broker was not reached in time";
				return -1;
			}
			changed_.wait_for(lk, stop_slice);
		}
	}
	rc = publish(topic, json, false);
	if (rc != 0) {
		*error = std::string("cannot publish: ") + error_text(rc);
		return -1;
	}
	return 0;
}

void MqttPublisher::publish_state(std::string_view objid, std::string_view json)
{
	std::string topic = prefix_ + "/" + std::string(objid) + "/state";

	if (mosq_ == nullptr) {
		return;
	}
	std::lock_guard<std::mutex> order(state_order_);
	{
		std::lock_guard<std::mutex> guard(lock_);

		/*
		 * Each device's latest state is kept for the next connection; away from
		 * the broker it is all that matters, and it replaces the one waiting.
		 */
		latest_states_[topic] = json;
		if (!connected_) {
			pending_states_[topic] = json;
			return;
		}
	}
	(void)publish(topic, json, true);
}

bool MqttPublisher::connected() const
{
	std::lock_guard<std::mutex> guard(lock_);
	return connected_;
}

uint64_t MqttPublisher::close(std::chrono::steady_clock::time_point deadline)
{
	uint64_t left;
	bool up;

	if (mosq_ == nullptr) {
		return 0;
	}
	{
		std::unique_lock<std::mutex> lk(lock_);

		changed_.wait_until(lk, deadline,
			[this] { return unacknowledged_ == 0 && pending_states_.empty(); });
		left = unacknowledged_ + pending_states_.size();
	}
	/* The goodbye is not counted: without it the broker still publishes the last will. */
	if (network_.joinable() && connected()
		&& publish(host_topic_, host_state("offline"), true) == 0) {
		std::unique_lock<std::mutex> lk(lock_);

		changed_.wait_for(lk, goodbye_wait, [this, left] { return unacknowledged_ <= left; });
	}
	{
		std::lock_guard<std::mutex> guard(lock_);

		closing_ = true;
		up = connected_;
	}
	if (up && network_.joinable() && mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
		std::unique_lock<std::mutex> lk(lock_);

		wake_network();
		changed_.wait_for(lk, disconnect_grace, [this] { return !connected_; });
	}
	stop_ = true;
	if (network_.joinable()) {
		network_.join();
	}
	mosquitto_destroy(mosq_);
	mosq_ = nullptr;
	if (wake_fd_ >= 0) {
		::close(wake_fd_);
		wake_fd_ = -1;
	}
	return left;
}

} // namespace ozra_program
