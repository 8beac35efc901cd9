// Xext/buffers/doublebuf.cpp - DOUBLE-BUFFER: forwarded with a record of every
// back-buffer name, or emulated by a pair of Multi-Buffering image buffers
// per window on displays that have only Multi-Buffering.
//
// Under the emulation a window's names all stand for one back buffer, as
// on a display with the extension: the pair is made for the first name
// (buffer A its id, buffer B its second id) and the window's first record
// keeps the toggle. Deallocating the first name moves the pair to the next
// one, made anew under its ids, so that no id the client gave back stays a
// buffer on the display.
#include "Xext/buffers/doublebuf.h"

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/dbeproto.h>

#include <cstdlib>
#include <iterator>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/extblock.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/trell/describe.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"

namespace {

DbeBackBuffer *firstOfWindow(const ProxyWindow *window)
{
    for (DbeBackBuffer *buffer = proxyState->extensions.dbeBackBuffers; buffer;
         buffer = buffer->next)
        if (buffer->window == window)
            return buffer;
    return NULL;
}

} // namespace

void dbeReleaseBackBuffer(DbeBackBuffer *buffer)
{
    linkUnlink(proxyState->extensions.dbeBackBuffers, buffer);
    free(buffer);
}

void dbeFreeWindowBackBuffers(ProxyWindow *window)
{
    while (DbeBackBuffer *buffer = firstOfWindow(window)) {
        // A record the table does not hold under its name would never leave
        // the list through the table, and the loop would not end.
        if (resLookup(buffer->name, resKindDbeBackBuffer) == buffer)
            resRemove(buffer->name, resKindNone);
        else
            dbeReleaseBackBuffer(buffer);
    }
}

// ---- The block ----

