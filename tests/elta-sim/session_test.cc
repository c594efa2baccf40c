/*
 * The simulator against a minimal client written here: handshake, statuses
 * and their acknowledgements, track reports, every fault switch, flood and
 * replay.  All on loopback with ephemeral ports; every wait has a deadline.
 */
#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "elta_sim.h"
#include "support.h"
#include "test_client.h"

namespace {

using namespace eltasim;
using namespace std::chrono_literals;
using simtest::Incoming;
using simtest::TestClient;

std::span<const uint8_t> body_of(const Incoming &m)
{
	// A view into m.bytes, not a copy: the message has to outlive it and must hold at least
	// HEADER_SIZE bytes, or the offset lies outside the span.
	return std::span<const uint8_t>(m.bytes).subspan(HEADER_SIZE);
}

bool is_code(const Incoming &m, uint32_t code)
{
	// has_header is tested first, so the header fields count only for a message that had one.
	return m.has_header && m.hdr.code == code;
}

double seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

// Owns one simulator and one client per test and checks that the pair leaves no descriptor open.
// The log and send callbacks write into members of the fixture, so the simulator has to be gone
// before those members are.
class EltaSimSession : public ::testing::Test {
protected:
	// The baseline is taken before the test body opens any socket; TearDown compares against it.
	void SetUp() override { fds_before_ = ozra_test::open_fd_count(); }

	// The order matters: stop the simulator, print its log if the test failed, destroy it, close
	// the client, and only then count descriptors. Counting earlier would report sockets that are
	// still due to be closed.
	void TearDown() override
	{
		// A test that never calls start() leaves sim_ null.
		if (sim_ != nullptr) {
			sim_->stop();
		}
		if (HasFailure()) {
			std::lock_guard<std::mutex> lk(log_mu_);
			for (const std::string &l : log_) {
				printf("sim: %s\n", l.c_str());
			}
		}
		sim_.reset();
		client_.close_all();
		EXPECT_EQ(ozra_test::open_fd_count(), fds_before_) << "a descriptor was left open";
	}

	/* Nothing periodic but what a test asks for. */
	static Options quiet_options()
	{
		Options o;
		// In seconds, far longer than any test here runs, so no periodic status gets between the
		// messages a test waits for.
		o.status_interval = 1000;
		o.report_interval = 0.05;
		// Otherwise a compass message would follow the handshake and be taken for the first answer
		// to an injected fault.
		o.compass_after_handshake = false;
		return o;
	}

	// Replaces any log callback in the options with one that collects lines for logged() and
	// TearDown. ASSERT macros need a function returning void, so a failure shows up as a test
	// failure and not as a result.
	void start(Options o, Scenario s = Scenario{})
	{
		o.log = [this](const std::string &line) {
			// Lines can arrive from the simulator's thread while the test reads log_, hence the
			// lock.
			std::lock_guard<std::mutex> lk(log_mu_);
			log_.push_back(line);
		};
		// Assigning destroys the simulator of an earlier round. Tests that start several in turn
		// stop the old one first.
		sim_ = std::make_unique<Simulator>(std::move(o), std::move(s));
		ASSERT_EQ(sim_->start(), 0);
		ASSERT_NE(sim_->port(), 0);
	}

	/* Connects, sends control and track request, waits until the simulator saw both. */
	void connect_and_handshake()
	{
		ASSERT_EQ(client_.connect_to(sim_->port()), 0);
		ASSERT_EQ(client_.handshake(), 0);
		// A handshake that returns 0 on the client's side does not yet mean the simulator has
		// processed it. Without this wait an inject() right after could find no UDP address and
		// return -1.
		ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return s.session_ready && s.udp_port != 0; }, 3s));
	}

	/* Records every message sent into sent_ (which outlives the simulator's thread). */
	void record_sends()
	{
		// Called after start(), so the list holds just what is sent from then on; tests that count
		// events set the hook right before the sends they measure.
		sim_->set_send_hook([this](const SentEvent &e) {
			std::lock_guard<std::mutex> lk(sent_mu_);
			sent_.push_back(e);
		});
	}

	std::vector<SentEvent> sent_events()
	{
		// Returns a copy made under the lock, so the caller can walk it while the hook goes on
		// appending.
		std::lock_guard<std::mutex> lk(sent_mu_);
		return sent_;
	}

	bool logged(const std::string &needle)
	{
		std::lock_guard<std::mutex> lk(log_mu_);
		for (const std::string &l : log_) {
			if (l.find(needle) != std::string::npos) {
				return true;
			}
		}
		return false;
	}

	// Members are destroyed in reverse order, so sim_ would go last, after the mutexes and vectors
	// its callbacks use. TearDown resets it explicitly before that can happen.
	std::unique_ptr<Simulator> sim_;
	TestClient client_;
	size_t fds_before_ = 0;
	// Guards log_; sent_mu_ does the same for sent_. No function here holds both.
	std::mutex log_mu_;
	std::vector<std::string> log_;
	std::mutex sent_mu_;
	std::vector<SentEvent> sent_;
};

// Builds n targets with ids 1 to n, spaced 10 apart in x: the twelfth has id 12 and starts at x =
// 210. Starting coordinates are kept away from 0, which would make a track invalid.
Scenario crowd(size_t n, double lifetime)
{
	Scenario s;
	s.lat = 31.5;
	s.lon = 34.5;
	for (size_t i = 0; i < n; i++) {
		TargetScript t;
		t.id = static_cast<uint32_t>(i + 1);
		t.lifetime = lifetime;
		t.x = 100.0 + 10.0 * static_cast<double>(i);
		t.y = 50;
		t.vx = 1;
		s.targets.push_back(t);
	}
	return s;
}

