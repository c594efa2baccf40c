/*
 * The video encoder (snapshots): scaling correctness against a reference
 * resampler written here, for several source formats and sizes; the
 * encoded slot; source changes; refused input.
 *
 * The scaling cases are the guard against a broken scaler: an FFmpeg build
 * without its x86 assembly was seen to turn downscaled pictures into
 * garbage, which these comparisons turn into failures.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "host_api.h"
#include "media_test_util.h"
#include "ozra/ozra.h"

namespace {

using namespace media_test;

/* A plane of samples as numbers, row by row. */
struct plane {
	int w = 0;
	int h = 0;
	std::vector<double> v;

	double at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

/*
 * The picture every source is made from: full-range BT.601 luma and chroma
 * over the picture's normalised coordinates, a few cycles across, and inside
 * the RGB gamut.
 */
double true_luma(double u, double v)
{
	return 128 + 50 * std::sin(2 * M_PI * (1.5 * u + 0.5 * v)) + 25 * std::cos(2 * M_PI * 2.5 * v);
}

double true_cb(double u, double)
{
	return 128 + 25 * std::sin(2 * M_PI * 2 * u);
}

double true_cr(double u, double v)
{
	return 128 + 30 * std::cos(2 * M_PI * (u + 1.5 * v));
}

uint8_t clamp_sample(double x)
{
	return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, x))));
}

/* Area-weighted resampling of one plane to w x h: each output sample averages what it covers. */
plane resample_area(const plane &src, int w, int h)
{
	auto weights = [](int from, int to, int i, std::vector<std::pair<int, double>> &out) {
		double scale = static_cast<double>(from) / to;
		double a = i * scale;
		double b = (i + 1) * scale;

		out.clear();
		for (int k = static_cast<int>(std::floor(a)); k < b && k < from; k++) {
			double overlap = std::fmin(b, k + 1.0) - std::fmax(a, static_cast<double>(k));

			if (overlap > 0) {
				out.emplace_back(k, overlap / (b - a));
			}
		}
	};
	plane rows{w, src.h, std::vector<double>(static_cast<size_t>(w) * src.h)};
	std::vector<std::pair<int, double>> wt;

	for (int x = 0; x < w; x++) {
		weights(src.w, w, x, wt);
		for (int y = 0; y < src.h; y++) {
			double sum = 0;

			for (auto [k, f] : wt) {
				sum += f * src.at(k, y);
			}
			rows.v[static_cast<size_t>(y) * w + x] = sum;
		}
	}
	plane out{w, h, std::vector<double>(static_cast<size_t>(w) * h)};

	for (int y = 0; y < h; y++) {
		weights(src.h, h, y, wt);
		for (int x = 0; x < w; x++) {
			double sum = 0;

			for (auto [k, f] : wt) {
				sum += f * rows.at(x, k);
			}
			out.v[static_cast<size_t>(y) * w + x] = sum;
		}
	}
	return out;
}

/* A source picture and its full-range planes (luma at full size, chroma at the JPEG's half size). */
struct source_picture {
	picture_ptr picture;
	plane luma;   /* full range, source size */
	plane cb, cr; /* full range, at the source's own chroma size */
};

