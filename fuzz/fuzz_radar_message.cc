/*
 * One radar message into a running radar device, through the real loading
 * path: radwatch.so is loaded as the host loads it, and an "Elta" device
 * runs its session loop on a thread of its own against a minimal radar
 * played here on loopback (a TCP listener for the control connection and a
 * UDP socket that sends from 127.0.0.1, the radar's address).
 *
 * Input: one mode byte, then the message bytes as they go on the wire.
 *   bit 0  0: one datagram to the device's UDP port (any length, cut at
 *          1500 by the socket layer); 1: the bytes on the TCP connection,
 *          after which the radar drops the connection if they stopped
 *          inside a message (otherwise the device would wait out its
 *          5-second receive time-out), as a radar that fails does.
 *   bit 1  the device's debug switch (every message dumped).
 * The device has a position and associated devices, so that track reports
 * go through the target table and the event builder.
 *
 * After each input the radar sends a status message with a fresh serial
 * number on the same channel and waits for its acknowledgement: messages
 * are handled in order, so the acknowledgement means the input was handled.
 * A device that stops answering, or that ends its session, is a finding.
 * The device is replaced every few hundred inputs, which bounds the target
 * table and runs destroy with targets in it.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "elta_wire.h"
#include "fuzz_common.h"
#include "host_api.h"

namespace {

constexpr int INPUTS_PER_DEVICE = 400;   /* inputs before the device is replaced */
constexpr int ANSWER_TIMEOUT_MS = 3000;  /* for the sentinel's acknowledgement, and for a reconnection */
constexpr uint32_t SENTINEL_BASE = 0x5E000000;

/* The minimal radar and the device that talks to it. */
struct Radar {
	int listen_fd = -1;
	int conn_fd = -1;                       /* the device's current control connection */
	int udp_fd = -1;                        /* sends datagrams from 127.0.0.1 */
	uint16_t tcp_port = 0;
	uint16_t device_udp_port = 0;
	std::vector<uint8_t> inbox;             /* bytes from the device not yet framed */
	std::unique_ptr<ozra_host::Device> device;
	int inputs = 0;
	uint32_t sentinel = SENTINEL_BASE;
};

Radar radar;

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "fuzz_radar_message: %s (errno %d: %s)\n", what, errno, strerror(errno));
	abort();
}

uint16_t bound_port(int fd)
{
	struct sockaddr_in a;
	socklen_t len = sizeof(a);

	if (getsockname(fd, (struct sockaddr *)&a, &len) != 0) {
		fail("getsockname");
	}
	return ntohs(a.sin_port);
}

struct sockaddr_in loopback(uint16_t port)
{
	struct sockaddr_in a;

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons(port);
	return a;
}

