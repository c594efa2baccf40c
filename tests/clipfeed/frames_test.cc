/*
 * The frame building of clipfeed through clip_frames.h, with the NAL-unit scans under it: the
 * codec configuration from avcC and hvcC records, where a packet's frame starts and its start
 * codes, and the frame built with a fixed time stamp.
 */
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include "clip_frames.h"
#include "h264_numbers.h"
#include "nal_units.h"

#include "clipfeed_test_util.h"

using namespace clipfeed_test;

namespace {

/* A builder for a stream of the given codec, as the streaming loop sets it up; released after. */
class TestBuilder {
public:
	explicit TestBuilder(enum AVCodecID codec)
	{
		frame_setup(&b, "00e1", "/clips/fake.mov", codec);
	}
	~TestBuilder()
	{
		frame_release(&b);
	}
	TestBuilder(const TestBuilder &) = delete;
	TestBuilder &operator=(const TestBuilder &) = delete;

	frame_builder b{};
};

/* The builder's codec configuration from a record, as the streaming loop reads it. */
int read_config(frame_builder *b, const uint8_t *data, int size)
{
	const char *fault = "";

	return frame_read_config(b, data, size, &fault);
}

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return std::vector<uint8_t>(b, b + n);
}

} // namespace

/* ---- codec configuration ---- */

/* A unit of a configuration record: its 16-bit length, then its bytes. */
void append_unit(std::vector<uint8_t> &r, const std::vector<uint8_t> &u)
{
	r.push_back((uint8_t)(u.size() >> 8));
	r.push_back((uint8_t)u.size());
	r.insert(r.end(), u.begin(), u.end());
}

/* An avcC record: version, profile, compatibility, level, length size, SPS list, PPS list. */
std::vector<uint8_t> make_avcc(uint8_t length_byte, const std::vector<std::vector<uint8_t>> &sps,
	const std::vector<std::vector<uint8_t>> &pps, uint8_t version = 1)
{
	std::vector<uint8_t> r{ version, 0x64, 0x00, 0x1f, length_byte,
		(uint8_t)(0xe0 | sps.size()) };
	for (const auto &u : sps) {
		append_unit(r, u);
	}
	r.push_back((uint8_t)pps.size());
	for (const auto &u : pps) {
		append_unit(r, u);
	}
	return r;
}

std::vector<uint8_t> unit(uint8_t header, size_t n)
{
	std::vector<uint8_t> u(n);
	for (size_t i = 0; i < n; i++) {
		u[i] = (uint8_t)(i == 0 ? header : 0x40 + i);
	}
	return u;
}

TEST(ClipfeedAvcc, OneSpsOnePps)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> sps = unit(0x67, 25), pps = unit(0x68, 4);
	std::vector<uint8_t> rec = make_avcc(0xff, { sps }, { pps });

	ASSERT_EQ(read_config(&fake.b, rec.data(), (int)rec.size()), 0);
	std::vector<uint8_t> want{ 0, 0, 0, 1 };
	want.insert(want.end(), sps.begin(), sps.end());
	want.insert(want.end(), { 0, 0, 0, 1 });
	want.insert(want.end(), pps.begin(), pps.end());
	EXPECT_EQ(fake.b.extradata_size, 37);
	EXPECT_EQ(bytes_of(fake.b.extradata, (size_t)fake.b.extradata_size), want);
}

/* Further SPS units are stepped over to the PPS list; the first SPS and PPS are taken. */
TEST(ClipfeedAvcc, FurtherSpsSkipped)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> sps = unit(0x67, 10), pps = unit(0x68, 5);
	std::vector<uint8_t> rec =
		make_avcc(0xff, { sps, unit(0x67, 300) }, { pps, unit(0x68, 7) });

	ASSERT_EQ(read_config(&fake.b, rec.data(), (int)rec.size()), 0);
	EXPECT_EQ(fake.b.extradata_size, 8 + 10 + 5);
	EXPECT_EQ(bytes_of(fake.b.extradata + 4, 10), sps);
	EXPECT_EQ(bytes_of(fake.b.extradata + 18, 5), pps);
}

struct BadAvccCase {
	const char *what;
	std::vector<uint8_t> record;
	const char *fault;
};

std::ostream &operator<<(std::ostream &os, const BadAvccCase &c)
{
	return os << c.what;
}

/*
 * A bad record of a stream of that codec is refused with its reason and the file's name, and
 * nothing is made. The record lies in an exact-size heap copy, so that a read past its end shows
 * under ASan.
 */
void expect_refused(enum AVCodecID codec, const BadAvccCase &c)
{
	TestBuilder fake(codec);
	std::unique_ptr<uint8_t[]> rec(new uint8_t[c.record.size() + 1]);
	std::copy(c.record.begin(), c.record.end(), rec.get());
	LogCapture log;

	EXPECT_EQ(read_config(&fake.b, rec.get(), (int)c.record.size()), AVERROR_INVALIDDATA);
	EXPECT_EQ(fake.b.extradata, nullptr);
	EXPECT_EQ(fake.b.extradata_size, 0);
	EXPECT_TRUE(log.contains(std::string("Invalid codec extradata in file '/clips/fake.mov': ")
		+ c.fault))
		<< log.text();
}

class ClipfeedBadAvcc : public ::testing::TestWithParam<BadAvccCase> {};

TEST_P(ClipfeedBadAvcc, RefusedWithReason)
{
	expect_refused(AV_CODEC_ID_H264, GetParam());
}

std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t drop)
{
	v.resize(v.size() - drop);
	return v;
}

INSTANTIATE_TEST_SUITE_P(Records, ClipfeedBadAvcc,
	::testing::Values(
		BadAvccCase{ "five_bytes", { 1, 0x64, 0, 0x1f, 0xff }, "shorter than its header" },
		BadAvccCase{ "sps_cut", cut(make_avcc(0xff, { unit(0x67, 25) }, { unit(0x68, 4) }), 10),
			"shorter than its SPS" },
		BadAvccCase{ "sps_length_past_end",
			{ 1, 0x64, 0, 0x1f, 0xff, 0xe1, 0xff, 0xff, 0x67, 0x64 }, "shorter than its SPS" },
		BadAvccCase{ "second_sps_cut",
			cut(make_avcc(0xff, { unit(0x67, 8), unit(0x67, 20) }, {}), 6), "shorter than its SPS" },
		BadAvccCase{ "no_pps_count", cut(make_avcc(0xff, { unit(0x67, 8) }, {}), 1),
			"shorter than its PPS count" },
		BadAvccCase{ "pps_cut", cut(make_avcc(0xff, { unit(0x67, 8) }, { unit(0x68, 4) }), 1),
			"shorter than its PPS" },
		BadAvccCase{ "no_sps", make_avcc(0xff, {}, { unit(0x68, 4) }), "no SPS" },
		BadAvccCase{ "empty_sps", make_avcc(0xff, { {} }, { unit(0x68, 4) }), "no SPS" },
		BadAvccCase{ "no_pps", make_avcc(0xff, { unit(0x67, 8) }, {}), "no PPS" },
		BadAvccCase{ "length_size_2", make_avcc(0xfd, { unit(0x67, 8) }, { unit(0x68, 4) }),
			"NAL length fields are not 4 bytes" },
		BadAvccCase{ "length_size_1", make_avcc(0xfc, { unit(0x67, 8) }, { unit(0x68, 4) }),
			"NAL length fields are not 4 bytes" }),
	[](const ::testing::TestParamInfo<BadAvccCase> &p) { return std::string(p.param.what); });

