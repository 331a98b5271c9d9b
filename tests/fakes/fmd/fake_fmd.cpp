// fake_fmd.cpp: a recording fault-module interface with the two agent modules' entry points.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>

#include "fake_agents.h"

// One module's handle: `initialized` is set by module_init unless the module is marked to fail,
// and cleared by fmd_hdl_unregister.
struct fmd_hdl {
    const char *name;
    bool initialized;
};

namespace {

// This single lock guards every global below and both handles' `initialized` flags.
std::mutex g_lock;
// Notified by each journalled call, by release and when a delivery blocks, so every wait rechecks
// its condition.
std::condition_variable g_changed;
std::vector<fake_agents::Call> g_calls;
std::set<std::string> g_fail_init;
std::set<std::string> g_missing;
// An empty class means no delivery is held; only one class can be held at a time.
std::string g_held_class;
bool g_entered = false;
bool g_released = false;
int g_slm_result = 0;
libtova_handle_t *g_slm_handle;

fmd_hdl g_diagnosis{"tova-diagnosis", false};
fmd_hdl g_retire{"tova-retire", false};

void module_init(fmd_hdl_t *hdl)
{
    if (hdl == nullptr)
        return;
    // record takes g_lock itself, and std::mutex is not recursive, so the call must come before
    // the guard below or it would deadlock.
    fake_agents::record({"init", hdl->name});
    std::lock_guard guard(g_lock);
    // Example: after set_module_fails_init("tova-retire", true), init leaves that handle
    // uninitialized, so fmd_module_initialized returns 0 for it.
    hdl->initialized = g_fail_init.count(hdl->name) == 0;
}

void module_fini(fmd_hdl_t *hdl)
{
    if (hdl != nullptr)
        fake_agents::record({"fini", hdl->name});
}

}  // namespace

namespace fake_agents {

void record(Call call)
{
    std::lock_guard guard(g_lock);
    g_calls.push_back(std::move(call));
    g_changed.notify_all();
}

std::vector<Call> calls()
{
    std::lock_guard guard(g_lock);
    return g_calls;
}

std::vector<Call> deliveries()
{
    std::vector<Call> out;
    // Filters a locked copy of the journal, so it needs no lock of its own.
    for (auto &call : calls())
        if (call.what == "recv" || call.what == "slm_event")
            out.push_back(call);
    return out;
}

bool wait_deliveries(size_t count, int seconds)
{
    std::unique_lock guard(g_lock);
    // wait_for with a predicate returns false only when the timeout passes and the count is still
    // short.
    return g_changed.wait_for(guard, std::chrono::seconds(seconds), [count] {
        size_t n = 0;
        for (auto &call : g_calls)
            n += call.what == "recv" || call.what == "slm_event";
        return n >= count;
    });
}

bool wait_deliveries_of(const std::string &event_class, size_t count, int seconds)
{
    std::unique_lock guard(g_lock);
    return g_changed.wait_for(guard, std::chrono::seconds(seconds), [&] {
        size_t n = 0;
        for (auto &call : g_calls)
            n += (call.what == "recv" || call.what == "slm_event") && call.event_class == event_class;
        return n >= count;
    });
}

void clear()
{
    std::lock_guard guard(g_lock);
    g_calls.clear();
}

void set_slm_init_result(int result)
{
    std::lock_guard guard(g_lock);
    g_slm_result = result;
}

void set_module_fails_init(const std::string &module, bool fails)
{
    std::lock_guard guard(g_lock);
    if (fails)
        g_fail_init.insert(module);
    else
        g_fail_init.erase(module);
}

void set_module_missing(const std::string &module, bool missing)
{
    std::lock_guard guard(g_lock);
    if (missing)
        g_missing.insert(module);
    else
        g_missing.erase(module);
}

// Resets both flags, so a new hold starts with nothing entered and nothing released.
void hold(const std::string &event_class)
{
    std::lock_guard guard(g_lock);
    g_held_class = event_class;
    g_entered = false;
    g_released = false;
}

bool wait_entered(int seconds)
{
    std::unique_lock guard(g_lock);
    return g_changed.wait_for(guard, std::chrono::seconds(seconds), [] { return g_entered; });
}

void release()
{
    std::lock_guard guard(g_lock);
    g_released = true;
    g_changed.notify_all();
}

void maybe_hold(const char *event_class)
{
    std::unique_lock guard(g_lock);
    // Returns at once when nothing is held, the class differs or release already happened.
    // Example: hold("A"); the first "A" blocks; after release every later "A" passes until hold is
    // called again.
    if (g_held_class.empty() || g_held_class != event_class || g_released)
        return;
    g_entered = true;
    g_changed.notify_all();
    // Waiting gives up g_lock, so the test thread can call release while this delivery is blocked.
    g_changed.wait(guard, [] { return g_released; });
}

libtova_handle_t *slm_handle()
{
    std::lock_guard guard(g_lock);
    return g_slm_handle;
}

// Stores the pool handle for slm_handle and returns the configured init result, 0 unless changed.
int slm_init_result(libtova_handle_t *handle)
{
    std::lock_guard guard(g_lock);
    g_slm_handle = handle;
    return g_slm_result;
}

std::map<std::string, std::string> render(nvlist_handle list)
{
    std::map<std::string, std::string> out;
    for (nvpair_t *pair = nvlist_next_nvpair(list, nullptr); pair != nullptr;
         pair = nvlist_next_nvpair(list, pair)) {
        std::string text;
        switch (nvpair_type(pair)) {
        case DATA_TYPE_STRING: {
            const char *value = nullptr;
            nvpair_value_string(pair, &value);
            text = value;
            break;
        }
        case DATA_TYPE_UINT64: {
            uint64_t value = 0;
            nvpair_value_uint64(pair, &value);
            text = std::to_string(value);
            break;
        }
        case DATA_TYPE_INT64_ARRAY: {
            const int64_t *values = nullptr;
            unsigned int count = 0;
            nvpair_value_int64_array(pair, &values, &count);
            for (unsigned int i = 0; i < count; i++)
                text += (i ? "," : "") + std::to_string(values[i]);
            break;
        }
        case DATA_TYPE_NVLIST:
        case DATA_TYPE_NVLIST_ARRAY:
            text = "{...}";
            break;
        default:
            // Any other type, booleans included, is rendered as an empty string.
            break;
        }
        // A name that appears twice keeps only the last pair's text.
        out[nvpair_name(pair)] = text;
    }
    return out;
}

}  // namespace fake_agents

