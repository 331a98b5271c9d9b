// tovad_record.cpp: the daemon's facts in the journal's words, shared by tovad and tovactl.
#include "tovad_record.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "nvlist_json.h"
#include "tova_outcome.h"
#include "tova_pool_walk.h"

namespace tovad
{

using tova::each_pool;
using tova::lookup_string;
using tova::walk_leaves;

// The executor's outcomes are the journal's, value for value.
constexpr bool same(tovad_exec_outcome_t executor, tova::script_outcome journal)
{
    // Compares the two enums by their numeric values, so the static_assert below stops the build
    // if either enum's values drift apart; the plain cast in outcome_name depends on that.
    return static_cast<int>(executor) == static_cast<int>(journal);
}
static_assert(same(TOVAD_EXEC_EXITED, tova::script_outcome::exited) &&
              same(TOVAD_EXEC_SIGNALED, tova::script_outcome::signaled) &&
              same(TOVAD_EXEC_KILLED, tova::script_outcome::killed) &&
              same(TOVAD_EXEC_LOST, tova::script_outcome::lost) &&
              same(TOVAD_EXEC_REFUSED, tova::script_outcome::refused) &&
              same(TOVAD_EXEC_NOT_STARTED, tova::script_outcome::not_started));

// Casts the executor's outcome straight to the journal's enum, which the static_assert makes
// valid, and returns the journal's word for it.
const char *outcome_name(tovad_exec_outcome_t outcome)
{
    return tova::outcome_name(static_cast<tova::script_outcome>(outcome));
}

journal_script_record not_started_record(uint64_t eid, const std::string &script, int64_t time_us,
                                         const char *why)
{
    // A null `why` becomes an empty reason; pid, duration and code keep the record's defaults.
    journal_script_record record;
    record.eid = eid;
    record.script = script;
    record.start_us = time_us;
    record.outcome = outcome_name(TOVAD_EXEC_NOT_STARTED);
    record.reason = why != nullptr ? why : "";
    return record;
}

journal_script_record held_record(uint64_t eid, const std::string &script, int64_t time_us)
{
    journal_script_record record;
    record.eid = eid;
    record.script = script;
    record.start_us = time_us;
    // The literal word "held" is stored directly rather than mapped from an executor outcome
    // through outcome_name; no reason is set.
    record.outcome = "held";
    return record;
}

// The context argument is unused; a null script name becomes empty, and a null reason leaves the
// record's reason at its default before the record is moved into the journal.
extern "C" void record_script_ending(const tovad_exec_result_t *result, void *)
{
    journal_script_record record;
    record.eid = result->eid;
    record.script = result->script != nullptr ? result->script : "";
    record.pid = static_cast<int>(result->pid);
    record.start_us = result->start_usec;
    record.duration_us = result->duration_usec;
    record.outcome = outcome_name(result->outcome);
    record.code = result->code;
    if (result->reason != nullptr)
        record.reason = result->reason;
    journal_script(std::move(record));
}

std::string route_targets(unsigned routes)
{
    std::string out;
    // Bits are tested in this fixed order, so the names always come out as diagnosis, retire, slm;
    // with only the retire and slm bits set the result is "retire,slm", and bits outside these
    // three are ignored.
    for (auto [bit, name] :
         {std::pair{TOVA_AGENT_ROUTE_DIAGNOSIS, "diagnosis"},
          std::pair{TOVA_AGENT_ROUTE_RETIRE, "retire"}, std::pair{TOVA_AGENT_ROUTE_SLM, "slm"}}) {
        if ((routes & bit) != 0)
            out += (out.empty() ? "" : ",") + std::string(name);
    }
    return out.empty() ? "dropped" : out;
}

journal_route_record route_record(uint64_t eid, const tova_agent_decision_t &decision)
{
    journal_route_record record;
    record.eid = eid;
    // A decision that routes nowhere is journaled as "dropped".
    record.targets = route_targets(decision.ad_routes);
    record.event_class = decision.ad_class;
    record.subclass = decision.ad_subclass;
    record.mapped = decision.ad_mapped != 0;
    record.pool_guid = decision.ad_pool_guid;
    record.vdev_guid = decision.ad_vdev_guid;
    return record;
}

std::vector<PoolSummary> pool_summaries(libtova_handle_t *pools)
{
    std::vector<PoolSummary> out;
    // A pool without "name" gets an empty name, one without "pool_guid" keeps guid 0, and one
    // without "vdev_tree" keeps 0 leaves and an empty vdev_tree.
    each_pool(pools, [&](nvlist_handle config) {
        PoolSummary pool;
        pool.name = lookup_string(config, "name");
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool.guid);
        nvlist_handle tree = nullptr;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0) {
            // walk_leaves visits only nodes with no "children" array, so interior vdevs are not
            // counted.
            walk_leaves(tree, [&](nvlist_handle) { pool.leaves++; });
            pool.vdev_tree = nvlist_to_json(tree);
        }
        out.push_back(std::move(pool));
    });
    return out;
}

