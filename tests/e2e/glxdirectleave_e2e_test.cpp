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
// block the program failed to give back costs megabytes.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "support/wirebytes.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

} // namespace
