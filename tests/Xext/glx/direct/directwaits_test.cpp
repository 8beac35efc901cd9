// Xext/glx/direct/directwaits_test.cpp - what a request waits for while the
// GL thread works: requests behind a client's frames, the turns in which the
// clients that waited for frames are read again, and a primitive left open
// on a lane, which holds the lane's other clients until its glEnd or the
// time-out.
#include <gtest/gtest.h>

#include "Xext/glx/direct/directthreadsuite.h"

// While a client's frames are on the GL thread, its other requests and every
// GLX request of another client wait in their input; its next frames and GL
// singles do not, but only those the GL thread is known to take: any other
// would meet the library on the main thread, which would wait for the
// frames there.
TEST_F(DirectThread, RequestsWaitBehindFramesAsTheirClientsSentThem)
{
    constexpr uint8_t glxMajor = 150, getInputFocus = 43, getObjectParameterfv = 170;
    dGLInstallRequestHooks(glxMajor, NULL);
    ProxyClient other = {};
    other.prev = &client;
    client.next = &other;
    client.prev = &other;
    // GLX tag 1 is the client's binding of the instance's tag.
    GlxGlobals &glx = proxyState->extensions.glx;
    GlxGlobals saved = glx;
    GlxTag glxTags[2] = {};
    glxTags[1].owner = &client;
    glxTags[1].displayTag = tag;
    glx.tags = glxTags;
    glx.tagCount = 2;
    auto request = [&](uint8_t minor, const Body &body) {
        std::vector<uint8_t> bytes = {glxMajor, minor, 0, 0, 1, 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes[2] = uint8_t(bytes.size() / 4);
        return bytes;
    };
    Body drawing, open, drawable;
    drawing.command(clear, {GL_COLOR_BUFFER_BIT});
    open.command(begin, {GL_TRIANGLES});
    drawable.bytes = {0x42, 0, 0, 0};
    const std::vector<uint8_t>
        render = request(X_GLXRender, drawing),
        renderOpen = request(X_GLXRender, open), swap = request(X_GLXSwapBuffers, drawable),
        large = request(X_GLXRenderLarge, drawing),
        single = {glxMajor, X_GLsop_GetError, 2, 0, 1, 0, 0, 0},
        textureSingle = {glxMajor, X_GLsop_AreTexturesResident, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        objectSingle = {glxMajor, getObjectParameterfv, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        swapInterval = {glxMajor, X_GLXVendorPrivate, 4, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0},
        core = {getInputFocus, 0, 1, 0};
    Body red;
    red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    dGLRender(instance, tag, red.begin(), red.end());
    ASSERT_EQ(client.glFramesAhead, 1u);

    struct Case {
        const char *what;
        ProxyClient *from;
        const std::vector<uint8_t> &request;
        uint32_t available;
        bool waits;
        uint8_t waiting; // ProxyClient::glWaiting after it
    } cases[] = {
        {"its next GLXRender", &client, render, uint32_t(render.size()), false, 0},
        {"its GLXSwapBuffers", &client, swap, uint32_t(swap.size()), false, 0},
        {"its GLXRender in part: asked again when whole", &client, renderOpen, 8, false, 0},
        {"its GLXRender that leaves a primitive open", &client, renderOpen,
         uint32_t(renderOpen.size()), false, 0},
        {"its GLXRenderLarge", &client, large, uint32_t(large.size()), true, 2},
        {"another's core request", &other, core, 4, false, 0},
        {"another's GLXRender", &other, render, uint32_t(render.size()), true, 1},
        {"its GL single, which the thread runs as well", &client, single, 8, false, 0},
        {"its texture residences, which the thread answers as well", &client, textureSingle, 12,
         false, 0},
        {"its single that names objects", &client, objectSingle, 16, true, 2},
        {"its swap interval, which the thread sets as well", &client, swapInterval, 16, false, 0},
        {"its core request", &client, core, 4, true, 2},
    };
    for (const Case &c : cases) {
        c.from->glWaiting = 0;
        EXPECT_EQ(xprotoRequestWaits(c.from, c.request.data(), c.available), c.waits) << c.what;
        EXPECT_EQ(c.from->glWaiting, c.waiting) << c.what;
    }
    glxTags[1].displayTag = tag + 1;
    client.glWaiting = 0;
    EXPECT_TRUE(xprotoRequestWaits(&client, render.data(), uint32_t(render.size())))
        << "a GLXRender for a tag not bound in the library";
    dGLSettle(instance);
    glx = saved;
    dGLRemoveRequestHooks();
    EXPECT_EQ(xprotoRequestWaits, nullptr);
    client.next = nullptr;
    client.prev = &client;
}

// ---- Turns ----

// The clients waiting behind a client's frames are read in the order they
// began to wait, whatever their places in the client list, and one asked
// again keeps its place; the owner, whose own frames held it, comes after
// them all.
TEST_F(DirectThreadTurns, WaitersAreReadInTheOrderTheyBeganThenTheOwner)
{
    ASSERT_NO_FATAL_FAILURE(frameOf(&client));
    waits(&b);
    waits(&client, false);
    waits(&a);
    waits(&b); // its request asked once more, as when it is re-parsed
    EXPECT_EQ(readOnceIdle(3), (std::vector<uint32_t>{7, 6, 5}));
}

// A client that waited, was read, handed over frames and waits again has
// spent its place: one that began waiting meanwhile (behind its frames) is
// read first.
TEST_F(DirectThreadTurns, AClientThatDrewInBetweenQueuesBehindOneThatWaitedMeanwhile)
{
    ASSERT_NO_FATAL_FAILURE(frameOf(&client));
    waits(&a);
    ASSERT_EQ(readOnceIdle(1), (std::vector<uint32_t>{6}));
    ASSERT_NO_FATAL_FAILURE(frameOf(&a));
    waits(&b);
    ASSERT_EQ(readOnceIdle(1), (std::vector<uint32_t>{7}));
    ASSERT_NO_FATAL_FAILURE(frameOf(&client));
    waits(&a);
    waits(&b);
    EXPECT_EQ(readOnceIdle(2), (std::vector<uint32_t>{7, 6}));
}

// ---- Primitives left open ----

namespace {

int64_t primitiveClockMs;

// The client's GLX tag 1 binds the instance's tag; tag 2 is another
// client's binding of the window, on a context of its own lane or one that
// shares the suite's context's objects, and so its lane.
class DirectThreadPrimitives : public DirectThread {
protected:
    static constexpr uint8_t glxMajor = 150;
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DirectThread::SetUp());
        dGLInstallRequestHooks(glxMajor, NULL);
        other.index = 8;
        other.prev = &client;
        client.next = &other;
        client.prev = &other;
        GlxGlobals &glx = proxyState->extensions.glx;
        savedGlx = glx;
        glxTags[1].owner = &client;
        glxTags[1].displayTag = tag;
        glxTags[2].owner = &other;
        glx.tags = glxTags;
        glx.tagCount = 3;
    }
    void TearDown() override
    {
        currentClient = &client;
        if (otherContext)
            dGLDestroyContext(instance, otherContext);
        for (int pass = 0; pass < 3000 && dGLBusy(instance); pass++)
            loopPass(20);
        proxyState->extensions.glx = savedGlx;
        dGLRemoveRequestHooks();
        client.next = nullptr;
        client.prev = &client;
        loopSetClock(nullptr);
        DirectThread::TearDown();
    }
    // The other client's context, bound on the window and used once here.
    void giveOtherAContext(bool sharesTheLane)
    {
        uint32_t share = 0;
        for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
            if (sharesTheLane && each->context == instance->tags[tag].context)
                share = each->handle;
        currentClient = &other;
        otherContext = dGLCreateContext(instance, 0, visual.visualId, share, nullptr, 0);
        currentClient = nullptr;
        ASSERT_NE(otherContext, 0u);
        otherTag = dGLBindTag(instance, otherContext, uint32_t(window), uint32_t(window), 2);
        ASSERT_NE(otherTag, 0u);
        dGLMakeCurrent(instance, otherTag); // its first use synchronises here
        currentClient = &client;
        glxTags[2].displayTag = otherTag;
        ASSERT_EQ(instance->tags[otherTag].lane == instance->tags[tag].lane, sharesTheLane);
    }
    // Whether the other client's GLXRender waits in its input.
    bool otherWaits()
    {
        const uint8_t render[] = {glxMajor, X_GLXRender, 2, 0, 2, 0, 0, 0};
        return xprotoRequestWaits(&other, render, sizeof render);
    }
    void draw(ProxyClient *by, uint32_t on, const Body &body)
    {
        currentClient = by;
        dGLRender(instance, on, body.begin(), body.end());
        currentClient = &client;
    }
    // Loop passes, which end the GL threads' jobs here, until it holds.
    template <typename Until> bool passUntil(Until until)
    {
        for (int pass = 0; pass < 3000 && !until(); pass++)
            loopPass(20);
        return until();
    }
    // A triangle over the whole window in the colour, its last vertex and
    // glEnd left to the next request.
    static Body opening(float red, float green, float blue)
    {
        Body body;
        body.command(clearColor, {f(0), f(0), f(0), f(1)})
            .command(clear, {GL_COLOR_BUFFER_BIT})
            .command(color3f, {f(red), f(green), f(blue)})
            .command(begin, {GL_TRIANGLES})
            .command(vertex3f, {f(-1), f(-1), f(0)})
            .command(vertex3f, {f(3), f(-1), f(0)});
        return body;
    }
    static Body closing()
    {
        Body body;
        body.command(vertex3f, {f(-1), f(3), f(0)}).command(end, {});
        return body;
    }
    ProxyClient other = {};
    GlxTag glxTags[3] = {};
    GlxGlobals savedGlx = {};
    uint32_t otherContext = 0, otherTag = 0;
};

} // namespace

// A frame that leaves its primitive open goes to its lane's thread like any
// other; the client's next frames follow it there and draw it. A client on
// another lane is held by none of it meanwhile.
TEST_F(DirectThreadPrimitives, APrimitiveLeftOpenStaysOnItsLaneAndHoldsNoOtherLane)
{
    ASSERT_NO_FATAL_FAILURE(giveOtherAContext(false));
    draw(&client, tag, opening(1, 0, 0));
    EXPECT_EQ(client.glFramesAhead, 1u) << "handed over with its primitive open";
    ASSERT_TRUE(passUntil([&] { return client.glFramesAhead == 0; }));
    EXPECT_FALSE(dGLLane(instance).inBeginEnd) << "open there, not here";
    EXPECT_FALSE(dGLLaneNeedsFinish(instance, instance->tags[tag].lane))
        << "finished on its own thread only, not inside the primitive here";
    EXPECT_FALSE(otherWaits()) << "another lane is not held";
    Body depth;
    depth.command(clear, {GL_DEPTH_BUFFER_BIT});
    draw(&other, otherTag, depth);
    EXPECT_EQ(other.glFramesAhead, 1u) << "handed to its own lane";
    EXPECT_TRUE(passUntil([&] { return other.glFramesAhead == 0; })) << "and drawn there";
    draw(&client, tag, closing());
    EXPECT_EQ(client.glFramesAhead, 1u);
    dGLSettle(instance);
    EXPECT_EQ(middle(), (std::vector<uint8_t>{255, 0, 0}));
}

// A client sharing the holder's context objects runs on its lane: its GLX
// requests wait while the holder's primitive is open, and are read again at
// the glEnd. A primitive begun again within the time-out of the last one's
// end counts from the first glBegin; past the time-out it is ended on the
// lane, the waiting client read again, and the holder denied for a while:
// its next open primitive holds nobody.
TEST_F(DirectThreadPrimitives, AClientOfTheSameLaneWaitsUntilTheGlEndOrTheTimeOut)
{
    primitiveClockMs = 1000;
    loopSetClock([] { return primitiveClockMs; });
    loopPass(0);
    instance->beginTimeout = 500;
    LogCapture log("directthread_test", {&logWarningChannel, &logXhintChannel}, true);
    ASSERT_NO_FATAL_FAILURE(giveOtherAContext(true));
    draw(&client, tag, opening(1, 0, 0));
    dGLSettle(instance);
    EXPECT_TRUE(otherWaits()) << "held by the open primitive";
    const uint8_t holders[] = {glxMajor, X_GLXRender, 2, 0, 1, 0, 0, 0};
    EXPECT_FALSE(xprotoRequestWaits(&client, holders, sizeof holders)) << "its holder is not";
    draw(&client, tag, closing());
    EXPECT_TRUE(passUntil([&] { return !otherWaits(); })) << "served after the glEnd";
    EXPECT_EQ(middle(), (std::vector<uint8_t>{255, 0, 0}));

    primitiveClockMs = 1100;
    loopPass(0);
    draw(&client, tag, opening(0, 0, 1));
    draw(&client, tag, Body().command(vertex3f, {f(-1), f(3), f(0)}));
    dGLSettle(instance);
    EXPECT_TRUE(otherWaits());
    primitiveClockMs = 1499;
    loopPass(0);
    EXPECT_TRUE(otherWaits()) << "its time runs from the first glBegin, not yet out";
    EXPECT_TRUE(LogCapture::lines().empty());
    primitiveClockMs = 1500;
    EXPECT_TRUE(passUntil([&] { return !otherWaits(); })) << "served after the time-out";
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("stayed between glBegin and glEnd for 500 ms"),
              std::string::npos)
        << LogCapture::lines()[0];
    EXPECT_EQ(middle(), (std::vector<uint8_t>{0, 0, 255})) << "ended there";

    draw(&client, tag, Body().command(begin, {GL_POINTS}));
    dGLSettle(instance);
    EXPECT_FALSE(otherWaits()) << "the holder is denied for a while";
    draw(&client, tag, Body().command(end, {}));
    dGLSettle(instance);

    // A holder's tag goes (as at its close) with its primitive open: the
    // lane lets go of the primitive there, and the others wait no more.
    draw(&other, otherTag, Body().command(begin, {GL_POINTS}));
    ASSERT_TRUE(passUntil([&] { return other.glFramesAhead == 0; }));
    EXPECT_TRUE(xprotoRequestWaits(&client, holders, sizeof holders)) << "the other holds it";
    dGLDestroyTag(instance, otherTag);
    EXPECT_TRUE(passUntil([&] { return !xprotoRequestWaits(&client, holders, sizeof holders); }));
    draw(&client, tag, Body().command(begin, {GL_POINTS}).command(end, {}));
    dGLSettle(instance);
    EXPECT_EQ(LogCapture::lines().size(), 1u) << "no glBegin inside a primitive";
}
