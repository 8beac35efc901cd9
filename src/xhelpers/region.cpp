// Region arithmetic: box blocks with their growth and shrink rules, the band
// walk that union, intersection and subtraction share, and the scatter and
// merge that turns a loose box list into a banded region.
#include "xhelpers/region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/logging.h"
#include "runtime/memory.h"

const RegionData rgnEmptyData = {0, 0};

namespace {

// Translation and appending keep -32768 out, so that every edge can be
// negated and every width fits 16 bits.
constexpr int coordLow = -32767;
constexpr int coordHigh = 32767;

RegionData *sharedEmpty()
{
    // Never written through: every writer checks ownsBlock first.
    return const_cast<RegionData *>(&rgnEmptyData);
}

bool ownsBlock(const Region *region)
{
    return region->data && region->data != &rgnEmptyData;
}

void freeOwnBlock(Region *region)
{
    // ownsBlock is false for the shared empty block, which is no heap block.
    if (ownsBlock(region))
        free(region->data); // NOLINT(clang-analyzer-unix.Malloc)
}

// The shape every failure leaves behind: no boxes, extents collapsed onto
// their top-left corner, no block of its own.
void becomeEmpty(Region *region)
{
    freeOwnBlock(region);
    region->extents.x2 = region->extents.x1;
    region->extents.y2 = region->extents.y1;
    region->data = sharedEmpty();
}

// Byte size of a block, 0 when the capacity does not fit the 32-bit field
// or the address space (a 32-bit size_t overflows long before the field).
size_t blockBytes(uint64_t capacity)
{
    if (capacity > UINT32_MAX || capacity > (SIZE_MAX - sizeof(RegionData)) / sizeof(RegionBox))
        return 0;
    return sizeof(RegionData) + (size_t)capacity * sizeof(RegionBox);
}

RegionData *allocBlock(uint64_t capacity)
{
    size_t bytes = blockBytes(capacity);
    RegionData *block = bytes ? (RegionData *)memAlloc(bytes) : NULL;
    if (!block) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    block->capacity = (uint32_t)capacity;
    block->count = 0;
    return block;
}

// NULL when out of memory; the old block then stays valid.
RegionData *resizeBlock(RegionData *block, uint64_t capacity)
{
    size_t bytes = blockBytes(capacity);
    RegionData *resized = bytes ? (RegionData *)memRealloc(block, bytes) : NULL;
    if (!resized) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    resized->capacity = (uint32_t)capacity;
    return resized;
}

int16_t clamp16(int v)
{
    return (int16_t)std::clamp(v, -32768, 32767);
}

// The box of a protocol rectangle: right and bottom edges cut at 32767.
RegionBox rectBox(int x, int y, int width, int height)
{
    return {clamp16(x), clamp16(y), clamp16(std::min(x + width, coordHigh)),
            clamp16(std::min(y + height, coordHigh))};
}

bool boxEmpty(const RegionBox &box)
{
    return box.x1 >= box.x2 || box.y1 >= box.y2;
}

bool boxesOverlap(const RegionBox &a, const RegionBox &b)
{
    return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

bool boxContains(const RegionBox &outer, const RegionBox &inner)
{
    return outer.x1 <= inner.x1 && outer.x2 >= inner.x2 && outer.y1 <= inner.y1 &&
           outer.y2 >= inner.y2;
}

// A one-box region on the stack for the ...Rect operations.
Region rectRegion(int x, int y, int width, int height)
{
    Region region;
    rgnInit(&region, NULL, 0);
    RegionBox box = rectBox(x, y, width, height);
    rgnResetToBox(&region, &box);
    return region;
}

// Frees blocks of 0 or 1 boxes and gives back the unused part of a block
// that is less than half used and larger than 50 boxes.
void shrink(Region *region)
{
    if (!ownsBlock(region))
        return;
    RegionData *data = region->data;
    if (data->count == 0) {
        becomeEmpty(region);
    } else if (data->count == 1) {
        region->extents = rgnBlockBoxes(data)[0];
        free(data);
        region->data = NULL;
    } else if (data->count < data->capacity / 2 && data->capacity > 50) {
        // A failed shrink keeps the larger block, which is just as valid.
        RegionData *smaller = (RegionData *)realloc(data, blockBytes(data->count));
        if (smaller) {
            smaller->capacity = smaller->count;
            region->data = smaller;
        }
    }
}

// Appends a box to a region that has a block (own or shared).
bool addBox(Region *region, int x1, int y1, int x2, int y2)
{
    if (region->data->count == region->data->capacity && !rgnGrow(region, 1))
        return false;
    RegionData *data = region->data;
    rgnBlockBoxes(data)[data->count++] = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    return true;
}

// ---- The band walk ----

// Index one past the band that starts at index i.
uint32_t bandEnd(const RegionBox *boxes, uint32_t i, uint32_t count)
{
    uint32_t end = i + 1;
    while (end < count && boxes[end].y1 == boxes[i].y1)
        end++;
    return end;
}

// Merges the band that starts at curStart into the one at prevStart when they
// touch vertically and have the same x spans; returns the new previous band.
uint32_t coalesce(Region *region, uint32_t prevStart, uint32_t curStart)
{
    RegionData *data = region->data;
    uint32_t prevCount = curStart - prevStart;
    uint32_t curCount = data->count - curStart;
    if (prevCount == 0 || prevCount != curCount)
        return curStart;
    RegionBox *prev = rgnBlockBoxes(data) + prevStart;
    RegionBox *cur = prev + prevCount;
    if (prev->y2 != cur->y1)
        return curStart;
    for (uint32_t i = 0; i < curCount; i++) {
        if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2)
            return curStart;
    }
    for (uint32_t i = 0; i < curCount; i++)
        prev[i].y2 = cur[i].y2;
    data->count -= curCount;
    return prevStart;
}

// The x spans of one band, cut to rows top..bottom, as a new coalesced band.
bool appendBand(Region *dst, const RegionBox *band, const RegionBox *end, int top, int bottom,
                uint32_t *prevBand)
{
    if (top >= bottom)
        return true;
    uint32_t curBand = dst->data->count;
    for (; band != end; band++) {
        if (!addBox(dst, band->x1, top, band->x2, bottom))
            return false;
    }
    *prevBand = coalesce(dst, *prevBand, curBand);
    return true;
}

bool appendBoxes(Region *dst, const RegionBox *box, const RegionBox *end)
{
    for (; box != end; box++) {
        if (!addBox(dst, box->x1, box->y1, box->x2, box->y2))
            return false;
    }
    return true;
}

// Appends the boxes of rows top..bottom where two overlapping bands meet.
typedef bool OverlapOperation(Region *dst, const RegionBox *b1, const RegionBox *e1,
                              const RegionBox *b2, const RegionBox *e2, int top, int bottom,
                              int *overlap);

bool intersectBands(Region *dst, const RegionBox *b1, const RegionBox *e1, const RegionBox *b2,
                    const RegionBox *e2, int top, int bottom, int *)
{
    while (b1 != e1 && b2 != e2) {
        int x1 = std::max(b1->x1, b2->x1);
        int x2 = std::min(b1->x2, b2->x2);
        if (x1 < x2 && !addBox(dst, x1, top, x2, bottom))
            return false;
        if (b1->x2 == x2)
            b1++;
        if (b2->x2 == x2)
            b2++;
    }
    return true;
}

bool unionBands(Region *dst, const RegionBox *b1, const RegionBox *e1, const RegionBox *b2,
                const RegionBox *e2, int top, int bottom, int *overlap)
{
    // Boxes in increasing x1, band 2's first on a tie; a span grows while the
    // next box starts at or before its right edge.
    const RegionBox *next = b1->x1 < b2->x1 ? b1++ : b2++;
    int x1 = next->x1;
    int x2 = next->x2;
    while (b1 != e1 || b2 != e2) {
        next = (b2 == e2 || (b1 != e1 && b1->x1 < b2->x1)) ? b1++ : b2++;
        if (next->x1 <= x2) {
            if (next->x1 < x2)
                *overlap = 1;
            x2 = std::max<int>(x2, next->x2);
        } else {
            if (!addBox(dst, x1, top, x2, bottom))
                return false;
            x1 = next->x1;
            x2 = next->x2;
        }
    }
    return addBox(dst, x1, top, x2, bottom);
}

// Band 1 is the minuend. A fence walks along each minuend box: what lies
// between the fence and the next subtrahend box survives.
bool subtractBands(Region *dst, const RegionBox *b1, const RegionBox *e1, const RegionBox *b2,
                   const RegionBox *e2, int top, int bottom, int *)
{
    int fence = b1->x1;
    auto nextMinuend = [&] {
        if (++b1 != e1)
            fence = b1->x1;
    };
    while (b1 != e1 && b2 != e2) {
        if (b2->x2 <= fence) {
            b2++;
            continue;
        }
        if (b2->x1 > fence) {
            int end = std::min<int>(b2->x1, b1->x2);
            if (!addBox(dst, fence, top, end, bottom))
                return false;
            if (b2->x1 >= b1->x2) {
                nextMinuend();
                continue;
            }
        }
        fence = b2->x2;
        if (fence >= b1->x2)
            nextMinuend();
        else
            b2++;
    }
    for (; b1 != e1; nextMinuend()) {
        if (!addBox(dst, fence, top, b1->x2, bottom))
            return false;
    }
    return true;
}

// The shared walk of the set operations over the bands of both operands.
// keep1/keep2: whether rows covered by only one operand stay in the result.
// The destination's extents are left for the caller.
int rgnBandOp(Region *dst, const Region *r1, const Region *r2, OverlapOperation *operation,
              bool keep1, bool keep2, int *overlap)
{
    const RegionBox *a = rgnBoxes(r1);
    const RegionBox *b = rgnBoxes(r2);
    uint32_t na = rgnBoxCount(r1);
    uint32_t nb = rgnBoxCount(r2);
    // An operand's block is still read while the result is written: the
    // result goes into a new block and the old one is freed at the end.
    RegionData *setAside = NULL;
    if ((dst == r1 || dst == r2) && ownsBlock(dst)) {
        setAside = dst->data;
        dst->data = sharedEmpty();
    } else if (ownsBlock(dst)) {
        dst->data->count = 0;
    } else {
        dst->data = sharedEmpty();
    }
    uint64_t needed = 2 * (uint64_t)std::max(na, nb);
    bool ok =
        needed <= UINT32_MAX && (dst->data->capacity >= needed || rgnGrow(dst, (uint32_t)needed));

    int ybot = std::min(a[0].y1, b[0].y1);
    uint32_t prevBand = 0;
    uint32_t i = 0;
    uint32_t j = 0;
    while (ok && i < na && j < nb) {
        uint32_t ie = bandEnd(a, i, na);
        uint32_t je = bandEnd(b, j, nb);
        int ytop = a[i].y1;
        if (a[i].y1 < b[j].y1) {
            if (keep1)
                ok = appendBand(dst, a + i, a + ie, std::max<int>(a[i].y1, ybot),
                                std::min(a[i].y2, b[j].y1), &prevBand);
            ytop = b[j].y1;
        } else if (b[j].y1 < a[i].y1) {
            if (keep2)
                ok = appendBand(dst, b + j, b + je, std::max<int>(b[j].y1, ybot),
                                std::min(b[j].y2, a[i].y1), &prevBand);
        }
        ybot = std::min(a[i].y2, b[j].y2);
        if (ok && ybot > ytop) {
            uint32_t curBand = dst->data->count;
            ok = operation(dst, a + i, a + ie, b + j, b + je, ytop, ybot, overlap);
            if (ok)
                prevBand = coalesce(dst, prevBand, curBand);
        }
        if (a[i].y2 == ybot)
            i = ie;
        if (b[j].y2 == ybot)
            j = je;
    }
    if (ok && i < na && keep1) {
        uint32_t ie = bandEnd(a, i, na);
        ok = appendBand(dst, a + i, a + ie, std::max<int>(a[i].y1, ybot), a[i].y2, &prevBand) &&
             appendBoxes(dst, a + ie, a + na);
    }
    if (ok && j < nb && keep2) {
        uint32_t je = bandEnd(b, j, nb);
        ok = appendBand(dst, b + j, b + je, std::max<int>(b[j].y1, ybot), b[j].y2, &prevBand) &&
             appendBoxes(dst, b + je, b + nb);
    }
    free(setAside);
    if (!ok) {
        becomeEmpty(dst);
        return 0;
    }
    shrink(dst);
    return 1;
}

// ---- Validation helpers ----

// One banded region that rgnValidate scatters sorted boxes into.
struct Piece {
    Region region;
    uint32_t prevBand;
    uint32_t curBand;
};

// Tries to put the box behind the last box of the piece; false when it
// belongs to neither that box's band nor a later one.
bool placeInPiece(Piece *piece, const RegionBox &box, int *overlap, bool *failed)
{
    Region *region = &piece->region;
    RegionBox *last = rgnBlockBoxes(region->data) + region->data->count - 1;
    if (box.y1 == last->y1 && box.y2 == last->y2) {
        if (box.x1 <= last->x2) {
            if (box.x1 < last->x2)
                *overlap = 1;
            last->x2 = std::max(last->x2, box.x2);
            return true;
        }
    } else if (box.y1 >= last->y2) {
        region->extents.x2 = std::max(region->extents.x2, last->x2);
        region->extents.x1 = std::min(region->extents.x1, box.x1);
        piece->prevBand = coalesce(region, piece->prevBand, piece->curBand);
        piece->curBand = region->data->count;
    } else {
        return false;
    }
    *failed = !addBox(region, box.x1, box.y1, box.x2, box.y2);
    return true;
}

// Closes the last band of a piece; a piece of one box loses its block.
void finishPiece(Piece *piece)
{
    Region *region = &piece->region;
    const RegionBox *last = rgnBlockBoxes(region->data) + region->data->count - 1;
    region->extents.y2 = last->y2;
    region->extents.x2 = std::max(region->extents.x2, last->x2);
    coalesce(region, piece->prevBand, piece->curBand);
    if (region->data->count == 1) {
        free(region->data);
        region->data = NULL;
    }
}

// Unites the pieces pairwise until one is left; false when out of memory.
bool mergePieces(std::vector<Piece> &pieces, int *overlap)
{
    size_t n = pieces.size();
    while (n > 1) {
        size_t half = n / 2;
        for (size_t j = n % 2; j < half + n % 2; j++) {
            Region *region = &pieces[j].region;
            Region *partner = &pieces[j + half].region;
            if (!rgnBandOp(region, region, partner, unionBands, true, true, overlap))
                return false;
            region->extents.x1 = std::min(region->extents.x1, partner->extents.x1);
            region->extents.y1 = std::min(region->extents.y1, partner->extents.y1);
            region->extents.x2 = std::max(region->extents.x2, partner->extents.x2);
            region->extents.y2 = std::max(region->extents.y2, partner->extents.y2);
            becomeEmpty(partner);
        }
        n -= half;
    }
    return true;
}

} // namespace

