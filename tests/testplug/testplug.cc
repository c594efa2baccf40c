/*
 * testplug: a small device plug-in for the host's own tests.
 *
 * It goes through the whole plug-in contract the way the real plug-ins do:
 * the constructor registers the module descriptor, load() registers the
 * device interface "TEST" and the console commands "test echo",
 * "test echo loud" and "test sleep MS" (blocks the console a while),
 * unload() unregisters them, the destructor unregisters the descriptor.
 * Constructor and destructor each log a notice
 * ("testplug: constructor", "testplug: destructor") so that tests can see
 * them run.
 *
 * A device streams until stopped: every FRAME_INTERVAL_MS it hands the
 * frame callback a small H.264 frame (one filler-data NAL unit in Annex B
 * form), and every EVENT_EVERY frames it pushes one audit event (source
 * camera, code 1). Behaviour keys of the device category:
 *   FAIL_INIT=1           init fails (-1)
 *   RETURN_AT_ONCE=N      start returns N at once, without frames
 *   HANG_ON_STOP_MS=N     start returns N ms after it saw the stop flag
 *   FRAME_INTERVAL_MS=N   time between frames (default 10, 0: no pause)
 *   EVENT_EVERY=N         one audit event per N frames (default 10, 0: none)
 *   NULL_FRAMES=1         the callback gets NULL frames instead
 *   MAX_FRAMES=N          start returns 0 by itself after N frames
 *   CONTROL_FAILS=1       control returns -1 with an error text
 *   WITNESS=objid         each event names that device as witness and snapshot
 * The probe reads "host" (required: "Not enough arguments" otherwise) and
 * describes it; the discovery offers one fixed item.
 *
 * Built variants (compile definitions) for the loader's refusal paths:
 * TESTPLUG_BAD_SUM (another build option digest), TESTPLUG_NO_DESCRIPTOR
 * (registers nothing), TESTPLUG_LOAD_FAILS (registers its interface, then
 * load fails), TESTPLUG_LEAKY_UNLOAD (unload leaves everything registered);
 * TESTPLUG_NAME, TESTPLUG_IFACE and TESTPLUG_CMD rename the module, the
 * interface and the first command word.
 */
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ozra/ozra.h"

#ifndef TESTPLUG_NAME
#define TESTPLUG_NAME "testplug"
#endif
#ifndef TESTPLUG_IFACE
#define TESTPLUG_IFACE "TEST"
#endif
#ifndef TESTPLUG_CMD
#define TESTPLUG_CMD "test"
#endif

static const int testplug_default_interval_ms = 10;
static const int testplug_default_event_every = 10;
static const int testplug_sleep_slice_ms = 5; /* how often a pause looks at the stop flag */

struct testplug_device {
	struct ozra_category *cfg;   /* borrowed until destroy */
	const char *objid;           /* borrowed until destroy */
	int stop_flag;               /* set by stop on another thread: atomic access only */
	int debug;                   /* set by control on another thread: atomic access only */
	unsigned long frames_sent;
	int interval_ms;
	int event_every;
	int hang_on_stop_ms;
	unsigned long max_frames;
	int null_frames;
};

extern "C" __attribute__((visibility("default"))) struct ozra_module *__internal_testplug_self(void);

static int testplug_stopping(struct testplug_device *dev)
{
	return __atomic_load_n(&dev->stop_flag, __ATOMIC_ACQUIRE);
}

static int cfg_int(struct ozra_category *cfg, const char *key, int fallback)
{
	const char *v = ozra_variable_find(cfg, key);

	return v != NULL ? atoi(v) : fallback;
}

/* Sleeps ms milliseconds in slices; returns early once stop_flag is set when watch is set. */
static void testplug_pause(struct testplug_device *dev, int ms, int watch)
{
	while (ms > 0 && !(watch && testplug_stopping(dev))) {
		int slice = ms < testplug_sleep_slice_ms ? ms : testplug_sleep_slice_ms;

		usleep(static_cast<useconds_t>(slice) * 1000);
		ms -= slice;
	}
}

