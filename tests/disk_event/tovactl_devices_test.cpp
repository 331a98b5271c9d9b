// tovactl_devices_test.cpp: tovactl disks and pool create on the block devices of this machine,
// given devids by a udev database of the test's own in a private mount namespace (libudev
// reads devices from the real sysfs, so the devices must be real; their properties are ours).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "namespace_child.h"
#include "program_run.h"
#include "tova_pool_load.h"

namespace
{

namespace fs = std::filesystem;
using json = nlohmann::json;
using tova_test::lines_of;
using tova_test::slurp;

// Its presence in the environment marks the re-run child inside the private mount namespace, so
// in_namespace runs the test body directly instead of re-running the binary.
constexpr const char *child_env = "TOVA_TOVACTL_DEVICES_NAMESPACED";

// One entry of /sys/class/block: its name there and the "major:minor" text of its "dev" file,
// which also names the device's udev database file "b<number>".
struct BlockDevice {
    std::string name;    // sda
    std::string number;  // 8:0
};

// The whole disks of the real sysfs, by device number.
std::vector<BlockDevice> whole_disks()
{
    // A missing /sys/class/block sets ec and yields an empty list, which the tests turn into a
    // skip.
    std::vector<BlockDevice> out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/sys/class/block", ec)) {
        // Partitions have a "partition" attribute; only whole disks are kept.
        if (fs::exists(entry.path() / "partition"))
            continue;
        std::string dev = slurp(entry.path() / "dev");
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
            dev.pop_back();
        // Entries with an empty "dev" file or no node under /dev are left out, since tovactl is
        // given /dev paths.
        if (!dev.empty() && fs::exists("/dev/" + entry.path().filename().string()))
            out.push_back({entry.path().filename(), dev});
    }
    // The order is by string, so "259:0" comes before "8:0" and "8:0" before "8:16"; it is fixed,
    // so the parent and the re-run child, which each call whole_disks, pick the same disks[0],
    // disks[1] and so on.
    std::sort(out.begin(), out.end(),
              [](const BlockDevice &a, const BlockDevice &b) { return a.number < b.number; });
    return out;
}

// Writes text with no trailing newline; a failed ASSERT_TRUE returns only from here, so callers
// wrap it in ASSERT_NO_FATAL_FAILURE.
void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// A private /run where udev runs, with a database entry for each device given: udev's
// "E:KEY=value" lines and "S:link" for the links it made under /dev.  ID_PART_ENTRY_SIZE takes
// the monitor's size test past the real size (0 for an unattached loop device).
void scripted_udev(const std::vector<std::pair<BlockDevice, std::string>> &entries)
{
    // Makes every mount private first so the tmpfs on /run stays inside this namespace and never
    // covers the host's /run.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tova-run", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    fs::create_directories("/run/udev/data");
    // An empty control file makes /run/udev look like a running udev to libudev.
    write_file("/run/udev/control", "");
    for (const auto &[device, lines] : entries)
        write_file("/run/udev/data/b" + device.number, "I:1\n" + lines);
}

// The devid tovactl reports is bus, a dash and serial: disk("scsi", "TOVA_DK_A") is expected back
// as "scsi-TOVA_DK_A".
std::string disk(const std::string &bus, const std::string &serial)
{
    return "E:ID_BUS=" + bus + "\nE:ID_SERIAL=" + serial + "\nE:ID_PART_ENTRY_SIZE=2097152\n";
}

// A temporary root holding the pool directory tovactl reads and the scripts directory check reads;
// both are made 0755 explicitly rather than by the umask.
struct Scratch {
    fs::path root;
    Scratch()
    {
        char templ[] = "/tmp/tovactl-devices-XXXXXX";
        root = ::mkdtemp(templ);
        fs::create_directories(root / "pools");
        fs::create_directories(root / "scripts");
        ::chmod((root / "pools").c_str(), 0755);
        ::chmod((root / "scripts").c_str(), 0755);
    }
    // Removes the pool files each test wrote along with the root.
    ~Scratch() { fs::remove_all(root); }
    tova_test::Result tovactl(std::vector<std::string> args)
    {
        // Every run gets "-c <root>/pools", so the pool files written here are the ones tovactl
        // sees and writes.
        args.insert(args.begin(), {TOVACTL_PATH, "-c", root / "pools"});
        return tova_test::run(args, root);
    }
};

template <typename Body>
void in_namespace(const char *test_name, Body body)
{
    if (getenv(child_env) != nullptr) {
        body();
        return;
    }
    // The child runs only test_name, in a new mount namespace, with child_env set; its exit status
    // is the verdict.
    int status = namespace_child::rerun_self(CLONE_NEWNS, test_name, child_env);
    // Without the privilege to unshare, the test is skipped rather than failed.
    if (status == namespace_child::cannot_unshare)
        GTEST_SKIP() << "needs a private mount namespace (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0) << "the namespaced run failed; its output is above";
}

