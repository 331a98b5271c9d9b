// timefmt.h: tovactl's times: the forms --since and --until take, and how times are shown.
#ifndef TOVACTL_TIMEFMT_H
#define TOVACTL_TIMEFMT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovactl
{

// The wall clock, in microseconds since the epoch.
int64_t now_us();

// "YYYY-MM-DD HH:MM:SS" in local time, or in UTC with `utc`.
std::string format_time(int64_t us, bool utc);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ": what JSON carries, one unambiguous form whatever --utc says.
std::string iso_utc(int64_t us);

// "S.ffffff", seconds since the epoch as Prometheus reads a sample's value.
std::string seconds_text(int64_t us);

// YYYY-MM-DD [HH:MM[:SS]] (a 'T' may stand for the space), today, yesterday, -N[smhd] before
// `now` (microseconds, as now_us() gives them), @SECONDS; in local time, or in UTC with `utc`.
// Nothing when `text` is none of these, or names a day or a time that cannot be.
std::optional<int64_t> parse_time(std::string_view text, bool utc, int64_t now);

// "850 us", "12.5 ms", "31.0 s".
std::string duration_text(int64_t us);

}  // namespace tovactl

#endif
