// Proxy/xproxy.cpp - the run cycle, the way out of the process, and the
// signals and watches that end a run or the process.
#include "Proxy/xproxy.h"

#include <atomic>

#include "Proxy/access/access.h"
#include "Proxy/access/auth.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayadjust.h"
#include "Proxy/extregistry.h"
#include "Proxy/config/files.h"
#include "Proxy/access/localserver.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/xcore.h"
#include "Proxy/access/xdmcp.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/direct/directthread.h"
#include "Xext/trell/trell.h"
#include "runtime/filesys.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/process.h"
#include "runtime/system.h"
#include "runtime/units.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

const char *exitMessage;
uint8_t noReset;
uint16_t resetDelay;
uint16_t resetCount;
bool readySignalWanted;
uint32_t maxBandSize = 65536;
uint32_t serverXidCounter = xproxyFirstServerXid;
bool noBell;
bool logClients;
bool logXErrors;
bool logAccessGranted;
ProxyCallback *exitCallbacks[xproxyCallbackSlots];
ProxyCallback *signalCallbacks[xproxyCallbackSlots];
Order *recordingIdleOrder;
Order *trimIdleOrder;
char vendorText[128];
uint32_t vendorRelease;
uint16_t proxyDisplayNumber = 0;
bool hangupSeen;
int localServerPid;
char proxyAuthFile[4096];
char serverAuthorityFile[4096];

namespace {

// The self-pipe of the signal handlers: one byte per signal, the signal's
// number. Both ends are non-blocking, so a handler never waits and a flood of
// signals only drops bytes.
int signalPipe[2] = {-1, -1};
// An exit signal is acted on once; its repeats are ignored.
volatile sig_atomic_t exitSignalSeen[NSIG];

const int exitSignals[] = {SIGINT, SIGQUIT, SIGABRT, SIGTERM};

void noteSignal(int signal)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    if (write(signalPipe[1], &byte, 1) < 0) {
        // Full or closed: the signal is lost, as a repeated signal may be.
    }
    errno = saved;
}

void handleHangup(int signal)
{
    logStep("Received reset signal SIGHUP...");
    xproxyRunCallbacks(signalCallbacks, signal);
    xproxyPostReset("Received reset signal SIGHUP");
    hangupSeen = true;
}

void handleExitSignal(int signal)
{
    // exitMessage points here: a later exit signal rewrites the text.
    static char text[80];
    snprintf(text, sizeof text, "Received exit signal %d", signal);
    logStep("%s...", text);
    xproxyPostExit(text);
    xproxyRunCallbacks(signalCallbacks, signal);
}

