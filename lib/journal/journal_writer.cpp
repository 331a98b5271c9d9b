// journal_writer.cpp: the daemon's writer: the records callers append, the thread that writes
// them in batches, the counters, retention and checkpoints.  journal_open.cpp gives it its file.
//
// Threads.  Callers (the daemon's main thread) append records to g_pending under g_lock and
// notify g_wake; they never touch SQLite.  The writer thread swaps the whole list out under
// the lock and writes it in one transaction with the lock released, so a burst of events
// costs one commit.  After the commit it raises g_committed_eid and notifies g_committed;
// journal_wait_committed is the only caller that waits, and only with a bound.  Every SQLite
// handle belongs to the writer once it runs.  Retention deletes at most kPruneStep events per
// transaction, between batches, so no prune holds the writer for long.
#include <signal.h>
#include <sqlite3.h>

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "journal_internal.h"
#include "tova_journal.h"
#include "tova_outcome.h"

namespace
{

constexpr size_t kMaxPending = 65536;
constexpr int64_t kPruneStep = 500;
constexpr int kCheckpointPages = 1000;

struct event_record {
    uint64_t eid;
    int64_t time_us;
    std::string source, event_class, subclass, payload;
};
struct missed_record {
    uint64_t count;
};
struct run_record {
    journal_run_info info;
};
struct fault_retired_record {
    uint64_t pool_guid, vdev_guid;
};
struct fault_closed_record {
    std::string devid;
    int64_t time_us;
    std::string how;
};
struct vdev_closed_record {
    uint64_t pool_guid, vdev_guid;
    int64_t time_us;
    std::string how;
};
struct kernel_position_record {
    std::string boot_id;
    uint64_t seq;
};
using record =
    std::variant<event_record, journal_script_record, journal_route_record, missed_record,
                 run_record, journal_fault_record, fault_retired_record, fault_closed_record,
                 vdev_closed_record, kernel_position_record>;

// The I/O error counts of the run kept per pool and device, bounded like the source's table.
constexpr size_t kMaxIoCounts = 1024;

// A JSON string of `text`: quotes, backslashes and control bytes escaped.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct counters {
    uint64_t udev = 0, socket = 0, catch_up = 0, fault = 0, kernel = 0;
    uint64_t scripts[tova::kScriptOutcomeCount] = {};  // by the rows of kScriptOutcomes
    uint64_t missed = 0, not_journaled = 0;
    std::map<std::pair<std::string, std::string>, uint64_t> io_errors;  // pool, device

    std::string json() const
    {
        auto n = [](uint64_t v) { return std::to_string(v); };
        std::string out = R"({"events":{"udev":)" + n(udev) + R"(,"socket":)" + n(socket) +
                          R"(,"catch-up":)" + n(catch_up) + R"(,"fault":)" + n(fault) +
                          R"(,"kernel":)" + n(kernel) + R"(},"scripts":{)";
        for (size_t i = 0; i < tova::kScriptOutcomeCount; i++)
            out += (i == 0 ? "\"" : ",\"") + std::string(tova::kScriptOutcomes[i].counter) +
                   "\":" + n(scripts[i]);
        out += R"(},"missed":)" + n(missed) + R"(,"not_journaled":)" + n(not_journaled) +
               R"(,"io_errors":[)";
        bool first = true;
        for (const auto &[key, errors] : io_errors) {
            out += (first ? "" : ",") + std::string(R"({"pool":)") + json_string(key.first) +
                   R"(,"device":)" + json_string(key.second) + R"(,"errors":)" +
                   n(errors) + "}";
            first = false;
        }
        return out + "]}";
    }
};

std::mutex g_lock;
std::condition_variable g_wake, g_committed;
std::vector<record> g_pending;
counters g_counters;
bool g_running = false;
bool g_stopping = false;
bool g_overflowing = false;
uint64_t g_committed_eid = 0;
std::set<std::string> g_open_devids;  // devices with an open or retired fault
// A pthread rather than std::thread: a process that exits while the writer runs (a fatal
// error elsewhere) must not be ended by the destructor of a joinable std::thread.
pthread_t g_thread;

