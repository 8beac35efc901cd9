// e2e/glxdirectcross_e2e_test.cpp - one client's context bound to another
// client's drawable on a Head that renders GL inside the program ("glxVorn
// on"). X ids are the display's, so any client may name another's windows,
// GLX windows, GLX pixmaps and pbuffers. Each client's contexts are made on
// a connection of its own to the display, and the library knows a pbuffer or
// GLX pixmap only on the connection that made it: a context of another
// connection is refused with BadMatch (it would draw into a buffer of its
// own, or nowhere), while windows, which the display keeps for everyone, are
// shared, as is every drawable with a context that shares the maker's
// objects (it is made on the maker's connection). The drawable destroyed, or
// its maker leaving, while the other client draws on it costs nothing but
// that client's drawing.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxCreateContext = 3, glxMakeCurrent = 5, glxCreateGLXPixmap = 13,
                  glxDestroyGLXPixmap = 15, glxMakeContextCurrent = 26, glxCreatePbuffer = 27,
                  glxDestroyPbuffer = 28, glxCreateWindow = 31, glxDestroyWindow = 32;
constexpr uint8_t badMatch = 8;
constexpr uint32_t glFront = 0x0404;

// What a read gave: a pixel's red, green and blue, or an error's code.
struct Seen {
    int red = -1, green = -1, blue = -1, error = -1;
    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Seen &seen)
{
    if (seen.error >= 0)
        return out << "error " << seen.error;
    return out << seen.red << "," << seen.green << "," << seen.blue;
}

Seen rgb(int red, int green, int blue)
{
    return {red, green, blue, -1};
}

struct Peer : RawGlx {
    explicit Peer(bool msbFirst) : RawGlx(msbFirst) {}
    uint32_t pixmap = 0, glxPixmap = 0, pbuffer = 0, glxWindow = 0, context = 0, tag = 0;

