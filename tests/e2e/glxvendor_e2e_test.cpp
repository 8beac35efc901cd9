// e2e/glxvendor_e2e_test.cpp - the program's private vendor codes from raw
// clients of both byte orders. On a "glxVorn on" Head the library compiles
// and links a shader program, takes a vec4 uniform and a buffer object and
// gives them back, and the linked program draws a triangle whose pixels come
// back; the replies have the private layouts byte for byte; the head list of
// a window on a one-Head screen names it once; a code the library does not
// serve is refused under either request. With xtrace between the program and
// an Xvfb with indirect GLX, DeleteTexturesEXT reaches Xvfb as the GL single.
#include <gtest/gtest.h>

#include "e2e/glxtracer.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <X11/Xproto.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxRender = 1, glxCreateContext = 3, vendorPrivate = 16,
                  vendorPrivateWithReply = 17, glxFinish = 108, glxReadPixels = 111;
constexpr uint32_t glVertexShader = 0x8B31, glFragmentShader = 0x8B30, glCompileStatus = 0x8B81,
                   glLinkStatus = 0x8B82, glArrayBuffer = 0x8892, glStaticDraw = 0x88E4,
                   glReadOnly = 0x88B8, glRgba = 0x1908, glUnsignedByte = 0x1401;
constexpr uint32_t glBegin = 4, glEnd = 23, glVertex2fv = 66, glClear = 127, glClearColor = 130;
constexpr uint32_t glTriangles = 4, glColorBufferBit = 0x4000;
constexpr uint32_t glxUnsupportedPrivateRequest = 8;

const char vertexSource[] = "void main() { gl_Position = gl_Vertex; }";
const char fragmentSource[] = "uniform vec4 tint;\nvoid main() { gl_FragColor = tint; }";

uint32_t bits(float value)
{
    uint32_t word;
    memcpy(&word, &value, 4);
    return word;
}

// A raw client with a context bound to its mapped window through
// MakeCurrentReadSGI (65537).
struct VendorClient : RawGlx {
    explicit VendorClient(bool msbFirst) : RawGlx(msbFirst) {}
    uint32_t tag = 0;

    bool start(const std::string &display)
    {
        if (!openWithWindow(display) || !send(RawRequest(msb, X_MapWindow).u32(window).done()))
            return false;
        uint32_t context = setup.base | 1;
        if (!send(glx(glxCreateContext)
                      .u32(context)
                      .u32(visual)
                      .u32(0)
                      .u32(0)
                      .u8(0)
                      .u8(0)
                      .u16(0)
                      .done()))
            return false;
        Bytes bound = ask(
            vendor(vendorPrivateWithReply, 65537, 0).u32(window).u32(window).u32(context).done());
        if (bound.size() != 32 || bound[0] != 1)
            return false;
        tag = wireGet32(bound, 8, msb);
        return tag != 0;
    }
    bool send(const Bytes &request)
    {
        sequence++;
        return raw.send(request);
    }
    RawRequest vendor(uint8_t minor, uint32_t code, uint32_t withTag) const
    {
        return glx(minor).u32(code).u32(withTag);
    }
    RawRequest vendor(uint8_t minor, uint32_t code) const { return vendor(minor, code, tag); }
    // A command without a reply, and a round trip: true when no error came.
    bool settle(const Bytes &request)
    {
        return send(request) && ask(RawRequest(msb, X_GetInputFocus).done()).size() == 32;
    }
    // The one 32-bit value of a reply of one value (at offset 16).
    uint32_t value(const Bytes &request)
    {
        Bytes reply = ask(request);
        return reply.size() == 32 && reply[0] == 1 && wireGet32(reply, 12, msb) == 1
                   ? wireGet32(reply, 16, msb)
                   : 0xEEEEEEEE;
    }
    // The data of a values+result reply: n bytes after the head.
    Bytes data(const Bytes &request, uint32_t *n)
    {
        Bytes reply = ask(request);
        if (reply.size() < 32 || reply[0] != 1)
            return {0xEE};
        *n = wireGet32(reply, 12, msb);
        return Bytes(reply.begin() + 32, reply.end());
    }
    Bytes word(uint32_t value) const
    {
        RawRequest r(msb, 0);
        r.bytes.clear();
        return r.u32(value).bytes;
    }
};

