#include "runtime/bits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Outside the anonymous namespace so that std::vector<Rect> finds them.
bool operator==(const Rect &a, const Rect &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::ostream &operator<<(std::ostream &out, const Rect &r)
{
    return out << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace {

// ---- Bits ----

TEST(BitsWord, CountsAndIndexes)
{
    struct Case {
        const char *name;
        uint32_t v;
        uint32_t count;
        uint32_t highest;
        int lowestIndex;
        int contiguous;
    };
    static const Case cases[] = {
        {"zero", 0, 0, 0, 32, 0},
        {"all bits", 0xFFFFFFFF, 32, 0x80000000, 0, 1},
        {"bits 16..23", 0x00FF0000, 8, 0x00800000, 16, 1},
        {"two runs", 0x00FF00FF, 16, 0x00800000, 0, 0},
        {"top bit", 0x80000000, 1, 0x80000000, 31, 1},
        {"bits 0 and 2", 0x5, 2, 0x4, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitsCount(c.v), c.count);
        EXPECT_EQ(bitsHighest(c.v), c.highest);
        EXPECT_EQ(bitsLowestIndex(c.v), c.lowestIndex);
        EXPECT_EQ(bitsIsContiguous(c.v), c.contiguous);
    }
}

TEST(BitsWord, IndexWidthAndCountBelow)
{
    static const struct {
        uint32_t n;
        int width;
    } widths[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2},           {4, 2},
                  {5, 3}, {8, 3}, {9, 4}, {0x80000000, 31}, {0xFFFFFFFF, 32}};
    for (const auto &w : widths)
        EXPECT_EQ(bitsIndexWidth(w.n), w.width) << "n = " << w.n;

    EXPECT_EQ(bitsCountBelow(0xB, 0x8), 2);
    EXPECT_EQ(bitsCountBelow(0xB, 0x1), 0);
    EXPECT_EQ(bitsCountBelow(0xFFFFFFFF, 0x80000000), 31);
}

// The array as a string of '0'/'1' for bits 0 .. n - 1.
std::string bitString(const unsigned char *bits, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (bits[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    return s;
}

void setBits(unsigned char *bits, const std::string &pattern)
{
    for (size_t i = 0; i < pattern.size(); i++)
        if (pattern[i] == '1')
            bits[i / 8] |= (unsigned char)(1 << (i % 8));
}

TEST(BitsArray, ShiftWithinNBits)
{
    struct Case {
        const char *name;
        std::string before; // bit 0 first
        int s;
        std::string after;
    };
    const Case cases[] = {
        {"up by 3", "1011001111", 3, "0001011001"},
        {"down by 3", "1011001111", -3, "1001111000"},
        {"up across a byte", "1111111110", 1, "0111111111"},
        {"down across bytes", "00000000011", -9, "11000000000"},
        {"up by more than n", "1111", 5, "0000"},
        {"down by n", "1111", -4, "0000"},
        {"no shift", "1010", 0, "1010"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char bits[4] = {0, 0, 0, 0xA5};
        int n = (int)c.before.size();
        setBits(bits, c.before);
        unsigned char guard = bits[3];
        EXPECT_EQ(bitsShiftArray(bits, n, c.s), n + c.s);
        EXPECT_EQ(bitString(bits, n), c.after);
        EXPECT_EQ(bits[3], guard);
    }
    // Bits after the n-th, in the same byte, belong to someone else.
    unsigned char shared[1] = {0xF0 | 0x05};
    bitsShiftArray(shared, 4, 1);
    EXPECT_EQ(shared[0], 0xF0 | 0x0A);
}

// ---- Data blocks ----

TEST(BitsDataBlock, InlineWrappedAndResized)
{
    DataBlock *block = memBlockNew(5);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->length, 5);
    EXPECT_EQ(block->data, (unsigned char *)(block + 1));
    memcpy(block->data, "hello", 5);
    block->userWords[0] = 11;
    block->userWords[1] = 22;

    block = memBlockResize(block, 100000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->length, 100000);
    EXPECT_EQ(block->data, (unsigned char *)(block + 1));
    EXPECT_EQ(memcmp(block->data, "hello", 5), 0);
    EXPECT_EQ(block->userWords[0], 11u);
    EXPECT_EQ(block->userWords[1], 22u);
    block->data[99999] = 1; // the whole new length is usable
    memBlockFree(block);

    DataBlock *zeroed = memBlockNewZeroed(64);
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(zeroed->data[i], 0) << i;
    memBlockFree(zeroed);

    char outside[4] = "abc";
    DataBlock *wrapped = memBlockWrap(outside, 3);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->data, (unsigned char *)outside);
    EXPECT_EQ(wrapped->length, 3);
    memBlockFree(wrapped); // must leave the caller's data alone (ASan checks)
    EXPECT_STREQ(outside, "abc");

    EXPECT_EQ(memBlockNew(-1), nullptr);
    memBlockFree(nullptr);
}

// ---- Rectangles ----

TEST(BitsRect, PointsClampAndSnap)
{
    const Rect r = {0, 0, 10, 10};
    struct Case {
        const char *name;
        int x, y;
        int clampX, clampY;
        int snapX, snapY;
        int aroundX, aroundY;
    };
    static const Case cases[] = {
        {"centre goes to the nearer corner", 5, 5, 5, 5, 9, 9, 10, 10},
        {"near the left edge", 2, 5, 2, 5, 0, 5, -1, 5},
        {"near the top edge", 5, 1, 5, 1, 5, 0, 5, -1},
        {"on an edge stays", 0, 4, 0, 4, 0, 4, -1, 4},
        {"right of it", 12, 5, 9, 5, 9, 5, 10, 5},
        {"above and left", -3, -4, 0, 0, 0, 0, -1, -1},
        {"below", 4, 10, 4, 9, 4, 9, 4, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int x = c.x, y = c.y;
        rectClampPoint(&x, &y, &r);
        EXPECT_EQ(x, c.clampX);
        EXPECT_EQ(y, c.clampY);
        x = c.x, y = c.y;
        rectSnapPoint(&x, &y, &r);
        EXPECT_EQ(x, c.snapX);
        EXPECT_EQ(y, c.snapY);
        x = c.x, y = c.y;
        rectSnapPointAround(&x, &y, &r);
        EXPECT_EQ(x, c.aroundX);
        EXPECT_EQ(y, c.aroundY);
    }
    // Equally near to the left and the right edge: left wins; top likewise.
    const Rect odd = {0, 0, 11, 11};
    int x = 5, y = 5;
    rectSnapPoint(&x, &y, &odd);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

TEST(BitsRect, DistanceAndOffset)
{
    const Rect r = {0, 0, 10, 10};
    struct Case {
        const char *name;
        int x, y;
        uint32_t distance;
        int dx, dy;
    };
    static const Case cases[] = {
        {"inside", 3, 9, 0, 0, 0},
        {"right and above", 12, -3, 6, 3, -3},
        {"left", -4, 5, 4, -4, 0},
        {"below", 9, 10, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rectDistance(&r, c.x, c.y), c.distance);
        int dx = 99, dy = 99;
        rectOffset(&r, c.x, c.y, &dx, &dy);
        EXPECT_EQ(dx, c.dx);
        EXPECT_EQ(dy, c.dy);
    }
    int x1, y1, x2, y2;
    const Rect placed = {-5, 3, 4, 2};
    rectCorners(&placed, &x1, &y1, &x2, &y2);
    EXPECT_EQ(x1, -5);
    EXPECT_EQ(y1, 3);
    EXPECT_EQ(x2, -2);
    EXPECT_EQ(y2, 4);
    int dx, dy;
    rectPointDelta(3, 4, -1, 10, &dx, &dy);
    EXPECT_EQ(dx, -4);
    EXPECT_EQ(dy, 6);
}

TEST(BitsRect, ContainIntersectAndExtend)
{
    const Rect big = {0, 0, 100, 50};
    const Rect inner = {10, 10, 90, 40};
    const Rect over = {10, 10, 91, 40};
    EXPECT_EQ(rectContains(&inner, &big), 1);
    EXPECT_EQ(rectContains(&big, &big), 1);
    EXPECT_EQ(rectContains(&over, &big), 0);
    EXPECT_EQ(rectContains(&big, &inner), 0);

    Rect out = {1, 2, 3, 4};
    const Rect shifted = {90, 40, 20, 20};
    rectIntersect(&out, &big, &shifted);
    EXPECT_EQ(out, (Rect{90, 40, 10, 10}));
    const Rect touching = {100, 0, 10, 10}; // shares no column
    out = {1, 2, 3, 4};
    rectIntersect(&out, &big, &touching);
    EXPECT_EQ(out, (Rect{1, 2, 0, 4})); // only the width changes

    struct Case {
        const char *name;
        Rect start;
        Rect add;
        Rect expected;
    };
    static const Case cases[] = {
        {"empty addition", {1, 1, 2, 2}, {50, 50, 0, 5}, {1, 1, 2, 2}},
        {"empty rect takes it", {1, 1, 0, 0}, {-5, 7, 3, 4}, {-5, 7, 3, 4}},
        {"bounding box", {0, 0, 10, 10}, {-5, 20, 3, 4}, {-5, 0, 15, 24}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rect r = c.start;
        rectExtend(&r, c.add.x, c.add.y, c.add.width, c.add.height);
        EXPECT_EQ(r, c.expected);
    }

    const Rect empty = {0, 0, 0, 0};
    rectAddPoint(&out, &empty, 7, -2);
    EXPECT_EQ(out, (Rect{7, -2, 1, 1}));
    const Rect one = {0, 0, 2, 2};
    rectAddPoint(&out, &one, 4, 1);
    EXPECT_EQ(out, (Rect{0, 0, 5, 2}));
}

TEST(BitsRect, SubtractInBandOrder)
{
    struct Case {
        const char *name;
        Rect r;
        Rect hole;
        std::vector<Rect> expected;
    };
    const Case cases[] = {
        {"hole in the middle",
         {0, 0, 10, 10},
         {3, 3, 4, 4},
         {{0, 0, 10, 3}, {0, 3, 3, 4}, {7, 3, 3, 4}, {0, 7, 10, 3}}},
        {"hole at the top left", {0, 0, 10, 10}, {0, 0, 4, 4}, {{4, 0, 6, 4}, {0, 4, 10, 6}}},
        {"hole covers it", {0, 0, 10, 10}, {0, 0, 10, 10}, {}},
        {"empty rect", {0, 0, 0, 10}, {0, 0, 2, 2}, {}},
        {"empty hole", {1, 2, 3, 4}, {0, 0, 0, 0}, {{1, 2, 3, 4}}},
        {"hole reaching outside", {0, 0, 10, 10}, {5, -5, 20, 10}, {{0, 0, 5, 5}, {0, 5, 10, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rect out[4];
        int n = rectSubtract(out, &c.r, &c.hole);
        EXPECT_EQ(std::vector<Rect>(out, out + n), c.expected);
    }
}

TEST(BitsRect, FitInsideTheArea)
{
    const Rect area = {100, 100, 200, 100};
    struct Case {
        const char *name;
        Rect r;
        Rect expected;
    };
    static const Case cases[] = {
        {"already inside", {120, 120, 10, 10}, {120, 120, 10, 10}},
        {"starts before", {50, 90, 10, 10}, {100, 100, 10, 10}},
        {"reaches beyond", {295, 195, 10, 10}, {290, 190, 10, 10}},
        {"larger than the area", {0, 0, 500, 500}, {100, 100, 200, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rect out;
        rectFitInside(&out, &c.r, &area);
        EXPECT_EQ(out, c.expected);
        rectPlaceInside(&out, &area, &c.r);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(BitsRect, GeometryTexts)
{
    struct Case {
        const char *name;
        Rect r;
        const char *expected;
    };
    static const Case cases[] = {
        {"at the origin", {0, 0, 1280, 1024}, "1280x1024"},
        {"offset", {1280, 0, 1024, 768}, "1024x768+1280+0"},
        {"negative offsets", {-10, -20, 5, 6}, "5x6+-10+-20"},
        {"only y set", {0, 3, 1, 1}, "1x1+0+3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(rectGeometry(&c.r), c.expected);
    }
}

} // namespace
