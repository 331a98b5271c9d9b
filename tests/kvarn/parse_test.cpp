// Option-value parsing: suffixed numbers, lists, ranges, noise, load kinds, form conflicts.
#include <gtest/gtest.h>

#include <regex.h>
#include <cerrno>
#include <cstdint>
#include <string>

#include "capture.h"
#include "kvarn_util.h"

namespace
{

// Anchored single-value pattern: digits with at most one unit letter; the RegexMatch test shows
// "12K" matching it, so the letter class also admits upper case.
constexpr const char *number = "^[0-9]+[kmgt]?$";
// List pattern: digits, unit letters and commas in any order, so empty elements such as ",1,,2,"
// pass, while letters like 'x' or ';' do not.
constexpr const char *list = "^[0-9kmgt,]+$";

// One kmgt_to_uint64 case: input text, expected return code and the value expected in the output
// afterwards.
struct parse_case {
    const char *text;
    int rc;
    uint64_t value;
};

class KmgtToUint64 : public ::testing::TestWithParam<parse_case>
{
};

TEST_P(KmgtToUint64, ResultAndValue)
{
    const parse_case &c = GetParam();
    // Sentinel: every case expects some value other than 0xdeadbeef, so each case proves the
    // output is written even when the result is EINVAL.
    uint64_t value = 0xdeadbeef;
    EXPECT_EQ(kmgt_to_uint64(c.text, &value), c.rc) << "'" << c.text << "'";
    EXPECT_EQ(value, c.value) << "'" << c.text << "'";
}

// Traces: "0x10k" gives 16 * 1024 = 16384, so the base prefix is read before the unit; "010" is
// octal 8; "-1" wraps to UINT64_MAX with result 0; "5x" keeps 5 but reports EINVAL, while "4KB"
// passes because text after a valid unit letter is accepted.
INSTANTIATE_TEST_SUITE_P(
    SuffixesAndBases, KmgtToUint64,
    ::testing::Values(parse_case{"", EINVAL, 0}, parse_case{"0", 0, 0}, parse_case{"1k", 0, 1024},
                      parse_case{"1K", 0, 1024}, parse_case{"3m", 0, 3ULL << 20},
                      parse_case{"2g", 0, 2ULL << 30}, parse_case{"1t", 0, 1ULL << 40},
                      parse_case{"1T", 0, 1ULL << 40}, parse_case{"0x10", 0, 16},
                      parse_case{"0X1f", 0, 31}, parse_case{"010", 0, 8}, parse_case{"  7", 0, 7},
                      parse_case{"+7", 0, 7}, parse_case{"5x", EINVAL, 5},
                      parse_case{"k", EINVAL, 0}, parse_case{"4KB", 0, 4096},
                      parse_case{"-1", 0, UINT64_MAX}, parse_case{"0x10k", 0, 16 * 1024}));

// A number too large for 64 bits saturates and is reported instead of wrapping around.
INSTANTIATE_TEST_SUITE_P(Overflow, KmgtToUint64,
                         ::testing::Values(parse_case{"16777216t", EINVAL, UINT64_MAX},
                                           parse_case{"99999999999999999999", EINVAL, UINT64_MAX},
                                           parse_case{"16777215t", 0, 16777215ULL << 40},
                                           parse_case{"9223372036854775807", 0,
                                                      9223372036854775807ULL}));

// regex_match returns 0 on a match, REG_NOMATCH on a miss, and regcomp's own code when the pattern
// does not compile.
TEST(RegexMatch, MatchNoMatchAndBadPattern)
{
    EXPECT_EQ(regex_match("12K", number), 0);
    EXPECT_EQ(regex_match("12x", number), REG_NOMATCH);

    // Capture starts just before the failing call so that only its message is collected, and
    // finish() runs before the checks so stderr is restored first.
    fd_capture err(2);
    // The unclosed parenthesis makes regcomp fail, giving a code that is neither 0 nor
    // REG_NOMATCH.
    int rc = regex_match("12", "([0-9]");
    std::string text = err.finish();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, REG_NOMATCH);
    EXPECT_EQ(text, "Error: Couldn't do regcomp, " + std::to_string(rc) + "\n");
}

