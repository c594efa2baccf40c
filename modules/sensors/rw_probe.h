/*
 * The radar probe: whether a radar answers at an address, for the host's
 * probe operation and for the console command "sensor probe elta".
 *
 * Limits: the probe binds the UDP port only when it is above 1024; the
 * connection attempt waits 5 seconds at most. No state is kept.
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

#endif
