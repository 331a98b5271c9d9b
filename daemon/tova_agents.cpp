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
#include "tovad_escape.h"
#include "tovad_log.h"

namespace {

struct agent_queued_event_t {
    char qe_class[64];
    char qe_subclass[32];
    nvlist_handle qe_payload;
    list_node_t qe_link;
};

struct devid_lookup_t {
    uint64_t dl_pool_guid;
    uint64_t dl_vdev_guid;
    const char *dl_devid;
};

list_t agent_events;
pthread_mutex_t agent_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t agent_cond = PTHREAD_COND_INITIALIZER;
int agent_exiting;
bool agent_accepting;
uint64_t agent_refused;

constexpr std::string_view kRemovedClass = "resource.fs.tova.removed";

// Copies at most size - 1 bytes and always terminates, as strlcpy does.
template <size_t N>
void _tova_agent_copy_cut(char (&dst)[N], const char *src)
{
    size_t len = strnlen(src, N - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

bool routes_to_diagnosis(std::string_view cls)
{
    return contains(cls, "ereport.fs.tova.") || contains(cls, "resource.fs.tova.") ||
           cls == "sysevent.fs.tova.vdev_remove" || cls == "sysevent.fs.tova.vdev_remove_dev" ||
           cls == "sysevent.fs.tova.pool_destroy";
}

bool routes_to_retire(std::string_view cls)
{
    return cls == "list.suspect" || cls == kRemovedClass || cls == "resource.fs.tova.statechange" ||
           cls == "sysevent.fs.tova.vdev_remove";
}

bool routes_to_slm(std::string_view cls)
{
    return contains(cls, "EC_dev_") || cls == "EC_tova";
}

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
    std::string_view cls = event->qe_class;
    if (routes_to_diagnosis(cls))
        fmd_module_recv(fmd_module_hdl("tova-diagnosis"), event->qe_payload, event->qe_class);
    if (routes_to_retire(cls))
        fmd_module_recv(fmd_module_hdl("tova-retire"), event->qe_payload, event->qe_class);
    if (routes_to_slm(cls))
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
        _tova_agent_free_event(event);
    }
    pthread_mutex_unlock(&agent_lock);
    tovad_log_msg(LOG_INFO, "tova_agent_consumer_thread: exiting");
    return nullptr;
}

// Only leaves are compared; an interior vdev is walked to its last child and
// the first leaf in depth-first order that matches keeps its guid.
void tova_agent_iter_vdev(nvlist_handle vdev, devid_lookup_t *lookup)
{
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) == 0) {
        for (uint32_t i = 0; i < count; i++)
            tova_agent_iter_vdev(children[i], lookup);
        return;
    }
    if (lookup->dl_vdev_guid != 0 || lookup->dl_devid == nullptr)
        return;
    const char *devid = nullptr;
    if (nvlist_lookup_string(vdev, "devid", &devid) == 0 && devid != nullptr &&
        strcmp(devid, lookup->dl_devid) == 0)
        (void)nvlist_lookup_uint64(vdev, "guid", &lookup->dl_vdev_guid);
}

int tova_agent_iter_pool(tovapool_handle_t *pool, void *data)
{
    auto *lookup = static_cast<devid_lookup_t *>(data);
    nvlist_handle config = tovapool_get_config(pool, nullptr);
    nvlist_handle tree = nullptr;
    if (config != nullptr && nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0) {
        tova_agent_iter_vdev(tree, lookup);
        if (lookup->dl_vdev_guid != 0)
            (void)nvlist_lookup_uint64(config, "pool_guid", &lookup->dl_pool_guid);
    }
    tovapool_close(pool);
    return lookup->dl_vdev_guid != 0 ? 1 : 0;
}

// The guids of a removed disk: from the payload or, lacking a vdev guid, from the pools.
void _tova_agent_removal_guids(libtova_handle_t *pools, nvlist_handle payload, uint64_t &pool_guid,
                               uint64_t &vdev_guid)
{
    pool_guid = 0;
    vdev_guid = 0;
    (void)nvlist_lookup_uint64(payload, "pool_guid", &pool_guid);
    (void)nvlist_lookup_uint64(payload, "vdev_guid", &vdev_guid);
    if (vdev_guid == 0) {
        devid_lookup_t lookup{};
        const char *devid = nullptr;
        if (nvlist_lookup_string(payload, "devid", &devid) == 0)
            lookup.dl_devid = devid;
        (void)tovapool_iter(pools, tova_agent_iter_pool, &lookup);
        pool_guid = lookup.dl_pool_guid;
        vdev_guid = lookup.dl_vdev_guid;
    }
}