TEST(SplitString, EmptyElementsDoNotCount)
{
    range_param_t r{};
    // Leading, doubled and trailing commas produce no elements, and "3k" scales to 3 * 1024 =
    // 3072.
    ASSERT_EQ(split_string(",1,2,,3k,", list, &r), 0);
    ASSERT_EQ(r.val_count, 3u);
    EXPECT_EQ(r.val[0], 1u);
    EXPECT_EQ(r.val[1], 2u);
    EXPECT_EQ(r.val[2], 3072u);
}

TEST(SplitString, KeepsAtMostThirtyOneValues)
{
    range_param_t r{};
    // Slot 31 exists but is never filled: the sentinel 777 must survive although 40 values are
    // given.
    r.val[31] = 777;
    std::string text;
    for (int i = 1; i <= 40; i++)
        text += std::to_string(i) + ",";
    // Forty values still return 0; elements past the 31st are dropped silently.
    ASSERT_EQ(split_string(text.c_str(), list, &r), 0);
    EXPECT_EQ(r.val_count, 31u);
    EXPECT_EQ(r.val[30], 31u);
    EXPECT_EQ(r.val[31], 777u);
}

TEST(SplitString, NoMatchLeavesRecordAlone)
{
    range_param_t r{};
    r.val_count = 2;
    r.val[0] = 9;
    // "1,x" fails the list pattern, so the result is REG_NOMATCH and neither the count nor the
    // values change.
    EXPECT_EQ(split_string("1,x", list, &r), REG_NOMATCH);
    EXPECT_EQ(r.val_count, 2u);
    EXPECT_EQ(r.val[0], 9u);
}

TEST(SplitString, BadSuffixInListKeepsUnscaledNumber)
{
    range_param_t r{};
    // A looser pattern lets "5q" through; its failed unit conversion keeps the plain 5, and the
    // whole split still returns 0.
    ASSERT_EQ(split_string("4,5q", "^[0-9a-z,]+$", &r), 0);
    ASSERT_EQ(r.val_count, 2u);
    EXPECT_EQ(r.val[1], 5u);
}

TEST(SetCount, SingleValue)
{
    range_param_t r{};
    r.next_val = 4;
    int given = 0;
    // A value matching the single pattern becomes a one-element list, next_val goes from 4 to 0,
    // and bit 0x1 is set in given.
    EXPECT_EQ(set_count(number, list, &r, "8M", &given, "chunksize"), 0);
    EXPECT_EQ(r.val_count, 1u);
    EXPECT_EQ(r.val[0], 8ULL << 20);
    EXPECT_EQ(r.next_val, 0u);
    EXPECT_EQ(given, 0x1);
}

TEST(SetCount, ListAndNullGiven)
{
    range_param_t r{};
    // A null given pointer is allowed; "2k" in the list scales to 2048.
    EXPECT_EQ(set_count(number, list, &r, "1,2k,3", nullptr, "threadcount"), 0);
    ASSERT_EQ(r.val_count, 3u);
    EXPECT_EQ(r.val[1], 2048u);
}

TEST(SetCount, NeitherPatternKeepsValuesButMarksGiven)
{
    range_param_t r{};
    r.val[0] = 5;
    r.val_count = 1;
    r.next_val = 3;
    int given = 0x8;
    fd_capture err(2);
    // "1;2" matches neither pattern: the stored values stay, yet next_val is still cleared and bit
    // 0x1 is still ORed in (0x8 becomes 0x9).
    int rc = set_count(number, list, &r, "1;2", &given, "regionsize");
    EXPECT_EQ(err.finish(), "Error: Incorrect pattern for regionsize, '1;2'\n");
    EXPECT_EQ(rc, EINVAL);
    EXPECT_EQ(r.val[0], 5u);
    EXPECT_EQ(r.val_count, 1u);
    EXPECT_EQ(r.next_val, 0u);
    EXPECT_EQ(given, 0x9);
}