/* An hvcC record: 22 bytes of header (length size in the last), then the arrays. */
std::vector<uint8_t> make_hvcc(const std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>> &arrays,
	uint8_t length_byte = 0xf3, uint8_t version = 1)
{
	std::vector<uint8_t> r(22, 0);
	r[0] = version;
	r[21] = length_byte;
	r.push_back((uint8_t)arrays.size());
	for (const auto &[type, units] : arrays) {
		r.push_back((uint8_t)(0x80 | type));
		r.push_back((uint8_t)(units.size() >> 8));
		r.push_back((uint8_t)units.size());
		for (const auto &u : units) {
			append_unit(r, u);
		}
	}
	return r;
}

/* Every VPS, SPS and PPS, in that order whatever the order of the arrays; others left out. */
TEST(ClipfeedHvcc, EveryParameterSetInOrder)
{
	TestBuilder fake(AV_CODEC_ID_HEVC);
	std::vector<uint8_t> vps = unit(0x40, 12), sps1 = unit(0x42, 30), sps2 = unit(0x42, 9),
			     pps = unit(0x44, 6), sei = unit(0x4e, 5);
	std::vector<uint8_t> rec = make_hvcc({ { 34, { pps } }, { 39, { sei } }, { 33, { sps1, sps2 } },
		{ 32, { vps } } });

	ASSERT_EQ(read_config(&fake.b, rec.data(), (int)rec.size()), 0);
	std::vector<uint8_t> want;
	for (const auto &u : { vps, sps1, sps2, pps }) {
		want.insert(want.end(), { 0, 0, 0, 1 });
		want.insert(want.end(), u.begin(), u.end());
	}
	EXPECT_EQ(bytes_of(fake.b.extradata, (size_t)fake.b.extradata_size), want);
}

class ClipfeedBadHvcc : public ::testing::TestWithParam<BadAvccCase> {};

/* Each bad record is refused like a bad avcC record, with its reason; nothing is made. */
TEST_P(ClipfeedBadHvcc, RefusedWithReason)
{
	expect_refused(AV_CODEC_ID_HEVC, GetParam());
}

std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>> hevc_sets()
{
	return { { 32, { unit(0x40, 12) } }, { 33, { unit(0x42, 30) } }, { 34, { unit(0x44, 6) } } };
}

INSTANTIATE_TEST_SUITE_P(Records, ClipfeedBadHvcc,
	::testing::Values(BadAvccCase{ "short_header", std::vector<uint8_t>(21, 1), "shorter than its header" },
		BadAvccCase{ "no_array_count", std::vector<uint8_t>{ 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
						      0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf3 },
			"shorter than its header" },
		BadAvccCase{ "version_0", make_hvcc(hevc_sets(), 0xf3, 0), "not an hvcC record" },
		BadAvccCase{ "length_size_2", make_hvcc(hevc_sets(), 0xf1),
			"NAL length fields are not 4 bytes" },
		BadAvccCase{ "no_vps", make_hvcc({ { 33, { unit(0x42, 30) } }, { 34, { unit(0x44, 6) } } }),
			"no VPS" },
		BadAvccCase{ "no_sps", make_hvcc({ { 32, { unit(0x40, 12) } }, { 34, { unit(0x44, 6) } } }),
			"no SPS" },
		BadAvccCase{ "no_pps", make_hvcc({ { 32, { unit(0x40, 12) } }, { 33, { unit(0x42, 30) } } }),
			"no PPS" },
		BadAvccCase{ "empty_pps", make_hvcc({ { 32, { unit(0x40, 12) } }, { 33, { unit(0x42, 30) } },
						   { 34, { {} } } }),
			"no PPS" },
		BadAvccCase{ "array_cut", cut(make_hvcc(hevc_sets()), 3), "shorter than its arrays" },
		BadAvccCase{ "too_many_sets",
			make_hvcc({ { 32, { unit(0x40, 12) } },
				{ 33, std::vector<std::vector<uint8_t>>(70, unit(0x42, 3)) },
				{ 34, { unit(0x44, 6) } } }),
			"more parameter sets than a camera needs" }),
	[](const ::testing::TestParamInfo<BadAvccCase> &p) { return std::string(p.param.what); });

/* ---- slice scan and start codes ---- */

/* Units behind 4-byte start codes, in Annex B form. */
std::vector<uint8_t> annexb_of(const std::vector<std::vector<uint8_t>> &units)
{
	std::vector<uint8_t> d;
	for (const auto &u : units) {
		d.insert(d.end(), { 0, 0, 0, 1 });
		d.insert(d.end(), u.begin(), u.end());
	}
	return d;
}

std::vector<uint8_t> packet_of(const std::vector<std::vector<uint8_t>> &units)
{
	std::vector<uint8_t> p;
	for (const auto &u : units) {
		p.push_back((uint8_t)(u.size() >> 24));
		p.push_back((uint8_t)(u.size() >> 16));
		p.push_back((uint8_t)(u.size() >> 8));
		p.push_back((uint8_t)u.size());
		p.insert(p.end(), u.begin(), u.end());
	}
	return p;
}

struct ScanCase {
	const char *what;
	std::vector<uint8_t> packet;
	int64_t slice;              /* offset of the first slice's length field, or -1 */
	std::vector<int64_t> codes; /* offsets that must read 00 00 00 01 afterwards */
	std::vector<int64_t> kept;  /* length fields that must stay as they were */
};

std::ostream &operator<<(std::ostream &os, const ScanCase &c)
{
	return os << c.what;
}

class ClipfeedScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ClipfeedScan, FindsSliceAndRewritesFromThere)
{
	const ScanCase &c = GetParam();
	std::unique_ptr<uint8_t[]> d(new uint8_t[c.packet.size() + 1]);
	std::copy(c.packet.begin(), c.packet.end(), d.get());
	int64_t n = (int64_t)c.packet.size();