/* Samples the true picture into a source of the format; chroma at its plane's sample centres. */
source_picture make_source(AVPixelFormat format, int w, int h)
{
	source_picture s;
	picture_ptr pic(av_frame_alloc());
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(format);
	bool rgb = format == AV_PIX_FMT_RGB24;
	bool full = format == AV_PIX_FMT_YUVJ420P || rgb;
	int cw = rgb ? w : AV_CEIL_RSHIFT(w, desc->log2_chroma_w);
	int ch = rgb ? h : AV_CEIL_RSHIFT(h, desc->log2_chroma_h);

	pic->format = format;
	pic->width = w;
	pic->height = h;
	pic->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
	if (av_frame_get_buffer(pic.get(), 0) < 0) {
		return s;
	}
	s.luma = {w, h, std::vector<double>(static_cast<size_t>(w) * h)};
	s.cb = {cw, ch, std::vector<double>(static_cast<size_t>(cw) * ch)};
	s.cr = s.cb;
	for (int y = 0; y < h; y++) {
		for (int x = 0; x < w; x++) {
			double u = (x + 0.5) / w;
			double v = (y + 0.5) / h;
			double Y = true_luma(u, v);

			if (rgb) {
				double cb = true_cb(u, v) - 128;
				double cr = true_cr(u, v) - 128;
				uint8_t *p = pic->data[0] + static_cast<ptrdiff_t>(y) * pic->linesize[0] + 3 * x;

				p[0] = clamp_sample(Y + 1.402 * cr);
				p[1] = clamp_sample(Y - 0.344136 * cb - 0.714136 * cr);
				p[2] = clamp_sample(Y + 1.772 * cb);
				/* What those samples mean, so that rounding does not count as scaler error. */
				s.luma.v[static_cast<size_t>(y) * w + x] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
				s.cb.v[static_cast<size_t>(y) * w + x] = 128 - 0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
				s.cr.v[static_cast<size_t>(y) * w + x] = 128 + 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
				continue;
			}
			uint8_t q = clamp_sample(full ? Y : 16 + Y * 219 / 255);

			pic->data[0][static_cast<ptrdiff_t>(y) * pic->linesize[0] + x] = q;
			s.luma.v[static_cast<size_t>(y) * w + x] = full ? q : (q - 16) * 255.0 / 219;
		}
	}
	for (int y = 0; !rgb && y < ch; y++) {
		for (int x = 0; x < cw; x++) {
			double u = (x + 0.5) / cw;
			double v = (y + 0.5) / ch;
			uint8_t qb = clamp_sample(full ? true_cb(u, v) : 128 + (true_cb(u, v) - 128) * 224 / 255);
			uint8_t qr = clamp_sample(full ? true_cr(u, v) : 128 + (true_cr(u, v) - 128) * 224 / 255);

			if (format == AV_PIX_FMT_NV12) {
				uint8_t *p = pic->data[1] + static_cast<ptrdiff_t>(y) * pic->linesize[1] + 2 * x;

				p[0] = qb;
				p[1] = qr;
			} else {
				pic->data[1][static_cast<ptrdiff_t>(y) * pic->linesize[1] + x] = qb;
				pic->data[2][static_cast<ptrdiff_t>(y) * pic->linesize[2] + x] = qr;
			}
			s.cb.v[static_cast<size_t>(y) * cw + x] = full ? qb : 128 + (qb - 128) * 255.0 / 224;
			s.cr.v[static_cast<size_t>(y) * cw + x] = full ? qr : 128 + (qr - 128) * 255.0 / 224;
		}
	}
	s.picture = std::move(pic);
	return s;
}

plane plane_from_picture(const AVFrame *picture, int index, int w, int h)
{
	return {w, h, plane_of(picture, index, w, h)};
}

/* Encodes the picture into a JPEG and decodes it again with the host's MJPEG decoder. */
struct round_trip {
	int result = -1;
	bytes jpeg;
	frame_ptr decoded; /* owns the decoded picture */
};

round_trip encode_and_decode(ozra_video_encoder *enc, AVFrame *picture)
{
	round_trip rt;
	frame_ptr frame(ozra_frame_alloc("/demo/clip.mov", OZRA_STREAM_LOW));

	if (frame == nullptr) {
		return rt;
	}
	ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_DECODED, picture, 0, OZRA_ALLOC_NONE);
	rt.result = ozra_video_encoder_encode(enc, frame.get());
	if (rt.result != 0) {
		return rt;
	}

	size_t size = 0;
	auto *data = static_cast<const uint8_t *>(ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_ENCODED, &size));

	if (data == nullptr) {
		rt.result = -1;
		return rt;
	}
	rt.jpeg.assign(data, data + size);

	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_MJPG, OZRA_DECODER_RATE_FULL, 0, 0));

	rt.decoded = make_encoded_frame(rt.jpeg, nullptr, OZRA_CODEC_MJPG);
	if (dec == nullptr || rt.decoded == nullptr || ozra_video_decoder_decode(dec.get(), rt.decoded.get()) < 0) {
		rt.result = -1;
	}
	return rt;
}

struct scale_case {
	const char *name;
	AVPixelFormat format;
	int src_w, src_h;
	int dst_w, dst_h;
};

