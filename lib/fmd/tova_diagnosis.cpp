// tova_diagnosis.cpp: the "tova-diagnosis" agent module.
// Diagnosis sees every error report and resource event of the pools; it keeps
// the daemon's pool handle for the time it is registered.
#include <sys/time.h>

#include <cstring>
#include <string_view>

#include "libtova.h"
#include "tova_fmd.h"
#include "tova_journal.h"

namespace {

libtova_handle_t *g_pool_hdl;

const char *lookup_string(nvlist_handle list, const char *name)
{
    const char *value = nullptr;
    return nvlist_lookup_string(list, name, &value) == 0 && value != nullptr ? value : "";
}

// The pool's name and the leaf's path, from the configuration that holds the vdev.
struct fault_place {
    journal_fault_record *record;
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
    if (nvlist_lookup_uint64(vdev, "guid", &guid) != 0 || guid != place.record->vdev_guid)
        return;
    place.found = true;
    if (place.record->path.empty())
        place.record->path = lookup_string(vdev, "path");
    if (place.record->devid.empty())
        place.record->devid = lookup_string(vdev, "devid");
}

int find_pool(tovapool_handle_t *pool, void *data)
{
    auto &place = *static_cast<fault_place *>(data);
    nvlist_handle config = tovapool_get_config(pool, nullptr);
    uint64_t guid = 0;
    nvlist_handle tree = nullptr;
    if (config != nullptr && nvlist_lookup_uint64(config, "pool_guid", &guid) == 0 &&
        guid == place.record->pool_guid) {
        place.record->pool = lookup_string(config, "name");
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0)
            find_leaf(tree, place);
    }
    tovapool_close(pool);
    return place.found ? 1 : 0;
}

// A removal or an error report about a vdev opens a fault record, or counts on the open one.
void _tova_diagnosis_record(nvlist_handle payload, const char *event_class)
{
    std::string_view cls = event_class;
    if (payload == nullptr || (cls != "resource.fs.tova.removed" &&
                               cls.find("ereport.fs.tova.") == std::string_view::npos))
        return;
    journal_fault_record record;
    if (nvlist_lookup_uint64(payload, "vdev_guid", &record.vdev_guid) != 0 ||
        record.vdev_guid == 0)
        return;
    (void)nvlist_lookup_uint64(payload, "pool_guid", &record.pool_guid);
    record.devid = lookup_string(payload, "devid");
    record.path = lookup_string(payload, "dev_name");
    record.event_class = event_class;
    const int64_t *when = nullptr;
    unsigned int n = 0;
    if (nvlist_lookup_int64_array(payload, "time", &when, &n) == 0 && n == 2) {
        record.time_us = when[0] * 1'000'000 + when[1];
    } else {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        record.time_us = static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec;
    }
    fault_place place{&record, false};
    if (g_pool_hdl != nullptr)
        (void)tovapool_iter(g_pool_hdl, find_pool, &place);
    journal_fault_seen(std::move(record));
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
