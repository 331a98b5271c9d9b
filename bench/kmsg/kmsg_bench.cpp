// kmsg_bench.cpp: kernel log lines per second through the record parser and the block-error
// recogniser (and the aggregator), against a plain memchr split of the same buffer into lines.
//
//   build/bench/kmsg/kmsg_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The buffer is a log as /dev/kmsg hands it out, record after record: mostly the lines a busy
// machine logs (USB, file systems, audit, network, SCSI detail with dictionaries, userspace
// writes, continuations), one record in ten a block error of one of the kinds the recogniser
// knows.  Warm, the buffer fits the second-level cache (a read from the kernel leaves its record
// there); cold, it is far larger than the last-level cache.  The ratio printed at the end is of
// this very run: parsed lines per second over split lines per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tovad_kmsg.h"

namespace
{

using namespace tovad;

constexpr const char *kOther[] = {
    "6,%llu,%llu,-;usb 1-1: new high-speed USB device number 2 using xhci_hcd\n SUBSYSTEM=usb\n "
    "DEVICE=c189:1\n",
    "6,%llu,%llu,-;EXT4-fs (sda1): mounted filesystem 1b2c3d4e-aaaa-bbbb-cccc-0123456789ab r/w "
    "with ordered data mode. Quota mode: none.\n",
    "5,%llu,%llu,-;audit: type=1400 audit(1700000000.123:45): apparmor=\"DENIED\" "
    "operation=\"open\" profile=\"snap.x\" name=\"/proc/1/environ\" pid=4242 comm=\"x\"\n",
    "6,%llu,%llu,-;IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready\n",
    "3,%llu,%llu,-;sd 2:0:0:0: [sdb] tag#7 FAILED Result: hostbyte=DID_OK driverbyte=DRIVER_OK "
    "cmd_age=0s\n SUBSYSTEM=scsi\n DEVICE=+scsi:2:0:0:0\n",
    "3,%llu,%llu,-;sd 2:0:0:0: [sdb] tag#7 Sense Key : Medium Error [current] \n "
    "SUBSYSTEM=scsi\n DEVICE=+scsi:2:0:0:0\n",
    "6,%llu,%llu,-;loop0: detected capacity change from 0 to 16384\n",
    "30,%llu,%llu,-;systemd[1]: Started session-1.scope - Session 1 of User root.\n",
    "4,%llu,%llu,c;clocksource: timekeeping watchdog on CPU1: Marking clocksource 'tsc' as "
    "unstable because the skew is too large:\n",
};
constexpr const char *kErrors[] = {
    "3,%llu,%llu,-;critical medium error, dev sdb, sector 3907027968 op 0x0:(READ) flags 0x80700 "
    "phys_seg 1 prio class 2\n",
    "3,%llu,%llu,-;I/O error, dev sdc, sector 456 op 0x1:(WRITE) flags 0x8800 phys_seg 1 prio "
    "class 2\n",
    "3,%llu,%llu,-;Buffer I/O error on dev sdb1, logical block 5, async page read\n",
};

struct Log {
    std::string text;
    size_t lines = 0, records = 0, errors = 0;
};

Log make_log(size_t bytes)
{
    Log log;
    char record[512];
    unsigned long long seq = 1048576;
    for (size_t i = 0; log.text.size() < bytes; i++) {
        bool error = i % 10 == 9;
        const char *format = error ? kErrors[(i / 10) % 3] : kOther[i % 9];
        // Three days after boot, in microseconds, as the kernel stamps its records.
        int n = snprintf(record, sizeof record, format, seq, seq * 1731 + 259200000000ull);
        seq++;
        log.text.append(record, static_cast<size_t>(n));
        log.records++;
        log.errors += error ? 1 : 0;
        for (int k = 0; k < n; k++)
            log.lines += record[k] == '\n' ? 1 : 0;
    }
    return log;
}

const Log &log_of(size_t bytes)
{
    static std::map<size_t, Log> logs;
    auto it = logs.find(bytes);
    if (it == logs.end())
        it = logs.emplace(bytes, make_log(bytes)).first;
    return it->second;
}

void BM_LineSplit(benchmark::State &state)
{
    const Log &log = log_of(static_cast<size_t>(state.range(0)));
    size_t lines = 0;
    for (auto _ : state) {
        const char *p = log.text.data(), *end = p + log.text.size();
        lines = 0;
        while (const char *nl = static_cast<const char *>(memchr(p, '\n', end - p))) {
            std::string_view line(p, static_cast<size_t>(nl - p));
            benchmark::DoNotOptimize(line);
            lines++;
            p = nl + 1;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(log.lines));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log.text.size()));
    if (lines != log.lines)
        state.SkipWithError("the split counted other lines than were written");
}

