// Proxy/model/statecopy.cpp - the whole server state of the proxy re-created as X
// requests through a RequestWriter: pixmaps with their images, colormaps,
// zombie pixmaps, fonts, GCs, installed colormaps, windows with attributes
// and properties, and the map state.
//
// The requests speak the proxy's own protocol: ids and pixels as clients
// see them. Pixmap images come from the display in bands, each written as
// PutImage when its reply arrives; a synchronous copy waits for them all,
// an asynchronous one reads clones on a pseudo client's link while the
// clients go on. The table is visited from row 1023 down, each row's
// buckets from the last, each chain from its head, so a replay creates
// what others depend on in the same order every time.
//
// Into a Recording's writer goes only what the Recording covers (the
// clients and windows its memberships take), each visual described before
// the first request that names it: a reader of a Recording filtered to one
// window must find nothing of windows and clients it never saw. Any other
// writer covers everything.
#include "Proxy/model/resource.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/model/gc.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/buffers/doublebuf.h"
#include "Xext/buffers/mbuf.h"
#include "Xext/glx/glcopy/glcopy.h"
#include "Xext/render/render.h"
#include "Xext/shape.h"
#include "Xext/shm.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/describe.h"
#include "Xext/input/xkb.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "xhelpers/region.h"
#include "xhelpers/ximage.h"

namespace {

ProxyClient *clientOfRow(uint32_t row)
{
    if (row == 0)
        return NULL;
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client->index == row)
            return client;
    return NULL;
}

// visit(entry, row's client) for every entry in the copy's order; stops
// when visit returns a text, which it returns.
template <typename Visit> const char *forEachEntry(Visit visit)
{
    for (uint32_t row = resRowCount; row-- > 0;) {
        ResourceRow *table = &proxyState->resourceRows[row];
        if (!table->buckets)
            continue;
        ProxyClient *client = clientOfRow(row);
        for (int32_t bucket = table->bucketCount; bucket-- > 0;)
            for (ResourceEntry *entry = table->buckets[bucket]; entry; entry = entry->next)
                if (const char *message = visit(entry, client))
                    return message;
    }
    return NULL;
}

void progress(const char *text)
{
    logEmit(logStepChannel, __FILE__, __LINE__, logFormat("%s", text));
}

const PixmapFormat *formatOfDepth(uint32_t depth)
{
    for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++)
        if (proxyState->pixmapFormats[i].depth == depth)
            return &proxyState->pixmapFormats[i];
    return NULL;
}

// The id a zombie is copied under: its own, unless a client that took over
// its creator's row has since given that id to a resource of its own.
uint32_t zombieCopyId(ProxyPixmap *pixmap)
{
    pixmap->copyId = resLookupAny(pixmap->id) ? resNewId(NULL) : pixmap->id;
    return pixmap->copyId;
}

// The id the copy names a pixmap by in GC values and window attributes.
uint32_t copiedPixmapId(const ProxyPixmap *pixmap)
{
    return pixmap->zombiePrev && pixmap->copyId ? pixmap->copyId : resPixmapOnHead(pixmap, NULL);
}

