/*
 * radwatch: ELTA ground-surveillance radars as sensor devices of the host.
 *
 * Registers the device interface "Elta" and the console command
 * "sensor probe elta". Each configured radar is one elta_sensor instance
 * with a table of the targets that the radar tracks.
 *
 * Configuration of a device: DEVIP, HTTP_PORT and UDP_LISTEN_PORT (required;
 * their values are used when the device starts), ELTA_NORTH_OFFSET
 * (radians), GEO_POSITION (JSON [lat, lon]), ASSOCIATED_DEVICES (JSON array
 * of object ids; read once, at init). A probe takes host, port and udpport
 * instead.
 *
 * Limits: only finite numbers on the Earth become positions; the target
 * table holds at most 100,000 targets; every wait of a session looks at the
 * stop flag at least every 100 ms; warnings that a radar can repeat at will
 * are said once per connection (or once a minute, with a count).
 *
 * Threads: the host runs start on a worker thread of its own; stop and
 * control come from other threads and touch only the two atomic switches.
 * Everything else of an instance (sockets, targets, position) belongs to the
 * thread that runs start, so the target table has no lock.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ozra/ozra.h"

#include "elta_api.h"

#define ELTA_TARGET_BUCKETS 256          /* buckets of the target table */
#define ELTA_TARGET_MAX_AGE 7200         /* seconds without an event attempt before a target goes */
#define ELTA_TARGET_LIMIT 100000         /* targets in the table; beyond, the oldest goes early */
#define ELTA_LOWEST_BOUND_PORT 1025      /* UDP ports below are not bound */
#define ELTA_HIGHEST_PORT 65535          /* UDP ports above are not bound either */
#define ELTA_PROBE_ERROR_SIZE 256        /* probe error texts carrying a system error */
#define ELTA_CLI_UDP_PORT "20020"        /* UDP port that the console probe checks */
#define ELTA_POLL_TIMEOUT_MS 100         /* longest wait of one session iteration */
#define ELTA_INACTIVITY_LIMIT 59         /* more seconds than this without a message: restart */
#define ELTA_DATAGRAM_SIZE 1500          /* largest datagram read and header size accepted */
#define ELTA_EVENT_CODE 81               /* audit event code of a track update */
#define ELTA_CONTEXT_SIZE 40             /* text form of a target's UUID */
#define ELTA_BACKOFF_FIRST_MS 100        /* wait after the first connection that brought nothing */
#define ELTA_BACKOFF_MAX_MS 5000         /* the wait doubles up to this */
#define ELTA_FOREIGN_WARN_SEC 60         /* at most one line about foreign datagrams this often */

static constexpr double EarthRadius = 6378137;        /* metres */
static constexpr double ELTA_PI = 3.141592653589793;
static const int elta_udp_rcvbuf = 1 << 20;             /* bytes asked for the UDP socket */

/* One configured radar, the opaque instance that the host holds. */
struct elta_sensor {
	const char *objid;                     /* the host's object id, by reference */
	struct ao2_container *targets;         /* elta_target by target_id, no lock */
	struct ozra_category *cfg;             /* the device configuration, by reference */
	std::atomic<int> stop_flag;            /* set once by stop; read by the session loop */
	int tcp_fd;                            /* control connection to the radar, or -1 */
	int udp_fd;                            /* report socket, or -1 */
	struct ozra_device_proto_stats stats;  /* never updated: all zero */
	double lat;                            /* radar latitude, degrees; 0,0: unknown */
	double lon;                            /* radar longitude, degrees */
	double north_offset;                   /* radians added to every track's bearing */
	std::atomic<int> debug_enabled;        /* nonzero: dump every message sent or received */
	struct ozra_json *associated;          /* ASSOCIATED_DEVICES as parsed at init: an array, or null */
	struct elta_target *oldest;            /* the target list, in order of last_updated */
	struct elta_target *newest;
	unsigned int warned;                   /* elta_warning bits said in this session */
};

/* Warnings said once per session (from connect to disconnect). */
enum elta_warning {
	ELTA_WARNED_NO_POSITION = 1,  /* tracks arrive while the radar's position is unknown */
	ELTA_WARNED_TABLE_FULL = 2,   /* the table was full, the oldest target went early */
	ELTA_WARNED_COMPASS = 4,      /* a compass position off the Earth was ignored */
};

static_assert(sizeof(std::atomic<int>) == sizeof(int));

/*
 * One tracked target, a host reference-counted object linked into the target
 * table. While in the table it is also on the instance's list in order of
 * last_updated, which the table's reference keeps alive.
 */
struct elta_target {
	struct ozra_uuid *uuid;      /* time-based UUID of the target's creation, owned */
	uint32_t target_id;          /* the radar's id_target, the table key */
	time_t last_updated;         /* when the last event attempt began; 0 before the first */
	struct elta_target *older;   /* neighbours on the list; null at its ends */
	struct elta_target *newer;
};

/* A socket descriptor that closes itself. */
struct scoped_fd {
	int fd = -1;

	explicit scoped_fd(int value) : fd(value) {}
	~scoped_fd()
	{
		if (fd >= 0) {
			close(fd);
		}
	}
	scoped_fd(const scoped_fd &) = delete;
	scoped_fd &operator=(const scoped_fd &) = delete;
};

/* What the session loop keeps between iterations of one start. */
struct elta_session {
	const char *host;            /* DEVIP */
	uint16_t port;               /* HTTP_PORT, cut to 16 bits */
	int udp_port;                /* UDP_LISTEN_PORT, announced in every control message */
	struct in_addr radar_addr;   /* peer of the control connection; datagrams must come from it */
	time_t last_msg_time;        /* monotonic seconds: last message, or end of the last handshake */
	struct elta_msg_reader tcp;  /* the TCP message being assembled */
	bool got_message;            /* a message of the radar arrived on this connection */
	int failed_connections;      /* connections in a row that ended before any message */
	int backoff_ms;              /* wait before the next connection attempt */
	bool warned_ipv6;            /* the radar was said to be reached over IPv6 */
	uint64_t foreign_datagrams;  /* from other senders, on this connection */
	time_t foreign_warned_at;    /* monotonic seconds of the last line about them */
};

/* How one iteration's message or connection ended. */
enum elta_step {
	ELTA_STEP_OK = 0,        /* a message to dispatch */
	ELTA_STEP_FAILED = -1,   /* the session fails: start returns -1 */
	ELTA_STEP_SKIP = 1,      /* the rest of the iteration is skipped */
	ELTA_STEP_RESTART = 2,   /* close the control connection and connect again */
	ELTA_STEP_NONE = 3,      /* nothing to dispatch; the iteration goes on */
	ELTA_STEP_STOPPED = 4,   /* the stop flag was seen: start returns 0 */
};

