// Xext/buffers/mbuf.cpp - Multi-Buffering, forwarded: the image buffers of each
// window kept in the model, and the requests the DOUBLE-BUFFER emulation
// writes.
#include "Xext/buffers/mbuf.h"

#include <algorithm>
#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/multibufproto.h>

#include <cstdlib>
#include <iterator>
#include <vector>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"
#include "Xext/trell/describe.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

void mbufReleaseImageBuffer(MbufImageBuffer *buffer)
{
    if (buffer->window)
        linkUnlink(buffer->window->multiBuffers, buffer);
    free(buffer);
    uint32_t &count = proxyState->extensions.mbufBufferCount;
    if (count > 0)
        count--;
}

void mbufFreeWindowBuffers(ProxyWindow *window)
{
    while (MbufImageBuffer *buffer = window->multiBuffers) {
        // A buffer the table does not hold under its id would stay first in
        // the list for ever.
        // A buffer on the list names this window (set as it is linked), so its release unlinks it
        // before it is freed.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        if (resLookup(buffer->id, resKindMbufBuffer) == buffer)
            resRemove(buffer->id, resKindNone);
        else
            mbufReleaseImageBuffer(buffer);
    }
}

// ---- The block ----

namespace {

void mbufClose()
{
    proxyState->extensions.mbufRecord = NULL;
    proxyState->extensions.mbufOpcode = 0;
}

Head *clientsFirstHead()
{
    auto *screen = static_cast<MetaScreen *>(currentClient->lookupScreen);
    return screen ? screen->heads : NULL;
}

// The id at `at` looked up for the recorder's window filter, the tap, the
// forward; the id goes on as mapped (0: unchanged, 1: a window, 2: a
// drawable of the client's first Head). The forwarded copy, or NULL.
uint8_t *forwardNaming(const ExtRequestRow *row, uint8_t *request, uint32_t length, uint32_t at,
                       int mapping)
{
    uint32_t id = length >= at + 4 ? xcoreCard32(request + at) : 0;
    if (row->tap != extTapQuery && length >= at + 4)
        resLookupDrawable(currentClient, id);
    extBlockTap(row, request, length);
    if (row->tap == extTapQuery && length >= at + 4)
        resLookupDrawable(currentClient, id);
    uint8_t *copy = xcoreForward(request, length);
    if (!copy || mapping == 0)
        return copy;
    wirePut32(copy + at, mapping == 1 ? resToDisplayId(id, resKindWindow)
                                      : xproxyMapDrawable(id, clientsFirstHead()));
    return copy;
}

void windowAt4(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardNaming(row, request, length, 4, 1);
}

void bufferAt4(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardNaming(row, request, length, 4, 0);
}

void drawableAt4(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardNaming(row, request, length, 4, 2);
}

void firstBufferAt8(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardNaming(row, request, length, 8, 0);
}

void parentAt12(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    forwardNaming(row, request, length, 12, 1);
}

// Every id of the list must be the client's to take, each once; checked
// before anything changes, so that a refused list leaves the window's
// buffers as the display keeps them. The refused id, or 0.
uint32_t refusedId(const uint8_t *ids, uint32_t count)
{
    std::vector<uint32_t> sorted(count);
    for (uint32_t i = 0; i < count; i++) {
        sorted[i] = xcoreCard32(ids + 4 * i);
        if (resBadIdChoice(sorted[i]))
            return sorted[i];
    }
    std::sort(sorted.begin(), sorted.end());
    auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    return twice == sorted.end() ? 0 : *twice;
}

// The window's buffers become those of the list; the earlier ones leave
// the model.
void createImageBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, id);
    extBlockTap(row, request, length);
    auto *window =
        static_cast<ProxyWindow *>(xcoreLookup(id, resKindWindow, BadWindow, request, length));
    if (!window)
        return;
    uint32_t count = (length - 12) / 4;
    if (uint32_t refused = refusedId(request + 12, count)) {
        xprotoSendError(BadIDChoice, refused, request, length, NULL);
        return;
    }
    mbufFreeWindowBuffers(window);
    for (uint32_t i = 0; i < count; i++) {
        auto *buffer = static_cast<MbufImageBuffer *>(memCalloc(1, sizeof(MbufImageBuffer)));
        if (!buffer) {
            xprotoSendError(BadAlloc, 0, request, length, NULL);
            return;
        }
        buffer->id = xcoreCard32(request + 12 + 4 * i);
        buffer->updateAction = request[8];
        buffer->updateHint = request[9];
        buffer->window = window;
        linkAppend(window->multiBuffers, buffer);
        proxyState->extensions.mbufBufferCount++;
        if (!resAdd(buffer->id, resKindMbufBuffer, buffer)) { // released by its kind
            xprotoSendError(BadAlloc, 0, request, length, NULL);
            return;
        }
    }
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, resToDisplayId(id, resKindWindow));
}

