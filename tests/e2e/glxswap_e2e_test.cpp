// e2e/glxswap_e2e_test.cpp - raw GL clients of both byte orders draw one
// scene (display lists called by glCallList and by glCallLists, a texture
// uploaded by GLXRenderLarge, immediate mode in 16-, 32- and 64-bit values,
// an interleaved glDrawArrays): on a Head that renders through the program's
// own GL library both read back the same pixels, and in front of an Xvfb with
// indirect GLX the display receives the same GL requests from both. A command
// whose counts pass its end is left out, and the rest of its request drawn.
#include <gtest/gtest.h>

#include "e2e/glxtracer.h"
#include "e2e/programfixture.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

uint32_t floatBits(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Render commands in a client's byte order.
struct Commands {
    explicit Commands(bool msb) : request(msb, 0) { request.bytes.clear(); }
    // A command of the given body length in bytes; the body follows.
    Commands &head(uint32_t opcode, uint32_t bodyBytes)
    {
        request.u16(4 + bodyBytes).u16(opcode);
        return *this;
    }
    Commands &add(uint32_t opcode, const std::vector<uint32_t> &words = {})
    {
        head(opcode, uint32_t(4 * words.size()));
        for (uint32_t word : words)
            request.u32(word);
        return *this;
    }
    Commands &floats(uint32_t opcode, const std::vector<float> &values)
    {
        head(opcode, uint32_t(4 * values.size()));
        for (float value : values)
            request.u32(floatBits(value));
        return *this;
    }
    Commands &doubles(uint32_t opcode, const std::vector<double> &values)
    {
        head(opcode, uint32_t(8 * values.size()));
        for (double value : values) {
            uint64_t bits;
            memcpy(&bits, &value, sizeof bits);
            uint32_t high = uint32_t(bits >> 32), low = uint32_t(bits);
            request.u32(request.msb ? high : low).u32(request.msb ? low : high);
        }
        return *this;
    }
    // Two 16-bit values: a command of 8 bytes.
    Commands &shorts(uint32_t opcode, int16_t a, int16_t b)
    {
        head(opcode, 4).request.u16(uint16_t(a)).u16(uint16_t(b));
        return *this;
    }
    RawRequest request;
};

constexpr uint32_t glCallList = 1, glCallLists = 2, glBegin = 4, glColor3dv = 7, glColor3f = 8,
                   glEnd = 23, glTexCoord2fv = 54, glVertex2d = 65, glVertex2f = 66,
                   glVertex2s = 68, glVertex3fv = 70, glTexParameteri = 107, glDrawBuffer = 126,
                   glClear = 127, glClearColor = 130, glDisable = 138, glEnable = 139,
                   glDrawArrays = 193;
constexpr uint32_t glNewList = 101, glEndList = 102, glFinish = 108; // single requests
constexpr uint32_t glTriangles = 4, glQuads = 7, glFront = 0x404, glColorBufferBit = 0x4000,
                   glTexture2D = 0x0DE1, glCompile = 0x1300, glUnsignedShort = 0x1403,
                   glUnsignedByte = 0x1401, glFloat = 0x1406, glVertexArray = 0x8074,
                   glColorArray = 0x8076, glMinFilter = 0x2801, glMagFilter = 0x2800,
                   glNearest = 0x2600;

struct SceneClient : GlRenderClient {
    explicit SceneClient(bool msbFirst) : GlRenderClient(msbFirst) {}
    bool render(const Commands &commands)
    {
        return send(glx(X_GLXRender).u32(tag).raw(commands.request.bytes).done());
    }
    bool single(uint32_t minor, const std::vector<uint32_t> &words)
    {
        RawRequest request = glx(uint8_t(minor)).u32(tag);
        for (uint32_t word : words)
            request.u32(word);
        return send(request.done());
    }
    // The window's pixels as GetImage gives them (ZPixmap, all planes);
    // empty when no image came.
    Bytes image()
    {
        Bytes reply = ask(RawRequest(msb, X_GetImage, 2)
                              .u32(window)
                              .u16(0)
                              .u16(0)
                              .u16(64)
                              .u16(64)
                              .u32(0xFFFFFFFF)
                              .done());
        if (reply.size() <= 32 || reply[0] != 1)
            return {};
        return Bytes(reply.begin() + 32, reply.end());
    }

    // The scene, ended by glFinish (answered: everything before it is done).
    bool drawScene()
    {
        // Mapped before anything is drawn: a direct Head draws through
        // another connection than the one that maps.
        Bytes focus;
        if (!send(RawRequest(msb, X_MapWindow).u32(window).done()) ||
            (focus = ask(RawRequest(msb, X_GetInputFocus).done())).size() != 32 || focus[0] != 1)
            return false;
        Commands clear(msb);
        clear.add(glDrawBuffer, {glFront})
            .floats(glClearColor, {0.1f, 0.2f, 0.3f, 1})
            .add(glClear, {glColorBufferBit});
        if (!render(clear) || !single(glNewList, {1, glCompile}))
            return false;
        // The list: a triangle of 16-bit vertices in a 64-bit colour (not
        // all of whose bytes read the same either way round).
        Commands list(msb);
        list.doubles(glColor3dv, {0.25, 0.5, 1.0})
            .add(glBegin, {glTriangles})
            .shorts(glVertex2s, -1, -1)
            .shorts(glVertex2s, 0, -1)
            .shorts(glVertex2s, -1, 1)
            .add(glEnd);
        if (!render(list) || !single(glEndList, {}) || !single(glNewList, {2, glCompile}))
            return false;
        // A second list, over the texture, for glCallList.
        Commands second(msb);
        second.floats(glColor3f, {1, 1, 0})
            .add(glBegin, {glTriangles})
            .floats(glVertex2f, {0, 0})
            .floats(glVertex2f, {0.5f, 0})
            .floats(glVertex2f, {0, 0.5f})
            .add(glEnd);
        if (!render(second) || !single(glEndList, {}))
            return false;
        // The texture, one GLXRenderLarge piece, on the upper right quarter.
        Bytes texture = texImage(*this);
        if (!send(glx(X_GLXRenderLarge)
                      .u32(tag)
                      .u16(1)
                      .u16(1)
                      .u32(uint32_t(texture.size()))
                      .raw(texture)
                      .done()))
            return false;
        Commands textured(msb);
        textured.add(glTexParameteri, {glTexture2D, glMinFilter, glNearest})
            .add(glTexParameteri, {glTexture2D, glMagFilter, glNearest})
            .add(glEnable, {glTexture2D})
            .floats(glColor3f, {1, 1, 1})
            .add(glBegin, {glQuads});
        const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (const auto &corner : corners)
            textured.floats(glTexCoord2fv, {corner[0], corner[1]})
                .floats(glVertex2f, {corner[0], corner[1]});
        textured.add(glEnd).add(glDisable, {glTexture2D});
        // Immediate mode in 32- and 64-bit vertices, the lists (the first by
        // glCallLists of 16-bit names), and interleaved arrays of float
        // vertices and byte colours.
        textured.floats(glColor3f, {0, 1, 0.5f})
            .add(glBegin, {glTriangles})
            .floats(glVertex3fv, {0, -1, 0})
            .doubles(glVertex2d, {1, -1})
            .floats(glVertex2f, {1, -0.25f})
            .add(glEnd)
            .add(glCallList, {2});
        textured.head(glCallLists, 12).request.u32(1).u32(glUnsignedShort).u16(1).u16(0);
        const float vertices[3][2] = {{-1, 0.1f}, {-0.1f, 0.1f}, {-1, 1}};
        const uint8_t colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {255, 255, 0, 255}};
        textured.head(glDrawArrays, 12 + 2 * 12 + 3 * 12)
            .request.u32(3)
            .u32(2)
            .u32(glTriangles)
            .u32(glFloat)
            .u32(2)
            .u32(glVertexArray)
            .u32(glUnsignedByte)
            .u32(4)
            .u32(glColorArray);
        for (int v = 0; v < 3; v++)
            textured.request.u32(floatBits(vertices[v][0]))
                .u32(floatBits(vertices[v][1]))
                .raw(colours[v], 4);
        if (!render(textured))
            return false;
        Bytes finished = ask(glx(glFinish).u32(tag).done());
        return finished.size() >= 32 && finished[0] == 1;
    }
};

