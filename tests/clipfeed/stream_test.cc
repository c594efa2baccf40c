/*
 * The streaming loop and the frames it hands to the host, through the real loading path: what a
 * frame carries, that the frames of every H.264 clip decode as one elementary stream, stream
 * choice, pacing, rewind, stop and the debug dump.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "clipfeed_test_util.h"

using namespace clipfeed_test;
using namespace std::chrono_literals;

namespace {

class ClipfeedStream : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_NE(demo_interface(), nullptr);
		fds_before_ = open_fd_count();
	}
	void TearDown() override
	{
		ozra_host::fail_allocation_after(-1);
		ozra_host::set_verbose(false);
		ozra_host::set_verbose_sink({});
		EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
	}

private:
	size_t fds_before_ = 0;
};

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
	return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

/* Each frame is the SEI unit of its own time stamp, then the packet from its first slice on. */
TEST_F(ClipfeedStream, FrameIsTimestampSeiThenAnnexBUnit)
{
	ClipInfo info = read_clip(clip_path("h264-aac.mov"));
	ASSERT_EQ(info.packets.size(), 50u);

	PlayOptions opt;
	opt.stop_after = info.packets.size();
	PlayResult r = play(clip_path("h264-aac.mov"), opt);
	ASSERT_EQ(r.init_result, 0);
	ASSERT_EQ(r.frames.size(), info.packets.size());
	EXPECT_TRUE(r.returned);
	EXPECT_EQ(r.start_result, 0);

	for (size_t i = 0; i < r.frames.size(); i++) {
		const CapturedFrame &f = r.frames[i];
		std::vector<uint8_t> sei = expected_sei(f.pts);
		std::vector<uint8_t> unit = expected_annexb(info.packets[i]);
		ASSERT_GE(f.data.size(), sei.size()) << "frame " << i;
		EXPECT_TRUE(std::equal(sei.begin(), sei.end(), f.data.begin())) << "frame " << i;
		EXPECT_EQ(std::vector<uint8_t>(f.data.begin() + (long)sei.size(), f.data.end()), unit)
			<< "frame " << i;
		/* N + 8 + L: the unit, the SEI unit's 8 bytes of framing and its text. */
		EXPECT_EQ(f.data.size(), unit.size() + 8 + sei[6]) << "frame " << i;
		EXPECT_EQ(f.codec, OZRA_CODEC_H264);
		EXPECT_EQ(f.objid, "00c1");
		EXPECT_EQ(f.stream, OZRA_STREAM_FULL);
	}
	/* The first packet of the clip holds x264's SEI in front of the IDR slice: it is left out. */
	EXPECT_LT(expected_annexb(info.packets[0]).size(), info.packets[0].size());
}

/* The configuration is the avcC record's SPS and PPS, shared by reference with every frame. */
TEST_F(ClipfeedStream, CodecConfigSharedByReferenceOutlivesDevice)
{
	ClipInfo info = read_clip(clip_path("h264-aac.mov"));
	long live_before = ozra_host::live_allocations();
	ozra_frame *kept = nullptr;

	PlayOptions opt;
	opt.stop_after = 3;
	opt.on_frame = [&](ozra_frame *frame) {
		if (kept == nullptr) {
			__ao2_ref(frame, +1, "test keeps the first frame", OZRA_CALLER);
			kept = frame;
		}
	};
	PlayResult r = play(clip_path("h264-aac.mov"), opt);
	ASSERT_EQ(r.frames.size(), 3u);
	ASSERT_NE(kept, nullptr);

	std::vector<uint8_t> config = expected_config(info.extradata);
	ASSERT_FALSE(config.empty());
	for (const auto &f : r.frames) {
		EXPECT_EQ(f.config, config);
		EXPECT_EQ(f.config_ptr, r.frames[0].config_ptr) << "the configuration is not copied";
	}
	/* During the first callback: the device's reference and the frame's own. */
	EXPECT_EQ(r.frames[0].config_refs, 2);
	/* Later ones: the kept first frame holds one more. */
	EXPECT_EQ(r.frames[2].config_refs, 3);

	/* The device is gone; the kept frame still holds the configuration alone. */
	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(kept, OZRA_FRAMEDATA_CODEC_CONFIG, &size));
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(std::vector<uint8_t>(data, data + size), config);
	EXPECT_EQ(__ao2_ref(data, 0, "test", OZRA_CALLER), 1);

	__ao2_ref(kept, -1, "test drops the first frame", OZRA_CALLER);
	EXPECT_EQ(ozra_host::live_allocations(), live_before) << "the configuration was not freed";
}

struct DecodeCase {
	const char *clip;
	int width; /* of the stream that plays */
	int height;
};

std::ostream &operator<<(std::ostream &os, const DecodeCase &c)
{
	return os << c.clip;
}

class ClipfeedDecode : public ClipfeedStream, public ::testing::WithParamInterface<DecodeCase> {};

