/*
 * The ozra-host program: what its parts share.
 *
 * ozra-host.cc runs the phases in order (options, configuration, output
 * files, modules, --exec, --discover, devices, stop, summary); the files of
 * host/program/ each own one of them:
 *   options.cc         the flags, their checks and the --help text
 *   output.cc          standard output and error, the frame files
 *   events.cc          the event lines: sinks, their writer threads and queues
 *   mqtt_url.cc        the broker URL of --events mqtt://...
 *   mqtt_publisher.cc  the broker's publisher and its event sink
 *   mqtt_states.cc     the devices' states published to the broker
 *   devices.cc         the configuration's devices: create, start, watch, stop, summary
 *   console.cc         the console commands (--exec and --console)
 *   discover.cc        the --discover document and its snapshots
 *   signals.cc         SIGINT and SIGTERM, and the work that they may cut short; SIGHUP
 *   check_config.cc    --check-config: the configuration's devices through init and destroy
 *   notify.cc          the messages to the service manager (ready, status, watchdog, stopping)
 *
 * Standard output carries what the program produces (console output, the
 * discovery document, the summary), or the event lines alone with
 * --events -, when the rest goes to standard error; standard error carries
 * the program's messages, the host's log lines and verbose output, so that
 * standard output stays machine-readable.
 */
#ifndef OZRA_HOST_PROGRAM_H
#define OZRA_HOST_PROGRAM_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host_api.h"

namespace ozra_program {

constexpr const char *program_name = "ozra-host";

/* ---- options.cc ---- */

struct Options {
	std::string modules_dir;                  /* --modules, or the default plug-in folder */
	std::string config_path;                  /* --config; empty: no devices */
	std::string events_path;                  /* --events FILE; "-" is standard output */
	std::string events_broker;                /* --events mqtt://...; its password is in it */
	std::string mqtt_cafile;                  /* --mqtt-cafile */
	std::string mqtt_name;                    /* --mqtt-name */
	std::string frames_dir;                   /* --frames-dir */
	std::string http;                         /* --http ADDR:PORT */
	std::string http_cert;                    /* --http-cert */
	std::string http_key;                     /* --http-key */
	double duration = -1.0;                   /* --duration in seconds; < 0: until a signal */
	std::vector<std::string> exec;            /* --exec, in the order given */
	bool console = false;                     /* --console */
	bool discover = false;                    /* --discover */
	std::string snapshots_dir;                /* --snapshots-dir */
	int debug = -1;                           /* --debug; < 0: not given */
	std::vector<std::pair<std::string, int>> module_debug; /* --debug-module NAME=N */
	bool verbose = false;                     /* --verbose */
	bool debug_devices = false;               /* --debug-devices */
	bool no_restart = false;                  /* --no-restart */
	bool check_config = false;                /* --check-config */
	bool append = false;                      /* --append */
	bool help = false;                        /* --help or -h */
	bool version = false;                     /* --version */
};

/* Parses argv into opts: 0, or -1 with *error saying what is wrong (exit status 2). */
int parse_options(int argc, char **argv, Options &opts, std::string *error);
/* The --help text. */
std::string help_text();
/*
 * The plug-in folder of an installed tree, found relative to the executable
 * (so that the tree can be moved whole), or <folder of the executable>/../modules
 * in the build tree; "" when /proc/self/exe cannot be read.
 */
std::string default_modules_dir();

/* ---- version.cc ---- */

/* The --version text: this program's version and the FFmpeg it runs with. */
std::string version_text();

/* ---- output.cc ---- */

/* Syslog priorities of the program's messages, which the journal files them by. */
enum class Priority {
	error = 3,
	warning = 4,
	notice = 5,
	info = 6,
};

/*
 * Writes "ozra-host: <text>\n" to standard error in one write; to the
 * journal "<6><text>\n", as the journal names the program itself.
 */
void report(const char *fmt, ...) OZRA_PRINTF(1, 2);
/* The same at another priority than info. */
void report_at(Priority priority, const char *fmt, ...) OZRA_PRINTF(2, 3);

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
/*
 * Where the program's own output goes (console output, the discovery
 * document, the summary): standard output, or standard error once the
 * event lines have standard output to themselves (--events -).
 */
OutputChannel &program_output();
int program_output_fd();
void give_stdout_to_events();

/*
 * One camera's DIR/<objid>.h264 (.h265 when its first frame is H.265, .mjpeg
 * when it is MJPEG): the encoded bytes of each frame, behind the codec
 * configuration whenever it is new or has changed, so that the file is an
 * Annex B stream (or JPEG pictures one after another) that players read. Used
 * on the device's thread only.
 */
class FrameFile {
public:
	FrameFile(std::string path, std::string objid);
	~FrameFile();
	FrameFile(const FrameFile &) = delete;
	FrameFile &operator=(const FrameFile &) = delete;

