/*
 * The simulator's session: one thread that owns every socket, polls the
 * listener, the client's connection and a wake-up descriptor, runs the
 * timers (statuses, scenario reports, timeline faults, flood, replay) and
 * executes the calls that other threads post to it.
 *
 * Limits: one client connection at a time (a new one replaces it); IPv4 or
 * IPv6 loopback only, for listening and for datagrams; a refusal closes the
 * listener and listens again on the same port when it ends (or, in the
 * accept-and-close mode, keeps listening and closes each new connection).
 */
#include "elta_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

namespace eltasim {

namespace {

constexpr size_t MAX_RECORDS = 10000;         /* per record list; the oldest go first */
// handle_ack looks an acknowledgement up here by ser_num. One that answers a status older than the
// last 256 sent is no longer found and is recorded with the mismatch "no status".
constexpr size_t STATUS_HISTORY = 256;        /* statuses kept for checking acknowledgements */
constexpr int LISTEN_BACKLOG = 8;
// Upper bound on one sleep of the loop. It also bounds how late the loop sees a posted call or a
// stop whose wake-up was lost, and how long waiters on cv go without a notification while the loop
// is idle.
constexpr auto MAX_POLL_WAIT = std::chrono::milliseconds(100);
// The connection's socket is blocking for writes, and send_tcp runs with mu held, so a client that
// stops reading would otherwise stall the loop and each thread that wants the lock.
constexpr int TCP_SEND_TIMEOUT_S = 2;
constexpr size_t READ_CHUNK = 4096;
// With READ_CHUNK this limits one pass to 16 * 4096 = 65536 client bytes, so a client that sends
// without pause cannot keep the timers from running. poll reports the rest in the next pass.
constexpr int READS_PER_PASS = 16;
constexpr int SEND_RETRIES = 100;             /* interrupted TCP writes */
// Bounds the time one pass spends in the flood. Between passes the lock is released and client
// input is read, so a larger value makes posted calls and the client wait longer.
constexpr uint64_t FLOOD_BURST = 256;         /* flood reports per pass of the loop */
constexpr size_t REPLAY_BURST = 256;          /* replayed datagrams per pass */
constexpr auto REOPEN_RETRY = std::chrono::milliseconds(100);
constexpr auto REOPEN_GIVE_UP = std::chrono::seconds(5);
// The ranges do not overlap, so an id in a client's output tells which fault made the track:
// 800100..800109 for too many tracks, 900001..900007 for invalid ones, 900101..900105 for
// non-finite ones, 700001..700010 for the flood.
constexpr uint32_t FOREIGN_TRACK_ID = 800001;
constexpr uint32_t OVERSIZE_TRACK_ID = 800002;
constexpr uint32_t TOO_MANY_FIRST_ID = 800100;
constexpr uint32_t INVALID_FIRST_ID = 900001;
constexpr uint32_t NONFINITE_FIRST_ID = 900101;
constexpr uint32_t FLOOD_FIRST_ID = 700001;
// Larger than the 1516 bytes that the framing accepts as a whole message. It goes into the
// header's size field, while the datagram itself keeps its real length.
constexpr uint32_t OVERSIZE_SIZE = 1600;
constexpr uint32_t DEFAULT_SHORT_LENGTH = 10;
constexpr uint32_t DEFAULT_GARBAGE_LENGTH = 64;
constexpr size_t UNKNOWN_BODY_SIZE = 16;
// make_status copies TEXT_VERSION_SIZE bytes with memcpy and does not look at the string's length,
// so a shorter text here would make it read past the end.
constexpr const char *SW_VERSION = "elta-sim 0.1 build 00042"; /* all 24 bytes, no terminator */
constexpr const char *FOREIGN_ADDRESS = "127.0.0.2";

timespec wall_now()
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts;
}

uint32_t unix32(const timespec &ts)
{
	return static_cast<uint32_t>(ts.tv_sec);
}

double seconds_between(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

Clock::duration to_duration(double seconds)
{
	return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/* A numeric address and port as a socket address; false for anything else. */
bool make_sockaddr(const std::string &text, uint16_t port, sockaddr_storage *ss, socklen_t *len)
{
	// The whole storage is cleared first, so the fields that are not set below, such as the IPv6
	// scope and flow information, reach bind and sendto as zero.
	memset(ss, 0, sizeof(*ss));
	auto *in4 = reinterpret_cast<sockaddr_in *>(ss);
	// inet_pton parses numeric text and resolves no names, so "localhost" fails here. That is why
	// open_sockets replaces that name before calling.
	if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
		in4->sin_family = AF_INET;
		in4->sin_port = htons(port);
		*len = sizeof(sockaddr_in);
		return true;
	}
	auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
	if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
		in6->sin6_family = AF_INET6;
		in6->sin6_port = htons(port);
		*len = sizeof(sockaddr_in6);
		return true;
	}
	return false;
}

bool sockaddr_is_loopback(const sockaddr_storage &ss)
{
	if (ss.ss_family == AF_INET) {
		const auto *in4 = reinterpret_cast<const sockaddr_in *>(&ss);
		return (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
	}
	if (ss.ss_family == AF_INET6) {
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
		if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
			return true;
		}
		return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
	}
	return false;
}

std::string sockaddr_text(const sockaddr_storage &ss)
{
	char host[INET6_ADDRSTRLEN] = "?";
	uint16_t port = 0;

	if (ss.ss_family == AF_INET) {
		const auto *in4 = reinterpret_cast<const sockaddr_in *>(&ss);
		inet_ntop(AF_INET, &in4->sin_addr, host, sizeof(host));
		port = ntohs(in4->sin_port);
		return std::string(host) + ":" + std::to_string(port);
	}
	if (ss.ss_family == AF_INET6) {
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
		inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
		port = ntohs(in6->sin6_port);
	}
	// Brackets keep the port apart from the colons of an IPv6 address: "[::1]:5000". A family that
	// is neither IPv4 nor IPv6 comes out as "[?]:0".
	return "[" + std::string(host) + "]:" + std::to_string(port);
}

/* A track that passes every validity rule, for the fault reports. */
Track valid_track(uint32_t id, float x, float y, uint32_t action, uint32_t unix_now)
{
	// invalid_tracks and nonfinite_tracks start from this track and spoil one rule or the
	// coordinates. A value here that broke a rule of its own would make those cases ambiguous.
	Track t;
	t.id_target = id;
	t.creation_time = unix_now;
	t.time = unix_now;
	t.x_position = x;
	t.y_position = y;
	t.x_position_acuracy = 1.5f;
	t.y_position_acuracy = 1.5f;
	t.db_action = action;
	t.db_state = 1;
	t.type = 0;
	t.type_confidence = 1;
	t.trg_type = 2;
	t.ATR_confidency = 0.5f;
	t.SNR_mean = 12.0f;
	t.consistency = 1;
	return t;
}

/* Seven tracks, each breaking exactly one validity rule and keeping the others. */
std::vector<Track> invalid_tracks(uint32_t unix_now)
{
	std::vector<Track> v;
	for (uint32_t i = 0; i < 7; i++) {
		v.push_back(valid_track(INVALID_FIRST_ID + i, 400.0f + 10.0f * static_cast<float>(i), 200.0f,
					DB_ACTION_CREATE, unix_now));
	}
	v[0].db_action = DB_ACTION_NONE;
	v[1].db_action = 4;
	v[2].db_state = 6;
	v[3].type = 3;
	v[4].trg_type = 4;
	// Negative zero compares equal to zero, so this checks that the receiver compares the value
	// and not the bit pattern. The next track does the same for y with a positive zero.
	v[5].x_position = -0.0f;
	v[6].y_position = 0.0f;
	return v;
}

/* Tracks valid in every field but a coordinate: NaN, infinite, or far off the Earth (1e38 m). */
std::vector<Track> nonfinite_tracks(uint32_t unix_now)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	const float coords[][2] = {{nan, 200.0f}, {400.0f, nan}, {inf, 200.0f}, {400.0f, -inf}, {1e38f, 1e38f}};
	std::vector<Track> v;

	for (uint32_t i = 0; i < std::size(coords); i++) {
		v.push_back(valid_track(NONFINITE_FIRST_ID + i, coords[i][0], coords[i][1], DB_ACTION_CREATE, unix_now));
	}
	return v;
}

// A coordinate of exactly zero is one of the invalid cases in invalid_tracks, so the flood's
// moving tracks step over it by one centimetre.
float nonzero(float v)
{
	return v == 0.0f ? 0.01f : v;
}

} // namespace

bool is_loopback_address(const std::string &text)
{
	sockaddr_storage ss;
	socklen_t len;

	// The length is set only when the text parses, and the short circuit keeps the unset address
	// from being examined. The port plays no part in the answer, so 0 will do.
	return make_sockaddr(text, 0, &ss, &len) && sockaddr_is_loopback(ss);
}