// ---- Life cycle ----

void rgnInit(Region *region, const RegionBox *box, uint32_t size)
{
    if (box && !boxEmpty(*box)) {
        region->extents = *box;
        region->data = NULL;
        return;
    }
    region->extents = box ? RegionBox{box->x1, box->y1, box->x1, box->y1} : RegionBox{0, 0, 0, 0};
    region->data = sharedEmpty();
    if (size > 1) {
        RegionData *block = allocBlock(size);
        if (block)
            region->data = block;
    }
}

Region *rgnCreate(const RegionBox *box, uint32_t size)
{
    Region *region = (Region *)memAlloc(sizeof(Region));
    if (!region) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    rgnInit(region, box, size);
    return region;
}

void rgnDestroy(Region *region)
{
    if (!region)
        return;
    freeOwnBlock(region);
    free(region);
}

void rgnUninit(Region *region)
{
    becomeEmpty(region);
}

Region *rgnCreateRect(int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    RegionBox box = rectBox(x, y, width, height);
    return rgnCreate(&box, 0);
}

void rgnFree(void *block)
{
    free(block);
}

int rgnGrow(Region *region, uint32_t n)
{
    RegionData *data = region->data;
    if (!data || data == &rgnEmptyData) {
        RegionData *block = allocBlock(data ? (uint64_t)n : (uint64_t)n + 1);
        if (!block) {
            becomeEmpty(region);
            return 0;
        }
        if (!data)
            rgnBlockBoxes(block)[block->count++] = region->extents;
        region->data = block;
        return 1;
    }
    // n == 1 means "some more": the block doubles, by 250 boxes past 500.
    if (n == 1)
        n = data->count > 500 ? 250 : std::max<uint32_t>(data->count, 1);
    uint64_t capacity = (uint64_t)data->count + n;
    if (capacity <= data->capacity)
        return 1;
    RegionData *block = resizeBlock(data, capacity);
    if (!block) {
        becomeEmpty(region);
        return 0;
    }
    region->data = block;
    return 1;
}