namespace {

void dbeClose()
{
    proxyState->extensions.dbeRecord = NULL;
}

bool emulates(const MetaScreen *screen)
{
    const Head *head = screen ? screen->heads : NULL;
    return head && head->realDisplay && head->realDisplay->emulateDoubleBuffer;
}

// The display of the first Head of the first MetaScreen.
bool firstEmulates()
{
    return emulates(proxyState->metaScreens);
}

// The display of the client's current MetaScreen (after the request's
// look-up).
bool clientEmulates()
{
    return emulates(static_cast<const MetaScreen *>(currentClient->lookupScreen));
}

DisplayLink *clientLink()
{
    return currentClient->links[0];
}

uint16_t sequence()
{
    return (uint16_t)currentClient->requestCount;
}

// The back-buffer name's swap action as the Multi-Buffering update action
// of the same number.
uint8_t updateAction(uint8_t swapAction)
{
    if (swapAction <= 3)
        return swapAction;
    logProblem("UNE", __FILE__, __LINE__);
    return 0;
}

// The window's next record after buffer, or NULL.
DbeBackBuffer *nextOfWindow(const DbeBackBuffer *buffer)
{
    for (DbeBackBuffer *other = buffer->next; other; other = other->next)
        if (other->window == buffer->window)
            return other;
    return NULL;
}

void sendOwnReply(uint8_t minor, uint8_t *reply, uint32_t length, const char *layout)
{
    wirePut16(reply + 2, sequence());
    seqSendClientReply(proxyState->extensions.dbeRecord->major, minor, reply, length, layout,
                       currentClient);
}

// ---- DbeGetVersion (0) ----

void getVersion(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (!firstEmulates()) {
        xcoreForward(request, length);
        return;
    }
    uint8_t reply[32] = {};
    uint16_t version = proxyState->extensions.dbeRecord->version;
    reply[8] = (uint8_t)(version / 64);
    reply[9] = (uint8_t)(version % 64);
    sendOwnReply(0, reply, sizeof reply, "bbsibb");
}

void versionReply(uint8_t *reply, uint32_t)
{
    uint16_t version = proxyState->extensions.dbeRecord->version;
    reply[8] = (uint8_t)(version / 64);
    reply[9] = (uint8_t)(version % 64);
}

// ---- DbeAllocateBackBufferName (1) ----

void allocate(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4), name = xcoreCard32(request + 8);
    uint8_t swapAction = request[12];
    resLookupDrawable(currentClient, id);
    extBlockTap(row, request, length);
    auto *window =
        static_cast<ProxyWindow *>(xcoreLookup(id, resKindWindow, BadWindow, request, length));
    if (!window || !extBlockFreshId(name, request, length))
        return;
    auto *buffer = static_cast<DbeBackBuffer *>(memCalloc(1, sizeof(DbeBackBuffer)));
    if (!buffer) {
        xprotoSendError(BadAlloc, 24, request, length, NULL);
        return;
    }
    buffer->window = window;
    buffer->name = name;
    buffer->swapAction = swapAction;
    buffer->secondBuffer = resNewId(currentClient);
    linkAppend(proxyState->extensions.dbeBackBuffers, buffer);
    if (!resAdd(name, resKindDbeBackBuffer, buffer)) { // released by its kind
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    if (clientEmulates()) {
        if (firstOfWindow(window) != buffer) // another name of the pair
            return;
        if (!mbufWriteCreateImageBuffers(clientLink(), resToDisplayId(id, resKindWindow),
                                         updateAction(swapAction), 0, name, buffer->secondBuffer)) {
            resRemove(name, resKindNone);
            xprotoSendError(BadAlloc, 0, request, length, NULL);
        }
        return;
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy) {
        resRemove(name, resKindNone);
        return;
    }
    wirePut32(copy + 4, resToDisplayId(id, resKindWindow));
    // An error of the display for this request takes the name out again.
    xcoreQueuePending(pendingUndoCreate, (void *)(uintptr_t)name, NULL);
}

// ---- DbeDeallocateBackBufferName (2) ----

// The emulation's pair moves on to the window's next name, or goes.
bool releasePair(DbeBackBuffer *buffer)
{
    if (firstOfWindow(buffer->window) != buffer)
        return true;
    uint32_t window = resToDisplayId(buffer->window->id, resKindWindow);
    DbeBackBuffer *next = nextOfWindow(buffer);
    if (!next)
        return mbufWriteDestroyImageBuffers(clientLink(), window);
    next->toggle = 0;
    return mbufWriteCreateImageBuffers(clientLink(), window, updateAction(next->swapAction), 0,
                                       next->name, next->secondBuffer);
}

void deallocate(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t name = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, name);
    extBlockTap(row, request, length);
    auto *buffer = static_cast<DbeBackBuffer *>(resLookup(name, resKindDbeBackBuffer));
    if (!buffer) {
        xprotoSendExtensionError(DbeBadBuffer, name, request, length, NULL);
        return;
    }
    if (clientEmulates()) {
        if (!releasePair(buffer)) {
            xprotoSendError(BadAlloc, 0, request, length, NULL);
            return;
        }
    } else if (!xcoreForward(request, length)) {
        return;
    }
    resRemove(name, resKindNone);
}

// ---- DbeSwapBuffers (3) ----

void swapBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t count = xcoreCard32(request + 4);
    if (!xcoreCheckLength(request, length, 8 + 8 * (uint64_t)count))
        return;
    extBlockTap(row, request, length);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = request + 8 + 8 * i;
        uint32_t id = xcoreCard32(entry);
        uint8_t swapAction = entry[4];
        resLookupDrawable(currentClient, id);
        auto *window = static_cast<ProxyWindow *>(resLookupWindow(id));
        DbeBackBuffer *buffer = window ? firstOfWindow(window) : NULL;
        if (!buffer) {
            // As the display answers: a window without back buffer does
            // not match.
            xprotoSendError(window ? BadMatch : BadWindow, id, request, length, NULL);
            return;
        }
        if (clientEmulates()) {
            if (swapAction != buffer->swapAction)
                logEmit(logXhintChannel, __FILE__, __LINE__,
                        logFormat("Swap action changed from %u to %u", buffer->swapAction,
                                  swapAction));
            uint32_t shown = buffer->toggle ? buffer->name : buffer->secondBuffer;
            if (!mbufWriteDisplayImageBuffers(clientLink(), 0, 0, shown)) {
                xprotoSendError(BadAlloc, 0, request, length, NULL);
                return;
            }
        } else if (uint8_t *one =
                       xproxyNewRequest(clientLink(), proxyState->extensions.dbeRecord->major, 3,
                                        16)) {
            wirePut32(one + 4, 1);
            wirePut32(one + 8, resToDisplayId(id, resKindWindow));
            wirePut32(one + 12, 0);
            one[12] = swapAction;
        }
        buffer->toggle ^= 1;
    }
}

