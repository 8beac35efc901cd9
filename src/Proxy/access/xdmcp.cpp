// Proxy/access/xdmcp.cpp - the XDMCP client: options, the state machine, the
// packets (built and read with libXdmcp) and the session's end.
#include "Proxy/access/xdmcp.h"

#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/xproxy.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"

#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <X11/Xdmcp.h>
}

constexpr int maxBroadcasts = 10;
constexpr uint32_t keepAliveDefault = 180;

struct Scheme {
    ARRAY8 name;
    ARRAY8 data;
    XdmcpValidator *validator;
    XdmcpGenerator *generator;
    XdmcpAuthorizationAdder *adder;
};

static XdmcpState state = xdmcpOff;
static XdmcpState initialState = xdmcpOff;
static uint16_t udpPort = XDM_UDP_PORT;
static uint32_t keepAliveInterval = keepAliveDefault;
static int once = 0;
static char *classText = NULL; // own copies: the option vector may go
static char *cookieText = NULL;

static sockaddr_in managerAddress;
static sockaddr_in broadcastAddresses[maxBroadcasts];
static int broadcastCount = 0;
static sockaddr_storage sessionManager;
static int sessionManagerLength = 0;

static uint16_t displayNumber = 0;
static uint32_t sessionId = 0;

static ARRAY16 connectionTypes = {0, NULL};
static ARRAYofARRAY8 connectionAddresses = {0, NULL};
static int connectionsResetCount = -1;

static Scheme *schemes = NULL;
static int schemeCount = 0;
static Scheme chosen = {{0, NULL}, {0, NULL}, NULL, NULL, NULL};

static ARRAYofARRAY8 authorizationNames = {0, NULL};
static ARRAY8 displayId = {0, NULL};
static ARRAY8 displayClass = {0, NULL};

static int udpSocket = -1;
static Order *readWatcher = NULL;
static XdmcpBuffer buffer = {NULL, 0, 0, 0};
static int retransmissions = 0;
static uint32_t timeoutTime = 0;
static Order *countdown = NULL;
static Order *everyPass = NULL;
static int sessionFd = -1;

uint32_t xdmcpNowMs()
{
    return (uint32_t)loopNowMs();
}

void xdmcpNoop() {}

// ---- Options ----

static void resolveManager(int count, const char *const *vector, int index)
{
    if (index >= count)
        xproxyExit("Xserver: missing host name in command line", 1);
    const char *host = vector[index];
    hostent *entry = gethostbyname(host);
    if (!entry)
        xproxyExit(msgFormat("Xserver: unknown host: %s", host), 1);
    if (entry->h_length != 4 || entry->h_addrtype != AF_INET)
        xproxyExit(msgFormat("Xserver: host on strange network %s", host), 1);
    memset(&managerAddress, 0, sizeof managerAddress);
    managerAddress.sin_family = AF_INET;
    memcpy(&managerAddress.sin_addr, entry->h_addr_list[0], 4);
}

static int modeOption(int count, const char *const *vector, int index, XdmcpState mode,
                      bool withHost)
{
    if (withHost)
        resolveManager(count, vector, index + 1);
    initialState = mode;
    accessXdmcpHook();
    return index + (withHost ? 2 : 1);
}

// The value after an option; the option's index when it has none.
static const char *optionValue(int count, const char *const *vector, int index)
{
    return index + 1 < count ? vector[index + 1] : NULL;
}

static void keepText(char **slot, const char *value)
{
    free(*slot);
    *slot = (char *)memDup(value, strlen(value) + 1);
}

int xdmcpParseOption(int count, const char *const *vector, int index)
{
    const char *option = vector[index];
    if (strcmp(option, "-query") == 0)
        return modeOption(count, vector, index, xdmcpQuery, true);
    if (strcmp(option, "-broadcast") == 0)
        return modeOption(count, vector, index, xdmcpBroadcast, false);
    if (strcmp(option, "-indirect") == 0)
        return modeOption(count, vector, index, xdmcpIndirect, true);
    if (strcmp(option, "-once") == 0) {
        once = 1;
        return index + 1;
    }
    const char *value = optionValue(count, vector, index);
    if (!value)
        return index;
    if (strcmp(option, "-port") == 0)
        udpPort = (uint16_t)strtol(value, NULL, 10);
    else if (strcmp(option, "-class") == 0)
        keepText(&classText, value);
    else if (strcmp(option, "-cookie") == 0)
        keepText(&cookieText, value);
    else if (strcmp(option, "-displayID") == 0)
        xdmcpSetDisplayId(value, (int)strlen(value));
    else
        return index;
    return index + 2;
}