// ---- Set operations ----

int rgnCopy(Region *destination, const Region *source)
{
    if (destination == source)
        return 1;
    destination->extents = source->extents;
    if (!ownsBlock(source)) {
        freeOwnBlock(destination);
        destination->data = source->data;
        return 1;
    }
    uint32_t count = source->data->count;
    if (!ownsBlock(destination) || destination->data->capacity < count) {
        freeOwnBlock(destination);
        destination->data = allocBlock(count);
        if (!destination->data) {
            becomeEmpty(destination);
            return 0;
        }
    }
    destination->data->count = count;
    memcpy(rgnBlockBoxes(destination->data), rgnBlockBoxes(source->data),
           count * sizeof(RegionBox));
    return 1;
}

int rgnIntersect(Region *destination, const Region *region1, const Region *region2)
{
    if (rgnIsEmpty(region1) || rgnIsEmpty(region2) ||
        !boxesOverlap(region1->extents, region2->extents)) {
        becomeEmpty(destination);
        return 1;
    }
    if (!region1->data && !region2->data) {
        RegionBox box = {std::max(region1->extents.x1, region2->extents.x1),
                         std::max(region1->extents.y1, region2->extents.y1),
                         std::min(region1->extents.x2, region2->extents.x2),
                         std::min(region1->extents.y2, region2->extents.y2)};
        rgnResetToBox(destination, &box);
        return 1;
    }
    if (!region2->data && boxContains(region2->extents, region1->extents))
        return rgnCopy(destination, region1);
    if (!region1->data && boxContains(region1->extents, region2->extents))
        return rgnCopy(destination, region2);
    if (region1 == region2)
        return rgnCopy(destination, region1);
    int overlap = 0;
    if (!rgnBandOp(destination, region1, region2, intersectBands, false, false, &overlap))
        return 0;
    rgnSetExtents(destination);
    return 1;
}

