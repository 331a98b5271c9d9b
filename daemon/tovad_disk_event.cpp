// tovad_disk_event.cpp: watches block devices through udev and posts classified device events.
//
// One monitor thread owns everything it touches per event (the received device, the payload
// list, the underlying-path string). It sleeps in the blocking udev receive, the only place
// where cancellation is enabled, so tovad_disk_event_fini's cancel can never land while one of
// those is held or while tova_agent_post_event holds the agent queue lock. The module
// variables are written by init before the thread starts and read by fini after the cancel.
#include "tovad_disk_event.h"

#include <fcntl.h>
#include <libudev.h>
#include <pthread.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "libtova.h"
#include "nvlist_owner.h"
#include "tova_agents.h"
#include "tovad_disk_event_internal.h"
#include "tovad_escape.h"
#include "tovad_log.h"
#include "udev_owner.h"

namespace
{

using tovad_disk::equals;
using tovad_disk::has_property;

struct udev *g_udev;
struct udev_monitor *g_mon;
pthread_t g_mon_tid;
bool g_mon_running;
tovad_disk_event_listener_t g_listener;

using device_ptr = tova::udev_owned<struct udev_device>;

struct free_deleter {
    void operator()(char *p) const { free(p); }
};
using cstring_ptr = std::unique_ptr<char, free_deleter>;

// Device properties are whatever udev was told, so they are escaped before they reach the
// log; and printf's "%s" must never see a null pointer.
tovad::log_escaped printable(const char *s)
{
    return tovad::log_escaped(s != nullptr ? s : "(null)");
}

struct event_kind {
    const char *event_class;
    const char *subclass;
};

// Rule C1: a multipath map that gained a path reports an add, one that lost its last path a
// removal. Undecided otherwise.
const char *multipath_change_class(struct udev_device *dev)
{
    if (!has_property(dev, "DM_UUID") || !has_property(dev, "MPATH_SBIN_PATH"))
        return nullptr;
    const char *devnode = udev_device_get_devnode(dev);
    cstring_ptr underlying(tova_get_underlying_path(devnode));
    if (devnode != nullptr && underlying && strcmp(devnode, underlying.get()) != 0)
        return "EC_dev_add";
    if (equals(udev_device_get_property_value(dev, "DM_NR_VALID_PATHS"), "0"))
        return "EC_dev_remove";
    return nullptr;
}

// Applies the classification rules in order; false drops the event.
bool classify(struct udev_device *dev, event_kind &kind)
{
    switch (tovad_disk_event_rules(dev, nullptr)) {
    case TOVAD_DISK_ACCEPTED:
        break;
    case TOVAD_DISK_IN_USE:
        tovad_log_msg(LOG_INFO, "tovad_udev_monitor: skip %s (in use by %s)",
                      printable(udev_device_get_devnode(dev)).c_str(),
                      printable(udev_device_get_property_value(dev, "ID_FS_TYPE")).c_str());
        return false;
    case TOVAD_DISK_PARTITIONED:
    case TOVAD_DISK_TOO_SMALL:
        return false;
    case TOVAD_DISK_NO_DEVID_SOURCE:
        tovad_log_msg(LOG_INFO, "tovad_udev_monitor: %s no devid source",
                      printable(udev_device_get_devnode(dev)).c_str());
        return false;
    }

    const char *action = udev_device_get_action(dev);
    if (equals(action, "add")) {
        kind = {"EC_dev_add", "disk"};
    } else if (equals(action, "remove")) {
        kind = {"EC_dev_remove", "disk"};
    } else if (equals(action, "change")) {
        if (const char *c1 = multipath_change_class(dev))
            kind = {c1, "disk"};
        else if (has_property(dev, "ID_VDEV") &&
                 equals(udev_device_get_property_value(dev, "ID_MODEL"), "scsi_debug"))
            kind = {"EC_dev_add", "disk"};
        else
            kind = {"EC_dev_status", "dev_dle"};
    } else {
        tovad_log_msg(LOG_WARNING, "tovad_udev_monitor: %s unknown", printable(action).c_str());
        return false;
    }
    return true;
}

void log_event(const event_kind &kind, nvlist_handle list)
{
    tovad_log_msg(LOG_INFO, "tovad_disk_event:");
    tovad_log_msg(LOG_INFO, "\tclass: %s", kind.event_class);
    tovad_log_msg(LOG_INFO, "\tsubclass: %s", kind.subclass);
    for (const char *key : {"dev_name", "path", "devid", "phys_path"}) {
        const char *value = nullptr;
        if (nvlist_lookup_string(list, key, &value) == 0 && value != nullptr)
            tovad_log_msg(LOG_INFO, "\t%s: %s", key, printable(value).c_str());
    }
    for (const char *key : {"dev_size", "pool_guid", "vdev_guid"}) {
        uint64_t value = 0;
        if (nvlist_lookup_uint64(list, key, &value) == 0)
            tovad_log_msg(LOG_INFO, "\t%s: %llu", key, static_cast<unsigned long long>(value));
    }
}

void handle_device(device_ptr dev)
{
    event_kind kind{};
    if (!classify(dev.get(), kind))
        return;

    tova::unique_nvlist list(tovad_disk_event_payload(dev.get()));
    if (!list)
        return;
    // Without either the agents cannot tell which vdev the event is about.
    if (!nvlist_exists(list.get(), "devid") && !nvlist_exists(list.get(), "vdev_guid"))
        return;

    log_event(kind, list.get());
    tova_agent_post_event(kind.event_class, kind.subclass, list.get());
    if (g_listener != nullptr)
        g_listener(kind.event_class, kind.subclass, list.get());
}

#if defined(__SANITIZE_ADDRESS__)
// Cancellation unwinds the thread's frames (the receive's among them) without the epilogues that
// clear their redzones, so ASan would take what runs on this stack afterwards, the thread's exit
// included, for an overflow.  The guard's destructor runs only on that unwinding (the loop never
// ends) and clears the thread's whole stack.  Not __asan_handle_no_return: its own call to
// sigaltstack writes into those very redzones.
struct unwound_stack {
    ~unwound_stack()
    {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0)
            return;
        void *stack = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &stack, &size) == 0)
            ASAN_UNPOISON_MEMORY_REGION(stack, size);
        pthread_attr_destroy(&attr);
    }
};
#endif

