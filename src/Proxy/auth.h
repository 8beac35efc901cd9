// Proxy/auth.h - the authorization protocols with which X clients are
// admitted to the proxy's display. Main thread only.
#pragma once
#include <cstdint>

struct ProxyClient;

// Stores the path of the server authorization file (the caller keeps it).
void authSetFile(const char *path);
// Drops every authorization the protocols hold; the file is read again at
// the next check.
void authReset();
// NULL when the client may connect: an authorization it presents is
// accepted, or its peer is on the host list (access control). Otherwise the
// reason of the refusal.
const char *authClientAuthorized(ProxyClient *client, const char *name, uint32_t nameLength,
                                 const uint8_t *data, uint32_t dataLength);
// Starts SUN-DES-1 once: a network-name host was added.
void authRpcInit();
// SUN-DES-1 was started.
bool authRpcStarted();
