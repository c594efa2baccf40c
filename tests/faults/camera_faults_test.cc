/*
 * The file camera under the faults of its file: clipfeed.so loaded through
 * the host's loader runs DEMO devices on damaged copies of the committed
 * clips (tests/data/clips), on files that change while they play, and on
 * paths that are not files at all. Each case has one expected ending (init
 * refuses, start returns its code, or the device plays on until stopped),
 * and destroy leaves no descriptor open and no host allocation live.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "fault_util.h"

namespace {

using namespace std::chrono_literals;
using faults::Recorder;
using faults::wait_until;
namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

Bytes read_clip(const std::string &name)
{
	std::ifstream in(std::string(OZRA_FAULTS_CLIPS_DIR) + "/" + name, std::ios::binary);

	return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t be32(const Bytes &b, size_t at)
{
	return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}

void put_be32(Bytes &b, size_t at, uint32_t v)
{
	b.at(at) = uint8_t(v >> 24);
	b.at(at + 1) = uint8_t(v >> 16);
	b.at(at + 2) = uint8_t(v >> 8);
	b.at(at + 3) = uint8_t(v);
}

/* Offset of the first byte behind the first occurrence of a box type. */
size_t box_payload(const Bytes &b, const char *type)
{
	auto it = std::search(b.begin(), b.end(), type, type + 4);

	if (it == b.end()) {
		ADD_FAILURE() << "no " << type << " box in the clip";
		return 0;
	}
	return size_t(it - b.begin()) + 4;
}

/* The first sample of the one-track clip: the first chunk of its stco table. */
size_t first_sample(const Bytes &b)
{
	return be32(b, box_payload(b, "stco") + 8);
}

/*
 * The clip with a gap of `gap` zero bytes in front of every chunk of media
 * (the chunk offsets of every stco table moved to match), so that the file
 * is larger than the plug-in's 1 MiB read buffer and playing it keeps
 * reading from the file: a small clip is read whole at open, and what
 * happens to the file afterwards would never be seen.
 */
Bytes spread_chunks(const Bytes &clip, size_t gap)
{
	std::vector<size_t> entries; /* file offsets of every stco entry */
	std::vector<uint32_t> chunks;
	size_t mdat = box_payload(clip, "mdat") - 8;
	size_t mdat_end = mdat + be32(clip, mdat);

	for (auto it = clip.begin(); (it = std::search(it, clip.end(), "stco", "stco" + 4)) != clip.end(); it++) {
		size_t at = size_t(it - clip.begin()) + 4;
		for (uint32_t i = 0, n = be32(clip, at + 4); i < n; i++) {
			entries.push_back(at + 8 + 4 * i);
			chunks.push_back(be32(clip, at + 8 + 4 * i));
		}
	}
	std::sort(chunks.begin(), chunks.end());
	chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());

	Bytes out(clip.begin(), clip.begin() + long(chunks.front()));
	for (size_t i = 0; i < chunks.size(); i++) {
		size_t end = i + 1 < chunks.size() ? chunks[i + 1] : mdat_end;
		out.insert(out.end(), gap, 0);
		out.insert(out.end(), clip.begin() + long(chunks[i]), clip.begin() + long(end));
	}
	out.insert(out.end(), clip.begin() + long(mdat_end), clip.end());
	put_be32(out, mdat, uint32_t(be32(clip, mdat) + gap * chunks.size()));
	for (size_t at : entries) {
		uint32_t old = be32(clip, at);
		size_t rank = size_t(std::lower_bound(chunks.begin(), chunks.end(), old) - chunks.begin());
		put_be32(out, at, uint32_t(old + gap * (rank + 1)));
	}
	return out;
}

class CameraFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = fs::temp_directory_path() / ("ozra-camera-faults-" + std::to_string(getpid()));
		fs::create_directories(dir_);
		path_ = (dir_ / "clip.mov").string();
		fds_before_ = faults::open_fd_count();
		live_before_ = ozra_host::live_allocations();
		rec_ = std::make_unique<Recorder>();
	}

	void TearDown() override
	{
		if (dev_ != nullptr) {
			if (dev_->started() && !dev_->returned()) {
				dev_->stop();
				EXPECT_TRUE(dev_->join(3000ms)) << "stop was not noticed";
			}
			dev_.reset();
		}
		rec_.reset();
		EXPECT_EQ(faults::open_fd_count(), fds_before_) << "a descriptor left open";
		EXPECT_EQ(ozra_host::live_allocations(), live_before_) << "host allocations left live";
		fs::remove_all(dir_);
	}

	void write_file(const Bytes &bytes)
	{
		std::ofstream out(path_, std::ios::binary | std::ios::trunc);

		out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	}

	/* A DEMO device on the path; the frame handler counts what it is given. */
	int init_device(const std::string &path, const std::string &framerate = "25")
	{
		dev_ = std::make_unique<ozra_host::Device>(ozra_host::find_interface("DEMO"),
			ozra_host::make_category({{"DEVIP", path}, {"FRAMERATE", framerate}}), "00c1");
		dev_->set_frame_handler([this](ozra_frame *frame) {
			if (frame != nullptr) {
				frames_++;
			}
		});
		return dev_->init();
	}

	/* Plays the file to its end (start returns by itself) and gives start's result. */
	int play_to_end(const std::string &framerate = "0")
	{
		EXPECT_EQ(init_device(path_, framerate), 0) << rec_->log();
		EXPECT_EQ(dev_->start(), 0);
		EXPECT_TRUE(dev_->join(5000ms)) << "start did not return by itself";
		return dev_->start_result();
	}

	fs::path dir_;
	std::string path_;
	std::atomic<int> frames_{0};
	std::unique_ptr<ozra_host::Device> dev_;
	std::unique_ptr<Recorder> rec_;
	size_t fds_before_ = 0;
	long live_before_ = 0;
};

/* A file cut short in the middle of its media: what is there plays, over and over. */
TEST_F(CameraFaults, TruncatedFilePlaysWhatItHolds)
{
	write_file(read_clip("truncated.mov"));
	ASSERT_EQ(init_device(path_, "0"), 0) << rec_->log();
	ASSERT_EQ(dev_->start(), 0);
	ASSERT_TRUE(wait_until([&] { return frames_ >= 100 || dev_->returned(); }, 5s));
	EXPECT_FALSE(dev_->returned()) << rec_->log();
}

/*
 * The file shrinks to a third while it plays: reads end where the data now
 * ends, which the demuxer takes for the end of the file, so every pass from
 * then on delivers only the frames in front of the cut (a third of the 50),
 * and the device goes on until stopped.
 */
TEST_F(CameraFaults, FileTruncatedWhilePlaying)
{
	Bytes clip = spread_chunks(read_clip("h264-aac.mov"), 32768);

	ASSERT_GT(clip.size(), 3u << 20);
	ozra_host::set_module_debug("clipfeed", 8); /* "EOF!" at the end of every pass */
	write_file(clip);
	ASSERT_EQ(init_device(path_, "0"), 0) << rec_->log();
	ASSERT_EQ(dev_->start(), 0);
	ASSERT_TRUE(wait_until([&] { return frames_ >= 5; }, 5s));
	ASSERT_EQ(truncate(path_.c_str(), off_t(clip.size() / 3)), 0);
	int at_cut = frames_;
	size_t passes_at_cut = rec_->count("EOF!");

	ASSERT_TRUE(wait_until([&] { return frames_ >= at_cut + 200 || dev_->returned(); }, 5s));
	EXPECT_FALSE(dev_->returned()) << rec_->log();
	size_t passes = rec_->count("EOF!") - passes_at_cut;
	EXPECT_GE(passes, 200u / 25) << "passes after the cut are not shorter";
	ozra_host::set_module_debug("clipfeed", 0);
}

/* The file is deleted while it plays: the open descriptor keeps it, and it plays on. */
TEST_F(CameraFaults, FileDeletedWhilePlaying)
{
	write_file(spread_chunks(read_clip("h264-aac.mov"), 32768));
	ASSERT_EQ(init_device(path_, "0"), 0) << rec_->log();
	ASSERT_EQ(dev_->start(), 0);
	ASSERT_TRUE(wait_until([&] { return frames_ >= 5; }, 5s));
	ASSERT_EQ(unlink(path_.c_str()), 0);

	int at_unlink = frames_;
	EXPECT_TRUE(wait_until([&] { return frames_ >= at_unlink + 150; }, 5s)) << rec_->log();
	EXPECT_FALSE(dev_->returned());
}

