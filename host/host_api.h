/*
 * The host's C++ API for its own programs and tests.
 *
 * Plug-ins never see this: they meet the host only through include/ozra.
 * The program (ozra-host) and the test suites use it to load plug-in
 * folders, build configuration categories, run devices on threads, follow
 * the audit log, run console commands and discovery, and inject faults.
 */
#ifndef OZRA_HOST_API_H
#define OZRA_HOST_API_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ozra/ozra.h"

namespace ozra_host {

/* ---- logging and options ---- */

/*
 * Where log lines go: "[LEVEL] file:line function: text", with "[objid] " after the level on a
 * device's thread (default standard error).
 */
using LogSink = std::function<void(int level, std::string_view line)>;
void set_log_sink(LogSink sink);            /* empty sink: back to standard error */
/* Where verbose output goes (default standard output, only while verbose is on). */
using VerboseSink = std::function<void(std::string_view text)>;
void set_verbose_sink(VerboseSink sink);
void set_verbose(bool on);
void set_debug_level(int level);                               /* option_debug */
void set_module_debug(const std::string &name, int level);     /* also sets OZRA_OPT_FLAG_DEBUG_MODULE */
void set_option_flags(unsigned int flags);                     /* ozra_options.flags */
/* Lines written to standard error begin with their syslog priority ("<3>" for an error ...). */
void set_journal_priorities(bool on);
bool journal_priorities_on();
/* True when standard error is the journal's stream: JOURNAL_STREAM names its device and inode. */
bool stderr_is_journal();

/*
 * While it lives, the lines that this thread logs name the device objid
 * ("[LEVEL] [objid] file:line ..."); objid must outlive the scope. Scopes
 * nest: the previous device is named again at the end.
 */
class DeviceLogScope {
public:
	explicit DeviceLogScope(const std::string &objid);
	~DeviceLogScope();
	DeviceLogScope(const DeviceLogScope &) = delete;
	DeviceLogScope &operator=(const DeviceLogScope &) = delete;

private:
	const std::string *previous_;
};

/* ---- modules ---- */

/*
 * Loads one plug-in (dlopen; its constructor registers its descriptor; the
 * host checks the descriptor and calls load). 0, or -1 with *error set.
 */
int load_module(const std::string &path, std::string *error);
/* Loads every *.so of a folder in name order; 0 when all loaded, -1 with the errors joined. */
int load_modules_dir(const std::string &dir, std::string *error);
/* Unloads every module in reverse order of loading (unload, then dlclose). */
void unload_all_modules();
std::vector<std::string> loaded_module_names();
ozra_device_interface *find_interface(std::string_view name);
std::vector<ozra_device_interface *> interfaces();

/* ---- configuration ---- */

struct CategoryDeleter {
	void operator()(ozra_category *c) const { ozra_category_destroy(c); }
};
using CategoryPtr = std::unique_ptr<ozra_category, CategoryDeleter>;
using Settings = std::vector<std::pair<std::string, std::string>>;

CategoryPtr make_category(const Settings &settings, const std::string &name = "");

struct IniSection {
	std::string name;  /* the text between [ and ] */
	Settings settings; /* key = value lines in file order */
	int line = 0;      /* line of the section header */
};
/*
 * Reads an INI file: [section] headers, key = value lines, ';' and '#'
 * comments, blank lines. 0, or -1 with *error = "FILE:LINE: reason".
 */
int read_ini(const std::string &path, std::vector<IniSection> &sections, std::string *error);

/* ---- devices ---- */

/* Called on the device's thread for every frame it hands over (frame may be NULL). */
using FrameHandler = std::function<void(ozra_frame *frame)>;

/*
 * What a device did: frames handed over (NULL frames included) and audit
 * entries pushed with its object id. The instances of one device may share
 * one, so that each restart adds to the same counts.
 */
struct DeviceCounters {
	std::atomic<uint64_t> frames{0};
	std::atomic<uint64_t> null_frames{0};
	std::atomic<uint64_t> events{0};
};

/* Where a device instance is in its life; the runner alone moves it on, at each step. */
enum class DevicePhase {
	made,      /* init not called yet, or it failed */
	ready,     /* init succeeded: start may run */
	running,   /* start runs on the device's thread */
	stopping,  /* stop was called while start ran */
	returned,  /* start returned on its own */
	stopped,   /* start returned after stop was called */
};

class Device {
public:
	/* counters: shared with the device's earlier instances; null gives the instance its own. */
	Device(ozra_device_interface *iface, CategoryPtr cfg, std::string objid,
		std::shared_ptr<DeviceCounters> counters = nullptr);
	~Device(); /* stops, joins and destroys whatever is still running or alive */
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	int init();                      /* iface->init; its result */
	int start();                     /* iface->start on a new thread; 0, or -1 (no start slot / not inited) */
	void stop();                     /* iface->stop */
	bool join(std::chrono::milliseconds timeout); /* true when start returned in time */
	void destroy();                  /* iface->destroy (after start returned) */
	int control_debug(bool on);      /* OZRA_DEVICE_MSG_DEBUG */
	ozra_device_proto_stats stats(ozra_stream_num stream);

