/*
 * The pieces of clipfeed that the device path cannot reach with chosen inputs, through the
 * units' own headers: the file callbacks and the box check, the codec configuration, the slice
 * scan, the frame builder with a fixed time stamp, the frame rates, the snapshot's turns and the
 * probe's edges (picture without height, decoder that cannot be made).
 */
#include <climits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "clip_device.h"
#include "clip_discovery.h"
#include "clip_frames.h"
#include "clip_input.h"
#include "clip_pacing.h"
#include "nal_units.h"

#include "clipfeed_test_util.h"

using namespace clipfeed_test;

namespace {

/* A device record around a stream of the given codec, as file_loop leaves it after set-up. */
class FakeDevice {
public:
	// Builds the record by hand, without opening a file. The host's calloc zeroes it, so the probe
	// fields, the fault text and the stop flag start out empty.
	explicit FakeDevice(enum AVCodecID codec)
	{
		dev = static_cast<file_device *>(ozra_calloc(1, sizeof(file_device)));
		// 0 is a valid descriptor number, so the zeroed field is set to -1 to say that no file is
		// open.
		dev->file_fd = -1;
		dev->objid = "00e1";
		fctx_ = avformat_alloc_context();
		// The URL must come from FFmpeg's allocator, because avformat_free_context frees it
		// together with the context.
		fctx_->url = av_strdup("/clips/fake.mov");
		dev->vstream = avformat_new_stream(fctx_, nullptr);
		dev->vstream->codecpar->codec_id = codec;
		dev->vstream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
		dev->fctx = fctx_;
		// The frame builder is given the object id, the URL and the codec here. The URL is what
		// later shows up in the logged errors as '/clips/fake.mov'.
		frame_setup(&dev->frames, dev->objid, fctx_->url, codec);
	}
	~FakeDevice()
	{
		// The builder's state goes first, while the context that owns the URL it was given still
		// exists. The record is freed last, since the frames and probe parts live inside it.
		frame_release(&dev->frames);
		ozra_free(dev->probe.error);
		if (dev->probe.decoder != nullptr) {
			ozra_video_decoder_destroy(&dev->probe.decoder);
		}
		avformat_free_context(fctx_);
		ozra_free(dev);
	}
	// The object owns raw pointers that its destructor frees, so a copy would free the same record
	// and context twice.
	FakeDevice(const FakeDevice &) = delete;
	FakeDevice &operator=(const FakeDevice &) = delete;

	file_device *dev;

private:
	AVFormatContext *fctx_;
};

/* The codec configuration of the device's stream from a record, as the streaming loop reads it. */
int read_config(file_device *dev, const uint8_t *data, int size)
{
	// frame_read_config also reports its reason through this pointer. It is dropped here: the
	// tests of bad records look for the reason in the log.
	const char *fault = "";

	return frame_read_config(&dev->frames, data, size, &fault);
}

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
	const auto *b = static_cast<const uint8_t *>(p);
	return std::vector<uint8_t>(b, b + n);
}

} // namespace

/* ---- input_read and input_seek ---- */

class ClipfeedFileIo : public ::testing::Test {
protected:
	void SetUp() override
	{
		char path[] = "/tmp/clipfeed-io-XXXXXX";
		fd_ = mkstemp(path);
		ASSERT_GE(fd_, 0);
		path_ = path;
		// Each byte's value is its own offset, which lets the tests check where a read took place
		// as well as how much it returned.
		for (int i = 0; i < kSize; i++) {
			uint8_t b = (uint8_t)i;
			ASSERT_EQ(write(fd_, &b, 1), 1);
		}
		// Writing moved the descriptor to 100, but file_pos in the zeroed record is 0. Both must
		// name the same place before a test starts.
		lseek(fd_, 0, SEEK_SET);
		dev_.file_fd = fd_;
		dev_.file_size = kSize;
	}
	void TearDown() override
	{
		close(fd_);
		unlink(path_.c_str());
	}

	static constexpr int kSize = 100;
	file_device dev_{};
	int fd_ = -1;
	std::string path_;
};

struct SeekCase {
	const char *what;
	uint64_t from;   /* file_pos before */
	int64_t offset;
	int whence;
	int64_t result;
	uint64_t pos;    /* file_pos after */
};

std::ostream &operator<<(std::ostream &os, const SeekCase &c)
{
	return os << c.what;
}

class ClipfeedSeek : public ClipfeedFileIo, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(ClipfeedSeek, ResultAndPosition)
{
	const SeekCase &c = GetParam();
	uint8_t b = 0xff;

	// Moves to the starting point with the function under test, so that descriptor and file_pos
	// agree; if this fails, the rest of the row means nothing.
	ASSERT_EQ(input_seek(&dev_, (int64_t)c.from, SEEK_SET), 0);
	EXPECT_EQ(input_seek(&dev_, c.offset, c.whence), c.result);
	EXPECT_EQ(dev_.file_pos, c.pos);
	/* The descriptor is where file_pos says: the next byte read is the byte of that position. */
	if (c.pos < (uint64_t)kSize) {
		EXPECT_EQ(input_read(&dev_, &b, 1), 1);
		EXPECT_EQ(b, (uint8_t)c.pos);
	} else {
		// Position 100 is a legal place to stand but has no byte, so the read must report the end
		// of the file.
		EXPECT_EQ(input_read(&dev_, &b, 1), AVERROR_EOF);
	}
}

