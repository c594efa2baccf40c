/*
 * The camera through the ozra-host program, as a user runs it: a DEMO device writing its frames
 * with --frames-dir, and --discover writing the snapshots of a RovaDemos folder. Each run is
 * bounded by the program's own --duration and by the test's time limit.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "clipfeed_test_util.h"
#include "clock_shim.h"
#include "temp_folder.h"

using namespace clipfeed_test;

namespace {

class ClipfeedHostProgram : public ozra_test::TempFolderTest {
protected:
	ClipfeedHostProgram() : TempFolderTest("clipfeed-host") {}

	/* Runs a shell command line with a time limit; its exit status, standard output in *out. */
	static int run(const std::string &cmd, std::string *out)
	{
		std::string line = "timeout 20 " + cmd + " 2>/dev/null";
		FILE *p = popen(line.c_str(), "r");
		char buf[4096];
		size_t n;

		if (p == nullptr) {
			return -1;
		}
		while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
			out->append(buf, n);
		}
		int status = pclose(p);
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	/* Plays a clip as camera `objid` at 50 fps for 1.5 s with --frames-dir; as run(). */
	int run_camera(const char *objid, const char *clip, std::string *out) const
	{
		std::string conf = write_file("camera.conf", std::string("[") + objid
				+ "]\ninterface = DEMO\nDEVIP = " + clip_path(clip) + "\nFRAMERATE = 50\n");
		return run(std::string("'") + OZRA_HOST_PROGRAM + "' --modules '" + OZRA_MODULES_DIR
				+ "' --config '" + conf + "' --frames-dir '" + dir_.string() + "' --duration 1.5",
			out);
	}

	static std::vector<uint8_t> read_bytes(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
	}
};

} // namespace

/* The .h264 file holds the configuration, then frames that each start with the OZTime unit. */
TEST_F(ClipfeedHostProgram, FramesDirStreamDecodes)
{
	std::string out;
	int status = run_camera("00c5", "h264-slices.mov", &out);
	ASSERT_EQ(status, 0) << out;
	EXPECT_NE(out.find("summary 00c5 DEMO: frames "), std::string::npos) << out;

	std::vector<uint8_t> stream = read_bytes(dir_.string() + "/00c5.h264");
	ASSERT_GT(stream.size(), 1000u);

	/* Unit types in order: behind every SEI unit with the text, the slices of one picture. */
	std::vector<size_t> starts;
	for (size_t i = 0; i + 4 < stream.size(); i++) {
		if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1) {
			starts.push_back(i + 4);
		}
	}
	int frames = 0, slices = 0, untimed = 0;
	int prev = -1;
	for (size_t at : starts) {
		int type = stream[at] & 0x1f;
		if (type == 6) {
			const char text[] = "OZTime: ";
			frames++;
			untimed += std::equal(text, text + 8, stream.begin() + (long)at + 3) ? 0 : 1;
		} else if ((type == 1 || type == 5) && prev != 6 && prev != 1 && prev != 5) {
			untimed++;
		}
		slices += type == 1 || type == 5 ? 1 : 0;
		prev = type;
	}
	EXPECT_EQ(stream[starts[0]] & 0x1f, 7) << "the SPS first";
	EXPECT_EQ(untimed, 0);
	EXPECT_GE(frames, 50);
	EXPECT_EQ(slices, 4 * frames);

	DecodeResult d = decode_stream(AV_CODEC_ID_H264, stream);
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_EQ(d.pictures, frames);
}

/* An H.265 camera's frames go to <objid>.h265: its VPS, SPS and PPS, then frames that decode. */
TEST_F(ClipfeedHostProgram, FramesDirHevcWritesH265)
{
	std::string out;
	int status = run_camera("00c6", "hevc-aac.mov", &out);
	ASSERT_EQ(status, 0) << out;
	EXPECT_TRUE(read_bytes(dir_.string() + "/00c6.h264").empty()) << "no .h264 for an H.265 camera";

	std::vector<uint8_t> stream = read_bytes(dir_.string() + "/00c6.h265");
	ASSERT_GT(stream.size(), 1000u);
	ASSERT_GT(stream.size(), 5u);
	EXPECT_EQ((stream[4] >> 1) & 0x3f, 32) << "the VPS first";
	int frames = 0;
	for (size_t i = 0; i + 5 < stream.size(); i++) {
		frames += stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1
				&& stream[i + 4] == 0x4e && stream[i + 5] == 0x01
			? 1
			: 0;
	}
	EXPECT_GE(frames, 50);
	DecodeResult d = decode_stream(AV_CODEC_ID_HEVC, stream);
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_EQ(d.pictures, frames);
}

