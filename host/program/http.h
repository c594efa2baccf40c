/*
 * ozra-host --http ADDR:PORT: a live page of the site (a map per radar,
 * its targets and their trails, the device table, the last events), a
 * JSON API, Server-Sent Events, metrics for a scraper and a health check.
 *
 *   /                  the page (its files are built into the program)
 *   /login             the page's login, when an access token is needed (GET, POST)
 *   /api/v1/devices    the device table, JSON
 *   /api/v1/targets    the live targets per device, JSON
 *   /api/v1/events     Server-Sent Events: "hello" (devices, targets, the last
 *                      events), then "event" (each event line as written),
 *                      "state" (a device's state change), "devices" (the table,
 *                      each second) and "remove" (a target gone)
 *   /metrics           the Prometheus text format
 *   /healthz           200 "ok" when every device runs, else 503 and the others
 *
 * The server (http.cc) runs on threads of its own; the model (http_model.cc)
 * gets event lines from a sink of the event log (its own writer thread) and
 * the device table from the main loop's look at the devices, each second or
 * on a change, so that neither a device's thread nor the main loop ever
 * waits for a client. Each page client has a bounded queue: a client that
 * does not read is disconnected when it fills, and counted.
 *
 * Only GET is served (and the login's POST); nothing can change a device.
 * A bind to an address other than loopback needs the access token of
 * OZRA_HTTP_TOKEN, checked on every request as a Bearer header or the
 * login's cookie; TLS with --http-cert and --http-key.
 */
#ifndef OZRA_HOST_PROGRAM_HTTP_H
#define OZRA_HOST_PROGRAM_HTTP_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "program.h"

namespace ozra_program {

constexpr const char *http_token_variable = "OZRA_HTTP_TOKEN";

/* Where --http listens: a numeric IPv4 or IPv6 address and a port (0: any free one). */
struct HttpAddress {
	std::string host;             /* as given, without brackets */
	int port = 0;
	struct sockaddr_storage addr {};
	socklen_t addr_len = 0;
	bool loopback = false;        /* 127.0.0.0/8 or ::1 */
};

/* Parses PORT (127.0.0.1:PORT), ADDR:PORT or [ADDR]:PORT. 0, or -1 with *error. */
int parse_http_address(std::string_view text, HttpAddress *address, std::string *error);

/* What the device table says of one device, copied by the main loop. */
struct DeviceSnapshot {
	std::string objid;
	std::string interface_name;
	std::string state;            /* "running", "waiting to restart", "stopped", "failed", ... */
	std::string reason;           /* why it failed */
	unsigned restarts = 0;
	uint64_t frames = 0;          /* every instance's together */
	uint64_t events = 0;
	int restart_in = -1;          /* whole seconds, while waiting; -1 otherwise */
	ozra_host::Settings settings; /* without the values of secret keys */
};

/* The table's devices as the page and the API show them. */
std::vector<DeviceSnapshot> snapshot_devices(const std::vector<DeviceRecord> &records);

struct HttpSettings {
	HttpAddress address;
	std::string token;            /* empty: none asked for */
	std::string cert_path;        /* --http-cert and --http-key: TLS */
	std::string key_path;
};

/* Checks --http, --http-cert and --http-key together with the token; 0, or -1 with *error. */
int check_http_settings(const Options &opts, const char *token, HttpSettings *settings, std::string *error);

class HttpModel;

class HttpServer {
public:
	HttpServer();
	~HttpServer();
	HttpServer(const HttpServer &) = delete;
	HttpServer &operator=(const HttpServer &) = delete;

	/* Binds and starts serving; says where. 0, or -1 (reported). */
	int start(const HttpSettings &settings);
	/* The event log's sink that feeds the page; one per server, before the log starts. */
	std::unique_ptr<EventSink> make_sink();
	/* From the main loop after each look at the devices; never waits for a client. */
	void update_devices(const std::vector<DeviceRecord> &records, const EventLog &events);
	/* Disconnects every client and stops the threads. */
	void stop();

	std::string url() const; /* http://127.0.0.1:8080/ */

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

} // namespace ozra_program

#endif
