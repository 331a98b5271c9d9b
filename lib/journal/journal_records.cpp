// journal_records.cpp: what each of the writer's records becomes in SQLite.
// The statements a batch reuses, the run's own row, faults, a batch's one transaction, and
// retention's steps.
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <variant>

#include "journal_records.h"

namespace
{

// Upper bound on events deleted by one prune step. With count 3000 and keep 1000 the first step
// removes 500, not 2000, and reports that more remain.
constexpr int64_t kPruneStep = 500;

// Runs SQL with no row callback; only the result code comes back, and callers read sqlite3_errmsg
// themselves when they need the text.
int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Registered through sqlite3_wal_hook with the writer as its context, so after each commit SQLite
// hands over the WAL's page count and the writer keeps only the latest. Returning SQLITE_OK lets
// the commit stand.
int wal_hook(void *writer, sqlite3 *, const char *, int pages)
{
    static_cast<journal_writer *>(writer)->wal_pages = pages;
    return SQLITE_OK;
}

// Stops at the first statement that fails to prepare and leaves its error in rc. Statements
// prepared before it stay held by the writer until journal_drop_statements releases them.
bool prepare_statements(journal_writer &w, sqlite3 *db, int &rc)
{
    // OR REPLACE on the event's id means that writing the same eid again under the same base
    // overwrites the row instead of failing the batch.
    w.insert_event =
        journal_prepare(db,
                        "INSERT OR REPLACE INTO events (id, run_id, eid, time_us, source, "
                        "class, subclass, payload) VALUES (?,?,?,?,?,?,?,?)",
                        rc);
    if (!w.insert_event)
        return false;
    w.insert_script =
        journal_prepare(db,
                        "INSERT INTO script_runs (event_id, script, pid, start_us, "
                        "duration_us, outcome, code, reason) VALUES (?,?,?,?,?,?,?,?)",
                        rc);
    if (!w.insert_script)
        return false;
    w.insert_route =
        journal_prepare(db,
                        "INSERT OR REPLACE INTO routes (event_id, targets, class, subclass, "
                        "mapped, pool_guid, vdev_guid) VALUES (?,?,?,?,?,?,?)",
                        rc);
    if (!w.insert_route)
        return false;
    w.update_counters = journal_prepare(db, "UPDATE runs SET counters = ? WHERE id = ?", rc);
    if (!w.update_counters)
        return false;
    w.update_run = journal_prepare(
        db, "UPDATE runs SET monitor = ?, pools = ?, scripts = ?, refused = ?, paths = ? WHERE id = ?", rc);
    return static_cast<bool>(w.update_run);
}

void bind_one(sqlite3_stmt *stmt, int index, int64_t value) { sqlite3_bind_int64(stmt, index, value); }
// Reinterprets the bits: a guid of 2^63 is stored as INT64_MIN and reads back as the same 64 bits.
void bind_one(sqlite3_stmt *stmt, int index, uint64_t value)
{
    sqlite3_bind_int64(stmt, index, static_cast<int64_t>(value));  // guids keep their 64 bits
}
void bind_one(sqlite3_stmt *stmt, int index, std::string_view text)
{
    journal_bind_text(stmt, index, text);
}

// One statement of the fault records, prepared, bound in order and run.
template <typename... Args>
int run_statement(sqlite3 *db, const char *sql, const Args &...args)
{
    int rc = SQLITE_OK;
    journal_stmt s = journal_prepare(db, sql, rc);
    if (!s)
        return rc;
    int index = 0;
    (bind_one(s.get(), ++index, args), ...);
    return journal_step_reset(s.get());
}

}  // namespace

// Resetting each handle finalizes its statement, so a later journal_prepare_statements starts from
// empty handles.
void journal_drop_statements(journal_writer &w)
{
    w.insert_event.reset();
    w.insert_script.reset();
    w.insert_route.reset();
    w.update_counters.reset();
    w.update_run.reset();
}

