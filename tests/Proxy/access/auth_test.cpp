// Tests of Proxy/auth: XDM-AUTHORIZATION-1 tokens (time window, replays,
// addresses, lengths), the key text of XDM-AUTHENTICATION-1, the reload rules
// of the server authorization file, the refusal texts and SUN-DES-1 with a
// fake verifier.
#include <gtest/gtest.h>
#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/access/xdmcp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

extern "C" {
#define HASXDMAUTH 1
#include <X11/Xauth.h>
#include <X11/Xdmcp.h>
#include <rpc/rpc.h>
}

namespace {

int64_t fakeNow = 100000;
int64_t fakeClock()
{
    return fakeNow;
}

typedef std::vector<uint8_t> Bytes;

const char xdmName[] = "XDM-AUTHORIZATION-1";
const char mitName[] = "MIT-MAGIC-COOKIE-1";

// rho followed by a DES key whose first byte is 0.
Bytes rhoAndKey(uint8_t seed)
{
    Bytes bytes(16);
    for (int i = 0; i < 16; i++)
        bytes[i] = uint8_t(seed * 16 + i + 1);
    bytes[8] = 0;
    return bytes;
}

// A token as a client library makes it: rho, 4 address bytes, 2 port bytes,
// the time (big-endian), 6 zero bytes, wrapped with the key.
Bytes token(const Bytes &rhoKey, uint32_t time, const uint8_t address[4] = nullptr,
            size_t length = 24, uint8_t tail = 0)
{
    Bytes plain(length < 24 ? 24 : length, 0);
    memcpy(plain.data(), rhoKey.data(), 8);
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(plain.data() + 8, address ? address : loopback, 4);
    plain[12] = 0x12;
    plain[13] = 0x34;
    for (int i = 0; i < 4; i++)
        plain[14 + i] = uint8_t(time >> (24 - 8 * i));
    plain[18] = tail;
    Bytes wrapped(length);
    XdmcpWrap(plain.data(), (unsigned char *)rhoKey.data() + 8, wrapped.data(), int(length));
    return wrapped;
}

struct Check {
    uint32_t id;
    std::string reason; // "" when none was set
};

Check check(const char *name, const Bytes &data, ProxyClient *client = nullptr)
{
    const char *reason = nullptr;
    uint32_t id = authCheck(uint16_t(strlen(name)), name, uint16_t(data.size()), data.data(),
                            client, &reason);
    return Check{id, reason ? reason : ""};
}

int addXdm(const Bytes &rhoKey)
{
    return authAdd(19, xdmName, 16, rhoKey.data());
}

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        authSetFile(nullptr);
        authReset();
        authForgetHistory();
        authSetClock(fakeClock);
        fakeNow = 100000;
        accessFreeHosts();
    }
    void TearDown() override
    {
        authSetFile(nullptr);
        authReset();
        authForgetHistory();
        authSetClock(nullptr);
        authSetRpcVerifier(nullptr);
        accessFreeHosts();
    }
};

TEST_F(AuthTest, RefusalTextsOfTheSetup)
{
    EXPECT_EQ(check("", Bytes()).reason, "No protocol specified\n");
    EXPECT_EQ(check("MIT-MAGIC-COOKIE-2", Bytes()).reason, "Protocol not supported by server\n");
    Bytes cookie(16, 0xAB);
    ASSERT_EQ(authAdd(18, mitName, 16, cookie.data()), 1);
    Check good = check(mitName, cookie);
    EXPECT_NE(good.id, authIdRefused);
    Bytes other(16, 0xAC);
    Check bad = check(mitName, other);
    EXPECT_EQ(bad.id, authIdRefused);
    EXPECT_EQ(bad.reason, "Invalid MIT-MAGIC-COOKIE-1 key");
    // A cookie of 65535 bytes is compared as a whole.
    Bytes big(65535, 7);
    ASSERT_EQ(authAdd(18, mitName, 65535, big.data()), 1);
    EXPECT_NE(check(mitName, big).id, authIdRefused);
    big[65534] = 8;
    EXPECT_EQ(check(mitName, big).id, authIdRefused);
}

TEST_F(AuthTest, XdmTokenTimeWindowFromTheLearnedOffset)
{
    Bytes key = rhoAndKey(1);
    ASSERT_EQ(addXdm(key), 1);
    // The first token sets the offset: its time is far from this clock.
    const uint32_t base = 5000000;
    EXPECT_NE(check(xdmName, token(key, base)).id, authIdRefused);
    struct {
        int64_t delta;
        bool accepted;
    } cases[] = {{1200, true}, {-1200, true}, {1201, false}, {-1201, false}};
    for (auto &c : cases) {
        Check result = check(xdmName, token(key, uint32_t(base + c.delta)));
        EXPECT_EQ(result.id != authIdRefused, c.accepted) << c.delta;
        if (!c.accepted) {
            EXPECT_EQ(result.reason, "Excessive XDM-AUTHORIZATION-1 time offset") << c.delta;
        }
    }
}

