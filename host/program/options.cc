/*
 * ozra-host's flags: one table gives the parser its flags and --help its
 * lines, so the two cannot drift apart.
 *
 * Every flag is a long option given whole, "--name VALUE" or
 * "--name=VALUE"; an abbreviation is refused with the flags that it could
 * mean (a script's abbreviation would change meaning when a flag is added);
 * -h alone is --help.
 * Control bytes in what is echoed back are shown as \xNN. A flag that
 * takes one value may be given once; --exec and --debug-module may be
 * repeated, and --events may be given twice: a file and a broker URL.
 * Anything else on the
 * command line, a malformed number or a value out of range is bad usage
 * (exit status 2), reported with the flag's name.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt.h"
#include "http.h"
#include "program_flags.h"
#include "program.h"

namespace ozra_program {

namespace {

constexpr double max_duration = 365.0 * 24 * 3600; /* a year: beyond that a typo is likelier */

// The values index seen[] in parse_options, so FLAG_COUNT has to stay last: it gives that array
// its size. A new flag needs an entry here, a row in program_flags and a case in apply_flag.
enum FlagId {
	FLAG_MODULES = 1,
	FLAG_CONFIG,
	FLAG_EVENTS,
	FLAG_FRAMES_DIR,
	FLAG_DURATION,
	FLAG_EXEC,
	FLAG_CONSOLE,
	FLAG_DISCOVER,
	FLAG_SNAPSHOTS_DIR,
	FLAG_DEBUG,
	FLAG_DEBUG_MODULE,
	FLAG_VERBOSE,
	FLAG_DEBUG_DEVICES,
	FLAG_NO_RESTART,
	FLAG_MQTT_CAFILE,
	FLAG_MQTT_NAME,
	FLAG_HTTP,
	FLAG_HTTP_CERT,
	FLAG_HTTP_KEY,
	FLAG_CHECK_CONFIG,
	FLAG_APPEND,
	FLAG_HELP,
	FLAG_VERSION,
	FLAG_COUNT,
};

// One row per flag. A null arg makes it a switch: the parser then refuses "=VALUE", takes no
// following argument and passes a null value to apply_flag.
struct FlagInfo {
	const char *name;     /* long option name */
	const char *arg;      /* the value's placeholder, or nullptr for a switch */
	FlagId id;
	bool repeatable;      /* may be given more than once */
	const char *help;     /* one line for --help */
};

