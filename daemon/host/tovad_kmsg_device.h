/* tovad_kmsg_device.h: the device a kernel error line names, as the disk-event monitor knows it.
 *
 * The kernel names a device by its kernel name ("sdb", "sdd1", "nvme0n1p2", "dm-0"); pools and
 * the monitor's events name it by devid.  The resolver goes from the one to the other through
 * udev, the same properties and the same derivation (tova_device_get_devid) as the monitor, so
 * an error and a removal of one disk carry one devid. */
#ifndef TOVAD_KMSG_DEVICE_H
#define TOVAD_KMSG_DEVICE_H

#include <memory>
#include <string>
#include <string_view>

struct udev;

namespace tovad
{

struct KmsgDevice {
    std::string name;       /* the kernel name asked for */
    bool partition = false; /* `name` is a partition of `disk` */
    std::string disk;       /* the whole disk's kernel name (`name` itself for a disk) */
    std::string node;       /* the whole disk's node, "/dev/sdb"; empty when udev has none */
    /* The devid the monitor gives the named device ("...-part1" for a partition), and the one it
     * gives the whole disk; empty where the device has none (no bus and serial, wwn or
     * device-mapper uuid: a loop device, or a machine without udev's database). */
    std::string devid;
    std::string disk_devid;
};

enum class KmsgResolve : uint8_t {
    found,     /* even without a devid: see KmsgDevice */
    bad_name,  /* not a name the kernel could have printed; never looked up */
    no_device, /* no block device of that name (gone already, or never there) */
    no_udev,   /* udev cannot be asked */
};

/* Keeps one udev context for its lookups; one thread at a time. */
class KmsgDeviceResolver
{
   public:
    KmsgDeviceResolver();
    ~KmsgDeviceResolver();
    KmsgDeviceResolver(const KmsgDeviceResolver &) = delete;
    KmsgDeviceResolver &operator=(const KmsgDeviceResolver &) = delete;

    /* Fills `out` (cleared first) for `name`; anything but found comes with `error`. */
    KmsgResolve resolve(std::string_view name, KmsgDevice &out, std::string &error);

   private:
    struct udev *udev_ = nullptr;
};

}  // namespace tovad

#endif
