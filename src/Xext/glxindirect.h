// Xext/glxindirect.h - GLX as the proxy serves it: the in-place byte-order
// conversion of GLX render command streams, the GLX requests the proxy
// writes itself, and what ids become on one Head.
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

struct Head;
struct RequestWriter;

// Stops at a command whose length is below 4 or beyond the remaining bytes:
// that command and the rest stay as they are.
void glxiSwapRenderCommands(uint8_t *commands, size_t length, int direction);
// Stops at a command whose length is below 8, leaving it and the rest as they
// are. A command longer than the data is converted as far as the data goes
// (a GLXRenderLarge piece of a longer command), and ends the walk.
void glxiSwapLargeRenderCommands(uint8_t *commands, size_t length, int direction);

// ---- Requests the proxy writes itself ----

// Each goes out under the GLX major opcode of GlxGlobals with the minor as
// data byte; a writer of the other byte order gets the words converted.
// 1 when written, 0 when the writer had no room (nothing is written then).

// An 8-byte request whose only field is one 32-bit word at offset 4.
int glxiWriteRequest4(RequestWriter *writer, uint8_t minor, uint32_t word);
int glxiWriteDestroyContext(RequestWriter *writer, uint32_t context);
int glxiWriteDestroyGLXPixmap(RequestWriter *writer, uint32_t glxPixmap);

// ---- Ids toward one Head ----

// The pbuffer id to name on the Head. Every Head forwards for now, and a
// forwarding Head knows the pbuffer by the client's own id.
uint32_t glxiMapPbufferId(uint32_t id, const Head *head);
