/*
 * The ozra-host program: what its parts share.
 *
 * ozra-host.cc runs the phases in order (options, configuration, output
 * files, modules, --exec, --discover, devices, stop, summary); the files of
 * host/program/ each own one of them:
 *   options.cc   the flags, their checks and the --help text
 *   output.cc    standard output and error, the event lines, the frame files
 *   devices.cc   the configuration's devices: create, start, watch, stop, summary
 *   console.cc   the console commands (--exec and --console)
 *   discover.cc  the --discover document and its snapshots
 *
 * Standard output carries what the program produces (event lines with
 * --events -, console output, the discovery document, the summary);
 * standard error carries the program's messages, the host's log lines and
 * verbose output, so that standard output stays machine-readable.
 */
#ifndef OZRA_HOST_PROGRAM_H
#define OZRA_HOST_PROGRAM_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_api.h"

namespace ozra_program {

constexpr const char *program_name = "ozra-host";

/* ---- options.cc ---- */

struct Options {
	std::string modules_dir;                  /* --modules, or the default plug-in folder */
	std::string config_path;                  /* --config; empty: no devices */
	std::string events_path;                  /* --events; "-" is standard output */
	std::string frames_dir;                   /* --frames-dir */
	double duration = -1.0;                   /* --duration in seconds; < 0: until a signal */
	std::vector<std::string> exec;            /* --exec, in the order given */
	bool console = false;                     /* --console */
	bool discover = false;                    /* --discover */
	std::string snapshots_dir;                /* --snapshots-dir */
	int debug = -1;                           /* --debug; < 0: not given */
	std::vector<std::pair<std::string, int>> module_debug; /* --debug-module NAME=N */
	bool verbose = false;                     /* --verbose */
	bool debug_devices = false;               /* --debug-devices */
	bool help = false;                        /* --help */
};

/* Parses argv into opts: 0, or -1 with *error saying what is wrong (exit status 2). */
int parse_options(int argc, char **argv, Options &opts, std::string *error);
/* The --help text. */
std::string help_text();
/* <folder of the executable>/../modules, or "" when /proc/self/exe cannot be read. */
std::string default_modules_dir();

/* ---- output.cc ---- */

/* Writes "ozra-host: <text>\n" to standard error in one write. */
void report(const char *fmt, ...) OZRA_PRINTF(1, 2);

/* A descriptor written in whole lines under a lock, so that threads do not interleave. */
class OutputChannel {
public:
	explicit OutputChannel(int fd, bool owned);
	~OutputChannel();
	OutputChannel(const OutputChannel &) = delete;
	OutputChannel &operator=(const OutputChannel &) = delete;

	/*
	 * Writes text, with a newline appended when it lacks one and newline is
	 * set; 0, or -1 once the descriptor has failed.
	 */
	int write_text(std::string_view text, bool newline = true);
	bool failed() const;

private:
	std::mutex lock_;
	int fd_;
	bool owned_;
	bool failed_ = false;
};

/* Standard output and standard error, shared by every part of the program. */
OutputChannel &standard_output();
OutputChannel &standard_error();

/* The --events file: one JSON line per pushed audit entry, written as it is pushed. */
class EventLog {
public:
	EventLog() = default;
	~EventLog();
	EventLog(const EventLog &) = delete;
	EventLog &operator=(const EventLog &) = delete;

	/* Opens path ("-": standard output), truncating a file, and subscribes. 0 or -1 (reported). */
	int open(const std::string &path);
	/* Unsubscribes; entries pushed later are not written. */
	void close();
	uint64_t written() const;

private:
	void write_entry(const ozra_host::AuditEntry &entry);

	std::unique_ptr<OutputChannel> file_;
	OutputChannel *out_ = nullptr;
	int token_ = -1;
	std::atomic<uint64_t> written_{0};
	std::string path_;
	std::atomic<bool> failure_reported_{false};
};

/*
 * One camera's DIR/<objid>.h264: the encoded bytes of each frame, behind the
 * codec configuration whenever it is new or has changed, so that the file is
 * an Annex B stream that players read. Used on the device's thread only.
 */
class FrameFile {
public:
	FrameFile(std::string path, std::string objid);
	~FrameFile();
	FrameFile(const FrameFile &) = delete;
	FrameFile &operator=(const FrameFile &) = delete;

