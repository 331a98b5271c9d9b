// tovad_scripts.cpp: scans the script directory; the host logs what it reports.
//
// The directory is reached one component at a time from "/", each opened
// relative to the last with O_NOFOLLOW and checked on its descriptor, so the
// chain that was checked is the chain that was walked.  The host keeps the
// final descriptor: what it runs later is opened relative to it, not by path.
#include "tovad_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tovad {

namespace {

// Why `st` cannot be trusted on the way to the scripts, or "" when it can.
std::string distrust(const struct stat &st, uid_t owner, bool last)
{
    if (st.st_uid != 0 && st.st_uid != owner)
        return "owned by uid " + std::to_string(st.st_uid) + ", not by root or the daemon's uid " +
               std::to_string(owner);
    mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
    if (writable == 0 || (!last && (st.st_mode & S_ISVTX) != 0))
        return {};
    std::string who = writable == S_IWGRP   ? "group"
                      : writable == S_IWOTH ? "others"
                                            : "group and others";
    return "writable by " + who + (last ? "" : " without the sticky bit");
}

// Opens `path` through a checked chain; on failure sets scan.error or scan.unsafe.  A link
// needs no check of its own: it lies in a directory already found safe, so no one else can
// repoint it.
void open_trusted(ScriptScan &scan, const std::string &path, uid_t owner)
{
    DirWalk walk = walk_dir(std::filesystem::absolute(path).string(),
                            [owner](const struct stat &st, bool last) {
                                return S_ISLNK(st.st_mode) ? std::string()
                                                           : distrust(st, owner, last);
                            });
    scan.error = walk.error;
    scan.unsafe = std::move(walk.refused);
    scan.dir = std::move(walk.dir);
}

}  // namespace

bool script_leftover(std::string_view name)
{
    static constexpr std::string_view suffixes[] = {
        "~", ".swp", ".dpkg-old", ".dpkg-new", ".dpkg-dist", ".rpmnew", ".rpmsave", ".orig", ".bak",
    };
    if (name.starts_with('.'))
        return true;
    if (name.size() >= 2 && name.starts_with('#') && name.ends_with('#'))
        return true;
    return std::any_of(std::begin(suffixes), std::end(suffixes),
                       [&](std::string_view suffix) { return name.ends_with(suffix); });
}

ScriptScan scan_script_dir(const std::string &dir, uid_t owner)
{
    ScriptScan scan;
    open_trusted(scan, dir, owner);
    if (!scan.dir)
        return scan;
    std::unique_ptr<DIR, int (*)(DIR *)> handle(
        ::fdopendir(::openat(scan.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), ::closedir);
    if (!handle) {
        scan.error = errno;
        scan.dir.reset();
        return scan;
    }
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
        if (::fstatat(scan.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            scan.warnings.push_back(name + ": " + std::strerror(errno));
            continue;
        }
        std::string why;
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
    auto found = scan.identity.find(name);
    if (found == scan.identity.end())
        return "not among the scripts of the last scan";
    if (found->second != std::pair{st.st_dev, st.st_ino})
        return "replaced since the script directory was scanned (send SIGHUP to rescan)";
    return nullptr;
}

}  // namespace tovad
