/*
 * The simulator's thread: one loop that owns every socket, polls the
 * listener, the client's connection and a wake-up descriptor, runs the
 * timers of each part (statuses and scenario reports, timeline faults,
 * flood, replay) and executes the calls that other threads post to it;
 * and the public calls that start, stop and look at the simulator.
 *
 * The parts live in files of their own around elta_sim_internal.h: the
 * connection and the client's messages (elta_sim_session.cc), the messages
 * the radar sends (elta_sim_messages.cc), faults, flood, replay, capture.
 */
#include "elta_sim_internal.h"

#include <poll.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace eltasim {

// Puts the seconds since t0 in front and hands the line to opt.log. start() and loop() call this
// while holding mu, so the callback must not call port(), summary() or another method that locks
// mu: the thread would wait for itself. Text beyond 511 characters is cut.
void Simulator::Impl::log(const char *fmt, ...)
{
	if (!opt.log) {
		return;
	}
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	char line[600];
	snprintf(line, sizeof(line), "%9.3f %s", seconds_between(t0, Clock::now()), text);
	opt.log(line);
}

/* One line per message, and its fields when verbose. */
void Simulator::Impl::log_msg(const char *dir, std::span<const uint8_t> m)
{
	if (!opt.log) {
		return;
	}
	log("%s %s", dir, describe_message(m).c_str());
	if (!opt.verbose) {
		return;
	}
	std::string dump = dump_message(m);
	size_t start = 0;
	// opt.log gets one line at a time, so the dump is cut at its newlines. A newline at the very
	// end adds no empty line.
	while (start < dump.size()) {
		size_t end = dump.find('\n', start);
		if (end == std::string::npos) {
			end = dump.size();
		}
		opt.log("          " + dump.substr(start, end - start));
		start = end + 1;
	}
}

// Called with mu held. Each command is moved out and removed before it runs, so one that adds to
// the queue does not disturb it, and the addition runs in this same pass.
void Simulator::Impl::run_commands()
{
	while (!commands.empty()) {
		std::function<void()> fn = std::move(commands.front());
		commands.pop_front();
		fn();
	}
}

// mu is held throughout except while ppoll() waits, so commands, timers and socket handlers never
// overlap with a call from another thread that takes mu.
void Simulator::Impl::loop()
{
	std::unique_lock<std::mutex> lk(mu);

	loop_id = std::this_thread::get_id();
	while (!stopping) {
		run_commands();
		run_timers(Clock::now());
		flush_capture();
		// Wakes the wait_for() callers on every pass, changed or not; they test their condition
		// again once mu is released for ppoll().
		cv.notify_all();

		// Read again because the commands and timers above took time. next_deadline() never
		// returns a time before now, so the wait is not negative, which ppoll() would refuse.
		Clock::time_point now = Clock::now();
		auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next_deadline(now) - now);
		pollfd fds[3];
		nfds_t n = 0;
		int i_listen = -1, i_conn = -1;
		fds[n++] = {.fd = wake_fd, .events = POLLIN, .revents = 0};
		if (sock.listen_fd >= 0) {
			i_listen = static_cast<int>(n);
			fds[n++] = {.fd = sock.listen_fd, .events = POLLIN, .revents = 0};
		}
		if (conn.fd >= 0) {
			i_conn = static_cast<int>(n);
			fds[n++] = {.fd = conn.fd, .events = POLLIN, .revents = 0};
		}
		// ppoll() takes nanoseconds where poll() takes whole milliseconds: a wait of 2.5 ms
		// becomes tv_sec 0 and tv_nsec 2500000.
		timespec ts{.tv_sec = static_cast<time_t>(wait.count() / 1000000000),
			    .tv_nsec = static_cast<long>(wait.count() % 1000000000)};
		lk.unlock();
		int rc = ppoll(fds, n, &ts, nullptr);
		lk.lock();
		if (rc < 0) {
			if (errno != EINTR) {
				log("warning: poll: %s", strerror(errno));
			}
			continue;
		}
		if (fds[0].revents != 0) {
			uint64_t count;
			// Empties the counter that stop() adds to. Left unread, the descriptor would stay
			// readable and ppoll() would return at once on every pass.
			if (read(wake_fd, &count, sizeof(count)) < 0 && errno != EAGAIN) {
				log("warning: reading the wake-up descriptor: %s", strerror(errno));
			}
		}
		// mu was free during the wait, so the connection may have changed. An event counts only if
		// the descriptor polled is still the one in use; the listener below is checked the same
		// way.
		if (i_conn >= 0 && fds[i_conn].revents != 0 && conn.fd == fds[i_conn].fd) {
			read_client();
		}
		if (i_listen >= 0 && fds[i_listen].revents != 0 && sock.listen_fd == fds[i_listen].fd) {
			accept_client();
		}
	}
	// Commands queued since the last pass still run, before the capture and the sockets are
	// closed.
	run_commands();
	close_capture();
	close_sockets();
	running = false;
	cv.notify_all();
}

void Simulator::Impl::run_timers(Clock::time_point now)
{
	// Worked out once, so that the fault and session timers act on the same answer.
	bool silent = now < faults.silent_until;

	run_fault_timers(now, silent);
	run_session_timers(now, silent);
	run_flood(now);
	run_replay(now);
}

