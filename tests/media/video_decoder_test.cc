/*
 * The video decoder: codecs it accepts, H.264 frames as the camera builds
 * them (time stamp SEI unit in front, parameter sets attached), changes of
 * configuration, bad input, rates, and who owns the pictures.
 */
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "host_api.h"
#include "log_capture.h"
#include "media_test_util.h"
#include "ozra/ozra.h"

namespace {

using namespace media_test;

constexpr int EAGAIN_RESULT = -11; /* AVERROR(EAGAIN): no picture yet */

class VideoDecoder : public HostAllocationsTest {
protected:
	void TearDown() override
	{
		log_.reset();
		HostAllocationsTest::TearDown();
	}

	/* Collects the host's log lines from here to the end of the test. */
	void capture_errors() { log_ = std::make_unique<ozra_test::LogCapture>(); }
	/* The error lines collected so far. */
	size_t errors() const { return log_ != nullptr ? log_->count(__OZRA_LOG_ERROR, "") : 0; }
	std::unique_ptr<ozra_test::LogCapture> log_;
};

/* Luma PSNR of a decoded fixture picture against the fixture's pattern for frame n. */
double fixture_psnr(const AVFrame *picture, int n)
{
	std::vector<double> expect;

	for (int y = 0; y < picture->height; y++) {
		for (int x = 0; x < picture->width; x++) {
			expect.push_back(fixture_pattern(0, x, y, n));
		}
	}
	return psnr(plane_of(picture, 0, picture->width, picture->height), expect);
}

struct create_case {
	ozra_codec codec;
	bool accepted;
};

class VideoDecoderCreate : public VideoDecoder, public ::testing::WithParamInterface<create_case> {};

TEST_P(VideoDecoderCreate, AcceptsTheVideoCodecsItHas)
{
	const create_case &c = GetParam();

	capture_errors();
	decoder_ptr dec(ozra_video_decoder_create("00a1", c.codec, OZRA_DECODER_RATE_FULL, 3, 0));

	EXPECT_EQ(dec != nullptr, c.accepted);
	EXPECT_EQ(errors() == 0, c.accepted) << "a refused codec is logged as an error";
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderCreate,
	::testing::Values(create_case{OZRA_CODEC_H264, true}, create_case{OZRA_CODEC_MJPG, true},
		create_case{OZRA_CODEC_LOWRES_MJPG, true}, create_case{OZRA_CODEC_HEVC, true},
		create_case{OZRA_CODEC_M4V, true}, create_case{OZRA_CODEC_UNKNOWN, false},
		create_case{OZRA_CODEC_AAC, false}, create_case{OZRA_CODEC_LATEST, false},
		create_case{static_cast<ozra_codec>(2), false}, create_case{static_cast<ozra_codec>(5), false}));

TEST_F(VideoDecoder, BadRateIsRefused)
{
	capture_errors();
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264,
		static_cast<ozra_decoder_rate>(3), 0, 0));

	EXPECT_EQ(dec, nullptr);
	EXPECT_EQ(errors(), 1u);
}

/* Discovery's probe waits for the first picture: it must come from the first frame. */
TEST_F(VideoDecoder, CameraFramesGiveEachPictureAtOnce)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));

	ASSERT_EQ(clip.access.size(), 5u);
	ASSERT_FALSE(clip.config.empty());
	ASSERT_NE(dec, nullptr);
	for (size_t i = 0; i < clip.access.size(); i++) {
		timeval pts = {1700000000, static_cast<suseconds_t>(40000 * i)};
		frame_ptr frame = make_camera_frame(clip, i, pts);

		ASSERT_NE(frame, nullptr);
		ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0) << "frame " << i;

		const AVFrame *picture = decoded_picture(frame.get());

		ASSERT_NE(picture, nullptr) << "frame " << i;
		EXPECT_EQ(picture->width, 64);
		EXPECT_EQ(picture->height, 64);
		EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
		EXPECT_EQ(picture->pts, 1700000000LL * 1000000 + 40000 * static_cast<long long>(i))
			<< "pictures carry their frame's time stamp in microseconds";
		EXPECT_GT(fixture_psnr(picture, static_cast<int>(i)), 40.0) << "frame " << i;
	}
}

/*
 * The camera's SEI unit has no UUID and a ';' in place of the trailing bits:
 * the decoder must pass over it without an error and give the same pictures.
 */
