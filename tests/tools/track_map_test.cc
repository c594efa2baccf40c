/*
 * track-map: the program on a small committed event file (GeoJSON features
 * and coordinates checked exactly, the SVG read back as XML), bad input
 * lines, the time window, and pictures of 1 and 500 targets.
 */
#include <jansson.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_events.h"
#include "tool_util.h"
#include "track_map.h"

namespace {

using namespace tooltest;

// The tests below expect this file's counts: 7 events with a position, from 3 targets, and 1 event
// without one. A change to it has to be carried into the expected texts, coordinates and times of
// several tests.
const std::string FIXTURE = std::string(OZRA_TEST_DATA_DIR) + "/track-map/events-small.jsonl";
// run_tool() hands this to execve(), which does no PATH search, so it has to be a path and not a
// bare program name.
const std::string TRACK_MAP = TRACK_MAP_BIN;

// Drops the one reference that json_loads() gives. The json_t pointers that feature_at() and the
// lookups return are borrowed from that tree, so they are good only while the JsonPtr owning the
// root lives.
struct JsonDeleter {
	void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* One geo event line as ozra-host writes it. */
std::string event_line(const std::string &context, double t, double lat, double lng, const std::string &type,
		       const std::string &target)
{
	char buf[1024];
	long sec = static_cast<long>(t);
	// The fraction is cut, not rounded, to whole microseconds: 1798188606.5 gives sec 1798188606
	// and usec 500000. A fraction that a double cannot hold exactly may come out one microsecond
	// low.
	long usec = static_cast<long>((t - static_cast<double>(sec)) * 1e6);
	// The strings go in without JSON escaping and the line is cut at 1023 characters, so callers
	// pass short plain words.
	snprintf(buf, sizeof(buf),
		 "{\"objid\":\"00a1\",\"source\":3,\"code\":81,\"context\":\"%s\",\"created\":{\"sec\":%ld,\"usec\":%ld},"
		 "\"classifiers\":[{\"name\":\"GEO-lat\",\"value\":{\"value\":\"%.6f\"}},"
		 "{\"name\":\"GEO-lng\",\"value\":{\"value\":\"%.6f\"}},"
		 "{\"name\":\"GEO-Elta-type\",\"value\":{\"value\":\"%s\"}},"
		 "{\"name\":\"GEO-Elta-type-confidence\",\"value\":{\"value\":\"CONFIRM\"}},"
		 "{\"name\":\"GEO-Elta-target\",\"value\":{\"value\":\"%s\"}},"
		 "{\"name\":\"GEO-Elta-target-confidence\",\"value\":{\"value\":\"0.750000\"}}],"
		 "\"witnesses\":[],\"snapshots\":[]}\n",
		 context.c_str(), sec, usec, lat, lng, type.c_str(), target.c_str());
	return buf;
}

/* `n` targets crossing the field of view around 32.0, 35.0 along straight lines, 20 updates each. */
std::string many_targets(int n)
{
	static const char *types[] = {"HUMAN", "TRANSPORT", "UNKNOWN"};
	static const char *targets[] = {"MAN", "VEHICLE", "ANIMAL", "UNKNOWN"};
	std::string out;
	for (int i = 0; i < n; i++) {
		char ctx[64];
		// Adding 7919 per target makes the first eight hex digits differ from one target to the
		// next: 10000000, 10001eef, 10003dde.
		snprintf(ctx, sizeof(ctx), "%08x-0040-11f2-ab9d-%012x", 0x10000000u + static_cast<unsigned>(i) * 7919u,
			 static_cast<unsigned>(i));
		double angle = i * 2.399963; /* golden angle: spread over every bearing */
		// Starting distances run from 300 to 1999 m in steps of 37 that wrap: target 45 starts at
		// 1965 m and target 46 at 302 m.
		double r0 = 300 + (i * 37) % 1700;
		for (int k = 0; k < 20; k++) {
			// Each update moves 12 m along a heading 1.3 rad off the starting bearing, so 20
			// updates make 19 steps, or 228 m.
			double e = r0 * std::cos(angle) + k * 12 * std::cos(angle + 1.3);
			double north = r0 * std::sin(angle) + k * 12 * std::sin(angle + 1.3);
			// Metres become degrees on a sphere of radius 6378137 m. A degree of longitude is
			// shorter by the cosine of the latitude, so at 32 degrees the same distance takes
			// about 1.18 times as many degrees east as north.
			double lat = 32.0 + north / 6378137.0 * 180 / M_PI;
			double lng = 35.0 + e / (6378137.0 * std::cos(32.0 * M_PI / 180)) * 180 / M_PI;
			// Updates are a second apart and each target starts half a second after the one
			// before. The lines are grouped by target, so time jumps back within the text: target
			// 0 ends 19 s in, and target 1 then starts at 0.5 s.
			out += event_line(ctx, 1798188606.0 + i * 0.5 + k, lat, lng, types[i % 3], targets[i % 4]);
		}
	}
	return out;
}

// Both lookups give NULL for a missing key or an index past the end, and NULL passed on gives NULL
// again, so an absent feature shows up in prop() as "?" and in coordinates() as "[]" rather than
// as a crash.
json_t *feature_at(json_t *root, size_t i)
{
	return json_array_get(json_object_get(root, "features"), i);
}

// Turns a property into text so that strings and integers compare alike. Missing properties and
// real numbers both give "?", which is why target_confidence is read on its own in the fixture
// test.
std::string prop(json_t *feature, const char *key)
{
	json_t *v = json_object_get(json_object_get(feature, "properties"), key);
	return json_is_string(v) ? json_string_value(v) : json_is_integer(v) ? std::to_string(json_integer_value(v)) : "?";
}

/* The coordinates of a feature as [[lng,lat],...] text with six decimals. */
std::string coordinates(json_t *feature)
{
	json_t *c = json_object_get(json_object_get(feature, "geometry"), "coordinates");
	auto pos = [](json_t *p) {
		char buf[64];
		snprintf(buf, sizeof(buf), "[%.6f,%.6f]", json_number_value(json_array_get(p, 0)),
			 json_number_value(json_array_get(p, 1)));
		return std::string(buf);
	};
	// A Point holds one position, so its first element is a number; a LineString holds a list of
	// positions, so its first element is an array.
	if (json_is_number(json_array_get(c, 0))) {
		return pos(c);
	}
	std::string out = "[";
	size_t i;
	json_t *p;
	json_array_foreach(c, i, p) {
		out += (i > 0 ? "," : "") + pos(p);
	}
	return out + "]";
}

/* Elements named `name` with attribute class="track", or all of them when track_only is false. */
int count_elements(xmlNode *node, const char *name, bool track_only)
{
	int n = 0;
	for (xmlNode *c = node; c != nullptr; c = c->next) {
		if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST name) == 0) {
			// xmlGetProp() returns a copy, or null without the attribute, so it is freed below for
			// each element. The whole attribute is compared: a class of "track wide" would not
			// count.
			xmlChar *cls = xmlGetProp(c, BAD_CAST "class");
			if (!track_only || (cls != nullptr && xmlStrcmp(cls, BAD_CAST "track") == 0)) {
				n++;
			}
			xmlFree(cls);
		}
		// The loop walks the siblings and the recursion walks the children, so the count covers
		// the tree below node and beside it.
		n += count_elements(c->children, name, track_only);
	}
	return n;
}

