/*
 * --frames-dir with the real file camera: ozra-host plays a committed clip
 * through clipfeed and the <objid>.h264 it writes must be an Annex B stream
 * that FFmpeg's raw H.264 demuxer and decoder read from its first byte: the
 * codec configuration in front, once (it does not change while the clip
 * loops), then the frames.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <filesystem>
#include <fstream>
#include <string>

#include "host_process.h"

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

struct Decoded {
	int pictures = 0;
	int width = 0;
	int height = 0;
	int errors = 0;
};

/* Decodes every picture of a raw H.264 file. */
Decoded decode_h264_file(const std::string &path)
{
	Decoded d;
	AVFormatContext *fmt = nullptr;
	const AVInputFormat *raw = av_find_input_format("h264");
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	AVPacket *pkt = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();

	if (raw == nullptr || ctx == nullptr || avformat_open_input(&fmt, path.c_str(), raw, nullptr) != 0
		|| avcodec_open2(ctx, codec, nullptr) != 0) {
		d.errors = 1;
	}
	auto drain = [&] {
		while (avcodec_receive_frame(ctx, frame) == 0) {
			d.pictures++;
			d.width = frame->width;
			d.height = frame->height;
		}
	};
	while (d.errors == 0 && av_read_frame(fmt, pkt) == 0) {
		if (avcodec_send_packet(ctx, pkt) != 0) {
			d.errors++;
		}
		av_packet_unref(pkt);
		drain();
	}
	if (d.errors == 0) {
		avcodec_send_packet(ctx, nullptr);
		drain();
	}
	av_frame_free(&frame);
	av_packet_free(&pkt);
	avcodec_free_context(&ctx);
	avformat_close_input(&fmt);
	return d;
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
	size_t n = 0;

	for (size_t at = haystack.find(needle); at != std::string::npos;
		at = haystack.find(needle, at + 1)) {
		n++;
	}
	return n;
}

TEST(OzraHostFrames, FrameFileOfTheFileCameraDecodes)
{
	char pattern[] = "/tmp/ozra-host-frames-XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	fs::path dir = pattern;
	std::string config = (dir / "demo.ini").string();
	std::ofstream(config) << "[00b1]\ninterface = DEMO\nDEVIP = " << OZRA_CLIPS_DIR
			      << "/vga-640x480.mov\nFRAMERATE = 50\n";

	ozra_test::HostRun run = ozra_test::run_host({"--modules", OZRA_MODULES_DIR, "--config", config,
							     "--duration", "1", "--frames-dir",
							     (dir / "frames").string()},
		20s);
	ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

	std::string path = (dir / "frames" / "00b1.h264").string();
	std::ifstream in(path, std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	ASSERT_GT(bytes.size(), 5u) << run.err;
	EXPECT_EQ(bytes.substr(0, 5), std::string("\x00\x00\x00\x01\x67", 5)) << "SPS first";
	EXPECT_EQ(count_of(bytes, std::string("\x00\x00\x00\x01\x67", 5)), 1u)
		<< "an unchanged configuration is written once";

	Decoded d = decode_h264_file(path);
	EXPECT_EQ(d.errors, 0);
	EXPECT_GT(d.pictures, 5) << "the clip has 5 pictures and loops";
	EXPECT_EQ(d.width, 640);
	EXPECT_EQ(d.height, 480);
	fs::remove_all(dir);
}

} // namespace
