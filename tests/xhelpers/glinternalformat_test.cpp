// xhelpers/glinternalformat_test.cpp - the format and type each texture
// internal format is read back with, the ends of its ranges, and the RGBA
// bytes every other value falls back to.
#include <gtest/gtest.h>

#include "xhelpers/gldatatype.h"
#include "xhelpers/glinternalformat.h"
#include "xhelpers/glwarnings.h"

namespace {

constexpr uint32_t red = 0x1903, rg = 0x8227, rgb = 0x1907, rgba = 0x1908, alpha = 0x1906,
                   luminance = 0x1909, luminanceAlpha = 0x190A, depthStencil = 0x84F9;
constexpr uint32_t byteType = 0x1400, unsignedByte = 0x1401, shortType = 0x1402,
                   unsignedShort = 0x1403, unsignedInt = 0x1405, floatType = 0x1406,
                   halfFloat = 0x140B;

TEST(GlInternalFormat, ReadBackFormatAndType)
{
    const struct {
        const char *name;
        uint32_t internalFormat;
        uint32_t format;
        uint32_t type;
    } cases[] = {
        {"1 component is red, not luminance", 1, red, unsignedByte},
        {"2 components", 2, luminanceAlpha, unsignedByte},
        {"3 components", 3, rgb, unsignedByte},
        {"4 components", 4, rgba, unsignedByte},
        {"GL_R8I", 0x8231, red, byteType},
        {"GL_R16I", 0x8233, red, shortType},
        {"GL_R32F", 0x822E, red, floatType},
        {"GL_RG16UI", 0x823A, rg, unsignedShort},
        {"GL_RG32UI", 0x823C, rg, unsignedInt},
        {"GL_RG16F", 0x822F, rg, halfFloat},
        {"GL_COMPRESSED_RG_RGTC2 reads as RGB", 0x8DBD, rgb, unsignedByte},
        {"GL_COMPRESSED_SIGNED_RG_RGTC2", 0x8DBE, rgb, byteType},
        {"GL_R3_G3_B2", 0x2A10, rgb, 0x8032},
        {"GL_R11F_G11F_B10F", 0x8C3A, rgb, 0x8C3B},
        {"GL_RGB4, first of its range", 0x804F, rgb, unsignedByte},
        {"GL_RGB16, last of its range", 0x8054, rgb, unsignedByte},
        {"GL_RGBA2, right after it", 0x8055, rgba, unsignedByte},
        {"GL_DEPTH_COMPONENT24", 0x81A6, rgba, unsignedByte},
        {"GL_RGBA32F_ARB", 0x8814, rgba, unsignedByte},
        {"GL_INTENSITY", 0x8049, rgba, unsignedByte},
        {"GL_RGBA4", 0x8056, rgba, 0x8033},
        {"GL_RGB5_A1", 0x8057, rgba, 0x8034},
        {"GL_RGB10_A2", 0x8059, rgba, 0x8036},
        {"GL_ALPHA16", 0x803E, alpha, unsignedByte},
        {"GL_LUMINANCE4, right after it", 0x803F, luminance, unsignedByte},
        {"GL_COMPRESSED_SIGNED_LUMINANCE_LATC1_EXT", 0x8C71, luminance, byteType},
        {"GL_LUMINANCE16_ALPHA16", 0x8048, luminanceAlpha, unsignedByte},
        {"GL_COMPRESSED_SIGNED_LUMINANCE_ALPHA_LATC2_EXT", 0x8C73, luminanceAlpha, byteType},
        {"GL_DEPTH24_STENCIL8", 0x88F0, depthStencil, 0x84FA},
    };
    GlWarnings warnings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t type = 0;
        EXPECT_EQ(c.format, glfmtFormatOfInternalFormat(c.internalFormat, &type));
        EXPECT_EQ(c.type, type);
    }
    EXPECT_TRUE(GlWarnings::take().empty());
}

TEST(GlInternalFormat, UnknownFormatsReadBackAsRgbaBytesWithAWarning)
{
    GlWarnings warnings;
    const struct {
        uint32_t internalFormat;
        const char *warning;
    } cases[] = {
        {0x1A00,
         "xhelpers/glinternalformat.cpp: GLX: Unknown internal format BITMAP - please advise"},
        // GL_RGB2_EXT, just before the GL_RGB4 range
        {0x804E,
         "xhelpers/glinternalformat.cpp: GLX: Unknown internal format RGB2_EXT - please advise"},
        {0, "xhelpers/glinternalformat.cpp: GLX: Unknown internal format FALSE - please advise"},
        {7, "xhelpers/glinternalformat.cpp: GLX: Unknown internal format QUADS - please advise"},
    };
    for (const auto &c : cases) {
        uint32_t type = 0;
        EXPECT_EQ(rgba, glfmtFormatOfInternalFormat(c.internalFormat, &type));
        EXPECT_EQ(unsignedByte, type);
        EXPECT_EQ(std::vector<std::string>{c.warning}, GlWarnings::take());
    }
}

// The table knows exactly 115 internal formats, all below 0x10000: a value
// it lacks is the one that warns.
TEST(GlInternalFormat, KnowsExactlyItsFormats)
{
    GlWarnings warnings;
    uint32_t known = 0;
    for (uint32_t value = 0; value < 0x10000; value++) {
        uint32_t type;
        glfmtFormatOfInternalFormat(value, &type);
        if (GlWarnings::take().empty())
            known++;
    }
    EXPECT_EQ(115u, known);
}

} // namespace