bool _tova_agent_is_mapped_removal(std::string_view cls, std::string_view sub, nvlist_handle payload)
{
    return cls == "EC_dev_remove" && sub == "disk" &&
           (nvlist_exists(payload, "vdev_guid") || nvlist_exists(payload, "devid"));
}

// Turns a whole-disk removal into the resource event of the fault modules.
void _tova_agent_map_removal(nvlist_handle payload, nvlist_handle copy)
{
    (void)nvlist_add_string(copy, "class", kRemovedClass.data());

    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    _tova_agent_removal_guids(g_tova_hdl, payload, pool_guid, vdev_guid);
    (void)nvlist_add_uint64(copy, "pool_guid", pool_guid);
    (void)nvlist_add_uint64(copy, "vdev_guid", vdev_guid);

    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const int64_t when[2] = {static_cast<int64_t>(tv.tv_sec), static_cast<int64_t>(tv.tv_usec)};
    (void)nvlist_add_int64_array(copy, "time", when, 2);

    tovad_log_msg(LOG_INFO, "agent post event: mapping '%s' to '%s'", "EC_dev_remove",
                  kRemovedClass.data());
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
    if (subclass == nullptr)
        subclass = "";

    auto *event = static_cast<agent_queued_event_t *>(malloc(sizeof(agent_queued_event_t)));
    if (event == nullptr)
        return;
    event->qe_payload = nullptr;
    if (nvlist_dup(payload, &event->qe_payload, 0) != 0) {
        free(event);
        return;
    }

    std::string_view cls = event_class;
    std::string_view sub = subclass;
    if (cls == "sysevent.fs.tova.vdev_check") {
        event_class = "EC_tova";
        subclass = "vdev_check";
    } else if (_tova_agent_is_mapped_removal(cls, sub, payload)) {
        _tova_agent_map_removal(payload, event->qe_payload);
        event_class = kRemovedClass.data();
        subclass = "";
    }

    _tova_agent_copy_cut(event->qe_class, event_class);
    _tova_agent_copy_cut(event->qe_subclass, subclass);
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

uint64_t tova_agent_refused_count(void)
{
    pthread_mutex_lock(&agent_lock);
    uint64_t refused = agent_refused;
    pthread_mutex_unlock(&agent_lock);
    return refused;
}

// The same rewrite and routing rules as a post and its delivery, decided without queueing:
// the host journals where each event went, and tovactl explains where one would go.
void tova_agent_decide(libtova_handle_t *pools, const char *event_class, const char *subclass,
                       nvlist_handle payload, tova_agent_decision_t *out)
{
    *out = {};
    if (event_class == nullptr)
        return;
    if (subclass == nullptr)
        subclass = "";
    std::string_view cls = event_class;
    if (cls == "sysevent.fs.tova.vdev_check") {
        event_class = "EC_tova";
        subclass = "vdev_check";
    } else if (_tova_agent_is_mapped_removal(cls, subclass, payload)) {
        _tova_agent_removal_guids(pools, payload, out->ad_pool_guid, out->ad_vdev_guid);
        out->ad_mapped = 1;
        event_class = kRemovedClass.data();
        subclass = "";
    }
    _tova_agent_copy_cut(out->ad_class, event_class);
    _tova_agent_copy_cut(out->ad_subclass, subclass);
    cls = out->ad_class;
    if (routes_to_diagnosis(cls))
        out->ad_routes |= TOVA_AGENT_ROUTE_DIAGNOSIS;
    if (routes_to_retire(cls))
        out->ad_routes |= TOVA_AGENT_ROUTE_RETIRE;
    if (routes_to_slm(cls))
        out->ad_routes |= TOVA_AGENT_ROUTE_SLM;
}

}  // extern "C"
