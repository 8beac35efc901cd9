// Xext/glx/glxindirect.cpp - GLX as the proxy serves it: the walks over render
// command streams that convert them between byte orders.
//
// A header is only trusted once it reads in the proxy's order, and a length
// is checked against what remains before any body byte is touched, so a
// forged length never moves the walk past the data.
#include "Xext/glx/glxindirect.h"

#include "Proxy/road/wire.h"
#include "Xext/glx/glxdirect.h"

namespace {

// The opcode a refused command of a client takes: in no table, so neither the
// render executor nor a display executes the body left in the client's order.
constexpr uint32_t noCommand = 0;

// Reverses a field in place: read in the other order, written in ours.
void reverse16(uint8_t *p)
{
    wirePut16(p, wireGet16(p, 1));
}

void reverse32(uint8_t *p)
{
    wirePut32(p, wireGet32(p, 1));
}

} // namespace

size_t glxiSwapRenderCommands(uint8_t *commands, size_t length, int direction)
{
    size_t refused = 0;
    size_t pos = 0;
    while (length - pos >= 4) {
        uint8_t *command = commands + pos;
        uint32_t size = wireGet16(command, direction);
        if (size < 4 || size > length - pos)
            return refused;
        if (direction) {
            reverse16(command);
            reverse16(command + 2);
        }
        if (dGLSwapRenderCommand(wireGet16(command + 2), command + 4, command + size,
                                 direction) == dglSwapRefused) {
            refused++;
            if (direction)
                wirePut16(command + 2, noCommand);
        }
        if (!direction) {
            reverse16(command);
            reverse16(command + 2);
        }
        pos += size;
    }
    return refused;
}

size_t glxiSwapLargeRenderCommands(uint8_t *commands, size_t length, int direction)
{
    size_t refused = 0;
    size_t pos = 0;
    while (length - pos >= 8) {
        uint8_t *command = commands + pos;
        // Inbound the header is converted before it is read, also when its
        // length then turns out too short to go on.
        if (direction) {
            reverse32(command);
            reverse32(command + 4);
        }
        uint32_t size = wireGet32(command);
        if (size < 8)
            return refused;
        // A piece of a longer command: its body runs to the end of the data.
        size_t end = size < length - pos ? size : length - pos;
        if (dGLSwapRenderCommand(wireGet32(command + 4), command + 8, command + end, direction,
                                 end < size) == dglSwapRefused) {
            refused++;
            if (direction)
                wirePut32(command + 4, noCommand);
        }
        if (!direction) {
            reverse32(command);
            reverse32(command + 4);
        }
        pos += end;
    }
    return refused;
}
