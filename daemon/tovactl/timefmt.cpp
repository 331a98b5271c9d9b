// timefmt.cpp: tovactl's times, parsed from the command line and shown in its output.
#include "timefmt.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tovactl
{

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string format_time(int64_t us, bool utc)
{
    time_t secs = static_cast<time_t>(us / 1'000'000);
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
    time_t secs = static_cast<time_t>(us / 1'000'000);
    tm t{};
    gmtime_r(&secs, &t);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(us % 1'000'000));
    return text;
}

std::optional<int64_t> parse_time(std::string_view text, bool utc)
{
    std::string s(text);
    int64_t now = now_us();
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
        return now - static_cast<int64_t>(n) * unit * 1'000'000;
    }
    if (!s.empty() && s[0] == '@') {
        long long n = 0;
        auto [end, ec] = std::from_chars(s.data() + 1, s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return static_cast<int64_t>(n) * 1'000'000;
    }
    tm t{};
    if (s == "today" || s == "yesterday") {
        time_t secs = static_cast<time_t>(now / 1'000'000);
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
    }
    t.tm_isdst = -1;
    time_t secs = utc ? timegm(&t) : mktime(&t);
    return static_cast<int64_t>(secs) * 1'000'000;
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