// Reads and acts on every signal noted so far.
int takeSignals(void *)
{
    unsigned char bytes[64];
    ssize_t count;
    while ((count = read(signalPipe[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < count; i++) {
            if (bytes[i] == SIGHUP)
                handleHangup(SIGHUP);
            else
                handleExitSignal(bytes[i]);
        }
    return 0;
}

const char *openSignalPipe()
{
    for (int &fd : signalPipe)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return msgFormat("Can't create signal pipe: %s", msgErrno(errno));
    return NULL;
}

void installSignals()
{
    for (int signal : exitSignals)
        exitSignalSeen[signal] = 0;
    procPushSignal(xproxyOnHangup, SIGHUP);
    for (int signal : exitSignals)
        procPushSignal(xproxyOnExitSignal, signal);
    ::signal(SIGPIPE, SIG_IGN);
}

int64_t monotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Sleeps, but acts on signals meanwhile and returns early once an exit has
// been posted.
void sleepUnlessExit(uint32_t seconds)
{
    int64_t end = monotonicMs() + int64_t(seconds) * 1000;
    for (int64_t left = end - monotonicMs(); left > 0 && exitMessage == NULL;
         left = end - monotonicMs()) {
        struct pollfd watch = {signalPipe[0], POLLIN, 0};
        if (poll(&watch, signalPipe[0] >= 0 ? 1 : 0, static_cast<int>(left)) > 0)
            takeSignals(NULL);
    }
}

// Asked while a connect to the real display blocks the main thread before
// the loop runs: the signals noted meanwhile are acted on, and an exit ends
// the wait.
int exitPosted()
{
    struct pollfd watch = {signalPipe[0], POLLIN, 0};
    if (signalPipe[0] >= 0 && poll(&watch, 1, 0) > 0)
        takeSignals(NULL);
    return exitMessage != NULL;
}

// The listeners are closed after the exit callbacks: their Orders must be
// forgotten before the loop frees them, or closing would cancel freed records.
void freeLoopAtExit(int)
{
    xproxyPauseListeners();
    recordingIdleOrder = NULL;
    trimIdleOrder = NULL;
    loopFreeAll();
}

uint32_t bandSizeFromEnvironment()
{
    const char *text = getenv("QVTmaxBandSize");
    if (text == NULL)
        return 65536;
    char *end;
    unsigned long value = strtoul(text, &end, 10);
    // A band of no bytes would never finish an image.
    if (end == text || value == 0 || value > UINT32_MAX)
        return 65536;
    return static_cast<uint32_t>(value);
}

void watchRequiredProcess()
{
    const char *text = getenv("QVTProcessRequired");
    if (text == NULL)
        return;
    intptr_t pid = strtol(text, NULL, 10);
    loopAddTimer(xproxyRequiredProcessMs, xproxyWatchRequiredProcess,
                 reinterpret_cast<void *>(pid));
}

// Records that stopping could not free: the reset drops them.
void freeClientRecords()
{
    while (clientList != NULL) {
        ProxyClient *client = clientList;
        clientList = client->next;
        free(client);
    }
    clientCount = 0;
}

void endRecordings(const char *text)
{
    for (ProxyClient *client = clientList; client != NULL; client = client->next)
        if (client->runningRecording != NULL)
            trellEndRecording(client->runningRecording, text ? text : "Exited", 5);
}

} // namespace

// ---- Callback tables ----

bool xproxyAddCallback(ProxyCallback **table, ProxyCallback *callback)
{
    for (int slot = xproxyCallbackSlots - 1; slot >= 0; slot--)
        if (table[slot] == NULL) {
            table[slot] = callback;
            return true;
        }
    return false;
}

void xproxyRemoveCallback(ProxyCallback **table, ProxyCallback *callback)
{
    for (int slot = 0; slot < xproxyCallbackSlots; slot++)
        if (table[slot] == callback)
            table[slot] = NULL;
}

void xproxyRunCallbacks(ProxyCallback *const *table, int value)
{
    for (int slot = xproxyCallbackSlots - 1; slot >= 0; slot--)
        if (table[slot] != NULL)
            table[slot](value);
}

// ---- Run cycle ----

const char *xproxyInit()
{
    proxyDisplayNumber = 0;
    exitMessage = NULL;
    maxBandSize = bandSizeFromEnvironment();
    clientList = NULL;
    clientCount = 0;
    serverXidCounter = xproxyFirstServerXid;
    struct sigaction previous;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &previous);
    readySignalWanted = previous.sa_handler == SIG_IGN;
    if (const char *message = openSignalPipe())
        return message;
    installSignals();
    XSetIOErrorHandler(xproxyOnDisplayIoError);
    loopInit();
    if (loopAddReadWatcher(signalPipe[0], takeSignals, NULL) == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    xcoreInit();
    xproxyAddCallback(exitCallbacks, freeLoopAtExit);
    recordingIdleOrder = loopAddIdle(xproxyRecordingIdleMs, mainIdleFlushRecordings, NULL);
    trimIdleOrder = loopAddIdle(xproxyTrimIdleMs, xproxyIdleReturnMemory, NULL);
    watchRequiredProcess();
    return NULL;
}

int mainIdleFlushRecordings(void *)
{
    if (recordingCount != 0)
        trellFlushAllPending();
    return 0;
}

int xproxyIdleReturnMemory(void *)
{
    if (!memTrimDue())
        return 0;
    for (ProxyClient *client = clientList; client != NULL; client = client->next) {
        bufShrink(&client->input);
        for (uint32_t i = 0; i < client->linkCount; i++)
            if (client->links[i] != NULL)
                bufShrink(&client->links[i]->input);
    }
    memTrimHeap();
    return 0;
}

const char *xproxyRun()
{
    if (exitMessage != NULL)
        return exitMessage;
    char directory[filesPathSize];
    if (filesResolvePath("", filesKindVar, directory) == NULL && chdir(directory) != 0)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Can't access directory '%s'", directory));
    loopRun();
    if (exitMessage != NULL)
        return exitMessage;
    currentClient = NULL;
    while (clientList != NULL) {
        ProxyClient *first = clientList;
        first->stopping = 1;
        xproxyStopClient(first, "reinit", 0);
        if (clientList == first)
            break; // kept by its close-down mode: the reset frees the record
    }
    return exitMessage;
}

const char *xproxyReset()
{
    if (exitMessage != NULL || noReset)
        return exitMessage;
    logStep("Resetting X proxy...");
    // A GL thread the library still works for would draw on a display that
    // is closed under it: it is let go of, not waited for.
    dGLLetGoOfThreads();
    mainReleaseDisplays();
    freeClientRecords();
    logStep("Removing xid's...");
    resFreeAll();
    logStep("Init default xids...");
    serverXidCounter = xproxyFirstServerXid;
    while (pendingMaskRecords)
        winFreePendingMask(pendingMaskRecords);
    winFreeKeptRecords();
    // A font path set by clients comes with the font requests; until then a
    // run leaves none behind.
    logStep("Removing X extensions...");
    extResetAll();
    xproxyPauseListeners();
    loopCancel(recordingIdleOrder);
    recordingIdleOrder = NULL;
    loopCancel(trimIdleOrder);
    trimIdleOrder = NULL;
    logStep("Resetting authorization...");
    authReset();
    xproxyDropAuthEntries(false);
    if (hangupSeen) {
        hangupSeen = false;
        if (localServerPid != 0)
            procKill(SIGHUP, localServerPid);
    }
    if (exitMessage != NULL)
        return exitMessage;
    logStep("Sleeping %d seconds...", resetDelay);
    sleepUnlessExit(resetDelay);
    if (exitMessage != NULL)
        return exitMessage;
    resetCount++;
    recordingIdleOrder = loopAddIdle(xproxyRecordingIdleMs, mainIdleFlushRecordings, NULL);
    trimIdleOrder = loopAddIdle(xproxyTrimIdleMs, xproxyIdleReturnMemory, NULL);
    if (const char *message = xproxyResumeListeners())
        return message;
    char number[12];
    snprintf(number, sizeof number, "%u", unsigned(proxyDisplayNumber));
    accessResetHosts(number);
    xdmcpRestart();
    return NULL;
}

void xproxyRunCycle()
{
    const char *text;
    for (;;) {
        if ((text = xproxyRun()) != NULL || (text = xproxyReset()) != NULL)
            break;
        if (noReset) {
            if ((text = xproxyResumeListeners()) != NULL)
                break;
            continue;
        }
        if ((text = mainAdjustDisplays(1)) != NULL || (text = mainCreateRootWindows(0)) != NULL ||
            (text = xmainInitExtensions()) != NULL)
            break;
    }
    xproxyExit(text, 0);
}

void xproxyExit(const char *text, int status)
{
    // The main thread and the GL thread's library may both meet a broken
    // display: the second waits for the first one's exit.
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true))
        for (;;)
            pause();
    logStep("Exiting: %s...", text ? text : "");
    // Whatever the library does for a GL thread, the exit does not wait for
    // it; nor does it run the library's destructors under that thread.
    bool libraryBusy = !dGLOnThread() && dGLLetGoOfThreads();
    endRecordings(text);
    xproxyRunCallbacks(exitCallbacks, 0);
    // With "own", the authority file is one the proxy wrote for a local server.
    if (proxyConfig.serverAuthorization != NULL &&
        strcmp(proxyConfig.serverAuthorization, "own") == 0 && serverAuthorityFile[0] != '\0')
        unlink(serverAuthorityFile);
    xproxyCloseListeners();
    // A user who typed a wrong word must see why at once, not in a log file.
    if (status != 0)
        logToStderrToo(text);
    if (text != NULL)
        logFatal(__FILE__, __LINE__, logFormat("%s", text));
    if (libraryBusy) {
        fflush(NULL);
        _exit(status);
    }
    exit(status);
}

