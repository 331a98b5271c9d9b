/* libtova.h: the pool library, fault-module and SLM interfaces that the daemon calls. */
#ifndef TOVA_LIBTOVA_H
#define TOVA_LIBTOVA_H

#include <stddef.h>

#include "nvlist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct udev_device;

/* Pool library.  The handle is opened by the host over a set of pool configurations. */
typedef struct libtova_handle libtova_handle_t;
typedef struct tovapool_handle tovapool_handle_t;
typedef int (*tovapool_iter_f)(tovapool_handle_t *pool, void *data);

/* Calls `callback` with a fresh pool handle for each pool, which the callback closes;
 * stops after a call that returns non-zero, and returns that value (0 when none did). */
int tovapool_iter(libtova_handle_t *handle, tovapool_iter_f callback, void *data);
/* The pool's configuration, lent until tovapool_close; may be null. */
nvlist_handle tovapool_get_config(tovapool_handle_t *pool, nvlist_handle *previous);
void tovapool_close(tovapool_handle_t *pool);

/* 0 when a NUL-terminated value fits in the buffer; non-zero otherwise (never a cut value). */
int tova_device_get_devid(struct udev_device *device, char *buffer, size_t size);
int tova_device_get_physical(struct udev_device *device, char *buffer, size_t size);
/* A newly allocated path (release with free) of the device under a device-mapper node, or null. */
char *tova_get_underlying_path(const char *devnode);

/* Fault-management module interface. */
typedef struct fmd_hdl fmd_hdl_t;

typedef struct fmd_hdl_info {
    const char *fmdi_desc;
    const char *fmdi_vers;
    void (*fmdi_recv)(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class);
} fmd_hdl_info_t;

#define FMD_API_VERSION 1

fmd_hdl_t *fmd_module_hdl(const char *name);
int fmd_module_initialized(fmd_hdl_t *hdl);
void fmd_module_recv(fmd_hdl_t *hdl, nvlist_handle payload, const char *event_class);
int fmd_hdl_register(fmd_hdl_t *hdl, int version, const fmd_hdl_info_t *info);
void fmd_hdl_unregister(fmd_hdl_t *hdl);

/* Entry and exit points of the two agent modules. */
void _tova_diagnosis_init(fmd_hdl_t *hdl);
void _tova_diagnosis_fini(fmd_hdl_t *hdl);
void _tova_retire_init(fmd_hdl_t *hdl);
void _tova_retire_fini(fmd_hdl_t *hdl);

/* The device-event (SLM) module. */
int tova_slm_init(libtova_handle_t *handle);
void tova_slm_fini(void);
int tova_slm_event(const char *event_class, const char *subclass, nvlist_handle payload);

/* Given to the agent modules by the dispatcher (defined in tova_agents). */
libtova_handle_t *__libtova_init(void);
void __libtova_fini(libtova_handle_t *handle);

#ifdef __cplusplus
}
#endif

#endif
