/*
 * The radar session: the instance of one configured radar, and the loop of
 * its start. The loop polls the control connection and the report socket
 * every 100 ms at most, decodes each whole message and dispatches it, and
 * reconnects after a lost connection or a minute of silence, at once after
 * a connection that carried messages, after a growing wait otherwise.
 *
 * Limits: a datagram is read up to 1500 bytes and taken by its length; one
 * whose header size exceeds 1500 is dropped. Every wait looks at the stop
 * flag at least every 100 ms. The warnings about flawed reports, sizes and
 * foreign senders are said once per connection (foreign senders once a
 * minute, with a count).
 *
 * Threads: the loop runs on the host's worker thread; stop and control only
 * touch the instance's two atomic switches.
 */
#include "rw_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "elta_dump.h"

#define RW_SESSION_LOWEST_BOUND_PORT 1025   /* UDP ports below are not bound */
#define RW_SESSION_HIGHEST_PORT 65535       /* UDP ports above are not bound either */
#define RW_SESSION_POLL_TIMEOUT_MS 100      /* longest wait of one session iteration */
#define RW_SESSION_INACTIVITY_LIMIT 59      /* more seconds than this without a message: restart */
#define RW_SESSION_BACKOFF_FIRST_MS 100     /* wait after the first connection that brought nothing */
#define RW_SESSION_BACKOFF_MAX_MS 5000      /* the wait doubles up to this */
#define RW_SESSION_FOREIGN_WARN_SEC 60      /* at most one line about foreign datagrams this often */

static const int rw_session_udp_rcvbuf = 1 << 20;   /* bytes asked for the UDP socket */

/* Warnings said once per session (from connect to disconnect). */
enum rw_session_warning {
	RW_WARNED_TRACKS_CLAIMED = 1,  /* a report claimed more than the 10 tracks it can hold */
	RW_WARNED_TRACKS_CUT = 2,      /* a report held fewer whole tracks than it claimed */
	RW_WARNED_SIZE = 4,            /* a datagram's header size was not its length */
};

static_assert(sizeof(std::atomic<int>) == sizeof(int));

