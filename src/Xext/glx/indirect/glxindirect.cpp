// Xext/glx/indirect/glxindirect.cpp - GLX as the proxy serves it: the walks over render
// command streams that convert them between byte orders.
//
// A header is only trusted once it reads in the proxy's order, and a length
// is checked against what remains before any body byte is touched, so a
// forged length never moves the walk past the data.
#include "Xext/glx/indirect/glxindirect.h"

#include "Proxy/road/wire.h"
#include "Xext/glx/indirect/commandheads.h"
#include "Xext/glx/direct/glxdirect.h"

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
    GlxCommandHeads heads = glxCommandHeads(commands, length, false, direction);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head)) {
        uint8_t *command = commands + (head.at - commands);
        if (direction) {
            reverse16(command);
            reverse16(command + 2);
        }
        if (dGLSwapRenderCommand(head.opcode, command + 4, command + head.size, direction) ==
            dglSwapRefused) {
            refused++;
            if (direction)
                wirePut16(command + 2, noCommand);
        }
        if (!direction) {
            reverse16(command);
            reverse16(command + 2);
        }
    }
    return refused;
}

size_t glxiSwapLargeRenderCommands(uint8_t *commands, size_t length, int direction)
{
    size_t refused = 0;
    GlxCommandHeads heads = glxCommandHeads(commands, length, true, direction, true);
    GlxCommandHead head;
    while (glxNextCommandHead(&heads, &head)) {
        uint8_t *command = commands + (head.at - commands);
        if (direction) {
            reverse32(command);
            reverse32(command + 4);
        }
        if (dGLSwapRenderCommand(head.opcode, command + 8, command + head.size, direction,
                                 head.size < head.length) == dglSwapRefused) {
            refused++;
            if (direction)
                wirePut32(command + 4, noCommand);
        }
        if (!direction) {
            reverse32(command);
            reverse32(command + 4);
        }
    }
    // Inbound a header is converted before it is read, also the one whose
    // length then turns out too short to go on.
    if (direction && heads.end - heads.next >= 8) {
        uint8_t *stopped = commands + (heads.next - commands);
        reverse32(stopped);
        reverse32(stopped + 4);
    }
    return refused;
}
