// status.cpp: `tovactl status` and `tovactl metrics`: whether tovad runs, from its pid file's
// lock, and what the journal says of its last run; metrics replace a file that node_exporter
// reads.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>

#include "exposition.h"
#include "pools.h"
#include "timefmt.h"
#include "tova_outcome.h"
#include "tova_trusted_dir.h"
#include "tovactl.h"
#include "tovad_udev_watch.h"
#include "tovad_util.h"
#include "whole_file.h"

namespace tovactl
{

namespace
{

// A string member of what the journal holds, or "?": the file may have been edited by hand.
std::string member_text(const json &object, const char *key)
{
    return string_member(object, key).value_or("?");
}

// One counter of a run's counters (JSON from the journal, so any shape): 0 where it is missing.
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

// The event sources that the run's counters count (the script outcomes are tova_outcome.h's).
constexpr const char *kSources[] = {"udev", "socket", "catch-up", "fault", "kernel"};

// The state a pool of the run is in, as status shows it.
std::string state_text(const PoolState &pool)
{
    if (!pool.health)
        return "state unknown: " + pool.problem;
    std::string text(tova::health_name(pool.health->state));
    if (pool.health->faulted_leaves > 0)
        text += ", " + std::to_string(pool.health->faulted_leaves) + " faulted";
    return text;
}

// Whether the running daemon gets disk events.  The run records whether it can; why it cannot
// is told by udev's control socket, which the daemon watches for too.
std::string monitor_state(const Status &st)
{
    if (st.run && st.run->monitor)
        return "running";
    if (st.current && ::access(tovad::kUdevControl, F_OK) != 0)
        return "waiting for udev";
    return "not running";
}

// As systemctl status: 0 when the daemon runs, 3 when none does; 1 when it runs but what
// the journal says of it cannot be read.
int status_exit(const Status &st)
{
    if (!st.daemon.running)
        return 3;
    return st.journal_problem.empty() ? 0 : 1;
}

// The pools (with their states), scripts and refused scripts of a run, as status shows them.
void print_run_lists(const journal_run_row &run, const std::vector<journal_fault_row> *faults)
{
    json pools = parse_or_text(run.pools);
    json scripts = parse_or_text(run.scripts);
    json refused = parse_or_text(run.refused);
    if (pools.is_array())
        std::printf("pools: %zu\n", pools.size());
    else
        std::printf("pools: unreadable in the journal\n");
    std::vector<PoolState> states =
        faults != nullptr ? pool_states(pools, *faults) : std::vector<PoolState>();
    if (pools.is_array())
        for (size_t i = 0; i < pools.size(); i++)
            std::printf("  %-20s guid %-20llu %llu leaves  %s\n",
                        shown(member_text(pools[i], "name")).c_str(), counter(pools[i], {"guid"}),
                        counter(pools[i], {"leaves"}),
                        i < states.size() ? shown(state_text(states[i])).c_str()
                                          : "state unknown: the open faults are unreadable");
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

}  // namespace

int cmd_status(const Cli &cli)
{
    Status st = read_status(cli);
    const DaemonState &daemon = st.daemon;
    const std::optional<journal_run_row> &run = st.run;
    const std::string &journal_problem = st.journal_problem;
    bool current = st.current;

    if (cli.json) {
        json out;
        out["running"] = daemon.running;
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
            json pools = parse_or_text(run->pools);
            if (pools.is_array() && st.faults) {
                std::vector<PoolState> states = pool_states(pools, *st.faults);
                for (size_t i = 0; i < pools.size(); i++) {
                    if (!pools[i].is_object())
                        continue;
                    const PoolState &p = states[i];
                    pools[i]["state"] =
                        p.health ? json(tova::health_name(p.health->state)) : json(nullptr);
                    pools[i]["vdevs_faulted"] =
                        p.health ? json(p.health->faulted_leaves) : json(nullptr);
                }
            }
            r["pools"] = std::move(pools);
            r["scripts"] = parse_or_text(run->scripts);
            r["refused"] = parse_or_text(run->refused);
            r["counters"] = parse_or_text(run->counters);
            r["monitor_state"] = monitor_state(st);
            out["last_run"] = std::move(r);
        } else {
            out["last_run"] = nullptr;
        }
        print_json(out);
        return status_exit(st);
    }

    if (daemon.running)
        std::printf("tovad: running, pid %d\n", daemon.pid);
    else
        std::printf("tovad: not running (no daemon holds %s)\n", shown(st.paths.pid_file).c_str());
    std::printf("journal: %s\n", shown(cli.journal).c_str());
    if (!run) {
        if (!journal_problem.empty())
            std::printf("  %s\n", shown(journal_problem).c_str());
        else
            std::printf("  no run recorded\n");
        return status_exit(st);
    }
    if (daemon.running && !current)
        std::printf("  the running daemon does not write this journal; its last run:\n");
    else if (!daemon.running)
        std::printf("  what the journal knows of the last run:\n");
    std::printf("run %lld: pid %d, version %s, started %s", static_cast<long long>(run->id),
                run->pid, shown(run->version).c_str(),
                format_time(run->started_us, cli.utc).c_str());
    if (run->stopped_us)
        std::printf(", stopped %s\n", format_time(*run->stopped_us, cli.utc).c_str());
    else
        std::printf(current ? "\n" : ", ended without stopping cleanly\n");
    std::printf("disk monitor: %s\n", monitor_state(st).c_str());
    print_run_lists(*run, st.faults ? &*st.faults : nullptr);

