// Proxy/requests/xcorecolor.cpp - the core request handlers of colormaps and colours
// (majors 78-92) and the fixers of their replies.
//
// Every request keeps the colormap model in step with the display. A
// colormap of an emulated visual is an AllocAll colormap of its carrier on
// the display, which has no free cell to give: its allocations are answered
// here by the proxy's own cell allocator, and the display only receives the
// colours (StoreColors). Pixels of such a colormap are translated both ways.
// Before the protocol codec (which xcore.h brings in), whose colour
// replies take Xlib's record.
#include <X11/Xlib.h>

#include "Proxy/xcore.h"

#include <X11/Xproto.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/core11G.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/colornames.h"

namespace {

// ---- Shared steps ----

bool isDynamic(const ProxyColormap *colormap)
{
    return colormap->visual && (colormap->visual->visualClass & 1);
}

EmulatedColormap *emulatedOf(ProxyColormap *colormap)
{
    return pixEmulatedVisual(colormap->visual) ? &colormap->emulated : nullptr;
}

Head *headOf(const ProxyColormap *colormap)
{
    return colormap->screen ? colormap->screen->heads : nullptr;
}

// Drawing tap: the recorder reads the object that resLookupDrawable leaves.
void tapDrawing(const uint8_t *request, uint32_t length, uint32_t id)
{
    if (!xcoreRecords(recordDrawing))
        return;
    resLookupDrawable(currentClient, id);
    trellRecordDrawableRequest(request, length);
}

void tapState(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordState))
        trellRecordRequest(request, length);
}

void tapQuery(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
}

void tapColorAlloc(const ProxyColormap *colormap, const ColorItem *item)
{
    if (xcoreRecords(recordDrawing))
        trellRecordClientColorAlloc(colormap, item);
}

ProxyColormap *lookupColormap(uint32_t id, const uint8_t *request, uint32_t length)
{
    return static_cast<ProxyColormap *>(
        xcoreLookup(id, resKindColormap, BadColor, request, length));
}

void *asPending(uint32_t id)
{
    return reinterpret_cast<void *>(uintptr_t(id));
}

// Forwards the request with its colormap id (bytes 4-7) translated; NULL
// after BadAlloc.
uint8_t *forwardWithColormap(const uint8_t *request, uint32_t length, uint32_t id)
{
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, resToDisplayId(id, resKindColormap));
    return copy;
}

// The colormap of the request's pending entry; NULL when the request left
// none or the colormap went meanwhile (after "UNE"): the reply then passes
// unchanged.
ProxyColormap *pendingColormap(uint8_t major)
{
    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(xcoreTakePending(major)));
    if (id == 0)
        return nullptr;
    auto *colormap = static_cast<ProxyColormap *>(resLookup(id, resKindColormap));
    if (!colormap)
        logProblem("UNE", __FILE__, __LINE__);
    return colormap;
}

// A model update of a reply failed: the client gets BadAlloc for its
// request instead of the reply.
void replaceByBadAlloc(uint8_t major)
{
    const uint8_t request[4] = {major, 0, 1, 0};
    core11SendXError(BadAlloc, 0, request, sizeof request, currentClient->currentSequence, NULL,
                     currentClient);
}

void sendReply(uint8_t *reply, uint32_t length, const char *layout)
{
    xcoreReplySequence(reply);
    seqSendReply(reply, length, layout);
}

// Colours stored into an emulated colormap: its private cells, and the
// model for them (the model has no cell entries for them).
void storeEmulated(ProxyColormap *colormap, const ColorItem *items, uint32_t count)
{
    EmulatedColormap *emulated = &colormap->emulated;
    emuStoreColors(emulated, items, count);
    for (uint32_t i = 0; i < count; i++)
        if (emuCellWritable(emulated, items[i].pixel))
            resStoreCell(colormap, &items[i]);
}

