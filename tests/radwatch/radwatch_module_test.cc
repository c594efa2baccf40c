/*
 * radwatch as the host sees it after loading radwatch.so: its tables and
 * exports, device init and the instance operations, the probe, and the
 * console command "sensor probe elta" (also through the ozra-host program).
 *
 * The console command always checks UDP port 20020; its tests skip when
 * something else on the machine holds that port.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_api.h"
#include "interface_slots.h"
#include "log_capture.h"
#include "radwatch_loaded.h"
#include "support.h"

namespace {

using ozra_test::LogCapture;
using ozra_test::free_udp_port;
using ozra_test::open_fd_count;

using ozra_host::Settings;

/* A socket bound on an IPv4 address (TCP listening, or UDP), closed at the end of the scope. */
struct BoundSocket {
	// The value -1 means that no socket is held; ok() and release() both go by it.
	int fd = -1;
	// Host byte order. It stays 0 when the bind fails, so check ok() before using it.
	uint16_t port = 0;

	// Address and port come in host byte order and are converted here. A wanted port of 0 lets the
	// kernel pick a free one. A failed bind is not reported from here: it leaves fd at -1, which
	// the caller sees through ok().
	BoundSocket(int type, uint32_t addr, uint16_t want_port)
	{
		struct sockaddr_in sa {};
		socklen_t len = sizeof(sa);

		fd = socket(AF_INET, type, 0);
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(addr);
		sa.sin_port = htons(want_port);
		if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
			close(fd);
			fd = -1;
			return;
		}
		// The tests never call accept: the kernel completes a connection by itself while the
		// backlog has room, so a client's connect succeeds against this socket.
		if (type == SOCK_STREAM) {
			listen(fd, 4);
		}
		// Reads the bound address back, because with a wanted port of 0 only the kernel knows
		// which port was chosen.
		getsockname(fd, (struct sockaddr *)&sa, &len);
		port = ntohs(sa.sin_port);
	}
	~BoundSocket() { release(); }
	// May be called more than once: fd goes back to -1, so the destructor does not close a
	// descriptor number that may by then belong to something else.
	void release()
	{
		if (fd >= 0) {
			close(fd);
			fd = -1;
		}
	}
	bool ok() const { return fd >= 0; }
};

/* Output of a shell command (standard output only). */
std::string run_command(const std::string &cmd)
{
	// Stays empty when the command cannot be started. The exit status is dropped too, so a failing
	// command shows only in the text it did or did not print.
	std::string out;
	char buf[4096];
	FILE *p = popen(cmd.c_str(), "r");

	if (p == nullptr) {
		return out;
	}
	for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
		out.append(buf, n);
	}
	pclose(p);
	return out;
}

// Looks the interface up afresh for each test, while the module itself stays loaded for the whole
// suite. Tests that change host-wide debug settings rely on TearDown to put them back.
class Radwatch : public RadwatchLoaded {
protected:
	void SetUp() override
	{
		iface_ = ozra_host::find_interface("Elta");
		// A fatal failure in SetUp keeps the test body from running, so the tests can use iface_
		// without checking it.
		ASSERT_NE(iface_, nullptr);
	}
	void TearDown() override
	{
		ozra_host::set_debug_level(0);
		ozra_host::set_option_flags(0);
	}

	// Borrowed from the host; the tests never free it.
	ozra_device_interface *iface_ = nullptr;
};

