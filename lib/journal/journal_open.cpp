// journal_open.cpp: how the writer comes by its file: the path checked from / down, the file
// opened and brought to the current schema, and a damaged file moved aside for a new one.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "journal_internal.h"
#include "tova_fd.h"
#include "tova_journal.h"
#include "tova_trusted_dir.h"

namespace
{

void tell(journal_report_fn report, const std::string &message)
{
    if (report != nullptr)
        report(message.c_str());
}

bool unsafe_mode(const struct stat &st, const std::string &what, std::string &error)
{
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = what + " is writable by group or others";
        return true;
    }
    if (st.st_uid != ::geteuid()) {
        error = what + " is owned by uid " + std::to_string(st.st_uid) +
                ", not by the daemon's uid " + std::to_string(::geteuid());
        return true;
    }
    return false;
}

enum class content { empty, sqlite, other, unreadable };

// What the file of `fd` holds, by its first bytes.
content content_of(int fd)
{
    static constexpr char kHeader[] = "SQLite format 3";  // with its NUL, 16 bytes
    char head[sizeof kHeader];
    ssize_t n = tova::retry_eintr([&] { return ::pread(fd, head, sizeof head, 0); });
    if (n < 0)
        return content::unreadable;
    if (n == 0)
        return content::empty;
    bool ours = n == sizeof head && std::memcmp(head, kHeader, sizeof head) == 0;
    return ours ? content::sqlite : content::other;
}

std::string not_sqlite(const std::string &file)
{
    return file +
           " is not an SQLite database; it is left as it is (name a new or an empty file "
           "for the journal)";
}

// The directory is reached through a chain that only root and the daemon's user could change,
// and made when missing (0700; what is missing above it 0755).  The file and its -wal and -shm
// are then checked on descriptors of their own: regular files of the daemon's, written by no one
// else, and from now on read by no one else: they hold every payload, and SQLite gives the -wal
// and -shm it makes the mode of the file.  A file that is there and not empty must already be an
// SQLite database: a mistyped path must not take someone's file over.
bool prepare_path(const std::string &path, journal_report_fn report, std::string &error)
{
    std::filesystem::path full(path);
    std::string name = full.filename().string();
    if (name.empty() || name == "." || name == "..") {
        error = path + " names a directory, not a file";
        return false;
    }
    std::string dir = full.parent_path().string();
    tova::trusted_dir walked = tova::trusted_dir_open(dir.empty() ? "." : dir, ::geteuid(), 0700);
    if (!walked.unsafe.empty()) {
        error = walked.unsafe;
        return false;
    }
    if (!walked.fd) {
        error = "cannot use directory " + walked.where + ": " + std::strerror(walked.error);
        return false;
    }
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const bool is_db = *suffix == '\0';
        std::string file = name + suffix, shown = path + suffix;
        struct stat st {
        };
        if (::fstatat(walked.fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                error = "cannot use " + shown + ": " + std::strerror(errno);
                return false;
            }
            if (!is_db)
                continue;
        } else if (!S_ISREG(st.st_mode)) {
            error = shown + " is not a regular file";
            return false;
        }
        // Not blocking and no controlling terminal, whatever the name holds by the time it opens.
        tova::unique_fd fd(::openat(
            walked.fd.get(), file.c_str(),
            O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (is_db ? O_CREAT : 0), 0600));
        if (!fd && !is_db && errno == ENOENT)
            continue;
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            error = "cannot open " + shown + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = shown + " is not a regular file";
            return false;
        }
        if (unsafe_mode(st, shown, error))
            return false;
        if (is_db) {
            content what = content_of(fd.get());
            if (what == content::unreadable) {
                error = "cannot read " + shown + ": " + std::strerror(errno);
                return false;
            }
            if (what == content::other) {
                error = not_sqlite(shown);
                return false;
            }
        }
        if ((st.st_mode & 07777) == 0600)
            continue;
        if (::fchmod(fd.get(), 0600) != 0) {
            error = "cannot make " + shown + " readable by its owner only: " + std::strerror(errno);
            return false;
        }
        if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            tell(report, "journal " + shown + " was readable by group or others; it is 0600 now");
    }
    return true;
}

// Opens and migrates; on failure `rc` tells corruption from other trouble.
journal_db open_write(const std::string &path, int &rc, std::string &error)
{
    sqlite3 *raw = nullptr;
    rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    journal_db db(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return {};
    }
    sqlite3_busy_timeout(db.get(), 1000);
    sqlite3_extended_result_codes(db.get(), 1);
    int version = 0;
    rc = journal_check_identity(db.get(), version, error);
    if (rc != SQLITE_OK)
        return {};
    rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr,
                      nullptr, nullptr);
    if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db.get());
        return {};
    }
    if (!journal_migrate(db.get(), error)) {
        rc = sqlite3_errcode(db.get());
        if (rc == SQLITE_OK)
            rc = SQLITE_MISMATCH;
        return {};
    }
    return db;
}

std::string utc_stamp()
{
    time_t now = ::time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
    return text;
}

}  // namespace

bool journal_is_corruption(int rc)
{
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// The damaged file and its WAL go aside together, so that a new journal can start in its place;
// the shared-memory index is rebuilt anyway.  Only an SQLite database is moved: a file that is
// not one (any more) is not the daemon's to move.
bool journal_set_aside(const std::string &path, const std::string &why, journal_report_fn report,
                       std::string &error)
{
    tova::unique_fd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || content_of(fd.get()) != content::sqlite) {
        error = not_sqlite(path);
        return false;
    }
    std::string aside = path + ".corrupt-" + utc_stamp();
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        error = "cannot move " + path + " aside: " + std::strerror(errno);
        return false;
    }
    ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    tell(report, "journal " + path + " is damaged (" + why + "); moved aside to " + aside +
                     " and a new journal started");
    return true;
}

journal_db journal_open_write(const std::string &path, journal_report_fn report,
                              const std::function<int(sqlite3 *)> &start, std::string &error)
{
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 2; attempt++) {
        std::string why;
        if (!prepare_path(path, report, why)) {
            error = "cannot use journal " + path + ": " + why;
            return {};
        }
        journal_db db = open_write(path, rc, why);
        if (db) {
            rc = start(db.get());
            if (rc == SQLITE_OK)
                return db;
            why = sqlite3_errmsg(db.get());
        }
        if (!journal_is_corruption(rc) || attempt > 0) {
            error = "cannot use journal " + path + ": " + why;
            return {};
        }
        // Closed before its files move: a connection's last checkpoint and clean-up go by name.
        db.reset();
        std::string aside_error;
        if (!journal_set_aside(path, why, report, aside_error)) {
            error = "cannot use journal " + path + ": " + why + "; " + aside_error;
            return {};
        }
    }
    return {};
}
