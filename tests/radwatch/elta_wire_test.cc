/*
 * The ELTA wire operations of radwatch against the host library: the three
 * builders byte for byte, framed receive and send over socket pairs, and
 * the connect operation against loopback listeners.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elta_wire.h"
#include "host_api.h"
#include "log_capture.h"
#include "support.h"

namespace {

using ozra_test::LogCapture;
using ozra_test::open_fd_count;

using Bytes = std::vector<unsigned char>;

/* Little-endian writer for expected wire images, independent of the plug-in's records. */
void put_u32(Bytes &b, size_t offset, uint32_t v)
{
	// Byte i takes bits 8*i to 8*i+7, so 0xCEF00016 becomes 16 00 F0 CE whatever the host's byte
	// order. at() throws if an offset runs past the image instead of writing outside it.
	for (int i = 0; i < 4; i++) {
		b.at(offset + i) = (unsigned char)(v >> (8 * i));
	}
}

// Copies the object's raw memory, whole record included, so a comparison also covers bytes beyond
// hdr.size and those a builder forgot to set.
Bytes message_bytes(const elta_msg &msg)
{
	const auto *p = reinterpret_cast<const unsigned char *>(&msg);
	return Bytes(p, p + sizeof(msg));
}

/* A stream socket pair whose ends close themselves. */
struct SocketPair {
	// -1 marks an end that is closed or was not opened; close_end() relies on it.
	int fd[2] = {-1, -1};

	SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~SocketPair()
	{
		close_end(0);
		close_end(1);
	}
	// May be called repeatedly: tests close end 1 early to simulate a hang-up, and the destructor
	// calls this again. Without the reset to -1, the second call could close an unrelated
	// descriptor that had been given the same number.
	void close_end(int i)
	{
		if (fd[i] >= 0) {
			close(fd[i]);
			fd[i] = -1;
		}
	}
	// An empty vector is a valid argument: nothing is sent and write() returns 0. A failed ASSERT
	// leaves this helper only, not the calling test.
	void write_bytes(const Bytes &b) { ASSERT_EQ(write(fd[1], b.data(), b.size()), (ssize_t)b.size()); }
	/* What is still unread on the receiving end, without blocking. */
	Bytes pending()
	{
		unsigned char buf[4096];
		// An empty result stands for no data, end of stream and error alike, and one call returns
		// at most 4096 bytes.
		ssize_t n = recv(fd[0], buf, sizeof(buf), MSG_DONTWAIT);
		return n > 0 ? Bytes(buf, buf + n) : Bytes();
	}
	/* What the sending end's peer received, without blocking. */
	Bytes received()
	{
		unsigned char buf[4096];
		ssize_t n = recv(fd[1], buf, sizeof(buf), MSG_DONTWAIT);
		return n > 0 ? Bytes(buf, buf + n) : Bytes();
	}
};

/* A TCP listener on 127.0.0.1 with a kernel-chosen port. */
struct Listener {
	int fd = -1;
	uint16_t port = 0;

	Listener()
	{
		fd = ozra_test::bind_loopback_tcp(&port);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(listen(fd, 4), 0);
	}
	~Listener() { close(fd); }
};

TEST(EltaBuild, ControlMessageBytes)
{
	elta_msg msg;
	Bytes expected(sizeof(elta_msg), 0);

	// The 0xAA fill makes a byte that the builder leaves unwritten differ from the zero in the
	// expected image.
	memset(&msg, 0xAA, sizeof(msg));
	elta_create_control_msg("10.20.30.40", 5000, &msg);

	put_u32(expected, 0, 0xCEF00016);
	// 124 is the 16-byte header plus a 108-byte body, whose last field is the 24-byte address at
	// body offset 84.
	put_u32(expected, 4, 124);
	const struct {
		size_t offset;
		uint32_t value;
	} fields[] = {
		{16 + 16, 8},     /* wave_form */
		{16 + 24, 7},     /* scan_beam_end */
		{16 + 28, 30},    /* near_rng_start */
		{16 + 32, 300},   /* near_rng_end */
		{16 + 36, 330},   /* far_rng_start */
		{16 + 40, 2000},  /* far_rng_end */
		{16 + 44, 10340}, /* frequency_control_center */
		{16 + 52, 3},     /* frequency_control_sweep_mode */
		{16 + 60, 1},     /* gps_enable */
		{16 + 72, 1},     /* smc_ctrl */
		{16 + 80, 5000},  /* in_port */
	};
	// Offsets missing from the table stay zero in the expected image, so the builder must write
	// zeros there.
	for (const auto &f : fields) {
		put_u32(expected, f.offset, f.value);
	}
	// The 11 characters go in without their terminator; the other 13 bytes of the field are
	// expected to be zero.
	memcpy(&expected[16 + 84], "10.20.30.40", 11);

	EXPECT_EQ(message_bytes(msg), expected);
	// Checks the byte order against literal bytes, so a mistake in put_u32() cannot hide behind
	// the comparison above.
	EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 4), (Bytes{0x16, 0x00, 0xF0, 0xCE}));
}