/*
 * The worst mean absolute difference of any row or any column: a scaler
 * that spoils only the picture's edge or a few columns hides in the PSNR of
 * the whole picture, but not here.
 */
double worst_line_error(const plane &a, const plane &b)
{
	double worst = 0;

	for (int y = 0; y < a.h; y++) {
		double sum = 0;

		for (int x = 0; x < a.w; x++) {
			sum += std::fabs(a.at(x, y) - b.at(x, y));
		}
		worst = std::fmax(worst, sum / a.w);
	}
	for (int x = 0; x < a.w; x++) {
		double sum = 0;

		for (int y = 0; y < a.h; y++) {
			sum += std::fabs(a.at(x, y) - b.at(x, y));
		}
		worst = std::fmax(worst, sum / a.h);
	}
	return worst;
}

/* Checks one round trip against the reference: size, format and both kinds of planes. */
void expect_matches_reference(const source_picture &src, const round_trip &rt, int dst_w, int dst_h)
{
	ASSERT_EQ(rt.result, 0);
	ASSERT_GE(rt.jpeg.size(), 4u);
	EXPECT_EQ(rt.jpeg[0], 0xff);
	EXPECT_EQ(rt.jpeg[1], 0xd8);
	EXPECT_EQ(rt.jpeg[rt.jpeg.size() - 2], 0xff);
	EXPECT_EQ(rt.jpeg[rt.jpeg.size() - 1], 0xd9);

	const AVFrame *out = decoded_picture(rt.decoded.get());

	ASSERT_NE(out, nullptr);
	ASSERT_EQ(out->width, dst_w);
	ASSERT_EQ(out->height, dst_h);
	/* Full-range 4:2:0, as JFIF has it. */
	EXPECT_TRUE(out->format == AV_PIX_FMT_YUVJ420P
		|| (out->format == AV_PIX_FMT_YUV420P && out->color_range == AVCOL_RANGE_JPEG))
		<< av_get_pix_fmt_name(static_cast<AVPixelFormat>(out->format));

	int cw = (dst_w + 1) / 2;
	int ch = (dst_h + 1) / 2;
	const plane got[] = {plane_from_picture(out, 0, dst_w, dst_h), plane_from_picture(out, 1, cw, ch),
		plane_from_picture(out, 2, cw, ch)};
	const plane want[] = {resample_area(src.luma, dst_w, dst_h), resample_area(src.cb, cw, ch),
		resample_area(src.cr, cw, ch)};
	const char *names[] = {"luma", "Cb", "Cr"};

	for (int i = 0; i < 3; i++) {
		double p = psnr(got[i].v, want[i].v);
		double line = worst_line_error(got[i], want[i]);

		EXPECT_GT(p, 35.0) << names[i];
		EXPECT_LT(line, 6.0) << names[i] << ": a row or column is off";
		::testing::Test::RecordProperty(std::string(names[i]) + "_psnr", std::to_string(p));
		::testing::Test::RecordProperty(std::string(names[i]) + "_worst_line", std::to_string(line));
	}
}

class VideoEncoder : public HostAllocationsTest {};

class VideoEncoderScale : public VideoEncoder, public ::testing::WithParamInterface<scale_case> {};

TEST_P(VideoEncoderScale, SnapshotMatchesTheReferenceScaling)
{
	const scale_case &c = GetParam();
	source_picture src = make_source(c.format, c.src_w, c.src_h);
	encoder_ptr enc(ozra_video_encoder_create("00a1", OZRA_CODEC_MJPG, c.dst_w, c.dst_h));

	ASSERT_NE(src.picture, nullptr);
	ASSERT_NE(enc, nullptr);
	expect_matches_reference(src, encode_and_decode(enc.get(), src.picture.get()), c.dst_w, c.dst_h);
}

