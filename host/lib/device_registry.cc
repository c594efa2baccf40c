/*
 * The registry of device interfaces.
 *
 * Tables are kept in order of registration, chained through their
 * host-owned entry.next, and looked up by exact name. Each registration
 * remembers the module whose load() made it, so that the loader can remove
 * what a module leaves behind.
 */
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "host_api.h"
#include "internal.h"

struct iface_registration {
	ozra_device_interface *iface;
	const ozra_module *module;
};

static std::mutex iface_lock;
/* Never destroyed, like the module registry: modules may unregister during exit. */
static std::vector<iface_registration> &iface_list = *new std::vector<iface_registration>;

/* Rewrites the entry.next chain from iface_list; called with iface_lock held. */
static void iface_rechain()
{
	for (size_t i = 0; i < iface_list.size(); i++) {
		iface_list[i].iface->entry.next = i + 1 < iface_list.size() ? iface_list[i + 1].iface
									    : nullptr;
	}
}

int ozra_device_interface_register(struct ozra_device_interface *iface)
{
	std::lock_guard<std::mutex> guard(iface_lock);

	if (iface == nullptr || iface->name == nullptr || iface->name[0] == '\0') {
		ozra_log(OZRA_LOG_ERROR, "Device interface without a name\n");
		return -1;
	}
	for (const iface_registration &r : iface_list) {
		if (r.iface == iface || strcmp(r.iface->name, iface->name) == 0) {
			ozra_log(OZRA_LOG_ERROR, "Device interface '%s' is already registered\n",
				iface->name);
			return -1;
		}
	}

	try {
		iface_list.push_back({iface, ozra_host_current_module()});
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Device interface '%s': out of memory\n", iface->name);
		return -1;
	}
	iface_rechain();
	ozra_debug(1, "Registered device interface '%s'\n", iface->name);
	return 0;
}

int ozra_device_interface_unregister(struct ozra_device_interface *iface)
{
	std::lock_guard<std::mutex> guard(iface_lock);

	for (auto it = iface_list.begin(); it != iface_list.end(); ++it) {
		if (it->iface == iface) {
			iface_list.erase(it);
			iface->entry.next = nullptr;
			iface_rechain();
			return 0;
		}
	}
	return -1;
}

int ozra_host_interfaces_drop_module(const struct ozra_module *module)
{
	std::lock_guard<std::mutex> guard(iface_lock);
	int dropped = 0;

	for (auto it = iface_list.begin(); it != iface_list.end();) {
		if (module != nullptr && it->module == module) {
			it->iface->entry.next = nullptr;
			it = iface_list.erase(it);
			dropped++;
		} else {
			++it;
		}
	}
	iface_rechain();
	return dropped;
}

namespace ozra_host {

ozra_device_interface *find_interface(std::string_view name)
{
	std::lock_guard<std::mutex> guard(iface_lock);

	for (const iface_registration &r : iface_list) {
		if (name == r.iface->name) {
			return r.iface;
		}
	}
	return nullptr;
}

std::vector<ozra_device_interface *> interfaces()
{
	std::lock_guard<std::mutex> guard(iface_lock);
	std::vector<ozra_device_interface *> out;

	for (const iface_registration &r : iface_list) {
		out.push_back(r.iface);
	}
	return out;
}

} // namespace ozra_host
