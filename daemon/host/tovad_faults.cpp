// tovad_faults.cpp: the open faults, the pools' states, and the queue from the fault modules.
//
// g_inbox_lock guards only the inbox and its counters: the sink (agents' thread) appends a
// copy and writes the eventfd; faults_take (main thread) swaps the inbox out.  Everything else
// here is the main thread's.
#include "tovad_faults.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "tova_agents.h"
#include "tova_fmd.h"
#include "tova_pool_walk.h"
#include "tovad_util.h"

namespace tovad
{

namespace
{

using Key = std::pair<uint64_t, uint64_t>;  // pool guid, vdev guid

// One entry queued from the agents' thread. A seen report carries a whole Fault built from the
// module's report, a retired one only the two guids, and a returned one only a devid and a time;
// faults_take sends returned reports to faults_close_device and the others to apply.
struct Report {
    enum Kind { seen, retired, returned } kind = seen;
    Fault fault;
    // When false and the vdev has no fault, apply drops the report; when the vdev already has a
    // fault, the report is counted onto it either way.
    bool opens = true; /* false: counts on an open fault only */
};

// A fault of this class gets io set, and faults_close_device skips such faults, so the device's
// return leaves them open.
constexpr std::string_view kIoErrorClass = "ereport.fs.tova.io";

libtova_handle_t *g_pools = nullptr;
bool g_journal = false;
// Keyed by pool guid and vdev guid, so a vdev has at most one fault: a second seen report for it
// is counted onto the first. Retired faults stay here too.
std::map<Key, Fault> g_open;
// Devids that faults_open_devids reports as open before any fault carries them; apply,
// faults_close_device and a devid repair erase them.
std::set<std::string> g_pending;
// The last known label and state of each pool, the "before" of every change; a pool missing here
// counts as online.
std::map<uint64_t, std::pair<std::string, tova::health>> g_state;  // by pool guid

std::mutex g_inbox_lock;
std::vector<Report> g_inbox;
uint64_t g_dropped = 0;
// -1 before faults_init and after faults_fini, when post drops reports without counting them.
int g_event_fd = -1;

// Runs on the agents' thread. Once kFaultInbox reports wait, further ones are lost and counted in
// g_dropped. The descriptor is copied under the lock so the eventfd write happens outside it; the
// write's result is ignored because the report is already queued.
void post(Report report)
{
    int fd = -1;
    {
        std::lock_guard lock(g_inbox_lock);
        if (g_event_fd < 0)
            return;
        if (g_inbox.size() >= kFaultInbox) {
            g_dropped++;
            return;
        }
        g_inbox.push_back(std::move(report));
        fd = g_event_fd;
    }
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

// Each C string is copied into a std::string, with null taken as empty, so the queued report keeps
// no pointer into the module's report.
extern "C" void sink_seen(const tova_fault_report_t *r, void *)
{
    Report report;
    Fault &f = report.fault;
    f.pool_guid = r->tf_pool_guid;
    f.vdev_guid = r->tf_vdev_guid;
    f.pool = r->tf_pool != nullptr ? r->tf_pool : "";
    f.devid = r->tf_devid != nullptr ? r->tf_devid : "";
    f.path = r->tf_path != nullptr ? r->tf_path : "";
    f.event_class = r->tf_class != nullptr ? r->tf_class : "";
    f.reason = r->tf_reason != nullptr ? r->tf_reason : "";
    f.first_us = f.last_us = r->tf_time_us;
    // Both times are the report's and the count starts at one, so if apply opens a fault from this
    // it starts with a single sighting.
    f.count = 1;
    f.errors = r->tf_errors;
    f.io = f.event_class == kIoErrorClass;
    report.opens = r->tf_opens != 0;
    post(std::move(report));
}

extern "C" void sink_retired(uint64_t pool_guid, uint64_t vdev_guid, void *)
{
    Report report;
    report.kind = Report::retired;
    report.fault.pool_guid = pool_guid;
    report.fault.vdev_guid = vdev_guid;
    post(std::move(report));
}

// Every event the modules have seen, in their order: a device that comes back (an add or a
// status event with its devid) closes its faults after any removal queued before it.
extern "C" void agents_delivered(const char *event_class, nvlist_handle payload, void *)
{
    // Only EC_dev_add and EC_dev_status with a non-empty devid produce a report. The time is taken
    // here because the payload's own time is not read.
    std::string_view cls = event_class != nullptr ? event_class : "";
    const char *devid = nullptr;
    if ((cls != "EC_dev_add" && cls != "EC_dev_status") ||
        nvlist_lookup_string(payload, "devid", &devid) != 0 || devid == nullptr || devid[0] == '\0')
        return;
    Report report;
    report.kind = Report::returned;
    report.fault.devid = devid;
    report.fault.last_us = realtime_us();
    post(std::move(report));
}

// For example, guid 1234 with an empty name gives "1234".
std::string pool_label(uint64_t pool_guid, const std::string &name)
{
    return name.empty() ? std::to_string(pool_guid) : name;
}

// The state of one pool from its tree and the open faults; false when no pool has the guid.
bool compute(uint64_t pool_guid, tova::pool_health &out)
{
    // The callback answers false for every other pool and fills `out` for the matching one; the
    // predicate tells pool_health_of which vdevs have an open or retired fault.
    return tova::each_pool(g_pools, [&](nvlist_handle config) {
        uint64_t guid = 0;
        if (nvlist_lookup_uint64(config, "pool_guid", &guid) != 0 || guid != pool_guid)
            return false;
        out = tova::pool_health_of(config, [&](uint64_t vdev) {
            return g_open.count({pool_guid, vdev}) > 0;
        });
        return true;
    });
}

// Fills the change's pool and its state before and after; remembers the new state.
void restate(FaultChange &change)
{
    // The caller must change g_open first, because compute reads it: `after` then reflects the
    // fault just opened, retired or closed.
    uint64_t pool_guid = change.fault.pool_guid;
    auto known = g_state.find(pool_guid);
    change.before = known != g_state.end() ? known->second.second : tova::health::online;
    tova::pool_health health;
    if (compute(pool_guid, health)) {
        change.after = health.state;
        change.pool = pool_label(pool_guid, health.name);
        g_state[pool_guid] = {change.pool, health.state};
    } else {
        // A fault of a pool no configuration has: it says nothing of any pool's state.
        change.after = change.before;
        change.pool = pool_label(pool_guid, change.fault.pool);
    }
}

// errors is left unset here; apply sets it.
journal_fault_record record_of(const Fault &f, int64_t time_us)
{
    journal_fault_record record;
    record.pool_guid = f.pool_guid;
    record.vdev_guid = f.vdev_guid;
    record.pool = f.pool;
    record.devid = f.devid;
    record.path = f.path;
    record.event_class = f.event_class;
    record.time_us = time_us;
    record.reason = f.reason;
    return record;
}

std::optional<FaultChange> apply(Report &report)
{
    FaultChange change;
    Fault &in = report.fault;
    Key key{in.pool_guid, in.vdev_guid};
    auto found = g_open.find(key);
    if (report.kind == Report::retired) {
        change.kind = FaultChangeKind::retired;
        // A vdev with no fault or one already retired yields no change and no journal entry, so a
        // repeated retirement is silent. A retired change keeps time_us at 0.
        if (found == g_open.end() || found->second.state == "retired")
            return std::nullopt;  // nothing changed
        found->second.state = "retired";
        change.fault = found->second;
        if (g_journal)
            journal_fault_retired(in.pool_guid, in.vdev_guid);
        restate(change);
        return change;
    }
    change.time_us = in.last_us;
    if (found != g_open.end()) {
        Fault &f = found->second;
        // Counting keeps first_us, path and reason as the fault had them, and a retired fault
        // stays retired.
        f.count++;
        f.errors += in.errors;
        f.last_us = in.last_us;
        change.kind = FaultChangeKind::counted;
        change.fault = f;
    } else if (!report.opens) {
        return std::nullopt;  // errors below the rate, of a vdev without a fault
    } else {
        // The devid is no longer only pending once a fault carries it.
        g_pending.erase(in.devid);
        change.kind = FaultChangeKind::opened;
        change.fault = in;
        g_open.emplace(key, in);
    }
    if (g_journal) {
        journal_fault_record record = record_of(change.fault, in.last_us);
        // This is the report's own error count, not the fault's total: with 10 errors already
        // counted and a report of 3, the fault holds 13 and the journal gets 3.
        record.errors = in.errors;
        journal_fault_seen(std::move(record));
    }
    restate(change);
    return change;
}

// Closes the faults that `match` picks.
template <typename Match>
std::vector<FaultChange> close_where(Match match, int64_t time_us, const std::string &how)
{
    std::vector<FaultChange> changes;
    // erase returns the next iterator, so the walk continues. Each closed fault is restated on its
    // own: with two faults of one pool closed together, the first change's `after` still counts
    // the second one, and only the second change shows the pool with both closed.
    for (auto it = g_open.begin(); it != g_open.end();) {
        if (!match(it->second)) {
            ++it;
            continue;
        }
        FaultChange change;
        change.kind = FaultChangeKind::closed;
        change.fault = it->second;
        change.how = how;
        change.time_us = time_us;
        if (g_journal)
            journal_fault_closed(it->second.pool_guid, it->second.vdev_guid, time_us, how);
        it = g_open.erase(it);
        restate(change);
        changes.push_back(std::move(change));
    }
    return changes;
}

}  // namespace

void faults_load(std::vector<Fault> open, bool journal)
{
    // Must follow faults_init, which clears g_open and g_journal and sets the g_pools that
    // faults_health walks. A loaded fault replaces any fault with the same key, and g_state is
    // rebuilt afterwards so that the loaded faults count toward each pool's health.
    g_journal = journal;
    for (auto &f : open)
        g_open[{f.pool_guid, f.vdev_guid}] = std::move(f);
    g_state.clear();
    for (auto &h : faults_health())
        g_state[h.guid] = {pool_label(h.guid, h.name), h.state};
}

int faults_init(libtova_handle_t *pools, std::string &error)
{
    g_pools = pools;
    g_journal = false;
    g_open.clear();
    g_pending.clear();
    g_state.clear();
    for (auto &h : faults_health())
        g_state[h.guid] = {pool_label(h.guid, h.name), h.state};
    // Non-blocking, so the read in faults_take returns at once when nothing has been posted.
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return -1;
    }
    {
        // The inbox and descriptor are ready before the sink is installed, so the first report
        // already finds g_event_fd set.
        std::lock_guard lock(g_inbox_lock);
        g_inbox.clear();
        g_dropped = 0;
        g_event_fd = fd;
    }
    // The sink has static storage, so the pointer handed over stays valid after this returns.
    static const tova_fault_sink_t sink = {sink_seen, sink_retired, nullptr};
    tova_fmd_set_fault_sink(&sink);
    tova_agent_set_observer(agents_delivered, nullptr);
    return fd;
}

void faults_fini()
{
    // The sink and observer are unset before the descriptor is closed. post checks g_event_fd
    // under the same lock, so once it is -1 reports are dropped.
    tova_fmd_set_fault_sink(nullptr);
    tova_agent_set_observer(nullptr, nullptr);
    {
        std::lock_guard lock(g_inbox_lock);
        g_inbox.clear();
        if (g_event_fd >= 0)
            ::close(g_event_fd);
        g_event_fd = -1;
    }
    g_open.clear();
    g_pending.clear();
    g_state.clear();
    g_pools = nullptr;
}

bool faults_from_journal(const std::string &path, std::vector<Fault> &out, std::string &error)
{
    journal_db db = journal_open_read(path, error);
    if (!db)
        return false;
    std::vector<journal_fault_row> rows;
    if (!journal_faults(db.get(), false, rows, error))
        return false;
    for (const auto &row : rows) {
        Fault f;
        f.pool_guid = row.record.pool_guid;
        f.vdev_guid = row.record.vdev_guid;
        f.pool = row.record.pool;
        f.devid = row.record.devid;
        f.path = row.record.path;
        f.event_class = row.record.event_class;
        // A removal's reason is "removed" and any other class's reason is the class itself, but a
        // reason stored in the journal overrides both. Rows are appended to `out`, which is not
        // cleared.
        f.reason = f.event_class == "resource.fs.tova.removed" ? "removed" : f.event_class;
        f.state = row.state;
        f.first_us = row.first_us;
        f.last_us = row.record.time_us;
        f.count = static_cast<uint64_t>(row.count);
        f.errors = row.record.errors;
        f.io = f.event_class == kIoErrorClass;
        if (!row.record.reason.empty())
            f.reason = row.record.reason;
        out.push_back(std::move(f));
    }
    return true;
}

std::vector<FaultChange> faults_take()
{
    std::vector<Report> reports;
    {
        std::lock_guard lock(g_inbox_lock);
        if (g_event_fd >= 0) {
            uint64_t count = 0;
            (void)!::read(g_event_fd, &count, sizeof count);
        }
        reports.swap(g_inbox);
    }
    std::vector<FaultChange> changes;
    // Reports are applied in the order they were queued, so a device's return closes only faults
    // opened by reports queued before it.
    for (auto &report : reports) {
        if (report.kind == Report::returned) {
            for (auto &change : faults_close_device(report.fault.devid, report.fault.last_us,
                                                    kDeviceReturned))
                changes.push_back(std::move(change));
        } else if (std::optional<FaultChange> change = apply(report)) {
            changes.push_back(std::move(*change));
        }
    }
    return changes;
}

std::vector<FaultChange> faults_close_device(std::string_view devid, int64_t time_us,
                                             const std::string &how)
{
    // Without this check, an empty devid would match every fault that has no devid.
    if (devid.empty())
        return {};
    g_pending.erase(std::string(devid));
    // A device that comes back still has the errors it had.
    return close_where([&](const Fault &f) { return f.devid == devid && !f.io; }, time_us, how);
}

std::vector<FaultChange> faults_repair(std::string_view target, int64_t time_us)
{
    uint64_t guid = 0;
    // Only a string that is all digits and fits in 64 bits, such as "1234", is a guid, and it
    // closes that vdev guid's faults in every pool. "12a", or digits past 2^64-1 (from_chars
    // reports out of range), are taken as a devid.
    auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), guid);
    bool is_guid = ec == std::errc() && end == target.data() + target.size() && !target.empty();
    if (!is_guid)
        g_pending.erase(std::string(target));
    return close_where(
        [&](const Fault &f) { return is_guid ? f.vdev_guid == guid : f.devid == target; },
        time_us, kRepaired);
}

