/*
 * The device runner: one device instance driven through its interface table.
 *
 * init() calls the table's init with the category and the object id, both
 * owned here and kept alive until destroy. start() runs the table's start on
 * a new thread with the host's frame callback; what init and that thread log
 * names the device (DeviceLogScope). The frame callback counts every frame
 * (NULL frames too) and hands it to the frame handler. join() waits for start
 * to return; destroy() is refused while start still runs.
 *
 * An instance's phase (DevicePhase) is its one state: the runner moves it
 * on at init, start, stop and when start returns, under the instance's
 * lock, and everything else (the runner's own checks, the program's view of
 * its devices) reads it from there.
 *
 * A device counts the audit entries pushed with its object id from the
 * time it is made until it is destroyed, on its counters (DeviceCounters,
 * shared by the instances of one device when the caller wants): an entry pushed on the device's
 * thread is counted there directly; one pushed on another thread (or with
 * an object id that two live devices share) is counted on every live device
 * with that object id, found in the list of live devices.
 *
 * The thread shares the runner's state through a shared pointer, so a
 * Device destroyed while its start refuses to return (a device that ignores
 * stop) does not pull the state from under the thread: the destructor asks
 * it to stop, waits a bounded time, and otherwise leaves the thread to
 * destroy the instance itself when start finally returns.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host_api.h"
#include "internal.h"

static const std::chrono::milliseconds device_destructor_wait{10000};

static std::atomic<int> running_devices{0};

int ozra_host_running_devices()
{
	return running_devices.load();
}

namespace ozra_host {

struct DeviceShared {
	ozra_device_interface *iface = nullptr;
	CategoryPtr cfg;
	std::string objid;
	void *impl = nullptr;
	bool destroyed = false; /* destroy ran: impl is gone */
	FrameHandler handler;

	std::shared_ptr<DeviceCounters> counts;
	std::atomic<bool> handler_threw{false}; /* the frame handler's failure was logged */
	std::atomic<bool> objid_shared{false};  /* another live device has had this object id */

	std::mutex lock;
	std::condition_variable cond;   /* start returned */
	DevicePhase phase = DevicePhase::made;
	bool orphaned = false; /* the Device went away while start ran */
	int start_result = 0;
};

struct Device::State {
	std::shared_ptr<DeviceShared> shared;
	std::thread thread;
};

/* The devices made and not yet destroyed (the Device objects, not their threads). */
static std::mutex live_lock;
static std::vector<DeviceShared *> live_devices;

/* The device whose operation runs on this thread, or NULL. */
static thread_local DeviceShared *tl_device = nullptr;

/* This thread runs one of the device's operations while it lives. */
class device_scope {
public:
	explicit device_scope(DeviceShared *s) : saved_(tl_device) { tl_device = s; }
	~device_scope() { tl_device = saved_; }
	device_scope(const device_scope &) = delete;
	device_scope &operator=(const device_scope &) = delete;

private:
	DeviceShared *saved_;
};

static void live_add(DeviceShared *s)
{
	std::lock_guard<std::mutex> guard(live_lock);

	for (DeviceShared *other : live_devices) {
		if (other->objid == s->objid) {
			other->objid_shared = true;
			s->objid_shared = true;
		}
	}
	live_devices.push_back(s);
}

static void live_remove(DeviceShared *s)
{
	std::lock_guard<std::mutex> guard(live_lock);

	live_devices.erase(std::remove(live_devices.begin(), live_devices.end(), s), live_devices.end());
}

} // namespace ozra_host