// The order of the rows is the order of the lines in --help. Names must differ, since
// find_flag_named returns the first match.
const FlagInfo program_flags[] = {
	{.name = "modules", .arg = "DIR", .id = FLAG_MODULES, .repeatable = false,
		.help = "load every plug-in of DIR (default: the installed plug-in folder)"},
	{.name = "config", .arg = "FILE", .id = FLAG_CONFIG, .repeatable = false,
		.help = "run the devices of FILE: [objid] sections, interface = NAME"},
	{.name = "events", .arg = "PATH|URL", .id = FLAG_EVENTS, .repeatable = true,
		.help = "each event as a JSON line to PATH ('-': stdout) or to mqtt://HOST/PREFIX"},
	{.name = "frames-dir", .arg = "DIR", .id = FLAG_FRAMES_DIR, .repeatable = false,
		.help = "append each camera's frames to DIR/<objid>.h264 (.h265, .mjpeg)"},
	{.name = "duration", .arg = "SECONDS", .id = FLAG_DURATION, .repeatable = false,
		.help = "run the devices that long (default: until SIGINT/SIGTERM)"},
	{.name = "exec", .arg = "COMMAND", .id = FLAG_EXEC, .repeatable = true,
		.help = "run a console command after loading (repeatable)"},
	{.name = "console", .arg = nullptr, .id = FLAG_CONSOLE, .repeatable = false,
		.help = "read console commands from standard input"},
	{.name = "discover", .arg = nullptr, .id = FLAG_DISCOVER, .repeatable = false,
		.help = "print every interface's discovery results as JSON"},
	{.name = "snapshots-dir", .arg = "DIR", .id = FLAG_SNAPSHOTS_DIR, .repeatable = false,
		.help = "with --discover: write each item's JPEG to DIR/<name>.jpg"},
	{.name = "debug", .arg = "N", .id = FLAG_DEBUG, .repeatable = false,
		.help = "set the global debug level"},
	{.name = "debug-module", .arg = "NAME=N", .id = FLAG_DEBUG_MODULE, .repeatable = true,
		.help = "set a module's or source file's debug level (repeatable)"},
	{.name = "verbose", .arg = nullptr, .id = FLAG_VERBOSE, .repeatable = false,
		.help = "show verbose output (message and frame dumps) on stderr"},
	{.name = "debug-devices", .arg = nullptr, .id = FLAG_DEBUG_DEVICES, .repeatable = false,
		.help = "switch every device's debug output on at start"},
	{.name = "no-restart", .arg = nullptr, .id = FLAG_NO_RESTART, .repeatable = false,
		.help = "leave a device whose start returns on its own (default: restart it)"},
	{.name = "mqtt-cafile", .arg = "FILE", .id = FLAG_MQTT_CAFILE, .repeatable = false,
		.help = "with an mqtts:// broker: the CA certificates (default: the system's)"},
	{.name = "mqtt-name", .arg = "NAME", .id = FLAG_MQTT_NAME, .repeatable = false,
		.help = "this host's name in TOPIC-PREFIX/hosts/NAME/state (default: the host name)"},
	{.name = "http", .arg = "[ADDR:]PORT", .id = FLAG_HTTP, .repeatable = false,
		.help = "serve the live page, API, /metrics and /healthz (ADDR: 127.0.0.1)"},
	{.name = "http-cert", .arg = "FILE", .id = FLAG_HTTP_CERT, .repeatable = false,
		.help = "with --http: serve HTTPS with this PEM certificate"},
	{.name = "http-key", .arg = "FILE", .id = FLAG_HTTP_KEY, .repeatable = false,
		.help = "with --http-cert: its PEM private key"},
	{.name = "append", .arg = nullptr, .id = FLAG_APPEND, .repeatable = false,
		.help = "add to the --events file and frame files that exist (default: start them anew)"},
	{.name = "check-config", .arg = nullptr, .id = FLAG_CHECK_CONFIG, .repeatable = false,
		.help = "check --config FILE: init and destroy each device, start none"},
	{.name = "help", .arg = nullptr, .id = FLAG_HELP, .repeatable = false,
		.help = "show this text (also -h)"},
	{.name = "version", .arg = nullptr, .id = FLAG_VERSION, .repeatable = false,
		.help = "show the version and the FFmpeg that the program runs with"},
};

// Compares whole names only, so "debug" never finds "debug-module". Returns nullptr for a name
// that is not in the table.
const FlagInfo *find_flag_named(std::string_view name)
{
	for (const FlagInfo &flag : program_flags) {
		if (name == flag.name) {
			return &flag;
		}
	}
	return nullptr;
}

/*
 * "unknown flag '--dur'" with the flag that it begins, or "ambiguous flag"
 * with the flags when it begins several: flags are given whole, so that
 * adding a flag never changes what a script's abbreviation means.
 */
