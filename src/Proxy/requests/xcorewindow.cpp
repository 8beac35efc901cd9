// Proxy/requests/xcorewindow.cpp - the core request handlers of windows, atoms and
// properties (majors 1-21).
//
// The window handlers keep the model's tree in step with the real display
// request by request. CreateWindow enters the window before the display has
// accepted it, so it leaves an undo entry on the link: the display parser
// removes the window again when the display refuses the request. The
// property handlers forward almost unchanged; ChangeProperty also picks up
// the texts that name a client in the log.
#include "Proxy/xcore.h"
#include "Proxy/road/wire.h"
#include "runtime/bits.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/byteswap.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

#include <X11/X.h>
#include <X11/Xproto.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr uint8_t inputOutput = 1; // window class

// Value-mask bits of the two value lists.
constexpr uint32_t attributeBits = 0x7FFF;
constexpr uint32_t configureBits = 0x7F;
constexpr uint32_t eventMaskBit = 0x800;

// Window-manager properties whose STRING values name the client.
constexpr uint32_t atomString = 31;
constexpr uint32_t atomWmClientMachine = 36;
constexpr uint32_t atomWmName = 39;
constexpr uint32_t atomWmClass = 67;

// ---- Shared steps ----

ProxyWindow *lookupWindow(uint32_t id, const uint8_t *request, uint32_t length)
{
    return static_cast<ProxyWindow *>(xcoreLookup(id, resKindWindow, BadWindow, request, length));
}

// The window a request names at offset 4; NULL after BadWindow.
ProxyWindow *windowAt4(const uint8_t *request, uint32_t length)
{
    return lookupWindow(xcoreCard32(request + 4), request, length);
}

Head *firstHead(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// Forwards the request with the id at offset 4 translated by kind in the
// copy; the copy, or NULL after BadAlloc.
uint8_t *forwardWindow(const uint8_t *request, uint32_t length, uint32_t kind)
{
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), kind));
    return copy;
}

// The display's id of a window the model holds: only a root's differs, so
// the others skip the search of the screens.
uint32_t heldWindowOnDisplay(const ProxyWindow *window, uint32_t kind)
{
    return window->parent ? window->id : resToDisplayId(window->id, kind);
}

// forwardWindow for the window the model holds at offset 4.
uint8_t *forwardHeldWindow(const uint8_t *request, uint32_t length, const ProxyWindow *window,
                           uint32_t kind)
{
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, heldWindowOnDisplay(window, kind));
    return copy;
}

// Roots are the proxy's: the display must never see them destroyed, mapped,
// unmapped or configured by a client.
bool refuseRoot(const ProxyWindow *window, const uint8_t *request)
{
    if (window->parent)
        return false;
    if (logXhintChannel->activeTemplate)
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("No effect for root window in %s by %s", xprotoRequestLabel(request),
                          scrClientName(currentClient)));
    return true;
}

void tapWindowRequest(ProxyWindow *window, const uint8_t *request, uint32_t length)
{
    if (recordingCount != 0)
        trellRecordWindowRequest(window, request, length);
}

// A MapWindow or ConfigureWindow takes effect at once unless another client
// redirects the parent's substructure (the display then asks that client).
bool takesEffect(const ProxyWindow *window)
{
    return window->overrideRedirect || !window->parent ||
           !winOtherRedirects(window->parent, currentClient);
}

// The values after a value-mask, host order, into out (room for count).
void readValues(const uint8_t *values, uint32_t count, uint32_t *out)
{
    for (uint32_t i = 0; i < count; i++)
        out[i] = xcoreCard32(values + 4 * i);
}

// ---- Attribute values toward the display ----

// The value of attribute bit as the display gets it for the window.
uint32_t attributeToDisplay(uint32_t bit, uint32_t value, const ProxyWindow *window,
                            const Head *head, uint32_t displayMask)
{
    switch (bit) {
    case 1:
    case 3:
    case 8: // background-pixel, border-pixel, backing-pixel
        return pixToDisplay(value, window->visual, head);
    case 7: // backing-planes
        return pixToEmulatingVisual(value, window->visual, head);
    case 11: return displayMask;
    case 13: return resToDisplayId(value, resKindColormap);
    default: return value;
    }
}

