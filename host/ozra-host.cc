/*
 * ozra-host: runs device plug-ins without the production server.
 *
 *   ozra-host --config devices.conf --duration 10 --events - --frames-dir /tmp/frames
 *
 * Loads every plug-in of a folder, runs the --exec commands, prints the
 * --discover document, then creates and starts the configured devices (each
 * start on a thread of its own) and runs until --duration ends, SIGINT or
 * SIGTERM arrives, the console says quit, or no device is left running or
 * waiting for its restart (a start that returns on its own is followed by
 * a new instance after a back-off, unless --no-restart).
 * Then it stops every device, waits up to 10 s for each thread, destroys
 * the devices, unloads the modules in reverse order and prints one summary
 * line per device. See --help and the README for the flags and formats.
 *
 * SIGINT and SIGTERM are blocked in every thread and read from a signalfd
 * by the main loop, so no work happens in a signal handler; SIGHUP, read the
 * same way, opens the events file and the frame files again (for log
 * rotation) and the run goes on. A device whose
 * start does not return after the stop is reported; its code is still
 * running, so the modules stay loaded and the program leaves with _exit.
 *
 * Exit status: 0 when every configured device ran and nothing was lost (or
 * every --exec command and the discovery succeeded); 1 when a device could
 * not be created or started, a command was unknown or failed, an output
 * could not be written, events were dropped, a device did not stop in time,
 * the configuration or a plug-in could not be loaded, or the broker of
 * --events refused the credentials or did not acknowledge everything by
 * the stop; 2 bad usage. The
 * reasons for a 1 are said at the end, one line each.
 */
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "http.h"
#include "mqtt.h"
#include "program.h"

using namespace ozra_program;

namespace {

constexpr auto stop_timeout = std::chrono::seconds(10); /* for every start to return */
constexpr int watch_interval_ms = 200;                  /* how often returns are looked for */
constexpr size_t console_read_size = 4096;
constexpr size_t max_console_line = 64 * 1024;        /* longer console lines are dropped */
constexpr const char *console_prompt = "ozra> ";
constexpr auto broker_answer_wait = std::chrono::seconds(5); /* for the broker's first answer */

enum ExitStatus {
	EXIT_OK = 0,
	EXIT_CONFIG = 1,
	EXIT_USAGE = 2,
};

/* Why the run ended. */
enum class StopReason {
	signal,
	duration,
	quit,
	nothing_running,
};

/*
 * Blocks SIGINT, SIGTERM and SIGHUP (before any thread exists) and opens a
 * signalfd for them; fd or -1.
 */
int open_signal_fd()
{
	sigset_t set;
	int fd;

	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
		report_at(Priority::error, "cannot block SIGINT, SIGTERM and SIGHUP: %s", strerror(errno));
		return -1;
	}
	fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd < 0) {
		report_at(Priority::error, "signalfd: %s", strerror(errno));
		return -1;
	}
	/* A closed reader of the event lines must not kill the host: writes fail with EPIPE. */
	signal(SIGPIPE, SIG_IGN);
	return fd;
}

void apply_log_settings(const Options &opts)
{
	ozra_host::set_verbose_sink(
		[](std::string_view text) { (void)standard_error().write_text(text, false); });
	ozra_host::set_verbose(opts.verbose);
	ozra_host::set_journal_priorities(ozra_host::stderr_is_journal());
	if (opts.debug >= 0) {
		ozra_host::set_debug_level(opts.debug);
	}
	for (const auto &[name, level] : opts.module_debug) {
		ozra_host::set_module_debug(name, level);
	}
	if (opts.debug_devices) {
		ozra_host::set_option_flags(ozra_options.flags | OZRA_OPT_FLAG_DEBUG_DEVICES);
	}
}

/*
 * The --events broker: connected before any device runs, so that refused
 * credentials end the program at once; 0, or -1 (reported).
 */