static int testplug_init(struct ozra_category *cfg, const char *objid, void **impl)
{
	struct testplug_device *dev;

	if (cfg_int(cfg, "FAIL_INIT", 0) == 1) {
		ozra_log(OZRA_LOG_ERROR, "testplug: init refused (FAIL_INIT)\n");
		return -1;
	}

	dev = static_cast<struct testplug_device *>(ozra_calloc(1, sizeof(*dev)));
	if (dev == NULL) {
		return -1;
	}
	dev->cfg = cfg;
	dev->objid = objid;
	dev->interval_ms = cfg_int(cfg, "FRAME_INTERVAL_MS", testplug_default_interval_ms);
	dev->event_every = cfg_int(cfg, "EVENT_EVERY", testplug_default_event_every);
	dev->hang_on_stop_ms = cfg_int(cfg, "HANG_ON_STOP_MS", 0);
	dev->max_frames = static_cast<unsigned long>(cfg_int(cfg, "MAX_FRAMES", 0));
	dev->null_frames = cfg_int(cfg, "NULL_FRAMES", 0) == 1;
	*impl = dev;
	return 0;
}

static void *testplug_filler_nal(void)
{
	static const unsigned char nal[] = {0x00, 0x00, 0x00, 0x01, 0x0c, 0xff, 0xff, 0xff, 0x80};
	void *buf = ao2_t_alloc(sizeof(nal), NULL, "testplug frame bytes");

	if (buf != NULL) {
		memcpy(buf, nal, sizeof(nal));
	}
	return buf;
}

/* Hands one frame (or a NULL frame) to the callback and releases it. */
static void testplug_deliver(struct testplug_device *dev, ozra_device_process_frame_fn fn,
	void *hint)
{
	struct ozra_frame *frame;
	void *bytes;

	if (dev->null_frames) {
		fn(NULL, hint);
		return;
	}

	frame = ozra_frame_alloc(dev->objid, OZRA_STREAM_FULL);
	if (frame == NULL) {
		return;
	}
	bytes = testplug_filler_nal();
	if (bytes != NULL && ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, bytes, 9,
		OZRA_ALLOC_REF) != 0) {
		ao2_t_cleanup(bytes, "testplug frame bytes refused");
	}
	ozra_frame_set_codec(frame, OZRA_CODEC_H264);
	ozra_frame_set_pts(frame, ozra_tvnow());
	fn(frame, hint);
	ao2_t_cleanup(frame, "testplug frame delivered");
}

static void testplug_push_event(struct testplug_device *dev)
{
	struct ozra_auditentry *e;
	const char *witness = ozra_variable_find(dev->cfg, "WITNESS");

	e = ozra_auditentry_alloc2(dev->objid, OZRA_AUDIT_SOURCE_CAMERA, 1, "testplug", ozra_tvnow());
	if (e == NULL) {
		return;
	}
	ozra_auditentry_add_classifier2(e, "frame", "%lu", dev->frames_sent);
	ozra_auditentry_add_classifier2(e, "note", "{\"value\":\"%s\"}", "test");
	if (witness != NULL) {
		ozra_auditentry_add_witness(e, witness);
		ozra_auditentry_add_snapshot_w_retry(e, witness, 1);
	}
	ozra_auditlog_push(e);
	ao2_t_ref(e, -1, "testplug event pushed");
}

static int testplug_start(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	struct testplug_device *dev = static_cast<struct testplug_device *>(impl);
	const char *at_once = ozra_variable_find(dev->cfg, "RETURN_AT_ONCE");

	if (at_once != NULL) {
		return atoi(at_once);
	}

	ozra_log(OZRA_LOG_NOTICE, "testplug: device %s started\n", dev->objid);
	while (!testplug_stopping(dev)) {
		testplug_deliver(dev, process_frame, hint);
		__atomic_store_n(&dev->frames_sent, dev->frames_sent + 1, __ATOMIC_RELAXED);
		if (__atomic_load_n(&dev->debug, __ATOMIC_RELAXED)) {
			ozra_verbose("testplug: %s frame %lu\n", dev->objid, dev->frames_sent);
		}
		if (dev->event_every > 0 && dev->frames_sent % static_cast<unsigned long>(dev->event_every) == 0) {
			testplug_push_event(dev);
		}
		if (dev->max_frames != 0 && dev->frames_sent >= dev->max_frames) {
			return 0;
		}
		testplug_pause(dev, dev->interval_ms, 1);
	}
	testplug_pause(dev, dev->hang_on_stop_ms, 0);
	return 0;
}

static int testplug_control(void *impl, struct ozra_device_ctl *ctl, char **error)
{
	struct testplug_device *dev = static_cast<struct testplug_device *>(impl);

	if (cfg_int(dev->cfg, "CONTROL_FAILS", 0) == 1) {
		*error = ozra_strdup("control refused");
		return -1;
	}
	if (ctl->msg == OZRA_DEVICE_MSG_DEBUG && ctl->dbg != NULL) {
		__atomic_store_n(&dev->debug, ctl->dbg->enabled != 0, __ATOMIC_RELAXED);
	}
	return 0;
}