std::vector<FaultChange> faults_pools_reloaded()
{
    // A leaf whose devid is not the one its fault was about holds another device now.
    std::map<Key, std::string> leaf_devids;
    // A lookup that fails leaves that guid at 0.
    tova::each_leaf(g_pools, [&](nvlist_handle config, nvlist_handle leaf) {
        uint64_t pool_guid = 0, vdev_guid = 0;
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool_guid);
        (void)nvlist_lookup_uint64(leaf, "guid", &vdev_guid);
        leaf_devids[{pool_guid, vdev_guid}] = tova::lookup_string(leaf, "devid");
    });
    int64_t now_us = realtime_us();
    // A fault closes only if its leaf still exists at the same guids and both devids are known and
    // differ. A fault whose leaf has disappeared stays open.
    std::vector<FaultChange> changes = close_where(
        [&](const Fault &f) {
            auto leaf = leaf_devids.find({f.pool_guid, f.vdev_guid});
            return leaf != leaf_devids.end() && !f.devid.empty() && !leaf->second.empty() &&
                   leaf->second != f.devid;
        },
        now_us, kReplaced);
    // Closing faults has already updated g_state for their pools, so these pool changes report
    // only what remains. A pool that is gone is dropped with no change, and a new pool that is
    // online is not reported.
    std::map<uint64_t, std::pair<std::string, tova::health>> now;
    for (const auto &h : faults_health())
        now[h.guid] = {pool_label(h.guid, h.name), h.state};
    for (const auto &[guid, state] : now) {
        auto was = g_state.find(guid);
        tova::health before = was != g_state.end() ? was->second.second : tova::health::online;
        if (before == state.second)
            continue;
        FaultChange change;
        change.kind = FaultChangeKind::pool;
        change.fault.pool_guid = guid;
        change.pool = state.first;
        change.before = before;
        change.after = state.second;
        changes.push_back(std::move(change));
    }
    g_state = std::move(now);
    return changes;
}

