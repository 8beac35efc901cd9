// e2e/xtestways.h - the program in front of an Xvfb of the test's own, in
// either of XTEST's ways: forwarded to Xvfb's XTEST, or emulated where the
// display offers none (a relay hides Xvfb's XTEST and offers its CONTROL
// stand-in, through which the program injects). XKEYBOARD is enabled, as
// xdotool's library needs it.
#pragma once
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/xrelay.h"
#include "support/xvfb.h"

#include <memory>
#include <string>
#include <vector>

// The program before an Xvfb of the test's own; emulated: before a relay
// that hides Xvfb's XTEST and offers CONTROL in its place. A session
// connection keeps the program from resetting between the test's clients.
struct XtestWays : ::testing::TestWithParam<bool> {
    void SetUp() override
    {
        xvfb = std::make_unique<Xvfb>();
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        std::string display = xvfb->display();
        if (GetParam()) {
            RelayOptions options;
            options.control = true;
            relay = std::make_unique<XRelay>(display, options);
            ASSERT_TRUE(relay->ok()) << relay->error();
            display = relay->display();
        }
        // xdotool's library needs XKEYBOARD, which the program serves only
        // when its configuration enables it.
        run = std::make_unique<ProxyRun>(display,
                                         std::vector<std::string>{"screen", "s0", "display",
                                                                  display + ".0", "extensions",
                                                                  "+XKEYBOARD"});
        ASSERT_TRUE(run->waitFor("dpi")) << run->log();
        proxy = ":" + std::to_string(run->number());
        session = std::make_unique<RawClient>();
        ASSERT_TRUE(session->connect(proxy));
        ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
    }
    void TearDown() override
    {
        session.reset();
        run.reset();
        relay.reset();
        xvfb.reset();
    }
    std::string real() const { return xvfb->display(); }

    std::unique_ptr<Xvfb> xvfb;
    std::unique_ptr<XRelay> relay;
    std::unique_ptr<ProxyRun> run;
    std::unique_ptr<RawClient> session;
    std::string proxy;
};

// Instantiates a suite of the fixture (or one derived from it) for both ways.
#define XTEST_WAYS(Suite)                                                                          \
    INSTANTIATE_TEST_SUITE_P(Way, Suite, ::testing::Values(false, true),                           \
                             [](const testing::TestParamInfo<bool> &info) {                        \
                                 return info.param ? "Emulated" : "Forwarded";                     \
                             })