	void write_frame(ozra_frame *frame);
	uint64_t bytes() const { return bytes_; }
	/* Has every frame file open its path again before its next frame (SIGHUP); any thread. */
	static void reopen_all();
	/* Frame files opened from now on are appended to, not truncated (--append). */
	static void append_to_existing(bool on);
	const std::string &path() const { return path_; }
	bool failed() const { return failed_; }  /* it could not be opened or written */

private:
	int open_file();
	void reopen_if_asked();
	int write_bytes(const void *data, size_t size);

	std::string path_;
	std::string objid_;
	int fd_ = -1;
	bool failed_ = false;             /* the file could not be opened or written: stop trying */
	std::vector<uint8_t> config_;     /* the codec configuration written last */
	uint64_t bytes_ = 0;
	unsigned generation_ = 0;         /* of reopen_all() when the file was opened */
};

/* Makes dir (one level) unless it is a directory already. 0, or -1 (reported, naming flag). */
int prepare_output_dir(const std::string &dir, const char *flag);

/* ---- events.cc ---- */

/*
 * Somewhere event lines go: the --events file, or another consumer. Every
 * call comes from the sink's own writer thread (EventWriter), never from a
 * device's thread, so a sink may wait; a wait looks at abandon at least
 * every 100 ms and gives up once it is set.
 */
class EventSink {
public:
	virtual ~EventSink() = default;
	/* How messages name the sink, for example "--events '/tmp/e.jsonl'". */
	virtual std::string name() const = 0;
	/* Gets ready to write (a FIFO waits here for its reader). 0, or -1 with *error. */
	virtual int open(const std::atomic<bool> &abandon, std::string *error) = 0;
	/*
	 * Writes one pushed entry's line, the one every sink shares (a newline is the sink's
	 * business). 0; 1 with *error when the output has no room (the line is not written,
	 * later ones may be); or -1 with *error: no more calls.
	 */
	virtual int write_line(const ozra_host::AuditLine &line, const std::atomic<bool> &abandon,
		std::string *error) = 0;
	/* Opens the output again (SIGHUP), between two lines. 0, or -1 with *error: the old one stays. */
	virtual int reopen(std::string *error)
	{
		(void)error;
		return 0;
	}
};

/*
 * The --events PATH sink: one line per write(2), "-" is standard output. A
 * regular file is truncated first, or kept with append, and always written
 * with O_APPEND; a line is written whole or not at all.
 */
std::unique_ptr<EventSink> make_file_sink(const std::string &path, bool append, std::string *error);

/* What became of the lines handed to one sink. */
struct EventCounts {
	uint64_t written = 0;        /* lines the sink took */
	uint64_t dropped_full = 0;   /* refused because the queue was full */
	uint64_t dropped_failed = 0; /* not written because the sink had failed */
	uint64_t dropped_late = 0;   /* still queued when the writer was given up */

