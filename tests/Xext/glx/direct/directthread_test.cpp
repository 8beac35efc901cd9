// Xext/glx/direct/directthread_test.cpp - frames handed to the GL thread: which
// GLXRender bodies may go, that a frame drawn there is what the main thread
// reads back once it settled it, that the client waits meanwhile, that
// what the thread logs is written by the main thread, that a swap under a
// recording has shown its frame when it returns, and the turns in which the
// clients that waited for frames are read again.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>
#include <X11/Xutil.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/xproto.h"
#include "Xext/glx/direct/directbudget.h"
#include "Xext/glx/direct/directrender.h"
#include "Xext/glx/direct/directsingles.h"
#include "Xext/glx/direct/directtags.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/glx/direct/directvendor.h"
#include "Xext/glx/direct/instance.h"
#include "Xext/glx/direct/renderbody.h"
#include "Xext/glx/glwindowsuite.h"
#include "Xext/glx/glx.h"
#include "Xext/glx/shadows.h"
#include "Xext/glx/tags.h"
#include "Xext/trell/trell.h"
#include "Proxy/xcore.h"
#include "runtime/buffer.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/logcapture.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

namespace {

using Body = RenderBody;

uint32_t f(float value)
{
    return floatBits(value);
}

constexpr uint16_t callList = 1, begin = 4, color3f = 8, end = 23, vertex3f = 70, clear = 127,
                   clearColor = 130, pixelStoreHeadedTexImage2D = 110, drawShipped = 300,
                   unknown = 9999;

TEST(DirectThreadBodies, OnlyCommandsTheLibraryRunsAloneGo)
{
    struct Case {
        const char *what;
        Body body;
        bool detachable;
    };
    Case cases[] = {
        {"a list call and a clear", Body().command(callList, {1}).command(clear, {0x4000}), true},
        {"a whole primitive",
         Body()
             .command(begin, {GL_TRIANGLES})
             .command(vertex3f, {f(0), f(0), f(0)})
             .command(end, {}),
         true},
        {"a glBegin left open, which stays open on the lane", Body().command(begin, {GL_TRIANGLES}),
         true},
        {"a glEnd of an earlier request", Body().command(vertex3f, {0, 0, 0}).command(end, {}),
         true},
        {"a glBegin inside a primitive",
         Body().command(begin, {GL_LINES}).command(begin, {GL_LINES}).command(end, {}), true},
        {"a texture image, charged under the budget's lock, its binding learnt at the job's end",
         Body().command(clear, {0x4000}).command(pixelStoreHeadedTexImage2D, {0, 0, 0}), true},
        {"a draw from arrays, whose checks ask only the library",
         Body().command(drawShipped, {GL_POINTS, 0, 3, 0}), true},
        {"a command the executor does not know", Body().command(unknown, {}), false},
        {"bytes after the last whole command",
         [] {
             Body body;
             body.command(clear, {0x4000});
             body.bytes.insert(body.bytes.end(), {8, 0});
             return body;
         }(),
         false},
        {"no commands at all", Body(), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dGLRenderDetachable(c.body.begin(), c.body.end()), c.detachable) << c.what;

    // A large command: its header, then the body; whole or not at all.
    Body large;
    large.bytes = {16, 0, 0, 0, color3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(dGLRenderLargeDetachable(large.begin(), 16));
    EXPECT_FALSE(dGLRenderLargeDetachable(large.begin(), 12)) << "shorter than it says";
    large.bytes[4] = uint8_t(pixelStoreHeadedTexImage2D);
    EXPECT_TRUE(dGLRenderLargeDetachable(large.begin(), 16)) << "an image";
    large.bytes[4] = uint8_t(begin);
    EXPECT_TRUE(dGLRenderLargeDetachable(large.begin(), 16)) << "a glBegin alone";
    large.bytes[4] = uint8_t(unknown & 0xff);
    large.bytes[5] = uint8_t(unknown >> 8);
    EXPECT_FALSE(dGLRenderLargeDetachable(large.begin(), 16)) << "a command it does not know";
}

// The suite's window with a client on whose behalf the frames come: it is in
// the client list, as the road has it, so that the thread's end reaches it.
class DirectThread : public GlWindowSuite {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GlWindowSuite::SetUp());
        loopInit();
        client.index = 5;
        client.next = nullptr;
        client.prev = &client;
        clientList = &client;
        currentClient = &client;
        // The tag was made current here: the first time synchronises the
        // client's link, which only the main thread may do.
        ASSERT_FALSE(instance->tags[tag].fresh);
    }
    void TearDown() override
    {
        currentClient = nullptr;
        clientList = nullptr;
        GlWindowSuite::TearDown();
        loopFreeAll();
    }
    // The red, green and blue of the window's middle pixel, read on this
    // thread (which takes the library back from the GL thread).
    std::vector<uint8_t> middle()
    {
        uint32_t count = 0, elementSize = 0;
        const uint8_t *image = dGLReadPixels(instance, tag, side / 2, side / 2, 1, 1, GL_RGBA,
                                             GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
        if (!image || count < 4)
            return {};
        return {image[0], image[1], image[2]};
    }
    ProxyClient client = {};
};

TEST_F(DirectThread, AFrameDrawnThereIsReadBackHereOnceSettled)
{
    Body red;
    red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    dGLRender(instance, tag, red.begin(), red.end());
    ASSERT_NE(instance->thread, nullptr) << "the frame went to the GL thread";
    EXPECT_EQ(client.glFramesAhead, 1u) << "the GL thread holds one frame of the client";
    EXPECT_EQ(client.glWaiting, 0) << "it may send more frames meanwhile";
    EXPECT_EQ(dGLLane(instance).currentTag, 0u) << "the main thread let go of the context";
    dGLSettle(instance);
    EXPECT_EQ(client.glFramesAhead, 0u);
    EXPECT_EQ(middle(), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(dGLLane(instance).currentTag, tag) << "taken back by the read";

    // The next frame goes there again, the context handed back once more.
    Body green;
    green.command(clearColor, {f(0), f(1), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    dGLRender(instance, tag, green.begin(), green.end());
    EXPECT_EQ(client.glFramesAhead, 1u);
    EXPECT_EQ(middle(), (std::vector<uint8_t>{0, 255, 0}));
}

// Frames queue on the GL thread in the order sent, up to two frames ahead;
// then the client waits, and is read again once all of them ran.
TEST_F(DirectThread, AClientQueuesTwoFramesAheadThenWaits)
{
    const float shades[] = {0.2f, 0.4f, 0.6f, 0.8f};
    for (float shade : shades) {
        Body body;
        body.command(clearColor, {f(shade), f(0), f(0), f(1)})
            .command(clear, {GL_COLOR_BUFFER_BIT});
        EXPECT_EQ(client.glWaiting, 0) << "read while fewer are ahead";
        dGLRender(instance, tag, body.begin(), body.end());
    }
    EXPECT_EQ(client.glFramesAhead, 4u);
    EXPECT_EQ(client.glWaiting, 2) << "four requests ahead: not read";
    dGLSettle(instance);
    EXPECT_EQ(client.glFramesAhead, 0u);
    EXPECT_EQ(client.glWaiting, 3) << "all ran: read again, after those that waited";
    std::vector<uint8_t> last = middle();
    ASSERT_EQ(last.size(), 3u);
    EXPECT_NEAR(last[0], 204, 2) << "the last frame sent was the last drawn";
}

TEST_F(DirectThread, WhatTheThreadLogsIsWrittenHereWhenTheFrameIsSettled)
{
    LogCapture log("directthread_test", {&logWarningChannel}, true);
    // Color3f with two of its three floats: the library is not called.
    Body shortColor;
    shortColor.command(color3f, {f(1), f(1)});
    dGLRender(instance, tag, shortColor.begin(), shortColor.end());
    ASSERT_EQ(client.glFramesAhead, 1u);
    dGLSettle(instance);
    ASSERT_EQ(LogCapture::lines().size(), 1u);
    EXPECT_NE(LogCapture::lines()[0].find("Short render command #8"), std::string::npos)
        << LogCapture::lines()[0];
}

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

// A draw from arrays past what the client may leave the library undrawn is
// made on its GL thread in pieces, finished one by one: a strip's pieces
// overlap and keep its triangles' facing (with back faces culled, a piece
// begun on an odd vertex would leave a hole). A fan reaches back to its
// first vertex from every triangle and is refused whole.
TEST_F(DirectThread, ADrawPastTheRoomIsMadeInPiecesOfWholePrimitives)
{
    constexpr uint32_t enable = 139, enableArray = 292, columns = 21;
    // Room for eleven vertices (an odd piece for a strip); the strip has 42.
    instance->memoryLimit = 11 * dGLQueuedVertexBytes(0) + dGLQueuedVertexBytes(0) / 2;
    struct Case {
        const char *what;
        uint32_t mode;
        uint8_t shade; // of every pixel after it
        GLenum error;
    };
    const Case cases[] = {
        {"a triangle strip", GL_TRIANGLE_STRIP, 255, GL_NO_ERROR},
        {"a quad strip", GL_QUAD_STRIP, 255, GL_NO_ERROR},
        {"a triangle fan", GL_TRIANGLE_FAN, 0, GL_OUT_OF_MEMORY},
    };
    Body setUp;
    setUp.command(enable, {GL_CULL_FACE}).command(enableArray, {GL_VERTEX_ARRAY, 0});
    dGLRender(instance, tag, setUp.begin(), setUp.end());
    dGLSettle(instance);
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        // Columns across the whole window, each top vertex before the bottom
        // one: counter-clockwise, front-facing triangles.
        std::vector<uint32_t> strip = {each.mode, 0, 2 * columns, 1, GL_FLOAT, 2, GL_VERTEX_ARRAY,
                                       0,         0};
        for (uint32_t i = 0; i < columns; i++) {
            float x = -1 + 2.0f * float(i) / (columns - 1);
            strip.insert(strip.end(), {f(x), f(1), f(x), f(-1)});
        }
        Body frame;
        frame.command(clearColor, {f(0), f(0), f(0), f(1)})
            .command(clear, {GL_COLOR_BUFFER_BIT})
            .command(drawShipped, strip);
        dGLRender(instance, tag, frame.begin(), frame.end());
        EXPECT_EQ(client.glFramesAhead, 1u) << "drawn on the GL thread";
        dGLSettle(instance);
        uint32_t count = 0, elementSize = 0;
        const uint8_t *image = dGLReadPixels(instance, tag, 0, 0, side, side, GL_RED,
                                             GL_UNSIGNED_BYTE, 0, 0, &count, &elementSize);
        ASSERT_NE(image, nullptr);
        ASSERT_GE(count, uint32_t(side * side));
        std::vector<uint8_t> red(image, image + side * side);
        EXPECT_EQ(std::count(red.begin(), red.end(), each.shade), side * side);
        EXPECT_EQ(dGLGetError(instance, tag), each.error);
    }
}

} // namespace

// What the frames in flight read (context records, a share group's costs)
// changes only once the thread is idle: a leaving client's destroy must not
// free them under a frame.
TEST_F(DirectThread, WorkOnWhatFramesReadWaitsUntilTheThreadIsIdle)
{
    int ran = 0;
    dGLWhenIdle(instance, [&ran] { ran++; });
    EXPECT_EQ(ran, 1) << "no frame in flight: at once";

    Body red;
    red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    dGLRender(instance, tag, red.begin(), red.end());
    ASSERT_EQ(client.glFramesAhead, 1u);
    dGLWhenIdle(instance, [&ran] { ran++; });
    EXPECT_EQ(ran, 1) << "a frame in flight: not yet";
    // The thread tells the loop once its queue ran empty.
    for (int pass = 0; pass < 500 && ran < 2; pass++)
        loopPass(20);
    EXPECT_EQ(ran, 2) << "run once the frame ended here";
    EXPECT_EQ(client.glFramesAhead, 0u);

    // A context of the frame's lane (it shares the objects of the frame's
    // context) destroyed under a frame: its record stays until then. One of
    // another client's lane goes at once.
    uint32_t share = 0;
    for (const DglContextHandle *each = instance->contextHandles; each; each = each->next)
        if (each->context == instance->tags[tag].context)
            share = each->handle;
    ASSERT_NE(share, 0u);
    uint32_t other = dGLCreateContext(instance, 0, visual.visualId, share, nullptr, 0);
    ASSERT_NE(other, 0u);
    ProxyClient stranger = {};
    stranger.index = 9;
    currentClient = &stranger;
    uint32_t strangers = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    currentClient = &client;
    ASSERT_NE(strangers, 0u);
    dGLRender(instance, tag, red.begin(), red.end());
    ASSERT_EQ(client.glFramesAhead, 1u);
    dGLDestroyContext(instance, other);
    EXPECT_NE(dGLContextOfHandle(instance, other), nullptr) << "freed under the frame";
    dGLDestroyContext(instance, strangers);
    EXPECT_EQ(dGLContextOfHandle(instance, strangers), nullptr) << "another lane waits for none";
    for (int pass = 0; pass < 500 && dGLContextOfHandle(instance, other); pass++)
        loopPass(20);
    EXPECT_EQ(dGLContextOfHandle(instance, other), nullptr) << "freed once the thread is idle";
}

// A texture image goes to the GL thread with the frame that draws with it;
// the share group's shadows, which the main thread keeps, learn its binding
// when the job ends here.
TEST_F(DirectThread, ATextureImageDrawnThereIsLearntByTheShadowsWhenItsJobEnds)
{
    constexpr uint16_t texCoord2f = 54, texParameteri = 107, enable = 139, bindTexture = 4117;
    constexpr uint32_t texture = 5;
    GlxShareGroup group = {};
    GlxContext context = {};
    context.shareGroup = &group;
    GlxTag glxTags[2] = {};
    glxTags[1].owner = &client;
    glxTags[1].context = &context;
    glxTags[1].displayTag = tag;
    GlxGlobals &glx = proxyState->extensions.glx;
    GlxGlobals saved = glx;
    glx.tags = glxTags;
    glx.tagCount = 2;
    instance->tags[tag].owner = 1;

    // A blue texel over the whole window: its pixel head packs rows tight.
    Body frame;
    frame.command(bindTexture, {GL_TEXTURE_2D, texture})
        .command(pixelStoreHeadedTexImage2D, {0, 0, 0, 0, 1, GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0,
                                              GL_RGBA, GL_UNSIGNED_BYTE, 0xFFFF0000u})
        .command(texParameteri, {GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST})
        .command(enable, {GL_TEXTURE_2D})
        .command(begin, {GL_QUADS});
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto &corner : corners)
        frame.command(texCoord2f, {f(0), f(0)}).command(vertex3f, {f(corner[0]), f(corner[1]), 0});
    frame.command(end, {});
    dGLRender(instance, tag, frame.begin(), frame.end());
    ASSERT_EQ(client.glFramesAhead, 1u) << "handed to the GL thread";
    EXPECT_EQ(group.textureCount, 0u) << "learnt when the job ends here, not on the thread";
    dGLSettle(instance);
    ASSERT_GT(group.textureCount, texture);
    EXPECT_EQ(group.textures[texture].target, uint32_t(GL_TEXTURE_2D));
    EXPECT_EQ(group.textures[texture].unit, uint32_t(GL_TEXTURE0));
    EXPECT_EQ(middle(), (std::vector<uint8_t>{0, 0, 255}));

    instance->tags[tag].owner = 0;
    glx = saved;
    free(group.textures);
}

// ---- Turns ----

namespace {

constexpr uint8_t turnsGlxMajor = 150, readMajor = 200;
std::vector<uint32_t> readLog; // the clients whose requests ran, in order

int recordRead(uint8_t *, uint32_t)
{
    readLog.push_back(currentClient->index);
    return 0;
}

// The frame owner and two more clients, each on a socket of its own, in the
// client list in that order; a client's request of major 200 names it in
// readLog once the loop read it. Clients that waited for frames are read
// again in turns, one a pass, in the order the turns were given: that order
// is readLog's.
class DirectThreadTurns : public DirectThread {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DirectThread::SetUp());
        dGLInstallRequestHooks(turnsGlxMajor, NULL);
        savedHandler = proxyState->requestHandlers[readMajor];
        proxyState->requestHandlers[readMajor] = recordRead;
        readLog.clear();
        a.index = 6;
        b.index = 7;
        client.next = &a;
        a.prev = &client;
        a.next = &b;
        b.prev = &a;
        client.prev = &b;
        ProxyClient *all[] = {&client, &a, &b};
        for (int i = 0; i < 3; i++) {
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            transports[i].fd = fds[0];
            peers[i] = fds[1];
            all[i]->transport = &transports[i];
            all[i]->parser.state = 4;
        }
    }
    void TearDown() override
    {
        dGLSettle(instance);
        dGLRemoveRequestHooks();
        proxyState->requestHandlers[readMajor] = savedHandler;
        for (ProxyClient *c : {&client, &a, &b}) {
            loopCancel(c->readOrder);
            loopCancel(c->hangUpOrder);
            c->readOrder = c->hangUpOrder = nullptr;
            bufConsume(&c->input, c->input.length);
            // An answer written behind what a client sent since is held.
            seqFreeBarriers(c);
            c->transport = nullptr;
        }
        for (int i = 0; i < 3; i++) {
            close(transports[i].fd);
            close(peers[i]);
        }
        client.next = nullptr;
        client.prev = &client;
        DirectThread::TearDown();
    }
    // A frame of the owner on the GL thread.
    void frameOf(ProxyClient *owner)
    {
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        currentClient = owner;
        dGLRender(instance, tag, red.begin(), red.end());
        currentClient = &client;
        ASSERT_EQ(owner->glFramesAhead, 1u) << "handed over";
    }
    // The client's request waits in its input: a GLX request behind another
    // client's frames, anything behind its own. What it holds then is the
    // request that names it once read.
    void waits(ProxyClient *c, bool glx = true)
    {
        const uint8_t single[] = {turnsGlxMajor, X_GLsop_GetError, 2, 0, 1, 0, 0, 0},
                      core[] = {43, 0, 1, 0};
        EXPECT_TRUE(glx ? xprotoRequestWaits(c, single, sizeof single)
                        : xprotoRequestWaits(c, core, sizeof core))
            << "client " << c->index;
        EXPECT_EQ(c->readOrder, nullptr) << "client " << c->index << " is not read";
        c->parser.yielded = 1;
        const uint8_t named[] = {readMajor, 0, 1, 0};
        if (!c->input.length) {
            ASSERT_TRUE(bufAppend(named, sizeof named, &c->input));
        }
    }
    // The clients read once the GL thread's queue ran empty, as the loop
    // learns it, until count of them were.
    std::vector<uint32_t> readOnceIdle(size_t count)
    {
        readLog.clear();
        for (int pass = 0; pass < 1000 && readLog.size() < count; pass++)
            loopPass(20);
        // A pass more: a client read twice or one read too many shows.
        loopPass(0);
        return readLog;
    }
    ProxyClient a = {}, b = {};
    ConnTransport transports[3] = {};
    int peers[3] = {-1, -1, -1};
    RequestHandler *savedHandler = nullptr;
};

} // namespace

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

