/*
 * LogCapture: the host's log lines while the object lives, from any thread, in place of standard
 * error. Each line is "[LEVEL] file:line function: text", kept with its level. For test programs
 * that link the host library.
 */
#ifndef OZRA_TESTS_LOG_CAPTURE_H
#define OZRA_TESTS_LOG_CAPTURE_H

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host_api.h"

namespace ozra_test {

class LogCapture {
public:
	struct Line {
		int level;        /* __OZRA_LOG_DEBUG ... __OZRA_LOG_ERROR */
		std::string text; /* the whole line, without a newline */
	};

	LogCapture()
	{
		ozra_host::set_log_sink([this](int level, std::string_view line) {
			std::lock_guard<std::mutex> guard(lock_);
			lines_.push_back({level, std::string(line)});
		});
	}
	~LogCapture() { ozra_host::set_log_sink(nullptr); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<Line> lines() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return lines_;
	}

	/* Every line, each ended by a newline. */
	std::string text() const
	{
		std::string all;

		for (const Line &l : lines()) {
			all += l.text;
			all += '\n';
		}
		return all;
	}

	/* Lines that contain part. */
	size_t count(std::string_view part) const
	{
		size_t n = 0;

		for (const Line &l : lines()) {
			n += l.text.find(part) != std::string::npos ? 1 : 0;
		}
		return n;
	}

	/* Lines of a level that contain part. */
	size_t count(int level, std::string_view part) const
	{
		size_t n = 0;

		for (const Line &l : lines()) {
			n += l.level == level && l.text.find(part) != std::string::npos ? 1 : 0;
		}
		return n;
	}

	bool contains(std::string_view part) const { return count(part) != 0; }

	/* Lines of that level ("DEBUG", "NOTICE", "WARNING", "ERROR") whose text is exactly text. */
	size_t count_at(std::string_view level, std::string_view text) const
	{
		std::string head = "[" + std::string(level) + "] ";
		std::string tail = ": " + std::string(text);
		size_t n = 0;

		for (const Line &l : lines()) {
			const std::string &s = l.text;

			n += s.rfind(head, 0) == 0 && s.size() >= tail.size()
					&& s.compare(s.size() - tail.size(), tail.size(), tail) == 0
				? 1
				: 0;
		}
		return n;
	}

private:
	mutable std::mutex lock_;
	std::vector<Line> lines_;
};

} // namespace ozra_test

#endif
