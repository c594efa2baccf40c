/*
 * Encoders, decoders, the acknowledgement check and the readable dumps of
 * the simulator's message records.  Offsets are written out from the format
 * tables; all integers and floats are little-endian, floats IEEE single.
 */
#include "elta_sim_wire.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace eltasim {

namespace {

/* One uint32 field of the control record. */
struct ControlField {
	// Printed as the label in dump_message, so renaming an entry changes the dump text but not the
	// wire format.
	const char *name;
	size_t offset;
	// The pointer to member is applied as c.*f.member, so the wire offset does not depend on where
	// the compiler places the field inside Control.
	uint32_t Control::*member;
};

// One table drives encode_control_msg, decode_control and the control branch of dump_message, so a
// field added here reaches all three. The 21 words fill bytes 0 to 83. describe_body also reads
// in_port by its literal offset 80, so moving that entry means changing it there too.
constexpr ControlField CONTROL_FIELDS[] = {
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
// Follows the 21 words directly: 21 * 4 = 84, and 84 plus 24 text bytes gives the 108 of
// CONTROL_BODY_SIZE.
constexpr size_t CONTROL_TEXT_OFFSET = 84; /* inlocalDottedName */

/* What an acknowledgement must hold in a field of the status it answers. */
enum class AckRule {
	COPY, /* the status's value */
	ONE,  /* 1, whatever the status held */
	ZERO, /* 0, not copied */
};

/* One uint32 field of the status / acknowledgement record. */
struct StatusField {
	const char *name;
	size_t offset;
	uint32_t Status::*member;
	// Read by check_ack alone. The encoders ignore it, so encode_ack_msg writes whatever the
	// caller put into the Status.
	AckRule rule;
};

// Used for both the status and its acknowledgement by the encoder, decode_status, check_ack and
// dump_message. Several names also occur in the control table at other offsets, for example
// tx_switch at 12 there and at 32 here, so entries cannot be copied between the two. The order of
// entries is also the order in which check_ack reports names.
constexpr StatusField STATUS_FIELDS[] = {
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
// 18 words of 4 bytes end at 72, and the 24 text bytes then end at 96, which is STATUS_BODY_SIZE.
constexpr size_t STATUS_TEXT_OFFSET = 72; /* sw_version */

/* One uint32 field of the built-in-test record. */
struct BitField {
	const char *name;
	size_t offset;
	uint32_t BitResults::*member;
};

constexpr BitField BIT_FIELDS[] = {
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
// Nine error codes take 36 bytes and the seven spare words 28 more, which makes the 64 of
// BIT_BODY_SIZE. The spare words are an array, so they are handled by a loop instead of table
// entries.
constexpr size_t BIT_SPARE_OFFSET = 36;

/* How a dumped field is read. */
enum class Kind { U8S, U16, U32, I32, F32, TEXT };

/* One field of a record as the dumps show it. */
struct DumpField {
	const char *name;
	size_t offset;
	// Selects the reader call and the print format in format_field, and through them how many
	// bytes are read at the offset.
	Kind kind;
	size_t width; /* TEXT only */
};

// Offsets count from the start of a track, not of the body; append_fields adds the base. The same
// layout is spelled out in put_track and decode_track, so a change of offset or type has to be
// made in all three places.
constexpr DumpField TRACK_DUMP[] = {
	{.name = "id_target", .offset = 0, .kind = Kind::U32, .width = 0},
	{.name = "creation_time", .offset = 4, .kind = Kind::U32, .width = 0},
	{.name = "time", .offset = 8, .kind = Kind::U32, .width = 0},
	{.name = "x_position", .offset = 12, .kind = Kind::F32, .width = 0},
	{.name = "y_position", .offset = 16, .kind = Kind::F32, .width = 0},
	{.name = "x_velocity", .offset = 20, .kind = Kind::F32, .width = 0},
	{.name = "y_velocity", .offset = 24, .kind = Kind::F32, .width = 0},
	{.name = "x_position_acuracy", .offset = 28, .kind = Kind::F32, .width = 0},
	{.name = "y_position_acuracy", .offset = 32, .kind = Kind::F32, .width = 0},
	{.name = "x_velocity_acuracy", .offset = 36, .kind = Kind::F32, .width = 0},
	{.name = "y_velocity_acuracy", .offset = 40, .kind = Kind::F32, .width = 0},
	{.name = "db_action", .offset = 44, .kind = Kind::U32, .width = 0},
	{.name = "db_state", .offset = 48, .kind = Kind::U32, .width = 0},
	{.name = "type", .offset = 52, .kind = Kind::U32, .width = 0},
	{.name = "type_confidence", .offset = 56, .kind = Kind::U32, .width = 0},
	{.name = "association", .offset = 60, .kind = Kind::U32, .width = 0},
	{.name = "kinship", .offset = 64, .kind = Kind::U32, .width = 0},
	{.name = "SNR_mean", .offset = 68, .kind = Kind::F32, .width = 0},
	{.name = "SNR_var", .offset = 72, .kind = Kind::F32, .width = 0},
	{.name = "consistency", .offset = 76, .kind = Kind::I32, .width = 0},
	{.name = "trg_type", .offset = 80, .kind = Kind::U32, .width = 0},
	{.name = "ATR_confidency", .offset = 84, .kind = Kind::F32, .width = 0},
};

// Offsets count from the start of the body and must agree with the literals in encode_compass_msg.
// The gaps between entries, such as bytes 0 to 31 and 40 to 127, are bytes the encoder leaves at
// zero, and they are not shown.
constexpr DumpField COMPASS_DUMP[] = {
	{.name = "pitch_deg", .offset = 32, .kind = Kind::F32, .width = 0},
	{.name = "roll_deg", .offset = 36, .kind = Kind::F32, .width = 0},
	{.name = "gps_rcvr_status_code", .offset = 128, .kind = Kind::U8S, .width = 0},
	{.name = "gps_rcvr_error_code", .offset = 129, .kind = Kind::U8S, .width = 0},
	{.name = "gps_rcvr_status_description", .offset = 132, .kind = Kind::TEXT, .width = 50},
	{.name = "gps_rcvr_error_description", .offset = 182, .kind = Kind::TEXT, .width = 50},
	{.name = "heading_true", .offset = 236, .kind = Kind::F32, .width = 0},
	{.name = "heading_magnetic", .offset = 240, .kind = Kind::F32, .width = 0},
	{.name = "magnetic_variation", .offset = 244, .kind = Kind::I32, .width = 0},
	{.name = "Latitude", .offset = 252, .kind = Kind::F32, .width = 0},
	{.name = "Longitude", .offset = 256, .kind = Kind::F32, .width = 0},
	{.name = "Altitude", .offset = 260, .kind = Kind::F32, .width = 0},
	{.name = "gps_exist", .offset = 264, .kind = Kind::U32, .width = 0},
	{.name = "dc_exist", .offset = 268, .kind = Kind::U32, .width = 0},
	{.name = "Day", .offset = 272, .kind = Kind::U16, .width = 0},
	{.name = "temperature", .offset = 284, .kind = Kind::I32, .width = 0},
	{.name = "mounting_configuration", .offset = 304, .kind = Kind::I32, .width = 0},
	{.name = "field_is_valid", .offset = 312, .kind = Kind::TEXT, .width = 32},
};

/* Bytes of a text field, printable characters as they are, others as \xNN. */
std::string quote_text(std::span<const uint8_t> field)
{
	std::string out = "\"";
	for (uint8_t c : field) {
		if (c == 0) {
			break;
		}
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
			out += static_cast<char>(c);
		} else {
			// An escape is four characters and the terminator, so eight bytes are enough.
			char esc[8];
			snprintf(esc, sizeof(esc), "\\x%02x", c);
			out += esc;
		}
	}
	out += "\"";
	return out;
}

/* "name" `eq` "value" for one dumped field. */
std::string format_field(ByteReader &r, size_t base, const DumpField &f, const char *eq)
{
	// Holds the numeric kinds. It has no initial value, so a new Kind needs its own case here
	// before the common return uses the buffer.
	char buf[64];
	switch (f.kind) {
	case Kind::U8S:
		// The byte is reinterpreted as signed, so 0xFF prints as -1, matching the int8_t members
		// of Compass.
		snprintf(buf, sizeof(buf), "%d", static_cast<int8_t>(r.u8(base + f.offset)));
		break;
	case Kind::U16:
		snprintf(buf, sizeof(buf), "%u", r.u16(base + f.offset));
		break;
	case Kind::U32:
		snprintf(buf, sizeof(buf), "%" PRIu32, r.u32(base + f.offset));
		break;
	case Kind::I32:
		snprintf(buf, sizeof(buf), "%" PRId32, r.i32(base + f.offset));
		break;
	case Kind::F32:
		snprintf(buf, sizeof(buf), "%.6g", static_cast<double>(r.f32(base + f.offset)));
		break;
	case Kind::TEXT: {
		// If the field lies outside the buffer, the reader fills this vector with zero bytes and
		// the field prints as an empty quoted string.
		std::vector<uint8_t> text(f.width);
		r.bytes(base + f.offset, text);
		// Returns without going through buf, because a 50-byte field with all bytes escaped needs
		// 200 characters and would not fit in 64.
		return std::string(f.name) + eq + quote_text(text);
	}
	}
	return std::string(f.name) + eq + buf;
}

/* Appends the fields of one record, joined by `sep`. */
void append_fields(std::string &out, ByteReader &r, size_t base, std::span<const DumpField> table,
		   const char *eq, const char *sep)
{
	for (size_t i = 0; i < table.size(); i++) {
		// The separator goes between fields, not after the last one, so the callers add the final
		// newline themselves.
		if (i > 0) {
			out += sep;
		}
		out += format_field(r, base, table[i], eq);
	}
}

} // namespace

// Every put method that stores bytes asks here first, so a write that does not fit changes nothing
// at all instead of being cut short. The failure sticks: nothing sets ok_ back to true, so an
// encoder can do all its writes and test ok() once at the end.
bool ByteWriter::fits(size_t off, size_t n)
{
	// The first test keeps the subtraction from wrapping below zero, and comparing with the space
	// left avoids off + n, which could overflow. With 8 bytes, offset 6 and length 4, the space
	// left is 2 and the write is refused. An offset equal to the size passes when n is 0, which
	// encode_message needs for an empty body.
	if (off > buf_.size() || n > buf_.size() - off) {
		ok_ = false;
		return false;
	}
	return true;
}

void ByteWriter::put_u8(size_t off, uint8_t v)
{
	if (!fits(off, 1)) {
		return;
	}
	buf_[off] = v;
}

void ByteWriter::put_u16(size_t off, uint16_t v)
{
	if (!fits(off, 2)) {
		return;
	}
	buf_[off] = static_cast<uint8_t>(v);
	buf_[off + 1] = static_cast<uint8_t>(v >> 8);
}

void ByteWriter::put_u32(size_t off, uint32_t v)
{
	if (!fits(off, 4)) {
		return;
	}
	// The lowest byte goes first whatever the host's byte order: 0xCEF00011 is stored as 11 00 F0
	// CE.
	for (size_t i = 0; i < 4; i++) {
		buf_[off + i] = static_cast<uint8_t>(v >> (8 * i));
	}
}

void ByteWriter::put_f32(size_t off, float v)
{
	// Moves the bit pattern, not the numeric value, so 1.0 goes out as 0x3F800000, in bytes 00 00
	// 80 3F. A plain conversion to uint32_t would drop the fraction.
	put_u32(off, std::bit_cast<uint32_t>(v));
}

void ByteWriter::put_bytes(size_t off, std::span<const uint8_t> bytes)
{
	if (!fits(off, bytes.size())) {
		return;
	}
	std::copy(bytes.begin(), bytes.end(), buf_.begin() + static_cast<ptrdiff_t>(off));
}

void ByteWriter::put_text(size_t off, size_t width, std::string_view text)
{
	// Checks the full width, not the text's length, because the padding is written too. A short
	// text therefore still fails if its field would cross the end of the buffer.
	if (!fits(off, width)) {
		return;
	}
	for (size_t i = 0; i < width; i++) {
		buf_[off + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
	}
}

bool ByteReader::fits(size_t off, size_t n)
{
	// Same overflow-free test as in ByteWriter, and the failure sticks here too. A returned 0 may
	// be real data or a failed read, and ok() is what tells them apart.
	if (off > buf_.size() || n > buf_.size() - off) {
		ok_ = false;
		return false;
	}
	return true;
}

uint8_t ByteReader::u8(size_t off)
{
	if (!fits(off, 1)) {
		return 0;
	}
	return buf_[off];
}

uint16_t ByteReader::u16(size_t off)
{
	if (!fits(off, 2)) {
		return 0;
	}
	// Both bytes are promoted to int before the shift, so the upper byte is not lost; the cast
	// narrows the result back to 16 bits.
	return static_cast<uint16_t>(buf_[off] | (buf_[off + 1] << 8));
}

uint32_t ByteReader::u32(size_t off)
{
	if (!fits(off, 4)) {
		return 0;
	}
	uint32_t v = 0;
	for (size_t i = 0; i < 4; i++) {
		// The cast has to come before the shift. Without it the byte would be promoted to a signed
		// int, and a top byte of 0x80 or more, such as the CE of the message codes, would not fit
		// once shifted by 24.
		v |= static_cast<uint32_t>(buf_[off + i]) << (8 * i);
	}
	return v;
}

float ByteReader::f32(size_t off)
{
	return std::bit_cast<float>(u32(off));
}

void ByteReader::bytes(size_t off, std::span<uint8_t> out)
{
	if (!fits(off, out.size())) {
		// Clears the caller's bytes so that a failed read cannot leave old contents that look like
		// data.
		std::fill(out.begin(), out.end(), 0);
		return;
	}
	std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(off), out.size(), out.begin());
}

Bytes encode_message(uint32_t code, uint32_t time, uint32_t ser_num, std::span<const uint8_t> body)
{
	// The vector gets its final length before the writer is built, because the writer holds a span
	// over its storage. Resizing msg while w is in use would leave that span dangling.
	Bytes msg(HEADER_SIZE + body.size());
	ByteWriter w(msg);

	w.put_u32(0, code);
	// Counts the header, so an empty body gives 16 and a status gives 16 + 96 = 112.
	w.put_u32(4, static_cast<uint32_t>(msg.size()));
	w.put_u32(8, time);
	w.put_u32(12, ser_num);
	w.put_bytes(HEADER_SIZE, body);
	return msg;
}

void set_header_size(Bytes &msg, uint32_t size)
{
	ByteWriter w(msg);

	// Changes four bytes and leaves the message's real length alone, which is how a size that
	// disagrees with the bytes is made. A message shorter than 8 bytes stays as it was, and no
	// error is reported.
	w.put_u32(4, size);
}

Bytes encode_control_msg(uint32_t time, uint32_t ser_num, const Control &c)
{
	std::array<uint8_t, CONTROL_BODY_SIZE> body{};
	ByteWriter w(body);

	for (const ControlField &f : CONTROL_FIELDS) {
		w.put_u32(f.offset, c.*f.member);
	}
	w.put_bytes(CONTROL_TEXT_OFFSET, c.inlocalDottedName);
	// Trips if a table entry or the text reaches past the 108 bytes. The empty result cannot be
	// mistaken for a message, since a real one holds at least its 16 header bytes.
	if (!w.ok()) {
		return {};
	}
	return encode_message(MSG_CONTROL, time, ser_num, body);
}

Bytes encode_track_request_msg(uint32_t time, uint32_t ser_num, const TrackRequest &r)
{
	std::array<uint8_t, TRACK_REQUEST_BODY_SIZE> body{};
	ByteWriter w(body);

	w.put_u32(0, r.reset);
	w.put_u32(4, r.db_refresh);
	return encode_message(MSG_TRACK_REQUEST, time, ser_num, body);
}

/* The status record's 96 bytes; shared by the status and the acknowledgement. */
static std::array<uint8_t, STATUS_BODY_SIZE> encode_status_body(const Status &s)
{
	std::array<uint8_t, STATUS_BODY_SIZE> body{};
	ByteWriter w(body);

	for (const StatusField &f : STATUS_FIELDS) {
		w.put_u32(f.offset, s.*f.member);
	}
	w.put_bytes(STATUS_TEXT_OFFSET, s.sw_version);
	return body;
}

Bytes encode_status_msg(uint32_t time, uint32_t ser_num, const Status &s)
{
	return encode_message(MSG_SYS_STATUS, time, ser_num, encode_status_body(s));
}

Bytes encode_ack_msg(uint32_t time, uint32_t ser_num, const Status &s)
{
	return encode_message(MSG_ACK, time, ser_num, encode_status_body(s));
}

/* One 88-byte track at `off`. */
static void put_track(ByteWriter &w, size_t off, const Track &t)
{
	w.put_u32(off + 0, t.id_target);
	w.put_u32(off + 4, t.creation_time);
	w.put_u32(off + 8, t.time);
	w.put_f32(off + 12, t.x_position);
	w.put_f32(off + 16, t.y_position);
	w.put_f32(off + 20, t.x_velocity);
	w.put_f32(off + 24, t.y_velocity);
	w.put_f32(off + 28, t.x_position_acuracy);
	w.put_f32(off + 32, t.y_position_acuracy);
	w.put_f32(off + 36, t.x_velocity_acuracy);
	w.put_f32(off + 40, t.y_velocity_acuracy);
	w.put_u32(off + 44, t.db_action);
	w.put_u32(off + 48, t.db_state);
	w.put_u32(off + 52, t.type);
	w.put_u32(off + 56, t.type_confidence);
	w.put_u32(off + 60, t.association);
	w.put_u32(off + 64, t.kinship);
	w.put_f32(off + 68, t.SNR_mean);
	w.put_f32(off + 72, t.SNR_var);
	w.put_i32(off + 76, t.consistency);
	w.put_u32(off + 80, t.trg_type);
	w.put_f32(off + 84, t.ATR_confidency);
}

Bytes encode_track_report_msg(uint32_t time, uint32_t ser_num, const TrackReport &r)
{
	std::array<uint8_t, TRACK_REPORT_BODY_SIZE> body{};
	ByteWriter w(body);

	// Ten tracks end exactly at 12 + 88 * 10 = 892, the size of the body, so an eleventh has no
	// room.
	if (r.tracks.size() > MAX_TRACKS) {
		return {};
	}
	w.put_u32(0, r.machine_id);
	w.put_u32(4, r.crc);
	// Taken from the caller, not from tracks.size(). Slots without a track stay zero from the
	// initialiser, and the body is sent at its full 892 bytes even for a report with no tracks.
	w.put_u32(8, r.n_tracks);
	for (size_t i = 0; i < r.tracks.size(); i++) {
		put_track(w, 12 + TRACK_SIZE * i, r.tracks[i]);
	}
	if (!w.ok()) {
		return {};
	}
	return encode_message(MSG_TRACK_REPORT, time, ser_num, body);
}

Bytes encode_bit_results_msg(uint32_t time, uint32_t ser_num, const BitResults &b)
{
	std::array<uint8_t, BIT_BODY_SIZE> body{};
	ByteWriter w(body);

	for (const BitField &f : BIT_FIELDS) {
		w.put_u32(f.offset, b.*f.member);
	}
	for (size_t i = 0; i < b.spare.size(); i++) {
		// The seven words land at 36, 40 and so on up to 60, the last one ending at the body's 64
		// bytes.
		w.put_u32(BIT_SPARE_OFFSET + 4 * i, b.spare[i]);
	}
	if (!w.ok()) {
		return {};
	}
	return encode_message(MSG_BIT_RESULTS, time, ser_num, body);
}

Bytes encode_compass_msg(uint32_t time, uint32_t ser_num, const Compass &c)
{
	// The initialiser matters here: the writes below skip many ranges, and those bytes go out as
	// the zeros set on this line.
	std::array<uint8_t, COMPASS_BODY_SIZE> body{};
	ByteWriter w(body);

	w.put_f32(32, c.pitch_deg);
	w.put_f32(36, c.roll_deg);
	// The cast keeps the bits, so -1 is stored as 0xFF and comes back as -1 in format_field.
	w.put_u8(128, static_cast<uint8_t>(c.gps_rcvr_status_code));
	w.put_u8(129, static_cast<uint8_t>(c.gps_rcvr_error_code));
	// The two descriptions adjoin: 132 + 50 = 182. A longer text is cut at 50 bytes, so it cannot
	// run into the next field.
	w.put_text(132, 50, c.gps_rcvr_status_description);
	w.put_text(182, 50, c.gps_rcvr_error_description);
	w.put_f32(236, c.heading_true);
	w.put_f32(240, c.heading_magnetic);
	w.put_i32(244, c.magnetic_variation);
	w.put_f32(252, c.latitude);
	w.put_f32(256, c.longitude);
	w.put_f32(260, c.altitude);
	w.put_u32(264, c.gps_exist);
	w.put_u32(268, c.dc_exist);
	w.put_u16(272, c.day);
	w.put_i32(284, c.temperature);
	w.put_i32(304, c.mounting_configuration);
	w.put_text(312, 32, c.field_is_valid);
	if (!w.ok()) {
		return {};
	}
	return encode_message(MSG_DIGITAL_COMPASS_RESULTS, time, ser_num, body);
}

int decode_header(std::span<const uint8_t> msg, Header *hdr)
{
	ByteReader r(msg);

	// Returns before touching hdr, so on -1 the caller's Header keeps its earlier values. The size
	// field is copied as claimed and is not compared with msg.size(); describe_message makes that
	// comparison for its output.
	if (msg.size() < HEADER_SIZE) {
		return -1;
	}
	hdr->code = r.u32(0);
	hdr->size = r.u32(4);
	hdr->time = r.u32(8);
	hdr->ser_num = r.u32(12);
	return 0;
}

int decode_control(std::span<const uint8_t> body, Control *c)
{
	ByteReader r(body);

	// Checks a minimum, so a longer body is accepted and its extra bytes are ignored. The other
	// record decoders treat length the same way.
	if (body.size() < CONTROL_BODY_SIZE) {
		return -1;
	}
	for (const ControlField &f : CONTROL_FIELDS) {
		c->*f.member = r.u32(f.offset);
	}
	r.bytes(CONTROL_TEXT_OFFSET, c->inlocalDottedName);
	// The length test above already covers the present table. This result would turn to -1 if an
	// entry were given an offset outside the body.
	return r.ok() ? 0 : -1;
}

int decode_track_request(std::span<const uint8_t> body, TrackRequest *t)
{
	ByteReader r(body);

	if (body.size() < TRACK_REQUEST_BODY_SIZE) {
		return -1;
	}
	t->reset = r.u32(0);
	t->db_refresh = r.u32(4);
	return 0;
}

int decode_status(std::span<const uint8_t> body, Status *s)
{
	ByteReader r(body);

	if (body.size() < STATUS_BODY_SIZE) {
		return -1;
	}
	for (const StatusField &f : STATUS_FIELDS) {
		s->*f.member = r.u32(f.offset);
	}
	r.bytes(STATUS_TEXT_OFFSET, s->sw_version);
	return r.ok() ? 0 : -1;
}

int decode_track(std::span<const uint8_t> bytes, Track *t)
{
	ByteReader r(bytes);

	if (bytes.size() < TRACK_SIZE) {
		return -1;
	}
	t->id_target = r.u32(0);
	t->creation_time = r.u32(4);
	t->time = r.u32(8);
	t->x_position = r.f32(12);
	t->y_position = r.f32(16);
	t->x_velocity = r.f32(20);
	t->y_velocity = r.f32(24);
	t->x_position_acuracy = r.f32(28);
	t->y_position_acuracy = r.f32(32);
	t->x_velocity_acuracy = r.f32(36);
	t->y_velocity_acuracy = r.f32(40);
	t->db_action = r.u32(44);
	t->db_state = r.u32(48);
	t->type = r.u32(52);
	t->type_confidence = r.u32(56);
	t->association = r.u32(60);
	t->kinship = r.u32(64);
	t->SNR_mean = r.f32(68);
	t->SNR_var = r.f32(72);
	t->consistency = r.i32(76);
	t->trg_type = r.u32(80);
	t->ATR_confidency = r.f32(84);
	return r.ok() ? 0 : -1;
}

int decode_track_report(std::span<const uint8_t> body, TrackReport *rep)
{
	ByteReader r(body);

	// The three leading words must be present before the track count can be read.
	if (body.size() < 12) {
		return -1;
	}
	rep->machine_id = r.u32(0);
	rep->crc = r.u32(4);
	rep->n_tracks = r.u32(8);
	// The claimed count is capped before it is used for sizes, so a huge n_tracks cannot cause a
	// huge allocation. rep->n_tracks keeps the claimed value and may therefore differ from
	// tracks.size(): a claim of 12 with a full body gives 12 and ten tracks.
	size_t n = rep->n_tracks < MAX_TRACKS ? rep->n_tracks : MAX_TRACKS;
	// Two tracks need 12 + 88 * 2 = 188 bytes, so a 187-byte body is refused. By then the three
	// leading fields of rep are already overwritten, while its tracks are still the old ones.
	if (static_cast<int64_t>(body.size()) < static_cast<int64_t>(12 + TRACK_SIZE * n)) {
		return -1;
	}
	// Replaces tracks left from an earlier decode, so a reused TrackReport does not keep stale
	// entries.
	rep->tracks.assign(n, Track{});
	for (size_t i = 0; i < n; i++) {
		// subspan requires its range to lie inside the body, which the length test above has
		// established for all n tracks.
		if (decode_track(body.subspan(12 + TRACK_SIZE * i, TRACK_SIZE), &rep->tracks[i]) != 0) {
			return -1;
		}
	}
	return 0;
}

int decode_bit_results(std::span<const uint8_t> body, BitResults *b)
{
	ByteReader r(body);

	if (body.size() < BIT_BODY_SIZE) {
		return -1;
	}
	for (const BitField &f : BIT_FIELDS) {
		b->*f.member = r.u32(f.offset);
	}
	for (size_t i = 0; i < b->spare.size(); i++) {
		b->spare[i] = r.u32(BIT_SPARE_OFFSET + 4 * i);
	}
	return r.ok() ? 0 : -1;
}

int decode_compass_position(std::span<const uint8_t> body, float *lat, float *lon, float *alt)
{
	ByteReader r(body);

	// Asks for the whole 344-byte record although the last float read ends at 264, so a truncated
	// report is refused and the three outputs stay untouched.
	if (body.size() < COMPASS_BODY_SIZE) {
		return -1;
	}
	*lat = r.f32(252);
	*lon = r.f32(256);
	*alt = r.f32(260);
	return 0;
}

// Gives the raw bytes without quotes or escapes, unlike quote_text, so the result suits use as a
// value more than printing.
std::string text_field(std::span<const uint8_t> field)
{
	std::string s;
	for (uint8_t c : field) {
		if (c == 0) {
			break;
		}
		s += static_cast<char>(c);
	}
	return s;
}

std::vector<std::string> check_ack(const Header &status_hdr, const Status &status,
				   const Header &ack_hdr, const Status &ack)
{
	// Faults are collected without stopping at the first, so one call names all mismatches: header
	// fields first, then table fields in order, then the text.
	std::vector<std::string> bad;

	if (ack_hdr.code != MSG_ACK) {
		bad.emplace_back("code");
	}
	// Tests the size the header claims, 16 + 96 = 112. The number of bytes that really arrived is
	// not known here.
	if (ack_hdr.size != HEADER_SIZE + STATUS_BODY_SIZE) {
		bad.emplace_back("size");
	}
	if (ack_hdr.ser_num != status_hdr.ser_num) {
		bad.emplace_back("ser_num");
	}
	if (ack_hdr.time != status_hdr.time) {
		bad.emplace_back("time");
	}
	for (const StatusField &f : STATUS_FIELDS) {
		uint32_t want = status.*f.member;
		// COPY keeps the status's own value. For ONE the status does not matter: if it was sent
		// with ack_req 0, an acknowledgement that copies the 0 is still reported as wrong.
		if (f.rule == AckRule::ONE) {
			want = 1;
		} else if (f.rule == AckRule::ZERO) {
			want = 0;
		}
		if (ack.*f.member != want) {
			bad.emplace_back(f.name);
		}
	}
	// Compares all 24 bytes, including those after the first zero. Two texts that look the same in
	// a dump can therefore still differ here.
	if (ack.sw_version != status.sw_version) {
		bad.emplace_back("sw_version");
	}
	return bad;
}

const char *code_name(uint32_t code)
{
	switch (code) {
	case MSG_CONTROL:
		return "CONTROL";
	case MSG_RSP_SPS_ZONES:
		return "RSP_SPS_ZONES";
	case MSG_TRACK_REQUEST:
		return "TRACK_REQUEST";
	case MSG_BIT_REQUEST:
		return "BIT_REQUEST";
	case MSG_SHUTDOWN:
		return "SHUTDOWN";
	case MSG_ACK:
		return "ACK";
	case MSG_DIGITAL_COMPASS_REQUEST:
		return "DIGITAL_COMPASS_REQUEST";
	case MSG_SYS_STATUS:
		return "SYS_STATUS";
	case MSG_RSP_DTCT_RPRT:
		return "RSP_DTCT_RPRT";
	case MSG_BIT_RESULTS:
		return "BIT_RESULTS";
	case MSG_DIGITAL_COMPASS_RESULTS:
		return "DIGITAL_COMPASS_RESULTS";
	case MSG_TRACK_REPORT:
		return "TRACK_REPORT";
	}
	return "UNKNOWN";
}

/* The main facts of a body, for the one-line description. */
static std::string describe_body(const Header &h, std::span<const uint8_t> body)
{
	char buf[160];
	ByteReader r(body);

	// Leaves an empty string for codes without a branch below and for bodies too short for their
	// record, so the caller can append the result unconditionally.
	buf[0] = 0;
	if (h.code == MSG_CONTROL && body.size() >= CONTROL_BODY_SIZE) {
		std::array<uint8_t, TEXT_VERSION_SIZE> text{};
		r.bytes(CONTROL_TEXT_OFFSET, text);
		// With all 24 bytes escaped the quoted text takes 98 characters, so with the labels and a
		// ten-digit port the line still fits in 160.
		snprintf(buf, sizeof(buf), " udp %s port %" PRIu32, quote_text(text).c_str(), r.u32(80));
	} else if (h.code == MSG_TRACK_REQUEST && body.size() >= TRACK_REQUEST_BODY_SIZE) {
		snprintf(buf, sizeof(buf), " reset %" PRIu32 " db_refresh %" PRIu32, r.u32(0), r.u32(4));
	} else if ((h.code == MSG_SYS_STATUS || h.code == MSG_ACK) && body.size() >= STATUS_BODY_SIZE) {
		// Offsets 20 and 4 are the ack_req and crc entries of STATUS_FIELDS and have to follow any
		// change there.
		snprintf(buf, sizeof(buf), " ack_req %" PRIu32 " crc 0x%08" PRIx32, r.u32(20), r.u32(4));
	} else if (h.code == MSG_TRACK_REPORT && body.size() >= 12) {
		uint32_t n = r.u32(8);
		int created = 0, updated = 0, deleted = 0;
		// Stops at the claimed count, at ten, or at the last track wholly inside the body,
		// whichever comes first. A 200-byte body claiming 3 tracks yields two, as the third would
		// end at 276. The printed n_tracks is still the claimed 3, so the counts may add up to
		// less.
		for (size_t i = 0; i < n && i < MAX_TRACKS && 12 + TRACK_SIZE * (i + 1) <= body.size(); i++) {
			// 44 is the offset of db_action within a track, so for the second track the read is at
			// 12 + 88 + 44 = 144.
			uint32_t a = r.u32(12 + TRACK_SIZE * i + 44);
			// A comparison adds 1 or 0. DB_ACTION_NONE and unknown values enter none of the three
			// counts.
			created += a == DB_ACTION_CREATE;
			updated += a == DB_ACTION_UPDATE;
			deleted += a == DB_ACTION_DELETE;
		}
		snprintf(buf, sizeof(buf), " n_tracks %" PRIu32 " (create %d update %d delete %d)", n, created,
			 updated, deleted);
	} else if (h.code == MSG_DIGITAL_COMPASS_RESULTS && body.size() >= COMPASS_BODY_SIZE) {
		snprintf(buf, sizeof(buf), " lat %.6f lon %.6f", static_cast<double>(r.f32(252)),
			 static_cast<double>(r.f32(256)));
	}
	return buf;
}

std::string describe_message(std::span<const uint8_t> msg)
{
	Header h;
	char buf[160];

	if (decode_header(msg, &h) != 0) {
		snprintf(buf, sizeof(buf), "fragment of %zu bytes", msg.size());
		return buf;
	}
	snprintf(buf, sizeof(buf), "%s (0x%08" PRIx32 ") size %" PRIu32 " time %" PRIu32 " ser_num %" PRIu32,
		 code_name(h.code), h.code, h.size, h.time, h.ser_num);
	std::string out = buf;
	// Shows the real length when the header disagrees with it, as after set_header_size or when a
	// datagram was cut.
	if (h.size != msg.size()) {
		snprintf(buf, sizeof(buf), " [%zu bytes]", msg.size());
		out += buf;
	}
	// The successful decode_header guarantees at least 16 bytes, which subspan requires; a bare
	// header gives an empty body.
	return out + describe_body(h, msg.subspan(HEADER_SIZE));
}

// Returns an empty string for a fragment, for a code without a branch, or for a body shorter than
// its record. Unlike decode_track_report, a track report with missing tracks is still dumped as
// far as it goes.
std::string dump_message(std::span<const uint8_t> msg)
{
	Header h;
	std::string out;

	if (decode_header(msg, &h) != 0) {
		return out;
	}
	std::span<const uint8_t> body = msg.subspan(HEADER_SIZE);
	ByteReader r(body);
	if (h.code == MSG_CONTROL && body.size() >= CONTROL_BODY_SIZE) {
		for (const ControlField &f : CONTROL_FIELDS) {
			out += "  " + std::string(f.name) + ": " + std::to_string(r.u32(f.offset)) + "\n";
		}
		out += "  inlocalDottedName: " + quote_text(body.subspan(CONTROL_TEXT_OFFSET, TEXT_VERSION_SIZE)) + "\n";
	} else if ((h.code == MSG_SYS_STATUS || h.code == MSG_ACK) && body.size() >= STATUS_BODY_SIZE) {
		for (const StatusField &f : STATUS_FIELDS) {
			out += "  " + std::string(f.name) + ": " + std::to_string(r.u32(f.offset)) + "\n";
		}
		out += "  sw_version: " + quote_text(body.subspan(STATUS_TEXT_OFFSET, TEXT_VERSION_SIZE)) + "\n";
	} else if (h.code == MSG_TRACK_REPORT && body.size() >= 12) {
		uint32_t n = r.u32(8);
		out += "  machine_id: " + std::to_string(r.u32(0)) + "\n  crc: " + std::to_string(r.u32(4)) +
		       "\n  n_tracks: " + std::to_string(n) + "\n";
		// Same bounds as in describe_body, so both show the same tracks and a false n_tracks
		// cannot lead to reads past the body.
		for (size_t i = 0; i < n && i < MAX_TRACKS && 12 + TRACK_SIZE * (i + 1) <= body.size(); i++) {
			out += "  track[" + std::to_string(i) + "]: ";
			// The base moves the table's track-relative offsets to track i, and the fields of one
			// track share a single line as name=value.
			append_fields(out, r, 12 + TRACK_SIZE * i, TRACK_DUMP, "=", " ");
			out += "\n";
		}
	} else if (h.code == MSG_BIT_RESULTS && body.size() >= BIT_BODY_SIZE) {
		for (const BitField &f : BIT_FIELDS) {
			out += "  " + std::string(f.name) + ": " + std::to_string(r.u32(f.offset)) + "\n";
		}
	} else if (h.code == MSG_DIGITAL_COMPASS_RESULTS && body.size() >= COMPASS_BODY_SIZE) {
		// The separator carries the indent for later lines, so the first line needs its own here
		// and the last its newline below.
		out += "  ";
		append_fields(out, r, 0, COMPASS_DUMP, ": ", "\n  ");
		out += "\n";
	} else if (h.code == MSG_TRACK_REQUEST && body.size() >= TRACK_REQUEST_BODY_SIZE) {
		out += "  reset: " + std::to_string(r.u32(0)) + "\n  db_refresh: " + std::to_string(r.u32(4)) + "\n";
	}
	return out;
}

} // namespace eltasim
