/*
 * Media frames: identity fields, the three ways a slot holds data, extra
 * destructors, allocation failure, and release on other threads.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "host_api.h"
#include "media_test_util.h"
#include "ozra/ozra.h"

namespace {

/* An ao2 object that counts its own destruction into a counter owned by the test. */
struct counted_object {
	// Points at a counter that is a local of the test, so the last reference to the object must go
	// before that test returns.
	std::atomic<int> *destroyed;
	char payload[16];
};

// Runs when the last reference goes, on whichever thread drops it, which is why the counter is
// atomic.
void counted_object_destroy(void *obj)
{
	static_cast<counted_object *>(obj)->destroyed->fetch_add(1);
}

// Returns the object with one reference, which the caller must either release or hand to a frame
// slot, or NULL when the allocation fails. The counter must be set before any release, because the
// destructor dereferences it.
counted_object *make_counted(std::atomic<int> *destroyed)
{
	auto *obj = static_cast<counted_object *>(
		ao2_t_alloc(sizeof(counted_object), counted_object_destroy, "test: counted object"));

	if (obj != nullptr) {
		obj->destroyed = destroyed;
	}
	return obj;
}

/* What a frame destructor saw, per call. */
struct destructor_log {
	std::atomic<int> calls{0};
	ozra_frame *frame = nullptr;
	void *data = nullptr;
	size_t encoded_size = 0; /* size of the encoded slot when the destructor ran */
};

// Reads the encoded slot from inside the destructor, so the log shows whether the frame still held
// its data at that moment. A logged size of 0 would mean that the slot had already been emptied.
void log_destructor(ozra_frame *frame, void *data)
{
	auto *log = static_cast<destructor_log *>(data);

	log->calls.fetch_add(1);
	log->frame = frame;
	log->data = data;
	ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &log->encoded_size);
}

void count_destructor(ozra_frame *, void *data)
{
	static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

// Here data is the ao2 object itself. Whoever registers this destructor must also take a reference
// for it, or the release at the frame's end would drop someone else's.
void release_ref_destructor(ozra_frame *, void *data)
{
	ao2_t_ref(data, -1, "test: destructor gives back its reference");
}

// ADD_FAILURE records the failure without stopping the test, so it also works from inside the
// frame's release. Tests register it where the destructor is replaced or refused and must
// therefore stay silent.
void must_not_run_destructor(ozra_frame *, void *)
{
	ADD_FAILURE() << "a replaced destructor ran";
}

// Gives the suite its name and takes the host allocation check from the fixture: a block or object
// still live after a test fails that test, even where the body has no check for it.
class Frame : public media_test::HostAllocationsTest {};

TEST_F(Frame, NewFrameHasItsIdentityAndEmptySlots)
{
	char objid[] = "00a1";
	ozra_frame *frame = ozra_frame_alloc(objid, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	objid[0] = 'x'; /* the frame keeps a copy */
	EXPECT_STREQ(ozra_frame_get_objid(frame), "00a1");
	EXPECT_EQ(ozra_frame_get_stream(frame), OZRA_STREAM_FULL);
	EXPECT_EQ(ozra_frame_get_codec(frame), OZRA_CODEC_UNKNOWN);
	EXPECT_EQ(ozra_frame_get_pts(frame).tv_sec, 0);
	EXPECT_EQ(ozra_frame_get_pts(frame).tv_usec, 0);
	for (int type = 0; type < OZRA_FRAMEDATA_COUNT; type++) {
		// Starts at a value other than 0, so a getter that left the size untouched for an empty
		// slot would be noticed.
		size_t size = 99;

		EXPECT_EQ(ozra_frame_get_data(frame, static_cast<ozra_framedata_type>(type), &size), nullptr);
		EXPECT_EQ(size, 0u) << "slot " << type;
	}
	ao2_t_cleanup(frame, "test: done");
}

TEST_F(Frame, NullObjidAndFieldsSetLater)
{
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_LOW);

	ASSERT_NE(frame, nullptr);
	EXPECT_EQ(ozra_frame_get_objid(frame), nullptr);
	ozra_frame_set_codec(frame, OZRA_CODEC_H264);
	ozra_frame_set_pts(frame, timeval{1700000000, 5000});
	EXPECT_EQ(ozra_frame_get_codec(frame), OZRA_CODEC_H264);
	EXPECT_EQ(ozra_frame_get_pts(frame).tv_sec, 1700000000);
	EXPECT_EQ(ozra_frame_get_pts(frame).tv_usec, 5000);
	ao2_t_cleanup(frame, "test: done");
}

TEST_F(Frame, RefDataIsReleasedWithTheFrame)
{
	std::atomic<int> destroyed{0};
	counted_object *obj = make_counted(&destroyed);
	ozra_frame *frame = ozra_frame_alloc("1", OZRA_STREAM_FULL);

	ASSERT_NE(obj, nullptr);
	ASSERT_NE(frame, nullptr);
	// OZRA_ALLOC_REF hands over the one reference from make_counted, so the test never releases
	// obj itself. The size is whatever the caller states: 12 comes back although the object is
	// larger.
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, obj, 12, OZRA_ALLOC_REF), 0);
	size_t size = 0;
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, &size), obj);
	EXPECT_EQ(size, 12u);
	EXPECT_EQ(destroyed.load(), 0);
	ao2_t_cleanup(frame, "test: done");
	EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(Frame, ReplacingRefDataReleasesTheOldAtOnce)
{
	std::atomic<int> first_destroyed{0};
	std::atomic<int> second_destroyed{0};
	counted_object *first = make_counted(&first_destroyed);
	counted_object *second = make_counted(&second_destroyed);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_USER, first, 1, OZRA_ALLOC_REF), 0);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_USER, second, 2, OZRA_ALLOC_REF), 0);
	// The slot held the only reference to the first object, so the replacement itself must destroy
	// it, not the later release of the frame.
	EXPECT_EQ(first_destroyed.load(), 1);
	EXPECT_EQ(second_destroyed.load(), 0);
	/* Clearing a slot releases what it held as well. */
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_USER, nullptr, 0, OZRA_ALLOC_NONE), 0);
	EXPECT_EQ(second_destroyed.load(), 1);
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_USER, nullptr), nullptr);
	ao2_t_cleanup(frame, "test: done");
	// The slot was cleared before the frame went, so the release finds nothing more to drop and
	// both counts stay at 1.
	EXPECT_EQ(first_destroyed.load(), 1);
	EXPECT_EQ(second_destroyed.load(), 1);
}