int rgnUnion(Region *destination, const Region *region1, const Region *region2)
{
    // The trivial cases hand back one operand as it is, each case on its own.
    const Region *whole = NULL;
    if (region1 == region2)
        whole = region1; // NOLINT(bugprone-branch-clone)
    else if (rgnIsEmpty(region1))
        whole = region2; // NOLINT(bugprone-branch-clone)
    else if (rgnIsEmpty(region2))
        whole = region1;
    else if (!region1->data && boxContains(region1->extents, region2->extents))
        whole = region1;
    else if (!region2->data && boxContains(region2->extents, region1->extents))
        whole = region2;
    if (whole)
        return rgnCopy(destination, whole);

    RegionBox extents = {std::min(region1->extents.x1, region2->extents.x1),
                         std::min(region1->extents.y1, region2->extents.y1),
                         std::max(region1->extents.x2, region2->extents.x2),
                         std::max(region1->extents.y2, region2->extents.y2)};
    int overlap = 0;
    if (!rgnBandOp(destination, region1, region2, unionBands, true, true, &overlap))
        return 0;
    destination->extents = extents;
    return 1;
}

int rgnSubtract(Region *destination, const Region *minuend, const Region *subtrahend)
{
    if (rgnIsEmpty(minuend) || rgnIsEmpty(subtrahend) ||
        !boxesOverlap(minuend->extents, subtrahend->extents))
        return rgnCopy(destination, minuend);
    if (minuend == subtrahend) {
        becomeEmpty(destination);
        return 1;
    }
    int overlap = 0;
    if (!rgnBandOp(destination, minuend, subtrahend, subtractBands, true, false, &overlap))
        return 0;
    rgnSetExtents(destination);
    return 1;
}

