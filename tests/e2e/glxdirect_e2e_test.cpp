// e2e/glxdirect_e2e_test.cpp - a Head configured "glxVorn on" in front of an
// Xvfb without indirect GLX: the program loads the system's GL library and
// renders its clients' GLX objects itself. Its log names the renderer, and
// says once on a channel shown by default that GL is rendered inside it; the
// GLX it offers carries its own extension and GL 2.1; contexts, tags, GLX
// pixmaps, pbuffers and GLX windows are made on the library and destroyed
// again, the last of them reopening the library; the program resets and
// exits cleanly with the library loaded. Stock GL clients steered to
// indirect GLX draw through it: glxinfo reads the library's answers, and
// glxgears' gears turn in its window.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t glxCreateContext = 3, glxDestroyContext = 4, glxMakeCurrent = 5, glxIsDirect = 6,
                  glxCreateGLXPixmap = 13, glxDestroyGLXPixmap = 15, glxQueryServerString = 19,
                  glxMakeContextCurrent = 26, glxCreatePbuffer = 27, glxDestroyPbuffer = 28,
                  glxCreateWindow = 31, glxDestroyWindow = 32, glxGetString = 129,
                  glxQueryVersion = 7, glxCopyContext = 10, glxGetVisualConfigs = 14,
                  glxCreateNewContext = 24, glxQueryContext = 25;
constexpr uint32_t glxExtensions = 3, glVersion = 0x1F02;

struct DirectClient : RawGlx {
    explicit DirectClient(bool msbFirst) : RawGlx(msbFirst) {}
    uint32_t pixmap = 0;

    // The window mapped and a 32 x 32 pixmap at base | 0x101.
    bool start(const std::string &display)
    {
        if (!openWithWindow(display))
            return false;
        pixmap = setup.base | 0x101;
        return settle(RawRequest(msb, X_MapWindow).u32(window).done()) &&
               settle(RawRequest(msb, X_CreatePixmap, 24)
                          .u32(pixmap)
                          .u32(setup.root)
                          .u16(32)
                          .u16(32)
                          .done());
    }
    // A request without a reply and a round trip (GetInputFocus) behind it:
    // true when no error came.
    bool settle(const Bytes &request) { return error(request).empty(); }
    // The same: the request's error, empty when none came; {0xEE} when the
    // round trip went wrong.
    Bytes error(const Bytes &request)
    {
        Bytes both = request, roundTrip = RawRequest(msb, X_GetInputFocus).done();
        both.insert(both.end(), roundTrip.begin(), roundTrip.end());
        sequence += 2;
        if (!raw.send(both))
            return {0xEE};
        Bytes first = raw.receive(32);
        if (first.size() == 32 && first[0] == 0) {
            Bytes reply = raw.receive(32);
            return reply.size() == 32 && reply[0] == 1 ? first : Bytes{0xEE};
        }
        return first.size() == 32 && first[0] == 1 ? Bytes{} : Bytes{0xEE};
    }
    // The tag of a MakeCurrent reply; 0xFFFFFFFF for an error.
    uint32_t tagOf(const Bytes &reply) const
    {
        return reply.size() == 32 && reply[0] == 1 ? wireGet32(reply, 8, msb) : 0xFFFFFFFF;
    }
    std::string text(const Bytes &reply) const
    {
        if (reply.size() < 32 || reply[0] != 1)
            return "<error>";
        uint32_t n = wireGet32(reply, 12, msb);
        if (n == 0 || reply.size() < 32 + (size_t)n)
            return "";
        return std::string(reply.begin() + 32, reply.begin() + 32 + n - 1);
    }
};

struct GlxDirectProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
    size_t reloads() const { return run->count("GLXvorn: Last resource at "); }
};

