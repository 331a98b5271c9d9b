// check_config.h: what `tovactl check` finds wrong in a pool directory and a script directory,
// read with the daemon's own loader and scan, and what those do not look for.
#ifndef TOVACTL_CHECK_CONFIG_H
#define TOVACTL_CHECK_CONFIG_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovactl
{

struct Finding {
    std::string file;     // the file or directory
    bool error = true;    // else a warning
    std::string problem;  // what is wrong, the member first where there is one
};

struct CheckReport {
    std::vector<Finding> findings;  // pool directory first, each file's in name order
    size_t pools = 0;               // pool files the daemon would take
    size_t scripts = 0;             // scripts it would run
    size_t errors() const;
};

// Scripts are judged as owned by `owner`, as the daemon of that uid would judge them.
CheckReport check_config(const std::string &pool_dir, const std::string &script_dir, uid_t owner);

// Whether an event the daemon makes or routes selects a script of this name: by its class, its
// subclass, or "all".
bool known_event_script(std::string_view name);

}  // namespace tovactl

#endif
