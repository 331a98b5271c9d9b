// fake_udev.cpp: the scripted libudev behind fake_udev.h.
#include "fake_udev.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>

struct udev {
    int refs = 1;
};

struct udev_monitor {
    int refs = 1;
    struct udev *owner = nullptr;
    int read_fd = -1;
    int write_fd = -1;
};

struct udev_device {
    int refs = 1;
    fake_udev::Device data;
};

namespace
{

struct Failure {
    int error;
};
using Receive = std::variant<fake_udev::Device, Failure>;

std::mutex g_lock;
std::condition_variable g_changed;
std::deque<Receive> g_queue;
fake_udev::Counters g_counters;
int g_fail_udev_new;
int g_fail_monitor_new;
int g_fail_enable;
struct udev_monitor *g_monitor;
bool g_waiting_in_receive;

const char *opt(const std::optional<std::string> &s)
{
    return s ? s->c_str() : nullptr;
}

const char *lookup(const std::map<std::string, std::string> &map, const char *key)
{
    if (key == nullptr)
        return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.c_str();
}

// Wakes a receiver blocked in read(2) on the monitor descriptor.
void kick()
{
    if (g_monitor != nullptr && g_monitor->write_fd >= 0) {
        char byte = 1;
        while (write(g_monitor->write_fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

void push(Receive r)
{
    std::lock_guard guard(g_lock);
    g_queue.push_back(std::move(r));
    kick();
    g_changed.notify_all();
}

}  // namespace

namespace fake_udev
{

void reset()
{
    std::lock_guard guard(g_lock);
    g_queue.clear();
    g_counters = {};
    g_fail_udev_new = g_fail_monitor_new = g_fail_enable = 0;
    g_waiting_in_receive = false;
}

void push_device(const Device &device)
{
    push(device);
}

void push_failure(int error)
{
    push(Failure{error});
}

void fail_udev_new(int error)
{
    std::lock_guard guard(g_lock);
    g_fail_udev_new = error;
}

void fail_monitor_new(int error)
{
    std::lock_guard guard(g_lock);
    g_fail_monitor_new = error;
}

void fail_enable_receiving(int error)
{
    std::lock_guard guard(g_lock);
    g_fail_enable = error;
}

void wait_until_idle()
{
    std::unique_lock guard(g_lock);
    g_changed.wait(guard, [] { return g_queue.empty() && g_waiting_in_receive; });
}

Counters counters()
{
    std::lock_guard guard(g_lock);
    return g_counters;
}

int monitor_fd()
{
    std::lock_guard guard(g_lock);
    return g_monitor != nullptr ? g_monitor->read_fd : -1;
}

struct udev_device *make_device(const Device &device)
{
    auto dev = std::make_unique<udev_device>();
    dev->data = device;
    std::lock_guard guard(g_lock);
    g_counters.devices_live++;
    return dev.release();
}

}  // namespace fake_udev

extern "C" {

struct udev *udev_new(void)
{
    std::lock_guard guard(g_lock);
    if (g_fail_udev_new != 0) {
        errno = std::exchange(g_fail_udev_new, 0);
        return nullptr;
    }
    g_counters.contexts_live++;
    return std::make_unique<udev>().release();
}

struct udev *udev_unref(struct udev *u)
{
    if (u == nullptr)
        return nullptr;
    std::lock_guard guard(g_lock);
    if (--u->refs == 0) {
        g_counters.contexts_live--;
        std::unique_ptr<udev> owned(u);
    }
    return nullptr;
}

struct udev_monitor *udev_monitor_new_from_netlink(struct udev *u, const char *name)
{
    std::lock_guard guard(g_lock);
    if (g_fail_monitor_new != 0) {
        errno = std::exchange(g_fail_monitor_new, 0);
        return nullptr;
    }
    if (u == nullptr || name == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return nullptr;
    // The real monitor socket is non-blocking; O_APPEND shows whether other flags survive.
    fcntl(fds[0], F_SETFL, O_NONBLOCK | O_APPEND);
    auto mon = std::make_unique<udev_monitor>();
    mon->owner = u;
    u->refs++;
    mon->read_fd = fds[0];
    mon->write_fd = fds[1];
    g_monitor = mon.get();
    g_counters.monitors_live++;
    g_counters.monitor_name = name;
    // Receives scripted before the monitor existed must still wake it.
    for (size_t i = 0; i < g_queue.size(); i++)
        kick();
    return mon.release();
}

struct udev_monitor *udev_monitor_unref(struct udev_monitor *mon)
{
    if (mon == nullptr)
        return nullptr;
    struct udev *owner = nullptr;
    {
        std::lock_guard guard(g_lock);
        if (--mon->refs != 0)
            return nullptr;
        g_counters.monitors_live--;
        if (g_monitor == mon)
            g_monitor = nullptr;
        close(mon->read_fd);
        close(mon->write_fd);
        owner = mon->owner;
        std::unique_ptr<udev_monitor> owned(mon);
    }
    udev_unref(owner);
    return nullptr;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor *mon, const char *subsystem,
                                                    const char *devtype)
{
    if (mon == nullptr || subsystem == nullptr)
        return -EINVAL;
    std::lock_guard guard(g_lock);
    g_counters.filters.emplace_back(subsystem, devtype != nullptr ? devtype : "");
    return 0;
}

int udev_monitor_enable_receiving(struct udev_monitor *mon)
{
    if (mon == nullptr)
        return -EINVAL;
    std::lock_guard guard(g_lock);
    if (g_fail_enable != 0)
        return -std::exchange(g_fail_enable, 0);
    g_counters.receiving_enabled = true;
    return 0;
}

int udev_monitor_get_fd(struct udev_monitor *mon)
{
    return mon != nullptr ? mon->read_fd : -EINVAL;
}

struct udev_device *udev_monitor_receive_device(struct udev_monitor *mon)
{
    if (mon == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    {
        std::lock_guard guard(g_lock);
        g_counters.receive_calls++;
        g_waiting_in_receive = g_queue.empty();
        g_changed.notify_all();
    }
    // One byte per scripted receive; read(2) is where a cancel lands.
    char byte;
    ssize_t n = read(mon->read_fd, &byte, 1);
    if (n < 0)
        return nullptr;  // errno from read: EAGAIN on a non-blocking descriptor

    std::lock_guard guard(g_lock);
    g_waiting_in_receive = false;
    if (g_queue.empty()) {
        errno = EAGAIN;
        return nullptr;
    }
    Receive next = std::move(g_queue.front());
    g_queue.pop_front();
    if (auto *failure = std::get_if<Failure>(&next)) {
        errno = failure->error;
        return nullptr;
    }
    auto dev = std::make_unique<udev_device>();
    dev->data = std::move(std::get<fake_udev::Device>(next));
    g_counters.devices_live++;
    g_counters.devices_received++;
    return dev.release();
}

struct udev_device *udev_device_ref(struct udev_device *dev)
{
    if (dev != nullptr) {
        std::lock_guard guard(g_lock);
        dev->refs++;
    }
    return dev;
}

struct udev_device *udev_device_unref(struct udev_device *dev)
{
    if (dev == nullptr)
        return nullptr;
    std::lock_guard guard(g_lock);
    if (--dev->refs == 0) {
        g_counters.devices_live--;
        std::unique_ptr<udev_device> owned(dev);
    }
    return nullptr;
}

const char *udev_device_get_property_value(struct udev_device *dev, const char *key)
{
    return dev != nullptr ? lookup(dev->data.properties, key) : nullptr;
}

const char *udev_device_get_sysattr_value(struct udev_device *dev, const char *sysattr)
{
    return dev != nullptr ? lookup(dev->data.sysattrs, sysattr) : nullptr;
}

const char *udev_device_get_action(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data.action) : nullptr;
}

const char *udev_device_get_devnode(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data.devnode) : nullptr;
}

const char *udev_device_get_devpath(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data.devpath) : nullptr;
}

const char *udev_device_get_devtype(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data.devtype) : nullptr;
}

}  // extern "C"