	void set_frame_handler(FrameHandler handler); /* before start */

	DevicePhase phase() const;
	bool started() const;            /* phase running or later */
	bool returned() const;           /* start has returned: phase returned or stopped */
	bool destroyed() const;          /* destroy has run: the plug-in's instance is gone */
	int start_result() const;        /* valid once returned() */
	/* The counters (shared ones count every instance that shares them). */
	uint64_t frames() const;         /* frames delivered, NULL frames included */
	uint64_t null_frames() const;
	uint64_t events() const;         /* audit entries pushed with this device's objid, made to destroyed */
	const std::string &objid() const;
	ozra_device_interface *iface() const;
	ozra_category *category() const;
	void *impl() const;

private:
	struct State;
	std::unique_ptr<State> state_;
};

/* ---- audit log ---- */

struct AuditClassifier {
	std::string name;
	std::string value_json; /* the classifier's JSON value as text */
};

/* An entry's JSON Lines record, encoded once; sinks keep it for as long as they need it. */
struct AuditLine {
	std::string objid;      /* the entry's object id */
	std::string json;       /* the JSON object, without a newline */
};
using AuditLinePtr = std::shared_ptr<const AuditLine>;

/*
 * One pushed audit entry: the record the plug-in built, handed as it is to
 * every subscriber (no copy is made for them). A copy is the subscriber's
 * own and encodes its own line.
 */
struct AuditEntry {
	std::string objid;
	int source = 0;
	int code = 0;
	std::string context;
	struct timeval created {};
	std::vector<AuditClassifier> classifiers;     /* in the order added */
	/* The classifiers (by index, ascending) whose value the line writes in another form than
	 * value_json: the compact one, reals as jansson writes them. Seldom any. */
	std::vector<std::pair<size_t, std::string>> line_values;
	std::vector<std::string> witnesses;
	std::vector<std::pair<std::string, int>> snapshots; /* objid, retry */
	std::chrono::steady_clock::time_point pushed_at;    /* when ozra_auditlog_push ran */

	/*
	 * The JSON Lines record, encoded on the first call and kept: every
	 * subscriber of a push shares the one line. Called by one thread at a
	 * time (a push calls its subscribers one after the other).
	 */
	const AuditLinePtr &line() const;
	/* The record's text (no newline). */
	std::string to_json() const;

private:
	/* The encoded line; a copy of the entry starts without one. */
	struct LineCache {
		AuditLinePtr line;

		LineCache() = default;
		LineCache(const LineCache &) {}
		LineCache &operator=(const LineCache &)
		{
			line.reset();
			return *this;
		}
		LineCache(LineCache &&) = default;
		LineCache &operator=(LineCache &&) = default;
	};

	friend void forget_line(AuditEntry &entry);
	mutable LineCache line_;
};

using AuditSubscriber = std::function<void(const AuditEntry &entry)>;
/* Called on the pushing thread for every pushed entry; returns a token. */
int subscribe_audit(AuditSubscriber subscriber);
void unsubscribe_audit(int token);
uint64_t audit_pushed_count();

/* ---- console ---- */

/*
 * Runs one console line against the registered commands (longest match
 * word by word), output to fd. 0 handled, 1 usage printed (handler returned
 * CLI_SHOWUSAGE), -1 no such command (nothing printed).
 */
int run_cli(const std::string &line, int fd);
/* The same with the output captured. */
std::string run_cli_capture(const std::string &line, int *result = nullptr);
struct CliCommandInfo {
	std::string command;
	std::string summary;
	std::string usage;
};
std::vector<CliCommandInfo> cli_commands();
/*
 * Completions of a line's last word (none when the line ends in a blank):
 * the next command word of every entry whose words begin the line, and, once
 * an entry's words are all typed, what its handler offers for CLI_GENERATE.
 * Sorted, without duplicates.
 */
std::vector<std::string> complete_cli(const std::string &line);

/* ---- discovery ---- */

struct DiscoveryResultDeleter {
	void operator()(ozra_discovery_result *r) const { ozra_discovery_result_free(r); }
};
using DiscoveryResultPtr = std::unique_ptr<ozra_discovery_result, DiscoveryResultDeleter>;
/* Runs the interface's discovery (NULL result when it has none). */
DiscoveryResultPtr run_discovery(ozra_device_interface *iface);
/* JSON object of an item: interface, name, addr, the other string fields, streams, jpg_size. */
std::string discovery_item_to_json(const ozra_discovery_item *item);

/* ---- faults and accounting (tests) ---- */

/*
 * Makes the n-th host allocation from now fail (n = 1: the next one), for
 * the allocator, __ao2_alloc and frame allocation alike; -1 turns it off.
 */
void fail_allocation_after(long n);
/* Allocations made through the host allocator and __ao2_alloc that are still live. */
long live_allocations();

} // namespace ozra_host

#endif