TEST_F(VideoDecoder, CameraTimestampSeiChangesNothing)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr with_sei(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	decoder_ptr without(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	av_error_capture av_errors;

	/* Texts of 16 characters (the shortest the camera makes) up to 34. */
	const timeval stamps[] = {{0, 0}, {1700000000, 5000}, {1700000000, 7}, {1, 999999},
		{INT64_MAX, 0}};

	ASSERT_NE(with_sei, nullptr);
	ASSERT_NE(without, nullptr);
	ASSERT_EQ(std::size(stamps), clip.access.size());
	for (size_t i = 0; i < clip.access.size(); i++) {
		frame_ptr a = make_camera_frame(clip, i, stamps[i]);
		frame_ptr b = make_encoded_frame(clip.access[i], &clip.config, OZRA_CODEC_H264);

		ASSERT_GE(ozra_video_decoder_decode(with_sei.get(), a.get()), 0);
		ASSERT_GE(ozra_video_decoder_decode(without.get(), b.get()), 0);

		const AVFrame *pa = decoded_picture(a.get());
		const AVFrame *pb = decoded_picture(b.get());

		ASSERT_NE(pa, nullptr);
		ASSERT_NE(pb, nullptr);
		for (int plane = 0; plane < 3; plane++) {
			int w = plane == 0 ? 64 : 32;

			EXPECT_EQ(plane_of(pa, plane, w, w), plane_of(pb, plane, w, w)) << "frame " << i;
		}
	}
	EXPECT_EQ(av_errors.count(), 0) << "FFmpeg reported errors";
}

/* Without parameter sets nothing decodes; the first frame that carries them decodes. */
TEST_F(VideoDecoder, ConfigurationIsTakenFromTheFrame)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 0, 0));

	ASSERT_NE(dec, nullptr);
	{
		frame_ptr bare = make_camera_frame(clip, 0, timeval{1, 0}, false);
		int r = ozra_video_decoder_decode(dec.get(), bare.get());

		EXPECT_TRUE(r < 0) << r;
		EXPECT_EQ(decoded_picture(bare.get()), nullptr);
	}
	for (size_t i = 0; i < 2; i++) {
		frame_ptr frame = make_camera_frame(clip, i, timeval{2, 0});

		ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0) << "frame " << i;
		EXPECT_NE(decoded_picture(frame.get()), nullptr) << "frame " << i;
	}
}

/* A frame with a different configuration (here another size) switches the decoder over. */
TEST_F(VideoDecoder, ChangedConfigurationTakesEffect)
{
	h264_clip first = load_h264_clip("h264-baseline-64x64.h264");
	h264_clip second = load_h264_clip("h264-bframes-48x32.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));

	ASSERT_NE(dec, nullptr);
	ASSERT_GE(second.access.size(), 2u);
	{
		frame_ptr frame = make_camera_frame(first, 0, timeval{1, 0});

		ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0);
		ASSERT_NE(decoded_picture(frame.get()), nullptr);
		EXPECT_EQ(decoded_picture(frame.get())->width, 64);
	}
	/* The second stream reorders by one picture: its first comes with its second frame. */
	const AVFrame *picture = nullptr;
	frame_ptr frame;

	for (size_t i = 0; i < 2 && picture == nullptr; i++) {
		frame = make_camera_frame(second, i, timeval{2, static_cast<suseconds_t>(i)});
		ASSERT_NE(frame, nullptr);

		int r = ozra_video_decoder_decode(dec.get(), frame.get());

		EXPECT_TRUE(r >= 0 || r == EAGAIN_RESULT) << r;
		picture = decoded_picture(frame.get());
	}
	ASSERT_NE(picture, nullptr);
	EXPECT_EQ(picture->width, 48);
	EXPECT_EQ(picture->height, 32);
	EXPECT_GT(fixture_psnr(picture, 0), 40.0);
}

struct reorder_case {
	const char *name;
	const char *fixture;
	ozra_codec codec;
	bool mpeg4; /* an MPEG-4 Visual elementary stream, else H.264 Annex B */
};

class VideoDecoderReorder : public VideoDecoder, public ::testing::WithParamInterface<reorder_case> {};

/*
 * Streams with B-frames (decoding order I P B B P B B P): pictures come out
 * in display order, each brighter than the one before, the first by the
 * second frame, and only the depth of one picture is held back.
 */
