// Result table: header, pass and fail lines in both widths and styles, and the unit scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "capture.h"
#include "kvarn_latency.h"
#include "kvarn_util.h"

namespace
{

struct kmgt_case {
    uint64_t value;
    const char *text;
};

class Uint64ToKmgt : public ::testing::TestWithParam<kmgt_case>
{
};

// uint64_to_kmgt divides by powers of 1024 and truncates (1536 prints "1k", 2^20 - 1 prints
// "1023k"); from 2^50 upward it prints "inf".
TEST_P(Uint64ToKmgt, Boundaries)
{
    char buf[32];
    // The returned pointer is compared directly, so the function returns text held in the caller's
    // buffer.
    EXPECT_STREQ(uint64_to_kmgt(buf, GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Units, Uint64ToKmgt,
    ::testing::Values(kmgt_case{0, "0"}, kmgt_case{1023, "1023"}, kmgt_case{1024, "1k"},
                      kmgt_case{1536, "1k"}, kmgt_case{(1ULL << 20) - 1, "1023k"},
                      kmgt_case{1ULL << 20, "1m"}, kmgt_case{5ULL << 30, "5g"},
                      kmgt_case{1ULL << 40, "1t"}, kmgt_case{(1ULL << 50) - 1, "1023t"},
                      kmgt_case{1ULL << 50, "inf"}, kmgt_case{UINT64_MAX, "inf"}));

// One kmgt_per_sec case: bytes, seconds and the expected rate text.
struct rate_case {
    uint64_t bytes;
    double seconds;
    const char *text;
};

class KmgtPerSec : public ::testing::TestWithParam<rate_case>
{
};

TEST_P(KmgtPerSec, Boundaries)
{
    char buf[32];
    EXPECT_STREQ(kmgt_per_sec(buf, GetParam().bytes, GetParam().seconds), GetParam().text);
}

// Rates have two decimals and the same 1024 steps: 3 bytes in 2 s is "1.50" and 3 MiB in 2 s is
// "1.50m"; zero seconds, or a rate of 2^50 per second or more, is "inf".
INSTANTIATE_TEST_SUITE_P(Rates, KmgtPerSec,
                         ::testing::Values(rate_case{512, 1, "512.00"}, rate_case{1536, 1, "1.50k"},
                                           rate_case{3, 2, "1.50"}, rate_case{1023, 1, "1023.00"},
                                           rate_case{1024, 1, "1.00k"},
                                           rate_case{3ULL << 20, 2, "1.50m"},
                                           rate_case{1ULL << 40, 1, "1.00t"},
                                           rate_case{1ULL << 50, 1, "inf"},
                                           rate_case{1ULL << 51, 1, "inf"}, rate_case{1, 0, "inf"},
                                           rate_case{UINT64_MAX, 1, "inf"}));

TEST(KmgtPerSec, NotANumberPrintsAsNumberFormat)
{
    char buf[32];
    // Zero bytes over zero seconds is 0/0, a NaN, which is printed through the number format
    // instead of "inf"; only the substring is checked.
    std::string text = kmgt_per_sec(buf, 0, 0);
    EXPECT_NE(text.find("nan"), std::string::npos) << text;
}

// Captures stdout while printing the header; only verbose selects its width.
std::string header_of(uint32_t verbose)
{
    cmd_args_t args{};
    args.verbose = verbose;
    fd_capture out(1);
    print_stats_header(&args);
    return out.finish();
}

TEST(Header, ShortAndLong)
{
    // The short header has 7 columns and a 79-dash rule; the long one has 22 columns and 197
    // dashes.
    EXPECT_EQ(header_of(0),
              "status    name        id\twr-data\twr-ch\twr-bw\trd-data\trd-ch\trd-bw\n" +
                  std::string(79, '-') + "\n");
    EXPECT_EQ(
        header_of(1),
        "status    name        id\tth-cnt\trg-cnt\trg-sz\tch-sz\toffset\trg-no\tch-no\tth-dly\t"
        "flags\tblksz\ttime\tcr-time\trm-time\twr-time\trd-time\twr-data\twr-ch\twr-bw\t"
        "rd-data\trd-ch\trd-bw\n" +
            std::string(197, '-') + "\n");
}

// Builds a timing whose only set field is the elapsed time, the one the table reads.
run_timing_t elapsed(uint32_t sec, uint32_t nsec)
{
    run_timing_t t{};
    t.elapsed = {sec, nsec};
    return t;
}

// Two threads, three 4 MiB regions in 1 MiB chunks: 1 MiB written in 2 s, 2 MiB read in 0.5 s.
run_stats_t sample()
{
    // Rates derive as 1 MiB / 2 s = 524288 bytes/s and 2 MiB / 0.5 s = 4194304 bytes/s.
    run_stats_t s{};
    s.id = 3;
    s.thread_count = 2;
    s.region_count = 3;
    s.region_size = 4ULL << 20;
    s.chunk_size = 1ULL << 20;
    s.offset = 0;
    s.region_noise = 0;
    s.chunk_noise = 100;
    s.thread_delay = 2048;
    s.flags = 0x13;
    s.block_size = 4096;
    s.total_time = elapsed(3, 5);
    s.create_time = elapsed(0, 1600000);
    s.remove_time = elapsed(0, 0);
    s.write_time = elapsed(2, 0);
    s.read_time = elapsed(0, 500000000);
    s.write_bytes = 1ULL << 20;
    s.write_chunks = 4;
    s.read_bytes = 2ULL << 20;
    s.read_chunks = 8;
    return s;
}

// Copies are passed by pointer; print_stats writes to stdout, which is captured.
std::string line_of(cmd_args_t args, run_stats_t stats)
{
    fd_capture out(1);
    print_stats(&args, &stats);
    return out.finish();
}

// name defaults to "seq"; a nonzero rc turns the line into a FAIL line.
cmd_args_t style(uint32_t verbose, uint32_t human, int rc = 0, const char *name = "seq")
{
    cmd_args_t a{};
    a.name = const_cast<char *>(name);
    a.verbose = verbose;
    a.human_readable = human;
    a.rc = rc;
    return a;
}

TEST(Line, ShortRawPass)
{
    // Raw short line: bytes and chunks as integers, bandwidth with four decimals.
    EXPECT_EQ(line_of(style(0, 0), sample()),
              "PASS:     seq          3\t1048576\t4\t524288.0000\t2097152\t8\t4194304.0000\n");
}

TEST(Line, ShortScaledPass)
{
    // Scaled form: 524288 bytes/s becomes "512.00k" and 1048576 bytes becomes "1m".
    EXPECT_EQ(line_of(style(0, 1), sample()),
              "PASS:     seq          3\t1m\t4\t512.00k\t2m\t8\t4.00m\n");
}

TEST(Line, LongRawPass)
{
    // Raw long line: flags in hex, the five times as seconds with nine decimals (3 s + 5 ns is
    // "3.000000005"), then the short columns.
    EXPECT_EQ(line_of(style(1, 0), sample()),
              "PASS:     seq          3\t2\t3\t4194304\t1048576\t0\t0\t100\t2048\t0x13\t4096\t"
              "3.000000005\t0.001600000\t0.000000000\t2.000000000\t0.500000000\t"
              "1048576\t4\t524288.0000\t2097152\t8\t4194304.0000\n");
}

TEST(Line, LongScaledPass)
{
    // Scaled long line: 2048 is "2k", flags 0x13 are "wr--p--", and times are rounded: 3.000000005
    // s shows "3.00", 0.5 s "0.50", while 0.0016 s shows "0.002" with a third decimal.
    EXPECT_EQ(line_of(style(1, 1), sample()),
              "PASS:     seq          3\t2\t3\t4m\t1m\t0\t0\t100\t2k\twr--p--\t4k\t"
              "3.00\t0.002\t0.000\t2.00\t0.50\t1m\t4\t512.00k\t2m\t8\t4.00m\n");
}

TEST(Line, FailShowsConfigurationOnly)
{
    // A failing run prints its code right-aligned in three places and only the configuration
    // columns, ending in a tab; the short form therefore stops after the id.
    EXPECT_EQ(line_of(style(0, 0, 5), sample()), "FAIL:   5 seq          3\t\n");
    EXPECT_EQ(line_of(style(0, 1, 5), sample()), "FAIL:   5 seq          3\t\n");
    EXPECT_EQ(line_of(style(1, 0, 13), sample()),
              "FAIL:  13 seq          3\t2\t3\t4194304\t1048576\t0\t0\t100\t2048\t0x13\t4096\t\n");
    EXPECT_EQ(line_of(style(1, 1, 13), sample()),
              "FAIL:  13 seq          3\t2\t3\t4m\t1m\t0\t0\t100\t2k\twr--p--\t4k\t\n");
}

TEST(Line, StatusColumnWidensForLongCodes)
{
    // Codes wider than three characters push the name right (1000, -100), while -99 still fits.
    EXPECT_EQ(line_of(style(0, 0, 1000), sample()), "FAIL: 1000 seq          3\t\n");
    EXPECT_EQ(line_of(style(0, 0, -100), sample()), "FAIL: -100 seq          3\t\n");
    EXPECT_EQ(line_of(style(0, 0, -99), sample()), "FAIL: -99 seq          3\t\n");
}

TEST(Line, NullNameAndLongName)
{
    // A null name prints as "kvarn"; a name longer than its padded width is followed by a single
    // space before the id.
    EXPECT_EQ(line_of(style(0, 0, 1, nullptr), sample()), "FAIL:   1 kvarn        3\t\n");
    EXPECT_EQ(line_of(style(0, 0, 1, "a-very-long-name"), sample()),
              "FAIL:   1 a-very-long-name 3\t\n");
}

TEST(Line, ZeroElapsedTimesGiveInfiniteRates)
{
    // Zero elapsed time makes both rates "inf" in either style, while zero bytes over zero time
    // prints NaN.
    run_stats_t s = sample();
    s.write_time = elapsed(0, 0);
    s.read_time = elapsed(0, 0);
    EXPECT_EQ(line_of(style(0, 0), s),
              "PASS:     seq          3\t1048576\t4\tinf\t2097152\t8\tinf\n");
    EXPECT_EQ(line_of(style(0, 1), s), "PASS:     seq          3\t1m\t4\tinf\t2m\t8\tinf\n");

    s.read_bytes = 0;
    std::string raw = line_of(style(0, 0), s);
    EXPECT_NE(raw.find("\t0\t8\t"), std::string::npos) << raw;
    EXPECT_NE(raw.rfind("nan\n"), std::string::npos) << raw;
}

// Seven flag characters in order: w 0x1, r 0x2, v 0x4, c 0x8, then p for 0x10 or s without it, z
// for 0x20 or 0x40, O for 0x80; the raw form is unpadded hex.
TEST(Line, FlagsColumnCharacters)
{
    struct {
        uint32_t flags;
        const char *scaled;
        const char *raw;
    } cases[] = {
        {0x00, "----s--", "0x0"},  {0x13, "wr--p--", "0x13"}, {0x0c, "--vcs--", "0xc"},
        {0x20, "----sz-", "0x20"}, {0x40, "----sz-", "0x40"}, {0x80, "----s-O", "0x80"},
        {0xff, "wrvcpzO", "0xff"},
    };
    for (const auto &c : cases) {
        run_stats_t s = sample();
        s.flags = c.flags;
        std::string scaled = line_of(style(1, 1, 1), s);
        std::string raw = line_of(style(1, 0, 1), s);
        // Searching between the neighbouring columns pins the flags column exactly, and rc 1 makes
        // it the last one.
        EXPECT_NE(scaled.find(std::string("\t2k\t") + c.scaled + "\t4k\t\n"), std::string::npos)
            << scaled;
        EXPECT_NE(raw.find(std::string("\t2048\t") + c.raw + "\t4096\t\n"), std::string::npos)
            << raw;
    }
}

TEST(Line, HugeCountsScaleToInf)
{
    // 2^50 bytes prints "inf", 2^50 - 1 chunks prints "1023t", and 2^50 bytes in 1 s is an "inf"
    // rate.
    run_stats_t s = sample();
    s.write_bytes = 1ULL << 50;
    s.write_chunks = (1ULL << 50) - 1;
    s.write_time = elapsed(1, 0);
    EXPECT_EQ(line_of(style(0, 1), s), "PASS:     seq          3\tinf\t1023t\tinf\t2m\t8\t4.00m\n");
}

// Below 128 ns every value has a bucket of its own; above, a percentile may be high by at
// most 1/128 of the true sample, and never above the largest sample.
TEST(LatencyHistogram, PercentilesOfKnownSamples)
{
    kvarn::latency_histogram empty;
    // Percentiles take thousandths of a percent (50000 is the median); an empty histogram answers
    // 0.
    EXPECT_EQ(empty.percentile(50000), 0u);
    EXPECT_EQ(empty.count(), 0u);

    kvarn::latency_histogram small;
    // Recording 100 down to 1 shows that order of recording does not matter.
    for (uint64_t v = 100; v >= 1; v--)
        small.record(v);
    EXPECT_EQ(small.count(), 100u);
    EXPECT_DOUBLE_EQ(small.mean(), 50.5);
    EXPECT_EQ(small.percentile(50000), 50u);
    EXPECT_EQ(small.percentile(99000), 99u);  // 0.99 * 100 is above 99 in doubles
    EXPECT_EQ(small.percentile(99900), 100u);
    EXPECT_EQ(small.max(), 100u);

    // 1 us to 10 ms in 10000 steps, recorded by two "threads" and merged.
    kvarn::latency_histogram a, b;
    // Odd multiples go to a and even ones to b, so only the merge brings both halves together.
    for (uint64_t i = 1; i <= 10000; i++)
        (i % 2 ? a : b).record(i * 1000);
    a.merge(b);
    EXPECT_EQ(a.count(), 10000u);
    EXPECT_DOUBLE_EQ(a.mean(), 5000500.0);
    const struct {
        uint64_t per_100k, exact;
    } expect[] = {{50000, 5000000}, {99000, 9900000}, {99900, 9990000}, {100000, 10000000}};
    // Each percentile may exceed the exact rank value by at most 1/128 of it, never fall below it.
    for (const auto &e : expect) {
        const uint64_t got = a.percentile(e.per_100k);
        EXPECT_GE(got, e.exact) << e.per_100k;
        EXPECT_LE(got, e.exact + e.exact / 128) << e.per_100k;
    }
    EXPECT_EQ(a.percentile(100000), 10000000u);  // the top is the exact maximum
    EXPECT_EQ(a.max(), 10000000u);

    // Past the last bucket's start nothing is lost: the maximum stays exact.
    kvarn::latency_histogram huge;
    // One tiny and one huge sample: the 99.9th percentile must still be exactly 2^50.
    huge.record(1);
    huge.record(uint64_t{1} << 50);
    EXPECT_EQ(huge.percentile(99900), uint64_t{1} << 50);
    EXPECT_EQ(huge.percentile(50000), 1u);
}

}  // namespace