int rw_session_read_endpoint(struct ozra_category *cfg, struct rw_session_endpoint *ep)
{
	ep->host = ozra_variable_find(cfg, "DEVIP");
	ep->port = ozra_variable_find(cfg, "HTTP_PORT");
	ep->udpport = ozra_variable_find(cfg, "UDP_LISTEN_PORT");
	if (ep->host == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'DEVIP' attribute\n");
		return -1;
	}
	if (ep->port == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'HTTP_PORT' attribute\n");
		return -1;
	}
	if (ep->udpport == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	return 0;
}

/* Says at init when the settings leave the UDP socket unable to receive reports. */
static void check_udp_settings(const struct rw_session_endpoint *ep)
{
	char *end = nullptr;
	struct in6_addr addr6;
	long port = strtol(ep->udpport, &end, 10);

	if (end == ep->udpport) {
		ozra_log(OZRA_LOG_WARNING, "'UDP_LISTEN_PORT' attribute '%s' is not a number: "
			"no UDP port is bound, so reports can then only arrive over TCP\n", ep->udpport);
	} else if (port < RW_SESSION_LOWEST_BOUND_PORT || port > RW_SESSION_HIGHEST_PORT) {
		ozra_log(OZRA_LOG_WARNING, "'UDP_LISTEN_PORT' attribute '%s' is not a port in %d..%d: "
			"no UDP port is bound, so reports can then only arrive over TCP\n", ep->udpport,
			RW_SESSION_LOWEST_BOUND_PORT, RW_SESSION_HIGHEST_PORT);
	}

	if (inet_pton(AF_INET6, ep->host, &addr6) == 1 && !IN6_IS_ADDR_V4MAPPED(&addr6)) {
		ozra_log(OZRA_LOG_WARNING, "'DEVIP' attribute '%s' is an IPv6 address: "
			"UDP reports need IPv4, so they can then only arrive over TCP\n", ep->host);
	}
}

/* A zeroed instance with its target table; null (logged) when either cannot be had. */
static struct rw_sensor *alloc_sensor(struct ozra_category *cfg, const char *objid)
{
	void *mem = ozra_calloc(1, sizeof(struct rw_sensor));
	struct rw_sensor *dev;

	if (mem == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate elta sensor %s\n", objid);
		return nullptr;
	}
	dev = new (mem) rw_sensor{};
	dev->udp_fd = -1;
	dev->tcp_fd = -1;
	dev->cfg = cfg;
	dev->site.objid = objid;
	if (rw_targets_init(&dev->targets, objid) != 0) {
		dev->~rw_sensor();
		ozra_free(dev);
		return nullptr;
	}
	return dev;
}

int rw_session_create(struct ozra_category *cfg, const char *objid, void **impl)
{
	struct rw_session_endpoint ep;
	struct rw_sensor *dev;
	const char *value;
	double north_offset = 0;

	if (rw_session_read_endpoint(cfg, &ep) != 0) {
		return -1;
	}
	value = ozra_variable_find(cfg, "ELTA_NORTH_OFFSET");
	if (value != nullptr && rw_events_read_north_offset(value, &north_offset) != 0) {
		return -1;
	}
	check_udp_settings(&ep);

	dev = alloc_sensor(cfg, objid);
	if (dev == nullptr) {
		return -1;
	}
	dev->site.north_offset = north_offset;
	dev->debug_enabled.store((int)(ozra_options.flags & OZRA_OPT_FLAG_DEBUG_DEVICES),
		std::memory_order_relaxed);

	value = ozra_variable_find(cfg, "GEO_POSITION");
	if (value != nullptr) {
		rw_events_read_position(&dev->site, value);
	}
	value = ozra_variable_find(cfg, "ASSOCIATED_DEVICES");
	if (value != nullptr) {
		rw_events_read_associated(&dev->site, value);
	}
	value = ozra_variable_find(cfg, "EVENT_MOTION");
	dev->site.motion = value != nullptr && rw_events_read_motion(value);

	*impl = dev;
	return 0;
}

void rw_session_destroy(struct rw_sensor *dev)
{
	if (dev->tcp_fd != -1) {
		close(dev->tcp_fd);
	}
	if (dev->udp_fd != -1) {
		close(dev->udp_fd);
	}
	rw_targets_release(&dev->targets);
	rw_events_release(&dev->site);
	dev->~rw_sensor();
	ozra_free(dev);
}

void rw_session_request_stop(struct rw_sensor *dev)
{
	dev->stop_flag.store(1, std::memory_order_relaxed);
}

void rw_session_set_debug(struct rw_sensor *dev, int enabled)
{
	dev->debug_enabled.store(enabled, std::memory_order_relaxed);
}

/* Whether the message dumps are on; control may switch them from another thread. */
static bool debug_enabled(const struct rw_sensor *dev)
{
	return dev->debug_enabled.load(std::memory_order_relaxed) != 0;
}

/* The object id read as a hexadecimal number, as the dump lines print it. */
static unsigned long long objid_number(const struct rw_sensor *dev)
{
	return (unsigned long long)strtoll(dev->site.objid, nullptr, 16);
}

/* Writes the dump line of a message, sent or received, while debugging. */
static void dump_message(const struct rw_sensor *dev, const char *what, const struct elta_msg *msg)
{
	if (!debug_enabled(dev)) {
		return;
	}
	struct ozra_str *str = elta_dump_message(msg);

	ozra_verbose("[%08llx] %s: '%s'\n", objid_number(dev), what,
		str != nullptr ? ozra_str_buffer(str) : "");
	ozra_free(str);
}

/* The connect's and the sends' stop test. */
static int connect_should_stop(void *arg);

/*
 * Sends a message on the control connection, with its dump line; 0, or -1
 * (logged unless stopped) with the connection closed, so that no part of a
 * message is left on it.
 */
static int send_to_radar(struct rw_sensor *dev, const struct elta_msg *msg)
{
	dump_message(dev, "Send to TCP", msg);
	if (elta_send_msg_stoppable(dev->tcp_fd, msg, connect_should_stop, dev) == 0) {
		return 0;
	}
	close(dev->tcp_fd);
	dev->tcp_fd = -1;
	return -1;
}

/* Creates the UDP report socket and binds it (ports 1025 to 65535 only). */
static int open_udp_socket(struct rw_sensor *dev, int udp_port)
{
	dev->udp_fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (dev->udp_fd < 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate UDP socket: %s\n", strerror(errno));
		return -1;
	}

	/*
	 * Room for a burst of reports: the default receive buffer (212992 bytes) holds about 90
	 * datagrams of a full report on loopback. The kernel caps the size at net.core.rmem_max.
	 */
	if (setsockopt(dev->udp_fd, SOL_SOCKET, SO_RCVBUF, &rw_session_udp_rcvbuf,
		sizeof(rw_session_udp_rcvbuf)) != 0) {
		ozra_log(OZRA_LOG_WARNING, "Cannot enlarge the UDP receive buffer: %s\n", strerror(errno));
	}
	if (udp_port < RW_SESSION_LOWEST_BOUND_PORT || udp_port > RW_SESSION_HIGHEST_PORT) {
		return 0;
	}
	if (elta_bind_udp(dev->udp_fd, udp_port) != 0) {
		ozra_log(OZRA_LOG_ERROR, "Cannot bind UDP socket (port %d): %s\n", udp_port,
			strerror(errno));
		return -1;
	}
	ozra_debug(8, "UDP port bound: %d\n", udp_port);
	return 0;
}

time_t rw_session_monotonic_seconds(void)
{
	return (time_t)(elta_monotonic_ms() / 1000);
}

static bool stop_requested(const struct rw_sensor *dev)
{
	return dev->stop_flag.load(std::memory_order_relaxed) != 0;
}

static int connect_should_stop(void *arg)
{
	return stop_requested(static_cast<const struct rw_sensor *>(arg)) ? 1 : 0;
}

/*
 * The IPv4 address of the radar end of the control connection (IPv4-mapped
 * IPv6 included); 0.0.0.0, which no datagram comes from, for an IPv6 peer.
 */
static int read_radar_address(int fd, struct in_addr *addr, bool *ipv6)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);

	memset(addr, 0, sizeof(*addr));
	*ipv6 = false;
	if (getpeername(fd, (struct sockaddr *)&ss, &len) != 0) {
		return -1;
	}
	if (ss.ss_family == AF_INET) {
		*addr = ((struct sockaddr_in *)&ss)->sin_addr;
	} else if (ss.ss_family == AF_INET6
		&& IN6_IS_ADDR_V4MAPPED(&((struct sockaddr_in6 *)&ss)->sin6_addr)) {
		memcpy(addr, &((struct sockaddr_in6 *)&ss)->sin6_addr.s6_addr[12], sizeof(*addr));
	} else {
		*ipv6 = true;
	}
	return 0;
}