/* Configuration and frames concatenated are an Annex B stream that decodes without an error. */
TEST_P(ClipfeedDecode, FramesDecodeOnePicturePerFrame)
{
	const DecodeCase &c = GetParam();
	ClipInfo info = read_clip(clip_path(c.clip));
	ASSERT_FALSE(info.packets.empty());

	PlayOptions opt;
	opt.stop_after = info.packets.size();
	PlayResult r = play(clip_path(c.clip), opt);
	ASSERT_EQ(r.frames.size(), info.packets.size());
	/* Byte for byte the packets as libavformat hands them out by default, parser and all. */
	for (size_t i = 0; i < r.frames.size(); i++) {
		std::vector<uint8_t> sei = expected_sei(r.frames[i].pts, info.codec);
		ASSERT_GE(r.frames[i].data.size(), sei.size()) << "frame " << i;
		EXPECT_TRUE(std::equal(sei.begin(), sei.end(), r.frames[i].data.begin())) << "frame " << i;
		EXPECT_EQ(std::vector<uint8_t>(r.frames[i].data.begin() + (long)sei.size(), r.frames[i].data.end()),
			expected_annexb(info.packets[i], info.codec))
			<< "frame " << i;
	}

	DecodeResult d = decode_stream(info.codec, concatenate(r.frames));
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_EQ(d.pictures, (int)r.frames.size());
	EXPECT_EQ(d.width, c.width);
	EXPECT_EQ(d.height, c.height);
	/* Picture for picture what libavcodec decodes from the file itself: nothing concealed. */
	EXPECT_EQ(d.sums, reference_sums(info));
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipfeedDecode,
	::testing::Values(DecodeCase{ "h264-aac.mov", 320, 180 },
		DecodeCase{ "h264-slices.mov", 320, 180 }, DecodeCase{ "h264-bframes.mov", 320, 180 },
		DecodeCase{ "two-h264.mov", 320, 180 }, DecodeCase{ "mpeg4-h264.mov", 320, 180 },
		DecodeCase{ "hd-1080p.mov", 1920, 1080 },
		DecodeCase{ "portrait-1080x1920.mov", 1080, 1920 },
		DecodeCase{ "vga-640x480.mov", 640, 480 }, DecodeCase{ "hevc-aac.mov", 320, 180 },
		DecodeCase{ "hevc.mov", 160, 90 }, DecodeCase{ "hevc-slices.mov", 320, 180 },
		DecodeCase{ "rotated-640x360.mov", 640, 360 },
		DecodeCase{ "anamorphic-1440x1080.mov", 1440, 1080 }),
	ClipCaseName());

/* Every slice of a four-slice picture reaches the host behind a start code. */
TEST_F(ClipfeedStream, EverySliceBehindStartCode)
{
	PlayOptions opt;
	opt.stop_after = 5;
	PlayResult r = play(clip_path("h264-slices.mov"), opt);
	ASSERT_EQ(r.frames.size(), 5u);

	for (const auto &f : r.frames) {
		int slices = 0;
		for (size_t i = 0; i + 4 < f.data.size(); i++) {
			if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 0 && f.data[i + 3] == 1) {
				int type = f.data[i + 4] & 0x1f;
				slices += type == 1 || type == 5 ? 1 : 0;
			}
		}
		EXPECT_EQ(slices, 4);
	}
}

/* MJPEG packets go out unchanged, without SEI unit or configuration, and decode. */
TEST_F(ClipfeedStream, MjpegPacketsPlayUnchanged)
{
	ClipInfo info = read_clip(clip_path("mjpeg.mov"));
	ASSERT_EQ(info.codec, AV_CODEC_ID_MJPEG);

	PlayOptions opt;
	opt.stop_after = info.packets.size();
	PlayResult r = play(clip_path("mjpeg.mov"), opt);
	ASSERT_EQ(r.frames.size(), info.packets.size());
	for (size_t i = 0; i < r.frames.size(); i++) {
		EXPECT_EQ(r.frames[i].codec, OZRA_CODEC_MJPG);
		EXPECT_TRUE(r.frames[i].config.empty());
		EXPECT_EQ(r.frames[i].data, info.packets[i]);
	}
	DecodeResult d = decode_stream(AV_CODEC_ID_MJPEG, concatenate(r.frames));
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_EQ(d.pictures, (int)r.frames.size());
	EXPECT_EQ(d.sums, reference_sums(info));
}

struct ChoiceCase {
	const char *clip;
	int start_result;        /* when the loop returns by itself */
	int frames;              /* frames that must arrive (then the test stops the device) */
	const char *notice;      /* a notice that must be logged once, or nullptr for none */
	const char *error;       /* an error that must be logged, or nullptr */
};

std::ostream &operator<<(std::ostream &os, const ChoiceCase &c)
{
	return os << c.clip;
}

class ClipfeedChoice : public ClipfeedStream, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ClipfeedChoice, PicksFirstPlayableVideoStream)
{
	const ChoiceCase &c = GetParam();
	LogCapture log;

