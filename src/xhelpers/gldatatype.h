// xhelpers/gldatatype.h - GL data types and enum names: the byte size of one
// element of a GL data type, and the name of a GL enum value for log texts.
//
// Enum names come from one constant list of the GL header names without
// their "GL_" prefix, in the order of the public GL headers (gl.h, then
// glext.h); a value that several names share is called by the first entry
// that has it. Neither function fails toward a client: an unknown type logs
// a warning and counts as one byte, an unknown value is printed in hex.
// Main thread only (the hex text of an unknown value is one shared buffer).
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes of one element of the GL data type: 1, 2, 4 or 8. Any other type
// (GL_BITMAP and GL_2_BYTES to GL_4_BYTES included) is 1, after the warning
// "GLX: Unknown GL datatype NAME - please advise".
uint32_t gltypeSize(uint32_t type);

// The name of the first list entry with the value ("TEXTURE_2D" for
// 0x0DE1), valid for the life of the process. A value the list lacks comes
// back as "0x%04X" in a buffer of 20 bytes that the next such call
// overwrites: a caller that needs two such texts at once keeps a copy.
const char *gltypeEnumName(uint32_t value);

// The list itself, for tests and tools: entries in list order.
struct GlEnumEntry {
    uint32_t value;
    const char *name;
};
extern const GlEnumEntry glEnumList[];
extern const size_t glEnumListCount;
