/*
 * The module loader.
 *
 * load_module() opens a plug-in with dlopen(RTLD_NOW | RTLD_LOCAL). While
 * dlopen runs, the plug-in's load-time constructor calls
 * ozra_module_register with its descriptor; the loader, which knows the path
 * it is opening, takes that registration, checks the descriptor (exactly one,
 * a name, a load operation, the build option digest of this host, a name no
 * loaded module has), fills its self with a new handle and calls load. A
 * plug-in that registers no descriptor, or one that is refused or whose load
 * does not succeed, is closed again.
 *
 * Unloading runs in reverse order of loading: unload(), then dlclose, whose
 * unload-time destructor calls ozra_module_unregister. Interfaces and
 * console entries that a module left registered after a failed load or
 * after unload() are unregistered by the host before the library goes, so no
 * table points into unmapped memory. A library stays mapped (with an error)
 * while any device thread still runs.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "host_api.h"
#include "internal.h"

struct ozra_module {
	std::string path;               /* canonical path of the library */
	std::string name;               /* the descriptor's name */
	void *dl = nullptr;             /* dlopen handle */
	ozra_module_info *info = nullptr; /* NULL once the descriptor unregistered */
};

/* What the constructors of the library being opened registered. */
struct module_load_context {
	ozra_module_info *info = nullptr;
	int registrations = 0;
};

static std::mutex loader_lock;   /* one load or unload at a time */
static std::mutex registry_lock; /* guards modules */
/* Never destroyed: plug-ins still loaded at exit unregister from their destructors after the
   host's own static objects are gone. */
static std::vector<ozra_module *> &modules = *new std::vector<ozra_module *>; /* in order of loading */

static thread_local module_load_context *tl_loading = nullptr;
static thread_local ozra_module *tl_current = nullptr;

struct ozra_module *ozra_host_current_module()
{
	return tl_current;
}

const char *ozra_host_module_name(const struct ozra_module *module)
{
	return module != nullptr ? module->name.c_str() : "";
}

void ozra_module_register(struct ozra_module_info *info)
{
	if (info == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "NULL module descriptor\n");
		return;
	}
	if (tl_loading == nullptr) {
		ozra_log(OZRA_LOG_WARNING,
			"Module descriptor '%s' registered outside the module loader; ignored\n",
			info->name != nullptr ? info->name : "(null)");
		return;
	}
	tl_loading->registrations++;
	if (tl_loading->info == nullptr) {
		tl_loading->info = info;
	}
}

void ozra_module_unregister(struct ozra_module_info *info)
{
	std::lock_guard<std::mutex> guard(registry_lock);

	if (info == nullptr) {
		return;
	}
	for (ozra_module *m : modules) {
		if (m->info == info) {
			m->info = nullptr;
			return;
		}
	}
	/* A descriptor that the loader refused: nothing was registered. */
}

/* Why the loader refuses a descriptor, or an empty text when it accepts it. */
static std::string module_check_descriptor(const module_load_context &ctx)
{
	const ozra_module_info *info = ctx.info;

	if (info == nullptr) {
		return "registered no module descriptor";
	}
	if (ctx.registrations > 1) {
		return "registered " + std::to_string(ctx.registrations) + " module descriptors";
	}
	if (info->name == nullptr || info->name[0] == '\0') {
		return "module descriptor without a name";
	}
	if (memchr(info->buildopt_sum, '\0', sizeof(info->buildopt_sum)) == nullptr
		|| strcmp(info->buildopt_sum, OZRA_BUILDOPT_SUM) != 0) {
		return std::string("module '") + info->name
			+ "' was built for another host (build option digest differs)";
	}
	if (info->load == nullptr) {
		return std::string("module '") + info->name + "' has no load operation";
	}

	std::lock_guard<std::mutex> guard(registry_lock);
	for (const ozra_module *m : modules) {
		if (m->name == info->name) {
			return std::string("a module named '") + info->name + "' is already loaded";
		}
	}
	return std::string();
}

static const char *load_result_text(int result)
{
	switch (result) {
	case OZRA_MODULE_LOAD_DECLINE:
		return "declined to load";
	case OZRA_MODULE_LOAD_SKIP:
		return "skipped loading";
	case OZRA_MODULE_LOAD_PRIORITY:
		return "asked to be loaded later";
	case OZRA_MODULE_LOAD_FAILURE:
		return "failed to load";
	default:
		return "returned an unknown load result";
	}
}

/* Unregisters what a module left behind; says so when it was anything. */
static void module_drop_registrations(ozra_module *m, const char *when)
{
	int n = ozra_host_interfaces_drop_module(m) + ozra_host_cli_drop_module(m);

	if (n > 0) {
		ozra_log(OZRA_LOG_WARNING, "Module '%s' left %d registrations %s; removed them\n",
			m->name.c_str(), n, when);
	}
}

