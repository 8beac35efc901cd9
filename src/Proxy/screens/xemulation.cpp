// Proxy/screens/xemulation.cpp - emulated visuals and the pixel rules.
//
// A carrier's red, green and blue fields each hold the emulated index, so
// reading any one channel back gives the index: the red one is used.
#include "Proxy/screens/xemulation.h"

#include <X11/X.h>
#include <X11/Xutil.h>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"
#include "xhelpers/ximage.h"

// ---- Emulated visuals ----

namespace {

struct EmulationRow {
    uint32_t option;
    uint8_t visualClass;
    uint8_t depth;
};

// Tried in this order; only the PseudoColor and DirectColor rows have a
// carrier rule, the others never find one.
const EmulationRow emulationRows[] = {
    {0x1, PseudoColor, 4},  {0x2, PseudoColor, 8},  {0x40, StaticColor, 4},
    {0x80, StaticColor, 8}, {0x100, DirectColor, 4}, {0x200, DirectColor, 8},
    {0x400, TrueColor, 4},  {0x800, TrueColor, 8},  {0x4, GrayScale, 4},
    {0x8, GrayScale, 8},    {0x10, StaticGray, 4},  {0x20, StaticGray, 8},
};

bool canCarry(const EmulationRow &row, const VisualRecord &v) {
    if (v.visualClass != DirectColor || v.carrierVisualId != 0)
        return false;
    if (row.visualClass == PseudoColor)
        return v.depth > (row.depth == 4 ? 11 : 23);
    if (row.visualClass == DirectColor)
        return v.depth >= row.depth;
    return false;
}

// The carrier for the row: from the last visual to the first, one without
// colour correction before one with it; NULL when none can carry it.
const VisualRecord *chooseCarrier(const EmulationRow &row, const VisualRecord *visuals,
                                  uint32_t count) {
    const VisualRecord *best = nullptr;
    int bestScore = 2;
    for (uint32_t i = count; i-- > 0;) {
        if (!canCarry(row, visuals[i]))
            continue;
        int score = visuals[i].colorMatricesPresent || visuals[i].redCorrection.entries ? 1 : 0;
        if (score < bestScore) {
            best = &visuals[i];
            bestScore = score;
        }
    }
    return best;
}

void makeEmulated(VisualRecord *v, const EmulationRow &row, const VisualRecord &carrier) {
    *v = VisualRecord{};
    v->visualId = ++serverXidCounter;
    uint32_t size = 1u << row.depth;
    v->colormapSize = uint16_t(size < carrier.colormapSize ? size : carrier.colormapSize);
    v->visualClass = row.visualClass;
    v->depth = row.depth;
    v->screen = carrier.screen;
    v->bitsPerRgb = carrier.bitsPerRgb;
    v->doubleBuffer = carrier.doubleBuffer;
    v->doubleBufferLevel = carrier.doubleBufferLevel;
    v->overlayFormat = carrier.overlayFormat;
    v->transparentType = carrier.transparentType;
    v->overlayLayer = carrier.overlayLayer;
    v->transparentValue = carrier.transparentValue;
    v->mbufMonoBuffers = carrier.mbufMonoBuffers;
    v->mbufStereoBuffers = carrier.mbufStereoBuffers;
    v->renderFormat = carrier.renderFormat;
    v->renderAlphaBits = carrier.renderAlphaBits;
    v->carrierVisualId = carrier.visualId;
    v->carrierClass = carrier.visualClass;
    v->carrierDepth = carrier.depth;
    uint32_t bits = carrier.bitsPerRgb < 16 ? carrier.bitsPerRgb : 16;
    v->significantBitsMask = ((1u << bits) - 1) << (16 - bits);
    visSetChannelMasks(v, carrier.redMask, carrier.greenMask, carrier.blueMask);
}

}  // namespace

