// tovactl_test.cpp: the real tovactl on journals written here with the journal library, holding
// what a hostile or busy system leaves in them.
//
// Waits are bounded by a generous deadline so that a broken tovactl fails the test instead of
// hanging it; no test asserts how long anything took.
#include <fcntl.h>
#include <signal.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "program_run.h"
#include "tova_fd.h"
#include "tova_journal.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tova_test::lines_of;
using tova_test::Result;
using tova_test::slurp;
using tova_test::wait_until;

namespace {

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The lines of a follower's JSON output; a line it is still writing is left out.
std::vector<json> json_lines(const std::string &text)
{
    std::vector<json> out;
    for (const auto &line : lines_of(text)) {
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded())
            out.push_back(std::move(value));
    }
    return out;
}

std::vector<std::string> entries(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Tovactl : public ::testing::Test {
protected:
    fs::path root, journal;
    std::vector<pid_t> children;

    void SetUp() override
    {
        char templ[] = "/tmp/tovactl-test-XXXXXX";
        root = ::mkdtemp(templ);
        journal = root / "journal" / "journal.db";
    }

    void TearDown() override
    {
        journal_fini();
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (!HasFailure())
            fs::remove_all(root);
    }

    void open_journal(const journal_run_info &run = {})
    {
        std::string error;
        ASSERT_TRUE(journal_init(journal, kJournalDefaultKeep, run, nullptr, error)) << error;
    }

    static void event(uint64_t eid, const std::string &event_class, std::string payload = "{}")
    {
        journal_event(eid, now_us(), "socket", event_class, "disk", std::move(payload));
    }

    static journal_script_record script_run(uint64_t eid, const std::string &name, int code)
    {
        journal_script_record r;
        r.eid = eid;
        r.script = name;
        r.pid = 4242;
        r.start_us = now_us();
        r.duration_us = 1500;
        r.outcome = "exited";
        r.code = code;
        return r;
    }

    static bool committed(uint64_t eid) { return journal_wait_committed(eid, 30'000); }

    Result tovactl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {TOVACTL_PATH, "-J", journal, "-p", root / "tovad.pid"});
        return tova_test::run(args, root);
    }

    pid_t follow(std::vector<std::string> args, const fs::path &out, const fs::path &err)
    {
        args.insert(args.begin(), {TOVACTL_PATH, "-J", journal});
        pid_t pid = tova_test::spawn(args, out, err);
        children.push_back(pid);
        return pid;
    }

    void stop(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::erase(children, pid);
    }
};

// The node_exporter directory belongs to another user, who could swap any name in it between
// two steps: tovactl writes through the directory it checked and never follows a name there.
TEST_F(Tovactl, MetricsFileIsWrittenThroughTheCheckedDirectoryOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the directory to another user needs root";
    constexpr uid_t kOther = 65534;
    open_journal();
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    journal_fini();

    fs::path dir = root / "textfile", prom = dir / "tova.prom", victim = root / "victim";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    std::ofstream(victim) << "secret\n";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    fs::create_symlink(victim, prom);
    ASSERT_EQ(::lchown(prom.c_str(), kOther, kOther), 0);

    mode_t umask = ::umask(077);
    Result r = tovactl({"metrics", "--output", prom});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(victim), "secret\n");
    struct stat st {};
    ASSERT_EQ(::lstat(prom.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(lines_of(slurp(prom)).back(), "tova_journal_readable 1");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"tova.prom"});

    // Each refusal leaves the previous file as it was.
    std::ofstream(prom) << "previous\n";
    fs::path other_link = root / "other-link", other_parent = root / "other-parent";
    fs::create_directory_symlink(dir, other_link);
    fs::create_directory_symlink(root, other_parent);
    ASSERT_EQ(::lchown(other_link.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::lchown(other_parent.c_str(), kOther, kOther), 0);
    struct Refusal {
        const char *what;
        mode_t mode;
        fs::path output;
        const char *why;
    };
    const Refusal refusals[] = {
        {"group-writable directory", 0775, prom, "writable by group"},
        {"world-writable directory", 0757, prom, "writable by others"},
        {"directory through another user's link", 0755, other_link / "tova.prom", "uid 65534"},
        {"parent through another user's link", 0755, other_parent / "textfile" / "tova.prom",
         "uid 65534"},
    };
    for (const Refusal &c : refusals) {
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        r = tovactl({"metrics", "--output", c.output});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(slurp(prom), "previous\n") << c.what;
        EXPECT_EQ(entries(dir), std::vector<std::string>{"tova.prom"}) << c.what;
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    // A link only root could have made is followed.
    fs::create_directory_symlink(dir, root / "root-link");
    r = tovactl({"metrics", "--output", root / "root-link" / "tova.prom"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(slurp(prom)).back(), "tova_journal_readable 1");

    // Without the journal the exposition that says so replaces the file, and the run fails.
    journal = root / "nowhere.db";
    r = tovactl({"metrics", "--output", prom});
    ::umask(umask);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nowhere.db"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(slurp(prom)).back(), "tova_journal_readable 0");
    ASSERT_EQ(::lstat(prom.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"tova.prom"});
}

// A burst far larger than one page of the follower's query lands between two of its polls.
TEST_F(Tovactl, FollowerPrintsEveryEventOfAFlood)
{
    open_journal();
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    fs::path out = root / "follow.out";
    pid_t follower = follow({"events", "-f", "--json", "-n", "1"}, out, root / "follow.err");
    ASSERT_TRUE(wait_until([&] { return slurp(out).find("\"eid\":1,") != std::string::npos; }))
        << slurp(root / "follow.err");

    // Stopped, the follower polls once after the whole flood is in.
    constexpr uint64_t kFlood = 3000;
    ::kill(follower, SIGSTOP);
    for (uint64_t eid = 2; eid <= kFlood + 1; eid++)
        event(eid, "EC_dev_add", R"({"n":)" + std::to_string(eid) + "}");
    ASSERT_TRUE(committed(kFlood + 1));
    ::kill(follower, SIGCONT);
    std::string last = "\"eid\":" + std::to_string(kFlood + 1) + ",";
    bool done = wait_until([&] { return slurp(out).find(last) != std::string::npos; });
    stop(follower);
    ASSERT_TRUE(done) << slurp(root / "follow.err");

    std::vector<uint64_t> eids, want(kFlood + 1);
    for (const auto &line : json_lines(slurp(out)))
        eids.push_back(line.at("eid").get<uint64_t>());
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(eids, want);
}

// Scripts end after their event is journaled: a follower must not print a count that later
// changes, but each run when it is journaled.
TEST_F(Tovactl, FollowerPrintsScriptRunsAsTheyAreJournaled)
{
    open_journal();
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    fs::path out = root / "follow.out";
    pid_t follower = follow({"events", "-f", "--json"}, out, root / "follow.err");
    ASSERT_TRUE(wait_until([&] { return slurp(out).find("\"eid\":1,") != std::string::npos; }));

    journal_script(script_run(1, "all-ok", 0));
    journal_script(script_run(1, "EC_dev_add-fail", 4));
    event(2, "EC_dev_remove");
    ASSERT_TRUE(committed(2));
    bool done = wait_until([&] { return json_lines(slurp(out)).size() >= 4; });
    stop(follower);
    ASSERT_TRUE(done) << slurp(out);

    // Each run follows the line of its event, in the order the runs were journaled.
    std::vector<std::string> order;
    for (const auto &line : json_lines(slurp(out))) {
        EXPECT_FALSE(line.contains("script_runs")) << line;
        EXPECT_FALSE(line.contains("script_failures")) << line;
        std::string eid = std::to_string(line.value("eid", 0));
        if (line.value("type", "") == "script")
            order.push_back(eid + " " + line.value("script", "") + " " +
                            std::to_string(line.value("code", -1)));
        else
            order.push_back(line.value("type", "") + " " + eid);
    }
    std::vector<std::string> runs_of_1 = {"1 all-ok 0", "1 EC_dev_add-fail 4"};
    ASSERT_EQ(order.size(), 4u) << slurp(out);
    EXPECT_EQ(order[0], "event 1");
    std::erase(order, "event 2");
    EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()), runs_of_1) << slurp(out);
}

// The daemon moves a damaged journal aside and starts a new one at the same path.
TEST_F(Tovactl, FollowerReopensAReplacedJournal)
{
    open_journal();
    event(1, "EC_before");
    ASSERT_TRUE(committed(1));
    fs::path out = root / "follow.out", err = root / "follow.err";
    pid_t follower = follow({"events", "-f", "--json"}, out, err);
    ASSERT_TRUE(wait_until([&] { return slurp(out).find("EC_before") != std::string::npos; }));

    journal_fini();
    fs::path aside = journal.string() + ".corrupt-1";
    fs::rename(journal, aside);
    if (fs::exists(journal.string() + "-wal"))
        fs::rename(journal.string() + "-wal", aside.string() + "-wal");
    fs::remove(journal.string() + "-shm");
    open_journal();
    event(1, "EC_after");
    ASSERT_TRUE(committed(1));
    bool seen = wait_until([&] { return slurp(out).find("EC_after") != std::string::npos; });
    stop(follower);
    ASSERT_TRUE(seen) << slurp(out) << slurp(err);

    auto lines = json_lines(slurp(out));
    ASSERT_EQ(lines.size(), 2u) << slurp(out);
    EXPECT_EQ(lines[0]["class"], "EC_before");
    EXPECT_EQ(lines[1]["class"], "EC_after");
    EXPECT_NE(slurp(err).find("replaced"), std::string::npos) << slurp(err);
}

// Cursor moves, screen clears, window titles, the C1 introducer and a bidirectional override.
const std::string kHostile = "x\x1b[2J\x1b]0;pwned\x07\r\n\t\xc2\x9b\xe2\x80\xaey";
const std::string kEscaped = R"(x\x1b[2J\x1b]0;pwned\x07\r\n\t\xc2\x9b\xe2\x80\xaey)";

// Every value a text line shows from the journal, a script directory or a pool file.
TEST_F(Tovactl, TextOutputEscapesControlCharacters)
{
    journal_run_info run;
    run.version = kHostile;
    json leaf = {{"type", kHostile}, {"guid", 2}, {"devid", kHostile}, {"path", kHostile}};
    run.pools = json::array({{{"name", kHostile},
                              {"guid", 1},
                              {"leaves", 1},
                              {"vdev_tree", {{"type", kHostile}, {"children", {leaf}}}}}})
                    .dump();
    run.scripts = json::array({kHostile}).dump();
    run.refused = json::array({{{"name", kHostile}, {"reason", kHostile}}}).dump();
    open_journal(run);
    journal_event(1, now_us(), kHostile, kHostile, kHostile, json{{kHostile, kHostile}}.dump());
    journal_script_record refused = script_run(1, kHostile, 0);
    refused.outcome = "refused";
    refused.reason = kHostile;
    journal_script(refused);
    journal_route({1, kHostile, kHostile, kHostile, true, 1, 2});
    journal_fault_seen({1, 2, kHostile, kHostile, kHostile, kHostile, now_us(), kHostile, 0});
    event(2, "EC_dev_add");
    ASSERT_TRUE(committed(2));

    fs::path scripts = root / "scripts", pools = root / "pools";
    fs::create_directories(scripts);
    fs::create_directories(pools);
    ASSERT_EQ(::chmod(scripts.c_str(), 0755), 0);
    std::ofstream(scripts / ("all-" + kHostile)) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((scripts / ("all-" + kHostile)).c_str(), 0755), 0);
    std::ofstream(pools / ("broken" + kHostile + ".json")) << "{";

    const std::vector<std::string> commands[] = {
        {"status"},
        {"events"},
        {"scripts"},
        {"show", "1"},
        {"faults"},
        {"pools"},
        {"explain", "-d", scripts, "-c", pools, "EC_dev_remove", "disk", "devid=ata-X"},
    };
    for (const auto &args : commands) {
        Result r = tovactl(args);
        EXPECT_EQ(r.status, args[0] == "status" ? 3 : 0) << args[0] << ": " << r.err;  // no daemon
        EXPECT_NE(r.out.find(kEscaped), std::string::npos) << args[0] << ":\n" << r.out;
        auto raw = std::count_if(r.out.begin(), r.out.end(), [](char c) {
            return c != '\n' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
        });
        EXPECT_EQ(raw, 0) << args[0] << ": control bytes printed as they are";
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << args[0];
        EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << args[0];
    }
}

