// Proxy/road/core11G.cpp - the proxy's own core packets: requests on a client's
// DisplayLink, replies and events made in place of the real display, the
// failed connection setup and X errors.
//
// Replies are built in a temporary buffer because the output sequencing
// keeps its own copy of whatever it holds back.
// Xlib first: the encoders of Xlib records are declared only behind it.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/shmproto.h>

#include "Proxy/road/core11G.h"
#include "Proxy/road/wire.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/road/sequence.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "Xext/byteswap.h"
#include "Xext/trell/trell.h"
#include "runtime/bits.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/outbuffer.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

#include <cstdlib>
#include <cstring>

// ---- Requests on a link ----

int core11WriteSetup(DisplayLink *link, const char *name, uint32_t nameLength, const uint8_t *data,
                     uint32_t dataLength)
{
    uint32_t total = 12 + wirePad4(nameLength) + wirePad4(dataLength);
    uint8_t *setup = outbReserve(&link->output, total);
    if (!setup)
        return 0;
    memset(setup, 0, total);
    setup[0] = 'l';
    wirePut16(setup + 2, 11);
    wirePut16(setup + 6, nameLength);
    wirePut16(setup + 8, dataLength);
    if (nameLength)
        memcpy(setup + 12, name, nameLength);
    if (dataLength)
        memcpy(setup + 12 + wirePad4(nameLength), data, dataLength);
    xproxyNoteRequest(0, link);
    link->setupWritten = 1;
    return 1;
}

// A request of length bytes with nothing but zeros behind the header.
static uint8_t *newRequest(DisplayLink *link, uint8_t major, uint8_t dataByte, uint32_t length)
{
    uint8_t *request = xproxyNewRequest(link, major, dataByte, length);
    if (request)
        memset(request + 4, 0, length - 4);
    return request;
}

static int writeBare(DisplayLink *link, uint8_t major, uint32_t length)
{
    return newRequest(link, major, 0, length) ? 1 : 0;
}

int core11WriteGrabPointer(DisplayLink *link, uint32_t window, int ownerEvents, uint32_t eventMask,
                           int pointerMode, int keyboardMode, uint32_t confineTo, uint32_t cursor)
{
    uint8_t *request = newRequest(link, X_GrabPointer, (uint8_t)ownerEvents, 24);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut16(request + 8, eventMask);
    request[10] = (uint8_t)pointerMode;
    request[11] = (uint8_t)keyboardMode;
    wirePut32(request + 12, confineTo);
    wirePut32(request + 16, cursor);
    return 1;
}

int core11WriteUngrabPointer(DisplayLink *link)
{
    return writeBare(link, X_UngrabPointer, 8);
}

// UngrabButton and UngrabKey share their layout.
static int writeUngrabInput(DisplayLink *link, uint8_t major, uint32_t detail, uint32_t window,
                            uint32_t modifiers)
{
    uint8_t *request = newRequest(link, major, (uint8_t)detail, 12);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    wirePut16(request + 8, modifiers);
    return 1;
}

int core11WriteUngrabButton(DisplayLink *link, uint32_t button, uint32_t window, uint32_t modifiers)
{
    return writeUngrabInput(link, X_UngrabButton, button, window, modifiers);
}

int core11WriteGrabKeyboard(DisplayLink *link, uint32_t window, int ownerEvents, int pointerMode,
                            int keyboardMode)
{
    uint8_t *request = newRequest(link, X_GrabKeyboard, (uint8_t)ownerEvents, 16);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    request[12] = (uint8_t)pointerMode;
    request[13] = (uint8_t)keyboardMode;
    return 1;
}

int core11WriteUngrabKeyboard(DisplayLink *link)
{
    return writeBare(link, X_UngrabKeyboard, 8);
}

int core11WriteUngrabKey(DisplayLink *link, uint32_t key, uint32_t window, uint32_t modifiers)
{
    return writeUngrabInput(link, X_UngrabKey, key, window, modifiers);
}

int core11WriteGrabServer(DisplayLink *link)
{
    return writeBare(link, X_GrabServer, 4);
}

