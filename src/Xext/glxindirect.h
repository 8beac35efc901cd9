// Xext/glxindirect.h - GLX as the proxy serves it: the part that the byte-order
// conversion hands GLX render command streams to.
//
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

// Converts in place a stream of GLX render commands, each a 4-byte header
// (16-bit length including the header, 16-bit opcode) and a body converted by
// the opcode's layout. direction 1: the stream is in the other byte order and
// each header is converted before it is read; 0: it is in the proxy's order
// and each header is read, then converted after its body. The walk stops at a
// command length below 4 or beyond the remaining bytes.
void glxiSwapRenderCommands(uint8_t *data, size_t count, int direction);
