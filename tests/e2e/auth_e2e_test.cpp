// e2e/auth_e2e_test.cpp - the program in front of an Xvfb with an
// authorization file made by xauth: raw clients present cookies and XDM
// tokens in their setup, of either byte order; the file rewritten while the
// program runs.
#include <gtest/gtest.h>
#include <X11/Xproto.h>

#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
}

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes fromHex(const std::string &hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

void pad(Bytes &bytes)
{
    while (bytes.size() % 4)
        bytes.push_back(0);
}

// The setup with an authorization; the answer's status byte (the refusal
// text in client.reason), -1 when none came.
int setupWith(RawClient &client, const std::string &name, const Bytes &data, bool msbFirst)
{
    Bytes setup = {uint8_t(msbFirst ? 'B' : 'l'), 0};
    wireAppend16(setup, 11, msbFirst);
    wireAppend16(setup, 0, msbFirst);
    wireAppend16(setup, name.size(), msbFirst);
    wireAppend16(setup, data.size(), msbFirst);
    setup.insert(setup.end(), {0, 0});
    setup.insert(setup.end(), name.begin(), name.end());
    pad(setup);
    setup.insert(setup.end(), data.begin(), data.end());
    pad(setup);
    if (!client.send(setup))
        return -1;
    Bytes head = client.receive(8);
    if (head.size() != 8)
        return -1;
    size_t words = wireGet16(&head[6], msbFirst);
    Bytes body = client.receive(4 * words);
    if (head[0] == 0)
        client.reason.assign(body.begin(), body.begin() + std::min<size_t>(head[1], body.size()));
    return head[0];
}

struct Attempt {
    int status = -1;
    std::string reason;
};

Attempt attempt(int number, const std::string &name, const Bytes &data, bool msbFirst = false)
{
    RawClient client;
    Attempt result;
    if (!client.connect(":" + std::to_string(number)))
        return result;
    result.status = setupWith(client, name, data, msbFirst);
    result.reason = client.reason;
    return result;
}

// A client token of XDM-AUTHORIZATION-1 for a local connection.
Bytes xdmToken(const Bytes &rho, const Bytes &key, uint32_t when)
{
    uint8_t plain[24] = {};
    memcpy(plain, rho.data(), 8);
    plain[8] = 127;
    plain[11] = 1;
    for (int i = 0; i < 4; i++)
        plain[14 + i] = uint8_t(when >> (24 - 8 * i));
    Bytes token(24);
    XdmcpWrap(plain, (unsigned char *)key.data(), token.data(), 24);
    return token;
}

struct AuthProgram : ::testing::Test {
    Xvfb xvfb;
    char directory[32] = "/tmp/ortauthXXXXXX";
    std::string file;
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        ASSERT_TRUE(mkdtemp(directory));
        file = std::string(directory) + "/authority";
    }
    void TearDown() override { std::system(("rm -rf '" + std::string(directory) + "'").c_str()); }
    void xauthAdd(const std::string &name, const std::string &hex, time_t mtime)
    {
        std::string command = "xauth -q -f '" + file + "' add :0 " + name + " " + hex;
        ASSERT_EQ(std::system(command.c_str()), 0);
        timeval times[2] = {{mtime, 0}, {mtime, 0}};
        utimes(file.c_str(), times);
    }
};

