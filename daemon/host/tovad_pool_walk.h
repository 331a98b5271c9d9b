/* tovad_pool_walk.h: every pool's configuration and every leaf vdev, for the host's own views
 * of the pools (the journal's run record, tovactl, the catch-up). */
#ifndef TOVAD_POOL_WALK_H
#define TOVAD_POOL_WALK_H

#include <cstdint>
#include <functional>
#include <string>

#include "libtova.h"
#include "nvlist.h"

namespace tovad
{

/* A string member, or empty. */
inline std::string lookup_string(nvlist_handle list, const char *name)
{
    const char *value = nullptr;
    if (nvlist_lookup_string(list, name, &value) == 0 && value != nullptr)
        return value;
    return {};
}

/* Each leaf under `vdev`, depth first.  The loader bounds nesting already; the bound here keeps
 * a handle built by hand from recursing without end. */
inline void walk_leaves(nvlist_handle vdev, const std::function<void(nvlist_handle)> &visit,
                        int depth = 0)
{
    constexpr int kMaxVdevDepth = 64;
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) == 0) {
        if (depth < kMaxVdevDepth)
            for (uint32_t i = 0; i < count; i++)
                walk_leaves(children[i], visit, depth + 1);
        return;
    }
    visit(vdev);
}

/* Calls `visit` with each pool's configuration of the handle's current snapshot (lent for the
 * call). */
inline void each_pool(libtova_handle_t *pools, const std::function<void(nvlist_handle)> &visit)
{
    auto callback = [](tovapool_handle_t *pool, void *data) -> int {
        auto &fn = *static_cast<const std::function<void(nvlist_handle)> *>(data);
        if (nvlist_handle config = tovapool_get_config(pool, nullptr))
            fn(config);
        tovapool_close(pool);
        return 0;
    };
    if (pools != nullptr)
        (void)tovapool_iter(pools, callback,
                            const_cast<std::function<void(nvlist_handle)> *>(&visit));
}

}  // namespace tovad

#endif
