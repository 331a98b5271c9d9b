// tovactl_time_test.cpp: the times tovactl takes for --since and --until and the ones it shows,
// in a fixed zone with daylight saving time and at a fixed "now", so that no run depends on
// the machine's zone or clock.  The expected instants were worked out with date(1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "timefmt.h"

namespace
{

using tovactl::parse_time;

constexpr int64_t kSecond = 1'000'000;

// Central European time, its rule spelled out so that no zone file is needed: UTC+1, and UTC+2
// from the last Sunday of March to the last Sunday of October.
constexpr const char *kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2024-03-05 23:30:00.25 UTC, already 2024-03-06 in that zone.
constexpr int64_t kLateMarch5 = 1709681400 * kSecond + 250'000;
// 2024-03-31 12:00 UTC, the day the zone's clocks go forward: 23 hours long there.
constexpr int64_t kClocksForward = 1711886400 * kSecond;

class Time : public ::testing::Test {
protected:
    std::optional<std::string> saved;

    void SetUp() override
    {
        if (const char *tz = std::getenv("TZ"))
            saved = tz;
        ::setenv("TZ", kZone, 1);
        ::tzset();
    }

    void TearDown() override
    {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

TEST_F(Time, ParsesEveryFormInUtcAndInLocalTime)
{
    struct Case {
        const char *text;
        bool utc;
        int64_t now;
        int64_t want;
    };
    const Case cases[] = {
        {"2024-03-05", true, kLateMarch5, 1709596800 * kSecond},
        {"2024-03-05", false, kLateMarch5, 1709593200 * kSecond},  // 03-04 23:00 UTC
        {"2024-03-05 10:20", true, kLateMarch5, 1709634000 * kSecond},
        {"2024-03-05 10:20", false, kLateMarch5, 1709630400 * kSecond},
        {"2024-03-05 10:20:30", true, kLateMarch5, 1709634030 * kSecond},
        {"2024-03-05T10:20:30", false, kLateMarch5, 1709630430 * kSecond},
        {"2024-07-01 12:30", false, kLateMarch5, 1719829800 * kSecond},  // summer time
        {"2024-02-29", true, kLateMarch5, 1709164800 * kSecond},         // a leap day
        // The hour the clocks skip is the same instant either side of the change.
        {"2024-03-31 02:30", false, kLateMarch5, 1711848600 * kSecond},
        // Today and yesterday begin at midnight of the zone asked for.
        {"today", true, kLateMarch5, 1709596800 * kSecond},
        {"today", false, kLateMarch5, 1709679600 * kSecond},  // 03-06 00:00 local
        {"yesterday", true, kLateMarch5, 1709510400 * kSecond},
        {"yesterday", false, kLateMarch5, 1709593200 * kSecond},
        // On a 23-hour day, yesterday's midnight is not 24 hours before today's.
        {"today", false, kClocksForward, 1711839600 * kSecond},
        {"yesterday", false, kClocksForward, 1711753200 * kSecond},
        {"-90s", false, kLateMarch5, kLateMarch5 - 90 * kSecond},
        {"-5m", true, kLateMarch5, kLateMarch5 - 300 * kSecond},
        {"-2h", false, kLateMarch5, kLateMarch5 - 7200 * kSecond},
        {"-1d", false, kClocksForward, kClocksForward - 86400 * kSecond},
        {"-0s", false, kLateMarch5, kLateMarch5},
        {"@1700000000", false, kLateMarch5, 1700000000 * kSecond},
        {"@0", true, kLateMarch5, 0},
        {"@-60", true, kLateMarch5, -60 * kSecond},
    };
    for (const Case &c : cases) {
        std::optional<int64_t> got = parse_time(c.text, c.utc, c.now);
        ASSERT_TRUE(got.has_value()) << c.text << (c.utc ? " --utc" : "");
        EXPECT_EQ(*got, c.want) << c.text << (c.utc ? " --utc" : "") << ": off by "
                                << (*got - c.want) / kSecond << " s";
    }
}

// Each is refused whichever zone it is read in: a day that does not exist is not carried into
// the next month, and a number too large for the clock does not wrap around.
TEST_F(Time, RefusesWhatIsNotATime)
{
    const char *refused[] = {
        "",
        "-",
        "-5",
        "-5x",
        "-5.5h",
        "--5s",
        "5s",
        "@",
        "@12x",
        "@ 12",
        "@1.5",
        "tomorrow",
        "Today",
        "2024-13-01",
        "2024-02-30",
        "2023-02-29",
        "2024-04-31",
        "2024-03-05 24:00",
        "2024-03-05 10:60",
        "2024-03-05 10",
        "2024/03/05",
        "2024-03-05x",
        "-9999999999999d",
        "-9223372036854775807s",
        "@9223372036854775807",
        "@99999999999999999999",
    };
    for (const char *text : refused)
        for (bool utc : {false, true})
            EXPECT_EQ(parse_time(text, utc, kLateMarch5), std::nullopt)
                << "'" << text << "'" << (utc ? " --utc" : "");
}

// Times before the epoch come from a journal edited by hand; each form must still be one.
TEST_F(Time, ShowsTimesBeforeAndAfterTheEpoch)
{
    const int64_t t = 1709634030 * kSecond + 5;  // 2024-03-05 10:20:30.000005 UTC
    EXPECT_EQ(tovactl::format_time(t, true), "2024-03-05 10:20:30");
    EXPECT_EQ(tovactl::format_time(t, false), "2024-03-05 11:20:30");
    EXPECT_EQ(tovactl::format_time(-1, true), "1969-12-31 23:59:59");
    EXPECT_EQ(tovactl::iso_utc(t), "2024-03-05T10:20:30.000005Z");
    EXPECT_EQ(tovactl::iso_utc(-1), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(tovactl::seconds_text(t), "1709634030.000005");
    EXPECT_EQ(tovactl::seconds_text(-1), "-0.000001");
    EXPECT_EQ(tovactl::seconds_text(-1'500'000), "-1.500000");
    EXPECT_EQ(tovactl::duration_text(850), "850 us");
    EXPECT_EQ(tovactl::duration_text(12'500), "12.5 ms");
    EXPECT_EQ(tovactl::duration_text(31 * kSecond), "31.0 s");
}

}  // namespace
