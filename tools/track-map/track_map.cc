/*
 * Grouping geo events into tracks, the GeoJSON document (jansson) and the
 * SVG picture (written as text: the picture is a few fixed kinds of
 * element, and every text from the input is escaped).
 *
 * Projection: metres east and north of the centre, east = Δlng·cos(lat0)·R
 * and north = Δlat·R with R = 6378137 m, the radius that the radar plug-in
 * converts with, so that range rings are the radar's own distances.  It is
 * good to a few metres over the few kilometres that a ground radar sees.
 */
#include "track_map.h"

#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "rw_words.h"

namespace trackmap {

namespace {

// Ids start at this length and grow where two contexts share more than this.
constexpr size_t MIN_ID_LENGTH = 8;
constexpr double EARTH_RADIUS = 6378137.0;  /* metres */
constexpr double PI = 3.141592653589793;
constexpr int GEOJSON_PRECISION = 10;       /* significant digits: 6 decimals up to 999.x */

/* The picture's layout, in SVG user units (pixels). */
constexpr double CANVAS_W = 1300;
constexpr double CANVAS_H = 960;
constexpr double MAP_X = 20;
constexpr double MAP_Y = 84;
// The map is a square, so one scale serves both axes and range rings stay circles.
constexpr double MAP_SIZE = 856;
constexpr double PANEL_X = 900;
constexpr double MIN_HALF_EXTENT = 100;      /* metres from the centre to the map's edge, at least */
// Leaves 8% beyond the farthest point, so that its marker does not sit on the map's frame.
constexpr double EXTENT_MARGIN = 1.08;
constexpr double MIN_DRAWN_STEP = 0.7;       /* pixels between two drawn points of a path */
constexpr size_t MAX_LISTED_TARGETS = 24;    /* the panel lists targets up to this count */
constexpr const char *FONT = "DejaVu Sans, Verdana, Arial, sans-serif";

struct JsonDeleter {
	void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* Track colours by the type word. */
struct TypeStyle {
	const char *word;
	const char *colour;
	const char *label;
};

// The order here is the order of the legend. svg_panel names these entries one by one, so an entry
// added here must be added there too.
constexpr TypeStyle TYPE_STYLES[] = {
	{.word = rw_words_type[0], .colour = "#1f6fd1", .label = rw_words_type[0]},
	{.word = rw_words_type[2], .colour = "#d6402b", .label = rw_words_type[2]},
	{.word = rw_words_type[1], .colour = "#8a4fbf", .label = rw_words_type[1]},
};
constexpr TypeStyle OTHER_TYPE = {.word = "", .colour = "#6b6b6b", .label = "other"};

/* Marker at the last position by the target word. */
enum class Shape { CIRCLE, SQUARE, TRIANGLE, DIAMOND };

struct TargetStyle {
	const char *word;
	Shape shape;
	const char *label;
};

// As with the type styles, svg_panel lists these by index. OTHER_TARGET shares the diamond with
// the last entry, so the two look alike on the map and differ in the legend's label and count.
constexpr TargetStyle TARGET_STYLES[] = {
	{.word = rw_words_target[2], .shape = Shape::CIRCLE, .label = rw_words_target[2]},
	{.word = rw_words_target[3], .shape = Shape::SQUARE, .label = rw_words_target[3]},
	{.word = rw_words_target[1], .shape = Shape::TRIANGLE, .label = rw_words_target[1]},
	{.word = rw_words_target[0], .shape = Shape::DIAMOND, .label = rw_words_target[0]},
};
constexpr TargetStyle OTHER_TARGET = {.word = "", .shape = Shape::DIAMOND, .label = "other"};

/* Sizes that shrink as the number of targets grows. */
struct Density {
	size_t up_to;
	double stroke;
	double marker;
	double font;
	double opacity;
};

// Must stay in ascending order of up_to, as density() takes the first row that fits: 12 targets
// get a stroke of 2.6, 13 get 1.8. SIZE_MAX in the last row catches every larger count.
constexpr Density DENSITIES[] = {
	{.up_to = 12, .stroke = 2.6, .marker = 6.0, .font = 13, .opacity = 0.95},
	{.up_to = 60, .stroke = 1.8, .marker = 4.5, .font = 11, .opacity = 0.9},
	{.up_to = 200, .stroke = 1.2, .marker = 3.2, .font = 9, .opacity = 0.8},
	{.up_to = SIZE_MAX, .stroke = 0.9, .marker = 2.4, .font = 8, .opacity = 0.7},
};

// The comparison is exact, case included; an empty or unknown word gets the grey style. The
// reference points at a constant, so callers may keep it.
const TypeStyle &type_style(const std::string &word)
{
	for (const TypeStyle &s : TYPE_STYLES) {
		if (word == s.word) {
			return s;
		}
	}
	return OTHER_TYPE;
}

const TargetStyle &target_style(const std::string &word)
{
	for (const TargetStyle &s : TARGET_STYLES) {
		if (word == s.word) {
			return s;
		}
	}
	return OTHER_TARGET;
}

const Density &density(size_t n)
{
	for (const Density &d : DENSITIES) {
		if (n <= d.up_to) {
			return d;
		}
	}
	return DENSITIES[std::size(DENSITIES) - 1];
}

/* Shortest prefixes of at least MIN_ID_LENGTH characters that tell the contexts apart. */
void assign_short_ids(std::vector<Track> &tracks)
{
	// Indices are sorted instead of the tracks, whose order by time must stay as finish() made it.
	std::vector<size_t> order(tracks.size());
	for (size_t i = 0; i < order.size(); i++) {
		order[i] = i;
	}
	std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return tracks[a].context < tracks[b].context; });
	// Length of the common prefix of two contexts. In sorted order the longest one that a context
	// shares with any other is shared with a neighbour, so looking at two neighbours is enough.
	auto common = [&](size_t a, size_t b) {
		const std::string &x = tracks[a].context, &y = tracks[b].context;
		size_t n = 0;
		while (n < x.size() && n < y.size() && x[n] == y[n]) {
			n++;
		}
		return n;
	};
	for (size_t k = 0; k < order.size(); k++) {
		// One character beyond the common prefix tells two contexts apart: "00a1b2c3d4" and
		// "00a1b2c3e5" share 8, so both ids get 9, "00a1b2c3d" and "00a1b2c3e". A context that is
		// itself the prefix of another is kept whole, as substr stops at its end.
		size_t need = MIN_ID_LENGTH;
		if (k > 0) {
			need = std::max(need, common(order[k - 1], order[k]) + 1);
		}
		if (k + 1 < order.size()) {
			need = std::max(need, common(order[k], order[k + 1]) + 1);
		}
		tracks[order[k]].id = tracks[order[k]].context.substr(0, need);
	}
}

std::string xml_escape(const std::string &s)
{
	std::string out;
	out.reserve(s.size());
	for (char ch : s) {
		// Taken as unsigned because the bytes of UTF-8 text above 0x7F may be negative as char,
		// and the test for control characters below would then replace them.
		unsigned char u = static_cast<unsigned char>(ch);
		switch (ch) {
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += "&apos;";
			break;
		default:
			out += u < 0x20 && ch != '\t' ? '?' : ch; /* control characters are not allowed in XML */
		}
	}
	return out;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, f);
	// vsnprintf returns the length that the whole text needs, even when it was cut off at the
	// buffer's end.
	int n = vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	if (n < 0) {
		return "";
	}
	if (static_cast<size_t>(n) < sizeof(buf)) {
		return std::string(buf, static_cast<size_t>(n));
	}
	std::string big(static_cast<size_t>(n) + 1, '\0');
	// The first call has used up the argument list, so it is started again for the second pass.
	// The extra byte holds the terminator and is cut off afterwards.
	va_start(ap, f);
	vsnprintf(big.data(), big.size(), f, ap);
	va_end(ap);
	big.resize(static_cast<size_t>(n));
	return big;
}