struct Simulator::Impl {
	// The player is built from the member `scenario`, not from the parameter, which has been moved
	// from by then. Members are initialised in the order of declaration, so `opt` and `scenario`
	// must stay declared before `player` and `rng`.
	Impl(Options o, Scenario s)
		: opt(std::move(o)), scenario(std::move(s)), player(scenario, opt.report_interval), rng(opt.seed),
		  t0(Clock::now())
	{
	}

	/* ---- configuration ---- */
	Options opt;
	Scenario scenario;
	ScenarioPlayer player;

	/* ---- thread and calls ---- */
	mutable std::mutex mu;
	// Used with mu. The loop notifies it once per pass, after the commands and timers, and once
	// more when it ends, so a predicate is evaluated against the state of a finished pass.
	mutable std::condition_variable cv; /* any change of state */
	std::thread thread;
	// Lets call() recognise that it runs on the loop's own thread. It is atomic because call()
	// reads it before taking mu.
	std::atomic<std::thread::id> loop_id{};
	bool running = false;
	bool stopping = false;
	int wake_fd = -1;
	// Filled by call() under mu and emptied by the loop. Each entry refers to a task on the stack
	// of a thread that is waiting for it, so an accepted entry must be run and not dropped.
	std::deque<std::function<void()>> commands;

	/* ---- sockets (the loop thread's) ---- */
	int listen_fd = -1;
	int conn_fd = -1;
	int udp_fd = -1;
	int foreign_fd = -1;
	// Holds the requested address at first. open_listener overwrites it with the bound one, so a
	// requested port 0 is replaced by the port the system chose.
	sockaddr_storage listen_ss{};
	socklen_t listen_len = 0;
	uint16_t port = 0;

	/* ---- the current connection ---- */
	uint64_t conn_index = 0;
	Bytes rx;                       /* client bytes not yet framed */
	bool got_control = false;
	bool got_track_request = false;
	// True from a control message with a usable address until the next control message with a bad
	// one or the end of the connection. The udp_dest fields have meaning only while this is set.
	bool udp_dest_ok = false;
	sockaddr_storage udp_dest{};
	socklen_t udp_dest_len = 0;
	std::string udp_dest_host;
	uint16_t udp_dest_port = 0;
	Clock::time_point next_status;

	/* ---- scenario, faults ---- */
	bool session_started = false;
	Clock::time_point session_start;
	Clock::time_point next_report;
	// Holds back the periodic statuses, the scenario reports and the compass after the handshake.
	// Faults, flood, replay and calls from other threads still send during a silence.
	Clock::time_point silent_until;
	bool silence_logged = false;
	bool refusing = false;
	bool refuse_accept_close = false;
	Clock::time_point refuse_until;
	Clock::time_point refuse_give_up;

	/* ---- sequences ---- */
	uint32_t status_seq = 0;
	uint32_t report_seq = 0;
	uint32_t misc_seq = 0;          /* compass, BIT */
	// Header and body as sent, newest last. handle_ack compares the client's copy with these.
	std::deque<std::pair<Header, Status>> recent_statuses;
	// Seeded from the options, so the garbage faults of two runs with the same seed and the same
	// order of faults carry the same bytes.
	std::mt19937 rng;

	/* ---- flood, replay ---- */
	bool flood_active = false;
	FloodOptions flood_opt;
	FloodResult flood_res;
	Clock::time_point flood_start;
	// Counts tried reports, failed ones included. It drives both the pacing and the position of
	// the tracks, so a failed send does not hold the schedule back.
	uint64_t flood_attempts = 0;
	bool replay_active = false;
	std::vector<Datagram> replay;
	size_t replay_next = 0;
	Clock::time_point replay_start;
	ReplayResult replay_res;

	/* ---- what was seen ---- */
	Summary sum;
	std::deque<ControlRecord> control_log;
	std::deque<TrackRequestRecord> request_log;
	std::deque<AckRecord> ack_log;
	// Called on the loop thread with mu held. A hook that calls summary(), port() or another
	// accessor would wait for a lock its own thread holds; one that calls a sending method gets
	// the failure value at once.
	std::function<void(const SentEvent &)> hook;
	Clock::time_point t0;

	/* ---- capture ---- */
	CaptureWriter capture;
	uint64_t captured = 0;          /* packets of the last capture */
	sockaddr_storage conn_local{};  /* our end of the connection */
	sockaddr_storage conn_peer{};
	sockaddr_storage udp_local{};   /* where datagrams come from */
	sockaddr_storage foreign_local{};

	void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
	void log_msg(const char *dir, std::span<const uint8_t> m);

	int open_listener();
	int open_sockets();
	int open_foreign();
	void close_sockets();
	void loop();
	void run_commands();
	void run_timers(Clock::time_point now);
	Clock::time_point next_deadline(Clock::time_point now) const;
	bool ready(Channel ch) const;

	void accept_client();
	void read_client();
	int frame_client_stream();
	void handle_client_msg(std::span<const uint8_t> m);
	void handle_control(const Received &rx, std::span<const uint8_t> body);
	void handle_track_request(const Received &rx, std::span<const uint8_t> body);
	void handle_ack(const Received &rx, std::span<const uint8_t> body);
	void close_connection(const char *why, bool by_client = false);
	int open_capture();
	void flush_capture();
	void close_capture();

	int send_tcp(std::span<const uint8_t> m, Clock::time_point *sent_at);
	int send_udp(std::span<const uint8_t> m, bool foreign, bool quiet, Clock::time_point *sent_at);
	int send_msg(Channel ch, std::span<const uint8_t> m, bool foreign, bool quiet, Clock::time_point *sent_at = nullptr);
	int do_status(int ack_req, Channel ch);
	/* A compass report with the scenario's position, or the one given. */
	int do_compass(Channel ch);
	int do_compass(Channel ch, float lat, float lon);
	int do_bit(const BitResults &b, Channel ch);
	SendResult do_report(const std::vector<Track> &tracks, Channel ch, bool quiet);
	int do_fault_report(const std::vector<Track> &tracks, uint32_t n_tracks, Channel ch, bool foreign,
			    uint32_t size_field);
	void send_scenario_reports(double t);
	int run_fault(const Fault &f);
	int start_refusal(const Fault &f);
	void end_refusal(Clock::time_point now);
	void run_flood(Clock::time_point now);
	void finish_flood(Clock::time_point now);
	void run_replay(Clock::time_point now);
	Summary make_summary() const;

	template <class R> R call(std::function<R()> fn, R fail);
};

// The text is cut at 511 characters and prefixed with the seconds since construction. The sink
// runs on the calling thread, usually the loop with mu held, so the limits for the send hook hold
// for it as well.
void Simulator::Impl::log(const char *fmt, ...)
{
	if (!opt.log) {
		return;
	}
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	char line[600];
	snprintf(line, sizeof(line), "%9.3f %s", seconds_between(t0, Clock::now()), text);
	opt.log(line);
}

/* One line per message, and its fields when verbose. */
void Simulator::Impl::log_msg(const char *dir, std::span<const uint8_t> m)
{
	if (!opt.log) {
		return;
	}
	log("%s %s", dir, describe_message(m).c_str());
	if (!opt.verbose) {
		return;
	}
	std::string dump = dump_message(m);
	size_t start = 0;
	while (start < dump.size()) {
		size_t end = dump.find('\n', start);
		if (end == std::string::npos) {
			end = dump.size();
		}
		// The lines of the dump go straight to the sink, without a time and without the length
		// limit of log(). The indent puts them under the message's line.
		opt.log("          " + dump.substr(start, end - start));
		start = end + 1;
	}
}

int Simulator::Impl::open_listener()
{
	// Non-blocking because a connection that poll reported can be gone before accept4 is called,
	// and a blocking accept would then stop the whole loop.
	int fd = socket(listen_ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		log("error: cannot create the TCP socket: %s", strerror(errno));
		return -1;
	}
	int one = 1;
	// After a refusal the same port is bound again while earlier connections on it may still be in
	// TIME_WAIT. Without this option bind would fail until they have expired.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(fd, reinterpret_cast<sockaddr *>(&listen_ss), listen_len) != 0) {
		log("error: cannot bind %s: %s", sockaddr_text(listen_ss).c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	if (listen(fd, LISTEN_BACKLOG) != 0) {
		log("error: cannot listen on %s: %s", sockaddr_text(listen_ss).c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	/* Keep the chosen port, so that listening again after a refusal uses the same one. */
	socklen_t len = listen_len;
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&listen_ss), &len) != 0) {
		log("error: getsockname on the listener: %s", strerror(errno));
		close(fd);
		return -1;
	}
	port = ntohs(listen_ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&listen_ss)->sin_port
						    : reinterpret_cast<sockaddr_in6 *>(&listen_ss)->sin6_port);
	// Set as the last step, so listen_fd is valid exactly when the socket listens. Each failure
	// above closes its own descriptor and leaves listen_fd at -1, which end_refusal takes as a
	// reason to try again.
	listen_fd = fd;
	return 0;
}