struct AvccCase {
	const char *name;
	std::function<void(Bytes &clip, size_t avcc)> damage; /* avcc: first byte of the record */
	const char *fault; /* what the error names */
};

void PrintTo(const AvccCase &c, std::ostream *os)
{
	*os << c.name;
}

/*
 * The avcC record of the clip damaged in place (the container around it
 * stays whole): start ends with AVERROR_INVALIDDATA and a clear error, no
 * frame is delivered.
 */
const AvccCase avcc_cases[] = {
	{"SpsLongerThanRecord", [](Bytes &b, size_t at) { b.at(at + 6) = 0xFF; b.at(at + 7) = 0xF0; },
		"shorter than its SPS"},
	{"NotVersionOne", [](Bytes &b, size_t at) { b.at(at) = 0; }, "not an avcC record"},
	{"TwoByteLengthFields", [](Bytes &b, size_t at) { b.at(at + 4) = uint8_t((b.at(at + 4) & 0xFC) | 1); },
		"NAL length fields are not 4 bytes"},
	{"NoSps", [](Bytes &b, size_t at) { b.at(at + 5) = 0xE0; }, "no SPS"},
	{"SpsOfLengthZero", [](Bytes &b, size_t at) { b.at(at + 6) = 0; b.at(at + 7) = 0; }, ""},
	{"NoPps", [](Bytes &b, size_t at) {
		size_t sps_len = size_t(b.at(at + 6)) << 8 | b.at(at + 7);
		b.at(at + 8 + sps_len) = 0;
	}, "no PPS"},
	{"PpsLongerThanRecord", [](Bytes &b, size_t at) {
		size_t sps_len = size_t(b.at(at + 6)) << 8 | b.at(at + 7);
		b.at(at + 9 + sps_len) = 0x7F;
	}, "shorter than its PPS"},
};

class CorruptAvcc : public CameraFaults, public ::testing::WithParamInterface<AvccCase> {};

TEST_P(CorruptAvcc, StartEndsWithInvalidData)
{
	Bytes clip = read_clip("h264-bframes.mov");

	GetParam().damage(clip, box_payload(clip, "avcC"));
	write_file(clip);
	EXPECT_EQ(play_to_end(), AVERROR_INVALIDDATA);
	EXPECT_TRUE(rec_->logged(std::string("Invalid codec extradata in file '") + path_ + "': "
		+ GetParam().fault)) << rec_->log();
	EXPECT_EQ(frames_, 0);
}

INSTANTIATE_TEST_SUITE_P(Camera, CorruptAvcc, ::testing::ValuesIn(avcc_cases),
	[](const ::testing::TestParamInfo<AvccCase> &info) { return std::string(info.param.name); });

struct LengthCase {
	const char *name;
	uint32_t length; /* written over the first NAL length field of the first packet */
};

void PrintTo(const LengthCase &c, std::ostream *os)
{
	*os << c.name;
}

/*
 * The first packet's first NAL length field, in front of its first slice, points beyond the
 * packet: the packet is left out with a warning that names its position, and the camera goes on
 * with the packets behind it, pass after pass.
 */
const LengthCase length_cases[] = {
	{"BeyondPacket", 0x00100000},
	{"LargestLength", 0xFFFFFFFF},
	{"LargestSignedLength", 0x7FFFFFFF},
};

class BogusLengthField : public CameraFaults, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(BogusLengthField, PacketSkippedLoopGoesOn)
{
	Bytes clip = read_clip("h264-bframes.mov");
	size_t at = first_sample(clip);