const char *emuCreateVisuals(Display *display, const VisualRecord *visuals, uint32_t visualCount,
                             uint32_t options, VisualRecord **emulated, uint32_t *count)
{
    *emulated = nullptr;
    *count = 0;
    if ((options & emuRowBits) == 0)
        return nullptr;
    constexpr size_t rowCount = sizeof emulationRows / sizeof emulationRows[0];
    auto *made = static_cast<VisualRecord *>(memCalloc(rowCount, sizeof(VisualRecord)));
    if (!made)
        return msgOutOfMemory(__FILE__, __LINE__);
    uint32_t n = 0;
    for (const EmulationRow &row : emulationRows) {
        const VisualRecord *carrier =
            options & row.option ? chooseCarrier(row, visuals, visualCount) : nullptr;
        if (!carrier)
            continue;
        makeEmulated(&made[n], row, *carrier);
        logStep("Emulating %s at %s...", visDescribe(&made[n]),
                display ? xmiscShortDisplayName(display) : "no display");
        n++;
    }
    if (n == 0) {
        free(made);
        return nullptr;
    }
    *emulated = made;
    *count = n;
    return nullptr;
}

void emuFreeVisuals(VisualRecord *emulated)
{
    // Emulated records carry no correction tables.
    free(emulated);
}

// ---- Pixel rules ----

const VisualRecord *pixEmulatedVisual(const VisualRecord *visual)
{
    return visual != nullptr && visual->visualClass <= 3 && visual->carrierVisualId != 0 ? visual
                                                                                         : nullptr;
}

uint32_t pixToDisplay(uint32_t pixel, const VisualRecord *visual, const Head *)
{
    const VisualRecord *emulated = pixEmulatedVisual(visual);
    if (pixel == 0xFFFFFFFFu || emulated == nullptr || emulated->colormapSize == 0)
        return pixel;
    uint32_t index = pixel % emulated->colormapSize;
    return index << emulated->redShift | index << emulated->greenShift |
           index << emulated->blueShift;
}

uint32_t pixToEmulatingVisual(uint32_t pixel, const VisualRecord *visual, const Head *head)
{
    return pixToDisplay(pixel, visual, head);
}

uint32_t pixFromDisplay(uint32_t pixel, const VisualRecord *visual)
{
    const VisualRecord *emulated = pixEmulatedVisual(visual);
    if (pixel == 0xFFFFFFFFu || emulated == nullptr)
        return pixel;
    return (pixel & emulated->redMask) >> emulated->redShift;
}

uint32_t pixFromDisplay2(uint32_t pixel, const VisualRecord *visual)
{
    return pixFromDisplay(pixel, visual);
}

// ---- Image conversion ----

namespace {

// A new image of the Head's display layout for format and depth, with the
// visual's channels; NULL after "Out of memory" when it cannot be made.
XImage *displayImage(Display *display, int format, int depth, const VisualRecord *visual,
                     int width, int height)
{
    const ImageFormat *layout =
        ximgDisplayFormat(display, format, depth, visual ? visToXlibVisual(visual) : nullptr);
    XImage *image = ximgCreateImage(layout, width, height);
    if (image == nullptr) {
        logOutOfMemory(__FILE__, __LINE__);
        return nullptr;
    }
    ximgSetAccessors(image);
    return image;
}

}  // namespace

XImage *pixConvertImage(XImage *image, const VisualRecord *visual, const Head *head, int width,
                        int height)
{
    const VisualRecord *emulated = image->depth > 1 ? pixEmulatedVisual(visual) : nullptr;
    Display *display = head ? head->display : nullptr;
    if (display == nullptr)
        return emulated ? nullptr : image;
    if (emulated == nullptr && ximgMatchesDisplay(image, display))
        return image;
    const int depth = emulated ? emulated->carrierDepth : image->depth;
    const int format = image->format == XYPixmap && image->depth > 1 ? ZPixmap : image->format;
    XImage *converted = displayImage(display, format, depth, visual, width, height);
    if (converted == nullptr)
        return nullptr;
    ximgSetAccessors(image);
    if (emulated == nullptr)
        ximgCopyArea(image, 0, 0, width, height, converted, 0, 0);
    else
        pixIndexesToDisplay(image, converted, emulated, width, height);
    return converted;
}

