// journal_schema.cpp: the journal's tables, how a file is brought up to the current version,
// and the read-only opening that tovactl uses.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "journal_internal.h"
#include "tova_journal.h"

namespace
{

// One step per version: step i turns a version-i file into version i+1.  Later versions
// append a step (ALTER TABLE ... ADD COLUMN, new tables); a step never rewrites an old one.
// Guids are unsigned 64-bit values stored bit for bit in SQLite's signed integers.
constexpr std::string_view kMigrations[] = {
    R"sql(
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    started_us INTEGER NOT NULL,
    stopped_us INTEGER,
    version TEXT NOT NULL,
    pid INTEGER NOT NULL,
    monitor INTEGER NOT NULL DEFAULT 0,
    pools TEXT NOT NULL DEFAULT '[]',
    scripts TEXT NOT NULL DEFAULT '[]',
    refused TEXT NOT NULL DEFAULT '[]',
    counters TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL,
    eid INTEGER NOT NULL,
    time_us INTEGER NOT NULL,
    source TEXT NOT NULL,
    class TEXT NOT NULL,
    subclass TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX events_run_eid ON events (run_id, eid);
CREATE INDEX events_time ON events (time_us);
CREATE TABLE script_runs (
    id INTEGER PRIMARY KEY,
    event_id INTEGER NOT NULL,
    script TEXT NOT NULL,
    pid INTEGER NOT NULL,
    start_us INTEGER NOT NULL,
    duration_us INTEGER NOT NULL,
    outcome TEXT NOT NULL,
    code INTEGER NOT NULL,
    reason TEXT
);
CREATE INDEX script_runs_event ON script_runs (event_id);
CREATE TABLE routes (
    event_id INTEGER PRIMARY KEY,
    targets TEXT NOT NULL,
    class TEXT NOT NULL,
    subclass TEXT NOT NULL,
    mapped INTEGER NOT NULL,
    pool_guid INTEGER NOT NULL,
    vdev_guid INTEGER NOT NULL
);
)sql",
    // Faults opened by the diagnosis module: an open or retired one stays until it is closed,
    // whatever the retention of events.
    R"sql(
CREATE TABLE faults (
    id INTEGER PRIMARY KEY,
    pool_guid INTEGER NOT NULL,
    pool TEXT NOT NULL,
    vdev_guid INTEGER NOT NULL,
    devid TEXT NOT NULL,
    path TEXT NOT NULL,
    class TEXT NOT NULL,
    first_us INTEGER NOT NULL,
    last_us INTEGER NOT NULL,
    count INTEGER NOT NULL,
    state TEXT NOT NULL,
    closed_us INTEGER,
    closed_how TEXT
);
CREATE INDEX faults_state ON faults (state, pool_guid, vdev_guid);
CREATE INDEX faults_devid ON faults (devid);
)sql",
    // Where the run's daemon listens and keeps its pid file, so that tovactl reaches a daemon
    // started with other paths than the defaults.
    R"sql(
ALTER TABLE runs ADD COLUMN paths TEXT NOT NULL DEFAULT '{}';
)sql",
    // Why each fault opened and how many I/O errors it has seen; and where the daemon stopped
    // reading the kernel's log, so that a restart in the same boot counts no error twice.
    R"sql(
ALTER TABLE faults ADD COLUMN reason TEXT NOT NULL DEFAULT '';
ALTER TABLE faults ADD COLUMN errors INTEGER NOT NULL DEFAULT 0;
CREATE TABLE kernel_log (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    boot_id TEXT NOT NULL,
    seq INTEGER NOT NULL
);
)sql",
};
static_assert(std::size(kMigrations) == kJournalSchemaVersion);

int pragma_int(sqlite3 *db, const char *sql, int &rc)
{
    journal_stmt stmt = journal_prepare(db, sql, rc);
    if (!stmt)
        return -1;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return -1;
    rc = SQLITE_OK;
    return sqlite3_column_int(stmt.get(), 0);
}

}  // namespace

