/*
 * ozra-host's event lines: every pushed audit entry's line, encoded once
 * by the audit log, handed to each sink (the --events file, and any other
 * consumer that implements EventSink) and shared by their queues.
 *
 * A device's thread must never wait for a reader: the audit subscriber only
 * takes the line and appends it to each sink's queue, bounded in bytes
 * (64 MiB by default, each line charged its length plus the bookkeeping
 * around it). A full queue drops the line and counts it. Each sink has a
 * writer thread of its own that opens the sink (a FIFO without a reader is
 * waited for there, never in the main thread) and writes the lines in
 * order. At the stop the writers get until the devices' deadline to empty
 * their queues; a writer still busy then is given up, and what it had not
 * written counts as dropped. Every drop and every write failure shows in
 * the summary and makes the exit status 1.
 *
 * reopen() asks every writer to open its output again by its path (after
 * the file was moved away for rotation); the writer does it between two
 * lines, so each line is whole in the old file or in the new one.
 *
 * The file is always written with O_APPEND, so a copy-and-truncate
 * rotation leaves the next line at the start of the emptied file, not at
 * the old offset behind a run of NUL bytes. A line that a full disk cuts
 * short is taken back (the file truncated to where the line began), or,
 * where that cannot be done (a pipe), ended with a newline before the next
 * one, so a reader never sees half a line joined to the next. While the
 * output is full the lines are dropped and counted, and one line is tried
 * again at most once a second: writing resumes by itself when there is room.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "program.h"

namespace ozra_program {

namespace {

constexpr size_t queue_line_overhead = 96;          /* shared line record, string and slack */
constexpr int wait_slice_ms = 100;                  /* how often a wait looks at abandon */
constexpr auto abandon_grace = std::chrono::seconds(1); /* for a writer told to give up */
constexpr auto full_retry = std::chrono::seconds(1);    /* between tries on a full output */

/* A write error after which room can come back: the line waits for the next try. */
bool is_out_of_room(int error_number)
{
	return error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG;
}

/* The --events file, or standard output for "-". */
class FileSink : public EventSink {
public:
	FileSink(std::string path, bool append) : path_(std::move(path)), append_(append) {}

	~FileSink() override
	{
		if (owned_ && fd_ >= 0) {
			::close(fd_);
		}
	}

	/* Opens at once what can be opened without waiting; 0, or -1 with *error. */
	int prepare(std::string *error)
	{
		if (path_ == "-") {
			fd_ = STDOUT_FILENO;
			owned_ = false;
			return note_kind(error);
		}
		fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | (append_ ? 0 : O_TRUNC) | O_CLOEXEC
				| O_NONBLOCK, 0644);
		if (fd_ >= 0) {
			return note_kind(error);
		}
		if (errno == ENXIO) {
			return 0; /* a FIFO without a reader yet: the writer thread waits for one */
		}
		*error = "cannot open '" + path_ + "': " + strerror(errno);
		return -1;
	}

	std::string name() const override { return "--events '" + path_ + "'"; }

	/*
	 * A regular file is opened again by its path, appended to (it may not
	 * have been moved); standard output, pipes and FIFOs stay as they are.
	 * When the new file cannot be used the old one is kept.
	 */
	int reopen(std::string *error) override
	{
		struct stat st;
		int fd;

		if (!owned_ || waits_ || fd_ < 0) {
			return 0;
		}
		fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
			0644);
		if (fd < 0) {
			*error = "cannot open '" + path_ + "' again: " + strerror(errno);
			return -1;
		}
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
			::close(fd);
			*error = "'" + path_ + "' is no longer a regular file";
			return -1;
		}
		(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
		::close(fd_);
		fd_ = fd;
		return 0;
	}

	int open(const std::atomic<bool> &abandon, std::string *error) override
	{
		while (fd_ < 0) {
			if (abandon.load()) {
				*error = "no reader opened the FIFO";
				return -1;
			}
			fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
			if (fd_ >= 0) {
				return note_kind(error);
			}
			if (errno != ENXIO) {
				*error = "cannot open '" + path_ + "': " + strerror(errno);
				return -1;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(wait_slice_ms));
		}
		return 0;
	}

	int write_line(const ozra_host::AuditLine &line, const std::atomic<bool> &abandon,
		std::string *error) override
	{
		std::string text = (unended_ ? "\n" : "") + line.json + "\n";
		const char *data = text.data();
		size_t left = text.size();
		size_t done = 0;

		while (left > 0) {
			ssize_t n;
			int error_number;

			if (waits_ && wait_writable(abandon) != 0) {
				*error = "given up";
				end_cut_line(done);
				return -1;
			}
			/* A blocking pipe takes PIPE_BUF bytes at once after poll said so. */
			n = write(fd_, data, waits_ && !nonblocking_ ? std::min<size_t>(left, PIPE_BUF) : left);
			if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
				continue;
			}
			if (n <= 0) {
				error_number = n < 0 ? errno : EIO;
				*error = std::string("cannot write: ") + strerror(error_number);
				end_cut_line(done);
				return is_out_of_room(error_number) ? 1 : -1;
			}
			data += n;
			done += static_cast<size_t>(n);
			left -= static_cast<size_t>(n);
		}
		unended_ = false;
		return 0;
	}

