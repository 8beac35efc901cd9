// e2e/glxdirectleave_e2e_test.cpp - what a GL client leaves behind when it
// goes, on a Head that renders GL inside the program ("glxVorn on"): clients
// that come one after the other, each drawing, selecting or taking feedback
// and then closing (in the mode or after leaving it), leave the program's
// size where the first few left it, but for what the GL library itself
// keeps.
//
// The system's GL library (measured on its own, without the program: a
// context made current, one rectangle drawn in select or feedback mode, the
// mode left, the context released and destroyed) keeps about 516 KB for
// every context that drew in either mode, whatever is done before the
// destroy; nothing for one that only drew, or only switched modes. So a
// select or feedback client may leave that much and no more: a context or
// block the program failed to give back costs megabytes. (That half
// megabyte is the buffer the library streams glBegin/glEnd vertices
// through, kept for good once drawn in either mode; a client's own buffers
// drawn so would be kept whole, so such draws are refused.) And what a
// client's frame makes the library hold while it draws stays within the
// client's memory limit.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/X.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t glRender = 0x1C00, glFeedback = 0x1C01, glSelect = 0x1C02, gl3d = 0x0601;

uint32_t bits(float value)
{
    uint32_t word;
    memcpy(&word, &value, 4);
    return word;
}

// The resident size of a process in KB; 0 when it cannot be read.
long residentKb(pid_t pid)
{
    FILE *status = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status)
        return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    fclose(status);
    return kb;
}

struct Mode {
    const char *name;
    uint32_t mode;
    bool leave;  // back to GL_RENDER before the client goes
    long mostKb; // what a client may leave behind
};

// One client's whole life: a context current on its window, a select or
// feedback block, the mode, a rectangle drawn in it, and its close.
bool oneClient(const std::string &proxy, const Mode &mode)
{
    GlRenderClient client(false);
    if (!client.start(proxy))
        return false;
    if (mode.mode != glRender) {
        uint8_t blockMinor = mode.mode == glSelect ? X_GLsop_SelectBuffer : X_GLsop_FeedbackBuffer;
        RawRequest block = client.glx(blockMinor).u32(client.tag).u32(256);
        if (mode.mode == glFeedback)
            block.u32(gl3d);
        if (!client.send(block.done()))
            return false;
        Bytes entered =
            client.ask(client.glx(X_GLsop_RenderMode).u32(client.tag).u32(mode.mode).done());
        if (entered.size() < 32 || entered[0] != 1)
            return false;
    }
    RawRequest draw = client.glx(X_GLXRender).u32(client.tag);
    draw.u16(4).u16(X_GLrop_InitNames).u16(8).u16(X_GLrop_PushName).u32(7);
    draw.u16(20)
        .u16(X_GLrop_Rectfv)
        .u32(bits(-0.5f))
        .u32(bits(-0.5f))
        .u32(bits(0.5f))
        .u32(bits(0.5f));
    if (!client.send(draw.done()))
        return false;
    if (mode.leave) {
        Bytes left =
            client.ask(client.glx(X_GLsop_RenderMode).u32(client.tag).u32(glRender).done());
        return left.size() >= 32 && left[0] == 1;
    }
    // A round trip: the program has run the commands before the close.
    Bytes focus = client.ask(RawRequest(false, X_GetInputFocus).done());
    return focus.size() == 32 && focus[0] == 1;
}

struct GlxDirectLeave : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

TEST_F(GlxDirectLeave, ClientsThatComeAndGoLeaveOnlyWhatTheLibraryKeeps)
{
    // The library's own: about 516 KB per context that drew in the mode.
    constexpr long libraryKb = 768;
    const Mode modes[] = {{"drawing only", glRender, false, 64},
                          {"select, left in the mode", glSelect, false, libraryKb},
                          {"select, left to render", glSelect, true, libraryKb},
                          {"feedback, left in the mode", glFeedback, false, libraryKb},
                          {"feedback, left to render", glFeedback, true, libraryKb}};
    constexpr int warmUp = 8, measured = 40;
    for (const Mode &mode : modes) {
        SCOPED_TRACE(mode.name);
        // The first clients let the library and the allocator settle.
        for (int i = 0; i < warmUp; i++)
            ASSERT_TRUE(oneClient(proxy, mode)) << run->log();
        long before = residentKb(run->pid());
        ASSERT_GT(before, 0);
        for (int i = 0; i < measured; i++)
            ASSERT_TRUE(oneClient(proxy, mode)) << run->log();
        long after = residentKb(run->pid());
        EXPECT_LT(after - before, measured * mode.mostKb)
            << "KB grown over " << measured << " clients";
    }
}

