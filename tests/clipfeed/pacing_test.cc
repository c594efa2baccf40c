/*
 * The file camera's schedules through clip_pacing.h, on a clock of the test's own: each frame is
 * taken up at the clock's time, the clock moves on by the wait the schedule asks for (and by the
 * work between frames), so that slots, late frames and rewinds are seen without sleeping.
 */
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

#include "clip_pacing.h"

#include "log_capture.h"

namespace {

constexpr struct timeval kStart = { 1700000000, 250000 };
constexpr AVRational kTimeBase = { 1, 90000 };

/* A clock that only moves when told to, in microseconds from kStart. */
struct FakeClock {
	int64_t us = 0;

	struct timeval now() const
	{
		int64_t t = (int64_t)kStart.tv_usec + us;
		return { kStart.tv_sec + (time_t)(t / 1000000), (suseconds_t)(t % 1000000) };
	}
	void sleep(int64_t wait)
	{
		if (wait > 0) {
			us += wait;
		}
	}
};

/*
 * When each of n frames is taken up (from kStart): the frame is built at that time, handing it
 * over takes work_us, and then the clock waits as the schedule says.
 */
std::vector<int64_t> play_interval(pace_schedule &s, FakeClock &clock, int n, int64_t work_us)
{
	std::vector<int64_t> taken;

	for (int k = 0; k < n; k++) {
		struct timeval built = clock.now();

		taken.push_back(clock.us);
		clock.us += work_us;
		clock.sleep(pace_interval_wait(&s, built));
	}
	return taken;
}

/* A file packet: its dts, pts and duration in the time base (1/90000 s unless said). */
struct FilePacket {
	int64_t dts;
	int64_t duration;
	int64_t pts = AV_NOPTS_VALUE;
};

/* When each packet goes out (from kStart), the clock waiting as the schedule says. */
std::vector<int64_t> play_file(pace_schedule &s, FakeClock &clock, const std::vector<FilePacket> &pkts,
	AVRational time_base = kTimeBase)
{
	std::vector<int64_t> out;

	for (const FilePacket &p : pkts) {
		clock.sleep(pace_file_wait(&s, p.dts, p.pts, p.duration, time_base, clock.now()));
		out.push_back(clock.us);
	}
	return out;
}

} // namespace

/* FRAMERATE picks the mode; a refused rate is logged with the file's name and starts nothing. */
TEST(ClipfeedPacing, FramerateChoosesTheMode)
{
	const struct {
		const char *framerate;
		int result;
		enum pace_mode mode;
		int64_t interval_us;
	} cases[] = { { "25", 0, PACE_INTERVAL, 40000 }, { "30000/1001", 0, PACE_INTERVAL, 33366 },
		{ "file", 0, PACE_FILE, 0 }, { "0", 0, PACE_OFF, 0 }, { "fast", -1, PACE_OFF, 0 },
		{ nullptr, 0, PACE_OFF, 0 }, { "-5", -1, PACE_OFF, 0 }, { "30/0", -1, PACE_OFF, 0 } };

	for (const auto &c : cases) {
		const char *name = c.framerate != nullptr ? c.framerate : "(none)";
		pace_schedule s{};
		ozra_test::LogCapture log;

		ASSERT_EQ(pace_start(&s, c.framerate, "/clips/a.mov", kStart), c.result) << name;
		if (c.result != 0) {
			EXPECT_TRUE(log.contains(std::string("Invalid FRAMERATE '") + c.framerate
				+ "' for file '/clips/a.mov'"))
				<< log.text();
			continue;
		}
		EXPECT_EQ(log.count("[ERROR]"), 0u) << name;
		EXPECT_EQ(s.mode, c.mode) << name;
		EXPECT_EQ(ozra_tvdiff_us(s.frame_fps, {}), c.interval_us) << name;
	}
}

/*
 * A rate: frames 0 and 1 go out at the start and frame k > 1 at slot k - 1 (late by the hand-over
 * of the frame before, which does not add up); without pacing nothing waits and the slot stays.
 */
