/* Reference-counted objects and hash containers. */
#include <atomic>
#include <cstdint>
#include <thread>

#include "host_test.h"

using Ao2 = HostTest;

namespace {

/* A table object keyed by a 32-bit id, hashed and compared the way the radar plug-in does. */
struct keyed {
	std::atomic<int> *destroyed; /* the test's count of destroyed objects, or NULL */
	uint32_t id;
	int age;
};

// The data of a new object is zero-filled, so an object whose fields were never set has a null
// counter here and is released without being counted.
void keyed_destructor(void *obj)
{
	auto *k = static_cast<keyed *>(obj);

	if (k->destroyed != nullptr) {
		(*k->destroyed)++;
	}
}

// With OBJ_SEARCH_KEY the obj pointer is the id itself and must not be dereferenced. Ids from
// 0x80000000 up come out negative, 0xffffffff as -1, so the container has to map negative hashes
// to buckets as well.
int keyed_hash(const void *obj, int flags)
{
	if ((flags & OBJ_SEARCH_KEY) != 0) {
		return static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(obj)));
	}
	return static_cast<int>(static_cast<const keyed *>(obj)->id);
}

// The flag changes what arg is, a packed id or another keyed; obj is a keyed either way. CMP_STOP
// goes with the match because these tests give every object in a table its own id, so a search can
// end at the first hit.
int keyed_cmp(void *obj, void *arg, int flags)
{
	uint32_t other = (flags & OBJ_SEARCH_KEY) != 0
		? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg))
		: static_cast<keyed *>(arg)->id;

	return static_cast<keyed *>(obj)->id == other ? CMP_MATCH | CMP_STOP : 0;
}

// No sort function is given. With 256 buckets the low byte of an id picks the bucket, so ids 0,
// 256 and 0x80000100 lie together and keyed_cmp has to tell them apart.
ao2_container *keyed_table(unsigned int options)
{
	return __ao2_container_alloc_hash(options, 0, 256, keyed_hash, nullptr, keyed_cmp, "test table",
		OZRA_CALLER);
}

// The caller gets the one reference and has to drop it, even after linking the object. A failed
// allocation gives NULL, and the fields are then left alone.
keyed *keyed_new(uint32_t id, int age, std::atomic<int> *destroyed = nullptr)
{
	auto *k = static_cast<keyed *>(ao2_t_alloc(sizeof(keyed), keyed_destructor, "test object"));

	if (k != nullptr) {
		k->destroyed = destroyed;
		k->id = id;
		k->age = age;
	}
	return k;
}

/* Links a new object and drops the caller's reference: the table holds the only one. */
void keyed_add(ao2_container *c, uint32_t id, int age, std::atomic<int> *destroyed = nullptr)
{
	keyed *k = keyed_new(id, age, destroyed);

	// ASSERT_NE returns from this helper alone; the test that called it carries on after a failure
	// here.
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(ao2_t_link(c, k, "link"), 1);
	ao2_t_ref(k, -1, "caller");
}

// Going through uintptr_t widens the id without a sign, and keyed_hash and keyed_cmp narrow it
// back to 32 bits. Id 0 becomes a null argument, which is a valid key. An object that is found
// comes with a reference the caller must drop.
void *find_key(ao2_container *c, uint32_t id)
{
	return ao2_t_find(c, reinterpret_cast<void *>(static_cast<uintptr_t>(id)), OBJ_SEARCH_KEY, "find");
}

// Without CMP_STOP in the result, a pass with OBJ_MULTIPLE goes on to the objects after a match.
// The comparison is strict: an age equal to the limit does not match.
int older_than_cb(void *obj, void *arg, int flags)
{
	(void)flags;
	return static_cast<keyed *>(obj)->age > *static_cast<int *>(arg) ? CMP_MATCH : 0;
}

} // namespace

TEST_F(Ao2, DataZeroFilledDestructorAtLastRelease)
{
	std::atomic<int> destroyed{0};
	auto *k = static_cast<unsigned char *>(ao2_t_alloc(64, keyed_destructor, "zero"));

	ASSERT_NE(k, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(k) % 16, 0u);
	for (int i = 0; i < 64; i++) {
		EXPECT_EQ(k[i], 0) << "byte " << i;
	}
	// Set only after the zero check, because this write fills bytes that the loop expects to be 0.
	reinterpret_cast<keyed *>(k)->destroyed = &destroyed;
	// ao2_t_ref returns the count from before the change, hence 1, 2 and 1 for these three calls;
	// the last one takes it from 1 to 0 and runs the destructor.
	EXPECT_EQ(ao2_t_ref(k, +1, "second"), 1);
	EXPECT_EQ(ao2_t_ref(k, -1, "second"), 2);
	EXPECT_EQ(destroyed, 0);
	EXPECT_EQ(ao2_t_ref(k, -1, "last"), 1);
	EXPECT_EQ(destroyed, 1);
}

