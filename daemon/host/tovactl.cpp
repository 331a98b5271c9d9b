// tovactl.cpp: `tovactl`, which answers what tovad is doing and what happened to which disk,
// from the pid file's lock and the journal, and what tovad would do with an event.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tova_agents.h"
#include "tova_journal.h"
#include "tova_trusted_dir.h"
#include "tova_pool.h"
#include "tova_pool_load.h"
#include "tovad_escape.h"
#include "tovad_event_parse.h"
#include "tovad_exec.h"
#include "tovad_options.h"
#include "tovad_record.h"
#include "tovad_scripts.h"
#include "tovad_util.h"

#ifndef TOVA_VERSION
// The fallback used when the build does not define TOVA_VERSION.
#define TOVA_VERSION "0"
#endif

namespace
{

using json = nlohmann::ordered_json;

// How many records events and scripts show when -n is not given.
constexpr int kDefaultLines = 10;
// The pause between two follow steps. It is also how long a new record can take to appear.
constexpr auto kFollowPause = std::chrono::milliseconds(250);
// Rows read per query while following. A full page means more may wait, so the step reads again.
constexpr int kFollowPage = 1000;
// The daemon writes no JSON nested deeper than tovad::kMaxDepth levels; the margin keeps any
// file it wrote readable, and the bound keeps copying and printing a value from recursing
// without end on a file edited by hand.
constexpr int kMaxJsonDepth = 4 * tovad::kMaxDepth;

// Everything parse gathered from the command line. The commands only read it.
struct Cli {
    std::string journal = tovad::kDefaultJournal;
    std::string pid_file = tovad::kDefaultPidFile;
    std::string script_dir = tovad::kDefaultScriptDir;
    std::string pool_dir = tovad::kDefaultPoolDir;
    bool json = false;
    bool utc = false;
    bool follow = false;
    bool failed = false;
    bool all = false;
    int lines = kDefaultLines;
    // Set only when --since or --until was given, in microseconds since the epoch.
    std::optional<int64_t> since_us, until_us;
    std::string class_prefix, source;
    std::string output;  // metrics: the file to replace
    std::string command;
    std::vector<std::string> args;
    // parse checks each letter here against those the command allows. -J, -p, --json and --utc are
    // never added, so they go with every command.
    std::string seen;  // the command options given, by their short letter
};

// Letters such as 'A', 'C', 'O', 'S', 'U', 'X', 'j', 'o' and 'u' are missing from the short option
// string in parse. Those options can therefore only be given by their long names.
constexpr option kLongOptions[] = {
    {"all", no_argument, nullptr, 'A'},
    {"class", required_argument, nullptr, 'C'},
    {"failed", no_argument, nullptr, 'X'},
    {"follow", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"journal", required_argument, nullptr, 'J'},
    {"json", no_argument, nullptr, 'j'},
    {"lines", required_argument, nullptr, 'n'},
    {"output", required_argument, nullptr, 'o'},
    {"pid-file", required_argument, nullptr, 'p'},
    {"pool-dir", required_argument, nullptr, 'c'},
    {"script-dir", required_argument, nullptr, 'd'},
    {"since", required_argument, nullptr, 'S'},
    {"source", required_argument, nullptr, 'O'},
    {"until", required_argument, nullptr, 'U'},
    {"utc", no_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// Each %s and %d below takes its default in the order of the arguments at the end.
void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: tovactl [-J JOURNAL] [-p PIDFILE] [--json] [--utc] COMMAND [ARGS]\n"
                 "Shows what tovad is doing and what it did, from its pid file and journal.\n"
                 "\n"
                 "Commands:\n"
                 "  status                     is tovad running; its pools, scripts and counters\n"
                 "  metrics [--output FILE]    the same, and faults by pool, for Prometheus\n"
                 "  events [-n N] [--since TIME] [--until TIME] [--class PREFIX]\n"
                 "         [--source udev|socket|catch-up] [-f]\n"
                 "                             the newest journaled events (default 10)\n"
                 "  scripts [-n N] [--failed]  the newest script runs\n"
                 "  show [RUN:]EID             one event: payload, script runs, routing\n"
                 "  faults [--all]             open faults (with --all the closed ones too)\n"
                 "  repair GUID|DEVID          close the open faults of a vdev or device\n"
                 "  explain [-d DIR] [-c DIR] CLASS [SUBCLASS] [NAME=VALUE ...]\n"
                 "                             what tovad would do with that event\n"
                 "\n"
                 "Options:\n"
                 "      --all              faults: the closed ones too\n"
                 "  -c, --pool-dir=DIR     pool configurations for explain (default %s)\n"
                 "      --class=PREFIX     only events whose class begins with PREFIX\n"
                 "  -d, --script-dir=DIR   event scripts for explain (default %s)\n"
                 "      --failed           only script runs that did not exit 0\n"
                 "  -f, --follow           keep printing events, and script runs, as they are\n"
                 "                         journaled\n"
                 "  -h, --help             show this help and exit\n"
                 "  -J, --journal=FILE     the journal (default %s)\n"
                 "      --json             JSON Lines: one object per record\n"
                 "  -n, --lines=N          how many records (default %d)\n"
                 "      --output=FILE      metrics: replace FILE (0644) rather than print\n"
                 "  -p, --pid-file=FILE    tovad's pid file (default %s)\n"
                 "      --since=TIME       events at or after TIME\n"
                 "      --source=SOURCE    only events from udev or from the socket\n"
                 "      --until=TIME       events before TIME\n"
                 "      --utc              times in UTC rather than local time\n"
                 "  -V, --version          show the version and exit\n"
                 "\n"
                 "TIME: YYYY-MM-DD [HH:MM[:SS]], today, yesterday, -N[smhd] (ago), @SECONDS.\n",
                 tovad::kDefaultPoolDir, tovad::kDefaultScriptDir, tovad::kDefaultJournal,
                 kDefaultLines, tovad::kDefaultPidFile);
}

[[noreturn]] void fail(const std::string &message)
{
    // Exit status 1 means the command could not do its work.
    std::fprintf(stderr, "tovactl: %s\n", message.c_str());
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string &message)
{
    // Exit status 2 means the command line was wrong.
    std::fprintf(stderr, "tovactl: %s\nTry 'tovactl --help' for more information.\n",
                 message.c_str());
    std::exit(2);
}

// ---- Times ----

int64_t now_us()
{
    // Wall-clock microseconds since the epoch, the unit every time in this file uses.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string format_time(int64_t us, bool utc)
{
    // Microseconds are dropped here, since the text shows whole seconds only.
    time_t secs = static_cast<time_t>(us / 1'000'000);
    tm t{};
    if (utc)
        gmtime_r(&secs, &t);
    else
        localtime_r(&secs, &t);
    char text[32];
    // The 19 characters of this format fit easily in 32.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

// JSON carries one unambiguous form whatever --utc says.
std::string iso_utc(int64_t us)
{
    // Always UTC, whatever --utc says, so that JSON consumers never need the host's zone.
    time_t secs = static_cast<time_t>(us / 1'000'000);
    tm t{};
    gmtime_r(&secs, &t);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    // The remainder gives the microseconds, appended after the seconds. Example: 5000123 µs ends
    // in ":05.000123Z".
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(us % 1'000'000));
    return text;
}

std::optional<int64_t> parse_time(std::string_view text, bool utc)
{
    std::string s(text);
    int64_t now = now_us();
    // The "-N[smhd]" form needs at least a sign, one digit and a unit. Example: "-90m" is now
    // minus 90 × 60 × 1'000'000 µs.
    if (s.size() >= 3 && s[0] == '-') {
        long long n = 0;
        auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size() - 1, n);
        // from_chars reads the text between '-' and the unit, and it would accept a second '-'.
        // The n < 0 test turns away "--5m".
        if (ec != std::errc() || end != s.data() + s.size() - 1 || n < 0)
            return std::nullopt;
        int64_t unit = 0;
        switch (s.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return std::nullopt;
        }
        return now - static_cast<int64_t>(n) * unit * 1'000'000;
    }
    // "@N" is seconds since the epoch. from_chars also lets a negative N through.
    if (!s.empty() && s[0] == '@') {
        long long n = 0;
        auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return static_cast<int64_t>(n) * 1'000'000;
    }
    tm t{};
    // Midnight in the chosen zone. For "yesterday", a tm_mday of 0 is normalized by mktime or
    // timegm into the last day of the previous month.
    if (s == "today" || s == "yesterday") {
        time_t secs = static_cast<time_t>(now / 1'000'000);
        utc ? gmtime_r(&secs, &t) : localtime_r(&secs, &t);
        t.tm_hour = t.tm_min = t.tm_sec = 0;
        if (s == "yesterday")
            t.tm_mday -= 1;
    } else {
        // Putting a space in place of 'T' lets the ISO form with 'T' between date and time match
        // the same formats.
        std::replace(s.begin(), s.end(), 'T', ' ');
        const char *end = nullptr;
        // The longest format is tried first. Each must consume the whole text, so trailing text of
        // any kind is refused. tm is cleared before each try because strptime may fill part of it
        // and then fail.
        for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
            t = tm{};
            end = strptime(s.c_str(), format, &t);
            if (end != nullptr && *end == '\0')
                break;
            end = nullptr;
        }
        if (end == nullptr)
            return std::nullopt;
    }
    // -1 lets mktime work out daylight saving for local time. timegm ignores the field.
    t.tm_isdst = -1;
    time_t secs = utc ? timegm(&t) : mktime(&t);
    return static_cast<int64_t>(secs) * 1'000'000;
}

