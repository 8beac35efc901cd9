// VisualRecords made up for tests, as a real server would report them.
#pragma once

#include <cstdint>

#include "Proxy/screens/xvisual.h"

// A visual with 8 bits per colour, 256 cells, no multi-buffering and no
// channel masks yet.
inline VisualRecord plainVisual(uint32_t id, uint8_t visualClass, uint8_t depth)
{
    VisualRecord v{};
    v.visualId = id;
    v.visualClass = visualClass;
    v.depth = depth;
    v.bitsPerRgb = 8;
    v.colormapSize = 256;
    v.mbufMonoBuffers = v.mbufStereoBuffers = -1;
    return v;
}
