/*
 * The simulated radar of the suites that run ozra-host against it: a status every 0.2 s that
 * asks for one acknowledgement, track reports every report_interval seconds, none of them logged.
 */
#ifndef OZRA_TEST_FAST_RADAR_H
#define OZRA_TEST_FAST_RADAR_H

#include "elta_sim.h"

namespace ozra_test {

inline eltasim::Options fast_radar(double report_interval)
{
	eltasim::Options opts;

	opts.status_interval = 0.2;
	opts.report_interval = report_interval;
	opts.ack_req = eltasim::AckReqMode::ONE;
	opts.log_reports = false;
	return opts;
}

} // namespace ozra_test

#endif
