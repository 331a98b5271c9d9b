// tovad_kmsg_device.cpp: a kernel device name resolved through udev to its disk and devids.
#include "tovad_kmsg_device.h"

#include "udev_owner.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>

#include "libtova.h"
#include "tovad_disk_event.h"
#include "tovad_kmsg.h"

namespace tovad
{

namespace
{

using udev_device_owned = tova::udev_owned<struct udev_device>;

std::string devid_of(struct udev_device *dev)
{
    char devid[TOVAD_DEVID_SIZE];
    if (tova_device_get_devid(dev, devid, sizeof devid) != 0)
        return {};
    return devid;
}

std::string text_or_empty(const char *s)
{
    return s != nullptr ? std::string(s) : std::string();
}

}  // namespace

KmsgDeviceResolver::KmsgDeviceResolver() = default;

KmsgDeviceResolver::~KmsgDeviceResolver()
{
    // The udev context is created on the first resolve, so a resolver that never resolved has none
    // to release.
    if (udev_ != nullptr)
        udev_unref(udev_);
}

KmsgResolve KmsgDeviceResolver::resolve(std::string_view name, KmsgDevice &out, std::string &error)
{
    // Cleared first, and cleared again on each failure after the name is stored, so that any
    // return other than found leaves `out` empty.
    out = KmsgDevice{};
    // The name reaches sysfs as a path component: nothing but a plain kernel name goes there.
    if (!kmsg_device_name_ok(name)) {
        error = "not a block device name";
        return KmsgResolve::bad_name;
    }
    // One context is created and then kept for later lookups. A failed creation is tried again on
    // the next call. An errno of zero is reported as ENOMEM, so the message still names a cause.
    if (udev_ == nullptr && (udev_ = udev_new()) == nullptr) {
        error = std::string("udev_new: ") + std::strerror(errno != 0 ? errno : ENOMEM);
        return KmsgResolve::no_udev;
    }
    out.name.assign(name);
    errno = 0;
    // The owner releases the device when this function returns. For a partition, `disk` is
    // borrowed from it, so `disk` must not outlive this call.
    udev_device_owned dev(
        udev_device_new_from_subsystem_sysname(udev_, "block", out.name.c_str()));
    if (!dev) {
        error = "no block device " + out.name;
        out = KmsgDevice{};
        return KmsgResolve::no_device;
    }
    const char *devtype = udev_device_get_devtype(dev.get());
    // Only the devtype "partition" marks a partition; a null devtype is handled as a whole disk.
    out.partition = devtype != nullptr && std::strcmp(devtype, "partition") == 0;
    // The parent is lent by its child and goes with it.
    struct udev_device *disk =
        out.partition ? udev_device_get_parent_with_subsystem_devtype(dev.get(), "block", "disk")
                      : dev.get();
    if (disk == nullptr) {
        error = "the partition " + out.name + " has no disk";
        out = KmsgDevice{};
        return KmsgResolve::no_device;
    }
    // For a disk, `disk` and `disk_devid` repeat `name` and `devid` without a second lookup. For
    // "sdd1", the disk is "sdd" and `disk_devid` is that disk's own devid.
    out.devid = devid_of(dev.get());
    out.disk = out.partition ? text_or_empty(udev_device_get_sysname(disk)) : out.name;
    out.node = text_or_empty(udev_device_get_devnode(disk));
    out.disk_devid = out.partition ? devid_of(disk) : out.devid;
    return KmsgResolve::found;
}

}  // namespace tovad
