// tovad_scripts.cpp: scans the script directory; the host logs what it reports.
//
// The directory is reached through a chain that only root and the daemon's
// user could change (tova_trusted_dir.h).  The host keeps the final
// descriptor: what it runs later is opened relative to it, not by path.
#include "tovad_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tova_fd.h"
#include "tova_trusted_dir.h"

namespace tovad {

bool script_leftover(std::string_view name)
{
    // Each suffix is matched against the end of the name, so "run.sh.bak" and "notes~" are
    // leftovers while "bak" alone is not.
    static constexpr std::string_view suffixes[] = {
        "~", ".swp", ".dpkg-old", ".dpkg-new", ".dpkg-dist", ".rpmnew", ".rpmsave", ".orig", ".bak",
    };
    if (name.starts_with('.'))
        return true;
    // The size check keeps a lone "#" a candidate: its single character both starts and ends the
    // name, yet "#x#" and "##" are leftovers.
    if (name.size() >= 2 && name.starts_with('#') && name.ends_with('#'))
        return true;
    return std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](std::string_view suffix) { return name.ends_with(suffix); });
}

ScriptScan scan_script_dir(const std::string &dir, uid_t owner)
{
    ScriptScan scan;
    // The walk's error and unsafe reason are copied even on failure; an empty descriptor returns a
    // scan with no names.
    tova::trusted_dir walked = tova::trusted_dir_open(dir, owner);
    scan.error = walked.error;
    scan.unsafe = std::move(walked.unsafe);
    scan.dir = std::move(walked.fd);
    if (!scan.dir)
        return scan;
    // A second descriptor is opened for the listing because fdopendir takes over the one it is
    // given, and scan.dir must stay open for fstatat here and for opening scripts at run time.
    tova::unique_fd listing(::openat(scan.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tova::unique_dir handle(listing ? ::fdopendir(listing.get()) : nullptr);
    if (!handle) {
        scan.error = errno;
        // A directory that cannot be listed is reported like an untrusted one: no descriptor, no
        // names.
        scan.dir.reset();
        return scan;
    }
    (void)listing.release();  // the stream closes it
    std::vector<std::string> entries;
    while (const dirent *entry = ::readdir(handle.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (script_leftover(name))
            scan.leftovers.emplace_back(name);
        else
            entries.emplace_back(name);
    }
    std::sort(entries.begin(), entries.end());
    std::sort(scan.leftovers.begin(), scan.leftovers.end());

    for (const auto &name : entries) {
        struct stat st {};
        // Without AT_SYMLINK_NOFOLLOW a link would be judged by its target; a name removed since
        // readdir lands in warnings.
        if (::fstatat(scan.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            scan.warnings.push_back(name + ": " + std::strerror(errno));
            continue;
        }
        std::string why;
        // The first failing check is the one reported.
        if (S_ISLNK(st.st_mode))
            why = "a symbolic link (put the script itself in the directory)";
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (st.st_uid != owner)
            why = "owned by uid " + std::to_string(st.st_uid) + ", not by the daemon's uid " +
                  std::to_string(owner);
        else if (st.st_mode & (S_IWGRP | S_IWOTH))
            why = "writable by group or others";
        else if (!(st.st_mode & S_IXUSR))
            why = "not executable";
        if (why.empty()) {
            scan.names.push_back(name);
            scan.identity[name] = {st.st_dev, st.st_ino};
        } else {
            scan.warnings.push_back(name + ": " + why);
        }
    }
    return scan;
}

const char *script_recheck(const ScriptScan &scan, std::string_view name, const struct stat &st)
{
    // The transparent std::less<> lets a string_view search the map without building a string.
    auto found = scan.identity.find(name);
    if (found == scan.identity.end())
        return "not among the scripts of the last scan";
    if (found->second != std::pair{st.st_dev, st.st_ino})
        return "replaced since the script directory was scanned (send SIGHUP to rescan)";
    return nullptr;
}

}  // namespace tovad