namespace
{


// A repeat of a fault that is not closed counts on the same record.
int write_fault(journal_writer &w, const journal_fault_record &fault)
{
    int rc = run_statement(w.db.get(),
                           "UPDATE faults SET last_us = ?, count = count + 1, errors = errors + ? "
                           "WHERE state != 'closed' AND pool_guid = ? AND vdev_guid = ?",
                           fault.time_us, fault.errors, fault.pool_guid, fault.vdev_guid);
    // sqlite3_changes reports the UPDATE just run; a nonzero count means an existing record took
    // the repeat and no new row is inserted.
    if (rc != SQLITE_OK || sqlite3_changes(w.db.get()) > 0)
        return rc;
    // New record: first_us and last_us are both the event's time, and count starts at 1.
    return run_statement(w.db.get(),
                         "INSERT INTO faults (pool_guid, pool, vdev_guid, devid, path, class, "
                         "first_us, last_us, count, state, reason, errors) "
                         "VALUES (?,?,?,?,?,?,?,?,1,'open',?,?)",
                         fault.pool_guid, std::string_view(fault.pool), fault.vdev_guid,
                         std::string_view(fault.devid), std::string_view(fault.path),
                         std::string_view(fault.event_class), fault.time_us, fault.time_us,
                         std::string_view(fault.reason), fault.errors);
}

int write_record(journal_writer &w, const journal_record &item, uint64_t &last_eid)
{
    if (auto *event = std::get_if<journal_event_record>(&item)) {
        sqlite3_stmt *s = w.insert_event.get();
        // The row id is base plus eid; with base 1200, eid 5 becomes id 1205, so ids from
        // different runs cannot collide without a lookup.
        sqlite3_bind_int64(s, 1, w.base + static_cast<int64_t>(event->eid));
        sqlite3_bind_int64(s, 2, w.run_id);
        sqlite3_bind_int64(s, 3, static_cast<int64_t>(event->eid));
        sqlite3_bind_int64(s, 4, event->time_us);
        journal_bind_text(s, 5, event->source);
        journal_bind_text(s, 6, event->event_class);
        journal_bind_text(s, 7, event->subclass);
        journal_bind_text(s, 8, event->payload);
        int rc = journal_step_reset(s);
        if (rc == SQLITE_OK) {
            // w.count moves only after a successful step that reports a changed row; a failed
            // batch restores it in journal_write_batch.
            w.count += sqlite3_changes(w.db.get()) > 0 ? 1 : 0;
            // Taking the maximum keeps last_eid from dropping when events arrive out of order.
            last_eid = std::max(last_eid, event->eid);
        }
        return rc;
    }
    if (auto *script = std::get_if<journal_script_record>(&item)) {
        sqlite3_stmt *s = w.insert_script.get();
        sqlite3_bind_int64(s, 1, w.base + static_cast<int64_t>(script->eid));
        journal_bind_text(s, 2, script->script);
        sqlite3_bind_int(s, 3, script->pid);
        sqlite3_bind_int64(s, 4, script->start_us);
        sqlite3_bind_int64(s, 5, script->duration_us);
        journal_bind_text(s, 6, script->outcome);
        sqlite3_bind_int(s, 7, script->code);
        // Parameter 8 stays NULL when reason is empty, because journal_step_reset cleared the
        // previous bindings.
        if (!script->reason.empty())
            journal_bind_text(s, 8, script->reason);
        return journal_step_reset(s);
    }
    if (auto *route = std::get_if<journal_route_record>(&item)) {
        sqlite3_stmt *s = w.insert_route.get();
        sqlite3_bind_int64(s, 1, w.base + static_cast<int64_t>(route->eid));
        journal_bind_text(s, 2, route->targets);
        journal_bind_text(s, 3, route->event_class);
        journal_bind_text(s, 4, route->subclass);
        sqlite3_bind_int(s, 5, route->mapped ? 1 : 0);
        sqlite3_bind_int64(s, 6, static_cast<int64_t>(route->pool_guid));
        sqlite3_bind_int64(s, 7, static_cast<int64_t>(route->vdev_guid));
        return journal_step_reset(s);
    }
    if (auto *run = std::get_if<journal_run_record>(&item)) {
        // The record replaces the writer's whole run info, but the UPDATE writes only the
        // changeable columns; version and pid keep what journal_record_run inserted.
        w.run = run->info;
        sqlite3_stmt *s = w.update_run.get();
        sqlite3_bind_int(s, 1, w.run.monitor ? 1 : 0);
        journal_bind_text(s, 2, w.run.pools);
        journal_bind_text(s, 3, w.run.scripts);
        journal_bind_text(s, 4, w.run.refused);
        journal_bind_text(s, 5, w.run.paths);
        sqlite3_bind_int64(s, 6, w.run_id);
        return journal_step_reset(s);
    }
    if (auto *fault = std::get_if<journal_fault_record>(&item))
        return write_fault(w, *fault);
    // Closes any fault of the pool and vdev pair that is still open or retired.
    if (auto *closed = std::get_if<journal_vdev_closed_record>(&item))
        return run_statement(w.db.get(),
                             "UPDATE faults SET state = 'closed', closed_us = ?, closed_how = ? "
                             "WHERE state != 'closed' AND pool_guid = ? AND vdev_guid = ?",
                             closed->time_us, std::string_view(closed->how), closed->pool_guid,
                             closed->vdev_guid);
    if (auto *position = std::get_if<journal_kernel_position_record>(&item))
        return run_statement(w.db.get(),
                             "INSERT OR REPLACE INTO kernel_log (id, boot_id, seq) VALUES (1, ?, ?)",
                             std::string_view(position->boot_id), position->seq);
    if (auto *retired = std::get_if<journal_fault_retired_record>(&item))
        return run_statement(w.db.get(),
                             "UPDATE faults SET state = 'retired' WHERE state = 'open' "
                             "AND pool_guid = ? AND vdev_guid = ?",
                             retired->pool_guid, retired->vdev_guid);
    if (auto *closed = std::get_if<journal_fault_closed_record>(&item)) {
        int rc = run_statement(w.db.get(),
                               "UPDATE faults SET state = 'closed', closed_us = ?, "
                               "closed_how = ? WHERE state != 'closed' AND devid = ?",
                               closed->time_us, std::string_view(closed->how),
                               std::string_view(closed->devid));
        // Said only when something closed: tovactl repair may have closed it already.
        if (rc == SQLITE_OK && sqlite3_changes(w.db.get()) > 0 && w.notice != nullptr)
            w.notice(("fault of " + closed->devid + " closed: " + closed->how).c_str());
        return rc;
    }
    return SQLITE_OK;  // missed events live in the counters only
}

}  // namespace

