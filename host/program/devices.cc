/*
 * The devices of ozra-host's configuration: one INI section each, the
 * section name the object id, the 'interface' key the device interface, the
 * other keys (in file order) the device's category.
 *
 * A configuration that cannot be used as a whole (unreadable, a section
 * name that is not an object id, a section without an interface, a name
 * given twice) is refused before anything runs. A device that cannot run
 * (interface not registered, init or start failing) is reported and kept in
 * the list with the reason, and the others run. Object ids are hexadecimal
 * text because they also name the frame files: no path can come from them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

extern "C" {
#include <libavutil/error.h>
}

#include "program.h"

namespace ozra_program {

namespace {

constexpr size_t max_objid_length = 64;
constexpr auto join_slice = std::chrono::milliseconds(50);
constexpr size_t device_start_threads = 16; /* device inits that run together at most */
constexpr auto max_backoff = std::chrono::seconds(60);
/* A run at least this long was healthy: the back-off starts again at 1 s (a flapping radar). */
constexpr auto healthy_run = std::chrono::seconds(10);

bool is_hex_text(const std::string &name)
{
	if (name.empty()) {
		return false;
	}
	for (unsigned char c : name) {
		if (isxdigit(c) == 0) {
			return false;
		}
	}
	return true;
}

/* Checks one section and turns it into a record; 0, or -1 with *error. */
int make_record(const ozra_host::IniSection &section, const std::string &path,
	const std::vector<DeviceRecord> &records, DeviceRecord *record, std::string *error)
{
	std::string where = path + ":" + std::to_string(section.line) + ": ";
	bool have_interface = false;

	if (section.name.size() > max_objid_length && is_hex_text(section.name)) {
		*error = where + "section [" + section.name + "] is not an object id: "
			+ std::to_string(section.name.size()) + " digits, at most "
			+ std::to_string(max_objid_length);
		return -1;
	}
	if (!is_hex_text(section.name)) {
		*error = where + "section [" + section.name + "] is not an object id "
			"(hexadecimal digits, at most 64, for example [00a1])";
		return -1;
	}
	for (const DeviceRecord &other : records) {
		/* [00A1] and [00a1] are one object to an operator, and one file on some disks. */
		if (strcasecmp(other.objid.c_str(), section.name.c_str()) == 0) {
			*error = where + "device [" + section.name + "] is already defined at line "
				+ std::to_string(other.line)
				+ (other.objid != section.name ? " as [" + other.objid + "]" : "");
			return -1;
		}
	}
	for (const auto &[key, value] : section.settings) {
		if (key != "interface") {
			record->settings.emplace_back(key, value);
			continue;
		}
		if (have_interface) {
			*error = where + "device [" + section.name + "] has more than one 'interface' key";
			return -1;
		}
		have_interface = true;
		record->interface_name = value;
	}
	if (!have_interface) {
		*error = where + "device [" + section.name + "] has no 'interface' key "
			"(for example interface = DEMO)";
		return -1;
	}
	if (record->interface_name.empty()) {
		*error = where + "device [" + section.name + "]: 'interface' is empty";
		return -1;
	}
	record->objid = section.name;
	record->line = section.line;
	return 0;
}

std::string interface_names()
{
	std::string names;

	for (ozra_device_interface *iface : ozra_host::interfaces()) {
		names += (names.empty() ? "" : ", ") + std::string(iface->name);
	}
	return names.empty() ? "none" : names;
}

/*
 * A new instance of the record's device: init, then start on its thread.
 * 0; or -1 with *why = "init failed with N" (an FFmpeg code below -1 with
 * FFmpeg's text: "init failed with -1094995529 (Invalid data found when
 * processing input)") or "start could not be run".
 */