void destroyImageBuffers(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!forwardNaming(row, request, length, 4, 1))
        return;
    if (auto *window = static_cast<ProxyWindow *>(resLookupWindow(xcoreCard32(request + 4))))
        mbufFreeWindowBuffers(window);
}

// The version of the record: major at byte 8, minor at byte 9.
void versionReply(uint8_t *reply, uint32_t)
{
    const ExtensionRecord *record = proxyState->extensions.mbufRecord;
    reply[8] = (uint8_t)(record->version / 64);
    reply[9] = (uint8_t)(record->version % 64);
}

const ExtRequestRow mbufRequests[] = {
    {.minor = X_MbufGetBufferVersion,
     .name = "MbufGetBufferVersion",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsibbs",
     .replyFix = versionReply},
    {.minor = X_MbufCreateImageBuffers,
     .name = "MbufCreateImageBuffers",
     .layout = "bbsibbsI",
     .length = atLeast(12),
     .tap = extTapDrawable,
     .handler = createImageBuffers,
     .replyLayout = "bbsissI"},
    {.minor = X_MbufDestroyImageBuffers,
     .name = "MbufDestroyImageBuffers",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapDrawable,
     .handler = destroyImageBuffers},
    {.minor = X_MbufDisplayImageBuffers,
     .name = "MbufDisplayImageBuffers",
     .layout = "bbsssI",
     .length = atLeast(8),
     .tap = extTapDrawable,
     .handler = firstBufferAt8},
    {.minor = X_MbufSetMBufferAttributes,
     .name = "MbufSetMBufferAttributes",
     .layout = "bbsI",
     .length = atLeast(12),
     .tap = extTapDrawable,
     .handler = windowAt4},
    {.minor = X_MbufGetMBufferAttributes,
     .name = "MbufGetMBufferAttributes",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = windowAt4,
     .replyLayout = "bbsisbbbbsI"},
    // The value list after the mask is one word per bit.
    {.minor = X_MbufSetBufferAttributes,
     .name = "MbufSetBufferAttributes",
     .layout = "bbsiI",
     .length = atLeast(12),
     .tap = extTapDrawable,
     .handler = bufferAt4},
    {.minor = X_MbufGetBufferAttributes,
     .name = "MbufGetBufferAttributes",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = bufferAt4,
     .replyLayout = "bbsiiisbbiii"},
    {.minor = X_MbufGetBufferInfo,
     .name = "MbufGetBufferInfo",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = drawableAt4,
     .replyLayout = "bbsissiiiii[isbb]"},
    // Followed by the window's value list, one word per bit of the mask.
    {.minor = X_MbufCreateStereoWindow,
     .name = "MbufCreateStereoWindow",
     .layout = "bbsbbbbiiiissssssiiI",
     .length = atLeast(44),
     .tap = extTapDrawable,
     .handler = parentAt12},
    {.minor = X_MbufClearImageBufferArea,
     .name = "MbufClearImageBufferArea",
     .layout = "bbsissss",
     .length = exact(20),
     .tap = extTapDrawable,
     .handler = bufferAt4},
};

const ExtEventRow mbufEvents[] = {
    {.name = "ClobberNotify", .layout = "bbsi", .code = MultibufferClobberNotify},
    {.name = "UpdateNotify", .layout = "bbsii", .code = MultibufferUpdateNotify},
};

