/*
 * The H.264 byte handling of the file camera on arbitrary bytes, through
 * the frame-building unit's header: the conversion of a stream's avcC
 * record into the Annex B codec configuration, then the slice scan and the
 * start-code rewrite of one packet, its recovery point unit, the frame built from it and the packet
 * dump, by a builder set up for an H.264 stream; then the packet's units
 * read as parameter sets and slices and every slice renumbered, as a pass
 * after the first of an open-GOP clip does.
 *
 * Input: a 16-bit little-endian length L, L bytes of extradata, and the
 * rest as the packet. Extradata and packet each lie in a block of exactly
 * their own size, so that a read or write past either is an ASan report.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "clip_frames.h"
#include "h264_numbers.h"

#include "fuzz_common.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

/*
 * Frames the packet as the streaming loop does, and checks where the frame starts and its size:
 * at a slice behind a start code, the length fields from there on rewritten in place (or, for a
 * packet of start codes, left as they were).
 */
void play_packet(struct frame_builder *b, std::vector<uint8_t> &data)
{
	struct timeval now = {1700000000, 5000};
	AVPacket pkt = {};
	int64_t n = (int64_t)data.size();
	const std::vector<uint8_t> before = data;
	bool annexb = false;
	bool key = false;
	const char *why = "";
	int64_t start = frame_find_start(b, data.empty() ? nullptr : data.data(), (int)n, &annexb, &key, &why);
	int64_t header = start + NAL_LENGTH_SIZE;
	struct ozra_frame *frame;
	size_t size = 0;

	if (start < 0) {
		return;
	}
	/* Parameter sets in front of the slice may become the configuration, as in the loop. */
	if (frame_take_parameter_sets(b, data.data(), (int)n, annexb) != 0
		&& (b->extradata_size < 2 * NAL_LENGTH_SIZE + 2
			|| memcmp(b->extradata, "\0\0\0\1", NAL_LENGTH_SIZE) != 0)) {
		abort(); /* a new configuration is whole: start code, SPS, start code, PPS */
	}
	if (annexb && data != before) {
		abort(); /* a packet of start codes goes out as it is */
	}
	if (annexb && start + 2 < n && data[start + 2] == 1) {
		header = start + 3; /* behind a 3-byte start code */
	}
	if (header > n - 1) {
		abort(); /* a slice whose header byte lies beyond the packet */
	}
	int type = data[header] & 0x1f;
	if (type != NAL_SLICE && type != NAL_IDR_SLICE) {
		abort(); /* the scan stopped somewhere that is not a slice */
	}
	if (key != (type == NAL_IDR_SLICE)) {
		abort(); /* the key flag is the slice's own */
	}
	if (memcmp(data.data() + header - 3, "\0\0\1", 3) != 0) {
		abort(); /* no start code in front of it */
	}

	/* A recovery point unit found lies whole in front of the slice. */
	const uint8_t *sei = nullptr;
	size_t sei_size = 0;
	if (frame_find_recovery_point(b, data.data(), start, annexb, &sei, &sei_size)
		&& (sei < data.data() || sei_size == 0 || sei + sei_size > data.data() + start
			|| (sei[0] & 0x1f) != NAL_SEI)) {
		abort();
	}

	frame = frame_build(b, data.data() + start, (size_t)(n - start), sei, sei_size, now);
	if (frame != nullptr) {
		/* The 33-byte SEI unit of this time stamp, the recovery point's unit, then the unit. */
		if (ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size) == nullptr
			|| size != (size_t)(n - start) + 33 + (sei_size != 0 ? NAL_LENGTH_SIZE + sei_size : 0)) {
			abort();
		}
		ao2_t_cleanup(frame, "fuzz frame");
	}

	pkt.data = data.data();
	pkt.size = (int)n;
	frame_dump(b, &pkt, key, start, (size_t)(n - start), 0, now, now);
}

