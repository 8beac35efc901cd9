// xhelpers/ximage.cpp - image layouts, pixel accessors, copies, scaling,
// packed RGB and PPM output.
//
// Byte-sized Z pixels of equal layouts move by memcpy; everything else goes
// through the images' get/put slots, which is why every image this module
// makes gets the fast accessors where one fits. Differing byte orders of
// multi-byte pixels go pixel by pixel too: Xlib's accessors read and write
// each image in its own order, so the result is right for every pixel size.
#include "xhelpers/ximage.h"

#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <X11/ImUtil.h>
}

#include "Proxy/screens/xdisplay.h"
#include "runtime/bits.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/units.h"

// ---- Built-in data ----

// 5x8 cells, glyph of code c at byte 8c, one byte a row, bit 7 leftmost.
static const unsigned char stampFont[128 * 8] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2 3
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 4 5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 6 7
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 8 9
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 10 11
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 12 13
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 14 15
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 16 17
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 18 19
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 20 21
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 22 23
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 24 25
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 26 27
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 28 29
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 30 31
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x20, 0x20, 0x20, 0x00, 0x20, 0x00,  // ' ' '!'
    0x00, 0x50, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x50, 0x70, 0x50, 0x70, 0x50, 0x00, 0x00,  // '"' '#'
    0x00, 0x60, 0xc0, 0x40, 0x30, 0xc0, 0x40, 0x00, 0x00, 0x40, 0x10, 0x20, 0x40, 0x10, 0x00, 0x00,  // '$' '%'
    0x00, 0x40, 0xa0, 0x40, 0xa0, 0xd0, 0x00, 0x00, 0x00, 0x20, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00,  // '&' "'"
    0x00, 0x10, 0x20, 0x20, 0x20, 0x20, 0x10, 0x00, 0x00, 0x20, 0x10, 0x10, 0x10, 0x10, 0x20, 0x00,  // '(' ')'
    0x00, 0x00, 0x50, 0x20, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x70, 0x20, 0x00, 0x00, 0x00,  // '*' '+'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x00,  // ',' '-'
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x10, 0x10, 0x20, 0x20, 0x40, 0x40, 0x00,  // '.' '/'
    0x00, 0x20, 0x50, 0x50, 0x50, 0x50, 0x20, 0x00, 0x00, 0x20, 0x60, 0x20, 0x20, 0x20, 0x70, 0x00,  // '0' '1'
    0x00, 0x20, 0x50, 0x10, 0x20, 0x40, 0x70, 0x00, 0x00, 0x60, 0x10, 0x20, 0x10, 0x10, 0x60, 0x00,  // '2' '3'
    0x00, 0x50, 0x50, 0x70, 0x10, 0x10, 0x10, 0x00, 0x00, 0x70, 0x40, 0x60, 0x10, 0x10, 0x60, 0x00,  // '4' '5'
    0x00, 0x30, 0x40, 0x60, 0x50, 0x50, 0x20, 0x00, 0x00, 0x70, 0x10, 0x10, 0x20, 0x20, 0x20, 0x00,  // '6' '7'
    0x00, 0x20, 0x50, 0x20, 0x50, 0x50, 0x20, 0x00, 0x00, 0x20, 0x50, 0x50, 0x30, 0x10, 0x60, 0x00,  // '8' '9'
    0x00, 0x00, 0x20, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x20, 0x40, 0x00,  // ':' ';'
    0x00, 0x10, 0x20, 0x40, 0x20, 0x10, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00, 0x70, 0x00, 0x00, 0x00,  // '<' '='
    0x00, 0x40, 0x20, 0x10, 0x20, 0x40, 0x00, 0x00, 0x00, 0x60, 0x10, 0x20, 0x20, 0x00, 0x20, 0x00,  // '>' '?'
    0x00, 0x20, 0x50, 0x70, 0x70, 0x40, 0x30, 0x00, 0x00, 0x20, 0x50, 0x50, 0x70, 0x50, 0x50, 0x00,  // '@' 'A'
    0x00, 0x60, 0x50, 0x60, 0x50, 0x50, 0x60, 0x00, 0x00, 0x30, 0x40, 0x40, 0x40, 0x40, 0x30, 0x00,  // 'B' 'C'
    0x00, 0x60, 0x50, 0x50, 0x50, 0x50, 0x60, 0x00, 0x00, 0x70, 0x40, 0x60, 0x40, 0x40, 0x70, 0x00,  // 'D' 'E'
    0x00, 0x70, 0x40, 0x60, 0x40, 0x40, 0x40, 0x00, 0x00, 0x30, 0x40, 0x40, 0x50, 0x50, 0x30, 0x00,  // 'F' 'G'
    0x00, 0x50, 0x50, 0x70, 0x50, 0x50, 0x50, 0x00, 0x00, 0x70, 0x20, 0x20, 0x20, 0x20, 0x70, 0x00,  // 'H' 'I'
    0x00, 0x10, 0x10, 0x10, 0x10, 0x50, 0x20, 0x00, 0x00, 0x50, 0x50, 0x60, 0x50, 0x50, 0x50, 0x00,  // 'J' 'K'
    0x00, 0x40, 0x40, 0x40, 0x40, 0x40, 0x70, 0x00, 0x00, 0x90, 0xf0, 0x90, 0x90, 0x90, 0x90, 0x00,  // 'L' 'M'
    0x00, 0x90, 0xd0, 0xb0, 0x90, 0x90, 0x90, 0x00, 0x00, 0x20, 0x50, 0x50, 0x50, 0x50, 0x20, 0x00,  // 'N' 'O'
    0x00, 0x60, 0x50, 0x50, 0x60, 0x40, 0x40, 0x00, 0x00, 0x20, 0x50, 0x50, 0x50, 0x20, 0x10, 0x00,  // 'P' 'Q'
    0x00, 0x60, 0x50, 0x50, 0x60, 0x50, 0x50, 0x00, 0x00, 0x30, 0x40, 0x20, 0x10, 0x10, 0x60, 0x00,  // 'R' 'S'
    0x00, 0x70, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x50, 0x50, 0x50, 0x50, 0x50, 0x70, 0x00,  // 'T' 'U'
    0x00, 0x50, 0x50, 0x50, 0x50, 0x20, 0x20, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0xf0, 0x90, 0x00,  // 'V' 'W'
    0x00, 0x50, 0x50, 0x20, 0x20, 0x50, 0x50, 0x00, 0x00, 0x50, 0x50, 0x20, 0x20, 0x20, 0x20, 0x00,  // 'X' 'Y'
    0x00, 0x70, 0x10, 0x20, 0x20, 0x40, 0x70, 0x00, 0x00, 0x60, 0x40, 0x40, 0x40, 0x40, 0x60, 0x00,  // 'Z' '['
    0x00, 0x40, 0x40, 0x20, 0x20, 0x10, 0x10, 0x00, 0x00, 0x60, 0x20, 0x20, 0x20, 0x20, 0x60, 0x00,  // '\\' ']'
    0x00, 0x20, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00,  // '^' '_'
    0x00, 0x40, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x50, 0x50, 0x50, 0x30, 0x00,  // '`' 'a'
    0x00, 0x40, 0x60, 0x50, 0x50, 0x50, 0x60, 0x00, 0x00, 0x00, 0x30, 0x40, 0x40, 0x40, 0x30, 0x00,  // 'b' 'c'
    0x00, 0x10, 0x30, 0x50, 0x50, 0x50, 0x30, 0x00, 0x00, 0x00, 0x20, 0x50, 0x70, 0x40, 0x30, 0x00,  // 'd' 'e'
    0x00, 0x10, 0x20, 0x70, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x30, 0x50, 0x30, 0x10, 0x60, 0x00,  // 'f' 'g'
    0x00, 0x40, 0x60, 0x50, 0x50, 0x50, 0x50, 0x00, 0x00, 0x20, 0x00, 0x60, 0x20, 0x20, 0x70, 0x00,  // 'h' 'i'
    0x00, 0x10, 0x00, 0x10, 0x10, 0x50, 0x20, 0x00, 0x00, 0x40, 0x50, 0x50, 0x60, 0x50, 0x50, 0x00,  // 'j' 'k'
    0x00, 0x60, 0x20, 0x20, 0x20, 0x20, 0x70, 0x00, 0x00, 0x00, 0xe0, 0xf0, 0xb0, 0x90, 0x90, 0x00,  // 'l' 'm'
    0x00, 0x00, 0x60, 0x50, 0x50, 0x50, 0x50, 0x00, 0x00, 0x00, 0x20, 0x50, 0x50, 0x50, 0x20, 0x00,  // 'n' 'o'
    0x00, 0x00, 0x60, 0x50, 0x50, 0x60, 0x40, 0x00, 0x00, 0x00, 0x30, 0x50, 0x50, 0x30, 0x10, 0x00,  // 'p' 'q'
    0x00, 0x00, 0x50, 0x60, 0x40, 0x40, 0x40, 0x00, 0x00, 0x00, 0x30, 0x40, 0x20, 0x10, 0x60, 0x00,  // 'r' 's'
    0x00, 0x20, 0x70, 0x20, 0x20, 0x20, 0x10, 0x00, 0x00, 0x00, 0x50, 0x50, 0x50, 0x50, 0x30, 0x00,  // 't' 'u'
    0x00, 0x00, 0x50, 0x50, 0x50, 0x20, 0x20, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0xf0, 0x60, 0x00,  // 'v' 'w'
    0x00, 0x00, 0x50, 0x50, 0x20, 0x50, 0x50, 0x00, 0x00, 0x00, 0x50, 0x50, 0x30, 0x10, 0x60, 0x00,  // 'x' 'y'
    0x00, 0x00, 0x70, 0x10, 0x20, 0x40, 0x70, 0x00, 0x00, 0x10, 0x20, 0x60, 0x20, 0x20, 0x10, 0x00,  // 'z' '{'
    0x00, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x40, 0x20, 0x30, 0x20, 0x20, 0x40, 0x00,  // '|' '}'
    0x00, 0x00, 0x50, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // '~' 127
};

