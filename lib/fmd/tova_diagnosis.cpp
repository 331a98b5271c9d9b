// tova_diagnosis.cpp: the "tova-diagnosis" agent module.
// Diagnosis sees every error report and resource event of the pools; it keeps
// the daemon's pool handle for the time it is registered.
#include <sys/time.h>

#include <cstring>
#include <string>
#include <string_view>

#include "libtova.h"
#include "tova_fmd.h"

namespace {

libtova_handle_t *g_pool_hdl;

std::string lookup_string(nvlist_handle list, const char *name)
{
    const char *value = nullptr;
    return nvlist_lookup_string(list, name, &value) == 0 && value != nullptr ? value : "";
}

// What the diagnosis knows of a fault's vdev: its pool's name, and the leaf's devid and path
// when the event did not carry them.
struct fault_place {
    uint64_t pool_guid, vdev_guid;
    std::string pool, devid, path;
    bool found;
};

void find_leaf(nvlist_handle vdev, fault_place &place)
{
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) == 0) {
        for (uint32_t i = 0; i < count && !place.found; i++)
            find_leaf(children[i], place);
        return;
    }
    uint64_t guid = 0;
    if (nvlist_lookup_uint64(vdev, "guid", &guid) != 0 || guid != place.vdev_guid)
        return;
    place.found = true;
    if (place.path.empty())
        place.path = lookup_string(vdev, "path");
    if (place.devid.empty())
        place.devid = lookup_string(vdev, "devid");
}

int find_pool(tovapool_handle_t *pool, void *data)
{
    auto &place = *static_cast<fault_place *>(data);
    nvlist_handle config = tovapool_get_config(pool, nullptr);
    uint64_t guid = 0;
    nvlist_handle tree = nullptr;
    if (config != nullptr && nvlist_lookup_uint64(config, "pool_guid", &guid) == 0 &&
        guid == place.pool_guid) {
        place.pool = lookup_string(config, "name");
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0)
            find_leaf(tree, place);
    }
    tovapool_close(pool);
    return place.found ? 1 : 0;
}

// A removal or an error report about a vdev is a fault: opened, or counted on the open one, by
// the daemon's fault state.
void _tova_diagnosis_record(nvlist_handle payload, const char *event_class)
{
    std::string_view cls = event_class;
    bool removed = cls == "resource.fs.tova.removed";
    if (payload == nullptr || (!removed && cls.find("ereport.fs.tova.") == std::string_view::npos))
        return;
    fault_place place{};
    if (nvlist_lookup_uint64(payload, "vdev_guid", &place.vdev_guid) != 0 || place.vdev_guid == 0)
        return;
    (void)nvlist_lookup_uint64(payload, "pool_guid", &place.pool_guid);
    place.devid = lookup_string(payload, "devid");
    place.path = lookup_string(payload, "dev_name");
    int64_t time_us = 0;
    const int64_t *when = nullptr;
    unsigned int n = 0;
    if (nvlist_lookup_int64_array(payload, "time", &when, &n) == 0 && n == 2) {
        time_us = when[0] * 1'000'000 + when[1];
    } else {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        time_us = static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
    }
    if (g_pool_hdl != nullptr)
        (void)tovapool_iter(g_pool_hdl, find_pool, &place);
    std::string reason = removed ? "removed" : "error reports (" + std::string(cls) + ")";
    tova_fault_report_t report{place.pool_guid, place.vdev_guid, place.pool.c_str(),
                               place.devid.c_str(), place.path.c_str(), event_class,
                               reason.c_str(), time_us};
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
    tova_fmd_module_start(hdl, &k_info, &g_pool_hdl);
}

void _tova_diagnosis_fini(fmd_hdl_t *hdl)
{
    tova_fmd_module_stop(hdl, &g_pool_hdl);
}

}  // extern "C"