// The pixmap is copied: its client (its creator for a zombie) on its
// screen is covered, or it is the pattern a root window shows.
bool pixmapCovered(const ProxyPixmap *pixmap, const ProxyClient *client,
                   const RequestWriter *writer)
{
    for (const MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        if (screen->rootWindow && screen->rootWindow->backgroundKind == 3 &&
            screen->rootWindow->backgroundPixmap == pixmap)
            return true;
    return trellWriterCoversClientScreen(client, pixmap->screen, writer) != 0;
}

// ---- Pixmap images ----

void freeBand(ImageBandJob *band)
{
    free(band);
}

// The band's pixels as clients see them: an emulated visual's display
// pixels go back to colormap indexes in an image of the pixmap's depth.
XImage *clientBand(ImageBandJob *band, XImage *display)
{
    const VisualRecord *visual = band->visual ? pixEmulatedVisual(band->visual) : NULL;
    if (!visual)
        return NULL;
    const PixmapFormat *found = formatOfDepth(band->depth);
    if (!found)
        return NULL;
    ImageFormat format = {ZPixmap, band->depth, found->bitsPerPixel, 32,
                          uint32_t(proxyImageTemplate.byte_order),
                          uint32_t(proxyImageTemplate.bitmap_bit_order), found->scanlinePad,
                          0, 0, 0};
    XImage *image = ximgCreateImage(&format, display->width, display->height);
    for (int y = 0; image && y < display->height; y++)
        for (int x = 0; x < display->width; x++)
            image->f.put_pixel(image, x, y,
                               pixFromDisplay(uint32_t(display->f.get_pixel(display, x, y)),
                                              visual));
    return image;
}

// Writes the band from the reply's pixels (ZPixmap of depth); 0 when the
// pixels cannot be wrapped or the PutImage cannot be reserved.
int putImageBand(ImageBandJob *band, const uint8_t *data, uint32_t bytes, int depth)
{
    const PixmapFormat *found = formatOfDepth(uint32_t(depth));
    if (!found)
        return 0;
    ImageFormat format = {ZPixmap, uint32_t(depth), found->bitsPerPixel,
                          uint32_t(proxyImageTemplate.bitmap_unit ? proxyImageTemplate.bitmap_unit : 32),
                          uint32_t(proxyImageTemplate.byte_order),
                          uint32_t(proxyImageTemplate.bitmap_bit_order), found->scanlinePad,
                          0, 0, 0};
    XImage image = {};
    if (!ximgInitImage(&image, int(band->width), int(band->rowCount), 0,
                       const_cast<char *>(reinterpret_cast<const char *>(data)), &format) ||
        uint64_t(image.bytes_per_line) * band->rowCount > bytes)
        return 0;
    XImage *converted = clientBand(band, &image);
    int written = xprotoWritePutImage(band->copy->writer, band->target, band->gc,
                                      converted ? converted : &image, 0, int(band->firstRow));
    if (converted)
        converted->f.destroy_image(converted);
    return written;
}

int resImageBandReply(DisplayLink *link, uint8_t *reply, void *user);
// A band whose link closed before its answer; the copy is given up.
void dropBand(void *user)
{
    auto *band = static_cast<ImageBandJob *>(user);
    if (band->shmRequest)
        dispShmDestroy(static_cast<ShmSegment *>(band->shmRequest));
    freeBand(band);
}
int finishBand(DisplayLink *link, ImageBandJob *band, const uint8_t *data, uint32_t bytes,
               int depth, bool answered);

// The band read through a segment of the proxy's: written like a GetImage
// answer from the segment's bytes, the segment then destroyed.
int resImageBandShmDone(DisplayLink *link, uint8_t *reply, void *user)
{
    auto *band = static_cast<ImageBandJob *>(user);
    auto *segment = static_cast<ShmSegment *>(band->shmRequest);
    // The reply's size is what the display wrote into the segment.
    int done = finishBand(link, band, static_cast<uint8_t *>(segment->address),
                          wireGet32(reply + 12), reply[1], reply[0] == 1);
    dispShmDestroy(segment);
    return done;
}

// The band through a segment when the display takes one and the band is
// large enough, else GetImage, with its reply callback; 0 when out of
// memory.
int requestBand(ImageBandJob *band, DisplayLink *link)
{
    // A pixmap of an emulated visual lives at its carrier's depth there.
    const VisualRecord *emulated = band->visual ? pixEmulatedVisual(band->visual) : NULL;
    band->shmRequest = shmSendGetImage(link, band->source, 0, int(band->firstRow), band->width,
                                       band->rowCount,
                                       emulated ? emulated->carrierDepth : band->depth,
                                       resImageBandShmDone, band);
    if (band->shmRequest) {
        if (link->orderedLast && link->orderedLast->user == band) {
            link->orderedLast->drop = dropBand;
            return 1;
        }
        dispShmDestroy(static_cast<ShmSegment *>(band->shmRequest));
        band->shmRequest = NULL;
        return 0;
    }
    if (!core11WriteGetImage(link, ZPixmap, band->source, 0, int(band->firstRow), band->width,
                             band->rowCount, 0xFFFFFFFF))
        return 0;
    xproxyQueueDroppableCallback(link, resImageBandReply, band, dropBand);
    // The queue logs its own failure; the band is then nobody's.
    return link->orderedLast && link->orderedLast->user == band;
}

void dropWaitingBands(StateCopy *copy)
{
    while (ImageBandJob *band = copy->waitingFirst) {
        copy->waitingFirst = band->next;
        freeBand(band);
    }
    copy->waitingLast = NULL;
}

// Requests waiting bands while the band width has room; 0 when out of
// memory, the rest then dropped.
int requestWaitingBands(StateCopy *copy)
{
    while (copy->waitingFirst && copy->bandsRequested < copy->bandWidth) {
        ImageBandJob *band = copy->waitingFirst;
        copy->waitingFirst = band->next;
        if (!copy->waitingFirst)
            copy->waitingLast = NULL;
        band->next = NULL;
        if (!requestBand(band, copy->asyncLink)) {
            freeBand(band);
            dropWaitingBands(copy);
            return 0;
        }
        copy->bandsRequested++;
    }
    return 1;
}

// Asks for the band at once, or on the paced asynchronous link behind the
// bands already waiting; 0 when out of memory, the band then freed.
int queueBand(ImageBandJob *band, DisplayLink *link)
{
    StateCopy *copy = band->copy;
    if (link == copy->asyncLink && copy->bandWidth) {
        if (copy->waitingLast)
            copy->waitingLast->next = band;
        else
            copy->waitingFirst = band;
        copy->waitingLast = band;
        return requestWaitingBands(copy);
    }
    if (requestBand(band, link))
        return 1;
    freeBand(band);
    return 0;
}

// A root window is painted with its background pixmap as the pixmap was
// when the root was cleared. On the asynchronous link the images come after
// the windows, so a root is cleared again once the last band of its
// pattern is written; 0 when the ClearArea cannot be reserved.
int repaintRootsShowing(ImageBandJob *band)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        ProxyWindow *root = screen->rootWindow;
        ProxyPixmap *pattern = root && root->backgroundKind == 3 ? root->backgroundPixmap : NULL;
        if (pattern && copiedPixmapId(pattern) == band->target &&
            band->firstRow + band->rowCount == pattern->height &&
            !xprotoWriteClearArea(band->copy->writer, root->id, 0, 0, root->width,
                                  root->height))
            return 0;
    }
    return 1;
}

