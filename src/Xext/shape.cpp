// Xext/shape.cpp - SHAPE 1.1: forwarded, and each change of a shape applied
// to the window model as the display applies it.
//
// The model follows the display's rules rather than a simpler algebra, so
// that a state copy re-creates exactly what the display shows: a window
// without a shape of a kind has none (not a rectangle of its size), Union
// into no shape leaves none, Intersect into none takes the source, Subtract
// from none starts from the window's default shape, Invert of none is
// empty, and the defaults of the bounding and input shapes include the
// border. A request the display will refuse changes nothing.
#include <X11/Xlib.h>
// Xutil's Region, which the SHAPE library's header brings, under another
// name: the model's Region is the region module's.
#define Region XutilRegion
#include <X11/Xutil.h>
#include <X11/Xproto.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/shapeproto.h>
#undef Region

#include "Xext/shape.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"
#include "xhelpers/region.h"

#include <cstdlib>
#include <iterator>

namespace {

constexpr uint8_t opSet = 0, opUnion = 1, opIntersect = 2, opSubtract = 3, opInvert = 4;
constexpr uint8_t orderUnsorted = 0, orderYSorted = 1, orderYXSorted = 2, orderYXBanded = 3;

void shapeClose()
{
    proxyState->extensions.shapeRecord = NULL;
}

int16_t clampCoordinate(int value)
{
    return (int16_t)(value < -32767 ? -32767 : value > 32767 ? 32767 : value);
}

Region **slotOf(ProxyWindow *window, uint8_t kind)
{
    switch (kind) {
    case shapeBounding: return &window->boundingShape;
    case shapeClip: return &window->clipShape;
    case shapeInput: return &window->inputShape;
    }
    return NULL;
}

// The display ignores shapes of its real root: a MetaScreen root takes
// shapes only where it stands for a proxy root window of its own.
bool takesShapes(const ProxyWindow *window)
{
    if (window->parent)
        return true;
    const Head *head = window->screen ? window->screen->heads : NULL;
    return head && head->rootWindow != head->realRoot;
}

// The window of the id when the display will shape it; NULL otherwise.
ProxyWindow *shapedWindow(uint32_t id)
{
    auto *window = static_cast<ProxyWindow *>(resLookupWindow(id));
    return window && takesShapes(window) ? window : NULL;
}

// A copy of the window's shape of the kind, or its default when it has none.
Region *currentOrDefault(ProxyWindow *window, uint8_t kind)
{
    const Region *shape = *slotOf(window, kind);
    if (!shape)
        return shapeDefaultRegion(window, kind);
    Region *copy = rgnCreate(NULL, 0);
    if (copy && !rgnCopy(copy, shape)) {
        rgnDestroy(copy);
        copy = NULL;
    }
    return copy;
}

// The display's combine of source (window coordinates, owned; NULL: the
// shape is removed whatever the operation) into the window's shape of the
// kind.
void combine(ProxyWindow *window, uint8_t kind, Region *source, uint8_t operation)
{
    Region *current = *slotOf(window, kind);
    if (!source) {
        if (current)
            shapeSetRegion(window, kind, NULL);
        return;
    }
    Region *result = NULL;
    int ok = 1;
    switch (operation) {
    case opSet: result = source, source = NULL; break;
    case opUnion:
        if (!current) { // the whole window already
            rgnDestroy(source);
            return;
        }
        result = current;
        ok = rgnUnion(result, current, source);
        break;
    case opIntersect:
        if (!current)
            result = source, source = NULL;
        else
            result = current, ok = rgnIntersect(result, current, source);
        break;
    case opSubtract:
        result = current ? current : shapeDefaultRegion(window, kind);
        ok = result && rgnSubtract(result, result, source);
        break;
    case opInvert:
        result = current ? current : rgnCreate(NULL, 0);
        ok = result && (!current || rgnSubtract(result, source, current));
        break;
    default: // the display refuses it
        rgnDestroy(source);
        return;
    }
    rgnDestroy(source);
    if (!ok)
        logOutOfMemory(__FILE__, __LINE__);
    if (result == current) { // changed in place
        winShapeChanged(window);
        return;
    }
    shapeSetRegion(window, kind, result);
}

// The display's check of a rectangle list against its ordering: false
// where it answers BadMatch.
bool inOrder(const RegionRect *r, uint32_t count, uint8_t ordering)
{
    for (uint32_t i = 1; i < count; i++) {
        const RegionRect &p = r[i - 1], &n = r[i];
        switch (ordering) {
        case orderYSorted:
            if (n.y < p.y)
                return false;
            break;
        case orderYXSorted:
            if (n.y < p.y || (n.y == p.y && n.x < p.x))
                return false;
            break;
        case orderYXBanded:
            if ((n.y != p.y && n.y < p.y + (int)p.height) ||
                (n.y == p.y && (n.height != p.height || n.x < p.x + (int)p.width)))
                return false;
            break;
        }
    }
    return true;
}

// The rectangles of a request (8 bytes each, in the proxy's order).
RegionRect *readRectangles(const uint8_t *at, uint32_t count)
{
    auto *rectangles =
        static_cast<RegionRect *>(memAlloc(sizeof(RegionRect) * (count ? count : 1)));
    if (!rectangles)
        return NULL;
    for (uint32_t i = 0; i < count; i++, at += 8)
        rectangles[i] = {(int16_t)xcoreCard16(at), (int16_t)xcoreCard16(at + 2),
                         xcoreCard16(at + 4), xcoreCard16(at + 6)};
    return rectangles;
}

// ---- The requests that change a shape (minors 1 to 4) ----

// Destination looked up for the recorder's window filter, the tap, the
// forward with the window ids mapped; false when nothing was forwarded.
bool forwardShaping(const ExtRequestRow *row, uint8_t *request, uint32_t length, bool source)
{
    resLookupDrawable(currentClient, xcoreCard32(request + 8));
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return false;
    wirePut32(copy + 8, resToDisplayId(xcoreCard32(request + 8), resKindWindow));
    if (source)
        wirePut32(copy + 16, resToDisplayId(xcoreCard32(request + 16), resKindWindow));
    return true;
}

void shapeRectangles(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!forwardShaping(row, request, length, false))
        return;
    uint8_t operation = request[4], kind = request[5], ordering = request[6];
    ProxyWindow *window = shapedWindow(xcoreCard32(request + 8));
    if (!window || kind > shapeInput || ordering > orderYXBanded || operation > opInvert)
        return;
    uint32_t count = (length - 16) / 8;
    RegionRect *rectangles = readRectangles(request + 16, count);
    if (!rectangles) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    Region *source = NULL;
    if (inOrder(rectangles, count, ordering)) {
        // Sorted and merged whatever the ordering promised.
        source = rgnFromRectangles(count, rectangles, orderUnsorted);
        if (!source)
            logOutOfMemory(__FILE__, __LINE__);
    }
    free(rectangles);
    if (!source)
        return;
    int16_t x = (int16_t)xcoreCard16(request + 12), y = (int16_t)xcoreCard16(request + 14);
    if (x || y)
        rgnTranslate(source, x, y);
    combine(window, kind, source, operation);
}