// Success is 0 rather than the new offset, except for AVSEEK_SIZE, which gives 100 and stays at
// 30. A refusal is -1 with file_pos unchanged. Targets from 0 to 100 inclusive are valid for
// SEEK_SET and SEEK_CUR, so 101 and -1 are turned down. The SEEK_END rows accept offset 0 alone,
// and the unknown whence 42 is treated as SEEK_SET, landing on 5.
INSTANTIATE_TEST_SUITE_P(Table, ClipfeedSeek,
	::testing::Values(SeekCase{ "size", 30, 0, AVSEEK_SIZE, 100, 30 },
		SeekCase{ "set_start", 30, 0, SEEK_SET, 0, 0 },
		SeekCase{ "set_middle", 0, 42, SEEK_SET, 0, 42 },
		SeekCase{ "set_to_size", 0, 100, SEEK_SET, 0, 100 },
		SeekCase{ "set_past_size", 30, 101, SEEK_SET, -1, 30 },
		SeekCase{ "set_negative", 30, -1, SEEK_SET, -1, 30 },
		SeekCase{ "cur_forward", 40, 10, SEEK_CUR, 0, 50 },
		SeekCase{ "cur_to_size", 40, 60, SEEK_CUR, 0, 100 },
		SeekCase{ "cur_past_size", 40, 61, SEEK_CUR, -1, 40 },
		SeekCase{ "cur_negative", 40, -1, SEEK_CUR, -1, 40 },
		SeekCase{ "cur_overflow", 40, INT64_MAX, SEEK_CUR, -1, 40 },
		SeekCase{ "end_zero", 40, 0, SEEK_END, 0, 100 },
		SeekCase{ "end_negative", 40, -10, SEEK_END, -1, 40 },
		SeekCase{ "end_past", 40, 1, SEEK_END, -1, 40 },
		SeekCase{ "unknown_whence_is_set", 40, 5, 42, 0, 5 }),
	[](const ::testing::TestParamInfo<SeekCase> &p) { return std::string(p.param.what); });

struct ReadCase {
	const char *what;
	uint64_t from;
	int asked;
	int result;      /* bytes, or an AVERROR */
	uint64_t pos;
};

std::ostream &operator<<(std::ostream &os, const ReadCase &c)
{
	return os << c.what;
}

class ClipfeedRead : public ClipfeedFileIo, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ClipfeedRead, ResultAndPosition)
{
	const ReadCase &c = GetParam();
	std::vector<uint8_t> buf(256, 0xee);

	ASSERT_EQ(input_seek(&dev_, (int64_t)c.from, SEEK_SET), 0);
	EXPECT_EQ(input_read(&dev_, buf.data(), c.asked), c.result);
	EXPECT_EQ(dev_.file_pos, c.pos);
	for (int i = 0; i < c.result; i++) {
		EXPECT_EQ(buf[i], (uint8_t)(c.from + i)) << "byte " << i;
	}
	// Guards the index: for a row that expects an error, c.result is a negative AVERROR code.
	// Otherwise the first byte after the data must still hold the filler.
	if (c.result >= 0) {
		EXPECT_EQ(buf[c.result], 0xee) << "nothing written past what was read";
	}
}

// From 90, both a request for 200 and one for 10 return 10 bytes and stop at 100. At 100 the
// answer is AVERROR_EOF. A request for 0 bytes also gets AVERROR_EOF, while -1 gets EINVAL, and
// the position remains 10 in both rows.
INSTANTIATE_TEST_SUITE_P(Table, ClipfeedRead,
	::testing::Values(ReadCase{ "within", 10, 20, 20, 30 },
		ReadCase{ "more_than_left", 90, 200, 10, 100 },
		ReadCase{ "exactly_left", 90, 10, 10, 100 },
		ReadCase{ "at_end", 100, 10, AVERROR_EOF, 100 },
		ReadCase{ "nothing_asked", 10, 0, AVERROR_EOF, 10 },
		ReadCase{ "negative_size", 10, -1, AVERROR(EINVAL), 10 }),
	[](const ::testing::TestParamInfo<ReadCase> &p) { return std::string(p.param.what); });

/* The size taken at open rules: a file that grows is read up to it, one that shrinks ends early. */
TEST_F(ClipfeedFileIo, SizeTakenAtOpen)
{
	std::vector<uint8_t> buf(256);

	// Appends 50 bytes at offset 100 behind the record's back. They must stay invisible: from 95 a
	// request for 100 yields the 5 bytes up to the recorded size.
	ASSERT_EQ(pwrite(fd_, buf.data(), 50, kSize), 50);
	ASSERT_EQ(input_seek(&dev_, 95, SEEK_SET), 0);
	EXPECT_EQ(input_read(&dev_, buf.data(), 100), 5);
	EXPECT_EQ(input_read(&dev_, buf.data(), 100), AVERROR_EOF);

	ASSERT_EQ(ftruncate(fd_, 50), 0);
	// 60 is beyond the shortened file but within the recorded size of 100, so the seek is accepted
	// and the read comes back empty, leaving file_pos at 60.
	ASSERT_EQ(input_seek(&dev_, 60, SEEK_SET), 0);
	EXPECT_EQ(input_read(&dev_, buf.data(), 10), AVERROR_EOF);
	EXPECT_EQ(dev_.file_pos, 60u);
}

/* ---- sample counts claimed by the boxes ---- */

/* A box: 32-bit size, type, body. */
std::vector<uint8_t> box(const char *type, const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> b;
	// A box's size includes its own 8 bytes of size and type, so nested calls add up by
	// themselves: an stsz body of 12 bytes becomes a box of 20, and an stbl around it one of 28.
	uint32_t size = (uint32_t)(8 + body.size());
	for (int shift = 24; shift >= 0; shift -= 8) {
		b.push_back((uint8_t)(size >> shift));
	}
	b.insert(b.end(), type, type + 4);
	b.insert(b.end(), body.begin(), body.end());
	return b;
}

