/*
 * clip_input: the file of a camera instance and FFmpeg's demuxer on it (see clip_input.h).
 *
 * Every byte of the file reaches FFmpeg through input_read and input_seek, which never go past
 * the size taken at open. Before the demuxer sees the file, its sample tables are checked
 * against that size through the same bounds-checked reader as every other byte.
 */
#include "clip_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "nal_units.h"

static constexpr int CLIPFEED_IO_BUF_SIZE = 1048576;   /* FFmpeg reads the file through this */
static constexpr int CLIPFEED_BOX_DEPTH = 8;            /* container boxes descended at most */
static constexpr uint64_t CLIPFEED_BOX_LIMIT = 1000000; /* boxes looked at per file at most */

/* Where a box of an ISO/QuickTime file lies. */
struct file_box {
	uint32_t type; /* four characters, big-endian */
	uint64_t body; /* offset of its body */
	uint64_t end;  /* offset just past it */
};

static int open_regular_file(struct file_device *dev, const char *path);
static int make_io_context(struct file_device *dev, const char *path);
static int check_boxes(struct file_device *dev, const char *path, uint64_t from, uint64_t to,
	int depth, uint64_t *seen);
static int check_sample_box(struct file_device *dev, const char *path,
	const struct file_box *box);
static int read_box(int fd, uint64_t at, uint64_t limit, struct file_box *box);
static bool stores_whole_units(const AVInputFormat *format);

/*
 * Opens path and FFmpeg's demuxer on it, which reads only through input_read and input_seek.
 * 0, -1 or FFmpeg's code; on failure nothing of it stays open.
 */
int input_open(struct file_device *dev, const char *path)
{
	char errbuf[AV_ERROR_MAX_STRING_SIZE];
	const AVInputFormat *format = nullptr;
	int res;

	dev->fctx = avformat_alloc_context();
	if (dev->fctx == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate a format context for '%s'\n", path);
		return -1;
	}

	res = open_regular_file(dev, path);
	if (res == 0) {
		res = input_check_sample_counts(dev, path);
	}
	if (res == 0) {
		res = make_io_context(dev, path);
	}
	if (res != 0) {
		input_release(dev);
		return res;
	}

	/*
	 * Containers that store whole access units (QuickTime and MP4, Matroska, AVI, FLV) are
	 * played as the file stores them, so the demuxer runs no parser over them (it would only
	 * re-read their headers, at the cost of a zeroed copy of every packet). MPEG-TS, MPEG program
	 * streams and raw streams need the parser to cut their bytes into access units.
	 * On failure FFmpeg frees the format context but leaves our own I/O context to us.
	 */
	res = av_probe_input_buffer2(dev->pb, &format, path, nullptr, 0, 0);
	if (res >= 0 && stores_whole_units(format)) {
		dev->fctx->flags |= AVFMT_FLAG_NOPARSE;
	}
	dev->fctx->pb = dev->pb;
	res = res < 0 ? res : avformat_open_input(&dev->fctx, path, format, nullptr);
	if (res != 0) {
		av_make_error_string(errbuf, sizeof(errbuf), res);
		device_set_fault(dev, "%s", errbuf);
		ozra_log(OZRA_LOG_ERROR, "Could not open file: '%s': %s (%d)\n", path, errbuf, res);
		input_release(dev);
		return res;
	}

	/*
	 * FLV and MPEG program streams announce their streams only with their first packets: those
	 * are read up front (FFmpeg keeps them for the first reads) so that the streams are known.
	 */
	if ((dev->fctx->ctx_flags & AVFMTCTX_NOHEADER) != 0) {
		res = avformat_find_stream_info(dev->fctx, nullptr);
		if (res < 0) {
			av_make_error_string(errbuf, sizeof(errbuf), res);
			device_set_fault(dev, "%s", errbuf);
			ozra_log(OZRA_LOG_ERROR, "Could not read the streams of file '%s': %s (%d)\n",
				path, errbuf, res);
			input_release(dev);
			return res;
		}
	}

	ozra_debug(1, "File opened %s\n", path);
	return 0;
}

/* Whether the demuxer's packets are the stored samples, whole access units each. */
static bool stores_whole_units(const AVInputFormat *format)
{
	static const char *const names[] = { "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi",
		"flv" };

	for (const char *name : names) {
		if (strcmp(format->name, name) == 0) {
			return true;
		}
	}
	return false;
}