int rgnUnionRect(Region *destination, const Region *region, int16_t x, int16_t y, uint16_t width,
                 uint16_t height)
{
    Region box = rectRegion(x, y, width, height);
    return rgnUnion(destination, region, &box);
}

int rgnIntersectRect(Region *destination, const Region *region, int16_t x, int16_t y,
                     uint16_t width, uint16_t height)
{
    Region box = rectRegion(x, y, width, height);
    return rgnIntersect(destination, region, &box);
}

int rgnSubtractRect(Region *destination, const Region *region, int16_t x, int16_t y, uint16_t width,
                    uint16_t height)
{
    Region box = rectRegion(x, y, width, height);
    return rgnSubtract(destination, region, &box);
}

// ---- Building from loose boxes ----

namespace {

// a lies wholly after b in band order.
bool boxAfter(const RegionBox &a, const RegionBox &b)
{
    return a.y1 > b.y2 || (a.y1 == b.y1 && a.y2 == b.y2 && a.x1 > b.x2);
}

void widenX(RegionBox *extents, const RegionBox &other)
{
    extents->x1 = std::min(extents->x1, other.x1);
    extents->x2 = std::max(extents->x2, other.x2);
}

} // namespace

int rgnAppend(Region *destination, const Region *source)
{
    if (destination == source) {
        // The source's boxes would move while they are copied.
        Region copy;
        rgnInit(&copy, NULL, 0);
        int ok = rgnCopy(&copy, source) && rgnAppend(destination, &copy);
        rgnUninit(&copy);
        if (!ok)
            becomeEmpty(destination);
        return ok;
    }
    if (!source->data && destination->data == &rgnEmptyData) {
        destination->extents = source->extents;
        destination->data = NULL;
        return 1;
    }
    uint32_t n = rgnBoxCount(source);
    if (n == 0)
        return 1;
    uint32_t have = rgnBoxCount(destination);
    if (!destination->data || destination->data->capacity < (uint64_t)have + n) {
        if (!rgnGrow(destination, have == 0 ? std::max<uint32_t>(n, 200) : n))
            return 0;
    }
    RegionBox *boxes = rgnBlockBoxes(destination->data);
    const RegionBox *added = rgnBoxes(source);
    RegionBox *extents = &destination->extents;
    RegionBox *at = boxes + have;
    if (have == 0) {
        *extents = source->extents;
    } else if (extents->x1 < extents->x2) {
        if (boxAfter(added[0], boxes[have - 1])) {
            widenX(extents, source->extents);
            extents->y2 = source->extents.y2;
        } else if (boxAfter(boxes[0], added[n - 1])) {
            memmove(boxes + n, boxes, have * sizeof(RegionBox));
            at = boxes;
            widenX(extents, source->extents);
            extents->y1 = source->extents.y1;
        } else {
            extents->x2 = extents->x1; // unsorted: rgnValidate must follow
        }
    }
    memcpy(at, added, n * sizeof(RegionBox));
    destination->data->count = have + n;
    return 1;
}

