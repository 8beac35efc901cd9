// Tests of the Head's border rule: the border is cut to half the larger
// side, and a connected Head's area and inner rectangle follow from it.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/screens/realdisplay.h"

#include <cstdint>

namespace {

struct BorderCase {
    const char *name;
    int32_t width, height, configured;
    bool connected;
    int32_t border;
    Rect area, inner;
};

TEST(HeadBorder, AreaAndInnerFollowTheBorder)
{
    const BorderCase cases[] = {
        {"5 on 100x80", 100, 80, 5, true, 5, {0, 0, 90, 70}, {5, 5, 90, 70}},
        {"100 cut to 50", 100, 80, 100, true, 50, {0, 0, 1, 1}, {50, 50, 1, 1}},
        {"cut by the height when it is larger",
         60,
         200,
         150,
         true,
         100,
         {0, 0, 1, 1},
         {100, 100, 1, 1}},
        {"negative counts as none", 100, 80, -3, true, 0, {0, 0, 100, 80}, {0, 0, 100, 80}},
        {"at most 32767 without a size", 0, 0, 40000, false, 32767, {}, {}},
        {"an offline Head keeps its rectangles", 100, 80, 5, false, 5, {}, {}},
    };
    for (const BorderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Head head = {};
        head.width = c.width;
        head.height = c.height;
        // Only whether the Head has a connection matters here.
        head.display = c.connected ? reinterpret_cast<Display *>(&head) : nullptr;
        mainSetHeadBorder(&head, c.configured);
        EXPECT_EQ(head.border, c.border);
        EXPECT_EQ(head.area.x, c.area.x);
        EXPECT_EQ(head.area.y, c.area.y);
        EXPECT_EQ(head.area.width, c.area.width);
        EXPECT_EQ(head.area.height, c.area.height);
        EXPECT_EQ(head.inner.x, c.inner.x);
        EXPECT_EQ(head.inner.y, c.inner.y);
        EXPECT_EQ(head.inner.width, c.inner.width);
        EXPECT_EQ(head.inner.height, c.inner.height);
    }
}

} // namespace
