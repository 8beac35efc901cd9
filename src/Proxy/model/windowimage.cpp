// Proxy/model/windowimage.cpp - the spatial questions of the window model: which
// window and which cursor lie under a point, and what a window tree looks
// like on the screen, fetched piece by visible piece from the display.
//
// No clip regions are kept: a visible region is computed from geometry,
// stacking, shapes and the drawable flags when it is asked for. Pixels come
// back on the client's own DisplayLink as ordered reply callbacks, so the
// image is complete when a round-trip marker sent after the pieces returns.
#include "Proxy/model/window.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/glx/tags.h"
#include "Xext/shm.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "xhelpers/region.h"
#include "xhelpers/ximage.h"

bool windowImageShm = true;

namespace {

// ---- Hit testing ----

bool outerHolds(const ProxyWindow *window, int x, int y)
{
    if (window->boundingShape)
        return rgnPointIn(x - window->absX, y - window->absY, window->boundingShape) != 0;
    int border = window->borderWidth;
    return x >= window->absX - border && y >= window->absY - border &&
           x < window->absX + window->width + border && y < window->absY + window->height + border;
}

bool inSubtree(const ProxyWindow *window, const ProxyWindow *top)
{
    for (; window; window = window->parent)
        if (window == top)
            return true;
    return false;
}

ProxyCursor *cursorOnTheWay(const ProxyWindow *window)
{
    for (; window; window = window->parent)
        if (window->cursor)
            return window->cursor;
    return NULL;
}

// ---- Visible regions ----

// region -= the window's outer region; 0 when out of memory.
int subtractOuter(Region *region, const ProxyWindow *window)
{
    Region *outer = winOuterRegion(window);
    int done = outer && rgnSubtract(region, region, outer);
    rgnDestroy(outer);
    return done;
}

int subtractSiblingsAbove(Region *region, const ProxyWindow *window)
{
    for (const ProxyWindow *sibling = window->above; sibling; sibling = sibling->above)
        if (sibling->drawable && !subtractOuter(region, sibling))
            return 0;
    return 1;
}

int clipByAncestors(Region *region, const ProxyWindow *window)
{
    for (const ProxyWindow *ancestor = window->parent; ancestor; ancestor = ancestor->parent) {
        Region *inner = winInnerRegion(ancestor);
        int done = inner && rgnIntersect(region, region, inner);
        rgnDestroy(inner);
        if (!done || !subtractSiblingsAbove(region, ancestor))
            return 0;
    }
    return 1;
}

int16_t clamp16(int64_t value)
{
    return static_cast<int16_t>(value < -32767 ? -32767 : value > 32767 ? 32767 : value);
}

// ---- Pieces ----

void freePiece(ImagePiece *piece)
{
    free(piece->colormap);
    free(piece);
}

// The layout of the display's ZPixmap images of the depth, with the
// visual's channel masks; 0 when the display lists no format of the depth.
int pieceFormat(int depth, const VisualRecord *visual, ImageFormat *format)
{
    const PixmapFormat *found = NULL;
    for (uint32_t i = 0; i < proxyState->pixmapFormatCount; i++)
        if (proxyState->pixmapFormats[i].depth == depth)
            found = &proxyState->pixmapFormats[i];
    if (!found || found->bitsPerPixel == 0 || found->scanlinePad == 0)
        return 0;
    bool masks = depth > 1 && visual->redMask != 0;
    *format = ImageFormat{ZPixmap,
                          uint32_t(depth),
                          found->bitsPerPixel,
                          uint32_t(proxyImageTemplate.bitmap_unit ? proxyImageTemplate.bitmap_unit : 32),
                          uint32_t(proxyImageTemplate.byte_order),
                          uint32_t(proxyImageTemplate.bitmap_bit_order),
                          found->scanlinePad,
                          masks ? visual->redMask : 0,
                          masks ? visual->greenMask : 0,
                          masks ? visual->blueMask : 0};
    return 1;
}

// The upper bits of a 16-bit channel at the place of the target's mask.
unsigned long channelBits(uint16_t value, unsigned long mask)
{
    if (mask == 0)
        return 0;
    int shift = __builtin_ctzl(mask);
    int width = __builtin_popcountl(mask >> shift);
    unsigned long bits = width >= 16 ? (unsigned long)value << (width - 16) : value >> (16 - width);
    return (bits << shift) & mask;
}

void putIndexedPixels(const ImagePiece *piece, XImage *source)
{
    const VisualRecord *visual = piece->visual;
    XImage *target = piece->job->target;
    bool emulated = visual->carrierVisualId != 0;
    for (int y = int(piece->height) - 1; y >= 0; y--)
        for (int x = int(piece->width) - 1; x >= 0; x--) {
            unsigned long value = source->f.get_pixel(source, x, y);
            if (emulated)
                value = (value & visual->redMask) >> visual->redShift;
            uint16_t red, green, blue;
            resReadCell(piece->colormap, uint32_t(value), &red, &green, &blue);
            target->f.put_pixel(target, piece->dx + x, piece->dy + y,
                      channelBits(red & 0xFF00, target->red_mask) |
                          channelBits(green & 0xFF00, target->green_mask) |
                          channelBits(blue & 0xFF00, target->blue_mask));
        }
}

int corePieceReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *piece = static_cast<ImagePiece *>(user);
    if (reply[0] != 1) { // an error took the reply's place: the area stays as it was
        piece->job->failedPieces++;
        freePiece(piece);
        return 1;
    }
    uint32_t bytes = 4 * (reply[4] | reply[5] << 8 | reply[6] << 16 | uint32_t(reply[7]) << 24);
    return winConvertPiece(piece, reply + 32, bytes, reply[1]);
}