TEST_F(Radwatch, RegistersInterfaceAndConsoleCommand)
{
	EXPECT_EQ(iface_->type, OZRA_DEVICE_TYPE_SENSOR);
	// The whole string is compared, so an operation that appears fails the test just as one that
	// goes missing does.
	EXPECT_EQ(ozra_test::filled_slots(iface_), "probe init start control stats stop destroy");

	// Without this flag a missing command would pass, since the checks in the loop run only on a
	// match.
	bool found = false;
	for (const auto &c : ozra_host::cli_commands()) {
		if (c.command == "sensor probe elta") {
			found = true;
			EXPECT_EQ(c.summary, "Probe Elta sensor");
			EXPECT_EQ(c.usage, "Usage: sensor probe elta <tcp endpoint>\n"
					   "       Probe Elta sensor\n"
					   "       Example: sensor probe elta 192.168.0.1:20020\n");
		}
	}
	EXPECT_TRUE(found);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left out under the address and thread sanitizers, which bring symbols and libraries of their own
// into the module. The two checks read the module file with nm and readelf rather than through the
// host.
TEST_F(Radwatch, ExportsOnlyItsAccessorAndNeedsOnlyTheRuntime)
{
	// Each line of nm for a defined symbol has three fields, address, kind and name, and only the
	// name is kept. If nm yields nothing the set is empty and the comparison fails.
	std::istringstream nm(run_command(std::string("nm -D --defined-only ") + RADWATCH_SO));
	std::set<std::string> symbols;
	for (std::string addr, kind, name; nm >> addr >> kind >> name;) {
		symbols.insert(name);
	}
	EXPECT_EQ(symbols, std::set<std::string>{"__internal_radwatch_self"});

	// A dependency line of readelf ends in "Shared library: [libc.so.6]"; sed prints just the name
	// between the brackets and drops the other lines.
	std::istringstream needed(run_command(std::string("readelf -d ") + RADWATCH_SO
		+ " | sed -n 's/.*Shared library: \\[\\(.*\\)\\]/\\1/p'"));
	// These are permitted, not required: the module may need fewer of them, but nothing else.
	const std::set<std::string> runtime = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"};
	size_t n = 0;
	for (std::string lib; needed >> lib; n++) {
		EXPECT_TRUE(runtime.count(lib) == 1) << lib;
	}
	// Guards against an empty listing, for example when readelf is not installed, which would pass
	// the loop without a single check.
	EXPECT_GT(n, 0u);
}
#endif

TEST_F(Radwatch, InitChecksRequiredKeysInOrder)
{
	struct Case {
		Settings settings;
		int result;
		const char *error; /* the one error expected, or nullptr */
	};
	// With all three keys missing only DEVIP is named, so init stops at the first gap. The last
	// case shows that this check is about presence: an empty address and ports that are not
	// numbers still give 0.
	const Case cases[] = {
		{{}, -1, "No 'DEVIP' attribute"},
		{{{"HTTP_PORT", "1"}, {"UDP_LISTEN_PORT", "2"}}, -1, "No 'DEVIP' attribute"},
		{{{"DEVIP", "127.0.0.1"}, {"UDP_LISTEN_PORT", "2"}}, -1, "No 'HTTP_PORT' attribute"},
		{{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"}}, -1, "No 'UDP_LISTEN_PORT' attribute"},
		{{{"DEVIP", ""}, {"HTTP_PORT", "x"}, {"UDP_LISTEN_PORT", "y"}}, 0, nullptr},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.settings));
		LogCapture log;
		// The baseline is taken before the category and the device exist, and compared after the
		// inner block has destroyed them, so it covers failed and successful inits alike.
		long before = ozra_host::live_allocations();
		{
			ozra_host::Device dev(iface_, ozra_host::make_category(c.settings), "00a1");
			EXPECT_EQ(dev.init(), c.result);
		}
		EXPECT_EQ(ozra_host::live_allocations(), before);
		EXPECT_EQ(log.contains("[ERROR]"), c.error != nullptr) << log.text();
		if (c.error != nullptr) {
			EXPECT_TRUE(log.contains(c.error)) << log.text();
			// The first and the last match are at the same place only if there is exactly one
			// error.
			EXPECT_EQ(log.text().find("[ERROR]"), log.text().rfind("[ERROR]")) << log.text();
		}
	}
}

TEST_F(Radwatch, InitFailsCleanlyWhenOutOfMemory)
{
	/* The first host allocation of init is the instance, the second its target table. */
	for (long n : {1, 2}) {
		SCOPED_TRACE(n);
		LogCapture log;
		long before = ozra_host::live_allocations();
		{
			ozra_host::Device dev(iface_, ozra_host::make_category({{"DEVIP", "127.0.0.1"},
				{"HTTP_PORT", "1"}, {"UDP_LISTEN_PORT", "2"}}), "00a1");
			// Armed only once the settings and the device wrapper are built, so that their
			// allocations do not count towards n.
			ozra_host::fail_allocation_after(n);
			int result = dev.init();
			// Disarmed before the checks and the device's destructor, so that only init meets the
			// failure.
			ozra_host::fail_allocation_after(-1);
			EXPECT_EQ(result, -1);
		}
		EXPECT_EQ(ozra_host::live_allocations(), before);
		EXPECT_TRUE(log.contains("[ERROR]")) << log.text();
	}
}

/* The error of a GEO_POSITION value that init cannot take as the radar's position. */
std::string geo_error(const std::string &value, bool numbers)
{
	return "Failed to parse 'GEO_POSITION' attribute: '" + value + "'. " + (numbers
		? "Expected latitude in [-90, 90] and longitude in [-180, 180]; the position stays unknown\n"
		: "Expected numbers [latitude, longitude]; the position stays unknown\n");
}

// Example: "1024" with number true gives "'UDP_LISTEN_PORT' attribute '1024' is not a port in
// 1025..65535: no UDP port is bound, ...", while "udp" with false gives "... 'udp' is not a
// number: no UDP port is bound, ...".
std::string udp_port_warning(const std::string &value, bool number)
{
	return "'UDP_LISTEN_PORT' attribute '" + value + (number ? "' is not a port in 1025..65535: "
		: "' is not a number: ") + "no UDP port is bound, so reports can then only arrive over TCP\n";
}

/*
 * The optional settings and the values of the required ones that init reads:
 * every case gives exactly the one line expected, at its level, or none.
 */
TEST_F(Radwatch, InitReadsSettings)
{
	struct Case {
		Settings settings; /* over DEVIP 127.0.0.1, HTTP_PORT 1, UDP_LISTEN_PORT 20021 */
		int result;
		const char *level; /* of the one expected line; nullptr: no line at all */
		std::string text;
	};
	// The limits themselves are accepted (90 and -180, ports 1025 and 65535) and values just past
	// them are not (90.5, 180.01, 1024, 65536). A bad position or port only costs a log line and
	// init still returns 0; a north offset that is not finite makes it return -1.
	const Case cases[] = {
		{{{"GEO_POSITION", "[32.1, 34.8, 100]"}}, 0, "[DEBUG]", "Set initial radar position: 32.100000,34.800000\n"},
		{{{"GEO_POSITION", "[-0.5, 179]"}}, 0, "[DEBUG]", "Set initial radar position: -0.500000,179.000000\n"},
		{{{"GEO_POSITION", "[90, -180]"}}, 0, "[DEBUG]", "Set initial radar position: 90.000000,-180.000000\n"},
		{{{"GEO_POSITION", "[32.1]"}}, 0, "[ERROR]", "Failed to parse 'GEO_POSITION' attribute: '[32.1]'. Expected array size >= 2\n"},
		{{{"GEO_POSITION", "{\"lat\": 1}"}}, 0, "[ERROR]", "Failed to parse 'GEO_POSITION' attribute: '{\"lat\": 1}'. Expected array\n"},
		{{{"GEO_POSITION", "[]"}}, 0, nullptr, ""},
		{{{"GEO_POSITION", "not json"}}, 0, nullptr, ""},
		{{{"GEO_POSITION", "[null, 34.8]"}}, 0, "[ERROR]", geo_error("[null, 34.8]", false)},
		{{{"GEO_POSITION", "[\"32.1\", \"34.8\"]"}}, 0, "[ERROR]", geo_error("[\"32.1\", \"34.8\"]", false)},
		{{{"GEO_POSITION", "[32.1, true]"}}, 0, "[ERROR]", geo_error("[32.1, true]", false)},
		{{{"GEO_POSITION", "[1e308, -1e308]"}}, 0, "[ERROR]", geo_error("[1e308, -1e308]", true)},
		{{{"GEO_POSITION", "[90.5, 35]"}}, 0, "[ERROR]", geo_error("[90.5, 35]", true)},
		{{{"GEO_POSITION", "[32, 180.01]"}}, 0, "[ERROR]", geo_error("[32, 180.01]", true)},
		{{{"ELTA_NORTH_OFFSET", "1.5708"}}, 0, nullptr, ""},
		{{{"ELTA_NORTH_OFFSET", "-6.28"}}, 0, nullptr, ""},
		{{{"ELTA_NORTH_OFFSET", "abc"}}, 0, nullptr, ""},
		{{{"ELTA_NORTH_OFFSET", "90"}}, 0, "[WARNING]",
			"'ELTA_NORTH_OFFSET' attribute '90' lies outside [-2pi, 2pi]; it is read as radians, not degrees\n"},
		{{{"ELTA_NORTH_OFFSET", "nan"}}, -1, "[ERROR]",
			"Invalid 'ELTA_NORTH_OFFSET' attribute: 'nan'. Expected a finite angle in radians\n"},
		{{{"ELTA_NORTH_OFFSET", "inf"}}, -1, "[ERROR]",
			"Invalid 'ELTA_NORTH_OFFSET' attribute: 'inf'. Expected a finite angle in radians\n"},
		{{{"ELTA_NORTH_OFFSET", "-1e999"}}, -1, "[ERROR]",
			"Invalid 'ELTA_NORTH_OFFSET' attribute: '-1e999'. Expected a finite angle in radians\n"},
		{{{"UDP_LISTEN_PORT", "1025"}}, 0, nullptr, ""},
		{{{"UDP_LISTEN_PORT", "65535"}}, 0, nullptr, ""},
		{{{"UDP_LISTEN_PORT", "1024"}}, 0, "[WARNING]", udp_port_warning("1024", true)},
		{{{"UDP_LISTEN_PORT", "65536"}}, 0, "[WARNING]", udp_port_warning("65536", true)},
		{{{"UDP_LISTEN_PORT", "udp"}}, 0, "[WARNING]", udp_port_warning("udp", false)},
		{{{"DEVIP", "::1"}}, 0, "[WARNING]",
			"'DEVIP' attribute '::1' is an IPv6 address: UDP reports need IPv4, so they can then only arrive over TCP\n"},
		{{{"DEVIP", "::ffff:127.0.0.1"}}, 0, nullptr, ""},
		{{{"DEVIP", "radar.example"}}, 0, nullptr, ""},
	};

	// Lets the module's debug lines through, which the cases with an accepted position expect. It
	// also makes the cases without a line stricter, since a debug line would fail them.
	ozra_host::set_module_debug("radwatch", 4);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.settings));
		Settings settings = c.settings;
		for (const auto &[key, value] : Settings{{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", "1"},
			     {"UDP_LISTEN_PORT", "20021"}}) {
			// A default is added only when the case does not set that key itself. A case with
			// DEVIP "::1" thus gains HTTP_PORT 1 and UDP_LISTEN_PORT 20021 but keeps its own
			// address.
			if (std::none_of(c.settings.begin(), c.settings.end(),
				    [&](const auto &kv) { return kv.first == key; })) {
				settings.push_back({key, value});
			}
		}
		LogCapture log;
		long before = ozra_host::live_allocations();
		{
			ozra_host::Device dev(iface_, ozra_host::make_category(settings), "00a1");
			EXPECT_EQ(dev.init(), c.result);
		}
		EXPECT_EQ(ozra_host::live_allocations(), before);
		// Read after the device is gone, so a line logged during its destruction counts as well.
		std::string text = log.text();
		if (c.level == nullptr) {
			EXPECT_EQ(text, "");
			continue;
		}
		EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
		// Searching backwards from position 0 can match only at the start, so this tests that the
		// line begins with its level.
		EXPECT_EQ(text.rfind(c.level, 0), 0u) << text;
		// The expected text ends in a newline and the log holds only one, so the message must end
		// exactly there.
		EXPECT_NE(text.find(": " + c.text), std::string::npos) << text;
	}
	// TearDown does not reset the module's own level. The loop has no fatal assertions, so this
	// line is reached even when a case fails.
	ozra_host::set_module_debug("radwatch", 0);
}

