/*
 * Stepping wall time in a test: the shim library (tests/support/clock_shim.c, target
 * ozra_clock_shim) shifts CLOCK_REALTIME, gettimeofday and time by the offset in the file that
 * OZRA_CLOCK_SHIM_FILE names; the monotonic clocks go on. A test that steps the clock starts with
 *
 *     if (!ozra_test::clock_shim_active()) {
 *         ozra_test::rerun_under_clock_shim(OZRA_CLOCK_SHIM);   // the shim's path, from CMake
 *         return;
 *     }
 *
 * which runs the same test again in a child process with the shim preloaded and a fresh offset
 * file, and fails when the child fails. In the child, clock_shim_step moves wall time. A program
 * that the test starts inherits both variables, so its wall time steps with the test's.
 */
#ifndef OZRA_TESTS_CLOCK_SHIM_H
#define OZRA_TESTS_CLOCK_SHIM_H

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ozra_test {

/* Whether this process runs with the shim loaded. */
inline bool clock_shim_active()
{
	return dlsym(RTLD_DEFAULT, "ozra_clock_shim_active") != nullptr;
}

/* Moves wall time by seconds (added to every earlier step) for every process under the shim. */
inline void clock_shim_step(double seconds)
{
	const char *path = getenv("OZRA_CLOCK_SHIM_FILE");
	int64_t offset = 0;
	int fd = path != nullptr ? open(path, O_RDWR | O_CLOEXEC) : -1;

	ASSERT_GE(fd, 0) << "no clock shim offset file";
	ASSERT_EQ(pread(fd, &offset, sizeof(offset), 0), (ssize_t)sizeof(offset));
	offset += (int64_t)(seconds * 1e9);
	EXPECT_EQ(pwrite(fd, &offset, sizeof(offset), 0), (ssize_t)sizeof(offset));
	close(fd);
}

/*
 * Runs the current test again in a child with shim_path preloaded and an offset file of its own,
 * for at most timeout; the test fails unless the child exits 0.
 */
inline void rerun_under_clock_shim(const char *shim_path,
	std::chrono::seconds timeout = std::chrono::seconds(90))
{
	const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
	std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
	char file[] = "/tmp/ozra-clock-shim-XXXXXX";
	int64_t zero = 0;
	int fd = mkstemp(file);

	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, &zero, sizeof(zero)), (ssize_t)sizeof(zero));
	close(fd);

	std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
	asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
	pid_t pid = fork();
	if (pid == 0) {
		setenv("LD_PRELOAD", shim_path, 1);
		setenv("OZRA_CLOCK_SHIM_FILE", file, 1);
		setenv("ASAN_OPTIONS", asan.c_str(), 1);
		execl("/proc/self/exe", "clock-shim-child", filter.c_str(), (char *)nullptr);
		_exit(127);
	}
	ASSERT_GT(pid, 0);

	int status = 0;
	auto end = std::chrono::steady_clock::now() + timeout;
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() >= end) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			ADD_FAILURE() << "the test under the clock shim ran past " << timeout.count() << " s";
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	unlink(file);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
		<< "the test under the clock shim failed (status " << status << ")";
}

} // namespace ozra_test

#endif
