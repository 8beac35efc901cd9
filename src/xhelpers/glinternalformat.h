// xhelpers/glinternalformat.h - the pixel format and type with which a
// texture of a given internal format is read back (the GL state copy reads
// texture images with them).
//
// The table knows 115 internal formats, the component counts 1 to 4 among
// them. Constant data: no state, main thread only (the warning).
#pragma once
#include <cstdint>

// The pixel format (GL_RED, GL_RG, GL_RGB, GL_RGBA, GL_ALPHA, GL_LUMINANCE,
// GL_LUMINANCE_ALPHA or GL_DEPTH_STENCIL); the pixel type goes to *type.
// An internal format the table lacks gives GL_RGBA with GL_UNSIGNED_BYTE,
// after the warning "GLX: Unknown internal format NAME - please advise".
uint32_t glfmtFormatOfInternalFormat(uint32_t internalFormat, uint32_t *type);
