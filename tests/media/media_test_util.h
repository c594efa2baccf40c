/*
 * Helpers of the media tests: the fixture that checks host allocations, fixtures, Annex B units, frames as the camera
 * builds them, synthetic pictures and picture comparison.
 */
#ifndef OZRA_TESTS_MEDIA_TEST_UTIL_H
#define OZRA_TESTS_MEDIA_TEST_UTIL_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include "host_api.h"
#include "ozra/ozra.h"

namespace media_test {

/* The suites' fixture: every host allocation a test makes is freed by its end, and an
 * allocation failure the test armed is disarmed. */
class HostAllocationsTest : public ::testing::Test {
protected:
	void SetUp() override { live_before_ = ozra_host::live_allocations(); }
	void TearDown() override
	{
		ozra_host::fail_allocation_after(-1);
		EXPECT_EQ(ozra_host::live_allocations(), live_before_) << "host allocations left behind";
	}

private:
	long live_before_ = 0;
};

using bytes = std::vector<uint8_t>;

struct frame_release {
	void operator()(ozra_frame *frame) const { ao2_t_cleanup(frame, "test: release frame"); }
};
using frame_ptr = std::unique_ptr<ozra_frame, frame_release>;

struct picture_free {
	void operator()(AVFrame *picture) const { av_frame_free(&picture); }
};
using picture_ptr = std::unique_ptr<AVFrame, picture_free>;

struct decoder_free {
	void operator()(ozra_video_decoder *dec) const { ozra_video_decoder_destroy(&dec); }
};
using decoder_ptr = std::unique_ptr<ozra_video_decoder, decoder_free>;

struct encoder_free {
	void operator()(ozra_video_encoder *enc) const { ozra_video_encoder_destroy(&enc); }
};
using encoder_ptr = std::unique_ptr<ozra_video_encoder, encoder_free>;

inline std::string fixture_path(const std::string &name)
{
	return std::string(OZRA_MEDIA_DATA_DIR) + "/" + name;
}

inline bytes read_fixture(const std::string &name)
{
	std::ifstream in(fixture_path(name), std::ios::binary);

	return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Length of the start code at p[0..left), 0 when there is none. */
inline size_t start_code_length(const uint8_t *p, size_t left)
{
	if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) {
		return 3;
	}
	if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) {
		return 4;
	}
	return 0;
}

/* One Annex B unit, its start code included. */
struct nal_unit {
	bytes data;
	int type; /* H.264 nal_unit_type */
};

/* Splits an Annex B stream into its units; bytes before the first start code are dropped. */
inline std::vector<nal_unit> split_annexb(const bytes &stream)
{
	std::vector<nal_unit> units;
	size_t begin = SIZE_MAX;

	for (size_t i = 0; i < stream.size();) {
		size_t sc = start_code_length(stream.data() + i, stream.size() - i);

		if (sc == 0) {
			i++;
			continue;
		}
		if (begin != SIZE_MAX) {
			units.push_back({bytes(stream.begin() + static_cast<long>(begin),
				stream.begin() + static_cast<long>(i)), 0});
		}
		begin = i;
		i += sc;
	}
	if (begin != SIZE_MAX) {
		units.push_back({bytes(stream.begin() + static_cast<long>(begin), stream.end()), 0});
	}
	for (nal_unit &u : units) {
		size_t sc = start_code_length(u.data.data(), u.data.size());

		u.type = u.data.size() > sc ? (u.data[sc] & 0x1f) : -1;
	}
	return units;
}

/* An H.264 stream as the camera delivers it: the parameter sets, then one picture per unit. */
struct h264_clip {
	bytes config;              /* SPS and PPS units, Annex B */
	std::vector<bytes> access; /* one slice unit per picture (the fixtures have one slice each) */
};

inline h264_clip load_h264_clip(const std::string &name)
{
	h264_clip clip;

	for (const nal_unit &u : split_annexb(read_fixture(name))) {
		if (u.type == 7 || u.type == 8) {
			clip.config.insert(clip.config.end(), u.data.begin(), u.data.end());
		} else if (u.type == 1 || u.type == 5) {
			clip.access.push_back(u.data);
		}
	}
	return clip;
}

/* An MPEG-4 Visual elementary stream: the headers before the first picture, then the pictures. */
inline h264_clip load_mpeg4_clip(const std::string &name)
{
	const bytes stream = read_fixture(name);
	const uint8_t vop[] = {0, 0, 1, 0xb6};
	std::vector<size_t> starts;
	h264_clip clip;

	for (size_t i = 0; i + sizeof(vop) <= stream.size(); i++) {
		if (std::memcmp(stream.data() + i, vop, sizeof(vop)) == 0) {
			starts.push_back(i);
		}
	}
	if (starts.empty()) {
		return clip;
	}
	clip.config.assign(stream.begin(), stream.begin() + static_cast<long>(starts[0]));
	for (size_t k = 0; k < starts.size(); k++) {
		size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();

		clip.access.emplace_back(stream.begin() + static_cast<long>(starts[k]),
			stream.begin() + static_cast<long>(end));
	}
	return clip;
}

