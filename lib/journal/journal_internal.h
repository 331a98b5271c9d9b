/* journal_internal.h: what the journal's own files share. */
#ifndef TOVA_JOURNAL_INTERNAL_H
#define TOVA_JOURNAL_INTERNAL_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tova_journal.h"

struct sqlite3_stmt;

/* 'tova' in PRAGMA application_id marks a file as ours. */
inline constexpr int kJournalApplicationId = 0x746f7661;

struct journal_stmt_finalizer {
    void operator()(sqlite3_stmt *stmt) const noexcept;
};
using journal_stmt = std::unique_ptr<sqlite3_stmt, journal_stmt_finalizer>;

journal_stmt journal_prepare(sqlite3 *db, const char *sql, int &rc);
/* Binds without a copy: `text` must outlive the statement's step. */
void journal_bind_text(sqlite3_stmt *stmt, int index, std::string_view text);
/* Steps a statement that returns no rows and readies it for the next use: SQLITE_OK or the
 * error. */
int journal_step_reset(sqlite3_stmt *stmt);

/* SQLITE_OK with the file's schema version (0 for a new, empty file), or an SQLite error code
 * (SQLITE_MISMATCH for another program's database) with `error` set. */
int journal_check_identity(sqlite3 *db, int &version, std::string &error);

/* ---- The writer's file (journal_open.cpp) ---- */

bool journal_is_corruption(int rc);

/* Checks the path (as journal_init says), opens the file read-write and brings it to the
 * current schema, then hands the connection to `start`, which returns an SQLite code and on
 * failure keeps nothing of the connection.  A file found damaged, by the opening or by `start`,
 * is moved aside once and a new one started.  On failure an empty handle, and `error` says
 * why.  `report` (may be null) is told what was done to the file. */
journal_db journal_open_write(const std::string &path, journal_report_fn report,
                              const std::function<int(sqlite3 *)> &start, std::string &error);

/* Moves a damaged journal and its WAL aside to PATH.corrupt-<time> and tells `report`; refuses
 * a file that is not an SQLite database. */
bool journal_set_aside(const std::string &path, const std::string &why, journal_report_fn report,
                       std::string &error);

#endif
