/* Dynamic strings, string fields with their pool, and the vector rule. */
#include <string>

#include "host_test.h"

using Str = HostTest;
using StringField = HostTest;
using Vector = HostTest;

// Exercises three kinds of growing storage: strings made by ozra_str_create, the string fields of
// a discovery item with their pools, and vectors. Each is pushed past its capacity, then made to
// fail with fail_allocation_after(1), which makes the next allocation fail, to see what survives.
// Appending takes the address of the string pointer because growth may move the string, and the
// test frees whatever the pointer holds at the end. Field tests keep their item in an ItemRef,
// which drops the reference when the test leaves its scope.
TEST_F(Str, AppendGrowsWithoutLimit)
{
	ozra_str *s = ozra_str_create(4);
	std::string expected;

	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->ts, OZRA_STR_MALLOC);
	EXPECT_STREQ(ozra_str_buffer(s), "");
	for (int i = 0; i < 100; i++) {
		EXPECT_EQ(ozra_str_append(&s, 0, "%02x ", i), 3);
		expected += std::string(3, ' ');
		// Three spaces are added first to make room. snprintf then writes three characters and its
		// terminator, which lands on the string's own; 100 rounds give 300 characters.
		snprintf(expected.data() + expected.size() - 3, 4, "%02x ", i);
	}
	EXPECT_EQ(std::string(ozra_str_buffer(s)), expected);
	EXPECT_EQ(ozra_str_strlen(s), expected.size());
	// len is the capacity with room for the terminator, so it must be greater than the text
	// length.
	EXPECT_GT(s->len, expected.size());
	__ozra_free(s, OZRA_CALLER);
}

TEST_F(Str, SetReplacesTheText)
{
	ozra_str *s = ozra_str_create(16);

	ozra_str_append(&s, 0, "first");
	// The result is the length of the new text, 6, and not of "first" and "second" together.
	EXPECT_EQ(ozra_str_set(&s, 0, "%s", "second"), 6);
	EXPECT_STREQ(ozra_str_buffer(s), "second");
	__ozra_free(s, OZRA_CALLER);
}

TEST_F(Str, LimitsCutTheText)
{
	// A positive limit caps the capacity, terminator included: 8 holds 7 characters. With -1 the
	// first capacity of 4 stays and holds 3. The other tests pass 0, for no limit. A cut text is
	// still terminated, and the call returns -1.
	static const struct {
		ssize_t max_len;
		size_t capacity; /* after the append */
		const char *text;
	} cases[] = {
		{8, 8, "0123456"},  /* grows to the limit, then cuts */
		{-1, 4, "012"},     /* never grows */
	};

	for (const auto &c : cases) {
		ozra_str *s = ozra_str_create(4);

		EXPECT_EQ(ozra_str_append(&s, c.max_len, "%s", "0123456789"), -1) << c.max_len;
		EXPECT_EQ(s->len, c.capacity) << c.max_len;
		EXPECT_STREQ(ozra_str_buffer(s), c.text) << c.max_len;
		__ozra_free(s, OZRA_CALLER);
	}
}

TEST_F(Str, FailedGrowthKeepsWhatFits)
{
	LogCapture log;
	ozra_str *s = ozra_str_create(8);

	ozra_str_append(&s, 0, "abc");
	// The capacity is 8 and "abc" uses 3, so when growth fails only "defg" and the terminator
	// still fit.
	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(ozra_str_append(&s, 0, "%s", "defghijklmnop"), -1);
	EXPECT_STREQ(ozra_str_buffer(s), "abcdefg");
	EXPECT_EQ(ozra_str_strlen(s), 7u);
	__ozra_free(s, OZRA_CALLER);
}

namespace {

/* The discovery item's string fields are the contract's users of the set rule. */
struct ItemRef {
	ozra_discovery_item *item = ozra_discovery_item_alloc();
	~ItemRef() { ao2_t_cleanup(item, "test item"); }
};

// The count is the space reserved for the text, terminator included, and not its present length:
// "again" has 6, and "twelve chars" keeps its 13 after "x" is written over it.
ozra_string_field_allocation allocation(ozra_string_field f)
{
	return OZRA_STRING_FIELD_ALLOCATION(f);
}

} // namespace

TEST_F(StringField, EmptyTextHasAllocationZero)
{
	EXPECT_STREQ(__ozra_string_field_empty, "");
	EXPECT_EQ(allocation(__ozra_string_field_empty), 0);
	// The shared empty text belongs to no pool. Its count of 0 leaves nothing to release, so even
	// a null pool must do here.
	__ozra_string_field_release_active(nullptr, __ozra_string_field_empty);
}

