// tovad_script_jobs.cpp: per-device script queues and the threads that run them.
//
// Locking.  g_lock guards the queues (g_devices, g_ready), the counts and the flags; it is held
// for list operations only, never while a script runs or a callback is called.  A device with
// jobs and none running is in g_ready exactly once; a worker pops a device from g_ready, takes
// its first job and marks the device running, so no two workers ever run one device's jobs.
// When the job is done the device goes back to the end of g_ready if it has more, which keeps
// a device with a long queue from starving the others.  g_stop_flag is what the executor reads
// between scripts; it is written with an atomic store, read with an atomic load.
#include "tovad_script_jobs.h"

#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "tovad_escape.h"
#include "tovad_exec.h"
#include "tovad_log.h"
#include "tovad_select.h"
#include "tovad_strings_owner.h"
#include "tovad_util.h"

namespace tovad
{

namespace
{

struct Device {
    std::deque<ScriptJob> jobs;
    bool running = false;
    bool refusing = false;  // a refusal of this device was said and its queue has not emptied
};

std::mutex g_lock;
std::condition_variable g_wake;
std::unordered_map<std::string, Device> g_devices;
std::deque<std::string> g_ready;
size_t g_waiting = 0;
size_t g_running = 0;
uint64_t g_refused = 0;
uint64_t g_burst_refused = 0;  // refused since the first refusal of the current burst
bool g_in_burst = false;
bool g_stopping = false;
ScriptJobsOptions g_options;
std::vector<pthread_t> g_threads;
volatile sig_atomic_t g_stop_flag = 0;

// The executor's re-check of a script it has opened, against the scan that listed it.
extern "C" const char *recheck_script(const char *name, const struct stat *st, void *scan)
{
    return script_recheck(*static_cast<const ScriptScan *>(scan), name, *st);
}

std::string describe(const ScriptJob &job)
{
    const Event &e = *job.event;
    return "class=" + std::string(log_escape(e.event_class).view()) +
           " subclass=" + std::string(log_escape(e.subclass).view());
}

void run(const ScriptJob &job)
{
    if (g_options.starting)
        g_options.starting(job);
    const Event &event = *job.event;
    std::string error;
    unique_fd memfd = sealed_memfd("tova-event", job.json, error);
    tova::unique_strings names = tova::make_strings(job.names);
    tova::unique_strings env = tova::make_strings(job.environment);
    if (!memfd || !names || !env) {
        if (error.empty())
            error = "out of memory";
        tovad_log_msg(LOG_WARNING, "tovad: eid=%llu: scripts not run: %s",
                      static_cast<unsigned long long>(job.eid), error.c_str());
        if (g_options.dropped)
            g_options.dropped(job, error.c_str());
        return;
    }
    const ScriptSet &set = *job.scripts;
    tovad_exec_set_trust(set.scan.dir.get(), recheck_script,
                         const_cast<ScriptScan *>(&set.scan));
    // An empty subclass is no prefix at all, not one that every name matches.
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    tovad_exec_process(job.eid, event.event_class.c_str(), subclass, set.dir.c_str(), names.get(),
                       env.get(), memfd.get());
}

// The burst of refusals ends once the room is half empty again; its count is said then.
void end_burst_locked(std::vector<std::string> &say)
{
    if (g_in_burst && g_waiting <= g_options.total / 2) {
        say.push_back("tovad: scripts were not started for " + std::to_string(g_burst_refused) +
                      " events while their queues were full; events are queued again");
        g_in_burst = false;
        g_burst_refused = 0;
    }
}

void *worker(void *)
{
    tovad_exec_set_stop_flag(&g_stop_flag);
    std::unique_lock lock(g_lock);
    for (;;) {
        g_wake.wait(lock, [] { return g_stopping || !g_ready.empty(); });
        if (g_stopping)
            break;
        std::string key = std::move(g_ready.front());
        g_ready.pop_front();
        Device &device = g_devices[key];
        ScriptJob job = std::move(device.jobs.front());
        device.jobs.pop_front();
        device.running = true;
        g_waiting--;
        g_running++;
        std::vector<std::string> say;
        end_burst_locked(say);
        lock.unlock();
        for (const auto &line : say)
            tovad_log_msg(LOG_WARNING, "%s", line.c_str());
        run(job);
        job = ScriptJob{};  // the event's memory goes before the lock is taken again
        lock.lock();
        g_running--;
        Device &after = g_devices[key];
        after.running = false;
        if (!after.jobs.empty()) {
            g_ready.push_back(std::move(key));
            g_wake.notify_one();
        } else {
            g_devices.erase(key);
        }
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> script_jobs_select(const std::vector<std::string> &names,
                                            const std::string &event_class,
                                            const std::string &subclass)
{
    std::vector<std::string> out;
    const char *sub = subclass.empty() ? nullptr : subclass.c_str();
    for (const auto &name : names)
        if (tovad_select::count(event_class.c_str(), sub, name) > 0)
            out.push_back(name);
    return out;
}

bool script_jobs_init(const ScriptJobsOptions &options, std::string &error)
{
    {
        std::lock_guard lock(g_lock);
        g_options = options;
        g_options.jobs = std::clamp(options.jobs, 1, kMaxScriptJobs);
        g_devices.clear();
        g_ready.clear();
        g_waiting = g_running = 0;
        g_refused = g_burst_refused = 0;
        g_in_burst = g_stopping = false;
        __atomic_store_n(&g_stop_flag, 0, __ATOMIC_RELAXED);
    }
    // The workers take no signal: the daemon's handlers expect to run on its main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int rc = 0;
    for (int i = 0; i < g_options.jobs; i++) {
        pthread_t thread;
        rc = pthread_create(&thread, nullptr, worker, nullptr);
        if (rc != 0)
            break;
        g_threads.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (g_threads.empty()) {
        error = std::string("cannot start a thread for the scripts: ") + std::strerror(rc);
        return false;
    }
    if (rc != 0)
        tovad_log_msg(LOG_WARNING, "tovad: only %zu of %d script threads started: %s",
                      g_threads.size(), g_options.jobs, std::strerror(rc));
    return true;
}

bool script_jobs_submit(ScriptJob job)
{
    const char *why = "the daemon is stopping";
    std::string say;  // the first refusal of a burst, for the log
    {
        std::lock_guard lock(g_lock);
        if (!g_threads.empty() && !g_stopping) {
            auto found = g_devices.find(job.device);
            size_t queued = found == g_devices.end() ? 0 : found->second.jobs.size();
            if (g_waiting < g_options.total && queued < g_options.per_device) {
                Device &device = g_devices[job.device];
                device.jobs.push_back(std::move(job));
                g_waiting++;
                if (!device.running && device.jobs.size() == 1)
                    g_ready.push_back(device.jobs.back().device);
                g_wake.notify_one();
                return true;
            }
            why = "too many events wait for their scripts";
            g_refused++;
            g_burst_refused++;
            if (g_waiting >= g_options.total) {
                if (!g_in_burst)
                    say = std::to_string(g_waiting) +
                          " events wait for their scripts; scripts of further events are not "
                          "started until the queues drain";
            } else if (!found->second.refusing) {
                found->second.refusing = true;
                say = std::to_string(queued) + " events of device '" + std::string(log_escape(job.device).view()) +
                      "' wait for their scripts; scripts of its further events are not started "
                      "until those have run";
            }
            g_in_burst = true;
        }
    }
    if (!say.empty())
        tovad_log_msg(LOG_WARNING, "tovad: %s", say.c_str());
    if (g_options.dropped)
        g_options.dropped(job, why);
    return false;
}

void script_jobs_stop()
{
    __atomic_store_n(&g_stop_flag, 1, __ATOMIC_RELAXED);
}

void script_jobs_fini()
{
    script_jobs_stop();
    {
        std::lock_guard lock(g_lock);
        g_stopping = true;
    }
    g_wake.notify_all();
    for (pthread_t thread : g_threads)
        pthread_join(thread, nullptr);
    g_threads.clear();

    // Nothing else touches the queues now.
    std::map<std::string, long> left;
    for (auto &[key, device] : g_devices)
        for (const auto &job : device.jobs) {
            left[describe(job)]++;
            if (g_options.dropped)
                g_options.dropped(job, "the daemon is stopping");
        }
    for (const auto &[what, count] : left)
        tovad_log_msg(LOG_WARNING,
                      "tovad: %ld events %s not run through the scripts: the daemon is stopping",
                      count, what.c_str());
    g_devices.clear();
    g_ready.clear();
    g_waiting = 0;
}

ScriptJobsState script_jobs_state()
{
    std::lock_guard lock(g_lock);
    return {g_waiting, g_running, g_refused};
}

}  // namespace tovad
