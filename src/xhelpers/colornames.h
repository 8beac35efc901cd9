// xhelpers/colornames.h - the built-in colour database, so that the proxy
// answers LookupColor and AllocNamedColor names itself, and the way back from
// a colour to its name.
//
// The table holds the 752 names of the classic X colour database (rgb.txt),
// generated at build time: every multi-word colour both with blanks and
// joined ("alice blue", "AliceBlue"), the numbered variants, gray and grey 0
// to 100. It is sorted by name without case (byte order of the lower-cased
// names), strictly increasing, so a spaced spelling comes before its joined
// one.
// Everything here is constant data: any thread may call it.
#pragma once
#include <cstddef>
#include <cstdint>

struct ColorNameEntry {
    const char *name;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

extern const ColorNameEntry colorNameTable[];
extern const uint32_t colorNameCount;

// Finds the `length` bytes of name (no terminator needed), ignoring case;
// the components come out on the 16-bit scale (value * 257). The first
// argument is not read (callers pass 0). 1 when found, else 0 with the
// outputs untouched.
int colorLookupName(int unused, const char *name, size_t length, uint16_t *red, uint16_t *green,
                    uint16_t *blue);
// The name of a colour given on the 16-bit scale (each component / 257,
// rounded down): the first matching name without a trailing digit ("white",
// not "gray100"), else the last matching one; NULL when none matches.
const char *colorNameOfRgb(uint16_t red, uint16_t green, uint16_t blue);