std::vector<uint8_t> be32s(std::initializer_list<uint32_t> values)
{
	std::vector<uint8_t> b;
	for (uint32_t v : values) {
		for (int shift = 24; shift >= 0; shift -= 8) {
			b.push_back((uint8_t)(v >> shift));
		}
	}
	return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> b;
	for (const auto &p : parts) {
		b.insert(b.end(), p.begin(), p.end());
	}
	return b;
}

/* moov/trak/mdia/minf/stbl around a sample table box, then 1000 bytes of media data. */
std::vector<uint8_t> movie_with(const std::vector<uint8_t> &table)
{
	// An empty table leaves an stbl with no children, which the fragment cases use: their claim
	// sits in a trun box after this movie instead.
	return cat({ box("ftyp", be32s({ 0x71742020, 0 })),
		box("moov", box("trak", box("mdia", box("minf", box("stbl", table))))),
		box("mdat", std::vector<uint8_t>(1000, 0)) });
}

struct CountCase {
	const char *what;
	std::vector<uint8_t> file;
	bool refused;
};

std::ostream &operator<<(std::ostream &os, const CountCase &c)
{
	return os << c.what;
}

class ClipfeedSampleCounts : public ::testing::TestWithParam<CountCase> {};

/* A claim is refused when the file cannot hold it; files that are not boxes are left alone. */
TEST_P(ClipfeedSampleCounts, ClaimAgainstFileSize)
{
	const CountCase &c = GetParam();
	char path[] = "/tmp/clipfeed-boxes-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, c.file.data(), c.file.size()), (ssize_t)c.file.size());
	// The check gets a full device record here, whose zeroed fault text must be filled when a
	// claim is refused and stay empty otherwise.
	FakeDevice fake(AV_CODEC_ID_H264);
	fake.dev->file_fd = fd;
	fake.dev->file_size = c.file.size();
	LogCapture log;

	int res = input_check_sample_counts(fake.dev, path);
	EXPECT_EQ(res, c.refused ? AVERROR_INVALIDDATA : 0);
	EXPECT_EQ(log.count("[ERROR]"), c.refused ? 1u : 0u) << log.text();
	EXPECT_EQ(fake.dev->fault[0] != '\0', c.refused) << fake.dev->fault;
	// The test owns the descriptor; it is taken out of the record before the close, so the record
	// does not keep a number that is no longer open.
	fake.dev->file_fd = -1;
	close(fd);
	unlink(path);
}

// A listed size takes 4 bytes per sample, so 5000 claimed entries need 20000 bytes in a file of
// 1084. stz2 with 8-bit fields needs 100000 bytes for its claim. For trun the file is 1096 bytes:
// 900 samples pass, 60000000 do not. A table inside a free box, a child that overruns its parent
// and data that is no box structure are all let through without an error.
INSTANTIATE_TEST_SUITE_P(Boxes, ClipfeedSampleCounts,
	::testing::Values(
		CountCase{ "stsz_sizes_listed", movie_with(box("stsz", be32s({ 0, 0, 3, 10, 20, 30 }))),
			false },
		CountCase{ "stsz_count_beyond_file", movie_with(box("stsz", be32s({ 0, 0, 5000 }))),
			true },
		CountCase{ "stsz_constant_fits", movie_with(box("stsz", be32s({ 0, 4, 250 }))), false },
		CountCase{ "stsz_constant_beyond_file", movie_with(box("stsz", be32s({ 0, 4, 400 }))),
			true },
		CountCase{ "stz2_count_beyond_file",
			movie_with(box("stz2", be32s({ 0, 8, 100000 }))), true },
		CountCase{ "trun_in_fragment",
			cat({ movie_with({}), box("moof", box("traf", box("trun", be32s({ 0, 900 })))) }),
			false },
		CountCase{ "trun_beyond_file",
			cat({ movie_with({}), box("moof", box("traf", box("trun", be32s({ 0, 60000000 })))) }),
			true },
		CountCase{ "largesize_moov",
			cat({ be32s({ 1 }), { 'm', 'o', 'o', 'v' }, be32s({ 0, 16 + 20 }),
				box("stsz", be32s({ 0, 0, 5000 })) }),
			true },
		CountCase{ "table_outside_a_sample_box",
			movie_with(box("free", box("stsz", be32s({ 0, 0, 5000 })))), false },
		CountCase{ "box_past_its_parent",
			cat({ be32s({ 20 }), { 'm', 'o', 'o', 'v' }, box("stsz", be32s({ 0, 0, 5000 })) }),
			false },
		CountCase{ "not_boxes", std::vector<uint8_t>(64, 0xff), false },
		CountCase{ "empty", {}, false }),
	[](const ::testing::TestParamInfo<CountCase> &p) { return std::string(p.param.what); });

/* ---- codec configuration ---- */

/* An avcC record: version, profile, compatibility, level, length size, SPS list, PPS list. */
std::vector<uint8_t> make_avcc(uint8_t length_byte, const std::vector<std::vector<uint8_t>> &sps,
	const std::vector<std::vector<uint8_t>> &pps, uint8_t version = 1)
{
	// The low two bits of the length byte hold the NAL length size minus one, so 0xff means 4
	// bytes. The SPS count shares its byte with three reserved one-bits, which leaves room for at
	// most 31 units.
	std::vector<uint8_t> r{ version, 0x64, 0x00, 0x1f, length_byte,
		(uint8_t)(0xe0 | sps.size()) };
	for (const auto &u : sps) {
		// Each unit is preceded by a 16-bit big-endian length: 300 bytes are announced as 01 2c.
		r.push_back((uint8_t)(u.size() >> 8));
		r.push_back((uint8_t)u.size());
		r.insert(r.end(), u.begin(), u.end());
	}
	r.push_back((uint8_t)pps.size());
	for (const auto &u : pps) {
		r.push_back((uint8_t)(u.size() >> 8));
		r.push_back((uint8_t)u.size());
		r.insert(r.end(), u.begin(), u.end());
	}
	return r;
}

