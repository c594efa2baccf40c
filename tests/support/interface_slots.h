/*
 * What a plug-in's interface table offers the host: the names of its operation slots that hold a
 * function, in the table's order, so that a test states the whole table in one line.
 */
#ifndef OZRA_TESTS_INTERFACE_SLOTS_H
#define OZRA_TESTS_INTERFACE_SLOTS_H

#include <string>

#include "ozra/device.h"

namespace ozra_test {

/* "discovery probe init start control stats stop destroy", less the slots left empty. */
inline std::string filled_slots(const struct ozra_device_interface *iface)
{
	const struct {
		const char *name;
		bool filled;
	} slots[] = {
		{"discovery", iface->discovery != nullptr},
		{"probe", iface->probe != nullptr},
		{"init", iface->init != nullptr},
		{"start", iface->start != nullptr},
		{"control", iface->control != nullptr},
		{"stats", iface->stats != nullptr},
		{"stop", iface->stop != nullptr},
		{"destroy", iface->destroy != nullptr},
	};
	std::string names;

	for (const auto &slot : slots) {
		if (slot.filled) {
			names += (names.empty() ? "" : " ") + std::string(slot.name);
		}
	}
	return names;
}

} // namespace ozra_test

#endif