void open_radar_sockets()
{
	struct sockaddr_in a = loopback(0);
	int one = 1;

	radar.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	setsockopt(radar.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (bind(radar.listen_fd, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(radar.listen_fd, 4) != 0) {
		fail("radar listener");
	}
	radar.tcp_port = bound_port(radar.listen_fd);

	radar.udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (bind(radar.udp_fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
		fail("radar UDP socket");
	}
	radar.device_udp_port = ozra_test::free_udp_port();
	if (radar.device_udp_port == 0) {
		fail("free UDP port");
	}
}

void close_connection()
{
	if (radar.conn_fd >= 0) {
		close(radar.conn_fd);
		radar.conn_fd = -1;
	}
	radar.inbox.clear();
}

/* Waits for the device's (next) control connection, then lets the old one go. */
void accept_connection()
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
	struct pollfd p = {radar.listen_fd, POLLIN, 0};

	/* libFuzzer's timers interrupt the wait now and then. */
	while (poll(&p, 1, 50) != 1) {
		if (std::chrono::steady_clock::now() >= deadline) {
			fail("the device did not connect");
		}
	}
	close_connection();
	radar.conn_fd = accept4(radar.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
	if (radar.conn_fd < 0) {
		fail("accept");
	}
}

void start_device()
{
	ozra_device_interface *iface = ozra_host::find_interface("Elta");

	if (iface == nullptr) {
		fail("no Elta interface");
	}

	ozra_host::Settings settings = {
		{"DEVIP", "127.0.0.1"},
		{"HTTP_PORT", std::to_string(radar.tcp_port)},
		{"UDP_LISTEN_PORT", std::to_string(radar.device_udp_port)},
		{"ELTA_NORTH_OFFSET", "0.25"},
		{"GEO_POSITION", "[32.0, 35.0]"},
		{"ASSOCIATED_DEVICES", "[\"00b1\", \"00b2\"]"},
	};
	radar.device = std::make_unique<ozra_host::Device>(iface, ozra_host::make_category(settings), "00a1");
	if (radar.device->init() != 0 || radar.device->start() != 0) {
		fail("device init or start");
	}
	accept_connection();
	radar.inputs = 0;
}

void send_datagram(const uint8_t *data, size_t size);

void stop_device()
{
	close_connection();
	radar.device->stop();
	send_datagram(reinterpret_cast<const uint8_t *>("x"), 1); /* wakes the loop from its poll */
	if (!radar.device->join(std::chrono::milliseconds(ANSWER_TIMEOUT_MS))) {
		fail("the device did not stop");
	}
	radar.device->destroy();
	radar.device.reset();
}

void send_datagram(const uint8_t *data, size_t size)
{
	struct sockaddr_in to = loopback(radar.device_udp_port);

	/* A datagram the kernel refuses (too big, buffer full) is simply not sent, as on a network. */
	sendto(radar.udp_fd, data, size, 0, (struct sockaddr *)&to, sizeof(to));
}

/* True when the bytes are whole messages of sizes 16..1516 (what a healthy radar sends). */
bool whole_messages(const uint8_t *data, size_t size)
{
	size_t pos = 0;

	while (pos < size) {
		uint32_t msg_size;

		if (size - pos < ELTA_MSG_HEADER_SIZE) {
			return false;
		}
		memcpy(&msg_size, data + pos + 4, sizeof(msg_size));
		if (msg_size < ELTA_MSG_HEADER_SIZE || msg_size > ELTA_MSG_MAX_SIZE || msg_size > size - pos) {
			return false;
		}
		pos += msg_size;
	}
	return true;
}

void send_stream(const uint8_t *data, size_t size)
{
	while (size > 0) {
		ssize_t n = send(radar.conn_fd, data, size, MSG_NOSIGNAL);

		if (n <= 0) {
			return; /* the device dropped the connection: it will connect again */
		}
		data += n;
		size -= size_t(n);
	}
}

elta_msg sentinel_status(uint32_t ser_num)
{
	elta_msg m;

	memset(&m, 0, sizeof(m));
	m.hdr.code = ELTA_MSG_SYS_STATUS;
	m.hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(m.data.status);
	m.hdr.ser_num = ser_num;
	m.data.status.ack_req = 1;
	return m;
}

/* Frames what the device sent; true once the acknowledgement of ser_num is among it. */
bool inbox_has_ack(uint32_t ser_num)
{
	size_t pos = 0;
	bool found = false;

	while (radar.inbox.size() - pos >= ELTA_MSG_HEADER_SIZE) {
		elta_msg_header h;

		memcpy(&h, radar.inbox.data() + pos, sizeof(h));
		if (h.size < ELTA_MSG_HEADER_SIZE || h.size > ELTA_MSG_MAX_SIZE) {
			fail("the device sent a message of a size outside 16..1516");
		}
		if (radar.inbox.size() - pos < h.size) {
			break;
		}
		if (h.code == ELTA_MSG_ACK && h.ser_num == ser_num) {
			found = true;
		}
		pos += h.size;
	}
	radar.inbox.erase(radar.inbox.begin(), radar.inbox.begin() + long(pos));
	return found;
}

/*
 * Sends the sentinel status and reads from the device until its
 * acknowledgement comes; follows the device to a new connection when it
 * drops the old one.
 */
void await_sentinel(bool by_tcp)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_TIMEOUT_MS);
	uint32_t ser_num = ++radar.sentinel;
	elta_msg m = sentinel_status(ser_num);
	bool sent = false;

	while (std::chrono::steady_clock::now() < deadline) {
		struct pollfd p[2] = {{radar.conn_fd, POLLIN, 0}, {radar.listen_fd, POLLIN, 0}};
		uint8_t buf[4096];

		if (radar.device->returned()) {
			fprintf(stderr, "fuzz_radar_message: the session ended with %d\n", radar.device->start_result());
			abort();
		}
		if (!sent) {
			if (by_tcp) {
				send_stream(reinterpret_cast<const uint8_t *>(&m), m.hdr.size);
			} else {
				send_datagram(reinterpret_cast<const uint8_t *>(&m), m.hdr.size);
			}
			sent = true;
		}
		if (poll(p, 2, 50) <= 0) {
			continue;
		}
		if ((p[1].revents & POLLIN) != 0) {
			/* The device reconnected: the old connection is gone with whatever it carried. */
			accept_connection();
			sent = false;
			by_tcp = false;
			continue;
		}
		ssize_t n = recv(radar.conn_fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			/* The device gave up the connection (a message it could not frame): it connects again. */
			accept_connection();
			sent = false;
			by_tcp = false;
			continue;
		}
		radar.inbox.insert(radar.inbox.end(), buf, buf + n);
		if (inbox_has_ack(ser_num)) {
			return;
		}
	}
	fail("no acknowledgement of the sentinel status in time");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::string error;

	fuzz::quiet_host();
	/* At exit the device stops and the module unloads before the host's statics go, as in the host program. */
	atexit([] {
		if (radar.device != nullptr) {
			stop_device();
		}
		ozra_host::unload_all_modules();
	});
	if (ozra_host::load_module(std::string(OZRA_FUZZ_MODULES_DIR) + "/radwatch.so", &error) != 0) {
		fprintf(stderr, "fuzz_radar_message: %s\n", error.c_str());
		abort();
	}
	open_radar_sockets();
	start_device();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint8_t mode = in.byte();
	std::string_view msg = in.rest();
	const auto *bytes = reinterpret_cast<const uint8_t *>(msg.data());
	bool by_tcp = (mode & 1) != 0;

	if (radar.inputs++ >= INPUTS_PER_DEVICE) {
		stop_device();
		start_device();
	}
	radar.device->control_debug((mode & 2) != 0);

	if (by_tcp) {
		send_stream(bytes, msg.size());
		if (!whole_messages(bytes, msg.size())) {
			/* The device reads what came, then end of stream, and connects again. */
			shutdown(radar.conn_fd, SHUT_WR);
			accept_connection();
			by_tcp = false;
		}
	} else {
		send_datagram(bytes, msg.size());
	}

	await_sentinel(by_tcp);
	return 0;
}