int rgnAppendRect(Region *region, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    if (!width || !height)
        return 1;
    RegionBox box = {(int16_t)std::max<int>(x, coordLow), (int16_t)std::max<int>(y, coordLow),
                     clamp16(std::min(x + width, coordHigh)),
                     clamp16(std::min(y + height, coordHigh))};
    if (boxEmpty(box))
        return 1;
    Region single = {box, NULL};
    return rgnAppend(region, &single);
}

int rgnValidate(Region *region, int *overlap)
{
    *overlap = 0;
    if (!region->data || region->data->count == 0)
        return 1;
    if (region->extents.x1 < region->extents.x2) {
        shrink(region);
        return 1;
    }
    RegionData *data = region->data;
    RegionBox *boxes = rgnBlockBoxes(data);
    uint32_t count = data->count;
    std::sort(boxes, boxes + count, [](const RegionBox &a, const RegionBox &b) {
        return a.y1 != b.y1 ? a.y1 < b.y1 : a.x1 < b.x1;
    });

    // The first piece reuses the region's block: it never holds more boxes
    // than have been read, so it writes only over boxes already read.
    std::vector<Piece> pieces;
    pieces.reserve(4);
    data->count = 1;
    pieces.push_back({{boxes[0], data}, 0, 0});
    region->data = sharedEmpty();
    bool failed = false;
    for (uint32_t i = 1; i < count && !failed; i++) {
        RegionBox box = boxes[i];
        bool placed = false;
        for (size_t p = 0; p < pieces.size() && !placed; p++)
            placed = placeInPiece(&pieces[p], box, overlap, &failed);
        if (placed)
            continue;
        Piece piece = {{box, NULL}, 0, 0};
        uint64_t remaining = count - i;
        uint64_t room = (remaining + pieces.size() + 1) / (pieces.size() + 1);
        failed = !rgnGrow(&piece.region, (uint32_t)room);
        pieces.push_back(piece);
    }
    if (!failed) {
        for (Piece &piece : pieces)
            finishPiece(&piece);
        failed = !mergePieces(pieces, overlap);
    }
    if (failed) {
        for (Piece &piece : pieces)
            freeOwnBlock(&piece.region);
        becomeEmpty(region);
        return 0;
    }
    *region = pieces[0].region;
    return 1;
}

