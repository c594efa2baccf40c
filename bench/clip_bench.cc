/*
 * clip_bench: the DEMO file camera measured through the real plug-in, loaded
 * the way the host loads it and driven by the host's device runner.
 *
 * Modes:
 *   unpaced FILE [--passes=10]
 *       one camera at FRAMERATE 0 until it has delivered the file's video
 *       packets --passes times; microseconds per delivered frame, wall clock
 *       and CPU time of the camera's thread, from the first frame to the last
 *       (the open is not counted). Pin the process with taskset for a
 *       one-core figure.
 *   paced FILE [--cameras=50] [--fps=30] [--seconds=20] [--warmup=S]
 *         [--start-gap-us=G] [--floor [--floor-from-file]]
 *       that many cameras on the same file, each with its own schedule;
 *       lateness of every delivery against the slot the camera slept to,
 *       CPU of the process over the run and peak resident size per camera.
 *       With --warmup the figures cover only the steady state: the
 *       deliveries and the CPU from S seconds after the last camera started
 *       to --seconds after that (the scale figure, which starts up to
 *       thousands of cameras on one core). With --start-gap-us the cameras
 *       start G microseconds apart instead of each after the first frame of
 *       the one before, so that how they line up does not depend on how fast
 *       a camera starts. With --floor the cameras are not the plug-in's
 *       loop but the frame floor below: the same figures for the least a
 *       paced camera must do per frame when it does no demuxing at all;
 *       with --floor-from-file each of them reads every sample from the
 *       file into the frame's buffer (one pread at the position the
 *       demuxer's index gives), as a loop would that demuxed without
 *       packets.
 *   discovery HOME [--rounds=1]
 *       the interface's discovery with HOME as home directory (its demo
 *       folder holds the files); microseconds per probed file.
 * Every mode takes --module=PATH (the clipfeed.so to load).
 *
 * Slots: after handing frame k over, the camera sleeps until slot k of its
 * schedule (slot 0 is its start time) and then reads frame k + 1, so frames
 * 0 and 1 go out at slot 0 and frame j > 1 at slot j - 1. The start time is
 * not visible outside the plug-in, so the paced cameras run through a copy
 * of the interface table whose start slot notes the time and then calls the
 * plug-in's start: the schedule begins a few microseconds after that (stream
 * choice and codec configuration), which makes the lateness figures a
 * little high rather than low. The cameras start one after another, each
 * once its first frame is out (the reference starts its threads the same
 * way).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "bench_util.h"
#include "clip_pacing.h"
#include "host_api.h"

using ozra_host::Device;

static const long max_passes = 1000;
static const long max_cameras = 4000;
static const long max_seconds = 600;
static const auto join_wait = std::chrono::seconds(30);
static const auto first_frame_wait = std::chrono::milliseconds(500);
static const auto start_budget = std::chrono::seconds(30);

/* Only deliveries whose slot lies between these wall-clock times are counted. */
static std::atomic<int64_t> count_from_us{0};
static std::atomic<int64_t> count_to_us{INT64_MAX};

/* One paced camera's record of its deliveries. */
struct paced_camera {
	std::unique_ptr<Device> device;
	int64_t t0_us = 0;                /* when start was called: the schedule's start */
	int64_t interval_us = 0;          /* between slots, as the camera reads its FRAMERATE */
	std::atomic<uint64_t> delivered{0};
	std::atomic<uint64_t> counted{0}; /* deliveries after the warm-up */
	std::vector<double> lateness_us;  /* one entry per counted delivery */
};

/* The paced cameras' interface: the plug-in's table with a start that notes when it began. */
static ozra_device_interface timed_iface;
static int (*plugin_start)(void *impl, ozra_device_process_frame_fn process_frame, void *hint);
static std::vector<std::pair<void *, paced_camera *>> timed_cameras; /* impl, its camera */

static int timed_start(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	int64_t now = bench::realtime_us();

	for (const auto &[known, cam] : timed_cameras) {
		if (known == impl) {
			cam->t0_us = now;
		}
	}
	return plugin_start(impl, process_frame, hint);
}

/*
 * The frame floor (paced --floor): a camera that does for each frame what the DEMO camera does
 * besides demuxing it, the way its loop and frame builder do it: a reference-counted buffer with
 * room for the timestamp unit in front, the unit and one copy of the packet into it, a host frame
 * that shares the codec configuration, the callback, the release, and then the sleep from the
 * time taken before building to the next slot. Its packets are the file's video packets, read into
 * memory once and shared by every camera, so that their bytes are as warm as they can be: what
 * remains is the least a paced camera costs, whatever its demuxer does. It starts in place of the
 * plug-in's loop, on an instance the plug-in made, and leaves that instance alone.
 */
