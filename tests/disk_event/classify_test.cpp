// classify_test.cpp: the disk-event monitor against a scripted libudev, from receive to post.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "fake_log.h"
#include "fake_post.h"
#include "fake_udev.h"
#include "scripted_device.h"
#include "tovad_disk_event.h"

// Thread creation that fails on demand (the binary links with --wrap=pthread_create).
static std::atomic<bool> g_fail_thread_create;

// Under the linker's wrap, this name resolves to the library's own pthread_create. It must be
// extern "C" so that it matches the unmangled symbol.
extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                     void *);
// Every thread creation in this binary passes through here, including the monitor thread started
// by tovad_disk_event_init.
extern "C" int __wrap_pthread_create(pthread_t *tid, const pthread_attr_t *attr,
                                     void *(*routine)(void *), void *arg)
{
    // exchange(false) reads and clears the flag in one atomic step, so an armed failure hits only
    // the next creation. The "thread" case depends on this: its first init fails and the retry
    // right after it succeeds.
    if (g_fail_thread_create.exchange(false))
        return EAGAIN;
    return __real_pthread_create(tid, attr, routine, arg);
}

namespace
{

using fake_udev::Device;

// A whole disk that passes every rule: on a bus, large enough, no filesystem, no table.
Device plain_disk(const std::string &action = "add")
{
    Device d;
    d.action = action;
    d.devnode = "/dev/sdb";
    // The PCI address in this path matches the phys_path that SetUp scripts for the device.
    d.devpath = "/devices/pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0/block/sdb";
    d.devtype = "disk";
    // ID_BUS gives the devid source. With neither ID_FS_TYPE nor ID_PART_TABLE_TYPE set, the
    // filesystem and table rules pass. The devid posted comes from scripted_device, not from these
    // properties.
    d.properties = {{"DEVTYPE", "disk"}, {"ID_BUS", "scsi"}, {"ID_SERIAL", "QEMU_HARDDISK_1"}};
    // The size is in 512-byte sectors: 2097152 × 512 = 1073741824 bytes. That is the dev_size in
    // the log-block test and well above the 131072-sector minimum.
    d.sysattrs = {{"size", "2097152"}};
    return d;
}

// The names stay in posted order, so comparing the vector checks both which keys are present and
// their order.
std::vector<std::string> member_names(const fake_post::Event &e)
{
    std::vector<std::string> names;
    for (auto &m : e.members)
        names.push_back(m.name);
    return names;
}

// This is an exact match against whole logged texts, not a substring search.
bool logged(const std::string &text)
{
    auto texts = fake_log::texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class DiskEvent : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        fake_udev::reset();
        fake_post::clear();
        scripted_device::reset();
        scripted_device::set_devid("scsi-QEMU_HARDDISK_1");
        scripted_device::set_physical("pci-0000:00:10.0-scsi-0:0:0:0");
        // A failed ASSERT here only returns from SetUp. gtest then skips the test body but still
        // runs TearDown.
        ASSERT_EQ(tovad_disk_event_init(), 0);
        // The init log lines are written before the thread goes idle. Waiting here lets the clear
        // below remove all of them, so each test sees only lines from its own events.
        fake_udev::wait_until_idle();
        fake_log::clear();
    }

    void TearDown() override
    {
        // fini runs first because it is where the monitor and context are released. The counters
        // are only meaningful after it.
        tovad_disk_event_fini();
        auto c = fake_udev::counters();
        EXPECT_EQ(c.devices_live, 0) << "a received device was not released";
        EXPECT_EQ(c.monitors_live, 0);
        EXPECT_EQ(c.contexts_live, 0);
    }

    // Hands one device to the monitor and returns what it posted for it.
    std::vector<fake_post::Event> deliver(const Device &d)
    {
        // Clearing before the push means the returned events belong to this device alone.
        fake_post::clear();
        fake_udev::push_device(d);
        fake_udev::wait_until_idle();
        // The monitor must release each received device before it waits for the next one. A device
        // still live once the thread is idle is a leak.
        EXPECT_EQ(fake_udev::counters().devices_live, 0) << "device held after its event";
        return fake_post::events();
    }

