// e2e/glxsingles_e2e_test.cpp - GL single requests answered by the program on
// a "glxVorn on" Head in front of an Xvfb without indirect GLX, for raw
// clients of both byte orders: integer getters of colours answer the
// library's integers, the polygon stipple comes back as it was set whatever
// pack state the client chose, pixel maps come back in 16-bit values, and a
// reader of an imaging table the library lacks answers an empty image.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"

#include <cstring>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxRender = 1, glxPixelStorei = 110, glxGetLightiv = 119,
                  glxGetPixelMapusv = 127, glxGetPolygonStipple = 128, glxGetColorTable = 147;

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
        render.u16(28).u16(87).u32(0x4001).u32(0x1201).u32(bits(0.5f)).u32(bits(0.25f))
            .u32(bits(1)).u32(0);
        render.u16(16).u16(170).u32(0x0C72).u32(2).u16(0xFFFF).u16(0x8000);
        render.u16(4 + 20 + 128).u16(102).u8(0).u8(0).u16(0).u32(0).u32(0).u32(0).u32(1)
            .raw(stipple, sizeof stipple);
        ASSERT_TRUE(client.send(render.done()));
        // A pack row length of 64 pixels: the stipple goes out as 32 rows of
        // 4 bytes all the same.
        ASSERT_TRUE(client.send(client.glx(glxPixelStorei).u32(client.tag).u32(0x0D02).u32(64)
                                    .done()));

        Bytes light = client.ask(client.glx(glxGetLightiv).u32(client.tag).u32(0x4001)
                                     .u32(0x1201).done());
        ASSERT_EQ(light.size(), 32u + 16) << run->log();
        ASSERT_EQ(client.card32(light, 12), 4u);
        // Linear over the integers: 0.5 is half of the largest one.
        EXPECT_NEAR(double(client.card32(light, 32)), 1073741823.0, 1.0);
        EXPECT_NEAR(double(client.card32(light, 40)), 2147483647.0, 1.0);

        Bytes map = client.ask(client.glx(glxGetPixelMapusv).u32(client.tag).u32(0x0C72).done());
        ASSERT_GE(map.size(), 32u + 4) << "error " << int(map[1]) << " " << run->log();
        ASSERT_EQ(client.card32(map, 12), 2u);
        EXPECT_EQ(client.card16(map, 32), 0xFFFFu);
        EXPECT_EQ(client.card16(map, 34), 0x8000u);

        Bytes back = client.ask(client.glx(glxGetPolygonStipple).u32(client.tag).u8(0).u8(0)
                                    .u16(0).done());
        ASSERT_EQ(back.size(), 32u + 128) << run->log();
        EXPECT_EQ(memcmp(back.data() + 32, stipple, 128), 0);

        // The library has no colour tables: an empty table, no error.
        Bytes table = client.ask(client.glx(glxGetColorTable).u32(client.tag).u32(0x80D0)
                                     .u32(0x1908).u32(0x1401).u8(0).u8(0).u16(0).done());
        ASSERT_EQ(table.size(), 32u) << run->log();
        EXPECT_EQ(table[0], 1) << "error " << int(table[1]);
        EXPECT_EQ(client.card32(table, 4), 0u);
        EXPECT_EQ(client.card32(table, 16), 0u);
    }
    EXPECT_EQ(run->count("not served"), 0u) << run->log();
}

} // namespace
