/*
 * radwatch: ELTA ground-surveillance radars as sensor devices of the host.
 *
 * Registers the device interface "Elta" and the console command
 * "sensor probe elta". Each configured radar is one instance of the session
 * unit, with a table of the targets that the radar tracks. This file holds
 * what the host sees (the interface and console tables, the operation
 * slots, load and unload, the module entry); the work is done by the units,
 * whose map is in README.md:
 *   elta_wire   connection, framing, builders, decoding of received messages
 *   elta_dump   the readable text of a message
 *   rw_session  the instance and its session loop
 *   rw_targets  the target table
 *   rw_events   position, track validity and geo events (words: rw_words.h)
 *   rw_probe    the probe and the console command's output
 *
 * Configuration of a device: DEVIP, HTTP_PORT and UDP_LISTEN_PORT (required;
 * their values are used when the device starts), ELTA_NORTH_OFFSET
 * (radians), GEO_POSITION (JSON [lat, lon]), ASSOCIATED_DEVICES (JSON array
 * of object ids; read once, at init). A probe takes host, port and udpport
 * instead.
 *
 * Limits: only finite numbers on the Earth become positions; the target
 * table holds at most 100,000 targets; every wait of a session looks at the
 * stop flag at least every 100 ms; warnings that a radar can repeat at will
 * are said once per connection (or once a minute, with a count).
 *
 * Threads: the host runs start on a worker thread of its own; stop and
 * control come from other threads and touch only the two atomic switches.
 * Everything else of an instance (sockets, targets, position) belongs to the
 * thread that runs start, so the target table has no lock.
 */
#include "ozra/ozra.h"

#include "rw_probe.h"
#include "rw_session.h"

OZRA_MODULE_SELF_DECL(radwatch)

/* Checks the UDP port and the TCP connection of a probe configuration. */
static struct ozra_discovery_item *elta_sensor_probe(struct ozra_category *cfg, char **error)
{
	return rw_probe_run(cfg, error);
}

/* A new radar instance; the required keys are only checked for presence here. */
static int elta_sensor_init(struct ozra_category *cfg, const char *objid, void **impl)
{
	return rw_session_create(cfg, objid, impl);
}

/*
 * The radar session: UDP socket, control connection and handshake, then
 * iterations until stop (0) or a failure (-1).
 */
static int elta_sensor_loop(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	return rw_session_run(static_cast<struct rw_sensor *>(impl), process_frame, hint);
}

/* Switches the message dumps on or off; every other message kind is ignored. */
static int elta_sensor_control(void *impl, struct ozra_device_ctl *ctl, char **error)
{
	auto *dev = static_cast<struct rw_sensor *>(impl);

	(void)error;
	if (ctl->msg == OZRA_DEVICE_MSG_DEBUG && ctl->dbg != nullptr) {
		rw_session_set_debug(dev, ctl->dbg->enabled);
	}
	return 0;
}

/* The instance's statistics, which nothing updates; the stream number does not matter. */
static struct ozra_device_proto_stats elta_sensor_stats(void *impl, enum ozra_stream_num stream)
{
	auto *dev = static_cast<struct rw_sensor *>(impl);

	(void)stream;
	return dev->stats;
}

/* Asks the session loop to return; every wait of the loop notices within 100 ms. */
static void elta_sensor_stop(void *impl)
{
	rw_session_request_stop(static_cast<struct rw_sensor *>(impl));
}

/* Closes the sockets and frees the instance with every target still in its table. */
static void elta_sensor_destroy(void *impl)
{
	rw_session_destroy(static_cast<struct rw_sensor *>(impl));
}

/* "sensor probe elta <addr:port>": probes the endpoint (UDP port 20020), prints the outcome. */
static char *cli_elta_handle_probe(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a)
{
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
	rw_probe_console(a->fd, a->argv[3]);
	return nullptr;
}

static struct ozra_device_interface iface = {
	.type = OZRA_DEVICE_TYPE_SENSOR,
	.name = "Elta",
	.discovery = nullptr,                  /* radars are configured, not discovered */
	.probe = elta_sensor_probe,            /* UDP port and TCP connection of host:port */
	.init = elta_sensor_init,
	.start = elta_sensor_loop,             /* the session, until stop or a failure */
	.control = elta_sensor_control,        /* the message dumps on or off */
	.stats = elta_sensor_stats,            /* all zero */
	.stop = elta_sensor_stop,
	.destroy = elta_sensor_destroy,
	.entry = {.next = nullptr},
};

static struct ozra_cli_entry cli[] = {
	{
		.cmda = {},                          /* the words come from the handler's CLI_INIT */
		.summary = "Probe Elta sensor",
		.usage = nullptr,                    /* set by the handler at CLI_INIT */
		.inuse = 0,                          /* this and the next four: the host's */
		.module = nullptr,
		._full_cmd = nullptr,
		.cmdlen = 0,
		.args = 0,
		.command = nullptr,                  /* set by the handler at CLI_INIT */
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

/*
 * Cuts short any probe still waiting, unregisters the device interface, then
 * the console command, and frees the host name lookups that have finished
 * since a stop gave them up.
 */
static int unload_module(void)
{
	rw_probe_cancel_all();
	ozra_device_interface_unregister(&iface);
	ozra_cli_unregister_multiple(cli, 1);
	elta_reap_lookups();
	return 0;
}

OZRA_MODULE_ENTRY(radwatch, "Elta sensors support", load_module, nullptr, unload_module)
