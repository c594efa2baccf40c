/*
 * The radar device's configuration and what reads it: init on a category
 * built from the input (which keys are present, and the texts of
 * ELTA_NORTH_OFFSET, GEO_POSITION and ASSOCIATED_DEVICES), then a few
 * messages dispatched into the instance as the session loop dispatches
 * them, so that track reports reach the target table and the event
 * builder with the fuzzed position, north offset and associated devices;
 * then destroy. The plug-in's units are linked in and reached through
 * their headers. Acknowledgements go to a local socket pair.
 *
 * Input: a byte of flags (bits 0-5: DEVIP, HTTP_PORT, UDP_LISTEN_PORT,
 * ELTA_NORTH_OFFSET, GEO_POSITION, ASSOCIATED_DEVICES present; bit 6: the
 * host's debug-devices option), the texts of the present keys in that
 * order, each ended by a zero byte, then up to 16 messages, each a 16-bit
 * little-endian length and that many bytes of the message (cut at 1516),
 * decoded as a received message is.
 *
 * What must hold: init succeeds exactly when the three required keys are
 * there and ELTA_NORTH_OFFSET, if given, reads as a finite number; it
 * leaves *impl alone when it fails, and pushes no more events than the
 * created and updated tracks it was given, each placed at a latitude in
 * [-90, 90] and a longitude in [-180, 180]; destroy leaves no host
 * allocation behind.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "elta_wire.h"
#include "fuzz_common.h"
#include "host_api.h"
#include "rw_events.h"
#include "rw_session.h"

namespace {

constexpr int MAX_MESSAGES = 16;

const char *const keys[] = {"DEVIP", "HTTP_PORT", "UDP_LISTEN_PORT", "ELTA_NORTH_OFFSET", "GEO_POSITION",
	"ASSOCIATED_DEVICES"};

std::atomic<uint64_t> events{0};
int ack_fds[2] = {-1, -1};

void drain_acks()
{
	char buf[4096];

	while (recv(ack_fds[1], buf, sizeof(buf), MSG_DONTWAIT) > 0) {
	}
}

/* Created or updated tracks of a decoded report that the validity test accepts. */
int event_tracks(const struct elta_received *msg)
{
	const struct elta_track_list *r = &msg->data.report;
	int count = 0;

	if (msg->hdr.code != ELTA_MSG_TRACK_REPORT) {
		return 0;
	}
	if (r->n_tracks > ELTA_MAX_TRACKS || r->n_tracks > r->n_claimed) {
		abort(); /* more tracks decoded than a report holds or claims */
	}
	for (uint32_t i = 0; i < r->n_tracks; i++) {
		if (rw_events_track_is_valid(&r->tracks[i]) && r->tracks[i].db_action != ELTA_DB_ACTION_DELETE) {
			count++;
		}
	}
	return count;
}

/* The number in a classifier value {"value":"<number>"}; NaN when it holds none. */
double classifier_number(const ozra_host::AuditEntry &e, const char *name)
{
	for (const auto &c : e.classifiers) {
		if (c.name == name && c.value_json.rfind("{\"value\":\"", 0) == 0) {
			char *end = nullptr;
			double v = strtod(c.value_json.c_str() + 10, &end);
			return end != nullptr && *end == '"' ? v : NAN;
		}
	}
	return NAN;
}

/* Init's result: the three required keys, and a north offset that is a finite number. */
int expected_init_result(const ozra_host::Settings &settings, uint8_t flags)
{
	if ((flags & 0x07) != 0x07) {
		return -1;
	}
	for (const auto &kv : settings) {
		if (kv.first == "ELTA_NORTH_OFFSET" && !std::isfinite(atof(kv.second.c_str()))) {
			return -1;
		}
	}
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_host();
	ozra_host::subscribe_audit([](const ozra_host::AuditEntry &e) {
		double lat = classifier_number(e, "GEO-lat");
		double lon = classifier_number(e, "GEO-lng");

		if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) {
			abort(); /* an event placed off the Earth, or at no number at all */
		}
		events++;
	});
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ack_fds) != 0) {
		abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint8_t flags = in.byte();
	ozra_host::Settings settings;
	void *impl = &events; /* must stay as it is when init fails */
	uint64_t events_before = events.load();
	long live_before;
	int expected_events = 0;
	int res;

	for (int i = 0; i < 6; i++) {
		if ((flags & (1 << i)) != 0) {
			settings.emplace_back(keys[i], in.text());
		}
	}
	ozra_host::set_option_flags((flags & 0x40) != 0 ? OZRA_OPT_FLAG_DEBUG_DEVICES : 0);

	ozra_host::CategoryPtr cfg = ozra_host::make_category(settings);
	live_before = ozra_host::live_allocations();
	res = rw_session_create(cfg.get(), "00a1", &impl);
	if (res != expected_init_result(settings, flags) || (res != 0 && impl != &events)) {
		abort();
	}
	if (res != 0) {
		return 0;
	}

	auto *dev = static_cast<struct rw_sensor *>(impl);
	dev->tcp_fd = ack_fds[0];
	for (int i = 0; i < MAX_MESSAGES && in.left() >= 2; i++) {
		size_t len = in.byte();
		std::string_view bytes;
		elta_received msg;

		len |= size_t(in.byte()) << 8;
		bytes = in.bytes(len);
		std::span<const unsigned char> received(reinterpret_cast<const unsigned char *>(bytes.data()),
			bytes.size() < ELTA_MSG_MAX_SIZE ? bytes.size() : ELTA_MSG_MAX_SIZE);
		if (elta_decode_message(received, &msg) != 0) {
			continue; /* not a whole header: the session drops it before any dispatch */
		}
		expected_events += event_tracks(&msg);
		if (rw_session_dispatch(dev, &msg) != 0) {
			abort(); /* an acknowledgement that could not be sent on a healthy socket */
		}
		drain_acks();
	}
	dev->tcp_fd = -1; /* the socket pair is this program's */
	rw_session_destroy(dev);

	if (events.load() - events_before > (uint64_t)expected_events) {
		abort();
	}
	fuzz::abort_on_host_allocations("fuzz_radar_config", live_before);
	return 0;
}
