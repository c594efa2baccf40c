/*
 * ozra-host --http in a child process, with the radar plug-in against the
 * simulator on loopback: every path's status and content type, the metrics
 * through promtool, the health check when the radar goes away, page
 * clients during a radar flood (one of them never reads), the access
 * token, and TLS.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "elta_sim.h"
#include "fast_radar.h"
#include "host_process.h"
#include "support.h"

using namespace std::chrono_literals;
using namespace ozra_test;

namespace fs = std::filesystem;

namespace {

// Sends hand-written HTTP/1.1 over loopback sockets to an ozra-host child and checks the replies
// together with what the child printed. request() uses a fresh connection each time and splits the
// reply into a Response; header() and metric() pick single values out of the text. The HttpHost
// fixture supplies a folder, a radar configuration and start_host(), which learns the page's port
// from the child's standard error and so has to succeed before any request. Event streams stay
// open, so the tests hold those sockets themselves, and the flood test reads its fifty through
// pump_readers(). Each test ends its host with SIGTERM and finish().
struct Response {
	// Stays 0 when there was no usable answer: no connection, a failed send, or a reply that is
	// not HTTP/1.1.
	int status = 0;
	std::string headers;   /* lower-cased */
	std::string body;
};

int connect_loopback(uint16_t port, int receive_buffer = 0)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr {};

	if (fd < 0) {
		return -1;
	}
	// The size has to be set before connect(), because TCP settles its window scaling during the
	// handshake. A small buffer makes a client that doesn't read push back on the server sooner.
	if (receive_buffer > 0) {
		(void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
	}
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// A partial send counts as a failure, which is enough for the short requests here. MSG_NOSIGNAL
// turns a connection closed by the server into an error instead of a SIGPIPE.
bool send_all(int fd, const std::string &text)
{
	return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

/* One request on a connection of its own, read to its end (the server closes it), at most 10 s. */
Response request(uint16_t port, const std::string &method, const std::string &path,
	const std::string &extra_headers = "", const std::string &body = "")
{
	Response r;
	int fd = connect_loopback(port);
	std::string raw;
	char buf[65536];

	if (fd < 0) {
		return r;
	}
	// extra_headers is pasted in as it stands, so each header in it must end with \r\n, as in
	// "Authorization: Bearer wrong\r\n". A missing line end would run it into Content-Length.
	std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
			   extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
	if (!send_all(fd, text)) {
		close(fd);
		return r;
	}
	// The wait goes in steps of 100 ms so that a silent server can't hold the loop past the
	// deadline. Whatever has arrived by then is still parsed below.
	auto deadline = std::chrono::steady_clock::now() + 10s;
	while (std::chrono::steady_clock::now() < deadline) {
		struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
		if (poll(&p, 1, 100) <= 0) {
			continue;
		}
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0) {
			break;
		}
		raw.append(buf, static_cast<size_t>(n));
	}
	close(fd);
	size_t end = raw.find("\r\n\r\n");
	// "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 200 OK" the status is the 3 characters
	// from position 9. The body starts 4 characters after end, past the blank line.
	if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) {
		return r;
	}
	r.status = std::stoi(raw.substr(9, 3));
	r.headers = raw.substr(0, end);
	std::transform(r.headers.begin(), r.headers.end(), r.headers.begin(), [](unsigned char c) { return std::tolower(c); });
	r.body = raw.substr(end + 4);
	return r;
}

// The name must be given in lower case, because request() lower-cased the whole header block,
// values included. The leading line break ties the match to a whole name, so "cookie" does not
// find "set-cookie". A missing header gives "".
std::string header(const Response &r, const std::string &name)
{
	std::smatch m;
	if (std::regex_search(r.headers, m, std::regex("\r\n" + name + ": ([^\r]*)"))) {
		return m[1];
	}
	return "";
}