namespace {

template <int Bytes, bool Msb>
void storePixel(uint8_t *out, uint32_t pixel)
{
    for (int i = 0; i < Bytes; i++)
        out[i] = uint8_t(pixel >> (Msb ? 8 * (Bytes - 1 - i) : 8 * i));
}

// The table's pixels laid out once in the target's bytes, so that each
// pixel is one copy of Bytes bytes.
template <int Bytes, bool Msb>
void indexRowsToDisplay(const XImage *source, XImage *target, const uint32_t *table, int width,
                        int height)
{
    uint8_t laidOut[256][4];
    for (int v = 0; v < 256; v++)
        storePixel<Bytes, Msb>(laidOut[v], table[v]);
    for (int y = 0; y < height; y++) {
        const uint8_t *in = reinterpret_cast<const uint8_t *>(source->data) +
                            size_t(y) * size_t(source->bytes_per_line);
        uint8_t *out = reinterpret_cast<uint8_t *>(target->data) +
                       size_t(y) * size_t(target->bytes_per_line);
        for (int x = 0; x < width; x++)
            memcpy(out + Bytes * x, laidOut[in[x]], Bytes);
        // The target may be room in an output queue: no stale byte goes out.
        memset(out + Bytes * width, 0, size_t(target->bytes_per_line) - size_t(Bytes * width));
    }
}

// Bytes per pixel of a Z-pixmap whose pixels the table loops store
// themselves; 0 for the layouts left to the accessors.
int plainPixelBytes(const XImage *image)
{
    if (image->format != ZPixmap || image->xoffset != 0)
        return 0;
    switch (image->bits_per_pixel) {
    case 8:
    case 16:
    case 24:
    case 32:
        return image->bits_per_pixel / 8;
    default:
        return 0;
    }
}

}  // namespace

bool pixConvertsByTable(const XImage *source, const XImage *target)
{
    return plainPixelBytes(source) == 1 && plainPixelBytes(target) >= 2;
}

void pixIndexesToDisplay(XImage *source, XImage *target, const VisualRecord *emulated,
                         int width, int height)
{
    // The division of the index by the colormap's size is paid once per
    // index value here rather than once per pixel.
    uint32_t table[256];
    for (uint32_t v = 0; v < 256; v++)
        table[v] = pixToDisplay(v, emulated, nullptr);
    if (pixConvertsByTable(source, target)) {
        const bool msb = target->byte_order == MSBFirst;
        switch (plainPixelBytes(target)) {
        case 2:
            return msb ? indexRowsToDisplay<2, true>(source, target, table, width, height)
                       : indexRowsToDisplay<2, false>(source, target, table, width, height);
        case 3:
            return msb ? indexRowsToDisplay<3, true>(source, target, table, width, height)
                       : indexRowsToDisplay<3, false>(source, target, table, width, height);
        case 4:
            return msb ? indexRowsToDisplay<4, true>(source, target, table, width, height)
                       : indexRowsToDisplay<4, false>(source, target, table, width, height);
        default:
            break;
        }
    }
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t index = uint32_t(XGetPixel(source, x, y));
            XPutPixel(target, x, y,
                      index < 256 ? table[index] : pixToDisplay(index, emulated, nullptr));
        }
}

uint32_t pixPackPlanes(uint32_t index, uint32_t mask)
{
    uint32_t packed = 0;
    for (uint32_t bit = 1u << 31; bit; bit >>= 1)
        if (mask & bit)
            packed = packed << 1 | ((index & bit) ? 1 : 0);
    return packed;
}

namespace {

template <int Bytes, bool Msb>
uint32_t loadPixel(const uint8_t *in)
{
    if constexpr (Bytes == 3) {
        return Msb ? uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2]
                   : uint32_t(in[2]) << 16 | uint32_t(in[1]) << 8 | in[0];
    } else {
        using Word = std::conditional_t<Bytes == 4, uint32_t, uint16_t>;
        Word word;
        memcpy(&word, in, Bytes);
        if (Msb != (std::endian::native == std::endian::big))
            word = Bytes == 4 ? Word(__builtin_bswap32(word)) : Word(__builtin_bswap16(word));
        return word;
    }
}

// All planes pass whole, as pixFromDisplay lets them.
inline uint8_t indexOf(uint32_t pixel, uint32_t channel, int shift, uint32_t planeMask)
{
    const uint32_t index = pixel == 0xFFFFFFFFu ? pixel : (pixel & channel) >> shift;
    return uint8_t(index & planeMask);
}