// Stock icons in the X bitmap layout: rows padded to bytes, bit 0 leftmost.
static const unsigned char stopIconBits[] = {  // 64x64
    0x00, 0x00, 0xfc, 0xff, 0xff, 0x3f, 0x00, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0x7f, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0xe0, 0x01, 0x00,
    0x00, 0xc0, 0x03, 0x00, 0x00, 0xc0, 0x03, 0x00, 0x00, 0xe0, 0xf1, 0xff, 0xff, 0x8f, 0x07, 0x00,
    0x00, 0xf0, 0xf8, 0xff, 0xff, 0x1f, 0x0f, 0x00, 0x00, 0x78, 0xfc, 0xff, 0xff, 0x3f, 0x1e, 0x00,
    0x00, 0x3c, 0xfe, 0xff, 0xff, 0x7f, 0x3c, 0x00, 0x00, 0x1e, 0xff, 0xff, 0xff, 0xff, 0x78, 0x00,
    0x00, 0x8f, 0xff, 0xff, 0xff, 0xff, 0xf1, 0x00, 0x80, 0xc7, 0xff, 0xff, 0xff, 0xff, 0xe3, 0x01,
    0xc0, 0xe3, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x03, 0xe0, 0xf1, 0xff, 0xff, 0xff, 0xff, 0x8f, 0x07,
    0xf0, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x0f, 0x78, 0xfc, 0xff, 0xff, 0xff, 0xff, 0x3f, 0x1e,
    0x3c, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x3c, 0x1e, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x78,
    0x8f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf1, 0xc7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe3,
    0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7,
    0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7,
    0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7,
    0xe7, 0x7f, 0x78, 0xe0, 0xe7, 0x87, 0xff, 0xe7, 0xe7, 0x7f, 0x78, 0xe0, 0xe7, 0x87, 0xff, 0xe7,
    0xe7, 0x9f, 0xff, 0xf9, 0x99, 0x67, 0xfe, 0xe7, 0xe7, 0x9f, 0xff, 0xf9, 0x99, 0x67, 0xfe, 0xe7,
    0xe7, 0x7f, 0xfe, 0xf9, 0x99, 0x67, 0xfe, 0xe7, 0xe7, 0x7f, 0xfe, 0xf9, 0x99, 0x67, 0xfe, 0xe7,
    0xe7, 0xff, 0xf9, 0xf9, 0x99, 0x87, 0xff, 0xe7, 0xe7, 0xff, 0xf9, 0xf9, 0x99, 0x87, 0xff, 0xe7,
    0xe7, 0xff, 0xf9, 0xf9, 0x99, 0xe7, 0xff, 0xe7, 0xe7, 0xff, 0xf9, 0xf9, 0x99, 0xe7, 0xff, 0xe7,
    0xe7, 0x1f, 0xfe, 0xf9, 0xe7, 0xe7, 0xff, 0xe7, 0xe7, 0x1f, 0xfe, 0xf9, 0xe7, 0xe7, 0xff, 0xe7,
    0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7,
    0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7,
    0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7, 0xe7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe7,
    0xc7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xe3, 0x8f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf1,
    0x1e, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x78, 0x3c, 0xfe, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x3c,
    0x78, 0xfc, 0xff, 0xff, 0xff, 0xff, 0x3f, 0x1e, 0xf0, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x0f,
    0xe0, 0xf1, 0xff, 0xff, 0xff, 0xff, 0x8f, 0x07, 0xc0, 0xe3, 0xff, 0xff, 0xff, 0xff, 0xc7, 0x03,
    0x80, 0xc7, 0xff, 0xff, 0xff, 0xff, 0xe3, 0x01, 0x00, 0x8f, 0xff, 0xff, 0xff, 0xff, 0xf1, 0x00,
    0x00, 0x1e, 0xff, 0xff, 0xff, 0xff, 0x78, 0x00, 0x00, 0x3c, 0xfe, 0xff, 0xff, 0x7f, 0x3c, 0x00,
    0x00, 0x78, 0xfc, 0xff, 0xff, 0x3f, 0x1e, 0x00, 0x00, 0xf0, 0xf8, 0xff, 0xff, 0x1f, 0x0f, 0x00,
    0x00, 0xe0, 0xf1, 0xff, 0xff, 0x8f, 0x07, 0x00, 0x00, 0xc0, 0x03, 0x00, 0x00, 0xc0, 0x03, 0x00,
    0x00, 0x80, 0x07, 0x00, 0x00, 0xe0, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00,
    0x00, 0x00, 0xfe, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x00, 0xfc, 0xff, 0xff, 0x3f, 0x00, 0x00,
};
static const unsigned char warningIconBits[] = {  // 32x32
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00,
    0x00, 0x80, 0x01, 0x00, 0x00, 0xc0, 0x03, 0x00, 0x00, 0xc0, 0x03, 0x00, 0x00, 0xe0, 0x07, 0x00,
    0x00, 0xe0, 0x07, 0x00, 0x00, 0x70, 0x0e, 0x00, 0x00, 0x78, 0x1e, 0x00, 0x00, 0x38, 0x1c, 0x00,
    0x00, 0x3c, 0x3c, 0x00, 0x00, 0x9c, 0x39, 0x00, 0x00, 0x8e, 0x71, 0x00, 0x00, 0x8e, 0x71, 0x00,
    0x00, 0x87, 0xe1, 0x00, 0x00, 0x87, 0xe1, 0x00, 0x80, 0x83, 0xc1, 0x01, 0x80, 0x83, 0xc1, 0x01,
    0xc0, 0x81, 0x81, 0x03, 0xc0, 0x81, 0x81, 0x03, 0xe0, 0x00, 0x00, 0x07, 0x70, 0x80, 0x01, 0x0e,
    0x70, 0x80, 0x01, 0x0e, 0x38, 0x00, 0x00, 0x1c, 0x38, 0x00, 0x00, 0x1c, 0xfc, 0xff, 0xff, 0x3f,
    0xfc, 0xff, 0xff, 0x3f, 0xfe, 0xff, 0xff, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
static const unsigned char emblemLargeBits[] = {  // 65x64
    0x00, 0x00, 0x00, 0xe0, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xe0, 0xff, 0xff, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xff, 0xff,
    0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x80, 0xff,
    0xff, 0xff, 0xff, 0x03, 0x00, 0x00, 0x00, 0xc0, 0xff, 0xff, 0xff, 0xff, 0x07, 0x00, 0x00, 0x00,
    0xf0, 0xff, 0xcf, 0xe7, 0xff, 0x1f, 0x00, 0x00, 0x00, 0xf8, 0xff, 0xc0, 0x07, 0xfe, 0x3f, 0x00,
    0x00, 0x00, 0xfc, 0x3f, 0xc0, 0x07, 0xf8, 0x7f, 0x00, 0x00, 0x00, 0xfe, 0x0f, 0xc0, 0x07, 0xe0,
    0xff, 0x00, 0x00, 0x00, 0xff, 0x03, 0xc0, 0x07, 0x80, 0xff, 0x01, 0x00, 0x00, 0xff, 0x01, 0xc0,
    0x07, 0x00, 0xff, 0x01, 0x00, 0x80, 0xff, 0x00, 0xc0, 0x07, 0x00, 0xfe, 0x03, 0x00, 0xc0, 0x7f,
    0x00, 0xc0, 0x07, 0x00, 0xfc, 0x07, 0x00, 0xe0, 0x3f, 0x00, 0xc0, 0x07, 0x00, 0xf8, 0x0f, 0x00,
    0xe0, 0x1f, 0x00, 0xc0, 0x07, 0x00, 0xf0, 0x0f, 0x00, 0xf0, 0x0f, 0x00, 0xc0, 0x07, 0x00, 0xe0,
    0x1f, 0x00, 0xf0, 0x0f, 0x00, 0xf8, 0x3f, 0x00, 0xe0, 0x1f, 0x00, 0xf8, 0x07, 0x00, 0xfe, 0xff,
    0x00, 0xc0, 0x3f, 0x00, 0xf8, 0x03, 0x00, 0xff, 0xff, 0x01, 0x80, 0x3f, 0x00, 0xf8, 0x03, 0x80,
    0xff, 0xff, 0x03, 0x80, 0x3f, 0x00, 0xfc, 0x01, 0xc0, 0xff, 0xff, 0x07, 0x00, 0x7f, 0x00, 0xfc,
    0x01, 0xe0, 0xff, 0xff, 0x0f, 0x00, 0x7f, 0x00, 0xfc, 0x01, 0xf0, 0xff, 0xff, 0x1f, 0x00, 0x7f,
    0x00, 0xfe, 0x00, 0xf0, 0xff, 0xff, 0x1f, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xf8, 0xff, 0xff, 0x3f,
    0x00, 0xfe, 0x00, 0xfe, 0x00, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xf8, 0xff,
    0xff, 0x3f, 0x00, 0xfe, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xfe, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00,
    0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0x00, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xfe, 0x00, 0xf8, 0xff, 0xff,
    0x3f, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xf8, 0xff, 0xff, 0x3f, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xf8,
    0xff, 0xff, 0x3f, 0x00, 0xfe, 0x00, 0xfe, 0x00, 0xf0, 0xff, 0xff, 0x1f, 0x00, 0xfe, 0x00, 0xfc,
    0x01, 0xf0, 0xff, 0xff, 0x1f, 0x00, 0x7f, 0x00, 0xfc, 0x01, 0xe0, 0xff, 0xff, 0x0f, 0x00, 0x7f,
    0x00, 0xfc, 0x01, 0xc0, 0xff, 0xff, 0x07, 0x00, 0x7f, 0x00, 0xf8, 0x03, 0x80, 0xff, 0xff, 0x03,
    0x80, 0x3f, 0x00, 0xf8, 0x03, 0x00, 0xff, 0xff, 0x01, 0x80, 0x3f, 0x00, 0xf8, 0x07, 0x00, 0xfe,
    0xff, 0x00, 0xc0, 0x3f, 0x00, 0xf0, 0x0f, 0x00, 0xf8, 0x3f, 0x00, 0xe0, 0x1f, 0x00, 0xf0, 0x0f,
    0x00, 0xc0, 0x07, 0x00, 0xe0, 0x1f, 0x00, 0xe0, 0x1f, 0x00, 0xc0, 0x07, 0x00, 0xf0, 0x0f, 0x00,
    0xe0, 0x3f, 0x00, 0xc0, 0x07, 0x00, 0xf8, 0x0f, 0x00, 0xc0, 0x7f, 0x00, 0xc0, 0x07, 0x00, 0xfc,
    0x07, 0x00, 0x80, 0xff, 0x00, 0xc0, 0x07, 0x00, 0xfe, 0x03, 0x00, 0x00, 0xff, 0x01, 0xc0, 0x07,
    0x00, 0xff, 0x01, 0x00, 0x00, 0xff, 0x03, 0xc0, 0x07, 0x80, 0xff, 0x01, 0x00, 0x00, 0xfe, 0x0f,
    0xc0, 0x07, 0xe0, 0xff, 0x00, 0x00, 0x00, 0xfc, 0x3f, 0xc0, 0x07, 0xf8, 0x7f, 0x00, 0x00, 0x00,
    0xf8, 0xff, 0xc0, 0x07, 0xfe, 0x3f, 0x00, 0x00, 0x00, 0xf0, 0xff, 0xcf, 0xe7, 0xff, 0x1f, 0x00,
    0x00, 0x00, 0xc0, 0xff, 0xff, 0xff, 0xff, 0x07, 0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0xff,
    0x03, 0x00, 0x00, 0x00, 0x00, 0xfe, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xff,
    0xff, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0xff, 0xff, 0x0f, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x0f, 0x00, 0x00, 0x00, 0x00,
};
static const unsigned char emblemMediumBits[] = {  // 32x32
    0x00, 0xc0, 0x03, 0x00, 0x00, 0xfc, 0x3f, 0x00, 0x00, 0xff, 0xff, 0x00, 0x80, 0xff, 0xff, 0x01,
    0xe0, 0x87, 0xe1, 0x07, 0xf0, 0x81, 0x81, 0x0f, 0xf0, 0x80, 0x01, 0x0f, 0x78, 0x80, 0x01, 0x1e,
    0x3c, 0x80, 0x01, 0x3c, 0x1c, 0xe0, 0x07, 0x38, 0x1e, 0xf8, 0x1f, 0x78, 0x0e, 0xfc, 0x3f, 0x70,
    0x0e, 0xfc, 0x3f, 0x70, 0x0e, 0xfe, 0x7f, 0x70, 0x0f, 0xfe, 0x7f, 0xf0, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0x0f, 0xfe, 0x7f, 0xf0, 0x0e, 0xfe, 0x7f, 0x70, 0x0e, 0xfc, 0x3f, 0x70,
    0x0e, 0xfc, 0x3f, 0x70, 0x1e, 0xf8, 0x1f, 0x78, 0x1c, 0xe0, 0x07, 0x38, 0x3c, 0x80, 0x01, 0x3c,
    0x78, 0x80, 0x01, 0x1e, 0xf0, 0x80, 0x01, 0x0f, 0xf0, 0x81, 0x81, 0x0f, 0xe0, 0x87, 0xe1, 0x07,
    0x80, 0xff, 0xff, 0x01, 0x00, 0xff, 0xff, 0x00, 0x00, 0xfc, 0x3f, 0x00, 0x00, 0xc0, 0x03, 0x00,
};
static const unsigned char emblemSmallBits[] = {  // 24x24
    0x00, 0x3c, 0x00, 0x80, 0xff, 0x01, 0xe0, 0xff, 0x07, 0xf0, 0x18, 0x0f, 0x38, 0x18, 0x1c, 0x1c,
    0x18, 0x38, 0x0c, 0x18, 0x30, 0x0e, 0x7e, 0x70, 0x06, 0xff, 0x60, 0x86, 0xff, 0x61, 0x87, 0xff,
    0xe1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x87, 0xff, 0xe1, 0x86, 0xff, 0x61, 0x06, 0xff, 0x60,
    0x0e, 0x7e, 0x70, 0x0c, 0x18, 0x30, 0x1c, 0x18, 0x38, 0x38, 0x18, 0x1c, 0xf0, 0x18, 0x0f, 0xe0,
    0xff, 0x07, 0x80, 0xff, 0x01, 0x00, 0x3c, 0x00,
};

// The glyph cells of the text stamp: most significant bit leftmost, as
// the font bytes are stored.
static const ImageFormat stampGlyphFormat = {XYBitmap, 1, 1, 8, MSBFirst, MSBFirst, 8, 0, 0, 0};

// ---- Formats ----

static const ImageFormat bitmapFormat = {XYBitmap, 1, 1, 8, LSBFirst, LSBFirst, 8, 0, 0, 0};
static ImageFormat zFormat = {ZPixmap, 0, 0, 8, LSBFirst, LSBFirst, 8, 0, 0, 0};
static ImageFormat displayFormat;

const ImageFormat *ximgBitmapFormat() {
    return &bitmapFormat;
}

ImageFormat *ximgZFormat(int depth) {
    zFormat.depth = uint32_t(depth);
    zFormat.bitsPerPixel = uint32_t(depth);
    return &zFormat;
}

ImageFormat *ximgDisplayFormat(Display *display, int format, int depth, Visual *visual) {
    ImageFormat *f = &displayFormat;
    f->format = uint32_t(format);
    f->depth = uint32_t(depth);
    f->byteOrder = uint32_t(XImageByteOrder(display));
    f->bitmapUnit = uint32_t(XBitmapUnit(display));
    f->bitOrder = uint32_t(XBitmapBitOrder(display));
    bool masks = depth > 1 && visual;
    f->redMask = masks ? uint32_t(visual->red_mask) : 0;
    f->greenMask = masks ? uint32_t(visual->green_mask) : 0;
    f->blueMask = masks ? uint32_t(visual->blue_mask) : 0;
    f->bitsPerPixel = 1;
    f->scanlinePad = uint32_t(XBitmapPad(display));
    if (format != ZPixmap)
        return f;
    int count = 0;
    XPixmapFormatValues *list = XListPixmapFormats(display, &count);
    for (int i = count - 1; list && i >= 0; i--) {
        if (list[i].depth == depth) {
            f->bitsPerPixel = uint32_t(list[i].bits_per_pixel);
            f->scanlinePad = uint32_t(list[i].scanline_pad);
            break;
        }
    }
    if (list)
        XFree(list);
    return f;
}

int ximgFormatsEqual(const ImageFormat *a, const ImageFormat *b) {
    return memcmp(a, b, sizeof(ImageFormat)) == 0;
}

int ximgSameFormats(Display *a, Display *b, int format, int depth) {
    if (a == b)
        return 1;
    if (XImageByteOrder(a) != XImageByteOrder(b) || XBitmapBitOrder(a) != XBitmapBitOrder(b) ||
        XBitmapUnit(a) != XBitmapUnit(b) || XBitmapPad(a) != XBitmapPad(b))
        return 0;
    if (format != ZPixmap)
        return 1;
    return _XGetBitsPerPixel(a, depth) == _XGetBitsPerPixel(b, depth) &&
           _XGetScanlinePad(a, depth) == _XGetScanlinePad(b, depth);
}

int ximgMatchesDisplay(const XImage *image, Display *display) {
    if (image->byte_order != XImageByteOrder(display) ||
        image->bitmap_unit != XBitmapUnit(display) ||
        image->bitmap_bit_order != XBitmapBitOrder(display))
        return 0;
    int pad = image->format == ZPixmap ? _XGetScanlinePad(display, image->depth)
                                       : XBitmapPad(display);
    return image->bitmap_pad == pad;
}

int ximgDisplayTemplate(Display *display, XImage *header) {
    XImage *made = XCreateImage(display, DefaultVisual(display, 0), unsigned(DefaultDepth(display, 0)),
                                XYPixmap, 0, NULL, 1, 1, XBitmapPad(display), 0);
    if (!made)
        return 0;
    *header = *made;
    XDestroyImage(made);
    header->data = NULL;
    return 1;
}

void ximgBitmapTemplate(Display *display, XImage *header) {
    XImage *made = XCreateImage(display, NULL, 1, XYBitmap, 0, NULL, 1, 1, XBitmapPad(display), 0);
    if (!made) {
        memset(header, 0, sizeof(*header));
        return;
    }
    *header = *made;
    XDestroyImage(made);
    header->data = NULL;
}

// ---- Layout ----

// ceil((width + xOffset) * bpp / pad) * pad / 8, or 0 when it does not fit
// an int (the callers then refuse the image).
static int lineBytes(int width, int xOffset, int bitsPerPixel, int pad) {
    if (pad <= 0 || width < 0 || xOffset < 0 || bitsPerPixel < 0)
        return 0;
    uint64_t bits = (uint64_t(width) + uint64_t(xOffset)) * uint64_t(bitsPerPixel);
    uint64_t bytes = (bits + uint64_t(pad) - 1) / uint64_t(pad) * uint64_t(pad) / 8;
    return bytes > uint64_t(INT_MAX) ? 0 : int(bytes);
}

static uint64_t dataSize(const XImage *image) {
    uint64_t size = uint64_t(image->height) * uint64_t(image->bytes_per_line);
    return image->format == XYPixmap ? size * uint64_t(image->depth) : size;
}

static void fillHeader(XImage *image, int width, int height, int xOffset, const ImageFormat *f) {
    image->width = width;
    image->height = height;
    image->xoffset = xOffset;
    image->format = int(f->format);
    image->byte_order = int(f->byteOrder);
    image->bitmap_unit = int(f->bitmapUnit);
    image->bitmap_bit_order = int(f->bitOrder);
    image->bitmap_pad = int(f->scanlinePad);
    image->depth = int(f->depth);
    image->bits_per_pixel = int(f->bitsPerPixel);
    image->red_mask = f->redMask;
    image->green_mask = f->greenMask;
    image->blue_mask = f->blueMask;
    image->bytes_per_line = lineBytes(width, xOffset, int(f->bitsPerPixel), int(f->scanlinePad));
    image->obdata = NULL;
}

// ---- Fast accessors ----

static inline unsigned char *rowOf(XImage *image, int y) {
    return reinterpret_cast<unsigned char *>(image->data) + size_t(y) * size_t(image->bytes_per_line);
}

template <bool Msb, bool Offset>
static unsigned long getBit(XImage *image, int x, int y) {
    if (Offset)
        x += image->xoffset;
    unsigned mask = Msb ? 0x80u >> (x & 7) : 1u << (x & 7);
    return (rowOf(image, y)[x >> 3] & mask) ? 1 : 0;
}

template <bool Msb, bool Offset>
static int putBit(XImage *image, int x, int y, unsigned long pixel) {
    if (Offset)
        x += image->xoffset;
    unsigned char mask = Msb ? (unsigned char)(0x80u >> (x & 7)) : (unsigned char)(1u << (x & 7));
    unsigned char *byte = rowOf(image, y) + (x >> 3);
    *byte = (pixel & 1) ? (unsigned char)(*byte | mask) : (unsigned char)(*byte & ~mask);
    return 1;
}

static unsigned long getByte(XImage *image, int x, int y) {
    return rowOf(image, y)[x];
}

static int putByte(XImage *image, int x, int y, unsigned long pixel) {
    rowOf(image, y)[x] = (unsigned char)pixel;
    return 1;
}

static unsigned long getWordLsb(XImage *image, int x, int y) {
    const unsigned char *p = rowOf(image, y) + 4 * size_t(x);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static int putWordLsb(XImage *image, int x, int y, unsigned long pixel) {
    unsigned char *p = rowOf(image, y) + 4 * size_t(x);
    p[0] = (unsigned char)pixel;
    p[1] = (unsigned char)(pixel >> 8);
    p[2] = (unsigned char)(pixel >> 16);
    p[3] = (unsigned char)(pixel >> 24);
    return 1;
}

static unsigned long getWordMsb(XImage *image, int x, int y) {
    const unsigned char *p = rowOf(image, y) + 4 * size_t(x);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static int putWordMsb(XImage *image, int x, int y, unsigned long pixel) {
    unsigned char *p = rowOf(image, y) + 4 * size_t(x);
    p[0] = (unsigned char)(pixel >> 24);
    p[1] = (unsigned char)(pixel >> 16);
    p[2] = (unsigned char)(pixel >> 8);
    p[3] = (unsigned char)pixel;
    return 1;
}

void ximgSetAccessors(XImage *image) {
    bool offset = image->xoffset != 0;
    if (image->depth == 1 && image->bits_per_pixel == 1) {
        if (image->byte_order != image->bitmap_bit_order)
            return;
        bool msb = image->bitmap_bit_order == MSBFirst;
        image->f.get_pixel = msb ? (offset ? getBit<true, true> : getBit<true, false>)
                                 : (offset ? getBit<false, true> : getBit<false, false>);
        image->f.put_pixel = msb ? (offset ? putBit<true, true> : putBit<true, false>)
                                 : (offset ? putBit<false, true> : putBit<false, false>);
        return;
    }
    if (image->format != ZPixmap)
        return;
    if (image->bits_per_pixel == 8) {
        image->f.get_pixel = getByte;
        image->f.put_pixel = putByte;
    } else if (image->bits_per_pixel == 32) {
        bool msb = image->byte_order == MSBFirst;
        image->f.get_pixel = msb ? getWordMsb : getWordLsb;
        image->f.put_pixel = msb ? putWordMsb : putWordLsb;
    }
}

// ---- Images ----

int ximgInitImage(XImage *image, int width, int height, int xOffset, char *data,
                  const ImageFormat *format) {
    fillHeader(image, width, height, xOffset, format);
    if (!data) {
        uint64_t size = dataSize(image);
        data = size > SIZE_MAX / 2 ? NULL : static_cast<char *>(memAlloc(size ? size_t(size) : 1));
    }
    image->data = data;
    if (!data)
        return 0;
    _XInitImageFuncPtrs(image);
    ximgSetAccessors(image);
    return 1;
}

int ximgFreeBlock(XImage *image) {
    free(image);
    return 1;
}

XImage *ximgCreateImage(const ImageFormat *format, int width, int height) {
    if (width < 0 || height < 0)
        return NULL;
    XImage header = {};
    fillHeader(&header, width, height, 0, format);
    if (header.bytes_per_line == 0 && width > 0)
        return NULL;
    uint64_t size = dataSize(&header);
    if (size > uint64_t(INT_MAX))
        return NULL;
    XImage *image = static_cast<XImage *>(memCalloc(1, sizeof(XImage) + size_t(size)));
    if (!image)
        return NULL;
    *image = header;
    image->data = reinterpret_cast<char *>(image + 1);
    if (!XInitImage(image)) {
        free(image);
        return NULL;
    }
    image->f.destroy_image = ximgFreeBlock;
    return image;
}

XImage *ximgCloneImage(const XImage *image) {
    uint64_t size = dataSize(image);
    if (size > uint64_t(INT_MAX))
        return NULL;
    XImage *copy = static_cast<XImage *>(memAlloc(sizeof(XImage) + size_t(size)));
    if (!copy)
        return NULL;
    *copy = *image;
    copy->data = reinterpret_cast<char *>(copy + 1);
    memcpy(copy->data, image->data, size_t(size));
    copy->f.destroy_image = ximgFreeBlock;
    return copy;
}

int ximgLooksValid(const XImage *image) {
    uintptr_t value = reinterpret_cast<uintptr_t>(image);
    if (value <= 4096 || value % 4 != 0)
        return 0;
    return unsigned(image->format) <= 2 && unsigned(image->width) <= 65535 &&
           unsigned(image->height) <= 65535;
}

// ---- Copies ----

static bool sameMasks(const XImage *a, const XImage *b) {
    return a->red_mask == b->red_mask && a->green_mask == b->green_mask &&
           a->blue_mask == b->blue_mask;
}

static bool bytesCopyAsIs(const XImage *s, const XImage *d) {
    if (s->format != d->format || s->depth != d->depth || s->bits_per_pixel != d->bits_per_pixel)
        return false;
    if (s->bits_per_pixel % 8 != 0 || s->bitmap_unit != d->bitmap_unit || !sameMasks(s, d))
        return false;
    bool deepZ = s->format == ZPixmap && s->depth > 1;
    if (!deepZ && s->bitmap_bit_order != d->bitmap_bit_order)
        return false;
    return s->byte_order == d->byte_order || s->bits_per_pixel == 8;
}

static void copyBytes(XImage *src, int sx, int sy, int w, int h, XImage *dst, int dx, int dy) {
    size_t pixelBytes = size_t(src->bits_per_pixel / 8);
    bool whole = sx == 0 && sy == 0 && dx == 0 && dy == 0 && h == src->height &&
                 h == dst->height && w == src->width && w == dst->width &&
                 src->xoffset == dst->xoffset && src->bitmap_pad == dst->bitmap_pad &&
                 src->bytes_per_line == dst->bytes_per_line;
    if (whole) {
        memcpy(dst->data, src->data, size_t(h) * size_t(src->bytes_per_line));
        return;
    }
    size_t from = size_t(src->xoffset + sx) * pixelBytes;
    size_t to = size_t(dst->xoffset + dx) * pixelBytes;
    for (int r = h - 1; r >= 0; r--)
        memmove(rowOf(dst, dy + r) + to, rowOf(src, sy + r) + from, size_t(w) * pixelBytes);
}

// The channel of the source mask moved to where the destination mask has it.
static unsigned long moveChannel(unsigned long pixel, unsigned long from, unsigned long to) {
    if (!from || !to)
        return 0;
    unsigned long value = (pixel & from) >> bitsLowestIndex(uint32_t(from));
    return (value << bitsLowestIndex(uint32_t(to))) & to;
}

static void copyChannels(XImage *src, int sx, int sy, int w, int h, XImage *dst, int dx, int dy) {
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            unsigned long p = XGetPixel(src, sx + x, sy + y);
            unsigned long q = moveChannel(p, src->red_mask, dst->red_mask) |
                              moveChannel(p, src->green_mask, dst->green_mask) |
                              moveChannel(p, src->blue_mask, dst->blue_mask);
            XPutPixel(dst, dx + x, dy + y, q);
        }
    }
}

static void copyPixels(XImage *src, int sx, int sy, int w, int h, XImage *dst, int dx, int dy) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            XPutPixel(dst, dx + x, dy + y, XGetPixel(src, sx + x, sy + y));
}

