// Proxy/road/clientconnection.cpp - sockets, listeners and the ProxyClient record
// from accept to stop.
//
// Listeners and accepted clients go through the X transport library
// (Proxy/road/xtransport.h): a display number yields one listener per transport
// it offers. A display number whose Unix socket answers, or whose ports are
// bound, belongs to another server and yields no listener at all.
// Connections to real displays are plain sockets.
#include "Proxy/road/clientconnection.h"

#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/bigread.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/grab.h"
#include "Proxy/screens/misc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/road/xmain.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/glx/tags.h"
#include "Xext/multimedia.h"
#include "Xext/trell/trell.h"
#include "runtime/fd.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

Listener *listeners = NULL;
ProxyClient *clientList = NULL;
uint32_t clientCount = 0;
ProxyClient *currentClient = NULL;

static const char socketDirectory[] = "/tmp/.X11-unix";

// ---- Transport ----

static ConnTransport *newTransport(int fd, int family)
{
    ConnTransport *transport = (ConnTransport *)memCalloc(1, sizeof(ConnTransport));
    if (!transport) {
        close(fd);
        return NULL;
    }
    transport->fd = fd;
    transport->family = family;
    return transport;
}

static socklen_t unixAddress(sockaddr_un *address, int number, bool abstract)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    char *path = address->sun_path + (abstract ? 1 : 0);
    int n = snprintf(path, sizeof address->sun_path - 1, "%s/X%d", socketDirectory, number);
    return (socklen_t)(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + n +
                       (abstract ? 0 : 1));
}

static void setNoDelay(int fd, int family)
{
    int on = 1;
    if (family != AF_UNIX)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Made non-blocking from the start: a Unix connect completes at once or
// not at all, and only a full backlog (EAGAIN) needs the blocking wait.
static bool connectNonBlocking(int fd, const sockaddr *address, socklen_t length)
{
    if (connect(fd, address, length) == 0)
        return true;
    if (errno != EAGAIN || !fdSetBlocking(fd))
        return false;
    return connect(fd, address, length) == 0 && fdSetNonBlocking(fd);
}

static int connectUnix(int number)
{
    for (int abstract = 1; abstract >= 0; abstract--) {
        sockaddr_un address;
        socklen_t length = unixAddress(&address, number, abstract);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connectNonBlocking(fd, (sockaddr *)&address, length))
            return fd;
        close(fd);
    }
    return -1;
}

static int connectTcp(const char *host, int number, sockaddr_storage *peer, socklen_t *peerLength,
                      int *family)
{
    addrinfo hints = {}, *list = NULL;
    hints.ai_socktype = SOCK_STREAM;
    char port[16];
    snprintf(port, sizeof port, "%d", 6000 + number);
    if (getaddrinfo(host, port, &hints, &list) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *entry = list; entry && fd < 0; entry = entry->ai_next) {
        fd = socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        } else if (fd >= 0) {
            memcpy(peer, entry->ai_addr, entry->ai_addrlen);
            *peerLength = entry->ai_addrlen;
            *family = entry->ai_family;
        }
    }
    freeaddrinfo(list);
    return fd;
}

// "[host]:number[.screen]"; false when there is no number.
static bool splitDisplayName(const char *name, std::string_view *host, int *number)
{
    const char *colon = name ? strrchr(name, ':') : NULL;
    if (!colon || colon[1] < '0' || colon[1] > '9')
        return false;
    const char *hostEnd = colon;
    if (hostEnd > name && hostEnd[-1] == ':')
        hostEnd--;
    *host = std::string_view(name, (size_t)(hostEnd - name));
    *number = atoi(colon + 1);
    return true;
}