TEST(EltaBuild, ControlMessageLongAddressFillsFieldWithoutTerminator)
{
	// 30 characters for a 24-byte field: "a" to "x" fill bytes 100 to 123, and byte 124, the first
	// after the message, must not receive the overflow.
	const char *addr = "abcdefghijklmnopqrstuvwxyz0123";
	elta_msg msg;

	elta_create_control_msg(addr, 20020, &msg);
	Bytes b = message_bytes(msg);

	EXPECT_EQ(Bytes(b.begin() + 100, b.begin() + 124), Bytes(addr, addr + 24));
	EXPECT_EQ(b[124], 0);
	EXPECT_EQ(msg.hdr.size, 124u);
}

TEST(EltaBuild, TrackRequestBytes)
{
	elta_msg msg;
	time_t before = time(nullptr);

	memset(&msg, 0xAA, sizeof(msg));
	elta_create_track_request_msg(0, 1, &msg);
	/* The builder reads the time of day; time() may lag it by a tick at a second's turn. */
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	time_t after = tv.tv_sec;

	Bytes expected(sizeof(elta_msg), 0);
	put_u32(expected, 0, 0xCEF00010);
	put_u32(expected, 4, 24);
	// The time is taken from the message itself, so the whole-image comparison says nothing about
	// it; the two range checks after it do.
	put_u32(expected, 8, msg.hdr.time);
	put_u32(expected, 12, 1);
	put_u32(expected, 16 + 4, 1);
	EXPECT_EQ(message_bytes(msg), expected);
	EXPECT_GE(msg.hdr.time, (uint32_t)before);
	EXPECT_LE(msg.hdr.time, (uint32_t)after);

	// The swapped arguments show which one sets which field, and the serial number is 1 again
	// although this is the second request built.
	elta_create_track_request_msg(1, 0, &msg);
	EXPECT_EQ(msg.data.track_request.reset, 1u);
	EXPECT_EQ(msg.data.track_request.db_refresh, 0u);
	EXPECT_EQ(msg.hdr.ser_num, 1u);
}

TEST(EltaBuild, AckCopiesStatusExceptAckReqAndSpare)
{
	Bytes status_bytes(sizeof(elta_msg), 0);
	elta_msg status;
	elta_msg ack;

	put_u32(status_bytes, 0, 0xCEF00003);
	put_u32(status_bytes, 4, 112);
	put_u32(status_bytes, 8, 1234);
	put_u32(status_bytes, 12, 7);
	for (size_t i = 0; i < 18; i++) {
		put_u32(status_bytes, 16 + 4 * i, 100 + (uint32_t)i);
	}
	put_u32(status_bytes, 16 + 20, 0); /* ack_req */
	put_u32(status_bytes, 16 + 56, 5); /* frequency_spare */
	memcpy(&status_bytes[16 + 72], "version-24-bytes-no-zero", 24);
	status_bytes[16 + 96] = 0x55; /* beyond the record: not copied */
	memcpy(&status, status_bytes.data(), sizeof(status));

	memset(&ack, 0xAA, sizeof(ack));
	elta_create_ack_msg(&status.hdr, &status.data.status, &ack);

	Bytes expected(status_bytes.begin(), status_bytes.begin() + 112);
	expected.resize(sizeof(elta_msg), 0);
	put_u32(expected, 0, 0xCEF00011);
	put_u32(expected, 16 + 20, 1);
	put_u32(expected, 16 + 56, 0);
	EXPECT_EQ(message_bytes(ack), expected);
}