void ximgCopyArea(XImage *src, int sx, int sy, int width, int height, XImage *dst, int dx,
                  int dy) {
    if (width <= 0 || height <= 0)
        return;
    if (bytesCopyAsIs(src, dst))
        copyBytes(src, sx, sy, width, height, dst, dx, dy);
    else if (src->red_mask && dst->red_mask && !sameMasks(src, dst))
        copyChannels(src, sx, sy, width, height, dst, dx, dy);
    else
        copyPixels(src, sx, sy, width, height, dst, dx, dy);
}

void ximgCopyImage(XImage *src, XImage *dst, int x, int y) {
    ximgCopyArea(src, 0, 0, src->width, src->height, dst, x, y);
}

// ---- Scaling ----

// Each 1 of the source rectangle sets the destination pixel whose block
// holds it, so a thin line never disappears when a bitmap shrinks.
static void ximgShrinkBitmap(XImage *src, int sx, int sy, int sw, int sh, XImage *dst, int dx,
                             int dy, int dw, int dh) {
    if (dx == 0 && dy == 0 && dw == dst->width && dh == dst->height) {
        memset(dst->data, 0, size_t(dataSize(dst)));
    } else {
        for (int y = 0; y < dh; y++)
            for (int x = 0; x < dw; x++)
                XPutPixel(dst, dx + x, dy + y, 0);
    }
    std::vector<int> columns(static_cast<size_t>(sw)), rows(static_cast<size_t>(sh));
    for (int i = 0; i < sw; i++)
        columns[size_t(i)] = dx + int(int64_t(i) * dw / sw);
    for (int i = 0; i < sh; i++)
        rows[size_t(i)] = dy + int(int64_t(i) * dh / sh);
    for (int y = 0; y < sh; y++)
        for (int x = 0; x < sw; x++)
            if (XGetPixel(src, sx + x, sy + y))
                XPutPixel(dst, columns[size_t(x)], rows[size_t(y)], 1);
}