// ---- Registrations ----

void xdmcpAddBroadcastAddress(const sockaddr_in *address)
{
    if (broadcastCount >= maxBroadcasts)
        return;
    sockaddr_in &entry = broadcastAddresses[broadcastCount++];
    memset(&entry, 0, sizeof entry);
    entry.sin_family = address->sin_family;
    entry.sin_addr = address->sin_addr;
}

void xdmcpAddConnection(int family, const uint8_t *address, int length)
{
    if (connectionsResetCount != resetCount) {
        XdmcpDisposeARRAY16(&connectionTypes);
        XdmcpDisposeARRAYofARRAY8(&connectionAddresses);
        connectionsResetCount = resetCount;
    }
    int n = connectionTypes.length;
    if (!XdmcpReallocARRAY16(&connectionTypes, n + 1))
        return;
    if (!XdmcpReallocARRAYofARRAY8(&connectionAddresses, n + 1)) {
        XdmcpReallocARRAY16(&connectionTypes, n);
        return;
    }
    connectionTypes.data[n] = (CARD16)family;
    if (XdmcpAllocARRAY8(&connectionAddresses.data[n], length))
        memcpy(connectionAddresses.data[n].data, address, (size_t)length);
}

uint32_t xdmcpConnectionCount()
{
    return connectionTypes.length;
}

uint32_t xdmcpBroadcastCount()
{
    return (uint32_t)broadcastCount;
}

void xdmcpSetDisplayId(const char *text, int length)
{
    XdmcpDisposeARRAY8(&displayId);
    if (XdmcpAllocARRAY8(&displayId, length))
        memcpy(displayId.data, text, (size_t)length);
}

static bool copyArray(ARRAY8 *to, const void *bytes, int length)
{
    if (!XdmcpAllocARRAY8(to, length))
        return false;
    if (length)
        memcpy(to->data, bytes, (size_t)length);
    return true;
}

void xdmcpAddAuthentication(const char *name, int nameLength, const uint8_t *data, int dataLength,
                            XdmcpValidator *validator, XdmcpGenerator *generator,
                            XdmcpAuthorizationAdder *adder)
{
    Scheme scheme = {{0, NULL}, {0, NULL}, validator, generator, adder};
    if (!copyArray(&scheme.name, name, nameLength))
        return;
    if (!copyArray(&scheme.data, data, dataLength)) {
        XdmcpDisposeARRAY8(&scheme.name);
        return;
    }
    Scheme *grown = (Scheme *)memRealloc(schemes, sizeof(Scheme) * (size_t)(schemeCount + 1));
    if (!grown) {
        XdmcpDisposeARRAY8(&scheme.name);
        XdmcpDisposeARRAY8(&scheme.data);
        return;
    }
    schemes = grown;
    schemes[schemeCount++] = scheme;
}

void xdmcpClearAuthorizationNames()
{
    XdmcpDisposeARRAYofARRAY8(&authorizationNames);
    authRegisterNames();
}

void xdmcpAddAuthorizationName(const char *name, int length)
{
    int n = authorizationNames.length;
    if (!XdmcpReallocARRAYofARRAY8(&authorizationNames, n + 1))
        return;
    if (!copyArray(&authorizationNames.data[n], name, length))
        XdmcpReallocARRAYofARRAY8(&authorizationNames, n);
}

// ---- Sending ----

static sockaddr_in withPort(const sockaddr_in &address)
{
    sockaddr_in to = address;
    to.sin_port = htons(udpPort);
    return to;
}

static void flushTo(const sockaddr_in &address)
{
    sockaddr_in to = withPort(address);
    XdmcpFlush(udpSocket, &buffer, (XdmcpNetaddr)&to, (int)sizeof to);
}

