/*
 * The H.264 byte handling of the file camera on arbitrary bytes: the
 * conversion of a stream's avcC record into the Annex B codec
 * configuration, then the slice scan and the start-code rewrite of one
 * packet, the frame built from it and the packet dump. clipfeed.cc is
 * compiled in (without its module entry) to reach these functions; the
 * device record around them is the smallest one they read: a demuxer
 * context that names the file and one H.264 video stream.
 *
 * Input: a 16-bit little-endian length L, L bytes of extradata, and the
 * rest as the packet. Extradata and packet each lie in a block of exactly
 * their own size, so that a read or write past either is an ASan report.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#define CLIPFEED_NO_MODULE_ENTRY 1
#include "clipfeed.cc"

#include "fuzz_common.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

AVFormatContext *fuzz_fctx;

/* The demuxer context and the stream that the functions read; made once. */
void make_stream_context()
{
	AVStream *st;

	fuzz_fctx = avformat_alloc_context();
	if (fuzz_fctx == nullptr) {
		abort();
	}
	fuzz_fctx->url = av_strdup("fuzz.mov");
	st = avformat_new_stream(fuzz_fctx, nullptr);
	if (fuzz_fctx->url == nullptr || st == nullptr) {
		abort();
	}
	st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
	st->codecpar->codec_id = AV_CODEC_ID_H264;
}

/* Frames the packet as the streaming loop does, and checks the frame's size. */
void play_packet(struct file_device *dev, std::vector<uint8_t> &data)
{
	struct file_schedule sched = {};
	struct timeval now = {1700000000, 5000};
	AVPacket pkt = {};
	int64_t n = (int64_t)data.size();
	int64_t start = nal_find_first_vcl(NAL_CODEC_H264, data.empty() ? nullptr : data.data(), n);
	struct ozra_frame *frame;
	size_t size = 0;

	if (start < 0) {
		return;
	}
	if (start > n - NAL_LENGTH_SIZE - 1) {
		abort(); /* a slice whose header byte lies beyond the packet */
	}
	int type = data[start + NAL_LENGTH_SIZE] & 0x1f;
	if (type != NAL_SLICE && type != NAL_IDR_SLICE) {
		abort(); /* the scan stopped somewhere that is not a slice's length field */
	}
	nal_rewrite_length_fields(data.data(), n, start);
	if (memcmp(data.data() + start, "\0\0\0\1", NAL_LENGTH_SIZE) != 0) {
		abort();
	}

	frame = create_video_frame(dev, data.data() + start, (size_t)(n - start), now);
	if (frame != nullptr) {
		/* The 33-byte SEI unit of this time stamp, then the unit. */
		if (ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size) == nullptr
			|| size != (size_t)(n - start) + 33) {
			abort();
		}
		ao2_t_cleanup(frame, "fuzz frame");
	}

	pkt.data = data.data();
	pkt.size = (int)n;
	sched.frame_pts = now;
	dump_frame(dev, &pkt, start, (size_t)(n - start), now, &sched);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_host();
	if (getenv("OZRA_FUZZ_LOG") == nullptr) {
		av_log_set_level(AV_LOG_QUIET);
	}
	ozra_host::set_verbose(true); /* the dump is built and dropped by the quiet sink */
	make_stream_context();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	size_t len = in.byte();
	struct file_device dev = {};
	int res;

	len |= size_t(in.byte()) << 8;
	std::string_view config = in.bytes(len);
	std::string_view packet = in.rest();
	std::vector<uint8_t> extradata(config.begin(), config.end());
	std::vector<uint8_t> pkt(packet.begin(), packet.end());

	dev.fctx = fuzz_fctx;
	dev.vstream = fuzz_fctx->streams[0];
	dev.vstream_idx = 0;
	dev.astream_idx = -1;
	dev.file_fd = -1;

	res = convert_codec_config(&dev, extradata.empty() ? nullptr : extradata.data(), (int)extradata.size());
	if (res == 0) {
		/* Start code, SPS, start code, PPS: never more than the record itself holds. */
		if (dev.extradata_size < 2 * NAL_LENGTH_SIZE + 2
			|| memcmp(dev.extradata, "\0\0\0\1", NAL_LENGTH_SIZE) != 0) {
			abort();
		}
	}

	play_packet(&dev, pkt);

	if (dev.extradata != nullptr) {
		ao2_t_ref(dev.extradata, -1, "fuzz codec configuration");
	}
	return 0;
}
