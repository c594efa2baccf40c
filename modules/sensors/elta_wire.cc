/*
 * ELTA radar wire protocol: the control connection, the framing of messages
 * on it, the three messages that the plug-in builds, and the decoding of
 * every received message into plain records.
 *
 * Limits: a message's header size must lie in 16..1516; receive refuses any
 * other size before reading a body, send before writing anything. The
 * message reader assembles a message from the pieces that arrive without
 * ever waiting; its caller keeps its state between calls. The decoder reads
 * received bytes through a bounds-checked reader: a field that did not
 * arrive reads as zero, and a track report yields only the tracks that
 * arrived whole. Host names are looked up asynchronously, so that a stop
 * cuts the wait short; a lookup that cannot be cancelled is abandoned to
 * finish on its own and freed later (elta_reap_lookups), the one state kept
 * here, under a lock. Sends wait for room in slices that look at the stop
 * flag. The calls are safe on different sockets from different threads.
 */
#include "elta_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ozra/logger.h"
#include "ozra/netsock.h"
#include "ozra/timeutil.h"
#include "ozra/utils.h"

#define ELTA_SOCKET_TIMEOUT_SEC 5  /* send and receive time-out of the control socket */
#define ELTA_PART_TIMEOUT_MS 5000  /* a header, or a body, must be whole this long after it began */
#define ELTA_SEND_TIMEOUT_MS 5000  /* a message must be taken whole this long after its send began */
#define ELTA_LOOKUP_TIMEOUT_MS 10000  /* a host name lookup that has not answered by then fails */
#define ELTA_HOST_TEXT_SIZE 256    /* host names looked up */

int64_t elta_monotonic_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * Connects without blocking and waits for the outcome in slices of 100 ms,
 * asking stop(arg) before each: 0, or -1 with errno (ECANCELED when stopped,
 * ETIMEDOUT after 5 seconds). The socket is blocking again on success.
 */
static int connect_stoppable(int fd, const struct ozra_sockaddr *addr, elta_stop_fn stop, void *arg)
{
	int64_t deadline = elta_monotonic_ms() + ELTA_SOCKET_TIMEOUT_SEC * 1000;
	int flags = fcntl(fd, F_GETFL);

	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
		return -1;
	}
	if (ozra_connect(fd, addr) != 0 && errno != EINPROGRESS) {
		return -1;
	}

	for (;;) {
		struct pollfd p = {fd, POLLOUT, 0};
		int64_t left = deadline - elta_monotonic_ms();
		int err = 0;
		socklen_t len = sizeof(err);
		int r;

		if (stop(arg) != 0) {
			errno = ECANCELED;
			return -1;
		}
		if (left <= 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		r = poll(&p, 1, (int)std::min<int64_t>(left, ELTA_STOP_CHECK_MS));
		if (r < 0 && errno != EINTR) {
			return -1;
		}
		if (r <= 0) {
			continue;
		}
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
			return -1;
		}
		if (err != 0) {
			errno = err;
			return -1;
		}
		return fcntl(fd, F_SETFL, flags);
	}
}

/* glibc's asynchronous lookup, the default of elta_set_lookup_ops. */
static const struct elta_lookup_ops glibc_lookup_ops = {
	getaddrinfo_a,
	gai_suspend,
	gai_error,
	gai_cancel,
};

static std::atomic<const struct elta_lookup_ops *> lookup_ops{&glibc_lookup_ops};

void elta_set_lookup_ops(const struct elta_lookup_ops *ops)
{
	lookup_ops.store(ops != nullptr ? ops : &glibc_lookup_ops);
}

/* One asynchronous lookup: the request and everything it points to, in one block. */
struct lookup {
	struct gaicb cb;
	struct addrinfo hints;
	char host[ELTA_HOST_TEXT_SIZE];
	char port[8];
	const struct elta_lookup_ops *ops;  /* the operations it was started with */
	struct lookup *next;                /* on the abandoned list */
};

/* Lookups given up while still running: the resolver writes into them until it finishes. */
static std::mutex abandoned_lock;
static struct lookup *abandoned;

