/*
 * The radar's geo events: its position and north offset as configured or as
 * its compass gives them, the validity of a track, the track's place on the
 * Earth, and the event with its ten classifiers (and the speed and heading
 * when the device asks for them) and the witnesses.
 *
 * Limits: only finite numbers on the Earth become positions; the warnings
 * that tracks or compass results can repeat are said once per session.
 */
#include "rw_events.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "ozra/ozra.h"

#include "rw_words.h"

#define RW_EVENTS_CODE 81             /* audit event code of a track update */
#define RW_EVENTS_CONTEXT_SIZE 40     /* text form of a target's UUID */

static constexpr double EarthRadius = 6378137;        /* metres */
static constexpr double RW_PI = 3.141592653589793;
static constexpr double MaxSpeed = 200;               /* m/s; anything faster is a bad report */
static constexpr double MinHeadingSpeed = 0.1;        /* m/s; slower targets have no heading */

bool rw_events_is_earth_position(double lat, double lon)
{
	return lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}

static bool is_json_number(const struct ozra_json *value)
{
	enum ozra_json_type type = ozra_json_typeof(value);

	return type == OZRA_JSON_INTEGER || type == OZRA_JSON_REAL;
}

/* No outcome makes init fail: anything but two numbers on the Earth leaves the position unknown. */
void rw_events_read_position(struct rw_events_site *site, const char *text)
{
	struct ozra_json *json = ozra_json_load_string(text, nullptr);
	size_t n;

	if (json == nullptr) {
		return;
	}

	n = ozra_json_array_size(json);
	if (ozra_json_typeof(json) != OZRA_JSON_ARRAY) {
		ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array\n",
			text);
	} else if (n == 1) {
		ozra_log(OZRA_LOG_ERROR,
			"Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array size >= 2\n", text);
	} else if (n >= 2) {
		const struct ozra_json *lat = ozra_json_array_get(json, 0);
		const struct ozra_json *lon = ozra_json_array_get(json, 1);

		if (!is_json_number(lat) || !is_json_number(lon)) {
			ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. "
				"Expected numbers [latitude, longitude]; the position stays unknown\n", text);
		} else if (!rw_events_is_earth_position(ozra_json_real_get(lat), ozra_json_real_get(lon))) {
			ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. "
				"Expected latitude in [-90, 90] and longitude in [-180, 180]; "
				"the position stays unknown\n", text);
		} else {
			site->lat = ozra_json_real_get(lat);
			site->lon = ozra_json_real_get(lon);
			ozra_debug(4, "Set initial radar position: %f,%f\n", site->lat, site->lon);
		}
	}

	ozra_json_unref(json);
}

/* Parsed once for the device's life; the events of a site without an array go without witnesses. */
void rw_events_read_associated(struct rw_events_site *site, const char *text)
{
	struct ozra_json *json = ozra_json_load_string(text, nullptr);
	size_t n;

	if (json == nullptr || ozra_json_typeof(json) != OZRA_JSON_ARRAY) {
		ozra_log(OZRA_LOG_ERROR, "Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'. "
			"Expected array; events go without witnesses\n", text);
		ozra_json_unref(json);
		return;
	}

	n = ozra_json_array_size(json);
	for (size_t i = 0; i < n; i++) {
		if (ozra_json_string_get(ozra_json_array_get(json, i)) == nullptr) {
			ozra_log(OZRA_LOG_WARNING,
				"Skipping 'ASSOCIATED_DEVICES' element %zu of '%s': not a string\n", i, text);
		}
	}
	site->associated = json;
}

int rw_events_read_north_offset(const char *text, double *offset)
{
	double value = atof(text);

	if (!std::isfinite(value)) {
		ozra_log(OZRA_LOG_ERROR,
			"Invalid 'ELTA_NORTH_OFFSET' attribute: '%s'. Expected a finite angle in radians\n",
			text);
		return -1;
	}
	if (fabs(value) > 2 * RW_PI) {
		ozra_log(OZRA_LOG_WARNING, "'ELTA_NORTH_OFFSET' attribute '%s' lies outside "
			"[-2pi, 2pi]; it is read as radians, not degrees\n", text);
	}
	*offset = value;
	return 0;
}

bool rw_events_read_motion(const char *text)
{
	static constexpr const char *on[] = {"yes", "true", "on", "1"};

	for (const char *word : on) {
		if (strcasecmp(text, word) == 0) {
			return true;
		}
	}
	return false;
}

