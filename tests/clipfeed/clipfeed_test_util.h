/*
 * Helpers of the clipfeed suites: the DEMO interface loaded from build/modules/clipfeed.so
 * through the host's loader, devices run on the clips of tests/data/clips with the host's frame
 * delivery, captured log lines, open descriptors, and an independent reading of the clips with
 * libavformat and libavcodec to check what the camera hands over.
 */
#ifndef CLIPFEED_TEST_UTIL_H
#define CLIPFEED_TEST_UTIL_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "host_api.h"
#include "log_capture.h"
#include "support.h"

namespace clipfeed_test {

inline std::string clip_path(const std::string &name)
{
	return std::string(CLIPFEED_CLIPS_DIR) + "/" + name;
}

/* Names the cases of a suite that plays one clip each after the clip: its name without ".mov",
 * with '-' and '.' as '_' ("hevc-aac.mov" is hevc_aac, "raw.h264" raw_h264). */
struct ClipCaseName {
	template <typename Case>
	std::string operator()(const ::testing::TestParamInfo<Case> &p) const
	{
		std::string name = p.param.clip;

		if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mov") == 0) {
			name.resize(name.size() - 4);
		}
		std::replace(name.begin(), name.end(), '-', '_');
		std::replace(name.begin(), name.end(), '.', '_');
		return name;
	}
};

/*
 * The DEMO interface of the plug-in, loaded once per process through the host's loader and
 * unloaded at exit, before the host's own statics go.
 */
inline ozra_device_interface *demo_interface()
{
	static ozra_device_interface *iface = [] {
		std::string error;
		if (ozra_host::load_module(CLIPFEED_MODULE_PATH, &error) != 0) {
			ADD_FAILURE() << "cannot load " << CLIPFEED_MODULE_PATH << ": " << error;
			return static_cast<ozra_device_interface *>(nullptr);
		}
		std::atexit([] { ozra_host::unload_all_modules(); });
		return ozra_host::find_interface("DEMO");
	}();
	return iface;
}

using ozra_test::LogCapture;
using ozra_test::open_fd_count;

/* What a frame carried when the host handed it to the test. */
struct CapturedFrame {
	std::vector<uint8_t> data;   /* OZRA_FRAMEDATA_ENCODED */
	std::vector<uint8_t> config; /* OZRA_FRAMEDATA_CODEC_CONFIG */
	void *config_ptr = nullptr;
	int config_refs = 0;         /* references on the configuration during the callback */
	enum ozra_codec codec = OZRA_CODEC_UNKNOWN;
	struct timeval pts {};
	std::string objid;
	enum ozra_stream_num stream = OZRA_STREAM_LOW;
	std::chrono::steady_clock::time_point at;
};

inline CapturedFrame capture_frame(ozra_frame *frame)
{
	CapturedFrame c;
	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));

	c.at = std::chrono::steady_clock::now();
	if (data != nullptr) {
		c.data.assign(data, data + size);
	}
	size = 0;
	auto *config =
		static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, &size));
	if (config != nullptr) {
		c.config.assign(config, config + size);
		c.config_ptr = config;
		c.config_refs = __ao2_ref(config, 0, "test", OZRA_CALLER);
	}
	c.codec = ozra_frame_get_codec(frame);
	c.pts = ozra_frame_get_pts(frame);
	const char *objid = ozra_frame_get_objid(frame);
	c.objid = objid != nullptr ? objid : "";
	c.stream = ozra_frame_get_stream(frame);
	return c;
}

/* Result of one run of a DEMO device. */
struct PlayResult {
	int init_result = 0;
	bool started = false;
	bool returned = false;  /* start returned within the time limit */
	int start_result = 0;
	std::chrono::steady_clock::time_point started_at; /* just before start was called */
	std::vector<CapturedFrame> frames;
};

struct PlayOptions {
	std::string framerate = "0";                /* FRAMERATE; empty: none */
	size_t stop_after = 0;                      /* stop from inside the callback after n frames */
	std::chrono::milliseconds limit{10000};     /* longest wait for the run */
	ozra_host::Settings extra;                  /* more settings after DEVIP and FRAMERATE */
	std::function<void(ozra_frame *)> on_frame; /* also called on the device thread */
};