TEST_F(Ao2, NullObjectsAreHandled)
{
	EXPECT_EQ(ao2_t_ref(nullptr, -1, "null"), -1);
	ao2_t_cleanup(nullptr, "null");
	ao2_iterator_destroy(nullptr);
	EXPECT_EQ(ao2_container_count(nullptr), 0);
}

TEST_F(Ao2, KeySearchFindsIdsWithTheTopBitSet)
{
	// The ids crowd into a few buckets on purpose: 0, 256, 0x80000000 and 0x80000100 have low byte
	// 0, while 255, 0x7fffffff and 0xffffffff have low byte 255.
	static const uint32_t ids[] = {0, 1, 255, 256, 257, 0x7fffffffu, 0x80000000u, 0x80000100u,
		0xfffffffeu, 0xffffffffu};
	ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_NOLOCK);

	ASSERT_NE(c, nullptr);
	for (uint32_t id : ids) {
		keyed_add(c, id, 0);
	}
	EXPECT_EQ(ao2_container_count(c), static_cast<int>(sizeof(ids) / sizeof(ids[0])));

	for (uint32_t id : ids) {
		auto *k = static_cast<keyed *>(find_key(c, id));

		ASSERT_NE(k, nullptr) << "id " << id;
		EXPECT_EQ(k->id, id);
		EXPECT_EQ(ao2_t_ref(k, -1, "found"), 2) << "table and finder hold it";
	}
	EXPECT_EQ(find_key(c, 2), nullptr);
	// This id shares its bucket with 1 and 257, so the search meets objects there and must still
	// reject them.
	EXPECT_EQ(find_key(c, 0x80000001u), nullptr);

	// A plain stack object will do as the search argument, since the callbacks read nothing but
	// its id. It must never be linked or have its reference count touched.
	keyed probe = {nullptr, 0x80000000u, 0};
	auto *by_object = static_cast<keyed *>(ao2_t_find(c, &probe, OBJ_SEARCH_OBJECT, "find"));
	ASSERT_NE(by_object, nullptr);
	EXPECT_EQ(by_object->id, 0x80000000u);
	ao2_t_ref(by_object, -1, "found");
	ao2_t_ref(c, -1, "table");
}

TEST_F(Ao2, UnlinkFromTableDropsItsReference)
{
	std::atomic<int> destroyed{0};
	ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_MUTEX);
	keyed *k = keyed_new(7, 0, &destroyed);

	ASSERT_NE(k, nullptr);
	ao2_t_link(c, k, "link");
	// A change of 0 reads the count: one reference for the caller and one for the table.
	EXPECT_EQ(ao2_t_ref(k, 0, "peek"), 2);
	EXPECT_EQ(ao2_t_unlink(c, k, "unlink"), nullptr);
	EXPECT_EQ(ao2_t_ref(k, 0, "peek"), 1);
	EXPECT_EQ(ao2_container_count(c), 0);
	EXPECT_EQ(find_key(c, 7), nullptr);
	// If this second call dropped a reference too, the object would be freed here and the caller's
	// release below would touch freed memory.
	ao2_t_unlink(c, k, "unlinking twice is harmless");
	ao2_t_ref(k, -1, "caller");
	EXPECT_EQ(destroyed, 1);
	ao2_t_ref(c, -1, "table");
}

/* Unlink looks in the object's own bucket first, and still finds an object whose key changed. */
TEST_F(Ao2, UnlinkFindsTheObjectWhateverItsKeyNow)
{
	std::atomic<int> destroyed{0};
	ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_NOLOCK);
	keyed *stays = keyed_new(8, 0, &destroyed);
	keyed *moved = keyed_new(9, 0, &destroyed);

	ASSERT_NE(stays, nullptr);
	ASSERT_NE(moved, nullptr);
	ao2_t_link(c, stays, "link");
	ao2_t_link(c, moved, "link");
	// The new id is 778, which belongs in bucket 10, while the object was filed in bucket 9 under
	// its old id.
	moved->id = 9 + 256 * 3 + 1; /* hashes to another bucket than the one it lies in */
	ao2_t_unlink(c, moved, "unlink");
	EXPECT_EQ(ao2_t_ref(moved, 0, "peek"), 1);
	EXPECT_EQ(ao2_container_count(c), 1);
	ao2_t_unlink(c, stays, "unlink");
	EXPECT_EQ(ao2_container_count(c), 0);
	ao2_t_ref(stays, -1, "caller");
	ao2_t_ref(moved, -1, "caller");
	EXPECT_EQ(destroyed, 2);
	ao2_t_ref(c, -1, "table");
}

