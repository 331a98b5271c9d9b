// log_bench.cpp: one tovad_log_msg line against vsnprintf + fwrite of the same text, both to
// /dev/null through stderr, and the copy of a disk-event payload. Ratios are of the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <syslog.h>

#include "nvlist.h"
#include "nvlist_json.h"
#include "tovad_log.h"

namespace {

// One %d, one %s and two %llu, matching the arguments that every benchmark below passes.
constexpr const char *kFormat = "tova_agent_consumer_thread: event %d class '%s' pool %llu vdev %llu";
const char *const kClass = "resource.fs.tova.removed";

// Baseline for tovad_log_msg. It formats into a 1025-byte buffer with vsnprintf bounded at 1024,
// so at most 1023 characters plus the terminator. It then overwrites the terminator with '\n' and
// writes n + 1 bytes in a single fwrite; a 60-character line writes 61 bytes.
__attribute__((format(printf, 1, 2))) void plain_log(const char *format, ...)
{
    char buffer[1025];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, 1024, format, args);
    va_end(args);
    // vsnprintf returns the length it would have needed, so a longer text, or an error, is cut to
    // the 1023 characters the buffer holds; the newline then takes slot 1023.
    if (n < 0 || n > 1023)
        n = 1023;
    buffer[n] = '\n';
    fwrite(buffer, 1, static_cast<size_t>(n) + 1, stderr);
}

void BM_plain_vsnprintf_fwrite(benchmark::State &state)
{
    int i = 0;
    // The counter changes the %d field on each call, so no two lines are the same text.
    for (auto _ : state)
        plain_log(kFormat, i++, kClass, 0x1234567890abcdefull, 42ull);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plain_vsnprintf_fwrite);

void BM_tovad_log_msg(benchmark::State &state)
{
    // Set up and torn down inside the benchmark, so each benchmark starts from its own log state.
    tovad_log_init("/usr/sbin/tovad");
    tovad_log_stderr_open(LOG_INFO);
    int i = 0;
    for (auto _ : state)
        tovad_log_msg(LOG_INFO, kFormat, i++, kClass, 0x1234567890abcdefull, 42ull);
    state.SetItemsProcessed(state.iterations());
    tovad_log_fini();
}
BENCHMARK(BM_tovad_log_msg);

void BM_tovad_log_msg_filtered(benchmark::State &state)
{
    tovad_log_init("/usr/sbin/tovad");
    // Same calls as BM_tovad_log_msg, but stderr is opened at LOG_WARNING while each message is
    // logged at LOG_INFO.
    tovad_log_stderr_open(LOG_WARNING);
    int i = 0;
    for (auto _ : state)
        tovad_log_msg(LOG_INFO, kFormat, i++, kClass, 0x1234567890abcdefull, 42ull);
    state.SetItemsProcessed(state.iterations());
    tovad_log_fini();
}
BENCHMARK(BM_tovad_log_msg_filtered);