TEST_F(GlxDirectProgram, TheHeadRendersItselfAndOffersItsOwnGlx)
{
    ASSERT_TRUE(run->waitFor("GLXvorn enabled at ")) << run->log();
    std::string log = run->log();
    size_t enabled = log.find("GLXvorn enabled at ");
    std::string line = log.substr(enabled, log.find('\n', enabled) - enabled);
    EXPECT_NE(line.find(" using libGL.so.1: OpenGL "), std::string::npos) << line;
    EXPECT_NE(line.find("direct rendering"), std::string::npos) << line;
    EXPECT_EQ(log.find("serves indirect GLX"), std::string::npos);

    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        DirectClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        std::string extensions = client.text(
            client.ask(client.glx(glxQueryServerString).u32(0).u32(glxExtensions).done()));
        EXPECT_NE(extensions.find("GLX_QVT_GLXvorn"), std::string::npos) << extensions;
        uint32_t context = client.setup.base | 1;
        ASSERT_TRUE(client.settle(client.glx(glxCreateContext)
                                      .u32(context)
                                      .u32(client.visual)
                                      .u32(0)
                                      .u32(0)
                                      .u8(0)
                                      .u8(0)
                                      .u16(0)
                                      .done()))
            << run->log();
        uint32_t tag = client.tagOf(
            client.ask(client.glx(glxMakeCurrent).u32(client.window).u32(context).u32(0).done()));
        ASSERT_NE(tag, 0xFFFFFFFFu) << run->log();
        // A direct Head's GL is capped at 2.1.
        std::string version =
            client.text(client.ask(client.glx(glxGetString).u32(tag).u32(glVersion).done()));
        EXPECT_EQ(version.rfind("2.1", 0), 0u) << version;
        // The proxy renders the context, so to the client it is indirect.
        Bytes direct = client.ask(client.glx(glxIsDirect).u32(context).done());
        ASSERT_EQ(direct.size(), 32u);
        EXPECT_EQ(direct[0], 1);
        EXPECT_EQ(direct[8], 0);
        EXPECT_EQ(client.tagOf(
                      client.ask(client.glx(glxMakeCurrent).u32(0).u32(0).u32(tag).done())),
                  0u);
    }
}

TEST_F(GlxDirectProgram, ContextsAndDrawablesAreMadeOnTheLibraryAndGoAgain)
{
    DirectClient client(false);
    ASSERT_TRUE(client.start(proxy)) << run->log();
    uint32_t base = client.setup.base;
    uint32_t context = base | 1, glxPixmap = base | 2, pbuffer = base | 3, glxWindow = base | 4;
    ASSERT_TRUE(client.settle(client.glx(glxCreateContext)
                                  .u32(context)
                                  .u32(client.visual)
                                  .u32(0)
                                  .u32(0)
                                  .u8(0)
                                  .u8(0)
                                  .u16(0)
                                  .done()))
        << run->log();
    ASSERT_TRUE(client.settle(client.glx(glxCreateGLXPixmap)
                                  .u32(0)
                                  .u32(client.visual)
                                  .u32(client.pixmap)
                                  .u32(glxPixmap)
                                  .done()))
        << run->log();
    // The proxy shows each GL visual as the FBConfig of the same id.
    ASSERT_TRUE(client.settle(client.glx(glxCreatePbuffer)
                                  .u32(0)
                                  .u32(client.visual)
                                  .u32(pbuffer)
                                  .u32(2)
                                  .u32(0x8041)
                                  .u32(16)
                                  .u32(0x8040)
                                  .u32(16)
                                  .done()))
        << run->log();
    ASSERT_TRUE(client.settle(client.glx(glxCreateWindow)
                                  .u32(0)
                                  .u32(client.visual)
                                  .u32(client.window)
                                  .u32(glxWindow)
                                  .u32(0)
                                  .done()))
        << run->log();

    // One tag, rebound onto each drawable in turn.
    uint32_t tag = client.tagOf(
        client.ask(client.glx(glxMakeCurrent).u32(client.window).u32(context).u32(0).done()));
    ASSERT_NE(tag, 0xFFFFFFFFu) << run->log();
    // An image read waits for the library's drawing and catches every link
    // up, and still gets its answer.
    Bytes image = client.ask(RawRequest(false, X_GetImage, 2)
                                 .u32(client.window)
                                 .u16(0)
                                 .u16(0)
                                 .u16(4)
                                 .u16(4)
                                 .u32(0xFFFFFFFF)
                                 .done());
    ASSERT_GE(image.size(), 32u) << run->log();
    EXPECT_EQ(image[0], 1) << run->log();
    for (uint32_t drawable : {glxPixmap, glxWindow}) {
        EXPECT_EQ(client.tagOf(client.ask(
                      client.glx(glxMakeCurrent).u32(drawable).u32(context).u32(tag).done())),
                  tag)
            << run->log();
    }
    EXPECT_EQ(client.tagOf(client.ask(client.glx(glxMakeContextCurrent)
                                          .u32(tag)
                                          .u32(pbuffer)
                                          .u32(pbuffer)
                                          .u32(context)
                                          .done())),
              tag)
        << run->log();
    EXPECT_EQ(client.tagOf(client.ask(client.glx(glxMakeCurrent).u32(0).u32(0).u32(tag).done())),
              0u);

    // The context goes while the GLX pixmap and the pbuffer remain: no
    // reload until the last of them.
    EXPECT_TRUE(client.settle(client.glx(glxDestroyContext).u32(context).done()));
    EXPECT_TRUE(client.settle(client.glx(glxDestroyWindow).u32(glxWindow).done()));
    EXPECT_TRUE(client.settle(client.glx(glxDestroyGLXPixmap).u32(glxPixmap).done()));
    EXPECT_EQ(reloads(), 0u) << run->log();
    EXPECT_TRUE(client.settle(client.glx(glxDestroyPbuffer).u32(pbuffer).done()));
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return reloads() == 1; })) << run->log();
    EXPECT_EQ(run->count("X error"), 0u) << run->log();
    EXPECT_EQ(run->count("UNE"), 0u) << run->log();
}

