/*
 * Logging: one line per message, "[LEVEL] file:line function: text", to
 * standard error or to a sink that the program or a test installs; verbose
 * output (device dumps) to standard output or a sink of its own, only while
 * verbose output is on; the global and per-module debug levels.
 *
 * A line logged on a device's thread, or while the device's init runs,
 * names the device after its level: "[ERROR] [00a1] file:line function:
 * text". The device runner says which device a thread serves
 * (DeviceLogScope); the plug-ins' texts are left as they are.
 *
 * When standard error is the journal's stream, each line written there
 * begins with its syslog priority ("<3>" error, "<4>" warning, "<5>" notice,
 * "<6>" info, "<7>" debug), so that the journal files it at that priority.
 *
 * A message is formatted in full before a lock is taken, and written with
 * one write(2) loop under the lock, so lines of different threads never mix.
 * The file is shown by its last path component. One trailing newline of the
 * text ends the line; a text without one gets it added. Every other control
 * byte of the text (newlines and carriage returns among them) and DEL is
 * written as \xNN, so that no text, whatever file name or peer's data it
 * carries, can make a line of its own.
 */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host_api.h"
#include "internal.h"

struct ozra_flags ozra_options = {0};
int option_debug = 0;

static std::recursive_mutex log_lock;
static ozra_host::LogSink log_sink;
static ozra_host::VerboseSink verbose_sink;
static std::atomic<bool> verbose_on{false};
static std::atomic<bool> journal_priorities{false};

/* The object id of the device whose code runs on this thread, or null. */
static thread_local const std::string *thread_device = nullptr;

static std::shared_mutex debug_levels_lock;
/* Never destroyed: plug-in destructors may log during exit. */
static std::map<std::string, int, std::less<>> &debug_levels = *new std::map<std::string, int, std::less<>>;

static const char *path_basename(const char *path)
{
	const char *slash;

	if (path == nullptr) {
		return "";
	}
	slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

/*
 * Says on standard error that a line could not be logged: memory ran out while it was built, or
 * the sink threw. Nothing is allocated, and no exception leaves the C logging calls.
 */
/* Appends text with its control bytes and DEL written as \xNN. */
static void append_escaped(std::string &out, const std::string &text)
{
	static const char hex[] = "0123456789abcdef";

	for (unsigned char c : text) {
		if (c < 0x20 || c == 0x7f) {
			out += "\\x";
			out += hex[c >> 4];
			out += hex[c & 0x0f];
		} else {
			out += static_cast<char>(c);
		}
	}
}

static void log_lost_line()
{
	static const char lost[] = "<3>[ERROR] logger: a log line was lost (out of memory or a failing sink)\n";
	size_t skip = journal_priorities.load() ? 0 : 3;

	ozra_host_write_all(STDERR_FILENO, lost + skip, sizeof(lost) - 1 - skip);
}

void ozra_host_write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);

		if (n < 0) {
			if (errno == EINTR) {
				continue;
			}
			return;
		}
		data += n;
		len -= static_cast<size_t>(n);
	}
}

const char *ozra_host_level_name(int level)
{
	switch (level) {
	case __OZRA_LOG_DEBUG:
		return "DEBUG";
	case __OZRA_LOG_NOTICE:
		return "NOTICE";
	case __OZRA_LOG_WARNING:
		return "WARNING";
	case __OZRA_LOG_ERROR:
		return "ERROR";
	default:
		return "LOG";
	}
}

int ozra_host_syslog_priority(int level)
{
	switch (level) {
	case __OZRA_LOG_DEBUG:
		return 7;
	case __OZRA_LOG_NOTICE:
		return 5;
	case __OZRA_LOG_WARNING:
		return 4;
	case __OZRA_LOG_ERROR:
		return 3;
	default:
		return 6;
	}
}