Region *rgnFromRectangles(uint32_t count, const RegionRect *rectangles, int ordering)
{
    Region *region = rgnCreate(NULL, 0);
    if (!region || count == 0)
        return region;
    if (count == 1) {
        const RegionRect &r = rectangles[0];
        RegionBox box = rectBox(r.x, r.y, r.width, r.height);
        if (!boxEmpty(box))
            rgnResetToBox(region, &box);
        return region;
    }
    RegionData *block = allocBlock(count);
    if (!block) {
        rgnDestroy(region);
        return NULL;
    }
    RegionBox *boxes = rgnBlockBoxes(block);
    for (uint32_t i = 0; i < count; i++) {
        const RegionRect &r = rectangles[i];
        RegionBox box = rectBox(r.x, r.y, r.width, r.height);
        if (!boxEmpty(box))
            boxes[block->count++] = box;
    }
    if (block->count == 0) {
        free(block);
        return region;
    }
    region->data = block;
    if (ordering == rgnYXBanded) {
        rgnSetExtents(region);
        return region;
    }
    region->extents = {0, 0, 0, 0};
    int overlap;
    if (!rgnValidate(region, &overlap)) {
        rgnDestroy(region);
        return NULL;
    }
    return region;
}

// ---- Changes in place ----

namespace {

// Nothing of the box lies within -32767..32767.
bool outsidePlane(int x1, int y1, int x2, int y2)
{
    return x2 <= coordLow || y2 <= coordLow || x1 >= coordHigh || y1 >= coordHigh;
}

// Translates every box, dropping and clipping those that leave the plane;
// returns how many remain.
uint32_t translateBoxes(RegionBox *boxes, uint32_t count, int dx, int dy)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        int x1 = boxes[i].x1 + dx, y1 = boxes[i].y1 + dy;
        int x2 = boxes[i].x2 + dx, y2 = boxes[i].y2 + dy;
        if (outsidePlane(x1, y1, x2, y2))
            continue;
        boxes[kept++] = {(int16_t)std::max(x1, coordLow), (int16_t)std::max(y1, coordLow),
                         (int16_t)std::min(x2, coordHigh), (int16_t)std::min(y2, coordHigh)};
    }
    return kept;
}

// Clipping can leave adjacent bands that differed only beyond the edge:
// merges them again, compacting the block band by band.
void recoalesce(Region *region)
{
    RegionData *data = region->data;
    RegionBox *boxes = rgnBlockBoxes(data);
    uint32_t count = data->count;
    uint32_t prevBand = 0;
    data->count = 0;
    for (uint32_t read = 0; read < count;) {
        uint32_t end = bandEnd(boxes, read, count);
        uint32_t start = data->count;
        memmove(boxes + start, boxes + read, (end - read) * sizeof(RegionBox));
        data->count += end - read;
        prevBand = coalesce(region, prevBand, start);
        read = end;
    }
}

} // namespace

void rgnTranslate(Region *region, int dx, int dy)
{
    if (dx == 0 && dy == 0)
        return;
    RegionBox &e = region->extents;
    int x1 = e.x1 + dx, y1 = e.y1 + dy, x2 = e.x2 + dx, y2 = e.y2 + dy;
    bool inside = x1 >= coordLow && y1 >= coordLow && x2 <= coordHigh && y2 <= coordHigh;
    if (!inside && (rgnIsEmpty(region) || outsidePlane(x1, y1, x2, y2))) {
        e.x1 = (int16_t)std::clamp(x1, coordLow, coordHigh);
        e.y1 = (int16_t)std::clamp(y1, coordLow, coordHigh);
        becomeEmpty(region);
        return;
    }
    e = {(int16_t)std::max(x1, coordLow), (int16_t)std::max(y1, coordLow),
         (int16_t)std::min(x2, coordHigh), (int16_t)std::min(y2, coordHigh)};
    if (!ownsBlock(region) || region->data->count == 0)
        return;
    uint32_t count = region->data->count;
    uint32_t kept = translateBoxes(rgnBlockBoxes(region->data), count, dx, dy);
    if (inside)
        return;
    region->data->count = kept;
    if (kept == 0) {
        becomeEmpty(region);
        return;
    }
    recoalesce(region);
    if (region->data->count == 1)
        shrink(region);
    else if (kept != count)
        rgnSetExtents(region);
}