	PlayOptions opt;
	opt.stop_after = (size_t)c.frames;
	PlayResult r = play(clip_path(c.clip), opt);
	ASSERT_EQ(r.init_result, 0);
	ASSERT_TRUE(r.returned);
	EXPECT_EQ(r.start_result, c.start_result);
	EXPECT_EQ(r.frames.size(), (size_t)c.frames);
	if (c.notice != nullptr) {
		EXPECT_EQ(log.count_at("NOTICE", c.notice), 1u) << log.text();
	} else {
		EXPECT_EQ(log.count("[NOTICE]"), 0u) << log.text();
	}
	if (c.error != nullptr) {
		EXPECT_EQ(log.count_at("ERROR", c.error + std::string(" in file '") + clip_path(c.clip) + "'"),
			1u)
			<< log.text();
	} else {
		EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
	}
	if (c.frames != 0) {
		DecodeResult d = decode_stream(AV_CODEC_ID_H264, concatenate(r.frames));
		EXPECT_EQ(d.width, 320) << "the first H.264 stream, 320x180, plays";
	}
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipfeedChoice,
	::testing::Values(
		ChoiceCase{ "mpeg4-h264.mov", 0, 10, "Skipping incompatible video codec: mpeg4", nullptr },
		ChoiceCase{ "two-h264.mov", 0, 10, nullptr, nullptr },
		/* H.264 goes before an H.265 stream in front of it, without a notice. */
		ChoiceCase{ "hevc-h264.mov", 0, 10, nullptr, nullptr },
		ChoiceCase{ "h264-aac.mov", 0, 10, nullptr, nullptr },
		ChoiceCase{ "mpeg4.mov", AVERROR_STREAM_NOT_FOUND, 0,
			"Skipping incompatible video codec: mpeg4", "We did not find any known video stream" },
		ChoiceCase{ "audio-only.mov", AVERROR_STREAM_NOT_FOUND, 0, nullptr,
			"We did not find any known video stream" },
		/* An attached picture is no video stream. */
		ChoiceCase{ "cover-art.m4a", AVERROR_STREAM_NOT_FOUND, 0, nullptr,
			"We did not find any known video stream" }),
	ClipCaseName());

/* Opening and set-up say what they do at debug levels 1 and 4, with the header's values. */
TEST_F(ClipfeedStream, SetUpDebugLines)
{
	std::string path = clip_path("h264-aac.mov");
	AVFormatContext *fctx = nullptr;
	char started[1024];

	/* The header as libavformat reads it without a stream-information pass. */
	ASSERT_EQ(avformat_open_input(&fctx, path.c_str(), nullptr, nullptr), 0);
	ASSERT_EQ(fctx->nb_streams, 2u);
	const AVStream *st = fctx->streams[0];
	ASSERT_EQ(st->codecpar->codec_id, AV_CODEC_ID_H264);
	snprintf(started, sizeof(started),
		"Started stream from '%s': %dx%d/h264, time base:%d/%d, extradata: %d (fps: 25)",
		path.c_str(), st->codecpar->width, st->codecpar->height, st->time_base.num,
		st->time_base.den, st->codecpar->extradata_size);
	avformat_close_input(&fctx);

	ozra_host::set_module_debug("clipfeed", 4);
	LogCapture log;
	PlayOptions opt;
	opt.framerate = "25";
	opt.stop_after = 1;
	PlayResult r = play(path, opt);
	ozra_host::set_module_debug("clipfeed", 0);
	ASSERT_EQ(r.frames.size(), 1u);

	for (const std::string &line : { "Opening file: " + path, "File opened " + path,
		     std::string(started) }) {
		EXPECT_EQ(log.count_at("DEBUG", line), 1u) << line << "\n" << log.text();
	}
}

/* A video stream without a single packet ends the loop after one pass instead of spinning. */
TEST_F(ClipfeedStream, PassWithoutVideoPacketEndsLoop)
{
	LogCapture log;
	std::string path = clip_path("no-video-packets.mov");

	PlayResult r = play(path, PlayOptions{});
	ASSERT_EQ(r.init_result, 0);
	ASSERT_TRUE(r.returned);
	EXPECT_EQ(r.start_result, 0);
	EXPECT_TRUE(r.frames.empty());
	EXPECT_TRUE(log.contains("No video packet in a whole pass of file '" + path + "'"))
		<< log.text();
}

/* A clip cut inside its media data plays what is there; its end is a read error or a rewind. */
TEST_F(ClipfeedStream, TruncatedFilePlaysWhatIsThere)
{
	LogCapture log;
	ClipInfo whole = read_clip(clip_path("h264-aac.mov"));

	PlayOptions opt;
	opt.stop_after = 60;
	PlayResult r = play(clip_path("truncated.mov"), opt);
	ASSERT_EQ(r.init_result, 0);
	ASSERT_TRUE(r.returned);
	EXPECT_EQ(r.start_result, 0);
	ASSERT_FALSE(r.frames.empty());
	auto unit_of = [&](size_t i) {
		std::vector<uint8_t> sei = expected_sei(r.frames[i].pts);
		return std::vector<uint8_t>(r.frames[i].data.begin() + (long)sei.size(),
			r.frames[i].data.end());
	};
	/* The frames that arrive are those of the whole clip, up to the cut... */
	for (size_t i = 0; i < r.frames.size() && i < 20; i++) {
		EXPECT_EQ(unit_of(i), expected_annexb(whole.packets[i])) << "frame " << i;
	}
	/* ...and the end of what is there leads back to the start. */
	ASSERT_EQ(r.frames.size(), 60u);
	size_t again = 1;
	while (again < r.frames.size() && unit_of(again) != expected_annexb(whole.packets[0])) {
		again++;
	}
	EXPECT_GT(again, 20u);
	EXPECT_LT(again, whole.packets.size()) << "no rewind at the cut";
}