static void sendQuery(int opcode, XdmcpState next)
{
    XdmcpHeader header = {XDM_PROTOCOL_VERSION, (CARD16)opcode, 1};
    for (int i = 0; i < schemeCount; i++)
        header.length += 2 + schemes[i].name.length;
    ARRAYofARRAY8 names = {(CARD8)schemeCount, NULL};
    ARRAY8 *list = (ARRAY8 *)memAlloc(sizeof(ARRAY8) * (size_t)(schemeCount ? schemeCount : 1));
    if (!list)
        return;
    for (int i = 0; i < schemeCount; i++)
        list[i] = schemes[i].name;
    names.data = list;
    XdmcpWriteHeader(&buffer, &header);
    XdmcpWriteARRAYofARRAY8(&buffer, &names);
    free(list);
    state = next;
    if (opcode == BROADCAST_QUERY) {
        for (int i = 0; i < broadcastCount; i++)
            flushTo(broadcastAddresses[i]);
    } else {
        flushTo(managerAddress);
    }
}

static int arraysLength(const ARRAYofARRAY8 &arrays)
{
    int length = 0;
    for (int i = 0; i < arrays.length; i++)
        length += 2 + arrays.data[i].length;
    return length;
}

static void sendRequest()
{
    ARRAY8 authenticationData = {0, NULL};
    if (chosen.generator) {
        uint8_t *data = NULL;
        uint16_t length = 0;
        chosen.generator(chosen.data.data, &data, &length, REQUEST);
        authenticationData.data = data;
        authenticationData.length = length;
    }
    XdmcpHeader header = {XDM_PROTOCOL_VERSION, REQUEST, 0};
    header.length =
        (CARD16)(2 + (1 + 2 * connectionTypes.length) + 1 + arraysLength(connectionAddresses) +
                 (2 + chosen.name.length) + (2 + authenticationData.length) + 1 +
                 arraysLength(authorizationNames) + (2 + displayId.length));
    if (!XdmcpWriteHeader(&buffer, &header)) {
        free(authenticationData.data);
        return;
    }
    XdmcpWriteCARD16(&buffer, displayNumber);
    XdmcpWriteARRAY16(&buffer, &connectionTypes);
    XdmcpWriteARRAYofARRAY8(&buffer, &connectionAddresses);
    XdmcpWriteARRAY8(&buffer, &chosen.name);
    XdmcpWriteARRAY8(&buffer, &authenticationData);
    free(authenticationData.data);
    XdmcpWriteARRAYofARRAY8(&buffer, &authorizationNames);
    XdmcpWriteARRAY8(&buffer, &displayId);
    if (XdmcpFlush(udpSocket, &buffer, (XdmcpNetaddr)&sessionManager, sessionManagerLength))
        state = xdmcpAwaitRequestResponse;
}

static void sendManage()
{
    XdmcpHeader header = {XDM_PROTOCOL_VERSION, MANAGE, (CARD16)(8 + displayClass.length)};
    XdmcpWriteHeader(&buffer, &header);
    XdmcpWriteCARD32(&buffer, sessionId);
    XdmcpWriteCARD16(&buffer, displayNumber);
    XdmcpWriteARRAY8(&buffer, &displayClass);
    state = xdmcpAwaitManageResponse;
    XdmcpFlush(udpSocket, &buffer, (XdmcpNetaddr)&sessionManager, sessionManagerLength);
}

static void sendKeepAlive()
{
    XdmcpHeader header = {XDM_PROTOCOL_VERSION, KEEPALIVE, 6};
    XdmcpWriteHeader(&buffer, &header);
    XdmcpWriteCARD16(&buffer, displayNumber);
    XdmcpWriteCARD32(&buffer, sessionId);
    state = xdmcpAwaitAliveResponse;
    XdmcpFlush(udpSocket, &buffer, (XdmcpNetaddr)&sessionManager, sessionManagerLength);
}