int create_device(DeviceRecord &record, ozra_device_interface *iface, const Options &opts,
	std::string *why, int *init_result)
{
	const char *objid = record.objid.c_str();
	const char *name = record.interface_name.c_str();
	auto device = std::make_unique<ozra_host::Device>(iface,
		ozra_host::make_category(record.settings, record.objid), record.objid, record.counters);
	int res;

	res = device->init();
	*init_result = res;
	if (res != 0) {
		*why = "init failed with " + std::to_string(res);
		if (res < -1) {
			char text[AV_ERROR_MAX_STRING_SIZE];
			av_make_error_string(text, sizeof(text), res);
			*why += std::string(" (") + text + ")";
		}
		return -1;
	}
	if ((record.debug || (ozra_options.flags & OZRA_OPT_FLAG_DEBUG_DEVICES) != 0)
		&& device->control_debug(true) != 0) {
		report_at(Priority::warning, "device %s (%s): its debug output cannot be switched on", objid, name);
	}
	if (!opts.frames_dir.empty()) {
		FrameFile *file;

		if (record.frame_file == nullptr) {
			record.frame_file = std::make_unique<FrameFile>(
				opts.frames_dir + "/" + record.objid + ".h264", record.objid);
		}
		file = record.frame_file.get();
		device->set_frame_handler([file](ozra_frame *frame) { file->write_frame(frame); });
	}
	if (device->start() != 0) {
		*why = "start could not be run";
		device->destroy();
		return -1;
	}
	record.device = std::move(device);
	record.waiting = false;
	record.started_at = std::chrono::steady_clock::now();
	return 0;
}

/* The first instance of a device; on failure sets record.problem and returns -1. */
int start_device(DeviceRecord &record, const Options &opts)
{
	ozra_device_interface *iface = ozra_host::find_interface(record.interface_name);
	const char *objid = record.objid.c_str();
	const char *name = record.interface_name.c_str();
	std::string why;
	int init_result = 0;

	if (iface == nullptr) {
		record.problem = "interface '" + record.interface_name + "' is not registered";
		report_at(Priority::error, "device %s (line %d): interface '%s' is not registered (loaded: %s)", objid,
			record.line, name, interface_names().c_str());
		return -1;
	}
	if (create_device(record, iface, opts, &why, &init_result) == 0) {
		return 0;
	}
	if (init_result != 0) {
		record.init_failed = true;
		record.problem = "init returned " + std::to_string(init_result);
	} else {
		record.problem = why;
	}
	report_at(Priority::error, "device %s (%s): %s", objid, name, why.c_str());
	return -1;
}

/* The instance's start returned: it is destroyed, and kept for what it says of its run. */
void retire_device(DeviceRecord &record)
{
	record.device->destroy();
}

/* Plans the next instance after the back-off, which then doubles (up to a minute). */
void schedule_restart(DeviceRecord &record, const std::string &why)
{
	std::chrono::seconds delay = record.backoff;

	record.waiting = true;
	record.restart_at = std::chrono::steady_clock::now() + delay;
	record.backoff = std::min(record.backoff * 2, max_backoff);
	report_at(Priority::warning, "device %s (%s): %s; restart %u in %lld s", record.objid.c_str(),
		record.interface_name.c_str(), why.c_str(), record.restarts + 1,
		static_cast<long long>(delay.count()));
}

/* Start returned on its own: retire the instance and, unless --no-restart, plan the next. */
void handle_return(DeviceRecord &record, const Options &opts)
{
	auto now = std::chrono::steady_clock::now();

	retire_device(record);
	if (opts.no_restart) {
		report_at(Priority::warning, "device %s (%s): start returned %d on its own", record.objid.c_str(),
			record.interface_name.c_str(), record.start_result());
		return;
	}
	if (now - record.started_at >= healthy_run) {
		record.backoff = std::chrono::seconds(1); /* it ran long enough to count as healthy */
	}
	schedule_restart(record, "start returned " + std::to_string(record.start_result()) + " on its own");
}

/* Creates the device again now that its back-off is over. */
void restart_device(DeviceRecord &record, const Options &opts)
{
	ozra_device_interface *iface = ozra_host::find_interface(record.interface_name);
	std::string why;
	int init_result = 0;

	record.restarts++;
	if (create_device(record, iface, opts, &why, &init_result) != 0) {
		schedule_restart(record, why);
	}
}

