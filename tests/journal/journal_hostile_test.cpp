// journal_hostile_test.cpp: the journal given the wrong file, loose modes and directories that
// someone else could change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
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
    EXPECT_TRUE(g_reports.empty()) << (g_reports.empty() ? "" : g_reports.front());
    g_reports.clear();
    fs::remove_all(path.parent_path());
    fs::create_directory(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);

    // An empty file is where a journal may start.
    write_file(path, "", 0600);
    ASSERT_TRUE(start(10, error)) << error;
    post(1);
    // Batches are written in order: once event 2 is in, nothing else is pending.
    journal_event(2, 0, "socket", "EC_dev_add", "disk", "{}");
    ASSERT_TRUE(journal_wait_committed(2, 10'000));

    // Mid-run: another connection moves every page into the file and changes one in the WAL,
    // so that the writer reads the file again; by then the file holds something else.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 10'000);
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
    post(3);
    EXPECT_TRUE(journal_wait_committed(3, 10'000));
    journal_fini();
    ASSERT_EQ(g_reports.size(), 1u) << (g_reports.empty() ? "no report" : g_reports.back());
    EXPECT_NE(g_reports[0].find(path.string() + " is not an SQLite database"), std::string::npos)
        << g_reports[0];
    EXPECT_EQ(slurp(path).substr(0, text.size()), text);
    for (const auto &entry : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(entry.path().string().find(".corrupt-"), std::string::npos) << entry.path();
}

// Whatever umask the daemon was started with, the directories it makes are written by no one
// else and the journal, its -wal and -shm are read by no one else, even when they were before.
TEST_F(Journal, FileWalAndShmAreOwnerOnlyWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        struct umask_scope {
            mode_t saved;
            ~umask_scope() { ::umask(saved); }
        } scope{::umask(mask)};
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
    }
}

// Every directory from / down to the journal is checked as the script directory is: owned by
// root or the daemon's user, written by no one else (a sticky directory above is fine), and a
// symbolic link on the way owned by one of them.
TEST_F(Journal, EveryDirectoryAboveTheJournalIsChecked)
{
    auto dir = [](const fs::path &p, mode_t mode) {
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
        return p;
    };
    auto link = [&](const fs::path &base, const fs::path &at, uid_t uid) {
        fs::create_directory_symlink(dir(base / "real", 0700), at);
        EXPECT_EQ(::lchown(at.c_str(), uid, uid), 0);
        return at / "journal.db";
    };
    struct row {
        const char *name;
        bool needs_root;
        std::function<fs::path(const fs::path &)> make;  // the journal's path below the base
        const char *unsafe;  // what is refused, below the base, and why; nullptr: accepted
    };
    const uid_t me = ::geteuid();
    const row rows[] = {
        {"group-writable above", false,
         [&](const fs::path &b) { return dir(b / "up", 0775) / "db" / "journal.db"; },
         "up is writable by group without the sticky bit"},
        {"sticky above", false,
         [&](const fs::path &b) { return dir(b / "up", 01777) / "db" / "journal.db"; }, nullptr},
        {"sticky journal directory", false,
         [&](const fs::path &b) { return dir(b / "db", 01777) / "journal.db"; },
         "db is writable by group and others"},
        {"own link", false, [&](const fs::path &b) { return link(b, b / "link", me); }, nullptr},
        {"foreign owner above", true,
         [&](const fs::path &b) {
             fs::path journal = dir(b / "up" / "db", 0700) / "journal.db";
             EXPECT_EQ(::chown((b / "up").c_str(), 4242, 4242), 0);
             return journal;
         },
         "up is owned by uid 4242, not by root or the daemon's uid"},
        {"foreign link in a sticky directory", true,
         [&](const fs::path &b) { return link(b, dir(b / "tmp", 01777) / "link", 4242); },
         "tmp/link is a symbolic link owned by uid 4242"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && me != 0) {
            std::cerr << r.name << ": skipped, giving a file to another user needs root\n";
            continue;
        }
        fs::path base = dir(root / "case", 0700);
        path = r.make(base);
        std::string error;
        bool started = start(10, error);
        journal_fini();
        if (r.unsafe == nullptr) {
            EXPECT_TRUE(started) << error;
        } else {
            EXPECT_FALSE(started);
            EXPECT_NE(error.find("cannot use journal " + path.string() + ": " + base.string() +
                                 "/" + r.unsafe),
                      std::string::npos)
                << error;
        }
        EXPECT_EQ(fs::exists(path), r.unsafe == nullptr) << "nothing is made where it is unsafe";
        fs::remove_all(base);
    }
}

}  // namespace
