// pools.h: the pools of the journal's last run with their states, derived as the daemon derives
// them (tova::pool_health_of) from the vdev trees the run recorded and the faults open in the
// journal now, never read from a state stored apart; and how tovactl shows them.
#ifndef TOVACTL_POOLS_H
#define TOVACTL_POOLS_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "exposition.h"
#include "tova_journal.h"
#include "tova_pool_health.h"

namespace tovactl
{

struct PoolState {
    std::string name;  // as recorded; may be empty
    uint64_t guid = 0;
    std::optional<tova::pool_health> health;  // absent when the record holds no usable tree
    std::string problem;                      // why it is absent
};

// The pools of a run record's pools JSON (any shape: it is read from a file), each with the
// health its tree and the open or retired faults of `faults` give it.
std::vector<PoolState> pool_states(const nlohmann::ordered_json &pools,
                                   const std::vector<journal_fault_row> &faults);

// The pool's name, or its guid when it has none.
std::string pool_label(uint64_t guid, const std::string &name);
std::string pool_label(const PoolState &pool);

// One line for the pool and one per vdev, indented by depth, with its state; a faulted leaf's
// line says the fault behind it, and the pool's faults on vdevs its tree lacks follow.
std::vector<std::string> pool_tree_lines(const PoolState &pool,
                                         const std::vector<journal_fault_row> &faults, bool utc);

// The same as one JSON object (tovactl's JSON FIELDS in tovactl(8)).
nlohmann::ordered_json pool_json(const PoolState &pool,
                                 const std::vector<journal_fault_row> &faults);

// A fault as `tovactl faults --json` gives it.
nlohmann::ordered_json fault_json(const journal_fault_row &fault);

// tova_pool_state{pool,state} (1 for the state the pool is in, 0 for the other two) and
// tova_vdevs_faulted{pool}, for each pool whose state is known.
void pool_metrics(Exposition &out, const std::vector<PoolState> &pools);

}  // namespace tovactl

#endif
