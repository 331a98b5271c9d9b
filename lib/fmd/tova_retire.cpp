// tova_retire.cpp: the "tova-retire" agent module.
// Retire acts on suspect lists, removals and state changes; it keeps the
// daemon's pool handle for the time it is registered.
#include "libtova.h"
#include "tova_fmd.h"

namespace {

libtova_handle_t *g_pool_hdl;

void _tova_retire_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    tova_fmd_account(hdl, payload, event_class);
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