// A recording reads a frame as soon as its swap returns: while one runs, a
// swap is not handed to the GL thread, and when it returns the window on the
// display shows the frame, the frames before it having run first.
TEST_F(DirectThread, WhileARecordingRunsASwapShowsTheFrameBeforeIt)
{
    XMapWindow(display, window);
    XSync(display, False);
    struct Recording {
        Recording() { recordingCount++; }
        ~Recording() { recordingCount--; }
    };
    const float shades[] = {1, 0.5f};
    for (float shade : shades) {
        SCOPED_TRACE(shade);
        Body frame;
        frame.command(clearColor, {f(0), f(shade), f(0), f(1)})
            .command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, frame.begin(), frame.end());
        ASSERT_EQ(client.glFramesAhead, 1u) << "a frame goes there while a recording runs";
        Recording recording;
        // The swap follows the frame there; once both ended, the display
        // shows the frame the recording flushed for.
        dGLSwapBuffers(instance, tag, uint32_t(window));
        dGLSettle(instance);
        EXPECT_EQ(client.glFramesAhead, 0u);
        EXPECT_FALSE(dGLBusy(instance));
        XImage *image = XGetImage(display, window, side / 2, side / 2, 1, 1, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        EXPECT_NEAR(double((pixel >> 8) & 0xff), 255 * shade, 2) << std::hex << pixel;
        EXPECT_EQ(pixel & 0xff00ff, 0u) << std::hex << pixel;
    }
}

