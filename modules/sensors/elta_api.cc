/*
 * ELTA radar wire protocol and message dump.
 *
 * Opens the TCP control connection to a radar, reads and writes framed
 * messages on it, builds the control message, the track request and the
 * acknowledgement, and renders any message as readable text for the
 * per-device debug output.
 *
 * Limits: a message's header size must lie in 16..1516; receive refuses any
 * other size before reading a body, send before writing anything. The dump
 * reads nothing outside the 1516-byte record, whatever the header claims:
 * at most 10 tracks, at most 1500 body bytes, text fields cut at their width.
 * The message reader assembles a message from the pieces that arrive
 * without ever waiting; its caller keeps its state between calls. Nothing
 * else here keeps state; the calls are safe on different sockets from
 * different threads.
 */
#include "elta_api.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ozra/logger.h"
#include "ozra/netsock.h"
#include "ozra/timeutil.h"
#include "ozra/utils.h"

#define ELTA_ADDR_TEXT_SIZE 256    /* "host:port" text given to the resolver */
#define ELTA_SOCKET_TIMEOUT_SEC 5  /* send and receive time-out of the control socket */
#define ELTA_PART_TIMEOUT_MS 5000  /* a header, or a body, must be whole this long after it began */
#define ELTA_DUMP_INIT_SIZE 128    /* first capacity of a dump text */

/* How a field's bytes are printed in a dump line. */
enum class elta_field_kind {
	INT32, /* %d of the 32 bits as signed */
	FLOAT, /* %f of the value widened to double */
	INT8,  /* %d of a signed byte */
	UINT16,/* %d of an unsigned 16-bit value */
	TEXT,  /* %s of at most the field's width */
};

/* One dump line: the label and where the field lies in its record. */
struct elta_field {
	const char *label;
	size_t offset;
	size_t width;
	elta_field_kind kind;
};

/* The dump kind of a record field, from its declared type. */
template <typename T>
constexpr elta_field_kind elta_field_kind_of()
{
	if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>) {
		return elta_field_kind::INT32;
	} else if constexpr (std::is_same_v<T, float>) {
		return elta_field_kind::FLOAT;
	} else if constexpr (std::is_same_v<T, int8_t>) {
		return elta_field_kind::INT8;
	} else if constexpr (std::is_same_v<T, uint16_t>) {
		return elta_field_kind::UINT16;
	} else {
		static_assert(std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>,
			"no dump kind for this field type");
		return elta_field_kind::TEXT;
	}
}

#define ELTA_FIELD_AS(record, field, label) \
	elta_field{label, offsetof(record, field), sizeof(record::field), \
		elta_field_kind_of<decltype(record::field)>()}
#define ELTA_FIELD(record, field) ELTA_FIELD_AS(record, field, #field)

#define CONTROL(f) ELTA_FIELD(elta_CDU2RDP_control_msg, f)
static constexpr elta_field control_fields[] = {
	ELTA_FIELD_AS(elta_CDU2RDP_control_msg, time_h_sec, "time_hi"),
	ELTA_FIELD_AS(elta_CDU2RDP_control_msg, time_l_sec, "time_lo"),
	CONTROL(dwell_mode), CONTROL(tx_switch), CONTROL(wave_form), CONTROL(scan_beam_bgn),
	CONTROL(scan_beam_end), CONTROL(near_rng_start), CONTROL(near_rng_end),
	CONTROL(far_rng_start), CONTROL(far_rng_end), CONTROL(frequency_control_center),
	CONTROL(frequency_control_table_index), CONTROL(frequency_control_sweep_mode),
	CONTROL(frequency_spare), CONTROL(gps_enable), CONTROL(milp_switch), CONTROL(integ_flg),
	CONTROL(smc_ctrl), CONTROL(hwc_reset), CONTROL(in_port), CONTROL(inlocalDottedName),
};
#undef CONTROL