void faults_pending(const std::string &devid)
{
    // An empty devid is ignored, so it is never reported as open.
    if (!devid.empty())
        g_pending.insert(devid);
}

std::vector<std::string> faults_open_devids()
{
    // The set merges pending and fault devids without duplicates, and the result comes out sorted.
    std::set<std::string> out(g_pending.begin(), g_pending.end());
    for (const auto &[key, f] : g_open)
        if (!f.devid.empty())
            out.insert(f.devid);
    return {out.begin(), out.end()};
}

std::vector<Fault> faults_open()
{
    std::vector<Fault> out;
    for (const auto &[key, f] : g_open)
        out.push_back(f);
    return out;
}

std::vector<tova::pool_health> faults_health()
{
    std::vector<tova::pool_health> out;
    tova::each_pool(g_pools, [&](nvlist_handle config) {
        // A pool without a pool_guid is matched against faults under guid 0.
        uint64_t pool_guid = 0;
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool_guid);
        out.push_back(tova::pool_health_of(config, [&](uint64_t vdev) {
            return g_open.count({pool_guid, vdev}) > 0;
        }));
    });
    return out;
}

bool faults_pool_state(uint64_t pool_guid, tova::health &state, std::string &name)
{
    // This reads the stored state without recomputing it, so it reflects the last restate or
    // reload.
    auto found = g_state.find(pool_guid);
    if (found == g_state.end())
        return false;
    name = found->second.first;
    state = found->second.second;
    return true;
}

uint64_t faults_dropped()
{
    // The lock is needed because post increments g_dropped on the agents' thread.
    std::lock_guard lock(g_inbox_lock);
    return g_dropped;
}

}  // namespace tovad
