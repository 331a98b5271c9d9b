// timefmt.cpp: tovactl's times, parsed from the command line and shown in its output.
#include "timefmt.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace tovactl
{

namespace
{

constexpr int64_t kMicro = 1'000'000;

// Whole seconds, rounded down, and the microseconds past them: a time before the epoch has a
// fraction too, and it is not negative.
std::pair<time_t, int64_t> split_us(int64_t us)
{
    int64_t secs = us / kMicro, frac = us % kMicro;
    if (frac < 0) {
        secs -= 1;
        frac += kMicro;
    }
    return {static_cast<time_t>(secs), frac};
}

}  // namespace

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string format_time(int64_t us, bool utc)
{
    time_t secs = split_us(us).first;
    tm t{};
    if (utc)
        gmtime_r(&secs, &t);
    else
        localtime_r(&secs, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return text;
}

std::string iso_utc(int64_t us)
{
    auto [secs, frac] = split_us(us);
    tm t{};
    gmtime_r(&secs, &t);
    char text[48];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(frac));
    return text;
}

std::string seconds_text(int64_t us)
{
    // In magnitude and sign: -1 us is "-0.000001", which no split into seconds and a
    // fraction of the same sign could print.
    uint64_t magnitude = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
    char text[32];
    std::snprintf(text, sizeof text, "%s%llu.%06llu", us < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / kMicro),
                  static_cast<unsigned long long>(magnitude % kMicro));
    return text;
}

std::optional<int64_t> parse_time(std::string_view text, bool utc, int64_t now)
{
    std::string s(text);
    if (s.size() >= 3 && s[0] == '-') {
        long long n = 0;
        auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size() - 1, n);
        if (ec != std::errc() || end != s.data() + s.size() - 1 || n < 0)
            return std::nullopt;
        int64_t unit = 0;
        switch (s.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return std::nullopt;
        }
        // Further back than the clock reaches is not a time, not a wrap into the future.
        int64_t ago = 0, at = 0;
        if (__builtin_mul_overflow(static_cast<int64_t>(n), unit * kMicro, &ago) ||
            __builtin_sub_overflow(now, ago, &at))
            return std::nullopt;
        return at;
    }
    if (!s.empty() && s[0] == '@') {
        long long n = 0;
        auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
        int64_t at = 0;
        if (ec != std::errc() || end != s.data() + s.size() ||
            __builtin_mul_overflow(static_cast<int64_t>(n), kMicro, &at))
            return std::nullopt;
        return at;
    }
    tm t{};
    bool written = false;  // a date as written, which must name a day that exists
    if (s == "today" || s == "yesterday") {
        time_t secs = split_us(now).first;
        utc ? gmtime_r(&secs, &t) : localtime_r(&secs, &t);
        t.tm_hour = t.tm_min = t.tm_sec = 0;
        if (s == "yesterday")
            t.tm_mday -= 1;
    } else {
        std::replace(s.begin(), s.end(), 'T', ' ');
        const char *end = nullptr;
        for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
            t = tm{};
            end = strptime(s.c_str(), format, &t);
            if (end != nullptr && *end == '\0')
                break;
            end = nullptr;
        }
        if (end == nullptr)
            return std::nullopt;
        written = true;
    }
    tm asked = t;
    t.tm_isdst = -1;
    time_t secs = utc ? timegm(&t) : mktime(&t);
    // mktime and timegm carry an impossible day into the next month: 2024-02-31 would be
    // March 2nd.  (An hour that a clock change skips moves within its day, which is kept.)
    if (written && (t.tm_year != asked.tm_year || t.tm_mon != asked.tm_mon ||
                    t.tm_mday != asked.tm_mday))
        return std::nullopt;
    return static_cast<int64_t>(secs) * kMicro;
}

std::string duration_text(int64_t us)
{
    char text[32];
    if (us < 1000)
        std::snprintf(text, sizeof text, "%lld us", static_cast<long long>(us));
    else if (us < 10'000'000)
        std::snprintf(text, sizeof text, "%.1f ms", us / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1f s", us / 1e6);
    return text;
}

}  // namespace tovactl
