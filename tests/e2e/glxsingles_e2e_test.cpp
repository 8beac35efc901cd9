// e2e/glxsingles_e2e_test.cpp - GL single requests answered by the program on
// a "glxVorn on" Head in front of an Xvfb without indirect GLX, for raw
// clients of both byte orders: integer getters of colours answer the
// library's integers, the polygon stipple comes back as it was set whatever
// pack state the client chose, pixel maps come back in 16-bit values, and a
// reader of an imaging table the library lacks answers an empty image; query
// objects count a draw's samples, a compressed texture comes back as it was
// sent, and the singles of shaders, programs and buffers answer from the
// library.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxRender = 1, glxPixelStorei = 110, glxGetLightiv = 119, glxGetPixelMapusv = 127,
                  glxGetPolygonStipple = 128, glxGetTexLevelParameteriv = 139,
                  glxGetColorTable = 147, glxGetMinmax = 157, glxGetCompressedTexImage = 160,
                  glxDeleteQueries = 161, glxGenQueries = 162, glxIsQuery = 163,
                  glxGetQueryiv = 164, glxGetQueryObjectuiv = 166, glxCreateShaderObject = 168,
                  glxCreateProgramObject = 169, glxGetUniformLocation = 174,
                  glxGetShaderSource = 178, glxDeleteBuffers = 186, glxGenBuffers = 187,
                  glxIsBuffer = 188, glxGetElementRange = 191, glxDeleteShader = 195,
                  glxIsProgram = 197, glxGetShaderiv = 198, glxGetProgramiv = 199,
                  glxDeleteProgram = 202;

uint32_t bits(float value)
{
    uint32_t word;
    memcpy(&word, &value, 4);
    return word;
}

struct GlxSinglesProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

TEST_F(GlxSinglesProgram, SinglesAnswerWhatTheLibraryHolds)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        uint8_t stipple[128];
        for (int i = 0; i < 128; i++)
            stipple[i] = uint8_t(i * 37 + 1);
        // glLightfv (GL_LIGHT1, GL_DIFFUSE), glPixelMapusv (GL_PIXEL_MAP_I_TO_R,
        // two values), glPolygonStipple behind a pixel head of alignment 1.
        RawRequest render = client.glx(glxRender);
        render.u32(client.tag);
        render.u16(28)
            .u16(87)
            .u32(0x4001)
            .u32(0x1201)
            .u32(bits(0.5f))
            .u32(bits(0.25f))
            .u32(bits(1))
            .u32(0);
        render.u16(16).u16(170).u32(0x0C72).u32(2).u16(0xFFFF).u16(0x8000);
        render.u16(4 + 20 + 128)
            .u16(102)
            .u8(0)
            .u8(0)
            .u16(0)
            .u32(0)
            .u32(0)
            .u32(0)
            .u32(1)
            .raw(stipple, sizeof stipple);
        ASSERT_TRUE(client.send(render.done()));
        // A pack row length of 64 pixels: the stipple goes out as 32 rows of
        // 4 bytes all the same.
        ASSERT_TRUE(
            client.send(client.glx(glxPixelStorei).u32(client.tag).u32(0x0D02).u32(64).done()));

        Bytes light =
            client.ask(client.glx(glxGetLightiv).u32(client.tag).u32(0x4001).u32(0x1201).done());
        ASSERT_EQ(light.size(), 32u + 16) << run->log();
        ASSERT_EQ(wireGet32(light, 12, client.msb), 4u);
        // Linear over the integers: 0.5 is half of the largest one.
        EXPECT_NEAR(double(wireGet32(light, 32, client.msb)), 1073741823.0, 1.0);
        EXPECT_NEAR(double(wireGet32(light, 40, client.msb)), 2147483647.0, 1.0);

        Bytes map = client.ask(client.glx(glxGetPixelMapusv).u32(client.tag).u32(0x0C72).done());
        ASSERT_GE(map.size(), 32u + 4) << "error " << int(map[1]) << " " << run->log();
        ASSERT_EQ(wireGet32(map, 12, client.msb), 2u);
        EXPECT_EQ(wireGet16(map, 32, client.msb), 0xFFFFu);
        EXPECT_EQ(wireGet16(map, 34, client.msb), 0x8000u);

        Bytes back =
            client.ask(client.glx(glxGetPolygonStipple).u32(client.tag).u8(0).u8(0).u16(0).done());
        ASSERT_EQ(back.size(), 32u + 128) << run->log();
        EXPECT_EQ(memcmp(back.data() + 32, stipple, 128), 0);

        // The library has no colour tables: an empty table, no error.
        Bytes table = client.ask(client.glx(glxGetColorTable)
                                     .u32(client.tag)
                                     .u32(0x80D0)
                                     .u32(0x1908)
                                     .u32(0x1401)
                                     .u8(0)
                                     .u8(0)
                                     .u16(0)
                                     .done());
        ASSERT_EQ(table.size(), 32u) << run->log();
        EXPECT_EQ(table[0], 1) << "error " << int(table[1]);
        EXPECT_EQ(wireGet32(table, 4, client.msb), 0u);
        EXPECT_EQ(wireGet32(table, 16, client.msb), 0u);
    }
    EXPECT_EQ(run->count("not served"), 0u) << run->log();
}

