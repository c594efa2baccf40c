/*
 * What ozra-host writes: its messages on standard error, lines on standard
 * output and the --frames-dir files (the event lines are events.cc's).
 *
 * Lines are written with one write(2) under the channel's lock, so that
 * threads never interleave. A write that fails (a full disk, a closed pipe)
 * leaves the channel failed and quiet afterwards.
 *
 * A frame file is written on the camera's own thread, so it must be a
 * regular file: anything else at its path (a FIFO would block the device in
 * open or in write until a reader comes) is refused and reported. After
 * FrameFile::reopen_all() each frame file opens its path again before its
 * next frame, appending, and writes the codec configuration first, so that
 * the new file plays from its first key frame.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "program.h"

namespace ozra_program {

namespace {

/* Writes all of data to fd, retrying short writes and EINTR. 0 or -1 (errno set). */
int write_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);

		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return -1;
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
	return 0;
}

} // namespace

namespace {

void report_line(Priority priority, const char *fmt, va_list ap)
{
	char text[4096];
	std::string line;

	vsnprintf(text, sizeof(text), fmt, ap);
	if (ozra_host::journal_priorities_on()) {
		line = "<" + std::to_string(static_cast<int>(priority)) + ">";
	} else {
		line = std::string(program_name) + ": ";
	}
	line += text;
	if (line.back() != '\n') {
		line += '\n';
	}
	(void)write_all(STDERR_FILENO, line.data(), line.size());
}

} // namespace

void report(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	report_line(Priority::info, fmt, ap);
	va_end(ap);
}

void report_at(Priority priority, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	report_line(priority, fmt, ap);
	va_end(ap);
}

OutputChannel::OutputChannel(int fd, bool owned) : fd_(fd), owned_(owned) {}

OutputChannel::~OutputChannel()
{
	if (owned_ && fd_ >= 0) {
		::close(fd_);
	}
}

int OutputChannel::write_text(std::string_view text, bool newline)
{
	std::lock_guard<std::mutex> guard(lock_);
	std::string line(text);

	if (failed_) {
		return -1;
	}
	if (newline && (line.empty() || line.back() != '\n')) {
		line += '\n';
	}
	if (write_all(fd_, line.data(), line.size()) != 0) {
		failed_ = true;
		return -1;
	}
	return 0;
}

bool OutputChannel::failed() const
{
	return failed_;
}

OutputChannel &standard_output()
{
	static OutputChannel out(STDOUT_FILENO, false);
	return out;
}

OutputChannel &standard_error()
{
	static OutputChannel err(STDERR_FILENO, false);
	return err;
}

namespace {
std::atomic<bool> events_own_stdout{false};
std::atomic<unsigned> frame_files_generation{0}; /* one more for each reopen_all() */
std::atomic<bool> frame_files_append{false};     /* --append */
}

void give_stdout_to_events()
{
	events_own_stdout = true;
}

OutputChannel &program_output()
{
	return events_own_stdout.load() ? standard_error() : standard_output();
}

int program_output_fd()
{
	return events_own_stdout.load() ? STDERR_FILENO : STDOUT_FILENO;
}

FrameFile::FrameFile(std::string path, std::string objid)
	: path_(std::move(path)), objid_(std::move(objid))
{
}

FrameFile::~FrameFile()
{
	if (fd_ >= 0) {
		::close(fd_);
	}
}

