// pool_device.cpp: device ids, physical paths and underlying devices from udev and sysfs.
//
// Ids take the forms administrators see under /dev/disk/by-id, so that an id stored in a pool
// configuration can be matched against a device that udev reports later.
#include <dirent.h>
#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libtova.h"
#include "tova_fd.h"

namespace
{

// Assembles a NUL-terminated string in a caller's buffer; fails instead of cutting.
class bounded_writer
{
   public:
    explicit bounded_writer(std::span<char> out) : out_(out) {}

    bounded_writer &operator<<(std::string_view part)
    {
        if (ok_ && part.size() < out_.size() - used_) {
            memcpy(out_.data() + used_, part.data(), part.size());
            used_ += part.size();
        } else {
            ok_ = false;
        }
        return *this;
    }

    // 0 with the string terminated, or ENAMETOOLONG with the buffer left as an empty string.
    int finish()
    {
        if (out_.empty())
            return ENAMETOOLONG;
        if (!ok_) {
            out_[0] = '\0';
            return ENAMETOOLONG;
        }
        out_[used_] = '\0';
        return 0;
    }

   private:
    std::span<char> out_;
    size_t used_ = 0;
    bool ok_ = true;
};

// An empty property is as good as none: it cannot name a device.
std::string_view property(struct udev_device *dev, const char *key)
{
    const char *value = udev_device_get_property_value(dev, key);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

// On failure a usable buffer is left holding the empty string, never part of a value.
extern "C" int tova_device_get_devid(struct udev_device *device, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return EINVAL;
    buffer[0] = '\0';
    if (device == nullptr)
        return EINVAL;
    bounded_writer out({buffer, size});

    // A device-mapper uuid already tells partitions apart ("part1-...").
    if (auto uuid = property(device, "DM_UUID"); !uuid.empty()) {
        out << "dm-uuid-" << uuid;
        return out.finish();
    }

    auto bus = property(device, "ID_BUS");
    auto serial = property(device, "ID_SERIAL");
    auto wwn = property(device, "ID_WWN");
    if (!bus.empty() && !serial.empty())
        out << bus << "-" << serial;
    else if (!wwn.empty())
        out << "wwn-" << wwn;
    else
        return ENOENT;

    if (auto part = property(device, "ID_PART_ENTRY_NUMBER"); !part.empty())
        out << "-part" << part;
    return out.finish();
}

extern "C" int tova_device_get_physical(struct udev_device *device, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return EINVAL;
    buffer[0] = '\0';
    if (device == nullptr)
        return EINVAL;
    // An administrator's alias (vdev_id) is what the pool configuration names.
    auto path = property(device, "ID_VDEV");
    if (path.empty())
        path = property(device, "ID_PATH");
    if (path.empty())
        return ENOENT;
    bounded_writer out({buffer, size});
    out << path;
    return out.finish();
}

extern "C" char *tova_get_underlying_path(const char *devnode)
{
    if (devnode == nullptr || *devnode == '\0')
        return nullptr;

    // /dev/mapper/<name> is a link to /dev/dm-N; sysfs knows only the kernel name.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(devnode, nullptr), &free);
    std::string_view node = resolved ? resolved.get() : devnode;
    auto slash = node.rfind('/');
    std::string_view name = slash == std::string_view::npos ? node : node.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return nullptr;

    std::string slaves = "/sys/block/";
    slaves.append(name).append("/slaves");
    tova::unique_dir dir(opendir(slaves.c_str()));
    if (!dir)
        return nullptr;

    // readdir order is the filesystem's; the smallest name keeps the answer stable.
    std::string first;
    while (struct dirent *entry = readdir(dir.get())) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        if (first.empty() || entry_name < first)
            first = entry_name;
    }
    if (first.empty())
        return nullptr;

    std::string path = "/dev/" + first;
    return strdup(path.c_str());
}
