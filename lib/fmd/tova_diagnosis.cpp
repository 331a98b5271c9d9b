// tova_diagnosis.cpp: the "tova-diagnosis" agent module.
// Diagnosis sees every error report and resource event of the pools; it keeps
// the daemon's pool handle for the time it is registered.  A removal is a fault at once; the
// kernel's I/O error reports are one by their rate: N errors of one vdev within T seconds.
#include <sys/time.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "libtova.h"
#include "tova_fmd.h"
#include "tova_pool_walk.h"

namespace {

using tova::lookup_string;

constexpr std::string_view kRemoved = "resource.fs.tova.removed";
constexpr std::string_view kIoErrors = "ereport.fs.tova.io";
// Each vdev's window keeps at most this many reports (each stands for one or more errors);
// vdevs tracked beyond kMaxWindows take over the least recently reported one's.
constexpr size_t kMaxReports = 4096;
constexpr size_t kMaxWindows = 1024;

libtova_handle_t *g_pool_hdl;
// Set by the host while the agents do not run; read on the agents' thread only.
unsigned g_io_errors = 10;
unsigned g_io_window_s = 600;

struct Window {
    std::deque<std::pair<int64_t, uint64_t>> reports;  // time (us), errors
    uint64_t errors = 0;                               // the sum over `reports`
    int64_t last_us = 0;
};
// The agents' thread's alone.
std::map<std::pair<uint64_t, uint64_t>, Window> g_windows;

// What the diagnosis knows of a fault's vdev: its pool's name, and the leaf's devid and path
// where the payload lacks them, from the first pool of that guid that has the leaf.
struct fault_place {
    uint64_t pool_guid = 0, vdev_guid = 0;
    std::string pool, devid, path;
};

void find_place(libtova_handle_t *pools, fault_place &place)
{
    tova::each_pool(pools, [&](nvlist_handle config) {
        uint64_t guid = 0;
        if (nvlist_lookup_uint64(config, "pool_guid", &guid) != 0 || guid != place.pool_guid)
            return false;
        place.pool = lookup_string(config, "name");
        nvlist_handle tree = nullptr;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
            return false;
        return tova::walk_leaves(tree, [&](nvlist_handle leaf) {
            uint64_t leaf_guid = 0;
            if (nvlist_lookup_uint64(leaf, "guid", &leaf_guid) != 0 ||
                leaf_guid != place.vdev_guid)
                return false;
            if (place.path.empty())
                place.path = lookup_string(leaf, "path");
            if (place.devid.empty())
                place.devid = lookup_string(leaf, "devid");
            return true;
        });
    });
}

int64_t event_time_us(nvlist_handle payload)
{
    const int64_t *when = nullptr;
    unsigned int n = 0;
    if (nvlist_lookup_int64_array(payload, "time", &when, &n) == 0 && n == 2)
        return when[0] * 1'000'000 + when[1];
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
}

// Adds a report's errors to its vdev's window; true once they reach the threshold within it,
// after which the window starts again (a vdev repaired is judged afresh).  The errors after the
// fault opened still count on it, through the fault state, without opening another.
bool too_many_io_errors(uint64_t pool_guid, uint64_t vdev_guid, uint64_t errors, int64_t now_us)
{
    auto key = std::make_pair(pool_guid, vdev_guid);
    if (g_windows.size() >= kMaxWindows && g_windows.count(key) == 0) {
        auto oldest = g_windows.begin();
        for (auto it = g_windows.begin(); it != g_windows.end(); ++it)
            if (it->second.last_us < oldest->second.last_us)
                oldest = it;
        g_windows.erase(oldest);
    }
    Window &w = g_windows[key];
    int64_t since = now_us - int64_t(g_io_window_s) * 1'000'000;
    while (!w.reports.empty() && (w.reports.front().first < since || w.reports.size() >= kMaxReports)) {
        w.errors -= w.reports.front().second;
        w.reports.pop_front();
    }
    w.reports.emplace_back(now_us, errors);
    w.errors += errors;
    w.last_us = now_us;
    if (w.errors < g_io_errors)
        return false;
    g_windows.erase(key);
    return true;
}

// A removal or an error report about a vdev is a fault: opened, or counted on the open one, by
// the daemon's fault state.  I/O error reports are one only at their threshold.
void _tova_diagnosis_record(nvlist_handle payload, const char *event_class)
{
    std::string_view cls = event_class;
    bool removed = cls == kRemoved;
    if (payload == nullptr || (!removed && cls.find("ereport.fs.tova.") == std::string_view::npos))
        return;
    fault_place place;
    if (nvlist_lookup_uint64(payload, "vdev_guid", &place.vdev_guid) != 0 || place.vdev_guid == 0)
        return;
    (void)nvlist_lookup_uint64(payload, "pool_guid", &place.pool_guid);
    int64_t time_us = event_time_us(payload);
    uint64_t errors = 0;
    int opens = 1;
    std::string reason;
    if (removed) {
        reason = "removed";
    } else if (cls == kIoErrors) {
        if (nvlist_lookup_uint64(payload, "count", &errors) != 0 || errors == 0)
            errors = 1;
        opens = too_many_io_errors(place.pool_guid, place.vdev_guid, errors, time_us) ? 1 : 0;
        reason = "too many I/O errors (" + std::to_string(g_io_errors) + " in " +
                 std::to_string(g_io_window_s) + " s)";
    } else {
        reason = "error reports (" + std::string(cls) + ")";
    }
    place.devid = lookup_string(payload, "devid");
    place.path = lookup_string(payload, "dev_name");
    find_place(g_pool_hdl, place);
    tova_fault_report_t report{place.pool_guid, place.vdev_guid, place.pool.c_str(),
                               place.devid.c_str(), place.path.c_str(), event_class,
                               reason.c_str(), time_us, errors, opens};
    tova_fmd_fault_seen(&report);
}

void _tova_diagnosis_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    tova_fmd_account(hdl, payload, event_class);
    if (event_class != nullptr)
        _tova_diagnosis_record(payload, event_class);
}

constexpr fmd_hdl_info_t k_info = {"Pool diagnosis engine", "1.0", _tova_diagnosis_recv};

}  // namespace

extern "C" {

void _tova_diagnosis_init(fmd_hdl_t *hdl)
{
    g_windows.clear();
    tova_fmd_module_start(hdl, &k_info, &g_pool_hdl);
}

void _tova_diagnosis_fini(fmd_hdl_t *hdl)
{
    tova_fmd_module_stop(hdl, &g_pool_hdl);
    g_windows.clear();
}

void tova_diagnosis_set_io_errors(unsigned errors, unsigned window_s)
{
    g_io_errors = errors > 0 ? errors : 1;
    g_io_window_s = window_s > 0 ? window_s : 1;
}

}  // extern "C"