    void expect_posted(const Device &d, const std::string &cls, const std::string &subclass)
    {
        auto events = deliver(d);
        // In a void helper a failed ASSERT only returns from the helper. The calling test goes on
        // and records the failure.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event_class, cls);
        EXPECT_EQ(events[0].subclass, subclass);
    }

    void expect_dropped(const Device &d) { EXPECT_TRUE(deliver(d).empty()); }
};

// This test is outside the fixture, so it resets the scripts itself and drives init and fini by
// hand.
TEST(DiskEventLifecycle, InitSetsUpMonitorAndFiniReleasesEverything)
{
    fake_udev::reset();
    fake_log::clear();
    ASSERT_EQ(tovad_disk_event_init(), 0);
    fake_udev::wait_until_idle();

    auto c = fake_udev::counters();
    EXPECT_EQ(c.monitor_name, "udev");
    using Filter = std::pair<std::string, std::string>;
    // Two filters are expected, both on the block subsystem: disk, then partition, in that order.
    EXPECT_EQ(c.filters, (std::vector<Filter>{{"block", "disk"}, {"block", "partition"}}));
    EXPECT_TRUE(c.receiving_enabled);

    // The test requires O_NONBLOCK to be cleared and O_APPEND to survive. The monitor must
    // therefore change only that one bit of the existing flags and not replace the whole set.
    int flags = fcntl(fake_udev::monitor_fd(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "the receive would spin instead of sleeping";
    EXPECT_NE(flags & O_APPEND, 0) << "status flags other than O_NONBLOCK must stay";

    // The thread is blocked in the receive now; fini must cancel it there.
    tovad_disk_event_fini();
    c = fake_udev::counters();
    EXPECT_EQ(c.monitors_live, 0);
    EXPECT_EQ(c.contexts_live, 0);

    auto lines = fake_log::lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(logged("tovad_disk_event_init"));
    EXPECT_TRUE(logged("Waiting for new udev disk events..."));
    // The fini line has to be the last one, so nothing may log once the thread is cancelled.
    EXPECT_EQ(lines.back(), (fake_log::Line{LOG_INFO, "tovad_disk_event_fini"}));
    // Nothing was received, so the blocked receive never returned a failure.
    for (auto &l : lines)
        EXPECT_NE(l.priority, LOG_WARNING) << l.text;
}

TEST(DiskEventLifecycle, FailedInitLeavesNothingAndCanBeRetried)
{
    struct Case {
        const char *name;
        void (*arm)();
        std::string message;
    };
    // Each case arms one failure. ENOMEM is 12 on Linux, which gives the expected "(12)". An empty
    // message means only the warning priority is checked.
    const Case cases[] = {
        {"udev_new", [] { fake_udev::fail_udev_new(ENOMEM); }, "udev_new failed (12)"},
        {"monitor", [] { fake_udev::fail_monitor_new(EPROTONOSUPPORT); }, ""},
        {"enable", [] { fake_udev::fail_enable_receiving(EPERM); }, ""},
        {"thread", [] { g_fail_thread_create = true; }, "pthread_create failed"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The reset runs per case so that a failure armed in an earlier case cannot carry over.
        fake_udev::reset();
        fake_log::clear();
        tc.arm();
        EXPECT_EQ(tovad_disk_event_init(), -1);
        auto c = fake_udev::counters();
        EXPECT_EQ(c.monitors_live, 0);
        EXPECT_EQ(c.contexts_live, 0);
        auto lines = fake_log::lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().priority, LOG_WARNING);
        if (!tc.message.empty()) {
            EXPECT_EQ(lines.back().text, tc.message);
        }
        // The init line is logged only on success, so a failed start must not print it.
        EXPECT_FALSE(logged("tovad_disk_event_init"));

        // A failed start leaves no state behind that blocks the next one.
        ASSERT_EQ(tovad_disk_event_init(), 0);
        // Shutting down the retried monitor lets the next case start from nothing.
        tovad_disk_event_fini();
        EXPECT_EQ(fake_udev::counters().contexts_live, 0);
    }
}

TEST(DiskEventLifecycle, FiniWithoutInitDoesNothing)
{
    fake_log::clear();
    tovad_disk_event_fini();
    // With no init before it, fini must not even log its own name.
    EXPECT_TRUE(fake_log::lines().empty());
}

// Only the exact, case-sensitive type "tova_member" passes. Prefixes, extensions and other cases
// are skipped with a log line naming the type.
TEST_F(DiskEvent, FilesystemTypeRule)
{
    // Empty counts as absent.
    Device d = plain_disk();
    d.properties["ID_FS_TYPE"] = "";
    expect_posted(d, "EC_dev_add", "disk");

    // Any other type, including ones that only start with the member type, is skipped.
    for (const char *type : {"ext4", "tova_member_old", "tova_membe", "TOVA_MEMBER"}) {
        SCOPED_TRACE(type);
        fake_log::clear();
        d.properties["ID_FS_TYPE"] = type;
        expect_dropped(d);
        EXPECT_TRUE(
            logged(std::string("tovad_udev_monitor: skip /dev/sdb (in use by ") + type + ")"));
    }
    // A property is whatever udev was told: it cannot forge a second line or steer a terminal.
    d.properties["ID_FS_TYPE"] = "x\ntovad: forged\x1b[2J";
    // The expected log text holds literal backslash escapes. The newline and the escape byte are
    // written as "\n" and "\x1b", not emitted raw.
    expect_dropped(d);
    EXPECT_TRUE(logged("tovad_udev_monitor: skip /dev/sdb (in use by x\\ntovad: forged\\x1b[2J)"));

    // A member needs no bus or device-mapper id to have a devid source.
    d.properties = {{"DEVTYPE", "disk"}, {"ID_FS_TYPE", "tova_member"}};
    // Only DEVTYPE and ID_FS_TYPE are left, so the member type by itself is enough to post.
    expect_posted(d, "EC_dev_add", "disk");
}

TEST_F(DiskEvent, PartitionTableRule)
{
    Device d = plain_disk();
    d.properties["ID_PART_TABLE_TYPE"] = "gpt";
    // Any non-empty table type drops a whole disk, and does so silently.
    expect_dropped(d);
    EXPECT_TRUE(fake_log::lines().empty()) << "the partitioned-disk drop is silent";

    d.properties["ID_PART_TABLE_TYPE"] = "";
    expect_posted(d, "EC_dev_add", "disk");

    // Partitions (and the DEVTYPE property, not the devtype call, decides) pass rule 2.
    Device p = plain_disk();
    // devtype() says disk while the DEVTYPE property says partition. The post shows the property
    // wins, so the table type is ignored.
    p.devtype = "disk";
    p.properties["DEVTYPE"] = "partition";
    p.properties["ID_PART_TABLE_TYPE"] = "dos";
    expect_posted(p, "EC_dev_add", "disk");
}

TEST_F(DiskEvent, MinimumSizeRule)
{
    Device d = plain_disk();
    // The threshold sits between 131071 and 131072 sectors, that is 131072 × 512 = 67108864 bytes.
    d.sysattrs["size"] = "131071";
    expect_dropped(d);
    EXPECT_TRUE(fake_log::lines().empty()) << "the small-device drop is silent";

    d.sysattrs["size"] = "131072";
    auto events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("dev_size"), std::to_string(131072ull * 512));

    // The partition entry size decides the test, but dev_size still comes from sysfs.
    d.properties["ID_PART_ENTRY_SIZE"] = "131072";
    d.sysattrs["size"] = "8";
    events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("dev_size"), "4096");

    // An entry size below the threshold drops the device even when the sysfs size is huge.
    d.properties["ID_PART_ENTRY_SIZE"] = "131071";
    d.sysattrs["size"] = "99999999";
    expect_dropped(d);

    // Text that is no number parses as 0 sectors.
    d.properties.erase("ID_PART_ENTRY_SIZE");
    // "lots" parses as 0 sectors, which is below the minimum.
    d.sysattrs["size"] = "lots";
    expect_dropped(d);

    // Without either value there is no size test and no dev_size.
    d.sysattrs.clear();
    events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].value("dev_size"));

    // A size of 0 still gives dev_size when the entry size lets the device through.
    d.properties["ID_PART_ENTRY_SIZE"] = "200000";
    // An entry size of 200000 passes the test, and the sysfs 0 × 512 is still posted as "0".
    d.sysattrs["size"] = "0";
    events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value("dev_size"), "0");
}

