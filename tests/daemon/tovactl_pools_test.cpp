// tovactl_pools_test.cpp: the pools' states as tovactl derives them from a run record's trees
// and the journal's faults, and how it shows them, in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pools.h"

namespace
{

using json = nlohmann::ordered_json;
using tovactl::pool_states;

constexpr int64_t kSince = 1'700'000'000'000'000;  // 2023-11-14 22:13:20 UTC

// A run record's pools member holding one pool "tank" (guid 7) with `tree`.
json record(const std::string &tree, const std::string &name = "tank")
{
    return json::parse(R"([{"name":")" + name + R"(","guid":7,"leaves":2,"vdev_tree":)" + tree +
                       "}]");
}

// Guids 11 and 12 are the legs that the cases fault, and the tree lines show each leg as "devid
// (path)".
const char *kMirror = R"({"type":"root","children":[{"type":"mirror","children":[
    {"type":"disk","guid":11,"devid":"ata-A","path":"/dev/sda"},
    {"type":"disk","guid":12,"devid":"ata-B","path":"/dev/sdb"}]}]})";

// Four disks under a parity vdev with nparity 2: the cases show two lost leaves leave it DEGRADED
// and a third makes it FAULTED.
const char *kParity2 = R"({"type":"root","children":[{"type":"parity","nparity":2,"children":[
    {"type":"disk","guid":21},{"type":"disk","guid":22},{"type":"disk","guid":23},
    {"type":"disk","guid":24}]}]})";

// count 2, first_us and the "removed" tail of event_class show up in the rendered fault text as
// "removed, ... since ..., 2 reports". The devid "ata-X" names a fault the tree does not hold.
journal_fault_row fault(uint64_t pool_guid, uint64_t vdev_guid, const std::string &state = "open")
{
    journal_fault_row f;
    f.record.pool_guid = pool_guid;
    f.record.vdev_guid = vdev_guid;
    f.record.pool = "tank";
    f.record.devid = "ata-X";
    f.record.event_class = "resource.fs.tova.removed";
    f.record.time_us = kSince;
    f.first_us = kSince;
    f.count = 2;
    f.state = state;
    return f;
}

// Which faults count, and how each kind of vdev takes its children's states.
TEST(TovactlPools, StatesComeFromTheRecordedTreeAndTheFaultsThatAreOpen)
{
    struct Case {
        const char *what;
        const char *tree;
        std::vector<journal_fault_row> faults;
        const char *state;
        int faulted;
    };
    // A fault counts only when both guids match: fault(8, 11) names a vdev 11 the tree has, but
    // pool 8 is not the record's 7, so the pool stays ONLINE. Retired faults count like open ones;
    // closed ones do not.
    const Case cases[] = {
        {"no fault", kMirror, {}, "ONLINE", 0},
        {"one leg of the mirror", kMirror, {fault(7, 11)}, "DEGRADED", 1},
        {"a retired fault counts", kMirror, {fault(7, 11, "retired")}, "DEGRADED", 1},
        {"a closed fault does not", kMirror, {fault(7, 11, "closed")}, "ONLINE", 0},
        {"another pool's vdev of that guid", kMirror, {fault(8, 11)}, "ONLINE", 0},
        {"both legs", kMirror, {fault(7, 11), fault(7, 12)}, "FAULTED", 2},
        {"parity 2 with two lost", kParity2, {fault(7, 21), fault(7, 24)}, "DEGRADED", 2},
        {"parity 2 with three lost", kParity2, {fault(7, 21), fault(7, 22), fault(7, 23)},
         "FAULTED", 3},
    };
    for (const Case &c : cases) {
        auto pools = pool_states(record(c.tree), c.faults);
        ASSERT_EQ(pools.size(), 1u) << c.what;
        // health is tested for presence before it is dereferenced, and when it is absent, problem
        // says why.
        ASSERT_TRUE(pools[0].health) << c.what << ": " << pools[0].problem;
        EXPECT_EQ(tova::health_name(pools[0].health->state), c.state) << c.what;
        EXPECT_EQ(pools[0].health->faulted_leaves, c.faulted) << c.what;
        EXPECT_EQ(pools[0].guid, 7u);
    }
}

// A record an older daemon wrote, or one edited by hand, gives no state rather than ONLINE.
TEST(TovactlPools, ARecordWithoutAUsableTreeHasNoState)
{
    // The entries are a missing vdev_tree, a vdev_tree that is a string, a fractional child guid,
    // a negative child guid, and an entry that is not an object. Each still gives one pool, with
    // no health and a non-empty problem, even with an open fault on pool 7.
    const char *records[] = {
        R"([{"name":"tank","guid":7,"leaves":2}])",
        R"([{"name":"tank","guid":7,"vdev_tree":"text"}])",
        R"([{"name":"tank","guid":7,"vdev_tree":{"type":"root","children":[{"guid":1.5}]}}])",
        R"([{"name":"tank","guid":7,"vdev_tree":{"type":"root","children":[{"guid":-3}]}}])",
        R"([5])",
    };
    for (const char *text : records) {
        auto pools = pool_states(json::parse(text), {fault(7, 11)});
        ASSERT_EQ(pools.size(), 1u) << text;
        EXPECT_FALSE(pools[0].health) << text;
        EXPECT_FALSE(pools[0].problem.empty()) << text;
    }
    // A top-level value that is not an array gives no pools at all, unlike a bad entry inside an
    // array.
    EXPECT_TRUE(pool_states(json("not a list"), {}).empty());
}