// The client's event mask in a value list, 0 when the list has none.
uint32_t listedEventMask(uint32_t mask, const uint32_t *values)
{
    if (!(mask & eventMaskBit))
        return 0;
    return values[bitsCount(mask & (eventMaskBit - 1))];
}

// The value list of the mask's attributes at list, each value as the display
// gets it for the window.
void putAttributesToDisplay(uint8_t *list, uint32_t mask, const uint32_t *values,
                            const ProxyWindow *window, const Head *head, uint32_t displayMask)
{
    uint32_t i = 0;
    for (uint32_t rest = mask; rest; rest &= rest - 1, i++)
        wirePut32(list + 4 * i, attributeToDisplay((uint32_t)__builtin_ctz(rest), values[i], window,
                                                   head, displayMask));
}

// ---- CreateWindow ----

// The depth the window has on the display: an InputOutput window takes its
// visual's there (the carrier's for an emulated visual), unless the request
// names a depth the visual does not have, which the display is left to
// refuse.
uint32_t displayDepth(const ProxyWindow *window, uint32_t requestDepth)
{
    const VisualRecord *visual = window->visual;
    if (window->windowClass != inputOutput || !visual || window->depth != visual->depth)
        return requestDepth;
    const VisualRecord *emulated = pixEmulatedVisual(visual);
    return emulated ? emulated->carrierDepth : visual->depth;
}

// The visual of the request (0: the parent's); false after "invalid visual".
// The real server answers BadMatch with the id it looked up last, the
// parent's, as bad value.
bool setVisual(ProxyWindow *window, uint32_t visualId, const uint8_t *request, uint32_t length)
{
    if (visualId == 0) {
        window->visual = window->parent->visual;
        return true;
    }
    window->visual = scrFindVisual(window->screen, visualId);
    if (window->visual)
        return true;
    resRemove(window->id, resKindNone);
    xprotoSendError(BadMatch, xcoreCard32(request + 8), request, length, "invalid visual");
    return false;
}

// The request toward the display with its parent, visual, depth, pixels and
// event mask translated; false when it could not be reserved. Only an event
// mask of nothing leaves the list on the display's side: the others keep
// every value in its place, so the client's request goes on as a patched
// copy.
bool writeCreateWindow(ProxyWindow *window, const uint8_t *request, uint32_t length, uint32_t mask,
                       const uint32_t *values)
{
    ProxyClient *client = currentClient;
    if (!client->linkCount)
        return false;
    const Head *head = firstHead(window->screen);
    uint32_t displayMask = listedEventMask(mask, values);
    uint32_t parent = heldWindowOnDisplay(window->parent, resKindWindow);
    uint32_t visual = xproxyVisualToDisplay(xcoreCard32(request + 24), head);
    uint32_t depth = displayDepth(window, request[1]);
    if ((mask & eventMaskBit) && !displayMask) {
        uint32_t listed[15];
        uint32_t count = 0;
        for (uint32_t rest = mask, i = 0; rest; rest &= rest - 1, i++) {
            uint32_t bit = (uint32_t)__builtin_ctz(rest);
            if ((1u << bit) != eventMaskBit)
                listed[count++] = attributeToDisplay(bit, values[i], window, head, 0);
        }
        return xprotoWriteCreateWindowValues(&client->links[0]->writer, window->id, parent,
                                             (int16_t)xcoreCard16(request + 12),
                                             (int16_t)xcoreCard16(request + 14),
                                             xcoreCard16(request + 16), xcoreCard16(request + 18),
                                             xcoreCard16(request + 20), xcoreCard16(request + 22),
                                             visual, depth, mask & ~eventMaskBit, listed) != 0;
    }
    uint8_t *copy = xproxyForwardRequest(request, length, client->links[0]);
    if (!copy)
        return false;
    copy[1] = (uint8_t)depth;
    wirePut32(copy + 8, parent);
    wirePut32(copy + 24, visual);
    putAttributesToDisplay(copy + 32, mask, values, window, head, displayMask);
    return true;
}

