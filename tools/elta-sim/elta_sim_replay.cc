/*
 * The replay: captured datagrams' payloads sent as they are, with their
 * original spacing, once a client is ready (statuses go on meanwhile).  At
 * most 256 datagrams a pass of the loop.
 */
#include "elta_sim_internal.h"

#include <cinttypes>

namespace eltasim {

namespace {

constexpr size_t REPLAY_BURST = 256;          /* replayed datagrams per pass */

} // namespace

void Simulator::Impl::run_replay(Clock::time_point now)
{
	const std::vector<Datagram> &v = replay.datagrams;

	if (!replay.active) {
		return;
	}
	if (!replay.res.started) {
		if (!ready(Channel::UDP)) {
			return;
		}
		replay.res.started = true;
		replay.start = now;
		log("replay: %zu datagrams over %.3f s", v.size(), v.empty() ? 0.0 : v.back().ts - v.front().ts);
	}
	for (size_t n = 0; n < REPLAY_BURST && replay.next < v.size(); n++) {
		const Datagram &d = v[replay.next];
		if (replay.start + to_duration(d.ts - v.front().ts) > now) {
			break;
		}
		if (send_msg(Channel::UDP, d.payload, false, false) == 0) {
			replay.res.sent++;
			sum.replayed++;
		} else {
			replay.res.send_errors++;
		}
		replay.next++;
	}
	if (replay.next >= v.size()) {
		replay.active = false;
		replay.res.finished = true;
		log("replay: done, %" PRIu64 " sent, %" PRIu64 " failed", replay.res.sent, replay.res.send_errors);
	}
}

/* The next datagram's time in the capture's spacing. */
Clock::time_point Simulator::Impl::replay_deadline() const
{
	if (!replay.active || !replay.res.started || replay.next >= replay.datagrams.size()) {
		return Clock::time_point::max();
	}
	const std::vector<Datagram> &v = replay.datagrams;
	return replay.start + to_duration(v[replay.next].ts - v.front().ts);
}

/* A new replay, unless one is running: -1 then. */
int Simulator::Impl::begin_replay(std::vector<Datagram> *datagrams)
{
	if (replay.active) {
		return -1;
	}
	replay.datagrams = std::move(*datagrams);
	replay.next = 0;
	replay.res = ReplayResult{};
	replay.active = true;
	return 0;
}

int Simulator::start_replay(std::vector<Datagram> datagrams)
{
	return impl_->call<int>([this, &datagrams] { return impl_->begin_replay(&datagrams); }, -1);
}

ReplayResult Simulator::replay_result() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->replay.res;
}

} // namespace eltasim
