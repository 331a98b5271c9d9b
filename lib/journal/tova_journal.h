/* tova_journal.h: the daemon's journal in SQLite: what happened to which disk, which script
 * ran how, where the agents sent each event, and each run of the daemon.
 *
 * The writer (journal_init .. journal_fini) is one module with one thread: callers only
 * append records to a bounded in-memory list and never wait for the disk.  The reader
 * (journal_open_read and the queries) is for tovactl and tests, on a read-only connection. */
#ifndef TOVA_JOURNAL_H
#define TOVA_JOURNAL_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

/* Schema version this code writes and reads; journal_migrate brings older files up to it. */
inline constexpr int kJournalSchemaVersion = 4;
inline constexpr uint64_t kJournalDefaultKeep = 100000;
inline constexpr const char *kJournalDefaultPath = "/var/lib/tova/journal.db";

struct sqlite3_closer {
    void operator()(sqlite3 *db) const noexcept;
};
using journal_db = std::unique_ptr<sqlite3, sqlite3_closer>;

/* ---- Writer ---- */

/* What the daemon says about itself at start and after each reload (JSON texts). */
struct journal_run_info {
    std::string version;
    int pid = 0;
    bool monitor = false;
    std::string pools = "[]";   /* [{"name":..., "guid":..., "leaves":N, "vdev_tree":{...}}] */
    std::string scripts = "[]"; /* ["name", ...] */
    std::string refused = "[]"; /* [{"name":..., "reason":...}] */
    std::string paths = "{}";   /* {"socket":..., "pid_file":...} */
};

struct journal_script_record {
    uint64_t eid = 0;
    std::string script;
    int pid = 0;
    int64_t start_us = 0;
    int64_t duration_us = 0;
    std::string outcome; /* a stored word of tova_outcome.h */
    int code = 0;
    std::string reason;
};

struct journal_route_record {
    uint64_t eid = 0;
    std::string targets; /* "diagnosis,retire", "slm", or "dropped" */
    std::string event_class;
    std::string subclass;
    bool mapped = false;
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
};

/* Called on the writer's thread (or the caller's, during init) with each trouble to report:
 * one message per trouble, naming the path and SQLite's reason. */
using journal_report_fn = void (*)(const char *message);

/* Checks the path (every directory from / down as tova::trusted_dir_open does; a file writable
 * by group or others, owned by another user, or not empty and not an SQLite database is
 * refused), creates the directory 0700 and the file where missing, makes the file and its -wal
 * and -shm 0600, opens or starts the journal (a damaged SQLite file is renamed aside to
 * PATH.corrupt-<time> and a new one started), records the run and starts the writer.  On failure
 * returns false with `error` saying why; the daemon runs without.  Records a failed write loses
 * are counted as not journaled. */
[[nodiscard]] bool journal_init(const std::string &path, uint64_t keep, const journal_run_info &run,
                                journal_report_fn report, std::string &error,
                                journal_report_fn notice = nullptr);
/* Writes what is pending, records the run's stop, joins the writer. */
void journal_fini();

/* Non-blocking appends; no-ops when the journal is not running. */
void journal_event(uint64_t eid, int64_t time_us, std::string_view source,
                   std::string_view event_class, std::string_view subclass, std::string payload);
void journal_script(journal_script_record record);
void journal_route(journal_route_record record);
void journal_missed(uint64_t count);
void journal_run_update(const journal_run_info &run);

/* A fault the diagnosis module saw: opens a record, or counts a repeat of an open one (same
 * pool and vdev guid).  The retire module marks it retired. */
struct journal_fault_record {
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    std::string pool, devid, path, event_class;
    int64_t time_us = 0;
    std::string reason; /* why it opened, in words */
    uint64_t errors = 0; /* I/O errors this report adds */
};
void journal_fault_seen(journal_fault_record record);
void journal_fault_retired(uint64_t pool_guid, uint64_t vdev_guid);
/* Closes the open (or retired) fault of a vdev. */
void journal_fault_closed(uint64_t pool_guid, uint64_t vdev_guid, int64_t time_us,
                          const std::string &how);

/* Where the daemon stopped reading the kernel's log in this boot. */
void journal_kernel_position(const std::string &boot_id, uint64_t seq);
/* I/O errors the kernel logged for a device (and its pool, "" for none), counted in the run's
 * counters ("io_errors"). */
void journal_io_errors(const std::string &pool, const std::string &device, uint64_t errors);
/* Closes every open fault of the device; false (and nothing recorded) when it has none. */
bool journal_fault_close(const std::string &devid, int64_t time_us, const std::string &how);

/* A removal just posted whose fault the diagnosis module has yet to open (on the agents'
 * thread): the devid counts as open from now, so that a catch-up right after does not post the
 * removal again. Nothing is recorded until the module opens the fault. */
void journal_fault_pending(const std::string &devid);

/* The devids with an open (or retired) fault, as the writer knows them; empty when the
 * journal is not running. */
std::vector<std::string> journal_open_fault_devids();

/* `notice` of journal_init is told each fault that closes ("fault of DEVID closed: HOW"). */

