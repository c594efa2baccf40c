/* Socket addresses: resolving address texts, text forms, connecting on loopback. */
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_test.h"

using Net = HostTest;

namespace {

// Turns address texts into socket addresses and back, then uses them to connect to a Listener on
// loopback. ozra_sockaddr_resolve returns the number of addresses and hands over an array that the
// caller frees with __ozra_free; 0 means failure and a null array. port_of reads the port straight
// from the stored address, apart from the library's own text forms, and treats each family but
// AF_INET6 as IPv4.
int port_of(const ozra_sockaddr &a)
{
	if (a.ss.ss_family == AF_INET6) {
		return ntohs(reinterpret_cast<const sockaddr_in6 *>(&a.ss)->sin6_port);
	}
	return ntohs(reinterpret_cast<const sockaddr_in *>(&a.ss)->sin_port);
}

/* A loopback TCP listener on a port of the system's choice, closed with the object. */
class Listener {
public:
	// If a step fails, fd_ is -1 and port_ stays 0, so ok() has to be asked before port() is used.
	explicit Listener(int family)
	{
		sockaddr_storage ss = {};
		socklen_t len;

		fd_ = socket(family, SOCK_STREAM, 0);
		if (fd_ < 0) {
			return;
		}
		if (family == AF_INET6) {
			auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
			sin6->sin6_family = AF_INET6;
			sin6->sin6_addr = in6addr_loopback;
			len = sizeof(*sin6);
		} else {
			auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			len = sizeof(*sin);
		}
		// The zeroed address has port 0, which asks the system for a free one; getsockname then
		// writes the real port over it, so port_ can be read only afterwards. The system completes
		// connections to a listening socket by itself, so the tests need no accept.
		if (bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd_, 4) != 0
			|| getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
			close(fd_);
			fd_ = -1;
			return;
		}
		port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
					   : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
	}
	~Listener()
	{
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	bool ok() const { return fd_ >= 0; }
	int port() const { return port_; }

private:
	int fd_ = -1;
	int port_ = 0;
};

} // namespace

TEST_F(Net, ResolvesAddressTexts)
{
	// A missing port and a bare colon both give port 0. Unbracketed "::1" is taken whole as an
	// address, not split at its last colon. Family 0 marks the localhost row, which may give
	// several addresses of either family, so only its ports are checked.
	static const struct {
		const char *text;
		int family;
		int port;
		const char *host; /* format 5 */
	} cases[] = {
		{"127.0.0.1:20020", AF_INET, 20020, "127.0.0.1"},
		{"127.0.0.1", AF_INET, 0, "127.0.0.1"},
		{"127.0.0.2:", AF_INET, 0, "127.0.0.2"},
		{"[::1]:20020", AF_INET6, 20020, "::1"},
		{"[::1]", AF_INET6, 0, "::1"},
		{"[::1]:", AF_INET6, 0, "::1"},
		{"::1", AF_INET6, 0, "::1"},
		{"[::ffff:127.0.0.1]:5000", AF_INET6, 5000, "::ffff:127.0.0.1"},
		{"localhost:65535", 0, 65535, nullptr},
	};

	for (const auto &c : cases) {
		ozra_sockaddr *addrs = nullptr;
		int n = ozra_sockaddr_resolve(&addrs, c.text, 0, AF_UNSPEC);

		ASSERT_GE(n, 1) << c.text;
		ASSERT_NE(addrs, nullptr);
		if (c.family != 0) {
			EXPECT_EQ(n, 1) << c.text;
			EXPECT_EQ(addrs[0].ss.ss_family, c.family) << c.text;
			EXPECT_EQ(ozra_sockaddr_is_ipv6(&addrs[0]) != 0, c.family == AF_INET6) << c.text;
		}
		for (int i = 0; i < n; i++) {
			EXPECT_EQ(port_of(addrs[i]), c.port) << c.text;
		}
		if (c.host != nullptr) {
			EXPECT_STREQ(ozra_sockaddr_stringify_fmt(&addrs[0], OZRA_SOCKADDR_STR_HOST), c.host);
		}
		__ozra_free(addrs, OZRA_CALLER);
	}
}

TEST_F(Net, RefusesBadTexts)
{
	static const char *const texts[] = {"", ":20020", "[::1", "[::1]x", "127.0.0.1:99999",
		"127.0.0.1:abc", "127.0.0.1:-1", "127.0.0.1:20020x", "[]:80"};
	LogCapture log;

	for (const char *text : texts) {
		// A pointer that is neither null nor valid shows that a refusal writes null itself and
		// does not just leave the caller's value.
		ozra_sockaddr *addrs = reinterpret_cast<ozra_sockaddr *>(1);

		EXPECT_EQ(ozra_sockaddr_resolve(&addrs, text, 0, AF_UNSPEC), 0) << text;
		EXPECT_EQ(addrs, nullptr) << text;
	}
	EXPECT_EQ(ozra_sockaddr_resolve(nullptr, "127.0.0.1", 0, AF_UNSPEC), 0);
}

