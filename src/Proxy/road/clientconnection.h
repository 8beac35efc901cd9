// Proxy/road/clientconnection.h - the proxy's side of its X clients: the
// transport (listening and accepted sockets, connections to real displays),
// the listeners on the proxy's display number, and the ProxyClient record
// from accept to stop.
//
// Listening transports per display number: one per transport the X
// transport library offers (on this platform the abstract and the filesystem
// Unix socket "/tmp/.X11-unix/X<n>", TCP port 6000 + n over IPv6 and IPv4).
// Connections to real displays are plain sockets. Every connection is
// non-blocking.
//
// Ownership: clientList owns the ProxyClients; a client owns its transport,
// buffers, DisplayLinks and SequenceBarriers. The run cycle stops every
// client with xproxyStopClient at the end of a run ("reinit") and pauses,
// resumes and closes the listeners around a reset and at exit with the
// xproxy*Listeners functions. Main thread only.
#pragma once
#include <cstdint>
#include <sys/socket.h>

#include "Proxy/road/xproto.h"
#include "Proxy/road/xtransport.h"
#include "Xext/glx/glx.h"
#include "runtime/buffer.h"
#include "runtime/orders.h"
#include "runtime/outbuffer.h"

struct DisplayLink;
struct SequenceBarrier;
struct PassiveGrab;
struct ProxyWindow;
struct Recording;
struct RecordMembership;
struct GlxTag;
struct BigReadJob;

struct ConnTransport {
    int fd;
    int family;               // AF_UNIX, AF_INET or AF_INET6
    XtransConnection *xtrans; // listeners and accepted clients; NULL toward displays
    sockaddr_storage peer;    // accepted and outgoing connections
    socklen_t peerLength;
};

struct Listener {
    Listener *next;
    Listener *prev; // the head's prev is the tail
    ConnTransport *transport;
    Order *acceptWatcher;
    Order *pendingAccept; // every-pass Order that accepts, or NULL
};

extern Listener *listeners; // Listener::next

struct ProxyClient {
    ProxyClient *next;
    ProxyClient *prev;        // clientList's head's prev is the tail
    uint32_t index;           // resource base >> idShift; 0 until the setup answer
    ConnTransport *transport; // NULL for a pseudo client and once closed
    Order *readOrder;         // read watcher, 8 ms re-parse timer or next turn; NULL: paused
    Order *hangUpOrder;       // while reading is paused: sees the client leave
    Order *writeOrder;
    Order *setupTimer; // closes a connection whose setup does not come
    // An emulated XTestFakeInput waiting out its delay: the client is not
    // read until it fires, so that its later requests keep their order.
    Order *delayedInput;
    uint8_t delayedInputType; // its event type and detail
    uint8_t delayedInputDetail;
    Buffer input;
    OutBuffer output;
    ClientParser parser;
    DisplayLink **links; // the first one carries all forwarding
    uint32_t linkCount;
    uint32_t requestCount; // low 16 bits: sequence of the current request
    uint32_t lookupKind;
    void *lookupObject;
    void *lookupScreen;
    uint16_t fontPathSequence;
    uint32_t currentSequence; // client sequence of the packet being routed
    uint32_t lastEventSequence;
    uint32_t lastWrittenType;
    SequenceBarrier *barriers; // SequenceBarrier::next, by sequence
    uint8_t active;
    uint8_t grabImpervious;
    uint8_t stopping;
    uint8_t closeDownMode; // 0 DestroyAll, 1 RetainPermanent, 2 RetainTemporary
    uint8_t setupLinkCount;
    uint8_t bigRequests;
    uint8_t xkbUsed; // the client has sent XkbUseExtension
    uint8_t recordContextEnabled;
    uint32_t recordExcluded;
    uint32_t recordTypes[10]; // bell, drawing, input control, queries, state,
                              // replies, buttons, keys, events, errors
    RecordMembership *membershipsBegin;
    RecordMembership *membershipsEnd;
    uint32_t membershipCount;
    Recording *runningRecording;
    // Its multimedia streams whose sink was full after its last write there
    // (Xext/multimedia.h): it is not read until they took their data.
    uint32_t fullSinks;
    // Its GL request runs on the GL thread, or a GLX request of it waits for
    // the one running there (Xext/glx/direct/directthread.h): it is not read.
    uint8_t glWaiting;
    uint32_t glTicket;     // its place among the clients waiting so; 0: none
    uint8_t glFramesAhead; // its requests the GL thread holds
    // The reader thread fills the rest of its large request (road/bigread.h):
    // it is not read here, nor its request's block touched, meanwhile.
    BigReadJob *bigRead;
    Order *asyncCloseOrder;
    uint32_t clockOffset;
    uint32_t authProtocol;
    uint32_t authDataLength;
    uint8_t authData[128];
    int64_t connectTime; // loop clock (ms) at the accept; 0 once authorized
    PassiveGrab *passiveGrabs;
    uint32_t glxClientVersion;
    char *glxClientInfo;
    uint32_t glxClientInfoLength;
    GlxTag *glxTags;
    uint8_t glxHeadsAsScreens;
    GlxCommandBuffer glxLargeCommands; // GLXRenderLarge commands being joined, keyed by tag
    ProxyWindow **saveSet;
    uint32_t saveSetCount;
    uint32_t idCounter;
    uint32_t errorCount;
    char wmName[32];
    char wmClass[32];
    char clientMachine[64];
};

