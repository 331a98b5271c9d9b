// pool_fuzz.cpp: one pool configuration, from its bytes, through the loader the daemon uses.
//
// An accepted configuration must hold, in the list the daemon's lookups read, what the loader
// checked in the text: a non-zero "pool_guid", a non-empty "name", and a "vdev_tree" whose
// interior vdevs have children and whose leaves have a non-zero "guid".
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nvlist_json.h"
#include "tova_pool_load.h"

namespace {

void check_vdev(nvlist_handle vdev, int depth)
{
    FUZZ_REQUIRE(depth <= 64, "vdev tree deeper than the loader allows");
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    if (nvlist_lookup_nvlist_array(vdev, "children", &children, &count) == 0) {
        FUZZ_REQUIRE(count > 0, "interior vdev without children: %s", nvlist_to_json(vdev).c_str());
        for (uint32_t i = 0; i < count; i++)
            check_vdev(children[i], depth + 1);
        return;
    }
    FUZZ_REQUIRE(!nvlist_exists(vdev, "children"), "children of the wrong type: %s",
                 nvlist_to_json(vdev).c_str());
    uint64_t guid = 0;
    FUZZ_REQUIRE(nvlist_lookup_uint64(vdev, "guid", &guid) == 0 && guid != 0,
                 "leaf without a guid: %s", nvlist_to_json(vdev).c_str());
    for (const char *key : {"devid", "path"}) {
        const char *value = nullptr;
        const int rc = nvlist_lookup_string(vdev, key, &value);
        FUZZ_REQUIRE(rc == 0 || rc == ENOENT, "%s of the wrong type", key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    nvlist_handle config = nullptr;
    std::string error;
    if (tova_pool_parse(text, &config, &error) != 0) {
        FUZZ_REQUIRE(!error.empty() && config == nullptr, "a refusal says why and gives nothing");
        return 0;
    }
    uint64_t guid = 0;
    FUZZ_REQUIRE(nvlist_lookup_uint64(config, "pool_guid", &guid) == 0 && guid != 0,
                 "accepted without a pool guid: %s", nvlist_to_json(config).c_str());
    const char *name = nullptr;
    FUZZ_REQUIRE(nvlist_lookup_string(config, "name", &name) == 0 && *name != '\0',
                 "accepted without a name: %s", nvlist_to_json(config).c_str());
    nvlist_handle tree = nullptr;
    FUZZ_REQUIRE(nvlist_lookup_nvlist(config, "vdev_tree", &tree) == 0,
                 "accepted without a vdev tree: %s", nvlist_to_json(config).c_str());
    check_vdev(tree, 0);
    nvlist_free(config);
    return 0;
}
