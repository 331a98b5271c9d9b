// tovactl_config_test.cpp: what tovactl check finds in pool and script directories, and the pool
// files that tovactl pool create makes, in-process.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "check_config.h"
#include "pool_file.h"
#include "tova_pool_load.h"

namespace fs = std::filesystem;

namespace
{

// Each test gets its own mkdtemp root holding a pools and a scripts directory, removed with
// everything in it when the object goes. Both directories are set to 0755 explicitly, because the
// check judges the scripts directory by its permissions:
// ScriptsRefusedLeftOverOrRunByNoEventAreNamed turns it to 0775 and gets a single "not safe"
// error.
struct Dirs {
    fs::path root, pools, scripts;
    Dirs()
    {
        char templ[] = "/tmp/tovactl-config-XXXXXX";
        root = ::mkdtemp(templ);
        pools = root / "pools";
        scripts = root / "scripts";
        fs::create_directories(pools);
        fs::create_directories(scripts);
        ::chmod(pools.c_str(), 0755);
        ::chmod(scripts.c_str(), 0755);
    }
    ~Dirs() { fs::remove_all(root); }
    // The stream creates the file under the umask, so the mode is set afterwards. The default 0755
    // gives a script the check accepts; 0644 and 0775 give the refused cases further down.
    void script(const std::string &name, mode_t mode = 0755)
    {
        std::ofstream(scripts / name) << "#!/bin/sh\n";
        ::chmod((scripts / name).c_str(), mode);
    }
};

// A pool file around `children` of the root, with pool guid `guid`.
std::string pool(const std::string &name, int guid, const std::string &children)
{
    // `children` is pasted into the root's array as it stands, so a caller joins several leaf
    // objects with ",". The root gets no guid here, which is why the "vdev_tree.guid: 5" case
    // writes its own document.
    return R"({"name":")" + name + R"(","pool_guid":)" + std::to_string(guid) +
           R"(,"vdev_tree":{"type":"root","children":[)" + children + "]}}";
}

// A leaf as the check wants it: type "disk" with both a guid and a devid.
std::string leaf(int guid, const std::string &devid)
{
    return R"({"type":"disk","guid":)" + std::to_string(guid) + R"(,"devid":")" + devid + R"("})";
}

// `file` is a name relative to the pool directory. `error` is true for an error finding and false
// for a warning. `says` is a piece of text the finding's problem must contain.
struct Expect {
    const char *file;  // in the pool directory
    bool error;
    const char *says;
};

// Each mistake, alone in a directory with a good pool beside it, gives one finding naming its
// file and member; the good pool gives none.
TEST(TovactlCheck, EachMistakeInAPoolDirectoryIsNamedWithItsFileAndMember)
{
    // Pool guid 100, leaf guid 101 and devid "ata-GOOD" are reused by the clash cases. The
    // expectations then put the finding on good.json and name a.json as the earlier holder, for
    // example "pool_guid 100 is already loaded from a.json".
    const std::string good = pool("good", 100, leaf(101, "ata-GOOD"));
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;
        Expect expect;
    } cases[] = {
        {{{"a.json", "{\"name\": "}}, {"a.json", true, "parse error"}},
        {{{"a.json", pool("a", 1, R"({"type":"disk","devid":"x"})")}},
         {"a.json", true, "vdev_tree.children[0]: a leaf vdev needs \"guid\""}},
        {{{"a.json", pool("a", 1, R"({"type":"disk","guid":2})")}},
         {"a.json", true, "vdev_tree.children[0]: a leaf without \"devid\""}},
        {{{"a.json", pool("a", 1, leaf(2, "ata-X") + "," + leaf(3, "ata-X"))}},
         {"a.json", true, "vdev_tree.children[1]: devid \"ata-X\" is already the devid of"}},
        {{{"a.json", pool("a", 1, leaf(2, "ata-GOOD"))}},
         {"good.json", true, "vdev_tree.children[0]: devid \"ata-GOOD\" is also the devid of "
                             "a.json vdev_tree.children[0]"}},
        {{{"a.json", pool("a", 1, leaf(101, "ata-X"))}},
         {"good.json", true, "guid 101 is also the guid of a.json vdev_tree.children[0]"}},
        {{{"a.json", pool("a", 100, leaf(2, "ata-X"))}},
         {"good.json", true, "pool_guid 100 is already loaded from a.json"}},
        {{{"a.json", pool("a", 1, R"({"type":"raid5","guid":2,"children":[)" + leaf(3, "ata-X") +
                                      "]}")}},
         {"a.json", true, "vdev_tree.children[0].type: unknown vdev type \"raid5\""}},
        {{{"a.json", pool("a", 1, R"({"type":"parity","guid":2,"children":[)" + leaf(3, "ata-X") +
                                      "," + leaf(4, "ata-Y") + "]}")}},
         {"a.json", true, "vdev_tree.children[0].nparity: a parity group needs \"nparity\""}},
        {{{"a.json", pool("a", 1, R"({"type":"parity","nparity":2,"guid":2,"children":[)" +
                                      leaf(3, "ata-X") + "," + leaf(4, "ata-Y") + "]}")}},
         {"a.json", true, "a parity group of 2 parity columns needs more than 2 children, not 2"}},
        {{{"a.json", R"({"name":"a","pool_guid":1,"vdev_tree":{"type":"root","guid":5,)"
                     R"("children":[)" + leaf(3, "ata-X") + "]}}"}},
         {"a.json", true, "vdev_tree.guid: 5 is not the pool_guid 1"}},
        {{{"a.json", pool("a", 1, R"({"type":"disk","guid":2,"children":[)" + leaf(3, "ata-X") +
                                      "]}")}},
         {"a.json", true, "vdev_tree.children[0].type: \"disk\" is a leaf's type"}},
        {{{"a.json", pool("a", 1, R"({"type":"root","guid":2,"children":[)" + leaf(3, "ata-X") +
                                      "]}")}},
         {"a.json", true, "only the tree's top is \"root\""}},
        {{{"a.json", pool("a", 1, R"({"type":"disk","guid":2,"devid":"ata-X","guid":3})")}},
         {"a.json", true, "member 'guid' appears twice in 'vdev_tree.children[0]'"}},
        {{{"a.json", pool("a", 1, R"({"type":"mirror","guid":2,"children":[)" + leaf(3, "ata-X") +
                                      "]}")}},
         {"a.json", false, "a mirror of one child mirrors nothing"}},
        {{{"a.json", pool("good", 1, leaf(2, "ata-X"))}},
         {"good.json", false, "pool name \"good\" is also the name of the pool in a.json"}},
        {{{".a.json", good}}, {".a.json", false, "hidden"}},
        {{{"a.json~", good}}, {"a.json~", false, "leftover"}},
        {{{"a.json.dpkg-old", good}}, {"a.json.dpkg-old", false, "leftover"}},
        {{{"notes.txt", "x"}}, {"notes.txt", false, "the daemon reads only NAME.json files"}},
    };
    // Every case starts from a fresh Dirs, so no file or finding carries over from one case to the
    // next. good.json is written first, then the case's own files.
    for (const auto &c : cases) {
        Dirs d;
        std::ofstream(d.pools / "good.json") << good;
        for (const auto &[name, text] : c.files)
            std::ofstream(d.pools / name) << text;
        // The test's effective uid is passed as the uid the check judges the scripts directory and
        // its scripts by.
        tovactl::CheckReport report = tovactl::check_config(d.pools, d.scripts, ::geteuid());
        std::string all;
        // All findings are joined into one text only so that a failing assertion shows everything
        // the check said.
        for (const auto &f : report.findings)
            all += f.file + (f.error ? ": error: " : ": warning: ") + f.problem + "\n";
        // Exactly one finding is expected, because good.json alone gives none. A second finding
        // means the mistake was reported twice or spilled onto the good pool.
        ASSERT_EQ(report.findings.size(), 1u) << c.expect.says << "\n" << all;
        const tovactl::Finding &f = report.findings[0];
        EXPECT_EQ(f.file, (d.pools / c.expect.file).string()) << all;
        EXPECT_EQ(f.error, c.expect.error) << all;
        EXPECT_NE(f.problem.find(c.expect.says), std::string::npos) << all;
        // errors() counts error findings only: a case whose single finding is a warning expects 0.
        EXPECT_EQ(report.errors(), c.expect.error ? 1u : 0u);
    }
}

