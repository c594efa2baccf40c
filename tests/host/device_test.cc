/*
 * The device runner with the test plug-in: init, start on a thread, frames
 * and events, stop, join, destroy; control, stats, probe and discovery; and
 * an interface table with empty slots.
 */
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host_test.h"

using namespace std::chrono_literals;
using Device = PluginTest;

namespace {

// Bound for the joins that are expected to succeed: a device that hangs makes join return false
// and fails its test instead of blocking the whole run.
const auto join_limit = 5000ms;

// Needs the plug-in that registers "TEST" to be loaded, which the fixture's SetUp does. The object
// id goes in twice: into the category the plug-in reads and into the runner itself.
std::unique_ptr<ozra_host::Device> make_device(const ozra_host::Settings &settings,
	const std::string &objid)
{
	return std::make_unique<ozra_host::Device>(ozra_host::find_interface("TEST"),
		ozra_host::make_category(settings, objid), objid);
}

/* Waits (bounded) until pred holds. */
template <typename Pred> bool wait_for(Pred pred)
{
	// Up to 500 sleeps of 10 ms, so about five seconds. The call after the loop counts a condition
	// that came true in the last sleep. It also means pred runs at least twice, so it must stay
	// true once it holds, as a growing counter does.
	for (int i = 0; i < 500 && !pred(); i++) {
		std::this_thread::sleep_for(10ms);
	}
	return pred();
}

} // namespace

TEST_F(Device, RunsOnItsOwnThreadUntilStopped)
{
	auto dev = make_device({{"FRAME_INTERVAL_MS", "2"}, {"EVENT_EVERY", "0"}}, "0f01");
	std::thread::id main_thread = std::this_thread::get_id();
	// Atomic because the handler adds to them on the device's thread.
	std::atomic<int> foreign{0};
	std::atomic<int> with_bytes{0};

	dev->set_frame_handler([&](ozra_frame *f) {
		size_t size = 0;

		if (std::this_thread::get_id() != main_thread) {
			foreign++;
		}
		if (f != nullptr && ozra_frame_get_data(f, OZRA_FRAMEDATA_ENCODED, &size) != nullptr
			&& size == 9) {
			with_bytes++;
		}
	});
	ASSERT_EQ(dev->init(), 0);
	ASSERT_NE(dev->impl(), nullptr);
	ASSERT_EQ(dev->start(), 0);
	EXPECT_TRUE(dev->started());
	// The refused second start must leave the running one alone: the frames awaited next come from
	// the first.
	EXPECT_EQ(dev->start(), -1) << "one start at a time";
	ASSERT_TRUE(wait_for([&] { return dev->frames() >= 5; }));
	EXPECT_FALSE(dev->returned());

	dev->stop();
	// Once join has returned true no further frame arrives, so the handler's counters and the
	// device's own can be compared for equality.
	ASSERT_TRUE(dev->join(join_limit));
	EXPECT_TRUE(dev->returned());
	EXPECT_EQ(dev->start_result(), 0);
	// Equality with frames() shows that each frame the device counted reached the handler, off the
	// test's thread and with its 9 bytes.
	EXPECT_EQ(static_cast<uint64_t>(foreign), dev->frames());
	EXPECT_EQ(static_cast<uint64_t>(with_bytes), dev->frames());
	EXPECT_EQ(dev->null_frames(), 0u);
	dev->destroy();
	EXPECT_EQ(dev->impl(), nullptr);
}

TEST_F(Device, NullFramesAreCountedAndHandedOn)
{
	// MAX_FRAMES lets the plug-in's start return by itself, so no stop is needed before the join.
	// A null frame counts in frames() as well as in null_frames(), hence 20 in both.
	auto dev = make_device({{"NULL_FRAMES", "1"}, {"MAX_FRAMES", "20"}, {"FRAME_INTERVAL_MS", "0"}},
		"0f02");
	std::atomic<int> nulls{0};

	dev->set_frame_handler([&](ozra_frame *f) {
		if (f == nullptr) {
			nulls++;
		}
	});
	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	ASSERT_TRUE(dev->join(join_limit));
	EXPECT_EQ(dev->frames(), 20u);
	EXPECT_EQ(dev->null_frames(), 20u);
	EXPECT_EQ(nulls, 20);
}

