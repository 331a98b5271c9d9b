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
    CatchupIndex index(leaves);
    EXPECT_EQ(index.first(5), 1u);
    EXPECT_EQ(index.first(4), CatchupIndex::npos);
    CatchupDevices present(index, leaves.size());
    EXPECT_TRUE(present.note("ata-HERE", "/sys/a"));
    EXPECT_TRUE(present.note("ata-BACK", "/sys/b"));
    EXPECT_FALSE(present.note("ata-ELSEWHERE", "/sys/c"));  // no leaf names it: not kept
    EXPECT_TRUE(present.note("ata-BACK", "/sys/b2"));      // a second device: the first stands
    EXPECT_EQ(present.syspath(3), "/sys/b");
    EXPECT_EQ(present.size(), 2u);
    std::vector<std::string> faults = {"ata-FAULTED", "ata-BACK", "ata-UNKNOWN"};
    CatchupPlan plan = catchup_compare(leaves, index, present, faults);
    EXPECT_EQ(plan.removed, std::vector<size_t>{1});
    EXPECT_EQ(plan.returned, std::vector<size_t>{3});
    EXPECT_EQ(plan.checked, 5u);
    EXPECT_EQ(plan.skipped, 1u);

    // The state the first pass leaves behind (the removal's fault open, the return's closed).
    faults = {"ata-FAULTED", "ata-GONE"};
    plan = catchup_compare(leaves, index, present, faults);
    EXPECT_TRUE(plan.removed.empty());
    EXPECT_TRUE(plan.returned.empty());

    // Two leaves of one pool with one vdev guid (a handle the loader did not check): the fault
    // the first removal opens carries the first devid, so the second leaf must not be posted
    // now nor at the next start.
    std::vector<CatchupLeaf> twins = {{3, 30, "ata-ONE", ""}, {3, 30, "ata-TWO", ""}};
    CatchupIndex twin_index(twins);
    CatchupDevices none(twin_index, twins.size());
    EXPECT_EQ(catchup_compare(twins, twin_index, none, {}).removed, std::vector<size_t>{0});
    faults = {"ata-ONE"};
    EXPECT_TRUE(catchup_compare(twins, twin_index, none, faults).removed.empty());

    unique_nvlist removal = catchup_removal_payload(leaves[1]);
    ASSERT_TRUE(removal);
    EXPECT_EQ(member(removal.get(), "devid"), "ata-GONE");
    EXPECT_EQ(member(removal.get(), "dev_name"), "/dev/sdb");
    uint64_t guid = 0;
    EXPECT_EQ(nvlist_lookup_uint64(removal.get(), "vdev_guid", &guid), 0);
    EXPECT_EQ(guid, 11u);
}

TEST(Catchup, FlatIndexFindsEveryKeyThroughCollisionsAndKeepsItsRoom)
{
    // Enough keys that probes collide and wrap around the table's end.
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; i++)
        keys.push_back("scsi-" + std::to_string(i * 7919));
    keys.push_back("scsi-0");  // a repeat of the first
    keys.push_back("");        // the empty key is a key like another
    auto key_of = [&keys](uint32_t i) { return std::string_view(keys[i]); };
    FlatIndex<decltype(key_of)> index(keys.size() - 1, key_of);
    for (uint32_t i = 0; i + 2 < keys.size(); i++)
        ASSERT_EQ(index.insert(i), i) << keys[i];
    EXPECT_EQ(index.insert(5000), 0u);  // the repeat answers with the first
    EXPECT_EQ(index.insert(5001), 5001u);
    EXPECT_EQ(index.size(), 5001u);
    for (uint32_t i = 0; i + 2 < keys.size(); i++)
        ASSERT_EQ(index.find(keys[i]), i) << keys[i];
    EXPECT_EQ(index.find(""), 5001u);
    EXPECT_EQ(index.find("scsi-1"), index.npos);
    EXPECT_EQ(index.find("scsi-00"), index.npos);

    // Full to what it was sized for: a new key is refused, a known one still found.
    keys.push_back("scsi-extra");
    EXPECT_EQ(index.insert(5002), index.npos);
    EXPECT_EQ(index.insert(5000), 0u);
    EXPECT_EQ(index.find("scsi-extra"), index.npos);

    FlatIndex<decltype(key_of)> empty(0, key_of);
    EXPECT_EQ(empty.find("scsi-0"), empty.npos);
    EXPECT_EQ(empty.insert(0), empty.npos);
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
    CatchupIndex index(leaves);
    CatchupDevices present(index, leaves.size());
    std::string error;
    ASSERT_TRUE(catchup_present(present, error)) << error;
    EXPECT_EQ(fake_udev::enumerate_matches(), std::vector<std::string>{"block"});
    ASSERT_EQ(present.size(), 2u);
    ASSERT_TRUE(present.contains("scsi-A"));
    ASSERT_TRUE(present.contains("ata-B-part1"));
    // The payload a missed add carries is the monitor's own.
    unique_nvlist payload = catchup_device_payload(present.syspath(1), error);
    ASSERT_TRUE(payload) << error;
    EXPECT_EQ(member(payload.get(), "devid"), "ata-B-part1");
    EXPECT_EQ(member(payload.get(), "dev_name"), "/dev/sdb1");
    EXPECT_TRUE(nvlist_exists(payload.get(), "is_slice"));
    EXPECT_FALSE(catchup_device_payload("/sys/devices/gone", error));
    EXPECT_EQ(fake_udev::counters().devices_live, 0);
    EXPECT_EQ(fake_udev::counters().contexts_live, 0);
}

}  // namespace
