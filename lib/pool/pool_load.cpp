// pool_load.cpp: pool configuration files into name-value lists for the pool library.
#include "tova_pool_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "nvlist_owner.h"
#include "tova_fd.h"
#include "json_unique.h"

namespace {

using json = nlohmann::ordered_json;

using tova::unique_nvlist;

// Bounds nesting for both the check and the build: each pass counts its starting object as depth 0
// and refuses an object deeper than 32 levels below it.
constexpr int kMaxDepth = 32;

// Turns an already-checked JSON document into nested name-value lists. The first failure stores a
// "where: why" message in error, and every caller returns false at once, so only that first
// message survives.
struct Builder {
    std::string error;

    bool fail(const std::string &where, const std::string &why)
    {
        error = where + ": " + why;
        return false;
    }

    // Replaces whatever out held with a fresh list. Paths grow as dotted names, e.g. key "guid"
    // under "vdev_tree" gives "vdev_tree.guid", and an array element adds "[i]".
    bool object(const json &value, const std::string &where, unique_nvlist &out, int depth)
    {
        if (depth > kMaxDepth)
            return fail(where, "nested too deeply");
        out = tova::make_nvlist();
        if (!out)
            return fail(where, "out of memory");
        // raw is a non-owning view passed to member. out keeps ownership, so a failure part-way
        // frees the half-built list when the caller's unique_nvlist is destroyed.
        nvlist_handle raw = out.get();
        for (const auto &[key, v] : value.items()) {
            const std::string path = where.empty() ? key : where + "." + key;
            // The list keeps C strings: a name cut at a NUL could stand for a checked member.
            if (key.find('\0') != std::string::npos)
                return fail(path, "member names may not contain NUL characters");
            if (!member(raw, path, key, v, depth))
                return false;
        }
        return true;
    }

    // Adds one JSON value under name, choosing the list's value type from the JSON type. where is
    // already the full path of this member.
    bool member(nvlist_handle list, const std::string &where, const std::string &name,
                const json &v, int depth)
    {
        int rc = 0;
        switch (v.type()) {
        case json::value_t::string:
            if (v.get_ref<const std::string &>().find('\0') != std::string::npos)
                return fail(where, "strings may not contain NUL characters");
            rc = nvlist_add_string(list, name.c_str(), v.get_ref<const std::string &>().c_str());
            break;
        // nlohmann's parser stores every non-negative integer that fits 64 bits as
        // number_unsigned, so 0 to 18446744073709551615 land here and only negative integers reach
        // the number_integer case.
        case json::value_t::number_unsigned:
            rc = nvlist_add_uint64(list, name.c_str(), v.get<uint64_t>());
            break;
        case json::value_t::boolean:
            // true becomes a valueless boolean entry whose presence is the flag. false adds
            // nothing, so in the list false and absent look the same.
            rc = v.get<bool>() ? nvlist_add_boolean(list, name.c_str()) : 0;
            break;
        case json::value_t::object: {
            // child frees its list when this block ends, which is after nvlist_add_nvlist has been
            // called with it.
            unique_nvlist child;
            if (!object(v, where, child, depth + 1))
                return false;
            rc = nvlist_add_nvlist(list, name.c_str(), child.get());
            break;
        }
        case json::value_t::array:
            return array(list, where, name, v, depth);
        case json::value_t::number_integer:
            return fail(where, "negative numbers are allowed only inside integer arrays");
        case json::value_t::number_float:
            return fail(where, "numbers must be integers from 0 to 18446744073709551615");
        default:
            return fail(where, std::string("a ") + v.type_name() + " has no meaning here");
        }
        // Any non-zero status from the add calls is reported as out of memory.
        return rc == 0 || fail(where, "out of memory");
    }

