// parix_bench_test.cpp: the benchmark driver against the counting parity double and its clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fake_parix.h"
#include "parix_bench.h"

namespace {

// The driver tries names in this order, once per phase, which is why the rejection test expects
// the list twice.
const std::vector<std::string> all_names = {"original", "scalar",      "sse2",
                                            "ssse3",    "avx2",        "avx512f",
                                            "avx512bw", "aarch64_neon", "aarch64_neonx2"};
// An output line equal to this header starts a section: the first one opens generation, the second
// reconstruction.
const char header[] = "impl, math, dcols, iosize, disk_bw, total_bw, iter";
const char gen_banner[] = "================\n\nBenchmarking parity generation...\n\n";
const char rec_banner[] = "================\n\nBenchmarking data reconstruction...\n\n";

// One parsed result row, with the seven comma-separated fields in header order.
struct line {
    std::string impl, math;
    uint64_t dcols, iosize;
    double disk_bw, total_bw;
    uint64_t iter;
};

struct output {
    std::string text;
    std::vector<line> gen, rec;
};

// Strips only leading spaces, because splitting on ',' leaves one before every field after the
// first.
std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b);
}

// Resets the fake so it accepts only the given names, and clears all options except data columns
// and verbosity. It captures stdout around one benchmark run and then sorts the result rows. Rows
// after the first header go to gen and rows after the second to rec. Lines without ", ", such as
// banners and blank lines, are skipped, and exactly two headers are required.
output run(uint64_t dcols, int64_t verbose, std::vector<std::string> accepted)
{
    fake_parix::reset(std::move(accepted));
    pxo_opts = {};
    pxo_opts.pxo_dcols = dcols;
    pxo_opts.pxo_v = verbose;
    testing::internal::CaptureStdout();
    run_parix_benchmark();
    // Flushes buffered stdio output so that it lands in the capture before the capture is read.
    std::fflush(stdout);
    output out;
    out.text = testing::internal::GetCapturedStdout();

    std::istringstream in(out.text);
    std::string l;
    int headers = 0;
    while (std::getline(in, l)) {
        if (l == header) {
            headers++;
            continue;
        }
        if (l.find(", ") == std::string::npos)
            continue;
        std::vector<std::string> f;
        std::istringstream fields(l);
        for (std::string x; std::getline(fields, x, ',');)
            f.push_back(trim(x));
        EXPECT_EQ(f.size(), 7u) << l;
        if (f.size() != 7)
            continue;
        line r{f[0], f[1], std::stoull(f[2]), std::stoull(f[3]), std::stod(f[4]),
               std::stod(f[5]), std::stoull(f[6])};
        (headers == 1 ? out.gen : out.rec).push_back(r);
    }
    EXPECT_EQ(headers, 2);
    return out;
}

}  // namespace

TEST(ParixBench, LinesComeGroupedByImplementationMethodAndRisingSize)
{
    const auto out = run(8, 0, {"scalar", "original"});
    // Generation has 2 names × 3 methods × 13 sizes (2^12 to 2^24). Reconstruction at 8 columns
    // has 2 × 7 × 10 sizes (2^15 to 2^24).
    ASSERT_EQ(out.gen.size(), 2u * 3 * 13);
    ASSERT_EQ(out.rec.size(), 2u * 7 * 10);

    // The driver's own list decides the order, not the order the library accepts names in.
    size_t k = 0;
    for (const char *impl : {"original", "scalar"})
        for (int m = 0; m < 3; m++)
            for (int s = 12; s <= 24; s++, k++) {
                EXPECT_EQ(out.gen[k].impl, impl);
                EXPECT_EQ(out.gen[k].math, parix_gen_name[m]);
                EXPECT_EQ(out.gen[k].iosize, 1ull << s);
                EXPECT_EQ(out.gen[k].dcols, 8u);
            }
    k = 0;
    for (const char *impl : {"original", "scalar"})
        for (int m = 0; m < 7; m++)
            for (int s = 15; s <= 24; s++, k++) {
                EXPECT_EQ(out.rec[k].impl, impl);
                EXPECT_EQ(out.rec[k].math, parix_rec_name[m]);
                EXPECT_EQ(out.rec[k].iosize, 1ull << s) << "16384 / 8 falls under the skip rule";
            }
    // rfind with position 0 is a prefix test: the output must start with the header.
    EXPECT_EQ(out.text.find("====="), std::string::npos) << "banners only when verbose";
    EXPECT_EQ(out.text.rfind(header, 0), 0u);
}

