// runtime/datapack.cpp - PackNodes: list nodes sized to their payload.
#include "runtime/datapack.h"

#include <cstddef>
#include <cstring>

#include "runtime/logging.h"
#include "runtime/memory.h"

// A node of count payload words, copied from words; NULL after reporting.
static PackNode *packNode(PackNode *next, const uintptr_t *words, size_t count, int line)
{
    PackNode *node = (PackNode *)memAlloc(offsetof(PackNode, word) + count * sizeof(uintptr_t));
    if (!node) {
        logOutOfMemory(__FILE__, line);
        return NULL;
    }
    node->next = next;
    memcpy(node->word, words, count * sizeof(uintptr_t));
    return node;
}

PackNode *packNode2(PackNode *next, uintptr_t a, uintptr_t b)
{
    const uintptr_t words[] = {a, b};
    return packNode(next, words, 2, __LINE__);
}

PackNode *packNode5(PackNode *next, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e)
{
    const uintptr_t words[] = {a, b, c, d, e};
    return packNode(next, words, 5, __LINE__);
}

PackNode *packNode6(PackNode *next, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e,
                    uintptr_t f)
{
    const uintptr_t words[] = {a, b, c, d, e, f};
    return packNode(next, words, 6, __LINE__);
}
