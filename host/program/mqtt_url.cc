/*
 * The broker URL of --events (see mqtt.h): its parts, checked, for the
 * publisher; the form of it that messages show; and the password hidden in
 * the command line that ps shows.
 *
 * A user name or password may hold ':', '@' or '/' as %XX escapes; NUL
 * (%00) is refused. Nothing of the password goes into an error message:
 * the parts of the URL that a message quotes are cut at 100 bytes and show
 * anything but printable ASCII as '?'.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "mqtt.h"

namespace ozra_program {

namespace {

// Fallback ports for parse_host_port when the URL gives none; url->tls picks between them.
constexpr int default_port = 1883;
constexpr int default_tls_port = 8883;

constexpr const char *url_form = "mqtt://[USER[:PASSWORD]@]HOST[:PORT]/TOPIC-PREFIX";

/* The scheme's length when text starts with it, compared without case; 0 otherwise. */
size_t scheme_length(std::string_view text, std::string_view scheme)
{
	if (text.size() < scheme.size()) {
		return 0;
	}
	for (size_t i = 0; i < scheme.size(); i++) {
		if (tolower(static_cast<unsigned char>(text[i])) != scheme[i]) {
			return 0;
		}
	}
	return scheme.size();
}

// Returns 0 to 15 for a digit of either case, -1 for anything else. percent_decode relies on the
// negative value to spot a broken escape.
int hex_value(char c)
{
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	return -1;
}

/* Decodes %XX escapes (a user name or password holding ':', '@' or '/'); 0 or -1. */
int percent_decode(std::string_view text, std::string *out)
{
	// Earlier contents are dropped first. After a failure the string holds what was decoded up to
	// the bad escape, so callers use it only when 0 is returned.
	out->clear();
	for (size_t i = 0; i < text.size(); i++) {
		int hi;
		int lo;

		if (text[i] != '%') {
			*out += text[i];
			continue;
		}
		// Two characters must follow the '%'. For "%4" the size is 2 and i is 0, so 2 >= 2 refuses
		// it before text[i + 2] would be read past the end.
		if (i + 2 >= text.size()) {
			return -1;
		}
		hi = hex_value(text[i + 1]);
		lo = hex_value(text[i + 2]);
		// Both digits being zero is %00. A NUL inside the string would end it early wherever it is
		// read as a C string.
		if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
			return -1;
		}
		*out += static_cast<char>(hi * 16 + lo);
		// Steps over the two digits, and the loop's own i++ then passes the '%'. "a%40b" becomes
		// "a@b".
		i += 2;
	}
	return 0;
}

bool is_host_name(std::string_view host)
{
	// 253 is the longest a DNS name can be in its written form.
	if (host.empty() || host.size() > 253) {
		return false;
	}
	// The unsigned type matters: isalnum is undefined for negative values, which a plain char can
	// give for bytes from 0x80 up.
	for (unsigned char c : host) {
		if (isalnum(c) == 0 && c != '-' && c != '.' && c != '_') {
			return false;
		}
	}
	return true;
}

bool is_ipv6_text(std::string_view host)
{
	// 45 characters is the longest written IPv6 address, the form that ends in a dotted IPv4 part.
	// That form is also why '.' is accepted below. Only length and characters are checked here,
	// not how the groups are arranged.
	if (host.empty() || host.size() > 45) {
		return false;
	}
	for (unsigned char c : host) {
		if (isxdigit(c) == 0 && c != ':' && c != '.') {
			return false;
		}
	}
	return true;
}

/* Text of the URL for a message: anything but printable ASCII shown as '?'. */
std::string shown(std::string_view text)
{
	std::string out(text.substr(0, 100));

	for (char &c : out) {
		// Bytes from 0x80 up become '?' whether char is signed or not: signed, they are negative
		// and fall below 0x20; unsigned, they are above 0x7e.
		if (c < 0x20 || c > 0x7e) {
			c = '?';
		}
	}
	return out;
}

/* A port number 1..65535 written in decimal digits only; 0 or -1. */
int parse_port(std::string_view text, int *port)
{
	int value = 0;

	// At most five digits keeps value at 99999 or less, so the sum below cannot overflow an int.
	// Leading zeros count as digits: "00080" is port 80, "000080" is refused.
	if (text.empty() || text.size() > 5) {
		return -1;
	}
	for (char c : text) {
		if (c < '0' || c > '9') {
			return -1;
		}
		value = value * 10 + (c - '0');
	}
	if (value < 1 || value > 65535) {
		return -1;
	}
	*port = value;
	return 0;
}