/* At the end of the file the loop rewinds and delivers the same units again, time going on. */
TEST_F(ClipfeedStream, RewindAtEndContinuesDelivery)
{
	ClipInfo info = read_clip(clip_path("h264-aac.mov"));
	size_t n = info.packets.size();

	ozra_host::set_module_debug("clipfeed", 8);
	LogCapture log;
	PlayOptions opt;
	opt.stop_after = 2 * n + 5;
	PlayResult r = play(clip_path("h264-aac.mov"), opt);
	ozra_host::set_module_debug("clipfeed", 0);
	ASSERT_EQ(r.frames.size(), 2 * n + 5);

	for (size_t i = 0; i < r.frames.size(); i++) {
		std::vector<uint8_t> sei = expected_sei(r.frames[i].pts);
		EXPECT_EQ(std::vector<uint8_t>(r.frames[i].data.begin() + (long)sei.size(),
				  r.frames[i].data.end()),
			expected_annexb(info.packets[i % n]))
			<< "frame " << i;
		if (i > 0) {
			EXPECT_GE(ozra_tvdiff_us(r.frames[i].pts, r.frames[i - 1].pts), 0) << "frame " << i;
		}
	}
	EXPECT_EQ(log.count("EOF!"), 2u) << log.text();

	DecodeResult d = decode_stream(AV_CODEC_ID_H264, concatenate(r.frames));
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_EQ(d.pictures, (int)r.frames.size());
}

struct PaceCase {
	const char *framerate;
	double interval_ms; /* 0: no pacing */
};

std::ostream &operator<<(std::ostream &os, const PaceCase &c)
{
	return os << c.framerate;
}

class ClipfeedPace : public ClipfeedStream, public ::testing::WithParamInterface<PaceCase> {};

/*
 * The first two frames go out back to back, then one per interval on an absolute schedule that
 * starts a little after start is called: frame k (k >= 2) never before (k - 1) intervals from
 * that call. The upper bounds are generous (a loaded machine sleeps long); precision is
 * measured by the benchmark.
 */
TEST_P(ClipfeedPace, FramesFollowSchedule)
{
	const PaceCase &c = GetParam();
	const size_t n = 8;

	PlayOptions opt;
	opt.framerate = c.framerate;
	opt.stop_after = n;
	PlayResult r = play(clip_path("h264-aac.mov"), opt);
	ASSERT_EQ(r.frames.size(), n);

	EXPECT_LT(ms_between(r.frames[0].at, r.frames[1].at), 20.0)
		<< "the first two frames are back to back";
	for (size_t k = 2; k < n; k++) {
		double slot = (double)(k - 1) * c.interval_ms;
		double at = ms_between(r.started_at, r.frames[k].at);
		EXPECT_GE(at, slot - 1.0) << "frame " << k << " before its slot";
		EXPECT_LE(at, slot + 150.0) << "frame " << k << " long after its slot";
	}
	if (c.interval_ms == 0) {
		EXPECT_LT(ms_between(r.started_at, r.frames[n - 1].at), 150.0) << "no pacing";
	}
}

INSTANTIATE_TEST_SUITE_P(Rates, ClipfeedPace,
	::testing::Values(PaceCase{ "25", 40.0 }, PaceCase{ "30", 33.333 }, PaceCase{ "0", 0.0 }),
	[](const ::testing::TestParamInfo<PaceCase> &p) {
		return std::string("framerate_") + p.param.framerate;
	});

/* A stop while the loop sleeps ends it after the sleep, without another frame. */
TEST_F(ClipfeedStream, StopFromOtherThreadDuringSleep)
{
	ozra_host::Device dev(demo_interface(),
		ozra_host::make_category({ { "DEVIP", clip_path("h264-aac.mov") }, { "FRAMERATE", "1" } }),
		"00c2");
	std::atomic<int> frames{0};

	ASSERT_EQ(dev.init(), 0);
	dev.set_frame_handler([&](ozra_frame *) { frames++; });
	ASSERT_EQ(dev.start(), 0);
	/* Frames 1 and 2 go out at once; then the loop sleeps a second before the third. */
	for (int i = 0; i < 200 && frames.load() < 2; i++) {
		std::this_thread::sleep_for(5ms);
	}
	ASSERT_EQ(frames.load(), 2);
	std::this_thread::sleep_for(100ms);
	dev.stop();
	ASSERT_TRUE(dev.join(3000ms));
	EXPECT_EQ(dev.start_result(), 0);
	EXPECT_EQ(frames.load(), 2);
	dev.destroy();
}

