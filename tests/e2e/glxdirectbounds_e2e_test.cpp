// e2e/glxdirectbounds_e2e_test.cpp - a Head configured "glxVorn on" asked by
// raw clients of both byte orders for what would make the library write or
// read past what the program holds: a compressed level under pack modes
// that skip far past it, shipped normals without their bytes, the pointer of
// a mapped range and an attribute's pointer into a request long gone. Each
// is refused or answered with exactly the client's own bytes, the program
// lives, and a bystander is served after each.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxRender = 1, glxVendorPrivate = 16, glxVendorPrivateWithReply = 17,
                  glxQueryVersion = 7, singlePixelStorei = 110, singleGetCompressedTexImage = 160;
constexpr uint32_t texture2D = 0x0DE1, compressedRgbDxt1 = 0x83F0, arrayBuffer = 0x8892,
                   staticDraw = 0x88E4, mapReadBit = 1, bufferMapPointer = 0x88BD,
                   attribArrayPointer = 0x8645, glFloat = 0x1406, normalArray = 0x8075,
                   vertexArray = 0x8074, points = 0;

struct GlxDirectBounds : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }

    // A client of the other byte order gets its version answered.
    void bystanderServed(bool msb)
    {
        RawGlx bystander(!msb);
        ASSERT_TRUE(bystander.open(proxy)) << run->log();
        Bytes version = bystander.ask(bystander.glx(glxQueryVersion).u32(1).u32(4).done());
        EXPECT_TRUE(version.size() == 32 && version[0] == 1) << run->log();
    }
};

// A reply's data: exactly the count (at countAt) of bytes after the head,
// and no more than the reply's length holds.
Bytes replyData(const GlRenderClient &client, const Bytes &reply, size_t countAt = 12)
{
    if (reply.size() < 32 || reply[0] != 1)
        return {0xEE};
    size_t n = wireGet32(reply, countAt, client.msb),
           length = 4 * size_t(wireGet32(reply, 4, client.msb));
    if (n > length || reply.size() != 32 + length)
        return {0xEF};
    return Bytes(reply.begin() + 32, reply.begin() + 32 + n);
}

TEST_F(GlxDirectBounds, HostileStateGetsOnlyTheClientsOwnBytes)
{
    const Bytes own = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();

        // Pack block modes with pixels, rows and images skipped far past a
        // level of one block: it comes back as its own 8 bytes.
        for (auto [pname, value] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {0x912B, 4},
                 {0x912C, 4},
                 {0x912D, 1},
                 {0x912E, 8}, // PACK_COMPRESSED_BLOCK_*
                 {0x0D04, 8192},
                 {0x0D03, 4096},
                 {0x0D02, 2048}, // PACK_SKIP_PIXELS, ROWS, ROW_LENGTH
                 {0x806B, 3}})   // PACK_SKIP_IMAGES
            ASSERT_TRUE(client.send(
                client.glx(singlePixelStorei).u32(client.tag).u32(pname).u32(value).done()));
        RawRequest upload = client.glx(glxRender);
        upload.u32(client.tag).u16(12).u16(4117).u32(texture2D).u32(1);
        upload.u16(40)
            .u16(215)
            .u32(texture2D)
            .u32(0)
            .u32(compressedRgbDxt1)
            .u32(4)
            .u32(4)
            .u32(0)
            .u32(8)
            .raw(own);
        ASSERT_TRUE(client.send(upload.done()));
        Bytes image = client.ask(
            client.glx(singleGetCompressedTexImage).u32(client.tag).u32(texture2D).u32(0).done());
        EXPECT_EQ(replyData(client, image, 16), own) << run->log();
        bystanderServed(msb);

        // Normals shipped with a value count of 0 and no bytes of their own:
        // the library reads three floats each, so the draw is refused.
        size_t shortBefore = run->count("GLXvorn: Short render command #300");
        RawRequest normals = client.glx(glxRender);
        normals.u32(client.tag).u16(4 + 16 + 40 + 24).u16(300).u32(points).u32(0).u32(3).u32(2);
        normals.u32(glFloat).u32(0).u32(normalArray).u32(0).u32(0);
        normals.u32(glFloat).u32(2).u32(vertexArray).u32(0).u32(0);
        for (int i = 0; i < 6; i++)
            normals.u32(0);
        ASSERT_TRUE(client.send(normals.done()));
        bystanderServed(msb);
        EXPECT_TRUE(ProxyRun::waitUntil(30000, [&] {
            return run->count("GLXvorn: Short render command #300") > shortBefore;
        })) << run->log();

        // Generic attribute 1 shipped in a draw: its pointer into the gone
        // request is answered as "set", not as where it lay.
        RawRequest attribute = client.glx(glxRender);
        attribute.u32(client.tag).u16(4 + 16 + 20 + 24).u16(300).u32(points).u32(0).u32(3).u32(1);
        attribute.u32(glFloat).u32(2).u32(0).u32(1).u32(0);
        for (int i = 0; i < 6; i++)
            attribute.u32(0);
        ASSERT_TRUE(client.send(attribute.done()));
        Bytes pointer = client.ask(client.glx(glxVendorPrivateWithReply)
                                       .u32(90041)
                                       .u32(client.tag)
                                       .u32(1)
                                       .u32(attribArrayPointer)
                                       .done());
        ASSERT_EQ(pointer.size(), 32u) << run->log();
        EXPECT_EQ(wireGet32(pointer, 8, client.msb), 1u);
        EXPECT_EQ(wireGet32(pointer, 16, client.msb), 1u);

        // A range mapped at an offset: the map and the pointer asked after
        // it answer the range's bytes, none behind it.
        Bytes data;
        for (int i = 0; i < 64; i++)
            data.push_back(uint8_t(i * 3 + 1));
        ASSERT_TRUE(client.send(client.glx(glxVendorPrivate)
                                    .u32(90055)
                                    .u32(client.tag)
                                    .u32(arrayBuffer)
                                    .u32(5)
                                    .done()));
        ASSERT_TRUE(client.send(client.glx(glxVendorPrivate)
                                    .u32(90056)
                                    .u32(client.tag)
                                    .u32(arrayBuffer)
                                    .u32(64)
                                    .u32(staticDraw)
                                    .u32(1)
                                    .raw(data)
                                    .done()));
        const Bytes range(data.begin() + 40, data.begin() + 56);
        Bytes mapped = client.ask(client.glx(glxVendorPrivateWithReply)
                                      .u32(90078)
                                      .u32(client.tag)
                                      .u32(arrayBuffer)
                                      .u32(40)
                                      .u32(16)
                                      .u32(mapReadBit)
                                      .done());
        EXPECT_EQ(replyData(client, mapped), range) << run->log();
        Bytes asked = client.ask(client.glx(glxVendorPrivateWithReply)
                                     .u32(90061)
                                     .u32(client.tag)
                                     .u32(arrayBuffer)
                                     .u32(bufferMapPointer)
                                     .done());
        EXPECT_EQ(replyData(client, asked), range) << run->log();
        Bytes unmapped = client.ask(client.glx(glxVendorPrivateWithReply)
                                        .u32(90065)
                                        .u32(client.tag)
                                        .u32(arrayBuffer)
                                        .done());
        EXPECT_EQ(unmapped.size(), 32u);
        bystanderServed(msb);
    }
    EXPECT_EQ(run->log().find("EXITED"), std::string::npos) << run->log();
}

} // namespace