/* Parses an SVG file as XML; the number of track paths, or -1 when it is not well-formed. */
int svg_track_paths(const std::string &path, std::string *all_text = nullptr)
{
	std::string text = read_file(path);
	// Nothing is fetched over the network, and the parser's complaints stay off the test's output;
	// a null document reports them instead. A missing or empty file gives empty text, which does
	// not parse, so it also ends as -1.
	xmlDoc *doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), nullptr,
				    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
	if (doc == nullptr) {
		return -1;
	}
	xmlNode *root = xmlDocGetRootElement(doc);
	// A well-formed document with another root element gives -1 too, so it cannot be mistaken for
	// a picture without tracks, which gives 0.
	int n = root != nullptr && xmlStrcmp(root->name, BAD_CAST "svg") == 0 ? count_elements(root, "path", true) : -1;
	if (all_text != nullptr) {
		// The text of all elements run together, with the tags gone and entities resolved. It is a
		// copy, released here once it is in the caller's string.
		xmlChar *content = xmlNodeGetContent(root);
		*all_text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
		xmlFree(content);
	}
	xmlFreeDoc(doc);
	return n;
}

// Runs the program once with both outputs, then checks its summary line, the folder, the raw
// GeoJSON text, the parsed features one by one and last the SVG. The ASSERT lines stop the test
// where the later steps would have nothing to work on.
TEST(TrackMap, FixtureGivesExactFeaturesAndCoordinates)
{
	TempDir dir;
	ToolRun run = run_tool(TRACK_MAP, {"--radar", "32.0,35.0", "--geojson", dir.file("t.geojson"), "--svg",
					   dir.file("t.svg"), FIXTURE});
	ASSERT_EQ(run.exit_status, 0) << run.err;
	EXPECT_EQ(run.out, "track-map: 3 targets, 7 updates, 1 event without a position passed over; wrote " +
				   dir.file("t.geojson") + " " + dir.file("t.svg") + "\n");
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"t.geojson", "t.svg"})) << "no temporary file is left";

	std::string text = read_file(dir.file("t.geojson"));
	// Searched in the raw text because coordinates() formats the numbers anew with six decimals
	// and would hide a file that wrote 35.006567000000001.
	EXPECT_NE(text.find("\"coordinates\":[[35.006567,32.001437],[35.006567,32.001412],[35.006567,32.001387]]"),
		  std::string::npos)
		<< "longitude first, as written in the events: " << text;
	json_error_t err;
	JsonPtr root(json_loads(text.c_str(), 0, &err));
	ASSERT_NE(root, nullptr) << err.text;
	EXPECT_STREQ(json_string_value(json_object_get(root.get(), "type")), "FeatureCollection");
	ASSERT_EQ(json_array_size(json_object_get(root.get(), "features")), 7u) << "the radar, then a line and a point per target";

	// The values are compared as text. "?" is what prop() gives for an absent property: of those
	// listed here, the radar's point has only its kind.
	struct Expected {
		const char *geometry;
		const char *coordinates;
		const char *kind;
		const char *id;
		const char *type;
		const char *type_confidence;
		const char *target;
		const char *first;
		const char *last;
		const char *updates;
	};
	// The order matters, since row i is compared with feature i: the radar first, then for each
	// target its line directly followed by its last position.
	const Expected expected[] = {
		{"Point", "[35.000000,32.000000]", "radar", "?", "?", "?", "?", "?", "?", "?"},
		{"LineString", "[[35.006567,32.001437],[35.006567,32.001412],[35.006567,32.001387]]", "track", "2e8b7966",
		 "HUMAN", "CONFIRM", "MAN", "2026-12-25T08:50:06.071Z", "2026-12-25T08:50:08.071Z", "3"},
		{"Point", "[35.006567,32.001387]", "last_position", "2e8b7966", "HUMAN", "CONFIRM", "MAN",
		 "2026-12-25T08:50:06.071Z", "2026-12-25T08:50:08.071Z", "3"},
		/* out of order in the file: drawn in time order, words from the latest event */
		{"LineString", "[[35.004025,31.998787],[35.004313,31.998744],[35.004600,31.998700]]", "track", "2fbcaf6c",
		 "TRANSPORT", "CONFIRM", "VEHICLE", "2026-12-25T08:50:08.071Z", "2026-12-25T08:50:10.071Z", "3"},
		{"Point", "[35.004600,31.998700]", "last_position", "2fbcaf6c", "TRANSPORT", "CONFIRM", "VEHICLE",
		 "2026-12-25T08:50:08.071Z", "2026-12-25T08:50:10.071Z", "3"},
		/* one update: a line of two equal positions */
		{"LineString", "[[34.998000,32.003000],[34.998000,32.003000]]", "track", "30554e5c", "UNKNOWN", "TENTATIVE",
		 "ANIMAL", "2026-12-25T08:50:09.000Z", "2026-12-25T08:50:09.000Z", "1"},
		{"Point", "[34.998000,32.003000]", "last_position", "30554e5c", "UNKNOWN", "TENTATIVE", "ANIMAL",
		 "2026-12-25T08:50:09.000Z", "2026-12-25T08:50:09.000Z", "1"},
	};
	for (size_t i = 0; i < std::size(expected); i++) {
		const Expected &e = expected[i];
		json_t *f = feature_at(root.get(), i);
		SCOPED_TRACE("feature " + std::to_string(i));
		EXPECT_STREQ(json_string_value(json_object_get(f, "type")), "Feature");
		EXPECT_STREQ(json_string_value(json_object_get(json_object_get(f, "geometry"), "type")), e.geometry);
		EXPECT_EQ(coordinates(f), e.coordinates);
		EXPECT_EQ(prop(f, "kind"), e.kind);
		EXPECT_EQ(prop(f, "id"), e.id);
		EXPECT_EQ(prop(f, "type"), e.type);
		EXPECT_EQ(prop(f, "type_confidence"), e.type_confidence);
		EXPECT_EQ(prop(f, "target"), e.target);
		EXPECT_EQ(prop(f, "first_time"), e.first);
		EXPECT_EQ(prop(f, "last_time"), e.last);
		EXPECT_EQ(prop(f, "updates"), e.updates);
	}
	// Feature 1 is the line of the first target, whose short id 2e8b7966 is the first eight
	// characters of the context checked here.
	json_t *props = json_object_get(feature_at(root.get(), 1), "properties");
	EXPECT_DOUBLE_EQ(json_number_value(json_object_get(props, "target_confidence")), 0.86);
	EXPECT_STREQ(json_string_value(json_object_get(props, "context")), "2e8b7966-0040-11f2-ab9d-c3d7cd230b04");
	EXPECT_STREQ(json_string_value(json_object_get(props, "device")), "00a1");

	std::string svg_text;
	EXPECT_EQ(svg_track_paths(dir.file("t.svg"), &svg_text), 3) << "one path per target";
	// The title spans the earliest to the latest update of all targets, 08:50:06 to 08:50:10,
	// hence 4 s. The first track starts about 640 m from the radar (620 m east, 160 m north), so
	// rings at 200 m and 400 m fall within the tracks' reach.
	for (const char *want : {"Radar tracks 2026-12-25 08:50:06 \u2013 08:50:10 UTC (4 s)", "N", "radar", "2e8b7966",
				 "2fbcaf6c", "30554e5c", "HUMAN  (1)", "TRANSPORT  (1)", "UNKNOWN  (1)",
				 "range rings every 200 m", "400 m"}) {
		EXPECT_NE(svg_text.find(want), std::string::npos) << want;
	}
}

