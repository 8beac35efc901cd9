// Proxy/requests/xcoredraw.cpp - the core request handlers of GCs, drawing and images
// (majors 55-77).
//
// Every GC has a ProxyGC with the client's values, so the state copy can
// make it again and pixels can be translated for emulated visuals; the GC
// ids themselves are the client's on the display and pass unchanged. Drawing
// requests only get their drawables mapped for the display.
//
// Request sizes are computed in 64 bits from the counts the client sent, so
// that no count can wrap into an accepted length; nothing is read past the
// request. Main thread only.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "Proxy/xcore.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/model/gc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/shm.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/trell/trell.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/ximage.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

constexpr uint32_t gcValueBits = 0x7FFFFF;

Head *firstHead(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// The drawable's id on the display, toward the first Head of the screen of
// the drawable resLookupDrawable found last.
uint32_t mapDrawable(uint32_t id)
{
    return xproxyMapDrawable(id, firstHead(static_cast<MetaScreen *>(currentClient->lookupScreen)));
}

void drawingTap(const uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordDrawing))
        trellRecordDrawableRequest(request, length);
}


} // namespace

// Depth and visual of what resLookupDrawable found; false for anything that
// is no drawable.
bool xcoreDrawableDepth(const ProxyClient *client, uint8_t *depth, VisualRecord **visual)
{
    const ProxyWindow *window = NULL;
    switch (client->lookupKind) {
    case resKindWindow: window = static_cast<ProxyWindow *>(client->lookupObject); break;
    case resKindPixmap: {
        auto *pixmap = static_cast<ProxyPixmap *>(client->lookupObject);
        *depth = (uint8_t)pixmap->depth;
        *visual = pixmap->visual;
        return true;
    }
    case resKindDbeBackBuffer:
        window = static_cast<DbeBackBuffer *>(client->lookupObject)->window;
        break;
    case resKindMbufBuffer:
        window = static_cast<MbufImageBuffer *>(client->lookupObject)->window;
        break;
    default: return false;
    }
    *depth = window->depth;
    *visual = window->visual;
    return true;
}

// ---- Values of a GC ----

namespace {

// The value members by bit of the value mask; the pixmaps and the font are
// looked after in applyValue.
uint32_t ProxyGC::*const gcMembers[23] = {
    &ProxyGC::function,
    &ProxyGC::planeMask,
    &ProxyGC::foreground,
    &ProxyGC::background,
    &ProxyGC::lineWidth,
    &ProxyGC::lineStyle,
    &ProxyGC::capStyle,
    &ProxyGC::joinStyle,
    &ProxyGC::fillStyle,
    &ProxyGC::fillRule,
    &ProxyGC::tile,
    &ProxyGC::stipple,
    &ProxyGC::tsXOrigin,
    &ProxyGC::tsYOrigin,
    &ProxyGC::font,
    &ProxyGC::subwindowMode,
    &ProxyGC::graphicsExposures,
    &ProxyGC::clipXOrigin,
    &ProxyGC::clipYOrigin,
    &ProxyGC::clipMask,
    &ProxyGC::dashOffset,
    &ProxyGC::dashes,
    &ProxyGC::arcMode,
};

void dropClipRectangles(ProxyGC *gc)
{
    free(gc->clipRectangles);
    gc->clipRectangles = NULL;
    gc->clipRectangleCount = 0;
}

// The new reference is taken before the old one goes: the same pixmap set
// again may be a zombie held only by this GC.
void replacePixmap(ProxyGC *gc, ProxyPixmap **slot, ProxyPixmap *pixmap)
{
    if (pixmap)
        resRefPixmap(pixmap, gc->id);
    if (*slot)
        resReleasePixmap(*slot, 0);
    *slot = pixmap;
}

// A pixmap of the GC's MetaScreen with the depth, or NULL.
ProxyPixmap *fittingPixmap(const ProxyGC *gc, uint32_t id, uint32_t depth)
{
    ProxyPixmap *pixmap = resLookupPixmap(id);
    return pixmap && pixmap->screen == gc->screen && pixmap->depth == depth ? pixmap : NULL;
}

void applyFont(ProxyGC *gc, uint32_t id)
{
    ProxyFont *font = resLookupFont(id);
    if (!font) {
        if (logXhintChannel->activeTemplate)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Unknown font 0x%x in ChangeGC 0x%x by %s", id, gc->id,
                              scrClientName(currentClient)));
        return;
    }
    resRefFont(font, gc->id);
    if (gc->fontRecord)
        resReleaseFont(gc->fontRecord, 0);
    gc->fontRecord = font;
}

void applyClipMask(ProxyGC *gc, uint32_t id)
{
    if (id == 0) {
        replacePixmap(gc, &gc->clipMaskPixmap, NULL);
        dropClipRectangles(gc);
        return;
    }
    ProxyPixmap *pixmap = fittingPixmap(gc, id, 1);
    if (!pixmap) {
        if (logXhintChannel->activeTemplate)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Invalid clip mask 0x%x for gc 0x%x", id, gc->id));
        return;
    }
    replacePixmap(gc, &gc->clipMaskPixmap, pixmap);
    dropClipRectangles(gc);
}

void applyValue(ProxyGC *gc, uint32_t bit, uint32_t value)
{
    gc->*gcMembers[bit] = value;
    switch (1u << bit) {
    case GCTile:
        if (ProxyPixmap *pixmap = fittingPixmap(gc, value, gc->depth))
            replacePixmap(gc, &gc->tilePixmap, pixmap);
        break;
    case GCStipple:
        if (ProxyPixmap *pixmap = fittingPixmap(gc, value, 1))
            replacePixmap(gc, &gc->stipplePixmap, pixmap);
        break;
    case GCFont: applyFont(gc, value); break;
    case GCClipMask: applyClipMask(gc, value); break;
    case GCDashList:
        free(gc->dashList);
        gc->dashList = NULL;
        gc->dashListLength = 0;
        break;
    default: break;
    }
}

} // namespace

