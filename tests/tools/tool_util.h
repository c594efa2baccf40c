/*
 * What the tools' tests share: running one of the built programs as a user
 * would (a child process with its standard input from a file or /dev/null,
 * its output and error read whole, killed with SIGKILL if it is still
 * running at the deadline, so no test waits without bound), a folder of the
 * test's own, and whole-file reads and writes.
 */
#ifndef OZRA_TEST_TOOL_UTIL_H
#define OZRA_TEST_TOOL_UTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tooltest {

struct ToolRun {
	int exit_status = -1; /* -1 when it ended by a signal or could not start */
	bool timed_out = false;
	std::string out;
	std::string err;
};

/* `env` entries ("NAME=value") replace or add to this process's environment for the child. */
inline ToolRun run_tool(const std::string &program, const std::vector<std::string> &args,
			const std::string &stdin_path = "/dev/null",
			std::chrono::milliseconds timeout = std::chrono::seconds(60),
			const std::vector<std::string> &env = {})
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
	/* Built before the fork: the child only calls what is safe after it. */
	std::vector<std::string> env_text = env;
	for (char **e = environ; *e != nullptr; e++) {
		std::string entry = *e;
		std::string name = entry.substr(0, entry.find('='));
		bool replaced = false;
		for (const std::string &mine : env) {
			replaced = replaced || mine.compare(0, name.size() + 1, name + "=") == 0;
		}
		if (!replaced) {
			env_text.push_back(entry);
		}
	}
	std::vector<char *> envp;
	for (std::string &e : env_text) {
		envp.push_back(e.data());
	}
	envp.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int in = open(stdin_path.c_str(), O_RDONLY);
		if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
			_exit(127);
		}
		execve(program.c_str(), argv.data(), envp.data());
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

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

/* A folder of its own under the test's temporary directory, removed with the files it holds. */
class TempDir {
public:
	TempDir()
	{
		std::string pattern = ::testing::TempDir() + "ozra-tools-XXXXXX";
		path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
	}
	~TempDir()
	{
		for (const std::string &name : entries()) {
			unlink((path_ + "/" + name).c_str());
		}
		rmdir(path_.c_str());
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }
	/* The names in the folder, sorted. */
	std::vector<std::string> entries() const
	{
		std::vector<std::string> names;
		DIR *d = opendir(path_.c_str());
		if (d == nullptr) {
			return names;
		}
		while (dirent *e = readdir(d)) {
			std::string n = e->d_name;
			if (n != "." && n != "..") {
				names.push_back(n);
			}
		}
		closedir(d);
		std::sort(names.begin(), names.end());
		return names;
	}

private:
	std::string path_;
};

} // namespace tooltest

#endif
