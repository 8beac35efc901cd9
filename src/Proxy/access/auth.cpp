// Proxy/access/auth.cpp - the authorization protocols, the server authorization
// file, XDM-AUTHENTICATION-1 for XDMCP and the host-list fallback.
#include "Proxy/access/auth.h"

#include "Proxy/access/access.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/xproxy.h"
#include "runtime/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

extern "C" {
#include <X11/Xauth.h>
#define HASXDMAUTH 1
#include <X11/Xdmcp.h>
#include <rpc/rpc.h>
#include <rpc/svc_auth.h>
#include <rpc/auth_des.h>
}

struct AuthProtocol {
    uint16_t nameLength;
    const char *name;
    int (*add)(uint16_t length, const uint8_t *data, uint32_t id);
    uint32_t (*check)(uint16_t length, const uint8_t *data, ProxyClient *client,
                      const char **reason);
    void (*reset)();
    uint32_t (*toId)(uint16_t length, const uint8_t *data);
    int (*fromId)(uint32_t id, uint16_t *length, const uint8_t **data);
    int (*remove)(uint16_t length, const uint8_t *data);
};

// ---- Module state ----

static const char *authFile = NULL;
static time_t lastModified = 0;
static bool reloadWanted = true;
static bool fileLoaded = false;

static int64_t systemSeconds()
{
    return (int64_t)time(NULL);
}
static int64_t (*authClock)() = systemSeconds;

void authSetClock(int64_t (*clock)())
{
    authClock = clock ? clock : systemSeconds;
}

static uint32_t newId()
{
    return ++serverXidCounter;
}

// ---- MIT-MAGIC-COOKIE-1 ----

struct MitCookie {
    MitCookie *next;
    uint16_t length;
    uint8_t *data;
    uint32_t id;
};

static MitCookie *mitCookies = NULL;  // newest first

static int mitAdd(uint16_t length, const uint8_t *data, uint32_t id)
{
    MitCookie *cookie = (MitCookie *)memAlloc(sizeof(MitCookie) + length);
    if (!cookie)
        return 0;
    cookie->data = (uint8_t *)(cookie + 1);
    memcpy(cookie->data, data, length);
    cookie->length = length;
    cookie->id = id;
    cookie->next = mitCookies;
    mitCookies = cookie;
    return 1;
}

static MitCookie **mitFind(uint16_t length, const uint8_t *data)
{
    for (MitCookie **link = &mitCookies; *link; link = &(*link)->next)
        if ((*link)->length == length && memcmp((*link)->data, data, length) == 0)
            return link;
    return NULL;
}

static uint32_t mitToId(uint16_t length, const uint8_t *data)
{
    MitCookie **link = mitFind(length, data);
    return link ? (*link)->id : authIdRefused;
}

static uint32_t mitCheck(uint16_t length, const uint8_t *data, ProxyClient *,
                         const char **reason)
{
    uint32_t id = mitToId(length, data);
    if (id == authIdRefused)
        *reason = "Invalid MIT-MAGIC-COOKIE-1 key";
    return id;
}

static int mitFromId(uint32_t id, uint16_t *length, const uint8_t **data)
{
    for (MitCookie *cookie = mitCookies; cookie; cookie = cookie->next)
        if (cookie->id == id) {
            *length = cookie->length;
            *data = cookie->data;
            return 1;
        }
    return 0;
}

static int mitRemove(uint16_t length, const uint8_t *data)
{
    MitCookie **link = mitFind(length, data);
    if (!link)
        return 0;
    MitCookie *cookie = *link;
    *link = cookie->next;
    free(cookie);
    return 1;
}

static void mitReset()
{
    while (MitCookie *cookie = mitCookies) {
        mitCookies = cookie->next;
        free(cookie);
    }
}

// ---- XDM-AUTHORIZATION-1 ----

struct XdmKey {
    XdmKey *next;
    uint8_t rhoAndKey[16];  // rho, then the DES key (its first byte 0)
    uint32_t id;
};