TEST_F(GlxDirectProgram, ResetsAndExitsCleanlyWithTheLibraryLoaded)
{
    for (int reset = 1; reset <= 2; reset++) {
        SCOPED_TRACE(reset);
        {
            DirectClient client(false);
            ASSERT_TRUE(client.start(proxy)) << run->log();
            uint32_t context = client.setup.base | 1;
            ASSERT_TRUE(client.settle(client.glx(glxCreateContext)
                                          .u32(context)
                                          .u32(client.visual)
                                          .u32(0)
                                          .u32(0)
                                          .u8(0)
                                          .u8(0)
                                          .u16(0)
                                          .done()));
            ASSERT_NE(
                client.tagOf(client.ask(
                    client.glx(glxMakeCurrent).u32(client.window).u32(context).u32(0).done())),
                0xFFFFFFFFu);
        } // the client leaves with its context current
        size_t enabled = run->count("GLXvorn enabled at ");
        session.reset(); // the last client: the program resets
        ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
            return run->count("GLXvorn enabled at ") > enabled;
        })) << run->log();
        session = std::make_unique<RawClient>();
        ASSERT_TRUE(session->connect(proxy));
        ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
    }
    // The user was told who renders at the start; a reset brings up the same.
    EXPECT_EQ(run->count("GL for display "), 1u) << run->log();
    session.reset();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(60000), 0) << run->log();
    std::string log = run->log();
    for (const char *bad :
         {"ERROR: AddressSanitizer", "LeakSanitizer", "runtime error", "Segmentation", "crashed"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}

// A library list that loads nothing ends the program at its start with the
// loader's reason; a library that crashes in the probe leaves the Head to
// the display's indirect GLX.
TEST(GlxDirectStart, ABadListEndsTheProgramAndACrashFallsBackToIndirectGlx)
{
    XvfbOptions options;
    options.extraArgs = {"+iglx"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    std::vector<std::string> screen = {"screen",  "s0", "display",    xvfb.display() + ".0",
                                       "glxVorn", "on", "libraryPath"};
    {
        std::vector<std::string> bad = screen;
        bad.push_back("/no/such/libGL.so.1");
        ProxyRun run(xvfb.display(), bad);
        EXPECT_EQ(run.wait(60000), 1) << run.log();
        EXPECT_NE(run.log().find("No GLXvorn on display "), std::string::npos) << run.log();
        EXPECT_NE(run.log().find("Can't open library '/no/such/libGL.so.1'"), std::string::npos);
    }
    std::vector<std::string> crashing = screen;
    crashing.push_back(ORT_STUBGL_LOWER);
    ProxyRun run(xvfb.display(), crashing, {"STUBGL_CRASH=glXCreateContext"});
    ASSERT_TRUE(run.waitFor("dpi", 60000)) << run.log();
    EXPECT_NE(run.log().find("GL lib has crashed; serving indirect GLX"), std::string::npos)
        << run.log();
    DirectClient client(false);
    ASSERT_TRUE(client.start(":" + std::to_string(run.number()))) << run.log();
    std::string extensions =
        client.text(client.ask(client.glx(glxQueryServerString).u32(0).u32(glxExtensions).done()));
    EXPECT_NE(extensions, "<error>");
    EXPECT_EQ(extensions.find("GLX_QVT_GLXvorn"), std::string::npos) << extensions;
    uint32_t context = client.setup.base | 1;
    ASSERT_TRUE(client.settle(client.glx(glxCreateContext)
                                  .u32(context)
                                  .u32(client.visual)
                                  .u32(0)
                                  .u32(0)
                                  .u8(0)
                                  .u8(0)
                                  .u16(0)
                                  .done()))
        << run.log();
    EXPECT_NE(client.tagOf(client.ask(
                  client.glx(glxMakeCurrent).u32(client.window).u32(context).u32(0).done())),
              0xFFFFFFFFu)
        << run.log();
}

// ---- Contexts on two screens, beside the display's own GLX ----

// An Xvfb of two screens that serves indirect GLX itself, and the program
// in front of it rendering GL on both: the same bytes can go to either.
struct GlxDirectTwoScreens : ::testing::Test {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx", "-screen", "1", "640x480x24"};
        xvfb = std::make_unique<Xvfb>(options);
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        run = std::make_unique<ProxyRun>(xvfb->display(),
                                         std::vector<std::string>{"screen", "s0", "display",
                                                                  xvfb->display() + ".0", "glxVorn",
                                                                  "on", "screen", "s1", "display",
                                                                  xvfb->display() + ".1", "glxVorn",
                                                                  "on"});
        ASSERT_TRUE(run->waitFor("dpi")) << run->log();
        proxy = ":" + std::to_string(run->number());
        session = std::make_unique<RawClient>(); // no reset between the clients
        ASSERT_TRUE(session->connect(proxy));
        ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
    }
    void TearDown() override
    {
        session.reset();
        run.reset();
        xvfb.reset();
    }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<ProxyRun> run;
    std::unique_ptr<RawClient> session;
    std::string proxy;
};

// A client that said it speaks GLX 1.4, with its window, and the first GL
// visual of the second screen.
bool startGlx14(DirectClient &client, const std::string &display, uint32_t *secondVisual)
{
    if (!client.start(display))
        return false;
    Bytes version = client.ask(client.glx(glxQueryVersion).u32(1).u32(4).done());
    Bytes configs = client.ask(client.glx(glxGetVisualConfigs).u32(1).done());
    if (version.size() != 32 || version[0] != 1 || configs.size() < 36 || configs[0] != 1 ||
        wireGet32(configs, 8, client.msb) == 0)
        return false;
    *secondVisual = wireGet32(configs, 32, client.msb);
    return true;
}

// The ids the cases name, as offsets from a client's base.
constexpr uint32_t contextA = 1, contextB = 2, contextOther = 3, contextD = 4, noContext = 0x77;

// A CopyContext refused as the display refuses it: the same error code (GLX's
// own taken relative to its first error) and the bad value that names the
// offending field. The display cannot copy indirect contexts of its software
// renderer, nor can the library copy its own: a copy that passes every check
// is refused with BadValue by both.
TEST_F(GlxDirectTwoScreens, CopyContextIsCheckedAsTheDisplayChecksIt)
{
    enum Field { none, source, destination, mask, tag };
    constexpr uint8_t badValue = 2, badMatch = 8, badAccess = 10;
    constexpr int glxBadContext = 1000, glxBadContextTag = 1004;
    const std::string displays[2] = {xvfb->display(), proxy}; // [1]: the program
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        DirectClient clients[2] = {DirectClient(msb), DirectClient(msb)};
        DirectClient others[2] = {DirectClient(msb), DirectClient(msb)};
        uint32_t tags[2] = {0, 0};
        for (int i = 0; i < 2; i++) {
            DirectClient &c = clients[i];
            uint32_t secondVisual = 0, unused = 0;
            ASSERT_TRUE(startGlx14(c, displays[i], &secondVisual)) << run->log();
            ASSERT_TRUE(startGlx14(others[i], displays[i], &unused)) << run->log();
            for (uint32_t id : {contextA, contextB, contextD})
                ASSERT_TRUE(c.settle(c.glx(glxCreateContext)
                                         .u32(c.setup.base | id)
                                         .u32(c.visual)
                                         .u32(0)
                                         .u32(0)
                                         .u8(0)
                                         .u8(0)
                                         .u16(0)
                                         .done()))
                    << displays[i] << run->log();
            ASSERT_TRUE(c.settle(c.glx(glxCreateContext)
                                     .u32(c.setup.base | contextOther)
                                     .u32(secondVisual)
                                     .u32(1)
                                     .u32(0)
                                     .u8(0)
                                     .u8(0)
                                     .u16(0)
                                     .done()))
                << displays[i] << run->log();
        }
        // Each case on both; the program's answer is the display's, and the
        // program's bad value is the field's.
        auto copy = [&](const char *name, DirectClient *on, uint32_t from, uint32_t to,
                        bool withTag, uint32_t badTag, int code, Field field) {
            SCOPED_TRACE(name);
            int codes[2];
            uint32_t value = 0, sent[5] = {};
            for (int i = 0; i < 2; i++) {
                DirectClient &c = on[i];
                uint32_t base = clients[i].setup.base;
                sent[source] = base | from;
                sent[destination] = base | to;
                sent[mask] = 0x4000; // GL_COLOR_BUFFER_BIT
                sent[tag] = withTag ? tags[i] : badTag;
                Bytes error = c.error(c.glx(glxCopyContext)
                                          .u32(sent[source])
                                          .u32(sent[destination])
                                          .u32(sent[mask])
                                          .u32(sent[tag])
                                          .done());
                ASSERT_TRUE(error.empty() || error.size() == 32) << displays[i];
                codes[i] = error.empty()              ? 0
                           : error[1] >= c.firstError ? glxBadContext + error[1] - c.firstError
                                                      : error[1];
                value = error.empty() ? 0 : wireGet32(error, 4, c.msb);
            }
            // The display takes the tag of a client of the other byte order
            // for another: its answers are compared in its own order only.
            if (!msb) {
                EXPECT_EQ(codes[1], codes[0]) << "the display's answer\n" << run->log();
            }
            EXPECT_EQ(codes[1], code);
            if (field != none) {
                EXPECT_EQ(value, sent[field]);
            }
        };
        copy("a valid copy", clients, contextA, contextB, false, 0, badValue, mask);
        copy("an unknown source", clients, noContext, contextB, false, 0, glxBadContext, source);
        copy("an unknown destination", clients, contextA, noContext, false, 0, glxBadContext,
             destination);
        copy("contexts of two screens", clients, contextA, contextOther, false, 0, badMatch,
             source);
        copy("a tag the client does not hold", clients, contextA, contextB, false, 77,
             glxBadContextTag, tag);
        for (int i = 0; i < 2; i++) {
            DirectClient &c = clients[i];
            tags[i] = c.tagOf(c.ask(
                c.glx(glxMakeCurrent).u32(c.window).u32(c.setup.base | contextA).u32(0).done()));
            ASSERT_NE(tags[i], 0xFFFFFFFFu) << displays[i] << run->log();
        }
        copy("from its current context", clients, contextA, contextB, true, 0, badValue, mask);
        copy("with the tag of another context", clients, contextD, contextB, true, 0, badMatch,
             source);
        copy("into its current context", clients, contextB, contextA, false, 0, badAccess,
             destination);
        copy("into another client's current context", others, contextB, contextA, false, 0,
             badAccess, destination);
        copy("into a current context of another screen", clients, contextOther, contextA, false, 0,
             badMatch, source);
        copy("the tag checked first", clients, noContext, contextA, false, 77, glxBadContextTag,
             tag);
    }
    EXPECT_EQ(run->count("X error"), 0u) << run->log();
    EXPECT_EQ(run->count("UNE"), 0u) << run->log();
}