// Runs a whole session with the default options except for shorter intervals, collects everything
// until each part has been seen, and only then checks it. Collecting first keeps the checks
// independent of how TCP and UDP messages interleave.
TEST_F(EltaSimSession, HandshakeStatusesAcksAndReports)
{
	Options o;
	o.status_interval = 0.1;
	o.report_interval = 0.05;
	// A lifetime of 0.12 s spans two report intervals of 0.05 s, so the targets can be created,
	// updated and deleted within a short run.
	start(o, crowd(12, 0.12));
	connect_and_handshake();

	std::vector<ControlRecord> controls = sim_->controls();
	ASSERT_EQ(controls.size(), 1u);
	EXPECT_EQ(controls[0].udp_host, "127.0.0.1");
	EXPECT_TRUE(controls[0].udp_accepted);
	EXPECT_EQ(controls[0].body.in_port, client_.udp_port());
	EXPECT_EQ(controls[0].rx.connection, 1u);
	EXPECT_GT(controls[0].rx.wall.tv_sec, 0);
	ASSERT_EQ(sim_->track_requests().size(), 1u);
	EXPECT_EQ(sim_->track_requests()[0].body.db_refresh, 1u);
	EXPECT_EQ(sim_->summary().udp_port, client_.udp_port());

	std::vector<Incoming> reports, statuses;
	std::optional<Incoming> compass;
	std::map<uint32_t, std::vector<uint32_t>> actions; /* id -> db_action in order */
	std::optional<Incoming> status_without_ack_req;
	auto deadline = Clock::now() + 5s;
	// Goes on until twelve ids, three statuses and a compass message are there and the last action
	// of each id is a delete. The size test is needed as well, because all_of is true for an empty
	// map.
	while (Clock::now() < deadline && (actions.size() < 12 || statuses.size() < 3 || !compass ||
					   !std::all_of(actions.begin(), actions.end(), [](const auto &a) {
						   return a.second.back() == DB_ACTION_DELETE;
					   }))) {
		// The short timeout brings the loop back to its deadline even when nothing arrives.
		std::optional<Incoming> m = client_.next(200ms);
		if (!m) {
			continue;
		}
		if (is_code(*m, MSG_DIGITAL_COMPASS_RESULTS)) {
			compass = m;
		} else if (is_code(*m, MSG_SYS_STATUS)) {
			statuses.push_back(*m);
		} else if (is_code(*m, MSG_TRACK_REPORT)) {
			reports.push_back(*m);
			TrackReport r;
			ASSERT_EQ(decode_track_report(body_of(*m), &r), 0);
			for (const Track &t : r.tracks) {
				actions[t.id_target].push_back(t.db_action);
			}
		}
	}

	ASSERT_TRUE(compass.has_value());
	EXPECT_EQ(compass->channel, Channel::TCP);
	float lat = 0, lon = 0, alt = 0;
	ASSERT_EQ(decode_compass_position(body_of(*compass), &lat, &lon, &alt), 0);
	EXPECT_FLOAT_EQ(lat, 31.5f);
	EXPECT_FLOAT_EQ(lon, 34.5f);

	ASSERT_GE(statuses.size(), 3u);
	for (const Incoming &s : statuses) {
		Status st;
		ASSERT_EQ(decode_status(body_of(s), &st), 0);
		EXPECT_EQ(s.channel, Channel::TCP);
		// Odd serial numbers ask for an acknowledgement and even ones do not: 1 gives 1, 2 gives
		// 0, 3 gives 1.
		EXPECT_EQ(st.ack_req, s.hdr.ser_num % 2) << "alternating, 1 first";
		// Kept for the wrong acknowledgement further down, where copying this 0 has to count as a
		// mismatch.
		if (st.ack_req == 0) {
			status_without_ack_req = s;
		}
	}

	ASSERT_GE(reports.size(), 3u);
	for (size_t i = 0; i < reports.size(); i++) {
		EXPECT_EQ(reports[i].channel, Channel::UDP);
		EXPECT_EQ(reports[i].src, "127.0.0.1");
		// The size is the same for ten tracks and for two: unused track slots are sent too.
		EXPECT_EQ(reports[i].bytes.size(), 908u);
		// Statuses go out in between on TCP, yet take no number from this sequence, or a gap would
		// show here.
		EXPECT_EQ(reports[i].hdr.ser_num, i + 1) << "one sequence, no gap";
	}
	TrackReport first, second;
	ASSERT_EQ(decode_track_report(body_of(reports[0]), &first), 0);
	ASSERT_EQ(decode_track_report(body_of(reports[1]), &second), 0);
	EXPECT_EQ(first.n_tracks, 10u) << "twelve targets make a report of ten and one of two";
	EXPECT_EQ(second.n_tracks, 2u);
	ASSERT_EQ(actions.size(), 12u);
	for (const auto &[id, seq] : actions) {
		ASSERT_GE(seq.size(), 2u) << "target " << id;
		EXPECT_EQ(seq.front(), DB_ACTION_CREATE) << "target " << id;
		EXPECT_EQ(seq.back(), DB_ACTION_DELETE) << "target " << id;
		// Checks what lies between the first and last action. Writing i + 1 < size() avoids a
		// subtraction on an unsigned size; with just two actions the loop does not run.
		for (size_t i = 1; i + 1 < seq.size(); i++) {
			EXPECT_EQ(seq[i], DB_ACTION_UPDATE) << "target " << id;
		}
	}

	/* Every correct acknowledgement passes; one that copies ack_req and frequency_spare does not. */
	size_t answered = statuses.size();
	// More statuses may be sent and answered after the loop ended, so the number collected is a
	// lower bound.
	ASSERT_TRUE(sim_->wait_for([&](const Summary &s) { return s.acks >= answered; }, 3s));
	// Has to be read before the wrong acknowledgement goes out, which raises this count to 1.
	EXPECT_EQ(sim_->summary().acks_mismatched, 0u);
	ASSERT_TRUE(status_without_ack_req.has_value());
	Status st;
	ASSERT_EQ(decode_status(body_of(*status_without_ack_req), &st), 0);
	// Time and serial number are those of the real status, so the acknowledgement can be matched
	// to it and just the body fields differ.
	ASSERT_EQ(client_.send_tcp(encode_ack_msg(status_without_ack_req->hdr.time, status_without_ack_req->hdr.ser_num, st)), 0);
	ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return s.acks_mismatched == 1; }, 3s));
	std::vector<AckRecord> acks = sim_->acks();
	auto bad = std::find_if(acks.begin(), acks.end(), [](const AckRecord &a) { return !a.mismatches.empty(); });
	ASSERT_NE(bad, acks.end());
	// Compares the whole list, so an extra field reported as wrong fails the test as well.
	EXPECT_EQ(bad->mismatches, (std::vector<std::string>{"ack_req", "frequency_spare"}));
}