/* Frees a lookup whose resolver has finished, with its result. */
static void free_lookup(struct lookup *l)
{
	if (l->cb.ar_result != nullptr) {
		freeaddrinfo(l->cb.ar_result);
	}
	free(l);
}

void elta_reap_lookups(void)
{
	std::lock_guard<std::mutex> guard(abandoned_lock);

	for (struct lookup **p = &abandoned; *p != nullptr;) {
		struct lookup *l = *p;

		if (l->ops->error(&l->cb) == EAI_INPROGRESS) {
			p = &l->next;
			continue;
		}
		*p = l->next;
		free_lookup(l);
	}
}

/* Cancels a lookup; one that the resolver will not give up is kept to be freed when it has finished. */
static void give_up_lookup(struct lookup *l)
{
	if (l->ops->cancel(&l->cb) != EAI_NOTCANCELED) {
		free_lookup(l);
		return;
	}
	std::lock_guard<std::mutex> guard(abandoned_lock);
	l->next = abandoned;
	abandoned = l;
}

/*
 * Looks host:port up and waits for the answer in slices of 100 ms, asking
 * stop(arg) before each: 0 with the first address, or -1 (ECANCELED when
 * stopped, unlogged; else logged). A numeric address needs no wait.
 */
static int resolve_host(const char *host, uint16_t port, elta_stop_fn stop, void *arg,
	struct ozra_sockaddr *addr)
{
	const struct elta_lookup_ops *ops = lookup_ops.load();
	int64_t deadline = elta_monotonic_ms() + ELTA_LOOKUP_TIMEOUT_MS;
	struct addrinfo numeric = {};
	struct addrinfo *res = nullptr;
	char port_text[8];
	int err;

	elta_reap_lookups();
	snprintf(port_text, sizeof(port_text), "%u", (unsigned int)port);
	numeric.ai_family = AF_UNSPEC;
	numeric.ai_socktype = SOCK_STREAM;
	numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	if (getaddrinfo(host, port_text, &numeric, &res) == 0) {
		memcpy(&addr->ss, res->ai_addr, res->ai_addrlen);
		addr->len = res->ai_addrlen;
		freeaddrinfo(res);
		return 0;
	}

	auto *l = static_cast<struct lookup *>(calloc(1, sizeof(struct lookup)));
	if (l == nullptr || strlen(host) >= sizeof(l->host)) {
		int no_memory = l == nullptr;

		ozra_log(OZRA_LOG_ERROR, "Unable to resolve address %s:%u: %s\n", host,
			(unsigned int)port, no_memory ? "out of memory" : "name too long");
		free(l);
		errno = no_memory ? ENOMEM : EINVAL;
		return -1;
	}
	memcpy(l->host, host, strlen(host) + 1);
	memcpy(l->port, port_text, sizeof(port_text));
	l->hints.ai_family = AF_UNSPEC;
	l->hints.ai_socktype = SOCK_STREAM;
	l->hints.ai_flags = AI_NUMERICSERV;
	l->cb.ar_name = l->host;
	l->cb.ar_service = l->port;
	l->cb.ar_request = &l->hints;
	l->ops = ops;

	struct gaicb *list[1] = {&l->cb};
	err = ops->start(GAI_NOWAIT, list, 1, nullptr);
	if (err == 0) {
		err = ops->error(&l->cb);
	}
	for (; err == EAI_INPROGRESS; err = ops->error(&l->cb)) {
		int64_t left = deadline - elta_monotonic_ms();
		struct timespec slice = {0, (long)std::min<int64_t>(left, ELTA_STOP_CHECK_MS) * 1000000};

		if ((stop != nullptr && stop(arg) != 0) || left <= 0) {
			if (left <= 0) {
				ozra_log(OZRA_LOG_ERROR, "Unable to resolve address %s:%u: no answer in %d s\n",
					host, (unsigned int)port, ELTA_LOOKUP_TIMEOUT_MS / 1000);
			}
			give_up_lookup(l);
			errno = left <= 0 ? ETIMEDOUT : ECANCELED;
			return -1;
		}
		ops->suspend(list, 1, &slice);
	}
	if (err != 0 || l->cb.ar_result == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to resolve address %s:%u: %s\n", host,
			(unsigned int)port, err != 0 ? gai_strerror(err) : "no address");
		free_lookup(l);
		errno = EHOSTUNREACH;
		return -1;
	}
	memcpy(&addr->ss, l->cb.ar_result->ai_addr, l->cb.ar_result->ai_addrlen);
	addr->len = l->cb.ar_result->ai_addrlen;
	free_lookup(l);
	return 0;
}