/* "500 m", "1 km", "1.5 km". */
std::string format_distance(double m)
{
	if (m < 1000) {
		return fmt("%g m", m);
	}
	return fmt("%g km", m / 1000);
}

/* "30 s", "12 min 5 s", "3 h 12 min", "2 d 3 h". */
std::string format_duration(double s)
{
	// A negative span counts as 0. Rounding comes before the choice of units, so 59.6 s is shown
	// as "1 min 0 s" and not as "60 s".
	long t = std::lround(std::max(s, 0.0));
	if (t < 60) {
		return fmt("%ld s", t);
	}
	if (t < 3600) {
		return fmt("%ld min %ld s", t / 60, t % 60);
	}
	if (t < 86400) {
		return fmt("%ld h %ld min", t / 3600, t % 3600 / 60);
	}
	return fmt("%ld d %ld h", t / 86400, t % 86400 / 3600);
}

/* The smallest of 1, 2, 5 x 10^k that is at least `v`. */
double nice_at_least(double v)
{
	// v must be above zero for the logarithm; callers pass a share of the map's half extent, which
	// is at least 100 m. For 90, p is 10 and the steps 10, 20 and 50 fall short, so the result is
	// 100.
	double p = std::pow(10.0, std::floor(std::log10(v)));
	for (double m : {1.0, 2.0, 5.0, 10.0}) {
		if (m * p >= v) {
			return m * p;
		}
	}
	return 10 * p;
}

/* The largest of 1, 2, 5 x 10^k that is at most `v`. */
double nice_at_most(double v)
{
	// The same scale searched from the top: for 216, p is 100, 500 is too large and 200 fits. The
	// last return covers a p that rounding left slightly above v.
	double p = std::pow(10.0, std::floor(std::log10(v)));
	for (double m : {5.0, 2.0, 1.0}) {
		if (m * p <= v) {
			return m * p;
		}
	}
	return p;
}

/* Local metric projection onto the map square. */
struct Projection {
	double lat0 = 0, lng0 = 0;
	double coslat = 1;
	double half = MIN_HALF_EXTENT; /* metres from the centre to the map's edge */
	double scale = 1;              /* pixels per metre */

	void east_north(double lat, double lng, double *e, double *n) const
	{
		*e = (lng - lng0) * PI / 180 * coslat * EARTH_RADIUS;
		*n = (lat - lat0) * PI / 180 * EARTH_RADIUS;
	}
	double px(double e) const { return MAP_X + MAP_SIZE / 2 + e * scale; }
	// Minus, because y grows downwards in SVG while north is up.
	double py(double n) const { return MAP_Y + MAP_SIZE / 2 - n * scale; }
};

