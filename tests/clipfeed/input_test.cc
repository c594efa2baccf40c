/*
 * The file input of clipfeed through clip_input.h: FFmpeg's read and seek callbacks against the
 * size taken at open, and the check of the sample counts that a file's boxes claim.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "clip_input.h"

#include "clipfeed_test_util.h"

using namespace clipfeed_test;

/* ---- input_read and input_seek ---- */

class ClipfeedFileIo : public ::testing::Test {
protected:
	void SetUp() override
	{
		char path[] = "/tmp/clipfeed-io-XXXXXX";
		fd_ = mkstemp(path);
		ASSERT_GE(fd_, 0);
		path_ = path;
		// Byte i of the file holds the value i, so a byte read back tells which position it came
		// from. With 100 bytes no value repeats.
		for (int i = 0; i < kSize; i++) {
			uint8_t b = (uint8_t)i;
			ASSERT_EQ(write(fd_, &b, 1), 1);
		}
		// The writes left the descriptor's offset at 100, while the zeroed record says position 0.
		// Rewinding makes the two agree before the first read or seek.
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

	// The starting position is reached through input_seek itself, so the descriptor and file_pos
	// move together. Setting file_pos by hand would leave the descriptor behind.
	ASSERT_EQ(input_seek(&dev_, (int64_t)c.from, SEEK_SET), 0);
	EXPECT_EQ(input_seek(&dev_, c.offset, c.whence), c.result);
	EXPECT_EQ(dev_.file_pos, c.pos);
	/* The descriptor is where file_pos says: the next byte read is the byte of that position. */
	if (c.pos < (uint64_t)kSize) {
		EXPECT_EQ(input_read(&dev_, &b, 1), 1);
		EXPECT_EQ(b, (uint8_t)c.pos);
	} else {
		EXPECT_EQ(input_read(&dev_, &b, 1), AVERROR_EOF);
	}
}

// An accepted seek returns 0, not the new position; AVSEEK_SIZE returns the size and moves
// nothing. A refused seek returns -1 and keeps file_pos. The size itself is a valid target: 40 +
// 60 = 100 is taken, 40 + 61 = 101 is not. 40 + INT64_MAX would not fit a signed 64-bit sum and
// must be refused. With SEEK_END, offset 0 is accepted, but -10 is refused although position 90
// lies inside the file.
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
	// The filler 0xee (238) lies outside the file's values 0 to 99, so an untouched byte can be
	// told from one that was read. The buffer is larger than the biggest request, 200.
	std::vector<uint8_t> buf(256, 0xee);

	ASSERT_EQ(input_seek(&dev_, (int64_t)c.from, SEEK_SET), 0);
	EXPECT_EQ(input_read(&dev_, buf.data(), c.asked), c.result);
	EXPECT_EQ(dev_.file_pos, c.pos);
	for (int i = 0; i < c.result; i++) {
		EXPECT_EQ(buf[i], (uint8_t)(c.from + i)) << "byte " << i;
	}
	// An AVERROR is negative: the loop above then runs zero times, and this test keeps the code
	// from being used as an index.
	if (c.result >= 0) {
		EXPECT_EQ(buf[c.result], 0xee) << "nothing written past what was read";
	}
}

// A request is cut to what is left: at 90, asking for 200 gives 10 bytes and ends at 100. Asking
// for 0 bytes is answered with AVERROR_EOF even in mid-file, and a negative size with EINVAL;
// neither moves the position.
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

	// pwrite takes its own offset and leaves the descriptor's alone. The file now has 150 bytes
	// while file_size stays 100, so a read from 95 gets 5 bytes and the next one sees the end.
	ASSERT_EQ(pwrite(fd_, buf.data(), 50, kSize), 50);
	ASSERT_EQ(input_seek(&dev_, 95, SEEK_SET), 0);
	EXPECT_EQ(input_read(&dev_, buf.data(), 100), 5);
	EXPECT_EQ(input_read(&dev_, buf.data(), 100), AVERROR_EOF);

	// The file now has 50 bytes, but seeks are still checked against the recorded 100. Going to 60
	// therefore succeeds, and it is the read that finds nothing and reports the end without moving
	// file_pos.
	ASSERT_EQ(ftruncate(fd_, 50), 0);
	ASSERT_EQ(input_seek(&dev_, 60, SEEK_SET), 0);
	EXPECT_EQ(input_read(&dev_, buf.data(), 10), AVERROR_EOF);
	EXPECT_EQ(dev_.file_pos, 60u);
}

/* ---- sample counts claimed by the boxes ---- */

/* A box: 32-bit size, type, body. */
std::vector<uint8_t> box(const char *type, const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> b;
	// The size counts the 8-byte header too and is stored big-endian: a body of 12 bytes gives 20,
	// written 00 00 00 14.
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
	// The fixed part is 16 bytes of ftyp, 40 of nested headers and 1008 of mdat, 1064 in all. A
	// 20-byte stsz box thus makes a file of 1084 bytes, the figure its claims are measured
	// against.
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
	// Zeroed, so fault starts as an empty string and any text found in it later was put there by
	// the check.
	file_device dev{};
	dev.file_fd = fd;
	dev.file_size = c.file.size();
	LogCapture log;

	int res = input_check_sample_counts(&dev, path);
	EXPECT_EQ(res, c.refused ? AVERROR_INVALIDDATA : 0);
	EXPECT_EQ(log.count("[ERROR]"), c.refused ? 1u : 0u) << log.text();
	EXPECT_EQ(dev.fault[0] != '\0', c.refused) << dev.fault;
	close(fd);
	unlink(path);
}

// With a constant size of 4, 250 samples need 1000 bytes and fit the 1084-byte file; 400 need 1600
// and do not. In largesize_moov the size word 1 announces a 64-bit size, here 36: a 16-byte header
// and the 20-byte stsz. In box_past_its_parent, moov has 12 bytes of body for a 20-byte box, so
// the claim inside is not judged.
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

