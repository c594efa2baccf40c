/*
 * ELTA radar wire protocol: the records that the radar's processor and the
 * plug-in exchange, the message codes, and the operations that open the
 * control connection, move one framed message, build the three messages
 * that the plug-in sends (control, track request, acknowledgement) and
 * decode every received message into plain records.
 *
 * Records go on the wire exactly as they lie in memory on x86-64: integers
 * and floats little-endian, no byte-order conversion, no padding. CDU2RDP
 * records travel from the plug-in to the radar, RDP2CDU records from the
 * radar to the plug-in. Text fields are fixed-width byte arrays; a text that
 * fills its field has no terminating zero.
 *
 * Limits: a message holds at most 1500 body bytes (16 to 1516 bytes with its
 * header), a track report at most 10 tracks. The operations keep no state;
 * each works on the caller's buffers and socket.
 */
#ifndef RADWATCH_ELTA_WIRE_H
#define RADWATCH_ELTA_WIRE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include <netdb.h>
#include <signal.h>

#include "ozra/netsock.h"

#define ELTA_MSG_HEADER_SIZE 16                                     /* bytes of elta_msg_header */
#define ELTA_MSG_BODY_SIZE 1500                                     /* bytes of the body union */
/* The largest valid header size. */
#define ELTA_MSG_MAX_SIZE (ELTA_MSG_HEADER_SIZE + ELTA_MSG_BODY_SIZE)
#define ELTA_MAX_TRACKS 10                                          /* tracks a report can hold */
#define ELTA_STOP_CHECK_MS 100 /* longest wait between two looks at a stop request */

/*
 * Message codes, in the radar's declared order; all share the upper 16 bits
 * 0xCEF0. The comment names the member of elta_msg.data that a code carries;
 * the others are neither built nor interpreted.
 */
enum elta_msg_code : uint32_t {
	ELTA_MSG_CONTROL = 0xCEF00016,                 /* plug-in to radar: control */
	ELTA_MSG_RSP_SPS_ZONES = 0xCEF00007,
	ELTA_MSG_TRACK_REQUEST = 0xCEF00010,           /* plug-in to radar: track_request */
	ELTA_MSG_BIT_REQUEST = 0xCEF00015,
	ELTA_MSG_SHUTDOWN = 0xCEF00012,
	ELTA_MSG_ACK = 0xCEF00011,                     /* plug-in to radar: ack */
	ELTA_MSG_DIGITAL_COMPASS_REQUEST = 0xCEF00018,
	ELTA_MSG_SYS_STATUS = 0xCEF00003,              /* radar to plug-in: status */
	ELTA_MSG_RSP_DTCT_RPRT = 0xCEF00001,
	ELTA_MSG_BIT_RESULTS = 0xCEF00014,             /* radar to plug-in: bit_results */
	ELTA_MSG_DIGITAL_COMPASS_RESULTS = 0xCEF00020, /* radar to plug-in: compass_results */
	ELTA_MSG_TRACK_REPORT = 0xCEF00008,            /* radar to plug-in: track_report */
};

/* Values of a track's db_action. */
enum elta_db_action : uint32_t {
	ELTA_DB_ACTION_NONE = 0,
	ELTA_DB_ACTION_CREATE = 1,
	ELTA_DB_ACTION_UPDATE = 2,
	ELTA_DB_ACTION_DELETE = 3,
};

struct elta_msg_header {
	uint32_t code;    /* one of elta_msg_code */
	uint32_t size;    /* bytes of the whole message, header included */
	uint32_t time;    /* time stamp in seconds */
	uint32_t ser_num; /* serial number */
};

struct elta_CDU2RDP_control_msg {
	uint32_t time_h_sec;
	uint32_t time_l_sec;
	uint32_t dwell_mode;
	uint32_t tx_switch;
	uint32_t wave_form;
	uint32_t scan_beam_bgn;
	uint32_t scan_beam_end;
	uint32_t near_rng_start;
	uint32_t near_rng_end;
	uint32_t far_rng_start;
	uint32_t far_rng_end;
	uint32_t frequency_control_center;
	uint32_t frequency_control_table_index;
	uint32_t frequency_control_sweep_mode;
	uint32_t frequency_spare;
	uint32_t gps_enable;
	uint32_t milp_switch;
	uint32_t integ_flg;
	uint32_t smc_ctrl;
	uint32_t hwc_reset;
	uint32_t in_port;              /* UDP port on which the plug-in listens */
	char inlocalDottedName[24];    /* the plug-in's address as text */
};

