/*
 * Encoders, decoders and the acknowledgement check of the simulator's
 * message records (their readable dumps are in elta_sim_dump.cc).  Offsets
 * are written out from the format tables; all integers and floats are
 * little-endian, floats IEEE single.
 */
#include "elta_sim_wire.h"
#include "elta_sim_wire_fields.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace eltasim {

using namespace fields;

namespace {

/* Writes the uint32 fields of a record that a field table names. */
template <class Field, size_t N, class Record> void put_fields(ByteWriter &w, const Field (&table)[N], const Record &rec)
{
	// Each table entry pairs a byte offset with a member pointer. Since put_fields and get_fields
	// walk the same kind of table, encoder and decoder take a field's position from one place.
	for (const Field &f : table) {
		w.put_u32(f.offset, rec.*f.member);
	}
}

/* Reads the uint32 fields of a record that a field table names. */
template <class Field, size_t N, class Record> void get_fields(ByteReader &r, const Field (&table)[N], Record *rec)
{
	for (const Field &f : table) {
		rec->*f.member = r.u32(f.offset);
	}
}

} // namespace

bool ByteWriter::fits(size_t off, size_t n)
{
	// The order of the tests matters: once off is known to be within the buffer, size minus off
	// cannot wrap, whereas off + n could overflow for huge values. With 8 bytes, off 6 and n 4, 4
	// exceeds the 2 left and the write is refused; off 8 with n 0 passes.
	if (off > buf_.size() || n > buf_.size() - off) {
		// Nothing sets ok_ back to true, so an encoder can issue all its writes and test ok() once
		// at the end.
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
	// Both bytes are checked before the first is stored, so a refused value is never half written.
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
	for (size_t i = 0; i < 4; i++) {
		buf_[off + i] = static_cast<uint8_t>(v >> (8 * i));
	}
}

void ByteWriter::put_f32(size_t off, float v)
{
	// The bit pattern is kept, not the numeric value converted: 1.0 becomes 0x3F800000 and is
	// stored as 00 00 80 3F.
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
	// The full width must fit even when the text is shorter, because the padding is written too.
	if (!fits(off, width)) {
		return;
	}
	// Running to width rather than to the text's length clears old bytes behind a short text. With
	// width 4, "ab" gives 61 62 00 00, while "abcde" gives "abcd" and no terminator.
	for (size_t i = 0; i < width; i++) {
		buf_[off + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
	}
}

bool ByteReader::fits(size_t off, size_t n)
{
	if (off > buf_.size() || n > buf_.size() - off) {
		ok_ = false;
		return false;
	}
	return true;
}

uint8_t ByteReader::u8(size_t off)
{
	if (!fits(off, 1)) {
		// Zero is also a legitimate value, so only ok() tells a refused read from a real zero.
		return 0;
	}
	return buf_[off];
}

uint16_t ByteReader::u16(size_t off)
{
	if (!fits(off, 2)) {
		return 0;
	}
	return static_cast<uint16_t>(buf_[off] | (buf_[off + 1] << 8));
}

uint32_t ByteReader::u32(size_t off)
{
	if (!fits(off, 4)) {
		return 0;
	}
	uint32_t v = 0;
	for (size_t i = 0; i < 4; i++) {
		// The cast must come before the shift: a plain uint8_t is promoted to signed int, and a
		// top byte of 0x80 or more shifted by 24 would reach the sign bit.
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
		// The output is cleared on failure so that the caller does not mistake its earlier
		// contents for data read.
		std::fill(out.begin(), out.end(), 0);
		return;
	}
	std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(off), out.size(), out.begin());
}

Bytes encode_message(uint32_t code, uint32_t time, uint32_t ser_num, std::span<const uint8_t> body)
{
	// The buffer is sized for header and body together, so none of the writes below can fail and
	// ok() needs no test.
	Bytes msg(HEADER_SIZE + body.size());
	ByteWriter w(msg);

	w.put_u32(0, code);
	w.put_u32(4, static_cast<uint32_t>(msg.size()));
	w.put_u32(8, time);
	w.put_u32(12, ser_num);
	w.put_bytes(HEADER_SIZE, body);
	return msg;
}

void set_header_size(Bytes &msg, uint32_t size)
{
	// A message shorter than 8 bytes stays unchanged, since the writer refuses the field. The
	// vector's length is not adjusted, so the claimed and the real size may differ.
	ByteWriter w(msg);

	w.put_u32(4, size);
}

Bytes encode_control_msg(uint32_t time, uint32_t ser_num, const Control &c)
{
	// Zero initialisation matters: any byte that no write below covers is sent as zero.
	std::array<uint8_t, CONTROL_BODY_SIZE> body{};
	ByteWriter w(body);

	put_fields(w, CONTROL_FIELDS, c);
	w.put_bytes(CONTROL_TEXT_OFFSET, c.inlocalDottedName);
	// An empty result signals failure and cannot be confused with a message, which has at least
	// its 16 header bytes.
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

	put_fields(w, STATUS_FIELDS, s);
	w.put_bytes(STATUS_TEXT_OFFSET, s.sw_version);
	return body;
}

Bytes encode_status_msg(uint32_t time, uint32_t ser_num, const Status &s)
{
	return encode_message(MSG_SYS_STATUS, time, ser_num, encode_status_body(s));
}

Bytes encode_ack_msg(uint32_t time, uint32_t ser_num, const Status &s)
{
	// The record is sent as given. Values that an acknowledgement must set differently from the
	// status have to be in s before the call.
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

	// An eleventh track would start at 12 + 88 * 10 = 892, just past the end of the body.
	if (r.tracks.size() > MAX_TRACKS) {
		return {};
	}
	w.put_u32(0, r.machine_id);
	w.put_u32(4, r.crc);
	// The count comes from n_tracks, not from the vector's length. The body keeps its full size
	// whatever the count, and unused track slots stay zero.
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

	put_fields(w, BIT_FIELDS, b);
	for (size_t i = 0; i < b.spare.size(); i++) {
		w.put_u32(BIT_SPARE_OFFSET + 4 * i, b.spare[i]);
	}
	if (!w.ok()) {
		return {};
	}
	return encode_message(MSG_BIT_RESULTS, time, ser_num, body);
}

Bytes encode_compass_msg(uint32_t time, uint32_t ser_num, const Compass &c)
{
	std::array<uint8_t, COMPASS_BODY_SIZE> body{};
	ByteWriter w(body);

	w.put_f32(32, c.pitch_deg);
	w.put_f32(36, c.roll_deg);
	w.put_u8(128, static_cast<uint8_t>(c.gps_rcvr_status_code));
	w.put_u8(129, static_cast<uint8_t>(c.gps_rcvr_error_code));
	// This text ends at 182, exactly where the next begins, so a full 50-byte text has no zero
	// byte between it and its neighbour.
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

	// Testing the length before any store leaves *hdr untouched on failure. The size field read
	// below is handed over as received, without comparison to the bytes present.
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

	// Only a short body is refused; extra bytes after the record are ignored.
	if (body.size() < CONTROL_BODY_SIZE) {
		return -1;
	}
	get_fields(r, CONTROL_FIELDS, c);
	r.bytes(CONTROL_TEXT_OFFSET, c->inlocalDottedName);
	// The length test covers the record size, while ok() also catches a table offset that lies
	// outside the body supplied.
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
	get_fields(r, STATUS_FIELDS, s);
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

	if (body.size() < 12) {
		return -1;
	}
	rep->machine_id = r.u32(0);
	rep->crc = r.u32(4);
	rep->n_tracks = r.u32(8);
	// The claimed count is kept in n_tracks, but the decoded number is capped before it sizes the
	// vector. A claim of 12 gives n = 10 and needs 892 bytes; a claim of 3 needs 12 + 264 = 276.
	size_t n = rep->n_tracks < MAX_TRACKS ? rep->n_tracks : MAX_TRACKS;
	// Bodies cut off after the last claimed track are accepted. On failure here the three leading
	// words are already stored, while tracks keeps its previous contents.
	if (static_cast<int64_t>(body.size()) < static_cast<int64_t>(12 + TRACK_SIZE * n)) {
		return -1;
	}
	// Replaces whatever an earlier decode left, so the vector's length is exactly n.
	rep->tracks.assign(n, Track{});
	for (size_t i = 0; i < n; i++) {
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
	get_fields(r, BIT_FIELDS, b);
	for (size_t i = 0; i < b->spare.size(); i++) {
		b->spare[i] = r.u32(BIT_SPARE_OFFSET + 4 * i);
	}
	return r.ok() ? 0 : -1;
}

int decode_compass_position(std::span<const uint8_t> body, float *lat, float *lon, float *alt)
{
	ByteReader r(body);

	// The whole record is required, although the last value read ends at byte 264.
	if (body.size() < COMPASS_BODY_SIZE) {
		return -1;
	}
	*lat = r.f32(252);
	*lon = r.f32(256);
	*alt = r.f32(260);
	return 0;
}

std::string text_field(std::span<const uint8_t> field)
{
	std::string s;
	// The span's end also stops the loop, so a full field without a terminator is read completely.
	// Bytes 41 42 00 43 yield "AB".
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
	std::vector<std::string> bad;

	// Mismatches are collected rather than returned at the first one, so one call names all the
	// broken rules.
	if (ack_hdr.code != MSG_ACK) {
		bad.emplace_back("code");
	}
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
		// A copied value is the default expectation; the field's rule may replace it with a
		// constant, in which case the status value plays no part.
		uint32_t want = status.*f.member;
		if (f.rule == AckRule::ONE) {
			want = 1;
		} else if (f.rule == AckRule::ZERO) {
			want = 0;
		}
		if (ack.*f.member != want) {
			bad.emplace_back(f.name);
		}
	}
	// All 24 bytes are compared, so two versions that read the same up to the first zero still
	// differ if their padding does.
	if (ack.sw_version != status.sw_version) {
		bad.emplace_back("sw_version");
	}
	return bad;
}

} // namespace eltasim
