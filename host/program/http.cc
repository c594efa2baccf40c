/*
 * The page server of --http (see http.h) on libmicrohttpd: its own polling
 * threads, TLS through the library's GnuTLS support, and Server-Sent Events
 * whose connections are suspended while their client's queue is empty and
 * resumed when a message is queued, so that no thread waits per client.
 * A client whose queue fills is cut off: its socket is shut down at once
 * (the library then closes the connection) and it is counted.
 */
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "http_internal.h"

namespace ozra_program {

namespace {

constexpr unsigned connection_limit = 256;
constexpr unsigned idle_timeout_seconds = 30;   /* the event stream sends something every second */
constexpr unsigned server_threads = 2;
constexpr size_t max_login_body = 4096;
constexpr const char *cookie_name = "ozra_token";

/* What one request carries between the library's calls. */
struct Request {
	std::shared_ptr<SseClient> client;  /* the event stream's */
	std::string body;                   /* the login's form */
	bool body_too_long = false;
};

/* Compares two texts in a time that does not depend on where they differ. */
bool same_secret(const std::string &a, const std::string &b)
{
	unsigned char diff = a.size() == b.size() ? 0 : 1;
	size_t n = std::max(a.size(), b.size());

	for (size_t i = 0; i < n; i++) {
		diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
	}
	return diff == 0;
}

/* One %XX or '+' of a form value decoded; false for a broken escape. */
bool form_decode(std::string_view text, std::string *out)
{
	out->clear();
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];

		if (c == '+') {
			out->push_back(' ');
		} else if (c != '%') {
			out->push_back(c);
		} else if (i + 2 < text.size() + 0 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
			   isxdigit(static_cast<unsigned char>(text[i + 2]))) {
			out->push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
			i += 2;
		} else {
			return false;
		}
	}
	return true;
}

/* The token field of an application/x-www-form-urlencoded body. */
std::string form_token(const std::string &body)
{
	std::string_view rest = body;

	while (!rest.empty()) {
		size_t amp = rest.find('&');
		std::string_view field = rest.substr(0, amp);
		std::string value;

		if (field.substr(0, 6) == "token=" && form_decode(field.substr(6), &value)) {
			return value;
		}
		rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
	}
	return "";
}

std::string read_whole_file(const std::string &path, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;

	if (!in) {
		*error = "cannot read '" + path + "': " + strerror(errno);
		return "";
	}
	text << in.rdbuf();
	return text.str();
}

} // namespace

bool sse_push(SseClient &client, const SharedText &message, size_t max_bytes)
{
	bool resume = false;
	bool overflowed = false;

	{
		std::lock_guard<std::mutex> guard(client.lock);

		if (client.finished || client.overflow || client.closing) {
			return true;
		}
		if (client.queued_bytes + message->size() > max_bytes) {
			client.overflow = true;
			overflowed = true;
			client.queue.clear();
			client.queued_bytes = 0;
			/* The library writes nothing more to a socket that is full; shut it now. */
			if (client.fd >= 0) {
				(void)shutdown(client.fd, SHUT_RDWR);
			}
		} else {
			client.queue.push_back(message);
			client.queued_bytes += message->size();
		}
		resume = client.suspended;
		client.suspended = false;
	}
	if (resume) {
		MHD_resume_connection(client.connection);
	}
	return !overflowed;
}

void sse_close(SseClient &client)
{
	bool resume;

	{
		std::lock_guard<std::mutex> guard(client.lock);

		client.closing = true;
		resume = client.suspended;
		client.suspended = false;
	}
	if (resume) {
		MHD_resume_connection(client.connection);
	}
}

struct HttpServer::Impl {
	HttpSettings settings;
	HttpModel model;
	struct MHD_Daemon *daemon = nullptr;
	std::string cert;
	std::string key;
	int port = 0;
	std::atomic<uint64_t> library_messages{0};

	static enum MHD_Result handle(void *cls, struct MHD_Connection *connection, const char *url,
		const char *method, const char *version, const char *upload_data, size_t *upload_data_size,
		void **req_cls);
	static void completed(void *cls, struct MHD_Connection *connection, void **req_cls,
		enum MHD_RequestTerminationCode toe);
	static ssize_t read_stream(void *cls, uint64_t pos, char *buf, size_t max);
	static void log_message(void *cls, const char *fmt, va_list ap);