int resImageBandReply(DisplayLink *link, uint8_t *reply, void *user)
{
    return finishBand(link, static_cast<ImageBandJob *>(user), reply + 32,
                      4 * wireGet32(reply + 4), reply[1], reply[0] == 1);
}

// Writes the band from its pixels when the display answered, frees it and
// asks for the next waiting one.
int finishBand(DisplayLink *link, ImageBandJob *band, const uint8_t *data, uint32_t bytes,
               int depth, bool answered)
{
    StateCopy *copy = band->copy;
    int done = 1;
    if (answered) {
        done = putImageBand(band, data, bytes, depth);
        if (done && link == copy->asyncLink)
            done = repaintRootsShowing(band);
        if (!done && !copy->bandFailure)
            copy->bandFailure = msgOutOfMemory(__FILE__, __LINE__);
    } else {
        copy->failedBands++; // the error was logged; the pixmap keeps no image
    }
    freeBand(band);
    if (link == copy->asyncLink && copy->bandWidth) {
        copy->bandsRequested--;
        if (!requestWaitingBands(copy) && !copy->bandFailure)
            copy->bandFailure = msgOutOfMemory(__FILE__, __LINE__);
    }
    return done;
}

// The temporary GC for the screen and depth, made on first use on target.
uint32_t bandGC(StateCopy *copy, ProxyPixmap *pixmap, ProxyClient *client, uint32_t target)
{
    uint32_t screen = pixmap->screen ? uint32_t(pixmap->screen->screenNumber) : 0;
    if (screen >= resCopyScreens || pixmap->depth >= resCopyDepths)
        return 0;
    uint32_t *slot = &copy->copyGCs[screen][pixmap->depth];
    if (*slot)
        return *slot;
    uint32_t id = resNewId(client);
    XGCValues values = {};
    values.foreground = 1;
    values.background = 0;
    uint32_t mask = pixmap->depth == 1 ? GCForeground | GCBackground : 0;
    if (!xprotoWriteCreateGC(copy->writer, id, target, mask, &values))
        return 0;
    *slot = id;
    return id;
}

// ---- GCs ----

struct GCCopy {
    XGCValues values;
    uint32_t mask;
    uint32_t openedFont;       // a font opened for the GC alone, closed after it
    uint32_t drawable;
    uint32_t temporaryPixmap;
};

void collectGCValues(const ProxyGC *gc, GCCopy *out)
{
    XGCValues *v = &out->values;
    uint32_t mask = 0;
    auto set = [&mask](bool differs, uint32_t bit) {
        if (differs)
            mask |= bit;
    };
    v->function = int(gc->function), set(gc->function != GXcopy, GCFunction);
    v->plane_mask = gc->planeMask, set(gc->planeMask != 0xFFFFFFFF, GCPlaneMask);
    v->foreground = gc->foreground, set(gc->foreground != 0, GCForeground);
    v->background = gc->background, set(gc->background != 1, GCBackground);
    v->line_width = int(gc->lineWidth), set(gc->lineWidth != 0, GCLineWidth);
    v->line_style = int(gc->lineStyle), set(gc->lineStyle != 0, GCLineStyle);
    v->cap_style = int(gc->capStyle), set(gc->capStyle != CapButt, GCCapStyle);
    v->join_style = int(gc->joinStyle), set(gc->joinStyle != 0, GCJoinStyle);
    v->fill_style = int(gc->fillStyle), set(gc->fillStyle != 0, GCFillStyle);
    v->fill_rule = int(gc->fillRule), set(gc->fillRule != 0, GCFillRule);
    if (gc->tilePixmap)
        v->tile = copiedPixmapId(gc->tilePixmap), mask |= GCTile;
    if (gc->stipplePixmap)
        v->stipple = copiedPixmapId(gc->stipplePixmap), mask |= GCStipple;
    v->ts_x_origin = int(gc->tsXOrigin), set(gc->tsXOrigin != 0, GCTileStipXOrigin);
    v->ts_y_origin = int(gc->tsYOrigin), set(gc->tsYOrigin != 0, GCTileStipYOrigin);
    v->subwindow_mode = int(gc->subwindowMode), set(gc->subwindowMode != 0, GCSubwindowMode);
    v->graphics_exposures = int(gc->graphicsExposures);
    set(gc->graphicsExposures != 1, GCGraphicsExposures);
    v->clip_x_origin = int(gc->clipXOrigin), set(gc->clipXOrigin != 0, GCClipXOrigin);
    v->clip_y_origin = int(gc->clipYOrigin), set(gc->clipYOrigin != 0, GCClipYOrigin);
    if (gc->clipMaskPixmap)
        v->clip_mask = copiedPixmapId(gc->clipMaskPixmap), mask |= GCClipMask;
    v->dash_offset = int(gc->dashOffset), set(gc->dashOffset != 0, GCDashOffset);
    v->dashes = char(gc->dashes), set(gc->dashes != 4, GCDashList);
    v->arc_mode = int(gc->arcMode), set(gc->arcMode != ArcPieSlice, GCArcMode);
    out->mask = mask;
}

