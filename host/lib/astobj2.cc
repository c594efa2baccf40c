/*
 * Reference-counted objects and hash containers.
 *
 * An object is one block: a 32-byte header (magic, options, the atomic
 * count, the destructor) and the caller's zero-filled data behind it,
 * 16-byte aligned. The count is changed with atomic operations, so objects
 * may be taken and released on any thread; the destructor runs on the thread
 * that drops the last reference. Objects have no lock of their own (the
 * contract offers no lock operation); the AO2_ALLOC_OPT_LOCK_* options are
 * accepted and recorded.
 *
 * A container is itself an object. It keeps n_buckets chains of nodes, each
 * node holding one reference to its object; a hash of h goes to bucket
 * (unsigned)h % n_buckets, so negative hashes are fine. Searches by object
 * (OBJ_SEARCH_OBJECT) or by key (OBJ_SEARCH_KEY, the key passed in place of
 * an object) look in one bucket; every other pass visits all buckets in
 * order, and each bucket in the order of linking. A container locks a
 * recursive mutex around each operation unless it was made with
 * AO2_ALLOC_OPT_LOCK_NOLOCK or the call has OBJ_NOLOCK; callbacks run under
 * that lock and must not link or unlink in the same container. References
 * that an operation drops are dropped after the lock is released, so
 * destructors never run under it.
 *
 * A callback pass with OBJ_MULTIPLE returns a heap iterator that holds one
 * reference to every match until ao2_iterator_destroy.
 */
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <vector>

#include "internal.h"

static const uint32_t ao2_magic_live = 0x0a02b0b5;
static const uint32_t ao2_magic_dead = 0xdeadb0b5;
static const int ao2_iterator_marker = 0x4f5a4954; /* flags of a heap iterator */

struct alignas(16) ao2_header {
	uint32_t magic;
	uint32_t options;          /* enum ao2_alloc_opts bits */
	std::atomic<int> ref;
	int reserved;
	ao2_destructor_fn destructor;
	size_t data_size;
};

static_assert(sizeof(ao2_header) == 32, "object data must stay 16-byte aligned");

struct ao2_node {
	void *obj;
	ao2_node *prev;
	ao2_node *next;
	unsigned int bucket;
};

struct ao2_bucket {
	ao2_node *head = nullptr;
	ao2_node *tail = nullptr;
};

struct ao2_container {
	pthread_mutex_t lock;
	bool nolock;
	ao2_hash_fn *hash_fn;
	ao2_sort_fn *sort_fn;
	ao2_callback_fn *cmp_fn;
	std::vector<ao2_bucket> buckets;
	int count;
};

/* The iterator that a callback pass with OBJ_MULTIPLE hands out. */
struct ao2_multi_iterator {
	struct ao2_iterator iter; /* first: the caller holds a pointer to it */
	std::vector<void *> objs;
	size_t next;
};

static ao2_header *header_of(void *obj)
{
	return reinterpret_cast<ao2_header *>(static_cast<char *>(obj) - sizeof(ao2_header));
}

/* The header of obj when obj came from __ao2_alloc and is alive, else NULL (logged). */
static ao2_header *checked_header(void *obj, const char *file, int line, const char *func)
{
	ao2_header *h;

	if (obj == nullptr) {
		return nullptr;
	}
	h = header_of(obj);
	if (h->magic != ao2_magic_live) {
		ozra_log(__OZRA_LOG_ERROR, file, line, func,
			"%p is not a live reference-counted object (magic %08x)\n", obj, h->magic);
		return nullptr;
	}
	return h;
}

void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options,
	const char *tag, const char *file, int line, const char *func)
{
	ao2_header *h;
	void *mem;

	(void)tag;

	if (data_size > SIZE_MAX - sizeof(ao2_header)) {
		ozra_host_log_alloc_failure(data_size, file, line, func);
		return nullptr;
	}
	if (ozra_host_alloc_should_fail()) {
		ozra_host_log_alloc_failure(data_size, file, line, func);
		return nullptr;
	}

	mem = calloc(1, sizeof(ao2_header) + data_size);
	if (mem == nullptr) {
		ozra_host_log_alloc_failure(data_size, file, line, func);
		return nullptr;
	}

	h = new (mem) ao2_header;
	h->magic = ao2_magic_live;
	h->options = options;
	h->ref.store(1, std::memory_order_relaxed);
	h->destructor = destructor_fn;
	h->data_size = data_size;
	ozra_host_live_adjust(1);
	return static_cast<char *>(mem) + sizeof(ao2_header);
}