// On failure the sockets opened so far stay in their fields, and start() closes them with
// close_sockets(). The wake-up descriptor must exist before the thread starts, as call() and
// stop() write to it.
int Simulator::Impl::open_sockets()
{
	std::string host = opt.listen_address == "localhost" ? "127.0.0.1" : opt.listen_address;

	if (!make_sockaddr(host, opt.port, &listen_ss, &listen_len) || !sockaddr_is_loopback(listen_ss)) {
		log("error: listen address \"%s\" is not a numeric loopback address", opt.listen_address.c_str());
		return -1;
	}
	if (open_listener() != 0) {
		return -1;
	}
	sockaddr_storage src;
	socklen_t src_len;
	// The result needs no check, since the same host text has just been parsed for the listener.
	// It also gives the datagram socket the listener's family, which handle_control relies on when
	// it compares families.
	make_sockaddr(host, opt.udp_source_port, &src, &src_len);
	udp_fd = socket(src.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (udp_fd < 0) {
		log("error: cannot create the UDP socket: %s", strerror(errno));
		return -1;
	}
	if (bind(udp_fd, reinterpret_cast<sockaddr *>(&src), src_len) != 0) {
		log("error: cannot bind the UDP socket to %s: %s", sockaddr_text(src).c_str(), strerror(errno));
		return -1;
	}
	socklen_t local_len = sizeof(udp_local);
	// With source port 0 the system picks one. The capture needs the real address as the sender of
	// each datagram.
	getsockname(udp_fd, reinterpret_cast<sockaddr *>(&udp_local), &local_len);
	wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (wake_fd < 0) {
		log("error: eventfd: %s", strerror(errno));
		return -1;
	}
	return 0;
}

/* The socket that sends from another local address, made when first needed. */
int Simulator::Impl::open_foreign()
{
	sockaddr_storage src;
	socklen_t src_len;

	if (foreign_fd >= 0) {
		return 0;
	}
	// The second sender is an IPv4 address, and such a socket could not send to the IPv6
	// destination that an IPv6 session has.
	if (listen_ss.ss_family != AF_INET) {
		log("error: a datagram from %s needs IPv4 loopback", FOREIGN_ADDRESS);
		return -1;
	}
	make_sockaddr(FOREIGN_ADDRESS, 0, &src, &src_len);
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		log("error: cannot create the second UDP socket: %s", strerror(errno));
		return -1;
	}
	if (bind(fd, reinterpret_cast<sockaddr *>(&src), src_len) != 0) {
		log("error: cannot bind a UDP socket to %s: %s", FOREIGN_ADDRESS, strerror(errno));
		close(fd);
		return -1;
	}
	foreign_fd = fd;
	socklen_t local_len = sizeof(foreign_local);
	getsockname(fd, reinterpret_cast<sockaddr *>(&foreign_local), &local_len);
	return 0;
}

/* Opens the capture file of the options, if any.  0, or -1 (logged). */
int Simulator::Impl::open_capture()
{
	std::string error;

	if (opt.capture_path.empty()) {
		return 0;
	}
	if (capture.open(opt.capture_path, &error) != 0) {
		log("error: capture: %s", error.c_str());
		return -1;
	}
	captured = 0;
	log("capturing every message to %s", opt.capture_path.c_str());
	return 0;
}

/* Writes out what was captured; a failed write ends the capture, said once. */
void Simulator::Impl::flush_capture()
{
	std::string error;

	if (!capture.is_open()) {
		return;
	}
	// Saved before the flush, so that make_summary() can still give the count once a failed write
	// has closed the capture.
	captured = capture.packets();
	if (capture.flush(&error) != 0) {
		log("error: capture: %s; no more messages are captured", error.c_str());
		capture.close(&error);
	}
}

void Simulator::Impl::close_capture()
{
	std::string error;

	if (!capture.is_open()) {
		return;
	}
	// A connection that is still open at shutdown gets its end in the capture too, as a close from
	// our side. Therefore loop() calls this before close_sockets(), which resets conn_fd.
	if (conn_fd >= 0) {
		capture.tcp_close(true);
	}
	captured = capture.packets();
	if (capture.close(&error) != 0) {
		log("error: capture: %s", error.c_str());
	}
}

void Simulator::Impl::close_sockets()
{
	for (int *fd : {&listen_fd, &conn_fd, &udp_fd, &foreign_fd, &wake_fd}) {
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
	}
}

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
		// std::function needs a copyable target and packaged_task can only be moved, so the queue
		// gets a lambda that refers to the task. The task stays alive because this thread waits
		// for its result below.
		commands.emplace_back([&task] { task(); });
	}
	uint64_t one = 1;
	if (write(wake_fd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
		/* The loop also wakes by itself within 100 ms. */
	}
	return result.get();
}

// Runs with mu held. Each entry is taken off the queue before it is run.
void Simulator::Impl::run_commands()
{
	while (!commands.empty()) {
		std::function<void()> fn = std::move(commands.front());
		commands.pop_front();
		fn();
	}
}

bool Simulator::Impl::ready(Channel ch) const
{
	// TCP needs a connection with a track request. UDP needs in addition an accepted address from
	// a control message. The flood, the replay and the scenario reports wait for this; faults and
	// posted sends do not ask.
	if (conn_fd < 0 || !got_track_request) {
		return false;
	}
	return ch == Channel::TCP || udp_dest_ok;
}

// Holds mu for the whole pass and gives it up only around ppoll, so that is where the accessors
// and call() get their turn. Everything called from here may use the state without locking but
// must not lock mu itself.
void Simulator::Impl::loop()
{
	std::unique_lock<std::mutex> lk(mu);

	loop_id = std::this_thread::get_id();
	while (!stopping) {
		run_commands();
		// Commands come first, so a flood or replay posted by another thread can start in the same
		// pass. next_deadline() is computed after the timers, because they move the deadlines.
		run_timers(Clock::now());
		flush_capture();
		cv.notify_all();

		Clock::time_point now = Clock::now();
		// next_deadline() returns nothing earlier than `now`, so the wait is not negative. Zero
		// makes ppoll return at once, which an unpaced flood uses. ppoll takes nanoseconds, so
		// rates above 1000 reports per second are not rounded to whole milliseconds.
		auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_deadline(now) - now);
		pollfd fds[3];
		nfds_t n = 0;
		int i_listen = -1, i_conn = -1;
		fds[n++] = {.fd = wake_fd, .events = POLLIN, .revents = 0};
		if (listen_fd >= 0) {
			i_listen = static_cast<int>(n);
			fds[n++] = {.fd = listen_fd, .events = POLLIN, .revents = 0};
		}
		if (conn_fd >= 0) {
			i_conn = static_cast<int>(n);
			fds[n++] = {.fd = conn_fd, .events = POLLIN, .revents = 0};
		}
		timespec ts{.tv_sec = static_cast<time_t>(wait.count() / 1000000000),
			    .tv_nsec = static_cast<long>(wait.count() % 1000000000)};
		lk.unlock();
		int rc = ppoll(fds, n, &ts, nullptr);
		lk.lock();
		if (rc < 0) {
			if (errno != EINTR) {
				log("warning: poll: %s", strerror(errno));
			}
			// After an error the revents fields must not be read. Starting the pass again also
			// checks `stopping`.
			continue;
		}
		if (fds[0].revents != 0) {
			uint64_t count;
			// One read takes the whole counter of the eventfd back to zero, however many wake-ups
			// were written. Without it poll would return at once in each following pass.
			if (read(wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN) {
				log("warning: reading the wake-up descriptor: %s", strerror(errno));
			}
		}
		// The client is read before a new one is accepted, so what the old client had sent, or its
		// own close, is handled before the newcomer replaces it. Any event counts, since an error
		// or hang-up shows itself in recv.
		if (i_conn >= 0 && fds[i_conn].revents != 0 && conn_fd == fds[i_conn].fd) {
			read_client();
		}
		if (i_listen >= 0 && fds[i_listen].revents != 0 && listen_fd == fds[i_listen].fd) {
			accept_client();
		}
	}
	// Calls accepted before `stopping` was set still have a thread waiting for each result. call()
	// accepts no new ones by now, so the queue stays empty after this.
	run_commands();
	close_capture();
	close_sockets();
	running = false;
	cv.notify_all();
}

/* The first time of a schedule with period `p` that lies after `now`. */
static Clock::time_point advance(Clock::time_point t, Clock::duration p, Clock::time_point now)
{
	if (p <= Clock::duration::zero()) {
		return now + MAX_POLL_WAIT;
	}
	if (t > now) {
		return t;
	}
	auto k = (now - t) / p + 1;
	return t + k * p;
}