static void sendForState()
{
    switch (state) {
    case xdmcpQuery: sendQuery(QUERY, xdmcpCollectQuery); break;
    case xdmcpBroadcast: sendQuery(BROADCAST_QUERY, xdmcpCollectBroadcastQuery); break;
    case xdmcpIndirect: sendQuery(INDIRECT_QUERY, xdmcpCollectIndirectQuery); break;
    case xdmcpStartConnection: sendRequest(); break;
    case xdmcpManage: sendManage(); break;
    case xdmcpKeepAlive: sendKeepAlive(); break;
    default: break;
    }
}

static void sendPacket()
{
    sendForState();
    uint32_t seconds = retransmissions >= 4 ? XDM_MAX_RTX : XDM_MIN_RTX << retransmissions;
    timeoutTime = xdmcpNowMs() + seconds * 1000;
}

// ---- Session end ----

[[noreturn]] static void giveUp(const char *text, const ARRAY8 &array)
{
    xproxyExit(msgFormat("XDMCP: %s %*.*s", text, (int)array.length, (int)array.length,
                         (const char *)array.data),
               1);
}

static void sessionDead(const char *reason)
{
    logEmit(logErrorChannel, __FILE__, __LINE__,
            logFormat("XDMCP: %s, declaring session dead", reason));
    state = initialState;
    xproxyPostReset("XDMCP session dead");
    timeoutTime = 0;
    retransmissions = 0;
    sendPacket();
}

void xdmcpSessionOpened(int fd)
{
    if (state != xdmcpAwaitManageResponse)
        return;
    state = xdmcpRunSession;
    sessionFd = fd;
}

void xdmcpSessionClosed(int fd)
{
    if ((state != xdmcpRunSession && state != xdmcpAwaitAliveResponse) || fd != sessionFd)
        return;
    state = initialState;
    if (once)
        xproxyPostExit("XDMCP close display");
    else
        xproxyPostReset("XDMCP close display");
}

// ---- Timers ----

int xdmcpArmTimer(void *)
{
    if (state == xdmcpOff || timeoutTime == 0)
        return 0;
    loopCancel(countdown);
    int32_t left = (int32_t)(timeoutTime - xdmcpNowMs());
    countdown = loopAddTimer(left > 10 ? (uint64_t)left : 10, xdmcpOnTimer, NULL);
    return 0;
}

static XdmcpState stepBack(XdmcpState current)
{
    switch (current) {
    case xdmcpCollectQuery: return xdmcpQuery;
    case xdmcpCollectBroadcastQuery: return xdmcpBroadcast;
    case xdmcpCollectIndirectQuery: return xdmcpIndirect;
    case xdmcpAwaitRequestResponse: return xdmcpStartConnection;
    case xdmcpAwaitManageResponse: return xdmcpManage;
    case xdmcpAwaitAliveResponse: return xdmcpKeepAlive;
    default: return current;
    }
}

int xdmcpOnTimer(void *)
{
    loopCancel(countdown);
    countdown = NULL;
    if (timeoutTime == 0 || (int32_t)(timeoutTime - xdmcpNowMs()) > 0)
        return 0;
    if (state == xdmcpRunSession) {
        state = xdmcpKeepAlive;
        sendPacket();
        return 0;
    }
    retransmissions++;
    if (state == xdmcpAwaitAliveResponse && retransmissions >= XDM_KA_RTX_LIMIT) {
        sessionDead("too many keepalive retransmissions");
        return 0;
    }
    if (retransmissions >= XDM_RTX_LIMIT) {
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("XDMCP: %s", "too many retransmissions"));
        state = xdmcpAwaitRestart;
        timeoutTime = 0;
        retransmissions = 0;
        return 0;
    }
    state = stepBack(state);
    sendPacket();
    return 0;
}

// ---- Receiving ----

