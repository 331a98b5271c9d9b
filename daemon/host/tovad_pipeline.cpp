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
#include "tova_pool_walk.h"
#include "tovad_util.h"

#include <nlohmann/json.hpp>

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

// The event is on file before its first script starts, so a crash cannot lose it.
void before_first_script(const ScriptJob &job)
{
    if (!g_options.journal)
        return;
    bool slow = g_journal_slow.load(std::memory_order_relaxed);
    g_journal_slow.store(!journal_wait_committed(job.eid, slow ? 0 : kJournalWaitMs),
                         std::memory_order_relaxed);
}

// A payload that names other guids than the leaf its devid or vdev guid maps to: the scripts are
// given the leaf's, and the difference is said.
void warn_if_guids_differ(uint64_t eid, const Event &event, const EventContext &context)
{
    for (auto [name, mapped] : {std::pair{"pool_guid", context.pool_guid},
                                std::pair{"vdev_guid", context.vdev_guid}}) {
        uint64_t given = 0;
        if (nvlist_lookup_uint64(event.payload.get(), name, &given) == 0 && given != mapped)
            tovad_log_msg(LOG_WARNING,
                          "tovad: eid=%" PRIu64 ": the payload's %s %" PRIu64
                          " is not the mapped leaf's %" PRIu64 "; the scripts get the leaf's",
                          eid, name, given, mapped);
    }
}

