/*
 * clip_device: the record of one file camera instance, which every unit of the camera reads, and
 * its life: made from the configuration with its file open, released whole.
 *
 * Threads: the streaming loop runs on one host worker thread and owns everything in the record
 * but stop_flag and debug_enabled, which stop and control store into from other threads.
 */
#ifndef CLIPFEED_CLIP_DEVICE_H
#define CLIPFEED_CLIP_DEVICE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ozra/ozra.h"

#include "clip_frames.h"

static constexpr const char *CLIPFEED_INTERFACE = "DEMO"; /* interface name, also of the items */
static constexpr size_t CLIPFEED_FAULT_SIZE = 160;          /* a failure's cause, for the probe */

/* The clock of a probe: whole seconds, read like time(). */
typedef time_t (*device_probe_clock_fn)(time_t *t);

struct file_device_probe {
	device_probe_clock_fn clock;        /* the probe's clock; NULL: the monotonic clock */
	time_t start_time;                  /* second by that clock at which the loop started */
	struct ozra_frame *frame;           /* first frame that decoded to a picture; one reference */
	struct ozra_video_decoder *decoder; /* made on the first frame */
	char *error;                        /* why the probe gave up (__ozra_strdup), or NULL */
	uint64_t decode_failures;           /* frames the decoder refused; the first one is logged */
	bool sync_sought;                   /* the first sync sample has been looked up */
};

struct file_device {
	AVFormatContext *fctx;          /* demuxer of the open file; NULL while the input is closed */
	AVStream *astream;              /* first audio stream, or NULL */
	int astream_idx;                /* its index; -1 until chosen */
	AVStream *vstream;              /* the video stream played, NULL until chosen */
	int vstream_idx;                /* its index; -1 until chosen */
	const char *objid;              /* borrowed; NULL for probe instances */
	struct ozra_category *cfg;      /* borrowed configuration */
	struct frame_builder frames;    /* how the video stream's packets become frames */
	std::atomic<int> stop_flag;     /* 1 makes the loop return (relaxed: nothing is published) */
	struct file_device_probe probe; /* all NULL/0 for ordinary devices */
	std::atomic<int> debug_enabled; /* per-frame dump on; set by control */
	bool frame_is_key;              /* the frame being handed over starts a key frame */
	int file_fd;                    /* the open file, or -1 */
	uint64_t file_pos;              /* position of the file callbacks */
	size_t file_size;               /* taken once when the file is opened */
	AVIOContext *pb;                /* our I/O context; owns its buffer, which FFmpeg may replace */
	char fault[CLIPFEED_FAULT_SIZE]; /* why init or the loop last failed, for the probe; or "" */
};

/*
 * Creates an instance for the file named by DEVIP (FRAMERATE is required too, unless PROBE is
 * set) and opens its demuxer; 0, -1 or FFmpeg's code, with *impl NULL on failure. When fault is
 * not NULL (a buffer of CLIPFEED_FAULT_SIZE) the cause of a failure to open the file goes there,
 * for the probe's error text.
 */
int device_open(struct ozra_category *cfg, const char *objid, void **impl, char *fault);

/* Frees the instance and everything it holds; its loop must have returned. */
void device_destroy(struct file_device *dev);

/* Keeps the cause of a failure for the probe's error text. */
void device_set_fault(struct file_device *dev, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* FFmpeg's text for an error code, as a host string that the caller frees. */
char *device_error_text(int code);

#endif