    if (st.faults)
        std::printf("open faults: %zu\n", st.faults->size());
    else
        std::printf("open faults: ? (%s)\n", shown(st.faults_problem).c_str());
    json c = parse_or_text(run->counters);
    if (!c.is_object()) {
        std::printf("counters: unreadable in the journal\n");
        return status_exit(st);
    }
    auto n = [&](const char *group, const char *key) { return counter(c, {group, key}); };
    std::printf("events: udev %llu, socket %llu, catch-up %llu, fault %llu, kernel %llu;\n"
                "        scripts missed for %llu; not journaled %llu\n",
                n("events", "udev"), n("events", "socket"), n("events", "catch-up"),
                n("events", "fault"), n("events", "kernel"), counter(c, {"missed"}),
                counter(c, {"not_journaled"}));
    std::printf("script runs: exit 0 %llu, failed %llu, signaled %llu, killed %llu,\n"
                "             lost %llu, refused %llu, not started %llu, held %llu\n",
                n("scripts", "exited"), n("scripts", "failed"), n("scripts", "signaled"),
                n("scripts", "killed"), n("scripts", "lost"), n("scripts", "refused"),
                n("scripts", "not_started"), n("scripts", "held"));
    return status_exit(st);
}

namespace
{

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
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid == 0 || st.st_uid == ::geteuid())
            return {};
        return "a symbolic link owned by uid " + std::to_string(st.st_uid) +
               ", who could point it anywhere; give the directory itself";
    }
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
        fd.reset(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd) {
        error = "cannot create a file beside " + name + ": " + std::strerror(errno);
        return false;
    }
    const char *step = write_whole(fd.get(), text, 0644);
    if (step == nullptr && ::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0)
        step = "rename";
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
    std::string dir = std::filesystem::absolute(file, ec).parent_path().string();
    if (ec) {
        error = "cannot find " + path + ": " + ec.message();
        return false;
    }
    tova::trusted_dir walk = tova::walk_dir(dir, [&dir](const struct stat &st, bool last) {
        return output_dir_refusal(st, last, dir);
    });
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

}  // namespace

// For node_exporter's textfile collector.  The output is made whole before any of it is written,
// and ends with tova_journal_readable: when the journal cannot be read it still says what the
// pid file says, then fails, because a stale file that goes on saying "up" is worse than one
// that says the journal is gone.  Any other failure leaves the --output file as it was.
int cmd_metrics(const Cli &cli)
{
    Status st = read_status(cli);
    std::string problem = st.journal_problem.empty() ? st.faults_problem : st.journal_problem;
    bool readable = problem.empty();
    Exposition exposition;
    auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        exposition.family(name, type, help);
    };
    auto sample = [&](std::string_view name, std::string_view labels, std::string_view value) {
        exposition.sample(name, labels, value);
    };
    auto number = [](unsigned long long n) { return std::to_string(n); };

    family("tova_up", "gauge", "Whether tovad runs (holds the lock on its pid file).");
    sample("tova_up", "", st.daemon.running ? "1" : "0");
    family("tova_disk_monitor_up", "gauge",
           "Whether the running tovad watches udev for disk events (0 when no daemon runs or "
           "it does not write this journal).");
    sample("tova_disk_monitor_up", "", st.current && st.run->monitor ? "1" : "0");

    if (readable && st.run) {
        const journal_run_row &run = *st.run;
        family("tova_run_start_time_seconds", "gauge",
               "Start of tovad's last run in the journal, in seconds since the epoch; the "
               "counters below count from there.");
        sample("tova_run_start_time_seconds", "", seconds_text(run.started_us));

        json c = parse_or_text(run.counters);
        family("tova_events_total", "counter", "Events tovad took, by source.");
        for (const char *source : kSources)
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
               "signaled, killed (hung), lost, refused, not_started, held (a flapping "
               "device's).");
        for (const auto &row : tova::kScriptOutcomes)
            sample("tova_script_runs_total", std::string("outcome=\"") + row.metric + "\"",
                   number(counter(c, {"scripts", row.counter})));
        family("tova_io_errors_total", "counter",
               "I/O errors the kernel logged for a block device, by pool (empty for a device in "
               "no pool) and the kernel's name of the device.");
        auto io = c.find("io_errors");
        if (io != c.end() && io->is_array())
            for (const auto &row : *io) {
                auto pool = string_member(row, "pool"), device = string_member(row, "device");
                if (pool && device)
                    sample("tova_io_errors_total",
                           "pool=\"" + label_value(*pool) + "\",device=\"" + label_value(*device) +
                               "\"",
                           number(counter(row, {"errors"})));
            }
    }

    if (readable) {
        // Every pool of the last run appears, with 0 when it has no fault, so that an alert on
        // a pool's series sees it fall back.
        std::map<std::string, unsigned long long> by_pool;
        json pools = st.run ? parse_or_text(st.run->pools) : json::array();
        if (pools.is_array())
            for (const auto &pool : pools)
                if (auto name = string_member(pool, "name"))
                    by_pool.emplace(std::move(*name), 0);
        for (const auto &f : *st.faults)
            by_pool[pool_label(f.record.pool_guid, f.record.pool)]++;
        family("tova_open_faults", "gauge", "Pool devices with an open or retired fault, by pool.");
        for (const auto &[pool, count] : by_pool)
            sample("tova_open_faults", "pool=\"" + label_value(pool) + "\"", number(count));
        pool_metrics(exposition, pool_states(pools, *st.faults));

        // The write-ahead log is part of what the journal takes on disk.
        unsigned long long size = 0;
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

    const std::string &out = exposition.text;
    if (!cli.output.empty()) {
        std::string error;
        if (!replace_file(cli.output, out, error))
            fail(error + "; " + cli.output + " left as it was");
    } else if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
               std::fflush(stdout) != 0) {
        fail(std::string("cannot write the metrics: ") + std::strerror(errno));
    }
    if (!readable)
        fail(problem + (cli.output.empty() ? "" : "; " + cli.output + " says so"));
    return 0;
}

}  // namespace tovactl
