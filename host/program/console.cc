/*
 * ozra-host's console commands, for --exec and --console alike.
 *
 * A line is split into words at white space (no quoting). The program's own
 * commands come first: help, devices, device debug, quit; any other line
 * goes to the commands that the plug-ins registered, which write their
 * output straight to standard output (a probe prints its "please wait"
 * before it blocks). A command given too few words prints its usage.
 *
 * A plug-in's command runs on a thread of its own: for --exec the main
 * thread waits for it or for a signal; on the console it runs in the
 * background (ConsoleCommand) while the main loop goes on supervising the
 * devices, and the lines after it wait until it has ended.
 */
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace ozra_program {

namespace {

// What a handler tells run_console_line: done prints the text in *out, usage prints the entry's
// usage text instead, and quit ends the line without printing.
enum class BuiltinResult {
	done,
	usage,
	quit,
};

using Words = std::vector<std::string>;

// find_builtin takes the first entry whose words begin the line, so order matters if one command's
// words begin another's: a "device" entry would have to come after "device debug" or it would take
// its lines.
struct BuiltinCommand {
	const char *command;   /* the command's words */
	const char *arguments; /* what follows them, for help */
	const char *summary;   /* one line for help */
	const char *usage;     /* printed when the words do not suffice */
	BuiltinResult (*handler)(const Words &args, std::vector<DeviceRecord> &records, std::string *out);
};

// Declared ahead because the table below needs the handlers' addresses, while console_help and
// command_list in turn read the table.
BuiltinResult console_help(const Words &args, std::vector<DeviceRecord> &records, std::string *out);
BuiltinResult console_devices(const Words &args, std::vector<DeviceRecord> &records,
	std::string *out);
BuiltinResult console_device_debug(const Words &args, std::vector<DeviceRecord> &records,
	std::string *out);
BuiltinResult console_quit(const Words &args, std::vector<DeviceRecord> &records, std::string *out);

const BuiltinCommand builtin_commands[] = {
	{.command = "help", .arguments = "[COMMAND]",
		.summary = "list the commands, or show the usage of one",
		.usage = "Usage: help [COMMAND]\n       List the console commands, or show COMMAND's usage.\n",
		.handler = console_help},
	{.command = "devices", .arguments = "",
		.summary = "the devices: object id, interface, state, restarts, frames, events",
		.usage = "Usage: devices\n       List the configured devices with their state, restarts, frames and events.\n",
		.handler = console_devices},
	{.command = "device debug", .arguments = "OBJID on|off",
		.summary = "switch a device's debug output (message dumps) on or off",
		.usage = "Usage: device debug <objid> on|off\n"
			 "       Switch the debug output of a device on or off.\n"
			 "       Example: device debug 00a1 on\n",
		.handler = console_device_debug},
	{.command = "quit", .arguments = "",
		.summary = "stop the devices and leave",
		.usage = "Usage: quit\n       Stop the devices, print the summary and leave.\n",
		.handler = console_quit},
};

// Runs of white space count as one separator and no word is ever empty; a blank line gives an
// empty vector.
Words split_words(const std::string &line)
{
	std::istringstream in(line);
	Words words;
	std::string word;

	while (in >> word) {
		words.push_back(word);
	}
	return words;
}

/* The words of a command line that a built-in's words begin; the rest go into *args. */
const BuiltinCommand *find_builtin(const Words &words, Words *args)
{
	for (const BuiltinCommand &command : builtin_commands) {
		// Compared word by word and case-sensitively, so "device   debug 00a1 on" still matches
		// "device debug" and leaves the args 00a1 and on.
		Words own = split_words(command.command);

		// std::equal reads own.size() words from the line, so a shorter line must be passed over
		// first.
		if (words.size() < own.size()) {
			continue;
		}
		if (std::equal(own.begin(), own.end(), words.begin())) {
			args->assign(words.begin() + static_cast<long>(own.size()), words.end());
			return &command;
		}
	}
	return nullptr;
}

// Single spaces whatever the operator typed, which lets console_help compare the result with a
// table entry of several words.
std::string join_words(const Words &words)
{
	std::string text;

	for (const std::string &word : words) {
		text += (text.empty() ? "" : " ") + word;
	}
	return text;
}

std::string command_list()
{
	std::string text = "Commands:\n";
	char line[512];

	for (const BuiltinCommand &command : builtin_commands) {
		std::string left = std::string(command.command) + " " + command.arguments;

		// The left column is padded, not cut: "device debug OBJID on|off" has 25 characters and
		// gets 7 spaces, while one over 32 pushes its summary to the right.
		snprintf(line, sizeof(line), "  %-32s %s\n", left.c_str(), command.summary);
		text += line;
	}
	for (const ozra_host::CliCommandInfo &command : ozra_host::cli_commands()) {
		snprintf(line, sizeof(line), "  %-32s %s\n", command.command.c_str(),
			command.summary.c_str());
		text += line;
	}
	text += "Type 'help COMMAND' for the usage of a command.\n";
	return text;
}

BuiltinResult console_help(const Words &args, std::vector<DeviceRecord> &, std::string *out)
{
	std::string wanted = join_words(args);

	// With no argument the whole list is the answer; an unknown name is also answered with done,
	// so help never yields a usage result.
	if (args.empty()) {
		*out = command_list();
		return BuiltinResult::done;
	}
	for (const BuiltinCommand &command : builtin_commands) {
		// The whole text must match, unlike in find_builtin: "help device debug" finds the entry,
		// "help device debug 00a1" does not.
		if (wanted == command.command) {
			*out = command.usage;
			return BuiltinResult::done;
		}
	}
	for (const ozra_host::CliCommandInfo &command : ozra_host::cli_commands()) {
		// Reached only when no built-in has the name, the same precedence as when a line is run. A
		// command without usage text shows its summary.
		if (wanted == command.command) {
			*out = command.usage.empty() ? command.summary + "\n" : command.usage;
			return BuiltinResult::done;
		}
	}
	*out = "No such command '" + wanted + "'. Type 'help' for the list.\n";
	return BuiltinResult::done;
}

BuiltinResult console_devices(const Words &args, std::vector<DeviceRecord> &records,
	std::string *out)
{
	if (!args.empty()) {
		return BuiltinResult::usage;
	}
	*out = devices_table(records);
	return BuiltinResult::done;
}

BuiltinResult console_device_debug(const Words &args, std::vector<DeviceRecord> &records,
	std::string *out)
{
	bool on;
	int res;

	if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) {
		return BuiltinResult::usage;
	}
	on = args[1] == "on";
	for (DeviceRecord &record : records) {
		if (strcasecmp(record.objid.c_str(), args[0].c_str()) != 0) {
			continue;
		}
		if (record.state() != DeviceState::running) {
			*out = "Device " + record.objid + " is not running (" + device_state(record) + ").\n";
			return BuiltinResult::done;
		}
		res = record.device->control_debug(on);
		if (res == 0) {
			record.debug = on; /* a restarted instance gets it too */
		}
		if (res != 0) {
			*out = "Device " + record.objid + ": the debug switch failed (" + std::to_string(res)
				+ ").\n";
			return BuiltinResult::done;
		}
		*out = "Device " + record.objid + ": debug " + args[1] + ".\n";
		return BuiltinResult::done;
	}
	*out = "No device '" + args[0] + "'. Type 'devices' for the list.\n";
	return BuiltinResult::done;
}

// Only reports the wish to leave; stopping the devices is left to the caller of run_console_line.
BuiltinResult console_quit(const Words &args, std::vector<DeviceRecord> &, std::string *)
{
	if (!args.empty()) {
		return BuiltinResult::usage;
	}
	return BuiltinResult::quit;
}

/* What run_cli's result means for the console. */
ConsoleResult cli_result(int result, const std::string &text)
{
	if (result == 0) {
		return ConsoleResult::handled;
	}
	if (result == 1) {
		return ConsoleResult::usage;
	}
	report_at(Priority::warning, "no such command '%s' (type 'help' for the list)", text.c_str());
	return ConsoleResult::unknown;
}

} // namespace