// Nine scripts are written. The two refused ones (not executable, group-writable) are the only
// errors. mystery.sh and EC_dev_addition are warnings that still count as scripts, and the "~"
// leftover is a warning that does not. So there are 5 findings, 2 errors, and 9 − 3 = 6 scripts.
TEST(TovactlCheck, ScriptsRefusedLeftOverOrRunByNoEventAreNamed)
{
    Dirs d;
    d.script("EC_dev_remove-notify.sh");
    d.script("all-syslog.sh");
    d.script("fault-mail");
    d.script("resource.fs.tova.removed-log");
    d.script("mystery.sh");                   // no event selects it
    d.script("EC_dev_addition");              // "EC_dev_add" followed by a letter
    d.script("not-executable", 0644);         // refused
    d.script("disk-loose", 0775);             // refused: group may write it
    d.script("all-syslog.sh~");               // an editor's leftover
    tovactl::CheckReport report = tovactl::check_config(d.pools, d.scripts, ::geteuid());
    std::map<std::string, std::pair<bool, std::string>> by_file;
    for (const auto &f : report.findings)
        by_file[fs::path(f.file).filename()] = {f.error, f.problem};
    EXPECT_EQ(by_file.size(), 5u);
    EXPECT_EQ(by_file["mystery.sh"].first, false);
    EXPECT_NE(by_file["mystery.sh"].second.find("no event the daemon makes selects it"),
              std::string::npos);
    EXPECT_EQ(by_file["EC_dev_addition"].first, false);
    EXPECT_EQ(by_file["not-executable"], (std::pair<bool, std::string>{true, "refused: not executable"}));
    EXPECT_EQ(by_file["disk-loose"],
              (std::pair<bool, std::string>{true, "refused: writable by group or others"}));
    EXPECT_EQ(by_file["all-syslog.sh~"].first, false);
    EXPECT_EQ(report.errors(), 2u);
    EXPECT_EQ(report.scripts, 6u);

    // A directory the daemon would not run from is one error, whatever lies in it.
    ::chmod(d.scripts.c_str(), 0775);
    // With the scripts directory at 0775 the whole directory is refused: one finding and no
    // scripts counted, even though the same nine files are still in it.
    report = tovactl::check_config(d.pools, d.scripts, ::geteuid());
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_NE(report.findings[0].problem.find("not safe"), std::string::npos);
    EXPECT_EQ(report.scripts, 0u);
}