std::string unknown_flag_message(std::string_view given)
{
	std::vector<std::string> names;
	std::string text = "unknown flag '" + ozra_tool::printable_flag(given) + "'";
	// The caller passes text that begins with "--", so the cut is within range. For "--=x" it
	// passes just "--" and the stem is empty.
	std::string_view stem = given.substr(2);

	for (const FlagInfo &flag : program_flags) {
		// An empty stem would be the beginning of every flag, so it suggests none. A flag name
		// shorter than the stem gives a shorter substr and does not match.
		if (!stem.empty() && std::string_view(flag.name).substr(0, stem.size()) == stem) {
			names.push_back(std::string("--") + flag.name);
		}
	}
	if (names.empty()) {
		return text;
	}
	if (names.size() == 1) {
		return text + " (flags are given whole: did you mean " + names[0] + "?)";
	}
	text = "ambiguous flag '" + ozra_tool::printable_flag(given) + "': ";
	// Puts ", " between names and " or " before the last one: "--de" gives "--debug,
	// --debug-module or --debug-devices".
	for (size_t i = 0; i < names.size(); i++) {
		text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	}
	return text + " (flags are given whole)";
}

/* A whole decimal integer in [min, max]; 0 or -1. */
int parse_int(const char *text, int min, int max, int *value)
{
	char *end = nullptr;
	long n;

	// strtol sets errno on overflow but does not clear it on success, so an older error would
	// otherwise be taken for its own.
	errno = 0;
	n = strtol(text, &end, 10);
	// end == text catches text without digits, and *end catches trailing text such as "4x". The
	// range is tested while n is still a long, so the cast below cannot change the value.
	if (errno != 0 || end == text || *end != '\0' || n < min || n > max) {
		return -1;
	}
	*value = static_cast<int>(n);
	return 0;
}

// Accepts 0 to max_duration seconds, fractions included, and leaves *value alone on failure. A
// negative number must not get through, because check_combinations reads a duration below zero as
// no --duration given.
int parse_duration(const char *text, double *value)
{
	char *end = nullptr;
	double d;

	errno = 0;
	d = strtod(text, &end);
	// strtod also reads "inf" and "nan". The isfinite test is needed for "nan" in particular,
	// since both range comparisons are false for it.
	if (errno != 0 || end == text || *end != '\0' || !std::isfinite(d) || d < 0
		|| d > max_duration) {
		return -1;
	}
	*value = d;
	return 0;
}

/* NAME=N, split at the last '=' so that a file name may hold one. */
int parse_module_debug(const char *text, std::pair<std::string, int> *value)
{
	const char *eq = strrchr(text, '=');

	// Refuses text without '=' and text that begins with its only '=', such as "=4", which would
	// name no module.
	if (eq == nullptr || eq == text) {
		return -1;
	}
	if (parse_int(eq + 1, 0, INT_MAX, &value->second) != 0) {
		return -1;
	}
	// Takes the bytes before the '=': "a=b=3" gives the name "a=b" and the level 3.
	value->first.assign(text, eq - text);
	return 0;
}

/* --events: a file (or '-') and a broker URL, each at most once. */
int apply_events(const char *value, Options &opts, std::string *error)
{
	// The value itself decides which of the two settings it fills. The table marks --events
	// repeatable, so the limit of one file and one broker is kept here: a slot that already holds
	// text has been given before.
	std::string &slot = is_broker_url(value) ? opts.events_broker : opts.events_path;

	if (!slot.empty()) {
		*error = is_broker_url(value) ? "--events: one broker URL at most"
					      : "--events: one file at most (and one broker URL)";
		return -1;
	}
	slot = value;
	return 0;
}