/* Opens path for reading and takes its size; 0, or -1 (logged) when it is no regular file. */
static int open_regular_file(struct file_device *dev, const char *path)
{
	struct stat st;

	ozra_debug(1, "Opening file: %s\n", path);
	/* Not blocking: opening a FIFO would wait for a writer; it is refused below. */
	dev->file_fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (dev->file_fd < 0 || fstat(dev->file_fd, &st) != 0) {
		device_set_fault(dev, "%s", strerror(errno));
		ozra_log(OZRA_LOG_ERROR, "Cannot open file '%s': %s\n", path, dev->fault);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		device_set_fault(dev, "not a regular file");
		ozra_log(OZRA_LOG_ERROR, "Cannot open file '%s': not a regular file\n", path);
		return -1;
	}
	dev->file_size = (size_t)st.st_size;
	return 0;
}

/* Our I/O context over the file, which owns its buffer once it exists; 0, or -1 (logged). */
static int make_io_context(struct file_device *dev, const char *path)
{
	uint8_t *io_buf;

	io_buf = (uint8_t *)av_malloc(CLIPFEED_IO_BUF_SIZE);
	if (io_buf != nullptr) {
		dev->pb = avio_alloc_context(io_buf, CLIPFEED_IO_BUF_SIZE, 0, dev, input_read, nullptr,
			input_seek);
		if (dev->pb == nullptr) {
			av_free(io_buf);
		}
	}
	if (dev->pb == nullptr) {
		device_set_fault(dev, "out of memory");
		ozra_log(OZRA_LOG_ERROR, "Could alloc context for file: '%s'\n", path);
		return -1;
	}
	return 0;
}


/*
 * Refuses an ISO/QuickTime file whose sample tables claim more samples than the file can hold,
 * before FFmpeg sizes its index by the claims: a sample takes at least one byte, and a constant
 * sample size times the count cannot exceed the file. The boxes are walked with reads of their
 * headers, through the same bounds checks as every other byte of the file, descending into the
 * boxes that hold sample tables. A file that does not start with a box, or boxes that do not
 * nest, are left to the demuxer to judge. 0, or AVERROR_INVALIDDATA (logged).
 */
int input_check_sample_counts(struct file_device *dev, const char *path)
{
	struct file_box first;
	uint64_t seen = 0;
	int i;

	if (read_box(dev->file_fd, 0, dev->file_size, &first) != 0) {
		return 0;
	}
	for (i = 0; i < 4; i++) {
		uint8_t c = (uint8_t)(first.type >> (24 - 8 * i));
		if (c < 0x20 || c > 0x7e) {
			return 0;
		}
	}
	return check_boxes(dev, path, 0, dev->file_size, 0, &seen);
}

/* input_check_sample_counts over the boxes between offsets from and to, at a nesting depth. */
static int check_boxes(struct file_device *dev, const char *path, uint64_t from, uint64_t to,
	int depth, uint64_t *seen)
{
	static const uint32_t containers[] = { MKBETAG('m', 'o', 'o', 'v'), MKBETAG('t', 'r', 'a', 'k'),
		MKBETAG('m', 'd', 'i', 'a'), MKBETAG('m', 'i', 'n', 'f'), MKBETAG('s', 't', 'b', 'l'),
		MKBETAG('m', 'o', 'o', 'f'), MKBETAG('t', 'r', 'a', 'f') };
	struct file_box box;
	uint64_t at;
	int res;

	for (at = from; at < to; at = box.end) {
		if (++*seen > CLIPFEED_BOX_LIMIT || read_box(dev->file_fd, at, to, &box) != 0) {
			return 0;
		}
		for (uint32_t type : containers) {
			if (box.type == type && depth < CLIPFEED_BOX_DEPTH) {
				res = check_boxes(dev, path, box.body, box.end, depth + 1, seen);
				if (res != 0) {
					return res;
				}
			}
		}
		res = check_sample_box(dev, path, &box);
		if (res != 0) {
			return res;
		}
	}
	return 0;
}

/* The claim of one 'stsz', 'stz2' or 'trun' box against the file's size; other boxes pass. */
static int check_sample_box(struct file_device *dev, const char *path,
	const struct file_box *box)
{
	uint8_t head[12];
	struct nal_reader r = { .p = head, .left = 0 };
	uint32_t flags = 0, size = 0, count = 0;
	uint64_t n = box->end - box->body < sizeof(head) ? box->end - box->body : sizeof(head);
	char name[5];

	if (box->type != MKBETAG('s', 't', 's', 'z') && box->type != MKBETAG('s', 't', 'z', '2')
		&& box->type != MKBETAG('t', 'r', 'u', 'n')) {
		return 0;
	}
	if (pread(dev->file_fd, head, n, (off_t)box->body) != (ssize_t)n) {
		return 0;
	}
	r.left = (int64_t)n;
	/* stsz: flags, sample size, count; stz2: flags, field size, count; trun: flags, count. */
	if (nal_read_u32(&r, &flags) != 0 || nal_read_u32(&r, &size) != 0
		|| (box->type != MKBETAG('t', 'r', 'u', 'n') && nal_read_u32(&r, &count) != 0)) {
		return 0;
	}
	if (box->type == MKBETAG('t', 'r', 'u', 'n')) {
		count = size;
		size = 0;
	} else if (box->type == MKBETAG('s', 't', 'z', '2')) {
		size = 0;
	}

	if (count <= dev->file_size && (size == 0 || count <= dev->file_size / size)) {
		return 0;
	}
	snprintf(name, sizeof(name), "%c%c%c%c", (int)(box->type >> 24), (int)(box->type >> 16 & 0xff),
		(int)(box->type >> 8 & 0xff), (int)(box->type & 0xff));
	device_set_fault(dev, "it claims %u samples%s in a '%s' box, more than its %zu bytes can hold",
		(unsigned int)count, size > 1 ? " of constant size" : "", name, dev->file_size);
	ozra_log(OZRA_LOG_ERROR, "Cannot open file '%s': %s\n", path, dev->fault);
	return AVERROR_INVALIDDATA;
}

