// Xext/trell/trell.cpp - the recorder's entry points for the proxy core: the
// flushes, and the request and packet taps, which walk the memberships of
// the client and append to each Recording that takes the class, each
// Recording once. Window requests go to the Recordings that cover the
// window, whoever sent them; a CreateWindow under a window a Recording does
// not cover names the nearest covered ancestor instead; images become
// PutImage entries in bands of whole rows; a screen that changes its size
// is written into the Recordings of that screen. The Recordings, their
// memberships and the stream they write live in trell/.
#include "Xext/trell/trell.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/model/colormap.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xmain.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/shm.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/flow.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "runtime/outbuffer.h"

uint32_t recordingCount;

void trellFlushAllPending()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        // An encoded block in the making is not in the OutBuffer yet.
        if (recording->ended || (!recording->openBlock && !trellPendingOutput(recording)))
            continue;
        trellLockOutput(recording);
        int result = outbFlush(recording->output);
        trellUnlockOutput(recording);
        if (result == OUTB_WRITE_ERROR)
            trellEndRecording(recording, "Broken connection", stopWait);
    }
}

// ---- Walks over memberships ----
// A walk goes by index and reads the array anew at every step: a Recording
// that ends on the way (its entry could not be reserved) keeps its
// membership until the reap, so the walk simply goes on with the next one.
// A client can hold several memberships of one Recording (selections with
// different filter windows); the first that takes an entry writes it, so
// each Recording gets each entry once.

static bool takes(const RecordMembership &m, uint32_t bit)
{
    return (m.types & bit) && !m.recording->ended;
}

template <typename Takes>
static bool takenBefore(const ProxyClient *client, uint32_t i, Takes takesIt)
{
    const Recording *recording = client->membershipsBegin[i].recording;
    for (uint32_t j = 0; j < i; j++) {
        const RecordMembership &earlier = client->membershipsBegin[j];
        if (earlier.recording == recording && takesIt(earlier))
            return true;
    }
    return false;
}

// write(recording) for every Recording that a membership of the client
// takes the entry in, once each.
template <typename Takes, typename Write>
static void eachTaking(ProxyClient *client, Takes takesIt, Write write)
{
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        const RecordMembership &m = client->membershipsBegin[i];
        if (takesIt(m) && (i == 0 || !takenBefore(client, i, takesIt)))
            write(m.recording);
    }
}

static void appendToMembers(ProxyClient *client, uint32_t bit, const uint8_t *request,
                            uint32_t length)
{
    eachTaking(
        client, [bit](const RecordMembership &m) { return takes(m, bit); },
        [&](Recording *recording) { trellAppendRequest(request, length, recording); });
}

// ---- Request taps ----

void trellRecordRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeState, request, length);
}

void trellRecordQueryRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeQueries, request, length);
}

void trellRecordGraphicsRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeDrawing, request, length);
}

void trellRecordInputControlRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeInputControl, request, length);
}

void trellRecordBellRequest(const uint8_t *request, uint32_t length)
{
    appendToMembers(currentClient, trellTypeBell, request, length);
}

// The filter takes the request's target (the drawable resLookupDrawable
// left in the client): every target without a filter, a window related to
// the filter window, another drawable on the filter window's MetaScreen
// (or, with anyScreen, one whose MetaScreen is not known).
static bool filterTakesTarget(const ProxyWindow *filter, const ProxyClient *client,
                              bool anyScreen = false)
{
    if (!filter)
        return true;
    if (filter == trellNoWindows)
        return false;
    if (client->lookupKind == resKindWindow)
        return trellFilterCovers(filter, (const ProxyWindow *)client->lookupObject);
    return client->lookupScreen == filter->screen || (anyScreen && !client->lookupScreen);
}

static bool takesTarget(const RecordMembership &m, const ProxyClient *client)
{
    return takes(m, trellTypeDrawing) && filterTakesTarget(m.filter, client);
}

void trellRecordDrawableRequest(const uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        const RecordMembership &m = client->membershipsBegin[i];
        if (!takesTarget(m, client))
            continue;
        if (i != 0 && takenBefore(client, i, [client](const RecordMembership &earlier) {
                return takesTarget(earlier, client);
            }))
            continue;
        trellAppendRequest(request, length, m.recording);
    }
}

