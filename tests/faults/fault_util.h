/*
 * What the fault suites share: the plug-ins loaded once per process through
 * the host's loader, a recorder of log lines and audit entries, the count
 * of open descriptors and the wait helper. Every suite checks after each
 * case that destroy left no descriptor open and no host allocation live.
 */
#ifndef OZRA_FAULT_UTIL_H
#define OZRA_FAULT_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"

namespace faults {

using namespace std::chrono_literals;

/* Polls pred every 5 ms until it holds or the time-out passes. */
inline bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
	auto end = std::chrono::steady_clock::now() + timeout;

	while (!pred()) {
		if (std::chrono::steady_clock::now() >= end) {
			return false;
		}
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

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

inline size_t open_fd_count()
{
	size_t n = 0;

	for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
		(void)entry;
		n++;
	}
	return n;
}

/* Loads radwatch.so and clipfeed.so once; unloads them at the end of the test program. */
class PluginsEnvironment : public ::testing::Environment {
public:
	void SetUp() override
	{
		std::string error;

		ASSERT_EQ(ozra_host::load_module(OZRA_FAULTS_MODULES_DIR "/radwatch.so", &error), 0) << error;
		ASSERT_EQ(ozra_host::load_module(OZRA_FAULTS_MODULES_DIR "/clipfeed.so", &error), 0) << error;
	}
	void TearDown() override { ozra_host::unload_all_modules(); }
};

/* One environment for the whole test program, whichever suites it links. */
inline ::testing::Environment *const plugins_environment =
	::testing::AddGlobalTestEnvironment(new PluginsEnvironment);

/* Log lines and audit entries, from any thread. */
class Recorder {
public:
	Recorder()
	{
		ozra_host::set_log_sink([this](int, std::string_view line) {
			std::lock_guard<std::mutex> guard(lock_);
			log_ += line;
			log_ += '\n';
		});
		token_ = ozra_host::subscribe_audit([this](const ozra_host::AuditEntry &e) {
			std::lock_guard<std::mutex> guard(lock_);
			events_.push_back(e);
		});
	}
	~Recorder()
	{
		ozra_host::unsubscribe_audit(token_);
		ozra_host::set_log_sink(nullptr);
	}
	Recorder(const Recorder &) = delete;
	Recorder &operator=(const Recorder &) = delete;

	std::string log() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return log_;
	}
	bool logged(std::string_view what) const { return log().find(what) != std::string::npos; }
	size_t count(std::string_view what) const
	{
		std::string text = log();
		size_t n = 0;

		for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
			n++;
		}
		return n;
	}
	std::vector<ozra_host::AuditEntry> events() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return events_;
	}
	size_t event_count() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return events_.size();
	}
	bool wait_events(size_t n, std::chrono::milliseconds timeout = 5s) const
	{
		return wait_until([&] { return event_count() >= n; }, timeout);
	}

private:
	int token_ = 0;
	mutable std::mutex lock_;
	std::string log_;
	std::vector<ozra_host::AuditEntry> events_;
};

} // namespace faults

#endif