/* While debugging, each frame gives one verbose text of two lines of at most 80 bytes each. */
TEST_F(ClipfeedStream, DebugDumpSwitchedFromOtherThread)
{
	std::mutex lock;
	std::vector<std::string> dumps;
	std::atomic<int> frames{0};

	ozra_host::set_verbose(true);
	ozra_host::set_verbose_sink([&](std::string_view text) {
		std::lock_guard<std::mutex> guard(lock);
		dumps.emplace_back(text);
	});
	ozra_host::Device dev(demo_interface(),
		ozra_host::make_category({ { "DEVIP", clip_path("h264-aac.mov") }, { "FRAMERATE", "200" } }),
		"00c3");
	ASSERT_EQ(dev.init(), 0);
	dev.set_frame_handler([&](ozra_frame *) { frames++; });
	ASSERT_EQ(dev.start(), 0);

	auto wait_frames = [&](int n) {
		for (int i = 0; i < 400 && frames.load() < n; i++) {
			std::this_thread::sleep_for(5ms);
		}
	};
	wait_frames(5);
	EXPECT_EQ(dev.control_debug(true), 0);
	int on_at = frames.load();
	wait_frames(on_at + 10);
	EXPECT_EQ(dev.control_debug(false), 0);
	std::this_thread::sleep_for(50ms);
	size_t dumped;
	{
		std::lock_guard<std::mutex> guard(lock);
		dumped = dumps.size();
	}
	int off_at = frames.load();
	wait_frames(off_at + 10);
	dev.stop();
	ASSERT_TRUE(dev.join(3000ms));
	dev.destroy();

	std::lock_guard<std::mutex> guard(lock);
	EXPECT_GE(dumped, 9u);
	EXPECT_LE(dumps.size(), dumped + 1) << "the dump went on after debug was switched off";
	for (const auto &text : dumps) {
		EXPECT_NE(text.find("[00c3]["), std::string::npos) << text;
		size_t in = text.find("IN: ");
		size_t out = text.find("OUT: ");
		ASSERT_NE(in, std::string::npos) << text;
		ASSERT_NE(out, std::string::npos) << text;
		std::string in_line = text.substr(in, text.find('\n', in) - in);
		std::string out_line = text.substr(out, text.find('\n', out) - out);
		auto bytes = [](const std::string &line) {
			std::string data = line.substr(line.find("data: ") + 6);
			return std::count(data.begin(), data.end(), ' ');
		};
		EXPECT_LE(bytes(in_line), 80) << in_line;
		EXPECT_LE(bytes(out_line), 80) << out_line;
		EXPECT_NE(out_line.find("data: 00 00 00 01 "), std::string::npos) << out_line;
	}
}

/* Frames kept by the host and released on another thread give their references back. */
TEST_F(ClipfeedStream, FramesReleasedOnOtherThread)
{
	long live_before = ozra_host::live_allocations();
	std::mutex lock;
	std::vector<ozra_frame *> kept;
	std::atomic<bool> done{false};

	std::thread releaser([&] {
		for (int i = 0; i < 2000; i++) {
			std::vector<ozra_frame *> batch;
			{
				std::lock_guard<std::mutex> guard(lock);
				batch.swap(kept);
			}
			for (ozra_frame *f : batch) {
				__ao2_ref(f, -1, "test releases a frame", OZRA_CALLER);
			}
			if (done.load() && batch.empty()) {
				return;
			}
			std::this_thread::sleep_for(1ms);
		}
	});

	PlayOptions opt;
	opt.stop_after = 200;
	opt.on_frame = [&](ozra_frame *frame) {
		__ao2_ref(frame, +1, "test keeps a frame", OZRA_CALLER);
		std::lock_guard<std::mutex> guard(lock);
		kept.push_back(frame);
	};
	PlayResult r = play(clip_path("h264-aac.mov"), opt);
	done = true;
	releaser.join();
	{
		std::lock_guard<std::mutex> guard(lock);
		for (ozra_frame *f : kept) {
			__ao2_ref(f, -1, "test releases a frame", OZRA_CALLER);
		}
	}
	EXPECT_EQ(r.frames.size(), 200u);
	EXPECT_EQ(ozra_host::live_allocations(), live_before);
}

/* A frame that cannot be allocated is skipped; the loop goes on with the next packet. */
TEST_F(ClipfeedStream, AllocationFailureSkipsOneFrame)
{
	ClipInfo info = read_clip(clip_path("h264-aac.mov"));

	PlayOptions opt;
	opt.stop_after = 6;
	opt.on_frame = [&](ozra_frame *) {
		static int calls = 0;
		if (++calls == 3) {
			ozra_host::fail_allocation_after(1); /* the next frame's allocation */
		}
	};
	PlayResult r = play(clip_path("h264-aac.mov"), opt);
	ASSERT_EQ(r.frames.size(), 6u);

	const size_t packet_of[] = { 0, 1, 2, 4, 5, 6 };
	for (size_t i = 0; i < r.frames.size(); i++) {
		std::vector<uint8_t> sei = expected_sei(r.frames[i].pts);
		EXPECT_EQ(std::vector<uint8_t>(r.frames[i].data.begin() + (long)sei.size(),
				  r.frames[i].data.end()),
			expected_annexb(info.packets[packet_of[i]]))
			<< "frame " << i;
	}
}

