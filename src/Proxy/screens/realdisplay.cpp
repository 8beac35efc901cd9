// Proxy/screens/realdisplay.cpp - opening the real display, making its screens
// Heads, and closing it at every reset.
#include "Proxy/screens/realdisplay.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/heldinput.h"
#include "Proxy/screens/misc.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xmain.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/system.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"
#include "xhelpers/ximage.h"
#include "xhelpers/xtarget.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint16_t protocolMajorVersion = 11;
uint16_t protocolMinorVersion = 0;
uint32_t pointerButtonCount = 32;
uint32_t headCount = 0;
uint32_t maxHeadsPerScreen = 0;
XImage proxyImageTemplate;
ArgVector defaultFontPath;
ArgVector currentFontPath;
char proxyDisplayText[256];

namespace {

// Connected RealDisplays, and the every-pass Order that drains their
// queues while any is connected.
uint32_t connectedCount = 0;
Order *drainOrder = NULL;

// The display's name for the connection: the configured one when it names
// a display itself, else the resolved "host:number"; without a screen
// suffix, since the Heads choose their screens and Xlib refuses to open a
// display on a screen it does not have.
const char *connectionName(const RealDisplay *realDisplay)
{
    static char name[sizeof realDisplay->configuredName];
    const char *colon = strrchr(realDisplay->configuredName, ':');
    if (colon == NULL)
        return realDisplay->name;
    strCopyBounded(name, realDisplay->configuredName, sizeof name);
    if (char *dot = strchr(name + (colon - realDisplay->configuredName), '.'))
        *dot = '\0';
    return name;
}

void closeOnFailure(RealDisplay *realDisplay)
{
    mainCloseDisplay(realDisplay, 0);
}

} // namespace

void mainInitServerValues()
{
    protocolMajorVersion = 11;
    protocolMinorVersion = 0;
    proxyState->maxRequestBytes = 262140;
    proxyState->motionBufferSize = 0xFFFFFFFFu;
    pointerButtonCount = 32;
    proxyState->keycodeCount = 248;
    proxyState->maxBigRequestBytes = 0xFFFFFFFFu;
    proxyState->idMask = 0xFFFFF;
    proxyState->idShift = 20;
    proxyState->idMaskKnown = 0;
    maxHeadsPerScreen = 0;
    headCount = 0;
    strArgvFree(defaultFontPath.count, defaultFontPath.strings);
    strArgvFree(currentFontPath.count, currentFontPath.strings);
    defaultFontPath = ArgVector{};
    currentFontPath = ArgVector{};
}

// ---- Connecting and closing ----

