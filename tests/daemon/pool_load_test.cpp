// pool_load_test.cpp: pool configuration files into the pool library's handle.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include "tova_pool_load.h"

namespace fs = std::filesystem;

namespace {

struct Pools {
    fs::path dir;
    libtova_handle_t *handle = libtova_init();
    Pools()
    {
        char templ[] = "/tmp/tovad-pools-XXXXXX";
        dir = ::mkdtemp(templ);
    }
    ~Pools()
    {
        libtova_fini(handle);
        fs::remove_all(dir);
    }
    void write(const std::string &name, const std::string &text) { std::ofstream(dir / name) << text; }

    // pool name -> pool guid, as the daemon's lookups see them.
    std::map<std::string, uint64_t> seen()
    {
        std::map<std::string, uint64_t> out;
        tovapool_iter(
            handle,
            [](tovapool_handle_t *pool, void *data) {
                nvlist_handle config = tovapool_get_config(pool, nullptr);
                const char *name = nullptr;
                uint64_t guid = 0;
                if (config && nvlist_lookup_string(config, "name", &name) == 0 &&
                    nvlist_lookup_uint64(config, "pool_guid", &guid) == 0)
                    (*static_cast<std::map<std::string, uint64_t> *>(data))[name] = guid;
                tovapool_close(pool);
                return 0;
            },
            &out);
        return out;
    }
};

std::string pool(const std::string &name, uint64_t guid, const std::string &leaf_devid)
{
    return R"({"name":")" + name + R"(","pool_guid":)" + std::to_string(guid) +
           R"(,"vdev_tree":{"type":"root","children":[{"type":"mirror","children":[
               {"guid":11,"devid":")" + leaf_devid + R"(","path":"/dev/x"},{"guid":12}]}]}})";
}

TEST(PoolFiles, GoodFilesTakenBadOnesReportedByName)
{
    Pools p;
    p.write("a.json", pool("alpha", 1, "d1"));
    p.write("b.json", pool("beta", 2, "d2"));
    p.write("c.json", "{\"name\": \"broken\",");
    p.write("d.json", pool("again", 1, "d3"));
    p.write("e.json", R"({"name":"noguid","vdev_tree":{"guid":5}})");
    p.write("f.json", R"({"name":"leafless","pool_guid":6,"vdev_tree":{"children":[{"devid":"x"}]}})");
    p.write("g.json", R"({"name":"badtype","pool_guid":7,"vdev_tree":{"guid":1,"devid":3}})");
    p.write("h.json", R"({"name":"float","pool_guid":8,"vdev_tree":{"guid":1},"ratio":0.5})");
    p.write("notes.txt", "not a pool");

    tova_pool_load_report report;
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), &report), 0);
    EXPECT_EQ(report.loaded, (std::vector<std::string> {"a.json", "b.json"}));
    EXPECT_EQ(p.seen(), (std::map<std::string, uint64_t> {{"alpha", 1}, {"beta", 2}}));

    std::map<std::string, std::string> why;
    for (const auto &e : report.errors)
        why[e.file] = e.reason;
    ASSERT_EQ(why.size(), 6u);
    EXPECT_NE(why["c.json"].find("parse error"), std::string::npos) << why["c.json"];
    EXPECT_NE(why["d.json"].find("already loaded from a.json"), std::string::npos);
    EXPECT_NE(why["e.json"].find("pool_guid"), std::string::npos);
    EXPECT_NE(why["f.json"].find("vdev_tree.children[0]"), std::string::npos) << why["f.json"];
    EXPECT_NE(why["g.json"].find("vdev_tree.devid"), std::string::npos) << why["g.json"];
    EXPECT_NE(why["h.json"].find("ratio"), std::string::npos) << why["h.json"];
}

// A FIFO and an endless device are skipped by tovad end to end (e2e_test.cpp); here, what
// the loader takes from the directory is only regular files up to the size limit.
TEST(PoolFiles, OnlyRegularFilesUpToTheLimitAreRead)
{
    Pools p;
    auto padded = [](std::string text, size_t size) {
        return text + std::string(size - text.size(), ' ');
    };
    p.write("a.json", padded(pool("alpha", 1, "d1"), tova_pool_max_file));
    p.write("b.json", padded(pool("beta", 2, "d2"), tova_pool_max_file + 1));
    p.write("real", pool("gamma", 3, "d3"));
    fs::create_symlink(p.dir / "real", p.dir / "c.json");
    fs::create_directory(p.dir / "d.json");

    tova_pool_load_report report;
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), &report), 0);
    EXPECT_EQ(report.loaded, std::vector<std::string>{"a.json"});
    std::map<std::string, std::string> why;
    for (const auto &e : report.errors)
        why[e.file] = e.reason;
    EXPECT_EQ(why.size(), 3u);
    EXPECT_NE(why["b.json"].find("too large (1048577 bytes)"), std::string::npos) << why["b.json"];
    EXPECT_NE(why["c.json"].find("a symbolic link"), std::string::npos) << why["c.json"];
    EXPECT_NE(why["d.json"].find("a directory"), std::string::npos) << why["d.json"];
}

