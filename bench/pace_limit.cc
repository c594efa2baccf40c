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
 * Usage: pace_limit [--threads=50] [--fps=30] [--seconds=20] [--warmup=S] [--start-gap-us=G]
 * Prints: result wakes, lateness_p50_us, lateness_p99_us, lateness_max_us,
 * cpu_pct (of one core, over the run), rss_per_thread_kib (peak resident
 * size above the size before the threads started, per thread).
 * Without --warmup each thread makes seconds x fps wake-ups from its start;
 * with it, as the camera benchmark's scale figure, the threads run until the
 * end and only the wake-ups and the CPU of the --seconds that follow S
 * seconds after the last start count. With --start-gap-us the threads start
 * G microseconds apart, as the camera benchmark's cameras do with it.
 */
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <time.h>

#include "bench_util.h"

static const long max_threads = 4000;
static const long max_seconds = 600;

/* Only wake-ups for slots in [count_from_us, count_to_us) are recorded; none after stop_at_us. */
static std::atomic<int64_t> count_from_us{0};
static std::atomic<int64_t> count_to_us{INT64_MAX};
static std::atomic<int64_t> stop_at_us{INT64_MAX};

struct pacer {
	std::atomic<bool> started{false};  /* the first wake-up is done */
	std::vector<double> lateness_us; /* one entry per recorded wake-up */
	long wakes = 0;                  /* how many to make; 0: until stop_at_us */
	int64_t interval_us = 0;         /* 1000000 / fps, as the camera computes it */
};

/* Sleeps to each slot of the schedule in turn and records how late it woke. */
static void pacer_run(pacer *p)
{
	int64_t t0 = bench::realtime_us();

	for (long k = 0; p->wakes == 0 || k < p->wakes; k++) {
		int64_t slot = t0 + k * p->interval_us;
		struct timespec ts = {static_cast<time_t>(slot / 1000000), static_cast<long>(slot % 1000000) * 1000};

		if (slot >= stop_at_us.load(std::memory_order_relaxed)) {
			break;
		}
		while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) != 0) {
		}
		if (slot >= count_from_us.load(std::memory_order_relaxed) &&
		    slot < count_to_us.load(std::memory_order_relaxed) &&
		    p->lateness_us.size() < p->lateness_us.capacity()) {
			p->lateness_us.push_back(static_cast<double>(bench::realtime_us() - slot));
		}
		p->started.store(true);
	}
}

int main(int argc, char **argv)
{
	long threads = std::clamp(bench::arg_long(argc, argv, "--threads", 50), 1L, max_threads);
	long fps = std::clamp(bench::arg_long(argc, argv, "--fps", 30), 1L, 1000L);
	long seconds = std::clamp(bench::arg_long(argc, argv, "--seconds", 20), 1L, max_seconds);
	long warmup = std::clamp(bench::arg_long(argc, argv, "--warmup", -1), -1L, max_seconds);
	long gap_us = std::clamp(bench::arg_long(argc, argv, "--start-gap-us", 0), 0L, 1000000L);
	std::vector<pacer> pacers(static_cast<size_t>(threads));
	std::vector<std::thread> workers;
	long rss_before = bench::proc_status_kib("VmRSS:");

	if (warmup >= 0) {
		count_from_us.store(INT64_MAX);
	}

	double cpu_before = bench::process_cpu_seconds();
	auto start = bench::Clock::now();

	for (pacer &p : pacers) {
		p.wakes = warmup >= 0 ? 0 : seconds * fps;
		p.interval_us = 1000000 / fps;
		p.lateness_us.reserve(static_cast<size_t>((warmup >= 0 ? seconds + 1 : seconds) * fps + 64));
		try {
			workers.emplace_back(pacer_run, &p);
		} catch (const std::system_error &err) {
			fprintf(stderr, "pace_limit: thread %zu: %s\n", workers.size(), err.what());
			bench::result("started", static_cast<double>(workers.size()));
			stop_at_us.store(0);
			for (std::thread &t : workers) {
				t.join();
			}
			return 1;
		}
		if (gap_us > 0) {
			std::this_thread::sleep_until(start + std::chrono::microseconds(gap_us * static_cast<long>(workers.size())));
			continue;
		}
		for (int i = 0; i < 5000 && !p.started.load(); i++) {
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	}
	bench::result("started", static_cast<double>(workers.size()));
	if (warmup >= 0) {
		cpu_before = bench::sleep_through_warmup(warmup, start, count_from_us);
		std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
	}

	double cpu = 0;
	double wall = 0;

	if (warmup >= 0) {
		cpu = bench::process_cpu_seconds() - cpu_before;
		wall = bench::us_between(start, bench::Clock::now()) / 1e6;
		count_to_us.store(bench::realtime_us());
		stop_at_us.store(bench::realtime_us());
	}
	for (std::thread &t : workers) {
		t.join();
	}
	if (warmup < 0) {
		wall = bench::us_between(start, bench::Clock::now()) / 1e6;
		cpu = bench::process_cpu_seconds() - cpu_before;
	}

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
