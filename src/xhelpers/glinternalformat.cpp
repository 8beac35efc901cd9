// xhelpers/glinternalformat.cpp - the read-back format and type of each
// texture internal format.
//
// Unsigned integer formats read back as the unsigned type of their width,
// compressed and sRGB ones as plain bytes of their channels; float and
// depth formats with four channels or none of their own read back as RGBA
// bytes, the only form every GL of the displays returns for them.
#include "xhelpers/glinternalformat.h"

#include "runtime/logging.h"
#include "xhelpers/gldatatype.h"

namespace {

enum : uint32_t {
    byteType = 0x1400,
    unsignedByte = 0x1401,
    shortType = 0x1402,
    unsignedShort = 0x1403,
    intType = 0x1404,
    unsignedInt = 0x1405,
    floatType = 0x1406,
    halfFloat = 0x140B,
    unsignedByte332 = 0x8032,
    unsignedShort4444 = 0x8033,
    unsignedShort5551 = 0x8034,
    unsignedInt1010102 = 0x8036,
    unsignedInt248 = 0x84FA,
    unsignedInt10f11f11fRev = 0x8C3B,

    red = 0x1903,
    alpha = 0x1906,
    rgb = 0x1907,
    rgba = 0x1908,
    luminance = 0x1909,
    luminanceAlpha = 0x190A,
    depthStencil = 0x84F9,
    rg = 0x8227,
};

// Internal formats first to last, both included.
struct FormatRange {
    uint32_t first;
    uint32_t last;
    uint32_t format;
    uint32_t type;
};

const FormatRange formatRanges[] = {
    {1, 1, red, unsignedByte},
    {0x1903, 0x1903, red, unsignedByte},          // GL_RED
    {0x8225, 0x8225, red, unsignedByte},          // GL_COMPRESSED_RED
    {0x8229, 0x8229, red, unsignedByte},          // GL_R8
    {0x8232, 0x8232, red, unsignedByte},          // GL_R8UI
    {0x8DBB, 0x8DBB, red, unsignedByte},          // GL_COMPRESSED_RED_RGTC1
    {0x8231, 0x8231, red, byteType},              // GL_R8I
    {0x8DBC, 0x8DBC, red, byteType},              // GL_COMPRESSED_SIGNED_RED_RGTC1
    {0x822A, 0x822A, red, unsignedShort},         // GL_R16
    {0x8234, 0x8234, red, unsignedShort},         // GL_R16UI
    {0x8233, 0x8233, red, shortType},             // GL_R16I
    {0x8236, 0x8236, red, unsignedInt},           // GL_R32UI
    {0x8235, 0x8235, red, intType},               // GL_R32I
    {0x822D, 0x822D, red, halfFloat},             // GL_R16F
    {0x822E, 0x822E, red, floatType},             // GL_R32F

    {0x8226, 0x8227, rg, unsignedByte},           // GL_COMPRESSED_RG, GL_RG
    {0x822B, 0x822B, rg, unsignedByte},           // GL_RG8
    {0x8238, 0x8238, rg, unsignedByte},           // GL_RG8UI
    {0x8237, 0x8237, rg, byteType},               // GL_RG8I
    {0x822C, 0x822C, rg, unsignedShort},          // GL_RG16
    {0x823A, 0x823A, rg, unsignedShort},          // GL_RG16UI
    {0x8239, 0x8239, rg, shortType},              // GL_RG16I
    {0x823C, 0x823C, rg, unsignedInt},            // GL_RG32UI
    {0x823B, 0x823B, rg, intType},                // GL_RG32I
    {0x822F, 0x822F, rg, halfFloat},              // GL_RG16F
    {0x8230, 0x8230, rg, floatType},              // GL_RG32F

    {3, 3, rgb, unsignedByte},
    {0x1907, 0x1907, rgb, unsignedByte},          // GL_RGB
    {0x804F, 0x8054, rgb, unsignedByte},          // GL_RGB4 to GL_RGB16
    {0x83F0, 0x83F0, rgb, unsignedByte},          // GL_COMPRESSED_RGB_S3TC_DXT1_EXT
    {0x84ED, 0x84ED, rgb, unsignedByte},          // GL_COMPRESSED_RGB
    {0x8815, 0x8815, rgb, unsignedByte},          // GL_RGB32F_ARB
    {0x881B, 0x881B, rgb, unsignedByte},          // GL_RGB16F_ARB
    {0x8C40, 0x8C41, rgb, unsignedByte},          // GL_SRGB, GL_SRGB8
    {0x8C48, 0x8C48, rgb, unsignedByte},          // GL_COMPRESSED_SRGB
    {0x8DBD, 0x8DBD, rgb, unsignedByte},          // GL_COMPRESSED_RG_RGTC2
    {0x8DBE, 0x8DBE, rgb, byteType},              // GL_COMPRESSED_SIGNED_RG_RGTC2
    {0x2A10, 0x2A10, rgb, unsignedByte332},       // GL_R3_G3_B2
    {0x8C3A, 0x8C3A, rgb, unsignedInt10f11f11fRev}, // GL_R11F_G11F_B10F

    {4, 4, rgba, unsignedByte},
    {0x1902, 0x1902, rgba, unsignedByte},         // GL_DEPTH_COMPONENT
    {0x1908, 0x1908, rgba, unsignedByte},         // GL_RGBA
    {0x8049, 0x804D, rgba, unsignedByte},         // GL_INTENSITY to GL_INTENSITY16
    {0x8055, 0x8055, rgba, unsignedByte},         // GL_RGBA2
    {0x8058, 0x8058, rgba, unsignedByte},         // GL_RGBA8
    {0x805A, 0x805B, rgba, unsignedByte},         // GL_RGBA12, GL_RGBA16
    {0x81A5, 0x81A7, rgba, unsignedByte},         // GL_DEPTH_COMPONENT16 to 32
    {0x83F1, 0x83F3, rgba, unsignedByte},         // GL_COMPRESSED_RGBA_S3TC_DXT1/3/5_EXT
    {0x84EC, 0x84EC, rgba, unsignedByte},         // GL_COMPRESSED_INTENSITY
    {0x84EE, 0x84EE, rgba, unsignedByte},         // GL_COMPRESSED_RGBA
    {0x8814, 0x8814, rgba, unsignedByte},         // GL_RGBA32F_ARB
    {0x8817, 0x8817, rgba, unsignedByte},         // GL_INTENSITY32F_ARB
    {0x881A, 0x881A, rgba, unsignedByte},         // GL_RGBA16F_ARB
    {0x881D, 0x881D, rgba, unsignedByte},         // GL_INTENSITY16F_ARB
    {0x8C42, 0x8C43, rgba, unsignedByte},         // GL_SRGB_ALPHA, GL_SRGB8_ALPHA8
    {0x8C49, 0x8C49, rgba, unsignedByte},         // GL_COMPRESSED_SRGB_ALPHA
    {0x8056, 0x8056, rgba, unsignedShort4444},    // GL_RGBA4
    {0x8057, 0x8057, rgba, unsignedShort5551},    // GL_RGB5_A1
    {0x8059, 0x8059, rgba, unsignedInt1010102},   // GL_RGB10_A2

    {0x1906, 0x1906, alpha, unsignedByte},        // GL_ALPHA
    {0x803B, 0x803E, alpha, unsignedByte},        // GL_ALPHA4 to GL_ALPHA16
    {0x84E9, 0x84E9, alpha, unsignedByte},        // GL_COMPRESSED_ALPHA
    {0x8816, 0x8816, alpha, unsignedByte},        // GL_ALPHA32F_ARB
    {0x881C, 0x881C, alpha, unsignedByte},        // GL_ALPHA16F_ARB

    {0x1909, 0x1909, luminance, unsignedByte},    // GL_LUMINANCE
    {0x803F, 0x8042, luminance, unsignedByte},    // GL_LUMINANCE4 to GL_LUMINANCE16
    {0x84EA, 0x84EA, luminance, unsignedByte},    // GL_COMPRESSED_LUMINANCE
    {0x8818, 0x8818, luminance, unsignedByte},    // GL_LUMINANCE32F_ARB
    {0x881E, 0x881E, luminance, unsignedByte},    // GL_LUMINANCE16F_ARB
    {0x8C46, 0x8C47, luminance, unsignedByte},    // GL_SLUMINANCE, GL_SLUMINANCE8
    {0x8C4A, 0x8C4A, luminance, unsignedByte},    // GL_COMPRESSED_SLUMINANCE
    {0x8C70, 0x8C70, luminance, unsignedByte},    // GL_COMPRESSED_LUMINANCE_LATC1_EXT
    {0x8C71, 0x8C71, luminance, byteType},        // GL_COMPRESSED_SIGNED_LUMINANCE_LATC1_EXT

    {2, 2, luminanceAlpha, unsignedByte},
    {0x190A, 0x190A, luminanceAlpha, unsignedByte}, // GL_LUMINANCE_ALPHA
    {0x8043, 0x8048, luminanceAlpha, unsignedByte}, // GL_LUMINANCE4_ALPHA4 to 16_ALPHA16
    {0x84EB, 0x84EB, luminanceAlpha, unsignedByte}, // GL_COMPRESSED_LUMINANCE_ALPHA
    {0x8819, 0x8819, luminanceAlpha, unsignedByte}, // GL_LUMINANCE_ALPHA32F_ARB
    {0x881F, 0x881F, luminanceAlpha, unsignedByte}, // GL_LUMINANCE_ALPHA16F_ARB
    {0x8C44, 0x8C45, luminanceAlpha, unsignedByte}, // GL_SLUMINANCE_ALPHA, GL_SLUMINANCE8_ALPHA8
    {0x8C4B, 0x8C4B, luminanceAlpha, unsignedByte}, // GL_COMPRESSED_SLUMINANCE_ALPHA
    {0x8C72, 0x8C72, luminanceAlpha, unsignedByte}, // GL_COMPRESSED_LUMINANCE_ALPHA_LATC2_EXT
    {0x8C73, 0x8C73, luminanceAlpha, byteType},     // GL_COMPRESSED_SIGNED_LUMINANCE_ALPHA_LATC2_EXT

    {0x84F9, 0x84F9, depthStencil, unsignedInt248}, // GL_DEPTH_STENCIL
    {0x88F0, 0x88F0, depthStencil, unsignedInt248}, // GL_DEPTH24_STENCIL8
};

} // namespace

uint32_t glfmtFormatOfInternalFormat(uint32_t internalFormat, uint32_t *type)
{
    for (const FormatRange &range : formatRanges) {
        if (internalFormat >= range.first && internalFormat <= range.last) {
            *type = range.type;
            return range.format;
        }
    }
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLX: Unknown internal format %s - please advise",
                      gltypeEnumName(internalFormat)));
    *type = unsignedByte;
    return rgba;
}