// Writer-owned from journal_init's hand-over to the end of the thread.
struct writer {
    std::string path;
    uint64_t keep = kJournalDefaultKeep;
    journal_report_fn report = nullptr;
    journal_report_fn notice = nullptr;
    journal_db db;
    journal_run_info run;
    int64_t started_us = 0;
    int64_t run_id = 0;
    int64_t base = 0;   // events.id = base + eid: unique over runs without a lookup
    int64_t count = 0;  // events in the file
    bool troubled = false;
    int wal_pages = 0;
    journal_stmt insert_event, insert_script, insert_route, update_counters, update_run;
};
writer g_writer;

int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void report(const std::string &message)
{
    if (g_writer.report != nullptr)
        g_writer.report(message.c_str());
}


int exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int wal_hook(void *, sqlite3 *, const char *, int pages)
{
    g_writer.wal_pages = pages;
    return SQLITE_OK;
}

bool prepare_statements(writer &w, sqlite3 *db, int &rc)
{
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

void drop_statements(writer &w)
{
    w.insert_event.reset();
    w.insert_script.reset();
    w.insert_route.reset();
    w.update_counters.reset();
    w.update_run.reset();
}

// Records the run and learns where this run's event ids start.
int record_run(writer &w, sqlite3 *db)
{
    // The writer checkpoints after it has told waiters that a batch is in, not inside a commit.
    sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_wal_hook(db, wal_hook, nullptr);
    int rc = SQLITE_OK;
    journal_stmt stmt =
        journal_prepare(db, "SELECT coalesce(max(id), 0), count(*) FROM events", rc);
    if (!stmt)
        return rc;
    rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW)
        return rc;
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
    w.run_id = sqlite3_last_insert_rowid(db);
    stmt = journal_prepare(
        db, "SELECT DISTINCT devid FROM faults WHERE state != 'closed' AND devid != ''", rc);
    if (!stmt)
        return rc;
    std::set<std::string> open;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        open.emplace(reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0)));
    if (rc != SQLITE_DONE)
        return rc;
    {
        std::lock_guard lock(g_lock);
        g_open_devids = std::move(open);
    }
    return prepare_statements(w, db, rc) ? SQLITE_OK : rc;
}

// The file as journal_open_write leaves it, with this run recorded on it; a new one in place of
// a damaged one.
bool open_journal(writer &w, std::string &error)
{
    auto start = [&w](sqlite3 *db) {
        int rc = record_run(w, db);
        if (rc != SQLITE_OK)
            drop_statements(w);
        return rc;
    };
    w.db = journal_open_write(w.path, w.report, start, error);
    return static_cast<bool>(w.db);
}


// A repeat of a fault that is not closed counts on the same record.
int write_fault(writer &w, const journal_fault_record &fault)
{
    int rc = run_statement(w.db.get(),
                           "UPDATE faults SET last_us = ?, count = count + 1, errors = errors + ? "
                           "WHERE state != 'closed' AND pool_guid = ? AND vdev_guid = ?",
                           fault.time_us, fault.errors, fault.pool_guid, fault.vdev_guid);
    if (rc != SQLITE_OK || sqlite3_changes(w.db.get()) > 0)
        return rc;
    return run_statement(w.db.get(),
                         "INSERT INTO faults (pool_guid, pool, vdev_guid, devid, path, class, "
                         "first_us, last_us, count, state, reason, errors) "
                         "VALUES (?,?,?,?,?,?,?,?,1,'open',?,?)",
                         fault.pool_guid, std::string_view(fault.pool), fault.vdev_guid,
                         std::string_view(fault.devid), std::string_view(fault.path),
                         std::string_view(fault.event_class), fault.time_us, fault.time_us,
                         std::string_view(fault.reason), fault.errors);
}

