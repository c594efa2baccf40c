/*
 * Faults: the messages a misbehaving radar sends (reports with wrong sizes
 * or counts, invalid or non-finite tracks, unknown codes, garbage, short
 * datagrams, a foreign sender) and the faults that last (silence, a
 * refusal of new connections), run from the scenario's timeline or by
 * inject().  A refusal closes the listener and listens again on the same
 * port when it ends (or, in the accept-and-close mode, keeps listening and
 * closes each new connection).
 */
#include "elta_sim_internal.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace eltasim {

namespace {

constexpr auto REOPEN_RETRY = std::chrono::milliseconds(100);
constexpr auto REOPEN_GIVE_UP = std::chrono::seconds(5);
constexpr uint32_t FOREIGN_TRACK_ID = 800001;
constexpr uint32_t OVERSIZE_TRACK_ID = 800002;
constexpr uint32_t TOO_MANY_FIRST_ID = 800100;
constexpr uint32_t INVALID_FIRST_ID = 900001;
constexpr uint32_t NONFINITE_FIRST_ID = 900101;
constexpr uint32_t OVERSIZE_SIZE = 1600;
constexpr uint32_t DEFAULT_SHORT_LENGTH = 10;
constexpr uint32_t DEFAULT_GARBAGE_LENGTH = 64;
constexpr size_t UNKNOWN_BODY_SIZE = 16;

/* Seven tracks, each breaking exactly one validity rule and keeping the others. */
std::vector<Track> invalid_tracks(uint32_t unix_now)
{
	std::vector<Track> v;
	for (uint32_t i = 0; i < 7; i++) {
		v.push_back(valid_track(INVALID_FIRST_ID + i, 400.0f + 10.0f * static_cast<float>(i), 200.0f,
					DB_ACTION_CREATE, unix_now));
	}
	v[0].db_action = DB_ACTION_NONE;
	v[1].db_action = 4;
	v[2].db_state = 6;
	v[3].type = 3;
	v[4].trg_type = 4;
	v[5].x_position = -0.0f;
	v[6].y_position = 0.0f;
	return v;
}

/* Tracks valid in every field but a coordinate: NaN, infinite, or far off the Earth (1e38 m). */
std::vector<Track> nonfinite_tracks(uint32_t unix_now)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	const float coords[][2] = {{nan, 200.0f}, {400.0f, nan}, {inf, 200.0f}, {400.0f, -inf}, {1e38f, 1e38f}};
	std::vector<Track> v;

	for (uint32_t i = 0; i < std::size(coords); i++) {
		v.push_back(valid_track(NONFINITE_FIRST_ID + i, coords[i][0], coords[i][1], DB_ACTION_CREATE, unix_now));
	}
	return v;
}

/* One line saying what a fault does, for the log. */
std::string describe_fault(const Fault &f)
{
	const char *ch = f.channel == Channel::TCP ? "TCP" : "UDP";
	char what[160];

	switch (f.kind) {
	case FaultKind::SILENCE:
		snprintf(what, sizeof(what), "silence for %g s", f.seconds);
		break;
	case FaultKind::REFUSE:
		snprintf(what, sizeof(what), "refuse for %g s (%s)", f.seconds,
			 f.accept_and_close ? "accept and close" : "listener closed");
		break;
	case FaultKind::SHORT:
		snprintf(what, sizeof(what), "short, %u bytes on UDP", f.length != 0 ? f.length : DEFAULT_SHORT_LENGTH);
		break;
	case FaultKind::GARBAGE:
		snprintf(what, sizeof(what), "garbage, %u bytes on %s", f.length != 0 ? f.length : DEFAULT_GARBAGE_LENGTH, ch);
		break;
	case FaultKind::UNKNOWN_CODE:
		snprintf(what, sizeof(what), "unknown-code 0x%08x on %s", f.code, ch);
		break;
	case FaultKind::TOO_MANY_TRACKS:
		snprintf(what, sizeof(what), "too-many-tracks, n_tracks %u on %s", f.n_tracks, ch);
		break;
	case FaultKind::FOREIGN_SENDER:
		snprintf(what, sizeof(what), "foreign-sender, %u datagrams from %s", f.count, FOREIGN_ADDRESS);
		break;
	case FaultKind::INVALID_TRACKS:
	case FaultKind::NONFINITE_TRACKS:
	case FaultKind::NONFINITE_COMPASS:
	case FaultKind::COMPASS:
	case FaultKind::BIT:
	case FaultKind::STATUS:
		snprintf(what, sizeof(what), "%s on %s", fault_name(f.kind), ch);
		break;
	default:
		snprintf(what, sizeof(what), "%s", fault_name(f.kind));
		break;
	}
	return what;
}

} // namespace