	int64_t slice = nal_find_first_vcl(NAL_CODEC_H264, d.get(), n);
	EXPECT_EQ(slice, c.slice);
	if (slice < 0) {
		return;
	}
	nal_rewrite_length_fields(d.get(), n, slice);
	for (int64_t at : c.codes) {
		EXPECT_EQ(bytes_of(d.get() + at, 4), (std::vector<uint8_t>{ 0, 0, 0, 1 })) << "at " << at;
	}
	for (int64_t at : c.kept) {
		EXPECT_EQ(bytes_of(d.get() + at, 4), bytes_of(c.packet.data() + at, 4)) << "at " << at;
	}
}

std::vector<uint8_t> with_tail(std::vector<uint8_t> p, std::vector<uint8_t> tail)
{
	p.insert(p.end(), tail.begin(), tail.end());
	return p;
}

INSTANTIATE_TEST_SUITE_P(Packets, ClipfeedScan,
	::testing::Values(
		ScanCase{ "idr_alone", packet_of({ unit(0x65, 10) }), 0, { 0 }, {} },
		ScanCase{ "sei_then_idr", packet_of({ unit(0x06, 5), unit(0x65, 6) }), 9, { 9 }, { 0 } },
		ScanCase{ "aud_sps_pps_slice",
			packet_of({ unit(0x09, 2), unit(0x67, 8), unit(0x68, 4), unit(0x41, 9) }), 26,
			{ 26 }, { 0, 6, 18 } },
		ScanCase{ "four_slices_and_sei",
			packet_of({ unit(0x06, 3), unit(0x65, 7), unit(0x65, 7), unit(0x65, 7),
				unit(0x65, 7), unit(0x06, 2) }),
			7, { 7, 18, 29, 40, 51 }, { 0 } },
		ScanCase{ "short_packet", { 0, 0, 0, 1 }, -1, {}, {} },
		ScanCase{ "empty_packet", {}, -1, {}, {} },
		ScanCase{ "only_sei", packet_of({ unit(0x06, 5), unit(0x06, 5) }), -1, {}, {} },
		ScanCase{ "length_past_end",
			with_tail({ 0, 0, 0x10, 0, 0x06, 1, 2, 3 }, packet_of({ unit(0x65, 5) })), -1, {},
			{} },
		ScanCase{ "huge_length", { 0xff, 0xff, 0xff, 0xff, 0x06, 0, 0, 0, 1, 0x65, 1, 2 }, -1, {},
			{} },
		ScanCase{ "length_field_at_end", with_tail(packet_of({ unit(0x06, 5) }), { 0, 0, 0, 3 }),
			-1, {}, {} },
		ScanCase{ "slice_then_short_length",
			with_tail(packet_of({ unit(0x65, 6), unit(0x06, 2) }), { 0, 0, 0, 9 }), 0,
			{ 0, 10 }, { 16 } },
		ScanCase{ "zero_length_units_stay_zero",
			with_tail({ 0, 0, 0, 0 }, packet_of({ unit(0x06, 5), unit(0x65, 6) })), 13, { 13 },
			{ 0, 4 } },
		ScanCase{ "slice_behind_bad_length_first", with_tail({ 0xff, 0xff, 0xff, 0xf0 }, unit(0x65, 8)),
			0, { 0 }, {} },
		ScanCase{ "slice_then_length_past_end",
			with_tail(packet_of({ unit(0x41, 6) }), { 0, 0, 0x10, 0, 0x06, 1 }), 0, { 0, 10 },
			{} }),
	[](const ::testing::TestParamInfo<ScanCase> &p) { return std::string(p.param.what); });

/* H.265: the scan stops at the first VCL unit (types 0 to 31), past AUD, parameter sets, SEI. */
TEST(ClipfeedHevcScan, FirstVclUnit)
{
	auto hunit = [](int type, size_t n) {
		std::vector<uint8_t> u = unit((uint8_t)(type << 1), n);
		u[1] = 0x01;
		return u;
	};
	const struct {
		std::vector<uint8_t> packet;
		int64_t vcl;
	} cases[] = {
		{ packet_of({ hunit(35, 3), hunit(32, 8), hunit(33, 8), hunit(34, 5), hunit(39, 6),
			  hunit(19, 10), hunit(1, 10) }),
			7 + 12 + 12 + 9 + 10 },
		{ packet_of({ hunit(1, 10) }), 0 },
		{ packet_of({ hunit(0, 10) }), 0 },
		{ packet_of({ hunit(39, 6), hunit(21, 7) }), 10 },
		{ packet_of({ hunit(39, 6), hunit(40, 7) }), -1 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(nal_find_first_vcl(NAL_CODEC_HEVC, c.packet.data(), (int64_t)c.packet.size()), c.vcl);
	}
}


/*
 * Records that carry no parameter sets (avc3, hev1) and Annex B parameter sets (MPEG-TS and raw
 * streams): the Annex B ones become the configuration as they are, with 4-byte start codes;
 * without a whole set there is no configuration until the stream brings one.
 */
TEST(ClipfeedConfig, AnnexBAndEmptyRecords)
{
	const std::vector<uint8_t> sc{ 0, 0, 0, 1 };
	auto annexb = [&](const std::vector<std::vector<uint8_t>> &units, bool short_codes = false) {
		std::vector<uint8_t> out;
		for (const auto &u : units) {
			out.insert(out.end(), sc.begin() + (short_codes ? 1 : 0), sc.end());
			out.insert(out.end(), u.begin(), u.end());
		}
		return out;
	};
	const std::vector<uint8_t> sps = unit(0x67, 9), pps = unit(0x68, 4), vps = unit(0x40, 12),
				   hsps = unit(0x42, 20), hpps = unit(0x44, 6);
	const struct {
		const char *what;
		enum AVCodecID codec;
		std::vector<uint8_t> record;
		std::vector<uint8_t> config; /* empty: none */
	} cases[] = {
		{ "avc3", AV_CODEC_ID_H264, make_avcc(0xff, {}, {}), {} },
		{ "hev1", AV_CODEC_ID_HEVC, make_hvcc({}), {} },
		{ "annexb_h264", AV_CODEC_ID_H264, annexb({ sps, pps }, true), annexb({ sps, pps }) },
		{ "annexb_h264_sei_between", AV_CODEC_ID_H264,
			with_tail(annexb({ sps, unit(0x06, 5), pps }), { 0, 0 }), annexb({ sps, pps }) },
		{ "annexb_hevc", AV_CODEC_ID_HEVC, annexb({ vps, hsps, hpps }), annexb({ vps, hsps, hpps }) },
		{ "annexb_without_pps", AV_CODEC_ID_H264, annexb({ sps }), {} },
	};
	for (const auto &c : cases) {
		TestBuilder fake(c.codec);
		ASSERT_EQ(read_config(&fake.b, c.record.data(), (int)c.record.size()), 0) << c.what;
		EXPECT_EQ(bytes_of(fake.b.extradata, (size_t)fake.b.extradata_size), c.config) << c.what;
	}
}

/*
 * Parameter sets in a packet in front of its slice: new ones become the configuration (those the
 * packet does not carry are kept), the same ones change nothing, and the frames already built
 * keep the configuration they were built with.
 */
TEST(ClipfeedConfig, InBandParameterSetsReplaceTheConfiguration)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	const std::vector<uint8_t> sps1 = unit(0x67, 9), pps1 = unit(0x68, 4), sps2 = unit(0x67, 12),
				   pps2 = unit(0x68, 5), pps3 = unit(0x68, 7), slice = unit(0x65, 10);
	std::vector<uint8_t> rec = make_avcc(0xff, { sps1 }, { pps1 });
	ASSERT_EQ(read_config(&fake.b, rec.data(), (int)rec.size()), 0);
	ozra_frame *old = frame_build(&fake.b, slice.data(), slice.size(), nullptr, 0, { 1, 0 });
	ASSERT_NE(old, nullptr);

	const struct {
		std::vector<uint8_t> packet;
		bool annexb;
		int changed;
		std::vector<uint8_t> config;
	} steps[] = {
		{ packet_of({ unit(0x09, 2), sps2, pps2, slice }), false, 1, annexb_of({ sps2, pps2 }) },
		{ packet_of({ sps2, pps2, slice }), false, 0, annexb_of({ sps2, pps2 }) },
		{ annexb_of({ pps3, slice }), true, 1, annexb_of({ sps2, pps3 }) },
		{ packet_of({ slice }), false, 0, annexb_of({ sps2, pps3 }) },
		/* Units behind the slice are not parameter sets of this frame. */
		{ packet_of({ slice, sps1, pps1 }), false, 0, annexb_of({ sps2, pps3 }) },
	};
	for (size_t k = 0; k < std::size(steps); k++) {
		std::vector<uint8_t> d = steps[k].packet;
		EXPECT_EQ(frame_take_parameter_sets(&fake.b, d.data(), (int)d.size(), steps[k].annexb),
			steps[k].changed)
			<< "step " << k;
		EXPECT_EQ(bytes_of(fake.b.extradata, (size_t)fake.b.extradata_size), steps[k].config)
			<< "step " << k;
	}

	size_t size = 0;
	const void *kept = ozra_frame_get_data(old, OZRA_FRAMEDATA_CODEC_CONFIG, &size);
	EXPECT_EQ(bytes_of(kept, size), annexb_of({ sps1, pps1 }));
	ao2_t_ref(old, -1, "test");
}