// Font and drawable of the GC, with what they need written before it.
int prepareGC(StateCopy *copy, const ProxyGC *gc, ProxyClient *client, GCCopy *out)
{
    if (ProxyFont *font = gc->fontRecord) {
        out->values.font = font->firstId;
        if (!font->firstId) {
            out->openedFont = out->values.font = resNewId(client);
            if (!xprotoWriteOpenFont(copy->writer, out->openedFont, font->name,
                                     uint32_t(strlen(font->name))))
                return 0;
        }
        out->mask |= GCFont;
    }
    MetaScreen *screen = gc->screen ? gc->screen : proxyState->metaScreens;
    if (screen && screen->rootWindow && gc->depth == screen->rootWindow->depth) {
        out->drawable = screen->rootId;
        return 1;
    }
    out->drawable = out->temporaryPixmap = resNewId(client);
    return xprotoWriteCreatePixmap(copy->writer, out->drawable, screen ? screen->rootId : 0, 1, 1,
                                   gc->depth);
}

int copyGC(StateCopy *copy, uint32_t id, const ProxyGC *gc, ProxyClient *client)
{
    GCCopy out = {};
    collectGCValues(gc, &out);
    if (!prepareGC(copy, gc, client, &out) ||
        !xprotoWriteCreateGC(copy->writer, id, out.drawable, out.mask, &out.values))
        return 0;
    if (gc->dashList &&
        !xprotoWriteSetDashes(copy->writer, id, int(gc->dashOffset), gc->dashListLength,
                              gc->dashList))
        return 0;
    if (gc->clipRectangles) {
        static_assert(sizeof(GCRectangle) == sizeof(XRectangle), "rectangle layouts differ");
        if (!xprotoWriteSetClipRectangles(copy->writer, id, int(gc->clipXOrigin),
                                          int(gc->clipYOrigin),
                                          reinterpret_cast<const XRectangle *>(gc->clipRectangles),
                                          gc->clipRectangleCount, gc->clipOrdering))
            return 0;
    }
    if (out.temporaryPixmap && !xprotoWriteFreePixmap(copy->writer, out.temporaryPixmap))
        return 0;
    return !out.openedFont || xprotoWriteCloseFont(copy->writer, out.openedFont);
}

// ---- Windows ----

struct WindowValues {
    XSetWindowAttributes attributes;
    uint32_t mask;
    uint32_t temporaryColormap;
};

void backgroundValues(const ProxyWindow *window, Head *head, WindowValues *out)
{
    XSetWindowAttributes *a = &out->attributes;
    switch (window->backgroundKind) {
    case 0: // None: a root shows its default background again
        if (!window->parent)
            a->background_pixmap = None, out->mask |= CWBackPixmap;
        return;
    case 1:
        a->background_pixmap = ParentRelative, out->mask |= CWBackPixmap;
        return;
    case 2:
    case 3: {
        uint32_t pixmap = 0, pixel = 0;
        int32_t dx, dy;
        if (winBackground(window, head, &pixmap, &dx, &dy, &pixel)) {
            if (!head && window->backgroundKind == 3 && window->backgroundPixmap)
                pixmap = copiedPixmapId(window->backgroundPixmap);
            a->background_pixmap = pixmap, out->mask |= CWBackPixmap;
        } else {
            a->background_pixel = pixel, out->mask |= CWBackPixel;
        }
        return;
    }
    default:
        logProblem("UNE", __FILE__, __LINE__);
    }
}

void inputOutputValues(const ProxyWindow *window, Head *head, WindowValues *out)
{
    XSetWindowAttributes *a = &out->attributes;
    backgroundValues(window, head, out);
    if (window->borderPixmap)
        a->border_pixmap = head ? resPixmapOnHead(window->borderPixmap, head)
                                : copiedPixmapId(window->borderPixmap),
        out->mask |= CWBorderPixmap;
    else
        a->border_pixel = window->borderPixel, out->mask |= CWBorderPixel;
    if (window->bitGravity)
        a->bit_gravity = window->bitGravity, out->mask |= CWBitGravity;
    if (window->backingStore)
        a->backing_store = window->backingStore, out->mask |= CWBackingStore;
    if (window->backingPlanes != 0xFFFFFFFF)
        a->backing_planes = window->backingPlanes, out->mask |= CWBackingPlanes;
    if (window->backingPixel)
        a->backing_pixel = window->backingPixel, out->mask |= CWBackingPixel;
    if (window->saveUnder)
        a->save_under = window->saveUnder, out->mask |= CWSaveUnder;
    if (window->colormap)
        a->colormap = window->colormap, out->mask |= CWColormap;
}

// The temporary colormap a window's marker value 1 stands for, made on the
// parent the window is created under.
int temporaryColormap(const ProxyWindow *window, const ProxyWindow *parent, RequestWriter *writer,
                      WindowValues *out)
{
    if (!(out->mask & CWColormap) || out->attributes.colormap != 1 || !parent)
        return 1;
    out->temporaryColormap = resNewId(window->creator);
    out->attributes.colormap = out->temporaryColormap;
    return xprotoWriteCreateColormap(writer, out->temporaryColormap, parent->id,
                                     window->visual ? window->visual->visualId : 0, AllocNone);
}