    // An array whose elements are all objects becomes an array of lists; anything else must hold
    // only integers that fit int64. So [{"a":1},{"b":2}] gives a list array and [3,-1] an int64
    // array, while [1,{"a":1}] and [9223372036854775808] fail.
    bool array(nvlist_handle list, const std::string &where, const std::string &name,
               const json &v, int depth)
    {
        // An empty array skips this branch and becomes an empty int64 array.
        if (!v.empty() && std::all_of(v.begin(), v.end(), [](const json &e) { return e.is_object(); })) {
            // owned keeps every built child alive until the add call below has run. raw carries
            // the same pointers in the form that call takes.
            std::vector<unique_nvlist> owned;
            std::vector<nvlist_handle> raw;
            for (size_t i = 0; i < v.size(); i++) {
                unique_nvlist child;
                if (!object(v[i], where + "[" + std::to_string(i) + "]", child, depth + 1))
                    return false;
                raw.push_back(child.get());
                owned.push_back(std::move(child));
            }
            return nvlist_add_nvlist_array(list, name.c_str(), raw.data(),
                                           static_cast<unsigned>(raw.size())) == 0 ||
                   fail(where, "out of memory");
        }
        std::vector<int64_t> numbers;
        for (const auto &e : v) {
            // An unsigned value above 9223372036854775807 is refused instead of wrapping to a
            // negative; negative values arrive as number_integer and pass directly.
            if (e.is_number_integer() &&
                (!e.is_number_unsigned() ||
                 e.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
                numbers.push_back(e.get<int64_t>());
            else
                return fail(where, "an array must hold only objects or only signed 64-bit integers");
        }
        return nvlist_add_int64_array(list, name.c_str(), numbers.data(),
                                      static_cast<unsigned>(numbers.size())) == 0 ||
               fail(where, "out of memory");
    }
};

// Only an unsigned JSON integer other than 0 passes, so a missing key, a negative, a float or a
// string all fail.
bool positive_guid(const json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_unsigned() && it->get<uint64_t>() != 0;
}

// Where each leaf guid and devid was first seen in one file.  A fault is recorded by pool and
// vdev guid, and a device is looked up by devid: two leaves sharing either would be one leaf to
// the fault records and two to everything else.
struct LeafNames {
    std::map<uint64_t, std::string> guids;
    std::map<std::string, std::string> devids;
};

// The members that the daemon's lookups rely on, checked before anything is built.
bool check_vdev(const json &vdev, const std::string &where, std::string &error, int depth,
                LeafNames &seen)
{
    // Runs before the builder, so a structural fault is reported with its path and nothing is
    // built.
    if (!vdev.is_object()) {
        error = where + ": a vdev must be an object";
        return false;
    }
    if (depth > kMaxDepth) {
        error = where + ": nested too deeply";
        return false;
    }
    // A vdev with "children" is interior: only its children are checked here, and its own other
    // members are left to the builder.
    if (auto children = vdev.find("children"); children != vdev.end()) {
        if (!children->is_array() || children->empty()) {
            error = where + ".children: must be a non-empty array of vdev objects";
            return false;
        }
        for (size_t i = 0; i < children->size(); i++) {
            if (!check_vdev((*children)[i], where + ".children[" + std::to_string(i) + "]", error,
                            depth + 1, seen))
                return false;
        }
        return true;
    }
    // Only a vdev without "children" reaches this point, so every leaf must carry a guid.
    if (!positive_guid(vdev, "guid")) {
        error = where + ": a leaf vdev needs \"guid\", a non-zero integer";
        return false;
    }
    for (const char *key : {"devid", "path"}) {
        if (auto it = vdev.find(key); it != vdev.end() && !it->is_string()) {
            error = where + "." + key + ": must be a string";
            return false;
        }
    }
    uint64_t guid = vdev["guid"].get<uint64_t>();
    // seen is shared across the whole tree, so a guid repeated anywhere in one file is caught, and
    // the message names the first leaf that used it.
    if (auto [it, fresh] = seen.guids.emplace(guid, where); !fresh) {
        error = where + ": guid " + std::to_string(guid) + " is already the guid of " + it->second +
                "; every leaf needs a guid of its own";
        return false;
    }
    if (auto devid = vdev.find("devid"); devid != vdev.end()) {
        const auto &text = devid->get_ref<const std::string &>();
        // emplace runs even for an empty devid, but an empty devid is never reported as a repeat,
        // so any number of leaves may leave it empty.
        if (auto [it, fresh] = seen.devids.emplace(text, where); !text.empty() && !fresh) {
            error = where + ": devid \"" + text + "\" is already the devid of " + it->second +
                    "; one device is one leaf";
            return false;
        }
    }
    return true;
}

// Names the kind of a non-regular file for the refusal message; a symlink cannot get here because
// open refused it.
const char *file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFDIR: return "a directory";
    default: return "not a regular file";
    }
}

// Reads the whole of a regular file of at most tova_pool_max_file bytes.  Opened without
// following a symlink and without blocking, so that a FIFO or a device placed in the directory
// is refused at once instead of holding the daemon or feeding it without end.
int read_pool_file(const char *path, std::string &text, std::string &err)
{
    // Without O_NONBLOCK, opening a FIFO with no writer would block here before fstat could show
    // it is a FIFO. O_NOFOLLOW makes a symlink in the last path component fail with ELOOP, which
    // gets its own message below.
    tova::unique_fd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        int rc = errno;
        err = rc == ELOOP ? "a symbolic link; pool files are read only as regular files"
                          : std::strerror(rc);
        return rc;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        int rc = errno;
        err = std::strerror(rc);
        return rc;
    }
    // The check uses the open descriptor rather than the path, so the file checked is the file
    // read.
    if (!S_ISREG(st.st_mode)) {
        err = std::string(file_kind(st.st_mode)) + "; pool files are read only as regular files";
        return EINVAL;
    }
    auto too_large = [&](uintmax_t size) {
        err = "too large (" + std::to_string(size) + " bytes); a pool file holds at most " +
              std::to_string(tova_pool_max_file) + " bytes";
        return EFBIG;
    };
    // A file already over the limit is refused before any byte is read.
    if (static_cast<uintmax_t>(st.st_size) > tova_pool_max_file)
        return too_large(static_cast<uintmax_t>(st.st_size));
    // The file may grow while it is read: one byte past the limit is enough to tell.
    text.resize(tova_pool_max_file + 1);
    size_t have = 0;
    // Reads until EOF or until the buffer of tova_pool_max_file + 1 bytes (1,048,577) is full. A
    // short read loops again, and EINTR retries.
    while (have < text.size()) {
        ssize_t n = ::read(file.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int rc = errno;
            err = std::strerror(rc);
            return rc;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    // A count of 1,048,577 means the file grew past the limit after fstat; the size reported is
    // then that count, not the file's true size.
    if (have > tova_pool_max_file)
        return too_large(have);
    text.resize(have);
    return 0;
}

}  // namespace

// Reading and parsing share one error string. When error is null, the message goes to a local
// scratch string and only the status reaches the caller.
int tova_pool_load_file(const char *path, nvlist_handle *config, std::string *error)
{
    std::string scratch;
    std::string &err = error ? *error : scratch;
    std::string text;
    if (int rc = read_pool_file(path, text, err); rc != 0)
        return rc;
    return tova_pool_parse(text, config, &err);
}

// Checks the required members first, then converts the whole document. On any failure *config is
// left untouched and EINVAL is returned.
int tova_pool_parse(std::string_view text, nvlist_handle *config, std::string *error)
{
    std::string scratch;
    std::string &err = error ? *error : scratch;
    json doc;
    std::string duplicate;
    try {
        doc = tova::parse_unique<json>(text, duplicate, "the configuration");
    } catch (const json::exception &e) {
        err = e.what();
        return EINVAL;
    }
    // A non-empty duplicate after parsing means the text repeated a member name, and that text is
    // refused with it.
    if (!duplicate.empty()) {
        err = duplicate;
        return EINVAL;
    }
    if (!doc.is_object()) {
        err = std::string("a pool configuration must be a JSON object, not ") + doc.type_name();
        return EINVAL;
    }
    if (!positive_guid(doc, "pool_guid")) {
        err = "\"pool_guid\" must be a non-zero integer";
        return EINVAL;
    }
    if (auto name = doc.find("name"); name == doc.end() || !name->is_string() ||
                                      name->get_ref<const std::string &>().empty()) {
        err = "\"name\" must be a non-empty string";
        return EINVAL;
    }
    // Only presence is checked here; check_vdev refuses a vdev_tree that is not an object.
    auto tree = doc.find("vdev_tree");
    if (tree == doc.end()) {
        err = "\"vdev_tree\" is missing";
        return EINVAL;
    }
    LeafNames seen;
    if (!check_vdev(*tree, "vdev_tree", err, 0, seen))
        return EINVAL;
    // The builder walks the whole document, vdev_tree included a second time, so every member, not
    // just the checked ones, must have a type it can convert.
    Builder builder;
    unique_nvlist list;
    if (!builder.object(doc, "", list, 0)) {
        err = builder.error;
        return EINVAL;
    }
    *config = list.release();
    return 0;
}

namespace {

// Wall-clock time in microseconds, e.g. tv_sec 2 and tv_nsec 500000 give 2,000,500; it stamps
// loaded_us.
int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

int tova_pool_load_dir(libtova_handle_t *handle, const char *dir, tova_pool_load_report *report,
                       tova_pool_history *history)
{
    tova_pool_load_report scratch;
    tova_pool_load_report &rep = report ? *report : scratch;
    tova::unique_dir d(::opendir(dir));
    if (!d)
        return errno;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(d.get())) {
        std::string_view name = entry->d_name;
        // Takes names longer than ".json" that end with it and do not start with a dot, so ".json"
        // and ".a.json" are skipped.
        if (name.size() > 5 && name.ends_with(".json") && name.front() != '.')
            names.emplace_back(name);
    }
    // The byte-wise sort fixes the load order, which decides which of two files naming the same
    // pool_guid is kept.
    std::sort(names.begin(), names.end());

