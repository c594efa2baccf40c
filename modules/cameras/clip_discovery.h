/*
 * clip_discovery: the demo files the file camera offers, the .mov files of $HOME/RovaDemos. Each
 * is probed by running the same device on the caller's thread until its first picture decodes,
 * and described with its streams and a 320-line JPEG shown as a player shows it (turned as its
 * display matrix says, as wide as its pixels' aspect ratio makes it).
 *
 * Limits: a probe gives up 2 to 3 seconds after it started by its clock; audio is described,
 * never decoded.
 */
#ifndef CLIPFEED_CLIP_DISCOVERY_H
#define CLIPFEED_CLIP_DISCOVERY_H

extern "C" {
#include <libavutil/frame.h>
}

#include "clip_device.h"

/*
 * Describes every demo file that probes well, each probe timed by clock (NULL: the monotonic
 * clock); the caller owns the result and its items. NULL only when the result cannot be
 * allocated.
 */
struct ozra_discovery_result *discovery_find(device_probe_clock_fn clock);

/*
 * A probe's frame callback (hint is the probe instance): decodes frames until the first picture,
 * which it keeps, or the time-out, and then stops the instance.
 */
void discovery_probe_frame(struct ozra_frame *frame, void *hint);

/*
 * Encodes the decoded picture of dev's video stream as a player shows it, as a JPEG of 320 lines
 * and a width in proportion, raised to a multiple of 32, into the item's jpg. A picture whose
 * layout does not turn (4:2:2 chroma, packed pixels) is converted to one that does first; one
 * that cannot be turned all the same is encoded as it is, after a warning that says why. A
 * picture without height gives no snapshot.
 */
void discovery_make_snapshot(struct ozra_discovery_item *item, struct file_device *dev,
	AVFrame *picture);

/*
 * A copy of the picture turned clockwise by quarter turns, with the pixel aspect ratio sar
 * turned with it, or NULL when it cannot be made (a format that is neither planar nor grey, or
 * whose chroma would not fit a turn of 90 degrees, which the snapshot converts first; no memory).
 * The caller frees it.
 */
AVFrame *discovery_turn_picture(const AVFrame *src, int quarter, AVRational sar);

#endif