int open_broker(const Options &opts, EventLog &events, std::shared_ptr<MqttPublisher> *broker)
{
	MqttSettings settings;
	std::string error;

	if (parse_broker_url(opts.events_broker, getenv(mqtt_password_variable), &settings.url, &error)
		!= 0) {
		report_at(Priority::error, "--events: %s", error.c_str());
		return -1;
	}
	settings.cafile = opts.mqtt_cafile;
	settings.name = opts.mqtt_name.empty() ? default_mqtt_name() : opts.mqtt_name;
	*broker = std::make_shared<MqttPublisher>();
	if ((*broker)->open(settings, broker_answer_wait, &error) != 0) {
		report_at(Priority::error, "--events: %s", error.c_str());
		broker->reset();
		return -1;
	}
	events.add_sink(make_broker_sink(*broker));
	return 0;
}

/* Says goodbye to the broker once the writer is done; 0, or -1 when messages went unacknowledged. */
int close_broker(std::shared_ptr<MqttPublisher> &broker,
	std::chrono::steady_clock::time_point deadline)
{
	uint64_t left;

	if (broker == nullptr) {
		return 0;
	}
	left = broker->close(deadline);
	if (left != 0) {
		report_at(Priority::error, "--events %s: the broker did not acknowledge %" PRIu64 " message(s) before the stop",
			broker->display().c_str(), left);
		return -1;
	}
	return 0;
}

/* The page server of --http, bound before any device runs; 0, or -1 (reported). */
int start_http(const Options &opts, std::unique_ptr<HttpServer> *http)
{
	HttpSettings settings;
	std::string error;

	if (check_http_settings(opts, getenv(http_token_variable), &settings, &error) != 0) {
		report_at(Priority::error, "%s", error.c_str());
		return -1;
	}
	*http = std::make_unique<HttpServer>();
	return (*http)->start(settings);
}

/* The --events sinks (and the page's), started before any device runs; 0, or -1 (reported). */
int open_events(const Options &opts, EventLog &events, std::shared_ptr<MqttPublisher> *broker,
	HttpServer *http)
{
	std::unique_ptr<EventSink> sink;
	std::string error;

	if (opts.events_path.empty() && opts.events_broker.empty() && http == nullptr) {
		return 0;
	}
	if (http != nullptr) {
		events.add_sink(http->make_sink());
	}
	if (!opts.events_path.empty()) {
		sink = make_file_sink(opts.events_path, opts.append, &error);
		if (sink == nullptr) {
			report_at(Priority::error, "--events: %s", error.c_str());
			return -1;
		}
		if (opts.events_path == "-") {
			give_stdout_to_events();
		}
		events.add_sink(std::move(sink));
	}
	if (!opts.events_broker.empty() && open_broker(opts, events, broker) != 0) {
		return -1;
	}
	return events.start();
}

int prepare_outputs(const Options &opts)
{
	FrameFile::append_to_existing(opts.append);
	if (!opts.frames_dir.empty() && prepare_output_dir(opts.frames_dir, "--frames-dir") != 0) {
		return -1;
	}
	if (!opts.snapshots_dir.empty()
		&& prepare_output_dir(opts.snapshots_dir, "--snapshots-dir") != 0) {
		return -1;
	}
	return 0;
}

/* What SIGHUP does: the --events file and the frame files are opened again by their paths. */
void install_reopen(const Options &opts, EventLog &events)
{
	std::string what;

	if (!opts.events_path.empty() && opts.events_path != "-") {
		what = "the events file '" + opts.events_path + "'";
	}
	if (!opts.frames_dir.empty()) {
		what += (what.empty() ? "" : " and ") + std::string("the frame files of '") + opts.frames_dir
			+ "'";
	}
	if (what.empty()) {
		return;
	}
	set_reopen_handler([&events, what] {
		events.reopen();
		FrameFile::reopen_all();
		report_at(Priority::notice, "SIGHUP: reopening %s", what.c_str());
	});
}