// A filter on no window or on the MetaScreen of its window.
static bool filterOnScreen(const ProxyWindow *filter, const MetaScreen *screen)
{
    return !filter || (filter != trellNoWindows && filter->screen == screen);
}

void trellRecordScreenRequest(const uint8_t *request, uint32_t length, MetaScreen *screen)
{
    eachTaking(
        currentClient,
        [screen](const RecordMembership &m) {
            return takes(m, trellTypeDrawing) && filterOnScreen(m.filter, screen);
        },
        [&](Recording *recording) { trellAppendRequest(request, length, recording); });
}

// ---- Windows covered ----

// The Recording covers the window: a membership of its owner has no filter
// or one related to it; a root is covered where its MetaScreen is recorded.
static bool recordingCovers(const Recording *recording, const ProxyWindow *window)
{
    if (recording->ended)
        return false;
    const ProxyClient *owner = window->creator;
    if (!owner) {
        int32_t screen = window->screen ? window->screen->screenNumber : -1;
        return screen >= 0 && screen < 64 && recording->recordedScreens[screen];
    }
    for (const RecordMembership *m = owner->membershipsBegin; m != owner->membershipsEnd; m++)
        if (m->recording == recording && m->filter != trellNoWindows &&
            trellFilterCovers(m->filter, window))
            return true;
    return false;
}

void trellRecordWindowRequest(ProxyWindow *window, const uint8_t *request, uint32_t length)
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (recordingCovers(recording, window))
            trellAppendRequest(request, length, recording);
}

void trellRecordSubwindowsRequest(ProxyWindow *window, uint8_t *request, uint32_t length,
                                  uint8_t childOpcode)
{
    uint8_t opcode = request[0];
    uint32_t id = wireGet32(request + 4);
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recordingCovers(recording, window)) {
            trellAppendRequest(request, length, recording);
            continue;
        }
        // The reader knows only the covered children: each gets the
        // request of its own.
        request[0] = childOpcode;
        for (ProxyWindow *child = window->bottomChild; child && !recording->ended;
             child = child->above)
            if (recordingCovers(recording, child)) {
                wirePut32(request + 4, child->id);
                trellAppendRequest(request, length, recording);
            }
        request[0] = opcode;
        wirePut32(request + 4, id);
    }
}

// The nearest ancestor of the window the Recording covers, the root at the
// latest.
static const ProxyWindow *coveredAncestor(const Recording *recording, const ProxyWindow *window)
{
    while (window->parent && !recordingCovers(recording, window))
        window = window->parent;
    return window;
}

void trellRecordCreateWindow(uint8_t *request, uint32_t length, ProxyWindow *window)
{
    ProxyClient *client = currentClient;
    const ProxyWindow *parent = window->parent;
    uint8_t saved[8];
    memcpy(saved, request + 8, sizeof saved);
    eachTaking(
        client,
        [window](const RecordMembership &m) {
            return takes(m, trellTypeDrawing) && trellFilterCovers(m.filter, window);
        },
        [&](Recording *recording) {
            if (!trellEnsureVisualIn(window->visual, recording))
                return;
            const ProxyWindow *named = parent ? coveredAncestor(recording, parent) : NULL;
            if (named && named != parent) {
                // Coordinates relative to the ancestor's inside origin.
                wirePut32(request + 8, named->id);
                wirePut16(request + 12, (uint16_t)(int16_t)((int16_t)wireGet16(saved + 4) +
                                                            parent->absX - named->absX));
                wirePut16(request + 14, (uint16_t)(int16_t)((int16_t)wireGet16(saved + 6) +
                                                            parent->absY - named->absY));
            }
            trellAppendRequest(request, length, recording);
            memcpy(request + 8, saved, sizeof saved);
        });
}

// ---- Images ----
// An image becomes PutImage entries of whole rows, each at most
// imageBandBytes of data, so that no entry needs the long form.

constexpr uint32_t imageBandBytes = 262116;

// The image as the bands read it: rows of rowBytes, planes of them
// planeBytes apart (XYPixmap; one plane otherwise).
struct BandSource {
    uint32_t drawable, gc;
    uint16_t width, height;
    int16_t x, y;
    uint8_t leftPad, depth, format;
    const uint8_t *data;
    uint32_t rowBytes;
    uint32_t planes;
    uint64_t planeBytes;
};