void rw_events_release(struct rw_events_site *site)
{
	ozra_json_unref(site->associated);
	site->associated = nullptr;
}

void rw_events_begin_session(struct rw_events_site *site)
{
	site->warned_no_position = false;
	site->warned_compass = false;
}

int rw_events_track_is_valid(const struct elta_track *track)
{
	if (track->db_action < ELTA_DB_ACTION_CREATE || track->db_action > ELTA_DB_ACTION_DELETE) {
		return 0;
	}
	if (track->db_state > 5 || track->type > 2 || track->trg_type > 3) {
		return 0;
	}
	if (track->x_position == 0.0f || track->y_position == 0.0f) {
		return 0;
	}
	if (!std::isfinite(track->x_position) || !std::isfinite(track->y_position)) {
		return 0;
	}
	return 1;
}

/*
 * On a sphere; the radar's own convention puts the sine term into the
 * latitude and the cosine term into the longitude. A longitude past the
 * date line is brought back into [-180, 180]; the latitude is left as
 * computed.
 */
void rw_events_track_position(const struct rw_events_site *site, const struct elta_track *track,
	double result[2])
{
	double x = (double)(-track->y_position);
	double y = (double)track->x_position;
	double r = sqrt(x * x + y * y);
	double az = atan2(x, y) + site->north_offset;
	double EastCoord = sin(az) * r;
	double NorthCoord = cos(az) * r;
	double d_lat = EastCoord / EarthRadius;
	double c = (double)cosf((float)(RW_PI * site->lat / 180));
	double d_lon = NorthCoord / (c * EarthRadius);

	result[0] = (180 * d_lat) / RW_PI + site->lat;
	result[1] = (180 * d_lon) / RW_PI + site->lon;
	if (result[1] < -180.0 || result[1] > 180.0) {
		result[1] = remainder(result[1], 360.0);
	}
}

/* The initial great-circle bearing from one latitude/longitude to another, degrees in [0, 360). */
static double bearing_between(const double from[2], const double to[2])
{
	double lat1 = from[0] * RW_PI / 180;
	double lat2 = to[0] * RW_PI / 180;
	double d_lon = (to[1] - from[1]) * RW_PI / 180;
	double y = sin(d_lon) * cos(lat2);
	double x = cos(lat1) * sin(lat2) - sin(lat1) * cos(lat2) * cos(d_lon);
	double degrees = atan2(y, x) * 180 / RW_PI;

	return degrees < 0 ? degrees + 360 : degrees;
}

int rw_events_track_motion(const struct rw_events_site *site, const struct elta_track *track,
	double *speed, double *heading)
{
	double vx = (double)track->x_velocity;
	double vy = (double)track->y_velocity;
	struct elta_track ahead = *track;
	double from[2];
	double to[2];

	if (!std::isfinite(vx) || !std::isfinite(vy)) {
		return -1;
	}
	*speed = sqrt(vx * vx + vy * vy);
	if (*speed > MaxSpeed) {
		return -1;
	}
	*heading = NAN;
	if (*speed < MinHeadingSpeed) {
		return 0;
	}
	ahead.x_position = (float)((double)track->x_position + vx);
	ahead.y_position = (float)((double)track->y_position + vy);
	rw_events_track_position(site, track, from);
	rw_events_track_position(site, &ahead, to);
	*heading = bearing_between(from, to);
	return 0;
}

/* NaN and infinities are off the Earth too. */
void rw_events_take_compass(struct rw_events_site *site, const struct elta_compass_position *c)
{
	if (c->latitude == 0 && c->longitude == 0) {
		return;
	}
	ozra_debug(8, "Got digital compass results. Lat: %f, Lon: %f\n", (double)c->latitude,
		(double)c->longitude);
	if (!rw_events_is_earth_position(c->latitude, c->longitude)) {
		if (!site->warned_compass) {
			ozra_log(OZRA_LOG_WARNING, "Ignoring the radar's compass position %f,%f: not a "
				"latitude in [-90, 90] and a longitude in [-180, 180]\n",
				(double)c->latitude, (double)c->longitude);
			site->warned_compass = true;
		}
		return;
	}
	site->lat = c->latitude;
	site->lon = c->longitude;
}

/* The ten classifiers of a track event, in their fixed order. */
static void add_track_classifiers(struct ozra_auditentry *e, struct timeval inited_at,
	struct timeval created, const double latlon[2], const struct elta_track *track)
{
	const char *const *name = rw_words_classifiers;
	const char *target = rw_words_target_of(track->trg_type);

