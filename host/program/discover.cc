/*
 * ozra-host --discover: one JSON document on standard output,
 *
 *   {"interfaces": [{"interface": "DEMO", "items": [<item>, ...]}, ...]}
 *
 * with one entry per interface that has a discovery operation, each item as
 * the host library describes it (interface, name, addr, the other string
 * fields, vstreams and astreams, jpg_size). With --snapshots-dir each item
 * that has a JPEG gets DIR/<name>.jpg and a "snapshot_file" member. Item
 * names come from file names found on disk, so the file name is made safe
 * first: one path component, never hidden, "." or "..", unique in the run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <jansson.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "program.h"

namespace ozra_program {

namespace {

constexpr size_t max_snapshot_name = 200; /* leaves room for a suffix and ".jpg" */

struct JsonDeleter {
	void operator()(json_t *json) const { json_decref(json); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

/* Writes the item's JPEG under a name not used yet in this run; the path, or "" (reported). */
std::string write_snapshot(const ozra_discovery_item *item, const std::string &dir, size_t index,
	std::set<std::string> &used)
{
	std::string name = snapshot_file_name(item->name != nullptr ? item->name : "");
	std::string path;
	const unsigned char *data = item->jpg;
	size_t left = item->jpg_size;
	int fd;

	if (name.empty()) {
		name = "item-" + std::to_string(index);
	}
	if (used.count(name) != 0) {
		name += "-" + std::to_string(index);
	}
	used.insert(name);
	path = dir + "/" + name + ".jpg";

	fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd < 0) {
		report_at(Priority::error, "--snapshots-dir: cannot open '%s': %s", path.c_str(), strerror(errno));
		return "";
	}
	while (left > 0) {
		ssize_t n = write(fd, data, left);

		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			report_at(Priority::error, "--snapshots-dir: cannot write '%s': %s", path.c_str(), strerror(errno));
			close(fd);
			return "";
		}
		data += n;
		left -= static_cast<size_t>(n);
	}
	close(fd);
	return path;
}

/* The "items" array of one interface's result; -1 when a snapshot failed. */
int add_items(json_t *items, const ozra_discovery_result *result, const std::string &snapshots_dir,
	size_t *index, std::set<std::string> &used)
{
	int res = 0;

	for (const ozra_discovery_item *item = result->first; item != nullptr; item = item->entry.next) {
		std::string text = ozra_host::discovery_item_to_json(item);
		json_error_t error;
		JsonPtr json(json_loads(text.c_str(), 0, &error));

		++*index;
		if (json == nullptr) {
			report_at(Priority::error, "discovery: item %zu is not valid JSON: %s", *index, error.text);
			continue;
		}
		if (!snapshots_dir.empty() && item->jpg != nullptr && item->jpg_size > 0) {
			std::string path = write_snapshot(item, snapshots_dir, *index, used);

			if (path.empty()) {
				res = -1;
			} else {
				json_object_set_new(json.get(), "snapshot_file", json_string(path.c_str()));
			}
		}
		json_array_append(items, json.get());
	}
	return res;
}

} // namespace

std::string snapshot_file_name(std::string_view item_name)
{
	std::string name;

	for (char c : item_name) {
		bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
			|| c == '.' || c == '-' || c == '_';

		name += keep ? c : '_';
	}
	name.erase(0, name.find_first_not_of('.'));
	if (name.size() > max_snapshot_name) {
		name.resize(max_snapshot_name);
	}
	return name;
}

int run_discovery_document(const std::string &snapshots_dir, int signal_fd)
{
	JsonPtr doc(json_object());
	json_t *list = json_array();
	std::set<std::string> used;
	size_t index = 0;
	int res = 0;
	char *text;

	json_object_set_new(doc.get(), "interfaces", list);
	for (ozra_device_interface *iface : ozra_host::interfaces()) {
		json_t *entry;
		json_t *items;

		if (iface->discovery == nullptr) {
			continue;
		}
		auto found = std::make_shared<ozra_host::DiscoveryResultPtr>();

		if (!run_interruptible([found, iface] { *found = ozra_host::run_discovery(iface); },
			    signal_fd, std::string("the discovery of ") + iface->name)) {
			return -1; /* the discovery's thread still runs: nothing more is done */
		}
		ozra_host::DiscoveryResultPtr result = std::move(*found);
		entry = json_object();
		items = json_array();
		json_object_set_new(entry, "interface", json_string(iface->name));
		json_object_set_new(entry, "items", items);
		json_array_append_new(list, entry);
		if (result == nullptr) {
			report_at(Priority::warning, "discovery: %s gave no result", iface->name);
			json_object_set_new(entry, "error", json_string("no result"));
			continue;
		}
		if (add_items(items, result.get(), snapshots_dir, &index, used) != 0) {
			res = -1;
		}
		report("discovery: %s found %zu item(s)", iface->name, json_array_size(items));
	}

	text = json_dumps(doc.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER);
	if (text == nullptr) {
		report_at(Priority::error, "discovery: cannot format the document");
		return -1;
	}
	(void)program_output().write_text(text);
	free(text);
	return res;
}

} // namespace ozra_program