/*
 * Which packets are played and where their frame starts: zero-length units and trailing zero
 * bytes are passed over, a length in front of the first slice that runs past the end leaves the
 * packet out, one behind it does not; the key flag is the slice's own (H.264 IDR, H.265 IRAP).
 */
TEST(ClipfeedFrameStart, PacketsPlayedAndTheirKeyFlag)
{
	auto hunit = [](int type, size_t n) {
		std::vector<uint8_t> u = unit((uint8_t)(type << 1), n);
		u[1] = 0x01;
		return u;
	};
	const std::vector<uint8_t> zeros4{ 0, 0, 0, 0 };
	const struct {
		const char *what;
		enum AVCodecID codec;
		std::vector<uint8_t> packet;
		int64_t start;
		bool annexb;
		bool key;
		const char *why;
	} cases[] = {
		{ "trailing_zeros", AV_CODEC_ID_H264, with_tail(packet_of({ unit(0x65, 9) }), { 0, 0, 0 }),
			0, false, true, "" },
		{ "zero_length_unit", AV_CODEC_ID_H264,
			with_tail(with_tail(packet_of({ unit(0x06, 5) }), zeros4), packet_of({ unit(0x41, 9) })),
			13, false, false, "" },
		{ "bad_first_length_slice_follows", AV_CODEC_ID_H264,
			with_tail({ 0xff, 0xff, 0xff, 0xf0 }, unit(0x65, 12)), 0, false, true, "" },
		{ "start_codes", AV_CODEC_ID_H264, with_tail({ 0, 0, 0, 1 }, unit(0x65, 12)), 0, true,
			true, "" },
		{ "only_sei", AV_CODEC_ID_H264, packet_of({ unit(0x06, 5) }), -1, false, false,
			"it holds no slice" },
		{ "length_past_end_before_slice", AV_CODEC_ID_H264,
			with_tail({ 0, 0, 0x10, 0, 0x06, 1, 2, 3 }, packet_of({ unit(0x65, 5) })), -1, false,
			false, "its length fields run past its end before its first slice" },
		{ "hevc_cra", AV_CODEC_ID_HEVC, packet_of({ hunit(39, 4), hunit(21, 9) }), 8, false, true,
			"" },
		{ "hevc_trail", AV_CODEC_ID_HEVC, packet_of({ hunit(1, 9) }), 0, false, false, "" },
	};
	for (const auto &c : cases) {
		TestBuilder fake(c.codec);
		std::vector<uint8_t> d = c.packet;
		bool annexb = false, key = !c.key;
		const char *why = "";

		EXPECT_EQ(frame_find_start(&fake.b, d.data(), (int)d.size(), &annexb, &key, &why), c.start)
			<< c.what;
		EXPECT_STREQ(why, c.why) << c.what;
		if (c.start >= 0) {
			EXPECT_EQ(annexb, c.annexb) << c.what;
			EXPECT_EQ(key, c.key) << c.what;
		}
	}
}

/*
 * The SEI unit with a recovery point message in front of an H.264 slice is found, in both forms
 * and behind other messages; one without, one cut short, one behind the slice and H.265 find
 * none. The frame then carries it behind the timestamp unit, and the packet is a key frame.
 */
