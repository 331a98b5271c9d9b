// pool_file.h: what tovactl writes as a pool file and how it places it: the vdev types an
// administrator names, the document the daemon's loader reads, and a file made whole or not at
// all.  Pure but for the file and the random guids, so that tests build documents in-process.
#ifndef TOVACTL_POOL_FILE_H
#define TOVACTL_POOL_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tova_pool_health.h"

namespace tovactl
{

// A type `pool create` takes: the vdev type it writes, its parity columns, and how many devices
// it needs at least.  A mirror needs two; a parity group one more device than a mirror of its
// columns would, so that it holds data on two columns at least.
struct VdevType {
    std::string_view name;
    std::string_view type;
    int nparity;
    size_t min_devices;
};

inline constexpr VdevType kVdevTypes[] = {
    {"mirror", tova::kMirrorType, 0, 2},  {"stripe", tova::kStripeType, 0, 1},
    {"parity1", tova::kParityType, 1, 3}, {"parity2", tova::kParityType, 2, 4},
    {"parity3", tova::kParityType, 3, 5},
};
static_assert(tova::kMaxParity == 3, "a parity count has no type name");

// The type of that name, or null.
const VdevType *vdev_type(std::string_view name);
// "mirror, stripe, parity1, parity2 or parity3".
std::string vdev_type_names();

// Why `name` cannot name a pool and its file (NAME.json), or "" when it can.
std::string pool_name_problem(std::string_view name);

struct NewLeaf {
    std::string devid, path;
};

// Fresh guids: non-zero and distinct from each other.  `random` fills 8 bytes at a time (from
// getrandom unless a test gives its own); false with `error` when it cannot.
using random_fn = std::function<bool(uint64_t &out, std::string &error)>;
bool fresh_guids(size_t count, std::vector<uint64_t> &out, std::string &error,
                 const random_fn &random = {});

// The pool file: {"name", "pool_guid", "vdev_tree": {"type": "root", "guid": pool guid,
// "children": [{type, nparity, guid, "children": [leaves]}]}}, taking `guids` in that order
// (pool, group, each leaf).
nlohmann::ordered_json pool_document(std::string_view name, const VdevType &type,
                                     const std::vector<NewLeaf> &leaves,
                                     const std::vector<uint64_t> &guids);

// Makes `dir`/`name` holding `text` with `mode`, whole or not at all, and never over a file
// already there: written unnamed (O_TMPFILE), synced, then linked in.
bool create_file(const std::string &dir, const std::string &name, std::string_view text,
                 mode_t mode, std::string &error);

}  // namespace tovactl

#endif