// The colour of an emulated allocation goes to the display and the model.
bool storeAllocated(ProxyColormap *colormap, const ColorItem *item)
{
    ColorItem stored = *item;
    stored.flags = DoRed | DoGreen | DoBlue;
    resStoreCell(colormap, &stored);
    return core11WriteStoreColor(currentClient->links[0],
                                 resToDisplayId(colormap->id, resKindColormap),
                                 pixToDisplay(item->pixel, colormap->visual, headOf(colormap)),
                                 item->red, item->green, item->blue) != 0;
}

// ---- Colormaps ----

// The carrier colormap has the client's id on the display; AllocAll gives
// the creator every cell, as the display would.
void setUpEmulated(ProxyColormap *colormap, uint8_t alloc)
{
    emuCreateColormap(NULL, 0, colormap->visual, &colormap->emulated);
    colormap->emulated.displayColormap = resToDisplayId(colormap->id, resKindColormap);
    uint32_t pixels[256];
    const uint32_t size = colormap->visual->colormapSize;
    if (alloc == AllocAll)
        emuAllocColorCells(&colormap->emulated, 0, NULL, 0, pixels, size < 256 ? size : 256);
}

int createColormap(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t windowId = xcoreCard32(request + 8);
    const uint32_t visualId = xcoreCard32(request + 12);
    tapDrawing(request, length, windowId);
    // A display names a bad alloc before anything else it finds wrong.
    if (request[1] > AllocAll) {
        xprotoSendError(BadValue, request[1], request, length, "invalid alloc");
        return 0;
    }
    auto *window = static_cast<ProxyWindow *>(
        xcoreLookup(windowId, resKindWindow, BadWindow, request, length));
    if (!window)
        return 0;
    if (resBadIdChoice(id)) {
        xprotoSendError(BadIDChoice, id, request, length, NULL);
        return 0;
    }
    VisualRecord *visual = scrFindVisual(window->screen, visualId);
    if (!visual) {
        xprotoSendError(BadMatch, visualId, request, length, "invalid visual");
        return 0;
    }
    ProxyColormap *colormap = resNewColormap(currentClient, id, window->screen, visual, request[1]);
    if (!colormap) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    if (pixEmulatedVisual(visual))
        setUpEmulated(colormap, request[1]);
    uint8_t *copy = forwardWithColormap(request, length, id);
    if (!copy) {
        resRemove(id, 0);
        return 0;
    }
    const Head *head = window->screen->heads;
    copy[1] = xproxyColormapAlloc(request[1], visual, head);
    wirePut32(copy + 8, resToDisplayId(windowId, resKindWindow));
    wirePut32(copy + 12, xproxyVisualToDisplay(visualId, head));
    xcoreQueuePending(255, asPending(id), NULL);
    return 0;
}

bool isDefaultColormap(const ProxyColormap *colormap)
{
    return colormap->screen && colormap->screen->defaultColormap == colormap->id;
}

int freeColormap(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    tapDrawing(request, length, id);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    if (isDefaultColormap(colormap)) {
        logEmit(logXhintChannel, __FILE__, __LINE__,
                logFormat("No effect for default colormap in %s by %s", xprotoRequestLabel(request),
                          scrClientName(currentClient)));
        return 0;
    }
    if (forwardWithColormap(request, length, id))
        resRemove(id, 0);
    return 0;
}

// The copy of an emulated colormap gets a carrier of its own on the display,
// AllocAll with every cell's colour. CopyColormapAndFree there would free
// the source carrier's cells, and the proxy could store into it no more.
bool writeCarrierCopy(ProxyColormap *colormap)
{
    const Head *head = headOf(colormap);
    if (!head || !currentClient->linkCount)
        return false;
    DisplayLink *link = currentClient->links[0];
    uint8_t *create = xproxyNewRequest(link, X_CreateColormap, AllocAll, 16);
    if (!create)
        return false;
    wirePut32(create + 4, colormap->emulated.displayColormap);
    wirePut32(create + 8, head->realRoot);
    wirePut32(create + 12, colormap->visual->carrierVisualId);
    xcoreQueuePending(255, asPending(colormap->id), NULL);
    const uint32_t size =
        colormap->visual->colormapSize < 256 ? colormap->visual->colormapSize : 256;
    uint8_t *store = xproxyNewRequest(link, X_StoreColors, 0, 8 + 12 * size);
    if (!store)
        return true; // the colormap is made: only its colours are missing
    wirePut32(store + 4, colormap->emulated.displayColormap);
    for (uint32_t i = 0; i < size; i++) {
        const EmulatedCell &cell = colormap->emulated.cells[i];
        uint8_t *item = store + 8 + 12 * i;
        wirePut32(item, pixToDisplay(i, colormap->visual, head));
        wirePut16(item + 4, cell.red);
        wirePut16(item + 6, cell.green);
        wirePut16(item + 8, cell.blue);
        item[10] = DoRed | DoGreen | DoBlue;
        item[11] = 0;
    }
    return true;
}

