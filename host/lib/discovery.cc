/*
 * Discovery records: items, results, the directory reader, and the
 * helpers that run an interface's discovery and describe an item as JSON.
 *
 * An item is a reference-counted object. It starts with every string field
 * on the shared empty text, no pool (the first non-empty set makes one),
 * empty stream vectors, no snapshot and no attrs category; the vector of its
 * string fields' addresses is filled for the host's bookkeeping. At its last
 * reference the item frees its stream records and their arrays, its snapshot,
 * its attrs category and its pools.
 *
 * The directory reader reports names in byte order (readdir's order is the
 * file system's), every entry but "." and "..", and descends into real
 * directories (not symbolic links) while max_depth is above 1.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <jansson.h>

#include "host_api.h"
#include "internal.h"

static const size_t item_string_fields = 7;

static void discovery_streams_free(struct ozra_vector *v)
{
	for (size_t i = 0; i < v->current; i++) {
		__ozra_free(v->elems[i], OZRA_CALLER);
	}
	__ozra_free(v->elems, OZRA_CALLER);
	v->elems = nullptr;
	v->max = 0;
	v->current = 0;
}

static void discovery_item_destructor(void *obj)
{
	auto *item = static_cast<ozra_discovery_item *>(obj);

	discovery_streams_free(&item->vstreams);
	discovery_streams_free(&item->astreams);
	__ozra_free(item->jpg, OZRA_CALLER);
	item->jpg = nullptr;
	ozra_category_destroy(item->attrs);
	item->attrs = nullptr;
	ozra_host_string_fields_free(item->__field_mgr_pool);
	item->__field_mgr_pool = nullptr;
	__ozra_free(item->__field_mgr.string_fields.elems, OZRA_CALLER);
}

struct ozra_discovery_item *ozra_discovery_item_alloc(void)
{
	ozra_discovery_item *item;
	ozra_string_field **fields;

	item = static_cast<ozra_discovery_item *>(__ao2_alloc(sizeof(*item),
		discovery_item_destructor, AO2_ALLOC_OPT_LOCK_MUTEX, "discovery item", OZRA_CALLER));
	if (item == nullptr) {
		return nullptr;
	}

	item->interface = __ozra_string_field_empty;
	item->model = __ozra_string_field_empty;
	item->manufacturer = __ozra_string_field_empty;
	item->firmware = __ozra_string_field_empty;
	item->serial = __ozra_string_field_empty;
	item->addr = __ozra_string_field_empty;
	item->name = __ozra_string_field_empty;

	fields = static_cast<ozra_string_field **>(__ozra_calloc(item_string_fields, sizeof(*fields),
		OZRA_CALLER));
	if (fields == nullptr) {
		__ao2_ref(item, -1, "discovery item", OZRA_CALLER);
		return nullptr;
	}
	fields[0] = &item->interface;
	fields[1] = &item->model;
	fields[2] = &item->manufacturer;
	fields[3] = &item->firmware;
	fields[4] = &item->serial;
	fields[5] = &item->addr;
	fields[6] = &item->name;
	item->__field_mgr.string_fields.elems = fields;
	item->__field_mgr.string_fields.max = item_string_fields;
	item->__field_mgr.string_fields.current = item_string_fields;
	return item;
}

struct ozra_discovery_result *ozra_discovery_result_alloc(void)
{
	return static_cast<ozra_discovery_result *>(__ozra_calloc(1, sizeof(ozra_discovery_result),
		OZRA_CALLER));
}

void ozra_discovery_result_free(struct ozra_discovery_result *result)
{
	ozra_discovery_item *item;

	if (result == nullptr) {
		return;
	}

	item = result->first;
	while (item != nullptr) {
		ozra_discovery_item *next = item->entry.next;

		item->entry.next = nullptr;
		__ao2_ref(item, -1, "discovery result freed", OZRA_CALLER);
		item = next;
	}
	__ozra_free(result, OZRA_CALLER);
}

/* Reads one directory level; *stopped is set when on_file asked to stop. */
static int read_dir_level(const std::string &dir_name,
	int (*on_file)(const char *dir_name, const char *filename, void *obj), void *obj,
	int max_depth, bool *stopped)
{
	std::vector<std::string> names;
	DIR *d;

	d = opendir(dir_name.c_str());
	if (d == nullptr) {
		ozra_log(OZRA_LOG_WARNING, "Cannot read directory %s: %s\n", dir_name.c_str(),
			strerror(errno));
		return -1;
	}
	for (struct dirent *de = readdir(d); de != nullptr; de = readdir(d)) {
		if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) {
			names.emplace_back(de->d_name);
		}
	}
	closedir(d);
	std::sort(names.begin(), names.end());

	for (std::string &name : names) {
		struct stat st;
		std::string path = dir_name + "/" + name;

		if (on_file(dir_name.c_str(), name.data(), obj) != 0) {
			*stopped = true;
			return 0;
		}
		if (max_depth > 1 && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
			read_dir_level(path, on_file, obj, max_depth - 1, stopped);
			if (*stopped) {
				return 0;
			}
		}
	}
	return 0;
}