void ozra_host_count_device_event(const std::string &objid)
{
	using namespace ozra_host;
	DeviceShared *own = tl_device;

	if (own != nullptr && !own->objid_shared.load(std::memory_order_relaxed) && own->objid == objid) {
		own->counts->events.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	std::lock_guard<std::mutex> guard(live_lock);
	for (DeviceShared *s : live_devices) {
		if (s->objid == objid) {
			s->counts->events.fetch_add(1, std::memory_order_relaxed);
		}
	}
}

namespace ozra_host {

/* The frame callback handed to start: hint is the runner's DeviceShared. */
static void device_process_frame(ozra_frame *frame, void *hint)
{
	auto *s = static_cast<DeviceShared *>(hint);

	s->counts->frames.fetch_add(1, std::memory_order_relaxed);
	if (frame == nullptr) {
		s->counts->null_frames.fetch_add(1, std::memory_order_relaxed);
	}
	if (!s->handler) {
		return;
	}
	/* The caller is the plug-in's loop, built without exceptions: nothing may unwind into it. */
	try {
		s->handler(frame);
	} catch (...) {
		if (!s->handler_threw.exchange(true)) {
			ozra_log(OZRA_LOG_ERROR, "Frame handler of device %s threw; its later failures are not logged\n",
				s->objid.c_str());
		}
	}
}

static void device_thread_main(std::shared_ptr<DeviceShared> s)
{
	ozra_host::DeviceLogScope log_scope(s->objid);
	int result;
	bool orphaned;

	{
		device_scope scope(s.get());
		result = s->iface->start(s->impl, device_process_frame, s.get());
	}

	{
		std::lock_guard<std::mutex> guard(s->lock);
		s->start_result = result;
		s->phase = s->phase == DevicePhase::stopping ? DevicePhase::stopped : DevicePhase::returned;
		orphaned = s->orphaned;
	}
	s->cond.notify_all();

	if (orphaned && s->iface->destroy != nullptr) {
		s->iface->destroy(s->impl);
		s->impl = nullptr;
		s->destroyed = true;
	}
	running_devices.fetch_sub(1);
}

Device::Device(ozra_device_interface *iface, CategoryPtr cfg, std::string objid,
	std::shared_ptr<DeviceCounters> counters)
	: state_(std::make_unique<State>())
{
	state_->shared = std::make_shared<DeviceShared>();
	state_->shared->iface = iface;
	state_->shared->cfg = std::move(cfg);
	state_->shared->objid = std::move(objid);
	state_->shared->counts = counters != nullptr ? std::move(counters)
						     : std::make_shared<DeviceCounters>();
	live_add(state_->shared.get());
}

Device::~Device()
{
	std::shared_ptr<DeviceShared> s = state_->shared;

	live_remove(s.get());

	if (started() && !returned()) {
		stop();
		if (!join(device_destructor_wait)) {
			std::lock_guard<std::mutex> guard(s->lock);

			if (s->phase != DevicePhase::returned && s->phase != DevicePhase::stopped) {
				ozra_log(OZRA_LOG_ERROR,
					"Device %s did not stop; its thread destroys it when start returns\n",
					s->objid.c_str());
				s->orphaned = true;
				state_->thread.detach();
				return;
			}
		}
	}
	if (state_->thread.joinable()) {
		state_->thread.join();
	}
	destroy();
}

int Device::init()
{
	std::shared_ptr<DeviceShared> s = state_->shared;
	int result;

	if (s->iface == nullptr || s->iface->init == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Device %s: interface has no init\n", s->objid.c_str());
		return -1;
	}
	if (phase() != DevicePhase::made) {
		ozra_log(OZRA_LOG_ERROR, "Device %s is already initialised\n", s->objid.c_str());
		return -1;
	}

	{
		DeviceLogScope scope(s->objid);

		result = s->iface->init(s->cfg.get(), s->objid.c_str(), &s->impl);
	}
	if (result == 0) {
		std::lock_guard<std::mutex> guard(s->lock);
		s->phase = DevicePhase::ready;
	} else {
		s->impl = nullptr;
	}
	return result;
}

int Device::start()
{
	std::shared_ptr<DeviceShared> s = state_->shared;

	if (phase() == DevicePhase::made || s->destroyed) {
		ozra_log(OZRA_LOG_ERROR, "Device %s cannot start: not initialised\n", s->objid.c_str());
		return -1;
	}
	if (s->iface->start == nullptr) {
		ozra_log(OZRA_LOG_ERROR, "Device %s cannot start: no start operation\n",
			s->objid.c_str());
		return -1;
	}
	{
		std::lock_guard<std::mutex> guard(s->lock);
		if (s->phase != DevicePhase::ready) {
			ozra_log(OZRA_LOG_ERROR, "Device %s is already started\n", s->objid.c_str());
			return -1;
		}
		s->phase = DevicePhase::running;
	}

	running_devices.fetch_add(1);
	try {
		state_->thread = std::thread(device_thread_main, s);
	} catch (const std::system_error &err) {
		running_devices.fetch_sub(1);
		ozra_log(OZRA_LOG_ERROR, "Device %s: cannot start a thread: %s\n", s->objid.c_str(),
			err.what());
		std::lock_guard<std::mutex> guard(s->lock);
		s->phase = DevicePhase::ready;
		return -1;
	}
	return 0;
}

void Device::stop()
{
	std::shared_ptr<DeviceShared> s = state_->shared;

	if (s->destroyed || s->iface->stop == nullptr) {
		return;
	}
	{
		std::lock_guard<std::mutex> guard(s->lock);

		if (s->phase == DevicePhase::made) {
			return;
		}
		if (s->phase == DevicePhase::running) {
			s->phase = DevicePhase::stopping;
		}
	}
	s->iface->stop(s->impl);
}

bool Device::join(std::chrono::milliseconds timeout)
{
	std::shared_ptr<DeviceShared> s = state_->shared;

	{
		std::unique_lock<std::mutex> guard(s->lock);
		if (s->phase == DevicePhase::made || s->phase == DevicePhase::ready) {
			return true;
		}
		if (!s->cond.wait_for(guard, timeout, [&s] {
			    return s->phase == DevicePhase::returned || s->phase == DevicePhase::stopped;
		    })) {
			return false;
		}
	}
	if (state_->thread.joinable()) {
		state_->thread.join();
	}
	return true;
}

void Device::destroy()
{
	std::shared_ptr<DeviceShared> s = state_->shared;

	if (phase() == DevicePhase::made || s->destroyed) {
		return;
	}
	if (started() && !returned()) {
		ozra_log(OZRA_LOG_ERROR, "Device %s: destroy refused while start runs\n",
			s->objid.c_str());
		return;
	}
	if (state_->thread.joinable()) {
		state_->thread.join();
	}
	if (s->iface->destroy != nullptr) {
		s->iface->destroy(s->impl);
	}
	s->impl = nullptr;
	s->destroyed = true;
	live_remove(s.get());
}

int Device::control_debug(bool on)
{
	std::shared_ptr<DeviceShared> s = state_->shared;
	ozra_device_debug_ctl dbg = {};
	ozra_device_ctl ctl = {};
	char *error = nullptr;
	int result;

	if (phase() == DevicePhase::made || s->destroyed || s->iface->control == nullptr) {
		return -1;
	}

	dbg.enabled = on ? 1 : 0;
	ctl.msg = OZRA_DEVICE_MSG_DEBUG;
	ctl.dbg = &dbg;
	result = s->iface->control(s->impl, &ctl, &error);
	if (error != nullptr) {
		ozra_log(OZRA_LOG_WARNING, "Device %s: control: %s\n", s->objid.c_str(), error);
		__ozra_free(error, OZRA_CALLER);
	}
	return result;
}

ozra_device_proto_stats Device::stats(ozra_stream_num stream)
{
	std::shared_ptr<DeviceShared> s = state_->shared;

	if (phase() == DevicePhase::made || s->destroyed || s->iface->stats == nullptr) {
		return ozra_device_proto_stats{};
	}
	return s->iface->stats(s->impl, stream);
}

void Device::set_frame_handler(FrameHandler handler)
{
	if (started()) {
		ozra_log(OZRA_LOG_ERROR, "Device %s: frame handler set after start; ignored\n",
			state_->shared->objid.c_str());
		return;
	}
	state_->shared->handler = std::move(handler);
}

DevicePhase Device::phase() const
{
	std::lock_guard<std::mutex> guard(state_->shared->lock);
	return state_->shared->phase;
}

bool Device::started() const
{
	DevicePhase p = phase();

	return p != DevicePhase::made && p != DevicePhase::ready;
}

bool Device::returned() const
{
	DevicePhase p = phase();

	return p == DevicePhase::returned || p == DevicePhase::stopped;
}

bool Device::destroyed() const
{
	return state_->shared->destroyed;
}

int Device::start_result() const
{
	std::lock_guard<std::mutex> guard(state_->shared->lock);
	return state_->shared->start_result;
}

uint64_t Device::frames() const
{
	return state_->shared->counts->frames.load();
}

uint64_t Device::null_frames() const
{
	return state_->shared->counts->null_frames.load();
}

uint64_t Device::events() const
{
	return state_->shared->counts->events.load();
}

const std::string &Device::objid() const
{
	return state_->shared->objid;
}

ozra_device_interface *Device::iface() const
{
	return state_->shared->iface;
}

ozra_category *Device::category() const
{
	return state_->shared->cfg.get();
}

void *Device::impl() const
{
	return state_->shared->impl;
}

} // namespace ozra_host
