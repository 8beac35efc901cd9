// e2e/glxdirectlimits_e2e_test.cpp - two raw GLX clients on a Head that
// renders GL inside the program ("glxVorn on" with a small memoryLimit and
// beginTimeout): a binding reads from its own read drawable; one client
// cannot take the other's current context nor its select block; a count
// that would keep the library busy for everyone is refused at once; memory
// past the limit, uploaded, copied or made by a display list's calls, is
// refused with the GL error, and so
// are names past it or past the top of the name space; a client that stays
// inside glBegin is cut off and the other one, whose context shares its
// objects, served.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxMakeCurrent = 5, glxMakeContextCurrent = 26, glxNewList = 101,
                  glxEndList = 102, glxDeleteLists = 103, glxGenLists = 104, glxSelectBuffer = 106,
                  glxRenderMode = 107, glxGetError = 115, glxGetTexLevelParameteriv = 139;
constexpr uint8_t glxVendorPrivateWithReply = 17, glxGenTextures = 145, glxGenBuffers = 187,
                  glxDeleteTextures = 144;
constexpr uint8_t badAccess = 10;
constexpr uint32_t glSelect = 0x1C02, glRender = 0x1C00, glOutOfMemory = 0x0505,
                   glTexture2D = 0x0DE1, glTextureWidth = 0x1000;


struct Client : GlRenderClient {
    explicit Client(bool msbFirst) : GlRenderClient(msbFirst) {}
    uint32_t context() const { return setup.base | 1; }

    uint32_t error() { return result(ask(glx(glxGetError).u32(tag).done())); }
    uint32_t result(const Bytes &reply) const
    {
        return reply.size() >= 32 && reply[0] == 1 ? wireGet32(reply, 8, msb) : 0xEEEEEEEE;
    }
    // glTexImage2D of level without pixels: the library is asked to hold
    // the image all the same.
    bool texImage(uint32_t level, uint32_t internalFormat, uint32_t side, uint32_t type)
    {
        return render(
            {{110,
              {0, 0, 0, 0, 4, glTexture2D, level, internalFormat, side, side, 0, 0x1908, type}}});
    }
    uint32_t width(uint32_t level)
    {
        Bytes reply = ask(glx(glxGetTexLevelParameteriv)
                              .u32(tag)
                              .u32(glTexture2D)
                              .u32(level)
                              .u32(glTextureWidth)
                              .done());
        return reply.size() >= 32 && reply[0] == 1 ? wireGet32(reply, 16, msb) : 0xEEEEEEEE;
    }
};

// A round trip of the client, timed: true when answered within ms.
bool servedWithin(RawGlx &client, int ms)
{
    client.sequence++;
    if (!client.raw.send(RawRequest(client.msb, X_GetInputFocus).done()))
        return false;
    Bytes reply = client.raw.receive(32, ms);
    return reply.size() == 32 && reply[0] == 1;
}

// Resident memory of the process in KB.
long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

struct GlxDirectLimits : ProgramFixture {
    void SetUp() override
    {
        start(XvfbOptions(), {"glxVorn", "on", "memoryLimit", "1M", "beginTimeout", "1"});
    }
};

