/* Configuration categories and variables, and the INI reader of the program. */
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "host_test.h"

using Config = HostTest;

TEST_F(Config, BuiltLikeAPlugInDoes)
{
	ozra_category *c = ozra_category_new("", "", -1);
	// The name host appears twice, to tell what a lookup returns from what the list holds.
	static const char *const pairs[][2] = {
		{"host", "127.0.0.1"}, {"port", "20020"}, {"udpport", "20020"}, {"host", "shadowed"},
		{"empty", ""}};

	ASSERT_NE(c, nullptr);
	EXPECT_EQ(ozra_category_first(c), nullptr);
	for (const auto &p : pairs) {
		ozra_variable *v = _ozra_variable_new(p[0], p[1], "", __FILE__, __func__, __LINE__);

		ASSERT_NE(v, nullptr);
		// Append accepts a whole chain, so a new variable must not point at anything yet.
		EXPECT_EQ(v->next, nullptr);
		// The category takes the variable over; the test destroys only the category.
		ozra_variable_append(c, v);
	}

	EXPECT_STREQ(ozra_variable_find(c, "host"), "127.0.0.1") << "the first of a name wins";
	EXPECT_STREQ(ozra_variable_find(c, "udpport"), "20020");
	EXPECT_STREQ(ozra_variable_find(c, "empty"), "");
	EXPECT_EQ(ozra_variable_find(c, "HOST"), nullptr) << "names are matched exactly";
	EXPECT_EQ(ozra_variable_find(c, "missing"), nullptr);

	size_t i = 0;
	for (ozra_variable *v = ozra_category_first(c); v != nullptr; v = v->next, i++) {
		// Stops before reading past pairs if the list turns out longer than expected; the count
		// after the loop catches a shorter one.
		ASSERT_LT(i, sizeof(pairs) / sizeof(pairs[0]));
		EXPECT_STREQ(v->name, pairs[i][0]);
		EXPECT_STREQ(v->value, pairs[i][1]);
	}
	EXPECT_EQ(i, sizeof(pairs) / sizeof(pairs[0]));
	ozra_category_destroy(c);
}

TEST_F(Config, VariableKeepsCopies)
{
	char name[] = "key";
	char value[] = "value";
	ozra_variable *v = ozra_variable_new(name, value, "file.conf");

	ASSERT_NE(v, nullptr);
	// Overwrites the caller's buffers. Had the variable kept the pointers, it would now read "Xey"
	// and "Xalue".
	name[0] = 'X';
	value[0] = 'X';
	EXPECT_STREQ(v->name, "key");
	EXPECT_STREQ(v->value, "value");
	EXPECT_STREQ(v->file, "file.conf");
	ozra_category *c = ozra_category_new("dev", "file.conf", 3);
	ozra_variable_append(c, v);
	EXPECT_STREQ(ozra_category_get_name(c), "dev");
	ozra_category_destroy(c);
}

TEST_F(Config, AppendTakesAChain)
{
	ozra_category *c = ozra_category_new("", "", -1);
	ozra_variable *a = ozra_variable_new("a", "1", "");
	ozra_variable *b = ozra_variable_new("b", "2", "");
	ozra_variable *d = ozra_variable_new("d", "3", "");

	// Links b behind a by hand, so one append brings in two variables. The next append must find
	// the end of that chain: putting d right after a would lose b.
	a->next = b;
	ozra_variable_append(c, a);
	ozra_variable_append(c, d);
	EXPECT_EQ(ozra_category_first(c), a);
	EXPECT_EQ(b->next, d);
	EXPECT_STREQ(ozra_variable_find(c, "d"), "3");
	ozra_category_destroy(c);
}

TEST_F(Config, NullCategoriesAreEmpty)
{
	EXPECT_EQ(ozra_variable_find(nullptr, "x"), nullptr);
	EXPECT_EQ(ozra_category_first(nullptr), nullptr);
	ozra_variable_append(nullptr, nullptr);
	ozra_category_destroy(nullptr);
}

TEST_F(Config, FailedAllocationLeavesNothing)
{
	LogCapture log;

	// Fails the first, second and third allocation in turn; each must make the whole creation
	// return null.
	for (long n = 1; n <= 3; n++) {
		ozra_host::fail_allocation_after(n);
		ozra_category *c = ozra_category_new("name", "file", 1);
		// Switches the injected failure off before the check, so it cannot hit a later allocation.
		ozra_host::fail_allocation_after(-1);
		EXPECT_EQ(c, nullptr) << "allocation " << n;
	}
}

TEST_F(Config, MakeCategoryKeepsOrder)
{
	// The pointer owns the category, so no destroy call follows. The second argument becomes the
	// category's name.
	ozra_host::CategoryPtr c = ozra_host::make_category({{"DEVIP", "/tmp/x.mov"}, {"FRAMERATE", "25"}}, "00a1");

	ASSERT_NE(c, nullptr);
	EXPECT_STREQ(ozra_category_get_name(c.get()), "00a1");
	EXPECT_STREQ(ozra_category_first(c.get())->name, "DEVIP");
	EXPECT_STREQ(ozra_variable_find(c.get(), "FRAMERATE"), "25");
}

