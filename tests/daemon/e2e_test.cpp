// e2e_test.cpp: the real tovad, driven with tova-event and raw datagrams on temporary directories.
//
// Waits are bounded by a generous deadline so that a broken daemon fails the
// test instead of hanging it; no test asserts how long anything took.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sstream>
#include <thread>

#include "program_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tova_test::exec_args;
using tova_test::kDeadline;
using tova_test::lines_of;
using tova_test::Result;
using tova_test::run;
using tova_test::slurp;
using tova_test::wait_until;

// Parses every line. nlohmann::json::parse throws on a line that is not JSON, which fails the test
// instead of skipping the line.
std::vector<nlohmann::json> json_lines(const std::string &text)
{
    std::vector<nlohmann::json> out;
    for (const auto &line : lines_of(text))
        out.push_back(nlohmann::json::parse(line));
    return out;
}

// Each test gets a fresh tree under /tmp, holding the daemon's script and pool directories, its
// socket, pid file, log, script output directory and journal. pid is the foreground daemon started
// by start(), or -1.
class Tovad : public ::testing::Test {
protected:
    fs::path root, scripts, pools, sock, pidfile, log, out, journal;
    pid_t pid = -1;
    std::vector<pid_t> children;  // programs a test started beside the daemon

    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so templ must be a writable array.
        char templ[] = "/tmp/tovad-e2e-XXXXXX";
        root = ::mkdtemp(templ);
        scripts = root / "scripts";
        pools = root / "pools";
        out = root / "out";
        fs::create_directories(scripts);
        fs::create_directories(pools);
        fs::create_directories(out);
        // The socket and pid file live under root/run, which the fixture does not create. The
        // busy-client test makes that directory itself because it runs no daemon.
        sock = root / "run" / "tovad.sock";
        pidfile = root / "run" / "tovad.pid";
        log = root / "tovad.log";
        journal = root / "journal" / "journal.db";
    }

    // Children stop first, then the daemon is killed and reaped so no process outlives the test.
    // The tree is kept when the test failed, so its log can be read.
    void TearDown() override
    {
        stop_children();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!HasFailure()) fs::remove_all(root);
    }

    // Tests set these before start(). extra_args go last on the command line, and verbose controls
    // -v, which also decides how start() knows the daemon is ready.
    std::vector<std::string> extra_args;  // appended to the daemon's command line
    bool verbose = true;

    // -v and then -F are both inserted right after the program. With foreground and verbose the
    // line reads TOVAD_PATH -F -v -d scripts ..., ending with --no-kernel-errors and then any
    // extra_args.
    std::vector<std::string> daemon_args(bool foreground)
    {
        // On a machine where udev runs, the test pools' disks would all be missing at start; and
        // the kernel's log holds this boot's I/O errors of other tests' loop devices.
        std::vector<std::string> args = {TOVAD_PATH, "-d", scripts, "-c", pools, "-s", sock,
                                         "-p", pidfile, "-j", journal, "--no-catch-up",
                                         "--no-kernel-errors"};
        if (verbose)
            args.insert(args.begin() + 1, "-v");
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        if (foreground)
            args.insert(args.begin() + 1, "-F");
        return args;
    }

    // Writes a shell script with the given body and makes it executable. The daemon matches
    // scripts by file name.
    void script(const std::string &name, const std::string &body)
    {
        fs::path path = scripts / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

    // Writes a pool file whose vdev tree is a root with one disk leaf. name and devid go in
    // without JSON escaping, so a name with quotes must be passed already escaped, as the metrics
    // test does.
    void pool(const std::string &file, const std::string &name, uint64_t guid,
              const std::string &devid, uint64_t leaf_guid)
    {
        std::ofstream(pools / file)
            << R"({"name":")" << name << R"(","pool_guid":)" << guid
            << R"(,"vdev_tree":{"type":"root","children":[{"type":"disk","guid":)" << leaf_guid
            << R"(,"devid":")" << devid << R"(","path":"/dev/x"}]}})";
    }

    // Starts `tovad -F -v` with its output in `log`, and waits until it serves.
    void start()
    {
        // The child sends standard error (truncating the log) and standard output (appending) to
        // the same log, and exits 126 if either cannot be opened.
        pid = ::fork();
        if (pid == 0) {
            if (!freopen(log.c_str(), "w", stderr) || !freopen(log.c_str(), "a", stdout))
                _exit(126);
            auto args = daemon_args(true);
            exec_args(args);
        }
        // Without -v the ready line is not written: the socket says as much.
        if (verbose)
            ASSERT_TRUE(wait_for("ready: pid")) << slurp(log);
        else
            ASSERT_TRUE(wait_until([&] { return fs::exists(sock); })) << slurp(log);
    }

    // Rereads the whole log on each poll and counts lines containing text. It is true once count
    // lines are there, before wait_until's deadline. A count of 2 waits for a second occurrence,
    // such as the one after a reload.
    bool wait_for(const std::string &text, int count = 1)
    {
        return wait_until([&] {
            int n = 0;
            for (const auto &line : lines_of(slurp(log)))
                n += line.find(text) != std::string::npos;
            return n >= count;
        });
    }

    // Counts at this moment and does not wait. Tests call it only after a wait_for has established
    // the state being checked.
    int count(const std::string &text)
    {
        int n = 0;
        for (const auto &line : lines_of(slurp(log)))
            n += line.find(text) != std::string::npos;
        return n;
    }

    // Runs tova-event against this test's socket, in root.
    Result event(std::vector<std::string> args)
    {
        args.insert(args.begin(), {TOVA_EVENT_PATH, "-s", sock});
        return run(args, root);
    }

    // Sends bytes the client would refuse, straight to the daemon's socket. The whole datagram
    // must go out in one sendto.
    void send_raw(const std::string &datagram)
    {
        int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr *>(&addr), sizeof addr),
                  static_cast<ssize_t>(datagram.size()))
            << std::strerror(errno);
        ::close(fd);
    }

    // Points tovactl at this test's journal and pid file.
    Result tovactl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {TOVACTL_PATH, "-J", journal, "-p", pidfile});
        return run(args, root);
    }

    // Terminates and reaps every program started beside the daemon, then forgets them, so TearDown
    // does not signal them twice.
    void stop_children()
    {
        for (pid_t child : children) {
            ::kill(child, SIGTERM);
            ::waitpid(child, nullptr, 0);
        }
        children.clear();
    }

    // The daemon journals two events: EC_dev_add, which runs all-ok and EC_dev_add-fail (exit
    // 4), and the removal of tank's leaf 9114, which runs disk-ok and opens a fault (event 3,
    // which runs no script); returns once their script runs and counters are in the journal.
    void journal_two_events()
    {
        // Sets up the journal for the tovactl tests: eid 1 is the add, eid 2 the removal of leaf
        // 9114 from pool 4567, and eid 3 the fault event that removal opens.
        script("disk-ok", "exit 0");
        script("EC_dev_add-fail", "exit 4");
        pool("tank.json", "tank", 4567, "ata-QEMU_HARDDISK_QM00001", 9114);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-ONE"}).status, 0);
        ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-QEMU_HARDDISK_QM00001"}).status, 0);
        ASSERT_TRUE(wait_for("Finished \"disk-ok\" eid=2")) << slurp(log);
        ASSERT_TRUE(wait_for("tovad: eid=3 class=fault.fs.tova.opened")) << slurp(log);
        // Counters reach the journal with the batch after the scripts' endings.
        nlohmann::json status;
        // Scripts' endings reach the journal in a later batch, so this polls tovactl status until
        // it parses and counts two exited scripts. The tovactl tests below read exactly that
        // state.
        ASSERT_TRUE(wait_until([&] {
            Result r = tovactl({"--json", "status"});
            status = nlohmann::json::parse(r.out, nullptr, false);
            return r.status == 0 && !status.is_discarded() &&
                   status["last_run"]["counters"]["scripts"]["exited"] == 2;
        })) << status.dump();
    }

    // SIGTERM and reap. The raw wait status is returned, so 0 means the daemon exited with code 0,
    // and pid is reset so TearDown sends no SIGKILL.
    int stop()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
};

