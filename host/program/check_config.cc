/*
 * ozra-host --check-config: whether a configuration would run, without
 * running it. The file is read as a run reads it, the plug-ins are loaded,
 * and each device's interface is looked up and its init and destroy are
 * run; start never is, so nothing connects or binds.
 *
 * One line per problem names the device's section and says why, then one
 * summary line:
 *   ozra-host: [00a2] (line 7): interface 'Eta' is not registered (loaded: DEMO, Elta)
 *   ozra-host: [00a3] (line 11): init failed: Failed to parse 'GEO_POSITION' attribute: ...
 *   ozra-host: /etc/ozra/radar.conf: 3 device(s), 2 problem(s)
 * A device's init that fails, or that logs an error, is a problem; its
 * warnings are shown, each on a line of its own, but pass. What the init
 * logs goes into these lines instead of the log, so nothing is said twice.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "program.h"

namespace ozra_program {

namespace {

/* What a device's init and destroy logged. */
struct InitLog {
	std::vector<std::string> errors;
	std::vector<std::string> warnings;
};

/* The text of a log line: what follows "[LEVEL] [objid] file:line function: ". */
std::string log_line_text(std::string_view line)
{
	size_t at = line.find("] ");
	size_t colon;

	at = at == std::string_view::npos ? 0 : at + 2;
	if (line.substr(at, 1) == "[") {
		size_t end = line.find("] ", at);

		at = end == std::string_view::npos ? at : end + 2;
	}
	colon = line.find(": ", at);
	return std::string(colon == std::string_view::npos ? line.substr(at) : line.substr(colon + 2));
}

/* Lines of other levels go on to standard error as the logger writes them. */
void pass_log_line(int level, std::string_view line)
{
	std::string out;

	if (ozra_host::journal_priorities_on()) {
		out = level == __OZRA_LOG_DEBUG ? "<7>" : level == __OZRA_LOG_NOTICE ? "<5>" : "<6>";
	}
	out += line;
	out += '\n';
	(void)standard_error().write_text(out, false);
}

std::string join_texts(const std::vector<std::string> &texts)
{
	std::string all;

	for (const std::string &text : texts) {
		all += (all.empty() ? "" : "; ") + text;
	}
	return all;
}

/* Runs the device's init and destroy; the number of problems found (reported). */
int check_device(const DeviceRecord &record, const std::string &where)
{
	ozra_device_interface *iface = ozra_host::find_interface(record.interface_name);
	std::string loaded;
	InitLog log;
	int result;

	if (iface == nullptr) {
		for (ozra_device_interface *other : ozra_host::interfaces()) {
			loaded += (loaded.empty() ? "" : ", ") + std::string(other->name);
		}
		report_at(Priority::error, "%s: interface '%s' is not registered (loaded: %s)",
			where.c_str(), record.interface_name.c_str(), loaded.empty() ? "none" : loaded.c_str());
		return 1;
	}
	ozra_host::set_log_sink([&log](int level, std::string_view line) {
		if (level == __OZRA_LOG_ERROR) {
			log.errors.push_back(log_line_text(line));
		} else if (level == __OZRA_LOG_WARNING) {
			log.warnings.push_back(log_line_text(line));
		} else {
			pass_log_line(level, line);
		}
	});
	{
		ozra_host::Device device(iface, ozra_host::make_category(record.settings, record.objid),
			record.objid);

		result = device.init();
		device.destroy();
	}
	ozra_host::set_log_sink(nullptr);

	for (const std::string &warning : log.warnings) {
		report_at(Priority::warning, "%s: warning: %s", where.c_str(), warning.c_str());
	}
	if (result != 0) {
		report_at(Priority::error, "%s: init failed: %s", where.c_str(),
			log.errors.empty() ? ("it returned " + std::to_string(result)).c_str()
					   : join_texts(log.errors).c_str());
		return 1;
	}
	if (!log.errors.empty()) {
		report_at(Priority::error, "%s: %s", where.c_str(), join_texts(log.errors).c_str());
		return 1;
	}
	return 0;
}

void report_check_summary(const std::string &path, size_t devices, int problems)
{
	if (problems == 0) {
		report_at(Priority::notice, "%s: %zu device(s), no problems", path.c_str(), devices);
	} else {
		report_at(Priority::error, "%s: %zu device(s), %d problem(s)", path.c_str(), devices,
			problems);
	}
}

} // namespace

int check_configuration(const Options &opts, const std::function<int()> &load_plugins)
{
	std::vector<DeviceRecord> records;
	std::string error;
	int problems = 0;

	if (read_devices(opts.config_path, records, &error) != 0) {
		report_at(Priority::error, "%s", error.c_str());
		report_check_summary(opts.config_path, 0, 1);
		return 1;
	}
	if (load_plugins() != 0) {
		report_check_summary(opts.config_path, records.size(), 1);
		return 1;
	}
	if (records.empty()) {
		report_at(Priority::error, "%s: no devices configured", opts.config_path.c_str());
		problems++;
	}
	for (const DeviceRecord &record : records) {
		problems += check_device(record,
			"[" + record.objid + "] (line " + std::to_string(record.line) + ")");
	}
	ozra_host::unload_all_modules();
	report_check_summary(opts.config_path, records.size(), problems);
	return problems == 0 ? 0 : 1;
}

} // namespace ozra_program
