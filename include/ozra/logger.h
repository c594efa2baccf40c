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

#define OZRA_DEBUG_ATLEAST(level) \
	(option_debug >= (level) \
		|| ((ozra_options.flags & OZRA_OPT_FLAG_DEBUG_MODULE) \
			&& (ozra_debug_get_by_module(OZRA_MODULE) >= (level) \
				|| ozra_debug_get_by_module(__FILE__) >= (level))))

#define ozra_debug(level, ...) \
	do { \
		if (OZRA_DEBUG_ATLEAST(level)) { \
			ozra_log(OZRA_LOG_DEBUG, __VA_ARGS__); \
		} \
	} while (0)

#define ozra_verbose(...) __ozra_verbose(OZRA_CALLER, -1, __VA_ARGS__)

OZRA_END_DECLS

#endif