const char *device_type_name(ozra_device_type type)
{
	switch (type) {
	case OZRA_DEVICE_TYPE_CAMERA: return "camera";
	case OZRA_DEVICE_TYPE_SENSOR: return "sensor";
	case OZRA_DEVICE_TYPE_GATEWAY: return "gateway";
	case OZRA_DEVICE_TYPE_AVATAR: return "avatar";
	case OZRA_DEVICE_TYPE_UNKNOWN: break;
	}
	return "device";
}

/* "loaded 2 modules from DIR: a, b; interfaces: Elta (sensor), DEMO (camera, discovery)" */
void report_loaded(const std::string &dir)
{
	std::string modules;
	std::string ifaces;

	for (const std::string &name : ozra_host::loaded_module_names()) {
		modules += (modules.empty() ? "" : ", ") + name;
	}
	for (ozra_device_interface *iface : ozra_host::interfaces()) {
		ifaces += (ifaces.empty() ? "" : ", ") + std::string(iface->name) + " ("
			+ device_type_name(iface->type) + (iface->discovery != nullptr ? ", discovery" : "")
			+ (iface->probe != nullptr ? ", probe" : "") + ")";
	}
	report("loaded %zu module(s) from %s: %s; interfaces: %s",
		ozra_host::loaded_module_names().size(), dir.c_str(),
		modules.empty() ? "none" : modules.c_str(), ifaces.empty() ? "none" : ifaces.c_str());
}

int load_plugins(const Options &opts)
{
	std::string dir = opts.modules_dir.empty() ? default_modules_dir() : opts.modules_dir;
	std::string error;
	struct stat st;
	char resolved[PATH_MAX];

	if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
		report_at(Priority::error, "no plug-in folder '%s' (give --modules DIR)", dir.c_str());
		return -1;
	}
	if (realpath(dir.c_str(), resolved) != nullptr) {
		dir = resolved;
	}
	/* Each failure was logged where it happened, with its file and reason. */
	if (ozra_host::load_modules_dir(dir, &error) != 0) {
		report_at(Priority::error, "cannot load the plug-ins of %s (see the errors above)", dir.c_str());
		ozra_host::unload_all_modules();
		return -1;
	}
	report_loaded(dir);
	return 0;
}

/* Why the exit status is not 0: each reason once, said at the end. */
struct Outcome {
	std::vector<std::string> problems;

	void fail(const std::string &why)
	{
		if (std::find(problems.begin(), problems.end(), why) == problems.end()) {
			problems.push_back(why);
		}
	}
	int status() const { return problems.empty() ? EXIT_OK : EXIT_CONFIG; }
};

/* Runs the --exec commands; true when the run ends here (quit, a signal). */
bool run_exec_commands(const Options &opts, std::vector<DeviceRecord> &records, int signal_fd,
	Outcome &outcome)
{
	for (const std::string &command : opts.exec) {
		if (take_signal(signal_fd) != 0) {
			report("signal received: not running the rest");
			outcome.fail("a signal came before every --exec command ran");
			return true;
		}
		switch (run_console_line(command, records, signal_fd)) {
		case ConsoleResult::handled:
		case ConsoleResult::started: break; /* not without a background to run in */
		case ConsoleResult::quit: return true;
		case ConsoleResult::usage: outcome.fail("an --exec command printed its usage"); break;
		case ConsoleResult::unknown: outcome.fail("an --exec command is unknown"); break;
		case ConsoleResult::interrupted:
			outcome.fail("an --exec command was abandoned");
			return true;
		}
	}
	if (take_signal(signal_fd) != 0) {
		report("signal received: not going on");
		return true;
	}
	return false;
}

/*
 * The console's input, split into lines as it comes: each byte is looked
 * at once, and a line longer than max_console_line is dropped whole
 * (reported) instead of being kept. A plug-in's command runs in the
 * background while the main loop goes on supervising the devices; the
 * lines after it wait (the console is not read meanwhile) and run, in
 * order, once it has ended.
 */
