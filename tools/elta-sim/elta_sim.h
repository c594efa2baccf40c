/*
 * elta-sim: the radar side of the ELTA protocol, on loopback, as a library
 * for tests and benchmarks (and the elta-sim program on top of it).
 *
 * A Simulator listens for the client's TCP control connection (port 0
 * picks a free one; port() says which), accepts it (a new connection
 * replaces the current one), reads the client's framed messages and records
 * the control message, the track requests and every acknowledgement with
 * its arrival time.  From the control message it learns where to send
 * datagrams (inlocalDottedName and in_port); an address outside 127.0.0.0/8
 * and ::1 is refused and nothing is sent there.
 *
 * While a client is connected it sends a status message every
 * status_interval seconds and checks each acknowledgement against the
 * status it answers; after the client's track request it sends a compass
 * report with the scenario's radar position, and every report_interval
 * seconds a track report per ten targets of the scenario (UDP by default),
 * while faults fire from the scenario's timeline.
 *
 * Sequence numbers: status messages carry 1, 2, 3... in the header ser_num;
 * the track reports of the scenario, of the flood and of send_track_report
 * share one sequence 1, 2, 3... in the header ser_num, so that a receiver
 * can count lost reports; messages sent as faults carry ser_num 0 and take
 * no number.  Replayed datagrams are sent exactly as captured.
 *
 * Threads: the simulator runs its own thread; every public call may come
 * from any other thread.  Calls that send or change connections run on the
 * simulator's thread and return when done.  The send hook and the log sink
 * run on the simulator's thread and must not call back into the simulator.
 *
 * Everything is bounded: the record lists keep the newest 10000 entries,
 * a client's partial message at most 1516 bytes, each pass of the loop at
 * most a fixed number of sends and reads.
 */
#ifndef ELTA_SIM_H
#define ELTA_SIM_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "elta_sim_pcap.h"
#include "elta_sim_scenario.h"
#include "elta_sim_wire.h"

namespace eltasim {

using Clock = std::chrono::steady_clock;

enum class AckReqMode {
	ALTERNATE, /* 1, 0, 1, 0... starting with the first status */
	ZERO,
	ONE,
};

struct Options {
	std::string listen_address = "127.0.0.1"; /* a loopback address */
	uint16_t port = 0;                        /* TCP port; 0: a free one */
	double status_interval = 5.0;             /* seconds */
	double report_interval = 1.0;             /* seconds */
	AckReqMode ack_req = AckReqMode::ALTERNATE;
	Channel report_channel = Channel::UDP;    /* scenario reports */
	uint16_t udp_source_port = 0;             /* 0: a free one */
	uint32_t machine_id = 1;                  /* in statuses and reports */
	uint32_t seed = 1;                        /* garbage bytes */
	bool compass_after_handshake = true;
	bool accept_and_close = false;            /* every connection is accepted and closed at once */
	bool play_scenario = true;                /* report the targets and run the timeline */
	bool verbose = false;                     /* field dumps after each log line */
	bool log_reports = true;                  /* one log line per scenario report */
	/* A pcap file of every message sent and received (raw IP with synthetic TCP/UDP headers
	 * carrying the real addresses and ports); empty: no capture. */
	std::string capture_path;
	/* Receives each log line (no newline); empty: no log. */
	std::function<void(const std::string &)> log;
};

/* What every recorded client message has. */
struct Received {
	Clock::time_point arrival;
	struct timespec wall {};  /* CLOCK_REALTIME at arrival */
	uint64_t connection = 0;  /* 1 for the first accepted connection, 2 for the next... */
	Header hdr;
};

struct ControlRecord {
	Received rx;
	Control body;
	std::string udp_host;      /* inlocalDottedName as text */
	bool udp_accepted = false; /* a loopback address and a usable port */
};

struct TrackRequestRecord {
	Received rx;
	TrackRequest body;
};

struct AckRecord {
	Received rx;
	Status body;
	std::vector<std::string> mismatches; /* fields against the status answered; "no status" if none */
};

/* One message sent, as the send hook sees it. */
struct SentEvent {
	Channel channel = Channel::UDP;
	bool foreign = false;      /* sent from 127.0.0.2 */
	uint32_t code = 0;         /* 0 for bytes shorter than a header */
	uint32_t ser_num = 0;
	size_t bytes = 0;
	Clock::time_point sent_at; /* just before the send call */
};

struct SendResult {
	int rc = -1;               /* 0 sent, -1 not */
	uint32_t ser_num = 0;      /* the report's sequence number */
	Clock::time_point sent_at; /* just before the send call */
};

struct FloodOptions {
	double rate = 0;           /* reports per second; 0: as fast as possible */
	double seconds = 1;
	uint32_t tracks = 10;      /* per report, at most 10 (ids 700001...) */
	Channel channel = Channel::UDP;
};

struct FloodResult {
	bool started = false;      /* a client was ready and the flood began */
	bool finished = false;
	uint64_t sent = 0;
	uint64_t send_errors = 0;  /* the kernel refused a datagram (buffer full) */
	uint32_t first_seq = 0;
	uint32_t last_seq = 0;
	double elapsed = 0;        /* seconds */
};

struct ReplayResult {
	bool started = false;
	bool finished = false;
	uint64_t sent = 0;
	uint64_t send_errors = 0;
};

struct Summary {
	uint64_t connections = 0;
	uint64_t connections_refused = 0; /* accepted and closed during a refusal */
	uint64_t disconnects = 0;
	uint64_t control_msgs = 0;
	uint64_t track_requests = 0;
	uint64_t acks = 0;
	uint64_t acks_mismatched = 0;
	uint64_t other_received = 0;      /* client messages of any other code */
	uint64_t protocol_errors = 0;     /* client sizes outside 16..1516, short bodies */
	uint64_t statuses_sent = 0;
	uint64_t compass_sent = 0;
	uint64_t bit_sent = 0;
	uint64_t reports_udp = 0;         /* track reports, faults excluded */
	uint64_t reports_tcp = 0;
	uint64_t tracks_sent = 0;
	uint64_t faults = 0;
	uint64_t raw_sent = 0;
	uint64_t replayed = 0;
	uint64_t send_errors = 0;
	uint64_t udp_refused = 0;         /* control messages with an unusable address */
	uint64_t captured = 0;            /* packets written to the capture file */
	bool connected = false;
	bool session_ready = false;       /* connected, and the track request arrived */
	std::string udp_host;             /* learnt destination, if any */
	uint16_t udp_port = 0;
};

/* The summary as a few readable lines. */
std::string format_summary(const Summary &s, const FloodResult &flood, const ReplayResult &replay);

/* True for numeric addresses in 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104. */
bool is_loopback_address(const std::string &text);

class Simulator {
public:
	Simulator(Options opts, Scenario scenario);
	~Simulator();
	Simulator(const Simulator &) = delete;
	Simulator &operator=(const Simulator &) = delete;