/* Stores one flag's value; 0, or -1 with *error. */
int apply_flag(const FlagInfo &flag, const char *value, Options &opts, std::string *error)
{
	std::string bad = std::string("--") + flag.name + ": ";

	// There is no default case, so a compiler that warns about unhandled enum values points out a
	// new flag that is missing here. For switches value is null, and their cases must not read it.
	switch (flag.id) {
	case FLAG_MODULES: opts.modules_dir = value; break;
	case FLAG_CONFIG: opts.config_path = value; break;
	case FLAG_EVENTS:
		if (apply_events(value, opts, error) != 0) {
			return -1;
		}
		break;
	case FLAG_MQTT_CAFILE: opts.mqtt_cafile = value; break;
	case FLAG_MQTT_NAME: opts.mqtt_name = value; break;
	case FLAG_HTTP: opts.http = value; break;
	case FLAG_HTTP_CERT: opts.http_cert = value; break;
	case FLAG_HTTP_KEY: opts.http_key = value; break;
	case FLAG_FRAMES_DIR: opts.frames_dir = value; break;
	case FLAG_SNAPSHOTS_DIR: opts.snapshots_dir = value; break;
	case FLAG_EXEC: opts.exec.emplace_back(value); break;
	case FLAG_CONSOLE: opts.console = true; break;
	case FLAG_DISCOVER: opts.discover = true; break;
	case FLAG_VERBOSE: opts.verbose = true; break;
	case FLAG_DEBUG_DEVICES: opts.debug_devices = true; break;
	case FLAG_NO_RESTART: opts.no_restart = true; break;
	case FLAG_CHECK_CONFIG: opts.check_config = true; break;
	case FLAG_APPEND: opts.append = true; break;
	case FLAG_HELP: opts.help = true; break;
	case FLAG_VERSION: opts.version = true; break;
	case FLAG_DURATION:
		if (parse_duration(value, &opts.duration) != 0) {
			*error = bad + "'" + value + "' is not a number of seconds (0 to a year, e.g. 2 or 0.5)";
			return -1;
		}
		break;
	case FLAG_DEBUG:
		if (parse_int(value, 0, INT_MAX, &opts.debug) != 0) {
			*error = bad + "'" + value + "' is not a debug level (a whole number, 0 or more)";
			return -1;
		}
		break;
	case FLAG_DEBUG_MODULE: {
		// Collected in a local first, so that a setting that fails to parse never reaches the
		// list.
		std::pair<std::string, int> setting;

		if (parse_module_debug(value, &setting) != 0) {
			*error = bad + "'" + value + "' is not NAME=N (for example radwatch=4)";
			return -1;
		}
		opts.module_debug.push_back(std::move(setting));
		break;
	}
	case FLAG_COUNT: break;
	}
	// Tested after the value was stored, which does no harm because the error ends the parsing. An
	// empty --exec is let through; the null test keeps switches out.
	if (value != nullptr && *value == '\0' && flag.id != FLAG_EXEC) {
		*error = bad + "the value is empty";
		return -1;
	}
	return 0;
}

/* Checks that concern more than one flag. */
int check_combinations(const Options &opts, std::string *error)
{
	// When no broker is given this keeps its defaults, and the --mqtt-cafile test below reads
	// url.tls from it.
	BrokerUrl url;

	if (!opts.snapshots_dir.empty() && !opts.discover) {
		*error = "--snapshots-dir: only used with --discover";
		return -1;
	}
	if (!opts.events_broker.empty()
		&& parse_broker_url(opts.events_broker, getenv(mqtt_password_variable), &url, error) != 0) {
		*error = "--events: " + *error;
		return -1;
	}
	if (!opts.mqtt_cafile.empty() && !url.tls) {
		*error = "--mqtt-cafile: only used with an mqtts:// broker in --events";
		return -1;
	}
	if (!opts.mqtt_name.empty() && opts.events_broker.empty()) {
		*error = "--mqtt-name: only used with a broker URL in --events";
		return -1;
	}
	// The name becomes a single level of TOPIC-PREFIX/hosts/NAME/state. A '/' in it would add
	// levels and move the topic.
	if (!opts.mqtt_name.empty() && !is_topic_level(opts.mqtt_name)) {
		*error = "--mqtt-name: '" + opts.mqtt_name
			+ "' cannot be a topic level (no '/', '+', '#', '?' or control characters)";
		return -1;
	}
	// Standard output ("-") is not a file that can be added to, so it counts like no --events
	// file. A --frames-dir alone is enough to give --append a meaning.
	if (opts.append && (opts.events_path.empty() || opts.events_path == "-") && opts.frames_dir.empty()) {
		*error = "--append: only used with an --events file or --frames-dir";
		return -1;
	}
	HttpSettings http;
	// Called whether or not --http was given. Only the verdict and the message are used; the
	// settings it fills are dropped.
	if (check_http_settings(opts, getenv(http_token_variable), &http, error) != 0) {
		return -1;
	}
	if (opts.check_config && opts.config_path.empty()) {
		*error = "--check-config: give the configuration with --config FILE";
		return -1;
	}
	if (opts.check_config && (opts.console || opts.discover || !opts.exec.empty())) {
		*error = "--check-config: runs nothing, so it takes no --console, --exec or --discover";
		return -1;
	}
	// Any one of these counts as something to do, a --duration by itself included: its value is
	// then 0 or more, so this test does not apply.
	if (opts.config_path.empty() && !opts.console && opts.duration < 0 && opts.exec.empty()
		&& !opts.discover) {
		*error = "nothing to run: give --config FILE, --exec COMMAND, --console or --discover";
		return -1;
	}
	return 0;
}

} // namespace

