/*
 * Small helpers shared by the benchmark programs: clocks, CPU pinning,
 * memory and CPU accounting of the process, percentiles, and the result
 * lines that scripts/bench collects.
 *
 * Every program prints its measurements on standard output as lines
 * "result NAME VALUE" (NAME without spaces, VALUE a number); anything else
 * goes to standard error. Header-only so that each benchmark stays one file
 * plus this one.
 */
#ifndef OZRA_BENCH_UTIL_H
#define OZRA_BENCH_UTIL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace bench {

using Clock = std::chrono::steady_clock;

/* Microseconds between two steady-clock points. */
inline double us_between(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double, std::micro>(b - a).count();
}

/* Wall-clock microseconds since the epoch (the clock that gettimeofday reads). */
inline int64_t realtime_us()
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* CPU seconds (user + system) the whole process has used so far. */
inline double process_cpu_seconds()
{
	struct rusage ru;

	getrusage(RUSAGE_SELF, &ru);
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/*
 * Sleeps through a warm-up of `warmup` seconds, after which the measured run begins: `start`
 * becomes the end of the warm-up and `count_from_us` its wall-clock time, so that only what
 * happens after it is counted. The process's CPU seconds at that moment.
 */
inline double sleep_through_warmup(long warmup, Clock::time_point &start,
	std::atomic<int64_t> &count_from_us)
{
	start = Clock::now() + std::chrono::seconds(warmup);
	count_from_us.store(realtime_us() + warmup * 1000000);
	std::this_thread::sleep_until(start);
	return process_cpu_seconds();
}

/* CPU seconds the calling thread has used so far. */
inline double own_thread_cpu_seconds()
{
	struct timespec ts;

	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* CPU seconds of one thread, read through its CPU-time clock; -1 on failure. */
inline double thread_cpu_seconds(pthread_t thread)
{
	clockid_t cid;
	struct timespec ts;

	if (pthread_getcpuclockid(thread, &cid) != 0) {
		return -1;
	}
	if (clock_gettime(cid, &ts) != 0) {
		return -1;
	}
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* A "VmRSS:" or "VmHWM:" line of /proc/self/status, in KiB; -1 when missing. */
inline long proc_status_kib(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long kib = -1;
	size_t n = strlen(field);

	if (f == nullptr) {
		return -1;
	}
	while (fgets(line, sizeof(line), f) != nullptr) {
		if (strncmp(line, field, n) == 0) {
			kib = strtol(line + n, nullptr, 10);
			break;
		}
	}
	fclose(f);
	return kib;
}

/* Pins the calling thread to one CPU (threads it creates later inherit it). 0 or -1. */
inline int pin_current_thread(int cpu)
{
	cpu_set_t set;

	if (cpu < 0) {
		return 0;
	}
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0 ? 0 : -1;
}

/* Restores the calling thread's affinity to what it was given at start. */
inline int restore_affinity(const cpu_set_t &saved)
{
	return pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved) == 0 ? 0 : -1;
}

inline cpu_set_t current_affinity()
{
	cpu_set_t set;

	CPU_ZERO(&set);
	pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
	return set;
}

/* The p-th percentile (0..100) by nearest rank of an unsorted sample; 0 when empty. */
inline double percentile(std::vector<double> v, double p)
{
	if (v.empty()) {
		return 0;
	}
	std::sort(v.begin(), v.end());
	double rank = p / 100.0 * static_cast<double>(v.size());
	size_t i = rank <= 1 ? 0 : static_cast<size_t>(rank + 0.999999) - 1;
	return v[std::min(i, v.size() - 1)];
}

inline double median(std::vector<double> v)
{
	if (v.empty()) {
		return 0;
	}
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* One result line for scripts/bench. */
inline void result(const char *name, double value)
{
	printf("result %s %.6g\n", name, value);
	fflush(stdout);
}

/* Keeps the compiler from dropping work whose result is otherwise unused. */
template <typename T> inline void keep(T const &value)
{
	asm volatile("" : : "r,m"(value) : "memory");
}

/* Integer option "--name=value" from argv, or the default. */
inline long arg_long(int argc, char **argv, const char *name, long def)
{
	size_t n = strlen(name);

	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
			return strtol(argv[i] + n + 1, nullptr, 10);
		}
	}
	return def;
}

/* Whether the switch "--name" is in argv. */
inline bool arg_flag(int argc, char **argv, const char *name)
{
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], name) == 0) {
			return true;
		}
	}
	return false;
}

/* Text option "--name=value" from argv, or the default. */
inline std::string arg_text(int argc, char **argv, const char *name, const char *def)
{
	size_t n = strlen(name);

	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
			return argv[i] + n + 1;
		}
	}
	return def;
}

} // namespace bench

#endif
