/*
 * The radar simulator's own reading of the ELTA message format.
 *
 * Every record is written and read field by field with explicit
 * little-endian byte operations at the offsets of the format tables, through
 * bounds-checked writers and readers; nothing is copied from memory as a
 * struct.  This code is deliberately independent of the plug-in's message
 * module, so that a mistake in one shows up as a disagreement with the other.
 *
 * A message is a 16-byte header (code, size, time, ser_num) and at most 1500
 * body bytes; `size` counts the header.  Text fields are fixed-width, padded
 * with zero bytes, without a terminator when full.
 */
#ifndef ELTA_SIM_WIRE_H
#define ELTA_SIM_WIRE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eltasim {

using Bytes = std::vector<uint8_t>;

/* Message codes; all share the upper 16 bits 0xCEF0. */
enum MsgCode : uint32_t {
	MSG_CONTROL = 0xCEF00016,                 /* client -> radar */
	MSG_RSP_SPS_ZONES = 0xCEF00007,           /* no record */
	MSG_TRACK_REQUEST = 0xCEF00010,           /* client -> radar */
	MSG_BIT_REQUEST = 0xCEF00015,             /* no record */
	MSG_SHUTDOWN = 0xCEF00012,                /* no record */
	MSG_ACK = 0xCEF00011,                     /* client -> radar */
	MSG_DIGITAL_COMPASS_REQUEST = 0xCEF00018, /* no record */
	MSG_SYS_STATUS = 0xCEF00003,              /* radar -> client */
	MSG_RSP_DTCT_RPRT = 0xCEF00001,           /* no record */
	MSG_BIT_RESULTS = 0xCEF00014,             /* radar -> client */
	MSG_DIGITAL_COMPASS_RESULTS = 0xCEF00020, /* radar -> client */
	MSG_TRACK_REPORT = 0xCEF00008,            /* radar -> client */
};

enum DbAction : uint32_t {
	DB_ACTION_NONE = 0,
	DB_ACTION_CREATE = 1,
	DB_ACTION_UPDATE = 2,
	DB_ACTION_DELETE = 3,
};

constexpr size_t HEADER_SIZE = 16;
constexpr size_t MAX_BODY_SIZE = 1500;          /* the body union */
constexpr size_t MAX_MSG_SIZE = HEADER_SIZE + MAX_BODY_SIZE;
constexpr size_t MAX_DATAGRAM_SIZE = 1500;      /* what a client reads per datagram */
constexpr size_t CONTROL_BODY_SIZE = 108;
constexpr size_t TRACK_REQUEST_BODY_SIZE = 8;
constexpr size_t STATUS_BODY_SIZE = 96;         /* also the acknowledgement */
constexpr size_t TRACK_SIZE = 88;
constexpr size_t MAX_TRACKS = 10;
constexpr size_t TRACK_REPORT_BODY_SIZE = 12 + TRACK_SIZE * MAX_TRACKS; /* 892 */
constexpr size_t BIT_BODY_SIZE = 64;
constexpr size_t COMPASS_BODY_SIZE = 344;
constexpr size_t TEXT_VERSION_SIZE = 24;        /* sw_version, inlocalDottedName */

struct Header {
	uint32_t code = 0;
	uint32_t size = 0;    /* whole message, header included */
	uint32_t time = 0;    /* seconds */
	uint32_t ser_num = 0;

	bool operator==(const Header &) const = default;
};

/* Client's announcement: where to send datagrams, and radar settings. */
struct Control {
	uint32_t time_h_sec = 0;
	uint32_t time_l_sec = 0;
	uint32_t dwell_mode = 0;
	uint32_t tx_switch = 0;
	uint32_t wave_form = 0;
	uint32_t scan_beam_bgn = 0;
	uint32_t scan_beam_end = 0;
	uint32_t near_rng_start = 0;
	uint32_t near_rng_end = 0;
	uint32_t far_rng_start = 0;
	uint32_t far_rng_end = 0;
	uint32_t frequency_control_center = 0;
	uint32_t frequency_control_table_index = 0;
	uint32_t frequency_control_sweep_mode = 0;
	uint32_t frequency_spare = 0;
	uint32_t gps_enable = 0;
	uint32_t milp_switch = 0;
	uint32_t integ_flg = 0;
	uint32_t smc_ctrl = 0;
	uint32_t hwc_reset = 0;
	uint32_t in_port = 0;                                   /* client's UDP port */
	std::array<uint8_t, TEXT_VERSION_SIZE> inlocalDottedName{}; /* client's address text */

