// parix_sweep.h: the correctness sweep of parix_test: every implementation against the reference.
#ifndef TOVA_PARIX_SWEEP_H
#define TOVA_PARIX_SWEEP_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace parix_sweep {

struct grid {
    std::span<const uint64_t> dcols;
    std::span<const uint64_t> shifts;
    std::span<const uint64_t> sectors;  // I/O sizes in sectors of the geometry's shift
    std::span<const uint64_t> sizes;    // or in bytes; used instead of sectors when not empty
    uint64_t seed;
    int64_t verbose;
};

// Runs the sweep over every supported implementation (or only `only` when not empty). Returns
// 0 when everything matched; otherwise writes the first mismatch to `err` and returns 1.
int run(const grid &g, std::string_view only, FILE *out, FILE *err);

}  // namespace parix_sweep

#endif
