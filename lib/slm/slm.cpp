// slm.cpp: the device-event (SLM) module: logs device events and names the pool vdev behind a device.
//
// Started and stopped by the daemon's main thread, fed by the agent consumer
// thread only, so the devid index needs no lock; the counters are atomics so
// that the host may read them.
#include "tova_slm.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unordered_map>

#include "libtova.h"
#include "tova_log_hook.h"
#include "tova_pool.h"
#include "tova_pool_walk.h"
#include "tovad_escape.h"

namespace {

struct Placement {
    uint64_t pool_guid;
    uint64_t vdev_guid;
    std::string pool_name;
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// devid -> where the pools place it, built from one snapshot of the pool
// configurations and rebuilt when the handle publishes another.  Only the
// consumer thread touches it.
using DevidIndex = std::unordered_map<std::string, Placement, StringHash, std::equal_to<>>;

libtova_handle_t *g_slm_hdl;
DevidIndex g_index;
uint64_t g_index_generation;  // 0: never built
std::atomic<uint64_t> g_events{0};
std::atomic<uint64_t> g_known{0};

// Leaves with a devid and a guid; the first in pool order, then depth-first order, wins.
void index_pools(libtova_handle_t *pools, DevidIndex &index)
{
    tova::each_pool(pools, [&](nvlist_handle config) {
        nvlist_handle tree = nullptr;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
            return;
        uint64_t pool_guid = 0;
        const char *pool_name = "-";
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool_guid);
        (void)nvlist_lookup_string(config, "name", &pool_name);
        try {
            tova::walk_leaves(tree, [&](nvlist_handle leaf) {
                const char *devid = nullptr;
                uint64_t guid = 0;
                if (nvlist_lookup_string(leaf, "devid", &devid) == 0 && devid != nullptr &&
                    nvlist_lookup_uint64(leaf, "guid", &guid) == 0)
                    index.try_emplace(devid, Placement{pool_guid, guid, pool_name});
            });
        } catch (const std::bad_alloc &) {
            index.clear();  // a partial index could name the wrong vdev
        }
    });
}

const Placement *find_device(const char *devid)
{
    if (g_slm_hdl == nullptr)
        return nullptr;
    // Read before iterating: a publish in between only makes the next event rebuild again.
    uint64_t generation = libtova_generation(g_slm_hdl);
    if (generation != g_index_generation) {
        g_index.clear();
        index_pools(g_slm_hdl, g_index);
        g_index_generation = generation;
    }
    auto it = g_index.find(std::string_view(devid));
    return it == g_index.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

int tova_slm_init(libtova_handle_t *handle)
{
    g_slm_hdl = handle;
    g_index.clear();
    g_index_generation = 0;
    return 0;
}

void tova_slm_fini(void)
{
    g_slm_hdl = nullptr;
    g_index = DevidIndex();
    g_index_generation = 0;
}

int tova_slm_event(const char *event_class, const char *subclass, nvlist_handle payload)
{
    if (event_class == nullptr)
        return -1;
    if (subclass == nullptr)
        subclass = "";
    g_events.fetch_add(1, std::memory_order_relaxed);
    // Whoever posted chose these strings; the log shows them escaped.
    auto cls = tovad::log_escape(event_class);
    auto sub = tovad::log_escape(subclass);

    const char *devid = nullptr;
    const Placement *where = nullptr;
    if (payload != nullptr && nvlist_lookup_string(payload, "devid", &devid) == 0 && devid != nullptr)
        where = find_device(devid);
    if (where != nullptr) {
        g_known.fetch_add(1, std::memory_order_relaxed);
        tova_log_hook()(LOG_INFO,
                        "tova_slm_event: class=%s subclass=%s devid=%s pool=%s pool_guid=%llu "
                        "vdev_guid=%llu",
                        cls.c_str(), sub.c_str(), tovad::log_escape(devid).c_str(),
                        tovad::log_escape(where->pool_name).c_str(),
                        static_cast<unsigned long long>(where->pool_guid),
                        static_cast<unsigned long long>(where->vdev_guid));
        return 0;
    }
    tova_log_hook()(LOG_INFO, "tova_slm_event: class=%s subclass=%s", cls.c_str(), sub.c_str());
    return 0;
}
uint64_t tova_slm_event_count(void)
{
    return g_events.load(std::memory_order_relaxed);
}

uint64_t tova_slm_known_count(void)
{
    return g_known.load(std::memory_order_relaxed);
}

}  // extern "C"