ConnTransport *connOpenDisplay(const char *name, int *fd, char **host, int *displayNumber,
                               int *family)
{
    std::string_view hostPart;
    int number = 0;
    if (!splitDisplayName(name, &hostPart, &number))
        return NULL;
    bool local = hostPart.empty() || hostPart == "unix";
    std::string hostText(local ? std::string_view(hostName()) : hostPart);
    sockaddr_storage peer = {};
    socklen_t peerLength = 0;
    int socketFamily = AF_UNIX;
    int descriptor = local
                         ? connectUnix(number)
                         : connectTcp(hostText.c_str(), number, &peer, &peerLength, &socketFamily);
    if (descriptor < 0)
        return NULL;
    char *hostCopy = memStrdup(hostText.c_str());
    ConnTransport *transport = hostCopy ? newTransport(descriptor, socketFamily) : NULL;
    if (!transport) {
        if (!hostCopy)
            close(descriptor);
        free(hostCopy);
        return NULL;
    }
    transport->peer = peer;
    transport->peerLength = peerLength;
    if (!local)
        fdSetNonBlocking(descriptor);
    setNoDelay(descriptor, socketFamily);
    *fd = descriptor;
    *host = hostCopy;
    *displayNumber = number;
    *family = local ? 256 : 0xFFFF;
    return transport;
}

// ---- Listening ----

// A socket file that still answers belongs to a running server; the library
// would remove it and take the number over.
static bool socketFileInUse(int number)
{
    sockaddr_un address;
    socklen_t length = unixAddress(&address, number, false);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool used = connect(fd, (const sockaddr *)&address, length) == 0;
    close(fd);
    return used;
}

static ConnTransport *wrapConnection(XtransConnection *connection)
{
    ConnTransport *transport = (ConnTransport *)memCalloc(1, sizeof(ConnTransport));
    if (!transport)
        return NULL;
    transport->xtrans = connection;
    transport->fd = xtransConnectionNumber(connection);
    transport->family = xtransFamily(connection);
    return transport;
}

// The listeners of one display number, from the library's last to its
// first; none when another server has the number.
static void listenDisplay(int number, std::vector<ConnTransport *> *result)
{
    if (socketFileInUse(number))
        return;
    char port[16];
    snprintf(port, sizeof port, "%d", number);
    XtransConnection **made = NULL;
    int count = 0;
    if (xtransListenAll(port, &made, &count) < 0)
        return;
    for (int i = count - 1; i >= 0; i--) {
        ConnTransport *transport = wrapConnection(made[i]);
        if (!transport) {
            logOutOfMemory(__FILE__, __LINE__);
            xtransClose(made[i]);
            continue;
        }
        result->push_back(transport);
    }
    free(made);
}

ConnTransport **connListenAll(const int *displayNumbers, int count, int *listenerCount)
{
    std::vector<ConnTransport *> all;
    for (int i = count - 1; i >= 0; i--)
        listenDisplay(displayNumbers[i], &all);
    *listenerCount = (int)all.size();
    if (all.empty())
        return NULL;
    ConnTransport **array = (ConnTransport **)memAlloc(all.size() * sizeof *array);
    if (!array) {
        for (ConnTransport *transport : all)
            connCloseListener(transport);
        *listenerCount = 0;
        return NULL;
    }
    memcpy(array, all.data(), all.size() * sizeof *array);
    return array;
}

int connNumber(const ConnTransport *listener)
{
    return listener->xtrans ? xtransConnectionNumber(listener->xtrans) : listener->fd;
}

bool connIsLocal(const ConnTransport *listener)
{
    return listener->xtrans ? xtransIsLocal(listener->xtrans) != 0 : listener->family == AF_UNIX;
}

bool connResetListener(ConnTransport *listener)
{
    if (!listener->xtrans)
        return false;
    if (!xtransResetListener(&listener->xtrans)) {
        listener->fd = -1; // closed and freed by the library
        return false;
    }
    listener->fd = xtransConnectionNumber(listener->xtrans);
    return true;
}

void connCloseListener(ConnTransport *listener)
{
    if (!listener)
        return;
    if (listener->xtrans)
        xtransClose(listener->xtrans);
    else if (listener->fd >= 0)
        close(listener->fd);
    free(listener);
}

void connClose(ConnTransport *transport)
{
    if (!transport)
        return;
    // The only descriptor of the connection (made close-on-exec at its
    // creation or accept, so no child keeps one): its close alone ends it,
    // and a shutdown first would cost every connection a system call more.
    if (transport->xtrans)
        xtransClose(transport->xtrans);
    else
        close(transport->fd);
    free(transport);
}