TEST(SetCount, SameCountListIsStoredWithInputIgnoredMessage)
{
    range_param_t r{};
    ASSERT_EQ(set_count(number, list, &r, "1,2,3", nullptr, "offset"), 0);
    fd_capture err(2);
    // A second list with as many elements as the stored one prints "input ignored" yet still
    // overwrites the values and returns 0.
    int rc = set_count(number, list, &r, "4,5,6", nullptr, "offset");
    EXPECT_EQ(err.finish(), "Error: input ignored for offset, '4,5,6'\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.val[0], 4u);
    EXPECT_EQ(r.val[2], 6u);
}

TEST(SetCount, BrokenSinglePatternFallsBackToList)
{
    range_param_t r{};
    fd_capture err(2);
    // The regcomp failure of the single pattern is printed, and the list pattern is then tried and
    // accepted, so the result is 0.
    int rc = set_count("([", list, &r, "7,8", nullptr, "blocksize");
    EXPECT_EQ(err.finish().rfind("Error: Couldn't do regcomp, ", 0), 0u);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.val_count, 2u);
}

TEST(SetCount, BrokenListPatternIsIncorrectPattern)
{
    range_param_t r{};
    fd_capture err(2);
    // find is used because the regcomp message for the list pattern can come before the pattern
    // error.
    int rc = set_count(number, "([", &r, "7,8", nullptr, "blocksize");
    std::string text = err.finish();
    EXPECT_EQ(rc, EINVAL);
    EXPECT_NE(text.find("Error: Incorrect pattern for blocksize, '7,8'\n"), std::string::npos);
}

TEST(SetLhi, EachWhichFillsItsField)
{
    range_param_t r{};
    int given = 0;
    // which selects the field: 2 sets val_low, 4 val_high and 8 val_inc, and each call ORs which
    // into given, so 2 | 4 | 8 = 14.
    EXPECT_EQ(set_lhi(number, &r, "1k", 2, &given, "chunksize"), 0);
    EXPECT_EQ(set_lhi(number, &r, "4k", 4, &given, "chunksize"), 0);
    EXPECT_EQ(set_lhi(number, &r, "1k", 8, &given, "chunksize"), 0);
    EXPECT_EQ(r.val_low, 1024u);
    EXPECT_EQ(r.val_high, 4096u);
    EXPECT_EQ(r.val_inc, 1024u);
    EXPECT_EQ(given, 14);
}

TEST(SetLhi, UnknownWhichConvertsNothingButIsRecorded)
{
    range_param_t r{};
    int given = 0;
    // A which other than 2, 4 or 8 fills no field but is still ORed into given, and the result is
    // 0.
    EXPECT_EQ(set_lhi(number, &r, "9", 16, &given, "offset"), 0);
    EXPECT_EQ(r.val_low, 0u);
    EXPECT_EQ(r.val_high, 0u);
    EXPECT_EQ(r.val_inc, 0u);
    EXPECT_EQ(given, 16);
}

TEST(SetLhi, WrongPatternChangesNothing)
{
    range_param_t r{};
    int given = 1;
    fd_capture err(2);
    // "1,2" misses the single pattern: REG_NOMATCH, given stays 1 and no field is filled.
    int rc = set_lhi(number, &r, "1,2", 2, &given, "threadcount");
    EXPECT_EQ(err.finish(), "Error: Wrong pattern in threadcount, '1,2'\n");
    EXPECT_EQ(rc, REG_NOMATCH);
    EXPECT_EQ(given, 1);
    EXPECT_EQ(r.val_low, 0u);
}

TEST(SetNoise, DigitsOctalAndRejects)
{
    uint64_t v = 99;
    // Noise takes plain digits only: a leading 0 means octal, so "017" is 15, and "09" gives 0
    // with result 0 because the octal parse stops at the 9.
    EXPECT_EQ(set_noise(&v, "250", "chunknoise"), 0);
    EXPECT_EQ(v, 250u);
    EXPECT_EQ(set_noise(&v, "017", "chunknoise"), 0);
    EXPECT_EQ(v, 15u);
    EXPECT_EQ(set_noise(&v, "09", "chunknoise"), 0);
    EXPECT_EQ(v, 0u);

    v = 42;
    // Letters, units, empty text and a minus sign each give EINVAL, print the option name and
    // leave the value at 42.
    for (const char *bad : {"12a", "1k", "", "-3"}) {
        fd_capture err(2);
        EXPECT_EQ(set_noise(&v, bad, "regionnoise"), EINVAL) << bad;
        EXPECT_EQ(err.finish(), "Error: Incorrect pattern for regionnoise\n") << bad;
        EXPECT_EQ(v, 42u);
    }
}