static void object_destroy(ao2_header *h, void *obj)
{
	if (h->destructor != nullptr) {
		h->destructor(obj);
	}
	h->magic = ao2_magic_dead;
	h->~ao2_header();
	free(h);
	ozra_host_live_adjust(-1);
}

int __ao2_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *func)
{
	ao2_header *h;
	int before;

	(void)tag;

	h = checked_header(obj, file, line, func);
	if (h == nullptr) {
		return -1;
	}
	if (delta == 0) {
		return h->ref.load(std::memory_order_relaxed);
	}

	before = h->ref.fetch_add(delta, std::memory_order_acq_rel);
	if (before + delta == 0) {
		object_destroy(h, obj);
	} else if (before + delta < 0) {
		ozra_log(__OZRA_LOG_ERROR, file, line, func,
			"Reference count of %p went below zero (%d)\n", obj, before + delta);
	}
	return before;
}

void __ao2_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *func)
{
	if (obj == nullptr) {
		return;
	}
	__ao2_ref(obj, -1, tag, file, line, func);
}

/* ---- containers ---- */

namespace {

/* Holds a container's lock for a scope, unless the container or the call says not to. */
class ContainerGuard {
public:
	ContainerGuard(ao2_container *c, int flags)
		: c_((c->nolock || (flags & OBJ_NOLOCK) != 0) ? nullptr : c)
	{
		if (c_ != nullptr) {
			pthread_mutex_lock(&c_->lock);
		}
	}
	~ContainerGuard()
	{
		if (c_ != nullptr) {
			pthread_mutex_unlock(&c_->lock);
		}
	}
	ContainerGuard(const ContainerGuard &) = delete;
	ContainerGuard &operator=(const ContainerGuard &) = delete;

private:
	ao2_container *c_;
};

} // namespace

static void container_destructor(void *obj)
{
	auto *c = static_cast<ao2_container *>(obj);

	/* Nobody else holds the container now: each object's reference goes with its node. */
	for (ao2_bucket &b : c->buckets) {
		ao2_node *n = b.head;

		b.head = nullptr;
		b.tail = nullptr;
		while (n != nullptr) {
			ao2_node *next = n->next;
			void *o = n->obj;

			delete n;
			__ao2_ref(o, -1, "container destroyed", OZRA_CALLER);
			n = next;
		}
	}
	c->count = 0;
	pthread_mutex_destroy(&c->lock);
	c->~ao2_container();
}

struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options,
	unsigned int container_options, unsigned int n_buckets, ao2_hash_fn *hash_fn,
	ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn, const char *tag, const char *file, int line,
	const char *func)
{
	pthread_mutexattr_t attr;
	ao2_container *c;
	void *mem;

	(void)container_options;

	if (n_buckets == 0) {
		n_buckets = 1;
	}

	mem = __ao2_alloc(sizeof(ao2_container), container_destructor, ao2_options, tag, file, line,
		func);
	if (mem == nullptr) {
		return nullptr;
	}

	c = new (mem) ao2_container;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&c->lock, &attr);
	pthread_mutexattr_destroy(&attr);
	c->nolock = (ao2_options & AO2_ALLOC_OPT_LOCK_MASK) == AO2_ALLOC_OPT_LOCK_NOLOCK;
	c->hash_fn = hash_fn;
	c->sort_fn = sort_fn;
	c->cmp_fn = cmp_fn;
	c->count = 0;
	try {
		c->buckets.resize(n_buckets);
	} catch (const std::bad_alloc &) {
		ozra_host_log_alloc_failure(n_buckets * sizeof(ao2_bucket), file, line, func);
		__ao2_ref(c, -1, tag, file, line, func);
		return nullptr;
	}
	return c;
}

/* The bucket a search by object or key looks in, or -1 when the pass visits every bucket. */
static long search_bucket(const ao2_container *c, const void *arg, int flags)
{
	int search = flags & OBJ_SEARCH_MASK;

	if (c->hash_fn == nullptr || c->buckets.size() == 1) {
		return -1;
	}
	if (search != OBJ_SEARCH_OBJECT && search != OBJ_SEARCH_KEY) {
		return -1;
	}
	if (search == OBJ_SEARCH_OBJECT && arg == nullptr) {
		return -1;
	}
	return static_cast<long>(static_cast<unsigned int>(c->hash_fn(arg, search))
		% c->buckets.size());
}

