/*
 * The probe and snapshot edges of clipfeed's discovery through clip_discovery.h, which the
 * device path cannot reach with chosen inputs: the snapshot's turns, a picture without height,
 * a decoder that cannot be made and the time-out, on a device record around a stream of a codec.
 */
#include <ctime>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "clip_device.h"
#include "clip_discovery.h"

#include "clipfeed_test_util.h"

using namespace clipfeed_test;

namespace {

/* A device record around a stream of the given codec, as file_loop leaves it after set-up. */
class FakeDevice {
public:
	explicit FakeDevice(enum AVCodecID codec)
	{
		dev = static_cast<file_device *>(ozra_calloc(1, sizeof(file_device)));
		dev->file_fd = -1;
		dev->objid = "00e1";
		fctx_ = avformat_alloc_context();
		fctx_->url = av_strdup("/clips/fake.mov");
		dev->vstream = avformat_new_stream(fctx_, nullptr);
		dev->vstream->codecpar->codec_id = codec;
		dev->vstream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
		dev->fctx = fctx_;
		frame_setup(&dev->frames, dev->objid, fctx_->url, codec);
	}
	~FakeDevice()
	{
		frame_release(&dev->frames);
		ozra_free(dev->probe.error);
		if (dev->probe.decoder != nullptr) {
			ozra_video_decoder_destroy(&dev->probe.decoder);
		}
		avformat_free_context(fctx_);
		ozra_free(dev);
	}
	FakeDevice(const FakeDevice &) = delete;
	FakeDevice &operator=(const FakeDevice &) = delete;

	file_device *dev;

private:
	AVFormatContext *fctx_;
};

} // namespace

/* ---- snapshot turns ---- */

struct TurnCase {
	AVPixelFormat format;
	int quarter; /* clockwise */
};

std::ostream &operator<<(std::ostream &os, const TurnCase &c)
{
	return os << av_get_pix_fmt_name(c.format) << " x" << c.quarter;
}

class ClipfeedTurn : public ::testing::TestWithParam<TurnCase> {};

/*
 * Every sample of every plane lands where a clockwise turn puts it: the source's samples are
 * numbered, and the turned picture is read back through the inverse mapping. NV12's interleaved
 * chroma plane keeps its U,V pairs together.
 */
TEST_P(ClipfeedTurn, EverySampleInItsTurnedPlace)
{
	const TurnCase &c = GetParam();
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(c.format);
	AVFrame *src = av_frame_alloc();

	src->format = c.format;
	src->width = 6;
	src->height = 4;
	src->sample_aspect_ratio = AVRational{ 4, 3 };
	ASSERT_EQ(av_frame_get_buffer(src, 0), 0);
	for (int p = 0; p < 4 && src->data[p] != nullptr; p++) {
		for (int y = 0; y < src->height; y++) {
			/* Rows of at most 6 meaningful bytes: every value in a plane differs. */
			for (int i = 0; i < 8; i++) {
				src->data[p][y * src->linesize[p] + i] = (uint8_t)(p * 64 + y * 8 + i);
			}
		}
	}

	AVFrame *dst = discovery_turn_picture(src, c.quarter, src->sample_aspect_ratio);
	ASSERT_NE(dst, nullptr);
	bool sideways = c.quarter % 2 == 1;
	EXPECT_EQ(dst->width, sideways ? 4 : 6);
	EXPECT_EQ(dst->height, sideways ? 6 : 4);
	EXPECT_EQ(av_cmp_q(dst->sample_aspect_ratio, sideways ? AVRational{ 3, 4 } : AVRational{ 4, 3 }), 0);

	for (int comp = 0; comp < desc->nb_components; comp++) {
		const AVComponentDescriptor &cd = desc->comp[comp];
		bool chroma = comp == 1 || comp == 2;
		int w = chroma ? AV_CEIL_RSHIFT(src->width, desc->log2_chroma_w) : src->width;
		int h = chroma ? AV_CEIL_RSHIFT(src->height, desc->log2_chroma_h) : src->height;
		for (int y = 0; y < h; y++) {
			for (int x = 0; x < w; x++) {
				int tx = c.quarter == 1 ? h - 1 - y : c.quarter == 2 ? w - 1 - x : c.quarter == 3 ? y : x;
				int ty = c.quarter == 1 ? x : c.quarter == 2 ? h - 1 - y : c.quarter == 3 ? w - 1 - x : y;
				uint8_t want = src->data[cd.plane][y * src->linesize[cd.plane] + x * cd.step + cd.offset];
				uint8_t got = dst->data[cd.plane][ty * dst->linesize[cd.plane] + tx * cd.step + cd.offset];
				ASSERT_EQ(got, want) << "component " << comp << " at " << x << "," << y;
			}
		}
	}
	av_frame_free(&dst);
	av_frame_free(&src);
}