// libXdmcp's comparison takes no const arrays.
static bool sameArray(const ARRAY8 &a, const ARRAY8 &b)
{
    return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

static bool verifyAuthentication(const ARRAY8 &name, ARRAY8 &data, int opcode)
{
    if (!sameArray(name, chosen.name))
        return false;
    if (chosen.name.length == 0)
        return true;
    return chosen.validator && chosen.validator(chosen.data.data, data.data, data.length, opcode);
}

static int installAuthorization(const ARRAY8 &name, ARRAY8 &data)
{
    if (chosen.adder)
        return chosen.adder(name.length, (const char *)name.data, data.length, data.data);
    return authAdd(name.length, (const char *)name.data, data.length, data.data);
}

static void chooseAuthentication(const ARRAY8 &name)
{
    for (int i = 0; i < schemeCount; i++)
        if (sameArray(name, schemes[i].name)) {
            chosen = schemes[i];
            return;
        }
}

static void onWilling(int length, const sockaddr_storage &from, int fromLength)
{
    ARRAY8 authenticationName = {0, NULL}, hostname = {0, NULL}, status = {0, NULL};
    if (XdmcpReadARRAY8(&buffer, &authenticationName) && XdmcpReadARRAY8(&buffer, &hostname) &&
        XdmcpReadARRAY8(&buffer, &status) &&
        length == 6 + authenticationName.length + hostname.length + status.length &&
        (state == xdmcpCollectQuery || state == xdmcpCollectBroadcastQuery ||
         state == xdmcpCollectIndirectQuery)) {
        state = xdmcpStartConnection;
        memcpy(&sessionManager, &from, (size_t)fromLength);
        sessionManagerLength = fromLength;
        chooseAuthentication(authenticationName);
        sendPacket();
    }
    XdmcpDisposeARRAY8(&authenticationName);
    XdmcpDisposeARRAY8(&hostname);
    XdmcpDisposeARRAY8(&status);
}

static void onUnwilling()
{
    ARRAY8 text = {14, (CARD8 *)"Host unwilling"};
    giveUp("Manager unwilling", text);
}

static void acceptSession(uint32_t id, ARRAY8 arrays[4])
{
    if (!verifyAuthentication(arrays[0], arrays[1], ACCEPT))
        giveUp("Authentication Failure", arrays[0]);
    accessAugmentSelf((const sockaddr *)&sessionManager, (socklen_t)sessionManagerLength);
    if (!installAuthorization(arrays[2], arrays[3]))
        accessAddLocalHosts();
    sessionId = id;
    state = xdmcpManage;
    sendPacket();
}

static void onAccept(int length)
{
    CARD32 id = 0;
    ARRAY8 arrays[4] = {{0, NULL}, {0, NULL}, {0, NULL}, {0, NULL}};
    if (state == xdmcpAwaitRequestResponse && XdmcpReadCARD32(&buffer, &id) &&
        XdmcpReadARRAY8(&buffer, &arrays[0]) && XdmcpReadARRAY8(&buffer, &arrays[1]) &&
        XdmcpReadARRAY8(&buffer, &arrays[2]) && XdmcpReadARRAY8(&buffer, &arrays[3]) &&
        length == 12 + arrays[0].length + arrays[1].length + arrays[2].length + arrays[3].length)
        acceptSession(id, arrays);
    for (ARRAY8 &array : arrays)
        XdmcpDisposeARRAY8(&array);
}

static void onDecline(int length)
{
    ARRAY8 status = {0, NULL}, name = {0, NULL}, data = {0, NULL};
    if (XdmcpReadARRAY8(&buffer, &status) && XdmcpReadARRAY8(&buffer, &name) &&
        XdmcpReadARRAY8(&buffer, &data) &&
        length == 6 + status.length + name.length + data.length &&
        verifyAuthentication(name, data, DECLINE))
        giveUp("Session declined", status);
    XdmcpDisposeARRAY8(&status);
    XdmcpDisposeARRAY8(&name);
    XdmcpDisposeARRAY8(&data);
}

static void onFailed(int length)
{
    CARD32 id = 0;
    ARRAY8 status = {0, NULL};
    if (state == xdmcpAwaitManageResponse && XdmcpReadCARD32(&buffer, &id) &&
        XdmcpReadARRAY8(&buffer, &status) && length == 6 + status.length && id == sessionId)
        giveUp("Session failed", status);
    XdmcpDisposeARRAY8(&status);
}

// False when the packet is dropped before the common after-work.
static bool onRefuse(int length)
{
    if (state != xdmcpAwaitManageResponse)
        return true;
    CARD32 id = 0;
    if (length != 4)
        return false;
    if (XdmcpReadCARD32(&buffer, &id) && id == sessionId) {
        state = xdmcpStartConnection;
        sendPacket();
    }
    return true;
}

static bool onAlive(int length)
{
    if (state != xdmcpAwaitAliveResponse)
        return true;
    if (length != 5)
        return false;
    CARD8 running = 0;
    CARD32 id = 0;
    if (XdmcpReadCARD8(&buffer, &running) && XdmcpReadCARD32(&buffer, &id)) {
        if (id == sessionId) {
            state = xdmcpRunSession;
            timeoutTime = xdmcpNowMs() + keepAliveInterval * 1000;
            keepAliveInterval = keepAliveDefault;
        } else {
            sessionDead("Alive response indicates session dead");
        }
    }
    return true;
}

// False when the packet is dropped before the common after-work.
static bool dispatch(const XdmcpHeader &header, const sockaddr_storage &from, int fromLength)
{
    switch (header.opcode) {
    case WILLING: onWilling(header.length, from, fromLength); break;
    case UNWILLING: onUnwilling(); break;
    case ACCEPT: onAccept(header.length); break;
    case DECLINE: onDecline(header.length); break;
    case REFUSE: return onRefuse(header.length);
    case FAILED: onFailed(header.length); break;
    case ALIVE: return onAlive(header.length);
    default: break;
    }
    return true;
}

// ---- Senders ----

static bool sameSender(const sockaddr_storage &from, int fromLength, const sockaddr_in &expected)
{
    sockaddr_in sender;
    if (fromLength < (int)sizeof sender)
        return false;
    memcpy(&sender, &from, sizeof sender);
    return sender.sin_family == AF_INET && sender.sin_addr.s_addr == expected.sin_addr.s_addr &&
           sender.sin_port == expected.sin_port;
}

static bool managerChosen()
{
    switch (state) {
    case xdmcpStartConnection:
    case xdmcpAwaitRequestResponse:
    case xdmcpAwaitManageResponse:
    case xdmcpManage:
    case xdmcpRunSession:
    case xdmcpKeepAlive:
    case xdmcpAwaitAliveResponse: return true;
    default: return false;
    }
}

// Only the manager speaks to the display: once a Willing was taken, its
// sender; before, the manager that was queried. A broadcast, and an
// indirect query that the manager forwards to the host its chooser picked,
// may be answered by a manager not known in advance: there the first
// Willing is taken from whoever sends it, and a Willing also ends the wait
// for a restart (it only sends the query again). Anyone else could end the
// program with an Unwilling or take the session over with a Willing of its
// own.
static bool fromTheManager(int opcode, const sockaddr_storage &from, int fromLength)
{
    if (managerChosen()) {
        sockaddr_in chosen;
        memcpy(&chosen, &sessionManager, sizeof chosen);
        return sameSender(from, fromLength, chosen);
    }
    bool anyManager = initialState == xdmcpBroadcast || initialState == xdmcpIndirect;
    if (opcode == WILLING && anyManager &&
        (state == xdmcpCollectBroadcastQuery || state == xdmcpCollectIndirectQuery ||
         state == xdmcpAwaitRestart))
        return true;
    return initialState != xdmcpBroadcast && sameSender(from, fromLength, withPort(managerAddress));
}

// A stranger could fill the log: one line a second at most.
static void noteStranger(const sockaddr_storage &from)
{
    static uint32_t lastLogged;
    static bool logged = false;
    uint32_t now = xdmcpNowMs();
    if (logged && now - lastLogged < 1000)
        return;
    logged = true;
    lastLogged = now;
    sockaddr_in sender;
    memcpy(&sender, &from, sizeof sender);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address);
    logEmit(logWarningChannel, __FILE__, __LINE__,
            logFormat("XDMCP: Dropped a datagram from %s:%u, which is not the manager", address,
                      unsigned(ntohs(sender.sin_port))));
}

