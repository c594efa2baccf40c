/*
 * JSON values, read-only, through jansson: an ozra_json is a json_t.
 *
 * Any value may stand at the top level of a text (JSON_DECODE_ANY), so "42"
 * and "\"x\"" load as well as arrays and objects. Values handed out by
 * array_get and string_get are borrowed from their parent.
 */
#include <cstring>
#include <string>

#include <jansson.h>

#include "internal.h"

static const json_t *as_json(const struct ozra_json *value)
{
	return reinterpret_cast<const json_t *>(value);
}

struct ozra_json *ozra_json_load_string(const char *input, struct ozra_json_error *error)
{
	json_error_t err;
	json_t *value;

	if (error != nullptr) {
		memset(error, 0, sizeof(*error));
	}
	if (input == nullptr) {
		if (error != nullptr) {
			strcpy(error->text, "no input");
		}
		return nullptr;
	}

	value = json_loads(input, JSON_DECODE_ANY, &err);
	if (value == nullptr && error != nullptr) {
		error->line = err.line;
		error->column = err.column;
		error->position = err.position;
		snprintf(error->text, sizeof(error->text), "%s", err.text);
	}
	return reinterpret_cast<struct ozra_json *>(value);
}

enum ozra_json_type ozra_json_typeof(const struct ozra_json *value)
{
	if (value == nullptr) {
		return OZRA_JSON_NULL;
	}

	switch (json_typeof(as_json(value))) {
	case JSON_OBJECT:
		return OZRA_JSON_OBJECT;
	case JSON_ARRAY:
		return OZRA_JSON_ARRAY;
	case JSON_STRING:
		return OZRA_JSON_STRING;
	case JSON_INTEGER:
		return OZRA_JSON_INTEGER;
	case JSON_REAL:
		return OZRA_JSON_REAL;
	case JSON_TRUE:
		return OZRA_JSON_TRUE;
	case JSON_FALSE:
		return OZRA_JSON_FALSE;
	case JSON_NULL:
		return OZRA_JSON_NULL;
	}
	return OZRA_JSON_NULL;
}

size_t ozra_json_array_size(const struct ozra_json *array)
{
	if (array == nullptr) {
		return 0;
	}
	return json_array_size(as_json(array));
}

struct ozra_json *ozra_json_array_get(const struct ozra_json *array, size_t index)
{
	if (array == nullptr) {
		return nullptr;
	}
	return reinterpret_cast<struct ozra_json *>(json_array_get(as_json(array), index));
}

double ozra_json_real_get(const struct ozra_json *value)
{
	if (value == nullptr) {
		return 0.0;
	}
	return json_number_value(as_json(value));
}

const char *ozra_json_string_get(const struct ozra_json *value)
{
	if (value == nullptr) {
		return nullptr;
	}
	return json_string_value(as_json(value));
}

void ozra_json_unref(struct ozra_json *value)
{
	if (value == nullptr) {
		return;
	}
	json_decref(reinterpret_cast<json_t *>(value));
}

json_t *ozra_host_json_text(const char *text, size_t len)
{
	json_t *s = json_stringn(text, len);
	std::string utf8;

	if (s != nullptr) {
		return s;
	}
	for (size_t i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);

		if (c < 0x80) {
			utf8 += static_cast<char>(c);
		} else {
			utf8 += static_cast<char>(0xc0 | (c >> 6));
			utf8 += static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	return json_stringn(utf8.data(), utf8.size());
}
