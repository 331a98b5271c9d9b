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
    if (hdl == nullptr)
        return;
    g_pool_hdl = __libtova_init();
    if (fmd_hdl_register(hdl, FMD_API_VERSION, &k_info) != 0) {
        __libtova_fini(g_pool_hdl);
        g_pool_hdl = nullptr;
    }
}

void _tova_retire_fini(fmd_hdl_t *hdl)
{
    __libtova_fini(g_pool_hdl);
    g_pool_hdl = nullptr;
    fmd_hdl_unregister(hdl);
}

}  // extern "C"