void rw_session_begin_connection(struct rw_sensor *dev, struct rw_session *s)
{
	dev->warned = 0;
	rw_targets_begin_session(&dev->targets);
	rw_events_begin_session(&dev->site);
	s->got_message = false;
	s->foreign_datagrams = 0;
	s->foreign_warned_at = 0;
	rw_screen_begin(&s->screen);
	dev->claims_flawed = 0;
	elta_reader_reset(&s->tcp);
}

void rw_session_end_connection_counts(struct rw_sensor *dev, struct rw_session *s)
{
	rw_screen_end_counts(&s->screen, s->host);
	if (dev->claims_flawed > 1) {
		ozra_log(OZRA_LOG_WARNING, "This connection to the radar %s had %llu track reports that "
			"claimed more tracks than they held\n", s->host, (unsigned long long)dev->claims_flawed);
	}
	dev->claims_flawed = 0;
}

/* Announces the UDP address and port, then asks for tracks; 0 or -1 (logged). */
static int send_handshake(struct rw_sensor *dev, const struct rw_session *s,
	const struct ozra_sockaddr *local_addr)
{
	struct elta_msg msg;

	elta_create_control_msg(ozra_sockaddr_stringify_fmt(local_addr, OZRA_SOCKADDR_STR_HOST),
		s->udp_port, &msg);
	if (send_to_radar(dev, &msg) != 0) {
		return -1;
	}
	elta_create_track_request_msg(0, 1, &msg);
	return send_to_radar(dev, &msg);
}

/*
 * Connects to the radar and sends the handshake: OK; FAILED when the
 * connection did not open (stopped or failed); RESTART when the handshake
 * failed on it (the connection may be closed already). DEVIP is looked up
 * once and the address kept for the reconnections until one fails to
 * connect.
 */
static enum rw_step connect_radar(struct rw_sensor *dev, struct rw_session *s)
{
	struct ozra_sockaddr local_addr;
	bool ipv6 = false;