TEST_F(Net, FamilyNarrowsTheResult)
{
	LogCapture log;
	ozra_sockaddr *addrs = nullptr;

	// The address is valid but of the wrong family, so the result is 0 addresses with nothing to
	// free; only the second call's array is released.
	EXPECT_EQ(ozra_sockaddr_resolve(&addrs, "[::1]:80", 0, AF_INET), 0);
	EXPECT_EQ(ozra_sockaddr_resolve(&addrs, "127.0.0.1:80", 0, AF_INET), 1);
	__ozra_free(addrs, OZRA_CALLER);
}

TEST_F(Net, TextFormsByFormat)
{
	// Brackets appear only where a port follows: "[::1]:20020" in full, but "::1" for the host
	// alone.
	static const struct {
		const char *text;
		int format;
		const char *shown;
	} cases[] = {
		{"127.0.0.1:20020", OZRA_SOCKADDR_STR_DEFAULT, "127.0.0.1:20020"},
		{"127.0.0.1:20020", OZRA_SOCKADDR_STR_HOST, "127.0.0.1"},
		{"127.0.0.1:20020", OZRA_SOCKADDR_STR_ADDR, "127.0.0.1"},
		{"127.0.0.1:20020", OZRA_SOCKADDR_STR_PORT, "20020"},
		{"[::1]:20020", OZRA_SOCKADDR_STR_DEFAULT, "[::1]:20020"},
		{"[::1]:20020", OZRA_SOCKADDR_STR_HOST, "::1"},
		{"[fe80::1]:7", 3, "[fe80::1]:7"},
	};

	for (const auto &c : cases) {
		ozra_sockaddr *addrs = nullptr;

		ASSERT_EQ(ozra_sockaddr_resolve(&addrs, c.text, 0, AF_UNSPEC), 1) << c.text;
		EXPECT_STREQ(ozra_sockaddr_stringify_fmt(addrs, c.format), c.shown);
		__ozra_free(addrs, OZRA_CALLER);
	}
	// A null address gives a printable text, so it can go straight into a log message.
	EXPECT_STREQ(ozra_sockaddr_stringify_fmt(nullptr, OZRA_SOCKADDR_STR_HOST), "(null)");
}

TEST_F(Net, ConnectsAndReadsTheLocalAddress)
{
	static const struct {
		int family;
		const char *host;
	} cases[] = {
		{AF_INET, "127.0.0.1"},
		{AF_INET6, "::1"},
	};

	for (const auto &c : cases) {
		Listener l(c.family);
		ozra_sockaddr *addrs = nullptr;
		ozra_sockaddr local;
		std::string text;
		int fd;

		if (!l.ok()) {
			continue; /* no IPv6 loopback on this machine */
		}
		// The brackets keep the colons of the IPv6 address apart from the one before the port.
		text = c.family == AF_INET6 ? "[::1]:" + std::to_string(l.port())
					    : "127.0.0.1:" + std::to_string(l.port());
		ASSERT_EQ(ozra_sockaddr_resolve(&addrs, text.c_str(), 0, AF_UNSPEC), 1);
		// The socket must be of the same family as the address, or the connect fails.
		fd = socket(ozra_sockaddr_is_ipv6(addrs) ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(ozra_connect(fd, addrs), 0) << text << ": " << strerror(errno);
		EXPECT_EQ(ozra_getsockname(fd, &local), 0);
		EXPECT_STREQ(ozra_sockaddr_stringify_fmt(&local, OZRA_SOCKADDR_STR_HOST), c.host);
		// The socket was never bound, so connecting made the system choose both its loopback
		// address and a port other than 0.
		EXPECT_NE(port_of(local), 0);
		close(fd);
		__ozra_free(addrs, OZRA_CALLER);
	}
}

TEST_F(Net, RefusedConnectionSetsErrno)
{
	ozra_sockaddr *addrs = nullptr;
	std::string text;
	int port;
	int fd;

	{
		// The listener closes at the end of this block, which leaves a port number that was valid
		// a moment ago and has nobody listening.
		Listener l(AF_INET);
		ASSERT_TRUE(l.ok());
		port = l.port();
	}
	text = "127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(ozra_sockaddr_resolve(&addrs, text.c_str(), 0, AF_UNSPEC), 1);
	fd = socket(AF_INET, SOCK_STREAM, 0);
	// Clearing errno first means that ECONNREFUSED must come from the connect. It is checked
	// before close, which could change it.
	errno = 0;
	EXPECT_EQ(ozra_connect(fd, addrs), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
	close(fd);
	__ozra_free(addrs, OZRA_CALLER);

	ozra_sockaddr local;
	EXPECT_NE(ozra_getsockname(-1, &local), 0);
}
