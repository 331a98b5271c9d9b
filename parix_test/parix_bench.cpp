// parix_bench.cpp: times parity generation and reconstruction per implementation, method and size.
//
// Every line processes the same number of bytes whatever its I/O size, and only the loop of
// parity calls lies between the two clock readings; the 16 MiB buffer is made once per run.
#include "parix_bench.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "parix.h"

namespace {

constexpr uint64_t bench_shift = 12;
constexpr uint64_t min_size_shift = 12;
constexpr uint64_t max_size_shift = 24;
constexpr uint64_t max_size = uint64_t{1} << max_size_shift;
constexpr uint64_t gen_budget = uint64_t{1} << 32;  // bytes per generation line
constexpr uint64_t rec_budget = uint64_t{1} << 29;  // bytes per reconstruction line
constexpr double ns_per_sec = 1e9;
constexpr double bytes_per_mib = 1048576.0;
constexpr int gen_methods = 3;
constexpr int rec_methods = 7;
constexpr uint64_t rec_parity = 3;
// A reconstruction whose column would be shorter than this is not measured.
constexpr uint64_t min_rec_column = 4096;

tovaio_t tovaio_bench;
parix_map_t *rm_bench;

const char *const parix_impl_names[] = {
    "original", "scalar",       "sse2",           "ssse3", "avx2",
    "avx512f",  "avx512bw",     "aarch64_neon",   "aarch64_neonx2", nullptr,
};

// Per method: the columns lost, parity first (P = 0, Q = 1, R = 2), then data from 3; the first
// of each row that exist in the map are used.
const int tgt[rec_methods][3] = {
    {1, 2, 3},  // rec_p: only P survives for D0
    {0, 2, 3},  // rec_q
    {0, 1, 3},  // rec_r
    {2, 3, 4},  // rec_pq
    {1, 3, 4},  // rec_pr
    {0, 3, 4},  // rec_qr
    {3, 4, 5},  // rec_pqr
};

void print_line(const char *impl, const char *math, uint64_t iosize, uint64_t total,
                unsigned iter, hrtime_t start, hrtime_t end)
{
    const double elapsed = static_cast<double>(end - start);
    const double disk_bw = static_cast<double>(iter) *
                           static_cast<double>(iosize / pxo_opts.pxo_dcols) /
                           (elapsed / ns_per_sec * bytes_per_mib);
    const double total_bw = disk_bw * static_cast<double>(total);
    std::printf("%10s, %8s, %zu, %10llu, %lf, %lf, %u\n", impl, math,
                static_cast<size_t>(pxo_opts.pxo_dcols), static_cast<unsigned long long>(iosize),
                disk_bw, total_bw, iter);
}

}  // namespace

extern "C" {

void run_gen_bench(void)
{
    if (pxo_opts.pxo_v != 0)
        std::printf("================\n\nBenchmarking parity generation...\n\n");
    std::printf("impl, math, dcols, iosize, disk_bw, total_bw, iter\n");

    for (const char *const *name = parix_impl_names; *name != nullptr; name++) {
        if (vdev_parix_impl_set(*name) != 0)
            continue;
        for (int m = 0; m < gen_methods; m++) {
            for (uint64_t s = min_size_shift; s <= max_size_shift; s++) {
                const uint64_t iosize = uint64_t{1} << s;
                tovaio_bench.io_size = iosize;
                const uint64_t parity = static_cast<uint64_t>(m) + 1;
                const uint64_t total = pxo_opts.pxo_dcols + parity;
                rm_bench = vdev_parix_map_alloc(&tovaio_bench, bench_shift, total, parity);
                const auto iter = static_cast<unsigned>(gen_budget / iosize);

                const hrtime_t start = gethrtime();
                for (unsigned i = 0; i < iter; i++)
                    vdev_parix_generate_parity(rm_bench);
                const hrtime_t end = gethrtime();

                print_line(*name, parix_gen_name[m], iosize, total, iter, start, end);
                vdev_parix_map_free(rm_bench);
                rm_bench = nullptr;
            }
        }
    }
}

void run_rec_bench(void)
{
    if (pxo_opts.pxo_v != 0)
        std::printf("================\n\nBenchmarking data reconstruction...\n\n");
    std::printf("impl, math, dcols, iosize, disk_bw, total_bw, iter\n");

    for (const char *const *name = parix_impl_names; *name != nullptr; name++) {
        if (vdev_parix_impl_set(*name) != 0)
            continue;
        for (int m = 0; m < rec_methods; m++) {
            for (uint64_t s = min_size_shift; s <= max_size_shift; s++) {
                const uint64_t iosize = uint64_t{1} << s;
                tovaio_bench.io_size = iosize;
                if (iosize / pxo_opts.pxo_dcols < min_rec_column)
                    continue;
                const uint64_t total = pxo_opts.pxo_dcols + rec_parity;
                rm_bench = vdev_parix_map_alloc(&tovaio_bench, bench_shift, total, rec_parity);
                const uint64_t dcols = rm_bench->rm_cols - rm_bench->rm_firstdatacol;
                const int ntgts = static_cast<int>(dcols < 3 ? dcols : 3);
                const auto iter = static_cast<unsigned>(rec_budget / iosize);

                const hrtime_t start = gethrtime();
                for (unsigned i = 0; i < iter; i++)
                    (void)vdev_parix_reconstruct(rm_bench, tgt[m], ntgts);
                const hrtime_t end = gethrtime();

                print_line(*name, parix_rec_name[m], iosize, total, iter, start, end);
                vdev_parix_map_free(rm_bench);
                rm_bench = nullptr;
            }
        }
    }
}

void run_parix_benchmark(void)
{
    tovaio_bench.io_offset = 0;
    tovaio_bench.io_size = max_size;
    tovaio_bench.io_abd = abd_alloc(max_size, 0);
    init_tovaio_abd(&tovaio_bench);

    run_gen_bench();
    run_rec_bench();

    abd_free(tovaio_bench.io_abd);
    std::memset(&tovaio_bench, 0, sizeof tovaio_bench);
}

}  // extern "C"
