// route_test.cpp: where each class goes, and what a removal maps to, without a queue or a thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nv_build.h"
#include "tova_pool.h"
#include "tova_route.h"

namespace
{

using nvb::Nv;

constexpr unsigned D = TOVA_AGENT_ROUTE_DIAGNOSIS, R = TOVA_AGENT_ROUTE_RETIRE,
                   S = TOVA_AGENT_ROUTE_SLM;

TEST(Route, EveryClassReachesItsModules)
{
    struct Case {
        const char *cls, *sub;
        const char *queued_class, *queued_subclass;
        unsigned routes;
    } cases[] = {
        {"EC_dev_add", "disk", "EC_dev_add", "disk", S},
        {"EC_dev_status", "disk", "EC_dev_status", "disk", S},
        {"EC_dev_remove", "part", "EC_dev_remove", "part", S},  // not a disk: no mapping
        {"EC_tova", "x", "EC_tova", "x", S},
        {"sysevent.fs.tova.vdev_check", "any", "EC_tova", "vdev_check", S},
        {"ereport.fs.tova.io", "", "ereport.fs.tova.io", "", D},
        {"x.ereport.fs.tova.checksum", "", "x.ereport.fs.tova.checksum", "", D},
        {"resource.fs.tova.statechange", "", "resource.fs.tova.statechange", "", D | R},
        {"resource.fs.tova.removed", "", "resource.fs.tova.removed", "", D | R},
        {"sysevent.fs.tova.vdev_remove", "", "sysevent.fs.tova.vdev_remove", "", D | R},
        {"sysevent.fs.tova.vdev_remove_dev", "", "sysevent.fs.tova.vdev_remove_dev", "", D},
        {"sysevent.fs.tova.pool_destroy", "", "sysevent.fs.tova.pool_destroy", "", D},
        {"list.suspect", "", "list.suspect", "", R},
        {"sysevent.fs.tova.config_sync", "", "sysevent.fs.tova.config_sync", "", 0},
        {"EC_devX", "", "EC_devX", "", 0},
        {"ec_dev_add", "", "ec_dev_add", "", 0},
    };
    Nv empty = nvb::make();
    for (const auto &c : cases) {
        tova_agent_decision_t d;
        tova_agent_decide(nullptr, c.cls, c.sub, empty.get(), &d);
        EXPECT_STREQ(d.ad_class, c.queued_class) << c.cls;
        EXPECT_STREQ(d.ad_subclass, c.queued_subclass) << c.cls;
        EXPECT_EQ(d.ad_routes, c.routes) << c.cls;
        EXPECT_EQ(d.ad_mapped, 0) << c.cls;
    }
    // Names are cut as the queue cuts them, and an absent subclass is an empty one.
    std::string long_class(100, 'a');
    tova_agent_decision_t d;
    tova_agent_decide(nullptr, long_class.c_str(), nullptr, empty.get(), &d);
    EXPECT_EQ(std::strlen(d.ad_class), 63u);
    EXPECT_STREQ(d.ad_subclass, "");
    tova_agent_decide(nullptr, nullptr, "disk", empty.get(), &d);
    EXPECT_STREQ(d.ad_class, "");
    EXPECT_EQ(d.ad_routes, 0u);
}

TEST(Route, RemovalOfADiskMapsToItsPoolAndLeaf)
{
    libtova_handle_t *pools = libtova_init();
    ASSERT_NE(pools, nullptr);
    // The interior vdev carries the devid too; only leaves count.
    Nv first = nvb::pool(100, nvb::interior(nvb::list_of(nvb::leaf("ata-A", 11),
                                                         nvb::leaf("ata-NOGUID", std::nullopt)),
                                            "ata-B", 5));
    Nv second = nvb::pool(200, nvb::interior(nvb::list_of(nvb::leaf("ata-B", 21),
                                                          nvb::leaf("ata-NOGUID", 22))));
    ASSERT_EQ(libtova_add_config(pools, first.get()), 0);
    ASSERT_EQ(libtova_add_config(pools, second.get()), 0);

    struct Case {
        const char *devid;                 // null: no devid member
        uint64_t payload_pool, payload_vdev;  // 0: no member
        int mapped;
        uint64_t pool, vdev;
    } cases[] = {
        {"ata-A", 0, 0, 1, 100, 11},
        {"ata-B", 0, 0, 1, 200, 21},         // not the interior vdev of pool 100
        {"ata-NOGUID", 0, 0, 1, 200, 22},    // a matching leaf without guid is passed over
        {"ata-UNKNOWN", 7, 0, 1, 0, 0},      // no leaf: both guids 0, the payload's pool too
        {"ata-A", 7, 9, 1, 7, 9},            // a payload that names its vdev is taken as it is
        {nullptr, 0, 9, 1, 0, 9},
        {nullptr, 7, 0, 0, 0, 0},            // neither devid nor vdev guid: not a mapped removal
    };
    for (const auto &c : cases) {
        Nv payload = nvb::make();
        if (c.devid != nullptr)
            nvlist_add_string(payload.get(), "devid", c.devid);
        if (c.payload_pool != 0)
            nvlist_add_uint64(payload.get(), "pool_guid", c.payload_pool);
        if (c.payload_vdev != 0)
            nvlist_add_uint64(payload.get(), "vdev_guid", c.payload_vdev);
        tova_agent_decision_t d;
        tova_agent_decide(pools, "EC_dev_remove", "disk", payload.get(), &d);
        std::string what = c.devid != nullptr ? c.devid : "(none)";
        EXPECT_EQ(d.ad_mapped, c.mapped) << what;
        EXPECT_EQ(d.ad_pool_guid, c.pool) << what;
        EXPECT_EQ(d.ad_vdev_guid, c.vdev) << what;
        EXPECT_STREQ(d.ad_class, c.mapped ? "resource.fs.tova.removed" : "EC_dev_remove") << what;
        EXPECT_EQ(d.ad_routes, c.mapped ? D | R : S) << what;

        // What the queued copy carries is what was decided.
        Nv copy = nvb::make();
        ASSERT_EQ(tova_route_rewrite(&d, 1'700'000'000'123'456, copy.get()), 0);
        uint64_t guid = 1;
        EXPECT_EQ(nvlist_lookup_uint64(copy.get(), "vdev_guid", &guid) == 0, c.mapped == 1);
        if (c.mapped) {
            EXPECT_EQ(guid, c.vdev);
            const int64_t *when = nullptr;
            unsigned n = 0;
            ASSERT_EQ(nvlist_lookup_int64_array(copy.get(), "time", &when, &n), 0);
            ASSERT_EQ(n, 2u);
            EXPECT_EQ(when[0], 1'700'000'000);
            EXPECT_EQ(when[1], 123'456);
        }
    }
    libtova_fini(pools);
}

}  // namespace