TEST_F(Ao2, UnlinkMultipleIteratorHoldsRemovedObjects)
{
	ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_NOLOCK);
	int limit = 4;
	ao2_iterator *it;
	int seen = 0;

	std::atomic<int> destroyed{0};
	for (uint32_t i = 0; i < 10; i++) {
		keyed_add(c, 0x80000000u + i, static_cast<int>(i), &destroyed);
	}

	// Ages run from 0 to 9 and the limit is 4, so 5 to 9 are unlinked and five objects stay.
	// Without OBJ_NODATA the result is an iterator, which takes over holding the removed objects.
	it = static_cast<ao2_iterator *>(ao2_t_callback(c, OBJ_UNLINK | OBJ_MULTIPLE, older_than_cb,
		&limit, "sweep"));
	ASSERT_NE(it, nullptr);
	EXPECT_EQ(ao2_container_count(c), 5);
	EXPECT_EQ(destroyed, 0) << "the iterator keeps the removed objects";

	for (void *o = __ao2_iterator_next(it, "next", OZRA_CALLER); o != nullptr;
		o = __ao2_iterator_next(it, "next", OZRA_CALLER)) {
		EXPECT_GT(static_cast<keyed *>(o)->age, limit);
		EXPECT_EQ(find_key(c, static_cast<keyed *>(o)->id), nullptr);
		// Each step hands out a reference of its own. Dropping it leaves the iterator's reference
		// in place, so nothing is destroyed before ao2_iterator_destroy.
		ao2_t_ref(o, -1, "next");
		seen++;
	}
	EXPECT_EQ(seen, 5);
	EXPECT_EQ(destroyed, 0);
	ao2_iterator_destroy(it);
	EXPECT_EQ(destroyed, 5);

	ao2_t_ref(c, -1, "table");
	EXPECT_EQ(destroyed, 10) << "the table's last reference frees the rest";
}

TEST_F(Ao2, CallbackResultsByFlags)
{
	// Each table holds ages 0 to 5, so limit 2 matches 3, 4 and 5, and limit 100 matches nothing.
	// Unlinking therefore leaves 3 objects with OBJ_MULTIPLE and 5 without it.
	static const struct {
		const char *name;
		int flags;
		int limit;
		bool result;   /* something comes back */
		int left;      /* objects left in the table */
	} cases[] = {
		{"multiple, no match", OBJ_UNLINK | OBJ_MULTIPLE, 100, false, 6},
		{"multiple, nodata", OBJ_UNLINK | OBJ_MULTIPLE | OBJ_NODATA, 2, false, 3},
		{"multiple, keep", OBJ_MULTIPLE, 2, true, 6},
		{"first match", 0, 2, true, 6},
		{"first match unlinked", OBJ_UNLINK, 2, true, 5},
		{"first match, nodata", OBJ_UNLINK | OBJ_NODATA, 2, false, 5},
	};

	for (const auto &tc : cases) {
		ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_MUTEX);
		int limit = tc.limit;
		void *r;

		for (uint32_t i = 0; i < 6; i++) {
			keyed_add(c, i, static_cast<int>(i));
		}
		r = ao2_t_callback(c, tc.flags, older_than_cb, &limit, "pass");
		EXPECT_EQ(r != nullptr, tc.result) << tc.name;
		EXPECT_EQ(ao2_container_count(c), tc.left) << tc.name;
		// The flags decide what r points to: an iterator with OBJ_MULTIPLE, otherwise the matching
		// object with a reference. The two are released by different calls.
		if (r != nullptr && (tc.flags & OBJ_MULTIPLE) != 0) {
			ao2_iterator_destroy(static_cast<ao2_iterator *>(r));
		} else if (r != nullptr) {
			EXPECT_GT(static_cast<keyed *>(r)->age, limit) << tc.name;
			ao2_t_ref(r, -1, "result");
		}
		ao2_t_ref(c, -1, "table");
	}
}