// Xlib hands 32-bit items as longs; the request carries 32 bits each.
// Packed in place: item i lands at or before where long i was read.
void packLongItems(unsigned char *data, unsigned long items)
{
    for (unsigned long i = 0; i < items; i++) {
        long value;
        memcpy(&value, data + i * sizeof value, sizeof value);
        uint32_t item = uint32_t(value);
        memcpy(data + 4 * i, &item, 4);
    }
}

int copyProperties(const ProxyWindow *window, StateCopy *copy, const char **message)
{
    Head *head = window->screen ? window->screen->heads : NULL;
    if (!window->propertiesSet || !head || !head->display)
        return 1;
    uint32_t displayId = resToDisplayId(window->id, resKindWindow);
    int count = 0;
    Atom *atoms = XListProperties(head->display, displayId, &count);
    int written = 1;
    for (int i = 0; i < count && written && !*message; i++) {
        unsigned char *data = NULL;
        unsigned long items = 0;
        uint32_t type = 0;
        int format = 0;
        *message = dispGetProperty(head->display, displayId, uint32_t(atoms[i]), &data, &items,
                                   &type, &format);
        if (!*message && items && format == 32)
            packLongItems(data, items);
        if (!*message && items)
            written = xprotoWriteChangeProperty(copy->writer, PropModeReplace, window->id,
                                                uint32_t(atoms[i]), type, format, uint32_t(items),
                                                data);
        if (data)
            XFree(data);
    }
    if (atoms)
        XFree(atoms);
    return written;
}

// ---- Steps of the copy ----

// The client and drawable a pixmap's image is read through: its creator's
// own id while the creator lives, else its copy on the screen's first Head
// through the first client. A row without client counts as gone.
void imageSource(const ProxyPixmap *pixmap, ProxyClient *client, ProxyClient **reader,
                 uint32_t *source)
{
    if (pixmap->creator && client) {
        *reader = client;
        *source = pixmap->id;
        return;
    }
    *reader = clientList;
    *source = resPixmapOnHead(pixmap, pixmap->screen ? pixmap->screen->heads : NULL);
}

const char *copyPixmapsAndColormaps(StateCopy *copy)
{
    progress("Copying pixmaps and colormaps...");
    return forEachEntry([copy](ResourceEntry *entry, ProxyClient *client) -> const char * {
        if (entry->kind == resKindPixmap) {
            auto *pixmap = static_cast<ProxyPixmap *>(entry->object);
            if (!resCopyPixmap(pixmap, client, entry->id, copy, copy->asyncLink == NULL))
                return msgOutOfMemory(__FILE__, __LINE__);
            return NULL;
        }
        if (entry->kind != resKindColormap)
            return NULL;
        auto *colormap = static_cast<ProxyColormap *>(entry->object);
        MetaScreen *screen = colormap->screen;
        if (!trellWriterCoversClientScreen(client, screen, copy->writer))
            return NULL;
        if (!trellEnsureVisualForWriter(colormap->visual, copy->writer))
            return msgOutOfMemory(__FILE__, __LINE__);
        if (client && !xprotoWriteCreateColormap(copy->writer, entry->id, screen ? screen->rootId : 0,
                                       colormap->visual ? colormap->visual->visualId : 0,
                                       colormap->allocMode))
            return msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    });
}

const char *copyZombies(StateCopy *copy)
{
    if (!proxyState->zombiePixmaps)
        return NULL;
    progress("Copying zombie pixmaps...");
    // New names for zombies whose ids were taken again come first: they
    // must stay drawn when the counter is put back below.
    for (ProxyPixmap *pixmap = proxyState->zombiePixmaps; pixmap; pixmap = pixmap->zombieNext)
        zombieCopyId(pixmap);
    // The numbering of Heads and the proxy's other own objects goes on after
    // the copy as if it had not run.
    uint32_t savedCounter = serverXidCounter;
    const char *message = NULL;
    for (ProxyPixmap *pixmap = proxyState->zombiePixmaps; pixmap && !message;
         pixmap = pixmap->zombieNext)
        if (!resCopyPixmap(pixmap, pixmap->creator, pixmap->copyId, copy, copy->asyncLink == NULL))
            message = msgOutOfMemory(__FILE__, __LINE__);
    serverXidCounter = savedCounter;
    return message;
}

const char *copyFonts(StateCopy *copy)
{
    progress("Copying fonts, glyph sets and GLX pixmaps...");
    xkbWriteUseExtension(copy);
    if (const char *message = glcopyClientInfoAndPixmaps(copy))
        return message;
    return forEachEntry([copy](ResourceEntry *entry, ProxyClient *client) -> const char * {
        if (entry->kind == resKindGlxDrawable)
            return glcopyGlxPixmap(static_cast<GlxDrawable *>(entry->object), entry->id, client,
                                   copy->writer)
                       ? NULL
                       : msgOutOfMemory(__FILE__, __LINE__);
        if (entry->kind == resKindGlyphSet)
            return renderCopyGlyphSet(static_cast<RenderGlyphSet *>(entry->object), entry->id,
                                      client, copy->writer, 0)
                       ? NULL
                       : msgOutOfMemory(__FILE__, __LINE__);
        if (entry->kind != resKindFont)
            return NULL;
        auto *font = static_cast<ProxyFont *>(entry->object);
        // A Recording's reader draws with the font's description; it reads
        // OpenFont only where it follows state requests.
        bool recording = trellWriterRecording(copy->writer) != NULL;
        if ((!recording || trellWriterRecordsRequests(copy->writer)) &&
            !xprotoWriteOpenFont(copy->writer, entry->id, font->name, uint32_t(strlen(font->name))))
            return msgOutOfMemory(__FILE__, __LINE__);
        if (recording)
            trellRecordFont(font, entry->id, copy->writer);
        return NULL;
    });
}

