// Tests of Proxy/access: the connect-time question, changes of the list and
// who may make them, the server-interpreted checks and the host file.
#include <gtest/gtest.h>
#include "Proxy/access/access.h"
#include "Proxy/road/clientconnection.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_in inet(const char *dotted)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &address.sin_addr);
    return address;
}

sockaddr_in6 inet6(const char *text)
{
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &address.sin6_addr);
    return address;
}

std::string interpreted(const std::string &type, const std::string &value)
{
    return type + std::string(1, '\0') + value;
}

// A client on one end of a Unix socket pair, so that its peer credentials
// are this process's; or one with an Internet peer.
struct FakeClient {
    FakeClient()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        transport.fd = fds[0];
        transport.family = AF_UNIX;
        transport.peer.ss_family = AF_UNIX;
        transport.peerLength = sizeof(sa_family_t);
        client.transport = &transport;
    }
    ~FakeClient()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void fromInternet(const char *dotted)
    {
        sockaddr_in address = inet(dotted);
        memcpy(&transport.peer, &address, sizeof address);
        transport.peerLength = sizeof address;
        transport.family = AF_INET;
    }
    int fds[2] = {-1, -1};
    ConnTransport transport = {};
    ProxyClient client = {};
};

struct Access : ::testing::Test {
    void SetUp() override
    {
        accessDefeated = 0;
        accessHostFilePattern = "/nonexistent/X%s.hosts";
        accessResetHosts("0");
    }
    void TearDown() override
    {
        accessHostFilePattern = "/etc/X%s.hosts";
        accessDefeated = 0;
        accessResetHosts("0");
    }
    void add(int family, const std::string &address)
    {
        uint32_t value = 0;
        ASSERT_EQ(accessAddHost(NULL, family, (int)address.size(), (const uint8_t *)address.data(),
                                &value),
                  0);
    }
    static std::string bytes4(const char *dotted)
    {
        sockaddr_in address = inet(dotted);
        return std::string((const char *)&address.sin_addr, 4);
    }
};

TEST_F(Access, InvalidHostOverTheListAndTheLocalHost)
{
    FakeClient local;
    std::string me = getpwuid(getuid())->pw_name;
    sockaddr_un unixPeer = {};
    unixPeer.sun_family = AF_UNIX;
    sockaddr_in listed = inet("10.11.12.13"), other = inet("10.11.12.14");
    sockaddr_in6 mapped = inet6("::ffff:10.11.12.13"), native = inet6("2001:db8::1");
    struct Case {
        const char *name;
        void (*arrange)(Access *);
        const sockaddr *peer;
        socklen_t length;
        int invalid;
    } cases[] = {
        {"empty list refuses a local peer", [](Access *) {}, (const sockaddr *)&unixPeer,
         sizeof unixPeer, 1},
        {"access off admits all", [](Access *) { accessChangeControl(NULL, 0); },
         (const sockaddr *)&other, sizeof other, 0},
        {"local host enabled admits a local peer", [](Access *) { accessEnableLocalHost(); },
         (const sockaddr *)&unixPeer, 0, 0},
        {"local host enabled does not admit a remote peer",
         [](Access *) { accessEnableLocalHost(); }, (const sockaddr *)&other, sizeof other, 1},
        {"a listed self address admits a local peer",
         [](Access *a) {
             sockaddr_in self = inet("10.0.0.7");
             accessAugmentSelf((const sockaddr *)&self, sizeof self);
             a->add(accessFamilyInternet, bytes4("10.0.0.7"));
         },
         (const sockaddr *)&unixPeer, sizeof unixPeer, 0},
        {"an Internet entry admits its address",
         [](Access *a) { a->add(accessFamilyInternet, bytes4("10.11.12.13")); },
         (const sockaddr *)&listed, sizeof listed, 0},
        {"and only its address",
         [](Access *a) { a->add(accessFamilyInternet, bytes4("10.11.12.13")); },
         (const sockaddr *)&other, sizeof other, 1},
        {"an IPv4-mapped peer is its IPv4 address",
         [](Access *a) { a->add(accessFamilyInternet, bytes4("10.11.12.13")); },
         (const sockaddr *)&mapped, sizeof mapped, 0},
        {"another IPv6 peer cannot be converted",
         [](Access *a) { a->add(accessFamilyInternet, bytes4("10.11.12.13")); },
         (const sockaddr *)&native, sizeof native, 1},
        {"si:hostname entry admits the host's address",
         [](Access *a) { a->add(accessFamilyInterpreted, interpreted("hostname", "localhost")); },
         nullptr, 0, 0},
        {"si:hostname entry refuses another address",
         [](Access *a) { a->add(accessFamilyInterpreted, interpreted("hostname", "localhost")); },
         (const sockaddr *)&other, sizeof other, 1},
    };
    sockaddr_in loopback = inet("127.0.0.1");
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        accessResetHosts("0");
        c.arrange(this);
        const sockaddr *peer = c.peer ? c.peer : (const sockaddr *)&loopback;
        socklen_t length = c.peer ? c.length : sizeof loopback;
        EXPECT_EQ(accessInvalidHost(peer, length, &local.client), c.invalid);
    }

    // A localuser entry admits a local connection of that user, a
    // localgroup entry of another group does not.
    accessResetHosts("0");
    add(accessFamilyInterpreted, interpreted("localgroup", "#" + std::to_string(getgid() + 1)));
    EXPECT_EQ(accessInvalidHost((const sockaddr *)&unixPeer, sizeof unixPeer, &local.client), 1);
    add(accessFamilyInterpreted, interpreted("localuser", me));
    EXPECT_EQ(accessInvalidHost((const sockaddr *)&unixPeer, sizeof unixPeer, &local.client), 0);
}

