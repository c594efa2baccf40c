/*
 * The simulator's sockets and its client: listening (again after a
 * refusal), the UDP sockets, the client's connection, framing and handling
 * the client's messages (control message, track requests,
 * acknowledgements), and sending a message on TCP or as a datagram.
 *
 * Limits: one client connection at a time (a new one replaces it); IPv4 or
 * IPv6 loopback only, for listening and for datagrams; a datagram is sent
 * only to the loopback address and port a control message gave.
 */
#include "elta_sim_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace eltasim {

namespace {

constexpr size_t MAX_RECORDS = 10000;         /* per record list; the oldest go first */
constexpr int LISTEN_BACKLOG = 8;
constexpr int TCP_SEND_TIMEOUT_S = 2;
constexpr size_t READ_CHUNK = 4096;
// Together with READ_CHUNK this caps one pass at 16 * 4096 = 65536 bytes, so a client that keeps
// sending cannot hold up the rest of the loop.
constexpr int READS_PER_PASS = 16;
constexpr int SEND_RETRIES = 100;             /* interrupted TCP writes */

/* Appends a record, dropping the oldest beyond MAX_RECORDS. */
template <class R> void keep_record(std::deque<R> *records, R rec)
{
	records->push_back(std::move(rec));
	// One record goes in per call, so dropping one is enough to hold the limit.
	if (records->size() > MAX_RECORDS) {
		records->pop_front();
	}
}

} // namespace

/* A numeric address and port as a socket address; false for anything else. */
bool make_sockaddr(const std::string &text, uint16_t port, sockaddr_storage *ss, socklen_t *len)
{
	// Zeroed first so that unused fields are defined. inet_pton resolves no names, so "localhost"
	// gives false here, and *len is then left unset.
	memset(ss, 0, sizeof(*ss));
	auto *in4 = reinterpret_cast<sockaddr_in *>(ss);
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
		// An IPv4 address mapped into IPv6 keeps its four bytes at 12 to 15, so byte 12 is the 127
		// of ::ffff:127.0.0.1.
		return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
	}
	return false;
}

std::string sockaddr_text(const sockaddr_storage &ss)
{
	// A family that is neither IPv4 nor IPv6 keeps these defaults and comes out as "[?]:0".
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
	return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool is_loopback_address(const std::string &text)
{
	sockaddr_storage ss;
	socklen_t len;

	return make_sockaddr(text, 0, &ss, &len) && sockaddr_is_loopback(ss);
}

int Simulator::Impl::open_listener()
{
	// Non-blocking, so that accept_client returns at once if the waiting client has gone by the
	// time it is called.
	int fd = socket(sock.listen_ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		log("error: cannot create the TCP socket: %s", strerror(errno));
		return -1;
	}
	int one = 1;
	// Allows the same port to be bound again while earlier connections on it are still in
	// TIME_WAIT, as happens when listening resumes after a refusal.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(fd, reinterpret_cast<sockaddr *>(&sock.listen_ss), sock.listen_len) != 0) {
		log("error: cannot bind %s: %s", sockaddr_text(sock.listen_ss).c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	if (listen(fd, LISTEN_BACKLOG) != 0) {
		log("error: cannot listen on %s: %s", sockaddr_text(sock.listen_ss).c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	/* Keep the chosen port, so that listening again after a refusal uses the same one. */
	socklen_t len = sock.listen_len;
	// When port 0 was asked for, this replaces it in listen_ss with the port the kernel chose.
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&sock.listen_ss), &len) != 0) {
		log("error: getsockname on the listener: %s", strerror(errno));
		close(fd);
		return -1;
	}
	sock.port = ntohs(sock.listen_ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&sock.listen_ss)->sin_port
							 : reinterpret_cast<sockaddr_in6 *>(&sock.listen_ss)->sin6_port);
	// Stored only after every step has worked; the failure paths above close the descriptor
	// themselves.
	sock.listen_fd = fd;
	return 0;
}

