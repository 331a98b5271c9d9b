/* tova_pool_load.h: fills the pool library's handle from a directory of JSON pool configurations. */
#ifndef TOVA_POOL_LOAD_H
#define TOVA_POOL_LOAD_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tova_pool.h"

struct tova_pool_file_error {
    std::string file;    /* the file's name inside the directory */
    std::string reason;  /* parse error or what the configuration lacks */
};

/* A file that was loaded before and is now unreadable or invalid: its last good version stays. */
struct tova_pool_kept_file {
    std::string file;
    std::string reason;     /* why its present text is refused */
    int64_t loaded_us = 0;  /* when the version kept was read (microseconds since the epoch) */
};

struct tova_pool_load_report {
    std::vector<std::string> loaded;  /* files taken, in name order */
    std::vector<tova_pool_file_error> errors;
    std::vector<tova_pool_kept_file> kept;  /* with a history only */
};

/* The last good configuration of each file of one directory, and when it was read: a reload
 * given it keeps a pool whose file turned bad (a typo, a half-saved edit) rather than dropping
 * it.  A file that is gone is forgotten. */
class tova_pool_history
{
   public:
    size_t size() const { return files_.size(); }

   private:
    friend int tova_pool_load_dir(libtova_handle_t *, const char *, tova_pool_load_report *,
                                  tova_pool_history *);
    struct nvlist_deleter {
        void operator()(nvlist_handle list) const noexcept { nvlist_free(list); }
    };
    struct good {
        std::shared_ptr<struct nvlist> config;
        int64_t loaded_us = 0;
    };
    std::map<std::string, good, std::less<>> files_;
};

/* A pool file larger than this is refused unread. */
inline constexpr size_t tova_pool_max_file = 1 << 20;

/* Reads one pool configuration: a JSON object with "pool_guid" (a non-zero
 * integer), "name" (a string) and "vdev_tree" (an object whose interior vdevs
 * have "children", an array of objects, and whose leaves have a non-zero
 * "guid" and, optionally, "devid" and "path" strings).  Other members are
 * carried over as they are.  Returns 0 with a new list, or non-zero with
 * `error` saying what was wrong.  The file is read only when it is a regular
 * file (not a symlink, FIFO or device) of at most tova_pool_max_file bytes;
 * anything else is refused, unread, with `error` saying what it is. */
int tova_pool_load_file(const char *path, nvlist_handle *config, std::string *error);

/* The same checks and conversion on a configuration's text, with no file system involved. */
int tova_pool_parse(std::string_view text, nvlist_handle *config, std::string *error);

/* Loads every "*.json" file of `dir`, in name order, and swaps them into
 * `handle` as one snapshot.  A bad file (or a second file naming a pool guid
 * already loaded) is skipped and reported; the others are still taken.  With
 * `history`, a file that `history` holds a good version of and that cannot be
 * read or parsed now takes that version instead, reported in `kept`; the
 * history is brought up to date.  Returns 0, or an errno value when the
 * directory cannot be read, in which case the handle and the history keep
 * what they had. */
int tova_pool_load_dir(libtova_handle_t *handle, const char *dir, tova_pool_load_report *report,
                       tova_pool_history *history = nullptr);

#endif