	uint64_t dropped() const { return dropped_full + dropped_failed + dropped_late; }
};

/*
 * The pushed audit entries fanned out to sinks, each behind a queue of its
 * own (max_queue_bytes) and a writer thread of its own: a device's thread
 * only formats the line and queues it, and when a queue is full the line is
 * dropped and counted, never waited for.
 */
class EventLog {
public:
	static constexpr size_t default_queue_bytes = 64u << 20;

	explicit EventLog(size_t max_queue_bytes = default_queue_bytes);
	~EventLog();
	EventLog(const EventLog &) = delete;
	EventLog &operator=(const EventLog &) = delete;

	/* Adds a sink; before start. */
	void add_sink(std::unique_ptr<EventSink> sink);
	bool empty() const;
	/* Starts the writers and subscribes to the audit log. 0, or -1 (reported). */
	int start();
	/* Has every writer open its output again before its next line; never waits. */
	void reopen();
	/*
	 * Unsubscribes, then lets every writer empty its queue until deadline;
	 * stop_early() (polled every 100 ms) ends the wait at once. A writer still
	 * busy then is given up: its queued lines count as dropped. Returns 0 when
	 * every line reached its sink.
	 */
	int finish(std::chrono::steady_clock::time_point deadline,
		const std::function<bool()> &stop_early);
	/* True when a writer thread could not be joined: the process must leave with _exit. */
	bool abandoned() const;
	/* One line per sink: "events --events '-': N written, M dropped (...)"; "" without sinks. */
	std::string summary_text() const;
	/* The counts of every sink added up. */
	EventCounts totals() const;

	/* One sink's figures: its name, the bytes in its queue, its counts per object id. */
	struct SinkCounts {
		std::string name;
		size_t queued_bytes = 0;
		std::vector<std::pair<std::string, EventCounts>> by_device;
	};
	std::vector<SinkCounts> sink_counts() const;

	struct Writer; /* one sink, its queue and thread (events.cc) */

private:
	void deliver(const ozra_host::AuditEntry &entry);

	size_t max_queue_bytes_;
	std::vector<std::shared_ptr<Writer>> writers_;
	int token_ = -1;
	bool abandoned_ = false;
};

/* ---- signals.cc ---- */

/*
 * The signal waiting on signal_fd (SIGINT, SIGTERM), or 0 when none; never
 * blocks. A SIGHUP read on the way runs the reopen handler and is not returned.
 */
int take_signal(int signal_fd);
/* What SIGHUP does: reopen the output files and say so in one notice line. */
void set_reopen_handler(std::function<void()> handler);
/*
 * Runs work on a thread of its own and waits for it or for a signal on
 * signal_fd, whichever comes first. true when work ended; false when a
 * signal came first (reported, naming what): the thread is left behind,
 * still in plug-in code, so the program must not unload the modules and
 * leaves with _exit. work keeps its results in what it owns.
 */
bool run_interruptible(std::function<void()> work, int signal_fd, const std::string &what);
/* True once run_interruptible or a BackgroundWork left a thread behind. */
bool work_abandoned();

struct BackgroundRun;

/*
 * Work on a thread of its own that nobody waits for: the main loop polls
 * done_fd() beside its other descriptors and joins once it is readable, so
 * that supervision and signals go on while the work blocks (a console
 * command that probes a radar). One piece of work at a time.
 */
class BackgroundWork {
public:
	BackgroundWork() = default;
	~BackgroundWork(); /* abandons work that is still running */
	BackgroundWork(const BackgroundWork &) = delete;
	BackgroundWork &operator=(const BackgroundWork &) = delete;