void xcoreApplyGCValues(ProxyGC *gc, uint32_t valueMask, const uint8_t *values)
{
    for (uint32_t bit = 0; bit < 23; bit++)
        if (valueMask & (1u << bit)) {
            applyValue(gc, bit, xcoreCard32(values));
            values += 4;
        }
}

// ---- CreateGC and ChangeGC ----

namespace {

void setDefaults(ProxyGC *gc)
{
    gc->function = GXcopy;
    gc->planeMask = 0xFFFFFFFFu;
    gc->background = 1;
    gc->capStyle = CapButt;
    gc->arcMode = ArcPieSlice;
    gc->graphicsExposures = 1;
    gc->dashes = 4;
}

// The request's value list as an Xlib record for the encoders.
void unpackValues(uint32_t valueMask, const uint8_t *list, XGCValues *values)
{
    uint32_t words[23] = {};
    for (uint32_t bit = 0; bit < 23; bit++)
        if (valueMask & (1u << bit)) {
            words[bit] = xcoreCard32(list);
            list += 4;
        }
    *values =
        XGCValues{(int)words[0],  words[1],       words[2],       words[3],       (int)words[4],
                  (int)words[5],  (int)words[6],  (int)words[7],  (int)words[8],  (int)words[9],
                  (int)words[22], words[10],      words[11],      (int)words[12], (int)words[13],
                  words[14],      (int)words[15], (int)words[16], (int)words[17], (int)words[18],
                  words[19],      (int)words[20], (char)words[21]};
}

// The display's pixels of the list: plane mask, foreground and background.
void translatePixels(const ProxyGC *gc, XGCValues *values)
{
    Head *head = firstHead(gc->screen);
    values->plane_mask = pixToEmulatingVisual((uint32_t)values->plane_mask, gc->visual, head);
    values->foreground = pixToDisplay((uint32_t)values->foreground, gc->visual, head);
    values->background = pixToDisplay((uint32_t)values->background, gc->visual, head);
}

// An emulated visual's default pixels differ on the display: they go out
// as values when the client leaves them.
uint32_t addDefaultPixels(const ProxyGC *gc, uint32_t valueMask, XGCValues *values)
{
    Head *head = firstHead(gc->screen);
    uint32_t foreground = pixToDisplay(0, gc->visual, head);
    uint32_t background = pixToDisplay(1, gc->visual, head);
    if (!(valueMask & GCForeground) && foreground != 0) {
        valueMask |= GCForeground;
        values->foreground = foreground;
    }
    if (!(valueMask & GCBackground) && background != 1) {
        valueMask |= GCBackground;
        values->background = background;
    }
    return valueMask;
}

ProxyGC *newGC(uint32_t id, uint8_t depth, VisualRecord *visual, const uint8_t *request)
{
    auto *gc = static_cast<ProxyGC *>(memCalloc(1, sizeof(ProxyGC)));
    if (!gc)
        return NULL;
    gc->id = id;
    gc->depth = depth;
    gc->screen = static_cast<MetaScreen *>(currentClient->lookupScreen);
    gc->visual = visual;
    setDefaults(gc);
    xcoreApplyGCValues(gc, xcoreCard32(request + 12), request + 16);
    return gc;
}

// Written anew on the first link, and the id left under the undo opcode so
// that the display's error for it takes the GC out of the model again.
void writeCreateGC(const ProxyGC *gc, const uint8_t *request, uint32_t length)
{
    uint32_t valueMask = xcoreCard32(request + 12);
    XGCValues values;
    unpackValues(valueMask, request + 16, &values);
    translatePixels(gc, &values);
    valueMask = addDefaultPixels(gc, valueMask, &values);
    DisplayLink *link = currentClient->linkCount ? currentClient->links[0] : NULL;
    uint32_t drawable = mapDrawable(xcoreCard32(request + 8));
    if (!link || !xprotoWriteCreateGC(&link->writer, gc->id, drawable, valueMask, &values)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    xproxyQueuePending(link, pendingUndoCreate, (void *)(uintptr_t)gc->id, NULL);
}

int createGC(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4), drawable = xcoreCard32(request + 8);
    uint32_t valueMask = xcoreCard32(request + 12);
    if (!xcoreCheckLength(request, length, 16 + 4 * (uint64_t)__builtin_popcount(valueMask)))
        return 0;
    resLookupDrawable(currentClient, drawable);
    uint8_t depth = 0;
    VisualRecord *visual = NULL;
    if (resBadIdChoice(id)) {
        xprotoSendError(BadIDChoice, id, request, length, NULL);
    } else if (valueMask > gcValueBits) {
        xprotoSendError(BadValue, valueMask, request, length, NULL);
    } else if (!xcoreDrawableDepth(currentClient, &depth, &visual)) {
        xprotoSendError(BadDrawable, drawable, request, length, NULL);
    } else if (ProxyGC *gc = newGC(id, depth, visual, request); !gc || !resAdd(id, resKindGC, gc)) {
        if (!gc)
            logOutOfMemory(__FILE__, __LINE__);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
    } else {
        drawingTap(request, length);
        writeCreateGC(gc, request, length);
    }
    return 0;
}

int changeGC(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4), valueMask = xcoreCard32(request + 8);
    if (!xcoreCheckLength(request, length, 12 + 4 * (uint64_t)__builtin_popcount(valueMask)))
        return 0;
    auto *gc = static_cast<ProxyGC *>(xcoreLookup(id, resKindGC, BadGC, request, length));
    if (!gc)
        return 0;
    if (valueMask > gcValueBits) {
        xprotoSendError(BadValue, valueMask, request, length, NULL);
        return 0;
    }
    resLookupDrawable(currentClient, id);
    drawingTap(request, length);
    XGCValues values;
    unpackValues(valueMask, request + 12, &values);
    translatePixels(gc, &values);
    if (!currentClient->linkCount ||
        !core11WriteChangeGC(currentClient->links[0], id, valueMask, &values)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    xcoreApplyGCValues(gc, valueMask, request + 12);
    return 0;
}

} // namespace

