// runtime/queue.h - LockedList: a singly linked list of payload nodes with a
// head, a tail, a count and a recursive mutex of its own. The thread pool
// keeps its job queues, its worker list and every task's results in them.
//
// None of the operations below locks: the caller holds list->mutex around
// them (and around any walk of the nodes), so that several steps can form one
// atomic change. The mutex is recursive, so a helper may lock again.
//
// Ownership: the list owns its nodes, never the payloads. A node unlinked or
// popped belongs to the caller, who frees it with free().
#pragma once
#include <cstdint>
#include <pthread.h>

struct LockedListNode {
    LockedListNode *next;
    void *payload;
};

struct LockedList {
    LockedListNode *head;
    LockedListNode *tail;
    uint32_t count;
    pthread_mutex_t mutex; // recursive
    pthread_mutexattr_t attributes;
};

// ---- Lifecycle ----

// An empty list; NULL when memory or the mutex could not be had.
LockedList *lockedListCreate();
// Frees the remaining nodes (not their payloads), the mutex and the list.
// NULL is fine. Nobody may hold or wait for the mutex any more.
void lockedListFree(LockedList *list);

// ---- Node operations (caller holds list->mutex) ----

// The head node; NULL for an empty or a NULL list.
LockedListNode *lockedListFirst(LockedList *list);
// Unlinks and returns the head node; NULL when the list is empty.
LockedListNode *lockedListPop(LockedList *list);
// Unlinks the node, found by walking from the head; false (nothing changed)
// when it is not in the list.
bool lockedListUnlink(LockedListNode *node, LockedList *list);
void lockedListAppend(LockedListNode *node, LockedList *list);
// Links node in front of successor; a NULL successor, or one that is not in
// the list, appends.
void lockedListInsertBefore(LockedListNode *node, LockedListNode *successor, LockedList *list);

// ---- Payload operations (caller holds list->mutex) ----
// Each allocates the node for the payload: NULL on success, "Out of memory
// (file:line)" with the list unchanged otherwise.

const char *queuePushTail(void *payload, LockedList *list);
// A NULL node inserts at the head.
const char *queueInsertAfter(void *payload, LockedListNode *node, LockedList *list);
// A NULL node appends.
const char *queueInsertBefore(void *payload, LockedListNode *node, LockedList *list);
