// kvarn's I/O engine: runs one configuration of the grid and fills its statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <system_error>

#include "kvarn_latency.h"
#include "kvarn_util.h"

namespace kvarn
{

// Size of the repeating data pattern; every block of it starts with a stamp
// naming the region and the file offset, so misplaced or stale data is caught.
inline constexpr uint64_t pattern_block = 4096;

struct run_config {
    uint32_t id = 0;
    uint32_t thread_count = 1;
    uint32_t region_count = 1;
    uint64_t region_size = 0;
    uint64_t chunk_size = 0;
    uint64_t offset = 0;
    uint32_t block_size = 4096;
    uint32_t region_noise = 0;
    uint32_t chunk_noise = 0;
    uint32_t thread_delay = 0;  // microseconds, at most, between two chunks of one thread
    uint32_t flags = 0;         // KVARN_FLAG_*
    std::string dir;
    std::string name;
    bool progress = false;   // show progress on standard error after the first second
    bool invalidate = true;  // flush and drop the regions' cached pages before reading
    bool fsync = false;      // flush each region at the end of the write phase, timed
};

// Per-chunk completion latency of one phase, in nanoseconds.
struct latency_summary {
    uint64_t count = 0;
    double mean = 0;
    uint64_t p50 = 0;
    uint64_t p99 = 0;
    uint64_t p999 = 0;
    uint64_t max = 0;
};

latency_summary summarize(const latency_histogram &h);

struct run_latency {
    latency_summary write;
    latency_summary read;
};

// Memory one thread's buffers take in the phase that needs most, so that a run can be
// refused before it asks the kernel for more than there is.
uint64_t buffer_bytes_per_thread(const run_config &cfg);

// Hands a phase's workers from their set-up to their I/O. Each worker stamps the moment it
// is released and the moment it returns; the phase runs from the first release to the last
// return, so it covers all of the phase's I/O whatever order the scheduler runs the threads
// in, and no thread's wait for a core before its release or after its return counts.
class phase_gate
{
   public:
    explicit phase_gate(uint32_t workers) : prepared_(static_cast<std::ptrdiff_t>(workers)), go_(1)
    {
    }
    // Every worker calls this exactly once, when its set-up is done (or has failed); it
    // returns when the phase starts.
    void ready();

   private:
    friend void run_phase(uint32_t, const std::function<void(uint32_t, phase_gate &)> &,
                          const std::function<void(uint32_t, const std::system_error &)> &,
                          run_timing_t &);
    std::latch prepared_;
    std::latch go_;
    std::atomic<int64_t> first_release_{INT64_MAX};
    std::atomic<int64_t> last_return_{0};
};

// Runs worker(t, gate) on `count` threads of their own and times the phase into `timing`. A
// thread that cannot be started is handed to `spawn_failed` before the others are released,
// so that they can see the failure and stop.
void run_phase(uint32_t count, const std::function<void(uint32_t, phase_gate &)> &worker,
               const std::function<void(uint32_t, const std::system_error &)> &spawn_failed,
               run_timing_t &timing);

// Runs the phases create, write, read (with verify) and remove as the flags ask,
// fills `stats`, and returns 0 or the errno-style code of the first failure, which
// has already been described on standard error.
int run_one(const run_config &cfg, run_stats_t &stats, run_latency *latency = nullptr);

}  // namespace kvarn
