// pool_health.cpp: the state of each vdev of a pool, from its tree and its faulted leaves.
#include "tova_pool_health.h"

#include <algorithm>

#include "tova_pool_walk.h"

namespace tova
{

namespace
{

// A mirror is faulted only when every child is faulted. A parity vdev survives up to `nparity`
// faulted children: with nparity 2, two faulted children give degraded and three give faulted. Any
// other vdev is faulted by any faulted child. Otherwise, one faulted or degraded child degrades
// the vdev.
health combine(const vdev_health &vdev, const std::vector<health> &children)
{
    auto count = [&](health state) {
        return static_cast<int>(std::count(children.begin(), children.end(), state));
    };
    int faulted = count(health::faulted);
    int degraded = count(health::degraded);
    int total = static_cast<int>(children.size());
    if (vdev.type == kMirrorType) {
        if (faulted == total)
            return health::faulted;
        return faulted + degraded > 0 ? health::degraded : health::online;
    }
    if (vdev.nparity > 0) {
        if (faulted > vdev.nparity)
            return health::faulted;
        return faulted + degraded > 0 ? health::degraded : health::online;
    }
    if (faulted > 0)
        return health::faulted;
    return degraded > 0 ? health::degraded : health::online;
}

// Adds `vdev` and its subtree to `out`; returns its state.
health visit(nvlist_handle vdev, int depth, const faulted_fn &faulted, pool_health &out)
{
    // Only the index is kept, because the recursive `visit` calls append to `vdevs` and can
    // reallocate it. For that reason `v` is scoped to this block, and `out.vdevs[at]` is looked up
    // again afterwards.
    size_t at = out.vdevs.size();
    out.vdevs.emplace_back();
    {
        vdev_health &v = out.vdevs.back();
        v.depth = depth;
        v.type = lookup_string(vdev, "type");
        (void)nvlist_lookup_uint64(vdev, "guid", &v.guid);
        uint64_t nparity = 0;
        (void)nvlist_lookup_uint64(vdev, "nparity", &nparity);
        v.nparity = parity_count(v.type, nparity);
    }
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    // A vdev without a `children` array is a leaf. A leaf whose guid is 0 is never passed to
    // `faulted` and counts as online.
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) != 0) {
        vdev_health &v = out.vdevs[at];
        v.leaf = true;
        v.devid = lookup_string(vdev, "devid");
        v.path = lookup_string(vdev, "path");
        v.state = v.guid != 0 && faulted(v.guid) ? health::faulted : health::online;
        out.faulted_leaves += v.state == health::faulted ? 1 : 0;
        return v.state;
    }
    std::vector<health> states;
    // Deeper than the walk goes is not looked at, as everywhere else.
    if (depth < kMaxVdevDepth)
        for (uint32_t i = 0; i < count; i++)
            states.push_back(visit(children[i], depth + 1, faulted, out));
    // An interior vdev with an empty children array, or one at the depth limit, has no states to
    // combine and is online.
    health state = states.empty() ? health::online : combine(out.vdevs[at], states);
    out.vdevs[at].state = state;
    return state;
}

}  // namespace

// Gives 0 for anything but the parity type with 1 to kMaxParity parity, so `combine` treats an
// out-of-range count as a non-redundant vdev.
int parity_count(std::string_view type, uint64_t nparity)
{
    return type == kParityType && nparity >= 1 && nparity <= kMaxParity
               ? static_cast<int>(nparity)
               : 0;
}

// Without a `vdev_tree`, `out.vdevs` stays empty and `out.state` keeps its default-initialised
// value.
pool_health pool_health_of(nvlist_handle config, const faulted_fn &faulted)
{
    pool_health out;
    out.name = lookup_string(config, "name");
    (void)nvlist_lookup_uint64(config, "pool_guid", &out.guid);
    nvlist_handle tree = nullptr;
    if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0)
        out.state = visit(tree, 0, faulted, out);
    return out;
}

}  // namespace tova
