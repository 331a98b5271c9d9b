/* tovad_pipeline.h: the one way every event takes through the daemon, whatever its source.
 *
 * On the main thread, in this order: the next event id; the route, decided once (or, for an
 * event the disk-event monitor has posted already, the route it took); the event and that
 * route in the journal; the post to the agents (unless the monitor made it); then the event's
 * scripts into their device's queue (tovad_script_jobs), which runs them off the main loop.
 * Sources (the socket, the monitor's hand-off, the catch-up) only build events and hand them
 * here. */
#ifndef TOVAD_PIPELINE_H
#define TOVAD_PIPELINE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libtova.h"
#include "tova_agents.h"
#include "tovad_event_parse.h"
#include "tovad_script_jobs.h"

namespace tovad
{

/* Where an event came from, as the journal, tovactl and the scripts (TOVA_SOURCE) name it. */
inline constexpr const char *kSourceSocket = "socket";
inline constexpr const char *kSourceUdev = "udev";
inline constexpr const char *kSourceCatchUp = "catch-up";
inline constexpr const char *kSourceFault = "fault";

/* Requests of tovactl's on the socket: not events, never journaled as such.  A repair names
 * its "target" (a vdev guid or a devid), a test alert its "pool_name" (or none) and the
 * "request" that tovactl looks for in the journal. */
inline constexpr std::string_view kControlPrefix = "control.tova.";
inline constexpr std::string_view kControlRepair = "control.tova.repair";
inline constexpr std::string_view kControlTestAlert = "control.tova.test_alert";

/* What the daemon itself tells an event's scripts, beside the payload: the pool leaf the event
 * maps to (TOVA_POOL, TOVA_POOL_GUID, TOVA_VDEV_GUID, TOVA_POOL_STATE) and, for a fault event,
 * the fault (TOVA_FAULT_STATE, TOVA_FAULT_REASON, TOVA_FAULT_COUNT, TOVA_PREVIOUS_POOL_STATE,
 * TOVA_HELD). */
struct EventContext {
    bool placed = false;  /* the source names the leaf itself; else the pipeline looks it up */
    bool mapped = false;  /* the event maps to a pool leaf */
    std::string pool;
    uint64_t pool_guid = 0, vdev_guid = 0;
    std::string pool_state;
    bool fault = false;   /* a fault event: the members below are given */
    std::string fault_state, fault_reason, previous_pool_state;
    uint64_t fault_count = 0;
    uint64_t held = 0;    /* changes held back before this run */
    bool hold = false;    /* run no script: each is journaled as held */
};

struct PipelineEvent {
    Event event;
    const char *source = kSourceSocket;
    int64_t time_us = 0;
    /* Set when the agents have it already, with the route it took. */
    bool posted = false;
    tova_agent_decision_t decision{};
    EventContext context;
};

struct PipelineOptions {
    libtova_handle_t *pools = nullptr;
    bool journal = false;
    int script_jobs = kDefaultScriptJobs;
    /* The state of a pool by guid (false when unknown): for TOVA_POOL_STATE. */
    std::function<bool(uint64_t pool_guid, std::string &state)> pool_state;
};

/* Starts the script queues; false with `error` when they cannot run (the daemon then runs no
 * scripts, and says so). */
[[nodiscard]] bool pipeline_init(const PipelineOptions &options, std::string &error);
/* Lets the running scripts finish (within their time limit), reports what was left, and joins
 * the script threads. */
void pipeline_fini();
/* From now on no script starts (a stop signal came). */
void pipeline_stop_scripts();

/* Reaps, by pid, the scripts the executor gave up waiting for (killed as hung, or whose wait
 * failed), and logs each; returns how many are still to reap.  The daemon calls it on SIGCHLD
 * rather than waiting for any child, which would take the children that an executor on a
 * script thread is waiting for.  `wait_ms` > 0 waits that long at most for them (at a stop). */
size_t pipeline_reap(int wait_ms = 0);

/* The scripts that events handled from now on run. */
void pipeline_set_scripts(std::shared_ptr<const ScriptSet> scripts);

/* The event's way through the daemon; returns its id.  Main thread only. */
uint64_t pipeline_handle(PipelineEvent event);

/* The last event id given out. */
uint64_t pipeline_last_eid();

/* The queue an event's scripts run in: its devid, else its vdev guid, else the shared one. */
std::string pipeline_device_key(const Event &event, const tova_agent_decision_t &decision);

/* The scripts' environment: the payload's variables, then the daemon's own (the context's and
 * TOVA_SOURCE), which win where a payload guid differs from the leaf the event maps to. */
std::vector<std::string> pipeline_environment(uint64_t eid, const Event &event,
                                              const char *source, const EventContext &context);

/* Fills the context's pool leaf from the route (a mapped removal) or the payload's vdev guid or
 * devid, looked up in `pools`. */
void pipeline_place(libtova_handle_t *pools, const Event &event,
                    const tova_agent_decision_t &decision, EventContext &context);

/* A wait status in words: "exit 1", "signal 9/Killed". */
std::string describe_status(int status);

}  // namespace tovad

#endif
