/*
 * Scenario files and the scenario player: what a file may say, and the
 * create / update / delete life of a scripted target.
 */
#include <gtest/gtest.h>

#include <string>

#include "elta_sim_scenario.h"

namespace {

using namespace eltasim;

// One text mixes the word form and the number form of the same keys, such as type "transport" and
// type 9, so both paths of the parser run. Keys left out fall back to the defaults of the structs.
TEST(EltaSimScenario, ParsesTargetsRadarAndTimeline)
{
	const char *text = R"({
	  "name": "t", "repeat": true,
	  "radar": { "position": [31.5, 34.75], "altitude": 12, "heading": 90 },
	  "targets": [
	    { "id": 7, "appear": 2, "lifetime": 30, "position": [100, -50], "velocity": [1, 2],
	      "type": "transport", "type_confidence": "tentative", "trg_type": "vehicle", "atr_confidency": 0.25 },
	    { "id": 8, "lifetime": 1, "position": [1, 1], "type": 9, "trg_type": 4, "db_state": 6 }
	  ],
	  "timeline": [
	    { "at": 5, "fault": "unknown-code", "code": "0x12345678", "channel": "tcp" },
	    { "at": 1, "fault": "refuse", "seconds": 2.5, "mode": "accept-close" },
	    { "at": 3, "fault": "status", "ack_req": 0 },
	    { "at": 6, "fault": "foreign-sender", "count": 500 },
	    { "at": 7, "fault": "nonfinite-tracks", "channel": "tcp" },
	    { "at": 8, "fault": "nonfinite-compass" }
	  ]
	})";
	Scenario s;
	std::string error;

	ASSERT_EQ(parse_scenario(text, &s, &error), 0) << error;
	EXPECT_EQ(s.name, "t");
	EXPECT_TRUE(s.repeat);
	EXPECT_DOUBLE_EQ(s.lat, 31.5);
	EXPECT_DOUBLE_EQ(s.lon, 34.75);
	EXPECT_FLOAT_EQ(s.heading, 90.0f);
	// A failed ASSERT ends the test here, which keeps the indexing of targets[0] and targets[1]
	// below within bounds.
	ASSERT_EQ(s.targets.size(), 2u);
	const TargetScript &a = s.targets[0];
	EXPECT_EQ(a.id, 7u);
	EXPECT_DOUBLE_EQ(a.appear, 2);
	EXPECT_DOUBLE_EQ(a.vy, 2);
	// The words become wire numbers: "transport" gives 2, "tentative" gives 0 and "vehicle" gives
	// 3.
	EXPECT_EQ(a.type, 2u);
	EXPECT_EQ(a.type_confidence, 0u);
	EXPECT_EQ(a.trg_type, 3u);
	EXPECT_FLOAT_EQ(a.atr_confidency, 0.25f);
	EXPECT_EQ(s.targets[1].type, 9u) << "numbers outside the words pass, for scripted invalid tracks";
	EXPECT_EQ(s.targets[1].db_state, 6u);
	ASSERT_EQ(s.timeline.size(), 6u);
	// The entries are written at 5, 1, 3, 6, 7 and 8 s and come back as 1, 3, 5, 6, 7, 8. Index 0
	// is thus the refusal written second, index 1 the status and index 2 the unknown code written
	// first.
	EXPECT_EQ(s.timeline[0].kind, FaultKind::REFUSE) << "the timeline is sorted by time";
	EXPECT_TRUE(s.timeline[0].accept_and_close);
	EXPECT_DOUBLE_EQ(s.timeline[0].seconds, 2.5);
	EXPECT_EQ(s.timeline[1].ack_req, 0);
	// The code is written as a string because JSON has no hexadecimal numbers; the parser has to
	// convert the 0x form itself.
	EXPECT_EQ(s.timeline[2].code, 0x12345678u);
	EXPECT_EQ(s.timeline[2].channel, Channel::TCP);
	EXPECT_EQ(s.timeline[3].kind, FaultKind::FOREIGN_SENDER);
	EXPECT_EQ(s.timeline[3].count, 500u);
	EXPECT_EQ(s.timeline[4].kind, FaultKind::NONFINITE_TRACKS);
	EXPECT_EQ(s.timeline[4].channel, Channel::TCP);
	EXPECT_EQ(s.timeline[5].kind, FaultKind::NONFINITE_COMPASS);
}

