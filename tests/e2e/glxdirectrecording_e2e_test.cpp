// e2e/glxdirectrecording_e2e_test.cpp - a GL client draws and swaps frames
// on a Head that renders GL inside the program ("glxVorn on") while a
// recording starts and stops again and again: its frames keep coming, and
// each recording ends whole.
//
// The same test is built against the program made with ThreadSanitizer
// (scripts/build tsan, label "threads"): the frames then run on the GL
// thread while the main thread starts and stops the recordings, and any
// report the sanitizer writes of the program's own code fails the test (the
// GL library's and Xlib's internals are told apart in tests/tsan-program.supp).
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "e2e/rawglx.h"
#include "e2e/recordingprogram.h"

#include <GL/glxproto.h>
#include <X11/Xproto.h>
#include <dirent.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t drawingAndState = 0x4 | 0x10;

uint32_t bits(float value)
{
    uint32_t word;
    memcpy(&word, &value, 4);
    return word;
}

// One frame: a texel of a texture, a clear and a triangle, then the swap.
// The image is charged to the client and its binding learnt by the shadows
// that a recording's snapshot reads.
void frame(GlRenderClient &gl, uint32_t n)
{
    constexpr uint32_t glTexture2d = 0x0DE1, glRgba = 0x1908, glUnsignedByte = 0x1401;
    RawRequest draw = gl.glx(X_GLXRender).u32(gl.tag);
    draw.u16(12).u16(X_GLrop_BindTexture).u32(glTexture2d).u32(1 + n % 4);
    draw.u16(60).u16(X_GLrop_TexImage2D).u32(0).u32(0).u32(0).u32(0).u32(1);
    draw.u32(glTexture2d).u32(0).u32(glRgba).u32(1).u32(1).u32(0).u32(glRgba).u32(glUnsignedByte);
    draw.u32(n);
    float shade = float(n % 16) / 16;
    draw.u16(20).u16(X_GLrop_ClearColor).u32(bits(shade)).u32(0).u32(bits(1 - shade)).u32(0);
    draw.u16(8).u16(X_GLrop_Clear).u32(0x4000);
    draw.u16(8).u16(X_GLrop_Begin).u32(0x0004);
    for (float corner : {-0.5f, 0.5f, 0.0f})
        draw.u16(12).u16(X_GLrop_Vertex2fv).u32(bits(corner)).u32(bits(corner == 0 ? 0.5f : -0.5f));
    draw.u16(4).u16(X_GLrop_End);
    gl.send(draw.done());
    gl.send(gl.glx(X_GLXSwapBuffers).u32(gl.tag).u32(gl.window).done());
}

// The sanitizer's reports in the folder (files "tsan.<pid>"), whole.
std::string sanitizerReports(const std::string &folder)
{
    std::string all;
    if (DIR *dir = opendir(folder.c_str())) {
        while (dirent *entry = readdir(dir))
            if (strncmp(entry->d_name, "tsan.", 5) == 0)
                all += fileText(folder + "/" + entry->d_name);
        closedir(dir);
    }
    return all;
}

struct GlxDirectRecording : RecordingProgram {
    void SetUp() override
    {
        std::vector<std::string> environment;
#ifdef ORT_TSAN_PROGRAM
        reports = std::string(::testing::TempDir()) + "ort-tsan-" + std::to_string(getpid());
        std::system(("rm -rf '" + reports + "' && mkdir -p '" + reports + "'").c_str());
        environment.push_back("TSAN_OPTIONS=log_path=" + reports + "/tsan:suppressions=" +
                              ORT_CHECKOUT_PATH "/tests/tsan-program.supp:second_deadlock_stack=1");
#endif
        startRecording(XvfbOptions(), {"glxVorn", "on"}, environment);
    }
    std::string reports;
};

TEST_F(GlxDirectRecording, FramesKeepComingWhileRecordingsStartAndStop)
{
    GlRenderClient gl(false);
    ASSERT_TRUE(gl.start(proxy)) << run->log();
    ASSERT_TRUE(gl.send(RawRequest(false, X_MapWindow).u32(gl.window).done()));

    // The client draws on its own thread, its frames two ahead of the
    // program as often as not; a round trip after every eighth counts the
    // frames the program has run.
    std::atomic<uint32_t> drawn{0};
    std::atomic<bool> stop{false}, lost{false};
    std::thread drawer([&] {
        for (uint32_t n = 1; !stop.load(); n++) {
            frame(gl, n);
            if (n % 8)
                continue;
            Bytes focus = gl.ask(RawRequest(false, X_GetInputFocus).done());
            if (focus.size() != 32 || focus[0] != 1) {
                lost = true;
                return;
            }
            drawn += 8;
        }
    });
    auto framesMore = [&](uint32_t more) {
        uint32_t from = drawn.load();
        return ProxyRun::waitUntil(120000,
                                   [&] { return lost.load() || drawn.load() >= from + more; }) &&
               !lost.load();
    };

    EXPECT_TRUE(framesMore(8)) << run->log();
    for (int round = 0; round < 8 && !lost.load(); round++) {
        SCOPED_TRACE(round);
        std::unique_ptr<TrellTool> tool = connectTool();
        TrellStart start;
        start.selections = {{3, 0, drawingAndState}};
        EXPECT_EQ(startAndWait(*tool, start), 1u) << run->log();
        EXPECT_TRUE(framesMore(8)) << "frames while recording" << run->log();
        stopAndRead(*tool);
        EXPECT_TRUE(framesMore(8)) << "frames after the recording" << run->log();
    }
    stop = true;
    drawer.join();
    EXPECT_FALSE(lost.load()) << run->log();

    // The program ends as usual; what the sanitizer saw is written by then.
    session.reset();
    run.reset();
    if (!reports.empty()) {
        std::string seen = sanitizerReports(reports);
        EXPECT_EQ(seen.find("ThreadSanitizer"), std::string::npos) << seen;
        std::system(("rm -rf '" + reports + "'").c_str());
    }
}

} // namespace
