/* tova_pool_walk.h: every pool of a handle's snapshot and every leaf vdev of a tree, depth
 * first: the one walk that the agents' removal mapping, the modules and the host's views of the
 * pools (run record, tovactl, catch-up, pool health) share. */
#ifndef TOVA_POOL_WALK_H
#define TOVA_POOL_WALK_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "libtova.h"
#include "nvlist.h"

namespace tova
{

/* The loader bounds nesting already; the walk bounds it again so that a handle built by hand
 * cannot make it recurse without end. */
inline constexpr int kMaxVdevDepth = 64;

/* A string member, or empty. */
inline std::string lookup_string(nvlist_handle list, const char *name)
{
    const char *value = nullptr;
    if (nvlist_lookup_string(list, name, &value) == 0 && value != nullptr)
        return value;
    return {};
}

namespace detail
{
/* A visitor may return void (walk everything) or bool (true stops the walk). */
template <typename Visit, typename Arg>
bool visit_one(Visit &visit, Arg arg)
{
    if constexpr (std::is_same_v<std::invoke_result_t<Visit &, Arg>, void>) {
        visit(arg);
        return false;
    } else {
        return static_cast<bool>(visit(arg));
    }
}
}  // namespace detail

/* Calls `visit` with each leaf under `vdev` (a vdev without "children"), depth first; returns
 * true when the visitor stopped the walk. */
template <typename Visit>
bool walk_leaves(nvlist_handle vdev, Visit &&visit, int depth = 0)
{
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) == 0) {
        if (depth < kMaxVdevDepth)
            for (uint32_t i = 0; i < count; i++)
                if (walk_leaves(children[i], visit, depth + 1))
                    return true;
        return false;
    }
    return detail::visit_one(visit, vdev);
}

/* Calls `visit` with each pool's configuration of the handle's current snapshot (lent for the
 * call), in the handle's order; returns true when the visitor stopped the walk. */
template <typename Visit>
bool each_pool(libtova_handle_t *pools, Visit &&visit)
{
    if (pools == nullptr)
        return false;
    struct Context {
        Visit *visit;
        bool stopped;
    } context{&visit, false};
    auto callback = [](tovapool_handle_t *pool, void *data) -> int {
        auto &c = *static_cast<Context *>(data);
        if (nvlist_handle config = tovapool_get_config(pool, nullptr))
            c.stopped = detail::visit_one(*c.visit, config);
        tovapool_close(pool);
        return c.stopped ? 1 : 0;
    };
    (void)tovapool_iter(pools, callback, &context);
    return context.stopped;
}

/* Each leaf of each pool, with its pool's configuration. */
template <typename Visit>
bool each_leaf(libtova_handle_t *pools, Visit &&visit)
{
    return each_pool(pools, [&](nvlist_handle config) {
        nvlist_handle tree = nullptr;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0)
            return false;
        return walk_leaves(tree, [&](nvlist_handle leaf) {
            if constexpr (std::is_same_v<std::invoke_result_t<Visit &, nvlist_handle, nvlist_handle>,
                                         void>) {
                visit(config, leaf);
                return false;
            } else {
                return static_cast<bool>(visit(config, leaf));
            }
        });
    });
}

}  // namespace tova

#endif
