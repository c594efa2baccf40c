/*
 * The man pages against the programs: the flags that a program's --help
 * lists and those that the OPTIONS section of its page's source describes
 * are the same, both ways; and every page that the build made renders
 * through groff with all warnings on and none given, with all its sections
 * and flags.
 */
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_util.h"

namespace {

using ozra_test::lines_of;
using ozra_test::split;
using tooltest::read_file;
using tooltest::run_tool;
using tooltest::ToolRun;

struct Program {
	const char *binary;
	const char *page; /* the page's source, in MAN_SOURCE_DIR */
};

const Program programs[] = {
	{OZRA_HOST_BIN, "ozra-host.1.scd"},
	{ELTA_SIM_BIN, "elta-sim.1.scd"},
	{TRACK_MAP_BIN, "track-map.1.scd"},
	{EVENT_VIEW_BIN, "event-view.1.scd"},
};

/* Where a text's flags are listed: everywhere, or in the OPTIONS section of a page. */
enum class Listing { help, page_source, rendered_page };

/*
 * The flags of a text: each line that `item` matches names a long flag
 * (its second group) and maybe a short one (its first group, or "(also -x)"
 * on the line). In a page only the OPTIONS section counts, its heading
 * "# OPTIONS" in the source and "OPTIONS" at the left edge once rendered.
 */
std::set<std::string> flags_in(const std::string &text, Listing listing)
{
	static const std::regex help_item(R"(^ +(?:(-[A-Za-z0-9]), )?(--[a-z0-9][a-z0-9-]*))");
	static const std::regex source_item(R"(^\*(?:(-[A-Za-z0-9])\*, \*)?(--[a-z0-9][a-z0-9-]*)\*)");
	static const std::regex rendered_item(R"(^ {7}(?:(-[A-Za-z0-9]), )?(--[a-z0-9][a-z0-9-]*))");
	static const std::regex also(R"(\(also (-[A-Za-z0-9])\))");
	const std::regex &item = listing == Listing::help ? help_item
		: listing == Listing::page_source ? source_item : rendered_item;
	bool in_options = listing == Listing::help;
	std::set<std::string> flags;
	std::smatch m;

	for (const std::string &row : lines_of(text)) {
		if (listing == Listing::page_source && row.rfind("# ", 0) == 0) {
			in_options = row == "# OPTIONS";
		} else if (listing == Listing::rendered_page && !row.empty() && row[0] != ' ') {
			in_options = row == "OPTIONS";
		} else if (in_options && std::regex_search(row, m, item)) {
			if (m[1].matched) {
				flags.insert(m[1]);
			}
			flags.insert(m[2]);
			if (std::regex_search(row, m, also)) {
				flags.insert(m[1]);
			}
		}
	}
	return flags;
}

std::string missing(const std::set<std::string> &from, const std::set<std::string> &in)
{
	std::string names;

	for (const std::string &flag : from) {
		if (in.count(flag) == 0) {
			names += " " + flag;
		}
	}
	return names;
}

TEST(ManPages, HelpAndPageListTheSameFlags)
{
	for (const Program &program : programs) {
		SCOPED_TRACE(program.page);
		ToolRun run = run_tool(program.binary, {"--help"});
		ASSERT_EQ(run.exit_status, 0) << run.err;
		std::set<std::string> help = flags_in(run.out, Listing::help);
		std::set<std::string> page = flags_in(
			read_file(std::string(MAN_SOURCE_DIR) + "/" + program.page), Listing::page_source);

		ASSERT_GE(help.size(), 4u) << "no flags found in --help:\n" << run.out;
		EXPECT_EQ(missing(help, page), "") << "in --help but not in the page";
		EXPECT_EQ(missing(page, help), "") << "in the page but not in --help";
	}
}

/*
 * Each built page renders with every groff warning on and none given, and
 * keeps what its source says: every section heading, and the flags of its
 * OPTIONS section (a source construct that the converter misreads can
 * swallow whole sections without a warning).
 */
TEST(ManPages, EveryPageRendersWholeWithoutWarnings)
{
	std::vector<std::string> pages = split(MAN_PAGES, ':');

	if (std::string(MAN_PAGES).empty()) {
		GTEST_SKIP() << "the man pages were not built (scdoc is missing)";
	}
	if (std::string(GROFF_BIN).empty()) {
		GTEST_SKIP() << "groff is missing";
	}
	for (const std::string &page : pages) {
		SCOPED_TRACE(page);
		std::string name = page.substr(page.rfind('/') + 1);
		std::string source = read_file(std::string(MAN_SOURCE_DIR) + "/" + name + ".scd");
		ToolRun run = run_tool(GROFF_BIN, {"-k", "-t", "-ww", "-man", "-Tutf8", "-P-cbou", page});
		std::set<std::string> rendered_lines;

		EXPECT_EQ(run.exit_status, 0);
		EXPECT_EQ(run.err, "");
		for (const std::string &row : lines_of(run.out)) {
			rendered_lines.insert(row);
		}
		for (const std::string &text : lines_of(source)) {
			if (text.rfind("# ", 0) == 0) {
				EXPECT_EQ(rendered_lines.count(text.substr(2)), 1u) << "section lost: " << text;
			}
		}
		EXPECT_EQ(flags_in(run.out, Listing::rendered_page), flags_in(source, Listing::page_source));
	}
}

} // namespace