static struct ozra_device_proto_stats testplug_stats(void *impl, enum ozra_stream_num stream)
{
	struct testplug_device *dev = static_cast<struct testplug_device *>(impl);
	struct ozra_device_proto_stats stats = {};

	(void)stream;
	stats.packet_lost_summary = __atomic_load_n(&dev->frames_sent, __ATOMIC_RELAXED);
	stats.interarrival_jitter = 0.25;
	return stats;
}

static void testplug_stop(void *impl)
{
	__atomic_store_n(&static_cast<struct testplug_device *>(impl)->stop_flag, 1, __ATOMIC_RELEASE);
}

static void testplug_destroy(void *impl)
{
	ozra_free(impl);
}

static struct ozra_discovery_item *testplug_probe(struct ozra_category *cfg, char **error)
{
	struct ozra_discovery_item *item = ozra_discovery_item_alloc();
	const char *host = ozra_variable_find(cfg, "host");

	if (host == NULL) {
		*error = ozra_strdup("Not enough arguments");
		return item;
	}
	ozra_string_field_set(item, interface, TESTPLUG_IFACE);
	ozra_string_field_set(item, addr, host);
	ozra_string_field_set(item, name, "probe");
	return item;
}

static struct ozra_discovery_stream *testplug_stream(const char *codec, int w, int h, int rate,
	int channels)
{
	struct ozra_discovery_stream *s =
		static_cast<struct ozra_discovery_stream *>(ozra_calloc(1, sizeof(*s)));

	if (s == NULL) {
		return NULL;
	}
	strncpy(s->codec, codec, sizeof(s->codec) - 1);
	s->w = w;
	s->h = h;
	s->sample_rate = rate;
	s->channels = channels;
	return s;
}

/* Appends a stream record to v; the item owns it from then on, or it is freed here. */
static void testplug_add_stream(struct ozra_vector *v, struct ozra_discovery_stream *s)
{
	if (s != NULL && ozra_vector_append(v, s) != 0) {
		ozra_free(s);
	}
}

static struct ozra_discovery_result *testplug_discovery(void)
{
	static const unsigned char jpg[] = {0xff, 0xd8, 0xff, 0xd9};
	struct ozra_discovery_result *result = ozra_discovery_result_alloc();
	struct ozra_discovery_item *item;

	if (result == NULL) {
		return NULL;
	}
	item = ozra_discovery_item_alloc();
	if (item == NULL) {
		return result;
	}
	ozra_string_field_set(item, interface, TESTPLUG_IFACE);
	ozra_string_field_set(item, name, "Test clip");
	ozra_string_field_set(item, addr, "test://clip");
	testplug_add_stream(&item->vstreams, testplug_stream("h264", 64, 48, 0, 0));
	testplug_add_stream(&item->astreams, testplug_stream("aac", 0, 0, 8000, 1));
	item->jpg = static_cast<unsigned char *>(ozra_malloc(sizeof(jpg)));
	if (item->jpg != NULL) {
		memcpy(item->jpg, jpg, sizeof(jpg));
		item->jpg_size = sizeof(jpg);
	}
	result->first = item;
	result->last = item;
	return result;
}

/* Offers the completion words of "test echo" that begin with the word typed. */
static char *testplug_complete(struct ozra_cli_args *a)
{
	static const char *const words[] = {"alpha", "beta", "gamma"};
	int seen = 0;

	for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); i++) {
		if (strncmp(words[i], a->word, strlen(a->word)) == 0 && seen++ == a->n) {
			return ozra_strdup(words[i]);
		}
	}
	return NULL;
}

