/* tova_pool_load.h: fills the pool library's handle from a directory of JSON pool configurations. */
#ifndef TOVA_POOL_LOAD_H
#define TOVA_POOL_LOAD_H

#include <string>
#include <string_view>
#include <vector>

#include "tova_pool.h"

struct tova_pool_file_error {
    std::string file;    /* the file's name inside the directory */
    std::string reason;  /* parse error or what the configuration lacks */
};

struct tova_pool_load_report {
    std::vector<std::string> loaded;  /* files taken, in name order */
    std::vector<tova_pool_file_error> errors;
};

/* Reads one pool configuration: a JSON object with "pool_guid" (a non-zero
 * integer), "name" (a string) and "vdev_tree" (an object whose interior vdevs
 * have "children", an array of objects, and whose leaves have a non-zero
 * "guid" and, optionally, "devid" and "path" strings).  Other members are
 * carried over as they are.  Returns 0 with a new list, or non-zero with
 * `error` saying what was wrong. */
int tova_pool_load_file(const char *path, nvlist_handle *config, std::string *error);
/* The same from the configuration's text, for a caller that holds it already. */
int tova_pool_load_bytes(std::string_view text, nvlist_handle *config, std::string *error);

/* Loads every "*.json" file of `dir`, in name order, and swaps them into
 * `handle` as one snapshot.  A bad file (or a second file naming a pool guid
 * already loaded) is skipped and reported; the others are still taken.
 * Returns 0, or an errno value when the directory cannot be read, in which
 * case the handle keeps the pools it had. */
int tova_pool_load_dir(libtova_handle_t *handle, const char *dir, tova_pool_load_report *report);

#endif