/* An MJPEG camera's frames go to <objid>.mjpeg: its JPEG pictures one after another. */
TEST_F(ClipfeedHostProgram, FramesDirMjpegWritesMjpeg)
{
	std::string out;
	int status = run_camera("00c8", "mjpeg.mov", &out);
	ASSERT_EQ(status, 0) << out;
	EXPECT_TRUE(read_bytes(dir_.string() + "/00c8.h264").empty()) << "no .h264 for an MJPEG camera";

	std::vector<uint8_t> stream = read_bytes(dir_.string() + "/00c8.mjpeg");
	ASSERT_GT(stream.size(), 1000u);
	EXPECT_EQ(stream[0], 0xff);
	EXPECT_EQ(stream[1], 0xd8) << "a JPEG picture first";
	DecodeResult d = decode_stream(AV_CODEC_ID_MJPEG, stream);
	EXPECT_EQ(d.errors, 0) << d.messages;
	EXPECT_GE(d.pictures, 50);
}

/* A file FFmpeg cannot read: the device's init fails with FFmpeg's text beside the code. */
TEST_F(ClipfeedHostProgram, InitFailureSaysFfmpegText)
{
	std::string notes = write_file("notes.mov", "not a video at all\n");
	std::string conf = write_file("camera.conf",
		"[00c9]\ninterface = DEMO\nDEVIP = " + notes + "\nFRAMERATE = 25\n");
	std::string out;
	run(std::string("sh -c \"'") + OZRA_HOST_PROGRAM + "' --modules '" + OZRA_MODULES_DIR
			+ "' --config '" + conf + "' --duration 0.5 2>&1\"",
		&out);
	EXPECT_NE(out.find("Could not open file: '" + notes
			  + "': Invalid data found when processing input (-1094995529)"),
		std::string::npos)
		<< out;
	EXPECT_NE(out.find("device 00c9 (DEMO): init failed with -1094995529 (Invalid data found when "
			   "processing input)"),
		std::string::npos)
		<< out;
}

/*
 * The wall clock stepped by an hour forward and back every half second changes no frame rate:
 * a 50 fps camera run for 4 s hands over its 200 frames, within 2 %.
 */
TEST_F(ClipfeedHostProgram, WallClockStepsChangeNoFrameRate)
{
	if (!ozra_test::clock_shim_active()) {
		ozra_test::rerun_under_clock_shim(OZRA_CLOCK_SHIM);
		return;
	}
	std::string conf = dir_.string() + "/camera.conf";
	std::ofstream(conf) << "[00c7]\ninterface = DEMO\nDEVIP = " << clip_path("h264-aac.mov")
			    << "\nFRAMERATE = 50\n";
	std::atomic<bool> done{ false };
	std::thread stepper([&done] {
		const double steps[] = { 3600, -3600, -3600, 3600 };
		for (int k = 0; k < 20 && !done.load(); k++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(250));
			ozra_test::clock_shim_step(steps[k % 4]);
		}
	});
	std::string out;
	int status = run(std::string("'") + OZRA_HOST_PROGRAM + "' --modules '" + OZRA_MODULES_DIR
			+ "' --config '" + conf + "' --frames-dir '" + dir_.string() + "' --duration 4",
		&out);
	done.store(true);
	stepper.join();
	ASSERT_EQ(status, 0) << out;
	const std::string key = "summary 00c7 DEMO: frames ";
	size_t at = out.find(key);
	ASSERT_NE(at, std::string::npos) << out;
	int frames = atoi(out.c_str() + at + key.size());
	EXPECT_GE(frames, 196) << out;
	EXPECT_LE(frames, 205) << out;
}

/* --discover over a RovaDemos folder: both items with their streams, JPEGs of 320 lines. */
TEST_F(ClipfeedHostProgram, DiscoverWritesSnapshots)
{
	std::string demos = dir_.string() + "/RovaDemos";
	std::string snaps = dir_.string() + "/snapshots";
	ASSERT_EQ(mkdir(demos.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(snaps.c_str(), 0755), 0);
	std::string cp = "cp '" + clip_path("hd-1080p.mov") + "' '" + demos + "/lobby.mov' && cp '"
		+ clip_path("portrait-1080x1920.mov") + "' '" + demos + "/door.mov'";
	ASSERT_EQ(system(cp.c_str()), 0);

	std::string out;
	int status = run("env HOME='" + dir_.string() + "' '" + OZRA_HOST_PROGRAM + "' --modules '"
			+ OZRA_MODULES_DIR + "' --discover --snapshots-dir '" + snaps + "'",
		&out);
	ASSERT_EQ(status, 0) << out;
	for (const char *name : { "\"name\": \"lobby\"", "\"name\": \"door\"", "\"codec\": \"aac\"",
		     "\"w\": 1920", "\"h\": 1080", "\"w\": 1080", "\"h\": 1920" }) {
		EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
	}

	const struct {
		const char *file;
		int w;
		int h;
	} jpegs[] = { { "lobby.jpg", 576, 320 }, { "door.jpg", 192, 320 } };
	for (const auto &j : jpegs) {
		DecodeResult d = decode_stream(AV_CODEC_ID_MJPEG, read_bytes(snaps + "/" + j.file));
		EXPECT_EQ(d.pictures, 1) << j.file;
		EXPECT_EQ(d.width, j.w) << j.file;
		EXPECT_EQ(d.height, j.h) << j.file;
	}
}
