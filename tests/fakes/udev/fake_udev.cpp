// fake_udev.cpp: the scripted libudev behind fake_udev.h.
#include "fake_udev.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <variant>

#include "tovad_flat_index.h"

// A context with a reference count; every monitor and enumeration takes one reference on its owner
// and gives it back when freed.
struct udev {
    int refs = 1;
};

// Backed by a pipe: the caller polls and reads read_fd, and kick writes one byte to write_fd per
// scripted receive.
struct udev_monitor {
    int refs = 1;
    struct udev *owner = nullptr;
    int read_fd = -1;
    int write_fd = -1;
};

namespace
{

// A device as the double hands it out: every string in one buffer, and the property and
// attribute names as offsets beside it, so that a lookup reads a few adjacent cache lines rather
// than a tree of nodes.  On ten thousand devices the tree's scattered nodes, not the caller,
// would decide what a benchmark over this double measures.
class Packed
{
   public:
    // Sizes the buffer first so that the appends below never reallocate it; each string takes its
    // length plus a NUL, e.g. key "A" with value "bc" adds 1 + 1 + 2 + 1 = 5 bytes.
    explicit Packed(const fake_udev::Device &d)
    {
        size_t bytes = 0;
        for (const auto *map : {&d.properties, &d.sysattrs})
            for (const auto &[key, value] : *map)
                bytes += key.size() + value.size() + 2;
        for (const auto *s : {&d.action, &d.devnode, &d.devpath, &d.devtype})
            bytes += *s ? (*s)->size() + 1 : 0;
        text_.reserve(bytes);
        entries_.reserve(d.properties.size() + d.sysattrs.size());
        for (const auto &[key, value] : d.properties)
            entries_.push_back({add(key), static_cast<uint32_t>(key.size()), add(value)});
        // Where the properties end and the attributes begin, so property() and sysattr() search
        // separate halves of entries_.
        properties_ = entries_.size();
        for (const auto &[key, value] : d.sysattrs)
            entries_.push_back({add(key), static_cast<uint32_t>(key.size()), add(value)});
        // An absent optional gets kNone, which at() turns back into null rather than an empty
        // string.
        action_ = d.action ? add(*d.action) : kNone;
        devnode_ = d.devnode ? add(*d.devnode) : kNone;
        devpath_ = d.devpath ? add(*d.devpath) : kNone;
        devtype_ = d.devtype ? add(*d.devtype) : kNone;
    }

    const char *property(const char *key) const
    {
        // A linear scan over the properties only; the pointer returned points into text_ and lives
        // as long as this Packed.
        return find(std::span(entries_).first(properties_), key);
    }
    const char *sysattr(const char *key) const
    {
        return find(std::span(entries_).subspan(properties_), key);
    }
    const char *action() const { return at(action_); }
    const char *devnode() const { return at(devnode_); }
    const char *devpath() const { return at(devpath_); }
    const char *devtype() const { return at(devtype_); }
    // The last component of the devpath, as sysfs names the device.
    const char *sysname() const
    {
        // E.g. devpath /devices/x/sda1 gives sda1; a devpath with no slash is returned whole.
        const char *path = devpath();
        if (path == nullptr)
            return nullptr;
        const char *slash = strrchr(path, '/');
        return slash != nullptr ? slash + 1 : path;
    }

   private:
    // Marks an absent string; at() maps it to null.
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Entry {
        // Offsets into text_; key_size lets find compare a key without scanning for its NUL.
        uint32_t key, key_size, value;
    };

    uint32_t add(std::string_view s)
    {
        // The offset is taken before the append, so it points at the start of s; the NUL pushed
        // after it lets callers read the value as a C string.
        auto offset = static_cast<uint32_t>(text_.size());
        text_.append(s);
        text_.push_back('\0');
        return offset;
    }
    const char *at(uint32_t offset) const
    {
        return offset == kNone ? nullptr : text_.c_str() + offset;
    }
    const char *find(std::span<const Entry> entries, const char *key) const
    {
        if (key == nullptr)
            return nullptr;
        std::string_view wanted(key);
        for (const Entry &e : entries)
            if (std::string_view(text_.data() + e.key, e.key_size) == wanted)
                return text_.c_str() + e.value;
        return nullptr;
    }

    std::string text_;
    std::vector<Entry> entries_; /* the properties, then the attributes */
    size_t properties_ = 0;
    uint32_t action_ = kNone, devnode_ = kNone, devpath_ = kNone, devtype_ = kNone;
};

}  // namespace

