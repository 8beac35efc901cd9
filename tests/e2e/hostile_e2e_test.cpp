// e2e/hostile_e2e_test.cpp - the program among strangers: a real display
// elsewhere that must not be handed this machine's cookie, a display that
// never answers while the user presses Ctrl-C, and datagrams forged by
// others while the program speaks XDMCP to its manager.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "support/rawio.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// A display on a loopback address other than 127.0.0.1 (a name that is not
// this machine's) that never answers: connections wait in its backlog,
// or are accepted and read, and get no reply.
class SilentDisplay {
public:
    explicit SilentDisplay(const char *address) : address_(address)
    {
        for (int tries = 0, number = 150 + getpid() % 300; tries < 50 && fd_ < 0;
             tries++, number++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at = {};
            at.sin_family = AF_INET;
            at.sin_port = htons(uint16_t(6000 + number));
            inet_pton(AF_INET, address, &at.sin_addr);
            if (bind(fd, (sockaddr *)&at, sizeof at) == 0 && listen(fd, 8) == 0) {
                fd_ = fd;
                number_ = number;
            } else {
                close(fd);
            }
        }
    }
    ~SilentDisplay()
    {
        for (int fd : accepted_)
            close(fd);
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string name() const { return address_ + ":" + std::to_string(number_); }
    // The authorization name and data of the next connection setup; false
    // when none came within the time-out.
    bool takeSetup(std::string *authName, std::string *authData, int ms = 20000)
    {
        pollfd watch = {fd_, POLLIN, 0};
        if (poll(&watch, 1, ms) != 1)
            return false;
        int fd = accept4(fd_, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        accepted_.push_back(fd);
        Bytes head = rawReceive(fd, 12, ms);
        if (head.size() != 12 || head[0] != 'l')
            return false;
        size_t nameLength = le16(&head[6]), dataLength = le16(&head[8]);
        size_t padded = (nameLength + 3) & ~size_t(3);
        Bytes rest = rawReceive(fd, padded + ((dataLength + 3) & ~size_t(3)), ms);
        if (rest.size() < padded + dataLength)
            return false;
        authName->assign(rest.begin(), rest.begin() + nameLength);
        authData->assign(rest.begin() + padded, rest.begin() + padded + dataLength);
        return true;
    }

private:
    std::string address_;
    int fd_ = -1;
    int number_ = -1;
    std::vector<int> accepted_;
};

// One entry of an authority file: family, address, display number,
// protocol name and data, each counted in two bytes, most significant first.
std::string authorityEntry(uint16_t family, const std::string &address, const std::string &number,
                           const std::string &name, const std::string &data)
{
    Bytes entry;
    appendBe16(entry, family);
    for (const std::string *field : {&address, &number, &name, &data}) {
        appendBe16(entry, (uint32_t)field->size());
        entry.insert(entry.end(), field->begin(), field->end());
    }
    return std::string(entry.begin(), entry.end());
}

std::string hostNameOfThisMachine()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// ---- The server cookie ----

// A display elsewhere gets the cookie the file holds for its address, not
// the one for this machine's display of the same number, which comes first
// in the file.
TEST(Hostile, ADisplayElsewhereIsNotOfferedThisMachinesCookie)
{
    SilentDisplay display("127.0.0.2");
    ASSERT_TRUE(display.ok());
    std::string number = display.name().substr(display.name().rfind(':') + 1);
    char directory[] = "/tmp/orthostileXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string file = std::string(directory) + "/authority";
    const std::string local(16, '\x11'), remote(16, '\x22');
    std::ofstream(file) << authorityEntry(256, hostNameOfThisMachine(), number,
                                          "MIT-MAGIC-COOKIE-1", local)
                        << authorityEntry(0, std::string("\x7f\x00\x00\x02", 4), number,
                                          "MIT-MAGIC-COOKIE-1", remote);
    {
        ProxyRun run(":0", {"screen", "s0", "display", display.name() + ".0", "serverAuthorization",
                            file});
        std::string name, data;
        ASSERT_TRUE(display.takeSetup(&name, &data)) << run.log();
        EXPECT_EQ(name, "MIT-MAGIC-COOKIE-1");
        EXPECT_EQ(data, remote);
    }
    std::system(("rm -rf '" + std::string(directory) + "'").c_str());
}

// ---- Signals during start-up ----

// Ctrl-C (or a SIGTERM) while the program waits for a display that never
// answers ends it at once with the signal's text, not when the connection's
// time-out (20 s) has passed.
TEST(Hostile, ExitSignalsEndTheWaitForTheRealDisplay)
{
    SilentDisplay display("127.0.0.3");
    ASSERT_TRUE(display.ok());
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ProxyRun run(":0", {"screen", "s0", "display", display.name() + ".0"});
        ASSERT_NE(run.log().find("Connecting to display"), std::string::npos) << run.log();
        run.signal(signal);
        EXPECT_EQ(run.wait(10000), 0) << run.log();
        EXPECT_NE(run.log().find("EXITED: Received exit signal " + std::to_string(signal)),
                  std::string::npos)
            << run.log();
    }
}

// ---- XDMCP ----

// A UDP socket on 127.0.0.1 for a manager of the test's own, or a forger.
struct UdpPeer {
    UdpPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (bind(fd, (sockaddr *)&at, sizeof at) == 0 &&
            getsockname(fd, (sockaddr *)&at, &length) == 0)
            port = ntohs(at.sin_port);
    }
    ~UdpPeer() { close(fd); }
    // The opcode of the next datagram within ms, -1 when none came; its
    // sender is kept as the peer to answer.
    int receive(int ms = 20000)
    {
        pollfd watch = {fd, POLLIN, 0};
        uint8_t data[2048];
        socklen_t length = sizeof from;
        if (poll(&watch, 1, ms) != 1)
            return -1;
        ssize_t n = recvfrom(fd, data, sizeof data, 0, (sockaddr *)&from, &length);
        return n < 6 ? -1 : be16(&data[2]);
    }
    void sendTo(const sockaddr_in &to, const Bytes &datagram) const
    {
        sendto(fd, datagram.data(), datagram.size(), 0, (const sockaddr *)&to, sizeof to);
    }
    int fd = -1;
    int port = -1;
    sockaddr_in from = {};
};

