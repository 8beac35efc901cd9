// Xext/forwarded/randr.cpp - the RANDR block: version 1.0 to 1.3 forwarded, roots
// mapped both ways, the display's time stamps noted, RRNotify sub-codes of
// newer displays dropped; and the screen-size changes of the display that
// the proxy's own connection hears.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/randr.h>

#include "Xext/forwarded/randr.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/screens/misc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "xhelpers/misc.h"

#include <iterator>

namespace {

constexpr uint16_t version1_1 = 65;
constexpr uint16_t version1_2 = 66;

// Minors whose replies the block edits beyond a time stamp.
constexpr uint8_t getOutputPropertyMinor = 15;

void randrClose()
{
    scrForEachHead([](Head *head) {
        if (head->display != NULL && xmiscFindExtension(head->display, "RANDR") != NULL)
            XRRSelectInput(head->display, head->realRoot, 0);
    });
    proxyState->extensions.randrRecord = NULL;
}

bool sentByClient(const uint8_t *event)
{
    return (event[0] & 0x80) != 0;
}

void noteTime(const uint8_t *packet, uint32_t at)
{
    mainNoteServerTime(wireGet32(packet + at), currentLink);
}

// A root of the display (its real root or the proxy's root window on a
// Head) becomes the MetaScreen's root as clients know it.
void mapRootToClient(uint8_t *packet, uint32_t at)
{
    wirePut32(packet + at, mainProxyIdOfDisplayId(wireGet32(packet + at)));
}

// ---- Requests ----

// The window at bytes 4-7, looked up (the client's current MetaScreen) and
// translated in the forwarded copy.
void lookupAndMapWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    resLookupDrawable(currentClient, xcoreCard32(request + 4));
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
}

// The same translation without a look-up.
void mapWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
}

// ---- RRSetScreenConfig (2) ----

// Any drawable may name the screen: mapped for the first Head of the
// MetaScreen its look-up found.
void setScreenConfig(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    MetaScreen *screen = resLookupDrawable(currentClient, xcoreCard32(request + 4));
    uint8_t *copy = xcoreForward(request, length);
    if (copy && screen)
        wirePut32(copy + 4, xproxyMapDrawable(xcoreCard32(request + 4), screen->heads));
}

// ---- RRChangeOutputProperty (13) ----

