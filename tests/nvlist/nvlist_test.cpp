// nvlist_test.cpp: typed members, the unique-name rule, deep copies, lookups and iteration.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvlist_owner.h"

namespace {

using list_ptr = tova::unique_nvlist;

// Allocates a list with the given flags, NV_UNIQUE_NAME by default. A failure is recorded and the
// pointer wraps whatever handle came back.
list_ptr make(unsigned flags = NV_UNIQUE_NAME)
{
    nvlist_handle list = nullptr;
    EXPECT_EQ(nvlist_alloc(&list, flags, 0), 0);
    return list_ptr(list);
}

// Deep-copies source through nvlist_dup into a list that the returned pointer owns.
list_ptr dup(nvlist_handle source)
{
    nvlist_handle copy = nullptr;
    EXPECT_EQ(nvlist_dup(source, &copy, 0), 0);
    return list_ptr(copy);
}

// Turns a failed lookup into "<err N>" so that comparisons show the errno. For example, EINVAL on
// a uint64 member gives "<err 22>", as in NvlistDup.
std::string str(nvlist_handle list, const char *name)
{
    const char *value = nullptr;
    int err = nvlist_lookup_string(list, name, &value);
    return err == 0 ? std::string(value) : "<err " + std::to_string(err) + ">";
}

// Lookups leave the output untouched on failure, so a failed lookup returns the preset value. The
// failure is also recorded together with the name.
uint64_t u64(nvlist_handle list, const char *name)
{
    uint64_t value = 0xdeadbeef;
    EXPECT_EQ(nvlist_lookup_uint64(list, name, &value), 0) << name;
    return value;
}

// Starts from nullptr and passes each pair back in to get the next one, until null. Duplicates are
// listed as often as they occur.
std::vector<std::string> names(nvlist_handle list)
{
    std::vector<std::string> out;
    for (nvpair_t *p = nvlist_next_nvpair(list, nullptr); p; p = nvlist_next_nvpair(list, p))
        out.emplace_back(nvpair_name(p));
    return out;
}

// The disk-event payload that the dispatcher copies for every event.
list_ptr disk_payload()
{
    // Four strings and then three uint64 values. The iteration test relies on this order, with
    // devid first and dev_size fifth.
    auto list = make();
    nvlist_add_string(list.get(), "devid", "ata-QEMU_HARDDISK_QM00001");
    nvlist_add_string(list.get(), "phys_path", "pci-0000:00:01.1-ata-1");
    nvlist_add_string(list.get(), "dev_name", "/dev/sda");
    nvlist_add_string(list.get(), "path", "/dev/disk/by-id/ata-QEMU_HARDDISK_QM00001");
    nvlist_add_uint64(list.get(), "dev_size", 10737418240ull);
    nvlist_add_uint64(list.get(), "pool_guid", 0x1234567890abcdefull);
    nvlist_add_uint64(list.get(), "vdev_guid", 42);
    return list;
}

// Covers every member type the other tests use, including the edge values: an empty string,
// UINT64_MAX and an empty array.
TEST(NvlistMembers, EachTypeReadsBackWhatWasAdded)
{
    auto list = make();
    const int64_t time[] = {1700000000, -999999};
    auto child = make();
    nvlist_add_uint64(child.get(), "guid", 7);

    ASSERT_EQ(nvlist_add_boolean(list.get(), "is_slice"), 0);
    ASSERT_EQ(nvlist_add_string(list.get(), "devid", "ata-X"), 0);
    ASSERT_EQ(nvlist_add_string(list.get(), "empty", ""), 0);
    ASSERT_EQ(nvlist_add_uint64(list.get(), "max", UINT64_MAX), 0);
    ASSERT_EQ(nvlist_add_int64_array(list.get(), "time", time, 2), 0);
    // A null array with count 0 is accepted, whereas a null array with count 3 is refused in
    // NullArgumentsAreRejected.
    ASSERT_EQ(nvlist_add_int64_array(list.get(), "none", nullptr, 0), 0);
    ASSERT_EQ(nvlist_add_nvlist(list.get(), "vdev_tree", child.get()), 0);

    EXPECT_EQ(nvlist_lookup_boolean(list.get(), "is_slice"), 0);
    EXPECT_EQ(str(list.get(), "devid"), "ata-X");
    EXPECT_EQ(str(list.get(), "empty"), "");
    EXPECT_EQ(u64(list.get(), "max"), UINT64_MAX);

    const int64_t *values = nullptr;
    unsigned count = 99;
    ASSERT_EQ(nvlist_lookup_int64_array(list.get(), "time", &values, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(values[0], 1700000000);
    EXPECT_EQ(values[1], -999999);
    ASSERT_EQ(nvlist_lookup_int64_array(list.get(), "none", &values, &count), 0);
    EXPECT_EQ(count, 0u);

    nvlist_handle tree = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(list.get(), "vdev_tree", &tree), 0);
    // Different handles show that the stored list is a copy, not the caller's list.
    EXPECT_NE(tree, child.get()) << "an added list must be copied";
    EXPECT_EQ(u64(tree, "guid"), 7u);
}

// Adds copy their value at the time of the call. Later changes to the caller's buffer or child
// list do not reach the stored member.
TEST(NvlistMembers, AddsCopyTheirValues)
{
    auto list = make();
    char buffer[32] = "first";
    nvlist_add_string(list.get(), "a", buffer);
    std::strcpy(buffer, "second");
    nvlist_add_string(list.get(), "b", buffer);
    EXPECT_EQ(str(list.get(), "a"), "first");
    EXPECT_EQ(str(list.get(), "b"), "second");

    auto child = make();
    nvlist_add_uint64(child.get(), "guid", 1);
    nvlist_add_nvlist(list.get(), "child", child.get());
    // The child uses the unique rule, so its own guid becomes 2 while the copy stored earlier
    // keeps 1.
    nvlist_add_uint64(child.get(), "guid", 2);
    nvlist_handle stored = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(list.get(), "child", &stored), 0);
    EXPECT_EQ(u64(stored, "guid"), 1u);
}

// A missing name gives ENOENT and a type mismatch gives EINVAL. In both cases the output keeps its
// preset value.
TEST(NvlistLookup, MissingAndWrongTypeLeaveOutputUntouched)
{
    auto list = disk_payload();
    nvlist_add_boolean(list.get(), "flag");

    uint64_t value = 77;
    EXPECT_EQ(nvlist_lookup_uint64(list.get(), "absent", &value), ENOENT);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(nvlist_lookup_uint64(list.get(), "devid", &value), EINVAL);
    EXPECT_EQ(value, 77u);

    const char *text = "kept";
    EXPECT_EQ(nvlist_lookup_string(list.get(), "dev_size", &text), EINVAL);
    EXPECT_STREQ(text, "kept");
    // An empty name is treated as absent, not as a bad argument.
    EXPECT_EQ(nvlist_lookup_string(list.get(), "", &text), ENOENT);

    nvlist_handle child = nullptr;
    EXPECT_EQ(nvlist_lookup_nvlist(list.get(), "devid", &child), EINVAL);
    EXPECT_EQ(child, nullptr);
    nvlist_handle *children = nullptr;
    uint32_t count = 5;
    EXPECT_EQ(nvlist_lookup_nvlist_array(list.get(), "children", &children, &count), ENOENT);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(nvlist_lookup_boolean(list.get(), "devid"), EINVAL);
    EXPECT_EQ(nvlist_lookup_boolean(list.get(), "nothing"), ENOENT);

    // nvlist_exists ignores type and needs an exact name match, so neither a prefix nor a longer
    // name counts.
    EXPECT_TRUE(nvlist_exists(list.get(), "flag"));
    EXPECT_TRUE(nvlist_exists(list.get(), "dev_size"));
    EXPECT_FALSE(nvlist_exists(list.get(), "dev_siz"));
    EXPECT_FALSE(nvlist_exists(list.get(), "dev_sizes"));
}

// A null list, null name, null value, or null entry inside a list array each give EINVAL.
TEST(NvlistLookup, NullArgumentsAreRejected)
{
    auto list = make();
    uint64_t value;
    EXPECT_EQ(nvlist_alloc(nullptr, 0, 0), EINVAL);
    nvlist_handle handle = nullptr;
    // A flags value of 0x80 is refused, and the handle is not written.
    EXPECT_EQ(nvlist_alloc(&handle, 0x80, 0), EINVAL);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(nvlist_dup(nullptr, &handle, 0), EINVAL);
    EXPECT_EQ(nvlist_add_string(list.get(), "a", nullptr), EINVAL);
    EXPECT_EQ(nvlist_add_string(list.get(), nullptr, "a"), EINVAL);
    EXPECT_EQ(nvlist_add_uint64(nullptr, "a", 1), EINVAL);
    EXPECT_EQ(nvlist_add_nvlist(list.get(), "a", nullptr), EINVAL);
    EXPECT_EQ(nvlist_add_int64_array(list.get(), "a", nullptr, 3), EINVAL);
    nvlist_handle holes[] = {list.get(), nullptr};
    EXPECT_EQ(nvlist_add_nvlist_array(list.get(), "a", holes, 2), EINVAL);
    EXPECT_EQ(nvlist_lookup_uint64(nullptr, "a", &value), EINVAL);
    EXPECT_EQ(nvlist_lookup_uint64(list.get(), nullptr, &value), EINVAL);
    EXPECT_FALSE(nvlist_exists(nullptr, "a"));
    EXPECT_EQ(nvlist_next_nvpair(nullptr, nullptr), nullptr);
    EXPECT_EQ(names(list.get()).size(), 0u) << "failed adds must leave nothing behind";
    // Called only to show that freeing null is accepted.
    nvlist_free(nullptr);
}

// Under the unique rule a re-add removes the old member and appends the new one. The order
// therefore becomes class, pool_guid, unlike the JSON writer, which keeps the first one's place.
TEST(NvlistUniqueRule, ReplacesAMemberOfTheSameNameWhateverItsType)
{
    auto list = make(NV_UNIQUE_NAME);
    nvlist_add_uint64(list.get(), "pool_guid", 1);
    nvlist_add_string(list.get(), "class", "a");
    nvlist_add_uint64(list.get(), "pool_guid", 2);
    EXPECT_EQ(u64(list.get(), "pool_guid"), 2u);
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"class", "pool_guid"}));

    // The replacement may change the type. Afterwards the old uint64 lookup fails, and the count
    // stays 2.
    nvlist_add_string(list.get(), "pool_guid", "now a string");
    EXPECT_EQ(str(list.get(), "pool_guid"), "now a string");
    uint64_t value = 0;
    EXPECT_EQ(nvlist_lookup_uint64(list.get(), "pool_guid", &value), EINVAL);
    EXPECT_EQ(names(list.get()).size(), 2u);
}