TEST_F(EltaSimSession, ReportsGoOnTcpWhenAsked)
{
	Options o = quiet_options();
	o.report_channel = Channel::TCP;
	start(o, crowd(1, 10));
	connect_and_handshake();

	std::optional<Incoming> m = client_.next_where(3s, [](const Incoming &i) { return is_code(i, MSG_TRACK_REPORT); });
	ASSERT_TRUE(m.has_value());
	EXPECT_EQ(m->channel, Channel::TCP);
	Summary s = sim_->summary();
	// Reports keep coming while the test reads the summary, so the TCP count is a minimum, while
	// the UDP count must be exactly 0.
	EXPECT_GE(s.reports_tcp, 1u);
	EXPECT_EQ(s.reports_udp, 0u);
}

/* Which validity rules a track breaks: 1 db_action, 2 db_state, 3 type, 4 trg_type, 5 a zero coordinate. */
std::set<int> broken_rules(const Track &t)
{
	// Collects all broken rules instead of stopping at the first, so that a caller can tell a
	// track breaking one rule from a track breaking several.
	std::set<int> r;
	if (t.db_action < 1 || t.db_action > 3) {
		r.insert(1);
	}
	if (t.db_state > 5) {
		r.insert(2);
	}
	if (t.type > 2) {
		r.insert(3);
	}
	if (t.trg_type > 3) {
		r.insert(4);
	}
	// The comparison is also true for negative zero, which one of the invalid tracks uses.
	if (t.x_position == 0.0f || t.y_position == 0.0f) {
		r.insert(5);
	}
	return r;
}

/* One valid track of a report, by id. */
void expect_single_valid_track(const Incoming &m, uint32_t id)
{
	TrackReport r;
	ASSERT_EQ(decode_track_report(body_of(m), &r), 0);
	// Stops before tracks[0] is read from an empty report.
	ASSERT_EQ(r.n_tracks, 1u);
	EXPECT_EQ(r.tracks[0].id_target, id);
	EXPECT_TRUE(broken_rules(r.tracks[0]).empty());
}

// Injects one fault after the other into a single session and hands the next message the client
// receives to that case's check. This works because each fault in the table sends one message and
// nothing else is being sent.
TEST_F(EltaSimSession, MessageFaultsSendWhatTheyClaim)
{
	struct Case {
		const char *name;
		Fault fault;
		Channel channel;
		// Looks at the content; the loop has already compared the channel.
		std::function<void(const Incoming &)> check;
	};
	// Fields a case does not name keep the defaults of Fault, so these cases also cover a fault
	// injected with nothing but its kind.
	const Case cases[] = {
		{.name = "foreign sender",
		 .fault = {.kind = FaultKind::FOREIGN_SENDER},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 EXPECT_EQ(m.src, "127.0.0.2");
				 EXPECT_EQ(m.hdr.ser_num, 0u) << "faults take no sequence number";
				 expect_single_valid_track(m, 800001);
			 }},
		{.name = "oversize",
		 .fault = {.kind = FaultKind::OVERSIZE},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 EXPECT_EQ(m.src, "127.0.0.1");
				 // The header claims 1600 bytes while the datagram has 908, so a receiver that
				 // believes the size field would read past the data.
				 EXPECT_EQ(m.hdr.size, 1600u);
				 EXPECT_EQ(m.bytes.size(), 908u);
				 expect_single_valid_track(m, 800002);
			 }},
		{.name = "short",
		 .fault = {.kind = FaultKind::SHORT, .length = 10},
		 .channel = Channel::UDP,
		 .check = [](const Incoming &m) { EXPECT_EQ(m.bytes.size(), 10u); }},
		{.name = "too many tracks",
		 .fault = {.kind = FaultKind::TOO_MANY_TRACKS, .n_tracks = 11},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 ASSERT_TRUE(is_code(m, MSG_TRACK_REPORT));
				 EXPECT_EQ(m.bytes.size(), 908u);
				 TrackReport r;
				 ASSERT_EQ(decode_track_report(body_of(m), &r), 0);
				 // 11 is the count the message claims, but the body has room for ten tracks and
				 // the decoder returns those. n_tracks must therefore not be used as a bound for
				 // indexing tracks.
				 EXPECT_EQ(r.n_tracks, 11u);
				 ASSERT_EQ(r.tracks.size(), 10u);
				 for (const Track &t : r.tracks) {
					 EXPECT_TRUE(broken_rules(t).empty());
				 }
			 }},
		{.name = "unknown code on UDP",
		 .fault = {.kind = FaultKind::UNKNOWN_CODE, .code = 0xCEF000AB, .channel = Channel::UDP},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 EXPECT_EQ(m.hdr.code, 0xCEF000ABu);
				 // Size and length agree, so the code is the one thing wrong with this message.
				 EXPECT_EQ(m.hdr.size, m.bytes.size());
			 }},
		{.name = "unknown code on TCP",
		 .fault = {.kind = FaultKind::UNKNOWN_CODE, .code = 0x12345678, .channel = Channel::TCP},
		 .channel = Channel::TCP,
		 .check = [](const Incoming &m) { EXPECT_EQ(m.hdr.code, 0x12345678u); }},
		{.name = "invalid tracks",
		 .fault = {.kind = FaultKind::INVALID_TRACKS},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 TrackReport r;
				 ASSERT_EQ(decode_track_report(body_of(m), &r), 0);
				 // Seven tracks share five rules, so at least one rule is broken in more than one
				 // way.
				 ASSERT_EQ(r.n_tracks, 7u);
				 std::set<int> all;
				 for (const Track &t : r.tracks) {
					 std::set<int> b = broken_rules(t);
					 // One broken rule per track means that a receiver which misses a check lets
					 // through exactly the tracks meant for that check.
					 EXPECT_EQ(b.size(), 1u) << "track " << t.id_target << " breaks one rule";
					 all.insert(b.begin(), b.end());
				 }
				 EXPECT_EQ(all, (std::set<int>{1, 2, 3, 4, 5})) << "every rule is broken once";
				 // Negative zero compares equal to 0, so the sign bit is the one way to tell it
				 // from a plain zero.
				 EXPECT_TRUE(std::signbit(r.tracks[5].x_position)) << "negative zero";
			 }},
		{.name = "garbage on UDP",
		 .fault = {.kind = FaultKind::GARBAGE, .length = 100, .channel = Channel::UDP},
		 .channel = Channel::UDP,
		 .check = [](const Incoming &m) { EXPECT_EQ(m.bytes.size(), 100u); }},
		{.name = "compass on UDP",
		 .fault = {.kind = FaultKind::COMPASS, .channel = Channel::UDP},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 float lat = 0, lon = 0, alt = 0;
				 ASSERT_EQ(decode_compass_position(body_of(m), &lat, &lon, &alt), 0);
				 // The session runs an empty scenario, so these are the default coordinates of
				 // Scenario.
				 EXPECT_FLOAT_EQ(lat, 32.0f);
				 EXPECT_FLOAT_EQ(lon, 35.0f);
			 }},
		{.name = "bit",
		 .fault = {.kind = FaultKind::BIT, .channel = Channel::TCP},
		 .channel = Channel::TCP,
		 .check =
			 [](const Incoming &m) {
				 EXPECT_EQ(m.hdr.code, MSG_BIT_RESULTS);
				 EXPECT_EQ(m.hdr.size, 80u);
			 }},
		{.name = "status without ack_req",
		 .fault = {.kind = FaultKind::STATUS, .channel = Channel::UDP, .ack_req = 0},
		 .channel = Channel::UDP,
		 .check =
			 [](const Incoming &m) {
				 Status s;
				 ASSERT_TRUE(is_code(m, MSG_SYS_STATUS));
				 ASSERT_EQ(decode_status(body_of(m), &s), 0);
				 EXPECT_EQ(s.ack_req, 0u);
			 }},
	};
	// Quiet options and no targets: whatever arrives after the handshake was injected.
	start(quiet_options());
	connect_and_handshake();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(sim_->inject(c.fault), 0);
		std::optional<Incoming> m = client_.next(2s);
		ASSERT_TRUE(m.has_value());
		EXPECT_EQ(m->channel, c.channel);
		c.check(*m);
	}
	EXPECT_EQ(sim_->summary().faults, std::size(cases));
	EXPECT_EQ(sim_->summary().reports_udp, 0u) << "fault reports are not counted as reports";
	// The table holds a single status, and the client answered it although it came with ack_req 0
	// and on UDP.
	ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return s.acks == 1; }, 2s)) << "the UDP status was answered";
	EXPECT_EQ(sim_->summary().acks_mismatched, 0u);
}