void rgnResetToBox(Region *region, const RegionBox *box)
{
    freeOwnBlock(region);
    region->extents = *box;
    region->data = NULL;
    if (boxEmpty(*box))
        becomeEmpty(region);
}

void rgnResetToRect(Region *region, int16_t x, int16_t y, uint16_t width, uint16_t height)
{
    RegionBox box = rectBox(x, y, width, height);
    rgnResetToBox(region, &box);
}

void rgnMakeEmpty(Region *region)
{
    becomeEmpty(region);
}

void rgnSetExtents(Region *region)
{
    if (!region->data)
        return;
    RegionBox &e = region->extents;
    uint32_t count = region->data->count;
    if (count == 0) {
        e.x2 = e.x1;
        e.y2 = e.y1;
        return;
    }
    const RegionBox *boxes = rgnBlockBoxes(region->data);
    e = {boxes[0].x1, boxes[0].y1, boxes[count - 1].x2, boxes[count - 1].y2};
    for (uint32_t i = 0; i < count; i++) {
        e.x1 = std::min(e.x1, boxes[i].x1);
        e.x2 = std::max(e.x2, boxes[i].x2);
    }
}

// ---- Queries ----

int rgnBoxIn(const Region *region, const RegionBox *box)
{
    uint32_t count = rgnBoxCount(region);
    if (count == 0 || !boxesOverlap(region->extents, *box))
        return rgnOut;
    if (count == 1)
        return boxContains(region->extents, *box) ? rgnIn : rgnPart;
    // Walk the bands with (x, y) at the first point of the box not yet seen
    // covered.
    bool partIn = false, partOut = false;
    int x = box->x1, y = box->y1;
    const RegionBox *b = rgnBoxes(region);
    for (const RegionBox *end = b + count; b != end; b++) {
        if (b->y2 <= y)
            continue;
        if (b->y1 > y) {
            partOut = true; // rows above this band are uncovered
            if (partIn || b->y1 >= box->y2)
                break;
            y = b->y1;
        }
        if (b->x2 <= x)
            continue;
        if (b->x1 > x) {
            partOut = true; // columns left of this box are uncovered
            if (partIn)
                break;
        }
        if (b->x1 < box->x2) {
            partIn = true;
            if (partOut)
                break;
        }
        if (b->x2 < box->x2)
            break; // boxes of a band are maximal: the rest of the row is out
        y = b->y2;
        if (y >= box->y2)
            break;
        x = box->x1;
    }
    if (!partIn)
        return rgnOut;
    return y < box->y2 ? rgnPart : rgnIn;
}

int rgnRectIn(int x, int y, int width, int height, const Region *region)
{
    RegionBox box = rectBox(x, y, width, height);
    return rgnBoxIn(region, &box);
}

int rgnPointIn(int x, int y, const Region *region)
{
    if (x < -32768 || x >= coordHigh || y < -32768 || y >= coordHigh)
        return rgnOut;
    RegionBox box = {(int16_t)x, (int16_t)y, (int16_t)(x + 1), (int16_t)(y + 1)};
    return rgnBoxIn(region, &box);
}

RegionRect rgnBoxToRect(const RegionBox *box)
{
    return {box->x1, box->y1, (uint16_t)(box->x2 - box->x1), (uint16_t)(box->y2 - box->y1)};
}

RegionRect rgnGetRect(const Region *region, uint32_t index)
{
    return rgnBoxToRect(&rgnBoxes(region)[index]);
}

RegionRect *rgnToRectangles(const Region *region, uint32_t *count)
{
    *count = 0;
    uint32_t n = rgnBoxCount(region);
    if (n == 0)
        return NULL;
    RegionRect *rects = (RegionRect *)memAlloc((size_t)n * sizeof(RegionRect));
    if (!rects) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    const RegionBox *boxes = rgnBoxes(region);
    for (uint32_t i = 0; i < n; i++)
        rects[i] = rgnBoxToRect(&boxes[i]);
    *count = n;
    return rects;
}
