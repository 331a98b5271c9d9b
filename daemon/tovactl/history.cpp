// history.cpp: what the journal says happened: `tovactl events` (and following them as they
// are journaled), `scripts`, `show` and `faults`.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "pools.h"
#include "timefmt.h"
#include "tovactl.h"

namespace tovactl
{

std::string outcome_text(const journal_script_record &r)
{
    if (r.outcome == "exited")
        return "exit " + std::to_string(r.code);
    if (r.outcome == "signaled")
        return "signal " + std::to_string(r.code);
    if (r.outcome == "killed")
        return "killed (hung)";
    if (!r.reason.empty())
        return r.outcome + ": " + r.reason;
    return r.outcome;
}

json script_json(const journal_script_record &r, json out)
{
    out["script"] = r.script;
    out["pid"] = r.pid;
    out["start"] = iso_utc(r.start_us);
    out["start_us"] = r.start_us;
    out["duration_us"] = r.duration_us;
    out["outcome"] = r.outcome;
    out["code"] = r.code;
    out["reason"] = r.reason.empty() ? json(nullptr) : json(r.reason);
    return out;
}

namespace
{

constexpr auto kFollowPause = std::chrono::milliseconds(250);
constexpr int kFollowPage = 1000;

// A script run with the event it ran for, after what `out` holds already.
json script_row_json(const journal_script_row &row, json out = json::object())
{
    out["run"] = row.run;
    out["eid"] = row.eid;
    out["class"] = row.event_class;
    return script_json(row.record, std::move(out));
}

json route_json(const journal_route_record &r)
{
    json out;
    out["targets"] = r.targets;
    out["class"] = r.event_class;
    out["subclass"] = r.subclass;
    out["mapped"] = r.mapped;
    out["pool_guid"] = r.pool_guid;
    out["vdev_guid"] = r.vdev_guid;
    return out;
}

// A follower gives no counts (`counts` false): they change as the event's scripts end.
json event_json(const journal_event_row &e, bool counts = true)
{
    json out;
    if (!counts)
        out["type"] = "event";
    out["id"] = e.id;
    out["run"] = e.run;
    out["eid"] = e.eid;
    out["time"] = iso_utc(e.time_us);
    out["time_us"] = e.time_us;
    out["source"] = e.source;
    out["class"] = e.event_class;
    out["subclass"] = e.subclass;
    out["payload"] = parse_or_text(e.payload);
    if (counts) {
        out["script_runs"] = e.scripts;
        out["script_failures"] = e.failed;
    }
    return out;
}

std::string event_what(const journal_event_row &e)
{
    return e.event_class + (e.subclass.empty() ? "" : "/" + e.subclass);
}

// A line between the events of one run and the next run's.
void print_run_break(int64_t last_run, int64_t run)
{
    if (last_run != 0 && run != last_run)
        std::printf("-- run %lld --\n", static_cast<long long>(run));
}

void print_event_line(const journal_event_row &e, bool utc)
{
    std::string scripts =
        e.scripts == 0  ? "-"
        : e.failed == 0 ? std::to_string(e.scripts) + " ok"
                        : std::to_string(e.scripts) + ", " + std::to_string(e.failed) + " failed";
    std::printf("%-19s %6llu %-6s %-32s %s\n", format_time(e.time_us, utc).c_str(),
                static_cast<unsigned long long>(e.eid), shown(e.source).c_str(),
                cut(event_what(e), 32).c_str(), scripts.c_str());
}

journal_event_filter event_filter(const Cli &cli)
{
    journal_event_filter filter;
    filter.limit = cli.lines;
    filter.since_us = cli.since_us;
    filter.until_us = cli.until_us;
    filter.class_prefix = cli.class_prefix;
    filter.source = cli.source;
    return filter;
}

// ---- Following ----
//
// Scripts end after their event is journaled, so a follower prints no counts: each event when
// it is journaled, and each script run as a line of its own when that is.  Every step reads
// one snapshot, events before script runs, so an event comes before the runs of its scripts,
// and pages through all that is new, however much came since the last step.

volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
}

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_identity(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// One journal file being followed, and where the follower stands in it.
struct Follow {
    journal_db db;
    FileId file{};
    journal_follow_mark mark;
    int64_t last_run = 0;
    bool said_gone = false;
    std::string said_unreadable;
};

// Opens the journal and notes which file that was; one replaced meanwhile is opened again.
bool follow_open(const std::string &path, Follow &f, std::string &error)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        auto before = file_identity(path);
        journal_db db = journal_open_read(path, error);
        if (!db)
            return false;
        auto after = file_identity(path);
        if (before && before == after) {
            f.db = std::move(db);
            f.file = *after;
            return true;
        }
    }
    error = "journal " + path + " keeps being replaced";
    return false;
}

