/*
 * The radar device under the radar's faults: radwatch.so loaded through the
 * host's loader runs a device against the elta-sim radar on loopback, one
 * fault is made to happen, and the device must come out of it exactly one
 * way: keep its session (the fault changed nothing but what it should),
 * reconnect at once keeping its targets, or end start with -1. Whatever
 * happened, destroy must leave no descriptor open and no host allocation
 * live.
 *
 * A sentinel track report sent after the fault, on the same channel, shows
 * that the device handled the fault: messages are handled in order, so its
 * event comes after whatever the fault produced.
 *
 * RadarFaultsSlow.* takes a minute of real time (label "slow");
 * RadarFaults.Flood* also runs under ThreadSanitizer (label "tsan").
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elta_sim.h"
#include "fault_util.h"
#include "radar_support.h"

namespace {

using namespace std::chrono_literals;
using eltasim::Channel;
using eltasim::Fault;
using eltasim::FaultKind;
using eltasim::Track;
using faults::Recorder;
using faults::wait_until;
using ozra_test::classifier;
using ozra_test::make_track;
using ozra_test::quiet_radar;

constexpr uint32_t SENTINEL_ID = 4242;   /* the target of the sentinel reports */
constexpr uint32_t KNOWN_ID = 7;         /* a target made before the fault */

/* How the device must come out of a fault. */
enum class Outcome {
	KEEPS_SESSION, /* same connection; the fault's own events, then the sentinel's */
	RECONNECTS,    /* a new connection at once, the targets kept */
	ENDS,          /* start returns -1 */
};

/* A whole track report (908 bytes) of one valid track. */
eltasim::Bytes report_bytes(uint32_t id, uint32_t action, uint32_t n_tracks = 1)
{
	eltasim::TrackReport r;

	r.tracks.push_back(make_track(id, action));
	r.n_tracks = n_tracks;
	return eltasim::encode_track_report_msg(1700000000, 0, r);
}

eltasim::Bytes status_bytes()
{
	eltasim::Status s;

	s.ack_req = 1;
	return eltasim::encode_status_msg(1700000000, 0, s);
}

eltasim::Bytes with_size(eltasim::Bytes msg, uint32_t size)
{
	eltasim::set_header_size(msg, size);
	return msg;
}

eltasim::Bytes cut(eltasim::Bytes msg, size_t n)
{
	msg.resize(n);
	return msg;
}

Fault fault(FaultKind kind, Channel ch = Channel::UDP)
{
	Fault f;

	f.kind = kind;
	f.channel = ch;
	return f;
}

class RadarFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		fds_before_ = faults::open_fd_count();
		live_before_ = ozra_host::live_allocations();
		rec_ = std::make_unique<Recorder>();
	}

	/* The device is gone and the radar stopped: nothing of either may remain. */
	void TearDown() override
	{
		finish_device();
		if (sim_ != nullptr) {
			sim_->stop();
			sim_.reset();
		}
		rec_.reset();
		EXPECT_EQ(faults::open_fd_count(), fds_before_) << "a descriptor left open";
		EXPECT_EQ(ozra_host::live_allocations(), live_before_) << "host allocations left live";
	}

	void start_radar(eltasim::Options o = quiet_radar())
	{
		sim_ = std::make_unique<eltasim::Simulator>(std::move(o), eltasim::Scenario{});
		ASSERT_EQ(sim_->start(), 0);
	}

	/* Device 00a1 against the radar; `overrides` replace settings of the same name, "" removes one. */
	void start_device(const ozra_host::Settings &overrides = {}, bool wait_ready = true)
	{
		ozra_host::Settings defaults = {{"DEVIP", "127.0.0.1"},
			{"HTTP_PORT", std::to_string(sim_->port())},
			{"UDP_LISTEN_PORT", std::to_string(faults::free_udp_port())},
			{"GEO_POSITION", "[32.0, 35.0]"}, {"ASSOCIATED_DEVICES", "[\"00b1\"]"}};
		ozra_host::Settings settings;

		for (auto kv : defaults) {
			for (const auto &o : overrides) {
				if (o.first == kv.first) {
					kv.second = o.second;
				}
			}
			if (!kv.second.empty()) {
				settings.push_back(kv);
			}
		}
		ozra_test::start_elta_device(dev_, *sim_, settings, "00a1", wait_ready);
	}

	/* Stops the device and gives the time that start took to return. */
	std::chrono::milliseconds stop_and_time()
	{
		auto t0 = std::chrono::steady_clock::now();
		dev_->stop();
		EXPECT_TRUE(dev_->join(5000ms));
		return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
	}

	/* Sends one report and waits for the events it must produce in total. */
	void report(const std::vector<Track> &tracks, size_t events_after, Channel ch = Channel::UDP)
	{
		ASSERT_EQ(sim_->send_track_report(tracks, ch).rc, 0);
		ASSERT_TRUE(rec_->wait_events(events_after)) << rec_->log();
	}

	void finish_device()
	{
		if (dev_ == nullptr) {
			return;
		}
		if (!dev_->returned()) {
			dev_->stop();
			EXPECT_TRUE(dev_->join(2000ms)) << "stop was not noticed";
		}
		dev_->destroy();
		dev_.reset();
	}

	std::unique_ptr<eltasim::Simulator> sim_;
	std::unique_ptr<ozra_host::Device> dev_;
	std::unique_ptr<Recorder> rec_;
	size_t fds_before_ = 0;
	long live_before_ = 0;
};

struct RadarFaultCase {
	const char *name;
	std::function<void(eltasim::Simulator &)> inject;
	Outcome outcome;
	size_t events = 0; /* events the fault itself brings (KEEPS_SESSION) */
	Channel channel = Channel::UDP; /* of the sentinel: the fault's own channel */
};

void send_raw(eltasim::Simulator &sim, Channel ch, const eltasim::Bytes &bytes)
{
	ASSERT_EQ(sim.send_raw(ch, bytes), 0);
}

void send_raw_then_drop(eltasim::Simulator &sim, const eltasim::Bytes &bytes)
{
	send_raw(sim, Channel::TCP, bytes);
	ASSERT_EQ(sim.inject(fault(FaultKind::DROP)), 0);
}