/*
 * Runs a DEMO device on path until it has delivered stop_after frames (then the callback stops it
 * on the device thread, so exactly that many arrive), start returns, or the limit passes; then
 * stops, joins and destroys it.
 */
inline PlayResult play(const std::string &path, const PlayOptions &opt)
{
	PlayResult r;
	ozra_host::Settings settings{ { "DEVIP", path } };
	if (!opt.framerate.empty()) {
		settings.emplace_back("FRAMERATE", opt.framerate);
	}
	settings.insert(settings.end(), opt.extra.begin(), opt.extra.end());

	ozra_host::Device dev(demo_interface(), ozra_host::make_category(settings), "00c1");
	std::mutex lock;
	std::condition_variable cond;
	bool enough = false;

	r.init_result = dev.init();
	if (r.init_result != 0) {
		return r;
	}
	dev.set_frame_handler([&](ozra_frame *frame) {
		if (frame == nullptr) {
			ADD_FAILURE() << "the camera delivered a null frame";
			return;
		}
		if (opt.on_frame) {
			opt.on_frame(frame);
		}
		std::lock_guard<std::mutex> guard(lock);
		r.frames.push_back(capture_frame(frame));
		if (opt.stop_after != 0 && r.frames.size() >= opt.stop_after && !enough) {
			enough = true;
			dev.stop();
			cond.notify_all();
		}
	});
	r.started_at = std::chrono::steady_clock::now();
	r.started = dev.start() == 0;
	if (r.started) {
		/* start may also return by itself, which nothing signals: look every 5 ms. */
		auto deadline = std::chrono::steady_clock::now() + opt.limit;
		std::unique_lock<std::mutex> guard(lock);
		while (!enough && !dev.returned() && std::chrono::steady_clock::now() < deadline) {
			cond.wait_for(guard, std::chrono::milliseconds(5));
		}
		guard.unlock();
		dev.stop();
		r.returned = dev.join(opt.limit);
		r.start_result = dev.start_result();
	}
	if (r.returned || !r.started) {
		dev.destroy();
	}
	return r;
}

/* What libavformat finds in a clip: its first usable video stream and its packets. */
struct ClipInfo {
	int video_index = -1;
	enum AVCodecID codec = AV_CODEC_ID_NONE;
	int width = 0;
	int height = 0;
	std::vector<uint8_t> extradata;
	std::vector<std::vector<uint8_t>> packets; /* of the video stream, in file order */
	std::vector<int64_t> time_us;              /* their dts, else their pts, in microseconds */
	std::vector<int64_t> duration_us;          /* their durations, in microseconds */
};

inline ClipInfo read_clip(const std::string &path)
{
	ClipInfo info;
	AVFormatContext *fctx = nullptr;
	AVPacket *pkt;

	if (avformat_open_input(&fctx, path.c_str(), nullptr, nullptr) != 0) {
		ADD_FAILURE() << "libavformat cannot open " << path;
		return info;
	}
	if ((fctx->ctx_flags & AVFMTCTX_NOHEADER) != 0 && avformat_find_stream_info(fctx, nullptr) < 0) {
		ADD_FAILURE() << "libavformat cannot find the streams of " << path;
	}
	for (unsigned int i = 0; i < fctx->nb_streams; i++) {
		const AVCodecParameters *par = fctx->streams[i]->codecpar;
		if (par->codec_type == AVMEDIA_TYPE_VIDEO
			&& (par->codec_id == AV_CODEC_ID_H264 || par->codec_id == AV_CODEC_ID_HEVC
				|| par->codec_id == AV_CODEC_ID_MJPEG)) {
			info.video_index = (int)i;
			info.codec = par->codec_id;
			info.width = par->width;
			info.height = par->height;
			info.extradata.assign(par->extradata, par->extradata + par->extradata_size);
			break;
		}
	}
	pkt = av_packet_alloc();
	while (av_read_frame(fctx, pkt) >= 0) {
		if (pkt->stream_index == info.video_index) {
			const AVRational tb = fctx->streams[info.video_index]->time_base;
			info.packets.emplace_back(pkt->data, pkt->data + pkt->size);
			int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
			info.time_us.push_back(av_rescale_q(ts, tb, { 1, 1000000 }));
			info.duration_us.push_back(av_rescale_q(pkt->duration, tb, { 1, 1000000 }));
		}
		av_packet_unref(pkt);
	}
	av_packet_free(&pkt);
	avformat_close_input(&fctx);
	return info;
}