/* Whether a unit holds 00 00 00, 00 00 01 or 00 00 02, which a well-formed one never does. */
bool emulates_start_code(const std::vector<uint8_t> &u)
{
	for (size_t k = 0; k + 2 < u.size(); k++) {
		if (u[k] == 0 && u[k + 1] == 0 && u[k + 2] <= 2) {
			return true;
		}
	}
	return false;
}

/*
 * Reads the Annex B units of the configuration and the packet as parameter sets and slices, and
 * writes every slice renumbered into a block of exactly the size the writer is promised: the copy
 * reads back with the new numbers and, when the slice emulated no start code, neither does it.
 */
void renumber_units(const struct frame_builder *b, const std::vector<uint8_t> &data)
{
	struct h264_parameter_sets ps;
	const uint8_t *d = data.empty() ? nullptr : data.data();
	const int64_t n = (int64_t)data.size();
	int64_t at = 0, begin, end;

	h264_reset_parameter_sets(&ps);
	h264_take_parameter_sets(&ps, b->extradata, b->extradata_size);
	h264_take_parameter_sets(&ps, d, n);
	while ((at = nal_next_annexb_unit(d, n, at, &begin, &end)) >= 0) {
		std::vector<uint8_t> unit(data.begin() + begin, data.begin() + end);
		struct h264_slice_numbers sn, back;
		if (h264_read_slice_numbers(&ps, unit.data(), (int64_t)unit.size(), &sn) != 0) {
			continue;
		}
		const uint32_t fn = sn.frame_num + 7, lsb = sn.poc_lsb + 11;
		std::vector<uint8_t> out(unit.size() + unit.size() / 2 + 4);
		int64_t w = h264_write_renumbered_slice(unit.data(), (int64_t)unit.size(), &sn,
			fn, lsb, out.data(), (int64_t)out.size());
		if (w <= 0 || w > (int64_t)out.size()) {
			abort(); /* the promised size always does */
		}
		out.resize((size_t)w);
		if (!emulates_start_code(unit) && emulates_start_code(out)) {
			abort(); /* a start code made inside the unit */
		}
		if (h264_read_slice_numbers(&ps, out.data(), w, &back) != 0
			|| back.frame_num != (fn & ((1u << sn.frame_num_bits) - 1))
			|| (sn.poc_lsb_bits != 0
				&& back.poc_lsb != (lsb & ((1u << sn.poc_lsb_bits) - 1)))) {
			abort(); /* the copy does not read back with its new numbers */
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_host();
	if (getenv("OZRA_FUZZ_LOG") == nullptr) {
		av_log_set_level(AV_LOG_QUIET);
	}
	ozra_host::set_verbose(true); /* the dump is built and dropped by the quiet sink */
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	size_t len = in.byte();
	struct frame_builder b = {};
	const char *fault = "";
	int res;

	len |= size_t(in.byte()) << 8;
	std::string_view config = in.bytes(len);
	std::string_view packet = in.rest();
	std::vector<uint8_t> extradata(config.begin(), config.end());
	std::vector<uint8_t> pkt(packet.begin(), packet.end());

	frame_setup(&b, nullptr, "fuzz.mov", AV_CODEC_ID_H264);
	res = frame_read_config(&b, extradata.empty() ? nullptr : extradata.data(), (int)extradata.size(), &fault);
	/* A record without parameter sets (avc3) or incomplete Annex B ones leave none. */
	if (res == 0 && b.extradata_size != 0) {
		/* Start code, SPS, start code, PPS. */
		if (b.extradata_size < 2 * NAL_LENGTH_SIZE + 2
			|| memcmp(b.extradata, "\0\0\0\1", NAL_LENGTH_SIZE) != 0) {
			abort();
		}
	}

	play_packet(&b, pkt);
	renumber_units(&b, pkt); /* in Annex B form from its first slice on */
	frame_release(&b);
	return 0;
}