// A reply as the client must read it: head words from offset 8, then data.
Bytes replyOf(const VendorClient &client, std::vector<uint32_t> words, const Bytes &data)
{
    RawRequest r(client.msb, 1);
    r.bytes.resize(2);
    r.u16(client.sequence & 0xFFFF).u32(uint32_t(data.size() / 4));
    for (uint32_t w : words)
        r.u32(w);
    while (r.bytes.size() < 32)
        r.bytes.push_back(0);
    r.raw(data);
    return r.bytes;
}

struct GlxVendorProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

TEST_F(GlxVendorProgram, AShaderProgramDrawsATriangleAndItsObjectsAnswer)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        VendorClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        const uint32_t vertex = 5, fragment = 6, program = 9;
        for (auto [shader, type, source] :
             {std::tuple{vertex, glVertexShader, vertexSource},
              std::tuple{fragment, glFragmentShader, fragmentSource}}) {
            ASSERT_TRUE(
                client.send(client.vendor(vendorPrivate, 90000).u32(shader).u32(type).done()));
            // The text in two strings, cut anywhere.
            uint32_t length = uint32_t(strlen(source)), first = length / 2;
            ASSERT_TRUE(client.send(client.vendor(vendorPrivate, 90001)
                                        .u32(shader)
                                        .u32(2)
                                        .u32(first)
                                        .u32(length - first)
                                        .raw(reinterpret_cast<const uint8_t *>(source), length)
                                        .done()));
            ASSERT_TRUE(client.send(client.vendor(vendorPrivate, 90002).u32(shader).done()));
        }
        ASSERT_TRUE(client.send(client.vendor(vendorPrivate, 90006).u32(program).done()));
        for (uint32_t shader : {vertex, fragment})
            ASSERT_TRUE(
                client.send(client.vendor(vendorPrivate, 90009).u32(program).u32(shader).done()));
        ASSERT_TRUE(client.send(client.vendor(vendorPrivate, 90004).u32(program).done()));
        ASSERT_TRUE(client.settle(client.vendor(vendorPrivate, 90010).u32(program).done()))
            << run->log();

        for (uint32_t shader : {vertex, fragment})
            EXPECT_EQ(client.value(client.vendor(vendorPrivateWithReply, 90003)
                                       .u32(shader)
                                       .u32(glCompileStatus)
                                       .done()),
                      1u)
                << run->log();
        EXPECT_EQ(
            client.value(
                client.vendor(vendorPrivateWithReply, 90007).u32(program).u32(glLinkStatus).done()),
            1u);
        Bytes isProgram =
            client.ask(client.vendor(vendorPrivateWithReply, 90042).u32(program).done());
        ASSERT_EQ(isProgram.size(), 32u);
        EXPECT_EQ(isProgram[16], 1) << "a name the client chose is a program";

        // GetShaderSource and GetShaderInfoLog in their layouts.
        Bytes text(vertexSource, vertexSource + strlen(vertexSource));
        text.resize((text.size() + 3) & ~size_t(3));
        Bytes got =
            client.ask(client.vendor(vendorPrivateWithReply, 90035).u32(vertex).u32(256).done());
        EXPECT_EQ(got, replyOf(client, {0, uint32_t(strlen(vertexSource))}, text));
        got = client.ask(client.vendor(vendorPrivateWithReply, 90015).u32(vertex).u32(256).done());
        ASSERT_GE(got.size(), 32u);
        uint32_t logLength = wireGet32(got, 8, client.msb);
        size_t logBytes = std::min<size_t>(logLength, got.size() - 32);
        Bytes log(got.begin() + 32, got.begin() + 32 + long(logBytes));
        log.resize((logLength + 3) & ~3u);
        EXPECT_EQ(got, replyOf(client, {logLength}, log));

        // The vec4 uniform, set and read back whole.
        Bytes located = client.ask(client.vendor(vendorPrivateWithReply, 90012)
                                       .u32(program)
                                       .u32(0)
                                       .raw(reinterpret_cast<const uint8_t *>("tint"), 5)
                                       .done());
        ASSERT_EQ(located.size(), 32u);
        uint32_t tint = wireGet32(located, 16, client.msb);
        ASSERT_NE(tint, 0xFFFFFFFFu) << "no uniform tint";
        const float colour[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        RawRequest set = client.vendor(vendorPrivate, 90047).u32(tint);
        for (float c : colour)
            set.u32(bits(c));
        ASSERT_TRUE(client.send(set.done()));
        uint32_t n = 0;
        Bytes values =
            client.data(client.vendor(vendorPrivateWithReply, 90036).u32(program).u32(tint).done(),
                        &n);
        ASSERT_EQ(n, 4u) << run->log();
        ASSERT_EQ(values.size(), 16u);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(wireGet32(values, 4 * size_t(i), client.msb), bits(colour[i])) << i;

        // A buffer generated, filled, mapped and read back.
        got = client.ask(client.vendor(vendorPrivateWithReply, 90059).u32(1).done());
        ASSERT_EQ(got.size(), 36u);
        uint32_t buffer = wireGet32(got, 32, client.msb);
        EXPECT_NE(buffer, 0u);
        EXPECT_EQ(got, replyOf(client, {0, 1}, client.word(buffer)));
        Bytes filling;
        for (int i = 0; i < 24; i++)
            filling.push_back(uint8_t(i * 11 + 3));
        ASSERT_TRUE(
            client.send(client.vendor(vendorPrivate, 90055).u32(glArrayBuffer).u32(buffer).done()));
        ASSERT_TRUE(client.send(client.vendor(vendorPrivate, 90056)
                                    .u32(glArrayBuffer)
                                    .u32(24)
                                    .u32(glStaticDraw)
                                    .u32(1)
                                    .raw(filling)
                                    .done()));
        Bytes mapped = client.data(
            client.vendor(vendorPrivateWithReply, 90064).u32(glArrayBuffer).u32(glReadOnly).done(),
            &n);
        EXPECT_EQ(n, 24u) << run->log();
        EXPECT_EQ(mapped, filling);
        Bytes unmapped =
            client.ask(client.vendor(vendorPrivateWithReply, 90065).u32(glArrayBuffer).done());
        ASSERT_EQ(unmapped.size(), 32u);
        EXPECT_EQ(unmapped[16], 1);
        Bytes part = client.data(
            client.vendor(vendorPrivateWithReply, 90062).u32(glArrayBuffer).u32(4).u32(6).done(),
            &n);
        EXPECT_EQ(n, 6u);
        EXPECT_EQ(Bytes(part.begin(), part.begin() + std::min<size_t>(6, part.size())),
                  Bytes(filling.begin() + 4, filling.begin() + 10));
        ASSERT_TRUE(
            client.send(client.vendor(vendorPrivate, 90055).u32(glArrayBuffer).u32(0).done()));

        // The program draws: a green triangle on black, over the window's
        // lower half; its top corners stay black.
        RawRequest render = client.glx(glxRender).u32(client.tag);
        render.u16(20).u16(glClearColor).u32(0).u32(0).u32(0).u32(bits(1));
        render.u16(8).u16(glClear).u32(glColorBufferBit);
        render.u16(8).u16(glBegin).u32(glTriangles);
        for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {0.0f, 1.0f}})
            render.u16(12).u16(glVertex2fv).u32(bits(x)).u32(bits(y));
        render.u16(4).u16(glEnd);
        ASSERT_TRUE(client.send(render.done()));
        ASSERT_EQ(client.ask(client.glx(glxFinish).u32(client.tag).done()).size(), 32u);
        auto pixel = [&](uint32_t x, uint32_t y) {
            Bytes read = client.ask(client.glx(glxReadPixels)
                                        .u32(client.tag)
                                        .u32(x)
                                        .u32(y)
                                        .u32(1)
                                        .u32(1)
                                        .u32(glRgba)
                                        .u32(glUnsignedByte)
                                        .u8(0)
                                        .u8(0)
                                        .u16(0)
                                        .done());
            return read.size() == 36 ? uint32_t(read[32]) << 16 | read[33] << 8 | read[34]
                                     : 0xEE000000;
        };
        EXPECT_EQ(pixel(32, 16), 0x00FF00u) << run->log();
        EXPECT_EQ(pixel(32, 40), 0x00FF00u);
        EXPECT_EQ(pixel(2, 61), 0x000000u);
        EXPECT_EQ(pixel(61, 61), 0x000000u);
    }
    EXPECT_EQ(run->count("GLXvorn: Unsupported"), 0u) << run->log();
}