// A draw in select or feedback mode from an array in a buffer makes the
// system's GL library keep the whole buffer for good (measured on its own:
// 16 MB kept for each 16 MB buffer drawn so, deleted, in the same context
// or a new one each time). Such a draw is refused with GL_OUT_OF_MEMORY; the
// same draw in render mode runs, and the program does not grow by the
// buffers a client makes, draws and deletes.
TEST_F(GlxDirectLeave, DrawsFromBuffersInSelectOrFeedbackModeLeaveNoBuffersBehind)
{
    constexpr uint32_t arrayBuffer = 0x8892, staticDraw = 0x88E4, vertexArray = 0x8074,
                       glFloat = 0x1406, triangles = 4, glOutOfMemory = 0x0505;
    constexpr uint32_t bufferBytes = 16u << 20, rounds = 24;
    struct Case {
        const char *name;
        uint32_t mode;
    };
    const Case cases[] = {{"select", glSelect}, {"feedback", glFeedback}};
    GlRenderClient client(false);
    ASSERT_TRUE(client.start(proxy)) << run->log();
    auto error = [&] {
        Bytes reply = client.ask(client.glx(X_GLsop_GetError).u32(client.tag).done());
        return reply.size() >= 32 && reply[0] == 1 ? wireGet32(reply, 8, false) : 0xEEEEEEEEu;
    };
    auto renderMode = [&](uint32_t mode) {
        Bytes reply = client.ask(client.glx(X_GLsop_RenderMode).u32(client.tag).u32(mode).done());
        return reply.size() >= 32 && reply[0] == 1;
    };
    // A buffer of its own each round, three vertices drawn from it.
    auto drawFromNewBuffer = [&](uint32_t name) {
        RawRequest setUp = client.glx(X_GLXRender).u32(client.tag);
        setUp.u16(36)
            .u16(291)
            .u32(0)
            .u32(0)
            .u32(vertexArray)
            .u32(0)
            .u32(3)
            .u32(glFloat)
            .u32(0)
            .u32(0);
        setUp.u16(12).u16(292).u32(vertexArray).u32(0);
        return client.send(client.glx(X_GLXVendorPrivate)
                               .u32(90055)
                               .u32(client.tag)
                               .u32(arrayBuffer)
                               .u32(name)
                               .done()) &&
               client.send(client.glx(X_GLXVendorPrivate)
                               .u32(90056)
                               .u32(client.tag)
                               .u32(arrayBuffer)
                               .u32(bufferBytes)
                               .u32(staticDraw)
                               .u32(0)
                               .done()) &&
               client.send(setUp.done()) && client.render({{300, {triangles, 0, 3, 0}}});
    };
    auto deleteBuffer = [&](uint32_t name) {
        return client.send(
            client.glx(X_GLXVendorPrivate).u32(90058).u32(client.tag).u32(1).u32(name).done());
    };
    ASSERT_TRUE(client.send(client.glx(X_GLsop_SelectBuffer).u32(client.tag).u32(64).done()));
    ASSERT_TRUE(
        client.send(client.glx(X_GLsop_FeedbackBuffer).u32(client.tag).u32(64).u32(gl3d).done()));
    // In render mode the draw runs.
    ASSERT_TRUE(drawFromNewBuffer(1));
    EXPECT_EQ(error(), 0u) << run->log();
    ASSERT_TRUE(deleteBuffer(1));
    ASSERT_EQ(client.ask(client.glx(X_GLsop_Finish).u32(client.tag).done()).size(), 32u);
    long before = residentKb(run->pid());
    ASSERT_GT(before, 0);
    uint32_t name = 2;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        for (uint32_t i = 0; i < rounds; i++, name++) {
            ASSERT_TRUE(renderMode(each.mode)) << run->log();
            ASSERT_TRUE(drawFromNewBuffer(name));
            ASSERT_TRUE(renderMode(glRender)) << run->log();
            EXPECT_EQ(error(), glOutOfMemory) << run->log();
            ASSERT_TRUE(deleteBuffer(name));
        }
    }
    EXPECT_EQ(error(), 0u);
    // The library frees a deleted buffer once the work before it is done.
    ASSERT_EQ(client.ask(client.glx(X_GLsop_Finish).u32(client.tag).done()).size(), 32u);
    // Kept, the buffers would be 2 x 24 x 16 MB; the allocator may hold
    // several (a buffer made on the GL thread comes from its arena, and goes
    // back there when a delete that ran there is done): 9 after 8 rounds,
    // 10 after 24.
    long grown = residentKb(run->pid()) - before;
    EXPECT_LT(grown, 12 * long(bufferBytes / 1024)) << "KB grown";
    EXPECT_NE(run->log().find("which the library would keep"), std::string::npos) << run->log();
}

} // namespace

