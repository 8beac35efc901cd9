// e2e/road_test.cpp - stock X clients through the proxy's road in
// pass-through mode against an Xvfb of the test's own: what they print and
// draw must match what they print and draw directly.
#include "Proxy/road/passthrough.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

struct RoadFixture : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
    }
    void TearDown() override { road.reset(); }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
};

// The display's own name is the one thing allowed to differ.
std::string withoutDisplayName(std::string text, const std::string &name)
{
    size_t at;
    while ((at = text.find(name)) != std::string::npos)
        text.replace(at, name.size(), "<display>");
    return text;
}

TEST_F(RoadFixture, StockClientsPrintWhatTheyPrintDirectly)
{
    const std::vector<std::vector<std::string>> commands = {
        {"xdpyinfo"},
        {"xwininfo", "-root", "-tree"},
        {"xprop", "-root"},
    };
    for (const auto &argv : commands) {
        SCOPED_TRACE(argv[0]);
        ClientResult direct = runXClient(xvfb.display(), argv);
        ClientResult proxied = runXClient(road->display(), argv);
        ASSERT_EQ(direct.exitStatus, 0) << direct.errors;
        ASSERT_EQ(proxied.exitStatus, 0) << proxied.errors;
        EXPECT_EQ(withoutDisplayName(direct.output, xvfb.display()),
                  withoutDisplayName(proxied.output, road->display()));
    }
}

} // namespace
