/*
 * hello: a small device plug-in in C11, built outside the project's tree
 * against the installed kit (CMakeLists.txt beside this file, or pkg-config's
 * ozra-plugin).
 *
 * load() registers the sensor interface "HELLO" and the console command
 * "hello say [WORDS]", unload() unregisters both. A HELLO device pushes one
 * event (code 1, context "hello", a classifier "count") every INTERVAL
 * seconds of its configuration section (default 1, from 0.1 to 3600) until
 * it is stopped; its wait looks at the stop flag every 100 ms.
 */
#define _POSIX_C_SOURCE 200809L  /* nanosleep and clock_gettime in strict C11 */

#include <stdatomic.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include "ozra/ozra.h"

OZRA_MODULE_SELF_DECL(hello)

static const long hello_poll_ms = 100;             /* how often a waiting device looks at stop */
static const double hello_default_interval = 1.0;  /* seconds between two events */

struct hello_device {
	const char *objid;     /* borrowed from the host until destroy */
	atomic_int stopping;   /* set by stop, from another thread */
	long interval_ms;      /* between two events */
	unsigned long events;  /* pushed so far */
};

/* INTERVAL of the section in milliseconds, or -1 when it is not a number of seconds in range. */
static long hello_interval_ms(struct ozra_category *cfg, const char *objid)
{
	const char *text = ozra_variable_find(cfg, "INTERVAL");
	char *end = NULL;
	double seconds;

	if (text == NULL) {
		return (long)(hello_default_interval * 1000);
	}
	seconds = strtod(text, &end);
	if (end == text || *end != '\0' || !(seconds >= 0.1 && seconds <= 3600)) {
		ozra_log(OZRA_LOG_ERROR, "hello: %s: INTERVAL '%s' is not a number of seconds from 0.1 to 3600\n",
			objid, text);
		return -1;
	}
	return (long)(seconds * 1000);
}

static int hello_init(struct ozra_category *cfg, const char *objid, void **impl)
{
	long interval_ms = hello_interval_ms(cfg, objid);
	struct hello_device *dev;

	if (interval_ms < 0) {
		return -1;
	}
	dev = ozra_calloc(1, sizeof(*dev));
	if (dev == NULL) {
		return -1;
	}
	dev->objid = objid;
	dev->interval_ms = interval_ms;
	atomic_init(&dev->stopping, 0);
	*impl = dev;
	return 0;
}

/* One event of the device; a failure is logged by the host and the next event is tried anew. */
static void hello_push_event(struct hello_device *dev)
{
	struct ozra_auditentry *e;
	struct timespec clock;
	struct timeval now;

	clock_gettime(CLOCK_REALTIME, &clock);
	now.tv_sec = clock.tv_sec;
	now.tv_usec = clock.tv_nsec / 1000;
	e = ozra_auditentry_alloc2(dev->objid, OZRA_AUDIT_SOURCE_SENSOR, 1, "hello", now);
	if (e == NULL) {
		return;
	}
	dev->events++;
	if (ozra_auditentry_add_classifier2(e, "count", "%lu", dev->events) == 0) {
		ozra_auditlog_push(e);
	}
	ao2_t_cleanup(e, "hello event handed on");
}

static int hello_start(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	struct hello_device *dev = impl;
	const struct timespec pause = {.tv_sec = 0, .tv_nsec = hello_poll_ms * 1000000L};
	long waited_ms = 0;

	(void)process_frame;
	(void)hint;
	while (!atomic_load(&dev->stopping)) {
		nanosleep(&pause, NULL);
		waited_ms += hello_poll_ms;
		if (waited_ms >= dev->interval_ms) {
			hello_push_event(dev);
			waited_ms = 0;
		}
	}
	return 0;
}

static void hello_stop(void *impl)
{
	struct hello_device *dev = impl;

	atomic_store(&dev->stopping, 1);
}

static void hello_destroy(void *impl)
{
	ozra_free(impl);
}

/* "hello say [WORDS]": prints "hello, WORDS" (or "hello, world") on the console. */
static char *hello_cli_say(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	if (cmd == CLI_INIT) {
		e->command = "hello say";
		e->usage = "Usage: hello say [WORDS]\n       Greet WORDS (default: world)\n";
		return CLI_SUCCESS;
	}
	if (cmd == CLI_GENERATE) {
		return NULL;
	}
	ozra_cli(a->fd, "hello, %s", a->argc > 2 ? a->argv[2] : "world");
	for (int i = 3; i < a->argc; i++) {
		ozra_cli(a->fd, " %s", a->argv[i]);
	}
	ozra_cli(a->fd, "\n");
	return CLI_SUCCESS;
}

static struct ozra_device_interface hello_interface = {
	.type = OZRA_DEVICE_TYPE_SENSOR,
	.name = "HELLO",
	.discovery = NULL,
	.probe = NULL,
	.init = hello_init,
	.start = hello_start,
	.control = NULL,
	.stats = NULL,
	.stop = hello_stop,
	.destroy = hello_destroy,
	.entry = {.next = NULL},
};

static struct ozra_cli_entry hello_cli[] = {
	{
		.cmda = {NULL},
		.summary = "Greet someone",
		.usage = NULL,
		.inuse = 0,
		.module = NULL,
		._full_cmd = NULL,
		.cmdlen = 0,
		.args = 0,
		.command = NULL,
		.handler = hello_cli_say,
		.list = {.next = NULL},
	},
};

static enum ozra_module_load_result hello_load(void)
{
	if (ozra_device_interface_register(&hello_interface) != 0) {
		return OZRA_MODULE_LOAD_DECLINE;
	}
	if (__ozra_cli_register_multiple(hello_cli, 1, __internal_hello_self()) != 0) {
		ozra_device_interface_unregister(&hello_interface);
		return OZRA_MODULE_LOAD_DECLINE;
	}
	return OZRA_MODULE_LOAD_SUCCESS;
}

static int hello_unload(void)
{
	ozra_cli_unregister_multiple(hello_cli, 1);
	ozra_device_interface_unregister(&hello_interface);
	return 0;
}

OZRA_MODULE_ENTRY(hello, "Hello example plug-in", hello_load, NULL, hello_unload)
