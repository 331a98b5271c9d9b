// journal_hostile_test.cpp: the journal given the wrong file, a full disk, loose modes and
// directories that someone else could change.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "journal_fixture.h"

namespace
{

using namespace journal_test;

// A batch lost to a full disk is counted record by record in the counters that reach the file
// once it can be written again, and the reason given is SQLite's own.
TEST_F(Journal, FullDiskCountsEveryLostRecordAndSaysWhy)
{
    std::string error;
    ASSERT_TRUE(start(100000, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));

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
        EXPECT_TRUE(journal_wait_committed(eid, 10'000)) << eid;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    post(41);
    ASSERT_TRUE(journal_wait_committed(41, 10'000));
    journal_fini();
    ::signal(SIGXFSZ, SIG_DFL);

    // The limit fails the write of the WAL as EFBIG, which SQLite calls an I/O error.
    ASSERT_FALSE(g_reports.empty());
    EXPECT_NE(
        g_reports[0].find(std::string(": cannot write: ") + sqlite3_errstr(SQLITE_IOERR) + ";"),
        std::string::npos)
        << g_reports[0];
    int64_t lost = 3 * 39 - count("SELECT count(*) FROM events WHERE eid BETWEEN 2 AND 40") -
                   count("SELECT count(*) FROM script_runs WHERE event_id BETWEEN 2 AND 40") -
                   count("SELECT count(*) FROM routes WHERE event_id BETWEEN 2 AND 40");
    ASSERT_GT(lost, 0) << "the limit lost no batch";
    journal_db db = journal_open_read(path.string(), error);
    ASSERT_TRUE(db) << error;
    auto run = journal_last_run(db.get(), error);
    ASSERT_TRUE(run) << error;
    EXPECT_NE(run->counters.find(R"("not_journaled":)" + std::to_string(lost) + "}"),
              std::string::npos)
        << run->counters;
}

}  // namespace