OZRA_MODULE_SELF_DECL(radwatch)

static int elta_target_hash_cb(const void *obj, int flags);
static int elta_target_cmp_cb(void *obj, void *arg, int flags);
static void elta_target_destructor(void *obj);
static int elta_target_cleanup_old_cb(void *obj, void *arg, int flags);
static int is_track_valid(const struct elta_track *track);
static void elta_create_event(struct elta_sensor *dev, struct elta_target *t,
	const struct elta_track *track);

/* Sets the probe's error text, a host copy; texts that carry a system error are cut at 255. */
static void set_probe_error(char **error, const char *fmt, ...) OZRA_PRINTF(2, 3);

static void set_probe_error(char **error, const char *fmt, ...)
{
	char buf[ELTA_PROBE_ERROR_SIZE];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	*error = ozra_strdup(buf);
}

/* Binds a UDP socket to the any-address and port; 0, or -1 with errno set. */
static int bind_udp_port(int fd, int port)
{
	struct sockaddr_in addr;

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	addr.sin_port = htons((uint16_t)port);
	return bind(fd, (struct sockaddr *)&addr, sizeof(addr));
}

/*
 * Checks that the UDP port can be bound (above 1024) and that the radar
 * accepts a TCP connection. The item comes back in every case; *error tells
 * failure.
 */
static struct ozra_discovery_item *elta_sensor_probe(struct ozra_category *cfg, char **error)
{
	struct ozra_discovery_item *item = ozra_discovery_item_alloc();
	const char *host = ozra_variable_find(cfg, "host");
	const char *port = ozra_variable_find(cfg, "port");
	const char *udpport = ozra_variable_find(cfg, "udpport");
	int udp_port;

	if (host == nullptr || port == nullptr || udpport == nullptr) {
		set_probe_error(error, "Not enough arguments");
		return item;
	}

	scoped_fd udp(socket(AF_INET, SOCK_DGRAM, 0));
	if (udp.fd < 0) {
		set_probe_error(error, "Unable to allocate UDP socket: %s\n", strerror(errno));
		return item;
	}

	udp_port = atoi(udpport);
	if (udp_port >= ELTA_LOWEST_BOUND_PORT && bind_udp_port(udp.fd, udp_port) != 0) {
		set_probe_error(error, "Cannot bind UDP socket: %s\n", strerror(errno));
		return item;
	}

	scoped_fd tcp(elta_connect(host, (uint16_t)atoi(port)));
	if (tcp.fd < 0) {
		set_probe_error(error, "Failed to connect to sensor");
		return item;
	}

	ozra_string_field_set(item, interface, "Elta");
	return item;
}

/* A latitude in [-90, 90] and a longitude in [-180, 180]; NaN and infinities are not. */
static bool is_earth_position(double lat, double lon)
{
	return lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}

static bool is_json_number(const struct ozra_json *value)
{
	enum ozra_json_type type = ozra_json_typeof(value);

	return type == OZRA_JSON_INTEGER || type == OZRA_JSON_REAL;
}

/*
 * Reads the initial radar position from a JSON [lat, lon] text. Anything but
 * two numbers that make a position on the Earth leaves it unknown; no
 * outcome makes init fail.
 */
static void read_geo_position(struct elta_sensor *dev, const char *text)
{
	struct ozra_json *json = ozra_json_load_string(text, nullptr);
	size_t n;

	if (json == nullptr) {
		return;
	}

	n = ozra_json_array_size(json);
	if (ozra_json_typeof(json) != OZRA_JSON_ARRAY) {
		ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array\n",
			text);
	} else if (n == 1) {
		ozra_log(OZRA_LOG_ERROR,
			"Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array size >= 2\n", text);
	} else if (n >= 2) {
		const struct ozra_json *lat = ozra_json_array_get(json, 0);
		const struct ozra_json *lon = ozra_json_array_get(json, 1);

		if (!is_json_number(lat) || !is_json_number(lon)) {
			ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. "
				"Expected numbers [latitude, longitude]; the position stays unknown\n", text);
		} else if (!is_earth_position(ozra_json_real_get(lat), ozra_json_real_get(lon))) {
			ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. "
				"Expected latitude in [-90, 90] and longitude in [-180, 180]; "
				"the position stays unknown\n", text);
		} else {
			dev->lat = ozra_json_real_get(lat);
			dev->lon = ozra_json_real_get(lon);
			ozra_debug(4, "Set initial radar position: %f,%f\n", dev->lat, dev->lon);
		}
	}

	ozra_json_unref(json);
}

/*
 * Parses ASSOCIATED_DEVICES once for the device's life. A setting that is
 * not an array is said once here; the events then go without witnesses.
 */
static void read_associated_devices(struct elta_sensor *dev, const char *text)
{
	struct ozra_json *json = ozra_json_load_string(text, nullptr);
	size_t n;

	if (json == nullptr || ozra_json_typeof(json) != OZRA_JSON_ARRAY) {
		ozra_log(OZRA_LOG_ERROR, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'. "
			"Expected array; events go without witnesses\n", text);
		ozra_json_unref(json);
		return;
	}

	n = ozra_json_array_size(json);
	for (size_t i = 0; i < n; i++) {
		if (ozra_json_string_get(ozra_json_array_get(json, i)) == nullptr) {
			ozra_log(OZRA_LOG_WARNING,
				"Skipping 'ASSOCIATED_DEVICES' element %zu of '%s': not a string\n", i, text);
		}
	}
	dev->associated = json;
}

/* The north offset in radians; -1 for a value that reads as infinite or NaN. */
static int read_north_offset(const char *text, double *offset)
{
	double value = atof(text);

	if (!std::isfinite(value)) {
		ozra_log(OZRA_LOG_ERROR,
			"Invalid 'ELTA_NORTH_OFFSET' attribute: '%s'. Expected a finite angle in radians\n",
			text);
		return -1;
	}
	if (fabs(value) > 2 * ELTA_PI) {
		ozra_log(OZRA_LOG_WARNING, "'ELTA_NORTH_OFFSET' attribute '%s' lies outside "
			"[-2pi, 2pi]; it is read as radians, not degrees\n", text);
	}
	*offset = value;
	return 0;
}

