/*
 * What the host suites share: a fixture that proves a test left no host
 * allocation behind, and the log capture of tests/support.
 */
#ifndef OZRA_TESTS_HOST_TEST_H
#define OZRA_TESTS_HOST_TEST_H

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "log_capture.h"

/* Fails a test that ends with more (or fewer) live host allocations than it started with. */
class HostTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ozra_host::fail_allocation_after(-1);
		live_at_start_ = ozra_host::live_allocations();
	}
	void TearDown() override
	{
		ozra_host::fail_allocation_after(-1);
		EXPECT_EQ(ozra_host::live_allocations(), live_at_start_) << "host allocations left";
	}

private:
	long live_at_start_ = 0;
};

/* Loads the test plug-in (tests/testplug) for each test and unloads every module after it. */
class PluginTest : public HostTest {
protected:
	void SetUp() override
	{
		std::string error;

		HostTest::SetUp();
		ASSERT_EQ(ozra_host::load_module(testplug_path(), &error), 0) << error;
	}
	void TearDown() override
	{
		ozra_host::unload_all_modules();
		HostTest::TearDown();
	}

	static std::string testplug_path() { return std::string(OZRA_TEST_MODULES_DIR) + "/testplug.so"; }
	static std::string bad_path(const char *name)
	{
		return std::string(OZRA_TEST_MODULES_DIR) + "/bad/" + name + ".so";
	}
};

using ozra_test::LogCapture;

#endif