// ---- CopyGC, SetDashes, SetClipRectangles, FreeGC ----

namespace {

void copyClipRectangles(ProxyGC *to, const ProxyGC *from)
{
    uint32_t count = from->clipRectangleCount;
    if (count != to->clipRectangleCount) {
        dropClipRectangles(to);
        if (count) {
            to->clipRectangles = static_cast<GCRectangle *>(memAlloc(count * sizeof(GCRectangle)));
            if (!to->clipRectangles) {
                logOutOfMemory(__FILE__, __LINE__);
                return;
            }
        }
    }
    if (count)
        memcpy(to->clipRectangles, from->clipRectangles, count * sizeof(GCRectangle));
    to->clipRectangleCount = (uint16_t)count;
    to->clipOrdering = from->clipOrdering;
}

void copyValue(ProxyGC *to, const ProxyGC *from, uint32_t bit)
{
    to->*gcMembers[bit] = from->*gcMembers[bit];
    switch (1u << bit) {
    case GCTile: replacePixmap(to, &to->tilePixmap, from->tilePixmap); break;
    case GCStipple: replacePixmap(to, &to->stipplePixmap, from->stipplePixmap); break;
    case GCClipMask:
        replacePixmap(to, &to->clipMaskPixmap, from->clipMaskPixmap);
        copyClipRectangles(to, from);
        break;
    case GCFont:
        if (to->fontRecord != from->fontRecord) {
            if (from->fontRecord)
                resRefFont(from->fontRecord, to->id);
            if (to->fontRecord)
                resReleaseFont(to->fontRecord, 0);
            to->fontRecord = from->fontRecord;
        }
        break;
    case GCDashList:
        free(to->dashList);
        to->dashList = NULL;
        to->dashListLength = 0;
        break;
    default: break;
    }
}

int copyGC(uint8_t *request, uint32_t length)
{
    uint32_t source = xcoreCard32(request + 4), destination = xcoreCard32(request + 8);
    uint32_t valueMask = xcoreCard32(request + 12);
    resLookupDrawable(currentClient, destination);
    drawingTap(request, length);
    auto *from = static_cast<ProxyGC *>(resLookupGC(source));
    auto *to = static_cast<ProxyGC *>(resLookupGC(destination));
    if (from && to && from != to && from->screen == to->screen && from->depth == to->depth)
        for (uint32_t bit = 0; bit < 23; bit++)
            if (valueMask & (1u << bit))
                copyValue(to, from, bit);
    xcoreForward(request, length);
    return 0;
}

void storeDashes(ProxyGC *gc, const uint8_t *request, uint32_t count)
{
    gc->dashOffset = xcoreCard16(request + 8);
    if (count != gc->dashListLength) {
        free(gc->dashList);
        gc->dashListLength = 0;
        gc->dashList = static_cast<uint8_t *>(memAlloc(count));
        if (!gc->dashList) {
            logOutOfMemory(__FILE__, __LINE__);
            return;
        }
    }
    memcpy(gc->dashList, request + 12, count);
    gc->dashListLength = (uint16_t)count;
}

int setDashes(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4), count = xcoreCard16(request + 10);
    if (!xcoreCheckLength(request, length, 12 + (uint64_t)wirePad4(count)))
        return 0;
    resLookupDrawable(currentClient, id);
    drawingTap(request, length);
    if (!xcoreForward(request, length))
        return 0;
    auto *gc = static_cast<ProxyGC *>(resLookupGC(id));
    if (gc && count)
        storeDashes(gc, request, count);
    return 0;
}

// The rectangles of the request in the GC; false when they cannot be kept.
bool storeClipRectangles(ProxyGC *gc, const uint8_t *request, uint32_t length)
{
    uint32_t count = (length - 12) / 8;
    if (count != gc->clipRectangleCount || !gc->clipRectangles) {
        GCRectangle *rectangles = NULL;
        if (count &&
            !(rectangles = static_cast<GCRectangle *>(memAlloc(count * sizeof(GCRectangle)))))
            return false;
        dropClipRectangles(gc);
        gc->clipRectangles = rectangles;
    }
    if (count)
        memcpy(gc->clipRectangles, request + 12, count * sizeof(GCRectangle));
    gc->clipRectangleCount = (uint16_t)count;
    gc->clipOrdering = request[1];
    gc->clipXOrigin = (uint32_t)(int16_t)xcoreCard16(request + 8);
    gc->clipYOrigin = (uint32_t)(int16_t)xcoreCard16(request + 10);
    gc->clipMask = 0;
    replacePixmap(gc, &gc->clipMaskPixmap, NULL);
    return true;
}