TEST(TrackMap, StandardInputAndOneOutput)
{
	TempDir dir;
	// No input argument is given, so the program has to read the fixture that run_tool() connects
	// to its standard input.
	ToolRun run = run_tool(TRACK_MAP, {"--svg", dir.file("t.svg")}, FIXTURE);
	ASSERT_EQ(run.exit_status, 0) << run.err;
	// The exact listing also shows that no GeoJSON file appears when only --svg is asked for.
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"t.svg"});
	std::string text;
	EXPECT_EQ(svg_track_paths(dir.file("t.svg"), &text), 3);
	EXPECT_EQ(text.find("range rings"), std::string::npos) << "no rings without the radar's position";
}

TEST(TrackMap, BadLineNamesItsNumberAndWritesNothing)
{
	std::string good = event_line("2e8b7966-0040-11f2-ab9d-c3d7cd230b04", 1798188606, 32.0014, 35.0065, "HUMAN", "MAN");
	struct Case {
		const char *line;
		const char *message;
	};
	// Each message starts with the file's name because dir.file() puts the folder before it to
	// form the path the program prints. "north" is not a number, while 91 is one but lies past the
	// limit of 90 degrees. The last case lacks a context and a time as well, and still has to be
	// reported for its classifiers.
	const Case cases[] = {
		{"{\"objid\":\"00a1\",", "events.jsonl:3: not JSON: "},
		{"[1,2,3]", "events.jsonl:3: not a JSON object"},
		{"{\"context\":\"x\",\"created\":{\"sec\":1,\"usec\":0},\"classifiers\":[{\"name\":\"GEO-lat\",\"value\":{\"value\":\"32.0\"}}]}",
		 "events.jsonl:3: \"GEO-lat\" without \"GEO-lng\""},
		{"{\"context\":\"x\",\"created\":{\"sec\":1,\"usec\":0},\"classifiers\":[{\"name\":\"GEO-lat\",\"value\":{\"value\":\"north\"}},"
		 "{\"name\":\"GEO-lng\",\"value\":{\"value\":\"35.0\"}}]}",
		 "events.jsonl:3: \"GEO-lat\" value \"north\" is not a latitude"},
		{"{\"context\":\"x\",\"created\":{\"sec\":1,\"usec\":0},\"classifiers\":[{\"name\":\"GEO-lat\",\"value\":{\"value\":\"91\"}},"
		 "{\"name\":\"GEO-lng\",\"value\":{\"value\":\"35.0\"}}]}",
		 "events.jsonl:3: \"GEO-lat\" value \"91\" is not a latitude"},
		{"{\"created\":{\"sec\":1,\"usec\":0},\"classifiers\":[{\"name\":\"GEO-lat\",\"value\":{\"value\":\"32\"}},"
		 "{\"name\":\"GEO-lng\",\"value\":{\"value\":\"35.0\"}}]}",
		 "events.jsonl:3: geo event without a \"context\""},
		{"{\"context\":\"x\",\"classifiers\":[{\"name\":\"GEO-lat\",\"value\":{\"value\":\"32\"}},"
		 "{\"name\":\"GEO-lng\",\"value\":{\"value\":\"35.0\"}}]}",
		 "events.jsonl:3: geo event without a \"created\" time"},
		{"{\"classifiers\":{\"name\":\"GEO-lat\"}}", "events.jsonl:3: \"classifiers\" is not an array"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		TempDir dir;
		// The bad line is the third, between good ones: the number has to be right, and the two
		// events already read must not lead to any output.
		write_file(dir.file("events.jsonl"), good + good + c.line + "\n" + good);
		// A failed run has to leave this existing file as it was, while new.geojson does not exist
		// beforehand and must not appear.
		write_file(dir.file("old.svg"), "an earlier map");
		ToolRun run = run_tool(TRACK_MAP, {"--svg", dir.file("old.svg"), "--geojson", dir.file("new.geojson"),
						   dir.file("events.jsonl")});
		EXPECT_EQ(run.exit_status, 1);
		// rfind() from position 0 returns 0 only when the text begins with the expected message.
		// What follows, such as the JSON parser's own words, is left open.
		EXPECT_EQ(run.err.rfind("track-map: " + dir.file(c.message), 0), 0u) << run.err;
		EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{"events.jsonl", "old.svg"}))
			<< "neither output written, no temporary file left";
		EXPECT_EQ(read_file(dir.file("old.svg")), "an earlier map");
	}
}

