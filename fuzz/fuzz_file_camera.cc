/*
 * The whole file camera on arbitrary file bytes, through the real loading
 * path: clipfeed.so is loaded as the host loads it, the input is written to
 * a file, and a "DEMO" device is created on it (init), played (file_loop,
 * with pacing off and the per-frame dump on, stopped from the frame
 * callback after a bounded number of frames) and destroyed, all on this
 * thread.
 *
 * What must hold besides the sanitizers: every frame carries encoded bytes
 * (behind the timestamp SEI unit for H.264), init and file_loop return only
 * 0, -1 or a negative FFmpeg code, and after destroy the host has exactly
 * as many live allocations and this process as many open descriptors as
 * before init.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fuzz_common.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr int MAX_FRAMES = 24; /* frames played of each input */

ozra_device_interface *camera;
std::string clip_path;

struct playback {
	void *impl;
	int frames;
};

void on_frame(struct ozra_frame *frame, void *hint)
{
	auto *p = static_cast<playback *>(hint);
	size_t size = 0;
	const auto *bytes = static_cast<const uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));

	if (bytes == nullptr) {
		abort(); /* a frame without its access unit */
	}
	if (ozra_frame_get_codec(frame) == OZRA_CODEC_H264
		&& (size < 8 || memcmp(bytes, "\x00\x00\x00\x01\x06\x05", 6) != 0)) {
		abort(); /* an H.264 frame that does not start with the timestamp SEI unit */
	}
	if (++p->frames >= MAX_FRAMES) {
		camera->stop(p->impl);
	}
}

bool is_result(int res)
{
	return res == 0 || res == -1 || (res < 0 && res > -0x7fffffff);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::string error;

	fuzz::quiet_host();
	if (getenv("OZRA_FUZZ_LOG") == nullptr) {
		av_log_set_level(AV_LOG_QUIET);
	}
	ozra_host::set_verbose(true);
	/* Unloaded before the host's own statics go at exit, as the host program does. */
	atexit(ozra_host::unload_all_modules);
	if (ozra_host::load_module(std::string(OZRA_FUZZ_MODULES_DIR) + "/clipfeed.so", &error) != 0) {
		fprintf(stderr, "fuzz_file_camera: %s\n", error.c_str());
		abort();
	}
	camera = ozra_host::find_interface("DEMO");
	if (camera == nullptr) {
		abort();
	}
	clip_path = fuzz::scratch_dir() + "/clip.mov";
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ozra_host::CategoryPtr cfg = ozra_host::make_category({{"DEVIP", clip_path}, {"FRAMERATE", "0"}});
	struct ozra_device_debug_ctl dbg = {};
	struct ozra_device_ctl ctl = {};
	playback p = {nullptr, 0};
	long live_before;
	size_t fds_before;
	int res;

	fuzz::write_file(clip_path, data, size);
	live_before = ozra_host::live_allocations();
	fds_before = fuzz::open_fd_count();

	res = camera->init(cfg.get(), "00c1", &p.impl);
	if (!is_result(res) || (res != 0) != (p.impl == nullptr)) {
		abort();
	}
	if (res == 0) {
		dbg.enabled = 1;
		ctl.msg = OZRA_DEVICE_MSG_DEBUG;
		ctl.dbg = &dbg;
		camera->control(p.impl, &ctl, nullptr);

		res = camera->start(p.impl, on_frame, &p);
		if (!is_result(res)) {
			abort();
		}
		camera->destroy(p.impl);
	}

	fuzz::abort_on_leftovers("fuzz_file_camera", live_before, fds_before);
	return 0;
}