// The value list behind a fixed part: a length of fixed + 4 per mask bit, a
// mask within bits; false after the error. The mask is 32 bits at maskAt, or
// 16 with wide false.
bool checkValueList(const uint8_t *request, uint32_t length, uint32_t fixed, uint32_t maskAt,
                    bool wide, uint32_t bits, uint32_t *mask)
{
    *mask = wide ? xcoreCard32(request + maskAt) : xcoreCard16(request + maskAt);
    if (!xcoreCheckLength(request, length, fixed + 4 * (uint64_t)bitsCount(*mask)))
        return false;
    if (*mask > bits) {
        xprotoSendError(BadValue, *mask, request, length, "invalid value mask");
        return false;
    }
    return true;
}

// The new window in the model and the table; NULL after the refusal.
ProxyWindow *createInModel(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4), parentId = xcoreCard32(request + 8);
    resLookupDrawable(currentClient, parentId);
    if (currentClient->lookupKind != resKindWindow) {
        xprotoSendError(BadWindow, parentId, request, length, NULL);
        return NULL;
    }
    if (resBadIdChoice(id)) {
        xprotoSendError(BadIDChoice, id, request, length, NULL);
        return NULL;
    }
    ProxyWindow *window =
        winCreate(id, static_cast<ProxyWindow *>(currentClient->lookupObject),
                  (int16_t)xcoreCard16(request + 12), (int16_t)xcoreCard16(request + 14),
                  xcoreCard16(request + 16), xcoreCard16(request + 18), xcoreCard16(request + 20),
                  (uint8_t)xcoreCard16(request + 22), request[1]);
    // A failed entry has released the window already.
    if (!window || !resAdd(id, resKindWindow, window)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return NULL;
    }
    return window;
}

int createWindow(uint8_t *request, uint32_t length)
{
    uint32_t mask;
    if (!checkValueList(request, length, 32, 28, true, attributeBits, &mask))
        return 0;
    ProxyWindow *window = createInModel(request, length);
    if (!window || !setVisual(window, xcoreCard32(request + 24), request, length))
        return 0;
    uint32_t values[15];
    readValues(request + 32, bitsCount(mask), values);
    winApplyAttributes(window, mask, values, 1);
    if (xcoreRecords(recordDrawing))
        trellRecordCreateWindow(request, length, window);
    if (!writeCreateWindow(window, request, length, mask, values)) {
        resRemove(window->id, resKindNone);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    xcoreQueuePending(pendingUndoCreate, (void *)(uintptr_t)window->id, NULL);
    return 0;
}

// ---- ChangeWindowAttributes ----

int changeWindowAttributes(uint8_t *request, uint32_t length)
{
    uint32_t mask;
    if (!checkValueList(request, length, 12, 8, true, attributeBits, &mask))
        return 0;
    ProxyWindow *window = lookupWindow(xcoreCard32(request + 4), request, length);
    if (!window)
        return 0;
    tapWindowRequest(window, request, length);
    uint32_t values[15];
    readValues(request + 12, bitsCount(mask), values);
    uint32_t displayMask = listedEventMask(mask, values);
    uint8_t *copy = forwardHeldWindow(request, length, window, resKindWindow);
    if (!copy)
        return 0;
    putAttributesToDisplay(copy + 12, mask, values, window, firstHead(window->screen), displayMask);
    winApplyAttributes(window, mask, values, 0);
    return 0;
}

// ---- GetWindowAttributes ----

struct AttributesRecord {
    uint8_t backingStore;
    uint8_t bitGravity;
    uint8_t winGravity;
    uint32_t ownMask;
    uint32_t allMasks;
    Head *head;
};

int getWindowAttributes(uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
    ProxyWindow *window = lookupWindow(xcoreCard32(request + 4), request, length);
    if (!window)
        return 0;
    auto *record = static_cast<AttributesRecord *>(memAlloc(sizeof(AttributesRecord)));
    if (!record) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    *record =
        AttributesRecord{window->backingStore,     window->bitGravity, window->winGravity, 0, 0,
                         firstHead(window->screen)};
    for (const MaskEntry *entry = window->selections; entry; entry = entry->next) {
        record->allMasks |= entry->mask;
        if (entry->client == currentClient)
            record->ownMask = entry->mask;
    }
    if (!forwardHeldWindow(request, length, window, resKindWindow)) {
        free(record);
        return 0;
    }
    xcoreQueuePending(X_GetWindowAttributes, record, free);
    return 0;
}

// The model's attributes in place of the display's, which knows the carrier
// of an emulated visual.
int getWindowAttributesReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    auto *record = static_cast<AttributesRecord *>(xcoreTakePending(X_GetWindowAttributes));
    const Head *head = record ? record->head : NULL;
    if (length >= 44) {
        wirePut32(reply + 8,
                  xproxyVisualFromDisplay(wireGet32(reply + 8), currentLink->realDisplay, head));
        // The default colormap's id on the display is not the client's.
        wirePut32(reply + 28, mainProxyIdOfDisplayId(wireGet32(reply + 28)));
        if (record) {
            reply[1] = record->backingStore;
            reply[14] = record->bitGravity;
            reply[15] = record->winGravity;
            wirePut32(reply + 32, record->allMasks);
            wirePut32(reply + 36, record->ownMask);
        }
    }
    free(record);
    seqSendReply(reply, length, xcoreReplyLayout(reply, X_GetWindowAttributes));
    return 0;
}

