// e2e/glxtracer.h - GL clients traced on both sides of the program: an
// Xvfb with indirect GLX, one xtrace between the program and it, the program,
// and one xtrace in front of the program for the clients.
#pragma once
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "support/xvfb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

inline const std::vector<std::string> indirectGl = {"XAUTHORITY=/nonexistent",
                                                    "LIBGL_ALWAYS_INDIRECT=1",
                                                    "__GLX_VENDOR_LIBRARY_NAME=mesa"};

// One xtrace, listening on a free display number in front of another.
struct Tracer {
    Tracer(const std::string &directory, const std::string &name, const std::string &behind,
           int first)
        : path(directory + "/" + name)
    {
        // xtrace takes no lock file of its own: without one an Xvfb of a test
        // running beside this one could take the same number, and the socket
        // the wait below sees would be that server's.
        lock = std::make_unique<DisplayNumberLock>(first);
        number = lock->number();
        if (number < 0)
            return;
        display = ":" + std::to_string(number);
        process = std::make_unique<BackgroundClient>(behind,
                                                     std::vector<std::string>{"xtrace", "-n", "-k",
                                                                              "-d", behind, "-D",
                                                                              display, "-o", path});
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        ready =
            process->ok() &&
            ProxyRun::waitUntil(60000,
                                [&] {
                                    return access(socket.c_str(), F_OK) == 0 || process->exited();
                                }) &&
            !process->exited();
    }
    ~Tracer() { process.reset(); }
    // The trace once it holds count lines with the text (xtrace writes in
    // blocks); each poll looks only at what came since the last.
    std::string waitFor(const std::string &text, size_t count = 1, int timeoutMs = 60000)
    {
        size_t found = 0, from = 0;
        ProxyRun::waitUntil(timeoutMs, [&] {
            const std::string &trace = trace_.update();
            size_t at = trace.find(text, from);
            for (; at != std::string::npos && found < count; at = trace.find(text, at + 1)) {
                found++;
                from = at + 1;
            }
            // A text cut by the end of what was written is found next time.
            if (at == std::string::npos && trace.size() >= text.size())
                from = std::max(from, trace.size() - text.size() + 1);
            return found >= count;
        });
        return trace_.text();
    }
    // The trace as written so far, read incrementally.
    const std::string &trace() { return trace_.update(); }

    std::string path, display;
    std::unique_ptr<DisplayNumberLock> lock;
    int number = -1;
    bool ready = false;
    std::unique_ptr<BackgroundClient> process;

private:
    GrowingFile trace_{path};
};

// Xvfb +iglx, the display side's tracer, the program in front of it and the
// client side's tracer in front of the program; all ended with the test.
struct GlxTraced : ::testing::Test {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        xvfb = std::make_unique<Xvfb>(options);
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        ASSERT_NE(mkdtemp(directory), nullptr);
        displaySide =
            std::make_unique<Tracer>(directory, "display", xvfb->display(), 700 + getpid() % 150);
        ASSERT_TRUE(displaySide->ready);
        run = std::make_unique<ProxyRun>(displaySide->display,
                                         std::vector<std::string>{"screen", "s0", "display",
                                                                  displaySide->display + ".0"});
        ASSERT_TRUE(run->waitFor("dpi", 60000)) << run->log();
        clientSide =
            std::make_unique<Tracer>(directory, "client", ":" + std::to_string(run->number()),
                                     displaySide->number + 1);
        ASSERT_TRUE(clientSide->ready);
    }
    void TearDown() override
    {
        clientSide.reset();
        run.reset();
        displaySide.reset();
        xvfb.reset();
        std::system(("rm -rf '" + std::string(directory) + "'").c_str());
    }

    char directory[32] = "/tmp/ortglxtraceXXXXXX";
    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<Tracer> displaySide, clientSide;
    std::unique_ptr<ProxyRun> run;
};