static std::vector<std::vector<uint8_t>> floor_packets;
static std::vector<int64_t> floor_positions; /* of each packet in the file */
static const char *floor_path;               /* with --floor-from-file, the file read per frame */
static std::atomic<bool> floor_stop{false};
static int64_t floor_interval_us = 0;
static void *floor_config; /* the codec configuration that every floor frame shares */
static enum ozra_codec floor_codec = OZRA_CODEC_H264; /* of the file's video stream */
static const uint8_t floor_sei[45] = {0, 0, 0, 1, 6, 5, 37}; /* as long as the timestamp unit */
static constexpr size_t floor_config_size = 32;

static void floor_frame_gone(ozra_frame *, void *data)
{
	ao2_t_ref(data, -1, "floor frame gone");
}

/*
 * One frame of the floor, packet k: built (its bytes copied from memory, or read from fd when it is
 * open), handed over and released; false when it could not be built.
 */
static bool floor_frame(size_t k, int fd, struct timeval now, ozra_device_process_frame_fn process_frame,
	void *hint)
{
	const std::vector<uint8_t> &pkt = floor_packets[k];
	ozra_frame *frame = ozra_frame_alloc("0f00", OZRA_STREAM_FULL);
	auto *buf = frame != nullptr ? static_cast<uint8_t *>(ao2_t_alloc(pkt.size() + 64, nullptr, "floor frame data")) : nullptr;

	if (buf == nullptr) {
		ao2_t_cleanup(frame, "floor frame not built");
		return false;
	}
	memcpy(buf, floor_sei, sizeof(floor_sei));
	if (fd < 0) {
		memcpy(buf + sizeof(floor_sei), pkt.data(), pkt.size());
	} else if (pread(fd, buf + sizeof(floor_sei), pkt.size(), floor_positions[k]) != static_cast<ssize_t>(pkt.size())) {
		ao2_t_cleanup(buf, "floor frame data not read");
		ao2_t_cleanup(frame, "floor frame not read");
		return false;
	}
	ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, floor_config, floor_config_size, OZRA_ALLOC_NONE);
	ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_DEVICE, floor_frame_gone, floor_config);
	ao2_t_ref(floor_config, +1, "floor frame's codec configuration");
	ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, buf, sizeof(floor_sei) + pkt.size(), OZRA_ALLOC_REF);
	ozra_frame_set_codec(frame, floor_codec);
	ozra_frame_set_pts(frame, now);
	if (!floor_stop.load(std::memory_order_relaxed)) {
		process_frame(frame, hint);
	}
	ao2_t_cleanup(frame, "floor frame handed over");
	return true;
}

static int floor_start(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	const struct timeval step = {0, static_cast<suseconds_t>(floor_interval_us)};
	struct timeval slot = ozra_tvnow();
	int fd = floor_path != nullptr ? open(floor_path, O_RDONLY | O_CLOEXEC) : -1;

	(void)impl;
	if (floor_path != nullptr && fd < 0) {
		return -1;
	}
	int rc = 0;

	for (size_t k = 0; rc == 0 && !floor_stop.load(std::memory_order_relaxed); k++) {
		struct timeval now = ozra_tvnow();

		if (!floor_frame(k % floor_packets.size(), fd, now, process_frame, hint)) {
			rc = -1;
		}
		for (int64_t wait = ozra_tvdiff_us(slot, now); rc == 0 && wait > 0 && !floor_stop.load(std::memory_order_relaxed);
		     wait -= 100000) {
			usleep(static_cast<useconds_t>(std::min<int64_t>(wait, 100000)));
		}
		slot = ozra_tvadd(slot, step);
	}
	if (fd >= 0) {
		close(fd);
	}
	return rc;
}

/*
 * Hands each video packet of at least 5 bytes of the file's first H.264 or H.265 stream to fn, and
 * sets *codec to that stream's codec; the number of such packets, or -1 when the file cannot be
 * opened or has no such stream.
 */
