// e2e/programfixture.h - the program in front of an Xvfb of the test's own,
// for the end-to-end tests that compare what clients get through it with
// what they get from the display directly.
//
// The program serves one screen, that of the Xvfb, and does not reset when
// its last client leaves ("noReset", as the Xvfb runs with -noreset): the
// stock clients of a test come and go one after the other, and what one of
// them changed (the host list, a retained window) must be there for the next.
#pragma once
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "support/xvfb.h"

#include <memory>
#include <string>
#include <vector>

struct ProgramFixture : ::testing::Test {
    void SetUp() override { start(); }
    void TearDown() override
    {
        run.reset();
        xvfb.reset();
    }
    // A new Xvfb with the options and the program in front of it with the
    // further configuration; serving once it reported its screen.
    void start(const XvfbOptions &options = XvfbOptions(),
               const std::vector<std::string> &configuration = {})
    {
        run.reset();
        xvfb = std::make_unique<Xvfb>(options);
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        std::vector<std::string> all = {"screen", "s0", "display", xvfb->display() + ".0",
                                        "noReset", "on"};
        all.insert(all.end(), configuration.begin(), configuration.end());
        run = std::make_unique<ProxyRun>(xvfb->display(), all);
        ASSERT_TRUE(run->waitFor("dpi")) << run->log(); // the screen report
        proxy = ":" + std::to_string(run->number());
    }
    std::string real() const { return xvfb->display(); }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<ProxyRun> run;
    std::string proxy; // the program's display, ":<n>"
};