struct ConsoleInput {
	bool open = false;
	bool prompt = false;
	bool ended = false;    /* end of input seen: the queued lines are the last */
	int signal_fd = -1;
	std::string pending;   /* the start of the line being read */
	bool skipping = false; /* the line is too long: dropped up to its newline */
	std::deque<std::string> lines; /* whole lines waiting for the command before them */
	ConsoleCommand command;

	void show_prompt() const
	{
		if (open && prompt && !ended) {
			(void)program_output().write_text(console_prompt, false);
		}
	}

	bool busy() const { return command.work.busy(); }

	/* Whether the console should be read now: open, and nothing waiting to run. */
	bool wants_input() const { return open && !ended && !busy() && lines.empty(); }

	/* Queues the whole lines of data. */
	void take(const char *data, size_t size)
	{
		while (size > 0) {
			const char *nl = static_cast<const char *>(memchr(data, '\n', size));
			size_t part = nl != nullptr ? static_cast<size_t>(nl - data) : size;

			if (!skipping && pending.size() + part > max_console_line) {
				report("console: a line longer than %zu bytes is ignored", max_console_line);
				skipping = true;
				pending.clear();
			}
			if (!skipping) {
				pending.append(data, part);
			}
			if (nl == nullptr) {
				return;
			}
			data += part + 1;
			size -= part + 1;
			if (skipping) {
				skipping = false;
				continue;
			}
			lines.push_back(std::move(pending));
			pending.clear();
		}
	}

	/* Runs the queued lines until one starts in the background; true when one was quit. */
	bool run_queued(std::vector<DeviceRecord> &records)
	{
		while (!busy() && !lines.empty()) {
			std::string line = std::move(lines.front());

			lines.pop_front();
			switch (run_console_line(line, records, signal_fd, &command)) {
			case ConsoleResult::quit:
			case ConsoleResult::interrupted: return true;
			case ConsoleResult::started: return false;
			default: break;
			}
			show_prompt();
		}
		return false;
	}

	/* The background command has ended: its outcome, then the lines after it. */
	bool finish_command(std::vector<DeviceRecord> &records)
	{
		(void)finish_console_command(command);
		show_prompt();
		return run_queued(records);
	}

	/* A signal or the end of the run while a command still runs: it is left behind. */
	void abandon_command(const char *why)
	{
		if (busy() && command.work.finished()) {
			(void)finish_console_command(command);
		} else if (busy()) {
			report_at(Priority::warning, "%s: abandoning the command '%s'", why, command.text.c_str());
			command.work.abandon();
		}
	}
};

/* Reads what the console has and runs its lines; true when one was quit. */
bool read_console(ConsoleInput &console, std::vector<DeviceRecord> &records)
{
	char buf[console_read_size];
	ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));

	if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
		return false;
	}
	if (n > 0) {
		console.take(buf, static_cast<size_t>(n));
	} else {
		/* End of input (or a read error): what is left runs, then the console closes. */
		console.take("\n", 1);
		console.ended = true;
	}
	return console.run_queued(records);
}

/*
 * After the end of console input, once every line has run: the console
 * closes; true when the run should end (no --duration).
 */
bool close_console(ConsoleInput &console, const Options &opts)
{
	console.open = false;
	if (opts.duration < 0) {
		report("end of console input: stopping");
		return true;
	}
	report("end of console input; running until the end of --duration");
	return false;
}

