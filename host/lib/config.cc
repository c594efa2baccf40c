/*
 * Configuration categories: a name and an ordered chain of variables.
 *
 * A variable is one host allocation: the record with its name, value and
 * file name texts stored behind it in stuff[]. A category owns the
 * variables appended to it and frees them with itself. Names are matched
 * exactly (case counts), first match wins.
 */
#include <cstring>

#include "host_api.h"
#include "internal.h"

struct ozra_category {
	char *name;                 /* host-allocated copy */
	char *file;                 /* host-allocated copy of the file it was read from */
	int lineno;
	struct ozra_variable *root; /* first variable */
	struct ozra_variable *last; /* last variable, for appending */
};

const char *ozra_variable_find(const struct ozra_category *category, const char *name)
{
	if (category == nullptr || name == nullptr) {
		return nullptr;
	}

	for (const ozra_variable *v = category->root; v != nullptr; v = v->next) {
		if (strcmp(v->name, name) == 0) {
			return v->value;
		}
	}
	return nullptr;
}

struct ozra_category *ozra_category_new(const char *name, const char *in_file, int lineno)
{
	ozra_category *c;

	c = static_cast<ozra_category *>(__ozra_calloc(1, sizeof(*c), OZRA_CALLER));
	if (c == nullptr) {
		return nullptr;
	}

	c->name = __ozra_strdup(name != nullptr ? name : "", OZRA_CALLER);
	c->file = __ozra_strdup(in_file != nullptr ? in_file : "", OZRA_CALLER);
	if (c->name == nullptr || c->file == nullptr) {
		ozra_category_destroy(c);
		return nullptr;
	}
	c->lineno = lineno;
	return c;
}

struct ozra_variable *_ozra_variable_new(const char *name, const char *value,
	const char *filename, const char *file, const char *function, int lineno)
{
	size_t name_len;
	size_t value_len;
	size_t filename_len;
	ozra_variable *v;
	char *p;

	if (name == nullptr) {
		ozra_log(__OZRA_LOG_ERROR, file, lineno, function, "Variable without a name\n");
		return nullptr;
	}
	if (value == nullptr) {
		value = "";
	}
	if (filename == nullptr) {
		filename = "";
	}

	name_len = strlen(name) + 1;
	value_len = strlen(value) + 1;
	filename_len = strlen(filename) + 1;
	v = static_cast<ozra_variable *>(__ozra_calloc(1,
		sizeof(*v) + name_len + value_len + filename_len, file, lineno, function));
	if (v == nullptr) {
		return nullptr;
	}

	p = v->stuff;
	memcpy(p, name, name_len);
	v->name = p;
	p += name_len;
	memcpy(p, value, value_len);
	v->value = p;
	p += value_len;
	memcpy(p, filename, filename_len);
	v->file = p;
	v->lineno = lineno;
	return v;
}

void ozra_variable_append(struct ozra_category *category, struct ozra_variable *variable)
{
	if (category == nullptr || variable == nullptr) {
		return;
	}

	if (category->last != nullptr) {
		category->last->next = variable;
	} else {
		category->root = variable;
	}
	category->last = variable;
	while (category->last->next != nullptr) {
		category->last = category->last->next;
	}
}

struct ozra_variable *ozra_category_first(struct ozra_category *category)
{
	if (category == nullptr) {
		return nullptr;
	}
	return category->root;
}

const char *ozra_category_get_name(const struct ozra_category *category)
{
	if (category == nullptr) {
		return nullptr;
	}
	return category->name;
}

void ozra_category_destroy(struct ozra_category *category)
{
	ozra_variable *v;

	if (category == nullptr) {
		return;
	}

	v = category->root;
	while (v != nullptr) {
		ozra_variable *next = v->next;

		__ozra_free(v, OZRA_CALLER);
		v = next;
	}
	__ozra_free(category->name, OZRA_CALLER);
	__ozra_free(category->file, OZRA_CALLER);
	__ozra_free(category, OZRA_CALLER);
}

namespace ozra_host {

CategoryPtr make_category(const Settings &settings, const std::string &name)
{
	CategoryPtr category(ozra_category_new(name.c_str(), "", -1));

	if (category == nullptr) {
		return nullptr;
	}
	for (const auto &[key, value] : settings) {
		ozra_variable *v = ozra_variable_new(key.c_str(), value.c_str(), "");

		if (v == nullptr) {
			return nullptr;
		}
		ozra_variable_append(category.get(), v);
	}
	return category;
}

} // namespace ozra_host
