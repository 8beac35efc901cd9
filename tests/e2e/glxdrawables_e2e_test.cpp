// e2e/glxdrawables_e2e_test.cpp - GLX drawables through the program in
// front of an Xvfb with indirect GLX: a GL client makes a GLX pixmap of each
// kind, a pbuffer and a GLX window, draws into each and asks each one's
// FBConfig; the GLX window is a child of its X window on both sides, and
// once destroyed neither the program nor Xvfb holds it, with no X error on
// either side. Xvfb's GL output is not looked at, only protocol.
#include <gtest/gtest.h>

#include "e2e/glxtracer.h"
#include "e2e/programfixture.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct GlxDrawablesProgram : ProgramFixture {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        start(options);
        char pattern[] = "/tmp/gldrawables.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        prefix = directory + "/step";
    }
    void TearDown() override
    {
        client.reset();
        for (const char *suffix : {"made", "destroy", "destroyed", "end"})
            unlink((prefix + "." + suffix).c_str());
        rmdir(directory.c_str());
        ProgramFixture::TearDown();
    }
    // The client's file of that step once it is there, or "" when the
    // client ended first or two minutes passed.
    std::string awaitStep(const char *suffix)
    {
        std::string path = prefix + "." + suffix;
        for (int i = 0; i < 12000; i++) {
            std::ifstream file(path);
            if (file) {
                std::stringstream text;
                text << file.rdbuf();
                return text.str();
            }
            if (client->exited())
                return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    void step(const char *suffix) { std::ofstream(prefix + "." + suffix) << "go\n"; }
    // xwininfo's listing of the window's children on the display.
    static std::string children(const std::string &display, unsigned long window)
    {
        char id[32];
        snprintf(id, sizeof id, "0x%lx", window);
        return runXClient(display, {"xwininfo", "-tree", "-id", id}, 60000,
                          {"XAUTHORITY=/nonexistent"})
            .output;
    }
    static ClientResult info(const std::string &display, unsigned long window)
    {
        char id[32];
        snprintf(id, sizeof id, "0x%lx", window);
        return runXClient(display, {"xwininfo", "-id", id}, 60000, {"XAUTHORITY=/nonexistent"});
    }

    std::string directory, prefix;
    std::unique_ptr<BackgroundClient> client;
};

TEST_F(GlxDrawablesProgram, DrawablesAreMadeAskedAndDestroyedOnBothSides)
{
    client =
        std::make_unique<BackgroundClient>(proxy,
                                           std::vector<std::string>{ORT_GLDRAWABLES_PATH, prefix},
                                           indirectGl);
    ASSERT_TRUE(client->ok());
    std::string made = awaitStep("made");
    ASSERT_FALSE(made.empty()) << "the client ended before making its drawables\n" << run->log();
    unsigned long window = 0, glxWindow = 0;
    ASSERT_EQ(sscanf(made.c_str(), "window 0x%lx glxwindow 0x%lx", &window, &glxWindow), 2) << made;

    // The GLX window is the X window's only child, of its size, on both sides.
    char child[64];
    snprintf(child, sizeof child, "0x%lx (has no name): ()  96x64+0+0", glxWindow);
    for (const std::string &display : {proxy, real()}) {
        SCOPED_TRACE(display);
        std::string tree = children(display, window);
        EXPECT_NE(tree.find("1 child:"), std::string::npos) << tree;
        EXPECT_NE(tree.find(child), std::string::npos) << tree;
    }

    step("destroy");
    std::string destroyed = awaitStep("destroyed");
    ASSERT_FALSE(destroyed.empty()) << run->log();
    EXPECT_NE(destroyed.find("errors 0 mismatches 0"), std::string::npos) << destroyed;
    EXPECT_EQ(run->log().find("X Error"), std::string::npos) << run->log();

    // The client is still connected: only the destroy can have taken it.
    for (const std::string &display : {proxy, real()}) {
        SCOPED_TRACE(display);
        EXPECT_NE(children(display, window).find("0 children."), std::string::npos);
        ClientResult gone = info(display, glxWindow);
        EXPECT_NE(gone.exitStatus, 0) << gone.output;
        EXPECT_NE(gone.errors.find("No such window"), std::string::npos) << gone.errors;
    }

    step("end");
    int status = -1;
    for (int i = 0; i < 12000 && !client->exited(&status); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status, 0);
}

} // namespace