TEST_F(EltaSimSession, GarbageIsSeededAndSized)
{
	// Each call runs a full session of its own, so the random generator starts from the seed
	// again.
	auto garbage = [this](uint32_t seed) {
		Options o = quiet_options();
		o.seed = seed;
		start(o);
		connect_and_handshake();
		Bytes out;
		EXPECT_EQ(sim_->inject(Fault{.kind = FaultKind::GARBAGE, .length = 64, .channel = Channel::TCP}), 0);
		// Read as raw bytes, because garbage has no usable header from which to take a message
		// length.
		std::optional<Bytes> b = client_.read_tcp_raw(64, 2s);
		EXPECT_TRUE(b.has_value());
		// Both ends are closed so that the next call begins with a new simulator and a new
		// connection.
		sim_->stop();
		client_.close_tcp();
		// If the read failed, an empty result is returned, and the comparisons below run without
		// touching an empty optional.
		return b.value_or(Bytes{});
	};
	Bytes a = garbage(7);
	Bytes b = garbage(7);
	Bytes c = garbage(8);
	EXPECT_EQ(a.size(), 64u);
	EXPECT_EQ(a, b) << "the same seed gives the same bytes";
	EXPECT_NE(a, c);
}

TEST_F(EltaSimSession, DroppedConnectionIsReplacedByTheNext)
{
	start(quiet_options());
	connect_and_handshake();

	ASSERT_EQ(sim_->inject(Fault{.kind = FaultKind::DROP}), 0);
	// Waiting until the client sees the close makes sure that the drop has taken effect before the
	// summary is read.
	EXPECT_TRUE(client_.tcp_closed_by_peer(2s));
	EXPECT_FALSE(sim_->summary().connected);
	EXPECT_EQ(sim_->inject(Fault{.kind = FaultKind::DROP}), -1) << "nothing left to drop";

	// The listener outlives the dropped connection, so the same port serves the next one.
	connect_and_handshake();
	Summary s = sim_->summary();
	EXPECT_EQ(s.connections, 2u);
	EXPECT_EQ(s.disconnects, 1u);
	std::vector<ControlRecord> controls = sim_->controls();
	// Control records are kept across connections; the connection number tells them apart.
	ASSERT_EQ(controls.size(), 2u);
	EXPECT_EQ(controls[1].rx.connection, 2u);
}

// Runs both kinds of refusal: with the listener closed the connect itself fails, with
// accept-and-close it succeeds and the connection ends at once.
TEST_F(EltaSimSession, RefusalRejectsConnectionsForItsTime)
{
	for (bool accept_and_close : {false, true}) {
		SCOPED_TRACE(accept_and_close ? "accept and close" : "listener closed");
		start(quiet_options());
		uint16_t port = sim_->port();
		// Taken before the fault is injected, so the elapsed time covers the whole refusal.
		auto begin = Clock::now();
		ASSERT_EQ(sim_->inject(Fault{.kind = FaultKind::REFUSE, .seconds = 0.5,
					     .accept_and_close = accept_and_close}),
			  0);
		if (accept_and_close) {
			ASSERT_EQ(client_.connect_to(port), 0);
			EXPECT_TRUE(client_.tcp_closed_by_peer(2s));
		} else {
			EXPECT_EQ(client_.connect_to(port), -1);
			EXPECT_EQ(client_.last_errno(), ECONNREFUSED);
		}
		/* Retry until the refusal is over; the same port takes connections again. */
		bool connected = false;
		// At most 60 tries with 50 ms between them, at least 3 s in all against a refusal of 0.5
		// s.
		for (int i = 0; i < 60 && !connected; i++) {
			std::this_thread::sleep_for(50ms);
			if (client_.connect_to(port) == 0 && client_.handshake() == 0) {
				// While connections are accepted and closed, connect and even the sends of the
				// handshake can succeed on the client's side. Only a session the simulator reports
				// as ready proves that the refusal is over.
				connected = sim_->wait_for([](const Summary &s) { return s.session_ready; }, 300ms);
			}
		}
		EXPECT_TRUE(connected);
		// Slightly under the 0.5 s asked for, to leave room for timer tolerance.
		EXPECT_GE(seconds_since(begin), 0.45);
		EXPECT_EQ(sim_->port(), port);
		// With the listener closed the system turns the client away and the simulator never learns
		// of it, so connections are counted just in the accepting mode.
		EXPECT_EQ(sim_->summary().connections_refused > 0, accept_and_close);
		sim_->stop();
		client_.close_tcp();
	}
}

