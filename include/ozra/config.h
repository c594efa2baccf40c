/*
 * Configuration categories: ordered lists of name/value variables.
 *
 * A category made with ozra_category_new owns the variables appended to it;
 * ozra_category_destroy frees them with it.
 */
#ifndef OZRA_CONFIG_H
#define OZRA_CONFIG_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

struct ozra_variable {
	const char *name;                 /* setting name */
	const char *value;                /* setting value */
	struct ozra_variable *next;       /* next variable of the category, NULL after the last */
	const char *file;                 /* host-owned: file the setting was read from */
	int lineno;                       /* host-owned */
	int object;                       /* host-owned */
	int blanklines;                   /* host-owned */
	int inherited;                    /* host-owned */
	struct ozra_comment *precomments; /* host-owned */
	struct ozra_comment *sameline;    /* host-owned */
	struct ozra_comment *trailing;    /* host-owned */
	char stuff[];                     /* host-owned storage of the texts */
};

/* Value of the first variable called name, or NULL. */
const char *ozra_variable_find(const struct ozra_category *category, const char *name);

/* A new empty category, or NULL. */
struct ozra_category *ozra_category_new(const char *name, const char *in_file, int lineno);

/*
 * A new variable holding copies of name and value, or NULL. filename is the
 * configuration file it belongs to; file, function and lineno the caller.
 */
struct ozra_variable *_ozra_variable_new(const char *name, const char *value,
	const char *filename, const char *file, const char *function, int lineno);

#define ozra_variable_new(name, value, filename) \
	_ozra_variable_new((name), (value), (filename), __FILE__, __func__, __LINE__)

/* Appends variable (and any variables chained behind it); the category owns them. */
void ozra_variable_append(struct ozra_category *category, struct ozra_variable *variable);

/* The first variable, or NULL for an empty or NULL category. */
struct ozra_variable *ozra_category_first(struct ozra_category *category);

/* Name of the category. */
const char *ozra_category_get_name(const struct ozra_category *category);

/* Frees the category and its variables; NULL is allowed. */
void ozra_category_destroy(struct ozra_category *category);

OZRA_END_DECLS

#endif