Projection make_projection(const TrackSet &set, const MapOptions &opt)
{
	Projection p;
	// The limits start the wrong way round, so that the first point replaces them all. Without
	// tracks they stay like that, and for that reason the centre is taken from them only when
	// there are tracks.
	double lat_min = 90, lat_max = -90, lng_min = 1e9, lng_max = -1e9;
	for (const Track &t : set.tracks) {
		for (const TrackPoint &pt : t.points) {
			lat_min = std::min(lat_min, pt.lat);
			lat_max = std::max(lat_max, pt.lat);
			lng_min = std::min(lng_min, pt.lng);
			lng_max = std::max(lng_max, pt.lng);
		}
	}
	// A known radar position is the centre even when the tracks lie to one side. svg_background
	// and svg_radar count on this: they draw the rings and the symbol at offset 0, 0.
	if (opt.has_radar) {
		p.lat0 = opt.radar_lat;
		p.lng0 = opt.radar_lng;
	} else if (!set.tracks.empty()) {
		p.lat0 = (lat_min + lat_max) / 2;
		p.lng0 = (lng_min + lng_max) / 2;
	}
	p.coslat = std::cos(p.lat0 * PI / 180);
	double far = 0;
	for (const Track &t : set.tracks) {
		for (const TrackPoint &pt : t.points) {
			double e, n;
			p.east_north(pt.lat, pt.lng, &e, &n);
			// The larger of the two axes decides and not the straight distance, because the map is
			// a square.
			far = std::max({far, std::fabs(e), std::fabs(n)});
		}
	}
	// A farthest offset of 500 m gives a half extent of 540 m and a scale of 428 / 540 = 0.79
	// pixels per metre. The minimum keeps the division below away from zero for a lone point or an
	// empty set.
	p.half = std::max(far * EXTENT_MARGIN, MIN_HALF_EXTENT);
	p.scale = MAP_SIZE / 2 / p.half;
	return p;
}

/* Rectangles already taken by labels and map furniture. */
class Occupancy {
public:
	struct Box {
		double x0, y0, x1, y1;
	};
	void take(Box b) { boxes_.push_back(b); }
	bool is_free(const Box &b) const
	{
		// A box must lie inside the map with 2 pixels to spare, so labels need no clipping.
		if (b.x0 < MAP_X + 2 || b.y0 < MAP_Y + 2 || b.x1 > MAP_X + MAP_SIZE - 2 || b.y1 > MAP_Y + MAP_SIZE - 2) {
			return false;
		}
		for (const Box &o : boxes_) {
			// Boxes that merely touch at an edge do not count as overlapping.
			if (b.x0 < o.x1 && o.x0 < b.x1 && b.y0 < o.y1 && o.y0 < b.y1) {
				return false;
			}
		}
		return true;
	}

private:
	std::vector<Box> boxes_;
};

// r is a nominal size: each shape scales it a little, so that the kinds look about equally large.
// fill and stroke go into the markup unescaped, so they must be constants as they are in the calls
// here.
std::string marker_svg(Shape shape, double x, double y, double r, const char *fill, const char *stroke,
		       double stroke_width)
{
	switch (shape) {
	case Shape::CIRCLE:
		return fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"%s\" stroke=\"%s\" stroke-width=\"%.1f\"/>",
			   x, y, r, fill, stroke, stroke_width);
	case Shape::SQUARE:
		return fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"%s\" "
			   "stroke-width=\"%.1f\"/>",
			   x - r * 0.9, y - r * 0.9, r * 1.8, r * 1.8, fill, stroke, stroke_width);
	case Shape::TRIANGLE:
		return fmt("<path d=\"M%.1f,%.1f L%.1f,%.1f L%.1f,%.1f Z\" fill=\"%s\" stroke=\"%s\" "
			   "stroke-width=\"%.1f\"/>",
			   x, y - r * 1.15, x + r, y + r * 0.75, x - r, y + r * 0.75, fill, stroke, stroke_width);
	case Shape::DIAMOND:
		return fmt("<path d=\"M%.1f,%.1f L%.1f,%.1f L%.1f,%.1f L%.1f,%.1f Z\" fill=\"%s\" stroke=\"%s\" "
			   "stroke-width=\"%.1f\"/>",
			   x, y - r * 1.2, x + r * 1.2, y, x, y + r * 1.2, x - r * 1.2, y, fill, stroke, stroke_width);
	}
	return "";
}

/* The path of one track, leaving out points closer than a fraction of a pixel to the last drawn. */
std::string track_path(const Track &t, const Projection &p)
{
	std::string d;
	double last_x = 0, last_y = 0;
	for (size_t i = 0; i < t.points.size(); i++) {
		double e, n;
		p.east_north(t.points[i].lat, t.points[i].lng, &e, &n);
		double x = p.px(e), y = p.py(n);
		bool final = i + 1 == t.points.size();
		// The distance is measured from the last drawn point, not from the previous one, so slow
		// movement adds up: in steps of 0.3 pixels, 0.3 and 0.6 are skipped and 0.9 is drawn. The
		// first and last points are kept, so the line reaches both markers.
		if (i > 0 && !final && std::hypot(x - last_x, y - last_y) < MIN_DRAWN_STEP) {
			continue;
		}
		d += fmt(i == 0 ? "M%.1f,%.1f" : " L%.1f,%.1f", x, y);
		last_x = x;
		last_y = y;
	}
	if (t.points.size() == 1) {
		d += " l0.01,0"; /* a dot, drawn by the round line cap */
	}
	return d;
}

std::string title_text(const TrackSet &set)
{
	if (set.tracks.empty()) {
		return "Radar tracks: no geo events";
	}
	std::string a = format_time_iso(set.first), b = format_time_iso(set.last);
	std::string from = a.substr(0, 10) + " " + a.substr(11, 8);
	// The second date is left out when both times fall on the same UTC day. The substrings cut
	// milliseconds off without rounding.
	std::string to = a.substr(0, 10) == b.substr(0, 10) ? b.substr(11, 8) : b.substr(0, 10) + " " + b.substr(11, 8);
	return "Radar tracks " + from + " \u2013 " + to + " UTC (" + format_duration(set.last - set.first) + ")";
}

