/*
 * clip_limit: the least work that playing an H.264 or H.265 movie file as a camera
 * can cost, to compare the file camera against.
 *
 * Opens the file through a custom FFmpeg I/O context with its own read and
 * seek callbacks over a 1 MiB buffer, reads every packet with
 * av_read_frame (no parser, as the camera), rewrites every NAL length field
 * of each video packet as a start code in place (with the camera's own
 * nal_rewrite_length_fields, from the camera's units), and copies each video
 * packet once into a reused buffer. No frame objects, no pacing, no
 * timestamp unit. At end of file it
 * seeks the video stream back to the start, like the camera does, until the
 * file has been played --passes times.
 *
 * Usage: clip_limit FILE [--passes=N]
 * Prints: result frames, result seconds, result us_per_frame (wall clock),
 * result cpu_us_per_frame (the thread's CPU time), both from the first
 * delivered frame to the end of the last pass, so the open is not counted.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "bench_util.h"
#include "nal_units.h"

static const int io_buffer_size = 1048576; /* the camera's I/O buffer */
static const long max_passes = 1000;       /* bound on --passes */

struct clip_file {
	int fd = -1;          /* the open file */
	uint64_t pos = 0;     /* position of the callbacks in the file */
	uint64_t size = 0;    /* size taken once at open */
};

/* FFmpeg's read callback: at most what is left of the size taken at open. */
static int clip_read(void *opaque, uint8_t *buf, int buf_size)
{
	auto *f = static_cast<clip_file *>(opaque);
	uint64_t want = static_cast<uint64_t>(buf_size);

	if (want > f->size - f->pos) {
		want = f->size - f->pos;
	}
	if (want == 0) {
		return AVERROR_EOF;
	}

	ssize_t n = read(f->fd, buf, want);

	if (n < 0) {
		return AVERROR(errno);
	}
	if (n == 0) {
		return AVERROR_EOF;
	}
	f->pos += static_cast<uint64_t>(n);
	return static_cast<int>(n);
}

/* FFmpeg's seek callback: absolute, relative and from the end, within the file. */
static int64_t clip_seek(void *opaque, int64_t offset, int whence)
{
	auto *f = static_cast<clip_file *>(opaque);
	int64_t target;

	if (whence == AVSEEK_SIZE) {
		return static_cast<int64_t>(f->size);
	}
	if (whence == SEEK_CUR) {
		target = static_cast<int64_t>(f->pos) + offset;
	} else if (whence == SEEK_END) {
		target = static_cast<int64_t>(f->size) + offset;
	} else {
		target = offset;
	}
	if (target < 0 || static_cast<uint64_t>(target) > f->size) {
		return -1;
	}
	f->pos = static_cast<uint64_t>(target);
	if (lseek(f->fd, target, SEEK_SET) < 0) {
		return -1;
	}
	return 0;
}

/* Opens the file through the custom I/O context; 0 or a negative code. */
static int clip_open(const char *path, clip_file *f, AVFormatContext **fctx, AVIOContext **avio)
{
	struct stat st;

	f->fd = open(path, O_RDONLY);
	if (f->fd < 0) {
		fprintf(stderr, "clip_limit: cannot open '%s': %s\n", path, strerror(errno));
		return -1;
	}
	if (fstat(f->fd, &st) != 0) {
		fprintf(stderr, "clip_limit: cannot stat '%s': %s\n", path, strerror(errno));
		return -1;
	}
	f->size = static_cast<uint64_t>(st.st_size);

	auto *buf = static_cast<uint8_t *>(av_malloc(io_buffer_size));

	*avio = avio_alloc_context(buf, io_buffer_size, 0, f, clip_read, nullptr, clip_seek);
	*fctx = avformat_alloc_context();
	if (buf == nullptr || *avio == nullptr || *fctx == nullptr) {
		fprintf(stderr, "clip_limit: out of memory\n");
		return -1;
	}
	/* Packets as the file stores them, as the camera takes them: no parser over them. */
	(*fctx)->flags |= AVFMT_FLAG_NOPARSE;
	(*fctx)->pb = *avio;

	int rc = avformat_open_input(fctx, path, nullptr, nullptr);

	if (rc != 0) {
		fprintf(stderr, "clip_limit: avformat_open_input '%s': %d\n", path, rc);
	}
	return rc;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: clip_limit FILE [--passes=N]\n");
		return 2;
	}

	long passes = std::clamp(bench::arg_long(argc, argv, "--passes", 10), 1L, max_passes);
	clip_file f;
	AVFormatContext *fctx = nullptr;
	AVIOContext *avio = nullptr;

	if (clip_open(argv[1], &f, &fctx, &avio) != 0) {
		return 1;
	}

	int vidx = -1;

	for (unsigned i = 0; i < fctx->nb_streams; i++) {
		if (fctx->streams[i]->codecpar->codec_id == AV_CODEC_ID_H264
			|| fctx->streams[i]->codecpar->codec_id == AV_CODEC_ID_HEVC) {
			vidx = static_cast<int>(i);
			break;
		}
	}
	if (vidx < 0) {
		fprintf(stderr, "clip_limit: no H.264 or H.265 stream in '%s'\n", argv[1]);
		return 1;
	}

	AVPacket *pkt = av_packet_alloc();
	std::vector<uint8_t> copy(1 << 20);
	long eofs = 0;
	uint64_t frames = 0;
	bench::Clock::time_point first{};
	bench::Clock::time_point last{};
	double cpu_first = 0;
	double cpu_last = 0;

	while (eofs < passes) {
		int rc = av_read_frame(fctx, pkt);

		if (rc == AVERROR_EOF) {
			eofs++;
			av_seek_frame(fctx, vidx, 0, AVSEEK_FLAG_FRAME);
			continue;
		}
		if (rc < 0) {
			fprintf(stderr, "clip_limit: av_read_frame: %d\n", rc);
			break;
		}
		if (pkt->stream_index != vidx || pkt->size < 5) {
			av_packet_unref(pkt);
			continue;
		}
		nal_rewrite_length_fields(pkt->data, pkt->size, 0);
		if (copy.size() < static_cast<size_t>(pkt->size)) {
			copy.resize(static_cast<size_t>(pkt->size) * 2);
		}
		memcpy(copy.data(), pkt->data, static_cast<size_t>(pkt->size));
		bench::keep(copy.data());
		if (frames == 0) {
			first = bench::Clock::now();
			cpu_first = bench::own_thread_cpu_seconds();
		}
		frames++;
		av_packet_unref(pkt);
	}
	/* Taken once after the loop (the last end of file and rewind are in), not per frame. */
	last = bench::Clock::now();
	cpu_last = bench::own_thread_cpu_seconds();

	double seconds = bench::us_between(first, last) / 1e6;

	bench::result("frames", static_cast<double>(frames));
	bench::result("seconds", seconds);
	bench::result("us_per_frame", frames > 1 ? seconds * 1e6 / static_cast<double>(frames - 1) : 0);
	bench::result("cpu_us_per_frame", frames > 1 ? (cpu_last - cpu_first) * 1e6 / static_cast<double>(frames - 1) : 0);

	av_packet_free(&pkt);
	av_freep(&avio->buffer);
	avio_context_free(&avio);
	avformat_close_input(&fctx);
	close(f.fd);
	return 0;
}
