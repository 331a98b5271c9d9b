// tova_route.cpp: the routing rules and the removal mapping, as pure decisions.
#include "tova_route.h"

#include <cstring>
#include <string_view>

#include "tova_pool_walk.h"

namespace
{

constexpr std::string_view kRemovedClass = "resource.fs.tova.removed";

// Copies at most size - 1 bytes and always terminates, as strlcpy does.
template <size_t N>
void copy_cut(char (&dst)[N], const char *src)
{
    // strnlen reads at most N - 1 bytes, so a source longer than the field is cut and the
    // terminator always fits; a 70-byte class copied into the 64-byte ad_class keeps its first 63
    // bytes.
    size_t len = strnlen(src, N - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

bool contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

bool routes_to_diagnosis(std::string_view cls)
{
    // The two families match anywhere in the class, by substring; of the sysevents, only these
    // three exact classes go to diagnosis.
    return contains(cls, "ereport.fs.tova.") || contains(cls, "resource.fs.tova.") ||
           cls == "sysevent.fs.tova.vdev_remove" || cls == "sysevent.fs.tova.vdev_remove_dev" ||
           cls == "sysevent.fs.tova.pool_destroy";
}

bool routes_to_retire(std::string_view cls)
{
    // The mapped removal class is also in the resource family, so it reaches both diagnosis and
    // retire.
    return cls == "list.suspect" || cls == kRemovedClass || cls == "resource.fs.tova.statechange" ||
           cls == "sysevent.fs.tova.vdev_remove";
}

bool routes_to_slm(std::string_view cls)
{
    // Matching by substring sends every "EC_dev_" class (add, remove, status) to SLM, unless the
    // class was rewritten before routing.
    return contains(cls, "EC_dev_") || cls == "EC_tova";
}

bool is_mapped_removal(std::string_view cls, std::string_view sub, nvlist_handle payload)
{
    // A disk removal with neither a vdev guid nor a devid is not mapped; it stays EC_dev_remove
    // and so reaches SLM only.
    return cls == "EC_dev_remove" && sub == "disk" &&
           (nvlist_exists(payload, "vdev_guid") || nvlist_exists(payload, "devid"));
}

// The guids of a removed disk: from the payload or, lacking a vdev guid, from the first leaf
// (pools in the handle's order, leaves depth first) whose devid is the payload's.
void removal_guids(libtova_handle_t *pools, nvlist_handle payload, uint64_t &pool_guid,
                   uint64_t &vdev_guid)
{
    pool_guid = 0;
    vdev_guid = 0;
    (void)nvlist_lookup_uint64(payload, "pool_guid", &pool_guid);
    (void)nvlist_lookup_uint64(payload, "vdev_guid", &vdev_guid);
    // A nonzero vdev guid in the payload wins, together with whatever pool guid the payload gave.
    if (vdev_guid != 0)
        return;
    // The payload's pool guid is dropped here so it cannot be paired with a leaf found by devid in
    // another pool.
    pool_guid = 0;
    const char *devid = nullptr;
    if (nvlist_lookup_string(payload, "devid", &devid) != 0 || devid == nullptr)
        return;
    tova::each_leaf(pools, [&](nvlist_handle config, nvlist_handle leaf) {
        const char *leaf_devid = nullptr;
        if (nvlist_lookup_string(leaf, "devid", &leaf_devid) != 0 || leaf_devid == nullptr ||
            std::strcmp(leaf_devid, devid) != 0)
            return false;
        (void)nvlist_lookup_uint64(leaf, "guid", &vdev_guid);
        // A leaf with a matching devid but a zero guid is passed over and the walk goes on. If no
        // leaf qualifies, both guids stay 0, yet the event is still mapped.
        if (vdev_guid == 0)
            return false;
        (void)nvlist_lookup_uint64(config, "pool_guid", &pool_guid);
        return true;
    });
}

}  // namespace

extern "C" {

unsigned tova_route_modules(const char *queued_class)
{
    if (queued_class == nullptr)
        return 0;
    std::string_view cls = queued_class;
    // Each rule adds its own bit, so one class may reach several modules; a class that matches no
    // rule gets 0.
    unsigned routes = 0;
    if (routes_to_diagnosis(cls))
        routes |= TOVA_AGENT_ROUTE_DIAGNOSIS;
    if (routes_to_retire(cls))
        routes |= TOVA_AGENT_ROUTE_RETIRE;
    if (routes_to_slm(cls))
        routes |= TOVA_AGENT_ROUTE_SLM;
    return routes;
}

void tova_agent_decide(libtova_handle_t *pools, const char *event_class, const char *subclass,
                       nvlist_handle payload, tova_agent_decision_t *out)
{
    *out = {};
    if (event_class == nullptr)
        return;
    if (subclass == nullptr)
        subclass = "";
    std::string_view cls = event_class;
    // The check sysevent is queued as EC_tova with subclass vdev_check, so it reaches SLM only.
    if (cls == "sysevent.fs.tova.vdev_check") {
        event_class = "EC_tova";
        subclass = "vdev_check";
    } else if (is_mapped_removal(cls, subclass, payload)) {
        removal_guids(pools, payload, out->ad_pool_guid, out->ad_vdev_guid);
        out->ad_mapped = 1;
        event_class = kRemovedClass.data();
        subclass = "";
    }
    // Routes are computed from the cut class, so they agree with what the queue holds.
    copy_cut(out->ad_class, event_class);
    copy_cut(out->ad_subclass, subclass);
    out->ad_routes = tova_route_modules(out->ad_class);
}

int tova_route_rewrite(const tova_agent_decision_t *decision, int64_t time_us, nvlist_handle copy)
{
    if (decision == nullptr || !decision->ad_mapped)
        return 0;
    // 1'500'000'250 µs splits into {1500, 250}.
    const int64_t when[2] = {time_us / 1'000'000, time_us % 1'000'000};
    // Each add runs only after the previous one succeeded; the first nonzero code is returned, and
    // the members added before it remain in the copy.
    int rc = nvlist_add_string(copy, "class", kRemovedClass.data());
    if (rc == 0)
        rc = nvlist_add_uint64(copy, "pool_guid", decision->ad_pool_guid);
    if (rc == 0)
        rc = nvlist_add_uint64(copy, "vdev_guid", decision->ad_vdev_guid);
    if (rc == 0)
        rc = nvlist_add_int64_array(copy, "time", when, 2);
    return rc;
}

}  // extern "C"