TEST(PoolFiles, ReloadReplacesAndUnreadableDirectoryKeepsPools)
{
    Pools p;
    p.write("a.json", pool("alpha", 1, "d1"));
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), nullptr), 0);
    fs::remove(p.dir / "a.json");
    p.write("b.json", pool("beta", 2, "d2"));
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), nullptr), 0);
    EXPECT_EQ(p.seen(), (std::map<std::string, uint64_t> {{"beta", 2}}));

    EXPECT_EQ(tova_pool_load_dir(p.handle, (p.dir / "missing").c_str(), nullptr), ENOENT);
    EXPECT_EQ(p.seen(), (std::map<std::string, uint64_t> {{"beta", 2}}));
}

TEST(PoolFiles, LeafMembersSurviveConversion)
{
    Pools p;
    p.write("a.json", pool("alpha", 1, "ata-disk"));
    nvlist_handle config = nullptr;
    std::string error;
    ASSERT_EQ(tova_pool_load_file((p.dir / "a.json").c_str(), &config, &error), 0) << error;
    nvlist_handle tree = nullptr, *top = nullptr, *leaves = nullptr;
    uint32_t ntop = 0, nleaves = 0;
    ASSERT_EQ(nvlist_lookup_nvlist(config, "vdev_tree", &tree), 0);
    ASSERT_EQ(nvlist_lookup_nvlist_array(tree, "children", &top, &ntop), 0);
    ASSERT_EQ(nvlist_lookup_nvlist_array(top[0], "children", &leaves, &nleaves), 0);
    ASSERT_EQ(nleaves, 2u);
    const char *devid = nullptr;
    uint64_t guid = 0;
    EXPECT_EQ(nvlist_lookup_string(leaves[0], "devid", &devid), 0);
    EXPECT_STREQ(devid, "ata-disk");
    EXPECT_EQ(nvlist_lookup_uint64(leaves[1], "guid", &guid), 0);
    EXPECT_EQ(guid, 12u);
    nvlist_free(config);

    EXPECT_NE(tova_pool_load_file((p.dir / "none.json").c_str(), &config, &error), 0);
    EXPECT_NE(error.find("No such file"), std::string::npos);
}

TEST(PoolFiles, NulInANameOrStringIsRefusedNotCut)
{
    // A list keeps C strings: cut at the NUL, "\u0000x" became an empty pool name and a
    // member "pool_guid\u0000" replaced the checked pool guid with 0.
    const char *texts[] = {
        R"({"name":"\u0000x","pool_guid":1,"vdev_tree":{"guid":2}})",
        R"({"name":"p","pool_guid":1,"vdev_tree":{"guid":2},"pool_guid\u0000":0})",
        R"({"name":"p","pool_guid":1,"vdev_tree":{"guid":2,"devid":"ata\u0000"}})",
    };
    for (const char *text : texts) {
        nvlist_handle config = nullptr;
        std::string error;
        EXPECT_EQ(tova_pool_parse(text, &config, &error), EINVAL) << text;
        EXPECT_EQ(config, nullptr);
        EXPECT_NE(error.find("NUL"), std::string::npos) << error;
    }
}

TEST(PoolFiles, LeavesRepeatingAGuidOrDevidAreRefusedNamingBoth)
{
    // Faults are recorded by pool and vdev guid: a second leaf with the first one's guid had its
    // removal posted again at every start.
    struct Case {
        const char *text;
        const char *names;  // both leaves, in the reason
    } cases[] = {
        {R"({"name":"p","pool_guid":1,"vdev_tree":{"children":[{"guid":7,"devid":"a"},
            {"guid":7,"devid":"b"}]}})",
         "vdev_tree.children[1]: guid 7 is already the guid of vdev_tree.children[0]"},
        {R"({"name":"p","pool_guid":1,"vdev_tree":{"children":[{"children":[{"guid":7,
            "devid":"a"}]},{"children":[{"guid":8,"devid":"a"}]}]}})",
         "vdev_tree.children[1].children[0]: devid \"a\" is already the devid of "
         "vdev_tree.children[0].children[0]"},
    };
    for (const auto &c : cases) {
        nvlist_handle config = nullptr;
        std::string error;
        EXPECT_EQ(tova_pool_parse(c.text, &config, &error), EINVAL) << c.text;
        EXPECT_EQ(config, nullptr);
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
    }
    // Leaves without a devid, and the same guid in two pools, are not repeats.
    nvlist_handle config = nullptr;
    std::string error;
    EXPECT_EQ(tova_pool_parse(R"({"name":"p","pool_guid":1,"vdev_tree":{"children":[{"guid":7},
        {"guid":8},{"guid":9,"devid":""},{"guid":10,"devid":""}]}})", &config, &error), 0) << error;
    nvlist_free(config);
}

}  // namespace