int xdmcpOnDatagram(void *)
{
    sockaddr_storage from;
    int fromLength = 16;
    memset(&from, 0, sizeof from);
    // A datagram too short for a header is not filled in, but its sender is
    // known: a stranger's restarts nothing either.
    bool filled = udpSocket >= 0 && XdmcpFill(udpSocket, &buffer, (XdmcpNetaddr)&from, &fromLength);
    XdmcpHeader header;
    bool read =
        filled && XdmcpReadHeader(&buffer, &header) && header.version == XDM_PROTOCOL_VERSION;
    if (from.ss_family != AF_UNSPEC &&
        !fromTheManager(read ? header.opcode : -1, from, fromLength)) {
        noteStranger(from);
        return 0;
    }
    if (filled) {
        retransmissions = 0;
        if (read && !dispatch(header, from, fromLength))
            return 0;
    }
    if (state == xdmcpAwaitRestart) {
        state = initialState;
        retransmissions = 0;
        sendPacket();
    } else if (state == xdmcpRunSession) {
        keepAliveInterval = keepAliveDefault;
    }
    if (clientCount > 0 && state == xdmcpRunSession)
        timeoutTime = xdmcpNowMs() + keepAliveInterval * 1000;
    return 0;
}

// ---- Start and restart ----

static void openSocket()
{
    udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
    if (udpSocket < 0) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("XDMCP: %s", "UDP socket creation failed"));
        return;
    }
    int on = 1;
    if (setsockopt(udpSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("XDMCP: %s", "UDP set broadcast socket-option failed"));
    readWatcher = loopAddReadWatcher(udpSocket, xdmcpOnDatagram, NULL);
}

