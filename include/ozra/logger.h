/*
 * Logging through the host.
 *
 * Levels: 0 debug, 2 notice, 3 warning, 4 error. A debug message at level N
 * is emitted only when option_debug >= N, or when the host runs with
 * OZRA_OPT_FLAG_DEBUG_MODULE and the debug level registered for the module
 * name (OZRA_MODULE, defined by each module's build) or for the logging
 * source file's name is >= N.
 *
 * Usage: ozra_log(OZRA_LOG_ERROR, "Cannot open %s\n", path);
 *        ozra_debug(8, "Got %d bytes\n", n);
 *        ozra_verbose("%s\n", text);
 */
#ifndef OZRA_LOGGER_H
#define OZRA_LOGGER_H

#include "ozra/common.h"
#include "ozra/options.h"

OZRA_BEGIN_DECLS

#define __OZRA_LOG_DEBUG 0
#define __OZRA_LOG_NOTICE 2
#define __OZRA_LOG_WARNING 3
#define __OZRA_LOG_ERROR 4

#define OZRA_LOG_DEBUG __OZRA_LOG_DEBUG, OZRA_CALLER
#define OZRA_LOG_NOTICE __OZRA_LOG_NOTICE, OZRA_CALLER
#define OZRA_LOG_WARNING __OZRA_LOG_WARNING, OZRA_CALLER
#define OZRA_LOG_ERROR __OZRA_LOG_ERROR, OZRA_CALLER

/*
 * A plug-in's build names the module (-DOZRA_MODULE="radwatch"): its debug messages follow the
 * level set for that name. The host's own code has no module name and says so with
 * OZRA_HOST_CODE, which the host library passes to everything built against it.
 */
#if !defined(OZRA_MODULE) && !defined(OZRA_HOST_CODE)
#error "OZRA_MODULE is not defined: build the plug-in with -DOZRA_MODULE=\"<module name>\" so that its debug level applies"
#endif
#ifndef OZRA_MODULE
#define OZRA_MODULE ""
#endif

/* Writes one log line: level, where it comes from, printf-style text. */
void ozra_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
	OZRA_PRINTF(5, 6);

/*
 * Verbose output (device dumps). level -1 means "always, when the host shows
 * verbose output at all".
 */
void __ozra_verbose(const char *file, int line, const char *func, int level, const char *fmt, ...)
	OZRA_PRINTF(5, 6);

/*
 * Debug level registered for a module name or a source file name (a path is
 * matched by its last component); 0 when none is registered.
 */
int ozra_debug_get_by_module(const char *module);

/* True when a debug message at level is to be emitted here; level is evaluated once. */
#define OZRA_DEBUG_ATLEAST(level) \
	__extension__({ \
		int __ozra_dlevel = (level); \
		option_debug >= __ozra_dlevel \
			|| ((ozra_options.flags & OZRA_OPT_FLAG_DEBUG_MODULE) \
				&& (ozra_debug_get_by_module(OZRA_MODULE) >= __ozra_dlevel \
					|| ozra_debug_get_by_module(__FILE__) >= __ozra_dlevel)); \
	})

#define ozra_debug(level, ...) \
	do { \
		if (OZRA_DEBUG_ATLEAST(level)) { \
			ozra_log(OZRA_LOG_DEBUG, __VA_ARGS__); \
		} \
	} while (0)

#define ozra_verbose(...) __ozra_verbose(OZRA_CALLER, -1, __VA_ARGS__)

OZRA_END_DECLS

#endif