// Each display pixel's channel read as its index, one byte out per pixel,
// the rest of each target row zeroed. The target may lie over the display
// data (its rows no longer, its pixels no wider): every byte is written
// only after the display bytes at and before it were read.
template <int Bytes, bool Msb>
void displayRowsToIndexes(const XImage *display, XImage *target, uint32_t channel, int shift,
                          uint32_t planeMask)
{
    const int width = target->width, height = target->height;
    const size_t tail = size_t(target->bytes_per_line) - size_t(width);
    for (int y = 0; y < height; y++) {
        const uint8_t *in = reinterpret_cast<const uint8_t *>(display->data) +
                            size_t(y) * size_t(display->bytes_per_line);
        uint8_t *out = reinterpret_cast<uint8_t *>(target->data) +
                       size_t(y) * size_t(target->bytes_per_line);
        // Sixteen pixels read before their bytes are written: the loop
        // vectorizes although the target may lie over the display's data.
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            uint8_t block[16];
            for (int k = 0; k < 16; k++)
                block[k] = indexOf(loadPixel<Bytes, Msb>(in + Bytes * (x + k)), channel, shift,
                                   planeMask);
            memcpy(out + x, block, 16);
        }
        for (; x < width; x++)
            out[x] = indexOf(loadPixel<Bytes, Msb>(in + Bytes * x), channel, shift, planeMask);
        memset(out + width, 0, tail);
    }
}

}  // namespace

bool pixConvertsInPlace(const XImage *display, const XImage *target)
{
    const int from = plainPixelBytes(display), to = plainPixelBytes(target);
    return to == 1 && from >= 2 && target->width == display->width &&
           target->height <= display->height &&
           target->bytes_per_line <= display->bytes_per_line;
}

void pixIndexesFromDisplay(XImage *display, XImage *target, const VisualRecord *visual,
                           uint32_t planeMask)
{
    const int width = target->width, height = target->height;
    if (plainPixelBytes(target) == 1) {
        const VisualRecord *emulated = pixEmulatedVisual(visual);
        const uint32_t channel = emulated ? emulated->redMask : 0xFFFFFFFFu;
        const int shift = emulated ? emulated->redShift : 0;
        const bool msb = display->byte_order == MSBFirst;
        switch (plainPixelBytes(display)) {
        case 2:
            return msb ? displayRowsToIndexes<2, true>(display, target, channel, shift, planeMask)
                       : displayRowsToIndexes<2, false>(display, target, channel, shift,
                                                        planeMask);
        case 3:
            return msb ? displayRowsToIndexes<3, true>(display, target, channel, shift, planeMask)
                       : displayRowsToIndexes<3, false>(display, target, channel, shift,
                                                        planeMask);
        case 4:
            return msb ? displayRowsToIndexes<4, true>(display, target, channel, shift, planeMask)
                       : displayRowsToIndexes<4, false>(display, target, channel, shift,
                                                        planeMask);
        default:
            break;
        }
    }
    const bool xy = target->format == XYPixmap;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            uint32_t index = pixFromDisplay(uint32_t(XGetPixel(display, x, y)), visual) & planeMask;
            XPutPixel(target, x, y, xy ? pixPackPlanes(index, planeMask) : index);
        }
}

XImage *pixChangeDepth(XImage *image, int depth, int *owned, const Head *head)
{
    if (image->depth == depth)
        return image;
    Display *display = head ? head->display : nullptr;
    if (display == nullptr)
        return nullptr;
    XImage *copy = displayImage(display, image->format, depth, nullptr, image->width,
                                image->height);
    if (copy == nullptr)
        return nullptr;
    ximgSetAccessors(image);
    ximgCopyImage(image, copy, 0, 0);
    if (*owned)
        image->f.destroy_image(image);
    *owned = 1;
    return copy;
}

// ---- Cell allocator of emulated colormaps ----

static_assert(emuClientWords * 32 >= resRowCount, "a cell's client set covers every row");