    // A request without a reply and a round trip behind it: its error's
    // code, 0 when none came, -1 when the connection failed.
    int settle(const Bytes &request)
    {
        Bytes both = request, roundTrip = RawRequest(msb, X_GetInputFocus).done();
        both.insert(both.end(), roundTrip.begin(), roundTrip.end());
        sequence += 2;
        if (!raw.send(both))
            return -1;
        Bytes first = raw.receive(32);
        if (first.size() == 32 && first[0] == 0) {
            Bytes reply = raw.receive(32);
            return reply.size() == 32 && reply[0] == 1 ? first[1] : -1;
        }
        return first.size() == 32 && first[0] == 1 ? 0 : -1;
    }
    // Its window mapped at (x, 0), a 32 x 32 pixmap and a context, sharing
    // the objects of shareWith (0: none).
    bool start(const std::string &display, uint16_t x, uint32_t shareWith = 0)
    {
        if (!openWithWindow(display))
            return false;
        context = setup.base | 1;
        glxPixmap = setup.base | 2;
        pbuffer = setup.base | 3;
        glxWindow = setup.base | 4;
        pixmap = setup.base | 0x101;
        return settle(
                   RawRequest(msb, X_ConfigureWindow).u32(window).u16(CWX).u16(0).u32(x).done()) ==
                   0 &&
               settle(RawRequest(msb, X_MapWindow).u32(window).done()) == 0 &&
               settle(RawRequest(msb, X_CreatePixmap, 24)
                          .u32(pixmap)
                          .u32(setup.root)
                          .u16(32)
                          .u16(32)
                          .done()) == 0 &&
               settle(glx(glxCreateContext)
                          .u32(context)
                          .u32(visual)
                          .u32(0)
                          .u32(shareWith)
                          .u8(0)
                          .u8(0)
                          .u16(0)
                          .done()) == 0;
    }
    // A GLX pixmap of the pixmap, a 32 x 32 pbuffer and, when asked, a GLX
    // window in the window (which then covers it).
    bool makeDrawables(bool glxWindowToo)
    {
        return settle(
                   glx(glxCreateGLXPixmap).u32(0).u32(visual).u32(pixmap).u32(glxPixmap).done()) ==
                   0 &&
               settle(glx(glxCreatePbuffer)
                          .u32(0)
                          .u32(visual)
                          .u32(pbuffer)
                          .u32(2)
                          .u32(0x8041) // GLX_PBUFFER_WIDTH
                          .u32(32)
                          .u32(0x8040) // GLX_PBUFFER_HEIGHT
                          .u32(32)
                          .done()) == 0 &&
               (!glxWindowToo || settle(glx(glxCreateWindow)
                                            .u32(0)
                                            .u32(visual)
                                            .u32(window)
                                            .u32(glxWindow)
                                            .u32(0)
                                            .done()) == 0);
    }
    // The context bound to the drawable: the tag, or the error's code.
    Seen bind(uint32_t drawable)
    {
        Bytes reply = ask(
            glx(glxMakeContextCurrent).u32(tag).u32(drawable).u32(drawable).u32(context).done());
        if (reply.size() == 32 && reply[0] == 1) {
            tag = wireGet32(reply, 8, msb);
            return {};
        }
        return {-1, -1, -1, reply.size() == 32 ? int(reply[1]) : 256};
    }
    // The front buffer cleared to the colour and finished.
    bool clear(uint8_t red, uint8_t green, uint8_t blue)
    {
        sequence++;
        if (!raw.send(glx(X_GLXRender)
                          .u32(tag)
                          .u16(8)
                          .u16(X_GLrop_DrawBuffer)
                          .u32(glFront)
                          .u16(8)
                          .u16(X_GLrop_ReadBuffer)
                          .u32(glFront)
                          .u16(20)
                          .u16(X_GLrop_ClearColor)
                          .u32(glFloatWord(red / 255.0f))
                          .u32(glFloatWord(green / 255.0f))
                          .u32(glFloatWord(blue / 255.0f))
                          .u32(glFloatWord(1))
                          .u16(8)
                          .u16(X_GLrop_Clear)
                          .u32(0x4000) // GL_COLOR_BUFFER_BIT
                          .done()))
            return false;
        return ask(glx(X_GLsop_Finish).u32(tag).done()).size() == 32;
    }
    // The first pixel the context reads.
    Seen read()
    {
        Bytes reply = ask(glx(X_GLsop_ReadPixels)
                              .u32(tag)
                              .u32(0)
                              .u32(0)
                              .u32(1)
                              .u32(1)
                              .u32(0x1908) // GL_RGBA
                              .u32(0x1401) // GL_UNSIGNED_BYTE
                              .u32(0)
                              .done());
        if (reply.size() == 36 && reply[0] == 1)
            return rgb(reply[32], reply[33], reply[34]);
        return {-1, -1, -1, reply.size() == 32 ? int(reply[1]) : 256};
    }
    // The first pixel of an X drawable as the display has it (24 bits in
    // 32, least significant byte first).
    Seen image(uint32_t drawable)
    {
        Bytes reply = ask(onePixelImage(msb, drawable));
        if (reply.size() >= 36 && reply[0] == 1)
            return rgb(reply[34], reply[33], reply[32]);
        return {-1, -1, -1, reply.size() == 32 ? int(reply[1]) : 256};
    }
};

struct GlxDirectCross : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

enum class Kind { pbuffer, glxPixmap, glxWindow, window };
enum class Then { stays, destroyed, leaves };

// The drawable of the kind, its X drawable for an image (0: none), and
// its destroy.
struct Target {
    uint32_t drawable, imageOf;
    Bytes destroy;
};

Target targetOf(Peer &a, Kind kind)
{
    switch (kind) {
    case Kind::pbuffer: return {a.pbuffer, 0, a.glx(glxDestroyPbuffer).u32(a.pbuffer).done()};
    case Kind::glxPixmap:
        return {a.glxPixmap, a.pixmap, a.glx(glxDestroyGLXPixmap).u32(a.glxPixmap).done()};
    case Kind::glxWindow:
        return {a.glxWindow, a.glxWindow, a.glx(glxDestroyWindow).u32(a.glxWindow).done()};
    case Kind::window:
    default: return {a.window, a.window, RawRequest(a.msb, X_DestroyWindow).u32(a.window).done()};
    }
}

