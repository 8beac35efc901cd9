// Proxy/xemulation.cpp - the pixel rules of emulated visuals.
//
// A carrier's red, green and blue fields each hold the emulated index, so
// reading any one channel back gives the index: the red one is used.
#include "Proxy/xemulation.h"

#include "Proxy/xvisual.h"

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