int write_record(writer &w, const record &item, uint64_t &last_eid)
{
    if (auto *event = std::get_if<event_record>(&item)) {
        sqlite3_stmt *s = w.insert_event.get();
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
            w.count += sqlite3_changes(w.db.get()) > 0 ? 1 : 0;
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
    if (auto *run = std::get_if<run_record>(&item)) {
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
    if (auto *closed = std::get_if<vdev_closed_record>(&item))
        return run_statement(w.db.get(),
                             "UPDATE faults SET state = 'closed', closed_us = ?, closed_how = ? "
                             "WHERE state != 'closed' AND pool_guid = ? AND vdev_guid = ?",
                             closed->time_us, std::string_view(closed->how), closed->pool_guid,
                             closed->vdev_guid);
    if (auto *position = std::get_if<kernel_position_record>(&item))
        return run_statement(w.db.get(),
                             "INSERT OR REPLACE INTO kernel_log (id, boot_id, seq) VALUES (1, ?, ?)",
                             std::string_view(position->boot_id), position->seq);
    if (auto *retired = std::get_if<fault_retired_record>(&item))
        return run_statement(w.db.get(),
                             "UPDATE faults SET state = 'retired' WHERE state = 'open' "
                             "AND pool_guid = ? AND vdev_guid = ?",
                             retired->pool_guid, retired->vdev_guid);
    if (auto *closed = std::get_if<fault_closed_record>(&item)) {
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

// On failure `why` is SQLite's first word on it: a ROLLBACK after a full disk (which SQLite has
// rolled back itself) would only say that no transaction is active.
int write_batch(writer &w, const std::vector<record> &batch, const std::string &counters_json,
                uint64_t &last_eid, std::string &why)
{
    sqlite3 *db = w.db.get();
    const int64_t count = w.count;
    int rc = exec(db, "BEGIN");
    for (size_t i = 0; rc == SQLITE_OK && i < batch.size(); i++)
        rc = write_record(w, batch[i], last_eid);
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
        if (sqlite3_get_autocommit(db) == 0)
            exec(db, "ROLLBACK");
        w.count = count;
    }
    return rc;
}

// Deletes the oldest events beyond `keep` with their script runs and routes, one step.
bool prune_step(writer &w)
{
    int64_t excess = w.count - static_cast<int64_t>(w.keep);
    if (excess <= 0)
        return false;
    int64_t n = std::min(excess, kPruneStep);
    sqlite3 *db = w.db.get();
    int rc = SQLITE_OK;
    journal_stmt cut =
        journal_prepare(db, "SELECT id FROM events ORDER BY id LIMIT 1 OFFSET ?", rc);
    if (!cut)
        return false;
    sqlite3_bind_int64(cut.get(), 1, n - 1);
    if (sqlite3_step(cut.get()) != SQLITE_ROW)
        return false;
    int64_t last = sqlite3_column_int64(cut.get(), 0);
    cut.reset();
    std::string id = std::to_string(last);
    std::string sql = "BEGIN; DELETE FROM script_runs WHERE event_id <= " + id +
                      "; DELETE FROM routes WHERE event_id <= " + id +
                      "; DELETE FROM events WHERE id <= " + id +
                      "; DELETE FROM faults WHERE state = 'closed' AND closed_us < "
                      "(SELECT min(time_us) FROM events); COMMIT";
    rc = exec(db, sql.c_str());
    if (rc != SQLITE_OK) {
        exec(db, "ROLLBACK");
        return false;
    }
    w.count -= n;
    return w.count > static_cast<int64_t>(w.keep);
}

void trouble(writer &w, int rc, const std::string &why)
{
    if (journal_is_corruption(rc)) {
        drop_statements(w);
        w.db.reset();
        std::string error;
        if (!journal_set_aside(w.path, why, w.report, error)) {
            report("journal " + w.path + " cannot be read (" + why + "): " + error +
                   "; events are not journaled");
            w.troubled = true;
            return;
        }
        if (!open_journal(w, error))
            report(error + "; events are not journaled");
        w.troubled = !w.db;
        return;
    }
    if (!w.troubled)
        report("journal " + w.path + ": cannot write: " + why +
               "; events are not journaled until it can be written again");
    w.troubled = true;
}

void *writer_main(void *)
{
    writer &w = g_writer;
    std::vector<record> batch;
    bool stopping = false;
    bool over_keep = false;  // more to prune: go on between batches without sleeping
    while (!stopping) {
        std::string counters_json;
        {
            std::unique_lock lock(g_lock);
            g_wake.wait(lock, [&] { return g_stopping || !g_pending.empty() || over_keep; });
            batch.swap(g_pending);
            stopping = g_stopping;
            counters_json = g_counters.json();
        }
        uint64_t last_eid = 0;
        bool written = batch.empty();
        if (!batch.empty() && w.db) {
            std::string why;
            int rc = write_batch(w, batch, counters_json, last_eid, why);
            if (rc != SQLITE_OK) {
                trouble(w, rc, why);
                if (w.db && journal_is_corruption(rc))
                    rc = write_batch(w, batch, counters_json, last_eid, why);
            }
            written = rc == SQLITE_OK;
            if (written && w.troubled) {
                w.troubled = false;
                report("journal " + w.path + ": writing again");
            }
        }
        // Waiters are released even when the batch was lost: the event path must go on.  What
        // was lost is counted, and the count reaches the file with the next batch written.
        uint64_t lost = 0;
        for (const record &item : batch) {
            if (auto *event = std::get_if<event_record>(&item))
                last_eid = std::max(last_eid, event->eid);
            // A missed count lives in the counters, which are not lost.
            if (!written && !std::holds_alternative<missed_record>(item))
                lost++;
        }
        batch.clear();
        {
            std::lock_guard lock(g_lock);
            g_committed_eid = std::max(g_committed_eid, last_eid);
            g_counters.not_journaled += lost;
        }
        g_committed.notify_all();
        over_keep = false;
        if (w.db) {
            over_keep = prune_step(w);
            if (w.wal_pages >= kCheckpointPages) {
                sqlite3_wal_checkpoint_v2(w.db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                          nullptr);
                w.wal_pages = 0;
            }
        }
    }
    while (w.db && prune_step(w)) {
    }
    if (w.db) {
        std::string counters_json;
        {
            std::lock_guard lock(g_lock);
            counters_json = g_counters.json();
        }
        // With the counters, which may have grown since the last batch was written.
        run_statement(w.db.get(), "UPDATE runs SET stopped_us = ?, counters = ? WHERE id = ?",
                      now_us(), std::string_view(counters_json), w.run_id);
    }
    return nullptr;
}

void append(record item)
{
    {
        std::lock_guard lock(g_lock);
        if (!g_running)
            return;
        if (g_pending.size() >= kMaxPending) {
            g_counters.not_journaled++;
            if (!g_overflowing) {
                g_overflowing = true;
                report("journal " + g_writer.path + ": the writer is behind by " +
                       std::to_string(kMaxPending) +
                       " records; records are dropped (counted) until it catches up");
            }
            return;
        }
        g_overflowing = false;
        g_pending.push_back(std::move(item));
    }
    g_wake.notify_one();
}

}  // namespace

bool journal_init(const std::string &path, uint64_t keep, const journal_run_info &run,
                  journal_report_fn report_fn, std::string &error, journal_report_fn notice_fn)
{
    if (g_running) {
        error = "the journal is already open";
        return false;
    }
    writer &w = g_writer;
    w = writer{};
    w.path = path;
    w.keep = std::max<uint64_t>(keep, 1);
    w.report = report_fn;
    w.notice = notice_fn;
    w.run = run;
    w.started_us = now_us();
    if (!open_journal(w, error)) {
        w = writer{};
        return false;
    }
    {
        std::lock_guard lock(g_lock);
        g_pending.clear();
        g_counters = {};
        g_stopping = false;
        g_overflowing = false;
        g_committed_eid = 0;
        g_running = true;
    }
    // The writer takes no signal: the daemon's handlers expect to run on its main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int rc = pthread_create(&g_thread, nullptr, writer_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        {
            std::lock_guard lock(g_lock);
            g_running = false;
        }
        w = writer{};
        error = std::string("cannot start the journal writer: ") + std::strerror(rc);
        return false;
    }
    return true;
}

