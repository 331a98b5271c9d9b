// strings_test.cpp: the host's string lists and their separate cursors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "exec_support.h"
#include "tovad_strings.h"

using namespace exec_test;

namespace
{

// Collects the strings by calling tovad_strings_first and then tovad_strings_next until null. The
// tests expect first to reset the list's cursor, so the same list can be walked twice and yields
// everything both times.
std::vector<std::string> walk(tovad_strings_t *list)
{
    std::vector<std::string> out;
    for (const char *s = tovad_strings_first(list); s != nullptr; s = tovad_strings_next(list))
        out.emplace_back(s);
    return out;
}

TEST(Strings, WalksYieldEveryStringInOrderAndAgainAfterARestart)
{
    // The list has a duplicate "b", an empty string in the middle and a 5000-character string. A
    // walk must keep duplicates, must not stop at the empty entry (a non-null pointer) and must
    // return long strings whole.
    std::vector<std::string> items = {"b", "", "a", "b", std::string(5000, 'x')};
    auto list = make_strings(items);
    EXPECT_EQ(tovad_strings_count(list.get()), 5);
    EXPECT_EQ(walk(list.get()), items);
    EXPECT_EQ(walk(list.get()), items);

    // Restarting halfway through begins again from the first string.
    tovad_strings_first(list.get());
    // The cursor now sits on the second item, so the next line checks that first rewinds to the
    // start rather than continuing.
    tovad_strings_next(list.get());
    EXPECT_STREQ(tovad_strings_first(list.get()), "b");
    // Past the end stays at the end.
    while (tovad_strings_next(list.get()) != nullptr) {
    }
    // Once next has returned null, further calls keep returning null instead of wrapping round to
    // the first string.
    EXPECT_EQ(tovad_strings_next(list.get()), nullptr);
}

TEST(Strings, EachListKeepsItsOwnCursor)
{
    auto one = make_strings({"1a", "1b", "1c"});
    auto two = make_strings({"2a", "2b"});
    EXPECT_STREQ(tovad_strings_first(one.get()), "1a");
    EXPECT_STREQ(tovad_strings_first(two.get()), "2a");
    EXPECT_STREQ(tovad_strings_next(one.get()), "1b");
    // Walking `two` to its end between steps on `one` must not move `one`'s cursor, so `one` still
    // continues with "1c".
    EXPECT_EQ(walk(two.get()), (std::vector<std::string>{"2a", "2b"}));
    EXPECT_STREQ(tovad_strings_next(one.get()), "1c");
    EXPECT_EQ(tovad_strings_next(one.get()), nullptr);
}

TEST(Strings, AddCopiesAndEmptyOrNullListsYieldNothing)
{
    auto list = make_strings({});
    EXPECT_EQ(tovad_strings_count(list.get()), 0);
    EXPECT_EQ(tovad_strings_first(list.get()), nullptr);
    EXPECT_EQ(tovad_strings_next(list.get()), nullptr);

    char buffer[] = "original";
    ASSERT_EQ(tovad_strings_add(list.get(), buffer), 0);
    // Overwriting the caller's buffer after the add, while "original" is still expected below,
    // shows that add stored its own copy.
    std::strcpy(buffer, "changed!");
    // Strings already handed out stay valid while more are added.
    const char *first = tovad_strings_first(list.get());
    // A thousand additions would force any reallocation of the list's storage, yet `first` must
    // still read "original".
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(tovad_strings_add(list.get(), "more"), 0);
    EXPECT_STREQ(first, "original");
    EXPECT_EQ(tovad_strings_count(list.get()), 1001);

    // Null arguments get EINVAL from add. The reading calls return 0 or null, and free on null
    // must simply return.
    EXPECT_EQ(tovad_strings_add(list.get(), nullptr), EINVAL);
    EXPECT_EQ(tovad_strings_add(nullptr, "x"), EINVAL);
    EXPECT_EQ(tovad_strings_count(nullptr), 0);
    EXPECT_EQ(tovad_strings_first(nullptr), nullptr);
    EXPECT_EQ(tovad_strings_next(nullptr), nullptr);
    tovad_strings_free(nullptr);
}

}  // namespace