// Each text must fail with -1 and an error that contains the given fragment, so the path to the
// bad key is part of what callers can rely on.
TEST(EltaSimScenario, RejectsWrongFilesNamingThePlace)
{
	struct Case {
		const char *text;
		// Searched for as a substring, so a case may give just the start of the message, as the
		// serial channel case does.
		const char *error;
	};
	// Several cases sit on the edge of a range: lifetime 0, length 16, ack_req 2 and count 0 are
	// the nearest whole numbers that fail. Which keys are known depends on the fault: seconds and
	// count are refused for a drop, though the test above accepts them for refuse and
	// foreign-sender.
	const Case cases[] = {
		{.text = "{", .error = "line 1"},
		{.text = "[]", .error = "not a JSON object"},
		{.text = R"({"targetz": []})", .error = "scenario.targetz: unknown key"},
		{.text = R"({"radar": {"position": [95, 0]}})", .error = "radar.position: latitude out of range"},
		{.text = R"({"targets": [{"lifetime": 1, "position": [1, 1]}]})", .error = "targets[0].id: missing"},
		{.text = R"({"targets": [{"id": 1, "lifetime": 0, "position": [1, 1]}]})",
		 .error = "targets[0].lifetime: out of range"},
		{.text = R"({"targets": [{"id": 1, "lifetime": 1, "position": [1]}]})",
		 .error = "targets[0].position: not a pair"},
		{.text = R"({"targets": [{"id": 1, "lifetime": 1, "position": [1, 1], "type": "tank"}]})",
		 .error = "targets[0].type: not a known word"},
		{.text = R"({"targets": [{"id": 1, "lifetime": 1, "position": [1, 1]},
		                         {"id": 1, "lifetime": 1, "position": [2, 2]}]})",
		 .error = "targets[1].id: used twice"},
		{.text = R"({"timeline": [{"at": 1, "fault": "meltdown"}]})", .error = "timeline[0].fault: unknown fault"},
		{.text = R"({"timeline": [{"fault": "drop"}]})", .error = "timeline[0].at: missing"},
		{.text = R"({"timeline": [{"at": 1, "fault": "drop", "seconds": 3}]})",
		 .error = "timeline[0].seconds: unknown key"},
		{.text = R"({"timeline": [{"at": 1, "fault": "short", "length": 16}]})",
		 .error = "timeline[0].length: a short datagram has fewer than 16 bytes"},
		{.text = R"({"timeline": [{"at": 1, "fault": "garbage", "channel": "serial"}]})",
		 .error = "timeline[0].channel: not"},
		{.text = R"({"timeline": [{"at": 1, "fault": "status", "ack_req": 2}]})",
		 .error = "timeline[0].ack_req: not 0 or 1"},
		{.text = R"({"timeline": [{"at": 1, "fault": "foreign-sender", "count": 0}]})",
		 .error = "timeline[0].count: not 1..100000"},
		{.text = R"({"timeline": [{"at": 1, "fault": "drop", "count": 2}]})",
		 .error = "timeline[0].count: unknown key"},
	};
	for (const Case &c : cases) {
		// A new scenario and error for each case, so that a message left by an earlier case cannot
		// satisfy the search.
		Scenario s;
		std::string error;
		EXPECT_EQ(parse_scenario(c.text, &s, &error), -1) << c.text;
		EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
	}
}

TEST(EltaSimScenario, ShippedScenariosLoad)
{
	Scenario s;
	std::string error;

	// The directory macro is joined to the file name by literal concatenation, so the build has to
	// define it as a quoted string.
	ASSERT_EQ(load_scenario(ELTA_SIM_EXAMPLES_DIR "/radar-demo.json", &s, &error), 0) << error;
	// A lower bound lets the example gain targets without a change here.
	EXPECT_GE(s.targets.size(), 4u);
	EXPECT_DOUBLE_EQ(s.lat, 32.0);
	EXPECT_DOUBLE_EQ(s.lon, 35.0);

	Scenario d = default_scenario();
	EXPECT_GE(d.targets.size(), 4u);
	EXPECT_TRUE(d.repeat);

	EXPECT_EQ(load_scenario("/nonexistent/scenario.json", &s, &error), -1);
	// The message has to carry the path, since the return value alone does not tell which file
	// failed.
	EXPECT_NE(error.find("/nonexistent/scenario.json"), std::string::npos);
}

/* One target that appears at 1 s and lives 2 s, reported every second. */
Scenario one_target(bool repeat)
{
	// The position is start plus velocity times age: (100, -4) at 1 s, (110, -2) at 2 s and (120,
	// 0) at 3 s. The start and speed make y land on exactly 0 at the end, which the delete check
	// below depends on.
	Scenario s;
	TargetScript t;
	t.id = 5;
	t.appear = 1;
	t.lifetime = 2;
	t.x = 100;
	t.y = -4;
	t.vx = 10;
	t.vy = 2;
	s.targets = {t};
	s.repeat = repeat;
	return s;
}