struct PassCase {
	const char *clip;
	const char *warning;    /* a warning logged once per pass, or nullptr for none */
	size_t warnings;        /* lines that contain it over the three passes */
};

std::ostream &operator<<(std::ostream &os, const PassCase &c)
{
	return os << c.clip;
}

class ClipfeedPasses : public ClipfeedStream, public ::testing::WithParamInterface<PassCase> {};

/*
 * Three passes over the file deliver the same frames, packet for packet the file's playable
 * packets in file order, and the whole decodes without an error, one picture per frame.
 */
TEST_P(ClipfeedPasses, EveryPassDeliversTheSameFrames)
{
	const PassCase &c = GetParam();
	ClipInfo info = read_clip(clip_path(c.clip));
	std::vector<std::vector<uint8_t>> units;
	const bool mjpeg = info.codec == AV_CODEC_ID_MJPEG;
	for (const auto &p : info.packets) {
		std::vector<uint8_t> u = mjpeg ? p : expected_unit(p, info.codec);
		if (!u.empty()) {
			units.push_back(u);
		}
	}
	ASSERT_FALSE(units.empty());
	LogCapture log;

	PlayOptions opt;
	opt.stop_after = 3 * units.size();
	PlayResult r = play(clip_path(c.clip), opt);
	ASSERT_EQ(r.init_result, 0);
	ASSERT_EQ(r.frames.size(), 3 * units.size()) << log.text();
	for (size_t i = 0; i < r.frames.size(); i++) {
		std::vector<uint8_t> sei = mjpeg ? std::vector<uint8_t>{} : expected_sei(r.frames[i].pts, info.codec);
		ASSERT_TRUE(std::equal(sei.begin(), sei.end(), r.frames[i].data.begin()))
			<< "frame " << i;
		ASSERT_EQ(std::vector<uint8_t>(r.frames[i].data.begin() + (long)sei.size(),
				  r.frames[i].data.end()),
			units[i % units.size()])
			<< "frame " << i << " of pass " << i / units.size();
	}
	EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
	if (c.warning != nullptr) {
		EXPECT_EQ(log.count(c.warning), c.warnings) << log.text();
	} else {
		EXPECT_EQ(log.count("[WARNING]"), 0u) << log.text();
	}

	DecodeResult d = decode_stream(info.codec, concatenate(r.frames));
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_EQ(d.pictures, (int)r.frames.size());
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipfeedPasses,
	::testing::Values(PassCase{ "trimmed.mov", nullptr, 0 },
		PassCase{ "h264-bframes.mov", nullptr, 0 }, PassCase{ "h264-slices.mov", nullptr, 0 },
		/* The first bad packet described, then the count of the first pass; later passes that
		 * leave out as many say nothing. */
		PassCase{ "bad-packets.mov", "Skipp", 2 }, PassCase{ "start-codes.mov", nullptr, 0 },
		PassCase{ "hevc-aac.mov", nullptr, 0 }, PassCase{ "hevc-slices.mov", nullptr, 0 },
		/* Parameter sets in the stream: a change of size at the join, none in the record. */
		PassCase{ "joined-h264.mov", "Parameter sets of file", 1 },
		PassCase{ "joined-hevc.mov", "Parameter sets of file", 1 }, PassCase{ "avc3.mp4", nullptr, 0 },
		/* Containers other than QuickTime's. */
		PassCase{ "h264-aac.ts", nullptr, 0 }, PassCase{ "hevc.ts", nullptr, 0 },
		PassCase{ "h264.avi", nullptr, 0 }, PassCase{ "mjpeg.avi", nullptr, 0 },
		PassCase{ "h264.flv", nullptr, 0 }, PassCase{ "h264-ps.mpg", nullptr, 0 },
		PassCase{ "raw.h264", nullptr, 0 }, PassCase{ "raw.h265", nullptr, 0 },
		PassCase{ "h264-30fps.mkv", nullptr, 0 },
		PassCase{ "h264-no-default-duration.mkv", nullptr, 0 }),
	ClipCaseName());

struct OpenGopCase {
	const char *clip;
	size_t left_out; /* pictures each pass after the first leaves out */
};

std::ostream &operator<<(std::ostream &os, const OpenGopCase &c)
{
	return os << c.clip;
}

class ClipfeedOpenGop : public ClipfeedStream, public ::testing::WithParamInterface<OpenGopCase> {};

/*
 * A clip cut at an open-GOP random access point: the first pass goes out whole; every pass after
 * it leaves out the leading pictures, which would be decoded from the end of the pass before, and
 * decodes to the same pictures as the first, in order, without an error of its own (the first
 * pass's leading pictures lack their references in any decoder).
 */
