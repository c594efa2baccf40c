/* Socket addresses and connections. */
#ifndef OZRA_NETSOCK_H
#define OZRA_NETSOCK_H

#include <sys/socket.h>

#include "ozra/common.h"

OZRA_BEGIN_DECLS

struct ozra_sockaddr {
	struct sockaddr_storage ss;
	socklen_t len; /* bytes of ss in use */
};

/* Formats of ozra_sockaddr_stringify_fmt, combined as bits. */
enum ozra_sockaddr_str_format {
	OZRA_SOCKADDR_STR_ADDR = 1 << 0,     /* the address */
	OZRA_SOCKADDR_STR_PORT = 1 << 1,     /* the port */
	OZRA_SOCKADDR_STR_BRACKETS = 1 << 2, /* an IPv6 address in brackets when the port follows */
	OZRA_SOCKADDR_STR_REMOTE = 1 << 3,
	OZRA_SOCKADDR_STR_HOST = OZRA_SOCKADDR_STR_ADDR | OZRA_SOCKADDR_STR_BRACKETS, /* 5: address alone */
	OZRA_SOCKADDR_STR_DEFAULT = OZRA_SOCKADDR_STR_ADDR | OZRA_SOCKADDR_STR_PORT,
};

/*
 * Resolves "host:port" text (a name, an IPv4 address, an IPv6 address in
 * brackets; the port may be left out) into a new array in *addrs, freed with
 * __ozra_free. flags is reserved (0); family AF_UNSPEC, AF_INET or AF_INET6.
 * Returns the number of addresses (0 when none, *addrs then NULL). Nothing
 * is logged (the reason is a debug message at level 1): the caller reports
 * the failure.
 */
int ozra_sockaddr_resolve(struct ozra_sockaddr **addrs, const char *str, int flags, int family);

/* Nonzero for an IPv6 address. */
int ozra_sockaddr_is_ipv6(const struct ozra_sockaddr *addr);

/* connect(2) to addr: 0, or -1 with errno set. */
int ozra_connect(int sockfd, const struct ozra_sockaddr *addr);

/* The local address of a socket: 0, or nonzero with errno set. */
int ozra_getsockname(int sockfd, struct ozra_sockaddr *addr);

/*
 * Text form of an address in a buffer of the calling thread (valid until the
 * thread's next call; not freed by the caller).
 */
char *ozra_sockaddr_stringify_fmt(const struct ozra_sockaddr *addr, int format);

OZRA_END_DECLS

#endif