/* The status and the acknowledgement print the same lines; the layouts are checked equal below. */
#define STATUS(f) ELTA_FIELD(elta_RDP2CDU_sys_status_msg, f)
static constexpr elta_field status_fields[] = {
	STATUS(machine_id), STATUS(crc),
	ELTA_FIELD_AS(elta_RDP2CDU_sys_status_msg, time_hi_sec, "time_hi"),
	ELTA_FIELD_AS(elta_RDP2CDU_sys_status_msg, time_lo_sec, "time_lo"),
	STATUS(gps_enable), STATUS(ack_req), STATUS(rdp_state), STATUS(smc_ctrl), STATUS(tx_switch),
	STATUS(dwell_mode), STATUS(wave_form), STATUS(frequency_control_center),
	STATUS(frequency_control_table_index), STATUS(frequency_control_sweep_mode),
	STATUS(frequency_spare), STATUS(scan_beam_bgn), STATUS(scan_beam_end), STATUS(fail_found),
	STATUS(sw_version),
};
#undef STATUS

static_assert(sizeof(elta_CDU2RDP_ack_msg) == sizeof(elta_RDP2CDU_sys_status_msg));
static_assert(offsetof(elta_CDU2RDP_ack_msg, fail_found)
	== offsetof(elta_RDP2CDU_sys_status_msg, fail_found));

static constexpr elta_field track_request_fields[] = {
	ELTA_FIELD(elta_CDU2RDP_track_request_msg, reset),
	ELTA_FIELD(elta_CDU2RDP_track_request_msg, db_refresh),
};

static constexpr elta_field track_report_fields[] = {
	ELTA_FIELD(elta_RDP2CDU_track_report_msg, machine_id),
	ELTA_FIELD(elta_RDP2CDU_track_report_msg, crc),
	ELTA_FIELD(elta_RDP2CDU_track_report_msg, n_tracks),
};

/* creation_time is not printed. */
#define TRACK(f) ELTA_FIELD(elta_track, f)
static constexpr elta_field track_fields[] = {
	TRACK(id_target), TRACK(time), TRACK(x_position), TRACK(y_position), TRACK(x_velocity),
	TRACK(y_velocity), TRACK(x_position_acuracy), TRACK(y_position_acuracy),
	TRACK(x_velocity_acuracy), TRACK(y_velocity_acuracy), TRACK(db_action), TRACK(db_state),
	TRACK(type), TRACK(type_confidence), TRACK(association), TRACK(kinship), TRACK(SNR_mean),
	TRACK(SNR_var), TRACK(consistency), TRACK(trg_type), TRACK(ATR_confidency),
};
#undef TRACK

/* The seven spare words are not printed. */
#define BIT(f) ELTA_FIELD(elta_RDP2CDU_BIT_results_msg, f)
static constexpr elta_field bit_results_fields[] = {
	BIT(transmitter_power_err_code), BIT(receiver_noise_level_err_code),
	BIT(pll1_and_pll2_lock_err_code), BIT(receiver_calibration_err_code),
	BIT(power_supply_ready_err_code), BIT(battery_voltage_err_code), BIT(target_test_err_code),
	BIT(pc104_test_err_code), BIT(timing_card_test_err_code),
};
#undef BIT