TEST_F(Radwatch, InstanceOperationsBeforeAnyStart)
{
	long before = ozra_host::live_allocations();
	size_t fds = open_fd_count();
	{
		ozra_host::Device dev(iface_, ozra_host::make_category({{"DEVIP", "127.0.0.1"},
			{"HTTP_PORT", "1"}, {"UDP_LISTEN_PORT", "2"}}), "00a1");
		ASSERT_EQ(dev.init(), 0);

		for (ozra_stream_num s : {OZRA_STREAM_LOW, OZRA_STREAM_FULL, OZRA_STREAM_AUDIO}) {
			ozra_device_proto_stats st = dev.stats(s);
			EXPECT_EQ(st.packet_lost_summary, 0u);
			EXPECT_EQ(st.interarrival_jitter, 0.0);
		}
		EXPECT_EQ(dev.control_debug(true), 0);
		EXPECT_EQ(dev.control_debug(false), 0);

		// A PTZ message is answered with 0 and no error text, even though the device was never
		// started.
		ozra_device_ctl ptz {};
		ptz.msg = OZRA_DEVICE_MSG_PTZ;
		char *error = nullptr;
		EXPECT_EQ(iface_->control(dev.impl(), &ptz, &error), 0);
		EXPECT_EQ(error, nullptr);
		// Stop has no running start to end here. The explicit destroy comes before the wrapper's
		// own destructor, which then has nothing left to release; the counts below would show a
		// leak of memory or descriptors.
		dev.stop();
		dev.destroy();
	}
	EXPECT_EQ(ozra_host::live_allocations(), before);
	EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(Radwatch, ProbeChecksUdpPortAndTcpEndpoint)
{
	BoundSocket listener(SOCK_STREAM, INADDR_LOOPBACK, 0);
	// Bound on all addresses, so that a later bind of the same port conflicts whichever local
	// address it asks for.
	BoundSocket udp_taken(SOCK_DGRAM, INADDR_ANY, 0);
	const std::string port = std::to_string(listener.port);
	const ozra_test::RefusingTcpPort refusing; /* nobody there, and held so that nobody comes */
	const std::string closed = std::to_string(refusing.port);
	const std::string udp_free = std::to_string(free_udp_port());
	struct Case {
		Settings settings;
		const char *error; /* nullptr: success */
	};
	// Each failing case breaks one thing: nobody listening, the UDP port taken, or the port
	// setting absent. UDP port 1024, just below the range in which init binds, must still give a
	// successful probe.
	const Case cases[] = {
		{{{"host", "127.0.0.1"}, {"port", port}, {"udpport", udp_free}}, nullptr},
		{{{"host", "127.0.0.1"}, {"port", port}, {"udpport", "1024"}}, nullptr},
		{{{"host", "127.0.0.1"}, {"port", closed}, {"udpport", udp_free}},
			"Failed to connect to sensor"},
		{{{"host", "127.0.0.1"}, {"port", port}, {"udpport", std::to_string(udp_taken.port)}},
			"Cannot bind UDP socket: Address already in use\n"},
		{{{"host", "127.0.0.1"}, {"udpport", udp_free}}, "Not enough arguments"},
	};
	// A failed bind would leave port 0 in the table, so the test ends here before probing with it.
	ASSERT_TRUE(listener.ok() && udp_taken.ok());

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.settings));
		LogCapture log;
		size_t fds = open_fd_count();
		auto cfg = ozra_host::make_category(c.settings);
		char *error = nullptr;

		// An item comes back on failure too; what tells the outcomes apart is the error text and
		// the interface name, which is then empty.
		ozra_discovery_item *item = iface_->probe(cfg.get(), &error);
		ASSERT_NE(item, nullptr);
		if (c.error == nullptr) {
			EXPECT_EQ(error, nullptr) << error;
			EXPECT_STREQ(item->interface, "Elta");
		} else {
			ASSERT_NE(error, nullptr);
			EXPECT_STREQ(error, c.error);
			EXPECT_STREQ(item->interface, "");
			// The error text belongs to the caller and is freed with the host's own function.
			ozra_free(error);
		}
		EXPECT_STREQ(item->model, "");
		// Gives up the caller's reference to the item.
		ao2_t_ref(item, -1, "");
		EXPECT_EQ(open_fd_count(), fds);
	}
}

