#include "runtime/datapack.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(DataPack, NodesGrowAtTheFrontWithTheirPayload)
{
    PackNode *head = packNode2(nullptr, 1, 2);
    ASSERT_NE(nullptr, head);
    head = packNode5(head, 10, 11, 12, 13, 14);
    ASSERT_NE(nullptr, head);
    head = packNode6(head, 20, 21, 22, 23, 24, UINTPTR_MAX);
    ASSERT_NE(nullptr, head);

    const struct {
        size_t words;
        uintptr_t first, last;
    } expected[] = {{6, 20, UINTPTR_MAX}, {5, 10, 14}, {2, 1, 2}};
    PackNode *node = head;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.words);
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(e.first, node->word[0]);
        EXPECT_EQ(e.last, node->word[e.words - 1]);
        for (size_t i = 1; i + 1 < e.words; i++)
            EXPECT_EQ(e.first + i, node->word[i]);
        node = node->next;
    }
    EXPECT_EQ(nullptr, node);

    while (head) {
        PackNode *next = head->next;
        free(head);
        head = next;
    }
}

} // namespace
