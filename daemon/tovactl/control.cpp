// control.cpp: what tovactl asks of the running daemon, the one writer of fault state:
// `tovactl repair`, which falls back to writing the journal itself when no daemon runs, and
// `tovactl test-alert`.  A request is a datagram on the daemon's socket; its answer is what the
// daemon journals, read back within a bound.
#include <sys/random.h>
#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "pools.h"
#include "timefmt.h"
#include "tovactl.h"
#include "tovad_alerts.h"
#include "tovad_pipeline.h"
#include "tovad_select.h"
#include "tovad_util.h"

namespace tovactl
{

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = 50ms;
// How long the daemon may take to close the faults of a repair, or to journal a test alert.
constexpr auto kAnswerWait = 5s;
// How long each script of a test alert may take: more than the daemon lets a script run
// before it kills it (about 10 s).
constexpr auto kScriptWait = 12s;

// Sends one request; the daemon's socket is its user's only, as the journal is.
void send_request(const Status &st, std::string_view request_class, const json &payload)
{
    json datagram = {{"class", std::string(request_class)}, {"payload", payload}};
    int err = tovad::event_socket_send(st.paths.socket, json_text(datagram), 2);
    if (err == EAGAIN || err == EWOULDBLOCK)
        fail("tovad (pid " + std::to_string(st.daemon.pid) + ") is busy: its socket " +
             st.paths.socket + " stayed full for 2 s; try again");
    if (err != 0)
        fail(tovad::event_socket_problem(st.paths.socket, err, "-s"));
}

// Polls `done` until it holds or `limit` has passed; true when it held.
template <typename Done>
bool wait_for(Done done, Clock::duration limit)
{
    auto end = Clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// The daemon's rule: a target of digits only is a vdev guid, anything else a devid.
bool targets(const journal_fault_row &f, std::string_view target)
{
    uint64_t guid = 0;
    auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), guid);
    if (ec == std::errc() && end == target.data() + target.size())
        return f.record.vdev_guid == guid;
    return f.record.devid == target;
}

std::vector<journal_fault_row> open_faults_of(sqlite3 *db, std::string_view target)
{
    std::vector<journal_fault_row> rows, out;
    std::string error;
    if (!journal_faults(db, false, rows, error))
        fail(error);
    for (auto &row : rows)
        if (targets(row, target))
            out.push_back(std::move(row));
    return out;
}

std::string fault_line(const journal_fault_row &f)
{
    const journal_fault_record &r = f.record;
    std::string device = device_text(r.devid, r.path);
    return "  pool " + shown(pool_label(r.pool_guid, r.pool)) + ", vdev " + guid_text(r.vdev_guid) +
           (device.empty() ? "" : ", " + shown(device));
}

void print_repaired(const Cli &cli, const std::string &target, const char *by,
                    const std::vector<journal_fault_row> &closed)
{
    if (cli.json) {
        json list = json::array();
        for (const auto &f : closed)
            list.push_back(fault_json(f));
        print_json({{"repaired", target}, {"faults", closed.size()}, {"by", by},
                    {"closed", std::move(list)}});
        return;
    }
    std::printf("fault of %s closed: repaired (%zu, by the %s)\n", shown(target).c_str(),
                closed.size(), by);
    for (const auto &f : closed)
        std::printf("%s\n", fault_line(f).c_str());
}

std::string random_request()
{
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        fail(std::string("getrandom: ") + std::strerror(errno));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Why no running daemon can be asked, for a request that needs one.
std::string no_daemon(const Cli &cli, const Status &st)
{
    if (st.daemon.running)
        return "the running tovad (pid " + std::to_string(st.daemon.pid) + ", holding " +
               st.paths.pid_file + ") does not write " + cli.journal +
               "; give its journal with -J";
    return "no tovad runs (none holds " + st.paths.pid_file +
           "); start it, or name its journal and pid file with -J and -p";
}

// The test alert's event: the fault event whose payload carries our request.
std::optional<journal_event_row> find_test_event(sqlite3 *db, journal_event_filter &filter,
                                                 const std::string &request)
{
    std::vector<journal_event_row> rows;
    std::string error;
    if (!journal_events_after(db, filter, rows, error))
        fail(error);
    for (auto &row : rows) {
        filter.after_id = row.id;
        if (string_member(parse_or_text(row.payload), "request") == request)
            return std::move(row);
    }
    return std::nullopt;
}

// The name of the pool a test event is about, from the payload's guid and the run's pools.
std::string test_pool(const journal_event_row &event, const std::vector<PoolState> &pools)
{
    json payload = parse_or_text(event.payload);
    auto guid = payload.find("pool_guid");
    if (guid == payload.end() || !guid->is_number_unsigned())
        return "";
    for (const PoolState &pool : pools)
        if (pool.guid == guid->get<uint64_t>())
            return pool_label(pool);
    return guid_text(guid->get<uint64_t>());
}

}  // namespace