namespace {

enum : uint16_t { cellFree = 0, cellShared = 1, cellPrivate = 2 };

uint32_t currentIndex()
{
    return currentClient != nullptr && currentClient->index < resRowCount ? currentClient->index
                                                                          : 0;
}

uint32_t cellCount(const EmulatedColormap *colormap)
{
    uint32_t size = colormap->visual ? colormap->visual->colormapSize : 0;
    return size < 256 ? size : 256;
}

uint32_t depthOf(const EmulatedColormap *colormap)
{
    return colormap->visual ? colormap->visual->depth : 0;
}

uint16_t significant(const EmulatedColormap *colormap, uint16_t value)
{
    return uint16_t(value & (colormap->visual ? colormap->visual->significantBitsMask : 0xFFFF));
}

void joinCell(EmulatedCell &cell, uint32_t index)
{
    cell.clients[index / 32] |= 1u << (index % 32);
}

bool holdsCell(const EmulatedCell &cell, uint32_t index)
{
    return (cell.clients[index / 32] >> (index % 32)) & 1;
}

bool cellUnused(const EmulatedCell &cell)
{
    for (uint32_t word : cell.clients)
        if (word)
            return false;
    return true;
}

// The client leaves the cell; the last one frees it.
void releaseCell(EmulatedCell &cell, uint32_t index)
{
    cell.clients[index / 32] &= ~(1u << (index % 32));
    if (cellUnused(cell))
        cell = EmulatedCell{};
}

EmulatedRepeat *findRepeat(EmulatedColormap *colormap, uint32_t cell, uint32_t index)
{
    for (uint32_t i = 0; i < colormap->repeatCount; i++)
        if (colormap->repeats[i].cell == cell && colormap->repeats[i].client == index)
            return &colormap->repeats[i];
    return nullptr;
}

void dropRepeat(EmulatedColormap *colormap, EmulatedRepeat *repeat)
{
    *repeat = colormap->repeats[--colormap->repeatCount];
}

// One more allocation of a cell the client holds; false when out of memory.
bool repeatCell(EmulatedColormap *colormap, uint32_t cell, uint32_t index)
{
    if (EmulatedRepeat *repeat = findRepeat(colormap, cell, index)) {
        repeat->extra++;
        return true;
    }
    void *grown = memRealloc(colormap->repeats, (colormap->repeatCount + 1) * sizeof(EmulatedRepeat));
    if (!grown)
        return false;
    colormap->repeats = static_cast<EmulatedRepeat *>(grown);
    colormap->repeats[colormap->repeatCount++] = EmulatedRepeat{uint16_t(cell), uint16_t(index), 1};
    return true;
}

// One release of the cell by the client: an allocation repeated is given
// back first, the last one leaves the cell.
void releaseOnce(EmulatedColormap *colormap, uint32_t cell, uint32_t index)
{
    if (EmulatedRepeat *repeat = findRepeat(colormap, cell, index)) {
        if (--repeat->extra == 0)
            dropRepeat(colormap, repeat);
        return;
    }
    releaseCell(colormap->cells[cell], index);
}

// The client leaves the cell however often it allocated it.
void releaseAll(EmulatedColormap *colormap, uint32_t cell, uint32_t index)
{
    if (EmulatedRepeat *repeat = findRepeat(colormap, cell, index))
        dropRepeat(colormap, repeat);
    releaseCell(colormap->cells[cell], index);
}

// The base with every subset of mask: all free and inside the colormap.
bool groupFree(const EmulatedColormap *colormap, uint32_t base, uint32_t mask)
{
    uint32_t size = cellCount(colormap);
    for (uint32_t subset = 0;; subset = (subset - mask) & mask) {
        if ((base | subset) >= size || colormap->cells[base | subset].state != cellFree)
            return false;
        if (subset == mask)
            return true;
    }
}

void takeGroup(EmulatedColormap *colormap, uint32_t base, uint32_t mask, uint32_t index)
{
    for (uint32_t subset = 0;; subset = (subset - mask) & mask) {
        EmulatedCell &cell = colormap->cells[base | subset];
        cell = EmulatedCell{};
        cell.state = cellPrivate;
        joinCell(cell, index);
        if (subset == mask)
            return;
    }
}

// colors bases that with mask give free groups, lowest first; all taken,
// or nothing.
bool allocWithMask(EmulatedColormap *colormap, uint32_t mask, uint32_t *pixels, uint32_t colors)
{
    uint32_t found = 0;
    for (uint32_t base = 0; found < colors && base + mask < cellCount(colormap); base++)
        if ((base & mask) == 0 && groupFree(colormap, base, mask))
            pixels[found++] = base;
    if (found < colors)
        return false;
    for (uint32_t i = 0; i < colors; i++)
        takeGroup(colormap, pixels[i], mask, currentIndex());
    return true;
}

uint32_t bitCount(uint32_t value)
{
    return uint32_t(__builtin_popcount(value));
}

// The mask's planes, one bit each, lowest first.
void splitMask(uint32_t mask, uint32_t *masks)
{
    for (uint32_t bit = 1, n = 0; bit != 0 && mask; bit <<= 1)
        if (mask & bit) {
            masks[n++] = bit;
            mask &= ~bit;
        }
}

// planes adjacent bits first, from bit 0 up; then, when allowed, every mask
// of planes bits in numeric order. planes equal to the depth has the one
// contiguous mask only.
uint32_t findPlaneMask(EmulatedColormap *colormap, int contiguous, uint32_t planes,
                       uint32_t *pixels, uint32_t colors)
{
    const uint32_t depth = depthOf(colormap);
    const uint32_t adjacent = (1u << planes) - 1;
    for (uint32_t shift = 0; shift + planes <= depth; shift++)
        if (allocWithMask(colormap, adjacent << shift, pixels, colors))
            return adjacent << shift;
    if (contiguous || planes < 2 || depth <= 2 || planes >= depth)
        return 0;
    const uint32_t first = (3u << (planes - 1)) - 1;
    const uint32_t last = (((1u << (planes - 1)) - 1) << (depth - planes + 1)) +
                          (1u << (depth - planes - 1));
    for (uint32_t mask = first; mask <= last; mask++)
        if (bitCount(mask) == planes && allocWithMask(colormap, mask, pixels, colors))
            return mask;
    return 0;
}

bool allocPlain(EmulatedColormap *colormap, uint32_t *pixels, uint32_t colors)
{
    return allocWithMask(colormap, 0, pixels, colors);
}

// The colour-name cache of the process.
struct CachedColor {
    char *name;
    uint16_t red, green, blue;
};
CachedColor *colorCache;
uint32_t colorCacheCount;

const CachedColor *cachedColor(const char *name, uint32_t length)
{
    for (uint32_t i = 0; i < colorCacheCount; i++)
        if (strlen(colorCache[i].name) == length && strncasecmp(colorCache[i].name, name, length) == 0)
            return &colorCache[i];
    return nullptr;
}

void cacheColor(const char *name, uint32_t length, uint16_t red, uint16_t green, uint16_t blue)
{
    char *copy = static_cast<char *>(memAlloc(length + 1));
    void *grown = copy ? memRealloc(colorCache, (colorCacheCount + 1) * sizeof(CachedColor))
                       : nullptr;
    if (!grown) {
        free(copy);
        return;  // not cached: the next look-up asks the display again
    }
    memcpy(copy, name, length);
    copy[length] = '\0';
    colorCache = static_cast<CachedColor *>(grown);
    colorCache[colorCacheCount++] = CachedColor{copy, red, green, blue};
}

}  // namespace

