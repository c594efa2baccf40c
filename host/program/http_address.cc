/*
 * --http ADDR:PORT and its companions: a numeric address (IPv4, or IPv6 in
 * brackets) and a port, 127.0.0.1 when only a port is given; an address
 * other than loopback only with the access token of OZRA_HTTP_TOKEN; TLS
 * with both --http-cert and --http-key.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "http.h"

namespace ozra_program {

namespace {

// from_chars takes no leading space or plus sign, and the stop == end test refuses trailing text,
// so "80x" fails. The minus test matters for "-0", which would otherwise pass as 0, the port that
// asks for any free one. *port may have been written even when the result is false.
bool read_port(std::string_view text, int *port)
{
	const char *end = text.data() + text.size();
	auto [stop, ec] = std::from_chars(text.data(), end, *port);

	return !text.empty() && text[0] != '-' && ec == std::errc() && stop == end && *port >= 0 && *port <= 65535;
}

/* Fills the socket address of a numeric host; false when it is not one. */
bool read_numeric_host(HttpAddress *address)
{
	auto *v4 = reinterpret_cast<struct sockaddr_in *>(&address->addr);
	auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&address->addr);

	// Fields not set below, such as the IPv6 flow label and scope, stay 0.
	memset(&address->addr, 0, sizeof(address->addr));
	if (inet_pton(AF_INET, address->host.c_str(), &v4->sin_addr) == 1) {
		v4->sin_family = AF_INET;
		v4->sin_port = htons(static_cast<uint16_t>(address->port));
		address->addr_len = sizeof(*v4);
		address->loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
		return true;
	}
	if (inet_pton(AF_INET6, address->host.c_str(), &v6->sin6_addr) == 1) {
		v6->sin6_family = AF_INET6;
		v6->sin6_port = htons(static_cast<uint16_t>(address->port));
		address->addr_len = sizeof(*v6);
		address->loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
		return true;
	}
	return false;
}

} // namespace

int parse_http_address(std::string_view text, HttpAddress *address, std::string *error)
{
	std::string_view host = "127.0.0.1";
	std::string_view port = text;

	if (!text.empty() && text.front() == '[') {
		// In "[::1]:8080" the "]:" is at 4: the host is the 3 characters from 1, "::1", and the
		// port starts at 6.
		size_t close = text.find("]:");
		if (close == std::string_view::npos) {
			*error = "an IPv6 address is written [ADDR]:PORT";
			return -1;
		}
		host = text.substr(1, close - 1);
		port = text.substr(close + 2);
	} else if (text.find(':') != std::string_view::npos) {
		size_t colon = text.rfind(':');
		host = text.substr(0, colon);
		port = text.substr(colon + 1);
		// "::1:8080" splits into "::1" and "8080", but without brackets the last group could as
		// well belong to the address, so it is refused.
		if (host.find(':') != std::string_view::npos) {
			*error = "an IPv6 address is written [ADDR]:PORT";
			return -1;
		}
	}
	// The port comes first because read_numeric_host copies it into the socket address.
	if (!read_port(port, &address->port)) {
		*error = "'" + std::string(port) + "' is not a port (0 to 65535; 0: any free one)";
		return -1;
	}
	address->host = std::string(host);
	if (!read_numeric_host(address)) {
		*error = "'" + address->host + "' is not a numeric IPv4 or IPv6 address";
		return -1;
	}
	return 0;
}

int check_http_settings(const Options &opts, const char *token, HttpSettings *settings, std::string *error)
{
	// Without --http, *settings is left untouched.
	if (opts.http.empty()) {
		if (!opts.http_cert.empty() || !opts.http_key.empty()) {
			*error = std::string(opts.http_cert.empty() ? "--http-key" : "--http-cert") + ": only used with --http";
			return -1;
		}
		return 0;
	}
	if (parse_http_address(opts.http, &settings->address, error) != 0) {
		*error = "--http: " + *error;
		return -1;
	}
	if (opts.http_cert.empty() != opts.http_key.empty()) {
		*error = opts.http_cert.empty() ? "--http-key: give the certificate with --http-cert too"
						: "--http-cert: give its key with --http-key too";
		return -1;
	}
	// An unset variable and an empty one both mean no token; one that is set is kept for a
	// loopback address too.
	settings->token = token != nullptr ? token : "";
	if (!settings->address.loopback && settings->token.empty()) {
		*error = "--http " + opts.http + ": serving an address other than loopback needs an access token: "
			 "set " + http_token_variable;
		return -1;
	}
	settings->cert_path = opts.http_cert;
	settings->key_path = opts.http_key;
	return 0;
}

} // namespace ozra_program
