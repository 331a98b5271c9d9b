// journal_query.cpp: the questions tovactl asks of the journal.  Every list is read newest
// first along an index and cut at its limit, so its cost follows the limit, not the journal;
// a follower reads oldest first from its mark, so its cost follows what is new.
#include <sqlite3.h>

#include <algorithm>

#include "journal_internal.h"
#include "tova_journal.h"
#include "tova_outcome.h"

namespace
{

// A NULL column reads as "", never as a null pointer.
std::string column_text(sqlite3_stmt *stmt, int column)
{
    const unsigned char *text = sqlite3_column_text(stmt, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// Always returns false, so callers can write `return failed(...)`; the message is the connection's
// last error.
bool failed(sqlite3 *db, std::string &error)
{
    error = std::string("reading the journal: ") + sqlite3_errmsg(db);
    return false;
}

// A run that did not exit 0; one held back (a flapping device's) has not failed.
#define TOVA_FAILED_RUN "NOT (s.outcome = 'exited' AND s.code = 0) AND s.outcome != 'held'"
// Ties the literal 'exited' in TOVA_FAILED_RUN to the first stored outcome, so a change there
// breaks the build rather than the query.
static_assert(std::string_view(tova::kScriptOutcomes[0].stored) == "exited" &&
              !tova::kScriptOutcomes[0].failed);

// Columns 8 and 9 count, for each event, all of its script runs and the failed ones. The text ends
// in a space so that a WHERE clause can follow.
constexpr const char *kEventColumns =
    "SELECT e.id, e.run_id, e.eid, e.time_us, e.source, e.class, e.subclass, e.payload, "
    "(SELECT count(*) FROM script_runs s WHERE s.event_id = e.id), "
    "(SELECT count(*) FROM script_runs s WHERE s.event_id = e.id "
    "AND " TOVA_FAILED_RUN ") FROM events e ";

// The column indices follow the order in kEventColumns.
journal_event_row event_row(sqlite3_stmt *stmt)
{
    journal_event_row row;
    row.id = sqlite3_column_int64(stmt, 0);
    row.run = sqlite3_column_int64(stmt, 1);
    row.eid = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    row.time_us = sqlite3_column_int64(stmt, 3);
    row.source = column_text(stmt, 4);
    row.event_class = column_text(stmt, 5);
    row.subclass = column_text(stmt, 6);
    row.payload = column_text(stmt, 7);
    row.scripts = sqlite3_column_int(stmt, 8);
    row.failed = sqlite3_column_int(stmt, 9);
    return row;
}

// The conditions of `filter` on events `e`, its parameters bound by bind_filter: ?1 the id
// to start after, ?6 the limit.
std::string filter_clause(const journal_event_filter &filter)
{
    // ?2 to ?5 appear only for the filter fields that are set, and bind_filter binds exactly
    // those; ?6 must appear in the caller's SQL.
    std::string sql = "WHERE e.id > ?1";
    if (filter.since_us)
        sql += " AND e.time_us >= ?2";
    if (filter.until_us)
        sql += " AND e.time_us < ?3";
    // A prefix as a range, so that no LIKE escaping is needed and case matters.
    if (!filter.class_prefix.empty())
        sql += " AND e.class >= ?4 AND substr(e.class, 1, length(?4)) = ?4";
    if (!filter.source.empty())
        sql += " AND e.source = ?5";
    return sql;
}

// The filter outlives every step of the statement it is bound to.
void bind_filter(sqlite3_stmt *s, const journal_event_filter &filter, int64_t after_id)
{
    sqlite3_bind_int64(s, 1, after_id);
    if (filter.since_us)
        sqlite3_bind_int64(s, 2, *filter.since_us);
    if (filter.until_us)
        sqlite3_bind_int64(s, 3, *filter.until_us);
    if (!filter.class_prefix.empty())
        journal_bind_text(s, 4, filter.class_prefix);
    if (!filter.source.empty())
        journal_bind_text(s, 5, filter.source);
    // The limit is always bound, because both users of bind_filter end their SQL with LIMIT ?6.
    sqlite3_bind_int64(s, 6, filter.limit);
}

// Events after filter.after_id along the primary key, newest first ("DESC") or oldest first.
bool read_events(sqlite3 *db, const journal_event_filter &filter, const char *order,
                 std::vector<journal_event_row> &out, std::string &error)
{
    // With "DESC" the LIMIT keeps the newest rows above the start id. For ids 1..10, after_id 3
    // and limit 2, this gives 10, 9; with "" it gives 4, 5.
    std::string sql = std::string(kEventColumns) + filter_clause(filter) + " ORDER BY e.id " +
                      order + " LIMIT ?6";
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db, sql.c_str(), rc);
    if (!stmt)
        return failed(db, error);
    bind_filter(stmt.get(), filter, filter.after_id);
    out.clear();
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        out.push_back(event_row(stmt.get()));
    if (rc != SQLITE_DONE)
        return failed(db, error);
    return true;
}

// The one number `sql` answers, given `param` for its parameter if it has one.
int64_t one_number(sqlite3 *db, const char *sql, int64_t param, int &rc)
{
    // `rc` is SQLITE_OK only when a row came back, and the value is 0 otherwise, so callers must
    // test `rc` rather than the number.
    journal_stmt stmt = journal_prepare(db, sql, rc);
    if (!stmt)
        return 0;
    // Binds `param` only when the SQL has a parameter, so one helper serves both kinds of query.
    if (sqlite3_bind_parameter_count(stmt.get()) > 0)
        sqlite3_bind_int64(stmt.get(), 1, param);
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return 0;
    rc = SQLITE_OK;
    return sqlite3_column_int64(stmt.get(), 0);
}

// Reads seven columns starting at `first`: 4 for the joined list rows, 0 for the per-event query.
journal_script_record script_record(sqlite3_stmt *stmt, int first)
{
    journal_script_record r;
    r.script = column_text(stmt, first);
    r.pid = sqlite3_column_int(stmt, first + 1);
    r.start_us = sqlite3_column_int64(stmt, first + 2);
    r.duration_us = sqlite3_column_int64(stmt, first + 3);
    r.outcome = column_text(stmt, first + 4);
    r.code = sqlite3_column_int(stmt, first + 5);
    r.reason = column_text(stmt, first + 6);
    return r;
}

// The four leading columns are read by script_row, and the seven after them by script_record.
constexpr const char *kScriptColumns =
    "SELECT s.id, e.run_id, e.eid, e.class, s.script, s.pid, s.start_us, s.duration_us, "
    "s.outcome, s.code, s.reason ";

journal_script_row script_row(sqlite3_stmt *stmt)
{
    journal_script_row row;
    row.id = sqlite3_column_int64(stmt, 0);
    row.run = sqlite3_column_int64(stmt, 1);
    row.eid = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    row.event_class = column_text(stmt, 3);
    row.record = script_record(stmt, 4);
    // The record takes the eid of the joined event, since the script columns do not carry one.
    row.record.eid = row.eid;
    return row;
}

}  // namespace

// An empty runs table gives nullopt with `error` untouched; a failure gives nullopt with `error`
// set.
std::optional<journal_run_row> journal_last_run(sqlite3 *db, std::string &error)
{
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db,
                                        "SELECT id, started_us, stopped_us, version, pid, monitor, "
                                        "pools, scripts, refused, counters, paths FROM runs ORDER BY id "
                                        "DESC LIMIT 1",
                                        rc);
    if (!stmt) {
        failed(db, error);
        return std::nullopt;
    }
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            failed(db, error);
        return std::nullopt;
    }
    journal_run_row row;
    sqlite3_stmt *s = stmt.get();
    row.id = sqlite3_column_int64(s, 0);
    row.started_us = sqlite3_column_int64(s, 1);
    // A NULL stopped_us leaves the optional empty.
    if (sqlite3_column_type(s, 2) != SQLITE_NULL)
        row.stopped_us = sqlite3_column_int64(s, 2);
    row.version = column_text(s, 3);
    row.pid = sqlite3_column_int(s, 4);
    row.monitor = sqlite3_column_int(s, 5) != 0;
    row.pools = column_text(s, 6);
    row.scripts = column_text(s, 7);
    row.refused = column_text(s, 8);
    row.counters = column_text(s, 9);
    row.paths = column_text(s, 10);
    return row;
}