static void replicateBytes(XImage *src, int sx, int sy, int sw, int sh, XImage *dst, int dx,
                           int dy, int l, int m) {
    size_t pixelBytes = size_t(src->bits_per_pixel / 8);
    size_t from = size_t(src->xoffset + sx) * pixelBytes;
    size_t to = size_t(dst->xoffset + dx) * pixelBytes;
    size_t rowBytes = size_t(l) * size_t(sw) * pixelBytes;
    for (int r = sh - 1; r >= 0; r--) {
        const unsigned char *in = rowOf(src, sy + r) + from;
        unsigned char *first = rowOf(dst, dy + r * m) + to;
        unsigned char *out = first;
        for (int c = 0; c < sw; c++, in += pixelBytes)
            for (int k = 0; k < l; k++, out += pixelBytes)
                memcpy(out, in, pixelBytes);
        for (int k = 1; k < m; k++)
            memcpy(rowOf(dst, dy + r * m + k) + to, first, rowBytes);
    }
}

static void replicate(XImage *src, int sx, int sy, int sw, int sh, XImage *dst, int dx, int dy,
                      int l, int m) {
    bool bytes = src->format == ZPixmap && dst->format == ZPixmap && src->depth == dst->depth &&
                 src->bits_per_pixel == dst->bits_per_pixel && src->bits_per_pixel >= 8 &&
                 src->bits_per_pixel % 8 == 0 && src->byte_order == dst->byte_order;
    if (bytes) {
        replicateBytes(src, sx, sy, sw, sh, dst, dx, dy, l, m);
        return;
    }
    for (int y = 0; y < sh; y++) {
        for (int x = 0; x < sw; x++) {
            unsigned long p = XGetPixel(src, sx + x, sy + y);
            for (int b = 0; b < m; b++)
                for (int a = 0; a < l; a++)
                    XPutPixel(dst, dx + x * l + a, dy + y * m + b, p);
        }
    }
}

