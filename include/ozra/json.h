/* JSON values, read-only access. */
#ifndef OZRA_JSON_H
#define OZRA_JSON_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

enum ozra_json_type {
	OZRA_JSON_OBJECT = 0,
	OZRA_JSON_ARRAY = 1,
	OZRA_JSON_STRING = 2,
	OZRA_JSON_INTEGER = 3,
	OZRA_JSON_REAL = 4,
	OZRA_JSON_TRUE = 5,
	OZRA_JSON_FALSE = 6,
	OZRA_JSON_NULL = 7,
};

struct ozra_json_error {
	int line;
	int column;
	int position;
	char text[160];
};

/* Parses a JSON text (any value at top level); NULL when it does not parse (error may be NULL). */
struct ozra_json *ozra_json_load_string(const char *input, struct ozra_json_error *error);
enum ozra_json_type ozra_json_typeof(const struct ozra_json *value);
/* Elements of an array; 0 for anything else. */
size_t ozra_json_array_size(const struct ozra_json *array);
/* Element index of an array (borrowed), or NULL. */
struct ozra_json *ozra_json_array_get(const struct ozra_json *array, size_t index);
/* A number (integer or real) as a double; 0.0 for anything else. */
double ozra_json_real_get(const struct ozra_json *value);
/* The text of a string (borrowed), or NULL for anything else. */
const char *ozra_json_string_get(const struct ozra_json *value);
/* Releases a value from ozra_json_load_string; NULL allowed. */
void ozra_json_unref(struct ozra_json *value);

OZRA_END_DECLS

#endif