void print_followed_event(const Cli &cli, Follow &f, const journal_event_row &e)
{
    if (cli.json) {
        print_json(event_json(e, false));
    } else {
        print_run_break(f.last_run, e.run);
        std::printf("%-19s %6llu %-6s %s\n", format_time(e.time_us, cli.utc).c_str(),
                    static_cast<unsigned long long>(e.eid), shown(e.source).c_str(),
                    shown(event_what(e)).c_str());
    }
    f.last_run = e.run;
}

void print_followed_script(const Cli &cli, const journal_script_row &row)
{
    const journal_script_record &r = row.record;
    if (cli.json) {
        json out;
        out["type"] = "script";
        print_json(script_row_json(row, std::move(out)));
    } else {
        std::printf("%-19s %6llu %-6s %s: %s (%s)\n", format_time(r.start_us, cli.utc).c_str(),
                    static_cast<unsigned long long>(row.eid), "script", shown(r.script).c_str(),
                    shown(outcome_text(r)).c_str(), duration_text(r.duration_us).c_str());
    }
}

// Prints what was journaled after the mark and moves it to the end of what it read.  The
// first step of a follower lists the newest matches and the runs of their scripts first.
bool follow_step(const Cli &cli, const journal_event_filter &filter, Follow &f, bool first,
                 std::string &error)
{
    sqlite3 *db = f.db.get();
    journal_snapshot snapshot(db);
    journal_follow_mark end;
    if (!journal_follow_end(db, end, error))
        return false;
    if (first) {
        std::vector<journal_event_row> newest;
        journal_event_filter listing = filter;
        listing.limit = cli.lines;
        if (!journal_events(db, listing, newest, error))
            return false;
        if (newest.empty())
            f.mark = end;
        else if (!journal_follow_from(db, newest.front().id, f.mark, error))
            return false;
    }
    // Pruning that empties the table of script runs starts their numbers again at 1.
    if (end.script_id < f.mark.script_id)
        f.mark.script_id = 0;

    journal_event_filter page = filter;
    page.limit = kFollowPage;
    std::vector<journal_event_row> events;
    do {
        page.after_id = f.mark.event_id;
        if (!journal_events_after(db, page, events, error))
            return false;
        for (const auto &e : events)
            print_followed_event(cli, f, e);
        if (!events.empty())
            f.mark.event_id = events.back().id;
    } while (events.size() == static_cast<size_t>(kFollowPage));
    std::vector<journal_script_row> scripts;
    do {
        if (!journal_scripts_after(db, f.mark.script_id, page, scripts, error))
            return false;
        for (const auto &row : scripts)
            print_followed_script(cli, row);
        if (!scripts.empty())
            f.mark.script_id = scripts.back().id;
    } while (scripts.size() == static_cast<size_t>(kFollowPage));
    // What did not match up to the end is passed over once, not read again at every step.
    f.mark.event_id = std::max(f.mark.event_id, end.event_id);
    f.mark.script_id = std::max(f.mark.script_id, end.script_id);
    return true;
}