int core11WriteQueryPointer(DisplayLink *link, uint32_t window)
{
    uint8_t *request = newRequest(link, X_QueryPointer, 0, 8);
    if (!request)
        return 0;
    wirePut32(request + 4, window);
    return 1;
}

int core11WriteWarpPointer(DisplayLink *link, uint32_t window, int x, int y)
{
    uint8_t *request = newRequest(link, X_WarpPointer, 0, 24);
    if (!request)
        return 0;
    wirePut32(request + 8, window);
    wirePut16(request + 20, (uint32_t)x);
    wirePut16(request + 22, (uint32_t)y);
    return 1;
}

int core11WriteQueryKeymap(DisplayLink *link)
{
    return writeBare(link, X_QueryKeymap, 4);
}

int core11WriteChangeGC(DisplayLink *link, uint32_t gc, uint32_t valueMask, const XGCValues *values)
{
    valueMask &= 0x7FFFFF; // the GC components
    uint32_t length = 12 + 4 * bitsCount(valueMask);
    uint8_t *request = newRequest(link, X_ChangeGC, 0, length);
    if (!request)
        return 0;
    wirePut32(request + 4, gc);
    wirePut32(request + 8, valueMask);
    xprotoPackGCValues(request + 12, valueMask, values);
    return 1;
}

int core11WriteGetImage(DisplayLink *link, int format, uint32_t drawable, int x, int y,
                        uint32_t width, uint32_t height, uint32_t planeMask)
{
    uint8_t *request = newRequest(link, X_GetImage, (uint8_t)format, 20);
    if (!request)
        return 0;
    wirePut32(request + 4, drawable);
    wirePut16(request + 8, (uint32_t)x);
    wirePut16(request + 10, (uint32_t)y);
    wirePut16(request + 12, width);
    wirePut16(request + 14, height);
    wirePut32(request + 16, planeMask);
    return 1;
}

int core11WriteStoreColor(DisplayLink *link, uint32_t colormap, uint32_t pixel, uint32_t red,
                          uint32_t green, uint32_t blue)
{
    uint8_t *request = newRequest(link, X_StoreColors, 0, 20);
    if (!request)
        return 0;
    wirePut32(request + 4, colormap);
    wirePut32(request + 8, pixel);
    wirePut16(request + 12, red);
    wirePut16(request + 14, green);
    wirePut16(request + 16, blue);
    request[18] = 7; // DoRed, DoGreen and DoBlue
    return 1;
}

int core11WriteNoOperation(DisplayLink *link)
{
    return writeBare(link, X_NoOperation, 4);
}

int core11WriteShmPutImage(DisplayLink *link, uint32_t drawable, uint32_t gc, uint32_t totalWidth,
                           uint32_t totalHeight, uint32_t sourceX, uint32_t sourceY,
                           uint32_t sourceWidth, uint32_t sourceHeight, int destinationX,
                           int destinationY, uint32_t depth, int format, int sendEvent,
                           uint32_t segment, uint32_t offset)
{
    const ExtensionRecord *shm = proxyState->extensions.shmRecord;
    if (!shm)
        return 0;
    uint8_t *request = newRequest(link, shm->major, X_ShmPutImage, 40);
    if (!request)
        return 0;
    wirePut32(request + 4, drawable);
    wirePut32(request + 8, gc);
    wirePut16(request + 12, totalWidth);
    wirePut16(request + 14, totalHeight);
    wirePut16(request + 16, sourceX);
    wirePut16(request + 18, sourceY);
    wirePut16(request + 20, sourceWidth);
    wirePut16(request + 22, sourceHeight);
    wirePut16(request + 24, (uint32_t)destinationX);
    wirePut16(request + 26, (uint32_t)destinationY);
    request[28] = (uint8_t)depth;
    request[29] = (uint8_t)format;
    request[30] = (uint8_t)sendEvent;
    wirePut32(request + 32, segment);
    wirePut32(request + 36, offset);
    return 1;
}

// ---- Replies and events ----