// The daemon writes nothing deeper than a few levels; a file edited by hand may hold anything.
TEST_F(Tovactl, DeepNestingIsShownAsUnreadableNotACrash)
{
    constexpr size_t kLevels = 200'000;
    std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
    journal_run_info run;
    run.pools = run.scripts = run.refused = deep;
    open_journal(run);
    event(1, "EC_dev_add", R"({"deep":)" + deep + "}");
    ASSERT_TRUE(committed(1));
    journal_fini();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(journal.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE runs SET counters = ?", -1, &stmt, nullptr),
              SQLITE_OK);
    std::string counters = R"({"events":)" + deep + "}";
    sqlite3_bind_text(stmt, 1, counters.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    const std::vector<std::string> commands[] = {
        {"events", "--json"}, {"show", "1"},   {"show", "1", "--json"},
        {"status"},           {"status", "--json"}, {"metrics"},
    };
    for (const auto &args : commands) {
        Result r = tovactl(args);
        EXPECT_EQ(r.status, args[0] == "status" ? 3 : 0) << args[0] << ": " << r.err.substr(0, 300);
        if (args.back() == "--json") {
            json value = json::parse(r.out, nullptr, false);
            EXPECT_FALSE(value.is_discarded()) << args[0];
        }
    }
    Result show = tovactl({"show", "1"});
    EXPECT_NE(show.out.find("unreadable"), std::string::npos) << show.out.substr(0, 300);
    json status = json::parse(tovactl({"status", "--json"}).out, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_TRUE(status["last_run"]["pools"].is_string());
    EXPECT_EQ(lines_of(tovactl({"metrics"}).out).back(), "tova_journal_readable 1");
}


// A run record edited by hand, with members of types no daemon writes, is shown, not a crash.
TEST_F(Tovactl, StatusShowsARunRecordEditedByHand)
{
    journal_run_info run;
    run.pools = R"([{"name":5,"guid":"x","leaves":[]}])";
    run.refused = R"([{"name":null,"reason":7}])";
    open_journal(run);
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    Result r = tovactl({"status"});
    EXPECT_EQ(r.status, 3) << r.err;  // no daemon runs
    EXPECT_NE(r.out.find("  ?                    guid 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused ?: ?"), std::string::npos) << r.out;
}

// A run held back by the alert hold-down has not failed; counting it as failed would page
// someone for every flapping cable.
TEST_F(Tovactl, HeldRunsAreNotCountedAsFailures)
{
    open_journal();
    event(1, "fault.fs.tova.opened");
    journal_script_record held = script_run(1, "fault-notify", 0);
    held.outcome = "held";
    journal_script(held);
    journal_script(script_run(1, "fault-page", 3));
    event(2, "EC_dev_add");
    ASSERT_TRUE(committed(2));
    auto events = json_lines(tovactl({"events", "--json"}).out);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["script_runs"], 2);
    EXPECT_EQ(events[0]["script_failures"], 1);
    auto failed = json_lines(tovactl({"scripts", "--failed", "--json"}).out);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["script"], "fault-page");
}