void Simulator::Impl::run_timers(Clock::time_point now)
{
	bool silent = now < silent_until;

	// The flag is set by the silence fault, so the end of a silence is logged once and not in each
	// pass.
	if (silence_logged && !silent) {
		silence_logged = false;
		log("silence over");
	}
	if (refusing && now >= refuse_until) {
		end_refusal(now);
	}
	if (conn_fd >= 0 && now >= next_status) {
		if (!silent) {
			do_status(-1, Channel::TCP);
		}
		// Moved on during a silence as well. Otherwise the deadline would stay in the past and the
		// loop would spin until the silence ended.
		next_status = advance(next_status, to_duration(opt.status_interval), now);
	}
	if (session_started && opt.play_scenario) {
		for (const Fault &f : player.due_faults(seconds_between(session_start, now))) {
			run_fault(f);
		}
		if (now >= next_report) {
			if (!silent) {
				// The tracks are computed for the scheduled time and not for `now`, so the
				// positions do not depend on how late the loop woke. If several reports were
				// missed, the oldest of them is sent and advance() skips the rest.
				send_scenario_reports(seconds_between(session_start, next_report));
			}
			next_report = advance(next_report, to_duration(opt.report_interval), now);
		}
	}
	run_flood(now);
	run_replay(now);
}

Clock::time_point Simulator::Impl::next_deadline(Clock::time_point now) const
{
	Clock::time_point d = now + MAX_POLL_WAIT;

	if (conn_fd >= 0) {
		d = std::min(d, next_status);
	}
	if (session_started && opt.play_scenario) {
		d = std::min(d, next_report);
		// A negative value means that the timeline has no fault left.
		double nf = player.next_fault_time();
		if (nf >= 0) {
			d = std::min(d, session_start + to_duration(nf));
		}
	}
	if (refusing) {
		d = std::min(d, refuse_until);
	}
	if (flood_active && flood_res.started) {
		// Report number flood_attempts, counted from 0, is due at start + attempts / rate: at 50
		// reports per second and after 10 attempts, 0.2 s after the start. Without a rate the loop
		// does not sleep at all.
		d = flood_opt.rate > 0 ? std::min(d, flood_start + to_duration(static_cast<double>(flood_attempts) /
										flood_opt.rate))
				       : now;
	}
	if (replay_active && replay_res.started && replay_next < replay.size()) {
		d = std::min(d, replay_start + to_duration(replay[replay_next].ts - replay.front().ts));
	}
	// A deadline that has passed is raised to `now`, which keeps the wait computed in loop() from
	// going negative.
	return std::max(d, now);
}

void Simulator::Impl::accept_client()
{
	sockaddr_storage peer{};
	socklen_t plen = sizeof(peer);

	// No SOCK_NONBLOCK here: send_tcp relies on blocking writes limited by the send timeout, and
	// read_client asks for non-blocking reads call by call with MSG_DONTWAIT.
	int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
	if (fd < 0) {
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
			log("warning: accept: %s", strerror(errno));
		}
		return;
	}
	// Checked before the replacement below, so a refused newcomer does not cost the present client
	// its connection.
	if (opt.accept_and_close || (refusing && refuse_accept_close)) {
		close(fd);
		sum.connections_refused++;
		log("refused connection from %s (accepted and closed)", sockaddr_text(peer).c_str());
		return;
	}
	if (conn_fd >= 0) {
		log("connection from %s replaces connection #%" PRIu64, sockaddr_text(peer).c_str(), conn_index);
		// Must come before conn_fd and conn_index are overwritten: it closes the old descriptor,
		// logs the old number and clears the framing and handshake state that the new connection
		// starts from.
		close_connection("replaced");
	}
	timeval tv{.tv_sec = TCP_SEND_TIMEOUT_S, .tv_usec = 0};
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	// Without this, small messages could be held back until earlier ones are acknowledged, and the
	// client would see statuses and reports bunched together.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	conn_fd = fd;
	conn_index++;
	sum.connections++;
	conn_peer = peer;
	socklen_t local_len = sizeof(conn_local);
	getsockname(fd, reinterpret_cast<sockaddr *>(&conn_local), &local_len);
	capture.tcp_open(conn_peer, conn_local);
	// The first status follows one interval after the connection is made, not at once.
	next_status = Clock::now() + to_duration(opt.status_interval);
	log("connection #%" PRIu64 " from %s", conn_index, sockaddr_text(peer).c_str());
}

// Does nothing without a connection. Forgets the partial message, the handshake and the datagram
// address, so the next client must send its own control message and track request. The session,
// the sequence numbers and the recent statuses stay. `by_client` only tells the capture which side
// ended the connection.
void Simulator::Impl::close_connection(const char *why, bool by_client)
{
	if (conn_fd < 0) {
		return;
	}
	capture.tcp_close(!by_client);
	close(conn_fd);
	conn_fd = -1;
	rx.clear();
	got_control = false;
	got_track_request = false;
	udp_dest_ok = false;
	sum.disconnects++;
	log("connection #%" PRIu64 " closed: %s", conn_index, why);
}

void Simulator::Impl::read_client()
{
	uint8_t buf[READ_CHUNK];

	for (int i = 0; i < READS_PER_PASS && conn_fd >= 0; i++) {
		ssize_t r = recv(conn_fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (r == 0) {
			close_connection("by the client", true);
			return;
		}
		if (r < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
				return;
			}
			log("TCP receive failed: %s", strerror(errno));
			close_connection("receive error");
			return;
		}
		capture.tcp_data(false, std::span<const uint8_t>(buf, static_cast<size_t>(r)));
		rx.insert(rx.end(), buf, buf + r);
		// A read that did not fill the buffer has most likely emptied the socket, so another recv
		// is saved. If there is more, poll reports it again.
		if (frame_client_stream() != 0 || static_cast<size_t>(r) < sizeof(buf)) {
			return;
		}
	}
}

/* Handles every whole message in `rx`; -1 when the connection was closed. */
int Simulator::Impl::frame_client_stream()
{
	size_t off = 0;

	while (rx.size() - off >= HEADER_SIZE) {
		Header h;
		decode_header(std::span<const uint8_t>(rx).subspan(off), &h);
		// The stream has no marker to find the next message by, so a bad size cannot be skipped
		// and the connection must go. The lower bound also keeps a size of 0 from leaving `off`
		// unchanged and looping for ever.
		if (h.size < HEADER_SIZE || h.size > MAX_MSG_SIZE) {
			sum.protocol_errors++;
			log("client message 0x%08" PRIx32 " has size %" PRIu32 ", outside 16..1516", h.code, h.size);
			close_connection("stream out of frame");
			return -1;
		}
		if (rx.size() - off < h.size) {
			break;
		}
		handle_client_msg(std::span<const uint8_t>(rx).subspan(off, h.size));
		// A handler that sends may fail and close the connection, which clears `rx`. The span and
		// `off` then no longer fit the buffer, so neither may be used again.
		if (conn_fd < 0) {
			return -1;
		}
		off += h.size;
	}
	rx.erase(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(off));
	return 0;
}

void Simulator::Impl::handle_client_msg(std::span<const uint8_t> m)
{
	Received rx_rec;
	// The arrival time is taken before the handler runs. For the first track request it becomes
	// the start of the session.
	rx_rec.arrival = Clock::now();
	rx_rec.wall = wall_now();
	rx_rec.connection = conn_index;
	decode_header(m, &rx_rec.hdr);
	log_msg("TCP <-", m);

	std::span<const uint8_t> body = m.subspan(HEADER_SIZE);
	switch (rx_rec.hdr.code) {
	case MSG_CONTROL:
		handle_control(rx_rec, body);
		break;
	case MSG_TRACK_REQUEST:
		handle_track_request(rx_rec, body);
		break;
	case MSG_ACK:
		handle_ack(rx_rec, body);
		break;
	default:
		sum.other_received++;
		break;
	}
}

void Simulator::Impl::handle_control(const Received &rx_rec, std::span<const uint8_t> body)
{
	ControlRecord rec;
	rec.rx = rx_rec;

	if (decode_control(body, &rec.body) != 0) {
		sum.protocol_errors++;
		log("control message body of %zu bytes is shorter than 108", body.size());
		return;
	}
	// A body longer than expected is still decoded and accepted; the size is only remarked on. A
	// body too short to decode was turned away above as a protocol error.
	if (rx_rec.hdr.size != HEADER_SIZE + CONTROL_BODY_SIZE) {
		log("warning: control message size %" PRIu32 ", expected 124", rx_rec.hdr.size);
	}
	rec.udp_host = text_field(rec.body.inlocalDottedName);
	uint32_t in_port = rec.body.in_port;
	sockaddr_storage ss;
	socklen_t len = 0;
	// The port arrives as 32 bits, so it is checked before it is cut to 16. Port 65537 would
	// otherwise turn into port 1.
	if (in_port == 0 || in_port > 65535) {
		log("control: in_port %" PRIu32 " is not a UDP port; no datagrams will be sent", in_port);
	} else if (!make_sockaddr(rec.udp_host, static_cast<uint16_t>(in_port), &ss, &len)) {
		log("control: \"%s\" is not a numeric address; no datagrams will be sent", rec.udp_host.c_str());
	} else if (!sockaddr_is_loopback(ss)) {
		log("control: %s is not a loopback address; refusing to send datagrams there", rec.udp_host.c_str());
	} else if (ss.ss_family != listen_ss.ss_family) {
		log("control: %s is not of the listening address's family; no datagrams will be sent",
		    rec.udp_host.c_str());
	} else {
		rec.udp_accepted = true;
	}
	sum.control_msgs++;
	got_control = true;
	// A refused address also ends the use of an earlier good one, so no datagrams go on to a place
	// the client has just replaced.
	udp_dest_ok = rec.udp_accepted;
	if (rec.udp_accepted) {
		udp_dest = ss;
		udp_dest_len = len;
		udp_dest_host = rec.udp_host;
		udp_dest_port = static_cast<uint16_t>(in_port);
	} else {
		sum.udp_refused++;
	}
	// The record is moved away here, so the fields taken from it above must be read before this
	// line.
	control_log.push_back(std::move(rec));
	if (control_log.size() > MAX_RECORDS) {
		control_log.pop_front();
	}
}

