// Xext/input/xkbswap.h - byte-order conversion of XKEYBOARD messages: the special
// layouts 8 to 19, 45 and 46 that the SwapLayout interpreter (Xext/byteswap.h)
// hands on.
//
// XKEYBOARD keyboard maps, names, geometry and device information are present
// or absent by bit masks, with lengths that follow from counts, set-bit counts
// and counted strings, which no SwapLayout string can describe. Key names (4
// bytes), key aliases and overlay keys (8 bytes) are characters and are never
// converted. Like the interpreter: in place, no allocation, no state, nothing
// touched at or beyond the part's end.
#pragma once
#include <cstdint>

#include "Xext/byteswap.h"

// Special layout 8 (every XKEYBOARD event), 9 (GetMap reply), 10 (SelectEvents),
// 11 (GetKbdByName reply), 12 (ListComponents reply), 13 (GetNames reply),
// 14 (GetDeviceInfo reply), 15 (SetDeviceInfo), 16 (SetNames), 17 (SetMap),
// 18 (GetGeometry reply), 19 (SetGeometry), 45 (GetCompatMap reply) or 46
// (SetCompatMap) over the whole part.
void swapXkbLayout(int number, const SwapPart *part);

// A 16-bit length and that many bytes from `at`; returns pad4(2 + length).
uint64_t swapCountedString(const SwapPart *part, uint64_t at);
// One 20-byte geometry doodad by its type byte, with the counted strings of a
// text or logo doodad; returns the position after it.
uint64_t swapXkbDoodad(const SwapPart *part, uint64_t at);