int Simulator::Impl::open_sockets()
{
	// The one name accepted, turned into its address because make_sockaddr takes numeric text
	// only.
	std::string host = opt.listen_address == "localhost" ? "127.0.0.1" : opt.listen_address;

	if (!make_sockaddr(host, opt.port, &sock.listen_ss, &sock.listen_len) || !sockaddr_is_loopback(sock.listen_ss)) {
		log("error: listen address \"%s\" is not a numeric loopback address", opt.listen_address.c_str());
		return -1;
	}
	if (open_listener() != 0) {
		return -1;
	}
	sockaddr_storage src;
	socklen_t src_len;
	// The same host text was parsed just above, so the result is not tested again.
	make_sockaddr(host, opt.udp_source_port, &src, &src_len);
	// From here on a failure leaves the descriptors already opened in their fields, where
	// close_sockets() finds them.
	sock.udp_fd = socket(src.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock.udp_fd < 0) {
		log("error: cannot create the UDP socket: %s", strerror(errno));
		return -1;
	}
	if (bind(sock.udp_fd, reinterpret_cast<sockaddr *>(&src), src_len) != 0) {
		log("error: cannot bind the UDP socket to %s: %s", sockaddr_text(src).c_str(), strerror(errno));
		return -1;
	}
	socklen_t local_len = sizeof(sock.udp_local);
	// The real source address and port, which send_udp writes into the capture; the configured
	// source port may have been 0.
	getsockname(sock.udp_fd, reinterpret_cast<sockaddr *>(&sock.udp_local), &local_len);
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

	// The socket is kept after its first use, so later foreign datagrams come from the same
	// address and port.
	if (sock.foreign_fd >= 0) {
		return 0;
	}
	if (sock.listen_ss.ss_family != AF_INET) {
		log("error: a datagram from %s needs IPv4 loopback", FOREIGN_ADDRESS);
		return -1;
	}
	// Port 0 lets the kernel pick a free port for the second sender.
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
	sock.foreign_fd = fd;
	socklen_t local_len = sizeof(sock.foreign_local);
	getsockname(fd, reinterpret_cast<sockaddr *>(&sock.foreign_local), &local_len);
	return 0;
}

void Simulator::Impl::close_sockets()
{
	// Resetting each field to -1 makes a second call harmless. The client's socket is closed
	// directly here, without the count, log line and FIN segments of close_connection().
	for (int *fd : {&sock.listen_fd, &conn.fd, &sock.udp_fd, &sock.foreign_fd, &wake_fd}) {
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
	}
}

bool Simulator::Impl::ready(Channel ch) const
{
	// Either channel needs a client that has sent a track request; UDP also needs a usable address
	// from a control message.
	if (conn.fd < 0 || !conn.got_track_request) {
		return false;
	}
	return ch == Channel::TCP || conn.udp_dest_ok;
}

void Simulator::Impl::accept_client()
{
	sockaddr_storage peer{};
	socklen_t plen = sizeof(peer);

	// The accepted socket is left blocking: reads pass MSG_DONTWAIT, and sends wait up to the
	// timeout set below.
	int fd = accept4(sock.listen_fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
	if (fd < 0) {
		// These mean that no client is waiting any more, or that the call was interrupted, and are
		// not worth a warning.
		if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
			log("warning: accept: %s", strerror(errno));
		}
		return;
	}
	// Tested before the replacement below, so a refused newcomer does not disturb the client
	// already connected.
	if (opt.accept_and_close || (faults.refusing && faults.refuse_accept_close)) {
		close(fd);
		sum.connections_refused++;
		log("refused connection from %s (accepted and closed)", sockaddr_text(peer).c_str());
		return;
	}
	if (conn.fd >= 0) {
		log("connection from %s replaces connection #%" PRIu64, sockaddr_text(peer).c_str(), conn.index);
		// Must come before conn.fd is set, as it closes that descriptor and drops the old client's
		// partial message and handshake flags.
		close_connection("replaced");
	}
	timeval tv{.tv_sec = TCP_SEND_TIMEOUT_S, .tv_usec = 0};
	int one = 1;
	// Bounds how long a client that has stopped reading can block a send, and with it the loop.
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	conn.fd = fd;
	conn.index++;
	sum.connections++;
	sockaddr_storage local{};
	socklen_t local_len = sizeof(local);
	// The address the client actually reached, for the server side of the captured stream.
	getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len);
	capture.writer.tcp_open(peer, local);
	// The first status is due one full interval after the connection, not at once.
	conn.next_status = Clock::now() + to_duration(opt.status_interval);
	log("connection #%" PRIu64 " from %s", conn.index, sockaddr_text(peer).c_str());
}