void Simulator::Impl::handle_track_request(const Received &rx_rec, std::span<const uint8_t> body)
{
	TrackRequestRecord rec;
	rec.rx = rx_rec;

	if (decode_track_request(body, &rec.body) != 0) {
		sum.protocol_errors++;
		log("track request body of %zu bytes is shorter than 8", body.size());
		return;
	}
	if (rx_rec.hdr.size != HEADER_SIZE + TRACK_REQUEST_BODY_SIZE) {
		log("warning: track request size %" PRIu32 ", expected 24", rx_rec.hdr.size);
	}
	sum.track_requests++;
	request_log.push_back(rec);
	if (request_log.size() > MAX_RECORDS) {
		request_log.pop_front();
	}
	// Read before the flag is set: the compass goes out once per connection, however often the
	// client repeats its request, while the session below starts once for the simulator.
	bool first_of_connection = !got_track_request;
	got_track_request = true;
	if (!session_started) {
		session_started = true;
		session_start = rx_rec.arrival;
		// The first scenario report is therefore due at scenario time 0, in the next run of the
		// timers.
		next_report = session_start;
		if (opt.play_scenario) {
			log("session started: scenario \"%s\", %zu targets, %zu faults", scenario.name.c_str(),
			    scenario.targets.size(), scenario.timeline.size());
		} else {
			log("session started (no scenario played)");
		}
	}
	if (first_of_connection && opt.compass_after_handshake && Clock::now() >= silent_until) {
		do_compass(Channel::TCP);
	}
}

void Simulator::Impl::handle_ack(const Received &rx_rec, std::span<const uint8_t> body)
{
	AckRecord rec;
	rec.rx = rx_rec;

	if (decode_status(body, &rec.body) != 0) {
		sum.protocol_errors++;
		log("acknowledgement body of %zu bytes is shorter than 96", body.size());
		return;
	}
	// The client answers with the ser_num of the status it acknowledges. Without a match there is
	// nothing to compare the fields with, so the record carries one pseudo field, "no status".
	auto it = std::find_if(recent_statuses.begin(), recent_statuses.end(),
			       [&](const auto &s) { return s.first.ser_num == rx_rec.hdr.ser_num; });
	if (it == recent_statuses.end()) {
		rec.mismatches.emplace_back("no status");
	} else {
		rec.mismatches = check_ack(it->first, it->second, rx_rec.hdr, rec.body);
	}
	sum.acks++;
	if (!rec.mismatches.empty()) {
		sum.acks_mismatched++;
		std::string fields;
		for (const std::string &f : rec.mismatches) {
			fields += (fields.empty() ? "" : ", ") + f;
		}
		log("acknowledgement of ser_num %" PRIu32 " is wrong: %s", rx_rec.hdr.ser_num, fields.c_str());
	}
	ack_log.push_back(std::move(rec));
	if (ack_log.size() > MAX_RECORDS) {
		ack_log.pop_front();
	}
}

// Sends the whole message or closes the connection. After a partial write the client would take
// the start of the next message for the rest of this one, so going on is not possible. `sent_at`
// is taken before the first byte is written.
int Simulator::Impl::send_tcp(std::span<const uint8_t> m, Clock::time_point *sent_at)
{
	if (conn_fd < 0) {
		log("cannot send on TCP: no connection");
		return -1;
	}
	*sent_at = Clock::now();
	size_t off = 0;
	int retries = 0;
	while (off < m.size()) {
		ssize_t r = send(conn_fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
		// Only interrupted calls are repeated, at most 99 times per message. A send timeout shows
		// up as EAGAIN and ends the connection below.
		if (r < 0 && errno == EINTR && ++retries < SEND_RETRIES) {
			continue;
		}
		if (r <= 0) {
			log("TCP send failed after %zu of %zu bytes: %s", off, m.size(), strerror(errno));
			// Captures the bytes that did go out, so the capture holds the same partial message as
			// the stream. It must come before close_connection, which records the end.
			capture.tcp_data(true, m.first(off));
			close_connection("send failed");
			return -1;
		}
		off += static_cast<size_t>(r);
	}
	capture.tcp_data(true, m);
	return 0;
}

int Simulator::Impl::send_udp(std::span<const uint8_t> m, bool foreign, bool quiet, Clock::time_point *sent_at)
{
	if (!udp_dest_ok) {
		if (!quiet) {
			log("cannot send a datagram: no UDP address from a control message");
		}
		return -1;
	}
	if (!sockaddr_is_loopback(udp_dest)) { /* checked when learnt; checked again before every send */
		log("refusing to send a datagram to %s", sockaddr_text(udp_dest).c_str());
		return -1;
	}
	if (foreign && open_foreign() != 0) {
		return -1;
	}
	int fd = foreign ? foreign_fd : udp_fd;
	*sent_at = Clock::now();
	// MSG_DONTWAIT makes a full socket buffer a send error instead of a pause of the loop. The
	// datagram is then lost and is not tried again.
	ssize_t r = sendto(fd, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&udp_dest),
			   udp_dest_len);
	if (r != static_cast<ssize_t>(m.size())) {
		if (!quiet) {
			log("UDP send to %s failed: %s", sockaddr_text(udp_dest).c_str(), r < 0 ? strerror(errno) : "short");
		}
		return -1;
	}
	capture.udp(foreign ? foreign_local : udp_local, udp_dest, m);
	return 0;
}

// The common path of everything that is sent: it counts failures, logs unless `quiet`, and calls
// the hook after success. `foreign` has an effect on UDP only. `quiet` silences neither the hook
// nor the counters.
int Simulator::Impl::send_msg(Channel ch, std::span<const uint8_t> m, bool foreign, bool quiet,
			      Clock::time_point *sent_at)
{
	Clock::time_point t;
	int rc = ch == Channel::TCP ? send_tcp(m, &t) : send_udp(m, foreign, quiet, &t);

	if (rc != 0) {
		sum.send_errors++;
		return -1;
	}
	if (sent_at != nullptr) {
		*sent_at = t;
	}
	if (!quiet) {
		log_msg(ch == Channel::TCP ? "TCP ->" : foreign ? "UDP -> (from 127.0.0.2)" : "UDP ->", m);
	}
	if (hook) {
		SentEvent ev;
		Header h;
		ev.channel = ch;
		ev.foreign = foreign;
		// Raw, short or garbage bytes may not hold a header. The event then keeps its default code
		// and ser_num, but still has the length and the time.
		if (decode_header(m, &h) == 0) {
			ev.code = h.code;
			ev.ser_num = h.ser_num;
		}
		ev.bytes = m.size();
		ev.sent_at = t;
		hook(ev);
	}
	return 0;
}

/* A status with distinct values in every field, so that a field copied from the wrong place shows. */
static Status make_status(uint32_t machine_id, uint32_t ser, uint32_t ack_req, const timespec &now)
{
	Status s;
	s.machine_id = machine_id;
	// Not a checksum of the message. The multiplier is odd, so different serial numbers give
	// different values and an acknowledgement with the crc of another status is noticed.
	s.crc = 0x5A000000u ^ (ser * 2654435761u);
	s.time_hi_sec = static_cast<uint32_t>(now.tv_sec);
	// Microseconds within the current second, in spite of the field's name.
	s.time_lo_sec = static_cast<uint32_t>(now.tv_nsec / 1000);
	s.gps_enable = 1;
	s.ack_req = ack_req;
	s.rdp_state = 3;
	s.smc_ctrl = 1;
	s.tx_switch = 1;
	s.dwell_mode = 2;
	s.wave_form = 8;
	s.frequency_control_center = 10340;
	s.frequency_control_table_index = 4;
	s.frequency_control_sweep_mode = 3;
	s.frequency_spare = 5; /* the acknowledgement must carry 0 */
	s.scan_beam_bgn = 1;
	s.scan_beam_end = 7;
	s.fail_found = 0;
	memcpy(s.sw_version.data(), SW_VERSION, TEXT_VERSION_SIZE);
	return s;
}

