// udev_e2e_test.cpp: the real libudev monitor, fed events on the udev netlink group, through the
// real dispatcher to recording fault modules and SLM.
//
// The test re-runs its own binary inside a private network namespace (no other listener sees the
// events, no other sender reaches the monitor) and a private mount namespace (a tmpfs stands in
// for the devices' sysfs directory, so that their "size" attributes are ours).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "fake_agents.h"
#include "fake_log.h"
#include "namespace_child.h"
#include "nvlist_owner.h"
#include "program_run.h"
#include "nvlist.h"
#include "tova_agents.h"
#include "tova_journal.h"
#include "tova_pool.h"
#include "tovad_disk_event.h"
#include "uevent_sender.h"

namespace
{

constexpr const char *child_env = "TOVA_DISK_EVENT_NAMESPACED";
constexpr const char *sys_block = "/sys/devices/virtual/block";

using uevent_sender::Event;

using Nvlist = tova::unique_nvlist;

Nvlist new_list()
{
    nvlist_handle l = nullptr;
    EXPECT_EQ(nvlist_alloc(&l, NV_UNIQUE_NAME, 0), 0);
    return Nvlist(l);
}

// One pool whose only leaf carries the devid of the first test disk.
Nvlist pool_config(uint64_t pool_guid, uint64_t vdev_guid, const char *devid)
{
    Nvlist leaf = new_list();
    nvlist_add_uint64(leaf.get(), "guid", vdev_guid);
    nvlist_add_string(leaf.get(), "devid", devid);
    nvlist_add_string(leaf.get(), "path", "/dev/tovae2e0");
    Nvlist root = new_list();
    nvlist_handle children[] = {leaf.get()};
    nvlist_add_nvlist_array(root.get(), "children", children, 1);
    Nvlist config = new_list();
    nvlist_add_uint64(config.get(), "pool_guid", pool_guid);
    nvlist_add_string(config.get(), "name", "e2e");
    nvlist_add_nvlist(config.get(), "vdev_tree", root.get());
    return config;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text << "\n";
    ASSERT_TRUE(out.good()) << path;
}

// A sysfs directory for the device with the given size in sectors.
void make_sysfs_device(const std::string &name, unsigned long long sectors)
{
    std::string dir = std::string(sys_block) + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir << ": " << strerror(errno);
    write_file(dir + "/size", std::to_string(sectors));
}

bool has_line(const std::string &text)
{
    auto texts = fake_log::texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A private sysfs directory for the test disks and a /run where udev seems to run.
void fake_sysfs_and_udev()
{
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tova-sys", sys_block, "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    // libudev listens on the udev group only where it believes a udev daemon runs.
    ASSERT_EQ(mount("tova-run", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(mkdir("/run/udev", 0755), 0);
    write_file("/run/udev/control", "");
}

// The body, run only inside the namespaces.
void run_inside_namespaces()
{
    ASSERT_NO_FATAL_FAILURE(fake_sysfs_and_udev());

    make_sysfs_device("tovae2e0", 2097152);
    make_sysfs_device("tovae2e1", 1000);     // too small
    make_sysfs_device("tovae2e2", 4194304);  // a pool member without bus
    make_sysfs_device("tovae2e3", 524288);

    libtova_handle_t *pools = libtova_init();
    ASSERT_NE(pools, nullptr);
    Nvlist config = pool_config(1111, 2222, "scsi-TOVA_E2E_0");
    ASSERT_EQ(libtova_add_config(pools, config.get()), 0);

    fake_agents::clear();
    fake_log::clear();
    tova_agent_init(pools);
    ASSERT_EQ(tovad_disk_event_init(), 0);

    uevent_sender::Sender sender;
    unsigned long long seq = 1000;
    auto disk = [&](const std::string &action, const std::string &name) {
        return Event::block(action, name, "disk", ++seq)
            .set("ID_BUS", "scsi")
            .set("ID_SERIAL", "TOVA_E2E_" + name.substr(name.size() - 1))
            .set("ID_PATH", "pci-0000:00:1d.0-scsi-0:0:" + name.substr(name.size() - 1) + ":0");
    };

    sender.send(disk("add", "tovae2e0"));
    // Dropped by classification: another filesystem, too small.
    sender.send(disk("add", "tovae2e0").set("DEVTYPE", "partition").set("ID_FS_TYPE", "ext4"));
    sender.send(disk("add", "tovae2e1"));
    // Dropped by the monitor's filters before classification: not a block disk or partition.
    sender.send(disk("add", "tovae2e0").set("SUBSYSTEM", "net"));
    sender.send(disk("add", "tovae2e0").set("DEVTYPE", "tova_other"));
    // Removal without a vdev guid: the dispatcher finds it by devid in the pool.
    sender.send(disk("remove", "tovae2e0"));
    // Removal of a member that names its own guids and has no bus.
    sender.send(Event::block("remove", "tovae2e2", "disk", ++seq)
                    .set("ID_FS_TYPE", "tova_member")
                    .set("ID_FS_UUID", "5555")
                    .set("ID_FS_UUID_SUB", "6666"));
    sender.send(disk("change", "tovae2e3"));
    sender.send(disk("add", "tovae2e3"));  // the last, so everything before it was handled

    const size_t expected = 7;  // add, 2 x (diagnosis + retire), status, add
    bool arrived = fake_agents::wait_deliveries(expected, 60);

    tovad_disk_event_fini();
    tova_agent_fini();
    libtova_fini(pools);
    ASSERT_TRUE(arrived) << "only " << fake_agents::deliveries().size() << " deliveries arrived";

    auto got = fake_agents::deliveries();
    ASSERT_EQ(got.size(), expected);

    EXPECT_EQ(got[0].what, "slm_event");
    EXPECT_EQ(got[0].event_class, "EC_dev_add");
    EXPECT_EQ(got[0].subclass, "disk");
    EXPECT_EQ(got[0].members, (std::map<std::string, std::string>{
                                  {"devid", "scsi-TOVA_E2E_0"},
                                  {"phys_path", "pci-0000:00:1d.0-scsi-0:0:0:0"},
                                  {"dev_name", "/dev/tovae2e0"},
                                  {"path", "/devices/virtual/block/tovae2e0"},
                                  {"dev_size", std::to_string(2097152ull * 512)},
                              }));

    // The removal, mapped with the guids of the pool's leaf, to diagnosis then retire.
    for (size_t i : {1, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].what, "recv");
        EXPECT_EQ(got[i].event_class, "resource.fs.tova.removed");
        EXPECT_EQ(got[i].members.at("class"), "resource.fs.tova.removed");
        EXPECT_EQ(got[i].members.at("pool_guid"), "1111");
        EXPECT_EQ(got[i].members.at("vdev_guid"), "2222");
        EXPECT_EQ(got[i].members.at("devid"), "scsi-TOVA_E2E_0");
        EXPECT_EQ(got[i].members.count("time"), 1u);
    }
    EXPECT_EQ(got[1].module, "tova-diagnosis");
    EXPECT_EQ(got[2].module, "tova-retire");

    for (size_t i : {3, 4}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].event_class, "resource.fs.tova.removed");
        EXPECT_EQ(got[i].members.at("pool_guid"), "5555");
        EXPECT_EQ(got[i].members.at("vdev_guid"), "6666");
        EXPECT_EQ(got[i].members.at("dev_size"), std::to_string(4194304ull * 512));
        EXPECT_EQ(got[i].members.count("devid"), 0u);
    }

    EXPECT_EQ(got[5].what, "slm_event");
    EXPECT_EQ(got[5].event_class, "EC_dev_status");
    EXPECT_EQ(got[5].subclass, "dev_dle");
    EXPECT_EQ(got[5].members.at("dev_name"), "/dev/tovae2e3");
    EXPECT_EQ(got[6].event_class, "EC_dev_add");
    EXPECT_EQ(got[6].members.at("dev_name"), "/dev/tovae2e3");

    EXPECT_TRUE(has_line("tovad_udev_monitor: skip /dev/tovae2e0 (in use by ext4)"));
    EXPECT_TRUE(
        has_line("agent post event: mapping 'EC_dev_remove' to 'resource.fs.tova.removed'"));
    for (auto &line : fake_log::lines())
        EXPECT_NE(line.priority, LOG_WARNING) << line.text;
}

TEST(DiskEventUdev, EndToEndThroughRealMonitor)
{
    if (getenv(child_env) != nullptr) {
        run_inside_namespaces();
        return;
    }

    int status = namespace_child::rerun_self(CLONE_NEWNET | CLONE_NEWNS,
                                             "DiskEventUdev.EndToEndThroughRealMonitor", child_env);
    if (status == namespace_child::cannot_unshare)
        GTEST_SKIP() << "needs private network and mount namespaces (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0) << "the namespaced run failed; its output is above";
}


std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_for_text(const std::string &path, const std::string &text)
{
    for (int i = 0; i < 1500; i++) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The real daemon: a removal from the monitor runs the removal scripts and is journaled.
void run_daemon_inside_namespaces()
{
    ASSERT_NO_FATAL_FAILURE(fake_sysfs_and_udev());
    make_sysfs_device("tovae2e0", 2097152);

    char templ[] = "/tmp/tova-udev-daemon-XXXXXX";
    std::filesystem::path root = mkdtemp(templ);
    std::filesystem::create_directories(root / "scripts");
    std::filesystem::create_directories(root / "pools");
    write_file(root / "scripts" / "EC_dev_remove-record",
               "#!/bin/sh\necho \"$TOVA_DEVID $TOVA_EID\" > " + (root / "devid").string());
    chmod((root / "scripts" / "EC_dev_remove-record").c_str(), 0755);
    write_file(root / "pools" / "e2e.json",
               R"({"name":"e2e","pool_guid":1111,"vdev_tree":{"children":[)"
               R"({"guid":2222,"devid":"scsi-TOVA_E2E_0","path":"/dev/tovae2e0"}]}})");
    std::string journal = (root / "journal" / "journal.db").string();
    std::string log = (root / "tovad.log").string();

    pid_t daemon = fork();
    if (daemon == 0) {
        if (!freopen(log.c_str(), "w", stderr))
            _exit(126);
        std::string d = root / "scripts", c = root / "pools", s = root / "tovad.sock",
                    p = root / "tovad.pid";
        execl(TOVAD_PATH, "tovad", "-F", "-v", "--no-kernel-errors", "-d", d.c_str(), "-c",
              c.c_str(), "-s", s.c_str(),
              "-p", p.c_str(), "-j", journal.c_str(), nullptr);
        _exit(127);
    }
    // Nothing here carries the leaf's devid, so the catch-up reports it removed first (eid 1).
    // The fault that removal opens is numbered when the agents report it: wait for it, so that
    // the removal sent below is numbered after it.
    bool ready = wait_for_text(log, "tovad: catch-up: 1 leaves checked, 1 missed removals") &&
                 wait_for_text(log, "tovad: eid=2 class=fault.fs.tova.opened");
    bool removed = false;
    if (ready) {
        uevent_sender::Sender sender;
        sender.send(Event::block("remove", "tovae2e0", "disk", 2000)
                        .set("ID_BUS", "scsi")
                        .set("ID_SERIAL", "TOVA_E2E_0"));
        // The agents get it on their own thread; shutdown would drop what they have not taken.
        // The catch-up's removal is eid 1, the fault it opened eid 2, this removal eid 3.
        removed = wait_for_text((root / "devid").string(), "scsi-TOVA_E2E_0 3") &&
                  wait_for_text(log, "tova-retire: resource.fs.tova.removed pool_guid=1111 "
                                     "vdev_guid=2222");
    }
    kill(daemon, SIGTERM);
    int status = 0;
    waitpid(daemon, &status, 0);
    ASSERT_TRUE(ready) << slurp(log);
    ASSERT_TRUE(removed) << slurp(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log);

    std::string error;
    journal_db db = journal_open_read(journal, error);
    ASSERT_TRUE(db) << error;
    journal_event_filter filter;
    std::vector<journal_event_row> rows;
    ASSERT_TRUE(journal_events(db.get(), filter, rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].source, "catch-up");
    EXPECT_EQ(rows[1].source, "fault");
    EXPECT_EQ(rows[1].event_class, "fault.fs.tova.opened");
    EXPECT_EQ(rows[2].source, "udev");
    EXPECT_EQ(rows[2].event_class, "EC_dev_remove");
    EXPECT_NE(rows[2].payload.find(R"("devid":"scsi-TOVA_E2E_0")"), std::string::npos);
    std::vector<journal_script_record> scripts;
    ASSERT_TRUE(journal_event_scripts(db.get(), rows[2].id, scripts, error)) << error;
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].script, "EC_dev_remove-record");
    EXPECT_EQ(scripts[0].outcome, "exited");
    std::optional<journal_route_record> route;
    ASSERT_TRUE(journal_event_route(db.get(), rows[2].id, route, error)) << error;
    ASSERT_TRUE(route);
    EXPECT_EQ(route->targets, "diagnosis,retire");
    EXPECT_EQ(route->vdev_guid, 2222u);
    db.reset();
    std::filesystem::remove_all(root);
}