void Simulator::Impl::close_connection(const char *why, bool by_client)
{
	if (conn.fd < 0) {
		return;
	}
	// The capture asks whether the server closed, hence the inversion. conn.index is not reset, so
	// connection numbers keep rising.
	capture.writer.tcp_close(!by_client);
	close(conn.fd);
	conn.fd = -1;
	// Any span into conn.rx is stale after this, so code that may have closed the connection must
	// test conn.fd before going on.
	conn.rx.clear();
	conn.got_control = false;
	conn.got_track_request = false;
	conn.udp_dest_ok = false;
	sum.disconnects++;
	log("connection #%" PRIu64 " closed: %s", conn.index, why);
}

void Simulator::Impl::read_client()
{
	uint8_t buf[READ_CHUNK];

	for (int i = 0; i < READS_PER_PASS && conn.fd >= 0; i++) {
		ssize_t r = recv(conn.fd, buf, sizeof(buf), MSG_DONTWAIT);
		// Zero bytes is the client's orderly end of the stream, unlike a negative result with
		// nothing to read yet.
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
		// Recorded before the bytes are handled, so that the capture shows a request ahead of the
		// reply or close it leads to.
		capture.writer.tcp_data(false, std::span<const uint8_t>(buf, static_cast<size_t>(r)));
		conn.rx.insert(conn.rx.end(), buf, buf + r);
		// A short read means the socket was probably emptied, which saves a further call; anything
		// that arrives later is picked up on another pass.
		if (frame_client_stream() != 0 || static_cast<size_t>(r) < sizeof(buf)) {
			return;
		}
	}
}

/* Handles every whole message in `conn.rx`; -1 when the connection was closed. */
int Simulator::Impl::frame_client_stream()
{
	size_t off = 0;

	// off never passes the end of the buffer, so the subtraction cannot wrap.
	while (conn.rx.size() - off >= HEADER_SIZE) {
		Header h;
		decode_header(std::span<const uint8_t>(conn.rx).subspan(off), &h);
		// The size counts the header, so it is at least 16; a size of 0 would never move off
		// forward. With a wrong size the start of the next message is unknown, so the connection
		// is given up.
		if (h.size < HEADER_SIZE || h.size > MAX_MSG_SIZE) {
			sum.protocol_errors++;
			log("client message 0x%08" PRIx32 " has size %" PRIu32 ", outside 16..1516", h.code, h.size);
			close_connection("stream out of frame");
			return -1;
		}
		// An incomplete message waits for more bytes. With 40 bytes buffered, a 24-byte message is
		// handled, and the first 16 bytes of a 32-byte one stay for the next read.
		if (conn.rx.size() - off < h.size) {
			break;
		}
		handle_client_msg(std::span<const uint8_t>(conn.rx).subspan(off, h.size));
		// A reply that fails to send closes the connection and empties conn.rx, so off no longer
		// fits the buffer and must not be used.
		if (conn.fd < 0) {
			return -1;
		}
		off += h.size;
	}
	// Erased once for all handled messages, which moves the remaining bytes a single time.
	conn.rx.erase(conn.rx.begin(), conn.rx.begin() + static_cast<ptrdiff_t>(off));
	return 0;
}

void Simulator::Impl::handle_client_msg(std::span<const uint8_t> m)
{
	Received rx_rec;
	rx_rec.arrival = Clock::now();
	rx_rec.wall = wall_now();
	rx_rec.connection = conn.index;
	decode_header(m, &rx_rec.hdr);
	log_msg("TCP <-", m);

	// The framing has already made sure that the message holds at least a header.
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
		// An unknown code is counted but is no protocol error: its size was valid, so the stream
		// is still in step.
		sum.other_received++;
		break;
	}
}

/*
 * Decodes the body of a client's message into its record: false, counted
 * and said, when it is shorter than the record's `need` bytes; a warning
 * when the header's size is not that of the record (with `check_size`).
 */
