// e2e/glxobjects_e2e_test.cpp - a raw GL client of the host's byte order
// draws through a Head configured "glxVorn on" with buffer objects and
// client arrays: vertices and indices sent into buffers, an array pointed
// into one and switched on, a draw of indices from the other; and a draw
// with its arrays in the command. The window's pixels come back by
// GetImage through the program. A Head without the library forwards them.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct GlxObjectsProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

// Render commands: a 16-bit length and opcode, then the body's words,
// padded to 4 bytes.
struct Commands {
    explicit Commands(bool msb) : request(msb, 0) { request.bytes.clear(); }
    Commands &add(uint32_t opcode, const Bytes &body)
    {
        size_t padded = (body.size() + 3) & ~size_t(3);
        request.u16(uint32_t(4 + padded)).u16(opcode).raw(body);
        for (size_t i = body.size(); i < padded; i++)
            request.u8(0);
        return *this;
    }
    RawRequest request;
};

// A body in the host's order.
struct Body {
    Bytes bytes;
    Body &u32(uint32_t value)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + 4);
        return *this;
    }
    Body &f32(float value)
    {
        uint32_t bits;
        memcpy(&bits, &value, 4);
        return u32(bits);
    }
    Body &u16(uint16_t value)
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + 2);
        return *this;
    }
    Body &u64(uint64_t value) { return u32(uint32_t(value)).u32(uint32_t(value >> 32)); }
};

constexpr uint32_t glFront = 0x404, glColorBufferBit = 0x4000, glTriangles = 4, glFloat = 0x1406,
                   glUnsignedShort = 0x1403, glVertexArray = 0x8074, glArrayBuffer = 0x8892,
                   glElementArrayBuffer = 0x8893, glStaticDraw = 0x88E4;

// A GL client with its window mapped.
struct DrawClient : GlRenderClient {
    DrawClient() : GlRenderClient(false) {}
    bool startMapped(const std::string &display)
    {
        return start(display) && send(RawRequest(msb, X_MapWindow).u32(window).done()) &&
               roundTrip();
    }
    bool render(const Commands &commands)
    {
        return send(glx(X_GLXRender).u32(tag).raw(commands.request.bytes).done());
    }
    bool roundTrip()
    {
        Bytes reply = ask(RawRequest(msb, X_GetInputFocus).done());
        return reply.size() == 32 && reply[0] == 1;
    }
    // The pixel at (x, y), counted from the window's top left, as 0xRRGGBB;
    // 0xFF000000 when no image came.
    uint32_t pixelOf(int x, int y)
    {
        Bytes image = ask(onePixelImage(msb, window, uint32_t(x), uint32_t(y)));
        if (image.size() < 36 || image[0] != 1)
            return 0xFF000000;
        const uint8_t *p = &image[32];
        uint32_t pixel = wireGet32(p, setup.imageMsb);
        return pixel & 0xFFFFFF;
    }
};

// Blue everywhere, red drawing.
Commands &clearToBlue(Commands &c)
{
    return c.add(126, Body().u32(glFront).bytes)
        .add(130, Body().f32(0).f32(0).f32(1).f32(1).bytes)
        .add(127, Body().u32(glColorBufferBit).bytes)
        .add(8, Body().f32(1).f32(0).f32(0).bytes);
}

// The lower left half of the window, then the upper right half.
const float triangles[12] = {-1, -1, 1, -1, -1, 1, 1, 1, -1, 1, 1, -1};

TEST_F(GlxObjectsProgram, ATriangleDrawnFromBufferObjectsReadsBack)
{
    DrawClient client;
    ASSERT_TRUE(client.startMapped(proxy)) << run->log();
    Body vertices;
    for (float v : triangles)
        vertices.f32(v);
    Commands draw(false);
    clearToBlue(draw).add(290, Body().u32(glArrayBuffer).u32(11).bytes);
    Body data = Body().u64(48).u32(glArrayBuffer).u32(glStaticDraw).u32(0);
    data.bytes.insert(data.bytes.end(), vertices.bytes.begin(), vertices.bytes.end());
    draw.add(298, data.bytes)
        .add(291, Body().u64(0).u32(glVertexArray).u32(0).u32(2).u32(glFloat).u32(0).u32(0).bytes)
        .add(292, Body().u32(glVertexArray).u32(0).bytes)
        .add(290, Body().u32(glElementArrayBuffer).u32(12).bytes)
        .add(298, Body()
                      .u64(6)
                      .u32(glElementArrayBuffer)
                      .u32(glStaticDraw)
                      .u32(0)
                      .u16(0)
                      .u16(1)
                      .u16(2)
                      .bytes)
        .add(295, Body().u64(0).u32(glTriangles).u32(3).u32(glUnsignedShort).bytes);
    ASSERT_TRUE(client.render(draw));
    EXPECT_EQ(client.pixelOf(5, 58), 0xFF0000u) << run->log();
    EXPECT_EQ(client.pixelOf(58, 5), 0x0000FFu) << run->log();

    // The same vertices shipped in a draw of the upper right triangle.
    Commands shipped(false);
    clearToBlue(shipped).add(293, Body().u32(glVertexArray).u32(0).bytes);
    Body arrays = Body()
                      .u32(glTriangles)
                      .u32(0)
                      .u32(3)
                      .u32(1)
                      .u32(glFloat)
                      .u32(2)
                      .u32(glVertexArray)
                      .u32(0)
                      .u32(0);
    arrays.bytes.insert(arrays.bytes.end(), vertices.bytes.begin() + 24, vertices.bytes.end());
    shipped.add(292, Body().u32(glVertexArray).u32(0).bytes).add(300, arrays.bytes);
    ASSERT_TRUE(client.render(shipped));
    EXPECT_EQ(client.pixelOf(58, 5), 0xFF0000u) << run->log();
    EXPECT_EQ(client.pixelOf(5, 58), 0x0000FFu) << run->log();
    EXPECT_EQ(run->log().find("GLXvorn: Short render command"), std::string::npos) << run->log();
}

struct GlxObjectsIndirect : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        start(options);
    }
};

// Without a library of its own the program forwards the commands as they
// came: the display, which knows no such opcode, answers with its own error
// for the request that carried it.
TEST_F(GlxObjectsIndirect, TheCommandsAreForwardedToTheDisplay)
{
    DrawClient client;
    ASSERT_TRUE(client.start(proxy)) << run->log();
    Commands c(false);
    c.add(290, Body().u32(glArrayBuffer).u32(11).bytes);
    ASSERT_TRUE(client.render(c));
    uint32_t renderSequence = client.sequence;
    Bytes answer = client.ask(RawRequest(false, X_GetInputFocus).done());
    ASSERT_EQ(answer.size(), 32u) << run->log();
    EXPECT_EQ(answer[0], 0) << "an error";
    EXPECT_EQ(answer[1], client.firstError + 6) << "GLXBadRenderRequest";
    EXPECT_EQ(wireGet16(answer, 2, client.msb), renderSequence & 0xFFFF);
}

} // namespace
