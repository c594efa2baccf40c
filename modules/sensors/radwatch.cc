/*
 * radwatch: ELTA ground-surveillance radars as sensor devices of the host.
 *
 * Registers the device interface "Elta" and the console command
 * "sensor probe elta". Each configured radar is one elta_sensor instance
 * with a table of the targets that the radar tracks.
 *
 * Configuration of a device: DEVIP, HTTP_PORT and UDP_LISTEN_PORT (required;
 * their values are parsed when the device starts), ELTA_NORTH_OFFSET
 * (radians), GEO_POSITION (JSON [lat, lon]), ASSOCIATED_DEVICES (JSON array
 * of object ids). A probe takes host, port and udpport instead.
 *
 * Threads: the host runs start on a worker thread of its own; stop and
 * control come from other threads and touch only the two atomic switches.
 * Everything else of an instance (sockets, targets, position) belongs to the
 * thread that runs start, so the target table has no lock.
 */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ozra/ozra.h"

#include "elta_api.h"

#define ELTA_TARGET_BUCKETS 256          /* buckets of the target table */
#define ELTA_TARGET_MAX_AGE 7200         /* seconds without an event attempt before a target goes */
#define ELTA_LOWEST_BOUND_PORT 1025      /* UDP ports below are not bound */
#define ELTA_PROBE_ERROR_SIZE 256        /* probe error texts carrying a system error */
#define ELTA_CLI_UDP_PORT "20020"        /* UDP port that the console probe checks */

/* One configured radar, the opaque instance that the host holds. */
struct elta_sensor {
	const char *objid;                     /* the host's object id, by reference */
	struct ao2_container *targets;         /* elta_target by target_id, no lock */
	struct ozra_category *cfg;             /* the device configuration, by reference */
	std::atomic<int> stop_flag;            /* set once by stop; read by the session loop */
	int tcp_fd;                            /* control connection to the radar, or -1 */
	int udp_fd;                            /* report socket, or -1 */
	struct ozra_device_proto_stats stats;  /* never updated: all zero */
	double lat;                            /* radar latitude, degrees; 0,0: unknown */
	double lon;                            /* radar longitude, degrees */
	double north_offset;                   /* radians added to every track's bearing */
	std::atomic<int> debug_enabled;        /* nonzero: dump every message sent or received */
};

static_assert(sizeof(std::atomic<int>) == sizeof(int));

/* One tracked target, a host reference-counted object linked into the target table. */
struct elta_target {
	struct ozra_uuid *uuid;  /* time-based UUID of the target's creation, owned */
	uint32_t target_id;      /* the radar's id_target, the table key */
	time_t last_updated;     /* when the last event attempt began; 0 before the first */
};

/* A socket descriptor that closes itself. */
struct scoped_fd {
	int fd = -1;

	explicit scoped_fd(int value) : fd(value) {}
	~scoped_fd()
	{
		if (fd >= 0) {
			close(fd);
		}
	}
	scoped_fd(const scoped_fd &) = delete;
	scoped_fd &operator=(const scoped_fd &) = delete;
};

extern "C" __attribute__((visibility("default"))) struct ozra_module *__internal_radwatch_self(void);

static int elta_target_hash_cb(const void *obj, int flags);
static int elta_target_cmp_cb(void *obj, void *arg, int flags);

/* Sets the probe's error text, a host copy; texts that carry a system error are cut at 255. */
static void set_probe_error(char **error, const char *fmt, ...) OZRA_PRINTF(2, 3);

static void set_probe_error(char **error, const char *fmt, ...)
{
	char buf[ELTA_PROBE_ERROR_SIZE];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	*error = ozra_strdup(buf);
}

/* Binds a UDP socket to the any-address and port; 0, or -1 with errno set. */
static int bind_udp_port(int fd, int port)
{
	struct sockaddr_in addr;

	memset(&addr, 0, sizeof(addr));
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	addr.sin_port = htons((uint16_t)port);
	return bind(fd, (struct sockaddr *)&addr, sizeof(addr));
}

/*
 * Checks that the UDP port can be bound (above 1024) and that the radar
 * accepts a TCP connection. The item comes back in every case; *error tells
 * failure.
 */
