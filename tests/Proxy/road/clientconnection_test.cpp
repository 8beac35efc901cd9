// Proxy/road/clientconnection_test.cpp - listeners on every transport, resets of
// the socket file, a display number another server holds, and connections
// to displays by name.
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/passthrough.h"
#include "runtime/orders.h"
#include "runtime/system.h"
#include "support/xvfb.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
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
    int connectTcp(int family = AF_INET)
    {
        int fd = socket(family, SOCK_STREAM, 0);
        sockets.push_back(fd);
        sockaddr_storage storage = {};
        socklen_t length;
        if (family == AF_INET6) {
            sockaddr_in6 *address = (sockaddr_in6 *)&storage;
            address->sin6_family = AF_INET6;
            address->sin6_port = htons((uint16_t)(6000 + number));
            address->sin6_addr = in6addr_loopback;
            length = sizeof *address;
        } else {
            sockaddr_in *address = (sockaddr_in *)&storage;
            address->sin_family = AF_INET;
            address->sin_port = htons((uint16_t)(6000 + number));
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *address;
        }
        return connect(fd, (sockaddr *)&storage, length) == 0 ? fd : -1;
    }
    void acceptUntil(uint32_t count)
    {
        for (int i = 0; i < 20 && clientCount < count; i++)
            loopPass(10);
    }
    std::string name() const { return std::string(":").append(std::to_string(number)); }
    std::string socketPath() const
    {
        return std::string("/tmp/.X11-unix/X").append(std::to_string(number));
    }

    int number = -1;
    std::vector<int> sockets;
};

// The clients accepted so far, by the family of their transport.
static std::vector<ProxyClient *> clientsOf(int family)
{
    std::vector<ProxyClient *> found;
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client->transport && client->transport->family == family)
            found.push_back(client);
    return found;
}

