/*
 * clipfeed: DEMO cameras that play a local video file as if it were a live camera.
 *
 * A device opens the file named by DEVIP and hands it to FFmpeg's demuxer through callbacks of
 * its own. Its start operation, file_loop, plays the file's first H.264, H.265 (or MJPEG) video
 * stream: each access unit goes to the host as one Annex B frame behind an "OZTime: " SEI unit
 * carrying the wall-clock time, with the stream's parameter sets attached, paced on an absolute
 * schedule of FRAMERATE frames per second or on the file's own time stamps; at the end of the
 * file it starts over from its first packet. Discovery offers the .mov files of $HOME/RovaDemos,
 * each probed by running the same device on the caller's thread until its first picture decodes.
 *
 * This file holds what the host sees: the interface table, its operations and the module's
 * entry. The work is done by the units beside it: clip_device (the instance record), clip_input
 * (the file and its callbacks), clip_play (the streaming loop), clip_pacing (FRAMERATE and the
 * schedules), clip_frames (packets to frames), clip_discovery (probe and snapshot) and nal_units
 * (the H.264 and H.265 bitstream).
 *
 * Limits: packets of length fields must carry 4-byte ones (avcC and hvcC records with a length
 * size of 4); only the first SPS and the first PPS of an avcC record are used; parameter sets
 * that come in the stream replace those of their type whole; audio is described, never played. The module links no library: FFmpeg's and the host's symbols come from the
 * process that loads it, and it exports __internal_clipfeed_self alone.
 *
 * Threads: file_loop runs on a host worker thread and owns the demuxer, the file and the
 * buffers; stop and control only store into the instance's atomics, which the loop reads.
 */

#include <atomic>

#include "ozra/ozra.h"

#include "clip_device.h"
#include "clip_discovery.h"
#include "clip_play.h"

static struct ozra_discovery_result *discovery(void);
static int init(struct ozra_category *cfg, const char *objid, void **impl);
static int file_loop(void *impl, ozra_device_process_frame_fn process_frame, void *hint);
static int control(void *impl, struct ozra_device_ctl *ctl, char **error);
static void stop(void *impl);
static void destroy(void *impl);

/* Describes every demo file that probes well; the caller owns the result and its items. */
static struct ozra_discovery_result *discovery(void)
{
	return discovery_find(nullptr);
}

/* Creates an instance for the file named by DEVIP and opens its demuxer; 0, -1 or FFmpeg's code. */
static int init(struct ozra_category *cfg, const char *objid, void **impl)
{
	return device_open(cfg, objid, impl, nullptr);
}

/*
 * The start operation: plays the file until stopped. 0 after a stop, a read error, a failed
 * rewind or a whole pass without a playable video packet; -1 for a negative FRAMERATE; a
 * negative FFmpeg code when the file has no playable video stream or no usable codec
 * configuration.
 */
static int file_loop(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	struct file_device *dev = (struct file_device *)impl;

	return play_file(dev, process_frame, hint);
}

/* Switches the per-frame dump on or off; every other message is ignored. Always 0. */
static int control(void *impl, struct ozra_device_ctl *ctl, char **error)
{
	struct file_device *dev = (struct file_device *)impl;

	(void)error;
	if (ctl->msg == OZRA_DEVICE_MSG_DEBUG && ctl->dbg != nullptr) {
		dev->debug_enabled.store(ctl->dbg->enabled, std::memory_order_relaxed);
	}
	return 0;
}

/* Asks the loop to return; does not wait for it. */
static void stop(void *impl)
{
	struct file_device *dev = (struct file_device *)impl;

	dev->stop_flag.store(1, std::memory_order_relaxed);
}

/* Frees the instance and everything it holds; the loop must have returned. */
static void destroy(void *impl)
{
	struct file_device *dev = (struct file_device *)impl;

	device_destroy(dev);
}

static struct ozra_device_interface iface = {
	.type = OZRA_DEVICE_TYPE_CAMERA,
	.name = CLIPFEED_INTERFACE,
	.discovery = discovery,
	.probe = nullptr,
	.init = init,
	.start = file_loop,
	.control = control,
	.stats = nullptr,
	.stop = stop,
	.destroy = destroy,
	.entry = { .next = nullptr },
};

/* Registers the interface; the module loads whatever the registration says. */
static enum ozra_module_load_result load_module(void)
{
	ozra_device_interface_register(&iface);
	return OZRA_MODULE_LOAD_SUCCESS;
}

static int unload_module(void)
{
	ozra_device_interface_unregister(&iface);
	return 0;
}

OZRA_MODULE_ENTRY(clipfeed, "DEMO cameras support", load_module, nullptr, unload_module)