/* The next time a part has something to do, at most MAX_POLL_WAIT away. */
Clock::time_point Simulator::Impl::next_deadline(Clock::time_point now) const
{
	Clock::time_point d = now + MAX_POLL_WAIT;

	d = std::min(d, session_deadline());
	d = std::min(d, fault_deadline());
	d = std::min(d, flood_deadline(now));
	d = std::min(d, replay_deadline());
	// A deadline already past becomes now, which makes the wait zero.
	return std::max(d, now);
}

// The caller holds mu. The counters are copied and the connection's present state is added;
// udp_host and udp_port keep the values from sum while udp_dest_ok is false.
Summary Simulator::Impl::make_summary() const
{
	Summary s = sum;

	s.connected = conn.fd >= 0;
	s.captured = captured_packets();
	s.session_ready = ready(Channel::TCP);
	if (conn.udp_dest_ok) {
		s.udp_host = conn.udp_dest_host;
		s.udp_port = conn.udp_dest_port;
	}
	return s;
}

std::string format_summary(const Summary &s, const FloodResult &flood, const ReplayResult &replay)
{
	char buf[1024];
	std::string out;

	snprintf(buf, sizeof(buf),
		 "summary: connections %" PRIu64 " (refused %" PRIu64 ", closed %" PRIu64 "), control messages %" PRIu64
		 ", track requests %" PRIu64 "\n",
		 s.connections, s.connections_refused, s.disconnects, s.control_msgs, s.track_requests);
	out += buf;
	snprintf(buf, sizeof(buf),
		 "summary: statuses %" PRIu64 ", acks checked %" PRIu64 ", mismatched %" PRIu64
		 ", other client messages %" PRIu64 ", client protocol errors %" PRIu64 "\n",
		 s.statuses_sent, s.acks, s.acks_mismatched, s.other_received, s.protocol_errors);
	out += buf;
	snprintf(buf, sizeof(buf),
		 "summary: track reports udp %" PRIu64 ", tcp %" PRIu64 " (%" PRIu64 " tracks), compass %" PRIu64
		 ", bit %" PRIu64 ", faults %" PRIu64 ", raw %" PRIu64 ", replayed %" PRIu64 ", send errors %" PRIu64
		 ", udp addresses refused %" PRIu64 "\n",
		 s.reports_udp, s.reports_tcp, s.tracks_sent, s.compass_sent, s.bit_sent, s.faults, s.raw_sent,
		 s.replayed, s.send_errors, s.udp_refused);
	out += buf;
	if (flood.started) {
		snprintf(buf, sizeof(buf),
			 "flood: sent %" PRIu64 " track reports (ser_num %" PRIu32 "..%" PRIu32 "), %" PRIu64
			 " send errors, %.3f s%s\n",
			 flood.sent, flood.first_seq, flood.last_seq, flood.send_errors, flood.elapsed,
			 flood.finished ? "" : " (not finished)");
		out += buf;
	}
	if (replay.started) {
		snprintf(buf, sizeof(buf), "replay: sent %" PRIu64 " datagrams, %" PRIu64 " failed%s\n", replay.sent,
			 replay.send_errors, replay.finished ? "" : " (not finished)");
		out += buf;
	}
	return out;
}

Simulator::Simulator(Options opts, Scenario scenario) : impl_(std::make_unique<Impl>(std::move(opts), std::move(scenario)))
{
}

Simulator::~Simulator()
{
	// Destroying a std::thread that is still joinable ends the process, so the loop is joined
	// before impl_ goes.
	stop();
}

int Simulator::start()
{
	Impl &m = *impl_;
	std::lock_guard<std::mutex> lk(m.mu);

	// joinable() stays true after the loop has ended, until stop() joins it, and assigning over a
	// joinable thread would end the process.
	if (m.running || m.thread.joinable()) {
		m.log("error: the simulator runs already");
		return -1;
	}
	if (m.open_sockets() != 0 || m.open_capture() != 0) {
		m.close_sockets();
		return -1;
	}
	m.log("listening on %s", sockaddr_text(m.sock.listen_ss).c_str());
	// The new thread blocks on mu until this call returns, so it finds both flags set.
	m.running = true;
	m.stopping = false;
	m.thread = std::thread([&m] { m.loop(); });
	return 0;
}

void Simulator::stop()
{
	Impl &m = *impl_;
	{
		std::lock_guard<std::mutex> lk(m.mu);
		if (!m.thread.joinable()) {
			return;
		}
		m.stopping = true;
		uint64_t one = 1;
		if (write(m.wake_fd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
			/* The loop also wakes by itself within 100 ms. */
		}
	}
	// Joined after mu is released, because the loop needs mu to see stopping and finish. A thread
	// cannot join itself, so stop() must not be called from the loop's own callbacks.
	m.thread.join();
}

uint16_t Simulator::port() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->sock.port;
}

Summary Simulator::summary() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->make_summary();
}

bool Simulator::wait_for(const std::function<bool(const Summary &)> &pred, std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lk(impl_->mu);
	// pred runs with mu held, so it has to judge by the summary it gets and not call the
	// simulator. On timeout it is asked once more, and that answer is returned.
	return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->make_summary()); });
}

void Simulator::set_send_hook(std::function<void(const SentEvent &)> hook)
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	impl_->hook = std::move(hook);
}

} // namespace eltasim
