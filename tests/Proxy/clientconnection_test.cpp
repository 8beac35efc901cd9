// Proxy/clientconnection_test.cpp - listeners on every transport, a display
// number another server holds, and connections to displays by name.
#include "Proxy/clientconnection.h"
#include "Proxy/passthrough.h"
#include "runtime/orders.h"
#include "runtime/system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct ListenTest : ::testing::Test {
    void SetUp() override
    {
        loopInit();
        passInstallHandlers();
        number = passListenOnFreeNumber();
        ASSERT_GE(number, 0);
    }
    void TearDown() override
    {
        passStopAll();
        loopFreeAll();
        for (int fd : sockets)
            close(fd);
    }
    int connectUnix(bool abstract)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        int n = snprintf(address.sun_path + abstract, sizeof address.sun_path - 1,
                         "/tmp/.X11-unix/X%d", number);
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + abstract + n + !abstract);
        sockets.push_back(fd);
        return connect(fd, (sockaddr *)&address, length) == 0 ? fd : -1;
    }
    int connectTcp()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)(6000 + number));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockets.push_back(fd);
        return connect(fd, (sockaddr *)&address, sizeof address) == 0 ? fd : -1;
    }
    std::string name() const { return std::string(":").append(std::to_string(number)); }

    int number = -1;
    std::vector<int> sockets;
};

TEST_F(ListenTest, EveryTransportMakesAClient)
{
    ASSERT_GE(connectUnix(false), 0);
    ASSERT_GE(connectUnix(true), 0);
    ASSERT_GE(connectTcp(), 0);
    for (int i = 0; i < 10 && clientCount < 3; i++)
        loopPass(10);
    ASSERT_EQ(clientCount, 3u);
    EXPECT_STREQ(xproxyClientHost(clientList), hostName());
    EXPECT_STREQ(xproxyClientHost(clientList->prev), "127.0.0.1");
    EXPECT_STREQ(connPeerAddress(clientList->transport), "?");
}

TEST_F(ListenTest, AResetBringsBackAVanishedSocketFile)
{
    std::string path = std::string("/tmp/.X11-unix/X").append(std::to_string(number));
    ASSERT_EQ(unlink(path.c_str()), 0);
    xproxyPauseListeners();
    EXPECT_EQ(xproxyResumeListeners(), nullptr);
    ASSERT_GE(connectUnix(false), 0);
    for (int i = 0; i < 10 && clientCount < 1; i++)
        loopPass(10);
    EXPECT_EQ(clientCount, 1u);
}

TEST_F(ListenTest, ADisplayNumberInUseIsRefused)
{
    const char *message = xproxyListen(name().c_str(), 1);
    ASSERT_NE(message, nullptr);
    std::string expected = "Can't establish listening port ";
    expected += hostName();
    expected += name();
    EXPECT_EQ(std::string(message).rfind(expected, 0), 0u) << message;
    EXPECT_STREQ(xproxyListen("nonsense", 1), "Bad connection display name: nonsense");
}

TEST_F(ListenTest, DisplaysAreReachedByName)
{
    struct Case {
        std::string name;
        bool reached;
        int family;
        std::string host;
    };
    const Case cases[] = {
        {name(), true, 256, hostName()},
        {std::string("unix") + name(), true, 256, hostName()},
        {std::string("127.0.0.1") + name() + ".0", true, 0xFFFF, "127.0.0.1"},
        {"no display", false, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1, displayNumber = -1, family = 0;
        char *host = NULL;
        ConnTransport *transport = connOpenDisplay(c.name.c_str(), &fd, &host, &displayNumber, &family);
        EXPECT_EQ(transport != NULL, c.reached);
        if (!transport)
            continue;
        EXPECT_EQ(fd, transport->fd);
        EXPECT_EQ(displayNumber, number);
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(std::string(host), c.host);
        free(host);
        connClose(transport);
    }
}

} // namespace
