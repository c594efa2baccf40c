/*
 * clip_device: a file camera instance made from its configuration and released whole (see
 * clip_device.h). The file itself is opened and closed by clip_input.
 */
#include "clip_device.h"

#include <cstdarg>
#include <cstdio>
#include <new>

extern "C" {
#include <libavutil/error.h>
}

#include "clip_input.h"

int device_open(struct ozra_category *cfg, const char *objid, void **impl, char *fault)
{
	struct file_device *dev;
	void *mem;
	const char *path;
	int res;

	*impl = nullptr;
	path = ozra_variable_find(cfg, "DEVIP");
	if (path == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "DEVIP does not exist in the config\n");
		return -1;
	}

	if (ozra_variable_find(cfg, "PROBE") == nullptr
		&& ozra_variable_find(cfg, "FRAMERATE") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "FRAMERATE does not exist in the config\n");
		return -1;
	}

	mem = ozra_calloc(1, sizeof(struct file_device));
	if (mem == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Cannot allocate a device for '%s'\n", path);
		return -1;
	}

	dev = new (mem) file_device{};
	dev->cfg = cfg;
	dev->objid = objid;
	dev->astream_idx = -1;
	dev->vstream_idx = -1;
	dev->file_fd = -1;

	res = input_open(dev, path);
	if (res != 0) {
		if (fault != nullptr) {
			snprintf(fault, CLIPFEED_FAULT_SIZE, "%s", dev->fault);
		}
		dev->~file_device();
		ozra_free(dev);
		return res;
	}

	*impl = dev;
	return 0;
}

void device_destroy(struct file_device *dev)
{
	input_release(dev);
	frame_release(&dev->frames);

	if (dev->probe.frame != nullptr) {
		ao2_t_cleanup(dev->probe.frame, "clipfeed probe picture");
	}
	if (dev->probe.decoder != nullptr) {
		ozra_video_decoder_destroy(&dev->probe.decoder);
	}
	if (dev->probe.error != nullptr) {
		ozra_free(dev->probe.error);
	}

	dev->~file_device();
	ozra_free(dev);
}

void device_set_fault(struct file_device *dev, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(dev->fault, sizeof(dev->fault), fmt, ap);
	va_end(ap);
}

char *device_error_text(int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE];

	av_make_error_string(text, sizeof(text), code);
	return ozra_strdup(text);
}