TEST(TrackMap, UsageErrorsExitWithTwo)
{
	// Exit status 2 is for a command line that makes no sense, whatever the files hold. In the
	// rows without a note, latitude 95 is beyond 90, "yesterday" is no time, the window ends 10 s
	// before it starts, two inputs are given, --colour is no flag, a duration is 0, and the last
	// topic has a wildcard.
	const std::vector<std::vector<std::string>> cases = {
		{FIXTURE},                                        /* no output */
		{"--svg", "/tmp/x.svg", "--radar", "32.0", FIXTURE}, /* no longitude */
		{"--svg", "/tmp/x.svg", "--radar", "95,35", FIXTURE},
		{"--svg", "/tmp/x.svg", "--from", "yesterday", FIXTURE},
		{"--svg", "/tmp/x.svg", "--from", "1798188610", "--to", "1798188600", FIXTURE},
		{"--svg", "/tmp/x.svg", FIXTURE, FIXTURE},
		{"--svg", "/tmp/x.svg", "--colour", "red", FIXTURE},
		{"--svg", "/tmp/x.svg", "mqtt://127.0.0.1/site"},            /* no --duration */
		{"--svg", "/tmp/x.svg", "--duration", "2", FIXTURE},          /* not a broker */
		{"--svg", "/tmp/x.svg", "--duration", "0", "mqtt://127.0.0.1/site"},
		{"--svg", "/tmp/x.svg", "--duration", "1", "mqtt://127.0.0.1/site/+"},
	};
	for (const auto &args : cases) {
		ToolRun run = run_tool(TRACK_MAP, args);
		EXPECT_EQ(run.exit_status, 2) << args[args.size() - 2];
		EXPECT_NE(run.err.find("track-map"), std::string::npos) << run.err;
	}
	// A proper command line that fails on a file exits with 1 instead, and the message names the
	// path and the system's reason.
	ToolRun missing = run_tool(TRACK_MAP, {"--svg", "/tmp/x.svg", "/nonexistent/events.jsonl"});
	EXPECT_EQ(missing.exit_status, 1);
	EXPECT_EQ(missing.err, "track-map: /nonexistent/events.jsonl: No such file or directory\n");
	ToolRun unwritable = run_tool(TRACK_MAP, {"--svg", "/nonexistent/x.svg", FIXTURE});
	EXPECT_EQ(unwritable.exit_status, 1);
	EXPECT_NE(unwritable.err.find("/nonexistent/x.svg: cannot create a temporary file beside it"), std::string::npos)
		<< unwritable.err;
}