int setClipRectangles(uint8_t *request, uint32_t length)
{
    // Whole rectangles only, as the display insists.
    if (!xcoreCheckLength(request, length, length - (length - 12) % 8))
        return 0;
    uint32_t id = xcoreCard32(request + 4);
    auto *gc = static_cast<ProxyGC *>(xcoreLookup(id, resKindGC, BadGC, request, length));
    if (!gc)
        return 0;
    if (request[1] > 3) {
        xprotoSendError(BadValue, request[1], request, length, "invalid ordering");
        return 0;
    }
    resLookupDrawable(currentClient, id);
    drawingTap(request, length);
    // The count is limited by the request's 16-bit rectangles of one request.
    if ((length - 12) / 8 > 0xFFFF || !storeClipRectangles(gc, request, length)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    xcoreForward(request, length);
    return 0;
}

int freeGC(uint8_t *request, uint32_t length)
{
    uint32_t id = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, id);
    drawingTap(request, length);
    xcoreForward(request, length);
    if (resLookupGC(id))
        resRemove(id, 0);
    return 0;
}

} // namespace

// ---- Drawing ----

namespace {

// Forwards the looked-up request with its drawable at offset 4 mapped.
void forwardMapped(const uint8_t *request, uint32_t length)
{
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, mapDrawable(xcoreCard32(request + 4)));
}

// The same for a request that is not read again: a large one goes out as it
// was read, its drawable mapped in place. Inline: the Poly* floods come here.
inline __attribute__((always_inline)) void forwardMappedInPlace(uint8_t *request, uint32_t length)
{
    uint32_t drawable = mapDrawable(xcoreCard32(request + 4));
    if (uint8_t *copy = xcoreForwardInPlace(request, length))
        wirePut32(copy + 4, drawable);
}

int clearArea(uint8_t *request, uint32_t length)
{
    uint32_t window = xcoreCard32(request + 4);
    resLookupDrawable(currentClient, window);
    drawingTap(request, length);
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 4, resToDisplayId(window, resKindWindow));
    return 0;
}

// CopyPlane's bit plane on the display. An emulated source holds its index
// in every channel of the carrier, so the plane is that bit of one channel;
// not exactly one bit within the source's depth, it is refused as a real
// server refuses it (the carrier's depth would take more planes).
bool displayBitPlane(const uint8_t *request, uint32_t length, uint32_t source, const Head *head,
                     uint32_t *displayPlane)
{
    const uint32_t plane = xcoreCard32(request + 28);
    const VisualRecord *emulated = pixEmulatedVisual(xprotoDrawableVisual(source));
    *displayPlane = pixToEmulatingVisual(plane, xprotoDrawableVisual(source), head);
    if (!emulated)
        return true;
    if (plane == 0 || (plane & (plane - 1)) != 0 || plane >= 1u << emulated->depth) {
        xprotoSendError(BadValue, plane, request, length, NULL);
        return false;
    }
    *displayPlane = plane << emulated->blueShift;
    return true;
}

// CopyArea and CopyPlane: source at 4, destination at 8.
int copyArea(uint8_t *request, uint32_t length)
{
    bool plane = request[0] == X_CopyPlane;
    uint32_t source = xcoreCard32(request + 4), destination = xcoreCard32(request + 8);
    MetaScreen *screen = resLookupDrawable(currentClient, destination);
    drawingTap(request, length);
    uint32_t bitPlane = 0;
    if (plane && !displayBitPlane(request, length, source, firstHead(screen), &bitPlane))
        return 0;
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return 0;
    wirePut32(copy + 4, mapDrawable(source));
    wirePut32(copy + 8, mapDrawable(destination));
    if (plane)
        wirePut32(copy + 28, bitPlane);
    return 0;
}

// The bytes of one element of a drawing request's list, which must come to
// whole elements after the fixed part of its row.
uint32_t listUnit(uint8_t major)
{
    switch (major) {
    case X_PolySegment:
    case X_PolyRectangle:
    case X_PolyFillRectangle: return 8;
    case X_PolyArc:
    case X_PolyFillArc: return 12;
    default: // PolyPoint, PolyLine, FillPoly
        return 4;
    }
}

// The bytes past whole elements: the units are 4, 8 and 12, and a division
// by a unit only known at run time would cost more than the rest of the check.
uint32_t listRemainder(uint32_t bytes, uint32_t unit)
{
    return unit == 12 ? bytes % 12 : bytes & (unit - 1);
}

int polyDraw(uint8_t *request, uint32_t length)
{
    uint32_t fixed = proxyState->coreRows[request[0]]->length.bytes;
    uint32_t whole = length - listRemainder(length - fixed, listUnit(request[0]));
    if (!xcoreCheckLength(request, length, whole))
        return 0;
    resLookupDrawable(currentClient, xcoreCard32(request + 4));
    drawingTap(request, length);
    forwardMappedInPlace(request, length);
    return 0;
}

int imageText(uint8_t *request, uint32_t length)
{
    uint64_t textBytes = request[0] == X_ImageText16 ? 2 * (uint64_t)request[1] : request[1];
    if (!xcoreCheckLength(request, length, 16 + wirePad4((uint32_t)textBytes)))
        return 0;
    resLookupDrawable(currentClient, xcoreCard32(request + 4));
    drawingTap(request, length);
    forwardMapped(request, length);
    return 0;
}

int polyText(uint8_t *request, uint32_t length)
{
    resLookupDrawable(currentClient, xcoreCard32(request + 4));
    drawingTap(request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return 0;
    wirePut32(copy + 4, mapDrawable(xcoreCard32(request + 4)));
    if (auto *gc = static_cast<ProxyGC *>(resLookupGC(xcoreCard32(request + 8))))
        xcoreFollowFontShifts(gc, request + 16, length - 16, request[0] == X_PolyText16 ? 2 : 1);
    return 0;
}

} // namespace

