// kvarn option values (suffixed numbers, lists, ranges, noise, load kinds) and the result table.
#include "kvarn_util.h"

#include <regex.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef KVARN_UTIL_TESTING
#define KVARN_LOCAL extern "C"
#else
#define KVARN_LOCAL static
#endif

namespace
{

// Releases strdup's copies through std::free, so each c_string frees its copy on every return
// path, including the early error returns.
struct free_deleter {
    void operator()(char *p) const noexcept { std::free(p); }
};
using c_string = std::unique_ptr<char, free_deleter>;

// The size the two scaling helpers hand to snprintf.
constexpr size_t kmgt_buf_size = 15;
// Indexed by the number of 10-bit shifts minus one: one shift gives 'k', four give 't'.
constexpr char kmgt_suffix[] = "kmgt";

template <size_t N>
constexpr std::array<char, N + 1> rule_of()
{
    // The braces zero-fill the array, so element N stays '\0' and puts can print the rule as a
    // string; rule_of<79>() is 79 dashes and a terminator.
    std::array<char, N + 1> line{};
    for (size_t i = 0; i < N; i++)
        line[i] = '-';
    return line;
}
// The rules under the header span the widths of the long and short tables.
constexpr auto long_rule = rule_of<197>();
constexpr auto short_rule = rule_of<79>();

}  // namespace

// Reads a decimal, 0x hex or leading-0 octal number (strtoll base 0) with one optional k/m/g/t
// suffix, case-insensitive, and scales it by 2^10 per step. It returns 0 or EINVAL and writes
// *value even when it fails.
KVARN_LOCAL int kmgt_to_uint64(const char *str, uint64_t *value)
{
    char *end = nullptr;
    // strtoll only sets errno on failure, so it is cleared first to make ERANGE refer to this call
    // alone.
    errno = 0;
    long long n = strtoll(str, &end, 0);
    bool clamped = errno == ERANGE;
    *value = static_cast<uint64_t>(n);

    // When strtoll finds no digits it returns 0 and leaves end at str, which is how an empty or
    // non-numeric string is told apart from "0".
    if (n == 0 && end == str)
        return EINVAL;

    int shift;
    // Only the first character after the digits is examined, so "4KiB" and "4kb" both stop at the
    // k; callers match the patterns before calling, and those patterns limit what may follow.
    switch (*end) {
        case '\0':
            shift = 0;
            break;
        case 'K':
        case 'k':
            shift = 10;
            break;
        case 'M':
        case 'm':
            shift = 20;
            break;
        case 'G':
        case 'g':
            shift = 30;
            break;
        case 'T':
        case 't':
            shift = 40;
            break;
        default:
            return EINVAL;
    }

    // A number too large for 64 bits must not wrap into a small, plausible size:
    // it saturates and is reported, so range checks further up refuse it.
    if (clamped || (n > 0 && shift > 0 && *value > (UINT64_MAX >> shift))) {
        *value = n < 0 ? static_cast<uint64_t>(LLONG_MIN) : UINT64_MAX;
        // Example: "17000000t" has n = 17000000, above UINT64_MAX >> 40 = 16777215, so the value
        // becomes UINT64_MAX and EINVAL is returned.
        return EINVAL;
    }
    *value <<= shift;
    // Example: "4k" gives n = 4 and shift 10, so *value = 4096.
    return 0;
}

// Compiles the pattern on every call and frees it before returning. The result is 0 on a match,
// REG_NOMATCH when the string does not match, or regcomp's error code when the pattern is bad.
KVARN_LOCAL int regex_match(const char *str, const char *pattern)
{
    regex_t re;
    // REG_ICASE lets "0X1F" and "4K" match the lowercase patterns; REG_NOSUB is enough because
    // only match or no-match is used.
    int rc = regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB);
    if (rc != 0) {
        fprintf(stderr, "Error: Couldn't do regcomp, %d\n", rc);
        return rc;
    }
    rc = regexec(&re, str, 0, nullptr, 0);
    regfree(&re);
    return rc;
}

