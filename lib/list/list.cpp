// list.cpp: intrusive doubly linked list; a circular chain through a sentinel node in the list.
#include "list.h"

#include <cassert>

namespace {

// Keeps elements on a circular doubly linked chain through the list's own sentinel head, using a
// link node embedded at a fixed offset inside each element. link_of and object_of convert between
// an element and its node by that offset, and link_between splices a node between two neighbours.
// A removed node has null pointers, which list_link_active reads. list_destroy asserts the list is
// empty.
list_node_t *link_of(const list_t *list, void *object)
{
    return reinterpret_cast<list_node_t *>(static_cast<char *>(object) + list->list_offset);
}

void *object_of(const list_t *list, list_node_t *node)
{
    return reinterpret_cast<char *>(node) - list->list_offset;
}

void link_between(list_node_t *node, list_node_t *prev, list_node_t *next)
{
    node->prev = prev;
    node->next = next;
    // On an empty list, prev and next are both the sentinel, so both writes land on it and it then
    // points to node both ways.
    prev->next = node;
    next->prev = node;
}

}  // namespace

extern "C" {

void list_create(list_t *list, size_t size, size_t offset)
{
    // With a 16-byte node and 24-byte elements, the offset may be at most 8.
    assert(offset + sizeof(list_node_t) <= size);
    list->list_size = size;
    list->list_offset = offset;
    // The sentinel pointing to itself both ways is the empty state that list_is_empty and the
    // traversal calls test.
    list->list_head.next = &list->list_head;
    list->list_head.prev = &list->list_head;
}

void list_destroy(list_t *list)
{
    // Elements still linked would keep pointers into a dead sentinel; callers drain first.
    assert(list_is_empty(list));
    list->list_head.next = nullptr;
    list->list_head.prev = nullptr;
}

void list_insert_head(list_t *list, void *object)
{
    link_between(link_of(list, object), &list->list_head, list->list_head.next);
}

void list_insert_tail(list_t *list, void *object)
{
    link_between(link_of(list, object), list->list_head.prev, &list->list_head);
}

void list_remove(list_t *list, void *object)
{
    list_node_t *node = link_of(list, object);
    assert(list_link_active(node));
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // Cleared so that list_link_active tells a removed element from a linked one.
    node->next = nullptr;
    node->prev = nullptr;
}

void *list_head(list_t *list)
{
    list_node_t *first = list->list_head.next;
    // Reaching the sentinel means no element, so nullptr is returned instead of an address
    // computed from the sentinel.
    return first == &list->list_head ? nullptr : object_of(list, first);
}

void *list_tail(list_t *list)
{
    list_node_t *last = list->list_head.prev;
    return last == &list->list_head ? nullptr : object_of(list, last);
}

void *list_next(list_t *list, void *object)
{
    list_node_t *next = link_of(list, object)->next;
    return next == &list->list_head ? nullptr : object_of(list, next);
}

void *list_prev(list_t *list, void *object)
{
    list_node_t *prev = link_of(list, object)->prev;
    return prev == &list->list_head ? nullptr : object_of(list, prev);
}

int list_is_empty(list_t *list)
{
    return list->list_head.next == &list->list_head;
}

int list_link_active(list_node_t *link)
{
    // Only next is tested: a linked node's next is never null in the circular chain, and
    // list_remove nulls it.
    return link->next != nullptr;
}

}  // extern "C"
