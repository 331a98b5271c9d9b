// nvlist_json_test.cpp: JSON text to name-value lists and back, and every kind of rejection.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "nvlist_owner.h"
#include "nvlist_json.h"

namespace {

using list_ptr = tova::unique_nvlist;

// Parses text and wraps the result in the owning pointer. A nonzero return records a test failure
// that carries the parser's error text. Because a failed parse leaves the handle at its preset
// null, the returned pointer is then empty, and callers stop at ASSERT_TRUE.
list_ptr parse(std::string_view text)
{
    nvlist_handle list = nullptr;
    std::string error;
    EXPECT_EQ(nvlist_from_json(text, &list, &error), 0) << error;
    return list_ptr(list);
}

// JSON strings map to string members and nonnegative integers to uint64. Because of that,
// 18446744073709551615 (UINT64_MAX) still fits. true becomes a boolean member, and false adds no
// member at all. Integer arrays become int64 arrays, objects become nested lists, and arrays of
// objects become list arrays.
TEST(NvlistJson, EachKindOfValueMapsToItsMemberType)
{
    auto list = parse(R"({"devid": "ata-QEMU_HARDDISK_QM00001", "dev_size": 18446744073709551615,
        "is_slice": true, "hidden": false, "time": [1700000000, -5, 0],
        "vdev_tree": {"guid": 3, "children": [{"guid": 4}, {"guid": 5, "devid": "x"}]},
        "none": []})");
    ASSERT_TRUE(list);

    const char *devid = nullptr;
    EXPECT_EQ(nvlist_lookup_string(list.get(), "devid", &devid), 0);
    EXPECT_STREQ(devid, "ata-QEMU_HARDDISK_QM00001");
    uint64_t size = 0;
    EXPECT_EQ(nvlist_lookup_uint64(list.get(), "dev_size", &size), 0);
    EXPECT_EQ(size, UINT64_MAX);
    EXPECT_EQ(nvlist_lookup_boolean(list.get(), "is_slice"), 0);
    // false produces nothing to look up, so only absence can be checked.
    EXPECT_FALSE(nvlist_exists(list.get(), "hidden"));