TEST(TrackMap, TimeWindowKeepsTheEventsInside)
{
	TempDir dir;
	/* 08:50:07.5 to 08:50:09 keeps 2e8b's update at 08:50:08, 2fbc's at 08:50:08 and :09, 3055's at :09 */
	ToolRun run = run_tool(TRACK_MAP, {"--from", "2026-12-25T10:50:07.5+02:00", "--to", "1798188609.1", "--geojson",
					   dir.file("t.geojson"), FIXTURE});
	ASSERT_EQ(run.exit_status, 0) << run.err;
	// 10:50:07.5+02:00 is 08:50:07.5 UTC, and 1798188609.1 is 08:50:09.1. Two updates of the first
	// target and one of the second fall outside, which leaves 1 + 2 + 1 = 4 of the 7.
	EXPECT_NE(run.out.find("3 targets, 4 updates, 3 outside the time window"), std::string::npos) << run.out;
	JsonPtr root(json_loads(read_file(dir.file("t.geojson")).c_str(), 0, nullptr));
	ASSERT_NE(root, nullptr);
	// Without --radar there is no radar point, so the first track's line is feature 0 and the
	// second's is feature 2. The single update left to the first target is drawn as two equal
	// positions.
	EXPECT_EQ(coordinates(feature_at(root.get(), 0)), "[[35.006567,32.001387],[35.006567,32.001387]]");
	EXPECT_EQ(coordinates(feature_at(root.get(), 2)), "[[35.004025,31.998787],[35.004313,31.998744]]");
}