// Units change at 1000 µs and at 10 s. Examples: 2500000 → "2500.0 ms", 12345678 → "12.3 s".
std::string duration_text(int64_t us)
{
    char text[32];
    if (us < 1000)
        std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(us));
    else if (us < 10'000'000)
        std::snprintf(text, sizeof text, "%.1f ms", us / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1f s", us / 1e6);
    return text;
}

// ---- Output helpers ----

void print_json(const json &object)
{
    // Compact, one object per line. Invalid UTF-8 from the journal is replaced rather than thrown
    // as an exception.
    std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace);
    std::printf("%s\n", line.c_str());
}

// What the journal holds as JSON; text that is not JSON, or is nested deeper than any daemon
// writes, comes back as a string of the text itself, which every output can show.
json parse_or_text(const std::string &text)
{
    // The parser keeps its own stack on the heap; the callback stops it building deeper values.
    bool too_deep = false;
    // Returning false discards the value being built. Once one level is too deep, the flag stays
    // set and everything after it is discarded too.
    json::parser_callback_t bounded = [&too_deep](int depth, json::parse_event_t, json &) {
        too_deep = too_deep || depth > kMaxJsonDepth;
        return !too_deep;
    };
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    json value = json::parse(text, bounded, false);
    return value.is_discarded() || too_deep ? json(text) : value;
}

// Text from the journal, a script directory or a pool file as it may go into a line on a
// terminal: control characters and the like escaped as the daemon's log escapes them.
std::string shown(std::string_view text)
{
    return std::string(tovad::log_escape(text).view());
}

// Cut to `width`, then escaped: an escape is never cut in two.
std::string cut(std::string text, size_t width)
{
    // Width counts bytes before escaping, so the escaped result can be wider than `width`.
    // Example: "abcdef" cut to 4 is "abc~".
    if (text.size() > width)
        text = text.substr(0, width - 1) + "~";
    return shown(text);
}

// `code` means the exit status or the signal number, depending on the outcome. Any other outcome
// shows its reason when the reason is non-empty.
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

// `out` lets a caller put its own fields first. ordered_json keeps insertion order, so those
// fields lead the printed line.
json script_json(const journal_script_record &r, json out = json::object())
{
    out["script"] = r.script;
    out["pid"] = r.pid;
    out["start"] = iso_utc(r.start_us);
    out["start_us"] = r.start_us;
    out["duration_us"] = r.duration_us;
    out["outcome"] = r.outcome;
    out["code"] = r.code;
    // An empty reason prints as null, not as "".
    out["reason"] = r.reason.empty() ? json(nullptr) : json(r.reason);
    return out;
}

// A script run with the event it ran for, after what `out` holds already.
json script_row_json(const journal_script_row &row, json out = json::object())
{
    out["run"] = row.run;
    out["eid"] = row.eid;
    out["class"] = row.event_class;
    return script_json(row.record, std::move(out));
}

// The fields of journal_route_record carried over as they are, and it is cmd_show that prints
// these.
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
    // The "type" field tells event lines from the script lines that share the follow stream.
    // Counts are left out because they are not final yet.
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

// ---- The daemon ----

struct DaemonState {
    bool running = false;
    int pid = 0;
};

// The pid file is locked for as long as the daemon runs; a file nobody holds is stale.
DaemonState probe_daemon(const std::string &pid_file)
{
    DaemonState state;
    // With O_NOFOLLOW, a symbolic link at the pid file's path fails to open and reads as not
    // running.
    tovad::unique_fd fd(::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return state;
    // If a shared lock can be taken, nobody holds a conflicting one, so the file is stale. The
    // lock is dropped again at once.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return state;
    }
    // Only EWOULDBLOCK means another process holds the lock. Any other error reads as not running.
    if (errno != EWOULDBLOCK)
        return state;
    state.running = true;
    char text[32] = {};
    // The pid is read from the start of the file. from_chars stops at the first non-digit, and a
    // file without digits leaves pid 0.
    ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    if (n > 0)
        std::from_chars(text, text + n, state.pid);
    return state;
}

