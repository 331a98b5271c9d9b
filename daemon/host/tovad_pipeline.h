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
#include <memory>
#include <string>

#include "libtova.h"
#include "tova_agents.h"
#include "tovad_event_parse.h"
#include "tovad_script_jobs.h"

namespace tovad
{

/* Where an event came from, as the journal and tovactl name it. */
inline constexpr const char *kSourceSocket = "socket";
inline constexpr const char *kSourceUdev = "udev";
inline constexpr const char *kSourceCatchUp = "catch-up";

struct PipelineEvent {
    Event event;
    const char *source = kSourceSocket;
    int64_t time_us = 0;
    /* Set when the agents have it already, with the route it took. */
    bool posted = false;
    tova_agent_decision_t decision{};
};

struct PipelineOptions {
    libtova_handle_t *pools = nullptr;
    bool journal = false;
    int script_jobs = kDefaultScriptJobs;
};

/* Starts the script queues; false with `error` when they cannot run (the daemon then runs no
 * scripts, and says so). */
[[nodiscard]] bool pipeline_init(const PipelineOptions &options, std::string &error);
/* Lets the running scripts finish (within their time limit), reports what was left, and joins
 * the script threads. */
void pipeline_fini();
/* From now on no script starts (a stop signal came). */
void pipeline_stop_scripts();

/* The scripts that events handled from now on run. */
void pipeline_set_scripts(std::shared_ptr<const ScriptSet> scripts);

/* The event's way through the daemon; returns its id.  Main thread only. */
uint64_t pipeline_handle(PipelineEvent event);

/* The last event id given out. */
uint64_t pipeline_last_eid();

/* The queue an event's scripts run in: its devid, else its vdev guid, else the shared one. */
std::string pipeline_device_key(const Event &event, const tova_agent_decision_t &decision);

}  // namespace tovad

#endif
