// kmsg_device_test.cpp: kernel device names to disks and devids, over the scripted libudev.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_udev.h"
#include "tovad_kmsg_device.h"

namespace
{

using namespace tovad;

// Each case resolves one kernel name against the scripted udev devices, then checks the result,
// every field of the KmsgDevice and that no udev device is left alive.
TEST(KmsgDevice, NameToDiskAndTheMonitorsDevid)
{
    // The partition's sysfs path is built under this disk's path, which makes sdb its parent, so
    // sdb1's disk_devid is expected to come from sdb.
    const std::string sdb = "/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sdb";
    // Clears devices and counters left by other tests, so the devices_live check below starts from
    // zero.
    fake_udev::reset();
    fake_udev::set_present({
        {std::nullopt, "/dev/sdb", sdb, "disk", {{"ID_BUS", "ata"}, {"ID_SERIAL", "WDC_X"}}, {}},
        {std::nullopt, "/dev/sdb1", sdb + "/sdb1", "partition",
         {{"ID_BUS", "ata"}, {"ID_SERIAL", "WDC_X"}, {"ID_PART_ENTRY_NUMBER", "1"}}, {}},
        {std::nullopt, "/dev/dm-0", "/devices/virtual/block/dm-0", "disk",
         {{"DM_UUID", "LVM-abc"}}, {}},
        {std::nullopt, "/dev/loop0", "/devices/virtual/block/loop0", "disk", {}, {}},
        // Names that udev could hold but that no kernel line may make us look up.
        {std::nullopt, "/dev/x", "/devices/virtual/block/.hidden", "disk", {{"ID_BUS", "x"}}, {}},
    });
    // Where the result is not found, the expected strings are empty: the resolver must clear the
    // fields, not leave them as they were.
    struct Case {
        const char *name;
        KmsgResolve result;
        const char *disk, *node, *devid, *disk_devid;
        bool partition;
    };
    using R = KmsgResolve;
    // The last seven names must be refused before any lookup, since udev holds a ".hidden" device
    // that a lookup would find; "sdz" is a valid name with no device.
    const std::vector<Case> cases = {
        {"sdb1", R::found, "sdb", "/dev/sdb", "ata-WDC_X-part1", "ata-WDC_X", true},
        {"sdb", R::found, "sdb", "/dev/sdb", "ata-WDC_X", "ata-WDC_X", false},
        {"dm-0", R::found, "dm-0", "/dev/dm-0", "dm-uuid-LVM-abc", "dm-uuid-LVM-abc", false},
        {"loop0", R::found, "loop0", "/dev/loop0", "", "", false},  // no devid source
        {"sdz", R::no_device, "", "", "", "", false},
        {".hidden", R::bad_name, "", "", "", "", false},
        {"..", R::bad_name, "", "", "", "", false},
        {"../sdb", R::bad_name, "", "", "", "", false},
        {"sdb/sdb1", R::bad_name, "", "", "", "", false},
        {"", R::bad_name, "", "", "", "", false},
        {"sdb\n", R::bad_name, "", "", "", "", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", R::bad_name, "", "", "", "", false},
    };
    KmsgDeviceResolver resolver;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KmsgDevice d;
        // A non-empty devid going in shows that every path, failing ones included, overwrites it.
        d.devid = "stale";
        std::string error;
        ASSERT_EQ(resolver.resolve(c.name, d, error), c.result) << error;
        // An error message is expected exactly when the result is not found.
        EXPECT_EQ(error.empty(), c.result == R::found) << error;
        EXPECT_EQ(d.disk, c.disk);
        EXPECT_EQ(d.node, c.node);
        EXPECT_EQ(d.devid, c.devid);
        EXPECT_EQ(d.disk_devid, c.disk_devid);
        EXPECT_EQ(d.partition, c.partition);
        // The device and its lent parent are released on every path.
        EXPECT_EQ(fake_udev::counters().devices_live, 0);
    }
}

}  // namespace
