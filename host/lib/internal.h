/*
 * Host-private declarations shared by the services of libozra-host.so.
 *
 * Nothing here is part of the plug-in contract (include/ozra) or of the
 * C++ API (host/host_api.h): these are the hooks one host service offers
 * another, such as the allocation fault switch that the frame allocator
 * consults and the per-device event counts that the audit log adds to.
 */
#ifndef OZRA_HOST_LIB_INTERNAL_H
#define OZRA_HOST_LIB_INTERNAL_H

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "ozra/ozra.h"

/* ---- allocator (alloc.cc) ---- */

/*
 * True when the allocation being made now is the one that
 * ozra_host::fail_allocation_after() asked to fail. Every allocating host
 * entry point (the allocator, __ao2_alloc, frame allocation) calls it once per
 * allocation, before allocating.
 */
bool ozra_host_alloc_should_fail();

/* Adds delta to the live-allocation count (for allocations made outside the allocator). */
void ozra_host_live_adjust(long delta);

/* Logs the failure of an allocation of size bytes on behalf of the caller. */
void ozra_host_log_alloc_failure(size_t size, const char *file, int line, const char *func);

/* ---- logging (logger.cc) ---- */

/* The syslog priority of a log level: 3 error, 4 warning, 5 notice, 6 info, 7 debug. */
int ozra_host_syslog_priority(int level);

/* ---- FFmpeg's messages (ffmpeg_log.cc) ---- */

/* Routes av_log through the host's logger, each kind of message summarised; once per process. */
void ozra_host_route_ffmpeg_log();

/* ---- text (str.cc) ---- */

/* fmt formatted with ap into *out, at whatever length it needs; false on a format error or
 * when out of memory. Throws nothing. */
bool ozra_host_format(std::string *out, const char *fmt, va_list ap);

/* ---- string fields (stringfields.cc) ---- */

/* Frees a chain of string field pools, the head and every pool behind it. */
void ozra_host_string_fields_free(struct ozra_string_field_pool *pool_head);

/* ---- JSON (json.cc) ---- */

typedef struct json_t json_t;
/* A new jansson string of len bytes of text; bytes that are not UTF-8 are taken as Latin-1. */
json_t *ozra_host_json_text(const char *text, size_t len);

/*
 * True when the len bytes of text are one JSON value (any type) with nothing but blanks around
 * it: one pass, nothing built. False also for what only jansson can judge (bytes beyond ASCII,
 * escaped NUL or surrogates, numbers that may not fit 64 bits or a double): ask it before
 * calling such a text invalid.
 */
bool ozra_host_json_is_valid(const char *text, size_t len);

/*
 * ozra_host_json_is_valid, and *compact set when the text is also written exactly as
 * ozra_host_json_dump writes its value (so that it can go into a document as it stands).
 */
bool ozra_host_json_check(const char *text, size_t len, bool *compact);

/* value as compact text, members in their order; takes the reference; "" when it cannot. */
std::string ozra_host_json_dump(json_t *value);

/* Appends text as a JSON string, exactly as ozra_host_json_dump writes ozra_host_json_text's. */
void ozra_host_json_append_string(std::string *out, std::string_view text);

/* ---- frames (frame.cc) ---- */

struct AVFrame;
/* The decoder's picture belongs to the frame from then on. 0, or -1 without a frame. */
int ozra_frame_attach_picture(struct ozra_frame *frame, struct AVFrame *picture)
	__attribute__((visibility("hidden")));

/* ---- logging (logger.cc) ---- */

/* Name of a log level: "DEBUG", "NOTICE", "WARNING", "ERROR". */
const char *ozra_host_level_name(int level);

/* ---- modules (module.cc) ---- */

/*
 * The module whose load() or unload() is running on this thread, or NULL.
 * Registries use it to learn which module registered what.
 */
struct ozra_module *ozra_host_current_module();

/* Name of a module handle ("" for NULL). */
const char *ozra_host_module_name(const struct ozra_module *module);

/* ---- output (logger.cc) ---- */

/* Writes all len bytes to fd, going on after interruptions; gives up on any other error. */
void ozra_host_write_all(int fd, const char *data, size_t len);

/* ---- registries (device_registry.cc, cli.cc) ---- */

/* Unregisters every device interface that module registered; returns how many. */
int ozra_host_interfaces_drop_module(const struct ozra_module *module);
/* Unregisters every console entry that module registered; returns how many. */
int ozra_host_cli_drop_module(const struct ozra_module *module);

/* ---- device runner (device_runner.cc) ---- */

/* Device threads whose start has not returned yet. */
int ozra_host_running_devices();

/* Counts one pushed audit entry on every live device whose object id it carries. */
void ozra_host_count_device_event(const std::string &objid);

#endif