StopReason wait_for_stop(const Options &opts, std::vector<DeviceRecord> &records, int signal_fd,
	DeviceStateReporter *states, HttpServer *http, ServiceNotifier &service, const EventLog &events)
{
	auto deadline = std::chrono::steady_clock::now()
		+ std::chrono::duration_cast<std::chrono::steady_clock::duration>(
			std::chrono::duration<double>(opts.duration < 0 ? 0 : opts.duration));
	ConsoleInput console;

	console.open = opts.console;
	console.prompt = isatty(STDIN_FILENO) != 0;
	console.signal_fd = signal_fd;

	console.show_prompt();
	for (;;) {
		struct pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
			{.fd = -1, .events = POLLIN, .revents = 0}};
		int timeout = watch_interval_ms;
		int sig;

		bool running = watch_devices(records, opts);

		if (states != nullptr) {
			states->update(records);
		}
		if (http != nullptr) {
			http->update_devices(records, events);
		}
		service.tick(count_service(records, events));
		timeout = static_cast<int>(std::min<long long>(service.until_watchdog().count(), timeout));
		if (console.open && console.ended && !console.busy() && console.lines.empty()
			&& close_console(console, opts)) {
			return StopReason::quit;
		}
		if (!running && !console.open) {
			report("no device is running: stopping");
			return StopReason::nothing_running;
		}
		if (opts.duration >= 0) {
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());

			if (left.count() <= 0) {
				report("%g s are over: stopping the devices", opts.duration);
				console.abandon_command("the end of --duration");
				return StopReason::duration;
			}
			timeout = static_cast<int>(std::min<long long>(left.count(), timeout));
		}
		/* The console is read, or the command that runs is waited for; the devices are looked at all along. */
		fds[1].fd = console.busy() ? console.command.work.done_fd()
					   : (console.wants_input() ? STDIN_FILENO : -1);
		if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
			report_at(Priority::error, "poll: %s", strerror(errno));
			console.abandon_command("poll failed");
			return StopReason::signal;
		}
		sig = take_signal(signal_fd);
		if (sig != 0) {
			console.abandon_command(sig == SIGINT ? "SIGINT" : "SIGTERM");
			report("%s: stopping the devices", sig == SIGINT ? "SIGINT" : "SIGTERM");
			return StopReason::signal;
		}
		if (console.busy()) {
			if (console.command.work.finished() && console.finish_command(records)) {
				return StopReason::quit;
			}
		} else if (fds[1].fd == STDIN_FILENO && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0
			&& read_console(console, records)) {
			return StopReason::quit;
		}
	}
}

/* Whether the devices phase runs at all: with a configuration, a console or a duration. */
bool wants_run(const Options &opts)
{
	return !opts.config_path.empty() || opts.console || opts.duration >= 0;
}

/* What the devices' run leaves for the exit status: every device ran, nothing was lost. */
void check_devices(const Options &opts, const std::vector<DeviceRecord> &records, Outcome &outcome)
{
	if (!opts.config_path.empty() && records.empty()) {
		outcome.fail("no devices are configured");
	}
	for (const DeviceRecord &record : records) {
		if (record.state() == DeviceState::stuck) {
			outcome.fail("device " + record.objid + " did not stop in time");
		} else if (!record.problem.empty()) {
			outcome.fail("device " + record.objid + " did not run: " + record.problem);
		} else if (!device_ran(record)) {
			outcome.fail("device " + record.objid + ": start returned "
				+ std::to_string(record.start_result()) + " on its own");
		}
		if (record.frames_lost) {
			outcome.fail("frames of device " + record.objid + " were not written");
		}
	}
}

