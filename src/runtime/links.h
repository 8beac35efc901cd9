// runtime/links.h - the intrusive doubly linked lists of the system's
// records: the head's prev points at the tail and the tail's next is NULL,
// so appending and unlinking take no walk.
//
// The member pointers name the links, by default next and prev; a record on
// two lists passes its second pair. A record that was never linked (prev
// NULL and not the head) is left alone by linkUnlink, so a release may run
// on a record whose creation failed half-way. Not thread-safe.
#pragma once

template <typename T>
void linkAppend(T *&head, T *item, T *T::*next = &T::next, T *T::*prev = &T::prev)
{
    item->*next = nullptr;
    if (!head) {
        item->*prev = item;
        head = item;
        return;
    }
    T *tail = head->*prev;
    tail->*next = item;
    item->*prev = tail;
    head->*prev = item;
}

// Newest first: the item becomes the head.
template <typename T>
void linkPrepend(T *&head, T *item, T *T::*next = &T::next, T *T::*prev = &T::prev)
{
    item->*next = head;
    item->*prev = head ? head->*prev : item;
    if (head)
        head->*prev = item;
    head = item;
}

template <typename T>
void linkUnlink(T *&head, T *item, T *T::*next = &T::next, T *T::*prev = &T::prev)
{
    if (item == head)
        head = item->*next;
    else if (item->*prev)
        (item->*prev)->*next = item->*next;
    else
        return;
    if (item->*next)
        (item->*next)->*prev = item->*prev;
    else if (head)
        head->*prev = item->*prev;
    item->*next = nullptr;
    item->*prev = nullptr;
}