// Client A draws on its drawable; client B binds its context to it: refused
// with BadMatch, or bound, B's drawing showing in A's drawable. Then the
// drawable goes, or A leaves, while B draws on: B is answered, a newcomer is
// served, and B lets go of the binding.
TEST_F(GlxDirectCross, AnotherClientsDrawableIsSharedOrRefused)
{
    struct Case {
        const char *name;
        Kind kind;
        bool sharing; // B's context shares A's objects
        Then then;
        bool bound;
    } cases[] = {
        {"a pbuffer", Kind::pbuffer, false, Then::stays, false},
        {"a GLX pixmap", Kind::glxPixmap, false, Then::stays, false},
        {"a GLX window", Kind::glxWindow, false, Then::stays, true},
        {"a window", Kind::window, false, Then::stays, true},
        {"a pbuffer, B sharing A's objects", Kind::pbuffer, true, Then::stays, true},
        {"a GLX pixmap, B sharing A's objects", Kind::glxPixmap, true, Then::stays, true},
        {"a pbuffer destroyed", Kind::pbuffer, false, Then::destroyed, false},
        {"a GLX window destroyed", Kind::glxWindow, false, Then::destroyed, true},
        {"a window destroyed", Kind::window, false, Then::destroyed, true},
        {"a pbuffer destroyed, B sharing", Kind::pbuffer, true, Then::destroyed, true},
        {"a GLX pixmap destroyed, B sharing", Kind::glxPixmap, true, Then::destroyed, true},
        {"a GLX pixmap's maker leaves", Kind::glxPixmap, false, Then::leaves, false},
        {"a GLX window's maker leaves", Kind::glxWindow, false, Then::leaves, true},
        {"a window's maker leaves", Kind::window, false, Then::leaves, true},
        {"a pbuffer's maker leaves, B sharing", Kind::pbuffer, true, Then::leaves, true},
        {"a GLX pixmap's maker leaves, B sharing", Kind::glxPixmap, true, Then::leaves, true},
    };
    size_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer a(false), b(true);
        ASSERT_TRUE(a.start(proxy, 0) && a.makeDrawables(c.kind != Kind::window)) << run->log();
        // B's window beside A's, which shows on the display whole.
        ASSERT_TRUE(b.start(proxy, 100, c.sharing ? a.context : 0)) << run->log();
        Target target = targetOf(a, c.kind);
        ASSERT_EQ(a.bind(target.drawable), Seen{}) << run->log();
        ASSERT_TRUE(a.clear(10, 20, 30));
        ASSERT_EQ(a.read(), rgb(10, 20, 30));

        Seen bound = b.bind(target.drawable);
        if (c.bound) {
            ASSERT_EQ(bound, Seen{}) << run->log();
            ASSERT_TRUE(b.clear(200, 100, 50));
            EXPECT_EQ(b.read(), rgb(200, 100, 50));
            // A sees B's drawing: read by its own context, or as the display
            // has the drawable.
            EXPECT_EQ(target.imageOf ? a.image(target.imageOf) : a.read(), rgb(200, 100, 50))
                << run->log();
        } else {
            refused++;
            EXPECT_EQ(bound.error, badMatch) << run->log();
            EXPECT_EQ(a.read(), rgb(10, 20, 30)) << "A's drawable keeps what A drew";
        }

        if (c.then == Then::destroyed)
            EXPECT_EQ(a.settle(target.destroy), 0) << run->log();
        else if (c.then == Then::leaves)
            a.raw.close();
        if (c.then != Then::stays && b.tag) {
            // B draws on, answered whatever its drawing became.
            EXPECT_TRUE(b.clear(1, 2, 3)) << run->log();
            EXPECT_NE(b.read().error, 256) << run->log();
        }
        if (!c.bound) {
            // B's context draws on with its own window.
            ASSERT_EQ(b.bind(b.window), Seen{}) << run->log();
            ASSERT_TRUE(b.clear(200, 100, 50));
            EXPECT_EQ(b.read(), rgb(200, 100, 50));
        }
        RawGlx newcomer(false);
        EXPECT_TRUE(newcomer.open(proxy)) << run->log();
        Bytes released = b.ask(b.glx(glxMakeCurrent).u32(0).u32(0).u32(b.tag).done());
        EXPECT_TRUE(released.size() == 32 && released[0] == 1) << run->log();
    }
    EXPECT_EQ(run->count("of another GL client's connection refused"), refused) << run->log();
}

} // namespace