// For the commands that cannot do without the journal: exits with the journal's error when it
// cannot be opened.
journal_db open_journal(const Cli &cli)
{
    std::string error;
    journal_db db = journal_open_read(cli.journal, error);
    if (!db)
        fail(error);
    return db;
}

// What status and metrics report: the pid file's lock, the journal's last run and its open faults.
struct Status {
    DaemonState daemon;
    std::optional<journal_run_row> run;
    std::string journal_problem;  // why the journal or its last run could not be read
    std::optional<std::vector<journal_fault_row>> faults;  // absent when they could not be read
    std::string faults_problem;
    bool current = false;  // the last run is the running daemon's
};

// Never exits. Each problem is kept as text, so status and metrics can still report what the pid
// file says.
Status read_status(const Cli &cli)
{
    Status st;
    st.daemon = probe_daemon(cli.pid_file);
    // On failure, journal_open_read writes its reason straight into journal_problem.
    journal_db db = journal_open_read(cli.journal, st.journal_problem);
    if (!db)
        return st;
    std::string error;
    st.run = journal_last_run(db.get(), error);
    if (!error.empty())
        st.journal_problem = error;
    std::vector<journal_fault_row> faults;
    std::string faults_error;
    if (journal_faults(db.get(), false, faults, faults_error))
        st.faults = std::move(faults);
    else
        st.faults_problem = faults_error;
    // A journal run belongs to the running daemon only when the pids agree and it has not stopped.
    st.current =
        st.run && st.daemon.running && st.run->pid == st.daemon.pid && !st.run->stopped_us;
    return st;
}

// One counter of a run's counters (JSON from the journal, so any shape): 0 where it is missing.
// A string member of what the journal holds, or "?": the file may have been edited by hand.
std::string member_text(const json &object, const char *key)
{
    // A value that is not an object, a missing key or a non-string member all give "?".
    auto it = object.is_object() ? object.find(key) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : "?";
}

// Example: {"events", "udev"} reads counters["events"]["udev"]. A missing key, a step that is not
// an object, or a value that is not an unsigned integer (negative, fractional or text) all give 0.
unsigned long long counter(const json &counters, std::initializer_list<const char *> path)
{
    const json *value = &counters;
    for (const char *key : path) {
        if (!value->is_object())
            return 0;
        auto it = value->find(key);
        if (it == value->end())
            return 0;
        value = &*it;
    }
    return value->is_number_unsigned() ? value->get<unsigned long long>() : 0;
}

// The pools, scripts and refused scripts of a run, as status shows them.
void print_run_lists(const journal_run_row &run)
{
    // Each list is parsed on its own, so one damaged list does not hide the others.
    json pools = parse_or_text(run.pools);
    json scripts = parse_or_text(run.scripts);
    json refused = parse_or_text(run.refused);
    if (pools.is_array())
        std::printf("pools: %zu\n", pools.size());
    else
        std::printf("pools: unreadable in the journal\n");
    if (pools.is_array())
        for (const auto &pool : pools)
            std::printf("  %-20s guid %-20llu %llu leaves\n", shown(member_text(pool, "name")).c_str(),
                        counter(pool, {"guid"}), counter(pool, {"leaves"}));
    // Returns the length as text, or "unreadable" when the journal did not hold an array.
    auto count = [](const json &list) {
        return list.is_array() ? std::to_string(list.size()) : std::string("unreadable");
    };
    std::printf("scripts: %s, refused %s\n", count(scripts).c_str(), count(refused).c_str());
    if (scripts.is_array())
        for (const auto &name : scripts)
            std::printf("  %s\n", name.is_string() ? shown(name.get<std::string>()).c_str() : "?");
    if (refused.is_array())
        for (const auto &r : refused)
            std::printf("  refused %s: %s\n", shown(member_text(r, "name")).c_str(),
                        shown(member_text(r, "reason")).c_str());
}

// ---- Commands ----

int cmd_status(const Cli &cli)
{
    Status st = read_status(cli);
    const DaemonState &daemon = st.daemon;
    const std::optional<journal_run_row> &run = st.run;
    const std::string &journal_problem = st.journal_problem;
    bool current = st.current;

    // One object. last_run is null when the journal holds no run or could not be read.
    if (cli.json) {
        json out;
        out["running"] = daemon.running;
        // The pid is null unless a daemon holds the lock, and so is read from the file.
        out["pid"] = daemon.running ? json(daemon.pid) : json(nullptr);
        out["journal"] = cli.journal;
        out["journal_error"] = journal_problem.empty() ? json(nullptr) : json(journal_problem);
        out["open_faults"] = st.faults ? json(st.faults->size()) : json(nullptr);
        if (run) {
            json r;
            r["current"] = current;
            r["run"] = run->id;
            r["pid"] = run->pid;
            r["version"] = run->version;
            r["started"] = iso_utc(run->started_us);
            r["started_us"] = run->started_us;
            r["stopped"] = run->stopped_us ? json(iso_utc(*run->stopped_us)) : json(nullptr);
            r["monitor"] = run->monitor;
            r["pools"] = parse_or_text(run->pools);
            r["scripts"] = parse_or_text(run->scripts);
            r["refused"] = parse_or_text(run->refused);
            r["counters"] = parse_or_text(run->counters);
            out["last_run"] = std::move(r);
        } else {
            out["last_run"] = nullptr;
        }
        print_json(out);
        return 0;
    }

    if (daemon.running)
        std::printf("tovad: running, pid %d\n", daemon.pid);
    else
        std::printf("tovad: not running (no daemon holds %s)\n", shown(cli.pid_file).c_str());
    std::printf("journal: %s\n", shown(cli.journal).c_str());
    if (!run) {
        if (!journal_problem.empty())
            std::printf("  %s\n", shown(journal_problem).c_str());
        else
            std::printf("  no run recorded\n");
        return 0;
    }
    // Tells a daemon that writes another journal (or has another pid) apart from no daemon at all.
    if (daemon.running && !current)
        std::printf("  the running daemon does not write this journal; its last run:\n");
    else if (!daemon.running)
        std::printf("  what the journal knows of the last run:\n");
    std::printf("run %lld: pid %d, version %s, started %s", static_cast<long long>(run->id),
                run->pid, shown(run->version).c_str(),
                format_time(run->started_us, cli.utc).c_str());
    // Having no stop time while not current covers both a run that ended without a clean stop and
    // a daemon writing elsewhere.
    if (run->stopped_us)
        std::printf(", stopped %s\n", format_time(*run->stopped_us, cli.utc).c_str());
    else
        std::printf(current ? "\n" : ", ended without stopping cleanly\n");
    std::printf("disk monitor: %s\n", run->monitor ? "running" : "not running");
    print_run_lists(*run);

    if (st.faults)
        std::printf("open faults: %zu\n", st.faults->size());
    else
        std::printf("open faults: ? (%s)\n", shown(st.faults_problem).c_str());
    // Counters are read last. When they are unreadable, everything above has already been printed.
    json c = parse_or_text(run->counters);
    if (!c.is_object()) {
        std::printf("counters: unreadable in the journal\n");
        return 0;
    }
    // A shorthand for two-level counters such as events.udev or scripts.failed.
    auto n = [&](const char *group, const char *key) { return counter(c, {group, key}); };
    std::printf("events: udev %llu, socket %llu, catch-up %llu; scripts missed for %llu; not "
                "journaled %llu\n",
                n("events", "udev"), n("events", "socket"), n("events", "catch-up"),
                counter(c, {"missed"}), counter(c, {"not_journaled"}));
    std::printf("script runs: exit 0 %llu, failed %llu, signaled %llu, killed %llu,\n"
                "             lost %llu, refused %llu, not started %llu\n",
                n("scripts", "exited"), n("scripts", "failed"), n("scripts", "signaled"),
                n("scripts", "killed"), n("scripts", "lost"), n("scripts", "refused"),
                n("scripts", "not_started"));
    return 0;
}