/* Waits for the stopped devices until timeout or a signal; the rest are marked stuck. */
void join_devices(std::vector<DeviceRecord *> &pending, std::chrono::milliseconds timeout,
	int signal_fd)
{
	auto begin = std::chrono::steady_clock::now();
	auto deadline = begin + timeout;

	while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
		for (auto it = pending.begin(); it != pending.end();) {
			if ((*it)->device->join(join_slice)) {
				it = pending.erase(it);
			} else {
				++it;
			}
		}
		if (!pending.empty() && take_signal(signal_fd) != 0) {
			report("second signal: not waiting for the devices any longer");
			break;
		}
	}
	for (DeviceRecord *record : pending) {
		std::chrono::duration<double> waited = std::chrono::steady_clock::now() - begin;

		record->stuck = true;
		report_at(Priority::error, "device %s (%s): start had not returned %.1f s after the stop",
			record->objid.c_str(), record->interface_name.c_str(), waited.count());
	}
}

} // namespace

DeviceState DeviceRecord::state() const
{
	if (!problem.empty()) {
		return init_failed ? DeviceState::init_failed : DeviceState::not_run;
	}
	if (stuck) {
		return DeviceState::stuck;
	}
	if (waiting) {
		return DeviceState::waiting;
	}
	if (device == nullptr) {
		return DeviceState::pending;
	}
	switch (device->phase()) {
	case ozra_host::DevicePhase::made:
	case ozra_host::DevicePhase::ready:
		break;
	case ozra_host::DevicePhase::running: return DeviceState::running;
	case ozra_host::DevicePhase::stopping: return DeviceState::stopping;
	case ozra_host::DevicePhase::returned: return DeviceState::returned;
	case ozra_host::DevicePhase::stopped: return DeviceState::stopped;
	}
	return DeviceState::pending;
}

int DeviceRecord::start_result() const
{
	return device != nullptr ? device->start_result() : 0;
}

int read_devices(const std::string &path, std::vector<DeviceRecord> &records, std::string *error)
{
	std::vector<ozra_host::IniSection> sections;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	struct stat st;

	/* The reader's own message for this case has no line to give; say why instead. */
	if (fd < 0) {
		*error = path + ": cannot read the configuration: " + strerror(errno);
		return -1;
	}
	if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
		close(fd);
		*error = path + ": cannot read the configuration: it is a directory";
		return -1;
	}
	close(fd);
	if (ozra_host::read_ini(path, sections, error) != 0) {
		return -1;
	}
	for (const ozra_host::IniSection &section : sections) {
		DeviceRecord record;

		if (make_record(section, path, records, &record, error) != 0) {
			return -1;
		}
		records.push_back(std::move(record));
	}
	return 0;
}

/*
 * Starts every device, several at once: an init that takes its time (a file camera's demuxer
 * reading a long file's index, a radar's connection) does not hold up the others. At most
 * device_start_threads inits run together; what is said afterwards keeps the records' order.
 */
void start_devices(std::vector<DeviceRecord> &records, const Options &opts)
{
	std::vector<int> results(records.size(), -1);
	std::atomic<size_t> next{0};
	std::vector<std::thread> helpers;
	std::string started;
	size_t count = 0;
	size_t threads = std::min<size_t>(records.size(),
		std::clamp<size_t>(std::thread::hardware_concurrency(), 1, device_start_threads));
	auto start_next = [&records, &results, &next, &opts] {
		for (size_t i = next++; i < records.size(); i = next++) {
			results[i] = start_device(records[i], opts);
		}
	};

	for (size_t k = 1; k < threads; k++) {
		try {
			helpers.emplace_back(start_next);
		} catch (const std::system_error &) {
			break; /* fewer helpers: the rest start on this thread */
		}
	}
	start_next();
	for (std::thread &helper : helpers) {
		helper.join();
	}

	for (size_t i = 0; i < records.size(); i++) {
		if (results[i] != 0) {
			continue;
		}
		count++;
		started += (started.empty() ? "" : ", ") + records[i].objid + " (" + records[i].interface_name + ")";
	}
	if (records.empty()) {
		return;
	}
	report("started %zu of %zu devices%s%s", count, records.size(), count > 0 ? ": " : "",
		started.c_str());
}

bool watch_devices(std::vector<DeviceRecord> &records, const Options &opts)
{
	auto now = std::chrono::steady_clock::now();
	bool alive = false;

	for (DeviceRecord &record : records) {
		DeviceState state = record.state();

		if (state == DeviceState::returned && !record.device->destroyed()) {
			handle_return(record, opts);
		} else if (state == DeviceState::waiting && now >= record.restart_at) {
			restart_device(record, opts);
		}
		state = record.state();
		if (state == DeviceState::running || state == DeviceState::waiting) {
			alive = true;
		}
	}
	return alive;
}