	/* Starts work; when no thread can be made it runs here and now. */
	void start(std::function<void()> work);
	bool busy() const { return run_ != nullptr; }
	/* Readable once the work has ended; -1 when idle. */
	int done_fd() const;
	/* Whether the work has ended (done_fd readable); never waits. */
	bool finished() const;
	/* Joins the ended work's thread; busy() is false after it. */
	void join();
	/* Leaves the thread behind, still in plug-in code: the modules then stay loaded. */
	void abandon();

private:
	std::shared_ptr<BackgroundRun> run_;
	std::thread thread_;
};

/* ---- devices.cc ---- */

/*
 * Where a device is in its life, as DeviceRecord::state() reads it from the
 * supervision's own facts (never ran, waiting to restart, stuck) and,
 * otherwise, from the phase of its instance, which the host's device runner
 * owns. Nothing stores it.
 */
enum class DeviceState {
	pending,      /* not created yet */
	not_run,      /* never ran: interface not registered, or no thread for start */
	init_failed,  /* its first init failed */
	running,      /* start runs */
	waiting,      /* start returned on its own: created again at restart_at */
	returned,     /* start returned on its own and no restart follows */
	stopping,     /* stop called, start has not returned yet */
	stopped,      /* start returned after the stop */
	stuck,        /* start did not return by the stop deadline */
};

/* One section of the configuration and what became of it. */
struct DeviceRecord {
	std::string objid;                          /* the section name, as written */
	std::string interface_name;                 /* its 'interface' key */
	int line = 0;                               /* line of the section header */
	ozra_host::Settings settings;               /* the other keys, in file order */
	std::string problem;                        /* why it never ran (not_run, init_failed) */
	bool init_failed = false;                   /* with problem: its first init failed */
	/* The current instance, or the last one (destroyed once its start returned), or null. */
	std::unique_ptr<ozra_host::Device> device;
	/* Frames and events of all its instances: each one counts on these. */
	std::shared_ptr<ozra_host::DeviceCounters> counters = std::make_shared<ozra_host::DeviceCounters>();
	std::unique_ptr<FrameFile> frame_file;      /* with --frames-dir, kept across restarts */
	bool debug = false;                         /* its debug switch, kept across restarts */
	bool frames_lost = false;                   /* its frame file could not be opened or written */
	/* Supervision. */
	unsigned restarts = 0;                      /* instances created after the first */
	std::chrono::seconds backoff{1};            /* the delay before the next restart */
	std::chrono::steady_clock::time_point started_at; /* start of the current instance */
	std::chrono::steady_clock::time_point restart_at; /* when waiting ends */
	bool waiting = false;                       /* the last instance returned: the next at restart_at */
	bool stuck = false;                         /* start had not returned by the stop deadline */

