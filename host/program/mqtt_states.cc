/*
 * The devices' states for the broker (see mqtt.h): after each look at the
 * devices, every device whose state word or restart count changed since
 * the last one published gets its state published, retained, at
 * PREFIX/<objid>/state. A device that has not reached a state worth saying
 * (not started yet, or stopping) is left as it was.
 */
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "mqtt.h"

namespace ozra_program {

const char *device_state_word(const DeviceRecord &record, std::string *reason)
{
	switch (record.state()) {
	case DeviceState::pending:
	case DeviceState::stopping:
		return nullptr;
	case DeviceState::not_run:
	case DeviceState::init_failed:
		*reason = record.problem;
		return "failed";
	case DeviceState::running:
		return "running";
	case DeviceState::waiting:
		return "waiting to restart";
	case DeviceState::returned:
		if (record.start_result() == 0) {
			return "stopped";
		}
		*reason = "start returned " + std::to_string(record.start_result());
		return "failed";
	case DeviceState::stopped:
		return "stopped";
	case DeviceState::stuck:
		*reason = "start did not return after the stop";
		return "failed";
	}
	return nullptr;
}

namespace {

std::string device_state_json(const DeviceRecord &record, const char *state,
	const std::string &reason)
{
	json_t *json = json_pack("{s:s,s:s,s:s,s:I,s:o}", "objid", record.objid.c_str(), "interface",
		record.interface_name.c_str(), "state", state, "restarts",
		static_cast<json_int_t>(record.restarts), "time", mqtt_time_json());

	if (json != nullptr && !reason.empty()) {
		json_object_set_new(json, "reason", json_string(reason.c_str()));
	}
	if (json != nullptr && record.state() == DeviceState::waiting) {
		auto left = std::chrono::duration<double>(record.restart_at - std::chrono::steady_clock::now());

		json_object_set_new(json, "restart_in",
			json_integer(static_cast<json_int_t>(std::ceil(std::max(0.0, left.count())))));
	}
	return mqtt_json_text(json);
}

} // namespace

void DeviceStateReporter::update(const std::vector<DeviceRecord> &records)
{
	for (const DeviceRecord &record : records) {
		std::string reason;
		const char *state = device_state_word(record, &reason);
		std::string key;
		auto it = published_.begin();

		if (state == nullptr) {
			continue;
		}
		key = std::string(state) + " " + std::to_string(record.restarts);
		while (it != published_.end() && it->first != record.objid) {
			++it;
		}
		if (it != published_.end() && it->second == key) {
			continue;
		}
		if (it == published_.end()) {
			published_.emplace_back(record.objid, key);
		} else {
			it->second = key;
		}
		broker_->publish_state(record.objid, device_state_json(record, state, reason));
	}
}

} // namespace ozra_program