// A recognisable NAL unit of n bytes: the header, then 0x41, 0x42 and so on, so that misplaced
// bytes show up in a comparison. unit(0x68, 4) is 68 41 42 43.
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
	FakeDevice fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> sps = unit(0x67, 25), pps = unit(0x68, 4);
	std::vector<uint8_t> rec = make_avcc(0xff, { sps }, { pps });

	ASSERT_EQ(read_config(fake.dev, rec.data(), (int)rec.size()), 0);
	// The record's 16-bit lengths are replaced by 4-byte start codes: 4 + 25 for the SPS and 4 + 4
	// for the PPS make the 37 bytes expected below.
	std::vector<uint8_t> want{ 0, 0, 0, 1 };
	want.insert(want.end(), sps.begin(), sps.end());
	want.insert(want.end(), { 0, 0, 0, 1 });
	want.insert(want.end(), pps.begin(), pps.end());
	EXPECT_EQ(fake.dev->frames.extradata_size, 37);
	EXPECT_EQ(bytes_of(fake.dev->frames.extradata, (size_t)fake.dev->frames.extradata_size), want);
}

/* Further SPS units are stepped over to the PPS list; the first SPS and PPS are taken. */
TEST(ClipfeedAvcc, FurtherSpsSkipped)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	// The second SPS has 300 bytes, so stepping over it works only if both bytes of its length are
	// read. In the result the PPS begins at 4 + 10 + 4 = 18.
	std::vector<uint8_t> sps = unit(0x67, 10), pps = unit(0x68, 5);
	std::vector<uint8_t> rec =
		make_avcc(0xff, { sps, unit(0x67, 300) }, { pps, unit(0x68, 7) });

	ASSERT_EQ(read_config(fake.dev, rec.data(), (int)rec.size()), 0);
	EXPECT_EQ(fake.dev->frames.extradata_size, 8 + 10 + 5);
	EXPECT_EQ(bytes_of(fake.dev->frames.extradata + 4, 10), sps);
	EXPECT_EQ(bytes_of(fake.dev->frames.extradata + 18, 5), pps);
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

class ClipfeedBadAvcc : public ::testing::TestWithParam<BadAvccCase> {};

/* Each bad record is refused with its reason and the file's name; nothing is made. */
TEST_P(ClipfeedBadAvcc, RefusedWithReason)
{
	const BadAvccCase &c = GetParam();
	FakeDevice fake(AV_CODEC_ID_H264);
	/* An exact-size heap copy, so that a read past the end shows under ASan. */
	std::unique_ptr<uint8_t[]> rec(new uint8_t[c.record.size() + 1]);
	std::copy(c.record.begin(), c.record.end(), rec.get());
	LogCapture log;

	EXPECT_EQ(read_config(fake.dev, rec.get(), (int)c.record.size()), AVERROR_INVALIDDATA);
	// A refused record must leave the builder without a configuration, not with a partly filled
	// one.
	EXPECT_EQ(fake.dev->frames.extradata, nullptr);
	EXPECT_EQ(fake.dev->frames.extradata_size, 0);
	EXPECT_TRUE(log.contains(std::string("Invalid codec extradata in file '/clips/fake.mov': ")
		+ c.fault))
		<< log.text();
}

// Drops bytes from the end of a copy. drop must not exceed the size, since the subtraction is
// unsigned and would wrap.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t drop)
{
	v.resize(v.size() - drop);
	return v;
}

// Each record breaks at one place in reading order. In sps_cut the record shrinks from 40 to 30
// bytes, while its SPS runs to 33. no_pps_count loses just the final count byte. A unit of length
// 0 counts as missing, so empty_sps reports "no SPS". The low bits of 0xfd and 0xfc mean length
// fields of 2 and 1 bytes. The annex_b row starts with 0 where a record has version 1.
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
			"NAL length fields are not 4 bytes" },
		BadAvccCase{ "annex_b", { 0, 0, 0, 1, 0x67, 0x64, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xee },
			"not an avcC record" }),
	[](const ::testing::TestParamInfo<BadAvccCase> &p) { return std::string(p.param.what); });

/* An hvcC record: 22 bytes of header (length size in the last), then the arrays. */
std::vector<uint8_t> make_hvcc(const std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>> &arrays,
	uint8_t length_byte = 0xf3, uint8_t version = 1)
{
	// The fields that no test depends on stay zero. The array count follows at index 22, so a
	// complete header has 23 bytes.
	std::vector<uint8_t> r(22, 0);
	r[0] = version;
	r[21] = length_byte;
	r.push_back((uint8_t)arrays.size());
	for (const auto &[type, units] : arrays) {
		// The NAL type sits in the low six bits and the top bit marks the array as complete: type
		// 33 becomes 0xa1. A 16-bit count of units follows.
		r.push_back((uint8_t)(0x80 | type));
		r.push_back((uint8_t)(units.size() >> 8));
		r.push_back((uint8_t)units.size());
		for (const auto &u : units) {
			r.push_back((uint8_t)(u.size() >> 8));
			r.push_back((uint8_t)u.size());
			r.insert(r.end(), u.begin(), u.end());
		}
	}
	return r;
}

