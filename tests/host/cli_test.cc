/* The console: registration with CLI_INIT, word matching, usage, completion, output to a descriptor. */
#include <cstring>

#include "host_test.h"

using Cli = HostTest;
using CliPlugin = PluginTest;

namespace {

// One function serves three purposes, told apart by cmd: it describes the command, completes words
// (it offers none) and otherwise runs the command.
char *local_handler(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	if (cmd == CLI_INIT) {
		// The uneven spaces are deliberate: registration has to split this into three words and
		// join them again with single spaces.
		e->command = "local  show   things";
		e->usage = "Usage: local show things [n]";
		return CLI_SUCCESS;
	}
	if (cmd == CLI_GENERATE) {
		return nullptr;
	}
	ozra_cli(a->fd, "argc=%d first=%s last=%s\n", a->argc, a->argv[0], a->argv[a->argc - 1]);
	// argc includes the three command words, so a result of success needs at least one word after
	// them.
	return a->argc > 3 ? CLI_SUCCESS : CLI_SHOWUSAGE;
}

// Reports success for CLI_INIT without setting a command, which registration must refuse.
char *no_command_handler(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	(void)e;
	(void)cmd;
	(void)a;
	return CLI_SUCCESS;
}

ozra_cli_entry make_entry(ozra_cli_handler_fn handler)
{
	// Starts zeroed, so command, usage and the fields that registration fills in are null until
	// then.
	ozra_cli_entry e = {};

	e.summary = "test entry";
	e.handler = handler;
	return e;
}

/* An entry of local_handler's that counts its CLI_INIT calls; the handler finds the count. */
struct counted_entry {
	ozra_cli_entry entry; /* first, so that the handler's entry is the record's address */
	int init_calls;
};

char *counting_handler(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	if (cmd == CLI_INIT) {
		// Must run before local_handler, as the return below ends the call. The cast holds only
		// for entries that are the first member of a counted_entry.
		reinterpret_cast<counted_entry *>(e)->init_calls++;
	}
	return local_handler(e, cmd, a);
}

} // namespace

TEST_F(Cli, RegistrationInitialisesAndSplitsTheCommand)
{
	counted_entry counted = {make_entry(counting_handler), 0};
	ozra_cli_entry *entries = &counted.entry;

	ASSERT_EQ(__ozra_cli_register_multiple(entries, 1, nullptr), 0);
	EXPECT_EQ(counted.init_calls, 1);
	EXPECT_STREQ(entries[0].cmda[0], "local");
	EXPECT_STREQ(entries[0].cmda[1], "show");
	EXPECT_STREQ(entries[0].cmda[2], "things");
	EXPECT_EQ(entries[0].cmda[3], nullptr);
	EXPECT_EQ(entries[0].args, 3);
	EXPECT_STREQ(entries[0]._full_cmd, "local show things");

	auto commands = ozra_host::cli_commands();
	ASSERT_EQ(commands.size(), 1u);
	EXPECT_EQ(commands[0].command, "local show things");
	EXPECT_EQ(commands[0].summary, "test entry");

	ASSERT_EQ(ozra_cli_unregister_multiple(entries, 1), 0);
	EXPECT_EQ(entries[0].cmda[0], nullptr);
	EXPECT_EQ(entries[0]._full_cmd, nullptr);
	EXPECT_TRUE(ozra_host::cli_commands().empty());
	EXPECT_EQ(ozra_cli_unregister_multiple(entries, 1), -1) << "not registered any more";
}

TEST_F(Cli, RefusesBadOrDuplicateEntries)
{
	LogCapture log;
	ozra_cli_entry first[1] = {make_entry(local_handler)};
	// A separate entry, but the same handler gives it the same command words, so it clashes with
	// the first.
	ozra_cli_entry same_words[1] = {make_entry(local_handler)};
	// The first of these lacks a handler and the second never names a command.
	ozra_cli_entry broken[2] = {make_entry(nullptr), make_entry(no_command_handler)};

	ASSERT_EQ(__ozra_cli_register_multiple(first, 1, nullptr), 0);
	EXPECT_EQ(__ozra_cli_register_multiple(first, 1, nullptr), -1);
	EXPECT_EQ(__ozra_cli_register_multiple(same_words, 1, nullptr), -1);
	EXPECT_EQ(__ozra_cli_register_multiple(broken, 2, nullptr), -1);
	EXPECT_EQ(ozra_host::cli_commands().size(), 1u);
	ozra_cli_unregister_multiple(first, 1);
}