// A zeroed reply of 32 bytes and the extra bytes padded to 4, with the
// sequence number in place; NULL when memory is short.
static uint8_t *newReply(uint32_t extra, uint32_t sequence, uint32_t *length)
{
    *length = 32 + wirePad4(extra);
    uint8_t *reply = (uint8_t *)memCalloc(1, *length);
    if (reply)
        wirePut16(reply + 2, sequence);
    return reply;
}

static int sendReply(uint8_t major, uint8_t *reply, uint32_t length, const char *layout,
                     ProxyClient *client)
{
    seqSendClientReply(major, 0, reply, length, layout, client);
    free(reply);
    return 1;
}

int core11ReplyAllocColor(ProxyClient *client, const XColor *color)
{
    uint32_t length;
    uint8_t *reply = newReply(0, client->requestCount, &length);
    if (!reply)
        return 0;
    wirePut16(reply + 8, color->red);
    wirePut16(reply + 10, color->green);
    wirePut16(reply + 12, color->blue);
    wirePut32(reply + 16, (uint32_t)color->pixel);
    return sendReply(84, reply, length, "bbsissssi", client);
}

int core11ReplyAllocNamedColor(ProxyClient *client, const XColor *exact, const XColor *screen)
{
    uint32_t length;
    uint8_t *reply = newReply(0, client->requestCount, &length);
    if (!reply)
        return 0;
    wirePut32(reply + 8, (uint32_t)screen->pixel);
    wirePut16(reply + 12, exact->red);
    wirePut16(reply + 14, exact->green);
    wirePut16(reply + 16, exact->blue);
    wirePut16(reply + 18, screen->red);
    wirePut16(reply + 20, screen->green);
    wirePut16(reply + 22, screen->blue);
    return sendReply(85, reply, length, "bbsiissssss", client);
}

int core11ReplyAllocColorCells(const uint32_t *pixels, uint32_t n, const uint32_t *masks,
                               uint32_t m)
{
    ProxyClient *client = currentClient;
    if ((uint64_t)n + m > 0xFFFF)
        return 0; // the counts are 16-bit
    uint32_t length;
    uint8_t *reply = newReply(4 * (n + m), client->requestCount, &length);
    if (!reply)
        return 0;
    wirePut16(reply + 8, n);
    wirePut16(reply + 10, m);
    for (uint32_t i = 0; i < n; i++)
        wirePut32(reply + 32 + 4 * i, pixels[i]);
    for (uint32_t i = 0; i < m; i++)
        wirePut32(reply + 32 + 4 * (n + i), masks[i]);
    return sendReply(86, reply, length, "bbsissI", client);
}

// A reply with byte 1 and a block of data from offset 32.
static uint8_t *newDataReply(uint32_t sequence, uint32_t byte1, const uint8_t *data,
                             uint32_t length, uint32_t *total)
{
    if (length > 0xFFFFFFFFu - 35)
        return NULL;
    uint8_t *reply = newReply(length, sequence, total);
    if (!reply)
        return NULL;
    reply[1] = (uint8_t)byte1;
    if (length)
        memcpy(reply + 32, data, length);
    return reply;
}

int core11ReplyGetImage(ProxyClient *client, uint32_t sequence, uint32_t visual, uint32_t depth,
                        const uint8_t *data, uint32_t length)
{
    uint32_t total;
    uint8_t *reply = newDataReply(sequence, depth, data, length, &total);
    if (!reply)
        return 0;
    wirePut32(reply + 8, visual);
    return sendReply(73, reply, total, "bbsii", client);
}

int core11ReplyListExtensions(ProxyClient *client, uint32_t count, const uint8_t *data,
                              uint32_t length)
{
    uint32_t total;
    uint8_t *reply = newDataReply(client->currentSequence, count, data, length, &total);
    if (!reply)
        return 0;
    return sendReply(99, reply, total, "bbsi", client);
}

int core11ReplyListHosts(ProxyClient *client, uint32_t sequence, int mode, uint32_t count,
                         const uint8_t *data, uint32_t length)
{
    uint32_t total;
    uint8_t *reply = newDataReply(sequence, (uint32_t)mode, data, length, &total);
    if (!reply)
        return 0;
    wirePut16(reply + 8, count);
    return sendReply(110, reply, total, "H-34", client);
}