	if (!s->have_addr) {
		if (elta_resolve_stoppable(s->host, s->port, connect_should_stop, dev, &s->addr) != 0) {
			return RW_STEP_FAILED;
		}
		s->have_addr = true;
	}
	dev->tcp_fd = elta_connect_addr_stoppable(&s->addr, connect_should_stop, dev);
	if (dev->tcp_fd == -1) {
		s->have_addr = false;
		return RW_STEP_FAILED;
	}
	rw_session_begin_connection(dev, s);

	if (ozra_getsockname(dev->tcp_fd, &local_addr) != 0) {
		ozra_log(OZRA_LOG_ERROR, "Failed to get local addr\n");
		return RW_STEP_RESTART;
	}
	if (read_radar_address(dev->tcp_fd, &s->radar_addr, &ipv6) != 0) {
		ozra_log(OZRA_LOG_ERROR, "Failed to get radar addr: %s\n", strerror(errno));
		return RW_STEP_RESTART;
	}
	if (ipv6 && !s->warned_ipv6) {
		ozra_log(OZRA_LOG_WARNING, "The radar %s is reached over IPv6: UDP reports need IPv4, "
			"so they can only arrive over TCP\n", s->host);
		s->warned_ipv6 = true;
	}
	if (send_handshake(dev, s, &local_addr) != 0) {
		return RW_STEP_RESTART;
	}
	s->last_msg_time = rw_session_monotonic_seconds();
	return RW_STEP_OK;
}

/*
 * A connection that ended before any message came on it (the radar accepts
 * and closes, or answers nothing) makes the next attempt wait: 100 ms,
 * doubling up to 5 s. One that carried a message reconnects at once.
 */
static void end_connection(struct rw_session *s)
{
	if (s->got_message) {
		return;
	}
	s->failed_connections++;
	s->backoff_ms = s->backoff_ms == 0 ? RW_SESSION_BACKOFF_FIRST_MS
		: std::min(2 * s->backoff_ms, RW_SESSION_BACKOFF_MAX_MS);
}

/* Waits out the back-off, looking at the stop flag every 100 ms; -1 when stop was asked. */
static int wait_before_connecting(const struct rw_sensor *dev, const struct rw_session *s)
{
	int64_t end = elta_monotonic_ms() + s->backoff_ms;

	for (;;) {
		int64_t left = end - elta_monotonic_ms();

		if (stop_requested(dev)) {
			return -1;
		}
		if (left <= 0) {
			return 0;
		}
		poll(nullptr, 0, (int)std::min<int64_t>(left, ELTA_STOP_CHECK_MS));
	}
}

/* A message of the radar arrived: the silence test starts over, a failed run of connections ends. */
static void note_message(struct rw_session *s)
{
	s->last_msg_time = rw_session_monotonic_seconds();
	if (s->got_message) {
		return;
	}
	s->got_message = true;
	if (s->failed_connections > 0) {
		ozra_log(OZRA_LOG_NOTICE, "Connected to radar %s:%u again after %d attempts\n", s->host,
			(unsigned int)s->port, s->failed_connections + 1);
	}
	s->failed_connections = 0;
	s->backoff_ms = 0;
}

/* Answers a status message; every status is acknowledged, whatever its ack_req. */
static int acknowledge_status(struct rw_sensor *dev, const struct elta_received *msg)
{
	struct elta_msg msg_ack;

	ozra_debug(8, "Got system status msg. Need to ack: %d\n", msg->data.status.ack_req);
	elta_create_ack_msg(&msg->hdr, &msg->data.status, &msg_ack);
	return send_to_radar(dev, &msg_ack);
}

/*
 * The event's time is the wall reading of now; its target's inited_at is
 * that reading less the target's monotonic age, so the two agree however
 * the wall clock stepped since the creation.
 */
void rw_session_track_event(struct rw_sensor *dev, struct rw_target *t,
	const struct elta_track *track, const struct rw_targets_now *now)
{
	int64_t age_us = std::max<int64_t>(now->mono_us - t->created_us, 0);
	int64_t inited_us = (int64_t)now->wall.tv_sec * 1000000 + now->wall.tv_usec - age_us;
	struct timeval inited_at;

	inited_at.tv_sec = (time_t)(inited_us / 1000000);
	inited_at.tv_usec = (suseconds_t)(inited_us % 1000000);
	if (inited_at.tv_usec < 0) {
		inited_at.tv_sec -= 1;
		inited_at.tv_usec += 1000000;
	}
	rw_targets_touch(&dev->targets, t, now->mono_us);
	rw_events_push_track(&dev->site, t->uuid, t->target_id, inited_at, now->wall, track);
}