TEST_F(Tovad, EventRunsMatchingScriptsAndReachesTheModules)
{
    // Each script records its environment and descriptor 3 under its name
    // (written in: an interpreter is handed the checked file as /dev/fd/4, which is its $0).
    auto record = [&](const std::string &n) {
        // Descriptor 3 holds the event as JSON, read here through /proc.
        return "env > " + out.string() + "/" + n + ".env; cat /proc/self/fd/3 > " + out.string() +
               "/" + n + ".json";
    };
    script("EC_dev_add-record", record("EC_dev_add-record"));
    script("all-record", record("all-record"));
    // Neither of these two scripts may run: EC_dev_remove-never names another class, and allnot
    // shows that "all" alone is not enough to match every event.
    script("EC_dev_remove-never", "touch " + (out / "never").string());
    script("allnot", "touch " + (out / "never").string());
    start();

    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // Only the permission bits are compared. The socket must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the event socket must be owner-only";

    // Payload pairs become upper-cased TOVA_ variables, for example note=a b becomes TOVA_NOTE=a
    // b. dev_size comes through to the JSON as a number, not a string.
    Result r = event({"EC_dev_add", "disk", "devid=ata-ONE", "dev_size=1073741824", "note=a b"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_for("tova_slm_event: class=EC_dev_add subclass=disk")) << slurp(log);
    ASSERT_TRUE(wait_for("Finished \"all-record\" eid=1")) << slurp(log);

    for (const char *name : {"EC_dev_add-record", "all-record"}) {
        auto env = lines_of(slurp(out / (std::string(name) + ".env")));
        std::sort(env.begin(), env.end());
        std::vector<std::string> expected = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TOVA_CLASS=EC_dev_add",
            "TOVA_DEVID=ata-ONE",                 "TOVA_DEV_SIZE=1073741824",
            "TOVA_EID=1",                         "TOVA_NOTE=a b",
            "TOVA_SOURCE=socket",                 "TOVA_SUBCLASS=disk"};
        // The shell adds PWD and the like; every other variable must be ours.
        std::vector<std::string> ours;
        // Only TOVA_, PATH and HOME entries are kept. HOME is missing from expected, so the daemon
        // must not pass it on.
        for (const auto &e : env)
            if (e.rfind("TOVA_", 0) == 0 || e.rfind("PATH=", 0) == 0 || e.rfind("HOME=", 0) == 0)
                ours.push_back(e);
        EXPECT_EQ(ours, expected) << name;

        auto doc = nlohmann::json::parse(slurp(out / (std::string(name) + ".json")));
        EXPECT_EQ(doc["eid"], 1);
        EXPECT_EQ(doc["class"], "EC_dev_add");
        EXPECT_EQ(doc["subclass"], "disk");
        EXPECT_EQ(doc["payload"]["devid"], "ata-ONE");
        EXPECT_EQ(doc["payload"]["dev_size"], 1073741824u);
    }
    EXPECT_FALSE(fs::exists(out / "never"));
    // Each matching script is invoked exactly once for the event.
    EXPECT_EQ(count("Invoking \"EC_dev_add-record\" eid=1"), 1);
    EXPECT_EQ(count("Invoking \"all-record\" eid=1"), 1);

    // A second event gets the next id; a class no module takes still runs the "all" script.
    ASSERT_EQ(event({"sysevent.fs.tova.pool_destroy", "pool_guid=77"}).status, 0);
    // The second event gets eid 2. An absent subclass reaches the script's JSON as an empty
    // string.
    ASSERT_TRUE(wait_for("Finished \"all-record\" eid=2")) << slurp(log);
    ASSERT_TRUE(wait_for("tova-diagnosis: sysevent.fs.tova.pool_destroy pool_guid=77")) << slurp(log);
    EXPECT_EQ(nlohmann::json::parse(slurp(out / "all-record.json"))["subclass"], "");
}

TEST_F(Tovad, DiskRemovalIsMappedToItsPoolAndLeaf)
{
    pool("tank.json", "tank", 4567, "ata-QEMU_HARDDISK_QM00001", 9114);
    start();
    // The first "1 pools loaded" line shows tank.json was read before the removal is sent.
    ASSERT_TRUE(wait_for("1 pools loaded")) << slurp(log);

    // The devid names tank's only leaf. The removal reaches retire and diagnosis as
    // resource.fs.tova.removed, with pool 4567 and leaf 9114, and never reaches the slm module.
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-QEMU_HARDDISK_QM00001"}).status, 0);
    ASSERT_TRUE(wait_for("tova-retire: resource.fs.tova.removed pool_guid=4567 vdev_guid=9114"))
        << slurp(log);
    EXPECT_EQ(count("tova-diagnosis: resource.fs.tova.removed pool_guid=4567 vdev_guid=9114"), 1);
    EXPECT_EQ(count("agent post event: mapping 'EC_dev_remove' to 'resource.fs.tova.removed'"), 1);
    EXPECT_EQ(count("tova_slm_event: class=EC_dev_remove"), 0);

    // A devid that no pool holds is still mapped, with no guids.
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-UNKNOWN"}).status, 0);
    ASSERT_TRUE(wait_for("tova-retire: resource.fs.tova.removed pool_guid=0 vdev_guid=0"))
        << slurp(log);
}

TEST_F(Tovad, SighupPicksUpNewScriptsAndPoolFiles)
{
    pool("tank.json", "tank", 100, "ata-OLD", 101);
    start();
    // The daemon starts with no scripts and tank at guid 100.
    EXPECT_TRUE(wait_for("0 event scripts"));

    script("all-new", "touch " + (out / "new-ran").string());
    // Over the old tank.json, guid 200 and devid ata-NEW. broken.json is written whole and then
    // truncated to invalid JSON. Having no earlier good version, it is skipped rather than kept.
    pool("tank.json", "tank", 200, "ata-NEW", 201);
    pool("broken.json", "x", 1, "y", 2);
    std::ofstream(pools / "broken.json") << "{\"name\": ";
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for("1 event scripts")) << slurp(log);
    // The second "1 pools loaded" is the reload's, because the first was logged at start.
    ASSERT_TRUE(wait_for("1 pools loaded", 2)) << slurp(log);
    EXPECT_EQ(count("pool file " + (pools / "broken.json").string() + " skipped: "), 1)
        << slurp(log);

    // The new devid maps to 200 and 201, so the reload replaced the pool read at start.
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-NEW"}).status, 0);
    ASSERT_TRUE(wait_for("tova-retire: resource.fs.tova.removed pool_guid=200 vdev_guid=201"))
        << slurp(log);
    ASSERT_TRUE(wait_for("Finished \"all-new\"")) << slurp(log);
    EXPECT_TRUE(fs::exists(out / "new-ran"));
}

