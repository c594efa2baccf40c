/*
 * pace_limit: the floor for paced cameras. N threads each wake on an
 * absolute schedule of one slot per 1/fps second, doing nothing else, and
 * record how late each wake-up is against its slot.
 *
 * The threads start one after another, each once the one before has woken
 * for its first slot, as the camera benchmark starts its cameras, and each
 * takes its own start time as its first slot, so the slots line up the way
 * the cameras' do. Run it on the same CPUs as the camera benchmark.
 *
 * Usage: pace_limit [--threads=50] [--fps=30] [--seconds=20]
 * Prints: result wakes, lateness_p50_us, lateness_p99_us, lateness_max_us,
 * cpu_pct (of one core, over the run), rss_per_thread_kib (peak resident
 * size above the size before the threads started, per thread).
 */
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <time.h>

#include "bench_util.h"

static const long max_threads = 1000;
static const long max_seconds = 600;

struct pacer {
	std::atomic<bool> started{false};  /* the first wake-up is done */
	std::vector<double> lateness_us; /* one entry per wake-up */
	long wakes = 0;                  /* how many to make */
	int64_t interval_us = 0;         /* 1000000 / fps, as the camera computes it */
};

/* Sleeps to each slot of the schedule in turn and records how late it woke. */
static void pacer_run(pacer *p)
{
	int64_t t0 = bench::realtime_us();

	p->lateness_us.reserve(static_cast<size_t>(p->wakes));
	for (long k = 0; k < p->wakes; k++) {
		int64_t slot = t0 + k * p->interval_us;
		struct timespec ts = {static_cast<time_t>(slot / 1000000), static_cast<long>(slot % 1000000) * 1000};

		while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) != 0) {
		}
		p->lateness_us.push_back(static_cast<double>(bench::realtime_us() - slot));
		p->started.store(true);
	}
}

int main(int argc, char **argv)
{
	long threads = std::clamp(bench::arg_long(argc, argv, "--threads", 50), 1L, max_threads);
	long fps = std::clamp(bench::arg_long(argc, argv, "--fps", 30), 1L, 1000L);
	long seconds = std::clamp(bench::arg_long(argc, argv, "--seconds", 20), 1L, max_seconds);
	std::vector<pacer> pacers(static_cast<size_t>(threads));
	std::vector<std::thread> workers;
	long rss_before = bench::proc_status_kib("VmRSS:");
	double cpu_before = bench::process_cpu_seconds();
	auto start = bench::Clock::now();

	for (pacer &p : pacers) {
		p.wakes = seconds * fps;
		p.interval_us = 1000000 / fps;
		workers.emplace_back(pacer_run, &p);
		for (int i = 0; i < 5000 && !p.started.load(); i++) {
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	}
	for (std::thread &t : workers) {
		t.join();
	}

	double wall = bench::us_between(start, bench::Clock::now()) / 1e6;
	double cpu = bench::process_cpu_seconds() - cpu_before;
	long hwm = bench::proc_status_kib("VmHWM:");
	std::vector<double> all;

	for (const pacer &p : pacers) {
		all.insert(all.end(), p.lateness_us.begin(), p.lateness_us.end());
	}
	bench::result("wakes", static_cast<double>(all.size()));
	bench::result("lateness_p50_us", bench::percentile(all, 50));
	bench::result("lateness_p99_us", bench::percentile(all, 99));
	bench::result("lateness_max_us", bench::percentile(all, 100));
	bench::result("cpu_pct", 100.0 * cpu / wall);
	bench::result("rss_per_thread_kib", static_cast<double>(hwm - rss_before) / static_cast<double>(threads));
	return 0;
}
