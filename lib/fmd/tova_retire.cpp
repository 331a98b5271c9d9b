// tova_retire.cpp: the "tova-retire" agent module.
// Retire acts on suspect lists, removals and state changes; it keeps the
// daemon's pool handle for the time it is registered.
#include <string_view>

#include "libtova.h"
#include "tova_fmd.h"

namespace {

libtova_handle_t *g_pool_hdl;

void _tova_retire_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    tova_fmd_account(hdl, payload, event_class);
    uint64_t pool_guid = 0;
    uint64_t vdev_guid = 0;
    if (event_class != nullptr && std::string_view(event_class) == "resource.fs.tova.removed" &&
        payload != nullptr && nvlist_lookup_uint64(payload, "vdev_guid", &vdev_guid) == 0 &&
        vdev_guid != 0) {
        (void)nvlist_lookup_uint64(payload, "pool_guid", &pool_guid);
        tova_fmd_fault_retired(pool_guid, vdev_guid);
    }
}

constexpr fmd_hdl_info_t k_info = {"Retire agent", "1.0", _tova_retire_recv};

}  // namespace

extern "C" {

void _tova_retire_init(fmd_hdl_t *hdl)
{
    tova_fmd_module_start(hdl, &k_info, &g_pool_hdl);
}

void _tova_retire_fini(fmd_hdl_t *hdl)
{
    tova_fmd_module_stop(hdl, &g_pool_hdl);
}

}  // extern "C"