static struct ozra_discovery_item *elta_sensor_probe(struct ozra_category *cfg, char **error)
{
	struct ozra_discovery_item *item = ozra_discovery_item_alloc();
	const char *host = ozra_variable_find(cfg, "host");
	const char *port = ozra_variable_find(cfg, "port");
	const char *udpport = ozra_variable_find(cfg, "udpport");
	int udp_port;

	if (host == nullptr || port == nullptr || udpport == nullptr) {
		set_probe_error(error, "Not enough arguments");
		return item;
	}

	scoped_fd udp(socket(AF_INET, SOCK_DGRAM, 0));
	if (udp.fd < 0) {
		set_probe_error(error, "Unable to allocate UDP socket: %s\n", strerror(errno));
		return item;
	}

	udp_port = atoi(udpport);
	if (udp_port >= ELTA_LOWEST_BOUND_PORT && bind_udp_port(udp.fd, udp_port) != 0) {
		set_probe_error(error, "Cannot bind UDP socket: %s\n", strerror(errno));
		return item;
	}

	scoped_fd tcp(elta_connect(host, (uint16_t)atoi(port)));
	if (tcp.fd < 0) {
		set_probe_error(error, "Failed to connect to sensor");
		return item;
	}

	ozra_string_field_set(item, interface, "Elta");
	return item;
}

/* Reads the initial radar position from a JSON [lat, lon] text; no outcome makes init fail. */
static void read_geo_position(struct elta_sensor *dev, const char *text)
{
	struct ozra_json *json = ozra_json_load_string(text, nullptr);
	size_t n;

	if (json == nullptr) {
		return;
	}

	n = ozra_json_array_size(json);
	if (ozra_json_typeof(json) != OZRA_JSON_ARRAY) {
		ozra_log(OZRA_LOG_ERROR, "Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array\n",
			text);
	} else if (n == 1) {
		ozra_log(OZRA_LOG_ERROR,
			"Failed to parse 'GEO_POSITION' attribute: '%s'. Expected array size >= 2\n", text);
	} else if (n >= 2) {
		dev->lat = ozra_json_real_get(ozra_json_array_get(json, 0));
		dev->lon = ozra_json_real_get(ozra_json_array_get(json, 1));
		ozra_debug(4, "Set initial radar position: %f,%f\n", dev->lat, dev->lon);
	}

	ozra_json_unref(json);
}

/* A new radar instance; the required keys are only checked for presence here. */
static int elta_sensor_init(struct ozra_category *cfg, const char *objid, void **impl)
{
	struct elta_sensor *dev;
	const char *value;
	void *mem;

	if (ozra_variable_find(cfg, "DEVIP") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'DEVIP' attribute\n");
		return -1;
	}
	if (ozra_variable_find(cfg, "HTTP_PORT") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'HTTP_PORT' attribute\n");
		return -1;
	}
	if (ozra_variable_find(cfg, "UDP_LISTEN_PORT") == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "No 'UDP_LISTEN_PORT' attribute\n");
		return -1;
	}

	mem = ozra_calloc(1, sizeof(struct elta_sensor));
	if (mem == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate elta sensor %s\n", objid);
		return -1;
	}

	dev = new (mem) elta_sensor{};
	dev->udp_fd = -1;
	dev->tcp_fd = -1;
	dev->cfg = cfg;
	dev->objid = objid;

	value = ozra_variable_find(cfg, "ELTA_NORTH_OFFSET");
	if (value != nullptr) {
		dev->north_offset = atof(value);
	}

	dev->targets = __ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, ELTA_TARGET_BUCKETS,
		elta_target_hash_cb, nullptr, elta_target_cmp_cb, "allocate elta targets hash", OZRA_CALLER);
	if (dev->targets == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate the target table of %s\n", objid);
		dev->~elta_sensor();
		ozra_free(dev);
		return -1;
	}

	dev->debug_enabled.store((int)(ozra_options.flags & OZRA_OPT_FLAG_DEBUG_DEVICES),
		std::memory_order_relaxed);

	value = ozra_variable_find(cfg, "GEO_POSITION");
	if (value != nullptr) {
		read_geo_position(dev, value);
	}

	*impl = dev;
	return 0;
}