template <class Body>
bool Simulator::Impl::decode_body(const char *what, const Received &rx_rec, std::span<const uint8_t> body,
				  size_t need, bool check_size, int (*decode)(std::span<const uint8_t>, Body *), Body *out)
{
	if (decode(body, out) != 0) {
		sum.protocol_errors++;
		log("%s body of %zu bytes is shorter than %zu", what, body.size(), need);
		return false;
	}
	// A longer body is still accepted and only draws this warning.
	if (check_size && rx_rec.hdr.size != HEADER_SIZE + need) {
		log("warning: %s size %" PRIu32 ", expected %zu", what, rx_rec.hdr.size, HEADER_SIZE + need);
	}
	return true;
}

void Simulator::Impl::handle_control(const Received &rx_rec, std::span<const uint8_t> body)
{
	ControlRecord rec;
	rec.rx = rx_rec;

	if (!decode_body("control message", rx_rec, body, CONTROL_BODY_SIZE, true, decode_control, &rec.body)) {
		return;
	}
	rec.udp_host = text_field(rec.body.inlocalDottedName);
	uint32_t in_port = rec.body.in_port;
	sockaddr_storage ss;
	socklen_t len = 0;
	// in_port is a 32-bit field. Without the upper bound, the cast to 16 bits would turn 65537
	// into port 1.
	if (in_port == 0 || in_port > 65535) {
		log("control: in_port %" PRIu32 " is not a UDP port; no datagrams will be sent", in_port);
	} else if (!make_sockaddr(rec.udp_host, static_cast<uint16_t>(in_port), &ss, &len)) {
		log("control: \"%s\" is not a numeric address; no datagrams will be sent", rec.udp_host.c_str());
	} else if (!sockaddr_is_loopback(ss)) {
		log("control: %s is not a loopback address; refusing to send datagrams there", rec.udp_host.c_str());
	} else if (ss.ss_family != sock.listen_ss.ss_family) {
		// The UDP socket has the listening address's family and cannot send to an address of the
		// other one.
		log("control: %s is not of the listening address's family; no datagrams will be sent",
		    rec.udp_host.c_str());
	} else {
		rec.udp_accepted = true;
	}
	sum.control_msgs++;
	// Set even when the address was refused: the client can still be served on TCP.
	conn.got_control = true;
	// The latest control message decides, so a refused address also stops datagrams that an
	// earlier message had enabled. The old udp_dest stays but is not used while this is false.
	conn.udp_dest_ok = rec.udp_accepted;
	if (rec.udp_accepted) {
		conn.udp_dest = ss;
		conn.udp_dest_len = len;
		conn.udp_dest_host = rec.udp_host;
		conn.udp_dest_port = static_cast<uint16_t>(in_port);
	} else {
		sum.udp_refused++;
	}
	// Refused requests are kept as well, with udp_accepted false. The record is moved from, so
	// this comes last.
	keep_record(&control_log, std::move(rec));
}

void Simulator::Impl::handle_track_request(const Received &rx_rec, std::span<const uint8_t> body)
{
	TrackRequestRecord rec;
	rec.rx = rx_rec;

	if (!decode_body("track request", rx_rec, body, TRACK_REQUEST_BODY_SIZE, true, decode_track_request, &rec.body)) {
		return;
	}
	sum.track_requests++;
	keep_record(&request_log, std::move(rec));
	// Read before the flag is set, since it decides whether the compass report is due; repeated
	// requests on one connection do not bring another.
	bool first_of_connection = !conn.got_track_request;
	conn.got_track_request = true;
	// A client that reconnects while the session is running joins it where it is; scenario time
	// does not start over.
	if (!session.started) {
		start_session(rx_rec.arrival);
	}
	if (first_of_connection && opt.compass_after_handshake && Clock::now() >= faults.silent_until) {
		do_compass(Channel::TCP);
	}
}

