// xhelpers/glxsupport.h - GLX facts that are not GL enum tables: the GL
// version a GLX version implies, and the fixed head of a large render
// command, which travels alone in the first GLXRenderLarge request.
//
// No state; main thread only (the warnings).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/units.h"

// GLX 1.0 and 1.1 imply GL 1.0, 1.2 GL 1.1, 1.3 GL 1.2, 1.4 GL 1.3. Any
// other version gives GL 1.3 after the warning "GLX: Unknown GLX version
// M.N - please advise".
GlVersionCode glxsupGlVersionOfGlx(GlVersionCode glxVersion);

// The bytes, counted from the command's start and its 8-byte header
// included, that form the fixed head of the large render command at
// command: its 32-bit length, its 32-bit opcode, then the body, all in the
// proxy's byte order. length is how many bytes the caller has there (at
// least 8). A few opcodes add a count read from the body (glDrawArrays,
// glShaderSource and the client-array draws); such a count is only read
// when its word lies within length. The result is not bounded by length,
// nor by the size of one request: the caller bounds the first piece. An
// unknown opcode gives 60 after the warning "GLX: Unknown large render
// command #N".
uint64_t glxsupLargeCommandHeadSize(const uint8_t *command, size_t length);