// ---- Replacing a file in a directory that another user owns ----
//
// node_exporter's textfile directory belongs to its own user, who can rename, remove or plant
// any name in it at any moment.  So the directory is reached through links no one else could
// have made (tova::walk_dir), checked on its descriptor, and everything after goes through
// that descriptor: a fresh name created with O_EXCL|O_NOFOLLOW, written, fchmod'ed and synced
// through its own descriptor, then renamed over the file.  A link planted at either name is
// replaced, never followed.

// Why the walk to the output's directory must stop at `st`, or "" when it may go on: a link
// someone else owns could be repointed, a directory more than its owner may write could have
// the file swapped.  Whose the directory is does not matter: node_exporter's user may own it.
std::string output_dir_refusal(const struct stat &st, bool last, const std::string &dir)
{
    // A link is accepted only from root or from this user, because anyone else who owns it could
    // repoint it between checks.
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid == 0 || st.st_uid == ::geteuid())
            return {};
        return "a symbolic link owned by uid " + std::to_string(st.st_uid) +
               ", who could point it anywhere; give the directory itself";
    }
    // Write access for group or others is refused only on the last component, the directory that
    // will hold the file. Example: with both bits set, `who` reads "group and others".
    mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
    if (!last || writable == 0)
        return {};
    std::string who = writable == S_IWGRP   ? "group"
                      : writable == S_IWOTH ? "others"
                                            : "group and others";
    return "writable by " + who + ", so more than its owner could swap the file; make it " +
           "writable by its owner only (chmod go-w " + dir + ")";
}

// Writes `text` under a fresh name in `dirfd` and renames it over `name`.
bool replace_in(int dirfd, const std::string &name, std::string_view text, std::string &error)
{
    // Each of 8 random bytes picks one of these 36 characters for the name.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string temp;
    tovad::unique_fd fd;
    // Hidden, and without the collector's .prom suffix, so that no scrape reads it half-written.
    for (int attempt = 0; attempt < 100 && !fd; attempt++) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            error = std::string("getrandom: ") + std::strerror(errno);
            return false;
        }
        temp = "." + name + ".";
        for (unsigned char r : random)
            temp += kLetters[r % (sizeof kLetters - 1)];
        // O_EXCL and O_NOFOLLOW never open an existing file or follow a planted link. Mode 0600
        // keeps the file private until it is complete.
        fd.reset(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        error = "cannot create a file beside " + name + ": " + std::strerror(errno);
        return false;
    }
    const char *step = nullptr;
    // Loops until every byte is written. A write that returns 0 or fails ends the loop with `step`
    // set.
    for (size_t done = 0; step == nullptr && done < text.size();) {
        ssize_t n = tovad::retry_eintr(
            [&] { return ::write(fd.get(), text.data() + done, text.size() - done); });
        if (n <= 0)
            step = "write";
        else
            done += static_cast<size_t>(n);
    }
    // fchmod on the descriptor sets exactly 0644 whatever the umask, which would mask open's mode.
    if (step == nullptr && ::fchmod(fd.get(), 0644) != 0)
        step = "fchmod";
    // The data reaches disk before the rename, so the name never points at a file whose contents a
    // crash could lose.
    if (step == nullptr && ::fsync(fd.get()) != 0)
        step = "fsync";
    // renameat replaces whatever sits at `name`, a planted symbolic link included, without
    // following it.
    if (step == nullptr && ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0)
        step = "rename";
    // The message is built before unlinkat, so strerror still reports the errno of the step that
    // failed.
    if (step != nullptr) {
        error = std::string("cannot write ") + name + " (" + step + "): " + std::strerror(errno);
        ::unlinkat(dirfd, temp.c_str(), 0);
        return false;
    }
    ::fsync(dirfd);  // the rename itself survives a crash
    return true;
}

// Replaces `path` with `text` whole, so that a reader sees the old file or the new one.
bool replace_file(const std::string &path, std::string_view text, std::string &error)
{
    std::filesystem::path file(path);
    std::string name = file.filename();
    std::error_code ec;
    // A bare file name resolves against the current directory. Example: "tova.prom" writes into
    // the working directory.
    std::string dir = std::filesystem::absolute(file, ec).parent_path().string();
    if (ec) {
        error = "cannot find " + path + ": " + ec.message();
        return false;
    }
    // walk_dir asks output_dir_refusal about each step of the path. A non-empty answer stops it.
    tova::trusted_dir walk = tova::walk_dir(dir, [&dir](const struct stat &st, bool last) {
        return output_dir_refusal(st, last, dir);
    });
    // A refusal comes first. An empty descriptor without a refusal means the walk could not open a
    // directory.
    if (!walk.unsafe.empty()) {
        error = "will not write " + path + ": " + walk.unsafe;
        return false;
    }
    if (!walk.fd) {
        error = "cannot open directory " + walk.where + ": " + std::strerror(walk.error);
        return false;
    }
    return replace_in(walk.fd.get(), name, text, error);
}