std::string subtitle_text(const TrackSet &set, const MapOptions &opt)
{
	// A set, so that a device with many tracks is named once and the names come out sorted.
	std::set<std::string> devices;
	for (const Track &t : set.tracks) {
		devices.insert(t.device);
	}
	std::string s = fmt("%zu target%s, %zu update%s", set.tracks.size(), set.tracks.size() == 1 ? "" : "s",
			    set.events, set.events == 1 ? "" : "s");
	if (!devices.empty()) {
		s += devices.size() == 1 ? ", device " : ", devices ";
		size_t k = 0;
		for (const std::string &d : devices) {
			// Reached only when there is a fourth device: five devices give three names and "and 2
			// more".
			if (k == 3) {
				s += fmt(" and %zu more", devices.size() - 3);
				break;
			}
			s += (k++ > 0 ? ", " : "") + d;
		}
	}
	if (opt.has_radar) {
		s += fmt(", radar at %.6f, %.6f", opt.radar_lat, opt.radar_lng);
	}
	if (opt.has_from || opt.has_to) {
		s += ", window " + (opt.has_from ? format_time_iso(opt.from) : std::string("\u2026")) + " \u2013 " +
		     (opt.has_to ? format_time_iso(opt.to) : std::string("\u2026"));
	}
	return s;
}

void svg_background(std::string &out, const Projection &p, const MapOptions &opt, Occupancy &occ, double *ring_step)
{
	out += fmt("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f6f6f1\" stroke=\"#555\" "
		   "stroke-width=\"1\"/>\n",
		   MAP_X, MAP_Y, MAP_SIZE, MAP_SIZE);
	*ring_step = 0;
	// Without a radar there is nothing to measure rings from; the step stays 0, and svg_panel
	// leaves the ring entry out by the same test.
	if (!opt.has_radar) {
		return;
	}
	// At least a sixth of the half extent, so at most 8 rings reach the corners. A half extent of
	// 540 m gives 90, rounded up to rings every 100 m.
	double step = nice_at_least(p.half / 6);
	*ring_step = step;
	double cx = p.px(0), cy = p.py(0);
	out += "<g clip-path=\"url(#map)\">\n";
	out += fmt("<path d=\"M%.1f,%.1f V%.1f M%.1f,%.1f H%.1f\" stroke=\"#d2d2c8\" stroke-width=\"1\" "
		   "stroke-dasharray=\"2,4\"/>\n",
		   cx, MAP_Y, MAP_Y + MAP_SIZE, MAP_X, cy, MAP_X + MAP_SIZE);
	// The corners are farther away than the edges by the square root of 2, so rings are drawn up
	// to there and the clip path trims them.
	double corner = p.half * std::sqrt(2.0);
	for (double r = step; r <= corner; r += step) {
		out += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"none\" stroke=\"#b4b4a8\" "
			   "stroke-width=\"1\" stroke-dasharray=\"5,4\"/>\n",
			   cx, cy, r * p.scale);
		/* The distance at the ring's north-east, where it is inside the map and clear of other labels. */
		std::string label = format_distance(r);
		double lx = cx + r * p.scale * std::cos(PI / 4) + 3, ly = cy - r * p.scale * std::sin(PI / 4) - 3;
		// An estimate of the text's extent, 6.5 pixels per character at this font size, since no
		// font is at hand to measure with.
		Occupancy::Box box = {lx, ly - 11, lx + 6.5 * static_cast<double>(label.size()), ly + 2};
		if (occ.is_free(box)) {
			occ.take(box);
			out += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#8a8a7e\">%s</text>\n", lx, ly,
				   label.c_str());
		}
	}
	out += "</g>\n";
}

// Draws in three passes, lines, first positions, last positions, because later SVG elements cover
// earlier ones and no line should hide a marker. front() and back() need tracks with at least one
// point, which TrackCollector::add provides.
void svg_tracks(std::string &out, const TrackSet &set, const Projection &p, const Density &dn)
{
	out += "<g clip-path=\"url(#map)\" fill=\"none\" stroke-linecap=\"round\" stroke-linejoin=\"round\">\n";
	for (const Track &t : set.tracks) {
		const TypeStyle &ts = type_style(t.type);
		out += fmt("<path class=\"track\" data-id=\"%s\" d=\"", xml_escape(t.id).c_str());
		// The path is appended directly instead of through fmt, as its length grows with the
		// number of points.
		out += track_path(t, p);
		out += fmt("\" stroke=\"%s\" stroke-width=\"%.1f\" stroke-opacity=\"%.2f\"/>\n", ts.colour, dn.stroke,
			   dn.opacity);
	}
	out += "</g>\n<g clip-path=\"url(#map)\">\n";
	for (const Track &t : set.tracks) { /* first positions: hollow rings */
		double e, n;
		p.east_north(t.points.front().lat, t.points.front().lng, &e, &n);
		out += marker_svg(Shape::CIRCLE, p.px(e), p.py(n), dn.marker * 0.6, "#ffffff", type_style(t.type).colour,
				  1.2) +
		       "\n";
	}
	for (const Track &t : set.tracks) { /* last positions: filled, shaped by the target word */
		double e, n;
		p.east_north(t.points.back().lat, t.points.back().lng, &e, &n);
		out += marker_svg(target_style(t.target).shape, p.px(e), p.py(n), dn.marker, type_style(t.type).colour,
				  "#ffffff", 1.0) +
		       "\n";
	}
	out += "</g>\n";
}

