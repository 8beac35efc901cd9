// e2e/glxrender_e2e_test.cpp - GL drawing through the program in front of an
// Xvfb with indirect GLX: glxgears draws for ten seconds, also two at once,
// with no X error; raw clients of both byte orders send a texture upload in
// three GLXRenderLarge pieces and a run of single requests, which Xvfb takes
// without an error and answers alike. Xvfb's GL values are not meaningful:
// only protocol, tags, sequences and errors are looked at.
#include <gtest/gtest.h>

#include "e2e/glxtracer.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct GlxRenderProgram : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        start(options);
    }
};

// Ten seconds of glxgears, two at once, each ended by the time-out: neither
// meets an X error nor ends by itself.
TEST_F(GlxRenderProgram, TwoGlxgearsDrawWithoutAnXError)
{
    ClientResult gears[2];
    std::thread beside([&] { gears[1] = runXClient(proxy, {"glxgears"}, 10000, indirectGl); });
    gears[0] = runXClient(proxy, {"glxgears", "-info"}, 10000, indirectGl);
    beside.join();
    for (const ClientResult &g : gears) {
        ASSERT_TRUE(g.started);
        EXPECT_TRUE(g.timedOut) << "it ran until ended: " << g.errors;
        EXPECT_EQ(g.errors.find("X Error"), std::string::npos) << g.errors;
    }
    EXPECT_NE(gears[0].output.find("GL_VERSION"), std::string::npos) << gears[0].output;
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

// The answers to the same requests, in the client's words, for each order.
TEST_F(GlxRenderProgram, ClientsOfBothOrdersSendLargeCommandsAndSinglesAlike)
{
    std::vector<std::vector<uint32_t>> answers[2];
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MsbFirst" : "LsbFirst");
        GlRenderClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        Bytes command = texImage(client);
        const size_t cuts[] = {0, 20061, 45063, command.size()};
        for (uint32_t number = 1; number <= 3; number++) {
            Bytes piece(command.begin() + (long)cuts[number - 1],
                        command.begin() + (long)cuts[number]);
            ASSERT_TRUE(client.send(client.glx(X_GLXRenderLarge)
                                        .u32(client.tag)
                                        .u16(number)
                                        .u16(3)
                                        .u32((uint32_t)piece.size())
                                        .raw(piece)
                                        .done()));
        }
        // A short command too: glColor3f.
        ASSERT_TRUE(client.send(client.glx(X_GLXRender)
                                    .u32(client.tag)
                                    .u16(16)
                                    .u16(8)
                                    .u32(0x3F800000)
                                    .u32(0)
                                    .u32(0)
                                    .done()));
        const Bytes singles[] = {
            client.glx(X_GLsop_GetError).u32(client.tag).done(),
            client.glx(X_GLsop_GetIntegerv).u32(client.tag).u32(0x0D33).done(),
            client.glx(X_GLsop_GenTextures).u32(client.tag).u32(3).done(),
            client.glx(X_GLsop_IsTexture).u32(client.tag).u32(1).done(),
            client.glx(X_GLsop_GetString).u32(client.tag).u32(0x1F02).done(), // the program's
            client.glx(X_GLsop_Finish).u32(client.tag).done(),
        };
        for (const Bytes &request : singles) {
            SCOPED_TRACE(int(request[1]));
            Bytes reply = client.ask(request);
            ASSERT_GE(reply.size(), 32u) << run->log();
            ASSERT_EQ(reply[0], 1) << "error " << int(reply[1]) << " " << run->log();
            EXPECT_EQ(wireGet16(reply, 2, client.msb), client.sequence & 0xFFFF);
            // The reply's length and count; Xvfb's GL values themselves mean
            // nothing, but for the program's own GL_VERSION.
            std::vector<uint32_t> words = {wireGet32(reply, 4, client.msb),
                                           wireGet32(reply, 12, client.msb)};
            if (request[1] == X_GLsop_GetString)
                words.push_back(wireGet32(reply, 32, client.msb));
            answers[msb].push_back(words);
        }
        // A piece out of turn is the program's to refuse.
        Bytes refused = client.ask(
            client.glx(X_GLXRenderLarge).u32(client.tag).u16(2).u16(3).u32(4).u32(0).done());
        ASSERT_EQ(refused.size(), 32u);
        EXPECT_EQ(refused[0], 0);
        EXPECT_EQ(refused[1], client.firstError + 7) << "GLXBadLargeRequest";
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

} // namespace
