/*
 * What the fault suites share: the plug-ins loaded once per process through
 * the host's loader and a recorder of log lines and audit entries; the count
 * of open descriptors and the wait helper come from tests/support. Every suite checks after each
 * case that destroy left no descriptor open and no host allocation live.
 */
#ifndef OZRA_FAULT_UTIL_H
#define OZRA_FAULT_UTIL_H

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "log_capture.h"
#include "support.h"

namespace faults {

using namespace std::chrono_literals;

using ozra_test::free_udp_port;
using ozra_test::open_fd_count;
using ozra_test::wait_until;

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
		token_ = ozra_host::subscribe_audit([this](const ozra_host::AuditEntry &e) {
			std::lock_guard<std::mutex> guard(lock_);
			events_.push_back(e);
		});
	}
	~Recorder()
	{
		ozra_host::unsubscribe_audit(token_);
	}
	Recorder(const Recorder &) = delete;
	Recorder &operator=(const Recorder &) = delete;

	std::string log() const { return log_.text(); }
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
	ozra_test::LogCapture log_;
	int token_ = 0;
	mutable std::mutex lock_;
	std::vector<ozra_host::AuditEntry> events_;
};

} // namespace faults

#endif
