/*
 * Socket addresses: resolving "host:port" texts, connecting, the local
 * address of a socket, and text forms.
 *
 * Address texts: "[v6addr]" or "[v6addr]:port" for IPv6 (the brackets are
 * how a port can follow an IPv6 address), "host" or "host:port" for a name or
 * an IPv4 address; a text with more than one colon and no brackets is taken
 * whole as an IPv6 address without a port. The port is decimal, 0 to 65535.
 * Resolution asks getaddrinfo for datagram addresses, so each address comes
 * once.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <string>

#include "internal.h"

static const size_t netsock_max_text = 1024; /* longer address texts are refused */

/* Splits an address text into host and port texts; 0, or -1 with *why set. */
static int split_host_port(const char *str, std::string *host, std::string *port, const char **why)
{
	const char *colon;
	size_t len = strnlen(str, netsock_max_text + 1);

	if (len > netsock_max_text) {
		*why = "address text too long";
		return -1;
	}
	if (str[0] == '[') {
		const char *close = strchr(str, ']');

		if (close == nullptr) {
			*why = "'[' without ']'";
			return -1;
		}
		host->assign(str + 1, static_cast<size_t>(close - str - 1));
		if (close[1] == ':') {
			port->assign(close + 2);
		} else if (close[1] != '\0') {
			*why = "unexpected text after ']'";
			return -1;
		}
		return 0;
	}

	colon = strchr(str, ':');
	if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
		host->assign(str, static_cast<size_t>(colon - str));
		port->assign(colon + 1);
		return 0;
	}
	host->assign(str);
	return 0;
}

static bool valid_port(const std::string &port)
{
	long value = 0;

	if (port.empty() || port.size() > 5) {
		return false;
	}
	for (char c : port) {
		if (c < '0' || c > '9') {
			return false;
		}
		value = value * 10 + (c - '0');
	}
	return value <= 65535;
}

/*
 * The reason a resolve failed, as a debug message (level 1): the caller
 * reports the failure in its own words, so by default nothing is said here.
 */
#define resolve_debug(...) \
	do { \
		if (option_debug >= 1) { \
			ozra_log(OZRA_LOG_DEBUG, __VA_ARGS__); \
		} \
	} while (0)

/* Checks an address text and splits it; 0, or -1 (the reason at debug level 1). */
static int parse_address(const char *str, std::string *host, std::string *port)
{
	const char *why = nullptr;
	int split;

	try {
		split = split_host_port(str, host, port, &why);
	} catch (const std::bad_alloc &) {
		split = -1;
		why = "out of memory";
	}
	if (split != 0) {
		resolve_debug("Cannot parse address '%s': %s\n", str, why);
		return -1;
	}
	if (host->empty()) {
		resolve_debug("Cannot parse address '%s': no host\n", str);
		return -1;
	}
	if (!port->empty() && !valid_port(*port)) {
		resolve_debug("Cannot parse address '%s': bad port '%s'\n", str,
			port->c_str());
		return -1;
	}
	return 0;
}

/* Copies a getaddrinfo list into a new host-allocated array; the count, 0 when none fit. */
static int copy_addresses(const struct addrinfo *res, struct ozra_sockaddr **addrs)
{
	struct ozra_sockaddr *out;
	int count = 0;

	for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
		count++;
	}
	out = static_cast<struct ozra_sockaddr *>(__ozra_calloc(static_cast<size_t>(count),
		sizeof(*out), OZRA_CALLER));
	if (out == nullptr) {
		return 0;
	}

	count = 0;
	for (const struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
		if (ai->ai_addrlen > sizeof(out[count].ss)) {
			continue;
		}
		memcpy(&out[count].ss, ai->ai_addr, ai->ai_addrlen);
		out[count].len = ai->ai_addrlen;
		count++;
	}
	if (count == 0) {
		__ozra_free(out, OZRA_CALLER);
		return 0;
	}
	*addrs = out;
	return count;
}

int ozra_sockaddr_resolve(struct ozra_sockaddr **addrs, const char *str, int flags, int family)
{
	struct addrinfo hints = {};
	struct addrinfo *res = nullptr;
	std::string host;
	std::string port;
	int count;
	int e;

	(void)flags;

	if (addrs == nullptr) {
		return 0;
	}
	*addrs = nullptr;
	if (str == nullptr || parse_address(str, &host, &port) != 0) {
		return 0;
	}

	hints.ai_family = family;
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = port.empty() ? 0 : AI_NUMERICSERV;
	e = getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &res);
	if (e != 0) {
		resolve_debug("Cannot resolve '%s': %s\n", str, gai_strerror(e));
		return 0;
	}

	count = copy_addresses(res, addrs);
	freeaddrinfo(res);
	return count;
}

int ozra_sockaddr_is_ipv6(const struct ozra_sockaddr *addr)
{
	return addr != nullptr && addr->len >= sizeof(struct sockaddr_in6)
		&& addr->ss.ss_family == AF_INET6;
}

int ozra_connect(int sockfd, const struct ozra_sockaddr *addr)
{
	if (addr == nullptr) {
		errno = EINVAL;
		return -1;
	}
	return connect(sockfd, reinterpret_cast<const struct sockaddr *>(&addr->ss), addr->len);
}

int ozra_getsockname(int sockfd, struct ozra_sockaddr *addr)
{
	socklen_t len = sizeof(addr->ss);
	int r;

	if (addr == nullptr) {
		errno = EINVAL;
		return -1;
	}
	memset(addr, 0, sizeof(*addr));
	r = getsockname(sockfd, reinterpret_cast<struct sockaddr *>(&addr->ss), &len);
	if (r != 0) {
		return r;
	}
	addr->len = len;
	return 0;
}

char *ozra_sockaddr_stringify_fmt(const struct ozra_sockaddr *addr, int format)
{
	static thread_local char buf[INET6_ADDRSTRLEN + 16];
	char host[INET6_ADDRSTRLEN] = "";
	bool v6 = false;
	int port = 0;

	if (addr == nullptr || addr->len == 0) {
		snprintf(buf, sizeof(buf), "(null)");
		return buf;
	}

	if (addr->ss.ss_family == AF_INET && addr->len >= sizeof(struct sockaddr_in)) {
		const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&addr->ss);

		inet_ntop(AF_INET, &sin->sin_addr, host, sizeof(host));
		port = ntohs(sin->sin_port);
	} else if (addr->ss.ss_family == AF_INET6 && addr->len >= sizeof(struct sockaddr_in6)) {
		const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&addr->ss);

		inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof(host));
		port = ntohs(sin6->sin6_port);
		v6 = true;
	} else {
		snprintf(buf, sizeof(buf), "(unknown)");
		return buf;
	}

	switch (format & (OZRA_SOCKADDR_STR_ADDR | OZRA_SOCKADDR_STR_PORT)) {
	case OZRA_SOCKADDR_STR_ADDR:
		snprintf(buf, sizeof(buf), "%s", host);
		break;
	case OZRA_SOCKADDR_STR_PORT:
		snprintf(buf, sizeof(buf), "%d", port);
		break;
	case OZRA_SOCKADDR_STR_ADDR | OZRA_SOCKADDR_STR_PORT:
		snprintf(buf, sizeof(buf), v6 ? "[%s]:%d" : "%s:%d", host, port);
		break;
	default:
		buf[0] = '\0';
		break;
	}
	return buf;
}
