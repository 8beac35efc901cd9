// fuzz/directgl_seedcommand.h - the one render command of directgl_fuzzer's
// seed for a row of the render table, shared with the executor's unit tests,
// which check that each such command reaches the library.
//
// The fixed part is zeros but for what the executor refuses at zero before
// the library sees the command: a pixel head's alignment is 1, a vector
// whose pname decides its length has room for the longest (an unknown pname
// is held to that), and a polygon stipple has its 32 by 32 bits, so these
// commands are seeded past their checks, not into the refusal.
#pragma once
#include <cstdint>
#include <vector>

#include "Xext/glx/indirect/rendertable.h"

// The body of the row's command (without its 4-byte head), a whole number of
// words long.
inline std::vector<uint8_t> directglSeedBody(const GlxRenderRow &row)
{
    std::vector<uint8_t> body((row.fixed + 3) / 4 * 4, 0);
    // The alignment's place in a 2-D head (20 bytes) and a 3-D one (36).
    uint32_t alignmentAt = row.pixelHead == 20 ? 16 : row.pixelHead == 36 ? 32 : 0;
    if (alignmentAt && body.size() >= alignmentAt + 4)
        body[alignmentAt] = 1;
    constexpr uint32_t polygonStipple = 102, stippleBytes = 32 * 32 / 8;
    if (row.part == glxPartByPname)
        body.resize(body.size() + 4 * 8); // four values of 8 bytes
    else if (row.opcode == polygonStipple)
        body.resize(body.size() + stippleBytes);
    return body;
}