// Each used to hold the daemon: a FIFO blocked start-up and SIGHUP in open, a link to
// /dev/zero read without end.  Now each is named and skipped, and the good file is taken.
TEST_F(Tovad, PoolFilesThatAreNotRegularAreSkippedAtStartAndReload)
{
    // A FIFO, a link to /dev/zero, and a file of (1 << 20) + 1 = 1048577 bytes. Each must be named
    // and skipped rather than opened or read to the end.
    ASSERT_EQ(::mkfifo((pools / "a.json").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink("/dev/zero", pools / "b.json");
    std::ofstream(pools / "c.json") << std::string((1 << 20) + 1, ' ');
    pool("tank.json", "tank", 100, "ata-OLD", 101);
    start();
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for("1 pools loaded", 2)) << slurp(log);
    auto skipped = [&](const char *file, const std::string &why) {
        return count("pool file " + (pools / file).string() + " skipped: " + why);
    };
    // Two each: one at start and one at the SIGHUP.
    EXPECT_EQ(skipped("a.json", "a FIFO"), 2) << slurp(log);
    EXPECT_EQ(skipped("b.json", "a symbolic link"), 2) << slurp(log);
    EXPECT_EQ(skipped("c.json", "too large"), 2) << slurp(log);
}

// A typo saved before a reload used to drop the pool: the next removal of its disk mapped to
// guid 0 and opened no fault.
TEST_F(Tovad, APoolFileBrokenBeforeAReloadKeepsItsLastGoodVersion)
{
    pool("tank.json", "tank", 4567, "ata-KEPT", 9114);
    start();
    // The rewrite leaves the vdev tree unclosed. The reload must report it invalid and keep the
    // version loaded at start, so ata-KEPT still maps to 4567 and 9114.
    std::ofstream(pools / "tank.json") << R"({"name":"tank","pool_guid":4567,"vdev_tree":{)";
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for("pool file " + (pools / "tank.json").string() + " is invalid: ")) << slurp(log);
    EXPECT_EQ(count("; keeping the version loaded at "), 1) << slurp(log);
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-KEPT"}).status, 0);
    EXPECT_TRUE(wait_for("tova-retire: resource.fs.tova.removed pool_guid=4567 vdev_guid=9114"))
        << slurp(log);
}

TEST_F(Tovad, SigtermStopsInReverseOrderAndRemovesRunFiles)
{
    start();
    ASSERT_TRUE(fs::exists(pidfile));
    ASSERT_TRUE(fs::exists(sock));
    // A clean SIGTERM exits 0 and removes both the pid file and the socket.
    int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(pidfile));
    EXPECT_FALSE(fs::exists(sock));

    auto lines = lines_of(slurp(log));
    // Index of the first log line containing text, or lines.size() when none does. An absent line
    // therefore sorts after every present one.
    auto at = [&](const std::string &text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    auto agents_fini = at("Add Agent: fini");
    ASSERT_LT(agents_fini, static_cast<long>(lines.size())) << slurp(log);
    // The consumer thread ends before the agents' fini, and the agents' fini comes before the
    // daemon's last line.
    EXPECT_LT(at("tova_agent_consumer_thread: exiting"), agents_fini);
    EXPECT_LT(at("Add Agent: fini"), at("tovad: exiting"));
    // The monitor may be refused its netlink socket inside a container; when it ran, it stops first.
    if (at("tovad_disk_event_init") < static_cast<long>(lines.size()))
        EXPECT_LT(at("tovad_disk_event_fini"), agents_fini) << slurp(log);
    else
        EXPECT_LT(at("running without it"), static_cast<long>(lines.size()));
}

TEST_F(Tovad, DetachedStartSingleInstanceAndStartupFailure)
{
    // Without -F the parent returns only once the socket exists.
    Result first = run(daemon_args(false), root);
    ASSERT_EQ(first.status, 0) << first.err;
    // Ready means serving: the parent returned only after the socket existed.
    EXPECT_TRUE(fs::exists(sock));
    pid_t child = 0;
    // The pid file must name the detached daemon, and its command line must mention tovad.
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0) << "the pid file must name the running daemon";
    EXPECT_NE(slurp("/proc/" + std::to_string(child) + "/cmdline").find("tovad"), std::string::npos);

    // A second start fails with exit 1 and names the process holding the lock.
    Result second = run(daemon_args(false), root);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("locked by process " + std::to_string(child)), std::string::npos)
        << second.err;

    ::kill(child, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return ::kill(child, 0) != 0 && !fs::exists(pidfile); }));

    // The child cannot make its socket: the parent reports it and exits 1.
    std::ofstream(root / "file") << "x";
    auto args = daemon_args(false);
    args[std::find(args.begin(), args.end(), sock.string()) - args.begin()] =
        (root / "file" / "tovad.sock").string();
    Result failed = run(args, root);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("ended during start-up"), std::string::npos) << failed.err;
    // The parent reports the child's failure, exits 1, and leaves no pid file.
    EXPECT_FALSE(fs::exists(pidfile)) << "a failed start must not leave its pid file";
}

TEST_F(Tovad, BadDatagramsAreLoggedAndDropped)
{
    start();
    // Six datagrams, each with its own reason: malformed JSON, a non-string class, a negative
    // number, a non-object payload, a 1000-character class, and about 100 KB against the
    // 65536-byte limit.
    send_raw("{\"class\": ");
    send_raw(R"({"class": 42})");
    send_raw(R"({"class":"EC_dev_add","payload":{"dev_size":"x","n":-3}})");
    send_raw(R"({"class":"EC_dev_add","payload":"devid"})");
    send_raw("{\"class\":\"" + std::string(1000, 'c') + "\"}");
    send_raw("{\"class\":\"big\",\"payload\":{\"s\":\"" + std::string(100000, 'x') + "\"}}");
    ASSERT_TRUE(wait_for("tovad: event dropped:", 6)) << slurp(log);
    EXPECT_EQ(count("malformed JSON"), 1);
    EXPECT_EQ(count("class must be a string"), 1);
    EXPECT_EQ(count("'n': negative"), 1);
    EXPECT_EQ(count("payload must be an object"), 1);
    EXPECT_EQ(count("class has 1000 characters"), 1);
    EXPECT_EQ(count("exceeds the limit of 65536 bytes"), 1);

    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-AFTER"}).status, 0);
    ASSERT_TRUE(wait_for("tova_slm_event: class=EC_dev_add subclass=disk")) << slurp(log);
    // The first accepted event still gets eid 1, so dropped datagrams use no event ids.
    EXPECT_EQ(count("tovad: eid=1 class=EC_dev_add"), 1) << "dropped events take no id";
}

