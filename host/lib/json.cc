/*
 * JSON values, read-only, through jansson: an ozra_json is a json_t.
 *
 * Any value may stand at the top level of a text (JSON_DECODE_ANY), so "42"
 * and "\"x\"" load as well as arrays and objects. Values handed out by
 * array_get and string_get are borrowed from their parent.
 *
 * For the other host services: a syntax check that builds nothing, text of
 * any bytes as a JSON string, and a value written out as compact text.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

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

std::string ozra_host_json_dump(json_t *value)
{
	char *dumped;
	std::string out;

	if (value == nullptr) {
		return out;
	}
	dumped = json_dumps(value, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
	json_decref(value);
	if (dumped != nullptr) {
		out = dumped;
		free(dumped);
	}
	return out;
}

/*
 * A JSON syntax check without building the value: one pass, no allocation.
 * jansson can only check a text by building its tree, which cost most of the
 * time of a radar event; texts this check refuses still go to jansson, which
 * has the last word (and its error message).
 *
 * The same pass tells whether the text is already in the form that
 * ozra_host_json_dump writes (compact): no blanks, strings without \/ or
 * \u escapes, integers but no reals (jansson writes a real with 17 digits)
 * and no -0, objects without a key given twice. Such a text can go into a
 * document as it stands.
 */
constexpr int max_compact_keys = 16; /* an object with more keys is left to jansson's writer */

struct json_scan {
	const char *p;
	const char *end;
	int depth;
	bool compact;
};

static void json_skip_ws(json_scan *s)
{
	const char *start = s->p;

	while (s->p < s->end && (*s->p == ' ' || *s->p == '\t' || *s->p == '\n' || *s->p == '\r')) {
		s->p++;
	}
	if (s->p != start) {
		s->compact = false;
	}
}

static bool json_scan_value(json_scan *s);

static bool json_scan_string(json_scan *s)
{
	s->p++; /* the opening quote */
	while (s->p < s->end) {
		unsigned char c = static_cast<unsigned char>(*s->p++);

		if (c == '"') {
			return true;
		}
		if (c < 0x20 || c >= 0x80) {
			return false; /* control bytes; anything beyond ASCII is left to the full parser */
		}
		if (c == '\\') {
			if (s->p >= s->end) {
				return false;
			}
			c = static_cast<unsigned char>(*s->p++);
			if (c == 'u') {
				unsigned int code = 0;

				for (int i = 0; i < 4; i++) {
					if (s->p >= s->end || !isxdigit(static_cast<unsigned char>(*s->p))) {
						return false;
					}
					code = code * 16 + static_cast<unsigned int>(isdigit(static_cast<unsigned char>(*s->p))
						? *s->p - '0' : (tolower(static_cast<unsigned char>(*s->p)) - 'a' + 10));
					s->p++;
				}
				if (code == 0 || (code >= 0xd800 && code <= 0xdfff)) {
					return false; /* NUL and surrogates: the full parser decides */
				}
				s->compact = false;
			} else if (strchr("\"\\/bfnrt", c) == nullptr) {
				return false;
			} else if (c == '/') {
				s->compact = false;
			}
		}
	}
	return false;
}

static bool json_scan_digits(json_scan *s)
{
	const char *start = s->p;

	while (s->p < s->end && *s->p >= '0' && *s->p <= '9') {
		s->p++;
	}
	return s->p > start;
}

/*
 * A number, and whether jansson can hold it: an integer of more than 18 digits or a real that
 * may be beyond a double is left to jansson, which refuses what does not fit.
 */
