/*
 * The radar test helpers of the suites that drive the radar simulator: a plain target and a
 * radar that sends nothing unless asked. For test programs that link elta_sim.
 */
#ifndef OZRA_TESTS_RADAR_SUPPORT_H
#define OZRA_TESTS_RADAR_SUPPORT_H

#include <cstdint>

#include "elta_sim.h"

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

} // namespace ozra_test

#endif