struct XdmClientStamp {
    XdmClientStamp *next;
    uint8_t rho[8];
    uint8_t client[6];
    uint32_t time;
};

static XdmKey *xdmKeys = NULL;              // newest first
static XdmClientStamp *xdmStamps = NULL;    // newest first
static int64_t clockOffset = 0;
static bool clockKnown = false;

// XDM-AUTHENTICATION-1: the private key, the rho sent in the Request, and
// whether an add comes from an XDMCP Accept.
static uint8_t xdmcpKey[8];
static uint8_t xdmcpRho[8];
static bool addFromXdmcp = false;

constexpr int64_t xdmTimeWindow = 1200;
constexpr int64_t xdmReplayWindow = 1500;

// Splits the add or remove data into rho and key; false for other lengths.
static bool xdmSplit(uint16_t length, const uint8_t *data, uint8_t rhoAndKey[16])
{
    if (length == 8) {
        memcpy(rhoAndKey, xdmcpRho, 8);
        memcpy(rhoAndKey + 8, data, 8);
    } else if (length == 16 && addFromXdmcp) {
        memcpy(rhoAndKey, xdmcpRho, 8);
        memcpy(rhoAndKey + 8, data, 8);
        rhoAndKey[8] = 0;
    } else if (length == 16) {
        memcpy(rhoAndKey, data, 16);
    } else {
        return false;
    }
    return true;
}

static int xdmAdd(uint16_t length, const uint8_t *data, uint32_t id)
{
    uint8_t rhoAndKey[16];
    if (!xdmSplit(length, data, rhoAndKey) || rhoAndKey[8] != 0)
        return 0;
    XdmKey *key = (XdmKey *)memAlloc(sizeof(XdmKey));
    if (!key)
        return 0;
    memcpy(key->rhoAndKey, rhoAndKey, 16);
    key->id = id;
    key->next = xdmKeys;
    xdmKeys = key;
    return 1;
}

static void dropOldStamps(int64_t now)
{
    for (XdmClientStamp **link = &xdmStamps; *link;) {
        XdmClientStamp *stamp = *link;
        int64_t age = (int64_t)stamp->time - now;
        if (age > xdmReplayWindow || age < -xdmReplayWindow) {
            *link = stamp->next;
            free(stamp);
        } else {
            link = &stamp->next;
        }
    }
}

static bool isReplay(const XdmClientStamp *fresh)
{
    for (XdmClientStamp *stamp = xdmStamps; stamp; stamp = stamp->next)
        if (memcmp(stamp->rho, fresh->rho, 8) == 0 && memcmp(stamp->client, fresh->client, 6) == 0 &&
            stamp->time == fresh->time)
            return true;
    return false;
}

// False when the client's Internet peer address differs from the token's.
static bool xdmAddressMatches(ProxyClient *client, const uint8_t tokenClient[6])
{
    if (!client || !client->transport)
        return true;
    socklen_t length = client->transport->peerLength;
    const uint8_t *bytes = NULL;
    int family = accessAddressFamily((const sockaddr *)&client->transport->peer, &length, &bytes);
    return family != accessFamilyInternet || memcmp(bytes, tokenClient, 4) == 0;
}

static const char *xdmValidateText(const uint8_t *plain, uint16_t length, const uint8_t *rho,
                                   ProxyClient *client, XdmClientStamp *stamp)
{
    if (length != 24)
        return "Bad XDM authorization key length";
    memcpy(stamp->rho, plain, 8);
    memcpy(stamp->client, plain + 8, 6);
    stamp->time = (uint32_t)plain[14] << 24 | (uint32_t)plain[15] << 16 |
                  (uint32_t)plain[16] << 8 | plain[17];
    if (memcmp(stamp->rho, rho, 8) != 0)
        return "Invalid XDM-AUTHORIZATION-1 key (failed key comparison)";
    for (int i = 18; i < 24; i++)
        if (plain[i] != 0)
            return "Invalid XDM-AUTHORIZATION-1 key (failed NULL check)";
    if (client && !xdmAddressMatches(client, stamp->client))
        return "Invalid XDM-AUTHORIZATION-1 key (failed address comparison)";
    int64_t now = authClock();
    if (!clockKnown) {
        clockOffset = (int64_t)stamp->time - now;
        clockKnown = true;
    }
    now += clockOffset;
    dropOldStamps(now);
    int64_t skew = (int64_t)stamp->time - now;
    if (skew > xdmTimeWindow || skew < -xdmTimeWindow)
        return "Excessive XDM-AUTHORIZATION-1 time offset";
    if (isReplay(stamp))
        return "XDM authorization key matches an existing client!";
    return NULL;
}

