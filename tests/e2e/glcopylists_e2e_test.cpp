// e2e/glcopylists_e2e_test.cpp - the objects of a share group in a
// snapshot, end to end, on a program whose Head renders GL itself ("glxVorn
// on"): a raw GL client compiles two display lists, fills a buffer object
// and attaches a texture level to a framebuffer, or makes glyph lists of two
// fonts with GLXUseXFont; the snapshot, synchronous and asynchronous, is
// replayed into a second program, where calling the lists draws the pixels
// the original draws, the buffer holds the same bytes and the framebuffer's
// attachment answers as the original's.
#include "e2e/glcopysuite.h"
#include "support/wirebytes.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace glcopysuite;

enum : uint32_t {
    glCompile = 0x1300,
    glQuads = 0x0007,
    glTriangles = 0x0004,
    glColorBufferBit = 0x4000,
    glRgba = 0x1908,
    glUnsignedByte = 0x1401,
    glArrayBuffer = 0x8892,
    glArrayBufferBinding = 0x8894,
    glStaticDraw = 0x88E4,
    glBufferUsage = 0x8765,
    glTexture2D = 0x0DE1,
    glFramebuffer = 0x8D40,
    glColorAttachment0 = 0x8CE0,
    glDepthAttachment = 0x8D00,
    glAttachmentType = 0x8CD0,
    glAttachmentName = 0x8CD1,
    glAttachmentLevel = 0x8CD2,
    glTexture = 0x1702,
};
enum : uint16_t {
    opCallList = 1,
    opColor3fv = 8,
    opRasterPos2fv = 34,
    opBindFramebuffer = 4319,
    opFramebufferTexture2D = 4322,
};
enum : uint8_t { singleNewList = 101, singleEndList = 102, singleGenTextures = 145 };
enum : uint32_t {
    vendorBindBuffer = 90055,
    vendorBufferData = 90056,
    vendorGetBufferParameteriv = 90060,
    vendorGetBufferSubData = 90062,
    vendorGenBuffers = 90059,
    vendorGenFramebuffers = 1426,
    vendorGetAttachmentParameteriv = 1428,
};
constexpr uint8_t coreOpenFont = 45, coreMapWindow = 8;

constexpr uint32_t quadList = 1, triangleList = 2;
// Glyph lists of the first font from 100, of the second from 200.
constexpr uint32_t firstFontBase = 100, secondFontBase = 200;
constexpr uint32_t firstFontGlyphs = 4, secondFontGlyphs = 2;

Parameters floats(std::initializer_list<float> values)
{
    Parameters p;
    for (float v : values)
        p.put(v);
    return p;
}

Bytes bufferFilling()
{
    Bytes filling;
    for (int i = 0; i < 40; i++)
        filling.push_back(uint8_t(i * 29 + 7));
    return filling;
}

struct Client : GlRenderClient {
    Client() : GlRenderClient(false) {}
    bool mapWindow() { return send(RawRequest(msb, coreMapWindow).u32(window).done()); }
    bool render(const Commands &commands)
    {
        return send(glx(minorRender).u32(tag).raw(commands.bytes).done());
    }
    RawRequest vendor(uint8_t minor, uint32_t code) const { return glx(minor).u32(code).u32(tag); }
    // The data of a reply after its 32-byte head, or {0xEE} for none.
    Bytes data(const Bytes &request)
    {
        Bytes reply = ask(request);
        if (reply.size() < 32 || reply[0] != 1)
            return {0xEE};
        return Bytes(reply.begin() + 32, reply.end());
    }
    // The one value of a reply: after the head when the reply has data (a
    // value with a result), else at offset 16.
    uint32_t value(const Bytes &request)
    {
        Bytes reply = ask(request);
        if (reply.size() < 32 || reply[0] != 1)
            return 0xEEEEEEEE;
        return reply.size() >= 36 ? wireGet32(reply, 32, msb) : wireGet32(reply, 16, msb);
    }
    uint32_t openFont(const std::string &name)
    {
        uint32_t font = setup.base | (0x200 + nextFont++);
        Bytes padded(name.begin(), name.end());
        padded.resize((padded.size() + 3) & ~size_t(3), 0);
        send(RawRequest(msb, coreOpenFont)
                 .u32(font)
                 .u16(uint32_t(name.size()))
                 .u16(0)
                 .raw(padded)
                 .done());
        return font;
    }
    uint32_t nextFont = 0;
};

