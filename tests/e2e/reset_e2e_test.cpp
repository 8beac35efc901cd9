// e2e/reset_e2e_test.cpp - the program resets when its last client leaves,
// and a client that connects meanwhile is served, not dropped with the old
// run: one in the middle of its setup holds the reset off, one that
// connects as the last leaves waits for the reset and is served after it.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"

#include <X11/Xproto.h>

#include <memory>
#include <string>

namespace {

// A round trip on the session: every connection made before it was taken
// by the program in the pass that answered it.
bool roundTrip(RawClient &client)
{
    if (!client.send({X_GetInputFocus, 0, 1, 0}))
        return false;
    std::vector<uint8_t> reply = client.receive(32);
    return reply.size() == 32 && reply[0] == 1;
}

using Reset = ProgramFixture;

TEST_F(Reset, AClientInItsSetupHoldsTheResetOffUntilItLeaves)
{
    RawClient connecting;
    ASSERT_TRUE(connecting.connect(proxy));
    ASSERT_TRUE(roundTrip(*session));
    ASSERT_TRUE(roundTrip(*session));
    size_t resets = run->count("Resetting X proxy");
    session.reset(); // the last active client
    // Its setup finished after the last active client left: served.
    ASSERT_EQ(connecting.setup(), 1) << connecting.reason << run->log();
    ASSERT_TRUE(roundTrip(connecting)) << run->log();
    EXPECT_EQ(run->count("Resetting X proxy"), resets) << run->log();
    connecting.close();
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return run->count("Resetting X proxy") > resets;
    })) << run->log();
}

TEST_F(Reset, AClientConnectingAsTheLastLeavesIsServedAfterTheReset)
{
    std::unique_ptr<RawClient> last = std::move(session);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        auto next = std::make_unique<RawClient>();
        last.reset();
        ASSERT_TRUE(next->connect(proxy));
        ASSERT_EQ(next->setup(), 1) << next->reason << run->log();
        ASSERT_TRUE(roundTrip(*next)) << run->log();
        last = std::move(next);
    }
}

TEST_F(Reset, ASetupThatNeverEndsStillLetsTheDeferredResetHappen)
{
    RawClient connecting;
    ASSERT_TRUE(connecting.connect(proxy));
    ASSERT_TRUE(roundTrip(*session));
    ASSERT_TRUE(roundTrip(*session));
    size_t resets = run->count("Resetting X proxy");
    session.reset();
    // Half a setup, then gone: the reset the last active client left due
    // comes with it.
    ASSERT_TRUE(connecting.send({'l', 0, 11, 0}));
    connecting.close();
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return run->count("Resetting X proxy") > resets;
    })) << run->log();
    RawClient after;
    ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
        after.close();
        return after.connect(proxy) && after.setup() == 1;
    })) << run->log();
}

} // namespace