TEST(ClipfeedFrameStart, RecoveryPointUnitInFrontOfTheSlice)
{
	/* x264's unit: recovery_frame_cnt 0, exact match, no broken link, 2 bits of changing slices. */
	const std::vector<uint8_t> recovery{ 0x06, 0x06, 0x01, 0xc4, 0x80 };
	/* Buffering period (type 0, 3 bytes, one of them escaped: 00 00 03 01), then the recovery point. */
	const std::vector<uint8_t> behind{ 0x06, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01, 0x06, 0x01, 0xc4, 0x80 };
	const std::vector<uint8_t> timing{ 0x06, 0x01, 0x02, 0x06, 0x06, 0x80 }; /* the 06 is payload */
	const std::vector<uint8_t> cut{ 0x06, 0x00, 0x09, 0x06, 0x01, 0xc4, 0x80 }; /* size past end */
	const struct {
		const char *what;
		enum AVCodecID codec;
		std::vector<uint8_t> packet;
		bool annexb;
		const std::vector<uint8_t> *found;
	} cases[] = {
		{ "lengths", AV_CODEC_ID_H264, packet_of({ unit(0x09, 2), recovery, unit(0x41, 9) }), false,
			&recovery },
		{ "start_codes", AV_CODEC_ID_H264, annexb_of({ unit(0x67, 6), recovery, unit(0x41, 9) }), true,
			&recovery },
		{ "behind_another_message", AV_CODEC_ID_H264, packet_of({ behind, unit(0x41, 9) }), false,
			&behind },
		{ "picture_timing_only", AV_CODEC_ID_H264, packet_of({ timing, unit(0x41, 9) }), false,
			nullptr },
		{ "message_cut_short", AV_CODEC_ID_H264, packet_of({ cut, unit(0x41, 9) }), false, nullptr },
		{ "behind_the_slice", AV_CODEC_ID_H264, packet_of({ unit(0x41, 9), recovery }), false,
			nullptr },
		{ "hevc", AV_CODEC_ID_HEVC, packet_of({ recovery, { 0x02, 0x01, 0x40, 0x41 } }), false,
			nullptr },
	};
	for (const auto &c : cases) {
		TestBuilder fake(c.codec);
		std::vector<uint8_t> d = c.packet;
		bool annexb = false, key = true;
		const char *why = "";
		const uint8_t *sei = nullptr;
		size_t sei_size = 0;

		int64_t start = frame_find_start(&fake.b, d.data(), (int)d.size(), &annexb, &key, &why);
		ASSERT_GE(start, 0) << c.what;
		EXPECT_FALSE(key) << c.what << ": no IDR";
		ASSERT_EQ(frame_find_recovery_point(&fake.b, d.data(), start, annexb, &sei, &sei_size),
			c.found != nullptr)
			<< c.what;
		if (c.found == nullptr) {
			continue;
		}
		EXPECT_EQ(bytes_of(sei, sei_size), *c.found) << c.what;

		ozra_frame *frame = frame_build(&fake.b, d.data() + start, d.size() - (size_t)start, sei,
			sei_size, { 1700000000, 5000 });
		ASSERT_NE(frame, nullptr);
		size_t size = 0;
		auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
		std::vector<uint8_t> want = with_tail({ 0, 0, 0, 1 }, *c.found);
		want = with_tail(want, bytes_of(d.data() + start, d.size() - (size_t)start));
		ASSERT_EQ(size, 33 + want.size()) << c.what;
		EXPECT_EQ(bytes_of(data + 33, want.size()), want) << c.what;
		ao2_t_ref(frame, -1, "test");
	}
}

/* ---- frame builder ---- */

TEST(ClipfeedBuilder, TimestampSeiByteForByte)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> rec = make_avcc(0xff, { unit(0x67, 25) }, { unit(0x68, 4) });
	ASSERT_EQ(read_config(&fake.b, rec.data(), (int)rec.size()), 0);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x65, 20));

	ozra_frame *frame = frame_build(&fake.b, in.data(), in.size(), nullptr, 0, { 1700000000, 5000 });
	ASSERT_NE(frame, nullptr);

	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
	const char text[] = "OZTime: 1700000000.005000";
	std::vector<uint8_t> sei{ 0, 0, 0, 1, 0x06, 0x05, 0x19 };
	sei.insert(sei.end(), text, text + 25);
	sei.push_back(0x3b);
	ASSERT_EQ(sei.size(), 33u);
	ASSERT_EQ(size, in.size() + 33);
	EXPECT_EQ(bytes_of(data, 33), sei);
	EXPECT_EQ(bytes_of(data + 33, in.size()), in);

	EXPECT_EQ(ozra_frame_get_codec(frame), OZRA_CODEC_H264);
	EXPECT_EQ(ozra_frame_get_pts(frame).tv_sec, 1700000000);
	EXPECT_EQ(ozra_frame_get_pts(frame).tv_usec, 5000);
	EXPECT_STREQ(ozra_frame_get_objid(frame), "00e1");
	EXPECT_EQ(ozra_frame_get_stream(frame), OZRA_STREAM_FULL);
	size_t config_size = 0;
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, &config_size),
		fake.b.extradata);
	EXPECT_EQ(config_size, 37u);
	EXPECT_EQ(ao2_t_ref(fake.b.extradata, 0, "test"), 2);

	ao2_t_ref(frame, -1, "test");
	EXPECT_EQ(ao2_t_ref(fake.b.extradata, 0, "test"), 1);
}

/* H.265: the timestamp unit is a prefix SEI (type 39, header 4E 01) with the same payload. */
TEST(ClipfeedBuilder, HevcTimestampSeiByteForByte)
{
	TestBuilder fake(AV_CODEC_ID_HEVC);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x26, 20)); /* IDR_W_RADL, 0x26 01 */
	in[5] = 0x01;

	ozra_frame *frame = frame_build(&fake.b, in.data(), in.size(), nullptr, 0, { 1700000000, 5000 });
	ASSERT_NE(frame, nullptr);
	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
	const char text[] = "OZTime: 1700000000.005000";
	std::vector<uint8_t> sei{ 0, 0, 0, 1, 0x4e, 0x01, 0x05, 0x19 };
	sei.insert(sei.end(), text, text + 25);
	sei.push_back(0x3b);
	ASSERT_EQ(size, in.size() + sei.size());
	EXPECT_EQ(bytes_of(data, sei.size()), sei);
	EXPECT_EQ(bytes_of(data + sei.size(), in.size()), in);
	EXPECT_EQ(ozra_frame_get_codec(frame), OZRA_CODEC_HEVC);
	ao2_t_ref(frame, -1, "test");
}

TEST(ClipfeedBuilder, MicrosecondsAlwaysSixDigits)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x41, 3));

	ozra_frame *frame = frame_build(&fake.b, in.data(), in.size(), nullptr, 0, { 12, 7 });
	ASSERT_NE(frame, nullptr);
	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
	std::string text(reinterpret_cast<char *>(data) + 7, data[6]);
	EXPECT_EQ(text, "OZTime: 12.000007");
	EXPECT_EQ(size, in.size() + 8 + text.size());
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, nullptr), nullptr)
		<< "no configuration known, none attached";
	ao2_t_ref(frame, -1, "test");
}

