// tovad_bench.cpp: measures the real tovad from outside: events per second end to end
// (socket -> parse -> scripts -> agents -> SLM), start-up time, and resident memory.
//
// Completion is observed, not assumed: the daemon runs with -v and every event
// counts only once its SLM line has come out on the daemon's standard error.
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
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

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

struct Daemon {
    pid_t pid = -1;
    int out = -1;  // the daemon's stderr
    std::atomic<long> delivered {0};
    std::atomic<bool> ready {false};
    std::thread reader;
    fs::path sock;

    // An empty `journal` runs the daemon with --no-journal.
    void start(const fs::path &scripts, const fs::path &journal)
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
            std::string d = scripts, c = (g_root / "pools").string(), s = sock.string(),
                        p = (g_root / "tovad.pid").string(), j = journal.string();
            if (journal.empty())
                ::execl(TOVAD_PATH, "tovad", "-F", "-v", "-d", d.c_str(), "-c", c.c_str(), "-s",
                        s.c_str(), "-p", p.c_str(), "--no-journal", nullptr);
            else
                ::execl(TOVAD_PATH, "tovad", "-F", "-v", "-d", d.c_str(), "-c", c.c_str(), "-s",
                        s.c_str(), "-p", p.c_str(), "-j", j.c_str(), nullptr);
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
                    else if (line.find(" ready: pid ") != std::string_view::npos)
                        ready = true;
                    start = nl + 1;
                }
                pending.erase(0, start);
            }
        });
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

void send_events(const fs::path &sock, long count)
{
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        die("connect: " + std::string(std::strerror(errno)));
    // A disk-event-like payload, as the monitor would post it.
    const std::string event =
        R"({"class":"EC_dev_add","subclass":"disk","payload":{"devid":"ata-QEMU_HARDDISK_QM00001",)"
        R"("phys_path":"pci-0000:00:01.1-ata-1","dev_name":"/dev/sda","path":"/devices/pci0000:00/0000:00:01.1/ata1/host0/target0:0:0/0:0:0:0/block/sda",)"
        R"("dev_size":10737418240,"pool_guid":4567103812338749286,"vdev_guid":9114471362548201823}})";
    for (long i = 0; i < count; i++) {
        // The socket blocks when the daemon's queue is full: back-pressure, nothing lost.
        if (::send(fd, event.data(), event.size(), 0) < 0 && errno != EINTR)
            die("send: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
}

double events_per_second(const fs::path &scripts, const fs::path &journal, long count,
                         long *rss_after)
{
    Daemon d;
    d.start(scripts, journal);
    auto t0 = clock_type::now();
    send_events(d.sock, count);
    while (d.delivered < count)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    *rss_after = rss_kib(d.pid);
    d.stop();
    if (d.delivered != count)
        die("delivered " + std::to_string(d.delivered) + " of " + std::to_string(count));
    return count / secs;
}

}  // namespace

int main(int argc, char **argv)
{
    long quick = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    char templ[] = "/tmp/tovad-bench-XXXXXX";
    g_root = ::mkdtemp(templ);
    fs::create_directories(g_root / "pools");
    fs::create_directories(g_root / "none");
    fs::create_directories(g_root / "one");
    {
        std::ofstream(g_root / "one" / "all-true") << "#!/bin/sh\nexit 0\n";
        ::chmod((g_root / "one" / "all-true").c_str(), 0755);
    }
    const long n_plain = quick ? quick : 50000, n_script = quick ? quick / 10 + 1 : 1000;

    // Start-up: a detached start returns once the daemon serves; median of 15.
    std::vector<double> starts;
    long idle_rss = 0;
    for (int i = 0; i < 15; i++) {
        std::string cmd = std::string(TOVAD_PATH) + " -d " + (g_root / "none").string() + " -c " +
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
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            idle_rss = rss_kib(pid);
        }
        ::kill(pid, SIGTERM);
        while (fs::exists(g_root / "s.pid"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    double script =
        events_per_second(g_root / "one", g_root / "journal" / "journal.db", n_script, &rss_script);

    std::printf("tovad end to end (socket -> parse -> scripts -> agents -> SLM), -v logging on\n");
    std::printf("  %-38s %12.0f events/s  (%ld events)\n", "no script, journal on", plain, n_plain);
    std::printf("  %-38s %12.0f events/s  (%ld events)\n", "no script, --no-journal", bare, n_plain);
    std::printf("  %-38s %12.2f\n", "journal on / --no-journal", plain / bare);
    std::printf("  %-38s %12.0f events/s  (%ld events)\n", "one trivial script (#!/bin/sh exit 0)",
                script, n_script);
    std::printf("  %-38s %12.2f ms (median of 15, min %.2f, max %.2f)\n",
                "start-up, detached, until ready", starts[starts.size() / 2], starts.front(),
                starts.back());
    std::printf("  %-38s %12ld KiB\n", "resident memory, idle after start", idle_rss);
    std::printf("  %-38s %12ld KiB\n", "resident memory after the no-script run", rss_plain);
    fs::remove_all(g_root);
    return 0;
}