static void node_remove(ao2_container *c, ao2_node *n)
{
	ao2_bucket &b = c->buckets[n->bucket];

	if (n->prev != nullptr) {
		n->prev->next = n->next;
	} else {
		b.head = n->next;
	}
	if (n->next != nullptr) {
		n->next->prev = n->prev;
	} else {
		b.tail = n->prev;
	}
	c->count--;
	delete n;
}

int __ao2_link(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
	int line, const char *func)
{
	ao2_node *n;
	unsigned int bucket = 0;

	if (c == nullptr || checked_header(c, file, line, func) == nullptr) {
		return 0;
	}
	if (checked_header(obj, file, line, func) == nullptr) {
		return 0;
	}

	n = new (std::nothrow) ao2_node;
	if (n == nullptr) {
		ozra_host_log_alloc_failure(sizeof(*n), file, line, func);
		return 0;
	}
	if (c->hash_fn != nullptr) {
		bucket = static_cast<unsigned int>(c->hash_fn(obj, OBJ_SEARCH_OBJECT)) % c->buckets.size();
	}

	__ao2_ref(obj, +1, tag, file, line, func);
	n->obj = obj;
	n->next = nullptr;
	n->bucket = bucket;

	ContainerGuard guard(c, flags);
	ao2_bucket &b = c->buckets[bucket];
	n->prev = b.tail;
	if (b.tail != nullptr) {
		b.tail->next = n;
	} else {
		b.head = n;
	}
	b.tail = n;
	c->count++;
	return 1;
}

void *__ao2_unlink(struct ao2_container *c, void *obj, int flags, const char *tag,
	const char *file, int line, const char *func)
{
	bool found = false;

	if (c == nullptr || obj == nullptr || checked_header(c, file, line, func) == nullptr) {
		return nullptr;
	}

	{
		ContainerGuard guard(c, flags);

		/*
		 * The object's own bucket first, where linking put it; the other buckets only when
		 * it is not there (a key that changed since the link), so that unlinking from a big
		 * table costs one bucket.
		 */
		size_t first = 0;
		if (c->hash_fn != nullptr) {
			first = static_cast<unsigned int>(c->hash_fn(obj, OBJ_SEARCH_OBJECT)) % c->buckets.size();
		}
		for (size_t k = 0; k < c->buckets.size() && !found; k++) {
			ao2_bucket &b = c->buckets[(first + k) % c->buckets.size()];

			for (ao2_node *n = b.head; n != nullptr; n = n->next) {
				if (n->obj == obj) {
					node_remove(c, n);
					found = true;
					break;
				}
			}
		}
	}

	if (found) {
		__ao2_ref(obj, -1, tag, file, line, func);
	}
	return nullptr;
}

/*
 * One pass over the container: offers objects to cb (NULL matches all) and
 * collects the matches into *matched. With OBJ_UNLINK the matches leave the
 * container and their references move into *matched; otherwise a reference
 * is added for each. Without OBJ_MULTIPLE the pass ends at the first match.
 * Runs under the container's lock (taken by the caller).
 */
static void container_pass(ao2_container *c, int flags, ao2_callback_fn *cb, void *arg,
	std::vector<void *> *matched, const char *tag, const char *file, int line, const char *func)
{
	long only = search_bucket(c, arg, flags);
	size_t first = only >= 0 ? static_cast<size_t>(only) : 0;
	size_t last = only >= 0 ? static_cast<size_t>(only) + 1 : c->buckets.size();

	for (size_t i = first; i < last; i++) {
		ao2_node *n = c->buckets[i].head;

		while (n != nullptr) {
			ao2_node *next = n->next;
			int r = cb != nullptr ? cb(n->obj, arg, flags) : CMP_MATCH;

			if ((r & CMP_MATCH) != 0) {
				try {
					matched->push_back(n->obj);
				} catch (const std::bad_alloc &) {
					ozra_host_log_alloc_failure(sizeof(void *), file, line, func);
					return;
				}
				if ((flags & OBJ_UNLINK) != 0) {
					node_remove(c, n);
				} else {
					__ao2_ref(matched->back(), +1, tag, file, line, func);
				}
				if ((flags & OBJ_MULTIPLE) == 0) {
					return;
				}
			}
			if ((r & CMP_STOP) != 0) {
				return;
			}
			n = next;
		}
	}
}