TEST_P(VideoDecoderReorder, BFramePicturesComeInDisplayOrder)
{
	const reorder_case &c = GetParam();
	h264_clip clip = c.mpeg4 ? load_mpeg4_clip(c.fixture) : load_h264_clip(c.fixture);
	decoder_ptr dec(ozra_video_decoder_create(nullptr, c.codec, OZRA_DECODER_RATE_FULL, 3, 0));
	std::vector<int64_t> order;
	std::vector<double> brightness;

	ASSERT_EQ(clip.access.size(), 8u);
	ASSERT_NE(dec, nullptr);
	for (size_t i = 0; i < clip.access.size(); i++) {
		timeval pts = {0, static_cast<suseconds_t>(i)};
		frame_ptr frame = c.mpeg4 ? make_encoded_frame(clip.access[i], &clip.config, c.codec, pts)
					  : make_camera_frame(clip, i, pts);
		int r = ozra_video_decoder_decode(dec.get(), frame.get());

		if (r < 0) {
			EXPECT_EQ(r, EAGAIN_RESULT) << "frame " << i;
			EXPECT_EQ(decoded_picture(frame.get()), nullptr);
			continue;
		}
		ASSERT_NE(decoded_picture(frame.get()), nullptr);
		order.push_back(decoded_picture(frame.get())->pts);
		brightness.push_back(mean_luma(decoded_picture(frame.get())));
		EXPECT_GE(order.size(), i) << "the first picture came later than the second frame";
	}
	/* Decoding order I0 P3 B1 B2 P6 B4 B5 P7: the last P stays in the decoder. */
	EXPECT_EQ(order, (std::vector<int64_t>{0, 2, 3, 1, 5, 6, 4}));
	for (size_t k = 1; k < brightness.size(); k++) {
		EXPECT_GT(brightness[k], brightness[k - 1] + 4) << "picture " << k;
	}
}

INSTANTIATE_TEST_SUITE_P(Streams, VideoDecoderReorder,
	::testing::Values(reorder_case{"h264", "h264-bframes-48x32.h264", OZRA_CODEC_H264, false},
		reorder_case{"mpeg4", "mpeg4-bframes-64x64.m4v", OZRA_CODEC_M4V, true}),
	[](const ::testing::TestParamInfo<reorder_case> &info) { return std::string(info.param.name); });

TEST_F(VideoDecoder, FrameWithoutEncodedBytesIsRefused)
{
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	frame_ptr frame(ozra_frame_alloc(nullptr, OZRA_STREAM_FULL));

	ASSERT_NE(dec, nullptr);
	ASSERT_NE(frame, nullptr);
	EXPECT_EQ(ozra_video_decoder_decode(dec.get(), frame.get()), AVERROR(EINVAL));
	EXPECT_EQ(ozra_video_decoder_decode(dec.get(), nullptr), AVERROR(EINVAL));
	EXPECT_EQ(ozra_video_decoder_decode(nullptr, frame.get()), AVERROR(EINVAL));
}

/* Damaged input gives no picture and no crash, and the decoder goes on with good frames. */
TEST_F(VideoDecoder, DamagedFramesThenGoodOnes)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	bytes idr = clip.access[0];
	std::vector<bytes> damaged = {
		bytes{0, 0, 0, 1},                                  /* a start code alone */
		bytes{0, 0, 0, 1, 0x65},                            /* a slice header byte alone */
		bytes(idr.begin(), idr.begin() + static_cast<long>(idr.size() / 2)), /* cut short */
		bytes(300, 0xff),                                   /* no start code at all */
	};

	ASSERT_NE(dec, nullptr);
	for (size_t i = 0; i < damaged.size(); i++) {
		frame_ptr frame = make_encoded_frame(damaged[i], &clip.config, OZRA_CODEC_H264);

		ASSERT_NE(frame, nullptr);
		ozra_video_decoder_decode(dec.get(), frame.get()); /* any result, no crash */
	}
	for (size_t i = 0; i < clip.access.size(); i++) {
		frame_ptr frame = make_camera_frame(clip, i, timeval{5, 0});

		ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0) << "frame " << i;
		ASSERT_NE(decoded_picture(frame.get()), nullptr);
		if (i == 0) {
			EXPECT_GT(fixture_psnr(decoded_picture(frame.get()), 0), 40.0);
		}
	}
}

TEST_F(VideoDecoder, GarbageJpegIsAnError)
{
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_MJPG, OZRA_DECODER_RATE_FULL, 3, 0));
	bytes garbage = {0xff, 0xd8, 0xff, 0xdb, 0x00, 0x02, 0xff, 0xd9};
	frame_ptr frame = make_encoded_frame(garbage, nullptr, OZRA_CODEC_MJPG);

	ASSERT_NE(dec, nullptr);
	ASSERT_NE(frame, nullptr);

	int r = ozra_video_decoder_decode(dec.get(), frame.get());

	EXPECT_TRUE(r < 0) << r;
	EXPECT_EQ(decoded_picture(frame.get()), nullptr);
}

/*
 * The frame owns the decoder's pictures: they outlive the decoder, a second
 * picture replaces the first (LeakSanitizer checks that it was freed), and
 * the frame frees the last one.
 */