/* Header bytes for a receive case. */
Bytes header(uint32_t code, uint32_t size, uint32_t time, uint32_t ser_num)
{
	Bytes b(16, 0);
	put_u32(b, 0, code);
	put_u32(b, 4, size);
	put_u32(b, 8, time);
	put_u32(b, 12, ser_num);
	return b;
}

TEST(EltaReceive, WholeMessage)
{
	SocketPair sp;
	LogCapture log;
	Bytes wire = header(0xCEF00003, 112, 99, 3);
	// The body bytes run from 1 to 96, with no zero or repeat, so a lost, shifted or cleared byte
	// is visible.
	for (int i = 0; i < 96; i++) {
		wire.push_back((unsigned char)(i + 1));
	}
	Bytes next = header(0xCEF00014, 16, 0, 0);
	wire.insert(wire.end(), next.begin(), next.end());
	// Both messages go out in one write. A receive that took more than the first one's 112 bytes
	// would swallow the start of the second.
	sp.write_bytes(wire);

	elta_msg msg;
	ASSERT_EQ(elta_receive_msg(sp.fd[0], &msg), 0);
	Bytes got = message_bytes(msg);
	EXPECT_EQ(Bytes(got.begin(), got.begin() + 112), Bytes(wire.begin(), wire.begin() + 112));
	EXPECT_EQ(Bytes(got.begin() + 112, got.end()), Bytes(sizeof(elta_msg) - 112, 0));

	/* The stream stays framed: the next message starts right after. */
	ASSERT_EQ(elta_receive_msg(sp.fd[0], &msg), 0);
	EXPECT_EQ(msg.hdr.code, 0xCEF00014u);
	EXPECT_EQ(msg.hdr.size, 16u);
	// msg still held the first message's 96 body bytes before this receive. Zeros after the header
	// show that the old content is cleared.
	EXPECT_EQ(message_bytes(msg), [] {
		Bytes b = header(0xCEF00014, 16, 0, 0);
		b.resize(sizeof(elta_msg), 0);
		return b;
	}());
}