// The data's size from its format and unit count, in 64 bits; a format
// other than 8, 16 and 32 is the display's to refuse.
void changeOutputProperty(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t format = request[16];
    if (format == 8 || format == 16 || format == 32) {
        uint64_t bytes = (uint64_t)xcoreCard32(request + 20) * (format / 8);
        if (!xcoreCheckLength(request, length, 24 + xcorePad4(bytes)))
            return;
    }
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- RRCreateMode (16) ----

void createMode(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint64_t nameLength = xcoreCard16(request + 34);
    if (!xcoreCheckLength(request, length, 40 + xcorePad4(nameLength)))
        return;
    lookupAndMapWindow(row, request, length);
}

// ---- RRSetCrtcGamma (24) ----

// Three ramps of the size's 16-bit entries.
void setCrtcGamma(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint64_t size = xcoreCard16(request + 8);
    if (!xcoreCheckLength(request, length, 12 + xcorePad4(6 * size)))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- RRSetCrtcTransform (26) ----

// Only a filter name, no filter values: the values' layout is the
// filter's, which the proxy cannot know to convert.
void setCrtcTransform(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint64_t nameBytes = xcoreCard16(request + 44);
    if (!xcoreCheckLength(request, length, 48 + xcorePad4(nameBytes)))
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- Replies ----

// Never newer than the registered version: a client that believed a 1.4
// display would send minors the proxy does not serve.
void queryVersionReply(uint8_t *reply, uint32_t)
{
    const ExtensionRecord *record = proxyState->extensions.randrRecord;
    uint32_t major = record->version / 64, minor = record->version % 64;
    uint32_t displayMajor = wireGet32(reply + 8), displayMinor = wireGet32(reply + 12);
    if (displayMajor > major || (displayMajor == major && displayMinor > minor)) {
        wirePut32(reply + 8, major);
        wirePut32(reply + 12, minor);
    }
}

void setScreenConfigReply(uint8_t *reply, uint32_t)
{
    noteTime(reply, 8);
    noteTime(reply, 12);
    mapRootToClient(reply, 16);
}

void screenInfoReply(uint8_t *reply, uint32_t)
{
    mapRootToClient(reply, 8);
    noteTime(reply, 12);
    noteTime(reply, 16);
}

void timesAt8And12(uint8_t *reply, uint32_t)
{
    noteTime(reply, 8);
    noteTime(reply, 12);
}

void timeAt8(uint8_t *reply, uint32_t)
{
    noteTime(reply, 8);
}

// The property's data is converted by its format (byte 1).
int getOutputPropertyReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    const char *layout = reply[1] == 16   ? "bbsiiiiiiiS"
                         : reply[1] == 32 ? "bbsiiiiiiiI"
                                          : "bbsiiii";
    seqSendReply(reply, length, layout);
    return 0;
}

// ---- Rows ----

// Every request is recorded as a query, the ones that change the
// display's configuration included. Output, CRTC, mode and atom ids are
// the display's own and pass unchanged.
const ExtRequestRow randr10Requests[] = {
    {.minor = X_RRQueryVersion,
     .name = "RRQueryVersion",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "bbsiii",
     .replyFix = queryVersionReply},
    {.minor = X_RRSetScreenConfig,
     .name = "RRSetScreenConfig",
     .layout = "bbsiiissss",
     .length = exact(24),
     .tap = extTapQuery,
     .handler = setScreenConfig,
     .replyLayout = "bbsiiiis",
     .replyFix = setScreenConfigReply},
    {.minor = X_RRSelectInput,
     .name = "RRSelectInput",
     .layout = "bbsiss",
     .length = exact(12),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow},
    {.minor = X_RRGetScreenInfo,
     .name = "RRGetScreenInfo",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow,
     .replyLayout = "bbsiiiiS",
     .replyFix = screenInfoReply},
};

const ExtRequestRow randr12Requests[] = {
    {.minor = X_RRGetScreenSizeRange,
     .name = "RRGetScreenSizeRange",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow,
     .replyLayout = "bbsiS"},
    {.minor = X_RRSetScreenSize,
     .name = "RRSetScreenSize",
     .layout = "bbsissii",
     .length = exact(20),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow},
    {.minor = X_RRGetScreenResources,
     .name = "RRGetScreenResources",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow,
     .replyLayout = "H-20",
     .replyFix = timesAt8And12},
    {.minor = X_RRGetOutputInfo,
     .name = "RRGetOutputInfo",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "H-22",
     .replyFix = timeAt8},
    {.minor = X_RRListOutputProperties,
     .name = "RRListOutputProperties",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsissI"},
    {.minor = X_RRQueryOutputProperty,
     .name = "RRQueryOutputProperty",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "bbsibbbbI"},
    {.minor = X_RRConfigureOutputProperty,
     .name = "RRConfigureOutputProperty",
     .layout = "bbsiibbsI",
     .length = atLeast(16),
     .tap = extTapQuery},
    // Format and unit count sit where ChangeProperty has them.
    {.minor = X_RRChangeOutputProperty,
     .name = "RRChangeOutputProperty",
     .layout = "H24",
     .length = atLeast(24),
     .tap = extTapQuery,
     .handler = changeOutputProperty},
    {.minor = X_RRDeleteOutputProperty,
     .name = "RRDeleteOutputProperty",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery},
    {.minor = getOutputPropertyMinor,
     .name = "RRGetOutputProperty",
     .layout = "bbsiiiiibbs",
     .length = exact(28),
     .tap = extTapQuery,
     .replyLayout = "bbsiiii"},
    {.minor = X_RRCreateMode,
     .name = "RRCreateMode",
     .layout = "bbsiississssssssi",
     .length = atLeast(40),
     .tap = extTapQuery,
     .handler = createMode,
     .replyLayout = "bbsii"},
    {.minor = X_RRDestroyMode,
     .name = "RRDestroyMode",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery},
    {.minor = X_RRAddOutputMode,
     .name = "RRAddOutputMode",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery},
    {.minor = X_RRDeleteOutputMode,
     .name = "RRDeleteOutputMode",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery},
    {.minor = X_RRGetCrtcInfo,
     .name = "RRGetCrtcInfo",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .replyLayout = "bbsiissssissssI",
     .replyFix = timeAt8},
    {.minor = X_RRSetCrtcConfig,
     .name = "RRSetCrtcConfig",
     .layout = "bbsiiississI",
     .length = atLeast(28),
     .tap = extTapQuery,
     .replyLayout = "bbsii",
     .replyFix = timeAt8},
    {.minor = X_RRGetCrtcGammaSize,
     .name = "RRGetCrtcGammaSize",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsis"},
    {.minor = X_RRGetCrtcGamma,
     .name = "RRGetCrtcGamma",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsissiiiiiS"},
    {.minor = X_RRSetCrtcGamma,
     .name = "RRSetCrtcGamma",
     .layout = "bbsiS",
     .length = atLeast(12),
     .tap = extTapQuery,
     .handler = setCrtcGamma},
};

const ExtRequestRow randr13Requests[] = {
    {.minor = X_RRGetScreenResourcesCurrent,
     .name = "RRGetScreenResourcesCurrent",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow,
     .replyLayout = "H-20",
     .replyFix = timesAt8And12},
    {.minor = X_RRSetCrtcTransform,
     .name = "RRSetCrtcTransform",
     .layout = "bbsiiiiiiiiiis",
     .length = atLeast(48),
     .tap = extTapQuery,
     .handler = setCrtcTransform},
    {.minor = X_RRGetCrtcTransform,
     .name = "RRGetCrtcTransform",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "H-21"},
    {.minor = X_RRGetPanning,
     .name = "RRGetPanning",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiiS",
     .replyFix = timeAt8},
    {.minor = X_RRSetPanning,
     .name = "RRSetPanning",
     .layout = "bbsiiS",
     .length = exact(36),
     .tap = extTapQuery,
     .replyLayout = "bbsii",
     .replyFix = timeAt8},
    {.minor = X_RRSetOutputPrimary,
     .name = "RRSetOutputPrimary",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapQuery,
     .handler = mapWindow},
    {.minor = X_RRGetOutputPrimary,
     .name = "RRGetOutputPrimary",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = lookupAndMapWindow,
     .replyLayout = "bbsii"},
};

// ---- Events ----

void sendEvent(uint8_t *event, const char *layout)
{
    xproxyMapSequence(currentLink, wireGet16(event + 2));
    wirePut16(event + 2, currentClient->currentSequence);
    if (xcoreRecords(recordEvents))
        trellRecordEvent(event);
    seqSendEvent(event, layout, 0);
}

int screenChangeNotify(uint8_t *event)
{
    if (!sentByClient(event)) {
        noteTime(event, 4);
        noteTime(event, 8);
    }
    mapRootToClient(event, 12);
    mapRootToClient(event, 16);
    sendEvent(event, "bbsiiiiS");
    return 0;
}

// The sub-codes of RANDR 1.3: the time stamps and window of each, and
// its layout.
struct NotifyKind {
    uint8_t times[2]; // 0: none
    uint8_t window;
    const char *layout;
};

const NotifyKind notifyKinds[] = {
    {{4, 0}, 8, "bbsiiiiS"},    // CrtcChange
    {{4, 8}, 12, "bbsiiiiiis"}, // OutputChange
    {{16, 0}, 4, "bbsiiii"},    // OutputProperty
};

// A sub-code of a newer display has a layout the proxy cannot know: it is
// dropped before anything of it is mapped, recorded or sent.
int randrNotify(uint8_t *event)
{
    uint32_t subCode = event[1];
    if (subCode >= std::size(notifyKinds)) {
        logProblem("UNE", __FILE__, __LINE__);
        return 0;
    }
    const NotifyKind &kind = notifyKinds[subCode];
    if (!sentByClient(event))
        for (uint8_t at : kind.times)
            if (at)
                noteTime(event, at);
    mapRootToClient(event, kind.window);
    sendEvent(event, kind.layout);
    return 0;
}

const ExtEventRow randr10Events[] = {
    {.name = "RRScreenChangeNotify",
     .layout = "bbsiiiiS",
     .timeOffset = 4,
     .handler = screenChangeNotify,
     .code = RRScreenChangeNotify},
};

const ExtEventRow randr12Events[] = {
    {.name = "RRNotify",
     .layout = "bbsiiiiS",
     .timeOffset = 4,
     .handler = randrNotify,
     .code = RRNotify},
};

const ExtErrorRow randrErrors[] = {
    {.name = "RRBadOutput", .logText = "RRBadOutput", .style = extValueHex, .code = BadRROutput},
    {.name = "RRBadCrtc", .logText = "RRBadCrtc", .style = extValueHex, .code = BadRRCrtc},
    {.name = "RRBadMode", .logText = "RRBadMode", .style = extValueHex, .code = BadRRMode},
};

// ---- Screen changes of the display ----

Head *headOfRoot(Display *display, uint32_t root)
{
    for (RealDisplay *real = realDisplayList; real != NULL; real = real->next)
        if (real->display == display)
            return mainHeadOfRoot(real, root);
    return NULL;
}

void selectScreenChanges()
{
    scrForEachHead([](Head *head) {
        if (head->display != NULL && xmiscFindExtension(head->display, "RANDR") != NULL)
            XRRSelectInput(head->display, head->realRoot, RRScreenChangeNotifyMask);
    });
}

} // namespace

const char *randrInit(ExtensionRecord *slot)
{
    if (const char *message = extRegister(slot, "RANDR", 2, 3))
        return message;
    slot->closeHook = randrClose;
    extBlockStoreRequests(slot, randr10Requests, std::size(randr10Requests));
    extBlockStoreEvents(slot, randr10Events, std::size(randr10Events));
    extBlockStoreErrors(slot, randrErrors, std::size(randrErrors));
    if (slot->version > version1_1) {
        extBlockStoreRequests(slot, randr12Requests, std::size(randr12Requests));
        proxyState->replyHandlers[slot->major + 256 * getOutputPropertyMinor] =
            getOutputPropertyReply;
        // RRNotify's code follows RRScreenChangeNotify's.
        extBlockStoreEvents(slot, randr12Events, std::size(randr12Events));
    }
    if (slot->version > version1_2)
        extBlockStoreRequests(slot, randr13Requests, std::size(randr13Requests));
    proxyState->extensions.randrRecord = slot;
    selectScreenChanges();
    return NULL;
}

bool randrDisplayEvent(Display *display, XEvent *event)
{
    if (proxyState->extensions.randrRecord == NULL)
        return false;
    const XExtCodes *codes = xmiscFindExtension(display, "RANDR");
    if (codes == NULL || event->type != codes->first_event + RRScreenChangeNotify)
        return false;
    // Xlib's own idea of the screen follows first: the Head reads it there,
    // with the rotation already undone.
    XRRUpdateConfiguration(event);
    auto *change = reinterpret_cast<XRRScreenChangeNotifyEvent *>(event);
    Head *head = headOfRoot(display, (uint32_t)change->root);
    if (head == NULL)
        return true;
    Screen *screen = ScreenOfDisplay(display, head->screen);
    if (const char *message = scrFollowHeadSize(head, WidthOfScreen(screen), HeightOfScreen(screen),
                                                WidthMMOfScreen(screen), HeightMMOfScreen(screen)))
        logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("%s", message));
    return true;
}
