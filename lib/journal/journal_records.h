/* journal_records.h: what the writer and the SQL of its records share. */
#ifndef TOVA_JOURNAL_RECORDS_H
#define TOVA_JOURNAL_RECORDS_H

#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "journal_internal.h"
#include "tova_journal.h"

/* The records callers append, besides those tova_journal.h declares for them. */
struct journal_event_record {
    uint64_t eid;
    int64_t time_us;
    std::string source, event_class, subclass, payload;
};
struct journal_missed_record {
    uint64_t count;
};
struct journal_run_record {
    journal_run_info info;
};
struct journal_fault_retired_record {
    uint64_t pool_guid, vdev_guid;
};
struct journal_fault_closed_record {
    std::string devid;
    int64_t time_us;
    std::string how;
};
struct journal_vdev_closed_record {
    uint64_t pool_guid, vdev_guid;
    int64_t time_us;
    std::string how;
};
struct journal_kernel_position_record {
    std::string boot_id;
    uint64_t seq;
};
using journal_record =
    std::variant<journal_event_record, journal_script_record, journal_route_record,
                 journal_missed_record, journal_run_record, journal_fault_record,
                 journal_fault_retired_record, journal_fault_closed_record,
                 journal_vdev_closed_record, journal_kernel_position_record>;

// Writer-owned from journal_init's hand-over to the end of the thread.
struct journal_writer {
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

/* Records the run on `db`, learns where this run's event ids start and which devices have a
 * fault open (`open_devids`), and has SQLite tell `w` the WAL's size after each commit. */
int journal_record_run(journal_writer &w, sqlite3 *db, std::set<std::string> &open_devids);
/* Prepares the statements each batch reuses: SQLITE_OK or the error. */
int journal_prepare_statements(journal_writer &w, sqlite3 *db);
void journal_drop_statements(journal_writer &w);

/* One transaction for the batch and the run's counters.  On failure `why` is SQLite's first
 * word on it; `last_eid` rises with each event written. */
int journal_write_batch(journal_writer &w, const std::vector<journal_record> &batch,
                        const std::string &counters_json, uint64_t &last_eid, std::string &why);
/* Deletes the oldest events beyond `w.keep`, one step; true while more are left to delete. */
bool journal_prune_step(journal_writer &w);
/* Closes the run with its last counters. */
int journal_write_stopped(journal_writer &w, int64_t stopped_us, std::string_view counters_json);

#endif