static long for_each_video_packet(const char *path, const std::function<void(const AVPacket *)> &fn,
	AVCodecID *codec = nullptr)
{
	AVFormatContext *fctx = nullptr;
	AVPacket *pkt = av_packet_alloc();
	long packets = 0;
	int vidx = -1;

	if (pkt == nullptr || avformat_open_input(&fctx, path, nullptr, nullptr) != 0) {
		fprintf(stderr, "clip_bench: cannot open '%s'\n", path);
		av_packet_free(&pkt);
		return -1;
	}
	for (unsigned i = 0; i < fctx->nb_streams && vidx < 0; i++) {
		AVCodecID id = fctx->streams[i]->codecpar->codec_id;

		if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) {
			vidx = static_cast<int>(i);
			if (codec != nullptr) {
				*codec = id;
			}
		}
	}
	while (vidx >= 0 && av_read_frame(fctx, pkt) == 0) {
		if (pkt->stream_index == vidx && pkt->size >= 5) {
			fn(pkt);
			packets++;
		}
		av_packet_unref(pkt);
	}
	av_packet_free(&pkt);
	avformat_close_input(&fctx);
	return vidx >= 0 ? packets : -1;
}

/* Reads the file's video packets into floor_packets and makes the shared configuration; false on failure. */
static bool load_floor_packets(const char *path)
{
	AVCodecID codec = AV_CODEC_ID_NONE;
	long n = for_each_video_packet(path, [](const AVPacket *pkt) {
		if (pkt->pos >= 0) {
			floor_packets.emplace_back(pkt->data, pkt->data + pkt->size);
			floor_positions.push_back(pkt->pos);
		}
	}, &codec);

	floor_codec = codec == AV_CODEC_ID_HEVC ? OZRA_CODEC_HEVC : OZRA_CODEC_H264;
	floor_config = ao2_t_alloc(floor_config_size, nullptr, "floor codec configuration");
	return n > 0 && !floor_packets.empty() && floor_config != nullptr;
}

/* The number of video packets of the file's first H.264 or H.265 stream; -1 on failure. */
static long count_video_packets(const char *path)
{
	return for_each_video_packet(path, [](const AVPacket *) {});
}

static ozra_device_interface *load_demo_interface(const std::string &module)
{
	std::string error;

	if (ozra_host::load_module(module, &error) != 0) {
		fprintf(stderr, "clip_bench: cannot load '%s': %s\n", module.c_str(), error.c_str());
		return nullptr;
	}

	ozra_device_interface *iface = ozra_host::find_interface("DEMO");

	if (iface == nullptr) {
		fprintf(stderr, "clip_bench: '%s' registered no DEMO interface\n", module.c_str());
	}
	return iface;
}

/* One camera at FRAMERATE 0 for passes x the file's video packets. */
static int run_unpaced(ozra_device_interface *iface, const char *path, long passes)
{
	long per_pass = count_video_packets(path);

	if (per_pass <= 1) {
		return 1;
	}

	uint64_t want = static_cast<uint64_t>(per_pass) * static_cast<uint64_t>(passes);
	Device dev(iface, ozra_host::make_category({{"DEVIP", path}, {"FRAMERATE", "0"}}), "0b01");
	std::atomic<uint64_t> frames{0};
	std::atomic<bool> done{false};
	bench::Clock::time_point first{};
	bench::Clock::time_point last{};
	double cpu_first = 0;
	double cpu_last = 0;

	if (dev.init() != 0) {
		fprintf(stderr, "clip_bench: init of '%s' failed\n", path);
		return 1;
	}
	dev.set_frame_handler([&](ozra_frame *) {
		uint64_t n = frames.load(std::memory_order_relaxed) + 1;

		if (n > want) {
			return;
		}
		frames.store(n, std::memory_order_relaxed);
		if (n == 1) {
			first = bench::Clock::now();
			cpu_first = bench::own_thread_cpu_seconds();
		}
		if (n == want) {
			last = bench::Clock::now();
			cpu_last = bench::own_thread_cpu_seconds();
			dev.stop();
			done.store(true);
		}
	});
	if (dev.start() != 0) {
		fprintf(stderr, "clip_bench: start failed\n");
		return 1;
	}
	if (!dev.join(std::chrono::seconds(120))) {
		fprintf(stderr, "clip_bench: the camera did not stop\n");
		return 1;
	}
	if (!done.load()) {
		fprintf(stderr, "clip_bench: the camera returned %d after %llu of %llu frames\n",
			dev.start_result(), static_cast<unsigned long long>(frames.load()),
			static_cast<unsigned long long>(want));
		return 1;
	}
	dev.destroy();

	double seconds = bench::us_between(first, last) / 1e6;

	bench::result("frames", static_cast<double>(want));
	bench::result("seconds", seconds);
	bench::result("us_per_frame", seconds * 1e6 / static_cast<double>(want - 1));
	bench::result("cpu_us_per_frame", (cpu_last - cpu_first) * 1e6 / static_cast<double>(want - 1));
	return 0;
}

