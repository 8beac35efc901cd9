// Xext/shm.cpp - MIT-SHM 1.1: the segments the proxy attaches for its
// clients, the requests served over them, and the proxy's own image
// transfers through temporary segments.
//
// Where the display can take a client's segment (it is local and MIT-SHM
// works with it) and the drawable needs no conversion, ShmAttach, ShmDetach,
// ShmPutImage and ShmGetImage go on with the client's own ids, and the
// display makes the completion events and the replies. Otherwise the proxy
// reads the image out of the client's segment and sends core PutImage, or
// asks core GetImage and writes the answer into the segment, and makes the
// completion event and the reply itself. Shared pixmaps are not offered.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/shmproto.h>

#include "Xext/shm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "Proxy/access/access.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/displayutil.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/sequence.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/screens/xemulation.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/extblock.h"
#include "Xext/glx/direct/glxdirect.h"
#include "Xext/trell/trell.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/ximage.h"

uint32_t shmPutImageThreshold = 65536;
uint32_t shmGetImageThreshold = 16384;

namespace {

constexpr uint8_t minorAttach = 1, minorPutImage = 3, minorGetImage = 4, minorDetach = 2;
constexpr uint8_t shmCompletion = 0;
// The PendingReply of a ShmGetImage the proxy answers itself, and of one of
// its own whose reply nobody waits for.
constexpr uint8_t pendingShmGetImage = 4, pendingOwnGetImage = 121;

void shmClose()
{
    proxyState->extensions.shmRecord = NULL;
}

Head *firstHeadOf(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// The display that takes the client's ShmAttach and ShmDetach: the first
// Head's of the first MetaScreen.
bool firstDisplayTakesSegments()
{
    const Head *head = firstHeadOf(proxyState->metaScreens);
    return head && head->realDisplay && head->realDisplay->shmUsable;
}

bool headTakesSegments(const Head *head)
{
    return head && head->realDisplay && head->realDisplay->shmUsable;
}

// The layout the proxy announced for images of that format and depth: the
// first display's; false for a Z-pixmap depth without a pixmap format.
bool clientLayout(uint32_t format, uint32_t depth, ImageFormat *layout)
{
    const XImage &announced = proxyImageTemplate;
    uint32_t pad = announced.bitmap_pad ? uint32_t(announced.bitmap_pad) : 32;
    *layout = ImageFormat{format,
                          depth,
                          1,
                          uint32_t(announced.bitmap_unit ? announced.bitmap_unit : 32),
                          uint32_t(announced.byte_order),
                          uint32_t(announced.bitmap_bit_order),
                          pad,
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

// The bytes a client's image of that size takes in its segment: an
// XY-pixmap holds only the planes of the mask; UINT64_MAX for a Z-pixmap
// depth without a pixmap format.
uint64_t clientImageBytes(uint32_t format, uint32_t depth, uint32_t width, uint32_t height,
                          uint32_t planeMask)
{
    if (format != XYPixmap)
        return xcoreImageBytes(format, depth, width, height, 0);
    uint32_t planes =
        uint32_t(__builtin_popcount(planeMask & (depth >= 32 ? ~0u : (1u << depth) - 1)));
    return xcoreImageBytes(XYPixmap, 1, width, height, 0) * planes;
}

// ---- Client segments ----

ShmClientSegment *findShmid(uint32_t shmid)
{
    for (ShmClientSegment *segment = proxyState->extensions.shmSegments; segment;
         segment = segment->next)
        if (segment->shmid == shmid)
            return segment;
    return NULL;
}

// What the display would allow the client by its credentials: the owner's,
// the group's or the others' bits of the segment's mode; a client without
// credentials (not on the local socket) gets the others' bits only. The
// proxy's own attachment would otherwise open every segment of the proxy's
// user to any client.
bool clientMayAttach(ProxyClient *client, const shmid_ds &status, bool readOnly)
{
    int user = -1, group = -1;
    bool known = accessClientCredentials(client, &user, &group) == 0;
    if (known && user == 0)
        return true;
    const ipc_perm &perm = status.shm_perm;
    uint32_t shift = 0;
    if (known && (uint32_t(user) == perm.uid || uint32_t(user) == perm.cuid))
        shift = 6;
    else if (known && (uint32_t(group) == perm.gid || uint32_t(group) == perm.cgid))
        shift = 3;
    uint32_t needed = readOnly ? 4 : 6;
    return ((perm.mode >> shift) & needed) == needed;
}

// A new record attached by the proxy; NULL after BadAccess (the segment is
// gone or not the client's to attach) or BadAlloc.
ShmClientSegment *attachNew(uint32_t id, uint32_t shmid, uint8_t readOnly, const uint8_t *request,
                            uint32_t length)
{
    auto *segment = static_cast<ShmClientSegment *>(memCalloc(1, sizeof(ShmClientSegment)));
    if (!segment) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return NULL;
    }
    void *address = shmat(int(shmid), NULL, readOnly ? SHM_RDONLY : 0);
    if (address == reinterpret_cast<void *>(-1)) {
        free(segment);
        xprotoSendError(BadAccess, 0, request, length, "failed shmat()");
        return NULL;
    }
    *segment = ShmClientSegment{NULL, NULL, id, shmid, 0, readOnly, address};
    linkAppend(proxyState->extensions.shmSegments, segment);
    return segment;
}

// ---- ShmQueryVersion (0) ----

void shmQueryVersionReply(uint8_t *reply, uint32_t)
{
    const ExtensionRecord *record = proxyState->extensions.shmRecord;
    reply[1] = 0; // no shared pixmaps
    wirePut16(reply + 8, record->version / 64);
    wirePut16(reply + 10, record->version % 64);
}

// ---- ShmAttach (1) ----

void shmAttach(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t id = xcoreCard32(request + 4), shmid = xcoreCard32(request + 8);
    uint8_t readOnly = request[12];
    if (!extBlockFreshId(id, request, length))
        return;
    if (readOnly > 1) {
        xprotoSendError(BadValue, readOnly, request, length, NULL);
        return;
    }
    shmid_ds status = {};
    if (shmid > INT_MAX || shmctl(int(shmid), IPC_STAT, &status) != 0 ||
        !clientMayAttach(currentClient, status, readOnly)) {
        xprotoSendError(BadAccess, 0, request, length, "failed shmat()");
        return;
    }
    ShmClientSegment *segment = findShmid(shmid);
    if (segment && !readOnly && segment->readOnly) {
        xprotoSendError(BadAccess, 0, request, length, "segment is read only");
        return;
    }
    if (segment && segment->extraReferences == UINT16_MAX) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    if (segment)
        segment->extraReferences++;
    else if (!(segment = attachNew(id, shmid, readOnly, request, length)))
        return;
    if (!resAdd(id, resKindShmSegment, segment)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    if (!firstDisplayTakesSegments())
        return;
    // A display that refuses the attach takes the id out of the model again.
    if (xcoreForward(request, length))
        xcoreQueuePending(pendingUndoCreate, reinterpret_cast<void *>(uintptr_t(id)), NULL);
}

// ---- ShmDetach (2) ----

void shmDetach(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t id = xcoreCard32(request + 4);
    if (!shmLookupSegment(id)) {
        xprotoSendExtensionError(BadShmSeg, id, request, length, NULL);
        return;
    }
    if (firstDisplayTakesSegments() && !xcoreForward(request, length))
        return;
    resRemove(id, resKindNone);
}

// ---- ShmPutImage (3) ----

// Offsets: 4 drawable, 8 gc, 12 total width, 14 total height, 16 src x,
// 18 src y, 20 src width, 22 src height, 24 dst x, 26 dst y, 28 depth,
// 29 format, 30 send-event, 32 shmseg, 36 offset.
struct PutImageTarget {
    MetaScreen *screen;
    Head *head;
    VisualRecord *visual;
    ShmClientSegment *segment;
    uint8_t depth;
};

// The drawable, format, GC, segment and rectangle of a ShmPutImage in the
// order a server checks them; false after the error.
bool checkPutImage(const uint8_t *request, uint32_t length, PutImageTarget *target)
{
    uint32_t drawable = xcoreCard32(request + 4);
    target->screen = resLookupDrawable(currentClient, drawable);
    target->head = firstHeadOf(target->screen);
    if (currentClient->lookupKind == resKindWindow) {
        auto *window = static_cast<ProxyWindow *>(currentClient->lookupObject);
        target->visual = window->visual;
        target->depth = window->depth;
    } else if (currentClient->lookupKind == resKindPixmap) {
        auto *pixmap = static_cast<ProxyPixmap *>(currentClient->lookupObject);
        target->visual = pixmap->visual;
        target->depth = uint8_t(pixmap->depth);
    } else {
        xprotoSendError(BadDrawable, drawable, request, length, NULL);
        return false;
    }
    uint8_t depth = request[28], format = request[29];
    if (format > ZPixmap) {
        xprotoSendError(BadValue, format, request, length, "invalid format");
        return false;
    }
    if (format == XYBitmap ? depth != 1 : depth != target->depth) {
        xprotoSendError(BadMatch, depth, request, length, "invalid depth");
        return false;
    }
    if (!xcoreLookup(xcoreCard32(request + 8), resKindGC, BadGC, request, length))
        return false;
    uint32_t segmentId = xcoreCard32(request + 32);
    if (!(target->segment = shmLookupSegment(segmentId))) {
        xprotoSendExtensionError(BadShmSeg, segmentId, request, length, NULL);
        return false;
    }
    if (request[30] > 1) {
        xprotoSendError(BadValue, request[30], request, length, NULL);
        return false;
    }
    uint32_t totalWidth = xcoreCard16(request + 12), totalHeight = xcoreCard16(request + 14);
    if (totalWidth < uint32_t(xcoreCard16(request + 16)) + xcoreCard16(request + 20)) {
        xprotoSendError(BadAccess, 0, request, length, "source width too big");
        return false;
    }
    if (totalHeight < uint32_t(xcoreCard16(request + 18)) + xcoreCard16(request + 22)) {
        xprotoSendError(BadAccess, 0, request, length, "source height too big");
        return false;
    }
    return true;
}

// The whole image in the client's segment; NULL after BadAccess when it
// reaches past the segment's end (nothing of it is read then).
uint8_t *putImageData(const uint8_t *request, uint32_t length, const ShmClientSegment *segment)
{
    uint64_t bytes = xcoreImageBytes(request[29], request[28], xcoreCard16(request + 12),
                                     xcoreCard16(request + 14), 0);
    uint8_t *data =
        bytes == UINT64_MAX ? NULL : shmSegmentBytes(segment, xcoreCard32(request + 36), bytes);
    if (!data)
        xprotoSendError(BadAccess, 0, request, length, "image beyond the segment");
    return data;
}

// The source rectangle as an image in the client's layout: the segment's
// own bytes when it is the whole image (in *wrapper), else a copy. NULL
// when out of memory.
XImage *segmentImage(const uint8_t *request, uint8_t *data, XImage *wrapper)
{
    ImageFormat layout;
    int totalWidth = xcoreCard16(request + 12), totalHeight = xcoreCard16(request + 14);
    int x = xcoreCard16(request + 16), y = xcoreCard16(request + 18);
    int width = xcoreCard16(request + 20), height = xcoreCard16(request + 22);
    if (!clientLayout(request[29], request[28], &layout) ||
        !ximgInitImage(wrapper, totalWidth, totalHeight, 0, reinterpret_cast<char *>(data),
                       &layout))
        return NULL;
    ximgSetAccessors(wrapper);
    if (x == 0 && y == 0 && width == totalWidth && height == totalHeight)
        return wrapper;
    XImage *part = ximgCreateImage(&layout, width, height);
    if (part) {
        ximgSetAccessors(part);
        ximgCopyArea(wrapper, x, y, width, height, part, 0, 0);
    }
    return part;
}

void destroySegmentImage(XImage *image, const XImage *wrapper)
{
    if (image && image != wrapper)
        image->f.destroy_image(image);
}

// The proxy's own ShmCompletion for a ShmPutImage it turned into PutImage.
void sendCompletion(const uint8_t *request)
{
    uint8_t event[32] = {};
    event[0] = uint8_t(proxyState->extensions.shmRecord->firstEvent + shmCompletion);
    wirePut16(event + 2, currentClient->requestCount);
    wirePut32(event + 4, xcoreCard32(request + 4));
    wirePut16(event + 8, minorPutImage);
    event[10] = request[0];
    wirePut32(event + 12, xcoreCard32(request + 32));
    wirePut32(event + 16, xcoreCard32(request + 36));
    seqSendEventTo(event, "bbsisbbii", currentClient);
}

// The image out of the segment, converted for the Head and sent as
// PutImage (or through a segment of the proxy's); false when memory ran
// out or nothing could be queued.
bool putFromSegment(const uint8_t *request, const PutImageTarget *target, uint8_t *data)
{
    if (xcoreCard16(request + 20) == 0 || xcoreCard16(request + 22) == 0)
        return true;
    XImage wrapper = {};
    XImage *image = segmentImage(request, data, &wrapper);
    if (!image)
        return false;
    XImage *converted =
        pixConvertImage(image, target->visual, target->head, image->width, image->height);
    bool sent =
        converted && currentClient->linkCount &&
        xcorePutImage(currentClient->links[0], target->head, xcoreCard32(request + 4),
                      xcoreCard32(request + 8), converted, int16_t(xcoreCard16(request + 24)),
                      int16_t(xcoreCard16(request + 26)));
    if (converted && converted != image)
        converted->f.destroy_image(converted);
    destroySegmentImage(image, &wrapper);
    return sent;
}

void recordPutImage(const uint8_t *request, const PutImageTarget *target, uint8_t *data)
{
    XImage wrapper = {};
    XImage *image = segmentImage(request, data, &wrapper);
    if (!image)
        return;
    trellRecordShmPutImage(target->screen, xcoreCard32(request + 4), xcoreCard32(request + 8),
                           image, int16_t(xcoreCard16(request + 24)),
                           int16_t(xcoreCard16(request + 26)));
    destroySegmentImage(image, &wrapper);
}

void shmPutImage(const ExtRequestRow *, uint8_t *request, uint32_t length)
{
    PutImageTarget target = {};
    if (!checkPutImage(request, length, &target))
        return;
    bool records =
        xcoreRecords(recordDrawing) && xcoreCard16(request + 20) && xcoreCard16(request + 22);
    bool forwarded =
        headTakesSegments(target.head) &&
        !xcoreImageNeedsConversion(request[29], request[28], target.visual, target.head);
    uint8_t *data = NULL;
    if ((records || !forwarded) && !(data = putImageData(request, length, target.segment)))
        return;
    if (records)
        recordPutImage(request, &target, data);
    if (forwarded) {
        // The display sends the completion itself when asked.
        if (uint8_t *copy = xcoreForward(request, length))
            wirePut32(copy + 4, xproxyMapDrawable(xcoreCard32(request + 4), target.head));
        return;
    }
    if (!putFromSegment(request, &target, data)) {
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    xmainUpdateFlowControl(currentClient);
    if (request[30])
        sendCompletion(request);
}

// ---- ShmGetImage (4) ----

// Offsets: 4 drawable, 8 x, 10 y, 12 width, 14 height, 16 plane mask,
// 20 format, 24 shmseg, 28 offset.

// A ShmGetImage the proxy answers itself from a core GetImage: the
// destination in the client's segment (checked to hold size bytes), and
// how the display's answer goes there. Holds one reference of the segment
// until it is freed.
struct GetImagePending {
    ShmClientSegment *segment;
    Head *head;
    const VisualRecord *emulated; // NULL: the display's bytes go in as they came
    uint8_t *destination;
    uint64_t size;
    uint32_t visualId;  // the client's; 0 for a pixmap
    uint32_t planeMask; // the client's, within the depth
    uint32_t sequence;  // the client's ShmGetImage
    uint16_t width;
    uint16_t height;
    uint8_t format;
    uint8_t depth;
    uint8_t major;
};

void freeGetImagePending(void *data)
{
    auto *pending = static_cast<GetImagePending *>(data);
    shmReleaseSegment(pending->segment);
    free(pending);
}

uint32_t depthMask(uint32_t depth)
{
    return depth >= 32 ? ~0u : (1u << depth) - 1;
}

// The display's Z-pixmap answer at the carrier's depth turned into indexes
// in the client's format and planes, in the segment; false when the answer
// falls short of the image or its layout is unknown.
bool fillEmulated(const GetImagePending *pending, const uint8_t *reply, uint64_t bytes)
{
    const bool xy = pending->format == XYPixmap;
    uint32_t planes = xy ? uint32_t(__builtin_popcount(pending->planeMask)) : pending->depth;
    if (pending->size == 0 || planes == 0)
        return true;
    const Head *head = pending->head;
    if (!head || !head->display || reply[1] != pending->emulated->carrierDepth)
        return false;
    XImage display = {}, image = {};
    ImageFormat layout;
    if (!ximgInitImage(&display, pending->width, pending->height, 0,
                       const_cast<char *>(reinterpret_cast<const char *>(reply + 32)),
                       ximgDisplayFormat(head->display, ZPixmap, reply[1], NULL)) ||
        uint64_t(uint32_t(display.bytes_per_line)) * pending->height > bytes ||
        !clientLayout(pending->format, planes, &layout) ||
        !ximgInitImage(&image, pending->width, pending->height, 0,
                       reinterpret_cast<char *>(pending->destination), &layout))
        return false;
    ximgSetAccessors(&display);
    ximgSetAccessors(&image);
    pixIndexesFromDisplay(&display, &image, pending->emulated, pending->planeMask);
    return true;
}

// The answer to the core GetImage (or its error) becomes the client's
// ShmGetImage reply (or error), its image in the segment.
int getImageAnswered(DisplayLink *link, uint8_t *reply, void *)
{
    auto *pending = static_cast<GetImagePending *>(xproxyTakePending(link, pendingShmGetImage));
    if (!pending)
        return 0;
    ProxyClient *client = link->owner;
    uint8_t request[4] = {pending->major, minorGetImage, 8, 0};
    uint64_t bytes = 4 * uint64_t(wireGet32(reply + 4));
    bool filled = reply[0] == 1;
    if (filled && pending->emulated) {
        filled = fillEmulated(pending, reply, bytes);
    } else if (filled) {
        memcpy(pending->destination, reply + 32, bytes < pending->size ? bytes : pending->size);
    }
    if (reply[0] != 1) {
        core11SendXError(reply[1], wireGet32(reply + 4), request, 32, pending->sequence, NULL,
                         client);
    } else if (!filled) {
        core11SendXError(BadAlloc, 0, request, 32, pending->sequence, NULL, client);
    } else {
        uint8_t answer[32] = {};
        answer[1] = pending->emulated ? pending->depth : reply[1];
        wirePut16(answer + 2, pending->sequence);
        wirePut32(answer + 8, pending->emulated
                                  ? pending->visualId
                                  : xproxyVisualFromDisplay(wireGet32(reply + 8), link->realDisplay,
                                                            pending->head));
        wirePut32(answer + 12, uint32_t(pending->size));
        seqSendClientReply(pending->major, minorGetImage, answer, 32, "bbsiii", client);
    }
    freeGetImagePending(pending);
    return 1;
}

// Depth, visual and visual id of a window, pixmap or buffer the lookup
// found (a pixmap has no visual id); false for anything else.
bool lookedUpDrawable(uint8_t *depth, VisualRecord **visual, uint32_t *visualId)
{
    if (!xcoreDrawableDepth(currentClient, depth, visual))
        return false;
    *visualId = currentClient->lookupKind != resKindPixmap && *visual ? (*visual)->visualId : 0;
    return true;
}

// Core GetImage on the client's link whose answer the proxy writes into
// the segment; an emulated drawable is asked whole as Z-pixmap.
void getThroughCore(uint8_t *request, uint32_t length, GetImagePending *pending)
{
    DisplayLink *link = currentClient->linkCount ? currentClient->links[0] : NULL;
    uint32_t drawable = xproxyMapDrawable(xcoreCard32(request + 4), pending->head);
    uint32_t planeMask = pending->emulated ? pixToEmulatingVisual(xcoreCard32(request + 16),
                                                                  pending->emulated, pending->head)
                                           : xcoreCard32(request + 16);
    int format = pending->emulated ? ZPixmap : pending->format;
    if (!link || !core11WriteGetImage(link, format, drawable, int16_t(xcoreCard16(request + 8)),
                                      int16_t(xcoreCard16(request + 10)), pending->width,
                                      pending->height, planeMask)) {
        freeGetImagePending(pending);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return;
    }
    xproxyQueuePending(link, pendingShmGetImage, pending, freeGetImagePending);
    xproxyQueueReplyCallback(link, getImageAnswered, pending);
    xmainExpectReplyBytes(4 * uint64_t(pending->width) * pending->height);
}

// The record of a ShmGetImage the proxy answers itself; NULL after the
// error.
GetImagePending *newGetImagePending(const uint8_t *request, uint32_t length,
                                    ShmClientSegment *segment, Head *head)
{
    uint8_t depth = 0;
    VisualRecord *visual = NULL;
    uint32_t visualId = 0;
    if (!lookedUpDrawable(&depth, &visual, &visualId)) {
        xprotoSendError(BadDrawable, xcoreCard32(request + 4), request, length, NULL);
        return NULL;
    }
    const VisualRecord *emulated = depth > 1 ? pixEmulatedVisual(visual) : NULL;
    if (emulated && currentClient->lookupKind != resKindWindow &&
        currentClient->lookupKind != resKindPixmap) {
        xprotoSendError(BadMatch, xcoreCard32(request + 4), request, length, NULL);
        return NULL;
    }
    uint16_t width = xcoreCard16(request + 12), height = xcoreCard16(request + 14);
    uint32_t planeMask = xcoreCard32(request + 16) & depthMask(depth);
    uint64_t size = clientImageBytes(request[20], depth, width, height, planeMask);
    uint8_t *destination =
        size == UINT64_MAX ? NULL : shmSegmentBytes(segment, xcoreCard32(request + 28), size);
    if (!destination) {
        xprotoSendError(BadAccess, 0, request, length, "image beyond the segment");
        return NULL;
    }
    auto *pending = static_cast<GetImagePending *>(memCalloc(1, sizeof(GetImagePending)));
    if (!pending || segment->extraReferences == UINT16_MAX) {
        free(pending);
        xprotoSendError(BadAlloc, 0, request, length, NULL);
        return NULL;
    }
    segment->extraReferences++;
    *pending = GetImagePending{segment,   head,     emulated,    destination,
                               size,      visualId, planeMask,   currentClient->requestCount,
                               width,     height,   request[20], depth,
                               request[0]};
    return pending;
}

void shmGetImage(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint32_t drawable = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    uint8_t format = request[20];
    if (format != XYPixmap && format != ZPixmap) {
        xprotoSendError(BadValue, format, request, length, "invalid pixmap format");
        return;
    }
    if (!mainRectInDrawable(drawable, int16_t(xcoreCard16(request + 8)),
                            int16_t(xcoreCard16(request + 10)), xcoreCard16(request + 12),
                            xcoreCard16(request + 14))) {
        xprotoSendError(BadMatch, drawable, request, length, "invalid dimensions");
        return;
    }
    uint32_t segmentId = xcoreCard32(request + 24);
    ShmClientSegment *segment = shmLookupSegment(segmentId);
    if (!segment) {
        xprotoSendExtensionError(BadShmSeg, segmentId, request, length, NULL);
        return;
    }
    if (segment->readOnly) {
        xprotoSendError(BadAccess, 0, request, length, "read only");
        return;
    }
    Head *head = firstHeadOf(screen);
    const VisualRecord *emulated = pixEmulatedVisual(xprotoDrawableVisual(drawable));
    dGLFinishAll(head);
    if (!emulated && headTakesSegments(head)) {
        if (uint8_t *copy = xcoreForward(request, length))
            wirePut32(copy + 4, xproxyMapDrawable(drawable, head));
    } else if (GetImagePending *pending = newGetImagePending(request, length, segment, head)) {
        getThroughCore(request, length, pending);
    }
    dGLSyncDisplays(head);
}

// The display's answer to a ShmGetImage forwarded as it came: the visual
// named as the client knows it. A reply to one of the proxy's own that
// nobody waits for goes no further.
int shmGetImageReply(uint8_t *reply, uint32_t length)
{
    if (void *own = xproxyTakePending(currentLink, pendingOwnGetImage)) {
        free(own);
        return 0;
    }
    xcoreReplySequence(reply);
    wirePut32(reply + 8,
              xproxyVisualFromDisplay(wireGet32(reply + 8), currentLink->realDisplay, NULL));
    seqSendReply(reply, length, "bbsiii");
    return 0;
}

// ---- ShmCreatePixmap (5) ----

void shmCreatePixmap(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    resLookupDrawable(currentClient, xcoreCard32(request + 8));
    extBlockTap(row, request, length);
    xprotoSendError(BadImplementation, 0, request, length, "unsupported feature");
}

// ---- The proxy's own transfers ----

// ShmAttach or ShmDetach of the proxy's own on the link.
bool writeAttach(DisplayLink *link, uint8_t major, uint32_t id, int shmid, int readOnly)
{
    uint8_t *request = xproxyNewRequest(link, major, minorAttach, 16);
    if (!request)
        return false;
    wirePut32(request + 4, id);
    wirePut32(request + 8, uint32_t(shmid));
    request[12] = uint8_t(readOnly);
    request[13] = request[14] = request[15] = 0;
    return true;
}

bool writeDetach(DisplayLink *link, uint8_t major, uint32_t id)
{
    uint8_t *request = xproxyNewRequest(link, major, minorDetach, 8);
    if (!request)
        return false;
    wirePut32(request + 4, id);
    return true;
}

void ignoreAnswer(uint8_t *, void *) {}

void destroyOwnSegment(void *segment)
{
    dispShmDestroy(static_cast<ShmSegment *>(segment));
}

// A segment of shmSendPutImage until the display has done with it. Its
// bytes count toward the link's backlog, as the same image written on the
// link would: a client that floods images at a stopped display is paused,
// not given segment after segment.
struct PutSegment {
    ShmSegment *segment;
    DisplayLink *link;
    uint64_t bytes;
    uint8_t answered;
};

void putSegmentAnswered(uint8_t *, void *data)
{
    auto *put = static_cast<PutSegment *>(data);
    put->answered = 1;
    bool backedUp = put->link->shmBytesDue > xmainSegmentBackLog;
    put->link->shmBytesDue -= put->bytes;
    // Only a client these bytes paused is looked at again.
    if (backedUp && put->link->shmBytesDue <= xmainSegmentBackLog && put->link->owner)
        xmainUpdateFlowControl(put->link->owner);
}

// Also when the link closes unanswered: the link is going, its flow
// control with it.
void putSegmentDone(void *data)
{
    auto *put = static_cast<PutSegment *>(data);
    if (!put->answered)
        put->link->shmBytesDue -= put->bytes;
    dispShmDestroy(put->segment);
    free(put);
}

// ---- The pool of PutImage segments ----

// A segment the proxy keeps attached on a link for core PutImage data.
// Images are placed one after another from its start; it is filled from
// the start again only once the display has done with every image in it,
// which the display's answers prove without a round trip: any packet of
// the display carrying a later request number says so. The image that
// fills a segment past its half asks for a ShmCompletion, so that such a
// packet comes while the client only puts images: by the time the pool
// comes round to a segment, a later one has asked. An event per image
// would cost small images more than the segment saves.
struct PoolSlot {
    ShmSegment *segment; // NULL: not made yet
    uint64_t size;
    uint64_t used;        // bytes placed since it was last emptied
    uint32_t id;          // its id on the link
    uint32_t lastRequest; // the link's number of its last ShmPutImage
    uint32_t holds;       // rooms of it held past their requests (shmHoldRequestRoom)
};

constexpr uint32_t poolSlotCount = 4;
// A slot holds at least one 512 x 512 image of 32 bits per pixel; a larger
// image gets a slot of its size rounded up to a megabyte, and one above
// the largest goes through a segment of its own.
constexpr uint64_t poolSlotBytes = 1 << 20, poolSlotMaxBytes = 16 << 20;

} // namespace

struct ShmPool {
    PoolSlot slots[poolSlotCount];
    uint32_t current; // the slot images go to, round-robin
    // The room a large PutImage is being read into (shmLendRequestRoom):
    // its slot is not filled from the start again before it comes back.
    PoolSlot *lentSlot;
    uint8_t *lentStart;
    uint8_t *lentEnd;
    uint8_t lentAsksCompletion;
    uint8_t orphaned; // the link closed while the room was out
    // Image bytes sent through the slots, and of those the display has been
    // seen to take (by the answer of a marker behind them), since the pool
    // was made; the difference counts in the link's shmBytesDue.
    uint64_t placed;
    uint64_t proven;
    uint64_t placedAtMarker; // placed when the last such marker went
};

namespace {

bool slotDone(const ShmPool *pool, const DisplayLink *link, const PoolSlot *slot)
{
    return slot != pool->lentSlot && slot->holds == 0 &&
           (slot->used == 0 || shmLinkAnswered(link, slot->lastRequest));
}

// Where length bytes go in the slot, from its first free byte, so that
// the part after the first prefix bytes starts on a cache line of its own
// (the display reads one image while the next is written); UINT64_MAX when
// they do not fit.
uint64_t fitInSlot(const PoolSlot *slot, uint64_t prefix, uint64_t length)
{
    uint64_t start = ((slot->used + prefix + 63) & ~uint64_t(63)) - prefix;
    return slot->segment && start + length <= slot->size ? start : UINT64_MAX;
}

// A new segment of at least length bytes in the slot, attached on the link
// (read-only for the display); the one it had, which the display is done
// with, is detached. False when none could be made.
bool remakeSlot(DisplayLink *link, uint8_t major, PoolSlot *slot, uint64_t length)
{
    if (slot->segment) {
        writeDetach(link, major, slot->id);
        dispShmDestroy(slot->segment);
        *slot = PoolSlot{};
    }
    uint64_t size = (length + poolSlotBytes - 1) / poolSlotBytes * poolSlotBytes;
    ShmSegment *segment = dispShmCreate(size_t(size), 0);
    if (!segment)
        return false;
    uint32_t id = resNewId(link->owner);
    if (!writeAttach(link, major, id, segment->id, 1)) {
        dispShmDestroy(segment);
        return false;
    }
    logStep("PutImage segment %u of %llu bytes attached on the link to %s", id,
            static_cast<unsigned long long>(size),
            link->realDisplay ? link->realDisplay->name : "");
    *slot = PoolSlot{segment, size, 0, id, 0, 0};
    return true;
}

// The slot length bytes go to, their offset there and whether the image
// asks for a completion; the image starts prefix bytes into them. NULL
// while every slot they could take still holds images the display has not
// done with.
PoolSlot *placeImage(DisplayLink *link, uint8_t major, uint64_t length, uint64_t prefix,
                     uint32_t *offset, bool *askCompletion)
{
    if (!link->shmPool && !(link->shmPool = static_cast<ShmPool *>(memCalloc(1, sizeof(ShmPool)))))
        return NULL;
    ShmPool *pool = link->shmPool;
    PoolSlot *slot = &pool->slots[pool->current];
    if (slot->segment && slotDone(pool, link, slot))
        slot->used = 0;
    uint64_t start = fitInSlot(slot, prefix, length);
    if (start == UINT64_MAX) {
        if (slot->segment && slot->used) {
            uint32_t next = (pool->current + 1) % poolSlotCount;
            slot = &pool->slots[next];
            if (slot->segment && !slotDone(pool, link, slot))
                return NULL;
            pool->current = next;
            slot->used = 0;
        }
        if (fitInSlot(slot, prefix, length) == UINT64_MAX &&
            !remakeSlot(link, major, slot, length + 64))
            return NULL;
        start = fitInSlot(slot, prefix, length);
    }
    *offset = uint32_t(start);
    bool belowHalf = slot->used < slot->size / 2;
    slot->used = start + length;
    *askCompletion = belowHalf && slot->used >= slot->size / 2;
    return slot;
}

// Nothing of the pool is lent out or held.
bool poolIdle(const ShmPool *pool)
{
    if (pool->lentSlot)
        return false;
    for (const PoolSlot &slot : pool->slots)
        if (slot.holds)
            return false;
    return true;
}

// The pool (with its link gone) goes once nothing of it is lent out.
void freePool(ShmPool *pool)
{
    for (PoolSlot &slot : pool->slots)
        dispShmDestroy(slot.segment);
    free(pool);
}

// ---- The slots' bytes in the link's flow control ----

// Images waiting in the slots hold a client back as the same images
// waiting on the link would: their bytes count in the link's shmBytesDue
// until a marker sent behind them is answered. A marker goes behind every
// half of xmainSegmentBackLog, so a client paused for them always has one
// on its way whose answer lets it go on, and a client that keeps putting
// images seldom waits for one: by the time the count is full, the answer
// to the marker half of it back has mostly come.
constexpr uint64_t markerSpacing = xmainSegmentBackLog / 2;

struct PoolMarker {
    DisplayLink *link;
    uint64_t placed; // the pool's count when the marker went
};

void poolMarkerAnswered(uint8_t *, void *data)
{
    auto *marker = static_cast<PoolMarker *>(data);
    DisplayLink *link = marker->link;
    ShmPool *pool = link->shmPool;
    if (!pool || marker->placed <= pool->proven)
        return;
    bool backedUp = link->shmBytesDue > xmainSegmentBackLog;
    link->shmBytesDue -= marker->placed - pool->proven;
    pool->proven = marker->placed;
    // Only a client these bytes paused is looked at again.
    if (backedUp && link->shmBytesDue <= xmainSegmentBackLog && link->transport && link->owner &&
        link->owner->transport && !link->owner->readOrder)
        xmainUpdateFlowControl(link->owner);
}

void freePoolMarker(void *data)
{
    free(data);
}

// Counts an image of length bytes just sent through the pool on the link,
// sends a marker behind it when it is due, and pauses the client when the
// images it has in the slots are too many.
void countPoolImage(DisplayLink *link, ShmPool *pool, uint64_t length)
{
    pool->placed += length;
    link->shmBytesDue += length;
    if (pool->placed - pool->placedAtMarker >= markerSpacing) {
        auto *marker = static_cast<PoolMarker *>(memAlloc(sizeof(PoolMarker)));
        if (marker)
            *marker = PoolMarker{link, pool->placed};
        if (marker && xproxySendMarker(link, poolMarkerAnswered, marker, freePoolMarker)) {
            pool->placedAtMarker = pool->placed;
        } else {
            // Without a marker nothing would prove these bytes taken: no
            // bound rather than a client held for ever.
            free(marker);
            link->shmBytesDue -= pool->placed - pool->proven;
            pool->proven = pool->placedAtMarker = pool->placed;
        }
    }
    if (link->shmBytesDue > xmainSegmentBackLog && link->owner)
        xmainUpdateFlowControl(link->owner);
}

// The display's ShmCompletion of a pool image proves the display is done
// with it and goes no further; a client's goes on to it.
int poolCompletion(uint8_t *event)
{
    const ShmPool *pool = currentLink ? currentLink->shmPool : NULL;
    uint32_t id = wireGet32(event + 12);
    for (uint32_t i = 0; pool && i < poolSlotCount; i++)
        if (pool->slots[i].segment && pool->slots[i].id == id) {
            xproxyMapSequence(currentLink, wireGet16(event + 2));
            return 0;
        }
    return extBlockEvent(event);
}

// ---- Rows ----

const ExtRequestRow shmRequests[] = {
    {.minor = X_ShmQueryVersion,
     .name = "ShmQueryVersion",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsissss",
     .replyFix = shmQueryVersionReply},
    {.minor = minorAttach,
     .name = "ShmAttach",
     .layout = "bbsii",
     .length = exact(16),
     .tap = extTapState,
     .handler = shmAttach},
    {.minor = minorDetach,
     .name = "ShmDetach",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .handler = shmDetach},
    {.minor = minorPutImage,
     .name = "ShmPutImage",
     .layout = "bbsiissssssssbbbbii",
     .length = exact(40),
     .tap = extTapDrawable,
     .handler = shmPutImage},
    {.minor = minorGetImage,
     .name = "ShmGetImage",
     .layout = "bbsissssibbbbii",
     .length = exact(32),
     .tap = extTapQuery,
     .handler = shmGetImage,
     .replyLayout = "bbsiii"},
    {.minor = X_ShmCreatePixmap,
     .name = "ShmCreatePixmap",
     .layout = "bbsiissbbbbii",
     .length = exact(28),
     .tap = extTapDrawable,
     .handler = shmCreatePixmap},
};

const ExtEventRow shmEvents[] = {
    {.name = "ShmCompletion",
     .layout = "bbsisbbii",
     .handler = poolCompletion,
     .code = ShmCompletion},
};

const ExtErrorRow shmErrors[] = {
    {.name = "BadShmSeg", .logText = "BadShmSeg", .style = extValueHex, .code = BadShmSeg},
};

const ExtensionBlock shmBlock = {
    "MIT-SHM",
    shmRequests,
    std::size(shmRequests),
    shmEvents,
    std::size(shmEvents),
    shmErrors,
    std::size(shmErrors),
    shmClose,
    &ExtensionSlots::shmRecord,
};

// A threshold from the environment: its leading decimal digits, 0 when it
// has none.
void readThreshold(const char *name, uint32_t *threshold)
{
    if (const char *value = getenv(name))
        *threshold = uint32_t(strtoul(value, NULL, 10));
}

} // namespace

const char *shmInit(ExtensionRecord *slot)
{
    if (const char *message = extBlockInstall(slot, &shmBlock))
        return message;
    // A ShmGetImage answer is either the display's, passed on, or one the
    // proxy makes in its ordered callback.
    proxyState->replyHandlers[slot->major + 256 * minorGetImage] = shmGetImageReply;
    readThreshold("shmGetImageMinSize", &shmGetImageThreshold);
    readThreshold("shmPutImageMinSize", &shmPutImageThreshold);
    return NULL;
}

// ---- Client segments ----

ShmClientSegment *shmLookupSegment(uint32_t segmentId)
{
    return static_cast<ShmClientSegment *>(resLookup(segmentId, resKindShmSegment));
}

uint64_t shmSegmentSize(const ShmClientSegment *segment)
{
    shmid_ds status = {};
    if (segment->shmid > INT_MAX || shmctl(int(segment->shmid), IPC_STAT, &status) != 0)
        return 0;
    return status.shm_segsz;
}

uint8_t *shmSegmentBytes(const ShmClientSegment *segment, uint64_t offset, uint64_t length)
{
    uint64_t size = shmSegmentSize(segment);
    if (offset > size || length > size - offset)
        return NULL;
    return static_cast<uint8_t *>(segment->address) + offset;
}

void shmReleaseSegment(ShmClientSegment *segment)
{
    if (segment->extraReferences > 0) {
        segment->extraReferences--;
        return;
    }
    // The record goes even when the detach fails: nothing could retry it.
    if (shmdt(segment->address) != 0)
        logEmit(logProblemChannel, __FILE__, __LINE__,
                logFormat("shmdt() failed: %s", msgErrno(errno)));
    linkUnlink(proxyState->extensions.shmSegments, segment);
    free(segment);
}

// ---- The proxy's own transfers ----

int shmSendPutImage(ProxyClient *client, Head *head, uint32_t drawable, uint32_t gc, int dstX,
                    int dstY, uint32_t width, uint32_t height, uint32_t depth, int format,
                    const uint8_t *data, uint64_t length)
{
    const ExtensionRecord *shm = proxyState->extensions.shmRecord;
    DisplayLink *link = client && client->linkCount ? client->links[0] : NULL;
    if (!shm || !link || !link->setupWritten || length == 0 || length > SIZE_MAX)
        return 0;
    uint32_t mapped = xproxyMapDrawable(drawable, head);
    ShmPool *pool = link->shmPool;
    if (pool && pool->lentSlot && data >= pool->lentStart && data + length <= pool->lentEnd) {
        // Read into the segment already.
        PoolSlot *slot = pool->lentSlot;
        uint32_t offset = uint32_t(data - static_cast<uint8_t *>(slot->segment->address));
        if (!core11WriteShmPutImage(link, mapped, gc, width, height, 0, 0, width, height, dstX,
                                    dstY, depth, format, pool->lentAsksCompletion, slot->id,
                                    offset))
            return 0;
        pool->lentAsksCompletion = 0;
        slot->lastRequest = link->requestsSent;
        countPoolImage(link, pool, length);
        return 1;
    }
    if (length <= poolSlotMaxBytes) {
        // A busy pool sends the image as PutImage: the link's backlog then
        // paces the client, as without segments.
        uint32_t offset = 0;
        bool askCompletion = false;
        PoolSlot *slot = placeImage(link, shm->major, length, 0, &offset, &askCompletion);
        if (!slot)
            return 0;
        memcpy(static_cast<uint8_t *>(slot->segment->address) + offset, data, size_t(length));
        if (!core11WriteShmPutImage(link, mapped, gc, width, height, 0, 0, width, height, dstX,
                                    dstY, depth, format, askCompletion, slot->id, offset))
            return 0;
        slot->lastRequest = link->requestsSent;
        countPoolImage(link, link->shmPool, length);
        return 1;
    }
    auto *put = static_cast<PutSegment *>(memCalloc(1, sizeof(PutSegment)));
    ShmSegment *segment = put ? dispShmCreate(size_t(length), 0) : NULL;
    if (!segment) {
        free(put);
        return 0;
    }
    *put = PutSegment{segment, link, length, 0};
    memcpy(segment->address, data, size_t(length));
    uint32_t id = resNewId(client);
    if (!writeAttach(link, shm->major, id, segment->id, 1)) {
        putSegmentDone(put);
        return 0;
    }
    int sent = core11WriteShmPutImage(link, mapped, gc, width, height, 0, 0, width, height, dstX,
                                      dstY, depth, format, 0, id, 0);
    writeDetach(link, shm->major, id);
    // The segment lives until the display has done with it.
    link->shmBytesDue += length;
    if (!xproxySendMarker(link, putSegmentAnswered, put, putSegmentDone))
        putSegmentDone(put);
    else if (link->shmBytesDue > xmainSegmentBackLog)
        xmainUpdateFlowControl(client);
    return sent;
}

ShmSegment *shmSendGetImage(DisplayLink *link, uint32_t drawable, int x, int y, uint32_t width,
                            uint32_t height, uint32_t depth, OrderedReplyFunction *callback,
                            void *user)
{
    const ExtensionRecord *shm = proxyState->extensions.shmRecord;
    RealDisplay *realDisplay = link ? link->realDisplay : NULL;
    if (!shm || !realDisplay || !realDisplay->shmUsable || !realDisplay->display)
        return NULL;
    const ImageFormat *layout = ximgDisplayFormat(realDisplay->display, ZPixmap, int(depth), NULL);
    uint64_t bits = layout ? layout->bitsPerPixel : 0, pad = layout ? layout->scanlinePad : 0;
    if (bits == 0 || pad == 0)
        return NULL;
    uint64_t size = pad / 8 * ((bits * width + pad - 1) / pad) * height;
    if (size == 0 || size < shmGetImageThreshold || size > SIZE_MAX)
        return NULL;
    ShmSegment *segment = dispShmCreate(size_t(size), 1);
    if (!segment)
        return NULL;
    uint32_t id = resNewId(link->owner);
    uint8_t *request = NULL;
    if (writeAttach(link, shm->major, id, segment->id, 0))
        request = xproxyNewRequest(link, shm->major, minorGetImage, 32);
    if (!request) {
        writeDetach(link, shm->major, id);
        if (!xproxySendMarker(link, ignoreAnswer, segment, destroyOwnSegment))
            dispShmDestroy(segment);
        return NULL;
    }
    memset(request + 4, 0, 28);
    wirePut32(request + 4, drawable);
    wirePut16(request + 8, uint32_t(x));
    wirePut16(request + 10, uint32_t(y));
    wirePut16(request + 12, width);
    wirePut16(request + 14, height);
    wirePut32(request + 16, 0xFFFFFFFF);
    request[20] = ZPixmap;
    wirePut32(request + 24, id);
    if (callback)
        xproxyQueueReplyCallback(link, callback, user);
    else
        xproxyQueuePending(link, pendingOwnGetImage, user, free);
    writeDetach(link, shm->major, id);
    logStep("GetImage of %ux%u through segment %u on the link to %s", width, height, id,
            realDisplay->name);
    return segment;
}

uint8_t *shmLendRequestRoom(ProxyClient *client, const uint8_t *header, uint32_t arrived,
                            uint32_t length, uint32_t bigForm, ShmPool **lender)
{
    *lender = NULL;
    const ExtensionRecord *shm = proxyState->extensions.shmRecord;
    DisplayLink *link = client->linkCount ? client->links[0] : NULL;
    // The request's fields from its drawable on, past the 32-bit length of
    // the BIG-REQUESTS form.
    const uint32_t prefix = bigForm ? 28 : 24;
    const uint8_t *fields = bigForm ? header + 4 : header;
    if (!shm || !link || !link->setupWritten || !link->realDisplay ||
        !link->realDisplay->shmUsable || arrived < prefix || header[0] != X_PutImage ||
        fields[20] != 0 || length - prefix < shmPutImageThreshold || length > poolSlotMaxBytes ||
        (link->shmPool && link->shmPool->lentSlot))
        return NULL;
    uint32_t offset = 0;
    bool askCompletion = false;
    PoolSlot *slot = placeImage(link, shm->major, length, prefix, &offset, &askCompletion);
    if (!slot)
        return NULL;
    ShmPool *pool = link->shmPool;
    uint8_t *room = static_cast<uint8_t *>(slot->segment->address) + offset;
    pool->lentSlot = slot;
    pool->lentStart = room;
    pool->lentEnd = room + length;
    pool->lentAsksCompletion = askCompletion;
    *lender = pool;
    return room;
}

void shmReturnRequestRoom(ShmPool *lender)
{
    lender->lentSlot = NULL;
    lender->lentStart = lender->lentEnd = NULL;
    if (lender->orphaned && poolIdle(lender))
        freePool(lender);
}

struct ShmRoomHold {
    ShmPool *pool;
    PoolSlot *slot;
};

ShmRoomHold *shmHoldRequestRoom(ProxyClient *client, const uint8_t *data, uint64_t length)
{
    DisplayLink *link = client->linkCount ? client->links[0] : NULL;
    ShmPool *pool = link ? link->shmPool : NULL;
    if (!pool || !pool->lentSlot || data < pool->lentStart || data > pool->lentEnd ||
        length > uint64_t(pool->lentEnd - data))
        return NULL;
    auto *hold = static_cast<ShmRoomHold *>(memAlloc(sizeof(ShmRoomHold)));
    if (!hold)
        return NULL;
    *hold = ShmRoomHold{pool, pool->lentSlot};
    pool->lentSlot->holds++;
    return hold;
}

void shmLetGoOfRoom(ShmRoomHold *hold)
{
    if (!hold)
        return;
    ShmPool *pool = hold->pool;
    hold->slot->holds--;
    free(hold);
    if (pool->orphaned && poolIdle(pool))
        freePool(pool);
}

void shmFreeLinkPool(DisplayLink *link)
{
    ShmPool *pool = link->shmPool;
    if (!pool)
        return;
    link->shmPool = NULL;
    // The display detaches a closed link's segments itself.
    if (poolIdle(pool)) {
        freePool(pool);
        return;
    }
    for (PoolSlot &slot : pool->slots)
        if (&slot != pool->lentSlot && !slot.holds) {
            dispShmDestroy(slot.segment);
            slot.segment = NULL;
        }
    pool->orphaned = 1;
}

bool shmLinkAnswered(const DisplayLink *link, uint32_t request)
{
    // Fewer than 2^15 requests are ever in flight on a link (its client is
    // paused long before), so the display's 16-bit number names one request.
    uint32_t inFlight = (link->requestsSent - link->lastDisplaySequence) & 0xFFFF;
    return int32_t(link->requestsSent - inFlight - request) >= 0;
}