// One set_load_params case: the word list, flags set beforehand, and the expected result, flags,
// io_type and stderr text.
struct load_case {
    const char *list;
    uint32_t flags_before;
    int rc;
    uint32_t flags;
    uint32_t io_type;
    const char *messages;
};

class SetLoadParams : public ::testing::TestWithParam<load_case>
{
};

TEST_P(SetLoadParams, FlagsIoTypeAndMessages)
{
    const load_case &c = GetParam();
    cmd_args_t args{};
    // Presetting flags shows which bits a word clears as well as which it sets.
    args.flags = c.flags_before;
    fd_capture err(2);
    int rc = set_load_params(&args, c.list);
    EXPECT_EQ(err.finish(), c.messages);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(args.flags, c.flags);
    EXPECT_EQ(args.io_type, c.io_type);
}

// Words apply left to right: "fpp" sets 0x10, "ssf" clears only 0x10, "dmuio" sets 0x03 and
// io_type 1; so "fpp,ssf" gives 0 and "ssf,fpp" gives 0x10. Matching is case-sensitive, each
// unknown word is reported, and the known ones still apply.
INSTANTIATE_TEST_SUITE_P(
    Words, SetLoadParams,
    ::testing::Values(load_case{"fpp", 0, 0, 0x10, 0, ""}, load_case{"ssf", 0x13, 0, 0x03, 0, ""},
                      load_case{"dmuio", 0, 0, 0x03, 1, ""},
                      load_case{"dmuio,fpp", 0, 0, 0x13, 1, ""},
                      load_case{"fpp,ssf", 0, 0, 0, 0, ""}, load_case{"ssf,fpp", 0, 0, 0x10, 0, ""},
                      load_case{"dmuio,ssf", 0x10, 0, 0x03, 1, ""},
                      load_case{",,fpp,", 0, 0, 0x10, 0, ""}, load_case{"", 0x4, 0, 0x4, 0, ""},
                      load_case{"DMUIO", 0, EINVAL, 0, 0, "Invalid load: DMUIO\n"},
                      load_case{"fpp,bogus,dmuio,Ssf", 0, EINVAL, 0x13, 1,
                                "Invalid load: bogus\nInvalid load: Ssf\n"}));

// One check_mutual_exclusive_command_lines case: the given bits, the expected result and the
// expected stderr text.
struct exclusive_case {
    int given;
    int result;
    const char *message;
};

class MutualExclusion : public ::testing::TestWithParam<exclusive_case>
{
};

constexpr const char *both_forms =
    "Error: --chunksize can not be given with --chunksize_low, --chunksize_high or "
    "--chunksize_incr.\n";
constexpr const char *missing =
    "Error: One or more values missing from --chunksize_low, --chunksize_high, "
    "--chunksize_incr.\n";

TEST_P(MutualExclusion, ResultAndMessage)
{
    const exclusive_case &c = GetParam();
    fd_capture err(2);
    // Bit 1 is the single form and 2/4/8 the range parts; 1 means accepted. Accepted are 0, 1 and
    // all three range bits (14); bit 1 with any range bit gives both_forms (3, 9, 15), and any
    // other range set is "missing", including 30, whose extra bit 16 keeps it from equalling 14.
    EXPECT_EQ(check_mutual_exclusive_command_lines(c.given, "chunksize"), c.result);
    EXPECT_EQ(err.finish(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    GivenWords, MutualExclusion,
    ::testing::Values(exclusive_case{0, 1, ""}, exclusive_case{1, 1, ""}, exclusive_case{14, 1, ""},
                      exclusive_case{3, 0, both_forms}, exclusive_case{9, 0, both_forms},
                      exclusive_case{15, 0, both_forms}, exclusive_case{2, 0, missing},
                      exclusive_case{6, 0, missing}, exclusive_case{12, 0, missing},
                      exclusive_case{30, 0, missing}));

}  // namespace
