/* Discovery items and results, the directory reader, and the item's JSON description. */
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_test.h"

using Discovery = HostTest;
using ReadDirs = HostTest;

// Returns a zeroed stream, or null when the allocation fails. Fields not passed in, such as the
// ids, the url and the snapshot size, stay zero. A stream appended to an item's vector is freed
// along with that item.
static ozra_discovery_stream *new_stream(const char *codec, int w, int h, int rate, int channels)
{
	auto *s = static_cast<ozra_discovery_stream *>(ozra_calloc(1, sizeof(ozra_discovery_stream)));

	if (s != nullptr) {
		// Copying one byte less than the field holds leaves the last zero from calloc as
		// terminator, so a longer codec name is cut, not left open.
		strncpy(s->codec, codec, sizeof(s->codec) - 1);
		s->w = w;
		s->h = h;
		s->sample_rate = rate;
		s->channels = channels;
	}
	return s;
}

TEST_F(Discovery, NewItemIsEmpty)
{
	ozra_discovery_item *item = ozra_discovery_item_alloc();

	ASSERT_NE(item, nullptr);
	for (ozra_string_field f : {item->interface, item->model, item->manufacturer, item->firmware,
		     item->serial, item->addr, item->name}) {
		// This compares addresses, not text: an unset field must point at the shared empty string
		// itself.
		EXPECT_EQ(f, __ozra_string_field_empty);
	}
	EXPECT_EQ(ozra_category_first(item->attrs), nullptr);
	EXPECT_EQ(item->vstreams.current, 0u);
	EXPECT_EQ(item->astreams.current, 0u);
	EXPECT_EQ(item->jpg, nullptr);
	EXPECT_EQ(item->jpg_size, 0u);
	EXPECT_EQ(item->entry.next, nullptr);
	// ao2_t_ref gives the count from before the change, so 1 means that this was the only
	// reference, and the item is freed here.
	EXPECT_EQ(ao2_t_ref(item, -1, "test"), 1);
}

TEST_F(Discovery, ItemGoesWithItsStreamsAndSnapshotAtTheLastReference)
{
	// Taken before the item exists, so that the last check covers the item, both streams, the
	// snapshot, the attributes and the strings together.
	long before = ozra_host::live_allocations();
	ozra_discovery_item *item = ozra_discovery_item_alloc();

	ASSERT_EQ(ozra_vector_append(&item->vstreams, new_stream("h264", 1920, 1080, 0, 0)), 0);
	ASSERT_EQ(ozra_vector_append(&item->astreams, new_stream("aac", 0, 0, 48000, 2)), 0);
	item->jpg = static_cast<unsigned char *>(ozra_malloc(100));
	item->jpg_size = 100;
	item->attrs = ozra_category_new("", "", -1);
	ozra_variable_append(item->attrs, ozra_variable_new("k", "v", ""));
	ozra_string_field_set(item, name, "clip");

	// The count goes 1, 2, 1, 0. Nothing may be freed at the second step, and everything must be
	// at the last.
	ao2_t_ref(item, +1, "second holder");
	ao2_t_ref(item, -1, "first holder");
	EXPECT_GT(ozra_host::live_allocations(), before);
	EXPECT_EQ(item->vstreams.current, 1u) << "still alive with one reference";
	ao2_t_ref(item, -1, "second holder");
	EXPECT_EQ(ozra_host::live_allocations(), before);
}

TEST_F(Discovery, ResultChainsItemsAndFreesThem)
{
	ozra_discovery_result *result = ozra_discovery_result_alloc();

	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->first, nullptr);
	EXPECT_EQ(result->last, nullptr);
	for (int i = 0; i < 3; i++) {
		ozra_discovery_item *item = ozra_discovery_item_alloc();

		// The first item becomes the head; each later one is linked behind the current last, so
		// the order of adding is kept.
		if (result->first == nullptr) {
			result->first = item;
		} else {
			result->last->entry.next = item;
		}
		result->last = item;
	}
	// Freeing the result has to release the three chained items as well; the fixture's allocation
	// count would show one that stayed. A null result is accepted.
	ozra_discovery_result_free(result);
	ozra_discovery_result_free(nullptr);
}

TEST_F(Discovery, ItemAsJson)
{
	ozra_discovery_item *item = ozra_discovery_item_alloc();

	ozra_string_field_set(item, interface, "DEMO");
	ozra_string_field_set(item, name, "clip");
	ozra_string_field_set(item, addr, "/root/RovaDemos/clip.mov");
	ozra_vector_append(&item->vstreams, new_stream("h264", 640, 360, 0, 0));
	ozra_vector_append(&item->astreams, new_stream("aac", 0, 0, 44100, 2));
	item->jpg_size = 0;

	// The whole text is compared, so key order counts too, and unset strings must appear as empty
	// ones instead of being left out.
	EXPECT_EQ(ozra_host::discovery_item_to_json(item),
		"{\"interface\":\"DEMO\",\"name\":\"clip\",\"addr\":\"/root/RovaDemos/clip.mov\","
		"\"model\":\"\",\"manufacturer\":\"\",\"firmware\":\"\",\"serial\":\"\",\"attrs\":{},"
		"\"vstreams\":[{\"codec\":\"h264\",\"w\":640,\"h\":360,\"sample_rate\":0,\"channels\":0,\"jpg_size\":0}],"
		"\"astreams\":[{\"codec\":\"aac\",\"w\":0,\"h\":0,\"sample_rate\":44100,\"channels\":2,\"jpg_size\":0}],"
		"\"jpg_size\":0}");
	ao2_t_ref(item, -1, "test");
}

