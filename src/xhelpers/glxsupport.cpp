// xhelpers/glxsupport.cpp - the GL version of a GLX version, and the fixed
// heads of large render commands.
#include "xhelpers/glxsupport.h"

#include "runtime/logging.h"

namespace {

uint32_t get32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The count at offset of a command of length bytes; 0 when the word is not
// there (the fixed part then already runs past the command).
uint64_t countAt(const uint8_t *command, size_t length, size_t offset)
{
    return offset + 4 <= length ? get32(command + offset) : 0;
}

} // namespace

GlVersionCode glxsupGlVersionOfGlx(GlVersionCode glxVersion)
{
    switch (glxVersion) {
    case unitVersionCode(1, 0):
    case unitVersionCode(1, 1): return unitVersionCode(1, 0);
    case unitVersionCode(1, 2): return unitVersionCode(1, 1);
    case unitVersionCode(1, 3): return unitVersionCode(1, 2);
    case unitVersionCode(1, 4): return unitVersionCode(1, 3);
    }
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLX: Unknown GLX version %s - please advise", unitVersionText(glxVersion)));
    return unitVersionCode(1, 3);
}

uint64_t glxsupLargeCommandHeadSize(const uint8_t *command, size_t length)
{
    uint32_t opcode = get32(command + 4);
    switch (opcode) {
    case 2: // glCallLists
        return 16;
    case 5: // glBitmap
        return 52;
    case 102: // glPolygonStipple
        return 28;
    case 109: // glTexImage1D
    case 110: // glTexImage2D
        return 60;
    case 143: // glMap1d
        return 32;
    case 144: // glMap1f
        return 24;
    case 145: // glMap2d
        return 52;
    case 146: // glMap2f
        return 36;
    case 168: // glPixelMapfv
    case 169: // glPixelMapuiv
    case 170: // glPixelMapusv
        return 16;
    case 173: // glDrawPixels
        return 44;
    case 193: // glDrawArrays: one 12-byte descriptor per component
        return 20 + 12 * countAt(command, length, 12);
    case 195: // glColorSubTable
        return 48;
    case 214: // glCompressedTexImage1D
    case 215: // glCompressedTexImage2D
        return 36;
    case 216: // glCompressedTexImage3D
    case 217: // glCompressedTexSubImage1D
    case 218: // glCompressedTexSubImage2D
        return 40;
    case 219: // glCompressedTexSubImage3D
        return 48;
    case 233: // glDrawBuffers
        return 12;
    case 253: // glShaderSource: one length word per string
        return 16 + 4 * countAt(command, length, 12);
    case 262: // glUniformMatrix2fv
    case 263: // glUniformMatrix3fv
    case 264: // glUniformMatrix4fv
        return 20;
    case 298: // glBufferData
    case 299: // glBufferSubData
        return 28;
    case 300: // glDrawArrays with client arrays: 20-byte array descriptors
        return 24 + 20 * countAt(command, length, 20);
    case 301: // glDrawRangeElements with client arrays
        return 40 + 20 * countAt(command, length, 36);
    case 2053: // glColorTable
        return 48;
    case 4099: // glTexSubImage1D
    case 4100: // glTexSubImage2D
        return 64;
    case 4101: // glConvolutionFilter1D
    case 4102: // glConvolutionFilter2D
    case 4109: // glSeparableFilter2D
        return 52;
    case 4114: // glTexImage3D
        return 88;
    case 4115: // glTexSubImage3D
        return 92;
    case 4118: // glPrioritizeTextures
        return 12;
    case 4217: // glProgramStringARB
        return 20;
    }
    if (opcode >= 254 && opcode <= 261) // glUniform1fv to glUniform4iv
        return 16;
    if (opcode >= 4202 && opcode <= 4214) // glVertexAttribs1svNV to glVertexAttribs4ubvNV
        return 16;
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("GLX: Unknown large render command #%u", opcode));
    return 60;
}