TEST_P(ClipfeedOpenGop, PassesAfterTheFirstDecodeAsTheFirst)
{
	const OpenGopCase &c = GetParam();
	ClipInfo info = read_clip(clip_path(c.clip));
	const size_t first = info.packets.size();
	ASSERT_GT(first, c.left_out);
	LogCapture log;

	PlayOptions opt;
	opt.stop_after = first + 2 * (first - c.left_out);
	PlayResult r = play(clip_path(c.clip), opt);
	ASSERT_EQ(r.init_result, 0);
	ASSERT_EQ(r.frames.size(), opt.stop_after) << log.text();
	EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
	EXPECT_EQ(log.count("leave out " + std::to_string(c.left_out) + " pictures"), 1u) << log.text();

	/* The later passes come out of the decoder picture for picture, the same each time; the
	 * first pass's pictures are among them, in the same order. */
	const size_t later = first - c.left_out;
	std::vector<CapturedFrame> pass1(r.frames.begin(), r.frames.begin() + (long)first);
	DecodeResult alone = decode_stream(info.codec, concatenate(pass1));
	DecodeResult all = decode_stream(info.codec, concatenate(r.frames));
	EXPECT_EQ(all.errors, alone.errors) << all.messages;
	ASSERT_EQ(all.sums.size(), alone.sums.size() + 2 * later) << all.messages;
	std::vector<uint64_t> second(all.sums.end() - 2 * (long)later, all.sums.end() - (long)later);
	std::vector<uint64_t> third(all.sums.end() - (long)later, all.sums.end());
	EXPECT_EQ(second, third);
	std::vector<uint64_t> firsts(all.sums.begin(), all.sums.end() - 2 * (long)later);
	EXPECT_EQ(firsts, alone.sums);
	auto at = second.begin();
	for (uint64_t sum : firsts) {
		at = std::find(at, second.end(), sum);
		ASSERT_NE(at, second.end()) << "a picture of the first pass is not among the later ones";
	}
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipfeedOpenGop,
	::testing::Values(OpenGopCase{ "open-gop-h264.mov", 2 }, OpenGopCase{ "open-gop-h264.ts", 2 },
		OpenGopCase{ "open-gop-hevc.mov", 3 }, OpenGopCase{ "open-gop-hevc.ts", 3 },
		/* No IDR and three reference frames: decoders show pictures from the recovery point
		 * message on, which the frames keep. */
		OpenGopCase{ "open-gop-refs-h264.mov", 2 }),
	ClipCaseName());

/*
 * The packet without a slice is described once, with its cause, and counted once; the one whose
 * first length field runs past its end but starts with its slice is played.
 */
TEST_F(ClipfeedStream, BadPacketsSkippedWithWarnings)
{
	std::string path = clip_path("bad-packets.mov");
	ClipInfo info = read_clip(path);
	ASSERT_EQ(info.packets.size(), 75u);
	LogCapture log;

	PlayOptions opt;
	opt.stop_after = 2 * 74 + 1;
	PlayResult r = play(path, opt);
	ASSERT_EQ(r.frames.size(), opt.stop_after);
	std::string first = "Skipping a video packet of " + std::to_string(info.packets[49].size())
		+ " bytes at byte ";
	EXPECT_EQ(log.count(first), 1u) << log.text();
	EXPECT_EQ(log.count("of file '" + path + "': it holds no slice"), 1u) << log.text();
	EXPECT_EQ(log.count_at("WARNING", "Skipped 1 of 75 video packets in a pass of file '" + path + "'"),
		1u)
		<< log.text();
	EXPECT_EQ(log.count("[WARNING]"), 2u) << log.text();
}

/* Packets with start codes in place of length fields go out as they are, said once. */
TEST_F(ClipfeedStream, StartCodePacketsNotedOnce)
{
	std::string path = clip_path("start-codes.mov");
	LogCapture log;

	PlayOptions opt;
	opt.stop_after = 60;
	PlayResult r = play(path, opt);
	ASSERT_EQ(r.frames.size(), 60u);
	EXPECT_EQ(log.count_at("NOTICE", "Packets of file '" + path
			+ "' carry start codes in place of length fields: they go out as they are"),
		1u)
		<< log.text();
}

/*
 * A negative FRAMERATE, a ratio over 0 or text that is not a number is refused when the loop
 * starts: -1, nothing delivered.
 */
TEST_F(ClipfeedStream, RefusedFramerateEndsLoop)
{
	for (const char *rate : { "-5", "-29.97", "30/0", "twenty-five", "2S" }) {
		LogCapture log;
		PlayOptions opt;
		opt.framerate = rate;
		PlayResult r = play(clip_path("h264-aac.mov"), opt);
		ASSERT_EQ(r.init_result, 0);
		ASSERT_TRUE(r.returned);
		EXPECT_EQ(r.start_result, -1) << rate;
		EXPECT_TRUE(r.frames.empty()) << rate;
		EXPECT_EQ(log.count(std::string("[ERROR]")), 1u) << log.text();
		EXPECT_TRUE(log.contains(std::string("Invalid FRAMERATE '") + rate + "' for file '"))
			<< log.text();
	}
}

struct TimingCase {
	const char *clip;
	const char *framerate;
};

std::ostream &operator<<(std::ostream &os, const TimingCase &c)
{
	return os << c.clip << " at " << c.framerate;
}

class ClipfeedTiming : public ClipfeedStream, public ::testing::WithParamInterface<TimingCase> {};