const RadarFaultCase radar_fault_cases[] = {
	/* The connection dropped in the middle of a message, and other damage to the stream. */
	{"DroppedInHeader", [](auto &sim) { send_raw_then_drop(sim, cut(status_bytes(), 10)); },
		Outcome::RECONNECTS},
	{"DroppedInBody", [](auto &sim) { send_raw_then_drop(sim, cut(report_bytes(9, 1), 300)); },
		Outcome::RECONNECTS},
	/* The radar stops sending in the middle of a body and stays connected: the receive times out. */
	{"StalledInBody", [](auto &sim) { send_raw(sim, Channel::TCP, cut(report_bytes(9, 1), 300)); },
		Outcome::RECONNECTS},
	{"GarbageOnTcp", [](auto &sim) {
		Fault f = fault(FaultKind::GARBAGE, Channel::TCP);
		f.length = 64;
		ASSERT_EQ(sim.inject(f), 0);
	}, Outcome::RECONNECTS},
	{"TcpSizeBelowHeader", [](auto &sim) { send_raw(sim, Channel::TCP, cut(with_size(status_bytes(), 8), 16)); },
		Outcome::RECONNECTS},
	{"TcpSizeAboveRecord", [](auto &sim) { send_raw(sim, Channel::TCP, with_size(report_bytes(9, 1), 1517)); },
		Outcome::RECONNECTS},
	{"TcpSizeMaximum", [](auto &sim) { send_raw(sim, Channel::TCP, with_size(status_bytes(), 0xFFFFFFFF)); },
		Outcome::RECONNECTS},
	{"TcpEmptyBody", [](auto &sim) { send_raw(sim, Channel::TCP, cut(with_size(status_bytes(), 16), 16)); },
		Outcome::KEEPS_SESSION, 0, Channel::TCP},

	/* Datagrams that carry no message of the radar. */
	{"EmptyDatagram", [](auto &sim) { send_raw(sim, Channel::UDP, {}); }, Outcome::KEEPS_SESSION},
	{"OneByteDatagram", [](auto &sim) { send_raw(sim, Channel::UDP, {0x08}); }, Outcome::KEEPS_SESSION},
	{"DatagramShortOfHeader", [](auto &sim) { send_raw(sim, Channel::UDP, cut(report_bytes(9, 1), 15)); },
		Outcome::KEEPS_SESSION},
	{"ShortDatagramFault", [](auto &sim) {
		Fault f = fault(FaultKind::SHORT);
		f.length = 10;
		ASSERT_EQ(sim.inject(f), 0);
	}, Outcome::KEEPS_SESSION},
	{"DatagramSizeAboveDatagram", [](auto &sim) { send_raw(sim, Channel::UDP, with_size(report_bytes(9, 1), 1501)); },
		Outcome::KEEPS_SESSION},
	{"DatagramSizeMaximum", [](auto &sim) { send_raw(sim, Channel::UDP, with_size(report_bytes(9, 1), 0xFFFFFFFF)); },
		Outcome::KEEPS_SESSION},
	{"OversizeFault", [](auto &sim) { ASSERT_EQ(sim.inject(fault(FaultKind::OVERSIZE)), 0); },
		Outcome::KEEPS_SESSION},
	{"ForeignSender", [](auto &sim) { ASSERT_EQ(sim.inject(fault(FaultKind::FOREIGN_SENDER)), 0); },
		Outcome::KEEPS_SESSION},
	{"GarbageDatagram", [](auto &sim) {
		Fault f = fault(FaultKind::GARBAGE);
		f.length = 700;
		ASSERT_EQ(sim.inject(f), 0);
	}, Outcome::KEEPS_SESSION},
	/* Longer than a datagram the device reads: the first 1500 bytes are the message. */
	{"DatagramLongerThanBuffer", [](auto &sim) {
		eltasim::Bytes b = report_bytes(9, 1);
		b.resize(2000, 0xEE);
		send_raw(sim, Channel::UDP, b);
	}, Outcome::KEEPS_SESSION, 1},

	/* Reports that claim more than they hold, or hold nothing usable. */
	{"ElevenTracksClaimed", [](auto &sim) {
		Fault f = fault(FaultKind::TOO_MANY_TRACKS);
		f.n_tracks = 11;
		ASSERT_EQ(sim.inject(f), 0);
	}, Outcome::KEEPS_SESSION, 10},
	{"ElevenTracksClaimedOnTcp", [](auto &sim) {
		Fault f = fault(FaultKind::TOO_MANY_TRACKS, Channel::TCP);
		f.n_tracks = 11;
		ASSERT_EQ(sim.inject(f), 0);
	}, Outcome::KEEPS_SESSION, 10, Channel::TCP},
	{"AllTracksClaimed", [](auto &sim) { send_raw(sim, Channel::UDP, report_bytes(9, 1, 0xFFFFFFFF)); },
		Outcome::KEEPS_SESSION, 1},
	{"InvalidTracks", [](auto &sim) { ASSERT_EQ(sim.inject(fault(FaultKind::INVALID_TRACKS)), 0); },
		Outcome::KEEPS_SESSION},
	{"InvalidTracksOnTcp", [](auto &sim) {
		ASSERT_EQ(sim.inject(fault(FaultKind::INVALID_TRACKS, Channel::TCP)), 0);
	}, Outcome::KEEPS_SESSION, 0, Channel::TCP},
	{"UnknownCodeOnTcp", [](auto &sim) {
		ASSERT_EQ(sim.inject(fault(FaultKind::UNKNOWN_CODE, Channel::TCP)), 0);
	}, Outcome::KEEPS_SESSION, 0, Channel::TCP},

	/* Numbers that are no positions: no event, and the radar's position stays as it was. */
	{"NonFiniteTracks", [](auto &sim) { ASSERT_EQ(sim.inject(fault(FaultKind::NONFINITE_TRACKS)), 0); },
		Outcome::KEEPS_SESSION},
	{"NonFiniteTracksOnTcp", [](auto &sim) {
		ASSERT_EQ(sim.inject(fault(FaultKind::NONFINITE_TRACKS, Channel::TCP)), 0);
	}, Outcome::KEEPS_SESSION, 0, Channel::TCP},
	{"NonFiniteCompass", [](auto &sim) { ASSERT_EQ(sim.inject(fault(FaultKind::NONFINITE_COMPASS)), 0); },
		Outcome::KEEPS_SESSION},
	{"CompassOffTheEarth", [](auto &sim) {
		eltasim::Compass c;
		c.latitude = 95.0f;
		c.longitude = 35.0f;
		send_raw(sim, Channel::UDP, eltasim::encode_compass_msg(1700000000, 0, c));
	}, Outcome::KEEPS_SESSION},

	/* The radar refuses the connection that follows a drop. */
	{"RefusedAtReconnection", [](auto &sim) {
		Fault refuse = fault(FaultKind::REFUSE);
		refuse.seconds = 30;
		ASSERT_EQ(sim.inject(refuse), 0);
		ASSERT_EQ(sim.inject(fault(FaultKind::DROP)), 0);
	}, Outcome::ENDS},
};

