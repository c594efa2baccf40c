/*
 * events_bench: ozra-host's event outputs end to end. The ozra-host program
 * runs a radar device against elta-sim (in this process) and writes its
 * events either to a JSON Lines file, which this process follows with
 * inotify, or to a mosquitto broker started here on a free loopback port,
 * to which this process subscribes. Every event is timed where a consumer
 * sees it: a whole line read from the file, or a message from the broker.
 *
 *   events_bench flood   --out=file|mqtt --seconds=3
 *       the simulator floods reports of 10 tracks as fast as it can: events
 *       per second as the consumer sees them, events the program counted as
 *       dropped, reports the device did not turn into events
 *   events_bench latency --out=file|mqtt --rate=100 --seconds=5
 *       steady reports of 10 tracks: time from just before each datagram's
 *       send to each of its events reaching the consumer (p50, p99, max)
 *
 * Options: --host=PATH (ozra-host), --modules=DIR, --mosquitto=PATH.
 * Results are "result NAME VALUE" lines (bench_util.h).
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <mosquitto.h>

#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "elta_sim.h"
#include "mqtt_broker.h"

using namespace std::chrono_literals;

static const int tracks_per_report = 10;
static const auto wait_limit = 20s;          /* bound on every wait */
static const auto quiet_after = 1s;          /* no event for this long: the run is over */
static const size_t max_arrivals = 2000000;

/* When each event reached the consumer, in order. */
struct arrivals {
	std::mutex lock;
	std::vector<bench::Clock::time_point> at;

	void add(bench::Clock::time_point t)
	{
		std::lock_guard<std::mutex> guard(lock);
		if (at.size() < max_arrivals) {
			at.push_back(t);
		}
	}
	size_t count()
	{
		std::lock_guard<std::mutex> guard(lock);
		return at.size();
	}
};

/* Follows the event file: every whole line is one arrival. */
struct file_follower {
	std::string path;
	arrivals *out = nullptr;
	std::atomic<bool> stop{false};
	std::thread thread;

	void run()
	{
		int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
		int fd = -1;
		std::string partial;
		char buf[1 << 16];

		while (!stop.load()) {
			struct pollfd pfd = {.fd = in, .events = POLLIN, .revents = 0};

			if (fd < 0) {
				fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
				if (fd >= 0) {
					inotify_add_watch(in, path.c_str(), IN_MODIFY);
				} else {
					std::this_thread::sleep_for(1ms);
					continue;
				}
			}
			for (;;) {
				ssize_t n = read(fd, buf, sizeof(buf));
				auto now = bench::Clock::now();

				if (n <= 0) {
					break;
				}
				for (ssize_t i = 0; i < n; i++) {
					if (buf[i] == '\n') {
						out->add(now);
					}
				}
			}
			if (poll(&pfd, 1, 100) > 0) {
				while (read(in, buf, sizeof(buf)) > 0) {
				}
			}
		}
		if (fd >= 0) {
			close(fd);
		}
		close(in);
	}
};

/* Subscribes to the events topic: every message is one arrival. */
struct broker_follower {
	struct mosquitto *mosq = nullptr;
	arrivals *out = nullptr;
	std::atomic<bool> subscribed{false};

	static void on_connect(struct mosquitto *m, void *, int rc)
	{
		if (rc == 0) {
			mosquitto_subscribe(m, nullptr, "bench/+/events", 1);
		}
	}
	static void on_subscribe(struct mosquitto *, void *self, int, int, const int *)
	{
		static_cast<broker_follower *>(self)->subscribed = true;
	}
	static void on_message(struct mosquitto *, void *self, const struct mosquitto_message *)
	{
		static_cast<broker_follower *>(self)->out->add(bench::Clock::now());
	}

	int start(uint16_t port)
	{
		auto until = bench::Clock::now() + wait_limit;

		mosquitto_lib_init();
		mosq = mosquitto_new(nullptr, true, this);
		mosquitto_connect_callback_set(mosq, on_connect);
		mosquitto_subscribe_callback_set(mosq, on_subscribe);
		mosquitto_message_callback_set(mosq, on_message);
		if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS
			|| mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
			return -1;
		}
		while (!subscribed.load() && bench::Clock::now() < until) {
			std::this_thread::sleep_for(5ms);
		}
		return subscribed.load() ? 0 : -1;
	}
	void stop()
	{
		if (mosq != nullptr) {
			mosquitto_disconnect(mosq);
			mosquitto_loop_stop(mosq, false);
			mosquitto_destroy(mosq);
			mosq = nullptr;
		}
	}
};

static std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;

	text << in.rdbuf();
	return text.str();
}

/* The "events --events X: N written, M dropped" figure of the program's summary. */
static long summary_dropped(const std::string &summary)
{
	size_t at = summary.find(" written, ");
	return at == std::string::npos ? -1 : strtol(summary.c_str() + at + 10, nullptr, 10);
}

/* Waits until no event has arrived for quiet_after (at most wait_limit). */
static void wait_quiet(arrivals &arr)
{
	auto until = bench::Clock::now() + wait_limit;
	size_t last = arr.count();
	auto since = bench::Clock::now();

	while (bench::Clock::now() < until) {
		std::this_thread::sleep_for(50ms);
		size_t now = arr.count();
		if (now != last) {
			last = now;
			since = bench::Clock::now();
		} else if (bench::Clock::now() - since >= quiet_after) {
			return;
		}
	}
}