INSTANTIATE_TEST_SUITE_P(Sources, VideoEncoderScale,
	::testing::Values(
		/* The discovery snapshot sizes: 320 lines, width a multiple of 32. */
		scale_case{"yuv420p_640x480_to_448x320", AV_PIX_FMT_YUV420P, 640, 480, 448, 320},
		scale_case{"yuvj420p_1280x720_to_576x320", AV_PIX_FMT_YUVJ420P, 1280, 720, 576, 320},
		scale_case{"nv12_1920x1080_to_576x320", AV_PIX_FMT_NV12, 1920, 1080, 576, 320},
		scale_case{"yuv422p_720x576_to_416x320", AV_PIX_FMT_YUV422P, 720, 576, 416, 320},
		scale_case{"yuv444p_1080x1920_to_192x320", AV_PIX_FMT_YUV444P, 1080, 1920, 192, 320},
		scale_case{"rgb24_320x240_to_160x120", AV_PIX_FMT_RGB24, 320, 240, 160, 120},
		/* Odd sizes (padded rows, a half chroma column), the same size, and upscaling. */
		scale_case{"yuv420p_333x201_to_160x96", AV_PIX_FMT_YUV420P, 333, 201, 160, 96},
		scale_case{"yuv420p_448x320_same_size", AV_PIX_FMT_YUV420P, 448, 320, 448, 320},
		scale_case{"yuv420p_64x64_to_128x96", AV_PIX_FMT_YUV420P, 64, 64, 128, 96}),
	[](const ::testing::TestParamInfo<scale_case> &info) { return std::string(info.param.name); });

/* One encoder, sources of changing size and format: each JPEG shows its own source. */
TEST_F(VideoEncoder, SourceChangesRemakeTheScaler)
{
	encoder_ptr enc(ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 192, 128));
	source_picture a = make_source(AV_PIX_FMT_YUV420P, 640, 480);
	source_picture b = make_source(AV_PIX_FMT_RGB24, 320, 200);
	source_picture c = make_source(AV_PIX_FMT_YUVJ420P, 640, 480); /* same size as a, other range */

	ASSERT_NE(enc, nullptr);
	for (const source_picture *s : {&a, &b, &a, &c, &b}) {
		ASSERT_NE(s->picture, nullptr);
		SCOPED_TRACE(av_get_pix_fmt_name(static_cast<AVPixelFormat>(s->picture->format)));
		expect_matches_reference(*s, encode_and_decode(enc.get(), s->picture.get()), 192, 128);
	}
}

/* The probe's path: a decoded camera picture, pointed at by a new frame, becomes the snapshot. */
TEST_F(VideoEncoder, SnapshotOfADecodedCameraPicture)
{
	h264_clip clip = load_h264_clip("h264-baseline-64x64.h264");
	decoder_ptr dec(ozra_video_decoder_create(nullptr, OZRA_CODEC_H264, OZRA_DECODER_RATE_FULL, 3, 0));
	encoder_ptr enc(ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 64, 320));
	frame_ptr camera = make_camera_frame(clip, 0, timeval{1, 0});

	ASSERT_NE(dec, nullptr);
	ASSERT_NE(enc, nullptr);
	ASSERT_GE(ozra_video_decoder_decode(dec.get(), camera.get()), 0);

	AVFrame *picture = decoded_picture(camera.get());

	ASSERT_NE(picture, nullptr);

	source_picture src;

	src.luma = plane_from_picture(picture, 0, 64, 64);
	src.cb = plane_from_picture(picture, 1, 32, 32);
	src.cr = plane_from_picture(picture, 2, 32, 32);
	for (double &v : src.luma.v) {
		v = (v - 16) * 255.0 / 219;
	}
	for (plane *p : {&src.cb, &src.cr}) {
		for (double &v : p->v) {
			v = 128 + (v - 128) * 255.0 / 224;
		}
	}
	expect_matches_reference(src, encode_and_decode(enc.get(), picture), 64, 320);
	EXPECT_NE(decoded_picture(camera.get()), nullptr) << "the camera frame keeps its picture";
}

void count_destroy(void *obj)
{
	(**static_cast<std::atomic<int> **>(obj))++;
}