/* Track reports every 0.2 s. */
eltasim::Options fast_radar()
{
	// The qualified name is needed: inside this namespace a plain fast_radar finds this function,
	// which takes no argument.
	return ozra_test::fast_radar(0.2);
}

/* A folder, a radar configuration for the simulator and the host with --http on a free port. */
class HttpHost : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp() writes the final name over the X characters, so this must be a writable array
		// and not a pointer to a literal.
		char pattern[] = "/tmp/ozra-http-XXXXXX";

		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir_ = pattern;
	}
	void TearDown() override { fs::remove_all(dir_); }

	std::string write_config(uint16_t radar_port)
	{
		std::string path = (dir_ / "radar.conf").string();

		// The temporary stream closes at the end of this statement, so the file is complete before
		// the host opens it. The MQTT_PASSWORD value is planted for the check that /api/v1/devices
		// masks it.
		std::ofstream(path) << "[00a1]\ninterface = Elta\nDEVIP = 127.0.0.1\nHTTP_PORT = " << radar_port
				    << "\nUDP_LISTEN_PORT = " << ozra_test::free_udp_port()
				    << "\nGEO_POSITION = [32.0, 35.0]\nEVENT_MOTION = yes\nMQTT_PASSWORD = hidden\n";
		return path;
	}

	/* Starts the host; the port of its page, or 0 (the test has failed then). */
	uint16_t start_host(HostProcess &host, std::vector<std::string> args)
	{
		std::smatch m;
		// Static, so that the lambda below can use it without a capture. The tests ask for port 0,
		// and this line of the host's output is where the port actually bound can be read.
		static const std::regex served(R"(the page is at https?://127\.0\.0\.1:(\d+)/)");

		args.insert(args.begin(), {"--modules", OZRA_MODULES_DIR});
		if (!host.start(args)) {
			ADD_FAILURE() << "ozra-host did not start";
			return 0;
		}
		if (!host.wait_for([](const HostRun &r) { return std::regex_search(r.err, served); }, 20s)) {
			ADD_FAILURE() << describe(host.run());
			return 0;
		}
		// The search is repeated because the lambda only said that the line is there. m keeps
		// iterators into the host's own err string, so the port must be taken before more output
		// is read.
		std::regex_search(host.run().err, m, served);
		return static_cast<uint16_t>(std::stoi(m[1]));
	}

	fs::path dir_;
};