// Prometheus's text exposition format: label values escape backslash, quote and newline.
std::string label_value(std::string_view text)
{
    // Example: a"b\c becomes a\"b\\c, and a newline becomes the two characters \n.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Script outcomes as the journal counts them, and as the metrics name them.
constexpr std::pair<const char *, const char *> kScriptOutcomes[] = {
    {"exited", "ok"},   {"failed", "failed"}, {"signaled", "signaled"},     {"killed", "killed"},
    {"lost", "lost"},   {"refused", "refused"}, {"not_started", "not_started"},
};

// For node_exporter's textfile collector.  The output is made whole before any of it is written,
// and ends with tova_journal_readable: when the journal cannot be read it still says what the
// pid file says, then fails, because a stale file that goes on saying "up" is worse than one
// that says the journal is gone.  Any other failure leaves the --output file as it was.
int cmd_metrics(const Cli &cli)
{
    Status st = read_status(cli);
    // The journal's own problem takes precedence, and a faults problem is reported only when the
    // journal itself was read.
    std::string problem = st.journal_problem.empty() ? st.faults_problem : st.journal_problem;
    bool readable = problem.empty();
    std::string out;
    // `family` writes the HELP and TYPE lines. `sample` writes the name, labels in braces if there
    // are any, and the value.
    auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    };
    auto sample = [&](std::string_view name, std::string_view labels, std::string_view value) {
        out.append(name).append(labels.empty() ? "" : "{").append(labels);
        out.append(labels.empty() ? "" : "}").append(" ").append(value).append("\n");
    };
    auto number = [](unsigned long long n) { return std::to_string(n); };

    family("tova_up", "gauge", "Whether tovad runs (holds the lock on its pid file).");
    sample("tova_up", "", st.daemon.running ? "1" : "0");
    family("tova_disk_monitor_up", "gauge",
           "Whether the running tovad watches udev for disk events (0 when no daemon runs or "
           "it does not write this journal).");
    // current is true only with a run, so st.run is never dereferenced without one.
    sample("tova_disk_monitor_up", "", st.current && st.run->monitor ? "1" : "0");

    if (readable && st.run) {
        const journal_run_row &run = *st.run;
        char start[32];
        // Microseconds are split into seconds and a fraction of exactly six digits. Example:
        // 5000123 µs becomes "5.000123".
        std::snprintf(start, sizeof start, "%lld.%06lld",
                      static_cast<long long>(run.started_us / 1'000'000),
                      static_cast<long long>(run.started_us % 1'000'000));
        family("tova_run_start_time_seconds", "gauge",
               "Start of tovad's last run in the journal, in seconds since the epoch; the "
               "counters below count from there.");
        sample("tova_run_start_time_seconds", "", start);

        json c = parse_or_text(run.counters);
        family("tova_events_total", "counter", "Events tovad took, by source.");
        for (const char *source : {"udev", "socket", "catch-up"})
            sample("tova_events_total", std::string("source=\"") + source + "\"",
                   number(counter(c, {"events", source})));
        family("tova_events_scripts_missed_total", "counter",
               "Disk events whose scripts were not run because too many were waiting.");
        sample("tova_events_scripts_missed_total", "", number(counter(c, {"missed"})));
        family("tova_events_not_journaled_total", "counter",
               "Records the journal could not take.");
        sample("tova_events_not_journaled_total", "", number(counter(c, {"not_journaled"})));
        family("tova_script_runs_total", "counter",
               "Event script runs, by outcome: ok (exit 0), failed (another exit status), "
               "signaled, killed (hung), lost, refused, not_started.");
        // Journal keys are mapped to label values. Example: the "exited" counter is given as
        // outcome="ok".
        for (auto [key, outcome] : kScriptOutcomes)
            sample("tova_script_runs_total", std::string("outcome=\"") + outcome + "\"",
                   number(counter(c, {"scripts", key})));
    }

    if (readable) {
        // Every pool of the last run appears, with 0 when it has no fault, so that an alert on
        // a pool's series sees it fall back.
        std::map<std::string, unsigned long long> by_pool;
        // Without a run, only pools that have faults appear.
        json pools = st.run ? parse_or_text(st.run->pools) : json::array();
        if (pools.is_array())
            for (const auto &pool : pools)
                if (pool.is_object() && pool.contains("name") && pool["name"].is_string())
                    by_pool.emplace(pool["name"].get<std::string>(), 0);
        // A fault with no pool name is counted under its pool guid in decimal.
        for (const auto &f : *st.faults)
            by_pool[f.record.pool.empty() ? std::to_string(f.record.pool_guid) : f.record.pool]++;
        family("tova_open_faults", "gauge", "Pool devices with an open or retired fault, by pool.");
        for (const auto &[pool, count] : by_pool)
            sample("tova_open_faults", "pool=\"" + label_value(pool) + "\"", number(count));

        // The write-ahead log is part of what the journal takes on disk.
        unsigned long long size = 0;
        // A file that does not exist, such as a missing -wal, adds 0.
        for (const std::string &path : {cli.journal, cli.journal + "-wal"}) {
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0)
                size += static_cast<unsigned long long>(info.st_size);
        }
        family("tova_journal_size_bytes", "gauge",
               "Size of the journal and its write-ahead log, in bytes.");
        sample("tova_journal_size_bytes", "", number(size));
    }

    family("tova_journal_readable", "gauge",
           "Whether tovactl could read the journal; without it only tova_up and "
           "tova_disk_monitor_up are given.");
    sample("tova_journal_readable", "", readable ? "1" : "0");

    // The whole text is built before this point, so a failed write leaves the old file untouched.
    if (!cli.output.empty()) {
        std::string error;
        if (!replace_file(cli.output, out, error))
            fail(error + "; " + cli.output + " left as it was");
    } else if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
               std::fflush(stdout) != 0) {
        fail(std::string("cannot write the metrics: ") + std::strerror(errno));
    }
    // The metrics were written anyway. The exit status of 1 comes after them so that a cron job
    // still sees the failure.
    if (!readable)
        fail(problem + (cli.output.empty() ? "" : "; " + cli.output + " says so"));
    return 0;
}

std::string event_what(const journal_event_row &e)
{
    // Example: "class/subclass", or the class alone when there is no subclass.
    return e.event_class + (e.subclass.empty() ? "" : "/" + e.subclass);
}

void print_event_line(const journal_event_row &e, bool utc)
{
    // "-" for no runs, "3 ok", or "3, 1 failed".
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

// Declared here because cmd_events hands --follow to it before its definition.
int follow_events(const Cli &cli, const journal_event_filter &filter);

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
    // A separator line is printed when the run changes between two consecutive rows, never before
    // the first one.
    int64_t last_run = 0;
    for (const auto &e : rows) {
        if (cli.json) {
            print_json(event_json(e));
        } else {
            if (last_run != 0 && e.run != last_run)
                std::printf("-- run %lld --\n", static_cast<long long>(e.run));
            print_event_line(e, cli.utc);
        }
        last_run = e.run;
    }
    return 0;
}

