// e2e_test.cpp: the real tovad, driven with tova-event and raw datagrams on temporary directories.
//
// Waits are bounded by a generous deadline so that a broken daemon fails the
// test instead of hanging it; no test asserts how long anything took.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 30s;

bool wait_until(const std::function<bool()> &done, std::chrono::seconds limit = kDeadline)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

std::string slurp(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Runs a program to its end; returns its exit status and what it wrote to stderr.
struct Result {
    int status = -1;
    std::string err;
};

Result run(std::vector<std::string> args, const fs::path &scratch, const std::string &input = "")
{
    fs::path err = scratch / "run.err", in = scratch / "run.in";
    std::ofstream(in) << input;
    pid_t pid = ::fork();
    if (pid == 0) {
        freopen(in.c_str(), "r", stdin);
        freopen(err.c_str(), "w", stderr);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(err)};
}

class Tovad : public ::testing::Test {
protected:
    fs::path root, scripts, pools, sock, pidfile, log, out;
    pid_t pid = -1;

    void SetUp() override
    {
        char templ[] = "/tmp/tovad-e2e-XXXXXX";
        root = ::mkdtemp(templ);
        scripts = root / "scripts";
        pools = root / "pools";
        out = root / "out";
        fs::create_directories(scripts);
        fs::create_directories(pools);
        fs::create_directories(out);
        sock = root / "run" / "tovad.sock";
        pidfile = root / "run" / "tovad.pid";
        log = root / "tovad.log";
    }

    void TearDown() override
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!HasFailure()) fs::remove_all(root);
    }

    std::vector<std::string> daemon_args(bool foreground)
    {
        std::vector<std::string> args = {TOVAD_PATH, "-v", "-d", scripts, "-c", pools, "-s", sock,
                                         "-p", pidfile};
        if (foreground)
            args.insert(args.begin() + 1, "-F");
        return args;
    }

    void script(const std::string &name, const std::string &body)
    {
        fs::path path = scripts / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }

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
        pid = ::fork();
        if (pid == 0) {
            freopen(log.c_str(), "w", stderr);
            freopen(log.c_str(), "a", stdout);
            auto args = daemon_args(true);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_TRUE(wait_for("ready: pid")) << slurp(log);
    }

    bool wait_for(const std::string &text, int count = 1)
    {
        return wait_until([&] {
            int n = 0;
            for (const auto &line : lines_of(slurp(log)))
                n += line.find(text) != std::string::npos;
            return n >= count;
        });
    }

    int count(const std::string &text)
    {
        int n = 0;
        for (const auto &line : lines_of(slurp(log)))
            n += line.find(text) != std::string::npos;
        return n;
    }

    Result event(std::vector<std::string> args)
    {
        args.insert(args.begin(), {TOVA_EVENT_PATH, "-s", sock});
        return run(args, root);
    }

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
        return "env > " + out.string() + "/" + n + ".env; cat /proc/self/fd/3 > " + out.string() +
               "/" + n + ".json";
    };
    script("EC_dev_add-record", record("EC_dev_add-record"));
    script("all-record", record("all-record"));
    script("EC_dev_remove-never", "touch " + (out / "never").string());
    script("allnot", "touch " + (out / "never").string());
    start();

    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the event socket must be owner-only";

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
            "TOVA_SUBCLASS=disk"};
        // The shell adds PWD and the like; every other variable must be ours.
        std::vector<std::string> ours;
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
    EXPECT_EQ(count("Invoking \"EC_dev_add-record\" eid=1"), 1);
    EXPECT_EQ(count("Invoking \"all-record\" eid=1"), 1);

    // A second event gets the next id; a class no module takes still runs the "all" script.
    ASSERT_EQ(event({"sysevent.fs.tova.pool_destroy", "pool_guid=77"}).status, 0);
    ASSERT_TRUE(wait_for("Finished \"all-record\" eid=2")) << slurp(log);
    ASSERT_TRUE(wait_for("tova-diagnosis: sysevent.fs.tova.pool_destroy pool_guid=77")) << slurp(log);
    EXPECT_EQ(nlohmann::json::parse(slurp(out / "all-record.json"))["subclass"], "");
}

TEST_F(Tovad, DiskRemovalIsMappedToItsPoolAndLeaf)
{
    pool("tank.json", "tank", 4567, "ata-QEMU_HARDDISK_QM00001", 9114);
    start();
    ASSERT_TRUE(wait_for("1 pools loaded")) << slurp(log);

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
    EXPECT_TRUE(wait_for("0 event scripts"));

    script("all-new", "touch " + (out / "new-ran").string());
    pool("tank.json", "tank", 200, "ata-NEW", 201);
    pool("broken.json", "x", 1, "y", 2);
    std::ofstream(pools / "broken.json") << "{\"name\": ";
    ::kill(pid, SIGHUP);
    ASSERT_TRUE(wait_for("1 event scripts")) << slurp(log);
    ASSERT_TRUE(wait_for("1 pools loaded", 2)) << slurp(log);
    EXPECT_EQ(count("pool file " + (pools / "broken.json").string() + " skipped: "), 1)
        << slurp(log);

    ASSERT_EQ(event({"EC_dev_remove", "disk", "devid=ata-NEW"}).status, 0);
    ASSERT_TRUE(wait_for("tova-retire: resource.fs.tova.removed pool_guid=200 vdev_guid=201"))
        << slurp(log);
    EXPECT_TRUE(fs::exists(out / "new-ran"));
}