// ---- Posting and signals ----

void xproxyPostReset(const char *reason)
{
    logEmit(logXhintChannel, __FILE__, __LINE__,
            logFormat("Resetting %s (#%u, %s, noReset=%d, delay=%us)...", logProgramName(),
                      unsigned(resetCount) + 1, reason, int(noReset), unsigned(resetDelay)));
    // A client accepted in what is left of this pass would be stopped with
    // the others; waiting in the listeners' backlog, it is served after.
    xproxyPauseListeners();
    loopStop("Reset");
}

void xproxyPostExit(const char *text)
{
    exitMessage = text;
    loopStop(text);
}

void xproxyOnHangup(int signal)
{
    noteSignal(signal);
}

void xproxyOnExitSignal(int signal)
{
    if (signal <= 0 || signal >= NSIG || exitSignalSeen[signal])
        return;
    exitSignalSeen[signal] = 1;
    noteSignal(signal);
}

int xproxyWatchRequiredProcess(void *pid)
{
    errno = 0;
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(reinterpret_cast<intptr_t>(pid))) != -1 ||
        errno != ESRCH) {
        loopAddTimer(xproxyRequiredProcessMs, xproxyWatchRequiredProcess, pid);
        return 0;
    }
    xproxyExit("Required process is dead", 1);
}