// Takes the arguments from left to right, stores each value as it is met, and checks the
// combinations once all are known. Returns 0, or -1 with *error at the first problem, by which
// time opts may be partly filled. It also changes argv: the password in an --events URL is
// overwritten.
int parse_options(int argc, char **argv, Options &opts, std::string *error)
{
	bool seen[FLAG_COUNT] = {};

	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		// The first '=' ends the flag's name, so the value may hold more of them:
		// "--debug-module=radwatch=4" gives "debug-module" and "radwatch=4".
		size_t eq = arg.find('=');
		const FlagInfo *flag;
		const char *value = nullptr;

		// Parsing goes on after this, so a bad flag later on the line is still reported.
		if (arg == "-h") {
			opts.help = true;
			continue;
		}
		// Also refuses "--" by itself, since there is no end-of-flags marker. Anything longer than
		// one character that begins with '-' is called an unknown flag; a lone "-" or a plain word
		// is an unexpected argument.
		if (arg.size() <= 2 || arg.substr(0, 2) != "--") {
			*error = std::string(arg.size() > 1 && arg[0] == '-' ? "unknown flag '" : "unexpected argument '")
				+ ozra_tool::printable_flag(arg) + "'";
			return -1;
		}
		// The argument begins with "--", so eq is 2 or more and eq - 2 cannot wrap around. For
		// "--debug=3" eq is 7 and the name is the 5 characters "debug".
		flag = find_flag_named(arg.substr(2, eq == std::string_view::npos ? arg.npos : eq - 2));
		if (flag == nullptr) {
			*error = unknown_flag_message(arg.substr(0, eq));
			return -1;
		}
		if (flag->arg == nullptr && eq != std::string_view::npos) {
			*error = std::string("--") + flag->name + ": takes no value";
			return -1;
		}
		if (flag->arg != nullptr) {
			if (eq != std::string_view::npos) {
				// Points into argv itself and not at a copy, so the text ends with NUL and
				// hide_broker_password can write to it. With "--name=" it is an empty string,
				// which apply_flag judges.
				value = argv[i] + eq + 1;
			} else if (i + 1 < argc) {
				// The next argument is taken whatever it looks like. "--events -" needs this, and
				// it means that "--exec --console" has "--console" as its command.
				value = argv[++i];
			} else {
				*error = std::string("--") + flag->name + ": needs a value";
				return -1;
			}
		}
		if (seen[flag->id] && !flag->repeatable) {
			*error = std::string("--") + flag->name + ": given more than once";
			return -1;
		}
		seen[flag->id] = true;
		if (apply_flag(*flag, value, opts, error) != 0) {
			return -1;
		}
		// Must come after apply_flag, which copies the URL into opts: hidden earlier, the stars
		// would be stored as the password. The cast is allowed because value points into argv,
		// whose strings a program may change. A file path or "-" is left as it is.
		if (flag->id == FLAG_EVENTS) {
			hide_broker_password(const_cast<char *>(value));
		}
	}
	// Skips the combination checks, so that --help alone does not fail with "nothing to run". Each
	// flag's own value has been checked by then.
	if (opts.help || opts.version) {
		return 0;
	}
	return check_combinations(opts, error);
}

