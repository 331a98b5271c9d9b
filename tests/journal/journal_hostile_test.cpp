// journal_hostile_test.cpp: the journal given the wrong file, a full disk, loose modes and
// directories that someone else could change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "journal_fixture.h"

namespace
{

using namespace journal_test;

std::string slurp(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path &file, const std::string &text, mode_t mode)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

mode_t mode_of(const fs::path &file)
{
    struct stat st {
    };
    return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

size_t entries(const fs::path &dir)
{
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// What -j may name by mistake is refused and left as it was; a file is moved aside only when it
// is an SQLite database, and that holds when the damage is found mid-run too.
TEST_F(Journal, AFileThatIsNotSQLiteIsRefusedUntouchedAtStartAndMidRun)
{
    const std::string texts[] = {
        "# /etc/fstab: static file system information.\nUUID=0b1c / ext4 errors=remount-ro 0 1\n",
        "x",
        std::string(8192, 'x'),
        std::string("SQLite format 2\0", 16) + std::string(4080, '\1'),
        std::string("SQLite format 3"),  // the header cut short of its NUL
    };
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    std::string error;
    for (const std::string &text : texts) {
        write_file(path, text, 0600);
        EXPECT_FALSE(start(10, error)) << text;
        journal_fini();
        EXPECT_NE(error.find(path.string() + " is not an SQLite database"), std::string::npos)
            << error;
        EXPECT_TRUE(slurp(path) == text) << "the file was changed: " << text;
        EXPECT_EQ(entries(path.parent_path()), 1u) << "nothing moved aside or created";
    }
    EXPECT_TRUE(g_reports.empty()) << g_reports.front();
    g_reports.clear();
    fs::remove_all(path.parent_path());
    fs::create_directory(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);

    // An empty file is where a journal may start.
    write_file(path, "", 0600);
    ASSERT_TRUE(start(10, error)) << error;
    post(1);
    ASSERT_TRUE(journal_wait_committed(1, 10'000));

    // Mid-run: another connection moves every page into the file and changes one in the WAL,
    // so that the writer reads the file again; by then the file holds something else.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_checkpoint(TRUNCATE); UPDATE runs SET pid = pid",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
    const std::string &text = texts[0];
    {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string cover;
        while (cover.size() < fs::file_size(path))
            cover += text;
        ASSERT_EQ(::pwrite(fd, cover.data(), cover.size(), 0), static_cast<ssize_t>(cover.size()));
        ::close(fd);
    }
    post(2);
    EXPECT_TRUE(journal_wait_committed(2, 10'000));
    journal_fini();
    ASSERT_EQ(g_reports.size(), 1u) << g_reports.back();
    EXPECT_NE(g_reports[0].find(path.string() + " is not an SQLite database"), std::string::npos)
        << g_reports[0];
    EXPECT_EQ(slurp(path).substr(0, text.size()), text);
    for (const auto &entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().string().find(".corrupt-"), std::string::npos) << entry.path();
}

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

// Whatever umask the daemon was started with, the directories it makes are written by no one
// else and the journal, its -wal and -shm are read by no one else, even when they were before.
TEST_F(Journal, FileWalAndShmAreOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        mode_t saved = ::umask(mask);
        fs::path above = root / ("made-" + std::to_string(mask));
        path = above / "db" / "journal.db";
        std::string error;
        ASSERT_TRUE(start(10, error)) << error;
        post(1);
        ASSERT_TRUE(journal_wait_committed(1, 10'000));
        EXPECT_EQ(mode_of(above) & 022, 0u);
        EXPECT_EQ(mode_of(path.parent_path()), 0700u);
        for (const char *suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
        journal_fini();

        ::chmod(path.c_str(), 0644);
        for (const char *suffix : {"-wal", "-shm"})
            write_file(path.string() + suffix, "", 0644);
        ASSERT_TRUE(start(10, error)) << error;
        post(1);
        ASSERT_TRUE(journal_wait_committed(1, 10'000));
        for (const char *suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_of(path.string() + suffix), 0600u) << suffix;
        journal_fini();
        ::umask(saved);
    }
}

// Every directory from / down to the journal is checked as the script directory is: owned by
// root or the daemon's user, written by no one else (a sticky directory above is fine), and a
// symbolic link on the way owned by one of them.
TEST_F(Journal, EveryDirectoryAboveTheJournalIsChecked)
{
    struct row {
        const char *name;
        bool needs_root;
        std::function<fs::path(const fs::path &)> make;        // the journal's path below `base`
        std::function<std::string(const fs::path &)> refusal;  // "" when it is accepted
    };
    auto dir = [](const fs::path &p, mode_t mode) {
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
        return p;
    };
    const row rows[] = {
        {"group-writable above", false,
         [&](const fs::path &b) { return dir(b / "up", 0775) / "db" / "journal.db"; },
         [](const fs::path &b) { return (b / "up").string() + " is writable by group"; }},
        {"others-writable above", false,
         [&](const fs::path &b) { return dir(b / "up", 0757) / "db" / "journal.db"; },
         [](const fs::path &b) {
             return (b / "up").string() + " is writable by others without the sticky bit";
         }},
        {"sticky above", false,
         [&](const fs::path &b) { return dir(b / "up", 01777) / "db" / "journal.db"; },
         [](const fs::path &) { return std::string(); }},
        {"sticky journal directory", false,
         [&](const fs::path &b) { return dir(b / "db", 01777) / "journal.db"; },
         [](const fs::path &b) {
             return (b / "db").string() + " is writable by group and others";
         }},
        {"own link", false,
         [&](const fs::path &b) {
             fs::create_directory_symlink(dir(b / "real", 0700), b / "link");
             return b / "link" / "journal.db";
         },
         [](const fs::path &) { return std::string(); }},
        {"link through an open directory", false,
         [&](const fs::path &b) {
             fs::create_directory_symlink(dir(b / "real", 0700), dir(b / "open", 0777) / "link");
             return b / "open" / "link" / "journal.db";
         },
         [](const fs::path &b) {
             return (b / "open").string() + " is writable by group and others";
         }},
        {"foreign owner above", true,
         [&](const fs::path &b) {
             fs::path up = dir(b / "up", 0755);
             dir(up / "db", 0700);
             EXPECT_EQ(::chown(up.c_str(), 4242, 4242), 0);
             return up / "db" / "journal.db";
         },
         [](const fs::path &b) {
             return (b / "up").string() + " is owned by uid 4242, not by root or the daemon's uid";
         }},
        {"foreign link in a sticky directory", true,
         [&](const fs::path &b) {
             fs::path tmp = dir(b / "tmp", 01777);
             fs::create_directory_symlink(dir(b / "real", 0700), tmp / "link");
             EXPECT_EQ(::lchown((tmp / "link").c_str(), 4242, 4242), 0);
             return tmp / "link" / "journal.db";
         },
         [](const fs::path &b) {
             return (b / "tmp" / "link").string() + " is a symbolic link owned by uid 4242";
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && ::geteuid() != 0) {
            std::cerr << r.name << ": skipped, giving a file to another user needs root\n";
            continue;
        }
        fs::path base = root / "case";
        fs::remove_all(base);
        fs::create_directory(base);
        ::chmod(base.c_str(), 0700);
        path = r.make(base);
        std::string refusal = r.refusal(base), error;
        bool started = start(10, error);
        journal_fini();
        if (refusal.empty()) {
            EXPECT_TRUE(started) << error;
            EXPECT_TRUE(fs::exists(path));
        } else {
            EXPECT_FALSE(started);
            EXPECT_NE(error.find("cannot use journal " + path.string() + ": " + refusal),
                      std::string::npos)
                << error;
            EXPECT_FALSE(fs::exists(path)) << "nothing is made in a directory that is not safe";
        }
    }
}

}  // namespace