/* Every VPS, SPS and PPS, in that order whatever the order of the arrays; others left out. */
TEST(ClipfeedHvcc, EveryParameterSetInOrder)
{
	FakeDevice fake(AV_CODEC_ID_HEVC);
	// In H.265 the type is in bits 1 to 6 of the first header byte: 0x40 is 32 (VPS), 0x42 is 33
	// (SPS), 0x44 is 34 (PPS) and 0x4e is 39 (SEI).
	std::vector<uint8_t> vps = unit(0x40, 12), sps1 = unit(0x42, 30), sps2 = unit(0x42, 9),
			     pps = unit(0x44, 6), sei = unit(0x4e, 5);
	// The arrays are deliberately out of order, PPS first and VPS last, with an SEI array between
	// them that must not reach the output.
	std::vector<uint8_t> rec = make_hvcc({ { 34, { pps } }, { 39, { sei } }, { 33, { sps1, sps2 } },
		{ 32, { vps } } });

	ASSERT_EQ(read_config(fake.dev, rec.data(), (int)rec.size()), 0);
	std::vector<uint8_t> want;
	// Both SPS units appear, in their order within the array. With four start codes the result is
	// 16 + 12 + 30 + 9 + 6 = 73 bytes.
	for (const auto &u : { vps, sps1, sps2, pps }) {
		want.insert(want.end(), { 0, 0, 0, 1 });
		want.insert(want.end(), u.begin(), u.end());
	}
	EXPECT_EQ(bytes_of(fake.dev->frames.extradata, (size_t)fake.dev->frames.extradata_size), want);
}

class ClipfeedBadHvcc : public ::testing::TestWithParam<BadAvccCase> {};

/* Each bad record is refused like a bad avcC record, with its reason; nothing is made. */
TEST_P(ClipfeedBadHvcc, RefusedWithReason)
{
	const BadAvccCase &c = GetParam();
	FakeDevice fake(AV_CODEC_ID_HEVC);
	std::unique_ptr<uint8_t[]> rec(new uint8_t[c.record.size() + 1]);
	std::copy(c.record.begin(), c.record.end(), rec.get());
	LogCapture log;

	EXPECT_EQ(read_config(fake.dev, rec.get(), (int)c.record.size()), AVERROR_INVALIDDATA);
	EXPECT_EQ(fake.dev->frames.extradata, nullptr);
	EXPECT_TRUE(log.contains(std::string("Invalid codec extradata in file '/clips/fake.mov': ")
		+ c.fault))
		<< log.text();
}

std::vector<std::pair<int, std::vector<std::vector<uint8_t>>>> hevc_sets()
{
	// The smallest complete set, one unit of each kind. Rows built on it fail because of the one
	// thing they change and not for a missing unit.
	return { { 32, { unit(0x40, 12) } }, { 33, { unit(0x42, 30) } }, { 34, { unit(0x44, 6) } } };
}

// no_array_count has a valid version and length size but stops at 22 bytes, one short of the
// count. Cutting 3 bytes from the complete record takes them from the last PPS. too_many_sets asks
// for 72 units in all. The annex_b row has 24 bytes, enough for a header, so it is refused for its
// version byte 0 and not for its length.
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
			"more parameter sets than a camera needs" },
		BadAvccCase{ "annex_b", { 0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44,
						 0x01, 0, 0, 0, 1, 0x26, 0x01 },
			"not an hvcC record" }),
	[](const ::testing::TestParamInfo<BadAvccCase> &p) { return std::string(p.param.what); });

/* ---- slice scan and start codes ---- */

std::vector<uint8_t> packet_of(const std::vector<std::vector<uint8_t>> &units)
{
	// Builds a packet as MOV and MP4 files store it: each unit follows a 32-bit big-endian length
	// that does not count itself. A 10-byte unit takes 14 bytes, and the next length field starts
	// there.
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
	// Without a slice there is no offset to start rewriting from, so the rows with -1 end here and
	// their codes and kept lists are empty.
	if (slice < 0) {
		return;
	}
	// Works in place: a length field and a start code are both 4 bytes, so nothing has to move.
	// Fields before the slice stay lengths.
	nal_rewrite_length_fields(d.get(), n, slice);
	for (int64_t at : c.codes) {
		EXPECT_EQ(bytes_of(d.get() + at, 4), (std::vector<uint8_t>{ 0, 0, 0, 1 })) << "at " << at;
	}
	for (int64_t at : c.kept) {
		// Compared with the untouched packet of the test case, since the working copy has just
		// been changed.
		EXPECT_EQ(bytes_of(d.get() + at, 4), bytes_of(c.packet.data() + at, 4)) << "at " << at;
	}
}

std::vector<uint8_t> with_tail(std::vector<uint8_t> p, std::vector<uint8_t> tail)
{
	p.insert(p.end(), tail.begin(), tail.end());
	return p;
}

// Offsets add 4 to each unit's size: in aud_sps_pps_slice the fields lie at 0, 6, 18 and 26. After
// the first slice every unit is rewritten, even the SEI at 51 in four_slices_and_sei. A length
// that overruns the packet before any slice ends the search with -1. After a slice, the field at
// 10 claiming 4096 bytes is still rewritten, as data follows it, whereas the field at 16 that ends
// its packet is left alone.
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
		ScanCase{ "slice_then_length_past_end",
			with_tail(packet_of({ unit(0x41, 6) }), { 0, 0, 0x10, 0, 0x06, 1 }), 0, { 0, 10 },
			{} }),
	[](const ::testing::TestParamInfo<ScanCase> &p) { return std::string(p.param.what); });