TEST_F(Device, FrameHandlerThatThrowsIsLoggedOnceAndTheDeviceRunsOn)
{
	// The handler throws on each of the 20 frames. The exception must stay inside the runner:
	// frames() still reaches 20, and the error is logged once rather than 20 times.
	auto dev = make_device({{"MAX_FRAMES", "20"}, {"FRAME_INTERVAL_MS", "0"}}, "0f0e");
	LogCapture log;

	dev->set_frame_handler([](ozra_frame *) { throw std::runtime_error("handler broke"); });
	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	ASSERT_TRUE(dev->join(join_limit));
	EXPECT_EQ(dev->frames(), 20u);
	EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "Frame handler of device 0f0e threw"), 1u);
}

TEST_F(Device, EventsAreCountedForTheDevice)
{
	// An event follows every second frame: with 10 frames that is after frames 2, 4, 6, 8 and 10,
	// so 5 events.
	auto dev = make_device({{"EVENT_EVERY", "2"}, {"MAX_FRAMES", "10"}, {"FRAME_INTERVAL_MS", "0"},
				       {"WITNESS", "0f99"}},
		"0f03");
	std::vector<std::string> lines;
	std::mutex lock;
	// The callback sees entries by object id, so it filters for its own device. It holds
	// references to lines and lock and must be unsubscribed before they go out of scope.
	int token = ozra_host::subscribe_audit([&](const ozra_host::AuditEntry &e) {
		if (e.objid == "0f03") {
			std::lock_guard<std::mutex> guard(lock);
			lines.push_back(e.to_json());
		}
	});

	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	ASSERT_TRUE(dev->join(join_limit));
	ozra_host::unsubscribe_audit(token);
	EXPECT_EQ(dev->events(), 5u);
	ASSERT_EQ(lines.size(), 5u);
	// The first event comes at frame 2, which is the value of the "frame" classifier. The one
	// WITNESS id shows up both as a witness and as a snapshot.
	EXPECT_NE(lines[0].find("\"classifiers\":[{\"name\":\"frame\",\"value\":2},"
				"{\"name\":\"note\",\"value\":{\"value\":\"test\"}}],"
				"\"witnesses\":[\"0f99\"],\"snapshots\":[{\"objid\":\"0f99\",\"retry\":1}]}"),
		std::string::npos)
		<< lines[0];
}

TEST_F(Device, StartResultsAndRefusals)
{
	LogCapture log;
	auto failing = make_device({{"FAIL_INIT", "1"}}, "0f04");
	auto at_once = make_device({{"RETURN_AT_ONCE", "-7"}}, "0f05");
	auto never_inited = make_device({}, "0f06");

	EXPECT_EQ(failing->init(), -1);
	// A failed init leaves the device as if init had not been called, so start is refused just as
	// for never_inited.
	EXPECT_EQ(failing->start(), -1);
	EXPECT_EQ(never_inited->start(), -1);

	ASSERT_EQ(at_once->init(), 0);
	EXPECT_EQ(at_once->init(), -1) << "init once";
	// start() reports only that the run was launched. What the plug-in's own start returned, here
	// -7, is read from start_result() after the join.
	ASSERT_EQ(at_once->start(), 0);
	ASSERT_TRUE(at_once->join(join_limit));
	EXPECT_EQ(at_once->start_result(), -7);
	EXPECT_EQ(at_once->frames(), 0u);
}