void journal_fini()
{
    {
        std::lock_guard lock(g_lock);
        if (!g_running)
            return;
        g_stopping = true;
    }
    g_wake.notify_one();
    pthread_join(g_thread, nullptr);
    {
        std::lock_guard lock(g_lock);
        g_running = false;
        g_pending.clear();
    }
    g_committed.notify_all();
    g_writer = writer{};
}

void journal_event(uint64_t eid, int64_t time_us, std::string_view source,
                   std::string_view event_class, std::string_view subclass, std::string payload)
{
    {
        std::lock_guard lock(g_lock);
        if (source == "udev")
            g_counters.udev++;
        else if (source == "socket")
            g_counters.socket++;
        else if (source == "fault")
            g_counters.fault++;
        else if (source == "kernel")
            g_counters.kernel++;
        else
            g_counters.catch_up++;
    }
    append(event_record{eid, time_us, std::string(source), std::string(event_class),
                        std::string(subclass), std::move(payload)});
}

void journal_script(journal_script_record record)
{
    {
        std::lock_guard lock(g_lock);
        g_counters.scripts[tova::outcome_row(record.outcome, record.code)]++;
    }
    append(std::move(record));
}

void journal_route(journal_route_record record)
{
    append(std::move(record));
}

void journal_missed(uint64_t count)
{
    {
        std::lock_guard lock(g_lock);
        g_counters.missed += count;
    }
    append(missed_record{count});
}