void rw_session_process_track(struct rw_sensor *dev, const struct elta_track *track)
{
	struct rw_targets_now now;
	struct rw_target *t;

	if (!rw_events_track_is_valid(track)) {
		return;
	}
	now = rw_targets_read_clocks();
	t = rw_targets_apply(&dev->targets, track, &now);
	if (t == nullptr) {
		return;
	}
	rw_session_track_event(dev, t, track, &now);
	ao2_t_ref(t, -1, "");
	rw_targets_sweep(&dev->targets, now.mono_us);
}

/*
 * Processes the whole tracks of a report in order, at most the 10 that a
 * report holds; a report that claims more than that, or more than came
 * whole, is said once per session.
 */
static void process_track_report(struct rw_sensor *dev, const struct elta_track_list *r)
{
	uint32_t holds = std::min<uint32_t>(r->n_claimed, ELTA_MAX_TRACKS);

	ozra_debug(8, "Got track report (%d tracks)\n", (int)r->n_claimed);
	if (r->n_tracks < holds) {
		dev->claims_flawed++;
		if ((dev->warned & RW_WARNED_TRACKS_CUT) == 0) {
			ozra_log(OZRA_LOG_WARNING, "Track report claims %u tracks but holds %u whole ones; "
				"processing those\n", r->n_claimed, r->n_tracks);
			dev->warned |= RW_WARNED_TRACKS_CUT;
		}
	} else if (r->n_claimed > ELTA_MAX_TRACKS) {
		dev->claims_flawed++;
		if ((dev->warned & RW_WARNED_TRACKS_CLAIMED) == 0) {
			ozra_log(OZRA_LOG_WARNING, "Track report claims %u tracks; processing the %d it "
				"holds\n", r->n_claimed, ELTA_MAX_TRACKS);
			dev->warned |= RW_WARNED_TRACKS_CLAIMED;
		}
	}

	for (uint32_t i = 0; i < r->n_tracks; i++) {
		rw_session_process_track(dev, &r->tracks[i]);
	}
}

int rw_session_take(struct rw_sensor *dev, struct rw_session *s, const struct elta_received *msg)
{
	if (msg->hdr.code == ELTA_MSG_TRACK_REPORT
		&& rw_screen_late_report(&s->screen, s->host, msg->hdr.ser_num)) {
		return 0;
	}
	return rw_session_dispatch(dev, msg);
}

int rw_session_dispatch(struct rw_sensor *dev, const struct elta_received *msg)
{
	switch (msg->hdr.code) {
	case ELTA_MSG_SYS_STATUS:
		return acknowledge_status(dev, msg);
	case ELTA_MSG_TRACK_REPORT:
		process_track_report(dev, &msg->data.report);
		return 0;
	case ELTA_MSG_DIGITAL_COMPASS_RESULTS:
		rw_events_take_compass(&dev->site, &msg->data.compass);
		return 0;
	default:
		return 0;
	}
}

/*
 * Reads what the control connection holds of its next message: OK when the
 * message is whole and decoded into msg, NONE when more must come, RESTART
 * when the stream failed.
 */
static enum rw_step receive_tcp_message(struct rw_sensor *dev, struct rw_session *s,
	struct elta_received *msg)
{
	int r = elta_reader_read(dev->tcp_fd, &s->tcp);

	if (r < 0) {
		return RW_STEP_RESTART;
	}
	if (r == 0) {
		return RW_STEP_NONE;
	}
	dump_message(dev, "Received from TCP", &s->tcp.msg);
	/* The framing read exactly the header's size, which lies within the record. */
	elta_decode_message({reinterpret_cast<const unsigned char *>(&s->tcp.msg), s->tcp.msg.hdr.size},
		msg);
	note_message(s);
	return RW_STEP_OK;
}

/*
 * Counts a datagram from another sender than the radar; says so at the first
 * of a session, then at most once a minute, with the count so far.
 */