// Applied only where the display applies it; its result is read back, as
// the bits of the pixmap are not in the model.
void shapeMask(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!forwardShaping(row, request, length, false))
        return;
    uint8_t operation = request[4], kind = request[5];
    uint32_t pixmap = xcoreCard32(request + 16);
    ProxyWindow *window = shapedWindow(xcoreCard32(request + 8));
    if (!window || kind > shapeInput || operation > opInvert)
        return;
    if (pixmap == 0) {
        combine(window, kind, NULL, operation);
        return;
    }
    if (operation == opUnion && !*slotOf(window, kind))
        return; // the whole window already
    uint32_t id = window->id;
    if (const char *message = xproxySyncLink(currentClient->links[0])) {
        logProblem(message, __FILE__, __LINE__);
        return;
    }
    // The round trip ran the display's answers: look the window up again.
    window = shapedWindow(id);
    if (!window)
        return;
    Head *head = window->screen ? window->screen->heads : NULL;
    if (!head || !head->display)
        return;
    int count = 0, ordering = 0;
    XRectangle *list = XShapeGetRectangles(head->display, resToDisplayId(window->id, resKindWindow),
                                           kind, &count, &ordering);
    if (!list && count != 0)
        return;
    RegionRect *rectangles =
        static_cast<RegionRect *>(memAlloc(sizeof(RegionRect) * (count ? count : 1)));
    if (!rectangles) {
        XFree(list);
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    for (int i = 0; i < count; i++)
        rectangles[i] = {list[i].x, list[i].y, list[i].width, list[i].height};
    if (list)
        XFree(list);
    Region *region = rgnFromRectangles((uint32_t)count, rectangles, orderUnsorted);
    free(rectangles);
    if (!region) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    shapeSetRegion(window, kind, region);
}

void shapeCombine(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!forwardShaping(row, request, length, true))
        return;
    uint8_t operation = request[4], kind = request[5], sourceKind = request[6];
    ProxyWindow *window = shapedWindow(xcoreCard32(request + 8));
    auto *from = static_cast<ProxyWindow *>(resLookupWindow(xcoreCard32(request + 16)));
    if (!window || !from || kind > shapeInput || sourceKind > shapeInput || operation > opInvert)
        return;
    if (from->screen != window->screen)
        return; // the display refuses windows of two screens
    Region *source = currentOrDefault(from, sourceKind);
    if (!source) {
        logOutOfMemory(__FILE__, __LINE__);
        return;
    }
    int16_t x = (int16_t)xcoreCard16(request + 12), y = (int16_t)xcoreCard16(request + 14);
    if (x || y)
        rgnTranslate(source, x, y);
    combine(window, kind, source, operation);
}

// A window without a shape of the kind keeps none: the display moves only
// a shape it has.
void shapeOffset(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    if (!forwardShaping(row, request, length, false))
        return;
    uint8_t kind = request[4];
    ProxyWindow *window = shapedWindow(xcoreCard32(request + 8));
    if (!window || kind > shapeInput)
        return;
    Region *shape = *slotOf(window, kind);
    int16_t x = (int16_t)xcoreCard16(request + 12), y = (int16_t)xcoreCard16(request + 14);
    if (!shape || rgnIsEmpty(shape) || (!x && !y))
        return;
    rgnTranslate(shape, x, y);
    winShapeChanged(window);
}

