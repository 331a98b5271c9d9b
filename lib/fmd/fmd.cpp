// fmd.cpp: the fault-management module interface: the registry of the two agent modules.
//
// The modules are registered by the daemon's main thread and receive events on
// the agent consumer thread; the host may read the counters from any thread,
// so the registration and the counters are atomics.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <syslog.h>

#include "libtova.h"
#include "tova_fmd.h"
#include "tova_log_hook.h"
#include "tovad_escape.h"

// Handle for one agent module: a fixed name, its registration, and counters that tova_fmd_account
// updates on each event and tova_fmd_get_counters reads.
struct fmd_hdl {
    const char *name;
    // Null while the module is unregistered; a non-null pointer is both the registration and the
    // table that receive events.
    std::atomic<const fmd_hdl_info_t *> info{nullptr};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> removed{0};
    std::atomic<uint64_t> with_vdev{0};
    std::atomic<uint64_t> last_pool_guid{0};
    std::atomic<uint64_t> last_vdev_guid{0};
};

namespace {

// The handles are elements of this fixed array, so a pointer from fmd_module_hdl stays valid for
// the whole program.
fmd_hdl g_modules[] = {{"tova-diagnosis"}, {"tova-retire"}};
// Written only while the agents do not run (before tova_agent_init, after tova_agent_fini).
tova_fault_sink_t g_sink{};

// Matches the name exactly; a null or unknown name gives null, and callers treat that as failure.
fmd_hdl *find_module(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (fmd_hdl &module : g_modules)
        if (std::string_view(module.name) == name)
            return &module;
    return nullptr;
}

}  // namespace

extern "C" {

fmd_hdl_t *fmd_module_hdl(const char *name)
{
    return find_module(name);
}

// Returns 0 on success and -1 for bad arguments, a wrong API version, a missing receive entry
// point, or a module that is already registered.
int fmd_hdl_register(fmd_hdl_t *hdl, int version, const fmd_hdl_info_t *info)
{
    if (hdl == nullptr || version != FMD_API_VERSION || info == nullptr || info->fmdi_recv == nullptr)
        return -1;
    const fmd_hdl_info_t *expected = nullptr;
    // The compare-exchange lets only one registration win: while info is non-null, every further
    // register fails until fmd_hdl_unregister clears it.
    return hdl->info.compare_exchange_strong(expected, info, std::memory_order_acq_rel) ? 0 : -1;
}

// Harmless when the module is not registered, so a module may unregister in
// its exit point and the dispatcher again after it.
void fmd_hdl_unregister(fmd_hdl_t *hdl)
{
    if (hdl != nullptr)
        hdl->info.store(nullptr, std::memory_order_release);
}

int fmd_module_initialized(fmd_hdl_t *hdl)
{
    return hdl != nullptr && hdl->info.load(std::memory_order_acquire) != nullptr;
}

// An event for an unregistered module is dropped without a call.
void fmd_module_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    if (hdl == nullptr || event_class == nullptr)
        return;
    const fmd_hdl_info_t *info = hdl->info.load(std::memory_order_acquire);
    if (info != nullptr)
        info->fmdi_recv(hdl, payload, event_class);
}