const char *copyGCs(StateCopy *copy)
{
    progress("Copying gc's...");
    return forEachEntry([copy](ResourceEntry *entry, ProxyClient *client) -> const char * {
        if (entry->kind != resKindGC)
            return NULL;
        auto *gc = static_cast<ProxyGC *>(entry->object);
        if (!trellWriterCoversClientScreen(client, gc->screen, copy->writer))
            return NULL;
        if (!copyGC(copy, entry->id, gc, client))
            return msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    });
}

const char *installColormaps(StateCopy *copy)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next)
        for (uint32_t i = 0; i < screen->installedColormapCount; i++) {
            uint32_t id = screen->installedColormaps[i];
            if (!trellWriterCoversClientScreen(xproxyClientOfId(id), screen, copy->writer))
                continue;
            if (!xprotoWriteInstallColormap(copy->writer, id))
                return msgOutOfMemory(__FILE__, __LINE__);
        }
    return NULL;
}

const char *copyWindows(StateCopy *copy)
{
    progress("Copying windows...");
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        ProxyWindow *root = screen->rootWindow;
        for (ProxyWindow *window = root; window; window = winNextPreorder(window, root))
            if (!resCopyWindow(window, copy->writer, NULL))
                return msgOutOfMemory(__FILE__, __LINE__);
        const char *message = NULL;
        for (ProxyWindow *window = root; copy->copyProperties && window;
             window = winNextPreorder(window, root)) {
            if (!trellWriterCoversWindow(window, copy->writer))
                continue;
            if (!copyProperties(window, copy, &message))
                return msgOutOfMemory(__FILE__, __LINE__);
            if (message)
                return message;
        }
        if (!copy->asyncLink && root && !resCopyWindowMapping(root, copy->writer))
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    return NULL;
}

// Bands the asynchronous link asks for at once: asyncBandWidth, or 4 when
// it is unset or no positive number (no band at all would never finish).
uint32_t bandWidthFromEnvironment()
{
    const char *text = getenv("asyncBandWidth");
    if (!text)
        return 4;
    char *end;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text || *end || value == 0 || value > 0xFFFF) {
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Ignoring asyncBandWidth '%s': not a number of bands", text));
        return 4;
    }
    return uint32_t(value);
}

const char *copyAsynchronously(StateCopy *copy)
{
    progress("Cloning pixmap images and textures asynchronously ...");
    copy->bandWidth = bandWidthFromEnvironment();
    const char *message = forEachEntry([copy](ResourceEntry *entry, ProxyClient *client) {
        if (entry->kind == resKindGlxContext)
            return glcopyStartContextJob(static_cast<GlxContext *>(entry->object), client, copy);
        if (entry->kind != resKindPixmap)
            return (const char *)NULL;
        auto *pixmap = static_cast<ProxyPixmap *>(entry->object);
        if (!pixmapCovered(pixmap, client, copy->writer))
            return (const char *)NULL;
        ProxyClient *reader;
        uint32_t source;
        imageSource(pixmap, client, &reader, &source);
        return resClonePixmap(pixmap, source, copy) ? NULL : msgOutOfMemory(__FILE__, __LINE__);
    });
    for (ProxyPixmap *p = proxyState->zombiePixmaps; p && !message; p = p->zombieNext) {
        if (!pixmapCovered(p, p->creator, copy->writer))
            continue;
        ProxyClient *reader;
        uint32_t source;
        imageSource(p, p->creator, &reader, &source);
        message = resClonePixmap(p, source, copy) ? NULL : msgOutOfMemory(__FILE__, __LINE__);
    }
    if (message)
        return message;
    progress("Querying pixmap images and textures asynchronously ...");
    message = forEachEntry([copy](ResourceEntry *entry, ProxyClient *client) {
        if (entry->kind == resKindGlxContext)
            return glcopyBindContext(static_cast<GlxContext *>(entry->object), client, copy);
        if (entry->kind != resKindPixmap)
            return (const char *)NULL;
        auto *pixmap = static_cast<ProxyPixmap *>(entry->object);
        if (!pixmapCovered(pixmap, client, copy->writer))
            return (const char *)NULL;
        return resCopyPixmapImage(pixmap, client, pixmap->clone, entry->id, copy)
                   ? NULL
                   : msgOutOfMemory(__FILE__, __LINE__);
    });
    for (ProxyPixmap *p = proxyState->zombiePixmaps; p && !message; p = p->zombieNext)
        if (pixmapCovered(p, p->creator, copy->writer))
            message = resCopyPixmapImage(p, p->creator, p->clone, p->copyId, copy)
                          ? NULL
                          : msgOutOfMemory(__FILE__, __LINE__);
    if (message)
        return message;
    progress("Copying window mapping...");
    // The mapping is no snapshot data of a Recording's: it goes into a
    // block without the snapshot mark.
    trellLeaveSnapshotMode(copy->asyncLink);
    for (MetaScreen *screen = proxyState->metaScreens; screen && !message; screen = screen->next)
        if (screen->rootWindow && !resCopyWindowMapping(screen->rootWindow, copy->writer))
            message = msgOutOfMemory(__FILE__, __LINE__);
    trellEnterSnapshotMode(copy->asyncLink);
    return message ? message : xproxyFlushLink(copy->asyncLink);
}