void xdmcpStart()
{
    state = initialState;
    if (cookieText)
        authXdmcpInit(cookieText, strlen(cookieText));
    if (state == xdmcpOff)
        return;
    xdmcpClearAuthorizationNames();
    XdmcpDisposeARRAY8(&displayClass);
    if (classText)
        copyArray(&displayClass, classText, (int)strlen(classText));
    accessXdmcpHook();
    if (!everyPass)
        everyPass = loopAddEveryPass(xdmcpArmTimer, NULL);
    retransmissions = 0;
    displayNumber = proxyDisplayNumber;
    if (udpSocket < 0)
        openSocket();
    sendPacket();
}

void xdmcpRestart()
{
    if (state == xdmcpOff)
        return;
    state = initialState;
    loopCancel(countdown);
    countdown = NULL;
    if (!everyPass)
        everyPass = loopAddEveryPass(xdmcpArmTimer, NULL);
    retransmissions = 0;
    sendPacket();
}

// ---- Test seams ----

XdmcpState xdmcpCurrentState()
{
    return state;
}

uint32_t xdmcpTimeoutMs()
{
    return timeoutTime;
}

uint32_t xdmcpSessionId()
{
    return sessionId;
}

uint16_t xdmcpUdpPort()
{
    return udpPort;
}

int xdmcpSocket()
{
    return udpSocket;
}

void xdmcpForget()
{
    loopCancel(countdown);
    loopCancel(everyPass);
    loopCancel(readWatcher);
    countdown = everyPass = readWatcher = NULL;
    if (udpSocket >= 0)
        close(udpSocket);
    udpSocket = -1;
    state = initialState = xdmcpOff;
    udpPort = XDM_UDP_PORT;
    once = 0;
    free(classText);
    free(cookieText);
    classText = cookieText = NULL;
    broadcastCount = 0;
    for (int i = 0; i < schemeCount; i++) {
        XdmcpDisposeARRAY8(&schemes[i].name);
        XdmcpDisposeARRAY8(&schemes[i].data);
    }
    free(schemes);
    schemes = NULL;
    schemeCount = 0;
    chosen = Scheme{{0, NULL}, {0, NULL}, NULL, NULL, NULL};
    XdmcpDisposeARRAY16(&connectionTypes);
    XdmcpDisposeARRAYofARRAY8(&connectionAddresses);
    XdmcpDisposeARRAYofARRAY8(&authorizationNames);
    XdmcpDisposeARRAY8(&displayId);
    connectionsResetCount = -1;
    timeoutTime = 0;
    retransmissions = 0;
    sessionId = 0;
    sessionFd = -1;
}