// A newline in a member name once forged a second "tovad:" line; a repeated name was taken
// silently, last one winning.
TEST_F(Tovad, LoggedInputIsEscapedAndRepeatedNamesAreRefused)
{
    start();
    send_raw("{\"class\":\"a\",\"payload\":{\"x\\ntovad: eid=99 class=FORGED\\u001b[2J\":1}}");
    // A repeated top-level member is refused as a whole. Neither value wins, so no
    // class=EC_dev_remove appears.
    send_raw(R"({"class":"EC_dev_add","class":"EC_dev_remove","subclass":"disk"})");
    ASSERT_TRUE(wait_for("tovad: event dropped:", 2)) << slurp(log);
    for (const auto &line : lines_of(slurp(log))) {
        EXPECT_FALSE(line.starts_with("tovad: eid=99")) << "forged line: " << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_EQ(count("member name 'x\\ntovad: eid=99 class=FORGED\\x1b[2J' must be"), 1)
        << slurp(log);
    EXPECT_EQ(count("member 'class' appears twice in the event"), 1) << slurp(log);
    EXPECT_EQ(count("class=EC_dev_remove"), 0) << slurp(log);

    // In --json mode the client reads the event from standard input and itself refuses a repeated
    // payload member, exiting 1.
    Result twice = run({TOVA_EVENT_PATH, "-s", sock, "--json"}, root,
                       R"({"class":"EC_dev_add","payload":{"devid":"a","devid":"b"}})");
    EXPECT_EQ(twice.status, 1);
    EXPECT_NE(twice.err.find("member 'devid' appears twice in 'payload'"), std::string::npos)
        << twice.err;
}

// The daemon's socket queue is full (here: nobody reads it): the client gives up after -t.
TEST_F(Tovad, ClientGivesUpOnABusyDaemon)
{
    // No daemon runs here. The test binds the socket path itself and never reads it, filling the
    // queue with nonblocking sends until EAGAIN.
    fs::create_directories(sock.parent_path());
    int server = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    int filler = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    int queued = 0;
    while (::sendto(filler, "{}", 2, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                    sizeof addr) == 2)
        queued++;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    ASSERT_GT(queued, 0);

    // With -t 1 the client gives up after its wait and exits 1, calling the daemon busy.
    Result busy = event({"-t", "1", "EC_dev_add", "disk"});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("the daemon on " + sock.string() + " is busy"), std::string::npos)
        << busy.err;
    // Bad -t values are usage errors (exit 2): negative, not a number, 86401 (one past a day's
    // seconds), and empty.
    for (const char *bad : {"-1", "x", "86401", ""}) {
        Result usage = event({"-t", bad, "EC_dev_add"});
        EXPECT_EQ(usage.status, 2) << bad;
        EXPECT_NE(usage.err.find("whole seconds"), std::string::npos) << usage.err;
    }
    ::close(filler);
    ::close(server);
}

TEST_F(Tovad, ClientReportsItsErrors)
{
    // Before start() nothing has bound the socket.
    Result none = event({"EC_dev_add"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no daemon is listening on " + sock.string()), std::string::npos)
        << none.err;

    start();
    Result usage = event({});
    EXPECT_EQ(usage.status, 2);
    // An argument without = after the class is a usage error (exit 2). The value 2^64 =
    // 18446744073709551616 does not fit in 64 bits and fails with exit 1, as does a 70-character
    // class against the limit of 63.
    Result pair = event({"EC_dev_add", "disk", "noequals", "a=1"});
    EXPECT_EQ(pair.status, 2);
    Result big = event({"EC_dev_add", "n=18446744073709551616"});
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("larger than"), std::string::npos);
    Result bad = event({std::string(70, 'c')});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("at most 63"), std::string::npos) << bad.err;

    // Arrays may hold negative numbers, and the event reaches the slm module with none dropped.
    Result json = run({TOVA_EVENT_PATH, "-s", sock, "--json"}, root,
                      R"({"class":"EC_dev_status","subclass":"dev_dle","payload":{"t":[1,-2]}})");
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_TRUE(wait_for("tova_slm_event: class=EC_dev_status subclass=dev_dle")) << slurp(log);
    EXPECT_EQ(count("event dropped"), 0);
    // Endless input ends in an error after at most an event's worth, not in all of memory.
    Result endless = run({"/bin/sh", "-c",
                          std::string("yes | head -c 100000000 | ") + TOVA_EVENT_PATH + " -s " +
                              sock.string() + " --json"},
                         root);
    EXPECT_EQ(endless.status, 1);
    EXPECT_NE(endless.err.find("standard input holds more than an event can (65536 bytes)"),
              std::string::npos)
        << endless.err;
}

// What systemd sees of a Type=notify service: ready once serving, the count of
// events handled, reloading then ready again around SIGHUP, stopping at the end.
TEST_F(Tovad, ReportsReadinessReloadAndStopToTheServiceManager)
{
    // The test plays the service manager: a datagram socket in the test tree whose path the daemon
    // receives through NOTIFY_SOCKET.
    fs::path manager = root / "notify.sock";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::unique_ptr<int, void (*)(int *)> guard(&fd, [](int *f) { ::close(*f); });
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, manager.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Returns the next datagram, or "(nothing)" when none comes within kDeadline.
    auto next = [&] {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1)
            return std::string("(nothing)");
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    };
    // CLOCK_MONOTONIC in microseconds, for example 12 s and 500 ns gives 12000000. The reload's
    // MONOTONIC_USEC is compared on this scale.
    auto monotonic_us = [] {
        timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    };

    pool("tank.json", "tank", 100, "ata-OLD", 101);
    ::setenv("NOTIFY_SOCKET", manager.c_str(), 1);
    start();
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(next(), "READY=1\nSTATUS=1 pools, 0 scripts, 0 events handled");

    // The count of a burst arrives even when nothing follows it.
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    // The count goes up to 1 even though no further event follows.
    EXPECT_EQ(next(), "STATUS=1 pools, 0 scripts, 1 events handled");

    script("all-new", "true");
    uint64_t before = monotonic_us();
    ::kill(pid, SIGHUP);
    std::string reloading = next();
    uint64_t after = monotonic_us();
    uint64_t stamp = 0;
    ASSERT_EQ(std::sscanf(reloading.c_str(), "RELOADING=1\nMONOTONIC_USEC=%" SCNu64, &stamp), 1)
        << reloading;
    // The stamp must fall between the readings taken before the SIGHUP and after its datagram
    // arrived. The next datagram reports ready with the new script counted.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(next(), "READY=1\nSTATUS=1 pools, 1 scripts, 1 events handled");

    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=stopping");
}

TEST_F(Tovad, RunsOnlyScriptsNoOneElseCouldHaveChanged)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing the unprivileged user needs root to give files away";
    // The attack: a directory others may write, a root-owned script in it, which
    // a user replaces by rename after the daemon has scanned it.
    script("all-c", "touch " + (out / "root-ran").string());
    ::chmod(scripts.c_str(), 0777);
    start();
    ASSERT_TRUE(wait_for(" event scripts in ")) << slurp(log);
    EXPECT_EQ(count("0 event scripts"), 1);
    EXPECT_EQ(count("script directory " + scripts.string() + " is not safe: " + scripts.string() +
                    " is writable by group and others"),
              1)
        << slurp(log);
    script("evil", "touch " + (out / "evil-ran").string());
    // The replacement is given to a non-root owner and renamed over all-c after the scan. Events
    // are still served, and nothing from the directory runs.
    ASSERT_EQ(::chown((scripts / "evil").c_str(), 65534, 65534), 0);
    fs::rename(scripts / "evil", scripts / "all-c");
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    ASSERT_TRUE(wait_for("tova_slm_event: class=EC_dev_add")) << "events are still served";
    EXPECT_FALSE(fs::exists(out / "evil-ran")) << "the user's file ran as root";

    // A safe directory, but the script swapped after the scan: refused until a rescan.
    ::chmod(scripts.c_str(), 0755);
    fs::remove(scripts / "all-c");
    script("all-c", "touch " + (out / "root-ran").string());
    script("all-c~", "touch " + (out / "leftover-ran").string());
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for("1 event scripts")) << slurp(log);
    EXPECT_EQ(count("not scripts, passed over in " + scripts.string() + ": all-c~"), 1);
    script("swap", "touch " + (out / "swap-ran").string());
    // Renaming a new file over all-c after the scan makes the daemon refuse it for eid 2. Only the
    // next SIGHUP's rescan accepts it, so eid 3 runs the swapped body: swap-ran exists, and
    // root-ran and leftover-ran do not.
    fs::rename(scripts / "swap", scripts / "all-c");
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    EXPECT_TRUE(wait_for("Refusing \"all-c\" eid=2: replaced since the script directory was scanned"))
        << slurp(log);
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for("1 event scripts", 2)) << slurp(log);
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    ASSERT_TRUE(wait_for("Finished \"all-c\" eid=3")) << slurp(log);

    EXPECT_FALSE(fs::exists(out / "root-ran"));
    EXPECT_FALSE(fs::exists(out / "leftover-ran"));
    EXPECT_TRUE(fs::exists(out / "swap-ran"));
}

