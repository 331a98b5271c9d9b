// pool_file.cpp: the pool file that tovactl pool create writes, and how it is placed.
#include "pool_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "tova_fd.h"
#include "whole_file.h"

namespace tovactl
{

namespace
{

// Reads 8 bytes from getrandom, retrying on EINTR. With flags 0 it waits until the kernel's random
// pool is ready, so an early boot blocks here rather than getting weak bytes. A short read counts
// as failure.
bool getrandom_guid(uint64_t &out, std::string &error)
{
    ssize_t n = tova::retry_eintr([&] { return ::getrandom(&out, sizeof out, 0); });
    if (n == static_cast<ssize_t>(sizeof out))
        return true;
    // A negative return sets errno, but a short positive count does not, so EIO is reported for
    // that case.
    error = std::string("getrandom: ") + std::strerror(n < 0 ? errno : EIO);
    return false;
}

// Only ASCII letters, digits and four punctuation marks are allowed, so any byte of 0x80 or above
// (any UTF-8 character) fails the name.
bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == ':';
}

}  // namespace

// Linear search over the constexpr table. The pointer returned is into that table and stays valid
// for the whole run.
const VdevType *vdev_type(std::string_view name)
{
    for (const VdevType &type : kVdevTypes)
        if (type.name == name)
            return &type;
    return nullptr;
}

std::string vdev_type_names()
{
    std::string out;
    for (size_t i = 0; i < std::size(kVdevTypes); i++) {
        // Every name but the first gets a separator, and the last gets " or ". With five types: ",
        // " before names 2 to 4, " or " before name 5.
        if (i > 0)
            out += i + 1 == std::size(kVdevTypes) ? " or " : ", ";
        out += kVdevTypes[i].name;
    }
    return out;
}

std::string pool_name_problem(std::string_view name)
{
    // 200 characters plus ".json" is 205 bytes, under Linux's 255-byte limit for one file name.
    constexpr size_t kMaxName = 200;
    if (name.empty() || name.size() > kMaxName)
        return "a pool name has 1 to " + std::to_string(kMaxName) + " characters";
    // The empty name was already refused above, so all_of never passes an empty name.
    if (!std::all_of(name.begin(), name.end(), name_char))
        return "a pool name holds only letters, digits, '_', '-', '.' and ':'";
    // Its file would be hidden, or read as an option, or be a leftover the daemon passes over.
    if (name.front() == '.' || name.front() == '-')
        return "a pool name begins with a letter, a digit or '_'";
    return {};
}

// Draws until `count` distinct non-zero guids are gathered. `out` is cleared first, so after a
// failure it may hold a partial list; with count 0 it returns true and leaves `out` empty.
bool fresh_guids(size_t count, std::vector<uint64_t> &out, std::string &error,
                 const random_fn &random)
{
    std::set<uint64_t> seen;
    out.clear();
    // A repeat or a zero is all but impossible from getrandom; the bound keeps a broken source
    // from spinning.
    for (size_t tries = 0; out.size() < count; tries++) {
        // The draw limit grows with the request: 3 guids allow 28 draws before giving up.
        if (tries >= 4 * count + 16) {
            error = "the random source keeps giving zero or repeated guids";
            return false;
        }
        uint64_t guid = 0;
        // An empty `random` falls back to getrandom. Either source's `error` is passed up
        // unchanged.
        if (!(random ? random(guid, error) : getrandom_guid(guid, error)))
            return false;
        if (guid != 0 && seen.insert(guid).second)
            out.push_back(guid);
    }
    return true;
}

// `guids` must hold at least 2 + leaves.size() entries, or at() throws std::out_of_range. Three
// leaves need five: [0] pool and root, [1] the group, [2..4] the leaves. ordered_json keeps keys
// in the order they are set here.
nlohmann::ordered_json pool_document(std::string_view name, const VdevType &type,
                                     const std::vector<NewLeaf> &leaves,
                                     const std::vector<uint64_t> &guids)
{
    using json = nlohmann::ordered_json;
    json children = json::array();
    for (size_t i = 0; i < leaves.size(); i++) {
        json leaf = {{"type", tova::kDiskType}, {"guid", guids.at(2 + i)},
                     {"devid", leaves[i].devid}};
        // A leaf with no path gets no "path" key at all, rather than an empty string.
        if (!leaves[i].path.empty())
            leaf["path"] = leaves[i].path;
        children.push_back(std::move(leaf));
    }
    json group = {{"type", type.type}};
    // Mirror and stripe have nparity 0 and get no "nparity" key.
    if (type.nparity > 0)
        group["nparity"] = type.nparity;
    group["guid"] = guids.at(1);
    group["children"] = std::move(children);
    json tree = {{"type", tova::kRootType}, {"guid", guids.at(0)}};
    tree["children"] = json::array({std::move(group)});
    json doc = {{"name", name}, {"pool_guid", guids.at(0)}};
    doc["vdev_tree"] = std::move(tree);
    return doc;
}

bool create_file(const std::string &dir, const std::string &name, std::string_view text,
                 mode_t mode, std::string &error)
{
    tova::unique_fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) {
        error = "cannot open directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Unnamed until it is whole: a reload in between sees no file rather than half of one.
    tova::unique_fd fd(::openat(dirfd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd) {
        error = "cannot make a file in " + dir + ": " + std::strerror(errno) +
                (errno == EOPNOTSUPP || errno == EISDIR
                     ? " (its file system has no O_TMPFILE; write the file with --dry-run)"
                     : "");
        return false;
    }
    // write_whole returns null on success, or the name of the step that failed. errno is still
    // that step's error.
    if (const char *step = write_whole(fd.get(), text, mode)) {
        error = std::string("cannot write ") + dir + "/" + name + " (" + step +
                "): " + std::strerror(errno);
        return false;
    }
    // linkat never replaces: a file made meanwhile under the name is refused, not lost.
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), dirfd.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        (errno != ENOENT ||
         ::linkat(fd.get(), "", dirfd.get(), name.c_str(), AT_EMPTY_PATH) != 0)) {
        error = dir + "/" + name + ": " + std::strerror(errno) +
                (errno == EEXIST ? "; it is left as it is" : "");
        return false;
    }
    ::fsync(dirfd.get());  // the new name survives a crash
    return true;
}

}  // namespace tovactl
