// e2e/road_authority_test.cpp - the road in front of an Xvfb that wants a
// cookie (-auth with a file made by xauth): a link without the cookie brings
// the server's refusal to the client and a log line naming the display;
// with serverAuthorization naming the file, every link carries the cookie.
#include "Proxy/road/passthrough.h"
#include "e2e/proxyrun.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> warnings;

void captureWarning(LogChannel *channel, const char *file, int line, const char *message)
{
    if (channel == logWarningChannel)
        warnings.push_back(message);
    logWriteEntry(channel, file, line, message);
}

bool xauth(const std::string &file, const std::string &display, const std::string &cookie)
{
    ClientResult added = runXClient("", {"xauth", "-f", file, "add", display, ".", cookie});
    return added.exitStatus == 0;
}

struct RoadAuthority : ::testing::Test {
    void SetUp() override
    {
        char name[] = "/tmp/ortauthXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        file = directory + "/authority";
        // The server takes every cookie of its file, whatever display an
        // entry names; the clients' entry follows once the number is known.
        ASSERT_TRUE(xauth(file, ":0", cookie));
        XvfbOptions options;
        options.extraArgs = {"-auth", file};
        xvfb = std::make_unique<Xvfb>(options);
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        ASSERT_TRUE(xauth(file, xvfb->display(), cookie));
        // The road's own connection to the server finds the cookie here.
        const char *previous = getenv("XAUTHORITY");
        savedXauthority = previous ? previous : "";
        setenv("XAUTHORITY", file.c_str(), 1);
        savedHook = logWriteHook;
        logWriteHook = captureWarning;
        warnings.clear();
    }
    void TearDown() override
    {
        logWriteHook = savedHook;
        serverAuthorityFile[0] = '\0';
        if (savedXauthority.empty())
            unsetenv("XAUTHORITY");
        else
            setenv("XAUTHORITY", savedXauthority.c_str(), 1);
        xvfb.reset();
        if (!directory.empty())
            unlink(file.c_str());
        rmdir(directory.c_str());
    }
    // xdpyinfo through a road of its own; the client offers no cookie.
    ClientResult throughRoad()
    {
        PassRoad road(xvfb->display());
        if (!road.ok()) {
            ADD_FAILURE() << road.error();
            return ClientResult();
        }
        return runXClient(road.display(), {"xdpyinfo"}, 15000, {"XAUTHORITY=/nonexistent"});
    }

    const std::string cookie = "00112233445566778899aabbccddeeff";
    std::string directory, file, savedXauthority;
    std::unique_ptr<Xvfb> xvfb;
    LogWriteHook *savedHook = nullptr;
};

TEST_F(RoadAuthority, LinksCarryTheCookieOfTheServerAuthorizationFile)
{
    ClientResult refused = throughRoad();
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_NE(refused.errors.find("Authorization required"), std::string::npos) << refused.errors;
    bool named = false;
    for (const std::string &line : warnings)
        named |= line.find("Authorization required") != std::string::npos &&
                 line.find("on display ") != std::string::npos &&
                 line.find(xvfb->display()) != std::string::npos;
    EXPECT_TRUE(named) << (warnings.empty() ? "no warning" : warnings.back());

    xproxySetServerAuthorization(file.c_str());
    ClientResult served = throughRoad();
    EXPECT_EQ(served.exitStatus, 0) << served.errors;
    EXPECT_NE(served.output.find("name of display:"), std::string::npos) << served.output;
}

// The program's own connection: without the file the server refuses it;
// with serverAuthorization naming it, the cookie is offered and start-up
// goes on. Its environment has no XAUTHORITY and no home to fall back on.
TEST_F(RoadAuthority, TheProgramConnectsWithTheCookieOfTheServerAuthorizationFile)
{
    std::vector<std::string> screen = {"screen",         "s0",  "display", xvfb->display() + ".0",
                                       "connectTimeout", "0:02"};
    {
        ProxyRun refused(xvfb->display(), screen);
        ASSERT_TRUE(refused.waitFor("EXITED")) << refused.log();
        EXPECT_NE(refused.log().find("Can't connect to display"), std::string::npos)
            << refused.log();
    }
    screen.insert(screen.end(), {"serverAuthorization", file});
    ProxyRun served(xvfb->display(), screen);
    EXPECT_TRUE(served.waitFor("Connected to X server")) << served.log();
    EXPECT_TRUE(served.waitFor("Adjusting visuals...")) << served.log();
}

} // namespace
