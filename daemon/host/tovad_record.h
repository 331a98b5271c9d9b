/* tovad_record.h: what the daemon puts into its journal and tovactl explains: script endings,
 * routing decisions, pools and scripts, in the journal's words. */
#ifndef TOVAD_RECORD_H
#define TOVAD_RECORD_H

#include <cstdint>
#include <string>
#include <vector>

#include "libtova.h"
#include "tova_agents.h"
#include "tova_journal.h"
#include "tovad_exec.h"

namespace tovad
{

/* The word the journal stores for the outcome (tova_outcome.h). */
const char *outcome_name(tovad_exec_outcome_t outcome);

/* A script that was selected but not started, and why ("the daemon is stopping", ...). */
journal_script_record not_started_record(uint64_t eid, const std::string &script, int64_t time_us,
                                         const char *why);

/* A script that was selected but held back (a flapping device's fault event). */
journal_script_record held_record(uint64_t eid, const std::string &script, int64_t time_us);

/* The executor's observer: journals each script's ending. */
extern "C" void record_script_ending(const tovad_exec_result_t *result, void *context);

/* "diagnosis,retire,slm" as far as each applies, or "dropped". */
std::string route_targets(unsigned routes);
journal_route_record route_record(uint64_t eid, const tova_agent_decision_t &decision);

struct PoolSummary {
    std::string name;
    uint64_t guid = 0;
    int leaves = 0;
    std::string vdev_tree; /* JSON; empty when the pool has none */
};
std::vector<PoolSummary> pool_summaries(libtova_handle_t *pools);

/* The pool and leaf that carry a vdev guid; empty names when no pool has it. */
struct LeafPlace {
    std::string pool;
    std::string devid;
    std::string path;
};
LeafPlace find_leaf(libtova_handle_t *pools, uint64_t pool_guid, uint64_t vdev_guid);

/* Where a daemon can be reached, as its run record keeps it for tovactl. */
struct RunPaths {
    std::string socket;
    std::string pid_file;
};

/* The run's description: pools with their vdev trees (from which tovactl derives their states
 * as the daemon does), runnable scripts, refused ones as "name: why", and its paths. */
journal_run_info run_info(const char *version, bool monitor, libtova_handle_t *pools,
                          const std::vector<std::string> &scripts,
                          const std::vector<std::string> &refused, const RunPaths &paths);

}  // namespace tovad

#endif
