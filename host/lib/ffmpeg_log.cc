/*
 * FFmpeg's own messages through the host's logger.
 *
 * libavcodec and libavformat report a broken stream once per packet, which
 * for a file that never decodes is thousands of lines a second. Here each
 * distinct message (told apart by its format) is said the first time, and
 * again with its count when the count reaches 1000, a million and so on; so a
 * host that runs for months logs a few lines per kind of fault, not one per
 * frame. Messages below AV_LOG_WARNING (information, debugging) are dropped,
 * warnings and errors become host warnings: to the host they are trouble that
 * is passed over.
 *
 * A message about a demuxer names its file ("... (file '/clips/a.mov')");
 * one said on a device's thread names the device, as every line there does.
 *
 * Installed once, by the first module load or video decoder; a program that
 * sets a callback of its own afterwards (the tests count FFmpeg's errors) wins.
 */
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "internal.h"

namespace {

constexpr size_t FFMPEG_LOG_KINDS = 4096; /* formats remembered; further ones share one count */

std::mutex ffmpeg_log_lock;
std::unordered_map<const char *, uint64_t> ffmpeg_log_counts;
uint64_t ffmpeg_log_others;

/* How often this kind of message has now been said, this time included. */
uint64_t ffmpeg_log_count(const char *fmt)
{
	std::lock_guard<std::mutex> guard(ffmpeg_log_lock);
	auto it = ffmpeg_log_counts.find(fmt);

	if (it != ffmpeg_log_counts.end()) {
		return ++it->second;
	}
	if (ffmpeg_log_counts.size() >= FFMPEG_LOG_KINDS) {
		return ++ffmpeg_log_others;
	}
	ffmpeg_log_counts.emplace(fmt, 1);
	return 1;
}

/* 1, 1000, 1000000, ...: the counts at which a kind of message is said. */
bool is_said_at(uint64_t n)
{
	while (n >= 1000 && n % 1000 == 0) {
		n /= 1000;
	}
	return n == 1;
}

/* The file of a demuxer's message (its context is a format context with a URL), or null. */
const char *demuxer_url(void *avcl)
{
	const AVClass *cls = avcl != nullptr ? *static_cast<const AVClass **>(avcl) : nullptr;

	if (cls == nullptr || cls != avformat_get_class()) {
		return nullptr;
	}
	const char *url = static_cast<const AVFormatContext *>(avcl)->url;
	return url != nullptr && url[0] != '\0' ? url : nullptr;
}

/* Says one FFmpeg message; may throw std::bad_alloc. */
void ffmpeg_log_line(void *avcl, int level, const char *fmt, va_list vl)
{
	char line[1024];
	int print_prefix = 1;
	uint64_t n;

	n = ffmpeg_log_count(fmt);
	if (!is_said_at(n)) {
		return;
	}
	if (av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &print_prefix) < 0) {
		return;
	}

	std::string text(line);
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
		text.pop_back();
	}
	if (const char *url = demuxer_url(avcl); url != nullptr) {
		text += std::string(" (file '") + url + "')";
	}
	if (n > 1) {
		text += " (said " + std::to_string(n) + " times)";
	}
	ozra_log(OZRA_LOG_WARNING, "%s\n", text.c_str());
}

/* FFmpeg's callback: C code calls it, so no exception may leave it (out of memory drops the line). */
void ffmpeg_log_callback(void *avcl, int level, const char *fmt, va_list vl)
{
	if (fmt == nullptr || level > AV_LOG_WARNING || level > av_log_get_level()) {
		return;
	}
	try {
		ffmpeg_log_line(avcl, level, fmt, vl);
	} catch (...) {
	}
}

} // namespace

void ozra_host_route_ffmpeg_log()
{
	static std::once_flag once;

	std::call_once(once, [] { av_log_set_callback(ffmpeg_log_callback); });
}