// Index of the replies count in recordTypes.
enum { recordTypeReplies = 5, recordTypeErrors = 9 };

extern ProxyClient *clientList; // ProxyClient::next
extern uint32_t clientCount;
// The client whose request, reply, event or error is being handled.
extern ProxyClient *currentClient;

// ---- Transport ----

// Connects to an X display by name ("[host]:n[.s]", "unix:n"): NULL on
// failure. *host is a heap copy (this machine's name when the name has
// none); *family 256 for a local connection, 0xFFFF otherwise.
ConnTransport *connOpenDisplay(const char *name, int *fd, char **host, int *displayNumber,
                               int *family);
// Every listener of every display number; NULL when none could be made.
ConnTransport **connListenAll(const int *displayNumbers, int count, int *listenerCount);
int connNumber(const ConnTransport *listener);
bool connIsLocal(const ConnTransport *listener);
// False only when the transport's reset failed (a vanished socket file could
// not be made again); the listener then has no descriptor and only closes.
bool connResetListener(ConnTransport *listener);
void connCloseListener(ConnTransport *listener);
void connClose(ConnTransport *transport);
ConnTransport *connAccept(ConnTransport *listener, int *fd);
// "a.b.c.d" in a static text; "?" when there is no such address.
const char *connPeerAddress(const ConnTransport *transport);

// ---- Listeners ----

// While a new connection cannot be kept (the process is out of descriptors,
// or the poll set is full) the listeners stop accepting and try again after
// this many ms, as long as the shortage lasts.
constexpr uint64_t xproxyAcceptRetryMs = 250;

// Listens on the display number of name (NULL: 0); NULL or a message.
const char *xproxyListen(const char *name, int accessControl);
int xproxyAcceptReady(void *listener);
// Around a reset: drop the accept watchers, then reset and watch again
// ("Can't reset listening connections"); at exit: close them all.
void xproxyPauseListeners();
const char *xproxyResumeListeners();
void xproxyCloseListeners();

// ---- Client records ----

// A connection whose setup has not all arrived this long after the accept is
// closed (a variable so that tests can shorten it).
extern uint32_t xproxySetupTimeoutMs;

// Accepts on the listener (NULL: a pseudo client without connection).
ProxyClient *xproxyNewClient(Listener *listener);
ProxyClient *xproxyFindClient(uint32_t index);
ProxyClient *xproxyClientOfId(uint32_t id);
const char *xproxyClientHost(const ProxyClient *client);
// byClient: the client's own connection ended or misbehaved. Frees the
// client unless it is retained by its close-down mode.
void xproxyStopClient(ProxyClient *client, const char *reason, int byClient);
void xproxyCloseConnection(ProxyClient *client);
// NULL, or the reason the client is refused; records the accepted
// protocol and data in the client.
const char *xproxyCheckClientAuthorization(ProxyClient *client, const char *name,
                                           uint32_t nameLength, const uint8_t *data,
                                           uint32_t dataLength);

// ---- Host list (access control on behalf of a client index; 0: the proxy) ----

// The client as access control sees it; NULL for index 0 or none.
ProxyClient *xproxyClientAddress(uint32_t index);
// X error codes: 0, 2 BadValue (*errorValue: the offending length or
// family), 10 BadAccess, 11 BadAlloc.
int xproxySetAccessControl(uint32_t index, int mode);
int xproxyAddHost(uint32_t index, int family, int length, const uint8_t *address,
                  uint32_t *errorValue);
int xproxyRemoveHost(uint32_t index, int family, int length, const uint8_t *address,
                     uint32_t *errorValue);
// The access list in the HOST form (*data NULL when empty; the caller frees
// it with free()); 0 or 11.
int xproxyListHosts(uint8_t **data, uint32_t *count, uint32_t *size, int *enabled);