TEST_F(DiskEvent, DevidSourceRule)
{
    Device d = plain_disk();
    // With neither ID_BUS nor DM_UUID there is no devid source. The drop logs exactly one info
    // line.
    d.properties.erase("ID_BUS");
    expect_dropped(d);
    EXPECT_EQ(
        fake_log::lines(),
        (std::vector<fake_log::Line>{{LOG_INFO, "tovad_udev_monitor: /dev/sdb no devid source"}}));

    d.properties["DM_UUID"] = "LVM-abc";
    expect_posted(d, "EC_dev_add", "disk");
}

TEST_F(DiskEvent, ActionRule)
{
    expect_posted(plain_disk("add"), "EC_dev_add", "disk");
    expect_posted(plain_disk("remove"), "EC_dev_remove", "disk");
    // Each known action is mapped to its own class. change becomes a status event unless a change
    // rule turns it into an add or a remove.
    expect_posted(plain_disk("change"), "EC_dev_status", "dev_dle");

    fake_log::clear();
    // An unknown action is logged as a warning naming it. Action matching is case-sensitive, so
    // "Add" is dropped.
    expect_dropped(plain_disk("bind"));
    EXPECT_EQ(fake_log::lines(),
              (std::vector<fake_log::Line>{{LOG_WARNING, "tovad_udev_monitor: bind unknown"}}));

    Device none = plain_disk();
    none.action.reset();
    expect_dropped(none);
    expect_dropped(plain_disk("Add"));
}

