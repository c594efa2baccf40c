/*
 * probe_limit: the least work that describing a movie file with a snapshot
 * can cost, to compare the camera discovery's probe against.
 *
 * For each file, in one process: open it with libavformat, take the first
 * H.264 video stream, decode packets until the first picture, scale it to
 * 576x320 and encode that as one JPEG. Decoder, scaler and encoder are made
 * and freed per file, as a probe does. Scaling and JPEG settings are the
 * ones the host's encoder uses (bicubic, quantiser scale 4, full range).
 *
 * Usage: probe_limit FILE... [--rounds=N]
 * Prints: result files, result us_per_file (mean over every file probed),
 * result jpeg_bytes (of the last snapshot).
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "bench_util.h"

static const int snapshot_width = 576;
static const int snapshot_height = 320;
static const int jpeg_qscale = 4;
static const int max_packets = 1000; /* a file that never gives a picture */

/* Decodes the first picture of the file's first H.264 stream into *picture. 0 or -1. */
static int probe_decode_first(const char *path, AVFrame *picture)
{
	AVFormatContext *fctx = nullptr;
	AVCodecContext *dec = nullptr;
	AVPacket *pkt = av_packet_alloc();
	int rc = -1;

	if (avformat_open_input(&fctx, path, nullptr, nullptr) != 0) {
		fprintf(stderr, "probe_limit: cannot open '%s'\n", path);
		av_packet_free(&pkt);
		return -1;
	}

	int vidx = av_find_best_stream(fctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);

	if (vidx >= 0 && codec != nullptr) {
		dec = avcodec_alloc_context3(codec);
		avcodec_parameters_to_context(dec, fctx->streams[vidx]->codecpar);
	}
	if (dec != nullptr && avcodec_open2(dec, codec, nullptr) == 0) {
		for (int n = 0; n < max_packets && rc != 0 && av_read_frame(fctx, pkt) == 0; n++) {
			if (pkt->stream_index == vidx && avcodec_send_packet(dec, pkt) == 0 &&
			    avcodec_receive_frame(dec, picture) == 0) {
				rc = 0;
			}
			av_packet_unref(pkt);
		}
	}
	if (rc != 0) {
		fprintf(stderr, "probe_limit: no picture in '%s'\n", path);
	}
	avcodec_free_context(&dec);
	av_packet_free(&pkt);
	avformat_close_input(&fctx);
	return rc;
}

/* Scales a picture to the snapshot size and encodes it; the JPEG's size, or -1. */
static int probe_snapshot(const AVFrame *picture)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
	AVCodecContext *enc = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
	AVFrame *small = av_frame_alloc();
	AVPacket *pkt = av_packet_alloc();
	SwsContext *sws = nullptr;
	int size = -1;

	if (enc == nullptr || small == nullptr || pkt == nullptr) {
		goto out;
	}
	enc->width = snapshot_width;
	enc->height = snapshot_height;
	enc->pix_fmt = AV_PIX_FMT_YUV420P;
	enc->color_range = AVCOL_RANGE_JPEG;
	enc->time_base = AVRational{1, 25};
	enc->flags |= AV_CODEC_FLAG_QSCALE;
	enc->global_quality = FF_QP2LAMBDA * jpeg_qscale;
	if (avcodec_open2(enc, codec, nullptr) != 0) {
		goto out;
	}
	small->format = AV_PIX_FMT_YUV420P;
	small->width = snapshot_width;
	small->height = snapshot_height;
	small->color_range = AVCOL_RANGE_JPEG;
	if (av_frame_get_buffer(small, 0) != 0) {
		goto out;
	}
	sws = sws_getContext(picture->width, picture->height, static_cast<AVPixelFormat>(picture->format),
			     snapshot_width, snapshot_height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
			     nullptr);
	if (sws == nullptr) {
		goto out;
	}
	sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 0, sws_getCoefficients(SWS_CS_ITU601),
				 1, 0, 1 << 16, 1 << 16);
	sws_scale(sws, picture->data, picture->linesize, 0, picture->height, small->data, small->linesize);
	small->quality = enc->global_quality;
	if (avcodec_send_frame(enc, small) == 0 && avcodec_receive_packet(enc, pkt) == 0) {
		size = pkt->size;
	}
out:
	sws_freeContext(sws);
	av_packet_free(&pkt);
	av_frame_free(&small);
	avcodec_free_context(&enc);
	return size;
}

int main(int argc, char **argv)
{
	std::vector<std::string> files;
	long rounds = std::clamp(bench::arg_long(argc, argv, "--rounds", 1), 1L, 1000L);

	for (int i = 1; i < argc; i++) {
		if (strncmp(argv[i], "--", 2) != 0) {
			files.emplace_back(argv[i]);
		}
	}
	if (files.empty()) {
		fprintf(stderr, "usage: probe_limit FILE... [--rounds=N]\n");
		return 2;
	}

	AVFrame *picture = av_frame_alloc();
	long probed = 0;
	int jpeg = 0;
	auto start = bench::Clock::now();

	for (long r = 0; r < rounds; r++) {
		for (const std::string &path : files) {
			if (probe_decode_first(path.c_str(), picture) != 0) {
				return 1;
			}
			jpeg = probe_snapshot(picture);
			av_frame_unref(picture);
			if (jpeg <= 0) {
				fprintf(stderr, "probe_limit: no snapshot of '%s'\n", path.c_str());
				return 1;
			}
			probed++;
		}
	}

	double us = bench::us_between(start, bench::Clock::now());

	bench::result("files", static_cast<double>(probed));
	bench::result("us_per_file", us / static_cast<double>(probed));
	bench::result("jpeg_bytes", jpeg);
	av_frame_free(&picture);
	return 0;
}