/* Closes the open faults of a vdev guid (digits) or devid, as "repaired", in the file itself
 * (tovactl, while the daemon runs or not); returns how many, or -1 with `error`. */
int journal_repair(const std::string &path, std::string_view what, int64_t time_us,
                   std::string &error);

/* Waits, at most `timeout_ms`, until the event is committed; false on timeout or when the
 * journal is not running.  The only wait on the writer, taken before an event's first script. */
bool journal_wait_committed(uint64_t eid, int timeout_ms);

/* ---- Reader ---- */

/* Opens read-only; refuses a missing file, one that is not a journal, or one of a newer
 * schema, with a message that says what to do. */
[[nodiscard]] journal_db journal_open_read(const std::string &path, std::string &error);
/* Brings an open read-write connection to kJournalSchemaVersion; false with `error` when the
 * file is of a newer version or a step fails (the file is left as it was). */
[[nodiscard]] bool journal_migrate(sqlite3 *db, std::string &error);
int journal_schema_version(sqlite3 *db);

struct journal_run_row {
    int64_t id = 0;
    int64_t started_us = 0;
    std::optional<int64_t> stopped_us;
    std::string version;
    int pid = 0;
    bool monitor = false;
    std::string pools, scripts, refused, counters, paths; /* JSON */
};

struct journal_event_row {
    int64_t id = 0;
    int64_t run = 0;
    uint64_t eid = 0;
    int64_t time_us = 0;
    std::string source, event_class, subclass, payload;
    int scripts = 0; /* script runs recorded */
    int failed = 0;  /* of which did not exit 0 */
};

struct journal_script_row {
    int64_t id = 0; /* the journal's own, rising as runs are journaled (for following) */
    int64_t run = 0;
    uint64_t eid = 0;
    std::string event_class;
    journal_script_record record;
};

struct journal_event_filter {
    int limit = 10;
    std::optional<int64_t> since_us, until_us;
    std::string class_prefix;
    std::string source;
    int64_t after_id = 0; /* only events with a larger id (for following) */
};

struct journal_fault_row {
    journal_fault_record record;
    int64_t first_us = 0;
    int64_t count = 0;
    std::string state; /* open, retired, closed */
    std::optional<int64_t> closed_us;
    std::string closed_how;
};
/* Open and retired faults, oldest first; with `all`, the closed ones too. */
bool journal_faults(sqlite3 *db, bool all, std::vector<journal_fault_row> &out, std::string &error);

/* Where the last daemon stopped reading the kernel's log; an empty boot id when none did. */
bool journal_kernel_position_read(sqlite3 *db, std::string &boot_id, uint64_t &seq,
                                  std::string &error);

std::optional<journal_run_row> journal_last_run(sqlite3 *db, std::string &error);
/* Newest `limit` matches, returned oldest first. */
bool journal_events(sqlite3 *db, const journal_event_filter &filter,
                    std::vector<journal_event_row> &out, std::string &error);
bool journal_scripts(sqlite3 *db, int limit, bool failed_only, std::vector<journal_script_row> &out,
                     std::string &error);
/* The event `eid` of run `run` (0: the newest run that has it). */
bool journal_find_event(sqlite3 *db, int64_t run, uint64_t eid,
                        std::optional<journal_event_row> &out, std::string &error);
bool journal_event_scripts(sqlite3 *db, int64_t event_id, std::vector<journal_script_record> &out,
                           std::string &error);
bool journal_event_route(sqlite3 *db, int64_t event_id, std::optional<journal_route_record> &out,
                         std::string &error);

/* ---- Following ----
 * A follower takes what was journaled after its mark, oldest first, a page at a time, until a
 * page comes back short; then it moves its mark to the end it read up to.  Each step reads
 * one snapshot (journal_snapshot), so an event is always taken before the runs of its scripts. */

/* The newest event and script run a follower has taken (ids; 0 for none). */
struct journal_follow_mark {
    int64_t event_id = 0;
    int64_t script_id = 0;
};
/* The newest event and script run in the journal now. */
bool journal_follow_end(sqlite3 *db, journal_follow_mark &out, std::string &error);
/* The mark just before event `event_id`: following from it takes that event, every later one,
 * and every script run journaled since the first run of any of them. */
bool journal_follow_from(sqlite3 *db, int64_t event_id, journal_follow_mark &out,
                         std::string &error);
/* Matches with an id above filter.after_id, oldest first, at most filter.limit. */
bool journal_events_after(sqlite3 *db, const journal_event_filter &filter,
                          std::vector<journal_event_row> &out, std::string &error);
/* Script runs with an id above `after_id`, oldest first, at most filter.limit, of events that
 * match `filter` (its after_id aside). */
bool journal_scripts_after(sqlite3 *db, int64_t after_id, const journal_event_filter &filter,
                           std::vector<journal_script_row> &out, std::string &error);

/* One read transaction for as long as it lives: every query made meanwhile sees the journal
 * as the first one found it. */
class journal_snapshot {
public:
    explicit journal_snapshot(sqlite3 *db);
    ~journal_snapshot();
    journal_snapshot(const journal_snapshot &) = delete;
    journal_snapshot &operator=(const journal_snapshot &) = delete;

private:
    sqlite3 *db_;
    bool open_;
};

#endif