// Scripts that will not run are on file as such, each with the reason, never left unsaid.
void scripts_dropped(const ScriptJob &job, const char *why)
{
    if (!g_options.journal)
        return;
    const Event &event = *job.event;
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    int64_t now = realtime_us();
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

// The daemon's own part of the JSON on descriptor 3: the source, the pool leaf, the fault.
std::string context_json(const char *source, const EventContext &c)
{
    using json = nlohmann::ordered_json;
    json out = json::object();
    out["source"] = source;
    if (c.mapped)
        out["pool"] = {{"name", c.pool},
                       {"pool_guid", c.pool_guid},
                       {"vdev_guid", c.vdev_guid},
                       {"state", c.pool_state}};
    if (c.fault) {
        json f = {{"state", c.fault_state},
                            {"reason", c.fault_reason},
                            {"count", c.fault_count},
                            {"held", c.held}};
        if (!c.previous_pool_state.empty())
            f["previous_pool_state"] = c.previous_pool_state;
        out["fault"] = std::move(f);
    }
    std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.substr(1, text.size() - 2);  // the members, without the braces
}

// Held scripts are on file as such, each once per time it would have run, and counted.
void scripts_held(uint64_t eid, const Event &event, const std::vector<std::string> &names)
{
    if (!g_options.journal)
        return;
    const char *subclass = event.subclass.empty() ? nullptr : event.subclass.c_str();
    int64_t now = realtime_us();
    for (const auto &name : names)
        for (int i = tovad_select::count(event.event_class.c_str(), subclass, name); i > 0; i--)
            journal_script(held_record(eid, name, now));
}

// The event's scripts, if any select it, into its device's queue (or held).
void queue_scripts(uint64_t eid, PipelineEvent &in, const tova_agent_decision_t &decision)
{
    if (!g_scripts_running || !g_scripts)
        return;
    const Event &event = in.event;
    std::vector<std::string> names =
        script_jobs_select(g_scripts->scan.names, event.event_class, event.subclass);
    if (names.empty())
        return;
    if (in.context.hold) {
        scripts_held(eid, event, names);
        return;
    }
    EventContext &context = in.context;
    if (!context.placed)
        pipeline_place(g_options.pools, event, decision, context);
    if (context.mapped && context.pool_state.empty() && g_options.pool_state)
        (void)g_options.pool_state(context.pool_guid, context.pool_state);
    if (context.mapped && !context.placed)
        warn_if_guids_differ(eid, event, context);
    ScriptJob job;
    job.eid = eid;
    job.device = pipeline_device_key(event, decision);
    job.environment = pipeline_environment(eid, event, in.source, context);
    job.json = event_json(eid, event, context_json(in.source, context));
    job.scripts = g_scripts;
    job.names = std::move(names);
    job.event = std::make_shared<const Event>(std::move(in.event));
    (void)script_jobs_submit(std::move(job));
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

void pipeline_place(libtova_handle_t *pools, const Event &event,
                    const tova_agent_decision_t &decision, EventContext &context)
{
    nvlist_handle payload = event.payload.get();
    uint64_t want_pool = 0, want_vdev = 0;
    const char *devid = nullptr;
    if (decision.ad_mapped) {
        if (decision.ad_vdev_guid == 0)
            return;
        want_pool = decision.ad_pool_guid;
        want_vdev = decision.ad_vdev_guid;
    } else {
        (void)nvlist_lookup_uint64(payload, "vdev_guid", &want_vdev);
        if (want_vdev != 0)
            (void)nvlist_lookup_uint64(payload, "pool_guid", &want_pool);
        else if (nvlist_lookup_string(payload, "devid", &devid) != 0 || devid == nullptr ||
                 devid[0] == '\0')
            return;
    }
    tova::each_leaf(pools, [&](nvlist_handle config, nvlist_handle leaf) {
        uint64_t pool_guid = 0, vdev_guid = 0;
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool_guid);
        (void)nvlist_lookup_uint64(leaf, "guid", &vdev_guid);
        if (vdev_guid == 0)
            return false;
        if (want_vdev != 0) {
            if (vdev_guid != want_vdev || (want_pool != 0 && pool_guid != want_pool))
                return false;
        } else {
            const char *leaf_devid = nullptr;
            if (nvlist_lookup_string(leaf, "devid", &leaf_devid) != 0 || leaf_devid == nullptr ||
                std::strcmp(leaf_devid, devid) != 0)
                return false;
        }
        context.mapped = true;
        context.pool_guid = pool_guid;
        context.vdev_guid = vdev_guid;
        context.pool = tova::lookup_string(config, "name");
        if (context.pool.empty())
            context.pool = std::to_string(pool_guid);
        return true;
    });
}

std::vector<std::string> pipeline_environment(uint64_t eid, const Event &event,
                                              const char *source, const EventContext &context)
{
    std::vector<std::string> env;
    env.reserve(event.variables.size() + 16);
    env.push_back("TOVA_EID=" + std::to_string(eid));
    env.push_back("TOVA_CLASS=" + event.event_class);
    env.push_back("TOVA_SUBCLASS=" + event.subclass);
    for (const auto &[name, value] : event.variables) {
        // The leaf the event maps to names the guids; the payload may not say otherwise.
        if (context.mapped && (name == "POOL_GUID" || name == "VDEV_GUID"))
            continue;
        env.push_back("TOVA_" + name + "=" + value);
    }
    env.push_back(std::string("TOVA_SOURCE=") + source);
    if (context.mapped) {
        env.push_back("TOVA_POOL=" + context.pool);
        env.push_back("TOVA_POOL_GUID=" + std::to_string(context.pool_guid));
        env.push_back("TOVA_VDEV_GUID=" + std::to_string(context.vdev_guid));
        if (!context.pool_state.empty())
            env.push_back("TOVA_POOL_STATE=" + context.pool_state);
    }
    if (context.fault) {
        env.push_back("TOVA_FAULT_STATE=" + context.fault_state);
        env.push_back("TOVA_FAULT_REASON=" + context.fault_reason);
        env.push_back("TOVA_FAULT_COUNT=" + std::to_string(context.fault_count));
        if (!context.previous_pool_state.empty())
            env.push_back("TOVA_PREVIOUS_POOL_STATE=" + context.previous_pool_state);
        env.push_back("TOVA_HELD=" + std::to_string(context.held));
    }
    env.emplace_back(kScriptPath);
    return env;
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
    }
    if (!in.posted)
        tova_agent_post_routed(&decision, event.payload.get());
    queue_scripts(eid, in, decision);  // takes the event
    return eid;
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

}  // namespace tovad