// Through the running daemon, which closes the faults, says so and runs the scripts of their
// fault events; without one, in the journal, which the next daemon reads at its start.
int cmd_repair(const Cli &cli)
{
    const std::string &target = cli.args[0];
    if (target.empty())
        usage_error("repair takes one vdev guid or devid");
    Status st = read_status(cli);
    journal_db db = open_journal(cli);
    std::vector<journal_fault_row> open = open_faults_of(db.get(), target);
    if (open.empty())
        fail("no open fault of " + target + " in " + cli.journal + " (see tovactl faults)");

    if (!st.current) {
        std::string error;
        int closed = journal_repair(cli.journal, target, now_us(), error);
        if (closed < 0)
            fail(error);
        if (closed == 0)
            fail("no open fault of " + target + " in " + cli.journal + " (see tovactl faults)");
        openlog("tovactl", LOG_PID, LOG_DAEMON);
        syslog(LOG_INFO, "fault of %s closed: repaired", shown(target).c_str());
        closelog();
        print_repaired(cli, target, "journal", open);
        return 0;
    }

    send_request(st, tovad::kControlRepair, {{"target", target}});
    std::vector<journal_fault_row> left;
    bool closed = wait_for(
        [&] {
            left = open_faults_of(db.get(), target);
            return left.empty();
        },
        kAnswerWait);
    if (!closed)
        fail("tovad (pid " + std::to_string(st.daemon.pid) + ") has not closed the " +
             std::to_string(left.size()) + " open faults of " + target + " within " +
             std::to_string(std::chrono::seconds(kAnswerWait).count()) +
             " s; see its log and tovactl faults");
    print_repaired(cli, target, "daemon", open);
    return 0;
}

int cmd_test_alert(const Cli &cli)
{
    std::string pool = cli.args.empty() ? "" : cli.args[0];
    Status st = read_status(cli);
    if (!st.journal_problem.empty())
        fail(st.journal_problem);
    if (!st.run || !st.current)
        fail(no_daemon(cli, st) + "; the test alert goes through the running daemon");
    const journal_run_row &run = *st.run;
    std::vector<PoolState> pools = pool_states(parse_or_text(run.pools), {});
    if (!pool.empty()) {
        bool known = false;
        for (const PoolState &p : pools)
            known = known || p.name == pool || guid_text(p.guid) == pool;
        if (!known)
            fail("tovad has no pool named " + pool + " (see tovactl pools)");
    }
    // The scripts the daemon will run for it, by its own selection.
    size_t expected = 0;
    json scripts = parse_or_text(run.scripts);
    if (scripts.is_array())
        for (const auto &name : scripts)
            if (name.is_string())
                expected += static_cast<size_t>(tovad_select::count(
                    tovad::kFaultTest, tovad::kFaultSubclass, name.get<std::string>()));

    journal_db db = open_journal(cli);
    journal_follow_mark mark;
    std::string error;
    if (!journal_follow_end(db.get(), mark, error))
        fail(error);
    std::string request = random_request();
    json payload = {{"request", request}};
    if (!pool.empty())
        payload["pool_name"] = pool;
    send_request(st, tovad::kControlTestAlert, payload);

    journal_event_filter filter;
    filter.class_prefix = tovad::kFaultTest;
    filter.after_id = mark.event_id;
    filter.limit = 100;
    std::optional<journal_event_row> event;
    if (!wait_for([&] { return (event = find_test_event(db.get(), filter, request)).has_value(); },
                  kAnswerWait))
        fail("tovad (pid " + std::to_string(st.daemon.pid) + ") has not journaled the test " +
             "alert within " + std::to_string(std::chrono::seconds(kAnswerWait).count()) +
             " s; see its log");

    std::vector<journal_script_record> ended;
    bool all_ended = wait_for(
        [&] {
            ended.clear();
            if (!journal_event_scripts(db.get(), event->id, ended, error))
                fail(error);
            return ended.size() >= expected;
        },
        kScriptWait * static_cast<int>(std::max<size_t>(expected, 1)));
    bool ok = all_ended && !ended.empty();
    for (const auto &r : ended)
        ok = ok && r.outcome == "exited" && r.code == 0;
    std::string pool_name = test_pool(*event, pools);

    if (cli.json) {
        json list = json::array();
        for (const auto &r : ended)
            list.push_back(script_json(r));
        print_json({{"run", event->run},
                    {"eid", event->eid},
                    {"pool", pool_name.empty() ? json(nullptr) : json(pool_name)},
                    {"request", request},
                    {"scripts_expected", expected},
                    {"scripts", std::move(list)},
                    {"ok", ok}});
    } else {
        std::printf("test alert: event %llu of run %lld%s went through tovad, pid %d\n",
                    static_cast<unsigned long long>(event->eid), static_cast<long long>(event->run),
                    pool_name.empty() ? "" : (" (pool " + shown(pool_name) + ")").c_str(),
                    st.daemon.pid);
        for (const auto &r : ended)
            std::printf("  %-28s %-14s %s\n", cut(r.script, 28).c_str(),
                        cut(outcome_text(r), 14).c_str(), duration_text(r.duration_us).c_str());
    }
    if (expected == 0)
        fail("no event script takes fault events: nothing reaches a person (install one whose "
             "name begins with \"fault-\", such as the package's fault-notify)");
    if (!all_ended)
        fail(std::to_string(expected - ended.size()) + " of " + std::to_string(expected) +
             " scripts have not ended in time; see tovactl show " + std::to_string(event->run) +
             ":" + std::to_string(event->eid));
    if (!ok)
        fail("not every script exited 0; see tovactl show " + std::to_string(event->run) + ":" +
             std::to_string(event->eid));
    return 0;
}

}  // namespace tovactl