/* The phase is the instance's one state: each step moves it on, and the checks read it. */
TEST_F(Device, PhaseFollowsEveryStep)
{
	using ozra_host::DevicePhase;
	LogCapture log;
	// The 100 ms delay keeps the device in the stopping phase long enough for the checks between
	// stop and join to see it.
	auto stopped = make_device({{"HANG_ON_STOP_MS", "100"}, {"EVENT_EVERY", "0"}}, "0f0a");
	auto on_its_own = make_device({{"RETURN_AT_ONCE", "3"}}, "0f0b");
	auto failing = make_device({{"FAIL_INIT", "1"}}, "0f0c");

	EXPECT_EQ(stopped->phase(), DevicePhase::made);
	ASSERT_EQ(stopped->init(), 0);
	EXPECT_EQ(stopped->phase(), DevicePhase::ready);
	EXPECT_TRUE(stopped->join(10ms)) << "nothing to wait for before start";
	ASSERT_EQ(stopped->start(), 0);
	EXPECT_EQ(stopped->phase(), DevicePhase::running);
	EXPECT_EQ(stopped->start(), -1) << "start once";
	stopped->stop();
	EXPECT_EQ(stopped->phase(), DevicePhase::stopping);
	EXPECT_TRUE(stopped->started());
	EXPECT_FALSE(stopped->returned());
	ASSERT_TRUE(stopped->join(join_limit));
	EXPECT_EQ(stopped->phase(), DevicePhase::stopped);
	// Destruction is kept apart from the phase: destroyed() turns true while phase() goes on
	// telling how the run ended.
	EXPECT_FALSE(stopped->destroyed());
	stopped->destroy();
	EXPECT_TRUE(stopped->destroyed());
	EXPECT_EQ(stopped->phase(), DevicePhase::stopped) << "destroy keeps what the run was";

	ASSERT_EQ(on_its_own->init(), 0);
	ASSERT_EQ(on_its_own->start(), 0);
	ASSERT_TRUE(on_its_own->join(join_limit));
	// A run that ends without a stop finishes in phase returned, one that was asked to stop in
	// phase stopped. The method returned() is wider: it is true after a stopped run too.
	EXPECT_EQ(on_its_own->phase(), DevicePhase::returned);
	on_its_own->stop();
	EXPECT_EQ(on_its_own->phase(), DevicePhase::returned) << "a stop after the return changes nothing";

	EXPECT_EQ(failing->init(), -1);
	EXPECT_EQ(failing->phase(), DevicePhase::made);
	EXPECT_EQ(failing->start(), -1);
}

/*
 * Instances that share counters add to them; an entry pushed off the
 * device's thread counts on every live device of its object id, and on none
 * once the device is destroyed.
 */
TEST_F(Device, SharedCountersAddUpAcrossInstances)
{
	auto counters = std::make_shared<ozra_host::DeviceCounters>();
	// Pushes one entry from the test's thread, outside any device's run. The last step drops the
	// reference that the allocation gave the caller.
	auto push = [](const char *objid) {
		ozra_auditentry *e = ozra_auditentry_alloc2(objid, OZRA_AUDIT_SOURCE_CAMERA, 1, "", ozra_tvnow());

		ozra_auditlog_push(e);
		ao2_t_ref(e, -1, "pushed");
	};

	// Each round, dev runs 4 frames and so makes 2 events, and the first push adds a third. The
	// second push comes after destroy and reaches the twin alone, which then has 4. Two rounds
	// leave 8 frames and 3 + 3 = 6 events in the shared counters.
	for (int i = 0; i < 2; i++) {
		ozra_host::Device dev(ozra_host::find_interface("TEST"),
			ozra_host::make_category({{"EVENT_EVERY", "2"}, {"MAX_FRAMES", "4"}, {"FRAME_INTERVAL_MS", "0"}},
				"0f0d"),
			"0f0d", counters);
		// Built without the shared counters, so it counts for itself and starts from zero in each
		// round. It is neither initialised nor started: being alive with the same object id is
		// enough to count events.
		ozra_host::Device twin(ozra_host::find_interface("TEST"), ozra_host::make_category({}, "0f0d"),
			"0f0d");

		ASSERT_EQ(dev.init(), 0);
		ASSERT_EQ(dev.start(), 0);
		ASSERT_TRUE(dev.join(join_limit));
		push("0f0d");
		EXPECT_EQ(twin.events(), 3u) << "the twin counts what its object id pushed, on any thread";
		dev.destroy();
		push("0f0d");
		EXPECT_EQ(twin.events(), 4u);
	}
	EXPECT_EQ(counters->frames.load(), 8u);
	EXPECT_EQ(counters->events.load(), 6u);
}