TEST_F(AuthProgram, CookiesTokensAndTheRewrittenFile)
{
    const std::string cookie = "00112233445566778899aabbccddeeff";
    const std::string rhoHex = "0102030405060708", keyHex = "00a1b2c3d4e5f607";
    time_t now = time(NULL);
    xauthAdd("MIT-MAGIC-COOKIE-1", cookie, now - 100);
    xauthAdd("XDM-AUTHORIZATION-1", rhoHex + keyHex, now - 100);
    ProxyRun proxy(xvfb.display(), {"screen", "s0", "display", xvfb.display() + ".0",
                                    "authorization", file, "logTypes", "+XClients"});
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log();
    int number = proxy.number();
    // Held for the whole test: the end of the last client resets the program.
    RawClient served;
    ASSERT_TRUE(served.connect(":" + std::to_string(number)));
    ASSERT_EQ(setupWith(served, "MIT-MAGIC-COOKIE-1", fromHex(cookie), false), 1) << proxy.log();
    EXPECT_TRUE(served.pipelinedFocus(2, 1)) << proxy.log();

    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-1", fromHex(cookie)).status, 1) << proxy.log();
    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-1", fromHex(cookie), true).status, 1);
    Attempt wrong = attempt(number, "MIT-MAGIC-COOKIE-1", Bytes(16, 1));
    EXPECT_EQ(wrong.status, 0);
    EXPECT_EQ(wrong.reason, "Invalid MIT-MAGIC-COOKIE-1 key");
    Attempt wrongMsb = attempt(number, "MIT-MAGIC-COOKIE-1", Bytes(16, 1), true);
    EXPECT_EQ(wrongMsb.reason, "Invalid MIT-MAGIC-COOKIE-1 key");
    EXPECT_EQ(attempt(number, "", Bytes()).reason, "No protocol specified\n");
    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-9", Bytes()).reason,
              "Protocol not supported by server\n");
    // The reason's own newline does not break the log's line in two.
    EXPECT_TRUE(proxy.waitFor("auth '': No protocol specified\n")) << proxy.log();
    EXPECT_EQ(proxy.log().find("No protocol specified\n\n"), std::string::npos) << proxy.log();
    EXPECT_TRUE(proxy.waitFor("reason=No protocol specified reqs=0)")) << proxy.log();

    // One XDM token, twice: the second is a replay.
    Bytes token = xdmToken(fromHex(rhoHex), fromHex(keyHex), uint32_t(time(NULL)));
    EXPECT_EQ(attempt(number, "XDM-AUTHORIZATION-1", token).status, 1);
    EXPECT_EQ(attempt(number, "XDM-AUTHORIZATION-1", token).reason,
              "XDM authorization key matches an existing client!");

    // The file rewritten with a newer mtime: the new cookie without a
    // restart, the old one still.
    const std::string second = "ffeeddccbbaa99887766554433221100";
    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-1", fromHex(second)).status, 0);
    std::remove(file.c_str());
    xauthAdd("MIT-MAGIC-COOKIE-1", second, now + 10);
    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-1", fromHex(second)).status, 1) << proxy.log();
    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-1", fromHex(cookie)).status, 1);

    // SUN-DES-1 before any network-name host.
    EXPECT_EQ(attempt(number, "SUN-DES-1", Bytes(8, 0)).reason,
              "Secure RPC authorization not initialized");
    // The host list: this user's local connections come in without a cookie
    // once a client admitted by the file adds them (ChangeHosts of
    // si:localuser as xhost sends it; Xlib clients need requests the program
    // does not serve yet).
    const passwd *user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(attempt(number, "", Bytes()).status, 0);
    std::string value = std::string("localuser") + '\0' + user->pw_name;
    Bytes change =
        {X_ChangeHosts, 0, 0, 0, 5, 0, uint8_t(value.size()), uint8_t(value.size() >> 8)};
    for (char c : value)
        change.push_back(uint8_t(c));
    pad(change);
    change[2] = uint8_t(change.size() / 4);
    change.insert(change.end(), {X_GetInputFocus, 0, 1, 0}); // its reply, no error first
    ASSERT_TRUE(served.send(change));
    Bytes answer = served.receive(32);
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(answer[0], 1) << "error " << int(answer[1]);
    EXPECT_EQ(attempt(number, "", Bytes()).status, 1);
    EXPECT_EQ(attempt(number, "MIT-MAGIC-COOKIE-1", Bytes(16, 1)).status, 1);
}

// xdpyinfo gets past the setup with the file, on the local socket and over
// TCP (the program does not serve all it asks yet: only the setup counts).
TEST_F(AuthProgram, XdpyinfoWithTheFile)
{
    const std::string cookie = "0f0e0d0c0b0a09080706050403020100";
    xauthAdd("MIT-MAGIC-COOKIE-1", cookie, time(NULL) - 10);
    ProxyRun proxy(xvfb.display(),
                   {"screen", "s0", "display", xvfb.display() + ".0", "authorization", file});
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log();
    std::string display = ":" + std::to_string(proxy.number());
    RawClient holder; // the end of the last client would reset the program
    ASSERT_TRUE(holder.connect(display));
    ASSERT_EQ(setupWith(holder, "MIT-MAGIC-COOKIE-1", fromHex(cookie), false), 1);
    // xauth's entry is for :0; a copy under the proxy's number for xdpyinfo.
    std::string copy =
        "xauth -q -f '" + file + "' add " + display + " MIT-MAGIC-COOKIE-1 " + cookie;
    ASSERT_EQ(std::system(copy.c_str()), 0);
    auto xdpyinfo = [&](const std::string &authority, const std::string &name) {
        std::string output = file + ".out";
        std::string command = "XAUTHORITY='" + authority + "' timeout 20 xdpyinfo -display " +
                              name + " >'" + output + "' 2>&1";
        (void)std::system(command.c_str());
        return fileText(output);
    };
    const char refused[] = "unable to open display";
    EXPECT_EQ(xdpyinfo(file, display).find(refused), std::string::npos) << proxy.log();
    EXPECT_EQ(xdpyinfo(file, "127.0.0.1" + display).find(refused), std::string::npos);
    std::string without = xdpyinfo("/dev/null", display);
    EXPECT_NE(without.find(refused), std::string::npos) << without;
}