// A new stamp of a valid token, or NULL with *reason set when one was given.
static XdmClientStamp *xdmValidate(const uint8_t *plain, uint16_t length, const uint8_t *rho,
                                   ProxyClient *client, const char **reason)
{
    XdmClientStamp *stamp = (XdmClientStamp *)memAlloc(sizeof(XdmClientStamp));
    if (!stamp)
        return NULL;
    if (const char *text = xdmValidateText(plain, length, rho, client, stamp)) {
        free(stamp);
        if (reason)
            *reason = text;
        return NULL;
    }
    return stamp;
}

// The first key that unwraps the token into a valid one; *stamp gets its
// stamp. NULL when none does (*reason: the last validation's text).
static XdmKey *xdmMatch(uint16_t length, const uint8_t *token, ProxyClient *client,
                        const char **reason, XdmClientStamp **stamp)
{
    if (length % 8 != 0)
        return NULL;
    uint8_t *plain = (uint8_t *)memAlloc(length ? length : 1);
    if (!plain)
        return NULL;
    XdmKey *found = NULL;
    for (XdmKey *key = xdmKeys; key && !found; key = key->next) {
        XdmcpUnwrap((unsigned char *)token, key->rhoAndKey + 8, plain, length);
        if ((*stamp = xdmValidate(plain, length, key->rhoAndKey, client, reason)))
            found = key;
    }
    free(plain);
    return found;
}

static uint32_t xdmCheck(uint16_t length, const uint8_t *token, ProxyClient *client,
                         const char **reason)
{
    XdmClientStamp *stamp = NULL;
    XdmKey *key = xdmMatch(length, token, client, reason, &stamp);
    if (!key)
        return authIdRefused;
    stamp->next = xdmStamps;
    xdmStamps = stamp;
    return key->id;
}

static uint32_t xdmToId(uint16_t length, const uint8_t *token)
{
    XdmClientStamp *stamp = NULL;
    XdmKey *key = xdmMatch(length, token, NULL, NULL, &stamp);
    if (!key)
        return authIdRefused;
    free(stamp);
    return key->id;
}

static int xdmFromId(uint32_t id, uint16_t *length, const uint8_t **data)
{
    for (XdmKey *key = xdmKeys; key; key = key->next)
        if (key->id == id) {
            *length = 16;
            *data = key->rhoAndKey;
            return 1;
        }
    return 0;
}

static int xdmRemove(uint16_t length, const uint8_t *data)
{
    uint8_t rhoAndKey[16];
    if (length != 8 && length != 16)
        return 0;
    bool fromXdmcp = addFromXdmcp;
    addFromXdmcp = false;  // a 16-byte remove always carries its own rho
    xdmSplit(length, data, rhoAndKey);
    addFromXdmcp = fromXdmcp;
    for (XdmKey **link = &xdmKeys; *link; link = &(*link)->next)
        if (memcmp((*link)->rhoAndKey, rhoAndKey, 16) == 0) {
            XdmKey *key = *link;
            *link = key->next;
            free(key);
            return 1;
        }
    return 0;
}

static void xdmReset()
{
    while (XdmKey *key = xdmKeys) {
        xdmKeys = key->next;
        free(key);
    }
    while (XdmClientStamp *stamp = xdmStamps) {
        xdmStamps = stamp->next;
        free(stamp);
    }
}

// ---- SUN-DES-1 ----

