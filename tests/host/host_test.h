/*
 * What the host suites share: a fixture that proves a test left no host
 * allocation behind, and a log capture.
 */
#ifndef OZRA_TESTS_HOST_TEST_H
#define OZRA_TESTS_HOST_TEST_H

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"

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

/* Collects log lines while it lives; standard error gets them again afterwards. */
class LogCapture {
public:
	LogCapture()
	{
		ozra_host::set_log_sink([this](int level, std::string_view line) {
			std::lock_guard<std::mutex> guard(lock_);
			lines_.push_back({level, std::string(line)});
		});
	}
	~LogCapture() { ozra_host::set_log_sink(nullptr); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	struct Line {
		int level;
		std::string text;
	};

	std::vector<Line> lines()
	{
		std::lock_guard<std::mutex> guard(lock_);
		return lines_;
	}

	/* Lines of a level that contain part. */
	size_t count(int level, const std::string &part)
	{
		std::lock_guard<std::mutex> guard(lock_);
		size_t n = 0;

		for (const Line &l : lines_) {
			if (l.level == level && l.text.find(part) != std::string::npos) {
				n++;
			}
		}
		return n;
	}

private:
	std::mutex lock_;
	std::vector<Line> lines_;
};

#endif