bool journal_events(sqlite3 *db, const journal_event_filter &filter,
                    std::vector<journal_event_row> &out, std::string &error)
{
    // Reads the newest `limit` rows and then reverses them, so `out` is oldest first. A limit of 3
    // over ids 1..10 gives 8, 9, 10.
    if (!read_events(db, filter, "DESC", out, error))
        return false;
    std::reverse(out.begin(), out.end());
    return true;
}

bool journal_events_after(sqlite3 *db, const journal_event_filter &filter,
                          std::vector<journal_event_row> &out, std::string &error)
{
    // Reads oldest first from filter.after_id, so the last id returned is where the next call
    // starts.
    return read_events(db, filter, "", out, error);
}

bool journal_scripts(sqlite3 *db, int limit, bool failed_only, std::vector<journal_script_row> &out,
                     std::string &error)
{
    // Always newest first up to `limit`, then reversed to oldest first, like journal_events.
    std::string sql =
        std::string(kScriptColumns) + "FROM script_runs s JOIN events e ON e.id = s.event_id";
    if (failed_only)
        sql += " WHERE " TOVA_FAILED_RUN;
    sql += " ORDER BY s.id DESC LIMIT ?";
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db, sql.c_str(), rc);
    if (!stmt)
        return failed(db, error);
    sqlite3_bind_int(stmt.get(), 1, limit);
    out.clear();
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        out.push_back(script_row(stmt.get()));
    if (rc != SQLITE_DONE)
        return failed(db, error);
    std::reverse(out.begin(), out.end());
    return true;
}

