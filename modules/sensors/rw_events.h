/*
 * The geo events of a radar: where the radar stands (its configured or
 * compass position, its north offset) and who witnesses its events; which
 * tracks are acted on; where a track lies on the Earth; and the event of a
 * track, with its classifiers in a fixed order, from the words of
 * rw_words.h.
 *
 * Limits: only finite numbers on the Earth become positions; warnings that
 * a radar can repeat at will are said once per session. The site belongs
 * to the session thread, but for its configuration, read once at init.
 */
#ifndef RADWATCH_RW_EVENTS_H
#define RADWATCH_RW_EVENTS_H

#include <cstdint>
#include <sys/time.h>

#include "elta_wire.h"

/* Where a radar stands and what its events carry besides the track. */
struct rw_events_site {
	const char *objid;             /* the host's object id, by reference */
	double lat;                    /* radar latitude, degrees; 0,0: unknown */
	double lon;                    /* radar longitude, degrees */
	double north_offset;           /* radians added to every track's bearing */
	struct ozra_json *associated;  /* ASSOCIATED_DEVICES as parsed at init: an array, or null */
	bool motion;                   /* EVENT_MOTION: events carry the speed and heading */
	bool warned_no_position;       /* tracks without a position were said in this session */
	bool warned_compass;           /* a compass position off the Earth was said in this session */
};

/* A latitude in [-90, 90] and a longitude in [-180, 180]; NaN and infinities are not. */
bool rw_events_is_earth_position(double lat, double lon);

/* 1 when a track is acted on: enumerations in range, both coordinates finite and non-zero. */
int rw_events_track_is_valid(const struct elta_track *track);

/* The north offset in radians from its text: 0, or -1 (logged) for one that reads as infinite or NaN. */
int rw_events_read_north_offset(const char *text, double *offset);

/* The initial position from a JSON [lat, lon] text; anything else leaves it unknown (logged). */
void rw_events_read_position(struct rw_events_site *site, const char *text);

/* The witnesses from a JSON array of object ids; anything else leaves none (logged once). */
void rw_events_read_associated(struct rw_events_site *site, const char *text);

/* Whether EVENT_MOTION's text switches the motion classifiers on: yes, true, on or 1. */
bool rw_events_read_motion(const char *text);

/*
 * The speed (metres per second) and heading (degrees clockwise from north,
 * in [0, 360)) of a track on the map: the bearing from the track's position
 * to where its velocity takes it in one second, both converted as the
 * event's position is. 0 with both set; -1 for a velocity that is not
 * finite or above 200 m/s. The heading is NaN below 0.1 m/s.
 */
int rw_events_track_motion(const struct rw_events_site *site, const struct elta_track *track,
	double *speed, double *heading);

/* Frees what the site holds. */
void rw_events_release(struct rw_events_site *site);

/* A new session says its warnings again. */
void rw_events_begin_session(struct rw_events_site *site);

/* The track's latitude and longitude from the radar's position and its radar-relative metres. */
void rw_events_track_position(const struct rw_events_site *site, const struct elta_track *track,
	double result[2]);

/*
 * Takes the radar's position from its compass; 0,0 leaves the position as it
 * is, and so does a position off the Earth, with a warning once per session.
 */
void rw_events_take_compass(struct rw_events_site *site, const struct elta_compass_position *c);

/*
 * Pushes the geo event of a track of the target with this UUID and id,
 * stamped `created`, its target first seen at `inited_at`, when the radar's
 * position is known and the track lies on the Earth.
 */
void rw_events_push_track(struct rw_events_site *site, const struct ozra_uuid *uuid,
	uint32_t target_id, struct timeval inited_at, struct timeval created,
	const struct elta_track *track);

#endif