TEST_F(Frame, PointedDataStaysWithItsOwner)
{
	std::atomic<int> destroyed{0};
	counted_object *obj = make_counted(&destroyed);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, obj, 4, OZRA_ALLOC_NONE), 0);
	// Clearing and then filling again covers both places where a frame could wrongly release
	// pointed data: when a slot changes, and when the frame goes with the slot still filled.
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, nullptr, 0, OZRA_ALLOC_NONE), 0);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, obj, 4, OZRA_ALLOC_NONE), 0);
	ao2_t_cleanup(frame, "test: done");
	EXPECT_EQ(destroyed.load(), 0);
	// obj may still be used here only because OZRA_ALLOC_NONE left the reference with the test.
	// This release is the first and last one.
	ao2_t_ref(obj, -1, "test: owner's release");
	EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(Frame, MemDataIsFreedAndHandingItBackKeepsIt)
{
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);
	// Must come from the host allocator, because OZRA_ALLOC_MEM makes the frame free it. Once the
	// set succeeds the test must not free the block.
	void *mem = ozra_malloc(32);

	ASSERT_NE(frame, nullptr);
	ASSERT_NE(mem, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ANALYTICS, mem, 32, OZRA_ALLOC_MEM), 0);
	/* The same block again (with a new size) must not free it under the caller. */
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ANALYTICS, mem, 16, OZRA_ALLOC_MEM), 0);
	size_t size = 0;
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_ANALYTICS, &size), mem);
	EXPECT_EQ(size, 16u);
	// Writes through the caller's pointer to show that the block is still alive after the second
	// set. 16 bytes is the new size and lies within the 32 allocated.
	std::memset(mem, 0x5a, 16);
	ao2_t_cleanup(frame, "test: done"); /* the fixture checks that the block was freed */
}