// Checks the whole string against the list pattern, then converts each comma-separated entry into
// range->val in order and sets val_count.
KVARN_LOCAL int split_string(const char *str, const char *pattern, range_param_t *range)
{
    int rc = regex_match(str, pattern);
    if (rc != 0)
        return rc;

    // strtok_r writes NULs into the string it splits, so it works on a heap copy instead of the
    // caller's const string.
    c_string copy(strdup(str));
    if (!copy)
        return ENOMEM;

    // Entries past the 31st are dropped: the tool refuses such lists before they get here.
    const char *tokens[KVARN_MAX_VALUES - 1];
    uint64_t count = 0;
    char *save = nullptr;
    // strtok_r skips empty fields, so ",,4k,,8k," yields two entries, 4096 and 8192; the list
    // pattern's ",*" and ",+" allow such runs of commas.
    for (char *tok = strtok_r(copy.get(), ",", &save); tok && count < KVARN_MAX_VALUES - 1;
         tok = strtok_r(nullptr, ",", &save))
        tokens[count++] = tok;

    range->val_count = count;
    for (uint64_t i = 0; i < count; i++)
        (void)kmgt_to_uint64(tokens[i], &range->val[i]);
    return 0;
}

// Sets a ranged option from one value or a comma list. It returns 0 on success and EINVAL when
// neither pattern matches.
extern "C" int set_count(const char *pattern, const char *list_pattern, range_param_t *range,
                         const char *str, int *given, const char *name)
{
    uint64_t old_count = range->val_count;

    // The value bit is recorded before the string is checked, so
    // check_mutual_exclusive_command_lines sees the option even when its value is rejected.
    if (given)
        *given |= KVARN_GIVEN_VALUE;
    // next_val is reset so that stepping through the values starts again at val[0] after every
    // assignment.
    range->next_val = 0;

    // The single-value pattern is tried first; only a string it rejects is read as a list.
    if (regex_match(str, pattern) == 0) {
        (void)kmgt_to_uint64(str, &range->val[0]);
        range->val_count = 1;
        return 0;
    }

    if (split_string(str, list_pattern, range) != 0) {
        fprintf(stderr, "Error: Incorrect pattern for %s, '%s'\n", name, str);
        return EINVAL;
    }
    if (range->val_count == old_count)
        fprintf(stderr, "Error: input ignored for %s, '%s'\n", name, str);
    return 0;
}

// Stores one bound of the low/high/increment form. `which` selects the field and is also ORed into
// *given, so here `given` must not be null.
extern "C" int set_lhi(const char *pattern, range_param_t *range, const char *str, int which,
                       int *given, const char *name)
{
    int rc = regex_match(str, pattern);
    if (rc != 0) {
        fprintf(stderr, "Error: Wrong pattern in %s, '%s'\n", name, str);
        return rc;
    }

    switch (which) {
        case KVARN_GIVEN_LOW:
            (void)kmgt_to_uint64(str, &range->val_low);
            break;
        case KVARN_GIVEN_HIGH:
            (void)kmgt_to_uint64(str, &range->val_high);
            break;
        case KVARN_GIVEN_INCR:
            (void)kmgt_to_uint64(str, &range->val_inc);
            break;
        default:
            break;
    }
    *given |= which;
    return 0;
}

// Only unsigned decimal digits are accepted, so noise values take no sign, suffix or hex prefix.
extern "C" int set_noise(uint64_t *value, const char *str, const char *name)
{
    if (regex_match(str, "^[0-9]+$") != 0) {
        fprintf(stderr, "Error: Incorrect pattern for %s\n", name);
        return EINVAL;
    }
    (void)kmgt_to_uint64(str, value);
    return 0;
}