size_t distinctPixels(const Bytes &image)
{
    std::set<uint32_t> pixels;
    for (size_t at = 0; at + 4 <= image.size(); at += 4) {
        uint32_t pixel;
        memcpy(&pixel, &image[at], 4);
        pixels.insert(pixel & 0xFFFFFF);
    }
    return pixels.size();
}

struct GlxSwapDirect : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

TEST_F(GlxSwapDirect, ClientsOfBothOrdersDrawTheSamePixels)
{
    Bytes images[2];
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        SceneClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        ASSERT_TRUE(client.drawScene()) << run->log();
        images[msb] = client.image();
        ASSERT_EQ(images[msb].size(), 64u * 64u * 4u) << run->log();
    }
    // Background, lists, texels, the flat green, the shaded arrays: many.
    EXPECT_GT(distinctPixels(images[0]), 20u);
    EXPECT_TRUE(images[1] == images[0]);
    EXPECT_EQ(run->log().find("GLX: "), std::string::npos) << run->log();
    EXPECT_EQ(run->log().find("Unsupported"), std::string::npos) << run->log();
}

// A command whose counts claim more than it holds is neither converted nor
// executed; the commands around it in the same request are.
TEST_F(GlxSwapDirect, ACommandCountingPastItsEndIsLeftOutAndTheRestDrawn)
{
    SceneClient client(true);
    ASSERT_TRUE(client.start(proxy)) << run->log();
    Bytes focus;
    ASSERT_TRUE(client.send(RawRequest(true, X_MapWindow).u32(client.window).done()));
    focus = client.ask(RawRequest(true, X_GetInputFocus).done());
    ASSERT_EQ(focus.size(), 32u);
    Commands commands(true);
    commands.add(glDrawBuffer, {glFront}).floats(glClearColor, {1, 0, 0, 1});
    // glCallLists of 2^20 16-bit names, one of them here.
    commands.head(glCallLists, 12).request.u32(0x100000).u32(glUnsignedShort).u16(1).u16(0);
    commands.floats(glClearColor, {0, 0, 1, 1}).add(glClear, {glColorBufferBit});
    ASSERT_TRUE(client.render(commands));
    Bytes finished = client.ask(client.glx(glFinish).u32(client.tag).done());
    ASSERT_EQ(finished.size(), 32u) << run->log();
    Bytes image = client.image();
    ASSERT_EQ(image.size(), 64u * 64u * 4u) << run->log();
    uint32_t pixel = wireGet32(image.data(), client.setup.imageMsb);
    EXPECT_EQ(pixel & 0xFFFFFF, 0x0000FFu);
    EXPECT_TRUE(run->waitFor("GLX: The counts of render command #2 (12 bytes) pass its end"))
        << run->log();
    // It reached the executor as a command it has none of, not as glCallLists.
    EXPECT_TRUE(run->waitFor("GLXvorn: Unsupported render command #0 by")) << run->log();
    EXPECT_EQ(run->log().find("command #2 ("), run->log().rfind("command #2 (")) << run->log();
}

