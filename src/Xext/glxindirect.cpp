// Xext/glxindirect.cpp - GLX as the proxy serves it: the walks over render
// command streams that convert them between byte orders.
//
// A header is only trusted once it reads in the proxy's order, and a length
// is checked against what remains before any body byte is touched, so a
// forged length never moves the walk past the data.
#include "Xext/glxindirect.h"

#include <cstring>

#include "Xext/glxdirect.h"

namespace {

uint16_t load16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void reverse16(uint8_t *p)
{
    uint16_t v = __builtin_bswap16(load16(p));
    memcpy(p, &v, 2);
}

void reverse32(uint8_t *p)
{
    uint32_t v = __builtin_bswap32(load32(p));
    memcpy(p, &v, 4);
}

} // namespace

void glxiSwapRenderCommands(uint8_t *commands, size_t length, int direction)
{
    size_t pos = 0;
    while (length - pos >= 4) {
        uint8_t *command = commands + pos;
        uint16_t size = load16(command);
        if (direction)
            size = __builtin_bswap16(size);
        if (size < 4 || size > length - pos)
            return;
        if (direction) {
            reverse16(command);
            reverse16(command + 2);
        }
        dGLSwapRenderCommand(load16(command + 2), command + 4, command + size, direction);
        if (!direction) {
            reverse16(command);
            reverse16(command + 2);
        }
        pos += size;
    }
}

void glxiSwapLargeRenderCommands(uint8_t *commands, size_t length, int direction)
{
    size_t pos = 0;
    while (length - pos >= 8) {
        uint8_t *command = commands + pos;
        // Inbound the header is converted before it is read, also when its
        // length then turns out too short to go on.
        if (direction) {
            reverse32(command);
            reverse32(command + 4);
        }
        uint32_t size = load32(command);
        if (size < 8)
            return;
        // A piece of a longer command: its body runs to the end of the data.
        size_t end = size < length - pos ? size : length - pos;
        dGLSwapRenderCommand(load32(command + 4), command + 8, command + end, direction);
        if (!direction) {
            reverse32(command);
            reverse32(command + 4);
        }
        pos += end;
    }
}
