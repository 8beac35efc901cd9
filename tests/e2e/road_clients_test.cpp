// e2e/road_clients_test.cpp - the road under real use: drawing clients,
// typed input, deep pipelines, clients that die half-way and a real server
// that goes away.
#include "Proxy/road/passthrough.h"
#include "e2e/rawclient.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/system.h"
#include "support/waitfor.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>
#include <X11/Xproto.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

struct RoadClients : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
    }
    void TearDown() override { road.reset(); }

    // The first window id that xdotool finds on the real display.
    std::string waitForWindow(const std::vector<std::string> &search)
    {
        std::vector<std::string> argv = {"xdotool", "search", "--sync", "--onlyvisible"};
        argv.insert(argv.end(), search.begin(), search.end());
        ClientResult found = runXClient(xvfb.display(), argv, 15000);
        std::istringstream lines(found.output);
        std::string id;
        std::getline(lines, id);
        return id;
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
};

TEST_F(RoadClients, DeepPipelineComesBackInSequence)
{
    RawClient client;
    ASSERT_TRUE(client.connect(road->display()));
    ASSERT_EQ(client.setup(), 1);
    EXPECT_TRUE(client.pipelinedFocus(10000, 1));
}

// A request in BIG-REQUESTS form of n bytes (NoOperation takes any length).
std::vector<uint8_t> bigNoOperation(uint32_t n)
{
    std::vector<uint8_t> request(n, 0);
    request[0] = 127;
    for (int i = 0; i < 4; i++)
        request[4 + i] = (uint8_t)((n / 4) >> (8 * i));
    return request;
}

TEST_F(RoadClients, BigRequestsPassInBothForms)
{
    RawClient client;
    ASSERT_TRUE(client.connect(road->display()));
    ASSERT_EQ(client.setup(), 1);
    std::vector<uint8_t> query = {X_QueryExtension, 0, 5, 0, 12, 0, 0, 0};
    for (char c : std::string("BIG-REQUESTS"))
        query.push_back((uint8_t)c);
    ASSERT_TRUE(client.send(query));
    std::vector<uint8_t> reply = client.receive(32);
    ASSERT_EQ(reply.size(), 32u);
    ASSERT_EQ(reply[8], 1) << "the real server has no BIG-REQUESTS";
    ASSERT_TRUE(client.send({reply[9], 0, 1, 0}));
    reply = client.receive(32);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_EQ(reply[0], 1);
    // One longer than any ordinary request, one that would fit one: both
    // must reach the real server whole, or the answer after them is wrong.
    ASSERT_TRUE(client.send(bigNoOperation(300000)));
    ASSERT_TRUE(client.send(bigNoOperation(1000)));
    EXPECT_TRUE(client.pipelinedFocus(1, 5));
}

TEST_F(RoadClients, ClientKilledInTheMiddleOfARequestLeavesOthersAlone)
{
    RawClient steady, doomed;
    ASSERT_TRUE(steady.connect(road->display()));
    ASSERT_TRUE(doomed.connect(road->display()));
    ASSERT_EQ(steady.setup(), 1);
    ASSERT_EQ(doomed.setup(), 1);
    // A PutImage header announcing 4000 bytes, of which only 40 ever come.
    std::vector<uint8_t> partial(40, 0);
    partial[0] = 72;
    partial[2] = 1000 & 0xFF;
    partial[3] = 1000 >> 8;
    ASSERT_TRUE(doomed.send(partial));
    EXPECT_TRUE(steady.pipelinedFocus(50, 1));
    doomed.close();
    EXPECT_TRUE(steady.pipelinedFocus(50, 51));
    RawClient late;
    ASSERT_TRUE(late.connect(road->display()));
    EXPECT_EQ(late.setup(), 1);
}

TEST_F(RoadClients, LosingTheRealServerEndsTheLinksCleanly)
{
    // The road is idle here: its thread writes no log line while we switch.
    char directory[] = "/tmp/road-log-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    std::string logPath = std::string(directory) + "/proxy.log";
    logSetDestination(logPath.c_str());
    logEnable(logXclientChannel);
    logClients = true;
    RawClient client;
    ASSERT_TRUE(client.connect(road->display()));
    ASSERT_EQ(client.setup(), 1);
    xvfb.stop();
    road->forgetRealDisplay();
    // The proxy closes the client's connection: end of input, no reply.
    std::vector<uint8_t> rest = client.receive(1, 60000);
    EXPECT_TRUE(rest.empty());
    // The proxy itself goes on: a new client is told the setup failed.
    RawClient late;
    ASSERT_TRUE(late.connect(road->display()));
    EXPECT_EQ(late.setup(), 0);
    // The display's name as the road has it: "[host]:n".
    EXPECT_EQ(late.reason.rfind("Can't reach the real display ", 0), 0u) << late.reason;
    EXPECT_EQ(late.reason.substr(late.reason.rfind(':')), xvfb.display()) << late.reason;
    logClients = false;
    logXclientChannel->activeTemplate = NULL;
    logSetDestination("stderr");
    std::ifstream file(logPath);
    std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The real display is named as the proxy opened it: host and number.
    std::string expected =
        std::string("Broken connection to ").append(hostName()).append(xvfb.display());
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    unlink(logPath.c_str());
    rmdir(directory);
}

// Pixel bytes of an xwd dump: behind the header and the colour entries.
std::string xwdPixels(const std::string &dump)
{
    auto field = [&](size_t index) {
        const unsigned char *p = (const unsigned char *)dump.data() + 4 * index;
        return be32(p);
    };
    if (dump.size() < 100)
        return "";
    size_t start = field(0) + 12 * field(19);
    return start < dump.size() ? dump.substr(start) : "";
}

TEST_F(RoadClients, XlogoDrawsWhatADirectDumpShows)
{
    BackgroundClient logo(road->display(), {"xlogo"});
    ASSERT_TRUE(logo.ok());
    std::string window = waitForWindow({"--name", "^xlogo$"});
    ASSERT_FALSE(window.empty());
    std::string direct, proxied;
    waitFor(
        60000,
        [&] {
            direct = runXClient(xvfb.display(), {"xwd", "-silent", "-id", window}).output;
            proxied = runXClient(road->display(), {"xwd", "-silent", "-id", window}).output;
            return !direct.empty() && direct == proxied;
        },
        100);
    ASSERT_FALSE(direct.empty());
    EXPECT_TRUE(direct == proxied) << "xwd differs: " << direct.size() << " vs " << proxied.size();
    std::string pixels = xwdPixels(direct);
    std::set<char> values(pixels.begin(), pixels.end());
    EXPECT_GT(values.size(), 1u) << "the logo was not drawn";
}

TEST_F(RoadClients, TextTypedOnTheRealDisplayReachesXterm)
{
    char directory[] = "/tmp/road-xterm-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    std::string output = std::string(directory) + "/typed";
    BackgroundClient term(road->display(), {"xterm", "-e", "sh", "-c", "cat > " + output});
    ASSERT_TRUE(term.ok());
    std::string window = waitForWindow({"--class", "xterm"});
    ASSERT_FALSE(window.empty());
    runXClient(xvfb.display(), {"xdotool", "windowfocus", "--sync", window});
    runXClient(xvfb.display(), {"xdotool", "type", "hello road"});
    runXClient(xvfb.display(), {"xdotool", "key", "Return"});
    std::string typed;
    waitFor(
        60000,
        [&] {
            std::ifstream file(output);
            typed.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
            return typed == "hello road\n";
        },
        100);
    EXPECT_EQ(typed, "hello road\n");
    term.kill();
    unlink(output.c_str());
    rmdir(directory);
}

} // namespace