TEST(ClipfeedPacing, RateGivesOneSlotPerInterval)
{
	for (int64_t work : { 0, 1000, 39000 }) {
		pace_schedule s{};
		FakeClock clock;

		ASSERT_EQ(pace_start(&s, "25", "/clips/a.mov", clock.now()), 0);
		std::vector<int64_t> taken = play_interval(s, clock, 6, work);
		EXPECT_EQ(taken, (std::vector<int64_t>{ 0, work, 40000 + work, 80000 + work,
					 120000 + work, 160000 + work }))
			<< "work " << work;
	}

	pace_schedule off{};
	FakeClock clock;
	ASSERT_EQ(pace_start(&off, "0", "/clips/a.mov", clock.now()), 0);
	EXPECT_EQ(play_interval(off, clock, 3, 500), (std::vector<int64_t>{ 0, 500, 1000 }));
	EXPECT_EQ(ozra_tvdiff_us(off.frame_pts, kStart), 0);
}

/*
 * A late frame does not move the schedule: the frames after it go out at once until they are
 * back on their slots. A clock set back makes no frame wait more than one interval.
 */
TEST(ClipfeedPacing, LateSlotCatchesUpAndClockSetBackWaitsOneInterval)
{
	pace_schedule s{};
	FakeClock clock;

	ASSERT_EQ(pace_start(&s, "25", "/clips/a.mov", clock.now()), 0);
	play_interval(s, clock, 3, 0); /* frames 0 to 2; frame 3 is due at slot 2, 80 ms */
	clock.us += 130000;            /* and taken up 130 ms late; 4 to 6 go out at once */
	std::vector<int64_t> taken = play_interval(s, clock, 5, 0);
	EXPECT_EQ(taken, (std::vector<int64_t>{ 210000, 210000, 210000, 210000, 240000 }));

	struct timeval set_back = { kStart.tv_sec - 3600, kStart.tv_usec };
	EXPECT_EQ(pace_interval_wait(&s, set_back), 40000);
}

/*
 * "file": each packet at its dts from the first; a step back or of 0, or one above 10 s, takes the
 * nominal interval (25 fps here) and the slots after it move along; a packet without time stamps
 * follows the last after that one's duration.
 */
TEST(ClipfeedPacing, FileFollowsTimeStamps)
{
	pace_schedule s{};
	FakeClock clock;

	ASSERT_EQ(pace_start(&s, "file", "/clips/a.mov", clock.now()), 0);
	std::vector<int64_t> out = play_file(s, clock,
		{ { 9000, 3000 }, { 12000, 3000 }, { 15000, 0 }, { 6000, 3000 }, { 9000, 3000 },
			{ 9000 + 90000 * 60, 3000 }, { AV_NOPTS_VALUE, 3000 }, { AV_NOPTS_VALUE, 0 },
			{ AV_NOPTS_VALUE, 0 } });
	EXPECT_EQ(out, (std::vector<int64_t>{ 0, 33333, 66667, 106667, 140000, 180000, 213333,
			       246666, 286666 }));

	/* A clock that runs ahead of the schedule waits for nothing. */
	clock.us += 5000000;
	EXPECT_LE(pace_file_wait(&s, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 3000, kTimeBase, clock.now()), 0);
}

/*
 * Where the step comes from when a file gives no dts: the pts in decode order (as Matroska gives
 * them, in milliseconds), else the durations, else the stream's nominal rate, else 25 fps.
 */