/* Tests of the console command hold UDP port 20020 to themselves or skip. */
class RadwatchConsole : public Radwatch {
protected:
	void SetUp() override
	{
		Radwatch::SetUp();
		// A local socket, closed again when SetUp returns, so the command under test can bind the
		// port itself.
		BoundSocket probe(SOCK_DGRAM, INADDR_ANY, 20020);
		if (!probe.ok()) {
			GTEST_SKIP() << "UDP port 20020 is in use on this machine";
		}
	}
};

TEST_F(RadwatchConsole, Outputs)
{
	BoundSocket listener(SOCK_STREAM, INADDR_LOOPBACK, 0);
	const std::string port = std::to_string(listener.port);
	const ozra_test::RefusingTcpPort refusing; /* nobody there, and held so that nobody comes */
	const std::string closed = std::to_string(refusing.port);
	const std::string success = "Model:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n";
	struct Case {
		std::string line;
		int result;
		std::string output;
	};
	// Text after a second colon and further words are ignored. A port that is not a number is read
	// as 0 and fails at the connection, while an endpoint without a port is turned down before the
	// "Probing" line. The result is 0 throughout, so failures show only in the output.
	const Case cases[] = {
		{"sensor probe elta 127.0.0.1:" + port, 0,
			"Probing '127.0.0.1:" + port + "'. Please wait...\n" + success},
		{"sensor probe elta 127.0.0.1:" + port + ":extra words", 0,
			"Probing '127.0.0.1:" + port + "'. Please wait...\n" + success},
		{"sensor probe elta 127.0.0.1:" + closed, 0, "Probing '127.0.0.1:" + closed
			+ "'. Please wait...\nERROR: 'Failed to connect to sensor'\n"},
		{"sensor probe elta 127.0.0.1:radar", 0,
			"Probing '127.0.0.1:0'. Please wait...\nERROR: 'Failed to connect to sensor'\n"},
		{"sensor probe elta 127.0.0.1", 0, "Wrong tcp endpoint '127.0.0.1'. Expected addr:port\n"},
	};
	ASSERT_TRUE(listener.ok());

	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		LogCapture log;
		long before = ozra_host::live_allocations();
		// A value that no case expects, so a result that was never written is noticed.
		int result = -9;

		EXPECT_EQ(ozra_host::run_cli_capture(c.line, &result), c.output);
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(ozra_host::live_allocations(), before);
	}
}