// A negative `ack_req` leaves the choice to the options, 0 or more sets it for this status. When
// alternating, odd serial numbers ask for an acknowledgement, so the first status, number 1, does.
int Simulator::Impl::do_status(int ack_req, Channel ch)
{
	uint32_t ser = status_seq + 1;
	uint32_t req = 0;

	if (ack_req >= 0) {
		req = ack_req != 0 ? 1 : 0;
	} else if (opt.ack_req == AckReqMode::ALTERNATE) {
		req = ser % 2;
	} else {
		req = opt.ack_req == AckReqMode::ONE ? 1 : 0;
	}
	timespec now = wall_now();
	Status s = make_status(opt.machine_id, ser, req, now);
	Bytes m = encode_status_msg(unix32(now), ser, s);
	if (send_msg(ch, m, false, false) != 0) {
		return -1;
	}
	// The number is used up only after a successful send, so the client sees no gap after a
	// failure.
	status_seq = ser;
	Header h;
	// The header is read back from the encoded bytes, so acknowledgements are checked against what
	// was really sent, size field included.
	decode_header(m, &h);
	recent_statuses.emplace_back(h, s);
	if (recent_statuses.size() > STATUS_HISTORY) {
		recent_statuses.pop_front();
	}
	sum.statuses_sent++;
	return 0;
}

int Simulator::Impl::do_compass(Channel ch)
{
	return do_compass(ch, static_cast<float>(scenario.lat), static_cast<float>(scenario.lon));
}

int Simulator::Impl::do_compass(Channel ch, float lat, float lon)
{
	timespec now = wall_now();
	tm local{};
	// The broken-down time is UTC, in spite of the variable's name, so the day changes at midnight
	// UTC.
	gmtime_r(&now.tv_sec, &local);
	Compass c;
	c.gps_rcvr_status_code = 0;
	c.gps_rcvr_status_description = "3D fix";
	c.gps_rcvr_error_description = "no error";
	c.heading_true = scenario.heading;
	c.heading_magnetic = scenario.heading - 4.5f;
	c.magnetic_variation = 4;
	c.latitude = lat;
	c.longitude = lon;
	c.altitude = scenario.altitude;
	c.gps_exist = 1;
	c.dc_exist = 1;
	c.day = static_cast<uint16_t>(local.tm_mday);
	c.temperature = 31;
	c.field_is_valid = "lat lon alt heading";
	// Compass and BIT messages share this counter, and it also moves on when the send fails,
	// unlike those for statuses and reports.
	Bytes m = encode_compass_msg(unix32(now), ++misc_seq, c);
	if (send_msg(ch, m, false, false) != 0) {
		return -1;
	}
	sum.compass_sent++;
	return 0;
}

int Simulator::Impl::do_bit(const BitResults &b, Channel ch)
{
	Bytes m = encode_bit_results_msg(unix32(wall_now()), ++misc_seq, b);

	if (send_msg(ch, m, false, false) != 0) {
		return -1;
	}
	sum.bit_sent++;
	return 0;
}

SendResult Simulator::Impl::do_report(const std::vector<Track> &tracks, Channel ch, bool quiet)
{
	SendResult res;
	TrackReport r;

	r.machine_id = opt.machine_id;
	r.n_tracks = static_cast<uint32_t>(tracks.size());
	r.tracks = tracks;
	uint32_t seq = report_seq + 1;
	Bytes m = encode_track_report_msg(unix32(wall_now()), seq, r);
	// An empty result means that the encoder turned the tracks down. Nothing is sent then, and no
	// serial number is used.
	if (m.empty()) {
		log("a track report holds at most 10 tracks, not %zu", tracks.size());
		return res;
	}
	res.rc = send_msg(ch, m, false, quiet, &res.sent_at);
	if (res.rc != 0) {
		return res;
	}
	// Advanced only after success, so the numbers of the reports that were sent follow each other
	// without a gap. Scenario, flood and posted reports share this sequence.
	report_seq = seq;
	res.ser_num = seq;
	(ch == Channel::TCP ? sum.reports_tcp : sum.reports_udp)++;
	sum.tracks_sent += tracks.size();
	return res;
}

/* A report sent as a fault: ser_num 0, `n_tracks` as given, optionally a wrong size field. */
int Simulator::Impl::do_fault_report(const std::vector<Track> &tracks, uint32_t n_tracks, Channel ch,
				     bool foreign, uint32_t size_field)
{
	TrackReport r;

	r.machine_id = opt.machine_id;
	r.n_tracks = n_tracks;
	r.tracks = tracks;
	Bytes m = encode_track_report_msg(unix32(wall_now()), 0, r);
	if (size_field != 0) {
		set_header_size(m, size_field);
	}
	return send_msg(ch, m, foreign, false);
}

void Simulator::Impl::send_scenario_reports(double t)
{
	if (!ready(opt.report_channel)) {
		return;
	}
	std::vector<Track> tracks = player.report_tracks(t, unix32(wall_now()));
	// One report holds at most 10 tracks, so 23 tracks go out as reports of 10, 10 and 3, each
	// with its own serial number. Without tracks nothing is sent.
	for (size_t i = 0; i < tracks.size(); i += MAX_TRACKS) {
		size_t n = std::min(MAX_TRACKS, tracks.size() - i);
		std::vector<Track> part(tracks.begin() + static_cast<ptrdiff_t>(i),
					tracks.begin() + static_cast<ptrdiff_t>(i + n));
		do_report(part, opt.report_channel, !opt.log_reports);
	}
}

int Simulator::Impl::start_refusal(const Fault &f)
{
	Clock::time_point now = Clock::now();

	refusing = true;
	refuse_accept_close = f.accept_and_close;
	refuse_until = now + to_duration(f.seconds);
	// Measured from the planned end of the refusal, so the reopening gets 5 s of attempts however
	// long the refusal lasted.
	refuse_give_up = refuse_until + REOPEN_GIVE_UP;
	// Only new connections are refused; the present client stays connected. In the
	// accept-and-close mode the listener stays open and accept_client does the refusing.
	if (!f.accept_and_close && listen_fd >= 0) {
		close(listen_fd);
		listen_fd = -1;
	}
	return 0;
}

void Simulator::Impl::end_refusal(Clock::time_point now)
{
	// The listener is opened only if it was closed, so the accept-and-close mode just drops the
	// flag. On failure `refusing` stays set and refuse_until moves on by 100 ms, which brings
	// run_timers back here until the time to give up.
	if (listen_fd < 0 && open_listener() != 0) {
		if (now >= refuse_give_up) {
			refusing = false;
			log("error: cannot listen again on port %u; no more connections", port);
			return;
		}
		refuse_until = now + REOPEN_RETRY;
		return;
	}
	refusing = false;
	log("accepting connections again on port %u", port);
}

/* One line saying what a fault does, for the log. */
static std::string describe_fault(const Fault &f)
{
	const char *ch = f.channel == Channel::TCP ? "TCP" : "UDP";
	char what[160];

	switch (f.kind) {
	case FaultKind::SILENCE:
		snprintf(what, sizeof(what), "silence for %g s", f.seconds);
		break;
	case FaultKind::REFUSE:
		snprintf(what, sizeof(what), "refuse for %g s (%s)", f.seconds,
			 f.accept_and_close ? "accept and close" : "listener closed");
		break;
	case FaultKind::SHORT:
		snprintf(what, sizeof(what), "short, %u bytes on UDP", f.length != 0 ? f.length : DEFAULT_SHORT_LENGTH);
		break;
	case FaultKind::GARBAGE:
		snprintf(what, sizeof(what), "garbage, %u bytes on %s", f.length != 0 ? f.length : DEFAULT_GARBAGE_LENGTH, ch);
		break;
	case FaultKind::UNKNOWN_CODE:
		snprintf(what, sizeof(what), "unknown-code 0x%08x on %s", f.code, ch);
		break;
	case FaultKind::TOO_MANY_TRACKS:
		snprintf(what, sizeof(what), "too-many-tracks, n_tracks %u on %s", f.n_tracks, ch);
		break;
	case FaultKind::FOREIGN_SENDER:
		snprintf(what, sizeof(what), "foreign-sender, %u datagrams from %s", f.count, FOREIGN_ADDRESS);
		break;
	case FaultKind::INVALID_TRACKS:
	case FaultKind::NONFINITE_TRACKS:
	case FaultKind::NONFINITE_COMPASS:
	case FaultKind::COMPASS:
	case FaultKind::BIT:
	case FaultKind::STATUS:
		snprintf(what, sizeof(what), "%s on %s", fault_name(f.kind), ch);
		break;
	default:
		snprintf(what, sizeof(what), "%s", fault_name(f.kind));
		break;
	}
	return what;
}

