/*
 * Readable descriptions of the messages for the simulator's log: one line
 * per message (its code, header and main facts) and, when verbose, a dump
 * of every field.  Reads through ByteReader and shows only the fields that
 * the bytes hold.
 */
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "elta_sim_wire.h"
#include "elta_sim_wire_fields.h"

namespace eltasim {

namespace {

using namespace fields;

/* How a dumped field is read. */
enum class Kind { U8S, U16, U32, I32, F32, TEXT };

/* One field of a record as the dumps show it. */
struct DumpField {
	const char *name;
	// Counts from the start of the record, not of the message: format_field adds the record's
	// base, so one table serves a track at any place in a report.
	size_t offset;
	Kind kind;
	size_t width; /* TEXT only */
};

// One track's fields, 22 values of four bytes each from 0 to 87. describe_body reads db_action by
// its bare offset, 44, so a change of layout here has to be made there too.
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

// Offsets count from the start of the body, as dump_message passes base 0. The table has gaps that
// are not dumped, for example bytes 40 to 127. Its last field ends at 312 + 32 = 344, and
// dump_message checks the body's size before using the table.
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
		// The text ends at its first zero byte and whatever follows is not shown; a field with no
		// zero is shown whole.
		if (c == 0) {
			break;
		}
		// The quote and the backslash are escaped too, so the closing quote and each \x are
		// unambiguous. A newline becomes \x0a and cannot split a log line.
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
			out += static_cast<char>(c);
		} else {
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
	// Enough for any of the numbers. Text does not go through it, since 50 escaped bytes can take
	// 200 characters.
	char buf[64];
	switch (f.kind) {
	case Kind::U8S:
		// The byte is shown as signed: 0xff prints as -1.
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
		// Six significant digits, so 123456.78 shows as 123457; non-finite values print as nan or
		// inf.
		snprintf(buf, sizeof(buf), "%.6g", static_cast<double>(r.f32(base + f.offset)));
		break;
	case Kind::TEXT: {
		std::vector<uint8_t> text(f.width);
		r.bytes(base + f.offset, text);
		return std::string(f.name) + eq + quote_text(text);
	}
	}
	return std::string(f.name) + eq + buf;
}

/* Appends the fields of one record, joined by `sep`. */
void append_fields(std::string &out, ByteReader &r, size_t base, std::span<const DumpField> table,
		   const char *eq, const char *sep)
{
	// The separator goes only between fields, so the caller writes what comes before the first and
	// after the last.
	for (size_t i = 0; i < table.size(); i++) {
		if (i > 0) {
			out += sep;
		}
		out += format_field(r, base, table[i], eq);
	}
}

/* "  name: value" lines of a table of uint32 fields. */
template <class Field, size_t N> void append_u32_lines(std::string &out, ByteReader &r, const Field (&table)[N])
{
	// Works for any table whose entries have a name and an offset; offsets count from the start of
	// the reader's bytes.
	for (const Field &f : table) {
		out += "  " + std::string(f.name) + ": " + std::to_string(r.u32(f.offset)) + "\n";
	}
}

} // namespace

// Returns a string literal, so the caller has nothing to free. Codes not listed give "UNKNOWN",
// and describe_message prints the number beside the name to tell them apart.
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

	// Stays empty for a code without a branch below or a body too short for its layout, so the log
	// line then ends after the header's facts.
	buf[0] = 0;
	if (h.code == MSG_CONTROL && body.size() >= CONTROL_BODY_SIZE) {
		std::array<uint8_t, TEXT_VERSION_SIZE> text{};
		r.bytes(CONTROL_TEXT_OFFSET, text);
		snprintf(buf, sizeof(buf), " udp %s port %" PRIu32, quote_text(text).c_str(), r.u32(80));
	} else if (h.code == MSG_TRACK_REQUEST && body.size() >= TRACK_REQUEST_BODY_SIZE) {
		snprintf(buf, sizeof(buf), " reset %" PRIu32 " db_refresh %" PRIu32, r.u32(0), r.u32(4));
	} else if ((h.code == MSG_SYS_STATUS || h.code == MSG_ACK) && body.size() >= STATUS_BODY_SIZE) {
		// A status and its acknowledgement are read with the same layout: crc at 4, ack_req at 20.
		snprintf(buf, sizeof(buf), " ack_req %" PRIu32 " crc 0x%08" PRIx32, r.u32(20), r.u32(4));
	} else if (h.code == MSG_TRACK_REPORT && body.size() >= 12) {
		uint32_t n = r.u32(8);
		int created = 0, updated = 0, deleted = 0;
		// The count comes from the message and may be wrong, so the loop also stops at MAX_TRACKS
		// and at the last track held whole. A report that claims 50 tracks but holds 2 is counted
		// over 2, while the line still shows n_tracks 50.
		for (size_t i = 0; i < n && i < MAX_TRACKS && 12 + TRACK_SIZE * (i + 1) <= body.size(); i++) {
			uint32_t a = r.u32(12 + TRACK_SIZE * i + 44);
			// Each comparison adds 0 or 1. A track with some other action is counted in none of
			// the three, so they may add up to less than n_tracks.
			created += a == DB_ACTION_CREATE;
			updated += a == DB_ACTION_UPDATE;
			deleted += a == DB_ACTION_DELETE;
		}
		snprintf(buf, sizeof(buf), " n_tracks %" PRIu32 " (create %d update %d delete %d)", n, created,
			 updated, deleted);
	} else if (h.code == MSG_DIGITAL_COMPASS_RESULTS && body.size() >= COMPASS_BODY_SIZE) {
		// Latitude and Longitude, at the same offsets as in COMPASS_DUMP.
		snprintf(buf, sizeof(buf), " lat %.6f lon %.6f", static_cast<double>(r.f32(252)),
			 static_cast<double>(r.f32(256)));
	}
	return buf;
}