ConsoleResult run_console_line(const std::string &line, std::vector<DeviceRecord> &records,
	int signal_fd, ConsoleCommand *background)
{
	Words words = split_words(line);
	Words args;
	const BuiltinCommand *builtin;
	std::string out;

	if (words.empty() || words[0][0] == '#') {
		return ConsoleResult::handled;
	}
	builtin = find_builtin(words, &args);
	if (builtin != nullptr) {
		ConsoleResult res = ConsoleResult::handled;

		switch (builtin->handler(args, records, &out)) {
		case BuiltinResult::quit: return ConsoleResult::quit;
		case BuiltinResult::usage: out = builtin->usage; res = ConsoleResult::usage; break;
		case BuiltinResult::done: break;
		}
		(void)program_output().write_text(out);
		return res;
	}
	auto result = std::make_shared<int>(-1);
	std::string text = join_words(words);
	int fd = program_output_fd();
	auto work = [result, text, fd] { *result = ozra_host::run_cli(text, fd); };

	if (background != nullptr) {
		background->text = text;
		background->result = result;
		background->work.start(work);
		return background->work.busy() ? ConsoleResult::started : finish_console_command(*background);
	}
	if (!run_interruptible(work, signal_fd, "the command '" + text + "'")) {
		return ConsoleResult::interrupted;
	}
	return cli_result(*result, text);
}

ConsoleResult finish_console_command(ConsoleCommand &command)
{
	int result;

	command.work.join(); /* the result is the thread's until it has ended */
	result = command.result != nullptr ? *command.result : -1;
	command.result.reset();
	return cli_result(result, command.text);
}

} // namespace ozra_program