TEST_F(RadwatchConsole, OutOfMemoryAtAnyStepPrintsAnErrorAndLeaksNothing)
{
	BoundSocket listener(SOCK_STREAM, INADDR_LOOPBACK, 0);
	const std::string line = "sensor probe elta 127.0.0.1:" + std::to_string(listener.port);
	const std::string success = "Probing '127.0.0.1:" + std::to_string(listener.port)
		+ "'. Please wait...\nModel:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n";
	bool succeeded = false;
	ASSERT_TRUE(listener.ok());

	// Each round moves the failing allocation one step later, until the command finishes before
	// reaching it. If it made 5 allocations, rounds 1 to 5 would print an error and round 6 the
	// full success text. The bound of 12 keeps the loop finite.
	for (long n = 1; n <= 12 && !succeeded; n++) {
		SCOPED_TRACE(n);
		LogCapture log;
		long before = ozra_host::live_allocations();

		ozra_host::fail_allocation_after(n);
		std::string out = ozra_host::run_cli_capture(line);
		ozra_host::fail_allocation_after(-1);
		succeeded = out == success;
		if (!succeeded) {
			// A round that ends without success must say so; silent or partial output fails here.
			EXPECT_NE(out.find("ERROR: '"), std::string::npos) << out;
		}
		EXPECT_EQ(ozra_host::live_allocations(), before);
	}
	// Shows that the loop got past the command's last allocation, so every step was tried.
	EXPECT_TRUE(succeeded);
}

