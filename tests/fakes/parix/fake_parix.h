// fake_parix.h: a counting stand-in of the parity library with a fake clock, for driver tests.
//
// The clock advances only when the library is called: by call_ns per parity call and by
// other_ns per any other call, so a bandwidth computed over anything but parity calls shows.
#ifndef TOVA_FAKE_PARIX_H
#define TOVA_FAKE_PARIX_H

#include <cstdint>
#include <string>
#include <vector>

#include "parix.h"

namespace fake_parix {

inline constexpr hrtime_t call_ns = 1000;
inline constexpr hrtime_t other_ns = 10'000'000;

struct map_record {
    std::string impl;  // current implementation when the map was made
    void *buf;         // the descriptor's buffer
    uint64_t io_size, io_offset, shift, cols, parity;
    uint64_t gen_calls = 0, rec_calls = 0;
    std::vector<int> targets;  // of the last reconstruction
    bool freed = false;
};

struct counters {
    int abd_allocs = 0, abd_frees = 0, inits = 0;
    uint64_t abd_size = 0;
    int abd_flag = -1;
    void *abd_buf = nullptr;    // the buffer handed out
    void *freed_buf = nullptr;  // the buffer given back
    void *init_buf = nullptr;
    uint64_t init_size = 0;
};

// Forgets everything; the names listed are the ones vdev_parix_impl_set accepts.
void reset(std::vector<std::string> accepted);
const std::vector<map_record> &maps();
const counters &stats();
// Every name passed to vdev_parix_impl_set, in order.
const std::vector<std::string> &impl_calls();

}  // namespace fake_parix

#endif
