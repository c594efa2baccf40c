/*
 * Console commands.
 *
 * A module registers a static array of entries. The host calls each handler
 * with CLI_INIT at registration (the handler stores command and usage),
 * with CLI_GENERATE for completion, and with CLI_HANDLER to run the command.
 * A handler returns NULL when it handled the call and CLI_SHOWUSAGE when the
 * words given do not suffice (the host then prints the usage text).
 */
#ifndef OZRA_CLI_H
#define OZRA_CLI_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

enum ozra_cli_command {
	CLI_INIT = -2,
	CLI_GENERATE = -3,
	CLI_HANDLER = -4,
};

#define CLI_SUCCESS ((char *)0)
#define CLI_SHOWUSAGE ((char *)1)

struct ozra_cli_args {
	int fd;                  /* console descriptor for ozra_cli */
	int argc;                /* number of words */
	const char *const *argv; /* the words, the command's own first */
	const char *line;        /* completion: the whole line */
	const char *word;        /* completion: the word being completed */
	int pos;                 /* completion: position of word in line */
	int n;                   /* completion: index of the match asked for */
};

struct ozra_cli_entry;

typedef char *(*ozra_cli_handler_fn)(struct ozra_cli_entry *e, int cmd, struct ozra_cli_args *a);

struct ozra_cli_entry {
	const char *cmda[16];        /* the command's words; left NULL by modules */
	const char *summary;         /* one-line summary */
	const char *usage;           /* usage text, stored by the handler at CLI_INIT */
	int inuse;                   /* host-owned */
	struct ozra_module *module;  /* host-owned: the module that registered the entry */
	char *_full_cmd;             /* host-owned */
	int cmdlen;                  /* host-owned */
	int args;                    /* host-owned */
	const char *command;         /* the words as one line, stored by the handler at CLI_INIT */
	ozra_cli_handler_fn handler; /* the command's handler */
	struct {
		struct ozra_cli_entry *next; /* host-owned */
	} list;
};

/* Registers len entries for module; calls each handler with CLI_INIT. 0 or -1. */
int __ozra_cli_register_multiple(struct ozra_cli_entry *e, int len, struct ozra_module *module);
/* Unregisters len entries; 0 or -1. */
int ozra_cli_unregister_multiple(struct ozra_cli_entry *e, int len);

/* printf-style output to a console descriptor. */
void ozra_cli(int fd, const char *fmt, ...) OZRA_PRINTF(2, 3);

OZRA_END_DECLS

#endif
