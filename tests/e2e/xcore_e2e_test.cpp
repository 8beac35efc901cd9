// e2e/xcore_e2e_test.cpp - the default request handlers and the core error
// handlers of the program in front of an Xvfb, seen by a client speaking raw
// X11: refused requests answered with the right sequence and bad value, and
// the real server's errors passed on and logged.
#include "e2e/programfixture.h"
#include "runtime/system.h"
#include "support/rawio.h"
#include "support/wirebytes.h"

#include <gtest/gtest.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

struct XcoreProgram : ProgramFixture {
    void SetUp() override
    {
        start(XvfbOptions(), {"logTypes", "Errors"});
        ASSERT_TRUE(connectClient());
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        if (msbFd >= 0)
            close(msbFd);
        ProgramFixture::TearDown();
    }

    // An LSB-first client on fd, or an MSB-first one on msbFd.
    bool connectClient(bool msbFirst = false)
    {
        int &fd = msbFirst ? this->msbFd : this->fd;
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s",
                 proxy.c_str() + 1);
        if (connect(fd, (sockaddr *)&address, sizeof address) != 0)
            return false;
        Bytes setup = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        if (msbFirst)
            setup = {'B', 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0};
        if (!rawWriteAll(fd, setup))
            return false;
        Bytes head = rawReceive(fd, 8, 60000);
        if (head.size() != 8 || head[0] != 1)
            return false;
        size_t words = wireGet16(&head[6], msbFirst);
        Bytes rest = rawReceive(fd, 4 * words, 60000);
        if (rest.size() < 8)
            return false;
        if (!msbFirst)
            resourceBase = le32(rest.data() + 4);
        return true;
    }
    // Sends a request and reads the 32-byte packet that answers it.
    Bytes ask(const Bytes &request)
    {
        if (!rawWriteAll(fd, request))
            return {};
        return rawReceive(fd, 32, 60000);
    }

    int fd = -1;
    int msbFd = -1;
    uint32_t resourceBase = 0;
};

TEST_F(XcoreProgram, RefusedRequestsAndTheRealServersErrorsCarryTheClientsSequence)
{
    struct Case {
        const char *name;
        Bytes request;
        uint8_t type; // 0 error, 1 reply
        uint8_t code;
        uint32_t badValue;
    } cases[] = {
        {"unregistered extension major", {130, 7, 1, 0}, 0, 1, 7},
        {"major 0", {0, 0, 1, 0}, 0, 1, 0},
        {"NoOperation answers nothing", {X_NoOperation, 0, 1, 0}, 2, 0, 0},
        {"the next reply counts it", {X_GetInputFocus, 0, 1, 0}, 1, 0, 0},
        {"fixed size, wrong length", {X_MapWindow, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 16, 12},
    };
    uint32_t sequence = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sequence++;
        if (c.type == 2) {
            ASSERT_TRUE(rawWriteAll(fd, c.request));
            continue;
        }
        Bytes answer = ask(c.request);
        ASSERT_EQ(answer.size(), 32u);
        EXPECT_EQ(answer[0], c.type);
        EXPECT_EQ((uint32_t)le16(&answer[2]), sequence);
        if (c.type == 0) {
            EXPECT_EQ(answer[1], c.code);
            EXPECT_EQ(le32(answer.data() + 4), c.badValue);
        }
    }

    // GetProperty of a window that does not exist: the real server's error.
    uint32_t window = resourceBase | 0x1234;
    Bytes getProperty = {X_GetProperty, 0, 6, 0};
    for (uint32_t word : {window, 23u /* WM_NAME */, 0u, 0u, 100u})
        for (int shift = 0; shift < 32; shift += 8)
            getProperty.push_back((uint8_t)(word >> shift));
    Bytes error = ask(getProperty);
    ASSERT_EQ(error.size(), 32u);
    sequence++;
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 3); // BadWindow
    EXPECT_EQ((uint32_t)le16(&error[2]), sequence);
    EXPECT_EQ(le32(error.data() + 4), window);
    EXPECT_EQ(error[10], 20);

    char line[160];
    // The real display is named as the program opened it: host and number.
    snprintf(line, sizeof line, "X error BadWindow 0x%x in GetProperty %u from %s%s to ", window,
             sequence, hostName(), real().c_str());
    // A message of its own: behind the log's time column, nothing before it.
    std::regex message("(^|\n)[0-9: ]{8} " + std::regex_replace(line, std::regex("[().]"), "\\$&"));
    EXPECT_TRUE(ProxyRun::waitUntil(5000, [&] { return std::regex_search(run->log(), message); }))
        << line << "\nlogged:\n"
        << run->log();
}

TEST_F(XcoreProgram, AWrongLengthFromAnMsbFirstClientIsRefusedInItsOwnOrder)
{
    ASSERT_TRUE(connectClient(true));
    // MapWindow is 2 words; this one says 3. The length is checked before
    // anything of the request is converted or read.
    ASSERT_TRUE(rawWriteAll(msbFd, {8, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0}));
    Bytes error = rawReceive(msbFd, 32, 60000);
    ASSERT_EQ(error.size(), 32u);
    EXPECT_EQ(error[0], 0);
    EXPECT_EQ(error[1], 16); // BadLength
    EXPECT_EQ(be16(&error[2]), 1);
    EXPECT_EQ((uint32_t)be32(&error[4]), 12u);
    EXPECT_EQ(error[10], 8);
}

} // namespace