TEST(TrackMapTime, UnixSecondsAndIso8601)
{
	// A time without a zone is read as local time, so the zone is fixed first, and tzset() makes
	// the C library take it up. The setting stays for whatever runs later in this process.
	setenv("TZ", "UTC", 1);
	tzset();
	struct Case {
		const char *text;
		double value; /* -1: refused */
	};
	// Zone offsets are subtracted: 10:50:06+02:00 and 03:20:06-0530 are both 08:50:06 UTC. Days
	// are checked against the month and the leap rule: 2028 has a 29 February, 2100 has none
	// because 400 does not divide it, and 2000 has one. Half-given parts, trailing text and
	// exponents such as 1e9 are refused.
	const Case cases[] = {
		{"1798188606", 1798188606},
		{"1798188606.25", 1798188606.25},
		{"2026-12-25T08:50:06Z", 1798188606},
		{"2026-12-25T08:50:06.250Z", 1798188606.25},
		{"2026-12-25 10:50:06+02:00", 1798188606},
		{"2026-12-25T03:20:06-0530", 1798188606},
		{"2026-12-25T08:50Z", 1798188600},
		{"2026-12-25T08:50:06", 1798188606}, /* local time, UTC here */
		{"2026-12-25", 1798156800},
		{"", -1},
		{"2026-13-01T00:00Z", -1},
		{"2027-02-31", -1},
		{"2027-02-29", -1},
		{"2028-02-29", 1835395200},
		{"2100-02-29", -1},
		{"2000-02-29", 951782400},
		{"2027-04-31", -1},
		{"2027-12-31", 1830211200},
		{"2026-12-25T25:00Z", -1},
		{"12/25/2026", -1},
		{"2026-12-25T08:50:06+2", -1},
		{"2026-12-25T08:50:06Zjunk", -1},
		{"1e9", -1},
		{"2026-12-25T08:50:06.", -1},
	};
	for (const Case &c : cases) {
		double v = -1;
		int rc = trackmap::parse_time(c.text, &v);
		if (c.value < 0) {
			EXPECT_EQ(rc, -1) << c.text;
		} else {
			EXPECT_EQ(rc, 0) << c.text;
			EXPECT_DOUBLE_EQ(v, c.value) << c.text;
		}
	}
	// Times are rounded to the nearest millisecond and the carry goes into the seconds: .0706
	// becomes .071, and 6.9996 s becomes 07.000.
	EXPECT_EQ(trackmap::format_time_iso(1798188606.0706), "2026-12-25T08:50:06.071Z");
	EXPECT_EQ(trackmap::format_time_iso(1798188606.9996), "2026-12-25T08:50:07.000Z");
}