// A query of the samples passed around a quad over the whole window counts
// them; the query's singles answer in their forms, and a deleted query is
// no query any more.
TEST_F(GlxSinglesProgram, AQueryCountsTheSamplesOfADraw)
{
    constexpr uint32_t samplesPassed = 0x8914, queryResult = 0x8866, counterBits = 0x8864;
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        ASSERT_TRUE(client.send(RawRequest(msb, X_MapWindow).u32(client.window).done()));

        Bytes ids = client.ask(client.glx(glxGenQueries).u32(client.tag).u32(1).done());
        ASSERT_EQ(ids.size(), 36u) << run->log();
        EXPECT_EQ(wireGet32(ids, 4, client.msb), 1u);
        uint32_t id = wireGet32(ids, 32, client.msb);
        ASSERT_NE(id, 0u);

        RawRequest render = client.glx(glxRender);
        render.u32(client.tag);
        render.u16(12).u16(231).u32(samplesPassed).u32(id); // BeginQuery
        render.u16(8).u16(4).u32(7);                        // Begin (GL_QUADS)
        const std::array<float, 2> corners[] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (const auto &xy : corners)
            render.u16(12).u16(66).u32(bits(xy[0])).u32(bits(xy[1])); // Vertex2fv
        render.u16(4).u16(23);                                        // End
        render.u16(8).u16(232).u32(samplesPassed);                    // EndQuery
        ASSERT_TRUE(client.send(render.done()));

        Bytes passed = client.ask(
            client.glx(glxGetQueryObjectuiv).u32(client.tag).u32(id).u32(queryResult).done());
        ASSERT_EQ(passed.size(), 32u) << run->log();
        EXPECT_EQ(wireGet32(passed, 12, client.msb), 1u);
        EXPECT_EQ(wireGet32(passed, 16, client.msb), 64u * 64u) << "every pixel of the window";

        Bytes is = client.ask(client.glx(glxIsQuery).u32(client.tag).u32(id).done());
        ASSERT_EQ(is.size(), 32u);
        EXPECT_EQ(wireGet32(is, 8, client.msb), 1u);
        Bytes counter = client.ask(
            client.glx(glxGetQueryiv).u32(client.tag).u32(samplesPassed).u32(counterBits).done());
        ASSERT_EQ(counter.size(), 32u);
        EXPECT_GE(wireGet32(counter, 16, client.msb), 32u);

        ASSERT_TRUE(
            client.send(client.glx(glxDeleteQueries).u32(client.tag).u32(1).u32(id).done()));
        is = client.ask(client.glx(glxIsQuery).u32(client.tag).u32(id).done());
        ASSERT_EQ(is.size(), 32u);
        EXPECT_EQ(wireGet32(is, 8, client.msb), 0u);
    }
}

// A compressed texture uploaded with a render command comes back through
// GetCompressedTexImage as it went, when the library takes the format;
// otherwise the level holds no compressed image and the answer is empty.
TEST_F(GlxSinglesProgram, ACompressedTextureComesBackAsItWasSent)
{
    constexpr uint32_t red = 0x8DBB; // GL_COMPRESSED_RED_RGTC1: 8 bytes a 4 x 4 block
    const uint8_t block[8] = {0x10, 0xF0, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        RawRequest render = client.glx(glxRender);
        render.u32(client.tag);
        render.u16(4 + 28 + 8)
            .u16(215)
            .u32(0x0DE1)
            .u32(0)
            .u32(red)
            .u32(4)
            .u32(4)
            .u32(0)
            .u32(8)
            .raw(block, 8);
        ASSERT_TRUE(client.send(render.done()));
        Bytes format = client.ask(client.glx(glxGetTexLevelParameteriv)
                                      .u32(client.tag)
                                      .u32(0x0DE1)
                                      .u32(0)
                                      .u32(0x1003)
                                      .done());
        ASSERT_EQ(format.size(), 32u) << run->log();
        bool taken = wireGet32(format, 16, client.msb) == red;

        Bytes image = client.ask(
            client.glx(glxGetCompressedTexImage).u32(client.tag).u32(0x0DE1).u32(0).done());
        ASSERT_GE(image.size(), 32u) << run->log();
        ASSERT_EQ(image[0], 1) << "error " << int(image[1]);
        if (!taken) {
            EXPECT_EQ(image.size(), 32u);
            continue;
        }
        ASSERT_EQ(image.size(), 40u);
        EXPECT_EQ(wireGet32(image, 16, client.msb), 8u);
        EXPECT_EQ(memcmp(image.data() + 32, block, 8), 0);
    }
    EXPECT_EQ(run->count("not served"), 0u) << run->log();
}