/* The timestamp SEI unit that a frame of time stamp pts starts with (H.265: a prefix SEI). */
inline std::vector<uint8_t> expected_sei(struct timeval pts, enum AVCodecID codec = AV_CODEC_ID_H264)
{
	char text[64];
	int len = snprintf(text, sizeof(text), "OZTime: %ld.%06d", (long)pts.tv_sec, (int)pts.tv_usec);
	std::string header = codec == AV_CODEC_ID_HEVC ? std::string("\x00\x00\x00\x01\x4e\x01\x05", 7)
						     : std::string("\x00\x00\x00\x01\x06\x05", 6);
	std::string unit = header + (char)len + std::string(text, (size_t)len) + ";";

	return std::vector<uint8_t>(unit.begin(), unit.end());
}

/* Whether a unit's first header byte starts a picture: an H.264 slice, an H.265 VCL unit. */
inline bool is_picture_unit(enum AVCodecID codec, uint8_t header)
{
	if (codec == AV_CODEC_ID_HEVC) {
		return ((header >> 1) & 0x3f) <= 31;
	}
	return (header & 0x1f) == 1 || (header & 0x1f) == 5;
}

/*
 * A packet of length-prefixed units as the camera hands it over: from the first slice (type 1
 * or 5; for H.265 a VCL unit, types 0 to 31) on, every 4-byte length field written as
 * 00 00 00 01.
 */
inline std::vector<uint8_t> expected_annexb(const std::vector<uint8_t> &pkt,
	enum AVCodecID codec = AV_CODEC_ID_H264)
{
	std::vector<uint8_t> out;
	size_t pos = 0;
	bool in_slice = false;

	while (pos + 4 < pkt.size()) {
		size_t len = (size_t)pkt[pos] << 24 | (size_t)pkt[pos + 1] << 16
			| (size_t)pkt[pos + 2] << 8 | pkt[pos + 3];
		size_t end = std::min(pkt.size(), pos + 4 + len);
		if (len == 0) { /* a zero-length unit: its field stays four zero bytes */
			if (in_slice) {
				out.insert(out.end(), { 0x00, 0x00, 0x00, 0x00 });
			}
			pos += 4;
			continue;
		}
		in_slice = in_slice || is_picture_unit(codec, pkt[pos + 4]);
		if (in_slice) {
			out.insert(out.end(), { 0x00, 0x00, 0x00, 0x01 });
			out.insert(out.end(), pkt.begin() + (long)pos + 4, pkt.begin() + (long)end);
		}
		pos = end;
	}
	return out;
}

/* Whether the 4-byte length fields of a packet chain to its end (trailing zero bytes aside). */
inline bool lengths_chain(const std::vector<uint8_t> &pkt)
{
	size_t pos = 0;

	while (pos + 4 < pkt.size()) {
		size_t len = (size_t)pkt[pos] << 24 | (size_t)pkt[pos + 1] << 16
			| (size_t)pkt[pos + 2] << 8 | pkt[pos + 3];
		if (len > pkt.size() - pos - 4) {
			return false;
		}
		pos += 4 + len;
	}
	return std::all_of(pkt.begin() + (long)std::min(pos, pkt.size()), pkt.end(),
		[](uint8_t b) { return b == 0; });
}

/* Whether the length fields in front of a packet's first slice stay inside it. */
inline bool slice_reached(const std::vector<uint8_t> &pkt, enum AVCodecID codec)
{
	size_t pos = 0;

	while (pos + 4 < pkt.size()) {
		size_t len = (size_t)pkt[pos] << 24 | (size_t)pkt[pos + 1] << 16
			| (size_t)pkt[pos + 2] << 8 | pkt[pos + 3];
		if (len != 0 && is_picture_unit(codec, pkt[pos + 4])) {
			return true;
		}
		if (len > pkt.size() - pos - 4) {
			return false;
		}
		pos += 4 + len;
	}
	return false;
}

/*
 * What the camera hands over of a packet, behind the timestamp SEI unit: a packet of chained
 * length fields in Annex B form from its first slice on; a packet that already carries start
 * codes from the start code of its first slice on, unchanged; a packet whose length fields run
 * past its end only behind its first slice in Annex B form as far as they go; nothing for any
 * other packet.
 */