TEST_F(Cli, HandlerGetsEveryWordAndUsageOnRequest)
{
	ozra_cli_entry entries[1] = {make_entry(local_handler)};
	int result = 0;

	__ozra_cli_register_multiple(entries, 1, nullptr);
	EXPECT_EQ(ozra_host::run_cli_capture("local show things 5", &result),
		"argc=4 first=local last=5\n");
	EXPECT_EQ(result, 0);
	// Three words are too few for the handler, so its own output is followed by the usage text and
	// the result is 1. Tabs and outer spaces separate words just as single spaces do.
	EXPECT_EQ(ozra_host::run_cli_capture("  local\tshow things  ", &result),
		"argc=3 first=local last=things\nUsage: local show things [n]\n");
	EXPECT_EQ(result, 1);
	ozra_cli_unregister_multiple(entries, 1);
}

TEST_F(CliPlugin, LongestMatchingCommandRuns)
{
	// Words match whole and in exact case: loudly is not loud, so it becomes an argument of "test
	// echo". A bare "test echo loud" still picks the longer command and prints that command's
	// usage. Lines that match no command give -1 and no output.
	static const struct {
		const char *line;
		int result;
		const char *output;
	} cases[] = {
		{"test echo hello world", 0, "hello world\n"},
		{"test   echo   spaced", 0, "spaced\n"},
		{"test echo loud hi there", 0, "HI THERE\n"},
		{"test echo loudly", 0, "loudly\n"},
		{"test echo", 1, "Usage: test echo <words>\n       Print the words back\n"},
		{"test echo loud", 1, "Usage: test echo loud <words>\n"},
		{"test", -1, ""},
		{"echo test", -1, ""},
		{"TEST echo x", -1, ""},
		{"", -1, ""},
	};

	for (const auto &c : cases) {
		// 99 is none of the expected results, so a result that is never written shows up.
		int result = 99;

		EXPECT_EQ(ozra_host::run_cli_capture(c.line, &result), c.output) << c.line;
		EXPECT_EQ(result, c.result) << c.line;
	}
}

TEST_F(CliPlugin, CompletesWordsAndAsksTheHandler)
{
	// A trailing space asks for the next word, and without one the last word is completed. After
	// "test echo " the handler's own words are merged with loud, the next word of a longer
	// command.
	static const struct {
		const char *line;
		std::vector<std::string> words;
	} cases[] = {
		{"te", {"test"}},
		{"test ", {"echo", "sleep"}},
		{"test e", {"echo"}},
		{"test echo ", {"alpha", "beta", "gamma", "loud"}},
		{"test echo b", {"beta"}},
		{"test echo l", {"loud"}},
		{"test echo loud ", {}},
		{"x", {}},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(ozra_host::complete_cli(c.line), c.words) << "'" << c.line << "'";
	}
}

TEST_F(CliPlugin, LongOutputIsWrittenInFull)
{
	std::string line = "test echo";
	std::string expected;

	// The words make 130,890 bytes of output in all, so a writer that gave up after a partial
	// write would lose the end.
	for (int i = 0; i < 2000; i++) {
		std::string w = "w" + std::to_string(i) + std::string(60, 'x');

		line += " " + w;
		expected += (i > 0 ? " " : "") + w;
	}
	expected += "\n";
	EXPECT_EQ(ozra_host::run_cli_capture(line), expected);
}

TEST_F(CliPlugin, PlugInCommandsAreListed)
{
	auto commands = ozra_host::cli_commands();

	// The third command is "test sleep", as the completion table above shows; only the count
	// covers it here.
	ASSERT_EQ(commands.size(), 3u);
	EXPECT_EQ(commands[0].command, "test echo");
	EXPECT_EQ(commands[0].summary, "Echo words");
	EXPECT_EQ(commands[1].command, "test echo loud");
}
