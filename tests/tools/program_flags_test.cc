/*
 * The command line that the four programs share: --version names the
 * project's version (and, for ozra-host, the FFmpeg it runs with), -h is
 * --help, and a long flag is given whole: an abbreviation or an unknown
 * flag is bad usage (exit status 2) naming what it could mean.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_util.h"

namespace {

using tooltest::ToolRun;
using tooltest::run_tool;

struct Program {
	const char *name;
	const char *path;
	const char *abbreviation;  /* a prefix of exactly one of its flags */
	const char *meant;         /* that flag */
};

const Program programs[] = {
	{.name = "ozra-host", .path = OZRA_HOST_BIN, .abbreviation = "--dur", .meant = "--duration"},
	{.name = "elta-sim", .path = ELTA_SIM_BIN, .abbreviation = "--scen", .meant = "--scenario"},
	{.name = "track-map", .path = TRACK_MAP_BIN, .abbreviation = "--geo", .meant = "--geojson"},
	{.name = "event-view", .path = EVENT_VIEW_BIN, .abbreviation = "--tab", .meant = "--table"},
};

TEST(ProgramFlags, VersionNamesTheProjectVersion)
{
	for (const Program &p : programs) {
		ToolRun run = run_tool(p.path, {"--version"});

		EXPECT_EQ(run.exit_status, 0) << p.name << ": " << run.err;
		EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), std::string(p.name) + " " OZRA_VERSION "\n")
			<< run.out;
		EXPECT_EQ(run.err, "") << p.name;
	}
	ToolRun host = run_tool(OZRA_HOST_BIN, {"--version"});
	EXPECT_NE(host.out.find("\nFFmpeg 7."), std::string::npos) << host.out;
	EXPECT_NE(host.out.find(" from /"), std::string::npos) << host.out;
}

TEST(ProgramFlags, ShortHIsHelp)
{
	for (const Program &p : programs) {
		ToolRun help = run_tool(p.path, {"--help"});
		ToolRun h = run_tool(p.path, {"-h"});

		EXPECT_EQ(help.exit_status, 0) << p.name << ": " << help.err;
		EXPECT_EQ(h.exit_status, 0) << p.name << ": " << h.err;
		EXPECT_NE(help.out.find("Usage: "), std::string::npos) << p.name << ":\n" << help.out;
		EXPECT_NE(help.out.find("--version"), std::string::npos) << p.name << ":\n" << help.out;
		EXPECT_EQ(h.out, help.out) << p.name;
	}
}

TEST(ProgramFlags, LongFlagsAreGivenWhole)
{
	for (const Program &p : programs) {
		ToolRun abbreviated = run_tool(p.path, {p.abbreviation, "1"});
		ToolRun unknown = run_tool(p.path, {"--no\x1bsuch=1"});

		EXPECT_EQ(abbreviated.exit_status, 2) << p.name << ": " << abbreviated.out;
		EXPECT_NE(abbreviated.err.find(std::string("unknown flag '") + p.abbreviation
				+ "' (flags are given whole: did you mean " + p.meant + "?)"),
			std::string::npos) << p.name << ": " << abbreviated.err;
		EXPECT_NE(abbreviated.err.find("--help"), std::string::npos) << abbreviated.err;
		EXPECT_EQ(unknown.exit_status, 2) << p.name;
		EXPECT_NE(unknown.err.find("unknown flag '--no\\x1bsuch'"), std::string::npos)
			<< p.name << ": " << unknown.err;
	}
	ToolRun sim = run_tool(ELTA_SIM_BIN, {"--flood", "1", "--f", "2"});
	EXPECT_EQ(sim.exit_status, 2);
	EXPECT_NE(sim.err.find("ambiguous flag '--f': --flood, --flood-seconds or --flood-tracks "
			       "(flags are given whole)"),
		std::string::npos) << sim.err;
	/* A flag's value is never taken for a flag, even when it looks like one. */
	ToolRun value = run_tool(TRACK_MAP_BIN, {"--radar", "--geo"});
	EXPECT_EQ(value.exit_status, 2);
	EXPECT_NE(value.err.find("bad value \"--geo\" for --radar"), std::string::npos) << value.err;
}

} // namespace