TEST(ParixBench, BannersPrecedeEachHeaderWhenVerbose)
{
    const auto out = run(8, 3, {});
    // No name is accepted, so each phase prints its banner and header and no rows.
    EXPECT_EQ(out.text, std::string(gen_banner) + header + "\n" + rec_banner + header + "\n");
    EXPECT_EQ(run(8, -1, {}).text, out.text) << "any nonzero verbosity is verbose";
}

TEST(ParixBench, RejectedNamesYieldNoLinesButAreAllTriedInOrder)
{
    const auto none = run(8, 0, {});
    // With every name rejected, only the two headers appear. The fake still records both passes
    // over the full list, and no map is made.
    EXPECT_EQ(none.text, std::string(header) + "\n" + header + "\n");
    std::vector<std::string> twice = all_names;
    twice.insert(twice.end(), all_names.begin(), all_names.end());
    EXPECT_EQ(fake_parix::impl_calls(), twice);
    EXPECT_TRUE(fake_parix::maps().empty());

    // "no-such-name" is never asked for, so only avx2 rows and maps appear.
    const auto one = run(8, 0, {"avx2", "no-such-name"});
    ASSERT_FALSE(one.gen.empty());
    for (const auto &l : one.gen)
        EXPECT_EQ(l.impl, "avx2");
    for (const auto &m : fake_parix::maps())
        EXPECT_EQ(m.impl, "avx2");
}

TEST(ParixBench, SkipRuleFollowsColumnSize)
{
    struct {
        uint64_t dcols;
        size_t rec_sizes;
        uint64_t first;
    } cases[] = {{1, 13, 4096}, {8, 10, 32768}, {4096, 1, 1u << 24}, {4097, 0, 0}};
    for (const auto &c : cases) {
        const auto out = run(c.dcols, 0, {"scalar"});
        EXPECT_EQ(out.gen.size(), 3u * 13) << c.dcols << " columns: generation never skips";
        ASSERT_EQ(out.rec.size(), 7 * c.rec_sizes) << c.dcols << " columns";
        if (c.rec_sizes > 0) {
            EXPECT_EQ(out.rec.front().iosize, c.first);
        }
        // A skipped size makes no map either.
        EXPECT_EQ(fake_parix::maps().size(), out.gen.size() + out.rec.size());
    }
}

TEST(ParixBench, TargetsAreTheRowPrefixThatTheDataColumnsAllow)
{
    // Row m lists the targets for reconstruction method m. Only the first min(dcols, 3) of them
    // are used, so two columns with method 3 give {2, 3}.
    const int tgt[7][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {2, 3, 4},
                           {1, 3, 4}, {0, 3, 4}, {3, 4, 5}};
    for (uint64_t dcols : {1, 2, 3, 5}) {
        const auto out = run(dcols, 0, {"original"});
        const auto &maps = fake_parix::maps();
        const size_t ntg = dcols < 3 ? dcols : 3;
        const size_t rec_sizes = out.rec.size() / 7;
        ASSERT_GT(rec_sizes, 0u);
        for (size_t i = 0; i < out.rec.size(); i++) {
            // Reconstruction maps follow all the generation maps. Rows are grouped by method, so
            // row i belongs to method i / rec_sizes.
            const auto &m = maps[out.gen.size() + i];
            EXPECT_EQ(m.parity, 3u);
            EXPECT_EQ(m.cols, dcols + 3);
            const int *row = tgt[i / rec_sizes];
            EXPECT_EQ(m.targets, std::vector<int>(row, row + ntg)) << dcols << " data columns";
        }
    }
}