/* Labels at the last points, where they do not cover another; returns how many were left out. */
size_t svg_labels(std::string &out, const TrackSet &set, const Projection &p, const Density &dn, Occupancy &occ)
{
	// Counts the tracks that found no free place; svg_panel reports the number, so that a missing
	// label is not taken for a missing target.
	size_t hidden = 0;
	out += fmt("<g font-size=\"%.0f\" fill=\"#222\" stroke=\"#ffffff\" stroke-width=\"3\" paint-order=\"stroke\" "
		   "stroke-linejoin=\"round\">\n",
		   dn.font);
	/* The latest tracks first: they are the ones a reader looks for. */
	std::vector<const Track *> order;
	for (const Track &t : set.tracks) {
		order.push_back(&t);
	}
	// Stable, so tracks that end at the same time keep the order of the set and the same input
	// gives the same picture.
	std::stable_sort(order.begin(), order.end(), [](const Track *a, const Track *b) {
		return a->points.back().time > b->points.back().time;
	});
	for (const Track *t : order) {
		double e, n;
		p.east_north(t->points.back().lat, t->points.back().lng, &e, &n);
		double x = p.px(e), y = p.py(n);
		std::string text = t->id;
		if (t->speed >= 0) {
			text += fmt(" %.1f m/s", t->speed);
		}
		// The width is estimated from the number of bytes: "00a1b2c3 1.5 m/s" has 16, which at
		// font size 13 makes about 129 pixels.
		double w = dn.font * 0.62 * static_cast<double>(text.size()), h = dn.font;
		double gap = dn.marker + 2;
		// Tried in this order: upper right, lower right, upper left, lower left of the marker,
		// each kept off it by the gap.
		const Occupancy::Box candidates[] = {
			{x + gap, y - gap - h, x + gap + w, y - gap},
			{x + gap, y + gap, x + gap + w, y + gap + h},
			{x - gap - w, y - gap - h, x - gap, y - gap},
			{x - gap - w, y + gap, x - gap, y + gap + h},
		};
		bool placed = false;
		for (const Occupancy::Box &b : candidates) {
			if (occ.is_free(b)) {
				occ.take(b);
				// Text is placed by its baseline, which is set a little above the bottom of the
				// box to leave room for descenders.
				out += fmt("<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", b.x0, b.y1 - h * 0.18,
					   xml_escape(text).c_str());
				placed = true;
				break;
			}
		}
		if (!placed) {
			hidden++;
		}
	}
	out += "</g>\n";
	return hidden;
}

void svg_radar(std::string &out, const Projection &p, Occupancy &occ)
{
	double x = p.px(0), y = p.py(0);
	out += fmt("<g><path d=\"M%.1f,%.1f L%.1f,%.1f L%.1f,%.1f Z\" fill=\"#111\" stroke=\"#fff\" stroke-width=\"1.5\"/>"
		   "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\" fill=\"#fff\"/>"
		   "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" font-weight=\"bold\" fill=\"#111\" stroke=\"#fff\" "
		   "stroke-width=\"3\" paint-order=\"stroke\">radar</text></g>\n",
		   x, y - 10, x + 8.5, y + 6, x - 8.5, y + 6, x, y + 1, x + 11, y + 16);
	// Covers the symbol and its caption. It has to be taken before svg_labels runs, or target
	// labels could be put across the radar.
	occ.take({x - 10, y - 12, x + 50, y + 20});
}

void svg_north_and_scale(std::string &out, const Projection &p, Occupancy &occ)
{
	double nx = MAP_X + 36, ny = MAP_Y + 58;
	out += fmt("<g><path d=\"M%.1f,%.1f L%.1f,%.1f L%.1f,%.1f Z\" fill=\"#222\"/>"
		   "<path d=\"M%.1f,%.1f L%.1f,%.1f L%.1f,%.1f Z\" fill=\"#fff\" stroke=\"#222\" stroke-width=\"1\"/>"
		   "<text x=\"%.1f\" y=\"%.1f\" font-size=\"16\" font-weight=\"bold\" text-anchor=\"middle\" "
		   "fill=\"#222\">N</text></g>\n",
		   nx, ny - 28, nx, ny + 4, nx - 11, ny + 10, nx, ny - 28, nx + 11, ny + 10, nx, ny + 4, nx, ny - 33);
	occ.take({nx - 16, ny - 52, nx + 16, ny + 14});

	// The bar is at most a fifth of the map's width and of a round length: a half extent of 540 m
	// allows 216 m and gives 200 m, about 159 pixels.
	double len = nice_at_most(2 * p.half / 5);
	double w = len * p.scale;
	double sx = MAP_X + 24, sy = MAP_Y + MAP_SIZE - 26;
	out += fmt("<g><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"6\" fill=\"#222\"/>"
		   "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"6\" fill=\"#fff\" stroke=\"#222\" stroke-width=\"1\"/>"
		   "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" fill=\"#222\">0</text>"
		   "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" fill=\"#222\" text-anchor=\"end\">%s</text></g>\n",
		   sx, sy, w / 2, sx + w / 2, sy, w / 2, sx - 3, sy - 5, sx + w + 3, sy - 5,
		   format_distance(len).c_str());
	// The bar's width varies with the scale, so the box is computed from it, with room for the
	// numbers above.
	occ.take({sx - 8, sy - 20, sx + w + 8, sy + 10});
}