// ---- The requests that name a window at bytes 4-7 ----

void forwardWithWindow(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, resToDisplayId(xcoreCard32(request + 4), resKindWindow));
}

const ExtRequestRow shapeRequests[] = {
    {.minor = X_ShapeQueryVersion,
     .name = "ShapeQueryVersion",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = X_ShapeRectangles,
     .name = "ShapeRectangles",
     .layout = "bbsbbbbiS",
     .length = listOf8(16),
     .tap = extTapDrawable,
     .handler = shapeRectangles},
    {.minor = X_ShapeMask,
     .name = "ShapeMask",
     .layout = "bbsbbsissi",
     .length = exact(20),
     .tap = extTapDrawable,
     .handler = shapeMask},
    {.minor = X_ShapeCombine,
     .name = "ShapeCombine",
     .layout = "bbsbbbbissi",
     .length = exact(20),
     .tap = extTapDrawable,
     .handler = shapeCombine},
    {.minor = X_ShapeOffset,
     .name = "ShapeOffset",
     .layout = "bbsbbsiss",
     .length = exact(16),
     .tap = extTapDrawable,
     .handler = shapeOffset},
    {.minor = X_ShapeQueryExtents,
     .name = "ShapeQueryExtents",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = forwardWithWindow,
     .replyLayout = "bbsibbsssssssssi"},
    {.minor = X_ShapeSelectInput,
     .name = "ShapeSelectInput",
     .layout = "bbsibbs",
     .length = exact(12),
     .tap = extTapState,
     .handler = forwardWithWindow},
    {.minor = X_ShapeInputSelected,
     .name = "ShapeInputSelected",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = forwardWithWindow,
     .replyLayout = "bbsi"},
    {.minor = X_ShapeGetRectangles,
     .name = "ShapeGetRectangles",
     .layout = "bbsibbs",
     .length = exact(12),
     .tap = extTapQuery,
     .handler = forwardWithWindow,
     .replyLayout = "bbsiiS"},
};

// ShapeNotify: its time stamp (bytes 16-19) is the display's.
const ExtEventRow shapeEvents[] = {
    {.name = "ShapeNotify", .layout = "bbsissssi", .timeOffset = 16, .code = ShapeNotify},
};

const ExtensionBlock shapeBlock = {
    "SHAPE", shapeRequests, std::size(shapeRequests),     shapeEvents, std::size(shapeEvents), NULL,
    0,       shapeClose,    &ExtensionSlots::shapeRecord,
};

} // namespace

const char *shapeInit(ExtensionRecord *slot)
{
    for (RealDisplay *real = realDisplayList; real; real = real->next) {
        int major = 0, minor = 0;
        if (!real->display || !XShapeQueryVersion(real->display, &major, &minor))
            return msgFormat("Display %s does not support extension %s",
                             real->display ? xmiscShortDisplayName(real->display) : real->name,
                             "SHAPE");
        int version = major * 64 + minor;
        if (version < (int)slot->version)
            slot->version = (uint16_t)version;
    }
    return extBlockInstall(slot, &shapeBlock);
}

Region *shapeDefaultRegion(const ProxyWindow *window, uint8_t kind)
{
    int border = kind == shapeClip ? 0 : window->borderWidth;
    RegionBox box = {clampCoordinate(-border), clampCoordinate(-border),
                     clampCoordinate(window->width + border),
                     clampCoordinate(window->height + border)};
    return rgnCreate(&box, 0);
}

void shapeSetRegion(ProxyWindow *window, uint8_t kind, Region *region)
{
    Region **slot = kind <= shapeInput ? slotOf(window, kind) : NULL;
    if (!slot) {
        logProblem("UNE", __FILE__, __LINE__);
        rgnDestroy(region);
        return;
    }
    rgnDestroy(*slot);
    *slot = region;
    winShapeChanged(window);
}

int shapeWriteRectangles(RequestWriter *writer, uint32_t window, uint8_t kind, int16_t x, int16_t y,
                         const RegionRect *rectangles, uint32_t count, uint8_t operation,
                         uint8_t ordering)
{
    const ExtensionRecord *record = proxyState->extensions.shapeRecord;
    if (!record)
        return 0;
    uint8_t *request = writer->reserve(writer->user, record->major, 1, 16 + 8 * count);
    if (!request)
        return 0;
    request[4] = operation;
    request[5] = kind;
    request[6] = ordering;
    request[7] = 0;
    wirePut32(request + 8, window);
    wirePut16(request + 12, (uint16_t)x);
    wirePut16(request + 14, (uint16_t)y);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t *at = request + 16 + 8 * i;
        wirePut16(at, (uint16_t)rectangles[i].x);
        wirePut16(at + 2, (uint16_t)rectangles[i].y);
        wirePut16(at + 4, rectangles[i].width);
        wirePut16(at + 6, rectangles[i].height);
    }
    return 1;
}
