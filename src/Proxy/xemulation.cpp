// Proxy/xemulation.cpp - emulated visuals and the pixel rules.
//
// A carrier's red, green and blue fields each hold the emulated index, so
// reading any one channel back gives the index: the red one is used.
#include "Proxy/xemulation.h"

#include <X11/X.h>
#include <cstdlib>

#include "Proxy/xproxy.h"
#include "Proxy/xvisual.h"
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
        return msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__);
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
            logProblem(msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__), __FILE__,
                       __LINE__);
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
