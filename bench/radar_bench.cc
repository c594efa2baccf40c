/*
 * radar_bench: the radar plug-in end to end. elta-sim plays the radar on
 * loopback and floods track reports over UDP; the plug-in's device runs in
 * the host's device runner and pushes one audit event per track to a
 * subscriber that counts them (and, for the latency figure, keeps the time
 * each was pushed).
 *
 * Modes (all take --module=PATH, the radwatch.so to load, and
 * --device-cpu=N --sim-cpu=M: the CPU of the device's thread and of the
 * simulator's thread, -1 for no pinning):
 *   flood   --targets=100 --seconds=3   flood as fast as the simulator can;
 *           tracks per second, reports lost, CPU microseconds per track
 *   bare    --seconds=3 [--rate=R]      the reference: a bare loop receiving
 *           the same flood on a UDP socket, pinned like the device; with a
 *           rate, also the latency from send to arrival at that rate
 *   bursts  --targets=100 --bursts=10 --burst=100   back-to-back bursts
 *           of reports (the simulator's replay); reports lost per burst
 *   latency --targets=100 --rate=100 --seconds=5    steady reports; time
 *           from just before each datagram's send to each event's push
 *   growth  --targets=N --seconds=2     CPU microseconds per processed track
 *           with N live targets
 *   table   --targets=N --ids=seq|256|random --reports=2000   CPU
 *           microseconds per processed track with N live targets whose ids
 *           are consecutive, multiples of 256 or scattered over 32 bits;
 *           the reports update all of them in turn, in chunks
 *   count   --targets=100 --reports=N --rate=50     a fixed amount of work,
 *           for instruction counts under callgrind
 *
 * Live targets: before measuring, the table is filled with --targets ids
 * (700001 on, ten per report) at a pace the device keeps up with; the
 * flood then updates ten of them per report, so the table keeps its size
 * and every sweep visits all of them.
 *
 * Loss: the simulator numbers its reports; the device gives no numbers
 * back, so a report counts as received when its ten events arrive (the
 * flood's closing deletion report brings none). The kernel's drop counter
 * of the device's UDP socket (/proc/net/udp) is printed beside it.
 */
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_util.h"
#include "elta_sim.h"
#include "host_api.h"

using namespace std::chrono_literals;

static const uint32_t first_target_id = 700001;   /* the flood's ids are the first ten */
static const long max_targets = 100000;
static const long max_seconds = 120;
static const size_t max_latency_events = 200000;
static const int tracks_per_report = 10;
static const int fill_chunk_reports = 20;         /* reports sent before waiting for their events */
static const auto wait_limit = 20s;               /* bound on every wait for the device */

/* What the counting subscriber sees; written on the device's thread. */
struct event_counter {
	std::atomic<uint64_t> events{0};
	std::atomic<int64_t> first_ns{0};  /* steady clock, first event after arm() */
	std::atomic<int64_t> last_ns{0};   /* steady clock, latest event */
	uint64_t armed_at = 0;
	std::vector<bench::Clock::time_point> pushed; /* latency mode: per event after arm() */
	std::atomic<bool> keep_times{false};
};

/* The simulator, the device and the subscriber, set up for one run. */
struct radar_rig {
	std::unique_ptr<eltasim::Simulator> sim;
	std::unique_ptr<ozra_host::Device> device;
	int subscription = -1;
	event_counter counter;
	uint16_t udp_port = 0;
	std::atomic<bool> have_thread{false};
	pthread_t device_thread{};
	uint32_t last_ser_num = 0;  /* of the reports that filled the table */
};

static int64_t steady_ns(bench::Clock::time_point t)
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

/* A UDP port that was free a moment ago. */
static uint16_t pick_udp_port()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = {};
	socklen_t len = sizeof(sin);
	uint16_t port = 0;

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0) {
		port = ntohs(sin.sin_port);
	}
	if (fd >= 0) {
		close(fd);
	}
	return port;
}