int core11ReplyGetKeyboardMapping(ProxyClient *client, uint32_t sequence, const uint32_t *keysyms,
                                  uint32_t perKeycode, uint32_t available, uint32_t requested)
{
    uint64_t words = (uint64_t)perKeycode * requested;
    if (perKeycode > 255 || words > 0x3FFFFFF0u)
        return 0;
    uint32_t length;
    uint8_t *reply = newReply((uint32_t)words * 4, sequence, &length);
    if (!reply)
        return 0;
    reply[1] = (uint8_t)perKeycode;
    uint32_t copied = available < requested ? available : requested;
    for (uint32_t i = 0; i < perKeycode * copied; i++)
        wirePut32(reply + 32 + 4 * i, keysyms[i]);
    return sendReply(101, reply, length, "bbsI", client);
}

int core11SendExpose(ProxyClient *client, uint32_t window, int x, int y, uint32_t width,
                     uint32_t height, uint32_t count)
{
    uint8_t event[32] = {0};
    event[0] = Expose;
    wirePut16(event + 2, client->requestCount);
    wirePut32(event + 4, window);
    wirePut16(event + 8, (uint32_t)x);
    wirePut16(event + 10, (uint32_t)y);
    wirePut16(event + 12, width);
    wirePut16(event + 14, height);
    wirePut16(event + 16, count);
    seqSendEventTo(event, "bbsiS", client);
    return 1;
}

void core11SendSetupFailed(ProxyClient *client, const char *reason)
{
    uint32_t n = (uint32_t)strlen(reason);
    if (n > 255)
        n = 255;
    uint32_t total = 8 + wirePad4(n);
    uint8_t *packet = outbReserve(&client->output, total);
    if (!packet)
        return;
    memset(packet, 0, total);
    packet[1] = (uint8_t)n;
    wirePut16(packet + 2, 11);
    wirePut16(packet + 6, wirePad4(n) / 4);
    memcpy(packet + 8, reason, n);
    // Written straight into the OutBuffer: the client write path takes only
    // clients of the proxy's own byte order so far, and a refused client of
    // the other order must still read why.
    if (client->parser.swapped)
        swapByLayout("bbsss", packet, packet + total);
    client->lastWrittenType = 0;
}

// ---- Errors ----

static void logSentError(uint8_t code, uint32_t badValue, const uint8_t *request,
                         uint32_t requestLength, uint32_t sequence, const char *message,
                         ProxyClient *client)
{
    if (!logXerrorChannel->activeTemplate)
        return;
    bool big = request[2] == 0 && request[3] == 0;
    logEmit(logXerrorChannel, __FILE__, __LINE__,
            logFormat("X error %s %s%s%s%s detected in %s%s #%u (%u bytes) by %s",
                      xprotoErrorName(code), xmiscNumberText(badValue), message ? " (" : "",
                      message ? message : "", message ? ")" : "", big ? "big " : "",
                      xprotoRequestName(request[0], request[1]), sequence & 0xFFFF, requestLength,
                      scrClientName(client)));
}

void core11SendXError(uint8_t code, uint32_t badValue, const uint8_t *request,
                      uint32_t requestLength, uint32_t sequence, const char *message,
                      ProxyClient *client)
{
    logSentError(code, badValue, request, requestLength, sequence, message, client);
    uint8_t error[32] = {0};
    error[1] = code;
    wirePut16(error + 2, sequence);
    wirePut32(error + 4, badValue);
    // A core request has no minor opcode: its byte 1 is data, and a server
    // reports minor 0 for it.
    wirePut16(error + 8, request[0] >= 128 ? request[1] : 0);
    error[10] = request[0];
    if (client->recordTypes[recordTypeErrors])
        trellRecordError(client, error, request);
    seqHoldOnRequest(error, 32, "bbsis", client);
    client->errorCount++;
}

// ---- Xlib ----

Status core11GetWindowAttributes(Display *display, Window window, XWindowAttributes *out)
{
    XWindowAttributes attributes;
    xtgtTrapErrors(display);
    Status status = XGetWindowAttributes(display, window, out ? out : &attributes);
    xtgtUntrapErrors();
    return status;
}