// ---- Following ----
//
// Scripts end after their event is journaled, so a follower prints no counts: each event when
// it is journaled, and each script run as a line of its own when that is.  Every step reads
// one snapshot, events before script runs, so an event comes before the runs of its scripts,
// and pages through all that is new, however much came since the last step.

volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag. The follow loop checks it after each pause.
extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
}

using FileId = std::pair<dev_t, ino_t>;

// Device and inode tell a file replaced at the same path apart from the one that was opened.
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
    // Makes "is gone" print once per disappearance rather than at every step.
    bool said_gone = false;
    // The last error reported for a replacement file. The same error is not printed again at every
    // step.
    std::string said_unreadable;
};

// Opens the journal and notes which file that was; one replaced meanwhile is opened again.
bool follow_open(const std::string &path, Follow &f, std::string &error)
{
    // The file's identity must be the same before and after the open. A change means it was
    // replaced meanwhile, and the open is tried again, up to three times.
    for (int attempt = 0; attempt < 3; attempt++) {
        auto before = file_identity(path);
        journal_db db = journal_open_read(path, error);
        if (!db)
            return false;
        auto after = file_identity(path);
        // `before &&` keeps a path that did not exist before the open from matching.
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
        if (f.last_run != 0 && e.run != f.last_run)
            std::printf("-- run %lld --\n", static_cast<long long>(e.run));
        std::printf("%-19s %6llu %-6s %s\n", format_time(e.time_us, cli.utc).c_str(),
                    static_cast<unsigned long long>(e.eid), shown(e.source).c_str(),
                    shown(event_what(e)).c_str());
    }
    // The run is recorded even in JSON mode, so switching output changes nothing about separators.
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
    // Per the section note above, every query in this step reads one snapshot, held while
    // `snapshot` lives.
    journal_snapshot snapshot(db);
    journal_follow_mark end;
    // `end` holds the highest event and script ids in this snapshot.
    if (!journal_follow_end(db, end, error))
        return false;
    // The first step starts from the first of the newest `lines` matches, so they and their script
    // runs are printed. With no match, the mark jumps to the end and only new records follow.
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
        // Each page starts after the last event printed.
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
    // Both absent also counts as unchanged, so nothing is said twice.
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
    // When anything from the old file was printed, a value that matches no run makes the new
    // file's first event get a run separator.
    next.last_run = f.last_run != 0 ? -1 : 0;  // the new file's first run is marked
    // The fresh Follow also clears the mark and the said flags, so the new file is read from its
    // start.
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
    // A failure in the first step is fatal, since nothing has been followed yet.
    if (!follow_step(cli, filter, f, true, error))
        fail(error);
    // Flushing lets a reader at the other end of a pipe see the first listing at once.
    std::fflush(stdout);

    // The handlers go in only after the first step, so until then SIGINT and SIGTERM end the
    // process at once.
    struct sigaction sa {
    };
    sa.sa_handler = on_interrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    while (g_interrupted == 0) {
        std::this_thread::sleep_for(kFollowPause);
        // The check runs before the step, so a step never reads a file that has just been moved
        // away.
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

int cmd_scripts(const Cli &cli)
{
    journal_db db = open_journal(cli);
    std::vector<journal_script_row> rows;
    std::string error;
    // `failed` limits the rows to runs that did not exit 0.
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

std::string guid_text(uint64_t guid)
{
    return std::to_string(guid);
}

int cmd_show(const Cli &cli)
{
    if (cli.args.size() != 1)
        usage_error("show takes one event id: EID or RUN:EID");
    std::string_view arg = cli.args[0];
    long long run = 0;
    unsigned long long eid = 0;
    auto colon = arg.find(':');
    // Accepts only text that is all digits and not empty. The parsed type follows `out`, long long
    // for run and unsigned for eid.
    auto number = [&](std::string_view text, auto &out) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        return ec == std::errc() && end == text.data() + text.size() && !text.empty();
    };
    // Example: "3:17" is run 3, event 17. "17" leaves run 0. "0:17" and "-3:17" fail the run > 0
    // test.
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
    // An event found with no scripts or no route is not an error: the list stays empty and the
    // route stays absent.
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
        // Strings are shown as they are, and every other value as compact JSON.
        for (auto &[key, value] : payload.items()) {
            std::string text = value.is_string()
                                   ? value.get<std::string>()
                                   : value.dump(-1, ' ', false, json::error_handler_t::replace);
            std::printf("  payload %s = %s\n", shown(key).c_str(), shown(text).c_str());
        }
    } else {
        std::printf("  payload:  unreadable in the journal: %s\n", shown(event->payload).c_str());
    }
    if (route) {
        std::printf("  agents:   %s", shown(route->targets).c_str());
        // The class is shown only when routing renamed it.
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
            json out;
            out["pool"] = r.pool;
            out["pool_guid"] = r.pool_guid;
            out["vdev_guid"] = r.vdev_guid;
            out["devid"] = r.devid;
            out["path"] = r.path;
            out["class"] = r.event_class;
            out["since"] = iso_utc(f.first_us);
            out["since_us"] = f.first_us;
            out["last"] = iso_utc(r.time_us);
            out["last_us"] = r.time_us;
            out["count"] = f.count;
            out["state"] = f.state;
            out["closed"] = f.closed_us ? json(iso_utc(*f.closed_us)) : json(nullptr);
            out["closed_how"] = f.closed_how.empty() ? json(nullptr) : json(f.closed_how);
            print_json(out);
            continue;
        }
        std::string device = r.devid.empty() ? r.path : r.devid;
        if (!r.path.empty() && !r.devid.empty())
            device += " " + r.path;
        std::printf("%-10s %-20s %-19s %5lld %-8s %s\n", cut(r.pool, 10).c_str(),
                    guid_text(r.vdev_guid).c_str(), format_time(f.first_us, cli.utc).c_str(),
                    static_cast<long long>(f.count), shown(f.state).c_str(),
                    shown(device).c_str());
        if (f.closed_us)
            std::printf("%-10s closed %s: %s\n", "", format_time(*f.closed_us, cli.utc).c_str(),
                        shown(f.closed_how).c_str());
    }
    return 0;
}

