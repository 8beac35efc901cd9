// Tests of Proxy/xdmcp: the client against a fake manager on 127.0.0.1 that
// reads and writes hand-built datagrams, with the loop clock injected so that
// every time-out is exact.
#include <gtest/gtest.h>
#include "Proxy/access/auth.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/wirebytes.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" {
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
}

namespace {

typedef std::vector<uint8_t> Bytes;

int64_t nowMs = 0;
int64_t fakeClock()
{
    return nowMs;
}

void putArray(Bytes &b, const Bytes &a)
{
    appendBe16(b, unsigned(a.size()));
    b.insert(b.end(), a.begin(), a.end());
}
Bytes text(const char *s)
{
    return Bytes(s, s + strlen(s));
}
Bytes packet(int opcode, const Bytes &body, int version = 1, int extraLength = 0)
{
    Bytes b;
    appendBe16(b, unsigned(version));
    appendBe16(b, unsigned(opcode));
    appendBe16(b, unsigned(body.size() + extraLength));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

struct Received {
    int opcode = -1;
    Bytes body;
    uint16_t get16(size_t at) const { return be16(&body[at]); }
    uint32_t get32(size_t at) const { return be32(&body[at]); }
};

class XdmcpTest : public ::testing::Test {
protected:
    int manager = -1;
    uint16_t port = 0;
    sockaddr_in proxy = {};
    uint16_t savedDisplayNumber = proxyDisplayNumber;

    void SetUp() override
    {
        loopInit();
        proxyDisplayNumber = 7; // whatever another test listened on
        nowMs = 1000000;
        loopSetClock(fakeClock);
        manager = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(manager, (sockaddr *)&address, sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(manager, (sockaddr *)&address, &length);
        port = ntohs(address.sin_port);
        timeval wait = {0, 200000};
        setsockopt(manager, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    void TearDown() override
    {
        // A session's end with -once posts the exit; the tests after this
        // one in the process must not find it pending.
        exitMessage = NULL;
        xdmcpForget();
        authReset();
        proxyDisplayNumber = savedDisplayNumber;
        loopSetClock(nullptr);
        loopFreeAll();
        close(manager);
    }
    void parse(std::vector<std::string> words)
    {
        std::vector<const char *> vector;
        for (auto &w : words)
            vector.push_back(w.c_str());
        for (int i = 0; i < int(vector.size());)
            i = xdmcpParseOption(int(vector.size()), vector.data(), i);
    }
    // Broadcasting to the loopback address, where the test's own socket answers.
    void startLoopbackBroadcast()
    {
        sockaddr_in loopback = {};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        xdmcpAddBroadcastAddress(&loopback);
        parse({"-broadcast", "-port", std::to_string(port)});
        xdmcpStart();
    }
    void startQuery(const char *cookie = nullptr)
    {
        std::vector<std::string> words = {"-query", "127.0.0.1", "-port", std::to_string(port),
                                          "-class", "test-class"};
        if (cookie) {
            words.push_back("-cookie");
            words.push_back(cookie);
        }
        parse(words);
        const uint8_t address[4] = {10, 0, 0, 1};
        xdmcpAddConnection(0, address, 4);
        xdmcpStart();
    }
    // The next datagram to the manager, or opcode -1 when none comes.
    Received receive(bool wait = true)
    {
        Received r;
        uint8_t data[2048];
        socklen_t length = sizeof proxy;
        ssize_t n = recvfrom(manager, data, sizeof data, wait ? 0 : MSG_DONTWAIT,
                             (sockaddr *)&proxy, &length);
        if (n < 6)
            return r;
        r.opcode = data[2] << 8 | data[3];
        r.body.assign(data + 6, data + n);
        EXPECT_EQ(size_t(data[4] << 8 | data[5]), r.body.size());
        return r;
    }
    void send(const Bytes &datagram, int from = -1)
    {
        sendto(from < 0 ? manager : from, datagram.data(), datagram.size(), 0, (sockaddr *)&proxy,
               sizeof proxy);
        xdmcpOnDatagram(nullptr);
    }
    // Another socket on the manager's host.
    int stranger()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, (sockaddr *)&address, sizeof address), 0);
        timeval wait = {0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    }
    // The opcode of the next datagram to fd, -1 when none is there.
    int pending(int fd)
    {
        uint8_t data[2048];
        ssize_t n = recv(fd, data, sizeof data, MSG_DONTWAIT);
        return n < 6 ? -1 : data[2] << 8 | data[3];
    }
    void advanceTo(int64_t ms)
    {
        nowMs = ms;
        xdmcpOnTimer(nullptr);
    }
    Bytes willing(const char *authentication = "")
    {
        Bytes body;
        putArray(body, text(authentication));
        putArray(body, text("manager"));
        putArray(body, text("ok"));
        return packet(WILLING, body);
    }
    Bytes accept(uint32_t session, const Bytes &authName, const Bytes &authData,
                 const Bytes &authorizationName, const Bytes &authorizationData)
    {
        Bytes body;
        appendBe32(body, session);
        putArray(body, authName);
        putArray(body, authData);
        putArray(body, authorizationName);
        putArray(body, authorizationData);
        return packet(ACCEPT, body);
    }
    // Query, Willing, Request, Accept of a cookie, Manage: await manage response.
    void upToManage(uint32_t session, const Bytes &cookie)
    {
        startQuery();
        ASSERT_EQ(receive().opcode, QUERY);
        send(willing());
        ASSERT_EQ(receive().opcode, REQUEST);
        send(accept(session, Bytes(), Bytes(), text("MIT-MAGIC-COOKIE-1"), cookie));
        Received manage = receive();
        ASSERT_EQ(manage.opcode, MANAGE);
        EXPECT_EQ(manage.get32(0), session);
        ASSERT_EQ(xdmcpCurrentState(), xdmcpAwaitManageResponse);
    }
};

TEST_F(XdmcpTest, QueryRetransmissionsThenRestartOnAnyDatagram)
{
    startQuery();
    std::vector<int> sent;
    for (int second = 0; second <= 130; second++) {
        advanceTo(1000000 + second * 1000);
        if (receive(false).opcode == QUERY)
            sent.push_back(second);
    }
    EXPECT_EQ(sent, (std::vector<int>{0, 2, 6, 14, 30, 62, 94}));
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRestart);
    EXPECT_EQ(xdmcpTimeoutMs(), 0u);
    int other = stranger();
    send(Bytes{1, 2, 3}, other);
    close(other);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRestart);
    send(Bytes{1, 2, 3});
    EXPECT_EQ(receive().opcode, QUERY);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectQuery);
}