// The piece of one rectangle of a window's visible region, or NULL: *failed
// is set when memory ran out, else the rectangle is skipped.
ImagePiece *newPiece(ImageJob *job, const ProxyWindow *window, const RegionRect *rectangle,
                     int *failed)
{
    int32_t dx = rectangle->x - job->x, dy = rectangle->y - job->y;
    int32_t width = rectangle->width, height = rectangle->height;
    if (dx < 0 || dy < 0 || dx >= job->target->width || dy >= job->target->height)
        return NULL;
    width = width < job->target->width - dx ? width : job->target->width - dx;
    height = height < job->target->height - dy ? height : job->target->height - dy;
    if (width <= 0 || height <= 0)
        return NULL;
    if (!window->visual) {
        logEmit(logXhintChannel, __FILE__, __LINE__, logFormat("No server visual to query"));
        return NULL;
    }
    ProxyColormap *colormap = NULL;
    if (window->visual->visualClass < 4) {
        auto *source = static_cast<ProxyColormap *>(resLookup(window->colormap, resKindColormap));
        if (!source) {
            logEmit(logXhintChannel, __FILE__, __LINE__, logFormat("Window colormap not found"));
            return NULL;
        }
        colormap = resCopyColormap(source);
        if (!colormap) {
            *failed = 1;
            return NULL;
        }
    }
    auto *piece = static_cast<ImagePiece *>(memCalloc(1, sizeof(ImagePiece)));
    if (!piece) {
        free(colormap);
        *failed = 1;
        return NULL;
    }
    *piece = ImagePiece{job, window->visual, colormap, NULL, dx, dy, uint32_t(width),
                        uint32_t(height)};
    return piece;
}

// The pixels of a piece read through a segment of the proxy's; the
// segment goes with the piece.
int shmPieceReply(DisplayLink *, uint8_t *reply, void *user)
{
    auto *piece = static_cast<ImagePiece *>(user);
    auto *segment = static_cast<ShmSegment *>(piece->shmSegment);
    int done = 1;
    if (reply[0] != 1) {
        piece->job->failedPieces++;
        freePiece(piece);
    } else {
        // The reply's size is what the display wrote into the segment.
        uint32_t bytes = reply[12] | reply[13] << 8 | reply[14] << 16 | uint32_t(reply[15]) << 24;
        done = winConvertPiece(piece, static_cast<uint8_t *>(segment->address), bytes, reply[1]);
    }
    dispShmDestroy(segment);
    return done;
}