TEST_F(Tovad, StopStartsNoScriptAndSaysWhatWasLeft)
{
    // all-a runs for 2 s on every event, and all-b would mark each event it runs for.
    script("all-a", "sleep 2");
    script("all-b", "touch " + (out / "b-ran").string());
    start();
    // Sent from here, quickly, so that all eight are queued while the first one's script runs.
    for (int i = 0; i < 8; i++)
        send_raw(R"({"class":"EC_dev_add","subclass":"disk"})");
    ASSERT_TRUE(wait_for("Invoking \"all-a\" eid=1")) << slurp(log);
    auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    // Reaped by polling with WNOHANG for up to 20 s, so a hung daemon fails the test instead of
    // blocking it.
    ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
    auto took = std::chrono::steady_clock::now() - signalled;
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Generous: the running script's remaining time and a second to spare.
    EXPECT_LT(took, 11s);
    // The running script is let finish; nothing after it starts.
    EXPECT_EQ(count("Finished \"all-a\" eid=1"), 1) << slurp(log);
    // Only eid 1's all-a was ever invoked. all-b for eid 1 is not started, and the seven other
    // queued events are journaled and reach the agents but are named as left without their
    // scripts.
    EXPECT_EQ(count("Invoking"), 1) << slurp(log);
    EXPECT_EQ(count("Not starting \"all-b\" eid=1: the daemon is stopping"), 1) << slurp(log);
    // The other seven reached the agents and the journal; only their scripts are left undone.
    EXPECT_EQ(count("tovad: 7 events class=EC_dev_add subclass=disk not run through the scripts: "
                    "the daemon is stopping"),
              1)
        << slurp(log);
    EXPECT_FALSE(fs::exists(out / "b-ran"));
}

TEST_F(Tovad, ClosedStandardErrorDoesNotKillIt)
{
    // tovad -F -v 2>&1 | head -1, with head gone before the first line.
    pid = ::fork();
    // The child's standard output and error both go into a pipe whose read end is already closed,
    // so every write the daemon makes fails. It must go on serving and still exit 0.
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0)
            _exit(126);
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        auto args = daemon_args(true);
        exec_args(args);
    }
    // Stops waiting when the socket appears or when the daemon has already ended.
    ASSERT_TRUE(wait_until([&] { return fs::exists(sock) || ::waitpid(pid, nullptr, WNOHANG) != 0; }));
    ASSERT_TRUE(fs::exists(sock)) << "the daemon died before it served";
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(pidfile));
    EXPECT_FALSE(fs::exists(sock));
}

// Scans /proc for a process in state Z whose parent is parent. The fields are read after the last
// ')' because the command name in stat may itself hold spaces or parentheses. Entries without a
// stat file are skipped.
bool has_zombie_child(pid_t parent)
{
    std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), ::closedir);
    while (const dirent *e = ::readdir(proc.get())) {
        std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
            state == 'Z')
            return true;
    }
    return false;
}

TEST_F(Tovad, HungScriptIsKilledAndReaped)
{
    // exec makes sleep the script's own process, so the kill for a hung script reaches it. The log
    // must show signal 9, and no zombie may be left under the daemon.
    script("all-hang", "exec sleep 60");
    start();
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    ASSERT_TRUE(wait_for("Killing hung \"all-hang\"")) << slurp(log);
    ASSERT_TRUE(wait_for("(signal 9/Killed)")) << slurp(log);
    EXPECT_FALSE(has_zombie_child(pid));
    // The daemon goes on serving after the kill.
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    EXPECT_TRUE(wait_for("tova_slm_event: class=EC_dev_add", 2)) << slurp(log);
}


TEST_F(Tovad, AScriptThatHangsHoldsUpOnlyItsOwnDevice)
{
    // Device "stuck" waits until the test lets it go; any other device's script just ends.
    script("all-s", "[ \"$TOVA_DEVID\" = stuck ] && while [ ! -e " + (out / "go").string() +
                        " ]; do sleep 0.01; done; exit 0");
    start();
    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=stuck"}).status, 0);
    ASSERT_TRUE(wait_for("Invoking \"all-s\" eid=1")) << slurp(log);
    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=other"}).status, 0);
    ASSERT_EQ(event({"EC_dev_status", "disk", "devid=stuck"}).status, 0);
    // eid 2, for another device, finishes while eid 1 still runs. eid 3, for the stuck device, is
    // not even invoked until eid 1 is let go.
    EXPECT_TRUE(wait_for("Finished \"all-s\" eid=2")) << slurp(log);
    EXPECT_EQ(count("Finished \"all-s\" eid=1"), 0) << slurp(log);
    EXPECT_EQ(count("Invoking \"all-s\" eid=3"), 0) << "the stuck device's next event waits";
    std::ofstream(out / "go") << "";
    EXPECT_TRUE(wait_for("Finished \"all-s\" eid=3")) << slurp(log);
}

// tovactl on what the running daemon journaled: two events, one with a failing script and one
// removing tank's leaf 9114.

TEST_F(Tovad, TovactlStatusShowsTheRunningDaemonAndItsCounters)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    nlohmann::json status = nlohmann::json::parse(tovactl({"--json", "status"}).out);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["pid"], pid);
    EXPECT_EQ(status["last_run"]["current"], true);
    EXPECT_EQ(status["last_run"]["pools"][0]["name"], "tank");
    EXPECT_EQ(status["last_run"]["pools"][0]["leaves"], 1);
    // Scripts are listed as shown: "EC_dev_add-fail" before "disk-ok".
    EXPECT_EQ(status["last_run"]["scripts"], nlohmann::json::array({"EC_dev_add-fail", "disk-ok"}));
    // Two events came from the socket and one, eid 3, from the fault.
    EXPECT_EQ(status["last_run"]["counters"]["events"]["socket"], 2);
    EXPECT_EQ(status["last_run"]["counters"]["events"]["fault"], 1);
    EXPECT_EQ(status["last_run"]["counters"]["scripts"]["exited"], 2);
    EXPECT_EQ(status["last_run"]["counters"]["scripts"]["failed"], 1);
}

TEST_F(Tovad, TovactlStatusAfterTheDaemonStoppedSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    ASSERT_EQ(stop(), 0);
    Result after = tovactl({"status"});
    // Exit 3 with "not running" when the journal's last run has stopped.
    EXPECT_EQ(after.status, 3) << after.err;
    EXPECT_NE(after.out.find("tovad: not running"), std::string::npos) << after.out;
    EXPECT_NE(after.out.find(", stopped "), std::string::npos) << after.out;
}