void PrintTo(const RadarFaultCase &c, std::ostream *os)
{
	*os << c.name;
}

/* The classifiers of an event whose value reads "nan" or "inf" in any case, or "". */
std::string numbers_that_are_not(const ozra_host::AuditEntry &e)
{
	std::string found;

	for (const auto &c : e.classifiers) {
		std::string v = c.value_json;
		std::transform(v.begin(), v.end(), v.begin(), [](unsigned char ch) { return (char)std::tolower(ch); });
		if (v.find("nan") != std::string::npos || v.find("inf") != std::string::npos) {
			found += c.name + "=" + c.value_json + " ";
		}
	}
	return found;
}

class RadarFaultMatrix : public RadarFaults, public ::testing::WithParamInterface<RadarFaultCase> {};

TEST_P(RadarFaultMatrix, DeviceKeepsItsSessionReconnectsOrEnds)
{
	const RadarFaultCase &c = GetParam();

	start_radar();
	start_device();
	report({make_track(KNOWN_ID, eltasim::DB_ACTION_CREATE)}, 1);
	std::string known_context = rec_->events()[0].context;

	c.inject(*sim_);

	switch (c.outcome) {
	case Outcome::KEEPS_SESSION:
		report({make_track(SENTINEL_ID, eltasim::DB_ACTION_CREATE)}, 2 + c.events, c.channel);
		EXPECT_TRUE(wait_until([&] { return rec_->event_count() == 2 + c.events; }, 100ms));
		EXPECT_EQ(rec_->event_count(), 2 + c.events) << rec_->log();
		EXPECT_EQ(sim_->summary().connections, 1u);
		EXPECT_FALSE(dev_->returned());
		/* The sentinel is placed from the configured position, and no event holds a non-number. */
		EXPECT_EQ(classifier(rec_->events().back(), "GEO-lat"), "{\"value\":\"31.995508\"}");
		for (const auto &e : rec_->events()) {
			EXPECT_EQ(numbers_that_are_not(e), "") << e.context;
		}
		break;
	case Outcome::RECONNECTS:
		/* A message that announces more body than comes waits out the 5-second receive time-out. */
		ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) {
			return s.connections == 2 && s.session_ready;
		}, 10s)) << rec_->log();
		report({make_track(KNOWN_ID, eltasim::DB_ACTION_UPDATE)}, 2);
		EXPECT_EQ(rec_->events()[1].context, known_context) << "the target table did not survive";
		EXPECT_EQ(sim_->controls().size(), 2u);
		EXPECT_EQ(sim_->track_requests().size(), 2u);
		EXPECT_FALSE(dev_->returned());
		break;
	case Outcome::ENDS:
		ASSERT_TRUE(dev_->join(5000ms));
		EXPECT_EQ(dev_->start_result(), -1);
		break;
	}
}

