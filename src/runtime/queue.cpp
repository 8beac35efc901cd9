// LockedLists: singly linked payload nodes with a tail pointer and a count.
#include "runtime/queue.h"

#include <cstdlib>

#include "runtime/memory.h"

// ---- Lifecycle ----

LockedList *lockedListCreate()
{
    LockedList *list = (LockedList *)memCalloc(1, sizeof *list);
    if (!list)
        return nullptr;
    if (pthread_mutexattr_init(&list->attributes) != 0) {
        free(list);
        return nullptr;
    }
    if (pthread_mutexattr_settype(&list->attributes, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&list->mutex, &list->attributes) != 0) {
        pthread_mutexattr_destroy(&list->attributes);
        free(list);
        return nullptr;
    }
    return list;
}

void lockedListFree(LockedList *list)
{
    if (!list)
        return;
    while (LockedListNode *node = lockedListPop(list))
        free(node);
    pthread_mutex_destroy(&list->mutex);
    pthread_mutexattr_destroy(&list->attributes);
    free(list);
}

// ---- Node operations ----

LockedListNode *lockedListFirst(LockedList *list)
{
    return list ? list->head : nullptr;
}

LockedListNode *lockedListPop(LockedList *list)
{
    LockedListNode *node = list->head;
    if (!node)
        return nullptr;
    list->head = node->next;
    if (!list->head)
        list->tail = nullptr;
    list->count--;
    node->next = nullptr;
    return node;
}

bool lockedListUnlink(LockedListNode *node, LockedList *list)
{
    LockedListNode *previous = nullptr;
    for (LockedListNode *walk = list->head; walk; previous = walk, walk = walk->next) {
        if (walk != node)
            continue;
        if (previous)
            previous->next = node->next;
        else
            list->head = node->next;
        if (list->tail == node)
            list->tail = previous;
        list->count--;
        node->next = nullptr;
        return true;
    }
    return false;
}

void lockedListAppend(LockedListNode *node, LockedList *list)
{
    node->next = nullptr;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    list->count++;
}

void lockedListInsertBefore(LockedListNode *node, LockedListNode *successor, LockedList *list)
{
    LockedListNode *previous = nullptr;
    LockedListNode *walk = list->head;
    while (walk && walk != successor) {
        previous = walk;
        walk = walk->next;
    }
    if (!walk) {
        lockedListAppend(node, list);
        return;
    }
    node->next = walk;
    if (previous)
        previous->next = node;
    else
        list->head = node;
    list->count++;
}

// ---- Payload operations ----

static LockedListNode *newNode(void *payload)
{
    LockedListNode *node = (LockedListNode *)memAlloc(sizeof *node);
    if (node) {
        node->next = nullptr;
        node->payload = payload;
    }
    return node;
}

const char *queuePushTail(void *payload, LockedList *list)
{
    LockedListNode *node = newNode(payload);
    if (!node)
        return msgOutOfMemory(__FILE__, __LINE__);
    lockedListAppend(node, list);
    return nullptr;
}

const char *queueInsertAfter(void *payload, LockedListNode *node, LockedList *list)
{
    LockedListNode *added = newNode(payload);
    if (!added)
        return msgOutOfMemory(__FILE__, __LINE__);
    if (!node) {
        added->next = list->head;
        list->head = added;
        if (!list->tail)
            list->tail = added;
        list->count++;
        return nullptr;
    }
    added->next = node->next;
    node->next = added;
    if (list->tail == node)
        list->tail = added;
    list->count++;
    return nullptr;
}

const char *queueInsertBefore(void *payload, LockedListNode *node, LockedList *list)
{
    LockedListNode *added = newNode(payload);
    if (!added)
        return msgOutOfMemory(__FILE__, __LINE__);
    lockedListInsertBefore(added, node, list);
    return nullptr;
}
