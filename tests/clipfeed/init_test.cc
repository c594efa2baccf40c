/*
 * The file device's life: init's configuration checks and open failures, which must leave no
 * descriptor and no host allocation behind, control, and destroy of an instance that never ran.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "clipfeed_test_util.h"
#include "interface_slots.h"

using namespace clipfeed_test;

namespace {

class ClipfeedInit : public ::testing::Test {
protected:
	void SetUp() override
	{
		iface_ = demo_interface();
		ASSERT_NE(iface_, nullptr);
		char dir[] = "/tmp/clipfeed-init-XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		fds_before_ = open_fd_count();
		live_before_ = ozra_host::live_allocations();
	}
	void TearDown() override
	{
		ozra_host::fail_allocation_after(-1);
		EXPECT_EQ(open_fd_count(), fds_before_) << "a descriptor was left open";
		EXPECT_EQ(ozra_host::live_allocations(), live_before_) << "a host allocation was left";
		std::string cmd = "rm -rf '" + dir_ + "'";
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	/* Writes a file of the given bytes into the test's folder; its path. */
	std::string write_file(const std::string &name, const std::string &bytes)
	{
		std::string path = dir_ + "/" + name;
		FILE *f = fopen(path.c_str(), "wb");
		EXPECT_NE(f, nullptr);
		if (f != nullptr) {
			fwrite(bytes.data(), 1, bytes.size(), f);
			fclose(f);
		}
		return path;
	}

	/* Runs init on the settings; destroys what it made. */
	int run_init(const ozra_host::Settings &settings, bool *made)
	{
		ozra_host::CategoryPtr cfg = ozra_host::make_category(settings);
		void *impl = reinterpret_cast<void *>(1);
		int res = iface_->init(cfg.get(), "00d1", &impl);
		*made = impl != nullptr;
		if (impl != nullptr) {
			iface_->destroy(impl);
		}
		return res;
	}

	ozra_device_interface *iface_ = nullptr;
	std::string dir_;

private:
	size_t fds_before_ = 0;
	long live_before_ = 0;
};

} // namespace

/* The interface table as the host sees it. */
TEST_F(ClipfeedInit, InterfaceTable)
{
	EXPECT_EQ(iface_->type, OZRA_DEVICE_TYPE_CAMERA);
	EXPECT_STREQ(iface_->name, "DEMO");
	EXPECT_EQ(ozra_test::filled_slots(iface_), "discovery init start control stop destroy");
	std::vector<std::string> names = ozra_host::loaded_module_names();
	EXPECT_NE(std::find(names.begin(), names.end(), "clipfeed"), names.end());
}

/* Lines of a command's standard output. */
static std::vector<std::string> output_lines(const std::string &cmd)
{
	std::vector<std::string> lines;
	FILE *p = popen(cmd.c_str(), "r");
	char buf[1024];

	if (p == nullptr) {
		ADD_FAILURE() << "cannot run " << cmd;
		return lines;
	}
	while (fgets(buf, sizeof(buf), p) != nullptr) {
		std::string line(buf);
		if (!line.empty() && line.back() == '\n') {
			line.pop_back();
		}
		lines.push_back(line);
	}
	EXPECT_EQ(pclose(p), 0) << cmd;
	return lines;
}

/* The plug-in exports its accessor alone and needs no FFmpeg or host library of its own. */
TEST_F(ClipfeedInit, ExportsAccessorAloneLinksNoLibrary)
{
	std::vector<std::string> symbols;
	for (const auto &line : output_lines(std::string("nm -D --defined-only '")
		     + CLIPFEED_MODULE_PATH + "'")) {
		symbols.push_back(line.substr(line.rfind(' ') + 1));
	}
	EXPECT_EQ(symbols, std::vector<std::string>{ "__internal_clipfeed_self" });

	for (const auto &line : output_lines(std::string("readelf -d '") + CLIPFEED_MODULE_PATH
		     + "' | grep NEEDED || true")) {
		for (const char *lib : { "libav", "libsw", "libozra", "libjansson" }) {
			EXPECT_EQ(line.find(lib), std::string::npos) << line;
		}
	}
}

struct InitCase {
	const char *what;
	int devip;          /* 0 none, 1 a good clip, 2 a missing file, 3 a text file, 4 a folder,
			       5 a file that claims more samples than it holds */
	bool probe;
	bool framerate;
	int result;         /* 1: FFmpeg's negative code */
	const char *error;  /* start of the error logged ("%s" is the path) */
};

std::ostream &operator<<(std::ostream &os, const InitCase &c)
{
	return os << c.what;
}

class ClipfeedInitCases : public ClipfeedInit, public ::testing::WithParamInterface<InitCase> {};

