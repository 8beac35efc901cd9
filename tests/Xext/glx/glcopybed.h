// Xext/glx/glcopybed.h - what the state copy's tests share: a writer that
// keeps every request whole, a display's reply, the render commands of a request or of a
// context's command buffer as opcode and words, and a suite whose source
// context lives in the system's GL library in front of an Xvfb.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/wirebytes.h"
#include "Xext/glx/glcopy/glcopy.h"
#include "Xext/glx/render.h"

// Every request written, whole, in the proxy's byte order.
struct KeptRequests {
    RequestWriter writer{0, 0, reserve, this};
    std::vector<std::vector<uint8_t>> requests;
    static uint8_t *reserve(void *user, uint8_t major, uint8_t minor, uint32_t length)
    {
        auto *self = static_cast<KeptRequests *>(user);
        std::vector<uint8_t> request(length);
        request[0] = major;
        request[1] = minor;
        wirePut16(&request[2], uint16_t(length / 4));
        self->requests.push_back(std::move(request));
        return self->requests.back().data();
    }
};

// A reply of the display in the proxy's order, with the request number.
inline Bytes displayReply(uint16_t number, uint32_t extraWords = 0)
{
    Bytes reply(32 + 4 * extraWords, 0);
    reply[0] = 1;
    wirePut16(&reply[2], number);
    wirePut32(&reply[4], extraWords);
    return reply;
}

// One render command: its opcode and its words (no header).
struct Command {
    uint16_t opcode;
    std::vector<uint32_t> words;
};

// The short commands from at to end; a length that cannot be ends the walk.
inline std::vector<Command> commandsIn(const uint8_t *at, const uint8_t *end)
{
    std::vector<Command> out;
    while (end - at >= 4) {
        uint16_t length = wireGet16(at), opcode = wireGet16(at + 2);
        if (length < 4 || length > end - at)
            break;
        Command c{opcode, {}};
        for (uint16_t i = 4; i + 4 <= length; i += 4)
            c.words.push_back(wireGet32(at + i));
        out.push_back(c);
        at += length;
    }
    return out;
}

// The commands of a buffer: a chunk of short commands, or one large command
// with its 8-byte header.
inline std::vector<Command> commandsOf(const GlxCommandBuffer &buffer)
{
    std::vector<Command> out;
    for (GlxCommandChunk *chunk = buffer.first; chunk; chunk = chunk->next) {
        if (chunk->kind != -1) {
            Command c{uint16_t(wireGet32(chunk->content + 4)), {}};
            for (uint32_t at = 8; at + 4 <= chunk->used; at += 4)
                c.words.push_back(wireGet32(chunk->content + at));
            out.push_back(c);
            continue;
        }
        std::vector<Command> more = commandsIn(chunk->content, chunk->content + chunk->used);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// The commands of a buffer that small images keep to short commands.
inline std::vector<Command> shortCommandsOf(const GlxCommandBuffer &buffer)
{
    std::vector<Command> out;
    for (GlxCommandChunk *chunk = buffer.first; chunk; chunk = chunk->next) {
        EXPECT_EQ(chunk->kind, -1) << "small images: short commands";
        std::vector<Command> more = commandsIn(chunk->content, chunk->content + chunk->used);
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}
