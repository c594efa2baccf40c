/* The clock shim: a step moves the three wall clocks together and leaves the monotonic one. */
#include <sys/time.h>
#include <time.h>

#include <gtest/gtest.h>

#include "clock_shim.h"

namespace {

double realtime_s()
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double monotonic_s()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double timeofday_s()
{
	struct timeval tv;

	gettimeofday(&tv, nullptr);
	return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

TEST(ClockShim, StepsWallClocksOnly)
{
	// The first process returns here with the child's verdict; the checks below run only where the
	// shim is loaded.
	if (!ozra_test::clock_shim_active()) {
		ozra_test::rerun_under_clock_shim(OZRA_CLOCK_SHIM);
		return;
	}
	// Steps add up in the offset file (3600 s, then -3600.5 s), so each pass takes fresh baselines
	// and expects only its own step.
	for (double step : {3600.0, -7200.5}) {
		double rt = realtime_s(), tod = timeofday_s(), mono = monotonic_s();
		time_t t = time(nullptr);

		ozra_test::clock_shim_step(step);
		EXPECT_NEAR(realtime_s() - rt, step, 1.0);
		EXPECT_NEAR(timeofday_s() - tod, step, 1.0);
		// time() drops the fraction, so the -7200.5 step shows as about -7200 or -7201, hence the
		// wider tolerance.
		EXPECT_NEAR((double)(time(nullptr) - t), step, 2.0);
		EXPECT_NEAR(monotonic_s() - mono, 0.0, 1.0);
	}
}

} // namespace