/*
 * A fractional rate paces at its own interval, and "file" at the file's time stamps, across the
 * rewind: no frame goes out before its slot, and the run as a whole takes the time its slots
 * take (within 3 % below, which a schedule that runs fast would break, and a generous margin
 * above for a loaded machine).
 */
TEST_P(ClipfeedTiming, FramesFollowTheRateOrTheFile)
{
	const TimingCase &c = GetParam();
	ClipInfo info = read_clip(clip_path(c.clip));
	const size_t n = info.packets.size();
	ASSERT_GT(n, 10u);
	const size_t frames = n + 6; /* into the second pass */

	std::vector<double> slot_ms(frames);
	const double pass_ms = (info.time_us[n - 1] + info.duration_us[n - 1] - info.time_us[0]) / 1000.0;
	for (size_t k = 0; k < frames; k++) {
		if (std::string(c.framerate) == "file") {
			slot_ms[k] = (double)(k / n) * pass_ms + (info.time_us[k % n] - info.time_us[0]) / 1000.0;
		} else {
			/* The first two frames back to back, then one per 1001/30 ms. */
			slot_ms[k] = k == 0 ? 0.0 : (double)(k - 1) * 1001.0 / 30.0;
		}
	}

	PlayOptions opt;
	opt.framerate = c.framerate;
	opt.stop_after = frames;
	PlayResult r = play(clip_path(c.clip), opt);
	ASSERT_EQ(r.frames.size(), frames);

	for (size_t k = 1; k < frames; k++) {
		double at = ms_between(r.frames[0].at, r.frames[k].at);
		EXPECT_GE(at, slot_ms[k] - slot_ms[0] - 2.0) << "frame " << k << " before its slot";
	}
	double ran = ms_between(r.frames[1].at, r.frames[frames - 1].at);
	double planned = slot_ms[frames - 1] - slot_ms[1];
	EXPECT_GE(ran / planned, 0.97) << ran << " ms for " << planned << " ms of slots";
	EXPECT_LE(ran / planned, 1.15) << ran << " ms for " << planned << " ms of slots";
}

INSTANTIATE_TEST_SUITE_P(Rates, ClipfeedTiming,
	::testing::Values(TimingCase{ "ntsc-29.97.mov", "29.97" },
		TimingCase{ "ntsc-29.97.mov", "30000/1001" }, TimingCase{ "ntsc-29.97.mov", "file" },
		TimingCase{ "variable-rate.mov", "file" },
		/* Matroska without DefaultDuration, 25 then 5 frames a second: the steps come from
		 * the blocks' time stamps, not from a rate guessed from the first. */
		TimingCase{ "h264-no-default-duration.mkv", "file" }),
	[](const ::testing::TestParamInfo<TimingCase> &p) {
		std::string clip = p.param.clip;
		std::string name = clip.substr(0, clip.rfind('.')) + "_" + p.param.framerate;
		for (char &ch : name) {
			ch = isalnum((unsigned char)ch) ? ch : '_';
		}
		return name;
	});

/*
 * H.265 frames: codec OZRA_CODEC_HEVC, the hvcC record's VPS, SPS and PPS as the configuration,
 * and every VCL unit of a four-slice picture behind a start code.
 */
TEST_F(ClipfeedStream, HevcFramesAndConfiguration)
{
	ClipInfo info = read_clip(clip_path("hevc-slices.mov"));
	ASSERT_GE(info.packets.size(), 5u);
	PlayOptions opt;
	opt.stop_after = 5;
	PlayResult r = play(clip_path("hevc-slices.mov"), opt);
	ASSERT_EQ(r.frames.size(), 5u);

	auto types = [](const std::vector<uint8_t> &b) {
		std::vector<int> t;
		for (size_t i = 0; i + 4 < b.size(); i++) {
			if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
				t.push_back((b[i + 4] >> 1) & 0x3f);
			}
		}
		return t;
	};
	EXPECT_EQ(types(r.frames[0].config), (std::vector<int>{ 32, 33, 34 }));
	for (size_t i = 0; i < r.frames.size(); i++) {
		const CapturedFrame &f = r.frames[i];
		EXPECT_EQ(f.codec, OZRA_CODEC_HEVC);
		std::vector<int> t = types(f.data);
		ASSERT_FALSE(t.empty());
		EXPECT_EQ(t[0], 39) << "the timestamp unit, a prefix SEI, first";
		/* As many VCL units as the packet holds (180 lines are 3 rows of CTUs: 3 slices). */
		size_t vcl = 0;
		for (size_t pos = 0; pos + 5 <= info.packets[i].size();) {
			const std::vector<uint8_t> &p = info.packets[i];
			vcl += ((p[pos + 4] >> 1) & 0x3f) <= 31 ? 1 : 0;
			pos += 4 + ((size_t)p[pos] << 24 | (size_t)p[pos + 1] << 16 | (size_t)p[pos + 2] << 8 | p[pos + 3]);
		}
		EXPECT_GE(vcl, 3u);
		EXPECT_EQ((size_t)std::count_if(t.begin(), t.end(), [](int type) { return type <= 31; }), vcl);
	}
}
