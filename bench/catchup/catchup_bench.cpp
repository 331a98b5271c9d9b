// catchup_bench.cpp: the catch-up (pool walk, udev enumeration with the monitor's devids, and
// the comparison) for N leaves against N devices; the per-leaf time at 10,000 over that at 100
// shows whether any lookup grew quadratic.
//
//   build/bench/catchup/catchup_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true
//
// The figure that stands for the daemon is the one with cold caches: it catches up once per start
// or reload.  Back to back, 100 leaves run from the first-level cache and 10,000 from memory,
// and on a machine whose cache beyond the second level is small that ratio says more about the
// cache than about the work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_udev.h"
#include "tova_pool.h"
#include "tovad_catchup.h"

namespace
{

using namespace tovad;

unique_nvlist new_list()
{
    nvlist_handle raw = nullptr;
    if (nvlist_alloc(&raw, NV_UNIQUE_NAME, 0) != 0)
        std::abort();
    return unique_nvlist(raw);
}

std::string serial(size_t i)
{
    return "TOVA_BENCH_" + std::to_string(i);
}

// N leaves in pools of 100 mirrored pairs' worth; every 100th device is gone, every 100th
// (offset 50) has an open fault and is present again.
struct Setup {
    libtova_handle_t *pools = nullptr;
    std::vector<std::string> faults;
    size_t removed = 0, returned = 0;

    explicit Setup(size_t n)
    {
        pools = libtova_init();
        std::vector<fake_udev::Device> devices;
        devices.reserve(n);
        for (size_t first = 0; first < n; first += 200) {
            unique_nvlist root = new_list();
            std::vector<unique_nvlist> leaves;
            std::vector<nvlist_handle> raw;
            for (size_t i = first; i < n && i < first + 200; i++) {
                unique_nvlist leaf = new_list();
                nvlist_add_uint64(leaf.get(), "guid", 1000 + i);
                nvlist_add_string(leaf.get(), "devid", ("scsi-" + serial(i)).c_str());
                raw.push_back(leaf.get());
                leaves.push_back(std::move(leaf));
                if (i % 100 == 0) {
                    removed++;
                    continue;
                }
                if (i % 100 == 50) {
                    faults.push_back("scsi-" + serial(i));
                    returned++;
                }
                std::string name = "sd" + std::to_string(i);
                devices.push_back({std::nullopt,
                                   "/dev/" + name,
                                   "/devices/virtual/block/" + name,
                                   "disk",
                                   {{"ID_BUS", "scsi"}, {"ID_SERIAL", serial(i)}},
                                   {{"size", "2097152"}}});
            }
            nvlist_add_nvlist_array(root.get(), "children", raw.data(),
                                    static_cast<unsigned>(raw.size()));
            unique_nvlist config = new_list();
            nvlist_add_uint64(config.get(), "pool_guid", 1 + first);
            nvlist_add_string(config.get(), "name", ("p" + std::to_string(first)).c_str());
            nvlist_add_nvlist(config.get(), "vdev_tree", root.get());
            libtova_add_config(pools, config.get());
        }
        fake_udev::reset();
        fake_udev::set_present(devices);
    }
    ~Setup() { libtova_fini(pools); }
};

// One catch-up's view of the pools and the devices, built as the daemon builds it.
struct Pass {
    std::vector<CatchupLeaf> leaves;
    CatchupIndex index;
    CatchupDevices present;

    Pass(benchmark::State &state, const Setup &setup)
        : leaves(catchup_leaves(setup.pools)), index(leaves), present(index, leaves.size())
    {
        std::string error;
        if (!catchup_present(present, error))
            state.SkipWithError(error.c_str());
    }
    CatchupPlan compare(const Setup &setup) const
    {
        return catchup_compare(leaves, index, present, setup.faults);
    }
};

CatchupPlan catch_up(benchmark::State &state, const Setup &setup)
{
    return Pass(state, setup).compare(setup);
}

void check(benchmark::State &state, const Setup &setup, const CatchupPlan &plan, size_t n)
{
    if (plan.checked != n || plan.removed.size() != setup.removed ||
        plan.returned.size() != setup.returned)
        state.SkipWithError("the catch-up found other removals or returns than were set up");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["leaves"] = static_cast<double>(n);
}

// Back to back, so that 100 leaves run from the first-level cache and 10,000 from memory.
void BM_Catchup(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    Setup setup(n);
    CatchupPlan plan;
    for (auto _ : state) {
        plan = catch_up(state, setup);
        benchmark::DoNotOptimize(plan);
    }
    check(state, setup, plan, n);
}
BENCHMARK(BM_Catchup)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// As the daemon runs it: once at start and once per reload, long after any of its data was in
// cache.  Before each run a buffer larger than the last-level cache is written over (not timed),
// so that both sizes start from memory and the ratio shows how the work grows, not whether it
// fits in a cache.
void BM_CatchupCold(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    Setup setup(n);
    std::vector<unsigned char> evict(size_t{128} << 20);
    CatchupPlan plan;
    unsigned char round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        round++;
        for (size_t i = 0; i < evict.size(); i += 64)
            evict[i] = round;
        benchmark::ClobberMemory();
        state.ResumeTiming();
        plan = catch_up(state, setup);
        benchmark::DoNotOptimize(plan);
    }
    check(state, setup, plan, n);
}
BENCHMARK(BM_CatchupCold)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);

// The three steps apart, to tell which one grows.
void BM_Leaves(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    Setup setup(n);
    for (auto _ : state)
        benchmark::DoNotOptimize(catchup_leaves(setup.pools));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Leaves)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Enumerate(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    Setup setup(n);
    std::vector<CatchupLeaf> leaves = catchup_leaves(setup.pools);
    CatchupIndex index(leaves);
    size_t found = 0;
    for (auto _ : state) {
        CatchupDevices present(index, leaves.size());
        std::string error;
        if (!catchup_present(present, error))
            state.SkipWithError(error.c_str());
        found = present.size();
    }
    if (found != n - setup.removed)
        state.SkipWithError("the enumeration found another number of devices");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Enumerate)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Compare(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    Setup setup(n);
    Pass pass(state, setup);
    for (auto _ : state)
        benchmark::DoNotOptimize(pass.compare(setup));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Compare)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Keeps each size's leaves per second so that the ratio is printed from the same run.
class RatioReporter : public benchmark::ConsoleReporter
{
   public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const auto &run : runs) {
            auto it = run.counters.find("items_per_second");
            auto leaves = run.counters.find("leaves");
            // With --benchmark_repetitions, the median stands for the size.
            bool single = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
            std::string family = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
            if (!run.error_occurred && single && it != run.counters.end() &&
                leaves != run.counters.end())
                rates_[family][static_cast<size_t>(leaves->second.value)] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &[family, what] :
             {std::pair{"BM_CatchupCold", "from memory, as the daemon runs it"},
              std::pair{"BM_Catchup", "back to back, from cache at 100"}}) {
            auto &rates = rates_[family];
            if (rates.count(100) != 0 && rates.count(10000) != 0 && rates[10000] > 0)
                std::printf("per-leaf time, 10000 leaves over 100 leaves, %s: %.2f%s\n", what,
                            rates[100] / rates[10000],
                            std::string_view(family) == "BM_CatchupCold" ? " (target <= 2)" : "");
        }
    }

   private:
    std::map<std::string, std::map<size_t, double>> rates_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
