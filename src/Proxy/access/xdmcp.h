// Proxy/access/xdmcp.h - the XDMCP client through which the proxy presents itself
// to a display manager (protocol version 1 over UDP): it queries a manager
// directly, by broadcast or indirectly, takes the first willing one,
// requests a session with its connection addresses and authorization names,
// asks to be managed and keeps the session alive. Datagrams of anyone but
// that manager are dropped. The session's end resets the proxy (or ends it
// with -once).
//
// All time-outs count on the event loop's clock (loopSetClock replaces it in
// tests). Main thread only; one client per process.
#pragma once
#include <cstdint>
#include <netinet/in.h>

enum XdmcpState {
    xdmcpQuery = 0,
    xdmcpBroadcast = 1,
    xdmcpIndirect = 2,
    xdmcpCollectQuery = 3,
    xdmcpCollectBroadcastQuery = 4,
    xdmcpCollectIndirectQuery = 5,
    xdmcpStartConnection = 6,
    xdmcpAwaitRequestResponse = 7,
    xdmcpAwaitManageResponse = 8,
    xdmcpManage = 9,
    xdmcpRunSession = 10,
    xdmcpOff = 11,
    xdmcpAwaitRestart = 12,
    xdmcpKeepAlive = 13,
    xdmcpAwaitAliveResponse = 14,
};

// An authentication scheme's operations. The validator decrypts the received
// data in place and answers non-zero when it is acceptable for the opcode;
// the generator fills the data to send (memAlloc'd, or NULL); the
// add-authorization installs the granted authorization (its data decrypted
// in place).
typedef int XdmcpValidator(const uint8_t *schemeData, uint8_t *data, uint16_t length, int opcode);
typedef int XdmcpGenerator(const uint8_t *schemeData, uint8_t **data, uint16_t *length, int opcode);
typedef int XdmcpAuthorizationAdder(uint16_t nameLength, const char *name, uint16_t dataLength,
                                    uint8_t *data);

// One option of "-query host", "-broadcast", "-indirect host", "-port n",
// "-once", "-class text", "-cookie text", "-displayID text" at vector[index]:
// the index of the next option; unchanged for anything else. A missing or
// unusable manager host ends the proxy (status 1).
int xdmcpParseOption(int count, const char *const *vector, int index);
// Starts the client with the options parsed; nothing more while it is off.
void xdmcpStart();
// Back to the initial state at a reset; nothing while the client is off.
void xdmcpRestart();
// The machine's addresses that a display manager may connect to, and the
// broadcast addresses of its interfaces (at most 10); learned when the
// listeners open.
void xdmcpAddConnection(int family, const uint8_t *address, int length);
void xdmcpAddBroadcastAddress(const sockaddr_in *address);
uint32_t xdmcpConnectionCount();
uint32_t xdmcpBroadcastCount();
void xdmcpSetDisplayId(const char *text, int length);
void xdmcpAddAuthentication(const char *name, int nameLength, const uint8_t *data, int dataLength,
                            XdmcpValidator *validator, XdmcpGenerator *generator,
                            XdmcpAuthorizationAdder *adder);
// Empties the authorization names; the protocols register theirs again.
void xdmcpClearAuthorizationNames();
void xdmcpAddAuthorizationName(const char *name, int length);
// A client connection opened (accepted or authorized) or closed.
void xdmcpSessionOpened(int fd);
void xdmcpSessionClosed(int fd);
// The loop clock's low 32 bits, in milliseconds.
uint32_t xdmcpNowMs();
// Does nothing; nothing calls it.
void xdmcpNoop();

// ---- Event-loop callbacks and test seams ----

int xdmcpOnDatagram(void *unused);
int xdmcpOnTimer(void *unused);
int xdmcpArmTimer(void *unused);
XdmcpState xdmcpCurrentState();
uint32_t xdmcpTimeoutMs(); // 0: no time-out
uint32_t xdmcpSessionId();
uint16_t xdmcpUdpPort();
// The UDP socket (-1 before the start).
int xdmcpSocket();
// Back to off with nothing registered, the socket and Orders closed.
void xdmcpForget();