// ---- Destroying, mapping and unmapping ----

int destroyWindow(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window || refuseRoot(window, request))
        return 0;
    tapWindowRequest(window, request, length);
    if (forwardHeldWindow(request, length, window, resKindRealRoot))
        resRemove(window->id, resKindNone);
    return 0;
}

int destroySubwindows(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window)
        return 0;
    if (recordingCount != 0)
        trellRecordSubwindowsRequest(window, request, length, X_DestroyWindow);
    // A root is accepted: the copy names the proxy's root window on the
    // Head, whose children are exactly the clients' top-level windows.
    if (!forwardHeldWindow(request, length, window, resKindWindow))
        return 0;
    winUnmapSubwindows(window);
    while (ProxyWindow *child = window->bottomChild) {
        resRemove(child->id, resKindNone);
        if (window->bottomChild == child) { // a child without its table entry
            logProblem("UNE", __FILE__, __LINE__);
            winDestroy(child);
        }
    }
    return 0;
}

void syncDirectRendering(const ProxyWindow *window)
{
    const Head *head = firstHead(window->screen);
    if (head)
        dGLSyncDrawable(head, heldWindowOnDisplay(window, resKindRealRoot));
}

int mapWindow(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window || refuseRoot(window, request))
        return 0;
    if (takesEffect(window))
        tapWindowRequest(window, request, length);
    if (!forwardHeldWindow(request, length, window, resKindRealRoot))
        return 0;
    syncDirectRendering(window);
    winMap(window);
    return 0;
}

int unmapWindow(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window || refuseRoot(window, request))
        return 0;
    tapWindowRequest(window, request, length);
    if (!forwardHeldWindow(request, length, window, resKindRealRoot))
        return 0;
    syncDirectRendering(window);
    winUnmap(window, 0);
    return 0;
}

int mapSubwindows(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window)
        return 0;
    if (recordingCount != 0)
        trellRecordSubwindowsRequest(window, request, length, X_MapWindow);
    if (!forwardHeldWindow(request, length, window, resKindWindow))
        return 0;
    // From the top down; winMap skips mapped children and, where another
    // client redirects the window's substructure, those not override-redirect.
    for (ProxyWindow *child = window->topChild; child; child = child->below)
        winMap(child);
    return 0;
}

int unmapSubwindows(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window)
        return 0;
    tapWindowRequest(window, request, length);
    if (forwardHeldWindow(request, length, window, resKindWindow))
        winUnmapSubwindows(window);
    return 0;
}

// ---- Save-set and reparenting ----

int changeSaveSet(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window)
        return 0;
    if (request[1] > 1) {
        xprotoSendError(BadValue, request[1], request, length, NULL);
        return 0;
    }
    if (window->creator == currentClient) {
        xprotoSendError(BadMatch, window->id, request, length, NULL);
        return 0;
    }
    if (winChangeSaveSet(currentClient, window, request[1]) == BadAlloc) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    forwardHeldWindow(request, length, window, resKindWindow);
    return 0;
}