TEST_F(Tovad, SigtermStopsInReverseOrderAndRemovesRunFiles)
{
    start();
    ASSERT_TRUE(fs::exists(pidfile));
    ASSERT_TRUE(fs::exists(sock));
    int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(pidfile));
    EXPECT_FALSE(fs::exists(sock));

    auto lines = lines_of(slurp(log));
    auto at = [&](const std::string &text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    auto agents_fini = at("Add Agent: fini");
    ASSERT_LT(agents_fini, static_cast<long>(lines.size())) << slurp(log);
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
    Result first = run(daemon_args(false), root);
    ASSERT_EQ(first.status, 0) << first.err;
    // Ready means serving: the parent returned only after the socket existed.
    EXPECT_TRUE(fs::exists(sock));
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0) << "the pid file must name the running daemon";
    EXPECT_NE(slurp("/proc/" + std::to_string(child) + "/cmdline").find("tovad"), std::string::npos);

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
    EXPECT_FALSE(fs::exists(pidfile)) << "a failed start must not leave its pid file";
}

TEST_F(Tovad, BadDatagramsAreLoggedAndDropped)
{
    start();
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
    EXPECT_EQ(count("tovad: eid=1 class=EC_dev_add"), 1) << "dropped events take no id";
}

TEST_F(Tovad, ClientReportsItsErrors)
{
    Result none = event({"EC_dev_add"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no daemon is listening on " + sock.string()), std::string::npos)
        << none.err;

    start();
    Result usage = event({});
    EXPECT_EQ(usage.status, 2);
    Result pair = event({"EC_dev_add", "disk", "noequals", "a=1"});
    EXPECT_EQ(pair.status, 2);
    Result big = event({"EC_dev_add", "n=18446744073709551616"});
    EXPECT_EQ(big.status, 1);
    EXPECT_NE(big.err.find("larger than"), std::string::npos);
    Result bad = event({std::string(70, 'c')});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("at most 63"), std::string::npos) << bad.err;

    Result json = run({TOVA_EVENT_PATH, "-s", sock, "--json"}, root,
                      R"({"class":"EC_dev_status","subclass":"dev_dle","payload":{"t":[1,-2]}})");
    EXPECT_EQ(json.status, 0) << json.err;
    ASSERT_TRUE(wait_for("tova_slm_event: class=EC_dev_status subclass=dev_dle")) << slurp(log);
    EXPECT_EQ(count("event dropped"), 0);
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
    ASSERT_EQ(::chown((scripts / "evil").c_str(), 65534, 65534), 0);
    fs::rename(scripts / "evil", scripts / "all-c");
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    // Scripts run before the event is posted: once the module has it, they are done.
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
    fs::rename(scripts / "swap", scripts / "all-c");
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    ASSERT_TRUE(wait_for("tova_slm_event: class=EC_dev_add", 2)) << slurp(log);
    EXPECT_EQ(count("Refusing \"all-c\" eid=2: replaced since the script directory was scanned"),
              1)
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
    ASSERT_TRUE(wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s));
    auto took = std::chrono::steady_clock::now() - signalled;
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Generous: the running script's remaining time and a second to spare.
    EXPECT_LT(took, 11s);
    // The running script is let finish; nothing after it starts.
    EXPECT_EQ(count("Finished \"all-a\" eid=1"), 1) << slurp(log);
    EXPECT_EQ(count("Invoking"), 1) << slurp(log);
    EXPECT_EQ(count("Not starting \"all-b\" eid=1: the daemon is stopping"), 1) << slurp(log);
    EXPECT_EQ(count("tovad: 7 events class=EC_dev_add subclass=disk not handled"), 1) << slurp(log);
    EXPECT_FALSE(fs::exists(out / "b-ran"));
}

TEST_F(Tovad, ClosedStandardErrorDoesNotKillIt)
{
    // tovad -F -v 2>&1 | head -1, with head gone before the first line.
    pid = ::fork();
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0)
            _exit(126);
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        auto args = daemon_args(true);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(sock) || ::waitpid(pid, nullptr, WNOHANG) != 0; }));
    ASSERT_TRUE(fs::exists(sock)) << "the daemon died before it served";
    ASSERT_EQ(event({"EC_dev_add", "disk"}).status, 0);
    int status = stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(pidfile));
    EXPECT_FALSE(fs::exists(sock));
}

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

}  // namespace