TEST(ClipfeedPacing, FileStepWithoutDts)
{
	const AVRational ms = { 1, 1000 };
	const int64_t none = AV_NOPTS_VALUE;
	/* B-frame packets in decode order, 30 fps in milliseconds; dts none, or the pts when 0. */
	auto reordered = [](int64_t dts) {
		static const int order[] = { 0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11 };
		std::vector<FilePacket> pkts;
		for (int k : order) {
			int64_t pts = (k * 1000 + 15) / 30;
			pkts.push_back({ dts == 0 ? pts : dts, 0, pts });
		}
		return pkts;
	};
	const std::vector<int64_t> reordered_out = { 0, 100000, 133333, 166666, 200666, 266666,
		300666, 333666, 366666, 400666, 433666, 466666, 500666 };
	const struct {
		const char *what;
		AVRational avg_rate;
		std::vector<FilePacket> pkts;
		std::vector<int64_t> out;
	} cases[] = {
		{ "pts", { 0, 1 }, { { none, 0, 0 }, { none, 0, 33 }, { none, 0, 67 }, { none, 0, 100 } },
			{ 0, 33000, 67000, 100000 } },
		{ "durations", { 0, 1 }, { { none, 33 }, { none, 34 }, { none, 33 }, { none, 33 } },
			{ 0, 33000, 67000, 100000 } },
		{ "nominal", { 30, 1 }, { { none, 0 }, { none, 0 }, { none, 0 } }, { 0, 33333, 66666 } },
		{ "nominal_for_equal_dts", { 50, 1 }, { { 7, 0 }, { 7, 0 }, { 7, 0 } }, { 0, 20000, 40000 } },
		{ "25fps", { 0, 0 }, { { none, 0 }, { none, 0 }, { none, 0 } }, { 0, 40000, 80000 } },
		{ "rate_out_of_range", { 5000, 1 }, { { none, 0 }, { none, 0 } }, { 0, 40000 } },
		/* B-frames at 30 fps: pts in decode order go back and forth (display order 0 3 1 2
		 * 6 4 5 9 7 8 ...). Until the third packet shows the reordering the second goes out
		 * early; from the fifth on every step is a frame interval. */
		{ "pts_reordered", { 30, 1 }, reordered(none), reordered_out },
		/* The same pts copied into the dts, as FFmpeg fills them in for Matroska's H.265. */
		{ "dts_copies_of_pts", { 30, 1 }, reordered(0), reordered_out },
	};
	for (const auto &c : cases) {
		pace_schedule s{};
		FakeClock clock;

		ASSERT_EQ(pace_start(&s, "file", "/clips/a.mkv", clock.now()), 0);
		pace_set_nominal_rate(&s, c.avg_rate, { 0, 1 });
		EXPECT_EQ(play_file(s, clock, c.pkts, ms), c.out) << c.what;
	}
}

/*
 * A pass after the first of a B-frame file without dts keeps the reorder depth found: every step
 * is a frame interval from its first frame on, and the pass follows the last one without a gap.
 */
TEST(ClipfeedPacing, ReorderedPtsPassesAfterTheFirstKeepTheirCadence)
{
	static const int order[] = { 0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11 }; /* B-pyramid */
	std::vector<FilePacket> pkts;
	pace_schedule s{};
	FakeClock clock;

	for (int k : order) {
		pkts.push_back({ AV_NOPTS_VALUE, 0, 3000 + k * 3000 }); /* 30 fps at 1/90000 s */
	}
	ASSERT_EQ(pace_start(&s, "file", "/clips/a.mkv", clock.now()), 0);
	pace_set_nominal_rate(&s, { 30, 1 }, { 0, 1 });
	int64_t last = play_file(s, clock, pkts).back();
	for (int pass = 1; pass < 3; pass++) {
		pace_next_pass(&s);
		std::vector<int64_t> out = play_file(s, clock, pkts);
		EXPECT_NEAR((double)(out.front() - last), 33333.0, 1.0) << "pass " << pass;
		for (size_t k = 1; k < out.size(); k++) {
			EXPECT_NEAR((double)(out[k] - out[k - 1]), 33333.0, 1.0)
				<< "pass " << pass << " frame " << k;
		}
		last = out.back();
	}
}

/* Whatever the file says, frames go out at most 1000 a second; that is said once. */
TEST(ClipfeedPacing, FileNeverFasterThan1000PerSecond)
{
	pace_schedule s{};
	FakeClock clock;
	ozra_test::LogCapture log;
	std::vector<FilePacket> pkts;

	ASSERT_EQ(pace_start(&s, "file", "/clips/a.mp4", clock.now()), 0);
	for (int k = 0; k < 2000; k++) {
		pkts.push_back({ k * 9, 0 }); /* 0.1 ms apart */
	}
	std::vector<int64_t> out = play_file(s, clock, pkts);
	EXPECT_EQ(out.back(), 1999 * 1000);
	EXPECT_EQ(log.count("less than 1 ms apart"), 1u) << log.text();
	EXPECT_TRUE(log.contains("'/clips/a.mp4'")) << log.text();
}

