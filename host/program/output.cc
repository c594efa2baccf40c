/*
 * What ozra-host writes: its messages on standard error, lines on standard
 * output, the --events file and the --frames-dir files.
 *
 * Event lines are written on the pushing device's thread, each with one
 * write(2) under the channel's lock, so that a reader following the file
 * always sees whole lines and nothing waits in a buffer. A write that fails
 * (a full disk, a closed pipe) is reported once and the channel stays quiet
 * afterwards; the devices keep running.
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

void report(const char *fmt, ...)
{
	char text[4096];
	std::string line = std::string(program_name) + ": ";
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	line += text;
	if (line.back() != '\n') {
		line += '\n';
	}
	(void)write_all(STDERR_FILENO, line.data(), line.size());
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

EventLog::~EventLog()
{
	close();
}

int EventLog::open(const std::string &path)
{
	path_ = path;
	if (path == "-") {
		out_ = &standard_output();
	} else {
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

		if (fd < 0) {
			report("--events: cannot open '%s': %s", path.c_str(), strerror(errno));
			return -1;
		}
		file_ = std::make_unique<OutputChannel>(fd, true);
		out_ = file_.get();
	}
	token_ = ozra_host::subscribe_audit(
		[this](const ozra_host::AuditEntry &entry) { write_entry(entry); });
	return 0;
}

void EventLog::close()
{
	if (token_ >= 0) {
		ozra_host::unsubscribe_audit(token_);
		token_ = -1;
	}
}

uint64_t EventLog::written() const
{
	return written_.load();
}

void EventLog::write_entry(const ozra_host::AuditEntry &entry)
{
	if (out_->write_text(entry.to_json()) == 0) {
		written_++;
		return;
	}
	if (!failure_reported_.exchange(true)) {
		report("--events: cannot write to '%s': %s; no more event lines", path_.c_str(),
			strerror(errno));
	}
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

int FrameFile::write_bytes(const void *data, size_t size)
{
	if (fd_ < 0) {
		fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
		if (fd_ < 0) {
			report("device %s: cannot open '%s': %s; its frames are not written", objid_.c_str(),
				path_.c_str(), strerror(errno));
			failed_ = true;
			return -1;
		}
	}
	if (write_all(fd_, static_cast<const char *>(data), size) != 0) {
		report("device %s: cannot write '%s': %s; its frames are no longer written",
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
			report("%s: '%s' is not a directory", flag, dir.c_str());
			return -1;
		}
		return 0;
	}
	if (mkdir(dir.c_str(), 0755) != 0) {
		report("%s: cannot make the directory '%s': %s", flag, dir.c_str(), strerror(errno));
		return -1;
	}
	return 0;
}

} // namespace ozra_program