// The daemon moves a damaged journal aside and starts another at the same path, and an
// administrator may remove or move it: a follower goes on with the file now at the path,
// from its first event.
void follow_replaced(const Cli &cli, Follow &f)
{
    auto now = file_identity(cli.journal);
    if (now == f.file)
        return;
    if (!now) {
        if (!f.said_gone)
            std::fprintf(stderr, "tovactl: journal %s is gone; waiting for a new one\n",
                         shown(cli.journal).c_str());
        f.said_gone = true;
        return;
    }
    Follow next;
    std::string error;
    if (!follow_open(cli.journal, next, error)) {
        // A new journal is unreadable until the daemon has made it; said once, tried again.
        if (error != f.said_unreadable)
            std::fprintf(stderr, "tovactl: journal %s was replaced; %s\n",
                         shown(cli.journal).c_str(), shown(error).c_str());
        f.said_unreadable = error;
        return;
    }
    std::fprintf(stderr,
                 "tovactl: journal %s was replaced; following the new file from its first "
                 "event\n",
                 shown(cli.journal).c_str());
    next.last_run = f.last_run != 0 ? -1 : 0;  // the new file's first run is marked
    f = std::move(next);
}

int follow_events(const Cli &cli, const journal_event_filter &filter)
{
    Follow f;
    std::string error;
    if (!follow_open(cli.journal, f, error))
        fail(error);
    if (!cli.json)
        std::printf("%-19s %6s %-6s %s\n", "TIME", "EID", "SOURCE", "CLASS/SUBCLASS");
    if (!follow_step(cli, filter, f, true, error))
        fail(error);
    std::fflush(stdout);

    struct sigaction sa {
    };
    sa.sa_handler = on_interrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    while (g_interrupted == 0) {
        std::this_thread::sleep_for(kFollowPause);
        follow_replaced(cli, f);
        // A file that failed while it was being replaced is left for the one in its place.
        if (!follow_step(cli, filter, f, false, error) && file_identity(cli.journal) == f.file)
            fail(error);
        // A reader that went away stops us.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            return 0;
    }
    return 0;
}

}  // namespace

// ---- Commands ----

int cmd_events(const Cli &cli)
{
    if (cli.follow)
        return follow_events(cli, event_filter(cli));
    journal_db db = open_journal(cli);
    std::vector<journal_event_row> rows;
    std::string error;
    if (!journal_events(db.get(), event_filter(cli), rows, error))
        fail(error);
    if (!cli.json)
        std::printf("%-19s %6s %-6s %-32s %s\n", "TIME", "EID", "SOURCE", "CLASS/SUBCLASS",
                    "SCRIPTS");
    int64_t last_run = 0;
    for (const auto &e : rows) {
        if (cli.json) {
            print_json(event_json(e));
        } else {
            print_run_break(last_run, e.run);
            print_event_line(e, cli.utc);
        }
        last_run = e.run;
    }
    return 0;
}

int cmd_scripts(const Cli &cli)
{
    journal_db db = open_journal(cli);
    std::vector<journal_script_row> rows;
    std::string error;
    if (!journal_scripts(db.get(), cli.lines, cli.failed, rows, error))
        fail(error);
    if (!cli.json)
        std::printf("%-19s %6s %-28s %-14s %s\n", "STARTED", "EID", "SCRIPT", "OUTCOME", "TOOK");
    for (const auto &row : rows) {
        const journal_script_record &r = row.record;
        if (cli.json) {
            print_json(script_row_json(row));
        } else {
            std::printf("%-19s %6llu %-28s %-14s %s\n", format_time(r.start_us, cli.utc).c_str(),
                        static_cast<unsigned long long>(row.eid), cut(r.script, 28).c_str(),
                        cut(outcome_text(r), 14).c_str(), duration_text(r.duration_us).c_str());
        }
    }
    return 0;
}

