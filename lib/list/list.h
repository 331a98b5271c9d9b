/* list.h: intrusive doubly linked lists; elements embed their own link node. */
#ifndef TOVA_LIST_H
#define TOVA_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_node {
    struct list_node *next;
    struct list_node *prev;
} list_node_t;

typedef struct list {
    size_t list_size;    /* size of an element */
    size_t list_offset;  /* position of the link node inside an element */
    list_node_t list_head;
} list_t;

void list_create(list_t *list, size_t size, size_t offset);
void list_destroy(list_t *list);
void list_insert_head(list_t *list, void *object);
void list_insert_tail(list_t *list, void *object);
void list_remove(list_t *list, void *object);
void *list_head(list_t *list);
void *list_tail(list_t *list);
void *list_next(list_t *list, void *object);
void *list_prev(list_t *list, void *object);
int list_is_empty(list_t *list);
int list_link_active(list_node_t *link);

#ifdef __cplusplus
}
#endif

#endif
