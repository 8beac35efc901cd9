// Tests of Proxy/auth: without an authorization file a client is admitted
// by the host list, on which the local host is enabled at the first check
// after start and after every reset.
#include <gtest/gtest.h>
#include "Proxy/access.h"
#include "Proxy/auth.h"
#include "Proxy/clientconnection.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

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
        EXPECT_EQ(accessLocalHostEnabled, 0);
        EXPECT_EQ(authClientAuthorized(&localClient, "", 0, NULL, 0), nullptr);
        EXPECT_EQ(accessLocalHostEnabled, 1);
        EXPECT_STREQ(authClientAuthorized(&remoteClient, "", 0, NULL, 0),
                     "No protocol specified\n");
        EXPECT_STREQ(authClientAuthorized(&remoteClient, "MIT-MAGIC-COOKIE-1", 18,
                                          (const uint8_t *)"0123456789abcdef", 16),
                     "Client is not authorized to connect to Server");
    }
    accessHostFilePattern = "/etc/X%s.hosts";
    accessResetHosts("0");
    authReset();
}

} // namespace