/*
 * The box at offset at, which must lie whole before limit (a size of 0 runs to limit, a size of
 * 1 is followed by a 64-bit size); 0, or -1 when there is no whole box there.
 */
static int read_box(int fd, uint64_t at, uint64_t limit, struct file_box *box)
{
	uint8_t head[16];
	struct nal_reader r = { .p = head, .left = 0 };
	uint64_t n = limit - at < sizeof(head) ? limit - at : sizeof(head);
	uint64_t size = 0, header = 8;
	uint32_t size32 = 0;
	ssize_t got;

	if (at >= limit || (got = pread(fd, head, n, (off_t)at)) < 8) {
		return -1;
	}
	r.left = got;
	if (nal_read_u32(&r, &size32) != 0 || nal_read_u32(&r, &box->type) != 0) {
		return -1;
	}
	size = size32;
	if (size32 == 1) {
		if (nal_read_u64(&r, &size) != 0) {
			return -1;
		}
		header = 16;
	} else if (size32 == 0) {
		size = limit - at;
	}
	if (size < header || size > limit - at) {
		return -1;
	}
	box->body = at + header;
	box->end = at + size;
	return 0;
}

/*
 * Releases whatever of the file input is open, latest first: the I/O context with the buffer it
 * holds now (FFmpeg may have replaced ours), the demuxer, the descriptor. Safe to call again.
 */
void input_release(struct file_device *dev)
{
	if (dev->pb != nullptr) {
		if (dev->fctx != nullptr) {
			dev->fctx->pb = nullptr;
		}
		av_freep(&dev->pb->buffer);
		avio_context_free(&dev->pb);
	}

	avformat_close_input(&dev->fctx);

	if (dev->file_fd >= 0) {
		close(dev->file_fd);
		dev->file_fd = -1;
	}
}

/* I/O callback: up to buf_size bytes, never past the size taken at open. */
int input_read(void *opaque, uint8_t *buf, int buf_size)
{
	struct file_device *dev = (struct file_device *)opaque;
	uint64_t amount;
	ssize_t got;

	if (buf_size < 0) {
		return AVERROR(EINVAL);
	}

	amount = (uint64_t)buf_size;
	if (dev->file_pos >= dev->file_size) {
		amount = 0;
	} else if (amount > dev->file_size - dev->file_pos) {
		amount = dev->file_size - dev->file_pos;
	}
	if (amount == 0) {
		return AVERROR_EOF;
	}

	got = read(dev->file_fd, buf, amount);
	if (got < 0) {
		return AVERROR(errno);
	}
	if (got == 0) {
		return AVERROR_EOF;
	}

	dev->file_pos += (uint64_t)got;
	return (int)got;
}

/*
 * I/O callback: AVSEEK_SIZE gives the size taken at open; SEEK_CUR and SEEK_END take offsets
 * forward only; anything else is SEEK_SET. A target outside 0..file_size is refused with -1;
 * success is 0, not the new position (FFmpeg only tests the sign).
 */
int64_t input_seek(void *opaque, int64_t offset, int whence)
{
	struct file_device *dev = (struct file_device *)opaque;
	uint64_t base;
	int64_t target;

	if (whence == AVSEEK_SIZE) {
		return (int64_t)dev->file_size;
	}

	if (whence == SEEK_CUR || whence == SEEK_END) {
		base = whence == SEEK_CUR ? dev->file_pos : dev->file_size;
		if ((uint64_t)offset > (uint64_t)INT64_MAX - base) {
			return -1;
		}
		target = (int64_t)(base + (uint64_t)offset);
	} else {
		target = offset;
	}

	if (target < 0 || (uint64_t)target > dev->file_size) {
		return -1;
	}

	if (lseek(dev->file_fd, target, SEEK_SET) < 0) {
		return -1;
	}
	dev->file_pos = (uint64_t)target;
	return 0;
}