// A font shift cut short by the end of the request is not applied: the
// display refuses such a request, so its GC keeps the font it had.
void xcoreFollowFontShifts(ProxyGC *gc, const uint8_t *items, uint32_t length, uint32_t charBytes)
{
    uint32_t at = 0;
    while (length - at >= 3) {
        if (items[at] == 255) {
            if (length - at < 5)
                return;
            applyValue(gc, 14, xprotoReadCard32Msb(items + at + 1));
            at += 5;
        } else {
            uint64_t size = 2 + (uint64_t)charBytes * items[at];
            if (size > length - at)
                return;
            at += (uint32_t)size;
        }
    }
}

// ---- Images ----

uint64_t xcoreImageBytes(uint32_t format, uint32_t depth, uint32_t width, uint32_t height,
                         uint32_t leftPad)
{
    uint64_t bits, pad, planes = 1;
    if (format == ZPixmap) {
        const PixmapFormat *pixmapFormat = NULL;
        for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++)
            if (proxyState->pixmapFormats[i].depth == depth)
                pixmapFormat = &proxyState->pixmapFormats[i];
        if (!pixmapFormat)
            return UINT64_MAX;
        bits = (uint64_t)width * pixmapFormat->bitsPerPixel;
        pad = pixmapFormat->scanlinePad;
    } else {
        bits = (uint64_t)width + leftPad;
        pad = (uint64_t)proxyImageTemplate.bitmap_pad;
        planes = format == XYPixmap ? depth : 1;
    }
    if (pad == 0)
        pad = 32;
    uint64_t rowBytes = (bits + pad - 1) / pad * (pad / 8);
    return rowBytes * height * planes;
}

namespace {

// The format and depth byte fit the drawable and the data is the image's
// size; false after the error.
bool checkPutImage(const uint8_t *request, uint32_t length, uint8_t depth)
{
    uint8_t format = request[1], imageDepth = request[21];
    if (format > ZPixmap) {
        xprotoSendError(BadValue, format, request, length, "invalid format");
        return false;
    }
    if (format == XYBitmap ? imageDepth != 1 : imageDepth != depth) {
        xprotoSendError(BadMatch, imageDepth, request, length, "invalid depth");
        return false;
    }
    uint64_t bytes = xcoreImageBytes(format, imageDepth, xcoreCard16(request + 12),
                                     xcoreCard16(request + 14), request[20]);
    if (bytes == UINT64_MAX) {
        xprotoSendError(BadMatch, imageDepth, request, length, "invalid depth");
        return false;
    }
    return xcoreCheckLength(request, length, 24 + xcorePad4(bytes));
}

// The layout of images of that format and depth that the proxy announced
// in its setup reply; false for a Z-pixmap depth without a pixmap format.
bool announcedLayout(uint32_t format, uint32_t depth, ImageFormat *layout)
{
    const XImage &announced = proxyImageTemplate;
    *layout = ImageFormat{format,
                          depth,
                          1,
                          uint32_t(announced.bitmap_unit ? announced.bitmap_unit : 32),
                          uint32_t(announced.byte_order),
                          uint32_t(announced.bitmap_bit_order),
                          uint32_t(announced.bitmap_pad ? announced.bitmap_pad : 32),
                          0,
                          0,
                          0};
    if (format != ZPixmap)
        return true;
    for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++)
        if (proxyState->pixmapFormats[i].depth == depth) {
            layout->bitsPerPixel = proxyState->pixmapFormats[i].bitsPerPixel;
            layout->scanlinePad = proxyState->pixmapFormats[i].scanlinePad;
            return true;
        }
    return false;
}

// The client's indexes converted by table straight into PutImage bands on
// the link, in bands of whole rows that the display takes without
// BIG-REQUESTS: no image of display pixels is made and copied. 1 sent, 0 a
// band could not be queued, -1 when the image must be converted whole
// first (the other layouts, or data that goes through a segment).
int putConvertedBands(DisplayLink *link, Head *head, const uint8_t *request, XImage *image,
                      const VisualRecord *visual)
{
    const VisualRecord *emulated = pixEmulatedVisual(visual);
    if (!emulated || !head || !head->display)
        return -1;
    static char placeholder;
    XImage target = {};
    if (!ximgInitImage(&target, image->width, image->height, 0, &placeholder,
                       ximgDisplayFormat(head->display, ZPixmap, emulated->carrierDepth,
                                         visToXlibVisual(visual))) ||
        !pixConvertsByTable(image, &target))
        return -1;
    const uint64_t rowBytes = uint64_t(uint32_t(target.bytes_per_line));
    if (link->realDisplay && link->realDisplay->shmUsable &&
        rowBytes * uint32_t(target.height) >= shmPutImageThreshold)
        return -1;
    const uint64_t fit = proxyState->maxRequestBytes > 24 ? proxyState->maxRequestBytes - 24 : 0;
    uint64_t rows = rowBytes ? fit / rowBytes : uint32_t(target.height);
    if (rows == 0)
        rows = 1;
    const uint32_t drawable = xproxyMapDrawable(xcoreCard32(request + 4), head);
    const int x = (int16_t)xcoreCard16(request + 16), y = (int16_t)xcoreCard16(request + 18);
    for (int first = 0; first < target.height;) {
        XImage from = *image, to = target;
        from.height = to.height =
            int(rows < uint64_t(target.height - first) ? rows : target.height - first);
        from.data = image->data + size_t(image->bytes_per_line) * size_t(first);
        uint8_t *data = xprotoReservePutImage(&link->writer, drawable, xcoreCard32(request + 8),
                                              &to, x, y + first, uint32_t(to.height),
                                              uint32_t(rowBytes) * uint32_t(to.height));
        if (!data)
            return 0;
        to.data = reinterpret_cast<char *>(data);
        pixIndexesToDisplay(&from, &to, emulated, to.width, to.height);
        first += to.height;
    }
    return 1;
}