std::string describe_message(std::span<const uint8_t> msg)
{
	Header h;
	char buf[160];

	// Without a decoded header there is no code or body to describe, so only the length is given.
	// The subspan below relies on this return.
	if (decode_header(msg, &h) != 0) {
		snprintf(buf, sizeof(buf), "fragment of %zu bytes", msg.size());
		return buf;
	}
	snprintf(buf, sizeof(buf), "%s (0x%08" PRIx32 ") size %" PRIu32 " time %" PRIu32 " ser_num %" PRIu32,
		 code_name(h.code), h.code, h.size, h.time, h.ser_num);
	std::string out = buf;
	// The header's size covers header and body together, so it should equal the bytes at hand. The
	// oversize fault, which writes 1600 over a one-track report, shows both numbers here.
	if (h.size != msg.size()) {
		snprintf(buf, sizeof(buf), " [%zu bytes]", msg.size());
		out += buf;
	}
	return out + describe_body(h, msg.subspan(HEADER_SIZE));
}

// Gives the body's fields only, each line ending in a newline; the header is left to
// describe_message. The result is empty when the header cannot be decoded, the code has no branch,
// or the body is too short.
std::string dump_message(std::span<const uint8_t> msg)
{
	Header h;
	std::string out;

	if (decode_header(msg, &h) != 0) {
		return out;
	}
	std::span<const uint8_t> body = msg.subspan(HEADER_SIZE);
	// Reads from just after the header, so every offset below is a body offset.
	ByteReader r(body);
	if (h.code == MSG_CONTROL && body.size() >= CONTROL_BODY_SIZE) {
		append_u32_lines(out, r, CONTROL_FIELDS);
		// Added by hand because append_u32_lines handles only numbers.
		out += "  inlocalDottedName: " + quote_text(body.subspan(CONTROL_TEXT_OFFSET, TEXT_VERSION_SIZE)) + "\n";
	} else if ((h.code == MSG_SYS_STATUS || h.code == MSG_ACK) && body.size() >= STATUS_BODY_SIZE) {
		append_u32_lines(out, r, STATUS_FIELDS);
		out += "  sw_version: " + quote_text(body.subspan(STATUS_TEXT_OFFSET, TEXT_VERSION_SIZE)) + "\n";
	} else if (h.code == MSG_TRACK_REPORT && body.size() >= 12) {
		uint32_t n = r.u32(8);
		out += "  machine_id: " + std::to_string(r.u32(0)) + "\n  crc: " + std::to_string(r.u32(4)) +
		       "\n  n_tracks: " + std::to_string(n) + "\n";
		// Same three limits as in describe_body. Tracks start after the 12 bytes of machine_id,
		// crc and n_tracks, so track 0 has base 12 and track 1 has base 12 + TRACK_SIZE.
		for (size_t i = 0; i < n && i < MAX_TRACKS && 12 + TRACK_SIZE * (i + 1) <= body.size(); i++) {
			out += "  track[" + std::to_string(i) + "]: ";
			// A whole track goes on one line, as name=value pairs.
			append_fields(out, r, 12 + TRACK_SIZE * i, TRACK_DUMP, "=", " ");
			out += "\n";
		}
	} else if (h.code == MSG_BIT_RESULTS && body.size() >= BIT_BODY_SIZE) {
		append_u32_lines(out, r, BIT_FIELDS);
	} else if (h.code == MSG_DIGITAL_COMPASS_RESULTS && body.size() >= COMPASS_BODY_SIZE) {
		// Indents the first field; the separator indents the others.
		out += "  ";
		append_fields(out, r, 0, COMPASS_DUMP, ": ", "\n  ");
		out += "\n";
	} else if (h.code == MSG_TRACK_REQUEST && body.size() >= TRACK_REQUEST_BODY_SIZE) {
		out += "  reset: " + std::to_string(r.u32(0)) + "\n  db_refresh: " + std::to_string(r.u32(4)) + "\n";
	}
	return out;
}
} // namespace eltasim