	bool authorised(struct MHD_Connection *connection) const;
	enum MHD_Result serve(struct MHD_Connection *connection, const std::string &url, Request *request);
	enum MHD_Result login(struct MHD_Connection *connection, Request *request);
	enum MHD_Result open_stream(struct MHD_Connection *connection, Request *request);
};

namespace {

void add_common_headers(struct MHD_Response *response, const char *content_type)
{
	MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
	MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
	MHD_add_response_header(response, "Cache-Control", "no-store");
	MHD_add_response_header(response, "X-Frame-Options", "DENY");
	MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
	MHD_add_response_header(response, "Content-Security-Policy",
		"default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
		"connect-src 'self'; frame-ancestors 'none'; form-action 'self'");
}

enum MHD_Result reply(struct MHD_Connection *connection, unsigned status, const char *content_type,
	const std::string &body, const char *extra_name = nullptr, const char *extra_value = nullptr)
{
	struct MHD_Response *response =
		MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
	enum MHD_Result res;

	if (response == nullptr) {
		return MHD_NO;
	}
	add_common_headers(response, content_type);
	if (extra_name != nullptr) {
		MHD_add_response_header(response, extra_name, extra_value);
	}
	res = MHD_queue_response(connection, status, response);
	MHD_destroy_response(response);
	return res;
}

const PageFile *find_page_file(const std::string &url)
{
	for (size_t i = 0; i < page_file_count; i++) {
		if (url == page_files[i].path) {
			return &page_files[i];
		}
	}
	return nullptr;
}

} // namespace

/*
 * The library's own messages: most are about one client (a closed socket),
 * which page clients do all the time, so only the first is said.
 */
void HttpServer::Impl::log_message(void *cls, const char *fmt, va_list ap)
{
	auto *self = static_cast<Impl *>(cls);
	char text[512];

	if (self->library_messages.fetch_add(1) != 0) {
		return;
	}
	vsnprintf(text, sizeof(text), fmt, ap);
	text[strcspn(text, "\n")] = '\0';
	report_at(Priority::warning, "--http: %s (the library's further messages are not shown)", text);
}

/* Every request, when a token is set: the Bearer header or the login's cookie. */
bool HttpServer::Impl::authorised(struct MHD_Connection *connection) const
{
	const char *header;
	const char *cookie;

	if (settings.token.empty()) {
		return true;
	}
	header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
	if (header != nullptr && strncmp(header, "Bearer ", 7) == 0 && same_secret(header + 7, settings.token)) {
		return true;
	}
	cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, cookie_name);
	return cookie != nullptr && same_secret(cookie, settings.token);
}

enum MHD_Result HttpServer::Impl::login(struct MHD_Connection *connection, Request *request)
{
	std::string cookie;

	if (request->body_too_long || !same_secret(form_token(request->body), settings.token)) {
		return reply(connection, MHD_HTTP_SEE_OTHER, "text/plain; charset=utf-8", "wrong token\n",
			MHD_HTTP_HEADER_LOCATION, "/login?failed=1");
	}
	cookie = std::string(cookie_name) + "=" + settings.token + "; Path=/; HttpOnly; SameSite=Strict" +
		 (settings.cert_path.empty() ? "" : "; Secure");
	struct MHD_Response *response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
	if (response == nullptr) {
		return MHD_NO;
	}
	add_common_headers(response, "text/plain; charset=utf-8");
	MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie.c_str());
	MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, "/");
	enum MHD_Result res = MHD_queue_response(connection, MHD_HTTP_SEE_OTHER, response);
	MHD_destroy_response(response);
	return res;
}

ssize_t HttpServer::Impl::read_stream(void *cls, uint64_t, char *buf, size_t max)
{
	auto *client = static_cast<SseClient *>(cls);
	std::lock_guard<std::mutex> guard(client->lock);
	size_t n = 0;

	if (client->overflow || client->closing) {
		return MHD_CONTENT_READER_END_WITH_ERROR;
	}
	while (n < max && !client->queue.empty()) {
		const std::string &front = *client->queue.front();
		size_t take = std::min(max - n, front.size() - client->front_offset);

		memcpy(buf + n, front.data() + client->front_offset, take);
		n += take;
		client->front_offset += take;
		if (client->front_offset == front.size()) {
			client->queued_bytes -= front.size();
			client->queue.pop_front();
			client->front_offset = 0;
		}
	}
	if (n == 0) {
		client->suspended = true;
		MHD_suspend_connection(client->connection);
	}
	return static_cast<ssize_t>(n);
}