static uint32_t rowsPerBand(const BandSource &image)
{
    uint64_t perRow = (uint64_t)image.rowBytes * image.planes;
    uint64_t rows = perRow ? imageBandBytes / perRow : image.height;
    return rows ? (uint32_t)rows : 1;
}

// The band of count rows from row first: its entry's 24 bytes and its data
// bytes (without the padding).
static uint32_t bandHeader(const BandSource &image, uint32_t first, uint32_t count, uint8_t *entry)
{
    uint32_t data = (uint32_t)((uint64_t)image.rowBytes * count * image.planes);
    entry[0] = X_PutImage;
    entry[1] = image.format;
    wirePut16(entry + 2, (24 + wirePad4(data)) / 4);
    wirePut32(entry + 4, image.drawable);
    wirePut32(entry + 8, image.gc);
    wirePut16(entry + 12, image.width);
    wirePut16(entry + 14, (uint16_t)count);
    wirePut16(entry + 16, (uint16_t)image.x);
    wirePut16(entry + 18, (uint16_t)(image.y + (int32_t)first));
    entry[20] = image.leftPad;
    entry[21] = image.depth;
    entry[22] = entry[23] = 0;
    return data;
}

static const uint8_t *bandPlane(const BandSource &image, uint32_t first, uint32_t plane)
{
    return image.data + plane * image.planeBytes + (uint64_t)first * image.rowBytes;
}

// Copies the bands into entries reserved in the stream; 0 when the
// Recording ended on the way.
static int copyBands(Recording *recording, const BandSource &image)
{
    uint32_t rows = rowsPerBand(image);
    for (uint32_t first = 0; first < image.height; first += rows) {
        uint32_t count = image.height - first < rows ? image.height - first : rows;
        uint8_t header[24];
        uint32_t data = bandHeader(image, first, count, header);
        uint8_t *entry =
            trellReserveEntry(recording, X_PutImage, image.format, 24 + wirePad4(data));
        if (!entry)
            return 0;
        memcpy(entry + 4, header + 4, 20);
        uint8_t *to = entry + 24;
        uint64_t planeData = (uint64_t)image.rowBytes * count;
        for (uint32_t plane = 0; plane < image.planes; plane++, to += planeData)
            memcpy(to, bandPlane(image, first, plane), planeData);
        memset(to, 0, wirePad4(data) - data);
    }
    return 1;
}

static void letGoOfRoom(void *held)
{
    shmLetGoOfRoom((ShmRoomHold *)held);
}

// An image of this many bands at most is written from where it lies.
constexpr uint32_t gatheredBands = 32;

// Hands the bands to the stream as pieces of the image itself (each band's
// header, its rows of every plane, its padding), so that a plain stream
// sends them without copying them first, and an encoded one has its
// worker copy them when the image's bytes can be held for it (a core
// PutImage read into a segment: its room); 1, 0 as copyBands, -1 when the
// stream did not take them.
static int gatherBands(Recording *recording, const BandSource &image, bool holdable)
{
    static const uint8_t zeros[4] = {};
    uint32_t rows = rowsPerBand(image);
    uint32_t bands = (image.height + rows - 1) / rows;
    if (bands > gatheredBands || (uint64_t)bands * (image.planes + 2) > IOV_MAX)
        return -1;
    uint8_t headers[gatheredBands][24];
    iovec pieces[IOV_MAX];
    int count = 0;
    uint64_t total = 0;
    for (uint32_t first = 0, band = 0; first < image.height; first += rows, band++) {
        uint32_t height = image.height - first < rows ? image.height - first : rows;
        uint32_t data = bandHeader(image, first, height, headers[band]);
        pieces[count++] = {headers[band], 24};
        uint64_t planeData = (uint64_t)image.rowBytes * height;
        for (uint32_t plane = 0; plane < image.planes; plane++)
            pieces[count++] = {(void *)bandPlane(image, first, plane), planeData};
        if (wirePad4(data) != data)
            pieces[count++] = {(void *)zeros, wirePad4(data) - data};
        total += 24 + wirePad4(data);
    }
    if (count == 0 || total > UINT32_MAX)
        return -1;
    TrellHold hold = {};
    if (recording->encoder) {
        hold.held = holdable ? shmHoldRequestRoom(currentClient, image.data,
                                                  image.planes * image.planeBytes)
                             : NULL;
        if (!hold.held)
            return -1;
        hold.letGo = letGoOfRoom;
    }
    return trellWriteGathered(recording, X_PutImage, pieces, count, (uint32_t)total, hold);
}