// Shader, program and buffer singles answer from the library in their forms;
// the requests that have none answer all the same; what does not fit its
// length is refused.
TEST_F(GlxSinglesProgram, ObjectSinglesAnswerFromTheLibrary)
{
    constexpr uint32_t vertexShader = 0x8B31, shaderType = 0x8B4F, attachedShaders = 0x8B85;
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        auto single = [&](uint8_t minor) { return client.glx(minor).u32(client.tag); };

        Bytes shader = client.ask(single(glxCreateShaderObject).u32(vertexShader).done());
        ASSERT_EQ(shader.size(), 32u) << run->log();
        uint32_t name = wireGet32(shader, 8, client.msb);
        ASSERT_NE(name, 0u);
        EXPECT_EQ(wireGet32(shader, 12, client.msb), 1u);
        EXPECT_EQ(wireGet32(shader, 16, client.msb), name);
        Bytes type = client.ask(single(glxGetShaderiv).u32(name).u32(shaderType).done());
        ASSERT_EQ(type.size(), 32u);
        EXPECT_EQ(wireGet32(type, 12, client.msb), 1u);
        EXPECT_EQ(wireGet32(type, 16, client.msb), vertexShader);
        Bytes source = client.ask(single(glxGetShaderSource).u32(name).u32(1000000).done());
        ASSERT_EQ(source.size(), 32u) << "no source yet";
        EXPECT_EQ(wireGet32(source, 12, client.msb), 0u);

        Bytes program = client.ask(single(glxCreateProgramObject).done());
        ASSERT_EQ(program.size(), 32u);
        uint32_t programName = wireGet32(program, 8, client.msb);
        Bytes is = client.ask(single(glxIsProgram).u32(programName).done());
        EXPECT_EQ(wireGet32(is, 8, client.msb), 1u);
        Bytes attached =
            client.ask(single(glxGetProgramiv).u32(programName).u32(attachedShaders).done());
        EXPECT_EQ(wireGet32(attached, 16, client.msb), 0u);
        Bytes location = client.ask(single(glxGetUniformLocation)
                                        .u32(programName)
                                        .u8('t')
                                        .u8('i')
                                        .u8('n')
                                        .u8('t')
                                        .u32(0)
                                        .done());
        ASSERT_EQ(location.size(), 32u);
        EXPECT_EQ(wireGet32(location, 8, client.msb), 0xFFFFFFFFu) << "not linked: no uniforms";

        ASSERT_TRUE(client.send(single(glxDeleteShader).u32(name).done()));
        Bytes deleted = client.ask(single(glxDeleteProgram).u32(programName).done());
        ASSERT_EQ(deleted.size(), 32u);
        EXPECT_EQ(wireGet32(deleted, 8, client.msb), 1u);
        is = client.ask(single(glxIsProgram).u32(programName).done());
        EXPECT_EQ(wireGet32(is, 8, client.msb), 0u);

        Bytes buffers = client.ask(single(glxGenBuffers).u32(2).done());
        ASSERT_EQ(buffers.size(), 40u) << run->log();
        EXPECT_EQ(wireGet32(buffers, 8, client.msb), 0u);
        EXPECT_EQ(wireGet32(buffers, 12, client.msb), 2u);
        uint32_t first = wireGet32(buffers, 32, client.msb),
                 second = wireGet32(buffers, 36, client.msb);
        EXPECT_NE(first, second);
        ASSERT_TRUE(client.send(single(glxDeleteBuffers).u32(2).u32(first).u32(second).done()));
        Bytes isBuffer = client.ask(single(glxIsBuffer).u32(first).done());
        ASSERT_EQ(isBuffer.size(), 32u);
        EXPECT_EQ(wireGet32(isBuffer, 8, client.msb), 0u);

        // No element buffer bound, no imaging: answered all the same.
        Bytes range =
            client.ask(single(glxGetElementRange).u32(0).u32(0).u32(4).u32(0x1403).done());
        ASSERT_EQ(range.size(), 32u) << run->log();
        EXPECT_EQ(range[0], 1);
        EXPECT_EQ(wireGet32(range, 16, client.msb), 0u);
        Bytes minmax = client.ask(
            single(glxGetMinmax).u32(0x802E).u32(0x1908).u32(0x1401).u8(0).u8(0).u16(0).done());
        ASSERT_GE(minmax.size(), 32u) << run->log();
        EXPECT_EQ(minmax[0], 1) << "error " << int(minmax[1]);

        for (const Bytes &bad :
             {single(glxGetUniformLocation).u32(programName).u32(0x61616161).done(),
              single(glxDeleteBuffers).u32(3).u32(first).done()}) {
            Bytes error = client.ask(bad);
            ASSERT_EQ(error.size(), 32u);
            EXPECT_EQ(error[0], 0);
            EXPECT_EQ(error[1], 16) << "BadLength";
            EXPECT_EQ(wireGet32(error, 4, client.msb), uint32_t(bad.size()));
        }
    }
    EXPECT_EQ(run->count("not served"), 0u) << run->log();
}

} // namespace