void tova_fmd_account(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    if (hdl == nullptr || event_class == nullptr)
        return;
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    // The has_ flags record whether each guid was present, so the log can show a guid whose value
    // is 0, while the counters below use the values alone.
    bool has_pool = payload != nullptr && nvlist_lookup_uint64(payload, "pool_guid", &pool_guid) == 0;
    bool has_vdev = payload != nullptr && nvlist_lookup_uint64(payload, "vdev_guid", &vdev_guid) == 0;

    hdl->events.fetch_add(1, std::memory_order_relaxed);
    if (std::string_view(event_class) == "resource.fs.tova.removed")
        hdl->removed.fetch_add(1, std::memory_order_relaxed);
    // A vdev guid counts only when it is non-zero; a missing guid reads as 0.
    if (vdev_guid != 0)
        hdl->with_vdev.fetch_add(1, std::memory_order_relaxed);
    // The last guids are overwritten on every event, becoming 0 when the payload lacks them.
    hdl->last_pool_guid.store(pool_guid, std::memory_order_relaxed);
    hdl->last_vdev_guid.store(vdev_guid, std::memory_order_relaxed);

    auto pool = static_cast<unsigned long long>(pool_guid);
    auto vdev = static_cast<unsigned long long>(vdev_guid);
    auto shown = tovad::log_escape(event_class);  // the poster chose the class
    const char *cls = shown.c_str();
    tova_log_fn log = tova_log_hook();
    if (has_pool && has_vdev)
        log(LOG_INFO, "%s: %s pool_guid=%llu vdev_guid=%llu", hdl->name, cls, pool, vdev);
    else if (has_pool)
        log(LOG_INFO, "%s: %s pool_guid=%llu", hdl->name, cls, pool);
    else if (has_vdev)
        log(LOG_INFO, "%s: %s vdev_guid=%llu", hdl->name, cls, vdev);
    else
        log(LOG_INFO, "%s: %s", hdl->name, cls);
}

// Each counter is loaded separately, so a snapshot taken while events arrive can mix values from
// different events.
int tova_fmd_get_counters(const char *module, tova_fmd_counters_t *out)
{
    fmd_hdl *hdl = find_module(module);
    if (hdl == nullptr || out == nullptr)
        return -1;
    out->tfc_events = hdl->events.load(std::memory_order_relaxed);
    out->tfc_removed = hdl->removed.load(std::memory_order_relaxed);
    out->tfc_with_vdev = hdl->with_vdev.load(std::memory_order_relaxed);
    out->tfc_last_pool_guid = hdl->last_pool_guid.load(std::memory_order_relaxed);
    out->tfc_last_vdev_guid = hdl->last_vdev_guid.load(std::memory_order_relaxed);
    return 0;
}

void tova_fmd_reset_counters(void)
{
    for (fmd_hdl &hdl : g_modules) {
        hdl.events = 0;
        hdl.removed = 0;
        hdl.with_vdev = 0;
        hdl.last_pool_guid = 0;
        hdl.last_vdev_guid = 0;
    }
}

// Opens a library handle into *pool, then registers; if registering fails, the handle is closed
// again and *pool is left null. A null hdl leaves *pool untouched.
void tova_fmd_module_start(fmd_hdl_t *hdl, const fmd_hdl_info_t *info, libtova_handle_t **pool)
{
    if (hdl == nullptr)
        return;
    *pool = __libtova_init();
    if (fmd_hdl_register(hdl, FMD_API_VERSION, info) != 0) {
        __libtova_fini(*pool);
        *pool = nullptr;
    }
}

// The pool handle is closed and cleared first, and only then is the registration removed.
void tova_fmd_module_stop(fmd_hdl_t *hdl, libtova_handle_t **pool)
{
    __libtova_fini(*pool);
    *pool = nullptr;
    fmd_hdl_unregister(hdl);
}

}  // extern "C"

void tova_fmd_set_fault_sink(const tova_fault_sink_t *sink)
{
    // The sink is copied by value; a null argument resets it to all-null, after which the fault
    // notifications below make no calls.
    g_sink = sink != nullptr ? *sink : tova_fault_sink_t{};
}

void tova_fmd_fault_seen(const tova_fault_report_t *report)
{
    // Nothing is called without a seen callback or a report; fs_context is passed back unchanged.
    if (g_sink.fs_seen != nullptr && report != nullptr)
        g_sink.fs_seen(report, g_sink.fs_context);
}

void tova_fmd_fault_retired(uint64_t pool_guid, uint64_t vdev_guid)
{
    if (g_sink.fs_retired != nullptr)
        g_sink.fs_retired(pool_guid, vdev_guid, g_sink.fs_context);
}