int xproxyOnDisplayIoError(Display *display)
{
    // The GL thread's library met it first: the program ends from there, and
    // that thread writes its log entries itself from now on.
    if (dGLOnThread())
        logHoldOnThisThread(NULL);
    xproxyExit(msgFormat("Broken connection to display %s (%u requests, %u processed, %s:%d) - "
                         "Maybe the X server has been stopped or is unavailable",
                         xmiscShortDisplayName(display), unsigned(NextRequest(display) - 1),
                         unsigned(LastKnownRequestProcessed(display)), __FILE__, __LINE__),
               0);
}

// ---- Expose ----

namespace {

// Sends the rectangle, cut to the window (Expose carries unsigned
// coordinates), to every client that selected ExposureMask on the window;
// false when none did.
bool exposeToSelectors(const ProxyWindow *window, int64_t x, int64_t y, int64_t width,
                       int64_t height)
{
    int64_t left = x > 0 ? x : 0;
    int64_t top = y > 0 ? y : 0;
    int64_t right = x + width < window->width ? x + width : window->width;
    int64_t bottom = y + height < window->height ? y + height : window->height;
    bool selected = false;
    for (const MaskEntry *entry = window->selections; entry != NULL; entry = entry->next) {
        if (!(entry->mask & ExposureMask))
            continue;
        selected = true;
        if (left < right && top < bottom)
            core11SendExpose(entry->client, window->id, int(left), int(top), uint32_t(right - left),
                             uint32_t(bottom - top), 0);
    }
    return selected;
}

} // namespace

void xproxyExposeWindow(ProxyWindow *window)
{
    exposeToSelectors(window, 0, 0, window->width, window->height);
}

void xproxyExposeArea(ProxyWindow *window, int x, int y, int width, int height, int toParent)
{
    int64_t areaX = x, areaY = y;
    while (!exposeToSelectors(window, areaX, areaY, width, height) && toParent &&
           window->parent != NULL) {
        areaX += window->absX - window->parent->absX;
        areaY += window->absY - window->parent->absY;
        window = window->parent;
    }
}

// ---- Ids toward a display ----

uint32_t xproxyVisualToDisplay(uint32_t visualId, const Head *head)
{
    if (visualId == 0 || !head)
        return visualId;
    const VisualRecord *visual = scrFindVisual(head->metaScreen, visualId);
    return visual && visual->carrierVisualId ? visual->carrierVisualId : visualId;
}

