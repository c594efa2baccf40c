/*
 * The simulator's parts, shared by its files: the record of each mode
 * (sockets and connection, session and scenario, faults, flood, replay,
 * capture), the object that holds them, and the helpers more than one part
 * uses.  Not installed and not for the simulator's users: they see
 * elta_sim.h.
 *
 * Every record here belongs to the simulator's thread: it reads and writes
 * them with the lock held, and the public calls reach them only through
 * call() or under the lock.
 */
#ifndef ELTA_SIM_INTERNAL_H
#define ELTA_SIM_INTERNAL_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "elta_sim.h"

namespace eltasim {

constexpr auto MAX_POLL_WAIT = std::chrono::milliseconds(100);
constexpr const char *FOREIGN_ADDRESS = "127.0.0.2"; /* where the foreign sender's datagrams come from */

inline timespec wall_now()
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts;
}

inline uint32_t unix32(const timespec &ts)
{
	return static_cast<uint32_t>(ts.tv_sec);
}

inline double seconds_between(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

inline Clock::duration to_duration(double seconds)
{
	return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/* A numeric address and port as a socket address; false for anything else. */
bool make_sockaddr(const std::string &text, uint16_t port, sockaddr_storage *ss, socklen_t *len);
bool sockaddr_is_loopback(const sockaddr_storage &ss);
std::string sockaddr_text(const sockaddr_storage &ss);

/* A track that passes every validity rule, for the fault and flood reports. */
Track valid_track(uint32_t id, float x, float y, uint32_t action, uint32_t unix_now);

/* The sockets; the connection's is the Connection's. */
struct Sockets {
	int listen_fd = -1;
	int udp_fd = -1;
	int foreign_fd = -1;              /* sends from FOREIGN_ADDRESS; made when first needed */
	sockaddr_storage listen_ss{};     /* after listening, with the port chosen */
	socklen_t listen_len = 0;
	uint16_t port = 0;
	sockaddr_storage udp_local{};     /* where datagrams come from, for the capture */
	sockaddr_storage foreign_local{};
};

/* The current client connection and what it told us. */
struct Connection {
	int fd = -1;
	uint64_t index = 0;               /* 1 for the first accepted connection... */
	Bytes rx;                         /* client bytes not yet framed */
	bool got_control = false;
	bool got_track_request = false;
	bool udp_dest_ok = false;         /* a loopback address and port learnt from the control message */
	sockaddr_storage udp_dest{};
	socklen_t udp_dest_len = 0;
	std::string udp_dest_host;
	uint16_t udp_dest_port = 0;
	Clock::time_point next_status;
};

/* The session with the scenario's clock, and the sequences of what the radar sends. */
struct Session {
	bool started = false;             /* the first track request arrived */
	Clock::time_point start;          /* scenario time 0 */
	Clock::time_point next_report;
	uint32_t status_seq = 0;
	uint32_t report_seq = 0;          /* scenario, flood and send_track_report reports */
	uint32_t misc_seq = 0;            /* compass, BIT */
	std::deque<std::pair<Header, Status>> recent_statuses; /* for checking acknowledgements */
};

/* The faults that last: silence and refusal; and the garbage bytes' generator. */
struct FaultState {
	Clock::time_point silent_until;
	bool silence_logged = false;      /* "silence over" is still to be said */
	bool refusing = false;
	bool refuse_accept_close = false; /* accept and close, rather than no listener */
	Clock::time_point refuse_until;
	Clock::time_point refuse_give_up; /* no more tries to listen again after this */
	std::mt19937 rng;
};

struct FloodState {
	bool active = false;
	FloodOptions opt;
	FloodResult res;
	Clock::time_point start;
	uint64_t attempts = 0;            /* reports tried, sent or not */
};

struct ReplayState {
	bool active = false;
	std::vector<Datagram> datagrams;
	size_t next = 0;
	Clock::time_point start;
	ReplayResult res;
};

struct CaptureState {
	CaptureWriter writer;
	uint64_t packets = 0;             /* of the last capture, once it is closed */
};

struct Simulator::Impl {
	Impl(Options o, Scenario s)
		: opt(std::move(o)), scenario(std::move(s)), player(scenario, opt.report_interval), t0(Clock::now())
	{
		faults.rng.seed(opt.seed);
	}

	Options opt;
	Scenario scenario;
	ScenarioPlayer player;

	/* ---- thread and calls (elta_sim.cc) ---- */
	mutable std::mutex mu;
	mutable std::condition_variable cv; /* any change of state */
	std::thread thread;
	std::atomic<std::thread::id> loop_id{};
	bool running = false;
	bool stopping = false;
	int wake_fd = -1;
	std::deque<std::function<void()>> commands;
	Clock::time_point t0;               /* the log's time 0 */

	/* ---- the parts ---- */
	Sockets sock;                       /* elta_sim_session.cc */
	Connection conn;
	Session session;                    /* elta_sim_messages.cc */
	FaultState faults;                  /* elta_sim_faults.cc */
	FloodState flood;                   /* elta_sim_flood.cc */
	ReplayState replay;                 /* elta_sim_replay.cc */
	CaptureState capture;               /* elta_sim_capture.cc */

	/* ---- what was seen ---- */
	Summary sum;
	std::deque<ControlRecord> control_log;
	std::deque<TrackRequestRecord> request_log;
	std::deque<AckRecord> ack_log;
	std::function<void(const SentEvent &)> hook;

	/* elta_sim.cc */
	void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	void log_msg(const char *dir, std::span<const uint8_t> m);
	void loop();
	void run_commands();
	void run_timers(Clock::time_point now);
	Clock::time_point next_deadline(Clock::time_point now) const;
	Summary make_summary() const;
	template <class R> R call(std::function<R()> fn, R fail);

	/* elta_sim_session.cc */
	int open_listener();
	int open_sockets();
	int open_foreign();
	void close_sockets();
	bool ready(Channel ch) const;
	void accept_client();
	void read_client();
	int frame_client_stream();
	void handle_client_msg(std::span<const uint8_t> m);
	template <class Body>
	bool decode_body(const char *what, const Received &rx, std::span<const uint8_t> body, size_t need,
			 bool check_size, int (*decode)(std::span<const uint8_t>, Body *), Body *out);
	void handle_control(const Received &rx, std::span<const uint8_t> body);
	void handle_track_request(const Received &rx, std::span<const uint8_t> body);
	void handle_ack(const Received &rx, std::span<const uint8_t> body);
	void close_connection(const char *why, bool by_client = false);
	int send_tcp(std::span<const uint8_t> m, Clock::time_point *sent_at);
	int send_udp(std::span<const uint8_t> m, bool foreign, bool quiet, Clock::time_point *sent_at);
	int send_msg(Channel ch, std::span<const uint8_t> m, bool foreign, bool quiet, Clock::time_point *sent_at = nullptr);

	/* elta_sim_messages.cc */
	void start_session(Clock::time_point arrival);
	int do_status(int ack_req, Channel ch);
	/* A compass report with the scenario's position, or the one given. */
	int do_compass(Channel ch);
	int do_compass(Channel ch, float lat, float lon);
	int do_bit(const BitResults &b, Channel ch);
	SendResult do_report(const std::vector<Track> &tracks, Channel ch, bool quiet);
	void send_scenario_reports(double t);
	void run_session_timers(Clock::time_point now, bool silent);
	Clock::time_point session_deadline() const;

	/* elta_sim_faults.cc */
	int run_fault(const Fault &f);
	int send_foreign_reports(const Fault &f, uint32_t now);
	int send_fault_message(const Fault &f, uint32_t now);
	int do_fault_report(const std::vector<Track> &tracks, uint32_t n_tracks, Channel ch, bool foreign,
			    uint32_t size_field);
	int start_refusal(const Fault &f);
	void end_refusal(Clock::time_point now);
	void run_fault_timers(Clock::time_point now, bool silent);
	Clock::time_point fault_deadline() const;

	/* elta_sim_flood.cc */
	int begin_flood(const FloodOptions &f);
	void run_flood(Clock::time_point now);
	void finish_flood(Clock::time_point now);
	Clock::time_point flood_deadline(Clock::time_point now) const;

	/* elta_sim_replay.cc */
	int begin_replay(std::vector<Datagram> *datagrams);
	void run_replay(Clock::time_point now);
	Clock::time_point replay_deadline() const;

	/* elta_sim_capture.cc */
	int open_capture();
	void flush_capture();
	void close_capture();
	uint64_t captured_packets() const;
};

/* Runs a call on the loop thread and waits for its result. */
template <class R> R Simulator::Impl::call(std::function<R()> fn, R fail)
{
	if (std::this_thread::get_id() == loop_id.load()) {
		return fail; /* from the hook or the log sink: would wait for itself */
	}
	std::packaged_task<R()> task(std::move(fn));
	std::future<R> result = task.get_future();
	{
		std::lock_guard<std::mutex> lk(mu);
		if (!running || stopping) {
			return fail;
		}
		commands.emplace_back([&task] { task(); });
	}
	uint64_t one = 1;
	if (write(wake_fd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
		/* The loop also wakes by itself within 100 ms. */
	}
	return result.get();
}

} // namespace eltasim

#endif
