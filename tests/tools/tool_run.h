/*
 * Runs one of the built programs as a user would: a child process with
 * its standard input from a file (or /dev/null), its output and error
 * read whole.  The child is killed (SIGKILL) if it is still running at the
 * deadline, so no test waits without bound.
 */
#ifndef OZRA_TEST_TOOL_RUN_H
#define OZRA_TEST_TOOL_RUN_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace tooltest {

struct ToolRun {
	int exit_status = -1; /* -1 when it ended by a signal or could not start */
	bool timed_out = false;
	std::string out;
	std::string err;
};

inline ToolRun run_tool(const std::string &program, const std::vector<std::string> &args,
			const std::string &stdin_path = "/dev/null",
			std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
	ToolRun run;
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		return run;
	}
	if (pipe2(err, O_CLOEXEC) != 0) {
		close(out[0]);
		close(out[1]);
		return run;
	}
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &a : args) {
		argv.push_back(const_cast<char *>(a.c_str()));
	}
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int in = open(stdin_path.c_str(), O_RDONLY);
		if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
			_exit(127);
		}
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		close(out[0]);
		close(err[0]);
		return run;
	}
	auto deadline = std::chrono::steady_clock::now() + timeout;
	pollfd fds[2] = {{.fd = out[0], .events = POLLIN, .revents = 0}, {.fd = err[0], .events = POLLIN, .revents = 0}};
	int open_fds = 2;
	while (open_fds > 0) {
		if (std::chrono::steady_clock::now() >= deadline) {
			run.timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		if (poll(fds, 2, 100) <= 0) {
			continue;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0) {
				continue;
			}
			char buf[65536];
			ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				(i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	for (pollfd &p : fds) {
		if (p.fd >= 0) {
			close(p.fd);
		}
	}
	int status = 0;
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() >= deadline) {
			run.timed_out = true;
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			break;
		}
		usleep(10000);
	}
	run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

} // namespace tooltest

#endif