namespace {

// The proxy id of the screen's visual that stands for the display's id, or 0.
uint32_t visualOfDisplayId(const MetaScreen *screen, uint32_t displayVisualId)
{
    for (uint32_t i = screen ? screen->visualCount : 0; i-- > 0;) {
        const VisualRecord *visual = &screen->visuals[i];
        uint32_t onDisplay = visual->carrierVisualId ? visual->carrierVisualId : visual->visualId;
        if (onDisplay == displayVisualId)
            return visual->visualId;
    }
    return 0;
}

} // namespace

uint32_t xproxyVisualFromDisplay(uint32_t displayVisualId, const RealDisplay *realDisplay,
                                 const Head *head)
{
    if (displayVisualId == 0)
        return 0;
    uint32_t found = head ? visualOfDisplayId(head->metaScreen, displayVisualId) : 0;
    if (!head)
        scrForEachHead([&](const Head *candidate) {
            if (!found && candidate->realDisplay == realDisplay)
                found = visualOfDisplayId(candidate->metaScreen, displayVisualId);
        });
    return found ? found : displayVisualId;
}

// ---- XDMCP and authorization files ----

// The XDMCP client's options as a command line would give them; the class
// and display id default to the maker's word and the program.
const char *xproxyStartXdmcp(int mode, const char *host, int port, int once, const char *cookie,
                             const char *displayClass, const char *displayId)
{
    logStep("Init XDMCP (mode=%d host=%s port=%d)...", mode, host ? host : "(NULL)", port);
    if ((mode == 2 || mode == 3) && host == NULL)
        return mode == 2 ? "No XDMCP host specified (mode=indirect)"
                         : "No XDMCP host specified (mode=query)";
    char defaultClass[128], defaultId[128], portText[12];
    snprintf(defaultClass, sizeof defaultClass, "%s-%s", "Quorvantic", logProgramName());
    snprintf(defaultId, sizeof defaultId, "%s-%s", "Quorvantic", "proxy");
    snprintf(portText, sizeof portText, "%d", port);
    const char *options[20];
    int count = 0;
    const char *defaults[] = {"-class", defaultClass, "-displayID", defaultId};
    for (const char *word : defaults)
        options[count++] = word;
    if (mode == 1)
        options[count++] = "-broadcast";
    if (mode == 2 || mode == 3) {
        options[count++] = mode == 2 ? "-indirect" : "-query";
        options[count++] = host;
    }
    if (once)
        options[count++] = "-once";
    const char *valued[][2] = {{"-port", port != 0 ? portText : NULL},
                               {"-cookie", cookie},
                               {"-class", displayClass},
                               {"-displayID", displayId}};
    for (auto &pair : valued)
        if (pair[1] != NULL) {
            options[count++] = pair[0];
            options[count++] = pair[1];
        }
    for (int index = 0; index < count;) {
        int next = xdmcpParseOption(count, options, index);
        index = next > index ? next : index + 1;
    }
    xdmcpStart();
    return NULL;
}

void xproxySetAuthorizationFile(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return;
    strCopyBounded(proxyAuthFile, fileExpandPath(path), sizeof proxyAuthFile);
    authSetFile(proxyAuthFile);
}

void xproxySetServerAuthorization(const char *path)
{
    if (path == NULL || path[0] == '\0' || strcmp(path, "own") == 0)
        return;
    const char *expanded = fileExpandPath(path);
    if (fileExistsAsFile(expanded))
        strCopyBounded(serverAuthorityFile, expanded, sizeof serverAuthorityFile);
    else
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("No server authorization file %s", expanded));
}

uint16_t xproxyDisplayNumber()
{
    return proxyDisplayNumber;
}

// ---- Real display ----