bool journal_find_event(sqlite3 *db, int64_t run, uint64_t eid,
                        std::optional<journal_event_row> &out, std::string &error)
{
    std::string sql = kEventColumns;
    // With `run` 0 the SQL holds only ?2, and the match comes from the newest run that has that
    // eid.
    sql += run != 0 ? "WHERE e.run_id = ?1 AND e.eid = ?2" : "WHERE e.eid = ?2";
    sql += " ORDER BY e.run_id DESC LIMIT 1";
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db, sql.c_str(), rc);
    if (!stmt)
        return failed(db, error);
    if (run != 0)
        sqlite3_bind_int64(stmt.get(), 1, run);
    sqlite3_bind_int64(stmt.get(), 2, static_cast<int64_t>(eid));
    // Not finding the event is not an error: `out` stays empty and the result is true.
    out.reset();
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW)
        out = event_row(stmt.get());
    else if (rc != SQLITE_DONE)
        return failed(db, error);
    return true;
}

bool journal_event_scripts(sqlite3 *db, int64_t event_id, std::vector<journal_script_record> &out,
                           std::string &error)
{
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db,
                                        "SELECT script, pid, start_us, duration_us, outcome, code, "
                                        "reason FROM script_runs WHERE event_id = ? ORDER BY id",
                                        rc);
    if (!stmt)
        return failed(db, error);
    sqlite3_bind_int64(stmt.get(), 1, event_id);
    out.clear();
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        out.push_back(script_record(stmt.get(), 0));
    if (rc != SQLITE_DONE)
        return failed(db, error);
    return true;
}

// Only the first matching row is read.
bool journal_event_route(sqlite3 *db, int64_t event_id, std::optional<journal_route_record> &out,
                         std::string &error)
{
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db,
                                        "SELECT targets, class, subclass, mapped, pool_guid, "
                                        "vdev_guid FROM routes WHERE event_id = ?",
                                        rc);
    if (!stmt)
        return failed(db, error);
    sqlite3_bind_int64(stmt.get(), 1, event_id);
    out.reset();
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        journal_route_record r;
        r.targets = column_text(stmt.get(), 0);
        r.event_class = column_text(stmt.get(), 1);
        r.subclass = column_text(stmt.get(), 2);
        r.mapped = sqlite3_column_int(stmt.get(), 3) != 0;
        r.pool_guid = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 4));
        r.vdev_guid = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 5));
        out = std::move(r);
    } else if (rc != SQLITE_DONE) {
        return failed(db, error);
    }
    return true;
}

