// runtime/bits.h - bit masks, sized data blocks and rectangles.
//
// Bit counts decode value masks and colour masks; DataBlocks carry the
// buffers of the encoded stream's codec layers; Rects place the pointer and
// the heads of a meta screen. All functions are pure or work on the
// caller's memory only, so any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- Bits (32-bit words) ----

// Inline and without a library call (the target's instruction set has no
// population count): value masks are counted for every request that has one.
inline uint32_t bitsCount(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return (((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}
// The highest set bit alone (0 for 0).
uint32_t bitsHighest(uint32_t v);
// Number of trailing zero bits: the shift of a colour mask; 32 for 0.
int bitsLowestIndex(uint32_t v);
// Bits needed for an index below n: 0 for 0, 1 for 1 or 2, 2 for 3 or 4...
int bitsIndexWidth(uint32_t n);
// Set bits of mask below the single bit `bit`: the index of that value among
// those a value mask announces.
int bitsCountBelow(uint32_t mask, uint32_t bit);
// 1 when v is non-zero and its set bits form one unbroken run.
int bitsIsContiguous(uint32_t v);
// Moves every bit of an n-bit array (bit i in byte i / 8, value 1 << i % 8)
// by s positions (s > 0 toward higher indices), clearing vacated bits and
// dropping those moved past either end; bits after the n-th are untouched.
// Returns n + s.
int bitsShiftArray(unsigned char *bits, int n, int s);

// ---- Data blocks ----

// A sized byte block. Blocks from memBlockNew* keep their data inline, right
// behind the header, and memBlockFree frees both at once; a block from
// memBlockWrap points at data it does not own and never frees it.
struct DataBlock {
    unsigned char *data;
    int32_t length;
    uintptr_t userWords[2]; // the block's user's; never touched here
};

// NULL when out of memory or n is negative; the user words are zero.
DataBlock *memBlockNew(int32_t n);
DataBlock *memBlockNewZeroed(int32_t n);
DataBlock *memBlockWrap(void *data, int32_t length);
// REQUIRES: the block has inline data. NULL leaves the old block valid.
DataBlock *memBlockResize(DataBlock *block, int32_t n);
void memBlockFree(DataBlock *block); // NULL is fine

// ---- Rectangles ----

// Covers columns x .. x + width - 1 and rows y .. y + height - 1; a width
// or height of 0 means empty.
struct Rect {
    int x;
    int y;
    int width;
    int height;
};

// The first and the last column and row.
void rectCorners(const Rect *r, int *x1, int *y1, int *x2, int *y2);
// q - p.
void rectPointDelta(int px, int py, int qx, int qy, int *dx, int *dy);
// Moves the point to the nearest point inside r.
void rectClampPoint(int *x, int *y, const Rect *r);
// A point strictly inside r goes onto its nearest edge (a corner when two
// edges are equally near); any other point is clamped.
void rectSnapPoint(int *x, int *y, const Rect *r);
// A point inside r goes just outside its nearest edge.
void rectSnapPointAround(int *x, int *y, const Rect *r);
// 1 when a lies wholly inside b.
int rectContains(const Rect *a, const Rect *b);
// The common part of a and b; when there is none only out->width is set (0).
// out may be a or b.
void rectIntersect(Rect *out, const Rect *a, const Rect *b);
// Grows r to the bounding box of r and the given rectangle; an empty r takes
// it as it is, an empty addition changes nothing.
void rectExtend(Rect *r, int x, int y, int width, int height);
// The bounding box of r and pixel (x, y).
void rectAddPoint(Rect *out, const Rect *r, int x, int y);
// r minus hole as at most four rectangles (band above, left part, right
// part, band below); returns how many. Only the part of the hole inside r
// counts.
int rectSubtract(Rect out[4], const Rect *r, const Rect *hole);
// r cut to the area's size and moved inside the area.
void rectFitInside(Rect *out, const Rect *r, const Rect *area);
void rectPlaceInside(Rect *out, const Rect *area, const Rect *r);
// 0 inside, else horizontal plus vertical distance to the nearest pixel.
uint32_t rectDistance(const Rect *r, int x, int y);
// How far the point lies past each side of r (negative left of or above
// it, 0 within its columns or rows).
void rectOffset(const Rect *r, int x, int y, int *dx, int *dy);
// "WxH+X+Y", or "WxH" at the origin, in a ring slice.
const char *rectGeometry(const Rect *r);
