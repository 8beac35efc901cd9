// e2e/hostile_e2e_test.cpp - the program among strangers: a real display
// elsewhere that must not be handed this machine's cookie, and a display
// that never answers while the user presses Ctrl-C.
#include <gtest/gtest.h>

#include "e2e/proxyrun.h"
#include "support/rawio.h"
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
        size_t nameLength = head[6] | head[7] << 8, dataLength = head[8] | head[9] << 8;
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

void put16(std::string &out, size_t value)
{
    out += char(value >> 8);
    out += char(value & 0xFF);
}

// One entry of an authority file: family, address, display number,
// protocol name and data, each counted in two bytes, most significant first.
std::string authorityEntry(uint16_t family, const std::string &address, const std::string &number,
                           const std::string &name, const std::string &data)
{
    std::string entry;
    put16(entry, family);
    for (const std::string *field : {&address, &number, &name, &data}) {
        put16(entry, field->size());
        entry += *field;
    }
    return entry;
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
        ProxyRun run(":0", {"screen", "s0", "display", display.name() + ".0",
                            "serverAuthorization", file});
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

} // namespace
