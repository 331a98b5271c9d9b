// list_test.cpp: the intrusive list keeps order, unlinks in O(1) and owns no memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "list.h"

namespace {

// The list threads through link, which sits after value and a 13-byte pad at the offset passed to
// list_create.
struct item {
    int value;
    char pad[13];
    // The list links items through this embedded node and never allocates or frees them.
    list_node_t link;
};

struct list_fixture : ::testing::Test {
    list_t list{};
    item items[5]{};

    void SetUp() override
    {
        // The list is given the element size and the link's offset, and it converts between
        // element pointers and nodes using that offset.
        list_create(&list, sizeof(item), offsetof(item, link));
        for (int i = 0; i < 5; i++)
            items[i].value = i;
    }

    // forward and backward follow list_next and list_prev until they return null, so both
    // directions of linking get checked.
    std::vector<int> forward()
    {
        std::vector<int> out;
        for (auto *p = static_cast<item *>(list_head(&list)); p;
             p = static_cast<item *>(list_next(&list, p)))
            out.push_back(p->value);
        return out;
    }

    std::vector<int> backward()
    {
        std::vector<int> out;
        for (auto *p = static_cast<item *>(list_tail(&list)); p;
             p = static_cast<item *>(list_prev(&list, p)))
            out.push_back(p->value);
        return out;
    }
};

TEST_F(list_fixture, EmptyListHasNoEnds)
{
    EXPECT_TRUE(list_is_empty(&list));
    EXPECT_EQ(list_head(&list), nullptr);
    EXPECT_EQ(list_tail(&list), nullptr);
    list_destroy(&list);
}

TEST_F(list_fixture, InsertKeepsOrderFromBothEnds)
{
    list_insert_tail(&list, &items[1]);
    list_insert_tail(&list, &items[2]);
    list_insert_head(&list, &items[0]);
    list_insert_tail(&list, &items[3]);
    EXPECT_FALSE(list_is_empty(&list));
    EXPECT_EQ(list_head(&list), &items[0]);
    EXPECT_EQ(list_tail(&list), &items[3]);
    EXPECT_EQ(forward(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(backward(), (std::vector<int>{3, 2, 1, 0}));
    // The list is emptied element by element before list_destroy, as every test here does.
    while (void *head = list_head(&list))
        list_remove(&list, head);
    list_destroy(&list);
}

TEST_F(list_fixture, RemoveUnlinksFromAnyPositionAndMarksTheLinkInactive)
{
    for (auto &it : items)
        list_insert_tail(&list, &it);
    // list_link_active reports whether the node is on a list; removal clears it, which lets a
    // removed item be inserted again.
    EXPECT_TRUE(list_link_active(&items[2].link));
    list_remove(&list, &items[2]);
    EXPECT_FALSE(list_link_active(&items[2].link));
    list_remove(&list, &items[0]);
    list_remove(&list, &items[4]);
    EXPECT_EQ(forward(), (std::vector<int>{1, 3}));
    EXPECT_EQ(backward(), (std::vector<int>{3, 1}));

    // A removed element can be queued again, as a consumer re-posting would.
    list_insert_tail(&list, &items[0]);
    EXPECT_EQ(forward(), (std::vector<int>{1, 3, 0}));
    list_remove(&list, &items[1]);
    list_remove(&list, &items[3]);
    list_remove(&list, &items[0]);
    EXPECT_TRUE(list_is_empty(&list));
    EXPECT_EQ(list_head(&list), nullptr);
    list_destroy(&list);
}

TEST_F(list_fixture, FirstInFirstOutAsAQueue)
{
    std::vector<int> taken;
    list_insert_tail(&list, &items[0]);
    list_insert_tail(&list, &items[1]);
    // Taking from the head and adding at the tail makes the list a FIFO: 0 leaves first, then 1
    // and 2 in insertion order.
    auto *head = static_cast<item *>(list_head(&list));
    list_remove(&list, head);
    taken.push_back(head->value);
    list_insert_tail(&list, &items[2]);
    while (auto *p = static_cast<item *>(list_head(&list))) {
        list_remove(&list, p);
        taken.push_back(p->value);
    }
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
    list_destroy(&list);
}

}  // namespace
