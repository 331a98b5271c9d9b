// journal_admin.cpp: what an administrator does to the journal file itself, with the daemon
// running or not: its own connection, and SQLite's locking between it and the writer.
#include <sqlite3.h>

#include <charconv>

#include "journal_internal.h"
#include "tova_journal.h"

// Closes every fault that is not closed and matches `what`, marking it closed at `time_us` by
// 'repaired'. It returns the number of rows changed (0 when none matched), or -1 with `error` set.
// "1234" matches vdev_guid 1234, while "1234x" or "" is taken as a devid.
int journal_repair(const std::string &path, std::string_view what, int64_t time_us,
                   std::string &error)
{
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    journal_db db(raw);
    if (rc != SQLITE_OK) {
        error = "cannot open journal " + path +
                " for writing: " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return -1;
    }
    // Waits up to five seconds for a lock held by another connection, such as a running writer.
    sqlite3_busy_timeout(db.get(), 5000);
    int version = 0;
    rc = journal_check_identity(db.get(), version, error);
    // An identity failure and a wrong version both end up behind the same "cannot use journal"
    // prefix.
    if (rc == SQLITE_OK && version != kJournalSchemaVersion)
        error = "its schema version is " + std::to_string(version) + ", not " +
                std::to_string(kJournalSchemaVersion);
    if (rc != SQLITE_OK || version != kJournalSchemaVersion) {
        error = "cannot use journal " + path + ": " + error;
        return -1;
    }
    // A number names a vdev guid, anything else a devid.
    uint64_t guid = 0;
    auto [end, ec] = std::from_chars(what.data(), what.data() + what.size(), guid);
    // The whole string must parse: from_chars stopping early, on overflow, or on an empty string
    // makes it a devid.
    bool is_guid = ec == std::errc() && end == what.data() + what.size() && !what.empty();
    std::string sql =
        "UPDATE faults SET state = 'closed', closed_us = ?, closed_how = 'repaired' "
        "WHERE state != 'closed' AND ";
    sql += is_guid ? "vdev_guid = ?" : "devid = ?";
    journal_stmt stmt = journal_prepare(db.get(), sql.c_str(), rc);
    if (stmt) {
        sqlite3_bind_int64(stmt.get(), 1, time_us);
        if (is_guid)
            sqlite3_bind_int64(stmt.get(), 2, static_cast<int64_t>(guid));
        else
            journal_bind_text(stmt.get(), 2, what);
        rc = journal_step_reset(stmt.get());
    }
    if (rc != SQLITE_OK) {
        error = std::string("cannot update journal ") + path + ": " + sqlite3_errmsg(db.get());
        return -1;
    }
    // Counts the rows changed by this connection's last UPDATE.
    return sqlite3_changes(db.get());
}
