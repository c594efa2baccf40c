/*
 * A minimal radar client for the simulator's tests: connects on loopback,
 * sends the control message and the track request, reads framed TCP
 * messages and datagrams, answers statuses when asked.  Every wait is
 * bounded by a deadline.
 */
#ifndef ELTA_SIM_TEST_CLIENT_H
#define ELTA_SIM_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "elta_sim.h"

namespace simtest {

using namespace std::chrono_literals;
using eltasim::Bytes;
using eltasim::Channel;

/* What the client received: one framed TCP message or one datagram. */
struct Incoming {
	Channel channel = Channel::TCP;
	Bytes bytes;
	std::string src;          /* datagram sender address */
	eltasim::Header hdr;      /* when at least 16 bytes */
	bool has_header = false;
};

/* The control message as a client sends it: the fixed radar settings, its UDP address and port. */
inline eltasim::Control client_control(const std::string &host, uint32_t port)
{
	eltasim::Control c;
	c.wave_form = 8;
	c.scan_beam_end = 7;
	c.near_rng_start = 30;
	c.near_rng_end = 300;
	c.far_rng_start = 330;
	c.far_rng_end = 2000;
	c.frequency_control_center = 10340;
	c.frequency_control_sweep_mode = 3;
	c.gps_enable = 1;
	c.smc_ctrl = 1;
	c.in_port = port;
	for (size_t i = 0; i < host.size() && i < c.inlocalDottedName.size(); i++) {
		c.inlocalDottedName[i] = static_cast<uint8_t>(host[i]);
	}
	return c;
}

/* The acknowledgement a correct client builds from a status. */
inline Bytes correct_ack(const eltasim::Header &h, const eltasim::Status &s)
{
	eltasim::Status a = s;
	a.ack_req = 1;
	a.frequency_spare = 0;
	return eltasim::encode_ack_msg(h.time, h.ser_num, a);
}

class TestClient {
public:
	TestClient() = default;
	TestClient(const TestClient &) = delete;
	TestClient &operator=(const TestClient &) = delete;
	~TestClient() { close_all(); }

	/* Binds the UDP socket on 127.0.0.1 (a free port) and connects to the simulator. 0 or -1. */
	int connect_to(uint16_t port)
	{
		if (udp_fd_ < 0 && open_udp() != 0) {
			return -1;
		}
		close_tcp();
		tcp_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (tcp_fd_ < 0) {
			return -1;
		}
		sockaddr_in sa = loopback(port);
		if (connect(tcp_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
			last_errno_ = errno;
			close_tcp();
			return -1;
		}
		return 0;
	}

	/* Control message with this address text (default: our UDP port), then the track request. */
	int handshake(const std::string &host = "127.0.0.1", std::optional<uint32_t> port = std::nullopt)
	{
		Bytes c = eltasim::encode_control_msg(0, 0, client_control(host, port.value_or(udp_port_)));
		Bytes r = eltasim::encode_track_request_msg(static_cast<uint32_t>(time(nullptr)), 1,
							     eltasim::TrackRequest{.reset = 0, .db_refresh = 1});
		return send_tcp(c) == 0 && send_tcp(r) == 0 ? 0 : -1;
	}

	int send_control_only(const std::string &host, uint32_t port)
	{
		return send_tcp(eltasim::encode_control_msg(0, 0, client_control(host, port)));
	}

	int send_tcp(const Bytes &m)
	{
		if (tcp_fd_ < 0) {
			return -1;
		}
		ssize_t r = send(tcp_fd_, m.data(), m.size(), MSG_NOSIGNAL);
		return r == static_cast<ssize_t>(m.size()) ? 0 : -1;
	}

	/*
	 * The next message from either channel, within `timeout`.  With
	 * auto_ack set, statuses are answered (correctly) and also returned.
	 */
	std::optional<Incoming> next(std::chrono::milliseconds timeout)
	{
		auto deadline = std::chrono::steady_clock::now() + timeout;
		for (int rounds = 0; rounds < 100000; rounds++) {
			if (auto m = frame_tcp()) {
				return answer(std::move(*m));
			}
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			/* Polls at least once, so that a short time-out still sees what is waiting. */
			pollfd fds[2] = {{.fd = tcp_fd_, .events = POLLIN, .revents = 0},
					 {.fd = udp_fd_, .events = POLLIN, .revents = 0}};
			if (poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
				if (left.count() <= 0) {
					return std::nullopt;
				}
				continue;
			}
			if (fds[1].revents & POLLIN) {
				return read_datagram();
			}
			if (fds[0].revents != 0 && read_tcp() != 0) {
				return std::nullopt;
			}
		}
		return std::nullopt;
	}

	/* The next message that satisfies `pred`, skipping others, within `timeout`. */
	template <class Pred> std::optional<Incoming> next_where(std::chrono::milliseconds timeout, Pred pred)
	{
		auto deadline = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < deadline) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			std::optional<Incoming> m = next(left);
			if (!m) {
				return std::nullopt;
			}
			if (pred(*m)) {
				return m;
			}
		}
		return std::nullopt;
	}