static bool ipv6Available()
{
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = bind(fd, (sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return bound;
}

TEST_F(ListenTest, ADisplayNumberHasAListenerPerTransport)
{
    // The abstract and the filesystem Unix socket, TCP over IPv4 and, where
    // the machine has it, IPv6.
    int unixCount = 0, inetCount = 0, inet6Count = 0;
    for (Listener *listener = listeners; listener; listener = listener->next) {
        ConnTransport *transport = listener->transport;
        EXPECT_EQ(connNumber(transport), transport->fd);
        EXPECT_EQ(connIsLocal(transport), transport->family == AF_UNIX);
        unixCount += transport->family == AF_UNIX;
        inetCount += transport->family == AF_INET;
        inet6Count += transport->family == AF_INET6;
    }
    EXPECT_EQ(unixCount, 2);
    EXPECT_EQ(inetCount, 1);
    EXPECT_EQ(inet6Count, ipv6Available() ? 1 : 0);
    struct stat status;
    ASSERT_EQ(stat(socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
}

TEST_F(ListenTest, EveryTransportMakesAClient)
{
    bool ipv6 = ipv6Available();
    ASSERT_GE(connectUnix(false), 0);
    ASSERT_GE(connectUnix(true), 0);
    ASSERT_GE(connectTcp(), 0);
    if (ipv6) {
        ASSERT_GE(connectTcp(AF_INET6), 0);
    }
    uint32_t expected = ipv6 ? 4 : 3;
    acceptUntil(expected);
    ASSERT_EQ(clientCount, expected);
    std::vector<ProxyClient *> local = clientsOf(AF_UNIX), inet = clientsOf(AF_INET);
    ASSERT_EQ(local.size(), 2u);
    ASSERT_EQ(inet.size(), 1u);
    for (ProxyClient *client : local) {
        EXPECT_STREQ(xproxyClientHost(client), hostName());
        EXPECT_STREQ(connPeerAddress(client->transport), "?");
    }
    EXPECT_STREQ(xproxyClientHost(inet[0]), "127.0.0.1");
    EXPECT_STREQ(connPeerAddress(inet[0]->transport), "127.0.0.1");
    if (ipv6) {
        EXPECT_EQ(clientsOf(AF_INET6).size(), 1u);
    }
    // Accepted connections are non-blocking, closed on exec and know when
    // they came.
    for (ProxyClient *client = clientList; client; client = client->next) {
        EXPECT_TRUE(fcntl(client->transport->fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(client->transport->fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_GT(client->connectTime, 0);
    }
}

TEST_F(ListenTest, AcceptedClientsAreReadAtOnce)
{
    // Read as they are accepted: one that sent nothing yet waits, one that
    // sent part of its setup keeps it, one that is already gone is stopped.
    ASSERT_GE(connectUnix(true), 0);
    int partial = connectUnix(true);
    ASSERT_GE(partial, 0);
    ASSERT_EQ(write(partial, "l\0\v\0\0\0", 6), 6);
    ASSERT_GE(connectUnix(true), 0);
    close(sockets.back());
    sockets.pop_back();
    for (int i = 0; i < 10; i++)
        loopPass(10);
    ASSERT_EQ(clientCount, 2u);
    EXPECT_EQ(clientList->input.length, 0u);
    EXPECT_EQ(clientList->next->input.length, 6u);
    EXPECT_EQ(clientList->next->parser.state, 0);
}

TEST_F(ListenTest, AResetBringsBackAVanishedSocketFile)
{
    // Once before any client and once after a client came in through the
    // file: an accept must not spoil the address the file is made again with.
    for (uint32_t round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(unlink(socketPath().c_str()), 0);
        xproxyPauseListeners();
        EXPECT_EQ(xproxyResumeListeners(), nullptr);
        struct stat status;
        ASSERT_EQ(stat(socketPath().c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        ASSERT_GE(connectUnix(false), 0);
        acceptUntil(round);
        EXPECT_EQ(clientCount, round);
    }
}

TEST_F(ListenTest, AFailedResetIsReportedAndLeavesTheUmask)
{
    // A directory where the socket file was cannot be replaced by the file.
    ASSERT_EQ(unlink(socketPath().c_str()), 0);
    ASSERT_EQ(mkdir(socketPath().c_str(), 0700), 0);
    mode_t before = umask(022);
    xproxyPauseListeners();
    EXPECT_STREQ(xproxyResumeListeners(), "Can't reset listening connections");
    mode_t after = umask(before);
    EXPECT_EQ(after, (mode_t)022);
    // The failed listener is closed with the rest at tear-down.
    passStopAll();
    EXPECT_EQ(rmdir(socketPath().c_str()), 0);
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
        ConnTransport *transport =
            connOpenDisplay(c.name.c_str(), &fd, &host, &displayNumber, &family);
        EXPECT_EQ(transport != NULL, c.reached);
        if (!transport)
            continue;
        EXPECT_EQ(fd, transport->fd);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(displayNumber, number);
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(std::string(host), c.host);
        free(host);
        connClose(transport);
    }
}

// A display of the test's own on a free number: an abstract Unix socket
// whose backlog holds a single connection.
static int listenAbstract(int *number)
{
    for (int n = xvfbFreeDisplayNumber(700); n >= 0; n = xvfbFreeDisplayNumber(n + 1)) {
        std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path + 1, path.data(), path.size());
        socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        if (bind(fd, (sockaddr *)&address, length) == 0 && listen(fd, 0) == 0) {
            *number = n;
            return fd;
        }
        close(fd);
    }
    return -1;
}

TEST(ConnOpenDisplay, AFullBacklogIsWaitedFor)
{
    int number = -1;
    int server = listenAbstract(&number);
    ASSERT_GE(server, 0);
    std::string name = ":" + std::to_string(number);
    int fd = -1, displayNumber = -1, family = 0;
    char *host = NULL;
    ConnTransport *first = connOpenDisplay(name.c_str(), &fd, &host, &displayNumber, &family);
    ASSERT_NE(first, nullptr);
    free(host);
    // The backlog is full now; the server takes both a moment later.
    std::thread accepter([server] {
        usleep(100000);
        for (int i = 0; i < 2; i++) {
            pollfd ready = {server, POLLIN, 0};
            if (poll(&ready, 1, 30000) == 1)
                close(accept(server, NULL, NULL));
        }
    });
    ConnTransport *second = connOpenDisplay(name.c_str(), &fd, &host, &displayNumber, &family);
    accepter.join();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(fcntl(second->fd, F_GETFL) & O_NONBLOCK);
    free(host);
    connClose(first);
    connClose(second);
    close(server);
}

} // namespace