// Lists, a buffer and a framebuffer with a texture attachment in the
// original's share group; its framebuffer binding left at the window.
// The names of the buffer, texture and framebuffer in *names.
void giveObjects(Client &c, uint32_t names[3])
{
    ASSERT_TRUE(c.send(c.glx(singleNewList).u32(c.tag).u32(quadList).u32(glCompile).done()));
    Commands quad;
    quad.command(opColor3fv, floats({1.0f, 0.5f, 0.0f}));
    quad.command(opBegin, Parameters().put(glQuads));
    for (auto [x, y] : {std::pair{-0.75f, -0.75f}, {0.0f, -0.75f}, {0.0f, 0.0f}, {-0.75f, 0.0f}})
        quad.command(opVertex2fv, floats({x, y}));
    quad.command(opEnd, {});
    ASSERT_TRUE(c.render(quad));
    ASSERT_TRUE(c.send(c.glx(singleEndList).u32(c.tag).done()));
    ASSERT_TRUE(c.send(c.glx(singleNewList).u32(c.tag).u32(triangleList).u32(glCompile).done()));
    Commands triangle;
    triangle.command(opColor3fv, floats({0.0f, 0.25f, 1.0f}));
    triangle.command(opBegin, Parameters().put(glTriangles));
    for (auto [x, y] : {std::pair{0.1f, 0.1f}, {0.9f, 0.2f}, {0.4f, 0.9f}})
        triangle.command(opVertex2fv, floats({x, y}));
    triangle.command(opEnd, {});
    ASSERT_TRUE(c.render(triangle));
    ASSERT_TRUE(c.send(c.glx(singleEndList).u32(c.tag).done()));

    Bytes generated = c.data(c.vendor(minorVendorPrivateWithReply, vendorGenBuffers).u32(1).done());
    ASSERT_EQ(generated.size(), 4u);
    names[0] = wireGet32(generated, 0, c.msb);
    Bytes filling = bufferFilling();
    ASSERT_TRUE(c.send(
        c.vendor(minorVendorPrivate, vendorBindBuffer).u32(glArrayBuffer).u32(names[0]).done()));
    ASSERT_TRUE(c.send(c.vendor(minorVendorPrivate, vendorBufferData)
                           .u32(glArrayBuffer)
                           .u32(uint32_t(filling.size()))
                           .u32(glStaticDraw)
                           .u32(1)
                           .raw(filling)
                           .done()));

    generated = c.data(c.glx(singleGenTextures).u32(c.tag).u32(1).done());
    ASSERT_EQ(generated.size(), 4u);
    names[1] = wireGet32(generated, 0, c.msb);
    Commands texture;
    texture.command(opBindTexture, Parameters().put(glTexture2D).put(names[1]));
    // Two levels without pixels: pixel store head, then the image's fields.
    for (uint32_t level : {0u, 1u})
        texture.command(opTexImage2D, Parameters()
                                          .put(uint32_t(0))
                                          .put(uint32_t(0))
                                          .put(uint32_t(0))
                                          .put(uint32_t(0))
                                          .put(uint32_t(4))
                                          .put(glTexture2D)
                                          .put(level)
                                          .put(glRgba)
                                          .put(16u >> level)
                                          .put(16u >> level)
                                          .put(uint32_t(0))
                                          .put(glRgba)
                                          .put(glUnsignedByte));
    ASSERT_TRUE(c.render(texture));
    generated = c.data(c.vendor(minorVendorPrivateWithReply, vendorGenFramebuffers).u32(1).done());
    ASSERT_EQ(generated.size(), 4u);
    names[2] = wireGet32(generated, 0, c.msb);
    Commands framebuffer;
    framebuffer.command(opBindFramebuffer, Parameters().put(glFramebuffer).put(names[2]));
    framebuffer.command(opFramebufferTexture2D, Parameters()
                                                    .put(glFramebuffer)
                                                    .put(glColorAttachment0)
                                                    .put(glTexture2D)
                                                    .put(names[1])
                                                    .put(uint32_t(1)));
    framebuffer.command(opBindFramebuffer, Parameters().put(glFramebuffer).put(uint32_t(0)));
    ASSERT_TRUE(c.render(framebuffer));
}