int reparentWindow(uint8_t *request, uint32_t length)
{
    uint32_t windowId = xcoreCard32(request + 4), parentId = xcoreCard32(request + 8);
    if (xcoreRecords(recordDrawing)) {
        resLookupDrawable(currentClient, windowId);
        trellRecordDrawableRequest(request, length);
    }
    ProxyWindow *parent = lookupWindow(parentId, request, length);
    ProxyWindow *window = parent ? lookupWindow(windowId, request, length) : NULL;
    if (!window)
        return 0;
    // The model decides first: the display must not see a reparenting the
    // model cannot follow.
    if (winReparent(window, parent, (int16_t)xcoreCard16(request + 12),
                    (int16_t)xcoreCard16(request + 14)) == BadMatch) {
        xprotoSendError(BadMatch, windowId, request, length, NULL);
        return 0;
    }
    if (uint8_t *copy = forwardHeldWindow(request, length, window, resKindWindow))
        wirePut32(copy + 8, heldWindowOnDisplay(parent, resKindWindow));
    return 0;
}

// ---- Configuration ----

int configureWindow(uint8_t *request, uint32_t length)
{
    uint32_t mask;
    if (!checkValueList(request, length, 12, 8, false, configureBits, &mask))
        return 0;
    ProxyWindow *window = lookupWindow(xcoreCard32(request + 4), request, length);
    if (!window || refuseRoot(window, request))
        return 0;
    if (takesEffect(window))
        tapWindowRequest(window, request, length);
    uint32_t values[7], displayValues[7];
    uint32_t count = bitsCount(mask);
    readValues(request + 12, count, values);
    memcpy(displayValues, values, sizeof values);
    if (mask & 0x20) // the sibling
        displayValues[bitsCount(mask & 0x1F)] =
            resToDisplayId(values[bitsCount(mask & 0x1F)], resKindWindow);
    if (!currentClient->linkCount ||
        !xprotoWriteConfigureWindow(&currentClient->links[0]->writer,
                                    heldWindowOnDisplay(window, resKindRealRoot), mask,
                                    displayValues)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    // The display answers a request the model refuses with its own error.
    uint16_t width = window->width, height = window->height;
    winConfigure(window, mask, values);
    // The GL library keeps buffers of the window's size for it.
    const Head *head = firstHead(window->screen);
    if (head && (window->width != width || window->height != height))
        dGLWindowResized(head, heldWindowOnDisplay(window, resKindRealRoot), window->width,
                         window->height);
    return 0;
}

int circulateWindow(uint8_t *request, uint32_t length)
{
    ProxyWindow *window = windowAt4(request, length);
    if (!window)
        return 0;
    tapWindowRequest(window, request, length);
    // Other directions are the display's BadValue: the model stays as it is.
    if (forwardHeldWindow(request, length, window, resKindWindow) && request[1] <= 1)
        winCirculate(window, request[1]);
    return 0;
}

// ---- GetGeometry and QueryTree ----

struct GeometryRecord {
    uint32_t drawable;
    Head *head;
};

int getGeometry(uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
    uint32_t drawable = xcoreCard32(request + 4);
    auto *record = static_cast<GeometryRecord *>(memAlloc(sizeof(GeometryRecord)));
    if (!record) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    *record = GeometryRecord{drawable, firstHead(resScreenOfDrawable(drawable))};
    uint8_t *copy = xcoreForward(request, length);
    if (!copy) {
        free(record);
        return 0;
    }
    wirePut32(copy + 4, xproxyMapDrawable(drawable, record->head));
    xcoreQueuePending(X_GetGeometry, record, free);
    return 0;
}

// The depth and root as the client knows them: an emulated visual's own
// depth, the MetaScreen's root at 0, 0.
int getGeometryReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    auto *record = static_cast<GeometryRecord *>(xcoreTakePending(X_GetGeometry));
    if (record && record->head) {
        const VisualRecord *visual = xprotoDrawableVisual(record->drawable);
        const VisualRecord *emulated = pixEmulatedVisual(visual);
        uint8_t onDisplay = emulated ? emulated->carrierDepth : visual ? visual->depth : 0;
        if (visual && reply[1] == onDisplay)
            reply[1] = visual->depth;
        uint32_t root = record->head->metaScreen->rootId;
        wirePut32(reply + 8, root);
        if (record->drawable == root)
            wirePut32(reply + 12, 0);
    }
    free(record);
    seqSendReply(reply, length, xcoreReplyLayout(reply, X_GetGeometry));
    return 0;
}

