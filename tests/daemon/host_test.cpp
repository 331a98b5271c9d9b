// host_test.cpp: the daemon program's pieces in-process: datagrams, options, script scan, descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tovad_escape.h"
#include "tovad_event_parse.h"
#include "tovad_handoff.h"
#include "tovad_options.h"
#include "tovad_scripts.h"
#include "tovad_util.h"

namespace fs = std::filesystem;
using namespace tovad;

namespace {

// Makes a fresh private directory under /tmp and removes it, with everything in it, when the test
// ends. mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than
// a string literal.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char templ[] = "/tmp/tovad-host-XXXXXX";
        path = ::mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Parses text that must be refused. EXPECT_FALSE records a test failure if it parses, and the
// returned message lets the caller check for a fragment of the reason.
std::string parse_error(std::string_view text)
{
    Event event;
    std::string error;
    EXPECT_FALSE(event_parse(text, event, error)) << text;
    return error;
}

TEST(TovadEventParse, PayloadTypesReachListEnvironmentAndJson)
{
    Event ev;
    std::string error;
    // dev_size is UINT64_MAX, to check the full unsigned range. "gone" is false and "is_slice" is
    // true, to show how booleans are stored. "time" is a signed array, and vdev_tree is a nested
    // object holding an object array.
    ASSERT_TRUE(event_parse(R"({"class":"EC_dev_add","subclass":"disk","payload":{
        "devid":"ata-X","dev_size":18446744073709551615,"is_slice":true,"gone":false,
        "time":[-5,7],"vdev_tree":{"guid":9,"children":[{"guid":1},{"guid":2}]}}})",
                            ev, error))
        << error;
    EXPECT_EQ(ev.event_class, "EC_dev_add");
    EXPECT_EQ(ev.subclass, "disk");

    const char *devid = nullptr;
    ASSERT_EQ(nvlist_lookup_string(ev.payload.get(), "devid", &devid), 0);
    EXPECT_STREQ(devid, "ata-X");
    uint64_t size = 0;
    ASSERT_EQ(nvlist_lookup_uint64(ev.payload.get(), "dev_size", &size), 0);
    EXPECT_EQ(size, UINT64_MAX);
    // A true boolean becomes a bare name with no value, so it is tested with nvlist_exists. A
    // false one is dropped from the list.
    EXPECT_NE(nvlist_exists(ev.payload.get(), "is_slice"), 0);
    EXPECT_EQ(nvlist_exists(ev.payload.get(), "gone"), 0);
    const int64_t *times = nullptr;
    unsigned count = 0;
    ASSERT_EQ(nvlist_lookup_int64_array(ev.payload.get(), "time", &times, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(times[0], -5);
    nvlist_handle tree = nullptr, *children = nullptr;
    uint32_t nchildren = 0;
    ASSERT_EQ(nvlist_lookup_nvlist(ev.payload.get(), "vdev_tree", &tree), 0);
    ASSERT_EQ(nvlist_lookup_nvlist_array(tree, "children", &children, &nchildren), 0);
    EXPECT_EQ(nchildren, 2u);

    // Each payload member becomes TOVA_ plus its upper-cased name, after EID, CLASS and SUBCLASS,
    // in the order the members were given. The dropped "gone" has no entry. true becomes 1, an
    // integer array is joined with spaces, a nested list is written as compact JSON, and
    // kScriptPath comes last.
    auto env = event_environment(42, ev);
    std::vector<std::string> expected = {
        "TOVA_EID=42",      "TOVA_CLASS=EC_dev_add",
        "TOVA_SUBCLASS=disk", "TOVA_DEVID=ata-X",
        "TOVA_DEV_SIZE=18446744073709551615", "TOVA_IS_SLICE=1",
        "TOVA_TIME=-5 7",
        R"(TOVA_VDEV_TREE={"guid":9,"children":[{"guid":1},{"guid":2}]})",
        std::string(kScriptPath)};
    EXPECT_EQ(env, expected);

    // The JSON form carries eid, class and payload. As in the environment, the false member is
    // absent.
    auto doc = nlohmann::json::parse(event_json(42, ev));
    EXPECT_EQ(doc["eid"], 42);
    EXPECT_EQ(doc["class"], "EC_dev_add");
    EXPECT_EQ(doc["payload"]["devid"], "ata-X");
    EXPECT_FALSE(doc["payload"].contains("gone"));
}

TEST(TovadEventParse, MissingSubclassAndPayloadAreEmpty)
{
    Event ev;
    std::string error;
    ASSERT_TRUE(event_parse(R"({"class":"list.suspect"})", ev, error)) << error;
    EXPECT_EQ(ev.subclass, "");
    // Asking for the pair after nullptr yields the first pair, so nullptr here means the list is
    // empty, not missing.
    EXPECT_EQ(nvlist_next_nvpair(ev.payload.get(), nullptr), nullptr);
    EXPECT_EQ(nlohmann::json::parse(event_json(1, ev))["payload"], nlohmann::json::object());
}

TEST(TovadEventParse, RefusesWhatTheDaemonCannotCarry)
{
    struct Case {
        std::string text;
        std::string reason;  // a fragment the log line must carry
    };
    // 1000 characters is far over any limit, and the error must report that length.
    const std::string long_class(1000, 'a');
    const Case cases[] = {
        {R"({"class": "x")", "malformed JSON"},
        {"", "malformed JSON"},
        {R"(["EC_dev_add"])", "must be a JSON object"},
        {R"({"subclass":"disk"})", "no class"},
        {R"({"class":5})", "class must be a string"},
        {R"({"class":""})", "class is empty"},
        {"{\"class\":\"" + long_class + "\"}", "1000 characters"},
        {"{\"class\":\"" + std::string(64, 'c') + "\"}", "at most 63"},
        {"{\"class\":\"a\",\"subclass\":\"" + std::string(32, 's') + "\"}", "at most 31"},
        {R"({"class":"a/b"})", "may hold only"},
        {R"({"class":"a\nb"})", "may hold only"},
        {R"({"class":"a","subclass":["disk"]})", "subclass must be a string"},
        {R"({"class":"a","payload":[1]})", "payload must be an object"},
        {R"({"class":"a","extra":1})", "unknown member 'extra'"},
        {R"({"class":"a","payload":{"n":-1}})", "'n': negative"},
        {R"({"class":"a","payload":{"n":1.5}})", "'n': numbers must be integers"},
        {R"({"class":"a","payload":{"n":18446744073709551616}})", "'n': numbers must be integers"},
        {R"({"class":"a","payload":{"n":null}})", "'n'"},
        {R"({"class":"a","payload":{"n":[1,"x"]}})", "only integers or only objects"},
        {R"({"class":"a","payload":{"n":[9223372036854775808]}})", "signed 64-bit"},
        {R"({"class":"a","payload":{"s":"a\u0000b"}})", "NUL"},
        {R"({"class":"a","payload":{"dev-name":"x"}})", "'dev-name' must be"},
        {R"({"class":"a","payload":{"devid":"x","DEVID":"y"}})", "TOVA_DEVID"},
        {R"({"class":"a","payload":{"class":"x"}})", "TOVA_CLASS"},
        {R"({"class":"a","payload":{"o":{"":1}}})", "non-empty"},
        {R"({"class":"EC_dev_add","class":"EC_dev_remove"})",
         "member 'class' appears twice in the event"},
        {R"({"class":"a","payload":{"devid":"x","devid":"y"}})",
         "member 'devid' appears twice in 'payload'"},
        {R"({"class":"a","payload":{"t":{"g":1,"h":{},"g":2}}})",
         "member 'g' appears twice in 'payload.t'"},
    };
    // For every case, parse_error also checks that parsing failed, not just that the message
    // matches. The input is cut to 80 characters in the failure output because the long-class case
    // would flood the log.
    for (const auto &c : cases) {
        std::string error = parse_error(c.text);
        EXPECT_NE(error.find(c.reason), std::string::npos)
            << "input " << c.text.substr(0, 80) << " gave: " << error;
    }
}

TEST(LogEscape, WhatCouldForgeOrGarbleALineIsEscapedAndTheRestIsNot)
{
    // Cases with no comment: two-character escapes for newline, CR, tab and backslash, and \xHH
    // for other controls. The length 9 keeps the literal from ending at its embedded NUL (3 + 1 +
    // 1 + 3 + 1 bytes). Well-formed printable UTF-8 passes through unchanged, whereas each byte of
    // a malformed or unwanted sequence is escaped on its own.
    const std::pair<std::string, std::string> cases[] = {
        {"ata-QEMU_HARDDISK_1 /dev/sdb", "ata-QEMU_HARDDISK_1 /dev/sdb"},
        {"a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
        {std::string("nul\0\x1b[2J\x7f", 9), "nul\\x00\\x1b[2J\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
        {"\xc3", "\\xc3"},                                        // cut short at the end
        {"\xc3(", "\\xc3("},                                      // cut short by an ASCII byte
        {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                      // a surrogate
        {"\xf4\x90\x80\x80 \xff", "\\xf4\\x90\\x80\\x80 \\xff"},  // above U+10FFFF; never UTF-8
        {"\xc2\x9b \xe2\x80\xa8 \xe2\x80\xae",
         "\\xc2\\x9b \\xe2\\x80\\xa8 \\xe2\\x80\\xae"},  // C1 CSI, LS, RLO
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(log_escape(in).view(), want) << in;

    // Cut, like the log line, after a whole escape and marked with '+'.
    std::string want;
    // 2000 newlines would expand to 4000 bytes. The result keeps 511 two-byte escapes (1022 bytes)
    // and then the '+'.
    for (int i = 0; i < 511; i++)
        want += "\\n";
    EXPECT_EQ(log_escape(std::string(2000, '\n')).view(), want + "+");
}

TEST(TovadEventParse, BoundsSizeAndNesting)
{
    // The string value alone is kMaxDatagram bytes, so the whole text, wrapper included, is over
    // the limit.
    std::string big = R"({"class":"a","payload":{"s":")" + std::string(kMaxDatagram, 'x') + "\"}}";
    EXPECT_NE(parse_error(big).find("exceeds the limit"), std::string::npos);

    // Inside payload.n, the loop opens kMaxDepth + 1 more objects. The closing braces match every
    // opening one, so the refusal comes from the depth, not from malformed JSON.
    std::string deep = R"({"class":"a","payload":{"n":)";
    for (int i = 0; i < kMaxDepth + 1; i++)
        deep += R"({"n":)";
    deep += "1" + std::string(kMaxDepth + 1, '}') + "}}";
    EXPECT_NE(parse_error(deep).find("nested deeper"), std::string::npos);
}

// A disk event is built from the monitor's list without a trip through text: the scripts must see
// exactly what a datagram with the same members gives them, and the same limits hold.
TEST(TovadEventFromList, SameEventAsTheDatagramAndTheSameLimits)
{
    const char *payload = R"({"devid":"ata-X","dev_size":10737418240,"is_slice":true,)"
                          R"("time":[-5,7],"tree":{"guid":9,"children":[{"guid":1},{"guid":2}]}})";
    Event parsed, built;
    std::string error;
    ASSERT_TRUE(event_parse(std::string(R"({"class":"EC_dev_add","subclass":"disk","payload":)") +
                                payload + "}",
                            parsed, error))
        << error;
    // event_from_list takes its list as a unique_nvlist, so it gets a duplicate and parsed keeps
    // its own payload for the comparisons below.
    nvlist_handle copy = nullptr;
    ASSERT_EQ(nvlist_dup(parsed.payload.get(), &copy, 0), 0);
    ASSERT_TRUE(event_from_list("EC_dev_add", "disk", unique_nvlist(copy), built, error)) << error;
    // Comparing payload_json, the environment and event_json shows that the list path and the text
    // path give identical output.
    EXPECT_EQ(built.payload_json, parsed.payload_json);
    EXPECT_EQ(event_environment(7, built), event_environment(7, parsed));
    EXPECT_EQ(event_json(7, built), event_json(7, parsed));

    struct Case {
        const char *cls, *name;
        int depth;        // nested lists under `name`
        size_t size;      // length of a string value
        const char *why;  // part of the refusal
    } cases[] = {
        {"EC_dev_add", "eid", 0, 1, "would set TOVA_EID"},
        {"EC_dev_add", "dev-name", 0, 1, "letters, digits or '_'"},
        {"EC_dev_add", "n", kMaxDepth + 1, 1, "nested deeper"},
        {"EC_dev_add", "n", 0, kMaxDatagram, "exceeds the limit"},
        {"EC dev", "n", 0, 1, "class may hold only"},
    };
    // Each case builds a top list that holds one member, name. With depth 0 that member is a
    // string of size characters. Otherwise it is a list nested depth times under "n", with the
    // string "s" at the bottom.
    for (const auto &c : cases) {
        nvlist_handle top = nullptr;
        ASSERT_EQ(nvlist_alloc(&top, NV_UNIQUE_NAME, 0), 0);
        unique_nvlist list(top);
        unique_nvlist inner;
        // top is reused as the out-parameter for each allocation, and ownership passes at once to
        // a unique_nvlist.
        ASSERT_EQ(nvlist_alloc(&top, NV_UNIQUE_NAME, 0), 0);
        inner.reset(top);
        ASSERT_EQ(nvlist_add_string(inner.get(), "s", std::string(c.size, 'x').c_str()), 0);
        // Each pass wraps the current inner list one level deeper under the name "n".
        for (int i = 0; i < c.depth; i++) {
            ASSERT_EQ(nvlist_alloc(&top, NV_UNIQUE_NAME, 0), 0);
            unique_nvlist outer(top);
            ASSERT_EQ(nvlist_add_nvlist(outer.get(), "n", inner.get()), 0);
            inner = std::move(outer);
        }
        ASSERT_EQ(c.depth == 0 ? nvlist_add_string(list.get(), c.name,
                                                   std::string(c.size, 'x').c_str())
                               : nvlist_add_nvlist(list.get(), c.name, inner.get()),
                  0);
        Event out;
        error.clear();
        // The list is moved in, so each case builds a fresh one. error is cleared beforehand so
        // that a message from an earlier case cannot satisfy the find.
        EXPECT_FALSE(event_from_list(c.cls, "disk", std::move(list), out, error)) << c.why;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

// tova-event and tovactl explain build events from the same words; what they send must parse.
TEST(TovadEventWords, SubclassNumbersAndWhatIsRefused)
{
    auto words = [](std::vector<std::string_view> w) { return event_from_words(w); };
    // "disk" has no '=', so it is the subclass. size=42 is all decimal digits and becomes a
    // number, while "-1" and "0x1" stay strings.
    EventWords e = words({"EC_dev_add", "disk", "devid=ata-1", "size=42", "n=-1", "d=0x1"});
    ASSERT_EQ(e.error, "");
    EXPECT_EQ(nlohmann::json::parse(e.text),
              nlohmann::json::parse(R"({"class":"EC_dev_add","subclass":"disk","payload":
                  {"devid":"ata-1","size":42,"n":"-1","d":"0x1"}})"));
    Event parsed;
    std::string error;
    // Words that were accepted must also pass the daemon's own parser.
    EXPECT_TRUE(event_parse(e.text, parsed, error)) << error;
    EXPECT_EQ(nlohmann::json::parse(words({"EC_x", "a=b=c"}).text)["payload"]["a"], "b=c")
        << "a second word with '=' is a member, not the subclass";

    EXPECT_EQ(words({"EC_x", "disk", "=v"}).error, "'=v' is not NAME=VALUE");
    // A word with no '=' is a usage error, whereas a repeated name is an ordinary error with usage
    // left false.
    EXPECT_TRUE(words({"EC_x", "disk", "novalue"}).usage);
    EventWords twice = words({"EC_x", "a=1", "a=2"});
    EXPECT_EQ(twice.error, "payload member a is given twice");
    EXPECT_FALSE(twice.usage);
    // 18446744073709551616 is 2^64, one past UINT64_MAX, and is refused with both numbers spelled
    // out. UINT64_MAX itself stays a number.
    EXPECT_EQ(words({"EC_x", "n=18446744073709551616"}).error,
              "value of n (18446744073709551616) is larger than 18446744073709551615");
    EXPECT_EQ(nlohmann::json::parse(words({"EC_x", "n=18446744073709551615"}).text)["payload"]["n"],
              18446744073709551615ull);
    // nlohmann::json throws on invalid UTF-8 when it serializes, so such a value must be turned
    // into an error first.
    EXPECT_NE(words({"EC_x", "s=\xff"}).error, "") << "invalid UTF-8 must not throw";
}

TEST(TovadOptions, DefaultsLongFormsAndErrors)
{
    // Puts "tovad" in front as argv[0]. The const_cast only adapts the vector's const char
    // pointers to the parameter type.
    auto parse = [](std::vector<const char *> args, Options &opt, std::string &msg) {
        args.insert(args.begin(), "tovad");
        return parse_options(static_cast<int>(args.size()), const_cast<char *const *>(args.data()),
                             opt, msg);
    };
    Options opt;
    std::string msg;
    ASSERT_EQ(parse({}, opt, msg), OptionsResult::run);
    EXPECT_FALSE(opt.foreground);
    EXPECT_EQ(opt.socket_path, kDefaultSocket);

    Options all;
    // Covers a short option with a separate value, --long=value, --long value, and a short option
    // with its value attached (-p/p).
    ASSERT_EQ(parse({"-F", "-v", "-d", "/s", "--pool-dir=/c", "--socket", "/k", "-p/p"}, all, msg),
              OptionsResult::run);
    EXPECT_TRUE(all.foreground && all.verbose);
    EXPECT_EQ(all.script_dir, "/s");
    EXPECT_EQ(all.pool_dir, "/c");
    EXPECT_EQ(all.socket_path, "/k");
    EXPECT_EQ(all.pid_file, "/p");

    Options o;
    EXPECT_EQ(parse({"--help"}, o, msg), OptionsResult::help);
    EXPECT_EQ(parse({"-V"}, o, msg), OptionsResult::version);
    EXPECT_EQ(parse({"-x"}, o, msg), OptionsResult::usage_error);
    EXPECT_NE(msg.find("-x"), std::string::npos);
    // -d as the last word has no value left to take.
    EXPECT_EQ(parse({"-d"}, o, msg), OptionsResult::usage_error);
    EXPECT_NE(msg.find("needs a value"), std::string::npos);
    EXPECT_EQ(parse({"stray"}, o, msg), OptionsResult::usage_error);
    // An empty socket path is refused as a usage error.
    EXPECT_EQ(parse({"-s", ""}, o, msg), OptionsResult::usage_error);

    Options journal;
    ASSERT_EQ(parse({"-j", "/j.db", "--journal-keep=5"}, journal, msg), OptionsResult::run);
    EXPECT_EQ(journal.journal, "/j.db");
    EXPECT_EQ(journal.journal_keep, 5u);
    // journal is reused, so this shows that --no-journal clears a journal path set earlier.
    ASSERT_EQ(parse({"--no-journal"}, journal, msg), OptionsResult::run);
    EXPECT_TRUE(journal.journal.empty());
    // journal_keep must be a whole positive number: trailing text and zero are both refused.
    EXPECT_EQ(parse({"--journal-keep=5x"}, o, msg), OptionsResult::usage_error);
    EXPECT_EQ(parse({"--journal-keep=0"}, o, msg), OptionsResult::usage_error);
}

TEST(TovadScriptScan, TakesOnlySafeExecutablesInNameOrder)
{
    TempDir dir;
    auto make = [&](const std::string &name, mode_t mode) {
        std::ofstream(dir.path / name) << "#!/bin/sh\n";
        ::chmod((dir.path / name).c_str(), mode);
    };
    // a-first at 0700 and b-second at 0755 are the only files that should be taken. The others are
    // unsafe in one way each.
    make("b-second", 0755);
    make("a-first", 0700);
    make("c-group-writable", 0775);
    make("d-other-writable", 0757);
    make("e-not-executable", 0644);
    // These eleven editor, backup and package-manager leftovers are counted in leftovers rather
    // than warned about, even though they are executable.
    for (const char *leftover : {".hidden", "a-first~", "#a-first#", "a.swp", "a.dpkg-old",
                                 "a.dpkg-new", "a.dpkg-dist", "a.rpmnew", "a.rpmsave", "a.orig",
                                 "a.bak"})
        make(leftover, 0755);
    fs::create_directory(dir.path / "f-directory");
    fs::create_symlink(dir.path / "b-second", dir.path / "g-link");
    fs::create_symlink(dir.path / "missing", dir.path / "h-dangling");

    // The second argument is the uid the scripts must be owned by. Here it is the test's own uid,
    // so ownership passes.
    ScriptScan scan = scan_script_dir(dir.path, ::geteuid());
    EXPECT_EQ(scan.error, 0);
    EXPECT_EQ(scan.unsafe, "");
    // Names come out sorted regardless of creation order.
    EXPECT_EQ(scan.names, (std::vector<std::string> {"a-first", "b-second"}));
    EXPECT_EQ(scan.leftovers.size(), 11u);
    // Warnings follow name order c through h. A symbolic link is refused even when it points at an
    // accepted script, and so is a dangling one.
    ASSERT_EQ(scan.warnings.size(), 6u);
    EXPECT_NE(scan.warnings[0].find("c-group-writable: writable by group"), std::string::npos);
    EXPECT_NE(scan.warnings[1].find("d-other-writable: writable"), std::string::npos);
    EXPECT_NE(scan.warnings[2].find("e-not-executable: not executable"), std::string::npos);
    EXPECT_NE(scan.warnings[3].find("f-directory: not a regular file"), std::string::npos);
    EXPECT_NE(scan.warnings[4].find("g-link: a symbolic link"), std::string::npos);
    EXPECT_NE(scan.warnings[5].find("h-dangling: a symbolic link"), std::string::npos);

    // At run time only the very file that was scanned passes.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "a-first").c_str(), &st), 0);
    // The stat of a scanned name passes the recheck. A name the scan refused fails even with a
    // matching stat.
    EXPECT_EQ(script_recheck(scan, "a-first", st), nullptr);
    EXPECT_NE(script_recheck(scan, "c-group-writable", st), nullptr);
    // Copy-then-rename gives the path a new inode with the same content and mode, which the
    // recheck reports as replaced.
    fs::copy_file(dir.path / "a-first", dir.path / "new");
    fs::rename(dir.path / "new", dir.path / "a-first");
    ASSERT_EQ(::stat((dir.path / "a-first").c_str(), &st), 0);
    EXPECT_NE(std::string(script_recheck(scan, "a-first", st)).find("replaced"), std::string::npos);

    // Another owner: every file is refused, naming both uids.
    ScriptScan foreign = scan_script_dir(dir.path, ::geteuid() + 1);
    EXPECT_TRUE(foreign.names.empty());
    EXPECT_NE(foreign.warnings[0].find("not by the daemon's uid"), std::string::npos);

    // A missing directory is an error code, not an unsafe path.
    EXPECT_EQ(scan_script_dir((dir.path / "nope").string(), ::geteuid()).error, ENOENT);
}

TEST(TovadScriptScan, DirectoryAndEveryParentMustBeSafe)
{
    TempDir root;
    fs::path parent = root.path / "parent", dir = parent / "scripts";
    fs::create_directories(dir);
    ::chmod(parent.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    std::ofstream(dir / "all-x") << "#!/bin/sh\n";
    ::chmod((dir / "all-x").c_str(), 0755);
    // The directory holds one good script, so scan.unsafe is empty exactly when the script is
    // taken. The check ties refusing the place to running nothing from it.
    auto unsafe = [&](const fs::path &path) {
        ScriptScan scan = scan_script_dir(path, ::geteuid());
        EXPECT_EQ(scan.error, 0);
        EXPECT_EQ(scan.unsafe.empty(), !scan.names.empty()) << "nothing runs from an unsafe place";
        return scan.unsafe;
    };
    EXPECT_EQ(unsafe(dir), "");

    ::chmod(dir.c_str(), 0775);
    EXPECT_EQ(unsafe(dir), dir.string() + " is writable by group");
    ::chmod(dir.c_str(), 01777);
    EXPECT_EQ(unsafe(dir), dir.string() + " is writable by group and others")
        << "the sticky bit helps the parents only";
    ::chmod(dir.c_str(), 0755);

    ::chmod(parent.c_str(), 0777);
    EXPECT_EQ(unsafe(dir), parent.string() + " is writable by group and others without the sticky bit");
    ::chmod(parent.c_str(), 01777);
    EXPECT_EQ(unsafe(dir), "");

    // A link is followed, but only from where no one else could have placed or changed it.
    fs::create_directory(root.path / "open");
    ::chmod((root.path / "open").c_str(), 0777);
    // The root directory is 0700 from mkdtemp, so the link in it is safe. The link under the 0777
    // "open" directory could be swapped, and that directory is named as the cause.
    fs::create_directory_symlink(dir, root.path / "open" / "link");
    fs::create_directory_symlink(dir, root.path / "link");
    EXPECT_EQ(unsafe(root.path / "link"), "");
    EXPECT_EQ(unsafe(root.path / "open" / "link"),
              (root.path / "open").string() + " is writable by group and others without the sticky bit");
    // ".." is taken after the link is followed: link leads to parent/scripts, ".." to parent, and
    // "scripts" back to dir. Read lexically, root/scripts does not exist and the check on names
    // would fail.
    EXPECT_EQ(unsafe(root.path / "link" / ".." / "scripts"), "");

    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a directory to another user needs root";
    // 65534 is just a uid other than 0. Under root the daemon's uid is 0, which the message
    // reports too.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(unsafe(dir), dir.string() + " is owned by uid 65534, not by root or the daemon's uid 0");
}

TEST(TovadPidFile, SecondHolderIsRefusedWithTheFirstPid)
{
    TempDir dir;
    // The "run" directory does not exist yet, so the acquire must create it.
    std::string path = (dir.path / "run" / "tovad.pid").string();
    std::string error;
    unique_fd first = pidfile_acquire(path, error);
    ASSERT_TRUE(first) << error;
    std::ifstream in(path);
    pid_t written = 0;
    in >> written;
    EXPECT_EQ(written, ::getpid());

    // The first descriptor is still open, so a second acquire fails even from the same process,
    // and the message names the holder's pid.
    unique_fd second = pidfile_acquire(path, error);
    EXPECT_FALSE(second);
    EXPECT_NE(error.find("locked by process " + std::to_string(::getpid())), std::string::npos)
        << error;

    // Closing the first descriptor releases the lock, and the next acquire succeeds.
    first.reset();
    unique_fd third = pidfile_acquire(path, error);
    EXPECT_TRUE(third) << error;
}

TEST(TovadEventSocket, OwnerOnlyStaleReplacedLiveAndForeignRefused)
{
    TempDir dir;
    std::string path = (dir.path / "tovad.sock").string();
    std::string error;
    {
        unique_fd live = event_socket_open(path, error);
        ASSERT_TRUE(live) << error;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // Only the owner may read or write the socket.
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // While the first socket is open and listening, a second open finds it live and leaves it
        // alone.
        EXPECT_FALSE(event_socket_open(path, error));
        EXPECT_NE(error.find("another daemon listens"), std::string::npos) << error;
    }
    // The socket file outlived its descriptor: a new daemon takes the path over.
    unique_fd again = event_socket_open(path, error);
    EXPECT_TRUE(again) << error;

    std::string plain = (dir.path / "plain").string();
    std::ofstream(plain) << "data";
    // A non-socket at the path is refused and must stay on disk.
    EXPECT_FALSE(event_socket_open(plain, error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos);
    EXPECT_TRUE(fs::exists(plain));

    // The path is 205 characters, longer than sun_path in sockaddr_un can hold.
    EXPECT_FALSE(event_socket_open("/tmp/" + std::string(200, 'x'), error));
    EXPECT_NE(error.find("must hold"), std::string::npos);
}

TEST(TovadSealedMemfd, ReadableFromStartAndNotWritable)
{
    std::string error;
    // The data is ten bytes, including the newline.
    unique_fd fd = sealed_memfd("test", "{\"eid\":1}\n", error);
    ASSERT_TRUE(fd) << error;
    char buffer[32] = {};
    ASSERT_EQ(::read(fd.get(), buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "{\"eid\":1}\n");
    // A sealed memfd refuses writes with EPERM. The descriptor is also close-on-exec.
    EXPECT_EQ(::pwrite(fd.get(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Each reader through /proc starts at the beginning, whatever the shared offset.
    std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    // Opening the /proc link creates a new open file description with its own offset. So it starts
    // at byte 0 although the read above moved the shared offset to the end.
    std::ifstream again(proc);
    std::string line;
    std::getline(again, line);
    EXPECT_EQ(line, "{\"eid\":1}");
}

TEST(TovadAbsolutePath, RelativePathsAreAnchoredAtTheCurrentDirectory)
{
    EXPECT_EQ(absolute_path("/etc/tova"), "/etc/tova");
    // A relative path is joined to the current directory, and the "." component is removed.
    EXPECT_EQ(absolute_path("run/./x.sock"), (fs::current_path() / "run/x.sock").string());
}

}  // namespace

TEST(TovadHandoff, FullQueueCountsMissesAndKeepsOrder)
{
    // A queue of three events. The returned descriptor becomes readable while events wait.
    int fd = handoff_init(3);
    ASSERT_GE(fd, 0);
    nvlist_handle payload = nullptr;
    ASSERT_EQ(nvlist_alloc(&payload, NV_UNIQUE_NAME, 0), 0);
    // The monitor's thread posts; it must never block, even with the queue full.
    std::thread monitor([&] {
        // The same list is changed and posted five times with n from 0 to 4. NV_UNIQUE_NAME makes
        // each add replace n.
        for (uint64_t i = 0; i < 5; i++) {
            nvlist_add_uint64(payload, "n", i);
            handoff_post("EC_dev_add", "disk", payload);
        }
    });
    monitor.join();
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1) << "waiting events must wake the main loop";

    std::vector<HandoffEvent> events;
    // Five posts into three slots: the first three are kept, and take returns the two that were
    // dropped.
    EXPECT_EQ(handoff_take(events), 2u);
    ASSERT_EQ(events.size(), 3u);
    // Each event still holds the n it was posted with, so the payload is captured at post time,
    // not shared with the later changes.
    for (uint64_t i = 0; i < 3; i++) {
        uint64_t n = 99;
        EXPECT_EQ(nvlist_lookup_uint64(events[i].payload.get(), "n", &n), 0);
        EXPECT_EQ(n, i);
        EXPECT_EQ(events[i].event_class, "EC_dev_add");
    }
    // Taking the events also clears the descriptor's readiness.
    EXPECT_EQ(::poll(&ready, 1, 0), 0);

    // Once taken, the queue has room again and the miss count starts over.
    handoff_post("EC_dev_remove", "disk", payload);
    // take refills the vector rather than appending, so only the new event is in it.
    EXPECT_EQ(handoff_take(events), 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subclass, "disk");
    // The test still owns payload and frees it before handoff_fini tears the queue down.
    nvlist_free(payload);
    handoff_fini();
}