/* HOST[:PORT] or [IPV6][:PORT]; 0, or -1 with *error. */
int parse_host_port(std::string_view text, BrokerUrl *url, std::string *error)
{
	std::string_view port;

	if (!text.empty() && text[0] == '[') {
		size_t close = text.find(']');

		// The length close - 1 leaves out both brackets: in "[::1]" close is 4, and substr(1, 3)
		// is "::1".
		if (close == std::string_view::npos || !is_ipv6_text(text.substr(1, close - 1))) {
			*error = "the broker address '" + shown(text) + "' is not [IPV6-ADDRESS]";
			return -1;
		}
		url->host = text.substr(1, close - 1);
		text.remove_prefix(close + 1);
		// With the bracketed part removed, what is left can only be nothing or ':' and a port.
		if (!text.empty() && text[0] != ':') {
			*error = "unexpected text after the broker's IPv6 address";
			return -1;
		}
		if (text == ":") {
			*error = "the broker URL has ':' but no port";
			return -1;
		}
		port = text.empty() ? text : text.substr(1);
	} else {
		size_t colon = text.find(':');

		// A second ':' outside brackets means an unbracketed IPv6 address, where the port could
		// not be told from the last group.
		if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
			*error = "an IPv6 broker address goes in brackets: mqtt://[::1]:1883/PREFIX";
			return -1;
		}
		// Without a colon the count is npos, and substr then takes the whole text.
		url->host = text.substr(0, colon);
		if (!is_host_name(url->host)) {
			*error = url->host.empty() ? std::string("the broker URL has no host")
						   : "the broker host '" + shown(url->host) + "' is not a host name or address";
			return -1;
		}
		if (colon != std::string_view::npos) {
			port = text.substr(colon + 1);
			if (port.empty()) {
				*error = "the broker URL has ':' but no port";
				return -1;
			}
		}
	}
	// The default goes in first. parse_port writes its result only on success, so a URL without a
	// port keeps this value.
	url->port = url->tls ? default_tls_port : default_port;
	if (!port.empty() && parse_port(port, &url->port) != 0) {
		*error = "the broker port '" + shown(port) + "' is not a number from 1 to 65535";
		return -1;
	}
	return 0;
}

/* A topic prefix: one or more topic levels; 0, or -1 with *error. */
int check_prefix(std::string_view prefix, std::string *error)
{
	// One trailing '/' is forgiven: "site/" is checked as "site". "site//" still ends in '/' after
	// this and fails below on its empty last level.
	if (!prefix.empty() && prefix.back() == '/') {
		prefix.remove_suffix(1);
	}
	if (prefix.empty()) {
		*error = std::string("the broker URL has no topic prefix: ") + url_form;
		return -1;
	}
	if (prefix[0] == '$') {
		*error = "the topic prefix '" + shown(prefix)
			+ "' starts with '$', which brokers keep for themselves";
		return -1;
	}
	// The bound is <= so that an empty level after a final '/' is looked at too. For "a/b" start
	// takes the values 0 and 2, then 4 ends the loop; for "a/" it reaches 2, finds an empty level
	// and refuses the prefix.
	for (size_t start = 0; start <= prefix.size();) {
		size_t end = std::min(prefix.find('/', start), prefix.size());

		if (!is_topic_level(prefix.substr(start, end - start))) {
			*error = "the topic prefix '" + shown(prefix)
				+ "' has an empty level or one with '+', '#', '?' or a control character";
			return -1;
		}
		start = end + 1;
	}
	return 0;
}

/* The user information before '@': USER or USER:PASSWORD, percent-decoded. */
int parse_user_info(std::string_view info, BrokerUrl *url, std::string *error)
{
	size_t colon = info.find(':');

	// The split at the first ':' comes before decoding, so an escaped %3A stays part of the name
	// instead of acting as the separator. Later colons belong to the password.
	if (percent_decode(info.substr(0, colon), &url->user) != 0) {
		*error = "the broker user name has a '%' that is not followed by two hexadecimal digits";
		return -1;
	}
	if (url->user.empty()) {
		*error = "the broker URL has '@' but no user name";
		return -1;
	}
	if (colon == std::string_view::npos) {
		return 0;
	}
	if (percent_decode(info.substr(colon + 1), &url->password) != 0) {
		*error = "the broker password has a '%' that is not followed by two hexadecimal digits";
		return -1;
	}
	// Set for "USER:@HOST" as well, so an empty password written in the URL still keeps the
	// environment's password from being used.
	url->has_password = true;
	return 0;
}

} // namespace

