// xhelpers/glxsupport_test.cpp - the GL version a GLX version implies, and
// the fixed head of each large render command, counts read from the command
// only where they lie inside it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "xhelpers/glwarnings.h"
#include "xhelpers/glxsupport.h"

namespace {

TEST(GlxSupport, GlVersionOfGlxVersion)
{
    const struct {
        GlVersionCode glx;
        GlVersionCode gl;
        const char *warning;
    } cases[] = {
        {64, 64, NULL}, // GLX 1.0: GL 1.0
        {65, 64, NULL},
        {66, 65, NULL},
        {67, 66, NULL},
        {68, 67, NULL}, // GLX 1.4: GL 1.3
        {69, 67, "xhelpers/glxsupport.cpp: GLX: Unknown GLX version 1.5 - please advise"},
        {63, 67, "xhelpers/glxsupport.cpp: GLX: Unknown GLX version 0.63 - please advise"},
        {128, 67, "xhelpers/glxsupport.cpp: GLX: Unknown GLX version 2.0 - please advise"},
    };
    GlWarnings warnings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.glx);
        EXPECT_EQ(c.gl, glxsupGlVersionOfGlx(c.glx));
        std::vector<std::string> logged = GlWarnings::take();
        if (c.warning)
            EXPECT_EQ(std::vector<std::string>{c.warning}, logged);
        else
            EXPECT_TRUE(logged.empty());
    }
}

// A large command of length bytes in a heap block of exactly that size (the
// sanitizers see a read past it), with 32-bit words at the given offsets.
struct Command {
    std::vector<uint8_t> bytes;
    Command(uint32_t opcode, size_t length, std::vector<std::pair<size_t, uint32_t>> words = {})
        : bytes(length)
    {
        put(0, (uint32_t)length);
        put(4, opcode);
        for (auto &w : words)
            put(w.first, w.second);
    }
    void put(size_t at, uint32_t v)
    {
        if (at + 4 <= bytes.size())
            memcpy(&bytes[at], &v, 4); // the tests run on the proxy's byte order
    }
    uint64_t headSize() const
    {
        uint8_t *copy = new uint8_t[bytes.size()];
        memcpy(copy, bytes.data(), bytes.size());
        uint64_t size = glxsupLargeCommandHeadSize(copy, bytes.size());
        delete[] copy;
        return size;
    }
};

TEST(GlxSupport, LargeCommandHeads)
{
    const struct {
        const char *name;
        Command command;
        uint64_t head;
    } cases[] = {
        {"glCallLists", Command(2, 64), 16},
        {"glBitmap", Command(5, 64), 52},
        {"glTexImage2D", Command(110, 64), 60},
        {"glMap1f", Command(144, 64), 24},
        {"glMap2d", Command(145, 64), 52},
        {"glPixelMapusv", Command(170, 64), 16},
        {"glDrawPixels", Command(173, 64), 44},
        {"glDrawArrays with 3 components", Command(193, 64, {{12, 3}}), 56},
        {"glCompressedTexImage2D", Command(215, 64), 36},
        {"glCompressedTexImage3D", Command(216, 64), 40},
        {"glCompressedTexSubImage3D", Command(219, 64), 48},
        {"glDrawBuffers", Command(233, 64), 12},
        {"glShaderSource with 2 strings", Command(253, 64, {{12, 2}}), 24},
        {"glUniform1fv, first of its range", Command(254, 64), 16},
        {"glUniform4iv, last of its range", Command(261, 64), 16},
        {"glUniformMatrix4fv", Command(264, 64), 20},
        {"glBufferSubData", Command(299, 64), 28},
        {"client-array glDrawArrays, 2 arrays", Command(300, 64, {{20, 2}}), 64},
        {"client-array glDrawRangeElements, 1 array", Command(301, 64, {{36, 1}}), 60},
        {"glColorTable", Command(2053, 64), 48},
        {"glTexSubImage1D", Command(4099, 64), 64},
        {"glSeparableFilter2D", Command(4109, 64), 52},
        {"glTexImage3D", Command(4114, 64), 88},
        {"glTexSubImage3D", Command(4115, 128), 92},
        {"glPrioritizeTextures", Command(4118, 64), 12},
        {"glVertexAttribs1svNV", Command(4202, 64), 16},
        {"glVertexAttribs4ubvNV", Command(4214, 64), 16},
        {"glProgramStringARB", Command(4217, 64), 20},
        // Counts are not bounded by the command: the caller bounds the piece.
        {"glDrawArrays, 2^32-1 components, no wrap", Command(193, 64, {{12, 0xFFFFFFFF}}),
         20 + 12 * uint64_t(0xFFFFFFFF)},
        // A count word the command does not have is not read.
        {"glDrawArrays without its count", Command(193, 12), 20},
        {"client-array glDrawRangeElements cut at 36", Command(301, 36), 40},
    };
    GlWarnings warnings;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.head, c.command.headSize());
    }
    EXPECT_TRUE(GlWarnings::take().empty());
}

TEST(GlxSupport, UnknownLargeCommandsHaveAHeadOf60)
{
    GlWarnings warnings;
    const uint32_t opcodes[] = {175 /* glFrustum, never large */, 4201, 4215, 0};
    for (uint32_t opcode : opcodes) {
        SCOPED_TRACE(opcode);
        EXPECT_EQ(60u, Command(opcode, 64).headSize());
        EXPECT_EQ(
            std::vector<std::string>{
                "xhelpers/glxsupport.cpp: GLX: Unknown large render command #" +
                std::to_string(opcode)},
            GlWarnings::take());
    }
}

} // namespace