// A request of one window id (or none checked) that the display answers:
// QueryTree, GetProperty, ListProperties, DeleteProperty.
int forwardQuery(uint8_t *request, uint32_t length, RecordClass recordClass)
{
    if (xcoreRecords(recordClass)) {
        if (recordClass == recordQueries)
            trellRecordQueryRequest(request, length);
        else
            trellRecordRequest(request, length);
    }
    forwardWindow(request, length, resKindWindow);
    return 0;
}

int queryTree(uint8_t *request, uint32_t length)
{
    return forwardQuery(request, length, recordQueries);
}

// ---- Atoms ----

int internAtom(uint8_t *request, uint32_t length)
{
    if (!xcoreCheckLength(request, length, 8 + (uint64_t)wirePad4(xcoreCard16(request + 4))))
        return 0;
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    xcoreForward(request, length);
    return 0;
}

int getAtomName(uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
    xcoreForward(request, length);
    return 0;
}

// ---- Properties ----

// A text of at most size - 1 bytes, taken only while the client has none.
void captureText(char *text, size_t size, const uint8_t *value, uint32_t valueLength)
{
    if (text[0])
        return;
    size_t n = valueLength < size - 1 ? valueLength : size - 1;
    memcpy(text, value, n);
    text[n] = 0;
}

// The first STRING values of WM_NAME, WM_CLASS (its class part, behind the
// first NUL) and WM_CLIENT_MACHINE name the client in the log; value holds
// exactly valueLength bytes.
void captureWmText(ProxyClient *client, uint32_t property, const uint8_t *value,
                   uint32_t valueLength)
{
    if (property == atomWmClientMachine) {
        captureText(client->clientMachine, sizeof client->clientMachine, value, valueLength);
    } else if (property == atomWmName) {
        captureText(client->wmName, sizeof client->wmName, value, valueLength);
    } else if (property == atomWmClass) {
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(value, 0, valueLength));
        if (nul)
            captureText(client->wmClass, sizeof client->wmClass, nul + 1,
                        valueLength - (uint32_t)(nul + 1 - value));
    }
}

int changeProperty(uint8_t *request, uint32_t length)
{
    // The value's layout follows the format: a format the protocol does not
    // have is the display's BadValue, and no layout can convert it. The
    // row's layout converts the fields before the value.
    uint8_t format = request[16];
    if (format != 8 && format != 16 && format != 32) {
        xprotoSendError(BadValue, format, request, length, NULL);
        return 0;
    }
    if (currentClient->parser.swapped && format != 8)
        swapByLayout(format == 16 ? "S" : "I", request + 24, request + length);
    uint32_t units = xcoreCard32(request + 20);
    uint64_t valueLength = (uint64_t)units * format / 8;
    if (!xcoreCheckLength(request, length, 24 + xcorePad4(valueLength)))
        return 0;
    // A window the model does not hold may still exist on the display: a
    // selection requestor that is a client of the display itself gets its
    // property this way, and the display answers for an id that is no window.
    ProxyWindow *window =
        static_cast<ProxyWindow *>(resLookup(xcoreCard32(request + 4), resKindWindow));
    if (window) {
        window->propertiesSet = 1;
        if (xcoreCard32(request + 12) == atomString && format == 8 && units != 0)
            captureWmText(currentClient, xcoreCard32(request + 8), request + 24, units);
    }
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
    forwardWindow(request, length, resKindWindow);
    return 0;
}

int deleteProperty(uint8_t *request, uint32_t length)
{
    return forwardQuery(request, length, recordState);
}

int getProperty(uint8_t *request, uint32_t length)
{
    return forwardQuery(request, length, recordQueries);
}

int listProperties(uint8_t *request, uint32_t length)
{
    return forwardQuery(request, length, recordQueries);
}