// ---- Object commands ----

namespace {

constexpr uint16_t shaderSource = 253, compileShader = 240, attachShader = 241, linkProgram = 242,
                   useProgram = 243, bindBuffer = 290, arrayPointer = 291, enableArray = 292,
                   bufferData = 298;
// The client's names of its programs and shaders lie this far above the
// library's, so that a name the library gets unmapped is none of its own.
constexpr uint32_t clientNameOffset = 100;
constexpr uint32_t clientTag = 1;
// The two strings of the fragment shader every frame here draws with.
const std::string sourceHead = "void main() {",
                  sourceTail = " gl_FragColor = vec4(0.2, 0.6, 1.0, 1.0); }";

// The client's GLX tag 1 binds the instance's tag (its context in the
// suite's share group), as the GLX layer has it, so that the shadows map
// and learn the client's names.
class DirectThreadObjects : public DirectThread {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(DirectThread::SetUp());
        giveContext(0x600001);
        GlxGlobals &glx = proxyState->extensions.glx;
        savedGlx = glx;
        glxTags[clientTag].owner = &client;
        glxTags[clientTag].context = &context;
        glxTags[clientTag].displayTag = tag;
        glx.tags = glxTags;
        glx.tagCount = 2;
        instance->tags[tag].owner = clientTag;
    }
    void TearDown() override
    {
        if (instance) {
            dGLSettle(instance);
            instance->tags[tag].owner = 0;
        }
        proxyState->extensions.glx = savedGlx;
        glxShareGroupFreeShadows(&group);
        DirectThread::TearDown();
    }
    // A shader and a program made in the library here, which the shadows
    // know under the client's names.
    struct Objects {
        uint32_t shader, program;
    };
    Objects makeObjects()
    {
        const DglEntryPoints &gl = instance->entryPoints;
        dGLMakeCurrent(instance, tag);
        Objects made{gl.glCreateShader(GL_FRAGMENT_SHADER), gl.glCreateProgram()};
        glxShadowCreateShader(clientTag, made.shader + clientNameOffset, made.shader,
                              GL_FRAGMENT_SHADER);
        glxShadowCreateProgram(clientTag, made.program + clientNameOffset, made.program);
        return made;
    }
    // The words of a ShaderSource of the strings.
    static std::vector<uint32_t> source(uint32_t shader, const std::vector<std::string> &strings)
    {
        std::vector<uint32_t> words = {shader, uint32_t(strings.size())};
        std::string text;
        for (const std::string &each : strings) {
            words.push_back(uint32_t(each.size()));
            text += each;
        }
        text.resize((text.size() + 3) / 4 * 4, '\0');
        for (size_t at = 0; at < text.size(); at += 4) {
            uint32_t word;
            memcpy(&word, text.data() + at, 4);
            words.push_back(word);
        }
        return words;
    }
    // A frame that fills a buffer with a square over the whole window,
    // builds a program of the shader (the client's names) and draws the
    // square from the buffer with it.
    static Body frame(uint32_t shader, uint32_t program, uint32_t buffer)
    {
        Body body;
        body.command(clearColor, {f(0), f(0), f(0), f(1)})
            .command(clear, {GL_COLOR_BUFFER_BIT})
            .command(bindBuffer, {GL_ARRAY_BUFFER, buffer})
            .command(bufferData, {32, 0, GL_ARRAY_BUFFER, GL_STATIC_DRAW, 0, f(-1), f(-1), f(1),
                                  f(-1), f(-1), f(1), f(1), f(1)})
            .command(shaderSource, source(shader, {sourceHead, sourceTail}))
            .command(compileShader, {shader})
            .command(attachShader, {program, shader})
            .command(linkProgram, {program})
            .command(useProgram, {program})
            .command(arrayPointer, {0, 0, GL_VERTEX_ARRAY, 0, 2, GL_FLOAT, 0, 0})
            .command(enableArray, {GL_VERTEX_ARRAY, 0})
            .command(drawShipped, {GL_TRIANGLE_STRIP, 0, 4, 0});
        return body;
    }
    // What the shadows know of the objects: the shader's source, compiled,
    // the program linked from it and in use, and the buffer bound.
    struct Learned {
        std::string source;
        uint32_t strings;
        bool compiled, linked, attached, inUse, bufferBound;
        bool operator==(const Learned &) const = default;
        friend std::ostream &operator<<(std::ostream &out, const Learned &known)
        {
            return out << "{\"" << known.source << "\" in " << known.strings << " strings"
                       << (known.compiled ? ", compiled" : "") << (known.linked ? ", linked" : "")
                       << (known.attached ? ", attached" : "") << (known.inUse ? ", in use" : "")
                       << (known.bufferBound ? ", buffer bound" : "") << "}";
        }
    };
    Learned learned(const Objects &objects, uint32_t buffer)
    {
        Learned known{};
        const GlxShader *shader = glxFindShader(clientTag, objects.shader);
        const GlxProgram *program = glxFindProgram(clientTag, objects.program);
        if (!shader || !program)
            return known;
        known.strings = shader->stringCount;
        uint64_t total = 0;
        for (uint32_t i = 0; i < shader->stringCount; i++)
            total += shader->stringLengths[i];
        if (shader->source)
            known.source.assign(shader->source, total);
        known.compiled = shader->compiled;
        known.linked = program->linked;
        known.attached = program->attachments && program->attachments->shader == shader;
        known.inUse = program->inUse;
        const GlxBufferRecord *record = glxFindBuffer(buffer, &group);
        known.bufferBound = record && record->target == GL_ARRAY_BUFFER;
        return known;
    }