/* The legend, the counts and (for a few targets) the list of targets. */
void svg_panel(std::string &out, const TrackSet &set, const MapOptions &opt, double ring_step, size_t hidden,
	       const Density &dn)
{
	// y is a cursor that both lambdas move on: a symbol must be drawn at y before line() is called
	// for its caption, because line() steps to the next row.
	double x = PANEL_X, y = MAP_Y + 14;
	// Puts its text in unescaped, so it is for fixed words; line() below escapes and may be given
	// text from the input.
	auto heading = [&](const char *text) {
		out += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"14\" font-weight=\"bold\" fill=\"#222\">%s</text>\n",
			   x, y, text);
		y += 22;
	};
	auto line = [&](const std::string &text, double size = 13, const char *colour = "#222") {
		out += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"%g\" fill=\"%s\">%s</text>\n", x + 34, y + 4, size,
			   colour, xml_escape(text).c_str());
		y += 21;
	};

	// Counted under the style's label, so that all words without a style of their own add up under
	// "other".
	std::map<std::string, size_t> types, targets;
	for (const Track &t : set.tracks) {
		types[type_style(t.type).label]++;
		targets[target_style(t.target).label]++;
	}
	heading("Type (track colour)");
	for (const TypeStyle *s : {&TYPE_STYLES[0], &TYPE_STYLES[1], &TYPE_STYLES[2], &OTHER_TYPE}) {
		// Known kinds are listed even with a count of 0; "other" appears only when some track
		// needs it. The test compares addresses, so the loop must point at the constants
		// themselves.
		if (s == &OTHER_TYPE && types.count(s->label) == 0) {
			continue;
		}
		out += fmt("<path d=\"M%.1f,%.1f H%.1f\" stroke=\"%s\" stroke-width=\"4\" stroke-linecap=\"round\"/>\n",
			   x + 2, y, x + 26, s->colour);
		line(fmt("%s  (%zu)", s->label, types.count(s->label) != 0 ? types[s->label] : 0));
	}
	y += 8;
	heading("Target (marker at last position)");
	for (const TargetStyle *s : {&TARGET_STYLES[0], &TARGET_STYLES[1], &TARGET_STYLES[2], &TARGET_STYLES[3],
				     &OTHER_TARGET}) {
		if (s == &OTHER_TARGET && targets.count(s->label) == 0) {
			continue;
		}
		out += marker_svg(s->shape, x + 14, y, 6, "#555", "#fff", 1) + "\n";
		line(fmt("%s  (%zu)", s->label, targets.count(s->label) != 0 ? targets[s->label] : 0));
	}
	y += 8;
	heading("Map");
	out += marker_svg(Shape::CIRCLE, x + 14, y, 4, "#fff", "#555", 1.2) + "\n";
	line("first position");
	out += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#222\">id</text>\n", x + 8, y + 4);
	line("target: the start of its UUID");
	if (opt.has_radar) {
		out += fmt("<path d=\"M%.1f,%.1f L%.1f,%.1f L%.1f,%.1f Z\" fill=\"#111\"/>\n", x + 14, y - 9, x + 21, y + 5,
			   x + 7, y + 5);
		line("radar");
		out += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"8\" fill=\"none\" stroke=\"#b4b4a8\" "
			   "stroke-dasharray=\"3,2\"/>\n",
			   x + 14, y);
		line("range rings every " + format_distance(ring_step));
	}
	y += 8;
	// Stands before the early return below, because label trouble is likeliest with many targets,
	// when the list is left out.
	if (hidden > 0) {
		line(fmt("%zu of %zu ids left out where they", hidden, set.tracks.size()), 12, "#8a4f00");
		line("would cover another", 12, "#8a4f00");
	}
	if (set.tracks.empty() || set.tracks.size() > MAX_LISTED_TARGETS) {
		return;
	}
	y += 8;
	heading("Targets");
	for (const Track &t : set.tracks) {
		std::string a = format_time_of_day(t.points.front().time).substr(0, 8);
		std::string b = format_time_of_day(t.points.back().time).substr(0, 8);
		// The sample line is at least 2 wide, so that the colour can still be seen where the map's
		// stroke is 1.8, from 13 targets on.
		out += fmt("<path d=\"M%.1f,%.1f H%.1f\" stroke=\"%s\" stroke-width=\"%.1f\"/>\n", x + 2, y, x + 26,
			   type_style(t.type).colour, std::max(dn.stroke, 2.0));
		line(fmt("%s %s/%s \u00d7%zu %s\u2013%s", t.id.c_str(), t.type.c_str(), t.target.c_str(), t.points.size(),
			 a.c_str(), b.c_str()),
		     10.5);
		// Rows of the list are 18 apart instead of 21, so the full 24 targets take 432 units of
		// the panel's height.
		y -= 3;
	}
}

// Takes over both arguments: the _new setters of jansson keep the caller's reference, so neither
// may be released or used in a second feature.
json_t *feature(json_t *geometry, json_t *properties)
{
	json_t *f = json_object();
	json_object_set_new(f, "type", json_string("Feature"));
	json_object_set_new(f, "geometry", geometry);
	json_object_set_new(f, "properties", properties);
	return f;
}

json_t *position(double lat, double lng)
{
	json_t *p = json_array();
	// GeoJSON puts longitude first, the other way round from the parameters here.
	json_array_append_new(p, json_real(lng));
	json_array_append_new(p, json_real(lat));
	return p;
}