static uint32_t rpcId = authIdRefused;
static char rpcReason[320];  // the longest principal (255 bytes) fits

static int systemRpcVerifier(opaque_auth *credential, opaque_auth *verifier,
                             const char **netname)
{
    svc_req request;
    rpc_msg message;
    char cooked[MAX_AUTH_BYTES];
    memset(&request, 0, sizeof request);
    memset(&message, 0, sizeof message);
    // No RPC transport carries this request, but the library notes the
    // reply's verifier and the service's authentication in the request's
    // transport and the transport's private extension (a flags word and two
    // pointers): zeroed stand-ins, else it writes through NULL.
    alignas(void *) uint8_t transportPrivate[64] = {};
    SVCXPRT transport;
    memset(&transport, 0, sizeof transport);
    transport.xp_p3 = transportPrivate;
    request.rq_xprt = &transport;
    message.rm_call.cb_cred = *credential;
    message.rm_call.cb_verf = *verifier;
    request.rq_clntcred = cooked;
    int why = (int)_authenticate(&request, &message);
    if (why == AUTH_OK && request.rq_clntcred)
        *netname = ((authdes_cred *)request.rq_clntcred)->adc_fullname.name;
    return why;
}

static AuthRpcVerifier *rpcVerifier = systemRpcVerifier;

void authSetRpcVerifier(AuthRpcVerifier *verifier)
{
    rpcVerifier = verifier ? verifier : systemRpcVerifier;
}

// A principal is admitted by a network-name entry of the host list.
static int authRpcNetNameMatch(const uint8_t *address, int length, void *closure)
{
    const char *name = (const char *)closure;
    return size_t(length) == strlen(name) && memcmp(address, name, size_t(length)) == 0;
}

// The verified network name, or NULL with the failure code in *why.
static const char *rpcNetname(uint16_t length, const uint8_t *data, int *why)
{
    uint8_t *copy = (uint8_t *)memDup(data, length ? length : 1);
    if (!copy)
        return NULL;
    XDR xdr;
    opaque_auth credential{}, verifier{};
    char credentialBody[MAX_AUTH_BYTES], verifierBody[MAX_AUTH_BYTES];
    credential.oa_base = credentialBody;
    verifier.oa_base = verifierBody;
    xdrmem_create(&xdr, (char *)copy, length, XDR_DECODE);
    const char *name = NULL;
    if (!xdr_opaque_auth(&xdr, &credential) || !xdr_opaque_auth(&xdr, &verifier))
        *why = AUTH_FAILED;
    else if (credential.oa_flavor != AUTH_DES)
        *why = AUTH_TOOWEAK;
    else
        *why = rpcVerifier(&credential, &verifier, &name);
    XDR_DESTROY(&xdr);
    free(copy);
    return *why == AUTH_OK ? name : NULL;
}

static uint32_t rpcCheck(uint16_t length, const uint8_t *data, ProxyClient *, const char **reason)
{
    if (rpcId == authIdRefused) {
        *reason = "Secure RPC authorization not initialized";
        return authIdRefused;
    }
    int why = AUTH_FAILED;
    const char *name = rpcNetname(length, data, &why);
    if (!name) {
        snprintf(rpcReason, sizeof rpcReason, "Unable to authenticate secure RPC client (why=%d)",
                 why);
        *reason = rpcReason;
        return authIdRefused;
    }
    if (accessForEachHostInFamily(accessFamilyNetname, authRpcNetNameMatch, (void *)name))
        return rpcId;
    snprintf(rpcReason, sizeof rpcReason, "Principal \"%s\" is not authorized to connect", name);
    *reason = rpcReason;
    return authIdRefused;
}

static int rpcAdd(uint16_t length, const uint8_t *data, uint32_t id)
{
    if (length > 0) {
        uint32_t errorValue = 0;
        accessAddHost(NULL, accessFamilyNetname, length, data, &errorValue);
    }
    rpcId = id;
    return 1;
}

static void rpcReset()
{
    rpcId = authIdRefused;
}

static uint32_t rpcToId(uint16_t, const uint8_t *)
{
    return rpcId;
}