bool is_broker_url(std::string_view text)
{
	return scheme_length(text, "mqtt://") != 0 || scheme_length(text, "mqtts://") != 0;
}

// Bytes from 0x80 up pass, so UTF-8 names are allowed. Prefix levels, the --mqtt-name value and
// the default host name are all held to this one rule.
bool is_topic_level(std::string_view name)
{
	if (name.empty()) {
		return false;
	}
	for (unsigned char c : name) {
		if (c == '/' || c == '+' || c == '#' || c == '?' || c < 0x20 || c == 0x7f) {
			return false;
		}
	}
	return true;
}

// Fills *url from left to right: scheme, user information, host and port, prefix, then the
// environment's password. It stops at the first error with *error set, leaving *url partly filled.
// password_env may be null, meaning that none is set.
int parse_broker_url(std::string_view text, const char *password_env, BrokerUrl *url,
	std::string *error)
{
	size_t skip = scheme_length(text, "mqtt://");
	std::string_view rest;
	std::string_view authority;
	size_t slash;
	size_t at;

	*url = BrokerUrl();
	if (skip == 0) {
		skip = scheme_length(text, "mqtts://");
		url->tls = skip != 0;
	}
	if (skip == 0) {
		*error = std::string("not a broker URL: ") + url_form + " (or mqtts://)";
		return -1;
	}
	rest = text.substr(skip);
	// The first '/' ends the host part, which is why a '/' in a user name or password has to be
	// written %2F.
	slash = rest.find('/');
	if (slash == std::string_view::npos) {
		*error = std::string("the broker URL has no topic prefix: ") + url_form;
		return -1;
	}
	authority = rest.substr(0, slash);
	// The last '@' separates the user information, so "u:p@q@host" has the password "p@q" and the
	// host "host".
	at = authority.rfind('@');
	if (at != std::string_view::npos && parse_user_info(authority.substr(0, at), url, error) != 0) {
		return -1;
	}
	if (parse_host_port(at == std::string_view::npos ? authority : authority.substr(at + 1), url,
		    error) != 0) {
		return -1;
	}
	if (check_prefix(rest.substr(slash + 1), error) != 0) {
		return -1;
	}
	url->prefix = rest.substr(slash + 1);
	// Drops the same single '/' that check_prefix ignored, so the stored prefix is the text that
	// was checked and can be joined to further levels with one '/'.
	if (!url->prefix.empty() && url->prefix.back() == '/') {
		url->prefix.pop_back();
	}

	// A password in the URL wins over the environment. The environment's value is taken as it is,
	// without percent-decoding.
	if (password_env != nullptr && !url->has_password) {
		if (url->user.empty()) {
			*error = std::string(mqtt_password_variable)
				+ " is set but the broker URL names no user: mqtt://USER@HOST/TOPIC-PREFIX";
			return -1;
		}
		url->password = password_env;
		url->has_password = true;
	}
	return 0;
}

// Leaves the password out and always names the port, even a default one. A ':' in the host can
// only come from an IPv6 address, which gets its brackets back.
std::string broker_display(const BrokerUrl &url)
{
	std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;

	return std::string(url.tls ? "mqtts://" : "mqtt://") + (url.user.empty() ? "" : url.user + "@")
		+ host + ":" + std::to_string(url.port) + "/" + url.prefix;
}

void hide_broker_password(char *text)
{
	char *start;
	char *end;
	char *at = nullptr;
	char *colon = nullptr;

	if (text == nullptr || !is_broker_url(text)) {
		return;
	}
	start = strstr(text, "://") + 3;
	end = strchr(start, '/');
	// A URL without a topic prefix is refused later, but its password is still covered: the search
	// then runs to the end of the text.
	if (end == nullptr) {
		end = start + strlen(start);
	}
	for (char *p = start; p < end; p++) {
		if (*p == '@') {
			at = p;
		}
	}
	if (at == nullptr) {
		return;
	}
	colon = static_cast<char *>(memchr(start, ':', static_cast<size_t>(at - start)));
	if (colon == nullptr) {
		return;
	}
	memset(colon + 1, '*', static_cast<size_t>(at - colon - 1));
}

std::string default_mqtt_name()
{
	char name[256] = {};

	// gethostname need not end a cut name with NUL. The zeroed array and the size less one make
	// sure that the name ends.
	if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
		return "ozra-host";
	}
	// Tests each byte as a level of its own, so only the bytes that a topic level may not hold are
	// replaced.
	for (char *p = name; *p != '\0'; p++) {
		if (!is_topic_level(std::string_view(p, 1))) {
			*p = '_';
		}
	}
	return name;
}

} // namespace ozra_program
