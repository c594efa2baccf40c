/*
 * Module descriptors.
 *
 * A plug-in owns one static ozra_module_info. Its load-time constructor
 * registers it with ozra_module_register and its unload-time destructor
 * unregisters it; the host fills self and then calls load.
 */
#ifndef OZRA_MODULE_H
#define OZRA_MODULE_H

#include "ozra/common.h"

OZRA_BEGIN_DECLS

/*
 * Digest of the host build options that modules must be built against: 32
 * hexadecimal digits. The host refuses a module whose buildopt_sum differs.
 */
#define OZRA_BUILDOPT_SUM "4f7a2c91d03e5b68a1c4e7f20b9d3a56"

enum ozra_module_load_result {
	OZRA_MODULE_LOAD_SUCCESS = 0,
	OZRA_MODULE_LOAD_DECLINE = 1,
	OZRA_MODULE_LOAD_SKIP = 2,
	OZRA_MODULE_LOAD_PRIORITY = 3,
	OZRA_MODULE_LOAD_FAILURE = -1,
};

enum ozra_module_flags {
	OZRA_MODFLAG_DEFAULT = 0,
	OZRA_MODFLAG_GLOBAL_SYMBOLS = 1,
	OZRA_MODFLAG_LOAD_ORDER = 2,
};

enum ozra_module_load_priority {
	OZRA_MODPRI_REALTIME_DEPEND = 10,
	OZRA_MODPRI_REALTIME_DEPEND2 = 20,
	OZRA_MODPRI_REALTIME_DRIVER = 30,
	OZRA_MODPRI_CORE = 40,
	OZRA_MODPRI_TIMING = 50,
	OZRA_MODPRI_CHANNEL_DEPEND = 60,
	OZRA_MODPRI_CHANNEL_DRIVER = 70,
	OZRA_MODPRI_APP_DEPEND = 80,
	OZRA_MODPRI_DEVSTATE_PROVIDER = 90,
	OZRA_MODPRI_DEVSTATE_PLUGIN = 100,
	OZRA_MODPRI_CDR_DRIVER = 110,
	OZRA_MODPRI_DEFAULT = 128,
	OZRA_MODPRI_DEVSTATE_CONSUMER = 150,
};

enum ozra_module_support_level {
	OZRA_MODULE_SUPPORT_UNKNOWN = 0,
	OZRA_MODULE_SUPPORT_CORE = 1,
	OZRA_MODULE_SUPPORT_EXTENDED = 2,
	OZRA_MODULE_SUPPORT_DEPRECATED = 3,
};

struct ozra_module_info {
	struct ozra_module *self;                    /* host-owned: filled once registered */
	enum ozra_module_load_result (*load)(void);  /* starts the module */
	int (*reload)(void);                         /* NULL when the module has none */
	int (*unload)(void);                         /* stops the module; 0 on success */
	const char *name;                            /* module name, key of its debug level */
	const char *description;                     /* one-line description */
	unsigned int flags;                          /* bits of enum ozra_module_flags */
	char buildopt_sum[33];                       /* OZRA_BUILDOPT_SUM of the build */
	uint8_t load_pri;                            /* enum ozra_module_load_priority */
#ifdef __cplusplus
	const char *requires_;                       /* "requires" is a C++20 keyword */
#else
	const char *requires;                        /* what must be loaded first, or NULL */
#endif
	const char *optional_modules;                /* NULL */
	const char *enhances;                        /* NULL */
	void *reserved1;
	void *reserved2;
	void *reserved3;
	void *reserved4;
	enum ozra_module_support_level support_level;
};

/* Registers a descriptor (from the module's load-time constructor). */
void ozra_module_register(struct ozra_module_info *info);
/* Unregisters it (from the module's unload-time destructor). */
void ozra_module_unregister(struct ozra_module_info *info);

#ifdef __cplusplus
#define OZRA_MODINFO_REQUIRES requires_
#else
#define OZRA_MODINFO_REQUIRES requires
#endif

/* Declares the accessor of a module's handle, for code above OZRA_MODULE_ENTRY. */
#define OZRA_MODULE_SELF_DECL(mod) \
	OZRA_BEGIN_DECLS \
	__attribute__((visibility("default"))) struct ozra_module *__internal_##mod##_self(void); \
	OZRA_END_DECLS

/*
 * The entry of a device plug-in, once at the end of its main file: the
 * descriptor of the module `mod` (an identifier, also its debug key), loaded
 * in load order at core priority after "extconfig", with extended support;
 * the exported accessor __internal_<mod>_self that returns the handle the
 * host filled in; and the load-time constructor and unload-time destructor
 * that register and unregister the descriptor. reload may be NULL.
 */
#define OZRA_MODULE_ENTRY(mod, desc, load_fn, reload_fn, unload_fn) \
	OZRA_MODULE_SELF_DECL(mod) \
	static struct ozra_module_info ozra_module_entry_info = { \
		.self = NULL, \
		.load = load_fn, \
		.reload = reload_fn, \
		.unload = unload_fn, \
		.name = #mod, \
		.description = desc, \
		.flags = OZRA_MODFLAG_LOAD_ORDER, \
		.buildopt_sum = OZRA_BUILDOPT_SUM, \
		.load_pri = OZRA_MODPRI_CORE, \
		.OZRA_MODINFO_REQUIRES = "extconfig", \
		.optional_modules = NULL, \
		.enhances = NULL, \
		.reserved1 = NULL, \
		.reserved2 = NULL, \
		.reserved3 = NULL, \
		.reserved4 = NULL, \
		.support_level = OZRA_MODULE_SUPPORT_EXTENDED, \
	}; \
	struct ozra_module *__internal_##mod##_self(void) \
	{ \
		return ozra_module_entry_info.self; \
	} \
	static void __attribute__((constructor)) ozra_module_entry_register(void) \
	{ \
		ozra_module_register(&ozra_module_entry_info); \
	} \
	static void __attribute__((destructor)) ozra_module_entry_unregister(void) \
	{ \
		ozra_module_unregister(&ozra_module_entry_info); \
	}

OZRA_END_DECLS

#endif