TEST(TovactlCheck, EventScriptNamesAgainstTheEventsTheDaemonMakes)
{
    // By this table, a known name followed by a letter does not match ("EC_dev_addx", "diskette",
    // "allx"), and neither does a bare prefix ("EC_dev", "resource.fs.tova."). The same name
    // followed by "." or "-" does match.
    const std::pair<const char *, bool> cases[] = {
        {"EC_dev_add", true},           {"EC_dev_add.sh", true},   {"EC_dev_remove-x", true},
        {"EC_dev_status_log", true},    {"EC_tova-x", true},       {"dev_dle-x", true},
        {"disk-x", true},               {"fault-x", true},         {"all", true},
        {"fault.fs.tova.opened-x", true}, {"list.suspect-x", true},
        {"ereport.fs.tova.io-x", true}, {"sysevent.fs.tova.vdev_remove", true},
        {"EC_dev", false},              {"EC_dev_addx", false},    {"diskette", false},
        {"allx", false},                {"resource.fs.tova.", false}, {"notify.sh", false},
    };
    for (auto [name, known] : cases)
        EXPECT_EQ(tovactl::known_event_script(name), known) << name;
}

TEST(TovactlPoolFile, TypesNamesAndGuids)
{
    // Each name the tool offers maps to a loader type, a parity count and a minimum number of
    // devices: mirror needs 2, stripe 1, and parity3 5. "parity2" becomes type "parity" with
    // nparity 2; parity4 and raid5 are unknown.
    ASSERT_NE(tovactl::vdev_type("mirror"), nullptr);
    EXPECT_EQ(tovactl::vdev_type("mirror")->min_devices, 2u);
    EXPECT_EQ(tovactl::vdev_type("stripe")->min_devices, 1u);
    EXPECT_EQ(tovactl::vdev_type("parity2")->type, "parity");
    EXPECT_EQ(tovactl::vdev_type("parity2")->nparity, 2);
    EXPECT_EQ(tovactl::vdev_type("parity3")->min_devices, 5u);
    EXPECT_EQ(tovactl::vdev_type("parity4"), nullptr);
    EXPECT_EQ(tovactl::vdev_type("raid5"), nullptr);
    EXPECT_EQ(tovactl::vdev_type_names(), "mirror, stripe, parity1, parity2 or parity3");

    // These names pass with an empty problem string; the empty, dot- or dash-led, slashed, spaced
    // and newline-ending names below fail, as does a 201-character name.
    for (const char *name : {"tank", "tank-2", "t_1.backup", "A:b"})
        EXPECT_EQ(tovactl::pool_name_problem(name), "") << name;
    for (const char *name : {"", ".hidden", "-x", "a/b", "a b", "tank\n"})
        EXPECT_NE(tovactl::pool_name_problem(name), "") << name;
    EXPECT_NE(tovactl::pool_name_problem(std::string(201, 'a')), "");

    // Zeros and repeats are drawn again; a source that gives nothing else is given up on.
    std::vector<uint64_t> draws = {0, 5, 5, 0, 6, 7};
    size_t next = 0;
    // The scripted source cycles through `draws`. For 3 guids it yields 0 (dropped), 5 (taken), 5
    // (repeat, dropped), 0 (dropped), 6 and 7, so the result is {5, 6, 7}.
    auto scripted = [&](uint64_t &out, std::string &) {
        out = draws[next++ % draws.size()];
        return true;
    };
    std::vector<uint64_t> guids;
    std::string error;
    ASSERT_TRUE(tovactl::fresh_guids(3, guids, error, scripted)) << error;
    EXPECT_EQ(guids, (std::vector<uint64_t>{5, 6, 7}));
    // A source that only yields zero makes fresh_guids give up with an error rather than draw
    // forever.
    auto zeros = [](uint64_t &out, std::string &) {
        out = 0;
        return true;
    };
    EXPECT_FALSE(tovactl::fresh_guids(2, guids, error, zeros));
    EXPECT_NE(error.find("zero or repeated"), std::string::npos);
    // When the source fails, its own message is passed through as the error unchanged.
    auto broken = [](uint64_t &, std::string &why) {
        why = "getrandom: out of entropy";
        return false;
    };
    EXPECT_FALSE(tovactl::fresh_guids(2, guids, error, broken));
    EXPECT_EQ(error, "getrandom: out of entropy");
    // Without a source argument, the default draws 64 guids, all distinct and none zero.
    ASSERT_TRUE(tovactl::fresh_guids(64, guids, error)) << error;
    EXPECT_EQ(std::set<uint64_t>(guids.begin(), guids.end()).size(), 64u);
    EXPECT_EQ(std::count(guids.begin(), guids.end(), 0u), 0);
}