TEST(EltaReceive, Failures)
{
	struct Case {
		const char *name;
		Bytes wire;           /* what the peer sends before closing */
		bool close_after;     /* the peer closes after sending */
		const char *error;    /* expected error text */
		size_t left_unread;   /* bytes that must stay in the stream */
	};
	Bytes body(40, 0x77);
	auto with_body = [&](Bytes h) {
		h.insert(h.end(), body.begin(), body.end());
		return h;
	};
	const Case cases[] = {
		{"ten header bytes", Bytes(10, 1), true, "Unable to read header. Expected 16, got 10", 0},
		{"nothing", Bytes(), true, "Unable to read header. Expected 16, got 0", 0},
		{"size 15", with_body(header(0xCEF00003, 15, 0, 0)), false, "Invalid message size 15", 40},
		{"size 0", with_body(header(0xCEF00003, 0, 0, 0)), false, "Invalid message size 0", 40},
		{"size 1517", with_body(header(0xCEF00003, 1517, 0, 0)), false, "Invalid message size 1517", 40},
		{"size 2^32-1", with_body(header(0xCEF00003, 0xFFFFFFFF, 0, 0)), false,
			"Invalid message size 4294967295", 40},
		{"short body", with_body(header(0xCEF00003, 112, 0, 0)), true,
			"Unable to read message. Expected 96, got 40", 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SocketPair sp;
		LogCapture log;
		elta_msg msg;

		// Bytes written before the close stay readable, so the receiver first gets them and then
		// meets the end of the stream.
		sp.write_bytes(c.wire);
		if (c.close_after) {
			sp.close_end(1);
		}
		EXPECT_EQ(elta_receive_msg(sp.fd[0], &msg), -1);
		EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
		// With a bad size, the 40 body bytes must still be in the stream: the size is refused
		// before the body is touched.
		EXPECT_EQ(sp.pending().size(), c.left_unread);
		if (c.left_unread != 0) {
			// After a refused size the caller is left with a zeroed record, not with the bad
			// header.
			EXPECT_EQ(message_bytes(msg), Bytes(sizeof(elta_msg), 0));
		}
	}
}

/* A message written in pieces is assembled across reads, never reading into the next message. */
TEST(EltaReader, AssemblesAMessageFromItsPieces)
{
	SocketPair sp;
	LogCapture log;
	elta_msg_reader r;
	Bytes wire = header(0xCEF00003, 112, 99, 3);
	for (int i = 0; i < 96; i++) {
		wire.push_back((unsigned char)(i + 1));
	}
	Bytes next = header(0xCEF00014, 16, 0, 0);

	elta_reader_reset(&r);
	// The socket is in blocking mode, so a return of 0 here also shows that the reader does not
	// wait for data.
	EXPECT_EQ(elta_reader_read(sp.fd[0], &r), 0) << "nothing sent yet";
	size_t sent = 0;
	// The running totals are 1, 10, 16, 66 and 111: three pieces for the header, then the body up
	// to one byte short of 112. r.have counts header and body together.
	for (size_t piece : {1, 9, 6, 50, 45}) {
		sp.write_bytes(Bytes(wire.begin() + sent, wire.begin() + sent + piece));
		sent += piece;
		EXPECT_EQ(elta_reader_read(sp.fd[0], &r), 0) << sent;
		EXPECT_EQ(r.have, sent);
	}
	// One missing byte plus the whole 16-byte next header arrive together; the reader must take
	// the first byte and leave the other 16.
	Bytes last(wire.begin() + sent, wire.end());
	last.insert(last.end(), next.begin(), next.end());
	sp.write_bytes(last);
	ASSERT_EQ(elta_reader_read(sp.fd[0], &r), 1);
	Bytes got = message_bytes(r.msg);
	EXPECT_EQ(Bytes(got.begin(), got.begin() + 112), wire);
	EXPECT_EQ(Bytes(got.begin() + 112, got.end()), Bytes(sizeof(elta_msg) - 112, 0));

	// The reset starts the count again for the next message. A header of size 16 has no body, so a
	// single read completes it.
	elta_reader_reset(&r);
	ASSERT_EQ(elta_reader_read(sp.fd[0], &r), 1);
	EXPECT_EQ(r.msg.hdr.code, 0xCEF00014u);
	EXPECT_EQ(sp.pending().size(), 0u);
	EXPECT_EQ(log.text().find("[ERROR]"), std::string::npos) << log.text();
}

/* The same failures as a single receive, with the same texts and counts. */
TEST(EltaReader, Failures)
{
	struct Case {
		const char *name;
		Bytes wire;
		bool close_after;
		const char *error;
		size_t left_unread;
	};
	Bytes body(40, 0x77);
	auto with_body = [&](Bytes h) {
		h.insert(h.end(), body.begin(), body.end());
		return h;
	};
	const Case cases[] = {
		{"ten header bytes", Bytes(10, 1), true, "Unable to read header. Expected 16, got 10: connection closed by the radar\n", 0},
		{"nothing", Bytes(), true, "Unable to read header. Expected 16, got 0: connection closed by the radar\n", 0},
		{"size 15", with_body(header(0xCEF00003, 15, 0, 0)), false, "Invalid message size 15", 40},
		{"size 1517", with_body(header(0xCEF00003, 1517, 0, 0)), false, "Invalid message size 1517", 40},
		{"short body", with_body(header(0xCEF00003, 112, 0, 0)), true,
			"Unable to read message. Expected 96, got 40: connection closed by the radar\n", 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		SocketPair sp;
		LogCapture log;
		elta_msg_reader r;

		elta_reader_reset(&r);
		sp.write_bytes(c.wire);
		if (c.close_after) {
			sp.close_end(1);
		}
		int res = 0;
		for (int i = 0; i < 3 && res == 0; i++) {
			res = elta_reader_read(sp.fd[0], &r);
		}
		EXPECT_EQ(res, -1);
		EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
		EXPECT_EQ(sp.pending().size(), c.left_unread);
	}
}

/* The header must be whole 5 s after its first byte, the body 5 s after the header. */
TEST(EltaReader, EachPartHasFiveSeconds)
{
	SocketPair sp;
	elta_msg_reader r;
	Bytes wire = header(0xCEF00003, 112, 0, 0);
	// The header announces 112 bytes but the image stops at 56, leaving the body at 40 of 96.
	wire.resize(16 + 40, 0x55);

	elta_reader_reset(&r);
	// Even an hour ahead nothing expires, since no byte has arrived to start the clock.
	EXPECT_EQ(elta_reader_check_deadline(&r, elta_monotonic_ms() + 3600000), 0) << "no message begun";

	// Taken before the write, so the deadline must lie between this time plus 5000 ms and the time
	// after the read plus 5000 ms.
	int64_t before = elta_monotonic_ms();
	sp.write_bytes(Bytes(wire.begin(), wire.begin() + 10));
	ASSERT_EQ(elta_reader_read(sp.fd[0], &r), 0);
	EXPECT_GE(r.deadline_ms, before + 5000);
	EXPECT_LE(r.deadline_ms, elta_monotonic_ms() + 5000);
	{
		LogCapture log;
		// The limit is inclusive: one millisecond earlier passes, the deadline itself fails. The
		// time is an argument, so the test need not sleep.
		EXPECT_EQ(elta_reader_check_deadline(&r, r.deadline_ms - 1), 0);
		EXPECT_EQ(elta_reader_check_deadline(&r, r.deadline_ms), -1);
		EXPECT_NE(log.text().find("[ERROR]"), std::string::npos);
		EXPECT_NE(log.text().find("Unable to read header. Expected 16, got 10: Resource temporarily unavailable\n"),
			std::string::npos) << log.text();
	}

	// The same reader goes on after the failed check, which left its 10 bytes in place. This write
	// brings the 6 missing header bytes and 40 of the body, so the deadline now belongs to the
	// body.
	before = elta_monotonic_ms();
	sp.write_bytes(Bytes(wire.begin() + 10, wire.end()));
	ASSERT_EQ(elta_reader_read(sp.fd[0], &r), 0);
	EXPECT_GE(r.deadline_ms, before + 5000);
	{
		LogCapture log;
		EXPECT_EQ(elta_reader_check_deadline(&r, r.deadline_ms), -1);
		EXPECT_NE(log.text().find("Unable to read message. Expected 96, got 40: Resource temporarily unavailable\n"),
			std::string::npos) << log.text();
	}
}

TEST(EltaSend, WritesExactlySizeBytes)
{
	SocketPair sp;
	elta_msg msg;

	elta_create_control_msg("127.0.0.1", 20020, &msg);
	ASSERT_EQ(elta_send_msg(sp.fd[0], &msg), 0);
	Bytes got = sp.received();
	Bytes want = message_bytes(msg);
	want.resize(124);
	EXPECT_EQ(got, want);
}

TEST(EltaSend, RefusesSizesOutsideTheRecord)
{
	// 0 and 15 are smaller than the header. 0xFFFFFFFF would turn into -1 in a signed 32-bit int
	// and slip past a check of the upper limit alone.
	for (uint32_t size : {0u, 15u, 1517u, 0xFFFFFFFFu}) {
		SCOPED_TRACE(size);
		SocketPair sp;
		LogCapture log;
		elta_msg msg;

		elta_create_track_request_msg(0, 1, &msg);
		msg.hdr.size = size;
		EXPECT_EQ(elta_send_msg(sp.fd[0], &msg), -1);
		EXPECT_NE(log.text().find("[WARNING]"), std::string::npos) << log.text();
		EXPECT_TRUE(sp.received().empty());
	}
}

TEST(EltaSend, PeerClosedFailsWithoutSignal)
{
	SocketPair sp;
	LogCapture log;
	elta_msg status {};
	elta_msg msg;

	elta_create_ack_msg(&status.hdr, &status.data.status, &msg);
	sp.close_end(1);
	/* A SIGPIPE would end the test process here. */
	EXPECT_EQ(elta_send_msg(sp.fd[0], &msg), -1);
	EXPECT_NE(log.text().find("Failed to send msg. Expected 112, but got -1"), std::string::npos)
		<< log.text();
}

TEST(EltaConnect, ListenerGivesSocketWithTimeouts)
{
	Listener l;
	// No accept() is needed, because the kernel completes the connection from the listen queue.
	int fd = elta_connect("127.0.0.1", l.port);

	ASSERT_GE(fd, 0);
	struct timeval tv {};
	socklen_t len = sizeof(tv);
	EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
	EXPECT_EQ(tv.tv_sec, 5);
	// getsockopt() overwrites len with the size it returned, so it is set again before the next
	// call.
	len = sizeof(tv);
	EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
	EXPECT_EQ(tv.tv_sec, 5);
	close(fd);
}

TEST(EltaConnect, Ipv6AddressGivesIpv6Socket)
{
	int lfd = socket(AF_INET6, SOCK_STREAM, 0);
	struct sockaddr_in6 addr {};
	socklen_t len = sizeof(addr);

	addr.sin6_family = AF_INET6;
	addr.sin6_addr = in6addr_loopback;
	// A host without IPv6 fails at socket() or at bind(); either way the test is skipped, not
	// failed.
	if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
		if (lfd >= 0) {
			close(lfd);
		}
		GTEST_SKIP() << "no IPv6 loopback";
	}
	ASSERT_EQ(listen(lfd, 1), 0);
	ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&addr, &len), 0);

	int fd = elta_connect("[::1]", ntohs(addr.sin6_port));
	ASSERT_GE(fd, 0);
	// sockaddr_storage has room for either address family, so a wrong family shows in ss_family
	// instead of a truncated address.
	struct sockaddr_storage local {};
	len = sizeof(local);
	ASSERT_EQ(getsockname(fd, (struct sockaddr *)&local, &len), 0);
	EXPECT_EQ(local.ss_family, AF_INET6);
	close(fd);
	close(lfd);
}