    GlxTag glxTags[2] = {};
    GlxGlobals savedGlx{};
};

const std::vector<uint8_t> drawnColour = {51, 153, 255};

} // namespace

// A frame of buffers, shaders and programs goes to the GL thread: the
// client's names reach the library as its own, the picture is the one the
// same frame gives here, and the shadows learn of it only when its job
// ends here - not while it runs, nor once it ran there. A context another
// client makes meanwhile changes the context records the frame's charges
// walk.
TEST_F(DirectThreadObjects, ObjectCommandsRunThereAndTheShadowsLearnWhenTheJobEnds)
{
    constexpr uint32_t hereBuffer = 7, thereBuffer = 8;
    const Objects here = makeObjects(), there = makeObjects();
    const Learned all = {sourceHead + sourceTail, 2, true, true, true, true, true};

    // Here, as the main thread runs a frame it may not hand over.
    Body hereFrame =
        frame(here.shader + clientNameOffset, here.program + clientNameOffset, hereBuffer);
    dGLRunRender(instance, tag, hereFrame.begin(), hereFrame.end());
    ASSERT_EQ(instance->thread, nullptr);
    EXPECT_EQ(learned(here, hereBuffer), all) << "learned at once here";
    const std::vector<uint8_t> drawnHere = middle();
    ASSERT_EQ(drawnHere.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_NEAR(drawnHere[i], drawnColour[i], 2) << "drawn by the program, component " << i;
    // Back to the fixed pipeline: a program not used there draws white.
    const DglEntryPoints &gl = instance->entryPoints;
    gl.glUseProgram(0);
    gl.glDisableClientState(GL_VERTEX_ARRAY);
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);

    // A name mapped twice, or not at all, is one the shadows do not know.
    LogCapture log("directthread_test", {&logProblemChannel, &logWarningChannel}, true);
    Body thereFrame =
        frame(there.shader + clientNameOffset, there.program + clientNameOffset, thereBuffer);
    dGLRender(instance, tag, thereFrame.begin(), thereFrame.end());
    ASSERT_NE(instance->thread, nullptr);
    ASSERT_EQ(client.glFramesAhead, 1u) << "handed to the GL thread";
    ProxyClient stranger = {};
    stranger.index = 9;
    currentClient = &stranger;
    uint32_t strangers = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    currentClient = &client;
    EXPECT_NE(strangers, 0u);
    // A call behind the frame on its lane says when the frame ran there
    // (its signal outlives the test should the wait give up).
    struct Signal {
        std::mutex mutex;
        std::condition_variable ran;
        bool set = false;
    };
    auto signal = std::make_shared<Signal>();
    ASSERT_TRUE(dGLDefer(instance, instance->tags[tag].lane, [signal](DglInstance *) {
        std::lock_guard<std::mutex> lock(signal->mutex);
        signal->set = true;
        signal->ran.notify_one();
    }));
    {
        std::unique_lock<std::mutex> lock(signal->mutex);
        ASSERT_TRUE(signal->ran.wait_for(lock, std::chrono::seconds(60),
                                         [&signal] { return signal->set; }));
    }
    EXPECT_EQ(learned(there, thereBuffer), Learned{}) << "ran there, not yet ended here";
    for (int pass = 0; pass < 3000 && dGLBusy(instance); pass++)
        loopPass(20);
    ASSERT_FALSE(dGLBusy(instance));
    EXPECT_EQ(learned(there, thereBuffer), all);
    EXPECT_EQ(middle(), drawnHere);
    EXPECT_EQ(LogCapture::lines(), std::vector<std::string>{});
    if (strangers)
        dGLDestroyContext(instance, strangers);
}

namespace {

// A vendor-private request run as the GLX layer's runner does.
void runVendorCode(DglInstance *instance, uint32_t tag, const uint8_t *request, uint32_t length)
{
    uint32_t code;
    memcpy(&code, request + 4, 4);
    dGLVendorPrivate(instance, tag, code, request + 12, request + length);
}

} // namespace

// A request that makes a shader under the client's name is on the GL
// thread: a frame naming programs or shaders does not follow it there but
// waits in its client's input (one naming none follows), and handed all the
// same it maps its names only once that request ended here, by the shader
// the request made.
TEST_F(DirectThreadObjects, AFrameMapsItsNamesOnlyAfterTheRequestsThatMayMakeThem)
{
    constexpr uint8_t glxMajor = 150;
    constexpr uint32_t createShader = 90000, clientShader = 200;
    // A second shader, made here before (making it would end the request):
    // the frame gives it two strings after the first's one, and each
    // command's lengths are its own when the shadows learn them.
    const Objects second = makeObjects();
    dGLInstallRequestHooks(glxMajor, NULL);
    std::vector<uint8_t> create = {glxMajor, X_GLXVendorPrivate, 5, 0};
    for (uint32_t word : {createShader, clientTag, clientShader, uint32_t(GL_FRAGMENT_SHADER)})
        create.insert(create.end(), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                     uint8_t(word >> 24)});
    ASSERT_TRUE(
        dGLDetachRequest(instance, tag, create.data(), uint32_t(create.size()), runVendorCode));
    ASSERT_EQ(client.glFramesAhead, 1u);

    auto render = [](const Body &body) {
        std::vector<uint8_t> bytes = {glxMajor, X_GLXRender, 0, 0, clientTag, 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes[2] = uint8_t(bytes.size() / 4);
        return bytes;
    };
    Body naming, plain;
    naming.command(compileShader, {clientShader});
    plain.command(clear, {GL_COLOR_BUFFER_BIT});
    const std::vector<uint8_t> namingRequest = render(naming), plainRequest = render(plain);
    EXPECT_TRUE(xprotoRequestWaits(&client, namingRequest.data(), uint32_t(namingRequest.size())))
        << "a frame naming a shader";
    client.glWaiting = 0;
    EXPECT_FALSE(xprotoRequestWaits(&client, plainRequest.data(), uint32_t(plainRequest.size())))
        << "a frame naming none";

    Body frame;
    frame.command(shaderSource, source(clientShader, {sourceHead}))
        .command(shaderSource, source(second.shader + clientNameOffset, {sourceHead, sourceTail}));
    dGLRender(instance, tag, frame.begin(), frame.end());
    EXPECT_EQ(client.glFramesAhead, 1u) << "the request ended here, the frame handed over";
    dGLSettle(instance);
    dGLRemoveRequestHooks();

    uint32_t library = glxMapShaderName(clientTag, clientShader);
    ASSERT_NE(library, clientShader) << "the shadows know the shader the request made";
    auto sources = [](uint32_t shader) {
        std::vector<std::string> strings;
        const GlxShader *record = glxFindShader(clientTag, shader);
        for (uint32_t i = 0, at = 0; record && i < record->stringCount; i++) {
            strings.emplace_back(record->source + at, record->stringLengths[i]);
            at += record->stringLengths[i];
        }
        return strings;
    };
    EXPECT_EQ(sources(library), std::vector<std::string>{sourceHead});
    EXPECT_EQ(sources(second.shader), (std::vector<std::string>{sourceHead, sourceTail}));
    GLint length = 0;
    dGLMakeCurrent(instance, tag);
    instance->entryPoints.glGetShaderiv(library, GL_SHADER_SOURCE_LENGTH, &length);
    EXPECT_EQ(length, GLint(sourceHead.size() + 1)) << "the library's shader has the source";
}