TEST_F(StringField, SetToEmptyReleasesAndLaterSetAllocatesAfresh)
{
	ItemRef r;
	ozra_discovery_item *item = r.item;

	ASSERT_NE(item, nullptr);
	ASSERT_EQ(ozra_string_field_set(item, addr, "/root/RovaDemos/a.mov"), 0);
	EXPECT_STREQ(item->addr, "/root/RovaDemos/a.mov");
	EXPECT_EQ(allocation(item->addr), 22);
	ASSERT_NE(item->__field_mgr_pool, nullptr);
	// The pool's active figure adds up the reservations in use, here the 21 characters of the path
	// and the terminator.
	EXPECT_EQ(item->__field_mgr_pool->active, 22u);

	static const char *const empties[] = {"", nullptr};
	for (const char *empty : empties) {
		// Each pass writes a real text first, so that both "" and null have a reservation to
		// release. The result is compared by address because the field must point at the one
		// shared empty text.
		ASSERT_EQ(ozra_string_field_set(item, addr, "x"), 0);
		ASSERT_EQ(ozra_string_field_set(item, addr, empty), 0);
		EXPECT_EQ(item->addr, __ozra_string_field_empty);
	}
	EXPECT_EQ(item->__field_mgr_pool->active, 0u) << "every text was released";

	ASSERT_EQ(ozra_string_field_set(item, addr, "again"), 0);
	EXPECT_NE(item->addr, __ozra_string_field_empty);
	EXPECT_STREQ(item->addr, "again");
	EXPECT_EQ(allocation(item->addr), 6);
}

TEST_F(StringField, ShorterOrEqualTextIsCopiedOver)
{
	ItemRef r;
	ozra_discovery_item *item = r.item;

	ozra_string_field_set(item, name, "twelve chars");
	// This text is placed after the name, so the name could not quietly grow in place; the pointer
	// stays the same only because each new text fits the 13 bytes.
	ozra_string_field_set(item, model, "another field after it");
	const char *where = item->name;

	for (const char *text : {"twelve chars", "short", "x"}) {
		ASSERT_EQ(ozra_string_field_set(item, name, text), 0);
		EXPECT_EQ(item->name, where) << text;
		EXPECT_STREQ(item->name, text);
		EXPECT_EQ(allocation(item->name), 13) << "the reservation stays";
	}
}

TEST_F(StringField, LongerTextMovesWhenItCannotGrowInPlace)
{
	ItemRef r;
	ozra_discovery_item *item = r.item;

	ozra_string_field_set(item, name, "clip");
	// The second field takes the space right behind "clip", so 19 bytes cannot be had there and
	// the name has to move.
	ozra_string_field_set(item, addr, "/path/clip.mov");
	const char *old = item->name;

	ASSERT_EQ(ozra_string_field_set(item, name, "a much longer name"), 0);
	EXPECT_NE(item->name, old);
	EXPECT_STREQ(item->name, "a much longer name");
	EXPECT_EQ(allocation(item->name), 19);
	EXPECT_STREQ(item->addr, "/path/clip.mov") << "the neighbour is untouched";
}

TEST_F(StringField, LastTextGrowsInPlace)
{
	ItemRef r;
	ozra_discovery_item *item = r.item;

	// No other text follows this one, so its reservation can be extended from 5 to 24 bytes
	// without moving it.
	ozra_string_field_set(item, name, "clip");
	const char *old = item->name;

	ASSERT_EQ(ozra_string_field_set(item, name, "clip with a longer name"), 0);
	EXPECT_EQ(item->name, old);
	EXPECT_STREQ(item->name, "clip with a longer name");
	EXPECT_EQ(allocation(item->name), 24);
}

TEST_F(StringField, FieldsSpillIntoNewPools)
{
	ItemRef r;
	ozra_discovery_item *item = r.item;
	std::string texts[7];
	ozra_string_field *fields[] = {&item->interface, &item->model, &item->manufacturer,
		&item->firmware, &item->serial, &item->addr, &item->name};

	for (int i = 0; i < 7; i++) {
		// The texts run from 150 to 156 characters, 1078 bytes with their terminators, which is
		// more than the first pool holds.
		texts[i] = std::string(150 + i, static_cast<char>('a' + i));
		// The field is picked by pointer at run time, so the function is called directly; the
		// macro needs a field name.
		ASSERT_EQ(__ozra_string_field_set(&item->__field_mgr, &item->__field_mgr_pool, fields[i],
				  texts[i].c_str(), OZRA_CALLER), 0);
	}
	for (int i = 0; i < 7; i++) {
		EXPECT_EQ(std::string(*fields[i]), texts[i]) << "field " << i;
		// The count in front of a text takes two bytes, so an odd text address would put the count
		// on an odd address as well.
		EXPECT_EQ(reinterpret_cast<uintptr_t>(*fields[i]) % 2, 0u) << "count stays aligned";
	}
	EXPECT_NE(item->__field_mgr_pool->prev, nullptr) << "more than one pool";
}