TEST_F(Device, JoinWaitsForASlowStop)
{
	LogCapture log;
	auto dev = make_device({{"HANG_ON_STOP_MS", "300"}, {"EVENT_EVERY", "0"}}, "0f07");

	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	dev->stop();
	// The plug-in needs 300 ms to come back after the stop, so a wait of 10 ms runs out. A join
	// that timed out may be repeated, as happens below.
	EXPECT_FALSE(dev->join(10ms));
	// The device's thread is still inside the plug-in's start and using the instance, so destroy
	// logs an error and keeps it. The same call succeeds once a join has returned true.
	dev->destroy();
	EXPECT_NE(dev->impl(), nullptr) << "destroy is refused while start runs";
	EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "destroy refused while start runs"), 1u);
	EXPECT_TRUE(dev->join(join_limit));
	dev->destroy();
	EXPECT_EQ(dev->impl(), nullptr);
}

TEST_F(Device, DestructorStopsJoinsAndDestroys)
{
	auto dev = make_device({{"FRAME_INTERVAL_MS", "1"}, {"EVENT_EVERY", "3"}}, "0f08");

	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	ASSERT_TRUE(wait_for([&] { return dev->frames() >= 3; }));
	// The device is still running here, so the destructor has to end the run by itself. The
	// fixture's allocation check then shows whether anything was left behind.
	dev.reset();
}

TEST_F(Device, ControlSwitchesDebugOutput)
{
	auto dev = make_device({{"FRAME_INTERVAL_MS", "1"}, {"EVENT_EVERY", "0"}}, "0f09");
	std::atomic<int> dumps{0};

	// Verbose output is on from the beginning, so the zero dumps checked after three frames are
	// due to the plug-in's debug switch and not to the verbose gate.
	ozra_host::set_verbose(true);
	ozra_host::set_verbose_sink([&](std::string_view text) {
		if (text.find("testplug: 0f09 frame") != std::string_view::npos) {
			dumps++;
		}
	});
	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	ASSERT_TRUE(wait_for([&] { return dev->frames() >= 3; }));
	EXPECT_EQ(dumps, 0);
	EXPECT_EQ(dev->control_debug(true), 0);
	ASSERT_TRUE(wait_for([&] { return dumps >= 3; }));
	EXPECT_EQ(dev->control_debug(false), 0);
	dev->stop();
	ASSERT_TRUE(dev->join(join_limit));
	// Both settings outlive the test, and the sink refers to the local dumps, so they are reset
	// before it goes away.
	ozra_host::set_verbose(false);
	ozra_host::set_verbose_sink(nullptr);
}

TEST_F(Device, ControlErrorIsLoggedAndFreed)
{
	LogCapture log;
	auto dev = make_device({{"CONTROL_FAILS", "1"}}, "0f0a");

	ASSERT_EQ(dev->init(), 0);
	// The plug-in's error text turns into a warning in the log and a result of -1. That the text
	// is also freed is proved by the fixture's count of live allocations.
	EXPECT_EQ(dev->control_debug(true), -1);
	EXPECT_EQ(log.count(__OZRA_LOG_WARNING, "control refused"), 1u);
}