	bool operator==(const Control &) const = default;
};

struct TrackRequest {
	uint32_t reset = 0;
	uint32_t db_refresh = 0;

	bool operator==(const TrackRequest &) const = default;
};

/* System status (radar -> client) and its acknowledgement share this record. */
struct Status {
	uint32_t machine_id = 0;
	uint32_t crc = 0;
	uint32_t time_hi_sec = 0;
	uint32_t time_lo_sec = 0;
	uint32_t gps_enable = 0;
	uint32_t ack_req = 0;
	uint32_t rdp_state = 0;
	uint32_t smc_ctrl = 0;
	uint32_t tx_switch = 0;
	uint32_t dwell_mode = 0;
	uint32_t wave_form = 0;
	uint32_t frequency_control_center = 0;
	uint32_t frequency_control_table_index = 0;
	uint32_t frequency_control_sweep_mode = 0;
	uint32_t frequency_spare = 0;
	uint32_t scan_beam_bgn = 0;
	uint32_t scan_beam_end = 0;
	uint32_t fail_found = 0;
	std::array<uint8_t, TEXT_VERSION_SIZE> sw_version{};

	bool operator==(const Status &) const = default;
};

struct Track {
	uint32_t id_target = 0;
	uint32_t creation_time = 0;
	uint32_t time = 0;
	float x_position = 0;        /* metres from the radar */
	float y_position = 0;
	float x_velocity = 0;        /* metres per second */
	float y_velocity = 0;
	float x_position_acuracy = 0;
	float y_position_acuracy = 0;
	float x_velocity_acuracy = 0;
	float y_velocity_acuracy = 0;
	uint32_t db_action = 0;      /* DbAction */
	uint32_t db_state = 0;
	uint32_t type = 0;           /* 0 human, 1 unknown, 2 transport */
	uint32_t type_confidence = 0;
	uint32_t association = 0;
	uint32_t kinship = 0;
	float SNR_mean = 0;
	float SNR_var = 0;
	int32_t consistency = 0;
	uint32_t trg_type = 0;       /* 0 unknown, 1 animal, 2 man, 3 vehicle */
	float ATR_confidency = 0;

	bool operator==(const Track &) const = default;
};

/*
 * A track report.  `n_tracks` is written as given, so that a report can
 * claim more tracks than it holds; `tracks` holds at most MAX_TRACKS entries.
 */
struct TrackReport {
	uint32_t machine_id = 0;
	uint32_t crc = 0;
	uint32_t n_tracks = 0;
	std::vector<Track> tracks;

	bool operator==(const TrackReport &) const = default;
};

struct BitResults {
	uint32_t transmitter_power_err_code = 0;
	uint32_t receiver_noise_level_err_code = 0;
	uint32_t pll1_and_pll2_lock_err_code = 0;
	uint32_t receiver_calibration_err_code = 0;
	uint32_t power_supply_ready_err_code = 0;
	uint32_t battery_voltage_err_code = 0;
	uint32_t target_test_err_code = 0;
	uint32_t pc104_test_err_code = 0;
	uint32_t timing_card_test_err_code = 0;
	std::array<uint32_t, 7> spare{};

	bool operator==(const BitResults &) const = default;
};

/*
 * The compass, attitude and GPS report.  Only the fields that the simulator
 * fills are here; every other byte of the 344-byte record is written as zero.
 */
struct Compass {
	float pitch_deg = 0;                                  /* at 32 */
	float roll_deg = 0;                                   /* at 36 */
	int8_t gps_rcvr_status_code = 0;                      /* at 128 */
	int8_t gps_rcvr_error_code = 0;                       /* at 129 */
	std::string gps_rcvr_status_description;              /* at 132, char[50] */
	std::string gps_rcvr_error_description;               /* at 182, char[50] */
	float heading_true = 0;                               /* at 236 */
	float heading_magnetic = 0;                           /* at 240 */
	int32_t magnetic_variation = 0;                       /* at 244 */
	float latitude = 0;                                   /* at 252, degrees */
	float longitude = 0;                                  /* at 256, degrees */
	float altitude = 0;                                   /* at 260, metres */
	uint32_t gps_exist = 0;                               /* at 264 */
	uint32_t dc_exist = 0;                                /* at 268 */
	uint16_t day = 0;                                     /* at 272 */
	int32_t temperature = 0;                              /* at 284 */
	int32_t mounting_configuration = 0;                   /* at 304 */
	std::string field_is_valid;                           /* at 312, char[32] */
};