// A binding reads from its own read drawable: not from the one it draws
// into, nor from the read drawable of an earlier binding of the same
// context and draw drawable.
TEST_F(GlxDirectLimits, PixelsAreReadFromTheBindingsReadDrawable)
{
    Client a(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    uint32_t left = a.setup.base | 0x200, right = a.setup.base | 0x201;
    for (uint32_t window : {left, right}) {
        ASSERT_TRUE(a.send(RawRequest(true, X_CreateWindow, 0)
                               .u32(window)
                               .u32(a.setup.root)
                               .u16(window == left ? 0 : 100)
                               .u16(0)
                               .u16(64)
                               .u16(64)
                               .u16(0)
                               .u16(1)
                               .u32(0)
                               .u32(0)
                               .done()));
        ASSERT_TRUE(a.send(RawRequest(true, X_MapWindow).u32(window).done()));
    }
    auto bind = [&](uint32_t draw, uint32_t read) {
        a.tag = a.result(a.ask(
            a.glx(glxMakeContextCurrent).u32(a.tag).u32(draw).u32(read).u32(a.context()).done()));
        return a.tag != 0xEEEEEEEE;
    };
    auto clear = [&](float red, float blue) {
        return a.render({{130, {glFloatWord(red), 0, glFloatWord(blue), glFloatWord(1)}},
                         {127, {0x4000}}}) &&
               a.ask(a.glx(X_GLsop_Finish).u32(a.tag).done()).size() == 32;
    };
    auto readRed = [&]() {
        Bytes pixel = a.ask(a.glx(X_GLsop_ReadPixels)
                                .u32(a.tag)
                                .u32(0)
                                .u32(0)
                                .u32(1)
                                .u32(1)
                                .u32(0x1908)
                                .u32(0x1401)
                                .u8(0)
                                .u8(0)
                                .u16(0)
                                .done());
        return pixel.size() >= 36 ? int(pixel[32]) : -1;
    };
    ASSERT_TRUE(bind(right, right) && clear(0, 1)); // blue on the right
    ASSERT_TRUE(bind(left, left) && clear(1, 0));   // red on the left
    struct Case {
        uint32_t read;
        int red;
    };
    for (const Case &each : {Case{right, 0}, Case{left, 255}, Case{right, 0}}) {
        ASSERT_TRUE(bind(left, each.read)) << run->log();
        EXPECT_EQ(readRed(), each.red) << (each.read == left ? "left" : "right");
    }
}

// A window's buffers are charged by the size the window has when a context
// is first bound to it, a resize before included: one past the limit is
// refused with BadAlloc and the client's binding stays, the others bind.
TEST_F(GlxDirectLimits, AWindowIsChargedBySizeItHasAtTheBinding)
{
    Client a(false);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    struct Case {
        const char *what;
        uint16_t made, resized; // sides; 0: not resized
        bool bound;
    };
    // Beside the 64x64 window's 48 KB: 300x300 makes 1.03 MB.
    const Case cases[] = {
        {"a small window", 64, 0, true},
        {"a window past the limit", 300, 0, false},
        {"a small window grown past it", 64, 300, false},
        {"a large window shrunk", 300, 32, true},
    };
    uint32_t window = a.setup.base | 0x300;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        window++;
        ASSERT_TRUE(a.send(RawRequest(false, X_CreateWindow, 0)
                               .u32(window)
                               .u32(a.setup.root)
                               .u16(0)
                               .u16(0)
                               .u16(each.made)
                               .u16(each.made)
                               .u16(0)
                               .u16(1)
                               .u32(0)
                               .u32(0)
                               .done()));
        if (each.resized) {
            ASSERT_TRUE(a.send(RawRequest(false, X_ConfigureWindow)
                                   .u32(window)
                                   .u16(0x4 | 0x8) // width, height
                                   .u16(0)
                                   .u32(each.resized)
                                   .u32(each.resized)
                                   .done()));
        }
        Bytes answer = a.ask(a.glx(glxMakeCurrent).u32(window).u32(a.context()).u32(a.tag).done());
        ASSERT_GE(answer.size(), 32u) << run->log();
        if (each.bound) {
            EXPECT_EQ(answer[0], 1) << run->log();
            a.tag = a.result(answer);
        } else {
            EXPECT_EQ(answer[0], 0) << run->log();
            EXPECT_EQ(answer[1], BadAlloc);
        }
    }
    // The last window, bound, grows past the limit and back: the library
    // gives it buffers of each size, and the client's drawing is refused
    // while they pass its limit.
    for (uint16_t side : {300, 32}) {
        SCOPED_TRACE(side);
        ASSERT_TRUE(a.send(RawRequest(false, X_ConfigureWindow)
                               .u32(window)
                               .u16(0x4 | 0x8) // width, height
                               .u16(0)
                               .u32(side)
                               .u32(side)
                               .done()));
        ASSERT_TRUE(a.render({{X_GLrop_Begin, {0 /* GL_POINTS */}},
                              {X_GLrop_Vertex2fv, {0, 0}},
                              {X_GLrop_End, {}}}));
        EXPECT_EQ(a.error(), side == 300 ? glOutOfMemory : 0u) << run->log();
    }
    EXPECT_TRUE(servedWithin(a, 20000)) << run->log();
}