// The window's pixels after a clear to black and the given drawing.
Bytes drawn(Client &c, const Commands &drawing)
{
    Commands clear;
    clear.command(opClearColor, floats({0, 0, 0, 1}));
    clear.command(opClear, Parameters().put(glColorBufferBit));
    c.render(clear);
    c.render(drawing);
    c.ask(c.glx(singleFinish).u32(c.tag).done());
    return c.data(c.glx(singleReadPixels)
                      .u32(c.tag)
                      .u32(0)
                      .u32(0)
                      .u32(64)
                      .u32(64)
                      .u32(glRgba)
                      .u32(glUnsignedByte)
                      .u8(0)
                      .u8(0)
                      .u16(0)
                      .done());
}

struct Drawing {
    const char *name;
    Commands commands;
};

std::vector<Drawing> drawings()
{
    std::vector<Drawing> out(2);
    out[0].name = "the quad's list";
    out[0].commands.command(opCallList, Parameters().put(quadList));
    out[1].name = "both lists";
    out[1].commands.command(opCallList, Parameters().put(quadList));
    out[1].commands.command(opCallList, Parameters().put(triangleList));
    return out;
}

// What the objects answer: the array buffer binding, the buffer's usage
// and bytes, the framebuffer's attachments.
std::vector<std::string> objectAnswers(Client &c, const uint32_t names[3])
{
    std::vector<std::string> out;
    out.push_back("array buffer binding " +
                  std::to_string(c.value(
                      c.glx(singleGetIntegerv).u32(c.tag).u32(glArrayBufferBinding).done())));
    c.send(c.vendor(minorVendorPrivate, vendorBindBuffer).u32(glArrayBuffer).u32(names[0]).done());
    out.push_back("usage " + std::to_string(c.value(
                                 c.vendor(minorVendorPrivateWithReply, vendorGetBufferParameteriv)
                                     .u32(glArrayBuffer)
                                     .u32(glBufferUsage)
                                     .done())));
    Bytes bytes = c.data(c.vendor(minorVendorPrivateWithReply, vendorGetBufferSubData)
                             .u32(glArrayBuffer)
                             .u32(0)
                             .u32(uint32_t(bufferFilling().size()))
                             .done());
    std::string text = "bytes";
    for (uint8_t b : bytes)
        text += " " + std::to_string(b);
    out.push_back(text);
    Commands bind;
    bind.command(opBindFramebuffer, Parameters().put(glFramebuffer).put(names[2]));
    c.render(bind);
    for (auto [attachment, pname] : {std::pair{glColorAttachment0, glAttachmentType},
                                     {glColorAttachment0, glAttachmentName},
                                     {glColorAttachment0, glAttachmentLevel},
                                     {glDepthAttachment, glAttachmentType}})
        out.push_back("attachment " + std::to_string(attachment) + " " + std::to_string(pname) +
                      " " +
                      std::to_string(c.value(
                          c.vendor(minorVendorPrivateWithReply, vendorGetAttachmentParameteriv)
                              .u32(glFramebuffer)
                              .u32(attachment)
                              .u32(pname)
                              .done())));
    Commands unbind;
    unbind.command(opBindFramebuffer, Parameters().put(glFramebuffer).put(uint32_t(0)));
    c.render(unbind);
    return out;
}

struct GlCopyListsE2e : GlCopySuite, ::testing::WithParamInterface<bool> {
    void SetUp() override { startOriginal(true); }
};

