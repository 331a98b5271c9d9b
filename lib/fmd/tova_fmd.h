/* tova_fmd.h: what the host and tests may read of the fault-management modules. */
#ifndef TOVA_FMD_H
#define TOVA_FMD_H

#include <stdint.h>

#include "libtova.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What one agent module has received since the process started. */
typedef struct tova_fmd_counters {
    uint64_t tfc_events;    /* every event delivered to the module */
    uint64_t tfc_removed;   /* "resource.fs.tova.removed" events among them */
    uint64_t tfc_with_vdev; /* events whose payload named a non-zero vdev guid */
    uint64_t tfc_last_pool_guid;
    uint64_t tfc_last_vdev_guid;
} tova_fmd_counters_t;

/* Fills `out` for the module "tova-diagnosis" or "tova-retire"; -1 for another name. */
int tova_fmd_get_counters(const char *module, tova_fmd_counters_t *out);

/* Used by the modules themselves: counts and logs one event that `hdl` received. */
void tova_fmd_account(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class);
/* Used by the modules' entry and exit points: take the daemon's pool handle and
 * register, or give the handle back and unregister.  A failed registration gives
 * the handle back at once, so the module is left as it was before. */
void tova_fmd_module_start(fmd_hdl_t *hdl, const fmd_hdl_info_t *info, libtova_handle_t **pool);
void tova_fmd_module_stop(fmd_hdl_t *hdl, libtova_handle_t **pool);
/* Forgets the counts (tests). */
void tova_fmd_reset_counters(void);

/* A fault as the diagnosis module found it.  The strings are lent for the call. */
typedef struct tova_fault_report {
    uint64_t tf_pool_guid;
    uint64_t tf_vdev_guid;
    const char *tf_pool;   /* the pool's name, "" when no pool has the guid */
    const char *tf_devid;  /* "" when unknown */
    const char *tf_path;   /* "" when unknown */
    const char *tf_class;  /* the event that made it */
    const char *tf_reason; /* in words: "removed", ... */
    int64_t tf_time_us;
    uint64_t tf_errors;    /* the I/O errors this report stands for; 0 for another fault */
    int tf_opens;          /* 0: counts on an open fault of the vdev only, never opens one */
} tova_fault_report_t;

/* Where the modules send what they diagnose: the daemon's one record of fault state.  Called
 * on the agents' thread, so the sink must not block.  Set while the agents do not run; a null
 * sink (the default) drops the reports. */
typedef struct tova_fault_sink {
    void (*fs_seen)(const tova_fault_report_t *report, void *context);
    void (*fs_retired)(uint64_t pool_guid, uint64_t vdev_guid, void *context);
    void *fs_context;
} tova_fault_sink_t;
void tova_fmd_set_fault_sink(const tova_fault_sink_t *sink);

/* The rate at which the diagnosis module takes a vdev's I/O errors for a fault: `errors`
 * within `window_s` seconds.  Set while the agents do not run. */
void tova_diagnosis_set_io_errors(unsigned errors, unsigned window_s);

/* Used by the modules: hand a finding to the sink. */
void tova_fmd_fault_seen(const tova_fault_report_t *report);
void tova_fmd_fault_retired(uint64_t pool_guid, uint64_t vdev_guid);

#ifdef __cplusplus
}
#endif

#endif
