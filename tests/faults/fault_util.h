/*
 * What the fault suites share: the plug-ins loaded once per process through
 * the host's loader; the recorder of log lines and audit entries, the count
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
#include "recorder.h"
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

using ozra_test::Recorder;

} // namespace faults

#endif