// Both screens of the display render through one instance: the user is
// told of the display once.
TEST_F(GlxDirectTwoScreens, TheDisplayIsAnnouncedOnce)
{
    EXPECT_EQ(run->count("GL for display " + proxy + " is rendered inside the program by "), 1u)
        << run->log();
}

// The program answers from its own records with the ids the client made
// each context with: the library's contexts are unknown to the display,
// which would refuse every one of them.
TEST_F(GlxDirectTwoScreens, QueryContextTellsTheClientsOwnIds)
{
    constexpr uint32_t shareContext = 0x800A, visualId = 0x800B, screen = 0x800C,
                       renderType = 0x8011, fbconfigId = 0x8013, rgbaType = 0x8014;
    constexpr uint32_t contextNew = 5;
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        DirectClient c(msb);
        uint32_t secondVisual = 0;
        ASSERT_TRUE(startGlx14(c, proxy, &secondVisual)) << run->log();
        uint32_t base = c.setup.base;
        ASSERT_TRUE(c.settle(c.glx(glxCreateContext)
                                 .u32(base | contextA)
                                 .u32(c.visual)
                                 .u32(0)
                                 .u32(0)
                                 .u8(0)
                                 .u8(0)
                                 .u16(0)
                                 .done()));
        ASSERT_TRUE(c.settle(c.glx(glxCreateContext)
                                 .u32(base | contextB)
                                 .u32(c.visual)
                                 .u32(0)
                                 .u32(base | contextA)
                                 .u8(0)
                                 .u8(0)
                                 .u16(0)
                                 .done()));
        ASSERT_TRUE(c.settle(c.glx(glxCreateContext)
                                 .u32(base | contextOther)
                                 .u32(secondVisual)
                                 .u32(1)
                                 .u32(0)
                                 .u8(0)
                                 .u8(0)
                                 .u16(0)
                                 .done()));
        // The program shows each GL visual as the FBConfig of the same id.
        ASSERT_TRUE(c.settle(c.glx(glxCreateNewContext)
                                 .u32(base | contextNew)
                                 .u32(c.visual)
                                 .u32(0)
                                 .u32(rgbaType)
                                 .u32(base | contextB)
                                 .u8(0)
                                 .u8(0)
                                 .u16(0)
                                 .done()));
        struct Case {
            uint32_t context, share, visual, screenNumber;
        } cases[] = {
            {contextA, 0, c.visual, 0},
            {contextB, base | contextA, c.visual, 0},
            {contextOther, 0, secondVisual, 1},
            {contextNew, base | contextB, c.visual, 0},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.context);
            Bytes reply = c.ask(c.glx(glxQueryContext).u32(base | k.context).done());
            ASSERT_EQ(reply.size(), 72u) << run->log();
            ASSERT_EQ(reply[0], 1);
            EXPECT_EQ(wireGet32(reply, 4, c.msb), 10u);
            EXPECT_EQ(wireGet32(reply, 8, c.msb), 5u);
            const uint32_t expected[] = {shareContext, k.share,        visualId,   k.visual,
                                         screen,       k.screenNumber, fbconfigId, k.visual,
                                         renderType,   rgbaType};
            for (size_t i = 0; i < 10; i++)
                EXPECT_EQ(wireGet32(reply, 32 + 4 * i, c.msb), expected[i]) << "word " << i;
        }
        Bytes unknown = c.ask(c.glx(glxQueryContext).u32(base | noContext).done());
        ASSERT_EQ(unknown.size(), 32u);
        EXPECT_EQ(unknown[0], 0);
        EXPECT_EQ(unknown[1], c.firstError); // GLXBadContext
        EXPECT_EQ(wireGet32(unknown, 4, c.msb), base | noContext);
    }
}