// Builds the flag lines from program_flags, so a new row shows up here by itself. The examples and
// notes after them are fixed text and have to be kept in step by hand.
std::string help_text()
{
	std::string text = "Usage: ozra-host [FLAG]...\n"
			   "Loads a folder of device plug-ins, runs the devices of a configuration and shows\n"
			   "what they produce: event lines, frame files, console output, a summary.\n\n";

	for (const FlagInfo &flag : program_flags) {
		std::string left = std::string("  --") + flag.name;

		if (flag.arg != nullptr) {
			left += std::string(" ") + flag.arg;
		}
		// Pads the left part to 25 columns, with at least one space before the help text. "
		// --exec COMMAND" is 16 characters and gets 9 spaces; a left part of 25 or more would get
		// just one.
		left.resize(std::max<size_t>(left.size() + 1, 25), ' ');
		text += left + flag.help + "\n";
	}
	text += "\nExamples:\n"
		"  ozra-host --config devices.conf --duration 10 --events - --frames-dir /tmp/frames\n"
		"  ozra-host --exec \"sensor probe elta 127.0.0.1:20020\"\n"
		"  ozra-host --discover --snapshots-dir /tmp/snapshots\n"
		"  ozra-host --config devices.conf --console --debug-module radwatch=4\n"
		"  ozra-host --config /etc/ozra/radar.conf --check-config\n"
		"\nFlags are given whole: an abbreviation is refused.\n"
		"With --events -, standard output carries the event lines only; the summary,\n"
		"console output and the discovery document go to standard error.\n"
		"\nExit status: 0 when every configured device ran and nothing was lost (or every\n"
		"--exec command and the discovery succeeded); 1 when a device could not run, a\n"
		"command failed, an output failed, events were dropped or a device did not stop\n"
		"in time; 2 bad usage. With --check-config: 0 when every device of the\n"
		"configuration passed its init, 1 otherwise (one line per problem).\n"
		"\nSignals: SIGINT and SIGTERM stop the devices; SIGHUP opens the --events file\n"
		"and the frame files again (after log rotation moved them) and the run goes on.\n"
		"\nUnder a service manager (NOTIFY_SOCKET) the program says when its devices have\n"
		"started, how they run and that its main loop lives (WATCHDOG_USEC); when\n"
		"standard error is the journal (JOURNAL_STREAM), each line begins with its\n"
		"syslog priority.\n"
		"The broker password of --events is read from OZRA_MQTT_PASSWORD; the access\n"
		"token of --http from OZRA_HTTP_TOKEN (needed for an address other than loopback).\n";
	return text;
}

// Looks for the plug-ins relative to the running program, not to the current directory. Returns an
// empty string when the program's own path cannot be read.
std::string default_modules_dir()
{
	char path[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
	std::string exe;
	std::string installed;
	size_t slash;
	struct stat st;

	if (n <= 0) {
		return "";
	}
	// readlink does not end its result with NUL, so the length has to come from n.
	exe.assign(path, n);
	slash = exe.rfind('/');
	if (slash == std::string::npos) {
		return "";
	}
	/* The build tree has no such folder beside its bin/, an installed tree has no modules/. */
	installed = exe.substr(0, slash) + "/" OZRA_INSTALLED_MODULES_FROM_BIN;
	// stat follows symbolic links, so a link to a folder is accepted; a plain file of that name is
	// not.
	if (stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		return installed;
	}
	// The build tree's folder is returned without a test that it exists. For
	// /src/build/bin/ozra-host it is /src/build/bin/../modules.
	return exe.substr(0, slash) + "/../modules";
}

} // namespace ozra_program