// The client's image of an emulated drawable converted for the Head's
// display and sent; false when it cannot be converted or queued. The
// request's size was checked against the image already.
bool putConverted(const uint8_t *request, Head *head, const VisualRecord *visual)
{
    ImageFormat layout;
    XImage image = {};
    const int width = xcoreCard16(request + 12), height = xcoreCard16(request + 14);
    if (!announcedLayout(request[1], request[21], &layout) ||
        !ximgInitImage(&image, width, height, request[1] == ZPixmap ? 0 : request[20],
                       const_cast<char *>(reinterpret_cast<const char *>(request + 24)), &layout))
        return false;
    if (!currentClient->linkCount)
        return false;
    if (int sent = putConvertedBands(currentClient->links[0], head, request, &image, visual);
        sent >= 0)
        return sent == 1;
    XImage *converted = pixConvertImage(&image, visual, head, width, height);
    if (!converted)
        return false;
    bool sent =
        xcorePutImage(currentClient->links[0], head, xcoreCard32(request + 4),
                      xcoreCard32(request + 8), converted, (int16_t)xcoreCard16(request + 16),
                      (int16_t)xcoreCard16(request + 18));
    if (converted != &image)
        converted->f.destroy_image(converted);
    return sent;
}

// The display refuses a left pad on a Z-pixmap and one of a whole scanline
// pad or more; a converted image would no longer show it.
bool leftPadFits(const uint8_t *request)
{
    uint32_t pad = proxyImageTemplate.bitmap_pad ? uint32_t(proxyImageTemplate.bitmap_pad) : 32;
    return request[1] == ZPixmap ? request[20] == 0 : request[20] < pad;
}

// Data of a display that takes segments goes through one of the proxy's
// from the threshold on; ShmPutImage has no left pad. False when it did
// not go so.
bool putThroughSegment(const uint8_t *request, uint32_t length, Head *head)
{
    uint32_t bytes = length - 24;
    return head && head->realDisplay && head->realDisplay->shmUsable && request[20] == 0 &&
           bytes >= shmPutImageThreshold &&
           shmSendPutImage(currentClient, head, xcoreCard32(request + 4), xcoreCard32(request + 8),
                           (int16_t)xcoreCard16(request + 16), (int16_t)xcoreCard16(request + 18),
                           xcoreCard16(request + 12), xcoreCard16(request + 14), request[21],
                           request[1], request + 24, bytes);
}

int putImage(uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    uint8_t depth = 0;
    VisualRecord *visual = NULL;
    if (!xcoreDrawableDepth(currentClient, &depth, &visual)) {
        xprotoSendError(BadDrawable, drawable, request, length, NULL);
        return 0;
    }
    if (!checkPutImage(request, length, depth))
        return 0;
    // Recorded once the data is known to be the image's.
    if (xcoreRecords(recordDrawing))
        trellRecordPutImage(request, length);
    Head *head = firstHead(screen);
    if (!xcoreImageNeedsConversion(request[1], request[21], visual, head)) {
        if (!putThroughSegment(request, length, head))
            forwardMappedInPlace(request, length);
    } else if (!leftPadFits(request))
        xprotoSendError(BadMatch, 0, request, length, NULL);
    else if (!putConverted(request, head, visual))
        xprotoSendError(BadAlloc, 0, request, length, NULL);
    return 0;
}

// What the reply of a GetImage of an emulated drawable is rebuilt into:
// the client's format, depth and plane mask.
struct ImageAnswer {
    const VisualRecord *visual;
    uint32_t planeMask; // the client's, limited to the depth
    uint16_t width, height;
    uint8_t format, depth;
};

// The data of a forwarded GetImage's PendingReply. The reply names the
// model's visual of a known drawable: the display's id of a carrier
// stands for more than one of the proxy's visuals. answer only for a
// drawable of an emulated visual.
struct GetImageState {
    Head *head;
    uint32_t visualId; // a window's, 0 for a pixmap
    uint8_t known;     // the drawable is in the model
    ImageAnswer *answer;
    uint64_t replyBytes; // counted toward the link's bound until the reply comes
};

void freeGetImageState(void *data)
{
    auto *state = static_cast<GetImageState *>(data);
    free(state->answer);
    free(state);
}

ImageAnswer *newImageAnswer(const uint8_t *request, const VisualRecord *visual, uint8_t depth)
{
    auto *answer = static_cast<ImageAnswer *>(memCalloc(1, sizeof(ImageAnswer)));
    if (!answer)
        return NULL;
    answer->visual = visual;
    answer->planeMask = xcoreCard32(request + 16) & ((1u << depth) - 1);
    answer->width = xcoreCard16(request + 12);
    answer->height = xcoreCard16(request + 14);
    answer->format = request[1];
    answer->depth = depth;
    return answer;
}

// The state of a GetImage of the looked-up drawable; NULL when out of
// memory.
GetImageState *newGetImageState(const uint8_t *request, Head *head)
{
    auto *state = static_cast<GetImageState *>(memCalloc(1, sizeof(GetImageState)));
    if (!state)
        return NULL;
    state->head = head;
    uint8_t depth = 0;
    VisualRecord *visual = NULL;
    if (!xcoreDrawableDepth(currentClient, &depth, &visual))
        return state;
    state->known = 1;
    state->visualId = currentClient->lookupKind == resKindPixmap || !visual ? 0 : visual->visualId;
    if (depth <= 1 || !pixEmulatedVisual(visual))
        return state;
    state->answer = newImageAnswer(request, visual, depth);
    if (!state->answer) {
        free(state);
        return NULL;
    }
    return state;
}