	put_be32(clip, at, GetParam().length);
	write_file(clip);
	ASSERT_EQ(init_device(path_), 0) << rec_->log();
	ASSERT_EQ(dev_->start(), 0);
	EXPECT_TRUE(wait_until([&] { return frames_.load() >= 3 * 24; }, 5000ms))
		<< "the camera stopped at the bad packet";
	dev_->stop();
	ASSERT_TRUE(dev_->join(5000ms));
	EXPECT_EQ(dev_->start_result(), 0);
	EXPECT_TRUE(rec_->logged("bytes at byte " + std::to_string(at) + " of file '" + path_
		+ "': its length fields run past its end before its first slice")) << rec_->log();
	EXPECT_TRUE(rec_->logged("Skipped 1 of 25 video packets in a pass of file '" + path_ + "'"))
		<< rec_->log();
}

INSTANTIATE_TEST_SUITE_P(Camera, BogusLengthField, ::testing::ValuesIn(length_cases),
	[](const ::testing::TestParamInfo<LengthCase> &info) { return std::string(info.param.name); });

/* Paths that init must refuse, at once, leaving nothing open. */
TEST_F(CameraFaults, ZeroByteFile)
{
	write_file({});
	int res = init_device(path_);
	EXPECT_LT(res, 0);
	EXPECT_TRUE(rec_->logged("Could not open file: '" + path_ + "'")) << rec_->log();
}

TEST_F(CameraFaults, DirectoryAsPath)
{
	int res = init_device(dir_.string());
	EXPECT_LT(res, 0);
	EXPECT_TRUE(rec_->logged("'" + dir_.string() + "'")) << rec_->log();
}

/*
 * A FIFO as DEVIP: opening one for reading blocks until a writer comes, so
 * init must not open it that way. It is refused as not a regular file, at
 * once. (If init blocks, the test opens the writing side after two seconds
 * to free it, and fails.)
 */
TEST_F(CameraFaults, FifoAsPathDoesNotBlockInit)
{
	std::string fifo = (dir_ / "fifo.mov").string();
	std::atomic<bool> done{false};
	int res = 0;

	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	std::thread initer([&] {
		res = init_device(fifo);
		done = true;
	});
	bool returned = wait_until([&] { return done.load(); }, 2000ms);
	if (!returned) {
		int writer = open(fifo.c_str(), O_WRONLY);
		initer.join();
		close(writer);
	} else {
		initer.join();
	}
	EXPECT_TRUE(returned) << "init blocked on the FIFO until a writer came";
	EXPECT_EQ(res, -1);
	EXPECT_TRUE(rec_->logged("Cannot open file '" + fifo + "': not a regular file")) << rec_->log();
}

/* The same FIFO named like a demo file: discovery passes it over and describes the real clip. */
TEST_F(CameraFaults, FifoInDemoFolderDoesNotBlockDiscovery)
{
	fs::path demos = dir_ / "RovaDemos";
	std::string fifo = (demos / "fifo.mov").string();
	const char *old_home = getenv("HOME");
	std::string saved = old_home != nullptr ? old_home : "";
	std::atomic<bool> done{false};
	size_t items = 0;

	fs::create_directories(demos);
	fs::copy_file(std::string(OZRA_FAULTS_CLIPS_DIR) + "/h264-aac.mov", demos / "clip.mov");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	setenv("HOME", dir_.c_str(), 1);
	std::thread discoverer([&] {
		ozra_host::DiscoveryResultPtr result = ozra_host::run_discovery(ozra_host::find_interface("DEMO"));
		for (ozra_discovery_item *item = result != nullptr ? result->first : nullptr; item != nullptr;
			item = item->entry.next) {
			items++;
		}
		done = true;
	});
	bool returned = wait_until([&] { return done.load(); }, 5000ms);
	if (!returned) {
		int writer = open(fifo.c_str(), O_WRONLY);
		discoverer.join();
		close(writer);
	} else {
		discoverer.join();
	}
	if (old_home != nullptr) {
		setenv("HOME", saved.c_str(), 1);
	} else {
		unsetenv("HOME");
	}

	EXPECT_TRUE(returned) << "discovery blocked on the FIFO until a writer came";
	EXPECT_EQ(items, 1u);
	EXPECT_TRUE(rec_->logged("Probe failed for '" + demos.string() + "': fifo.mov/")) << rec_->log();
}

} // namespace
