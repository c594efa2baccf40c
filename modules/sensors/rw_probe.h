/*
 * The radar probe: whether a radar answers at an address, for the host's
 * probe operation and for the console command "sensor probe elta".
 *
 * Limits: the probe binds the UDP port only when it is above 1024; the
 * lookup waits 10 seconds at most and the connection attempt 5, both cut
 * short within 100 ms once the module unloads. The one state kept is that
 * the module unloads.
 */
#ifndef RADWATCH_RW_PROBE_H
#define RADWATCH_RW_PROBE_H

#include "ozra/ozra.h"

/*
 * Checks that the UDP port of the probe configuration (host, port,
 * udpport) can be bound and that the radar accepts a TCP connection. The
 * item comes back in every case; *error, a host copy, tells failure.
 */
struct ozra_discovery_item *rw_probe_run(struct ozra_category *cfg, char **error);

/* Probes an "addr:port" endpoint typed at the console (UDP port 20020) and prints the outcome. */
void rw_probe_console(int fd, const char *endpoint);

/* Makes every probe still waiting, and every later one, give up within 100 ms: the module unloads. */
void rw_probe_cancel_all(void);

#endif