// The link closed before the piece's answer.
void dropPiece(void *user)
{
    auto *piece = static_cast<ImagePiece *>(user);
    if (piece->shmSegment)
        dispShmDestroy(static_cast<ShmSegment *>(piece->shmSegment));
    freePiece(piece);
}

// Through a segment of the proxy's when the piece is large enough and the
// display takes segments, else GetImage.
int requestPiece(ImageJob *job, const ProxyWindow *window, ImagePiece *piece)
{
    DisplayLink *link = job->link;
    int x = job->x + piece->dx - window->absX, y = job->y + piece->dy - window->absY;
    uint32_t displayId = resToDisplayId(window->id, resKindWindow);
    const VisualRecord *emulated = pixEmulatedVisual(window->visual);
    if (windowImageShm &&
        (piece->shmSegment = shmSendGetImage(link, displayId, x, y, piece->width, piece->height,
                                             emulated ? emulated->carrierDepth
                                                      : window->visual->depth,
                                             shmPieceReply, piece))) {
        if (link->orderedLast && link->orderedLast->user == piece) {
            link->orderedLast->drop = dropPiece;
            return 1;
        }
        dispShmDestroy(static_cast<ShmSegment *>(piece->shmSegment));
        piece->shmSegment = NULL;
        return 0;
    }
    if (!core11WriteGetImage(link, ZPixmap, displayId, x, y,
                             piece->width, piece->height, 0xFFFFFFFF))
        return 0;
    xproxyQueueDroppableCallback(link, corePieceReply, piece, dropPiece);
    // The queue logs its own failure; the piece is then nobody's.
    return link->orderedLast && link->orderedLast->user == piece;
}

int queueWindowPieces(ImageJob *job, const ProxyWindow *window)
{
    Region *visible = winVisibleRegion(window, job->x, job->y, job->width, job->height);
    if (!visible)
        return 0;
    int failed = 0;
    for (uint32_t i = rgnIsEmpty(visible) ? 0 : rgnBoxCount(visible); i-- > 0 && !failed;) {
        RegionRect rectangle = rgnGetRect(visible, i);
        ImagePiece *piece = newPiece(job, window, &rectangle, &failed);
        if (piece && !requestPiece(job, window, piece)) {
            freePiece(piece);
            failed = 1;
        }
    }
    rgnDestroy(visible);
    return !failed;
}

// Children first, from the bottom of the stacking order up; 0 when memory
// ran out.
int winQueueImageRequests(ImageJob *job, const ProxyWindow *window)
{
    for (const ProxyWindow *child = window->bottomChild; child; child = child->above)
        if (child->drawable && !winQueueImageRequests(job, child))
            return 0;
    return queueWindowPieces(job, window);
}

void jobAnswered(uint8_t *, void *data)
{
    auto *job = static_cast<ImageJob *>(data);
    if (job->done)
        job->done(job, job->doneData);
    job->done = NULL;
}

// Runs once, answered or not: a job whose link dropped its marker tells
// its caller so, and the caller lets go of the target.
void freeJob(void *data)
{
    auto *job = static_cast<ImageJob *>(data);
    if (job->done) {
        job->dropped = 1;
        job->done(job, job->doneData);
    }
    free(job);
}

} // namespace

// ---- Hit testing ----

Region *winInnerRegion(const ProxyWindow *window)
{
    if (window->clipShape) {
        Region *region = rgnCreate(NULL, 0);
        if (region && !rgnCopy(region, window->clipShape)) {
            rgnDestroy(region);
            return NULL;
        }
        if (region)
            rgnTranslate(region, window->absX, window->absY);
        return region;
    }
    RegionBox box = {window->absX, window->absY, clamp16(int64_t(window->absX) + window->width),
                     clamp16(int64_t(window->absY) + window->height)};
    return rgnCreate(&box, 0);
}

ProxyWindow *winDeepestAt(ProxyWindow *window, int x, int y)
{
    ProxyWindow *child = window->topChild;
    while (child) {
        if (child->drawable && outerHolds(child, x, y)) {
            window = child;
            child = window->topChild;
        } else {
            child = child->below;
        }
    }
    return window;
}

