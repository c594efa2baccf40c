/*
 * Scenarios of the radar simulator: the radar's position, scripted targets
 * and a timeline of faults, read from JSON or built in, and the player that
 * turns them into tracks and due faults at a given scenario time.
 *
 * Scenario time starts when the first client has completed its handshake
 * (control message and track request).  A scenario with "repeat" starts
 * over once every target has ended and every fault has fired.
 *
 * JSON form (every key but "targets" optional; unknown keys are errors):
 *
 *   { "name": "...",
 *     "radar": { "position": [lat, lon], "altitude": m, "heading": deg },
 *     "repeat": true,
 *     "targets": [ { "id": 1, "appear": s, "lifetime": s,
 *                    "position": [x, y], "velocity": [vx, vy],
 *                    "type": "human"|"unknown"|"transport"|n,
 *                    "type_confidence": "tentative"|"confirm"|n,
 *                    "trg_type": "unknown"|"animal"|"man"|"vehicle"|n,
 *                    "atr_confidency": f, "db_state": n } ],
 *     "timeline": [ { "at": s, "fault": "<name>", ...parameters } ] }
 *
 * Fault names and parameters: silence {seconds}, drop, refuse {seconds,
 * mode "close"|"accept-close"}, foreign-sender {count}, oversize, short
 * {length}, too-many-tracks {n_tracks, channel}, unknown-code {code,
 * channel}, invalid-tracks {channel}, nonfinite-tracks {channel},
 * nonfinite-compass {channel}, garbage {length, channel}, compass
 * {channel}, bit {channel}, status {ack_req, channel}.  A channel is "udp"
 * or "tcp".
 */
#ifndef ELTA_SIM_SCENARIO_H
#define ELTA_SIM_SCENARIO_H

#include <cstdint>
#include <string>
#include <vector>

#include "elta_sim_wire.h"

namespace eltasim {

enum class Channel { UDP, TCP };

/* Datagrams one foreign-sender fault sends at most. */
constexpr uint32_t MAX_FOREIGN_COUNT = 100000;

enum class FaultKind {
	SILENCE,         /* no status, report or compass for `seconds` */
	DROP,            /* close the control connection */
	REFUSE,          /* no new connection for `seconds` */
	FOREIGN_SENDER,  /* `count` valid reports from 127.0.0.2 (track 800001) */
	OVERSIZE,        /* a report whose header size says 1600 (track 800002) */
	SHORT,           /* a datagram of `length` (< 16) bytes */
	TOO_MANY_TRACKS, /* a report with n_tracks `n_tracks` and 10 tracks (800100..800109) */
	UNKNOWN_CODE,    /* a well-framed message with code `code` */
	INVALID_TRACKS,  /* a report of tracks 900001..900007, each breaking one validity rule */
	GARBAGE,         /* `length` random bytes */
	COMPASS,         /* a compass report with the radar's position */
	BIT,             /* built-in-test results */
	STATUS,          /* a status message out of turn */
	NONFINITE_TRACKS,  /* a report of tracks 900101..900105 with NaN, infinite or 1e38 coordinates */
	NONFINITE_COMPASS, /* a compass report whose latitude is NaN and longitude infinite */
};

struct Fault {
	FaultKind kind = FaultKind::SILENCE;
	double at = 0;                  /* scenario seconds (timeline only) */
	double seconds = 1;             /* SILENCE, REFUSE */
	uint32_t length = 0;            /* SHORT (default 10), GARBAGE (default 64) */
	uint32_t n_tracks = 11;         /* TOO_MANY_TRACKS */
	uint32_t code = 0xCEF000AB;     /* UNKNOWN_CODE */
	Channel channel = Channel::UDP; /* TOO_MANY_TRACKS, UNKNOWN_CODE, INVALID_TRACKS, GARBAGE, COMPASS, BIT, STATUS */
	bool accept_and_close = false;  /* REFUSE: accept and close at once instead of closing the listener */
	int ack_req = -1;               /* STATUS: 0 or 1, -1 as the options say */
	uint32_t count = 1;             /* FOREIGN_SENDER: datagrams sent back to back, at most
					   MAX_FOREIGN_COUNT */
};

struct TargetScript {
	uint32_t id = 0;                /* id_target */
	double appear = 0;              /* scenario seconds */
	double lifetime = 0;            /* seconds; deleted at appear + lifetime */
	double x = 0, y = 0;            /* start position, metres from the radar */
	double vx = 0, vy = 0;          /* metres per second */
	uint32_t type = 1;              /* 0 human, 1 unknown, 2 transport */
	uint32_t type_confidence = 1;   /* 0 tentative, else confirmed */
	uint32_t trg_type = 0;          /* 0 unknown, 1 animal, 2 man, 3 vehicle */
	float atr_confidency = 0.5f;
	uint32_t db_state = 1;
};

struct Scenario {
	std::string name;
	double lat = 32.0;              /* radar position, degrees */
	double lon = 35.0;
	float altitude = 0;             /* metres */
	float heading = 0;              /* degrees */
	bool repeat = false;
	std::vector<TargetScript> targets;
	std::vector<Fault> timeline;    /* sorted by `at` */
};

/* 0, or -1 with *error saying where the text is wrong. */
int parse_scenario(const std::string &json_text, Scenario *s, std::string *error);
int load_scenario(const std::string &path, Scenario *s, std::string *error);
/* A few humans and vehicles crossing the field of view, repeating. */
Scenario default_scenario();

const char *fault_name(FaultKind kind);
/* 0 with *kind set, or -1 for an unknown name. */
int parse_fault_name(const std::string &name, FaultKind *kind);

/* Plays a scenario: which tracks to report, which faults are due. */
class ScenarioPlayer {
public:
	ScenarioPlayer(const Scenario &s, double report_interval);

	/*
	 * The tracks to report at scenario time `t`, in script order: create
	 * the first time a target is reported, update while it lives, delete
	 * once at its end.  A scripted coordinate that comes out exactly 0 is
	 * reported as 0.01 m, so that scripted targets always stay valid.
	 */
	std::vector<Track> report_tracks(double t, uint32_t unix_now);
	/* The timeline faults due at or before `t`, each once per cycle. */
	std::vector<Fault> due_faults(double t);
	/* Scenario time of the next fault, or a negative value when none is left. */
	double next_fault_time() const;
	/* True when the scenario does not repeat and everything has been played. */
	bool finished() const;
	double cycle_length() const { return period_; }

private:
	enum class State { PENDING, ALIVE, DONE };
	void enter_cycle(double t);
	Track make_track(size_t idx, double local_t, uint32_t action, uint32_t unix_now);

	std::vector<TargetScript> targets_;
	std::vector<Fault> timeline_;
	std::vector<State> states_;
	std::vector<uint32_t> created_at_;
	std::vector<size_t> pending_deletes_; /* targets alive when a new cycle began */
	bool repeat_;
	double period_;
	uint64_t cycle_ = 0;
	size_t next_fault_ = 0;
};

} // namespace eltasim

#endif