TEST_F(XdmcpTest, PortAppliesWhateverTheOrderOfTheOptions)
{
    for (bool portFirst : {false, true}) {
        std::vector<std::string> words = {"-query", "127.0.0.1"};
        std::vector<std::string> portWords = {"-port", std::to_string(port)};
        words.insert(portFirst ? words.begin() : words.end(), portWords.begin(), portWords.end());
        parse(words);
        xdmcpStart();
        EXPECT_EQ(receive().opcode, QUERY) << portFirst;
        xdmcpForget();
    }
}

TEST_F(XdmcpTest, SessionRequestManageKeepAlive)
{
    startQuery();
    Received query = receive();
    ASSERT_EQ(query.opcode, QUERY);
    EXPECT_EQ(query.body, Bytes{0}); // no authentication names
    send(willing());
    send(willing()); // a second Willing is ignored: one Request only
    Received request = receive();
    ASSERT_EQ(request.opcode, REQUEST);
    EXPECT_EQ(receive(false).opcode, -1);
    // display number, types [0], addresses [10.0.0.1], empty authentication,
    // three authorization names.
    EXPECT_EQ(request.get16(0), 7u);
    EXPECT_EQ(request.body[2], 1u);
    EXPECT_EQ(request.get16(3), 0u);
    EXPECT_EQ(request.body[5], 1u);
    EXPECT_EQ(Bytes(request.body.begin() + 8, request.body.begin() + 12), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(request.get16(12), 0u);
    EXPECT_EQ(request.get16(14), 0u);
    EXPECT_EQ(request.body[16], 3u);
    Bytes cookie(16, 0x5A);
    send(accept(0xABCD, Bytes(), Bytes(), text("MIT-MAGIC-COOKIE-1"), cookie));
    Received manage = receive();
    ASSERT_EQ(manage.opcode, MANAGE);
    EXPECT_EQ(manage.get32(0), 0xABCDu);
    EXPECT_EQ(manage.get16(4), 7u);
    EXPECT_EQ(Bytes(manage.body.begin() + 8, manage.body.end()), text("test-class"));
    EXPECT_NE(authToId(18, "MIT-MAGIC-COOKIE-1", 16, cookie.data()), authIdRefused);
    int64_t managed = nowMs;
    xdmcpSessionOpened(42);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpRunSession);
    // Manage's time-out (2 s) sends the first KeepAlive.
    advanceTo(managed + 1999);
    EXPECT_EQ(receive(false).opcode, -1);
    advanceTo(managed + 2000);
    Received keepAlive = receive();
    ASSERT_EQ(keepAlive.opcode, KEEPALIVE);
    EXPECT_EQ(keepAlive.get16(0), 7u);
    EXPECT_EQ(keepAlive.get32(2), 0xABCDu);
    Bytes alive;
    alive.push_back(0); // session-running 0 still keeps the session
    appendBe32(alive, 0xABCD);
    send(packet(ALIVE, alive));
    EXPECT_EQ(xdmcpCurrentState(), xdmcpRunSession);
    EXPECT_EQ(xdmcpTimeoutMs(), uint32_t(nowMs + 180000));
}

