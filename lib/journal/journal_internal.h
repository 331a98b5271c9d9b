/* journal_internal.h: what the journal's own files share. */
#ifndef TOVA_JOURNAL_INTERNAL_H
#define TOVA_JOURNAL_INTERNAL_H

#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

/* 'tova' in PRAGMA application_id marks a file as ours. */
inline constexpr int kJournalApplicationId = 0x746f7661;

struct journal_stmt_finalizer {
    void operator()(sqlite3_stmt *stmt) const noexcept;
};
using journal_stmt = std::unique_ptr<sqlite3_stmt, journal_stmt_finalizer>;

journal_stmt journal_prepare(sqlite3 *db, const char *sql, int &rc);

/* SQLITE_OK with the file's schema version (0 for a new, empty file), or an SQLite error code
 * (SQLITE_MISMATCH for another program's database) with `error` set. */
int journal_check_identity(sqlite3 *db, int &version, std::string &error);

#endif
