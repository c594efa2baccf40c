/*
 * What every test program of the tree may need, whatever it links: a bounded wait, a free
 * UDP or TCP port, a TCP port that refuses, the count of open descriptors (for checking that a case leaves none
 * behind) and the lines of a program's output. Header-only; the suites, the fuzz targets and the tools' tests include it.
 */
#ifndef OZRA_TESTS_SUPPORT_H
#define OZRA_TESTS_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ozra_test {

/* Polls pred every poll interval until it holds or timeout passes; true when it held. */
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout,
	std::chrono::milliseconds poll = std::chrono::milliseconds(5))
{
	auto end = std::chrono::steady_clock::now() + timeout;

	while (!pred()) {
		if (std::chrono::steady_clock::now() >= end) {
			return false;
		}
		std::this_thread::sleep_for(poll);
	}
	return true;
}

/* A port of that socket type that nothing held a moment ago, on any address; 0 when none. */
inline uint16_t free_port(int type)
{
	int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
	struct sockaddr_in sa {};
	socklen_t len = sizeof(sa);
	uint16_t port = 0;

	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_ANY);
	if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0
		&& getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0) {
		port = ntohs(sa.sin_port);
	}
	if (fd >= 0) {
		close(fd);
	}
	return port;
}

/*
 * A TCP socket bound on 127.0.0.1 to a port the kernel chooses, not listening yet: its
 * descriptor and *port, or -1 (nothing left open) when none could be had.
 */
inline int bind_loopback_tcp(uint16_t *port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in sa {};
	socklen_t len = sizeof(sa);

	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0
		&& getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0) {
		*port = ntohs(sa.sin_port);
		return fd;
	}
	if (fd >= 0) {
		close(fd);
	}
	return -1;
}

/*
 * A TCP port on 127.0.0.1 where every connection is refused while the record lives: its
 * socket is bound and never listens, so no other socket of the machine (a page bound to
 * port 0 included) can take the port in the meantime. port is 0 when none could be had.
 */
struct RefusingTcpPort {
	int fd = -1;
	uint16_t port = 0;

	RefusingTcpPort() { fd = bind_loopback_tcp(&port); }
	~RefusingTcpPort()
	{
		if (fd >= 0) {
			close(fd);
		}
	}
	RefusingTcpPort(const RefusingTcpPort &) = delete;
	RefusingTcpPort &operator=(const RefusingTcpPort &) = delete;
};

inline uint16_t free_udp_port()
{
	return free_port(SOCK_DGRAM);
}

inline uint16_t free_tcp_port()
{
	return free_port(SOCK_STREAM);
}

/* The descriptors this process holds open, the one that reads the list left out; 0 on error. */
inline size_t open_fd_count()
{
	DIR *dir = opendir("/proc/self/fd");
	size_t n = 0;

	if (dir == nullptr) {
		return 0;
	}
	while (readdir(dir) != nullptr) {
		n++;
	}
	closedir(dir);
	return n >= 3 ? n - 3 : 0; /* ".", ".." and the directory's own descriptor */
}

/* The pieces of a text between separators; a last piece without one behind it counts too. */
inline std::vector<std::string> split(const std::string &text, char sep)
{
	std::vector<std::string> pieces;
	std::istringstream in(text);
	std::string piece;

	while (std::getline(in, piece, sep)) {
		pieces.push_back(piece);
	}
	return pieces;
}

/* The lines of a text, without their newlines. */
inline std::vector<std::string> lines_of(const std::string &text)
{
	return split(text, '\n');
}

} // namespace ozra_test

#endif