#define COMPASS(f) ELTA_FIELD(elta_RDP2CDU_DigitalCompass_results_msg, f)
static constexpr elta_field compass_fields[] = {
	COMPASS(magnetic_vector_X), COMPASS(magnetic_vector_Y), COMPASS(magnetic_vector_Z),
	COMPASS(magnetic_vector_total), COMPASS(raw_acceleration_X), COMPASS(raw_acceleration_Y),
	COMPASS(raw_acceleration_Z), COMPASS(raw_acceleration_spare), COMPASS(pitch_deg),
	COMPASS(roll_deg), COMPASS(spare1), COMPASS(spare2), COMPASS(acceleration_vector_X),
	COMPASS(acceleration_vector_Y), COMPASS(acceleration_vector_Z),
	COMPASS(acceleration_vector_total), COMPASS(gps_sw_ver_navigationProc_MajorVerNo),
	COMPASS(navigationProc_MinorVerNo), COMPASS(navigationProc_Month),
	COMPASS(navigationProc_Day), COMPASS(navigationProc_year), COMPASS(navigationProc_spare1),
	COMPASS(navigationProc_spare2), COMPASS(navigationProc_spare3),
	COMPASS(gps_sw_ver_SignalProc_MajorVerNo), COMPASS(SignalProc_MinorVerNo),
	COMPASS(SignalProc_Month), COMPASS(SignalProcDay), COMPASS(SignalProcYear),
	COMPASS(SignalProcspare1), COMPASS(SignalProcSpare2), COMPASS(SignalProcSpare3),
	COMPASS(gps_rcvr_status_code), COMPASS(gps_rcvr_error_code), COMPASS(Spare1),
	COMPASS(Spare2), COMPASS(gps_rcvr_status_description), COMPASS(gps_rcvr_error_description),
	COMPASS(raw_magnetic), COMPASS(heading_true), COMPASS(heading_magnetic),
	COMPASS(magnetic_variation), COMPASS(auto_magnetic_variation), COMPASS(Latitude),
	COMPASS(Longitude), COMPASS(Altitude), COMPASS(gps_exist), COMPASS(dc_exist), COMPASS(Day),
	COMPASS(magnetic_calibraion), COMPASS(spare), COMPASS(magnetic_adaption_error),
	COMPASS(data_filter), COMPASS(temperature), COMPASS(read_analog_input),
	COMPASS(set_digital_io_direction), COMPASS(read_digital_input), COMPASS(set_digital_output),
	COMPASS(mounting_configuration), COMPASS(Reserve1), COMPASS(field_is_valid),
};
#undef COMPASS

static_assert(std::size(track_fields) == 21);
static_assert(std::size(compass_fields) == 61);

int64_t elta_monotonic_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * Connects without blocking and waits for the outcome in slices of 100 ms,
 * asking stop(arg) before each: 0, or -1 with errno (ECANCELED when stopped,
 * ETIMEDOUT after 5 seconds). The socket is blocking again on success.
 */
static int connect_stoppable(int fd, const struct ozra_sockaddr *addr, elta_stop_fn stop, void *arg)
{
	int64_t deadline = elta_monotonic_ms() + ELTA_SOCKET_TIMEOUT_SEC * 1000;
	int flags = fcntl(fd, F_GETFL);

	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
		return -1;
	}
	if (ozra_connect(fd, addr) != 0 && errno != EINPROGRESS) {
		return -1;
	}

	for (;;) {
		struct pollfd p = {fd, POLLOUT, 0};
		int64_t left = deadline - elta_monotonic_ms();
		int err = 0;
		socklen_t len = sizeof(err);
		int r;

		if (stop(arg) != 0) {
			errno = ECANCELED;
			return -1;
		}
		if (left <= 0) {
			errno = ETIMEDOUT;
			return -1;
		}
		r = poll(&p, 1, (int)std::min<int64_t>(left, ELTA_STOP_CHECK_MS));
		if (r < 0 && errno != EINTR) {
			return -1;
		}
		if (r <= 0) {
			continue;
		}
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
			return -1;
		}
		if (err != 0) {
			errno = err;
			return -1;
		}
		return fcntl(fd, F_SETFL, flags);
	}
}

int elta_connect(const char *host, uint16_t port)
{
	return elta_connect_stoppable(host, port, nullptr, nullptr);
}

/*
 * Resolves host:port and connects a new socket to its first address; with a
 * stop function the wait for the connection can be cut short.
 */