namespace {

/* A file with the given text that goes away with the object. */
class TempFile {
public:
	explicit TempFile(const std::string &text)
	{
		char tmpl[] = "/tmp/ozra-ini-XXXXXX";
		int fd = mkstemp(tmpl);

		// mkstemp replaces the X characters in place, so the path is copied only after the call.
		path_ = tmpl;
		if (fd >= 0) {
			if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
				// After a short write the path is emptied, so a test fails to open the file
				// instead of reading part of its text.
				path_.clear();
			}
			close(fd);
		}
	}
	~TempFile() { unlink(path_.c_str()); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

} // namespace

TEST(Ini, ReadsSectionsInOrder)
{
	TempFile f("\xef\xbb\xbf; devices, behind a UTF-8 byte-order mark\n"
		   "[00a1] ; the radar\n"
		   "interface = Elta\n"
		   "DEVIP=127.0.0.1\r\n"
		   "  GEO_POSITION = [32.1, 35.2]  \n"
		   "\n"
		   "# comment\n"
		   "[ 00a2 ]\n"
		   "interface = DEMO\n"
		   "URL = a=b;c#d\n"
		   "EMPTY =\n");
	std::vector<ozra_host::IniSection> sections;
	std::string error;

	ASSERT_EQ(ozra_host::read_ini(f.path(), sections, &error), 0) << error;
	ASSERT_EQ(sections.size(), 2u);
	EXPECT_EQ(sections[0].name, "00a1");
	EXPECT_EQ(sections[0].line, 2);
	// Blanks around key and value are trimmed, and so is the carriage return of a CRLF line
	// ending.
	ozra_host::Settings first = {{"interface", "Elta"}, {"DEVIP", "127.0.0.1"},
		{"GEO_POSITION", "[32.1, 35.2]"}};
	EXPECT_EQ(sections[0].settings, first);
	EXPECT_EQ(sections[1].name, "00a2");
	// A setting is split at its first equals sign, so URL keeps a=b;c#d whole. EMPTY is still
	// listed, with an empty value.
	ozra_host::Settings second = {{"interface", "DEMO"}, {"URL", "a=b;c#d"}, {"EMPTY", ""}};
	EXPECT_EQ(sections[1].settings, second);
}

/* A ';' after white space starts a comment on a setting's line; "\;" and a ';' inside a word stay. */
TEST(Ini, CommentAfterAValue)
{
	static const struct {
		const char *line;
		const char *value;
	} cases[] = {
		{"DEVIP = 10.0.0.7 ; north radar", "10.0.0.7"},
		{"DEVIP = 10.0.0.7\t;north radar", "10.0.0.7"},
		{"DEVIP = ; nothing yet", ""},
		{"NAME = a;b", "a;b"},
		{"NAME = a \\; b", "a ; b"},
		{"NAME = a\\;b ; c", "a;b"},
		{"NAME = back\\slash", "back\\slash"},
		{"NAME = x # y", "x # y"},
	};

	for (const auto &c : cases) {
		TempFile f(std::string("[00a1]\n") + c.line + "\n");
		std::vector<ozra_host::IniSection> sections;
		std::string error;

		ASSERT_EQ(ozra_host::read_ini(f.path(), sections, &error), 0) << c.line << ": " << error;
		ASSERT_EQ(sections.size(), 1u);
		ASSERT_EQ(sections[0].settings.size(), 1u) << c.line;
		// For a\;b ; c the escaped semicolon loses its backslash and stays, while the later one
		// follows a blank and cuts the rest off, leaving a;b. Other backslashes are kept, and #
		// starts no comment after a value.
		EXPECT_EQ(sections[0].settings[0].second, c.value) << c.line;
	}
}

TEST(Ini, ErrorsNameFileAndLine)
{
	static const struct {
		const char *text;
		int line;
		const char *reason;
	} cases[] = {
		{"key = value\n", 1, "before the first section"},
		{"[dev]\nno equals sign\n", 2, "expected 'key = value'"},
		{"[dev]\n = value\n", 2, "setting without a key"},
		{"[dev\n", 1, "without closing ']'"},
		{"[dev] x = 1\n", 1, "unexpected text after the section header: 'x = 1'"},
		{"[a]\n\xef\xbb\xbf[b]\n", 2, "expected 'key = value'"},
		{"[]\n", 1, "empty section name"},
		{"[a]\nx=1\n[  ]\n", 3, "empty section name"},
	};

	for (const auto &c : cases) {
		TempFile f(c.text);
		std::vector<ozra_host::IniSection> sections;
		std::string error;

		EXPECT_EQ(ozra_host::read_ini(f.path(), sections, &error), -1) << c.text;
		// Searching backwards from position 0 can match only at the very start, so this checks
		// that the message begins with path, line and colon.
		EXPECT_EQ(error.rfind(f.path() + ":" + std::to_string(c.line) + ": ", 0), 0u) << error;
		EXPECT_NE(error.find(c.reason), std::string::npos) << error;
	}
}

TEST(Ini, MissingFileIsAnError)
{
	std::vector<ozra_host::IniSection> sections;
	std::string error;

	EXPECT_EQ(ozra_host::read_ini("/nonexistent/devices.conf", sections, &error), -1);
	EXPECT_EQ(error.rfind("/nonexistent/devices.conf:0: ", 0), 0u) << error;
}