TEST_F(GlxDirectLimits, AnotherClientTakesNeitherTheCurrentContextNorItsSelectBlock)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        Client a(msb), b(!msb);
        ASSERT_TRUE(a.start(proxy)) << run->log();
        ASSERT_TRUE(b.start(proxy)) << run->log();
        ASSERT_TRUE(a.send(a.glx(glxSelectBuffer).u32(a.tag).u32(64).done()));
        ASSERT_EQ(a.result(a.ask(a.glx(glxRenderMode).u32(a.tag).u32(glSelect).done())), 0u);

        // A's context is current to A: the display's answer is BadAccess.
        const Bytes refusals[] = {
            b.ask(b.glx(glxMakeCurrent).u32(b.window).u32(a.context()).u32(0).done()),
            b.ask(b.glx(glxMakeContextCurrent)
                      .u32(0)
                      .u32(b.window)
                      .u32(b.window)
                      .u32(a.context())
                      .done()),
        };
        for (const Bytes &refusal : refusals) {
            ASSERT_EQ(refusal.size(), 32u);
            EXPECT_EQ(refusal[0], 0);
            EXPECT_EQ(refusal[1], badAccess);
        }
        // B's own blocks go and come without touching A's.
        ASSERT_TRUE(b.send(b.glx(glxSelectBuffer).u32(b.tag).u32(4).done()));
        ASSERT_TRUE(b.send(b.glx(glxSelectBuffer).u32(b.tag).u32(8).done()));
        ASSERT_TRUE(servedWithin(b, 20000));

        ASSERT_TRUE(a.render(
            {{121, {}},
             {125, {7}},
             {46,
              {glFloatWord(-0.5f), glFloatWord(-0.5f), glFloatWord(0.5f), glFloatWord(0.5f)}}}));
        Bytes left = a.ask(a.glx(glxRenderMode).u32(a.tag).u32(glRender).done());
        ASSERT_GE(left.size(), 32u) << run->log();
        ASSERT_EQ(left[0], 1);
        EXPECT_EQ(wireGet32(left, 8, a.msb), 1u) << "one hit";
        ASSERT_EQ(wireGet32(left, 12, a.msb), 4u) << "the hit record's words, no more";
        ASSERT_EQ(left.size(), 32u + 16);
        EXPECT_EQ(wireGet32(left, 32, a.msb), 1u);
        EXPECT_EQ(wireGet32(left, 44, a.msb), 7u);
    }
}

TEST_F(GlxDirectLimits, ListCountsPastTheBoundAreAnsweredAtOnceAndOthersServed)
{
    Client a(false), bystander(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy)) << run->log();
    EXPECT_EQ(a.result(a.ask(a.glx(glxGenLists).u32(a.tag).u32(0x7FFFFFFF).done())), 0u);
    EXPECT_EQ(a.error(), glOutOfMemory);
    EXPECT_TRUE(servedWithin(bystander, 20000));

    // One list far up: deleting every number up to it is past the bound.
    ASSERT_TRUE(a.send(a.glx(glxNewList).u32(a.tag).u32(0x7FFFFFF0).u32(0x1300).done()));
    ASSERT_TRUE(a.send(a.glx(glxEndList).u32(a.tag).done()));
    ASSERT_TRUE(a.send(a.glx(glxDeleteLists).u32(a.tag).u32(1).u32(0x7FFFFFFF).done()));
    EXPECT_EQ(a.error(), glOutOfMemory);
    EXPECT_TRUE(servedWithin(bystander, 20000));
}

TEST_F(GlxDirectLimits, MemoryPastTheLimitIsRefusedWithTheGlError)
{
    Client a(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    struct Case {
        uint32_t level, internalFormat, side, type;
        uint32_t error;
    };
    const Case cases[] = {
        {0, 0x8814, 2048, 0x1406, glOutOfMemory}, // 64 MB of RGBA32F
        {0, 0x1908, 256, 0x1401, 0},              // 256 KB
        // Beside the 64x64 window's buffers (48 KB): 961 KB replaces it,
        {0, 0x1908, 496, 0x1401, 0},
        {1, 0x1908, 64, 0x1401, glOutOfMemory}, // and 16 KB more pass the limit
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.side);
        ASSERT_TRUE(a.texImage(each.level, each.internalFormat, each.side, each.type));
        EXPECT_EQ(a.error(), each.error) << run->log();
    }
    EXPECT_EQ(a.width(0), 496u);
    EXPECT_EQ(a.width(1), 0u);
    // Images copied from the window are charged alike: one replaces level 0,
    // a larger one at level 1 passes the limit.
    for (const Case &each : {Case{0, 0x8058, 256, 0, 0}, Case{1, 0x8058, 600, 0, glOutOfMemory}}) {
        ASSERT_TRUE(a.render(
            {{4120,
              {glTexture2D, each.level, each.internalFormat, 0, 0, each.side, each.side, 0}}}));
        EXPECT_EQ(a.error(), each.error) << each.side;
    }
    EXPECT_EQ(a.width(0), 256u);
    EXPECT_EQ(a.width(1), 0u);
    EXPECT_TRUE(servedWithin(a, 20000)) << run->log();
}