LeafPlace find_leaf(libtova_handle_t *pools, uint64_t pool_guid, uint64_t vdev_guid)
{
    LeafPlace place;
    each_pool(pools, [&](nvlist_handle config) {
        uint64_t guid = 0;
        (void)nvlist_lookup_uint64(config, "pool_guid", &guid);
        nvlist_handle tree = nullptr;
        // each_pool cannot stop early, so once a leaf has been found every later pool is skipped
        // here; the first match wins.
        if (!place.pool.empty() || guid != pool_guid ||
            nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
            return;
        walk_leaves(tree, [&](nvlist_handle leaf) {
            uint64_t leaf_guid = 0;
            // The same first-match rule applies inside the tree, since walk_leaves keeps visiting
            // after a hit.
            if (place.pool.empty() && nvlist_lookup_uint64(leaf, "guid", &leaf_guid) == 0 &&
                leaf_guid == vdev_guid) {
                place.pool = lookup_string(config, "name");
                // A nameless pool is named by its decimal guid, so a found leaf never leaves
                // `pool` empty, which callers read as "no pool has it".
                if (place.pool.empty())
                    place.pool = std::to_string(guid);
                place.devid = lookup_string(leaf, "devid");
                place.path = lookup_string(leaf, "path");
            }
        });
    });
    return place;
}

journal_run_info run_info(const char *version, bool monitor, libtova_handle_t *pools,
                          const std::vector<std::string> &scripts,
                          const std::vector<std::string> &refused, const RunPaths &paths)
{
    using json = nlohmann::ordered_json;
    // Invalid UTF-8 in pool names, paths or script names is replaced during dump instead of making
    // it throw.
    constexpr auto kReplace = json::error_handler_t::replace;
    journal_run_info info;
    info.version = version;
    info.pid = static_cast<int>(::getpid());
    info.monitor = monitor;
    json list = json::array();
    for (const auto &pool : pool_summaries(pools)) {
        json entry = {{"name", pool.name}, {"guid", pool.guid}, {"leaves", pool.leaves}};
        // Parsing with exceptions off yields a discarded value on bad input; an empty tree string
        // also fails to parse, so such a pool's entry simply has no "vdev_tree".
        json tree = json::parse(pool.vdev_tree, nullptr, false);
        if (!pool.vdev_tree.empty() && !tree.is_discarded())
            entry["vdev_tree"] = std::move(tree);
        list.push_back(std::move(entry));
    }
    info.pools = list.dump(-1, ' ', false, kReplace);
    info.scripts = json(scripts).dump(-1, ' ', false, kReplace);
    list = json::array();
    for (const auto &line : refused) {
        // Splits at the first ": ": "a.sh: not executable" gives name "a.sh" and reason "not
        // executable"; with no ": ", substr(0, npos) keeps the whole line as the name and the
        // reason is empty.
        size_t colon = line.find(": ");
        list.push_back({{"name", line.substr(0, colon)},
                        {"reason", colon == std::string::npos ? "" : line.substr(colon + 2)}});
    }
    info.refused = list.dump(-1, ' ', false, kReplace);
    info.paths = json({{"socket", paths.socket}, {"pid_file", paths.pid_file}}).dump(-1, ' ', false,
                                                                                    kReplace);
    return info;
}

}  // namespace tovad