// Runs one fault at once, from the timeline or from inject(). The fault is counted before it is
// tried, so the counter includes those that could not be carried out. Returns 0, or -1 when
// nothing was sent or there was no connection to drop.
int Simulator::Impl::run_fault(const Fault &f)
{
	uint32_t now = unix32(wall_now());

	sum.faults++;
	log("fault: %s", describe_fault(f).c_str());
	switch (f.kind) {
	case FaultKind::SILENCE:
		// The later end wins, so a short silence that begins within a long one does not cut it
		// off.
		silent_until = std::max(silent_until, Clock::now() + to_duration(f.seconds));
		silence_logged = true;
		return 0;
	case FaultKind::DROP:
		if (conn_fd < 0) {
			log("no connection to drop");
			return -1;
		}
		close_connection("dropped (fault)");
		return 0;
	case FaultKind::REFUSE:
		return start_refusal(f);
	case FaultKind::FOREIGN_SENDER: {
		TrackReport r;
		r.machine_id = opt.machine_id;
		r.n_tracks = 1;
		r.tracks = {valid_track(FOREIGN_TRACK_ID, 500.0f, 500.0f, DB_ACTION_CREATE, now)};
		Bytes m = encode_track_report_msg(now, 0, r);
		uint32_t count = std::clamp<uint32_t>(f.count, 1, MAX_FOREIGN_COUNT);
		uint32_t sent = 0;
		/* Quiet but for the fault's own line: a line per datagram would drown the log. */
		for (uint32_t i = 0; i < count; i++) {
			// The destination is the one the client gave; only the source address differs. When
			// more than one datagram is sent, single failures are not logged, so the line below
			// gives the number that went out.
			if (send_msg(Channel::UDP, m, true, count > 1) == 0) {
				sent++;
			}
		}
		if (count > 1) {
			log("foreign-sender: %u of %u datagrams sent", sent, count);
		}
		return sent > 0 ? 0 : -1;
	}
	case FaultKind::OVERSIZE:
		return do_fault_report({valid_track(OVERSIZE_TRACK_ID, 510.0f, 490.0f, DB_ACTION_CREATE, now)}, 1,
				       Channel::UDP, false, OVERSIZE_SIZE);
	case FaultKind::SHORT: {
		// Capped at 15 bytes, one less than a header, so the receiver cannot read a complete
		// header whatever length was asked for.
		uint32_t len = std::min<uint32_t>(f.length != 0 ? f.length : DEFAULT_SHORT_LENGTH, HEADER_SIZE - 1);
		Bytes m = encode_message(MSG_TRACK_REPORT, now, 0, {});
		m.resize(len);
		return send_msg(Channel::UDP, m, false, false);
	}
	case FaultKind::TOO_MANY_TRACKS: {
		std::vector<Track> tracks;
		for (uint32_t i = 0; i < MAX_TRACKS; i++) {
			tracks.push_back(valid_track(TOO_MANY_FIRST_ID + i, 300.0f + 20.0f * static_cast<float>(i),
						     -300.0f, DB_ACTION_CREATE, now));
		}
		// The body holds ten valid tracks and only the count is false, so a receiver that trusts
		// n_tracks would read past the end of the message.
		return do_fault_report(tracks, f.n_tracks, f.channel, false, 0);
	}
	case FaultKind::UNKNOWN_CODE: {
		std::array<uint8_t, UNKNOWN_BODY_SIZE> body{};
		return send_msg(f.channel, encode_message(f.code, now, 0, body), false, false);
	}
	case FaultKind::INVALID_TRACKS: {
		std::vector<Track> tracks = invalid_tracks(now);
		return do_fault_report(tracks, static_cast<uint32_t>(tracks.size()), f.channel, false, 0);
	}
	case FaultKind::NONFINITE_TRACKS: {
		std::vector<Track> tracks = nonfinite_tracks(now);
		return do_fault_report(tracks, static_cast<uint32_t>(tracks.size()), f.channel, false, 0);
	}
	case FaultKind::NONFINITE_COMPASS:
		return do_compass(f.channel, std::numeric_limits<float>::quiet_NaN(),
				  std::numeric_limits<float>::infinity());
	case FaultKind::GARBAGE: {
		Bytes m(std::min<size_t>(f.length != 0 ? f.length : DEFAULT_GARBAGE_LENGTH, MAX_DATAGRAM_SIZE));
		for (uint8_t &b : m) {
			b = static_cast<uint8_t>(rng() & 0xff);
		}
		return send_msg(f.channel, m, false, false);
	}
	case FaultKind::COMPASS:
		return do_compass(f.channel);
	case FaultKind::BIT:
		return do_bit(BitResults{}, f.channel);
	case FaultKind::STATUS:
		return do_status(f.ack_req, f.channel);
	}
	return -1;
}

/* The tracks of flood report `k` of `last`: created first, updated, deleted last. */
static std::vector<Track> flood_tracks(uint32_t count, uint64_t k, bool last, uint32_t unix_now)
{
	std::vector<Track> v;
	uint32_t action = k == 0 ? DB_ACTION_CREATE : last ? DB_ACTION_DELETE : DB_ACTION_UPDATE;
	float step = static_cast<float>(k % 10000) * 0.01f;

	for (uint32_t j = 0; j < count; j++) {
		float x = nonzero(300.0f + 40.0f * static_cast<float>(j) + step);
		// This does meet zero: for track j = 7 the start is -215 + 210 = -5, and in report 500 the
		// step is 5.
		float y = nonzero(-215.0f + 30.0f * static_cast<float>(j) + step);
		v.push_back(valid_track(FLOOD_FIRST_ID + j, x, y, action, unix_now));
	}
	return v;
}

void Simulator::Impl::run_flood(Clock::time_point now)
{
	if (!flood_active) {
		return;
	}
	if (!flood_res.started) {
		// A flood asked for before the handshake waits here, and its duration counts from the
		// first pass in which the channel is ready.
		if (!ready(flood_opt.channel)) {
			return;
		}
		flood_res.started = true;
		flood_start = now;
		char rate[64] = "as fast as possible";
		if (flood_opt.rate > 0) {
			snprintf(rate, sizeof(rate), "%g reports/s", flood_opt.rate);
		}
		log("flood: %u tracks per report, %s, for %g s", flood_opt.tracks, rate, flood_opt.seconds);
	}
	double elapsed = seconds_between(flood_start, now);
	if (elapsed >= flood_opt.seconds) {
		finish_flood(now);
		return;
	}
	uint64_t due = FLOOD_BURST;
	if (flood_opt.rate > 0) {
		// The + 1 makes the first report due at elapsed time 0. At 100 reports per second, 0.25 s
		// after the start, 26 should have been tried; after 20 attempts 6 are due. A loop that has
		// fallen behind catches up by at most 256 per pass.
		auto target = static_cast<uint64_t>(elapsed * flood_opt.rate) + 1;
		due = target > flood_attempts ? std::min(target - flood_attempts, FLOOD_BURST) : 0;
	}
	uint32_t unix_now = unix32(wall_now());
	for (uint64_t i = 0; i < due; i++) {
		SendResult r = do_report(flood_tracks(flood_opt.tracks, flood_attempts, false, unix_now),
					 flood_opt.channel, true);
		flood_attempts++;
		if (r.rc != 0) {
			flood_res.send_errors++;
			continue;
		}
		flood_res.sent++;
		// Zero means that no report has been sent yet. It cannot be a real number, since do_report
		// counts from 1.
		flood_res.first_seq = flood_res.first_seq == 0 ? r.ser_num : flood_res.first_seq;
		flood_res.last_seq = r.ser_num;
	}
}

void Simulator::Impl::finish_flood(Clock::time_point now)
{
	// The closing report deletes the tracks, so the client is not left with targets that no longer
	// move. It belongs to the totals but comes on top of the paced reports.
	SendResult r = do_report(flood_tracks(flood_opt.tracks, flood_attempts, true, unix32(wall_now())),
				 flood_opt.channel, true);
	if (r.rc == 0) {
		flood_res.sent++;
		flood_res.first_seq = flood_res.first_seq == 0 ? r.ser_num : flood_res.first_seq;
		flood_res.last_seq = r.ser_num;
	} else {
		flood_res.send_errors++;
	}
	flood_res.elapsed = seconds_between(flood_start, now);
	flood_res.finished = true;
	flood_active = false;
	log("flood: sent %" PRIu64 " track reports (ser_num %" PRIu32 "..%" PRIu32 ") in %.3f s, %.0f/s, %" PRIu64
	    " send errors",
	    flood_res.sent, flood_res.first_seq, flood_res.last_seq, flood_res.elapsed,
	    flood_res.elapsed > 0 ? static_cast<double>(flood_res.sent) / flood_res.elapsed : 0.0,
	    flood_res.send_errors);
}

void Simulator::Impl::run_replay(Clock::time_point now)
{
	if (!replay_active) {
		return;
	}
	if (!replay_res.started) {
		if (!ready(Channel::UDP)) {
			return;
		}
		replay_res.started = true;
		replay_start = now;
		log("replay: %zu datagrams over %.3f s", replay.size(),
		    replay.empty() ? 0.0 : replay.back().ts - replay.front().ts);
	}
	for (size_t n = 0; n < REPLAY_BURST && replay_next < replay.size(); n++) {
		const Datagram &d = replay[replay_next];
		// The recorded spacing is kept relative to the first datagram: with times 100.0 and 100.5
		// the second goes out 0.5 s after the start. Those that are overdue are sent at once, up
		// to 256 per pass.
		if (replay_start + to_duration(d.ts - replay.front().ts) > now) {
			break;
		}
		if (send_msg(Channel::UDP, d.payload, false, false) == 0) {
			replay_res.sent++;
			sum.replayed++;
		} else {
			replay_res.send_errors++;
		}
		// A datagram that failed is passed over as well, so the replay ends even if the client
		// goes away in the middle.
		replay_next++;
	}
	// Also true at once for an empty list, which therefore finishes in the pass in which it
	// starts.
	if (replay_next >= replay.size()) {
		replay_active = false;
		replay_res.finished = true;
		log("replay: done, %" PRIu64 " sent, %" PRIu64 " failed", replay_res.sent, replay_res.send_errors);
	}
}