TEST_F(EltaSimSession, SilenceStopsStatusesAndReports)
{
	Options o;
	o.status_interval = 0.05;
	o.report_interval = 0.05;
	start(o, crowd(1, 100));
	connect_and_handshake();
	// Reports and statuses must both be flowing first, otherwise the quiet period below would
	// prove nothing.
	ASSERT_TRUE(client_.next_where(2s, [](const Incoming &m) { return is_code(m, MSG_TRACK_REPORT); }));
	ASSERT_TRUE(client_.next_where(2s, [](const Incoming &m) { return is_code(m, MSG_SYS_STATUS); }));

	ASSERT_EQ(sim_->inject(Fault{.kind = FaultKind::SILENCE, .seconds = 2.0}), 0);
	// Drains what is already on its way and stops at the first millisecond without a message. The
	// limit of 1000 keeps the loop finite should the silence not work.
	for (int i = 0; i < 1000 && client_.next(1ms); i++) {
		/* what was sent before the silence began */
	}
	// 500 ms is ten intervals of 0.05 s and still well inside the silence of 2 s.
	EXPECT_FALSE(client_.next(500ms).has_value()) << "nothing during the silence";
	EXPECT_TRUE(client_.next_where(3s, [](const Incoming &m) { return is_code(m, MSG_SYS_STATUS); }));
	EXPECT_TRUE(client_.next_where(3s, [](const Incoming &m) { return is_code(m, MSG_TRACK_REPORT); }));
}

TEST(EltaSimLoopback, OnlyLoopbackAddressesQualify)
{
	struct Case {
		const char *text;
		bool loopback;
	};
	// The whole IPv4 block starting with 127 counts, and a mapped IPv6 address is judged by the
	// IPv4 address inside it. Wildcard addresses, host names and text with a trailing space do not
	// qualify.
	const Case cases[] = {
		{.text = "127.0.0.1", .loopback = true},     {.text = "127.255.3.4", .loopback = true},
		{.text = "::1", .loopback = true},           {.text = "::ffff:127.0.0.2", .loopback = true},
		{.text = "128.0.0.1", .loopback = false},    {.text = "192.0.2.1", .loopback = false},
		{.text = "0.0.0.0", .loopback = false},      {.text = "::", .loopback = false},
		{.text = "::ffff:10.0.0.1", .loopback = false}, {.text = "localhost", .loopback = false},
		{.text = "", .loopback = false},             {.text = "127.0.0.1 ", .loopback = false},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(is_loopback_address(c.text), c.loopback) << "\"" << c.text << "\"";
	}
}

TEST_F(EltaSimSession, NonLoopbackUdpAddressIsRefused)
{
	start(quiet_options());
	ASSERT_EQ(client_.connect_to(sim_->port()), 0);
	/* No track request follows, so no datagram is ever due. */
	ASSERT_EQ(client_.send_control_only("192.0.2.1", 5000), 0);
	// connect_and_handshake() cannot be used here: it waits for a UDP port other than 0, and a
	// refused address leaves the port at 0.
	ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return s.control_msgs == 1; }, 3s));

	Summary s = sim_->summary();
	EXPECT_EQ(s.udp_refused, 1u);
	EXPECT_EQ(s.udp_port, 0u);
	ASSERT_EQ(sim_->controls().size(), 1u);
	// The control message is still recorded, marked as not accepted.
	EXPECT_FALSE(sim_->controls()[0].udp_accepted);
	EXPECT_TRUE(logged("192.0.2.1 is not a loopback address"));
	EXPECT_EQ(sim_->inject(Fault{.kind = FaultKind::SHORT}), -1) << "no UDP address to send to";
}

TEST_F(EltaSimSession, FloodCountsItsSequence)
{
	start(quiet_options());
	connect_and_handshake();
	// 400 reports a second for 0.25 s come to about 100; the check below asks for more than 10 so
	// that a slow machine passes too.
	ASSERT_EQ(sim_->start_flood(FloodOptions{.rate = 400, .seconds = 0.25, .tracks = 3}), 0);
	EXPECT_EQ(sim_->start_flood(FloodOptions{}), -1) << "one flood at a time";

	std::vector<TrackReport> got;
	std::vector<uint32_t> seqs;
	auto deadline = Clock::now() + 5s;
	// Ends when the flood is finished and the client has as many reports as were sent. The result
	// is read anew on each pass because the count is still growing.
	while (Clock::now() < deadline && !(sim_->flood_result().finished && got.size() >= sim_->flood_result().sent)) {
		std::optional<Incoming> m = client_.next(100ms);
		if (m && is_code(*m, MSG_TRACK_REPORT)) {
			TrackReport r;
			ASSERT_EQ(decode_track_report(body_of(*m), &r), 0);
			got.push_back(r);
			seqs.push_back(m->hdr.ser_num);
		}
	}
	FloodResult f = sim_->flood_result();
	ASSERT_TRUE(f.finished);
	EXPECT_EQ(f.send_errors, 0u);
	EXPECT_GT(f.sent, 10u);
	// Each report sent has to arrive, so the sequence checks below can pair the entries by index.
	ASSERT_EQ(got.size(), f.sent);
	EXPECT_EQ(f.first_seq, 1u);
	EXPECT_EQ(f.last_seq, f.sent);
	for (size_t i = 0; i < seqs.size(); i++) {
		EXPECT_EQ(seqs[i], f.first_seq + i);
	}
	for (size_t i = 0; i < got.size(); i++) {
		ASSERT_EQ(got[i].n_tracks, 3u);
		// The flood acts out one target life: the first report creates, the last deletes and those
		// between update.
		uint32_t want = i == 0 ? DB_ACTION_CREATE : i + 1 == got.size() ? DB_ACTION_DELETE : DB_ACTION_UPDATE;
		EXPECT_EQ(got[i].tracks[0].db_action, want) << "report " << i;
	}
}