private:
	/*
	 * Regular files are written straight away; pipes, FIFOs, sockets and
	 * terminals can block, so their writes wait in poll slices instead.
	 */
	int note_kind(std::string *error)
	{
		struct stat st;
		int flags;

		if (fstat(fd_, &st) != 0) {
			*error = "cannot examine '" + path_ + "': " + strerror(errno);
			return -1;
		}
		waits_ = !S_ISREG(st.st_mode);
		flags = fcntl(fd_, F_GETFL);
		if (owned_ && !waits_ && flags >= 0) {
			(void)fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
		}
		nonblocking_ = owned_ && waits_;
		return 0;
	}

	/*
	 * After a write that stopped done bytes into a line: a regular file is
	 * truncated back to where the write began (the newline that ends an
	 * earlier cut line included, so that one stays to be ended); elsewhere,
	 * or when that fails, the next line starts with a newline that ends the
	 * cut one.
	 */
	void end_cut_line(size_t done)
	{
		struct stat st;

		if (done == 0) {
			return;
		}
		if (!waits_ && fstat(fd_, &st) == 0 && st.st_size >= static_cast<off_t>(done)
			&& ftruncate(fd_, st.st_size - static_cast<off_t>(done)) == 0) {
			return;
		}
		unended_ = true;
	}

	/* Waits until fd can be written; 0, or -1 once abandon is set. */
	int wait_writable(const std::atomic<bool> &abandon) const
	{
		for (;;) {
			struct pollfd pfd = {.fd = fd_, .events = POLLOUT, .revents = 0};

			if (abandon.load()) {
				return -1;
			}
			if (poll(&pfd, 1, wait_slice_ms) > 0) {
				return 0; /* writable, or an error that the write will name */
			}
		}
	}

	std::string path_;
	bool append_ = false;      /* a regular file is appended to, not truncated */
	int fd_ = -1;
	bool owned_ = true;
	bool waits_ = false;       /* not a regular file: poll before writing */
	bool nonblocking_ = false; /* our own descriptor, opened O_NONBLOCK */
	bool unended_ = false;     /* the last line was cut short: a newline goes first */
};

} // namespace

std::unique_ptr<EventSink> make_file_sink(const std::string &path, bool append, std::string *error)
{
	auto sink = std::make_unique<FileSink>(path, append);

	if (sink->prepare(error) != 0) {
		return nullptr;
	}
	return sink;
}

/* One sink with its queue and writer thread; shared with the thread, which may outlive us. */
struct EventLog::Writer {
	std::unique_ptr<EventSink> sink;
	std::string name;
	size_t max_bytes = 0;

	std::mutex lock;
	std::condition_variable wake;  /* a line was queued, or closing or abandon was set */
	std::condition_variable ended; /* done was set */
	std::deque<ozra_host::AuditLinePtr> queue;
	size_t queued_bytes = 0;
	bool closing = false;          /* no more lines come: empty the queue and end */
	bool writing = false;          /* a line is in the sink's hands */
	bool failed = false;           /* the sink failed: lines are dropped */
	bool full_reported = false;
	bool reopen = false;           /* open the output again before the next line */
	bool full = false;             /* the output had no room: lines are dropped until retry_at */
	std::chrono::steady_clock::time_point retry_at;
	uint64_t dropped_while_full = 0;
	bool done = false;             /* the thread has ended */
	std::atomic<bool> abandon{false};
	EventCounts counts;
	std::map<std::string, EventCounts> by_device; /* the same counts per object id */
	std::thread thread;
};