// Each link's GL requests as the display-side trace shows them, less the
// link and sequence numbers and the lines that name the client's own ids.
std::map<std::string, std::vector<std::string>> glRequestsByLink(const std::string &trace)
{
    std::map<std::string, std::vector<std::string>> links;
    std::istringstream lines(trace);
    for (std::string text; std::getline(lines, text);) {
        size_t request = text.find(":<:");
        size_t body = text.find("): gl");
        if (request == std::string::npos || body == std::string::npos || request > 8 ||
            text.find("glXCreateContext") != std::string::npos ||
            text.find("glXMakeCurrent drawable") != std::string::npos)
            continue;
        links[text.substr(0, request)].push_back(text.substr(body));
    }
    return links;
}

TEST_F(GlxTraced, ClientsOfBothOrdersSendTheDisplayTheSameGlRequests)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        SceneClient client(msb);
        ASSERT_TRUE(client.start(":" + std::to_string(run->number()))) << run->log();
        ASSERT_TRUE(client.drawScene()) << run->log();
    }
    std::string trace = displaySide->waitFor("Reply to glFinish", 2);
    std::vector<std::vector<std::string>> drawn;
    for (const auto &[link, requests] : glRequestsByLink(trace)) {
        for (const std::string &text : requests) {
            if (text.find("glXRenderLarge") != std::string::npos) {
                drawn.push_back(requests);
                break;
            }
        }
    }
    ASSERT_EQ(drawn.size(), 2u) << trace.substr(trace.size() > 6000 ? trace.size() - 6000 : 0);
    EXPECT_EQ(drawn[1], drawn[0]);
    // Four glXRender, the lists' four singles, the texture in two pieces,
    // glFinish.
    EXPECT_GE(drawn[0].size(), 11u);
    EXPECT_EQ(run->log().find("GLX: "), std::string::npos) << run->log();
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

} // namespace