int getImage(uint8_t *request, uint32_t length)
{
    if (xcoreRecords(recordQueries))
        trellRecordQueryRequest(request, length);
    uint32_t drawable = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    if (request[1] != XYPixmap && request[1] != ZPixmap) {
        xprotoSendError(BadValue, request[1], request, length, "invalid pixmap format");
        return 0;
    }
    int x = (int16_t)xcoreCard16(request + 8), y = (int16_t)xcoreCard16(request + 10);
    if (!mainRectInDrawable(drawable, x, y, (int)xcoreCard16(request + 12),
                            (int)xcoreCard16(request + 14))) {
        xprotoSendError(BadMatch, drawable, request, length, "invalid dimensions");
        return 0;
    }
    GetImageState *state = newGetImageState(request, firstHead(screen));
    if (!state) {
        logOutOfMemory(__FILE__, __LINE__);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return 0;
    }
    dGLFinishAll(state->head);
    uint8_t *copy = xcoreForward(request, length);
    if (!copy) {
        freeGetImageState(state);
        return 0;
    }
    wirePut32(copy + 4, mapDrawable(drawable));
    wirePut32(copy + 16, pixToEmulatingVisual(xcoreCard32(request + 16),
                                              xprotoDrawableVisual(drawable), state->head));
    // The display's pixels of an emulated drawable go back to indexes one
    // by one: they are asked for whole, whatever the client's format.
    if (state->answer)
        copy[1] = ZPixmap;
    // Up to 32 bits a pixel: a flood of image requests is held back by the
    // bytes it asks for.
    state->replyBytes = 4 * (uint64_t)xcoreCard16(request + 12) * xcoreCard16(request + 14);
    xcoreQueuePending(X_GetImage, state, freeGetImageState);
    xmainExpectReplyBytes(state->replyBytes);
    dGLSyncDisplays(state->head);
    return 0;
}

// The display's Z-pixmap answer at the carrier's depth as an image; false
// when its data is shorter than the image must be.
bool wrapDisplayAnswer(const ImageAnswer *answer, const Head *head, uint32_t depth,
                       const uint8_t *data, uint32_t bytes, XImage *image)
{
    if (!head || !head->display || depth != answer->visual->carrierDepth)
        return false;
    const ImageFormat *layout = ximgDisplayFormat(head->display, ZPixmap, int(depth), NULL);
    return ximgInitImage(image, answer->width, answer->height, 0,
                         const_cast<char *>(reinterpret_cast<const char *>(data)), layout) &&
           uint64_t(uint32_t(image->bytes_per_line)) * answer->height <= bytes;
}

// The reply in the client's format, depth and planes, with indexes for the
// display's pixels; NULL when the display's answer falls short or memory
// runs out. The display's reply itself, rewritten in place, where the
// layouts allow it; else a new one the caller frees. *total: its length.
uint8_t *rebuildReply(const GetImageState *state, uint8_t *reply, uint32_t bytes, uint32_t *total)
{
    const ImageAnswer *answer = state->answer;
    const bool xy = answer->format == XYPixmap;
    const uint32_t planes = xy ? uint32_t(__builtin_popcount(answer->planeMask)) : answer->depth;
    XImage display = {}, image = {};
    ImageFormat layout;
    static char placeholder;
    const bool empty = answer->width == 0 || answer->height == 0 || planes == 0;
    if (!empty && (!wrapDisplayAnswer(answer, state->head, reply[1], reply + 32, bytes, &display) ||
                   !announcedLayout(answer->format, planes, &layout) ||
                   !ximgInitImage(&image, answer->width, answer->height, 0, &placeholder, &layout)))
        return NULL;
    uint64_t size =
        empty ? 0 : uint64_t(uint32_t(image.bytes_per_line)) * answer->height * (xy ? planes : 1);
    if (32 + xcorePad4(size) > UINT32_MAX)
        return NULL;
    *total = uint32_t(32 + xcorePad4(size));
    uint8_t *rebuilt = reply;
    if (empty || !pixConvertsInPlace(&display, &image)) {
        rebuilt = static_cast<uint8_t *>(memCalloc(1, *total));
        if (!rebuilt)
            return NULL;
        memcpy(rebuilt, reply, 8);
    }
    image.data = reinterpret_cast<char *>(rebuilt + 32);
    if (!empty)
        pixIndexesFromDisplay(&display, &image, answer->visual, answer->planeMask);
    // The header last: the display's depth was read above.
    memset(rebuilt + 12, 0, 20);
    memset(rebuilt + 32 + size, 0, *total - 32 - size);
    rebuilt[1] = answer->depth;
    wirePut32(rebuilt + 4, (*total - 32) / 4);
    wirePut32(rebuilt + 8, state->visualId);
    return rebuilt;
}

// The reply of an emulated drawable rebuilt from the display's pixels;
// BadAlloc for the request in its place when that fails.
void sendAnswer(const GetImageState *state, uint8_t *reply, uint32_t length)
{
    // Only what lies within both the packet and the length it claims.
    uint64_t claimed = 4 * uint64_t(wireGet32(reply + 4));
    uint32_t bytes = uint32_t(claimed < length - 32 ? claimed : length - 32);
    uint32_t total = 0;
    uint8_t *rebuilt = rebuildReply(state, reply, bytes, &total);
    if (!rebuilt) {
        uint8_t request[4] = {X_GetImage, 0, 1, 0};
        core11SendXError(BadAlloc, 0, request, 4, currentClient->currentSequence, NULL,
                         currentClient);
        return;
    }
    if (rebuilt == reply)
        xprotoReleaseShortenedPacket(reply, total);
    seqSendReply(rebuilt, total, "bbsii");
    if (rebuilt != reply)
        free(rebuilt);
}