// A display list holding a texture image makes it again each time it is
// called: calls for new textures are charged as uploads, so that the
// library holds no more than the limit however often the list is called.
TEST_F(GlxDirectLimits, ListCallsThatMakeTexturesStopAtTheLimit)
{
    Client a(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    long idle = residentKb(run->pid());
    ASSERT_GT(idle, 0);
    struct Case {
        uint32_t internalFormat, side, type;
        uint32_t made; // calls that fit, each for a new texture
    };
    const Case cases[] = {
        {0x8814, 2048, 0x1406, 0}, // 64 MB of RGBA32F: none
        {0x1908, 256, 0x1401, 3},  // 256 KB each
    };
    uint32_t list = 1, texture = 100;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.side);
        ASSERT_TRUE(a.send(a.glx(glxNewList).u32(a.tag).u32(list).u32(0x1300).done()));
        ASSERT_TRUE(a.texImage(0, each.internalFormat, each.side, each.type));
        ASSERT_TRUE(a.send(a.glx(glxEndList).u32(a.tag).done()));
        EXPECT_EQ(a.error(), 0u) << run->log();
        for (uint32_t call = 0; call < 24; call++, texture++) {
            ASSERT_TRUE(a.render({{4117, {glTexture2D, texture}}, {1, {list}}}));
            bool fits = call < each.made;
            EXPECT_EQ(a.error(), fits ? 0u : glOutOfMemory) << call;
            EXPECT_EQ(a.width(0), fits ? each.side : 0u) << call;
        }
        // The limit (1 MB), the window's buffers and the replies' passing ones.
        EXPECT_LT(residentKb(run->pid()), idle + 64 * 1024) << idle;
        ASSERT_TRUE(a.send(a.glx(glxDeleteLists).u32(a.tag).u32(list).u32(1).done()));
        // The textures made go, with what they were charged.
        for (uint32_t gone = 100; gone < texture; gone++)
            ASSERT_TRUE(a.send(a.glx(glxDeleteTextures).u32(a.tag).u32(1).u32(gone).done()));
        list++;
    }
}

// A name bound at the top of the name space leaves the library no room above
// it: a few new names of its kind are refused at once with the GL error
// instead of the library walking every name below (everyone held for many
// seconds). Names past the client's memory are refused the same way, and
// the program does not grow by them.
TEST_F(GlxDirectLimits, NamesAtTheTopOrPastTheLimitAreRefusedAtOnce)
{
    Client a(false), bystander(true);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy)) << run->log();
    long idle = residentKb(run->pid());
    ASSERT_GT(idle, 0);
    struct Case {
        const char *kind;
        uint16_t bind; // render opcode
        uint32_t target;
        uint32_t vendor; // GLXVendorPrivateWithReply code that generates; 0: GLXGenBuffers
    };
    const Case cases[] = {
        {"buffer", 290, 0x8892, 0},
        {"framebuffer", 236, 0x8D40, 1426},
        {"renderbuffer", 235, 0x8D41, 1423},
        {"ARB program", 4180, 0x8620, 1295},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.kind);
        ASSERT_TRUE(a.render({{each.bind, {each.target, 0xFFFFFFFF}}}));
        EXPECT_EQ(a.error(), 0u);
        auto generate = [&](uint32_t n) {
            return each.vendor
                       ? a.glx(glxVendorPrivateWithReply).u32(each.vendor).u32(a.tag).u32(n).done()
                       : a.glx(glxGenBuffers).u32(a.tag).u32(n).done();
        };
        // None asked: answered while the bystander waits, no error.
        ASSERT_TRUE(a.send(generate(0)));
        EXPECT_TRUE(servedWithin(bystander, 10000)) << run->log();
        EXPECT_EQ(a.raw.receive(32).size(), 32u);
        EXPECT_EQ(a.error(), 0u);
        Bytes made = a.ask(generate(2));
        ASSERT_EQ(made.size(), 40u) << run->log();
        EXPECT_EQ(wireGet32(made, 32, a.msb), 0u);
        EXPECT_EQ(wireGet32(made, 36, a.msb), 0u);
        EXPECT_EQ(a.error(), glOutOfMemory);
        EXPECT_TRUE(servedWithin(bystander, 10000)) << run->log();
    }
    // A quarter of the count bound, three times: 2^18 texture objects each
    // would be hundreds of megabytes in the library.
    for (int i = 0; i < 3; i++) {
        Bytes made = a.ask(a.glx(glxGenTextures).u32(a.tag).u32(1u << 18).done());
        ASSERT_EQ(made.size(), 32u + (4u << 18)) << run->log();
        EXPECT_EQ(wireGet32(made, 32, a.msb), 0u);
        EXPECT_EQ(a.error(), glOutOfMemory);
    }
    EXPECT_TRUE(servedWithin(bystander, 10000)) << run->log();
    // The limit (1 MB) and the replies' passing buffers.
    EXPECT_LT(residentKb(run->pid()), idle + 64 * 1024) << idle;
}