TEST_F(AuthTest, XdmTokenReplayInsideTheWindowAndAfterIt)
{
    Bytes key = rhoAndKey(2);
    ASSERT_EQ(addXdm(key), 1);
    Bytes first = token(key, 7000000);
    EXPECT_NE(check(xdmName, first).id, authIdRefused);
    EXPECT_EQ(check(xdmName, first).reason, "XDM authorization key matches an existing client!");
    // 1501 s later a fresh token drops the old stamp; back at the old time
    // the first token is no replay any more.
    fakeNow += 1501;
    EXPECT_NE(check(xdmName, token(key, 7000000 + 1501)).id, authIdRefused);
    fakeNow -= 1501;
    EXPECT_NE(check(xdmName, first).id, authIdRefused);
    // Inside 1500 s the stamp stays.
    fakeNow += 1400;
    EXPECT_NE(check(xdmName, token(key, 7000000 + 1400)).id, authIdRefused);
    fakeNow -= 1400;
    EXPECT_EQ(check(xdmName, first).reason, "XDM authorization key matches an existing client!");
}

TEST_F(AuthTest, XdmTokenLengthsRhoAndZeroTail)
{
    Bytes key = rhoAndKey(3);
    ASSERT_EQ(addXdm(key), 1);
    Check twelve = check(xdmName, Bytes(12, 1));
    EXPECT_EQ(twelve.id, authIdRefused);
    EXPECT_EQ(twelve.reason, ""); // no reason: the default text follows
    EXPECT_EQ(check(xdmName, token(key, 1, nullptr, 16)).reason,
              "Bad XDM authorization key length");
    EXPECT_EQ(check(xdmName, token(key, 1, nullptr, 24, 0x55)).reason,
              "Invalid XDM-AUTHORIZATION-1 key (failed NULL check)");
    Bytes otherRho = key;
    otherRho[0] ^= 1;
    EXPECT_EQ(check(xdmName, token(otherRho, 1)).reason,
              "Invalid XDM-AUTHORIZATION-1 key (failed key comparison)");
    // A key whose first byte is not 0 is not added.
    Bytes badKey = rhoAndKey(4);
    badKey[8] = 1;
    EXPECT_EQ(addXdm(badKey), 0);
}

TEST_F(AuthTest, XdmTokenOfAnInternetPeerWithAnotherAddress)
{
    Bytes key = rhoAndKey(5);
    ASSERT_EQ(addXdm(key), 1);
    ConnTransport transport = {};
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &peer.sin_addr);
    memcpy(&transport.peer, &peer, sizeof peer);
    transport.peerLength = sizeof peer;
    ProxyClient client = {};
    client.transport = &transport;
    const uint8_t same[4] = {10, 1, 2, 3}, other[4] = {10, 1, 2, 4};
    EXPECT_EQ(check(xdmName, token(key, 9000, other), &client).reason,
              "Invalid XDM-AUTHORIZATION-1 key (failed address comparison)");
    EXPECT_NE(check(xdmName, token(key, 9000, same), &client).id, authIdRefused);
}

TEST_F(AuthTest, KeyRemovedFromTheMiddleLeavesTheOthers)
{
    Bytes keys[3] = {rhoAndKey(6), rhoAndKey(7), rhoAndKey(8)};
    uint32_t ids[3];
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(addXdm(keys[i]), 1);
        ids[i] = authToId(19, xdmName, 24, token(keys[i], 100).data());
        ASSERT_NE(ids[i], authIdRefused);
    }
    EXPECT_EQ(authRemove(19, xdmName, 16, keys[1].data()), 1);
    EXPECT_EQ(authRemove(19, xdmName, 16, keys[1].data()), 0);
    EXPECT_EQ(check(xdmName, token(keys[0], 101)).id, ids[0]);
    EXPECT_EQ(check(xdmName, token(keys[2], 102)).id, ids[2]);
    EXPECT_EQ(check(xdmName, token(keys[1], 103)).id, authIdRefused);
    // The protocol's own copy of an id: rho then key.
    uint16_t nameLength = 0, dataLength = 0;
    const char *name = nullptr;
    const uint8_t *data = nullptr;
    ASSERT_EQ(authFromId(ids[2], &nameLength, &name, &dataLength, &data), 1);
    EXPECT_EQ(std::string(name, nameLength), xdmName);
    EXPECT_EQ(Bytes(data, data + dataLength), keys[2]);
}