/* A track that passes every validity rule, for the fault and flood reports. */
Track valid_track(uint32_t id, float x, float y, uint32_t action, uint32_t unix_now)
{
	return Track{.id_target = id, .creation_time = unix_now, .time = unix_now, .x_position = x, .y_position = y,
		     .x_position_acuracy = 1.5f, .y_position_acuracy = 1.5f, .db_action = action, .db_state = 1,
		     .type = 0, .type_confidence = 1, .SNR_mean = 12.0f, .consistency = 1, .trg_type = 2,
		     .ATR_confidency = 0.5f};
}

/* A report sent as a fault: ser_num 0, `n_tracks` as given, optionally a wrong size field. */
int Simulator::Impl::do_fault_report(const std::vector<Track> &tracks, uint32_t n_tracks, Channel ch,
				     bool foreign, uint32_t size_field)
{
	TrackReport r;

	r.machine_id = opt.machine_id;
	r.n_tracks = n_tracks;
	r.tracks = tracks;
	Bytes m = encode_track_report_msg(unix32(wall_now()), 0, r);
	if (size_field != 0) {
		set_header_size(m, size_field);
	}
	return send_msg(ch, m, foreign, false);
}

int Simulator::Impl::start_refusal(const Fault &f)
{
	Clock::time_point now = Clock::now();

	faults.refusing = true;
	faults.refuse_accept_close = f.accept_and_close;
	faults.refuse_until = now + to_duration(f.seconds);
	faults.refuse_give_up = faults.refuse_until + REOPEN_GIVE_UP;
	if (!f.accept_and_close && sock.listen_fd >= 0) {
		close(sock.listen_fd);
		sock.listen_fd = -1;
	}
	return 0;
}

void Simulator::Impl::end_refusal(Clock::time_point now)
{
	if (sock.listen_fd < 0 && open_listener() != 0) {
		if (now >= faults.refuse_give_up) {
			faults.refusing = false;
			log("error: cannot listen again on port %u; no more connections", sock.port);
			return;
		}
		faults.refuse_until = now + REOPEN_RETRY;
		return;
	}
	faults.refusing = false;
	log("accepting connections again on port %u", sock.port);
}

/* Says when a silence is over and ends a refusal that is due. */
void Simulator::Impl::run_fault_timers(Clock::time_point now, bool silent)
{
	if (faults.silence_logged && !silent) {
		faults.silence_logged = false;
		log("silence over");
	}
	if (faults.refusing && now >= faults.refuse_until) {
		end_refusal(now);
	}
}

Clock::time_point Simulator::Impl::fault_deadline() const
{
	return faults.refusing ? faults.refuse_until : Clock::time_point::max();
}

/* `count` valid reports from the foreign address, quiet but for the fault's own lines. */
int Simulator::Impl::send_foreign_reports(const Fault &f, uint32_t now)
{
	TrackReport r;
	r.machine_id = opt.machine_id;
	r.n_tracks = 1;
	r.tracks = {valid_track(FOREIGN_TRACK_ID, 500.0f, 500.0f, DB_ACTION_CREATE, now)};
	Bytes m = encode_track_report_msg(now, 0, r);
	uint32_t count = std::clamp<uint32_t>(f.count, 1, MAX_FOREIGN_COUNT);
	uint32_t sent = 0;

	/* A line per datagram would drown the log. */
	for (uint32_t i = 0; i < count; i++) {
		if (send_msg(Channel::UDP, m, true, count > 1) == 0) {
			sent++;
		}
	}
	if (count > 1) {
		log("foreign-sender: %u of %u datagrams sent", sent, count);
	}
	return sent > 0 ? 0 : -1;
}