// 0 when the Recording ended on the way.
static int writeBands(Recording *recording, const BandSource &image, bool holdable = false)
{
    int result = gatherBands(recording, image, holdable);
    return result >= 0 ? result : copyBands(recording, image);
}

void trellRecordPutImage(const uint8_t *request, uint32_t length)
{
    ProxyClient *client = currentClient;
    BandSource image;
    image.drawable = wireGet32(request + 4);
    image.gc = wireGet32(request + 8);
    image.width = wireGet16(request + 12);
    image.height = wireGet16(request + 14);
    image.x = (int16_t)wireGet16(request + 16);
    image.y = (int16_t)wireGet16(request + 18);
    image.leftPad = request[20];
    image.depth = request[21];
    image.format = request[1];
    image.data = request + 24;
    image.planes = image.format == XYPixmap ? image.depth : 1;
    if (!image.planes)
        return;
    uint64_t row = xcoreImageBytes(image.format, image.depth, image.width, 1, image.leftPad);
    // The handler checked the length against the image: never read past it.
    if (row == UINT64_MAX || row * image.height > length - 24 || row / image.planes > UINT32_MAX)
        return;
    image.rowBytes = (uint32_t)(row / image.planes);
    image.planeBytes = (uint64_t)image.rowBytes * image.height;
    uint8_t depth = 0;
    VisualRecord *visual = NULL;
    xcoreDrawableDepth(client, &depth, &visual);
    for (uint32_t i = 0; i < client->membershipCount; i++) {
        const RecordMembership &m = client->membershipsBegin[i];
        auto takesImage = [client](const RecordMembership &each) {
            return takes(each, trellTypeDrawing) && filterTakesTarget(each.filter, client, true);
        };
        if (!takesImage(m) || (i != 0 && takenBefore(client, i, takesImage)))
            continue;
        Recording *recording = m.recording;
        if (trellEnsureVisualIn(visual, recording))
            writeBands(recording, image, true);
    }
}

// Sends what the Recording holds at once: a reader sees a shared-memory
// image as soon as the client put it.
static void flushRecording(Recording *recording)
{
    if (recording->ended)
        return;
    trellLockOutput(recording);
    int result = outbFlush(recording->output);
    trellUnlockOutput(recording);
    if (result == OUTB_WRITE_ERROR)
        trellEndRecording(recording, "Broken connection", stopWait);
}

void trellRecordShmPutImage(MetaScreen *screen, uint32_t drawable, uint32_t gc,
                            struct _XImage *ximage, int x, int y)
{
    ProxyClient *client = currentClient;
    BandSource image;
    image.drawable = drawable;
    image.gc = gc;
    image.width = (uint16_t)ximage->width;
    image.height = (uint16_t)ximage->height;
    image.x = (int16_t)x;
    image.y = (int16_t)y;
    image.leftPad = (uint8_t)ximage->xoffset;
    image.depth = (uint8_t)ximage->depth;
    image.format = (uint8_t)ximage->format;
    image.data = (const uint8_t *)ximage->data;
    image.rowBytes = (uint32_t)ximage->bytes_per_line;
    image.planes = image.format == XYPixmap ? image.depth : 1;
    if (!image.planes)
        return;
    image.planeBytes = (uint64_t)image.rowBytes * image.height;
    uint8_t depth = 0;
    VisualRecord *visual = NULL;
    xcoreDrawableDepth(client, &depth, &visual);
    eachTaking(
        client,
        [screen](const RecordMembership &m) {
            return takes(m, trellTypeDrawing) && filterOnScreen(m.filter, screen);
        },
        [&](Recording *recording) {
            if (trellEnsureVisualIn(visual, recording) && writeBands(recording, image))
                flushRecording(recording);
        });
}

