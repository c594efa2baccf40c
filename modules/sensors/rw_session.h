/*
 * The radar session: one configured radar as a device instance, and the
 * loop that the device's start runs. It connects to the radar, announces
 * the UDP address and port, asks for tracks, then takes every message from
 * the control connection and the report socket, decodes it and acts on it
 * (acknowledges a status, applies a track report to the target table and
 * pushes its events, takes the compass position), until stop or a failure.
 *
 * Limits: every wait looks at the stop flag at least every 100 ms (the
 * lookup of DEVIP and every send included; a message is sent whole or its
 * connection is closed); DEVIP is looked up once and its address kept for
 * the reconnections until one fails to connect; 60 seconds without a
 * message reconnect; a datagram that repeats one of the last 64, and a
 * numbered track report older than the newest, are dropped (rw_screen.h);
 * warnings that a radar can repeat at will are said once per connection (or once a
 * minute, with a count), the counts when the connection ends.
 *
 * Threads: start runs on a worker thread of the host; stop and control come
 * from other threads and touch only the two atomic switches. Everything
 * else of an instance belongs to the thread that runs start.
 */
#ifndef RADWATCH_RW_SESSION_H
#define RADWATCH_RW_SESSION_H

#include <atomic>
#include <cstdint>
#include <ctime>

#include <netinet/in.h>

#include "ozra/ozra.h"

#include "elta_wire.h"
#include "rw_events.h"
#include "rw_screen.h"
#include "rw_targets.h"

/* One configured radar, the opaque instance that the host holds. */
struct rw_sensor {
	struct ozra_category *cfg;             /* the device configuration, by reference */
	std::atomic<int> stop_flag;            /* set once by stop; read by the session loop */
	std::atomic<int> debug_enabled;        /* nonzero: dump every message sent or received */
	int tcp_fd;                            /* control connection to the radar, or -1 */
	int udp_fd;                            /* report socket, or -1 */
	struct ozra_device_proto_stats stats;  /* never updated: all zero */
	struct rw_targets targets;             /* the radar's targets */
	struct rw_events_site site;            /* position, north offset, witnesses */
	unsigned int warned;                   /* rw_session_warning bits said in this session */
	uint64_t claims_flawed;                /* reports of this session claiming more than they held */
};

/* The required keys of a device, as the configuration gives them. */
struct rw_session_endpoint {
	const char *host;     /* DEVIP */
	const char *port;     /* HTTP_PORT */
	const char *udpport;  /* UDP_LISTEN_PORT */
};

/* Largest datagram read and header size accepted: what screening remembers. */
#define RW_SESSION_DATAGRAM_SIZE RW_SCREEN_DATAGRAM_SIZE

/* What the session loop keeps between iterations of one start. */
struct rw_session {
	const char *host;            /* DEVIP */
	uint16_t port;               /* HTTP_PORT, cut to 16 bits */
	int udp_port;                /* UDP_LISTEN_PORT, announced in every control message */
	struct in_addr radar_addr;   /* peer of the control connection; datagrams must come from it */
	struct ozra_sockaddr addr;   /* DEVIP and HTTP_PORT looked up, while have_addr */
	bool have_addr;              /* kept for the reconnections until one fails to connect */
	time_t last_msg_time;        /* monotonic seconds: last message, or end of the last handshake */
	struct elta_msg_reader tcp;  /* the TCP message being assembled */
	bool got_message;            /* a message of the radar arrived on this connection */
	int failed_connections;      /* connections in a row that ended before any message */
	int backoff_ms;              /* wait before the next connection attempt */
	bool warned_ipv6;            /* the radar was said to be reached over IPv6 */
	uint64_t foreign_datagrams;  /* from other senders, on this connection */
	time_t foreign_warned_at;    /* monotonic seconds of the last line about them */
	struct rw_screen screen;     /* repeats and late reports of this connection */
};

/* How one iteration's message or connection ended. */
enum rw_step {
	RW_STEP_OK = 0,        /* a message to dispatch */
	RW_STEP_FAILED = -1,   /* the session fails: start returns -1 */
	RW_STEP_SKIP = 1,      /* the rest of the iteration is skipped */
	RW_STEP_RESTART = 2,   /* close the control connection and connect again */
	RW_STEP_NONE = 3,      /* nothing to dispatch; the iteration goes on */
	RW_STEP_STOPPED = 4,   /* the stop flag was seen: start returns 0 */
};

/*
 * Looks up DEVIP, HTTP_PORT and UDP_LISTEN_PORT: 0, or -1 with the first
 * missing one logged. Init checks them with it, and start reads them with
 * it, at every start.
 */
int rw_session_read_endpoint(struct ozra_category *cfg, struct rw_session_endpoint *ep);

/*
 * A new instance: the required keys must be there and the north offset, if
 * given, must read as a finite number; GEO_POSITION and
 * ASSOCIATED_DEVICES are read once, here. 0 with *impl set, or -1 (logged)
 * with *impl untouched.
 */
int rw_session_create(struct ozra_category *cfg, const char *objid, void **impl);

/* Closes the sockets and frees the instance with every target still in its table. */
void rw_session_destroy(struct rw_sensor *dev);

/* The device's start: 0 after stop, -1 when the session fails. */
int rw_session_run(struct rw_sensor *dev, ozra_device_process_frame_fn process_frame, void *hint);

/* Asks the loop to return; every wait of the loop notices within 100 ms. Any thread. */
void rw_session_request_stop(struct rw_sensor *dev);

/* Switches the message dumps on or off. Any thread. */
void rw_session_set_debug(struct rw_sensor *dev, int enabled);

/* Monotonic seconds: the one clock of the session's silence test. */
time_t rw_session_monotonic_seconds(void);

/*
 * One iteration: poll both sockets for up to 100 ms, act on what came,
 * test for silence, hand the host a null frame.
 */
enum rw_step rw_session_iterate(struct rw_sensor *dev, struct rw_session *s,
	ozra_device_process_frame_fn process_frame, void *hint);

/* Begins a connection's counts, warnings and windows. */
void rw_session_begin_connection(struct rw_sensor *dev, struct rw_session *s);

/* Says what the connection dropped or found flawed, with the counts, as it ends. */
void rw_session_end_connection_counts(struct rw_sensor *dev, struct rw_session *s);

/* Acts on one decoded message by its code; -1 only when an acknowledgement cannot be sent. */
int rw_session_dispatch(struct rw_sensor *dev, const struct elta_received *msg);

/* Drops a late track report (see rw_screen_late_report), else dispatches the message. */
int rw_session_take(struct rw_sensor *dev, struct rw_session *s, const struct elta_received *msg);

/* Applies one track to the target table and pushes the event of a created or updated target. */
void rw_session_process_track(struct rw_sensor *dev, const struct elta_track *track);

/* Stamps the target's last update and pushes its track's event, both at now. */
void rw_session_track_event(struct rw_sensor *dev, struct rw_target *t,
	const struct elta_track *track, const struct rw_targets_now *now);

#endif