int ozra_file_read_dirs(const char *dir_name,
	int (*on_file)(const char *dir_name, const char *filename, void *obj), void *obj,
	int max_depth)
{
	bool stopped = false;

	if (dir_name == nullptr || on_file == nullptr || max_depth < 1) {
		ozra_log(OZRA_LOG_ERROR, "Directory reader called without a directory, a callback or a depth\n");
		return -1;
	}
	try {
		return read_dir_level(dir_name, on_file, obj, max_depth, &stopped);
	} catch (const std::bad_alloc &) {
		ozra_log(OZRA_LOG_ERROR, "Cannot read directory %s: out of memory\n", dir_name);
		return -1;
	}
}

/* ---- C++ API ---- */

static json_t *field_json(const char *text)
{
	return ozra_host_json_text(text != nullptr ? text : "", text != nullptr ? strlen(text) : 0);
}

static json_t *streams_json(const struct ozra_vector *v)
{
	json_t *arr = json_array();

	for (size_t i = 0; i < v->current; i++) {
		const auto *s = static_cast<const ozra_discovery_stream *>(v->elems[i]);
		json_t *o;

		if (s == nullptr) {
			continue;
		}
		o = json_object();
		json_object_set_new(o, "codec", ozra_host_json_text(s->codec,
			strnlen(s->codec, sizeof(s->codec))));
		json_object_set_new(o, "w", json_integer(s->w));
		json_object_set_new(o, "h", json_integer(s->h));
		json_object_set_new(o, "sample_rate", json_integer(s->sample_rate));
		json_object_set_new(o, "channels", json_integer(s->channels));
		json_object_set_new(o, "jpg_size", json_integer(static_cast<json_int_t>(s->jpg_size)));
		json_array_append_new(arr, o);
	}
	return arr;
}

namespace ozra_host {

DiscoveryResultPtr run_discovery(ozra_device_interface *iface)
{
	if (iface == nullptr || iface->discovery == nullptr) {
		return nullptr;
	}
	return DiscoveryResultPtr(iface->discovery());
}

std::string discovery_item_to_json(const ozra_discovery_item *item)
{
	json_t *root;
	json_t *attrs;

	if (item == nullptr) {
		return "null";
	}

	root = json_object();
	json_object_set_new(root, "interface", field_json(item->interface));
	json_object_set_new(root, "name", field_json(item->name));
	json_object_set_new(root, "addr", field_json(item->addr));
	json_object_set_new(root, "model", field_json(item->model));
	json_object_set_new(root, "manufacturer", field_json(item->manufacturer));
	json_object_set_new(root, "firmware", field_json(item->firmware));
	json_object_set_new(root, "serial", field_json(item->serial));

	attrs = json_object();
	for (const ozra_variable *v = ozra_category_first(item->attrs); v != nullptr; v = v->next) {
		json_object_set_new(attrs, v->name, field_json(v->value));
	}
	json_object_set_new(root, "attrs", attrs);
	json_object_set_new(root, "vstreams", streams_json(&item->vstreams));
	json_object_set_new(root, "astreams", streams_json(&item->astreams));
	json_object_set_new(root, "jpg_size", json_integer(static_cast<json_int_t>(item->jpg_size)));
	return ozra_host_json_dump(root);
}

} // namespace ozra_host