TEST(DiskEventUdev, DaemonRunsRemovalScriptsAndJournalsMonitorEvents)
{
    if (getenv(child_env) != nullptr) {
        run_daemon_inside_namespaces();
        return;
    }
    int status = namespace_child::rerun_self(
        CLONE_NEWNET | CLONE_NEWNS, "DiskEventUdev.DaemonRunsRemovalScriptsAndJournalsMonitorEvents",
        child_env);
    if (status == namespace_child::cannot_unshare)
        GTEST_SKIP() << "needs private network and mount namespaces (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0) << "the namespaced run failed; its output is above";
}

// Block devices of the real sysfs whose udev database entries a private /run can stand in for
// (libudev refuses device directories that are not on sysfs, so the devices must be real).
std::vector<std::string> block_device_numbers()
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/class/block", ec)) {
        std::string dev = slurp(entry.path() / "dev");
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
            dev.pop_back();
        if (!dev.empty())
            out.push_back(dev);
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct CatchupRun {
    std::filesystem::path root;
    std::string log;
    pid_t pid = -1;

    void start(int n)
    {
        log = (root / ("tovad" + std::to_string(n) + ".log")).string();
        pid = fork();
        if (pid == 0) {
            if (!freopen(log.c_str(), "w", stderr))
                _exit(126);
            std::string d = root / "scripts", c = root / "pools", s = root / "tovad.sock",
                        p = root / "tovad.pid", j = root / "journal.db";
            execl(TOVAD_PATH, "tovad", "-F", "-v", "--no-kernel-errors", "-d", d.c_str(), "-c",
                  c.c_str(), "-s", s.c_str(), "-p", p.c_str(), "-j", j.c_str(), nullptr);
            _exit(127);
        }
    }
    int stop()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
};

