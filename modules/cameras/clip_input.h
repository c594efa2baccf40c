/*
 * clip_input: the file of a camera instance, opened for FFmpeg's demuxer through callbacks of our
 * own, and the check of its sample tables against its size before the demuxer indexes them.
 *
 * Limits: the size is taken once at open; a file that grows is read up to it, one that shrinks
 * ends early. Only regular files are opened (a FIFO would block the caller).
 */
#ifndef CLIPFEED_CLIP_INPUT_H
#define CLIPFEED_CLIP_INPUT_H

#include <cstdint>

#include "clip_device.h"

/*
 * Opens path and FFmpeg's demuxer on it into dev, which reads only through input_read and
 * input_seek. 0, -1 or FFmpeg's code (logged, the cause in dev->fault); on failure nothing of it
 * stays open.
 */
int input_open(struct file_device *dev, const char *path);

/* Releases whatever of the file input is open; safe to call again. */
void input_release(struct file_device *dev);

/*
 * Refuses an ISO/QuickTime file whose sample tables claim more samples than its dev->file_size
 * bytes can hold. 0, or AVERROR_INVALIDDATA (logged, the cause in dev->fault).
 */
int input_check_sample_counts(struct file_device *dev, const char *path);

/* FFmpeg's read callback (opaque is the device): up to buf_size bytes, never past the size. */
int input_read(void *opaque, uint8_t *buf, int buf_size);

/*
 * FFmpeg's seek callback: AVSEEK_SIZE gives the size; SEEK_CUR and SEEK_END take offsets forward
 * only; anything else is SEEK_SET. 0, or -1 for a target outside 0..file_size.
 */
int64_t input_seek(void *opaque, int64_t offset, int whence);

#endif
