// xhelpers/region.h - pixel sets on the 16-bit plane as y-x banded boxes:
// window shapes and clips of the server model, SHAPE's combine, offset and
// queries, and pointer tracking against window shapes.
//
// A Region is {extents, data} and has three shapes:
//   data NULL             exactly the extents box (one box, no block);
//   data == &rgnEmptyData no boxes; the extents are collapsed (x2 = x1,
//                         y2 = y1). The shared block is read-only;
//   an own block          the union of boxes[0 .. count - 1].
// Every region an operation returns is banded: boxes sorted by y1 then x1;
// boxes of one band share y1 and y2; bands do not overlap; boxes of a band
// are separated by at least one uncovered pixel; vertically adjacent bands
// with identical x spans are merged; the extents are the bounding box.
// Only rgnAppend and rgnAppendRect may break that, and rgnValidate restores it.
//
// Ownership: a region owns its block. rgnCreate/rgnDestroy pair for heap
// regions, rgnInit/rgnUninit for regions inside other records. Operations
// that allocate return 1, or 0 when memory ran out: the destination is then
// left empty and valid (never pointing at a freed block) and operands that
// are not the destination are untouched.
// Threads: a region belongs to one thread at a time; rgnEmptyData is only read.
#pragma once
#include <cstdint>

// x2 and y2 are exclusive; a box with x1 == x2 or y1 == y2 covers nothing.
struct RegionBox {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
};

// The header of a block; `capacity` boxes follow it in the same allocation.
struct RegionData {
    uint32_t capacity;
    uint32_t count;
};

struct Region {
    RegionBox extents;
    RegionData *data;
};

// The protocol's rectangle (the wire layout of xRectangle).
struct RegionRect {
    int16_t x;
    int16_t y;
    uint16_t width;
    uint16_t height;
};

// The ordering code of SetClipRectangles that promises y-x banded rectangles.
constexpr int rgnYXBanded = 18;

// rgnBoxIn and friends.
constexpr int rgnOut = 0;
constexpr int rgnIn = 1;
constexpr int rgnPart = 2;

// The block every empty region shares; never freed or written.
extern const RegionData rgnEmptyData;

// ---- Box access ----

inline RegionBox *rgnBlockBoxes(RegionData *data)
{
    return reinterpret_cast<RegionBox *>(data + 1);
}

// The number of boxes: 1 without a block.
inline uint32_t rgnBoxCount(const Region *region)
{
    return region->data ? region->data->count : 1;
}

// The first of rgnBoxCount boxes (the extents when there is no block).
inline const RegionBox *rgnBoxes(const Region *region)
{
    return region->data ? rgnBlockBoxes(region->data) : &region->extents;
}

inline bool rgnIsEmpty(const Region *region)
{
    return region->data && region->data->count == 0;
}

// ---- Life cycle ----

// With a non-empty box: that box, no block. Otherwise empty (collapsed onto
// the box's corner, or (0, 0) without a box), with an own block of `size`
// boxes when size > 1. NULL when out of memory.
Region *rgnCreate(const RegionBox *box, uint32_t size);
// rgnCreate on a region held by the caller; without memory for the block
// the region is still a valid empty one.
void rgnInit(Region *region, const RegionBox *box, uint32_t size);
void rgnDestroy(Region *region); // NULL is fine
// Frees an own block; the region is left empty and may be used again.
void rgnUninit(Region *region);
// The box (x, y, x + width, y + height) with the far edges cut at 32767.
Region *rgnCreateRect(int16_t x, int16_t y, uint16_t width, uint16_t height);
void rgnFree(void *block);

// Makes room for n more boxes (n == 1: double the block, by 250 past 500
// boxes). A region without a block gets its extents as first box. 0 when
// out of memory: the region is then empty.
int rgnGrow(Region *region, uint32_t n);

// ---- Set operations (the destination may be an operand) ----

int rgnCopy(Region *destination, const Region *source);
int rgnUnion(Region *destination, const Region *region1, const Region *region2);
int rgnIntersect(Region *destination, const Region *region1, const Region *region2);
// destination = minuend - subtrahend.
int rgnSubtract(Region *destination, const Region *minuend, const Region *subtrahend);
// The operation with the box (x, y, x + width, y + height), far edges cut at 32767.
int rgnUnionRect(Region *destination, const Region *region, int16_t x, int16_t y, uint16_t width,
                 uint16_t height);
int rgnIntersectRect(Region *destination, const Region *region, int16_t x, int16_t y,
                     uint16_t width, uint16_t height);
int rgnSubtractRect(Region *destination, const Region *region, int16_t x, int16_t y, uint16_t width,
                    uint16_t height);

// ---- Building from loose boxes ----

// Adds the source's boxes without re-banding: in place when they come after
// (or before) all boxes in band order, else the region is marked unsorted
// (extents x2 = x1) and must go through rgnValidate before anything else.
int rgnAppend(Region *destination, const Region *source);
// Appends (x, y, x + width, y + height) clipped to -32767..32767; an empty
// box adds nothing.
int rgnAppendRect(Region *region, int16_t x, int16_t y, uint16_t width, uint16_t height);
// Turns an unsorted box list into a banded region; *overlap is 1 when boxes
// overlapped.
int rgnValidate(Region *region, int *overlap);
// A new region of the rectangles, far edges cut at 32767, empty ones dropped.
// With rgnYXBanded they are trusted to be banded, else validated. NULL when
// out of memory.
Region *rgnFromRectangles(uint32_t count, const RegionRect *rectangles, int ordering);

// ---- Changes in place ----

// Moves the region, clipping it to -32767..32767.
void rgnTranslate(Region *region, int dx, int dy);
// The region becomes that single box (empty when the box is).
void rgnResetToBox(Region *region, const RegionBox *box);
void rgnResetToRect(Region *region, int16_t x, int16_t y, uint16_t width, uint16_t height);
// Frees an own block and collapses the extents onto (x1, y1).
void rgnMakeEmpty(Region *region);
// The extents from the boxes; nothing without a block.
void rgnSetExtents(Region *region);

// ---- Queries ----

// rgnOut, rgnIn (wholly inside) or rgnPart.
int rgnBoxIn(const Region *region, const RegionBox *box);
// The box (x, y, x + width, y + height), far edges cut at 32767.
int rgnRectIn(int x, int y, int width, int height, const Region *region);
int rgnPointIn(int x, int y, const Region *region);
// Box number index (not checked) as a rectangle.
RegionRect rgnGetRect(const Region *region, uint32_t index);
RegionRect rgnBoxToRect(const RegionBox *box);
// A new array of all boxes as rectangles (the caller frees it); NULL with
// *count 0 for an empty region or when memory runs out.
RegionRect *rgnToRectangles(const Region *region, uint32_t *count);