void exposeSelectingWindows()
{
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        ProxyWindow *root = screen->rootWindow;
        for (ProxyWindow *window = root; window; window = winNextPreorder(window, root))
            if (window->drawable && window->selections)
                xproxyExposeWindow(window);
    }
}

} // namespace

// ---- Pixmaps ----

uint32_t resBandRows(uint32_t width, uint32_t depth)
{
    const PixmapFormat *format = formatOfDepth(depth);
    uint32_t bitsPerPixel = format ? format->bitsPerPixel : depth;
    uint32_t pad = format && format->scanlinePad ? format->scanlinePad : 32;
    uint64_t padUnits = (uint64_t(width) * bitsPerPixel + pad - 1) / pad;
    uint64_t rowBytes = padUnits * pad / 8;
    uint64_t rows = rowBytes ? maxBandSize / rowBytes : maxBandSize;
    return rows ? uint32_t(rows < 0xFFFF ? rows : 0xFFFF) : 1;
}

int resCopyPixmap(ProxyPixmap *pixmap, ProxyClient *client, uint32_t id, StateCopy *copy,
                  int withImage)
{
    if (!pixmapCovered(pixmap, client, copy->writer))
        return 1;
    MetaScreen *screen = pixmap->screen ? pixmap->screen : proxyState->metaScreens;
    if (!xprotoWriteCreatePixmap(copy->writer, id, screen ? screen->rootId : 0, pixmap->width,
                                 pixmap->height, pixmap->depth))
        return 0;
    if (!withImage)
        return 1;
    ProxyClient *reader;
    uint32_t source;
    imageSource(pixmap, client, &reader, &source);
    return resCopyPixmapImage(pixmap, reader, source, id, copy);
}

int resCopyPixmapImage(ProxyPixmap *pixmap, ProxyClient *client, uint32_t sourceId,
                       uint32_t targetId, StateCopy *copy)
{
    DisplayLink *link = copy->asyncLink;
    if (!link) {
        if (!client || client->linkCount == 0 || !client->links[0]) {
            logProblem("UNE", __FILE__, __LINE__);
            return 1; // no link reaches the display: the pixmap stays without image
        }
        link = client->links[0];
    }
    Head *head = pixmap->screen ? pixmap->screen->heads : NULL;
    uint32_t rows = resBandRows(pixmap->width, pixmap->depth);
    for (uint32_t first = 0; first < pixmap->height; first += rows) {
        uint32_t gc = bandGC(copy, pixmap, client, targetId);
        if (!gc) {
            logOutOfMemory(__FILE__, __LINE__);
            return 1;
        }
        auto *band = static_cast<ImageBandJob *>(memAlloc(sizeof(ImageBandJob)));
        if (!band)
            return 0;
        uint32_t count = pixmap->height - first < rows ? pixmap->height - first : rows;
        *band = ImageBandJob{client, pixmap->depth, pixmap->visual, copy, head, first,
                             pixmap->width, count, NULL, targetId, gc, sourceId, NULL};
        if (!queueBand(band, link))
            return 0;
    }
    return 1;
}

int resClonePixmap(ProxyPixmap *pixmap, uint32_t sourceId, StateCopy *copy)
{
    DisplayLink *link = copy->asyncLink;
    Head *head = pixmap->screen ? pixmap->screen->heads : NULL;
    uint32_t clone = resNewId(link->owner), gc = resNewId(link->owner);
    XGCValues values = {};
    values.graphics_exposures = False;
    RequestWriter *writer = &link->writer;
    if (!xprotoWriteCreatePixmap(writer, clone, head ? head->realRoot : 0, pixmap->width,
                                 pixmap->height, pixmap->depth) ||
        !xprotoWriteCreateGC(writer, gc, clone, GCGraphicsExposures, &values) ||
        !xprotoWriteCopyArea(writer, sourceId, clone, gc, 0, 0, 0, 0, pixmap->width,
                             pixmap->height) ||
        !xprotoWriteFreeGC(writer, gc))
        return 0;
    pixmap->clone = clone;
    return 1;
}

// ---- GCs ----

int resFreeCopyGCs(StateCopy *copy)
{
    dropWaitingBands(copy); // a copy given up early: they will not be asked for
    glcopyFinishJobs(copy);
    for (uint32_t screen = 0; screen < resCopyScreens; screen++)
        for (uint32_t depth = 1; depth < resCopyDepths; depth++) {
            uint32_t *slot = &copy->copyGCs[screen][depth];
            if (!*slot)
                continue;
            if (!xprotoWriteFreeGC(copy->writer, *slot))
                return 0;
            *slot = 0;
        }
    return 1;
}

// ---- Windows ----

// The nearest ancestor of the window the writer covers, the root at the
// latest.
const ProxyWindow *coveredParent(const ProxyWindow *window, const RequestWriter *writer)
{
    const ProxyWindow *parent = window->parent;
    while (parent->parent && !trellWriterCoversWindow(parent, writer))
        parent = parent->parent;
    return parent;
}

