/*
 * Runs the built ozra-host as a user would: a child process with its own
 * standard input, output and error, read until it exits or a deadline
 * passes. A child still alive at its deadline is killed (SIGKILL) and the
 * run is marked timed out, so no test waits without bound.
 */
#ifndef OZRA_TEST_HOST_PROCESS_H
#define OZRA_TEST_HOST_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ozra_test {

struct HostRun {
	int exit_status = -1;  /* exit status, or -1 when it ended by a signal */
	int term_signal = 0;   /* the signal that ended it, or 0 */
	bool timed_out = false;
	std::string out;       /* standard output */
	std::string err;       /* standard error */
};

class HostProcess {
public:
	HostProcess() = default;
	~HostProcess(); /* kills and reaps a child that is still running */
	HostProcess(const HostProcess &) = delete;
	HostProcess &operator=(const HostProcess &) = delete;

	/* Variables set in the child's environment, on top of this process's ("NAME=value"). */
	void set_environment(std::vector<std::string> assignments) { env_ = std::move(assignments); }
	/* Sets the child's JOURNAL_STREAM to the device and inode of its standard error. */
	void set_journal_stream(bool on) { journal_stream_ = on; }
	/* Starts the program with args; input is written to its standard input, which is then closed. */
	bool start(const std::vector<std::string> &args, const std::string &input = "",
		bool close_input = true);
	/* Reads output until ready(run) holds or timeout passes; false on timeout or exit. */
	bool wait_for(const std::function<bool(const HostRun &)> &ready, std::chrono::milliseconds timeout);
	/* Writes to the child's standard input. */
	bool write_input(const std::string &text);
	void close_input();
	bool send_signal(int sig);
	/* Reads until the child exits; kills it after timeout. */
	HostRun finish(std::chrono::milliseconds timeout);
	const HostRun &run() const { return run_; }

private:
	/* One poll round; false when both pipes are closed. */
	bool pump(int timeout_ms);
	void reap(bool block);

	pid_t pid_ = -1;
	int in_fd_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;
	bool reaped_ = false;
	std::vector<std::string> env_;
	bool journal_stream_ = false;
	HostRun run_;
};

/* A run for a failure message: its exit status, signal and deadline, then both outputs. */
std::string describe(const HostRun &run);

/* Runs the program to its end: start, then finish(timeout). */
HostRun run_host(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
	const std::string &input = "");

} // namespace ozra_test

#endif