int copyColormapAndFree(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t sourceId = xcoreCard32(request + 8);
    tapDrawing(request, length, sourceId);
    auto *source = static_cast<ProxyColormap *>(resLookup(sourceId, resKindColormap));
    if (!source) {
        xprotoSendError(BadColor, sourceId, request, length, "invalid source colormap");
        return 0;
    }
    if (resBadIdChoice(id)) {
        xprotoSendError(BadIDChoice, id, request, length, NULL);
        return 0;
    }
    ProxyColormap *colormap =
        resNewColormap(currentClient, id, source->screen, source->visual, source->allocMode);
    if (!colormap || !resMoveClientCells(currentClient, source, colormap)) {
        if (colormap)
            resRemove(id, 0);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    if (EmulatedColormap *emulated = emulatedOf(source)) {
        logProblem("UNE", __FILE__, __LINE__);
        emuCopyColormapAndFree(emulated, &colormap->emulated, resToDisplayId(id, resKindColormap),
                               currentClient->index);
        if (!writeCarrierCopy(colormap)) {
            resRemove(id, 0);
            xprotoSendError(BadAlloc, 0, request, length, NULL);
        }
        return 0;
    }
    uint8_t *copy = xcoreForward(request, length);
    if (!copy) {
        resRemove(id, 0);
        return 0;
    }
    wirePut32(copy + 8, resToDisplayId(sourceId, resKindColormap));
    xcoreQueuePending(255, asPending(id), NULL);
    return 0;
}

// The id moves to the end of its MetaScreen's installed list.
bool install(MetaScreen *screen, uint32_t id)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < screen->installedColormapCount; i++)
        if (screen->installedColormaps[i] != id)
            screen->installedColormaps[kept++] = screen->installedColormaps[i];
    void *grown = memRealloc(screen->installedColormaps, (kept + 1) * sizeof(uint32_t));
    if (!grown) {
        screen->installedColormapCount = kept;
        return false;
    }
    screen->installedColormaps = static_cast<uint32_t *>(grown);
    screen->installedColormaps[kept] = id;
    screen->installedColormapCount = kept + 1;
    return true;
}

void uninstall(MetaScreen *screen, uint32_t id)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < screen->installedColormapCount; i++)
        if (screen->installedColormaps[i] != id || id == screen->defaultColormap)
            screen->installedColormaps[kept++] = screen->installedColormaps[i];
    screen->installedColormapCount = kept;
}

int installColormap(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    tapDrawing(request, length, id);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    if (colormap->screen && !install(colormap->screen, id)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    forwardWithColormap(request, length, id);
    return 0;
}

int uninstallColormap(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    tapDrawing(request, length, id);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    if (colormap->screen)
        uninstall(colormap->screen, id);
    forwardWithColormap(request, length, id);
    return 0;
}

int listInstalledColormaps(uint8_t *request, uint32_t length)
{
    const uint32_t windowId = xcoreCard32(request + 4);
    tapQuery(request, length);
    if (!xcoreLookup(windowId, resKindWindow, BadWindow, request, length))
        return 0;
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(windowId, resKindWindow));
    return 0;
}

// ---- Allocations ----