INSTANTIATE_TEST_SUITE_P(Formats, ClipfeedTurn,
	::testing::Values(TurnCase{ AV_PIX_FMT_YUV420P, 1 }, TurnCase{ AV_PIX_FMT_YUV420P, 2 },
		TurnCase{ AV_PIX_FMT_YUV420P, 3 }, TurnCase{ AV_PIX_FMT_NV12, 1 },
		TurnCase{ AV_PIX_FMT_NV12, 2 }, TurnCase{ AV_PIX_FMT_NV12, 3 },
		TurnCase{ AV_PIX_FMT_GRAY8, 1 }));

/* ---- probe edges ---- */

/* A decoded picture without height gives no snapshot and no encoder; the item stays usable. */
TEST(ClipfeedProbe, PictureWithoutHeightNoSnapshot)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	ozra_discovery_item *item = ozra_discovery_item_alloc();
	AVFrame *picture = av_frame_alloc();
	LogCapture log;

	picture->width = 640;
	picture->height = 0;
	discovery_make_snapshot(item, fake.dev, picture);
	EXPECT_EQ(item->jpg, nullptr);
	EXPECT_EQ(item->jpg_size, 0u);
	EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();

	av_frame_free(&picture);
	ao2_t_ref(item, -1, "test");
}

/*
 * A picture that cannot be turned (its pixels in a hardware surface, which the scaler cannot
 * read) is not turned silently: one warning names the file and why.
 */
TEST(ClipfeedProbe, PictureNotTurnedSaysWhy)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	AVPacketSideData *sd = av_packet_side_data_new(&fake.dev->vstream->codecpar->coded_side_data,
		&fake.dev->vstream->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX,
		9 * sizeof(int32_t), 0);
	ASSERT_NE(sd, nullptr);
	av_display_rotation_set(reinterpret_cast<int32_t *>(sd->data), -90);
	ozra_discovery_item *item = ozra_discovery_item_alloc();
	AVFrame *picture = av_frame_alloc();
	LogCapture log;

	picture->format = AV_PIX_FMT_VAAPI;
	picture->width = 640;
	picture->height = 360;
	discovery_make_snapshot(item, fake.dev, picture);
	EXPECT_EQ(log.count_at("WARNING", "The snapshot of file '/clips/fake.mov' is not turned: its "
					  "pixel format vaapi cannot be converted"),
		1u)
		<< log.text();
	EXPECT_EQ(log.count("not turned"), 1u) << log.text();

	av_frame_free(&picture);
	ao2_t_ref(item, -1, "test");
}

/* A decoder that cannot be made ends the probe at once with a text that says so. */
TEST(ClipfeedProbe, DecoderNotCreatedEndsProbe)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);
	LogCapture log;

	fake.dev->probe.clock = time;
	fake.dev->probe.start_time = time(nullptr);
	fake.dev->frame_is_key = true;
	ozra_host::fail_allocation_after(1); /* the decoder's record */
	discovery_probe_frame(frame, fake.dev);
	ozra_host::fail_allocation_after(-1);

	EXPECT_EQ(fake.dev->probe.decoder, nullptr);
	ASSERT_NE(fake.dev->probe.error, nullptr);
	EXPECT_STREQ(fake.dev->probe.error, "Cannot create the video decoder");
	EXPECT_EQ(fake.dev->stop_flag.load(), 1);
	EXPECT_TRUE(log.contains("Cannot create a h264 decoder for '/clips/fake.mov'")) << log.text();
	ao2_t_ref(frame, -1, "test");
}

/* Past the time-out a frame is not decoded: the probe stops with "Stream timed out". */
TEST(ClipfeedProbe, TimeOutTestedOnEachFrame)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);
	LogCapture log;

	fake.dev->probe.clock = time;
	fake.dev->probe.start_time = time(nullptr) - 3;
	discovery_probe_frame(frame, fake.dev);
	EXPECT_EQ(fake.dev->probe.decoder, nullptr) << "no decoder made for a late frame";
	ASSERT_NE(fake.dev->probe.error, nullptr);
	EXPECT_STREQ(fake.dev->probe.error, "Stream timed out");
	EXPECT_EQ(fake.dev->stop_flag.load(), 1);
	EXPECT_TRUE(log.contains("Stream timed out: /clips/fake.mov")) << log.text();
	ao2_t_ref(frame, -1, "test");
}