// Entry i: offset + round(v * num / den), v = i or total - 1 - i, clamped
// to max. The count may stop short of total where the destination is cut.
static void fillScaleMap(int32_t *map, int32_t count, int32_t total, bool reversed,
                         int32_t num, int32_t den, int32_t offset, int32_t max) {
    if (!reversed) {
        bitsScaleTable(map, count, num, den, offset, max);
        return;
    }
    double factor = double(num) / den;
    for (int32_t i = 0; i < count; i++) {
        int32_t v = offset + bitsMulRound(total - 1 - i, factor);
        map[i] = v < max ? v : max;
    }
}

// The destination is cut at the image's right and bottom edges; the scale
// stays that of the whole rectangle, so a cut copy shows part of the picture.
static void scaleByMaps(XImage *src, int sx, int sy, int sw, int sh, XImage *dst, int dx, int dy,
                        int dw, int dh, int kind) {
    int cw = dx + dw > dst->width ? dst->width - dx : dw;
    int ch = dy + dh > dst->height ? dst->height - dy : dh;
    if (cw <= 0 || ch <= 0)
        return;
    // byColumn[j] and byRow[k]: for kinds 0 and 2 the source x and y, for
    // kinds 1 and 3 (turned) the source y and x.
    std::vector<int32_t> byColumn(static_cast<size_t>(cw)), byRow(static_cast<size_t>(ch));
    bool turned = kind == 1 || kind == 3;
    int columnSpan = turned ? sh : sw, columnBase = turned ? sy : sx;
    int rowSpan = turned ? sw : sh, rowBase = turned ? sx : sy;
    fillScaleMap(byColumn.data(), cw, dw, kind >= 2, columnSpan, dw, columnBase,
                 columnBase + columnSpan - 1);
    fillScaleMap(byRow.data(), ch, dh, kind == 1 || kind == 2, rowSpan, dh, rowBase,
                 rowBase + rowSpan - 1);
    for (int k = 0; k < ch; k++) {
        for (int j = 0; j < cw; j++) {
            int x = turned ? byRow[size_t(k)] : byColumn[size_t(j)];
            int y = turned ? byColumn[size_t(j)] : byRow[size_t(k)];
            XPutPixel(dst, dx + j, dy + k, XGetPixel(src, x, y));
        }
    }
}

