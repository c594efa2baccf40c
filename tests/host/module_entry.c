/* A plug-in entry written with OZRA_MODULE_ENTRY, as a C11 plug-in would write it. */
#include "ozra/module.h"

static enum ozra_module_load_result load_module(void)
{
	return OZRA_MODULE_LOAD_SUCCESS;
}

static int unload_module(void)
{
	return 0;
}

OZRA_MODULE_ENTRY(entrycheck, "Entry written in C", load_module, NULL, unload_module)