// Without the rule every add appends. A lookup returns the first member whose name and type both
// match, so the string lookup skips the uint64 at position 0.
TEST(NvlistUniqueRule, WithoutItDuplicatesAreKeptAndTheFirstIsFound)
{
    auto list = make(0);
    nvlist_add_uint64(list.get(), "guid", 1);
    nvlist_add_string(list.get(), "guid", "two");
    nvlist_add_uint64(list.get(), "guid", 3);
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"guid", "guid", "guid"}));
    EXPECT_EQ(u64(list.get(), "guid"), 1u);
    EXPECT_EQ(str(list.get(), "guid"), "two") << "a later member of the asked type is found";

    EXPECT_EQ(nvlist_remove_all(list.get(), "guid"), 0);
    EXPECT_FALSE(nvlist_exists(list.get(), "guid"));
    // Once everything is gone, a second removal reports ENOENT.
    EXPECT_EQ(nvlist_remove_all(list.get(), "guid"), ENOENT);
}

TEST(NvlistUniqueRule, ReplacingWithAValueBorrowedFromTheSameList)
{
    // The new value points into the member it replaces; growth and removal must not
    // clobber it before it is copied.
    auto list = make();
    // 300 bytes, so the value is clearly larger than a short name.
    std::string longer(300, 'x');
    nvlist_add_string(list.get(), "name", longer.c_str());
    for (int i = 0; i < 8; i++) {
        const char *own = nullptr;
        ASSERT_EQ(nvlist_lookup_string(list.get(), "name", &own), 0);
        nvlist_add_string(list.get(), "name", own);
        // The replacement invalidated `own`: look it up again.
        ASSERT_EQ(nvlist_lookup_string(list.get(), "name", &own), 0);
        // own points into the list while another member is appended. The value must be copied
        // before the list grows, and eight rounds add other0 through other7.
        nvlist_add_string(list.get(), ("other" + std::to_string(i)).c_str(), own);
    }
    EXPECT_EQ(str(list.get(), "name"), longer);
    EXPECT_EQ(str(list.get(), "other7"), longer);

    nvlist_handle self = list.get();
    // The list is added to itself. The copy is taken before "self" is inserted, so the inner list
    // has "name" but no "self".
    ASSERT_EQ(nvlist_add_nvlist(list.get(), "self", self), 0);
    nvlist_handle inner = nullptr;
    ASSERT_EQ(nvlist_lookup_nvlist(list.get(), "self", &inner), 0);
    EXPECT_EQ(str(inner, "name"), longer);
    EXPECT_FALSE(nvlist_exists(inner, "self"));
}