bool journal_faults(sqlite3 *db, bool all, std::vector<journal_fault_row> &out, std::string &error)
{
    std::string sql =
        "SELECT pool_guid, pool, vdev_guid, devid, path, class, first_us, last_us, count, state, "
        "closed_us, closed_how, reason, errors FROM faults";
    // Without `all`, closed faults are left out; the list is in id order either way.
    if (!all)
        sql += " WHERE state != 'closed'";
    sql += " ORDER BY id";
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db, sql.c_str(), rc);
    if (!stmt)
        return failed(db, error);
    sqlite3_stmt *s = stmt.get();
    out.clear();
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        journal_fault_row row;
        row.record.pool_guid = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
        row.record.pool = column_text(s, 1);
        row.record.vdev_guid = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
        row.record.devid = column_text(s, 3);
        row.record.path = column_text(s, 4);
        row.record.event_class = column_text(s, 5);
        row.first_us = sqlite3_column_int64(s, 6);
        row.record.time_us = sqlite3_column_int64(s, 7);
        row.count = sqlite3_column_int64(s, 8);
        row.state = column_text(s, 9);
        // A NULL closed_us leaves the optional empty.
        if (sqlite3_column_type(s, 10) != SQLITE_NULL)
            row.closed_us = sqlite3_column_int64(s, 10);
        row.closed_how = column_text(s, 11);
        row.record.reason = column_text(s, 12);
        row.record.errors = static_cast<uint64_t>(sqlite3_column_int64(s, 13));
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        return failed(db, error);
    return true;
}

bool journal_follow_end(sqlite3 *db, journal_follow_mark &out, std::string &error)
{
    int rc = SQLITE_OK;
    // An empty table gives 0 through coalesce, so a follower starting from this mark sees only
    // rows written later.
    out.event_id = one_number(db, "SELECT coalesce(max(id), 0) FROM events", 0, rc);
    if (rc == SQLITE_OK)
        out.script_id = one_number(db, "SELECT coalesce(max(id), 0) FROM script_runs", 0, rc);
    // On failure, failed() sets `error` and supplies the false.
    return rc == SQLITE_OK || failed(db, error);
}

bool journal_follow_from(sqlite3 *db, int64_t event_id, journal_follow_mark &out,
                         std::string &error)
{
    journal_follow_mark end;
    if (!journal_follow_end(db, end, error))
        return false;
    int rc = SQLITE_OK;
    // Along the index on event_id: the cost follows the runs of the events taken, not the file.
    int64_t first = one_number(
        db, "SELECT coalesce(min(id), 0) FROM script_runs WHERE event_id >= ?", event_id, rc);
    if (rc != SQLITE_OK)
        return failed(db, error);
    // For event_id 50 with its first script run at id 120, the mark is {49, 119}. When no run
    // exists at or after that event, the script mark is the current end, so only runs written
    // later are read.
    out.event_id = event_id - 1;
    out.script_id = first != 0 ? first - 1 : end.script_id;
    return true;
}

bool journal_scripts_after(sqlite3 *db, int64_t after_id, const journal_event_filter &filter,
                           std::vector<journal_script_row> &out, std::string &error)
{
    // CROSS JOIN keeps script_runs in the outer loop, read along its primary key from the mark.
    std::string sql = std::string(kScriptColumns) +
                      "FROM script_runs s CROSS JOIN events e ON e.id = s.event_id " +
                      filter_clause(filter) + " AND s.id > ?7 ORDER BY s.id LIMIT ?6";
    int rc = SQLITE_OK;
    journal_stmt stmt = journal_prepare(db, sql.c_str(), rc);
    if (!stmt)
        return failed(db, error);
    // ?1 is bound to 0, so the event-id condition becomes e.id > 0 and the script mark ?7 decides
    // where reading starts.
    bind_filter(stmt.get(), filter, 0);
    sqlite3_bind_int64(stmt.get(), 7, after_id);
    out.clear();
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        out.push_back(script_row(stmt.get()));
    if (rc != SQLITE_DONE)
        return failed(db, error);
    return true;
}

// The reads made until destruction share one transaction; `open_` stays false when BEGIN failed,
// so the destructor commits only a transaction it began.
journal_snapshot::journal_snapshot(sqlite3 *db)
    : db_(db), open_(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK)
{
}

journal_snapshot::~journal_snapshot()
{
    if (open_)
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

bool journal_kernel_position_read(sqlite3 *db, std::string &boot_id, uint64_t &seq,
                                  std::string &error)
{
    boot_id.clear();
    seq = 0;
    int rc = SQLITE_OK;
    // The position is the single row with id 1.
    journal_stmt stmt = journal_prepare(db, "SELECT boot_id, seq FROM kernel_log WHERE id = 1", rc);
    if (!stmt)
        return failed(db, error);
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
        boot_id = column_text(stmt.get(), 0);
        seq = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 1));
        return true;
    }
    // A missing row is not an error: boot_id stays "", seq stays 0, and the result is true.
    return rc == SQLITE_DONE || failed(db, error);
}