/* Everything after loading; the exit status. Leaves with _exit when a thread is stuck. */
int run_loaded(const Options &opts, std::vector<DeviceRecord> &records, EventLog &events,
	std::shared_ptr<MqttPublisher> &broker, HttpServer *http, int signal_fd)
{
	Outcome outcome;
	std::chrono::steady_clock::time_point deadline;
	bool devices_started = false;
	std::unique_ptr<DeviceStateReporter> states;
	ServiceNotifier service;
	int stuck;

	if (broker != nullptr) {
		states = std::make_unique<DeviceStateReporter>(broker);
	}

	if (!run_exec_commands(opts, records, signal_fd, outcome)) {
		if (opts.discover && run_discovery_document(opts.snapshots_dir, signal_fd) != 0) {
			outcome.fail(work_abandoned() ? "the discovery was abandoned"
						      : "the discovery document is incomplete");
		}
		if (wants_run(opts) && !work_abandoned()) {
			start_devices(records, opts);
			devices_started = true;
			service.ready(count_service(records, events));
			(void)wait_for_stop(opts, records, signal_fd, states.get(), http, service, events);
		}
	}
	service.stopping();

	/* The devices and the event writers share one deadline. */
	deadline = std::chrono::steady_clock::now() + stop_timeout;
	stuck = stop_devices(records, stop_timeout, signal_fd);
	if (states != nullptr) {
		states->update(records);
	}
	if (http != nullptr) {
		http->update_devices(records, events);
	}
	if (events.finish(deadline, [signal_fd] { return take_signal(signal_fd) != 0; }) != 0) {
		outcome.fail("event lines were lost");
	}
	/* A writer left behind may still be publishing: then the broker stays as it is. */
	if (!events.abandoned() && close_broker(broker, deadline) != 0) {
		outcome.fail("the broker did not acknowledge every message");
	}
	if (devices_started) {
		check_devices(opts, records, outcome);
	}
	if (stuck == 0 && !work_abandoned()) {
		ozra_host::unload_all_modules();
	} else if (stuck != 0) {
		report_at(Priority::warning, "%d device(s) still running: the modules stay loaded", stuck);
	}
	if (!records.empty() || !events.empty()) {
		(void)program_output().write_text(summary_text(records) + events.summary_text(), false);
	}
	for (const std::string &why : outcome.problems) {
		report_at(Priority::error, "exit status 1: %s", why.c_str());
	}
	if (stuck != 0 || events.abandoned() || work_abandoned()) {
		_exit(outcome.status() == EXIT_OK ? EXIT_CONFIG : outcome.status());
	}
	return outcome.status();
}

} // namespace

int main(int argc, char **argv)
{
	Options opts;
	std::vector<DeviceRecord> records;
	EventLog events;
	std::shared_ptr<MqttPublisher> broker;  /* with a broker URL in --events */
	std::unique_ptr<HttpServer> http;       /* with --http */
	std::string error;
	int signal_fd;

	if (argc <= 1) {
		fprintf(stderr, "%s", help_text().c_str());
		return EXIT_USAGE;
	}
	if (parse_options(argc, argv, opts, &error) != 0) {
		fprintf(stderr, "%s: %s\nTry '%s --help' for the flags.\n", program_name, error.c_str(),
			program_name);
		return EXIT_USAGE;
	}
	if (opts.help) {
		fputs(help_text().c_str(), stdout);
		return EXIT_OK;
	}
	if (opts.version) {
		fputs(version_text().c_str(), stdout);
		return EXIT_OK;
	}
	signal_fd = open_signal_fd();
	if (signal_fd < 0) {
		return EXIT_CONFIG;
	}
	apply_log_settings(opts);
	if (opts.check_config) {
		return check_configuration(opts, [&opts] { return load_plugins(opts); });
	}

	if (!opts.config_path.empty() && read_devices(opts.config_path, records, &error) != 0) {
		report_at(Priority::error, "%s", error.c_str());
		return EXIT_CONFIG;
	}
	if (!opts.config_path.empty() && records.empty()) {
		report_at(Priority::warning, "%s: no devices configured", opts.config_path.c_str());
	}
	if (prepare_outputs(opts) != 0) {
		return EXIT_CONFIG;
	}
	if (!opts.http.empty() && start_http(opts, &http) != 0) {
		return EXIT_CONFIG;
	}
	if (open_events(opts, events, &broker, http.get()) != 0) {
		return EXIT_CONFIG;
	}
	install_reopen(opts, events);
	if (load_plugins(opts) != 0) {
		return EXIT_CONFIG;
	}
	return run_loaded(opts, records, events, broker, http.get(), signal_fd);
}