int elta_resolve_stoppable(const char *name, uint16_t port, elta_stop_fn stop, void *arg,
	struct ozra_sockaddr *addr)
{
	char host[ELTA_HOST_TEXT_SIZE];
	size_t name_len = strlen(name);

	/* An IPv6 address may come in brackets, as it is written before a port. */
	if (name_len >= 2 && name[0] == '[' && name[name_len - 1] == ']') {
		name++;
		name_len -= 2;
	}
	if (name_len >= sizeof(host)) {
		ozra_log(OZRA_LOG_ERROR, "Unable to resolve address %s:%u: name too long\n", name,
			(unsigned int)port);
		errno = EINVAL;
		return -1;
	}
	memcpy(host, name, name_len);
	host[name_len] = '\0';
	return resolve_host(host, port, stop, arg, addr);
}

int elta_connect(const char *host, uint16_t port)
{
	return elta_connect_stoppable(host, port, nullptr, nullptr);
}

int elta_connect_stoppable(const char *host, uint16_t port, elta_stop_fn stop, void *arg)
{
	struct ozra_sockaddr addr;

	if (elta_resolve_stoppable(host, port, stop, arg, &addr) != 0) {
		return -1;
	}
	return elta_connect_addr_stoppable(&addr, stop, arg);
}

/* Connects a new socket to the address; with a stop function the wait can be cut short. */
int elta_connect_addr_stoppable(const struct ozra_sockaddr *addr, elta_stop_fn stop, void *arg)
{
	const char *addr_text = ozra_sockaddr_stringify_fmt(addr, OZRA_SOCKADDR_STR_DEFAULT);
	struct timeval timeout = {ELTA_SOCKET_TIMEOUT_SEC, 0};
	int fd;

	fd = socket(ozra_sockaddr_is_ipv6(addr) ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
	if (fd < 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate socket for %s: %s\n", addr_text,
			strerror(errno));
		return -1;
	}

	/* Bounds every later blocking receive, so a silent radar cannot hold the session forever. */
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

	if ((stop == nullptr ? ozra_connect(fd, addr) : connect_stoppable(fd, addr, stop, arg)) == -1) {
		if (errno != ECANCELED) {
			ozra_log(OZRA_LOG_ERROR, "Unable to connect to %s: %s\n", addr_text, strerror(errno));
		}
		close(fd);
		return -1;
	}
	return fd;
}

int elta_bind_udp(int fd, int port)
{
	struct sockaddr_in addr;

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	addr.sin_port = htons((uint16_t)port);
	return bind(fd, (struct sockaddr *)&addr, sizeof(addr));
}

/*
 * Shows a header that has just been read and says whether its size can be framed: one outside
 * the record is logged, and its body is never read.
 */
static bool accept_header(const struct elta_msg_header *hdr)
{
	ozra_debug(8, "Read header. code: 0x%8x, size: %d, time: %d, ser_num: %d\n", hdr->code,
		hdr->size, hdr->time, hdr->ser_num);
	if (hdr->size < ELTA_MSG_HEADER_SIZE || hdr->size > ELTA_MSG_MAX_SIZE) {
		ozra_log(OZRA_LOG_ERROR, "Invalid message size %u in header. Expected %d..%d\n",
			hdr->size, ELTA_MSG_HEADER_SIZE, ELTA_MSG_MAX_SIZE);
		return false;
	}
	return true;
}

/* Why a receive ended short: the radar's end of the stream, or the system's error. */
static const char *receive_failure(ssize_t res, int err)
{
	return res == 0 ? "connection closed by the radar" : strerror(err);
}

