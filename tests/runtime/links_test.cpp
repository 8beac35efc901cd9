// Tests of the intrusive lists whose head's prev is the tail.
#include <gtest/gtest.h>

#include "runtime/links.h"

#include <vector>

namespace {

struct Node {
    Node *next;
    Node *prev;
    int value;
};

// The values from the head, checking every back link on the way.
std::vector<int> walk(Node *head)
{
    std::vector<int> values;
    Node *last = nullptr;
    for (Node *node = head; node; node = node->next) {
        if (last) {
            EXPECT_EQ(node->prev, last) << node->value;
        }
        values.push_back(node->value);
        last = node;
    }
    if (head) {
        EXPECT_EQ(head->prev, last);
    }
    return values;
}

TEST(Links, UnlinkAnywhereKeepsTheTailLink)
{
    struct Case {
        const char *name;
        int removed;
        std::vector<int> left;
    } cases[] = {
        {"head", 0, {1, 2}},
        {"middle", 1, {0, 2}},
        {"tail", 2, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Node nodes[3] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 1}, {nullptr, nullptr, 2}};
        Node *head = nullptr;
        for (Node &node : nodes)
            linkAppend(head, &node);
        EXPECT_EQ(walk(head), (std::vector<int>{0, 1, 2}));
        linkUnlink(head, &nodes[c.removed]);
        EXPECT_EQ(walk(head), c.left);
        EXPECT_EQ(nodes[c.removed].next, nullptr);
        EXPECT_EQ(nodes[c.removed].prev, nullptr);
        // Appending after a tail removal must link behind the new tail.
        linkAppend(head, &nodes[c.removed]);
        std::vector<int> again = c.left;
        again.push_back(c.removed);
        EXPECT_EQ(walk(head), again);
    }
}

TEST(Links, NeverLinkedRecordAndLastRecord)
{
    Node a{nullptr, nullptr, 1}, stray{nullptr, nullptr, 9};
    Node *head = nullptr;
    linkAppend(head, &a);
    // A record that never was on the list must not touch it.
    linkUnlink(head, &stray);
    EXPECT_EQ(walk(head), (std::vector<int>{1}));
    linkUnlink(head, &a);
    EXPECT_EQ(head, nullptr);
}

TEST(Links, PrependMakesTheNewestTheHead)
{
    Node a{nullptr, nullptr, 1}, b{nullptr, nullptr, 2}, c{nullptr, nullptr, 3};
    Node *head = nullptr;
    linkPrepend(head, &a);
    linkPrepend(head, &b);
    linkAppend(head, &c);
    EXPECT_EQ(walk(head), (std::vector<int>{2, 1, 3}));
    linkUnlink(head, &b);
    EXPECT_EQ(walk(head), (std::vector<int>{1, 3}));
}

// A record on a second list passes that list's links.
TEST(Links, SecondPairOfLinks)
{
    struct Twice {
        Twice *next, *prev;
        Twice *otherNext, *otherPrev;
    } x{}, y{};
    Twice *first = nullptr, *second = nullptr;
    linkAppend(first, &x);
    linkAppend(first, &y);
    linkAppend(second, &y, &Twice::otherNext, &Twice::otherPrev);
    linkUnlink(first, &x);
    EXPECT_EQ(first, &y);
    EXPECT_EQ(second, &y);
    EXPECT_EQ(y.otherPrev, &y);
}

} // namespace
