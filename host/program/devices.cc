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
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "program.h"

namespace ozra_program {

namespace {

constexpr size_t max_objid_length = 64;
constexpr auto join_slice = std::chrono::milliseconds(50);

bool is_objid(const std::string &name)
{
	if (name.empty() || name.size() > max_objid_length) {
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

	if (!is_objid(section.name)) {
		*error = where + "section [" + section.name + "] is not an object id "
			"(hexadecimal digits, for example [00a1])";
		return -1;
	}
	for (const DeviceRecord &other : records) {
		if (other.objid == section.name) {
			*error = where + "device [" + section.name + "] is already defined at line "
				+ std::to_string(other.line);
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

/* Creates and starts one device; on failure sets record.problem and returns -1. */
int start_device(DeviceRecord &record, const Options &opts)
{
	ozra_device_interface *iface = ozra_host::find_interface(record.interface_name);
	const char *objid = record.objid.c_str();
	const char *name = record.interface_name.c_str();
	int res;

	if (iface == nullptr) {
		record.problem = "interface '" + record.interface_name + "' is not registered";
		report("device %s (line %d): interface '%s' is not registered (loaded: %s)", objid,
			record.line, name, interface_names().c_str());
		return -1;
	}
	record.device = std::make_unique<ozra_host::Device>(iface,
		ozra_host::make_category(record.settings, record.objid), record.objid);
	res = record.device->init();
	if (res != 0) {
		record.problem = "init returned " + std::to_string(res);
		report("device %s (%s): init failed with %d", objid, name, res);
		return -1;
	}
	record.inited = true;
	if ((ozra_options.flags & OZRA_OPT_FLAG_DEBUG_DEVICES) != 0
		&& record.device->control_debug(true) != 0) {
		report("device %s (%s): its debug output cannot be switched on", objid, name);
	}
	if (!opts.frames_dir.empty()) {
		FrameFile *file;

		record.frame_file = std::make_unique<FrameFile>(
			opts.frames_dir + "/" + record.objid + ".h264", record.objid);
		file = record.frame_file.get();
		record.device->set_frame_handler([file](ozra_frame *frame) { file->write_frame(frame); });
	}
	if (record.device->start() != 0) {
		record.problem = "start could not be run";
		report("device %s (%s): start could not be run", objid, name);
		return -1;
	}
	return 0;
}

/* Copies what the summary needs out of the device before it goes. */
void keep_totals(DeviceRecord &record)
{
	const ozra_host::Device &device = *record.device;

	record.frames = device.frames();
	record.null_frames = device.null_frames();
	record.events = device.events();
	record.started = device.started();
	record.returned = device.returned();
	record.start_result = record.returned ? device.start_result() : 0;
}

uint64_t live_frames(const DeviceRecord &record)
{
	return record.device != nullptr ? record.device->frames() : record.frames;
}

uint64_t live_events(const DeviceRecord &record)
{
	return record.device != nullptr ? record.device->events() : record.events;
}

/* Waits for the stopped devices until timeout or a signal; the rest are marked stuck. */
void join_devices(std::vector<DeviceRecord *> &pending, std::chrono::milliseconds timeout,
	int signal_fd)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;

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
		record->stuck = true;
		report("device %s (%s): start did not return within %lld s of the stop",
			record->objid.c_str(), record->interface_name.c_str(),
			static_cast<long long>(
				std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
	}
}

} // namespace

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

void start_devices(std::vector<DeviceRecord> &records, const Options &opts)
{
	std::string started;
	size_t count = 0;

	for (DeviceRecord &record : records) {
		if (start_device(record, opts) != 0) {
			continue;
		}
		count++;
		started += (started.empty() ? "" : ", ") + record.objid + " (" + record.interface_name + ")";
	}
	if (records.empty()) {
		return;
	}
	report("started %zu of %zu devices%s%s", count, records.size(), count > 0 ? ": " : "",
		started.c_str());
}

bool watch_devices(std::vector<DeviceRecord> &records)
{
	bool running = false;

	for (DeviceRecord &record : records) {
		if (record.device == nullptr || !record.device->started()) {
			continue;
		}
		if (!record.device->returned()) {
			running = true;
			continue;
		}
		if (!record.return_reported) {
			record.return_reported = true;
			report("device %s (%s): start returned %d on its own", record.objid.c_str(),
				record.interface_name.c_str(), record.device->start_result());
		}
	}
	return running;
}

int stop_devices(std::vector<DeviceRecord> &records, std::chrono::milliseconds timeout,
	int signal_fd)
{
	std::vector<DeviceRecord *> pending;
	int stuck = 0;

	for (DeviceRecord &record : records) {
		if (record.device == nullptr || !record.device->started()) {
			continue;
		}
		record.returned_before_stop = record.device->returned();
		record.stop_requested = true;
		record.device->stop();
		pending.push_back(&record);
	}
	join_devices(pending, timeout, signal_fd);

	for (DeviceRecord &record : records) {
		if (record.device == nullptr) {
			continue;
		}
		keep_totals(record);
		if (record.stuck) {
			/* Its thread still runs plug-in code that uses the record: leave it all alive. */
			(void)record.device.release();
			(void)record.frame_file.release();
			stuck++;
			continue;
		}
		if (record.inited) {
			record.device->destroy();
		}
		record.device.reset();
		record.frame_file.reset();
	}
	return stuck;
}

std::string device_state(const DeviceRecord &record)
{
	if (!record.problem.empty()) {
		return "not run";
	}
	if (record.stuck) {
		return "stuck";
	}
	if (record.device == nullptr) {
		if (!record.started) {
			return "not started";
		}
		return record.returned_before_stop ? "returned" : "stopped";
	}
	if (!record.device->started()) {
		return "not started";
	}
	if (!record.device->returned()) {
		return "running";
	}
	if (!record.stop_requested || record.returned_before_stop) {
		return "returned";
	}
	return "stopped";
}

std::string summary_text(const std::vector<DeviceRecord> &records)
{
	std::string text;
	char line[512];

	for (const DeviceRecord &record : records) {
		const char *objid = record.objid.c_str();
		const char *name = record.interface_name.c_str();

		if (!record.problem.empty()) {
			snprintf(line, sizeof(line), "summary %s %s: not run: %s\n", objid, name,
				record.problem.c_str());
		} else if (record.stuck) {
			snprintf(line, sizeof(line),
				"summary %s %s: frames %" PRIu64 ", events %" PRIu64
				", start did not return after the stop\n",
				objid, name, record.frames, record.events);
		} else {
			snprintf(line, sizeof(line),
				"summary %s %s: frames %" PRIu64 " (%" PRIu64 " null), events %" PRIu64
				", start returned %d %s\n",
				objid, name, record.frames, record.null_frames, record.events,
				record.start_result,
				record.returned_before_stop ? "on its own before the stop" : "after the stop");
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
	snprintf(line, sizeof(line), "%-16s %-12s %-12s %10s %8s\n", "OBJID", "INTERFACE", "STATE",
		"FRAMES", "EVENTS");
	text += line;
	for (const DeviceRecord &record : records) {
		std::string state = device_state(record);

		if (state == "returned") {
			int res = record.device != nullptr ? record.device->start_result() : record.start_result;
			state += " " + std::to_string(res);
		}
		snprintf(line, sizeof(line), "%-16s %-12s %-12s %10" PRIu64 " %8" PRIu64 "\n",
			record.objid.c_str(), record.interface_name.c_str(), state.c_str(),
			live_frames(record), live_events(record));
		text += line;
	}
	return text;
}

} // namespace ozra_program