// The state copy runs its own commands on the client's context here: the
// shadows, which learn nothing of them while it runs, would learn of them
// when a job ended after it.
TEST_F(DirectThreadObjects, TheStateCopysCommandsRunHere)
{
    const Objects objects = makeObjects();
    Body use;
    use.command(useProgram, {objects.program + clientNameOffset});
    proxyState->extensions.glx.copyInProgress = 1;
    dGLRender(instance, tag, use.begin(), use.end());
    proxyState->extensions.glx.copyInProgress = 0;
    EXPECT_EQ(client.glFramesAhead, 0u);
    EXPECT_FALSE(dGLBusy(instance));
    dGLSettle(instance);
    const GlxProgram *program = glxFindProgram(clientTag, objects.program);
    ASSERT_NE(program, nullptr);
    EXPECT_FALSE(program->inUse);
}

namespace {

// What the last vendor code run by runVendorCodeNoted answered (on the GL
// thread).
std::atomic<int> vendorAnswer{-1};

void runVendorCodeNoted(DglInstance *instance, uint32_t tag, const uint8_t *request,
                        uint32_t length)
{
    uint32_t code;
    memcpy(&code, request + 4, 4);
    vendorAnswer = dGLVendorPrivate(instance, tag, code, request + 12, request + length);
}

} // namespace

// A client binds its own GLX pixmap as a texture behind its frames, on its
// lane's thread: the square drawn with it shows the pixmap. A GLX pixmap
// made on another lane's connection, unknown on this one's, is refused.
TEST_F(DirectThreadObjects, AClientsOwnGlxPixmapIsBoundAsATextureBehindItsFrames)
{
    constexpr uint8_t glxMajor = 150;
    constexpr uint16_t texCoord2f = 54, vertex2f = 66;
    constexpr uint32_t bindTexImage = 1330, frontLeft = 0x20DE;
    // A pixmap of the window's depth filled with the colour of drawnColour,
    // and one of another colour.
    auto filled = [this](unsigned long pixel) {
        Pixmap pixmap = XCreatePixmap(display, window, side, side, visual.depth);
        GC gc = XCreateGC(display, pixmap, 0, nullptr);
        XSetForeground(display, gc, pixel);
        XFillRectangle(display, pixmap, gc, 0, 0, side, side);
        XFreeGC(display, gc);
        XSync(display, False);
        return pixmap;
    };
    const Pixmap own = filled(0x3399FF), others = filled(0xFF0000);
    // Its own is made on the connection of the tag's lane, the other's on
    // the connection of the client's own lane, which differs.
    client.index = instance->tags[tag].lane;
    const uint32_t ownGlx =
        dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(own), {side, side});
    client.index = 5;
    ASSERT_NE(instance->tags[tag].lane, client.index);
    const uint32_t othersGlx =
        dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(others), {side, side});
    ASSERT_NE(ownGlx, 0u);
    ASSERT_NE(othersGlx, 0u);

    // A GLX pixmap made without texture attributes binds as a rectangle
    // texture: coordinates in texels.
    dGLMakeCurrent(instance, tag);
    const DglEntryPoints &gl = instance->entryPoints;
    GLuint texture = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_RECTANGLE_ARB, texture);
    gl.glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.glTexParameteri(GL_TEXTURE_RECTANGLE_ARB, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.glEnable(GL_TEXTURE_RECTANGLE_ARB);

    dGLInstallRequestHooks(glxMajor, NULL);
    auto bind = [&](uint32_t glxPixmap) {
        std::vector<uint8_t> request = {glxMajor, X_GLXVendorPrivate, 6, 0};
        for (uint32_t word : {bindTexImage, clientTag, glxPixmap, frontLeft, 0u})
            request.insert(request.end(), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                           uint8_t(word >> 24)});
        return request;
    };
    Body black;
    black.command(clearColor, {f(0), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    struct Case {
        uint32_t glxPixmap;
        int answer;
    };
    const Case cases[] = {{othersGlx, dglVendorBadMatch}, {ownGlx, dglVendorDone}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.glxPixmap == ownGlx ? "its own pixmap" : "another lane's pixmap");
        dGLRender(instance, tag, black.begin(), black.end());
        ASSERT_EQ(client.glFramesAhead, 1u) << "a frame on the lane";
        const std::vector<uint8_t> request = bind(c.glxPixmap);
        EXPECT_FALSE(xprotoRequestWaits(&client, request.data(), uint32_t(request.size())))
            << "follows the frame";
        client.glWaiting = 0;
        vendorAnswer = -1;
        ASSERT_TRUE(dGLDetachRequest(instance, tag, request.data(), uint32_t(request.size()),
                                     runVendorCodeNoted));
        EXPECT_EQ(client.glFramesAhead, 2u);
        dGLSettle(instance);
        EXPECT_EQ(vendorAnswer, c.answer);
    }

    Body square;
    square.command(begin, {GL_QUADS});
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto &corner : corners)
        square.command(texCoord2f, {f((corner[0] + 1) * side / 2), f((corner[1] + 1) * side / 2)})
            .command(vertex2f, {f(corner[0]), f(corner[1])});
    square.command(end, {});
    dGLRender(instance, tag, square.begin(), square.end());
    ASSERT_EQ(client.glFramesAhead, 1u);
    dGLSettle(instance);
    const std::vector<uint8_t> drawn = middle();
    ASSERT_EQ(drawn.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_NEAR(drawn[i], drawnColour[i], 2) << "the pixmap's colour, component " << i;

    dGLRemoveRequestHooks();
    dGLDestroyGLXPixmap(instance, ownGlx);
    dGLDestroyGLXPixmap(instance, othersGlx);
    dGLMakeCurrent(instance, tag);
    gl.glDisable(GL_TEXTURE_RECTANGLE_ARB);
    gl.glDeleteTextures(1, &texture);
    XFreePixmap(display, own);
    XFreePixmap(display, others);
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

// ---- Creation and a binding's first use ----

namespace {

// The library calls of a group, wrapped while it lives: how many ran on the
// thread that made it (the main thread's part in these tests) and how many
// elsewhere. creations: those that make contexts and drawables or make a
// context current; copies: the copy and the swap interval. The library hands
// a copy to the display, which refuses the contexts it does not render:
// unless refuse is set, the copy is made without it.
struct LibraryCalls {
    enum Group { creations, copies };
    explicit LibraryCalls(DglInstance *on, Group group = creations)
        : instance(on), saved(on->entryPoints)
    {
        main = std::this_thread::get_id();
        DglEntryPoints &gl = instance->entryPoints;
        real = saved;
        refuse = false;
        here = elsewhere = 0;
        if (group == copies) {
            gl.glXCopyContext = [](Display *d, GLXContext from, GLXContext to, unsigned long mask) {
                note();
                if (refuse)
                    real.glXCopyContext(d, from, to, mask);
            };
            gl.glXSwapIntervalEXT = [](Display *d, GLXDrawable drawable, int interval) {
                note();
                real.glXSwapIntervalEXT(d, drawable, interval);
            };
            return;
        }
        gl.glXCreateContext = [](Display *d, XVisualInfo *v, GLXContext s, Bool direct) {
            note();
            return real.glXCreateContext(d, v, s, direct);
        };
        gl.glXCreateNewContext = [](Display *d, GLXFBConfig c, int type, GLXContext s,
                                    Bool direct) {
            note();
            return real.glXCreateNewContext(d, c, type, s, direct);
        };
        gl.glXCreatePbuffer = [](Display *d, GLXFBConfig c, const int *list) {
            note();
            return real.glXCreatePbuffer(d, c, list);
        };
        gl.glXCreateGLXPixmap = [](Display *d, XVisualInfo *v, Pixmap pixmap) {
            note();
            return real.glXCreateGLXPixmap(d, v, pixmap);
        };
        gl.glXMakeContextCurrent = [](Display *d, GLXDrawable draw, GLXDrawable read,
                                      GLXContext context) {
            note();
            return real.glXMakeContextCurrent(d, draw, read, context);
        };
    }
    ~LibraryCalls() { instance->entryPoints = saved; }
    static void note() { (std::this_thread::get_id() == main ? here : elsewhere)++; }
    DglInstance *instance;
    DglEntryPoints saved;
    static inline DglEntryPoints real = {};
    static inline std::thread::id main;
    static inline std::atomic<bool> refuse{false};
    static inline std::atomic<int> here{0}, elsewhere{0};
};

// A long job on a lane: it holds the lane's thread until opened (at the
// latest when it goes).
struct Gate {
    ~Gate() { open(); }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        wake.notify_all();
    }
    std::function<void(DglInstance *)> job()
    {
        return [this](DglInstance *) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return opened; });
        };
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool opened = false;
};

