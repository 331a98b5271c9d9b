// journal_bench.cpp: `tovactl events -n 50` on a journal of 100,000 events against one of 100,
// the whole program each time (start, open, query, print), median of alternating runs.
//
// The journals are written by the daemon's own writer with the daemon's record mix (an event,
// two script runs, a routing), so their indexes and page layout are the real ones.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tova_journal.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace
{

// Prints the message with the program's prefix and exits with status 1; every setup or run failure
// ends the benchmark here.
[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "journal_bench: %s\n", what.c_str());
    std::exit(1);
}

// Passed to journal_init as its report callback, so whatever the journal reports goes to stderr
// with a prefix of its own.
void report(const char *message)
{
    std::fprintf(stderr, "journal_bench: journal: %s\n", message);
}

// Writes `events` events through journal_init, journal_event, journal_script and journal_route,
// then journal_fini; every failure dies.
void fill(const fs::path &path, uint64_t events)
{
    journal_run_info run;
    run.version = "bench";
    std::string error;
    if (!journal_init(path.string(), events, run, report, error))
        die(error);
    const std::string payload =
        R"({"devid":"ata-QEMU_HARDDISK_QM00001","phys_path":"pci-0000:00:01.1-ata-1",)"
        R"("dev_name":"/dev/sda","dev_size":10737418240})";
    for (uint64_t eid = 1; eid <= events; eid++) {
        // Timestamps start at 1'700'000'000'000'000 and step by 1000 per eid. Every fourth event
        // comes from "udev" and the rest from "socket", and odd eids are EC_dev_add while even
        // ones are EC_dev_remove; for example, eid 4 is a udev EC_dev_remove.
        journal_event(eid, 1'700'000'000'000'000 + static_cast<int64_t>(eid) * 1000,
                      eid % 4 == 0 ? "udev" : "socket", eid % 2 ? "EC_dev_add" : "EC_dev_remove",
                      "disk", payload);
        for (const char *name : {"EC_dev_remove-notify.sh", "all-syslog.sh"}) {
            journal_script_record script;
            script.eid = eid;
            script.script = name;
            // The pid cycles through 1000..30999 as eid grows.
            script.pid = 1000 + static_cast<int>(eid % 30000);
            script.outcome = "exited";
            journal_script(script);
        }
        journal_route_record route;
        route.eid = eid;
        route.targets = "slm";
        route.event_class = "EC_dev_add";
        journal_route(route);
        // Every 10,000 events the loop waits until that eid is committed, with a limit of 60'000,
        // so the writer's backlog stays bounded; a timeout dies.
        if (eid % 10000 == 0 && !journal_wait_committed(eid, 60'000))
            die("the writer did not keep up");
    }
    // journal_fini runs only once the last eid is committed, so the file is complete when it is
    // measured and read.
    if (!journal_wait_committed(events, 60'000))
        die("the writer did not finish");
    journal_fini();
}

// Times the whole child from before fork until waitpid returns, so process start, open, query and
// print are all counted. The child's stdout goes to /dev/null and its stderr is left alone; exit
// 127 marks a failed exec, which the non-zero check then turns into die().
double run_once(const fs::path &journal)
{
    auto t0 = clock_type::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(TOVACTL_PATH, "tovactl", "-J", journal.c_str(), "events", "-n", "50", nullptr);
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("tovactl failed on " + journal.string());
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    // With the default of 41 runs, the median is a[20].
    int runs = argc > 1 ? std::atoi(argv[1]) : 41;
    char templ[] = "/tmp/journal-bench-XXXXXX";
    fs::path root = ::mkdtemp(templ);
    fs::path small = root / "small" / "journal.db", large = root / "large" / "journal.db";
    auto t0 = clock_type::now();
    fill(small, 100);
    fill(large, 100000);
    double fill_s = std::chrono::duration<double>(clock_type::now() - t0).count();

    std::vector<double> a, b;
    // One untimed run per journal first, so the page cache and the binary are warm before anything
    // is recorded.
    run_once(small);
    run_once(large);
    // The small and large runs alternate, so that load changes affect both series alike.
    for (int i = 0; i < runs; i++) {
        a.push_back(run_once(small));
        b.push_back(run_once(large));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double ms_small = a[a.size() / 2], ms_large = b[b.size() / 2];
    std::printf("tovactl events -n 50 (whole program, median of %d alternating runs)\n", runs);
    std::printf("  %-34s %8.2f ms\n", "journal of 100 events", ms_small);
    std::printf("  %-34s %8.2f ms  (%.1f MB)\n", "journal of 100,000 events", ms_large,
                static_cast<double>(fs::file_size(large)) / 1e6);
    std::printf("  %-34s %8.2f\n", "100,000 / 100", ms_large / ms_small);
    std::printf("  %-34s %8.1f s (%.0f events/s with 2 script runs and a routing each)\n",
                "writing both journals", fill_s, 100100 / fill_s);
    fs::remove_all(root);
    return 0;
}