struct elta_CDU2RDP_track_request_msg {
	uint32_t reset;
	uint32_t db_refresh;
};

/* The status that the radar sends; its acknowledgement has the same fields in the same order. */
struct elta_RDP2CDU_sys_status_msg {
	uint32_t machine_id;
	uint32_t crc;                          /* carried into the acknowledgement, never checked */
	uint32_t time_hi_sec;
	uint32_t time_lo_sec;
	uint32_t gps_enable;
	uint32_t ack_req;                      /* nonzero: the radar asks for an acknowledgement */
	uint32_t rdp_state;
	uint32_t smc_ctrl;
	uint32_t tx_switch;
	uint32_t dwell_mode;
	uint32_t wave_form;
	uint32_t frequency_control_center;
	uint32_t frequency_control_table_index;
	uint32_t frequency_control_sweep_mode;
	uint32_t frequency_spare;
	uint32_t scan_beam_bgn;
	uint32_t scan_beam_end;
	uint32_t fail_found;
	char sw_version[24];
};

/* The acknowledgement: the status's record sent back, with ack_req 1 and frequency_spare 0. */
typedef struct elta_RDP2CDU_sys_status_msg elta_CDU2RDP_ack_msg;

struct elta_track {
	uint32_t id_target;          /* the radar's id of the target */
	uint32_t creation_time;
	uint32_t time;
	float x_position;            /* metres from the radar */
	float y_position;            /* metres from the radar */
	float x_velocity;
	float y_velocity;
	float x_position_acuracy;
	float y_position_acuracy;
	float x_velocity_acuracy;
	float y_velocity_acuracy;
	uint32_t db_action;          /* elta_db_action */
	uint32_t db_state;
	uint32_t type;               /* 0 human, 1 unknown, 2 transport */
	uint32_t type_confidence;    /* 0 tentative, other confirmed */
	uint32_t association;
	uint32_t kinship;
	float SNR_mean;
	float SNR_var;
	int32_t consistency;
	uint32_t trg_type;           /* 0 unknown, 1 animal, 2 man, 3 vehicle */
	float ATR_confidency;
};

struct elta_RDP2CDU_track_report_msg {
	uint32_t machine_id;
	uint32_t crc;
	uint32_t n_tracks;                        /* entries of tracks that are filled, as claimed */
	struct elta_track tracks[ELTA_MAX_TRACKS];
};

struct elta_RDP2CDU_BIT_results_msg {
	uint32_t transmitter_power_err_code;
	uint32_t receiver_noise_level_err_code;
	uint32_t pll1_and_pll2_lock_err_code;
	uint32_t receiver_calibration_err_code;
	uint32_t power_supply_ready_err_code;
	uint32_t battery_voltage_err_code;
	uint32_t target_test_err_code;
	uint32_t pc104_test_err_code;
	uint32_t timing_card_test_err_code;
	uint32_t spare[7];
};

struct elta_RDP2CDU_DigitalCompass_results_msg {
	int32_t magnetic_vector_X;
	int32_t magnetic_vector_Y;
	int32_t magnetic_vector_Z;
	int32_t magnetic_vector_total;
	int32_t raw_acceleration_X;
	int32_t raw_acceleration_Y;
	int32_t raw_acceleration_Z;
	int32_t raw_acceleration_spare;
	float pitch_deg;
	float roll_deg;
	float spare1;
	float spare2;
	int32_t acceleration_vector_X;
	int32_t acceleration_vector_Y;
	int32_t acceleration_vector_Z;
	int32_t acceleration_vector_total;
	int32_t gps_sw_ver_navigationProc_MajorVerNo;
	int32_t navigationProc_MinorVerNo;
	int32_t navigationProc_Month;
	int32_t navigationProc_Day;
	int32_t navigationProc_year;
	int32_t navigationProc_spare1;
	int32_t navigationProc_spare2;
	int32_t navigationProc_spare3;
	int32_t gps_sw_ver_SignalProc_MajorVerNo;
	int32_t SignalProc_MinorVerNo;
	int32_t SignalProc_Month;
	int32_t SignalProcDay;
	int32_t SignalProcYear;
	int32_t SignalProcspare1;
	int32_t SignalProcSpare2;
	int32_t SignalProcSpare3;
	int8_t gps_rcvr_status_code;
	int8_t gps_rcvr_error_code;
	int8_t Spare1;
	int8_t Spare2;
	char gps_rcvr_status_description[50];
	char gps_rcvr_error_description[50];
	int32_t raw_magnetic;
	float heading_true;
	float heading_magnetic;
	int32_t magnetic_variation;
	float auto_magnetic_variation;
	float Latitude;                           /* radar latitude, degrees */
	float Longitude;                          /* radar longitude, degrees */
	float Altitude;
	uint32_t gps_exist;
	uint32_t dc_exist;
	uint16_t Day;
	int8_t magnetic_calibraion;
	int8_t spare;
	int32_t magnetic_adaption_error;
	int32_t data_filter;
	int32_t temperature;
	int32_t read_analog_input;
	int32_t set_digital_io_direction;
	int32_t read_digital_input;
	int32_t set_digital_output;
	int32_t mounting_configuration;
	int32_t Reserve1;
	char field_is_valid[32];
};