// Leaf A's device is present, B's is not, C has no devid: the first start reports B removed,
// once; a restart reports nothing; B's device back at a reload closes its fault.
void run_catchup_inside_namespaces()
{
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tova-run", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    std::filesystem::create_directories("/run/udev/data");
    write_file("/run/udev/control", "");
    auto numbers = block_device_numbers();
    ASSERT_GE(numbers.size(), 2u);
    auto give_devid = [&](const std::string &number, const std::string &serial) {
        write_file("/run/udev/data/b" + number, "I:1\nE:ID_BUS=scsi\nE:ID_SERIAL=" + serial);
    };
    give_devid(numbers[0], "TOVA_CU_A");

    char templ[] = "/tmp/tova-catchup-XXXXXX";
    CatchupRun run;
    run.root = mkdtemp(templ);
    std::filesystem::create_directories(run.root / "scripts");
    std::filesystem::create_directories(run.root / "pools");
    for (const char *name : {"EC_dev_remove-record", "EC_dev_add-record"}) {
        auto path = run.root / "scripts" / name;
        write_file(path, "#!/bin/sh\necho \"$TOVA_CLASS $TOVA_DEVID\" >> " +
                             (run.root / "ran").string());
        chmod(path.c_str(), 0755);
    }
    write_file(run.root / "pools" / "cu.json",
               R"({"name":"cu","pool_guid":3333,"vdev_tree":{"children":[)"
               R"({"guid":41,"devid":"scsi-TOVA_CU_A"},{"guid":42,"devid":"scsi-TOVA_CU_B",)"
               R"("path":"/dev/tovacu-b"},{"guid":43,"path":"/dev/tovacu-c"}]}})");
    // A devid too long for an event: no script sees it, the agents still must.
    const std::string huge = "scsi-" + std::string(70000, 'H');
    write_file(run.root / "pools" / "huge.json",
               R"({"name":"huge","pool_guid":4444,"vdev_tree":{"children":[)"
               R"({"guid":51,"devid":")" + huge + R"("}]}})");
    auto ran = [&] { return slurp((run.root / "ran").string()); };

    run.start(1);
    bool caught = wait_for_text(run.log, "tovad: catch-up: 3 leaves checked, 2 missed removals, "
                                         "0 missed returns, 1 skipped without a devid") &&
                  wait_for_text(run.log, "tova-retire: resource.fs.tova.removed pool_guid=3333 "
                                         "vdev_guid=42") &&
                  wait_for_text(run.log, "tova-retire: resource.fs.tova.removed pool_guid=4444 "
                                         "vdev_guid=51") &&
                  // Its script runs off the main loop: a stop before it starts would skip it.
                  wait_for_text(run.root / "ran", "EC_dev_remove scsi-TOVA_CU_B\n");
    int status = run.stop();
    ASSERT_TRUE(caught) << slurp(run.log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(run.log);
    EXPECT_EQ(ran(), "EC_dev_remove scsi-TOVA_CU_B\n");

    run.start(2);
    caught = wait_for_text(run.log, "tovad: catch-up: 3 leaves checked, 0 missed removals, 0 "
                                    "missed returns, 1 skipped without a devid");
    bool returned = false;
    if (caught) {
        give_devid(numbers[1], "TOVA_CU_B");
        kill(run.pid, SIGHUP);
        returned = wait_for_text(run.log, "0 missed removals, 1 missed returns") &&
                   wait_for_text(run.log, "disk scsi-TOVA_CU_B (/dev/tovacu-b, vdev 42) returned") &&
                   wait_for_text(run.root / "ran", "EC_dev_add scsi-TOVA_CU_B\n");
    }
    run.stop();
    ASSERT_TRUE(caught) << slurp(run.log);
    ASSERT_TRUE(returned) << slurp(run.log);
    EXPECT_EQ(ran(), "EC_dev_remove scsi-TOVA_CU_B\nEC_dev_add scsi-TOVA_CU_B\n");

    std::string error;
    journal_db db = journal_open_read((run.root / "journal.db").string(), error);
    ASSERT_TRUE(db) << error;
    journal_event_filter filter;
    filter.limit = 100;
    std::vector<journal_event_row> rows;
    ASSERT_TRUE(journal_events(db.get(), filter, rows, error)) << error;
    // The faults the catch-up opened and closed come between, as fault events.
    std::erase_if(rows, [](const journal_event_row &row) { return row.source == "fault"; });
    ASSERT_EQ(rows.size(), 2u);
    for (const auto &row : rows)
        EXPECT_EQ(row.source, "catch-up");
    EXPECT_EQ(rows[0].event_class, "EC_dev_remove");
    EXPECT_NE(rows[0].payload.find(R"("vdev_guid":42)"), std::string::npos) << rows[0].payload;
    EXPECT_EQ(rows[1].event_class, "EC_dev_add");
    std::vector<journal_fault_row> faults;
    ASSERT_TRUE(journal_faults(db.get(), true, faults, error)) << error;
    ASSERT_EQ(faults.size(), 2u);
    for (const auto &fault : faults) {
        EXPECT_EQ(fault.count, 1);
        if (fault.record.devid == huge)
            EXPECT_EQ(fault.state, "retired");
        else
            EXPECT_EQ(fault.closed_how, "resolved: device returned") << fault.record.devid;
    }
    db.reset();
    std::filesystem::remove_all(run.root);
}

TEST(DiskEventUdev, DaemonCatchesUpOnMissedRemovalsAndReturns)
{
    if (getenv(child_env) != nullptr) {
        run_catchup_inside_namespaces();
        return;
    }
    if (block_device_numbers().size() < 2)
        GTEST_SKIP() << "needs two block devices in /sys/class/block to stand for pool disks";
    int status = namespace_child::rerun_self(
        CLONE_NEWNET | CLONE_NEWNS, "DiskEventUdev.DaemonCatchesUpOnMissedRemovalsAndReturns",
        child_env);
    if (status == namespace_child::cannot_unshare)
        GTEST_SKIP() << "needs private network and mount namespaces (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0) << "the namespaced run failed; its output is above";
}

// udev absent at start: the daemon says so, tovactl and the metrics say it waits for udev; when
// udev comes, and once its queue is empty, the monitor runs and the catch-up looks.
void run_udev_arrival_inside_namespaces()
{
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tova-run", "/run", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    char templ[] = "/tmp/tova-udev-arrival-XXXXXX";
    CatchupRun run;
    run.root = mkdtemp(templ);
    std::filesystem::create_directories(run.root / "scripts");
    std::filesystem::create_directories(run.root / "pools");
    write_file(run.root / "pools" / "ua.json",
               R"({"name":"ua","pool_guid":7777,"vdev_tree":{"children":[)"
               R"({"guid":71,"devid":"scsi-TOVA_UA_GONE"}]}})");
    auto tovactl = [&](const std::string &command) {
        return tova_test::run({TOVACTL_PATH, "-J", run.root / "journal.db", "-p",
                               run.root / "tovad.pid", command},
                              run.root);
    };
    auto says = [&](const std::string &command, const std::string &text) {
        return tova_test::wait_until([&] {
            return tovactl(command).out.find(text) != std::string::npos;
        });
    };

    run.start(1);
    bool waiting = wait_for_text(run.log, "tovad: udev is not running: no disk events will arrive "
                                          "until it starts") &&
                   wait_for_text(run.log, "ready: pid");
    bool status_waits = waiting && says("status", "disk monitor: waiting for udev");
    bool metric_down = waiting && says("metrics", "tova_disk_monitor_up 0");

    std::filesystem::create_directories("/run/udev/data");
    write_file("/run/udev/queue", "");
    write_file("/run/udev/control", "");
    bool came = wait_for_text(run.log, "tovad: udev is running now: disk events will arrive") &&
                wait_for_text(run.log, "the catch-up waits until they are handled");
    bool early = slurp(run.log).find("tovad: catch-up:") != std::string::npos;
    std::filesystem::remove("/run/udev/queue");
    bool caught = came && wait_for_text(run.log, "tovad: catch-up: 1 leaves checked, 1 missed "
                                                 "removals");
    bool status_runs = caught && says("status", "disk monitor: running");
    bool metric_up = caught && says("metrics", "tova_disk_monitor_up 1");
    int status = run.stop();
    ASSERT_TRUE(waiting) << slurp(run.log);
    EXPECT_TRUE(status_waits) << tovactl("status").out;
    EXPECT_TRUE(metric_down) << tovactl("metrics").out;
    ASSERT_TRUE(came) << slurp(run.log);
    EXPECT_FALSE(early) << slurp(run.log);
    ASSERT_TRUE(caught) << slurp(run.log);
    EXPECT_TRUE(status_runs) << slurp(run.log);
    EXPECT_TRUE(metric_up) << slurp(run.log);
    // The monitor made while udev was away was made anew.
    std::string log = slurp(run.log);
    size_t inits = 0;
    for (size_t at = log.find("tovad_disk_event_init\n"); at != std::string::npos;
         at = log.find("tovad_disk_event_init\n", at + 1))
        inits++;
    EXPECT_EQ(inits, 2u) << log;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    std::filesystem::remove_all(run.root);
}

TEST(DiskEventUdev, DaemonWaitsForUdevAndCatchesUpWhenItStarts)
{
    if (getenv(child_env) != nullptr) {
        run_udev_arrival_inside_namespaces();
        return;
    }
    int status = namespace_child::rerun_self(
        CLONE_NEWNET | CLONE_NEWNS, "DiskEventUdev.DaemonWaitsForUdevAndCatchesUpWhenItStarts",
        child_env);
    if (status == namespace_child::cannot_unshare)
        GTEST_SKIP() << "needs private network and mount namespaces (root or CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0) << "the namespaced run failed; its output is above";
}

}  // namespace