// The journal's last run names its pid file: a daemon started with other paths is found
// without -p, and -p still says which file to look at.
TEST_F(Tovactl, TheRunsRecordedPidFileFindsItsDaemon)
{
    fs::path pid_file = root / "elsewhere.pid";
    journal_run_info run;
    run.pid = static_cast<int>(::getpid());
    run.paths = json{{"pid_file", pid_file}, {"socket", root / "elsewhere.sock"}}.dump();
    open_journal(run);
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    int fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

    Result found = tova_test::run({TOVACTL_PATH, "-J", journal, "status", "--json"}, root);
    json status = json::parse(found.out, nullptr, false);
    ::close(fd);
    ASSERT_TRUE(status.is_object()) << found.out << found.err;
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["last_run"]["current"], true);
    status = json::parse(tovactl({"status", "--json"}).out);  // -p names another file
    EXPECT_EQ(status["running"], false);
}

// Without a daemon, repair closes the faults in the journal itself, once; a test alert, which
// needs the daemon, says that none runs.
TEST_F(Tovactl, WithoutADaemonRepairWritesTheJournalAndTestAlertSaysNoneRuns)
{
    open_journal();
    journal_fault_seen({4567, 9114, "tank", "ata-A", "/dev/sda", "resource.fs.tova.removed",
                        now_us(), "removed", 0});
    event(1, "EC_dev_remove");
    ASSERT_TRUE(committed(1));
    journal_fini();
    Result repair = tovactl({"repair", "9114"});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_NE(repair.out.find("by the journal"), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find("pool tank, vdev 9114, ata-A (/dev/sda)"), std::string::npos)
        << repair.out;
    EXPECT_TRUE(json_lines(tovactl({"faults", "--json"}).out).empty());
    Result again = tovactl({"repair", "9114"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("no open fault of 9114"), std::string::npos) << again.err;

    Result alert = tovactl({"test-alert"});
    EXPECT_EQ(alert.status, 1);
    EXPECT_NE(alert.err.find("no tovad runs"), std::string::npos) << alert.err;
    EXPECT_EQ(alert.out, "");
}

// Health checks and scripts read the exit status: it said 0 whether a daemon ran or not.
TEST_F(Tovactl, StatusExitsAsSystemctlStatusDoes)
{
    journal_run_info run;
    run.pid = static_cast<int>(::getpid());
    open_journal(run);
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    fs::path nowhere = root / "nowhere.db";
    EXPECT_EQ(tovactl({"status"}).status, 3);
    EXPECT_EQ(tovactl({"-J", nowhere, "status"}).status, 3);

    // A daemon is what holds the pid file's lock; this process stands in for one.
    tova::unique_fd pid_file(::open((root / "tovad.pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(pid_file);
    ASSERT_EQ(::flock(pid_file.get(), LOCK_EX), 0);
    std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(pid_file.get(), pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    Result r = tovactl({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tovad: running, pid " + std::to_string(::getpid())), std::string::npos)
        << r.out;
    r = tovactl({"-J", nowhere, "status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("nowhere.db"), std::string::npos) << r.out;
    EXPECT_EQ(tovactl({"-J", nowhere, "--json", "status"}).status, 1);
}

// The unit's ExecReload runs check with tovad's own options, and the reload fails on its status.
TEST_F(Tovactl, CheckReadsTheDirectoriesOfTovadsOptionsAndFailsOnAnError)
{
    fs::path pools = root / "pools", scripts = root / "scripts";
    fs::create_directories(pools);
    fs::create_directories(scripts);
    ::chmod(pools.c_str(), 0755);
    ::chmod(scripts.c_str(), 0755);
    std::ofstream(pools / "tank.json")
        << R"({"name":"tank","pool_guid":1,"vdev_tree":{"type":"root","children":[)"
           R"({"type":"disk","guid":2,"devid":"ata-A"}]}})";
    std::ofstream(pools / "tank.json~") << "{";
    std::vector<std::string> daemon = {"check", "--", "-c", pools, "-d", scripts, "-v",
                                       "--script-jobs=2"};
    Result r = tovactl(daemon);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find((pools / "tank.json~").string() + ": warning: "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ok: 1 pools in " + pools.string()), std::string::npos) << r.out;

    std::ofstream(pools / "more.json") << R"({"name":"more","pool_guid":3,"vdev_tree":{)";
    r = tovactl(daemon);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find((pools / "more.json").string() + ": error: "), std::string::npos) << r.out;
    daemon.insert(daemon.begin(), "--json");
    r = tovactl(daemon);
    EXPECT_EQ(r.status, 1);
    std::vector<json> lines = json_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["errors"], 1);
    EXPECT_EQ(lines.back()["warnings"], 1);

    r = tovactl({"check", "--", "--no-such-option"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tovad's options after '--': unknown option '--no-such-option'"),
              std::string::npos) << r.err;
}

// What each command takes is checked before it runs: a wrong command line is a usage error
// (2) that names what was wrong; a command that runs and fails exits 1.
TEST_F(Tovactl, WrongCommandLinesAreUsageErrorsThatSayWhatWasWrong)
{
    open_journal();
    event(1, "EC_dev_add");
    ASSERT_TRUE(committed(1));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {{}, 2, "no command given"},
        {{"nosuch"}, 2, "unknown command 'nosuch'"},
        {{"status", "extra"}, 2, "unexpected argument 'extra'"},
        {{"events", "--lines"}, 2, "option '--lines' needs a value"},
        {{"events", "-xf"}, 2, "unknown option '-x'"},
        {{"events", "--source", "disk"}, 2, "--source is udev, socket, catch-up, fault or kernel"},
        {{"events", "--since", "2024-02-30"}, 2, "'2024-02-30' is not a time"},
        {{"explain", "-n", "3", "EC_dev_add"}, 2, "option --lines does not go with 'explain'"},
        {{"faults", "--class", "EC_"}, 2, "option --class does not go with 'faults'"},
        {{"status", "--output", "m.prom"}, 2, "option --output does not go with 'status'"},
        {{"show"}, 2, "show takes one event id"},
        {{"show", "1", "2"}, 2, "show takes one event id"},
        {{"show", "x"}, 2, "'x' is not an event id"},
        {{"repair"}, 2, "repair takes one vdev guid or devid"},
        {{"repair", ""}, 2, "repair takes one vdev guid or devid"},
        {{"test-alert", "tank", "more"}, 2, "test-alert takes at most one pool name"},
        {{"status", "-s", ""}, 2, "paths given to -J, -p and -s must not be empty"},
        {{"explain"}, 2, "explain needs an event class"},
        {{"show", "9"}, 1, "no event 9 in"},
    };
    for (const Case &c : cases) {
        Result r = tovactl(c.args);
        std::string line;
        for (const auto &a : c.args)
            line += " " + a;
        EXPECT_EQ(r.status, c.status) << "tovactl" << line << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "tovactl" << line << ": " << r.err;
        EXPECT_EQ(r.out, "") << "tovactl" << line;
    }
}

// The man page as text: "\-" is a plain '-' there.
std::string man_page()
{
    std::string page = slurp(TOVACTL_MAN);
    for (size_t at; (at = page.find("\\-")) != std::string::npos;)
        page.replace(at, 2, "-");
    return page;
}

// The options written after each command in the man page's synopsis, by command: "-n", "--since".
std::map<std::string, std::set<std::string>> man_synopsis(const std::string &page)
{
    std::map<std::string, std::set<std::string>> out;
    std::string command;
    bool in_synopsis = false;
    for (const std::string &line : lines_of(page)) {
        if (line.starts_with(".SH"))
            in_synopsis = line == ".SH SYNOPSIS";
        if (!in_synopsis || line == ".br")
            command.clear();
        else if (line.starts_with(".B ") && line != ".B tovactl")
            out[command = line.substr(3)];
        else if (!command.empty() && line.starts_with(".RB [ -"))
            out[command].insert(line.substr(6, line.find(' ', 6) - 6));
    }
    return out;
}

// The same from --help: each command's line, and the lines under it that go on with it.
std::map<std::string, std::set<std::string>> help_synopsis(const std::string &help)
{
    std::map<std::string, std::set<std::string>> out;
    std::string command;
    bool in_commands = false;
    for (const std::string &line : lines_of(help)) {
        if (!line.starts_with(" "))
            in_commands = line == "Commands:";
        else if (in_commands && line[2] != ' ')
            out[command = line.substr(2, line.find(' ', 2) - 2)];
        if (!in_commands || command.empty())
            continue;
        for (size_t at = line.find("[-"); at != std::string::npos; at = line.find("[-", at + 1))
            out[command].insert(line.substr(at + 1, line.find_first_of(" ]", at) - at - 1));
    }
    return out;
}

// The man page is written by hand: its synopsis has each command of --help with the options it
// takes, and nothing else, and it describes every option --help lists.
TEST_F(Tovactl, HelpAndTheManPageNameTheSameCommandsAndOptions)
{
    Result help = tovactl({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::string man = man_page();
    auto commands = help_synopsis(help.out);
    EXPECT_EQ(commands.size(), 13u) << help.out;
    EXPECT_EQ(commands, man_synopsis(man));
    bool in_options = false;
    int options = 0;
    for (const std::string &line : lines_of(help.out)) {
        if (!line.starts_with(" "))
            in_options = line == "Options:";
        size_t at = line.find("--");
        if (!in_options || at == std::string::npos || at > 6)
            continue;
        options++;
        std::string option = line.substr(at, line.find_first_of("= ", at) - at);
        EXPECT_NE(man.find(option), std::string::npos) << option << " is not in the man page";
    }
    EXPECT_EQ(options, 19) << help.out;
}

}  // namespace