INSTANTIATE_TEST_SUITE_P(Radar, RadarFaultMatrix, ::testing::ValuesIn(radar_fault_cases),
	[](const ::testing::TestParamInfo<RadarFaultCase> &info) { return std::string(info.param.name); });

/*
 * Ten thousand datagrams of ten tracks each, sent back to back: the device
 * handles what its socket takes (the kernel drops the rest), keeps its
 * session and still answers at once afterwards.
 */
TEST_F(RadarFaults, FloodOfDatagramsFromAnotherThread)
{
	std::vector<eltasim::Bytes> reports;
	size_t sent = 0;

	start_radar();
	start_device();
	for (uint32_t k = 0; k < 10; k++) {
		eltasim::TrackReport r;
		for (uint32_t i = 0; i < 10; i++) {
			r.tracks.push_back(make_track(500000 + 10 * k + i, eltasim::DB_ACTION_UPDATE));
		}
		r.n_tracks = 10;
		reports.push_back(eltasim::encode_track_report_msg(1700000000, 0, r));
	}
	for (int i = 0; i < 10000; i++) {
		if (sim_->send_raw(Channel::UDP, reports[i % reports.size()]) == 0) {
			sent++;
		}
	}
	EXPECT_GT(sent, 0u);

	/*
	 * The sentinel is the only vehicle, and its event comes after all of the
	 * flood that got in; while the device's socket is still full the kernel
	 * drops it like any other datagram, so it goes again every second.
	 */
	Track sentinel = make_track(SENTINEL_ID, eltasim::DB_ACTION_CREATE);
	sentinel.trg_type = 3;
	auto sentinel_seen = [&] {
		for (const auto &e : rec_->events()) {
			for (const auto &c : e.classifiers) {
				if (c.name == "GEO-Elta-target" && c.value_json == "{\"value\":\"VEHICLE\"}") {
					return true;
				}
			}
		}
		return false;
	};
	bool seen = false;
	for (int attempt = 0; attempt < 60 && !seen; attempt++) {
		ASSERT_EQ(sim_->send_track_report({sentinel}).rc, 0);
		seen = wait_until(sentinel_seen, 1000ms);
	}
	ASSERT_TRUE(seen) << rec_->event_count() << " events";
	EXPECT_GT(rec_->event_count(), 1u);
	EXPECT_LE(rec_->event_count(), 10 * sent + 1);
	EXPECT_FALSE(dev_->returned());
	EXPECT_EQ(sim_->summary().connections, 1u);

	/* Stop is noticed at once after the flood. */
	auto t0 = std::chrono::steady_clock::now();
	dev_->stop();
	ASSERT_TRUE(dev_->join(2000ms));
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
	EXPECT_EQ(dev_->start_result(), 0);
}

/* A status every 10 ms for two seconds, with tracks in between: every one acknowledged, right. */
TEST_F(RadarFaults, StatusEveryTenMilliseconds)
{
	eltasim::Options o = quiet_radar();

	o.status_interval = 0.01;
	start_radar(o);
	start_device();
	for (uint32_t i = 0; i < 20; i++) {
		ASSERT_EQ(sim_->send_track_report({make_track(100 + i, eltasim::DB_ACTION_CREATE)}).rc, 0);
		std::this_thread::sleep_for(100ms);
	}
	ASSERT_TRUE(rec_->wait_events(20));

	eltasim::Summary s = sim_->summary();
	EXPECT_GE(s.statuses_sent, 100u);
	EXPECT_GE(s.acks + 5, s.statuses_sent) << "statuses left unanswered";
	EXPECT_EQ(s.acks_mismatched, 0u);
	EXPECT_EQ(s.protocol_errors, 0u);
	EXPECT_EQ(s.connections, 1u);
	EXPECT_EQ(rec_->event_count(), 20u);
}