TEST_P(ClipfeedInitCases, ResultAndNothingLeftOpen)
{
	const InitCase &c = GetParam();
	std::string path;
	switch (c.devip) {
	case 1:
		path = clip_path("h264-aac.mov");
		break;
	case 2:
		path = dir_ + "/missing.mov";
		break;
	case 3:
		path = write_file("notes.mov", "These are not the frames you are looking for.\n");
		break;
	case 4:
		path = dir_;
		break;
	case 5:
		path = clip_path("claims-60m-samples.mov");
		break;
	}
	ozra_host::Settings settings;
	if (c.devip != 0) {
		settings.emplace_back("DEVIP", path);
	}
	if (c.probe) {
		settings.emplace_back("PROBE", "yes");
	}
	if (c.framerate) {
		settings.emplace_back("FRAMERATE", "25");
	}

	LogCapture log;
	bool made = false;
	int res = run_init(settings, &made);

	if (c.result == 1) {
		EXPECT_LT(res, -1) << "FFmpeg's own code";
	} else {
		EXPECT_EQ(res, c.result);
	}
	EXPECT_EQ(made, res == 0);
	if (c.error != nullptr) {
		char expected[512];
		snprintf(expected, sizeof(expected), c.error, path.c_str());
		EXPECT_TRUE(log.contains(expected)) << "want: " << expected << "\n" << log.text();
	} else {
		EXPECT_EQ(log.count("[ERROR]"), 0u) << log.text();
	}
	if (c.result == 1) {
		char errbuf[AV_ERROR_MAX_STRING_SIZE];
		av_make_error_string(errbuf, sizeof(errbuf), res);
		std::string tail = std::string(errbuf) + " (" + std::to_string(res) + ")";
		EXPECT_TRUE(log.contains(tail)) << log.text();
	}
}

INSTANTIATE_TEST_SUITE_P(Configs, ClipfeedInitCases,
	::testing::Values(InitCase{ "clip_and_framerate", 1, false, true, 0, nullptr },
		InitCase{ "probe_without_framerate", 1, true, false, 0, nullptr },
		InitCase{ "devip_alone", 1, false, false, -1, "FRAMERATE does not exist in the config" },
		InitCase{ "no_devip", 0, true, true, -1, "DEVIP does not exist in the config" },
		InitCase{ "missing_file", 2, false, true, -1,
			"Cannot open file '%s': No such file or directory" },
		InitCase{ "not_a_movie", 3, false, true, 1, "Could not open file: '%s': " },
		InitCase{ "a_folder", 4, false, true, -1, "Cannot open file '%s': not a regular file" },
		/* Refused before the demuxer sizes its index by the claim (which took 1.4 GB). */
		InitCase{ "claims_60m_samples", 5, false, true, AVERROR_INVALIDDATA,
			"Cannot open file '%s': it claims 60000000 samples in a 'stsz' box, more than its "
			"19822 bytes can hold" }),
	[](const ::testing::TestParamInfo<InitCase> &p) { return std::string(p.param.what); });

/* The record's allocation failing is a failure like any other, with nothing left behind. */
TEST_F(ClipfeedInit, RecordAllocationFails)
{
	bool made = true;
	ozra_host::fail_allocation_after(1);
	int res = run_init({ { "DEVIP", clip_path("h264-aac.mov") }, { "PROBE", "yes" } }, &made);
	ozra_host::fail_allocation_after(-1);
	EXPECT_EQ(res, -1);
	EXPECT_FALSE(made);
}

/* Only debug messages act; every kind returns 0 and leaves the error text alone. */
TEST_F(ClipfeedInit, ControlTakesDebugOnly)
{
	ozra_host::CategoryPtr cfg = ozra_host::make_category(
		{ { "DEVIP", clip_path("h264-aac.mov") }, { "FRAMERATE", "25" } });
	void *impl = nullptr;
	ASSERT_EQ(iface_->init(cfg.get(), "00d2", &impl), 0);

	struct ozra_device_ptz_ctl ptz {};
	struct ozra_device_recording_ctl rec { 1 };
	struct ozra_device_acknowledge_ctl ack { nullptr };
	struct ozra_device_debug_ctl on { 1 }, off { 0 };
	struct ozra_device_ctl msgs[5] {};
	msgs[0].msg = OZRA_DEVICE_MSG_PTZ;
	msgs[0].ptz = &ptz;
	msgs[1].msg = OZRA_DEVICE_MSG_RECORDING;
	msgs[1].recording = &rec;
	msgs[2].msg = OZRA_DEVICE_MSG_ACKNOWLEDGE;
	msgs[2].event = &ack;
	msgs[3].msg = OZRA_DEVICE_MSG_DEBUG;
	msgs[3].dbg = &on;
	msgs[4].msg = OZRA_DEVICE_MSG_DEBUG;
	msgs[4].dbg = &off;
	for (auto &msg : msgs) {
		char *error = reinterpret_cast<char *>(2);
		EXPECT_EQ(iface_->control(impl, &msg, &error), 0);
		EXPECT_EQ(error, reinterpret_cast<char *>(2));
	}
	iface_->destroy(impl);
}

/* stop before start: the loop sets up and returns at once without a frame. */
TEST_F(ClipfeedInit, StopBeforeStartDeliversNothing)
{
	ozra_host::CategoryPtr cfg = ozra_host::make_category(
		{ { "DEVIP", clip_path("h264-aac.mov") }, { "FRAMERATE", "25" } });
	void *impl = nullptr;
	ASSERT_EQ(iface_->init(cfg.get(), "00d3", &impl), 0);
	iface_->stop(impl);
	int res = iface_->start(impl,
		[](ozra_frame *, void *) { FAIL() << "a frame after stop"; }, nullptr);
	EXPECT_EQ(res, 0);
	iface_->destroy(impl);
}
