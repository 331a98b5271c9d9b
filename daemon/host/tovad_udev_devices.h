/* tovad_udev_devices.h: the block devices udev knows, one at a time, for the catch-up and for
 * tovactl. */
#ifndef TOVAD_UDEV_DEVICES_H
#define TOVAD_UDEV_DEVICES_H

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "udev_owner.h"

namespace tovad
{

using tova::udev_owned;

/* Calls visit(syspath, device) for every block device, disks and partitions, in udev's order;
 * the device is lent for the call, and one that left meanwhile is passed over.  False with
 * `error` when udev cannot list them. */
template <typename Visit>
bool each_block_device(Visit &&visit, std::string &error)
{
    udev_owned<struct udev> udev(udev_new());
    if (!udev) {
        error = std::string("udev_new: ") + std::strerror(errno != 0 ? errno : ENOMEM);
        return false;
    }
    udev_owned<struct udev_enumerate> scan(udev_enumerate_new(udev.get()));
    if (!scan) {
        error = std::string("udev_enumerate_new: ") + std::strerror(errno != 0 ? errno : ENOMEM);
        return false;
    }
    int r = udev_enumerate_add_match_subsystem(scan.get(), "block");
    if (r >= 0)
        r = udev_enumerate_scan_devices(scan.get());
    if (r < 0) {
        error = std::string("udev_enumerate_scan_devices: ") + std::strerror(-r);
        return false;
    }
    struct udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get()))
    {
        const char *syspath = udev_list_entry_get_name(entry);
        udev_owned<struct udev_device> dev(
            syspath != nullptr ? udev_device_new_from_syspath(udev.get(), syspath) : nullptr);
        if (dev)
            visit(syspath, dev.get());
    }
    return true;
}

}  // namespace tovad

#endif