// Version 1, the opcode, the length of the body, the body.
Bytes xdmcpPacket(int opcode, const Bytes &body)
{
    Bytes packet(6 + body.size());
    packet[1] = 1;
    packet[3] = uint8_t(opcode);
    putBe16(&packet[4], (uint32_t)body.size());
    std::copy(body.begin(), body.end(), packet.begin() + 6);
    return packet;
}

// No authentication, a host name, a status: ARRAY8 each.
Bytes willing(const std::string &host)
{
    Bytes body = {0, 0, 0, uint8_t(host.size())};
    body.insert(body.end(), host.begin(), host.end());
    body.insert(body.end(), {0, 2, 'o', 'k'});
    return xdmcpPacket(5, body);
}

// Session 7, no authentication, a MIT-MAGIC-COOKIE-1 of 16 bytes.
Bytes accept()
{
    Bytes body = {0, 0, 0, 7, 0, 0, 0, 0, 0, 18};
    std::string name = "MIT-MAGIC-COOKIE-1";
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), {0, 16});
    body.insert(body.end(), 16, 0x3C);
    return xdmcpPacket(8, body);
}

// A forger beside the manager answers the program's Query first: its
// Unwilling does not end the program and its Willing does not make it the
// manager; the real manager's Willing and Accept go on as usual, and a
// forged Unwilling in the middle of them ends nothing either.
TEST(Hostile, ForgedXdmcpDatagramsAreDropped)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    UdpPeer manager, forger;
    ASSERT_GT(manager.port, 0);
    ASSERT_GT(forger.port, 0);
    ProxyRun run(xvfb.display(),
                 {"xdmcpMode", "query", "xdmcpHost", "127.0.0.1", "xdmcpPort",
                  std::to_string(manager.port), "screen", "s0", "display", xvfb.display() + ".0"});
    ASSERT_EQ(manager.receive(), 2) << run.log(); // Query
    sockaddr_in program = manager.from;
    Bytes unwilling = xdmcpPacket(6, {0, 0, 0, 0});
    forger.sendTo(program, unwilling);
    forger.sendTo(program, willing("forger"));
    EXPECT_TRUE(run.waitFor("XDMCP: Dropped a datagram from 127.0.0.1:" +
                            std::to_string(forger.port) + ", which is not the manager"))
        << run.log();
    manager.sendTo(program, willing("manager"));
    EXPECT_EQ(manager.receive(), 7) << run.log(); // Request
    forger.sendTo(program, unwilling);
    manager.sendTo(program, accept());
    EXPECT_EQ(manager.receive(), 10) << run.log(); // Manage
    EXPECT_EQ(forger.receive(0), -1);
    EXPECT_EQ(run.log().find("EXITED"), std::string::npos) << run.log();
}

} // namespace