TEST_F(Device, StatsComeFromTheTable)
{
	auto dev = make_device({{"MAX_FRAMES", "4"}, {"FRAME_INTERVAL_MS", "0"}, {"EVENT_EVERY", "0"}},
		"0f0b");

	// Without an instance there is nothing to ask, so the answer is a zeroed record.
	EXPECT_EQ(dev->stats(OZRA_STREAM_FULL).packet_lost_summary, 0u) << "no instance yet";
	ASSERT_EQ(dev->init(), 0);
	ASSERT_EQ(dev->start(), 0);
	ASSERT_TRUE(dev->join(join_limit));
	ozra_device_proto_stats stats = dev->stats(OZRA_STREAM_FULL);
	EXPECT_EQ(stats.packet_lost_summary, 4u);
	EXPECT_EQ(stats.interarrival_jitter, 0.25);
}

TEST_F(Device, ProbeAndDiscoveryOfThePlugIn)
{
	ozra_device_interface *iface = ozra_host::find_interface("TEST");
	ozra_host::CategoryPtr with_host = ozra_host::make_category({{"host", "127.0.0.1"}});
	ozra_host::CategoryPtr without = ozra_host::make_category({});
	// Must be null before the call: a successful probe leaves it untouched, and the check below
	// relies on that.
	char *error = nullptr;

	ozra_discovery_item *item = iface->probe(with_host.get(), &error);
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(error, nullptr);
	EXPECT_STREQ(item->interface, "TEST");
	EXPECT_STREQ(item->addr, "127.0.0.1");
	ao2_t_ref(item, -1, "probe");

	item = iface->probe(without.get(), &error);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error, "Not enough arguments");
	// The error text belongs to the caller and came from the host's allocator, so it goes back
	// through the host's free.
	__ozra_free(error, OZRA_CALLER);
	ao2_t_ref(item, -1, "probe");

	// The result pointer releases the list by itself, unlike the probe items above. Equal first
	// and last mean a list of exactly one item.
	ozra_host::DiscoveryResultPtr result = ozra_host::run_discovery(iface);
	ASSERT_NE(result, nullptr);
	ASSERT_NE(result->first, nullptr);
	EXPECT_EQ(result->first, result->last);
	EXPECT_EQ(ozra_host::discovery_item_to_json(result->first),
		"{\"interface\":\"TEST\",\"name\":\"Test clip\",\"addr\":\"test://clip\",\"model\":\"\","
		"\"manufacturer\":\"\",\"firmware\":\"\",\"serial\":\"\",\"attrs\":{},"
		"\"vstreams\":[{\"codec\":\"h264\",\"w\":64,\"h\":48,\"sample_rate\":0,\"channels\":0,\"jpg_size\":0}],"
		"\"astreams\":[{\"codec\":\"aac\",\"w\":0,\"h\":0,\"sample_rate\":8000,\"channels\":1,\"jpg_size\":0}],"
		"\"jpg_size\":4}");
}

namespace {

int bare_inits = 0;

// Hands out the address of a static as the instance: not null, and with nothing to free, so the
// table can do without a destroy slot.
int bare_init(ozra_category *cfg, const char *objid, void **impl)
{
	(void)cfg;
	(void)objid;
	bare_inits++;
	*impl = &bare_inits;
	return 0;
}

int bare_start(void *impl, ozra_device_process_frame_fn process_frame, void *hint)
{
	(void)impl;
	// Delivers a single null frame and returns, so the run ends without a stop slot. The hint must
	// be passed back as it was received.
	process_frame(nullptr, hint);
	return 0;
}

} // namespace

