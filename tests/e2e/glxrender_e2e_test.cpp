// e2e/glxrender_e2e_test.cpp - GL drawing through the program in front of an
// Xvfb with indirect GLX: glxgears draws for ten seconds, also two at once,
// with no X error; raw clients of both byte orders send a texture upload in
// three GLXRenderLarge pieces and a run of single requests, which Xvfb takes
// without an error and answers alike. Xvfb's GL values are not meaningful:
// only protocol, tags, sequences and errors are looked at.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"

#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

const std::vector<std::string> indirectGl = {"XAUTHORITY=/nonexistent", "LIBGL_ALWAYS_INDIRECT=1",
                                             "__GLX_VENDOR_LIBRARY_NAME=mesa"};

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

// A raw client with a context current on a window: the tag the program gave.
struct GlClient : RawGlx {
    explicit GlClient(bool msbFirst) : RawGlx(msbFirst) {}
    uint32_t tag = 0;

    bool start(const std::string &display)
    {
        if (!open(display))
            return false;
        Bytes attributes = ask(RawRequest(msb, 3).u32(setup.root).done());
        if (attributes.size() < 12 || attributes[0] != 1)
            return false;
        uint32_t visual = card32(attributes, 8);
        uint32_t window = setup.base | 0x100, context = setup.base | 1;
        sequence += 2;
        if (!raw.send(RawRequest(msb, 1, 0).u32(window).u32(setup.root).u16(0).u16(0).u16(64)
                          .u16(64).u16(0).u16(1).u32(0).u32(0).done()) ||
            !raw.send(glx(3).u32(context).u32(visual).u32(0).u32(0).u8(0).u8(0).u16(0).done()))
            return false;
        Bytes bound = ask(glx(5).u32(window).u32(context).u32(0).done());
        if (bound.size() != 32 || bound[0] != 1)
            return false;
        tag = card32(bound, 8);
        return true;
    }
    // A request without a reply: nothing comes back for it.
    bool send(const Bytes &request)
    {
        sequence++;
        return raw.send(request);
    }
};

// glTexImage2D of a 128 x 128 RGBA texture (65536 bytes of pixels) in the
// client's order: its 60-byte fixed head, then the pixels.
Bytes texImage(const GlClient &client)
{
    RawRequest head(client.msb, 0, 0);
    head.bytes.clear();
    head.u32(60 + 65536).u32(110);
    head.u8(0).u8(0).u16(0).u32(0).u32(0).u32(0).u32(1);          // pixel store
    head.u32(0x0DE1).u32(0).u32(4).u32(128).u32(128).u32(0);      // 2D, level 0, 4, w, h, border
    head.u32(0x1908).u32(0x1401);                                  // RGBA, UNSIGNED_BYTE
    Bytes command = head.bytes;
    for (uint32_t i = 0; i < 65536; i++)
        command.push_back((uint8_t)(i * 13));
    return command;
}

// The answers to the same requests, in the client's words, for each order.
TEST_F(GlxRenderProgram, ClientsOfBothOrdersSendLargeCommandsAndSinglesAlike)
{
    std::vector<std::vector<uint32_t>> answers[2];
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MsbFirst" : "LsbFirst");
        GlClient client(msb);
        ASSERT_TRUE(client.start(proxy)) << run->log();
        Bytes command = texImage(client);
        const size_t cuts[] = {0, 20061, 45063, command.size()};
        for (uint32_t number = 1; number <= 3; number++) {
            Bytes piece(command.begin() + (long)cuts[number - 1], command.begin() + (long)cuts[number]);
            ASSERT_TRUE(client.send(client.glx(2).u32(client.tag).u16(number).u16(3)
                                        .u32((uint32_t)piece.size()).raw(piece).done()));
        }
        // A short command too: glColor3f.
        ASSERT_TRUE(client.send(client.glx(1).u32(client.tag).u16(16).u16(8).u32(0x3F800000)
                                    .u32(0).u32(0).done()));
        const Bytes singles[] = {
            client.glx(115).u32(client.tag).done(),                 // GetError
            client.glx(117).u32(client.tag).u32(0x0D33).done(),     // GetIntegerv
            client.glx(145).u32(client.tag).u32(3).done(),          // GenTextures
            client.glx(146).u32(client.tag).u32(1).done(),          // IsTexture
            client.glx(129).u32(client.tag).u32(0x1F02).done(),     // GetString, the program's
            client.glx(108).u32(client.tag).done(),                 // Finish
        };
        for (const Bytes &request : singles) {
            SCOPED_TRACE(int(request[1]));
            Bytes reply = client.ask(request);
            ASSERT_GE(reply.size(), 32u) << run->log();
            ASSERT_EQ(reply[0], 1) << "error " << int(reply[1]) << " " << run->log();
            EXPECT_EQ(client.card16(reply, 2), client.sequence & 0xFFFF);
            // The reply's length and count; Xvfb's GL values themselves mean
            // nothing, but for the program's own GL_VERSION.
            std::vector<uint32_t> words = {client.card32(reply, 4), client.card32(reply, 12)};
            if (request[1] == 129)
                words.push_back(client.card32(reply, 32));
            answers[msb].push_back(words);
        }
        // A piece out of turn is the program's to refuse.
        Bytes refused = client.ask(client.glx(2).u32(client.tag).u16(2).u16(3).u32(4).u32(0)
                                       .done());
        ASSERT_EQ(refused.size(), 32u);
        EXPECT_EQ(refused[0], 0);
        EXPECT_EQ(refused[1], client.firstError + 7) << "GLXBadLargeRequest";
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();
}

} // namespace