int main(int argc, char **argv)
{
	std::string mode = argc > 1 ? argv[1] : "";
	std::string out = bench::arg_text(argc, argv, "--out", "file");
	std::string host = bench::arg_text(argc, argv, "--host", "");
	std::string modules = bench::arg_text(argc, argv, "--modules", "");
	double seconds = static_cast<double>(std::clamp(bench::arg_long(argc, argv, "--seconds", 3), 1L, 60L));
	double rate = mode == "latency" ? static_cast<double>(std::clamp(bench::arg_long(argc, argv, "--rate", 100), 1L, 10000L)) : 0;
	char pattern[] = "/tmp/events-bench-XXXXXX";
	std::string dir;
	std::unique_ptr<ozra_test::Broker> broker;
	broker_follower sub;
	file_follower follow;
	arrivals arr;
	std::vector<bench::Clock::time_point> sent;
	std::mutex sent_lock;
	eltasim::Options so;
	std::string events_arg;
	pid_t pid;
	int status = 0;

	if ((mode != "flood" && mode != "latency") || (out != "file" && out != "mqtt") || host.empty()
		|| modules.empty() || mkdtemp(pattern) == nullptr) {
		fprintf(stderr, "usage: events_bench flood|latency --out=file|mqtt --host=PATH --modules=DIR "
				"[--seconds=S] [--rate=R]\n");
		return 2;
	}
	dir = pattern;

	so.status_interval = 3600;
	so.play_scenario = false;
	so.log_reports = false;
	eltasim::Simulator sim(so, eltasim::Scenario{});
	if (sim.start() != 0) {
		return 1;
	}
	std::ofstream(dir + "/radar.ini") << "[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = "
					  << sim.port() << "\nUDP_LISTEN_PORT = " << ozra_test::free_tcp_port()
					  << "\nGEO_POSITION = [32.0, 35.0]\n";
	if (out == "mqtt") {
		broker = std::make_unique<ozra_test::Broker>(dir);
		if (!broker->start({}) || sub.start(broker->port()) != 0) {
			fprintf(stderr, "events_bench: the broker did not start\n");
			return 1;
		}
		sub.out = &arr;
		events_arg = "mqtt://127.0.0.1:" + std::to_string(broker->port()) + "/bench";
	} else {
		events_arg = dir + "/events.jsonl";
		follow.path = events_arg;
		follow.out = &arr;
		follow.thread = std::thread([&follow] { follow.run(); });
	}

	std::string duration = std::to_string(static_cast<int>(seconds) + 60);
	pid = fork();
	if (pid == 0) {
		int log = open((dir + "/host.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int summary = open((dir + "/host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

		dup2(summary, STDOUT_FILENO);
		dup2(log, STDERR_FILENO);
		execl(host.c_str(), host.c_str(), "--modules", modules.c_str(), "--config",
			(dir + "/radar.ini").c_str(), "--events", events_arg.c_str(), "--duration",
			duration.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	if (!sim.wait_for([](const eltasim::Summary &s) { return s.session_ready; }, wait_limit)) {
		fprintf(stderr, "events_bench: the device did not connect\n%s", read_file(dir + "/host.err").c_str());
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return 1;
	}

	sent.reserve(static_cast<size_t>(rate * seconds) + 16);
	sim.set_send_hook([&](const eltasim::SentEvent &ev) {
		if (ev.code == eltasim::MSG_TRACK_REPORT && ev.channel == eltasim::Channel::UDP) {
			std::lock_guard<std::mutex> guard(sent_lock);
			sent.push_back(ev.sent_at);
		}
	});
	sim.start_flood({.rate = rate, .seconds = seconds, .tracks = tracks_per_report,
		.channel = eltasim::Channel::UDP});
	auto until = bench::Clock::now() + std::chrono::duration<double>(seconds) + wait_limit;
	while (!sim.flood_result().finished && bench::Clock::now() < until) {
		std::this_thread::sleep_for(20ms);
	}
	wait_quiet(arr);
	sim.set_send_hook(nullptr);

	kill(pid, SIGINT);
	waitpid(pid, &status, 0);
	follow.stop = true;
	if (follow.thread.joinable()) {
		follow.thread.join();
	}
	sub.stop();
	sim.stop();

	eltasim::FloodResult fr = sim.flood_result();
	std::string summary = read_file(dir + "/host.out");
	std::lock_guard<std::mutex> guard(arr.lock);
	const std::vector<bench::Clock::time_point> &at = arr.at;
	size_t expected = fr.sent > 0 ? (fr.sent - 1) * tracks_per_report : 0;

	bench::result("reports_sent", static_cast<double>(fr.sent));
	bench::result("events", static_cast<double>(at.size()));
	bench::result("events_missing", static_cast<double>(expected > at.size() ? expected - at.size() : 0));
	bench::result("dropped", static_cast<double>(summary_dropped(summary)));
	if (mode == "flood" && at.size() > 1) {
		bench::result("events_per_s",
			static_cast<double>(at.size() - 1) / (bench::us_between(at.front(), at.back()) / 1e6));
	}
	if (mode == "latency") {
		std::vector<double> lat;

		/* Report r's ten events are events 10r..10r+9: at this rate nothing is lost (checked). */
		for (size_t i = 0; i < at.size() && i / tracks_per_report < sent.size(); i++) {
			lat.push_back(bench::us_between(sent[i / tracks_per_report], at[i]));
		}
		if (at.size() != expected) {
			fprintf(stderr, "events_bench: %zu events for %" PRIu64 " reports; the latencies would not match\n",
				at.size(), fr.sent);
			return 1;
		}
		bench::result("latency_p50_us", bench::percentile(lat, 50));
		bench::result("latency_p99_us", bench::percentile(lat, 99));
		bench::result("latency_max_us", bench::percentile(lat, 100));
	}
	broker.reset();
	std::filesystem::remove_all(dir);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
