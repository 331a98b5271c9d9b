// pool_device_test.cpp: device ids, physical paths and underlying devices.
#include <gtest/gtest.h>
#include <libudev.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "fake_udev.h"
#include "libtova.h"
#include "namespace_child.h"
#include "udev_owner.h"

namespace
{

using Properties = std::map<std::string, std::string>;

using Getter = int (*)(struct udev_device *, char *, size_t);

// The value the getter writes, or nullopt when it reports none; checks the bytes past the
// buffer it was given stay untouched.
std::optional<std::string> get(Getter getter, const Properties &props, size_t size = 128)
{
    fake_udev::Device d;
    d.properties = props;
    tova::udev_owned<struct udev_device> dev(fake_udev::make_device(d));
    std::string buffer(size + 8, '#');
    int r = getter(dev.get(), buffer.data(), size);
    EXPECT_EQ(buffer.substr(size), std::string(8, '#')) << "wrote past the buffer";
    if (r != 0) {
        // Never a cut value: whatever is left must not pass for one.
        if (size > 0) {
            EXPECT_EQ(buffer[0], '\0');
        }
        return std::nullopt;
    }
    EXPECT_NE(buffer.find('\0'), std::string::npos);
    return std::string(buffer.c_str());
}

TEST(PoolDevice, DevidForms)
{
    EXPECT_EQ(get(tova_device_get_devid, {{"ID_BUS", "ata"}, {"ID_SERIAL", "WDC_WD40_WX11"}}),
              "ata-WDC_WD40_WX11");
    EXPECT_EQ(get(tova_device_get_devid, {{"ID_BUS", "scsi"},
                                          {"ID_SERIAL", "35000c500a1b2c3d4"},
                                          {"ID_PART_ENTRY_NUMBER", "3"}}),
              "scsi-35000c500a1b2c3d4-part3");
    // The device-mapper uuid wins and names partitions itself.
    EXPECT_EQ(get(tova_device_get_devid, {{"DM_UUID", "part1-mpath-3600a0b8"},
                                          {"ID_BUS", "scsi"},
                                          {"ID_SERIAL", "x"},
                                          {"ID_PART_ENTRY_NUMBER", "1"}}),
              "dm-uuid-part1-mpath-3600a0b8");
    // Without a serial the world-wide name still identifies the disk.
    EXPECT_EQ(get(tova_device_get_devid, {{"ID_BUS", "ata"}, {"ID_WWN", "0x5000c500a1b2c3d4"}}),
              "wwn-0x5000c500a1b2c3d4");

    // No form applies.
    EXPECT_EQ(get(tova_device_get_devid, {}), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, {{"ID_BUS", "ata"}}), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, {{"ID_SERIAL", "lonely"}}), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, {{"ID_BUS", ""}, {"ID_SERIAL", "s"}}), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, {{"DM_UUID", ""}}), std::nullopt);
}

TEST(PoolDevice, DevidNeverCut)
{
    const Properties props = {{"ID_BUS", "usb"}, {"ID_SERIAL", "Kingston_1234"}};
    const std::string id = "usb-Kingston_1234";
    EXPECT_EQ(get(tova_device_get_devid, props, id.size() + 1), id);
    EXPECT_EQ(get(tova_device_get_devid, props, id.size()), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, props, 1), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, props, 0), std::nullopt);

    // A suffix that would overflow fails the whole id.
    Properties part = props;
    part["ID_PART_ENTRY_NUMBER"] = "12";
    EXPECT_EQ(get(tova_device_get_devid, part, id.size() + 7), std::nullopt);
    EXPECT_EQ(get(tova_device_get_devid, part, id.size() + 8), id + "-part12");

    // The monitor's 128-byte buffer against a serial of 120 characters.
    Properties longer = {{"ID_BUS", "nvme"}, {"ID_SERIAL", std::string(120, 'S')}};
    EXPECT_EQ(get(tova_device_get_devid, longer), "nvme-" + std::string(120, 'S'));
    longer["ID_SERIAL"] = std::string(123, 'S');
    EXPECT_EQ(get(tova_device_get_devid, longer), std::nullopt);

    char buffer[16];
    EXPECT_NE(tova_device_get_devid(nullptr, buffer, sizeof buffer), 0);
}

TEST(PoolDevice, PhysicalPath)
{
    EXPECT_EQ(get(tova_device_get_physical, {{"ID_PATH", "pci-0000:00:1f.2-ata-1"}}),
              "pci-0000:00:1f.2-ata-1");
    EXPECT_EQ(get(tova_device_get_physical,
                  {{"ID_PATH", "pci-0000:00:1f.2-ata-1"}, {"ID_VDEV", "enc0-slot7"}}),
              "enc0-slot7");
    EXPECT_EQ(get(tova_device_get_physical, {{"ID_PATH", "p"}, {"ID_VDEV", ""}}), "p");
    EXPECT_EQ(get(tova_device_get_physical, {{"ID_SERIAL", "s"}}), std::nullopt);
    EXPECT_EQ(get(tova_device_get_physical, {{"ID_PATH", "abcd"}}, 5), "abcd");
    EXPECT_EQ(get(tova_device_get_physical, {{"ID_PATH", "abcd"}}, 4), std::nullopt);
}

// The underlying path as a string, freeing what the call returned.
std::string underlying(const char *node)
{
    char *path = tova_get_underlying_path(node);
    std::string text = path != nullptr ? path : "(null)";
    free(path);
    return text;
}

TEST(PoolDevice, UnderlyingPathWithoutSysfsEntry)
{
    EXPECT_EQ(underlying(nullptr), "(null)");
    EXPECT_EQ(underlying(""), "(null)");
    EXPECT_EQ(underlying("/dev/tova-no-such-node"), "(null)");
    EXPECT_EQ(underlying("/"), "(null)");
}

// A device-mapper map over two paths, in a sysfs of our own making.
TEST(PoolDevice, UnderlyingPathFromSlaves)
{
    auto result = namespace_child::run(CLONE_NEWNS, [] {
        if (mount("tova-sysfs", "/sys/block", "tmpfs", 0, "mode=0755") < 0)
            return std::string("mount: ") + strerror(errno);
        mkdir("/sys/block/dm-7", 0755);
        mkdir("/sys/block/dm-7/slaves", 0755);
        // Created out of order: the answer must not depend on the directory order.
        std::ofstream("/sys/block/dm-7/slaves/sdq").put('x');
        std::ofstream("/sys/block/dm-7/slaves/sdd").put('x');
        mkdir("/sys/block/dm-8", 0755);
        mkdir("/sys/block/dm-8/slaves", 0755);
        mkdir("/sys/block/sda", 0755);

        // A /dev/mapper name is a link to the kernel's node.
        char dir[] = "/tmp/tova-mapper-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return std::string("mkdtemp: ") + strerror(errno);
        std::string node = std::string(dir) + "/dm-7";
        std::string link = std::string(dir) + "/mpatha";
        std::ofstream(node).put('x');
        [[maybe_unused]] int r = symlink(node.c_str(), link.c_str());

        std::string out = underlying("/dev/dm-7") + " " + underlying(link.c_str()) + " " +
                          underlying("/dev/dm-8") + " " + underlying("/dev/sda") + " " +
                          underlying("dm-7");
        unlink(link.c_str());
        unlink(node.c_str());
        rmdir(dir);
        return out;
    });
    if (!result.ran)
        GTEST_SKIP() << "cannot make a private sysfs here: " << result.text;
    EXPECT_EQ(result.text, "/dev/sdd /dev/sdd (null) (null) /dev/sdd");
}

}  // namespace
