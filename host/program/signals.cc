/*
 * ozra-host's signals and the work that a signal may cut short.
 *
 * SIGINT, SIGTERM and SIGHUP are read from a signalfd by the main thread.
 * SIGHUP never stops anything: whoever reads it runs the reopen handler
 * (the output files are opened again by their path, the convention of log
 * rotation) and goes on as if nothing had come. Work that
 * can block in plug-in code for seconds (a console command that probes a
 * radar, a discovery that probes files) runs on a thread of its own while
 * the main thread waits for it or for a signal; on a signal the thread is
 * left behind, and since it runs plug-in code the program then leaves
 * without unloading the modules.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "program.h"

using namespace ozra_program;

namespace {

std::atomic<bool> abandoned_work{false};
std::function<void()> reopen_handler; /* for SIGHUP; set before any signal is read */

} // namespace

bool ozra_program::run_interruptible(std::function<void()> work, int signal_fd,
	const std::string &what)
{
	BackgroundWork background;

	background.start(std::move(work));
	while (background.busy()) {
		struct pollfd fds[2] = {{.fd = background.done_fd(), .events = POLLIN, .revents = 0},
			{.fd = signal_fd, .events = POLLIN, .revents = 0}};
		int sig;

		if (poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
			break;
		}
		if ((fds[0].revents & POLLIN) != 0) {
			break;
		}
		sig = take_signal(signal_fd);
		if (sig != 0) {
			report_at(Priority::warning, "%s: abandoning %s", sig == SIGINT ? "SIGINT" : "SIGTERM", what.c_str());
			background.abandon();
			return false;
		}
	}
	background.join();
	return true;
}

/* One piece of work on its own thread; shared with it, as the thread may outlive the wait. */
struct ozra_program::BackgroundRun {
	std::function<void()> work;
	int done_fd = -1; /* an eventfd written when work has ended */

	~BackgroundRun()
	{
		if (done_fd >= 0) {
			close(done_fd);
		}
	}
};

ozra_program::BackgroundWork::~BackgroundWork()
{
	if (busy()) {
		abandon();
	}
}

void ozra_program::BackgroundWork::start(std::function<void()> work)
{
	auto run = std::make_shared<BackgroundRun>();

	run->work = std::move(work);
	run->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (run->done_fd < 0) {
		run->work();
		return;
	}
	try {
		thread_ = std::thread([run] {
			uint64_t one = 1;

			run->work();
			(void)!write(run->done_fd, &one, sizeof(one));
		});
	} catch (const std::system_error &) {
		run->work();
		return;
	}
	run_ = std::move(run);
}

int ozra_program::BackgroundWork::done_fd() const
{
	return run_ != nullptr ? run_->done_fd : -1;
}

bool ozra_program::BackgroundWork::finished() const
{
	struct pollfd pfd = {.fd = done_fd(), .events = POLLIN, .revents = 0};

	return run_ != nullptr && poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

void ozra_program::BackgroundWork::join()
{
	if (thread_.joinable()) {
		thread_.join();
	}
	run_.reset();
}

void ozra_program::BackgroundWork::abandon()
{
	if (thread_.joinable()) {
		thread_.detach();
		abandoned_work = true;
	}
	run_.reset(); /* the thread keeps its own reference */
}

bool ozra_program::work_abandoned()
{
	return abandoned_work.load();
}

void ozra_program::set_reopen_handler(std::function<void()> handler)
{
	reopen_handler = std::move(handler);
}

int ozra_program::take_signal(int signal_fd)
{
	struct signalfd_siginfo info;

	while (signal_fd >= 0 && read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
		if (info.ssi_signo != SIGHUP) {
			return static_cast<int>(info.ssi_signo);
		}
		if (reopen_handler) {
			reopen_handler();
		} else {
			report_at(Priority::notice, "SIGHUP: no output file to reopen");
		}
	}
	return 0;
}

