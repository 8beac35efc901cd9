// e2e/glxclients_e2e_test.cpp - stock GL programs through the program just
// as they run on the display itself, with no GL variable in their
// environment: their GL library makes a direct context, renders in the
// client and draws the result with core requests, which the program carries
// to the display. glxinfo names the same renderer both ways; glxgears runs
// its loop and its gears show on the display. The same holds in front of a
// display with indirect GLX and on a Head where the program renders GL
// itself (whose display has no indirect GLX).
#include <gtest/gtest.h>

#include "e2e/programfixture.h"

// Xlib after gtest (its None macro).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// The programs run with none of the variables that steer their GL library.
std::vector<std::string> plain(const std::vector<std::string> &argv)
{
    std::vector<std::string> all = {"env",
                                    "-u",
                                    "LIBGL_ALWAYS_INDIRECT",
                                    "-u",
                                    "LIBGL_ALWAYS_SOFTWARE",
                                    "-u",
                                    "LIBGL_DRI3_DISABLE",
                                    "-u",
                                    "__GLX_VENDOR_LIBRARY_NAME",
                                    "-u",
                                    "MESA_LOADER_DRIVER_OVERRIDE",
                                    "-u",
                                    "GALLIUM_DRIVER",
                                    "XAUTHORITY=/nonexistent"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string lineOf(const std::string &text, const std::string &start)
{
    std::smatch match;
    std::regex line("(^|\n)(" + start + "[^\n]*)");
    return std::regex_search(text, match, line) ? match[2].str() : "";
}

// glxgears in the background with its output in a file of its own.
struct Gears {
    explicit Gears(const std::string &display)
    {
        char name[] = "/tmp/ortgearsXXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
        output.reset(path);
        std::string command = "exec";
        for (const std::string &word : plain({"glxgears", "-info"}))
            command += " '" + word + "'";
        process = std::make_unique<BackgroundClient>(display,
                                                     std::vector<std::string>{"sh", "-c",
                                                                              command + " >" +
                                                                                  path + " 2>&1"});
    }
    ~Gears()
    {
        process.reset();
        unlink(path.c_str());
    }
    // Once it reported the frames of its first seconds, or ended; the output.
    std::string run()
    {
        ProxyRun::waitUntil(120000, [&] {
            return output.update().find(" frames in ") != std::string::npos || process->exited();
        });
        return output.update();
    }

    std::string path;
    std::unique_ptr<BackgroundClient> process;
    GrowingFile output;
};

// Pixels of the display's screen where one colour channel stands well above
// both others (glxgears' red, green and blue gears on black).
bool showsColouredGears(const std::string &display)
{
    Display *dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        return false;
    Window root = DefaultRootWindow(dpy);
    XWindowAttributes attributes;
    XGetWindowAttributes(dpy, root, &attributes);
    XImage *image = XGetImage(dpy, root, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    int found[3] = {0, 0, 0};
    for (int y = 0; image && y < image->height; y += 2) {
        for (int x = 0; x < image->width; x += 2) {
            unsigned long pixel = XGetPixel(image, x, y);
            int c[3] = {int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF)};
            for (int i = 0; i < 3; i++)
                if (c[i] > 96 && c[i] > 2 * c[(i + 1) % 3] && c[i] > 2 * c[(i + 2) % 3])
                    found[i]++;
        }
    }
    if (image)
        XDestroyImage(image);
    XCloseDisplay(dpy);
    return found[0] > 50 && found[1] > 50 && found[2] > 50;
}

// true: a Head configured "glxVorn on"; false: the display's indirect GLX.
struct GlClientsProgram : ProgramFixture, ::testing::WithParamInterface<bool> {
    void SetUp() override
    {
        XvfbOptions options;
        if (GetParam())
            start(options, {"glxVorn", "on"});
        else {
            options.extraArgs = {"+iglx"};
            start(options);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Head, GlClientsProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "RendersGlItself" : "ForwardsToIndirectGlx";
                         });

TEST_P(GlClientsProgram, GlxinfoNamesTheRendererThatDrawsAsDirectly)
{
    ClientResult direct = runXClient(real(), plain({"glxinfo", "-B"}));
    ClientResult through = runXClient(proxy, plain({"glxinfo", "-B"}));
    ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
    ASSERT_EQ(through.exitStatus, 0) << through.errors << run->log();
    std::string renderer = lineOf(direct.output, "OpenGL renderer string: ");
    ASSERT_GT(renderer.size(), std::string("OpenGL renderer string: ").size()) << direct.output;
    EXPECT_EQ(lineOf(through.output, "OpenGL renderer string: "), renderer) << through.output;
    EXPECT_EQ(lineOf(through.output, "direct rendering: "), "direct rendering: Yes")
        << through.output;
    EXPECT_EQ(lineOf(through.output, "OpenGL version string: "),
              lineOf(direct.output, "OpenGL version string: "));
}

TEST_P(GlClientsProgram, GlxgearsRunsAndItsGearsReachTheDisplay)
{
    std::string through;
    {
        Gears gears(proxy);
        through = gears.run();
        ASSERT_FALSE(gears.process->exited()) << through << run->log();
        EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] { return showsColouredGears(real()); }))
            << "no gears on the display";
    }
    Gears gears(real());
    std::string direct = gears.run();
    ASSERT_FALSE(gears.process->exited()) << direct;
    std::string renderer = lineOf(direct, "GL_RENDERER");
    ASSERT_FALSE(renderer.empty()) << direct;
    EXPECT_EQ(lineOf(through, "GL_RENDERER"), renderer) << through;
}

} // namespace