/* The faults that are one malformed or unexpected message. */
int Simulator::Impl::send_fault_message(const Fault &f, uint32_t now)
{
	std::vector<Track> tracks;
	Bytes m;

	switch (f.kind) {
	case FaultKind::OVERSIZE:
		return do_fault_report({valid_track(OVERSIZE_TRACK_ID, 510.0f, 490.0f, DB_ACTION_CREATE, now)}, 1,
				       Channel::UDP, false, OVERSIZE_SIZE);
	case FaultKind::SHORT:
		m = encode_message(MSG_TRACK_REPORT, now, 0, {});
		m.resize(std::min<uint32_t>(f.length != 0 ? f.length : DEFAULT_SHORT_LENGTH, HEADER_SIZE - 1));
		return send_msg(Channel::UDP, m, false, false);
	case FaultKind::TOO_MANY_TRACKS:
		for (uint32_t i = 0; i < MAX_TRACKS; i++) {
			tracks.push_back(valid_track(TOO_MANY_FIRST_ID + i, 300.0f + 20.0f * static_cast<float>(i),
						     -300.0f, DB_ACTION_CREATE, now));
		}
		return do_fault_report(tracks, f.n_tracks, f.channel, false, 0);
	case FaultKind::UNKNOWN_CODE:
		return send_msg(f.channel, encode_message(f.code, now, 0, std::array<uint8_t, UNKNOWN_BODY_SIZE>{}), false,
				false);
	case FaultKind::INVALID_TRACKS:
	case FaultKind::NONFINITE_TRACKS:
		tracks = f.kind == FaultKind::INVALID_TRACKS ? invalid_tracks(now) : nonfinite_tracks(now);
		return do_fault_report(tracks, static_cast<uint32_t>(tracks.size()), f.channel, false, 0);
	case FaultKind::GARBAGE:
		m.resize(std::min<size_t>(f.length != 0 ? f.length : DEFAULT_GARBAGE_LENGTH, MAX_DATAGRAM_SIZE));
		for (uint8_t &b : m) {
			b = static_cast<uint8_t>(faults.rng() & 0xff);
		}
		return send_msg(f.channel, m, false, false);
	default:
		return -1;
	}
}

int Simulator::Impl::run_fault(const Fault &f)
{
	uint32_t now = unix32(wall_now());

	sum.faults++;
	log("fault: %s", describe_fault(f).c_str());
	switch (f.kind) {
	case FaultKind::SILENCE:
		faults.silent_until = std::max(faults.silent_until, Clock::now() + to_duration(f.seconds));
		faults.silence_logged = true;
		return 0;
	case FaultKind::DROP:
		if (conn.fd < 0) {
			log("no connection to drop");
			return -1;
		}
		close_connection("dropped (fault)");
		return 0;
	case FaultKind::REFUSE:
		return start_refusal(f);
	case FaultKind::FOREIGN_SENDER:
		return send_foreign_reports(f, now);
	case FaultKind::OVERSIZE:
	case FaultKind::SHORT:
	case FaultKind::TOO_MANY_TRACKS:
	case FaultKind::UNKNOWN_CODE:
	case FaultKind::INVALID_TRACKS:
	case FaultKind::NONFINITE_TRACKS:
	case FaultKind::GARBAGE:
		return send_fault_message(f, now);
	case FaultKind::NONFINITE_COMPASS:
		return do_compass(f.channel, std::numeric_limits<float>::quiet_NaN(),
				  std::numeric_limits<float>::infinity());
	case FaultKind::COMPASS:
		return do_compass(f.channel);
	case FaultKind::BIT:
		return do_bit(BitResults{}, f.channel);
	case FaultKind::STATUS:
		return do_status(f.ack_req, f.channel);
	}
	return -1;
}

int Simulator::inject(const Fault &f)
{
	return impl_->call<int>([this, f] { return impl_->run_fault(f); }, -1);
}

} // namespace eltasim