// The document is what the lead's format says, and what the daemon's loader takes.
TEST(TovactlPoolFile, DocumentIsTheLoadersFormat)
{
    // ata-D has an empty path; the expected document shows that its leaf then gets no "path"
    // member at all.
    std::vector<tovactl::NewLeaf> leaves = {{"ata-A", "/dev/disk/by-id/ata-A"},
                                            {"ata-B", "/dev/disk/by-id/ata-B"},
                                            {"ata-C", "/dev/sdc"},
                                            {"ata-D", ""}};
    // Six guids for four leaves. The first, 11, is both pool_guid and the root's guid; 12 goes to
    // the parity group; 13 to 16 go to the leaves in order.
    auto doc = tovactl::pool_document("tank", *tovactl::vdev_type("parity2"), leaves,
                                      {11, 12, 13, 14, 15, 16});
    EXPECT_EQ(doc.dump(),
              R"({"name":"tank","pool_guid":11,"vdev_tree":{"type":"root","guid":11,"children":[)"
              R"({"type":"parity","nparity":2,"guid":12,"children":[)"
              R"({"type":"disk","guid":13,"devid":"ata-A","path":"/dev/disk/by-id/ata-A"},)"
              R"({"type":"disk","guid":14,"devid":"ata-B","path":"/dev/disk/by-id/ata-B"},)"
              R"({"type":"disk","guid":15,"devid":"ata-C","path":"/dev/sdc"},)"
              R"({"type":"disk","guid":16,"devid":"ata-D"}]}]}})");
    nvlist_handle config = nullptr;
    std::string error;
    // The pretty-printed form is fed to the daemon's parser to show that what the tool writes is
    // something the loader accepts.
    EXPECT_EQ(tova_pool_parse(doc.dump(4), &config, &error), 0) << error;
    nvlist_free(config);
    // The mirror document takes four guids for its two leaves: pool and root, group, and one per
    // leaf.
    doc = tovactl::pool_document("m", *tovactl::vdev_type("mirror"), {leaves[0], leaves[1]},
                                 {1, 2, 3, 4});
    // Only a parity group carries nparity; a mirror group gets the type alone.
    EXPECT_EQ(doc["vdev_tree"]["children"][0].contains("nparity"), false);
    EXPECT_EQ(doc["vdev_tree"]["children"][0]["type"], "mirror");
}

