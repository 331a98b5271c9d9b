// fake_udev.cpp: the scripted libudev behind fake_udev.h.
#include "fake_udev.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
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
    // Shared, read-only: an enumeration hands out the same device many times.
    std::shared_ptr<const fake_udev::Device> data;
};

struct udev_list_entry {
    std::string name;
    struct udev_list_entry *next = nullptr;
};

struct udev_enumerate {
    int refs = 1;
    struct udev *owner = nullptr;
    std::vector<std::string> subsystems;
    std::vector<udev_list_entry> entries;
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
std::unordered_map<std::string, std::shared_ptr<const fake_udev::Device>> g_present;  // by syspath
std::vector<std::string> g_present_order;
std::vector<std::string> g_enumerate_matches;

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
    g_present.clear();
    g_present_order.clear();
    g_enumerate_matches.clear();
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
    dev->data = std::make_shared<const fake_udev::Device>(device);
    std::lock_guard guard(g_lock);
    g_counters.devices_live++;
    return dev.release();
}

void set_present(const std::vector<Device> &devices)
{
    std::lock_guard guard(g_lock);
    g_present.clear();
    g_present_order.clear();
    for (const auto &device : devices) {
        std::string syspath = device.devpath ? "/sys" + *device.devpath
                                             : "/sys/devices/virtual/block/fake" +
                                                   std::to_string(g_present_order.size());
        if (g_present.emplace(syspath, std::make_shared<const Device>(device)).second)
            g_present_order.push_back(std::move(syspath));
    }
}

std::vector<std::string> enumerate_matches()
{
    std::lock_guard guard(g_lock);
    return g_enumerate_matches;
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
    dev->data =
        std::make_shared<const fake_udev::Device>(std::move(std::get<fake_udev::Device>(next)));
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
    return dev != nullptr ? lookup(dev->data->properties, key) : nullptr;
}

const char *udev_device_get_sysattr_value(struct udev_device *dev, const char *sysattr)
{
    return dev != nullptr ? lookup(dev->data->sysattrs, sysattr) : nullptr;
}

const char *udev_device_get_action(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data->action) : nullptr;
}

const char *udev_device_get_devnode(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data->devnode) : nullptr;
}

const char *udev_device_get_devpath(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data->devpath) : nullptr;
}

const char *udev_device_get_devtype(struct udev_device *dev)
{
    return dev != nullptr ? opt(dev->data->devtype) : nullptr;
}

struct udev_enumerate *udev_enumerate_new(struct udev *u)
{
    if (u == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto e = std::make_unique<udev_enumerate>();
    std::lock_guard guard(g_lock);
    u->refs++;
    e->owner = u;
    return e.release();
}

struct udev_enumerate *udev_enumerate_unref(struct udev_enumerate *e)
{
    if (e != nullptr && --e->refs == 0) {
        udev_unref(e->owner);
        std::unique_ptr<udev_enumerate> owned(e);
    }
    return nullptr;
}

int udev_enumerate_add_match_subsystem(struct udev_enumerate *e, const char *subsystem)
{
    if (e == nullptr || subsystem == nullptr)
        return -EINVAL;
    e->subsystems.emplace_back(subsystem);
    std::lock_guard guard(g_lock);
    g_enumerate_matches.emplace_back(subsystem);
    return 0;
}

// Every present device is a block device: a match on another subsystem finds nothing.
int udev_enumerate_scan_devices(struct udev_enumerate *e)
{
    if (e == nullptr)
        return -EINVAL;
    e->entries.clear();
    if (std::find(e->subsystems.begin(), e->subsystems.end(), "block") == e->subsystems.end())
        return 0;
    std::lock_guard guard(g_lock);
    e->entries.reserve(g_present_order.size());
    for (const auto &syspath : g_present_order)
        e->entries.push_back({syspath, nullptr});
    for (size_t i = 0; i + 1 < e->entries.size(); i++)
        e->entries[i].next = &e->entries[i + 1];
    return 0;
}

struct udev_list_entry *udev_enumerate_get_list_entry(struct udev_enumerate *e)
{
    return e != nullptr && !e->entries.empty() ? &e->entries.front() : nullptr;
}

struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *entry)
{
    return entry != nullptr ? entry->next : nullptr;
}

const char *udev_list_entry_get_name(struct udev_list_entry *entry)
{
    return entry != nullptr ? entry->name.c_str() : nullptr;
}

struct udev_device *udev_device_new_from_syspath(struct udev *u, const char *syspath)
{
    if (u == nullptr || syspath == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard guard(g_lock);
    auto it = g_present.find(syspath);
    if (it == g_present.end()) {
        errno = ENODEV;
        return nullptr;
    }
    auto dev = std::make_unique<udev_device>();
    dev->data = it->second;
    g_counters.devices_live++;
    return dev.release();
}

}  // extern "C"