TEST_F(Device, TableWithEmptySlotsIsUsedWithoutThem)
{
	// Zero initialisation leaves each slot that is not set below null. The registry keeps this
	// very address, so the table has to be unregistered before it leaves scope.
	ozra_device_interface bare = {};
	bare.type = OZRA_DEVICE_TYPE_SENSOR;
	bare.name = "BARE";
	bare.init = bare_init;
	bare.start = bare_start;

	ASSERT_EQ(ozra_device_interface_register(&bare), 0);
	ASSERT_EQ(ozra_host::find_interface("BARE"), &bare);
	EXPECT_EQ(ozra_host::run_discovery(&bare), nullptr);
	{
		// The inner block ends the device's life before its interface is unregistered.
		ozra_host::Device dev(&bare, ozra_host::make_category({}), "0f0c");

		ASSERT_EQ(dev.init(), 0);
		// An empty control slot gives -1 and an empty stats slot gives zeros.
		EXPECT_EQ(dev.control_debug(true), -1);
		EXPECT_EQ(dev.stats(OZRA_STREAM_LOW).packet_lost_summary, 0u);
		ASSERT_EQ(dev.start(), 0);
		ASSERT_TRUE(dev.join(join_limit));
		EXPECT_EQ(dev.null_frames(), 1u);
		dev.stop();
		dev.destroy();
	}
	EXPECT_EQ(ozra_device_interface_unregister(&bare), 0);
	EXPECT_EQ(ozra_device_interface_unregister(&bare), -1);
}

TEST_F(Device, InterfaceNamesAreUnique)
{
	LogCapture log;
	ozra_device_interface twin = {};
	ozra_device_interface unnamed = {};

	// The loaded plug-in already holds this name. A table without a name and a null table are
	// refused as well.
	twin.name = "TEST";
	EXPECT_EQ(ozra_device_interface_register(&twin), -1);
	EXPECT_EQ(ozra_device_interface_register(&unnamed), -1);
	EXPECT_EQ(ozra_device_interface_register(nullptr), -1);
}

/* Frames go to another thread, which releases them there, while four devices run. */
TEST_F(Device, ThreadsRunDevicesAndReleaseFramesElsewhere)
{
	std::mutex lock;
	std::condition_variable cond;
	std::deque<ozra_frame *> queue;
	bool done = false;
	std::atomic<int> released{0};
	std::vector<std::unique_ptr<ozra_host::Device>> devices;

	// Empties the queue before looking at done, so frames queued ahead of the shutdown are still
	// released.
	std::thread releaser([&] {
		std::unique_lock<std::mutex> guard(lock);
		for (;;) {
			cond.wait(guard, [&] { return done || !queue.empty(); });
			while (!queue.empty()) {
				ao2_t_ref(queue.front(), -1, "released elsewhere");
				queue.pop_front();
				released++;
			}
			if (done) {
				return;
			}
		}
	});

	for (int i = 0; i < 4; i++) {
		auto dev = make_device({{"FRAME_INTERVAL_MS", "1"}, {"EVENT_EVERY", "5"}},
			"0f1" + std::to_string(i));
		dev->set_frame_handler([&](ozra_frame *f) {
			// This extra reference keeps the frame alive after the handler returns. It is taken
			// before the push, because the releaser may drop it as soon as the lock is free.
			ao2_t_ref(f, +1, "kept for the releaser");
			std::lock_guard<std::mutex> guard(lock);
			queue.push_back(f);
			cond.notify_one();
		});
		ASSERT_EQ(dev->init(), 0);
		ASSERT_EQ(dev->start(), 0);
		devices.push_back(std::move(dev));
	}
	ASSERT_TRUE(wait_for([&] { return released >= 100; }));
	// All devices are told to stop before the first join, so their shutdowns overlap.
	for (auto &dev : devices) {
		dev->stop();
	}
	for (auto &dev : devices) {
		EXPECT_TRUE(dev->join(join_limit));
		EXPECT_GT(dev->events(), 0u);
	}
	{
		// Set after the joins, when no handler can queue another frame. Holding the lock keeps the
		// change from falling between the releaser's check and its wait, which would lose the
		// wake-up.
		std::lock_guard<std::mutex> guard(lock);
		done = true;
		cond.notify_one();
	}
	releaser.join();
	uint64_t frames = 0;
	for (auto &dev : devices) {
		frames += dev->frames();
	}
	// Each frame the devices counted passed through the queue and was released there once.
	EXPECT_EQ(static_cast<uint64_t>(released), frames);
	devices.clear();
}