ConnTransport *connAccept(ConnTransport *listener, int *fd)
{
    if (!listener->xtrans)
        return NULL;
    XtransConnection *accepted = xtransAccept(listener->xtrans);
    if (!accepted)
        return NULL;
    ConnTransport *transport = wrapConnection(accepted);
    if (!transport) {
        xtransDisconnect(accepted);
        return NULL;
    }
    if (!xtransPeerAddress(accepted, &transport->peer, &transport->peerLength))
        transport->peerLength = 0;
    *fd = transport->fd;
    return transport;
}

// The peer's IPv4 address bytes (an IPv6 peer's first four, or its mapped
// IPv4 address); false for Unix peers.
static bool peerAddressBytes(const ConnTransport *transport, uint8_t bytes[4])
{
    if (transport->family == AF_INET) {
        memcpy(bytes, &((const sockaddr_in *)&transport->peer)->sin_addr, 4);
        return true;
    }
    if (transport->family != AF_INET6)
        return false;
    const in6_addr *address = &((const sockaddr_in6 *)&transport->peer)->sin6_addr;
    memcpy(bytes, IN6_IS_ADDR_V4MAPPED(address) ? address->s6_addr + 12 : address->s6_addr, 4);
    return true;
}

const char *connPeerAddress(const ConnTransport *transport)
{
    static char text[80];
    uint8_t bytes[4];
    if (!transport)
        return "?";
    bool known = transport->xtrans && xtransConvertedPeer(transport->xtrans, bytes);
    // The library turns a loopback peer into this host's name, which has no
    // dotted form: the loopback address itself is printed then.
    if (!known && transport->family != AF_UNIX)
        known = peerAddressBytes(transport, bytes);
    if (!known)
        return "?";
    snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// ---- Listeners ----

static bool parseListenName(const char *name, int *number)
{
    std::string_view host;
    if (!name) {
        *number = 0;
        return true;
    }
    return splitDisplayName(name, &host, number) && *number >= 0;
}

// A client usually sends its connection setup together with its connect:
// reading it at once spares a poll. Nothing there yet is the
// read watcher's would-block case.
static int acceptPending(void *user)
{
    if (ProxyClient *client = xproxyNewClient((Listener *)user))
        xmainClientReadable(client);
    return 1;
}

int xproxyAcceptReady(void *user)
{
    Listener *listener = (Listener *)user;
    if (!listener->pendingAccept)
        listener->pendingAccept = loopAddEveryPass(acceptPending, listener);
    return 1;
}

// Adds the accept watchers that are missing; false when one cannot be had.
static bool watchListeners()
{
    for (Listener *listener = listeners; listener; listener = listener->next) {
        if (listener->acceptWatcher || listener->transport->fd < 0)
            continue;
        listener->acceptWatcher =
            loopAddReadWatcher(listener->transport->fd, xproxyAcceptReady, listener);
        if (!listener->acceptWatcher)
            return false;
    }
    return true;
}

static bool addListener(ConnTransport *transport)
{
    Listener *listener = (Listener *)memCalloc(1, sizeof(Listener));
    if (!listener)
        return false;
    listener->transport = transport;
    listener->acceptWatcher = loopAddReadWatcher(transport->fd, xproxyAcceptReady, listener);
    if (!listener->acceptWatcher) {
        free(listener);
        return false;
    }
    linkAppend(listeners, listener);
    return true;
}

const char *xproxyListen(const char *name, int accessControl)
{
    int number = 0;
    if (!parseListenName(name, &number))
        return msgFormat("Bad connection display name: %s", name);
    int count = 0;
    ConnTransport **made = connListenAll(&number, 1, &count);
    if (!made)
        return msgFormat("Can't establish listening port %s:%d - Make sure the display number "
                         "is not used by another X server or X proxy",
                         hostName(), number);
    const char *message = NULL;
    for (int i = count - 1; i >= 0; i--) {
        if (message || !addListener(made[i])) {
            connCloseListener(made[i]);
            message = msgOutOfMemory(__FILE__, __LINE__);
        } else if (!connIsLocal(made[i])) {
            accessDefineSelf(made[i]->fd);
        }
    }
    free(made);
    proxyDisplayNumber = (uint16_t)number;
    if (!accessControl)
        accessDefeated = 1;
    char decimal[16];
    snprintf(decimal, sizeof decimal, "%d", number);
    accessResetHosts(decimal);
    return message;
}

void xproxyPauseListeners()
{
    for (Listener *listener = listeners; listener; listener = listener->next) {
        loopCancel(listener->acceptWatcher);
        loopCancel(listener->pendingAccept);
        listener->acceptWatcher = listener->pendingAccept = NULL;
    }
}

const char *xproxyResumeListeners()
{
    for (Listener *listener = listeners; listener; listener = listener->next)
        if (!connResetListener(listener->transport))
            return "Can't reset listening connections";
    return watchListeners() ? NULL : "Can't reset listening connections";
}

// ---- Holding the listeners during a shortage ----

// A listener whose connections cannot be taken stays readable: left watched,
// it would wake every pass of the loop in vain.
static Order *acceptRetry;  // the retry timer while accepting is held
static bool shortageLogged; // one log line per shortage

static int countListeners()
{
    int count = 0;
    for (Listener *listener = listeners; listener; listener = listener->next)
        count++;
    return count;
}

static int retryAccepting(void *)
{
    acceptRetry = NULL; // fired: the loop cancels it
    // Room for the listeners' own watchers and at least one client.
    if (loopFreeWatchers() > countListeners() && watchListeners())
        return 0;
    xproxyPauseListeners();
    acceptRetry = loopAddTimer(xproxyAcceptRetryMs, retryAccepting, NULL);
    if (!acceptRetry)
        watchListeners(); // deaf for good would be worse than busy
    return 0;
}

static void holdAccepting(const char *reason)
{
    if (!shortageLogged)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Not accepting connections for now: %s", reason));
    shortageLogged = true;
    xproxyPauseListeners();
    if (!acceptRetry)
        acceptRetry = loopAddTimer(xproxyAcceptRetryMs, retryAccepting, NULL);
    if (!acceptRetry)
        watchListeners();
}

void xproxyCloseListeners()
{
    xproxyPauseListeners();
    loopCancel(acceptRetry);
    acceptRetry = NULL;
    shortageLogged = false;
    while (Listener *listener = listeners) {
        listeners = listener->next;
        connCloseListener(listener->transport);
        free(listener);
    }
}

// ---- Client records ----

static void appendClient(ProxyClient *client)
{
    linkAppend(clientList, client);
    clientCount++;
}

static void unlinkClient(ProxyClient *client)
{
    if (client != clientList && !client->prev)
        return; // never listed, never counted
    linkUnlink(clientList, client);
    clientCount--;
}

uint32_t xproxySetupTimeoutMs = 30000;

static int setupTimedOut(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    client->setupTimer = NULL; // fired: the loop cancels it
    logEmit(logNoteChannel, __FILE__, __LINE__,
            logFormat("Connection setup from %s not finished after %u ms: closing it",
                      xproxyClientHost(client), xproxySetupTimeoutMs));
    xproxyStopClient(client, "Connection setup timed out", 1);
    return 0;
}

// The accept failed for want of descriptors or kernel memory: it fails again
// at once while the shortage lasts.
static bool shortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts and watches a connection; false when there is none to keep. A
// connection that cannot be watched is closed at once rather than left
// unread and open for good.
static bool acceptClient(Listener *listener, ProxyClient *client, int *fd)
{
    client->transport = connAccept(listener->transport, fd);
    if (!client->transport) {
        int error = errno;
        if (shortOfResources(error))
            holdAccepting(msgErrno(error));
        return false;
    }
    client->readOrder = loopAddReadWatcher(*fd, xmainClientReadable, client);
    if (client->readOrder)
        client->setupTimer = loopAddTimer(xproxySetupTimeoutMs, setupTimedOut, client);
    if (!client->setupTimer) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Connection from %s closed: no poll slot is free",
                          xproxyClientHost(client)));
        loopCancel(client->readOrder);
        connClose(client->transport);
        holdAccepting("the poll set is full");
        return false;
    }
    shortageLogged = false;
    client->connectTime = loopNowMs();
    xdmcpSessionOpened(*fd);
    return true;
}