json_t *geometry(const char *type, json_t *coordinates)
{
	json_t *g = json_object();
	json_object_set_new(g, "type", json_string(type));
	json_object_set_new(g, "coordinates", coordinates);
	return g;
}

/* The properties that a track's line and its last point share. */
json_t *track_properties(const Track &t, const char *kind)
{
	json_t *p = json_object();
	json_object_set_new(p, "kind", json_string(kind));
	json_object_set_new(p, "id", json_string(t.id.c_str()));
	json_object_set_new(p, "context", json_string(t.context.c_str()));
	json_object_set_new(p, "device", json_string(t.device.c_str()));
	json_object_set_new(p, "type", json_string(t.type.c_str()));
	json_object_set_new(p, "type_confidence", json_string(t.type_confidence.c_str()));
	json_object_set_new(p, "target", json_string(t.target.c_str()));
	// A negative confidence means absent in a GeoEvent and is written as null, so that a reader
	// does not take -1 for a measurement.
	json_object_set_new(p, "target_confidence", t.target_confidence >= 0 ? json_real(t.target_confidence) : json_null());
	// front and back are the earliest and latest point only after finish() has sorted the points.
	json_object_set_new(p, "first_time", json_string(format_time_iso(t.points.front().time).c_str()));
	json_object_set_new(p, "last_time", json_string(format_time_iso(t.points.back().time).c_str()));
	json_object_set_new(p, "updates", json_integer(static_cast<json_int_t>(t.points.size())));
	return p;
}

} // namespace

bool TrackCollector::add(const GeoEvent &ev)
{
	// Both ends of the window are inclusive. An event outside it leaves no trace, not even an
	// empty track.
	if ((opt_.has_from && ev.time < opt_.from) || (opt_.has_to && ev.time > opt_.to)) {
		return false;
	}
	// The index offered is the one that the new track will get from the push_back below. tracks_
	// and last_time_ grow together, so one index serves both.
	auto [it, inserted] = index_.try_emplace(ev.context, tracks_.size());
	if (inserted) {
		Track t;
		t.context = ev.context;
		tracks_.push_back(std::move(t));
		// Lower than any time that parse_input_line lets through, so a track's first event sets
		// its words.
		last_time_.push_back(-1);
	}
	size_t i = it->second;
	Track &t = tracks_[i];
	t.points.push_back({.time = ev.time, .lat = ev.lat, .lng = ev.lng});
	// Events may arrive out of order: with times 10, 30, 20 the words stay those of 30, although
	// 20 came last. At equal times the later arrival wins.
	if (ev.time >= last_time_[i]) { /* the words of the latest event */
		last_time_[i] = ev.time;
		t.device = ev.device;
		t.type = ev.type;
		t.type_confidence = ev.type_confidence;
		t.target = ev.target;
		t.target_confidence = ev.target_confidence;
		t.speed = ev.speed;
	}
	events_++;
	return true;
}

// Hands over the tracks and leaves the collector empty, ready for another round.
TrackSet TrackCollector::finish()
{
	TrackSet set;
	for (Track &t : tracks_) {
		// Has to come before the tracks are sorted, since that order uses front() as the start
		// time. Points of equal time stay in the order they arrived.
		std::stable_sort(t.points.begin(), t.points.end(),
				 [](const TrackPoint &a, const TrackPoint &b) { return a.time < b.time; });
	}
	set.tracks = std::move(tracks_);
	std::sort(set.tracks.begin(), set.tracks.end(), [](const Track &a, const Track &b) {
		if (a.points.front().time != b.points.front().time) {
			return a.points.front().time < b.points.front().time;
		}
		// The context breaks ties, so the order does not depend on how the events came in.
		return a.context < b.context;
	});
	assign_short_ids(set.tracks);
	set.events = events_;
	bool first = true;
	for (const Track &t : set.tracks) {
		// The first track sets both ends instead of being compared with the initial values, which
		// would otherwise count as times.
		set.first = first ? t.points.front().time : std::min(set.first, t.points.front().time);
		set.last = first ? t.points.back().time : std::max(set.last, t.points.back().time);
		first = false;
	}
	tracks_.clear();
	index_.clear();
	last_time_.clear();
	events_ = 0;
	return set;
}

std::string render_geojson(const TrackSet &set, const MapOptions &opt)
{
	JsonPtr root(json_object());
	json_t *features = json_array();
	json_object_set_new(root.get(), "type", json_string("FeatureCollection"));
	// root takes ownership here, but the pointer stays good for appending as long as root lives.
	json_object_set_new(root.get(), "features", features);
	if (opt.has_radar) {
		json_t *p = json_object();
		json_object_set_new(p, "kind", json_string("radar"));
		json_array_append_new(features, feature(geometry("Point", position(opt.radar_lat, opt.radar_lng)), p));
	}
	for (const Track &t : set.tracks) {
		json_t *line = json_array();
		for (const TrackPoint &pt : t.points) {
			json_array_append_new(line, position(pt.lat, pt.lng));
		}
		// The position is written twice for a track of one point, so the line has no length but is
		// still valid GeoJSON.
		if (t.points.size() == 1) { /* a LineString has two positions at least */
			json_array_append_new(line, position(t.points[0].lat, t.points[0].lng));
		}
		json_array_append_new(features, feature(geometry("LineString", line), track_properties(t, "track")));
		json_array_append_new(features,
				      feature(geometry("Point", position(t.points.back().lat, t.points.back().lng)),
					      track_properties(t, "last_position")));
	}
	char *text = json_dumps(root.get(), JSON_COMPACT | JSON_REAL_PRECISION(GEOJSON_PRECISION));
	if (text == nullptr) {
		return "";
	}
	// The text comes from malloc, so it is copied and then released with free, not delete.
	std::string out = text;
	free(text);
	out += "\n";
	return out;
}