// Whole or not at all, 0644 whatever the umask, and never over a file already there.
TEST(TovactlPoolFile, CreateFileIsWholeAndNeverReplaces)
{
    Dirs d;
    // Under umask 077 a plain create would give 0600, so the 0644 found afterwards shows that
    // create_file sets the mode regardless of the umask. The old umask is restored before any
    // assertion can end the test.
    mode_t old = ::umask(077);
    std::string error;
    bool made = tovactl::create_file(d.pools, "tank.json", "{\"new\": 1}\n", 0644, error);
    ::umask(old);
    ASSERT_TRUE(made) << error;
    struct stat st {};
    ASSERT_EQ(::stat((d.pools / "tank.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::ifstream in(d.pools / "tank.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"new\": 1}\n");

    // A second create onto the same name fails with the system's "File exists" message, and the
    // first contents stay as they were.
    EXPECT_FALSE(tovactl::create_file(d.pools, "tank.json", "other", 0644, error));
    EXPECT_NE(error.find("File exists"), std::string::npos) << error;
    // The directory holds exactly one entry afterwards, so neither call left another file behind.
    std::ifstream again(d.pools / "tank.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "{\"new\": 1}\n");
    // Nothing else was left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(d.pools), fs::directory_iterator()), 1);
    // A target directory that cannot be opened is reported with "cannot open directory" and
    // nothing is created.
    EXPECT_FALSE(tovactl::create_file(d.root / "missing", "tank.json", "x", 0644, error));
    EXPECT_NE(error.find("cannot open directory"), std::string::npos) << error;
}

}  // namespace