/*
 * States an operator must see, said once per session however often they
 * happen: ten rounds that each trigger the state a hundred times, each
 * round closed by a status on the same channel whose acknowledgement shows
 * that the device has read everything before it.
 */
struct OncePerSessionCase {
	const char *name;
	ozra_host::Settings settings;                    /* over the fixture's device settings */
	std::function<void(eltasim::Simulator &)> round; /* a hundred triggers */
	const char *line;                                /* the one line expected */
	size_t events;                                   /* events after the ten rounds */
};

void PrintTo(const OncePerSessionCase &c, std::ostream *os)
{
	*os << c.name;
}

/* Ten reports of ten updates: ids 1..10. */
void report_hundred_tracks(eltasim::Simulator &sim)
{
	std::vector<Track> tracks;

	for (uint32_t id = 1; id <= 10; id++) {
		tracks.push_back(make_track(id, eltasim::DB_ACTION_UPDATE));
	}
	for (int i = 0; i < 10; i++) {
		ASSERT_EQ(sim.send_track_report(tracks).rc, 0);
	}
}

const OncePerSessionCase once_per_session_cases[] = {
	{"PositionUnknown", {{"GEO_POSITION", ""}}, report_hundred_tracks,
		"Tracks arrive but the radar's position is unknown: their events are withheld until "
		"GEO_POSITION or a compass result gives one\n", 0},
	{"ForeignSender", {}, [](auto &sim) {
		Fault f = fault(FaultKind::FOREIGN_SENDER);
		f.count = 100;
		ASSERT_EQ(sim.inject(f), 0);
	}, "Dropping datagrams from 127.0.0.2, which is not the radar 127.0.0.1 (1 on this connection so far)\n", 0},
	{"CompassOffTheEarth", {}, [](auto &sim) {
		eltasim::Compass c;
		c.latitude = 95.0f;
		c.longitude = 35.0f;
		for (int i = 0; i < 100; i++) {
			/* Numbered, so that no datagram repeats another. */
			ASSERT_EQ(sim.send_raw(Channel::UDP, eltasim::encode_compass_msg(1700000000,
				(uint32_t)i + 1, c)), 0);
		}
	}, "Ignoring the radar's compass position 95.000000,35.000000: not a latitude in [-90, 90] and a longitude in [-180, 180]\n", 0},
	{"WitnessListNotAnArray", {{"ASSOCIATED_DEVICES", "{\"a\": 1}"}}, report_hundred_tracks,
		"Failed to parse 'ASSOCIATED_DEVICES' attribute: '{\"a\": 1}'. Expected array; events go without witnesses\n", 1000},
};

class RadarOncePerSession : public RadarFaults, public ::testing::WithParamInterface<OncePerSessionCase> {};

