/* tova_pool.h: how the host (and tests) make and fill the pool library's handle. */
#ifndef TOVA_POOL_H
#define TOVA_POOL_H

#include <stddef.h>
#include <stdint.h>

#include "libtova.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A handle holds an immutable snapshot of pool configurations.  Readers
 * (tovapool_iter, on any thread) keep the snapshot they started with alive
 * until they close their pool handles; writers swap in a new snapshot, so a
 * reload never disturbs a lookup under way. */
libtova_handle_t *libtova_init(void);      /* null when out of memory */
void libtova_fini(libtova_handle_t *handle);

/* Adds a copy of one pool configuration ("pool_guid", "name", "vdev_tree"...). */
int libtova_add_config(libtova_handle_t *handle, nvlist_handle config);
/* Replaces every configuration at once with copies of `configs`. */
int libtova_replace_configs(libtova_handle_t *handle, const nvlist_handle *configs, size_t count);
/* Number of pools in the current snapshot. */
size_t libtova_pool_count(libtova_handle_t *handle);
/* Changes each time a new snapshot is published, so a reader may keep an index
 * built from the pools and rebuild it only when this value moves. */
uint64_t libtova_generation(libtova_handle_t *handle);

#ifdef __cplusplus
}
#endif

#endif