int journal_record_run(journal_writer &w, sqlite3 *db, std::set<std::string> &open_devids)
{
    // The writer checkpoints after it has told waiters that a batch is in, not inside a commit.
    sqlite3_wal_autocheckpoint(db, 0);
    // From here on, each commit on db updates w.wal_pages through wal_hook.
    sqlite3_wal_hook(db, wal_hook, &w);
    int rc = SQLITE_OK;
    journal_stmt stmt =
        journal_prepare(db, "SELECT coalesce(max(id), 0), count(*) FROM events", rc);
    if (!stmt)
        return rc;
    // An aggregate query always yields a row, so anything other than SQLITE_ROW is an error code
    // passed up.
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return rc;
    // New event ids start above the file's largest id; a base already set higher on the writer is
    // kept.
    w.base = std::max<int64_t>(w.base, sqlite3_column_int64(stmt.get(), 0));
    w.count = sqlite3_column_int64(stmt.get(), 1);
    stmt = journal_prepare(db,
                           "INSERT INTO runs (started_us, version, pid, monitor, pools, scripts, "
                           "refused, paths) VALUES (?,?,?,?,?,?,?,?)",
                           rc);
    if (!stmt)
        return rc;
    sqlite3_bind_int64(stmt.get(), 1, w.started_us);
    journal_bind_text(stmt.get(), 2, w.run.version);
    sqlite3_bind_int(stmt.get(), 3, w.run.pid);
    sqlite3_bind_int(stmt.get(), 4, w.run.monitor ? 1 : 0);
    journal_bind_text(stmt.get(), 5, w.run.pools);
    journal_bind_text(stmt.get(), 6, w.run.scripts);
    journal_bind_text(stmt.get(), 7, w.run.refused);
    journal_bind_text(stmt.get(), 8, w.run.paths);
    rc = journal_step_reset(stmt.get());
    if (rc != SQLITE_OK)
        return rc;
    // This run's id, which every event row and the later counter and stop updates refer to.
    w.run_id = sqlite3_last_insert_rowid(db);
    stmt = journal_prepare(
        db, "SELECT DISTINCT devid FROM faults WHERE state != 'closed' AND devid != ''", rc);
    if (!stmt)
        return rc;
    // Filled locally and moved out only after the scan succeeds, so on error the caller's set
    // stays as it was.
    std::set<std::string> open;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        open.emplace(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
    if (rc != SQLITE_DONE)
        return rc;
    open_devids = std::move(open);
    return SQLITE_OK;
}

int journal_prepare_statements(journal_writer &w, sqlite3 *db)
{
    int rc = SQLITE_OK;
    return prepare_statements(w, db, rc) ? SQLITE_OK : rc;
}

// On failure `why` is SQLite's first word on it: a ROLLBACK after a full disk (which SQLite has
// rolled back itself) would only say that no transaction is active.
int journal_write_batch(journal_writer &w, const std::vector<journal_record> &batch,
                        const std::string &counters_json, uint64_t &last_eid, std::string &why)
{
    sqlite3 *db = w.db.get();
    // Saved so a failed batch can restore the count that write_record raised for events the
    // rollback undoes.
    const int64_t count = w.count;
    int rc = exec(db, "BEGIN");
    // The loop stops at the first record that fails, and the rest of the batch is not tried.
    for (size_t i = 0; rc == SQLITE_OK && i < batch.size(); i++)
        rc = write_record(w, batch[i], last_eid);
    // The counters go in the same transaction as the records, so both commit or neither does.
    if (rc == SQLITE_OK) {
        sqlite3_stmt *s = w.update_counters.get();
        journal_bind_text(s, 1, counters_json);
        sqlite3_bind_int64(s, 2, w.run_id);
        rc = journal_step_reset(s);
    }
    if (rc == SQLITE_OK)
        rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
        why = sqlite3_errmsg(db);
        // Zero autocommit means the transaction is still open; after some errors SQLite has
        // already ended it.
        if (sqlite3_get_autocommit(db) == 0)
            exec(db, "ROLLBACK");
        w.count = count;
    }
    return rc;
}