TEST_F(AuthTest, XdmcpKeyTexts)
{
    struct {
        const char *text;
        Bytes key;
    } cases[] = {
        {"0x0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"0X0123456789ABCDEF99", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"abc", {0, 'a', 'b', 'c', 0, 0, 0, 0}},
        {"0x0102zz0405", {0x01, 0x02, 0, 0, 0, 0, 0, 0}},
        {"longer than seven", {0, 'l', 'o', 'n', 'g', 'e', 'r', ' '}},
    };
    for (auto &c : cases) {
        authXdmcpInit(c.text, strlen(c.text));
        EXPECT_EQ(Bytes(authXdmcpPrivateKey(), authXdmcpPrivateKey() + 8), c.key) << c.text;
    }
    xdmcpForget();
}

// ---- The server authorization file ----

class AuthFileTest : public AuthTest {
protected:
    std::string path = "/tmp/ort-auth-test-" + std::to_string(getpid());
    void SetUp() override
    {
        AuthTest::SetUp();
        authSetFile(path.c_str());
    }
    void TearDown() override
    {
        unlink(path.c_str());
        AuthTest::TearDown();
    }
    void write(const std::vector<std::pair<std::string, Bytes>> &entries, time_t mtime)
    {
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_TRUE(file);
        for (auto &entry : entries) {
            Xauth auth = {};
            auth.family = 256;
            auth.address = (char *)"host";
            auth.address_length = 4;
            auth.number = (char *)"5";
            auth.number_length = 1;
            auth.name = (char *)entry.first.data();
            auth.name_length = uint16_t(entry.first.size());
            auth.data = (char *)entry.second.data();
            auth.data_length = uint16_t(entry.second.size());
            XauWriteAuth(file, &auth);
        }
        fclose(file);
        timeval times[2] = {{mtime, 0}, {mtime, 0}};
        utimes(path.c_str(), times);
    }
};

TEST_F(AuthFileTest, NewerFileAddsAndKeepsTheOldCookie)
{
    Bytes first(16, 1), second(16, 2);
    write({{mitName, first}}, 1000000);
    EXPECT_NE(check(mitName, first).id, authIdRefused);
    EXPECT_EQ(accessLocalHostEnabled, 0);
    write({{mitName, second}}, 1000000); // same mtime: not read again
    EXPECT_EQ(check(mitName, second).id, authIdRefused);
    write({{mitName, second}}, 1000010);
    EXPECT_NE(check(mitName, second).id, authIdRefused);
    EXPECT_NE(check(mitName, first).id, authIdRefused);
    // Gone after a load: the cookies in memory stay, the local host stays off.
    unlink(path.c_str());
    EXPECT_NE(check(mitName, first).id, authIdRefused);
    EXPECT_EQ(accessLocalHostEnabled, 0);
    // Back with another cookie: read again although its mtime is older.
    Bytes third(16, 3);
    write({{mitName, third}}, 5);
    EXPECT_NE(check(mitName, third).id, authIdRefused);
}

TEST_F(AuthFileTest, FileWithoutUsableEntriesOrMissingEnablesTheLocalHost)
{
    check(mitName, Bytes(16, 9)); // missing before any load
    EXPECT_EQ(accessLocalHostEnabled, 1);
    accessDisableLocalHost();
    Bytes badXdm = rhoAndKey(9);
    badXdm[8] = 1;
    write({{"UNKNOWN-PROTOCOL", Bytes(16, 1)}}, 2000000);
    check(mitName, Bytes(16, 9));
    EXPECT_EQ(accessLocalHostEnabled, 1);
    // An XDM entry whose key byte 0 is not 0 counts but is not added.
    Bytes goodXdm = rhoAndKey(10);
    write({{xdmName, badXdm}, {xdmName, goodXdm}}, 2000010);
    EXPECT_EQ(check(xdmName, token(badXdm, 50)).id, authIdRefused);
    EXPECT_NE(check(xdmName, token(goodXdm, 51)).id, authIdRefused);
    EXPECT_EQ(accessLocalHostEnabled, 0);
    // A reset drops the entries and reads the file again.
    authReset();
    EXPECT_NE(check(xdmName, token(goodXdm, 52)).id, authIdRefused);
}

// ---- SUN-DES-1 ----

std::string fakePrincipal;
int fakeWhy = 0;
int fakeVerifier(opaque_auth *, opaque_auth *, const char **netname)
{
    if (fakeWhy == 0)
        *netname = fakePrincipal.c_str();
    return fakeWhy;
}

Bytes rpcData(int flavor)
{
    Bytes bytes(200);
    XDR xdr;
    xdrmem_create(&xdr, (char *)bytes.data(), bytes.size(), XDR_ENCODE);
    char body[8] = "abcdefg";
    opaque_auth credential = {(enum_t)flavor, body, 8}, verifier = {(enum_t)flavor, body, 8};
    xdr_opaque_auth(&xdr, &credential);
    xdr_opaque_auth(&xdr, &verifier);
    bytes.resize(xdr_getpos(&xdr));
    XDR_DESTROY(&xdr);
    return bytes;
}

TEST_F(AuthTest, SunDesThroughTheFakeVerifier)
{
    const char *name = "SUN-DES-1";
    EXPECT_EQ(check(name, rpcData(3)).reason, "Secure RPC authorization not initialized");
    authSetRpcVerifier(fakeVerifier);
    uint32_t errorValue = 0;
    const char netname[] = "unix.0@test";
    ASSERT_EQ(accessAddHost(nullptr, accessFamilyNetname, 11, (const uint8_t *)netname,
                            &errorValue),
              0);
    ASSERT_TRUE(authRpcStarted());
    fakeWhy = 0;
    fakePrincipal = netname;
    EXPECT_NE(check(name, rpcData(3)).id, authIdRefused);
    fakePrincipal = std::string(255, 'p');
    EXPECT_EQ(check(name, rpcData(3)).reason,
              "Principal \"" + fakePrincipal + "\" is not authorized to connect");
    fakeWhy = 2;
    EXPECT_EQ(check(name, rpcData(3)).reason, "Unable to authenticate secure RPC client (why=2)");
    fakeWhy = 0;
    EXPECT_EQ(check(name, rpcData(1)).reason, "Unable to authenticate secure RPC client (why=5)");
    EXPECT_EQ(check(name, Bytes(3, 0)).reason, "Unable to authenticate secure RPC client (why=7)");
    authReset();
    EXPECT_EQ(check(name, rpcData(3)).reason, "Secure RPC authorization not initialized");
}

// The system's secure RPC verifies a DES credential itself: one it cannot
// verify is refused with the RPC's code, and the check survives the call.
TEST_F(AuthTest, SunDesThroughTheSystemVerifier)
{
    uint32_t errorValue = 0;
    const char netname[] = "unix.0@test";
    ASSERT_EQ(accessAddHost(nullptr, accessFamilyNetname, 11, (const uint8_t *)netname,
                            &errorValue),
              0);
    Check result = check("SUN-DES-1", rpcData(3));
    EXPECT_EQ(result.id, authIdRefused);
    EXPECT_EQ(result.reason.rfind("Unable to authenticate secure RPC client (why=", 0), 0u)
        << result.reason;
}

// Without a file a client is admitted by the host list, on which the local
// host is enabled at the first check after start and after every reset.
ProxyClient clientFrom(ConnTransport *transport, int family, const char *dotted)
{
    *transport = ConnTransport{};
    transport->family = family;
    if (family == AF_UNIX) {
        transport->peer.ss_family = AF_UNIX;
        transport->peerLength = sizeof(sa_family_t);
    } else {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, dotted, &address.sin_addr);
        memcpy(&transport->peer, &address, sizeof address);
        transport->peerLength = sizeof address;
    }
    ProxyClient client = {};
    client.transport = transport;
    return client;
}