/* The JPEG replaces what the encoded slot held (released at once), and the codec follows. */
TEST_F(VideoEncoder, JpegReplacesTheEncodedSlot)
{
	std::atomic<int> destroyed{0};
	auto *old = static_cast<std::atomic<int> **>(
		ao2_t_alloc(sizeof(std::atomic<int> *), count_destroy, "test: old encoded bytes"));
	source_picture src = make_source(AV_PIX_FMT_YUV420P, 160, 120);
	encoder_ptr enc(ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 96, 64));
	frame_ptr frame(ozra_frame_alloc("00a1", OZRA_STREAM_FULL));

	ASSERT_NE(old, nullptr);
	*old = &destroyed;
	ASSERT_NE(enc, nullptr);
	ASSERT_NE(frame, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_ENCODED, old, 8, OZRA_ALLOC_REF), 0);
	ozra_frame_set_codec(frame.get(), OZRA_CODEC_H264);
	ASSERT_EQ(ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_DECODED, src.picture.get(), 0, OZRA_ALLOC_NONE), 0);

	ASSERT_EQ(ozra_video_encoder_encode(enc.get(), frame.get()), 0);
	EXPECT_EQ(destroyed.load(), 1);
	EXPECT_EQ(ozra_frame_get_codec(frame.get()), OZRA_CODEC_MJPG);

	size_t size = 0;
	auto *jpeg = static_cast<const uint8_t *>(ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_ENCODED, &size));

	ASSERT_NE(jpeg, nullptr);
	ASSERT_GT(size, 100u);
	EXPECT_EQ(jpeg[0], 0xff);
	EXPECT_EQ(jpeg[1], 0xd8);
	EXPECT_EQ(ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_DECODED, nullptr), src.picture.get())
		<< "the caller's picture stays where it was";
	frame.reset();
	EXPECT_EQ(src.picture->width, 160) << "and stays the caller's";
}

TEST_F(VideoEncoder, FrameWithoutPictureIsRefused)
{
	encoder_ptr enc(ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 96, 64));
	frame_ptr frame = make_encoded_frame(bytes{1, 2, 3}, nullptr, OZRA_CODEC_H264);
	picture_ptr empty(av_frame_alloc()); /* no size, no data */

	ASSERT_NE(enc, nullptr);
	ASSERT_NE(frame, nullptr);
	EXPECT_LT(ozra_video_encoder_encode(enc.get(), frame.get()), 0);
	ASSERT_EQ(ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_DECODED, empty.get(), 0, OZRA_ALLOC_NONE), 0);
	EXPECT_LT(ozra_video_encoder_encode(enc.get(), frame.get()), 0);

	size_t size = 0;
	ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_ENCODED, &size);
	EXPECT_EQ(size, 3u) << "the encoded slot is left as it was";
	EXPECT_EQ(ozra_frame_get_codec(frame.get()), OZRA_CODEC_H264);
	EXPECT_LT(ozra_video_encoder_encode(enc.get(), nullptr), 0);
	EXPECT_LT(ozra_video_encoder_encode(nullptr, frame.get()), 0);
}

/*
 * Pictures that the scaler cannot read are refused without touching their
 * memory: a hardware surface, no format, a planar picture without its
 * chroma planes.
 */
TEST_F(VideoEncoder, UnreadablePictureIsRefused)
{
	encoder_ptr enc(ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 96, 64));
	uint8_t surface[256] = {};
	const struct {
		AVPixelFormat format;
		int planes; /* how many data pointers are set */
	} cases[] = {{AV_PIX_FMT_VAAPI, 1}, {AV_PIX_FMT_NONE, 1}, {AV_PIX_FMT_YUV420P, 1},
		{AV_PIX_FMT_YUV420P, 2}, {AV_PIX_FMT_NV12, 1}};

	ASSERT_NE(enc, nullptr);
	for (const auto &c : cases) {
		picture_ptr picture(av_frame_alloc());
		frame_ptr frame(ozra_frame_alloc(nullptr, OZRA_STREAM_LOW));

		ASSERT_NE(picture, nullptr);
		ASSERT_NE(frame, nullptr);
		picture->format = c.format;
		picture->width = 16;
		picture->height = 16;
		for (int i = 0; i < c.planes; i++) {
			picture->data[i] = surface;
			picture->linesize[i] = 16;
		}
		ASSERT_EQ(ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_DECODED, picture.get(), 0, OZRA_ALLOC_NONE), 0);
		EXPECT_LT(ozra_video_encoder_encode(enc.get(), frame.get()), 0)
			<< c.format << " with " << c.planes << " planes";
		EXPECT_EQ(ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_ENCODED, nullptr), nullptr);
		for (int i = 0; i < c.planes; i++) {
			picture->data[i] = nullptr;
		}
	}
}