// The JSON library keeps the last of two members of one name: a pasted leaf that says "guid"
// twice was loaded with whichever came second.
TEST(PoolFiles, AMemberNamedTwiceIsRefusedNamingWhere)
{
    struct Case {
        const char *text;
        const char *says;
    } cases[] = {
        {R"({"name":"p","name":"q","pool_guid":1,"vdev_tree":{"guid":2}})",
         "member 'name' appears twice in the configuration"},
        {R"({"name":"p","pool_guid":1,"vdev_tree":{"children":[{"guid":2,"devid":"a"},
            {"guid":3,"devid":"b","guid":4}]}})",
         "member 'guid' appears twice in 'vdev_tree.children[1]'"},
        {R"({"name":"p","pool_guid":1,"vdev_tree":{"children":[{"children":[{"guid":2},
            {"guid":3}],"type":"mirror","type":"parity"}]}})",
         "member 'type' appears twice in 'vdev_tree.children[0]'"},
    };
    for (const auto &c : cases) {
        nvlist_handle config = nullptr;
        std::string error;
        EXPECT_EQ(tova_pool_parse(c.text, &config, &error), EINVAL) << c.text;
        EXPECT_EQ(config, nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // The same name in sibling objects is no repeat.
    nvlist_handle config = nullptr;
    std::string error;
    EXPECT_EQ(tova_pool_parse(R"({"name":"p","pool_guid":1,"vdev_tree":{"children":[{"guid":2},
        {"guid":3}]}})", &config, &error), 0) << error;
    nvlist_free(config);
}

// A reload after a typo kept the other pools and dropped the mistyped one, and with it the
// mapping of its disks' removals; with the history, the last good version stays.
TEST(PoolFiles, AReloadKeepsTheLastGoodVersionOfAFileThatTurnedBad)
{
    Pools p;
    p.write("a.json", pool("alpha", 1, "d1"));
    p.write("b.json", pool("beta", 2, "d2"));
    p.write("c.json", "{\"name\": ");  // bad from the start: refused, nothing to keep
    tova_pool_history history;
    tova_pool_load_report first;
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), &first, &history), 0);
    EXPECT_EQ(first.loaded, (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_TRUE(first.kept.empty());
    ASSERT_EQ(first.errors.size(), 1u);

    p.write("a.json", pool("alpha", 1, "d1").substr(5));  // half a file
    fs::remove(p.dir / "b.json");
    tova_pool_load_report second;
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), &second, &history), 0);
    EXPECT_EQ(p.seen(), (std::map<std::string, uint64_t>{{"alpha", 1}}));
    ASSERT_EQ(second.kept.size(), 1u);
    EXPECT_EQ(second.kept[0].file, "a.json");
    EXPECT_NE(second.kept[0].reason.find("parse error"), std::string::npos) << second.kept[0].reason;
    EXPECT_GT(second.kept[0].loaded_us, 0);
    EXPECT_TRUE(second.loaded.empty());
    EXPECT_EQ(history.size(), 1u);

    // Still bad at the next reload: the same version, read at the same time, stays.
    tova_pool_load_report third;
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), &third, &history), 0);
    ASSERT_EQ(third.kept.size(), 1u);
    EXPECT_EQ(third.kept[0].loaded_us, second.kept[0].loaded_us);

    // Fixed, it is read anew; removed, its pool goes.
    p.write("a.json", pool("alpha", 11, "d1"));
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), nullptr, &history), 0);
    EXPECT_EQ(p.seen(), (std::map<std::string, uint64_t>{{"alpha", 11}}));
    fs::remove(p.dir / "a.json");
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), nullptr, &history), 0);
    EXPECT_TRUE(p.seen().empty());
    EXPECT_EQ(history.size(), 0u);

    // A new handle and history (a start) refuse the bad file as before.
    p.write("a.json", "{");
    tova_pool_history fresh;
    tova_pool_load_report start;
    ASSERT_EQ(tova_pool_load_dir(p.handle, p.dir.c_str(), &start, &fresh), 0);
    EXPECT_TRUE(start.kept.empty());
    EXPECT_EQ(start.errors.size(), 2u);
}