ProxyClient *xproxyNewClient(Listener *listener)
{
    ProxyClient *client = (ProxyClient *)memCalloc(1, sizeof(ProxyClient));
    if (!client) {
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    client->parser.message = "";
    int fd = -1;
    if (listener) {
        loopCancel(listener->pendingAccept);
        listener->pendingAccept = NULL;
        if (!acceptClient(listener, client, &fd)) {
            free(client);
            return NULL;
        }
    }
    outbInit(&client->output, fd, xproxyWatchClientOutput, client);
    appendClient(client);
    return client;
}

ProxyClient *xproxyFindClient(uint32_t index)
{
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client->index == index)
            return client;
    return NULL;
}

ProxyClient *xproxyClientOfId(uint32_t id)
{
    uint32_t index = proxyState->idShift < 32 ? id >> proxyState->idShift : 0;
    return index ? xproxyFindClient(index) : NULL;
}

const char *xproxyClientHost(const ProxyClient *client)
{
    if (!client->transport || client->transport->family == AF_UNIX)
        return hostName();
    if (client->clientMachine[0])
        return client->clientMachine;
    return connPeerAddress(client->transport);
}

static const char *closeDownName(uint8_t mode)
{
    static const char *const names[] = {"DestroyAll", "RetainPermanent", "RetainTemporary"};
    return mode < 3 ? names[mode] : "UNKNOWN";
}