/* Says at init when the settings leave the UDP socket unable to receive reports. */
static void check_udp_settings(const char *host, const char *udpport)
{
	char *end = nullptr;
	struct in6_addr addr6;
	long port = strtol(udpport, &end, 10);

	if (end == udpport) {
		ozra_log(OZRA_LOG_WARNING, "'UDP_LISTEN_PORT' attribute '%s' is not a number: "
			"no UDP port is bound, so reports can then only arrive over TCP\n", udpport);
	} else if (port < ELTA_LOWEST_BOUND_PORT || port > ELTA_HIGHEST_PORT) {
		ozra_log(OZRA_LOG_WARNING, "'UDP_LISTEN_PORT' attribute '%s' is not a port in %d..%d: "
			"no UDP port is bound, so reports can then only arrive over TCP\n", udpport,
			ELTA_LOWEST_BOUND_PORT, ELTA_HIGHEST_PORT);
	}

	if (inet_pton(AF_INET6, host, &addr6) == 1 && !IN6_IS_ADDR_V4MAPPED(&addr6)) {
		ozra_log(OZRA_LOG_WARNING, "'DEVIP' attribute '%s' is an IPv6 address: "
			"UDP reports need IPv4, so they can then only arrive over TCP\n", host);
	}
}

/* A new radar instance; the required keys are only checked for presence here. */
static int elta_sensor_init(struct ozra_category *cfg, const char *objid, void **impl)
{
	struct elta_sensor *dev;
	const char *value;
	double north_offset = 0;
	void *mem;

	if (ozra_variable_find(cfg, "DEVIP") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'DEVIP' attribute\n");
		return -1;
	}
	if (ozra_variable_find(cfg, "HTTP_PORT") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'HTTP_PORT' attribute\n");
		return -1;
	}
	if (ozra_variable_find(cfg, "UDP_LISTEN_PORT") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}

	value = ozra_variable_find(cfg, "ELTA_NORTH_OFFSET");
	if (value != nullptr && read_north_offset(value, &north_offset) != 0) {
		return -1;
	}
	check_udp_settings(ozra_variable_find(cfg, "DEVIP"), ozra_variable_find(cfg, "UDP_LISTEN_PORT"));

	mem = ozra_calloc(1, sizeof(struct elta_sensor));
	if (mem == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate elta sensor %s\n", objid);
		return -1;
	}

	dev = new (mem) elta_sensor{};
	dev->udp_fd = -1;
	dev->tcp_fd = -1;
	dev->cfg = cfg;
	dev->objid = objid;
	dev->north_offset = north_offset;

	dev->targets = __ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, ELTA_TARGET_BUCKETS,
		elta_target_hash_cb, nullptr, elta_target_cmp_cb, "allocate elta targets hash", OZRA_CALLER);
	if (dev->targets == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate the target table of %s\n", objid);
		dev->~elta_sensor();
		ozra_free(dev);
		return -1;
	}

	dev->debug_enabled.store((int)(ozra_options.flags & OZRA_OPT_FLAG_DEBUG_DEVICES),
		std::memory_order_relaxed);

	value = ozra_variable_find(cfg, "GEO_POSITION");
	if (value != nullptr) {
		read_geo_position(dev, value);
	}

	value = ozra_variable_find(cfg, "ASSOCIATED_DEVICES");
	if (value != nullptr) {
		read_associated_devices(dev, value);
	}

	*impl = dev;
	return 0;
}

/* Whether the message dumps are on; control may switch them from another thread. */
static bool debug_enabled(const struct elta_sensor *dev)
{
	return dev->debug_enabled.load(std::memory_order_relaxed) != 0;
}

/* The object id read as a hexadecimal number, as the dump lines print it. */
static unsigned long long objid_number(const struct elta_sensor *dev)
{
	return (unsigned long long)strtoll(dev->objid, nullptr, 16);
}

/* The dump text of a message, freed when it goes out of scope. */
struct dump_text {
	struct ozra_str *str;

	explicit dump_text(const struct elta_msg *msg) : str(elta_dump_message(msg)) {}
	~dump_text() { ozra_free(str); }
	dump_text(const dump_text &) = delete;
	dump_text &operator=(const dump_text &) = delete;
	const char *c_str() const { return str != nullptr ? ozra_str_buffer(str) : ""; }
};

/* Writes the dump line of a message sent to the radar while debugging. */
static void dump_sent_message(const struct elta_sensor *dev, const struct elta_msg *msg)
{
	if (debug_enabled(dev)) {
		dump_text text(msg);
		ozra_verbose("[%08llx] Send to TCP: '%s'\n", objid_number(dev), text.c_str());
	}
}

/* Sends a message on the control connection, with its dump line; 0 or -1 (already logged). */
static int send_to_radar(struct elta_sensor *dev, const struct elta_msg *msg)
{
	dump_sent_message(dev, msg);
	return elta_send_msg(dev->tcp_fd, msg);
}

/* Creates the UDP report socket and binds it (ports 1025 to 65535 only). */
static int open_udp_socket(struct elta_sensor *dev, int udp_port)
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
	if (setsockopt(dev->udp_fd, SOL_SOCKET, SO_RCVBUF, &elta_udp_rcvbuf, sizeof(elta_udp_rcvbuf)) != 0) {
		ozra_log(OZRA_LOG_WARNING, "Cannot enlarge the UDP receive buffer: %s\n", strerror(errno));
	}
	if (udp_port < ELTA_LOWEST_BOUND_PORT || udp_port > ELTA_HIGHEST_PORT) {
		return 0;
	}
	if (bind_udp_port(dev->udp_fd, udp_port) != 0) {
		ozra_log(OZRA_LOG_ERROR, "Cannot bind UDP socket (port %d): %s\n", udp_port,
			strerror(errno));
		return -1;
	}
	ozra_debug(8, "UDP port bound: %d\n", udp_port);
	return 0;
}

/* Monotonic seconds: the one clock of the session's silence test. */
static time_t monotonic_seconds(void)
{
	return (time_t)(elta_monotonic_ms() / 1000);
}

static bool stop_requested(const struct elta_sensor *dev)
{
	return dev->stop_flag.load(std::memory_order_relaxed) != 0;
}

