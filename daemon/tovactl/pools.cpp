// pools.cpp: `tovactl pools`, and the pools' states that status and metrics show.
#include "pools.h"

#include "nvlist_owner.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "nvlist_json.h"
#include "timefmt.h"
#include "tovactl.h"

namespace tovactl
{

namespace
{


// Every state except "closed" counts, so both open and retired faults mark a leaf as faulted.
bool counts(const journal_fault_row &f)
{
    return f.state != "closed";
}

// The open or retired fault of a pool's vdev, or null.
const journal_fault_row *fault_of(const std::vector<journal_fault_row> &faults, uint64_t pool_guid,
                                  uint64_t vdev_guid)
{
    // When several rows match, the first in `faults` wins. This row's text is the one the tree
    // line and the JSON show.
    for (const auto &f : faults)
        if (counts(f) && f.record.pool_guid == pool_guid && f.record.vdev_guid == vdev_guid)
            return &f;
    return nullptr;
}

// A pool's faults on vdevs that its tree does not have (the configuration changed since).
std::vector<const journal_fault_row *> faults_elsewhere(const PoolState &pool,
                                                        const std::vector<journal_fault_row> &faults)
{
    // Only leaf guids are collected, so a fault on an interior vdev's guid is listed as elsewhere.
    // Without a health tree, every counting fault of the pool is.
    std::set<uint64_t> leaves;
    if (pool.health)
        for (const auto &v : pool.health->vdevs)
            if (v.leaf)
                leaves.insert(v.guid);
    std::vector<const journal_fault_row *> out;
    for (const auto &f : faults)
        if (counts(f) && f.record.pool_guid == pool.guid && !leaves.contains(f.record.vdev_guid))
            out.push_back(&f);
    return out;
}

// What the fault is about, as the daemon's alerts say it.
std::string reason_of(const journal_fault_row &f)
{
    // Only the removal class is shortened; any other event class is shown whole.
    return f.record.event_class == "resource.fs.tova.removed" ? "removed" : f.record.event_class;
}

std::string fault_text(const journal_fault_row &f, bool utc)
{
    // A fault with count 3 reads "<reason>, <state> since <time>, 3 reports"; a count of 1 uses
    // the singular.
    return reason_of(f) + ", " + f.state + " since " + format_time(f.first_us, utc) + ", " +
           std::to_string(f.count) + (f.count == 1 ? " report" : " reports");
}

std::string vdev_label(const tova::vdev_health &v)
{
    // An interior vdev shows its type with the parity count appended. Type t with nparity 2 gives
    // "t2"; an empty type gives "vdev".
    if (!v.leaf) {
        std::string type = v.type.empty() ? "vdev" : v.type;
        return v.nparity > 0 ? type + std::to_string(v.nparity) : type;
    }
    std::string name = device_text(v.devid, v.path);
    return name.empty() ? "vdev" : name;
}

// The label column is as wide as the pool's longest label, so that a device's name and path
// show whole and the states stay in one column; only a label past any screen is cut.
constexpr size_t kLabelMin = 40, kLabelMax = 120;

// One printed line in three columns: left (indent and label), state, and free text after it.
struct tree_row {
    std::string left;
    std::string state;
    std::string rest;
};

tree_row row(int indent, const std::string &label, std::string_view state, std::string rest)
{
    return {std::string(static_cast<size_t>(indent), ' ') + label, std::string(state),
            std::move(rest)};
}

// The label is cut to `width` and then padded to it, and the state is padded to 9, so states and
// the text after them line up. Trailing spaces are trimmed, so a row with no text ends right after
// its state.
std::string row_text(const tree_row &r, size_t width)
{
    std::string left = cut(r.left, width);
    left.resize(std::max(left.size(), width), ' ');
    std::string state = r.state;
    state.resize(std::max<size_t>(state.size(), 9), ' ');
    std::string out = left + " " + state + (r.rest.empty() ? "" : " " + r.rest);
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

}  // namespace

// Returns exactly one PoolState per array entry, in input order, even for unusable entries.
// Callers may therefore index the result alongside the input array. A non-array gives an empty
// vector.
std::vector<PoolState> pool_states(const nlohmann::ordered_json &pools,
                                   const std::vector<journal_fault_row> &faults)
{
    std::vector<PoolState> out;
    if (!pools.is_array())
        return out;
    for (const auto &entry : pools) {
        PoolState pool;
        if (!entry.is_object()) {
            pool.problem = "the run record's entry is not an object";
            out.push_back(std::move(pool));
            continue;
        }
        if (auto name = string_member(entry, "name"))
            pool.name = std::move(*name);
        // A guid that is missing, negative or not a number leaves pool.guid at 0.
        if (auto it = entry.find("guid"); it != entry.end() && it->is_number_unsigned())
            pool.guid = it->get<uint64_t>();
        auto tree = entry.find("vdev_tree");
        if (tree == entry.end() || !tree->is_object()) {
            pool.problem = "its run record holds no vdev tree (written by an older tovad?)";
            out.push_back(std::move(pool));
            continue;
        }
        // The entry is reshaped into a pool file's top level (name, pool_guid, vdev_tree) and put
        // through the nvlist text reader. This lets tova::pool_health_of judge it exactly as it
        // judges the daemon's pools.
        nlohmann::ordered_json config = {
            {"name", pool.name}, {"pool_guid", pool.guid}, {"vdev_tree", *tree}};
        nvlist_handle raw = nullptr;
        std::string error;
        if (nvlist_from_json(json_text(config), &raw, &error) != 0) {
            pool.problem = "its vdev tree in the run record is unreadable: " + error;
            out.push_back(std::move(pool));
            continue;
        }
        tova::unique_nvlist list(raw);
        uint64_t guid = pool.guid;
        // The predicate marks a vdev faulted when this pool has a counting fault on that vdev's
        // guid.
        pool.health = tova::pool_health_of(list.get(), [&](uint64_t vdev) {
            return fault_of(faults, guid, vdev) != nullptr;
        });
        out.push_back(std::move(pool));
    }
    return out;
}

std::string pool_label(uint64_t guid, const std::string &name)
{
    // A pool with no recorded name is labelled by its guid text, so the label is never empty.
    return name.empty() ? guid_text(guid) : name;
}

std::string pool_label(const PoolState &pool)
{
    return pool_label(pool.guid, pool.name);
}

std::vector<std::string> pool_tree_lines(const PoolState &pool,
                                         const std::vector<journal_fault_row> &faults, bool utc)
{
    std::vector<tree_row> rows;
    std::string guid = "guid " + guid_text(pool.guid);
    // Without a health tree the pool gets a single row, with state "?" and the reason in the text
    // column, and no vdev rows.
    if (!pool.health) {
        rows.push_back(row(0, pool_label(pool), "?", guid + ": " + shown(pool.problem)));
    } else {
        rows.push_back(row(0, pool_label(pool), tova::health_name(pool.health->state), guid));
        for (const auto &v : pool.health->vdevs) {
            std::string rest;
            if (v.leaf) {
                rest = "vdev " + guid_text(v.guid);
                if (const journal_fault_row *f = fault_of(faults, pool.guid, v.guid))
                    rest += ": " + shown(fault_text(*f, utc));
            }
            // Depth 0 is indented 2 spaces under the pool and each level adds 2: depth 1 gets 4.
            // Only leaves carry a vdev guid and a fault in the text column.
            rows.push_back(row(2 + 2 * v.depth, vdev_label(v), tova::health_name(v.state), rest));
        }
    }
    // The label column is at least 40 and at most 120 wide. Labels of 30 and 55 give 55; a
    // 150-character label gives 120 and is cut.
    size_t width = kLabelMin;
    for (const auto &r : rows)
        width = std::max(width, std::min(shown(r.left).size(), kLabelMax));
    std::vector<std::string> lines;
    for (const auto &r : rows)
        lines.push_back(row_text(r, width));
    // These lines follow the aligned rows and do not use the columns. The device shown is the
    // devid, or the path when there is no devid.
    for (const journal_fault_row *f : faults_elsewhere(pool, faults)) {
        std::string device = f->record.devid.empty() ? f->record.path : f->record.devid;
        lines.push_back("  fault of vdev " + guid_text(f->record.vdev_guid) +
                        (device.empty() ? "" : " (" + shown(device) + ")") +
                        ", which the tree does not have: " + shown(fault_text(*f, utc)));
    }
    return lines;
}

// Times appear both as ISO text and as microseconds. "since" is the first report, "last" is the
// latest record's time, and both closing fields are null while the fault is not closed.
nlohmann::ordered_json fault_json(const journal_fault_row &f)
{
    const journal_fault_record &r = f.record;
    nlohmann::ordered_json out;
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
    out["reason"] = r.reason;
    out["errors"] = r.errors;
    out["state"] = f.state;
    out["closed"] = f.closed_us ? nlohmann::ordered_json(iso_utc(*f.closed_us)) : nullptr;
    out["closed_how"] = f.closed_how.empty() ? nlohmann::ordered_json(nullptr)
                                             : nlohmann::ordered_json(f.closed_how);
    return out;
}

// Without a health tree, state and vdevs_faulted are null and vdevs is an empty array. Only leaves
// carry a "fault", which is null for interior vdevs.
nlohmann::ordered_json pool_json(const PoolState &pool, const std::vector<journal_fault_row> &faults)
{
    using json = nlohmann::ordered_json;
    json out;
    out["name"] = pool.name;
    out["guid"] = pool.guid;
    out["state"] = pool.health ? json(tova::health_name(pool.health->state)) : json(nullptr);
    out["vdevs_faulted"] = pool.health ? json(pool.health->faulted_leaves) : json(nullptr);
    out["problem"] = pool.problem.empty() ? json(nullptr) : json(pool.problem);
    json vdevs = json::array();
    if (pool.health) {
        for (const auto &v : pool.health->vdevs) {
            json vdev;
            vdev["depth"] = v.depth;
            vdev["leaf"] = v.leaf;
            vdev["type"] = v.type;
            vdev["nparity"] = v.nparity;
            vdev["guid"] = v.guid;
            vdev["devid"] = v.devid;
            vdev["path"] = v.path;
            vdev["state"] = tova::health_name(v.state);
            const journal_fault_row *f = v.leaf ? fault_of(faults, pool.guid, v.guid) : nullptr;
            vdev["fault"] = f != nullptr ? fault_json(*f) : json(nullptr);
            vdevs.push_back(std::move(vdev));
        }
    }
    out["vdevs"] = std::move(vdevs);
    json elsewhere = json::array();
    for (const journal_fault_row *f : faults_elsewhere(pool, faults))
        elsewhere.push_back(fault_json(*f));
    out["faults_elsewhere"] = std::move(elsewhere);
    return out;
}

void pool_metrics(Exposition &out, const std::vector<PoolState> &pools)
{
    // Two pools of one name would make one series twice, which a scrape refuses whole.
    std::vector<const PoolState *> known;
    // Pools with no health are left out. Of two pools with the same label, only the first in
    // `pools` gets series.
    std::set<std::string> labels;
    for (const auto &pool : pools)
        if (pool.health && labels.insert(pool_label(pool)).second)
            known.push_back(&pool);
    out.family("tova_pool_state", "gauge",
               "1 for the state each pool is in (ONLINE, DEGRADED, FAULTED), 0 for the others.");
    // Each pool gets one sample per health name, all 0 except the state it is in. An alert can
    // then watch one series per state.
    for (const PoolState *pool : known)
        for (std::string_view state : tova::health_names)
            out.sample("tova_pool_state",
                       "pool=\"" + label_value(pool_label(*pool)) + "\",state=\"" +
                           std::string(state) + "\"",
                       state == tova::health_name(pool->health->state) ? "1" : "0");
    out.family("tova_vdevs_faulted", "gauge",
               "Leaf vdevs of each pool's tree with an open or retired fault.");
    for (const PoolState *pool : known)
        out.sample("tova_vdevs_faulted", "pool=\"" + label_value(pool_label(*pool)) + "\"",
                   std::to_string(pool->health->faulted_leaves));
}

// Read problems are reported before the run is looked at. The journal must be readable, its faults
// known and a run recorded, in that order.
int cmd_pools(const Cli &cli)
{
    Status st = read_status(cli);
    if (!st.journal_problem.empty())
        fail(st.journal_problem);
    if (!st.faults)
        fail(st.faults_problem);
    if (!st.run)
        fail("no run of tovad is recorded in " + cli.journal + "; its pools are not known");
    json recorded = parse_or_text(st.run->pools);
    if (!recorded.is_array())
        fail("the pools of run " + std::to_string(st.run->id) + " are unreadable in " +
             cli.journal);
    std::vector<PoolState> pools = pool_states(recorded, *st.faults);
    // JSON mode prints one object per pool with no header, so an empty run prints nothing at all.
    if (cli.json) {
        for (const auto &pool : pools)
            print_json(pool_json(pool, *st.faults));
        return 0;
    }
    // Without a current daemon, the tree is the last run's but the faults are the journal's now.
    // The header says so.
    if (!st.current)
        std::printf("tovad is not running: the pools of its last run (%lld), with the faults "
                    "open now\n",
                    static_cast<long long>(st.run->id));
    if (pools.empty())
        std::printf("no pools\n");
    for (size_t i = 0; i < pools.size(); i++) {
        if (i > 0)
            std::printf("\n");
        for (const auto &line : pool_tree_lines(pools[i], *st.faults, cli.utc))
            std::printf("%s\n", line.c_str());
    }
    return 0;
}

}  // namespace tovactl
