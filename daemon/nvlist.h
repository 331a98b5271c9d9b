/* nvlist.h: the name-value list interface that the daemon's modules call. */
#ifndef TOVA_NVLIST_H
#define TOVA_NVLIST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nvlist *nvlist_handle;
typedef struct nvpair nvpair_t;

/* Flag for nvlist_alloc: a member added under an existing name replaces it. */
#define NV_UNIQUE_NAME 0x1

typedef enum {
    DATA_TYPE_UNKNOWN = 0,
    DATA_TYPE_BOOLEAN,     /* a name without a value */
    DATA_TYPE_STRING,
    DATA_TYPE_UINT64,
    DATA_TYPE_INT64_ARRAY,
    DATA_TYPE_NVLIST,
    DATA_TYPE_NVLIST_ARRAY,
} data_type_t;

/* All calls return 0 on success or an errno value (EINVAL, ENOMEM, ENOENT). */
int nvlist_alloc(nvlist_handle *listp, unsigned int nvflag, int kmflag);
int nvlist_dup(nvlist_handle source, nvlist_handle *copyp, int kmflag);
void nvlist_free(nvlist_handle list);

/* Every add copies its value; the caller keeps what it passed. */
int nvlist_add_boolean(nvlist_handle list, const char *name);
int nvlist_add_string(nvlist_handle list, const char *name, const char *value);
int nvlist_add_uint64(nvlist_handle list, const char *name, uint64_t value);
int nvlist_add_int64_array(nvlist_handle list, const char *name, const int64_t *values,
                           unsigned int count);
int nvlist_add_nvlist(nvlist_handle list, const char *name, nvlist_handle value);
int nvlist_add_nvlist_array(nvlist_handle list, const char *name, const nvlist_handle *values,
                            unsigned int count);
int nvlist_remove_all(nvlist_handle list, const char *name);

/* Non-zero when a member of that name exists, of any type. */
int nvlist_exists(nvlist_handle list, const char *name);

/* Lookups lend what they return: valid while the list lives and is not changed. A missing
 * name gives ENOENT, a name present only with another type EINVAL; either way the output is
 * left untouched. With duplicate names the first member of the asked type is found. */
int nvlist_lookup_boolean(nvlist_handle list, const char *name);
int nvlist_lookup_string(nvlist_handle list, const char *name, const char **value);
int nvlist_lookup_uint64(nvlist_handle list, const char *name, uint64_t *value);
int nvlist_lookup_int64_array(nvlist_handle list, const char *name, const int64_t **values,
                              unsigned int *count);
int nvlist_lookup_nvlist(nvlist_handle list, const char *name, nvlist_handle *value);
int nvlist_lookup_nvlist_array(nvlist_handle list, const char *name, nvlist_handle **values,
                               uint32_t *count);

/* Iteration in insertion order: pass null to get the first member. */
nvpair_t *nvlist_next_nvpair(nvlist_handle list, const nvpair_t *previous);
const char *nvpair_name(const nvpair_t *pair);
data_type_t nvpair_type(const nvpair_t *pair);
int nvpair_value_string(const nvpair_t *pair, const char **value);
int nvpair_value_uint64(const nvpair_t *pair, uint64_t *value);
int nvpair_value_int64_array(const nvpair_t *pair, const int64_t **values, unsigned int *count);
int nvpair_value_nvlist(const nvpair_t *pair, nvlist_handle *value);
int nvpair_value_nvlist_array(const nvpair_t *pair, nvlist_handle **values, uint32_t *count);

#ifdef __cplusplus
}
#endif

#endif