ProxyCursor *winCursorAt(int x, int y)
{
    const PointerGrabState *grab = &proxyState->pointerGrab;
    if (grab->client && grab->cursor)
        return grab->cursor;
    Head *head = proxyState->pointerHead;
    MetaScreen *screen = head ? head->metaScreen : proxyState->metaScreens;
    if (!screen || !screen->rootWindow)
        return NULL;
    ProxyWindow *window = winDeepestAt(screen->rootWindow, x, y);
    if (grab->client) {
        auto *grabWindow = static_cast<ProxyWindow *>(resLookup(grab->window, resKindWindow));
        if (!grabWindow) {
            logProblem("UNE", __FILE__, __LINE__);
            return NULL;
        }
        if (!inSubtree(window, grabWindow))
            window = grabWindow;
    }
    return cursorOnTheWay(window);
}

// ---- Window images ----

Region *winVisibleRegion(const ProxyWindow *window, int x, int y, uint32_t width,
                         uint32_t height)
{
    Region *region = winInnerRegion(window);
    if (!region)
        return NULL;
    int done = 1;
    for (const ProxyWindow *child = window->topChild; child && done; child = child->below)
        if (child->drawable)
            done = subtractOuter(region, child);
    done = done && subtractSiblingsAbove(region, window) && clipByAncestors(region, window);
    int16_t x1 = clamp16(x), y1 = clamp16(y);
    done = done && rgnIntersectRect(region, region, x1, y1,
                                    uint16_t(clamp16(int64_t(x) + width) - x1),
                                    uint16_t(clamp16(int64_t(y) + height) - y1));
    if (!done) {
        rgnDestroy(region);
        return NULL;
    }
    return region;
}

const char *winSyncDisplays(const ProxyWindow *window, int glWait)
{
    Head *head = window->screen ? window->screen->heads : NULL;
    if (head && head->display)
        XFlush(head->display);
    if (glWait) {
        if (proxyState->extensions.glx.major && currentClient)
            glxWaitAllTags(currentClient, head);
        windowImageShm = false;
    }
    const char *message = NULL;
    for (ProxyClient *client = clientList; client; client = client->next)
        for (uint32_t i = 0; i < client->linkCount; i++) {
            const char *flushed = client->links[i] ? xproxyFlushLink(client->links[i]) : NULL;
            if (!message)
                message = flushed;
        }
    return message;
}

const char *winFetchImage(ProxyClient *client, ProxyWindow *window, int x, int y,
                          uint32_t width, uint32_t height, void *callerValue, XImage *target,
                          WinImageDone *done, void *doneData)
{
    if (!client || client->linkCount == 0 || !client->links[0] || !window->screen) {
        logProblem("UNE", __FILE__, __LINE__);
        return "UNE";
    }
    DisplayLink *link = client->links[0];
    auto *job = static_cast<ImageJob *>(memAlloc(sizeof(ImageJob)));
    if (!job)
        return msgOutOfMemory(__FILE__, __LINE__);
    *job = ImageJob{window, window->screen->heads, link, x, y, width, height,
                    target, callerValue, done, doneData, 0, 0};
    int queued = !window->drawable || winQueueImageRequests(job, window);
    // One marker both tells and frees: its reply comes after every piece's,
    // and its done callback runs once, after the reply or when the link
    // drops it.
    if (queued && xproxySendMarker(link, jobAnswered, job, freeJob))
        return xproxyFlushLink(link);
    // Pieces already requested point at the job: let them all be answered
    // before it goes.
    xproxySyncAllClients();
    free(job);
    return msgOutOfMemory(__FILE__, __LINE__);
}

int winConvertPiece(ImagePiece *piece, const uint8_t *data, uint32_t bytes, int depth)
{
    ImageFormat format;
    XImage source = {};
    int made = pieceFormat(depth, piece->visual, &format) &&
               ximgInitImage(&source, int(piece->width), int(piece->height), 0,
                             const_cast<char *>(reinterpret_cast<const char *>(data)), &format) &&
               uint64_t(source.bytes_per_line) * piece->height <= bytes;
    if (made) {
        if (piece->colormap)
            putIndexedPixels(piece, &source);
        else
            ximgCopyImage(&source, piece->job->target, piece->dx, piece->dy);
    }
    freePiece(piece);
    return made;
}