static void note_foreign_datagram(struct rw_session *s, const struct sockaddr_in *from)
{
	time_t now = rw_session_monotonic_seconds();
	char from_text[INET_ADDRSTRLEN] = "?";
	char radar_text[INET_ADDRSTRLEN] = "?";

	s->foreign_datagrams++;
	if (s->foreign_datagrams > 1 && now - s->foreign_warned_at < RW_SESSION_FOREIGN_WARN_SEC) {
		return;
	}
	s->foreign_warned_at = now;
	inet_ntop(AF_INET, &from->sin_addr, from_text, sizeof(from_text));
	inet_ntop(AF_INET, &s->radar_addr, radar_text, sizeof(radar_text));
	ozra_log(OZRA_LOG_WARNING, "Dropping datagrams from %s, which is not the radar %s "
		"(%llu on this connection so far)\n", from_text, radar_text,
		(unsigned long long)s->foreign_datagrams);
}

/* Says once per session that a datagram's header size is not its length, by which it is read. */
static void note_datagram_size(struct rw_sensor *dev, const struct elta_received *msg)
{
	if (msg->hdr.size == msg->length || (dev->warned & RW_WARNED_SIZE) != 0) {
		return;
	}
	ozra_log(OZRA_LOG_WARNING, "Datagram of %zu bytes whose header size is %u: "
		"it is read by its length\n", msg->length, msg->hdr.size);
	dev->warned |= RW_WARNED_SIZE;
}

/* Writes the dump line of a datagram: the record as received, zero past its end. */
static void dump_datagram(const struct rw_sensor *dev, std::span<const unsigned char> bytes)
{
	struct elta_msg image;

	if (!debug_enabled(dev)) {
		return;
	}
	memset(&image, 0, sizeof(image));
	memcpy(&image, bytes.data(), std::min(bytes.size(), sizeof(image)));
	dump_message(dev, "Received from UDP", &image);
}

/*
 * Reads one datagram and decodes it into msg: OK for a message of the radar;
 * NONE for a datagram from another sender, shorter than a header or whose
 * header size exceeds 1500, which is dropped and does not count as activity.
 */
static enum rw_step receive_datagram(struct rw_sensor *dev, struct rw_session *s,
	struct elta_received *msg)
{
	unsigned char buffer[RW_SESSION_DATAGRAM_SIZE];
	struct sockaddr_in client_addr;
	socklen_t client_addr_len = sizeof(client_addr);
	ssize_t len;

	memset(&client_addr, 0, sizeof(client_addr));
	len = recvfrom(dev->udp_fd, buffer, sizeof(buffer), 0, (struct sockaddr *)&client_addr,
		&client_addr_len);
	if (len < 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to read msg from UDP: %s\n", strerror(errno));
		return RW_STEP_FAILED;
	}
	if (client_addr.sin_family != AF_INET
		|| client_addr.sin_addr.s_addr != s->radar_addr.s_addr) {
		note_foreign_datagram(s, &client_addr);
		return RW_STEP_NONE;
	}

	ozra_debug(8, "Got mesage from UDP %d bytes\n", (int)len);
	if (rw_screen_repeated_datagram(&s->screen, s->host, buffer, (size_t)len)) {
		note_message(s);
		return RW_STEP_NONE;
	}
	std::span<const unsigned char> bytes(buffer, (size_t)len);
	if (elta_decode_message(bytes, msg) != 0) {
		ozra_debug(8, "Too short message from UDP: %d bytes\n", (int)len);
		return RW_STEP_NONE;
	}
	if (msg->hdr.size > RW_SESSION_DATAGRAM_SIZE) {
		ozra_debug(8, "Wrong size of the messge from UDP: %d bytes\n", msg->hdr.size);
		return RW_STEP_NONE;
	}
	note_datagram_size(dev, msg);
	dump_datagram(dev, bytes);
	note_message(s);
	return RW_STEP_OK;
}

/* Takes the control connection's message, dispatched once whole; OK or NONE go on. */
static enum rw_step take_tcp(struct rw_sensor *dev, struct rw_session *s,
	struct elta_received *msg)
{
	enum rw_step step = receive_tcp_message(dev, s, msg);

	if (step != RW_STEP_OK) {
		return step;
	}
	if (rw_session_take(dev, s, msg) != 0) {
		return stop_requested(dev) ? RW_STEP_STOPPED : RW_STEP_FAILED;
	}
	elta_reader_reset(&s->tcp);
	return RW_STEP_OK;
}

/*
 * A message on the control connection may arrive in pieces over several
 * iterations. When both sockets are readable, both messages are dispatched,
 * TCP first, so that neither is lost. A dropped datagram ends the iteration
 * like any other.
 */