// ---- Stock clients on indirect GLX ----

const std::vector<std::string> indirectGl = {"LIBGL_ALWAYS_INDIRECT=1", "XAUTHORITY=/nonexistent"};

std::string lineOf(const std::string &text, const std::string &start)
{
    std::smatch match;
    std::regex line("(^|\n)(" + start + "[^\n]*)");
    return std::regex_search(text, match, line) ? match[2].str() : "";
}

// A window's picture as xwd writes it: the pixels of a 24- or 32-bit
// TrueColor dump, 0xRRGGBB each.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;

    // Reads the dump of the window named name on display; empty when xwd
    // failed or the dump is not one of 32 bits per pixel.
    static Picture take(const std::string &display, const std::string &name)
    {
        Picture picture;
        char path[] = "/tmp/ortxwdXXXXXX";
        int fd = mkstemp(path);
        if (fd < 0)
            return picture;
        close(fd);
        ClientResult result = runXClient(display, {"xwd", "-silent", "-name", name, "-out", path},
                                         60000, {"XAUTHORITY=/nonexistent"});
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        unlink(path);
        auto card = [&](size_t at) { return at + 4 <= bytes.size() ? be32(&bytes[at]) : 0u; };
        if (result.exitStatus != 0 || bytes.size() < 100 || card(44) != 32)
            return picture;
        uint32_t header = card(0), byteOrder = card(28), perLine = card(48);
        size_t start = header + size_t(card(76)) * 12;
        uint32_t width = card(16), height = card(20);
        if (start + size_t(perLine) * height > bytes.size() || perLine < 4 * width)
            return picture;
        picture.width = width;
        picture.height = height;
        for (uint32_t y = 0; y < height; y++) {
            for (uint32_t x = 0; x < width; x++) {
                const uint8_t *p = bytes.data() + start + size_t(y) * perLine + 4 * x;
                uint32_t pixel = wireGet32(p, byteOrder);
                picture.pixels.push_back(pixel & 0xFFFFFF);
            }
        }
        return picture;
    }
    // Pixels where red, green and blue each stand well above the two others:
    // glxgears' three gears on black.
    bool showsColouredGears() const
    {
        int found[3] = {0, 0, 0};
        for (uint32_t pixel : pixels) {
            int c[3] = {int(pixel >> 16 & 0xFF), int(pixel >> 8 & 0xFF), int(pixel & 0xFF)};
            for (int i = 0; i < 3; i++)
                if (c[i] > 96 && c[i] > 2 * c[(i + 1) % 3] && c[i] > 2 * c[(i + 2) % 3])
                    found[i]++;
        }
        return found[0] > 50 && found[1] > 50 && found[2] > 50;
    }
};