// Lines per second, as the split counts them; records and errors are checked after timing.
enum class Depth { parse, recognise, aggregate };

void run_parse(benchmark::State &state, Depth depth)
{
    const Log &log = log_of(static_cast<size_t>(state.range(0)));
    size_t records = 0, errors = 0;
    KmsgAggregator aggregator;
    uint64_t reported = 0;
    int64_t now = 0;
    for (auto _ : state) {
        std::string_view rest = log.text;
        KmsgRecord r;
        BlockError e;
        records = errors = 0;
        while (kmsg_next_record(rest, r) == KmsgParse::ok) {
            records++;
            if (depth == Depth::parse) {
                benchmark::DoNotOptimize(r);
            } else if (kmsg_block_error(r, e)) {
                errors++;
                if (depth == Depth::aggregate)
                    aggregator.add(now, r, e);
            }
        }
        if (depth == Depth::aggregate)
            aggregator.flush(now, [&](const KmsgReport &report) { reported += report.count; });
        now += 1000;
        benchmark::DoNotOptimize(errors);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(log.lines));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log.text.size()));
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(log.records),
        benchmark::Counter::kIsRate);
    if (records != log.records || (depth != Depth::parse && errors != log.errors))
        state.SkipWithError("the parser found other records or errors than were written");
    if (depth == Depth::aggregate && reported != errors * static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("the aggregator lost or invented errors");
}

void BM_Parse(benchmark::State &state)
{
    run_parse(state, Depth::parse);
}

void BM_ParseRecognise(benchmark::State &state)
{
    run_parse(state, Depth::recognise);
}

void BM_ParseRecogniseAggregate(benchmark::State &state)
{
    run_parse(state, Depth::aggregate);
}

constexpr int64_t kWarm = 256 << 10, kCold = 64 << 20;
BENCHMARK(BM_LineSplit)->ArgName("bytes")->Arg(kWarm)->Arg(kCold);
BENCHMARK(BM_Parse)->ArgName("bytes")->Arg(kWarm)->Arg(kCold);
BENCHMARK(BM_ParseRecognise)->ArgName("bytes")->Arg(kWarm)->Arg(kCold);
BENCHMARK(BM_ParseRecogniseAggregate)->ArgName("bytes")->Arg(kWarm)->Arg(kCold);

// Keeps the lines/s of every run (the median of repetitions) so the ratio is of this run.
class RatioReporter : public benchmark::ConsoleReporter
{
   public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end())
                continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (median || (run.run_type == Run::RT_Iteration && !rates_.count(run.run_name.str())))
                rates_[run.run_name.str()] = it->second.value;
        }
    }
    void print_ratios() const
    {
        for (int64_t bytes : {kWarm, kCold}) {
            auto suffix = "/bytes:" + std::to_string(bytes);
            auto split = rates_.find("BM_LineSplit" + suffix);
            if (split == rates_.end() || split->second == 0)
                continue;
            for (const char *ours : {"BM_Parse", "BM_ParseRecognise", "BM_ParseRecogniseAggregate"}) {
                auto it = rates_.find(ours + suffix);
                if (it == rates_.end())
                    continue;
                printf("%-7s %-27s %7.2f M lines/s   split %7.2f M lines/s   ratio %.2f\n",
                       bytes == kWarm ? "warm" : "cold", ours, it->second / 1e6,
                       split->second / 1e6, it->second / split->second);
            }
        }
    }

   private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
