/*
 * Tracks out of geo events, and the two ways track-map draws them: a
 * GeoJSON FeatureCollection (longitude first) and an SVG picture in a
 * local metric projection around the radar (or the tracks' centre).
 *
 * A track is every geo event of one `context` (one target's UUID), in time
 * order; its words (type, confidence, target) are those of its last event.
 * The SVG is meant to stay readable from 1 to several hundred targets:
 * strokes and labels shrink as the count grows, and a label that would
 * cover another one is left out (the picture says how many were).
 */
#ifndef TRACK_MAP_TRACK_MAP_H
#define TRACK_MAP_TRACK_MAP_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "geo_events.h"

namespace trackmap {

struct TrackPoint {
	double time = 0; /* Unix seconds */
	double lat = 0;
	double lng = 0;
};

struct Track {
	std::string context;
	std::string id;                 /* short form of the context, unique within the set */
	std::string device;
	std::string type;               /* of the last event */
	std::string type_confidence;
	std::string target;
	double target_confidence = -1;  /* -1: none */
	double speed = -1;              /* m/s of the last event; -1: none */
	std::vector<TrackPoint> points; /* time order */
};

struct TrackSet {
	std::vector<Track> tracks; /* by first time, then context */
	size_t events = 0;         /* geo events kept */
	double first = 0;          /* time span of the kept events */
	double last = 0;
};

struct MapOptions {
	bool has_radar = false;
	double radar_lat = 0;
	double radar_lng = 0;
	bool has_from = false;
	double from = 0;           /* Unix seconds, inclusive */
	bool has_to = false;
	double to = 0;             /* inclusive */
};

/* Gathers geo events into tracks; events outside the options' time window are not kept. */
class TrackCollector {
public:
	explicit TrackCollector(const MapOptions &opt) : opt_(opt) {}
	/* True when the event was kept. */
	bool add(const GeoEvent &ev);
	TrackSet finish();

private:
	MapOptions opt_;
	std::map<std::string, size_t> index_; /* context -> position in tracks_ */
	std::vector<Track> tracks_;
	std::vector<size_t> last_of_;        /* per track: index of the point whose words it carries */
	std::vector<double> last_time_;
	size_t events_ = 0;
};

std::string render_geojson(const TrackSet &set, const MapOptions &opt);
std::string render_svg(const TrackSet &set, const MapOptions &opt);

/*
 * Files written under a temporary name in their own folder and renamed
 * into place only by commit(), so that no reader ever sees half a file.
 * Whatever was not committed is removed when the object goes away.
 */
class PendingFiles {
public:
	PendingFiles() = default;
	PendingFiles(const PendingFiles &) = delete;
	PendingFiles &operator=(const PendingFiles &) = delete;
	~PendingFiles();
	/* 0, or -1 with *error. */
	int write(const std::string &path, const std::string &content, std::string *error);
	int commit(std::string *error);

private:
	struct Pending {
		std::string temp;
		std::string path;
	};
	std::vector<Pending> files_;
};

} // namespace trackmap

#endif