void ozra_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
{
	std::string text;
	std::string out;
	va_list ap;

	if (fmt == nullptr) {
		return;
	}

	va_start(ap, fmt);
	ozra_host_format(&text, fmt, ap);
	va_end(ap);
	if (!text.empty() && text.back() == '\n') {
		text.pop_back();
	}

	try {
		out.reserve(text.size() + 80);
		out += '[';
		out += ozra_host_level_name(level);
		out += "] ";
		if (thread_device != nullptr) {
			out += '[';
			out += *thread_device;
			out += "] ";
		}
		out += path_basename(file);
		out += ':';
		out += std::to_string(line);
		out += ' ';
		out += function != nullptr ? function : "";
		out += ": ";
		append_escaped(out, text);

		std::lock_guard<std::recursive_mutex> guard(log_lock);
		if (log_sink) {
			log_sink(level, out);
			return;
		}
		out += '\n';
		if (journal_priorities.load(std::memory_order_relaxed)) {
			out.insert(0, "<" + std::to_string(ozra_host_syslog_priority(level)) + ">");
		}
		ozra_host_write_all(STDERR_FILENO, out.data(), out.size());
	} catch (...) {
		log_lost_line();
	}
}

void __ozra_verbose(const char *file, int line, const char *func, int level, const char *fmt, ...)
{
	std::string text;
	va_list ap;

	(void)file;
	(void)line;
	(void)func;
	(void)level;

	if (fmt == nullptr || !verbose_on.load(std::memory_order_relaxed)) {
		return;
	}

	va_start(ap, fmt);
	ozra_host_format(&text, fmt, ap);
	va_end(ap);

	try {
		std::lock_guard<std::recursive_mutex> guard(log_lock);
		if (!verbose_on) {
			return;
		}
		if (verbose_sink) {
			verbose_sink(text);
			return;
		}
		ozra_host_write_all(STDOUT_FILENO, text.data(), text.size());
	} catch (...) {
		log_lost_line();
	}
}

int ozra_debug_get_by_module(const char *module)
{
	std::shared_lock<std::shared_mutex> guard(debug_levels_lock);
	const char *base;

	if (module == nullptr || debug_levels.empty()) {
		return 0;
	}

	auto it = debug_levels.find(std::string_view(module));
	if (it != debug_levels.end()) {
		return it->second;
	}
	base = path_basename(module);
	if (base != module) {
		it = debug_levels.find(std::string_view(base));
		if (it != debug_levels.end()) {
			return it->second;
		}
	}
	return 0;
}

namespace ozra_host {

void set_log_sink(LogSink sink)
{
	std::lock_guard<std::recursive_mutex> guard(log_lock);
	log_sink = std::move(sink);
}

void set_verbose_sink(VerboseSink sink)
{
	std::lock_guard<std::recursive_mutex> guard(log_lock);
	verbose_sink = std::move(sink);
}

void set_verbose(bool on)
{
	verbose_on.store(on);
}

void set_debug_level(int level)
{
	option_debug = level;
}

void set_module_debug(const std::string &name, int level)
{
	{
		std::unique_lock<std::shared_mutex> guard(debug_levels_lock);
		if (level <= 0) {
			debug_levels.erase(name);
		} else {
			debug_levels[name] = level;
		}
	}
	ozra_options.flags |= OZRA_OPT_FLAG_DEBUG_MODULE;
}

void set_option_flags(unsigned int flags)
{
	ozra_options.flags = flags;
}

void set_journal_priorities(bool on)
{
	journal_priorities.store(on);
}

bool journal_priorities_on()
{
	return journal_priorities.load();
}

bool stderr_is_journal()
{
	const char *stream = getenv("JOURNAL_STREAM");
	unsigned long long dev;
	unsigned long long ino;
	struct stat st;
	int used = 0;

	if (stream == nullptr || sscanf(stream, "%llu:%llu%n", &dev, &ino, &used) != 2
		|| stream[used] != '\0' || fstat(STDERR_FILENO, &st) != 0) {
		return false;
	}
	return static_cast<unsigned long long>(st.st_dev) == dev
		&& static_cast<unsigned long long>(st.st_ino) == ino;
}

DeviceLogScope::DeviceLogScope(const std::string &objid) : previous_(thread_device)
{
	thread_device = &objid;
}

DeviceLogScope::~DeviceLogScope()
{
	thread_device = previous_;
}

} // namespace ozra_host