// Not noexcept: cancellation unwinds through here (and must, to end the thread).
void *tovad_udev_monitor(void *arg)
{
    auto *mon = static_cast<struct udev_monitor *>(arg);
#if defined(__SANITIZE_ADDRESS__)
    unwound_stack guard;
#endif

    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    tovad_log_msg(LOG_INFO, "Waiting for new udev disk events...");

    for (;;) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        struct udev_device *received = udev_monitor_receive_device(mon);
        int error = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);

        if (received == nullptr) {
            tovad_log_msg(LOG_WARNING, "tovad_udev_monitor: receive device error %d", error);
            continue;
        }
        handle_device(device_ptr(received));
    }
    return nullptr;
}

bool init_failed(const char *what, int error)
{
    tovad_log_msg(LOG_WARNING, "tovad_disk_event_init: %s failed: %s", what, strerror(error));
    return false;
}

// Everything before the thread starts; on failure the caller's guards release what was made.
bool setup_monitor(struct udev_monitor *mon)
{
    int r = udev_monitor_filter_add_match_subsystem_devtype(mon, "block", "disk");
    if (r < 0)
        return init_failed("udev_monitor_filter_add_match_subsystem_devtype", -r);
    r = udev_monitor_filter_add_match_subsystem_devtype(mon, "block", "partition");
    if (r < 0)
        return init_failed("udev_monitor_filter_add_match_subsystem_devtype", -r);
    r = udev_monitor_enable_receiving(mon);
    if (r < 0)
        return init_failed("udev_monitor_enable_receiving", -r);

    // The thread must sleep in the receive, not spin on EAGAIN.
    int fd = udev_monitor_get_fd(mon);
    if (fd < 0)
        return init_failed("udev_monitor_get_fd", -fd);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return init_failed("fcntl F_GETFL", errno);
    if ((flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return init_failed("fcntl F_SETFL", errno);
    return true;
}

}  // namespace

extern "C" void tovad_disk_event_set_listener(tovad_disk_event_listener_t listener)
{
    g_listener = listener;
}

extern "C" int tovad_disk_event_init(void)
{
    if (g_mon_running) {
        tovad_log_msg(LOG_WARNING, "tovad_disk_event_init: already running");
        return -1;
    }

    tova::udev_owned<struct udev> udev(udev_new());
    if (!udev) {
        tovad_log_msg(LOG_WARNING, "udev_new failed (%d)", errno);
        return -1;
    }
    tova::udev_owned<struct udev_monitor> mon(udev_monitor_new_from_netlink(udev.get(), "udev"));
    if (!mon) {
        tovad_log_msg(LOG_WARNING,
                      "tovad_disk_event_init: udev_monitor_new_from_netlink failed (%d)", errno);
        return -1;
    }
    if (!setup_monitor(mon.get()))
        return -1;

    if (pthread_create(&g_mon_tid, nullptr, tovad_udev_monitor, mon.get()) != 0) {
        mon.reset();
        udev.reset();
        tovad_log_msg(LOG_WARNING, "pthread_create failed");
        return -1;
    }
    g_udev = udev.release();
    g_mon = mon.release();
    g_mon_running = true;
    tovad_log_msg(LOG_INFO, "tovad_disk_event_init");
    return 0;
}

extern "C" void tovad_disk_event_fini(void)
{
    if (!g_mon_running)
        return;
    pthread_cancel(g_mon_tid);
    pthread_join(g_mon_tid, nullptr);
    g_mon_running = false;

    udev_monitor_unref(g_mon);
    g_mon = nullptr;
    udev_unref(g_udev);
    g_udev = nullptr;
    tovad_log_msg(LOG_INFO, "tovad_disk_event_fini");
}