/* H.265: the scan stops at the first VCL unit (types 0 to 31), past AUD, parameter sets, SEI. */
TEST(ClipfeedHevcScan, FirstVclUnit)
{
	auto hunit = [](int type, size_t n) {
		// The type goes into bits 1 to 6, so 19 gives 0x26. The second header byte 0x01 stands for
		// layer 0 and the lowest temporal level; n must be at least 2 to hold it.
		std::vector<uint8_t> u = unit((uint8_t)(type << 1), n);
		u[1] = 0x01;
		return u;
	};
	// The first packet's slice offset is the sum of the five units before it, each with its 4-byte
	// length: 50. Types 0 and 1 check the low end of the VCL range. The last packet holds prefix
	// and suffix SEI (39 and 40) and has no slice.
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

/* ---- frame rates ---- */

/* FRAMERATE as an integer (today's intervals exactly), a decimal or a ratio, read like atoi. */
TEST(ClipfeedFramerate, IntervalInMicroseconds)
{
	// The interval is 1000000 divided by the rate, cut to whole microseconds: 30 gives 33333, and
	// 30000/1001 gives 33366. A rate of 2000000 would be half a microsecond and becomes 0. Zero,
	// unreadable text and an absurdly large number also give interval 0 with result 0. Negative
	// rates and a zero denominator return -1.
	const struct {
		const char *text;
		int result;
		int64_t interval_us;
	} cases[] = { { "25", 0, 40000 }, { "30", 0, 33333 }, { "1", 0, 1000000 }, { "7", 0, 142857 },
		{ "29.97", 0, 33366 }, { "30000/1001", 0, 33366 }, { "0.5", 0, 2000000 },
		{ " 25fps", 0, 40000 }, { "+25", 0, 40000 }, { "25/1", 0, 40000 }, { "2000000", 0, 0 },
		{ "0", 0, 0 }, { "0.0", 0, 0 }, { "-0", 0, 0 }, { "fast", 0, 0 }, { "", 0, 0 },
		{ "99999999999999999999999", 0, 0 }, { "25/", 0, 40000 }, { "-5", -1, 0 },
		{ "-29.97", -1, 0 }, { "30/0", -1, 0 }, { "0/0", -1, 0 } };

	for (const auto &c : cases) {
		// No row expects -7, so an interval left unwritten is noticed, also in the rows that
		// return -1 and still expect 0.
		int64_t interval = -7;
		EXPECT_EQ(pace_read_framerate(c.text, &interval), c.result) << "'" << c.text << "'";
		EXPECT_EQ(interval, c.interval_us) << "'" << c.text << "'";
	}
}

/* ---- frame builder ---- */

TEST(ClipfeedBuilder, TimestampSeiByteForByte)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> rec = make_avcc(0xff, { unit(0x67, 25) }, { unit(0x68, 4) });
	ASSERT_EQ(read_config(fake.dev, rec.data(), (int)rec.size()), 0);
	// The input is already in start-code form: 4 bytes of start code and a 20-byte IDR unit, 24 in
	// all. The builder puts its own unit in front.
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x65, 20));

	ozra_frame *frame = frame_build(&fake.dev->frames, in.data(), in.size(), { 1700000000, 5000 });
	ASSERT_NE(frame, nullptr);

	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
	const char text[] = "OZTime: 1700000000.005000";
	// Type 6 is SEI, payload type 5 is unregistered user data, and 0x19 is the payload size: 8
	// characters of label, 10 digits, a point and 6 digits make 25.
	std::vector<uint8_t> sei{ 0, 0, 0, 1, 0x06, 0x05, 0x19 };
	// Copies exactly 25 characters, leaving out the terminating zero. With the 7 bytes before the
	// text and the one after it the unit has 33 bytes.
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
	// The pointers are equal: the frame shares the device's configuration buffer instead of
	// carrying a copy.
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, &config_size),
		fake.dev->frames.extradata);
	EXPECT_EQ(config_size, 37u);
	// A change of 0 just reads the reference count. One reference belongs to the builder and one
	// to the frame; releasing the frame below brings it back to 1.
	EXPECT_EQ(ao2_t_ref(fake.dev->frames.extradata, 0, "test"), 2);

	ao2_t_ref(frame, -1, "test");
	EXPECT_EQ(ao2_t_ref(fake.dev->frames.extradata, 0, "test"), 1);
}

/* H.265: the timestamp unit is a prefix SEI (type 39, header 4E 01) with the same payload. */
TEST(ClipfeedBuilder, HevcTimestampSeiByteForByte)
{
	FakeDevice fake(AV_CODEC_ID_HEVC);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x26, 20)); /* IDR_W_RADL, 0x26 01 */
	// Index 5 is the second byte of the NAL header, after 4 bytes of start code and the first
	// header byte. unit() had filled it with 0x41.
	in[5] = 0x01;

	ozra_frame *frame = frame_build(&fake.dev->frames, in.data(), in.size(), { 1700000000, 5000 });
	ASSERT_NE(frame, nullptr);
	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
	const char text[] = "OZTime: 1700000000.005000";
	// The H.265 header takes two bytes, so the payload type and size sit one place later than in
	// H.264 and the whole unit has 34 bytes.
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
	FakeDevice fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x41, 3));

	ozra_frame *frame = frame_build(&fake.dev->frames, in.data(), in.size(), { 12, 7 });
	ASSERT_NE(frame, nullptr);
	size_t size = 0;
	auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
	// The text starts after start code, header, payload type and size, 4 + 1 + 1 + 1 = 7 bytes.
	// data[6] is that size, here 17.
	std::string text(reinterpret_cast<char *>(data) + 7, data[6]);
	EXPECT_EQ(text, "OZTime: 12.000007");
	EXPECT_EQ(size, in.size() + 8 + text.size());
	// This test reads no configuration record beforehand, and the frame must still be built, just
	// without one.
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, nullptr), nullptr)
		<< "no configuration known, none attached";
	ao2_t_ref(frame, -1, "test");
}