/* Reads the 16-byte header, checks its size, then reads exactly the body it announces. */
int elta_receive_msg(int fd, struct elta_msg *msg)
{
	struct elta_msg_header hdr;
	ssize_t res;
	int64_t body_len;

	memset(msg, 0, sizeof(*msg));

	errno = 0;
	res = recv(fd, &hdr, sizeof(hdr), MSG_WAITALL);
	if (res != (ssize_t)sizeof(hdr)) {
		ozra_log(OZRA_LOG_ERROR, "Unable to read header. Expected %zd, got %zd: %s\n",
			(ssize_t)sizeof(hdr), res, receive_failure(res, errno));
		return -1;
	}

	if (!accept_header(&hdr)) {
		return -1;
	}

	msg->hdr = hdr;

	body_len = (int64_t)hdr.size - ELTA_MSG_HEADER_SIZE;
	if (body_len == 0) {
		return 0;
	}

	errno = 0;
	res = recv(fd, msg->data.body, (size_t)body_len, MSG_WAITALL);
	if (res != body_len) {
		ozra_log(OZRA_LOG_ERROR, "Unable to read message. Expected %zd, got %zd: %s\n",
			(ssize_t)body_len, res, receive_failure(res, errno));
		return -1;
	}

	return 0;
}

void elta_reader_reset(struct elta_msg_reader *r)
{
	memset(r, 0, sizeof(*r));
}

/*
 * Logs why the part being read is not whole, with the counts that a single
 * receive of the whole part would give: the bytes of the part received so
 * far, else the last receive's result. The line carries the caller's place.
 */
static void log_incomplete_part(const struct elta_msg_reader *r, ssize_t res, int err, int line,
	const char *func)
{
	if (r->have < ELTA_MSG_HEADER_SIZE) {
		ssize_t got = r->have > 0 ? (ssize_t)r->have : res;

		ozra_log(__OZRA_LOG_ERROR, __FILE__, line, func,
			"Unable to read header. Expected %zd, got %zd: %s\n", (ssize_t)ELTA_MSG_HEADER_SIZE,
			got, receive_failure(res, err));
		return;
	}

	ssize_t body_len = (ssize_t)r->msg.hdr.size - ELTA_MSG_HEADER_SIZE;
	ssize_t body_have = (ssize_t)r->have - ELTA_MSG_HEADER_SIZE;
	ozra_log(__OZRA_LOG_ERROR, __FILE__, line, func,
		"Unable to read message. Expected %zd, got %zd: %s\n", body_len,
		body_have > 0 ? body_have : res, receive_failure(res, err));
}

/* Reads the header, then the body that it announces, never past the end of this message. */
int elta_reader_read(int fd, struct elta_msg_reader *r)
{
	auto *bytes = reinterpret_cast<unsigned char *>(&r->msg);

	for (;;) {
		bool in_header = r->have < ELTA_MSG_HEADER_SIZE;
		size_t want = in_header ? (size_t)ELTA_MSG_HEADER_SIZE : (size_t)r->msg.hdr.size;
		ssize_t res;

		errno = 0;
		res = recv(fd, bytes + r->have, want - r->have, MSG_DONTWAIT);
		if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
			return 0;
		}
		if (res <= 0) {
			log_incomplete_part(r, res, errno, __LINE__, __func__);
			return -1;
		}

		if (r->have == 0) {
			r->deadline_ms = elta_monotonic_ms() + ELTA_PART_TIMEOUT_MS;
		}
		r->have += (size_t)res;
		if (r->have < want) {
			return 0;
		}
		if (!in_header) {
			return 1;
		}

		if (!accept_header(&r->msg.hdr)) {
			return -1;
		}
		if (r->msg.hdr.size == ELTA_MSG_HEADER_SIZE) {
			return 1;
		}
		r->deadline_ms = elta_monotonic_ms() + ELTA_PART_TIMEOUT_MS;
	}
}

int elta_reader_check_deadline(const struct elta_msg_reader *r, int64_t now_ms)
{
	if (r->have == 0 || now_ms < r->deadline_ms) {
		return 0;
	}
	log_incomplete_part(r, -1, EAGAIN, __LINE__, __func__);
	return -1;
}

int elta_send_msg(int fd, const struct elta_msg *msg)
{
	return elta_send_msg_stoppable(fd, msg, nullptr, nullptr);
}

