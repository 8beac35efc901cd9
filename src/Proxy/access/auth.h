// Proxy/access/auth.h - the authorization protocols with which X clients are
// admitted to the proxy's display: MIT-MAGIC-COOKIE-1 (a shared secret),
// XDM-AUTHORIZATION-1 (a DES-wrapped token with a time stamp and the
// client's address, checked against replays) and SUN-DES-1 (secure RPC
// credentials whose network name must be on the host list). Authorizations
// come from the server authorization file, read again whenever it changes,
// and from XDMCP, for which XDM-AUTHENTICATION-1 is offered here too. A
// client that presents none of them may still be admitted by the host list.
//
// Authorization ids come from serverXidCounter; authIdRefused (all bits)
// means not authorized, 0 a client admitted by the host list.
//
// Main thread only; the lists and the reason buffer have no locks.
#pragma once
#include <cstddef>
#include <cstdint>

struct ProxyClient;

constexpr uint32_t authIdRefused = 0xFFFFFFFFu;

// Stores the path of the server authorization file (the caller keeps it).
void authSetFile(const char *path);
// Drops every authorization the protocols hold; the file is read again at
// the next check. The XDM clock offset survives.
void authReset();
// NULL when the client may connect: an authorization it presents is
// accepted, or its peer is on the host list (access control). Otherwise the
// reason of the refusal (a static text).
const char *authClientAuthorized(ProxyClient *client, const char *name, uint32_t nameLength,
                                 const uint8_t *data, uint32_t dataLength);
// Reloads the file when due, then checks with the named protocol: the id, or
// authIdRefused with *reason set (left alone when a protocol gives none).
uint32_t authCheck(uint16_t nameLength, const char *name, uint16_t dataLength, const uint8_t *data,
                   ProxyClient *client, const char **reason);
// 1 when an authorization of the named protocol was added with a new id.
int authAdd(uint16_t nameLength, const char *name, uint16_t dataLength, const uint8_t *data);
int authRemove(uint16_t nameLength, const char *name, uint16_t dataLength, const uint8_t *data);
uint32_t authToId(uint16_t nameLength, const char *name, uint16_t dataLength, const uint8_t *data);
// The protocol name and the stored data of an id (not copies); 1 found.
int authFromId(uint32_t id, uint16_t *nameLength, const char **name, uint16_t *dataLength,
               const uint8_t **data);
// Registers the protocol names with the XDMCP client, in table order.
void authRegisterNames();
// Sets up XDM-AUTHENTICATION-1 with the key text ("0x" and hexadecimal
// pairs, or up to 7 bytes of text) and registers it with the XDMCP client.
void authXdmcpInit(const char *text, size_t length);
// Starts SUN-DES-1 once: a network-name host was added.
void authRpcInit();
// SUN-DES-1 was started.
bool authRpcStarted();

// SUN-DES-1's verification of a credential and verifier (both as XDR opaque
// authentications): 0 with *netname set (may stay NULL), or an RPC failure
// code. The built-in one asks the system's secure RPC; tests put in a fake.
struct opaque_auth;
typedef int AuthRpcVerifier(opaque_auth *credential, opaque_auth *verifier, const char **netname);
void authSetRpcVerifier(AuthRpcVerifier *verifier); // NULL: the built-in one

// ---- Test seams ----

// Seconds of the XDM token clock (time() by default); NULL restores it.
void authSetClock(int64_t (*clock)());
// XDM-AUTHENTICATION-1 state set by authXdmcpInit.
const uint8_t *authXdmcpPrivateKey();
const uint8_t *authXdmcpRho();
// Forgets the XDM clock offset and the loaded flag (a fresh process).
void authForgetHistory();