/*
 * A long run on time stamps that do not divide into microseconds (30000/1001 fps at 1/90000 s,
 * 30 fps in milliseconds) keeps to them: no slot is off by 1 ms or more, whatever the rounding.
 */
TEST(ClipfeedPacing, FileSlotsDoNotDrift)
{
	const struct {
		AVRational time_base;
		int64_t step;
		double step_us;
	} cases[] = { { kTimeBase, 3003, 1e6 * 1001 / 30000 }, { { 1, 1000 }, 0, 1e6 / 30 } };

	for (const auto &c : cases) {
		pace_schedule s{};
		FakeClock clock;
		std::vector<FilePacket> pkts;

		ASSERT_EQ(pace_start(&s, "file", "/clips/a.mkv", clock.now()), 0);
		for (int k = 0; k < 20000; k++) {
			int64_t ts = c.step != 0 ? k * c.step : (k * 1000 + 15) / 30; /* ms, rounded */
			pkts.push_back({ AV_NOPTS_VALUE, 0, ts });
		}
		std::vector<int64_t> out = play_file(s, clock, pkts, c.time_base);
		for (size_t k = 0; k < out.size(); k++) {
			ASSERT_LT(std::abs((double)out[k] - (double)k * c.step_us), 1000.0) << "frame " << k;
		}
	}
}

/* At the end of the file the next pass follows the last frame after its duration, without a gap. */
TEST(ClipfeedPacing, RewindContinuesWithoutAGap)
{
	pace_schedule s{};
	FakeClock clock;

	ASSERT_EQ(pace_start(&s, "file", "/clips/a.mov", clock.now()), 0);
	EXPECT_EQ(play_file(s, clock, { { -3000, 3000 }, { 0, 3000 }, { 3000, 3000 } }),
		(std::vector<int64_t>{ 0, 33333, 66667 }));
	pace_next_pass(&s);
	EXPECT_EQ(play_file(s, clock, { { -3000, 3000 }, { 0, 3000 } }),
		(std::vector<int64_t>{ 100000, 133333 }));
	pace_next_pass(&s);
	/* A pass that starts at another time stamp starts from its own first one. */
	EXPECT_EQ(play_file(s, clock, { { 90000, 3000 }, { 93000, 3000 } }),
		(std::vector<int64_t>{ 166666, 199999 }));
}

/* FRAMERATE as an integer (today's intervals exactly), a decimal or a ratio; anything else refused. */
TEST(ClipfeedFramerate, IntervalInMicroseconds)
{
	const struct {
		const char *text;
		int result;
		int64_t interval_us;
	} cases[] = { { "25", 0, 40000 }, { "30", 0, 33333 }, { "1", 0, 1000000 }, { "7", 0, 142857 },
		{ "29.97", 0, 33366 }, { "30000/1001", 0, 33366 }, { "0.5", 0, 2000000 },
		{ " 25 ", 0, 40000 }, { "+25", 0, 40000 }, { "25/1", 0, 40000 }, { "2000000", 0, 0 },
		{ "0", 0, 0 }, { "0.0", 0, 0 }, { "-0", 0, 0 }, { "99999999999999999999999", 0, 0 },
		{ "-5", -1, 0 }, { "-29.97", -1, 0 }, { "30/0", -1, 0 }, { "0/0", -1, 0 },
		{ "fast", -1, 0 }, { "", -1, 0 }, { "twenty-five", -1, 0 }, { "2S", -1, 0 },
		{ " 25fps", -1, 0 }, { "25/", -1, 0 }, { "/25", -1, 0 }, { ".", -1, 0 }, { "-", -1, 0 } };

	for (const auto &c : cases) {
		int64_t interval = -7;
		EXPECT_EQ(pace_read_framerate(c.text, &interval), c.result) << "'" << c.text << "'";
		EXPECT_EQ(interval, c.interval_us) << "'" << c.text << "'";
	}
}
