// devices.cpp: block devices through libudev, judged by the disk monitor's own rules and given
// the devid the monitor would give them.
#include "devices.h"

#include <libudev.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nvlist_owner.h"
#include "tova_pool_walk.h"
#include "tovad_udev_devices.h"
#include "tovad_udev_watch.h"

namespace tovactl
{

namespace
{

using tovad::udev_owned;

// A missing property comes back as "", so callers test empty() rather than null; the serial
// fallback below depends on this.
std::string property(struct udev_device *dev, const char *key)
{
    const char *value = udev_device_get_property_value(dev, key);
    return value != nullptr ? value : "";
}

// Used twice: to pick the by-id links out of all of a device's devlinks, and to build the exact
// link a devid would have.
constexpr std::string_view kById = "/dev/disk/by-id/";

// The by-id link udev made for the devid, or failing that the first by-id link by name.
std::string by_id_link(struct udev_device *dev, const std::string &devid)
{
    std::vector<std::string> links;
    struct udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(dev))
    {
        const char *name = udev_list_entry_get_name(entry);
        if (name != nullptr && std::string_view(name).starts_with(kById))
            links.emplace_back(name);
    }
    if (links.empty())
        return {};
    // With devid "abc", the link "/dev/disk/by-id/abc" wins only if udev listed that exact link.
    // Otherwise the lexicographically smallest by-id link is returned, so the answer does not
    // depend on udev's list order. An empty devid always takes the fallback.
    std::string mine = std::string(kById) + devid;
    if (!devid.empty() && std::find(links.begin(), links.end(), mine) != links.end())
        return mine;
    // links is non-empty here, so min_element never returns end().
    return *std::min_element(links.begin(), links.end());
}

Device describe(struct udev_device *dev)
{
    Device d;
    auto text = [](const char *s) { return s != nullptr ? std::string(s) : std::string(); };
    d.syspath = text(udev_device_get_syspath(dev));
    d.node = text(udev_device_get_devnode(dev));
    d.devtype = text(udev_device_get_devtype(dev));
    // The monitor's own payload: its devid, physical path and size are what it would report.
    tova::unique_nvlist payload(tovad_disk_event_payload(dev));
    // Without a payload, devid and phys_path stay empty and size stays unset. The rule and the
    // udev properties are still filled in below.
    if (payload) {
        d.devid = tova::lookup_string(payload.get(), "devid");
        d.phys_path = tova::lookup_string(payload.get(), "phys_path");
        uint64_t size = 0;
        if (nvlist_lookup_uint64(payload.get(), "dev_size", &size) == 0)
            d.size = size;
    }
    // The rule is kept as the raw value; ignored_because turns it into text for display.
    d.rule = tovad_disk_event_rules(dev, nullptr);
    d.by_id = by_id_link(dev, d.devid);
    d.model = property(dev, "ID_MODEL");
    d.serial = property(dev, "ID_SERIAL_SHORT");
    // ID_SERIAL_SHORT is preferred, and the full ID_SERIAL is used only when the short one is
    // absent or empty.
    if (d.serial.empty())
        d.serial = property(dev, "ID_SERIAL");
    d.fs_type = property(dev, "ID_FS_TYPE");
    return d;
}

// Every block device (disks and partitions, or disks only), in the order udev lists them.
bool enumerate(bool disks_only, std::vector<Device> &out, std::string &error)
{
    bool listed = tovad::each_block_device(
        [&](const char *, struct udev_device *dev) {
            // With disks_only, a device whose devtype is null is skipped along with partitions.
            // Without it, every listed device is kept.
            const char *type = udev_device_get_devtype(dev);
            if (!disks_only || (type != nullptr && std::string_view(type) == "disk"))
                out.push_back(describe(dev));
        },
        error);
    // The message from each_block_device is kept as the tail of a fuller one, and the call's own
    // false result is passed on.
    if (!listed)
        error = "cannot list the block devices through udev: " + error;
    return listed;
}

}  // namespace

std::string ignored_because(const Device &device)
{
    // In-use devices name the filesystem udev saw (ID_FS_TYPE). Every other rule uses the
    // monitor's own text, and callers take an empty result to mean the device is reported.
    if (device.rule == TOVAD_DISK_IN_USE)
        return "in use by " + device.fs_type;
    return tovad_disk_event_rule_text(device.rule);
}

bool whole_disks(std::vector<Device> &out, std::string &error)
{
    // enumerate appends, so out is cleared first to leave only this call's disks. Sorting by node
    // then gives a stable order, e.g. /dev/sda before /dev/sdb.
    out.clear();
    if (!enumerate(true, out, error))
        return false;
    std::sort(out.begin(), out.end(),
              [](const Device &a, const Device &b) { return a.node < b.node; });
    return true;
}

bool find_device(std::string_view what, Device &out, std::string &error)
{
    std::string name(what);
    // Anything starting with "/" is a path. stat follows symlinks, so a by-id link resolves to its
    // device number st_rdev, which udev is then asked about.
    if (name.starts_with("/")) {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0) {
            error = name + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISBLK(st.st_mode)) {
            error = name + ": not a block device";
            return false;
        }
        udev_owned<struct udev> udev(udev_new());
        // A failed udev_new ends in the same "knows no block device major:minor" error as an
        // unknown device number.
        udev_owned<struct udev_device> dev(
            udev ? udev_device_new_from_devnum(udev.get(), 'b', st.st_rdev) : nullptr);
        if (!dev) {
            error = name + ": udev knows no block device " + std::to_string(major(st.st_rdev)) +
                    ":" + std::to_string(minor(st.st_rdev));
            return false;
        }
        out = describe(dev.get());
        return true;
    }
    // Any other text is taken as a devid and matched against disks and partitions alike. The first
    // match in udev's order wins, and devices without a devid never match.
    std::vector<Device> all;
    if (!enumerate(false, all, error))
        return false;
    for (auto &device : all) {
        if (!device.devid.empty() && device.devid == name) {
            out = std::move(device);
            return true;
        }
    }
    error = name + ": no block device has this devid, and it is not a path (give /dev/... for "
                   "a device node or a by-id link)";
    return false;
}

std::string udev_note()
{
    // Only the existence of the control path is checked, not whether udev answers on it.
    if (::access(tovad::kUdevControl, F_OK) == 0)
        return {};
    return std::string("udev is not running (") + tovad::kUdevControl +
           " is missing): without its database no device has a devid";
}

std::multimap<std::string, PoolLeaf> leaves_by_devid(libtova_handle_t *pools)
{
    // A multimap, because the same devid can be named by leaves of more than one pool. Leaves with
    // no devid are skipped, and a guid that cannot be looked up stays 0.
    std::multimap<std::string, PoolLeaf> out;
    tova::each_leaf(pools, [&](nvlist_handle config, nvlist_handle leaf) {
        std::string devid = tova::lookup_string(leaf, "devid");
        if (devid.empty())
            return;
        PoolLeaf place;
        place.pool = tova::lookup_string(config, "name");
        (void)nvlist_lookup_uint64(config, "pool_guid", &place.pool_guid);
        (void)nvlist_lookup_uint64(leaf, "guid", &place.vdev_guid);
        out.emplace(std::move(devid), std::move(place));
    });
    return out;
}

}  // namespace tovactl
