/*
 * The plug-ins when the host runs out of memory: the host's allocation
 * fault switch makes the n-th host allocation from a moment on fail (the
 * allocator, __ao2_alloc and frame allocation alike), for n = 1, 2, 3, ...
 * until a whole run no longer reaches an n-th allocation. Each run goes
 * through the real loading path: a radar device's init and session, a file
 * camera's init and playback, and discovery of a demo file.
 *
 * Every run must end the way the plug-in's results say (init -1 or an
 * FFmpeg code, start 0 or -1 or an FFmpeg code, a discovery with fewer or no
 * items), never crash, and leave no descriptor open and no host allocation
 * live; under make check LeakSanitizer also sees what the host does not
 * count. The host logs every allocation it fails ("Memory allocation of"),
 * which tells a run that reached the failure from one that did not.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "elta_sim.h"
#include "fault_util.h"
#include "radar_support.h"

namespace {

using namespace std::chrono_literals;
using faults::Recorder;
using faults::wait_until;
namespace fs = std::filesystem;

constexpr long MAX_RUNS = 2000; /* far more allocations than any of the runs makes */

using ozra_test::make_track;

class AllocFaults : public ::testing::Test {
protected:
	void TearDown() override { ozra_host::fail_allocation_after(-1); }

	/*
	 * Runs `run` with the n-th allocation failing, n = 1, 2, ..., until a run
	 * completes without reaching it; checks descriptors and live allocations
	 * around each run. Returns the number of runs that hit a failure.
	 */
	long for_each_failing_allocation(const std::function<void(long n)> &run)
	{
		long n;

		for (n = 1; n <= MAX_RUNS; n++) {
			size_t fds = faults::open_fd_count();
			long live = ozra_host::live_allocations();
			bool hit;
			{
				Recorder rec;
				run(n);
				ozra_host::fail_allocation_after(-1);
				hit = rec.logged("Memory allocation of");
			}
			/* The radar closes its side of a connection when it sees the device close its own. */
			wait_until([&] { return faults::open_fd_count() == fds; }, 2s);
			EXPECT_EQ(faults::open_fd_count(), fds) << "allocation " << n << ": a descriptor left open";
			EXPECT_EQ(ozra_host::live_allocations(), live) << "allocation " << n << " failed: host allocations left live";
			if (::testing::Test::HasFailure() || !hit) {
				break;
			}
		}
		EXPECT_LT(n, MAX_RUNS);
		return n - 1;
	}
};

/*
 * A radar device: init, the handshake, a status, two created targets, an
 * update, a compass report, a deletion and a last status, then stop and
 * destroy. The radar stays the same for every run.
 */
TEST_F(AllocFaults, RadarInitAndSession)
{
	eltasim::Options o;
	o.status_interval = 3600;
	o.play_scenario = false;
	o.compass_after_handshake = false;
	o.log_reports = false;
	eltasim::Simulator sim(o, eltasim::Scenario{});
	ASSERT_EQ(sim.start(), 0);
	std::string udp_port = std::to_string(faults::free_udp_port());

	long hit = for_each_failing_allocation([&](long n) {
		ozra_host::Device dev(ozra_host::find_interface("Elta"),
			ozra_host::make_category({{"DEVIP", "127.0.0.1"}, {"HTTP_PORT", std::to_string(sim.port())},
				{"UDP_LISTEN_PORT", udp_port}, {"GEO_POSITION", "[32.0, 35.0]"},
				{"ASSOCIATED_DEVICES", "[\"00b1\", \"00b2\"]"}}),
			"00a1");
		uint64_t acks = sim.summary().acks;
		uint64_t connections = sim.summary().connections;

		ozra_host::fail_allocation_after(n);
		int res = dev.init();
		if (res != 0) {
			EXPECT_EQ(res, -1);
			return;
		}
		ASSERT_EQ(dev.start(), 0);
		bool ready = wait_until([&] {
			eltasim::Summary s = sim.summary();
			return dev.returned() || (s.connections > connections && s.session_ready);
		}, 5s);
		ASSERT_TRUE(ready);
		if (!dev.returned()) {
			sim.send_status(1, eltasim::Channel::TCP);
			sim.send_track_report({make_track(1, eltasim::DB_ACTION_CREATE),
				make_track(2, eltasim::DB_ACTION_CREATE)});
			sim.send_track_report({make_track(1, eltasim::DB_ACTION_UPDATE)});
			sim.send_compass(eltasim::Channel::UDP);
			sim.send_track_report({make_track(2, eltasim::DB_ACTION_DELETE)});
			sim.send_status(1, eltasim::Channel::UDP);
			/* The last status's acknowledgement: everything before it was handled. */
			wait_until([&] { return dev.returned() || sim.summary().acks >= acks + 2; }, 5s);
		}
		dev.stop();
		ASSERT_TRUE(dev.join(3000ms));
		EXPECT_TRUE(dev.start_result() == 0 || dev.start_result() == -1) << dev.start_result();
		dev.destroy();
	});
	/* Instance, table, two targets with their UUIDs, and the events of the session. */
	EXPECT_GE(hit, 10);
	sim.stop();
}

/* A file camera: init, then playback of the first 30 frames, then destroy. */
TEST_F(AllocFaults, FileCameraInitAndPlayback)
{
	std::string clip = std::string(OZRA_FAULTS_CLIPS_DIR) + "/h264-aac.mov";

	long hit = for_each_failing_allocation([&](long n) {
		ozra_host::Device dev(ozra_host::find_interface("DEMO"),
			ozra_host::make_category({{"DEVIP", clip}, {"FRAMERATE", "0"}}), "00c1");
		std::atomic<int> frames{0};

		dev.set_frame_handler([&](ozra_frame *frame) {
			if (frame != nullptr && ++frames == 30) {
				dev.stop();
			}
		});
		ozra_host::fail_allocation_after(n);
		int res = dev.init();
		if (res != 0) {
			EXPECT_LT(res, 0);
			return;
		}
		ASSERT_EQ(dev.start(), 0);
		ASSERT_TRUE(dev.join(5000ms)) << "allocation " << n;
		EXPECT_LE(dev.start_result(), 0);
		dev.destroy();
	});
	EXPECT_GT(hit, 10);
}

/* Discovery of one demo file: probe, streams, the decoded picture and its JPEG snapshot. */
TEST_F(AllocFaults, Discovery)
{
	fs::path home = fs::temp_directory_path() / ("ozra-alloc-faults-" + std::to_string(getpid()));
	fs::create_directories(home / "RovaDemos");
	fs::copy_file(std::string(OZRA_FAULTS_CLIPS_DIR) + "/h264-aac.mov", home / "RovaDemos" / "clip.mov");
	const char *old_home = getenv("HOME");
	std::string saved = old_home != nullptr ? old_home : "";
	setenv("HOME", home.c_str(), 1);

	long hit = for_each_failing_allocation([&](long n) {
		ozra_host::fail_allocation_after(n);
		ozra_host::DiscoveryResultPtr result = ozra_host::run_discovery(ozra_host::find_interface("DEMO"));
		ozra_host::fail_allocation_after(-1);
		for (ozra_discovery_item *item = result != nullptr ? result->first : nullptr; item != nullptr;
			item = item->entry.next) {
			EXPECT_EQ(item->jpg == nullptr, item->jpg_size == 0);
		}
	});
	EXPECT_GT(hit, 10);

	if (old_home != nullptr) {
		setenv("HOME", saved.c_str(), 1);
	} else {
		unsetenv("HOME");
	}
	fs::remove_all(home);
}

} // namespace