	DeviceState state() const;
	/* What the last instance's start returned (0 while it runs, or when none ran). */
	int start_result() const;
};

/*
 * Reads and checks the configuration (section names are object ids,
 * each section has one 'interface' key, no object id twice, whatever its
 * case). 0, or -1 with *error = "FILE:LINE: reason".
 */
int read_devices(const std::string &path, std::vector<DeviceRecord> &records, std::string *error);
/* Creates, initialises and starts every device; problems are reported and kept in the record. */
void start_devices(std::vector<DeviceRecord> &records, const Options &opts);
/*
 * Looks after the devices whose start returned on their own since the last
 * call: reported, and (unless --no-restart) destroyed and created again
 * after the back-off. True while a device runs or waits for its restart.
 */
bool watch_devices(std::vector<DeviceRecord> &records, const Options &opts);
/*
 * Stops every running device and cancels pending restarts, waits up to
 * timeout for their threads (a signal on signal_fd ends the wait early),
 * destroys the devices that returned and keeps their totals. Returns the
 * number still running.
 */
int stop_devices(std::vector<DeviceRecord> &records, std::chrono::milliseconds timeout,
	int signal_fd);
/* True when the device ran to the stop, or returned 0 on its own. */
bool device_ran(const DeviceRecord &record);
/*
 * The state word that the broker and the page show ("running", "waiting to
 * restart", "stopped", "failed", with *reason), or nullptr while there is
 * nothing to say (not started yet, or stopping). In mqtt_states.cc.
 */
const char *device_state_word(const DeviceRecord &record, std::string *reason);
/* One line per device for the end of the run. */
std::string summary_text(const std::vector<DeviceRecord> &records);
/* The console's 'devices' table. */
std::string devices_table(const std::vector<DeviceRecord> &records);
/* The state of a device in words: "running", "restart in 4 s", "init failed", ... */
std::string device_state(const DeviceRecord &record);

/* ---- console.cc ---- */

enum class ConsoleResult {
	handled,     /* output written */
	usage,       /* the words did not suffice: the usage was printed */
	unknown,     /* no such command; reported */
	quit,        /* 'quit' */
	interrupted, /* a signal came while a plug-in's command ran: it was abandoned */
	started,     /* a plug-in's command runs in the background: finish_console_command */
};

/* A plug-in's console command running in the background, and what it returns. */
struct ConsoleCommand {
	BackgroundWork work;
	std::string text;                    /* the command line, for messages */
	std::shared_ptr<int> result;         /* run_cli's result, written by the work */
};

/*
 * Runs one console line: the built-in commands first, then the plug-ins'
 * own, which run on a thread of their own. Without background the wait for
 * it ends at a signal on signal_fd (a command that blocks, such as a probe,
 * is abandoned); with background the command is started there (started)
 * and the caller goes on, polling background->work.done_fd().
 */
ConsoleResult run_console_line(const std::string &line, std::vector<DeviceRecord> &records,
	int signal_fd, ConsoleCommand *background = nullptr);
/* Joins a background command that has ended and says what became of it. */
ConsoleResult finish_console_command(ConsoleCommand &command);

/* ---- discover.cc ---- */

/*
 * Prints one JSON document with the discovery results of every interface
 * that has a discovery operation; with snapshots_dir, writes each item's
 * JPEG there. 0, or -1 when a snapshot could not be written (reported) or
 * a signal on signal_fd came while a discovery ran (work_abandoned()).
 */
int run_discovery_document(const std::string &snapshots_dir, int signal_fd);
/* A file name made from an item's name: no separators, no leading dots; "" when nothing is left. */
std::string snapshot_file_name(std::string_view item_name);

/* ---- check_config.cc ---- */

/*
 * --check-config: reads opts.config_path, calls load_plugins (0, or -1
 * reported), then runs each device's init and destroy; one line per
 * problem and a summary. The exit status: 0 when nothing was wrong, 1.
 */
int check_configuration(const Options &opts, const std::function<int()> &load_plugins);

/* ---- notify.cc ---- */

/* What the service manager's status line tells. */
struct ServiceCounts {
	size_t running = 0;   /* devices whose start runs */
	size_t waiting = 0;   /* devices waiting for their restart */
	uint64_t written = 0; /* event lines written, every sink together */
	uint64_t dropped = 0; /* event lines dropped, every sink together */
};

ServiceCounts count_service(const std::vector<DeviceRecord> &records, const EventLog &events);
/* "3 device(s) running, 1 waiting to restart; 1520 event(s) written, 0 dropped" */
std::string service_status_text(const ServiceCounts &counts);

/*
 * Tells the service manager how the run goes (sd_notify): ready() once
 * every device has been started, tick() from every round of the main loop
 * (the watchdog, and the status line when it changed, at most once a
 * second), stopping() when the stop begins. Does nothing without a service
 * manager.
 */
class ServiceNotifier {
public:
	ServiceNotifier(); /* reads the watchdog interval (WATCHDOG_USEC) */

	void ready(const ServiceCounts &counts);
	void tick(const ServiceCounts &counts);
	void stopping();
	/* How long the main loop may wait before its next tick is due; max() without a watchdog. */
	std::chrono::milliseconds until_watchdog() const;

private:
	std::chrono::microseconds watchdog_interval_{0}; /* half of WATCHDOG_USEC; 0: no watchdog */
	std::chrono::steady_clock::time_point next_watchdog_;
	std::chrono::steady_clock::time_point status_sent_at_;
	std::string status_; /* the last STATUS= line sent */
};

} // namespace ozra_program

#endif