	/* True once the simulator has closed the TCP connection (within `timeout`). */
	bool tcp_closed_by_peer(std::chrono::milliseconds timeout)
	{
		auto deadline = std::chrono::steady_clock::now() + timeout;
		while (tcp_fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
			pollfd p = {.fd = tcp_fd_, .events = POLLIN, .revents = 0};
			if (poll(&p, 1, 50) > 0 && read_tcp() != 0) {
				return true;
			}
		}
		return tcp_fd_ < 0 && peer_closed_;
	}

	/* Raw bytes of the TCP stream, exactly `n` of them within `timeout`. */
	std::optional<Bytes> read_tcp_raw(size_t n, std::chrono::milliseconds timeout)
	{
		auto deadline = std::chrono::steady_clock::now() + timeout;
		while (rx_.size() < n && std::chrono::steady_clock::now() < deadline) {
			pollfd p = {.fd = tcp_fd_, .events = POLLIN, .revents = 0};
			if (poll(&p, 1, 50) > 0 && read_tcp() != 0) {
				break;
			}
		}
		if (rx_.size() < n) {
			return std::nullopt;
		}
		Bytes out(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(n));
		rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(n));
		return out;
	}

	void close_tcp()
	{
		if (tcp_fd_ >= 0) {
			close(tcp_fd_);
			tcp_fd_ = -1;
		}
		rx_.clear();
		peer_closed_ = false;
	}

	void close_all()
	{
		close_tcp();
		if (udp_fd_ >= 0) {
			close(udp_fd_);
			udp_fd_ = -1;
		}
	}

	uint16_t udp_port() const { return udp_port_; }
	int last_errno() const { return last_errno_; }
	bool auto_ack = true;

private:
	static sockaddr_in loopback(uint16_t port)
	{
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(port);
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		return sa;
	}

	int open_udp()
	{
		udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (udp_fd_ < 0) {
			return -1;
		}
		int big = 4 << 20;
		setsockopt(udp_fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
		sockaddr_in sa = loopback(0);
		socklen_t len = sizeof(sa);
		if (bind(udp_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
		    getsockname(udp_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
			return -1;
		}
		udp_port_ = ntohs(sa.sin_port);
		return 0;
	}

	/* Appends what the socket has; -1 when the peer closed or the read failed. */
	int read_tcp()
	{
		uint8_t buf[4096];
		ssize_t r = recv(tcp_fd_, buf, sizeof(buf), MSG_DONTWAIT);
		if (r > 0) {
			rx_.insert(rx_.end(), buf, buf + r);
			return 0;
		}
		if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
			return 0;
		}
		close(tcp_fd_);
		tcp_fd_ = -1;
		peer_closed_ = true;
		return -1;
	}

	std::optional<Incoming> frame_tcp()
	{
		eltasim::Header h;
		if (eltasim::decode_header(rx_, &h) != 0 || h.size < eltasim::HEADER_SIZE ||
		    h.size > eltasim::MAX_MSG_SIZE || rx_.size() < h.size) {
			return std::nullopt;
		}
		Incoming m;
		m.channel = Channel::TCP;
		m.bytes.assign(rx_.begin(), rx_.begin() + h.size);
		m.hdr = h;
		m.has_header = true;
		rx_.erase(rx_.begin(), rx_.begin() + h.size);
		return m;
	}

	std::optional<Incoming> read_datagram()
	{
		uint8_t buf[65536];
		sockaddr_in src{};
		socklen_t len = sizeof(src);
		ssize_t r = recvfrom(udp_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&src), &len);
		if (r < 0) {
			return std::nullopt;
		}
		Incoming m;
		char text[INET_ADDRSTRLEN] = "";
		inet_ntop(AF_INET, &src.sin_addr, text, sizeof(text));
		m.channel = Channel::UDP;
		m.bytes.assign(buf, buf + r);
		m.src = text;
		m.has_header = eltasim::decode_header(m.bytes, &m.hdr) == 0;
		return answer(std::move(m));
	}

	Incoming answer(Incoming m)
	{
		eltasim::Status s;
		if (auto_ack && m.has_header && m.hdr.code == eltasim::MSG_SYS_STATUS &&
		    eltasim::decode_status(std::span<const uint8_t>(m.bytes).subspan(eltasim::HEADER_SIZE), &s) == 0) {
			send_tcp(correct_ack(m.hdr, s));
		}
		return m;
	}

	int tcp_fd_ = -1;
	int udp_fd_ = -1;
	uint16_t udp_port_ = 0;
	Bytes rx_;
	bool peer_closed_ = false;
	int last_errno_ = 0;
};

} // namespace simtest

#endif