namespace {

// The cookie the proxy knows for the display, for this open only; NULL
// credentials leave Xlib's default authority in force.
struct ServerCookie {
    char *name = NULL;
    uint32_t nameLength = 0;
    uint8_t *data = NULL;
    uint32_t dataLength = 0;
    ~ServerCookie()
    {
        if (data != NULL)
            memset(data, 0, dataLength);
        free(name);
        free(data);
    }
};

void findServerCookie(const char *name, ServerCookie *cookie)
{
    char copy[512];
    strCopyBounded(copy, name, sizeof copy);
    if (char *colon = strrchr(copy, ':'))
        if (char *dot = strchr(colon, '.'))
            *dot = 0;
    char host[256];
    int number, screen, family;
    if (dispParseName(copy, host, sizeof host, &number, &screen, &family) && number >= 0 &&
        number <= 0xFFFF)
        xproxyFindServerCookie(host, uint16_t(number),
                               family == authFamilyLocal ? authFamilyLocal : authFamilyInternet,
                               &cookie->name, &cookie->nameLength, &cookie->data,
                               &cookie->dataLength);
}

const char *openWithin(const char *name, uint64_t timeoutMs, const ServerCookie *cookie,
                       Display **display)
{
    TargetSettings settings;
    xtgtInitSettings(&settings);
    if (name != NULL)
        settings.displayName = name;
    if (cookie->name != NULL) {
        settings.authName = cookie->name;
        settings.authNameLength = int(cookie->nameLength);
        settings.authData = reinterpret_cast<const char *>(cookie->data);
        settings.authDataLength = int(cookie->dataLength);
    }
    settings.connectTimeoutMs = timeoutMs > UINT32_MAX ? UINT32_MAX : uint32_t(timeoutMs);
    settings.giveUp = exitPosted;
    const char *message = xtgtOpenDisplay(&settings, logProgramName(), display);
    return exitMessage != NULL && *display == NULL ? exitMessage : message;
}

} // namespace

const char *xproxyConnectDisplay(const char *name, uint64_t timeoutMs, Display **display)
{
    logStep("Connecting to display %s for %s...", name ? name : "(NULL)",
            timeDurationMsText(timeoutMs));
    *display = NULL;
    const char *message = NULL;
    ServerCookie cookie;
    if (name != NULL)
        findServerCookie(name, &cookie);
    const char *local = name ? dispStripLocalHost(name) : NULL;
    if (local != NULL)
        message = openWithin(local, timeoutMs / 2, &cookie, display);
    if (*display == NULL && exitMessage == NULL)
        message = openWithin(name, local != NULL ? timeoutMs / 2 : timeoutMs, &cookie, display);
    // An exit posted before any attempt leaves no attempt's message.
    if (*display == NULL)
        return message ? message : exitMessage;
    logStep("Connected to X server '%s v%d'", ServerVendor(*display), VendorRelease(*display));
    return NULL;
}

// ---- Visuals toward a display ----

VisualRecord *xproxyFindVisualByDisplayId(const Head *head, uint32_t displayVisualId)
{
    const MetaScreen *screen = head ? head->metaScreen : NULL;
    for (uint32_t i = screen ? screen->visualCount : 0; i-- > 0;)
        if (xproxyVisualToDisplay(screen->visuals[i].visualId, head) == displayVisualId)
            return &screen->visuals[i];
    return NULL;
}

uint8_t xproxyColormapAlloc(uint8_t alloc, const VisualRecord *visual, const Head *)
{
    return alloc == AllocNone && visual != NULL && visual->carrierVisualId != 0 ? AllocAll : alloc;
}

// ---- Where the pointer is ----

const char *xproxyQueryPointer(ProxyClient *client, Head **head, int32_t *x, int32_t *y)
{
    ProxyState *state = proxyState;
    *head = state->pointerHead;
    *x = state->pointerX;
    *y = state->pointerY;
    if (state->pointerPollCount != 0)
        return NULL;
    // The client's earlier requests (a warp, a grab) reach the display
    // before it is asked.
    if (client && client->linkCount)
        if (const char *text = xproxySyncLink(client->links[0]))
            return text;
    Head *asked = state->pointerHead;
    if (!asked && state->metaScreens)
        asked = state->metaScreens->heads;
    if (!asked || !asked->display)
        return NULL;
    Window root = 0, child;
    int rootX = 0, rootY = 0, winX, winY;
    unsigned int mask;
    XQueryPointer(asked->display, DefaultRootWindow(asked->display), &root, &child, &rootX, &rootY,
                  &winX, &winY, &mask);
    if (Head *found = mainHeadOfRoot(asked->realDisplay, static_cast<uint32_t>(root))) {
        *head = found;
        *x = rootX;
        *y = rootY;
    }
    return NULL;
}
