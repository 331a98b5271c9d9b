// tovad_disk_rules.cpp: which block devices the disk monitor reports, and the payload it builds
// for one.  Pure reads of the udev device (no thread, no log), so that a tool which looks at
// devices itself (tovactl disks, the catch-up) judges them exactly as the monitor does.
#include <cstdint>
#include <memory>
#include <string_view>

#include "libtova.h"
#include "nvlist.h"
#include "nvlist_owner.h"
#include "tovad_disk_event.h"
#include "tovad_disk_event_internal.h"

namespace
{

using tovad_disk::equals;
using tovad_disk::has_property;
using tovad_disk::parse_decimal;

// The ID_FS_TYPE value that marks a pool member; any other non-empty filesystem type makes the
// device in use.
constexpr std::string_view member_fs_type = "tova_member";
// 64 MiB in 512-byte sectors; anything smaller cannot hold a pool member.
constexpr unsigned long long min_sectors = 131072;

// Adds the key only when the property exists and its leading digits give a nonzero number, so a
// missing, non-numeric or "0" value leaves the key out rather than storing a zero guid.
void add_guid(nvlist_handle list, struct udev_device *dev, const char *property, const char *key)
{
    const char *text = udev_device_get_property_value(dev, property);
    if (text == nullptr)
        return;
    if (uint64_t guid = parse_decimal(text); guid != 0)
        nvlist_add_uint64(list, key, guid);
}

// Each key is added only when the device can supply it; an empty handle comes back only when the
// list itself cannot be made.
tova::unique_nvlist build_payload(struct udev_device *dev)
{
    tova::unique_nvlist list = tova::make_nvlist();
    if (!list)
        return list;
    nvlist_handle raw = list.get();

    // One stack buffer, reused: nvlist_add_string copies.
    char buffer[TOVAD_DEVID_SIZE];
    if (tova_device_get_devid(dev, buffer, sizeof buffer) == 0) {
        // Keeps the string terminated even if the helper filled all 128 bytes, which cuts it to
        // 127 characters.
        buffer[sizeof buffer - 1] = '\0';
        nvlist_add_string(raw, "devid", buffer);
    }
    if (tova_device_get_physical(dev, buffer, sizeof buffer) == 0) {
        buffer[sizeof buffer - 1] = '\0';
        nvlist_add_string(raw, "phys_path", buffer);
    }
    if (const char *devnode = udev_device_get_devnode(dev))
        nvlist_add_string(raw, "dev_name", devnode);
    if (const char *devpath = udev_device_get_devpath(dev))
        nvlist_add_string(raw, "path", devpath);
    // A partition counts as a slice by its devtype, and so does any device carrying a
    // partition-entry number.
    if (equals(udev_device_get_devtype(dev), "partition") ||
        has_property(dev, "ID_PART_ENTRY_NUMBER"))
        nvlist_add_boolean(raw, "is_slice");
    if (const char *size = udev_device_get_sysattr_value(dev, "size"))
        nvlist_add_uint64(raw, "dev_size", static_cast<uint64_t>(parse_decimal(size)) << 9);
    add_guid(raw, dev, "ID_FS_UUID", "pool_guid");
    add_guid(raw, dev, "ID_FS_UUID_SUB", "vdev_guid");
    return list;
}

}  // namespace

extern "C" tovad_disk_rule_t tovad_disk_event_rules(struct udev_device *dev, int *member)
{
    // Cleared first so that every early return, including in-use and a null device, leaves it at
    // 0.
    if (member != nullptr)
        *member = 0;
    if (dev == nullptr)
        return TOVAD_DISK_NO_DEVID_SOURCE;

    bool is_member = false;
    const char *fs_type = udev_device_get_property_value(dev, "ID_FS_TYPE");
    // An empty ID_FS_TYPE is treated like a missing one: no filesystem.
    if (fs_type != nullptr && *fs_type != '\0') {
        if (!equals(fs_type, member_fs_type))
            return TOVAD_DISK_IN_USE;
        is_member = true;
    }
    // Set before the later rules, so a pool member dropped as partitioned or too small still
    // reports 1.
    if (member != nullptr)
        *member = is_member ? 1 : 0;

    // A whole disk with a partition table is reported through its partitions.
    const char *part_table = udev_device_get_property_value(dev, "ID_PART_TABLE_TYPE");
    if (equals(udev_device_get_property_value(dev, "DEVTYPE"), "disk") && part_table != nullptr &&
        *part_table != '\0')
        return TOVAD_DISK_PARTITIONED;

    // The partition entry's own size wins over sysfs; with neither, the size rule is skipped.
    // "100000" or non-numeric text (0) gives TOO_SMALL.
    const char *sectors = udev_device_get_property_value(dev, "ID_PART_ENTRY_SIZE");
    if (sectors == nullptr)
        sectors = udev_device_get_sysattr_value(dev, "size");
    if (sectors != nullptr && parse_decimal(sectors) < min_sectors)
        return TOVAD_DISK_TOO_SMALL;

    // Pool members pass without ID_BUS or DM_UUID.
    if (!is_member && !has_property(dev, "ID_BUS") && !has_property(dev, "DM_UUID"))
        return TOVAD_DISK_NO_DEVID_SOURCE;
    return TOVAD_DISK_ACCEPTED;
}

extern "C" const char *tovad_disk_event_rule_text(tovad_disk_rule_t rule)
{
    switch (rule) {
    case TOVAD_DISK_ACCEPTED:
        return "";
    case TOVAD_DISK_IN_USE:
        return "in use by another filesystem";
    case TOVAD_DISK_PARTITIONED:
        return "has a partition table (its partitions are reported instead)";
    case TOVAD_DISK_TOO_SMALL:
        return "smaller than 64 MiB";
    case TOVAD_DISK_NO_DEVID_SOURCE:
        return "no devid source (neither ID_BUS nor DM_UUID, and not a pool member)";
    }
    // Reached only for a value outside the enum, such as a cast integer.
    return "unknown rule";
}

extern "C" nvlist_handle tovad_disk_event_payload(struct udev_device *dev)
{
    // Ownership passes to the caller; a null device returns null without allocating.
    return dev != nullptr ? build_payload(dev).release() : nullptr;
}
