// Proxy/auth.cpp - the authorization protocols. No protocol holds an
// authorization yet (the proxy's display has no authorization file), so a
// client is admitted by the host list alone, and the local host is enabled
// as with a file that holds no usable entry.
#include "Proxy/auth.h"

#include "Proxy/access.h"
#include "Proxy/clientconnection.h"
#include "Proxy/xproxy.h"

// The (absent) file is read at the first check after start and after every
// reset.
static bool reloadWanted = true;
static bool rpcStarted = false;

// Serving a display whose authorization file is ignored would admit every
// client the file is meant to keep out: start-up ends instead.
void authSetFile(const char *)
{
    xproxyExit("Authorization files of the proxy's display are not built yet", 1);
}

void authReset()
{
    reloadWanted = true;
}

void authRpcInit()
{
    rpcStarted = true;
}

bool authRpcStarted()
{
    return rpcStarted;
}

// The protocol check: without a file no protocol holds an authorization, so
// only the reason differs.
static const char *checkProtocol(uint32_t nameLength)
{
    if (reloadWanted) {
        reloadWanted = false;
        accessEnableLocalHost();
    }
    return nameLength == 0 ? "No protocol specified\n" : NULL;
}

const char *authClientAuthorized(ProxyClient *client, const char *, uint32_t nameLength,
                                 const uint8_t *, uint32_t)
{
    const char *reason = checkProtocol(nameLength);
    const char *refusal = reason ? reason : "Client is not authorized to connect to Server";
    ConnTransport *transport = client->transport;
    if (transport && accessInvalidHost((const sockaddr *)&transport->peer,
                                       transport->peerLength, client))
        return refusal;
    return NULL;
}
