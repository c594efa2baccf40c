/*
 * The radar probe and what the console command prints of it. A probe opens
 * a UDP socket, binds it when the port is above 1024, connects to the radar
 * and closes both again; the console command probes with UDP port 20020.
 *
 * Limits: error texts that carry a system error are cut at 255 bytes. The
 * lookup and the connection wait at most 10 and 5 seconds, and end within
 * 100 ms once the module unloads (rw_probe_cancel_all).
 */
#include "rw_probe.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "elta_wire.h"

#define RW_PROBE_LOWEST_BOUND_PORT 1025   /* UDP ports below are not bound */
#define RW_PROBE_ERROR_SIZE 256           /* probe error texts carrying a system error */
#define RW_PROBE_CLI_UDP_PORT "20020"     /* UDP port that the console probe checks */

/* Set when the module unloads: every probe still waiting gives up. */
static std::atomic<bool> probes_cancelled{false};

static int probe_should_stop(void *)
{
	return probes_cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

void rw_probe_cancel_all(void)
{
	probes_cancelled.store(true, std::memory_order_relaxed);
}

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

/* Sets the probe's error text, a host copy. */
static void set_probe_error(char **error, const char *fmt, ...) OZRA_PRINTF(2, 3);

static void set_probe_error(char **error, const char *fmt, ...)
{
	char buf[RW_PROBE_ERROR_SIZE];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	*error = ozra_strdup(buf);
}

struct ozra_discovery_item *rw_probe_run(struct ozra_category *cfg, char **error)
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
	if (udp_port >= RW_PROBE_LOWEST_BOUND_PORT && elta_bind_udp(udp.fd, udp_port) != 0) {
		set_probe_error(error, "Cannot bind UDP socket: %s\n", strerror(errno));
		return item;
	}

	scoped_fd tcp(elta_connect_stoppable(host, (uint16_t)atoi(port), probe_should_stop, nullptr));
	if (tcp.fd < 0) {
		set_probe_error(error, "Failed to connect to sensor");
		return item;
	}

	ozra_string_field_set(item, interface, "Elta");
	return item;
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
		|| append_setting(cfg, "udpport", RW_PROBE_CLI_UDP_PORT) != 0) {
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

/* Probes the configuration and prints the error, or what was learnt. */
static void probe_and_print(int fd, struct ozra_category *cfg)
{
	char *error = nullptr;
	struct ozra_discovery_item *item = rw_probe_run(cfg, &error);

	if (error != nullptr) {
		ozra_cli(fd, "ERROR: '%s'\n", error);
		ozra_free(error);
	} else if (item == nullptr) {
		ozra_cli(fd, "ERROR: '%s'\n", "No probe result");
	} else {
		print_probe_item(fd, item);
	}
	if (item != nullptr) {
		ao2_t_ref(item, -1, "");
	}
}

void rw_probe_console(int fd, const char *endpoint)
{
	const char *colon = strchr(endpoint, ':');
	struct ozra_category *cfg;
	char *host;

	if (colon == nullptr) {
		ozra_cli(fd, "Wrong tcp endpoint '%s'. Expected addr:port\n", endpoint);
		return;
	}

	host = ozra_strdup(endpoint);
	if (host == nullptr) {
		ozra_cli(fd, "ERROR: '%s'\n", "Out of memory");
		return;
	}
	host[colon - endpoint] = '\0';

	ozra_cli(fd, "Probing '%s:%d'. Please wait...\n", host, (uint16_t)atoi(colon + 1));

	cfg = build_probe_config(host, colon + 1);
	ozra_free(host);
	if (cfg == nullptr) {
		ozra_cli(fd, "ERROR: '%s'\n", "Out of memory");
		return;
	}
	probe_and_print(fd, cfg);
	ozra_category_destroy(cfg);
}
