// Xext/glx/direct/renderbody.h - a GLXRender body written in host order, as the
// direct executors take it, and the bits of a float as a command word.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

struct RenderBody {
    std::vector<uint8_t> bytes;

    // One command: its header (length, or 4 bytes a word, and opcode), then
    // the words.
    RenderBody &command(uint16_t opcode, const std::vector<uint32_t> &words, uint16_t length = 0)
    {
        if (!length)
            length = uint16_t(4 + 4 * words.size());
        bytes.insert(bytes.end(), {uint8_t(length), uint8_t(length >> 8), uint8_t(opcode),
                                   uint8_t(opcode >> 8)});
        for (uint32_t word : words) {
            uint8_t raw[4];
            memcpy(raw, &word, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        return *this;
    }
    const uint8_t *begin() const { return bytes.data(); }
    const uint8_t *end() const { return bytes.data() + bytes.size(); }
};

inline uint32_t floatBits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}