TEST_F(Ao2, CmpStopEndsThePass)
{
	// A single bucket keeps the objects in one list, which makes the order of the pass predictable
	// without a hash function.
	ao2_container *c = __ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, 1, nullptr,
		nullptr, nullptr, "one bucket", OZRA_CALLER);
	int calls = 0;

	for (uint32_t i = 0; i < 5; i++) {
		keyed_add(c, i, 0);
	}
	auto counter = [](void *obj, void *arg, int flags) -> int {
		(void)flags;
		++*static_cast<int *>(arg);
		// CMP_STOP without CMP_MATCH ends the pass but selects nothing, so the result is NULL. Ids
		// 0, 1 and 2 are offered, which makes three calls.
		return static_cast<keyed *>(obj)->id == 2 ? CMP_STOP : 0;
	};
	EXPECT_EQ(ao2_t_callback(c, OBJ_MULTIPLE, counter, &calls, "pass"), nullptr);
	EXPECT_EQ(calls, 3) << "objects are offered in the order of linking, up to the stop";
	ao2_t_ref(c, -1, "table");
}

TEST_F(Ao2, FailedAllocationsReturnNull)
{
	LogCapture log;

	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(keyed_table(AO2_ALLOC_OPT_LOCK_MUTEX), nullptr);
	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(keyed_new(1, 0), nullptr);
}

TEST_F(Ao2, FailedIteratorAllocationUnlinksNothing)
{
	LogCapture log;
	ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_NOLOCK);
	// All ages are 0, so every object is above -1 and a sweep that went ahead would empty the
	// table.
	int limit = -1;

	for (uint32_t i = 0; i < 3; i++) {
		keyed_add(c, i, 0);
	}
	// Armed only once the table is filled, so that the failure hits the callback's own allocation.
	// Nothing may be unlinked by then, as no iterator would exist to hold the removed objects.
	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(ao2_t_callback(c, OBJ_UNLINK | OBJ_MULTIPLE, older_than_cb, &limit, "sweep"), nullptr);
	EXPECT_EQ(ao2_container_count(c), 3);
	ao2_t_ref(c, -1, "table");
}

TEST_F(Ao2, ThreadsShareReferenceCounts)
{
	const int threads = 8;
	const int rounds = 20000;
	std::vector<std::thread> workers;
	keyed *k;

	std::atomic<int> destroyed{0};
	k = keyed_new(1, 0, &destroyed);
	ASSERT_NE(k, nullptr);
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([k] {
			// The lambda can use rounds without capturing it because it is a constant. The test's
			// own reference keeps the count at 1 or more, so no worker can trigger the destructor.
			for (int i = 0; i < rounds; i++) {
				ao2_t_ref(k, +1, "worker");
				ao2_t_ref(k, -1, "worker");
			}
		});
	}
	for (std::thread &w : workers) {
		w.join();
	}
	EXPECT_EQ(ao2_t_ref(k, 0, "peek"), 1);
	EXPECT_EQ(destroyed, 0);
	ao2_t_ref(k, -1, "last");
	EXPECT_EQ(destroyed, 1);
}

TEST_F(Ao2, ThreadsUseALockedTable)
{
	const int threads = 4;
	const uint32_t per_thread = 500;
	ao2_container *c = keyed_table(AO2_ALLOC_OPT_LOCK_MUTEX);
	std::vector<std::thread> workers;

	for (int t = 0; t < threads; t++) {
		workers.emplace_back([c, t] {
			for (uint32_t i = 0; i < per_thread; i++) {
				// The thread number sits in the top four bits, so threads never share an id:
				// thread 3 with i = 5 gives 0x30000005. The low bytes do repeat, so the threads
				// meet in the same buckets.
				uint32_t id = static_cast<uint32_t>(t) << 28 | i;
				keyed *k = keyed_new(id, 0);

				ao2_t_link(c, k, "link");
				ao2_t_ref(k, -1, "caller");
				void *found = find_key(c, id);
				if (found != nullptr && i % 2 == 0) {
					ao2_t_unlink(c, found, "unlink");
				}
				ao2_t_cleanup(found, "found");
			}
		});
	}
	for (std::thread &w : workers) {
		w.join();
	}
	// Every thread unlinks its 250 even ids and leaves the 250 odd ones: 4 * 500 / 2 = 1000.
	EXPECT_EQ(ao2_container_count(c), static_cast<int>(threads * per_thread / 2));
	ao2_t_ref(c, -1, "table");
}