inline std::vector<uint8_t> expected_unit(const std::vector<uint8_t> &pkt,
	enum AVCodecID codec = AV_CODEC_ID_H264)
{
	if (lengths_chain(pkt)) {
		return expected_annexb(pkt, codec);
	}
	bool starts_with_code = pkt.size() >= 4 && pkt[0] == 0 && pkt[1] == 0
		&& (pkt[2] == 1 || (pkt[2] == 0 && pkt[3] == 1));
	for (size_t i = 0; starts_with_code && i + 3 < pkt.size(); i++) {
		if (pkt[i] == 0 && pkt[i + 1] == 0 && pkt[i + 2] == 1 && is_picture_unit(codec, pkt[i + 3])) {
			size_t from = i > 0 && pkt[i - 1] == 0 ? i - 1 : i;
			return std::vector<uint8_t>(pkt.begin() + (long)from, pkt.end());
		}
	}
	return slice_reached(pkt, codec) ? expected_annexb(pkt, codec) : std::vector<uint8_t>{};
}

/* The avcC record's first SPS and PPS in Annex B form. */
inline std::vector<uint8_t> expected_config(const std::vector<uint8_t> &avcc)
{
	std::vector<uint8_t> out;
	if (avcc.size() < 8) {
		return out;
	}
	size_t sps_len = (size_t)avcc[6] << 8 | avcc[7];
	size_t pps_at = 8 + sps_len + 1;
	if (pps_at + 2 > avcc.size()) {
		return out;
	}
	size_t pps_len = (size_t)avcc[pps_at] << 8 | avcc[pps_at + 1];
	out.insert(out.end(), { 0x00, 0x00, 0x00, 0x01 });
	out.insert(out.end(), avcc.begin() + 8, avcc.begin() + 8 + (long)sps_len);
	out.insert(out.end(), { 0x00, 0x00, 0x00, 0x01 });
	out.insert(out.end(), avcc.begin() + (long)pps_at + 2,
		avcc.begin() + (long)(pps_at + 2 + pps_len));
	return out;
}

/* Counts the messages that libavcodec and libavformat log at error level or worse. */
class AvErrorCounter {
public:
	AvErrorCounter()
	{
		errors() = 0;
		messages().clear();
		av_log_set_callback(&AvErrorCounter::callback);
	}
	~AvErrorCounter() { av_log_set_callback(av_log_default_callback); }
	AvErrorCounter(const AvErrorCounter &) = delete;
	AvErrorCounter &operator=(const AvErrorCounter &) = delete;

	int count() const { return errors(); }
	std::string text() const { return messages(); }

private:
	static int &errors()
	{
		static int n = 0;
		return n;
	}
	static std::string &messages()
	{
		static std::string s;
		return s;
	}
	static void callback(void *avcl, int level, const char *fmt, va_list ap)
	{
		char line[1024];
		(void)avcl;
		if (level > AV_LOG_ERROR) {
			return;
		}
		vsnprintf(line, sizeof(line), fmt, ap);
		errors()++;
		messages() += line;
	}
};

/* Pictures decoded from an elementary stream, split by libavcodec's own parser. */
struct DecodeResult {
	int pictures = 0;
	int errors = 0; /* failed calls and messages at error level */
	int width = 0;
	int height = 0;
	std::string messages;
	AVFrame *first = nullptr; /* the first picture (the caller frees it with av_frame_free) */
	std::vector<uint64_t> sums; /* a checksum of each picture's planes, in output order */
};

/* FNV-1a over the visible bytes of every plane of a decoded picture. */
inline uint64_t picture_sum(const AVFrame *pic)
{
	uint64_t h = 1469598103934665603ull;
	for (int plane = 0; plane < AV_NUM_DATA_POINTERS && pic->data[plane] != nullptr; plane++) {
		int rows = plane == 0 ? pic->height : (pic->height + 1) / 2;
		int bytes = std::min(pic->linesize[plane], plane == 0 ? pic->width : (pic->width + 1) / 2);
		for (int y = 0; y < rows; y++) {
			const uint8_t *row = pic->data[plane] + (size_t)y * pic->linesize[plane];
			for (int x = 0; x < bytes; x++) {
				h = (h ^ row[x]) * 1099511628211ull;
			}
		}
	}
	return h;
}

