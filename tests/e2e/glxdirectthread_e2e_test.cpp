// e2e/glxdirectthread_e2e_test.cpp - a frame the program's GL library takes
// long to draw does not hold the other clients: on a Head configured
// "glxVorn on" one GLXRender calls a heavy display list a hundred times,
// which keeps the library busy for a second or more, and a bystander's round
// trips are answered while it draws. Should the display go meanwhile, the
// program ends as it does without GL.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"

#include <X11/Xproto.h>
// After Xproto.h: the GLX layouts use the X protocol's CARD types.
#include <GL/glxproto.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t glCompile = 0x1300, glTriangles = 0x0004;
constexpr uint32_t listVertices = 48000; // about 750 KB of commands
constexpr uint32_t callsPerRender = 100;

uint32_t bitsOf(float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A GLXRender of the commands (each given whole, header included).
Bytes render(GlRenderClient &gl, const Bytes &commands)
{
    return gl.glx(X_GLXRender).u32(gl.tag).raw(commands.data(), commands.size()).done();
}

// Compiles list 1: triangles over the whole window, listVertices vertices.
bool compileHeavyList(GlRenderClient &gl)
{
    if (!gl.send(gl.glx(X_GLsop_NewList).u32(gl.tag).u32(1).u32(glCompile).done()))
        return false;
    uint32_t made = 0;
    while (made < listVertices) {
        RawRequest commands(false, 0, 0);
        commands.bytes.clear();
        if (made == 0)
            command(commands, X_GLrop_Begin, {glTriangles});
        for (uint32_t i = 0; i < 12000 && made < listVertices; i++, made++) {
            float x = (made % 3 == 1) ? 1.0f : -1.0f, y = (made % 3 == 2) ? 1.0f : -1.0f;
            command(commands, X_GLrop_Vertex3fv, {bitsOf(x), bitsOf(y), bitsOf(0.0f)});
        }
        if (made == listVertices)
            command(commands, X_GLrop_End, {});
        if (!gl.send(render(gl, commands.bytes)))
            return false;
    }
    if (!gl.send(gl.glx(X_GLsop_EndList).u32(gl.tag).done()))
        return false;
    Bytes focus = gl.ask(RawRequest(false, X_GetInputFocus).done());
    return focus.size() == 32 && focus[0] == 1;
}

// One GLXRender that calls list 1 callsPerRender times.
Bytes heavyFrame(GlRenderClient &gl)
{
    RawRequest calls(false, 0, 0);
    calls.bytes.clear();
    for (uint32_t i = 0; i < callsPerRender; i++)
        command(calls, X_GLrop_CallList, {1});
    return render(gl, calls.bytes);
}

struct GlThreadProgram : ProgramFixture {
    void SetUp() override { start(XvfbOptions(), {"glxVorn", "on"}); }
};

TEST_F(GlThreadProgram, ABystanderIsAnsweredWhileTheLibraryDrawsALongFrame)
{
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_TRUE(gl.send(RawRequest(false, X_MapWindow).u32(gl.window).done()));
    ASSERT_TRUE(compileHeavyList(gl)) << run->log();
    Bytes frame = heavyFrame(gl);

    RawClient bystander;
    ASSERT_TRUE(bystander.connect(proxy));
    ASSERT_EQ(bystander.setup(), 1) << run->log();

    // The frame, then a round trip of the GL client's own, answered only
    // once the library has drawn the frame.
    std::atomic<bool> drawn{false};
    Bytes answer;
    std::thread gler([&] {
        if (gl.raw.send(frame) && gl.raw.send(RawRequest(false, X_GetInputFocus).done()))
            answer = gl.raw.receive(32, 600000);
        drawn = true;
    });
    constexpr int wanted = 20;
    int answered = 0;
    bool lost = false;
    while (answered < wanted && !drawn.load()) {
        Bytes reply;
        if (bystander.send(RawRequest(false, X_GetInputFocus).done()))
            reply = bystander.receive(32, 60000);
        if (reply.size() != 32 || reply[0] != 1) {
            lost = true;
            break;
        }
        answered++;
    }
    gler.join();
    EXPECT_FALSE(lost) << run->log();
    EXPECT_EQ(answered, wanted) << "round trips answered while the library drew";
    ASSERT_EQ(answer.size(), 32u) << run->log();
    EXPECT_EQ(answer[0], 1) << "the frame drew without an error";
}

// The display goes while the library draws on the GL thread: the program
// ends as it does without GL, with its message and status 0, and does not
// hang on the connection both threads used.
TEST_F(GlThreadProgram, TheProgramEndsWhenTheDisplayGoesMidFrame)
{
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_TRUE(gl.send(RawRequest(false, X_MapWindow).u32(gl.window).done()));
    ASSERT_TRUE(compileHeavyList(gl)) << run->log();
    ASSERT_TRUE(gl.raw.send(heavyFrame(gl)));
    ASSERT_TRUE(gl.raw.send(heavyFrame(gl)));
    xvfb->stop();
    EXPECT_EQ(run->wait(60000), 0) << run->log();
    EXPECT_NE(run->log().find("Broken connection to display "), std::string::npos) << run->log();
}

} // namespace
