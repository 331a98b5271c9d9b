// journal_test.cpp: the journal's writer and reader on real SQLite files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "journal_fixture.h"

namespace
{

using namespace journal_test;

TEST_F(Journal, RecordsEventsScriptsRoutesAndKeepsTheNewest)
{
    std::string error;
    ASSERT_TRUE(start(100, error)) << error;
    for (uint64_t eid = 1; eid <= 1000; eid++)
        post(eid, eid % 3 == 0 ? "udev" : "socket");
    journal_missed(7);
    ASSERT_TRUE(journal_wait_committed(1000, 10'000));
    journal_fini();

    // Pruning runs in steps between batches: the newest 100 stay, with their scripts and routes.
    EXPECT_EQ(count("SELECT count(*) FROM events"), 100);
    EXPECT_EQ(count("SELECT min(eid) FROM events"), 901);
    EXPECT_EQ(count("SELECT count(*) FROM script_runs"), 100);
    EXPECT_EQ(count("SELECT count(*) FROM routes"), 100);

    journal_db db = journal_open_read(path.string(), error);
    ASSERT_TRUE(db) << error;
    auto run = journal_last_run(db.get(), error);
    ASSERT_TRUE(run) << error;
    EXPECT_TRUE(run->stopped_us.has_value());
    EXPECT_NE(run->counters.find(R"("udev":333,"socket":667)"), std::string::npos) << run->counters;
    EXPECT_NE(run->counters.find(R"("exited":500,"failed":500)"), std::string::npos)
        << run->counters;
    EXPECT_NE(run->counters.find(R"("missed":7)"), std::string::npos) << run->counters;

    journal_event_filter filter;
    filter.limit = 5;
    filter.source = "udev";
    std::vector<journal_event_row> rows;
    ASSERT_TRUE(journal_events(db.get(), filter, rows, error)) << error;
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back().eid, 999u);
    EXPECT_EQ(rows.front().eid, 987u);
    EXPECT_EQ(rows.back().failed, 1);

    std::optional<journal_event_row> event;
    ASSERT_TRUE(journal_find_event(db.get(), 0, 950, event, error));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, R"({"devid":"ata-950"})");
    std::optional<journal_route_record> route;
    ASSERT_TRUE(journal_event_route(db.get(), event->id, route, error));
    ASSERT_TRUE(route);
    EXPECT_EQ(route->targets, "slm");

    // A second run continues the ids, so an eid of each run stays its own.
    db.reset();
    ASSERT_TRUE(start(100, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));
    journal_fini();
    EXPECT_EQ(count("SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE eid = 1 AND run_id = 2"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 100);
    EXPECT_TRUE(g_reports.empty()) << g_reports.front();
}

// The counters' keys are what tovactl's JSON and the metrics read, in journals already written:
// each stored outcome counts under its own key, and a word the writer does not know as lost.
TEST_F(Journal, EachStoredOutcomeCountsUnderItsKey)
{
    std::string error;
    ASSERT_TRUE(start(100, error)) << error;
    const std::pair<const char *, int> runs[] = {
        {"exited", 0}, {"exited", 2},  {"signaled", 9},    {"killed", 9},
        {"lost", 4},   {"refused", 0}, {"not-started", 0}, {"vanished", 0}, {"held", 0},
    };
    post(1);
    for (auto [outcome, code] : runs) {
        journal_script_record script;
        script.eid = 1;
        script.script = "all-x";
        script.outcome = outcome;
        script.code = code;
        journal_script(script);
    }
    journal_fini();

    journal_db db = journal_open_read(path.string(), error);
    ASSERT_TRUE(db) << error;
    auto run = journal_last_run(db.get(), error);
    ASSERT_TRUE(run) << error;
    // post() adds one run that exited with 3.
    EXPECT_NE(run->counters.find(R"("scripts":{"exited":1,"failed":2,"signaled":1,"killed":1,)"
                                 R"("lost":2,"refused":1,"not_started":1,"held":1})"),
              std::string::npos)
        << run->counters;
    EXPECT_EQ(count("SELECT count(*) FROM script_runs WHERE outcome = 'not-started'"), 1);
}

TEST_F(Journal, ModesAndUnsafeOrUnwritablePathsAreRefused)
{
    std::string error;
    ASSERT_TRUE(start(10, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));
    struct stat st {
    };
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char *suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
    }
    journal_fini();

    ::chmod(path.c_str(), 0666);
    EXPECT_FALSE(start(10, error));
    EXPECT_NE(error.find(path.string() + " is writable by group or others"), std::string::npos)
        << error;
    ::chmod(path.c_str(), 0600);
    ::chmod(path.parent_path().c_str(), 0777);
    EXPECT_FALSE(start(10, error));
    EXPECT_NE(error.find(path.parent_path().string() + " is writable by group and others"),
              std::string::npos)
        << error;

    path = "/proc/self/tova-journal.db";
    EXPECT_FALSE(start(10, error));
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    // Nothing is running: records are dropped without a fault.
    post(2);
    EXPECT_FALSE(journal_wait_committed(2, 10));
}

TEST_F(Journal, CorruptFileIsMovedAsideAndANewOneStarted)
{
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    {
        // An SQLite database by its header, nothing of one after it.
        std::ofstream out(path);
        out << std::string("SQLite format 3\0", 16) << std::string(8192 - 16, 'x');
    }
    ::chmod(path.c_str(), 0600);
    std::string error;
    ASSERT_TRUE(start(10, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));
    journal_fini();

    std::vector<fs::path> aside;
    for (const auto &entry : fs::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().rfind("journal.db.corrupt-", 0) == 0)
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), 8192u) << "the damaged file is kept as it was";
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_NE(g_reports[0].find(path.string() + " is damaged"), std::string::npos) << g_reports[0];
    EXPECT_NE(g_reports[0].find(aside[0].string()), std::string::npos) << g_reports[0];
    EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
}