TEST_F(RadwatchConsole, WithoutEndpointAsksForUsage)
{
	int result = -9;

	ozra_host::run_cli_capture("sensor probe elta", &result);
	// Differs from the 0 returned for a malformed endpoint: only a missing argument gives 1.
	EXPECT_EQ(result, 1);
}

TEST_F(RadwatchConsole, UdpPortInUseFailsTheProbe)
{
	BoundSocket listener(SOCK_STREAM, INADDR_LOOPBACK, 0);
	BoundSocket taken(SOCK_DGRAM, INADDR_ANY, 20020);
	const std::string port = std::to_string(listener.port);
	ASSERT_TRUE(listener.ok() && taken.ok());

	// The error text carries its own newline, which is why the closing quote stands on a line of
	// its own.
	EXPECT_EQ(ozra_host::run_cli_capture("sensor probe elta 127.0.0.1:" + port),
		"Probing '127.0.0.1:" + port + "'. Please wait...\n"
		"ERROR: 'Cannot bind UDP socket: Address already in use\n'\n");
}

/* The program loads the plug-in from a folder of its own and runs the command from --exec. */
TEST_F(RadwatchConsole, OzraHostExec)
{
	namespace fs = std::filesystem;
	// The process id keeps test programs running at the same time out of each other's folder. The
	// folder holds nothing but the link, so this is the only module the program finds there.
	fs::path dir = fs::temp_directory_path() / ("radwatch-exec-" + std::to_string(getpid()));
	fs::create_directories(dir);
	fs::create_symlink(RADWATCH_SO, dir / "radwatch.so");

	BoundSocket listener(SOCK_STREAM, INADDR_LOOPBACK, 0);
	const std::string port = std::to_string(listener.port);
	const ozra_test::RefusingTcpPort refusing; /* nobody there, and held so that nobody comes */
	const std::string closed = std::to_string(refusing.port);
	// The inner quotes keep the console command a single argument of --exec. Standard error is
	// discarded so that only the command's output is compared.
	auto exec = [&](const std::string &p) {
		return run_command(std::string(OZRA_HOST_BIN) + " --modules " + dir.string()
			+ " --exec \"sensor probe elta 127.0.0.1:" + p + "\" 2>/dev/null");
	};

	EXPECT_EQ(exec(port), "Probing '127.0.0.1:" + port + "'. Please wait...\n"
		"Model:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n");
	EXPECT_EQ(exec(closed), "Probing '127.0.0.1:" + closed + "'. Please wait...\n"
		"ERROR: 'Failed to connect to sensor'\n");
	// Removes the link itself, not the module it points to.
	fs::remove_all(dir);
}

} // namespace