// SUN-DES-1 through the system's secure RPC: a network-name entry of the
// file starts it; a DES credential that the RPC cannot verify is refused
// with its code, and the program goes on serving.
TEST_F(AuthProgram, SunDesCredentialThroughTheSystemRpc)
{
    const std::string cookie = "00112233445566778899aabbccddeeff";
    xauthAdd("MIT-MAGIC-COOKIE-1", cookie, time(NULL) - 10);
    xauthAdd("SUN-DES-1", "756e69782e30406578616d706c65", time(NULL) - 10); // unix.0@example
    ProxyRun proxy(xvfb.display(),
                   {"screen", "s0", "display", xvfb.display() + ".0", "authorization", file});
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log();
    // Credential and verifier as XDR opaque authentications of flavor DES.
    Bytes credentials;
    for (int i = 0; i < 2; i++)
        credentials.insert(credentials.end(), {0, 0, 0, 3, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    Attempt des = attempt(proxy.number(), "SUN-DES-1", credentials);
    EXPECT_EQ(des.status, 0) << proxy.log();
    EXPECT_EQ(des.reason.rfind("Unable to authenticate secure RPC client (why=", 0), 0u)
        << des.reason;
    EXPECT_EQ(attempt(proxy.number(), "MIT-MAGIC-COOKIE-1", fromHex(cookie)).status, 1)
        << proxy.log();
}

// A display manager of the test's own on a loopback UDP port: it reads the
// program's packets and answers them.
struct FakeManager {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    sockaddr_in from = {};
    FakeManager()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&address, sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd, (sockaddr *)&address, &length);
        timeval wait = {25, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~FakeManager() { close(fd); }
    std::string port() const { return std::to_string(ntohs(address.sin_port)); }
    // The opcode of the next packet, -1 when none came.
    int next()
    {
        uint8_t data[2048];
        socklen_t fromLength = sizeof from;
        ssize_t n = recvfrom(fd, data, sizeof data, 0, (sockaddr *)&from, &fromLength);
        return n >= 6 ? int(data[3]) : -1;
    }
    void answer(int opcode, const Bytes &body)
    {
        Bytes datagram =
            {0, 1, 0, uint8_t(opcode), uint8_t(body.size() >> 8), uint8_t(body.size())};
        datagram.insert(datagram.end(), body.begin(), body.end());
        sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr *)&from, sizeof from);
    }
    // Query, Willing, Request, Accept of session 9 with a cookie: true when
    // the Manage came.
    bool acceptSession(const Bytes &granted)
    {
        if (next() != 2) // Query
            return false;
        answer(5, {0, 0, 0, 1, 'm', 0, 0}); // Willing
        if (next() != 7)                    // Request
            return false;
        Bytes accept = {0, 0, 0, 9, 0, 0, 0, 0, 0, 18};
        for (char c : std::string("MIT-MAGIC-COOKIE-1"))
            accept.push_back(uint8_t(c));
        accept.push_back(0);
        accept.push_back(uint8_t(granted.size()));
        accept.insert(accept.end(), granted.begin(), granted.end());
        answer(8, accept);
        return next() == 10; // Manage
    }
};

struct XdmcpProgram : AuthProgram {
    FakeManager manager;
    const Bytes granted = Bytes(16, 0x42);
    std::vector<std::string> configuration()
    {
        return {"screen",        "s0",        "display",   xvfb.display() + ".0",
                "authorization", file,        "xdmcpMode", "query",
                "xdmcpHost",     "127.0.0.1", "xdmcpPort", manager.port()};
    }
    void SetUp() override
    {
        AuthProgram::SetUp();
        xauthAdd("MIT-MAGIC-COOKIE-1", "000102030405060708090a0b0c0d0e0f", time(NULL) - 10);
    }
};