struct create_case {
	const char *name;
	ozra_codec codec;
	int w, h;
	bool accepted;
};

class VideoEncoderCreate : public VideoEncoder, public ::testing::WithParamInterface<create_case> {};

TEST_P(VideoEncoderCreate, OnlyJpegOfASaneSize)
{
	const create_case &c = GetParam();
	encoder_ptr enc(ozra_video_encoder_create("00a1", c.codec, c.w, c.h));

	EXPECT_EQ(enc != nullptr, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, VideoEncoderCreate,
	::testing::Values(create_case{"mjpg_576x320", OZRA_CODEC_MJPG, 576, 320, true},
		create_case{"mjpg_1x1", OZRA_CODEC_MJPG, 1, 1, true},
		create_case{"mjpg_zero_width", OZRA_CODEC_MJPG, 0, 320, false},
		create_case{"mjpg_zero_height", OZRA_CODEC_MJPG, 576, 0, false},
		create_case{"mjpg_negative", OZRA_CODEC_MJPG, -32, -32, false},
		create_case{"mjpg_huge", OZRA_CODEC_MJPG, 1 << 20, 1 << 20, false},
		create_case{"h264", OZRA_CODEC_H264, 576, 320, false},
		create_case{"lowres_mjpg", OZRA_CODEC_LOWRES_MJPG, 576, 320, false},
		create_case{"unknown", OZRA_CODEC_UNKNOWN, 576, 320, false}),
	[](const ::testing::TestParamInfo<create_case> &info) { return std::string(info.param.name); });

TEST_F(VideoEncoder, DestroyClearsThePointer)
{
	ozra_video_encoder *enc = ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 32, 32);

	ASSERT_NE(enc, nullptr);
	ozra_video_encoder_destroy(&enc);
	EXPECT_EQ(enc, nullptr);
	ozra_video_encoder_destroy(&enc);
	ozra_video_encoder_destroy(nullptr);
}

TEST_F(VideoEncoder, CreationAllocationFailureLeavesNothing)
{
	int failures = 0;

	for (long n = 1; n <= 8; n++) {
		ozra_host::fail_allocation_after(n);

		ozra_video_encoder *enc = ozra_video_encoder_create("00a1", OZRA_CODEC_MJPG, 64, 64);

		ozra_host::fail_allocation_after(-1);
		if (enc == nullptr) {
			failures++;
			continue;
		}
		ozra_video_encoder_destroy(&enc);
		break;
	}
	EXPECT_GE(failures, 2) << "the record and its object id copy can fail";
}

/* The JPEG buffer cannot be allocated: an error, and the frame is left as it was. */
TEST_F(VideoEncoder, JpegAllocationFailureLeavesTheFrame)
{
	source_picture src = make_source(AV_PIX_FMT_YUV420P, 64, 64);
	encoder_ptr enc(ozra_video_encoder_create(nullptr, OZRA_CODEC_MJPG, 32, 32));
	frame_ptr frame(ozra_frame_alloc(nullptr, OZRA_STREAM_LOW));

	ASSERT_NE(enc, nullptr);
	ASSERT_NE(frame, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_DECODED, src.picture.get(), 0, OZRA_ALLOC_NONE), 0);
	ozra_host::fail_allocation_after(1);
	EXPECT_LT(ozra_video_encoder_encode(enc.get(), frame.get()), 0);
	ozra_host::fail_allocation_after(-1);
	EXPECT_EQ(ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_ENCODED, nullptr), nullptr);
	EXPECT_EQ(ozra_frame_get_codec(frame.get()), OZRA_CODEC_UNKNOWN);
	/* The next attempt works. */
	EXPECT_EQ(ozra_video_encoder_encode(enc.get(), frame.get()), 0);
	EXPECT_NE(ozra_frame_get_data(frame.get(), OZRA_FRAMEDATA_ENCODED, nullptr), nullptr);
}

} // namespace