std::string render_svg(const TrackSet &set, const MapOptions &opt)
{
	Projection p = make_projection(set, opt);
	const Density &dn = density(set.tracks.size());
	Occupancy occ;
	std::string out;

	out += fmt("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
		   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
		   "font-family=\"%s\">\n",
		   CANVAS_W, CANVAS_H, CANVAS_W, CANVAS_H, FONT);
	out += fmt("<title>%s</title>\n", xml_escape(title_text(set)).c_str());
	out += fmt("<defs><clipPath id=\"map\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/></clipPath>"
		   "</defs>\n",
		   MAP_X, MAP_Y, MAP_SIZE, MAP_SIZE);
	out += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", CANVAS_W, CANVAS_H);
	out += fmt("<text x=\"%.1f\" y=\"34\" font-size=\"22\" font-weight=\"bold\" fill=\"#222\">%s</text>\n", MAP_X,
		   xml_escape(title_text(set)).c_str());
	out += fmt("<text x=\"%.1f\" y=\"60\" font-size=\"14\" fill=\"#555\">%s</text>\n", MAP_X,
		   xml_escape(subtitle_text(set, opt)).c_str());

	double ring_step = 0;
	// The arrow and scale bar claim their places before any ring label does, but are added to the
	// document after the tracks and so lie on top of them.
	std::string furniture; /* drawn over the tracks, but its place is taken first */
	svg_north_and_scale(furniture, p, occ);
	svg_background(out, p, opt, occ, &ring_step);
	svg_tracks(out, set, p, dn);
	out += furniture;
	if (opt.has_radar) {
		svg_radar(out, p, occ);
	}
	// Labels come last among the users of occ, after the arrow, the bar, the ring distances and
	// the radar, so they give way to all of those.
	size_t hidden = svg_labels(out, set, p, dn, occ);
	if (set.tracks.empty()) {
		out += fmt("<text x=\"%.1f\" y=\"%.1f\" font-size=\"18\" fill=\"#777\" text-anchor=\"middle\">"
			   "no geo events%s</text>\n",
			   MAP_X + MAP_SIZE / 2, MAP_Y + MAP_SIZE / 2 + 40, opt.has_from || opt.has_to ? " in the window" : "");
	}
	svg_panel(out, set, opt, ring_step, hidden, dn);
	out += "</svg>\n";
	return out;
}

// Removes the temporary files that were not renamed into place; after a successful commit() the
// list is empty and nothing is touched.
PendingFiles::~PendingFiles()
{
	for (const Pending &f : files_) {
		unlink(f.temp.c_str());
	}
}

int PendingFiles::write(const std::string &path, const std::string &content, std::string *error)
{
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	// Beside the target, because rename cannot move a file to another file system. "out/map.svg"
	// is first written as "out/.map.svg." and six characters that mkstemp fills in within this
	// very string.
	std::string temp = dir + "." + base + ".XXXXXX";

	int fd = mkstemp(temp.data());
	if (fd < 0) {
		*error = path + ": cannot create a temporary file beside it: " + strerror(errno);
		return -1;
	}
	// Listed as soon as it exists, so each failure below leaves a file that the destructor will
	// remove.
	files_.push_back({.temp = temp, .path = path});
	// umask can be read only by setting it, so it is set and put back at once. With a mask of 022
	// the file gets 0644.
	mode_t mask = umask(0);
	umask(mask);
	fchmod(fd, 0666 & ~mask); /* what a plain create would give, not mkstemp's 0600 */
	size_t off = 0;
	while (off < content.size()) {
		// write may take less than it was given, so the loop goes on from the offset reached; a
		// signal that interrupts it is no failure.
		ssize_t n = ::write(fd, content.data() + off, content.size() - off);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			*error = path + ": write failed: " + strerror(errno);
			close(fd);
			return -1;
		}
		off += static_cast<size_t>(n);
	}
	// The data is forced to disk before commit() renames the file, so that the final name does not
	// come to stand for contents that were not stored.
	int synced = fsync(fd);
	// Saved because close may overwrite errno. close is the first operand of the test, so the
	// descriptor is released even when fsync failed.
	int saved = errno;
	if (close(fd) != 0 || synced != 0) {
		*error = path + ": write failed: " + strerror(synced != 0 ? saved : errno);
		return -1;
	}
	return 0;
}

// Puts the files in place one by one; each rename replaces an existing file in a single step, but
// the group as a whole does not. Call it after every write() has succeeded.
int PendingFiles::commit(std::string *error)
{
	for (size_t i = 0; i < files_.size(); i++) {
		if (rename(files_[i].temp.c_str(), files_[i].path.c_str()) != 0) {
			*error = files_[i].path + ": cannot rename the finished file into place: " + strerror(errno);
			// Files before i are already in place and are dropped from the list; the failed one
			// and those after it stay for the destructor. The error text is built first, because
			// erasing shifts the entries.
			files_.erase(files_.begin(), files_.begin() + static_cast<ptrdiff_t>(i));
			return -1;
		}
	}
	files_.clear();
	return 0;
}

} // namespace trackmap