// The program as an XDMCP display of a fake manager: Query, Willing,
// Request, Accept of a cookie, Manage; the granted cookie then admits a
// client; Unwilling ends the program with status 1 and its text.
TEST_F(XdmcpProgram, SessionWithAFakeManager)
{
    ProxyRun proxy(xvfb.display(), configuration());
    ASSERT_TRUE(manager.acceptSession(granted)) << proxy.log();
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log();
    RawClient session; // held: its end would reset the program first
    ASSERT_TRUE(session.connect(":" + std::to_string(proxy.number())));
    EXPECT_EQ(setupWith(session, "MIT-MAGIC-COOKIE-1", granted, false), 1) << proxy.log();
    EXPECT_EQ(attempt(proxy.number(), "MIT-MAGIC-COOKIE-1", Bytes(16, 0x43)).status, 0);
    manager.answer(6, {0, 0, 0, 0}); // Unwilling
    EXPECT_EQ(proxy.wait(30000), 1) << proxy.log();
    EXPECT_NE(proxy.log().find("XDMCP: Manager unwilling Host unwilling"), std::string::npos)
        << proxy.log();
}

// A Decline of the Request and a Failed of the Manage end the program with
// status 1 and the manager's status text.
TEST_F(XdmcpProgram, DeclineAndFailedEndTheProgramWithTheirTexts)
{
    {
        ProxyRun proxy(xvfb.display(), configuration());
        ASSERT_EQ(manager.next(), 2) << proxy.log();     // Query
        manager.answer(5, {0, 0, 0, 1, 'm', 0, 0});      // Willing
        ASSERT_EQ(manager.next(), 7) << proxy.log();     // Request
        manager.answer(9, {0, 2, 'n', 'o', 0, 0, 0, 0}); // Decline "no", no authentication
        EXPECT_EQ(proxy.wait(30000), 1) << proxy.log();
        EXPECT_NE(proxy.log().find("XDMCP: Session declined no"), std::string::npos) << proxy.log();
    }
    {
        ProxyRun proxy(xvfb.display(), configuration());
        ASSERT_TRUE(manager.acceptSession(granted)) << proxy.log();
        manager.answer(12, {0, 0, 0, 9, 0, 3, 'b', 'a', 'd'}); // Failed of session 9
        EXPECT_EQ(proxy.wait(30000), 1) << proxy.log();
        EXPECT_NE(proxy.log().find("XDMCP: Session failed bad"), std::string::npos) << proxy.log();
    }
}

// A Refuse of another session is ignored (Manage is sent again after its
// time-out); a Refuse of this session brings a new Request.
TEST_F(XdmcpProgram, RefuseOfTheSessionBringsANewRequest)
{
    ProxyRun proxy(xvfb.display(), configuration());
    ASSERT_TRUE(manager.acceptSession(granted)) << proxy.log();
    manager.answer(11, {0, 0, 0, 8}); // Refuse of session 8
    EXPECT_EQ(manager.next(), 10) << proxy.log();
    manager.answer(11, {0, 0, 0, 9});
    EXPECT_EQ(manager.next(), 7) << proxy.log();
}

// In a running session KeepAlives that get no Alive go out 2, 4 and 8
// seconds apart; 16 seconds after the fourth the session is dead: the
// program resets and queries again.
TEST_F(XdmcpProgram, UnansweredKeepAlivesResetTheProgram)
{
    ProxyRun proxy(xvfb.display(), configuration());
    ASSERT_TRUE(manager.acceptSession(granted)) << proxy.log();
    RawClient session;
    ASSERT_TRUE(proxy.waitFor("dpi")) << proxy.log();
    ASSERT_TRUE(session.connect(":" + std::to_string(proxy.number())));
    ASSERT_EQ(setupWith(session, "MIT-MAGIC-COOKIE-1", granted, false), 1) << proxy.log();
    std::vector<double> gaps;
    auto last = std::chrono::steady_clock::now();
    for (int expected : {13, 13, 13, 13, 2}) {
        ASSERT_EQ(manager.next(), expected) << proxy.log();
        auto now = std::chrono::steady_clock::now();
        gaps.push_back(std::chrono::duration<double>(now - last).count());
        last = now;
    }
    const double seconds[] = {2, 4, 8, 16};
    for (int i = 1; i < 5; i++) {
        EXPECT_GT(gaps[i], seconds[i - 1] - 0.5) << i;
        EXPECT_LT(gaps[i], seconds[i - 1] + 3) << i;
    }
    EXPECT_TRUE(proxy.waitFor("Resetting ortrellormedis (#1, XDMCP session dead")) << proxy.log();
    EXPECT_NE(proxy.log().find("XDMCP: too many keepalive retransmissions, declaring session dead"),
              std::string::npos);
    EXPECT_TRUE(session.endedWithin(60000));
}

} // namespace