// Applies a comma list of load kinds. An unknown name is reported, but the rest of the list is
// still applied, and the result is EINVAL if any name was unknown.
extern "C" int set_load_params(cmd_args_t *args, const char *list)
{
    c_string copy(strdup(list));
    if (!copy)
        return ENOMEM;

    int rc = 0;
    char *save = nullptr;
    // Names apply left to right, so in "fpp,ssf" the later ssf clears the FPP bit that fpp set.
    for (char *tok = strtok_r(copy.get(), ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        if (strcmp(tok, "fpp") == 0) {
            args->flags |= KVARN_FLAG_FPP;
        } else if (strcmp(tok, "ssf") == 0) {
            args->flags &= ~KVARN_FLAG_FPP;
        } else if (strcmp(tok, "dmuio") == 0) {
            // dmuio selects the I/O kind and also enables both the write and the read phases.
            args->io_type |= KVARN_IO_DMUIO;
            args->flags |= KVARN_FLAG_WRITE | KVARN_FLAG_READ;
        } else {
            fprintf(stderr, "Invalid load: %s\n", tok);
            rc = EINVAL;
        }
    }
    return rc;
}

// Returns 1 when the option's given bits form an accepted combination and 0, after printing why,
// when they do not.
extern "C" int check_mutual_exclusive_command_lines(int given, const char *name)
{
    constexpr int range_bits = KVARN_GIVEN_LOW | KVARN_GIVEN_HIGH | KVARN_GIVEN_INCR;

    if (given & KVARN_GIVEN_VALUE) {
        if (given & range_bits) {
            fprintf(stderr, "Error: --%s can not be given with --%s_low, --%s_high or --%s_incr.\n",
                    name, name, name, name);
            return 0;
        }
        return 1;
    }
    // Accepted: none of low/high/incr, or exactly all three; for example low and high without incr
    // give 0x6 and are refused.
    if ((given & range_bits) == 0 || given == range_bits)
        return 1;
    fprintf(stderr, "Error: One or more values missing from --%s_low, --%s_high, --%s_incr.\n",
            name, name, name);
    return 0;
}

// Scales a count down by 1024 per step, truncating, and writes it with a k/m/g/t suffix into buf,
// which must hold kmgt_buf_size bytes. Example: 5000000 becomes 4882, then 4, giving "4m".
KVARN_LOCAL char *uint64_to_kmgt(char *buf, uint64_t value)
{
    if (value < 1024) {
        snprintf(buf, kmgt_buf_size, "%lu%c", static_cast<unsigned long>(value), 0);
        return buf;
    }
    int steps = 0;
    // At most four shifts are made; 2^50 is still 1024 after four, so it prints "inf".
    while (steps < 4) {
        value >>= 10;
        steps++;
        if (value <= 1023)
            break;
    }
    if (value > 1023)
        snprintf(buf, kmgt_buf_size, "inf");
    else
        snprintf(buf, kmgt_buf_size, "%lu%c", static_cast<unsigned long>(value),
                 kmgt_suffix[steps - 1]);
    return buf;
}

// Formats bytes per second with two decimals and a k/m/g/t suffix. Zero bytes over zero seconds
// give NaN, which takes the unscaled branch; bytes over zero seconds give infinity, which prints
// "inf".
KVARN_LOCAL char *kmgt_per_sec(char *buf, uint64_t bytes, double seconds)
{
    double rate = static_cast<double>(bytes) / seconds;
    if (rate < 1024 || std::isnan(rate)) {
        snprintf(buf, kmgt_buf_size, "%.2f%c", rate, 0);
        return buf;
    }
    int steps = 0;
    while (steps < 4) {
        rate *= 1.0 / 1024;
        steps++;
        if (rate < 1024)
            break;
    }
    if (rate >= 1024)
        snprintf(buf, kmgt_buf_size, "inf");
    else
        snprintf(buf, kmgt_buf_size, "%.2f%c", rate, kmgt_suffix[steps - 1]);
    return buf;
}

// The column names follow the order in which print_stats writes its fields, verbose and short
// alike, and the rules sit under them. Always returns 0.
extern "C" int print_stats_header(cmd_args_t *args)
{
    if (args->verbose) {
        puts(
            "status    name        id\tth-cnt\trg-cnt\trg-sz\tch-sz\toffset\trg-no\tch-no\t"
            "th-dly\tflags\tblksz\ttime\tcr-time\trm-time\twr-time\trd-time\twr-data\twr-ch\t"
            "wr-bw\trd-data\trd-ch\trd-bw");
        puts(long_rule.data());
    } else {
        puts("status    name        id\twr-data\twr-ch\twr-bw\trd-data\trd-ch\trd-bw");
        puts(short_rule.data());
    }
    return 0;
}

namespace
{

// Uses only the elapsed field of the timing; start and stop are not read.
double seconds_of(const run_timing_t &t)
{
    return static_cast<double>(t.elapsed.sec) + static_cast<double>(t.elapsed.nsec) / 1e9;
}

// One letter per run-flag bit in KVARN_FLAG order; bit 0x10 prints 'p' when set and 's' when
// clear, matching the fpp and ssf load names.
void print_flags(uint32_t flags)
{
    const char text[] = {
        (flags & 0x01) ? 'w' : '-', (flags & 0x02) ? 'r' : '-',
        (flags & 0x04) ? 'v' : '-', (flags & 0x08) ? 'c' : '-',
        (flags & 0x10) ? 'p' : 's', (flags & 0x60) ? 'z' : '-',
        (flags & 0x80) ? 'O' : '-', '\0',
    };
    printf("%s\t", text);
}

// Seconds and nanoseconds as a true decimal fraction: 3 s and 5 ns is 3.000000005, not 3.05.
void print_raw_time(const run_timing_t &t)
{
    printf("%lu.%09lu\t", static_cast<unsigned long>(t.elapsed.sec),
           static_cast<unsigned long>(t.elapsed.nsec));
}

}  // namespace

extern "C" void print_stats(cmd_args_t *args, run_stats_t *stats)
{
    // One buffer is shared by every scaled field; each printf uses the string before the next
    // helper call overwrites it.
    char buf[32];
    const bool scaled = args->human_readable != 0;

    // The status column holds PASS or FAIL with rc in a three-digit field, so the name column
    // lines up in both cases.
    if (args->rc == 0)
        printf("PASS:     ");
    else
        printf("FAIL: %3d ", args->rc);
    printf("%-12s", args->name ? args->name : "kvarn");
    printf("%2u\t", stats->id);

    if (args->verbose) {
        printf("%u\t", stats->thread_count);
        printf("%u\t", stats->region_count);
        if (scaled) {
            printf("%s\t", uint64_to_kmgt(buf, stats->region_size));
            printf("%s\t", uint64_to_kmgt(buf, stats->chunk_size));
            printf("%s\t", uint64_to_kmgt(buf, stats->offset));
            printf("%s\t", uint64_to_kmgt(buf, stats->region_noise));
            printf("%s\t", uint64_to_kmgt(buf, stats->chunk_noise));
            printf("%s\t", uint64_to_kmgt(buf, stats->thread_delay));
            print_flags(stats->flags);
            printf("%s\t", uint64_to_kmgt(buf, stats->block_size));
        } else {
            printf("%llu\t", static_cast<unsigned long long>(stats->region_size));
            printf("%llu\t", static_cast<unsigned long long>(stats->chunk_size));
            printf("%llu\t", static_cast<unsigned long long>(stats->offset));
            printf("%u\t", stats->region_noise);
            printf("%u\t", stats->chunk_noise);
            printf("%u\t", stats->thread_delay);
            printf("0x%x\t", stats->flags);
            printf("%u\t", stats->block_size);
        }
    }

    // A failed run's row ends after the configuration columns, with no times, byte counts or
    // rates.
    if (args->rc != 0) {
        printf("\n");
        return;
    }

    const double write_sec = seconds_of(stats->write_time);
    const double read_sec = seconds_of(stats->read_time);

    if (args->verbose) {
        if (scaled) {
            printf("%.2f\t", seconds_of(stats->total_time));
            printf("%.3f\t", seconds_of(stats->create_time));
            printf("%.3f\t", seconds_of(stats->remove_time));
            printf("%.2f\t", write_sec);
            printf("%.2f\t", read_sec);
        } else {
            print_raw_time(stats->total_time);
            print_raw_time(stats->create_time);
            print_raw_time(stats->remove_time);
            print_raw_time(stats->write_time);
            print_raw_time(stats->read_time);
        }
    }

    // Rates divide each phase's byte count by that phase's own elapsed time, not by the total
    // time.
    if (scaled) {
        printf("%s\t", uint64_to_kmgt(buf, stats->write_bytes));
        printf("%s\t", uint64_to_kmgt(buf, stats->write_chunks));
        printf("%s\t", kmgt_per_sec(buf, stats->write_bytes, write_sec));
        printf("%s\t", uint64_to_kmgt(buf, stats->read_bytes));
        printf("%s\t", uint64_to_kmgt(buf, stats->read_chunks));
        puts(kmgt_per_sec(buf, stats->read_bytes, read_sec));
    } else {
        printf("%lld\t", static_cast<long long>(stats->write_bytes));
        printf("%lld\t", static_cast<long long>(stats->write_chunks));
        printf("%.4f\t", static_cast<double>(stats->write_bytes) / write_sec);
        printf("%lld\t", static_cast<long long>(stats->read_bytes));
        printf("%lld\t", static_cast<long long>(stats->read_chunks));
        printf("%.4f\n", static_cast<double>(stats->read_bytes) / read_sec);
    }
    // Flushing after each row makes every result appear at once, even when stdout is a pipe or a
    // file.
    fflush(stdout);
}