TEST_F(Tovad, TovactlEventsListsEachEventWithItsScriptFailures)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    Result events = tovactl({"events", "--json"});
    ASSERT_EQ(events.status, 0) << events.err;
    auto rows = json_lines(events.out);
    // Three rows: the two socket events and the fault event eid 3 they caused.
    ASSERT_EQ(rows.size(), 3u) << events.out;
    EXPECT_EQ(rows[0]["eid"], 1);
    EXPECT_EQ(rows[0]["source"], "socket");
    EXPECT_EQ(rows[0]["payload"]["devid"], "ata-ONE");
    EXPECT_EQ(rows[0]["script_failures"], 1);
    EXPECT_EQ(rows[1]["class"], "EC_dev_remove");
    EXPECT_EQ(rows[2]["class"], "fault.fs.tova.opened");
    EXPECT_EQ(rows[2]["source"], "fault");
}

TEST_F(Tovad, TovactlScriptsFailedListsOnlyTheFailedRun)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    // Only EC_dev_add-fail's run is listed, with its exit code 4.
    Result failed = tovactl({"scripts", "--failed", "--json"});
    ASSERT_EQ(failed.status, 0) << failed.err;
    auto failures = json_lines(failed.out);
    ASSERT_EQ(failures.size(), 1u) << failed.out;
    EXPECT_EQ(failures[0]["script"], "EC_dev_add-fail");
    EXPECT_EQ(failures[0]["code"], 4);
}

TEST_F(Tovad, TovactlShowGivesTheRemovalsRouteAndScriptRun)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    // Event 2 is the removal. Its route goes to diagnosis and retire as resource.fs.tova.removed
    // for leaf 9114, and it ran disk-ok once.
    Result show = tovactl({"show", "2", "--json"});
    ASSERT_EQ(show.status, 0) << show.err;
    auto shown = nlohmann::json::parse(show.out);
    EXPECT_EQ(shown["route"]["targets"], "diagnosis,retire");
    EXPECT_EQ(shown["route"]["class"], "resource.fs.tova.removed");
    EXPECT_EQ(shown["route"]["vdev_guid"], 9114);
    ASSERT_EQ(shown["scripts"].size(), 1u);
    EXPECT_EQ(shown["scripts"][0]["script"], "disk-ok");
    EXPECT_GT(shown["scripts"][0]["pid"], 0);
}

// With -n 1 a follower lists the newest event, then each event journaled after it started.
TEST_F(Tovad, TovactlFollowerSeesTheNewestEventThenOnlyNewOnes)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    fs::path followed = root / "follow.out";
    // With -n 1 the follower first prints eid 3, the newest, then eid 4 once it is sent. Lines of
    // other types are not counted, leaving exactly two events.
    children.push_back(tova_test::spawn(
        {TOVACTL_PATH, "-J", journal, "events", "-f", "--json", "-n", "1"}, followed,
        root / "follow.err"));
    ASSERT_TRUE(wait_until([&] { return slurp(followed).find("\"eid\":3") != std::string::npos; }))
        << slurp(root / "follow.err");
    ASSERT_EQ(event({"EC_dev_status", "dev_dle", "devid=ata-ONE"}).status, 0);
    EXPECT_TRUE(wait_until([&] { return slurp(followed).find("\"eid\":4") != std::string::npos; }))
        << slurp(followed);
    stop_children();
    int followed_events = 0;
    for (const auto &line : lines_of(slurp(followed))) {
        auto value = nlohmann::json::parse(line, nullptr, false);
        followed_events += !value.is_discarded() && value["type"] == "event";
    }
    EXPECT_EQ(followed_events, 2) << slurp(followed);
}

// The removal of a pool leaf leaves a fault, retired; the device's return closes it.
TEST_F(Tovad, TovactlFaultsShowsARemovalsFaultUntilTheDeviceReturns)
{
    // The removal's fault shows as retired. When the device comes back it closes as "resolved:
    // device returned" and leaves the open list, though --all still shows it.
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    std::vector<nlohmann::json> open;
    ASSERT_TRUE(wait_until([&] {
        open = json_lines(tovactl({"faults", "--json"}).out);
        return open.size() == 1;
    }));
    EXPECT_EQ(open[0]["pool"], "tank");
    EXPECT_EQ(open[0]["vdev_guid"], 9114);
    EXPECT_EQ(open[0]["state"], "retired");
    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-QEMU_HARDDISK_QM00001"}).status, 0);
    ASSERT_TRUE(wait_for("disk ata-QEMU_HARDDISK_QM00001 (/dev/x, vdev 9114) returned")) << slurp(log);
    ASSERT_TRUE(wait_until(
        [&] { return tovactl({"faults"}).out.find("retired") == std::string::npos; }));
    auto closed = json_lines(tovactl({"faults", "--all", "--json"}).out);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["closed_how"], "resolved: device returned");
}

// The administrator closes a fault by its vdev guid, once, through the daemon, which keeps the
// fault state and says so with a fault event.
TEST_F(Tovad, TovactlRepairAsksTheRunningDaemonWhichSendsTheClosedEvent)
{
    ASSERT_NO_FATAL_FAILURE(journal_two_events());
    ASSERT_TRUE(wait_until(
        [&] { return tovactl({"faults"}).out.find("retired") != std::string::npos; }));
    // The first repair closes one fault through the daemon, which journals a fault.fs.tova.closed
    // event for 9114. A second repair finds nothing to close and exits 1.
    Result repair = tovactl({"repair", "9114", "-s", sock});
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_NE(repair.out.find("by the daemon"), std::string::npos) << repair.out;
    EXPECT_EQ(count("repair of 9114 asked: 1 faults closed"), 1) << slurp(log);
    auto closed = json_lines(tovactl({"events", "--class", "fault.fs.tova.closed", "--json"}).out);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["payload"]["vdev_guid"], 9114);
    EXPECT_EQ(tovactl({"repair", "9114", "-s", sock}).status, 1) << "nothing is left to repair";
    EXPECT_EQ(json_lines(tovactl({"faults", "--json"}).out).size(), 0u);
}

// What a removal would do, from the daemon's directories, with no daemon and no journal.
TEST_F(Tovad, TovactlExplainsARemovalWithoutTheDaemon)
{
    // No daemon is started: explain reads the directories itself. Only all-ok matches, and the
    // removal maps to tank's leaf 9114 with the agents diagnosis and retire.
    script("all-ok", "exit 0");
    script("EC_dev_add-fail", "exit 4");
    pool("tank.json", "tank", 4567, "ata-QEMU_HARDDISK_QM00001", 9114);
    Result explain = tovactl({"--json", "explain", "-d", scripts, "-c", pools, "EC_dev_remove",
                              "disk", "devid=ata-QEMU_HARDDISK_QM00001"});
    ASSERT_EQ(explain.status, 0) << explain.err;
    auto why = nlohmann::json::parse(explain.out);
    EXPECT_EQ(why["scripts"], nlohmann::json::array({"all-ok"}));
    EXPECT_EQ(why["agents"], "diagnosis,retire");
    EXPECT_EQ(why["pool"], "tank");
    EXPECT_EQ(why["vdev_guid"], 9114);
}

// promtool from Debian's prometheus package, found on PATH; empty when there is none.
std::string find_promtool()
{
    // Splits PATH on ':' and returns the first executable promtool. Empty directories in PATH are
    // passed over.
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((dir + "/promtool").c_str(), X_OK) == 0)
            return dir + "/promtool";
    return "";
}

// The value of one sample line ("NAME{LABELS} VALUE"), or "" when there is no such line.
std::string sample(const std::string &exposition, const std::string &series)
{
    // Matches only a line starting with the series and a space. For example, "tova_up 1" gives
    // "1".
    for (const auto &line : lines_of(exposition))
        if (line.rfind(series + " ", 0) == 0)
            return line.substr(series.size() + 1);
    return "";
}