TEST_F(StringField, FailedSetKeepsTheOldText)
{
	LogCapture log;
	ItemRef r;
	ozra_discovery_item *item = r.item;

	// An item has no pool until its first text, so the failure hits the creation of that pool.
	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(ozra_string_field_set(item, name, "needs a pool"), -1);
	EXPECT_EQ(item->name, __ozra_string_field_empty);

	ozra_string_field_set(item, name, "kept");
	ozra_host::fail_allocation_after(1);
	// 400 characters do not fit in what is left, so a further pool is needed. The old text must be
	// released only once the new one has its space.
	EXPECT_EQ(ozra_string_field_set(item, name, std::string(400, 'z').c_str()), -1);
	EXPECT_STREQ(item->name, "kept");

	EXPECT_EQ(ozra_string_field_set(item, name, std::string(70000, 'y').c_str()), -1)
		<< "longer than a 16-bit count";
	EXPECT_STREQ(item->name, "kept");
}

TEST_F(StringField, NullItemFails)
{
	ozra_discovery_item *item = nullptr;

	EXPECT_EQ(ozra_string_field_set(item, name, "x"), -1);
}

TEST_F(Vector, CapacityGrowsByTheRule)
{
	// A full vector grows to twice its capacity plus one: from 1 to 4, 10, 22 and 46, from 0 to 2,
	// 6, 14 and 30. The last figure of each row is what 24 appends reach.
	static const struct {
		size_t initial;
		size_t capacities[5]; /* after appends 1 to 5 */
	} cases[] = {
		{1, {1, 4, 4, 4, 10}},
		{0, {2, 2, 6, 6, 6}},
	};

	for (const auto &c : cases) {
		struct ozra_vector v;
		int items[24];
		size_t seen[24];

		ASSERT_EQ(ozra_vector_init(&v, c.initial), 0);
		EXPECT_EQ(v.max, c.initial);
		for (size_t i = 0; i < 24; i++) {
			ASSERT_EQ(ozra_vector_append(&v, &items[i]), 0);
			seen[i] = v.max;
		}
		for (size_t i = 0; i < 5; i++) {
			EXPECT_EQ(seen[i], c.capacities[i]) << "from " << c.initial << ", append " << i + 1;
		}
		EXPECT_EQ(seen[23], c.initial == 1 ? 46u : 30u);
		for (size_t i = 0; i < 24; i++) {
			EXPECT_EQ(ozra_vector_get(&v, i), &items[i]);
		}
		ozra_vector_free(&v);
		EXPECT_EQ(v.elems, nullptr);
		EXPECT_EQ(v.max, 0u);
		EXPECT_EQ(v.current, 0u);
	}
}

TEST_F(Vector, FailedGrowthLeavesTheVectorUnchanged)
{
	LogCapture log;
	struct ozra_vector_string v;
	char first[] = "a.mov";
	char second[] = "b.mov";

	ASSERT_EQ(ozra_vector_init(&v, 1), 0);
	ASSERT_EQ(ozra_vector_append(&v, first), 0);
	// The only place is taken, so the next append must allocate. The saved pointer shows that a
	// failure neither moves nor frees the array.
	char **elems = v.elems;

	ozra_host::fail_allocation_after(1);
	EXPECT_EQ(ozra_vector_append(&v, second), -1);
	EXPECT_EQ(v.elems, elems);
	EXPECT_EQ(v.max, 1u);
	EXPECT_EQ(v.current, 1u);
	EXPECT_EQ(v.elems[0], first);
	ozra_vector_free(&v);
}

TEST_F(Vector, ReadPastTheEndIsReported)
{
	LogCapture log;
	struct ozra_vector v;
	int x;

	ozra_vector_init(&v, 1);
	ozra_vector_append(&v, &x);
	// With one element, index 1 is the first invalid one. The read logs the failed condition and
	// gives null, and the program goes on.
	EXPECT_EQ(ozra_vector_get(&v, 1), nullptr);
	EXPECT_EQ(log.count(__OZRA_LOG_ERROR, "Assertion failed: idx < (vec)->current"), 1u);
	ozra_vector_free(&v);
}

TEST_F(Vector, MacrosEvaluateEachArgumentOnce)
{
	struct ozra_vector v;
	int x;
	int vec_uses = 0;
	int elem_uses = 0;
	// The lambdas count how often a macro evaluates its argument. Four macros take the vector once
	// each, so the total must be 4; an argument expanded twice would raise it.
	auto vec = [&] {
		vec_uses++;
		return &v;
	};
	auto elem = [&] {
		elem_uses++;
		return static_cast<void *>(&x);
	};

	ASSERT_EQ(ozra_vector_init(vec(), 0), 0);
	ASSERT_EQ(ozra_vector_append(vec(), elem()), 0);
	EXPECT_EQ(ozra_vector_get(vec(), 0), &x);
	ozra_vector_free(vec());
	EXPECT_EQ(vec_uses, 4);
	EXPECT_EQ(elem_uses, 1);

	ItemRef r;
	int item_uses = 0;
	auto item = [&] {
		item_uses++;
		return r.item;
	};
	ASSERT_EQ(ozra_string_field_set(item(), name, "once"), 0);
	EXPECT_STREQ(r.item->name, "once");
	EXPECT_EQ(item_uses, 1);
}