const CoreRequestRow windowRows[] = {
    {.major = X_CreateWindow,
     .name = "CreateWindow",
     .layout = "bbsiissssssI",
     .length = atLeast(32),
     .handler = createWindow},
    {.major = X_ChangeWindowAttributes,
     .name = "ChangeWindowAttributes",
     .layout = "bbsI",
     .length = atLeast(12),
     .handler = changeWindowAttributes},
    {.major = X_GetWindowAttributes,
     .name = "GetWindowAttributes",
     .layout = "bbsi",
     .length = exact(8),
     .handler = getWindowAttributes,
     .replyLayout = "bbsiisbbiibbbbiiis",
     .reply = getWindowAttributesReply},
    {.major = X_DestroyWindow,
     .name = "DestroyWindow",
     .layout = "bbsi",
     .length = exact(8),
     .handler = destroyWindow},
    {.major = X_DestroySubwindows,
     .name = "DestroySubwindows",
     .layout = "bbsi",
     .length = exact(8),
     .handler = destroySubwindows},
    {.major = X_ChangeSaveSet,
     .name = "ChangeSaveSet",
     .layout = "bbsi",
     .length = exact(8),
     .handler = changeSaveSet},
    {.major = X_ReparentWindow,
     .name = "ReparentWindow",
     .layout = "bbsiiss",
     .length = exact(16),
     .handler = reparentWindow},
    {.major = X_MapWindow,
     .name = "MapWindow",
     .layout = "bbsi",
     .length = exact(8),
     .handler = mapWindow},
    {.major = X_MapSubwindows,
     .name = "MapSubwindows",
     .layout = "bbsi",
     .length = exact(8),
     .handler = mapSubwindows},
    {.major = X_UnmapWindow,
     .name = "UnmapWindow",
     .layout = "bbsi",
     .length = exact(8),
     .handler = unmapWindow},
    {.major = X_UnmapSubwindows,
     .name = "UnmapSubwindows",
     .layout = "bbsi",
     .length = exact(8),
     .handler = unmapSubwindows},
    {.major = X_ConfigureWindow,
     .name = "ConfigureWindow",
     .layout = "bbsissI",
     .length = atLeast(12),
     .handler = configureWindow},
    {.major = X_CirculateWindow,
     .name = "CirculateWindow",
     .layout = "bbsi",
     .length = exact(8),
     .handler = circulateWindow},
    {.major = X_GetGeometry,
     .name = "GetGeometry",
     .layout = "bbsi",
     .length = exact(8),
     .handler = getGeometry,
     .replyLayout = "bbsiisssss",
     .reply = getGeometryReply},
    {.major = X_QueryTree,
     .name = "QueryTree",
     .layout = "bbsi",
     .length = exact(8),
     .handler = queryTree,
     .replyLayout = "bbsiiissiiiI"},
    {.major = X_InternAtom,
     .name = "InternAtom",
     .layout = "bbss",
     .length = atLeast(8),
     .handler = internAtom,
     .replyLayout = "bbsii"},
    {.major = X_GetAtomName,
     .name = "GetAtomName",
     .layout = "bbsi",
     .length = exact(8),
     .handler = getAtomName,
     .replyLayout = "bbsis"},
    {.major = X_ChangeProperty,
     .name = "ChangeProperty",
     .layout = "bbsiiibbbbi",
     .length = atLeast(24),
     .handler = changeProperty},
    {.major = X_DeleteProperty,
     .name = "DeleteProperty",
     .layout = "bbsii",
     .length = exact(12),
     .handler = deleteProperty},
    // The format-8 form; xcoreReplyLayout picks the others by the format.
    {.major = X_GetProperty,
     .name = "GetProperty",
     .layout = "bbsiiiii",
     .length = exact(24),
     .handler = getProperty,
     .replyLayout = "bbsiiii"},
    {.major = X_ListProperties,
     .name = "ListProperties",
     .layout = "bbsi",
     .length = exact(8),
     .handler = listProperties,
     .replyLayout = "bbsissiiiiiI"},
};

} // namespace

void xcoreInstallWindowHandlers()
{
    xcoreStoreCoreRows(windowRows, std::size(windowRows));
}
