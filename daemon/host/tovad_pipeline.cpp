// tovad_pipeline.cpp: id, route, journal, agents, script queue: every event, in that order.
//
// The state here belongs to the main thread, but for g_journal_slow, which the script threads
// read and write as they wait for an event to reach the journal.
#include "tovad_pipeline.h"

#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <atomic>
#include <cinttypes>
#include <ctime>

#include "tova_journal.h"
#include "tovad_escape.h"
#include "tovad_exec.h"
#include "tovad_log.h"
#include "tovad_record.h"
#include "tovad_select.h"

namespace tovad
{

namespace
{

// How long an event's first script may wait for the event to reach the journal.
constexpr int kJournalWaitMs = 1000;

PipelineOptions g_options;
uint64_t g_last_eid = 0;
bool g_scripts_running = false;
std::shared_ptr<const ScriptSet> g_scripts;
// The last wait for the writer timed out: do not wait again until one succeeds.
std::atomic<bool> g_journal_slow{false};
// Scripts the executor stopped waiting for, to be reaped by pid (script threads add, the main
// thread reaps).
std::mutex g_abandoned_lock;
std::vector<pid_t> g_abandoned;

int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// The event is on file before its first script starts, so a crash cannot lose it.
void before_first_script(const ScriptJob &job)
{
    if (!g_options.journal)
        return;
    bool slow = g_journal_slow.load(std::memory_order_relaxed);
    g_journal_slow.store(!journal_wait_committed(job.eid, slow ? 0 : kJournalWaitMs),
                         std::memory_order_relaxed);
}

// Scripts that will not run are on file as such, each with the reason, never left unsaid.
void scripts_dropped(const ScriptJob &job, const char *why)
{
    if (!g_options.journal)
        return;
    const Event &event = *job.event;
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    int64_t now = now_us();
    for (const auto &name : job.names)
        for (int i = tovad_select::count(event.event_class.c_str(), subclass, name); i > 0; i--)
            journal_script(not_started_record(job.eid, name, now, why));
    if (std::string_view(why) != "the daemon is stopping")
        journal_missed(1);
}

// The executor's observer, on the script threads: the journal's record of each script, and
// the children it will not wait for.
extern "C" void script_ended(const tovad_exec_result_t *result, void *)
{
    if (g_options.journal)
        record_script_ending(result, nullptr);
    if ((result->outcome == TOVAD_EXEC_KILLED || result->outcome == TOVAD_EXEC_LOST) &&
        result->pid > 0) {
        std::lock_guard lock(g_abandoned_lock);
        g_abandoned.push_back(result->pid);
    }
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + std::to_string(WTERMSIG(status)) + "/" +
               strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

size_t pipeline_reap(int wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::vector<std::pair<pid_t, int>> reaped;
    size_t left = 0;
    for (;;) {
        {
            std::lock_guard lock(g_abandoned_lock);
            for (auto it = g_abandoned.begin(); it != g_abandoned.end();) {
                int status = 0;
                pid_t pid = ::waitpid(*it, &status, WNOHANG);
                if (pid == *it || (pid < 0 && errno == ECHILD)) {
                    if (pid == *it)
                        reaped.emplace_back(pid, status);
                    it = g_abandoned.erase(it);
                } else {
                    ++it;
                }
            }
            left = g_abandoned.size();
        }
        if (left == 0 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto [pid, status] : reaped)
        tovad_log_msg(LOG_INFO, "tovad: reaped pid %d (%s)", static_cast<int>(pid),
                      describe_status(status).c_str());
    return left;
}

bool pipeline_init(const PipelineOptions &options, std::string &error)
{
    g_options = options;
    g_last_eid = 0;
    g_journal_slow = false;
    ScriptJobsOptions jobs;
    jobs.jobs = options.script_jobs;
    jobs.starting = before_first_script;
    jobs.dropped = scripts_dropped;
    // Set before the script threads start, and cleared only after they are joined.
    tovad_exec_set_observer(script_ended, nullptr);
    g_scripts_running = script_jobs_init(jobs, error);
    return g_scripts_running;
}

void pipeline_stop_scripts()
{
    if (g_scripts_running)
        script_jobs_stop();
}

void pipeline_fini()
{
    if (g_scripts_running)
        script_jobs_fini();
    g_scripts_running = false;
    g_scripts.reset();
    tovad_exec_set_observer(nullptr, nullptr);
}

void pipeline_set_scripts(std::shared_ptr<const ScriptSet> scripts)
{
    g_scripts = std::move(scripts);
}

uint64_t pipeline_last_eid()
{
    return g_last_eid;
}

std::string pipeline_device_key(const Event &event, const tova_agent_decision_t &decision)
{
    const char *devid = nullptr;
    if (nvlist_lookup_string(event.payload.get(), "devid", &devid) == 0 && devid != nullptr &&
        devid[0] != '\0')
        return std::string("devid:") + devid;
    uint64_t guid = 0;
    if (nvlist_lookup_uint64(event.payload.get(), "vdev_guid", &guid) != 0 || guid == 0)
        guid = decision.ad_vdev_guid;
    return guid != 0 ? "vdev:" + std::to_string(guid) : std::string();
}

uint64_t pipeline_handle(PipelineEvent in)
{
    const Event &event = in.event;
    uint64_t eid = ++g_last_eid;
    tova_agent_decision_t decision = in.decision;
    if (!in.posted)
        tova_agent_decide(g_options.pools, event.event_class.c_str(), event.subclass.c_str(),
                          event.payload.get(), &decision);
    tovad_log_msg(LOG_INFO, "tovad: eid=%" PRIu64 " class=%s subclass=%s", eid,
                  log_escape(event.event_class).c_str(), log_escape(event.subclass).c_str());
    if (g_options.journal) {
        journal_event(eid, in.time_us, in.source, event.event_class, event.subclass,
                      event.payload_json);
        journal_route(route_record(eid, decision));
        // A device that comes back ends its faults (the writer logs each one it closes); the
        // modules still see the event as before.
        const char *devid = nullptr;
        if ((event.event_class == "EC_dev_add" || event.event_class == "EC_dev_status") &&
            nvlist_lookup_string(event.payload.get(), "devid", &devid) == 0 && devid != nullptr)
            (void)journal_fault_close(devid, in.time_us, "resolved: device returned");
    }
    if (!in.posted)
        tova_agent_post_routed(&decision, event.payload.get());

    if (!g_scripts_running || !g_scripts)
        return eid;
    std::vector<std::string> names =
        script_jobs_select(g_scripts->scan.names, event.event_class, event.subclass);
    if (names.empty())
        return eid;
    ScriptJob job;
    job.eid = eid;
    job.device = pipeline_device_key(event, decision);
    job.environment = event_environment(eid, event);
    job.json = event_json(eid, event);
    job.scripts = g_scripts;
    job.names = std::move(names);
    job.event = std::make_shared<const Event>(std::move(in.event));
    (void)script_jobs_submit(std::move(job));
    return eid;
}

}  // namespace tovad