TEST_F(Access, AddAndRemoveCheckAddressAndChanger)
{
    uint32_t value = 0;
    std::string six = "\x0a\x0b\x0c\x0d\x0e\x0f";
    EXPECT_EQ(accessAddHost(NULL, accessFamilyInternet, 6, (const uint8_t *)six.data(), &value), 2);
    EXPECT_EQ(value, 6u);
    EXPECT_EQ(accessAddHost(NULL, 3, 4, (const uint8_t *)six.data(), &value), 2);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(accessRemoveHost(NULL, 3, 4, (const uint8_t *)six.data(), &value), 2);
    // An interpreted value longer than 32767 bytes stays a length, not a
    // negative number.
    std::string longName = interpreted("hostname", std::string(40000, 'a'));
    EXPECT_EQ(accessAddHost(NULL, accessFamilyInterpreted, (int)longName.size(),
                            (const uint8_t *)longName.data(), &value),
              2);
    EXPECT_EQ(value, longName.size());
    EXPECT_EQ(accessHosts, nullptr);

    add(accessFamilyInternet, bytes4("10.11.12.13"));
    add(accessFamilyInternet, bytes4("10.11.12.13")); // once on the list
    std::string absent = bytes4("10.9.9.9");
    EXPECT_EQ(accessRemoveHost(NULL, accessFamilyInternet, 4, (const uint8_t *)absent.data(),
                               &value),
              0);
    uint8_t *data = NULL;
    uint32_t count = 0, length = 0;
    int enabled = 0;
    ASSERT_EQ(accessGetHosts(&data, &count, &length, &enabled), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[2] | data[3] << 8, 4);
    EXPECT_EQ(memcmp(data + 4, bytes4("10.11.12.13").data(), 4), 0);
    free(data);

    // A client of another machine may not change the list or the control.
    FakeClient remote;
    remote.fromInternet("10.20.30.40");
    std::string address = bytes4("10.11.12.13");
    EXPECT_EQ(accessRemoveHost(&remote.client, accessFamilyInternet, 4,
                               (const uint8_t *)address.data(), &value),
              10);
    EXPECT_EQ(accessChangeControl(&remote.client, 0), 10);
    EXPECT_EQ(accessEnabled, 1);
    FakeClient local;
    EXPECT_EQ(accessRemoveHost(&local.client, accessFamilyInternet, 4,
                               (const uint8_t *)address.data(), &value),
              0);
    ASSERT_EQ(accessGetHosts(&data, &count, &length, &enabled), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(data, nullptr);

    // With access control defeated every client may change it.
    accessDefeated = 1;
    EXPECT_EQ(accessAddHost(&remote.client, accessFamilyInternet, 4,
                            (const uint8_t *)address.data(), &value),
              0);
}

// The walk offers only entries of the asked family, newest first, and stops
// at the first the predicate accepts; the control follows SetAccessControl
// and a reset, and a defeated control stays off.
TEST_F(Access, WalkOfAFamilyAndTheControl)
{
    add(accessFamilyNetname, "unix.1000@example");
    add(accessFamilyInternet, bytes4("10.1.2.3"));
    add(accessFamilyNetname, "unix.1001@example");
    struct Walk {
        std::string wanted;
        std::vector<std::string> seen;
    };
    auto predicate = [](const uint8_t *address, int length, void *closure) {
        Walk *walk = static_cast<Walk *>(closure);
        walk->seen.emplace_back((const char *)address, size_t(length));
        return int(walk->seen.back() == walk->wanted);
    };
    Walk older{"unix.1000@example", {}};
    EXPECT_EQ(accessForEachHostInFamily(accessFamilyNetname, predicate, &older), 1);
    EXPECT_EQ(older.seen, (std::vector<std::string>{"unix.1001@example", "unix.1000@example"}));
    Walk newer{"unix.1001@example", {}};
    EXPECT_EQ(accessForEachHostInFamily(accessFamilyNetname, predicate, &newer), 1);
    EXPECT_EQ(newer.seen.size(), 1u);
    Walk other{bytes4("10.1.2.3"), {}};
    EXPECT_EQ(accessForEachHostInFamily(accessFamilyNetname, predicate, &other), 0);
    EXPECT_EQ(other.seen.size(), 2u);
    EXPECT_EQ(accessForEachHostInFamily(accessFamilyInternet, predicate, &other), 1);
    EXPECT_EQ(accessForEachHostInFamily(accessFamilyInterpreted, predicate, &other), 0);

    EXPECT_EQ(accessGetControl(), 1);
    EXPECT_EQ(accessChangeControl(NULL, 0), 0);
    EXPECT_EQ(accessGetControl(), 0);
    uint8_t *data = NULL;
    uint32_t count = 0, length = 0;
    int enabled = 1;
    ASSERT_EQ(accessGetHosts(&data, &count, &length, &enabled), 0);
    free(data);
    EXPECT_EQ(enabled, 0);
    accessResetHosts("0");
    EXPECT_EQ(accessGetControl(), 1);
    accessDefeated = 1;
    accessResetHosts("0");
    EXPECT_EQ(accessGetControl(), 0);
}

TEST_F(Access, HostnameAndUserGroupChecks)
{
    struct Case {
        const char *value;
        bool valid;
    } hostnames[] = {
        {"localhost", true}, {"a.b-c.d", true}, {"x--y.example:1", true},
        {"a..b", false},     {".a", false},     {"-a", false},
        {"a-.b", false},     {"a_b", false},    {"", false},
    };
    for (const Case &c : hostnames) {
        SCOPED_TRACE(c.value);
        int length = (int)strlen(c.value);
        EXPECT_EQ(accessHostnameCheck(c.value, length, NULL), c.valid ? length : -1);
    }
    // 1024 characters is the longest name there is.
    EXPECT_EQ(accessHostnameCheck(std::string(1024, 'a').c_str(), 1024, NULL), 1024);
    EXPECT_EQ(accessHostnameCheck(std::string(1025, 'a').c_str(), 1025, NULL), -1);

    // Values are read within their length: the name "root" in "rootX" cut
    // to 4 bytes is a user; the whole text is none.
    int user = 1, group = 2;
    EXPECT_EQ(accessUserGroupCheck("rootX", 4, &user), 4);
    EXPECT_EQ(accessUserGroupCheck("rootX", 5, &user), -1);
    EXPECT_EQ(accessUserGroupCheck("#0x1F", 5, &group), 5);
    EXPECT_EQ(accessUserGroupCheck("#", 1, &group), -1);
    EXPECT_EQ(accessUserGroupCheck("#12345678901234567890123", 24, &group), -1);
    std::string type = interpreted("localuser", "root");
    EXPECT_EQ(accessInterpretedCheck(type.data(), (int)type.size()), (int)type.size());
    std::string unknown = interpreted("nosuchtype", "x");
    EXPECT_EQ(accessInterpretedCheck(unknown.data(), (int)unknown.size()), -1);
    EXPECT_EQ(accessInterpretedCheck("hostname", 8), -1) << "no NUL within the length";
}

TEST_F(Access, HostFileLines)
{
    char directory[] = "/tmp/accesstestXXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string pattern = std::string(directory) + "/X%s.hosts";
    std::string path = std::string(directory) + "/X7.hosts";
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("#10.1.1.1\n"
          "  #not-a-host-name.invalid\n"
          "INET:10.2.2.2\n"
          "10.3.3.3\n"
          "Si:localuser:root\n"
          "si:nosuchtype:x\n"
          "LOCAL:\n",
          file);
    fclose(file);
    accessHostFilePattern = pattern.c_str();
    accessResetHosts("7");
    unlink(path.c_str());
    rmdir(directory);

    std::vector<std::string> seen;
    for (AccessHost *host = accessHosts; host; host = host->next)
        seen.push_back(std::to_string(host->family) + " " +
                       std::string((const char *)host->address, host->length));
    std::string localuser = "5 " + interpreted("localuser", "root");
    std::vector<std::string> expected = {"252 ", localuser, "0 " + bytes4("10.3.3.3"),
                                         "0 " + bytes4("10.2.2.2")};
    EXPECT_EQ(seen, expected);
    // "local:" asked for the local host: a disable no longer turns it off.
    accessEnableLocalHost();
    accessDisableLocalHost();
    EXPECT_EQ(accessLocalHostEnabled, 1);
    // The next run reads the file again: gone, it asks for nothing.
    accessResetHosts("7");
    accessEnableLocalHost();
    accessDisableLocalHost();
    EXPECT_EQ(accessLocalHostEnabled, 0);
}

// Each entry of the list is padded to a multiple of 4 with zeros, so that
// the next one starts where a client reads it.
TEST_F(Access, ListedEntriesArePaddedToFourBytes)
{
    // 14, 13 and 4 bytes: padded by 2, 3 and none.
    const std::string user = interpreted("localuser", "root");
    const std::string group = interpreted("localgroup", "#0");
    const std::string host = bytes4("10.1.2.3");
    add(accessFamilyInterpreted, user);
    add(accessFamilyInternet, host);
    add(accessFamilyInterpreted, group);
    uint8_t *data = NULL;
    uint32_t count = 0, length = 0;
    int enabled = 0;
    ASSERT_EQ(accessGetHosts(&data, &count, &length, &enabled), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(length, (4u + 16) + (4 + 16) + (4 + 4));
    std::vector<std::string> seen;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count && at + 4 <= length; i++) {
        uint16_t size = uint16_t(data[at + 2] | data[at + 3] << 8);
        ASSERT_LE(at + 4 + size, length);
        seen.push_back(std::to_string(data[at]) + " " +
                       std::string((const char *)data + at + 4, size));
        for (uint32_t pad = at + 4 + size; pad < at + 4 + ((size + 3u) & ~3u); pad++)
            EXPECT_EQ(data[pad], 0) << "padding at " << pad;
        at += 4 + ((size + 3u) & ~3u);
    }
    EXPECT_EQ(at, length);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0 " + host, "5 " + group, "5 " + user}));
    free(data);
}

TEST_F(Access, SelfListAndLocalHost)
{
    // The local-host entry joins the self list once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    accessDefineSelf(fd);
    accessDefineSelf(fd);
    close(fd);
    int localHostEntries = 0, loopback = 0;
    for (AccessHost *self = accessSelfHosts; self; self = self->next) {
        localHostEntries += self->family == accessFamilyLocalHost;
        loopback += self->family == 0 && memcmp(self->address, "\x7f\0\0\x01", 4) == 0;
    }
    EXPECT_EQ(localHostEntries, 1);
    EXPECT_EQ(loopback, 1);

    // Enabling adds the self list; disabling takes back what was not
    // requested on its own.
    FakeClient tcp;
    tcp.fromInternet("127.0.0.1");
    sockaddr_in peer = inet("127.0.0.1");
    EXPECT_EQ(accessInvalidHost((const sockaddr *)&peer, sizeof peer, &tcp.client), 1);
    accessEnableLocalHost();
    EXPECT_EQ(accessInvalidHost((const sockaddr *)&peer, sizeof peer, &tcp.client), 0);
    EXPECT_EQ(accessLocalClient(&tcp.client), 1);
    accessDisableLocalHost();
    EXPECT_EQ(accessInvalidHost((const sockaddr *)&peer, sizeof peer, &tcp.client), 1);
    add(accessFamilyInternet, bytes4("127.0.0.1"));
    accessEnableLocalHost();
    accessDisableLocalHost();
    EXPECT_EQ(accessInvalidHost((const sockaddr *)&peer, sizeof peer, &tcp.client), 0)
        << "requested explicitly, it stays";
}

} // namespace