// ---- DbeBeginIdiom (4), DbeEndIdiom (5) ----

void idiom(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (firstEmulates())
        return;
    extBlockTap(row, request, length);
    xcoreForward(request, length);
}

// ---- DbeGetVisualInfo (6) ----

void appendCard32(std::vector<uint8_t> &data, uint32_t value, bool swapped)
{
    uint8_t bytes[4];
    wirePut32(bytes, swapped ? __builtin_bswap32(value) : value);
    data.insert(data.end(), bytes, bytes + 4);
}

// The double-buffered visuals of the screen: a count, then {visual, depth,
// performance level, 2 unused} each; in the client's byte order.
void appendScreen(std::vector<uint8_t> &data, const MetaScreen *screen, bool swapped)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < screen->visualCount; i++)
        count += screen->visuals[i].doubleBuffer != 0;
    appendCard32(data, count, swapped);
    for (uint32_t i = 0; i < screen->visualCount; i++) {
        const VisualRecord &visual = screen->visuals[i];
        if (!visual.doubleBuffer)
            continue;
        appendCard32(data, visual.visualId, swapped);
        data.push_back(visual.depth);
        data.push_back(visual.doubleBufferLevel);
        data.push_back(0);
        data.push_back(0);
    }
}

void getVisualInfo(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t count = xcoreCard32(request + 4);
    if (!xcoreCheckLength(request, length, 8 + 4 * (uint64_t)count))
        return;
    extBlockTap(row, request, length);
    std::vector<const MetaScreen *> screens;
    if (count == 0) {
        for (const MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
            screens.push_back(screen);
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id = xcoreCard32(request + 8 + 4 * i);
        void *object = NULL;
        uint32_t kind = resLookupKind(id, &object);
        if (kind == resKindWindow)
            screens.push_back(static_cast<ProxyWindow *>(object)->screen);
        else if (kind == resKindPixmap)
            screens.push_back(static_cast<ProxyPixmap *>(object)->screen);
        else {
            xprotoSendError(BadDrawable, id, request, length, NULL);
            return;
        }
    }
    bool swapped = currentClient->parser.swapped;
    std::vector<uint8_t> reply(32, 0);
    for (const MetaScreen *screen : screens)
        appendScreen(reply, screen, swapped);
    wirePut32(&reply[8], (uint32_t)screens.size());
    sendOwnReply(6, reply.data(), (uint32_t)reply.size(), "bbsii");
}

// Never asked of a display.
void unexpectedVisualInfo(uint8_t *, uint32_t)
{
    logProblem("UNE", __FILE__, __LINE__);
}

// ---- DbeGetBackBufferAttributes (7) ----

void getAttributes(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t name = xcoreCard32(request + 4);
    extBlockTap(row, request, length);
    resLookupDrawable(currentClient, name);
    if (!clientEmulates()) {
        xcoreForward(request, length);
        return;
    }
    auto *buffer = static_cast<DbeBackBuffer *>(resLookup(name, resKindDbeBackBuffer));
    uint8_t reply[32] = {};
    wirePut32(reply + 8, buffer ? buffer->window->id : 0);
    sendOwnReply(7, reply, sizeof reply, "bbsii");
}

// The display names the window of a back buffer on the proxy's root window
// on a Head by that window: clients know it as their MetaScreen's root.
void attributesReply(uint8_t *reply, uint32_t)
{
    wirePut32(reply + 8, mainProxyIdOfDisplayId(wireGet32(reply + 8)));
}

const ExtRequestRow dbeRequests[] = {
    {.minor = X_DbeGetVersion,
     .name = "DbeGetVersion",
     .layout = "bbsbbs",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = getVersion,
     .replyLayout = "bbsi",
     .replyFix = versionReply},
    {.minor = X_DbeAllocateBackBufferName,
     .name = "DbeAllocateBackBufferName",
     .layout = "bbsii",
     .length = exact(16),
     .tap = extTapDrawable,
     .handler = allocate},
    {.minor = X_DbeDeallocateBackBufferName,
     .name = "DbeDeallocateBackBufferName",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapDrawable,
     .handler = deallocate},
    {.minor = X_DbeSwapBuffers,
     .name = "DbeSwapBuffers",
     .layout = "bbsi[ibbs]",
     .length = atLeast(8),
     .tap = extTapGraphics,
     .handler = swapBuffers},
    {.minor = X_DbeBeginIdiom,
     .name = "DbeBeginIdiom",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapGraphics,
     .handler = idiom},
    {.minor = X_DbeEndIdiom,
     .name = "DbeEndIdiom",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapGraphics,
     .handler = idiom},
    {.minor = X_DbeGetVisualInfo,
     .name = "DbeGetVisualInfo",
     .layout = "bbsI",
     .length = atLeast(8),
     .tap = extTapQuery,
     .handler = getVisualInfo,
     .replyLayout = "bbsii",
     .replyFix = unexpectedVisualInfo},
    {.minor = X_DbeGetBackBufferAttributes,
     .name = "DbeGetBackBufferAttributes",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = getAttributes,
     .replyLayout = "bbsii",
     .replyFix = attributesReply},
};

const ExtErrorRow dbeErrors[] = {
    {.name = "DbeBadBuffer", .logText = "DbeBadBuffer", .style = extValueHex, .code = DbeBadBuffer},
};

const ExtensionBlock dbeBlock = {
    "DOUBLE-BUFFER",      dbeRequests, std::size(dbeRequests),     NULL, 0, dbeErrors,
    std::size(dbeErrors), dbeClose,    &ExtensionSlots::dbeRecord,
};

} // namespace