/* The camera's time stamp SEI unit: user data without UUID, ';' where the trailing bits go. */
inline bytes camera_sei(long sec, int usec)
{
	char text[38];
	int n = std::snprintf(text, sizeof(text), "OZTime: %ld.%06d", sec, usec);
	size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(text) - 1);
	bytes sei(7 + len + 1);

	sei[3] = 1;
	sei[4] = 0x06;
	sei[5] = 0x05;
	sei[6] = static_cast<uint8_t>(len);
	std::memcpy(sei.data() + 7, text, len);
	sei[7 + len] = 0x3b;
	return sei;
}

/* A frame with these encoded bytes (an ao2 buffer, handed over) and optional configuration. */
inline frame_ptr make_encoded_frame(const bytes &encoded, const bytes *config, ozra_codec codec,
	timeval pts = {})
{
	frame_ptr frame(ozra_frame_alloc("00a1", OZRA_STREAM_FULL));

	if (frame == nullptr) {
		return nullptr;
	}
	void *buffer = ao2_t_alloc(encoded.size() + 1, nullptr, "test: encoded bytes");
	if (buffer == nullptr) {
		return nullptr;
	}
	std::memcpy(buffer, encoded.data(), encoded.size());
	if (ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_ENCODED, buffer, encoded.size(),
		OZRA_ALLOC_REF) != 0) {
		ao2_t_ref(buffer, -1, "test: refused");
		return nullptr;
	}
	if (config != nullptr) {
		ozra_frame_set_data(frame.get(), OZRA_FRAMEDATA_CODEC_CONFIG,
			const_cast<uint8_t *>(config->data()), config->size(), OZRA_ALLOC_NONE);
	}
	ozra_frame_set_codec(frame.get(), codec);
	ozra_frame_set_pts(frame.get(), pts);
	return frame;
}

/* A frame of the camera: its SEI unit, then the picture's unit, with the configuration. */
inline frame_ptr make_camera_frame(const h264_clip &clip, size_t index, timeval pts,
	bool with_config = true)
{
	bytes encoded = camera_sei(pts.tv_sec, static_cast<int>(pts.tv_usec));

	encoded.insert(encoded.end(), clip.access[index].begin(), clip.access[index].end());
	return make_encoded_frame(encoded, with_config ? &clip.config : nullptr, OZRA_CODEC_H264, pts);
}

inline AVFrame *decoded_picture(ozra_frame *frame)
{
	return static_cast<AVFrame *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_DECODED, nullptr));
}

/* The fixtures' pattern (see tests/data/media/make-fixtures.sh), plane 0 luma, 1 Cb, 2 Cr. */
inline int fixture_pattern(int plane, int x, int y, int n)
{
	switch (plane) {
	case 0:
		return 30 + 2 * x + y + 8 * n;
	case 1:
		return 96 + 2 * x;
	default:
		return 160 - 2 * y;
	}
}

/* Mean of a picture's luma: the fixtures' pictures get 8 brighter per frame in display order. */
inline double mean_luma(const AVFrame *picture)
{
	double sum = 0;

	for (int y = 0; y < picture->height; y++) {
		for (int x = 0; x < picture->width; x++) {
			sum += picture->data[0][static_cast<ptrdiff_t>(y) * picture->linesize[0] + x];
		}
	}
	return sum / (static_cast<double>(picture->width) * picture->height);
}

/* Peak signal-to-noise ratio in dB of two 8-bit planes; 99 for identical planes. */
inline double psnr(const std::vector<double> &a, const std::vector<double> &b)
{
	double sum = 0;

	for (size_t i = 0; i < a.size() && i < b.size(); i++) {
		sum += (a[i] - b[i]) * (a[i] - b[i]);
	}
	if (a.empty() || sum == 0) {
		return 99;
	}
	return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

/* A plane of a picture as numbers, w x h samples (bounds from the picture). */
inline std::vector<double> plane_of(const AVFrame *picture, int plane, int w, int h)
{
	std::vector<double> out;

	out.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
	for (int y = 0; y < h; y++) {
		const uint8_t *row = picture->data[plane] + static_cast<ptrdiff_t>(y) * picture->linesize[plane];

		for (int x = 0; x < w; x++) {
			out.push_back(row[x]);
		}
	}
	return out;
}

/*
 * Collects FFmpeg's log messages at a level as severe as error for the
 * lifetime of the guard. FFmpeg's log callback takes no user data, so the
 * count is process-wide: one guard at a time, reset when it is made.
 */
class av_error_capture {
public:
	av_error_capture()
	{
		errors() = 0;
		av_log_set_callback(callback);
	}
	~av_error_capture() { av_log_set_callback(av_log_default_callback); }
	int count() const { return errors(); }

private:
	static std::atomic<int> &errors()
	{
		static std::atomic<int> n{0};
		return n;
	}
	static void callback(void *avcl, int level, const char *fmt, va_list vl)
	{
		if (level <= AV_LOG_ERROR) {
			errors()++;
		}
		av_log_default_callback(avcl, level, fmt, vl);
	}
};

} // namespace media_test

#endif