	void write_frame(ozra_frame *frame);
	uint64_t bytes() const { return bytes_; }
	const std::string &path() const { return path_; }

private:
	int write_bytes(const void *data, size_t size);

	std::string path_;
	std::string objid_;
	int fd_ = -1;
	bool failed_ = false;             /* the file could not be opened or written: stop trying */
	std::vector<uint8_t> config_;     /* the codec configuration written last */
	uint64_t bytes_ = 0;
};

/* Makes dir (one level) unless it is a directory already. 0, or -1 (reported, naming flag). */
int prepare_output_dir(const std::string &dir, const char *flag);

/* ---- ozra-host.cc ---- */

/* The signal waiting on signal_fd (SIGINT, SIGTERM), or 0 when none; never blocks. */
int take_signal(int signal_fd);

/* ---- devices.cc ---- */

/* One section of the configuration and what became of it. */
struct DeviceRecord {
	std::string objid;                          /* the section name */
	std::string interface_name;                 /* its 'interface' key */
	int line = 0;                               /* line of the section header */
	ozra_host::Settings settings;               /* the other keys, in file order */
	std::string problem;                        /* why it does not run; empty when it started */
	std::unique_ptr<ozra_host::Device> device;  /* null when its interface is not registered */
	std::unique_ptr<FrameFile> frame_file;      /* with --frames-dir */
	bool inited = false;                        /* init succeeded: destroy is owed */
	bool return_reported = false;               /* start returned on its own and we said so */
	bool stop_requested = false;                /* stop has been called */
	bool returned_before_stop = false;          /* start had returned when stop came */
	bool stuck = false;                         /* start did not return within the stop timeout */
	/* Totals, kept when the device is destroyed. */
	uint64_t frames = 0;
	uint64_t null_frames = 0;
	uint64_t events = 0;
	bool started = false;
	bool returned = false;
	int start_result = 0;
};

/*
 * Reads and checks the configuration (section names are object ids,
 * each section has one 'interface' key, no name twice). 0, or -1 with
 * *error = "FILE:LINE: reason".
 */
int read_devices(const std::string &path, std::vector<DeviceRecord> &records, std::string *error);
/* Creates, initialises and starts every device; problems are reported and kept in the record. */
void start_devices(std::vector<DeviceRecord> &records, const Options &opts);
/* Reports devices whose start returned on their own since the last call; true while one runs. */
bool watch_devices(std::vector<DeviceRecord> &records);
/*
 * Stops every started device, waits up to timeout for their threads (a
 * signal on signal_fd ends the wait early), destroys the devices that
 * returned and keeps their totals. Returns the number still running.
 */
int stop_devices(std::vector<DeviceRecord> &records, std::chrono::milliseconds timeout,
	int signal_fd);
/* One line per device for the end of the run. */
std::string summary_text(const std::vector<DeviceRecord> &records);
/* The console's 'devices' table. */
std::string devices_table(const std::vector<DeviceRecord> &records);
/* The state word of a device: "not created", "init failed", "running", ... */
std::string device_state(const DeviceRecord &record);

/* ---- console.cc ---- */

enum class ConsoleResult {
	handled,     /* output written (or usage printed) */
	unknown,     /* no such command; reported */
	quit,        /* 'quit' */
};

/* Runs one console line: the built-in commands first, then the plug-ins' own. */
ConsoleResult run_console_line(const std::string &line, std::vector<DeviceRecord> &records);

/* ---- discover.cc ---- */

/*
 * Prints one JSON document with the discovery results of every interface
 * that has a discovery operation; with snapshots_dir, writes each item's
 * JPEG there. 0, or -1 when a snapshot could not be written (reported).
 */
int run_discovery_document(const std::string &snapshots_dir);
/* A file name made from an item's name: no separators, no leading dots; "" when nothing is left. */
std::string snapshot_file_name(std::string_view item_name);

} // namespace ozra_program

#endif
