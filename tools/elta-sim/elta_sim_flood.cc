/*
 * The flood: track reports of up to ten tracks (ids 700001...) at a given
 * rate, or as fast as the loop can send them, for a given time once a
 * client is ready; created in the first report, updated, deleted in the
 * last.  At most 256 reports a pass of the loop.
 */
#include "elta_sim_internal.h"

#include <algorithm>
#include <cinttypes>

namespace eltasim {

namespace {

constexpr uint64_t FLOOD_BURST = 256;         /* flood reports per pass of the loop */
constexpr uint32_t FLOOD_FIRST_ID = 700001;

float nonzero(float v)
{
	return v == 0.0f ? 0.01f : v;
}

/* The tracks of flood report `k` of `last`: created first, updated, deleted last. */
std::vector<Track> flood_tracks(uint32_t count, uint64_t k, bool last, uint32_t unix_now)
{
	std::vector<Track> v;
	uint32_t action = k == 0 ? DB_ACTION_CREATE : last ? DB_ACTION_DELETE : DB_ACTION_UPDATE;
	float step = static_cast<float>(k % 10000) * 0.01f;

	for (uint32_t j = 0; j < count; j++) {
		float x = nonzero(300.0f + 40.0f * static_cast<float>(j) + step);
		float y = nonzero(-215.0f + 30.0f * static_cast<float>(j) + step);
		v.push_back(valid_track(FLOOD_FIRST_ID + j, x, y, action, unix_now));
	}
	return v;
}

} // namespace

void Simulator::Impl::run_flood(Clock::time_point now)
{
	if (!flood.active) {
		return;
	}
	if (!flood.res.started) {
		if (!ready(flood.opt.channel)) {
			return;
		}
		flood.res.started = true;
		flood.start = now;
		char rate[64] = "as fast as possible";
		if (flood.opt.rate > 0) {
			snprintf(rate, sizeof(rate), "%g reports/s", flood.opt.rate);
		}
		log("flood: %u tracks per report, %s, for %g s", flood.opt.tracks, rate, flood.opt.seconds);
	}
	double elapsed = seconds_between(flood.start, now);
	if (elapsed >= flood.opt.seconds) {
		finish_flood(now);
		return;
	}
	uint64_t due = FLOOD_BURST;
	if (flood.opt.rate > 0) {
		auto target = static_cast<uint64_t>(elapsed * flood.opt.rate) + 1;
		due = target > flood.attempts ? std::min(target - flood.attempts, FLOOD_BURST) : 0;
	}
	uint32_t unix_now = unix32(wall_now());
	for (uint64_t i = 0; i < due; i++) {
		SendResult r = do_report(flood_tracks(flood.opt.tracks, flood.attempts, false, unix_now),
					 flood.opt.channel, true);
		flood.attempts++;
		if (r.rc != 0) {
			flood.res.send_errors++;
			continue;
		}
		flood.res.sent++;
		flood.res.first_seq = flood.res.first_seq == 0 ? r.ser_num : flood.res.first_seq;
		flood.res.last_seq = r.ser_num;
	}
}

void Simulator::Impl::finish_flood(Clock::time_point now)
{
	SendResult r = do_report(flood_tracks(flood.opt.tracks, flood.attempts, true, unix32(wall_now())),
				 flood.opt.channel, true);
	if (r.rc == 0) {
		flood.res.sent++;
		flood.res.first_seq = flood.res.first_seq == 0 ? r.ser_num : flood.res.first_seq;
		flood.res.last_seq = r.ser_num;
	} else {
		flood.res.send_errors++;
	}
	flood.res.elapsed = seconds_between(flood.start, now);
	flood.res.finished = true;
	flood.active = false;
	log("flood: sent %" PRIu64 " track reports (ser_num %" PRIu32 "..%" PRIu32 ") in %.3f s, %.0f/s, %" PRIu64
	    " send errors",
	    flood.res.sent, flood.res.first_seq, flood.res.last_seq, flood.res.elapsed,
	    flood.res.elapsed > 0 ? static_cast<double>(flood.res.sent) / flood.res.elapsed : 0.0,
	    flood.res.send_errors);
}

/* The next report's time; now when flooding as fast as possible. */
Clock::time_point Simulator::Impl::flood_deadline(Clock::time_point now) const
{
	if (!flood.active || !flood.res.started) {
		return Clock::time_point::max();
	}
	if (flood.opt.rate <= 0) {
		return now;
	}
	return flood.start + to_duration(static_cast<double>(flood.attempts) / flood.opt.rate);
}

/* A new flood, unless one is running: -1 then. */
int Simulator::Impl::begin_flood(const FloodOptions &f)
{
	if (flood.active) {
		return -1;
	}
	flood.opt = f;
	flood.opt.tracks = std::min<uint32_t>(f.tracks, MAX_TRACKS);
	flood.res = FloodResult{};
	flood.attempts = 0;
	flood.active = true;
	return 0;
}

int Simulator::start_flood(const FloodOptions &f)
{
	return impl_->call<int>([this, f] { return impl_->begin_flood(f); }, -1);
}

FloodResult Simulator::flood_result() const
{
	std::lock_guard<std::mutex> lk(impl_->mu);
	return impl_->flood.res;
}

} // namespace eltasim