/* Opens the frame file without ever waiting: a FIFO or device at the path is refused. */
int FrameFile::open_file()
{
	struct stat st;

	fd_ = ::open(path_.c_str(),
		O_WRONLY | O_CREAT | (frame_files_append.load() ? O_APPEND : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW
			| O_NONBLOCK | O_NOCTTY, 0644);
	if (fd_ < 0) {
		report_at(Priority::error, "device %s: cannot open '%s': %s; its frames are not written", objid_.c_str(),
			path_.c_str(), errno == ENXIO ? "it is a FIFO" : strerror(errno));
		return -1;
	}
	if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
		report_at(Priority::error, "device %s: '%s' is not a regular file; its frames are not written",
			objid_.c_str(), path_.c_str());
		::close(fd_);
		fd_ = -1;
		return -1;
	}
	(void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
	generation_ = frame_files_generation.load();
	return 0;
}

void FrameFile::append_to_existing(bool on)
{
	frame_files_append = on;
}

void FrameFile::reopen_all()
{
	frame_files_generation.fetch_add(1);
}

/* Opens the path again once reopen_all() asked; the old file stays when the new one cannot be used. */
void FrameFile::reopen_if_asked()
{
	unsigned generation = frame_files_generation.load();
	struct stat st;
	int fd;

	if (fd_ < 0 || generation == generation_) {
		return;
	}
	generation_ = generation;
	fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK
			| O_NOCTTY, 0644);
	if (fd < 0) {
		report_at(Priority::error, "device %s: cannot open '%s' again: %s; writing on to the old file",
			objid_.c_str(), path_.c_str(), errno == ENXIO ? "it is a FIFO" : strerror(errno));
		return;
	}
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		report_at(Priority::error,
			"device %s: '%s' is no longer a regular file; writing on to the old file",
			objid_.c_str(), path_.c_str());
		::close(fd);
		return;
	}
	(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	::close(fd_);
	fd_ = fd;
	config_.clear();
}

int FrameFile::write_bytes(const void *data, size_t size)
{
	if (fd_ < 0) {
		if (open_file() != 0) {
			failed_ = true;
			return -1;
		}
	}
	if (write_all(fd_, static_cast<const char *>(data), size) != 0) {
		report_at(Priority::error, "device %s: cannot write '%s': %s; its frames are no longer written",
			objid_.c_str(), path_.c_str(), strerror(errno));
		failed_ = true;
		return -1;
	}
	bytes_ += size;
	return 0;
}

void FrameFile::write_frame(ozra_frame *frame)
{
	size_t size = 0;
	size_t config_size = 0;
	const void *data;
	const uint8_t *config;

	/* Sensors hand over null frames; audio has no place in an H.264 stream. */
	if (frame == nullptr || failed_ || ozra_frame_get_stream(frame) == OZRA_STREAM_AUDIO
		|| ozra_frame_get_codec(frame) == OZRA_CODEC_AAC) {
		return;
	}
	data = ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size);
	if (data == nullptr || size == 0) {
		return;
	}
	reopen_if_asked();
	/*
	 * Named for what it holds, once the first frame tells: <objid>.h265 for an H.265 camera,
	 * <objid>.mjpeg for an MJPEG one.
	 */
	if (fd_ < 0 && path_.size() > 5 && path_.compare(path_.size() - 5, 5, ".h264") == 0) {
		if (ozra_frame_get_codec(frame) == OZRA_CODEC_HEVC) {
			path_.replace(path_.size() - 5, 5, ".h265");
		} else if (ozra_frame_get_codec(frame) == OZRA_CODEC_MJPG) {
			path_.replace(path_.size() - 5, 5, ".mjpeg");
		}
	}

	config = static_cast<const uint8_t *>(
		ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, &config_size));
	if (config != nullptr && config_size > 0
		&& (config_size != config_.size() || memcmp(config, config_.data(), config_size) != 0)) {
		if (write_bytes(config, config_size) != 0) {
			return;
		}
		config_.assign(config, config + config_size);
	}
	(void)write_bytes(data, size);
}

int prepare_output_dir(const std::string &dir, const char *flag)
{
	struct stat st;

	if (stat(dir.c_str(), &st) == 0) {
		if (!S_ISDIR(st.st_mode)) {
			report_at(Priority::error, "%s: '%s' is not a directory", flag, dir.c_str());
			return -1;
		}
		return 0;
	}
	if (mkdir(dir.c_str(), 0755) != 0) {
		report_at(Priority::error, "%s: cannot make the directory '%s': %s", flag, dir.c_str(), strerror(errno));
		return -1;
	}
	return 0;
}

} // namespace ozra_program