namespace {

void writer_fail(EventLog::Writer &w, const std::string &what)
{
	std::lock_guard<std::mutex> guard(w.lock);

	if (w.abandon.load()) {
		return; /* the deadline's report says it */
	}
	w.failed = true;
	report_at(Priority::error, "%s: %s; the event lines that follow are dropped", w.name.c_str(), what.c_str());
}

void writer_main(std::shared_ptr<EventLog::Writer> w)
{
	std::string error;

	if (w->sink->open(w->abandon, &error) != 0) {
		writer_fail(*w, error);
	}
	for (;;) {
		ozra_host::AuditLinePtr line;
		int res;

		{
			std::unique_lock<std::mutex> guard(w->lock);

			w->wake.wait(guard, [&w] {
				return !w->queue.empty() || w->closing || w->abandon.load() || w->reopen;
			});
			if (w->reopen && !w->abandon.load()) {
				w->reopen = false;
				guard.unlock();
				if (w->sink->reopen(&error) != 0) {
					report_at(Priority::error, "%s: %s; writing on to the file it had open",
						w->name.c_str(), error.c_str());
				}
				continue;
			}
			if (w->abandon.load() || w->queue.empty()) {
				break;
			}
			line = std::move(w->queue.front());
			w->queue.pop_front();
			w->queued_bytes -= line->json.size() + queue_line_overhead;
			if (w->failed) {
				w->counts.dropped_failed++;
				w->by_device[line->objid].dropped_failed++;
				continue;
			}
			if (w->full && std::chrono::steady_clock::now() < w->retry_at) {
				w->counts.dropped_failed++;
				w->by_device[line->objid].dropped_failed++;
				w->dropped_while_full++;
				continue;
			}
			w->writing = true;
		}
		res = w->sink->write_line(*line, w->abandon, &error);
		if (res < 0) {
			writer_fail(*w, error);
		}
		std::lock_guard<std::mutex> guard(w->lock);
		w->writing = false;
		EventCounts &mine = w->by_device[line->objid];
		if (res > 0) {
			if (!w->full) {
				report_at(Priority::error, "%s: %s; event lines are dropped until there is room "
					"again (counted in the summary)", w->name.c_str(), error.c_str());
			}
			w->full = true;
			w->retry_at = std::chrono::steady_clock::now() + full_retry;
			w->counts.dropped_failed++;
			mine.dropped_failed++;
			w->dropped_while_full++;
		} else if (res == 0) {
			if (w->full) {
				report_at(Priority::notice, "%s: writing again; %" PRIu64 " event line(s) "
					"dropped while there was no room", w->name.c_str(), w->dropped_while_full);
				w->full = false;
				w->dropped_while_full = 0;
			}
			w->counts.written++;
			mine.written++;
		} else if (w->abandon.load()) {
			w->counts.dropped_late++;
			mine.dropped_late++;
		} else {
			w->counts.dropped_failed++;
			mine.dropped_failed++;
		}
	}
	std::lock_guard<std::mutex> guard(w->lock);
	w->done = true;
	w->ended.notify_all();
}

/* Waits for the writer's thread to end until deadline (or stop_early); true when it did. */
bool wait_writer(EventLog::Writer &w, std::chrono::steady_clock::time_point deadline,
	const std::function<bool()> &stop_early)
{
	std::unique_lock<std::mutex> guard(w.lock);

	while (!w.done) {
		auto now = std::chrono::steady_clock::now();

		if (now >= deadline || (stop_early && stop_early())) {
			return false;
		}
		w.ended.wait_for(guard,
			std::min<std::chrono::steady_clock::duration>(deadline - now,
				std::chrono::milliseconds(wait_slice_ms)));
	}
	return true;
}

} // namespace

EventLog::EventLog(size_t max_queue_bytes) : max_queue_bytes_(max_queue_bytes) {}

EventLog::~EventLog()
{
	if (token_ >= 0 || !writers_.empty()) {
		(void)finish(std::chrono::steady_clock::now() + abandon_grace, nullptr);
	}
}

void EventLog::add_sink(std::unique_ptr<EventSink> sink)
{
	auto w = std::make_shared<Writer>();

	w->name = sink->name();
	w->sink = std::move(sink);
	w->max_bytes = max_queue_bytes_;
	writers_.push_back(std::move(w));
}

bool EventLog::empty() const
{
	return writers_.empty();
}

int EventLog::start()
{
	for (const std::shared_ptr<Writer> &w : writers_) {
		try {
			w->thread = std::thread(writer_main, w);
		} catch (const std::system_error &err) {
			report_at(Priority::error, "%s: cannot start its writer thread: %s", w->name.c_str(), err.what());
			return -1;
		}
	}
	token_ = ozra_host::subscribe_audit(
		[this](const ozra_host::AuditEntry &entry) { deliver(entry); });
	return 0;
}