// Deletes the oldest events beyond `keep` with their script runs and routes, one step.
bool journal_prune_step(journal_writer &w)
{
    int64_t excess = w.count - static_cast<int64_t>(w.keep);
    if (excess <= 0)
        return false;
    // n is the number of events deleted in this step, never more than kPruneStep.
    int64_t n = std::min(excess, kPruneStep);
    sqlite3 *db = w.db.get();
    int rc = SQLITE_OK;
    journal_stmt cut =
        journal_prepare(db, "SELECT id FROM events ORDER BY id LIMIT 1 OFFSET ?", rc);
    if (!cut)
        return false;
    // OFFSET n-1 selects the id of the n-th oldest event; with n = 200 it is the 200th, and
    // deleting ids up to it removes exactly 200 events.
    sqlite3_bind_int64(cut.get(), 1, n - 1);
    if (sqlite3_step(cut.get()) != SQLITE_ROW)
        return false;
    int64_t last = sqlite3_column_int64(cut.get(), 0);
    // The read statement is finalized before the delete transaction runs.
    cut.reset();
    // The cut is an integer, so splicing it into the SQL text puts only digits there.
    std::string id = std::to_string(last);
    // Closed faults go once they closed before the oldest remaining event; open and retired ones
    // stay. If no events remain, min() is NULL and no fault matches.
    std::string sql = "BEGIN; DELETE FROM script_runs WHERE event_id <= " + id +
                      "; DELETE FROM routes WHERE event_id <= " + id +
                      "; DELETE FROM events WHERE id <= " + id +
                      "; DELETE FROM faults WHERE state = 'closed' AND closed_us < "
                      "(SELECT min(time_us) FROM events); COMMIT";
    rc = exec(db, sql.c_str());
    if (rc != SQLITE_OK) {
        // On failure nothing is deleted and w.count is left unchanged; returning false ends this
        // round of pruning even though the excess remains.
        exec(db, "ROLLBACK");
        return false;
    }
    w.count -= n;
    // With count 3000 and keep 1000, one step leaves 2500 and returns true.
    return w.count > static_cast<int64_t>(w.keep);
}

int journal_write_stopped(journal_writer &w, int64_t stopped_us, std::string_view counters_json)
{
    // Marks this run's row as stopped and stores its final counters.
    return run_statement(w.db.get(), "UPDATE runs SET stopped_us = ?, counters = ? WHERE id = ?",
                         stopped_us, counters_json, w.run_id);
}