TEST_F(Frame, RefHandedAgainKeepsOneReference)
{
	std::atomic<int> destroyed{0};
	counted_object *obj = make_counted(&destroyed);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, obj, 1, OZRA_ALLOC_REF), 0);
	// The count goes from 1, held by the slot, to 2. Setting the same object again must drop one
	// of them, leaving 1, and the frame's release brings it to 0. Dropping both would destroy the
	// object too early, and keeping both would leave it alive after the frame.
	ao2_t_ref(obj, +1, "test: second reference handed over");
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, obj, 1, OZRA_ALLOC_REF), 0);
	EXPECT_EQ(destroyed.load(), 0);
	ao2_t_cleanup(frame, "test: done");
	EXPECT_EQ(destroyed.load(), 1);
}

// Slot and allocation type are plain ints so that a case can carry values outside the enums; the
// test casts them at the call. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct bad_set_case {
	const char *name;
	int type;
	int alloc;
};

class FrameBadSet : public Frame, public ::testing::WithParamInterface<bad_set_case> {};

/* A refused set leaves the caller's reference with the caller and the slot as it was. */
TEST_P(FrameBadSet, RefusedAndReferenceStaysWithCaller)
{
	const bad_set_case &c = GetParam();
	std::atomic<int> destroyed{0};
	counted_object *obj = make_counted(&destroyed);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	EXPECT_EQ(ozra_frame_set_data(frame, static_cast<ozra_framedata_type>(c.type), obj, 8,
		static_cast<ozra_alloc_type>(c.alloc)), -1);
	// Looks through the whole valid range, so a bad slot number that landed in some other slot
	// would show.
	for (int type = 0; type < OZRA_FRAMEDATA_COUNT; type++) {
		EXPECT_EQ(ozra_frame_get_data(frame, static_cast<ozra_framedata_type>(type), nullptr), nullptr);
	}
	// The loop does not reach slots -1 and OZRA_FRAMEDATA_COUNT, so this asks for them directly:
	// the getter must answer NULL for an invalid slot as well.
	EXPECT_EQ(ozra_frame_get_data(frame, static_cast<ozra_framedata_type>(c.type), nullptr), nullptr);
	ao2_t_cleanup(frame, "test: done");
	EXPECT_EQ(destroyed.load(), 0);
	ao2_t_ref(obj, -1, "test: caller still owns it");
	EXPECT_EQ(destroyed.load(), 1);
}

// The slot cases sit just outside both ends of the valid range, with a valid allocation type. The
// two allocation cases use valid slots, so each refusal has a single cause.
INSTANTIATE_TEST_SUITE_P(Cases, FrameBadSet,
	::testing::Values(bad_set_case{"slot_negative", -1, OZRA_ALLOC_REF},
		bad_set_case{"slot_past_end", OZRA_FRAMEDATA_COUNT, OZRA_ALLOC_REF},
		bad_set_case{"alloc_unknown", OZRA_FRAMEDATA_ENCODED, 3},
		bad_set_case{"alloc_negative", OZRA_FRAMEDATA_USER, -1},
		/* An AVFrame cannot be released by the host allocator or as an ao2 object. */
		bad_set_case{"decoded_as_ref", OZRA_FRAMEDATA_DECODED, OZRA_ALLOC_REF},
		bad_set_case{"decoded_as_mem", OZRA_FRAMEDATA_DECODED, OZRA_ALLOC_MEM}),
	[](const ::testing::TestParamInfo<bad_set_case> &info) { return std::string(info.param.name); });

TEST_F(Frame, CallerPictureIsOnlyPointedAt)
{
	AVFrame *picture = av_frame_alloc();
	ozra_frame *frame = ozra_frame_alloc("cam", OZRA_STREAM_LOW);

	ASSERT_NE(picture, nullptr);
	ASSERT_NE(frame, nullptr);
	picture->width = 64;
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_DECODED, picture, 0, OZRA_ALLOC_NONE), 0);
	EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_DECODED, nullptr), picture);
	ao2_t_cleanup(frame, "test: done");
	EXPECT_EQ(picture->width, 64); /* still ours: AddressSanitizer would flag a use after free */
	av_frame_free(&picture);
}