inline DecodeResult decode_stream(enum AVCodecID codec_id, const std::vector<uint8_t> &stream,
	bool keep_first = false)
{
	DecodeResult r;
	AvErrorCounter counter;
	const AVCodec *codec = avcodec_find_decoder(codec_id);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	AVCodecParserContext *parser = av_parser_init(codec_id);
	AVPacket *pkt = av_packet_alloc();
	AVFrame *pic = av_frame_alloc();
	std::vector<uint8_t> padded(stream);

	padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
	if (codec == nullptr || ctx == nullptr || parser == nullptr
		|| avcodec_open2(ctx, codec, nullptr) != 0) {
		ADD_FAILURE() << "no decoder or parser for " << avcodec_get_name(codec_id);
		r.errors++;
	} else {
		auto receive = [&] {
			while (avcodec_receive_frame(ctx, pic) == 0) {
				if (r.pictures == 0) {
					r.width = pic->width;
					r.height = pic->height;
					if (keep_first) {
						r.first = av_frame_clone(pic);
					}
				}
				r.pictures++;
				r.sums.push_back(picture_sum(pic));
				av_frame_unref(pic);
			}
		};
		auto send = [&](uint8_t *data, int size) {
			pkt->data = data;
			pkt->size = size;
			if (avcodec_send_packet(ctx, pkt) < 0) {
				r.errors++;
			}
			receive();
		};
		const uint8_t *p = padded.data();
		int left = (int)stream.size();
		uint8_t *out = nullptr;
		int out_size = 0;
		/* The parser takes at least one byte per call: the loop ends within the stream's size. */
		for (size_t calls = 0; left > 0 && calls <= stream.size(); calls++) {
			int used = av_parser_parse2(parser, ctx, &out, &out_size, p, left, AV_NOPTS_VALUE,
				AV_NOPTS_VALUE, 0);
			p += used;
			left -= used;
			if (out_size > 0) {
				send(out, out_size);
			}
		}
		av_parser_parse2(parser, ctx, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE,
			AV_NOPTS_VALUE, 0);
		if (out_size > 0) {
			send(out, out_size);
		}
		avcodec_send_packet(ctx, nullptr);
		receive();
	}
	r.errors += counter.count();
	r.messages = counter.text();
	av_frame_free(&pic);
	av_packet_free(&pkt);
	av_parser_close(parser);
	avcodec_free_context(&ctx);
	return r;
}

/* Checksums of the pictures that libavcodec decodes from a clip's own packets and avcC record. */
inline std::vector<uint64_t> reference_sums(const ClipInfo &info)
{
	std::vector<uint64_t> sums;
	const AVCodec *codec = avcodec_find_decoder(info.codec);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	AVPacket *pkt = av_packet_alloc();
	AVFrame *pic = av_frame_alloc();

	ctx->extradata = static_cast<uint8_t *>(
		av_mallocz(info.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
	std::copy(info.extradata.begin(), info.extradata.end(), ctx->extradata);
	ctx->extradata_size = (int)info.extradata.size();
	if (avcodec_open2(ctx, codec, nullptr) == 0) {
		auto receive = [&] {
			while (avcodec_receive_frame(ctx, pic) == 0) {
				sums.push_back(picture_sum(pic));
				av_frame_unref(pic);
			}
		};
		for (const auto &p : info.packets) {
			std::vector<uint8_t> padded(p);
			padded.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
			pkt->data = padded.data();
			pkt->size = (int)p.size();
			avcodec_send_packet(ctx, pkt);
			receive();
		}
		avcodec_send_packet(ctx, nullptr);
		receive();
	}
	av_frame_free(&pic);
	av_packet_free(&pkt);
	avcodec_free_context(&ctx);
	return sums;
}

/* The codec configuration of the first frame, then every frame's bytes. */
inline std::vector<uint8_t> concatenate(const std::vector<CapturedFrame> &frames)
{
	std::vector<uint8_t> stream;
	const std::vector<uint8_t> *config = nullptr;
	for (const auto &f : frames) {
		/* The configuration in front of the first frame and again where it changes. */
		if (config == nullptr || f.config != *config) {
			stream.insert(stream.end(), f.config.begin(), f.config.end());
			config = &f.config;
		}
		stream.insert(stream.end(), f.data.begin(), f.data.end());
	}
	return stream;
}

} // namespace clipfeed_test

#endif
