// pool_health_test.cpp: each vdev's state from the tree and the faulted leaves, over a table of
// layouts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tova_pool_health.h"
#include "tova_pool_load.h"

namespace
{

// Leaves are guids 1..n; interior vdevs carry no guid, so a test names only leaves.
std::string leaves(std::initializer_list<int> guids)
{
    // Joins leaf objects with commas; for example, {1,2} gives
    // {"type":"disk","guid":1},{"type":"disk","guid":2}.
    std::string out;
    for (int g : guids)
        out += (out.empty() ? "" : ",") + std::string(R"({"type":"disk","guid":)") +
               std::to_string(g) + "}";
    return out;
}

// An nparity of 0 leaves the field out; for example, group("parity", x, 2) gives
// {"type":"parity","nparity":2,"children":[x]}.
std::string group(const std::string &type, const std::string &children, int nparity = 0)
{
    return R"({"type":")" + type + "\"" +
           (nparity != 0 ? ",\"nparity\":" + std::to_string(nparity) : std::string()) +
           R"(,"children":[)" + children + "]}";
}

// The states of the vdevs in depth-first order, one letter each: O, D or F.
std::string letters(const tova::pool_health &h)
{
    // Takes the first letter of each state's name, so ONLINE, DEGRADED and FAULTED become O, D and
    // F.
    std::string out;
    for (const auto &v : h.vdevs)
        out += tova::health_name(v.state)[0];
    return out;
}

// Take "parity 2, three gone": the vdevs in depth-first order are root, parity, leaves 1 to 4.
// Three faults exceed two parity, so root and parity are F, leaves 1 to 3 are F and leaf 4 is O,
// giving FFFFFO. A parity group with no count or with 4, a stripe and an unknown type are all
// faulted by any one leaf.
TEST(PoolHealth, EachLayoutToleratesWhatItsRedundancyAllows)
{
    const std::string mirror = group("mirror", leaves({1, 2}));
    const std::string raid2 = group("parity", leaves({1, 2, 3, 4}), 2);
    struct Case {
        const char *what;
        std::string tree;
        std::set<uint64_t> faulted;
        const char *pool;
        const char *vdevs;
    } cases[] = {
        {"mirror, both legs", group("root", mirror), {}, "ONLINE", "OOOO"},
        {"mirror, one leg gone", group("root", mirror), {1}, "DEGRADED", "DDFO"},
        {"mirror, both gone", group("root", mirror), {1, 2}, "FAULTED", "FFFF"},
        {"parity 2, two gone", group("root", raid2), {1, 3}, "DEGRADED", "DDFOFO"},
        {"parity 2, three gone", group("root", raid2), {1, 2, 3}, "FAULTED", "FFFFFO"},
        {"parity 1", group("root", group("parity", leaves({1, 2, 3}), 1)), {2}, "DEGRADED",
         "DDOFO"},
        {"parity without a count is plain", group("root", group("parity", leaves({1, 2}))), {1},
         "FAULTED", "FFFO"},
        {"parity 4 is no parity group", group("root", group("parity", leaves({1, 2}), 4)), {1},
         "FAULTED", "FFFO"},
        {"stripe", group("root", group("stripe", leaves({1, 2}))), {2}, "FAULTED", "FFOF"},
        {"unknown type counts as plain", group("root", group("spare", leaves({1, 2}))), {1},
         "FAULTED", "FFFO"},
        {"root of two mirrors, one degraded",
         group("root", mirror + "," + group("mirror", leaves({3, 4}))), {4}, "DEGRADED",
         "DOOODOF"},
        {"a degraded child degrades a mirror", group("root", group("mirror", mirror + "," +
                                                                      leaves({3}))),
         {1}, "DEGRADED", "DDDFOO"},
        {"a lone leaf as the tree", leaves({1}), {1}, "FAULTED", "F"},
        {"a fault of another pool's leaf", group("root", mirror), {9}, "ONLINE", "OOOO"},
    };
    for (const auto &c : cases) {
        // Every case is wrapped in the same pool named tank with guid 77, which is checked after
        // each case.
        std::string text = R"({"name":"tank","pool_guid":77,"vdev_tree":)" + c.tree + "}";
        nvlist_handle config = nullptr;
        std::string error;
        ASSERT_EQ(tova_pool_parse(text, &config, &error), 0) << c.what << ": " << error;
        tova::pool_health h =
            tova::pool_health_of(config, [&](uint64_t guid) { return c.faulted.count(guid) > 0; });
        nvlist_free(config);
        EXPECT_EQ(tova::health_name(h.state), c.pool) << c.what;
        EXPECT_EQ(letters(h), c.vdevs) << c.what;
        EXPECT_EQ(h.name, "tank");
        EXPECT_EQ(h.guid, 77u);
    }
}

}  // namespace
