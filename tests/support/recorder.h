/*
 * Recorder: what the plug-ins say to the host while the object lives, from any thread: the log
 * lines (through LogCapture), the verbose output and the audit entries pushed, all of them or
 * those of one object id. For test programs that link the host library.
 */
#ifndef OZRA_TESTS_RECORDER_H
#define OZRA_TESTS_RECORDER_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_api.h"
#include "log_capture.h"
#include "support.h"

namespace ozra_test {

class Recorder {
public:
	/* objid: keep only that object's audit entries; empty keeps them all. */
	explicit Recorder(std::string objid = "") : objid_(std::move(objid))
	{
		ozra_host::set_verbose_sink([this](std::string_view text) {
			std::lock_guard<std::mutex> guard(lock_);
			verbose_ += text;
		});
		token_ = ozra_host::subscribe_audit([this](const ozra_host::AuditEntry &e) {
			if (objid_.empty() || e.objid == objid_) {
				std::lock_guard<std::mutex> guard(lock_);
				events_.push_back(e);
			}
		});
	}
	~Recorder()
	{
		ozra_host::unsubscribe_audit(token_);
		ozra_host::set_verbose_sink(nullptr);
	}
	Recorder(const Recorder &) = delete;
	Recorder &operator=(const Recorder &) = delete;

	/* The log lines, each ended by a newline. */
	std::string log() const { return log_.text(); }
	bool logged(std::string_view what) const { return log().find(what) != std::string::npos; }
	/* Times what stands in the log (it may span lines). */
	size_t count(std::string_view what) const
	{
		std::string text = log();
		size_t n = 0;

		for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
			n++;
		}
		return n;
	}
	std::string verbose() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return verbose_;
	}
	std::vector<ozra_host::AuditEntry> events() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return events_;
	}
	size_t event_count() const
	{
		std::lock_guard<std::mutex> guard(lock_);
		return events_.size();
	}
	bool wait_events(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
	{
		return wait_until([&] { return event_count() >= n; }, timeout);
	}
	bool wait_log(std::string_view what, size_t n = 1,
		std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
	{
		return wait_until([&] { return count(what) >= n; }, timeout);
	}

private:
	LogCapture log_;
	std::string objid_;
	int token_ = 0;
	mutable std::mutex lock_;
	std::string verbose_;
	std::vector<ozra_host::AuditEntry> events_;
};

/* The classifier's JSON text, or "" when the entry has none of that name. */
inline std::string classifier(const ozra_host::AuditEntry &e, const std::string &name)
{
	for (const auto &c : e.classifiers) {
		if (c.name == name) {
			return c.value_json;
		}
	}
	return "";
}

} // namespace ozra_test

#endif