	/* Listens and starts the simulator's thread.  0, or -1 (logged). */
	int start();
	/* Stops the thread and closes every socket; safe to call twice. */
	void stop();
	/* The TCP port listened on (after start). */
	uint16_t port() const;

	Summary summary() const;
	std::vector<ControlRecord> controls() const;
	std::vector<TrackRequestRecord> track_requests() const;
	std::vector<AckRecord> acks() const;
	/*
	 * Waits until `pred` holds for the summary, or the time-out; returns
	 * whether it held.  `pred` runs under the simulator's lock: it may
	 * only look at the summary it is given.
	 */
	bool wait_for(const std::function<bool(const Summary &)> &pred, std::chrono::milliseconds timeout) const;

	/* Runs a fault now.  0, or -1 when it cannot (no client, no UDP address). */
	int inject(const Fault &f);
	/* Sends bytes as they are: one datagram, or onto the TCP stream. */
	int send_raw(Channel ch, std::span<const uint8_t> bytes, bool foreign = false);
	/* Sends one track report of at most 10 tracks with the next report sequence number. */
	SendResult send_track_report(const std::vector<Track> &tracks, Channel ch = Channel::UDP);
	/* A status out of turn; ack_req -1 follows the options. */
	int send_status(int ack_req = -1, Channel ch = Channel::TCP);
	int send_compass(Channel ch = Channel::TCP);
	int send_bit(const BitResults &b, Channel ch = Channel::TCP);

	/* Starts a flood as soon as a client is ready (at once if one is).  -1 if one is running. */
	int start_flood(const FloodOptions &f);
	FloodResult flood_result() const;
	/* Sends these datagrams' payloads with their original spacing once a client is ready. */
	int start_replay(std::vector<Datagram> datagrams);
	ReplayResult replay_result() const;

	/*
	 * Called after every message sent, on the simulator's thread, until
	 * replaced (an empty function clears it) or the simulator stops; what
	 * it refers to must live that long.
	 */
	void set_send_hook(std::function<void(const SentEvent &)> hook);

	struct Impl;

private:
	std::unique_ptr<Impl> impl_;
};

} // namespace eltasim

#endif