int elta_connect_stoppable(const char *host, uint16_t port, elta_stop_fn stop, void *arg)
{
	char addr_text[ELTA_ADDR_TEXT_SIZE];
	struct ozra_sockaddr *addrs = nullptr;
	struct timeval timeout = {ELTA_SOCKET_TIMEOUT_SEC, 0};
	int fd;

	snprintf(addr_text, sizeof(addr_text), "%s:%d", host, port);

	if (ozra_sockaddr_resolve(&addrs, addr_text, 0, AF_UNSPEC) <= 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to resolve address %s\n", addr_text);
		ozra_free(addrs);
		return -1;
	}

	fd = socket(ozra_sockaddr_is_ipv6(&addrs[0]) ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
	if (fd < 0) {
		ozra_log(OZRA_LOG_ERROR, "Unable to allocate socket for %s: %s\n", addr_text,
			strerror(errno));
		ozra_free(addrs);
		return -1;
	}

	/* Bounds every later send and receive, so a silent radar cannot hold the session forever. */
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

	if ((stop == nullptr ? ozra_connect(fd, &addrs[0]) : connect_stoppable(fd, &addrs[0], stop, arg))
		== -1) {
		if (errno != ECANCELED) {
			ozra_log(OZRA_LOG_ERROR, "Unable to connect to %s: %s\n", addr_text, strerror(errno));
		}
		close(fd);
		ozra_free(addrs);
		return -1;
	}

	ozra_free(addrs);
	return fd;
}

/*
 * Shows a header that has just been read and says whether its size can be framed: one outside
 * the record is logged, and its body is never read.
 */
static bool accept_header(const struct elta_msg_header *hdr)
{
	ozra_debug(8, "Read header. code: 0x%8x, size: %d, time: %d, ser_num: %d\n", hdr->code,
		hdr->size, hdr->time, hdr->ser_num);
	if (hdr->size < ELTA_MSG_HEADER_SIZE || hdr->size > ELTA_MSG_MAX_SIZE) {
		ozra_log(OZRA_LOG_ERROR, "Invalid message size %u in header. Expected %d..%d\n",
			hdr->size, ELTA_MSG_HEADER_SIZE, ELTA_MSG_MAX_SIZE);
		return false;
	}
	return true;
}

/* Reads the 16-byte header, checks its size, then reads exactly the body it announces. */
int elta_receive_msg(int fd, struct elta_msg *msg)
{
	struct elta_msg_header hdr;
	ssize_t res;
	int64_t body_len;

	memset(msg, 0, sizeof(*msg));

	errno = 0;
	res = recv(fd, &hdr, sizeof(hdr), MSG_WAITALL);
	if (res != (ssize_t)sizeof(hdr)) {
		ozra_log(OZRA_LOG_ERROR, "Unable to read header. Expected %zd, got %zd: %s\n",
			(ssize_t)sizeof(hdr), res, strerror(errno));
		return -1;
	}

	if (!accept_header(&hdr)) {
		return -1;
	}

	msg->hdr = hdr;

	body_len = (int64_t)hdr.size - ELTA_MSG_HEADER_SIZE;
	if (body_len == 0) {
		return 0;
	}

	errno = 0;
	res = recv(fd, msg->data.body, (size_t)body_len, MSG_WAITALL);
	if (res != body_len) {
		ozra_log(OZRA_LOG_ERROR, "Unable to read message. Expected %zd, got %zd: %s\n",
			(ssize_t)body_len, res, strerror(errno));
		return -1;
	}

	return 0;
}

void elta_reader_reset(struct elta_msg_reader *r)
{
	memset(r, 0, sizeof(*r));
}

/*
 * Logs why the part being read is not whole, with the counts that a single
 * receive of the whole part would give: the bytes of the part received so
 * far, else the last receive's result. The line carries the caller's place.
 */
static void log_incomplete_part(const struct elta_msg_reader *r, ssize_t res, int err, int line,
	const char *func)
{
	if (r->have < ELTA_MSG_HEADER_SIZE) {
		ssize_t got = r->have > 0 ? (ssize_t)r->have : res;

		ozra_log(__OZRA_LOG_ERROR, __FILE__, line, func,
			"Unable to read header. Expected %zd, got %zd: %s\n", (ssize_t)ELTA_MSG_HEADER_SIZE,
			got, strerror(err));
		return;
	}

	ssize_t body_len = (ssize_t)r->msg.hdr.size - ELTA_MSG_HEADER_SIZE;
	ssize_t body_have = (ssize_t)r->have - ELTA_MSG_HEADER_SIZE;
	ozra_log(__OZRA_LOG_ERROR, __FILE__, line, func,
		"Unable to read message. Expected %zd, got %zd: %s\n", body_len,
		body_have > 0 ? body_have : res, strerror(err));
}

/* Reads the header, then the body that it announces, never past the end of this message. */
int elta_reader_read(int fd, struct elta_msg_reader *r)
{
	auto *bytes = reinterpret_cast<unsigned char *>(&r->msg);

	for (;;) {
		bool in_header = r->have < ELTA_MSG_HEADER_SIZE;
		size_t want = in_header ? (size_t)ELTA_MSG_HEADER_SIZE : (size_t)r->msg.hdr.size;
		ssize_t res;

		errno = 0;
		res = recv(fd, bytes + r->have, want - r->have, MSG_DONTWAIT);
		if (res < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
			return 0;
		}
		if (res <= 0) {
			log_incomplete_part(r, res, errno, __LINE__, __func__);
			return -1;
		}

		if (r->have == 0) {
			r->deadline_ms = elta_monotonic_ms() + ELTA_PART_TIMEOUT_MS;
		}
		r->have += (size_t)res;
		if (r->have < want) {
			return 0;
		}
		if (!in_header) {
			return 1;
		}

		if (!accept_header(&r->msg.hdr)) {
			return -1;
		}
		if (r->msg.hdr.size == ELTA_MSG_HEADER_SIZE) {
			return 1;
		}
		r->deadline_ms = elta_monotonic_ms() + ELTA_PART_TIMEOUT_MS;
	}
}

int elta_reader_check_deadline(const struct elta_msg_reader *r, int64_t now_ms)
{
	if (r->have == 0 || now_ms < r->deadline_ms) {
		return 0;
	}
	log_incomplete_part(r, -1, EAGAIN, __LINE__, __func__);
	return -1;
}

/*
 * Sends the header and body in one call. MSG_NOSIGNAL: a radar that dropped
 * the connection must cost this session, not raise SIGPIPE in the host.
 */
int elta_send_msg(int fd, const struct elta_msg *msg)
{
	uint32_t size = msg->hdr.size;
	ssize_t res;

	if (size < ELTA_MSG_HEADER_SIZE || size > ELTA_MSG_MAX_SIZE) {
		ozra_log(OZRA_LOG_WARNING, "Failed to send msg. Size %u is outside %d..%d\n", size,
			ELTA_MSG_HEADER_SIZE, ELTA_MSG_MAX_SIZE);
		return -1;
	}

	/* The record has no padding, so its first size bytes are the message as it goes on the wire. */
	res = send(fd, msg, size, MSG_NOSIGNAL);
	if (res != (ssize_t)size) {
		ozra_log(OZRA_LOG_WARNING, "Failed to send msg. Expected %d, but got %zd\n", size, res);
		return -1;
	}

	return 0;
}

/* The radar's fixed operating settings, with the plug-in's UDP address and port. */
void elta_create_control_msg(const char *udp_host, int udp_port, struct elta_msg *msg)
{
	struct elta_CDU2RDP_control_msg *c = &msg->data.control;

	memset(msg, 0, sizeof(*msg));
	msg->hdr.code = ELTA_MSG_CONTROL;
	msg->hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(*c);

	c->wave_form = 8;
	c->scan_beam_end = 7;
	c->near_rng_start = 30;
	c->near_rng_end = 300;
	c->far_rng_start = 330;
	c->far_rng_end = 2000;
	c->frequency_control_center = 10340;
	c->frequency_control_sweep_mode = 3;
	c->gps_enable = 1;
	c->smc_ctrl = 1;
	c->in_port = (uint32_t)udp_port;
	memcpy(c->inlocalDottedName, udp_host, strnlen(udp_host, sizeof(c->inlocalDottedName)));
}

/* A track request; ser_num is always 1 and time the low 32 bits of the Unix time. */
void elta_create_track_request_msg(int reset, int db_refresh, struct elta_msg *msg)
{
	struct timeval now = ozra_tvnow();

	memset(msg, 0, sizeof(*msg));
	msg->hdr.code = ELTA_MSG_TRACK_REQUEST;
	msg->hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(msg->data.track_request);
	msg->hdr.ser_num = 1;
	msg->hdr.time = (uint32_t)now.tv_sec;
	msg->data.track_request.reset = (uint32_t)reset;
	msg->data.track_request.db_refresh = (uint32_t)db_refresh;
}

/* Copies the status into its acknowledgement, with ack_req 1 and frequency_spare 0. */
void elta_create_ack_msg(const struct elta_msg *status_msg, struct elta_msg *msg)
{
	const struct elta_RDP2CDU_sys_status_msg *s = &status_msg->data.status;
	struct elta_CDU2RDP_ack_msg *a = &msg->data.ack;

	memset(msg, 0, sizeof(*msg));
	msg->hdr.code = ELTA_MSG_ACK;
	msg->hdr.size = ELTA_MSG_HEADER_SIZE + sizeof(*a);
	msg->hdr.ser_num = status_msg->hdr.ser_num;
	msg->hdr.time = status_msg->hdr.time;

	a->machine_id = s->machine_id;
	a->crc = s->crc;
	a->time_hi_sec = s->time_hi_sec;
	a->time_lo_sec = s->time_lo_sec;
	a->gps_enable = s->gps_enable;
	a->ack_req = 1;
	a->rdp_state = s->rdp_state;
	a->smc_ctrl = s->smc_ctrl;
	a->tx_switch = s->tx_switch;
	a->dwell_mode = s->dwell_mode;
	a->wave_form = s->wave_form;
	a->frequency_control_center = s->frequency_control_center;
	a->frequency_control_table_index = s->frequency_control_table_index;
	a->frequency_control_sweep_mode = s->frequency_control_sweep_mode;
	a->frequency_spare = 0;
	a->scan_beam_bgn = s->scan_beam_bgn;
	a->scan_beam_end = s->scan_beam_end;
	a->fail_found = s->fail_found;
	memcpy(a->sw_version, s->sw_version, sizeof(a->sw_version));
}

/* One line per field: a tab, the track prefix if any, the label, a colon, a tab, the value. */
static void dump_fields(struct ozra_str **out, const char *prefix, int index,
	std::span<const unsigned char> record, std::span<const elta_field> fields)
{
	for (const elta_field &f : fields) {
		const unsigned char *p = record.subspan(f.offset, f.width).data();
		char head[64];

		if (prefix != nullptr) {
			snprintf(head, sizeof(head), "%s[%d].%s", prefix, index, f.label);
		} else {
			snprintf(head, sizeof(head), "%s", f.label);
		}

		switch (f.kind) {
		case elta_field_kind::INT32: {
			int32_t v;
			memcpy(&v, p, sizeof(v));
			ozra_str_append(out, 0, "\t%s:\t%d\n", head, v);
			break;
		}
		case elta_field_kind::FLOAT: {
			float v;
			memcpy(&v, p, sizeof(v));
			ozra_str_append(out, 0, "\t%s:\t%f\n", head, (double)v);
			break;
		}
		case elta_field_kind::INT8:
			ozra_str_append(out, 0, "\t%s:\t%d\n", head, (int)(int8_t)p[0]);
			break;
		case elta_field_kind::UINT16: {
			uint16_t v;
			memcpy(&v, p, sizeof(v));
			ozra_str_append(out, 0, "\t%s:\t%d\n", head, (int)v);
			break;
		}
		case elta_field_kind::TEXT:
			ozra_str_append(out, 0, "\t%s:\t%.*s\n", head, (int)f.width, (const char *)p);
			break;
		}
	}
}

/* The bytes of a record of type T inside the message body. */
template <typename T>
static std::span<const unsigned char> record_bytes(const T &record)
{
	return {reinterpret_cast<const unsigned char *>(&record), sizeof(T)};
}

/* The report lines, then 21 lines per track, for at most the 10 tracks that the record holds. */
static void dump_track_report(struct ozra_str **out, const struct elta_RDP2CDU_track_report_msg *r)
{
	uint32_t n = r->n_tracks < ELTA_MAX_TRACKS ? r->n_tracks : ELTA_MAX_TRACKS;

	dump_fields(out, nullptr, 0, record_bytes(*r), track_report_fields);

	for (uint32_t i = 0; i < n; i++) {
		dump_fields(out, "track", (int)i, record_bytes(r->tracks[i]), track_fields);
	}

	if (r->n_tracks > ELTA_MAX_TRACKS) {
		ozra_str_append(out, 0, "\t(n_tracks claims %u tracks; a report holds %d)\n",
			r->n_tracks, ELTA_MAX_TRACKS);
	}
}

/* One "0x%02x " item per body byte that the header announces, within the 1500 body bytes. */
static void dump_body_bytes(struct ozra_str **out, const struct elta_msg *msg)
{
	int64_t n = (int64_t)msg->hdr.size - ELTA_MSG_HEADER_SIZE;
	const unsigned char *body = reinterpret_cast<const unsigned char *>(msg->data.body);

	if (n > ELTA_MSG_BODY_SIZE) {
		n = ELTA_MSG_BODY_SIZE;
	}

	for (int64_t i = 0; i < n; i++) {
		ozra_str_append(out, 0, "0x%02x ", body[i]);
	}
}

/* The header line, the title of the message kind, then the lines of the record the code names. */
struct ozra_str *elta_dump_message(const struct elta_msg *msg)
{
	struct ozra_str *out = ozra_str_create(ELTA_DUMP_INIT_SIZE);

	if (out == nullptr) {
		return nullptr;
	}

	ozra_str_append(&out, 0, "HEADER. code: 0x%8x, size: %d, time: %d, ser_num: %d\n",
		msg->hdr.code, msg->hdr.size, msg->hdr.time, msg->hdr.ser_num);

	switch (msg->hdr.code) {
	case ELTA_MSG_CONTROL:
		ozra_str_append(&out, 0, "ELTA_MSG_CONTROL:\n");
		dump_fields(&out, nullptr, 0, record_bytes(msg->data.control), control_fields);
		break;
	case ELTA_MSG_SYS_STATUS:
		ozra_str_append(&out, 0, "ELTA_MSG_SYS_STATUS:\n");
		dump_fields(&out, nullptr, 0, record_bytes(msg->data.status), status_fields);
		break;
	case ELTA_MSG_ACK:
		ozra_str_append(&out, 0, "ELTA_MSG_ACK:\n");
		dump_fields(&out, nullptr, 0, record_bytes(msg->data.ack), status_fields);
		break;
	case ELTA_MSG_TRACK_REQUEST:
		ozra_str_append(&out, 0, "ELTA_MSG_TRACK_REQUEST:\n");
		dump_fields(&out, nullptr, 0, record_bytes(msg->data.track_request),
			track_request_fields);
		break;
	case ELTA_MSG_TRACK_REPORT:
		ozra_str_append(&out, 0, "ELTA_MSG_TRACK_REPORT:\n");
		dump_track_report(&out, &msg->data.track_report);
		break;
	case ELTA_MSG_BIT_RESULTS:
		ozra_str_append(&out, 0, "ELTA_MSG_BIT_RESULTS:\n");
		dump_fields(&out, nullptr, 0, record_bytes(msg->data.bit_results), bit_results_fields);
		break;
	case ELTA_MSG_DIGITAL_COMPASS_RESULTS:
		ozra_str_append(&out, 0, "ELTA_MSG_DIGITAL_COMPASS_RESULTS:\n");
		dump_fields(&out, nullptr, 0, record_bytes(msg->data.compass_results), compass_fields);
		break;
	default:
		ozra_str_append(&out, 0, "ELTA_UNKNOWN:\n");
		dump_body_bytes(&out, msg);
		break;
	}

	return out;
}
