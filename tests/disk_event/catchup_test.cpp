// catchup_test.cpp: the catch-up's comparison, and its view of the pools and of the devices
// present through the scripted libudev.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_udev.h"
#include "tova_pool.h"
#include "tovad_catchup.h"

namespace
{

using namespace tovad;

unique_nvlist new_list()
{
    nvlist_handle raw = nullptr;
    EXPECT_EQ(nvlist_alloc(&raw, NV_UNIQUE_NAME, 0), 0);
    return unique_nvlist(raw);
}

std::string member(nvlist_handle list, const char *name)
{
    const char *value = nullptr;
    return nvlist_lookup_string(list, name, &value) == 0 && value != nullptr ? value : "";
}

TEST(Catchup, ComparisonPostsOnlyWhatWasMissedOncePerDevice)
{
    std::vector<CatchupLeaf> leaves = {
        {1, 10, "ata-HERE", ""},      // present, no fault: nothing
        {1, 11, "ata-GONE", "/dev/sdb"},  // absent, no fault: missed removal
        {1, 12, "ata-FAULTED", ""},   // absent, fault open: reported already
        {1, 13, "ata-BACK", ""},      // present, fault open: missed return
        {1, 14, "", "/dev/sdx"},      // cannot be looked for
        {2, 20, "ata-GONE", ""},      // the same device in a second pool: not posted twice
    };
    CatchupDevices present = {
        {"ata-HERE", "/sys/a"}, {"ata-BACK", "/sys/b"}, {"ata-ELSEWHERE", "/sys/c"}};
    CatchupPlan plan = catchup_compare(leaves, present, {"ata-FAULTED", "ata-BACK"});
    EXPECT_EQ(plan.removed, std::vector<size_t>{1});
    EXPECT_EQ(plan.returned, std::vector<size_t>{3});
    EXPECT_EQ(plan.checked, 5u);
    EXPECT_EQ(plan.skipped, 1u);

    // The state the first pass leaves behind (the removal's fault open, the return's closed).
    plan = catchup_compare(leaves, present, {"ata-FAULTED", "ata-GONE"});
    EXPECT_TRUE(plan.removed.empty());
    EXPECT_TRUE(plan.returned.empty());

    unique_nvlist removal = catchup_removal_payload(leaves[1]);
    ASSERT_TRUE(removal);
    EXPECT_EQ(member(removal.get(), "devid"), "ata-GONE");
    EXPECT_EQ(member(removal.get(), "dev_name"), "/dev/sdb");
    uint64_t guid = 0;
    EXPECT_EQ(nvlist_lookup_uint64(removal.get(), "vdev_guid", &guid), 0);
    EXPECT_EQ(guid, 11u);
}

TEST(Catchup, LeavesOfEveryPoolAndDevicesByTheMonitorsDevid)
{
    // A mirror under the root, and a plain leaf beside it.
    unique_nvlist a = new_list(), b = new_list(), c = new_list(), mirror = new_list(),
                  root = new_list(), config = new_list();
    nvlist_add_uint64(a.get(), "guid", 31);
    nvlist_add_string(a.get(), "devid", "scsi-A");
    nvlist_add_uint64(b.get(), "guid", 32);
    nvlist_add_string(b.get(), "devid", "ata-B-part1");
    nvlist_add_string(b.get(), "path", "/dev/sdb1");
    nvlist_add_uint64(c.get(), "guid", 33);
    nvlist_handle pair[] = {a.get(), b.get()};
    nvlist_add_nvlist_array(mirror.get(), "children", pair, 2);
    nvlist_handle top[] = {mirror.get(), c.get()};
    nvlist_add_nvlist_array(root.get(), "children", top, 2);
    nvlist_add_uint64(config.get(), "pool_guid", 3);
    nvlist_add_string(config.get(), "name", "p");
    nvlist_add_nvlist(config.get(), "vdev_tree", root.get());
    libtova_handle_t *pools = libtova_init();
    ASSERT_NE(pools, nullptr);
    ASSERT_EQ(libtova_add_config(pools, config.get()), 0);
    std::vector<CatchupLeaf> leaves = catchup_leaves(pools);
    libtova_fini(pools);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[1].pool_guid, 3u);
    EXPECT_EQ(leaves[1].vdev_guid, 32u);
    EXPECT_EQ(leaves[1].devid, "ata-B-part1");
    EXPECT_EQ(leaves[1].path, "/dev/sdb1");
    EXPECT_TRUE(leaves[2].devid.empty());

    fake_udev::reset();
    fake_udev::Device disk{std::nullopt, "/dev/sda", "/devices/pci0/block/sda", "disk",
                           {{"ID_BUS", "scsi"}, {"ID_SERIAL", "A"}}, {{"size", "2097152"}}};
    fake_udev::Device part{std::nullopt, "/dev/sdb1", "/devices/pci0/block/sdb/sdb1",
                           "partition", {{"ID_BUS", "ata"}, {"ID_SERIAL", "B"},
                                         {"ID_PART_ENTRY_NUMBER", "1"}}, {}};
    fake_udev::Device anonymous{std::nullopt, "/dev/loop0", "/devices/virtual/block/loop0",
                                "disk", {}, {}};
    fake_udev::set_present({disk, part, anonymous});
    CatchupDevices present;
    std::string error;
    ASSERT_TRUE(catchup_present(present, error)) << error;
    EXPECT_EQ(fake_udev::enumerate_matches(), std::vector<std::string>{"block"});
    ASSERT_EQ(present.size(), 2u);
    ASSERT_TRUE(present.contains("scsi-A"));
    ASSERT_TRUE(present.contains("ata-B-part1"));
    // The payload a missed add carries is the monitor's own.
    unique_nvlist payload = catchup_device_payload(present.at("ata-B-part1"), error);
    ASSERT_TRUE(payload) << error;
    EXPECT_EQ(member(payload.get(), "devid"), "ata-B-part1");
    EXPECT_EQ(member(payload.get(), "dev_name"), "/dev/sdb1");
    EXPECT_TRUE(nvlist_exists(payload.get(), "is_slice"));
    EXPECT_FALSE(catchup_device_payload("/sys/devices/gone", error));
    EXPECT_EQ(fake_udev::counters().devices_live, 0);
    EXPECT_EQ(fake_udev::counters().contexts_live, 0);
}

}  // namespace