void trellRecordScreenImage(MetaScreen *screen, const uint8_t *header, uint32_t headerLength,
                            const uint8_t *data, uint64_t dataLength)
{
    uint64_t length = headerLength + ((dataLength + 3) & ~(uint64_t)3);
    if (length > UINT32_MAX)
        return;
    eachTaking(
        currentClient,
        [screen](const RecordMembership &m) {
            return takes(m, trellTypeDrawing) && filterOnScreen(m.filter, screen);
        },
        [&](Recording *recording) {
            uint8_t *entry = trellReserveEntry(recording, header[0], header[1], (uint32_t)length);
            if (!entry)
                return;
            memcpy(entry + 4, header + 4, headerLength - 4);
            memcpy(entry + headerLength, data, dataLength);
            memset(entry + headerLength + dataLength, 0, length - headerLength - dataLength);
        });
}

// ---- Colour cells ----

void trellRecordClientColorAlloc(const ProxyColormap *colormap, const ColorItem *color)
{
    const MetaScreen *screen = colormap->screen;
    eachTaking(
        currentClient,
        [screen](const RecordMembership &m) {
            return takes(m, trellTypeDrawing) && filterOnScreen(m.filter, screen);
        },
        [&](Recording *recording) {
            uint8_t *entry = trellReserveMeta(recording, metaColorCell, 20);
            if (!entry)
                return;
            wirePut32(entry + 4, colormap->id);
            wirePut32(entry + 8, color->pixel);
            wirePut16(entry + 12, color->red);
            wirePut16(entry + 14, color->green);
            wirePut16(entry + 16, color->blue);
        });
}

// ---- GLX context tags ----
// The tag a GLXMakeCurrent binds is the proxy's answer, in no request: a
// reader learns the binding from this entry.

uint8_t *trellRecordGlxTag(RequestWriter *writer, uint32_t tag, uint32_t clientIndex,
                           uint32_t drawable, uint32_t context)
{
    Recording *recording = trellWriterRecording(writer);
    uint8_t *entry = recording ? trellReserveMeta(recording, metaGlxTag, 20) : NULL;
    if (!entry)
        return NULL;
    wirePut32(entry + 4, tag);
    wirePut32(entry + 8, drawable);
    wirePut32(entry + 12, context);
    wirePut32(entry + 16, clientIndex);
    return entry;
}

void trellRecordClientGlxTag(ProxyClient *client, MetaScreen *screen, uint32_t tag,
                             uint32_t drawable, uint32_t context)
{
    eachTaking(
        client,
        [screen](const RecordMembership &m) {
            return !m.recording->ended && filterOnScreen(m.filter, screen);
        },
        [&](Recording *recording) {
            trellRecordGlxTag(&recording->writer, tag, client->index, drawable, context);
        });
}

// ---- Flushing at buffer swaps ----

void trellFlushOnSwap()
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next) {
        if (recording->ended || !(recording->startFlags & startFlushOnSwap) ||
            (!recording->openBlock && !trellPendingOutput(recording)))
            continue;
        ProxyClient *client = recording->client;
        trellLockOutput(recording);
        int result = outbFlush(recording->output);
        int error = errno;
        trellUnlockOutput(recording);
        if (result == OUTB_WRITE_ERROR)
            logEmit(logXhintChannel, __FILE__, __LINE__,
                    logFormat("Can't send recording to %s: %s", scrClientName(client),
                              strerror(error)));
        else if (result == OUTB_PENDING)
            xproxyWatchClientOutput(client);
        trellCheckBufferFull(recording);
    }
}

// ---- Packet taps ----

// The event, reply or error entry header: the client, then the opcodes of
// the request answered.
static uint8_t *packetEntry(Recording *recording, uint8_t subCode, uint32_t length,
                            const ProxyClient *client, uint8_t major, uint8_t minor)
{
    uint8_t *entry = trellReserveMeta(recording, subCode, length);
    if (entry) {
        wirePut16(entry + 4, client->index);
        entry[6] = major;
        entry[7] = minor;
    }
    return entry;
}

