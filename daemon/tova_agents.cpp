// tova_agents.cpp: the agent event queue, its consumer thread, routing, and event posting.
//
// Lock protocol.  agent_lock guards agent_events and agent_exiting and nothing
// else.  It is held only around list operations and flag tests: producers
// duplicate and rewrite their event and walk the pool configurations before
// they take it, append, drop it and only then signal agent_cond.  The single
// consumer pops one record under the lock and routes it with the lock
// released, so posting never waits for a module.  tova_agent_fini sets the
// flag under the lock and signals after releasing it; the consumer tests the
// flag before waiting, after every wake-up and before taking each record, so
// it can neither miss the flag nor deliver once shutdown has begun.
// agent_accepting, under the same lock, is what a producer tests before it
// appends: it is set once the consumer runs and cleared with the exiting flag,
// so a post outside that window is refused and counted instead of touching a
// queue that is not there.  Every log call is made with the lock released.
#include "tova_agents.h"

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <syslog.h>

#include "list.h"
#include "tova_log_hook.h"
#include "tovad_escape.h"
#include "tovad_log.h"

namespace {

struct agent_queued_event_t {
    char qe_class[64];
    char qe_subclass[32];
    nvlist_handle qe_payload;
    list_node_t qe_link;
};


list_t agent_events;
pthread_mutex_t agent_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t agent_cond = PTHREAD_COND_INITIALIZER;
int agent_exiting;
bool agent_accepting;
uint64_t agent_refused;

constexpr std::string_view kRemovedClass = "resource.fs.tova.removed";

// The decision of the calling thread's last post (tova_agent_last_decision).
tova_agent_observer_t agent_observer;
void *agent_observer_context;

thread_local tova_agent_decision_t agent_last_decision;
thread_local bool agent_has_last_decision;

void _tova_agent_free_event(agent_queued_event_t *event)
{
    nvlist_free(event->qe_payload);
    free(event);
}

// Shutdown frees what the consumer never took; each one is said, so that a
// disk removal lost at shutdown is at least in the log.
void _tova_agent_log_undelivered(const agent_queued_event_t *event)
{
    const char *devid = nullptr;
    if (nvlist_lookup_string(event->qe_payload, "devid", &devid) != 0)
        devid = nullptr;
    char guid[40] = "";
    uint64_t vdev_guid = 0;
    if (nvlist_lookup_uint64(event->qe_payload, "vdev_guid", &vdev_guid) == 0)
        snprintf(guid, sizeof guid, " vdev_guid=%llu", static_cast<unsigned long long>(vdev_guid));
    tovad_log_msg(LOG_WARNING, "tova_agent_fini: queued event not delivered: class=%s%s%s%s",
                  tovad::log_escape(event->qe_class).c_str(), devid != nullptr ? " devid=" : "",
                  devid != nullptr ? tovad::log_escape(devid).c_str() : "", guid);
}

void _tova_agent_route(agent_queued_event_t *event)
{
    unsigned routes = tova_route_modules(event->qe_class);
    if ((routes & TOVA_AGENT_ROUTE_DIAGNOSIS) != 0)
        fmd_module_recv(fmd_module_hdl("tova-diagnosis"), event->qe_payload, event->qe_class);
    if ((routes & TOVA_AGENT_ROUTE_RETIRE) != 0)
        fmd_module_recv(fmd_module_hdl("tova-retire"), event->qe_payload, event->qe_class);
    if ((routes & TOVA_AGENT_ROUTE_SLM) != 0)
        (void)tova_slm_event(event->qe_class, event->qe_subclass, event->qe_payload);
}

void *tova_agent_consumer_thread(void *)
{
    for (;;) {
        pthread_mutex_lock(&agent_lock);
        if (agent_exiting)
            break;
        bool exiting = false;
        while (list_is_empty(&agent_events)) {
            pthread_cond_wait(&agent_cond, &agent_lock);
            if (agent_exiting) {
                exiting = true;
                break;
            }
        }
        if (exiting || agent_exiting)
            break;
        auto *event = static_cast<agent_queued_event_t *>(list_head(&agent_events));
        if (event == nullptr) {
            pthread_mutex_unlock(&agent_lock);
            continue;
        }
        list_remove(&agent_events, event);
        pthread_mutex_unlock(&agent_lock);

        _tova_agent_route(event);
        if (agent_observer != nullptr)
            agent_observer(event->qe_class, event->qe_payload, agent_observer_context);
        _tova_agent_free_event(event);
    }
    pthread_mutex_unlock(&agent_lock);
    tovad_log_msg(LOG_INFO, "tova_agent_consumer_thread: exiting");
    return nullptr;
}

int64_t _tova_agent_now_us()
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

}  // namespace

