/* tova_pool_health.h: a pool's state, derived from its vdev tree and the faults open on its
 * leaves, never stored apart from them.
 *
 * A leaf with an open (or retired) fault is FAULTED, any other leaf ONLINE.  A mirror is
 * FAULTED when none of its children works, DEGRADED while some child is not ONLINE.  A parity
 * group ("type": "parity" with "nparity" 1 to 3) tolerates that many FAULTED children as
 * DEGRADED; one more and it is FAULTED.  Every other interior vdev (the root, a stripe, a type
 * this code does not know) is FAULTED when any child is, DEGRADED when any child is.  The pool
 * takes its root's state. */
#ifndef TOVA_POOL_HEALTH_H
#define TOVA_POOL_HEALTH_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nvlist.h"

namespace tova
{

enum class health : uint8_t { online, degraded, faulted };

inline constexpr std::string_view health_names[] = {"ONLINE", "DEGRADED", "FAULTED"};

constexpr std::string_view health_name(health state)
{
    return health_names[static_cast<int>(state)];
}

/* The vdev types whose rules differ from the plain interior vdev's. */
inline constexpr std::string_view kMirrorType = "mirror";
inline constexpr std::string_view kParityType = "parity";
inline constexpr int kMaxParity = 3;
/* The other names a configuration uses: the tree's top, a plain group, a leaf. */
inline constexpr std::string_view kRootType = "root";
inline constexpr std::string_view kStripeType = "stripe";
inline constexpr std::string_view kDiskType = "disk";

struct vdev_health {
    int depth = 0;       /* 0 for the tree's root */
    bool leaf = false;
    std::string type;    /* as configured; empty when none is given */
    int nparity = 0;     /* a parity group's count of parity columns, else 0 */
    uint64_t guid = 0;   /* 0 when the configuration gives none */
    std::string devid, path;
    health state = health::online;
};

struct pool_health {
    std::string name;
    uint64_t guid = 0;
    health state = health::online;
    std::vector<vdev_health> vdevs; /* depth first, each vdev before its children */
    int faulted_leaves = 0;
};

/* Which leaves have an open or retired fault, by vdev guid. */
using faulted_fn = std::function<bool(uint64_t vdev_guid)>;

/* The health of one pool's configuration ("name", "pool_guid", "vdev_tree"). */
pool_health pool_health_of(nvlist_handle config, const faulted_fn &faulted);

/* The parity count a vdev of this type and "nparity" gives, 0 when it is not a parity group. */
int parity_count(std::string_view type, uint64_t nparity);

}  // namespace tova

#endif