TEST_F(VideoDecoder, PicturesBelongToTheFrame)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create("00a1", OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	frame_ptr frame = make_camera_frame(clip, 0, timeval{1, 0});

	ASSERT_NE(dec, nullptr);
	ASSERT_NE(frame, nullptr);
	ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0);
	ASSERT_NE(decoded_picture(frame.get()), nullptr);

	frame_ptr next = make_camera_frame(clip, 1, timeval{1, 40000});
	void *encoded = ozra_frame_get_data(next.get(), OZRA_FRAMEDATA_ENCODED, nullptr);
	size_t size = 0;

	ozra_frame_get_data(next.get(), OZRA_FRAMEDATA_ENCODED, &size);
	ao2_t_ref(encoded, +1, "test: the next unit into the first frame");
	ASSERT_EQ(ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_ENCODED, encoded, size, OZRA_ALLOC_REF), 0);
	ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0);
	dec.reset();

	const AVFrame *picture = decoded_picture(frame.get());

	ASSERT_NE(picture, nullptr);
	EXPECT_GT(fixture_psnr(picture, 1), 40.0) << "the picture is readable after the decoder went";
}

/* Pictures from the decoder's buffer pool are freed safely on another thread. */
TEST_F(VideoDecoder, PicturesReleasedOnOtherThread)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	std::vector<ozra_frame *> frames;

	ASSERT_NE(dec, nullptr);
	for (int round = 0; round < 4; round++) {
		for (size_t i = 0; i < clip.access.size(); i++) {
			frame_ptr frame = make_camera_frame(clip, i, timeval{round, static_cast<suseconds_t>(i)});

			ASSERT_GE(ozra_video_decoder_decode(dec.get(), frame.get()), 0);
			frames.push_back(frame.release());
		}
		std::thread releaser([&frames] {
			for (ozra_frame *frame : frames) {
				ao2_t_cleanup(frame, "test: released elsewhere");
			}
		});
		releaser.join();
		frames.clear();
	}
	dec.reset();
}

TEST_F(VideoDecoder, RateNoneDecodesNothing)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_NONE, 0, 0));

	ASSERT_NE(dec, nullptr);
	for (size_t i = 0; i < clip.access.size(); i++) {
		frame_ptr frame = make_camera_frame(clip, i, timeval{static_cast<time_t>(i), 0});

		EXPECT_EQ(ozra_video_decoder_decode(dec.get(), frame.get()), EAGAIN_RESULT);
		EXPECT_EQ(decoded_picture(frame.get()), nullptr);
	}
}

/* Key frames only, at most one picture per second of the frames' time stamps. */
TEST_F(VideoDecoder, KeyRateGivesOnePicturePerSecond)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_KEY_1FPS, 0, 0));
	struct step {
		size_t unit;  /* 0 is the IDR picture, the others P pictures */
		timeval pts;
		bool picture;
	};
	const step steps[] = {
		{0, {10, 0}, true},
		{1, {10, 40000}, false}, /* not a key frame */
		{0, {10, 500000}, false}, /* key, but within the second */
		{0, {11, 0}, true},
		{2, {12, 0}, false},      /* not a key frame */
		{0, {12, 100000}, true},
		{0, {5, 0}, true},        /* time went back (the file started over): decoded */
	};

	ASSERT_NE(dec, nullptr);
	for (size_t i = 0; i < std::size(steps); i++) {
		frame_ptr frame = make_camera_frame(clip, steps[i].unit, steps[i].pts);
		int r = ozra_video_decoder_decode(dec.get(), frame.get());

		EXPECT_EQ(decoded_picture(frame.get()) != nullptr, steps[i].picture) << "step " << i;
		EXPECT_EQ(r >= 0, steps[i].picture) << "step " << i << " result " << r;
	}
}

TEST_F(VideoDecoder, DestroyClearsThePointer)
{
	ozra_video_decoder *dec = ozra_video_decoder_create("x", OZRA_CODEC_MJPG, OZRA_DECODER_RATE_FULL, 0, 0);

	ASSERT_NE(dec, nullptr);
	ozra_video_decoder_destroy(&dec);
	EXPECT_EQ(dec, nullptr);
	ozra_video_decoder_destroy(&dec);
	ozra_video_decoder_destroy(nullptr);
}

/* Each host allocation of a decoder, failed in turn, gives NULL and leaves nothing. */
TEST_F(VideoDecoder, AllocationFailureGivesNullAndLeavesNothing)
{
	int failures = 0;

	for (long n = 1; n <= 8; n++) {
		ozra_host::fail_allocation_after(n);

		ozra_video_decoder *dec = ozra_video_decoder_create("00a1", OZRA_CODEC_H264,
			OZRA_DECODER_RATE_FULL, 3, 0);

		ozra_host::fail_allocation_after(-1);
		if (dec == nullptr) {
			failures++;
			continue;
		}
		ozra_video_decoder_destroy(&dec);
		break;
	}
	EXPECT_GE(failures, 2) << "the record and its object id copy can fail";
}

} // namespace