// A client's own unpack modes never reach what the library reads of a
// command: with compressed block modes and skipped pixels set, a compressed
// image is still its own 8 bytes, not the bytes behind it, and a skip far
// past any command reads nothing. A swizzle of one value where the library
// reads four is refused; four are taken. The program serves a bystander
// after each, in both byte orders.
TEST_F(GlxDirectProgram, CommandsAreReadWithinWhatTheClientSent)
{
    constexpr uint32_t singlePixelStorei = 110, singleGetTexParameteriv = 137,
                       singleGetCompressedTexImage = 160;
    constexpr uint32_t texture2D = 0x0DE1, compressedRgbDxt1 = 0x83F0, swizzleRgba = 0x8E46;
    const Bytes own = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        auto storei = [&](uint32_t pname, uint32_t value) {
            return client.send(client.glx(uint8_t(singlePixelStorei))
                                   .u32(client.tag)
                                   .u32(pname)
                                   .u32(value)
                                   .done());
        };
        // Blocks of 4 x 4 pixels in 8 bytes, one block skipped.
        ASSERT_TRUE(storei(0x9127, 4) && storei(0x9128, 4) && storei(0x9129, 1) &&
                    storei(0x912A, 8) && storei(0x0CF4, 4));
        for (uint32_t skip : {4u, 268435456u}) {
            ASSERT_TRUE(storei(0x0CF4, skip));
            // BindTexture, CompressedTexImage2D of one block, then 8 bytes of
            // a command the library must not take for the image.
            RawRequest render = client.glx(X_GLXRender);
            render.u32(client.tag).u16(12).u16(4117).u32(texture2D).u32(1);
            render.u16(40)
                .u16(215)
                .u32(texture2D)
                .u32(0)
                .u32(compressedRgbDxt1)
                .u32(4)
                .u32(4)
                .u32(0)
                .u32(8)
                .raw(own);
            render.u16(8).u16(19).u8(0xA0).u8(0xA1).u8(0xA2).u8(0xA3);
            ASSERT_TRUE(client.send(render.done()));
            Bytes image = client.ask(client.glx(uint8_t(singleGetCompressedTexImage))
                                         .u32(client.tag)
                                         .u32(texture2D)
                                         .u32(0)
                                         .done());
            ASSERT_GE(image.size(), 40u) << run->log();
            EXPECT_EQ(Bytes(image.begin() + 32, image.begin() + 40), own) << skip;
        }
        // A swizzle of one value is refused, one of four is taken.
        auto swizzle = [&] { // each of red, green, blue and alpha (one value at 16)
            std::vector<uint32_t> values;
            for (uint32_t pname = 0x8E42; pname <= 0x8E45; pname++) {
                Bytes reply = client.ask(client.glx(uint8_t(singleGetTexParameteriv))
                                             .u32(client.tag)
                                             .u32(texture2D)
                                             .u32(pname)
                                             .done());
                if (reply.size() >= 32 && reply[0] == 1 && wireGet32(reply, 12, client.msb) == 1)
                    values.push_back(wireGet32(reply, 16, client.msb));
            }
            return values;
        };
        const std::vector<uint32_t> identity = {0x1903, 0x1904, 0x1905, 0x1906};
        ASSERT_TRUE(client.send(client.glx(X_GLXRender)
                                    .u32(client.tag)
                                    .u16(16)
                                    .u16(108)
                                    .u32(texture2D)
                                    .u32(swizzleRgba)
                                    .u32(0x1906)
                                    .done()));
        EXPECT_EQ(swizzle(), identity);
        ASSERT_TRUE(client.send(client.glx(X_GLXRender)
                                    .u32(client.tag)
                                    .u16(28)
                                    .u16(108)
                                    .u32(texture2D)
                                    .u32(swizzleRgba)
                                    .u32(0x1906)
                                    .u32(0x1905)
                                    .u32(0x1904)
                                    .u32(0x1903)
                                    .done()));
        EXPECT_EQ(swizzle(), (std::vector<uint32_t>{0x1906, 0x1905, 0x1904, 0x1903}));
        // A bystander is served.
        RawGlx bystander(!msb);
        ASSERT_TRUE(bystander.open(proxy)) << run->log();
        Bytes version = bystander.ask(bystander.glx(glxQueryVersion).u32(1).u32(4).done());
        EXPECT_TRUE(version.size() == 32 && version[0] == 1) << run->log();
    }
    EXPECT_GE(run->count("GLXvorn: Short render command #108"), 2u) << run->log();
}

