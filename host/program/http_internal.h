/*
 * What the page server (http.cc) and its model (http_model.cc) share: a
 * page client's bounded queue of Server-Sent Events, and the model of the
 * site that the page, the API, the metrics and the health check read.
 *
 * Locks: the model's lock, then a client's; a client's lock is never held
 * while the model's is taken. The server's threads take a client's lock
 * alone to read its queue.
 */
#ifndef OZRA_HOST_PROGRAM_HTTP_INTERNAL_H
#define OZRA_HOST_PROGRAM_HTTP_INTERNAL_H

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http.h"

struct MHD_Connection;

namespace ozra_program {

using SharedText = std::shared_ptr<const std::string>;

/* One page client's stream of events, bounded in bytes. */
struct SseClient {
	std::mutex lock;
	std::deque<SharedText> queue;
	size_t queued_bytes = 0;
	size_t front_offset = 0;       /* bytes of the front message already sent */
	bool suspended = false;        /* its connection waits for the next message */
	bool overflow = false;         /* its queue filled: it is being disconnected */
	bool closing = false;          /* the server stops */
	bool finished = false;         /* its request has completed: no more calls on it */
	struct MHD_Connection *connection = nullptr;
	int fd = -1;                   /* its socket, valid until finished */
};

/*
 * Appends a message to a client's queue; a queue that would grow past its
 * bound marks the client for disconnection instead. Returns false when the
 * client overflowed now (the caller counts it). Never waits for the client.
 */
bool sse_push(SseClient &client, const SharedText &message, size_t max_bytes);
/* Ends a client's stream at once (the server stops). */
void sse_close(SseClient &client);

class HttpModel {
public:
	static constexpr size_t client_queue_bytes = 1u << 20;   /* per page client */
	static constexpr size_t recent_events = 50;
	static constexpr auto target_expiry = std::chrono::seconds(5);

	/* An event line as the sink writes it (the sink's writer thread). */
	void take_event_line(const ozra_host::AuditLine &line);
	/* The device table and the sinks' figures (the main loop). */
	void take_devices(std::vector<DeviceSnapshot> devices, std::vector<EventLog::SinkCounts> sinks);

	/* A new page client, with the hello message queued; nullptr past the limit. */
	std::shared_ptr<SseClient> add_client(struct MHD_Connection *connection, int fd);
	void close_clients();

	std::string devices_json();
	std::string targets_json();
	std::string metrics_text();
	/* 200 with "ok", or 503 with the devices that do not run. */
	int health(std::string *text);

	std::atomic<uint64_t> requests{0};

private:
	struct Target {
		std::string context;
		std::string type, type_confidence, target;
		double confidence = -1;
		double speed = -1;
		double heading = -1;
		double lat = 0, lng = 0;
		double time = 0;                                    /* created, Unix seconds */
		std::deque<std::pair<double, double>> trail;        /* the last positions, oldest first */
		std::chrono::steady_clock::time_point seen;
	};
	struct Rates {
		std::deque<std::pair<std::chrono::steady_clock::time_point, std::pair<uint64_t, uint64_t>>> samples;
		std::chrono::steady_clock::time_point last_activity{};
		double events_per_second = 0;
		double frames_per_second = 0;
	};

	void broadcast(const std::string &kind, const std::string &data);
	void expire_targets(std::chrono::steady_clock::time_point now);
	void update_rates(std::chrono::steady_clock::time_point now);
	std::string devices_json_locked();
	std::string targets_json_locked();

	std::mutex lock_;
	std::vector<DeviceSnapshot> devices_;
	bool looked_ = false;                                  /* the main loop has given the table once */
	std::map<std::string, std::string> states_;            /* objid -> state word last sent */
	std::map<std::string, Rates> rates_;
	std::vector<EventLog::SinkCounts> sinks_;
	std::map<std::string, std::map<std::string, Target>> targets_; /* objid -> context -> target */
	std::deque<std::string> recent_;
	std::vector<std::shared_ptr<SseClient>> clients_;
	std::chrono::steady_clock::time_point last_tick_{};
	uint64_t slow_disconnects_ = 0;
	uint64_t clients_total_ = 0;
};

/* The page's files, built into the program. */
struct PageFile {
	const char *path;          /* "/", "/app.js", ... */
	const char *content_type;
	const char *body;
	size_t size;
};
extern const PageFile page_files[];
extern const size_t page_file_count;

} // namespace ozra_program

#endif