// Builds the seven-member payload: four strings and three uint64s, with unique names because of
// NV_UNIQUE_NAME. The caller owns the list and must nvlist_free it.
nvlist_handle disk_payload()
{
    nvlist_handle list = nullptr;
    nvlist_alloc(&list, NV_UNIQUE_NAME, 0);
    nvlist_add_string(list, "devid", "ata-QEMU_HARDDISK_QM00001");
    nvlist_add_string(list, "phys_path", "pci-0000:00:01.1-ata-1");
    nvlist_add_string(list, "dev_name", "/dev/sda");
    nvlist_add_string(list, "path", "/dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
    nvlist_add_uint64(list, "dev_size", 10737418240ull);
    nvlist_add_uint64(list, "pool_guid", 0x1234567890abcdefull);
    nvlist_add_uint64(list, "vdev_guid", 0x0fedcba987654321ull);
    return list;
}

void BM_nvlist_dup_free_payload(benchmark::State &state)
{
    nvlist_handle source = disk_payload();
    // The JSON of the source is taken before timing, so the check after timing compares a fresh
    // copy against it.
    const std::string expected = nvlist_to_json(source);
    nvlist_handle copy = nullptr;
    for (auto _ : state) {
        nvlist_dup(source, &copy, 0);
        benchmark::DoNotOptimize(copy);
        nvlist_free(copy);
    }
    state.SetItemsProcessed(state.iterations());
    // Verify after timing: a copy carries the same members.
    nvlist_dup(source, &copy, 0);
    if (nvlist_to_json(copy) != expected)
        state.SkipWithError("the copy differs from its source");
    nvlist_free(copy);
    nvlist_free(source);
}
BENCHMARK(BM_nvlist_dup_free_payload);

void BM_nvlist_build_payload(benchmark::State &state)
{
    for (auto _ : state) {
        nvlist_handle list = disk_payload();
        benchmark::DoNotOptimize(list);
        nvlist_free(list);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_nvlist_build_payload);

void BM_nvlist_lookup_payload(benchmark::State &state)
{
    nvlist_handle source = disk_payload();
    // The looked-up values are summed and the sum is passed once to DoNotOptimize, so the lookups
    // cannot be dropped without adding a barrier inside the loop.
    uint64_t sum = 0;
    for (auto _ : state) {
        uint64_t guid = 0;
        const char *devid = nullptr;
        nvlist_lookup_uint64(source, "vdev_guid", &guid);
        nvlist_lookup_string(source, "devid", &devid);
        sum += guid + static_cast<uint64_t>(devid[0]);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
    nvlist_free(source);
}
BENCHMARK(BM_nvlist_lookup_payload);

// Keeps the console output and remembers each benchmark's CPU time per iteration (the
// median when repeated): CPU time, since the machine is shared and wall time is noisy.
class recording_reporter : public benchmark::ConsoleReporter {
public:
    // CPU time per iteration, keyed by the run name, for example "BM_tovad_log_msg".
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.str();
            // With repetitions only the "median" aggregate is stored, because iteration runs of a
            // repeated benchmark fail repetitions <= 1. Without repetitions the single iteration
            // run is stored. Runs with errors never enter the map.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                ns[name] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1)
                ns[name] = run.GetAdjustedCPUTime();
        }
        // Forwarded after recording, so the console output is unchanged.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // Both log paths write to stderr, which goes to /dev/null for the run.
    fflush(stderr);
    // Keeps the terminal's stderr so that it can be restored after the runs.
    int saved = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (saved < 0 || null_fd < 0 || dup2(null_fd, STDERR_FILENO) < 0) {
        perror("log_bench: redirecting stderr to /dev/null");
        return 1;
    }
    // After dup2, stderr refers to /dev/null on its own, so the extra descriptor is no longer
    // needed.
    close(null_fd);

    recording_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Flushes what the runs left buffered into /dev/null before stderr points back at the
    // terminal.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    auto &ns = reporter.ns;
    if (ns.count("BM_tovad_log_msg") && ns.count("BM_plain_vsnprintf_fwrite")) {
        // A ratio above 1 means tovad_log_msg costs more CPU per line than the plain path.
        double ratio = ns["BM_tovad_log_msg"] / ns["BM_plain_vsnprintf_fwrite"];
        printf("tovad_log_msg / (vsnprintf + fwrite): %.3f (%.1f ns vs %.1f ns)\n", ratio,
               ns["BM_tovad_log_msg"], ns["BM_plain_vsnprintf_fwrite"]);
    }
    if (ns.count("BM_nvlist_dup_free_payload"))
        printf("nvlist_dup + nvlist_free of the 7-member payload: %.1f ns, %.2f M/s\n",
               ns["BM_nvlist_dup_free_payload"], 1e3 / ns["BM_nvlist_dup_free_payload"]);
    benchmark::Shutdown();
    return 0;
}