TEST_P(GlCopyListsE2e, ReplayedListsDrawTheSamePixelsAndObjectsAnswerAlike)
{
    Client original;
    ASSERT_TRUE(original.start(proxy)) << run->log();
    ASSERT_TRUE(original.mapWindow());
    uint32_t names[3] = {};
    ASSERT_NO_FATAL_FAILURE(giveObjects(original, names));
    RecordStream stream = takeSnapshot(GetParam());
    ASSERT_FALSE(HasFailure()) << run->log();

    std::vector<Bytes> expected;
    for (const Drawing &d : drawings()) {
        expected.push_back(drawn(original, d.commands));
        ASSERT_EQ(expected.back().size(), 64u * 64u * 4u) << d.name << run->log();
        // Black is the clear colour: the list drew when anything else is
        // there.
        Bytes black = drawn(original, Commands());
        EXPECT_NE(expected.back(), black) << d.name << ": the list draws nothing";
    }
    std::vector<std::string> answers = objectAnswers(original, names);
    EXPECT_EQ(answers[0], "array buffer binding " + std::to_string(names[0]));
    EXPECT_EQ(answers[4], "attachment " + std::to_string(glColorAttachment0) + " " +
                              std::to_string(glAttachmentName) + " " + std::to_string(names[1]));

    Client replayed;
    ASSERT_NO_FATAL_FAILURE(replayInto(stream, original, &replayed));
    ASSERT_TRUE(replayed.mapWindow());
    size_t i = 0;
    for (const Drawing &d : drawings())
        EXPECT_TRUE(drawn(replayed, d.commands) == expected[i++]) << d.name << run->log();
    EXPECT_EQ(objectAnswers(replayed, names), answers) << replayRun->log();
    EXPECT_NE(run->log().find("Copying 2 GL display lists ..."), std::string::npos) << run->log();
}

// Glyphs of two fonts at a raster position, drawn by the lists GLXUseXFont
// made: the copy opens each font on the reader's side under an id of its
// own, so the replayed lists draw the same glyphs.
TEST_P(GlCopyListsE2e, ReplayedGlyphListsOfTwoFontsDrawTheSamePixels)
{
    Client original;
    ASSERT_TRUE(original.start(proxy)) << run->log();
    ASSERT_TRUE(original.mapWindow());
    uint32_t fixed = original.openFont("fixed"), cursor = original.openFont("cursor");
    ASSERT_TRUE(original.send(original.glx(minorUseXFont)
                                  .u32(original.tag)
                                  .u32(fixed)
                                  .u32('A')
                                  .u32(firstFontGlyphs)
                                  .u32(firstFontBase)
                                  .done()));
    ASSERT_TRUE(original.send(original.glx(minorUseXFont)
                                  .u32(original.tag)
                                  .u32(cursor)
                                  .u32(4)
                                  .u32(secondFontGlyphs)
                                  .u32(secondFontBase)
                                  .done()));
    RecordStream stream = takeSnapshot(GetParam());
    ASSERT_FALSE(HasFailure()) << run->log();

    struct Glyphs {
        const char *name;
        uint32_t base, count;
    } runs[] = {{"first font", firstFontBase, firstFontGlyphs},
                {"second font", secondFontBase, secondFontGlyphs}};
    auto drawing = [](const Glyphs &glyphs) {
        Commands c;
        c.command(opColor3fv, floats({1, 1, 1}));
        c.command(opRasterPos2fv, floats({-0.9f, -0.2f}));
        for (uint32_t i = 0; i < glyphs.count; i++)
            c.command(opCallList, Parameters().put(glyphs.base + i));
        return c;
    };
    std::vector<Bytes> expected;
    Bytes black = drawn(original, Commands());
    for (const Glyphs &glyphs : runs) {
        expected.push_back(drawn(original, drawing(glyphs)));
        ASSERT_EQ(expected.back().size(), 64u * 64u * 4u) << glyphs.name << run->log();
        EXPECT_NE(expected.back(), black) << glyphs.name << ": the lists draw nothing";
    }

    Client replayed;
    ASSERT_NO_FATAL_FAILURE(replayInto(stream, original, &replayed));
    ASSERT_TRUE(replayed.mapWindow());
    for (size_t i = 0; i < 2; i++)
        EXPECT_TRUE(drawn(replayed, drawing(runs[i])) == expected[i])
            << runs[i].name << replayRun->log();
    EXPECT_NE(run->log().find("Copying 6 GL display lists ..."), std::string::npos) << run->log();
}

INSTANTIATE_TEST_SUITE_P(Snapshot, GlCopyListsE2e, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Asynchronous" : "Synchronous");
                         });

} // namespace