// The loop runs until no lane holds work not ended here (a generous
// deadline: a busy machine).
bool settleLanes(DglInstance *instance)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dGLBusy(instance) && std::chrono::steady_clock::now() < deadline)
        loopPass(20);
    return !dGLBusy(instance);
}

// The id of a screen 0 FBConfig that draws pbuffers; 0 for none.
int pbufferConfig(DglInstance *instance, Display *display)
{
    const DglEntryPoints &gl = instance->entryPoints;
    int count = 0, id = 0;
    GLXFBConfig *configs = gl.glXGetFBConfigs(display, 0, &count);
    for (int i = 0; i < count && !id; i++) {
        int types = 0;
        gl.glXGetFBConfigAttrib(display, configs[i], GLX_DRAWABLE_TYPE, &types);
        if (types & GLX_PBUFFER_BIT)
            gl.glXGetFBConfigAttrib(display, configs[i], GLX_FBCONFIG_ID, &id);
    }
    XFree(configs);
    return id;
}

} // namespace

// A client's contexts, pbuffers and GLX pixmaps are made on the GL thread
// of the lane they belong to, behind what runs there: this thread enters
// them and goes on, though that lane works long for someone else.
TEST_F(DirectThread, CreationsRunOnTheirLanesThreadWhileThisThreadGoesOn)
{
    int config = pbufferConfig(instance, display);
    ASSERT_NE(config, 0);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 8, 8, visual.depth);
    XSync(display, False);
    const uint8_t request[] = {150, X_GLXCreateContext, 2, 0, 0, 0, 0, 0};
    DglCreation creation = {request, sizeof request, BadAlloc};
    Gate suiteLane, ownLane;
    uint32_t pbuffer = 0, glxPixmap = 0;
    uint32_t shared = 0, own = 0;
    {
        LibraryCalls calls(instance);
        // The suite's lane draws a frame, then works long for nobody.
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, red.begin(), red.end());
        ASSERT_TRUE(dGLDefer(instance, instance->tags[tag].lane, suiteLane.job()));

        shared = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0, &creation);
        ASSERT_NE(shared, 0u) << "the handle at once";
        EXPECT_EQ(dGLContextOfHandle(instance, shared), nullptr) << "made behind the long work";
        own = dGLCreateNewContext(instance, 0, uint32_t(config), GLX_RGBA_TYPE, 0, &creation);
        ASSERT_NE(own, 0u);
        // The client's own lane, which it started, works long as well.
        ASSERT_TRUE(dGLDefer(instance, client.index, ownLane.job()));
        EXPECT_EQ(dGLCreatePbuffer(instance, 0, uint32_t(config), 16, 16, 0, 1, &creation,
                                   [&pbuffer](uint32_t xid) { pbuffer = xid; }),
                  dglCreationHanded);
        EXPECT_EQ(dGLCreateGLXPixmap(instance, 0, visual.visualId, uint32_t(pixmap), {8, 8},
                                     &creation, [&glxPixmap](uint32_t xid) { glxPixmap = xid; }),
                  dglCreationHanded);
        EXPECT_EQ(pbuffer + glxPixmap, 0u) << "told when their job ends";
        EXPECT_EQ(client.glFramesAhead, 5u) << "its later requests wait for them";
        EXPECT_EQ(calls.here, 0) << "this thread called no creator";

        suiteLane.open();
        ownLane.open();
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(calls.here, 0);
        EXPECT_EQ(calls.elsewhere, 5) << "a frame's binding and four creations";
    }
    EXPECT_NE(dGLContextOfHandle(instance, shared), nullptr);
    EXPECT_NE(dGLContextOfHandle(instance, own), nullptr);
    EXPECT_NE(pbuffer, 0u);
    EXPECT_NE(glxPixmap, 0u);
    EXPECT_EQ(instance->pbufferCount, 1u);
    EXPECT_EQ(instance->glxPixmapCount, 1u);
    EXPECT_EQ(client.glFramesAhead, 0u);
    // The lane's own connection, opened by its thread, made them.
    EXPECT_NE(dGLMakerOfXid(instance, pbuffer), instance->display);
    EXPECT_EQ(dGLMakerOfXid(instance, pbuffer), dGLMakerOfXid(instance, glxPixmap));
    EXPECT_TRUE(dGLCanBind(instance, own, pbuffer, glxPixmap));
    EXPECT_FALSE(dGLCanBind(instance, shared, pbuffer, pbuffer)) << "another lane's connection";
    dGLDestroyGLXPixmap(instance, glxPixmap);
    dGLDestroyPbuffer(instance, pbuffer);
    dGLDestroyContext(instance, own);
    dGLDestroyContext(instance, shared);
    XFreePixmap(display, pixmap);
}

