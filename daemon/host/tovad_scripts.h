/* tovad_scripts.h: which files of the script directory the daemon may run. */
#ifndef TOVAD_SCRIPTS_H
#define TOVAD_SCRIPTS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovad_util.h"

namespace tovad {

struct ScriptScan {
    int error = 0;                       /* errno of opening the directory; 0 when it was read */
    std::string unsafe;                  /* why the directory is not trusted; empty when it is */
    std::vector<std::string> names;      /* runnable scripts, in byte order of their names */
    std::vector<std::string> warnings;   /* "name: why it was skipped" */
    std::vector<std::string> leftovers;  /* hidden files and editor or package-manager leftovers */
    unique_fd dir;                       /* the directory as checked, when it is trusted */
    std::map<std::string, std::pair<dev_t, ino_t>, std::less<>> identity;  /* of each name */
};

/* Nothing is taken from a directory that someone other than root or `owner`
 * could change: it and every directory above it must be owned by root or
 * `owner` and writable by neither group nor others, except that a directory
 * above it may be writable by others when it has the sticky bit (as /tmp),
 * since then no one else can rename what lies below.  Symbolic links on the
 * way are followed when root or `owner` owns them (tova::trusted_dir_open).
 *
 * A script must then be a regular file of the directory (not a symbolic
 * link), executable by its owner, owned by `owner`, and writable by neither
 * group nor others: anyone who can change it could otherwise run code as the
 * daemon.  Hidden names and editor or package-manager leftovers are passed
 * over without a warning. */
ScriptScan scan_script_dir(const std::string &dir, uid_t owner);

/* True for names an administrator did not mean to run: hidden files, "*~",
 * "#*#", and backup or package-manager suffixes (".swp", ".dpkg-old", ...). */
bool script_leftover(std::string_view name);

/* Why the file `st`, opened as `name` at run time, is not the one the scan
 * passed (nullptr when it is): swapped for another since, or not scanned. */
const char *script_recheck(const ScriptScan &scan, std::string_view name, const struct stat &st);

}  // namespace tovad

#endif