/* Little-endian writer over a fixed buffer; a write outside it fails the writer. */
class ByteWriter {
public:
	explicit ByteWriter(std::span<uint8_t> buf) : buf_(buf) {}
	void put_u8(size_t off, uint8_t v);
	void put_u16(size_t off, uint16_t v);
	void put_u32(size_t off, uint32_t v);
	void put_i32(size_t off, int32_t v) { put_u32(off, static_cast<uint32_t>(v)); }
	void put_f32(size_t off, float v);
	void put_bytes(size_t off, std::span<const uint8_t> bytes);
	/* The text's bytes, cut to `width`, then zero bytes up to `width`. */
	void put_text(size_t off, size_t width, std::string_view text);
	bool ok() const { return ok_; }

private:
	bool fits(size_t off, size_t n);
	std::span<uint8_t> buf_;
	bool ok_ = true;
};

/* Little-endian reader; a read outside the buffer yields 0 and fails the reader. */
class ByteReader {
public:
	explicit ByteReader(std::span<const uint8_t> buf) : buf_(buf) {}
	uint8_t u8(size_t off);
	uint16_t u16(size_t off);
	uint32_t u32(size_t off);
	int32_t i32(size_t off) { return static_cast<int32_t>(u32(off)); }
	float f32(size_t off);
	/* Copies `out.size()` bytes from `off`. */
	void bytes(size_t off, std::span<uint8_t> out);
	size_t size() const { return buf_.size(); }
	bool ok() const { return ok_; }

private:
	bool fits(size_t off, size_t n);
	std::span<const uint8_t> buf_;
	bool ok_ = true;
};

/* Header followed by `body`; `size` is set to 16 + body length. */
Bytes encode_message(uint32_t code, uint32_t time, uint32_t ser_num, std::span<const uint8_t> body);
Bytes encode_control_msg(uint32_t time, uint32_t ser_num, const Control &c);
Bytes encode_track_request_msg(uint32_t time, uint32_t ser_num, const TrackRequest &r);
Bytes encode_status_msg(uint32_t time, uint32_t ser_num, const Status &s);
Bytes encode_ack_msg(uint32_t time, uint32_t ser_num, const Status &s);
/* The whole 892-byte record (size 908); empty if `tracks` holds more than 10. */
Bytes encode_track_report_msg(uint32_t time, uint32_t ser_num, const TrackReport &r);
Bytes encode_bit_results_msg(uint32_t time, uint32_t ser_num, const BitResults &b);
Bytes encode_compass_msg(uint32_t time, uint32_t ser_num, const Compass &c);
/* Overwrites the header's size field (for deliberately wrong messages). */
void set_header_size(Bytes &msg, uint32_t size);

/* Decoders: 0, or -1 when the input is shorter than the record. */
int decode_header(std::span<const uint8_t> msg, Header *hdr);
int decode_control(std::span<const uint8_t> body, Control *c);
int decode_track_request(std::span<const uint8_t> body, TrackRequest *r);
int decode_status(std::span<const uint8_t> body, Status *s);
int decode_track(std::span<const uint8_t> bytes, Track *t);
/* Reads min(n_tracks, 10) tracks; -1 when the body does not hold them. */
int decode_track_report(std::span<const uint8_t> body, TrackReport *r);
int decode_bit_results(std::span<const uint8_t> body, BitResults *b);
/* Latitude, longitude and altitude of a compass report. */
int decode_compass_position(std::span<const uint8_t> body, float *lat, float *lon, float *alt);

/* A fixed-width text field up to its first zero byte. */
std::string text_field(std::span<const uint8_t> field);

/*
 * Checks an acknowledgement against the status it answers: header ser_num
 * and time copied, ack_req 1, frequency_spare 0, every other field and all
 * 24 sw_version bytes copied, size 112.  Returns the names of the fields
 * that break these rules; empty when the acknowledgement is right.
 */
std::vector<std::string> check_ack(const Header &status_hdr, const Status &status,
				   const Header &ack_hdr, const Status &ack);

/* "CONTROL", "SYS_STATUS", ... or "UNKNOWN". */
const char *code_name(uint32_t code);
/* One line: name, header fields and the body's main facts. */
std::string describe_message(std::span<const uint8_t> msg);
/* Every field of the message, one "  name: value" line each. */
std::string dump_message(std::span<const uint8_t> msg);

} // namespace eltasim

#endif