// The only command that writes: it closes faults in the journal and says so in the log.
int cmd_repair(const Cli &cli)
{
    // An empty argument is refused, since it names no vdev or device.
    if (cli.args.size() != 1 || cli.args[0].empty())
        usage_error("repair takes one vdev guid or devid");
    std::string error;
    // The number of faults closed, or a negative number with `error` set.
    int closed = journal_repair(cli.journal, cli.args[0], now_us(), error);
    if (closed < 0)
        fail(error);
    // Zero closed is a failure, so a mistyped guid does not pass for a repair.
    if (closed == 0)
        fail("no open fault of " + cli.args[0] + " in " + cli.journal + " (see tovactl faults)");
    // Syslog is written only after the journal closed at least one fault.
    openlog("tovactl", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "fault of %s closed: repaired", cli.args[0].c_str());
    closelog();
    if (cli.json)
        print_json({{"repaired", cli.args[0]}, {"faults", closed}});
    else
        std::printf("fault of %s closed: repaired (%d)\n", shown(cli.args[0]).c_str(), closed);
    return 0;
}

// The event as tova-event would send it from the same words.
std::string event_text(const std::vector<std::string> &args)
{
    std::vector<std::string_view> words(args.begin(), args.end());
    tovad::EventWords event = tovad::event_from_words(words);
    // Wrong words are a usage error (exit 2); an event that is wrong in itself is a failure (exit
    // 1).
    if (event.usage)
        usage_error(event.error);
    if (!event.error.empty())
        fail(event.error);
    return event.text;
}

struct pools_deleter {
    // Lets the unique_ptr in cmd_explain release the pool handle on every path out.
    void operator()(libtova_handle_t *handle) const noexcept { libtova_fini(handle); }
};

int cmd_explain(const Cli &cli)
{
    if (cli.args.empty())
        usage_error("explain needs an event class");
    tovad::Event event;
    std::string error;
    if (!tovad::event_parse(event_text(cli.args), event, error))
        fail("that event would be dropped: " + error);

    // The daemon's own scan, selection and routing, on the directories it would use.
    tovad::ScriptScan scan = tovad::scan_script_dir(cli.script_dir, ::geteuid());
    // An empty subclass is passed as a null pointer.
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    std::vector<std::string> runs;
    // A name is added as many times as tovad_exec_selects returns, so a count of 2 lists the
    // script twice.
    for (const auto &name : scan.names)
        for (int i = tovad_exec_selects(event.event_class.c_str(), subclass, name.c_str()); i > 0;
             i--)
            runs.push_back(name);
    std::vector<std::pair<std::string, std::string>> refused;
    // Each warning is "name: reason". Only refused scripts that this event would have selected are
    // kept. A line without ": " becomes the name, with an empty reason.
    for (const auto &line : scan.warnings) {
        size_t colon = line.find(": ");
        std::string name = line.substr(0, colon);
        if (tovad_exec_selects(event.event_class.c_str(), subclass, name.c_str()) > 0)
            refused.emplace_back(name, colon == std::string::npos ? "" : line.substr(colon + 2));
    }

    std::unique_ptr<libtova_handle_t, pools_deleter> pools(libtova_init());
    if (!pools)
        fail("out of memory");
    tova_pool_load_report report;
    // A failure here does not stop the command. rc is reported as an errno in the notes, and
    // routing runs on what was loaded.
    int rc = tova_pool_load_dir(pools.get(), cli.pool_dir.c_str(), &report);
    tova_agent_decision_t decision;
    tova_agent_decide(pools.get(), event.event_class.c_str(), event.subclass.c_str(),
                      event.payload.get(), &decision);
    tovad::LeafPlace leaf;
    // The leaf is looked up only for an event routed as a removal.
    if (decision.ad_mapped)
        leaf = tovad::find_leaf(pools.get(), decision.ad_pool_guid, decision.ad_vdev_guid);

    std::vector<std::string> notes;
    if (scan.error != 0)
        notes.push_back("cannot read script directory " + cli.script_dir + ": " +
                        std::strerror(scan.error));
    if (rc != 0)
        notes.push_back("cannot read pool directory " + cli.pool_dir + ": " + std::strerror(rc));
    for (const auto &e : report.errors)
        notes.push_back("pool file " + e.file + " skipped: " + e.reason);

    // The route targets as text, shown under agents in both the JSON and the text output.
    std::string targets = tovad::route_targets(decision.ad_routes);
    if (cli.json) {
        json out;
        out["class"] = event.event_class;
        out["subclass"] = event.subclass;
        out["payload"] = parse_or_text(event.payload_json);
        out["scripts"] = runs;
        json list = json::array();
        for (const auto &[name, why] : refused)
            list.push_back({{"name", name}, {"reason", why}});
        out["refused"] = std::move(list);
        out["agents"] = targets;
        out["agent_class"] = decision.ad_class;
        out["agent_subclass"] = decision.ad_subclass;
        out["mapped"] = decision.ad_mapped != 0;
        out["pool_guid"] = decision.ad_pool_guid;
        out["vdev_guid"] = decision.ad_vdev_guid;
        out["pool"] = leaf.pool.empty() ? json(nullptr) : json(leaf.pool);
        out["leaf_devid"] = leaf.devid.empty() ? json(nullptr) : json(leaf.devid);
        out["leaf_path"] = leaf.path.empty() ? json(nullptr) : json(leaf.path);
        out["notes"] = notes;
        print_json(out);
        return 0;
    }
    std::printf("event %s%s%s\n", shown(event.event_class).c_str(),
                event.subclass.empty() ? "" : "/", shown(event.subclass).c_str());
    if (runs.empty())
        std::printf("scripts: none would run (from %s)\n", shown(cli.script_dir).c_str());
    else
        std::printf("scripts that would run, in order (from %s):\n", shown(cli.script_dir).c_str());
    for (size_t i = 0; i < runs.size(); i++)
        std::printf("  %zu. %s\n", i + 1, shown(runs[i]).c_str());
    for (const auto &[name, why] : refused)
        std::printf("  refused %s: %s\n", shown(name).c_str(), shown(why).c_str());
    // No routes means no agent takes the event.
    if (decision.ad_routes == 0)
        std::printf("agents: dropped (no module takes %s)\n", shown(decision.ad_class).c_str());
    else
        std::printf("agents: %s, as %s%s%s\n", targets.c_str(), shown(decision.ad_class).c_str(),
                    decision.ad_subclass[0] != '\0' ? "/" : "",
                    shown(decision.ad_subclass).c_str());
    if (decision.ad_mapped) {
        // A vdev guid of 0 means no pool had a leaf for the device.
        if (decision.ad_vdev_guid == 0)
            std::printf("removal: no pool in %s has a leaf with this device; both guids 0\n",
                        shown(cli.pool_dir).c_str());
        else
            std::printf("removal: pool %s (pool_guid %s)\n  leaf vdev_guid %s%s%s%s%s\n",
                        leaf.pool.empty() ? "?" : shown(leaf.pool).c_str(),
                        guid_text(decision.ad_pool_guid).c_str(),
                        guid_text(decision.ad_vdev_guid).c_str(),
                        leaf.devid.empty() ? "" : "\n  devid ", shown(leaf.devid).c_str(),
                        leaf.path.empty() ? "" : "\n  path ", shown(leaf.path).c_str());
    }
    for (const auto &note : notes)
        std::printf("note: %s\n", shown(note).c_str());
    return 0;
}

