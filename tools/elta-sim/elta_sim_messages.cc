/*
 * What the radar sends of its own: status messages (kept for checking
 * their acknowledgements), compass reports, BIT results and track reports
 * with their sequence numbers, the session's start and the scenario's
 * reports on their schedule.
 */
#include "elta_sim_internal.h"

#include <algorithm>
#include <cstring>

namespace eltasim {

namespace {

constexpr size_t STATUS_HISTORY = 256;        /* statuses kept for checking acknowledgements */
constexpr const char *SW_VERSION = "elta-sim 0.1 build 00042"; /* all 24 bytes, no terminator */

/* The first time of a schedule with period `p` that lies after `now`. */
Clock::time_point advance(Clock::time_point t, Clock::duration p, Clock::time_point now)
{
	if (p <= Clock::duration::zero()) {
		return now + MAX_POLL_WAIT;
	}
	if (t > now) {
		return t;
	}
	auto k = (now - t) / p + 1;
	return t + k * p;
}

/* A status with distinct values in every field, so that a field copied from the wrong place shows. */
Status make_status(uint32_t machine_id, uint32_t ser, uint32_t ack_req, const timespec &now)
{
	Status s;
	s.machine_id = machine_id;
	s.crc = 0x5A000000u ^ (ser * 2654435761u);
	s.time_hi_sec = static_cast<uint32_t>(now.tv_sec);
	s.time_lo_sec = static_cast<uint32_t>(now.tv_nsec / 1000);
	s.gps_enable = 1;
	s.ack_req = ack_req;
	s.rdp_state = 3;
	s.smc_ctrl = 1;
	s.tx_switch = 1;
	s.dwell_mode = 2;
	s.wave_form = 8;
	s.frequency_control_center = 10340;
	s.frequency_control_table_index = 4;
	s.frequency_control_sweep_mode = 3;
	s.frequency_spare = 5; /* the acknowledgement must carry 0 */
	s.scan_beam_bgn = 1;
	s.scan_beam_end = 7;
	s.fail_found = 0;
	memcpy(s.sw_version.data(), SW_VERSION, TEXT_VERSION_SIZE);
	return s;
}

} // namespace

/* Scenario time starts with the first track request of the simulator's life. */
void Simulator::Impl::start_session(Clock::time_point arrival)
{
	session.started = true;
	session.start = arrival;
	session.next_report = session.start;
	if (opt.play_scenario) {
		log("session started: scenario \"%s\", %zu targets, %zu faults", scenario.name.c_str(),
		    scenario.targets.size(), scenario.timeline.size());
	} else {
		log("session started (no scenario played)");
	}
}

int Simulator::Impl::do_status(int ack_req, Channel ch)
{
	uint32_t ser = session.status_seq + 1;
	uint32_t req = 0;

	if (ack_req >= 0) {
		req = ack_req != 0 ? 1 : 0;
	} else if (opt.ack_req == AckReqMode::ALTERNATE) {
		req = ser % 2;
	} else {
		req = opt.ack_req == AckReqMode::ONE ? 1 : 0;
	}
	timespec now = wall_now();
	Status s = make_status(opt.machine_id, ser, req, now);
	Bytes m = encode_status_msg(unix32(now), ser, s);
	if (send_msg(ch, m, false, false) != 0) {
		return -1;
	}
	session.status_seq = ser;
	Header h;
	decode_header(m, &h);
	session.recent_statuses.emplace_back(h, s);
	if (session.recent_statuses.size() > STATUS_HISTORY) {
		session.recent_statuses.pop_front();
	}
	sum.statuses_sent++;
	return 0;
}

int Simulator::Impl::do_compass(Channel ch)
{
	return do_compass(ch, static_cast<float>(scenario.lat), static_cast<float>(scenario.lon));
}

int Simulator::Impl::do_compass(Channel ch, float lat, float lon)
{
	timespec now = wall_now();
	tm local{};
	gmtime_r(&now.tv_sec, &local);
	Compass c;
	c.gps_rcvr_status_code = 0;
	c.gps_rcvr_status_description = "3D fix";
	c.gps_rcvr_error_description = "no error";
	c.heading_true = scenario.heading;
	c.heading_magnetic = scenario.heading - 4.5f;
	c.magnetic_variation = 4;
	c.latitude = lat;
	c.longitude = lon;
	c.altitude = scenario.altitude;
	c.gps_exist = 1;
	c.dc_exist = 1;
	c.day = static_cast<uint16_t>(local.tm_mday);
	c.temperature = 31;
	c.field_is_valid = "lat lon alt heading";
	Bytes m = encode_compass_msg(unix32(now), ++session.misc_seq, c);
	if (send_msg(ch, m, false, false) != 0) {
		return -1;
	}
	sum.compass_sent++;
	return 0;
}

int Simulator::Impl::do_bit(const BitResults &b, Channel ch)
{
	Bytes m = encode_bit_results_msg(unix32(wall_now()), ++session.misc_seq, b);

	if (send_msg(ch, m, false, false) != 0) {
		return -1;
	}
	sum.bit_sent++;
	return 0;
}

SendResult Simulator::Impl::do_report(const std::vector<Track> &tracks, Channel ch, bool quiet)
{
	SendResult res;
	TrackReport r;

	r.machine_id = opt.machine_id;
	r.n_tracks = static_cast<uint32_t>(tracks.size());
	r.tracks = tracks;
	uint32_t seq = session.report_seq + 1;
	Bytes m = encode_track_report_msg(unix32(wall_now()), seq, r);
	if (m.empty()) {
		log("a track report holds at most 10 tracks, not %zu", tracks.size());
		return res;
	}
	res.rc = send_msg(ch, m, false, quiet, &res.sent_at);
	if (res.rc != 0) {
		return res;
	}
	session.report_seq = seq;
	res.ser_num = seq;
	(ch == Channel::TCP ? sum.reports_tcp : sum.reports_udp)++;
	sum.tracks_sent += tracks.size();
	return res;
}

void Simulator::Impl::send_scenario_reports(double t)
{
	if (!ready(opt.report_channel)) {
		return;
	}
	std::vector<Track> tracks = player.report_tracks(t, unix32(wall_now()));
	for (size_t i = 0; i < tracks.size(); i += MAX_TRACKS) {
		size_t n = std::min(MAX_TRACKS, tracks.size() - i);
		std::vector<Track> part(tracks.begin() + static_cast<ptrdiff_t>(i),
					tracks.begin() + static_cast<ptrdiff_t>(i + n));
		do_report(part, opt.report_channel, !opt.log_reports);
	}
}

/* Statuses while connected; the scenario's faults and reports once the session started. */
void Simulator::Impl::run_session_timers(Clock::time_point now, bool silent)
{
	if (conn.fd >= 0 && now >= conn.next_status) {
		if (!silent) {
			do_status(-1, Channel::TCP);
		}
		conn.next_status = advance(conn.next_status, to_duration(opt.status_interval), now);
	}
	if (!session.started || !opt.play_scenario) {
		return;
	}
	for (const Fault &f : player.due_faults(seconds_between(session.start, now))) {
		run_fault(f);
	}
	if (now >= session.next_report) {
		if (!silent) {
			send_scenario_reports(seconds_between(session.start, session.next_report));
		}
		session.next_report = advance(session.next_report, to_duration(opt.report_interval), now);
	}
}

Clock::time_point Simulator::Impl::session_deadline() const
{
	Clock::time_point d = Clock::time_point::max();

	if (conn.fd >= 0) {
		d = std::min(d, conn.next_status);
	}
	if (session.started && opt.play_scenario) {
		d = std::min(d, session.next_report);
		double nf = player.next_fault_time();
		if (nf >= 0) {
			d = std::min(d, session.start + to_duration(nf));
		}
	}
	return d;
}

SendResult Simulator::send_track_report(const std::vector<Track> &tracks, Channel ch)
{
	return impl_->call<SendResult>([this, &tracks, ch] { return impl_->do_report(tracks, ch, false); },
				       SendResult{});
}

int Simulator::send_status(int ack_req, Channel ch)
{
	return impl_->call<int>([this, ack_req, ch] { return impl_->do_status(ack_req, ch); }, -1);
}

int Simulator::send_compass(Channel ch)
{
	return impl_->call<int>([this, ch] { return impl_->do_compass(ch); }, -1);
}

int Simulator::send_bit(const BitResults &b, Channel ch)
{
	return impl_->call<int>([this, b, ch] { return impl_->do_bit(b, ch); }, -1);
}

} // namespace eltasim
