// slm.cpp: the device-event (SLM) module: logs device events and names the pool vdev behind a device.
//
// Started and stopped by the daemon's main thread, fed by the agent consumer
// thread only; the counters are atomics so that the host may read them.
#include "tova_slm.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <syslog.h>

#include "libtova.h"
#include "tovad_log.h"

namespace {

libtova_handle_t *g_slm_hdl;
std::atomic<uint64_t> g_events{0};
std::atomic<uint64_t> g_known{0};

struct slm_lookup {
    const char *devid;
    uint64_t pool_guid;
    uint64_t vdev_guid;
    char pool_name[128];  // copied: the configuration is lent only until the pool is closed
};

// A leaf vdev with the device's devid; the first one in depth-first order wins.
bool find_leaf(nvlist_handle vdev, slm_lookup *lookup)
{
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) == 0) {
        for (uint32_t i = 0; i < count; i++)
            if (find_leaf(children[i], lookup))
                return true;
        return false;
    }
    const char *devid = nullptr;
    if (nvlist_lookup_string(vdev, "devid", &devid) != 0 || devid == nullptr ||
        strcmp(devid, lookup->devid) != 0)
        return false;
    return nvlist_lookup_uint64(vdev, "guid", &lookup->vdev_guid) == 0;
}

int slm_iter_pool(tovapool_handle_t *pool, void *data)
{
    auto *lookup = static_cast<slm_lookup *>(data);
    nvlist_handle config = tovapool_get_config(pool, nullptr);
    nvlist_handle tree = nullptr;
    bool found = false;
    if (config != nullptr && nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0 &&
        find_leaf(tree, lookup)) {
        found = true;
        (void)nvlist_lookup_uint64(config, "pool_guid", &lookup->pool_guid);
        const char *name = nullptr;
        if (nvlist_lookup_string(config, "name", &name) == 0 && name != nullptr) {
            size_t len = strnlen(name, sizeof lookup->pool_name - 1);
            memcpy(lookup->pool_name, name, len);
            lookup->pool_name[len] = '\0';
        }
    }
    tovapool_close(pool);
    return found ? 1 : 0;
}

}  // namespace

extern "C" {

int tova_slm_init(libtova_handle_t *handle)
{
    g_slm_hdl = handle;
    return 0;
}

void tova_slm_fini(void)
{
    g_slm_hdl = nullptr;
}

int tova_slm_event(const char *event_class, const char *subclass, nvlist_handle payload)
{
    if (event_class == nullptr)
        return -1;
    if (subclass == nullptr)
        subclass = "";
    g_events.fetch_add(1, std::memory_order_relaxed);

    slm_lookup lookup{};
    if (payload != nullptr && g_slm_hdl != nullptr &&
        nvlist_lookup_string(payload, "devid", &lookup.devid) == 0 && lookup.devid != nullptr &&
        tovapool_iter(g_slm_hdl, slm_iter_pool, &lookup) != 0) {
        g_known.fetch_add(1, std::memory_order_relaxed);
        tovad_log_msg(LOG_INFO,
                      "tova_slm_event: class=%s subclass=%s devid=%s pool=%s pool_guid=%llu "
                      "vdev_guid=%llu",
                      event_class, subclass, lookup.devid,
                      lookup.pool_name[0] != '\0' ? lookup.pool_name : "-",
                      static_cast<unsigned long long>(lookup.pool_guid),
                      static_cast<unsigned long long>(lookup.vdev_guid));
        return 0;
    }
    tovad_log_msg(LOG_INFO, "tova_slm_event: class=%s subclass=%s", event_class, subclass);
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
