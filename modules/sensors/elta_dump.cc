/*
 * ELTA message dump: any message rendered as readable text, one line per
 * field, for the per-device debug output.
 *
 * Limits: the dump reads nothing outside the 1516-byte record, whatever the
 * header claims: at most 10 tracks, at most 1500 body bytes, text fields cut
 * at their width. It keeps no state.
 */
#include "elta_dump.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <type_traits>

#include "ozra/utils.h"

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

/* The status and the acknowledgement, which share their record, print the same lines. */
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