/* The text reads as "OZTime: %ld.%06d" would print it, cut to 37 characters, for any time stamp. */
TEST(ClipfeedBuilder, TimestampTextAsPrintf)
{
	static const struct timeval stamps[] = { { 0, 0 }, { 12, 7 }, { 1700000000, 5000 },
		{ 1700000000, 999999 }, { 4102444800, 1 }, { -1, 5 }, { LONG_MAX, 999999 },
		{ LONG_MIN, 0 }, { 5, -1 }, { 5, 1000000 }, { LONG_MIN, -999999 }, { LONG_MAX, INT_MAX } };
	TestBuilder fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x41, 3));

	for (const struct timeval &pts : stamps) {
		char want[64];
		int n = snprintf(want, sizeof(want), "OZTime: %ld.%06d", (long)pts.tv_sec, (int)pts.tv_usec);
		std::string expected(want, std::min(n, 37));

		ozra_frame *frame = frame_build(&fake.b, in.data(), in.size(), nullptr, 0, pts);
		ASSERT_NE(frame, nullptr);
		size_t size = 0;
		auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
		std::string text(reinterpret_cast<char *>(data) + 7, data[6]);
		EXPECT_EQ(text, expected) << pts.tv_sec << " s " << pts.tv_usec << " us";
		EXPECT_EQ(data[7 + data[6]], 0x3b);
		EXPECT_EQ(size, in.size() + 8 + expected.size());
		ao2_t_ref(frame, -1, "test");
	}
}

/* Units of other codecs are wrapped unchanged; only MJPEG names its codec. */
TEST(ClipfeedBuilder, OtherCodecsUnchanged)
{
	const struct {
		enum AVCodecID id;
		enum ozra_codec codec;
	} cases[] = { { AV_CODEC_ID_MJPEG, OZRA_CODEC_MJPG }, { AV_CODEC_ID_MPEG4, OZRA_CODEC_UNKNOWN } };

	for (const auto &c : cases) {
		TestBuilder fake(c.id);
		std::vector<uint8_t> in{ 0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9 };
		ozra_frame *frame = frame_build(&fake.b, in.data(), in.size(), nullptr, 0, { 5, 6 });
		ASSERT_NE(frame, nullptr);
		size_t size = 0;
		void *data = ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size);
		EXPECT_EQ(bytes_of(data, size), in) << avcodec_get_name(c.id);
		EXPECT_EQ(ozra_frame_get_codec(frame), c.codec) << avcodec_get_name(c.id);
		ao2_t_ref(frame, -1, "test");
	}
}

/* A frame or buffer that cannot be allocated gives no frame and leaves nothing allocated. */
TEST(ClipfeedBuilder, AllocationFailureLeavesNothing)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> rec = make_avcc(0xff, { unit(0x67, 25) }, { unit(0x68, 4) });
	ASSERT_EQ(read_config(&fake.b, rec.data(), (int)rec.size()), 0);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x65, 20));

	for (long n = 1; n <= 2; n++) {
		long live = ozra_host::live_allocations();
		ozra_host::fail_allocation_after(n);
		ozra_frame *frame = frame_build(&fake.b, in.data(), in.size(), nullptr, 0, { 1, 2 });
		ozra_host::fail_allocation_after(-1);
		EXPECT_EQ(frame, nullptr) << "failing allocation " << n;
		EXPECT_EQ(ozra_host::live_allocations(), live) << "failing allocation " << n;
		EXPECT_EQ(ao2_t_ref(fake.b.extradata, 0, "test"), 1);
	}
}

/* The units of a packet of 4-byte length fields. */
static std::vector<std::vector<uint8_t>> length_units(const std::vector<uint8_t> &pkt)
{
	std::vector<std::vector<uint8_t>> units;
	for (size_t at = 0; at + 4 <= pkt.size();) {
		size_t len = (size_t)nal_read_be32(pkt.data() + at);
		if (len > pkt.size() - at - 4) {
			break;
		}
		units.emplace_back(pkt.begin() + (long)at + 4, pkt.begin() + (long)(at + 4 + len));
		at += 4 + len;
	}
	return units;
}

/* A unit's bytes behind its header with the emulation prevention bytes taken out. */
static std::vector<uint8_t> payload_of(const std::vector<uint8_t> &unit)
{
	std::vector<uint8_t> out;
	int zeros = 0;
	for (size_t i = 1; i < unit.size(); i++) {
		if (zeros >= 2 && unit[i] == 3) {
			zeros = 0;
			continue;
		}
		out.push_back(unit[i]);
		zeros = unit[i] == 0 ? zeros + 1 : 0;
	}
	return out;
}

/* Whether escaped bytes hold 00 00 00, 00 00 01 or 00 00 02 anywhere, or end in 00. */
static bool emulates_start_code(const std::vector<uint8_t> &unit)
{
	for (size_t i = 0; i + 2 < unit.size(); i++) {
		if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 2) {
			return true;
		}
	}
	return !unit.empty() && unit.back() == 0;
}

/* The parameter sets of a clip's avcC record. */
static void take_clip_parameter_sets(const ClipInfo &info, h264_parameter_sets *ps)
{
	TestBuilder fake(AV_CODEC_ID_H264);
	ASSERT_EQ(read_config(&fake.b, info.extradata.data(), (int)info.extradata.size()), 0);
	h264_reset_parameter_sets(ps);
	EXPECT_EQ(h264_take_parameter_sets(ps, fake.b.extradata, fake.b.extradata_size), 2);
}

/*
 * Every slice of x264's streams (High profile with B-frames, several slices a picture, an open
 * GOP) is read and written back renumbered: reading the copy gives the new numbers, its payload
 * differs from the slice's only in those fields' bits, and it emulates no start code.
 */