// The bystander's context shares the objects of a's, and so its GL thread:
// its GL requests wait while a stays inside glBegin, until the time-out.
TEST_F(GlxDirectLimits, AClientHeldInsideGlBeginIsCutOffAndTheOtherServed)
{
    Client a(false), bystander(false);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy, a.context())) << run->log();
    ASSERT_TRUE(a.render(
        {{4, {0}}, {66, {glFloatWord(0), glFloatWord(0)}}})); // glBegin(GL_POINTS), a vertex
    ASSERT_TRUE(servedWithin(a, 20000));                      // the command was executed
    EXPECT_EQ(bystander.error(), 0u) << run->log();
    EXPECT_TRUE(run->waitFor("stayed between glBegin and glEnd")) << run->log();
    std::string log = run->log();
    EXPECT_EQ(run->count("stayed between glBegin and glEnd"), 1u) << log;
}

// Primitives that each end well within the time-out, the next begun in the
// request after the glEnd, hold the other client (of the same GL thread) as
// one primitive that never ends would: the client is cut off all the same,
// and the other one is served while it goes on.
TEST_F(GlxDirectLimits, PrimitivesBegunAgainAtOnceAreCutOffAsOne)
{
    Client a(false), bystander(false);
    ASSERT_TRUE(a.start(proxy)) << run->log();
    ASSERT_TRUE(bystander.start(proxy, a.context())) << run->log();
    const GlRenderClient::Words begin = {{4, {0}}, {66, {glFloatWord(0), glFloatWord(0)}}};
    ASSERT_TRUE(a.render(begin));
    ASSERT_TRUE(servedWithin(a, 20000)); // inside its primitive: the other's GL waits
    bystander.sequence++;
    ASSERT_TRUE(bystander.raw.send(bystander.glx(glxGetError).u32(bystander.tag).done()));
    // A third of the time-out inside each primitive, as long as the bystander
    // waits (forty of them, thirteen times the time-out, at most).
    int primitives = 1;
    Bytes reply;
    // Each glEnd and the next glBegin in one write, as a client drawing
    // primitive after primitive sends them.
    RawRequest end = a.glx(X_GLXRender).u32(a.tag), again = a.glx(X_GLXRender).u32(a.tag);
    end.u16(4).u16(23);
    again.u16(8).u16(4).u32(0).u16(12).u16(66).u32(glFloatWord(0)).u32(glFloatWord(0));
    Bytes both = end.done(), second = again.done();
    both.insert(both.end(), second.begin(), second.end());
    for (; primitives <= 40 && reply.empty(); primitives++) {
        reply = bystander.raw.receive(32, 333);
        a.sequence += 2;
        ASSERT_TRUE(a.raw.send(both));
    }
    if (reply.empty())
        reply = bystander.raw.receive(32, 20000);
    ASSERT_EQ(reply.size(), 32u) << run->log();
    EXPECT_LE(primitives, 40) << "the bystander waited for every primitive" << run->log();
    EXPECT_TRUE(run->waitFor("stayed between glBegin and glEnd")) << run->log();
}

} // namespace