const char *emuCreateColormap(Display *display, uint32_t window, VisualRecord *visual,
                              EmulatedColormap *colormap)
{
    *colormap = EmulatedColormap{};
    colormap->visual = visual;
    if (display == nullptr || window == 0)
        return nullptr;
    Visual *carrier = visStaticVisualById(visual->carrierVisualId);
    if (carrier == nullptr)
        return "XfsCreateColormap() failed";
    colormap->displayColormap = uint32_t(XCreateColormap(display, window, carrier, AllocAll));
    return colormap->displayColormap ? nullptr : "XfsCreateColormap() failed";
}

int emuAllocColorChecked(EmulatedColormap *colormap, ColorItem *item)
{
    const uint16_t red = significant(colormap, item->red);
    const uint16_t green = significant(colormap, item->green);
    const uint16_t blue = significant(colormap, item->blue);
    const uint32_t size = cellCount(colormap);
    uint32_t chosen = size;
    for (uint32_t i = 0; i < size && chosen == size; i++) {
        const EmulatedCell &cell = colormap->cells[i];
        if (cell.state == cellShared && cell.red == red && cell.green == green && cell.blue == blue)
            chosen = i;
    }
    for (uint32_t i = 0; i < size && chosen == size; i++)
        if (colormap->cells[i].state == cellFree)
            chosen = i;
    if (chosen == size)
        return 0;
    EmulatedCell &cell = colormap->cells[chosen];
    if (cell.state == cellShared && holdsCell(cell, currentIndex())) {
        if (!repeatCell(colormap, chosen, currentIndex()))
            return 0;
        item->pixel = chosen;
        return 1;
    }
    cell.state = cellShared;
    cell.red = red;
    cell.green = green;
    cell.blue = blue;
    joinCell(cell, currentIndex());
    item->pixel = chosen;
    return 1;
}