enum MHD_Result HttpServer::Impl::open_stream(struct MHD_Connection *connection, Request *request)
{
	const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
	struct MHD_Response *response;

	request->client = model.add_client(connection, info != nullptr ? info->connect_fd : -1);
	if (request->client == nullptr) {
		return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", "too many clients\n");
	}
	response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, read_stream,
		request->client.get(), nullptr);
	if (response == nullptr) {
		return MHD_NO;
	}
	add_common_headers(response, "text/event-stream; charset=utf-8");
	enum MHD_Result res = MHD_queue_response(connection, MHD_HTTP_OK, response);
	MHD_destroy_response(response);
	return res;
}

enum MHD_Result HttpServer::Impl::serve(struct MHD_Connection *connection, const std::string &url, Request *request)
{
	std::string text;

	if (url == "/api/v1/events") {
		return open_stream(connection, request);
	}
	if (url == "/api/v1/devices") {
		return reply(connection, MHD_HTTP_OK, "application/json", model.devices_json() + "\n");
	}
	if (url == "/api/v1/targets") {
		return reply(connection, MHD_HTTP_OK, "application/json", model.targets_json() + "\n");
	}
	if (url == "/metrics") {
		return reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", model.metrics_text());
	}
	if (url == "/healthz") {
		int status = model.health(&text);
		return reply(connection, static_cast<unsigned>(status), "text/plain; charset=utf-8", text);
	}
	const PageFile *file = find_page_file(url);
	if (file == nullptr) {
		return reply(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "not found\n");
	}
	return reply(connection, MHD_HTTP_OK, file->content_type, std::string(file->body, file->size));
}

enum MHD_Result HttpServer::Impl::handle(void *cls, struct MHD_Connection *connection, const char *url,
	const char *method, const char *, const char *upload_data, size_t *upload_data_size, void **req_cls)
{
	auto *self = static_cast<Impl *>(cls);
	auto *request = static_cast<Request *>(*req_cls);
	std::string path = url;
	bool is_login = path == "/login";

	if (request == nullptr) {
		*req_cls = new Request();
		return MHD_YES;
	}
	if (is_login && strcmp(method, MHD_HTTP_METHOD_POST) == 0 && !self->settings.token.empty()) {
		if (*upload_data_size > 0) {
			if (request->body.size() + *upload_data_size > max_login_body) {
				request->body_too_long = true;
			} else {
				request->body.append(upload_data, *upload_data_size);
			}
			*upload_data_size = 0;
			return MHD_YES;
		}
		self->model.requests++;
		return self->login(connection, request);
	}
	self->model.requests++;
	if (strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
		return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET\n",
			MHD_HTTP_HEADER_ALLOW, is_login ? "GET, POST" : "GET");
	}
	if (is_login) {
		const PageFile *file = find_page_file("/login.html");
		return reply(connection, MHD_HTTP_OK, file->content_type, std::string(file->body, file->size));
	}
	/* The login page's stylesheet holds nothing of the site; without it the login is unstyled. */
	if (path == "/style.css") {
		return self->serve(connection, path, request);
	}
	if (!self->authorised(connection)) {
		if (path == "/") {
			return reply(connection, MHD_HTTP_SEE_OTHER, "text/plain; charset=utf-8", "login first\n",
				MHD_HTTP_HEADER_LOCATION, "/login");
		}
		return reply(connection, MHD_HTTP_UNAUTHORIZED, "text/plain; charset=utf-8", "token needed\n",
			MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
	}
	return self->serve(connection, path, request);
}