/* One message: the header and a 1500-byte body read as the record that the code names. */
struct elta_msg {
	struct elta_msg_header hdr;
	union {
		struct elta_CDU2RDP_control_msg control;
		struct elta_RDP2CDU_sys_status_msg status;
		elta_CDU2RDP_ack_msg ack;
		struct elta_CDU2RDP_track_request_msg track_request;
		struct elta_RDP2CDU_track_report_msg track_report;
		struct elta_RDP2CDU_BIT_results_msg bit_results;
		struct elta_RDP2CDU_DigitalCompass_results_msg compass_results;
		char body[ELTA_MSG_BODY_SIZE];
	} data;
};

/* The layouts are the radar's; a field that moves breaks the peer. */
static_assert(sizeof(struct elta_msg_header) == 16);
static_assert(sizeof(struct elta_CDU2RDP_control_msg) == 108);
static_assert(offsetof(struct elta_CDU2RDP_control_msg, in_port) == 80);
static_assert(offsetof(struct elta_CDU2RDP_control_msg, inlocalDottedName) == 84);
static_assert(sizeof(struct elta_CDU2RDP_track_request_msg) == 8);
static_assert(sizeof(struct elta_RDP2CDU_sys_status_msg) == 96);
static_assert(offsetof(struct elta_RDP2CDU_sys_status_msg, ack_req) == 20);
static_assert(offsetof(struct elta_RDP2CDU_sys_status_msg, frequency_spare) == 56);
static_assert(offsetof(struct elta_RDP2CDU_sys_status_msg, sw_version) == 72);
static_assert(sizeof(struct elta_track) == 88);
static_assert(offsetof(struct elta_track, db_action) == 44);
static_assert(offsetof(struct elta_track, ATR_confidency) == 84);
static_assert(sizeof(struct elta_RDP2CDU_track_report_msg) == 892);
static_assert(offsetof(struct elta_RDP2CDU_track_report_msg, tracks) == 12);
static_assert(sizeof(struct elta_RDP2CDU_BIT_results_msg) == 64);
static_assert(sizeof(struct elta_RDP2CDU_DigitalCompass_results_msg) == 344);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, gps_rcvr_status_code) == 128);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, gps_rcvr_status_description)
	== 132);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, raw_magnetic) == 232);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, Latitude) == 252);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, Longitude) == 256);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, Day) == 272);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, magnetic_adaption_error) == 276);
static_assert(offsetof(elta_RDP2CDU_DigitalCompass_results_msg, field_is_valid) == 312);
static_assert(sizeof(struct elta_msg) == ELTA_MSG_MAX_SIZE);
static_assert(offsetof(struct elta_msg, data) == ELTA_MSG_HEADER_SIZE);

/* Asked between waits of at most 100 ms; nonzero ends the wait. */
typedef int (*elta_stop_fn)(void *arg);

/*
 * A message of the TCP stream assembled from the pieces that arrive, across
 * calls, so that its reader never waits for the rest. The header must be
 * whole within 5 seconds of its first byte, the body within 5 seconds of
 * the header, as for elta_receive_msg.
 */
struct elta_msg_reader {
	struct elta_msg msg;   /* the message being assembled; all zero before its first byte */
	size_t have;           /* bytes of it received so far, header included */
	int64_t deadline_ms;   /* elta_monotonic_ms() by which the part being read must be whole */
};

/* Milliseconds of CLOCK_MONOTONIC: every wait and silence of the radar session is measured on it. */
int64_t elta_monotonic_ms(void);

/* A connected blocking TCP socket to host:port with 5-second send and receive time-outs, or -1. */
int elta_connect(const char *host, uint16_t port);

/*
 * elta_connect whose lookup and wait for the connection look at stop(arg)
 * every 100 ms at most: -1 with errno ECANCELED, and nothing logged, once it
 * says stop.
 */
int elta_connect_stoppable(const char *host, uint16_t port, elta_stop_fn stop, void *arg);