/* Records one paced delivery against the slot the camera slept to. */
static void paced_record(paced_camera *c, ozra_frame *frame)
{
	int64_t now = bench::realtime_us();
	uint64_t j = c->delivered.load(std::memory_order_relaxed);

	if (j == 0 && c->t0_us == 0) {
		struct timeval pts = ozra_frame_get_pts(frame);

		c->t0_us = static_cast<int64_t>(pts.tv_sec) * 1000000 + pts.tv_usec;
	}

	int64_t slot = c->t0_us + static_cast<int64_t>(j > 0 ? j - 1 : 0) * c->interval_us;

	if (slot >= count_from_us.load(std::memory_order_relaxed) && slot < count_to_us.load(std::memory_order_relaxed)) {
		if (c->lateness_us.size() < c->lateness_us.capacity()) {
			c->lateness_us.push_back(static_cast<double>(now - slot));
		}
		c->counted.store(c->counted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
	}
	c->delivered.store(j + 1);
}

/*
 * Starts the cameras one after another: with a gap, one every gap_us whatever they do; without,
 * each once its first frame is out, so that no start is held up, until a first frame keeps it
 * waiting too long or the starts as a whole do (the core is full), after which the rest start
 * without waiting. Returns the number started.
 */
static size_t start_paced(std::vector<paced_camera> &cams, long gap_us)
{
	auto begin = bench::Clock::now();
	auto all_by = begin + start_budget;
	bool wait = gap_us <= 0;
	size_t started = 0;

	for (paced_camera &c : cams) {
		if (gap_us > 0) {
			std::this_thread::sleep_until(begin + std::chrono::microseconds(gap_us * static_cast<long>(started)));
		}
		if (c.device->start() != 0) {
			fprintf(stderr, "clip_bench: start of camera %zu failed\n", started);
			return started;
		}
		started++;

		auto give_up = std::min(bench::Clock::now() + first_frame_wait, all_by);

		while (wait && c.delivered.load() == 0) {
			if (bench::Clock::now() > give_up) {
				fprintf(stderr, "clip_bench: camera %zu kept its first frame waiting; the rest "
					"start without waiting\n", started - 1);
				wait = false;
			}
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	}
	return started;
}

/* Raises the soft limit of open files to the hard one: every camera holds its file open. */
static void raise_file_limit()
{
	struct rlimit rl;

	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		bench::result("open_files_limit", static_cast<double>(rl.rlim_cur));
	}
}

static int run_paced(ozra_device_interface *iface, const char *path, long cameras, long fps, long seconds,
	long warmup, long gap_us, bool floor, bool floor_from_file)
{
	std::vector<paced_camera> cams(static_cast<size_t>(cameras));
	std::string rate = std::to_string(fps);
	long window = warmup >= 0 ? seconds + 1 : seconds;
	int64_t interval_us = 0;

	/* The slots' interval as the camera reads its FRAMERATE. */
	if (pace_read_framerate(rate.c_str(), &interval_us) != 0 || interval_us <= 0) {
		fprintf(stderr, "clip_bench: no interval for %ld frames per second\n", fps);
		return 1;
	}

	raise_file_limit();

	long rss_before = bench::proc_status_kib("VmRSS:");

	timed_iface = *iface;
	timed_iface.entry.next = nullptr;
	plugin_start = iface->start;
	timed_iface.start = timed_start;
	if (floor) {
		if (!load_floor_packets(path)) {
			return 1;
		}
		plugin_start = floor_start;
		floor_interval_us = interval_us;
		floor_path = floor_from_file ? path : nullptr;
	}
	for (size_t i = 0; i < cams.size(); i++) {
		char objid[32];

		snprintf(objid, sizeof(objid), "0c%02zx", i);
		cams[i].device = std::make_unique<Device>(&timed_iface,
			ozra_host::make_category({{"DEVIP", path}, {"FRAMERATE", rate}}), objid);
		cams[i].interval_us = interval_us;
		cams[i].lateness_us.reserve(static_cast<size_t>(window * fps + 64));
		if (cams[i].device->init() != 0) {
			fprintf(stderr, "clip_bench: init of camera %zu failed\n", i);
			bench::result("inited", static_cast<double>(i));
			return 1;
		}
		paced_camera *c = &cams[i];
		cams[i].device->set_frame_handler([c](ozra_frame *frame) { paced_record(c, frame); });
		timed_cameras.emplace_back(cams[i].device->impl(), c);
	}

	/* Without a warm-up the run counts from the first start; with one, from its end. */
	count_from_us.store(warmup >= 0 ? INT64_MAX : 0);

	double cpu_before = bench::process_cpu_seconds();
	auto start = bench::Clock::now();
	size_t started = start_paced(cams, gap_us);

	bench::result("started", static_cast<double>(started));
	bench::result("start_seconds", bench::us_between(start, bench::Clock::now()) / 1e6);
	if (warmup >= 0) {
		cpu_before = bench::sleep_through_warmup(warmup, start, count_from_us);
	}
	std::this_thread::sleep_until(start + std::chrono::seconds(seconds));

	double cpu = bench::process_cpu_seconds() - cpu_before;
	double wall = bench::us_between(start, bench::Clock::now()) / 1e6;

	if (warmup >= 0) {
		count_to_us.store(bench::realtime_us());
	}
	floor_stop.store(true);
	for (paced_camera &c : cams) {
		c.device->stop();
	}

	long hwm = bench::proc_status_kib("VmHWM:");
	std::vector<double> all;
	uint64_t delivered = 0;
	uint64_t counted = 0;

	for (paced_camera &c : cams) {
		if (!c.device->join(join_wait)) {
			fprintf(stderr, "clip_bench: a camera did not stop\n");
			return 1;
		}
		c.device->destroy();
		delivered += c.delivered.load();
		counted += c.counted.load();
		all.insert(all.end(), c.lateness_us.begin(), c.lateness_us.end());
	}
	if (started < cams.size()) {
		return 1;
	}
	bench::result("deliveries", static_cast<double>(warmup >= 0 ? counted : delivered));
	bench::result("expected", static_cast<double>(cameras * fps * seconds));
	bench::result("lateness_p50_us", bench::percentile(all, 50));
	bench::result("lateness_p99_us", bench::percentile(all, 99));
	bench::result("lateness_max_us", bench::percentile(all, 100));
	bench::result("cpu_pct", 100.0 * cpu / wall);
	bench::result("rss_per_camera_kib", static_cast<double>(hwm - rss_before) / static_cast<double>(cameras));
	bench::result("rss_total_kib", static_cast<double>(hwm));
	return 0;
}

static int run_discovery(ozra_device_interface *iface, const char *home, long rounds)
{
	long items = 0;
	long snapshots = 0;
	double us = 0;

	setenv("HOME", home, 1);
	for (long r = 0; r < rounds; r++) {
		auto start = bench::Clock::now();
		ozra_host::DiscoveryResultPtr res = ozra_host::run_discovery(iface);

		us += bench::us_between(start, bench::Clock::now());
		for (ozra_discovery_item *i = res ? res->first : nullptr; i != nullptr; i = i->entry.next) {
			items++;
			snapshots += i->jpg != nullptr && i->jpg_size > 0 ? 1 : 0;
		}
	}
	if (items == 0) {
		fprintf(stderr, "clip_bench: discovery found nothing under '%s'\n", home);
		return 1;
	}
	bench::result("files", static_cast<double>(items));
	bench::result("snapshots", static_cast<double>(snapshots));
	bench::result("us_per_file", us / static_cast<double>(items));
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: clip_bench unpaced|paced|discovery FILE|HOME [--module=PATH] [options]\n");
		return 2;
	}

	std::string mode = argv[1];
	std::string module = bench::arg_text(argc, argv, "--module", "modules/clipfeed.so");
	ozra_device_interface *iface = load_demo_interface(module);
	int rc = 2;

	if (iface == nullptr) {
		return 1;
	}
	if (mode == "unpaced") {
		rc = run_unpaced(iface, argv[2], std::clamp(bench::arg_long(argc, argv, "--passes", 10), 1L, max_passes));
	} else if (mode == "paced") {
		rc = run_paced(iface, argv[2], std::clamp(bench::arg_long(argc, argv, "--cameras", 50), 1L, max_cameras),
			       std::clamp(bench::arg_long(argc, argv, "--fps", 30), 1L, 1000L),
			       std::clamp(bench::arg_long(argc, argv, "--seconds", 20), 1L, max_seconds),
			       std::clamp(bench::arg_long(argc, argv, "--warmup", -1), -1L, max_seconds),
			       std::clamp(bench::arg_long(argc, argv, "--start-gap-us", 0), 0L, 1000000L),
			       bench::arg_flag(argc, argv, "--floor"), bench::arg_flag(argc, argv, "--floor-from-file"));
	} else if (mode == "discovery") {
		rc = run_discovery(iface, argv[2], std::clamp(bench::arg_long(argc, argv, "--rounds", 1), 1L, 1000L));
	} else {
		fprintf(stderr, "clip_bench: unknown mode '%s'\n", mode.c_str());
	}
	ozra_host::unload_all_modules();
	return rc;
}