TEST_F(XdmcpTest, UnansweredKeepAlivesDeclareTheSessionDead)
{
    upToManage(7, Bytes(16, 1));
    xdmcpSessionOpened(9);
    int64_t start = nowMs + 2000;
    std::vector<int> sent;
    for (int second = 0; second <= 30; second++) {
        advanceTo(start + second * 1000);
        Received r = receive(false);
        if (r.opcode == KEEPALIVE)
            sent.push_back(second);
        else if (r.opcode == QUERY)
            sent.push_back(-second);
    }
    EXPECT_EQ(sent, (std::vector<int>{0, 2, 6, 14, -30}));
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectQuery);
    EXPECT_STREQ(loopPass(0), "Reset");
}

TEST_F(XdmcpTest, AliveOfAnotherSessionDeclaresItDead)
{
    upToManage(7, Bytes(16, 2));
    xdmcpSessionOpened(9);
    advanceTo(nowMs + 2000);
    ASSERT_EQ(receive().opcode, KEEPALIVE);
    Bytes wrongLength = {1, 0, 0, 0, 7, 0};
    send(packet(ALIVE, wrongLength)); // length 6: dropped
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitAliveResponse);
    Bytes alive = {1, 0, 0, 0, 8};
    send(packet(ALIVE, alive));
    EXPECT_EQ(receive().opcode, QUERY);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectQuery);
}

TEST_F(XdmcpTest, RefuseWithTheSessionBringsANewRequest)
{
    upToManage(0x77, Bytes(16, 3));
    Bytes refuse;
    appendBe32(refuse, 0x77);
    send(packet(REFUSE, refuse, 1, 1)); // length 5: dropped
    EXPECT_EQ(receive(false).opcode, -1);
    send(packet(REFUSE, Bytes{0, 0, 0, 0x78})); // another session
    EXPECT_EQ(receive(false).opcode, -1);
    send(packet(REFUSE, refuse));
    EXPECT_EQ(receive().opcode, REQUEST);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRequestResponse);
}

TEST_F(XdmcpTest, PacketsOfTheWrongStateOrVersionAreDropped)
{
    startQuery();
    ASSERT_EQ(receive().opcode, QUERY);
    Bytes cookie(16, 4);
    struct {
        const char *what;
        Bytes datagram;
    } cases[] = {
        {"Accept while collecting",
         accept(1, Bytes(), Bytes(), text("MIT-MAGIC-COOKIE-1"), cookie)},
        {"Refuse while collecting", packet(REFUSE, Bytes{0, 0, 0, 1})},
        {"Failed while collecting", packet(FAILED, Bytes{0, 0, 0, 0, 0, 1, 'x'})},
        {"Alive while collecting", packet(ALIVE, Bytes{1, 0, 0, 0, 0})},
        {"Willing of version 2", packet(WILLING, Bytes{0, 0, 0, 1, 'm', 0, 0}, 2)},
        {"Willing with a wrong length", packet(WILLING, Bytes{0, 0, 0, 1, 'm', 0, 0}, 1, 1)},
        {"Willing cut short", packet(WILLING, Bytes{0, 0, 0, 5, 'm'})},
        {"Unknown opcode", packet(99, Bytes{})},
    };
    for (auto &c : cases) {
        send(c.datagram);
        EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectQuery) << c.what;
        EXPECT_EQ(receive(false).opcode, -1) << c.what;
    }
    EXPECT_EQ(authToId(18, "MIT-MAGIC-COOKIE-1", 16, cookie.data()), authIdRefused);
}