namespace {

/* A directory tree under /tmp that goes away with the object. */
class TempTree {
public:
	TempTree()
	{
		char tmpl[] = "/tmp/ozra-dirs-XXXXXX";

		// mkdtemp writes the generated name over the X characters, which is why the template is a
		// writable local array.
		root_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
	}
	~TempTree()
	{
		// A directory is recorded before what is put in it, so going backwards empties each
		// directory before its own turn. remove takes files and empty directories alike.
		for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
			remove(it->c_str());
		}
		rmdir(root_.c_str());
	}
	// Makes an empty file. The parent directory must have been made first, and only what was
	// really created is recorded for removal.
	void file(const std::string &rel)
	{
		std::string p = root_ + "/" + rel;
		int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);

		if (fd >= 0) {
			close(fd);
			made_.push_back(p);
		}
	}
	void dir(const std::string &rel)
	{
		std::string p = root_ + "/" + rel;

		if (mkdir(p.c_str(), 0700) == 0) {
			made_.push_back(p);
		}
	}
	const std::string &root() const { return root_; }

private:
	std::string root_;
	std::vector<std::string> made_;
};

struct Reported {
	std::vector<std::pair<std::string, std::string>> entries; /* dir, name */
	// Zero means never stop.
	size_t stop_after = 0;
};

// Copies both names into strings, so the entries do not depend on the reader's buffers. The entry
// is stored before the limit is tested: with stop_after 2 the second call returns 1 and two
// entries remain.
int collect(const char *dir_name, const char *filename, void *obj)
{
	auto *r = static_cast<Reported *>(obj);

	r->entries.emplace_back(dir_name, filename);
	return r->stop_after != 0 && r->entries.size() >= r->stop_after ? 1 : 0;
}

} // namespace

TEST_F(ReadDirs, DepthOneReportsOnlyTheDirectorysOwnEntries)
{
	TempTree t;
	Reported r;

	// Made in the order b, a but expected as a, b, so the result must be sorted and not follow
	// creation order.
	t.file("b.mov");
	t.file("a.mov");
	t.dir("sub");
	t.file("sub/c.mov");
	ASSERT_EQ(ozra_file_read_dirs(t.root().c_str(), collect, &r, 1), 0);

	std::vector<std::pair<std::string, std::string>> expected = {
		{t.root(), "a.mov"}, {t.root(), "b.mov"}, {t.root(), "sub"}};
	EXPECT_EQ(r.entries, expected);
}

TEST_F(ReadDirs, DeeperLevelsReportTheirDirectory)
{
	TempTree t;
	Reported r;

	t.file("a.mov");
	t.dir("sub");
	t.file("sub/c.mov");
	t.dir("sub/deeper");
	t.file("sub/deeper/d.mov");
	// Depth 2 covers the root and sub. The name deeper is still reported as an entry of sub, but
	// its d.mov lies on the third level and must not appear.
	ASSERT_EQ(ozra_file_read_dirs(t.root().c_str(), collect, &r, 2), 0);

	std::vector<std::pair<std::string, std::string>> expected = {{t.root(), "a.mov"},
		{t.root(), "sub"}, {t.root() + "/sub", "c.mov"}, {t.root() + "/sub", "deeper"}};
	EXPECT_EQ(r.entries, expected);
}

TEST_F(ReadDirs, StopsWhenTheCallbackSaysSo)
{
	TempTree t;
	Reported r;

	t.file("a");
	t.file("b");
	t.file("c");
	r.stop_after = 2;
	// Being stopped by the callback is not an error: the reader still returns 0, and c is never
	// reported.
	EXPECT_EQ(ozra_file_read_dirs(t.root().c_str(), collect, &r, 1), 0);
	EXPECT_EQ(r.entries.size(), 2u);
}

TEST_F(ReadDirs, MissingOrEmptyDirectory)
{
	LogCapture log;
	TempTree t;
	Reported r;

	EXPECT_EQ(ozra_file_read_dirs(t.root().c_str(), collect, &r, 1), 0);
	EXPECT_TRUE(r.entries.empty());
	// An empty directory gives 0 and a missing one -1. In both cases the callback is not called.
	EXPECT_EQ(ozra_file_read_dirs((t.root() + "/none").c_str(), collect, &r, 1), -1);
	EXPECT_TRUE(r.entries.empty());
}