TEST_F(Tovad, MetricsPassPromtoolLiveStoppedAndWithoutJournal)
{
    std::string promtool = find_promtool();
    if (promtool.empty())
        GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
    script("disk-ok", "exit 0");
    script("EC_dev_add-fail", "exit 4");
    // The pool's name, tank"\ once read, must be escaped in a label.
    pool("tank.json", R"(tank\"\\)", 4567, "ata-QEMU_HARDDISK_QM00001", 9114);
    start();
    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-ONE"}).status, 0);
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-QEMU_HARDDISK_QM00001"}).status, 0);
    Result m;
    // Polls until both scripts' runs and the open fault are counted, then has promtool check the
    // whole exposition.
    ASSERT_TRUE(wait_until([&] {
        m = tovactl({"metrics"});
        return sample(m.out, R"(tova_script_runs_total{outcome="ok"})") == "2" &&
               sample(m.out, R"(tova_open_faults{pool="tank\"\\"})") == "1";
    })) << m.out << m.err;
    EXPECT_EQ(m.status, 0) << m.err;
    Result check = run({promtool, "check", "metrics"}, root, m.out);
    EXPECT_EQ(check.status, 0) << check.out << check.err << m.out;
    EXPECT_EQ(sample(m.out, "tova_up"), "1");
    EXPECT_EQ(sample(m.out, R"(tova_events_total{source="socket"})"), "2");
    EXPECT_EQ(sample(m.out, R"(tova_script_runs_total{outcome="failed"})"), "1");
    EXPECT_NE(sample(m.out, "tova_journal_size_bytes"), "0");

    // A stopped daemon reads as down, with what the journal kept; the fault stays open.
    ASSERT_EQ(stop(), 0);
    m = tovactl({"metrics"});
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(sample(m.out, "tova_up"), "0");
    EXPECT_EQ(sample(m.out, "tova_disk_monitor_up"), "0");
    EXPECT_EQ(sample(m.out, R"(tova_open_faults{pool="tank\"\\"})"), "1");

    // Without the journal: an error, and still a whole exposition that says so, last.
    journal = root / "nowhere.db";
    m = tovactl({"metrics"});
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("nowhere.db"), std::string::npos) << m.err;
    ASSERT_FALSE(lines_of(m.out).empty());
    EXPECT_EQ(lines_of(m.out).back(), "tova_journal_readable 0");
    EXPECT_EQ(run({promtool, "check", "metrics"}, root, m.out).status, 0) << m.out;
}

TEST_F(Tovad, KillNineMidBurstLeavesAWholeJournal)
{
    script("all-slow", "sleep 0.01");
    start();
    // 100 events, each running a 10 ms script. SIGKILL comes once the twentieth has started.
    for (int i = 0; i < 100; i++)
        send_raw(R"({"class":"EC_dev_add","subclass":"disk","payload":{"n":)" + std::to_string(i) +
                 "}}");
    ASSERT_TRUE(wait_for("Invoking \"all-slow\" eid=20")) << slurp(log);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;

    // Every event whose script had started is on file, and the file is whole.
    int started = 0;
    for (const auto &line : lines_of(slurp(log)))
        started += line.find("Invoking \"all-slow\"") != std::string::npos;
    ASSERT_GE(started, 20);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(journal.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto scalar = [&](const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        std::string value;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    };
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    // Every event whose script was seen starting must have its row in the journal, and the
    // database must pass its integrity check.
    EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE eid <= " + std::to_string(started)),
              std::to_string(started));
    // The killed run is the only run in this journal, and it has no stop time.
    EXPECT_EQ(scalar("SELECT count(*) FROM runs WHERE stopped_us IS NULL"), "1");
    sqlite3_close(db);
}

