// Proxy/requests/xerror_test.cpp - core errors of the real display: their detail
// texts, and their way to the client with its sequence, unchanged otherwise.
#include "Proxy/requests/xerror.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

TEST(XerrorText, DetailShowsTheBadValueAsTheCodeMeansIt)
{
    struct Case {
        uint32_t code;
        uint32_t badValue;
        const char *text;
    } cases[] = {
        {1, 5, "BadRequest"},
        {2, 42, "BadValue 42"},
        {2, 70000, "BadValue 0x11170"},
        {2, 999, "BadValue 999"},
        {2, 1000, "BadValue 0x3e8"},
        {3, 0x400001, "BadWindow 0x400001"},
        {3, 5, "BadWindow 0x5"},
        {5, 70000, "BadAtom 70000"},
        {7, 0x20000a, "BadFont 0x20000a"},
        {11, 7, "BadAlloc"},
        {12, 17, "BadColor 17"},
        {12, 0x200005, "BadColor 0x200005"},
        {14, 0x600000, "BadIDChoice 0x600000"},
        {16, 12, "BadLength 12"},
        {17, 3, "BadImplementation"},
        {0, 4, "Unsupported #0 (4)"},
        {18, 4096, "Unsupported #18 (0x1000)"},
        {200, 42, "Unsupported #200 (42)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(xerrorDetailText(c.code, c.badValue), c.text);
    }
    EXPECT_STREQ(xerrorCoreName(13), "BadGC");
    EXPECT_STREQ(xerrorCoreName(18), "Unsupported");
}

std::vector<std::string> logged;
void captureLog(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logXerrorChannel)
        logged.push_back(message);
}

struct XerrorBed : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(bed.ok()) << bed.error();
        ASSERT_EQ(bed.connect(), 0) << bed.error();
        client = bed.client(0);
        ASSERT_NE(client, nullptr);
        xcoreInit(); // the real error handlers
        bed.displayReceived(0, 0);
        savedHook = logWriteHook;
        savedTemplate = logXerrorChannel->activeTemplate;
        savedLogXErrors = logXErrors;
        logWriteHook = captureLog;
        logEnable(logXerrorChannel);
        logXErrors = true;
        logged.clear();
    }
    void TearDown() override
    {
        logWriteHook = savedHook;
        logXerrorChannel->activeTemplate = savedTemplate;
        logXErrors = savedLogXErrors;
        currentClient = NULL;
        currentLink = NULL;
    }

    ClientBed bed{1};
    ProxyClient *client = nullptr;
    LogWriteHook *savedHook = nullptr;
    const char *savedTemplate = nullptr;
    bool savedLogXErrors = false;
};

int forwardRequest(uint8_t *request, uint32_t length)
{
    currentClient->requestCount++;
    xcoreForward(request, length);
    return 0;
}

TEST_F(XerrorBed, ErrorsReachTheClientWithItsSequenceAndAreLogged)
{
    struct Case {
        const char *name;
        uint8_t code;
        uint32_t badValue;
        const char *line;
    } cases[] = {
        {"BadValue", 2, 42, "X error BadValue 42 in GetProperty 2 from :"},
        {"BadWindow", 3, 0x00200007, "X error BadWindow 0x200007 in GetProperty 3 from :"},
        {"extension code", 200, 70000,
         "X error Unsupported #200 (0x11170) in GetProperty 4 from :"},
    };
    for (uint32_t k = 0; k < 256; k++)
        proxyState->requestHandlers[20 + 256 * k] = forwardRequest;
    ASSERT_TRUE(bed.sendFromClient(0, {127, 0, 1, 0})); // sequence 1, not forwarded
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logged.clear();
        uint32_t errorsBefore = client->errorCount;
        ASSERT_TRUE(bed.sendFromClient(0, {20, 0, 1, 0}));
        ASSERT_EQ(bed.displayReceived(0, 0), Bytes({20, 0, 1, 0}));
        uint16_t displaySequence = (uint16_t)client->links[0]->requestsSent;
        Bytes error = xPacket(0, c.code, displaySequence);
        error[4] = (uint8_t)c.badValue;
        error[5] = (uint8_t)(c.badValue >> 8);
        error[6] = (uint8_t)(c.badValue >> 16);
        error[10] = 20;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, error));
        // Held until a round trip shows nothing earlier is outstanding.
        uint16_t marker = (uint16_t)client->links[0]->requestsSent;
        ASSERT_TRUE(bed.sendFromDisplay(0, 0, xPacket(1, 0, marker)));
        bed.displayReceived(0, 0);
        Bytes got = bed.clientReceived(0);
        ASSERT_EQ(got.size(), 32u);
        Bytes expected = error;
        expected[2] = (uint8_t)client->requestCount;
        expected[3] = 0;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(client->errorCount, errorsBefore + 1);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].rfind(c.line, 0), 0u) << logged[0];
    }
}

} // namespace