enum rw_step rw_session_iterate(struct rw_sensor *dev, struct rw_session *s,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	struct pollfd fds[2] = {{dev->tcp_fd, POLLIN, 0}, {dev->udp_fd, POLLIN, 0}};
	struct elta_received msg;
	enum rw_step step;

	if (poll(fds, 2, RW_SESSION_POLL_TIMEOUT_MS) < 0) {
		if (errno != EINTR) {
			ozra_log(OZRA_LOG_WARNING, "poll returned < 0: %s\n", strerror(errno));
		}
		return RW_STEP_SKIP;
	}

	if (fds[0].revents != 0) {
		step = take_tcp(dev, s, &msg);
		if (step != RW_STEP_OK && step != RW_STEP_NONE) {
			return step;
		}
	}
	if (elta_reader_check_deadline(&s->tcp, elta_monotonic_ms()) != 0) {
		return RW_STEP_RESTART;
	}

	if (fds[1].revents != 0) {
		step = receive_datagram(dev, s, &msg);
		if (step == RW_STEP_OK) {
			if (rw_session_take(dev, s, &msg) != 0) {
				return stop_requested(dev) ? RW_STEP_STOPPED : RW_STEP_FAILED;
			}
		} else if (step != RW_STEP_NONE) {
			return step;
		}
	}

	if (rw_session_monotonic_seconds() - s->last_msg_time > RW_SESSION_INACTIVITY_LIMIT) {
		ozra_log(OZRA_LOG_ERROR, "No messages during 60 secs. Restarting.\n");
		return RW_STEP_RESTART;
	}

	process_frame(nullptr, hint);
	return RW_STEP_OK;
}

/* Iterations of one connection until stop, a failure or a restart. */
static enum rw_step run_connection(struct rw_sensor *dev, struct rw_session *s,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	enum rw_step step = RW_STEP_OK;

	while (step == RW_STEP_OK || step == RW_STEP_SKIP) {
		if (stop_requested(dev)) {
			return RW_STEP_STOPPED;
		}
		step = rw_session_iterate(dev, s, process_frame, hint);
	}
	return step;
}

/*
 * UDP socket, control connection and handshake, then iterations until stop
 * (0) or a failure (-1). A lost connection, a handshake that could not be
 * sent or 60 seconds of silence reconnect; a connection attempt that fails
 * ends start with -1. The UDP socket and the targets stay. The sockets stay
 * open for destroy.
 */
static int run_connections(struct rw_sensor *dev, struct rw_session *s,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	for (;;) {
		if (wait_before_connecting(dev, s) != 0) {
			return 0;
		}
		enum rw_step step = connect_radar(dev, s);
		if (step == RW_STEP_FAILED) {
			return stop_requested(dev) ? 0 : -1;
		}
		if (step == RW_STEP_OK) {
			step = run_connection(dev, s, process_frame, hint);
		} else if (stop_requested(dev)) {
			step = RW_STEP_STOPPED;
		}
		/* RESTART: the radar took the connection and dropped it before the handshake went through. */
		rw_session_end_connection_counts(dev, s);
		if (step == RW_STEP_STOPPED) {
			return 0;
		}
		if (step == RW_STEP_FAILED) {
			return -1;
		}

		if (dev->tcp_fd != -1) {
			close(dev->tcp_fd);
			dev->tcp_fd = -1;
		}
		end_connection(s);
	}
}

int rw_session_run(struct rw_sensor *dev, ozra_device_process_frame_fn process_frame, void *hint)
{
	struct rw_session_endpoint ep;
	struct rw_session s;
	int rc;

	if (rw_session_read_endpoint(dev->cfg, &ep) != 0) {
		return -1;
	}
	/* A start after one that failed finds the sockets that it left for destroy. */
	if (dev->tcp_fd != -1) {
		close(dev->tcp_fd);
		dev->tcp_fd = -1;
	}
	if (dev->udp_fd != -1) {
		close(dev->udp_fd);
		dev->udp_fd = -1;
	}
	memset(&s, 0, sizeof(s));
	s.host = ep.host;
	s.port = (uint16_t)atoi(ep.port);
	s.udp_port = atoi(ep.udpport);
	if (open_udp_socket(dev, s.udp_port) != 0) {
		return -1;
	}
	rw_screen_init(&s.screen);
	rc = run_connections(dev, &s, process_frame, hint);
	rw_screen_release(&s.screen);
	return rc;
}