const char *mainConnectDisplay(RealDisplay *realDisplay)
{
    if (realDisplay->display != NULL)
        return NULL;
    Display *display = NULL;
    if (const char *message = xproxyConnectDisplay(connectionName(realDisplay),
                                                   realDisplay->connectTimeout, &display))
        return message;
    realDisplay->display = display;
    scrForEachHead([&](Head *head) {
        if (head->realDisplay == realDisplay)
            head->display = display;
    });
    connectedCount++;
    if (connectedCount == 1)
        drainOrder = loopAddEveryPass(mainDrainDisplayQueues, NULL);
    realDisplay->readWatcher =
        loopAddReadWatcher(ConnectionNumber(display), mainDisplayReadable, realDisplay);
    if (realDisplay->imageTemplate == NULL)
        realDisplay->imageTemplate = static_cast<XImage *>(memCalloc(1, sizeof(XImage)));
    if (realDisplay->imageTemplate == NULL ||
        !ximgDisplayTemplate(display, realDisplay->imageTemplate)) {
        closeOnFailure(realDisplay);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    xtgtGetPowerState(display, &realDisplay->powerState);
    realDisplay->visualColormaps = dispVisualColormaps(display);
    if (realDisplay->visualColormaps == NULL) {
        closeOnFailure(realDisplay);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    miscFindClock(realDisplay);
    realDisplay->pointerButtons =
        static_cast<uint8_t>(xrcGetPointerMapping(display, xrcCorePointer));
    xproxyRefillSpareLinks(realDisplay);
    return NULL;
}

void mainCloseDisplay(RealDisplay *realDisplay, int offline)
{
    Display *display = realDisplay->display;
    if (display == NULL)
        return;
    // No spare of this run outlives it: the next run makes its own.
    xproxyCloseSpareLinks(realDisplay);
    int broken = xtgtDisplayBroken(display);
    if (broken)
        offline = 1;
    logStep("Closing connection to display %s (offline=%d) ...", realDisplay->name, offline);
    dispFreeVisualColormaps(offline ? NULL : display, realDisplay->visualColormaps);
    realDisplay->visualColormaps = NULL;
    heldForget(realDisplay);
    seqReleaseFreeList();
    // The ids the proxy made on the connection go with it: a colormap id
    // kept into the next run would name nothing, or another's resource.
    scrForEachHead([&](Head *head) {
        if (head->display != display)
            return;
        head->display = NULL;
        head->defaultColormap = head->rootWindow = head->backgroundPixmap = head->cursor = 0;
    });
    if (!offline)
        XFlush(display);
    if (!broken)
        xtgtCloseDisplay(display);
    realDisplay->display = NULL;
    realDisplay->timeCounter = 0;
    if (connectedCount > 0 && --connectedCount == 0) {
        loopCancel(drainOrder);
        drainOrder = NULL;
    }
    loopCancel(realDisplay->readWatcher);
    realDisplay->readWatcher = NULL;
}

void mainFreeDisplay(RealDisplay *realDisplay)
{
    for (RealDisplay *listed = realDisplayList; listed != NULL; listed = listed->next)
        if (listed == realDisplay) {
            xproxyUnlinkRealDisplay(realDisplay);
            break;
        }
    visFreeRenderFormats(realDisplay->renderFormats);
    realDisplay->renderFormats = NULL;
    realDisplay->renderFormatCount = 0;
    mainCloseDisplay(realDisplay, 0);
    for (ProxyClient *client = clientList; client != NULL; client = client->next)
        for (uint32_t i = client->linkCount; i-- > 0;)
            if (client->links[i]->realDisplay == realDisplay)
                xproxyCloseLink(client->links[i]);
    scrForEachHead([&](Head *head) {
        if (head->realDisplay == realDisplay)
            head->realDisplay = NULL;
    });
    free(realDisplay->imageTemplate);
    free(realDisplay);
    uint16_t index = 0;
    for (RealDisplay *other = realDisplayList; other != NULL; other = other->next)
        other->index = index++;
}

void mainReleaseDisplays()
{
    scrForEachHead([](Head *head) {
        if (head->realDisplay != NULL)
            mainCloseDisplay(head->realDisplay, 0);
        visFreeList(head->visuals, head->visualCount);
        head->visuals = NULL;
        head->visualCount = 0;
    });
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next) {
        free(screen->installedColormaps);
        screen->installedColormaps = NULL;
        screen->installedColormapCount = 0;
    }
    seqReleaseFreeList();
}

// ---- Heads ----

namespace {

void readScreen(Head *head, Display *display, int screen)
{
    Screen *real = ScreenOfDisplay(display, screen);
    head->realRoot = static_cast<uint32_t>(RootWindowOfScreen(real));
    head->realDefaultColormap = static_cast<uint32_t>(DefaultColormapOfScreen(real));
    head->blackPixel = static_cast<uint32_t>(BlackPixelOfScreen(real));
    head->whitePixel = static_cast<uint32_t>(WhitePixelOfScreen(real));
    dispAllocBlackWhite(display, head->realDefaultColormap, &head->blackPixel, &head->whitePixel);
    head->depth = DefaultDepthOfScreen(real);
    head->width = WidthOfScreen(real);
    head->height = HeightOfScreen(real);
    head->widthMM = WidthMMOfScreen(real);
    head->heightMM = HeightMMOfScreen(real);
}

// Emulated visuals go behind the real ones, or replace them with the
// "only" bit. The records move: their tables pass with them.
const char *addEmulatedVisuals(Head *head, VisualRecord *emulated, uint32_t count, uint32_t options)
{
    uint32_t kept = options & emuOnly ? 0 : head->visualCount;
    auto *joined = static_cast<VisualRecord *>(memAlloc((kept + count) * sizeof(VisualRecord)));
    if (joined == NULL) {
        visFreeList(emulated, count);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    if (kept)
        memcpy(joined, head->visuals, kept * sizeof(VisualRecord));
    else
        visFreeList(head->visuals, head->visualCount);
    memcpy(joined + kept, emulated, count * sizeof(VisualRecord));
    if (kept)
        free(head->visuals);
    free(emulated);
    head->visuals = joined;
    head->visualCount = kept + count;
    return NULL;
}

} // namespace

const char *mainQueryVisuals(Head *head, Display *display)
{
    const uint32_t options = head->visualEmulation;
    logStep("Querying visuals of %s...", head->name);
    if (const char *message =
            visQueryScreen(display, head->screen, &head->visuals, &head->visualCount))
        return message;
    VisualRecord *emulated = NULL;
    uint32_t count = 0;
    if (const char *message = emuCreateVisuals(display, head->visuals, head->visualCount, options,
                                               &emulated, &count)) {
        logProblem(message, __FILE__, __LINE__);
        return NULL;
    }
    if (count == 0) {
        emuFreeVisuals(emulated);
        return NULL;
    }
    return addEmulatedVisuals(head, emulated, count, options);
}

const char *mainNewHead(const char *name, const char *screenName, Display *display, int screen,
                        uint32_t visualEmulation, Head **result)
{
    auto *head = static_cast<Head *>(memCalloc(1, sizeof(Head)));
    if (head == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    strCopyBounded(head->name, name, sizeof head->name);
    strCopyBounded(head->screenName, screenName, sizeof head->screenName);
    head->screen = screen;
    head->display = display;
    head->visualEmulation = visualEmulation;
    if (display != NULL) {
        readScreen(head, display, screen);
        if (const char *message = mainQueryVisuals(head, display)) {
            free(head);
            return message;
        }
    }
    *result = head;
    return NULL;
}

void mainSetHeadBorder(Head *head, int32_t configured)
{
    int32_t border = configured < 0 ? 0 : configured > 32767 ? 32767 : configured;
    int32_t half = head->width > head->height ? head->width / 2 : head->height / 2;
    if ((head->width > 0 || head->height > 0) && border > half)
        border = half;
    head->border = border;
    if (head->display == NULL)
        return;
    int32_t width = head->width - 2 * border, height = head->height - 2 * border;
    head->area = Rect{0, 0, width < 1 ? 1 : width, height < 1 ? 1 : height};
    head->inner = Rect{border, border, head->area.width, head->area.height};
}

void mainAttachHeadToScreen(Head *head, MetaScreen *metaScreen)
{
    head->metaScreen = metaScreen;
    linkAppend(metaScreen->heads, head);
    headCount++;
    metaScreen->headCount++;
    if (metaScreen->headCount > maxHeadsPerScreen)
        maxHeadsPerScreen = metaScreen->headCount;
    if (head->display != NULL)
        visDeleteStandardColormaps(head->display, head->screen);
    mainInitHeadPointerMap(head);
}

void mainAttachHeadToDisplay(Head *head, RealDisplay *realDisplay)
{
    realDisplay->headCount++;
    head->realDisplay = realDisplay;
    head->display = realDisplay->display;
    if (realDisplay->firstHead == NULL)
        realDisplay->firstHead = head;
}

// ---- mainInitHead ----

namespace {

struct HeadName {
    char host[256];
    int displayNumber;
    int screen;
    int family;
    char key[300];
    char screenName[320];
};

const char *parseHeadName(const char *configured, HeadName *parsed)
{
    const char *name = NULL;
    if (const char *message = dispResolveName(configured, &name))
        return message;
    if (name == NULL || !dispParseName(name, parsed->host, sizeof parsed->host,
                                       &parsed->displayNumber, &parsed->screen, &parsed->family))
        return msgFormat("Invalid X display name '%s'", name ? name : "NULL");
    if (parsed->displayNumber == proxyDisplayNumber && hostIsLocal(parsed->host))
        return msgFormat("Can't connect to display '%s' (same port used by %s)",
                         configured ? configured : name, logProgramName());
    snprintf(parsed->key, sizeof parsed->key, "%.255s:%d", parsed->host, parsed->displayNumber);
    snprintf(parsed->screenName, sizeof parsed->screenName, "%.255s:%d.%d", parsed->host,
             parsed->displayNumber, parsed->screen);
    const char *message = NULL;
    scrForEachHead([&](Head *head) {
        if (message == NULL && head->screen == parsed->screen &&
            strcmp(head->screenName, parsed->screenName) == 0)
            message = msgFormat("Screen '%s' already configured - Make sure each screen is "
                                "specified just once",
                                head->name);
    });
    return message;
}

// The new display's limits against those merged so far.
const char *mergeLimits(RealDisplay *realDisplay)
{
    Display *display = realDisplay->display;
    bool clients = clientCount > 0;
    if (ProtocolVersion(display) != protocolMajorVersion ||
        ProtocolRevision(display) < protocolMinorVersion) {
        if (clients)
            return msgFormat("X protocol version too old on server '%s'", realDisplay->name);
        protocolMajorVersion = static_cast<uint16_t>(ProtocolVersion(display));
        protocolMinorVersion = static_cast<uint16_t>(ProtocolRevision(display));
    }
    if (!dispIsRemote(display)) {
        if (const char *reason = dispCheckShm(display))
            logEmit(logWarningChannel, __FILE__, __LINE__,
                    logFormat("Display %s does not support shared memory: %s", realDisplay->name,
                              reason));
        else
            realDisplay->shmUsable = 1;
    }
    uint64_t maxRequest = 4 * static_cast<uint64_t>(XMaxRequestSize(display));
    if (maxRequest < proxyState->maxRequestBytes) {
        if (clients)
            return msgFormat("Maximum request size too small on server '%s'", realDisplay->name);
        proxyState->maxRequestBytes = static_cast<uint32_t>(maxRequest);
    }
    if (!clients) {
        uint32_t motion = static_cast<uint32_t>(XDisplayMotionBufferSize(display));
        uint32_t keycodes = static_cast<uint32_t>(xrcKeycodeCount(display, xrcCoreKeyboard));
        if (motion < proxyState->motionBufferSize)
            proxyState->motionBufferSize = motion;
        if (realDisplay->pointerButtons < pointerButtonCount)
            pointerButtonCount = realDisplay->pointerButtons;
        if (keycodes < proxyState->keycodeCount)
            proxyState->keycodeCount = keycodes;
    }
    proxyImageTemplate = *realDisplay->imageTemplate;
    return NULL;
}

const char *openRealDisplay(const char *configured, const HeadName *parsed, uint64_t connectTimeout,
                            MetaScreen *metaScreen, RealDisplay **result)
{
    for (RealDisplay *known = realDisplayList; known != NULL; known = known->next)
        if (strcmp(known->name, parsed->key) == 0) {
            *result = known;
            return NULL;
        }
    if (realDisplayList != NULL)
        return msgFormat("%s supports only one X window server - Use Plurivox for multiple X "
                         "window server",
                         logProgramName());
    auto *realDisplay = static_cast<RealDisplay *>(memCalloc(1, sizeof(RealDisplay)));
    if (realDisplay == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    realDisplay->index = realDisplayCount;
    strCopyBounded(realDisplay->name, parsed->key, sizeof realDisplay->name);
    strCopyBounded(realDisplay->configuredName, configured ? configured : "",
                   sizeof realDisplay->configuredName);
    realDisplay->connectTimeout = connectTimeout;
    const char *message = mainConnectDisplay(realDisplay);
    if (message == NULL)
        message = mergeLimits(realDisplay);
    if (message != NULL) {
        mainCloseDisplay(realDisplay, 0);
        free(realDisplay->imageTemplate);
        free(realDisplay);
        return message;
    }
    if (metaScreen != NULL)
        xproxyAppendRealDisplay(realDisplay);
    *result = realDisplay;
    return NULL;
}

} // namespace

Head *mainInitHead(const char *name, MetaScreen *metaScreen, RealDisplay *realDisplay,
                   uint64_t connectTimeout, int32_t borderWidth, uint16_t visualEmulation,
                   const char **message)
{
    HeadName parsed;
    *message = parseHeadName(name, &parsed);
    if (*message == NULL && realDisplay == NULL)
        *message = openRealDisplay(name, &parsed, connectTimeout, metaScreen, &realDisplay);
    if (*message != NULL)
        return NULL;
    Display *display = realDisplay->display;
    if (display == NULL || parsed.screen < 0 || parsed.screen >= ScreenCount(display)) {
        *message = msgFormat("No screen #%d on %s", parsed.screen,
                             display ? xmiscShortDisplayName(display) : realDisplay->name);
        return NULL;
    }
    Head *head = NULL;
    if ((*message = mainNewHead(parsed.screenName, parsed.screenName, display, parsed.screen,
                                visualEmulation, &head)) != NULL)
        return NULL;
    mainSetHeadBorder(head, borderWidth);
    mainAttachHeadToDisplay(head, realDisplay);
    if (metaScreen != NULL)
        mainAttachHeadToScreen(head, metaScreen);
    head->xid = ++serverXidCounter;
    if (!resAdd(head->xid, resKindHead, head)) {
        *message = msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    logStep("Init head %s (screen=%d xid=0x%x border=%u)...", head->name,
            metaScreen ? metaScreen->screenNumber : -1, head->xid, unsigned(head->border));
    return head;
}

// ---- Look-ups ----

Head *mainHeadOfRoot(RealDisplay *realDisplay, uint32_t rootWindow)
{
    Head *found = NULL;
    scrForEachHead([&](Head *head) {
        if (found == NULL && head->realDisplay == realDisplay && head->realRoot == rootWindow)
            found = head;
    });
    return found;
}

Head *mainHeadOfScreen(RealDisplay *realDisplay, int screen)
{
    Head *found = NULL;
    scrForEachHead([&](Head *head) {
        if (found == NULL && head->realDisplay == realDisplay && head->screen == screen)
            found = head;
    });
    return found;
}

Display *xproxyLinkDisplay(DisplayLink *link)
{
    if (link != NULL)
        return link->realDisplay ? link->realDisplay->display : NULL;
    return realDisplayList ? realDisplayList->display : NULL;
}