static int rpcFromId(uint32_t, uint16_t *, const uint8_t **)
{
    return 0;
}

static int rpcRemove(uint16_t, const uint8_t *)
{
    return 0;
}

void authRpcInit()
{
    if (rpcId == authIdRefused)
        authAdd(9, "SUN-DES-1", 0, NULL);
}

bool authRpcStarted()
{
    return rpcId != authIdRefused;
}

// ---- The table ----

static const AuthProtocol authProtocols[] = {
    {18, "MIT-MAGIC-COOKIE-1", mitAdd, mitCheck, mitReset, mitToId, mitFromId, mitRemove},
    {19, "XDM-AUTHORIZATION-1", xdmAdd, xdmCheck, xdmReset, xdmToId, xdmFromId, xdmRemove},
    {9, "SUN-DES-1", rpcAdd, rpcCheck, rpcReset, rpcToId, rpcFromId, rpcRemove},
};

static const AuthProtocol *findProtocol(uint16_t nameLength, const char *name)
{
    for (const AuthProtocol &protocol : authProtocols)
        if (protocol.nameLength == nameLength && memcmp(protocol.name, name, nameLength) == 0)
            return &protocol;
    return NULL;
}

int authAdd(uint16_t nameLength, const char *name, uint16_t dataLength, const uint8_t *data)
{
    const AuthProtocol *protocol = findProtocol(nameLength, name);
    return protocol ? protocol->add(dataLength, data, newId()) : 0;
}

int authRemove(uint16_t nameLength, const char *name, uint16_t dataLength, const uint8_t *data)
{
    const AuthProtocol *protocol = findProtocol(nameLength, name);
    return protocol ? protocol->remove(dataLength, data) : 0;
}

uint32_t authToId(uint16_t nameLength, const char *name, uint16_t dataLength,
                  const uint8_t *data)
{
    const AuthProtocol *protocol = findProtocol(nameLength, name);
    return protocol ? protocol->toId(dataLength, data) : authIdRefused;
}

int authFromId(uint32_t id, uint16_t *nameLength, const char **name, uint16_t *dataLength,
               const uint8_t **data)
{
    for (const AuthProtocol &protocol : authProtocols)
        if (protocol.fromId(id, dataLength, data)) {
            *nameLength = protocol.nameLength;
            *name = protocol.name;
            return 1;
        }
    return 0;
}

void authRegisterNames()
{
    for (const AuthProtocol &protocol : authProtocols)
        xdmcpAddAuthorizationName(protocol.name, protocol.nameLength);
}

// ---- The server authorization file ----

void authSetFile(const char *path)
{
    authFile = path;
}

static void noteFileChange()
{
    struct stat status;
    if (authFile && stat(authFile, &status) == 0) {
        if (status.st_mtime > lastModified) {
            lastModified = status.st_mtime;
            reloadWanted = true;
        }
    } else if (lastModified != 0) {
        lastModified = 0;
        reloadWanted = true;
    }
}

// Adds every entry of a known protocol; the number added.
static int addFileEntries(FILE *file)
{
    int count = 0;
    while (Xauth *entry = XauReadAuth(file)) {
        for (const AuthProtocol &protocol : authProtocols)
            if (protocol.nameLength == entry->name_length &&
                memcmp(protocol.name, entry->name, entry->name_length) == 0) {
                count++;
                protocol.add(entry->data_length, (const uint8_t *)entry->data, newId());
            }
        XauDisposeAuth(entry);
    }
    return count;
}

static void reloadFile()
{
    reloadWanted = false;
    if (!authFile) {
        accessEnableLocalHost();
        return;
    }
    FILE *file = fopen(authFile, "r");
    if (!file) {
        if (!fileLoaded)
            accessEnableLocalHost();
        return;
    }
    int count = addFileEntries(file);
    fclose(file);
    if (count > 0) {
        accessDisableLocalHost();
        fileLoaded = true;
    } else {
        accessEnableLocalHost();
    }
}