// Another socket, even on the manager's host, neither ends the program
// with an Unwilling or a Decline nor takes the session with a Willing or an
// Accept of its own.
TEST_F(XdmcpTest, OnlyTheQueriedManagerIsHeard)
{
    int other = stranger();
    startQuery();
    ASSERT_EQ(receive().opcode, QUERY);
    Bytes decline;
    putArray(decline, text("go away"));
    putArray(decline, Bytes());
    putArray(decline, Bytes());
    send(packet(UNWILLING, Bytes{0, 0, 0, 0}), other);
    send(packet(DECLINE, decline), other);
    send(willing(), other);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectQuery);
    EXPECT_EQ(pending(other), -1);
    send(willing());
    ASSERT_EQ(receive().opcode, REQUEST);
    Bytes cookie(16, 8);
    send(accept(9, Bytes(), Bytes(), text("MIT-MAGIC-COOKIE-1"), cookie), other);
    send(packet(UNWILLING, Bytes{0, 0, 0, 0}), other);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRequestResponse);
    EXPECT_EQ(authToId(18, "MIT-MAGIC-COOKIE-1", 16, cookie.data()), authIdRefused);
    EXPECT_EQ(pending(other), -1);
    send(accept(9, Bytes(), Bytes(), text("MIT-MAGIC-COOKIE-1"), cookie));
    EXPECT_EQ(receive().opcode, MANAGE);
    close(other);
}

// A broadcast is answered by whoever is willing first; from then on only
// that manager is heard, and the others' Unwilling ends nothing.
TEST_F(XdmcpTest, BroadcastHearsTheManagerWhoseWillingItTook)
{
    startLoopbackBroadcast();
    ASSERT_EQ(receive().opcode, BROADCAST_QUERY);
    send(packet(UNWILLING, Bytes{0, 0, 0, 0})); // no manager is chosen yet
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectBroadcastQuery);
    int first = stranger();
    send(willing(), first);
    char data[64];
    ssize_t n = recv(first, data, sizeof data, 0);
    ASSERT_GE(n, 6);
    EXPECT_EQ(data[3], REQUEST);
    send(packet(UNWILLING, Bytes{0, 0, 0, 0}));
    send(willing());
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRequestResponse);
    EXPECT_EQ(receive(false).opcode, -1);
    close(first);
}

// Given up after too many retransmissions, a broadcast knows no manager:
// any Willing starts it again, nothing else does.
TEST_F(XdmcpTest, BroadcastGivenUpRestartsOnAWilling)
{
    startLoopbackBroadcast();
    for (int second = 0; second <= 130; second++) {
        advanceTo(1000000 + second * 1000);
        while (receive(false).opcode != -1) {
        }
    }
    ASSERT_EQ(xdmcpCurrentState(), xdmcpAwaitRestart);
    int other = stranger();
    send(packet(UNWILLING, Bytes{0, 0, 0, 0}), other);
    send(Bytes{1, 2, 3}, other);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRestart);
    send(willing(), other);
    EXPECT_EQ(receive().opcode, BROADCAST_QUERY);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectBroadcastQuery);
    close(other);
}

TEST_F(XdmcpTest, TenOfTwelveBroadcastAddressesAreUsed)
{
    sockaddr_in loopback = {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 12; i++)
        xdmcpAddBroadcastAddress(&loopback);
    EXPECT_EQ(xdmcpBroadcastCount(), 10u);
    parse({"-broadcast", "-port", std::to_string(port)});
    xdmcpStart();
    int queries = 0;
    while (receive().opcode == BROADCAST_QUERY)
        queries++;
    EXPECT_EQ(queries, 10);
    EXPECT_EQ(xdmcpCurrentState(), xdmcpCollectBroadcastQuery);
}

TEST_F(XdmcpTest, SessionClosedEndsOrResetsTheProxy)
{
    for (bool once : {false, true}) {
        if (once)
            parse({"-once"});
        upToManage(5, Bytes(16, 5));
        xdmcpSessionOpened(11);
        xdmcpSessionClosed(12); // not the session's descriptor
        EXPECT_EQ(xdmcpCurrentState(), xdmcpRunSession);
        xdmcpSessionClosed(11);
        EXPECT_EQ(xdmcpCurrentState(), xdmcpQuery);
        EXPECT_STREQ(loopPass(0), once ? "XDMCP close display" : "Reset");
        xdmcpForget();
    }
}