TEST_P(RadarOncePerSession, OneLineForAThousand)
{
	const OncePerSessionCase &c = GetParam();

	start_radar();
	start_device(c.settings);
	for (int round = 0; round < 10; round++) {
		c.round(*sim_);
		ASSERT_EQ(sim_->send_status(1, Channel::UDP), 0);
		ASSERT_TRUE(sim_->wait_for([&](const eltasim::Summary &s) { return s.acks >= (uint64_t)round + 1; }, 10s))
			<< rec_->log();
	}
	ASSERT_TRUE(wait_until([&] { return rec_->event_count() >= c.events; }, 5s));

	EXPECT_EQ(rec_->count(c.line), 1u) << rec_->log();
	EXPECT_EQ(rec_->count("[WARNING]") + rec_->count("[ERROR]"), 1u) << rec_->log();
	EXPECT_EQ(rec_->event_count(), c.events);
	for (const auto &e : rec_->events()) {
		EXPECT_TRUE(e.witnesses.empty());
		EXPECT_TRUE(e.snapshots.empty());
	}
	EXPECT_EQ(sim_->summary().connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Radar, RadarOncePerSession, ::testing::ValuesIn(once_per_session_cases),
	[](const ::testing::TestParamInfo<OncePerSessionCase> &info) { return std::string(info.param.name); });

/*
 * A radar that accepts every connection and closes it at once: the device
 * waits longer after each such connection instead of storming the radar,
 * and a stop during the wait takes effect at once.
 */
TEST_F(RadarFaults, BacksOffFromARadarThatAcceptsAndClosesUntilAnotherThreadStops)
{
	eltasim::Options o = quiet_radar();

	o.accept_and_close = true;
	start_radar(o);
	start_device({}, false);
	std::this_thread::sleep_for(2s);

	uint64_t attempts = sim_->summary().connections_refused;
	EXPECT_GE(attempts, 2u);
	EXPECT_LE(attempts, 6u) << rec_->log();
	EXPECT_FALSE(dev_->returned()) << rec_->log();
	EXPECT_LT(stop_and_time(), 1000ms);
	EXPECT_EQ(dev_->start_result(), 0);
}

/* After connections that brought nothing, the first message says that the radar is back. */
TEST_F(RadarFaults, SaysWhenTheRadarIsBack)
{
	start_radar();
	start_device();
	report({make_track(KNOWN_ID, eltasim::DB_ACTION_CREATE)}, 1);

	Fault refuse = fault(FaultKind::REFUSE);
	refuse.seconds = 1;
	refuse.accept_and_close = true;
	ASSERT_EQ(sim_->inject(refuse), 0);
	ASSERT_EQ(sim_->inject(fault(FaultKind::DROP)), 0);
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) { return s.connections == 2 && s.session_ready; }, 10s))
		<< rec_->log();
	report({make_track(KNOWN_ID, eltasim::DB_ACTION_UPDATE)}, 2);

	uint64_t refused = sim_->summary().connections_refused;
	EXPECT_GE(refused, 1u);
	EXPECT_EQ(rec_->count("[NOTICE]"), 1u) << rec_->log();
	EXPECT_TRUE(rec_->logged("Connected to radar 127.0.0.1:" + std::to_string(sim_->port()) + " again after "
		+ std::to_string(refused + 1) + " attempts\n")) << rec_->log();
}

/* Datagrams of another sender, back to back for two seconds: the host still gets its null frames. */
TEST_F(RadarFaults, ForeignFloodLeavesTheFramesToTheHost)
{
	start_radar();
	start_device();

	Fault f = fault(FaultKind::FOREIGN_SENDER);
	f.count = 2000;
	uint64_t frames_before = dev_->null_frames();
	auto end = std::chrono::steady_clock::now() + 2s;
	while (std::chrono::steady_clock::now() < end) {
		ASSERT_EQ(sim_->inject(f), 0);
	}
	EXPECT_GE(dev_->null_frames() - frames_before, 10u);
	EXPECT_EQ(rec_->count("Dropping datagrams from 127.0.0.2"), 1u) << rec_->log();
	report({make_track(SENTINEL_ID, eltasim::DB_ACTION_CREATE)}, 1);
}

/* A radar just west of the date line: the target east of it is placed at a longitude near -180. */
TEST_F(RadarFaults, LongitudesStayWithinTheDateLine)
{
	start_radar();
	start_device({{"GEO_POSITION", "[32.0, 179.995]"}});

	report({make_track(1, eltasim::DB_ACTION_CREATE)}, 1);
	EXPECT_EQ(classifier(rec_->events()[0], "GEO-lng"), "{\"value\":\"-179.994407\"}");
	EXPECT_EQ(classifier(rec_->events()[0], "GEO-lat"), "{\"value\":\"31.995508\"}");
}