/* The connect's stop test. */
static int connect_should_stop(void *arg)
{
	return stop_requested(static_cast<const struct elta_sensor *>(arg)) ? 1 : 0;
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

/* Everything said or counted once per session starts again with a new connection. */
static void begin_session(struct elta_sensor *dev, struct elta_session *s)
{
	dev->warned = 0;
	s->got_message = false;
	s->foreign_datagrams = 0;
	s->foreign_warned_at = 0;
	elta_reader_reset(&s->tcp);
}

/*
 * Connects to the radar and announces the UDP address and port, then asks
 * for tracks. -1 with tcp_fd -1 when the connection did not open (stopped
 * or failed), -1 with tcp_fd open when the handshake failed on it.
 */
static int connect_radar(struct elta_sensor *dev, struct elta_session *s)
{
	struct ozra_sockaddr local_addr;
	struct elta_msg msg;
	bool ipv6 = false;

	dev->tcp_fd = elta_connect_stoppable(s->host, s->port, connect_should_stop, dev);
	if (dev->tcp_fd == -1) {
		return -1;
	}
	begin_session(dev, s);

	if (ozra_getsockname(dev->tcp_fd, &local_addr) != 0) {
		ozra_log(OZRA_LOG_ERROR, "Failed to get local addr\n");
		return -1;
	}
	if (read_radar_address(dev->tcp_fd, &s->radar_addr, &ipv6) != 0) {
		ozra_log(OZRA_LOG_ERROR, "Failed to get radar addr: %s\n", strerror(errno));
		return -1;
	}
	if (ipv6 && !s->warned_ipv6) {
		ozra_log(OZRA_LOG_WARNING, "The radar %s is reached over IPv6: UDP reports need IPv4, "
			"so they can only arrive over TCP\n", s->host);
		s->warned_ipv6 = true;
	}

	elta_create_control_msg(ozra_sockaddr_stringify_fmt(&local_addr, OZRA_SOCKADDR_STR_HOST),
		s->udp_port, &msg);
	if (send_to_radar(dev, &msg) != 0) {
		return -1;
	}

	elta_create_track_request_msg(0, 1, &msg);
	if (send_to_radar(dev, &msg) != 0) {
		return -1;
	}

	s->last_msg_time = monotonic_seconds();
	return 0;
}

/*
 * A connection that ended before any message came on it (the radar accepts
 * and closes, or answers nothing) makes the next attempt wait: 100 ms,
 * doubling up to 5 s. One that carried a message reconnects at once.
 */
static void end_connection(struct elta_session *s)
{
	if (s->got_message) {
		return;
	}
	s->failed_connections++;
	s->backoff_ms = s->backoff_ms == 0 ? ELTA_BACKOFF_FIRST_MS
		: std::min(2 * s->backoff_ms, ELTA_BACKOFF_MAX_MS);
}

/* Waits out the back-off, looking at the stop flag every 100 ms; -1 when stop was asked. */
static int wait_before_connecting(const struct elta_sensor *dev, const struct elta_session *s)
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
static void note_message(struct elta_session *s)
{
	s->last_msg_time = monotonic_seconds();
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
static int acknowledge_status(struct elta_sensor *dev, const struct elta_msg *msg)
{
	struct elta_msg msg_ack;

	ozra_debug(8, "Got system status msg. Need to ack: %d\n", msg->data.status.ack_req);
	elta_create_ack_msg(msg, &msg_ack);
	return send_to_radar(dev, &msg_ack);
}

/* Takes a target off the list (not out of the table). */
static void unlist_target(struct elta_sensor *dev, struct elta_target *t)
{
	if (t->older != nullptr) {
		t->older->newer = t->newer;
	} else if (dev->oldest == t) {
		dev->oldest = t->newer;
	}
	if (t->newer != nullptr) {
		t->newer->older = t->older;
	} else if (dev->newest == t) {
		dev->newest = t->older;
	}
	t->older = nullptr;
	t->newer = nullptr;
}

/* Puts a target on the list after `after` (null: first). */
static void list_target_after(struct elta_sensor *dev, struct elta_target *t,
	struct elta_target *after)
{
	t->older = after;
	t->newer = after != nullptr ? after->newer : dev->oldest;
	if (t->newer != nullptr) {
		t->newer->older = t;
	} else {
		dev->newest = t;
	}
	if (after != nullptr) {
		after->newer = t;
	} else {
		dev->oldest = t;
	}
}

/*
 * Stamps a target's last update and moves it into its place on the list.
 * The place is nearly always the newest end; only a wall clock that stepped
 * back makes the walk pass newer stamps.
 */
static void touch_target(struct elta_sensor *dev, struct elta_target *t, time_t when)
{
	struct elta_target *after = dev->newest;

	t->last_updated = when;
	if (after == t && (t->older == nullptr || t->older->last_updated <= when)) {
		return;
	}
	unlist_target(dev, t);
	after = dev->newest;
	while (after != nullptr && after->last_updated > when) {
		after = after->older;
	}
	list_target_after(dev, t, after);
}

/* Removes a target from the list and the table (the unlink looks in the target's own bucket). */
static void remove_target(struct elta_sensor *dev, struct elta_target *t)
{
	unlist_target(dev, t);
	ao2_t_unlink(dev->targets, t, "unlink elta target from container");
}

/* Makes room for one more target: beyond 100,000 the oldest goes early. */
static void limit_targets(struct elta_sensor *dev)
{
	if (ao2_container_count(dev->targets) < ELTA_TARGET_LIMIT || dev->oldest == nullptr) {
		return;
	}
	if ((dev->warned & ELTA_WARNED_TABLE_FULL) == 0) {
		ozra_log(OZRA_LOG_WARNING, "Target table full (%d targets): the oldest targets go early, "
			"first target %u\n", ELTA_TARGET_LIMIT, dev->oldest->target_id);
		dev->warned |= ELTA_WARNED_TABLE_FULL;
	}
	remove_target(dev, dev->oldest);
}

/*
 * A new target for a track id, linked into the table and listed as newest
 * until its first event attempt stamps it; the caller holds one reference.
 */
static struct elta_target *create_target(struct elta_sensor *dev, uint32_t id, struct timeval now)
{
	auto *t = static_cast<struct elta_target *>(
		ao2_t_alloc(sizeof(struct elta_target), elta_target_destructor, ""));

	if (t == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate target %u\n", id);
		return nullptr;
	}

	t->target_id = id;
	t->uuid = ozra_uuid_generate_time(now);
	if (t->uuid == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to generate the UUID of target %u\n", id);
		ao2_t_ref(t, -1, "");
		return nullptr;
	}

	limit_targets(dev);
	if (__ao2_link(dev->targets, t, 0, "link elta track into container", OZRA_CALLER) == 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to link target %u\n", id);
		ao2_t_ref(t, -1, "");
		return nullptr;
	}
	list_target_after(dev, t, dev->newest);
	return t;
}

/* Unlinks a target from the table and drops the caller's reference. */
static void delete_target(struct elta_sensor *dev, struct elta_target *t)
{
	ozra_debug(8, "Delete target: %d\n", t->target_id);
	remove_target(dev, t);
	ao2_t_ref(t, -1, "");
}

/*
 * Removes the targets without an event attempt for more than two hours. The
 * list is in order of last update, so the sweep looks at the oldest only and
 * stops at the first that is not outdated: the targets that go are those
 * that a pass over the whole table would match.
 */
static void sweep_outdated_targets(struct elta_sensor *dev)
{
	while (dev->oldest != nullptr
		&& (elta_target_cleanup_old_cb(dev->oldest, nullptr, 0) & CMP_MATCH) != 0) {
		remove_target(dev, dev->oldest);
	}
}

/* Applies one track to the target table and pushes the event of a created or updated target. */
static void process_track(struct elta_sensor *dev, const struct elta_track *track)
{
	struct elta_target *t;
	struct timeval now;

	if (!is_track_valid(track)) {
		return;
	}

	t = static_cast<struct elta_target *>(ao2_t_find(dev->targets,
		(const void *)(uintptr_t)track->id_target, OBJ_SEARCH_KEY, ""));

	if (track->db_action == ELTA_DB_ACTION_DELETE) {
		if (t != nullptr) {
			delete_target(dev, t);
		}
		return;
	}

	now = ozra_tvnow();
	if (track->db_action == ELTA_DB_ACTION_CREATE) {
		if (t != nullptr) {
			delete_target(dev, t);
		}
		t = create_target(dev, track->id_target, now);
		if (t != nullptr) {
			ozra_debug(8, "Create target: %d\n", t->target_id);
		}
	} else {
		if (t == nullptr) {
			t = create_target(dev, track->id_target, now);
		}
		if (t != nullptr) {
			ozra_debug(8, "Update target: %d\n", t->target_id);
		}
	}
	if (t == nullptr) {
		return;
	}

	elta_create_event(dev, t, track);
	ao2_t_ref(t, -1, "");
	sweep_outdated_targets(dev);
}

/* Processes the tracks of a report in order, at most the 10 that the record holds. */
static void process_track_report(struct elta_sensor *dev,
	const struct elta_RDP2CDU_track_report_msg *r)
{
	uint32_t n = r->n_tracks;

	ozra_debug(8, "Got track report (%d tracks)\n", r->n_tracks);
	if (n > ELTA_MAX_TRACKS) {
		ozra_log(OZRA_LOG_WARNING, "Track report claims %u tracks; processing the %d it holds\n",
			n, ELTA_MAX_TRACKS);
		n = ELTA_MAX_TRACKS;
	}

	for (uint32_t i = 0; i < n; i++) {
		process_track(dev, &r->tracks[i]);
	}
}

/*
 * Takes the radar's position from its compass; 0,0 leaves the position as it
 * is, and so does a position off the Earth (NaN and infinities included),
 * with a warning once per session.
 */
static void update_radar_position(struct elta_sensor *dev,
	const struct elta_RDP2CDU_DigitalCompass_results_msg *c)
{
	if (c->Latitude == 0 && c->Longitude == 0) {
		return;
	}
	ozra_debug(8, "Got digital compass results. Lat: %f, Lon: %f\n", (double)c->Latitude,
		(double)c->Longitude);
	if (!is_earth_position(c->Latitude, c->Longitude)) {
		if ((dev->warned & ELTA_WARNED_COMPASS) == 0) {
			ozra_log(OZRA_LOG_WARNING, "Ignoring the radar's compass position %f,%f: not a "
				"latitude in [-90, 90] and a longitude in [-180, 180]\n",
				(double)c->Latitude, (double)c->Longitude);
			dev->warned |= ELTA_WARNED_COMPASS;
		}
		return;
	}
	dev->lat = c->Latitude;
	dev->lon = c->Longitude;
}

/* Acts on one received message by its code; -1 only when an acknowledgement cannot be sent. */
static int dispatch_message(struct elta_sensor *dev, const struct elta_msg *msg)
{
	switch (msg->hdr.code) {
	case ELTA_MSG_SYS_STATUS:
		return acknowledge_status(dev, msg);
	case ELTA_MSG_TRACK_REPORT:
		process_track_report(dev, &msg->data.track_report);
		return 0;
	case ELTA_MSG_DIGITAL_COMPASS_RESULTS:
		update_radar_position(dev, &msg->data.compass_results);
		return 0;
	default:
		return 0;
	}
}

/*
 * Reads what the control connection holds of its next message: OK when the
 * message is whole in s->tcp, NONE when more must come, RESTART when the
 * stream failed.
 */
static enum elta_step receive_tcp_message(struct elta_sensor *dev, struct elta_session *s)
{
	int r = elta_reader_read(dev->tcp_fd, &s->tcp);

	if (r < 0) {
		return ELTA_STEP_RESTART;
	}
	if (r == 0) {
		return ELTA_STEP_NONE;
	}
	if (debug_enabled(dev)) {
		dump_text text(&s->tcp.msg);
		ozra_verbose("[%08llx] Received from TCP: '%s'\n", objid_number(dev), text.c_str());
	}
	note_message(s);
	return ELTA_STEP_OK;
}

/*
 * Counts a datagram from another sender than the radar; says so at the first
 * of a session, then at most once a minute, with the count so far.
 */
static void note_foreign_datagram(struct elta_session *s, const struct sockaddr_in *from)
{
	time_t now = monotonic_seconds();
	char from_text[INET_ADDRSTRLEN] = "?";
	char radar_text[INET_ADDRSTRLEN] = "?";

	s->foreign_datagrams++;
	if (s->foreign_datagrams > 1 && now - s->foreign_warned_at < ELTA_FOREIGN_WARN_SEC) {
		return;
	}
	s->foreign_warned_at = now;
	inet_ntop(AF_INET, &from->sin_addr, from_text, sizeof(from_text));
	inet_ntop(AF_INET, &s->radar_addr, radar_text, sizeof(radar_text));
	ozra_log(OZRA_LOG_WARNING, "Dropping datagrams from %s, which is not the radar %s "
		"(%llu on this connection so far)\n", from_text, radar_text,
		(unsigned long long)s->foreign_datagrams);
}

/*
 * Reads one datagram into msg: OK for a message of the radar; NONE for a
 * datagram from another sender, shorter than a header or whose header size
 * exceeds 1500, which is dropped and does not count as activity.
 */
static enum elta_step receive_datagram(struct elta_sensor *dev, struct elta_session *s,
	struct elta_msg *msg)
{
	unsigned char buffer[ELTA_DATAGRAM_SIZE];
	struct sockaddr_in client_addr;
	socklen_t client_addr_len = sizeof(client_addr);
	ssize_t len;

	memset(&client_addr, 0, sizeof(client_addr));
	len = recvfrom(dev->udp_fd, buffer, sizeof(buffer), 0, (struct sockaddr *)&client_addr,
		&client_addr_len);
	if (len < 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to read msg from UDP: %s\n", strerror(errno));
		return ELTA_STEP_FAILED;
	}

	if (client_addr.sin_family != AF_INET
		|| client_addr.sin_addr.s_addr != s->radar_addr.s_addr) {
		note_foreign_datagram(s, &client_addr);
		return ELTA_STEP_NONE;
	}

	ozra_debug(8, "Got mesage from UDP %d bytes\n", (int)len);
	if (len < ELTA_MSG_HEADER_SIZE) {
		ozra_debug(8, "Too short message from UDP: %d bytes\n", (int)len);
		return ELTA_STEP_NONE;
	}

	memset(msg, 0, sizeof(*msg));
	memcpy(&msg->hdr, buffer, ELTA_MSG_HEADER_SIZE);
	memcpy(msg->data.body, buffer + ELTA_MSG_HEADER_SIZE, (size_t)len - ELTA_MSG_HEADER_SIZE);

	if (msg->hdr.size > ELTA_DATAGRAM_SIZE) {
		ozra_debug(8, "Wrong size of the messge from UDP: %d bytes\n", msg->hdr.size);
		return ELTA_STEP_NONE;
	}

	if (debug_enabled(dev)) {
		dump_text text(msg);
		ozra_verbose("[%08llx] Received from UDP: '%s'\n", objid_number(dev), text.c_str());
	}
	note_message(s);
	return ELTA_STEP_OK;
}

/*
 * One iteration: poll both sockets for up to 100 ms, take what the control
 * connection holds (a message there may arrive in pieces over several
 * iterations), dispatch it once whole, then the datagram, test for silence
 * and hand the host a null frame. When both sockets are readable, both
 * messages are dispatched, TCP first, so that neither is lost. A dropped
 * datagram ends the iteration like any other.
 */
static enum elta_step run_iteration(struct elta_sensor *dev, struct elta_session *s,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	struct pollfd fds[2] = {{dev->tcp_fd, POLLIN, 0}, {dev->udp_fd, POLLIN, 0}};
	struct elta_msg msg;
	enum elta_step step;

	if (poll(fds, 2, ELTA_POLL_TIMEOUT_MS) < 0) {
		if (errno != EINTR) {
			ozra_log(OZRA_LOG_WARNING, "poll returned < 0: %s\n", strerror(errno));
		}
		return ELTA_STEP_SKIP;
	}

	if (fds[0].revents != 0) {
		step = receive_tcp_message(dev, s);
		if (step == ELTA_STEP_OK) {
			if (dispatch_message(dev, &s->tcp.msg) != 0) {
				return ELTA_STEP_FAILED;
			}
			elta_reader_reset(&s->tcp);
		} else if (step != ELTA_STEP_NONE) {
			return step;
		}
	}
	if (elta_reader_check_deadline(&s->tcp, elta_monotonic_ms()) != 0) {
		return ELTA_STEP_RESTART;
	}

	if (fds[1].revents != 0) {
		step = receive_datagram(dev, s, &msg);
		if (step == ELTA_STEP_OK) {
			if (dispatch_message(dev, &msg) != 0) {
				return ELTA_STEP_FAILED;
			}
		} else if (step != ELTA_STEP_NONE) {
			return step;
		}
	}

	if (monotonic_seconds() - s->last_msg_time > ELTA_INACTIVITY_LIMIT) {
		ozra_log(OZRA_LOG_ERROR, "No messages during 60 secs. Restarting.\n");
		return ELTA_STEP_RESTART;
	}

	process_frame(nullptr, hint);
	return ELTA_STEP_OK;
}

/* Iterations of one connection until stop, a failure or a restart. */
static enum elta_step run_connection(struct elta_sensor *dev, struct elta_session *s,
	ozra_device_process_frame_fn process_frame, void *hint)
{
	enum elta_step step = ELTA_STEP_OK;

	while (step == ELTA_STEP_OK || step == ELTA_STEP_SKIP) {
		if (stop_requested(dev)) {
			return ELTA_STEP_STOPPED;
		}
		step = run_iteration(dev, s, process_frame, hint);
	}
	return step;
}

/*
 * The radar session, the device's start operation: UDP socket, control
 * connection and handshake, then iterations until stop (0) or a failure
 * (-1). A lost connection, a handshake that could not be sent or 60
 * seconds of silence reconnect, at once after a connection that carried
 * messages, after a growing wait otherwise; a connection attempt that fails
 * ends start with -1. The UDP socket and the targets stay. Every wait looks at the stop flag at
 * least every 100 ms. The sockets stay open for destroy.
 */
static int elta_sensor_loop(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);
	struct elta_session s;
	const char *port;
	const char *udpport;

	memset(&s, 0, sizeof(s));
	s.host = ozra_variable_find(dev->cfg, "DEVIP");
	port = ozra_variable_find(dev->cfg, "HTTP_PORT");
	udpport = ozra_variable_find(dev->cfg, "UDP_LISTEN_PORT");
	if (s.host == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'DEVIP' attribute\n");
		return -1;
	}
	if (port == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'HTTP_PORT' attribute\n");
		return -1;
	}
	if (udpport == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}
	s.port = (uint16_t)atoi(port);
	s.udp_port = atoi(udpport);

	if (open_udp_socket(dev, s.udp_port) != 0) {
		return -1;
	}

	for (;;) {
		if (wait_before_connecting(dev, &s) != 0) {
			return 0;
		}
		enum elta_step step;
		if (connect_radar(dev, &s) != 0) {
			if (dev->tcp_fd == -1) {
				return stop_requested(dev) ? 0 : -1;
			}
			/* The radar took the connection and dropped it before the handshake went through. */
			step = ELTA_STEP_RESTART;
		} else {
			step = run_connection(dev, &s, process_frame, hint);
		}
		if (step == ELTA_STEP_STOPPED) {
			return 0;
		}
		if (step == ELTA_STEP_FAILED) {
			return -1;
		}

		close(dev->tcp_fd);
		dev->tcp_fd = -1;
		end_connection(&s);
	}
}

/*
 * A track is acted on only when its enumerations are in range and both
 * coordinates are finite and non-zero.
 */
static int is_track_valid(const struct elta_track *track)
{
	if (track->db_action < ELTA_DB_ACTION_CREATE || track->db_action > ELTA_DB_ACTION_DELETE) {
		return 0;
	}
	if (track->db_state > 5 || track->type > 2 || track->trg_type > 3) {
		return 0;
	}
	if (track->x_position == 0.0f || track->y_position == 0.0f) {
		return 0;
	}
	if (!std::isfinite(track->x_position) || !std::isfinite(track->y_position)) {
		return 0;
	}
	return 1;
}

/*
 * The track's latitude and longitude from the radar's position and its
 * radar-relative metres, on a sphere; the radar's own convention puts the
 * sine term into the latitude and the cosine term into the longitude. A
 * longitude past the date line is brought back into [-180, 180]; the
 * latitude is left as computed.
 */
static void calculate_abs_position(const struct elta_sensor *dev, const struct elta_track *track,
	double result[2])
{
	double x = (double)(-track->y_position);
	double y = (double)track->x_position;
	double r = sqrt(x * x + y * y);
	double az = atan2(x, y) + dev->north_offset;
	double EastCoord = sin(az) * r;
	double NorthCoord = cos(az) * r;
	double d_lat = EastCoord / EarthRadius;
	double c = (double)cosf((float)(ELTA_PI * dev->lat / 180));
	double d_lon = NorthCoord / (c * EarthRadius);

	result[0] = (180 * d_lat) / ELTA_PI + dev->lat;
	result[1] = (180 * d_lon) / ELTA_PI + dev->lon;
	if (result[1] < -180.0 || result[1] > 180.0) {
		result[1] = remainder(result[1], 360.0);
	}
}

static const char *type_word(uint32_t type)
{
	return type == 0 ? "HUMAN" : type == 2 ? "TRANSPORT" : "UNKNOWN";
}

static const char *confidence_word(uint32_t type_confidence)
{
	return type_confidence == 0 ? "TENTATIVE" : "CONFIRM";
}

static const char *target_word(uint32_t trg_type)
{
	switch (trg_type) {
	case 1:
		return "ANIMAL";
	case 2:
		return "MAN";
	case 3:
		return "VEHICLE";
	default:
		return "UNKNOWN";
	}
}

/* The ten classifiers of a track event, in their fixed order. */
static void add_track_classifiers(struct ozra_auditentry *e, struct timeval inited_at,
	struct timeval created, const double latlon[2], const struct elta_track *track)
{
	const char *target = target_word(track->trg_type);

	ozra_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	ozra_auditentry_add_classifier2(e, "EVENT-DESTINATION", "{\"value\":\"1\"}");
	ozra_auditentry_add_classifier2(e, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		(long)inited_at.tv_sec, (long)inited_at.tv_usec / 1000, (long)created.tv_sec,
		(long)created.tv_usec / 1000);
	ozra_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", latlon[0]);
	ozra_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", latlon[1]);
	ozra_auditentry_add_classifier2(e, "GEO-Elta-type", "{\"value\":\"%s\"}",
		type_word(track->type));
	ozra_auditentry_add_classifier2(e, "GEO-Elta-type-confidence", "{\"value\":\"%s\"}",
		confidence_word(track->type_confidence));
	ozra_auditentry_add_classifier2(e, "GEO-Elta-target", "{\"value\":\"%s\"}", target);
	ozra_auditentry_add_classifier2(e, "GEO-Elta-target-confidence", "{\"value\":\"%.6f\"}",
		(double)track->ATR_confidency);
	ozra_auditentry_add_classifier2(e, "message", "{\"text\":\"%s\"}", target);
}

/*
 * Each associated device, as parsed at init, becomes a witness with a
 * snapshot request; elements that are not strings were reported then.
 */
static void add_associated_devices(const struct elta_sensor *dev, struct ozra_auditentry *e)
{
	size_t n = ozra_json_array_size(dev->associated);

	for (size_t i = 0; i < n; i++) {
		const char *id = ozra_json_string_get(ozra_json_array_get(dev->associated, i));

		if (id != nullptr) {
			ozra_auditentry_add_witness(e, id);
			ozra_auditentry_add_snapshot_w_retry(e, id, 0);
		}
	}
}

/*
 * Stamps the target's last update and, when the radar's position is known,
 * pushes the track's geo event.
 */
static void elta_create_event(struct elta_sensor *dev, struct elta_target *t,
	const struct elta_track *track)
{
	struct timeval inited_at = {0, 0};
	struct timeval created;
	char context[ELTA_CONTEXT_SIZE];
	double latlon[2] = {0, 0};
	struct ozra_auditentry *e;
	int have_inited_at = ozra_uuid_get_time(t->uuid, &inited_at) == 0;

	created = ozra_tvnow();
	if (!have_inited_at) {
		inited_at = created;
	}
	memset(context, 0, sizeof(context));
	ozra_uuid_to_str(t->uuid, context, sizeof(context));

	touch_target(dev, t, created.tv_sec);

	if (dev->lat == 0.0 && dev->lon == 0.0) {
		ozra_debug(4, "Radar does not have geo position. Skipping events creation\n");
		if ((dev->warned & ELTA_WARNED_NO_POSITION) == 0) {
			ozra_log(OZRA_LOG_WARNING, "Tracks arrive but the radar's position is unknown: "
				"their events are withheld until GEO_POSITION or a compass result gives one\n");
			dev->warned |= ELTA_WARNED_NO_POSITION;
		}
		return;
	}

	calculate_abs_position(dev, track, latlon);
	if (!is_earth_position(latlon[0], latlon[1])) {
		ozra_debug(4, "Target %u lies off the Earth (latitude %g): no event\n", t->target_id,
			latlon[0]);
		return;
	}

	e = ozra_auditentry_alloc2(dev->objid, OZRA_AUDIT_SOURCE_SENSOR, ELTA_EVENT_CODE, context,
		created);
	if (e == nullptr) {
		return;
	}

	add_track_classifiers(e, inited_at, created, latlon, track);
	add_associated_devices(dev, e);
	ozra_auditlog_push(e);
	ao2_t_ref(e, -1, "");
}

/* Switches the message dumps on or off; every other message kind is ignored. */
static int elta_sensor_control(void *impl, struct ozra_device_ctl *ctl, char **error)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	(void)error;
	if (ctl->msg == OZRA_DEVICE_MSG_DEBUG && ctl->dbg != nullptr) {
		dev->debug_enabled.store(ctl->dbg->enabled, std::memory_order_relaxed);
	}
	return 0;
}