TEST_F(DiskEvent, MultipathChangeRule)
{
    Device d = plain_disk("change");
    d.devnode = "/dev/dm-3";
    d.properties = {{"DEVTYPE", "disk"},
                    {"DM_UUID", "mpath-3600a0b80"},
                    {"MPATH_SBIN_PATH", "/sbin"},
                    {"DM_NR_VALID_PATHS", "0"}};

    // A path that differs from the map's node: the map gained a path.
    scripted_device::set_underlying("/dev/dm-3", "/dev/sdc");
    expect_posted(d, "EC_dev_add", "disk");
    EXPECT_EQ(scripted_device::underlying_queries(), std::vector<std::string>{"/dev/dm-3"});

    // No underlying path, no valid paths: removal.
    scripted_device::reset();
    scripted_device::set_devid("dm-uuid-mpath-3600a0b80");
    expect_posted(d, "EC_dev_remove", "disk");

    // An underlying path equal to the node decides nothing either.
    scripted_device::set_underlying("/dev/dm-3", "/dev/dm-3");
    expect_posted(d, "EC_dev_remove", "disk");

    // Only exactly "0" means no valid paths; otherwise rule C2, then status.
    for (const char *n : {"00", "1", ""}) {
        SCOPED_TRACE(n);
        d.properties["DM_NR_VALID_PATHS"] = n;
        expect_posted(d, "EC_dev_status", "dev_dle");
        // c2 meets the scsi_debug rule (an ID_VDEV and the exact model), so it posts as an add
        // even on a multipath map.
        Device c2 = d;
        c2.properties["ID_VDEV"] = "enc1-slot4";
        c2.properties["ID_MODEL"] = "scsi_debug";
        expect_posted(c2, "EC_dev_add", "disk");
    }

    // A null node is still asked about (and answers nothing).
    scripted_device::reset();
    scripted_device::set_devid("x");
    Device nonode = d;
    // The null devnode is still passed to the underlying-path lookup, which records it as
    // "(null)".
    nonode.devnode.reset();
    nonode.properties["DM_NR_VALID_PATHS"] = "0";
    expect_posted(nonode, "EC_dev_remove", "disk");
    EXPECT_EQ(scripted_device::underlying_queries(), std::vector<std::string>{"(null)"});

    // Without MPATH_SBIN_PATH it is no multipath map: the underlying path is not looked up.
    scripted_device::reset();
    scripted_device::set_devid("x");
    // Without MPATH_SBIN_PATH a "0" valid-path count is not read as a removal, and no lookup is
    // made.
    d.properties.erase("MPATH_SBIN_PATH");
    d.properties["DM_NR_VALID_PATHS"] = "0";
    expect_posted(d, "EC_dev_status", "dev_dle");
    EXPECT_TRUE(scripted_device::underlying_queries().empty());
}