TEST_F(GlxDirectProgram, GlxinfoReadsTheLibrarysAnswers)
{
    ClientResult info = runXClient(proxy, {"glxinfo", "-l"}, 120000, indirectGl);
    ASSERT_EQ(info.exitStatus, 0) << info.errors << run->log();
    EXPECT_NE(info.output.find("GLX_QVT_GLXvorn"), std::string::npos) << info.output;
    // The client library caps what it runs indirectly and names the
    // server's version after its own.
    EXPECT_NE(lineOf(info.output, "OpenGL version string: ").find("(2.1"), std::string::npos)
        << info.output;
    std::string renderer = lineOf(info.output, "OpenGL renderer string: ");
    EXPECT_GT(renderer.size(), std::string("OpenGL renderer string: ").size()) << info.output;
    EXPECT_NE(info.output.find("GL_MAX_TEXTURE_SIZE"), std::string::npos) << info.output;
    EXPECT_EQ(run->count("GLXBadContextTag"), 0u) << run->log();
}

// glxinfo's renderer and version are the library's the log announced: the
// announcement's pattern captures the renderer, then the version offered.
void expectRendererAsAnnounced(const ClientResult &info, const std::string &log,
                               const std::string &announcement)
{
    std::smatch said;
    ASSERT_TRUE(std::regex_search(log, said, std::regex(announcement))) << log;
    EXPECT_EQ(lineOf(info.output, "OpenGL renderer string: "),
              "OpenGL renderer string: " + said[1].str())
        << info.output;
    EXPECT_NE(lineOf(info.output, "OpenGL version string: ").find("(" + said[2].str() + ")"),
              std::string::npos)
        << info.output;
}