/* On the pushing device's thread: the entry's one line queued for every sink, never a wait. */
void EventLog::deliver(const ozra_host::AuditEntry &entry)
{
	const ozra_host::AuditLinePtr &line = entry.line();

	for (const std::shared_ptr<Writer> &w : writers_) {
		size_t cost = line->json.size() + queue_line_overhead;
		bool first_drop = false;

		{
			std::lock_guard<std::mutex> guard(w->lock);

			if (w->failed) {
				w->counts.dropped_failed++;
				w->by_device[line->objid].dropped_failed++;
				continue;
			}
			if (w->queued_bytes + cost > w->max_bytes) {
				w->counts.dropped_full++;
				w->by_device[line->objid].dropped_full++;
				first_drop = !w->full_reported;
				w->full_reported = true;
			} else {
				w->queue.push_back(line);
				w->queued_bytes += cost;
			}
		}
		if (first_drop) {
			report_at(Priority::warning, "%s: the reader is too slow and %zu MiB of event lines are waiting: "
			       "lines are dropped until there is room (counted in the summary)",
				w->name.c_str(), w->max_bytes >> 20);
			continue;
		}
		w->wake.notify_one();
	}
}

void EventLog::reopen()
{
	for (const std::shared_ptr<Writer> &w : writers_) {
		std::lock_guard<std::mutex> guard(w->lock);

		w->reopen = true;
		w->wake.notify_all();
	}
}

int EventLog::finish(std::chrono::steady_clock::time_point deadline,
	const std::function<bool()> &stop_early)
{
	int res = 0;

	if (token_ >= 0) {
		ozra_host::unsubscribe_audit(token_);
		token_ = -1;
	}
	for (const std::shared_ptr<Writer> &w : writers_) {
		std::lock_guard<std::mutex> guard(w->lock);
		w->closing = true;
		w->wake.notify_all();
	}
	for (const std::shared_ptr<Writer> &w : writers_) {
		if (w->thread.joinable() && !wait_writer(*w, deadline, stop_early)) {
			uint64_t left;

			{
				std::lock_guard<std::mutex> guard(w->lock);
				left = w->queue.size() + (w->writing ? 1 : 0);
				w->counts.dropped_late += w->queue.size();
				for (const ozra_host::AuditLinePtr &queued : w->queue) {
					w->by_device[queued->objid].dropped_late++;
				}
				w->queue.clear();
				w->queued_bytes = 0;
				w->abandon = true;
				w->wake.notify_all();
			}
			report_at(Priority::error, "%s: the writer could not finish in time: %" PRIu64 " event line(s) dropped",
				w->name.c_str(), left);
			if (!wait_writer(*w, std::chrono::steady_clock::now() + abandon_grace, nullptr)) {
				report_at(Priority::error, "%s: the writer is stuck in the output; leaving it behind",
					w->name.c_str());
				std::lock_guard<std::mutex> guard(w->lock);
				if (w->writing) {
					w->counts.dropped_late++;
				}
				w->thread.detach();
				abandoned_ = true;
			}
		}
		if (w->thread.joinable()) {
			w->thread.join();
		}
		std::lock_guard<std::mutex> guard(w->lock);
		if (w->counts.dropped() != 0 || w->failed) {
			res = -1;
		}
	}
	return res;
}

bool EventLog::abandoned() const
{
	return abandoned_;
}

std::string EventLog::summary_text() const
{
	std::string text;
	char line[512];

	for (const std::shared_ptr<Writer> &w : writers_) {
		std::lock_guard<std::mutex> guard(w->lock);
		const EventCounts &c = w->counts;

		snprintf(line, sizeof(line),
			"events %s: %" PRIu64 " written, %" PRIu64 " dropped (%" PRIu64
			" with the queue full, %" PRIu64 " after an output failure, %" PRIu64
			" left at the stop)\n",
			w->name.c_str(), c.written, c.dropped(), c.dropped_full, c.dropped_failed,
			c.dropped_late);
		text += line;
	}
	return text;
}

std::vector<EventLog::SinkCounts> EventLog::sink_counts() const
{
	std::vector<SinkCounts> all;

	for (const std::shared_ptr<Writer> &w : writers_) {
		std::lock_guard<std::mutex> guard(w->lock);
		SinkCounts sink;

		sink.name = w->name;
		sink.queued_bytes = w->queued_bytes;
		sink.by_device.assign(w->by_device.begin(), w->by_device.end());
		all.push_back(std::move(sink));
	}
	return all;
}

EventCounts EventLog::totals() const
{
	EventCounts sum;

	for (const std::shared_ptr<Writer> &w : writers_) {
		std::lock_guard<std::mutex> guard(w->lock);

		sum.written += w->counts.written;
		sum.dropped_full += w->counts.dropped_full;
		sum.dropped_failed += w->counts.dropped_failed;
		sum.dropped_late += w->counts.dropped_late;
	}
	return sum;
}

} // namespace ozra_program