TEST_F(Frame, DestructorsRunOnceEachWithTheFrameWhole)
{
	// One log per kind, and its address is the destructor's data, so a mix-up between kinds shows
	// as a wrong pointer.
	destructor_log logs[OZRA_FRAME_DESTRUCTOR_COUNT];
	std::atomic<int> destroyed{0};
	counted_object *obj = make_counted(&destroyed);
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, obj, 7, OZRA_ALLOC_REF), 0);
	for (int kind = 0; kind < OZRA_FRAME_DESTRUCTOR_COUNT; kind++) {
		ASSERT_EQ(ozra_frame_set_destructor(frame, static_cast<ozra_framedestructor_type>(kind),
			log_destructor, &logs[kind]), 0);
	}
	ao2_t_cleanup(frame, "test: done");
	for (int kind = 0; kind < OZRA_FRAME_DESTRUCTOR_COUNT; kind++) {
		EXPECT_EQ(logs[kind].calls.load(), 1) << "kind " << kind;
		// The frame is gone by now; only its address is compared, and it must not be dereferenced.
		EXPECT_EQ(logs[kind].frame, frame) << "kind " << kind;
		EXPECT_EQ(logs[kind].data, &logs[kind]) << "kind " << kind;
		EXPECT_EQ(logs[kind].encoded_size, 7u) << "kind " << kind << " ran after the slots went";
	}
	EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(Frame, DestructorSetAgainReplacesTheFirst)
{
	destructor_log log;
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	// Being replaced must not run the first destructor, neither at the moment of replacement nor
	// when the frame is released.
	ASSERT_EQ(ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_USER, must_not_run_destructor,
		nullptr), 0);
	ASSERT_EQ(ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_USER, log_destructor, &log), 0);
	/* Clearing another kind leaves this one alone. */
	ASSERT_EQ(ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_HOOK, nullptr, nullptr), 0);
	ao2_t_cleanup(frame, "test: done");
	EXPECT_EQ(log.calls.load(), 1);
}

TEST_F(Frame, BadDestructorKindIsRefused)
{
	ozra_frame *frame = ozra_frame_alloc(nullptr, OZRA_STREAM_FULL);

	ASSERT_NE(frame, nullptr);
	for (int kind : {-1, OZRA_FRAME_DESTRUCTOR_COUNT, 100}) {
		EXPECT_EQ(ozra_frame_set_destructor(frame, static_cast<ozra_framedestructor_type>(kind),
			must_not_run_destructor, nullptr), -1) << "kind " << kind;
	}
	// A refused destructor must not have been stored either: if one were, it would report a
	// failure during this release.
	ao2_t_cleanup(frame, "test: done");
}

/*
 * The camera's pattern: frames point at the device's configuration buffer and
 * hold a reference of their own through a destructor, so the buffer outlives
 * the device while frames still refer to it.
 */
TEST_F(Frame, SharedConfigurationOutlivesItsDevice)
{
	std::atomic<int> destroyed{0};
	counted_object *config = make_counted(&destroyed);
	std::vector<ozra_frame *> frames;

	ASSERT_NE(config, nullptr);
	for (int i = 0; i < 3; i++) {
		ozra_frame *frame = ozra_frame_alloc("00a1", OZRA_STREAM_FULL);

		ASSERT_NE(frame, nullptr);
		ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, config, 9, OZRA_ALLOC_NONE), 0);
		ASSERT_EQ(ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_DEVICE, release_ref_destructor,
			config), 0);
		// Balances the release in the destructor. With three frames the count reaches 4, the
		// device's release leaves 3, and each frame then gives back one, so the configuration goes
		// with the third frame.
		ao2_t_ref(config, +1, "test: the frame's hold on the configuration");
		frames.push_back(frame);
	}
	ao2_t_ref(config, -1, "test: the device is destroyed");
	for (ozra_frame *frame : frames) {
		EXPECT_EQ(destroyed.load(), 0);
		EXPECT_EQ(ozra_frame_get_data(frame, OZRA_FRAMEDATA_CODEC_CONFIG, nullptr), config);
		ao2_t_cleanup(frame, "test: done");
	}
	EXPECT_EQ(destroyed.load(), 1);
}