void Simulator::Impl::handle_ack(const Received &rx_rec, std::span<const uint8_t> body)
{
	AckRecord rec;
	rec.rx = rx_rec;

	if (!decode_body("acknowledgement", rx_rec, body, STATUS_BODY_SIZE, false, decode_status, &rec.body)) {
		return;
	}
	// An acknowledgement is paired with its status by serial number. Only recent statuses are
	// searched, so a very late one can be recorded as "no status".
	auto it = std::find_if(session.recent_statuses.begin(), session.recent_statuses.end(),
			       [&](const auto &s) { return s.first.ser_num == rx_rec.hdr.ser_num; });
	if (it == session.recent_statuses.end()) {
		rec.mismatches.emplace_back("no status");
	} else {
		rec.mismatches = check_ack(it->first, it->second, rx_rec.hdr, rec.body);
	}
	// Counts every decoded acknowledgement; a wrong one is counted again below and still recorded.
	sum.acks++;
	if (!rec.mismatches.empty()) {
		sum.acks_mismatched++;
		std::string fields;
		for (const std::string &f : rec.mismatches) {
			fields += (fields.empty() ? "" : ", ") + f;
		}
		log("acknowledgement of ser_num %" PRIu32 " is wrong: %s", rx_rec.hdr.ser_num, fields.c_str());
	}
	keep_record(&ack_log, std::move(rec));
}

int Simulator::Impl::send_tcp(std::span<const uint8_t> m, Clock::time_point *sent_at)
{
	if (conn.fd < 0) {
		log("cannot send on TCP: no connection");
		return -1;
	}
	*sent_at = Clock::now();
	size_t off = 0;
	int retries = 0;
	while (off < m.size()) {
		// send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a write to a
		// closed connection into an error instead of a SIGPIPE that would end the process.
		ssize_t r = send(conn.fd, m.data() + off, m.size() - off, MSG_NOSIGNAL);
		if (r < 0 && errno == EINTR && ++retries < SEND_RETRIES) {
			continue;
		}
		// The send timeout ends up here too. Part of a message may already be out, and anything
		// sent after it would be misread, so the connection is closed.
		if (r <= 0) {
			log("TCP send failed after %zu of %zu bytes: %s", off, m.size(), strerror(errno));
			// Records just the bytes that went out, before close_connection adds the FIN segments.
			capture.writer.tcp_data(true, m.first(off));
			close_connection("send failed");
			return -1;
		}
		off += static_cast<size_t>(r);
	}
	capture.writer.tcp_data(true, m);
	return 0;
}

int Simulator::Impl::send_udp(std::span<const uint8_t> m, bool foreign, bool quiet, Clock::time_point *sent_at)
{
	if (!conn.udp_dest_ok) {
		if (!quiet) {
			log("cannot send a datagram: no UDP address from a control message");
		}
		return -1;
	}
	if (!sockaddr_is_loopback(conn.udp_dest)) { /* checked when learnt; checked again before every send */
		log("refusing to send a datagram to %s", sockaddr_text(conn.udp_dest).c_str());
		return -1;
	}
	if (foreign && open_foreign() != 0) {
		return -1;
	}
	int fd = foreign ? sock.foreign_fd : sock.udp_fd;
	*sent_at = Clock::now();
	// Does not wait: if the socket buffer is full the datagram is lost and reported as a failed
	// send, so a burst cannot stall the loop.
	ssize_t r = sendto(fd, m.data(), m.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&conn.udp_dest),
			   conn.udp_dest_len);
	if (r != static_cast<ssize_t>(m.size())) {
		if (!quiet) {
			log("UDP send to %s failed: %s", sockaddr_text(conn.udp_dest).c_str(), r < 0 ? strerror(errno) : "short");
		}
		return -1;
	}
	capture.writer.udp(foreign ? sock.foreign_local : sock.udp_local, conn.udp_dest, m);
	return 0;
}

int Simulator::Impl::send_msg(Channel ch, std::span<const uint8_t> m, bool foreign, bool quiet,
			      Clock::time_point *sent_at)
{
	Clock::time_point t;
	// foreign and quiet are not passed to TCP, which has one sender and logs its failures
	// regardless.
	int rc = ch == Channel::TCP ? send_tcp(m, &t) : send_udp(m, foreign, quiet, &t);

	if (rc != 0) {
		// Counted for quiet sends too; quiet only holds back log lines.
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
		// Raw bytes may be too short for a header. The event then keeps its default code and
		// serial number but still gives the size and time.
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

std::vector<ControlRecord> Simulator::controls() const
{
	// Returns a copy made under the lock, so the caller can go through it while new records
	// arrive.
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

int Simulator::send_raw(Channel ch, std::span<const uint8_t> bytes, bool foreign)
{
	// The lambda holds only a view of the caller's bytes, which must stay alive until it has run.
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

} // namespace eltasim