/*
 * A listener whose accept queue is full answers no more connections: the
 * wait for one ends when the stop function says so, without a log line,
 * and leaves no socket open. Without a stop function it connects as usual.
 */
TEST(EltaConnect, StopEndsTheWaitForAConnection)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in addr {};
	socklen_t len = sizeof(addr);
	// These sockets must stay open until the wait has been tested, since they are what keeps the
	// accept queue full.
	std::vector<int> queued;

	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(lfd, (struct sockaddr *)&addr, sizeof(addr)), 0);
	ASSERT_EQ(listen(lfd, 0), 0);
	ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&addr, &len), 0);
	uint16_t port = ntohs(addr.sin_port);

	/* Fill the queue: connections that complete at once, until one would wait. */
	for (int i = 0; i < 8; i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		queued.push_back(fd);
		// A loopback connection normally completes at once, so EINPROGRESS means that this one was
		// not answered and the queue is full.
		if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0 && errno == EINPROGRESS) {
			break;
		}
	}

	// Static storage lets the capture-free lambdas reach the flag; it is atomic because the
	// stopper thread sets it while the connect operation reads it.
	static std::atomic<bool> stop{false};
	LogCapture log;
	// Counted once the queued sockets are open, so a difference later can be put down to the
	// connect operation.
	size_t fds = open_fd_count();
	std::thread stopper([] {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		stop = true;
	});
	auto t0 = std::chrono::steady_clock::now();
	int fd = elta_connect_stoppable("127.0.0.1", port, [](void *) { return stop ? 1 : 0; }, nullptr);
	// Saved at once, because join() and later calls may change errno.
	int err = errno;
	auto waited = std::chrono::steady_clock::now() - t0;
	stopper.join();

	EXPECT_EQ(fd, -1);
	EXPECT_EQ(err, ECANCELED);
	// The bound is below the 300 ms sleep because the stopper thread may start sleeping before t0
	// is taken.
	EXPECT_GE(waited, std::chrono::milliseconds(250));
	EXPECT_LT(waited, std::chrono::milliseconds(3000));
	EXPECT_EQ(open_fd_count(), fds);
	EXPECT_EQ(log.text(), "");
	for (int q : queued) {
		close(q);
	}
	close(lfd);

	Listener l;
	// The flag is still set from the first half and would cancel this attempt too.
	stop = false;
	fd = elta_connect_stoppable("127.0.0.1", l.port, [](void *) { return stop ? 1 : 0; }, nullptr);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the socket must be blocking again";
	close(fd);
}

TEST(EltaConnect, FailuresLeaveNoSocketOpen)
{
	struct Case {
		const char *host;
		uint16_t port;
		const char *error;
	};
	const ozra_test::RefusingTcpPort closed;
	const uint16_t port = closed.port;
	const std::string refused = "Unable to connect to 127.0.0.1:" + std::to_string(port);
	const Case cases[] = {
		{"127.0.0.1", port, refused.c_str()},
		{"[127.0.0.1", port, "Unable to resolve address [127.0.0.1:"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.host);
		LogCapture log;
		size_t before = open_fd_count();

		EXPECT_EQ(elta_connect(c.host, c.port), -1);
		EXPECT_EQ(open_fd_count(), before);
		EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
	}
}

} // namespace