// What glxinfo -B prints is what the log told the user at the start, and
// no block of the library's renderer queries, which no request answers.
TEST_F(GlxDirectProgram, GlxinfoSummaryNamesWhatTheLogAnnounced)
{
    ClientResult info = runXClient(proxy, {"glxinfo", "-B"}, 120000, indirectGl);
    ASSERT_EQ(info.exitStatus, 0) << info.errors << run->log();
    expectRendererAsAnnounced(info, run->log(),
                              "GL for display " + proxy +
                                  " is rendered inside the program by (.+), offering "
                                  "GL ([0-9.]+) \\(libGL\\.so\\.1, in front of ");
    EXPECT_EQ(info.output.find("Extended renderer info"), std::string::npos) << info.output;
}

TEST_F(GlxDirectProgram, GlxgearsTurnsItsGearsThroughTheLibrary)
{
    BackgroundClient gears(proxy, {"glxgears"}, indirectGl);
    ASSERT_TRUE(gears.ok());
    // Its window reaches the display and the gears show in it.
    Picture first;
    ASSERT_TRUE(ProxyRun::waitUntil(120000,
                                    [&] {
                                        first = Picture::take(real(), "glxgears");
                                        return first.showsColouredGears();
                                    }))
        << "no gears in the window (" << first.width << "x" << first.height << ")\n"
        << run->log();
    // A later picture differs: the gears turned.
    Picture later;
    EXPECT_TRUE(ProxyRun::waitUntil(120000, [&] {
        later = Picture::take(real(), "glxgears");
        return later.showsColouredGears() && later.width == first.width &&
               later.height == first.height && later.pixels != first.pixels;
    })) << run->log();
    EXPECT_EQ(run->count("GLXvorn: Short render command"), 0u) << run->log();
}

// ---- The program started with a GL client's variables ----

// A user who exported LIBGL_ALWAYS_INDIRECT (for the clients) in the shell
// that starts the program: it renders its GL itself all the same, and says
// that it took the variable out. In front of a display without indirect GLX
// it would otherwise end at its start; with it, hand its clients empty
// strings and black windows.
struct GlxDirectClientVariables : ProgramFixture, ::testing::WithParamInterface<bool> {
    void SetUp() override
    {
        XvfbOptions options;
        if (GetParam())
            options.extraArgs = {"+iglx"};
        start(options, {"glxVorn", "on"}, {"LIBGL_ALWAYS_INDIRECT=1"});
    }
};

TEST_P(GlxDirectClientVariables, TheProgramRendersItsGlItself)
{
    ASSERT_TRUE(run->waitFor("is rendered inside the program by ")) << run->log();
    EXPECT_EQ(run->count("GL: LIBGL_ALWAYS_INDIRECT=1 removed from the program's environment"), 1u)
        << run->log();
    ClientResult info = runXClient(proxy, {"glxinfo", "-B"}, 120000, indirectGl);
    ASSERT_EQ(info.exitStatus, 0) << info.errors << run->log();
    expectRendererAsAnnounced(info, run->log(),
                              "is rendered inside the program by (.+), offering GL ([0-9.]+) ");

    BackgroundClient gears(proxy, {"glxgears"}, indirectGl);
    ASSERT_TRUE(gears.ok());
    Picture picture;
    EXPECT_TRUE(ProxyRun::waitUntil(120000,
                                    [&] {
                                        picture = Picture::take(real(), "glxgears");
                                        return picture.showsColouredGears();
                                    }))
        << "no gears in the window (" << picture.width << "x" << picture.height << ")\n"
        << run->log();
}

INSTANTIATE_TEST_SUITE_P(, GlxDirectClientVariables, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "DisplayWithIndirectGlx"
                                               : "DisplayWithoutIndirectGlx";
                         });

// A variable that chooses the library's driver is the program's own to set,
// and stays; one that leaves the library nothing to render with ends the
// start with a message that names it.
TEST(GlxDirectStart, AStartThatCannotRenderNamesTheDriverVariable)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    for (const char *variable : {"GALLIUM_DRIVER=nosuch", "LIBGL_DRIVERS_PATH=/nonexistent"}) {
        SCOPED_TRACE(variable);
        ProxyRun run(xvfb.display(),
                     {"screen", "s0", "display", xvfb.display() + ".0", "glxVorn", "on"},
                     {variable});
        EXPECT_EQ(run.wait(60000), 1) << run.log();
        std::string log = run.log();
        size_t refused = log.find("No GLXvorn on display ");
        ASSERT_NE(refused, std::string::npos) << log;
        std::string line = log.substr(refused, log.find('\n', refused) - refused);
        EXPECT_NE(line.find(std::string("the program's environment sets ") + variable),
                  std::string::npos)
            << line;
    }
}

} // namespace