/* Switches the message dumps on or off; every other message kind is ignored. */
static int elta_sensor_control(void *impl, struct ozra_device_ctl *ctl, char **error)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	(void)error;
	if (ctl->msg == OZRA_DEVICE_MSG_DEBUG && ctl->dbg != nullptr) {
		dev->debug_enabled.store(ctl->dbg->enabled, std::memory_order_relaxed);
	}
	return 0;
}

/* The instance's statistics, which nothing updates; the stream number does not matter. */
static struct ozra_device_proto_stats elta_sensor_stats(void *impl, enum ozra_stream_num stream)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	(void)stream;
	return dev->stats;
}

/* Asks the session loop to return; it notices within one iteration. */
static void elta_sensor_stop(void *impl)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	dev->stop_flag.store(1, std::memory_order_relaxed);
}

/* Closes the sockets and frees the instance with every target still in its table. */
static void elta_sensor_destroy(void *impl)
{
	auto *dev = static_cast<struct elta_sensor *>(impl);

	if (dev->tcp_fd != -1) {
		close(dev->tcp_fd);
	}
	if (dev->udp_fd != -1) {
		close(dev->udp_fd);
	}
	ao2_t_cleanup(dev->targets, "cleanup elta targets");
	dev->~elta_sensor();
	ozra_free(dev);
}

/* The id's 32 bits as the hash, from a key (OBJ_SEARCH_KEY) or from a target. */
static int elta_target_hash_cb(const void *obj, int flags)
{
	uint32_t id;

	if ((flags & OBJ_SEARCH_KEY) != 0) {
		id = (uint32_t)(uintptr_t)obj;
	} else {
		id = static_cast<const struct elta_target *>(obj)->target_id;
	}
	return (int)id;
}

/* Matches a target against a key (OBJ_SEARCH_KEY) or another target by id. */
static int elta_target_cmp_cb(void *obj, void *arg, int flags)
{
	uint32_t id = static_cast<struct elta_target *>(obj)->target_id;
	uint32_t other;

	if ((flags & OBJ_SEARCH_KEY) != 0) {
		other = (uint32_t)(uintptr_t)arg;
	} else {
		other = static_cast<struct elta_target *>(arg)->target_id;
	}
	return id == other ? (CMP_MATCH | CMP_STOP) : 0;
}

/* Releases what the target owns when its last reference goes. */
static void elta_target_destructor(void *obj)
{
	auto *t = static_cast<struct elta_target *>(obj);

	if (t->uuid != nullptr) {
		ozra_free(t->uuid);
	}
}

/* Matches targets without an event attempt for more than two hours. */
static int elta_target_cleanup_old_cb(void *obj, void *arg, int flags)
{
	auto *t = static_cast<struct elta_target *>(obj);

	(void)arg;
	(void)flags;
	if (time(nullptr) - t->last_updated > ELTA_TARGET_MAX_AGE) {
		ozra_debug(8, "Target outdated: %d. Removing.\n", t->target_id);
		return CMP_MATCH;
	}
	return 0;
}

/* Adds one setting to a category; 0, or -1 when the host cannot allocate it. */
static int append_setting(struct ozra_category *cfg, const char *name, const char *value)
{
	struct ozra_variable *v = ozra_variable_new(name, value, "");

	if (v == nullptr) {
		return -1;
	}
	ozra_variable_append(cfg, v);
	return 0;
}

/* The probe configuration of a console command: host, the port text as typed, UDP port 20020. */
static struct ozra_category *build_probe_config(const char *host, const char *port)
{
	struct ozra_category *cfg = ozra_category_new("", "", -1);

	if (cfg == nullptr) {
		return nullptr;
	}
	if (append_setting(cfg, "host", host) != 0 || append_setting(cfg, "port", port) != 0
		|| append_setting(cfg, "udpport", ELTA_CLI_UDP_PORT) != 0) {
		ozra_category_destroy(cfg);
		return nullptr;
	}
	return cfg;
}

/* Prints what a successful probe learnt about the device. */
static void print_probe_item(int fd, const struct ozra_discovery_item *item)
{
	ozra_cli(fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->model,
		item->firmware, item->serial);
	ozra_cli(fd, "Attrs:\n");
	for (struct ozra_variable *v = ozra_category_first(item->attrs); v != nullptr; v = v->next) {
		ozra_cli(fd, "   %s: '%s'\n", v->name, v->value);
	}
}

