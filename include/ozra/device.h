/*
 * Device interfaces: the table of operations through which the host finds,
 * creates and drives the devices of one plug-in, and the records those
 * operations exchange.
 *
 * init keeps cfg and objid by reference until destroy; start blocks on a
 * host worker thread until stop sets the instance's stop flag or the device
 * fails; stop and control may come from other threads while start runs;
 * destroy comes only after start has returned. Any slot may be NULL.
 */
#ifndef OZRA_DEVICE_H
#define OZRA_DEVICE_H

#include "ozra/common.h"
#include "ozra/frame.h"

OZRA_BEGIN_DECLS

struct ozra_category;
struct ozra_discovery_item;
struct ozra_discovery_result;
struct ozra_json;

enum ozra_device_type {
	OZRA_DEVICE_TYPE_UNKNOWN = 0,
	OZRA_DEVICE_TYPE_CAMERA = 1,
	OZRA_DEVICE_TYPE_SENSOR = 3,
	OZRA_DEVICE_TYPE_GATEWAY = 17,
	OZRA_DEVICE_TYPE_AVATAR = 22,
};

enum ozra_device_ctl_msg {
	OZRA_DEVICE_MSG_PTZ = 0,
	OZRA_DEVICE_MSG_DEBUG = 1,
	OZRA_DEVICE_MSG_ACKNOWLEDGE = 2,
	OZRA_DEVICE_MSG_RECORDING = 3,
};

enum ozra_device_ptz_ctl_cmd {
	OZRA_DEVICE_PTZ_CMD_ABSMOVE = 0,
	OZRA_DEVICE_PTZ_CMD_CONTMOVE = 1,
	OZRA_DEVICE_PTZ_CMD_RELMOVE = 2,
	OZRA_DEVICE_PTZ_CMD_PRESET_GO = 3,
	OZRA_DEVICE_PTZ_CMD_PRESET_SAVE = 4,
	OZRA_DEVICE_PTZ_CMD_PRESET_CLEAR = 5,
	OZRA_DEVICE_PTZ_CMD_STOP = 6,
	OZRA_DEVICE_PTZ_CMD_LOCK = 7,
	OZRA_DEVICE_PTZ_CMD_SETTINGS = 8,
};

enum ozra_device_ptz_direction {
	OZRA_DEVICE_PTZ_DIRECTION_LEFT = 0,
	OZRA_DEVICE_PTZ_DIRECTION_RIGHT = 1,
	OZRA_DEVICE_PTZ_DIRECTION_UP = 2,
	OZRA_DEVICE_PTZ_DIRECTION_DOWN = 3,
	OZRA_DEVICE_PTZ_DIRECTION_ZOOM_IN = 4,
	OZRA_DEVICE_PTZ_DIRECTION_ZOOM_OUT = 5,
	OZRA_DEVICE_PTZ_DIRECTION_FOCUS_NEAR = 6,
	OZRA_DEVICE_PTZ_DIRECTION_FOCUS_FAR = 7,
	OZRA_DEVICE_PTZ_DIRECTION_CLICK = 8,
};

enum ozra_device_ptz_settings {
	OZRA_DEVICE_PTZ_SETTINGS_AUTOFOCUS_ON = 0,
	OZRA_DEVICE_PTZ_SETTINGS_AUTOFOCUS_OFF = 1,
	OZRA_DEVICE_PTZ_SETTINGS_AUTOFOCUS_AUTO = 2,
	OZRA_DEVICE_PTZ_SETTINGS_POLARITY_WHITE = 3,
	OZRA_DEVICE_PTZ_SETTINGS_POLARITY_BLACK = 4,
	OZRA_DEVICE_PTZ_SETTINGS_SWITCH_IR = 5,
	OZRA_DEVICE_PTZ_SETTINGS_SWITCH_VISIBLE = 6,
	OZRA_DEVICE_PTZ_SETTINGS_HARDWARE_RESET = 7,
	OZRA_DEVICE_PTZ_SETTINGS_HARDWARE_DEFAULTS = 8,
};

struct ozra_device_ptz_lock {
	int locked;
	char sender[64];
	char sender_id[64];
	long priority;
	time_t expire;
	int expl;
};

struct ozra_device_ptz_ctl {
	enum ozra_device_ptz_ctl_cmd cmd;
	enum ozra_device_ptz_direction dir;
	enum ozra_device_ptz_settings settings;
	char preset_name[64];
	float x;
	float y;
	float z;
	float f;
	float hfov;
	float size_x;
	float size_y;
	struct ozra_device_ptz_lock lock;
};

struct ozra_device_debug_ctl {
	int enabled; /* nonzero switches the instance's debug output on */
};

struct ozra_device_recording_ctl {
	int enabled;
};

struct ozra_device_acknowledge_ctl {
	struct ozra_json *event_json; /* the event being acknowledged */
};

struct ozra_device_ctl {
	enum ozra_device_ctl_msg msg; /* kind of message; selects the payload */
	union {
		struct ozra_device_ptz_ctl *ptz;
		struct ozra_device_debug_ctl *dbg;
		struct ozra_device_acknowledge_ctl *event;
		struct ozra_device_recording_ctl *recording;
	};
};

struct ozra_device_proto_stats {
	uint64_t packet_lost_summary; /* packets lost so far */
	double interarrival_jitter;
};

/*
 * The host's frame callback. The frame (possibly NULL) stays the caller's: a
 * callback that keeps it takes its own reference first.
 */
typedef void (*ozra_device_process_frame_fn)(struct ozra_frame *frame, void *hint);

struct ozra_device_interface {
	enum ozra_device_type type;
	const char *name; /* interface name, also the interface of the items it makes */
	struct ozra_discovery_result *(*discovery)(void);
	struct ozra_discovery_item *(*probe)(struct ozra_category *cfg, char **error);
	int (*init)(struct ozra_category *cfg, const char *objid, void **impl);
	int (*start)(void *impl, ozra_device_process_frame_fn process_frame, void *hint);
	int (*control)(void *impl, struct ozra_device_ctl *ctl, char **error);
	struct ozra_device_proto_stats (*stats)(void *impl, enum ozra_stream_num stream);
	void (*stop)(void *impl);
	void (*destroy)(void *impl);
	struct {
		struct ozra_device_interface *next; /* host-owned */
	} entry;
};

/* Registers an interface table, which must stay valid while registered; 0 or -1. */
int ozra_device_interface_register(struct ozra_device_interface *iface);
/* Unregisters it; 0 or -1 when it was not registered. */
int ozra_device_interface_unregister(struct ozra_device_interface *iface);

OZRA_END_DECLS

#endif