TEST(EltaSimScenario, TargetIsCreatedUpdatedAndDeletedOnce)
{
	// The second argument is the report interval in seconds. In report_tracks the first argument
	// is the scenario time and the second the time stamp put into the tracks.
	ScenarioPlayer p(one_target(false), 1.0);

	EXPECT_TRUE(p.report_tracks(0, 1000).empty()) << "not yet there";
	std::vector<Track> t1 = p.report_tracks(1, 1001);
	ASSERT_EQ(t1.size(), 1u);
	EXPECT_EQ(t1[0].db_action, DB_ACTION_CREATE);
	EXPECT_EQ(t1[0].creation_time, 1001u);
	EXPECT_FLOAT_EQ(t1[0].x_position, 100.0f);
	EXPECT_FLOAT_EQ(t1[0].y_position, -4.0f);

	std::vector<Track> t2 = p.report_tracks(2, 1002);
	ASSERT_EQ(t2.size(), 1u);
	EXPECT_EQ(t2[0].db_action, DB_ACTION_UPDATE);
	// The creation time stays at the stamp of the first report, 1001, while time moves on to 1002.
	EXPECT_EQ(t2[0].creation_time, 1001u);
	EXPECT_EQ(t2[0].time, 1002u);
	EXPECT_FLOAT_EQ(t2[0].x_position, 110.0f);
	EXPECT_FLOAT_EQ(t2[0].y_position, -2.0f);

	/* At 3 s the target ends: one delete, at its last position; y passes exactly 0 there. */
	std::vector<Track> t3 = p.report_tracks(3.5, 1003);
	ASSERT_EQ(t3.size(), 1u);
	EXPECT_EQ(t3[0].db_action, DB_ACTION_DELETE);
	// The call comes at 3.5 s but the position is that of the end at 3 s: 100 + 10 * 2 = 120,
	// where 3.5 s would give 125.
	EXPECT_FLOAT_EQ(t3[0].x_position, 120.0f);
	EXPECT_FLOAT_EQ(t3[0].y_position, 0.01f) << "an exact 0 would make the track invalid";
	// Without repeat the player is finished once the delete has been handed out, and later calls
	// return nothing.
	EXPECT_TRUE(p.finished());
	EXPECT_TRUE(p.report_tracks(4, 1004).empty());
}

TEST(EltaSimScenario, RepeatingScenarioStartsOver)
{
	ScenarioPlayer p(one_target(true), 1.0);
	double period = p.cycle_length();
	// The end is 1 + 2 = 3 s, and two intervals of 1 s make 5. The call below builds on this
	// value, hence the ASSERT.
	ASSERT_DOUBLE_EQ(period, 5.0) << "last end at 3 s plus two report intervals";

	ASSERT_EQ(p.report_tracks(1, 0).size(), 1u);
	/* Not reported while it should have ended; the next cycle deletes it, then creates it again. */
	std::vector<Track> t = p.report_tracks(period + 1, 0);
	// Time 6 is 1 s into the second cycle. The delete has to come before the create because both
	// carry id 5; the other way round the new target would be removed at once.
	ASSERT_EQ(t.size(), 2u);
	EXPECT_EQ(t[0].db_action, DB_ACTION_DELETE);
	EXPECT_EQ(t[1].db_action, DB_ACTION_CREATE);
	EXPECT_FALSE(p.finished());
}

TEST(EltaSimScenario, TimelineFaultsFireOnceInOrder)
{
	Scenario s;
	std::string error;
	// Parsing the timeline, instead of filling it by hand, includes the sort that the player's
	// order rests on.
	ASSERT_EQ(parse_scenario(R"({"timeline": [{"at": 2, "fault": "drop"}, {"at": 1, "fault": "bit"},
	                                          {"at": 2, "fault": "compass"}]})",
				 &s, &error),
		  0)
		<< error;
	ScenarioPlayer p(s, 1.0);

	EXPECT_DOUBLE_EQ(p.next_fault_time(), 1.0);
	EXPECT_TRUE(p.due_faults(0.5).empty());
	std::vector<Fault> f = p.due_faults(2.0);
	// Faults at or before the given time are due, so the call at 2.0 returns the one at 1 s and
	// both at 2 s. The two with equal times keep their order in the text, drop before compass.
	ASSERT_EQ(f.size(), 3u);
	EXPECT_EQ(f[0].kind, FaultKind::BIT);
	EXPECT_EQ(f[1].kind, FaultKind::DROP);
	EXPECT_EQ(f[2].kind, FaultKind::COMPASS);
	EXPECT_TRUE(p.due_faults(3.0).empty());
	// A negative time means that no fault is left; a caller must not take it for a time to wait
	// for.
	EXPECT_LT(p.next_fault_time(), 0);
	EXPECT_TRUE(p.finished());
}

} // namespace