TEST(Auth, LocalHostEnabledAtTheFirstCheckAfterAReset)
{
    accessHostFilePattern = "/nonexistent/X%s.hosts";
    ConnTransport local, remote;
    ProxyClient localClient = clientFrom(&local, AF_UNIX, NULL);
    ProxyClient remoteClient = clientFrom(&remote, AF_INET, "10.99.1.2");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        authReset();
        accessResetHosts("0");
        localClient.connectTime = remoteClient.connectTime = 5000;
        EXPECT_EQ(accessLocalHostEnabled, 0);
        EXPECT_EQ(authClientAuthorized(&localClient, "", 0, NULL, 0), nullptr);
        EXPECT_EQ(accessLocalHostEnabled, 1);
        // An authorized client's connection time is cleared, a refused one's kept.
        EXPECT_EQ(localClient.connectTime, 0);
        EXPECT_STREQ(authClientAuthorized(&remoteClient, "", 0, NULL, 0),
                     "No protocol specified\n");
        EXPECT_EQ(remoteClient.connectTime, 5000);
        // The protocol's reason goes to a client the host list refuses too.
        EXPECT_STREQ(authClientAuthorized(&remoteClient, "MIT-MAGIC-COOKIE-1", 18,
                                          (const uint8_t *)"0123456789abcdef", 16),
                     "Invalid MIT-MAGIC-COOKIE-1 key");
        EXPECT_STREQ(authClientAuthorized(&remoteClient, "SUN-DES-1", 9, NULL, 0),
                     "Secure RPC authorization not initialized");
    }
    accessHostFilePattern = "/etc/X%s.hosts";
    accessResetHosts("0");
    authReset();
}

} // namespace