void *__ao2_find(struct ao2_container *c, const void *arg, int flags, const char *tag,
	const char *file, int line, const char *func)
{
	std::vector<void *> matched;

	if (c == nullptr || checked_header(c, file, line, func) == nullptr) {
		return nullptr;
	}

	flags &= ~OBJ_MULTIPLE;
	{
		ContainerGuard guard(c, flags);
		container_pass(c, flags, c->cmp_fn, const_cast<void *>(arg), &matched, tag, file, line,
			func);
	}
	if (matched.empty()) {
		return nullptr;
	}
	if ((flags & OBJ_NODATA) != 0) {
		__ao2_ref(matched.front(), -1, tag, file, line, func);
		return nullptr;
	}
	return matched.front();
}

void *__ao2_callback(struct ao2_container *c, int flags, ao2_callback_fn *cb_fn, void *arg,
	const char *tag, const char *file, int line, const char *func)
{
	ao2_multi_iterator *it = nullptr;
	std::vector<void *> matched;

	if (c == nullptr || checked_header(c, file, line, func) == nullptr) {
		return nullptr;
	}

	/* The iterator comes first, so that a failed allocation unlinks nothing. */
	if ((flags & OBJ_MULTIPLE) != 0 && (flags & OBJ_NODATA) == 0) {
		if (ozra_host_alloc_should_fail()) {
			ozra_host_log_alloc_failure(sizeof(*it), file, line, func);
			return nullptr;
		}
		it = new (std::nothrow) ao2_multi_iterator;
		if (it == nullptr) {
			ozra_host_log_alloc_failure(sizeof(*it), file, line, func);
			return nullptr;
		}
		ozra_host_live_adjust(1);
	}

	{
		ContainerGuard guard(c, flags);
		container_pass(c, flags, cb_fn, arg, &matched, tag, file, line, func);
	}

	if ((flags & OBJ_NODATA) != 0 || (matched.empty() && it != nullptr)) {
		for (void *o : matched) {
			__ao2_ref(o, -1, tag, file, line, func);
		}
		if (it != nullptr) {
			delete it;
			ozra_host_live_adjust(-1);
		}
		return nullptr;
	}
	if (it == nullptr) {
		return matched.empty() ? nullptr : matched.front();
	}

	__ao2_ref(c, +1, tag, file, line, func);
	it->iter.c = c;
	it->iter.last_node = nullptr;
	it->iter.complete = 0;
	it->iter.flags = ao2_iterator_marker;
	it->objs = std::move(matched);
	it->next = 0;
	return &it->iter;
}

static ao2_multi_iterator *multi_iterator_of(struct ao2_iterator *iter)
{
	if (iter == nullptr || iter->flags != ao2_iterator_marker) {
		return nullptr;
	}
	return reinterpret_cast<ao2_multi_iterator *>(iter);
}

void *__ao2_iterator_next(struct ao2_iterator *iter, const char *tag, const char *file, int line,
	const char *func)
{
	ao2_multi_iterator *it = multi_iterator_of(iter);
	void *obj;

	if (it == nullptr) {
		if (iter != nullptr) {
			ozra_log(__OZRA_LOG_ERROR, file, line, func, "%p is not a host iterator\n",
				static_cast<void *>(iter));
		}
		return nullptr;
	}
	if (it->next >= it->objs.size()) {
		it->iter.complete = 1;
		return nullptr;
	}

	obj = it->objs[it->next++];
	__ao2_ref(obj, +1, tag, file, line, func);
	return obj;
}

void ao2_iterator_destroy(struct ao2_iterator *iter)
{
	ao2_multi_iterator *it = multi_iterator_of(iter);

	if (it == nullptr) {
		if (iter != nullptr) {
			ozra_log(OZRA_LOG_ERROR, "%p is not a host iterator\n", static_cast<void *>(iter));
		}
		return;
	}

	for (void *o : it->objs) {
		__ao2_ref(o, -1, "iterator destroyed", OZRA_CALLER);
	}
	__ao2_cleanup_debug(it->iter.c, "iterator destroyed", OZRA_CALLER);
	it->iter.flags = 0;
	delete it;
	ozra_host_live_adjust(-1);
}

int ao2_container_count(struct ao2_container *c)
{
	if (c == nullptr || checked_header(c, OZRA_CALLER) == nullptr) {
		return 0;
	}

	ContainerGuard guard(c, 0);
	return c->count;
}