/* The kernel's count of datagrams dropped on the UDP socket bound to port; -1 if none. */
static long udp_drops(uint16_t port)
{
	FILE *f = fopen("/proc/net/udp", "r");
	char line[512];
	long drops = -1;

	if (f == nullptr) {
		return -1;
	}
	while (fgets(line, sizeof(line), f) != nullptr) {
		unsigned sl, lport;
		char laddr[16];
		long n;

		/* sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops */
		if (sscanf(line, " %u: %8[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld", &sl, laddr,
			   &lport, &n) == 4 && lport == port) {
			drops = n;
		}
	}
	fclose(f);
	return drops;
}

/* One valid track for id, created or updated, at a position that moves with k. */
static eltasim::Track make_track(uint32_t id, uint32_t action, uint64_t k)
{
	eltasim::Track t;
	float step = static_cast<float>(k % 1000) * 0.5f;

	t.id_target = id;
	t.creation_time = static_cast<uint32_t>(time(nullptr));
	t.time = t.creation_time;
	t.x_position = 250.0f + static_cast<float>(id % 97) * 7.0f + step; /* never 0: always valid */
	t.y_position = 120.0f + static_cast<float>(id % 89) * 5.0f + step;
	t.db_action = action;
	t.db_state = 1;
	t.type = id % 3;
	t.type_confidence = 1;
	t.trg_type = id % 4;
	t.ATR_confidency = 0.75f;
	return t;
}

/* How the ids of the live targets are laid out (--ids). */
enum id_pattern { ids_seq, ids_256, ids_random };
static id_pattern ids = ids_seq;

/*
 * The id of the k-th live target: 700001 on; multiples of 256; or k through a
 * bijection of 32 bits (so distinct), scattered over the whole range.
 */
static uint32_t target_id_of(uint32_t k)
{
	uint32_t x = k + 1;

	switch (ids) {
	case ids_256:
		return x * 256;
	case ids_random:
		x ^= x >> 16;
		x *= 0x7feb352dU;
		x ^= x >> 15;
		x *= 0x846ca68bU;
		x ^= x >> 16;
		return x;
	default:
		return first_target_id + k;
	}
}

/* The tracks of report r over n live targets: ten consecutive targets, wrapping. */
static std::vector<eltasim::Track> report_tracks(uint32_t n, uint64_t r, uint32_t action)
{
	std::vector<eltasim::Track> v;

	for (int j = 0; j < tracks_per_report; j++) {
		uint32_t id = target_id_of(static_cast<uint32_t>((r * tracks_per_report + j) % n));

		v.push_back(make_track(id, action, r));
	}
	return v;
}