const char *dbeInit(ExtensionRecord *slot)
{
    for (RealDisplay *real = realDisplayList; real; real = real->next) {
        int opcode = real->emulateDoubleBuffer && real->display
                         ? dispMultiBufferingOpcode(real->display)
                         : 0;
        if (opcode) {
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Emulating DOUBLE-BUFFER by Multi-Buffering on %s...", real->name));
            if (proxyState->extensions.mbufOpcode == 0)
                proxyState->extensions.mbufOpcode = (uint8_t)opcode;
            continue;
        }
        real->emulateDoubleBuffer = 0;
        int major = 0, minor = 0;
        if (!real->display || !dispQueryDbe(real->display, &major, &minor))
            return msgFormat("Display %s does not support extension %s",
                             real->display ? xmiscShortDisplayName(real->display) : real->name,
                             "DOUBLE-BUFFER");
        if (major * 64 + minor < (int)slot->version)
            slot->version = (uint16_t)(major * 64 + minor);
    }
    return extBlockInstall(slot, &dbeBlock);
}

uint32_t dbeHiddenBuffer(const DbeBackBuffer *buffer)
{
    const DbeBackBuffer *pair = firstOfWindow(buffer->window);
    if (!pair)
        pair = buffer;
    return pair->toggle ? pair->name : pair->secondBuffer;
}

int dbeCopyBackBuffers(RequestWriter *writer)
{
    DbeBackBuffer *first = proxyState->extensions.dbeBackBuffers;
    const ExtensionRecord *record = proxyState->extensions.dbeRecord;
    if (!first || !record)
        return 1;
    logStep("Copying double buffers...");
    for (DbeBackBuffer *buffer = first; buffer; buffer = buffer->next) {
        if (!trellWriterCoversWindow(buffer->window, writer))
            continue;
        if (!trellEnsureVisualForWriter(buffer->window->visual, writer))
            return 0;
        uint8_t *request = writer->reserve(writer->user, record->major, 1, 16);
        if (!request)
            return 0;
        wirePut32(request + 4, buffer->window->id);
        wirePut32(request + 8, buffer->name);
        wirePut32(request + 12, 0);
        request[12] = buffer->swapAction;
    }
    return 1;
}