TEST(ClipfeedH264Numbers, EverySliceRenumberedAndReadBack)
{
	for (const char *clip : { "h264-bframes.mov", "h264-slices.mov", "open-gop-h264.mov",
		     "trimmed.mov" }) {
		ClipInfo info = read_clip(clip_path(clip));
		h264_parameter_sets ps;
		take_clip_parameter_sets(info, &ps);
		size_t slices = 0;
		for (const auto &pkt : info.packets) {
			for (const auto &u : length_units(pkt)) {
				int type = u[0] & 0x1f;
				h264_slice_numbers sn;
				if (type != 1 && type != 5) {
					continue;
				}
				ASSERT_EQ(h264_read_slice_numbers(&ps, u.data(), (int64_t)u.size(), &sn), 0) << clip;
				EXPECT_EQ(sn.idr, type == 5);
				EXPECT_EQ(sn.reference, (u[0] & 0x60) != 0);
				const uint32_t fn = sn.idr ? 0 : sn.frame_num + 9, lsb = sn.poc_lsb + 37;
				std::vector<uint8_t> out(u.size() + u.size() / 2 + 4);
				int64_t w = h264_write_renumbered_slice(u.data(), (int64_t)u.size(), &sn, fn, lsb,
					out.data(), (int64_t)out.size());
				ASSERT_GT(w, 0);
				out.resize((size_t)w);
				h264_slice_numbers back;
				ASSERT_EQ(h264_read_slice_numbers(&ps, out.data(), w, &back), 0);
				EXPECT_EQ(back.frame_num, fn & ((1u << sn.frame_num_bits) - 1)) << clip;
				EXPECT_EQ(back.poc_lsb, lsb & ((1u << sn.poc_lsb_bits) - 1)) << clip;
				EXPECT_FALSE(emulates_start_code(out)) << clip;
				std::vector<uint8_t> a = payload_of(u), b = payload_of(out);
				ASSERT_EQ(a.size(), b.size());
				for (size_t bit = 0; bit < 8 * a.size(); bit++) {
					bool in_fields = (int64_t)bit - sn.frame_num_at >= 0
							 && (int64_t)bit - sn.frame_num_at < sn.frame_num_bits;
					in_fields = in_fields
						|| ((int64_t)bit - sn.poc_lsb_at >= 0
							&& (int64_t)bit - sn.poc_lsb_at < sn.poc_lsb_bits);
					if (!in_fields) {
						ASSERT_EQ(a[bit / 8] >> (7 - bit % 8) & 1, b[bit / 8] >> (7 - bit % 8) & 1)
							<< clip << ": bit " << bit << " changed";
					}
				}
				slices++;
			}
		}
		EXPECT_GT(slices, 20u) << clip;
	}
}

/*
 * The first picture of the open-GOP cut is an I picture that is no IDR (x264 numbers it 15 of
 * 16, picture order 48 of 64); the clip's SPS says so.
 */
TEST(ClipfeedH264Numbers, OpenGopStartAsX264NumbersIt)
{
	ClipInfo info = read_clip(clip_path("open-gop-h264.mov"));
	h264_parameter_sets ps;
	take_clip_parameter_sets(info, &ps);
	const h264_sps_fields &sps = ps.sps[0];
	EXPECT_TRUE(sps.known);
	EXPECT_EQ(sps.frame_num_bits, 4u);
	EXPECT_EQ(sps.poc_type, 0u);
	EXPECT_EQ(sps.poc_lsb_bits, 6u);
	EXPECT_TRUE(sps.frame_mbs_only);
	std::vector<uint8_t> slice;
	for (const auto &u : length_units(info.packets[0])) {
		if ((u[0] & 0x1f) == 1 || (u[0] & 0x1f) == 5) {
			slice = u;
			break;
		}
	}
	ASSERT_FALSE(slice.empty());
	EXPECT_TRUE(nal_opens_gop(NAL_CODEC_H264, slice[0]));
	h264_slice_numbers sn;
	ASSERT_EQ(h264_read_slice_numbers(&ps, slice.data(), (int64_t)slice.size(), &sn), 0);
	EXPECT_FALSE(sn.idr);
	EXPECT_TRUE(sn.reference);
	EXPECT_EQ(sn.frame_num, 15u);
	EXPECT_EQ(sn.poc_lsb, 48u);
}

/* Bits written most significant first. */
struct BitWriter {
	std::vector<uint8_t> bytes;
	int used = 8;
	void bit(unsigned int b)
	{
		if (used == 8) {
			bytes.push_back(0);
			used = 0;
		}
		bytes.back() = (uint8_t)(bytes.back() | (b & 1) << (7 - used++));
	}
	void bits(uint32_t v, int n)
	{
		for (int i = n - 1; i >= 0; i--) {
			bit(v >> i & 1);
		}
	}
	void ue(uint32_t v)
	{
		int n = 0;
		while ((v + 1) >> (n + 1) != 0) {
			n++;
		}
		bits(0, n);
		bits(v + 1, n + 1);
	}
};

/*
 * Escapes a payload as a unit: 03 behind two zero bytes in front of a byte of 3 or less, and at
 * the end behind a zero byte.
 */
static std::vector<uint8_t> escaped(uint8_t header, const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> out{ header };
	int zeros = 0;
	for (uint8_t b : payload) {
		if (zeros >= 2 && b <= 3) {
			out.push_back(3);
			zeros = 0;
		}
		out.push_back(b);
		zeros = b == 0 ? zeros + 1 : 0;
	}
	if (zeros != 0) {
		out.push_back(3); /* a unit that would end in a zero byte */
	}
	return out;
}

/*
 * Numbers of 16 bits set to 0 make runs of zero bytes: the copy gets emulation prevention bytes
 * where it needs them, and drops those it no longer needs; every shorter piece of the SPS or the
 * slice is refused, never read past.
 */