// Runs from a healthy radar to a lost one on a single host, so the order of the steps matters: the
// checks of paths, stream and metrics need the simulator alive, and the 503 check needs it gone.
TEST_F(HttpHost, EveryPathAnswersWithItsStatusAndTypeAndHealthFollowsTheRadar)
{
	auto sim = std::make_unique<eltasim::Simulator>(fast_radar(), eltasim::default_scenario());
	ASSERT_EQ(sim->start(), 0);
	std::string events = (dir_ / "events.jsonl").string();
	HostProcess host;
	uint16_t port = start_host(host, {"--config", write_config(sim->port()), "--http", "127.0.0.1:0",
		"--events", events, "--duration", "30"});
	ASSERT_NE(port, 0);
	// The table below expects a running device and at least one target, so both are awaited first;
	// asking right after the start would race with the radar connection.
	ASSERT_TRUE(ozra_test::wait_until([&] { return request(port, "GET", "/healthz").status == 200; }, 10s));
	ASSERT_TRUE(ozra_test::wait_until([&] {
		return request(port, "GET", "/api/v1/targets").body.find("\"speed\":") != std::string::npos;
	}, 10s));

	struct Case {
		const char *method, *path;
		int status;
		const char *type;
		const char *body_has;
	};
	const Case cases[] = {
		{"GET", "/", 200, "text/html; charset=utf-8", "<title>ozra-host: live</title>"},
		{"GET", "/app.js", 200, "text/javascript; charset=utf-8", "EventSource"},
		{"GET", "/style.css", 200, "text/css; charset=utf-8", "body"},
		{"GET", "/api/v1/devices", 200, "application/json", "\"state\":\"running\""},
		{"GET", "/api/v1/targets", 200, "application/json", "\"context\":\""},
		{"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "ozra_device_state{objid=\"00a1\""},
		{"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok\n"},
		{"GET", "/nothing", 404, "text/plain; charset=utf-8", ""},
		{"GET", "/api/v1/devices/00a1", 404, "text/plain; charset=utf-8", ""},
		{"POST", "/api/v1/devices", 405, "text/plain; charset=utf-8", ""},
		{"DELETE", "/", 405, "text/plain; charset=utf-8", ""},
		{"PUT", "/metrics", 405, "text/plain; charset=utf-8", ""},
	};
	for (const Case &c : cases) {
		// Names the method and path in a failure, since all cases share the same expectations
		// below.
		SCOPED_TRACE(std::string(c.method) + " " + c.path);
		Response r = request(port, c.method, c.path);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(header(r, "content-type"), c.type);
		EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 300);
	}
	Response devices = request(port, "GET", "/api/v1/devices");
	EXPECT_NE(devices.body.find("\"MQTT_PASSWORD\":\"********\""), std::string::npos) << devices.body;
	EXPECT_EQ(devices.body.find("hidden"), std::string::npos) << "a secret is shown: " << devices.body;

	/* The event stream starts with the whole picture. */
	int stream = connect_loopback(port);
	ASSERT_GE(stream, 0);
	ASSERT_TRUE(send_all(stream, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
	std::string got;
	// request() would wait for an end that a stream doesn't have, so the socket is read here.
	// MSG_DONTWAIT returns at once when nothing is there, and wait_until() keeps the time limit.
	ASSERT_TRUE(ozra_test::wait_until([&] {
		char buf[65536];
		ssize_t n = recv(stream, buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0) {
			got.append(buf, static_cast<size_t>(n));
		}
		return got.find("event: event\n") != std::string::npos;
	}, 10s)) << got.substr(0, 500);
	close(stream);
	EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got.substr(0, 300);
	// This also fails when the hello event is missing: find() then gives npos, which is not less
	// than any position.
	EXPECT_LT(got.find("event: hello\ndata: {\"devices\":["), got.find("event: event\n"));

	if (access(PROMTOOL_BIN, X_OK) != 0) {
		ADD_FAILURE() << "promtool is missing (scripts/bootstrap installs the prometheus package)";
	} else {
		std::string metrics = (dir_ / "metrics.txt").string();
		std::ofstream(metrics) << request(port, "GET", "/metrics").body;
		// promtool reads the metrics from its standard input; its standard error is joined to the
		// pipe so that complaints end up in said.
		std::string command = std::string(PROMTOOL_BIN) + " check metrics < " + metrics + " 2>&1";
		FILE *p = popen(command.c_str(), "r");
		ASSERT_NE(p, nullptr);
		char buf[4096];
		std::string said;
		while (fgets(buf, sizeof(buf), p) != nullptr) {
			said += buf;
		}
		EXPECT_EQ(pclose(p), 0) << said;
		// Any remark fails the test, even one that comes with exit status 0.
		EXPECT_EQ(said, "");
	}

	/* The radar goes away: the device waits to restart, and the health check says so. */
	sim->stop();
	sim.reset();
	Response health;
	// health lives outside the lambda so that the last answer is still there for the failure
	// message and for the body check after the wait.
	EXPECT_TRUE(ozra_test::wait_until([&] {
		health = request(port, "GET", "/healthz");
		return health.status == 503;
	}, 15s)) << health.body;
	EXPECT_NE(health.body.find("00a1 Elta "), std::string::npos) << health.body;
	host.send_signal(SIGTERM);
	HostRun run = host.finish(20s);
	EXPECT_FALSE(run.timed_out) << describe(run);
}

/* A page client's connection: the bytes it read and how many events they hold. */
struct Reader {
	int fd = -1;
	std::string tail;       /* what may hold the start of the next marker */
	uint64_t events = 0;
	// Set at end of file or on an error. The descriptor itself stays open until the test closes
	// it.
	bool closed = false;
};

/* Reads what every reader has, for at most `time`, counting "event: event" markers. */
void pump_readers(std::vector<Reader> &readers, std::chrono::milliseconds time)
{
	static const std::string marker = "event: event\n";
	auto end = std::chrono::steady_clock::now() + time;
	std::vector<struct pollfd> fds(readers.size());
	char buf[1 << 16];

	while (std::chrono::steady_clock::now() < end) {
		for (size_t i = 0; i < readers.size(); i++) {
			// poll() ignores a negative descriptor and reports no events for it, so a closed
			// reader keeps its place and fds[i] still belongs to readers[i].
			fds[i] = {.fd = readers[i].closed ? -1 : readers[i].fd, .events = POLLIN, .revents = 0};
		}
		if (poll(fds.data(), fds.size(), 50) <= 0) {
			continue;
		}
		for (size_t i = 0; i < readers.size(); i++) {
			if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
				continue;
			}
			ssize_t n = recv(readers[i].fd, buf, sizeof(buf), 0);
			if (n <= 0) {
				readers[i].closed = true;
				continue;
			}
			// A marker can be split between two reads: "event: ev" followed by "ent\n" counts only
			// once the kept tail is put in front.
			std::string text = readers[i].tail + std::string(buf, static_cast<size_t>(n));
			for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
				readers[i].events++;
			}
			readers[i].tail = text.substr(text.size() > marker.size() ? text.size() - marker.size() + 1 : 0);
		}
	}
}

