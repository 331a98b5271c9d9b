// kvarn_fuzz.cpp: option values through the entry points kvarn's command line calls, with the
// tool's own patterns, as one command line: each line of the input is one option value.
//
// Beyond "no crash": results are the documented codes, a list never holds more values than the
// record keeps, a one-value form gives exactly one value, noise is accepted only as digits, and
// load kinds touch only their own bits.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kvarn_patterns.h"
#include "kvarn_util.h"

namespace {

constexpr const char *single_pattern = kvarn_single_pattern;
constexpr const char *list_pattern = kvarn_list_pattern;

bool all_digits(const char *s)
{
    if (*s == '\0')
        return false;
    for (; *s != '\0'; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    range_param_t range{};
    int given = 0;
    cmd_args_t args{};
    uint64_t noise = 0;
    while (!rest.empty()) {
        // The first byte of a line picks the option form, the rest is its value.
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty())
            continue;
        const std::string value(line.substr(1));  // stops at a NUL, as argv would
        const char *v = value.c_str();
        switch (static_cast<unsigned char>(line[0]) % 5) {
        case 0: {
            const int rc = set_count(single_pattern, list_pattern, &range, v, &given, "fuzz");
            FUZZ_REQUIRE(rc == 0 || rc == EINVAL, "set_count gave %d", rc);
            FUZZ_REQUIRE(range.val_count < KVARN_MAX_VALUES, "val_count %llu",
                         static_cast<unsigned long long>(range.val_count));
            FUZZ_REQUIRE(range.next_val == 0 && (given & KVARN_GIVEN_VALUE), "set_count's marks");
            break;
        }
        case 1: {
            const int which = 2 << (static_cast<unsigned char>(line[0]) / 5 % 3);
            const int before = given;
            const int rc = set_lhi(single_pattern, &range, v, which, &given, "fuzz");
            FUZZ_REQUIRE(rc == 0 ? given == (before | which) : given == before,
                         "set_lhi %d left given %d", rc, given);
            break;
        }
        case 2: {
            const uint64_t before = noise;
            const int rc = set_noise(&noise, v, "fuzz");
            FUZZ_REQUIRE(rc == 0 ? all_digits(v) : rc == EINVAL && noise == before,
                         "set_noise %d on '%s'", rc, v);
            break;
        }
        case 3: {
            const int rc = set_load_params(&args, v);
            FUZZ_REQUIRE(rc == 0 || rc == EINVAL, "set_load_params gave %d", rc);
            FUZZ_REQUIRE((args.flags & ~uint32_t{0x13}) == 0 && (args.io_type & ~uint32_t{1}) == 0,
                         "load kinds set flags %#x, io_type %#x", args.flags, args.io_type);
            break;
        }
        default: {
            const int ok = check_mutual_exclusive_command_lines(given, "fuzz");
            const int forms = given & (KVARN_GIVEN_LOW | KVARN_GIVEN_HIGH | KVARN_GIVEN_INCR);
            FUZZ_REQUIRE(ok == ((given & KVARN_GIVEN_VALUE) ? forms == 0
                                                           : forms == 0 || given == 14),
                         "given %d judged %d", given, ok);
            break;
        }
        }
        if (std::strlen(v) != 0 && (static_cast<unsigned char>(line[0]) % 5) == 0) {
            // A value the one-value pattern takes is one value.
            range_param_t one{};
            if (set_count(single_pattern, list_pattern, &one, v, nullptr, "fuzz") == 0 &&
                std::string_view(v).find(',') == std::string_view::npos)
                FUZZ_REQUIRE(one.val_count == 1, "'%s' gave %llu values", v,
                             static_cast<unsigned long long>(one.val_count));
        }
    }
    return 0;
}