void HttpServer::Impl::completed(void *, struct MHD_Connection *, void **req_cls, enum MHD_RequestTerminationCode)
{
	auto *request = static_cast<Request *>(*req_cls);

	if (request == nullptr) {
		return;
	}
	if (request->client != nullptr) {
		std::lock_guard<std::mutex> guard(request->client->lock);
		request->client->finished = true;
		request->client->fd = -1;
	}
	delete request;
	*req_cls = nullptr;
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer()
{
	stop();
}

int HttpServer::start(const HttpSettings &settings)
{
	Impl &s = *impl_;
	unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
	std::string error;

	s.settings = settings;
	if (settings.address.addr.ss_family == AF_INET6) {
		flags |= MHD_USE_IPv6;
	}
	if (!settings.cert_path.empty()) {
		if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
			report_at(Priority::error, "--http-cert: this libmicrohttpd has no TLS support");
			return -1;
		}
		s.cert = read_whole_file(settings.cert_path, &error);
		if (error.empty()) {
			s.key = read_whole_file(settings.key_path, &error);
		}
		if (!error.empty()) {
			report_at(Priority::error, "--http: %s", error.c_str());
			return -1;
		}
		flags |= MHD_USE_TLS;
	}
	struct MHD_OptionItem tls[] = {
		{MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(s.cert.c_str())},
		{MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(s.key.c_str())},
		{MHD_OPTION_END, 0, nullptr},
	};
	struct MHD_OptionItem none[] = {{MHD_OPTION_END, 0, nullptr}};
	s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, Impl::handle, &s,
		MHD_OPTION_EXTERNAL_LOGGER, Impl::log_message, &s,
		MHD_OPTION_SOCK_ADDR, reinterpret_cast<const struct sockaddr *>(&settings.address.addr),
		MHD_OPTION_THREAD_POOL_SIZE, server_threads,
		MHD_OPTION_CONNECTION_LIMIT, connection_limit,
		MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds,
		MHD_OPTION_NOTIFY_COMPLETED, Impl::completed, &s,
		MHD_OPTION_ARRAY, settings.cert_path.empty() ? none : tls,
		MHD_OPTION_END);
	if (s.daemon == nullptr) {
		report_at(Priority::error, "--http %s:%d: cannot serve there (%s)", settings.address.host.c_str(),
			settings.address.port, errno != 0 ? strerror(errno) : "the library refused the settings");
		return -1;
	}
	const union MHD_DaemonInfo *info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
	s.port = info != nullptr ? info->port : settings.address.port;
	report_at(Priority::notice, "the page is at %s", url().c_str());
	if (!settings.address.loopback && settings.cert_path.empty()) {
		report_at(Priority::warning, "--http: without --http-cert the access token crosses the network in the clear");
	}
	return 0;
}

std::string HttpServer::url() const
{
	const HttpSettings &settings = impl_->settings;
	std::string host = settings.address.addr.ss_family == AF_INET6 ? "[" + settings.address.host + "]"
								   : settings.address.host;

	return std::string(settings.cert_path.empty() ? "http" : "https") + "://" + host + ":" +
	       std::to_string(impl_->port) + "/";
}

namespace {

/* The event log's sink of the page: lines go to the model, which never waits for a client. */
class PageSink : public EventSink {
public:
	explicit PageSink(HttpModel &model) : model_(model) {}
	std::string name() const override { return "--http"; }
	int open(const std::atomic<bool> &, std::string *) override { return 0; }
	int write_line(const ozra_host::AuditLine &line, const std::atomic<bool> &, std::string *) override
	{
		model_.take_event_line(line);
		return 0;
	}

private:
	HttpModel &model_;
};

} // namespace

std::unique_ptr<EventSink> HttpServer::make_sink()
{
	return std::make_unique<PageSink>(impl_->model);
}

void HttpServer::update_devices(const std::vector<DeviceRecord> &records, const EventLog &events)
{
	impl_->model.take_devices(snapshot_devices(records), events.sink_counts());
}

/* The event streams end first: the library must not be stopped with a connection suspended. */
void HttpServer::stop()
{
	Impl &s = *impl_;

	if (s.daemon == nullptr) {
		return;
	}
	s.model.close_clients();
	MHD_socket listener = MHD_quiesce_daemon(s.daemon);
	for (int i = 0; i < 10; i++) {
		const union MHD_DaemonInfo *info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
		if (info == nullptr || info->num_connections == 0) {
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	MHD_stop_daemon(s.daemon);
	if (listener != MHD_INVALID_SOCKET) {
		close(listener);
	}
	s.daemon = nullptr;
}

} // namespace ozra_program