/* The instance's statistics, which nothing updates; the stream number does not matter. */
static struct ozra_device_proto_stats elta_sensor_stats(void *impl, enum ozra_stream_num stream)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	(void)stream;
	return dev->stats;
}

/* Asks the session loop to return; every wait of the loop notices within 100 ms. */
static void elta_sensor_stop(void *impl)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	dev->stop_flag.store(1, std::memory_order_relaxed);
}

/* Closes the sockets and frees the instance with every target still in its table. */
static void elta_sensor_destroy(void *impl)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	if (dev->tcp_fd != -1) {
		close(dev->tcp_fd);
	}
	if (dev->udp_fd != -1) {
		close(dev->udp_fd);
	}
	ao2_t_cleanup(dev->targets, "cleanup elta targets");
	ozra_json_unref(dev->associated);
	dev->~elta_sensor();
	ozra_free(dev);
}

/* The id's 32 bits as the hash, from a key (OBJ_SEARCH_KEY) or from a target. */
static int elta_target_hash_cb(const void *obj, int flags)
{
	uint32_t id;

	if ((flags & OBJ_SEARCH_KEY) != 0) {
		id = (uint32_t)(uintptr_t)obj;
	} else {
		id = static_cast<const struct elta_target *>(obj)->target_id;
	}
	return (int)id;
}

