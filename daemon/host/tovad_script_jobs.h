/* tovad_script_jobs.h: the event scripts, run off the daemon's main loop in one queue per
 * device, a few devices at a time.
 *
 * The main loop hands each event that has scripts to run here and goes back to its socket at
 * once.  Events of one device (its devid, else its vdev guid; events naming neither share one
 * queue) run in the order they came, one at a time; different devices run side by side on at
 * most `jobs` threads, so a hung script holds up only its own device.  The queues are bounded:
 * an event that finds no room has its scripts recorded as not started, counted, and said once
 * per burst.  tovad_exec_process remains the runner of one event's scripts. */
#ifndef TOVAD_SCRIPT_JOBS_H
#define TOVAD_SCRIPT_JOBS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovad_event_parse.h"
#include "tovad_scripts.h"

namespace tovad
{

inline constexpr int kDefaultScriptJobs = 4;
inline constexpr int kMaxScriptJobs = 64;
/* Events waiting for their scripts: for one device, and for all of them. */
inline constexpr size_t kScriptQueueDevice = 1024;
inline constexpr size_t kScriptQueueTotal = 4096;

/* One scan of the script directory: the runnable names and the directory as checked, shared
 * by the events queued under it, so that a reload does not change what a queued event runs. */
struct ScriptSet {
    std::string dir;
    ScriptScan scan;
};

/* The scripts of one event. */
struct ScriptJob {
    uint64_t eid = 0;
    std::string device;                     /* the queue: devid or vdev guid, or empty */
    std::shared_ptr<const Event> event;
    std::vector<std::string> environment;   /* "NAME=value" */
    std::string json;                       /* the event as the scripts read it on descriptor 3 */
    std::shared_ptr<const ScriptSet> scripts;
    std::vector<std::string> names;         /* the scripts of the set that the event selects */
};

/* Called with a job whose scripts will not run and why; on the submitting thread for a full
 * queue, on the stopping thread for what was left at a stop. */
using ScriptJobDropped = std::function<void(const ScriptJob &job, const char *why)>;
/* Called on a worker just before a job's first script starts (the daemon waits there for the
 * event to be on file). */
using ScriptJobStarting = std::function<void(const ScriptJob &job)>;

struct ScriptJobsOptions {
    int jobs = kDefaultScriptJobs;
    size_t per_device = kScriptQueueDevice;
    size_t total = kScriptQueueTotal;
    ScriptJobDropped dropped;
    ScriptJobStarting starting;
};

/* Starts the workers (with every signal blocked).  False with `error` when none could start. */
[[nodiscard]] bool script_jobs_init(const ScriptJobsOptions &options, std::string &error);

/* Queues a job; false when its device's queue or the whole room is full, in which case
 * `dropped` has been told ("too many events wait for their scripts") and the first refusal
 * of a burst is logged.  Any thread. */
bool script_jobs_submit(ScriptJob job);

/* From now on no script starts; those running keep the rest of their time.  Async with the
 * workers: returns at once. */
void script_jobs_stop();

/* Stops, joins the workers, and reports what was left waiting: each such job to `dropped`
 * ("the daemon is stopping") and a line per class to the log. */
void script_jobs_fini();

struct ScriptJobsState {
    size_t waiting = 0;   /* jobs queued */
    size_t running = 0;   /* jobs whose scripts are running */
    uint64_t refused = 0; /* jobs refused for want of room, since init */
};
ScriptJobsState script_jobs_state();

/* The scripts of `names` that an event of this class and subclass selects, in the order the
 * executor would run them (a name selected by two prefixes appears once: the executor runs
 * it for each). */
std::vector<std::string> script_jobs_select(const std::vector<std::string> &names,
                                            const std::string &event_class,
                                            const std::string &subclass);

}  // namespace tovad

#endif