/* Makes the close of a stream whose last message went out in part a reset, not an end. */
static void reset_on_close(int fd)
{
	struct linger lg = {1, 0};

	setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

/*
 * Sends without blocking and waits for room in slices of 100 ms, asking
 * stop(arg) before each, for 5 seconds at most. MSG_NOSIGNAL: a radar that
 * dropped the connection must cost this session, not raise SIGPIPE in the
 * host. A message cut short sets the socket to reset when closed, so that
 * the radar never takes its first part for the start of a message.
 */
int elta_send_msg_stoppable(int fd, const struct elta_msg *msg, elta_stop_fn stop, void *arg)
{
	uint32_t size = msg->hdr.size;
	auto *bytes = reinterpret_cast<const unsigned char *>(msg);
	int64_t deadline = elta_monotonic_ms() + ELTA_SEND_TIMEOUT_MS;
	size_t sent = 0;

	if (size < ELTA_MSG_HEADER_SIZE || size > ELTA_MSG_MAX_SIZE) {
		ozra_log(OZRA_LOG_WARNING, "Failed to send msg. Size %u is outside %d..%d\n", size,
			ELTA_MSG_HEADER_SIZE, ELTA_MSG_MAX_SIZE);
		return -1;
	}

	/* The record has no padding, so its first size bytes are the message as it goes on the wire. */
	while (sent < size) {
		ssize_t res = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
		int64_t left;

		if (res > 0) {
			sent += (size_t)res;
			continue;
		}
		if (res < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
			ozra_log(OZRA_LOG_WARNING, "Failed to send msg. Expected %u, but got %zd: %s\n", size,
				sent > 0 ? (ssize_t)sent : res, strerror(errno));
			break;
		}
		if (stop != nullptr && stop(arg) != 0) {
			errno = ECANCELED;
			break;
		}
		left = deadline - elta_monotonic_ms();
		if (left <= 0) {
			ozra_log(OZRA_LOG_WARNING, "Failed to send msg. Expected %u, but got %zu: the radar "
				"took nothing for %d s\n", size, sent, ELTA_SEND_TIMEOUT_MS / 1000);
			errno = ETIMEDOUT;
			break;
		}
		struct pollfd p = {fd, POLLOUT, 0};
		poll(&p, 1, (int)std::min<int64_t>(left, ELTA_STOP_CHECK_MS));
	}
	if (sent == size) {
		return 0;
	}
	if (sent > 0) {
		reset_on_close(fd);
	}
	return -1;
}

/* The radar's fixed operating settings, with the plug-in's UDP address and port. */
void elta_create_control_msg(const char *udp_host, int udp_port, struct elta_msg *msg)
{
	struct elta_CDU2RDP_control_msg *c = &msg->data.control;

	memset(msg, 0, sizeof(*msg));
	msg->hdr.code = ELTA_MSG_CONTROL;
	msg->hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(*c);

	c->wave_form = 8;
	c->scan_beam_end = 7;
	c->near_rng_start = 30;
	c->near_rng_end = 300;
	c->far_rng_start = 330;
	c->far_rng_end = 2000;
	c->frequency_control_center = 10340;
	c->frequency_control_sweep_mode = 3;
	c->gps_enable = 1;
	c->smc_ctrl = 1;
	c->in_port = (uint32_t)udp_port;
	memcpy(c->inlocalDottedName, udp_host, strnlen(udp_host, sizeof(c->inlocalDottedName)));
}

/* A track request; ser_num is always 1 and time the low 32 bits of the Unix time. */
void elta_create_track_request_msg(int reset, int db_refresh, struct elta_msg *msg)
{
	struct timeval now = ozra_tvnow();

	memset(msg, 0, sizeof(*msg));
	msg->hdr.code = ELTA_MSG_TRACK_REQUEST;
	msg->hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(msg->data.track_request);
	msg->hdr.ser_num = 1;
	msg->hdr.time = (uint32_t)now.tv_sec;
	msg->data.track_request.reset = (uint32_t)reset;
	msg->data.track_request.db_refresh = (uint32_t)db_refresh;
}

/* Copies the status into its acknowledgement, with ack_req 1 and frequency_spare 0. */
void elta_create_ack_msg(const struct elta_msg_header *hdr,
	const struct elta_RDP2CDU_sys_status_msg *s, struct elta_msg *msg)
{
	memset(msg, 0, sizeof(*msg));
	msg->hdr.code = ELTA_MSG_ACK;
	msg->hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(msg->data.ack);
	msg->hdr.ser_num = hdr->ser_num;
	msg->hdr.time = hdr->time;
	msg->data.ack = *s;
	msg->data.ack.ack_req = 1;
	msg->data.ack.frequency_spare = 0;
}

/*
 * Received bytes read front to back. A read that would pass the end reads
 * nothing, gives zero, and fails; so does every read after it.
 */
struct elta_span_reader {
	std::span<const unsigned char> bytes;
	size_t pos = 0;
	bool failed = false;
};

/* Copies the next n bytes into out: true, or false (out untouched) when fewer are left. */
static bool read_bytes(struct elta_span_reader *r, void *out, size_t n)
{
	if (r->failed || r->bytes.size() - r->pos < n) {
		r->failed = true;
		return false;
	}
	memcpy(out, r->bytes.subspan(r->pos, n).data(), n);
	r->pos += n;
	return true;
}

/* The next little-endian 32-bit word, or 0 when it did not arrive whole. */
static uint32_t read_u32(struct elta_span_reader *r)
{
	unsigned char b[4];

	if (!read_bytes(r, b, sizeof(b))) {
		return 0;
	}
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

/* The next little-endian float, or 0 when it did not arrive whole. */
static float read_f32(struct elta_span_reader *r)
{
	uint32_t bits = read_u32(r);
	float v;

	memcpy(&v, &bits, sizeof(v));
	return v;
}

/* Moves on by n bytes, as far as there are. */
static void skip_bytes(struct elta_span_reader *r, size_t n)
{
	r->pos += std::min(n, r->bytes.size() - r->pos);
}

/*
 * A status as far as it arrived: it is only echoed back in the
 * acknowledgement, so the bytes that came are kept as they are and the rest
 * reads as zero, field for field as the record lies on the wire.
 */
static void decode_status(struct elta_span_reader *r, struct elta_RDP2CDU_sys_status_msg *s)
{
	size_t n = std::min(sizeof(*s), r->bytes.size() - r->pos);

	memset(s, 0, sizeof(*s));
	read_bytes(r, s, n);
}

/*
 * The head of a report, then its tracks: as many as it claims, at most the
 * ten that a report holds, and only those whose 88 bytes all arrived.
 */
static void decode_track_report(struct elta_span_reader *r, struct elta_track_list *list)
{
	uint32_t want;

	memset(list, 0, sizeof(*list));
	list->machine_id = read_u32(r);
	list->crc = read_u32(r);
	list->n_claimed = read_u32(r);
	want = std::min<uint32_t>(list->n_claimed, ELTA_MAX_TRACKS);
	while (list->n_tracks < want && read_bytes(r, &list->tracks[list->n_tracks], sizeof(struct elta_track))) {
		list->n_tracks++;
	}
}

/* The radar's position from a compass result; a coordinate that did not arrive whole reads as 0. */
static void decode_compass(struct elta_span_reader *r, struct elta_compass_position *c)
{
	skip_bytes(r, offsetof(struct elta_RDP2CDU_DigitalCompass_results_msg, Latitude));
	c->latitude = read_f32(r);
	c->longitude = read_f32(r);
}

int elta_decode_message(std::span<const unsigned char> bytes, struct elta_received *out)
{
	struct elta_span_reader r{bytes};

	memset(out, 0, sizeof(*out));
	out->length = bytes.size();
	out->hdr.code = read_u32(&r);
	out->hdr.size = read_u32(&r);
	out->hdr.time = read_u32(&r);
	out->hdr.ser_num = read_u32(&r);
	if (r.failed) {
		return -1;
	}

	switch (out->hdr.code) {
	case ELTA_MSG_SYS_STATUS:
		decode_status(&r, &out->data.status);
		break;
	case ELTA_MSG_TRACK_REPORT:
		decode_track_report(&r, &out->data.report);
		break;
	case ELTA_MSG_DIGITAL_COMPASS_RESULTS:
		decode_compass(&r, &out->data.compass);
		break;
	default:
		break;
	}
	return 0;
}