const ExtErrorRow mbufErrors[] = {
    {.name = "MbufBadBuffer",
     .logText = "BadMultibuffer",
     .style = extValueHex,
     .code = MultibufferBadBuffer},
};

const ExtensionBlock mbufBlock = {
    "Multi-Buffering",           mbufRequests, std::size(mbufRequests), mbufEvents,
    std::size(mbufEvents),       mbufErrors,   std::size(mbufErrors),   mbufClose,
    &ExtensionSlots::mbufRecord,
};

void ignoreMarker(uint8_t *, void *) {}
void ignoreMarkerData(void *) {}

// A request of the proxy's own on the link, or NULL.
uint8_t *newRequest(DisplayLink *link, uint8_t minor, uint32_t length)
{
    uint8_t major = proxyState->extensions.mbufOpcode;
    return major ? xproxyNewRequest(link, major, minor, length) : NULL;
}

} // namespace

const char *mbufInit(ExtensionRecord *slot)
{
    if (const char *message = extBlockInstall(slot, &mbufBlock))
        return message;
    proxyState->extensions.mbufOpcode = slot->major;
    return NULL;
}

int mbufWriteCreateImageBuffers(DisplayLink *link, uint32_t window, uint8_t updateAction,
                                uint8_t updateHint, uint32_t buffer1, uint32_t buffer2)
{
    uint8_t major = proxyState->extensions.mbufOpcode;
    auto *record = static_cast<MarkerRecord *>(memAlloc(sizeof(MarkerRecord)));
    uint8_t *request = major && record ? outbReserve(&link->output, 20) : NULL;
    if (!request) {
        free(record);
        return 0;
    }
    request[0] = major;
    request[1] = 1;
    wirePut16(request + 2, 5);
    wirePut32(request + 4, window);
    request[8] = updateAction;
    request[9] = updateHint;
    wirePut16(request + 10, 0);
    wirePut32(request + 12, buffer1);
    wirePut32(request + 16, buffer2);
    // Answered as a marker: the reply goes to no client.
    *record = MarkerRecord{ignoreMarker, NULL, ignoreMarkerData};
    link->lastNotedRequest = ++link->requestsSent;
    xproxyQueuePending(link, pendingMarker, record, xproxyRunCleanup);
    xproxyNoteRequest(pendingMarker, link);
    return 1;
}

int mbufWriteDestroyImageBuffers(DisplayLink *link, uint32_t window)
{
    uint8_t *request = newRequest(link, 2, 8);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    return 1;
}

int mbufWriteDisplayImageBuffers(DisplayLink *link, uint16_t minDelay, uint16_t maxDelay,
                                 uint32_t buffer)
{
    uint8_t *request = newRequest(link, 3, 12);
    if (!request)
        return 0;
    wirePut16(request + 4, minDelay);
    wirePut16(request + 6, maxDelay);
    wirePut32(request + 8, buffer);
    return 1;
}

int mbufCopyImageBuffers(RequestWriter *writer)
{
    uint32_t total = proxyState->extensions.mbufBufferCount;
    if (total == 0)
        return 1;
    logStep("Copying %u multi buffers...", total);
    uint8_t major = proxyState->extensions.mbufOpcode;
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        for (ProxyWindow *window = screen->rootWindow; window;
             window = winNextPreorder(window, screen->rootWindow)) {
            MbufImageBuffer *first = window->multiBuffers;
            if (!first || !trellWriterCoversWindow(window, writer))
                continue;
            if (!trellEnsureVisualForWriter(window->visual, writer))
                return 0;
            // A window's list is written whole, however long.
            uint32_t count = 0;
            for (MbufImageBuffer *b = first; b; b = b->next)
                count++;
            uint8_t *request = writer->reserve(writer->user, major, 1, 12 + 4 * count);
            if (!request)
                return 0;
            wirePut32(request + 4, window->id);
            request[8] = first->updateAction;
            request[9] = first->updateHint;
            wirePut16(request + 10, 0);
            uint8_t *at = request + 12;
            for (MbufImageBuffer *b = first; b; b = b->next, at += 4)
                wirePut32(at, b->id);
        }
    }
    return 1;
}