/* The text reads as "OZTime: %ld.%06d" would print it, cut to 37 characters, for any time stamp. */
TEST(ClipfeedBuilder, TimestampTextAsPrintf)
{
	// The extremes test sign, width and the cut. {5, -1} prints as 5.-00001, because the sign
	// counts towards the six places. LONG_MIN with -999999 needs 36 characters and fits; LONG_MAX
	// with INT_MAX needs 38 and is the one row that loses a character.
	static const struct timeval stamps[] = { { 0, 0 }, { 12, 7 }, { 1700000000, 5000 },
		{ 1700000000, 999999 }, { 4102444800, 1 }, { -1, 5 }, { LONG_MAX, 999999 },
		{ LONG_MIN, 0 }, { 5, -1 }, { 5, 1000000 }, { LONG_MIN, -999999 }, { LONG_MAX, INT_MAX } };
	FakeDevice fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x41, 3));

	for (const struct timeval &pts : stamps) {
		char want[64];
		int n = snprintf(want, sizeof(want), "OZTime: %ld.%06d", (long)pts.tv_sec, (int)pts.tv_usec);
		// snprintf returns the length of the full text, so the minimum applies the builder's limit
		// of 37 characters and keeps shorter texts whole.
		std::string expected(want, std::min(n, 37));

		ozra_frame *frame = frame_build(&fake.dev->frames, in.data(), in.size(), pts);
		ASSERT_NE(frame, nullptr);
		size_t size = 0;
		auto *data = static_cast<uint8_t *>(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size));
		std::string text(reinterpret_cast<char *>(data) + 7, data[6]);
		EXPECT_EQ(text, expected) << pts.tv_sec << " s " << pts.tv_usec << " us";
		// The byte after the text is found through the size byte, so this fails if the stored size
		// and the text written disagree.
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
		FakeDevice fake(c.id);
		// The bytes begin and end with the JPEG markers ff d8 and ff d9. No timestamp unit may be
		// put in front, so the output has to equal the input.
		std::vector<uint8_t> in{ 0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9 };
		ozra_frame *frame = frame_build(&fake.dev->frames, in.data(), in.size(), { 5, 6 });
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
	FakeDevice fake(AV_CODEC_ID_H264);
	std::vector<uint8_t> rec = make_avcc(0xff, { unit(0x67, 25) }, { unit(0x68, 4) });
	ASSERT_EQ(read_config(fake.dev, rec.data(), (int)rec.size()), 0);
	std::vector<uint8_t> in = with_tail({ 0, 0, 0, 1 }, unit(0x65, 20));

	// n selects which allocation inside frame_build fails, the first or the second, so each early
	// exit is taken once.
	for (long n = 1; n <= 2; n++) {
		// Counted after the configuration was read, so its buffer is in both figures and only what
		// frame_build leaves behind can make a difference.
		long live = ozra_host::live_allocations();
		ozra_host::fail_allocation_after(n);
		ozra_frame *frame = frame_build(&fake.dev->frames, in.data(), in.size(), { 1, 2 });
		ozra_host::fail_allocation_after(-1);
		EXPECT_EQ(frame, nullptr) << "failing allocation " << n;
		EXPECT_EQ(ozra_host::live_allocations(), live) << "failing allocation " << n;
		// A frame given up halfway must not keep a reference to the shared configuration, so the
		// builder's own is the only one left.
		EXPECT_EQ(ao2_t_ref(fake.dev->frames.extradata, 0, "test"), 1);
	}
}

/* ---- snapshot turns ---- */

struct TurnCase {
	AVPixelFormat format;
	// The number of quarter turns: 1 is 90 degrees, 2 is 180 and 3 is 270. Odd values swap width
	// and height.
	int quarter; /* clockwise */
};

std::ostream &operator<<(std::ostream &os, const TurnCase &c)
{
	return os << av_get_pix_fmt_name(c.format) << " x" << c.quarter;
}

class ClipfeedTurn : public ::testing::TestWithParam<TurnCase> {};

/*
 * Every sample of every plane lands where a clockwise turn puts it: the source's samples are
 * numbered, and the turned picture is read back through the inverse mapping. NV12's interleaved
 * chroma plane keeps its U,V pairs together.
 */
