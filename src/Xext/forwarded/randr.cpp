// Xext/forwarded/randr.cpp - the RANDR block: version 1.0 to 1.3 forwarded, roots
// mapped both ways, the display's time stamps noted, RRNotify sub-codes of
// newer displays dropped; and the screen-size changes of the display that
// the proxy's own connection hears.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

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
    {0, "RRQueryVersion", "bbsii", exact(12), extTapQuery, NULL, "bbsiii", queryVersionReply},
    {2, "RRSetScreenConfig", "bbsiiissss", exact(24), extTapQuery, setScreenConfig,
     "bbsiiiis", setScreenConfigReply},
    {4, "RRSelectInput", "bbsiss", exact(12), extTapQuery, lookupAndMapWindow, NULL, NULL},
    {5, "RRGetScreenInfo", "bbsi", exact(8), extTapQuery, lookupAndMapWindow, "bbsiiiiS",
     screenInfoReply},
};

const ExtRequestRow randr12Requests[] = {
    {6, "RRGetScreenSizeRange", "bbsi", exact(8), extTapQuery, lookupAndMapWindow, "bbsiS",
     NULL},
    {7, "RRSetScreenSize", "bbsissii", exact(20), extTapQuery, lookupAndMapWindow, NULL, NULL},
    {8, "RRGetScreenResources", "bbsi", exact(8), extTapQuery, lookupAndMapWindow, "H-20",
     timesAt8And12},
    {9, "RRGetOutputInfo", "bbsii", exact(12), extTapQuery, NULL, "H-22", timeAt8},
    {10, "RRListOutputProperties", "bbsi", exact(8), extTapQuery, NULL, "bbsissI", NULL},
    {11, "RRQueryOutputProperty", "bbsii", exact(12), extTapQuery, NULL, "bbsibbbbI", NULL},
    {12, "RRConfigureOutputProperty", "bbsiibbsI", atLeast(16), extTapQuery, NULL, NULL, NULL},
    // Format and unit count sit where ChangeProperty has them.
    {13, "RRChangeOutputProperty", "H24", atLeast(24), extTapQuery, changeOutputProperty, NULL,
     NULL},
    {14, "RRDeleteOutputProperty", "bbsii", exact(12), extTapQuery, NULL, NULL, NULL},
    {getOutputPropertyMinor, "RRGetOutputProperty", "bbsiiiiibbs", exact(28), extTapQuery,
     NULL, "bbsiiii", NULL},
    {16, "RRCreateMode", "bbsiississssssssi", atLeast(40), extTapQuery, createMode, "bbsii",
     NULL},
    {17, "RRDestroyMode", "bbsi", exact(8), extTapQuery, NULL, NULL, NULL},
    {18, "RRAddOutputMode", "bbsii", exact(12), extTapQuery, NULL, NULL, NULL},
    {19, "RRDeleteOutputMode", "bbsii", exact(12), extTapQuery, NULL, NULL, NULL},
    {20, "RRGetCrtcInfo", "bbsii", exact(12), extTapQuery, NULL, "bbsiissssissssI", timeAt8},
    {21, "RRSetCrtcConfig", "bbsiiississI", atLeast(28), extTapQuery, NULL, "bbsii", timeAt8},
    {22, "RRGetCrtcGammaSize", "bbsi", exact(8), extTapQuery, NULL, "bbsis", NULL},
    {23, "RRGetCrtcGamma", "bbsi", exact(8), extTapQuery, NULL, "bbsissiiiiiS", NULL},
    {24, "RRSetCrtcGamma", "bbsiS", atLeast(12), extTapQuery, setCrtcGamma, NULL, NULL},
};

const ExtRequestRow randr13Requests[] = {
    {25, "RRGetScreenResourcesCurrent", "bbsi", exact(8), extTapQuery, lookupAndMapWindow,
     "H-20", timesAt8And12},
    {26, "RRSetCrtcTransform", "bbsiiiiiiiiiis", atLeast(48), extTapQuery, setCrtcTransform,
     NULL, NULL},
    {27, "RRGetCrtcTransform", "bbsi", exact(8), extTapQuery, NULL, "H-21", NULL},
    {28, "RRGetPanning", "bbsi", exact(8), extTapQuery, NULL, "bbsiiS", timeAt8},
    {29, "RRSetPanning", "bbsiiS", exact(36), extTapQuery, NULL, "bbsii", timeAt8},
    {30, "RRSetOutputPrimary", "bbsii", exact(12), extTapQuery, mapWindow, NULL, NULL},
    {31, "RRGetOutputPrimary", "bbsi", exact(8), extTapQuery, lookupAndMapWindow, "bbsii",
     NULL},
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
    {"RRScreenChangeNotify", "bbsiiiiS", 4, screenChangeNotify},
};

const ExtEventRow randr12Events[] = {
    {"RRNotify", "bbsiiiiS", 4, randrNotify},
};

const ExtErrorRow randrErrors[] = {
    {"RRBadOutput", "RRBadOutput", extValueHex},
    {"RRBadCrtc", "RRBadCrtc", extValueHex},
    {"RRBadMode", "RRBadMode", extValueHex},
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
    if (const char *message =
            scrFollowHeadSize(head, WidthOfScreen(screen), HeightOfScreen(screen),
                              WidthMMOfScreen(screen), HeightMMOfScreen(screen)))
        logEmit(logNoteChannel, __FILE__, __LINE__, logFormat("%s", message));
    return true;
}