// XDM-AUTHENTICATION-1 as a manager does it: the Request carries rho
// wrapped with the shared key, the Accept rho + 1 and a wrapped
// XDM-AUTHORIZATION-1 key, which then admits a client's token.
TEST_F(XdmcpTest, XdmAuthenticationInstallsAnXdmAuthorizationKey)
{
    startQuery("0x00112233445566ff");
    uint8_t key[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xff};
    Received query = receive();
    ASSERT_EQ(query.opcode, QUERY);
    EXPECT_EQ(query.body[0], 1u);
    send(willing("XDM-AUTHENTICATION-1"));
    Received request = receive();
    ASSERT_EQ(request.opcode, REQUEST);
    size_t at = 2 + 1 + 2 + 1 + 2 + 4; // display, types, addresses
    ASSERT_EQ(request.get16(at), 20u);
    at += 2 + 20;
    ASSERT_EQ(request.get16(at), 8u);
    uint8_t rho[8];
    XdmcpUnwrap(request.body.data() + at + 2, key, rho, 8);
    EXPECT_EQ(memcmp(rho, authXdmcpRho(), 8), 0);
    uint8_t incremented[8], wrappedAck[8];
    memcpy(incremented, rho, 8);
    XdmcpIncrementKey((XdmAuthKeyPtr)incremented);
    XdmcpWrap(incremented, key, wrappedAck, 8);
    uint8_t sessionKey[16] = {0x00, 9, 8, 7, 6, 5, 4, 3, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t wrappedKey[16];
    XdmcpWrap(sessionKey, key, wrappedKey, 16);
    send(accept(3, text("XDM-AUTHENTICATION-1"), Bytes(wrappedAck, wrappedAck + 8),
                text("XDM-AUTHORIZATION-1"), Bytes(wrappedKey, wrappedKey + 16)));
    ASSERT_EQ(receive().opcode, MANAGE);
    // A client token: rho, address, port, time, zeros, wrapped with the key.
    uint8_t plain[24] = {};
    memcpy(plain, rho, 8);
    plain[8] = 127;
    plain[11] = 1;
    plain[17] = 9;
    uint8_t tokenBytes[24];
    XdmcpWrap(plain, sessionKey, tokenBytes, 24);
    EXPECT_NE(authToId(19, "XDM-AUTHORIZATION-1", 24, tokenBytes), authIdRefused);
}

// A Decline whose authentication does not verify against the chosen scheme
// ends nothing (an unverified Accept ends the proxy: the death tests).
TEST_F(XdmcpTest, UnverifiedDeclineIsIgnored)
{
    startQuery("0x0011223344556677");
    ASSERT_EQ(receive().opcode, QUERY);
    send(willing("XDM-AUTHENTICATION-1"));
    ASSERT_EQ(receive().opcode, REQUEST);
    Bytes decline;
    putArray(decline, text("no seats"));
    putArray(decline, Bytes()); // another (empty) authentication name
    putArray(decline, Bytes());
    send(packet(DECLINE, decline));
    EXPECT_EQ(xdmcpCurrentState(), xdmcpAwaitRequestResponse);
}

typedef XdmcpTest XdmcpDeathTest;

// The exit texts reach the death tests on standard error.
void printEntry(LogChannel *, const char *, int, const char *message)
{
    fprintf(stderr, "%s\n", message);
}

TEST_F(XdmcpDeathTest, FatalAnswersAndOptions)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *argv[] = {"xdmcp_test", NULL};
    logInit(1, (char **)argv, "1", "r");
    // The later tests of the process log as before.
    struct HookBack {
        LogWriteHook *saved = logWriteHook;
        ~HookBack() { logWriteHook = saved; }
    } hookBack;
    logWriteHook = printEntry;
    EXPECT_EXIT(
        {
            startQuery();
            receive();
            send(packet(UNWILLING, Bytes{0, 0, 0, 0}));
        },
        ::testing::ExitedWithCode(1), "XDMCP: Manager unwilling Host unwilling");
    Bytes decline;
    putArray(decline, text("no seats"));
    putArray(decline, Bytes());
    putArray(decline, Bytes());
    EXPECT_EXIT(
        {
            startQuery();
            receive();
            send(packet(DECLINE, decline));
        },
        ::testing::ExitedWithCode(1), "XDMCP: Session declined no seats");
    Bytes failed;
    appendBe32(failed, 4);
    putArray(failed, text("broken"));
    EXPECT_EXIT(
        {
            upToManage(4, Bytes(16, 6));
            send(packet(FAILED, failed));
        },
        ::testing::ExitedWithCode(1), "XDMCP: Session failed broken");
    EXPECT_EXIT(
        {
            startQuery("0x0011223344556677");
            receive();
            send(willing("XDM-AUTHENTICATION-1"));
            receive();
            send(accept(2, text("XDM-AUTHENTICATION-1"), Bytes(8, 1), text("MIT-MAGIC-COOKIE-1"),
                        Bytes(16, 7)));
        },
        ::testing::ExitedWithCode(1), "XDMCP: Authentication Failure XDM-AUTHENTICATION-1");
    EXPECT_EXIT(parse({"-query"}), ::testing::ExitedWithCode(1),
                "Xserver: missing host name in command line");
    EXPECT_EXIT(parse({"-indirect", "no-such-host.invalid"}), ::testing::ExitedWithCode(1),
                "Xserver: unknown host: no-such-host.invalid");
}

} // namespace
