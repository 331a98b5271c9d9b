// journal_fixture.h: a journal in a private temporary directory, and what the writer reported.
#ifndef TOVA_JOURNAL_FIXTURE_H
#define TOVA_JOURNAL_FIXTURE_H

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tova_journal.h"

namespace fs = std::filesystem;

// Named, so that every test file of the suite shares the one fixture.
namespace journal_test
{

// Messages the journal writer hands to record_report; the lock guards appends from whichever
// thread calls the callback, SetUp empties the list, and tests read it after journal_fini.
inline std::mutex g_reports_lock;
inline std::vector<std::string> g_reports;

inline void record_report(const char *message)
{
    std::lock_guard lock(g_reports_lock);
    g_reports.emplace_back(message);
}

class Journal : public ::testing::Test
{
   protected:
    fs::path root, path;

    // mkdtemp fills in the X's of templ, so each test gets a fresh root; path lies in a "db"
    // directory that SetUp does not make, which leaves it to journal_init or to the test.
    void SetUp() override
    {
        char templ[] = "/tmp/tova-journal-XXXXXX";
        root = ::mkdtemp(templ);
        path = root / "db" / "journal.db";
        g_reports.clear();
    }
    // journal_fini runs before remove_all so the writer is stopped before its files go; it is also
    // called here after tests that already called it.
    void TearDown() override
    {
        journal_fini();
        fs::remove_all(root);
    }

    bool start(uint64_t keep, std::string &error)
    {
        journal_run_info run;
        run.version = "test";
        run.pid = ::getpid();
        run.pools = R"([{"name":"tank","guid":1,"leaves":2}])";
        return journal_init(path.string(), keep, run, record_report, error);
    }

    // Posts an event with its script and route records under one eid; an odd eid records exit code
    // 3, an even one 0, so eid 1 gives 3.
    void post(uint64_t eid, const std::string &source = "socket")
    {
        journal_event(eid, 1'700'000'000'000'000 + static_cast<int64_t>(eid), source, "EC_dev_add",
                      "disk", R"({"devid":"ata-)" + std::to_string(eid) + R"("})");
        journal_script_record script;
        script.eid = eid;
        script.script = "all-x";
        script.outcome = "exited";
        script.code = eid % 2 == 0 ? 0 : 3;
        journal_script(script);
        journal_route_record route;
        route.eid = eid;
        route.targets = "slm";
        route.event_class = "EC_dev_add";
        route.subclass = "disk";
        journal_route(route);
    }

    // Reads through a separate read-only connection and returns the first column of the first row,
    // or -1 when the query yields no row.
    int64_t count(const char *sql)
    {
        sqlite3 *db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return n;
    }
};

}  // namespace journal_test

#endif
