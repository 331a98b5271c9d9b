// tova_trusted_dir.cpp: the walk from "/" to a directory, trusting only root and one user.
#include "tova_trusted_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <array>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tova
{

namespace
{

// Counted over the whole walk rather than per chain: the first link makes `links` 1, so 40 links
// are followed and the 41st fails with ELOOP.
constexpr int kMaxLinks = 40;  // as the kernel's own bound on links in one lookup
// The mode given to mkdirat for a made directory above the last one; mkdirat still takes the umask
// away from it.
constexpr mode_t kAboveMode = 0755;

// Splits `path` on '/', dropping empty and "." components but keeping "..", and puts the pieces in
// front of what is left, in their order. For example, parts {c} with path "a//./b" become {a, b,
// c}, so a link's target is walked before the rest of the path.
void push_parts(std::deque<std::string> &parts, std::string_view path)
{
    std::vector<std::string> found;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            found.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

// Builds only the path shown in messages and in `where`; ".." takes the parent of the text, so
// join("/a/b", "..") is "/a" and join("/", "x") is "/x".
std::string join(const std::string &where, const std::string &name)
{
    if (name == "..")
        return std::filesystem::path(where).parent_path().string();
    return where == "/" ? "/" + name : where + "/" + name;
}

// Gives "" for an owner of root or `owner`, and otherwise the refusal text with both uids in it.
std::string foreign_owner(const struct stat &st, uid_t owner)
{
    if (st.st_uid == 0 || st.st_uid == owner)
        return {};
    return "owned by uid " + std::to_string(st.st_uid) + ", not by root or the daemon's uid " +
           std::to_string(owner);
}

// Why the directory `st` cannot be trusted on the way, or "" when it can.
std::string distrust(const struct stat &st, uid_t owner, bool last)
{
    std::string why = foreign_owner(st, owner);
    if (!why.empty())
        return why;
    mode_t writable = st.st_mode & (S_IWGRP | S_IWOTH);
    // The sticky bit excuses a group or others write bit only above the last directory. So /tmp at
    // 1777 passes on the way, but as the last directory it is refused as "writable by group and
    // others".
    if (writable == 0 || (!last && (st.st_mode & S_ISVTX) != 0))
        return {};
    std::string who = writable == S_IWGRP   ? "group"
                      : writable == S_IWOTH ? "others"
                                            : "group and others";
    return "writable by " + who + (last ? "" : " without the sticky bit");
}

// Records errno and the path of the failing step, then moves the result out; `fd` is set only
// after the loop, so it is always invalid here.
trusted_dir failed(trusted_dir &dir, int error, std::string where)
{
    dir.error = error;
    dir.where = std::move(where);
    return std::move(dir);
}

}  // namespace

trusted_dir walk_dir(std::string_view path, const walk_judge &judge, mode_t create)
{
    trusted_dir dir;
    std::deque<std::string> parts;
    std::error_code ec;
    // A relative path is resolved against the working directory; if that fails, the path is
    // reported as it was given.
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec)
        return failed(dir, ec.value(), std::string(path));
    push_parts(parts, absolute.string());
    // A failed open of "/" is caught by the `!cur` test on the first pass of the loop.
    unique_fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string where = "/";
    int links = 0;
    struct stat st {
    };
    for (;;) {
        // Each pass judges the directory the walk stands in, starting with "/", and `last` is true
        // once no components remain.
        if (!cur || ::fstat(cur.get(), &st) != 0)
            return failed(dir, errno, where);
        std::string why = judge(st, parts.empty());
        // A refusal sets only `unsafe`, leaving `error` at 0 and `fd` invalid.
        if (!why.empty()) {
            dir.unsafe = where + " is " + why;
            return dir;
        }
        if (parts.empty())
            break;
        std::string name = std::move(parts.front());
        parts.pop_front();
        // O_PATH with O_NOFOLLOW opens a symbolic link itself, so the fstat below sees the link
        // and not its target.
        unique_fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // Only a missing name is made, and never "..". EEXIST is accepted, so a directory that
        // appeared in the meantime is still opened and judged like any other.
        if (!next && errno == ENOENT && create != 0 && name != "..") {
            // Made in a directory just found safe; the walk then checks it as any other.
            if (::mkdirat(cur.get(), name.c_str(), parts.empty() ? create : kAboveMode) != 0 &&
                errno != EEXIST)
                return failed(dir, errno, join(where, name));
            next.reset(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next || ::fstat(next.get(), &st) != 0)
            return failed(dir, errno, join(where, name));
        // The link is judged before it is read; readlinkat with an empty name reads the link the
        // O_PATH descriptor refers to.
        if (S_ISLNK(st.st_mode)) {
            why = judge(st, false);
            if (!why.empty()) {
                dir.unsafe = join(where, name) + " is " + why;
                return dir;
            }
            std::array<char, PATH_MAX> target{};
            ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size() - 1);
            if (n < 0 || ++links > kMaxLinks)
                return failed(dir, n < 0 ? errno : ELOOP, join(where, name));
            std::string_view text(target.data(), static_cast<size_t>(n));
            // The target is walked from the directory that holds the link, or from "/" when it is
            // absolute. For example, at /a the link b -> ../c with {d} left becomes {.., c, d},
            // which leads to /, then /c, then /c/d.
            push_parts(parts, text);
            if (text.starts_with('/')) {
                cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                where = "/";
            }
            continue;
        }
        // Any component that is neither a link nor a directory ends the walk with ENOTDIR,
        // including a regular file given as the last one.
        if (!S_ISDIR(st.st_mode))
            return failed(dir, ENOTDIR, join(where, name));
        where = join(where, name);
        cur = std::move(next);
    }
    // The O_PATH descriptor is traded through "." for a read-only one on the same directory that
    // was judged.
    dir.fd.reset(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.fd)
        return failed(dir, errno, where);
    return dir;
}

trusted_dir trusted_dir_open(std::string_view path, uid_t owner, mode_t create)
{
    return walk_dir(
        path,
        [owner](const struct stat &st, bool last) {
            // Someone else's link in a sticky directory could be swapped for another by them.
            if (S_ISLNK(st.st_mode)) {
                // A link is judged by its owner alone; its mode bits are not looked at.
                std::string owned = foreign_owner(st, owner);
                return owned.empty() ? owned : "a symbolic link " + owned;
            }
            // Directories go to the owner and write-bit checks, with `last` passed through.
            return distrust(st, owner, last);
        },
        create);
}

}  // namespace tova
