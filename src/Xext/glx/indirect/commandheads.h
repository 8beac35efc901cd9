// Xext/glx/indirect/commandheads.h - the walk over the heads of a run of GL render
// commands, which every reader of a GLXRender body or of a large command
// shares: the byte-order converter, the direct executor and the bindings
// noted on the way to a forwarding Head.
//
// A short head is a 16-bit length and a 16-bit opcode (GLXRender), a large
// one a 32-bit length and a 32-bit opcode (GLXRenderLarge); the length counts
// the head. Every length is the client's: the walk stops at a head whose
// length is below the head's own size or runs past the bytes at hand, so no
// reader ever moves past the data. Inline, as the executor and the converter
// walk every command a GL client sends.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Proxy/road/wire.h"

struct GlxCommandHeads {
    const uint8_t *next; // the head read next, or the one the walk stopped at
    const uint8_t *end;
    uint32_t headSize; // 4, or 8 for large heads
    int swapped;       // heads in the other byte order
    // A GLXRenderLarge piece of a longer command: a length past the end
    // gives the bytes at hand as that command's, and ends the walk.
    bool piece;
};

struct GlxCommandHead {
    const uint8_t *at; // the head; the body follows it
    uint32_t length;   // as the head says, the head included
    uint32_t size;     // the bytes the command has here: length, or less in a piece
    uint32_t opcode;
};

inline GlxCommandHeads glxCommandHeads(const uint8_t *commands, size_t length, bool large,
                                       int swapped = 0, bool piece = false)
{
    return {commands, commands + length, large ? 8u : 4u, swapped, piece};
}

// The next command's head into *head, and the walk moved past the command.
// False when fewer bytes than a head remain or the head's length is bad;
// heads->next then stays at that head.
inline bool glxNextCommandHead(GlxCommandHeads *heads, GlxCommandHead *head)
{
    size_t left = size_t(heads->end - heads->next);
    if (left < heads->headSize)
        return false;
    const uint8_t *at = heads->next;
    bool large = heads->headSize == 8;
    uint32_t length = large ? wireGet32(at, heads->swapped) : wireGet16(at, heads->swapped);
    if (length < heads->headSize || (length > left && !heads->piece))
        return false;
    uint32_t size = length > left ? uint32_t(left) : length;
    head->at = at;
    head->length = length;
    head->size = size;
    head->opcode = large ? wireGet32(at + 4, heads->swapped) : wireGet16(at + 2, heads->swapped);
    heads->next = at + size;
    return true;
}