int stop_devices(std::vector<DeviceRecord> &records, std::chrono::milliseconds timeout,
	int signal_fd)
{
	std::vector<DeviceRecord *> pending;
	int stuck = 0;

	for (DeviceRecord &record : records) {
		DeviceState state = record.state();

		if (state == DeviceState::waiting) {
			record.waiting = false; /* the pending restart is cancelled: its last run returned */
			continue;
		}
		if (state == DeviceState::returned && !record.device->destroyed()) {
			retire_device(record); /* on its own, after the last look */
			continue;
		}
		if (state != DeviceState::running) {
			continue;
		}
		record.device->stop();
		pending.push_back(&record);
	}
	join_devices(pending, timeout, signal_fd);

	for (DeviceRecord &record : records) {
		record.frames_lost = record.frame_file != nullptr && record.frame_file->failed();
		if (record.stuck) {
			/* Its thread still runs plug-in code that uses the record: leave it all alive. */
			(void)record.device.release();
			(void)record.frame_file.release();
			stuck++;
			continue;
		}
		if (record.state() == DeviceState::stopped && !record.device->destroyed()) {
			retire_device(record);
		}
		record.frame_file.reset();
	}
	return stuck;
}

bool device_ran(const DeviceRecord &record)
{
	DeviceState state = record.state();

	return state == DeviceState::stopped
		|| (state == DeviceState::returned && record.start_result() == 0);
}

std::string device_state(const DeviceRecord &record)
{
	switch (record.state()) {
	case DeviceState::pending: return "not started";
	case DeviceState::not_run: return "not run";
	case DeviceState::init_failed: return "init failed";
	case DeviceState::running: return "running";
	case DeviceState::waiting: {
		auto left = std::chrono::ceil<std::chrono::seconds>(
			record.restart_at - std::chrono::steady_clock::now());

		return "restart in " + std::to_string(std::max<long long>(left.count(), 0)) + " s";
	}
	case DeviceState::returned: return "returned " + std::to_string(record.start_result());
	case DeviceState::stopping: return "stopping";
	case DeviceState::stopped: return "stopped";
	case DeviceState::stuck: return "stuck";
	}
	return "unknown";
}

std::string summary_text(const std::vector<DeviceRecord> &records)
{
	std::string text;
	char line[512];

	for (const DeviceRecord &record : records) {
		const char *objid = record.objid.c_str();
		const char *name = record.interface_name.c_str();
		const ozra_host::DeviceCounters &counts = *record.counters;

		if (!record.problem.empty()) {
			snprintf(line, sizeof(line), "summary %s %s: not run: %s\n", objid, name,
				record.problem.c_str());
		} else if (record.stuck) {
			snprintf(line, sizeof(line),
				"summary %s %s: frames %" PRIu64 ", events %" PRIu64 ", restarts %u"
				", start did not return after the stop\n",
				objid, name, counts.frames.load(), counts.events.load(), record.restarts);
		} else {
			snprintf(line, sizeof(line),
				"summary %s %s: frames %" PRIu64 " (%" PRIu64 " null), events %" PRIu64
				", restarts %u, start returned %d %s\n",
				objid, name, counts.frames.load(), counts.null_frames.load(),
				counts.events.load(), record.restarts, record.start_result(),
				record.state() == DeviceState::stopped ? "after the stop"
								     : "on its own before the stop");
		}
		text += line;
	}
	return text;
}

std::string devices_table(const std::vector<DeviceRecord> &records)
{
	std::string text;
	char line[512];

	if (records.empty()) {
		return "No devices (give --config FILE).\n";
	}
	snprintf(line, sizeof(line), "%-16s %-12s %-16s %8s %10s %8s\n", "OBJID", "INTERFACE",
		"STATE", "RESTARTS", "FRAMES", "EVENTS");
	text += line;
	for (const DeviceRecord &record : records) {
		snprintf(line, sizeof(line), "%-16s %-12s %-16s %8u %10" PRIu64 " %8" PRIu64 "\n",
			record.objid.c_str(), record.interface_name.c_str(), device_state(record).c_str(),
			record.restarts, record.counters->frames.load(), record.counters->events.load());
		text += line;
	}
	return text;
}

} // namespace ozra_program