// Compares three views of the same sends: the result returned to the caller, the message at the
// client and the event given to the send hook.
TEST_F(EltaSimSession, DirectSendsReturnTheirSequenceAndTime)
{
	start(quiet_options());
	connect_and_handshake();
	record_sends();

	std::vector<Track> tracks(2);
	tracks[0].id_target = 1;
	tracks[1].id_target = 2;
	SendResult a = sim_->send_track_report(tracks);
	SendResult b = sim_->send_track_report(tracks, Channel::TCP);
	// The refused call sends nothing: the hook sees three events further down, none of them from
	// here.
	EXPECT_EQ(sim_->send_track_report(std::vector<Track>(11)).rc, -1) << "at most ten tracks";
	ASSERT_EQ(a.rc, 0);
	ASSERT_EQ(b.rc, 0);
	EXPECT_EQ(a.ser_num, 1u);
	// UDP and TCP reports draw from the same sequence.
	EXPECT_EQ(b.ser_num, 2u);
	EXPECT_LE(a.sent_at, b.sent_at);

	Bytes raw = {1, 2, 3, 4, 5};
	ASSERT_EQ(sim_->send_raw(Channel::UDP, raw), 0);
	std::optional<Incoming> ra = client_.next_where(2s, [](const Incoming &m) { return m.hdr.ser_num == 1; });
	ASSERT_TRUE(ra.has_value());
	EXPECT_LE(a.sent_at, Clock::now());
	EXPECT_EQ(ra->channel, Channel::UDP);
	// Five bytes are too few for a header, so this datagram is recognised by its size.
	std::optional<Incoming> rr = client_.next_where(2s, [](const Incoming &m) { return m.bytes.size() == 5; });
	ASSERT_TRUE(rr.has_value());
	EXPECT_EQ(rr->bytes, raw);

	// Receipt at the client does not show that the simulator has finished recording the send, so
	// the events are read after its counter has moved.
	ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return s.raw_sent == 1; }, 2s));
	std::vector<SentEvent> events = sent_events();
	ASSERT_EQ(events.size(), 3u);
	EXPECT_EQ(events[0].ser_num, 1u);
	// The hook gets the same time point as the caller, so the two records can be matched exactly.
	EXPECT_EQ(events[0].sent_at, a.sent_at);
	EXPECT_EQ(events[1].channel, Channel::TCP);
	EXPECT_EQ(events[2].bytes, 5u);
	// Raw bytes are not parsed for a message code; the event carries 0 instead.
	EXPECT_EQ(events[2].code, 0u);
}

/* Ethernet + IPv4 + UDP around a payload; `proto` 17 for UDP. */
Bytes frame(uint16_t src_port, const Bytes &payload, uint8_t proto = 17)
{
	// Twelve bytes of made-up hardware addresses, then 0x0800, the EtherType of IPv4.
	Bytes f = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00};
	// IP header, UDP header and payload: a payload of 20 bytes gives 48. The UDP length below
	// leaves out the 20 bytes of the IP header.
	size_t ip_len = 20 + 8 + payload.size();
	// 0x45 stands for version 4 and a header of five 32-bit words, which is 20 bytes.
	Bytes ip = {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0, 1, 0, 0, 64, proto, 0, 0,
		    192, 0, 2, 10, 192, 0, 2, 20};
	size_t udp_len = 8 + payload.size();
	// The destination port 0x4E34 is 20020, the value the replay test looks for. A UDP checksum of
	// 0 means over IPv4 that none was computed.
	Bytes udp = {static_cast<uint8_t>(src_port >> 8), static_cast<uint8_t>(src_port), 0x4E, 0x34,
		     static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0};
	f.insert(f.end(), ip.begin(), ip.end());
	f.insert(f.end(), udp.begin(), udp.end());
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

/* Writes a capture of (time, frame) pairs. */
void write_pcap(const std::string &path, const std::vector<std::pair<double, Bytes>> &packets)
{
	// A handle without a device or file behind it; it gives the dumper the link type and snapshot
	// length for the file header.
	pcap_t *p = pcap_open_dead(DLT_EN10MB, 65535);
	ASSERT_NE(p, nullptr);
	pcap_dumper_t *d = pcap_dump_open(p, path.c_str());
	ASSERT_NE(d, nullptr) << pcap_geterr(p);
	for (const auto &[t, bytes] : packets) {
		pcap_pkthdr h{};
		h.ts.tv_sec = 1700000000 + static_cast<time_t>(t);
		// Rounded, because the product can fall just below a whole number, and cutting it off
		// would lose a microsecond.
		h.ts.tv_usec = static_cast<suseconds_t>(std::lround((t - std::floor(t)) * 1e6));
		h.caplen = static_cast<bpf_u_int32>(bytes.size());
		h.len = h.caplen;
		// The cast is how libpcap wants it: pcap_dump has the signature of a capture callback,
		// whose first argument is a plain byte pointer.
		pcap_dump(reinterpret_cast<u_char *>(d), &h, bytes.data());
	}
	// Closing the dumper writes out what is still buffered, so the file is complete when the
	// function returns.
	pcap_dump_close(d);
	pcap_close(p);
}