void ximgScaleArea(XImage *src, int sx, int sy, int sw, int sh, XImage *dst, int dx, int dy,
                   int dw, int dh, int kind) {
    if (src == dst || kind < 0 || kind > 3 || sw < 1 || sh < 1 || dw < 1 || dh < 1)
        return;
    if (kind == 0 && sw == dw && sh == dh)
        ximgCopyArea(src, sx, sy, sw, sh, dst, dx, dy);
    else if (kind == 0 && src->depth == 1 && dst->depth == 1 && dw <= sw && dh <= sh)
        ximgShrinkBitmap(src, sx, sy, sw, sh, dst, dx, dy, dw, dh);
    else if (kind == 0 && dw % sw == 0 && dh % sh == 0)
        replicate(src, sx, sy, sw, sh, dst, dx, dy, dw / sw, dh / sh);
    else
        scaleByMaps(src, sx, sy, sw, sh, dst, dx, dy, dw, dh, kind);
}

int ximgQuarterTurns(int angle, int *turns) {
    angle %= 360;
    if (angle < 0)
        angle += 360;
    if (angle % 90 != 0)
        return 0;
    *turns = angle / 90;
    return 1;
}

// A zeroed image of the source's layout: the sub-image slot copies the
// part of the source that lies past its own corner, which is nothing.
static XImage *blankLike(XImage *image, int width, int height) {
    XImage *blank = XSubImage(image, image->width, image->height, unsigned(width), unsigned(height));
    if (blank)
        ximgSetAccessors(blank);
    return blank;
}

// Border pixels: set when more than 4 pixels of the neighbourhood, cut at
// the image's edges, are set.
static unsigned long ximgMajority3x3(XImage *image, int x, int y) {
    int sum = 0;
    for (int b = y - 1; b <= y + 1; b++)
        for (int a = x - 1; a <= x + 1; a++)
            if (a >= 0 && b >= 0 && a < image->width && b < image->height)
                sum += XGetPixel(image, a, b) ? 1 : 0;
    return sum > 4 ? 1 : 0;
}

static unsigned long smoothInner(XImage *image, int x, int y) {
    int sum = 0;
    for (int b = y - 1; b <= y + 1; b++)
        for (int a = x - 1; a <= x + 1; a++)
            sum += XGetPixel(image, a, b) ? 1 : 0;
    return sum > 4 ? 1 : 0;
}

// One doubling round of a 1-bit image: replicate, then smooth.
static XImage *doubleBitmap(XImage *image) {
    int w = image->width * 2, h = image->height * 2;
    XImage *wide = blankLike(image, w, h);
    XImage *smooth = wide ? blankLike(image, w, h) : NULL;
    if (!smooth) {
        if (wide)
            XDestroyImage(wide);
        return NULL;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            XPutPixel(wide, x, y, XGetPixel(image, x / 2, y / 2));
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            XPutPixel(smooth, x, y, border ? ximgMajority3x3(wide, x, y) : smoothInner(wide, x, y));
        }
    }
    XDestroyImage(wide);
    return smooth;
}

XImage *ximgSmoothScale(XImage *image, double fx, double fy) {
    XImage *current = image;
    bool doubled = false;
    while (image->depth == 1 && fx >= 2.0 && fy >= 2.0 && current->width <= 32767 &&
           current->height <= 32767) {
        XImage *next = doubleBitmap(current);
        if (!next)
            return current == image ? NULL : current;
        if (current != image)
            XDestroyImage(current);
        current = next;
        doubled = true;
        fx /= 2.0;
        fy /= 2.0;
    }
    if (doubled && fx == 1.0 && fy == 1.0)
        return current;
    double w = double(current->width) * fx, h = double(current->height) * fy;
    XImage *result = NULL;
    if (w <= 65535.0 && h <= 65535.0 && w >= 0.0 && h >= 0.0) {
        int nw = int(w) < 1 ? 1 : int(w), nh = int(h) < 1 ? 1 : int(h);
        result = blankLike(current, nw, nh);
        if (result)
            ximgScaleArea(current, 0, 0, current->width, current->height, result, 0, 0, nw, nh, 0);
    }
    if (current != image)
        XDestroyImage(current);
    return result;
}