// A binding made again (another context on the suite's window) is first
// used by a frame that goes to its lane: this thread does the client link's
// round trip only, and the lane makes the context current. While another
// lane holds the window current, the frame waits in its input, and that
// lane lets go of the window first: the library would write its own copy
// of the window's front buffer back over the frame at that lane's next
// finish.
TEST_F(DirectThread, ABindingsFirstFrameRunsOnItsLaneOnceOthersLetGoOfItsDrawable)
{
    constexpr uint8_t glxMajor = 150;
    XMapWindow(display, window);
    XSync(display, False);
    dGLInstallRequestHooks(glxMajor, NULL);
    GlxGlobals &glx = proxyState->extensions.glx;
    GlxGlobals saved = glx;
    GlxTag glxTags[3] = {};
    glxTags[1].owner = &client;
    glx.tags = glxTags;
    glx.tagCount = 3;
    // The GLXRender of the body for the client's tag.
    auto renderOf = [](uint8_t clientTag, const Body &body) {
        std::vector<uint8_t> bytes = {glxMajor, X_GLXRender, 0, 0, clientTag, 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes[2] = uint8_t(bytes.size() / 4);
        return bytes;
    };
    // A stranger's context, on a lane of its own, draws on the window first.
    ProxyClient stranger = {};
    stranger.index = 9;
    client.next = &stranger;
    stranger.prev = &client;
    client.prev = &stranger;
    currentClient = &stranger;
    uint32_t strangers = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    ASSERT_NE(strangers, 0u);
    uint32_t strangerTag = dGLBindTag(instance, strangers, uint32_t(window), uint32_t(window), 9);
    glxTags[2].owner = &stranger;
    glxTags[2].displayTag = strangerTag;
    Body blue;
    blue.command(clearColor, {f(0), f(0), f(1), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    std::vector<uint8_t> strangersRender = renderOf(2, blue);
    EXPECT_FALSE(
        xprotoRequestWaits(&stranger, strangersRender.data(), uint32_t(strangersRender.size())))
        << "this thread lets go of the window at once";
    dGLRender(instance, strangerTag, blue.begin(), blue.end());
    currentClient = &client;
    ASSERT_EQ(stranger.glFramesAhead, 1u) << "it draws on its lane";
    ASSERT_TRUE(settleLanes(instance));

    uint32_t again = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
    uint32_t fresh = dGLBindTag(instance, again, uint32_t(window), uint32_t(window), 5);
    ASSERT_TRUE(dGLTagInUse(instance, fresh));
    ASSERT_TRUE(instance->tags[fresh].fresh);
    glxTags[1].displayTag = fresh;
    Body green;
    green.command(clearColor, {f(0), f(1), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
    std::vector<uint8_t> render = renderOf(1, green);
    EXPECT_TRUE(xprotoRequestWaits(&client, render.data(), uint32_t(render.size())))
        << "the stranger's lane holds the window";
    ASSERT_TRUE(settleLanes(instance));
    client.glWaiting = 0;
    EXPECT_FALSE(xprotoRequestWaits(&client, render.data(), uint32_t(render.size())))
        << "let go of";
    {
        LibraryCalls calls(instance);
        dGLRender(instance, fresh, green.begin(), green.end());
        EXPECT_EQ(client.glFramesAhead, 1u) << "the first frame went to the lane";
        EXPECT_FALSE(instance->tags[fresh].fresh);
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(calls.here, 0) << "made current there, not here";
        EXPECT_EQ(calls.elsewhere, 1);
    }
    // The stranger's lane draws on, the window as the frame left it.
    Body none;
    none.command(clearColor, {f(0), f(0), f(0), f(1)});
    currentClient = &stranger;
    dGLRender(instance, strangerTag, none.begin(), none.end());
    currentClient = &client;
    ASSERT_TRUE(settleLanes(instance));
    dGLFinishAll(instance);
    XImage *image = XGetImage(display, window, side / 2, side / 2, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    EXPECT_EQ(pixel & 0xffffff, 0x00ff00u) << std::hex << pixel;
    dGLDestroyContext(instance, again);
    dGLDestroyContext(instance, strangers);
    glx = saved;
    dGLRemoveRequestHooks();
    client.next = nullptr;
    client.prev = &client;
}

// A creation the library refuses on the lane's GL thread is answered when
// its job ends, with the number of the request that asked for it (the
// error's log line names it), though the client sent more since.
TEST_F(DirectThreadTurns, ACreationRefusedThereIsAnsweredWithItsRequestsNumber)
{
    LogCapture log("directthread_test", {&logXerrorChannel}, true);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 8, 8, visual.depth);
    XSync(display, False);
    const uint32_t unknown = 0x7777;
    struct Case {
        const char *what;
        uint8_t minor;
        std::function<uint32_t(const DglCreation *)> create;
    } cases[] = {
        {"an attribute list's context", 34,
         [&](const DglCreation *creation) {
             const uint32_t none[] = {0, 0};
             return dGLCreateContext(instance, 0, unknown, 0, none, 1, creation);
         }},
        {"a pbuffer", X_GLXCreatePbuffer,
         [&](const DglCreation *creation) {
             return dGLCreatePbuffer(instance, 0, unknown, 16, 16, 0, 1, creation,
                                     [](uint32_t xid) { EXPECT_EQ(xid, 0u); });
         }},
        {"a GLX pixmap", X_GLXCreateGLXPixmap,
         [&](const DglCreation *creation) {
             return dGLCreateGLXPixmap(instance, 0, unknown, uint32_t(pixmap), {8, 8}, creation,
                                       [](uint32_t xid) { EXPECT_EQ(xid, 0u); });
         }},
    };
    uint16_t sequence = 0x1230;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t request[] = {turnsGlxMajor, c.minor, 2, 0, 0, 0, 0, 0};
        DglCreation creation = {request, sizeof request, BadAlloc};
        client.requestCount = ++sequence;
        uint32_t made = c.create(&creation);
        EXPECT_NE(made, 0u) << "handed over, not refused here";
        EXPECT_EQ(client.glFramesAhead, 1u);
        client.requestCount = sequence + 5; // what it sent since
        uint32_t errors = client.errorCount;
        size_t logged = LogCapture::lines().size();
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(client.errorCount, errors + 1) << "one error sent";
        ASSERT_EQ(LogCapture::lines().size(), logged + 1);
        const std::string &line = LogCapture::lines().back();
        EXPECT_NE(line.find(std::to_string(turnsGlxMajor) + "." + std::to_string(c.minor)),
                  std::string::npos)
            << "the creation's request: " << line;
        EXPECT_NE(line.find(" #" + std::to_string(sequence) + " "), std::string::npos)
            << "the creation's number: " << line;
        if (c.minor == 34) {
            EXPECT_EQ(dGLContextOfHandle(instance, made), nullptr) << "the record holds none";
        }
    }
    XFreePixmap(display, pixmap);
}

// ---- Copies and swap intervals ----

// A copy between two contexts of one lane and a swap interval of a drawable
// run on the lane's GL thread, behind what works there, while this thread
// goes on; a copy refused there answers BadValue (the mask) with the
// number of the request that asked for it, though the client sent more. A
// copy to a context of another lane's connection is refused at once.
TEST_F(DirectThreadTurns, CopiesAndSwapIntervalsRunOnTheirLanesThread)
{
    LogCapture log("directthread_test", {&logXerrorChannel}, true);
    XErrorHandler previous = XSetErrorHandler(xtgtErrorHandler);
    uint32_t destination = dGLCreateContext(instance, 0, visual.visualId, source, nullptr, 0);
    ASSERT_NE(destination, 0u);
    const uint32_t mask = GL_LIGHTING_BIT | GL_FOG_BIT;
    struct Case {
        const char *what;
        uint8_t minor;
        bool refused;
        std::function<void(const DglCreation *)> run;
    } cases[] = {
        {"a copy through the source's tag", X_GLXCopyContext, false,
         [&](const DglCreation *asked) {
             EXPECT_EQ(dGLCopyContext(instance, source, destination, mask, tag, asked),
                       dglCopyHanded);
         }},
        {"a copy the display refuses", X_GLXCopyContext, true,
         [&](const DglCreation *asked) {
             EXPECT_EQ(dGLCopyContext(instance, source, destination, mask, 0, asked),
                       dglCopyHanded);
         }},
        {"a swap interval of the tag's window", X_GLXVendorPrivate, false,
         [&](const DglCreation *asked) { dGLSwapInterval(instance, uint32_t(window), 1, asked); }},
    };
    uint16_t sequence = 0x2340;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> request(20, 0);
        request[0] = turnsGlxMajor;
        request[1] = c.minor;
        request[2] = 5;
        LibraryCalls calls(instance, LibraryCalls::copies);
        LibraryCalls::refuse = c.refused;
        // The lane draws a frame of the client, then works long for nobody.
        Gate lane;
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, red.begin(), red.end());
        // Opened by itself after a while: a copy that waits for it here
        // shows as one made here, not as a test that hangs.
        ASSERT_TRUE(dGLDefer(instance, instance->tags[tag].lane, [&lane](DglInstance *) {
            std::unique_lock<std::mutex> lock(lane.mutex);
            lane.wake.wait_for(lock, std::chrono::seconds(20), [&lane] { return lane.opened; });
        }));
        client.requestCount = ++sequence;
        const DglCreation asked = {request.data(), uint32_t(request.size()), 0};
        c.run(&asked);
        EXPECT_EQ(client.glFramesAhead, 2u) << "its later requests wait for it";
        EXPECT_EQ(calls.here + calls.elsewhere, 0) << "behind the lane's work";
        client.requestCount = sequence + 5; // what it sent since
        uint32_t errors = client.errorCount;
        size_t logged = LogCapture::lines().size();
        lane.open();
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(calls.here, 0) << "this thread called no library";
        EXPECT_EQ(calls.elsewhere, 1);
        EXPECT_EQ(client.glFramesAhead, 0u);
        if (!c.refused) {
            EXPECT_EQ(client.errorCount, errors);
            EXPECT_EQ(LogCapture::lines().size(), logged);
            continue;
        }
        EXPECT_EQ(client.errorCount, errors + 1) << "one error sent";
        ASSERT_EQ(LogCapture::lines().size(), logged + 1);
        const std::string &line = LogCapture::lines().back();
        EXPECT_NE(line.find(std::string("X error ") + xprotoErrorName(BadValue) + " " +
                            xmiscNumberText(mask) + " detected"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find(std::to_string(turnsGlxMajor) + "." + std::to_string(c.minor)),
                  std::string::npos)
            << "the copy's request: " << line;
        EXPECT_NE(line.find(" #" + std::to_string(sequence) + " "), std::string::npos)
            << "the copy's number: " << line;
    }

    ProxyClient stranger = {};
    stranger.index = 9;
    currentClient = &stranger;
    uint32_t strangers = dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0);
    currentClient = &client;
    ASSERT_NE(strangers, 0u);
    {
        LibraryCalls calls(instance, LibraryCalls::copies);
        const uint8_t request[20] = {turnsGlxMajor, X_GLXCopyContext, 5};
        const DglCreation asked = {request, sizeof request, 0};
        for (uint32_t from : {source, strangers}) {
            EXPECT_EQ(dGLCopyContext(instance, from, from == source ? strangers : source, mask, 0,
                                     &asked),
                      0);
        }
        EXPECT_EQ(calls.here + calls.elsewhere, 0) << "no library copies across connections";
        EXPECT_EQ(client.glFramesAhead, 0u);
    }
    dGLDestroyContext(instance, strangers);
    dGLDestroyContext(instance, destination);
    XSetErrorHandler(previous);
}

// ---- Refusals ----

// No GL thread can be started for the lane, or no job allocated for the
// request: the request is answered BadAlloc (a pbuffer's creator answers
// it for the 0 it gets), no thread's absence is logged once for all of
// them, and nothing of them runs on this thread. Once the fault clears, the
// next request goes to its lane.
TEST_F(DirectThreadTurns, WithoutAThreadOrAJobRequestsAreRefusedNotRunHere)
{
    LogCapture log("directthread_test", {&logXerrorChannel, &logWarningChannel}, true);
    int config = pbufferConfig(instance, display);
    ASSERT_NE(config, 0);
    ASSERT_EQ(instance->thread, nullptr);
    // This thread holds no context: whatever would run here makes one current.
    instance->entryPoints.glXMakeCurrent(instance->display, None, NULL);
    dGLLane(instance).currentTag = 0;
    const uint8_t create[] = {turnsGlxMajor, X_GLXCreateContext, 2, 0, 0, 0, 0, 0};
    const DglCreation creation = {create, sizeof create, 0};
    const uint8_t single[] = {turnsGlxMajor, X_GLsop_GetError, 2, 0, uint8_t(clientTag), 0, 0, 0};
    std::vector<uint32_t> contexts;
    auto frame = [&] {
        Body red;
        red.command(clearColor, {f(1), f(0), f(0), f(1)}).command(clear, {GL_COLOR_BUFFER_BIT});
        dGLRender(instance, tag, red.begin(), red.end());
    };
    auto request = [&] {
        ASSERT_TRUE(dGLDetachRequest(instance, tag, single, sizeof single,
                                     [](DglInstance *, uint32_t, const uint8_t *, uint32_t) {
                                         LibraryCalls::note();
                                     }));
    };
    auto context = [&] {
        contexts.push_back(
            dGLCreateContext(instance, 0, visual.visualId, 0, nullptr, 0, &creation));
    };
    uint32_t pbuffer = 0;
    auto pbufferCreation = [&] {
        EXPECT_EQ(dGLCreatePbuffer(instance, 0, uint32_t(config), 16, 16, 0, 1, &creation,
                                   [&pbuffer](uint32_t xid) { pbuffer = xid; }),
                  0u);
    };
    struct Case {
        const char *what;
        bool noThread;
        std::function<void()> run;
        bool answered; // here, not by the creator
    } cases[] = {
        {"a frame, no thread", true, frame, true},
        {"a single, no thread", true, request, true},
        {"a context, no thread", true, context, true},
        {"a pbuffer, no thread", true, pbufferCreation, false},
        {"a frame, no job", false, frame, true},
        {"a single, no job", false, request, true},
        {"a context, no job", false, context, true},
        {"a pbuffer, no job", false, pbufferCreation, false},
    };
    {
        LibraryCalls calls(instance);
        dglHandOverFaults = {true, false};
        EXPECT_FALSE(dGLContextRoom(instance)) << "a context refused before the model has it";
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            dglHandOverFaults = {c.noThread, !c.noThread};
            uint32_t errors = client.errorCount;
            size_t logged = LogCapture::lines().size();
            c.run();
            dglHandOverFaults = {};
            EXPECT_EQ(client.errorCount, errors + (c.answered ? 1 : 0));
            EXPECT_EQ(LogCapture::lines().size() > logged, c.answered);
            if (c.answered && LogCapture::lines().size() > logged) {
                EXPECT_NE(LogCapture::lines().back().find(std::string("X error ") +
                                                          xprotoErrorName(BadAlloc)),
                          std::string::npos)
                    << LogCapture::lines().back();
            }
            EXPECT_EQ(client.glFramesAhead, 0u) << "nothing handed over";
            EXPECT_EQ(calls.here + calls.elsewhere, 0) << "no library call anywhere";
            EXPECT_EQ(dGLLane(instance).currentTag, 0u) << "nothing made current here";
        }
        EXPECT_EQ(pbuffer, 0u);
        size_t noThread = 0;
        for (const std::string &line : LogCapture::lines())
            noThread += line.find("No GL thread") != std::string::npos;
        EXPECT_EQ(noThread, 1u) << "logged once for every refusal";

        // The fault gone, the same requests go to the lane again.
        EXPECT_TRUE(dGLContextRoom(instance));
        uint32_t errors = client.errorCount;
        frame();
        request();
        context();
        EXPECT_EQ(client.glFramesAhead, 3u);
        ASSERT_TRUE(settleLanes(instance));
        EXPECT_EQ(client.errorCount, errors);
        EXPECT_EQ(calls.here, 0);
        EXPECT_EQ(calls.elsewhere, 3) << "the frame's binding, the request and the creation";
        EXPECT_NE(dGLContextOfHandle(instance, contexts.back()), nullptr);
    }
    for (size_t i = 0; i + 1 < contexts.size(); i++)
        EXPECT_EQ(dGLContextOfHandle(instance, contexts[i]), nullptr) << "refused: none made";
    for (uint32_t handle : contexts)
        if (handle)
            dGLDestroyContext(instance, handle);
}

// A primitive a frame left open on this thread, whose carry to the lane
// found no job, goes there with the client's next frame, which follows it
// rather than run inside it here.
TEST_F(DirectThread, APrimitiveLeftOpenHereGoesToItsLaneWithTheNextFrame)
{
    LogCapture log("directthread_test", {&logWarningChannel, &logProblemChannel}, true);
    Body opened; // a command the lane may not run keeps the frame here
    opened.command(unknown, {}).command(begin, {GL_POINTS});
    dglHandOverFaults.noJob = true;
    dGLRender(instance, tag, opened.begin(), opened.end());
    dglHandOverFaults = {};
    ASSERT_EQ(dGLLane(instance).inBeginEnd, 1) << "open here, not carried";
    ASSERT_EQ(client.glFramesAhead, 0u);
    Body ended;
    ended.command(vertex3f, {f(0), f(0), f(0)}).command(end, {});
    dGLRender(instance, tag, ended.begin(), ended.end());
    EXPECT_EQ(dGLLane(instance).inBeginEnd, 0) << "carried to the lane";
    EXPECT_EQ(client.glFramesAhead, 2u) << "the carry, and the frame behind it";
    dGLSettle(instance);
    EXPECT_EQ(client.glFramesAhead, 0u);
}
