// Xext/glxindirect.h - GLX as the proxy serves it: so far the in-place
// byte-order conversion of GLX render command streams.
//
// Short commands (GLXRender) have a 4-byte header: 16-bit length in bytes,
// header included, then a 16-bit opcode. Large commands (GLXRenderLarge) have
// an 8-byte header: 32-bit length, then a 32-bit opcode. Each body is
// converted by its opcode's layout (dGLSwapRenderCommand).
//
// direction 1: the stream arrived in the other byte order, so each header is
// converted before it is read; 0: it leaves in the other byte order, so each
// header is read, the body converted, and then the header. Either way the
// walk reads headers in the proxy's byte order.
//
// No state, no allocation; main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// Stops at a command whose length is below 4 or beyond the remaining bytes:
// that command and the rest stay as they are.
void glxiSwapRenderCommands(uint8_t *commands, size_t length, int direction);
// Stops at a command whose length is below 8, leaving the rest as it is (an
// inbound header is converted before it is read, so that one header is
// converted all the same). A command longer than the data is converted as far as the data goes
// (a GLXRenderLarge piece of a longer command), and ends the walk.
void glxiSwapLargeRenderCommands(uint8_t *commands, size_t length, int direction);