void journal_run_update(const journal_run_info &run)
{
    append(run_record{run});
}

bool journal_wait_committed(uint64_t eid, int timeout_ms)
{
    std::unique_lock lock(g_lock);
    return g_committed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return !g_running || g_committed_eid >= eid;
    }) && g_running;
}

void journal_fault_seen(journal_fault_record record)
{
    {
        std::lock_guard lock(g_lock);
        if (!g_running)
            return;
        if (!record.devid.empty())
            g_open_devids.insert(record.devid);
    }
    append(std::move(record));
}

void journal_fault_closed(uint64_t pool_guid, uint64_t vdev_guid, int64_t time_us,
                          const std::string &how)
{
    append(vdev_closed_record{pool_guid, vdev_guid, time_us, how});
}

void journal_kernel_position(const std::string &boot_id, uint64_t seq)
{
    append(kernel_position_record{boot_id, seq});
}

void journal_io_errors(const std::string &pool, const std::string &device, uint64_t errors)
{
    std::lock_guard lock(g_lock);
    if (!g_running)
        return;
    auto key = std::make_pair(pool, device);
    auto &counts = g_counters.io_errors;
    if (counts.count(key) == 0 && counts.size() >= kMaxIoCounts)
        key = {"", "(others)"};
    counts[key] += errors;
}

void journal_fault_retired(uint64_t pool_guid, uint64_t vdev_guid)
{
    append(fault_retired_record{pool_guid, vdev_guid});
}

bool journal_fault_close(const std::string &devid, int64_t time_us, const std::string &how)
{
    {
        std::lock_guard lock(g_lock);
        if (!g_running || devid.empty() || g_open_devids.erase(devid) == 0)
            return false;
    }
    append(fault_closed_record{devid, time_us, how});
    return true;
}

void journal_fault_pending(const std::string &devid)
{
    std::lock_guard lock(g_lock);
    if (g_running && !devid.empty())
        g_open_devids.insert(devid);
}

std::vector<std::string> journal_open_fault_devids()
{
    std::lock_guard lock(g_lock);
    if (!g_running)
        return {};
    return {g_open_devids.begin(), g_open_devids.end()};
}