// Needs mu. Adds to the counters what can be derived from the present state: the connection, the
// handshake, and the datagram address while it is in force.
Summary Simulator::Impl::make_summary() const
{
	Summary s = sum;

	s.connected = conn_fd >= 0;
	s.captured = capture.is_open() ? capture.packets() : captured;
	s.session_ready = ready(Channel::TCP);
	if (udp_dest_ok) {
		s.udp_host = udp_dest_host;
		s.udp_port = udp_dest_port;
	}
	return s;
}

std::string format_summary(const Summary &s, const FloodResult &flood, const ReplayResult &replay)
{
	char buf[1024];
	std::string out;

	snprintf(buf, sizeof(buf),
		 "summary: connections %" PRIu64 " (refused %" PRIu64 ", closed %" PRIu64 "), control messages %" PRIu64
		 ", track requests %" PRIu64 "\n",
		 s.connections, s.connections_refused, s.disconnects, s.control_msgs, s.track_requests);
	out += buf;
	snprintf(buf, sizeof(buf),
		 "summary: statuses %" PRIu64 ", acks checked %" PRIu64 ", mismatched %" PRIu64
		 ", other client messages %" PRIu64 ", client protocol errors %" PRIu64 "\n",
		 s.statuses_sent, s.acks, s.acks_mismatched, s.other_received, s.protocol_errors);
	out += buf;
	snprintf(buf, sizeof(buf),
		 "summary: track reports udp %" PRIu64 ", tcp %" PRIu64 " (%" PRIu64 " tracks), compass %" PRIu64
		 ", bit %" PRIu64 ", faults %" PRIu64 ", raw %" PRIu64 ", replayed %" PRIu64 ", send errors %" PRIu64
		 ", udp addresses refused %" PRIu64 "\n",
		 s.reports_udp, s.reports_tcp, s.tracks_sent, s.compass_sent, s.bit_sent, s.faults, s.raw_sent,
		 s.replayed, s.send_errors, s.udp_refused);
	out += buf;
	if (flood.started) {
		snprintf(buf, sizeof(buf),
			 "flood: sent %" PRIu64 " track reports (ser_num %" PRIu32 "..%" PRIu32 "), %" PRIu64
			 " send errors, %.3f s%s\n",
			 flood.sent, flood.first_seq, flood.last_seq, flood.send_errors, flood.elapsed,
			 flood.finished ? "" : " (not finished)");
		out += buf;
	}
	if (replay.started) {
		snprintf(buf, sizeof(buf), "replay: sent %" PRIu64 " datagrams, %" PRIu64 " failed%s\n", replay.sent,
			 replay.send_errors, replay.finished ? "" : " (not finished)");
		out += buf;
	}
	return out;
}

Simulator::Simulator(Options opts, Scenario scenario) : impl_(std::make_unique<Impl>(std::move(opts), std::move(scenario)))
{
}

Simulator::~Simulator()
{
	stop();
}

// Opens the sockets on the caller's thread, so an error is returned directly and port() gives the
// real port as soon as this returns 0. The new thread waits in loop() for mu until this function
// has finished.
int Simulator::start()
{
	Impl &m = *impl_;
	std::lock_guard<std::mutex> lk(m.mu);

	if (m.running || m.thread.joinable()) {
		m.log("error: the simulator runs already");
		return -1;
	}
	if (m.open_sockets() != 0 || m.open_capture() != 0) {
		m.close_sockets();
		return -1;
	}
	m.log("listening on %s", sockaddr_text(m.listen_ss).c_str());
	m.running = true;
	m.stopping = false;
	m.thread = std::thread([&m] { m.loop(); });
	return 0;
}

void Simulator::stop()
{
	Impl &m = *impl_;
	{
		std::lock_guard<std::mutex> lk(m.mu);
		// Makes a second call harmless, and with it the destructor's call after an explicit stop()
		// or without a start().
		if (!m.thread.joinable()) {
			return;
		}
		m.stopping = true;
		uint64_t one = 1;
		if (write(m.wake_fd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
			/* The loop also wakes by itself within 100 ms. */
		}
	}
	// Outside the lock: the loop needs mu to leave ppoll, run the remaining calls and close the
	// sockets, so joining with mu held would not end.
	m.thread.join();
}

uint16_t Simulator::port() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->port;
}

// Like the other accessors, this returns a copy made under the lock, which does not change
// afterwards. It can wait while the loop is busy with a pass.
Summary Simulator::summary() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->make_summary();
}

std::vector<ControlRecord> Simulator::controls() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return {impl_->control_log.begin(), impl_->control_log.end()};
}

std::vector<TrackRequestRecord> Simulator::track_requests() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return {impl_->request_log.begin(), impl_->request_log.end()};
}

std::vector<AckRecord> Simulator::acks() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return {impl_->ack_log.begin(), impl_->ack_log.end()};
}

bool Simulator::wait_for(const std::function<bool(const Summary &)> &pred, std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lk(impl_->mu);
	// The predicate runs with mu held, on a fresh summary each time, so it must not call back into
	// the simulator. The result is its last value: false means that the time ran out first.
	return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->make_summary()); });
}

// The fault runs at once, whether or not a scenario is played, and leaves the timeline as it is.
// Returns -1 as well when the simulator is not running.
int Simulator::inject(const Fault &f)
{
	return impl_->call<int>([this, f] { return impl_->run_fault(f); }, -1);
}

int Simulator::send_raw(Channel ch, std::span<const uint8_t> bytes, bool foreign)
{
	// The bytes are not copied: the span is used while the caller waits in call(). They are sent
	// as they are, without any check of the header.
	return impl_->call<int>(
		[this, ch, bytes, foreign] {
			if (impl_->send_msg(ch, bytes, foreign, false) != 0) {
				return -1;
			}
			impl_->sum.raw_sent++;
			return 0;
		},
		-1);
}

SendResult Simulator::send_track_report(const std::vector<Track> &tracks, Channel ch)
{
	// Logged in full even if the options keep scenario reports out of the log, as `quiet` is
	// false.
	return impl_->call<SendResult>([this, &tracks, ch] { return impl_->do_report(tracks, ch, false); },
				       SendResult{});
}

int Simulator::send_status(int ack_req, Channel ch)
{
	return impl_->call<int>([this, ack_req, ch] { return impl_->do_status(ack_req, ch); }, -1);
}

int Simulator::send_compass(Channel ch)
{
	return impl_->call<int>([this, ch] { return impl_->do_compass(ch); }, -1);
}

int Simulator::send_bit(const BitResults &b, Channel ch)
{
	return impl_->call<int>([this, b, ch] { return impl_->do_bit(b, ch); }, -1);
}

// Returns as soon as the flood is set up; the loop sends it, and flood_result() shows the
// progress. A second flood is turned down while one is active or still waiting for the client.
int Simulator::start_flood(const FloodOptions &f)
{
	return impl_->call<int>(
		[this, f] {
			Impl &m = *impl_;
			if (m.flood_active) {
				return -1;
			}
			m.flood_opt = f;
			// do_report turns down more than 10 tracks, so an uncapped number would make each
			// report of the flood fail.
			m.flood_opt.tracks = std::min<uint32_t>(f.tracks, MAX_TRACKS);
			m.flood_res = FloodResult{};
			m.flood_attempts = 0;
			m.flood_active = true;
			return 0;
		},
		-1);
}

FloodResult Simulator::flood_result() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->flood_res;
}

// Returns once the datagrams have been handed over. The list is moved only after the check for a
// running replay, and the reference to the parameter holds because call() waits.
int Simulator::start_replay(std::vector<Datagram> datagrams)
{
	return impl_->call<int>(
		[this, &datagrams] {
			Impl &m = *impl_;
			if (m.replay_active) {
				return -1;
			}
			m.replay = std::move(datagrams);
			m.replay_next = 0;
			m.replay_res = ReplayResult{};
			m.replay_active = true;
			return 0;
		},
		-1);
}

ReplayResult Simulator::replay_result() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->replay_res;
}

void Simulator::set_send_hook(std::function<void(const SentEvent &)> hook)
{
	// The loop calls the hook with mu held, so it is not replaced in the middle of a call, and
	// once this returns the old hook is not called again.
	std::lock_guard<std::mutex> lk(impl_->mu);
	impl_->hook = std::move(hook);
}

} // namespace eltasim
