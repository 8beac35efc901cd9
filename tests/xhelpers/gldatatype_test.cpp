// xhelpers/gldatatype_test.cpp - GL data type sizes and the names GL enum
// values are logged by: where several names share a value the first in the
// list is the one, and a value the list lacks is printed in hex.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "xhelpers/gldatatype.h"
#include "xhelpers/glwarnings.h"

namespace {

TEST(GlEnumName, SharedValuesAreCalledByTheirFirstName)
{
    // value, the name it is logged by, a name of the same value it is not
    const struct {
        uint32_t value;
        const char *name;
        const char *notName;
    } cases[] = {
        {0x0000, "FALSE", "POINTS"},
        {0x0001, "TRUE", "LINES"},
        {0x0002, "LINE_LOOP", "POINT_BIT"},
        {0x0003, "LINE_STRIP", NULL},
        {0x0004, "TRIANGLES", "LINE_BIT"},
        {0x0008, "QUAD_STRIP", "POLYGON_BIT"},
        {0x0100, "ACCUM", "DEPTH_BUFFER_BIT"},
        {0x0200, "NEVER", "ACCUM_BUFFER_BIT"},
        {0x0B12, "POINT_SIZE_RANGE", "SMOOTH_POINT_SIZE_RANGE"},
        {0x1000, "TEXTURE_WIDTH", "TRANSFORM_BIT"},
        {0x1003, "TEXTURE_COMPONENTS", "TEXTURE_INTERNAL_FORMAT"},
        {0x2000, "S", "ENABLE_BIT"},
        {0x4000, "LIGHT0", "COLOR_BUFFER_BIT"},
        {0x8000, "HINT_BIT", "ABGR_EXT"},
        {0x8037, "POLYGON_OFFSET_FILL", "POLYGON_OFFSET_EXT"},
        {0x84C0, "TEXTURE0", "TEXTURE0_ARB"},
        {0x8513, "TEXTURE_CUBE_MAP", "TEXTURE_CUBE_MAP_ARB"},
        {0x8620, "VERTEX_PROGRAM_ARB", "VERTEX_PROGRAM_NV"},
        {0x8B31, "VERTEX_SHADER", "VERTEX_SHADER_ARB"},
        {0x8CA6, "FRAMEBUFFER_BINDING", "DRAW_FRAMEBUFFER_BINDING"},
        {0xFFFFF, "ALL_ATTRIB_BITS", NULL},
        {0xFFFFFFFF, "CLIENT_ALL_ATTRIB_BITS", NULL},
        // Extension names ahead of the core names of the same value.
        {0x8005, "BLEND_COLOR_EXT", "BLEND_COLOR"},
        {0x8129, "DISTANCE_ATTENUATION_EXT", "POINT_DISTANCE_ATTENUATION"},
        {0x8507, "INCR_WRAP_EXT", "INCR_WRAP"},
        {0x8508, "DECR_WRAP_EXT", "DECR_WRAP"},
        {0x8511, "NORMAL_MAP_NV", "NORMAL_MAP"},
        {0x8512, "REFLECTION_MAP_NV", "REFLECTION_MAP"},
        {0x84F9, "DEPTH_STENCIL_NV", "DEPTH_STENCIL"},
        {0x84FA, "UNSIGNED_INT_24_8_NV", "UNSIGNED_INT_24_8"},
        // The block of later additions.
        {0x821D, "NUM_EXTENSIONS", NULL},
        {0x9150, "DEBUG_CATEGORY_OTHER_AMD", NULL},
        {0x8227, "RG", NULL},
        {0x8225, "COMPRESSED_RED", NULL},
    };
    std::map<std::string, uint32_t> valueOfName;
    for (size_t i = glEnumListCount; i-- > 0;)
        valueOfName[glEnumList[i].name] = glEnumList[i].value;
    GlWarnings warnings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.name, gltypeEnumName(c.value));
        if (c.notName) {
            // The shadowed name is in the list with the same value.
            ASSERT_EQ(1u, valueOfName.count(c.notName));
            EXPECT_EQ(c.value, valueOfName[c.notName]);
        }
    }
    EXPECT_TRUE(GlWarnings::take().empty()) << "a name lookup never warns";
}

// The lookup structure answers as a walk of the list from its start would.
TEST(GlEnumName, EveryEntryAnswersWithTheFirstOfItsValue)
{
    std::map<uint32_t, const char *> first;
    for (size_t i = 0; i < glEnumListCount; i++) {
        ASSERT_NE(0, strncmp(glEnumList[i].name, "GL_", 3)) << glEnumList[i].name;
        first.emplace(glEnumList[i].value, glEnumList[i].name);
    }
    for (size_t i = 0; i < glEnumListCount; i++)
        ASSERT_STREQ(first[glEnumList[i].value], gltypeEnumName(glEnumList[i].value))
            << "entry " << i;
}

TEST(GlEnumName, ValuesTheListLacksArePrintedInHex)
{
    const struct {
        uint32_t value;
        const char *text;
    } cases[] = {
        {10, "0x000A"},       // the geometry-shader primitives are not listed
        {0x8DBB, "0x8DBB"},   // nor are the RGTC formats
        {0x12345, "0x12345"}, // at least four digits, more when needed
        {0xFFFFFFFE, "0xFFFFFFFE"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, gltypeEnumName(c.value));
    // One buffer: the first text is gone once a second unknown value is named.
    const char *first = gltypeEnumName(10);
    const char *second = gltypeEnumName(0x8DBB);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("0x8DBB", first);
}

TEST(GlTypeSize, SizesByTypeAndOneByteForTheRest)
{
    const struct {
        uint32_t type;
        uint32_t size;
        const char *warning; // NULL: none
    } cases[] = {
        {0x1400, 1, NULL}, // GL_BYTE
        {0x1401, 1, NULL}, // GL_UNSIGNED_BYTE
        {0x8362, 1, NULL}, // GL_UNSIGNED_BYTE_2_3_3_REV
        {0x1402, 2, NULL}, // GL_SHORT
        {0x140B, 2, NULL}, // GL_HALF_FLOAT
        {0x8366, 2, NULL}, // GL_UNSIGNED_SHORT_1_5_5_5_REV
        {0x1405, 4, NULL}, // GL_UNSIGNED_INT
        {0x1406, 4, NULL}, // GL_FLOAT
        {0x8368, 4, NULL}, // GL_UNSIGNED_INT_2_10_10_10_REV
        {0x84FA, 4, NULL}, // GL_UNSIGNED_INT_24_8
        {0x140A, 8, NULL}, // GL_DOUBLE
        {0x1407, 1, "GLX: Unknown GL datatype 2_BYTES - please advise"},
        {0x1409, 1, "GLX: Unknown GL datatype 4_BYTES - please advise"},
        {0x1A00, 1, "GLX: Unknown GL datatype BITMAP - please advise"},
        {0x12345, 1, "GLX: Unknown GL datatype 0x12345 - please advise"},
    };
    GlWarnings warnings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(c.size, gltypeSize(c.type));
        std::vector<std::string> logged = GlWarnings::take();
        if (c.warning)
            EXPECT_EQ(std::vector<std::string>{std::string("xhelpers/gldatatype.cpp: ") +
                                               c.warning},
                      logged);
        else
            EXPECT_TRUE(logged.empty());
    }
}

} // namespace