void sqlite3_closer::operator()(sqlite3 *db) const noexcept
{
    sqlite3_close_v2(db);
}

void journal_stmt_finalizer::operator()(sqlite3_stmt *stmt) const noexcept
{
    sqlite3_finalize(stmt);
}

journal_stmt journal_prepare(sqlite3 *db, const char *sql, int &rc)
{
    sqlite3_stmt *stmt = nullptr;
    rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return {};
    }
    return journal_stmt(stmt);
}

void journal_bind_text(sqlite3_stmt *stmt, int index, std::string_view text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

int journal_step_reset(sqlite3_stmt *stmt)
{
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int journal_schema_version(sqlite3 *db)
{
    int rc = 0;
    return pragma_int(db, "PRAGMA user_version", rc);
}

int journal_check_identity(sqlite3 *db, int &version, std::string &error)
{
    int rc = SQLITE_OK;
    int app = pragma_int(db, "PRAGMA application_id", rc);
    if (rc != SQLITE_OK) {
        error = sqlite3_errstr(rc);
        return rc;
    }
    version = pragma_int(db, "PRAGMA user_version", rc);
    if (rc != SQLITE_OK) {
        error = sqlite3_errstr(rc);
        return rc;
    }
    if (app == kJournalApplicationId)
        return SQLITE_OK;
    // A file with tables of its own belongs to someone else; an empty one is ours to fill.
    int tables = pragma_int(db, "SELECT count(*) FROM sqlite_schema", rc);
    if (rc != SQLITE_OK) {
        error = sqlite3_errstr(rc);
        return rc;
    }
    if (app != 0 || tables != 0) {
        error = "it is an SQLite database of another program, not a tova journal";
        return SQLITE_MISMATCH;
    }
    version = 0;
    return SQLITE_OK;
}

bool journal_migrate(sqlite3 *db, std::string &error)
{
    int version = 0;
    int rc = journal_check_identity(db, version, error);
    if (rc != SQLITE_OK)
        return false;
    if (version > kJournalSchemaVersion) {
        error = "its schema version is " + std::to_string(version) + ", newer than " +
                std::to_string(kJournalSchemaVersion) + " which this program knows";
        return false;
    }
    for (int step = version; step < kJournalSchemaVersion; step++) {
        std::string sql = "BEGIN IMMEDIATE;\n" + std::string(kMigrations[step]) +
                          "PRAGMA application_id = " + std::to_string(kJournalApplicationId) +
                          ";\nPRAGMA user_version = " + std::to_string(step + 1) + ";\nCOMMIT;";
        char *message = nullptr;
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            error = "schema step " + std::to_string(step + 1) + ": " +
                    (message != nullptr ? message : sqlite3_errstr(rc));
            sqlite3_free(message);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
    }
    return true;
}

journal_db journal_open_read(const std::string &path, std::string &error)
{
    struct stat st {
    };
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot open journal " + path + ": " + std::strerror(errno) +
                (errno == ENOENT ? " (has tovad run with this journal? see -J)" : "");
        return {};
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = "cannot read journal " + path + ": " + std::strerror(errno) +
                " (the journal is readable by its owner only; run as the daemon's user)";
        return {};
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    journal_db db(raw);
    if (rc != SQLITE_OK) {
        error =
            "cannot open journal " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return {};
    }
    sqlite3_busy_timeout(db.get(), 2000);
    int version = 0;
    rc = journal_check_identity(db.get(), version, error);
    if (rc != SQLITE_OK) {
        error = "cannot read journal " + path + ": " + error;
        return {};
    }
    if (version > kJournalSchemaVersion) {
        error = "journal " + path + " has schema version " + std::to_string(version) +
                "; this program reads up to version " + std::to_string(kJournalSchemaVersion) +
                ": use the tovactl that came with the tovad that wrote it";
        return {};
    }
    if (version < kJournalSchemaVersion) {
        error = "journal " + path + " has schema version " + std::to_string(version) +
                " and is brought up to date by the next tovad that opens it";
        return {};
    }
    return db;
}
