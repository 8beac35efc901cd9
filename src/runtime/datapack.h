// runtime/datapack.h - small heap nodes of singly linked lists (PackNodes) in
// which the proxy core and the GL parts keep their pending records.
//
// A list grows at the front: pass the current head as next and store the
// returned node as the new head. A node holds only the payload words its
// constructor was given (two, five or six); reading further words reads past
// the allocation. Nodes are freed with free() by whoever unlinks them.
//
// No locks: a list belongs to its owner's thread.
#pragma once
#include <cstdint>

struct PackNode {
    PackNode *next;
    uintptr_t word[6]; // only the first two, five or six exist
};

// Each returns the new node, or NULL after reporting "Out of memory" to the
// problem channel.
PackNode *packNode2(PackNode *next, uintptr_t a, uintptr_t b);
PackNode *packNode5(PackNode *next, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d,
                    uintptr_t e);
PackNode *packNode6(PackNode *next, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                    uintptr_t f);
