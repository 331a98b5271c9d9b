// tova_diagnosis.cpp: the "tova-diagnosis" agent module.
// Diagnosis sees every error report and resource event of the pools; it keeps
// the daemon's pool handle for the time it is registered.
#include "libtova.h"
#include "tova_fmd.h"

namespace {

libtova_handle_t *g_pool_hdl;

void _tova_diagnosis_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class)
{
    tova_fmd_account(hdl, payload, event_class);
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