TEST_P(ClipfeedTurn, EverySampleInItsTurnedPlace)
{
	const TurnCase &c = GetParam();
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(c.format);
	AVFrame *src = av_frame_alloc();

	src->format = c.format;
	// Unequal sides show a forgotten swap of width and height. In 4:2:0 the chroma planes are 3 by
	// 2. The 4:3 pixel shape does the same for the aspect ratio, which must become 3:4 after a
	// sideways turn.
	src->width = 6;
	src->height = 4;
	src->sample_aspect_ratio = AVRational{ 4, 3 };
	ASSERT_EQ(av_frame_get_buffer(src, 0), 0);
	for (int p = 0; p < 4 && src->data[p] != nullptr; p++) {
		for (int y = 0; y < src->height; y++) {
			/* Rows of at most 6 meaningful bytes: every value in a plane differs. */
			for (int i = 0; i < 8; i++) {
				// The value encodes plane, row and column: byte 3 of row 2 in plane 1 is 64 + 16 +
				// 3 = 83. A sample that lands in the wrong place or plane therefore does not
				// match.
				src->data[p][y * src->linesize[p] + i] = (uint8_t)(p * 64 + y * 8 + i);
			}
		}
	}

	AVFrame *dst = discovery_turn_picture(src, c.quarter, src->sample_aspect_ratio);
	ASSERT_NE(dst, nullptr);
	bool sideways = c.quarter % 2 == 1;
	EXPECT_EQ(dst->width, sideways ? 4 : 6);
	EXPECT_EQ(dst->height, sideways ? 6 : 4);
	EXPECT_EQ(av_cmp_q(dst->sample_aspect_ratio, sideways ? AVRational{ 3, 4 } : AVRational{ 4, 3 }), 0);

	for (int comp = 0; comp < desc->nb_components; comp++) {
		const AVComponentDescriptor &cd = desc->comp[comp];
		bool chroma = comp == 1 || comp == 2;
		// Chroma dimensions are shifted down and rounded up as FFmpeg does it; components 1 and 2
		// are U and V. GRAY8 has one component, so the loop checks luma alone.
		int w = chroma ? AV_CEIL_RSHIFT(src->width, desc->log2_chroma_w) : src->width;
		int h = chroma ? AV_CEIL_RSHIFT(src->height, desc->log2_chroma_h) : src->height;
		for (int y = 0; y < h; y++) {
			for (int x = 0; x < w; x++) {
				// tx and ty are where source sample x, y must end up. In the 6 by 4 luma plane the
				// top left sample goes to 3,0 after one quarter turn, to 5,3 after two and to 0,5
				// after three.
				int tx = c.quarter == 1 ? h - 1 - y : c.quarter == 2 ? w - 1 - x : c.quarter == 3 ? y : x;
				int ty = c.quarter == 1 ? x : c.quarter == 2 ? h - 1 - y : c.quarter == 3 ? w - 1 - x : y;
				// step and offset come from the pixel format. In NV12 U and V share plane 1 with
				// step 2 and offsets 0 and 1, so V of column 2 is byte 5 of its row. The same
				// formula serves planar formats, where step is 1.
				uint8_t want = src->data[cd.plane][y * src->linesize[cd.plane] + x * cd.step + cd.offset];
				uint8_t got = dst->data[cd.plane][ty * dst->linesize[cd.plane] + tx * cd.step + cd.offset];
				ASSERT_EQ(got, want) << "component " << comp << " at " << x << "," << y;
			}
		}
	}
	av_frame_free(&dst);
	av_frame_free(&src);
}

// YUV420P covers separate chroma planes and NV12 interleaved ones, each with all three turns;
// GRAY8 covers a picture with a single plane.
INSTANTIATE_TEST_SUITE_P(Formats, ClipfeedTurn,
	::testing::Values(TurnCase{ AV_PIX_FMT_YUV420P, 1 }, TurnCase{ AV_PIX_FMT_YUV420P, 2 },
		TurnCase{ AV_PIX_FMT_YUV420P, 3 }, TurnCase{ AV_PIX_FMT_NV12, 1 },
		TurnCase{ AV_PIX_FMT_NV12, 2 }, TurnCase{ AV_PIX_FMT_NV12, 3 },
		TurnCase{ AV_PIX_FMT_GRAY8, 1 }));

/* ---- probe edges ---- */

/* A decoded picture without height gives no snapshot and no encoder; the item stays usable. */
TEST(ClipfeedProbe, PictureWithoutHeightNoSnapshot)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	ozra_discovery_item *item = ozra_discovery_item_alloc();
	AVFrame *picture = av_frame_alloc();
	LogCapture log;

	picture->width = 640;
	// The picture has no sample buffers either, so the snapshot code has to turn back on the size
	// before it reads any sample.
	picture->height = 0;
	discovery_make_snapshot(item, fake.dev, picture);
	EXPECT_EQ(item->jpg, nullptr);
	EXPECT_EQ(item->jpg_size, 0u);
	EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();

	av_frame_free(&picture);
	ao2_t_ref(item, -1, "test");
}

/* A decoder that cannot be made ends the probe at once with a text that says so. */
TEST(ClipfeedProbe, DecoderNotCreatedEndsProbe)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);
	LogCapture log;

	// The probe is made to start now, so the time-out does not strike first and the frame gets as
	// far as creating the decoder.
	fake.dev->probe.start_time = time(nullptr);
	ozra_host::fail_allocation_after(1); /* the decoder's record */
	discovery_probe_frame(frame, fake.dev);
	ozra_host::fail_allocation_after(-1);

	EXPECT_EQ(fake.dev->probe.decoder, nullptr);
	// The error text belongs to the device record and is released by FakeDevice's destructor.
	ASSERT_NE(fake.dev->probe.error, nullptr);
	EXPECT_STREQ(fake.dev->probe.error, "Cannot create the video decoder");
	// Setting stop_flag is how the probe ends the stream. The short text goes to probe.error,
	// while the log line also names the codec and the file.
	EXPECT_EQ(fake.dev->stop_flag.load(), 1);
	EXPECT_TRUE(log.contains("Cannot create a h264 decoder for '/clips/fake.mov'")) << log.text();
	ao2_t_ref(frame, -1, "test");
}

/* Past the time-out a frame is not decoded: the probe stops with "Stream timed out". */
TEST(ClipfeedProbe, TimeOutTestedOnEachFrame)
{
	FakeDevice fake(AV_CODEC_ID_H264);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);
	LogCapture log;

	// A start three seconds ago is already past the limit, so no waiting is needed. The time has
	// to be tested before a decoder is made, which is why the decoder must still be null below.
	fake.dev->probe.start_time = time(nullptr) - 3;
	discovery_probe_frame(frame, fake.dev);
	EXPECT_EQ(fake.dev->probe.decoder, nullptr) << "no decoder made for a late frame";
	ASSERT_NE(fake.dev->probe.error, nullptr);
	EXPECT_STREQ(fake.dev->probe.error, "Stream timed out");
	EXPECT_EQ(fake.dev->stop_flag.load(), 1);
	EXPECT_TRUE(log.contains("Stream timed out: /clips/fake.mov")) << log.text();
	ao2_t_ref(frame, -1, "test");
}