static void recordEventOf(ProxyClient *client, uint32_t bit, const uint8_t *event, uint16_t opcode)
{
    uint32_t length = 32;
    if ((event[0] & 0x7F) == 35)
        length += 4 * wireGet32(event + 4);
    eachTaking(
        client, [bit](const RecordMembership &m) { return takes(m, bit); },
        [&](Recording *recording) {
            uint8_t *entry = packetEntry(recording, metaEvent, 8 + length, client, (uint8_t)opcode,
                                         (uint8_t)(opcode >> 8));
            if (entry)
                memcpy(entry + 8, event, length);
        });
}

static uint16_t currentOpcode()
{
    return currentLink ? currentLink->currentOpcode : 0;
}

void trellRecordEvent(const uint8_t *event)
{
    recordEventOf(currentClient, trellTypeEvents, event, currentOpcode());
}

void trellRecordClientEvent(ProxyClient *client, const uint8_t *event)
{
    // The link at hand answers the current client's requests, not another's.
    recordEventOf(client, trellTypeEvents, event, client == currentClient ? currentOpcode() : 0);
}

void trellRecordKeyEvent(const uint8_t *event)
{
    recordEventOf(currentClient, trellTypeKeys, event, currentOpcode());
}

void trellRecordButtonEvent(const uint8_t *event)
{
    recordEventOf(currentClient, trellTypeButtons, event, currentOpcode());
}

void trellRecordReply(const uint8_t *reply, uint32_t length, uint8_t major, uint16_t minor,
                      ProxyClient *client)
{
    uint32_t padded = wirePad4(length);
    eachTaking(
        client, [](const RecordMembership &m) { return takes(m, trellTypeReplies); },
        [&](Recording *recording) {
            uint8_t *entry =
                packetEntry(recording, metaReply, 8 + padded, client, major, (uint8_t)minor);
            if (entry)
                memcpy(entry + 8, reply, length);
        });
}

void trellRecordError(ProxyClient *client, const uint8_t *error, const uint8_t *request)
{
    uint8_t major = request[0];
    eachTaking(
        client, [](const RecordMembership &m) { return takes(m, trellTypeErrors); },
        [&](Recording *recording) {
            if (major >= 128 && !recording->seenExtensions[major] &&
                !trellDescribeExtension(&proxyState->extensionRecords[major], recording, 0))
                return;
            uint8_t *entry = packetEntry(recording, metaError, 40, client, major, request[1]);
            if (entry)
                memcpy(entry + 8, error, 32);
        });
}

// ---- Screen changes ----

// Sub-code 43: the screen as it is after the change.
static void writeScreenChange(Recording *recording, const MetaScreen *screen, uint32_t mask)
{
    uint8_t *entry = trellReserveMeta(recording, metaScreenChange, 128);
    if (!entry)
        return;
    const VisualRecord *root = screen->rootVisual;
    wirePut32(entry + 4, (uint32_t)screen->screenNumber);
    wirePut32(entry + 8, mask);
    wirePut32(entry + 12, screen->headCount);
    wirePut32(entry + 16, root ? (uint32_t)(root - screen->visuals) : 0);
    wirePut32(entry + 20, (uint32_t)screen->rectangle.width);
    wirePut32(entry + 24, (uint32_t)screen->rectangle.height);
    wirePut32(entry + 28, (uint32_t)std::lround(screen->widthMM));
    wirePut32(entry + 32, (uint32_t)std::lround(screen->heightMM));
    wirePut32(entry + 36, root ? root->depth : 0);
    wirePut32(entry + 40, 1); // rotation: the proxy never rotates a screen
}

void trellRecordScreenChange(MetaScreen *screen, uint32_t mask)
{
    uint32_t number = (uint32_t)screen->screenNumber;
    bool written = false;
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (!recording->ended && trellRecordsScreen(recording, number)) {
            writeScreenChange(recording, screen, mask);
            written = true;
        }
    // A reader that follows the new size has nothing on the grown part: the
    // clients that listen paint their windows again, into the Recording too.
    if (!written || !(mask & (scrChangeWidth | scrChangeHeight)))
        return;
    ProxyWindow *root = screen->rootWindow;
    for (ProxyWindow *window = root; window; window = winNextPreorder(window, root))
        if (window->drawable && window->selections)
            xproxyExposeWindow(window);
}
