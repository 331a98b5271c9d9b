// tovad_alerts.cpp: fault changes into log lines and fault events, with the hold-down.
#include "tovad_alerts.h"

#include <syslog.h>

#include <cinttypes>
#include <map>
#include <optional>

#include "tovad_escape.h"
#include "tovad_log.h"
#include "tovad_notify.h"
#include "tovad_pipeline.h"

namespace tovad
{

namespace
{

// journalctl MESSAGE_ID= of each kind of line.
constexpr const char *kIdOpened = "5e2d7a3c91b84f06a1c4e8d2b7f39a60";
constexpr const char *kIdClosed = "0c8f41d96a2e47b3b95d3e7f1a64c2d8";
constexpr const char *kIdPool = "a71b3e5c08d94f2c86e1d4b7c3a95f12";
constexpr const char *kIdTest = "e4c29f7d5b1a48e3a0d6c8b2f5e17394";

// Hold-down state of one fault key: until window_end_us, further changes for that key are counted
// in held and the latest is kept in last instead of being said, and alerts_flush replays last once
// the window has ended.
struct Hold {
    int64_t window_end_us = 0;
    uint64_t held = 0;
    std::optional<FaultChange> last;  // the latest change held back
};

// Hold-down length in seconds, where 0 turns holding off because handle_one holds only while this
// is positive; alerts_init clamps negative values to 0.
int g_holddown_s = kDefaultHolddown;
std::map<std::string, Hold> g_holds;
// Running count of held changes since alerts_init; alerts_flush and handle_one never reset it, and
// alerts_held reports it.
uint64_t g_held_total = 0;

// Each vdev gets its own key, so two disks of one pool are held down independently, while a
// vdev_guid of 0 keys by pool alone; e.g. pool 7, vdev 42 gives "vdev:7:42".
std::string key_of(const FaultChange &c)
{
    if (c.fault.vdev_guid != 0)
        return "vdev:" + std::to_string(c.fault.pool_guid) + ":" + std::to_string(c.fault.vdev_guid);
    return "pool:" + std::to_string(c.fault.pool_guid);
}

std::string state_text(tova::health h)
{
    return std::string(tova::health_name(h));
}

// "disk ata-X (/dev/sdb, vdev 9114...)", every part escaped.
std::string disk_text(const Fault &f)
{
    // The escaped devid names the disk; without one the vdev guid names it, and then the guid is
    // not repeated inside the parentheses.
    std::string name = f.devid.empty() ? "vdev " + std::to_string(f.vdev_guid)
                                       : std::string(log_escape(f.devid).view());
    // The parenthesised part holds the path if known, plus the vdev guid only when the devid gave
    // the name; no path and no devid gives "disk vdev 5" with no parentheses.
    std::string inside;
    if (!f.path.empty())
        inside = std::string(log_escape(f.path).view());
    if (!f.devid.empty())
        inside += (inside.empty() ? "" : ", ") + std::string("vdev ") + std::to_string(f.vdev_guid);
    return "disk " + name + (inside.empty() ? "" : " (" + inside + ")");
}

std::string what_happened(const FaultChange &c)
{
    // Any close other than kRepaired or kReplaced reads "returned".
    if (c.kind == FaultChangeKind::closed)
        return c.how == kRepaired ? "was repaired" : c.how == kReplaced ? "was replaced" : "returned";
    if (c.fault.reason == "removed")
        return "was removed";
    // The "removed" reason is checked first; other I/O faults read "has <reason>", and non-I/O
    // ones read "has a fault: <reason>".
    if (c.fault.io)
        return "has " + std::string(log_escape(c.fault.reason).view());
    return "has a fault: " + std::string(log_escape(c.fault.reason).view());
}

struct Said {
    int priority;
    const char *message_id;
    std::string text;
};

// An opened change is an error only when the pool is now faulted, and a closed one is always a
// notice; every other kind reports the pool state together with its previous state.
Said words(const FaultChange &c)
{
    std::string pool(log_escape(c.pool).view());
    std::string state = state_text(c.after);
    if (c.kind == FaultChangeKind::opened)
        return {c.after == tova::health::faulted ? LOG_ERR : LOG_WARNING, kIdOpened,
                "pool " + pool + " is " + state + ": " + disk_text(c.fault) + " " +
                    what_happened(c)};
    if (c.kind == FaultChangeKind::closed)
        return {LOG_NOTICE, kIdClosed,
                "pool " + pool + " is " + state + ": " + disk_text(c.fault) + " " +
                    what_happened(c)};
    int priority = c.after == tova::health::faulted  ? LOG_ERR
                   : c.after == tova::health::online ? LOG_NOTICE
                                                     : LOG_WARNING;
    return {priority, kIdPool, "pool " + pool + " is " + state + " (was " + state_text(c.before) + ")"};
}

void say(const Said &said, const Fault &f, const std::string &pool, uint64_t eid)
{
    // The journal call gets the structured fields; when it returns 0, the same text goes through
    // tovad_log_msg.
    if (tovad_notify_journal(said.priority, said.message_id, pool.c_str(), f.devid.c_str(),
                             f.vdev_guid, eid, ("tovad: " + said.text).c_str()) == 0)
        tovad_log_msg(said.priority, "tovad: %s", said.text.c_str());
}

// Fields that are unset (empty strings, zero guids) are left out; a failed allocation or any
// failed add yields null.
unique_nvlist fault_payload(const Fault &f, const std::string &request)
{
    nvlist_handle raw = nullptr;
    if (nvlist_alloc(&raw, NV_UNIQUE_NAME, 0) != 0)
        return nullptr;
    unique_nvlist list(raw);
    int rc = 0;
    if (!f.devid.empty())
        rc |= nvlist_add_string(raw, "devid", f.devid.c_str());
    if (!f.path.empty())
        rc |= nvlist_add_string(raw, "dev_name", f.path.c_str());
    if (f.pool_guid != 0)
        rc |= nvlist_add_uint64(raw, "pool_guid", f.pool_guid);
    if (f.vdev_guid != 0)
        rc |= nvlist_add_uint64(raw, "vdev_guid", f.vdev_guid);
    if (!request.empty())
        rc |= nvlist_add_string(raw, "request", request.c_str());
    // rc collects every add result by OR, so one nonzero result discards the whole list.
    return rc == 0 ? std::move(list) : nullptr;
}

// Every kind other than opened or closed maps to the pool class.
const char *class_of(const FaultChange &c)
{
    switch (c.kind) {
    case FaultChangeKind::opened:
        return kFaultOpened;
    case FaultChangeKind::closed:
        return kFaultClosed;
    default:
        return kFaultPool;
    }
}

// The fault event of a change, through the pipeline; 0 when it could not be built.
uint64_t handle_event(const FaultChange &c, const char *event_class, const char *fault_state,
                      uint64_t held, bool hold, const std::string &request, int64_t now_us)
{
    PipelineEvent in;
    std::string error;
    unique_nvlist payload = fault_payload(c.fault, request);
    // A null payload leaves error empty, so the warning then reads "out of memory", even when an
    // add failed.
    if (!payload || !event_from_list(event_class, kFaultSubclass, std::move(payload), in.event,
                                     error)) {
        tovad_log_msg(LOG_WARNING, "tovad: fault event %s not handled: %s", event_class,
                      error.empty() ? "out of memory" : log_escape(error).c_str());
        return 0;
    }
    in.source = kSourceFault;
    in.time_us = now_us;
    EventContext &x = in.context;
    x.placed = true;
    // The event counts as mapped only when the pool guid is known.
    x.mapped = c.fault.pool_guid != 0;
    x.pool = c.pool;
    x.pool_guid = c.fault.pool_guid;
    x.vdev_guid = c.fault.vdev_guid;
    x.pool_state = state_text(c.after);
    x.fault = true;
    x.fault_state = fault_state;
    // Pool changes get fixed text, and opened and remaining kinds keep the fault's reason; closed
    // ones are worded by how they ended.
    x.fault_reason = c.kind == FaultChangeKind::pool     ? "pool configuration reloaded"
                     : c.kind != FaultChangeKind::closed ? c.fault.reason
                     : c.how == kRepaired                ? "repaired"
                     : c.how == kReplaced                ? "device replaced"
                                                         : "device returned";
    x.fault_count = c.fault.count;
    // The previous state is set only when the pool state actually changed.
    if (c.before != c.after)
        x.previous_pool_state = state_text(c.before);
    // held is how many changes were held before this event; hold marks this event as one whose
    // scripts are held.
    x.held = held;
    x.hold = hold;
    return pipeline_handle(std::move(in));
}

const char *fault_state_of(const FaultChange &c)
{
    // A pool's own change opens trouble when it got worse and closes it when it got better.
    if (c.kind == FaultChangeKind::pool)
        return c.after > c.before ? "open" : "closed";
    if (c.kind == FaultChangeKind::closed)
        return "closed";
    // This points into c, so it is valid only while c lives.
    return c.fault.state.c_str();  // open or retired
}

void handle_one(const FaultChange &c, int64_t now_us)
{
    // Counted and retired changes are only logged at info level, with no hold, event or journal
    // entry.
    if (c.kind == FaultChangeKind::counted || c.kind == FaultChangeKind::retired) {
        tovad_log_msg(LOG_INFO, "tovad: fault of %s in pool %s: %s (%" PRIu64 " report%s)",
                      disk_text(c.fault).c_str(), log_escape(c.pool).c_str(),
                      c.kind == FaultChangeKind::retired ? "retired" : "reported again",
                      c.fault.count, c.fault.count == 1 ? "" : "s");
        return;
    }
    // operator[] creates a zeroed Hold for a new key, and its window_end_us of 0 means the first
    // change for a key is never held.
    Hold &hold = g_holds[key_of(c)];
    // With 30 s of hold-down, a change at 100 s opens a window to 130 s; a change at 110 s is
    // held, while one at 140 s is said again.
    bool held = g_holddown_s > 0 && now_us < hold.window_end_us;
    uint64_t eid = 0;
    if (held) {
        hold.held++;
        hold.last = c;
        g_held_total++;
        // A held change still reaches the pipeline with hold set, but it gets only an info line
        // instead of say().
        eid = handle_event(c, class_of(c), fault_state_of(c), 0, true, {}, now_us);
        tovad_log_msg(LOG_INFO, "tovad: eid=%" PRIu64 ": %s; its scripts are held (%" PRIu64
                      " changes within %d s)",
                      eid, words(c).text.c_str(), hold.held, g_holddown_s);
        return;
    }
    // The count from the expired window is carried into this event before the hold is reset and a
    // new window starts; after a flush this count is already 0.
    uint64_t before = hold.held;
    hold = Hold{};
    if (g_holddown_s > 0)
        hold.window_end_us = now_us + int64_t(g_holddown_s) * 1'000'000;
    eid = handle_event(c, class_of(c), fault_state_of(c), before, false, {}, now_us);
    say(words(c), c.fault, c.pool, eid);
}

}  // namespace

void alerts_init(int holddown_s)
{
    g_holddown_s = holddown_s < 0 ? 0 : holddown_s;
    g_holds.clear();
    g_held_total = 0;
}

void alerts_fini()
{
    // Only the holds are dropped; g_held_total survives until the next alerts_init.
    g_holds.clear();
}

void alerts_handle(const std::vector<FaultChange> &changes, int64_t now_us)
{
    for (const auto &c : changes)
        handle_one(c, now_us);
}

// Milliseconds until the earliest window that has held changes ends, rounded up so a wait does not
// wake just early; -1 when nothing is held.
int alerts_timeout_ms(int64_t now_us)
{
    int64_t soonest = -1;
    for (const auto &[key, hold] : g_holds) {
        if (hold.held == 0)
            continue;
        // A window already past clamps to 0, so the caller is told to flush at once; 1500 µs left
        // gives 2 ms.
        int64_t left = std::max<int64_t>(0, hold.window_end_us - now_us);
        if (soonest < 0 || left < soonest)
            soonest = left;
    }
    return soonest < 0 ? -1 : static_cast<int>((soonest + 999) / 1000);
}

void alerts_flush(int64_t now_us)
{
    // Windows still open are kept, expired ones with nothing held are erased, and expired ones
    // with held changes replay their latest change.
    for (auto it = g_holds.begin(); it != g_holds.end();) {
        Hold &hold = it->second;
        if (now_us < hold.window_end_us) {
            ++it;
            continue;
        }
        if (hold.held == 0 || !hold.last) {
            it = g_holds.erase(it);
            continue;
        }
        // The window is over: the latest state runs once more, saying how many were held.
        FaultChange c = *hold.last;
        uint64_t held = hold.held;
        hold = Hold{};
        // The replay opens a new window, so changes right after a flush are held again.
        hold.window_end_us = now_us + int64_t(g_holddown_s) * 1'000'000;
        uint64_t eid = handle_event(c, class_of(c), fault_state_of(c), held, false, {}, now_us);
        Said said = words(c);
        said.text += " (" + std::to_string(held) + " changes held in the last " +
                     std::to_string(g_holddown_s) + " s)";
        say(said, c.fault, c.pool, eid);
        ++it;
    }
}

uint64_t alerts_test(const std::string &pool, const std::string &request, int64_t now_us,
                     std::string &error)
{
    FaultChange c;
    // handle_event is given the class and state directly, so the counted kind only fills the
    // struct.
    c.kind = FaultChangeKind::counted;
    c.fault.reason = "test";
    bool found = false;
    // The pool matches by name or by decimal guid; an empty pool takes the first entry, and with
    // no pools at all the test is still sent with no pool.
    for (const auto &h : faults_health()) {
        if (!pool.empty() && h.name != pool && std::to_string(h.guid) != pool)
            continue;
        c.fault.pool_guid = h.guid;
        c.pool = h.name.empty() ? std::to_string(h.guid) : h.name;
        c.before = c.after = h.state;
        found = true;
        break;
    }
    // Only a named pool that cannot be found is an error.
    if (!found && !pool.empty()) {
        error = "no pool named " + pool;
        return 0;
    }
    uint64_t eid = handle_event(c, kFaultTest, "test", 0, false, request, now_us);
    // The empty Fault leaves the devid and vdev fields of the journal entry empty.
    Fault none;
    say({LOG_NOTICE, kIdTest,
         "test alert" + (found ? " for pool " + std::string(log_escape(c.pool).view()) : std::string()) +
             " (eid " + std::to_string(eid) + ")"},
        none, c.pool, eid);
    return eid;
}

// Total held changes since alerts_init.
uint64_t alerts_held()
{
    return g_held_total;
}

}  // namespace tovad
