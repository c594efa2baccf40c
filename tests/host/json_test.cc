/* JSON values read through the host. */
#include <cmath>

#include "host_test.h"

using Json = HostTest;

TEST_F(Json, TopLevelValuesOfEveryType)
{
	// The number and string columns hold what the getters must give for each type: 0.0 for
	// anything that is not a number and null for anything that is not a string.
	static const struct {
		const char *text;
		ozra_json_type type;
		double number;
		const char *string;
	} cases[] = {
		{"{\"a\":1}", OZRA_JSON_OBJECT, 0.0, nullptr},
		{"[1, 2]", OZRA_JSON_ARRAY, 0.0, nullptr},
		{"\"00a2\"", OZRA_JSON_STRING, 0.0, "00a2"},
		{"42", OZRA_JSON_INTEGER, 42.0, nullptr},
		{"-35.25", OZRA_JSON_REAL, -35.25, nullptr},
		{"true", OZRA_JSON_TRUE, 0.0, nullptr},
		{"false", OZRA_JSON_FALSE, 0.0, nullptr},
		{" null ", OZRA_JSON_NULL, 0.0, nullptr},
	};

	for (const auto &c : cases) {
		ozra_json *v = ozra_json_load_string(c.text, nullptr);

		ASSERT_NE(v, nullptr) << c.text;
		EXPECT_EQ(ozra_json_typeof(v), c.type) << c.text;
		EXPECT_EQ(ozra_json_real_get(v), c.number) << c.text;
		if (c.string != nullptr) {
			EXPECT_STREQ(ozra_json_string_get(v), c.string);
		} else {
			EXPECT_EQ(ozra_json_string_get(v), nullptr) << c.text;
		}
		// The string getter's result is read before this, because it belongs to the value and must
		// not be used once the value is released.
		ozra_json_unref(v);
	}
}

TEST_F(Json, IntegerElementsReadAsTheirValue)
{
	static const struct {
		const char *text;
		double lat;
		double lon;
	} cases[] = {
		{"[32, 35]", 32.0, 35.0},
		{"[32.0853, 34.7818]", 32.0853, 34.7818},
		{"[-33, 151.5]", -33.0, 151.5},
	};

	for (const auto &c : cases) {
		ozra_json *v = ozra_json_load_string(c.text, nullptr);

		ASSERT_NE(v, nullptr) << c.text;
		ASSERT_EQ(ozra_json_typeof(v), OZRA_JSON_ARRAY);
		ASSERT_EQ(ozra_json_array_size(v), 2u);
		// The first case parses 32 as an integer, and the real getter must still give 32.0, or
		// whole-numbered coordinates would read as 0. Elements are borrowed from the array, so
		// only the array is released.
		EXPECT_EQ(ozra_json_real_get(ozra_json_array_get(v, 0)), c.lat) << c.text;
		EXPECT_EQ(ozra_json_real_get(ozra_json_array_get(v, 1)), c.lon) << c.text;
		EXPECT_EQ(ozra_json_array_get(v, 2), nullptr);
		ozra_json_unref(v);
	}
}

TEST_F(Json, ArrayOfObjectIds)
{
	ozra_json *v = ozra_json_load_string("[\"00a2\", 7, \"00a3\"]", nullptr);

	ASSERT_NE(v, nullptr);
	EXPECT_STREQ(ozra_json_string_get(ozra_json_array_get(v, 0)), "00a2");
	// A number among strings reads as null and is not turned into text, so a caller must check
	// each element.
	EXPECT_EQ(ozra_json_string_get(ozra_json_array_get(v, 1)), nullptr);
	EXPECT_STREQ(ozra_json_string_get(ozra_json_array_get(v, 2)), "00a3");
	ozra_json_unref(v);
}

TEST_F(Json, BadTextsGiveNullAndAnError)
{
	static const char *const texts[] = {"", "[1,", "[32 35]", "{\"a\"}", "GEO", "[1] x"};

	for (const char *text : texts) {
		// Left uninitialised on purpose of the check below: the loader itself has to fill in the
		// text. The error argument may also be null.
		ozra_json_error err;

		EXPECT_EQ(ozra_json_load_string(text, &err), nullptr) << text;
		EXPECT_NE(err.text[0], '\0') << text;
		EXPECT_EQ(ozra_json_load_string(text, nullptr), nullptr) << text;
	}
	EXPECT_EQ(ozra_json_load_string(nullptr, nullptr), nullptr);
}

TEST_F(Json, NonArraysHaveNoElements)
{
	ozra_json *v = ozra_json_load_string("{\"a\":[1]}", nullptr);

	// An object has size 0 as an array even though it has a member, and null is accepted as well,
	// so a loop up to the size needs no type check first.
	EXPECT_EQ(ozra_json_array_size(v), 0u);
	EXPECT_EQ(ozra_json_array_get(v, 0), nullptr);
	EXPECT_EQ(ozra_json_array_size(nullptr), 0u);
	ozra_json_unref(v);
	ozra_json_unref(nullptr);
}
