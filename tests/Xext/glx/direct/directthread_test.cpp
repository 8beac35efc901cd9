// Xext/glx/direct/directthread_test.cpp - frames handed to the GL thread: which
// GLXRender bodies may go, that a frame drawn there is what the main thread
// reads back once it settled it, that the client waits meanwhile, that
// what the thread logs is written by the main thread, and that a swap under
// a recording has shown its frame when it returns.
#include <gtest/gtest.h>

#include "Xext/glx/direct/directthreadsuite.h"

namespace {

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
    uint32_t strangers = strangersContext();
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
