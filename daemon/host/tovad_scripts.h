/* tovad_scripts.h: which files of the script directory the daemon may run. */
#ifndef TOVAD_SCRIPTS_H
#define TOVAD_SCRIPTS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovad {

struct ScriptScan {
    int error = 0;                       /* errno of opening the directory; 0 when it was read */
    std::vector<std::string> names;      /* runnable scripts, in byte order of their names */
    std::vector<std::string> warnings;   /* "name: why it was skipped" */
};

/* A script must be a regular file (a symbolic link is followed), executable by
 * its owner, owned by `owner`, and writable by neither group nor others: anyone
 * who can change it could otherwise run code as the daemon.  Names starting
 * with '.' (editor and package-manager leftovers) are passed over silently. */
ScriptScan scan_script_dir(const std::string &dir, uid_t owner);

}  // namespace tovad

#endif
