// kernel_daemon_test.cpp: the real tovad and real kernel I/O errors of a dying disk (a loop
// device over a failing FUSE file, failing_disk.h): the rate opens a fault whose fault event
// runs the scripts; a line forged into /dev/kmsg counts for nothing; a restart in the same boot
// counts no error twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "failing_disk.h"
#include "tova_journal.h"
#include "tovad_kmsg.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tova_test::slurp;
using tova_test::wait_until;

namespace
{

class KernelErrors : public testing::Test
{
   protected:
    fs::path root;
    tova_test::FailingDisk disk;
    pid_t daemon = -1;

    void SetUp() override
    {
        if (std::string why = tova_test::FailingDisk::missing(); !why.empty())
            GTEST_SKIP() << why;
        if (std::string failed = disk.start(FAILING_FUSE_PATH); !failed.empty())
            GTEST_SKIP() << failed;
        char templ[] = "/tmp/tova-kernel-e2e-XXXXXX";
        root = ::mkdtemp(templ);
        fs::create_directories(root / "scripts");
        fs::create_directories(root / "pools");
        ::chmod((root / "scripts").c_str(), 0755);
        // The loop device has no devid: its leaf is found by path.
        std::ofstream(root / "pools" / "dying.json")
            << R"({"name":"dying","pool_guid":7,"vdev_tree":{"type":"root","children":[)"
               R"({"type":"mirror","children":[{"type":"disk","guid":71,"path":")"
            << disk.node() << R"("},{"type":"disk","guid":72,"devid":"ata-OTHER"}]}]}})";
        fs::path script = root / "scripts" / "fault-record";
        std::ofstream(script) << "#!/bin/sh\nenv | grep ^TOVA_ | sort > " << (root / "fault").string()
                              << "\n";
        ::chmod(script.c_str(), 0755);
    }

    void TearDown() override
    {
        stop();
        if (!root.empty() && !HasFailure())
            fs::remove_all(root);
    }

    void start()
    {
        size_t from = log().size();  // the log is kept across restarts: wait for this run's line
        daemon = ::fork();
        if (daemon == 0) {
            if (!std::freopen((root / "tovad.log").c_str(), "a", stderr))
                _exit(126);
            std::string d = root / "scripts", c = root / "pools", s = root / "tovad.sock",
                        p = root / "tovad.pid", j = root / "journal.db";
            ::execl(TOVAD_PATH, "tovad", "-F", "-v", "-d", d.c_str(), "-c", c.c_str(), "-s",
                    s.c_str(), "-p", p.c_str(), "-j", j.c_str(), "--no-catch-up",
                    "--io-errors=3/600", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(wait_until([&] { return log().find(" ready: pid ", from) != std::string::npos; }))
            << log();
    }

    void stop()
    {
        if (daemon <= 0)
            return;
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        daemon = -1;
    }

    std::string log() { return slurp(root / "tovad.log"); }

    // The kernel's error records journaled for the disk: (first seq, last seq, count) each.
    std::vector<nlohmann::json> reports()
    {
        std::string error;
        journal_db db = journal_open_read((root / "journal.db").string(), error);
        EXPECT_TRUE(db) << error;
        journal_event_filter filter;
        filter.limit = 100000;
        filter.source = "kernel";
        std::vector<journal_event_row> rows;
        EXPECT_TRUE(journal_events(db.get(), filter, rows, error)) << error;
        std::vector<nlohmann::json> out;
        for (const auto &row : rows) {
            auto payload = nlohmann::json::parse(row.payload);
            if (payload.value("device", "") == disk.name())
                out.push_back(payload);
        }
        return out;
    }
};

// Errors as the kernel logged them for the disk, read here as the daemon reads them.
struct KernelCount {
    uint64_t real = 0;
    std::set<uint64_t> forged_seqs;
};

void count_records(tovad::KmsgReader &reader, const std::string &name, const std::string &forged,
                   KernelCount &out)
{
    tovad::KmsgRecord r;
    int error = 0;
    while (reader.next(r, error) == tovad::KmsgReader::Step::record) {
        tovad::BlockError e;
        if (r.text == forged)
            out.forged_seqs.insert(r.seq);
        else if (tovad::kmsg_block_error(r, e) && e.device == name)
            out.real++;
    }
}

TEST_F(KernelErrors, ADyingDiskIsFaultedByItsErrorRateAndForgedLinesCountForNothing)
{
    // The daemon reads this boot's log from its start, and so does this test: both see the
    // errors an earlier test's loop device of the same number left, and count them alike.
    std::string why;
    tova::unique_fd kmsg = tovad::kmsg_open(why);
    ASSERT_TRUE(kmsg) << why;
    tovad::KmsgReader mine(std::move(kmsg), std::nullopt);
    KernelCount kernel;
    ASSERT_NO_FATAL_FAILURE(start());

    // Forgeries first: had they counted, they alone would fault the disk.
    // Told apart from an earlier run's forgeries (the log is the boot's) by this test's pid.
    const std::string forged = "I/O error, dev " + disk.name() + ", sector " +
                               std::to_string(::getpid()) +
                               " op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0";
    {
        tova::unique_fd out(::open("/dev/kmsg", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(out) << std::strerror(errno);
        std::string line = "<3>" + forged + "\n";
        for (int i = 0; i < 5; i++)
            ASSERT_EQ(::write(out.get(), line.data(), line.size()),
                      static_cast<ssize_t>(line.size()));
    }
    // Real errors, slowly (the block layer logs at most ten in five seconds), until the fault
    // is open and the daemon has taken the last error this test made.
    auto taken = [&](uint64_t seq) {
        for (const auto &r : reports())
            if (r["last_seq"].get<uint64_t>() >= seq)
                return true;
        return false;
    };
    bool done = false;
    for (int attempt = 0; attempt < 20 && !done; attempt++) {
        EXPECT_EQ(disk.read_bad(), EIO);
        count_records(mine, disk.name(), forged, kernel);
        uint64_t last = mine.last_seq().value_or(0);
        done = wait_until([&] { return fs::exists(root / "fault") && taken(last); }, 1500ms);
    }
    ASSERT_TRUE(done) << log();
    std::string vars = slurp(root / "fault");
    EXPECT_NE(vars.find("TOVA_FAULT_REASON=too many I/O errors (3 in 600 s)"), std::string::npos)
        << vars;
    EXPECT_NE(vars.find("TOVA_VDEV_GUID=71"), std::string::npos) << vars;
    EXPECT_NE(vars.find("TOVA_POOL_STATE=DEGRADED"), std::string::npos) << vars;
    EXPECT_NE(log().find("tovad: pool dying is DEGRADED: disk vdev 71 (" + disk.node() +
                         ") has too many I/O errors"),
              std::string::npos)
        << log();

    // Stopped, the daemon has reported everything it read: every error it counted is one the
    // kernel logged for the disk, and no forged record is among them.
    stop();
    count_records(mine, disk.name(), forged, kernel);
    ASSERT_EQ(kernel.forged_seqs.size(), 5u);
    uint64_t counted = 0;
    for (const auto &r : reports()) {
        counted += r["count"].get<uint64_t>();
        for (uint64_t seq : kernel.forged_seqs)
            EXPECT_FALSE(seq == r["seq"] || seq == r["last_seq"]) << r.dump();
    }
    EXPECT_EQ(counted, kernel.real) << log();
}

TEST_F(KernelErrors, ARestartInTheSameBootCountsNoErrorTwice)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(disk.read_bad(), EIO);
    ASSERT_TRUE(wait_until([&] { return !reports().empty(); })) << log();
    stop();
    uint64_t last = 0;
    for (const auto &r : reports())
        last = std::max(last, r["last_seq"].get<uint64_t>());
    size_t before = reports().size();

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(log().find("resuming after record"), std::string::npos) << log();
    // A new error after the restart is the only one the second run reports.
    std::this_thread::sleep_for(5s);  // the kernel's rate limit on these lines
    EXPECT_EQ(disk.read_bad(), EIO);
    ASSERT_TRUE(wait_until([&] { return reports().size() > before; }, 15s)) << log();
    stop();
    auto all = reports();
    for (size_t i = before; i < all.size(); i++)
        EXPECT_GT(all[i]["seq"].get<uint64_t>(), last) << all[i].dump();
}

}  // namespace