/* The connection part of elta_connect_stoppable, to an address already looked up. */
int elta_connect_addr_stoppable(const struct ozra_sockaddr *addr, elta_stop_fn stop, void *arg);

/*
 * The first address of host:port (a numeric address at once, a name through
 * an asynchronous lookup that stop(arg) can cut short every 100 ms): 0, or -1
 * (ECANCELED when stopped, unlogged; ETIMEDOUT after 10 s without an
 * answer, and other failures, logged). Stop may be null.
 */
int elta_resolve_stoppable(const char *host, uint16_t port, elta_stop_fn stop, void *arg,
	struct ozra_sockaddr *addr);

/* The asynchronous lookup's four calls, as glibc names them; a test can put others in. */
struct elta_lookup_ops {
	int (*start)(int mode, struct gaicb *list[], int n, struct sigevent *sev);
	int (*suspend)(const struct gaicb *const list[], int n, const struct timespec *timeout);
	int (*error)(struct gaicb *req);
	int (*cancel)(struct gaicb *req);
};

/* Puts other lookup calls in for the lookups that start after it (null: glibc's). Any thread. */
void elta_set_lookup_ops(const struct elta_lookup_ops *ops);

/* Frees the lookups given up on a stop that their resolver has finished since. Any thread. */
void elta_reap_lookups(void);

/* Binds a UDP socket to the any-address and port; 0, or -1 with errno set. */
int elta_bind_udp(int fd, int port);

/* Reads one framed message from a TCP stream into msg: 0, or -1 (the stream is then unusable). */
int elta_receive_msg(int fd, struct elta_msg *msg);

/* Clears the reader for the next message. */
void elta_reader_reset(struct elta_msg_reader *r);

/*
 * Reads what the socket holds of the message without waiting: 1 when the
 * message is whole in r->msg, 0 when more must come, -1 when the stream
 * failed or framed a size outside 16..1516 (logged as elta_receive_msg
 * logs it; the stream is then unusable).
 */
int elta_reader_read(int fd, struct elta_msg_reader *r);

/* -1 (logged) when the part being read was not whole by its deadline, else 0. */
int elta_reader_check_deadline(const struct elta_msg_reader *r, int64_t now_ms);

/* Writes the first hdr.size bytes of msg (16 to 1516), whole: 0, or -1 (logged). */
int elta_send_msg(int fd, const struct elta_msg *msg);

/*
 * elta_send_msg that waits for room in slices of 100 ms, asking stop(arg)
 * before each (-1 with ECANCELED, unlogged), for 5 s at most. When only part
 * of the message went out, the socket is set to reset when closed: the
 * caller closes it.
 */
int elta_send_msg_stoppable(int fd, const struct elta_msg *msg, elta_stop_fn stop, void *arg);

/* The control message that announces the plug-in's UDP address and port. */
void elta_create_control_msg(const char *udp_host, int udp_port, struct elta_msg *msg);

/* A track request stamped with the current time. */
void elta_create_track_request_msg(int reset, int db_refresh, struct elta_msg *msg);

/* The acknowledgement of a received status message, from its header and its record. */
void elta_create_ack_msg(const struct elta_msg_header *hdr,
	const struct elta_RDP2CDU_sys_status_msg *status, struct elta_msg *msg);

/* A track report as decoded: only the tracks that arrived whole. */
struct elta_track_list {
	uint32_t machine_id;
	uint32_t crc;
	uint32_t n_claimed;                        /* n_tracks as the report gives it */
	uint32_t n_tracks;                         /* tracks decoded: whole, at most 10 and n_claimed */
	struct elta_track tracks[ELTA_MAX_TRACKS];
};

/* What the plug-in reads of a compass result: the radar's position, degrees. */
struct elta_compass_position {
	float latitude;
	float longitude;
};

/* A received message decoded into the record that its code names. */
struct elta_received {
	struct elta_msg_header hdr;                /* as received; size may disagree with length */
	size_t length;                             /* bytes received, header included */
	union {
		struct elta_RDP2CDU_sys_status_msg status;  /* the bytes that arrived, zero past them */
		struct elta_track_list report;
		struct elta_compass_position compass;
	} data;                                    /* by hdr.code; all zero for other codes */
};

/*
 * Decodes the bytes of one received message, however many arrived: the body
 * is read by the bytes given, whatever the header's size says (the caller
 * compares the two). 0, or -1 when the bytes do not hold a whole header.
 */
int elta_decode_message(std::span<const unsigned char> bytes, struct elta_received *out);

#endif