	ozra_auditentry_add_classifier2(e, name[RW_WORDS_EVENT_SOURCE], "{\"value\":\"sensor\"}");
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_EVENT_DESTINATION], "{\"value\":\"1\"}");
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_GEO_TARGET],
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		(long)inited_at.tv_sec, (long)inited_at.tv_usec / 1000, (long)created.tv_sec,
		(long)created.tv_usec / 1000);
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_GEO_LAT], "{\"value\":\"%.6f\"}", latlon[0]);
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_GEO_LNG], "{\"value\":\"%.6f\"}", latlon[1]);
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_TYPE], "{\"value\":\"%s\"}",
		rw_words_type_of(track->type));
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_TYPE_CONFIDENCE], "{\"value\":\"%s\"}",
		rw_words_confidence_of(track->type_confidence));
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_TARGET], "{\"value\":\"%s\"}", target);
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_TARGET_CONFIDENCE], "{\"value\":\"%.6f\"}",
		(double)track->ATR_confidency);
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_MESSAGE], "{\"text\":\"%s\"}", target);
}

/* GEO-speed, and GEO-heading when the target moves fast enough to have one. */
static void add_motion_classifiers(const struct rw_events_site *site, struct ozra_auditentry *e,
	const struct elta_track *track)
{
	const char *const *name = rw_words_motion_classifiers;
	double speed;
	double heading;

	if (rw_events_track_motion(site, track, &speed, &heading) != 0) {
		return;
	}
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_GEO_SPEED], "{\"value\":\"%.2f\"}", speed);
	if (std::isnan(heading)) {
		return;
	}
	if (heading >= 359.95) {
		heading = 0; /* would read 360.0 with one decimal */
	}
	ozra_auditentry_add_classifier2(e, name[RW_WORDS_GEO_HEADING], "{\"value\":\"%.1f\"}",
		heading);
}

/*
 * Each associated device, as parsed at init, becomes a witness with a
 * snapshot request; elements that are not strings were reported then.
 */
static void add_associated_devices(const struct rw_events_site *site, struct ozra_auditentry *e)
{
	size_t n = ozra_json_array_size(site->associated);

	for (size_t i = 0; i < n; i++) {
		const char *id = ozra_json_string_get(ozra_json_array_get(site->associated, i));

		if (id != nullptr) {
			ozra_auditentry_add_witness(e, id);
			ozra_auditentry_add_snapshot_w_retry(e, id, 0);
		}
	}
}

/* Whether the radar's position is known; says once per session that it is not. */
static bool position_known(struct rw_events_site *site)
{
	if (site->lat != 0.0 || site->lon != 0.0) {
		return true;
	}
	ozra_debug(4, "Radar does not have geo position. Skipping events creation\n");
	if (!site->warned_no_position) {
		ozra_log(OZRA_LOG_WARNING, "Tracks arrive but the radar's position is unknown: "
			"their events are withheld until GEO_POSITION or a compass result gives one\n");
		site->warned_no_position = true;
	}
	return false;
}

void rw_events_push_track(struct rw_events_site *site, const struct ozra_uuid *uuid,
	uint32_t target_id, struct timeval inited_at, struct timeval created,
	const struct elta_track *track)
{
	char context[RW_EVENTS_CONTEXT_SIZE];
	double latlon[2] = {0, 0};
	struct ozra_auditentry *e;

	if (!position_known(site)) {
		return;
	}
	rw_events_track_position(site, track, latlon);
	if (!rw_events_is_earth_position(latlon[0], latlon[1])) {
		ozra_debug(4, "Target %u lies off the Earth (latitude %g): no event\n", target_id,
			latlon[0]);
		return;
	}

	memset(context, 0, sizeof(context));
	ozra_uuid_to_str(uuid, context, sizeof(context));
	e = ozra_auditentry_alloc2(site->objid, OZRA_AUDIT_SOURCE_SENSOR, RW_EVENTS_CODE, context,
		created);
	if (e == nullptr) {
		return;
	}

	add_track_classifiers(e, inited_at, created, latlon, track);
	if (site->motion) {
		add_motion_classifiers(site, e, track);
	}
	add_associated_devices(site, e);
	ozra_auditlog_push(e);
	ao2_t_ref(e, -1, "");
}