TEST(ClipfeedH264Numbers, EmulationPreventionMadeAnewAndShortUnitsRefused)
{
	BitWriter sps;
	sps.bits(66, 8);   /* Baseline profile */
	sps.bits(0, 8);
	sps.bits(30, 8);
	sps.ue(0);         /* seq_parameter_set_id */
	sps.ue(12);        /* log2_max_frame_num: 16 */
	sps.ue(0);         /* pic_order_cnt_type */
	sps.ue(12);        /* log2_max_pic_order_cnt_lsb: 16 */
	sps.ue(1);         /* max_num_ref_frames */
	sps.bit(0);
	sps.ue(9);         /* 160 x 96 */
	sps.ue(5);
	sps.bit(1);        /* frame_mbs_only_flag */
	sps.bit(1);        /* the rest, cut: stop bit */
	BitWriter pps;
	pps.ue(0);
	pps.ue(0);
	pps.bit(1);
	BitWriter slice;
	slice.ue(0);       /* first_mb_in_slice */
	slice.ue(0);       /* a P slice */
	slice.ue(0);       /* pic_parameter_set_id */
	slice.bits(0x0102, 16); /* frame_num */
	slice.bits(0x0300, 16); /* pic_order_cnt_lsb */
	slice.bits(0, 5);
	slice.bytes.insert(slice.bytes.end(), { 0x00, 0x00, 0x01, 0x20, 0x00, 0x00 });

	std::vector<uint8_t> sps_unit = escaped(0x67, sps.bytes), pps_unit = escaped(0x68, pps.bytes);
	std::vector<uint8_t> unit = escaped(0x41, slice.bytes);
	h264_parameter_sets ps;
	h264_reset_parameter_sets(&ps);
	ASSERT_EQ(h264_read_sps(&ps, sps_unit.data(), (int64_t)sps_unit.size()), 0);
	ASSERT_EQ(h264_read_pps(&ps, pps_unit.data(), (int64_t)pps_unit.size()), 0);
	h264_slice_numbers sn;
	ASSERT_EQ(h264_read_slice_numbers(&ps, unit.data(), (int64_t)unit.size(), &sn), 0);
	EXPECT_EQ(sn.frame_num, 0x0102u);
	EXPECT_EQ(sn.poc_lsb, 0x0300u);

	for (uint32_t value : { 0x0000u, 0x10000u + 0x0003u, 0xffffu }) {
		std::vector<uint8_t> out(unit.size() + unit.size() / 2 + 4);
		int64_t w = h264_write_renumbered_slice(unit.data(), (int64_t)unit.size(), &sn, value, value,
			out.data(), (int64_t)out.size());
		ASSERT_GT(w, 0);
		out.resize((size_t)w);
		EXPECT_FALSE(emulates_start_code(out)) << value;
		h264_slice_numbers back;
		ASSERT_EQ(h264_read_slice_numbers(&ps, out.data(), w, &back), 0);
		EXPECT_EQ(back.frame_num, value & 0xffff);
		EXPECT_EQ(back.poc_lsb, value & 0xffff);
		std::vector<uint8_t> payload = payload_of(out);
		std::vector<uint8_t> tail(payload.end() - 6, payload.end());
		EXPECT_EQ(tail, (std::vector<uint8_t>{ 0x00, 0x00, 0x01, 0x20, 0x00, 0x00 }));
	}
	std::vector<uint8_t> small(4);
	EXPECT_EQ(h264_write_renumbered_slice(unit.data(), (int64_t)unit.size(), &sn, 0, 0, small.data(),
			  (int64_t)small.size()),
		-1);

	for (size_t n = 0; n + 1 < sps_unit.size(); n++) {
		h264_parameter_sets fresh;
		h264_reset_parameter_sets(&fresh);
		std::vector<uint8_t> cut(sps_unit.begin(), sps_unit.begin() + (long)n);
		EXPECT_EQ(h264_read_sps(&fresh, cut.data(), (int64_t)cut.size()), -1) << n << " bytes";
	}
	for (size_t n = 0; n < 6; n++) {
		std::vector<uint8_t> cut(unit.begin(), unit.begin() + (long)n);
		EXPECT_EQ(h264_read_slice_numbers(&ps, cut.data(), (int64_t)cut.size(), &sn), -1)
			<< n << " bytes";
	}
}

/* The unit types that the start of a pass after the first is judged by. */
TEST(ClipfeedNalTypes, OpenGopLeadingAndReferencePictures)
{
	struct Row {
		nal_codec codec;
		uint8_t header;
		bool opens, reference, leading, rasl;
	};
	const Row rows[] = {
		{ NAL_CODEC_H264, 0x65, false, true, false, false }, /* IDR */
		{ NAL_CODEC_H264, 0x41, true, true, false, false },  /* a reference picture, no IDR */
		{ NAL_CODEC_H264, 0x01, true, false, false, false }, /* nal_ref_idc 0 */
		{ NAL_CODEC_HEVC, 21 << 1, true, true, false, false }, /* CRA */
		{ NAL_CODEC_HEVC, 16 << 1, true, true, false, false }, /* BLA_W_LP */
		{ NAL_CODEC_HEVC, 19 << 1, false, true, false, false }, /* IDR_W_RADL */
		{ NAL_CODEC_HEVC, 8 << 1, false, false, true, true },  /* RASL_N */
		{ NAL_CODEC_HEVC, 9 << 1, false, true, true, true },   /* RASL_R */
		{ NAL_CODEC_HEVC, 7 << 1, false, true, true, false },  /* RADL_R */
		{ NAL_CODEC_HEVC, 0 << 1, false, false, false, false }, /* TRAIL_N */
		{ NAL_CODEC_HEVC, 1 << 1, false, true, false, false }, /* TRAIL_R */
	};
	for (const Row &r : rows) {
		EXPECT_EQ(nal_opens_gop(r.codec, r.header), r.opens) << (int)r.header;
		EXPECT_EQ(nal_is_reference_unit(r.codec, r.header), r.reference) << (int)r.header;
		if (r.codec == NAL_CODEC_HEVC) {
			EXPECT_EQ(nal_is_hevc_leading_unit(r.header), r.leading) << (int)r.header;
			EXPECT_EQ(nal_is_hevc_rasl_unit(r.header), r.rasl) << (int)r.header;
		}
	}

	/* Every CRA unit of an access unit becomes BLA_W_RADL; other units and bits stay. */
	std::vector<uint8_t> au{ 0, 0, 0, 1, 0x4e, 0x01, 5, 0, 0, 1, 0x2a, 0x01, 0xaf, 0, 0, 1, 0x2b,
		0x01, 0x80, 0, 0, 1, 0x02, 0x01, 0x11 };
	EXPECT_EQ(nal_hevc_mark_broken_links(au.data(), (int64_t)au.size()), 2);
	EXPECT_EQ(au, (std::vector<uint8_t>{ 0, 0, 0, 1, 0x4e, 0x01, 5, 0, 0, 1, 0x22, 0x01, 0xaf, 0, 0,
			  1, 0x23, 0x01, 0x80, 0, 0, 1, 0x02, 0x01, 0x11 }));
	EXPECT_EQ(nal_hevc_mark_broken_links(nullptr, 0), 0);
}

/*
 * The Annex B walk that parameter sets and renumbered slices are read by: 3- and 4-byte start
 * codes, trailing zero bytes left out of a unit, a start code with nothing behind it ending the
 * walk.
 */
TEST(ClipfeedAnnexB, UnitsFromStartCodeToStartCode)
{
	const std::vector<uint8_t> d{ 9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1,
		0x65, 4, 0, 0, 0, 0, 1 };
	std::vector<std::pair<int64_t, int64_t>> units;
	int64_t at = 0, unit = -1, end = -1;
	while ((at = nal_next_annexb_unit(d.data(), (int64_t)d.size(), at, &unit, &end)) >= 0) {
		units.emplace_back(unit, end);
	}
	EXPECT_EQ(units, (std::vector<std::pair<int64_t, int64_t>>{ { 5, 8 }, { 12, 14 }, { 18, 20 } }));
	EXPECT_EQ(nal_next_annexb_unit(d.data(), 4, 0, &unit, &end), -1);
	EXPECT_EQ(nal_next_annexb_unit(nullptr, 0, 0, &unit, &end), -1);
}
