#include "runtime/queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void *payload(intptr_t value)
{
    return (void *)value;
}

// The payloads from head to tail, after checking that count and tail agree
// with the nodes.
std::vector<intptr_t> contents(LockedList *list)
{
    std::vector<intptr_t> values;
    LockedListNode *last = nullptr;
    for (LockedListNode *node = lockedListFirst(list); node; node = node->next) {
        values.push_back((intptr_t)node->payload);
        last = node;
    }
    EXPECT_EQ(values.size(), list->count);
    EXPECT_EQ(last, list->tail);
    return values;
}

LockedListNode *nodeOf(LockedList *list, intptr_t value)
{
    for (LockedListNode *node = list->head; node; node = node->next)
        if ((intptr_t)node->payload == value)
            return node;
    return nullptr;
}

class LockedListTest : public testing::Test {
protected:
    void SetUp() override
    {
        list = lockedListCreate();
        ASSERT_NE(nullptr, list);
        pthread_mutex_lock(&list->mutex);
    }
    void TearDown() override
    {
        pthread_mutex_unlock(&list->mutex);
        lockedListFree(list);
    }
    LockedList *list = nullptr;
};

TEST_F(LockedListTest, InsertionsKeepHeadTailAndCount)
{
    using V = std::vector<intptr_t>;
    EXPECT_EQ(V{}, contents(list));
    EXPECT_EQ(nullptr, queueInsertBefore(payload(2), nullptr, list)); // empty: appends
    EXPECT_EQ(nullptr, queuePushTail(payload(4), list));
    EXPECT_EQ(nullptr, queueInsertAfter(payload(1), nullptr, list)); // NULL: at the head
    EXPECT_EQ(V({1, 2, 4}), contents(list));
    EXPECT_EQ(nullptr, queueInsertAfter(payload(5), nodeOf(list, 4), list)); // after the tail
    EXPECT_EQ(nullptr, queueInsertAfter(payload(3), nodeOf(list, 2), list));
    EXPECT_EQ(nullptr, queueInsertBefore(payload(0), nodeOf(list, 1), list)); // before the head
    EXPECT_EQ(nullptr, queueInsertBefore(payload(6), nullptr, list));
    EXPECT_EQ(V({0, 1, 2, 3, 4, 5, 6}), contents(list));

    LockedListNode *node = (LockedListNode *)malloc(sizeof *node);
    node->payload = payload(9);
    lockedListInsertBefore(node, nodeOf(list, 5), list);
    EXPECT_EQ(V({0, 1, 2, 3, 4, 9, 5, 6}), contents(list));
}

TEST_F(LockedListTest, UnlinkAndPopFixTheEnds)
{
    using V = std::vector<intptr_t>;
    for (intptr_t value = 1; value <= 5; value++)
        ASSERT_EQ(nullptr, queuePushTail(payload(value), list));

    struct Case {
        intptr_t value;
        V after;
    };
    const Case cases[] = {{5, {1, 2, 3, 4}}, {1, {2, 3, 4}}, {3, {2, 4}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        LockedListNode *node = nodeOf(list, c.value);
        ASSERT_TRUE(lockedListUnlink(node, list));
        EXPECT_EQ(nullptr, node->next);
        EXPECT_FALSE(lockedListUnlink(node, list)); // no longer in the list
        free(node);
        EXPECT_EQ(c.after, contents(list));
    }

    // Appending after the tail was unlinked must extend the real last node.
    ASSERT_EQ(nullptr, queuePushTail(payload(7), list));
    EXPECT_EQ(V({2, 4, 7}), contents(list));

    V popped;
    while (LockedListNode *node = lockedListPop(list)) {
        popped.push_back((intptr_t)node->payload);
        free(node);
    }
    EXPECT_EQ(V({2, 4, 7}), popped);
    EXPECT_EQ(V{}, contents(list));
    EXPECT_EQ(nullptr, list->head);
    ASSERT_EQ(nullptr, queuePushTail(payload(8), list));
    EXPECT_EQ(V({8}), contents(list));
}

TEST(LockedList, NullListAndRecursiveMutex)
{
    EXPECT_EQ(nullptr, lockedListFirst(nullptr));
    lockedListFree(nullptr);

    LockedList *list = lockedListCreate();
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(0, pthread_mutex_lock(&list->mutex));
    EXPECT_EQ(0, pthread_mutex_trylock(&list->mutex)); // the owner may lock again
    pthread_mutex_unlock(&list->mutex);
    pthread_mutex_unlock(&list->mutex);
    // Nodes still linked go with the list (their payloads do not).
    ASSERT_EQ(nullptr, queuePushTail(payload(1), list));
    lockedListFree(list);
}

} // namespace
