/*
 * The radar test helpers of the suites that drive the radar simulator: a plain target, a radar
 * that sends nothing unless asked, and an Elta device started against it. For test programs that
 * link elta_sim and the host library.
 */
#ifndef OZRA_TESTS_RADAR_SUPPORT_H
#define OZRA_TESTS_RADAR_SUPPORT_H

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "elta_sim.h"
#include "host_api.h"

namespace ozra_test {

/* A man (human type, tentative) at (x, y) metres, with ATR confidence 0.75. */
inline eltasim::Track make_track(uint32_t id, uint32_t action, float x = 1000.0f, float y = 500.0f)
{
	eltasim::Track t;

	t.id_target = id;
	t.db_action = action;
	t.db_state = 1;
	t.x_position = x;
	t.y_position = y;
	t.type = 0;
	t.type_confidence = 0;
	t.trg_type = 2;
	t.ATR_confidency = 0.75f;
	return t;
}

/* A radar that sends nothing unless asked: no scripted targets, no periodic statuses. */
inline eltasim::Options quiet_radar()
{
	eltasim::Options o;

	o.status_interval = 3600;
	o.play_scenario = false;
	o.compass_after_handshake = false;
	o.log_reports = false;
	return o;
}

/*
 * Makes device objid of the Elta interface with settings, inits and starts it on its thread, and
 * with wait_ready waits until the radar has its session. A failure fails the test.
 */
inline void start_elta_device(std::unique_ptr<ozra_host::Device> &dev, eltasim::Simulator &sim,
	const ozra_host::Settings &settings, const char *objid, bool wait_ready)
{
	using namespace std::chrono_literals;

	dev = std::make_unique<ozra_host::Device>(ozra_host::find_interface("Elta"),
		ozra_host::make_category(settings), objid);
	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	if (wait_ready) {
		ASSERT_TRUE(sim.wait_for([](const eltasim::Summary &s) { return s.session_ready; }, 5s));
	}
}

} // namespace ozra_test

#endif