int emuAllocNamedColor(Display *display, uint32_t lookupColormap, EmulatedColormap *colormap,
                       const char *name, uint32_t nameLength, ColorItem *item)
{
    if (!emuLookupColor(display, lookupColormap, colormap->visual, name, nameLength, &item->red,
                        &item->green, &item->blue))
        return -1;
    return emuAllocColorChecked(colormap, item);
}

int emuAllocColorCells(EmulatedColormap *colormap, int contiguous, uint32_t *masks,
                       uint32_t planes, uint32_t *pixels, uint32_t colors)
{
    // Planes past the depth fit nowhere; checked before any shift by them.
    const uint32_t depth = depthOf(colormap);
    if (planes > depth || uint64_t(colors) << planes > cellCount(colormap))
        return 0;
    if (planes == 0)
        return allocPlain(colormap, pixels, colors);
    uint32_t mask = findPlaneMask(colormap, contiguous, planes, pixels, colors);
    if (mask == 0)
        return 0;
    splitMask(mask, masks);
    return 1;
}

uint8_t emuFreeColors(EmulatedColormap *colormap, const uint32_t *pixels, uint32_t count,
                      uint32_t planeMask, uint32_t *badValue)
{
    const uint32_t depth = depthOf(colormap);
    const uint32_t mask = planeMask & ((1u << depth) - 1);
    const uint32_t size = cellCount(colormap);
    const uint32_t index = currentIndex();
    uint8_t error = 0;
    uint32_t value = 0;
    bool valueOfBadValue = false;
    for (uint32_t subset = 0;; subset = (subset - mask) & mask) {
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t pixel = pixels[i] | subset;
            if (pixel >= size) {
                error = BadValue;
                value = pixel;
                valueOfBadValue = true;
            } else if (!holdsCell(colormap->cells[pixel], index)) {
                // A real server names no pixel for this refusal: the value
                // of an earlier BadValue stays.
                error = BadAccess;
                value = valueOfBadValue ? value : pixel;
            } else {
                releaseOnce(colormap, pixel, index);
            }
        }
        if (subset == mask)
            break;
    }
    if (error && badValue)
        *badValue = value;
    return error;
}

void emuStoreColors(EmulatedColormap *colormap, const ColorItem *items, uint32_t count)
{
    const uint32_t size = cellCount(colormap);
    for (uint32_t i = 0; i < count; i++) {
        // The display stores the index modulo the size: so does the model.
        if (size == 0 || colormap->cells[items[i].pixel % size].state != cellPrivate)
            continue;
        EmulatedCell &cell = colormap->cells[items[i].pixel % size];
        if (items[i].flags & DoRed)
            cell.red = significant(colormap, items[i].red);
        if (items[i].flags & DoGreen)
            cell.green = significant(colormap, items[i].green);
        if (items[i].flags & DoBlue)
            cell.blue = significant(colormap, items[i].blue);
        joinCell(cell, currentIndex());
    }
}