TEST(TrackMap, PicturesOfOneAndFiveHundredTargetsAreWellFormed)
{
	// One target also covers the singular "1 target"; 500 targets give 10000 updates.
	for (int n : {1, 500}) {
		SCOPED_TRACE(n);
		TempDir dir;
		write_file(dir.file("events.jsonl"), many_targets(n));
		ToolRun run = run_tool(TRACK_MAP, {"--radar", "32.0,35.0", "--svg", dir.file("t.svg"), "--geojson",
						   dir.file("t.geojson"), dir.file("events.jsonl")});
		ASSERT_EQ(run.exit_status, 0) << run.err;
		std::string text;
		EXPECT_EQ(svg_track_paths(dir.file("t.svg"), &text), n);
		EXPECT_NE(text.find(std::to_string(n) + (n == 1 ? " target, " : " targets, ") + std::to_string(20 * n) +
				    " updates"),
			  std::string::npos);
		JsonPtr root(json_loads(read_file(dir.file("t.geojson")).c_str(), 0, nullptr));
		ASSERT_NE(root, nullptr);
		// The radar's point plus a line and a last position per target: 3 features for 1 target,
		// 1001 for 500.
		EXPECT_EQ(json_array_size(json_object_get(root.get(), "features")), static_cast<size_t>(1 + 2 * n));
	}
}

TEST(TrackMap, ShortIdsStayUniqueWhenUuidsShareTheirStart)
{
	trackmap::TrackCollector c({});
	// The first two contexts share their first eight characters, so a short id would be the same
	// for both and they keep the whole context. The third is alone with its start and is cut to
	// bbbbbbbb.
	for (const char *ctx : {"aaaaaaaa-0001", "aaaaaaaa-0002", "bbbbbbbb-0001"}) {
		trackmap::GeoEvent ev;
		ev.context = ctx;
		ev.lat = 32;
		ev.lng = 35;
		ev.time = 1;
		ASSERT_TRUE(c.add(ev));
	}
	trackmap::TrackSet set = c.finish();
	ASSERT_EQ(set.tracks.size(), 3u);
	EXPECT_EQ(set.tracks[0].id, "aaaaaaaa-0001");
	EXPECT_EQ(set.tracks[1].id, "aaaaaaaa-0002");
	EXPECT_EQ(set.tracks[2].id, "bbbbbbbb");
}

TEST(TrackMap, TextFromTheInputIsEscapedInTheSvg)
{
	trackmap::TrackCollector c({});
	trackmap::GeoEvent ev;
	ev.context = "<b>&\"x\"</b>";
	// Written as it is, this would close its text element early and the document would no longer
	// parse, so svg_track_paths() would give -1 instead of 1. The context adds an ampersand and
	// quotes, which XML also treats specially.
	ev.type = "HUMAN</text><script>";
	ev.target = "MAN";
	ev.lat = 32;
	ev.lng = 35;
	ASSERT_TRUE(c.add(ev));
	std::string svg = trackmap::render_svg(c.finish(), {});
	TempDir dir;
	write_file(dir.file("t.svg"), svg);
	EXPECT_EQ(svg_track_paths(dir.file("t.svg")), 1);
	// Looked for in the raw text as well, since a balanced element copied in unescaped would still
	// parse.
	EXPECT_EQ(svg.find("<script>"), std::string::npos);
}

} // namespace