// Finds a series with a whole-number value at the start of a line. The space after the name keeps
// "ozra_http_clients" from matching a longer name. A missing series gives UINT64_MAX, which can't
// pass for an expected count.
uint64_t metric(const std::string &text, const std::string &series)
{
	std::smatch m;
	if (std::regex_search(text, m, std::regex("\n" + series + " (\\d+)"))) {
		return std::stoull(m[1]);
	}
	return UINT64_MAX;
}

/*
 * Fifty page clients read the event stream during a radar flood and one
 * client never reads: the stalled one is cut off and counted, the others
 * get every event line, and the events file loses nothing.
 */
TEST_F(HttpHost, StalledClientIsCutOffWhileTheOthersAndTheFileGetEveryEvent)
{
	// One thread plays all the page clients, so the readers take in data only while pump_readers()
	// runs. Each longer wait in this test therefore has to pump them, or they would stall like the
	// client that is meant to.
	eltasim::Options radar = fast_radar();
	radar.play_scenario = false;
	eltasim::Simulator sim(radar, eltasim::default_scenario());
	ASSERT_EQ(sim.start(), 0);
	std::string events = (dir_ / "events.jsonl").string();
	HostProcess host;
	uint16_t port = start_host(host, {"--config", write_config(sim.port()), "--http", "127.0.0.1:0",
		"--events", events, "--duration", "30"});
	ASSERT_NE(port, 0);
	// The flood needs a radar session, so the test waits until the host has connected to the
	// simulator.
	ASSERT_TRUE(sim.wait_for([](const eltasim::Summary &s) { return s.session_ready; }, 20s));

	std::vector<Reader> readers(50);
	for (Reader &r : readers) {
		r.fd = connect_loopback(port);
		ASSERT_GE(r.fd, 0);
		ASSERT_TRUE(send_all(r.fd, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
	}
	// This socket is never read from here on. Its 4096-byte receive buffer fills early, so the
	// backlog soon builds up on the server's side.
	int stalled = connect_loopback(port, 4096);
	ASSERT_GE(stalled, 0);
	ASSERT_TRUE(send_all(stalled, "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
	pump_readers(readers, 500ms);
	// 50 readers and the stalled client make 51; the connection that fetches /metrics is not among
	// them. The pumping before this gives the host time to take up every stream.
	ASSERT_EQ(metric(request(port, "GET", "/metrics").body, "ozra_http_clients"), 51u);

	eltasim::FloodOptions flood;
	flood.rate = 300;
	flood.seconds = 5;
	ASSERT_EQ(sim.start_flood(flood), 0);
	auto flood_end = std::chrono::steady_clock::now() + 20s;
	// Reading continues in steps of 100 ms while the flood runs; the 20 s limit only matters if
	// the flood never reports its end.
	while (!sim.flood_result().finished && std::chrono::steady_clock::now() < flood_end) {
		pump_readers(readers, 100ms);
	}
	ASSERT_TRUE(sim.flood_result().finished);
	// Lets the readers catch up with events still on their way when the flood ended, before the
	// counters are read.
	pump_readers(readers, 1500ms);
	std::string metrics = request(port, "GET", "/metrics").body;
	EXPECT_EQ(metric(metrics, "ozra_http_slow_clients_disconnected_total"), 1u) << metrics;
	EXPECT_EQ(metric(metrics, "ozra_http_clients"), 50u) << metrics;
	host.send_signal(SIGTERM);
	auto until = std::chrono::steady_clock::now() + 10s;
	// Events may still go out while the host shuts down, so the readers are served until the
	// closing summary appears. finish() reads only the child's pipes, which is why it has to come
	// after this loop.
	while (!host.wait_for([](const HostRun &r) { return r.out.find("events --events") != std::string::npos; }, 10ms) &&
	       std::chrono::steady_clock::now() < until) {
		pump_readers(readers, 100ms);
	}
	HostRun run = host.finish(20s);
	// Closed only now, so that the disconnect counted above can't have come from this side.
	close(stalled);

	std::smatch m;
	ASSERT_TRUE(std::regex_search(run.out, m, std::regex("events --events '[^']*': (\\d+) written, 0 dropped")))
		<< describe(run);
	uint64_t written = std::stoull(m[1]);
	EXPECT_TRUE(std::regex_search(run.out, std::regex("events --http: \\d+ written, 0 dropped"))) << describe(run);
	// Starts at the largest value so that the first reader always replaces it. The minimum then
	// speaks for all fifty: if it reaches the file's count, no reader got fewer.
	uint64_t slowest = UINT64_MAX;
	for (const Reader &r : readers) {
		slowest = std::min(slowest, r.events);
		close(r.fd);
	}
	// Without a lower bound the comparison below would also pass for a run that produced hardly
	// any events.
	EXPECT_GE(written, 5000u);
	EXPECT_EQ(slowest, written) << "a reading client missed events";
	EXPECT_NE(run.err.find("a page client that did not read its events was disconnected"), std::string::npos)
		<< describe(run);
	std::cout << "flood: " << written << " event lines written to the file, 0 dropped; " << readers.size()
		  << " reading page clients got " << slowest << " each; the stalled client disconnected and counted ("
		  << metric(metrics, "ozra_http_slow_clients_disconnected_total") << ")\n";
}

/*
 * With OZRA_HTTP_TOKEN every request but the login page and its stylesheet
 * needs it: 401 without, 200 with the Bearer header, and the page's login
 * sets a cookie that serves as well.
 * An address other than loopback without a token is refused before
 * anything is bound.
 */
TEST_F(HttpHost, TokenIsCheckedOnEveryRequestAndNeededBeyondLoopback)
{
	const std::string token = "s3cret-token-of-the-site";
	HostProcess host;
	ozra_test::RefusingTcpPort radar;
	// Has to come before start_host(), since start() builds the child's environment. The token
	// goes to this child alone and is not set in the test process.
	host.set_environment({"OZRA_HTTP_TOKEN=" + token});
	uint16_t port = start_host(host, {"--config", write_config(radar.port), "--http",
		"127.0.0.1:0", "--duration", "30"});
	ASSERT_NE(port, 0);
	const std::string bearer = "Authorization: Bearer " + token + "\r\n";

	for (const char *path : {"/api/v1/devices", "/metrics", "/healthz", "/api/v1/events", "/app.js"}) {
		SCOPED_TRACE(path);
		EXPECT_EQ(request(port, "GET", path).status, 401);
		EXPECT_EQ(request(port, "GET", path, "Authorization: Bearer wrong\r\n").status, 401);
		if (std::string(path) == "/healthz") { /* the radar of this test is not there: 503 mostly */
			int status = request(port, "GET", path, bearer).status;
			EXPECT_TRUE(status == 200 || status == 503) << status;
		} else if (std::string(path) != "/api/v1/events") {
			EXPECT_EQ(request(port, "GET", path, bearer).status, 200);
		}
	}
	// The page itself answers with a redirect to the login instead of the 401 that the paths above
	// give.
	Response page = request(port, "GET", "/");
	EXPECT_EQ(page.status, 303);
	EXPECT_EQ(header(page, "location"), "/login");
	Response login_page = request(port, "GET", "/login");
	EXPECT_EQ(login_page.status, 200);
	/* The login page's stylesheet comes without the token, or the page shows unstyled. */
	const std::string link = "<link rel=\"stylesheet\" href=\"";
	size_t at = login_page.body.find(link);
	ASSERT_NE(at, std::string::npos) << login_page.body;
	at += link.size();
	// Takes the address between the quotes of href, so the test follows whatever stylesheet the
	// login page really names.
	std::string sheet = login_page.body.substr(at, login_page.body.find('"', at) - at);
	Response style = request(port, "GET", sheet);
	EXPECT_EQ(style.status, 200) << sheet;
	EXPECT_EQ(header(style, "content-type"), "text/css; charset=utf-8");

	// A wrong token gets the same 303 as a right one; the missing cookie is what tells the two
	// apart.
	Response wrong = request(port, "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
		"token=nope");
	EXPECT_EQ(wrong.status, 303);
	EXPECT_EQ(header(wrong, "set-cookie"), "");
	// %2D is the form encoding of '-', so this login succeeds only if the host decodes the body
	// before comparing the token.
	Response login = request(port, "POST", "/login", "Content-Type: application/x-www-form-urlencoded\r\n",
		"token=s3cret%2Dtoken-of-the-site");
	EXPECT_EQ(login.status, 303);
	std::string cookie = header(login, "set-cookie");
	// The attributes are searched in lower case because header() returns lower-cased text.
	EXPECT_NE(cookie.find("httponly"), std::string::npos) << cookie;
	EXPECT_NE(cookie.find("samesite=strict"), std::string::npos) << cookie;
	EXPECT_EQ(request(port, "GET", "/", "Cookie: ozra_token=" + token + "\r\n").status, 200);
	EXPECT_EQ(request(port, "GET", "/", "Cookie: ozra_token=nope\r\n").status, 303);
	host.send_signal(SIGTERM);
	EXPECT_FALSE(host.finish(20s).timed_out);

	// All interfaces over IPv4 and over IPv6, then an address from a range reserved for
	// documentation. Binding that last one would normally fail with a different error, so the
	// token message shows that the refusal came first.
	for (const char *address : {"0.0.0.0:0", "[::]:0", "192.0.2.1:8080"}) {
		SCOPED_TRACE(address);
		HostRun refused = ozra_test::run_host({"--modules", OZRA_MODULES_DIR, "--http", address,
			"--duration", "1"}, 20s);
		EXPECT_EQ(refused.exit_status, 2) << describe(refused);
		EXPECT_NE(refused.err.find("needs an access token: set OZRA_HTTP_TOKEN"), std::string::npos)
			<< refused.err;
		EXPECT_EQ(refused.err.find("the page is at"), std::string::npos) << refused.err;
	}
	// A host name instead of an address, a port above 65535, an empty port, and an IPv6 address
	// without brackets, where the last colon could belong to the address itself. Each has to end
	// with status 2.
	for (const char *bad : {"localhost:8080", "127.0.0.1:65536", "127.0.0.1:", "::1:8080"}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(ozra_test::run_host({"--http", bad, "--duration", "1"}, 20s).exit_status, 2);
	}
}

/* With --http-cert and --http-key the page is served over TLS only. */
TEST_F(HttpHost, CertificateAndKeyServeHttps)
{
	if (std::string(OPENSSL_BIN).empty() || std::string(CURL_BIN).empty()) {
		GTEST_SKIP() << "openssl or curl is missing (scripts/bootstrap installs them)";
	}
	std::string cert = (dir_ / "cert.pem").string();
	std::string key = (dir_ / "key.pem").string();
	// The certificate is self-signed, so curl can take the same file as its CA. It needs the
	// subjectAltName entry because the URL names an IP address; -nodes leaves the key without a
	// passphrase, so nothing prompts for one.
	std::string make = std::string(OPENSSL_BIN) + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
		" -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
	ASSERT_EQ(system(make.c_str()), 0);
	HostProcess host;
	ozra_test::RefusingTcpPort radar; /* no radar there, and the page cannot be given its port */
	uint16_t port = start_host(host, {"--config", write_config(radar.port), "--http",
		"127.0.0.1:0", "--http-cert", cert, "--http-key", key, "--duration", "30"});
	ASSERT_NE(port, 0);
	EXPECT_NE(host.run().err.find("https://127.0.0.1:"), std::string::npos);

	// Once the first restart is announced the device has already failed, so the health check can
	// be expected to turn to 503.
	ASSERT_TRUE(host.wait_for([](const HostRun &r) { return r.err.find("restart 1 in") != std::string::npos; }, 10s))
		<< describe(host.run());
	std::string out = (dir_ / "healthz.txt").string();
	// The body goes to a file and only the status code to standard output, so a single fgets()
	// below reads the code alone.
	std::string get = std::string(CURL_BIN) + " -s --max-time 10 --cacert " + cert + " -o " + out +
		" -w '%{http_code}' https://127.0.0.1:" + std::to_string(port) + "/healthz";
	char code[16] = {};
	// The health answer may lag behind the device, so curl is run up to 20 times. code starts
	// zeroed, which makes the first strcmp() valid.
	for (int i = 0; i < 20 && strcmp(code, "503") != 0; i++) { /* the next look at the devices */
		FILE *p = popen(get.c_str(), "r");
		ASSERT_NE(p, nullptr);
		ASSERT_NE(fgets(code, sizeof(code), p), nullptr);
		pclose(p);
	}
	EXPECT_STREQ(code, "503") << "the radar is not there";
	std::ifstream body(out);
	std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
	// rfind() with position 0 can only match at the very start, so this checks that the body
	// begins with the device.
	EXPECT_EQ(text.rfind("00a1 Elta ", 0), 0u) << text;
	// Status 0 means that request() got no HTTP/1.1 reply to its unencrypted request.
	EXPECT_EQ(request(port, "GET", "/healthz").status, 0) << "plain HTTP on the TLS port";
	host.send_signal(SIGTERM);
	EXPECT_FALSE(host.finish(20s).timed_out);

	// A certificate without a key, and below it a key without a certificate, are both usage errors
	// with status 2.
	EXPECT_EQ(ozra_test::run_host({"--http", "127.0.0.1:0", "--http-cert", cert, "--duration", "1"}, 20s).exit_status, 2);
	EXPECT_EQ(ozra_test::run_host({"--http-key", key, "--duration", "1"}, 20s).exit_status, 2);
}

} // namespace