int parse_count(const char *text, const char *what)
{
    int value = 0;
    const char *end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must be a number from 1 to 100,000,000; "10k" and "0" are refused.
    if (ec != std::errc() || ptr != end || value < 1 || value > 100'000'000)
        usage_error(std::string(what) + " wants a number from 1 to 100000000, not '" + text + "'");
    return value;
}

// Options are taken before and after the command; each command accepts its own.
Cli parse(int argc, char *argv[])
{
    Cli cli;
    std::vector<std::string> times;  // --since, --until: parsed once --utc is known
    // Kept as text until the loop ends, because --utc may come after them.
    std::optional<std::string> since, until;
    opterr = 0;
    // Setting optind to 1 makes getopt start scanning from argv[1].
    optind = 1;
    bool have_command = false;
    // '+' makes getopt return -1 at each non-option. The word is taken here and the loop goes on,
    // so options may follow the command. Example: "events -n 5 --json".
    while (optind < argc) {
        // '+': stop at the first word, so that the command and its arguments stay in order.
        int c = getopt_long(argc, argv, "+c:d:fhJ:n:p:V", kLongOptions, nullptr);
        if (c == -1) {
            if (!have_command) {
                // The first word that is not an option is the command. Every later one is an
                // argument.
                cli.command = argv[optind++];
                have_command = true;
            } else {
                cli.args.emplace_back(argv[optind++]);
            }
            continue;
        }
        switch (c) {
            case 'A':
                cli.all = true;
                cli.seen += 'A';
                break;
            case 'c':
                cli.pool_dir = optarg;
                cli.seen += 'c';
                break;
            case 'C':
                cli.class_prefix = optarg;
                cli.seen += 'C';
                break;
            case 'd':
                cli.script_dir = optarg;
                cli.seen += 'd';
                break;
            case 'f':
                cli.follow = true;
                cli.seen += 'f';
                break;
            case 'h':
                usage(stdout);
                std::exit(0);
            case 'J':
                cli.journal = optarg;
                break;
            case 'j':
                cli.json = true;
                break;
            case 'n':
                cli.lines = parse_count(optarg, "-n");
                cli.seen += 'n';
                break;
            case 'o':
                cli.output = optarg;
                if (std::string name = std::filesystem::path(cli.output).filename();
                    name.empty() || name == "." || name == "..")
                    usage_error("--output wants the name of a file, not '" + cli.output + "'");
                cli.seen += 'o';
                break;
            case 'O':
                cli.source = optarg;
                if (cli.source != "udev" && cli.source != "socket" && cli.source != "catch-up")
                    usage_error("--source is udev, socket or catch-up, not '" + cli.source + "'");
                cli.seen += 'O';
                break;
            case 'p':
                cli.pid_file = optarg;
                break;
            case 'S':
                since = optarg;
                cli.seen += 'S';
                break;
            case 'U':
                until = optarg;
                cli.seen += 'U';
                break;
            case 'u':
                cli.utc = true;
                break;
            case 'V':
                std::printf("tovactl %s\n", TOVA_VERSION);
                std::exit(0);
            case 'X':
                cli.failed = true;
                cli.seen += 'X';
                break;
            case ':':
                usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (!have_command)
        usage_error("no command given");
    // Times are parsed only now, with the final --utc. A bad time names the option it came from.
    for (auto [text, slot, name] : {std::tuple{&since, &cli.since_us, "--since"},
                                    std::tuple{&until, &cli.until_us, "--until"}}) {
        if (!*text)
            continue;
        *slot = parse_time(**text, cli.utc);
        if (!*slot)
            usage_error(std::string(name) + ": '" + **text + "' is not a time");
    }
    // status, show and repair accept none of these options. An unknown command also allows none,
    // so its options are reported before run can say the command is unknown.
    std::string_view allowed = cli.command == "events"    ? "nSUCOf"
                               : cli.command == "scripts" ? "nX"
                               : cli.command == "explain" ? "cd"
                               : cli.command == "faults"  ? "A"
                               : cli.command == "metrics" ? "o"
                                                          : "";
    for (char given : cli.seen) {
        if (allowed.find(given) != std::string_view::npos)
            continue;
        // The long name is found through the option's value. Every letter added to `seen` has an
        // entry in kLongOptions.
        const char *name = "?";
        for (const option &o : kLongOptions)
            if (o.name != nullptr && o.val == given)
                name = o.name;
        usage_error(std::string("option --") + name + " does not go with '" + cli.command + "'");
    }
    // Only show, explain and repair take words after the command.
    if (cli.command != "show" && cli.command != "explain" && cli.command != "repair" &&
        !cli.args.empty())
        usage_error("unexpected argument '" + cli.args[0] + "'");
    // An empty -J or -p is refused before any command runs.
    if (cli.journal.empty() || cli.pid_file.empty())
        usage_error("paths given to -J and -p must not be empty");
    return cli;
}

int run(const Cli &cli)
{
    if (cli.command == "status")
        return cmd_status(cli);
    if (cli.command == "events")
        return cmd_events(cli);
    if (cli.command == "scripts")
        return cmd_scripts(cli);
    if (cli.command == "show")
        return cmd_show(cli);
    if (cli.command == "explain")
        return cmd_explain(cli);
    if (cli.command == "faults")
        return cmd_faults(cli);
    if (cli.command == "metrics")
        return cmd_metrics(cli);
    if (cli.command == "repair")
        return cmd_repair(cli);
    // usage_error does not return, so the function needs no return value here.
    usage_error("unknown command '" + cli.command + "'");
}

}  // namespace

int main(int argc, char *argv[])
{
    ::signal(SIGPIPE, SIG_IGN);
    // parse exits on any command-line error, before the journal is touched.
    Cli cli = parse(argc, argv);
    // What the journal holds is read as it is found; a value of a type no daemon writes is an
    // error to report, not a reason to abort.
    try {
        // Exceptions that escape while reading the journal, such as a get on a value of the wrong
        // type, end here with exit status 1.
        return run(cli);
    } catch (const std::exception &e) {
        // With --output, the message adds that the file was left as it was.
        std::fprintf(stderr, "tovactl: cannot read what %s holds: %s%s%s\n", cli.journal.c_str(),
                     e.what(), cli.output.empty() ? "" : "; left as it was: ",
                     cli.output.c_str());
        return 1;
    }
}
