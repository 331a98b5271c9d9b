// tova_diagnosis.cpp: the "tova-diagnosis" agent module.
// Diagnosis sees every error report and resource event of the pools; it keeps
// the daemon's pool handle for the time it is registered.
#include <sys/time.h>

#include <cstring>
#include <string_view>

#include "libtova.h"
#include "tova_fmd.h"
#include "tova_journal.h"
#include "tova_pool_walk.h"

namespace {

using tova::lookup_string;

libtova_handle_t *g_pool_hdl;

// The pool's name and the leaf's path and devid where the payload lacks them, from the
// configuration that holds the vdev: the first pool of that guid that has it.
void find_place(libtova_handle_t *pools, journal_fault_record &record)
{
    tova::each_pool(pools, [&](nvlist_handle config) {
        uint64_t guid = 0;
        if (nvlist_lookup_uint64(config, "pool_guid", &guid) != 0 || guid != record.pool_guid)
            return false;
        record.pool = lookup_string(config, "name");
        nvlist_handle tree = nullptr;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
            return false;
        return tova::walk_leaves(tree, [&](nvlist_handle leaf) {
            uint64_t leaf_guid = 0;
            if (nvlist_lookup_uint64(leaf, "guid", &leaf_guid) != 0 ||
                leaf_guid != record.vdev_guid)
                return false;
            if (record.path.empty())
                record.path = lookup_string(leaf, "path");
            if (record.devid.empty())
                record.devid = lookup_string(leaf, "devid");
            return true;
        });
    });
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
    find_place(g_pool_hdl, record);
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
