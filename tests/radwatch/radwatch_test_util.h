/*
 * Small helpers the radwatch suites share: a capture of the host's log
 * lines, a free UDP port and the count of open descriptors.
 */
#ifndef OZRA_RADWATCH_TEST_UTIL_H
#define OZRA_RADWATCH_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "host_api.h"

namespace radwatch_test {

/* Collects the host's log lines for one test. */
class LogCapture {
public:
	LogCapture()
	{
		ozra_host::set_log_sink([this](int, std::string_view line) {
			std::lock_guard<std::mutex> guard(lock_);
			text_ += line;
			text_ += '\n';
		});
	}
	~LogCapture() { ozra_host::set_log_sink(nullptr); }
	std::string text() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return text_;
	}
	bool has(const std::string &what) const { return text().find(what) != std::string::npos; }

private:
	mutable std::mutex lock_;
	std::string text_;
};

/* A UDP port that was free a moment ago. */
inline uint16_t free_udp_port()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sa {};
	socklen_t len = sizeof(sa);

	sa.sin_family = AF_INET;
	bind(fd, (struct sockaddr *)&sa, sizeof(sa));
	getsockname(fd, (struct sockaddr *)&sa, &len);
	close(fd);
	return ntohs(sa.sin_port);
}

/* The number of descriptors this process holds open. */
inline size_t open_fd_count()
{
	size_t n = 0;
	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
		(void)entry;
		n++;
	}
	return n;
}

} // namespace radwatch_test

#endif
