// tovad_scripts.cpp: scans the script directory; the host logs what it reports.
#include "tovad_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tovad {

ScriptScan scan_script_dir(const std::string &dir, uid_t owner)
{
    ScriptScan scan;
    std::unique_ptr<DIR, int (*)(DIR *)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
        scan.error = errno;
        return scan;
    }
    std::vector<std::string> entries;
    while (const dirent *entry = ::readdir(handle.get())) {
        if (entry->d_name[0] != '.')
            entries.emplace_back(entry->d_name);
    }
    std::sort(entries.begin(), entries.end());

    int dfd = ::dirfd(handle.get());
    for (const auto &name : entries) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, 0) != 0) {
            scan.warnings.push_back(name + ": " + std::strerror(errno));
            continue;
        }
        std::string why;
        if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (st.st_uid != owner)
            why = "owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid " +
                  std::to_string(owner);
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            why = "writable by group or others";
        else if (!(st.st_mode & S_IXUSR))
            why = "not executable";
        if (why.empty())
            scan.names.push_back(name);
        else
            scan.warnings.push_back(name + ": " + why);
    }
    return scan;
}

}  // namespace tovad