extern "C" {

fmd_hdl_t *fmd_module_hdl(const char *name)
{
    std::string_view wanted = name;
    // Only the two known names match; any other name gets nullptr.
    fmd_hdl *hdl = wanted == g_diagnosis.name ? &g_diagnosis
                   : wanted == g_retire.name  ? &g_retire
                                              : nullptr;
    std::lock_guard guard(g_lock);
    // A module marked missing is reported exactly like an unknown name.
    if (hdl != nullptr && g_missing.count(hdl->name) != 0)
        return nullptr;
    return hdl;
}

int fmd_module_initialized(fmd_hdl_t *hdl)
{
    std::lock_guard guard(g_lock);
    return hdl != nullptr && hdl->initialized;
}

void fmd_module_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    // The hold comes before the journal entry, so a blocked delivery is not counted by
    // wait_deliveries until it is released.
    fake_agents::maybe_hold(event_class);
    fake_agents::record({"recv", hdl != nullptr ? hdl->name : "(null)", event_class, "", payload,
                         fake_agents::render(payload)});
}

int fmd_hdl_register(fmd_hdl_t *, int, const fmd_hdl_info_t *)
{
    return 0;
}

void fmd_hdl_unregister(fmd_hdl_t *hdl)
{
    // Journalled before taking g_lock, for the same reason as in module_init.
    fake_agents::record({"unregister", hdl->name});
    std::lock_guard guard(g_lock);
    hdl->initialized = false;
}

void _tova_diagnosis_init(fmd_hdl_t *hdl) { module_init(hdl); }
void _tova_retire_init(fmd_hdl_t *hdl) { module_init(hdl); }
void _tova_diagnosis_fini(fmd_hdl_t *hdl) { module_fini(hdl); }
void _tova_retire_fini(fmd_hdl_t *hdl) { module_fini(hdl); }

}  // extern "C"