/* Matches a target against a key (OBJ_SEARCH_KEY) or another target by id. */
static int elta_target_cmp_cb(void *obj, void *arg, int flags)
{
	uint32_t id = static_cast<struct elta_target *>(obj)->target_id;
	uint32_t other;

	if ((flags & OBJ_SEARCH_KEY) != 0) {
		other = (uint32_t)(uintptr_t)arg;
	} else {
		other = static_cast<struct elta_target *>(arg)->target_id;
	}
	return id == other ? (CMP_MATCH | CMP_STOP) : 0;
}

/* Releases what the target owns when its last reference goes. */
static void elta_target_destructor(void *obj)
{
	auto *t = static_cast<struct elta_target *>(obj);

	if (t->uuid != nullptr) {
		ozra_free(t->uuid);
	}
}

/* Matches targets without an event attempt for more than two hours. */
static int elta_target_cleanup_old_cb(void *obj, void *arg, int flags)
{
	auto *t = static_cast<struct elta_target *>(obj);

	(void)arg;
	(void)flags;
	if (time(nullptr) - t->last_updated > ELTA_TARGET_MAX_AGE) {
		ozra_debug(8, "Target outdated: %d. Removing.\n", t->target_id);
		return CMP_MATCH;
	}
	return 0;
}

/* Adds one setting to a category; 0, or -1 when the host cannot allocate it. */
static int append_setting(struct ozra_category *cfg, const char *name, const char *value)
{
	struct ozra_variable *v = ozra_variable_new(name, value, "");

	if (v == nullptr) {
		return -1;
	}
	ozra_variable_append(cfg, v);
	return 0;
}