// The last active client left while another was in its setup: the reset
// waits for the last connected client, whether its setup ends it or not.
static bool resetDeferred;

// A client still in its setup counts: a reset now would drop it unserved.
static bool anotherConnectedClient()
{
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client->transport && !client->stopping)
            return true;
    return false;
}

// ---- Stopping a client ----

constexpr uint32_t devicePointer = 256, deviceKeyboard = 257;

// Every Head's real root stops reporting to the retained link.
static void clearRootMasks(DisplayLink *link)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        for (Head *head = screen->heads; head; head = head->next)
            xprotoWriteEventMask(&link->writer, head->realRoot, 0);
}

// With a link, the display stops sending the retained link the events its
// client selected; without one (destroyed), the model entries go alone.
static void dropSelections(ProxyClient *client, DisplayLink *link)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        const ProxyWindow *root = screen->rootWindow;
        for (ProxyWindow *window = screen->rootWindow; window;
             window = winNextPreorder(window, root)) {
            if (!winRemoveSelection(window, client) || !link)
                continue;
            uint32_t id = resToDisplayId(window->id, resKindWindow);
            for (Head *head = screen->heads; head; head = head->next)
                xprotoWriteEventMask(&link->writer, id, 0);
        }
    }
}

// The retained link keeps its passive grabs on the display until they are
// released there.
static void ungrabPassive(ProxyClient *client, DisplayLink *link)
{
    while (PassiveGrab *grab = client->passiveGrabs) {
        auto *window = static_cast<ProxyWindow *>(resLookupWindow(grab->window));
        if (!window) {
            logProblem("UNE", __FILE__, __LINE__);
        } else {
            uint32_t id = resToDisplayId(window->id, resKindWindow);
            bool key = grab->cursor == passiveGrabKeyMarker;
            for (Head *head = window->screen ? window->screen->heads : NULL; head;
                 head = head->next) {
                if (key)
                    core11WriteUngrabKey(link, grab->detail, id, grab->modifiers);
                else
                    core11WriteUngrabButton(link, grab->detail, id, grab->modifiers);
            }
        }
        xcoreFreePassiveGrab(grab, client);
    }
}