// A device handle; udev_device_unref deletes it when refs reaches zero, and that also deletes any
// parent it lent out.
struct udev_device {
    int refs = 1;
    // Shared, read-only: an enumeration hands out the same device many times.
    std::shared_ptr<const Packed> data;
    // Lent to the caller by get_parent_with_subsystem_devtype, released with this device.
    std::unique_ptr<udev_device> parent;
};

// Entries sit side by side in their enumeration's vector and are chained through next once the
// vector is complete.
struct udev_list_entry {
    const char *name = nullptr; /* into the enumeration's own names */
    struct udev_list_entry *next = nullptr;
};

// Holds a reference on its owner context, given back in udev_enumerate_unref.
struct udev_enumerate {
    int refs = 1;
    struct udev *owner = nullptr;
    std::vector<std::string> subsystems;
    std::vector<udev_list_entry> entries;
    // The entries' names point into this string, so they stay valid until the next scan or until
    // the enumeration is freed.
    std::string names; /* every entry's name, one buffer for the whole scan */
};

namespace
{

// A scripted receive that fails and sets errno to this value.
struct Failure {
    int error;
};
using Receive = std::variant<fake_udev::Device, Failure>;

// Guards every global below; std::mutex is not recursive, so code holding it must not call a
// function that takes it, which is why udev_monitor_unref drops it before calling udev_unref.
std::mutex g_lock;
// Signalled when the queue or g_waiting_in_receive changes; wait_until_idle waits on it.
std::condition_variable g_changed;
std::deque<Receive> g_queue;
fake_udev::Counters g_counters;
int g_fail_udev_new;
int g_fail_monitor_new;
int g_fail_enable;
// The most recently created monitor, which kick writes to; cleared when that monitor is released.
struct udev_monitor *g_monitor;
// Set when a receive starts with an empty queue; cleared once its read returns.
bool g_waiting_in_receive;
// The present devices in the order an enumeration lists them (null: a repeated syspath), their
// syspaths in one buffer, and a flat index by syspath: a lookup makes no string and reads little
// memory, so that walking ten thousand devices costs about as much per device as walking ten and
// a benchmark over this double measures its caller.
std::vector<std::shared_ptr<const Packed>> g_present;
std::string g_present_names;
// Parallel to g_present: entry i is the offset and length of device i's syspath in
// g_present_names.
std::vector<std::pair<uint32_t, uint32_t>> g_present_spans; /* offset and size in the names */
struct PresentName {
    // Turns an index in g_present into its syspath, so the index stores only positions and reads
    // the names on demand.
    std::string_view operator()(uint32_t i) const
    {
        return std::string_view(g_present_names)
            .substr(g_present_spans[i].first, g_present_spans[i].second);
    }
};
tovad::FlatIndex<PresentName> g_present_index;
std::vector<std::string> g_enumerate_matches;

// Wakes a receiver blocked in read(2) on the monitor descriptor.
void kick()
{
    // With no monitor, nothing is written; udev_monitor_new_from_netlink later writes one byte per
    // receive already queued.
    if (g_monitor != nullptr && g_monitor->write_fd >= 0) {
        char byte = 1;
        // Retries only on EINTR; any other write error drops the byte.
        while (write(g_monitor->write_fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

void push(Receive r)
{
    std::lock_guard guard(g_lock);
    // The queue entry and the pipe byte are added under the same lock, so a receiver that wakes on
    // the byte finds the entry when it takes the lock.
    g_queue.push_back(std::move(r));
    kick();
    // Lets wait_until_idle check its condition again.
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
    // Emptied along with the names it reads through PresentName, so no lookup sees stale spans.
    g_present_index = {};
    g_present.clear();
    g_present_names.clear();
    g_present_spans.clear();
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
    // Waits until the queue is empty and a receiver is back in a receive; if no receive ever
    // starts, this never returns.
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
    // Not queued: the caller owns the handle, and it counts toward devices_live until
    // udev_device_unref.
    dev->data = std::make_shared<const Packed>(device);
    std::lock_guard guard(g_lock);
    g_counters.devices_live++;
    return dev.release();
}

void set_present(const std::vector<Device> &devices)
{
    std::lock_guard guard(g_lock);
    g_present.clear();
    g_present_names.clear();
    g_present_spans.clear();
    for (const auto &device : devices) {
        // E.g. devpath /devices/x/sda becomes /sys/devices/x/sda; a device at position 2 with no
        // devpath gets /sys/devices/virtual/block/fake2.
        std::string syspath =
            device.devpath ? "/sys" + *device.devpath
                           : "/sys/devices/virtual/block/fake" + std::to_string(g_present.size());
        g_present_spans.emplace_back(g_present_names.size(), syspath.size());
        // The NUL means a name pointer taken at a span's offset reads as a C string that ends with
        // its own syspath.
        g_present_names.append(syspath).push_back('\0');  // ends each name for the entries
        g_present.push_back(std::make_shared<const Packed>(device));
    }
    // Rebuilt with the device count and then filled; insert returns the position already stored
    // under an equal syspath, e.g. two devices with devpath /devices/a both give 0, so slot 1
    // becomes null.
    g_present_index = tovad::FlatIndex<PresentName>(g_present.size(), PresentName{});
    for (size_t i = 0; i < g_present.size(); i++)
        // A repeated syspath keeps the first device, as a directory can hold only one.
        if (g_present_index.insert(static_cast<uint32_t>(i)) != i)
            g_present[i] = nullptr;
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
        // Disarmed while it is reported, so only the next call fails.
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
        // The unique_ptr deletes the context when the block ends, while the lock is still held.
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
    // A failing pipe2 leaves its own errno for the caller.
    if (pipe2(fds, O_CLOEXEC) < 0)
        return nullptr;
    // The real monitor socket is non-blocking; O_APPEND shows whether other flags survive.
    fcntl(fds[0], F_SETFL, O_NONBLOCK | O_APPEND);
    auto mon = std::make_unique<udev_monitor>();
    mon->owner = u;
    // The monitor holds a reference on its context, given back in udev_monitor_unref.
    u->refs++;
    mon->read_fd = fds[0];
    mon->write_fd = fds[1];
    // A newer monitor takes over from an older one as the one that kick writes to.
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
        // The lock is held only for this block, because udev_unref below takes it again.
        std::lock_guard guard(g_lock);
        // Other references remain, so the pipe stays open and the owner keeps its reference.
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
    // Only recorded for the test: received devices are not checked against these filters.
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
        // Counted before any wait, including calls that go on to fail.
        g_counters.receive_calls++;
        // The receiver counts as idle only when it finds nothing queued, so wait_until_idle cannot
        // return while work is pending.
        g_waiting_in_receive = g_queue.empty();
        g_changed.notify_all();
    }
    // One byte per scripted receive; read(2) is where a cancel lands.
    char byte;
    // Read outside the lock so push can still add work; the read end starts non-blocking, so
    // unless the caller clears O_NONBLOCK an empty pipe gives -1 with EAGAIN.
    ssize_t n = read(mon->read_fd, &byte, 1);
    if (n < 0)
        return nullptr;  // errno from read: EAGAIN on a non-blocking descriptor

    std::lock_guard guard(g_lock);
    g_waiting_in_receive = false;
    // A byte with no entry, e.g. one left in the pipe after reset cleared the queue, is reported
    // as EAGAIN.
    if (g_queue.empty()) {
        errno = EAGAIN;
        return nullptr;
    }
    Receive next = std::move(g_queue.front());
    g_queue.pop_front();
    // A scripted failure uses up its byte and its entry, and reports its errno.
    if (auto *failure = std::get_if<Failure>(&next)) {
        errno = failure->error;
        return nullptr;
    }
    auto dev = std::make_unique<udev_device>();
    // Each received device gets its own packed copy, unlike present devices, whose packed data is
    // shared.
    dev->data = std::make_shared<const Packed>(std::get<fake_udev::Device>(next));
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
        // The unique_ptr deletes the device and any parent it lent; that parent was never counted
        // in devices_live.
        std::unique_ptr<udev_device> owned(dev);
    }
    return nullptr;
}

const char *udev_device_get_property_value(struct udev_device *dev, const char *key)
{
    // Each handle made here gets data when it is created, so only a null dev is checked.
    return dev != nullptr ? dev->data->property(key) : nullptr;
}

const char *udev_device_get_sysattr_value(struct udev_device *dev, const char *sysattr)
{
    return dev != nullptr ? dev->data->sysattr(sysattr) : nullptr;
}

const char *udev_device_get_action(struct udev_device *dev)
{
    return dev != nullptr ? dev->data->action() : nullptr;
}

const char *udev_device_get_devnode(struct udev_device *dev)
{
    return dev != nullptr ? dev->data->devnode() : nullptr;
}

const char *udev_device_get_devpath(struct udev_device *dev)
{
    return dev != nullptr ? dev->data->devpath() : nullptr;
}

const char *udev_device_get_devtype(struct udev_device *dev)
{
    return dev != nullptr ? dev->data->devtype() : nullptr;
}

struct udev_enumerate *udev_enumerate_new(struct udev *u)
{
    if (u == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto e = std::make_unique<udev_enumerate>();
    std::lock_guard guard(g_lock);
    // The enumeration holds a context reference, given back in udev_enumerate_unref.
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
    // Recorded in two places: the enumeration's own list, which decides what a scan finds, and the
    // global list that enumerate_matches returns.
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
    // Only an exact "block" match counts; entries were cleared above, so a scan without it lists
    // nothing, even after an earlier scan that found devices.
    if (std::find(e->subsystems.begin(), e->subsystems.end(), "block") == e->subsystems.end())
        return 0;
    std::lock_guard guard(g_lock);
    // The entries' own copy of the names, so that a new set of present devices leaves them be.
    e->names = g_present_names;
    e->entries.clear();
    e->entries.reserve(g_present.size());
    // Null slots, left by repeated syspaths, are skipped, so the list gives each syspath once, in
    // the order set_present was given.
    for (size_t i = 0; i < g_present.size(); i++)
        if (g_present[i] != nullptr)
            e->entries.push_back({e->names.c_str() + g_present_spans[i].first, nullptr});
    // Linked only after every push_back, when the vector can no longer move; the last entry's next
    // stays null and ends the list.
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
    return entry != nullptr ? entry->name : nullptr;
}

struct udev_device *udev_device_new_from_syspath(struct udev *u, const char *syspath)
{
    if (u == nullptr || syspath == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard guard(g_lock);
    // The index finds the position of the device stored under exactly this syspath; the new handle
    // shares that device's packed data.
    uint32_t found = g_present_index.find(syspath);
    if (found == g_present_index.npos) {
        errno = ENODEV;
        return nullptr;
    }
    auto dev = std::make_unique<udev_device>();
    dev->data = g_present[found];
    g_counters.devices_live++;
    return dev.release();
}

// The present device whose sysfs name is `sysname`; only block devices are present.
struct udev_device *udev_device_new_from_subsystem_sysname(struct udev *u, const char *subsystem,
                                                           const char *sysname)
{
    if (u == nullptr || subsystem == nullptr || sysname == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::lock_guard guard(g_lock);
    // A linear scan rather than an index lookup: the first present device whose last devpath
    // component matches wins, and any subsystem other than block finds nothing.
    for (const auto &data : g_present) {
        const char *name = data != nullptr ? data->sysname() : nullptr;
        if (name != nullptr && strcmp(subsystem, "block") == 0 && strcmp(name, sysname) == 0) {
            auto dev = std::make_unique<udev_device>();
            dev->data = data;
            g_counters.devices_live++;
            return dev.release();
        }
    }
    errno = ENODEV;
    return nullptr;
}

const char *udev_device_get_sysname(struct udev_device *dev)
{
    return dev != nullptr ? dev->data->sysname() : nullptr;
}

// As sysfs nests a partition in its disk: the present device one directory up, if its type
// matches.
struct udev_device *udev_device_get_parent_with_subsystem_devtype(struct udev_device *dev,
                                                                  const char *subsystem,
                                                                  const char *devtype)
{
    if (dev == nullptr || subsystem == nullptr || strcmp(subsystem, "block") != 0)
        return nullptr;
    // Built once per device and returned from then on, whatever subsystem-matching devtype a later
    // call passes.
    if (dev->parent != nullptr)
        return dev->parent.get();
    std::string_view path = dev->data->devpath() != nullptr ? dev->data->devpath() : "";
    size_t slash = path.rfind('/');
    // No slash, or only a leading one as in /sda, leaves no directory above to look in.
    if (slash == std::string_view::npos || slash == 0)
        return nullptr;
    // E.g. devpath /devices/x/sda/sda1 looks up /sys/devices/x/sda.
    std::string syspath = "/sys" + std::string(path.substr(0, slash));
    std::lock_guard guard(g_lock);
    uint32_t found = g_present_index.find(syspath);
    if (found == g_present_index.npos)
        return nullptr;
    const char *type = g_present[found]->devtype();
    // A null devtype accepts a parent of any type; otherwise the parent must have exactly that
    // type.
    if (devtype != nullptr && (type == nullptr || strcmp(type, devtype) != 0))
        return nullptr;
    // Owned by dev and not counted in devices_live; it is freed when dev is freed.
    dev->parent = std::make_unique<udev_device>();
    dev->parent->data = g_present[found];
    return dev->parent.get();
}

}  // extern "C"