    const int64_t *time = nullptr;
    unsigned count = 0;
    // The array holds a negative value, which a uint64 member could not hold, so arrays are read
    // as int64.
    ASSERT_EQ(nvlist_lookup_int64_array(list.get(), "time", &time, &count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(time[0], 1700000000);
    EXPECT_EQ(time[1], -5);

    nvlist_handle tree = nullptr, *children = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(nvlist_lookup_nvlist(list.get(), "vdev_tree", &tree), 0);
    ASSERT_EQ(nvlist_lookup_nvlist_array(tree, "children", &children, &n), 0);
    ASSERT_EQ(n, 2u);
    uint64_t guid = 0;
    EXPECT_EQ(nvlist_lookup_uint64(children[1], "guid", &guid), 0);
    EXPECT_EQ(guid, 5u);
    // An empty JSON array comes back as an empty list array with a count of zero, not as an
    // integer array.
    EXPECT_EQ(nvlist_lookup_nvlist_array(list.get(), "none", &children, &n), 0);
    EXPECT_EQ(n, 0u);

    // The parsed list follows the unique-name rule.
    nvlist_add_uint64(list.get(), "dev_size", 1);
    // remove_all drops the member whatever call added it, so afterwards no "dev_size" is left.
    nvlist_remove_all(list.get(), "dev_size");
    EXPECT_FALSE(nvlist_exists(list.get(), "dev_size"));
}

// The writer's compact form uses no spaces and keeps insertion order. It escapes quote and
// backslash, and passes é through as raw UTF-8. It keeps both int64 extremes in an array and
// writes an empty nested list as {}. The input is already in that form, so it must come back byte
// for byte.
TEST(NvlistJson, RoundTripKeepsEveryMemberAndOrder)
{
    const std::string text =
        R"({"pool_guid":99,"name":"tank \"main\" \\ é","flag":true,"time":[-9223372036854775808,9223372036854775807],)"
        R"("vdev_tree":{"type":"root","children":[{"guid":11,"devid":"ata-A"},{"children":[{"guid":12}]}]},)"
        R"("empty":{},"zero":0})";
    auto list = parse(text);
    EXPECT_EQ(nvlist_to_json(list.get()), text);

    // Text written with a second argument of 2 must still parse to the same members in the same
    // order. Rewriting it compactly must give the original text.
    auto again = parse(nvlist_to_json(list.get(), 2));
    EXPECT_EQ(nvlist_to_json(again.get()), text);
}

TEST(NvlistJson, WritingHandlesOddLists)
{
    // A null list writes as an empty object rather than failing.
    EXPECT_EQ(nvlist_to_json(nullptr), "{}");

    nvlist_handle raw = nullptr;
    // Flags 0 let the list keep both "a" members, so the writer has to merge them.
    ASSERT_EQ(nvlist_alloc(&raw, 0, 0), 0);
    list_ptr list(raw);
    nvlist_add_uint64(list.get(), "a", 1);
    nvlist_add_string(list.get(), "b", "\xff\xfe not utf-8");
    nvlist_add_uint64(list.get(), "a", 2);
    const std::string text = nvlist_to_json(list.get());
    // The two "a" members become one, in the first one's place with the last one's value 2. Each
    // of the two invalid bytes becomes the three-byte replacement sequence, which leaves the
    // string valid UTF-8.
    EXPECT_EQ(text, "{\"a\":2,\"b\":\"\xEF\xBF\xBD\xEF\xBF\xBD not utf-8\"}");
    auto back = parse(text);
    EXPECT_TRUE(back);
}

TEST(NvlistJson, NamesThatAreNotUtf8NeverRepeatAMemberName)
{
    // Found by the fuzzer: two names that differ only in bytes that are not UTF-8 both became
    // U+FFFD, and the text held one member name twice, which reads back as one member. They
    // are one member: the first's place, the last's value.
    auto nested = parse("{}");
    // The four names are distinct as bytes, so the unique rule keeps all four. "\xff" and "\xfe"
    // both come out as one replacement character. The written member therefore sits at position 0
    // with value "last", then comes "b":2, then the two-character name with 3.
    nvlist_add_uint64(nested.get(), "\xff", 1);
    nvlist_add_uint64(nested.get(), "b", 2);
    nvlist_add_string(nested.get(), "\xfe", "last");
    nvlist_add_uint64(nested.get(), "\xde\xde", 3);
    auto outer = parse("{}");
    // Nesting the list under "guid" checks that the merge also happens inside a nested object.
    nvlist_add_nvlist(outer.get(), "guid", nested.get());
    const std::string text = nvlist_to_json(outer.get());
    EXPECT_EQ(text, "{\"guid\":{\"\xEF\xBF\xBD\":\"last\",\"b\":2,"
                    "\"\xEF\xBF\xBD\xEF\xBF\xBD\":3}}");
    auto back = parse(text);
    ASSERT_TRUE(back);
    // Writing the list that was read back must give the same text, so the merged output is stable.
    EXPECT_EQ(nvlist_to_json(back.get()), text);
}

// Each case pairs an input that must fail with a fragment its error text must contain.
struct rejection {
    const char *text;
    const char *expected;  // must appear in the error text
};

class NvlistJsonRejects : public ::testing::TestWithParam<rejection> {};

TEST_P(NvlistJsonRejects, WithAnErrorNamingTheMember)
{
    // A non-null marker, so any write to the output on failure shows up as a changed value.
    nvlist_handle list = reinterpret_cast<nvlist_handle>(0x1);
    std::string error;
    EXPECT_EQ(nvlist_from_json(GetParam().text, &list, &error), EINVAL);
    EXPECT_EQ(list, reinterpret_cast<nvlist_handle>(0x1)) << "output must stay untouched";
    // Only a substring match is required, so errors may carry more text around the expected
    // fragment.
    EXPECT_NE(error.find(GetParam().expected), std::string::npos)
        << "error was: " << error;
}

// Error paths name members with dots for nesting and [i] for array positions, for example
// "c[1].b". Floats fail even when integral (1e3). Negative scalars fail because scalars are
// uint64, while arrays take negatives but not 9223372036854775808, which is past int64. The first
// element sets an array's kind, so [1, "two"] fails at t[1]. Only integer arrays and object arrays
// are accepted.
INSTANTIATE_TEST_SUITE_P(
    Inputs, NvlistJsonRejects,
    ::testing::Values(
        rejection{R"({"size": 1.5})", R"(member "size": floating-point number 1.5)"},
        rejection{R"({"size": 1e3})", R"(member "size": floating-point)"},
        rejection{R"({"a": {"b": null}})", R"(member "a.b": null is not allowed)"},
        rejection{R"({"guid": -1})", R"(member "guid": negative number -1)"},
        rejection{R"({"guid": 18446744073709551616})", R"(member "guid": integer out of range)"},
        rejection{R"({"t": [1, "two"]})", R"(member "t[1]": is a string in an array of integers)"},
        rejection{R"({"t": [1, 2.5]})", R"(member "t[1]": floating-point)"},
        rejection{R"({"t": [-99999999999999999999]})", R"(member "t[0]": integer out of range)"},
        rejection{R"({"t": [9223372036854775808]})", R"(member "t[0]": integer 9223372036854775808 does not fit)"},
        rejection{R"({"c": [{"a": 1}, 2]})", R"(member "c[1]": is an integer in an array of objects)"},
        rejection{R"({"c": [{"a": 1}, {"b": 0.5}]})", R"(member "c[1].b": floating-point)"},
        rejection{R"({"s": ["a", "b"]})", R"(member "s": an array starting with a string)"},
        rejection{R"({"s": [[1]]})", R"(member "s": an array starting with an array)"},
        rejection{R"({"s": [true]})", R"(member "s": an array starting with a boolean)"},
        rejection{R"({"s": "a\u0000b"})", R"(member "s": the string contains a NUL)"},
        rejection{R"({"a\u0000b": 1})", "the name contains a NUL"},
        rejection{R"([1, 2])", "must be an object, not an array"},
        rejection{R"("text")", "must be an object, not a string"},
        rejection{R"({"a": 1,})", "not valid JSON"},
        rejection{"", "not valid JSON"}));

// Input 100 objects deep is refused with a message naming 64. Input 60 deep still parses and
// writes back unchanged.
TEST(NvlistJson, NestingIsBounded)
{
    std::string deep;
    // Builds {"n":{"n":...1...}} with 100 opening objects, and closes them all after the 1.
    for (int i = 0; i < 100; i++)
        deep += "{\"n\":";
    deep += "1";
    for (int i = 0; i < 100; i++)
        deep += "}";
    nvlist_handle list = nullptr;
    std::string error;
    EXPECT_EQ(nvlist_from_json(deep, &list, &error), EINVAL);
    EXPECT_NE(error.find("nesting is deeper than 64"), std::string::npos) << error;

    std::string fine;
    for (int i = 0; i < 60; i++)
        fine += "{\"n\":";
    fine += "1";
    for (int i = 0; i < 60; i++)
        fine += "}";
    auto ok = parse(fine);
    EXPECT_TRUE(ok);
    EXPECT_EQ(nvlist_to_json(ok.get()), fine);
}

TEST(NvlistJson, NullOutputAndNullErrorAreAccepted)
{
    // Valid text with a null output pointer is still refused, because the result would have
    // nowhere to go.
    EXPECT_EQ(nvlist_from_json("{}", nullptr, nullptr), EINVAL);
    nvlist_handle list = nullptr;
    // With no error string to fill, a rejection still returns EINVAL and leaves the output null.
    EXPECT_EQ(nvlist_from_json("{\"a\": null}", &list, nullptr), EINVAL);
    EXPECT_EQ(list, nullptr);
}

}  // namespace