static bool json_scan_number(json_scan *s)
{
	const char *digits;
	int64_t int_digits;
	int64_t exponent = 0;
	bool real = false;
	bool negative_exponent = false;

	bool negative = *s->p == '-';

	if (negative) {
		s->p++;
	}
	digits = s->p;
	if (s->p < s->end && *s->p == '0') {
		s->p++;
		if (negative) {
			s->compact = false; /* -0 is written 0, -0.0 as a real */
		}
	} else if (!json_scan_digits(s)) {
		return false;
	}
	int_digits = s->p - digits;
	if (s->p < s->end && *s->p == '.') {
		real = true;
		s->p++;
		if (!json_scan_digits(s)) {
			return false;
		}
	}
	if (s->p < s->end && (*s->p == 'e' || *s->p == 'E')) {
		real = true;
		s->p++;
		if (s->p < s->end && (*s->p == '+' || *s->p == '-')) {
			negative_exponent = *s->p == '-';
			s->p++;
		}
		digits = s->p;
		if (!json_scan_digits(s)) {
			return false;
		}
		for (; digits < s->p && exponent < 100000; digits++) {
			exponent = exponent * 10 + (*digits - '0');
		}
	}
	if (!real) {
		return int_digits <= 18;
	}
	s->compact = false;
	return negative_exponent || int_digits + exponent <= 300;
}

static bool json_scan_word(json_scan *s, const char *word)
{
	size_t n = strlen(word);

	if (static_cast<size_t>(s->end - s->p) < n || memcmp(s->p, word, n) != 0) {
		return false;
	}
	s->p += n;
	return true;
}

/* The keys of one object so far, for the compact check (only the first count are set). */
struct json_keys {
	const char *at[max_compact_keys];
	size_t len[max_compact_keys];
	int count;
};

/* Notes a key (quotes included) of an object: a key given twice is not written twice. */
static void json_note_key(json_scan *s, json_keys *keys, const char *key, size_t len)
{
	if (!s->compact) {
		return;
	}
	if (keys->count == max_compact_keys) {
		s->compact = false;
		return;
	}
	for (int i = 0; i < keys->count; i++) {
		if (keys->len[i] == len && memcmp(keys->at[i], key, len) == 0) {
			s->compact = false;
			return;
		}
	}
	keys->at[keys->count] = key;
	keys->len[keys->count] = len;
	keys->count++;
}

/* An object or an array: members or elements separated by commas. */
static bool json_scan_container(json_scan *s, char close, bool object)
{
	json_keys keys;

	keys.count = 0;
	if (++s->depth > 64) {
		return false;
	}
	s->p++;
	json_skip_ws(s);
	if (s->p < s->end && *s->p == close) {
		s->p++;
		s->depth--;
		return true;
	}
	for (;;) {
		if (object) {
			const char *key;

			json_skip_ws(s);
			key = s->p;
			if (s->p >= s->end || *s->p != '"' || !json_scan_string(s)) {
				return false;
			}
			json_note_key(s, &keys, key, static_cast<size_t>(s->p - key));
			json_skip_ws(s);
			if (s->p >= s->end || *s->p++ != ':') {
				return false;
			}
		}
		if (!json_scan_value(s)) {
			return false;
		}
		json_skip_ws(s);
		if (s->p >= s->end) {
			return false;
		}
		if (*s->p == ',') {
			s->p++;
			continue;
		}
		if (*s->p++ != close) {
			return false;
		}
		s->depth--;
		return true;
	}
}

static bool json_scan_value(json_scan *s)
{
	json_skip_ws(s);
	if (s->p >= s->end) {
		return false;
	}
	switch (*s->p) {
	case '{':
		return json_scan_container(s, '}', true);
	case '[':
		return json_scan_container(s, ']', false);
	case '"':
		return json_scan_string(s);
	case 't':
		return json_scan_word(s, "true");
	case 'f':
		return json_scan_word(s, "false");
	case 'n':
		return json_scan_word(s, "null");
	default:
		return json_scan_number(s);
	}
}

bool ozra_host_json_check(const char *text, size_t len, bool *compact)
{
	json_scan s = {text, text + len, 0, true};
	bool valid = json_scan_value(&s);

	if (valid) {
		json_skip_ws(&s);
		valid = s.p == s.end;
	}
	*compact = valid && s.compact;
	return valid;
}

bool ozra_host_json_is_valid(const char *text, size_t len)
{
	bool compact;

	return ozra_host_json_check(text, len, &compact);
}

void ozra_host_json_append_string(std::string *out, std::string_view text)
{
	for (unsigned char c : text) {
		if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
			*out += ozra_host_json_dump(ozra_host_json_text(text.data(), text.size()));
			return;
		}
	}
	*out += '"';
	*out += text;
	*out += '"';
}
