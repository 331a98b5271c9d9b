// kvarn's I/O engine: runs one configuration of the grid and fills its statistics.
#pragma once

#include <cstdint>
#include <string>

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
    bool progress = false;  // show progress on standard error after the first second
};

// Runs the phases create, write, read (with verify) and remove as the flags ask,
// fills `stats`, and returns 0 or the errno-style code of the first failure, which
// has already been described on standard error.
int run_one(const run_config &cfg, run_stats_t &stats);

}  // namespace kvarn