TEST(TovactlPools, TheTreeShowsEachVdevsStateAndTheFaultBehindAFaultedLeaf)
{
    // Vdev 11's retired fault marks its leaf FAULTED. Vdev 99 is in pool 7 but not in the tree, so
    // it is listed after the tree and under faults_elsewhere.
    std::vector<journal_fault_row> faults = {fault(7, 11, "retired"), fault(7, 99)};
    auto pools = pool_states(record(kMirror), faults);
    ASSERT_EQ(pools.size(), 1u);
    // Labels indent two spaces per depth. Here the state column starts at 41; the wide record
    // below moves it to 51, one past its 50-character label.
    std::vector<std::string> expected = {
        "tank                                     DEGRADED  guid 7",
        "  root                                   DEGRADED",
        "    mirror                               DEGRADED",
        "      ata-A (/dev/sda)                   FAULTED   vdev 11: removed, retired since "
        "2023-11-14 22:13:20, 2 reports",
        "      ata-B (/dev/sdb)                   ONLINE    vdev 12",
        "  fault of vdev 99 (ata-X), which the tree does not have: removed, open since "
        "2023-11-14 22:13:20, 2 reports",
    };
    EXPECT_EQ(tovactl::pool_tree_lines(pools[0], faults, true), expected);

    // vdevs follows the order of the tree lines: [0] root, [1] mirror, [2] ata-A, [3] ata-B.
    json shown = tovactl::pool_json(pools[0], faults);
    EXPECT_EQ(shown["state"], "DEGRADED");
    EXPECT_EQ(shown["vdevs"][2]["state"], "FAULTED");
    EXPECT_EQ(shown["vdevs"][2]["fault"]["state"], "retired");
    EXPECT_TRUE(shown["vdevs"][3]["fault"].is_null());
    EXPECT_EQ(shown["faults_elsewhere"][0]["vdev_guid"], 99);

    // A long devid and path show whole; the state column moves for the whole pool.
    auto wide = pool_states(record(R"({"type":"root","children":[
        {"type":"disk","guid":11,"devid":"ata-QEMU_HARDDISK_QM00001","path":"/dev/disk/by-id/x1"},
        {"type":"disk","guid":12,"devid":"ata-B"}]})"), {});
    // Disks sit directly under root, and a disk without a path shows its devid alone.
    EXPECT_EQ(tovactl::pool_tree_lines(wide[0], {}, true),
              (std::vector<std::string>{
                  "tank                                               ONLINE    guid 7",
                  "  root                                             ONLINE",
                  "    ata-QEMU_HARDDISK_QM00001 (/dev/disk/by-id/x1) ONLINE    vdev 11",
                  "    ata-B                                          ONLINE    vdev 12",
              }));

    // A name or devid from the record cannot forge a line of its own.
    auto hostile = pool_states(record(R"({"type":"root","children":[
        {"type":"disk","guid":11,"devid":"ata-\nFAKE ONLINE"}]})", "t\\u001b[2Jank"), faults);
    // No byte below 0x20 may survive, so the newline in the devid and the ESC in the name must
    // both come out escaped.
    for (const auto &line : tovactl::pool_tree_lines(hostile[0], faults, true))
        for (char c : line)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << line;
}

// One series per pool and state, the pool's name escaped as a label value; a pool whose state
// is unknown, or a second pool of a name already given, has none.
TEST(TovactlPools, MetricsGiveEachKnownPoolsStateOnce)
{
    // Three pools: "ta\"nk" with guid 7, "old" with no tree and so no state, and a second "ta\"nk"
    // with guid 9, which is dropped because its name is already given.
    json pools = json::parse(std::string(R"([{"name":"ta\"nk","guid":7,"vdev_tree":)") + kMirror +
                             R"(},{"name":"old","guid":8},{"name":"ta\"nk","guid":9,"vdev_tree":)" +
                             kMirror + "}]");
    tovactl::Exposition out;
    tovactl::pool_metrics(out, pool_states(pools, {fault(7, 11)}));
    // The fault on 7/11 puts a 1 only on the DEGRADED series and gives a faulted-leaf count of 1.
    // The quote in the label value is escaped as \".
    const std::string expected =
        "# HELP tova_pool_state 1 for the state each pool is in (ONLINE, DEGRADED, FAULTED), 0 "
        "for the others.\n"
        "# TYPE tova_pool_state gauge\n"
        "tova_pool_state{pool=\"ta\\\"nk\",state=\"ONLINE\"} 0\n"
        "tova_pool_state{pool=\"ta\\\"nk\",state=\"DEGRADED\"} 1\n"
        "tova_pool_state{pool=\"ta\\\"nk\",state=\"FAULTED\"} 0\n"
        "# HELP tova_vdevs_faulted Leaf vdevs of each pool's tree with an open or retired fault.\n"
        "# TYPE tova_vdevs_faulted gauge\n"
        "tova_vdevs_faulted{pool=\"ta\\\"nk\"} 1\n";
    // The whole text is compared, so the order of HELP, TYPE and series lines is part of what is
    // tested.
    EXPECT_EQ(out.text, expected);
}

}  // namespace
