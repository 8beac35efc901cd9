// e2e/xcore_e2e_test.cpp - the default request handlers and the core error
// handlers in front of an Xvfb, seen by a client speaking raw X11: refused
// requests answered with the right sequence and bad value, and the real
// server's errors passed on and logged. Core majors whose handlers the
// model does not have yet pass through the road's test bed.
#include "Proxy/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/system.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

std::mutex loggedLock;
std::vector<std::string> logged;

void captureLog(LogChannel *channel, const char *, int, const char *message)
{
    std::lock_guard<std::mutex> hold(loggedLock);
    if (channel == logXerrorChannel)
        logged.push_back(message);
}

// A fixed-size request of one id, through the shared steps of the handlers.
int forwardOneId(uint8_t *request, uint32_t length)
{
    return xcoreForwardFixed(request, length, 8, "bbsi");
}

// The tables as the proxy fills them, except the request handlers of majors
// 1-119 (and the setup answer), which stay the bed's pass-through ones.
void installCoreDefaults()
{
    std::vector<RequestHandler *> passing(xcoreRequestSlots);
    std::vector<EventHandler *> events(xcoreEventSlots);
    for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
        passing[slot] = proxyState->requestHandlers[slot];
    for (uint32_t code = 0; code < xcoreEventSlots; code++)
        events[code] = proxyState->eventHandlers[code];
    ReplyHandler *queryExtensionReply = proxyState->replyHandlers[98];
    SetupReplyHandler *setup = proxyState->setupReplyHandler;
    xcoreInit();
    for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
        if ((slot & 0xFF) >= 1 && (slot & 0xFF) <= 119)
            proxyState->requestHandlers[slot] = passing[slot];
    for (uint32_t code = 2; code <= 34; code++)
        proxyState->eventHandlers[code] = events[code];
    for (uint32_t k = 0; k < 256; k++) {
        proxyState->replyHandlers[98 + 256 * k] = queryExtensionReply;
        proxyState->requestHandlers[8 + 256 * k] = forwardOneId; // MapWindow
    }
    proxyState->setupReplyHandler = setup;
}

struct XcoreRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        road = std::make_unique<PassRoad>(xvfb.display());
        ASSERT_TRUE(road->ok()) << road->error();
        // No client is connected yet, so the road's thread reads no table.
        installCoreDefaults();
        savedHook = logWriteHook;
        savedTemplate = logXerrorChannel->activeTemplate;
        savedLogXErrors = logXErrors;
        logged.clear();
        logWriteHook = captureLog;
        logEnable(logXerrorChannel);
        logXErrors = true;
        ASSERT_TRUE(connectClient());
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        if (msbFd >= 0)
            close(msbFd);
        road.reset();
        logWriteHook = savedHook;
        logXerrorChannel->activeTemplate = savedTemplate;
        logXErrors = savedLogXErrors;
    }

    // An LSB-first client on fd, or an MSB-first one on msbFd.
    bool connectClient(bool msbFirst = false)
    {
        int &fd = msbFirst ? this->msbFd : this->fd;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                 road->display().c_str() + 1);
        if (connect(fd, (sockaddr *)&address, sizeof address) != 0)
            return false;
        Bytes setup = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (msbFirst)
            setup = {'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0};
        if (!FakeDisplay::writeAll(fd, setup))
            return false;
        Bytes head = FakeDisplay::readExactly(fd, 8);
        if (head.size() != 8 || head[0] != 1)
            return false;
        size_t words = msbFirst ? (size_t)(head[6] << 8 | head[7]) : (size_t)(head[6] | head[7] << 8);
        Bytes rest = FakeDisplay::readExactly(fd, 4 * words);
        if (rest.size() < 8)
            return false;
        if (!msbFirst)
            resourceBase = le32(rest.data() + 4);
        return true;
    }
    static uint32_t le32(const uint8_t *p)
    {
        return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
               (uint32_t)p[3] << 24;
    }
    // Sends a request and reads the 32-byte packet that answers it.
    Bytes ask(const Bytes &request)
    {
        if (!FakeDisplay::writeAll(fd, request))
            return {};
        return FakeDisplay::readExactly(fd, 32);
    }

    Xvfb xvfb;
    std::unique_ptr<PassRoad> road;
    int fd = -1;
    int msbFd = -1;
    uint32_t resourceBase = 0;
    LogWriteHook *savedHook = nullptr;
    const char *savedTemplate = nullptr;
    bool savedLogXErrors = false;
};

TEST_F(XcoreRoad, RefusedRequestsAndTheRealServersErrorsCarryTheClientsSequence)
{
    struct Case {
        const char *name;
        Bytes request;
        uint8_t type;      // 0 error, 1 reply
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"unregistered extension major", {130, 7, 1, 0}, 0, 1, 7},
        {"major 0", {0, 0, 1, 0}, 0, 1, 0},
        {"NoOperation answers nothing", {127, 0, 1, 0}, 2, 0, 0},
        {"the next reply counts it", {43, 0, 1, 0}, 1, 0, 0},
        {"fixed size, wrong length", {8, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 16, 12},
    };
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sequence++;
        if (c.type == 2) {
            ASSERT_TRUE(FakeDisplay::writeAll(fd, c.request));
            continue;
        }
        Bytes answer = ask(c.request);
        ASSERT_EQ(answer.size(), 32u);
        EXPECT_EQ(answer[0], c.type);
        EXPECT_EQ((uint32_t)(answer[2] | answer[3] << 8), sequence);
        if (c.type == 0) {
            EXPECT_EQ(answer[1], c.code);
            EXPECT_EQ(le32(answer.data() + 4), c.badValue);
        }
    }

    // GetProperty of a window that does not exist: the real server's error.
    uint32_t window = resourceBase | 0x1234;
    Bytes getProperty = {20, 0, 6, 0};
    for (uint32_t word : {window, 23u /* WM_NAME */, 0u, 0u, 100u})
        for (int shift = 0; shift < 32; shift += 8)
            getProperty.push_back((uint8_t)(word >> shift));
    Bytes error = ask(getProperty);
    ASSERT_EQ(error.size(), 32u);
    sequence++;
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 3); // BadWindow
    EXPECT_EQ((uint32_t)(error[2] | error[3] << 8), sequence);
    EXPECT_EQ(le32(error.data() + 4), window);
    EXPECT_EQ(error[10], 20);

    char line[160];
    // The real display is named as the proxy opened it: host and number.
    snprintf(line, sizeof line, "X error BadWindow 0x%x in GetProperty %u from %s%s to ", window,
             sequence, hostName(), xvfb.display().c_str());
    std::lock_guard<std::mutex> hold(loggedLock);
    bool found = false;
    for (const std::string &entry : logged)
        found = found || entry.rfind(line, 0) == 0;
    EXPECT_TRUE(found) << line << "\nlogged: " << (logged.empty() ? "" : logged.back());
}

TEST_F(XcoreRoad, AWrongLengthFromAnMsbFirstClientIsRefusedInItsOwnOrder)
{
    ASSERT_TRUE(connectClient(true));
    // MapWindow is 2 words; this one says 3. The length is checked before
    // anything of the request is converted or read.
    ASSERT_TRUE(FakeDisplay::writeAll(msbFd, {8, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0}));
    Bytes error = FakeDisplay::readExactly(msbFd, 32);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 16); // BadLength
    EXPECT_EQ(error[2] << 8 | error[3], 1);
    EXPECT_EQ((uint32_t)(error[4] << 24 | error[5] << 16 | error[6] << 8 | error[7]), 12u);
    EXPECT_EQ(error[10], 8);
}

} // namespace