/*
 * Sends a message onto the TCP stream one byte at a time: the header's bytes
 * `header_gap` apart, the body's `body_gap` apart, until all are sent or
 * `stop` is set.
 */
void trickle(eltasim::Simulator &sim, const eltasim::Bytes &bytes, std::chrono::milliseconds header_gap,
	std::chrono::milliseconds body_gap, const std::atomic<bool> &stop)
{
	for (size_t i = 0; i < bytes.size() && !stop; i++) {
		sim.send_raw(Channel::TCP, std::span<const uint8_t>(&bytes[i], 1));
		std::this_thread::sleep_for(i < 16 ? header_gap : body_gap);
	}
}

/* A status that trickles in a byte every 40 ms does not hold a stop. */
TEST_F(RadarFaults, StopFromAnotherThreadWhileAStatusTrickles)
{
	std::atomic<bool> done{false};

	start_radar();
	start_device();
	std::thread radar([&] { trickle(*sim_, status_bytes(), 40ms, 40ms, done); });
	std::this_thread::sleep_for(500ms);
	EXPECT_LT(stop_and_time(), 1000ms);
	EXPECT_EQ(dev_->start_result(), 0);
	done = true;
	radar.join();
}

/*
 * A status that takes about five seconds to arrive (its header two, its
 * body three: each part well within its own 5-second limit) while the radar
 * sends 100 reports a second by UDP: every report is handled while the
 * status comes in, and the status is acknowledged once whole.
 */
TEST_F(RadarFaults, DatagramsFlowWhileAStatusTrickles)
{
	std::atomic<bool> done{false};

	start_radar();
	start_device();
	eltasim::FloodOptions flood;
	flood.rate = 100;
	flood.seconds = 5;
	flood.tracks = 1;
	ASSERT_EQ(sim_->start_flood(flood), 0);
	std::thread radar([&] { trickle(*sim_, status_bytes(), 120ms, 30ms, done); });
	radar.join();

	ASSERT_TRUE(wait_until([&] { return sim_->flood_result().finished; }, 10s));
	eltasim::FloodResult r = sim_->flood_result();
	ASSERT_GE(r.sent, 250u);
	/* The flood creates its target, updates it and deletes it with the last report. */
	EXPECT_TRUE(rec_->wait_events(r.sent - 1)) << rec_->event_count() << " of " << r.sent - 1;
	EXPECT_EQ(rec_->event_count(), r.sent - 1);
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) { return s.acks >= 1; }, 5s)) << rec_->log();
	EXPECT_EQ(sim_->summary().connections, 1u);
	EXPECT_FALSE(rec_->logged("Unable to read")) << rec_->log();
}

/* Takes a minute of real time: ctest label "slow". */
class RadarFaultsSlow : public RadarFaults {};

/*
 * A radar that otherwise talks (a status every second) falls silent for
 * 65 seconds: after 60 seconds without a message the device connects
 * again, the targets kept, and nothing of the first connection stays open.
 */
TEST_F(RadarFaultsSlow, SilenceOfSixtySeconds)
{
	eltasim::Options o = quiet_radar();

	o.status_interval = 1;
	start_radar(o);
	start_device();
	report({make_track(KNOWN_ID, eltasim::DB_ACTION_CREATE)}, 1);

	Fault silence = fault(FaultKind::SILENCE);
	silence.seconds = 65;
	ASSERT_EQ(sim_->inject(silence), 0);
	ASSERT_TRUE(sim_->wait_for([](const eltasim::Summary &s) {
		return s.connections == 2 && s.session_ready;
	}, 75s)) << rec_->log();
	EXPECT_TRUE(rec_->logged("No messages during 60 secs. Restarting."));

	report({make_track(KNOWN_ID, eltasim::DB_ACTION_UPDATE)}, 2);
	EXPECT_EQ(rec_->events()[1].context, rec_->events()[0].context);
	EXPECT_FALSE(dev_->returned());
}

} // namespace