// A reply whose request left no state is still passed on: the client waits
// for it.
int getImageReply(uint8_t *reply, uint32_t length)
{
    xcoreReplySequence(reply);
    auto *state = static_cast<GetImageState *>(xcoreTakePending(X_GetImage));
    if (state && currentLink)
        xmainReplyBytesArrived(currentLink, state->replyBytes);
    if (state && state->answer && length >= 32) {
        sendAnswer(state, reply, length);
    } else {
        if (state && state->known)
            wirePut32(reply + 8, state->visualId);
        else if (state && currentLink)
            wirePut32(reply + 8, xproxyVisualFromDisplay(wireGet32(reply + 8),
                                                         currentLink->realDisplay, state->head));
        xprotoReleasePacket(reply);
        seqSendReply(reply, length, "bbsii");
    }
    if (state)
        freeGetImageState(state);
    return 0;
}

} // namespace

int xcorePutImage(DisplayLink *link, Head *head, uint32_t drawable, uint32_t gc, XImage *image,
                  int x, int y)
{
    uint64_t rowBytes = uint64_t(uint32_t(image->bytes_per_line));
    uint64_t bytes = rowBytes * uint32_t(image->height) *
                     (image->format == XYPixmap ? uint32_t(image->depth) : 1);
    if (link->realDisplay && link->realDisplay->shmUsable && image->xoffset == 0 &&
        bytes >= shmPutImageThreshold &&
        shmSendPutImage(link->owner, head, drawable, gc, x, y, uint32_t(image->width),
                        uint32_t(image->height), uint32_t(image->depth), image->format,
                        reinterpret_cast<const uint8_t *>(image->data), bytes))
        return 1;
    drawable = xproxyMapDrawable(drawable, head);
    RequestWriter *writer = &link->writer;
    // An XY-pixmap holds its planes apart: its rows cannot be cut out here.
    if (image->format == XYPixmap && image->depth > 1)
        return xprotoWritePutImage(writer, drawable, gc, image, x, y);
    // Bands of whole rows that the display takes without BIG-REQUESTS.
    uint64_t fit = proxyState->maxRequestBytes > 24 ? proxyState->maxRequestBytes - 24 : 0;
    uint64_t rows = rowBytes ? fit / rowBytes : image->height;
    if (rows == 0)
        rows = 1;
    for (int first = 0; first < image->height;) {
        XImage band = *image;
        band.height = int(rows < uint64_t(image->height - first) ? rows : image->height - first);
        band.data = image->data + rowBytes * uint32_t(first);
        if (!xprotoWritePutImage(writer, drawable, gc, &band, x, y + first))
            return 0;
        first += band.height;
    }
    return 1;
}

namespace {

const CoreRequestRow drawRows[] = {
    {.major = X_CreateGC,
     .name = "CreateGC",
     .layout = "bbsI",
     .length = atLeast(16),
     .handler = createGC},
    {.major = X_ChangeGC,
     .name = "ChangeGC",
     .layout = "bbsI",
     .length = atLeast(12),
     .handler = changeGC},
    {.major = X_CopyGC,
     .name = "CopyGC",
     .layout = "bbsiii",
     .length = exact(16),
     .handler = copyGC},
    {.major = X_SetDashes,
     .name = "SetDashes",
     .layout = "bbsiss",
     .length = atLeast(12),
     .handler = setDashes},
    {.major = X_SetClipRectangles,
     .name = "SetClipRectangles",
     .layout = "bbsiS",
     .length = atLeast(12),
     .handler = setClipRectangles},
    {.major = X_FreeGC, .name = "FreeGC", .layout = "bbsi", .length = exact(8), .handler = freeGC},
    {.major = X_ClearArea,
     .name = "ClearArea",
     .layout = "bbsissss",
     .length = exact(16),
     .handler = clearArea},
    {.major = X_CopyArea,
     .name = "CopyArea",
     .layout = "bbsiiissssss",
     .length = exact(28),
     .handler = copyArea},
    {.major = X_CopyPlane,
     .name = "CopyPlane",
     .layout = "bbsiiissssssi",
     .length = exact(32),
     .handler = copyArea},
    {.major = X_PolyPoint,
     .name = "PolyPoint",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_PolyLine,
     .name = "PolyLine",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_PolySegment,
     .name = "PolySegment",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_PolyRectangle,
     .name = "PolyRectangle",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_PolyArc,
     .name = "PolyArc",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_FillPoly,
     .name = "FillPoly",
     .layout = "bbsiibbbbS",
     .length = atLeast(16),
     .handler = polyDraw},
    {.major = X_PolyFillRectangle,
     .name = "PolyFillRectangle",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_PolyFillArc,
     .name = "PolyFillArc",
     .layout = "bbsiiS",
     .length = atLeast(12),
     .handler = polyDraw},
    {.major = X_PutImage,
     .name = "PutImage",
     .layout = "bbsiissss",
     .length = atLeast(24),
     .handler = putImage},
    {.major = X_GetImage,
     .name = "GetImage",
     .layout = "bbsissssi",
     .length = exact(20),
     .handler = getImage,
     .replyLayout = "bbsii",
     .reply = getImageReply},
    {.major = X_PolyText8,
     .name = "PolyText8",
     .layout = "bbsiiss",
     .length = atLeast(16),
     .handler = polyText},
    {.major = X_PolyText16,
     .name = "PolyText16",
     .layout = "bbsiiss",
     .length = atLeast(16),
     .handler = polyText},
    {.major = X_ImageText8,
     .name = "ImageText8",
     .layout = "bbsiiss",
     .length = atLeast(16),
     .handler = imageText},
    {.major = X_ImageText16,
     .name = "ImageText16",
     .layout = "bbsiiss",
     .length = atLeast(16),
     .handler = imageText},
};

} // namespace

void xcoreInstallDrawHandlers()
{
    xcoreStoreCoreRows(drawRows, std::size(drawRows));
}
