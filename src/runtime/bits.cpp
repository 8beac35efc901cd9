// Bit masks, data blocks and rectangles.
#include "runtime/bits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/memory.h"

// ---- Bits ----

uint32_t bitsHighest(uint32_t v)
{
    return v ? UINT32_C(0x80000000) >> __builtin_clz(v) : 0;
}

int bitsLowestIndex(uint32_t v)
{
    return (int)bitsCount((v & -v) - 1);
}

int bitsIndexWidth(uint32_t n)
{
    if (n == 0)
        return 0;
    uint32_t last = n - 1;
    return last ? 32 - __builtin_clz(last) : 1;
}

int bitsCountBelow(uint32_t mask, uint32_t bit)
{
    return (int)bitsCount(mask & (bit - 1));
}

int bitsIsContiguous(uint32_t v)
{
    if (v == 0)
        return 0;
    uint32_t run = v >> bitsLowestIndex(v);
    return ((run + 1) & run) == 0;
}

static int getBit(const unsigned char *bits, int i)
{
    return (bits[i >> 3] >> (i & 7)) & 1;
}

static void putBit(unsigned char *bits, int i, int value)
{
    unsigned char mask = (unsigned char)(1u << (i & 7));
    bits[i >> 3] = (unsigned char)(value ? bits[i >> 3] | mask : bits[i >> 3] & ~mask);
}

int bitsShiftArray(unsigned char *bits, int n, int s)
{
    if (n <= 0 || s == 0)
        return n + s;
    // Walk against the direction of the move so that no source bit is
    // overwritten before it has been read.
    if (s > 0) {
        for (int i = n - 1; i >= 0; i--)
            putBit(bits, i, i >= s && getBit(bits, i - s));
    } else {
        for (int i = 0; i < n; i++)
            putBit(bits, i, i - s < n && getBit(bits, i - s));
    }
    return n + s;
}

// ---- Data blocks ----

static DataBlock *attachInline(void *memory, int32_t n)
{
    DataBlock *block = (DataBlock *)memory;
    if (block) {
        block->data = (unsigned char *)(block + 1);
        block->length = n;
    }
    return block;
}

DataBlock *memBlockNew(int32_t n)
{
    if (n < 0)
        return NULL;
    DataBlock *block = attachInline(memAlloc(sizeof(DataBlock) + (size_t)n), n);
    if (block)
        block->userWords[0] = block->userWords[1] = 0;
    return block;
}

DataBlock *memBlockNewZeroed(int32_t n)
{
    if (n < 0)
        return NULL;
    return attachInline(memCalloc(1, sizeof(DataBlock) + (size_t)n), n);
}

DataBlock *memBlockWrap(void *data, int32_t length)
{
    DataBlock *block = (DataBlock *)memAlloc(sizeof(DataBlock));
    if (block) {
        block->data = (unsigned char *)data;
        block->length = length;
        block->userWords[0] = block->userWords[1] = 0;
    }
    return block;
}

DataBlock *memBlockResize(DataBlock *block, int32_t n)
{
    if (n < 0)
        return NULL;
    return attachInline(memRealloc(block, sizeof(DataBlock) + (size_t)n), n);
}

void memBlockFree(DataBlock *block)
{
    free(block);
}

// ---- Rectangles ----
// Right and bottom edges are computed in 64 bits: a rectangle far out with a
// large size must not overflow into a wrong answer.

static int64_t rightOf(const Rect *r)
{
    return (int64_t)r->x + r->width;
}

static int64_t bottomOf(const Rect *r)
{
    return (int64_t)r->y + r->height;
}

static bool isEmpty(const Rect *r)
{
    return r->width == 0 || r->height == 0;
}

void rectCorners(const Rect *r, int *x1, int *y1, int *x2, int *y2)
{
    *x1 = r->x;
    *y1 = r->y;
    *x2 = (int)(rightOf(r) - 1);
    *y2 = (int)(bottomOf(r) - 1);
}

void rectPointDelta(int px, int py, int qx, int qy, int *dx, int *dy)
{
    *dx = qx - px;
    *dy = qy - py;
}

static int clampCoordinate(int v, int start, int64_t end)
{
    if (v < start)
        return start;
    if (v >= end)
        return (int)(end - 1);
    return v;
}

void rectClampPoint(int *x, int *y, const Rect *r)
{
    *x = clampCoordinate(*x, r->x, rightOf(r));
    *y = clampCoordinate(*y, r->y, bottomOf(r));
}

void rectSnapPoint(int *x, int *y, const Rect *r)
{
    int64_t right = rightOf(r) - 1;
    int64_t bottom = bottomOf(r) - 1;
    bool inside = *x > r->x && *x<right && * y> r->y && *y < bottom;
    if (!inside) {
        rectClampPoint(x, y, r);
        return;
    }
    int64_t toLeft = *x - r->x, toRight = right - *x;
    int64_t toTop = *y - r->y, toBottom = bottom - *y;
    int64_t nearest = std::min({toLeft, toRight, toTop, toBottom});
    if (toLeft == nearest)
        *x = r->x;
    else if (toRight == nearest)
        *x = (int)right;
    if (toTop == nearest)
        *y = r->y;
    else if (toBottom == nearest)
        *y = (int)bottom;
}