/* "sensor probe elta <addr:port>": probes the endpoint with UDP port 20020 and prints the outcome. */
static char *cli_elta_handle_probe(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
	struct ozra_discovery_item *item;
	struct ozra_category *cfg;
	const char *endpoint;
	const char *colon;
	char *host;
	char *error = nullptr;

	if (cmd == CLI_INIT) {
		e->command = "sensor probe elta";
		e->usage = "Usage: sensor probe elta <tcp endpoint>\n"
			   "       Probe Elta sensor\n"
			   "       Example: sensor probe elta 192.168.0.1:20020\n";
		return nullptr;
	}
	if (cmd == CLI_GENERATE) {
		return nullptr;
	}
	if (a->argc <= 3) {
		return CLI_SHOWUSAGE;
	}

	endpoint = a->argv[3];
	colon = strchr(endpoint, ':');
	if (colon == nullptr) {
		ozra_cli(a->fd, "Wrong tcp endpoint '%s'. Expected addr:port\n", endpoint);
		return nullptr;
	}

	host = ozra_strdup(endpoint);
	if (host == nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", "Out of memory");
		return nullptr;
	}
	host[colon - endpoint] = '\0';

	ozra_cli(a->fd, "Probing '%s:%d'. Please wait...\n", host, (uint16_t)atoi(colon + 1));

	cfg = build_probe_config(host, colon + 1);
	ozra_free(host);
	if (cfg == nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", "Out of memory");
		return nullptr;
	}

	item = elta_sensor_probe(cfg, &error);
	if (error != nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", error);
		ozra_free(error);
	} else if (item == nullptr) {
		ozra_cli(a->fd, "ERROR: '%s'\n", "No probe result");
	} else {
		print_probe_item(a->fd, item);
	}

	if (item != nullptr) {
		ao2_t_ref(item, -1, "");
	}
	ozra_category_destroy(cfg);
	return nullptr;
}

static struct ozra_device_interface iface = {
	.type = OZRA_DEVICE_TYPE_SENSOR,
	.name = "Elta",
	.discovery = nullptr,
	.probe = elta_sensor_probe,
	.init = elta_sensor_init,
	.start = nullptr,
	.control = elta_sensor_control,
	.stats = elta_sensor_stats,
	.stop = elta_sensor_stop,
	.destroy = elta_sensor_destroy,
	.entry = {.next = nullptr},
};

static struct ozra_cli_entry cli[] = {
	{
		.cmda = {},
		.summary = "Probe Elta sensor",
		.usage = nullptr,
		.inuse = 0,
		.module = nullptr,
		._full_cmd = nullptr,
		.cmdlen = 0,
		.args = 0,
		.command = nullptr,
		.handler = cli_elta_handle_probe,
		.list = {.next = nullptr},
	},
};

/* Registers the device interface and the console command; their results are not checked. */
static enum ozra_module_load_result load_module(void)
{
	ozra_device_interface_register(&iface);
	__ozra_cli_register_multiple(cli, 1, __internal_radwatch_self());
	return OZRA_MODULE_LOAD_SUCCESS;
}

/* Unregisters the device interface first, then the console command. */
static int unload_module(void)
{
	ozra_device_interface_unregister(&iface);
	ozra_cli_unregister_multiple(cli, 1);
	return 0;
}

static struct ozra_module_info __mod_info = {
	.self = nullptr,
	.load = load_module,
	.reload = nullptr,
	.unload = unload_module,
	.name = "radwatch",
	.description = "Elta sensors support",
	.flags = OZRA_MODFLAG_LOAD_ORDER,
	.buildopt_sum = OZRA_BUILDOPT_SUM,
	.load_pri = OZRA_MODPRI_CORE,
	.requires_ = "extconfig",
	.optional_modules = nullptr,
	.enhances = nullptr,
	.reserved1 = nullptr,
	.reserved2 = nullptr,
	.reserved3 = nullptr,
	.reserved4 = nullptr,
	.support_level = OZRA_MODULE_SUPPORT_EXTENDED,
};

/* The module handle that the host filled in at registration. */
struct ozra_module *__internal_radwatch_self(void)
{
	return __mod_info.self;
}

static void __attribute__((constructor)) __reg_module(void)
{
	ozra_module_register(&__mod_info);
}

static void __attribute__((destructor)) __unreg_module(void)
{
	ozra_module_unregister(&__mod_info);
}
