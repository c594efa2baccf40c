/*
 * The file camera's discovery on arbitrary file bytes: the input is the one
 * demo file of $HOME/RovaDemos, and discovery probes it as it probes any
 * file (init, the streaming loop with the probe's frame callback and the
 * host's decoder, the item with its streams and the JPEG snapshot made by
 * the host's encoder, destroy), through the discovery unit's header.
 *
 * The probe's clock is the one thing that differs from the plug-in's own
 * discovery: it runs one second per four readings instead of in real time,
 * so that a file that never decodes reaches the probe's time-out after
 * about a dozen frames rather than after three seconds.
 *
 * After each discovery the host must have exactly as many live allocations
 * and this process as many open descriptors as before.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "clip_discovery.h"
#include "fuzz_common.h"

extern "C" {
#include <libavutil/log.h>
}

/* The probe's clock: a quarter second further at every reading. */
static unsigned long fuzz_clock_readings;
static time_t fuzz_probe_clock(time_t *t)
{
	time_t now = (time_t)1700000000 + (time_t)(fuzz_clock_readings++ / 4);

	if (t != nullptr) {
		*t = now;
	}
	return now;
}

namespace {

std::string clip_path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::string home = fuzz::scratch_dir() + "/home";

	fuzz::quiet_host();
	if (getenv("OZRA_FUZZ_LOG") == nullptr) {
		av_log_set_level(AV_LOG_QUIET);
	}
	if (mkdir(home.c_str(), 0700) != 0 || mkdir((home + "/RovaDemos").c_str(), 0700) != 0) {
		abort();
	}
	setenv("HOME", home.c_str(), 1);
	clip_path = home + "/RovaDemos/fuzz.mov";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ozra_discovery_result *result;
	long live_before;
	size_t fds_before;

	fuzz::write_file(clip_path, data, size);
	live_before = ozra_host::live_allocations();
	fds_before = fuzz::open_fd_count();

	result = discovery_find(fuzz_probe_clock);
	if (result == nullptr) {
		abort();
	}
	for (struct ozra_discovery_item *item = result->first; item != nullptr; item = item->entry.next) {
		if ((item->jpg == nullptr) != (item->jpg_size == 0)) {
			abort();
		}
	}
	ozra_discovery_result_free(result);

	fuzz::abort_on_leftovers("fuzz_file_probe", live_before, fds_before);
	return 0;
}