bool emuCellWritable(const EmulatedColormap *colormap, uint32_t pixel)
{
    const uint32_t size = cellCount(colormap);
    return size != 0 && colormap->cells[pixel % size].state == cellPrivate;
}

void emuFreeClientCells(EmulatedColormap *colormap, uint32_t clientIndex)
{
    if (clientIndex >= resRowCount)
        return;
    for (uint32_t i = 0; i < cellCount(colormap); i++)
        if (colormap->cells[i].state != cellFree && holdsCell(colormap->cells[i], clientIndex))
            releaseAll(colormap, i, clientIndex);
}

void emuCopyColormapAndFree(EmulatedColormap *source, EmulatedColormap *target,
                            uint32_t displayColormap, uint32_t clientIndex)
{
    *target = EmulatedColormap{};
    target->displayColormap = displayColormap;
    target->visual = source->visual;
    if (clientIndex >= resRowCount)
        return;
    for (uint32_t i = 0; i < cellCount(source); i++) {
        EmulatedCell &from = source->cells[i];
        EmulatedCell &to = target->cells[i];
        to.red = from.red;
        to.green = from.green;
        to.blue = from.blue;
        if (from.state == cellFree || !holdsCell(from, clientIndex))
            continue;
        to.state = from.state;
        joinCell(to, clientIndex);
        if (EmulatedRepeat *repeat = findRepeat(source, i, clientIndex)) {
            for (uint32_t n = 0; n < repeat->extra; n++)
                repeatCell(target, i, clientIndex);
            dropRepeat(source, repeat);
        }
        releaseCell(from, clientIndex);
    }
}

int emuLookupColor(Display *display, uint32_t lookupColormap, const VisualRecord *visual,
                   const char *name, uint32_t nameLength, uint16_t *red, uint16_t *green,
                   uint16_t *blue)
{
    if (const CachedColor *cached = cachedColor(name, nameLength)) {
        *red = cached->red;
        *green = cached->green;
        *blue = cached->blue;
        return 1;
    }
    if (display == nullptr || nameLength == 0 || memchr(name, '\0', nameLength) != nullptr)
        return 0;
    char *text = static_cast<char *>(memAlloc(nameLength + 1));
    if (text == nullptr)
        return 0;
    memcpy(text, name, nameLength);
    text[nameLength] = '\0';
    XColor exact = {}, screen = {};
    Status found = XLookupColor(display, lookupColormap, text, &exact, &screen);
    free(text);
    if (!found)
        return 0;
    *red = exact.red;
    *green = exact.green;
    *blue = exact.blue;
    const uint16_t mask = uint16_t(visual ? visual->significantBitsMask : 0xFFFF);
    cacheColor(name, nameLength, exact.red & mask, exact.green & mask, exact.blue & mask);
    return 1;
}

void emuClearColorCache()
{
    for (uint32_t i = 0; i < colorCacheCount; i++)
        free(colorCache[i].name);
    free(colorCache);
    colorCache = nullptr;
    colorCacheCount = 0;
}

XImage *pixToStaticImage(XImage *image, int depth)
{
    static XImage scratch;
    static char *data;
    static size_t capacity;
    const ImageFormat *format = depth == 1 ? ximgBitmapFormat() : ximgZFormat(depth);
    // The header first (on the old buffer): it gives the size needed.
    static char none;
    ximgInitImage(&scratch, image->width, image->height, 0, data ? data : &none, format);
    size_t size = static_cast<size_t>(scratch.bytes_per_line) * static_cast<size_t>(image->height);
    if (size > capacity) {
        char *grown = static_cast<char *>(memRealloc(data, size));
        if (grown == NULL) {
            logOutOfMemory(__FILE__, __LINE__);
            image->f.destroy_image(image);
            return NULL;
        }
        data = grown;
        capacity = size;
    }
    scratch.data = data;
    ximgSetAccessors(image);
    ximgCopyImage(image, &scratch, 0, 0);
    image->f.destroy_image(image);
    return &scratch;
}

// ---- Images ----

int xcoreImageNeedsConversion(uint32_t, uint32_t depth, const VisualRecord *visual, const Head *)
{
    return depth > 1 && pixEmulatedVisual(visual) != nullptr ? 1 : 0;
}