/* Each allocation that making a frame needs, failed in turn, gives NULL and leaves nothing. */
TEST_F(Frame, AllocationFailureGivesNullAndLeavesNothing)
{
	int failures = 0;

	for (long n = 1; n <= 8; n++) {
		// Arms the failure for a later allocation on each pass, so every allocation in making a
		// frame gets its turn until one pass succeeds. What a failed pass leaves behind is caught
		// by the fixture at the end.
		ozra_host::fail_allocation_after(n);

		ozra_frame *frame = ozra_frame_alloc("00a1", OZRA_STREAM_FULL);

		// Disarms at once, since on the successful pass the failure is still pending and would
		// otherwise hit a later allocation.
		ozra_host::fail_allocation_after(-1);
		if (frame == nullptr) {
			failures++;
			continue;
		}
		EXPECT_STREQ(ozra_frame_get_objid(frame), "00a1");
		ao2_t_cleanup(frame, "test: done");
		break; /* n is past the allocations of one frame */
	}
	EXPECT_GE(failures, 2) << "both the frame and its object id copy can fail";
}

TEST_F(Frame, NullFrameIsHarmless)
{
	// With no frame the setters report -1, while the getters answer as for an empty frame and
	// still write 0 to the size.
	EXPECT_EQ(ozra_frame_set_data(nullptr, OZRA_FRAMEDATA_ENCODED, nullptr, 0, OZRA_ALLOC_NONE), -1);
	size_t size = 5;
	EXPECT_EQ(ozra_frame_get_data(nullptr, OZRA_FRAMEDATA_ENCODED, &size), nullptr);
	EXPECT_EQ(size, 0u);
	EXPECT_EQ(ozra_frame_set_destructor(nullptr, OZRA_FRAME_DESTRUCTOR_USER, nullptr, nullptr), -1);
	EXPECT_EQ(ozra_frame_get_codec(nullptr), OZRA_CODEC_UNKNOWN);
	EXPECT_EQ(ozra_frame_get_objid(nullptr), nullptr);
}

/*
 * A producer thread hands frames to consumers that release them on their
 * own threads, while every frame is also shared between two consumers: the
 * data and destructors of each frame go exactly once, whichever thread
 * releases last.
 */
TEST_F(Frame, ReleasedOnOtherThreadsExactlyOnce)
{
	constexpr int frames_per_round = 200;
	std::atomic<int> data_destroyed{0};
	std::atomic<int> hooks_run{0};
	std::vector<ozra_frame *> frames;

	for (int i = 0; i < frames_per_round; i++) {
		ozra_frame *frame = ozra_frame_alloc("00a1", OZRA_STREAM_FULL);

		ASSERT_NE(frame, nullptr);
		counted_object *obj = make_counted(&data_destroyed);
		ASSERT_NE(obj, nullptr);
		ASSERT_EQ(ozra_frame_set_data(frame, OZRA_FRAMEDATA_ENCODED, obj, 1, OZRA_ALLOC_REF), 0);
		ASSERT_EQ(ozra_frame_set_destructor(frame, OZRA_FRAME_DESTRUCTOR_HOOK, count_destructor, &hooks_run), 0);
		// Each frame now has two references, one for each consumer. All of this is done before the
		// threads start, and from then on the vector is only read.
		ao2_t_ref(frame, +1, "test: second consumer");
		frames.push_back(frame);
	}

	auto consumer = [&frames](bool reverse) {
		for (size_t i = 0; i < frames.size(); i++) {
			// The consumers walk in opposite directions, so each tends to be the last to release
			// some of the frames. At equal pace, frame 150 is reached by the reverse walk at step
			// 49 and by the forward walk at step 150, which then destroys it.
			ozra_frame *frame = frames[reverse ? frames.size() - 1 - i : i];

			// Reads while the other thread may be releasing the same frame; this consumer's own
			// reference keeps the frame alive until the next line.
			ozra_frame_get_data(frame, OZRA_FRAMEDATA_ENCODED, nullptr);
			ao2_t_cleanup(frame, "test: consumer done");
		}
	};
	std::thread a(consumer, false);
	std::thread b(consumer, true);

	// Both joins must come before the counts are read and before the vector and counters go out of
	// scope, as the threads use them by reference.
	a.join();
	b.join();
	// Fewer than 200 would mean that some frame never let go of its data, more that some object
	// was destroyed twice.
	EXPECT_EQ(data_destroyed.load(), frames_per_round);
	EXPECT_EQ(hooks_run.load(), frames_per_round);
}

} // namespace