/* The probe configuration of a console command: host, the port text as typed, UDP port 20020. */
static struct ozra_category *build_probe_config(const char *host, const char *port)
{
	struct ozra_category *cfg = ozra_category_new("", "", -1);

	if (cfg == nullptr) {
		return nullptr;
	}
	if (append_setting(cfg, "host", host) != 0 || append_setting(cfg, "port", port) != 0
		|| append_setting(cfg, "udpport", ELTA_CLI_UDP_PORT) != 0) {
		ozra_category_destroy(cfg);
		return nullptr;
	}
	return cfg;
}

/* Prints what a successful probe learnt about the device. */
static void print_probe_item(int fd, const struct ozra_discovery_item *item)
{
	ozra_cli(fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->model,
		item->firmware, item->serial);
	ozra_cli(fd, "Attrs:\n");
	for (struct ozra_variable *v = ozra_category_first(item->attrs); v != nullptr; v = v->next) {
		ozra_cli(fd, "   %s: '%s'\n", v->name, v->value);
	}
}

/* "sensor probe elta <addr:port>": probes the endpoint (UDP port 20020), prints the outcome. */
static char *cli_elta_handle_probe(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	struct ozra_discovery_item *item;
	struct ozra_category *cfg;
	const char *endpoint;
	const char *colon;
	char *host;
	char *error = nullptr;

	if (cmd == CLI_INIT) {
		e->command = "sensor probe elta";
		e->usage = "Usage: sensor probe elta <tcp endpoint>\n"
			   "       Probe Elta sensor\n"
			   "       Example: sensor probe elta 192.168.0.1:20020\n";
		return nullptr;
	}
	if (cmd == CLI_GENERATE) {
		return nullptr;
	}
	if (a->argc <= 3) {
		return CLI_SHOWUSAGE;
	}

	endpoint = a->argv[3];
	colon = strchr(endpoint, ':');
	if (colon == nullptr) {
		ozra_cli(a->fd, "Wrong tcp endpoint '%s'. Expected addr:port\n", endpoint);
		return nullptr;
	}

	host = ozra_strdup(endpoint);
	if (host == nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", "Out of memory");
		return nullptr;
	}
	host[colon - endpoint] = '\0';

	ozra_cli(a->fd, "Probing '%s:%d'. Please wait...\n", host, (uint16_t)atoi(colon + 1));

	cfg = build_probe_config(host, colon + 1);
	ozra_free(host);
	if (cfg == nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", "Out of memory");
		return nullptr;
	}

	item = elta_sensor_probe(cfg, &error);
	if (error != nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", error);
		ozra_free(error);
	} else if (item == nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", "No probe result");
	} else {
		print_probe_item(a->fd, item);
	}

	if (item != nullptr) {
		ao2_t_ref(item, -1, "");
	}
	ozra_category_destroy(cfg);
	return nullptr;
}