int cmd_show(const Cli &cli)
{
    std::string_view arg = cli.args[0];
    long long run = 0;
    unsigned long long eid = 0;
    auto colon = arg.find(':');
    auto number = [&](std::string_view text, auto &out) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && end == text.data() + text.size() && !text.empty();
    };
    if (colon != std::string_view::npos
            ? !(number(arg.substr(0, colon), run) && run > 0 && number(arg.substr(colon + 1), eid))
            : !number(arg, eid))
        usage_error("'" + std::string(arg) + "' is not an event id (EID or RUN:EID)");

    journal_db db = open_journal(cli);
    std::optional<journal_event_row> event;
    std::vector<journal_script_record> scripts;
    std::optional<journal_route_record> route;
    std::string error;
    if (!journal_find_event(db.get(), run, eid, event, error))
        fail(error);
    if (!event)
        fail("no event " + std::string(arg) + " in " + cli.journal +
             " (it may have been pruned; see tovactl events)");
    if (!journal_event_scripts(db.get(), event->id, scripts, error) ||
        !journal_event_route(db.get(), event->id, route, error))
        fail(error);

    if (cli.json) {
        json out = event_json(*event);
        json list = json::array();
        for (const auto &s : scripts)
            list.push_back(script_json(s));
        out["scripts"] = std::move(list);
        out["route"] = route ? route_json(*route) : json(nullptr);
        print_json(out);
        return 0;
    }
    std::printf("event %llu of run %lld\n", static_cast<unsigned long long>(event->eid),
                static_cast<long long>(event->run));
    std::printf("  time:     %s\n", format_time(event->time_us, cli.utc).c_str());
    std::printf("  source:   %s\n", shown(event->source).c_str());
    std::printf("  class:    %s\n", shown(event->event_class).c_str());
    std::printf("  subclass: %s\n", shown(event->subclass).c_str());
    json payload = parse_or_text(event->payload);
    if (payload.is_object()) {
        for (auto &[key, value] : payload.items()) {
            std::string text = value.is_string() ? value.get<std::string>() : json_text(value);
            std::printf("  payload %s = %s\n", shown(key).c_str(), shown(text).c_str());
        }
    } else {
        std::printf("  payload:  unreadable in the journal: %s\n", shown(event->payload).c_str());
    }
    if (route) {
        std::printf("  agents:   %s", shown(route->targets).c_str());
        if (route->event_class != event->event_class)
            std::printf(" as %s", shown(route->event_class).c_str());
        std::printf("\n");
        if (route->mapped)
            std::printf("  removal:  pool_guid %s, vdev_guid %s\n",
                        guid_text(route->pool_guid).c_str(), guid_text(route->vdev_guid).c_str());
    }
    if (scripts.empty())
        std::printf("  scripts:  none ran\n");
    for (const auto &s : scripts)
        std::printf("  script   %-28s pid %-7d %-14s %s\n", shown(s.script).c_str(), s.pid,
                    shown(outcome_text(s)).c_str(), duration_text(s.duration_us).c_str());
    return 0;
}

int cmd_faults(const Cli &cli)
{
    journal_db db = open_journal(cli);
    std::vector<journal_fault_row> rows;
    std::string error;
    if (!journal_faults(db.get(), cli.all, rows, error))
        fail(error);
    if (!cli.json)
        std::printf("%-10s %-20s %-19s %5s %-8s %s\n", "POOL", "VDEV", "SINCE", "COUNT", "STATE",
                    "DEVICE");
    for (const auto &f : rows) {
        const journal_fault_record &r = f.record;
        if (cli.json) {
            print_json(fault_json(f));
            continue;
        }
        std::string device = r.devid.empty() ? r.path : r.devid;
        if (!r.path.empty() && !r.devid.empty())
            device += " " + r.path;
        std::printf("%-10s %-20s %-19s %5lld %-8s %s\n", cut(r.pool, 10).c_str(),
                    guid_text(r.vdev_guid).c_str(), format_time(f.first_us, cli.utc).c_str(),
                    static_cast<long long>(f.count), shown(f.state).c_str(),
                    shown(device).c_str());
        if (!r.reason.empty())
            std::printf("%-10s %s%s\n", "", shown(r.reason).c_str(),
                        r.errors != 0 ? (", " + std::to_string(r.errors) + " I/O errors").c_str()
                                      : "");
        if (f.closed_us)
            std::printf("%-10s closed %s: %s\n", "", format_time(*f.closed_us, cli.utc).c_str(),
                        shown(f.closed_how).c_str());
    }
    return 0;
}

}  // namespace tovactl