uint32_t authCheck(uint16_t nameLength, const char *name, uint16_t dataLength,
                   const uint8_t *data, ProxyClient *client, const char **reason)
{
    noteFileChange();
    if (reloadWanted)
        reloadFile();
    if (nameLength == 0) {
        *reason = "No protocol specified\n";
        return authIdRefused;
    }
    const AuthProtocol *protocol = findProtocol(nameLength, name);
    if (!protocol) {
        *reason = "Protocol not supported by server\n";
        return authIdRefused;
    }
    return protocol->check(dataLength, data, client, reason);
}

const char *authClientAuthorized(ProxyClient *client, const char *name, uint32_t nameLength,
                                 const uint8_t *data, uint32_t dataLength)
{
    const char *reason = NULL;
    uint32_t id = authCheck((uint16_t)nameLength, name, (uint16_t)dataLength, data, client,
                            &reason);
    if (id == authIdRefused) {
        const char *refusal = reason ? reason : "Client is not authorized to connect to Server";
        // A pseudo client (no transport) has no peer to refuse.
        ConnTransport *transport = client->transport;
        if (transport && accessInvalidHost((const sockaddr *)&transport->peer,
                                           transport->peerLength, client))
            return refusal;
        id = 0;
    }
    client->authProtocol = id;
    client->connectTime = 0;
    if (client->transport)
        xdmcpSessionOpened(client->transport->fd);
    return NULL;
}

void authReset()
{
    for (const AuthProtocol &protocol : authProtocols)
        protocol.reset();
    reloadWanted = true;
}

void authForgetHistory()
{
    clockKnown = false;
    clockOffset = 0;
    fileLoaded = false;
    lastModified = 0;
}

// ---- XDM-AUTHENTICATION-1 ----

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void decodeKeyText(const char *text, size_t length)
{
    memset(xdmcpKey, 0, sizeof xdmcpKey);
    if (length >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (length > 18)
            length = 18;
        for (size_t i = 2, byte = 0; i + 1 < length && byte < 8; i += 2, byte++) {
            int high = hexValue(text[i]), low = hexValue(text[i + 1]);
            if (high < 0 || low < 0)
                break;
            xdmcpKey[byte] = (uint8_t)(high << 4 | low);
        }
    } else {
        memcpy(xdmcpKey + 1, text, length < 7 ? length : 7);
    }
}

static int xdmcpValidator(const uint8_t *, uint8_t *data, uint16_t length, int opcode)
{
    XdmcpUnwrap(data, xdmcpKey, data, length);
    if (opcode != ACCEPT || length != 8)
        return 0;
    XdmcpDecrementKey((XdmAuthKeyPtr)data);
    return memcmp(data, xdmcpRho, 8) == 0;
}

static int xdmcpGenerator(const uint8_t *, uint8_t **data, uint16_t *length, int opcode)
{
    *data = NULL;
    *length = 0;
    if (opcode != REQUEST)
        return 1;
    *data = (uint8_t *)memAlloc(8);
    if (*data) {
        XdmcpWrap(xdmcpRho, xdmcpKey, *data, 8);
        *length = 8;
    }
    return 1;
}

static int xdmcpAddAuthorization(uint16_t nameLength, const char *name, uint16_t dataLength,
                                 uint8_t *data)
{
    XdmcpUnwrap(data, xdmcpKey, data, dataLength);
    addFromXdmcp = true;
    int added = authAdd(nameLength, name, dataLength, data);
    addFromXdmcp = false;
    return added;
}

void authXdmcpInit(const char *text, size_t length)
{
    decodeKeyText(text, length);
    XdmcpGenerateKey((XdmAuthKeyPtr)xdmcpRho);
    xdmcpAddAuthentication("XDM-AUTHENTICATION-1", 20, xdmcpRho, 8, xdmcpValidator,
                           xdmcpGenerator, xdmcpAddAuthorization);
}

const uint8_t *authXdmcpPrivateKey()
{
    return xdmcpKey;
}

const uint8_t *authXdmcpRho()
{
    return xdmcpRho;
}