/* Waits until the subscriber has counted `want` events; false after the bound. */
static bool wait_events(const event_counter &c, uint64_t want, std::chrono::milliseconds limit)
{
	auto deadline = bench::Clock::now() + limit;

	while (c.events.load() < want) {
		if (bench::Clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(200us);
	}
	return true;
}

/* Waits until no event has come for `quiet`; bounded by `limit`. */
static void wait_quiet(const event_counter &c, std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
	auto deadline = bench::Clock::now() + limit;
	uint64_t seen = c.events.load();
	auto since = bench::Clock::now();

	while (bench::Clock::now() < deadline) {
		std::this_thread::sleep_for(2ms);

		uint64_t now = c.events.load();

		if (now != seen) {
			seen = now;
			since = bench::Clock::now();
		} else if (bench::Clock::now() - since >= quiet) {
			return;
		}
	}
}

static void counter_arm(event_counter &c)
{
	c.armed_at = c.events.load();
	c.first_ns.store(0);
	c.last_ns.store(0);
}

static void counter_push(event_counter &c, const ozra_host::AuditEntry &e)
{
	uint64_t n = c.events.fetch_add(1) + 1;
	int64_t ns = steady_ns(e.pushed_at);

	if (n > c.armed_at && c.first_ns.load(std::memory_order_relaxed) == 0) {
		c.first_ns.store(ns);
	}
	c.last_ns.store(ns, std::memory_order_relaxed);
	if (c.keep_times.load(std::memory_order_relaxed) && c.pushed.size() < c.pushed.capacity()) {
		c.pushed.push_back(e.pushed_at);
	}
}

static eltasim::Options sim_options()
{
	eltasim::Options o;

	o.listen_address = "127.0.0.1";
	o.port = 0;
	o.status_interval = 5.0;
	o.play_scenario = false;
	o.compass_after_handshake = true;
	o.log_reports = false;
	return o;
}

/* Starts the simulator with its thread on sim_cpu. 0 or -1. */
static int start_sim(radar_rig &rig, int sim_cpu)
{
	cpu_set_t saved = bench::current_affinity();

	rig.sim = std::make_unique<eltasim::Simulator>(sim_options(), eltasim::default_scenario());
	bench::pin_current_thread(sim_cpu);

	int rc = rig.sim->start();

	bench::restore_affinity(saved);
	if (rc != 0) {
		fprintf(stderr, "radar_bench: the simulator did not start\n");
	}
	return rc;
}

/* Loads the plug-in, starts the simulator and the device, and fills the table. 0 or -1. */
static int rig_up(radar_rig &rig, const std::string &module, uint32_t targets, int device_cpu, int sim_cpu)
{
	std::string error;

	if (ozra_host::load_module(module, &error) != 0) {
		fprintf(stderr, "radar_bench: cannot load '%s': %s\n", module.c_str(), error.c_str());
		return -1;
	}

	ozra_device_interface *iface = ozra_host::find_interface("Elta");

	if (iface == nullptr || start_sim(rig, sim_cpu) != 0) {
		fprintf(stderr, "radar_bench: no Elta interface or no simulator\n");
		return -1;
	}
	rig.udp_port = pick_udp_port();
	rig.device = std::make_unique<ozra_host::Device>(iface,
		ozra_host::make_category({{"DEVIP", "127.0.0.1"},
					  {"HTTP_PORT", std::to_string(rig.sim->port())},
					  {"UDP_LISTEN_PORT", std::to_string(rig.udp_port)},
					  {"GEO_POSITION", "[32.0, 35.0]"}}),
		"0a01");
	rig.subscription = ozra_host::subscribe_audit([&rig](const ozra_host::AuditEntry &e) {
		counter_push(rig.counter, e);
	});
	rig.device->set_frame_handler([&rig](ozra_frame *) {
		if (!rig.have_thread.load(std::memory_order_relaxed)) {
			rig.device_thread = pthread_self();
			rig.have_thread.store(true);
		}
	});
	if (rig.device->init() != 0) {
		fprintf(stderr, "radar_bench: device init failed\n");
		return -1;
	}

	cpu_set_t saved = bench::current_affinity();

	bench::pin_current_thread(device_cpu);

	int rc = rig.device->start();

	bench::restore_affinity(saved);
	if (rc != 0 || !rig.sim->wait_for([](const eltasim::Summary &s) { return s.session_ready; }, wait_limit)) {
		fprintf(stderr, "radar_bench: the device did not connect to the simulator\n");
		return -1;
	}

	/* Fill the table: creations in chunks, each chunk's events awaited, so none is dropped. */
	uint32_t reports = (targets + tracks_per_report - 1) / tracks_per_report;

	for (uint32_t r = 0; r < reports; r++) {
		eltasim::SendResult sent = rig.sim->send_track_report(report_tracks(targets, r, eltasim::DB_ACTION_CREATE));

		rig.last_ser_num = sent.rc == 0 ? sent.ser_num : rig.last_ser_num;
		if ((r + 1) % fill_chunk_reports == 0 || r + 1 == reports) {
			if (!wait_events(rig.counter, uint64_t{r + 1} * tracks_per_report, wait_limit)) {
				fprintf(stderr, "radar_bench: the device fell behind while filling its table\n");
				return -1;
			}
		}
	}
	while (!rig.have_thread.load()) {
		std::this_thread::sleep_for(1ms);
	}
	return 0;
}

static void rig_down(radar_rig &rig)
{
	if (rig.device) {
		rig.device->stop();
		rig.device->join(10s);
		rig.device->destroy();
		rig.device.reset();
	}
	if (rig.subscription >= 0) {
		ozra_host::unsubscribe_audit(rig.subscription);
	}
	if (rig.sim) {
		rig.sim->stop();
	}
	ozra_host::unload_all_modules();
}

/* Starts a flood and waits, within its length and wait_limit, until the simulator has sent it. */
static void flood_to_the_end(radar_rig &rig, double rate, double seconds)
{
	eltasim::FloodOptions f;

	f.rate = rate;
	f.seconds = seconds;
	f.tracks = tracks_per_report;
	rig.sim->start_flood(f);

	auto deadline = bench::Clock::now() + std::chrono::duration<double>(seconds) + wait_limit;

	while (!rig.sim->flood_result().finished && bench::Clock::now() < deadline) {
		std::this_thread::sleep_for(5ms);
	}
}

/* Runs a flood and waits for it to end and for the device to drain. */
static eltasim::FloodResult run_flood(radar_rig &rig, double rate, double seconds)
{
	flood_to_the_end(rig, rate, seconds);
	wait_quiet(rig.counter, 300ms, wait_limit);
	return rig.sim->flood_result();
}

static int mode_flood(radar_rig &rig, double seconds, bool growth)
{
	long drops_before = udp_drops(rig.udp_port);
	double cpu_before = bench::thread_cpu_seconds(rig.device_thread);

	counter_arm(rig.counter);

	eltasim::FloodResult fr = run_flood(rig, 0, seconds);
	double cpu = bench::thread_cpu_seconds(rig.device_thread) - cpu_before;
	uint64_t events = rig.counter.events.load() - rig.counter.armed_at;
	double span = static_cast<double>(rig.counter.last_ns.load() - rig.counter.first_ns.load()) / 1e9;
	uint64_t received = events / tracks_per_report;
	uint64_t data_reports = fr.sent > 0 ? fr.sent - 1 : 0; /* the closing deletion brings no events */

	if (events == 0 || span <= 0) {
		fprintf(stderr, "radar_bench: no events during the flood\n");
		return 1;
	}
	bench::result("reports_sent", static_cast<double>(fr.sent));
	bench::result("send_rate", static_cast<double>(fr.sent) / fr.elapsed);
	bench::result("tracks", static_cast<double>(events));
	bench::result("tracks_per_s", static_cast<double>(events) / span);
	bench::result("cpu_us_per_track", cpu * 1e6 / static_cast<double>(events));
	bench::result("device_cpu_pct", 100.0 * cpu / span);
	if (!growth) {
		bench::result("reports_lost", static_cast<double>(data_reports > received ? data_reports - received : 0));
		bench::result("kernel_drops", static_cast<double>(udp_drops(rig.udp_port) - drops_before));
	}
	return 0;
}

/* Updates every live target in turn, reports in chunks whose events are awaited: CPU per track. */
static int mode_table(radar_rig &rig, uint32_t targets, long reports)
{
	double cpu_before = bench::thread_cpu_seconds(rig.device_thread);
	uint64_t start = rig.counter.events.load();

	for (long r = 0; r < reports; r++) {
		rig.sim->send_track_report(report_tracks(targets, static_cast<uint64_t>(r), eltasim::DB_ACTION_UPDATE));
		if ((r + 1) % fill_chunk_reports == 0 || r + 1 == reports) {
			if (!wait_events(rig.counter, start + static_cast<uint64_t>(r + 1) * tracks_per_report, wait_limit)) {
				fprintf(stderr, "radar_bench: the device fell behind the updates\n");
				return 1;
			}
		}
	}
	double cpu = bench::thread_cpu_seconds(rig.device_thread) - cpu_before;
	uint64_t events = rig.counter.events.load() - start;

	bench::result("tracks", static_cast<double>(events));
	bench::result("cpu_us_per_track", cpu * 1e6 / static_cast<double>(events));
	return 0;
}

static int mode_bursts(radar_rig &rig, uint32_t targets, long bursts, long burst)
{
	uint64_t lost = 0;
	uint64_t worst = 0;
	long drops_before = udp_drops(rig.udp_port);

	for (long b = 0; b < bursts; b++) {
		std::vector<eltasim::Datagram> dg;
		uint64_t before = rig.counter.events.load();

		for (long i = 0; i < burst; i++) {
			eltasim::TrackReport rep;
			/* Numbered on from the fill's reports, as a radar numbers them: an older one is dropped as late. */
			auto seq = rig.last_ser_num + static_cast<uint32_t>(b * burst + i + 1);

			rep.machine_id = 1;
			rep.n_tracks = tracks_per_report;
			rep.tracks = report_tracks(targets, static_cast<uint64_t>(b * burst + i), eltasim::DB_ACTION_UPDATE);

			eltasim::Datagram d;

			d.ts = 0; /* all at once: back to back */
			d.payload = eltasim::encode_track_report_msg(static_cast<uint32_t>(time(nullptr)), seq, rep);
			dg.push_back(std::move(d));
		}
		rig.sim->start_replay(std::move(dg));

		auto deadline = bench::Clock::now() + wait_limit;

		while (!rig.sim->replay_result().finished && bench::Clock::now() < deadline) {
			std::this_thread::sleep_for(1ms);
		}
		wait_quiet(rig.counter, 200ms, wait_limit);

		uint64_t got = (rig.counter.events.load() - before) / tracks_per_report;
		uint64_t miss = static_cast<uint64_t>(burst) > got ? static_cast<uint64_t>(burst) - got : 0;

		lost += miss;
		worst = std::max(worst, miss);
	}
	bench::result("bursts", static_cast<double>(bursts));
	bench::result("burst_reports", static_cast<double>(burst));
	bench::result("reports_lost", static_cast<double>(lost));
	bench::result("worst_burst_lost", static_cast<double>(worst));
	bench::result("kernel_drops", static_cast<double>(udp_drops(rig.udp_port) - drops_before));
	return 0;
}

static int mode_latency(radar_rig &rig, double rate, double seconds)
{
	std::vector<bench::Clock::time_point> sent;
	std::mutex sent_lock;
	size_t want = static_cast<size_t>(rate * seconds) + 16;

	sent.reserve(want);
	rig.sim->set_send_hook([&](const eltasim::SentEvent &ev) {
		if (ev.code != eltasim::MSG_TRACK_REPORT || ev.channel != eltasim::Channel::UDP) {
			return;
		}
		std::lock_guard<std::mutex> guard(sent_lock);
		if (sent.size() < sent.capacity()) {
			sent.push_back(ev.sent_at);
		}
	});
	rig.counter.pushed.reserve(std::min(want * tracks_per_report, max_latency_events));
	counter_arm(rig.counter);
	rig.counter.keep_times.store(true);

	eltasim::FloodResult fr = run_flood(rig, rate, seconds);

	rig.counter.keep_times.store(false);
	rig.sim->set_send_hook(nullptr);

	std::lock_guard<std::mutex> guard(sent_lock);
	const std::vector<bench::Clock::time_point> &pushed = rig.counter.pushed;
	std::vector<double> lat;

	/* Report r's ten events are events 10r..10r+9: at this rate nothing is lost (checked). */
	for (size_t i = 0; i < pushed.size() && i / tracks_per_report < sent.size(); i++) {
		lat.push_back(bench::us_between(sent[i / tracks_per_report], pushed[i]));
	}
	if (fr.sent == 0 || pushed.size() != (fr.sent - 1) * tracks_per_report) {
		fprintf(stderr, "radar_bench: %zu events for %" PRIu64 " reports; the latencies would not match\n",
			pushed.size(), fr.sent);
		return 1;
	}
	bench::result("reports", static_cast<double>(fr.sent));
	bench::result("latency_p50_us", bench::percentile(lat, 50));
	bench::result("latency_p99_us", bench::percentile(lat, 99));
	bench::result("latency_max_us", bench::percentile(lat, 100));
	return 0;
}

static int mode_count(radar_rig &rig, long reports, double rate)
{
	counter_arm(rig.counter);

	eltasim::FloodResult fr = run_flood(rig, rate, static_cast<double>(reports) / rate);

	bench::result("reports", static_cast<double>(fr.sent));
	bench::result("tracks", static_cast<double>(rig.counter.events.load() - rig.counter.armed_at));
	bench::result("events_total", static_cast<double>(rig.counter.events.load()));
	return 0;
}

/* The bare receive loop: datagrams and their tracks, and gaps in the report numbers. */
struct bare_receiver {
	int fd = -1;
	std::atomic<bool> stop{false};
	uint64_t datagrams = 0;
	uint64_t tracks = 0;
	uint64_t lost = 0;
	uint32_t last_seq = 0;
	bench::Clock::time_point first{};
	bench::Clock::time_point last{};
	std::vector<std::pair<uint32_t, bench::Clock::time_point>> arrivals; /* latency runs: seq, time */
};

static void bare_receive(bare_receiver *r)
{
	uint8_t buf[1500];
	struct pollfd p = {r->fd, POLLIN, 0};

	while (!r->stop.load(std::memory_order_relaxed)) {
		if (poll(&p, 1, 100) <= 0) {
			continue;
		}

		ssize_t n = recv(r->fd, buf, sizeof(buf), 0);
		uint32_t code, seq, count;

		if (n < 28) {
			continue;
		}
		memcpy(&code, buf, 4);
		memcpy(&seq, buf + 12, 4);
		memcpy(&count, buf + 24, 4);
		if (code != eltasim::MSG_TRACK_REPORT) {
			continue;
		}
		r->last = bench::Clock::now();
		if (r->datagrams == 0) {
			r->first = r->last;
		} else if (seq > r->last_seq + 1) {
			r->lost += seq - r->last_seq - 1;
		}
		r->last_seq = seq;
		r->datagrams++;
		if (r->arrivals.size() < r->arrivals.capacity()) {
			r->arrivals.emplace_back(seq, r->last);
		}
		r->tracks += std::min<uint32_t>(count, tracks_per_report);
	}
}

/* Plays the radar's client by hand: control message and track request, as the plug-in sends them. */
static int bare_handshake(int tcp, uint16_t udp_port)
{
	eltasim::Control c;
	eltasim::TrackRequest req;
	const char *self = "127.0.0.1";

	c.in_port = udp_port;
	memcpy(c.inlocalDottedName.data(), self, strlen(self));
	req.db_refresh = 1;

	eltasim::Bytes a = eltasim::encode_control_msg(static_cast<uint32_t>(time(nullptr)), 0, c);
	eltasim::Bytes b = eltasim::encode_track_request_msg(static_cast<uint32_t>(time(nullptr)), 0, req);

	if (send(tcp, a.data(), a.size(), 0) != static_cast<ssize_t>(a.size()) ||
	    send(tcp, b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
		return -1;
	}
	return 0;
}

/* Latency of the bare loop: from just before each datagram's send to its arrival. */
static void bare_latency(const bare_receiver &r, const std::vector<std::pair<uint32_t, bench::Clock::time_point>> &sent)
{
	std::vector<double> lat;
	size_t j = 0;

	for (const auto &[seq, at] : r.arrivals) {
		while (j < sent.size() && sent[j].first < seq) {
			j++;
		}
		if (j < sent.size() && sent[j].first == seq) {
			lat.push_back(bench::us_between(sent[j].second, at));
		}
	}
	bench::result("latency_p50_us", bench::percentile(lat, 50));
	bench::result("latency_p99_us", bench::percentile(lat, 99));
	bench::result("latency_max_us", bench::percentile(lat, 100));
}

/* The reference loop on the same flood; with a rate, also its latency at that rate. */
static int mode_bare(double seconds, double rate, int device_cpu, int sim_cpu)
{
	radar_rig rig;
	bare_receiver r;
	struct sockaddr_in sin = {};
	socklen_t len = sizeof(sin);
	std::vector<std::pair<uint32_t, bench::Clock::time_point>> sent;
	std::mutex sent_lock;

	if (start_sim(rig, sim_cpu) != 0) {
		return 1;
	}
	if (rate > 0) {
		size_t want = static_cast<size_t>(rate * seconds) + 16;

		sent.reserve(want);
		r.arrivals.reserve(want);
		rig.sim->set_send_hook([&](const eltasim::SentEvent &ev) {
			std::lock_guard<std::mutex> guard(sent_lock);

			if (ev.code == eltasim::MSG_TRACK_REPORT && ev.channel == eltasim::Channel::UDP &&
			    sent.size() < sent.capacity()) {
				sent.emplace_back(ev.ser_num, ev.sent_at);
			}
		});
	}
	r.fd = socket(AF_INET, SOCK_DGRAM, 0);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(r.fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
	getsockname(r.fd, reinterpret_cast<sockaddr *>(&sin), &len);

	int tcp = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in radar = {};

	radar.sin_family = AF_INET;
	radar.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	radar.sin_port = htons(rig.sim->port());
	if (connect(tcp, reinterpret_cast<sockaddr *>(&radar), sizeof(radar)) != 0 ||
	    bare_handshake(tcp, ntohs(sin.sin_port)) != 0 ||
	    !rig.sim->wait_for([](const eltasim::Summary &s) { return s.session_ready && s.udp_port != 0; },
			       wait_limit)) {
		fprintf(stderr, "radar_bench: the bare client did not get a session\n");
		return 1;
	}

	cpu_set_t saved = bench::current_affinity();

	bench::pin_current_thread(device_cpu);
	std::thread rx(bare_receive, &r);
	bench::restore_affinity(saved);

	flood_to_the_end(rig, rate, seconds);
	std::this_thread::sleep_for(300ms);
	r.stop.store(true);
	rx.join();
	rig.sim->set_send_hook(nullptr);
	if (rate > 0) {
		std::lock_guard<std::mutex> guard(sent_lock);
		bare_latency(r, sent);
	}

	eltasim::FloodResult fr = rig.sim->flood_result();
	double span = bench::us_between(r.first, r.last) / 1e6;

	bench::result("reports_sent", static_cast<double>(fr.sent));
	bench::result("send_rate", static_cast<double>(fr.sent) / fr.elapsed);
	bench::result("datagrams", static_cast<double>(r.datagrams));
	bench::result("tracks_per_s", span > 0 ? static_cast<double>(r.tracks) / span : 0);
	bench::result("reports_lost", static_cast<double>(fr.sent > r.datagrams ? fr.sent - r.datagrams : 0));
	close(tcp);
	close(r.fd);
	rig.sim->stop();
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: radar_bench flood|bare|bursts|latency|growth|table|count [--option=value]...\n");
		return 2;
	}

	std::string mode = argv[1];
	std::string module = bench::arg_text(argc, argv, "--module", "modules/radwatch.so");
	auto targets = static_cast<uint32_t>(std::clamp(bench::arg_long(argc, argv, "--targets", 100), 10L, max_targets));
	double seconds = static_cast<double>(std::clamp(bench::arg_long(argc, argv, "--seconds", 3), 1L, max_seconds));
	int device_cpu = static_cast<int>(bench::arg_long(argc, argv, "--device-cpu", -1));
	int sim_cpu = static_cast<int>(bench::arg_long(argc, argv, "--sim-cpu", -1));
	std::string id_text = bench::arg_text(argc, argv, "--ids", "seq");

	if (id_text == "256") {
		ids = ids_256;
	} else if (id_text == "random") {
		ids = ids_random;
	} else if (id_text != "seq") {
		fprintf(stderr, "radar_bench: --ids is seq, 256 or random, not '%s'\n", id_text.c_str());
		return 2;
	}

	if (mode == "bare") {
		return mode_bare(seconds, static_cast<double>(std::clamp(bench::arg_long(argc, argv, "--rate", 0), 0L, 10000L)),
				 device_cpu, sim_cpu);
	}

	radar_rig rig;
	int rc = 2;

	if (rig_up(rig, module, targets, device_cpu, sim_cpu) != 0) {
		rig_down(rig);
		return 1;
	}
	if (mode == "flood" || mode == "growth") {
		rc = mode_flood(rig, seconds, mode == "growth");
	} else if (mode == "table") {
		rc = mode_table(rig, targets, std::clamp(bench::arg_long(argc, argv, "--reports", 2000), 1L, 100000L));
	} else if (mode == "bursts") {
		rc = mode_bursts(rig, targets, std::clamp(bench::arg_long(argc, argv, "--bursts", 10), 1L, 1000L),
				 std::clamp(bench::arg_long(argc, argv, "--burst", 100), 1L, 256L));
	} else if (mode == "latency") {
		rc = mode_latency(rig, static_cast<double>(std::clamp(bench::arg_long(argc, argv, "--rate", 100), 1L, 10000L)),
				  seconds);
	} else if (mode == "count") {
		rc = mode_count(rig, std::clamp(bench::arg_long(argc, argv, "--reports", 200), 1L, 100000L),
				static_cast<double>(std::clamp(bench::arg_long(argc, argv, "--rate", 50), 1L, 10000L)));
	} else {
		fprintf(stderr, "radar_bench: unknown mode '%s'\n", mode.c_str());
	}
	rig_down(rig);
	return rc;
}
