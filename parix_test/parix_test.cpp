// parix_test.cpp: the parity test tool: the correctness sweep, or with -B the benchmark.
#include <getopt.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "parix.h"
#include "parix_bench.h"
#include "parix_sweep.h"

namespace {

// The fixed part of the help; print_usage appends the implementation list to it.
constexpr char usage_text[] =
    "Usage: parix_test [-Bhv] [-d DCOLS] [-e SEED] [-i IMPL] [-s SHIFT] [-z SIZE]\n"
    "Checks every parity implementation against the reference, or benchmarks them.\n"
    "\n"
    "  -B, --benchmark     time generation and reconstruction of every implementation\n"
    "  -d, --dcols=N       data columns (1 to 65536; benchmark default 8, sweep: a grid)\n"
    "  -e, --seed=N        seed of the sweep's data (default 1)\n"
    "  -h, --help          show this help and exit\n"
    "  -i, --impl=NAME     sweep only this implementation\n"
    "  -s, --shift=N       sector shift of the sweep (0 to 24; default: a grid)\n"
    "  -v, --verbose       more output; repeat for every geometry\n"
    "  -z, --size=BYTES    I/O size of the sweep, a whole number of sectors, suffix K, M or G\n"
    "                      (at most 1G; default: a grid of sector counts)\n";

// The help, with the implementation names from least to most preferred, those this CPU runs
// marked: the library's own list, so that it cannot go stale.
void print_usage()
{
    std::fputs(usage_text, stdout);
    std::fputs("\nImplementations, least to most preferred (* runs on this CPU):\n ", stdout);
    // width counts the leading space already printed. Each entry adds a space, the name and a star
    // if it runs here. At width 70, an 8-letter starred name needs 10 more; 80 > 78, so it starts
    // a new line.
    size_t width = 1;
    for (size_t i = 0; const char *name = vdev_parix_impl_name(i); i++) {
        const bool runs = vdev_parix_impl_supported(name) != 0;
        const size_t len = std::strlen(name) + 1 + runs;
        if (width + len > 78) {
            std::fputs("\n ", stdout);
            width = 1;
        }
        std::printf(" %s%s", name, runs ? "*" : "");
        width += len;
    }
    std::fputs("\n", stdout);
}

// fmt takes exactly one %s, filled from arg. Exits with status 2, like the other usage errors.
[[noreturn]] void usage_error(const char *fmt, const char *arg)
{
    std::fprintf(stderr, "parix_test: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry 'parix_test --help' for more information.\n");
    std::exit(2);
}

// Parses a whole decimal argument within lo..hi, or exits with status 2. With suffixes, one
// trailing K, M or G in either case multiplies by 2^10, 2^20 or 2^30.
uint64_t parse_number(const char *opt, const char *arg, uint64_t lo, uint64_t hi,
                      bool suffixes = false)
{
    const std::string_view s(arg);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    uint64_t scale = 1;
    // A suffix is looked at only when exactly one character follows the digits. A longer tail or
    // an unknown letter leaves end short of the string and is reported as not a number below.
    if (ec == std::errc() && suffixes && end != s.data() + s.size() && end + 1 == s.data() + s.size()) {
        switch (*end) {
        case 'k': case 'K': scale = uint64_t{1} << 10; end++; break;
        case 'm': case 'M': scale = uint64_t{1} << 20; end++; break;
        case 'g': case 'G': scale = uint64_t{1} << 30; end++; break;
        default: break;
        }
    }
    // The bound is checked before scaling, so the product cannot overflow. With hi 2^30, "2G"
    // gives 2 > 2^30 / 2^30 = 1 and is refused, while "1G" passes as 2^30.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > hi / scale)) {
        std::fprintf(stderr, "parix_test: %s: '%s' is out of range (%llu to %llu)\n", opt, arg,
                     static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        std::exit(2);
    }
    // Empty input, a sign or stray characters such as "12x" end up here.
    if (ec != std::errc() || end != s.data() + s.size())
        usage_error("%s needs a number", opt);
    v *= scale;
    // lo is checked after scaling, so "0K" still fails a lower bound of 1.
    if (v < lo || v > hi) {
        std::fprintf(stderr, "parix_test: %s: '%s' is out of range (%llu to %llu)\n", opt, arg,
                     static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
        std::exit(2);
    }
    return v;
}

// Default sweep grids for data columns, shifts and sector counts, used when -d, -s or -z is not
// given.
constexpr uint64_t grid_dcols[] = {1, 2, 3, 4, 5, 7, 8, 11, 16};
constexpr uint64_t grid_shifts[] = {0, 3, 9, 12};
constexpr uint64_t grid_sectors[] = {1, 2, 3, 7, 8, 9, 17, 33};

}  // namespace

int main(int argc, char **argv)
{
    static const option longopts[] = {
        {"benchmark", no_argument, nullptr, 'B'},    {"dcols", required_argument, nullptr, 'd'},
        {"seed", required_argument, nullptr, 'e'},   {"help", no_argument, nullptr, 'h'},
        {"impl", required_argument, nullptr, 'i'},   {"shift", required_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, 'v'},      {"size", required_argument, nullptr, 'z'},
        {nullptr, 0, nullptr, 0},
    };
    // have_shift is needed because 0 is a valid shift, whereas dcols and size accept only values
    // from 1, so their zero means not given.
    bool bench = false, have_shift = false;
    const char *only = "";
    // Default seed 1, as the help states; -e overrides it.
    pxo_opts.pxo_seed = 1;

    int opt;
    while ((opt = getopt_long(argc, argv, "Bd:e:hi:s:vz:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'B': bench = true; break;
        // parse_number refuses values below 1 here, so a zero pxo_dcols can only mean -d was not
        // given; both the benchmark and the sweep test for that.
        case 'd': pxo_opts.pxo_dcols = parse_number("--dcols", optarg, 1, 65536); break;
        case 'e': pxo_opts.pxo_seed = parse_number("--seed", optarg, 0, UINT64_MAX); break;
        case 'h': print_usage(); return 0;
        case 'i': only = optarg; break;
        case 's':
            pxo_opts.pxo_shift = parse_number("--shift", optarg, 0, 24);
            have_shift = true;
            break;
        case 'v': pxo_opts.pxo_v++; break;
        case 'z':
            pxo_opts.pxo_io_size = parse_number("--size", optarg, 1, uint64_t{1} << 30, true);
            break;
        // getopt_long has already reported the unknown option or missing argument on stderr.
        default: std::fputs("Try 'parix_test --help' for more information.\n", stderr); return 2;
        }
    }
    // Operands are not accepted; the first one is named in the error.
    if (optind < argc)
        usage_error("unexpected argument '%s'", argv[optind]);

    if (bench) {
        // The benchmark needs a column count and uses 8 when -d was not given.
        if (pxo_opts.pxo_dcols == 0)
            pxo_opts.pxo_dcols = 8;
        run_parix_benchmark();
        return 0;
    }

    // Checked up front, because with an unknown name the sweep would skip every implementation and
    // still report success over zero geometries.
    if (*only != '\0' && !vdev_parix_impl_supported(only)) {
        std::fprintf(stderr,
                     "parix_test: implementation '%s' is unknown or not supported on this CPU\n",
                     only);
        return 1;
    }
    // One-element arrays backing the spans in g. They live until main returns, which is after the
    // sweep.
    const uint64_t one_dcols[] = {pxo_opts.pxo_dcols};
    const uint64_t one_shift[] = {pxo_opts.pxo_shift};
    const uint64_t one_size[] = {pxo_opts.pxo_io_size};
    parix_sweep::grid g{};
    g.dcols = pxo_opts.pxo_dcols ? std::span<const uint64_t>(one_dcols) : grid_dcols;
    g.shifts = have_shift ? std::span<const uint64_t>(one_shift) : grid_shifts;
    g.sectors = grid_sectors;
    // A given size must be whole sectors at every swept shift. Over the default shifts, --size
    // 1000 passes 0 and 3 (1000 = 125 × 8) but fails at 9, since 1000 mod 512 = 488.
    if (pxo_opts.pxo_io_size != 0) {
        for (uint64_t s : g.shifts)
            if (pxo_opts.pxo_io_size % (uint64_t{1} << s) != 0) {
                std::fprintf(stderr,
                             "parix_test: --size %llu is not a whole number of %llu-byte sectors; "
                             "choose a multiple or a smaller --shift\n",
                             static_cast<unsigned long long>(pxo_opts.pxo_io_size),
                             1ULL << s);
                return 1;
            }
        // With sizes set, run() ignores the sector grid.
        g.sizes = one_size;
    }
    g.seed = pxo_opts.pxo_seed;
    g.verbose = pxo_opts.pxo_v;
    // The exit status is the sweep's: 0 when all match, 1 at the first mismatch.
    return parix_sweep::run(g, only, stdout, stderr);
}