// Selections owned by the client's windows would send other clients'
// conversion requests to a client that can no longer answer them.
static void clearSelectionOwners(const ProxyClient *client)
{
    Display *display = realDisplayList ? realDisplayList->display : NULL;
    if (!display)
        return;
    uint32_t count = 0;
    Window *owners = dispListSelectionOwners(display, &count);
    if (!owners)
        return;
    bool cleared = false;
    for (uint32_t atom = count; atom-- > 1;) {
        if (owners[atom] == None)
            continue;
        auto *window = static_cast<ProxyWindow *>(resLookupWindow((uint32_t)owners[atom]));
        if (window && window->creator == client) {
            XSetSelectionOwner(display, atom, None, CurrentTime);
            cleared = true;
        }
    }
    if (cleared)
        XFlush(display);
    free(owners);
}

// The client keeps its links and resources on the real display; what it
// selected, grabbed and owns there is given up.
static void retainClient(ProxyClient *client)
{
    if (DisplayLink *link = client->linkCount ? client->links[0] : NULL) {
        clearRootMasks(link);
        dropSelections(client, link);
        ungrabPassive(client, link);
    }
    // Its link stays open, so the display would keep the grab for a client
    // that is gone and hold every other client's input.
    if (proxyState->pointerGrab.client == client) {
        miscUngrabPointerOnDisplay(0);
        winUngrabPointer(devicePointer, client, 0);
    }
    if (proxyState->keyboardGrab.client == client) {
        miscUngrabKeyboardOnDisplay(0);
        winUngrabKeyboard(deviceKeyboard, client, 0);
    }
    clearSelectionOwners(client);
    xproxyCloseConnection(client);
    client->grabImpervious = 1;
    xmainUpdateFlowControl(client);
}

static void releaseGrabsAndFreezes(ProxyClient *client)
{
    if (proxyState->pointerGrab.client == client)
        winUngrabPointer(devicePointer, client, 0);
    if (proxyState->pointerFreeze.client == client)
        winThawPointer(devicePointer);
    if (proxyState->keyboardGrab.client == client)
        winUngrabKeyboard(deviceKeyboard, client, 0);
    if (proxyState->keyboardFreeze.client == client)
        winThawKeyboard(deviceKeyboard);
}

// The save-set is applied inside resFreeClient; a client without an index
// (a pseudo client) never had one applied, so its array goes here.
static void freeClientModel(ProxyClient *client)
{
    if (client->index) {
        ProxyClient *saved = currentClient;
        currentClient = NULL;
        resFreeClient(client->index);
        currentClient = saved;
        resFreeClientCells(client);
    }
    while (client->passiveGrabs)
        xcoreFreePassiveGrab(client->passiveGrabs, client);
    free(client->saveSet);
    client->saveSet = NULL;
    client->saveSetCount = 0;
}

// The heap a connection gives back as it ends: its read buffers, by far the
// largest part of a connection, and the records around them. Counted like
// large blocks, so that many connections ending let the idle trim return
// their memory too.
static size_t connectionBytes(const ProxyClient *client)
{
    size_t bytes = sizeof *client + client->input.capacity;
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (client->links[i] != NULL)
            bytes += sizeof *client->links[i] + client->links[i]->input.capacity;
    return bytes;
}

static void destroyClient(ProxyClient *client, bool wasActive)
{
    memNoteLargeBlock(connectionBytes(client));
    client->closeDownMode = 0;
    dropSelections(client, NULL);
    releaseGrabsAndFreezes(client);
    while (client->linkCount)
        xproxyCloseLink(client->links[0]);
    free(client->links);
    client->links = NULL;
    xproxyCloseConnection(client);
    // A pseudo client has no connection to close, but buffers all the same.
    outbRelease(&client->output);
    bufFree(&client->input);
    client->active = 0;
    freeClientModel(client);
    glxClientGone(client->index);
    free(client->glxClientInfo);
    unlinkClient(client);
    if ((wasActive || resetDeferred) && !client->stopping) {
        resetDeferred = anotherConnectedClient();
        if (!resetDeferred)
            xproxyPostReset(msgFormat("End of last %s", scrClientName(client)));
    } else if (client->stopping && !anotherConnectedClient()) {
        // Stopped by a reset or the exit: no reset is left to wait for, and
        // the next run's first refused client must not post one.
        resetDeferred = false;
    }
    if (currentClient == client)
        currentClient = NULL;
    free(client);
}