TEST_F(GlxVendorProgram, HeadListsAndUnservedCodesAreAnswered)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        VendorClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        Bytes heads =
            client.ask(client.vendor(vendorPrivateWithReply, 2053, 0).u32(client.window).done());
        EXPECT_EQ(heads, replyOf(client, {1, client.window, 0, 0, 0, 0}, Bytes(44, 0)))
            << "n 1, the window, fifteen zero words";

        const struct {
            const char *name;
            uint8_t minor;
            uint32_t code;
        } cases[] = {
            {"an unknown code", vendorPrivate, 90080},
            {"an unknown code with reply", vendorPrivateWithReply, 90080},
            {"a query without reply", vendorPrivate, 90003},
            {"a command with reply", vendorPrivateWithReply, 90002},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // Sent as the request itself when it has a reply, else followed
            // by a round trip: either way the error is the one answer.
            Bytes request = client.vendor(c.minor, c.code).u32(5).u32(glCompileStatus).done();
            Bytes answer = c.minor == vendorPrivateWithReply
                               ? client.ask(request)
                               : (client.send(request), client.raw.receive(32));
            ASSERT_EQ(answer.size(), 32u) << run->log();
            EXPECT_EQ(answer[0], 0);
            EXPECT_EQ(answer[1], client.firstError + glxUnsupportedPrivateRequest);
            EXPECT_EQ(wireGet32(answer, 4, client.msb), c.code);
            EXPECT_EQ(wireGet16(answer, 8, client.msb), c.minor);
            EXPECT_EQ(wireGet16(answer, 2, client.msb), client.sequence & 0xFFFF);
        }
        // Still in step: a round trip after them is answered.
        EXPECT_EQ(client.ask(RawRequest(msb, X_GetInputFocus).done()).size(), 32u);
    }
}

// The texture-object code reaches a GLX 1.4 display as its own single.
TEST_F(GlxTraced, DeleteTexturesEXTReachesXvfbAsTheGlSingle)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MsbFirst" : "LsbFirst");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(clientSide->display)) << run->log();
        ASSERT_TRUE(client.send(
            client.glx(vendorPrivate).u32(12).u32(client.tag).u32(2).u32(5).u32(6).done()));
        Bytes finished = client.ask(client.glx(glxFinish).u32(client.tag).done());
        ASSERT_EQ(finished.size(), 32u) << run->log();
    }
    std::string display = displaySide->waitFor("Reply to glFinish", 2);
    std::string clients = clientSide->waitFor("Reply to glFinish", 2);
    size_t singles = 0;
    for (size_t at = display.find("glDeleteTextures"); at != std::string::npos;
         at = display.find("glDeleteTextures", at + 1))
        singles++;
    EXPECT_EQ(singles, 2u) << display.substr(display.size() > 4000 ? display.size() - 4000 : 0);
    EXPECT_EQ(display.find("glXVendorPrivate"), std::string::npos);
    EXPECT_NE(clients.find("glXVendorPrivate"), std::string::npos);
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

} // namespace