TEST_F(Journal, SchemaVersionsAndForeignDatabases)
{
    std::string error;
    ASSERT_TRUE(start(10, error)) << error;
    journal_fini();
    {
        journal_db db = journal_open_read(path.string(), error);
        ASSERT_TRUE(db) << error;
        EXPECT_EQ(journal_schema_version(db.get()), kJournalSchemaVersion);
    }

    // An older journal is brought up to date in place, keeping what it holds.
    sqlite3 *raw = nullptr;
    ASSERT_TRUE(start(10, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));
    journal_fini();
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE faults; DROP TABLE kernel_log; "
                                "ALTER TABLE runs DROP COLUMN paths; PRAGMA user_version = 1",
                           nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_FALSE(journal_open_read(path.string(), error));
    EXPECT_NE(error.find("brought up to date by the next tovad"), std::string::npos) << error;
    ASSERT_TRUE(start(10, error)) << error;
    journal_fini();
    EXPECT_EQ(count("PRAGMA user_version"), kJournalSchemaVersion);
    EXPECT_EQ(count("SELECT count(*) FROM faults"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM events"), 1);

    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    // A newer journal is left alone by both sides, and the reader says what to do.
    EXPECT_FALSE(start(10, error));
    EXPECT_NE(error.find("schema version is 99"), std::string::npos) << error;
    EXPECT_FALSE(journal_open_read(path.string(), error));
    EXPECT_NE(error.find("has schema version 99"), std::string::npos) << error;
    EXPECT_NE(error.find("use the tovactl"), std::string::npos) << error;

    // Someone else's database is not taken over.
    fs::path other = root / "db" / "other.db";
    ASSERT_EQ(sqlite3_open(other.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ::chmod(other.c_str(), 0600);
    path = other;
    EXPECT_FALSE(start(10, error));
    EXPECT_NE(error.find("another program"), std::string::npos) << error;
    EXPECT_EQ(count("SELECT count(*) FROM t"), 0);
    EXPECT_TRUE(g_reports.empty());
}

// What a full disk loses is reported once with SQLite's own reason and counted record by record
// in the counters that reach the file once it can be written again.
TEST_F(Journal, FullDiskIsReportedOnceCountedAndWritingResumes)
{
    std::string error;
    ASSERT_TRUE(start(100000, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));

    // A file size limit fails the writes as a full disk does, without filling one.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(fs::file_size(path.string() + "-wal"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const std::string big(8000, 'x');
    for (uint64_t eid = 2; eid <= 40; eid++) {
        journal_event(eid, 0, "socket", "EC_dev_add", "disk", R"({"s":")" + big + R"("})");
        journal_script_record script;
        script.eid = eid;
        script.script = "all-x";
        script.outcome = "exited";
        journal_script(script);
        journal_route_record route;
        route.eid = eid;
        route.targets = "slm";
        journal_route(route);
        // Waits end even when a batch is lost: the event path must go on.
        EXPECT_TRUE(journal_wait_committed(eid, 10'000)) << eid;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    post(41);
    ASSERT_TRUE(journal_wait_committed(41, 10'000));
    journal_fini();
    ::signal(SIGXFSZ, SIG_DFL);

    // The limit fails the write of the WAL with EFBIG, which SQLite calls an I/O error; after
    // it, a ROLLBACK would only say that no transaction is active.
    ASSERT_EQ(g_reports.size(), 2u) << (g_reports.empty() ? "" : g_reports[0]);
    EXPECT_NE(g_reports[0].find("journal " + path.string() +
                                ": cannot write: " + sqlite3_errstr(SQLITE_IOERR) + ";"),
              std::string::npos)
        << g_reports[0];
    EXPECT_NE(g_reports[1].find("writing again"), std::string::npos) << g_reports[1];
    EXPECT_EQ(count("SELECT count(*) FROM events WHERE eid IN (1, 41)"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);

    // Each of the 41 events came with a script run and a routing; those of event 1 may have
    // met the limit too, after the event itself was in.
    int64_t lost = 3 * 41 - count("SELECT count(*) FROM events") -
                   count("SELECT count(*) FROM script_runs") - count("SELECT count(*) FROM routes");
    ASSERT_GT(lost, 0) << "the limit lost no batch";
    journal_db db = journal_open_read(path.string(), error);
    ASSERT_TRUE(db) << error;
    auto run = journal_last_run(db.get(), error);
    ASSERT_TRUE(run) << error;
    EXPECT_NE(run->counters.find(R"("not_journaled":)" + std::to_string(lost) + ","),
              std::string::npos)
        << run->counters;
}

TEST_F(Journal, FaultsCountRepeatsAreRetiredClosedAndOutliveRestartsAndPruning)
{
    std::string error;
    ASSERT_TRUE(start(5, error)) << error;
    auto fault = [](uint64_t vdev, const std::string &devid, int64_t when) {
        journal_fault_record r;
        r.pool_guid = 1;
        r.pool = "tank";
        r.vdev_guid = vdev;
        r.devid = devid;
        r.event_class = "resource.fs.tova.removed";
        r.time_us = when;
        journal_fault_seen(r);
    };
    fault(10, "ata-A", 1);
    fault(10, "ata-A", 2);
    fault(20, "ata-B", 3);
    journal_fault_retired(1, 10);
    EXPECT_TRUE(journal_fault_close("ata-A", 4, "resolved: device returned"));
    EXPECT_FALSE(journal_fault_close("ata-A", 5, "resolved: device returned"));
    EXPECT_FALSE(journal_fault_close("ata-NONE", 5, "resolved: device returned"));
    // A removal posted that the diagnosis module has yet to open counts as open at once, and
    // nothing is written for it.
    journal_fault_pending("ata-C");
    std::vector<std::string> open = journal_open_fault_devids();
    EXPECT_NE(std::find(open.begin(), open.end(), "ata-C"), open.end());
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));
    journal_fini();
    {
        journal_db db = journal_open_read(path.string(), error);
        ASSERT_TRUE(db) << error;
        std::vector<journal_fault_row> rows;
        ASSERT_TRUE(journal_faults(db.get(), true, rows, error)) << error;
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].count, 2);
        EXPECT_EQ(rows[0].state, "closed");
        EXPECT_EQ(rows[0].closed_how, "resolved: device returned");
        EXPECT_EQ(rows[1].state, "open");
        ASSERT_TRUE(journal_faults(db.get(), false, rows, error)) << error;
        EXPECT_EQ(rows.size(), 1u);
    }

    // The next run knows the open fault (and not the pending one); pruning takes closed faults
    // older than every kept event and leaves the open one.
    ASSERT_TRUE(start(5, error)) << error;
    EXPECT_EQ(journal_open_fault_devids(), std::vector<std::string>{"ata-B"});
    for (uint64_t eid = 1; eid <= 20; eid++)
        post(eid);
    ASSERT_TRUE(journal_wait_committed(20, 10'000));
    journal_fini();
    EXPECT_EQ(count("SELECT count(*) FROM faults"), 1);
    ASSERT_TRUE(start(5, error)) << error;
    EXPECT_TRUE(journal_fault_close("ata-B", 6, "resolved: device returned"));
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));
    journal_fini();
    EXPECT_EQ(count("SELECT count(*) FROM faults"), 0) << "a closed fault ages out with the events";
}

}  // namespace
