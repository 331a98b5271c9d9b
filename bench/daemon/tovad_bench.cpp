// tovad_bench.cpp: measures the real tovad from outside: events per second end to end
// (socket -> parse -> journal -> agents -> SLM, and -> scripts), start-up time, resident
// memory, and how the per-device script queues behave with a hung device and many devices.
//
// Completion is observed, not assumed: the daemon runs with -v and an event counts once its
// SLM line (or, with a script, its script's "Finished" line) has come out on the daemon's
// standard error.  Each figure that has a reference is given as a ratio to it, measured in the
// same run: the plain fork/exec/wait of the same script, the daemon without its journal, the
// same events run one device at a time.
//
// Usage: tovad_bench [QUICK]   QUICK: events per run instead of the defaults (a smoke run).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

fs::path g_root;

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "tovad_bench: %s\n", what.c_str());
    std::exit(1);
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void write_script(const fs::path &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

struct Daemon {
    pid_t pid = -1;
    int out = -1;  // the daemon's stderr
    std::atomic<long> delivered{0};  // SLM lines
    std::atomic<long> finished{0};   // script "Finished" lines
    std::atomic<long> invoked{0};    // script "Invoking" lines
    std::atomic<bool> ready{false};
    std::thread reader;
    fs::path sock;

    // An empty `journal` runs the daemon with --no-journal.
    void start(const fs::path &scripts, const fs::path &journal, int jobs = 4,
               std::vector<std::string> extra = {})
    {
        sock = g_root / "tovad.sock";
        int fds[2];
        if (::pipe(fds) != 0)
            die("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<std::string> args = {"tovad", "-F", "-v", "-d", scripts.string(), "-c",
                                             (g_root / "pools").string(), "-s", sock.string(),
                                             "-p", (g_root / "tovad.pid").string(),
                                             "--script-jobs=" + std::to_string(jobs),
                                             "--no-kernel-errors"};
            args.insert(args.end(), extra.begin(), extra.end());
            if (journal.empty())
                args.push_back("--no-journal");
            else
                args.insert(args.end(), {"-j", journal.string()});
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(TOVAD_PATH, argv.data());
            _exit(127);
        }
        ::close(fds[1]);
        out = fds[0];
        reader = std::thread([this] {
            std::string pending;
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                size_t start = 0, nl;
                while ((nl = pending.find('\n', start)) != std::string::npos) {
                    std::string_view line(pending.data() + start, nl - start);
                    if (line.find("tova_slm_event:") != std::string_view::npos)
                        delivered++;
                    else if (line.starts_with("Finished \""))
                        finished++;
                    else if (line.starts_with("Invoking \""))
                        invoked++;
                    else if (line.find(" ready: pid ") != std::string_view::npos)
                        ready = true;
                    start = nl + 1;
                }
                pending.erase(0, start);
            }
        });
        while (!ready)
            std::this_thread::sleep_for(1ms);
    }

    void stop()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        reader.join();
        ::close(out);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            die("the daemon did not exit cleanly");
    }
};

struct Sender {
    int fd = -1;
    explicit Sender(const fs::path &sock)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, sock.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            die("connect: " + std::string(std::strerror(errno)));
    }
    ~Sender() { ::close(fd); }

    // A disk-event-like payload, as the monitor would post it.
    void send(const std::string &devid, const std::string &event_class = "EC_dev_add")
    {
        const std::string event =
            R"({"class":")" + event_class + R"(","subclass":"disk","payload":{"devid":")" + devid +
            R"(","phys_path":"pci-0000:00:01.1-ata-1","dev_name":"/dev/sda","path":"/devices/pci0000:00/0000:00:01.1/ata1/host0/target0:0:0/0:0:0:0/block/sda",)"
            R"("dev_size":10737418240,"pool_guid":4567103812338749286,"vdev_guid":9114471362548201823}})";
        // The socket blocks when the daemon's queue is full: back-pressure, nothing lost.
        while (::send(fd, event.data(), event.size(), 0) < 0)
            if (errno != EINTR)
                die("send: " + std::string(std::strerror(errno)));
    }
};

