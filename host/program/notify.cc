/*
 * ozra-host's messages to the service manager, through sd_notify: READY=1
 * once every device has been started, STATUS= with the devices and events
 * whenever that line changes (at most once a second, so that a flood of
 * events does not become a flood of messages), WATCHDOG=1 from the main
 * loop at half the interval that WATCHDOG_USEC gives, and STOPPING=1 when
 * the stop begins.
 *
 * Without a service manager (no NOTIFY_SOCKET) sd_notify does nothing and
 * the program runs as it always does.
 */
#include <systemd/sd-daemon.h>

#include <cinttypes>
#include <cstdio>

#include "program.h"

namespace ozra_program {

namespace {

constexpr auto status_interval = std::chrono::seconds(1); /* between two STATUS= lines */

void notify(const std::string &message)
{
	(void)sd_notify(0, message.c_str());
}

} // namespace

ServiceCounts count_service(const std::vector<DeviceRecord> &records, const EventLog &events)
{
	ServiceCounts counts;
	EventCounts totals = events.totals();

	for (const DeviceRecord &record : records) {
		counts.running += record.state() == DeviceState::running ? 1 : 0;
		counts.waiting += record.state() == DeviceState::waiting ? 1 : 0;
	}
	counts.written = totals.written;
	counts.dropped = totals.dropped();
	return counts;
}

std::string service_status_text(const ServiceCounts &counts)
{
	char text[256];

	snprintf(text, sizeof(text),
		"%zu device(s) running, %zu waiting to restart; %" PRIu64 " event(s) written, %" PRIu64
		" dropped",
		counts.running, counts.waiting, counts.written, counts.dropped);
	return text;
}

ServiceNotifier::ServiceNotifier()
{
	uint64_t usec = 0;

	/* Only for this process: a WATCHDOG_PID of another one is not ours to answer. */
	if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
		watchdog_interval_ = std::chrono::microseconds(usec / 2);
		next_watchdog_ = std::chrono::steady_clock::now();
	}
}

void ServiceNotifier::ready(const ServiceCounts &counts)
{
	status_ = service_status_text(counts);
	status_sent_at_ = std::chrono::steady_clock::now();
	notify("READY=1\nSTATUS=" + status_);
}

void ServiceNotifier::tick(const ServiceCounts &counts)
{
	auto now = std::chrono::steady_clock::now();

	if (watchdog_interval_.count() > 0 && now >= next_watchdog_) {
		notify("WATCHDOG=1");
		next_watchdog_ = now + watchdog_interval_;
	}
	if (now - status_sent_at_ >= status_interval) {
		std::string status = service_status_text(counts);

		if (status != status_) {
			status_ = status;
			status_sent_at_ = now;
			notify("STATUS=" + status_);
		}
	}
}

std::chrono::milliseconds ServiceNotifier::until_watchdog() const
{
	auto left = next_watchdog_ - std::chrono::steady_clock::now();

	if (watchdog_interval_.count() == 0) {
		return std::chrono::milliseconds::max();
	}
	return std::max(std::chrono::milliseconds(0),
		std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

void ServiceNotifier::stopping()
{
	notify("STOPPING=1\nSTATUS=stopping the devices");
}

} // namespace ozra_program