int resCopyWindow(ProxyWindow *window, RequestWriter *writer, Head *head)
{
    if (!trellWriterCoversWindow(window, writer))
        return 1;
    if (!trellEnsureVisualForWriter(window->visual, writer))
        return 0;
    WindowValues out = {};
    if (window->windowClass == 1)
        inputOutputValues(window, head, &out);
    if (window->winGravity != NorthWestGravity)
        out.attributes.win_gravity = window->winGravity, out.mask |= CWWinGravity;
    if (window->overrideRedirect)
        out.attributes.override_redirect = True, out.mask |= CWOverrideRedirect;
    if (!window->parent)
        return xprotoWriteChangeWindowAttributes(writer, window->id, out.mask, &out.attributes) &&
               xprotoWriteClearArea(writer, window->id, 0, 0, window->width, window->height) &&
               resCopyShape(window, writer);
    const ProxyWindow *parent = coveredParent(window, writer);
    if (!temporaryColormap(window, parent, writer, &out))
        return 0;
    // Relative to the inside of the parent named, which may be an ancestor.
    int x = window->relX - window->borderWidth, y = window->relY - window->borderWidth;
    if (parent != window->parent) {
        x = window->absX - parent->absX - window->borderWidth;
        y = window->absY - parent->absY - window->borderWidth;
    }
    if (!xprotoWriteCreateWindow(writer, window->id, parent->id, x, y, window->width,
                                 window->height, window->borderWidth, window->windowClass,
                                 window->visual ? window->visual->visualId : 0, window->depth,
                                 out.mask, &out.attributes))
        return 0;
    if (out.temporaryColormap && !xprotoWriteFreeColormap(writer, out.temporaryColormap))
        return 0;
    return resCopyShape(window, writer);
}

int resCopyShape(ProxyWindow *window, RequestWriter *writer)
{
    const Region *shapes[3] = {window->boundingShape, window->clipShape, window->inputShape};
    if (!shapes[0] && !shapes[1] && !shapes[2])
        return 1;
    if (!proxyState->extensions.shapeRecord) { // shapes come only from SHAPE requests
        logProblem("UNE", __FILE__, __LINE__);
        return 1;
    }
    for (uint8_t kind = 0; kind < 3; kind++) {
        if (!shapes[kind])
            continue;
        uint32_t count = 0;
        RegionRect *rectangles = NULL;
        if (!rgnIsEmpty(shapes[kind])) {
            rectangles = rgnToRectangles(shapes[kind], &count);
            if (!rectangles)
                return 0;
        }
        int written = shapeWriteRectangles(writer, window->id, kind, 0, 0, rectangles, count,
                                           0 /* Set */, 0 /* Unsorted */);
        free(rectangles);
        if (!written)
            return 0;
    }
    return 1;
}

int resCopyWindowMapping(ProxyWindow *window, RequestWriter *writer)
{
    bool allMappedByCreator = true;
    for (ProxyWindow *child = window->bottomChild; child; child = child->above) {
        if (child->topChild && !resCopyWindowMapping(child, writer))
            return 0;
        if (!child->mapped || child->creator != window->creator)
            allMappedByCreator = false;
    }
    if (allMappedByCreator && trellWriterCoversWindow(window, writer)) {
        uint8_t *request = writer->reserve(writer->user, 9, 0, 8); // MapSubwindows
        if (!request)
            return 0;
        if (writer->swapped)
            wirePut32(request + 4, __builtin_bswap32(window->id));
        else
            wirePut32(request + 4, window->id);
        return 1;
    }
    for (ProxyWindow *child = window->bottomChild; child; child = child->above)
        if (child->mapped && trellWriterCoversWindow(child, writer) &&
            !xprotoWriteMapWindow(writer, child->id))
            return 0;
    return 1;
}

// ---- The copy ----

const char *resCopyState(StateCopy *copy)
{
    const char *message = copyPixmapsAndColormaps(copy);
    if (!message)
        message = copyZombies(copy);
    if (!message)
        message = xproxyStartSyncs();
    if (!message)
        message = copyFonts(copy);
    if (!message)
        message = xproxyFinishSyncs();
    if (!message)
        message = copyGCs(copy);
    if (!message)
        message = installColormaps(copy);
    if (!message)
        message = copyWindows(copy);
    if (!message && !dbeCopyBackBuffers(copy->writer))
        message = msgOutOfMemory(__FILE__, __LINE__);
    if (!message && !mbufCopyImageBuffers(copy->writer))
        message = msgOutOfMemory(__FILE__, __LINE__);
    if (!message && !renderCopyPictures(copy->writer, 0))
        message = msgOutOfMemory(__FILE__, __LINE__);
    if (!message)
        message = glcopyPbuffersAndContexts(copy);
    if (message)
        return message;
    if (copy->asyncLink) {
        message = copyAsynchronously(copy);
    } else {
        message = xproxySyncAllClients();
        if (!message)
            message = copy->bandFailure;
        if (!message && !resFreeCopyGCs(copy))
            message = msgOutOfMemory(__FILE__, __LINE__);
    }
    if (message)
        return message;
    exposeSelectingWindows();
    return NULL;
}
