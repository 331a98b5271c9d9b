// nv_build.h: small builders of name-value lists and pool configurations for the tests.
#ifndef TOVA_TESTS_NV_BUILD_H
#define TOVA_TESTS_NV_BUILD_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "nvlist_owner.h"

namespace nvb {

using Nv = tova::unique_nvlist;

// NV_UNIQUE_NAME makes adding an existing name replace the old value. On failure the check records
// a non-fatal failure and the Nv holds nullptr.
inline Nv make()
{
    nvlist_handle list = nullptr;
    EXPECT_EQ(nvlist_alloc(&list, NV_UNIQUE_NAME, 0), 0);
    return Nv(list);
}

// A guid of std::nullopt leaves the field out, which the SLM reload test uses to make a leaf with
// a devid but no guid.
inline Nv leaf(const char *devid, std::optional<uint64_t> guid)
{
    Nv vdev = make();
    nvlist_add_string(vdev.get(), "type", "disk");
    if (devid != nullptr)
        nvlist_add_string(vdev.get(), "devid", devid);
    if (guid)
        nvlist_add_uint64(vdev.get(), "guid", *guid);
    return vdev;
}

// An interior vdev; it may carry a devid of its own, which must never match.
inline Nv interior(std::vector<Nv> children, const char *devid = nullptr, uint64_t guid = 0)
{
    Nv vdev = make();
    nvlist_add_string(vdev.get(), "type", "mirror");
    if (devid != nullptr)
        nvlist_add_string(vdev.get(), "devid", devid);
    if (guid != 0)
        nvlist_add_uint64(vdev.get(), "guid", guid);
    std::vector<nvlist_handle> raw;
    for (auto &child : children)
        raw.push_back(child.get());
    // libnvpair copies the child lists into the array, so the children owned by the vector may be
    // freed when it goes out of scope.
    EXPECT_EQ(nvlist_add_nvlist_array(vdev.get(), "children", raw.data(),
                                      static_cast<unsigned>(raw.size())),
              0);
    return vdev;
}

// A pool_guid of 0 leaves the field out, and an empty tree leaves out vdev_tree.
inline Nv pool(uint64_t pool_guid, Nv tree, const char *name = "tank")
{
    Nv config = make();
    nvlist_add_string(config.get(), "name", name);
    if (pool_guid != 0)
        nvlist_add_uint64(config.get(), "pool_guid", pool_guid);
    if (tree)
        nvlist_add_nvlist(config.get(), "vdev_tree", tree.get());
    return config;
}

// Each Nv is moved into the vector, because it owns its list.
template <typename... Members>
std::vector<Nv> list_of(Members... members)
{
    std::vector<Nv> out;
    (out.push_back(std::move(members)), ...);
    return out;
}

}  // namespace nvb

#endif