static struct ozra_device_interface iface = {
	.type = OZRA_DEVICE_TYPE_SENSOR,
	.name = "Elta",
	.discovery = nullptr,
	.probe = elta_sensor_probe,
	.init = elta_sensor_init,
	.start = elta_sensor_loop,
	.control = elta_sensor_control,
	.stats = elta_sensor_stats,
	.stop = elta_sensor_stop,
	.destroy = elta_sensor_destroy,
	.entry = {.next = nullptr},
};

static struct ozra_cli_entry cli[] = {
	{
		.cmda = {},
		.summary = "Probe Elta sensor",
		.usage = nullptr,
		.inuse = 0,
		.module = nullptr,
		._full_cmd = nullptr,
		.cmdlen = 0,
		.args = 0,
		.command = nullptr,
		.handler = cli_elta_handle_probe,
		.list = {.next = nullptr},
	},
};

/* Registers the device interface and the console command; their results are not checked. */
static enum ozra_module_load_result load_module(void)
{
	ozra_device_interface_register(&iface);
	__ozra_cli_register_multiple(cli, 1, __internal_radwatch_self());
	return OZRA_MODULE_LOAD_SUCCESS;
}

/* Unregisters the device interface first, then the console command. */
static int unload_module(void)
{
	ozra_device_interface_unregister(&iface);
	ozra_cli_unregister_multiple(cli, 1);
	return 0;
}

OZRA_MODULE_ENTRY(radwatch, "Elta sensors support", load_module, nullptr, unload_module)