TEST_F(DiskEvent, ScsiDebugChangeRule)
{
    Device d = plain_disk("change");
    d.properties["ID_VDEV"] = "enc0-slot1";
    d.properties["ID_MODEL"] = "scsi_debug";
    expect_posted(d, "EC_dev_add", "disk");

    // The model must equal "scsi_debug" exactly. Longer, shorter and empty values fall back to
    // status.
    for (const char *model : {"scsi_debug2", "scsi_debu", ""}) {
        d.properties["ID_MODEL"] = model;
        expect_posted(d, "EC_dev_status", "dev_dle");
    }
    d.properties["ID_MODEL"] = "scsi_debug";
    d.properties.erase("ID_VDEV");
    expect_posted(d, "EC_dev_status", "dev_dle");
    // Only change events look at the multipath and scsi_debug rules.
    d.properties["ID_VDEV"] = "enc0-slot1";
    // On remove, the change-only rules are skipped even though both properties match.
    d.action = "remove";
    expect_posted(d, "EC_dev_remove", "disk");
}

TEST_F(DiskEvent, PayloadKeysComeInOrderWithTheirValues)
{
    Device d = plain_disk();
    // is_slice comes from the devtype reported as partition. The next test shows that
    // ID_PART_ENTRY_NUMBER alone also gives it.
    d.devtype = "partition";
    d.properties["ID_FS_TYPE"] = "tova_member";
    // Both UUIDs are read as decimal into uint64 guids: pool_guid from ID_FS_UUID and vdev_guid
    // from ID_FS_UUID_SUB.
    d.properties["ID_FS_UUID"] = "15607345620316373541";
    d.properties["ID_FS_UUID_SUB"] = "42";
    // The expected dev_size is 1000000 × 512 = 512000000.
    d.sysattrs["size"] = "1000000";

    auto events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    using M = fake_post::Member;
    EXPECT_EQ(events[0].members,
              (std::vector<M>{
                  {"devid", DATA_TYPE_STRING, "scsi-QEMU_HARDDISK_1"},
                  {"phys_path", DATA_TYPE_STRING, "pci-0000:00:10.0-scsi-0:0:0:0"},
                  {"dev_name", DATA_TYPE_STRING, "/dev/sdb"},
                  {"path", DATA_TYPE_STRING, *d.devpath},
                  {"is_slice", DATA_TYPE_BOOLEAN, ""},
                  {"dev_size", DATA_TYPE_UINT64, "512000000"},
                  {"pool_guid", DATA_TYPE_UINT64, "15607345620316373541"},
                  {"vdev_guid", DATA_TYPE_UINT64, "42"},
              }));
    // The post must be made with thread cancellation disabled, so that fini cannot cancel the
    // thread in the middle of a post.
    EXPECT_FALSE(events[0].cancel_enabled) << "posted while cancellable";
}

