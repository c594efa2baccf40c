/*
 * A wall-clock shim for tests, loaded with LD_PRELOAD: clock_gettime(CLOCK_REALTIME and its coarse
 * form), gettimeofday and time return the real wall time plus an offset in nanoseconds that the
 * test writes into the file named by OZRA_CLOCK_SHIM_FILE (a native int64_t at offset 0; see
 * clock_shim.h). The file is mapped shared at the first call, so a step that the test writes is
 * seen by every process that loaded the shim, at once. Without the variable, or without the file,
 * the offset is 0. The monotonic clocks are never touched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);

static pthread_once_t shim_once = PTHREAD_ONCE_INIT;
static clock_gettime_fn real_clock_gettime;
static const int64_t *shim_offset;

static void shim_setup(void)
{
	const char *path = getenv("OZRA_CLOCK_SHIM_FILE");
	struct stat st;
	void *map;
	int fd;

	real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
	if (path == NULL || (fd = open(path, O_RDONLY | O_CLOEXEC)) < 0) {
		return;
	}
	if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(int64_t)) {
		map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
		if (map != MAP_FAILED) {
			shim_offset = (const int64_t *)map;
		}
	}
	close(fd);
}

static int64_t offset_ns(void)
{
	pthread_once(&shim_once, shim_setup);
	return shim_offset != NULL ? __atomic_load_n(shim_offset, __ATOMIC_RELAXED) : 0;
}

/* The real wall time plus the offset. */
static int shifted_realtime(clockid_t id, struct timespec *ts)
{
	int64_t off = offset_ns();
	int64_t ns;

	if (real_clock_gettime == NULL || real_clock_gettime(id, ts) != 0) {
		return -1;
	}
	ns = (int64_t)ts->tv_nsec + off % 1000000000;
	ts->tv_sec += (time_t)(off / 1000000000 + (ns >= 1000000000) - (ns < 0));
	ts->tv_nsec = (long)((ns % 1000000000 + 1000000000) % 1000000000);
	return 0;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
	pthread_once(&shim_once, shim_setup);
	if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
		return shifted_realtime(id, ts);
	}
	return real_clock_gettime != NULL ? real_clock_gettime(id, ts) : -1;
}

int gettimeofday(struct timeval *tv, void *tz)
{
	struct timespec ts;

	(void)tz;
	if (shifted_realtime(CLOCK_REALTIME, &ts) != 0) {
		return -1;
	}
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
	return 0;
}

time_t time(time_t *out)
{
	struct timespec ts;

	if (shifted_realtime(CLOCK_REALTIME, &ts) != 0) {
		return (time_t)-1;
	}
	if (out != NULL) {
		*out = ts.tv_sec;
	}
	return ts.tv_sec;
}

/* Lets a test program see that it runs under the shim. */
int ozra_clock_shim_active(void)
{
	return 1;
}
