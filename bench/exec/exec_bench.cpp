// exec_bench.cpp: scripts launched per second, and what the environment block costs per event.
//
// The executor checks its child at once and then waits on the child's pidfd
// for at most 10 ms between checks, so a trivial script should launch nearly
// as fast as with the blocking fork/exec/wait baseline of the same run; the
// ratio of the two is the figure to watch.  Run with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true on a
// busy machine: the medians of interleaved runs are comparable.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fake_log.h"
#include "tovad_exec.h"
#include "tovad_strings_owner.h"

namespace
{

using tova::make_strings;

// A script folder holding "all-true", a shell script that exits 0.
class ScriptDir
{
   public:
    ScriptDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovad-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
        std::ofstream(path_ + "/all-true") << "#!/bin/sh\nexit 0\n";
        chmod((path_ + "/all-true").c_str(), 0755);
    }
    ~ScriptDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

   private:
    std::string path_;
};

std::size_t count_finished_ok()
{
    std::size_t count = 0;
    for (const auto &text : fake_log::texts())
        if (text.starts_with("Finished \"all-true\"") && text.ends_with(" exit=0"))
            ++count;
    return count;
}

void BM_LaunchTrivialScript(benchmark::State &state)
{
    ScriptDir dir;
    auto names = make_strings({"all-true"});
    auto env = make_strings({"PATH=/usr/bin:/bin", "TOVA_EID=1", "TOVA_CLASS=EC_bench"});
    fake_log::clear();
    for (auto _ : state)
        tovad_exec_process(1, "EC_bench", nullptr, dir.path().c_str(), names.get(), env.get(), 0);
    state.SetItemsProcessed(state.iterations());
    if (count_finished_ok() != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not every launch finished with exit 0");
}

// The same script started and waited for without the executor's poll.
void BM_LaunchBaselineBlockingWait(benchmark::State &state)
{
    ScriptDir dir;
    std::string path = dir.path() + "/all-true";
    char *env[] = {nullptr};
    std::size_t ok = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            execle(path.c_str(), "all-true", static_cast<char *>(nullptr), env);
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            ++ok;
    }
    state.SetItemsProcessed(state.iterations());
    if (ok != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not every launch exited 0");
}

// One event with `entries` environment entries and no matching script: the
// call is the prefix list, the two-walk block build and one name test.
void BM_EventEnvironmentBlock(benchmark::State &state)
{
    const auto entries = static_cast<int>(state.range(0));
    std::vector<std::string> items;
    std::size_t bytes = 0;
    for (int i = 0; i < entries; ++i) {
        items.push_back("TOVA_VDEV_" + std::to_string(i) +
                        "=/dev/disk/by-id/wwn-0x5000c500a1b2c3d4-part1");
        bytes += items.back().size() + 1;
    }
    auto names = make_strings({"EC_other-script"});
    auto env = make_strings(items);
    fake_log::clear();
    for (auto _ : state) {
        int result =
            tovad_exec_process(1, "EC_bench", "sub", "/nonexistent", names.get(), env.get(), 0);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    if (!fake_log::lines().empty())
        state.SkipWithError("a script ran although none matches");
}

// Items per second is scripts per second, on the wall clock: the parent mostly sleeps.
BENCHMARK(BM_LaunchTrivialScript)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_LaunchBaselineBlockingWait)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_EventEnvironmentBlock)->Arg(0)->Arg(100)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