XImage *ximgStampText(XImage *image, int x, int y, const char *text) {
    if (x < 0 || y < 0)
        return NULL;
    size_t length = strlen(text);
    uint64_t right = uint64_t(x) + 5 * uint64_t(length);
    if (right > 65535 || y + 8 > 65535)
        return NULL;
    int width = image->width > int(right) ? image->width : int(right);
    int height = image->height > y + 8 ? image->height : y + 8;
    XImage *out = XSubImage(image, 0, 0, unsigned(width), unsigned(height));
    if (!out)
        return NULL;
    ximgSetAccessors(out);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c > 126)
            continue;
        XImage glyph = {};
        char *bits = const_cast<char *>(reinterpret_cast<const char *>(stampFont + 8 * c));
        ximgInitImage(&glyph, 5, 8, 0, bits, &stampGlyphFormat);
        ximgCopyArea(&glyph, 0, 0, 5, 8, out, x, y);
        x += 5;
    }
    return out;
}

// ---- Pixel values ----

static int addDistinct(uint32_t *list, int count, uint32_t value) {
    for (int i = count - 1; i >= 0; i--)
        if (list[i] == value)
            return count;
    list[count] = value;
    return count + 1;
}

uint32_t *ximgPixelValues(XImage *image, int *count) {
    *count = 0;
    if (image->width <= 0 || image->height <= 0)
        return NULL;
    uint32_t *list = static_cast<uint32_t *>(
        memAlloc(size_t(image->width) * size_t(image->height) * sizeof(uint32_t)));
    if (!list) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    int n = 0;
    list[n++] = uint32_t(XGetPixel(image, 0, 0));
    bool bytes = image->format == ZPixmap && image->bits_per_pixel == 8;
    for (int y = image->height - 1; y >= 0; y--) {
        if (bytes) {
            const unsigned char *row = rowOf(image, y);
            for (int x = 0; x < image->width; x++)
                n = addDistinct(list, n, row[x]);
        } else {
            for (int x = image->width - 1; x >= 0; x--)
                n = addDistinct(list, n, uint32_t(XGetPixel(image, x, y)));
        }
    }
    uint32_t *shrunk = static_cast<uint32_t *>(memRealloc(list, size_t(n) * sizeof(uint32_t)));
    *count = n;
    return shrunk ? shrunk : list;
}

int ximgRemovePixelGroup(uint32_t pixel, uint32_t planes, uint32_t *list, int count) {
    int kept = 0;
    for (int i = 0; i < count; i++) {
        uint32_t c = list[i];
        bool inGroup = c == pixel || (planes && c > pixel && ((c - pixel) & ~planes) == 0);
        if (!inGroup)
            list[kept++] = c;
    }
    return kept;
}

// ---- Packed RGB and PPM ----

struct ChannelShift {
    uint32_t mask;
    int lowest;
    int width;
};

static ChannelShift channelOf(unsigned long mask) {
    uint32_t m = uint32_t(mask);
    return {m, m ? bitsLowestIndex(m) : 0, int(bitsCount(m))};
}

// The channel scaled to 8 bits: its top bits, or shifted up with zeros below.
static unsigned char channelByte(unsigned long pixel, const ChannelShift &c) {
    if (!c.mask)
        return 0;
    uint32_t v = (uint32_t(pixel) & c.mask) >> c.lowest;
    return (unsigned char)(c.width >= 8 ? v >> (c.width - 8) : v << (8 - c.width));
}

void ximgToRgb24(XImage *image, unsigned char *buffer, int x0, int y0, int rowWidth) {
    ChannelShift red = channelOf(image->red_mask);
    ChannelShift green = channelOf(image->green_mask);
    ChannelShift blue = channelOf(image->blue_mask);
    for (int y = 0; y < image->height; y++) {
        unsigned char *out = buffer + (size_t(y0 + y) * size_t(rowWidth) + size_t(x0)) * 3;
        for (int x = 0; x < image->width; x++, out += 3) {
            unsigned long p = XGetPixel(image, x, y);
            out[0] = channelByte(p, red);
            out[1] = channelByte(p, green);
            out[2] = channelByte(p, blue);
        }
    }
}

unsigned char *ximgToPpmMemory(XImage *image, size_t *length) {
    size_t pixels = size_t(image->width) * size_t(image->height) * 3;
    unsigned char *block = static_cast<unsigned char *>(memAlloc(pixels + 80));
    if (!block)
        return NULL;
    int header = snprintf(reinterpret_cast<char *>(block), 80, "P6 %u %u 255\n",
                          unsigned(image->width), unsigned(image->height));
    ximgToRgb24(image, block + header, 0, 0, image->width);
    *length = size_t(header) + pixels;
    return block;
}

const char *ximgWritePpm(XImage *image, const char *path) {
    size_t size = size_t(image->width) * size_t(image->height) * 3;
    unsigned char *buffer = static_cast<unsigned char *>(memScratchAlloc(size ? size : 1));
    if (!buffer)
        return msgOutOfMemory(__FILE__, __LINE__);
    ximgToRgb24(image, buffer, 0, 0, image->width);
    const char *result = ximgWritePpmData(buffer, image->width, image->height, path);
    memScratchFree(buffer);
    return result;
}

const char *ximgWritePpmData(const unsigned char *data, int width, int height,
                             const char *path) {
    bool toStdout = strcmp(path, "-") == 0;
    FILE *file = stdout;
    if (!toStdout) {
        errno = ENAMETOOLONG;
        file = strlen(path) < 4096 ? fopen(path, "w") : NULL;
        if (!file)
            return msgFormat("Can't create file '%s': %s", path, msgErrno(errno));
    }
    size_t size = size_t(width) * size_t(height) * 3;
    bool written = fprintf(file, "P6 %u %u 255\n", unsigned(width), unsigned(height)) > 0 &&
                   fwrite(data, 1, size, file) == size;
    int error = errno;
    if (toStdout) {
        if (written && fflush(stdout) == 0)
            return NULL;
    } else {
        bool closed = fclose(file) == 0;
        if (!closed && written)
            error = errno;
        if (written && closed)
            return NULL;
    }
    return msgFormat("Can't write file '%s': %s", path, msgErrno(error));
}

void ximgRgbCopyArea(const unsigned char *src, int sw, int sh, unsigned char *dst, int dw,
                     int dh, int sx, int sy, int width, int height, int dx, int dy) {
    if (dy > dh || dx > dw)
        return;
    // Parts that fall off an edge of either buffer are cut off the rectangle.
    if (dx < 0) { sx -= dx; width += dx; dx = 0; }
    if (dy < 0) { sy -= dy; height += dy; dy = 0; }
    if (sx < 0) { dx -= sx; width += sx; sx = 0; }
    if (sy < 0) { dy -= sy; height += sy; sy = 0; }
    width = std::min({width, sw - sx, dw - dx});
    height = std::min({height, sh - sy, dh - dy});
    if (width <= 0 || height <= 0)
        return;
    for (int r = height - 1; r >= 0; r--)
        memmove(dst + (size_t(dy + r) * size_t(dw) + size_t(dx)) * 3,
                src + (size_t(sy + r) * size_t(sw) + size_t(sx)) * 3, size_t(width) * 3);
}

const char *ximgRgbPad(const unsigned char *src, int sw, int rows, int nw, int nh,
                       unsigned char **out) {
    size_t size = size_t(nw) * size_t(nh) * 3;
    unsigned char *buffer = static_cast<unsigned char *>(memAlloc(size ? size : 1));
    if (!buffer)
        return msgOutOfMemory(__FILE__, __LINE__);
    memset(buffer, 0, size);
    int copyRows = std::min(rows, nh), copyWidth = std::min(sw, nw);
    for (int r = 0; r < copyRows; r++)
        memcpy(buffer + size_t(r) * size_t(nw) * 3, src + size_t(r) * size_t(sw) * 3,
               size_t(copyWidth) * 3);
    *out = buffer;
    return NULL;
}

// ---- Pixel buffers ----

