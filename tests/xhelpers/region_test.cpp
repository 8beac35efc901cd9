// Tests of region arithmetic: a seeded property test against a pixel-set
// model (every operation compared pixel by pixel, the banding invariant
// checked after each), tables of the exact box lists, block sizes and clamps
// that callers rely on, and regions left empty and valid when memory runs out.
#include "xhelpers/region.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "runtime/memory.h"
#include "support/sanitizers.h"

bool operator==(const RegionBox &a, const RegionBox &b)
{
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

std::ostream &operator<<(std::ostream &out, const RegionBox &b)
{
    return out << "(" << b.x1 << "," << b.y1 << "," << b.x2 << "," << b.y2 << ")";
}

namespace {

using Boxes = std::vector<RegionBox>;

Boxes boxesOf(const Region *region)
{
    const RegionBox *b = rgnBoxes(region);
    return Boxes(b, b + rgnBoxCount(region));
}

// A region on the stack that is always uninitialised.
struct Rgn {
    Region r;
    Rgn() { rgnInit(&r, NULL, 0); }
    explicit Rgn(const Boxes &boxes)
    {
        rgnInit(&r, NULL, 0);
        for (const RegionBox &b : boxes)
            rgnUnionRect(&r, &r, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1);
    }
    ~Rgn() { rgnUninit(&r); }
    Rgn(const Rgn &) = delete;
    Region *operator&() { return &r; }
};

// "" when the region keeps every rule of a region an operation returns.
std::string bandingFault(const Region *region)
{
    std::ostringstream fault;
    const RegionBox &e = region->extents;
    if (!region->data) {
        if (e.x1 >= e.x2 || e.y1 >= e.y2)
            fault << "single box " << e << " is empty";
        return fault.str();
    }
    uint32_t count = region->data->count;
    if (count == 0) {
        if (region->data != &rgnEmptyData)
            fault << "own block without boxes";
        else if (e.x1 != e.x2 || e.y1 != e.y2)
            fault << "empty region with extents " << e;
        return fault.str();
    }
    if (count == 1)
        return "own block with one box";
    if (region->data == &rgnEmptyData || count > region->data->capacity)
        return "count beyond the block";
    const RegionBox *b = rgnBoxes(region);
    RegionBox bounds = b[0];
    std::vector<size_t> bands;  // the index where each band starts
    for (size_t i = 0; i < count; i++) {
        if (b[i].x1 >= b[i].x2 || b[i].y1 >= b[i].y2)
            fault << "empty box " << b[i] << " at " << i << "; ";
        bounds = {std::min(bounds.x1, b[i].x1), std::min(bounds.y1, b[i].y1),
                  std::max(bounds.x2, b[i].x2), std::max(bounds.y2, b[i].y2)};
        if (i > 0 && b[i].y1 == b[i - 1].y1) {
            if (b[i].y2 != b[i - 1].y2 || b[i].x1 <= b[i - 1].x2)
                fault << "band fault between " << b[i - 1] << " and " << b[i] << "; ";
            continue;
        }
        if (i > 0 && b[i].y1 < b[i - 1].y2)
            fault << "bands overlap or unsorted at " << b[i] << "; ";
        bands.push_back(i);
    }
    bands.push_back(count);
    for (size_t k = 1; k + 1 < bands.size(); k++) {
        size_t prev = bands[k - 1], cur = bands[k], n = cur - prev;
        bool same = bands[k + 1] - cur == n && b[prev].y2 == b[cur].y1;
        for (size_t i = 0; same && i < n; i++)
            same = b[prev + i].x1 == b[cur + i].x1 && b[prev + i].x2 == b[cur + i].x2;
        if (same)
            fault << "uncoalesced bands at " << b[cur] << "; ";
    }
    if (!(bounds == e))
        fault << "extents " << e << " but boxes span " << bounds;
    return fault.str();
}

// ---- The pixel model: a 64x64 window of the plane at (ox, oy) ----

constexpr int windowSize = 64;

struct Pixels {
    int ox = 0, oy = 0;
    uint64_t rows[windowSize] = {};
    bool operator==(const Pixels &o) const { return std::equal(rows, rows + windowSize, o.rows); }
    int count() const
    {
        int n = 0;
        for (uint64_t row : rows)
            n += std::popcount(row);
        return n;
    }
};

uint64_t spanMask(int x1, int x2)  // columns x1..x2-1 of the window
{
    uint64_t upper = x2 >= 64 ? ~0ull : (1ull << x2) - 1;
    return upper & ~((1ull << x1) - 1);
}

// False when the box leaves the window (a fault of the region under test).
bool paint(Pixels *p, const RegionBox &b)
{
    int x1 = b.x1 - p->ox, x2 = b.x2 - p->ox, y1 = b.y1 - p->oy, y2 = b.y2 - p->oy;
    if (x1 < 0 || y1 < 0 || x2 > windowSize || y2 > windowSize || x1 >= x2 || y1 >= y2)
        return false;
    for (int y = y1; y < y2; y++)
        p->rows[y] |= spanMask(x1, x2);
    return true;
}

Pixels emptyLike(const Pixels &p)
{
    Pixels out;
    out.ox = p.ox;
    out.oy = p.oy;
    return out;
}

Pixels rasterize(const Region *region, const Pixels &window, bool *inWindow)
{
    Pixels out = emptyLike(window);
    *inWindow = true;
    for (const RegionBox &b : boxesOf(region))
        *inWindow = paint(&out, b) && *inWindow;
    return out;
}

template <typename F>
Pixels combine(const Pixels &a, const Pixels &b, F f)
{
    Pixels out = emptyLike(a);
    for (int y = 0; y < windowSize; y++)
        out.rows[y] = f(a.rows[y], b.rows[y]);
    return out;
}

// Moves the pixels by (dx, dy) inside the window, then drops those beyond
// -32767..32766 as rgnTranslate clips them.
Pixels translated(const Pixels &p, int dx, int dy)
{
    Pixels out = emptyLike(p);
    for (int y = 0; y < windowSize; y++) {
        int ty = y + dy;
        if (ty < 0 || ty >= windowSize || !p.rows[y])
            continue;
        uint64_t row = dx >= 0 ? p.rows[y] << dx : p.rows[y] >> -dx;
        for (int x = 0; x < windowSize; x++) {
            int ax = p.ox + x, ay = p.oy + ty;
            if (ax < -32767 || ax > 32766 || ay < -32767 || ay > 32766)
                row &= ~(1ull << x);
        }
        out.rows[ty] = row;
    }
    return out;
}

int boxInModel(const Pixels &p, const RegionBox &b)
{
    Pixels box = emptyLike(p);
    paint(&box, b);
    int inside = combine(p, box, [](uint64_t x, uint64_t y) { return x & y; }).count();
    return inside == 0 ? rgnOut : inside == box.count() ? rgnIn : rgnPart;
}

class RegionProperty : public testing::Test {
protected:
    std::mt19937 rng{20240611};

    int pick(int low, int high) { return low + int(rng() % uint32_t(high - low + 1)); }

    // A box in the middle 32x32 of the window, so that translations by up to
    // 16 keep it inside; now and then an empty one.
    RegionRect randomRect(const Pixels &w)
    {
        int x = pick(0, 31), y = pick(0, 31);
        int width = pick(0, 8) == 0 ? 0 : pick(1, 32 - x);
        return {int16_t(w.ox + 16 + x), int16_t(w.oy + 16 + y), uint16_t(width),
                uint16_t(pick(1, 32 - y))};
    }

    // Builds a region in one of three ways and its model.
    Region *randomRegion(const Pixels &w, Pixels *model)
    {
        std::vector<RegionRect> rects(pick(0, 8));
        int area = 0;
        *model = emptyLike(w);
        for (RegionRect &r : rects) {
            r = randomRect(w);
            if (r.width)
                paint(model, {r.x, r.y, int16_t(r.x + r.width), int16_t(r.y + r.height)});
            area += r.width * r.height;
        }
        Region *region = NULL;
        switch (pick(0, 2)) {
        case 0:
            return rgnFromRectangles(uint32_t(rects.size()), rects.data(), 0);
        case 1: {
            region = rgnCreate(NULL, 0);
            for (const RegionRect &r : rects)
                EXPECT_EQ(rgnAppendRect(region, r.x, r.y, r.width, r.height), 1);
            int overlap = -1;
            EXPECT_EQ(rgnValidate(region, &overlap), 1);
            EXPECT_EQ(overlap, area != model->count() ? 1 : 0) << "overlap of validation";
            return region;
        }
        default:
            region = rgnCreate(NULL, 0);
            for (const RegionRect &r : rects)
                EXPECT_EQ(rgnUnionRect(region, region, r.x, r.y, r.width, r.height), 1);
            return region;
        }
    }

    void expectRegion(const Region *region, const Pixels &want, const char *what)
    {
        std::string fault = bandingFault(region);
        EXPECT_EQ(fault, "") << what;
        bool inWindow;
        Pixels got = rasterize(region, want, &inWindow);
        EXPECT_TRUE(inWindow && got == want) << what << ": pixels differ";
    }

    // One set operation in one of four destination arrangements: a fresh
    // region, one with a block of its own, or either operand.
    void checkSetOperation(int (*op)(Region *, const Region *, const Region *), const Region *a,
                           const Region *b, const Pixels &want, const char *what)
    {
        Rgn ca, cb, dst;
        ASSERT_EQ(rgnCopy(&ca, a), 1);
        ASSERT_EQ(rgnCopy(&cb, b), 1);
        Region *target = &dst;
        switch (pick(0, 3)) {
        case 1:
            rgnUnionRect(&dst, &dst, 0, 0, 1, 1);
            rgnUnionRect(&dst, &dst, 5, 5, 1, 1);  // an own block to reuse
            break;
        case 2:
            target = &ca;
            break;
        case 3:
            target = &cb;
            break;
        }
        ASSERT_EQ(op(target, &ca, &cb), 1) << what;
        expectRegion(target, want, what);
        if (target != &ca) {
            EXPECT_EQ(boxesOf(&ca), boxesOf(a)) << what << ": operand 1 changed";
        }
        if (target != &cb) {
            EXPECT_EQ(boxesOf(&cb), boxesOf(b)) << what << ": operand 2 changed";
        }
    }

    void checkQueries(const Region *region, const Pixels &model)
    {
        for (int k = 0; k < 4; k++) {
            RegionRect r = randomRect(model);
            RegionBox box = {r.x, r.y, int16_t(r.x + std::max<int>(r.width, 1)),
                             int16_t(r.y + r.height)};
            EXPECT_EQ(rgnBoxIn(region, &box), boxInModel(model, box)) << "rgnBoxIn " << box;
            int px = model.ox + pick(0, windowSize - 1), py = model.oy + pick(0, windowSize - 1);
            bool set = model.rows[py - model.oy] >> (px - model.ox) & 1;
            EXPECT_EQ(rgnPointIn(px, py, region), set ? rgnIn : rgnOut) << "rgnPointIn";
        }
        uint32_t n = 0;
        RegionRect *rects = rgnToRectangles(region, &n);
        Region *back = rgnFromRectangles(n, rects, rgnYXBanded);
        if (!rgnIsEmpty(region)) {
            EXPECT_EQ(boxesOf(back), boxesOf(region)) << "rectangles round trip";
        }
        free(rects);
        rgnDestroy(back);
    }
};

TEST_F(RegionProperty, OperationsMatchPixelSets)
{
    // Windows in the middle of the plane and against both of its edges,
    // where translation clips.
    static const int origins[][2] = {{-32, -32}, {-32783, 100}, {32719, -32783}, {-7, 32719}};
    auto unite = [](uint64_t x, uint64_t y) { return x | y; };
    auto meet = [](uint64_t x, uint64_t y) { return x & y; };
    auto cut = [](uint64_t x, uint64_t y) { return x & ~y; };
    for (int c = 0; c < 10000 && !HasFailure(); c++) {
        SCOPED_TRACE("case " + std::to_string(c));
        Pixels window;
        const int *o = origins[c % 4 == 3 ? pick(1, 3) : 0];
        window.ox = o[0];
        window.oy = o[1];
        Pixels ma, mb;
        Region *a = randomRegion(window, &ma);
        Region *b = randomRegion(window, &mb);
        ASSERT_TRUE(a && b);
        expectRegion(a, ma, "built region");
        checkSetOperation(rgnUnion, a, b, combine(ma, mb, unite), "union");
        checkSetOperation(rgnIntersect, a, b, combine(ma, mb, meet), "intersection");
        checkSetOperation(rgnSubtract, a, b, combine(ma, mb, cut), "subtraction");
        checkSetOperation(rgnSubtract, b, a, combine(mb, ma, cut), "reverse subtraction");

        RegionRect r = randomRect(window);
        Pixels mr = emptyLike(window);
        if (r.width)
            paint(&mr, {r.x, r.y, int16_t(r.x + r.width), int16_t(r.y + r.height)});
        Rgn rect;
        EXPECT_EQ(rgnSubtractRect(&rect, a, r.x, r.y, r.width, r.height), 1);
        expectRegion(&rect, combine(ma, mr, cut), "rectangle subtraction");
        EXPECT_EQ(rgnIntersectRect(&rect, a, r.x, r.y, r.width, r.height), 1);
        expectRegion(&rect, combine(ma, mr, meet), "rectangle intersection");

        checkQueries(a, ma);
        int dx = pick(-16, 16), dy = pick(-16, 16);
        rgnTranslate(a, dx, dy);
        expectRegion(a, translated(ma, dx, dy), "translation");
        rgnDestroy(a);
        rgnDestroy(b);
    }
}

// ---- Exact results ----

TEST(RegionSetOperation, ExactBoxes)
{
    struct Case {
        const char *name;
        int (*op)(Region *, const Region *, const Region *);
        Boxes a, b;
        Boxes want;
    };
    static const Case cases[] = {
        {"union of two overlapping boxes makes three bands", rgnUnion,
         {{0, 0, 10, 10}}, {{5, 5, 15, 15}},
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
        {"union of vertically adjacent equal spans coalesces", rgnUnion,
         {{0, 0, 10, 5}}, {{0, 5, 10, 9}}, {{0, 0, 10, 9}}},
        {"union of touching boxes in a band merges them", rgnUnion,
         {{0, 0, 4, 4}, {8, 0, 12, 4}}, {{4, 0, 8, 4}}, {{0, 0, 12, 4}}},
        {"intersection of a frame and a box", rgnIntersect,
         {{0, 0, 30, 10}, {0, 10, 10, 20}, {20, 10, 30, 20}, {0, 20, 30, 30}},
         {{5, 5, 25, 25}},
         {{5, 5, 25, 10}, {5, 10, 10, 20}, {20, 10, 25, 20}, {5, 20, 25, 25}}},
        {"subtraction punches a hole", rgnSubtract,
         {{0, 0, 30, 30}}, {{10, 10, 20, 20}},
         {{0, 0, 30, 10}, {0, 10, 10, 20}, {20, 10, 30, 20}, {0, 20, 30, 30}}},
        {"subtraction of a box covering the region empties it", rgnSubtract,
         {{0, 0, 4, 4}, {6, 0, 9, 4}}, {{-1, -1, 10, 10}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rgn a(c.a), b(c.b), dst;
        ASSERT_EQ(c.op(&dst, &a, &b), 1);
        EXPECT_EQ(bandingFault(&dst), "");
        if (c.want.empty())
            EXPECT_EQ(dst.r.data, &rgnEmptyData);
        else
            EXPECT_EQ(boxesOf(&dst), c.want);
    }
}

TEST(RegionSetOperation, EmptyResultsCollapseOntoTheDestination)
{
    Rgn a({{0, 0, 5, 5}, {10, 0, 15, 5}}), b({{40, 40, 50, 50}});
    Rgn dst({{7, 8, 9, 10}, {20, 8, 30, 10}});
    ASSERT_EQ(rgnIntersect(&dst, &a, &b), 1);
    EXPECT_EQ(dst.r.data, &rgnEmptyData);
    EXPECT_EQ(dst.r.extents, (RegionBox{7, 8, 7, 8}));

    ASSERT_EQ(rgnSubtract(&dst, &a, &a), 1);
    EXPECT_EQ(dst.r.data, &rgnEmptyData);

    // Union and copy of a region with itself keep it as it is.
    Boxes before = boxesOf(&a);
    ASSERT_EQ(rgnUnion(&a, &a, &a), 1);
    EXPECT_EQ(boxesOf(&a), before);
}

TEST(RegionBuild, FromRectangles)
{
    struct Case {
        const char *name;
        std::vector<RegionRect> rects;
        int ordering;
        Boxes want;
        bool ownBlock;
    };
    static const Case cases[] = {
        {"a zero-width rectangle is dropped", {{0, 0, 0, 5}, {1, 2, 3, 4}}, 0,
         {{1, 2, 4, 6}}, false},
        {"far edges are cut at 32767", {{32000, 32700, 1000, 1000}}, 0,
         {{32000, 32700, 32767, 32767}}, false},
        {"a rectangle at 32767 is empty", {{32767, 0, 5, 5}, {0, 0, 0, 0}}, 0, {}, false},
        {"unsorted overlapping rectangles are banded",
         {{10, 10, 10, 10}, {0, 0, 15, 15}, {20, 0, 5, 5}}, 0,
         {{0, 0, 15, 5}, {20, 0, 25, 5}, {0, 5, 15, 10}, {0, 10, 20, 15}, {10, 15, 20, 20}},
         true},
        {"banded rectangles are trusted", {{0, 0, 5, 5}, {10, 0, 5, 5}}, rgnYXBanded,
         {{0, 0, 5, 5}, {10, 0, 15, 5}}, true},
        {"the most negative edge stays", {{-32768, -32768, 2, 2}, {0, 0, 1, 1}}, 0,
         {{-32768, -32768, -32766, -32766}, {0, 0, 1, 1}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Region *r = rgnFromRectangles(uint32_t(c.rects.size()), c.rects.data(), c.ordering);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(bandingFault(r), "");
        if (c.want.empty()) {
            EXPECT_TRUE(rgnIsEmpty(r));
        } else {
            EXPECT_EQ(boxesOf(r), c.want);
            EXPECT_EQ(r->data != NULL, c.ownBlock);
        }
        rgnDestroy(r);
    }
}

TEST(RegionBuild, AppendKeepsBandOrderOrMarksUnsorted)
{
    struct Step {
        RegionBox box;
        bool sorted;  // extents still valid after the append
    };
    static const Step steps[] = {
        {{0, 10, 5, 20}, true},    // first box: the region becomes it
        {{8, 10, 12, 20}, true},   // same band, right of the last box
        {{0, 25, 5, 30}, true},    // a later band
        {{0, 0, 40, 5}, true},     // before the first box: put in front
        {{12, 25, 20, 30}, true},  // same band as the last again
        {{4, 12, 9, 14}, false},   // in the middle, overlapping
    };
    Rgn r;
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << s.box);
        ASSERT_EQ(rgnAppendRect(&r, s.box.x1, s.box.y1, s.box.x2 - s.box.x1, s.box.y2 - s.box.y1), 1);
        EXPECT_EQ(r.r.extents.x1 < r.r.extents.x2, s.sorted);
    }
    EXPECT_EQ(boxesOf(&r), (Boxes{{0, 0, 40, 5}, {0, 10, 5, 20}, {8, 10, 12, 20}, {0, 25, 5, 30},
                                  {12, 25, 20, 30}, {4, 12, 9, 14}}));
    int overlap = 0;
    ASSERT_EQ(rgnValidate(&r, &overlap), 1);
    EXPECT_EQ(overlap, 1);
    EXPECT_EQ(bandingFault(&r), "");
    EXPECT_EQ(boxesOf(&r), (Boxes{{0, 0, 40, 5}, {0, 10, 5, 12}, {8, 10, 12, 12}, {0, 12, 12, 14},
                                  {0, 14, 5, 20}, {8, 14, 12, 20}, {0, 25, 5, 30}, {12, 25, 20, 30}}));

    // Edges are kept inside -32767..32767; a box with nothing left adds nothing.
    Rgn edge;
    ASSERT_EQ(rgnAppendRect(&edge, -32768, -32768, 1, 5), 1);
    EXPECT_TRUE(rgnIsEmpty(&edge));
    ASSERT_EQ(rgnAppendRect(&edge, -32768, 100, 3, 65535), 1);
    EXPECT_EQ(boxesOf(&edge), (Boxes{{-32767, 100, -32765, 32767}}));
}

// ---- Block sizes ----

// A region of n separate 1x1 boxes in one band, in a block of exactly n.
void fillBand(Region *region, uint32_t n)
{
    rgnMakeEmpty(region);
    ASSERT_EQ(rgnGrow(region, n), 1);
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(rgnAppendRect(region, int16_t(2 * i), 0, 1, 1), 1);
    ASSERT_EQ(region->data->capacity, n);
}

TEST(RegionBlock, GrowthRule)
{
    struct Case {
        const char *name;
        uint32_t boxes;  // 0: the shared empty block, 1: a single box without a block
        uint32_t n;
        uint32_t capacity;
        uint32_t count;
    };
    static const Case cases[] = {
        {"a full block of 600 grows by 250", 600, 1, 850, 600},
        {"a full block of 400 doubles", 400, 1, 800, 400},
        {"an explicit size is added", 400, 7, 407, 400},
        {"a single box moves into a block", 1, 5, 6, 1},
        {"an empty region gets a block of n", 0, 5, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rgn r;
        if (c.boxes == 1)
            rgnResetToRect(&r, 3, 4, 5, 6);
        else if (c.boxes > 1)
            fillBand(&r, c.boxes);
        ASSERT_EQ(rgnGrow(&r, c.n), 1);
        ASSERT_NE(r.r.data, &rgnEmptyData);
        EXPECT_EQ(r.r.data->capacity, c.capacity);
        EXPECT_EQ(r.r.data->count, c.count);
        if (c.boxes == 1) {
            EXPECT_EQ(boxesOf(&r), (Boxes{{3, 4, 8, 10}}));
        }
    }
}

TEST(RegionBlock, ShrinkAfterAnOperation)
{
    // The union of two bands of k and m boxes yields k + m boxes in a
    // destination block that was big enough beforehand.
    struct Case {
        const char *name;
        uint32_t capacity, k, m;
        uint32_t wantCapacity;
    };
    static const Case cases[] = {
        {"29 of 60 is less than half: shrunk", 60, 15, 14, 29},
        {"30 of 60 is kept", 60, 15, 15, 60},
        {"a block of 50 is never shrunk", 50, 10, 10, 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rgn a, b, dst;
        fillBand(&a, c.k);
        fillBand(&b, c.m);
        rgnTranslate(&b, 0, 2);
        rgnMakeEmpty(&dst);
        ASSERT_EQ(rgnGrow(&dst, c.capacity), 1);
        ASSERT_EQ(rgnUnion(&dst, &a, &b), 1);
        EXPECT_EQ(dst.r.data->count, c.k + c.m);
        EXPECT_EQ(dst.r.data->capacity, c.wantCapacity);
    }
}

// ---- Translation ----

TEST(RegionTranslate, ClipsToThePlane)
{
    struct Case {
        const char *name;
        Boxes boxes;
        int dx, dy;
        Boxes want;  // empty: the region becomes empty
    };
    static const Case cases[] = {
        {"far beyond the right edge", {{0, 0, 10, 10}}, 40000, 0, {}},
        {"the right edge is clipped", {{0, 0, 10, 10}}, 32760, 0, {{32760, 0, 32767, 10}}},
        {"only the edge column is left", {{0, 0, 10, 10}}, 32767, 0, {}},
        {"the left edge is clipped at -32767", {{0, 0, 10, 10}}, -32770, 0,
         {{-32767, 0, -32760, 10}}},
        {"boxes beyond the edge are dropped", {{0, 0, 10, 5}, {100, 10, 110, 20}}, 0, 32760,
         {{0, 32760, 10, 32765}}},
        {"every box of a partly inside region leaves", {{100, 0, 110, 10}, {32700, 32700, 32710, 32710}},
         -32877, 100, {}},
        {"a move inside keeps all boxes", {{0, 0, 10, 5}, {100, 10, 110, 20}}, -5, 7,
         {{-5, 7, 5, 12}, {95, 17, 105, 27}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rgn r(c.boxes);
        rgnTranslate(&r, c.dx, c.dy);
        EXPECT_EQ(bandingFault(&r), "");
        if (c.want.empty())
            EXPECT_EQ(r.r.data, &rgnEmptyData);
        else
            EXPECT_EQ(boxesOf(&r), c.want);
    }
}

// ---- Queries ----

TEST(RegionQuery, BoxAndPointIn)
{
    // A 30x30 square with a 10x10 hole in its middle.
    Rgn square({{0, 0, 30, 30}});
    Rgn frame;
    ASSERT_EQ(rgnSubtractRect(&frame, &square, 10, 10, 10, 10), 1);
    struct Case {
        const char *name;
        const Region *region;
        RegionBox box;
        int want;
    };
    const Case cases[] = {
        {"inside the hole", &frame.r, {12, 12, 18, 18}, rgnOut},
        {"straddling the outer edge", &frame.r, {25, 2, 35, 8}, rgnPart},
        {"covering the hole", &frame.r, {5, 5, 25, 25}, rgnPart},
        {"within the left bar", &frame.r, {1, 1, 9, 29}, rgnIn},
        {"across the bottom bands", &frame.r, {0, 20, 30, 30}, rgnIn},
        {"beyond the extents", &frame.r, {40, 0, 50, 5}, rgnOut},
        {"single box, inside", &square.r, {0, 0, 30, 30}, rgnIn},
        {"single box, straddling", &square.r, {29, 29, 31, 31}, rgnPart},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rgnBoxIn(c.region, &c.box), c.want);
    }
    EXPECT_EQ(rgnPointIn(5, 5, &frame), rgnIn);
    EXPECT_EQ(rgnPointIn(15, 15, &frame), rgnOut);
    EXPECT_EQ(rgnPointIn(30, 0, &frame), rgnOut);
    EXPECT_EQ(rgnPointIn(70000, 0, &frame), rgnOut);  // no wrap onto the plane

    // Right and bottom edges past 32767 are cut, not wrapped around.
    Rgn corner({{32700, 32700, 32767, 32767}});
    EXPECT_EQ(rgnRectIn(32750, 32750, 100, 10, &corner), rgnIn);
    EXPECT_EQ(rgnPointIn(32767, 32766, &corner), rgnOut);

    uint32_t n = 99;
    RegionRect *rects = rgnToRectangles(&frame, &n);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(rects[1].x, 0);
    EXPECT_EQ(rects[1].y, 10);
    EXPECT_EQ(rects[1].width, 10);
    EXPECT_EQ(rects[1].height, 10);
    RegionRect third = rgnGetRect(&frame, 2);
    EXPECT_EQ(third.x, 20);
    EXPECT_EQ(third.width, 10);
    free(rects);
    Rgn empty;
    EXPECT_EQ(rgnToRectangles(&empty, &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// ---- Running out of memory ----

// Allocations above 1 MB fail in a child process: under AddressSanitizer
// through its allocator's size limit, elsewhere through an address-space
// limit that body sets with limitAllocations() before each operation that
// must fail (freed blocks give address space back).
void withLargeAllocationsFailing(void (*body)())
{
    std::string saved = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
#if ORT_ASAN
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1:max_allocation_size_mb=1").c_str(), 1);
#endif
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: a fresh heap
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // failures show up in the death test's message
            memSetOutOfMemoryHook([](uint32_t) { return 0; });
            body();
            fflush(stdout);
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
}

void limitAllocations()
{
#if !ORT_ASAN
    // Large blocks come from their own mappings, which the limit refuses.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    ASSERT_GT(pages, 0);
    rlimit r;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &r), 0);
    r.rlim_cur = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &r), 0);
#endif
}

constexpr uint32_t bigBoxes = 100000;  // 800 KB of boxes; an operation on it asks for 1.6 MB

// Rows of 1x1 boxes, appended in band order into a block of exactly n boxes.
void buildBig(Region *region, uint32_t n)
{
    rgnInit(region, NULL, n);
    for (uint32_t i = 0; i < n; i++)
        rgnAppendRect(region, int16_t(2 * (i % 250)), int16_t(2 * (i / 250)), 1, 1);
}

// Compared in place: a copy of a big box list would not fit the limit.
bool sameBoxes(const Region *a, const Region *b)
{
    uint32_t n = rgnBoxCount(a);
    return n == rgnBoxCount(b) && memcmp(rgnBoxes(a), rgnBoxes(b), n * sizeof(RegionBox)) == 0;
}

void expectEmptyAndUsable(Region *region, const char *what)
{
    EXPECT_EQ(region->data, &rgnEmptyData) << what;
    EXPECT_EQ(bandingFault(region), "") << what;
    EXPECT_EQ(rgnUnionRect(region, region, 1, 2, 3, 4), 1) << what;
    EXPECT_EQ(boxesOf(region), (Boxes{{1, 2, 4, 6}})) << what;
}

TEST(RegionOutOfMemory, DestinationIsLeftEmptyAndValid)
{
    withLargeAllocationsFailing([] {
        struct Case {
            const char *name;
            int (*op)(Region *, const Region *, const Region *);
            int target;  // 0: a separate region with a block, 1: operand 1, 2: operand 2
        };
        static const Case cases[] = {
            {"union into a third region", rgnUnion, 0},
            {"intersection into operand 1", rgnIntersect, 1},
            {"subtraction into operand 2", rgnSubtract, 2},
        };
        constexpr int n = sizeof cases / sizeof cases[0];
        Region big[n], small[n], other[n], bigCopy;
        Boxes smallBoxes = {{0, 0, 3, 3}, {5, 0, 9, 3}, {0, 10, 9, 12}};
        for (int i = 0; i < n; i++) {
            buildBig(&big[i], bigBoxes);
            rgnInit(&small[i], NULL, 0);
            rgnInit(&other[i], NULL, 0);
            for (const RegionBox &b : smallBoxes)
                rgnUnionRect(&small[i], &small[i], b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1);
            rgnUnion(&other[i], &small[i], &small[i]);
        }
        rgnInit(&bigCopy, NULL, 0);
        rgnCopy(&bigCopy, &big[0]);
        Region unsorted;
        buildBig(&unsorted, bigBoxes + 1);
        rgnAppendRect(&unsorted, 1000, 0, 1, 10);  // spans many bands: out of order
        Region single = {{0, 0, 5, 5}, NULL};

        for (int i = 0; i < n; i++) {
            const Case &c = cases[i];
            Region *dst = c.target == 1 ? &big[i] : c.target == 2 ? &small[i] : &other[i];
            limitAllocations();
            EXPECT_EQ(c.op(dst, &big[i], &small[i]), 0) << c.name;
            if (dst != &big[i]) {
                EXPECT_TRUE(sameBoxes(&big[i], &bigCopy)) << c.name;
            }
            if (dst != &small[i]) {
                EXPECT_EQ(boxesOf(&small[i]), smallBoxes) << c.name;
            }
            expectEmptyAndUsable(dst, c.name);
        }
        int overlap;
        limitAllocations();
        EXPECT_EQ(rgnValidate(&unsorted, &overlap), 0);
        expectEmptyAndUsable(&unsorted, "validation");
        limitAllocations();
        EXPECT_EQ(rgnGrow(&single, 2 * bigBoxes), 0);
        expectEmptyAndUsable(&single, "growth of a single box");
        limitAllocations();
        EXPECT_EQ(rgnGrow(&bigCopy, 2 * bigBoxes), 0);
        expectEmptyAndUsable(&bigCopy, "growth of a block");
        EXPECT_EQ(rgnGrow(&other[1], UINT32_MAX), 0);  // past the 32-bit capacity
        expectEmptyAndUsable(&other[1], "growth past 32 bits");

        for (int i = 0; i < n; i++) {
            rgnUninit(&big[i]);
            rgnUninit(&small[i]);
            rgnUninit(&other[i]);
        }
        rgnUninit(&bigCopy);
        rgnUninit(&unsorted);
        rgnUninit(&single);
    });
}

}  // namespace
