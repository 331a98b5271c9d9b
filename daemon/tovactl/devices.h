// devices.h: the block devices udev knows, each as the disk monitor sees it (its devid, its
// rules), for tovactl disks and pool create; and which pool leaf names a devid.
#ifndef TOVACTL_DEVICES_H
#define TOVACTL_DEVICES_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libtova.h"
#include "tovad_disk_event.h"

namespace tovactl
{

struct Device {
    std::string syspath, node, devtype;   // devtype "disk" or "partition"
    std::string devid, by_id, phys_path;  // empty when there is none
    std::string model, serial, fs_type;
    std::optional<uint64_t> size;  // bytes
    tovad_disk_rule_t rule = TOVAD_DISK_ACCEPTED;
};

// Why the disk monitor passes the device over, or "" when it reports it.
std::string ignored_because(const Device &device);

// Every whole disk, by node; false with `error` when udev cannot list them.
bool whole_disks(std::vector<Device> &out, std::string &error);

// The disk or partition that `what` names: a device node, a path that leads to one (a by-id
// link), or a devid.  False with `error` saying what was wrong.
bool find_device(std::string_view what, Device &out, std::string &error);

// Said when udev does not run, so that a device without a devid is not taken for one that has
// none to give; empty while it runs.
std::string udev_note();

// A leaf of a loaded pool.
struct PoolLeaf {
    std::string pool;
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
};
// The leaves of every pool of the handle, by devid (leaves without one left out).
std::multimap<std::string, PoolLeaf> leaves_by_devid(libtova_handle_t *pools);

}  // namespace tovactl

#endif