// Events per second until every event's SLM line (or, with `scripts_run`, that many script
// endings) has come out.
double events_per_second(const fs::path &scripts, const fs::path &journal, long count,
                         long *rss_after, long scripts_run = 0)
{
    Daemon d;
    d.start(scripts, journal);
    auto t0 = clock_type::now();
    {
        Sender sender(d.sock);
        for (long i = 0; i < count; i++)
            sender.send("ata-QEMU_HARDDISK_QM00001");
    }
    while (d.delivered < count || d.finished < scripts_run)
        std::this_thread::sleep_for(200us);
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    *rss_after = rss_kib(d.pid);
    d.stop();
    if (d.delivered != count)
        die("delivered " + std::to_string(d.delivered) + " of " + std::to_string(count));
    return count / secs;
}

// The reference: the same script started and waited for by a plain fork/exec/wait.
double plain_fork_exec_per_second(const fs::path &script, long count)
{
    auto t0 = clock_type::now();
    for (long i = 0; i < count; i++) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(script.c_str(), script.filename().c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            die("the plain fork/exec/wait of " + script.string() + " failed");
    }
    return count / std::chrono::duration<double>(clock_type::now() - t0).count();
}

// With one device's script hung, how long until another device's event has its script
// started: median of `trials`, in milliseconds.
double hung_device_latency_ms(const fs::path &scripts, int trials)
{
    Daemon d;
    d.start(scripts, g_root / "journal-hung" / "journal.db");
    Sender sender(d.sock);
    sender.send("stuck");
    while (d.invoked < 1)
        std::this_thread::sleep_for(100us);
    std::vector<double> ms;
    for (int i = 0; i < trials; i++) {
        long before = d.invoked;
        auto t0 = clock_type::now();
        sender.send("other-" + std::to_string(i));
        while (d.invoked <= before)
            std::this_thread::sleep_for(50us);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        while (d.finished < i + 1)  // the next trial starts from a quiet daemon
            std::this_thread::sleep_for(100us);
    }
    d.stop();
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// From a pool disk's removal sent to the notification script started (the fault event's):
// median of `trials`, in milliseconds.  Each removal is undone by the disk's return.
double alert_latency_ms(const fs::path &scripts, int trials)
{
    Daemon d;
    fs::path pools = g_root / "pools";
    std::ofstream(pools / "tank.json")
        << R"({"name":"tank","pool_guid":4567,"vdev_tree":{"type":"root","children":[)"
           R"({"type":"mirror","children":[{"type":"disk","guid":11,"devid":"ata-A"},)"
           R"({"type":"disk","guid":12,"devid":"ata-B"}]}]}})";
    d.start(scripts, g_root / "journal-alert" / "journal.db", 4, {"--alert-holddown=0"});
    Sender sender(d.sock);
    std::vector<double> ms;
    for (int i = 0; i < trials; i++) {
        // Both counts are taken before the removal: its notification may end before the wait
        // below sees it start.
        long before = d.invoked, runs = d.finished;
        auto t0 = clock_type::now();
        sender.send("ata-A", "EC_dev_remove");
        while (d.invoked <= before)
            std::this_thread::sleep_for(50us);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        sender.send("ata-A", "EC_dev_add");  // closes the fault: a second fault event
        while (d.finished < runs + 2)
            std::this_thread::sleep_for(100us);
    }
    d.stop();
    fs::remove(pools / "tank.json");
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// `events` events spread over `devices` devices, each with a script of 50 ms: wall seconds
// until the last script ended.
double many_devices_seconds(const fs::path &scripts, int jobs, long events, int devices)
{
    Daemon d;
    d.start(scripts, g_root / ("journal-many-" + std::to_string(jobs)) / "journal.db", jobs);
    auto t0 = clock_type::now();
    {
        Sender sender(d.sock);
        for (long i = 0; i < events; i++)
            sender.send("ata-DEVICE-" + std::to_string(i % devices));
    }
    while (d.finished < events)
        std::this_thread::sleep_for(1ms);
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    d.stop();
    return secs;
}

}  // namespace

int main(int argc, char **argv)
{
    long quick = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    char templ[] = "/tmp/tovad-bench-XXXXXX";
    g_root = ::mkdtemp(templ);
    for (const char *dir : {"pools", "none", "one", "hang", "slow", "alert"})
        fs::create_directories(g_root / dir);
    write_script(g_root / "alert" / "fault-notify", "exit 0");
    write_script(g_root / "one" / "all-true", "exit 0");
    write_script(g_root / "hang" / "all-hang", "[ \"$TOVA_DEVID\" = stuck ] && exec sleep 30; exit 0");
    write_script(g_root / "slow" / "all-slow", "exec sleep 0.05");
    const long n_plain = quick ? quick : 50000, n_script = quick ? quick / 10 + 1 : 1000;
    const long n_many = quick ? 40 : 1000;
    const int many_devices = quick ? 4 : 100, hung_trials = quick ? 5 : 20;

    // Start-up: a detached start returns once the daemon serves; median of 15.
    std::vector<double> starts;
    long idle_rss = 0;
    for (int i = 0; i < 15; i++) {
        std::string cmd = std::string(TOVAD_PATH) + " --no-kernel-errors -d " +
                          (g_root / "none").string() + " -c " +
                          (g_root / "pools").string() + " -s " + (g_root / "s.sock").string() +
                          " -p " + (g_root / "s.pid").string() + " -j " +
                          (g_root / "s-journal" / "journal.db").string();
        auto t0 = clock_type::now();
        if (std::system(cmd.c_str()) != 0)
            die("start-up failed: " + cmd);
        starts.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        pid_t pid = 0;
        std::ifstream(g_root / "s.pid") >> pid;
        if (i == 0) {
            std::this_thread::sleep_for(300ms);
            idle_rss = rss_kib(pid);
        }
        ::kill(pid, SIGTERM);
        while (fs::exists(g_root / "s.pid"))
            std::this_thread::sleep_for(1ms);
    }
    std::sort(starts.begin(), starts.end());

    // The journal's cost: the same runs with it and without it, alternated, best of three each.
    long rss_plain = 0, rss_script = 0, rss_bare = 0;
    double plain = 0, bare = 0;
    for (int round = 0; round < 3; round++) {
        fs::remove_all(g_root / "journal");
        plain = std::max(plain, events_per_second(g_root / "none", g_root / "journal" / "journal.db",
                                                  n_plain, &rss_plain));
        bare = std::max(bare, events_per_second(g_root / "none", {}, n_plain, &rss_bare));
    }

    // One trivial script on one device, against the plain fork/exec/wait of the same script;
    // alternated, best of three each.
    double script = 0, fork_exec = 0;
    for (int round = 0; round < 3; round++) {
        fs::remove_all(g_root / "journal");
        script = std::max(script, events_per_second(g_root / "one", g_root / "journal" / "journal.db",
                                                    n_script, &rss_script, n_script));
        fork_exec = std::max(fork_exec, plain_fork_exec_per_second(g_root / "one" / "all-true",
                                                                    n_script));
    }

    double hung_ms = hung_device_latency_ms(g_root / "hang", hung_trials);
    double alert_ms = alert_latency_ms(g_root / "alert", hung_trials);
    double many4 = many_devices_seconds(g_root / "slow", 4, n_many, many_devices);
    double many1 = many_devices_seconds(g_root / "slow", 1, n_many, many_devices);

    std::printf("tovad end to end, -v logging on\n");
    std::printf("  %-44s %10.0f events/s  (%ld events)\n", "no script, journal on", plain, n_plain);
    std::printf("  %-44s %10.0f events/s  (%ld events)\n", "no script, --no-journal", bare, n_plain);
    std::printf("  %-44s %10.2f\n", "journal on / --no-journal", plain / bare);
    std::printf("  %-44s %10.0f events/s  (%ld events)\n", "one trivial script, one device", script,
                n_script);
    std::printf("  %-44s %10.0f runs/s\n", "plain fork/exec/wait of the same script", fork_exec);
    std::printf("  %-44s %10.2f\n", "one script / plain fork/exec/wait", script / fork_exec);
    std::printf("  %-44s %10.2f ms (median of %d)\n", "script start, another device hung", hung_ms,
                hung_trials);
    std::printf("  %-44s %10.2f ms (median of %d)\n", "removal sent to notification started",
                alert_ms, hung_trials);
    std::printf("  %-44s %10.2f s  (%ld events, %d devices, 50 ms scripts)\n",
                "wall time, --script-jobs=4", many4, n_many, many_devices);
    std::printf("  %-44s %10.2f s\n", "wall time, --script-jobs=1", many1);
    std::printf("  %-44s %10.2f\n", "4 jobs / 1 job", many4 / many1);
    std::printf("  %-44s %10.2f ms (median of 15, min %.2f, max %.2f)\n",
                "start-up, detached, until ready", starts[starts.size() / 2], starts.front(),
                starts.back());
    std::printf("  %-44s %10ld KiB\n", "resident memory, idle after start", idle_rss);
    std::printf("  %-44s %10ld KiB\n", "resident memory after the no-script run", rss_plain);
    fs::remove_all(g_root);
    return 0;
}