static void testplug_print_words(struct ozra_cli_args *a, int first, int loud)
{
	for (int i = first; i < a->argc; i++) {
		const char *w = a->argv[i];

		ozra_cli(a->fd, "%s", i > first ? " " : "");
		for (size_t k = 0; w[k] != '\0'; k++) {
			char c = w[k];

			ozra_cli(a->fd, "%c", loud && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
		}
	}
	ozra_cli(a->fd, "\n");
}

/* The echo commands: the words from the first one on, in capitals when loud. */
static char *testplug_cli_echo_words(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a,
	const char *command, const char *usage, int first, int loud)
{
	if (cmd == CLI_INIT) {
		e->command = command;
		e->usage = usage;
		return NULL;
	}
	if (cmd == CLI_GENERATE) {
		return loud == 0 && a->pos == 2 ? testplug_complete(a) : NULL;
	}
	if (a->argc <= first) {
		return CLI_SHOWUSAGE;
	}
	testplug_print_words(a, first, loud);
	return NULL;
}

static char *testplug_cli_echo(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	return testplug_cli_echo_words(e, cmd, a, TESTPLUG_CMD " echo",
		"Usage: " TESTPLUG_CMD " echo <words>\n       Print the words back\n", 2, 0);
}

static char *testplug_cli_echo_loud(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	return testplug_cli_echo_words(e, cmd, a, TESTPLUG_CMD " echo loud",
		"Usage: " TESTPLUG_CMD " echo loud <words>\n", 3, 1);
}

/* "test sleep <ms>": blocks the console for ms milliseconds (a stand-in for a slow probe). */
static char *testplug_cli_sleep(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	if (cmd == CLI_INIT) {
		e->command = TESTPLUG_CMD " sleep";
		e->usage = "Usage: " TESTPLUG_CMD " sleep <ms>\n";
		return NULL;
	}
	if (cmd == CLI_GENERATE) {
		return NULL;
	}
	if (a->argc <= 2) {
		return CLI_SHOWUSAGE;
	}
	ozra_cli(a->fd, "sleeping\n");
	usleep(static_cast<useconds_t>(atoi(a->argv[2])) * 1000);
	ozra_cli(a->fd, "slept\n");
	return NULL;
}

static struct ozra_device_interface iface = {
	.type = OZRA_DEVICE_TYPE_CAMERA,
	.name = TESTPLUG_IFACE,
	.discovery = testplug_discovery,
	.probe = testplug_probe,
	.init = testplug_init,
	.start = testplug_start,
	.control = testplug_control,
	.stats = testplug_stats,
	.stop = testplug_stop,
	.destroy = testplug_destroy,
	.entry = {.next = NULL},
};

/* A console entry of this module: its summary and handler. The handler stores its words and
 * usage at CLI_INIT and the host fills in its own fields at registration; the rest stays zero. */
static struct ozra_cli_entry testplug_cli_entry(const char *summary, ozra_cli_handler_fn handler)
{
	struct ozra_cli_entry entry = {};

	entry.summary = summary;
	entry.handler = handler;
	return entry;
}

static struct ozra_cli_entry cli[] = {
	testplug_cli_entry("Echo words", testplug_cli_echo),
	testplug_cli_entry("Echo words in capitals", testplug_cli_echo_loud),
	testplug_cli_entry("Sleep, then say so", testplug_cli_sleep),
};

static enum ozra_module_load_result testplug_load(void)
{
	ozra_device_interface_register(&iface);
#ifdef TESTPLUG_LOAD_FAILS
	return OZRA_MODULE_LOAD_FAILURE;
#else
	__ozra_cli_register_multiple(cli, sizeof(cli) / sizeof(cli[0]), __internal_testplug_self());
	return OZRA_MODULE_LOAD_SUCCESS;
#endif
}

static int testplug_unload(void)
{
#ifndef TESTPLUG_LEAKY_UNLOAD
	ozra_device_interface_unregister(&iface);
	ozra_cli_unregister_multiple(cli, sizeof(cli) / sizeof(cli[0]));
#endif
	return 0;
}

static struct ozra_module_info testplug_info = {
	.self = NULL,
	.load = testplug_load,
	.reload = NULL,
	.unload = testplug_unload,
	.name = TESTPLUG_NAME,
	.description = "Host test plug-in",
	.flags = OZRA_MODFLAG_LOAD_ORDER,
#ifdef TESTPLUG_BAD_SUM
	.buildopt_sum = "00000000000000000000000000000000",
#else
	.buildopt_sum = OZRA_BUILDOPT_SUM,
#endif
	.load_pri = OZRA_MODPRI_CORE,
	.requires_ = NULL,
	.optional_modules = NULL,
	.enhances = NULL,
	.reserved1 = NULL,
	.reserved2 = NULL,
	.reserved3 = NULL,
	.reserved4 = NULL,
	.support_level = OZRA_MODULE_SUPPORT_EXTENDED,
};

struct ozra_module *__internal_testplug_self(void)
{
	return testplug_info.self;
}

static void __attribute__((constructor)) testplug_register(void)
{
	ozra_log(OZRA_LOG_NOTICE, "testplug: constructor\n");
#ifndef TESTPLUG_NO_DESCRIPTOR
	ozra_module_register(&testplug_info);
#endif
}

static void __attribute__((destructor)) testplug_unregister(void)
{
	ozra_log(OZRA_LOG_NOTICE, "testplug: destructor\n");
#ifndef TESTPLUG_NO_DESCRIPTOR
	ozra_module_unregister(&testplug_info);
#endif
}