TEST_F(EltaSimSession, ReplaySendsCapturedDatagramsWithTheirTiming)
{
	// The process id keeps test runs going on at the same time from sharing a file.
	std::string path = ::testing::TempDir() + "elta-sim-replay-" + std::to_string(getpid()) + ".pcap";
	TrackReport r{.machine_id = 3, .crc = 0, .n_tracks = 1, .tracks = {Track{}}};
	r.tracks[0].id_target = 77;
	// Both carry the same report; time and serial number differ, so a swapped or repeated datagram
	// would be noticed.
	Bytes a = encode_track_report_msg(1, 11, r);
	Bytes b = encode_track_report_msg(2, 12, r);
	// Not a protocol message at all: replay has to pass payloads on without parsing them.
	Bytes c = {'n', 'o', 't', ' ', 'e', 'l', 't', 'a'};
	write_pcap(path, {{0.000, frame(4000, a)},
			  {0.050, frame(4001, Bytes(20, 0xEE))},
			  {0.100, frame(4000, Bytes(30, 0xDD), 6)},
			  {0.150, frame(4000, b)},
			  {0.300, frame(4000, c)}});

	std::vector<Datagram> all, radar;
	PcapStats st;
	std::string error;
	ASSERT_EQ(read_pcap_datagrams(path, "", &all, &error, &st), 0) << error;
	// Of the five frames the one with protocol 6 is left out and counted in not_udp; the one from
	// port 4001 is still among the four.
	EXPECT_EQ(all.size(), 4u);
	EXPECT_EQ(st.not_udp, 1u);
	ASSERT_EQ(read_pcap_datagrams(path, "udp and src port 4000", &radar, &error), 0) << error;
	// The filter leaves a, b and c, at 0, 0.15 and 0.3 s.
	ASSERT_EQ(radar.size(), 3u);
	EXPECT_EQ(radar[0].src, "192.0.2.10");
	EXPECT_EQ(radar[0].dst_port, 20020);
	EXPECT_NEAR(radar[2].ts - radar[0].ts, 0.3, 1e-6);
	// An expression that breaks off has to fail when the filter is compiled, with an error that
	// says so.
	EXPECT_EQ(read_pcap_datagrams(path, "udp and", &all, &error), -1);
	EXPECT_NE(error.find("filter"), std::string::npos);
	unlink(path.c_str());

	Options o = quiet_options();
	// Short enough for a status to fall due within the 0.3 s the replay lasts.
	o.status_interval = 0.1;
	start(o);
	connect_and_handshake();
	record_sends();
	ASSERT_EQ(sim_->start_replay(radar), 0);
	std::vector<Bytes> got;
	bool status_seen = false;
	auto deadline = Clock::now() + 5s;
	while (Clock::now() < deadline && got.size() < 3) {
		std::optional<Incoming> m = client_.next(100ms);
		if (!m) {
			continue;
		}
		if (m->channel == Channel::UDP) {
			got.push_back(m->bytes);
		} else if (is_code(*m, MSG_SYS_STATUS)) {
			status_seen = true;
		}
	}
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], a);
	EXPECT_EQ(got[1], b);
	EXPECT_EQ(got[2], c);
	EXPECT_TRUE(status_seen) << "statuses go on during a replay";
	ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return s.replayed == 3; }, 2s));
	EXPECT_TRUE(sim_->replay_result().finished);

	/* Spacing is checked where the datagrams left, which no scheduling delay of the reader can shrink. */
	std::vector<Clock::time_point> sent;
	// Statuses sent on TCP during the replay are recorded as well and have to be left out.
	for (const SentEvent &e : sent_events()) {
		if (e.channel == Channel::UDP) {
			sent.push_back(e.sent_at);
		}
	}
	ASSERT_EQ(sent.size(), 3u);
	// The captured gaps are 0.150 s and 0.300 s, each checked with 1 ms of tolerance. There is no
	// upper limit, since a busy machine may stretch them.
	EXPECT_GE(std::chrono::duration<double>(sent[1] - sent[0]).count(), 0.149) << "original spacing";
	EXPECT_GE(std::chrono::duration<double>(sent[2] - sent[0]).count(), 0.299) << "original spacing";
}

/* The TCP payloads of a raw-IP IPv4 capture, by direction: to the port `server_port`, and from it. */
struct TcpStreams {
	Bytes to_server, from_server;
	// Counted over both directions together.
	int syn = 0, fin = 0;
};