namespace {


constexpr uint32_t frameSide = 1024;

struct GlxDirectFrame : ProgramFixture {
    // A 1024 x 1024 window's buffers take 12 of the 32 MB.
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on", "memoryLimit", "32M"}); }
    static constexpr long limitKb = 32 * 1024;

    // A window of its own at the size, the client's context bound to it.
    void bindFrame(GlRenderClient &gl)
    {
        const uint32_t window = gl.setup.base | 0x200;
        ASSERT_TRUE(gl.send(RawRequest(false, X_CreateWindow, 0)
                                .u32(window)
                                .u32(gl.setup.root)
                                .u16(0)
                                .u16(0)
                                .u16(frameSide)
                                .u16(frameSide)
                                .u16(0)
                                .u16(1)
                                .u32(0)
                                .u32(0)
                                .done()));
        ASSERT_TRUE(gl.send(RawRequest(false, X_MapWindow).u32(window).done()));
        Bytes bound =
            gl.ask(gl.glx(X_GLXMakeCurrent).u32(window).u32(gl.setup.base | 1).u32(gl.tag).done());
        ASSERT_EQ(bound.size(), 32u) << run->log();
        ASSERT_EQ(bound[0], 1) << run->log();
        gl.tag = wireGet32(bound, 8, false);
        RawRequest viewport = commands();
        command(viewport, X_GLrop_Viewport, {0, 0, frameSide, frameSide});
        ASSERT_TRUE(gl.send(render(gl, viewport)));
    }
    uint32_t error(GlRenderClient &gl)
    {
        Bytes reply = gl.ask(gl.glx(X_GLsop_GetError).u32(gl.tag).done());
        return reply.size() >= 32 && reply[0] == 1 ? wireGet32(reply, 8, false) : 0xEEEEEEEEu;
    }
    // The program's size once the library has drawn the commands and
    // finished; 0 when the finish went unanswered or they raised an error.
    long idleAfter(GlRenderClient &gl, const RawRequest &drawn)
    {
        if (!gl.send(render(gl, drawn)) ||
            gl.ask(gl.glx(X_GLsop_Finish).u32(gl.tag).done()).size() != 32 || error(gl) != 0)
            return 0;
        return residentKb(run->pid());
    }
    // Allowed over the idle size: the limit, and a heap of the GL thread's
    // arena.
    static long mostKbOver(long idle) { return idle + limitKb + 64 * 1024; }
    // The program's highest size while the library draws what it was
    // given, up to the client's finish answered; 0 when no answer came.
    long peakUntilFinished(GlRenderClient &gl)
    {
        if (!gl.send(gl.glx(X_GLsop_Finish).u32(gl.tag).done()))
            return 0;
        long peak = 0;
        pollfd answered = {gl.raw.fd, POLLIN, 0};
        auto asked = std::chrono::steady_clock::now();
        while (poll(&answered, 1, 100) == 0 &&
               std::chrono::steady_clock::now() - asked < std::chrono::minutes(10))
            peak = std::max(peak, residentKb(run->pid()));
        if (gl.raw.receive(32, 60000).size() != 32)
            return 0;
        return std::max(peak, residentKb(run->pid()));
    }
};

// The GL library takes primitives far faster than it draws them, and holds
// each until it is drawn, binned into every tile of the window it covers
// (about 3 KB a triangle over half of a 1024 x 1024 window): one request
// calling a display list of 4096 triangles sixteen times made it hold 200 MB
// for the 40 s it drew, and keep them after. What it holds undrawn counts
// against the client's limit: past it, the library first finishes what it
// was given; a call that alone would pass it is refused.
TEST_F(GlxDirectFrame, DrawingTheLibraryHoldsUndrawnStaysWithinTheLimit)
{
    constexpr uint32_t glOutOfMemory = 0x0505;
    constexpr uint32_t levels = 4; // list 4: 4096 triangles
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_NO_FATAL_FAILURE(bindFrame(gl));
    ASSERT_TRUE(compileNestedLists(gl, frameSide, levels));
    // The library's size once it has drawn.
    RawRequest one = commands();
    command(one, X_GLrop_CallList, {1});
    const long idle = idleAfter(gl, one);
    ASSERT_GT(idle, 0) << run->log();
    const long mostKb = mostKbOver(idle);

    struct Case {
        const char *what;
        uint32_t list, calls, requests;
        uint32_t error;
    };
    const Case cases[] = {
        {"the 4096 triangles of list 4 sixteen times", levels, 16, 1, glOutOfMemory},
        {"the 256 of list 3, 256 times in two requests", levels - 1, 128, 2, 0},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        RawRequest calls = commands();
        for (uint32_t i = 0; i < each.calls; i++)
            command(calls, X_GLrop_CallList, {each.list});
        for (uint32_t i = 0; i < each.requests; i++)
            ASSERT_TRUE(gl.send(render(gl, calls)));
        long peak = peakUntilFinished(gl);
        ASSERT_GT(peak, 0) << run->log();
        EXPECT_LT(peak, mostKb) << "KB at the peak; idle " << idle;
        EXPECT_EQ(error(gl), each.error) << run->log();
    }
    EXPECT_LT(residentKb(run->pid()), mostKb) << "KB after; idle " << idle;
}

// Vertices reach the library in other ways than glVertex and lists, and
// each is held the same way: draws from arrays in a buffer, many in a
// request of a few bytes each, and generic attribute 0 between glBegin and
// glEnd, which ends a vertex as glVertex does. Uncounted, the 80 draws
// below made the program grow by 177 MB, and the 48 requests by attribute
// 0 by 174 MB more. They are drawn all the same: the library finishes
// before it passes the room, and one draw larger than the room goes to it
// in pieces.
// A primitive left open at the end of its request and closed by the next
// one is finished as any frame: the count of what the library holds undrawn
// is the binding's, so a finish ends it whichever thread drew. Counted by
// the thread that drew while such primitives ran on another, frame 31 of
// these was refused with GL_OUT_OF_MEMORY (and every one after), though
// each had been finished.
TEST_F(GlxDirectFrame, PrimitivesOpenAcrossRequestsAreFinishedAsAnyFrame)
{
    constexpr uint32_t glTriangles = 4;
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_NO_FATAL_FAILURE(bindFrame(gl));
    // 30 triangles over half the window, their glEnd in a request of its own.
    RawRequest open = commands();
    command(open, X_GLrop_Begin, {glTriangles});
    for (int i = 0; i < 30; i++) {
        command(open, X_GLrop_Vertex2fv, {glFloatWord(-1), glFloatWord(-1)});
        command(open, X_GLrop_Vertex2fv, {glFloatWord(1), glFloatWord(-1)});
        command(open, X_GLrop_Vertex2fv, {glFloatWord(-1), glFloatWord(1)});
    }
    RawRequest close = commands();
    command(close, X_GLrop_End, {});
    for (int i = 0; i < 200; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_TRUE(gl.send(render(gl, open)));
        ASSERT_TRUE(gl.send(render(gl, close)));
        ASSERT_EQ(gl.ask(gl.glx(X_GLsop_Finish).u32(gl.tag).done()).size(), 32u) << run->log();
        ASSERT_EQ(error(gl), 0u) << run->log();
    }
}

// A primitive held open across requests is charged vertex by vertex as it
// comes: the library draws none of it before its glEnd, so past the room
// its vertices are refused with GL_OUT_OF_MEMORY; an image read of the
// window in between, whose finish can draw nothing of it, makes no room.
TEST_F(GlxDirectFrame, APrimitiveHeldOpenAcrossRequestsStaysWithinTheLimit)
{
    constexpr uint32_t glTriangles = 4, glOutOfMemory = 0x0505;
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_NO_FATAL_FAILURE(bindFrame(gl));
    RawRequest begin = commands(), triangles = commands(), end = commands();
    command(begin, X_GLrop_Begin, {glTriangles});
    // 1200 triangles over half the window.
    for (int i = 0; i < 1200; i++) {
        command(triangles, X_GLrop_Vertex2fv, {glFloatWord(-1), glFloatWord(-1)});
        command(triangles, X_GLrop_Vertex2fv, {glFloatWord(1), glFloatWord(-1)});
        command(triangles, X_GLrop_Vertex2fv, {glFloatWord(-1), glFloatWord(1)});
    }
    command(end, X_GLrop_End, {});
    RawRequest one = begin;
    one.bytes.insert(one.bytes.end(), end.bytes.begin(), end.bytes.end());
    const long idle = idleAfter(gl, one);
    ASSERT_GT(idle, 0) << run->log();
    const long mostKb = mostKbOver(idle);
    RawClient reader;
    ASSERT_TRUE(reader.connect(proxy));
    ASSERT_EQ(reader.setup(), 1) << run->log();

    ASSERT_TRUE(gl.send(render(gl, begin)));
    long peak = 0;
    for (int i = 0; i < 480; i++) {
        ASSERT_TRUE(gl.send(render(gl, triangles)));
        if (i % 16 != 15)
            continue;
        // Its frames ran: the read finds the lane idle and finishes it.
        ASSERT_EQ(gl.ask(RawRequest(false, X_GetInputFocus).done()).size(), 32u) << run->log();
        ASSERT_TRUE(reader.send(onePixelImage(false, gl.setup.base | 0x200)));
        Bytes image = reader.receive(32, 60000);
        ASSERT_EQ(image.size(), 32u) << run->log();
        if (image[0] == 1)
            reader.receive(4 * size_t(wireGet32(image, 4, false)), 60000);
        peak = std::max(peak, residentKb(run->pid()));
    }
    ASSERT_TRUE(gl.send(render(gl, end)));
    peak = std::max(peak, peakUntilFinished(gl));
    EXPECT_LT(peak, mostKb) << "KB at the peak; idle " << idle;
    EXPECT_EQ(error(gl), glOutOfMemory) << run->log();
}

// Images drawn to the window are held by the library as well until it
// draws them: each glBitmap and glDrawPixels becomes a rectangle with a
// texture of its own image. Uncounted, the 4,500 images of 64 x 64 pixels
// below made the program grow by 108 MB, and the 144,000 bitmaps by 330
// to 820 MB, at a limit of 32 MB.
TEST_F(GlxDirectFrame, BitmapsAndDrawnPixelsStayWithinTheLimitToo)
{
    constexpr uint32_t glRgba = 0x1908, glUnsignedByte = 0x1401, side = 64;
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_NO_FATAL_FAILURE(bindFrame(gl));
    RawRequest one = commands();
    command(one, X_GLrop_RasterPos2fv, {glFloatWord(-1), glFloatWord(-1)});
    const long idle = idleAfter(gl, one);
    ASSERT_GT(idle, 0) << run->log();
    const long mostKb = mostKbOver(idle);

    struct Case {
        const char *what;
        uint32_t opcode, imageBytes, perRequest;
    };
    const Case cases[] = {
        {"pixels of 64 x 64", X_GLrop_DrawPixels, side * side * 4, 3},
        {"bitmaps of 64 x 64", X_GLrop_Bitmap, side * side / 8, 96},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.what);
        RawRequest draws = commands();
        for (uint32_t i = 0; i < each.perRequest; i++) {
            command(draws, X_GLrop_RasterPos2fv, {glFloatWord(-1), glFloatWord(-1)});
            uint32_t words = each.opcode == X_GLrop_Bitmap ? 11 : 9;
            draws.u16(4 + 4 * words + each.imageBytes).u16(each.opcode);
            draws.u32(0).u32(0).u32(0).u32(0).u32(1).u32(side).u32(side);
            if (each.opcode == X_GLrop_Bitmap)
                draws.u32(0).u32(0).u32(glFloatWord(1)).u32(0);
            else
                draws.u32(glRgba).u32(glUnsignedByte);
            for (uint32_t b = 0; b < each.imageBytes / 4; b++)
                draws.u32(0x55AA55AAu);
        }
        for (int i = 0; i < 1500; i++)
            ASSERT_TRUE(gl.send(render(gl, draws)));
        long peak = peakUntilFinished(gl);
        ASSERT_GT(peak, 0) << run->log();
        EXPECT_LT(peak, mostKb) << "KB at the peak; idle " << idle;
        EXPECT_EQ(error(gl), 0u) << run->log();
    }
}