TEST_F(Tovad, UnwritableJournalIsReportedAndEventsStillServed)
{
    // A path under /proc, where the journal cannot be created. The daemon names it once, keeps
    // serving events, and tovactl reports it cannot open it.
    journal = "/proc/self/tova/journal.db";
    start();
    ASSERT_TRUE(wait_for("running without a journal")) << slurp(log);
    EXPECT_EQ(count(journal.string()), 1) << slurp(log);
    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-ONE"}).status, 0);
    EXPECT_TRUE(wait_for("tova_slm_event: class=EC_dev_add subclass=disk")) << slurp(log);
    Result r = tovactl({"events"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open journal " + journal.string()), std::string::npos) << r.err;
}

}  // namespace

// ---- Alerts: a lost pool disk reaches the scripts, and the log, once ----

class Alerts : public Tovad {
protected:
    void SetUp() override
    {
        // fault-record writes each event's sorted TOVA_ variables to out/fault.<eid> and appends
        // the eid to out/runs. The pool is one mirror of leaf 11 (ata-A, /dev/sda) and leaf 12
        // (ata-B, /dev/sdb).
        Tovad::SetUp();
        // Each fault event's variables, one file per event id.
        script("fault-record", "env | grep ^TOVA_ | sort > " + (out / "fault.").string() +
                                   "$TOVA_EID; echo $TOVA_EID >> " + (out / "runs").string());
        std::ofstream(pools / "tank.json")
            << R"({"name":"tank","pool_guid":4567,"vdev_tree":{"type":"root","children":[)"
               R"({"type":"mirror","children":[{"type":"disk","guid":11,"devid":"ata-A",)"
               R"("path":"/dev/sda"},{"type":"disk","guid":12,"devid":"ata-B","path":"/dev/sdb"}]}]}})";
    }

    // The variables of the n-th fault event whose scripts ran.
    std::map<std::string, std::string> run(size_t n)
    {
        // n counts from 0 in the order the runs were recorded. A run that has not happened yet
        // gives an empty map.
        std::vector<std::string> eids = lines_of(slurp(out / "runs"));
        std::map<std::string, std::string> vars;
        if (n >= eids.size())
            return vars;
        for (const auto &line : lines_of(slurp(out / ("fault." + eids[n])))) {
            auto eq = line.find('=');
            vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return vars;
    }

    size_t runs() { return lines_of(slurp(out / "runs")).size(); }
};

TEST_F(Alerts, ALegRemovedDegradesTheMirrorAndIsSaidAtWarning)
{
    // Without -v, start() waits for the socket. The warning line below must still reach the log.
    verbose = false;
    start();
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-A"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 1; })) << slurp(log);
    auto vars = run(0);
    EXPECT_EQ(vars["TOVA_CLASS"], "fault.fs.tova.opened");
    EXPECT_EQ(vars["TOVA_SOURCE"], "fault");
    EXPECT_EQ(vars["TOVA_POOL"], "tank");
    EXPECT_EQ(vars["TOVA_POOL_GUID"], "4567");
    EXPECT_EQ(vars["TOVA_VDEV_GUID"], "11");
    EXPECT_EQ(vars["TOVA_POOL_STATE"], "DEGRADED");
    EXPECT_EQ(vars["TOVA_PREVIOUS_POOL_STATE"], "ONLINE");
    EXPECT_EQ(vars["TOVA_FAULT_STATE"], "open");
    EXPECT_EQ(vars["TOVA_FAULT_REASON"], "removed");
    EXPECT_EQ(vars["TOVA_FAULT_COUNT"], "1");
    EXPECT_EQ(vars["TOVA_DEVID"], "ata-A");
    // Without -v only warnings reach standard error: this one does, in words.
    EXPECT_EQ(count("tovad: pool tank is DEGRADED: disk ata-A (/dev/sda, vdev 11) was removed"), 1)
        << slurp(log);
}

TEST_F(Alerts, BothLegsFaultThePoolAndTheirReturnBringsItBack)
{
    // With holddown 0, every change runs the scripts. Removing A makes the pool DEGRADED and
    // removing B makes it FAULTED. A's return leaves it DEGRADED and B's return makes it ONLINE,
    // whose fault event closes with "device returned".
    extra_args = {"--alert-holddown=0"};  // each change runs the scripts
    start();
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-A"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 1; })) << slurp(log);
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-B"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 2; })) << slurp(log);
    EXPECT_EQ(run(1)["TOVA_POOL_STATE"], "FAULTED");
    EXPECT_EQ(run(1)["TOVA_PREVIOUS_POOL_STATE"], "DEGRADED");
    EXPECT_EQ(count("tovad: pool tank is FAULTED: disk ata-B (/dev/sdb, vdev 12) was removed"), 1);

    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-A"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 3; })) << slurp(log);
    ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-B"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 4; })) << slurp(log);
    auto back = run(3);
    EXPECT_EQ(back["TOVA_CLASS"], "fault.fs.tova.closed");
    EXPECT_EQ(back["TOVA_FAULT_STATE"], "closed");
    EXPECT_EQ(back["TOVA_FAULT_REASON"], "device returned");
    EXPECT_EQ(back["TOVA_POOL_STATE"], "ONLINE");
    EXPECT_EQ(back["TOVA_PREVIOUS_POOL_STATE"], "DEGRADED");
    EXPECT_EQ(count("tovad: pool tank is ONLINE: disk ata-B (/dev/sdb, vdev 12) returned"), 1);
}

TEST_F(Alerts, AFlappingDiskRunsItsScriptsOnceAWindowSayingHowManyWereHeld)
{
    // Ten cycles of removal and return are 20 changes inside the 3 s window. Only the first
    // opening runs. After cycle i, 2i+1 "changes within 3 s" lines exist, for example cycle 0 has
    // 1 and cycle 1 has 3, and when the window ends one run reports the other 19 as held.
    extra_args = {"--alert-holddown=3"};
    start();
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-A"}).status, 0);
        ASSERT_TRUE(wait_for("tova-retire: resource.fs.tova.removed", i + 1)) << slurp(log);
        ASSERT_EQ(event({"EC_dev_add", "disk", "devid=ata-A"}).status, 0);
        ASSERT_TRUE(wait_for("changes within 3 s", 2 * i + 1)) << slurp(log);
    }
    // Within the window only the first opening ran; the nineteen changes after it were held.
    EXPECT_EQ(runs(), 1u) << slurp(log);
    ASSERT_TRUE(wait_until([&] { return runs() == 2; }, 10s)) << slurp(log);
    auto flushed = run(1);
    EXPECT_EQ(flushed["TOVA_HELD"], "19");
    EXPECT_EQ(flushed["TOVA_FAULT_STATE"], "closed");
    EXPECT_EQ(flushed["TOVA_POOL_STATE"], "ONLINE");
    EXPECT_EQ(stop(), 0);
    // The held runs are on file as such, one per fault event held.
    nlohmann::json counters = nlohmann::json::parse(
        nlohmann::json::parse(tovactl({"status", "--json"}).out)["last_run"]["counters"].dump());
    // The held changes are counted in the journal, in tovactl status and in the metrics.
    EXPECT_EQ(counters["scripts"]["held"], 19) << counters.dump();
    EXPECT_NE(tovactl({"status"}).out.find("held 19"), std::string::npos);
    EXPECT_NE(tovactl({"metrics"}).out.find("tova_script_runs_total{outcome=\"held\"} 19"),
              std::string::npos);
}

// tovactl finds the daemon through the paths its run recorded, and the test alert runs the
// fault scripts with TOVA_FAULT_STATE=test.
TEST_F(Alerts, TestAlertGoesThroughTheDaemonsScripts)
{
    start();
    // Written as tova_test::run because Alerts::run hides that name in this class. tovactl finds
    // the daemon from paths recorded in the journal, with no -s given.
    Result alert = tova_test::run({TOVACTL_PATH, "-J", journal, "test-alert", "tank"}, root);
    ASSERT_EQ(alert.status, 0) << alert.out << alert.err << slurp(log);
    EXPECT_NE(alert.out.find("(pool tank)"), std::string::npos) << alert.out;
    EXPECT_NE(alert.out.find("fault-record"), std::string::npos) << alert.out;
    ASSERT_EQ(runs(), 1u);
    auto vars = run(0);
    EXPECT_EQ(vars["TOVA_CLASS"], "fault.fs.tova.test");
    EXPECT_EQ(vars["TOVA_FAULT_STATE"], "test");
    EXPECT_EQ(vars["TOVA_POOL"], "tank");
    EXPECT_EQ(vars["TOVA_POOL_STATE"], "ONLINE");
}

// The states of `tovactl pools` are the daemon's: a mirror leg removed degrades the mirror and
// the pool, and the leg shows the fault behind it.
TEST_F(Alerts, PoolsShowTheStateOfEachVdev)
{
    start();
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-A"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 1; })) << slurp(log);
    std::vector<nlohmann::json> pools;
    ASSERT_TRUE(wait_until([&] {
        pools = json_lines(tovactl({"pools", "--json"}).out);
        return pools.size() == 1 && pools[0]["state"] == "DEGRADED";
    })) << tovactl({"pools"}).out;
    const auto &vdevs = pools[0]["vdevs"];
    // The vdevs are listed in tree order: root, mirror, leg A, leg B. Only leg A is faulted, and
    // it carries the removal behind it.
    ASSERT_EQ(vdevs.size(), 4u) << pools[0].dump();
    EXPECT_EQ(vdevs[1]["type"], "mirror");
    EXPECT_EQ(vdevs[1]["state"], "DEGRADED");
    EXPECT_EQ(vdevs[2]["devid"], "ata-A");
    EXPECT_EQ(vdevs[2]["state"], "FAULTED");
    EXPECT_EQ(vdevs[2]["fault"]["class"], "resource.fs.tova.removed");
    EXPECT_EQ(vdevs[3]["state"], "ONLINE");
    EXPECT_EQ(pools[0]["vdevs_faulted"], 1);
}

// A reload that makes a pool worse without any fault opening says so with a pool event, not
// with a fault of a disk.
TEST_F(Alerts, AReloadThatChangesAPoolsStateSendsAPoolEvent)
{
    extra_args = {"--alert-holddown=0"};
    start();
    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-A"}).status, 0);
    ASSERT_TRUE(wait_until([&] { return runs() == 1; })) << slurp(log);
    // The mirror is gone: ata-A now stands alone under the root, and its fault fails the pool.
    std::ofstream(pools / "tank.json")
        << R"({"name":"tank","pool_guid":4567,"vdev_tree":{"type":"root","children":[)"
           R"({"type":"disk","guid":11,"devid":"ata-A","path":"/dev/sda"}]}})";
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return runs() == 2; })) << slurp(log);
    auto vars = run(1);
    EXPECT_EQ(vars["TOVA_CLASS"], "fault.fs.tova.pool");
    EXPECT_EQ(vars["TOVA_FAULT_STATE"], "open");
    EXPECT_EQ(vars["TOVA_POOL_STATE"], "FAULTED");
    EXPECT_EQ(vars["TOVA_PREVIOUS_POOL_STATE"], "DEGRADED");
    EXPECT_EQ(vars.count("TOVA_DEVID"), 0u);
    EXPECT_EQ(count("tovad: pool tank is FAULTED (was DEGRADED)"), 1) << slurp(log);
}