TEST(ParixBench, EveryLineSpendsTheByteBudgetInParityCallsOnly)
{
    const auto out = run(8, 0, {"original"});
    const auto &maps = fake_parix::maps();
    ASSERT_EQ(maps.size(), out.gen.size() + out.rec.size());
    for (size_t i = 0; i < maps.size(); i++) {
        const bool gen = i < out.gen.size();
        const line &l = gen ? out.gen[i] : out.rec[i - out.gen.size()];
        const auto &m = maps[i];
        // Generation spends 2^32 bytes per row and reconstruction 2^29. For example, generation at
        // 4096 bytes runs 2^20 iterations and at 2^24 runs 256, while reconstruction at 2^24 runs
        // 32.
        EXPECT_EQ(l.iter * l.iosize, gen ? 1ull << 32 : 1ull << 29);
        EXPECT_EQ(gen ? m.gen_calls : m.rec_calls, l.iter);
        EXPECT_EQ(gen ? m.rec_calls : m.gen_calls, 0u);
        EXPECT_EQ(m.io_size, l.iosize);
        EXPECT_EQ(m.shift, 12u);
        EXPECT_TRUE(m.freed);
        if (gen) {
            EXPECT_EQ(m.cols, 8 + m.parity);
            // Each generation method has 13 rows, so row i has parity i / 13 % 3 + 1. With 8 data
            // columns that means 1, 2 or 3 parity columns.
            EXPECT_EQ(m.parity, static_cast<uint64_t>(i / 13 % 3 + 1));
        }
    }
    EXPECT_EQ(out.gen.front().iter, 1048576u);
    EXPECT_EQ(out.gen.back().iter, 256u);
    EXPECT_EQ(out.rec.back().iter, 32u);
}

TEST(ParixBench, BandwidthsFollowTheTimedParityCalls)
{
    // The fake clock moves call_ns per parity call and far more for anything else, so any
    // other call inside the timed span, or a wrong divisor, shows in the rates.
    for (uint64_t dcols : {3, 8}) {
        const auto out = run(dcols, 0, {"scalar"});
        for (const auto *set : {&out.gen, &out.rec}) {
            for (const line &l : *set) {
                // Expected seconds come from the fake's fixed cost per call. disk_bw is iter ×
                // (iosize / dcols) bytes per second, in units of 2^20 bytes. total_bw scales that
                // by dcols plus the parity count, which is 3 for every reconstruction row.
                const double secs = static_cast<double>(l.iter * fake_parix::call_ns) / 1e9;
                const double disk = static_cast<double>(l.iter * (l.iosize / dcols)) /
                                    (secs * 1048576.0);
                EXPECT_NEAR(l.disk_bw, disk, disk * 1e-9 + 1e-6) << l.math << " " << l.iosize;
                uint64_t parity = 3;
                if (set == &out.gen)
                    parity = l.math == "gen_p" ? 1 : l.math == "gen_pq" ? 2 : 3;
                EXPECT_NEAR(l.total_bw, l.disk_bw * static_cast<double>(dcols + parity),
                            l.total_bw * 1e-9 + 1e-5);
                EXPECT_EQ(l.dcols, dcols);
            }
        }
    }
}

TEST(ParixBench, OneBufferServesTheWholeRun)
{
    const auto out = run(8, 0, {"original", "scalar"});
    const auto &st = fake_parix::stats();
    // One 16 MiB buffer (2^24, the largest size) is allocated with flag 0 and initialised once. It
    // is freed once, and every map uses it at offset 0.
    EXPECT_EQ(st.abd_allocs, 1);
    EXPECT_EQ(st.abd_size, 16777216u);
    EXPECT_EQ(st.abd_flag, 0);
    EXPECT_EQ(st.inits, 1);
    EXPECT_EQ(st.init_buf, st.abd_buf);
    EXPECT_EQ(st.init_size, 16777216u);
    EXPECT_EQ(st.abd_frees, 1);
    EXPECT_EQ(st.freed_buf, st.abd_buf);
    for (const auto &m : fake_parix::maps()) {
        EXPECT_EQ(m.buf, st.abd_buf);
        EXPECT_EQ(m.io_offset, 0u);
    }

    // The descriptor is cleared at the end, so a second run starts from scratch the same way.
    run(8, 0, {"original"});
    EXPECT_EQ(fake_parix::stats().abd_allocs, 1);
    EXPECT_EQ(fake_parix::maps().front().io_offset, 0u);
}