TEST(TovactlDevices, DisksGivesEachDiskTheMonitorsDevidRuleAndPool)
{
    auto disks = whole_disks();
    if (disks.size() < 3)
        GTEST_SKIP() << "needs three whole disks in /sys/class/block to stand for this machine's";
    in_namespace("TovactlDevices.DisksGivesEachDiskTheMonitorsDevidRuleAndPool", [&] {
        const BlockDevice &a = disks[0], &b = disks[1], &c = disks[2];
        // a has a model, short serial, path and three links; b carries an ext4 filesystem; c has
        // only a size, so no bus or serial from which to make a devid.
        ASSERT_NO_FATAL_FAILURE(scripted_udev({
            {a, disk("scsi", "TOVA_DK_A") + "E:ID_MODEL=TOVA_DISK\nE:ID_SERIAL_SHORT=A1\n"
                                            "E:ID_PATH=pci-0000:00:1f.2-ata-1\n"
                                            "S:disk/by-path/pci-0000:00:1f.2-ata-1\n"
                                            "S:disk/by-id/wwn-0x5000\nS:disk/by-id/scsi-TOVA_DK_A\n"},
            {b, disk("ata", "TOVA_DK_B") + "E:ID_FS_TYPE=ext4\n"},
            {c, "E:ID_PART_ENTRY_SIZE=2097152\n"},
        }));
        Scratch s;
        // A pool whose only leaf has a's devid, so a lists tank with vdev 77.
        write_file(s.root / "pools" / "tank.json",
                   R"({"name":"tank","pool_guid":70,"vdev_tree":{"children":[)"
                   R"({"guid":77,"devid":"scsi-TOVA_DK_A"}]}})");
        // With --json each disk is one JSON object per line, gathered here by its node.
        tova_test::Result r = s.tovactl({"--json", "disks"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, json> by_node;
        for (const auto &line : lines_of(r.out)) {
            json disk = json::parse(line);
            by_node[disk["node"]] = disk;
        }
        // Every whole disk appears, including those with no scripted udev entry.
        ASSERT_EQ(by_node.size(), disks.size()) << r.out;
        json da = by_node["/dev/" + a.name], db = by_node["/dev/" + b.name],
             dc = by_node["/dev/" + c.name];
        EXPECT_EQ(da["devid"], "scsi-TOVA_DK_A") << da;
        // Of a's two by-id links, only the one matching its devid is chosen, not wwn-0x5000.
        EXPECT_EQ(da["by_id"], "/dev/disk/by-id/scsi-TOVA_DK_A") << da;
        // phys_path comes from ID_PATH, and serial below from ID_SERIAL_SHORT, not ID_SERIAL.
        EXPECT_EQ(da["phys_path"], "pci-0000:00:1f.2-ata-1");
        EXPECT_EQ(da["model"], "TOVA_DISK");
        EXPECT_EQ(da["serial"], "A1");
        EXPECT_EQ(da["accepted"], true);
        EXPECT_EQ(da["pools"], json::array({{{"pool", "tank"}, {"pool_guid", 70}, {"vdev_guid", 77}}}));
        EXPECT_EQ(db["devid"], "ata-TOVA_DK_B");
        EXPECT_EQ(db["accepted"], false);
        // b has a devid but is refused because ID_FS_TYPE names another filesystem.
        EXPECT_EQ(db["ignored_because"], "in use by ext4");
        EXPECT_EQ(db["pools"], json::array());
        EXPECT_EQ(dc["devid"], nullptr);
        EXPECT_NE(dc["ignored_because"].get<std::string>().find("no devid source"),
                  std::string::npos);

        // Without --json the same facts come as indented text lines.
        r = s.tovactl({"disks"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("  monitor    ignores it: in use by ext4\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  pool       tank, vdev 77\n"), std::string::npos) << r.out;
    });
}

TEST(TovactlDevices, PoolCreateWritesWhatTheDaemonLoadsAndRefusesWhatItMust)
{
    auto disks = whole_disks();
    if (disks.size() < 6)
        GTEST_SKIP() << "needs six whole disks in /sys/class/block to stand for this machine's";
    in_namespace("TovactlDevices.PoolCreateWritesWhatTheDaemonLoadsAndRefusesWhatItMust", [&] {
        const BlockDevice &a = disks[0], &b = disks[1], &c = disks[2], &d = disks[3],
                          &e = disks[4], &f = disks[5];
        // d has no bus or serial, so no devid; e belongs to the pool written below; f stays free
        // for the refusals.
        ASSERT_NO_FATAL_FAILURE(scripted_udev({
            {a, disk("scsi", "TOVA_PC_A") + "S:disk/by-id/scsi-TOVA_PC_A\n"},
            {b, disk("scsi", "TOVA_PC_B")},
            {c, disk("scsi", "TOVA_PC_C")},
            {d, "E:ID_PART_ENTRY_SIZE=2097152\n"},  // no devid
            {e, disk("scsi", "TOVA_PC_E")},
            {f, disk("scsi", "TOVA_PC_F")},
        }));
        Scratch s;
        // The file is e.json but the pool inside is named "other"; the refusal of "other" below
        // shows names are checked against loaded pools, not file names.
        write_file(s.root / "pools" / "e.json",
                   R"({"name":"other","pool_guid":90,"vdev_tree":{"children":[)"
                   R"({"type":"disk","guid":91,"devid":"scsi-TOVA_PC_E"}]}})");
        // A device named by a by-id link, which need not be under /dev.
        fs::create_directories(s.root / "by-id");
        // A by-id style link outside /dev, so the third device is named by a path that resolves to
        // c's node.
        fs::create_symlink("/dev/" + c.name, s.root / "by-id" / "scsi-TOVA_PC_C");

        // The three mirror members are named three ways: a /dev node, a bare devid, and a link
        // path.
        tova_test::Result r = s.tovactl({"pool", "create", "tank", "mirror", "/dev/" + a.name,
                                         "scsi-TOVA_PC_B", s.root / "by-id" / "scsi-TOVA_PC_C"});
        ASSERT_EQ(r.status, 0) << r.err;
        fs::path file = s.root / "pools" / "tank.json";
        EXPECT_NE(r.out.find("wrote " + file.string()), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("systemctl reload tovad"), std::string::npos) << r.out;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        json doc = json::parse(slurp(file));
        uint64_t pool_guid = doc["pool_guid"];
        EXPECT_EQ(doc["name"], "tank");
        // The root vdev's guid is the pool guid, so the set below counts pool, group and three
        // leaves as 5 distinct values.
        EXPECT_EQ(doc["vdev_tree"]["guid"], pool_guid);
        json group = doc["vdev_tree"]["children"][0];
        EXPECT_EQ(group["type"], "mirror");
        std::vector<std::string> devids, paths;
        std::set<uint64_t> guids = {pool_guid, group["guid"].get<uint64_t>()};
        for (const auto &leaf : group["children"]) {
            devids.push_back(leaf["devid"]);
            paths.push_back(leaf["path"]);
            guids.insert(leaf["guid"].get<uint64_t>());
        }
        EXPECT_EQ(devids, (std::vector<std::string>{"scsi-TOVA_PC_A", "scsi-TOVA_PC_B",
                                                    "scsi-TOVA_PC_C"}));
        // The by-id link udev made, or the node where it made none.
        EXPECT_EQ(paths, (std::vector<std::string>{"/dev/disk/by-id/scsi-TOVA_PC_A",
                                                   "/dev/" + b.name, "/dev/" + c.name}));
        EXPECT_EQ(guids.size(), 5u);
        EXPECT_EQ(guids.count(0), 0u);
        nvlist_handle config = nullptr;
        std::string error;
        // The written file must load through the same pool loader the daemon uses.
        EXPECT_EQ(tova_pool_load_file(file.c_str(), &config, &error), 0) << error;
        nvlist_free(config);
        r = s.tovactl({"-d", s.root / "scripts", "check"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        // Status 1 marks a refusal about devices or pools, 2 a usage error in the arguments.
        struct Refusal {
            std::vector<std::string> args;
            int status;
            std::string says;
        } refusals[] = {
            {{"tank", "stripe", "/dev/" + f.name}, 1, "already exists"},
            {{"t1", "mirror", "/dev/" + f.name, "/dev/" + a.name}, 1,
             "is already leaf " + std::to_string(group["children"][0]["guid"].get<uint64_t>()) +
                 " of pool tank"},
            {{"t2", "stripe", "scsi-TOVA_PC_E"}, 1, "is already leaf 91 of pool other"},
            {{"t3", "mirror", "/dev/" + f.name, "scsi-TOVA_PC_F"}, 1, "are the same device"},
            {{"t4", "stripe", "/dev/" + d.name}, 1, "has no devid"},
            {{"t5", "stripe", "scsi-TOVA_PC_NONE"}, 1, "no block device has this devid"},
            {{"t6", "stripe", s.root / "pools"}, 1, "not a block device"},
            {{"t7", "mirror", "/dev/" + f.name}, 2, "mirror needs at least 2 devices, not 1"},
            {{"t8", "raid5", "/dev/" + f.name}, 2, "TYPE is mirror, stripe, parity1"},
            {{"other", "stripe", "/dev/" + f.name}, 1, "a pool named other is loaded already"},
            {{".t9", "stripe", "/dev/" + f.name}, 2, "a pool name begins with"},
        };
        for (const auto &refusal : refusals) {
            std::vector<std::string> args = {"pool", "create"};
            args.insert(args.end(), refusal.args.begin(), refusal.args.end());
            r = s.tovactl(args);
            EXPECT_EQ(r.status, refusal.status) << refusal.says << ": " << r.err;
            EXPECT_NE(r.err.find(refusal.says), std::string::npos) << r.err;
        }
        // Only e.json and tank.json remain: no refused create left a file behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(s.root / "pools"), fs::directory_iterator()),
                  2);

        // --dry-run prints the document it would write to stdout and leaves no t9.json.
        r = s.tovactl({"pool", "--dry-run", "create", "t9", "stripe", "/dev/" + f.name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(json::parse(r.out)["vdev_tree"]["children"][0]["children"][0]["devid"],
                  "scsi-TOVA_PC_F");
        EXPECT_FALSE(fs::exists(s.root / "pools" / "t9.json"));
    });
}

}  // namespace