int allocColor(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    tapState(request, length);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    EmulatedColormap *emulated = emulatedOf(colormap);
    if (!emulated) {
        if (forwardWithColormap(request, length, id))
            xcoreQueuePending(X_AllocColor, asPending(id), NULL);
        return 0;
    }
    ColorItem item = {0, xcoreCard16(request + 8), xcoreCard16(request + 10),
                      xcoreCard16(request + 12), 7};
    if (!emuAllocColorChecked(emulated, &item) || !storeAllocated(colormap, &item)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    XColor color = {};
    color.pixel = item.pixel;
    color.red = item.red;
    color.green = item.green;
    color.blue = item.blue;
    core11ReplyAllocColor(currentClient, &color);
    tapColorAlloc(colormap, &item);
    return 0;
}

// The length of AllocNamedColor and LookupColor: a colormap and a name
// padded to 4; false after BadLength.
bool checkColormapAndName(const uint8_t *request, uint32_t length)
{
    return xcoreCheckLength(request, length, 12 + xcorePad4(xcoreCard16(request + 8)));
}

int allocNamedColor(uint8_t *request, uint32_t length)
{
    if (!checkColormapAndName(request, length))
        return 0;
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t nameLength = xcoreCard16(request + 8);
    tapState(request, length);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    EmulatedColormap *emulated = emulatedOf(colormap);
    if (!emulated) {
        if (forwardWithColormap(request, length, id))
            xcoreQueuePending(X_AllocNamedColor, asPending(id), NULL);
        return 0;
    }
    const Head *head = headOf(colormap);
    ColorItem item = {0, 0, 0, 0, 7};
    int allocated =
        emuAllocNamedColor(head ? head->display : NULL, head ? head->realDefaultColormap : 0,
                           emulated, reinterpret_cast<const char *>(request + 12), nameLength,
                           &item);
    if (allocated < 0) {
        xprotoSendError(BadName, 0, request, length, NULL);
        return 0;
    }
    if (allocated == 0 || !storeAllocated(colormap, &item)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    XColor color = {};
    color.pixel = item.pixel;
    color.red = item.red;
    color.green = item.green;
    color.blue = item.blue;
    core11ReplyAllocNamedColor(currentClient, &color, &color);
    tapColorAlloc(colormap, &item);
    return 0;
}

// AllocColorCells and AllocColorPlanes on an emulated colormap: no colours,
// or a contiguous flag that is neither 0 nor 1, are refused as a real
// server refuses them; false after the error.
bool cellRequestValid(const uint8_t *request, uint32_t length)
{
    const uint32_t colors = xcoreCard16(request + 8);
    if (colors != 0 && request[1] <= 1)
        return true;
    xprotoSendError(BadValue, colors == 0 ? 0 : request[1], request, length, NULL);
    return false;
}

// The proxy's own answer on an emulated colormap.
void allocEmulatedCells(EmulatedColormap *emulated, const uint8_t *request, uint32_t length)
{
    if (!cellRequestValid(request, length))
        return;
    const uint32_t colors = xcoreCard16(request + 8);
    const uint32_t planes = xcoreCard16(request + 10);
    uint32_t *pixels = static_cast<uint32_t *>(memAlloc((colors + 1) * sizeof(uint32_t)));
    uint32_t *masks = static_cast<uint32_t *>(memAlloc((planes + 1) * sizeof(uint32_t)));
    if (pixels && masks && emuAllocColorCells(emulated, request[1], masks, planes, pixels, colors))
        core11ReplyAllocColorCells(pixels, colors, masks, planes);
    else
        xprotoSendError(BadAlloc, colors, request, length, NULL);
    free(pixels);
    free(masks);
}

int allocColorCells(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    tapState(request, length);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    if (EmulatedColormap *emulated = emulatedOf(colormap))
        allocEmulatedCells(emulated, request, length);
    else if (forwardWithColormap(request, length, id))
        xcoreQueuePending(X_AllocColorCells, asPending(id), NULL);
    return 0;
}

// The reply the proxy makes for AllocColorPlanes: the pixels, and the
// planes split as a real server splits them, the lowest to red, the next to
// green, then blue. False when out of memory.
bool replyColorPlanes(const uint32_t *pixels, uint32_t colors, const uint32_t *masks,
                      const uint32_t planes[3])
{
    ProxyClient *client = currentClient;
    const uint32_t length = 32 + 4 * colors;
    uint8_t *reply = static_cast<uint8_t *>(memCalloc(1, length));
    if (!reply)
        return false;
    wirePut16(reply + 2, client->requestCount);
    wirePut16(reply + 8, colors);
    for (uint32_t channel = 0, next = 0; channel < 3; channel++) {
        uint32_t mask = 0;
        for (uint32_t i = 0; i < planes[channel]; i++)
            mask |= masks[next++];
        wirePut32(reply + 12 + 4 * channel, mask);
    }
    for (uint32_t i = 0; i < colors; i++)
        wirePut32(reply + 32 + 4 * i, pixels[i]);
    seqSendClientReply(X_AllocColorPlanes, 0, reply, length, "bbsissI", client);
    free(reply);
    return true;
}

// The proxy's own answer on an emulated colormap: the planes of the three
// channels taken together, as private cells are.
void allocEmulatedPlanes(EmulatedColormap *emulated, const uint8_t *request, uint32_t length)
{
    if (!cellRequestValid(request, length))
        return;
    const uint32_t colors = xcoreCard16(request + 8);
    const uint32_t planes[3] = {xcoreCard16(request + 10), xcoreCard16(request + 12),
                                xcoreCard16(request + 14)};
    const uint32_t total = planes[0] + planes[1] + planes[2];
    uint32_t *pixels = static_cast<uint32_t *>(memAlloc((colors + 1) * sizeof(uint32_t)));
    uint32_t *masks = static_cast<uint32_t *>(memAlloc((total + 1) * sizeof(uint32_t)));
    if (!pixels || !masks ||
        !emuAllocColorCells(emulated, request[1], masks, total, pixels, colors) ||
        !replyColorPlanes(pixels, colors, masks, planes))
        xprotoSendError(BadAlloc, 0, request, length, NULL);
    free(pixels);
    free(masks);
}

int allocColorPlanes(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    tapState(request, length);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    if (EmulatedColormap *emulated = emulatedOf(colormap))
        allocEmulatedPlanes(emulated, request, length);
    else if (forwardWithColormap(request, length, id))
        xcoreQueuePending(X_AllocColorPlanes, asPending(id), NULL);
    return 0;
}

int freeColors(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t planeMask = xcoreCard32(request + 8);
    const uint32_t count = (length - 12) / 4;
    tapState(request, length);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    uint32_t *pixels = static_cast<uint32_t *>(memAlloc((count + 1) * sizeof(uint32_t)));
    if (!pixels) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    for (uint32_t i = 0; i < count; i++)
        pixels[i] = xcoreCard32(request + 12 + 4 * i);
    if (EmulatedColormap *emulated = emulatedOf(colormap)) {
        // The cells of the planes within the depth are freed; planes
        // beyond it are refused all the same, as a real server does.
        uint32_t bad = 0;
        const uint8_t error = emuFreeColors(emulated, pixels, count, planeMask, &bad);
        const uint32_t depth = colormap->visual->depth;
        if (count && depth < 32 && (planeMask >> depth) != 0)
            xprotoSendError(BadValue, pixels[0] | planeMask, request, length, NULL);
        else if (error)
            xprotoSendError(error, bad, request, length, NULL);
    } else if (uint8_t *copy = forwardWithColormap(request, length, id)) {
        const Head *head = headOf(colormap);
        wirePut32(copy + 8, pixToEmulatingVisual(planeMask, colormap->visual, head));
        for (uint32_t i = 0; i < count; i++)
            wirePut32(copy + 12 + 4 * i, pixToDisplay(pixels[i], colormap->visual, head));
        resFreeCells(currentClient, colormap, pixels, count, planeMask);
    }
    free(pixels);
    return 0;
}

// ---- Stores and queries ----

// A store needs a writable colormap: BadColor for another id, BadAccess
// for a static class.
ProxyColormap *storableColormap(uint32_t id, const uint8_t *request, uint32_t length)
{
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (colormap && !isDynamic(colormap)) {
        xprotoSendError(BadAccess, id, request, length, NULL);
        return nullptr;
    }
    return colormap;
}

// Items for cells that are not private on an emulated colormap (free or
// shared) store nothing: their flags become 0, which the display and the
// model pass over. A real server refuses them with BadAccess and stores the
// others. The display's carrier would take them all (AllocAll).
uint32_t refuseUnwritable(const EmulatedColormap *emulated, ColorItem *items, uint32_t count)
{
    uint32_t refused = 0;
    for (uint32_t i = 0; i < count; i++)
        if (!emuCellWritable(emulated, items[i].pixel)) {
            items[i].flags = 0;
            refused++;
        }
    return refused;
}

int storeColors(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t count = (length - 8) / 12;
    if (!xcoreCheckLength(request, length, 8 + uint64_t(count) * 12))
        return 0;
    tapDrawing(request, length, id);
    ProxyColormap *colormap = storableColormap(id, request, length);
    if (!colormap)
        return 0;
    ColorItem *items = static_cast<ColorItem *>(memAlloc((count + 1) * sizeof(ColorItem)));
    if (!items) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *field = request + 8 + 12 * i;
        items[i] = ColorItem{xcoreCard32(field), xcoreCard16(field + 4), xcoreCard16(field + 6),
                             xcoreCard16(field + 8), field[10]};
    }
    EmulatedColormap *emulated = emulatedOf(colormap);
    const uint32_t refused = emulated ? refuseUnwritable(emulated, items, count) : 0;
    const bool forward = refused < count || count == 0;
    uint8_t *copy = forward ? forwardWithColormap(request, length, id) : nullptr;
    if (forward && !copy) { // BadAlloc went to the client
        free(items);
        return 0;
    }
    for (uint32_t i = 0; copy && i < count; i++) {
        wirePut32(copy + 8 + 12 * i,
                  pixToDisplay(items[i].pixel, colormap->visual, headOf(colormap)));
        copy[8 + 12 * i + 10] = items[i].flags;
    }
    if (copy && emulated)
        storeEmulated(colormap, items, count);
    else if (copy)
        resStoreColors(colormap, items, count);
    if (refused)
        xprotoSendError(BadAccess, id, request, length, NULL);
    free(items);
    return 0;
}

int storeNamedColor(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t pixel = xcoreCard32(request + 8);
    const uint32_t nameLength = xcoreCard16(request + 12);
    if (!xcoreCheckLength(request, length, 16 + xcorePad4(nameLength)))
        return 0;
    tapDrawing(request, length, id);
    ProxyColormap *colormap = storableColormap(id, request, length);
    if (!colormap)
        return 0;
    const char *name = reinterpret_cast<const char *>(request + 16);
    ColorItem item = {pixel, 0, 0, 0, uint8_t(request[1] & 7)};
    EmulatedColormap *emulated = emulatedOf(colormap);
    if (emulated && !emuCellWritable(emulated, pixel)) {
        // A real server looks the name up first, then refuses the cell.
        bool known = colorLookupName(0, name, nameLength, &item.red, &item.green, &item.blue);
        xprotoSendError(known ? BadAccess : BadName, known ? id : 0, request, length, NULL);
        return 0;
    }
    uint8_t *copy = forwardWithColormap(request, length, id);
    if (!copy)
        return 0;
    wirePut32(copy + 8, pixToDisplay(pixel, colormap->visual, headOf(colormap)));
    if (!emulatedOf(colormap))
        resStoreNamedColor(colormap, pixel, item.flags, name, nameLength);
    else if (colorLookupName(0, name, nameLength, &item.red, &item.green, &item.blue))
        storeEmulated(colormap, &item, 1);
    return 0;
}

int queryColors(uint8_t *request, uint32_t length)
{
    const uint32_t id = xcoreCard32(request + 4);
    const uint32_t count = (length - 8) / 4;
    tapQuery(request, length);
    ProxyColormap *colormap = lookupColormap(id, request, length);
    if (!colormap)
        return 0;
    uint8_t *copy = forwardWithColormap(request, length, id);
    for (uint32_t i = 0; copy && i < count; i++)
        wirePut32(copy + 8 + 4 * i, pixToDisplay(xcoreCard32(request + 8 + 4 * i), colormap->visual,
                                                 headOf(colormap)));
    return 0;
}

int lookupColor(uint8_t *request, uint32_t length)
{
    if (!checkColormapAndName(request, length))
        return 0;
    const uint32_t id = xcoreCard32(request + 4);
    tapQuery(request, length);
    if (lookupColormap(id, request, length))
        forwardWithColormap(request, length, id);
    return 0;
}

// ---- Replies ----

// AllocColor and AllocNamedColor: the pixel back into the client's visual,
// and the shared cell of a dynamic colormap recorded for the client.
int sharedCellReply(uint8_t *reply, uint32_t length, uint8_t major, uint32_t pixelAt,
                    uint32_t colorAt, const char *layout)
{
    ProxyColormap *colormap = pendingColormap(major);
    if (!colormap)
        return xcorePassReply(reply, length);
    const uint32_t pixel = pixFromDisplay(wireGet32(reply + pixelAt), colormap->visual);
    wirePut32(reply + pixelAt, pixel);
    if (isDynamic(colormap)) {
        const ColorItem item = {pixel, uint16_t(wireGet16(reply + colorAt)),
                                uint16_t(wireGet16(reply + colorAt + 2)),
                                uint16_t(wireGet16(reply + colorAt + 4)), 7};
        tapColorAlloc(colormap, &item);
        if (!resAddSharedCell(currentClient, colormap, &item)) {
            replaceByBadAlloc(major);
            return 0;
        }
    }
    sendReply(reply, length, layout);
    return 0;
}

int allocColorReply(uint8_t *reply, uint32_t length)
{
    return sharedCellReply(reply, length, X_AllocColor, 16, 8, "bbsissssiiii");
}

int allocNamedColorReply(uint8_t *reply, uint32_t length)
{
    // The visual colour (bytes 18-23) is what the cell holds.
    return sharedCellReply(reply, length, X_AllocNamedColor, 8, 18, "bbsiissssssii");
}

// The values of a reply's list at byte 32, each translated back; the count
// is cut to what the reply holds.
uint32_t *replyValues(uint8_t *reply, uint32_t first, uint32_t count, const VisualRecord *visual)
{
    uint32_t *values = static_cast<uint32_t *>(memAlloc((count + 1) * sizeof(uint32_t)));
    for (uint32_t i = 0; values && i < count; i++) {
        uint8_t *field = reply + 32 + 4 * (first + i);
        values[i] = pixFromDisplay(wireGet32(field), visual);
        wirePut32(field, values[i]);
    }
    return values;
}

// The number of 4-byte values the reply really carries after byte 32.
uint32_t valuesInReply(uint32_t length)
{
    return length > 32 ? (length - 32) / 4 : 0;
}

int allocColorCellsReply(uint8_t *reply, uint32_t length)
{
    ProxyColormap *colormap = pendingColormap(X_AllocColorCells);
    if (!colormap)
        return xcorePassReply(reply, length);
    const uint32_t room = valuesInReply(length);
    const uint32_t count = wireGet16(reply + 8) < room ? wireGet16(reply + 8) : room;
    const uint32_t maskCount =
        wireGet16(reply + 10) < room - count ? wireGet16(reply + 10) : room - count;
    uint32_t *pixels = replyValues(reply, 0, count, colormap->visual);
    uint32_t *masks = replyValues(reply, count, maskCount, colormap->visual);
    bool recorded = pixels && masks &&
                    resAddWritableCells(currentClient, colormap, pixels, count, masks, maskCount);
    free(pixels);
    free(masks);
    if (!recorded) {
        replaceByBadAlloc(X_AllocColorCells);
        return 0;
    }
    sendReply(reply, length, "bbsissiiiiiI");
    return 0;
}

int allocColorPlanesReply(uint8_t *reply, uint32_t length)
{
    ProxyColormap *colormap = pendingColormap(X_AllocColorPlanes);
    if (!colormap)
        return xcorePassReply(reply, length);
    uint32_t masks[3];
    for (uint32_t i = 0; i < 3; i++) {
        masks[i] = pixFromDisplay2(wireGet32(reply + 12 + 4 * i), colormap->visual);
        wirePut32(reply + 12 + 4 * i, masks[i]);
    }
    const uint32_t room = valuesInReply(length);
    const uint32_t count = wireGet16(reply + 8) < room ? wireGet16(reply + 8) : room;
    uint32_t *pixels = replyValues(reply, 0, count, colormap->visual);
    bool recorded = pixels && resAddPlaneCells(currentClient, colormap, pixels, count, masks[0],
                                               masks[1], masks[2]);
    free(pixels);
    if (!recorded) {
        replaceByBadAlloc(X_AllocColorPlanes);
        return 0;
    }
    sendReply(reply, length, "bbsissiiiiiI");
    return 0;
}

const CoreRequestRow colorRows[] = {
    {.major = X_CreateColormap,
     .name = "CreateColormap",
     .layout = "bbsiii",
     .length = exact(16),
     .handler = createColormap},
    {.major = X_FreeColormap,
     .name = "FreeColormap",
     .layout = "bbsi",
     .length = exact(8),
     .handler = freeColormap},
    {.major = X_CopyColormapAndFree,
     .name = "CopyColormapAndFree",
     .layout = "bbsii",
     .length = exact(12),
     .handler = copyColormapAndFree},
    {.major = X_InstallColormap,
     .name = "InstallColormap",
     .layout = "bbsi",
     .length = exact(8),
     .handler = installColormap},
    {.major = X_UninstallColormap,
     .name = "UninstallColormap",
     .layout = "bbsi",
     .length = exact(8),
     .handler = uninstallColormap},
    {.major = X_ListInstalledColormaps,
     .name = "ListInstalledColormaps",
     .layout = "bbsi",
     .length = exact(8),
     .handler = listInstalledColormaps,
     .replyLayout = "bbsissiiiiiI"},
    {.major = X_AllocColor,
     .name = "AllocColor",
     .layout = "bbsissss",
     .length = exact(16),
     .handler = allocColor,
     .replyLayout = "bbsissssi",
     .reply = allocColorReply},
    {.major = X_AllocNamedColor,
     .name = "AllocNamedColor",
     .layout = "bbsis",
     .length = atLeast(12),
     .handler = allocNamedColor,
     .replyLayout = "bbsiissssss",
     .reply = allocNamedColorReply},
    {.major = X_AllocColorCells,
     .name = "AllocColorCells",
     .layout = "bbsiss",
     .length = exact(12),
     .handler = allocColorCells,
     .replyLayout = "bbsissiiiiiI",
     .reply = allocColorCellsReply},
    {.major = X_AllocColorPlanes,
     .name = "AllocColorPlanes",
     .layout = "bbsissss",
     .length = exact(16),
     .handler = allocColorPlanes,
     .replyLayout = "bbsissiiiiiI",
     .reply = allocColorPlanesReply},
    {.major = X_FreeColors,
     .name = "FreeColors",
     .layout = "bbsI",
     .length = atLeast(12),
     .handler = freeColors},
    {.major = X_StoreColors,
     .name = "StoreColors",
     .layout = "bbsi[isssbb]",
     .length = atLeast(8),
     .handler = storeColors},
    {.major = X_StoreNamedColor,
     .name = "StoreNamedColor",
     .layout = "bbsiis",
     .length = atLeast(16),
     .handler = storeNamedColor},
    {.major = X_QueryColors,
     .name = "QueryColors",
     .layout = "bbsI",
     .length = atLeast(8),
     .handler = queryColors,
     .replyLayout = "bbsissiiiiiS"},
    {.major = X_LookupColor,
     .name = "LookupColor",
     .layout = "bbsis",
     .length = atLeast(12),
     .handler = lookupColor,
     .replyLayout = "bbsissssss"},
};

} // namespace

void xcoreInstallColorHandlers()
{
    xcoreStoreCoreRows(colorRows, std::size(colorRows));
}