unsigned char *pixbufInit(PixelBuffer *buffer, unsigned char *data, int width, int height,
                          int xOffset, int yOffset, int componentSize, int components,
                          int rowWidth, int lsbFirst, int pad) {
    if (rowWidth == 0)
        rowWidth = width;
    if (pad < 1)
        pad = 1;
    buffer->xOffset = xOffset;
    buffer->yOffset = yOffset;
    buffer->bitwise = componentSize == 0;
    buffer->lsbFirst = lsbFirst ? 1 : 0;
    buffer->pixelSize = componentSize * components;
    if (buffer->bitwise)
        buffer->bytesPerLine = (rowWidth + 8 * pad - 1) / (8 * pad) * pad;
    else if (componentSize < pad)
        buffer->bytesPerLine = (buffer->pixelSize * rowWidth + pad - 1) / pad * pad;
    else
        buffer->bytesPerLine = buffer->pixelSize * rowWidth;
    buffer->size = uint32_t(buffer->bytesPerLine) * uint32_t(yOffset + height);
    if (!data)
        data = static_cast<unsigned char *>(memAlloc(buffer->size ? buffer->size : 1));
    buffer->data = data;
    return data;
}

// Byte and mask of a bitwise buffer's pixel.
static unsigned char *bitOf(const PixelBuffer *b, int x, int y, unsigned char *mask) {
    int column = x + b->xOffset;
    int bit = b->lsbFirst ? 7 - (column & 7) : column & 7;
    *mask = (unsigned char)(0x80u >> bit);
    return b->data + size_t(y + b->yOffset) * size_t(b->bytesPerLine) + size_t(column / 8);
}

static unsigned char *pixelOf(const PixelBuffer *b, int x, int y) {
    return b->data + size_t(y + b->yOffset) * size_t(b->bytesPerLine) +
           size_t(x + b->xOffset) * size_t(b->pixelSize);
}

void pixbufGet(const PixelBuffer *buffer, int x, int y, unsigned char *pixel) {
    if (!buffer->bitwise) {
        memcpy(pixel, pixelOf(buffer, x, y), size_t(buffer->pixelSize));
        return;
    }
    unsigned char mask;
    pixel[0] = *bitOf(buffer, x, y, &mask) & mask;
}

void pixbufPut(PixelBuffer *buffer, int x, int y, const unsigned char *pixel) {
    if (!buffer->bitwise) {
        memcpy(pixelOf(buffer, x, y), pixel, size_t(buffer->pixelSize));
        return;
    }
    unsigned char mask;
    unsigned char *byte = bitOf(buffer, x, y, &mask);
    *byte = pixel[0] ? (unsigned char)(*byte | mask) : (unsigned char)(*byte & ~mask);
}

void pixbufFromImage(XImage *image, int sx, int sy, int width, int height, PixelBuffer *buffer,
                     int dx, int dy) {
    for (int r = 0; r < height; r++) {
        for (int c = 0; c < width; c++) {
            unsigned char low = (unsigned char)XGetPixel(image, sx + c, sy + height - 1 - r);
            pixbufPut(buffer, dx + c, dy + r, &low);
        }
    }
}

// ---- Drawables ----

Pixmap ximgToPixmap(XImage *image, Display *display, int screen) {
    GC gc = dispDepthGC(display, screen, image->depth);
    if (!gc)
        return None;
    Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), unsigned(image->width),
                                  unsigned(image->height), unsigned(image->depth));
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, unsigned(image->width),
              unsigned(image->height));
    return pixmap;
}

static GC noExposuresGC(Display *display, Drawable drawable) {
    XGCValues values;
    values.graphics_exposures = False;
    return XCreateGC(display, drawable, GCGraphicsExposures, &values);
}

Pixmap ximgCopyDrawable(Display *display, Drawable drawable, unsigned width, unsigned height,
                        unsigned depth) {
    if (width == 0) {
        Window root;
        int x, y;
        unsigned border;
        if (!XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth))
            return None;
    }
    Pixmap pixmap = XCreatePixmap(display, drawable, width, height, depth);
    GC gc = noExposuresGC(display, pixmap);
    XCopyArea(display, drawable, pixmap, gc, 0, 0, width, height, 0, 0);
    XFreeGC(display, gc);
    return pixmap;
}

Pixmap ximgScaleDrawable(Display *display, Drawable drawable, Display *target,
                         Drawable targetDrawable, double fx, double fy) {
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth))
        return None;
    XImage *read = XGetImage(display, drawable, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!read)
        return None;
    ximgSetAccessors(read);
    XImage *scaled = ximgSmoothScale(read, fx, fy);
    XDestroyImage(read);
    if (!scaled)
        return None;
    Pixmap pixmap = XCreatePixmap(target, targetDrawable, unsigned(scaled->width),
                                  unsigned(scaled->height), depth);
    GC gc = pixmap ? XCreateGC(target, pixmap, 0, NULL) : NULL;
    if (!gc) {
        if (pixmap)
            XFreePixmap(target, pixmap);
        XDestroyImage(scaled);
        return None;
    }
    XPutImage(target, pixmap, gc, scaled, 0, 0, 0, 0, unsigned(scaled->width),
              unsigned(scaled->height));
    XFreeGC(target, gc);
    XDestroyImage(scaled);
    return pixmap;
}

int ximgHasPixmapDepth(Display *display, int depth) {
    int count = 0;
    XPixmapFormatValues *list = XListPixmapFormats(display, &count);
    if (!list)
        return 0;
    int found = 0;
    for (int i = count - 1; i >= 0 && !found; i--)
        found = list[i].depth == depth;
    XFree(list);
    return found;
}

// Where the next viewing window goes; it cascades across the screen.
static int showX = 10, showY = 350;

int ximgShowDrawable(Display *display, Drawable drawable) {
    Window root;
    int x, y;
    unsigned width, height, border, depth;
    if (!XGetGeometry(display, drawable, &root, &x, &y, &width, &height, &border, &depth))
        return XSync(display, False);
    Screen *screen = ScreenOfDisplay(display, 0);
    for (int i = 0; i < ScreenCount(display); i++)
        if (RootWindow(display, i) == root)
            screen = ScreenOfDisplay(display, i);
    if (showX + int(width) > WidthOfScreen(screen) || showY + int(height) > HeightOfScreen(screen)) {
        showX = 10;
        showY = 350;
    }
    XSetWindowAttributes attributes;
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(display, 0);
    attributes.border_pixel = BlackPixel(display, 0);
    Window window = XCreateWindow(display, root, showX, showY, width, height, 1, CopyFromParent,
                                  InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWBorderPixel, &attributes);
    showX += 10;
    showY += 10;
    XMapRaised(display, window);
    GC gc = noExposuresGC(display, window);
    if (int(depth) == DefaultDepthOfScreen(screen)) {
        XCopyArea(display, drawable, window, gc, 0, 0, width, height, 0, 0);
    } else {
        // A plane mask of one bit: the drawable's highest plane.
        XSetForeground(display, gc, BlackPixel(display, 0));
        XSetBackground(display, gc, WhitePixel(display, 0));
        XCopyPlane(display, drawable, window, gc, 0, 0, width, height, 0, 0,
                   1UL << (depth > 0 ? depth - 1 : 0));
    }
    XFreeGC(display, gc);
    return XSync(display, False);
}

static void drawIcon(Display *display, Drawable drawable, GC gc, int x, int y,
                     const unsigned char *bits, unsigned width, unsigned height) {
    Pixmap bitmap = XCreateBitmapFromData(display, drawable,
                                          reinterpret_cast<const char *>(bits), width, height);
    if (!bitmap)
        return;
    XCopyPlane(display, bitmap, drawable, gc, 0, 0, width, height, x, y, 1);
    XFreePixmap(display, bitmap);
}

void ximgDrawStopIcon(Display *display, Drawable drawable, GC gc, int x, int y) {
    drawIcon(display, drawable, gc, x, y, stopIconBits, 64, 64);
}

void ximgDrawWarningIcon(Display *display, Drawable drawable, GC gc, int x, int y) {
    drawIcon(display, drawable, gc, x, y, warningIconBits, 32, 32);
}

void ximgDrawEmblemLarge(Display *display, Drawable drawable, GC gc, int x, int y) {
    drawIcon(display, drawable, gc, x, y, emblemLargeBits, 65, 64);
}

void ximgDrawEmblemMedium(Display *display, Drawable drawable, GC gc, int x, int y) {
    drawIcon(display, drawable, gc, x, y, emblemMediumBits, 32, 32);
}

void ximgDrawEmblemSmall(Display *display, Drawable drawable, GC gc, int x, int y) {
    drawIcon(display, drawable, gc, x, y, emblemSmallBits, 24, 24);
}