void rectSnapPointAround(int *x, int *y, const Rect *r)
{
    Rect grown = {r->x - 1, r->y - 1, r->width + 2, r->height + 2};
    rectSnapPoint(x, y, &grown);
}

int rectContains(const Rect *a, const Rect *b)
{
    return a->x >= b->x && a->y >= b->y && rightOf(a) <= rightOf(b) && bottomOf(a) <= bottomOf(b);
}

void rectIntersect(Rect *out, const Rect *a, const Rect *b)
{
    int x = std::max(a->x, b->x);
    int y = std::max(a->y, b->y);
    int64_t right = std::min(rightOf(a), rightOf(b));
    int64_t bottom = std::min(bottomOf(a), bottomOf(b));
    if (right <= x || bottom <= y) {
        out->width = 0;
        return;
    }
    *out = {x, y, (int)(right - x), (int)(bottom - y)};
}

void rectExtend(Rect *r, int x, int y, int width, int height)
{
    Rect add = {x, y, width, height};
    if (isEmpty(&add))
        return;
    if (isEmpty(r)) {
        *r = add;
        return;
    }
    int left = std::min(r->x, x);
    int top = std::min(r->y, y);
    int64_t right = std::max(rightOf(r), rightOf(&add));
    int64_t bottom = std::max(bottomOf(r), bottomOf(&add));
    *r = {left, top, (int)(right - left), (int)(bottom - top)};
}

void rectAddPoint(Rect *out, const Rect *r, int x, int y)
{
    *out = *r;
    rectExtend(out, x, y, 1, 1);
}

int rectSubtract(Rect out[4], const Rect *r, const Rect *hole)
{
    if (isEmpty(r))
        return 0;
    Rect h = *hole;
    if (!isEmpty(&h))
        rectIntersect(&h, r, hole);
    if (isEmpty(&h)) {
        out[0] = *r;
        return 1;
    }
    int count = 0;
    int holeRight = (int)rightOf(&h), holeBottom = (int)bottomOf(&h);
    if (h.y > r->y)
        out[count++] = {r->x, r->y, r->width, h.y - r->y};
    if (h.x > r->x)
        out[count++] = {r->x, h.y, h.x - r->x, h.height};
    if (holeRight < rightOf(r))
        out[count++] = {holeRight, h.y, (int)(rightOf(r) - holeRight), h.height};
    if (holeBottom < bottomOf(r))
        out[count++] = {r->x, holeBottom, r->width, (int)(bottomOf(r) - holeBottom)};
    return count;
}

// One axis of rectFitInside: the size cut to the area's, the start moved in.
static void fitAxis(int start, int size, int areaStart, int areaSize, int *outStart, int *outSize)
{
    uint32_t cut = std::min((uint32_t)size, (uint32_t)areaSize);
    int64_t areaEnd = (int64_t)areaStart + areaSize;
    int64_t pos = start;
    if (pos < areaStart)
        pos = areaStart;
    else if (pos + cut > areaEnd)
        pos = areaEnd - cut;
    *outStart = (int)pos;
    *outSize = (int)cut;
}

void rectFitInside(Rect *out, const Rect *r, const Rect *area)
{
    Rect result;
    fitAxis(r->x, r->width, area->x, area->width, &result.x, &result.width);
    fitAxis(r->y, r->height, area->y, area->height, &result.y, &result.height);
    *out = result;
}

void rectPlaceInside(Rect *out, const Rect *area, const Rect *r)
{
    rectFitInside(out, r, area);
}

// Signed distance of v past the span start .. end - 1.
static int64_t axisOffset(int v, int start, int64_t end)
{
    if (v > end - 1)
        return v - (end - 1);
    if (v < start)
        return (int64_t)v - start;
    return 0;
}

uint32_t rectDistance(const Rect *r, int x, int y)
{
    int64_t dx = axisOffset(x, r->x, rightOf(r));
    int64_t dy = axisOffset(y, r->y, bottomOf(r));
    return (uint32_t)((dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy));
}

void rectOffset(const Rect *r, int x, int y, int *dx, int *dy)
{
    *dx = (int)axisOffset(x, r->x, rightOf(r));
    *dy = (int)axisOffset(y, r->y, bottomOf(r));
}

const char *rectGeometry(const Rect *r)
{
    char *text = msgRingAlloc(60);
    if (r->x == 0 && r->y == 0)
        snprintf(text, 60, "%ux%u", (unsigned)r->width, (unsigned)r->height);
    else
        snprintf(text, 60, "%ux%u+%d+%d", (unsigned)r->width, (unsigned)r->height, r->x, r->y);
    return text;
}