    // Each configuration is shared with the history, which keeps it for the next reload.
    std::vector<nvlist_handle> raw;
    // Maps each guid to the first file that claimed it in this pass, for the duplicate check.
    std::map<uint64_t, std::string> guids;
    // The new history, built alongside the snapshot; it replaces history->files_ only once the
    // handle has accepted the snapshot.
    decltype(tova_pool_history::files_) good;
    for (const auto &name : names) {
        std::string path = std::string(dir) + "/" + name;
        nvlist_handle config = nullptr;
        std::string error;
        tova_pool_history::good file;
        bool kept = false;
        // A file that loads now replaces any kept version and gets a fresh stamp. The shared_ptr
        // frees its list once neither good nor the history holds it.
        if (tova_pool_load_file(path.c_str(), &config, &error) == 0) {
            file = {std::shared_ptr<struct nvlist>(config, tova_pool_history::nvlist_deleter{}),
                    now_us()};
        } else if (auto it = history ? history->files_.find(name) : good.end();
                   history != nullptr && it != history->files_.end()) {
            file = it->second;
            kept = true;
        } else {
            // With no history entry, the failed file is only reported and drops out of the
            // snapshot.
            rep.errors.push_back({name, error});
            continue;
        }
        uint64_t guid = 0;
        (void)nvlist_lookup_uint64(file.config.get(), "pool_guid", &guid);
        // A kept version also competes for its guid, so it can lose to a file earlier in name
        // order and then drops out of the new history too.
        if (auto [it, fresh] = guids.emplace(guid, name); !fresh) {
            rep.errors.push_back({name, "pool_guid " + std::to_string(guid) +
                                            " is already loaded from " + it->second});
            continue;
        }
        if (kept)
            rep.kept.push_back({name, error, file.loaded_us});
        else
            rep.loaded.push_back(name);
        // raw borrows from file.config; the lists stay alive because good holds their shared
        // pointers until after libtova_replace_configs.
        raw.push_back(file.config.get());
        good[name] = std::move(file);
    }
    // All surviving files go in as one snapshot, even when raw is empty.
    int rc = libtova_replace_configs(handle, raw.data(), raw.size());
    // If the handle refuses the snapshot, the old history stays, though the report already lists
    // files as loaded or kept.
    if (rc == 0 && history != nullptr)
        history->files_ = std::move(good);
    return rc;
}
