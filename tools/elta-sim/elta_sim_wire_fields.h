/*
 * The field tables of the fixed records (control, status and
 * acknowledgement, built-in test): names, offsets and members, shared by
 * the encoders and decoders (elta_sim_wire.cc) and the readable dumps
 * (elta_sim_dump.cc).  Internal to the simulator's library.
 */
#ifndef ELTA_SIM_WIRE_FIELDS_H
#define ELTA_SIM_WIRE_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "elta_sim_wire.h"

namespace eltasim::fields {

/* One uint32 field of a record. */
template <class Record> struct U32Field {
	// A string literal in each table below, so an entry owns no memory and can be copied freely.
	const char *name;
	// In bytes, with the record's first field at 0. Each value takes four bytes, so neighbouring
	// entries differ by 4.
	size_t offset;
	// A pointer to member, not an address: it yields a value only together with a record, as in
	// record.*entry.member. One loop can thus read or fill every listed field. The type admits
	// uint32_t members alone.
	uint32_t Record::*member;
};

using ControlField = U32Field<Control>;

// 21 fields without a gap, from 0 to 80. The offsets are written out, not derived from the
// position in the table, so a field put in the middle means raising every later offset and
// CONTROL_TEXT_OFFSET by 4. Being inline, the table is one object however many sources include
// this header.
inline constexpr ControlField CONTROL_FIELDS[] = {
	{.name = "time_h_sec", .offset = 0, .member = &Control::time_h_sec},
	{.name = "time_l_sec", .offset = 4, .member = &Control::time_l_sec},
	{.name = "dwell_mode", .offset = 8, .member = &Control::dwell_mode},
	{.name = "tx_switch", .offset = 12, .member = &Control::tx_switch},
	{.name = "wave_form", .offset = 16, .member = &Control::wave_form},
	{.name = "scan_beam_bgn", .offset = 20, .member = &Control::scan_beam_bgn},
	{.name = "scan_beam_end", .offset = 24, .member = &Control::scan_beam_end},
	{.name = "near_rng_start", .offset = 28, .member = &Control::near_rng_start},
	{.name = "near_rng_end", .offset = 32, .member = &Control::near_rng_end},
	{.name = "far_rng_start", .offset = 36, .member = &Control::far_rng_start},
	{.name = "far_rng_end", .offset = 40, .member = &Control::far_rng_end},
	{.name = "frequency_control_center", .offset = 44, .member = &Control::frequency_control_center},
	{.name = "frequency_control_table_index", .offset = 48,
	 .member = &Control::frequency_control_table_index},
	{.name = "frequency_control_sweep_mode", .offset = 52,
	 .member = &Control::frequency_control_sweep_mode},
	{.name = "frequency_spare", .offset = 56, .member = &Control::frequency_spare},
	{.name = "gps_enable", .offset = 60, .member = &Control::gps_enable},
	{.name = "milp_switch", .offset = 64, .member = &Control::milp_switch},
	{.name = "integ_flg", .offset = 68, .member = &Control::integ_flg},
	{.name = "smc_ctrl", .offset = 72, .member = &Control::smc_ctrl},
	{.name = "hwc_reset", .offset = 76, .member = &Control::hwc_reset},
	{.name = "in_port", .offset = 80, .member = &Control::in_port},
};
// The first byte after the numbers: in_port starts at 80 and takes 4.
inline constexpr size_t CONTROL_TEXT_OFFSET = 84; /* inlocalDottedName */

/* What an acknowledgement must hold in a field of the status it answers. */
enum class AckRule {
	// Holds for 16 of the 18 fields below, crc and both time words among them: an acknowledgement
	// repeats these instead of carrying fresh ones.
	COPY, /* the status's value */
	// The rule of ack_req: a status with 0 there is still answered with 1, so comparing the two
	// records for equality is the wrong test.
	ONE,  /* 1, whatever the status held */
	// The rule of frequency_spare: a status with 7 there is answered with 0.
	ZERO, /* 0, not copied */
};

/* One uint32 field of the status / acknowledgement record. */
struct StatusField {
	const char *name;
	size_t offset;
	uint32_t Status::*member;
	// This member is why the status table has a struct of its own in place of U32Field<Status>.
	AckRule rule;
};

// Many names recur from CONTROL_FIELDS, but at other places: tx_switch is at 12 there and at 32
// here, scan_beam_bgn at 20 there and at 60 here. Take an offset only from the table of the record
// at hand.
inline constexpr StatusField STATUS_FIELDS[] = {
	{.name = "machine_id", .offset = 0, .member = &Status::machine_id, .rule = AckRule::COPY},
	{.name = "crc", .offset = 4, .member = &Status::crc, .rule = AckRule::COPY},
	{.name = "time_hi_sec", .offset = 8, .member = &Status::time_hi_sec, .rule = AckRule::COPY},
	{.name = "time_lo_sec", .offset = 12, .member = &Status::time_lo_sec, .rule = AckRule::COPY},
	{.name = "gps_enable", .offset = 16, .member = &Status::gps_enable, .rule = AckRule::COPY},
	{.name = "ack_req", .offset = 20, .member = &Status::ack_req, .rule = AckRule::ONE},
	{.name = "rdp_state", .offset = 24, .member = &Status::rdp_state, .rule = AckRule::COPY},
	{.name = "smc_ctrl", .offset = 28, .member = &Status::smc_ctrl, .rule = AckRule::COPY},
	{.name = "tx_switch", .offset = 32, .member = &Status::tx_switch, .rule = AckRule::COPY},
	{.name = "dwell_mode", .offset = 36, .member = &Status::dwell_mode, .rule = AckRule::COPY},
	{.name = "wave_form", .offset = 40, .member = &Status::wave_form, .rule = AckRule::COPY},
	{.name = "frequency_control_center", .offset = 44,
	 .member = &Status::frequency_control_center, .rule = AckRule::COPY},
	{.name = "frequency_control_table_index", .offset = 48,
	 .member = &Status::frequency_control_table_index, .rule = AckRule::COPY},
	{.name = "frequency_control_sweep_mode", .offset = 52,
	 .member = &Status::frequency_control_sweep_mode, .rule = AckRule::COPY},
	{.name = "frequency_spare", .offset = 56, .member = &Status::frequency_spare, .rule = AckRule::ZERO},
	{.name = "scan_beam_bgn", .offset = 60, .member = &Status::scan_beam_bgn, .rule = AckRule::COPY},
	{.name = "scan_beam_end", .offset = 64, .member = &Status::scan_beam_end, .rule = AckRule::COPY},
	{.name = "fail_found", .offset = 68, .member = &Status::fail_found, .rule = AckRule::COPY},
};
// 18 fields of 4 bytes end at 72, so a field added above moves this too.
inline constexpr size_t STATUS_TEXT_OFFSET = 72; /* sw_version */

using BitField = U32Field<BitResults>;

// Nine error codes in a row; they carry no AckRule, so the plain field type is enough.
inline constexpr BitField BIT_FIELDS[] = {
	{.name = "transmitter_power_err_code", .offset = 0, .member = &BitResults::transmitter_power_err_code},
	{.name = "receiver_noise_level_err_code", .offset = 4,
	 .member = &BitResults::receiver_noise_level_err_code},
	{.name = "pll1_and_pll2_lock_err_code", .offset = 8, .member = &BitResults::pll1_and_pll2_lock_err_code},
	{.name = "receiver_calibration_err_code", .offset = 12,
	 .member = &BitResults::receiver_calibration_err_code},
	{.name = "power_supply_ready_err_code", .offset = 16, .member = &BitResults::power_supply_ready_err_code},
	{.name = "battery_voltage_err_code", .offset = 20, .member = &BitResults::battery_voltage_err_code},
	{.name = "target_test_err_code", .offset = 24, .member = &BitResults::target_test_err_code},
	{.name = "pc104_test_err_code", .offset = 28, .member = &BitResults::pc104_test_err_code},
	{.name = "timing_card_test_err_code", .offset = 32, .member = &BitResults::timing_card_test_err_code},
};
// Follows the last code directly: 32 + 4.
inline constexpr size_t BIT_SPARE_OFFSET = 36;

} // namespace eltasim::fields

#endif