TEST_F(DiskEvent, PayloadLeavesOutWhatIsMissing)
{
    // A partition number alone marks a slice; guids that parse to 0 are left out.
    Device d = plain_disk();
    // A missing node, devpath or physical path drops its key. ID_FS_UUID "0" and "not-a-guid" both
    // parse to 0, so neither guid is posted.
    d.devnode.reset();
    d.devpath.reset();
    d.properties["ID_PART_ENTRY_NUMBER"] = "2";
    d.properties["ID_FS_UUID"] = "0";
    d.properties["ID_FS_UUID_SUB"] = "not-a-guid";
    scripted_device::set_physical(std::nullopt);
    auto events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(member_names(events[0]), (std::vector<std::string>{"devid", "is_slice", "dev_size"}));

    // Leading digits count.
    d.properties["ID_FS_UUID"] = "123abc";
    d.properties.erase("ID_PART_ENTRY_NUMBER");
    events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(member_names(events[0]),
              (std::vector<std::string>{"devid", "dev_size", "pool_guid"}));
    EXPECT_EQ(events[0].value("pool_guid"), "123");
}

TEST_F(DiskEvent, PostsOnlyWithDevidOrVdevGuid)
{
    scripted_device::set_devid(std::nullopt);
    Device d = plain_disk();
    // With no devid scripted, a pool guid alone is dropped. Adding a vdev guid below is enough to
    // post.
    d.properties["ID_FS_UUID"] = "77";  // a pool guid alone is not enough
    expect_dropped(d);
    EXPECT_TRUE(fake_log::lines().empty()) << "nothing is logged for an unposted event";

    d.properties["ID_FS_UUID_SUB"] = "88";
    auto events = deliver(d);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].value("devid"));
    EXPECT_EQ(events[0].value("vdev_guid"), "88");
}

TEST_F(DiskEvent, LogBlockListsPresentKeysInFixedOrder)
{
    Device d = plain_disk("remove");
    d.devpath.reset();
    d.properties["ID_FS_UUID_SUB"] = "9";
    scripted_device::set_physical(std::nullopt);
    // The block lists only the keys present, one tab-indented line each, after the class and
    // subclass.
    deliver(d);
    EXPECT_EQ(fake_log::lines(), (std::vector<fake_log::Line>{
                                     {LOG_INFO, "tovad_disk_event:"},
                                     {LOG_INFO, "\tclass: EC_dev_remove"},
                                     {LOG_INFO, "\tsubclass: disk"},
                                     {LOG_INFO, "\tdev_name: /dev/sdb"},
                                     {LOG_INFO, "\tdevid: scsi-QEMU_HARDDISK_1"},
                                     {LOG_INFO, "\tdev_size: 1073741824"},
                                     {LOG_INFO, "\tvdev_guid: 9"},
                                 }));
}

TEST_F(DiskEvent, ReceiveFailureIsLoggedAndSurvived)
{
    // The two failures are queued ahead of the device. Each is logged with its errno value (EIO is
    // 5), and the thread keeps receiving, so the device still posts.
    fake_udev::push_failure(EIO);
    fake_udev::push_failure(ENOBUFS);
    auto events = deliver(plain_disk());
    EXPECT_EQ(events.size(), 1u);
    auto lines = fake_log::lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              (fake_log::Line{LOG_WARNING, "tovad_udev_monitor: receive device error 5"}));
    EXPECT_EQ(lines[1], (fake_log::Line{LOG_WARNING, "tovad_udev_monitor: receive device error " +
                                                         std::to_string(ENOBUFS)}));
}

TEST_F(DiskEvent, EventsArePostedInArrivalOrder)
{
    const std::vector<std::string> actions = {"add", "change", "remove", "add", "remove"};
    // All five devices are queued before the wait. The single-thread receive loop must post them
    // in queue order, with one post per device.
    for (auto &a : actions)
        fake_udev::push_device(plain_disk(a));
    fake_udev::wait_until_idle();
    auto events = fake_post::events();
    ASSERT_EQ(events.size(), actions.size());
    const std::vector<std::string> classes = {"EC_dev_add", "EC_dev_status", "EC_dev_remove",
                                              "EC_dev_add", "EC_dev_remove"};
    for (size_t i = 0; i < events.size(); i++)
        EXPECT_EQ(events[i].event_class, classes[i]);
    EXPECT_EQ(fake_udev::counters().devices_received, static_cast<int>(actions.size()));
}

}  // namespace
