/*
 * event-view: readable lines of the committed event file, the saved JSON
 * lines, lines that are not events, bad lines, and the live table.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_util.h"

namespace {

using ozra_test::lines_of;
using namespace tooltest;

const std::string FIXTURE = std::string(OZRA_TEST_DATA_DIR) + "/track-map/events-small.jsonl";
const std::string EVENT_VIEW = EVENT_VIEW_BIN;

// Compares whole lines, column spacing included, so a change of a column's width or order in
// event-view has to be made here too.
TEST(EventView, OneShortLinePerEventAndTheJsonSavedAsItCame)
{
	TempDir dir;
	ToolRun run = run_tool(EVENT_VIEW, {"--save", dir.file("saved.jsonl")}, FIXTURE);
	ASSERT_EQ(run.exit_status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	std::vector<std::string> lines = lines_of(run.out);
	// The header and eight events, one of which has no position and gets the shorter form checked
	// at index 4.
	ASSERT_EQ(lines.size(), 9u) << run.out;
	EXPECT_EQ(lines[0], "time (UTC)    device  target    type/target        confidence        latitude    longitude  "
			    "witnesses");
	EXPECT_EQ(lines[1], "08:50:06.071  00a1    2e8b7966  HUMAN/MAN          TENTATIVE 0.58   32.001437    35.006567  "
			    "00c1");
	EXPECT_EQ(lines[3], "08:50:08.071  00a1    2fbcaf6c  TRANSPORT/VEHICLE  CONFIRM   0.94   31.998787    35.004025  "
			    "00c1");
	EXPECT_EQ(lines[4], "08:50:08.500  00c0    event code 12 (source 2), no position");
	for (const std::string &l : lines) {
		EXPECT_LE(l.size(), 110u) << "short: " << l;
	}
	// Blank lines of the fixture are left out and each other line ends in a newline, so the saved
	// file must match in content and order, not in blank lines.
	std::string expected;
	for (const std::string &l : lines_of(read_file(FIXTURE))) {
		if (!l.empty()) {
			expected += l + "\n";
		}
	}
	EXPECT_EQ(read_file(dir.file("saved.jsonl")), expected) << "every JSON line, unchanged";
}

TEST(EventView, OtherLinesPassAndBadLinesAreSkippedOnce)
{
	TempDir dir;
	std::string good = lines_of(read_file(FIXTURE))[0];
	write_file(dir.file("in.jsonl"), "summary 00a1 Elta: frames 3\n" + good + "\n{broken\n{\"also\": \n" + good + "\n");
	ToolRun run = run_tool(EVENT_VIEW, {"--lines", dir.file("in.jsonl")});
	ASSERT_EQ(run.exit_status, 0);
	std::vector<std::string> lines = lines_of(run.out);
	// The summary, the header and two events: the header waits for the first event, so the summary
	// comes before it.
	ASSERT_EQ(lines.size(), 4u) << run.out;
	EXPECT_EQ(lines[0], "summary 00a1 Elta: frames 3");
	EXPECT_EQ(lines[2].substr(0, 12), "08:50:06.071");
	EXPECT_EQ(lines[3].substr(0, 12), "08:50:06.071");
	EXPECT_EQ(lines_of(run.err).size(), 2u) << run.err;
	EXPECT_EQ(run.err.rfind("event-view: line 3: not JSON", 0), 0u) << run.err;
	EXPECT_NE(run.err.find("event-view: 2 lines skipped, the first at line 3"), std::string::npos) << run.err;

	// A file that cannot be opened, for reading or for saving, exits with 1, while an unknown flag
	// is bad usage and exits with 2.
	EXPECT_EQ(run_tool(EVENT_VIEW, {"/nonexistent.jsonl"}).exit_status, 1);
	EXPECT_EQ(run_tool(EVENT_VIEW, {"--save", "/nonexistent/dir/x"}, FIXTURE).exit_status, 1);
	EXPECT_EQ(run_tool(EVENT_VIEW, {"--colour"}).exit_status, 2);
}

TEST(EventView, TableShowsEachLiveTargetOnce)
{
	ToolRun run = run_tool(EVENT_VIEW, {"--table"}, FIXTURE);
	ASSERT_EQ(run.exit_status, 0) << run.err;
	/* The last drawing of the table follows the last cursor move. */
	size_t last = run.out.rfind("radar targets:");
	// Must stop the test here: substr throws when given npos.
	ASSERT_NE(last, std::string::npos) << run.out;
	std::string table = run.out.substr(last);
	// Earlier drawings hold older counts and values, so only the text from the last title on is
	// searched.
	EXPECT_NE(table.find("radar targets: 3 live, 8 events, last at 08:50:10.071 UTC"), std::string::npos) << table;
	// A row holds the target's latest values: 2e8b7966 began as TENTATIVE 0.58 at latitude
	// 32.001437 and ends as CONFIRM 0.86 at 32.001387. The last column adds up to 7; the eighth
	// event is the one without a position.
	for (const char *row : {"2e8b7966  00a1    HUMAN/MAN          CONFIRM   0.86   32.001387    35.006567        3",
				"2fbcaf6c  00a1    TRANSPORT/VEHICLE  CONFIRM   0.92   31.998744    35.004313        3",
				"30554e5c  00a1    UNKNOWN/ANIMAL     TENTATIVE 0.41   32.003000    34.998000        1"}) {
		EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
	}
}

} // namespace