// 500 rounds add two members each, 1000 in total. Member i is a string of length i % 50 made of
// the letter 'a' + i % 26. For example, i = 37 gives 37 copies of 'l', and i = 0 gives an empty
// string.
TEST(NvlistGrowth, ManyMembersSurviveRelocation)
{
    auto list = make();
    for (int i = 0; i < 500; i++) {
        std::string name = "member" + std::to_string(i);
        nvlist_add_string(list.get(), name.c_str(), std::string(i % 50, 'a' + i % 26).c_str());
        nvlist_add_uint64(list.get(), ("n" + std::to_string(i)).c_str(), i * 3ull);
    }
    // Samples every 37th index, 0 through 481, across the whole range.
    for (int i = 0; i < 500; i += 37) {
        std::string name = "member" + std::to_string(i);
        EXPECT_EQ(str(list.get(), name.c_str()), std::string(i % 50, 'a' + i % 26));
        EXPECT_EQ(u64(list.get(), ("n" + std::to_string(i)).c_str()), i * 3ull);
    }
    EXPECT_EQ(names(list.get()).size(), 1000u);
}

TEST(NvlistIteration, VisitsMembersInInsertionOrderWithTheirTypes)
{
    auto list = disk_payload();
    nvlist_add_boolean(list.get(), "is_slice");
    EXPECT_EQ(names(list.get()),
              (std::vector<std::string>{"devid", "phys_path", "dev_name", "path", "dev_size",
                                        "pool_guid", "vdev_guid", "is_slice"}));

    // The first pair is devid, a string, so reading it as uint64 fails and leaves value at 5.
    nvpair_t *first = nvlist_next_nvpair(list.get(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(nvpair_type(first), DATA_TYPE_STRING);
    const char *text = nullptr;
    EXPECT_EQ(nvpair_value_string(first, &text), 0);
    EXPECT_STREQ(text, "ata-QEMU_HARDDISK_QM00001");
    uint64_t value = 5;
    EXPECT_EQ(nvpair_value_uint64(first, &value), EINVAL);
    EXPECT_EQ(value, 5u);

    nvpair_t *pair = first;
    // Four steps past the first pair reach the fifth member, dev_size, which is 10737418240, that
    // is 10 × 2^30.
    for (int i = 0; i < 4; i++)
        pair = nvlist_next_nvpair(list.get(), pair);
    EXPECT_EQ(nvpair_type(pair), DATA_TYPE_UINT64);
    EXPECT_EQ(nvpair_value_uint64(pair, &value), 0);
    EXPECT_EQ(value, 10737418240ull);

    auto empty = make();
    // An empty list yields null on the first call.
    EXPECT_EQ(nvlist_next_nvpair(empty.get(), nullptr), nullptr);
}

// A pool configuration shaped tree: root with two children, the second interior.
list_ptr pool_config()
{
    // leaf_b is added twice, as the root's first child and as the mirror's second child. Each add
    // copies it, so the two copies are independent.
    auto leaf_a = make();
    nvlist_add_string(leaf_a.get(), "devid", "ata-A");
    nvlist_add_uint64(leaf_a.get(), "guid", 11);
    auto leaf_b = make();
    nvlist_add_string(leaf_b.get(), "devid", "ata-B");
    nvlist_add_uint64(leaf_b.get(), "guid", 12);
    auto mirror = make();
    // The mirror's children are leaf_a (guid 11) and then leaf_b (guid 12).
    nvlist_handle pair[] = {leaf_a.get(), leaf_b.get()};
    nvlist_add_nvlist_array(mirror.get(), "children", pair, 2);
    auto root = make();
    // The root's children are leaf_b (guid 12) and then the mirror.
    nvlist_handle top[] = {leaf_b.get(), mirror.get()};
    nvlist_add_nvlist_array(root.get(), "children", top, 2);
    auto config = make();
    nvlist_add_uint64(config.get(), "pool_guid", 99);
    nvlist_add_nvlist(config.get(), "vdev_tree", root.get());
    const int64_t time[] = {1, 2};
    nvlist_add_int64_array(config.get(), "time", time, 2);
    return config;
}

// Follows vdev_tree to children[top]. When inner is 0 or more, it goes one level further to that
// node's children[inner]. For example, (1, 0) gives the mirror and then leaf_a, which is 11, while
// (0, -1) stops at the root's first child, which is 12.
uint64_t nested_guid(nvlist_handle config, unsigned top, int inner)
{
    nvlist_handle tree = nullptr;
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(nvlist_lookup_nvlist(config, "vdev_tree", &tree), 0);
    EXPECT_EQ(nvlist_lookup_nvlist_array(tree, "children", &children, &count), 0);
    EXPECT_LT(top, count);
    nvlist_handle node = children[top];
    if (inner >= 0) {
        EXPECT_EQ(nvlist_lookup_nvlist_array(node, "children", &children, &count), 0);
        node = children[inner];
    }
    return u64(node, "guid");
}

// The copy must match the source and share no storage with it at any depth.
TEST(NvlistDup, CopyIsDeepAndIndependent)
{
    auto source = pool_config();
    auto copy = dup(source.get());
    EXPECT_EQ(names(copy.get()), names(source.get()));
    EXPECT_EQ(nested_guid(copy.get(), 1, 0), 11u);
    EXPECT_EQ(nested_guid(copy.get(), 1, 1), 12u);

    // Change the source at every level; the copy must not notice.
    nvlist_handle tree = nullptr, *children = nullptr, *inner = nullptr;
    uint32_t count = 0;
    // These lookups return handles inside the source, so the adds below change the source in
    // place.
    nvlist_lookup_nvlist(source.get(), "vdev_tree", &tree);
    nvlist_lookup_nvlist_array(tree, "children", &children, &count);
    nvlist_lookup_nvlist_array(children[1], "children", &inner, &count);
    // inner[0] is the mirror's copy of leaf_a. The unique rule replaces its guid with 1000.
    nvlist_add_uint64(inner[0], "guid", 1000);
    nvlist_add_uint64(source.get(), "pool_guid", 1);
    EXPECT_EQ(nested_guid(source.get(), 1, 0), 1000u);
    EXPECT_EQ(nested_guid(copy.get(), 1, 0), 11u);
    EXPECT_EQ(u64(copy.get(), "pool_guid"), 99u);

    // The copy outlives its source (the address sanitizer sees any shared storage).
    source.reset();
    EXPECT_EQ(nested_guid(copy.get(), 0, -1), 12u);
    // pool_guid is a uint64, so reading it as a string fails with EINVAL.
    EXPECT_EQ(str(copy.get(), "pool_guid"), "<err 22>");
    const int64_t *time = nullptr;
    unsigned n = 0;
    ASSERT_EQ(nvlist_lookup_int64_array(copy.get(), "time", &time, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(time[1], 2);
}

// The copy keeps its source's flags. The unique copy replaces vdev_guid and adds three new members
// to the original seven, making 10.
TEST(NvlistDup, CopyKeepsTheNameRuleAndCanGrow)
{
    auto unique = disk_payload();
    auto unique_copy = dup(unique.get());
    nvlist_add_uint64(unique_copy.get(), "vdev_guid", 5);
    nvlist_add_string(unique_copy.get(), "class", "resource.fs.tova.removed");
    const int64_t time[] = {3, 4};
    nvlist_add_int64_array(unique_copy.get(), "time", time, 2);
    // A 2000-byte value is larger than anything the copy was made with.
    nvlist_add_string(unique_copy.get(), "big", std::string(2000, 'z').c_str());
    EXPECT_EQ(u64(unique_copy.get(), "vdev_guid"), 5u);
    EXPECT_EQ(names(unique_copy.get()).size(), 10u);
    EXPECT_EQ(str(unique_copy.get(), "devid"), "ata-QEMU_HARDDISK_QM00001");
    // None of the changes reach the source.
    EXPECT_EQ(u64(unique.get(), "vdev_guid"), 42u);
    EXPECT_FALSE(nvlist_exists(unique.get(), "class"));

    // A copy made with flags 0 keeps duplicates, and a lookup still finds the first one.
    auto plain = make(0);
    nvlist_add_uint64(plain.get(), "guid", 1);
    auto plain_copy = dup(plain.get());
    nvlist_add_uint64(plain_copy.get(), "guid", 2);
    EXPECT_EQ(names(plain_copy.get()).size(), 2u);
    EXPECT_EQ(u64(plain_copy.get(), "guid"), 1u);

    auto empty = make();
    auto empty_copy = dup(empty.get());
    EXPECT_EQ(nvlist_next_nvpair(empty_copy.get(), nullptr), nullptr);
}

TEST(NvlistRemove, RemovingNestedMembersFreesThemAndKeepsTheRest)
{
    auto config = pool_config();
    // Removing a nested member keeps the rest in order, and the list can still be copied.
    EXPECT_EQ(nvlist_remove_all(config.get(), "vdev_tree"), 0);
    EXPECT_EQ(names(config.get()), (std::vector<std::string>{"pool_guid", "time"}));
    auto copy = dup(config.get());
    EXPECT_EQ(u64(copy.get(), "pool_guid"), 99u);
    // Replacing a list array under the unique rule frees the old children.
    auto child = make();
    nvlist_handle one[] = {child.get()};
    // Adding the same name twice under the unique rule leaves one member, with the second array's
    // single child.
    nvlist_add_nvlist_array(config.get(), "children", one, 1);
    nvlist_add_nvlist_array(config.get(), "children", one, 1);
    nvlist_handle *children = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(nvlist_lookup_nvlist_array(config.get(), "children", &children, &count), 0);
    EXPECT_EQ(count, 1u);
}

TEST(NvlistRemove, ANameBorrowedFromTheListRemovesEveryMatch)
{
    // The first removal moves the bytes the name points at; the later members must still be
    // compared against the name as it was.
    auto list = make(0);
    nvlist_add_uint64(list.get(), "guid", 1);
    nvlist_add_string(list.get(), "other", "x");
    nvlist_add_uint64(list.get(), "guid", 2);
    nvlist_add_uint64(list.get(), "guid", 3);
    nvlist_add_string(list.get(), "guidance", "y");
    // The first pair's name points into the list's own storage.
    nvpair_t *first = nvlist_next_nvpair(list.get(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(nvlist_remove_all(list.get(), nvpair_name(first)), 0);
    // All three guid members are gone. "guidance" stays because names must match exactly.
    EXPECT_EQ(names(list.get()), (std::vector<std::string>{"other", "guidance"}));
}

}  // namespace