static void module_forget(ozra_module *m)
{
	std::lock_guard<std::mutex> guard(registry_lock);

	modules.erase(std::remove(modules.begin(), modules.end(), m), modules.end());
}

static int module_fail(const std::string &path, const std::string &reason, std::string *error)
{
	ozra_log(OZRA_LOG_ERROR, "Cannot load %s: %s\n", path.c_str(), reason.c_str());
	if (error != nullptr) {
		*error = path + ": " + reason;
	}
	return -1;
}

/* Calls load() of an accepted descriptor; 0, or -1 (the module is closed again). */
static int module_start(ozra_module *m, ozra_module_info *info, const std::string &path,
	std::string *error)
{
	int result;

	info->self = m;
	{
		std::lock_guard<std::mutex> guard(registry_lock);
		modules.push_back(m);
	}

	tl_current = m;
	result = info->load();
	tl_current = nullptr;
	if (result == OZRA_MODULE_LOAD_SUCCESS) {
		ozra_log(OZRA_LOG_NOTICE, "Loaded module '%s' (%s) from %s\n", m->name.c_str(),
			info->description != nullptr ? info->description : "", path.c_str());
		return 0;
	}

	module_drop_registrations(m, "after a failed load");
	module_forget(m);
	if (m->info != nullptr) {
		m->info->self = nullptr;
	}
	dlclose(m->dl);
	delete m;
	return module_fail(path, std::string("module ") + load_result_text(result) + " (result "
		+ std::to_string(result) + ")", error);
}

namespace ozra_host {

int load_module(const std::string &path, std::string *error)
{
	std::lock_guard<std::mutex> guard(loader_lock);
	char resolved[PATH_MAX];
	module_load_context ctx;
	std::string reason;
	ozra_module *m;
	void *dl;

	if (realpath(path.c_str(), resolved) == nullptr) {
		return module_fail(path, strerror(errno), error);
	}
	{
		std::lock_guard<std::mutex> rguard(registry_lock);
		for (const ozra_module *loaded : modules) {
			if (loaded->path == resolved) {
				return module_fail(path, "already loaded", error);
			}
		}
	}

	ozra_host_route_ffmpeg_log();
	tl_loading = &ctx;
	dl = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
	tl_loading = nullptr;
	if (dl == nullptr) {
		const char *why = dlerror();
		std::string text = why != nullptr ? why : "dlopen failed";

		/* dlerror names the file first; the message names it already. */
		if (text.rfind(std::string(resolved) + ": ", 0) == 0) {
			text.erase(0, strlen(resolved) + 2);
		}
		return module_fail(path, text, error);
	}

	reason = module_check_descriptor(ctx);
	if (!reason.empty()) {
		dlclose(dl);
		return module_fail(path, reason, error);
	}

	m = new ozra_module;
	m->path = resolved;
	m->name = ctx.info->name;
	m->dl = dl;
	m->info = ctx.info;
	return module_start(m, ctx.info, path, error);
}

int load_modules_dir(const std::string &dir, std::string *error)
{
	std::vector<std::string> names;
	std::string errors;
	DIR *d;
	int result = 0;

	d = opendir(dir.c_str());
	if (d == nullptr) {
		return module_fail(dir, strerror(errno), error);
	}
	for (struct dirent *de = readdir(d); de != nullptr; de = readdir(d)) {
		std::string name = de->d_name;
		struct stat st;

		if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0) {
			continue;
		}
		if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
			continue;
		}
		names.push_back(name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());

	for (const std::string &name : names) {
		std::string one;

		if (load_module(dir + "/" + name, &one) != 0) {
			result = -1;
			if (!errors.empty()) {
				errors += "\n";
			}
			errors += one;
		}
	}
	if (result != 0 && error != nullptr) {
		*error = errors;
	}
	return result;
}

void unload_all_modules()
{
	std::lock_guard<std::mutex> guard(loader_lock);
	std::vector<ozra_module *> order;

	{
		std::lock_guard<std::mutex> rguard(registry_lock);
		order.assign(modules.rbegin(), modules.rend());
	}

	for (ozra_module *m : order) {
		ozra_module_info *info = m->info;

		if (info != nullptr && info->unload != nullptr) {
			tl_current = m;
			info->unload();
			tl_current = nullptr;
		}
		module_drop_registrations(m, "after unload");
		module_forget(m);
		if (ozra_host_running_devices() > 0) {
			ozra_log(OZRA_LOG_ERROR,
				"Devices still running: module '%s' stays mapped after unload\n",
				m->name.c_str());
		} else {
			dlclose(m->dl);
		}
		delete m;
	}
}

std::vector<std::string> loaded_module_names()
{
	std::lock_guard<std::mutex> guard(registry_lock);
	std::vector<std::string> names;

	for (const ozra_module *m : modules) {
		names.push_back(m->name);
	}
	return names;
}

} // namespace ozra_host