TcpStreams tcp_streams(const std::string &path, uint16_t server_port)
{
	TcpStreams out;
	char err[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_open_offline(path.c_str(), err);
	if (p == nullptr) {
		ADD_FAILURE() << err;
		return out;
	}
	// Raw IP means that a packet starts with its IP header, so the offsets below count from there
	// and not from an Ethernet header.
	EXPECT_EQ(pcap_datalink(p), DLT_RAW);
	pcap_pkthdr *h;
	const u_char *d;
	while (pcap_next_ex(p, &h, &d) == 1) {
		// 40 bytes are the smallest IPv4 and TCP headers together. Byte 9 is the protocol, 6 for
		// TCP, so the UDP datagrams in the same file are skipped.
		if (h->caplen < 40 || (d[0] >> 4) != 4 || d[9] != 6) {
			continue;
		}
		// The low four bits give the header length in 32-bit words: 5 means 20 bytes. The TCP
		// header length below comes from the high four bits of its byte 12.
		size_t ihl = (d[0] & 0x0f) * 4u;
		const u_char *tcp = d + ihl;
		size_t doff = (tcp[12] >> 4) * 4u;
		uint16_t dport = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
		// Byte 13 of the TCP header holds the flags: 0x02 is SYN and 0x01 is FIN.
		out.syn += (tcp[13] & 0x02) != 0;
		out.fin += (tcp[13] & 0x01) != 0;
		Bytes &dst = dport == server_port ? out.to_server : out.from_server;
		// Payloads are appended in file order and sequence numbers are not looked at, so the
		// capture has to hold the segments in order.
		dst.insert(dst.end(), tcp + doff, d + h->caplen);
	}
	pcap_close(p);
	return out;
}

/* The codes of the framed messages of a stream. */
std::vector<uint32_t> stream_codes(const Bytes &stream)
{
	std::vector<uint32_t> codes;
	size_t off = 0;
	Header h;
	// The header must decode before h.size is read. The lower bound on the size makes sure the
	// loop moves forward, as a size of 0 would keep it in place, and the last test keeps the
	// message inside the stream.
	while (decode_header(std::span<const uint8_t>(stream).subspan(off), &h) == 0 && h.size >= HEADER_SIZE &&
	       off + h.size <= stream.size()) {
		codes.push_back(h.code);
		off += h.size;
	}
	// Leftover bytes, such as half a message, leave off short of the end.
	EXPECT_EQ(off, stream.size()) << "the stream ends with a whole message";
	return codes;
}

// Three stages: record a live session, compare the file with what the client saw on both channels,
// then replay the file's datagrams to a new session.
TEST_F(EltaSimSession, CaptureHoldsEveryMessageAndReplaysAsTheSameDatagrams)
{
	std::string path = ::testing::TempDir() + "elta-sim-capture-" + std::to_string(getpid()) + ".pcap";
	Options o = quiet_options();
	o.status_interval = 0.2;
	o.capture_path = path;
	start(o, crowd(3, 100));
	connect_and_handshake();
	// Saved now because the TCP part of the file is split by this port after the simulator has
	// stopped.
	uint16_t sim_port = sim_->port();

	std::vector<Bytes> datagrams, tcp_in;
	std::vector<std::string> sources;
	int statuses = 0;
	auto deadline = Clock::now() + 10s;
	bool foreign_sent = false;
	while (Clock::now() < deadline && (datagrams.size() < 12 || statuses < 3)) {
		std::optional<Incoming> m = client_.next(100ms);
		if (!m) {
			continue;
		}
		if (m->channel == Channel::UDP) {
			datagrams.push_back(m->bytes);
			sources.push_back(m->src);
		} else {
			tcp_in.push_back(m->bytes);
			statuses += is_code(*m, MSG_SYS_STATUS);
		}
		// Sent in the middle of the run so that the second source address appears among ordinary
		// reports. The flag is needed because the count can stay at four while TCP messages
		// arrive.
		if (!foreign_sent && datagrams.size() == 4) {
			ASSERT_EQ(sim_->inject(Fault{.kind = FaultKind::FOREIGN_SENDER}), 0);
			foreign_sent = true;
		}
	}
	ASSERT_GE(statuses, 3);
	// The acknowledgements must have reached the simulator before the client closes, or the
	// capture would lack some of them.
	ASSERT_TRUE(sim_->wait_for([&](const Summary &s) { return s.acks >= static_cast<uint64_t>(statuses); }, 3s));
	client_.close_tcp();
	// Waiting for the disconnect lets the end of the connection get into the file before the
	// simulator stops.
	ASSERT_TRUE(sim_->wait_for([](const Summary &s) { return !s.connected; }, 3s));
	sim_->stop();
	/* Whatever left after the client's last read went to the capture too. */
	uint64_t captured = sim_->summary().captured;
	// The capture also counts what the client sent, such as its control message and track request,
	// so it must exceed what the client received.
	EXPECT_GT(captured, datagrams.size() + tcp_in.size());

	std::vector<Datagram> read;
	std::string error;
	ASSERT_EQ(read_pcap_datagrams(path, "", &read, &error), 0) << error;
	// The simulator may have sent more after the client's last read, so the file can hold extra
	// datagrams at its end; the loop compares the common start.
	ASSERT_GE(read.size(), datagrams.size());
	for (size_t i = 0; i < datagrams.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(read[i].payload, datagrams[i]);
		EXPECT_EQ(read[i].src, sources[i]);
		EXPECT_EQ(read[i].dst_port, client_.udp_port()) << "the real ports";
	}
	EXPECT_NE(std::find(sources.begin(), sources.end(), "127.0.0.2"), sources.end());

	TcpStreams tcp = tcp_streams(path, sim_port);
	// One SYN and one FIN from each side make two of each for the single connection.
	EXPECT_EQ(tcp.syn, 2) << "SYN and SYN-ACK";
	EXPECT_EQ(tcp.fin, 2);
	std::vector<uint32_t> to_server = stream_codes(tcp.to_server);
	ASSERT_GE(to_server.size(), 2u + statuses);
	EXPECT_EQ(to_server[0], MSG_CONTROL);
	EXPECT_EQ(to_server[1], MSG_TRACK_REQUEST);
	EXPECT_EQ(std::count(to_server.begin(), to_server.end(), MSG_ACK), static_cast<long>(sim_->summary().acks));
	Bytes received;
	for (const Bytes &m : tcp_in) {
		received.insert(received.end(), m.begin(), m.end());
	}
	// As with the datagrams, the file may hold more than the client read, so the received bytes
	// are compared with the start of the stream.
	ASSERT_GE(tcp.from_server.size(), received.size());
	EXPECT_TRUE(std::equal(received.begin(), received.end(), tcp.from_server.begin()))
		<< "the radar's TCP messages, byte for byte";

	/* Read back and replayed: the client gets the same datagrams again. */
	sim_.reset();
	client_.close_all();
	Options r = quiet_options();
	// No targets this time, so each UDP datagram that arrives comes from the replay.
	start(r);
	connect_and_handshake();
	ASSERT_EQ(sim_->start_replay(read), 0);
	std::vector<Bytes> replayed;
	deadline = Clock::now() + 15s;
	while (Clock::now() < deadline && replayed.size() < read.size()) {
		std::optional<Incoming> m = client_.next(100ms);
		if (m && m->channel == Channel::UDP) {
			replayed.push_back(m->bytes);
		}
	}
	ASSERT_EQ(replayed.size(), read.size());
	for (size_t i = 0; i < read.size(); i++) {
		EXPECT_EQ(replayed[i], read[i].payload) << i;
	}
	unlink(path.c_str());
}

// Uses a simulator of its own, because start() of the fixture asserts success. It is destroyed
// when the test body ends, so the descriptor count in TearDown also covers the failed start.
TEST_F(EltaSimSession, CaptureThatCannotBeOpenedFailsTheStart)
{
	Options o = quiet_options();
	o.capture_path = "/nonexistent/dir/capture.pcap";
	// The fixture's start() is not called here, so the log callback that logged() depends on is
	// set by hand.
	o.log = [this](const std::string &line) {
		std::lock_guard<std::mutex> lk(log_mu_);
		log_.push_back(line);
	};
	Simulator sim(o, Scenario{});
	EXPECT_EQ(sim.start(), -1);
	EXPECT_TRUE(logged("error: capture: /nonexistent/dir/capture.pcap"));
}

} // namespace
