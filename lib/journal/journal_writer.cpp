// journal_writer.cpp: the daemon's writer: the records callers append, the thread that writes
// them in batches, the counters, retention and checkpoints.  journal_open.cpp gives it its file,
// journal_records.cpp says what each record becomes in it.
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
#include "journal_records.h"
#include "tova_journal.h"
#include "tova_outcome.h"

namespace
{

constexpr size_t kMaxPending = 65536;
constexpr int kCheckpointPages = 1000;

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
std::vector<journal_record> g_pending;
counters g_counters;
bool g_running = false;
bool g_stopping = false;
bool g_overflowing = false;
uint64_t g_committed_eid = 0;
std::set<std::string> g_open_devids;  // devices with an open or retired fault
// A pthread rather than std::thread: a process that exits while the writer runs (a fatal
// error elsewhere) must not be ended by the destructor of a joinable std::thread.
pthread_t g_thread;

journal_writer g_writer;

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

// The file as journal_open_write leaves it, with this run recorded on it; a new one in place of
// a damaged one.
bool open_journal(journal_writer &w, std::string &error)
{
    auto start = [&w](sqlite3 *db) {
        std::set<std::string> open;
        int rc = journal_record_run(w, db, open);
        if (rc == SQLITE_OK) {
            {
                std::lock_guard lock(g_lock);
                g_open_devids = std::move(open);
            }
            rc = journal_prepare_statements(w, db);
        }
        if (rc != SQLITE_OK)
            journal_drop_statements(w);
        return rc;
    };
    w.db = journal_open_write(w.path, w.report, start, error);
    return static_cast<bool>(w.db);
}

void trouble(journal_writer &w, int rc, const std::string &why)
{
    if (journal_is_corruption(rc)) {
        journal_drop_statements(w);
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
    journal_writer &w = g_writer;
    std::vector<journal_record> batch;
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
            int rc = journal_write_batch(w, batch, counters_json, last_eid, why);
            if (rc != SQLITE_OK) {
                trouble(w, rc, why);
                if (w.db && journal_is_corruption(rc))
                    rc = journal_write_batch(w, batch, counters_json, last_eid, why);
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
        for (const journal_record &item : batch) {
            if (auto *event = std::get_if<journal_event_record>(&item))
                last_eid = std::max(last_eid, event->eid);
            // A missed count lives in the counters, which are not lost.
            if (!written && !std::holds_alternative<journal_missed_record>(item))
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
            over_keep = journal_prune_step(w);
            if (w.wal_pages >= kCheckpointPages) {
                sqlite3_wal_checkpoint_v2(w.db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                          nullptr);
                w.wal_pages = 0;
            }
        }
    }
    while (w.db && journal_prune_step(w)) {
    }
    if (w.db) {
        std::string counters_json;
        {
            std::lock_guard lock(g_lock);
            counters_json = g_counters.json();
        }
        // With the counters, which may have grown since the last batch was written.
        journal_write_stopped(w, now_us(), counters_json);
    }
    return nullptr;
}

void append(journal_record item)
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
    journal_writer &w = g_writer;
    w = journal_writer{};
    w.path = path;
    w.keep = std::max<uint64_t>(keep, 1);
    w.report = report_fn;
    w.notice = notice_fn;
    w.run = run;
    w.started_us = now_us();
    if (!open_journal(w, error)) {
        w = journal_writer{};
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
        w = journal_writer{};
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
    g_writer = journal_writer{};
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
    append(journal_event_record{eid, time_us, std::string(source), std::string(event_class),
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
    append(journal_missed_record{count});
}

void journal_run_update(const journal_run_info &run)
{
    append(journal_run_record{run});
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
    append(journal_vdev_closed_record{pool_guid, vdev_guid, time_us, how});
}

void journal_kernel_position(const std::string &boot_id, uint64_t seq)
{
    append(journal_kernel_position_record{boot_id, seq});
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
    append(journal_fault_retired_record{pool_guid, vdev_guid});
}

bool journal_fault_close(const std::string &devid, int64_t time_us, const std::string &how)
{
    {
        std::lock_guard lock(g_lock);
        if (!g_running || devid.empty() || g_open_devids.erase(devid) == 0)
            return false;
    }
    append(journal_fault_closed_record{devid, time_us, how});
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