TEST_F(GlxDirectFrame, DrawsFromArraysAndAttributeZeroStayWithinTheLimitToo)
{
    constexpr uint32_t arrayBuffer = 0x8892, staticDraw = 0x88E4, vertexArray = 0x8074,
                       glFloat = 0x1406, glTriangles = 4;
    constexpr uint32_t bindBuffer = 290, bufferData = 298, bufferSubData = 299, arrayPointer = 291,
                       enableArray = 292, drawArrays = 300, vertexAttrib2f = 4194;
    // 3200 triangles over half the window, the last over the other half.
    constexpr uint32_t vertices = 9600, pieces = 4, some = 2400;
    const float corners[3][2] = {{-1, -1}, {1, -1}, {-1, 1}};
    const float lastCorners[3][2] = {{1, 1}, {-1, 1}, {1, -1}};
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_NO_FATAL_FAILURE(bindFrame(gl));
    // The triangles in a buffer, the vertex array in it.
    RawRequest setUp = commands();
    command(setUp, bindBuffer, {arrayBuffer, 1});
    command(setUp, bufferData, {vertices * 8, 0, arrayBuffer, staticDraw, 1});
    command(setUp, arrayPointer, {0, 0, vertexArray, 0, 2, glFloat, 0, 0});
    command(setUp, enableArray, {vertexArray, 0});
    ASSERT_TRUE(gl.send(render(gl, setUp)));
    for (uint32_t piece = 0, n = vertices / pieces; piece < pieces; piece++) {
        RawRequest data = commands();
        data.u16(4 + 20 + n * 8).u16(bufferSubData);
        data.u32(piece * n * 8).u32(0).u32(n * 8).u32(0).u32(arrayBuffer);
        for (uint32_t i = piece * n; i < (piece + 1) * n; i++) {
            const float(&at)[3][2] = i + 3 >= vertices ? lastCorners : corners;
            data.u32(glFloatWord(at[i % 3][0])).u32(glFloatWord(at[i % 3][1]));
        }
        ASSERT_TRUE(gl.send(render(gl, data)));
    }
    RawRequest one = commands();
    command(one, drawArrays, {glTriangles, 0, 3, 0});
    const long idle = idleAfter(gl, one);
    ASSERT_GT(idle, 0) << run->log();
    const long mostKb = mostKbOver(idle);

    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> requests;
    };
    Case draws{"80 draws of 2400 of the buffer's vertices in one request", {}};
    RawRequest many = commands();
    for (int i = 0; i < 80; i++)
        command(many, drawArrays, {glTriangles, 0, some, 0});
    draws.requests.push_back(render(gl, many));
    Case whole{"one draw of its 9600 vertices, more than the room", {}};
    RawRequest all = commands();
    command(all, drawArrays, {glTriangles, 0, vertices, 0});
    whole.requests.push_back(render(gl, all));
    // A primitive is not finished halfway: each of these fits the room.
    Case attributes{"48 requests of 1200 triangles by attribute 0, 400 a primitive", {}};
    RawRequest strip = commands();
    for (int primitive = 0; primitive < 3; primitive++) {
        command(strip, X_GLrop_Begin, {glTriangles});
        for (uint32_t i = 0; i < 1200; i++)
            command(strip, vertexAttrib2f,
                    {0, glFloatWord(corners[i % 3][0]), glFloatWord(corners[i % 3][1])});
        command(strip, X_GLrop_End, {});
    }
    for (int i = 0; i < 48; i++)
        attributes.requests.push_back(render(gl, strip));
    for (const Case &each : {draws, whole, attributes}) {
        SCOPED_TRACE(each.what);
        for (const auto &request : each.requests)
            ASSERT_TRUE(gl.send(request));
        long peak = peakUntilFinished(gl);
        ASSERT_GT(peak, 0) << run->log();
        EXPECT_LT(peak, mostKb) << "KB at the peak; idle " << idle;
        EXPECT_EQ(error(gl), 0u) << run->log();
    }
    // The whole draw's last triangle, over the half no other one covers.
    Bytes corner = gl.ask(gl.glx(X_GLsop_ReadPixels)
                              .u32(gl.tag)
                              .u32(frameSide - 8)
                              .u32(frameSide - 8)
                              .u32(1)
                              .u32(1)
                              .u32(0x1908 /* GL_RGBA */)
                              .u32(0x1401 /* GL_UNSIGNED_BYTE */)
                              .u32(0)
                              .done());
    ASSERT_EQ(corner.size(), 36u) << run->log();
    EXPECT_EQ(Bytes(corner.begin() + 32, corner.begin() + 35), Bytes({255, 255, 255}));
    EXPECT_LT(residentKb(run->pid()), mostKb) << "KB after; idle " << idle;
}

} // namespace