void xproxyStopClient(ProxyClient *client, const char *reason, int byClient)
{
    // A refusal's text ends in the newline clients print; inside this line
    // it would break the line in two.
    if (logClients)
        logEmit(logXclientChannel, __FILE__, __LINE__,
                logFormat("Client #%d stopped (%s %s reason=%.*s reqs=%u)", (int)client->index,
                          scrClientName(client), closeDownName(client->closeDownMode),
                          (int)strcspn(reason, "\n"), reason, client->requestCount));
    bool wasActive = client->active;
    if (wasActive &&
        (recordingCount != 0 || client->membershipsBegin || trellFeedbackClient == client))
        trellClientStopped(client, reason, !byClient);
    mmxClientStopped(client);
    if (serverGrabClient == client)
        xmainUngrabServer();
    winDropClientMasks(client);
    seqFreeBarriers(client);
    // Its links are still open: the display lets go of its GL bindings on them.
    glxReleaseClient(client);
    if (client->closeDownMode != 0 && wasActive && byClient && client->transport)
        retainClient(client);
    else
        destroyClient(client, wasActive);
}

void xproxyCloseConnection(ProxyClient *client)
{
    if (!client->transport)
        return;
    loopCancel(client->setupTimer);
    client->setupTimer = NULL;
    // The delayed input of a client that left is dropped with it.
    loopCancel(client->delayedInput);
    client->delayedInput = NULL;
    if (!xmainFlushClient(client)) {
        loopCancel(client->writeOrder);
        client->writeOrder = NULL;
        outbRelease(&client->output);
    }
    bigReadCancel(client);
    loopCancel(client->readOrder);
    client->readOrder = NULL;
    loopCancel(client->hangUpOrder);
    client->hangUpOrder = NULL;
    bufFree(&client->input);
    client->input = Buffer{};
    xprotoFreeBigPacket(&client->parser.big);
    xdmcpSessionClosed(client->transport->fd);
    connClose(client->transport);
    client->transport = NULL;
}

// ---- Authorization ----

const char *xproxyCheckClientAuthorization(ProxyClient *client, const char *name,
                                           uint32_t nameLength, const uint8_t *data,
                                           uint32_t dataLength)
{
    if (const char *refusal = authClientAuthorized(client, name, nameLength, data, dataLength))
        return refusal;
    // The protocols' own copy where they hold one (an XDM key rather than a
    // token that cannot be presented twice), else what the client sent.
    uint16_t storedNameLength = 0, storedLength = 0;
    const char *storedName = NULL;
    const uint8_t *stored = NULL;
    if (client->authProtocol != 0 &&
        authFromId(client->authProtocol, &storedNameLength, &storedName, &storedLength, &stored)) {
        data = stored;
        dataLength = storedLength;
    }
    client->authDataLength =
        dataLength < sizeof client->authData ? dataLength : sizeof client->authData;
    memcpy(client->authData, data, client->authDataLength);
    return NULL;
}

// ---- Host list ----

ProxyClient *xproxyClientAddress(uint32_t index)
{
    return index == 0 ? NULL : xproxyFindClient(index);
}

int xproxySetAccessControl(uint32_t index, int mode)
{
    return accessChangeControl(xproxyClientAddress(index), mode);
}

int xproxyAddHost(uint32_t index, int family, int length, const uint8_t *address,
                  uint32_t *errorValue)
{
    return accessAddHost(xproxyClientAddress(index), family, length, address, errorValue);
}

int xproxyRemoveHost(uint32_t index, int family, int length, const uint8_t *address,
                     uint32_t *errorValue)
{
    return accessRemoveHost(xproxyClientAddress(index), family, length, address, errorValue);
}

int xproxyListHosts(uint8_t **data, uint32_t *count, uint32_t *size, int *enabled)
{
    return accessGetHosts(data, count, size, enabled);
}