extern "C" {

libtova_handle_t *g_tova_hdl;
pthread_t g_agents_tid;

libtova_handle_t *__libtova_init(void)
{
    return g_tova_hdl;
}

// The handle belongs to whoever called tova_agent_init; the modules only borrow it.
void __libtova_fini(libtova_handle_t *) {}

void tova_agent_init(libtova_handle_t *handle)
{
    g_tova_hdl = handle;
    // The SLM and the fault modules are libraries: their lines go to the daemon's log.
    tova_log_set_hook(tovad_log_msg);

    if (tova_slm_init(handle) != 0)
        tovad_log_die("Failed to initialize tova slm");

    tovad_log_msg(LOG_INFO, "Add Agent: init");

    fmd_hdl_t *hdl = fmd_module_hdl("tova-diagnosis");
    _tova_diagnosis_init(hdl);
    if (!fmd_module_initialized(hdl))
        tovad_log_die("Failed to initialize tova diagnosis");

    hdl = fmd_module_hdl("tova-retire");
    _tova_retire_init(hdl);
    if (!fmd_module_initialized(hdl))
        tovad_log_die("Failed to initialize tova retire");

    list_create(&agent_events, sizeof(agent_queued_event_t), offsetof(agent_queued_event_t, qe_link));

    if (pthread_create(&g_agents_tid, nullptr, tova_agent_consumer_thread, nullptr) != 0) {
        list_destroy(&agent_events);
        tovad_log_die("Failed to initialize agents");
    }
    pthread_mutex_lock(&agent_lock);
    agent_accepting = true;
    pthread_mutex_unlock(&agent_lock);
}

void tova_agent_fini(void)
{
    pthread_mutex_lock(&agent_lock);
    agent_exiting = 1;
    agent_accepting = false;
    pthread_mutex_unlock(&agent_lock);
    pthread_cond_signal(&agent_cond);

    (void)pthread_join(g_agents_tid, nullptr);

    // The consumer is gone: nothing else touches the queue from here on.
    while (auto *event = static_cast<agent_queued_event_t *>(list_head(&agent_events))) {
        list_remove(&agent_events, event);
        _tova_agent_log_undelivered(event);
        _tova_agent_free_event(event);
    }
    list_destroy(&agent_events);

    if (fmd_hdl_t *hdl = fmd_module_hdl("tova-retire")) {
        _tova_retire_fini(hdl);
        fmd_hdl_unregister(hdl);
    }
    if (fmd_hdl_t *hdl = fmd_module_hdl("tova-diagnosis")) {
        _tova_diagnosis_fini(hdl);
        fmd_hdl_unregister(hdl);
    }

    tovad_log_msg(LOG_INFO, "Add Agent: fini");
    tova_slm_fini();
    g_tova_hdl = nullptr;
}

void tova_agent_post_event(const char *event_class, const char *subclass, nvlist_handle payload)
{
    // An event without class could be routed nowhere; it is dropped like one that cannot be queued.
    if (event_class == nullptr)
        return;
    tova_agent_decision_t decision;
    tova_agent_decide(g_tova_hdl, event_class, subclass, payload, &decision);
    agent_last_decision = decision;
    agent_has_last_decision = true;
    tova_agent_post_routed(&decision, payload);
}

void tova_agent_post_routed(const tova_agent_decision_t *decision, nvlist_handle payload)
{
    if (decision == nullptr)
        return;
    auto *event = static_cast<agent_queued_event_t *>(malloc(sizeof(agent_queued_event_t)));
    if (event == nullptr)
        return;
    event->qe_payload = nullptr;
    if (nvlist_dup(payload, &event->qe_payload, 0) != 0) {
        free(event);
        return;
    }
    // Turns a whole-disk removal into the resource event of the fault modules.
    if (decision->ad_mapped) {
        (void)tova_route_rewrite(decision, _tova_agent_now_us(), event->qe_payload);
        tovad_log_msg(LOG_INFO, "agent post event: mapping '%s' to '%s'", "EC_dev_remove",
                      kRemovedClass.data());
    }
    memcpy(event->qe_class, decision->ad_class, sizeof event->qe_class);
    memcpy(event->qe_subclass, decision->ad_subclass, sizeof event->qe_subclass);
    event->qe_link = {};

    pthread_mutex_lock(&agent_lock);
    bool accepted = agent_accepting;
    if (accepted)
        list_insert_tail(&agent_events, event);
    else
        agent_refused++;
    uint64_t refused = agent_refused;
    pthread_mutex_unlock(&agent_lock);
    if (accepted) {
        pthread_cond_signal(&agent_cond);
        return;
    }
    tovad_log_msg(LOG_WARNING,
                  "tova_agent_post_event: the dispatcher is not running; %s event dropped "
                  "(%llu refused so far)",
                  tovad::log_escape(event->qe_class).c_str(),
                  static_cast<unsigned long long>(refused));
    _tova_agent_free_event(event);
}

void tova_agent_set_observer(tova_agent_observer_t observer, void *context)
{
    agent_observer = observer;
    agent_observer_context = context;
}

int tova_agent_last_decision(tova_agent_decision_t *out)
{
    if (!agent_has_last_decision || out == nullptr)
        return -1;
    *out = agent_last_decision;
    return 0;
}

uint64_t tova_agent_refused_count(void)
{
    pthread_mutex_lock(&agent_lock);
    uint64_t refused = agent_refused;
    pthread_mutex_unlock(&agent_lock);
    return refused;
}

}  // extern "C"
