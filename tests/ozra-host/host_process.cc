/* The child process behind the ozra-host tests (see host_process.h). */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Runs the ozra-host program with pipes on its standard streams and collects what it prints and
// how it ends. start() builds the environment and arguments, forks and keeps the parent's pipe
// ends. pump() does the reading; wait_for() and finish() call it in short slices until a
// condition, end of file or a deadline. End of file on both outputs counts as the end of the run,
// and reap() then fetches the status. One object serves one child, with start() first and finish()
// last.
extern char **environ;

namespace ozra_test {

namespace {

constexpr int poll_slice_ms = 50;

void close_fd(int *fd)
{
	if (*fd >= 0) {
		close(*fd);
		*fd = -1;
	}
}

/* This process's environment with assignments put over it, the same names replaced. */
std::vector<std::string> child_environment(const std::vector<std::string> &assignments)
{
	std::vector<std::string> env;

	for (char **var = environ; *var != nullptr; var++) {
		std::string text = *var;
		bool replaced = false;

		// The comparison includes the '=', so "PATH=x" replaces "PATH=/bin" but leaves "PATHEXT=y"
		// alone. Each assignment therefore needs its '='.
		for (const std::string &a : assignments) {
			replaced = replaced || text.compare(0, a.find('=') + 1, a, 0, a.find('=') + 1) == 0;
		}
		if (!replaced) {
			env.push_back(std::move(text));
		}
	}
	env.insert(env.end(), assignments.begin(), assignments.end());
	return env;
}

} // namespace

HostProcess::~HostProcess()
{
	// The pid_ check matters: kill() with -1 would signal every process this user may signal.
	// After reaping, the number may belong to another process.
	if (pid_ > 0 && !reaped_) {
		kill(pid_, SIGKILL);
		reap(true);
	}
	close_fd(&in_fd_);
	close_fd(&out_fd_);
	close_fd(&err_fd_);
}

bool HostProcess::start(const std::vector<std::string> &args, const std::string &input,
	bool close_after)
{
	int in[2];
	int out[2];
	int err[2];
	std::vector<char *> argv;
	std::vector<std::string> assignments = env_;
	std::vector<std::string> env;
	std::vector<char *> envp;
	struct stat st;

	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
		return false;
	}
	// The child's standard error becomes a duplicate of err[1], so the device and inode read here
	// are the ones it will see on its own descriptor.
	if (journal_stream_ && fstat(err[1], &st) == 0) {
		assignments.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":"
			+ std::to_string(st.st_ino));
	}
	env = child_environment(assignments);
	// envp points into the strings of env, which must not change or grow between here and
	// execve().
	for (std::string &var : env) {
		envp.push_back(var.data());
	}
	envp.push_back(nullptr);
	argv.push_back(const_cast<char *>(OZRA_HOST_BIN));
	for (const std::string &arg : args) {
		argv.push_back(const_cast<char *>(arg.c_str()));
	}
	argv.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0) {
		return false;
	}
	// Only system calls run between fork and exec, because another thread may have held the
	// allocator's lock at the fork. dup2() clears close-on-exec on the copies; the original pipe
	// ends vanish at the exec.
	if (pid_ == 0) {
		dup2(in[0], STDIN_FILENO);
		dup2(out[1], STDOUT_FILENO);
		dup2(err[1], STDERR_FILENO);
		execve(OZRA_HOST_BIN, argv.data(), envp.data());
		_exit(127);
	}
	// While the parent held these write ends open, out and err would never reach end of file and
	// pump() would never return false.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	in_fd_ = in[1];
	out_fd_ = out[0];
	err_fd_ = err[0];
	// This holds for the whole test process: a write to a child that has exited then fails with
	// EPIPE, and write_input() returns false instead of the test dying.
	signal(SIGPIPE, SIG_IGN);
	if (!input.empty() && !write_input(input)) {
		return false;
	}
	if (close_after) {
		close_input();
	}
	return true;
}

bool HostProcess::write_input(const std::string &text)
{
	size_t done = 0;

	while (done < text.size()) {
		ssize_t n = write(in_fd_, text.data() + done, text.size() - done);

		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

void HostProcess::close_input()
{
	close_fd(&in_fd_);
}

bool HostProcess::send_signal(int sig)
{
	return pid_ > 0 && !reaped_ && kill(pid_, sig) == 0;
}

bool HostProcess::pump(int timeout_ms)
{
	struct pollfd fds[2] = {{.fd = out_fd_, .events = POLLIN, .revents = 0},
		{.fd = err_fd_, .events = POLLIN, .revents = 0}};
	std::string *sinks[2] = {&run_.out, &run_.err};
	int *owners[2] = {&out_fd_, &err_fd_};
	char buf[4096];

	if (out_fd_ < 0 && err_fd_ < 0) {
		return false;
	}
	// A quiet slice also returns true, since the pipes are still open; the callers keep the
	// deadline. poll() skips a descriptor that is already -1.
	if (poll(fds, 2, timeout_ms) <= 0) {
		return true;
	}
	for (int i = 0; i < 2; i++) {
		if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
			continue;
		}
		ssize_t n = read(fds[i].fd, buf, sizeof(buf));

		if (n > 0) {
			sinks[i]->append(buf, static_cast<size_t>(n));
		} else if (n == 0 || errno != EINTR) {
			close_fd(owners[i]);
		}
	}
	return true;
}

void HostProcess::reap(bool block)
{
	int status = 0;
	pid_t r;

	if (reaped_ || pid_ <= 0) {
		return;
	}
	do {
		r = waitpid(pid_, &status, block ? 0 : WNOHANG);
	} while (r < 0 && errno == EINTR);
	if (r != pid_) {
		return;
	}
	reaped_ = true;
	if (WIFEXITED(status)) {
		run_.exit_status = WEXITSTATUS(status);
	} else if (WIFSIGNALED(status)) {
		run_.term_signal = WTERMSIG(status);
	}
}

bool HostProcess::wait_for(const std::function<bool(const HostRun &)> &ready,
	std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;

	while (std::chrono::steady_clock::now() < deadline) {
		if (ready(run_)) {
			return true;
		}
		if (!pump(poll_slice_ms)) {
			// Both pipes are closed, so run_ can't grow any more and this answer is final.
			return ready(run_);
		}
	}
	return ready(run_);
}

HostRun HostProcess::finish(std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;

	close_input();
	while (std::chrono::steady_clock::now() < deadline && pump(poll_slice_ms)) {
	}
	// A pipe still open here means the deadline passed. The kill comes before the second loop,
	// which then collects what was already written.
	if (out_fd_ >= 0 || err_fd_ >= 0) {
		run_.timed_out = true;
		kill(pid_, SIGKILL);
		while (pump(poll_slice_ms)) {
		}
	}
	reap(true);
	return run_;
}

std::string describe(const HostRun &run)
{
	return "exit " + std::to_string(run.exit_status) + " signal " + std::to_string(run.term_signal)
		+ (run.timed_out ? " (timed out)" : "") + "\n--- stdout\n" + run.out + "--- stderr\n"
		+ run.err;
}

HostRun run_host(const std::vector<std::string> &args, std::chrono::milliseconds timeout,
	const std::string &input)
{
	HostProcess process;

	if (!process.start(args, input)) {
		HostRun failed;

		failed.err = std::string("cannot start ") + OZRA_HOST_BIN + ": " + strerror(errno);
		return failed;
	}
	return process.finish(timeout);
}

} // namespace ozra_test
