/*
 * What the fuzz targets share: a quiet host (log lines and verbose output
 * dropped, so that a run is not dominated by writing the plug-ins'
 * expected error messages), a scratch folder of the process's own, and a
 * small reader that takes typed values off the front of an input.
 */
#ifndef OZRA_FUZZ_COMMON_H
#define OZRA_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "host_api.h"
#include "support.h"

namespace fuzz {

/*
 * Drops the host's log lines and verbose output. OZRA_FUZZ_LOG=N keeps them, with the host's
 * debug level N (for a look at what one input does: OZRA_FUZZ_LOG=8 target crash-file).
 */
inline void quiet_host()
{
	const char *keep = getenv("OZRA_FUZZ_LOG");

	if (keep != nullptr && atoi(keep) > 0) {
		ozra_host::set_verbose(true);
		ozra_host::set_debug_level(atoi(keep));
		return;
	}
	ozra_host::set_log_sink([](int, std::string_view) {});
	ozra_host::set_verbose_sink([](std::string_view) {});
}

/* A folder of this process under TMPDIR (or /tmp), made once; the caller removes what it puts there. */
inline const std::string &scratch_dir()
{
	static const std::string dir = [] {
		const char *tmp = getenv("TMPDIR");
		std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ozra-fuzz-XXXXXX";

		if (mkdtemp(path.data()) == nullptr) {
			abort();
		}
		return path;
	}();
	return dir;
}

/* A target compares the descriptor count before and after an input. */
using ozra_test::open_fd_count;

/* Ends the target when an input left host allocations behind (their count said on stderr). */
inline void abort_on_host_allocations(const char *target, long live_before)
{
	if (ozra_host::live_allocations() != live_before) {
		fprintf(stderr, "%s: %ld host allocations left behind\n", target,
			ozra_host::live_allocations() - live_before);
		abort();
	}
}

/* Ends the target when an input left host allocations or a descriptor behind. */
inline void abort_on_leftovers(const char *target, long live_before, size_t fds_before)
{
	abort_on_host_allocations(target, live_before);
	if (open_fd_count() != fds_before) {
		fprintf(stderr, "%s: a descriptor left open\n", target);
		abort();
	}
}

/* Writes all size bytes into fd; a write that fails ends the target. */
inline void write_all(int fd, const uint8_t *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);

		if (n <= 0) {
			abort();
		}
		data += n;
		size -= size_t(n);
	}
}

/* Writes the whole input into path (made or emptied first). */
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

	if (fd < 0) {
		abort();
	}
	write_all(fd, data, size);
	close(fd);
}

/* Takes bytes off the front of the input; past the end everything reads as zero. */
class Input {
public:
	Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

	uint8_t byte()
	{
		if (pos_ >= size_) {
			return 0;
		}
		return data_[pos_++];
	}

	uint32_t u32()
	{
		uint32_t v = 0;

		for (int i = 0; i < 4; i++) {
			v |= uint32_t(byte()) << (8 * i);
		}
		return v;
	}

	/* Up to n bytes (fewer at the end). */
	std::string_view bytes(size_t n)
	{
		size_t take = n < size_ - pos_ ? n : size_ - pos_;
		std::string_view v(reinterpret_cast<const char *>(data_ + pos_), take);

		pos_ += take;
		return v;
	}

	/* A text of the bytes up to the next zero byte (or the end), the zero consumed. */
	std::string text()
	{
		std::string s;

		while (pos_ < size_ && data_[pos_] != 0) {
			s.push_back(char(data_[pos_++]));
		}
		if (pos_ < size_) {
			pos_++;
		}
		return s;
	}

	std::string_view rest() { return bytes(size_ - pos_); }
	size_t left() const { return size_ - pos_; }

private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

} // namespace fuzz

#endif
