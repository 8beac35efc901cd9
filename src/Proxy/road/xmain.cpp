// Proxy/road/xmain.cpp - the client's read and write paths, flow control and
// server grabs.
#include "Proxy/road/xmain.h"

#include "Proxy/road/bigread.h"
#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/xproto.h"
#include "Xext/byteswap.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/flow.h"
#include "Xext/trell/stream.h"
#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/outbuffer.h"
#include "runtime/timeval.h"

#include <cstring>

ProxyClient *serverGrabClient = NULL;

// ---- Reading ----

static bool linksOverdue(const ProxyClient *client);
static void takeTurnLater(ProxyClient *client);

// Parses what the client sent, then sends what its requests put on the links.
static void parseAndFlush(ProxyClient *client)
{
    currentClient = client;
    currentLink = NULL;
    const char *message = xprotoParseClient(&client->parser, &client->input);
    currentClient = NULL;
    if (message) {
        xproxyStopClient(client, message, 1);
        return;
    }
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (!xproxyLinkWritable(client->links[i]))
            return; // the link stopped the client: it is gone
    // Its requests went into its Recordings: a tool that lags holds it.
    if (client->membershipCount)
        trellCheckMemberBuffers(client);
    if (client->readOrder && linksOverdue(client))
        xmainUpdateFlowControl(client);
    // Not while paused: resuming takes the turn.
    if (client->parser.yielded && client->readOrder)
        takeTurnLater(client);
    else if (client->readOrder && client->parser.big.chunk)
        bigReadHandOff(client);
}

// A watcher the client needs but cannot have: the connection cannot be served.
static const char noPollSlot[] = "No poll slot for the connection";

int xmainClientReadable(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    if (client->bigRead)
        return 1;
    // A large request being received takes what it still lacks, no more.
    if (xprotoReadInput(client->transport->fd, &client->parser.big, &client->input) == 0) {
        currentClient = NULL;
        currentLink = NULL;
        xproxyStopClient(client, "Broken connection", 1);
        return 0;
    }
    parseAndFlush(client);
    return 1;
}

// A paused client is not read, yet its leaving must be seen at once: one
// that flooded requests and hung up would otherwise keep its links, and the
// display busy with them, until its output could be written.
static int clientHungUp(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    currentClient = NULL;
    currentLink = NULL;
    xproxyStopClient(client, "Broken connection", 1);
    return 0;
}

// Without a poll slot for it the hang-up is seen only when reading resumes.
static void pauseReading(ProxyClient *client)
{
    loopCancel(client->readOrder);
    client->readOrder = NULL;
    // The reader thread sees the leaving itself, after the bytes that came.
    if (!client->hangUpOrder && !client->bigRead)
        client->hangUpOrder = loopAddHangUpWatcher(client->transport->fd, clientHungUp, client);
}

static void endHangUpWatch(ProxyClient *client)
{
    loopCancel(client->hangUpOrder);
    client->hangUpOrder = NULL;
}

// The client's turn was spent with requests left: it is not read (its input
// would only grow) and its next turn comes behind the clients that have
// input now, in the next pass, which then does not wait.
static void takeTurnLater(ProxyClient *client)
{
    loopCancel(client->readOrder);
    client->readOrder = loopAddTurn(xmainReparseClient, client);
    if (!client->readOrder)
        client->readOrder = loopAddTimer(8, xmainReparseClient, client);
}

int xmainReparseClient(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    if (client->bigRead)
        return 1;
    // The timer that fires here is cancelled by the loop itself.
    if (client->readOrder) {
        endHangUpWatch(client);
        client->readOrder = loopAddReadWatcher(client->transport->fd, xmainClientReadable, client);
        if (!client->readOrder) {
            xproxyStopClient(client, noPollSlot, 0);
            return 0;
        }
    }
    parseAndFlush(client);
    return 1;
}

// ---- Writing ----

// A large reply that its handler released goes out in the block it was read
// into, converted there; NULL when it must be copied: another reply, a
// recorded one, or one held by a barrier (whose copy was taken already).
static uint8_t *adoptForClient(const uint8_t *packet, uint32_t length, const char *layout,
                               ProxyClient *client)
{
    if (length <= xprotoBigPacketBytes || client->recordTypes[recordTypeReplies])
        return NULL;
    OutChunk *block = xprotoTakeReplyBlock(packet, length);
    if (!block)
        return NULL;
    uint8_t *data = outbChunkData(block);
    if (client->parser.swapped)
        swapByLayout(layout, data, data + length);
    outbAdoptChunk(&client->output, block);
    return data;
}

uint8_t *scrCopyForClient(const uint8_t *packet, uint32_t length, const char *layout,
                          ProxyClient *client)
{
    if (uint8_t *adopted = adoptForClient(packet, length, layout, client))
        return adopted;
    uint8_t *copy = outbReserve(&client->output, length);
    if (!copy)
        return NULL;
    // Events, errors and most replies are 32 bytes: a copy of that fixed
    // size is two moves in place of a call per packet.
    if (length == 32)
        memcpy(copy, packet, 32);
    else
        memcpy(copy, packet, length);
    // The packet stays in the proxy's order (a barrier may still hold it for
    // other clients' copies); only the client's copy is converted.
    if (client->parser.swapped)
        swapByLayout(layout, copy, copy + length);
    return copy;
}

void xmainWriteToClient(const uint8_t *packet, uint32_t length, const char *layout,
                        ProxyClient *client)
{
    if (!client->transport)
        return;
    client->lastWrittenType = packet[0];
    // A recording client's open block would take the packet in as payload
    // its header does not count: the block is closed first, and an Encoder
    // appending to the same OutBuffer waits for the Recording's lock.
    if (Recording *recording = client->runningRecording) {
        trellLockOutput(recording);
        scrCopyForClient(packet, length, layout, client);
        trellUnlockOutput(recording);
        return;
    }
    scrCopyForClient(packet, length, layout, client);
}

// The write watcher could not be had when output began: one more try, then
// the client is stopped (here, where nothing else holds it).
static int watchOutputLater(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    client->writeOrder = loopAddWriteWatcher(client->transport->fd, xmainClientWritable, client);
    if (!client->writeOrder) {
        xproxyStopClient(client, noPollSlot, 0);
        return 0;
    }
    return 1;
}

int xproxyWatchClientOutput(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    if (client->writeOrder || !client->transport)
        return 0;
    client->writeOrder = loopAddWriteWatcher(client->transport->fd, xmainClientWritable, client);
    if (!client->writeOrder)
        client->writeOrder = loopAddTimer(8, watchOutputLater, client);
    return 0;
}

int xmainClientWritable(void *user)
{
    ProxyClient *client = (ProxyClient *)user;
    int result =
        client->runningRecording ? trellFlushRecordingOutput(client) : outbFlush(&client->output);
    if (result == OUTB_WRITE_ERROR) {
        xproxyStopClient(client, "Broken connection", 1);
        return 0;
    }
    if (result == OUTB_EMPTY) {
        loopCancel(client->writeOrder);
        client->writeOrder = NULL;
    }
    if (client->runningRecording)
        trellCheckBufferFull(client->runningRecording);
    xmainUpdateFlowControl(client);
    return 1;
}

int xmainFlushWithin(OutBuffer *output, int ms)
{
    int64_t deadline = timeNowMs() + ms;
    for (;;) {
        int result = outbFlush(output);
        if (result == OUTB_EMPTY)
            return 1;
        if (result == OUTB_WRITE_ERROR)
            return 0;
        int64_t left = deadline - timeNowMs();
        if (left <= 0 || !fdWaitWritable(output->fd, (int)left))
            return 0;
    }
}

int xmainFlushClient(ProxyClient *client)
{
    if (client->runningRecording ? !trellFlushRecordingClient(client, 0)
                                 : !xmainFlushWithin(&client->output, 0))
        return 0;
    loopCancel(client->writeOrder);
    client->writeOrder = NULL;
    return 1;
}

// ---- Flow control and grabs ----

static bool heldByGrab(const ProxyClient *client)
{
    return serverGrabClient && serverGrabClient != client && !client->grabImpervious;
}

// Too many requests of the client wait for their answers: its links' rings
// grow by a block of 4096 entries with every 4094 requests in flight.
// Or they may bring more reply bytes than the display should make for one
// client at a time.
static bool linksOverdue(const ProxyClient *client)
{
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (client->links[i]->ringBlocks > xmainRingBlockLimit ||
            client->links[i]->replyBytesDue > xmainReplyBytesLimit)
            return true;
    return false;
}

static void ignoreReply(uint8_t *, void *) {}

static void replyBytesChecked(void *user)
{
    DisplayLink *link = (DisplayLink *)user;
    link->replyBytesDue = 0;
    link->replyCheckSent = 0;
    // Not while the link closes (its transport is gone then).
    ProxyClient *owner = link->owner;
    if (link->transport && owner->transport && !owner->readOrder)
        xmainUpdateFlowControl(owner);
}

void xmainExpectReplyBytes(uint64_t bytes)
{
    ProxyClient *client = currentClient;
    DisplayLink *link = client->linkCount ? client->links[0] : NULL;
    if (!link)
        return;
    link->replyBytesDue += bytes;
    if (link->replyBytesDue <= xmainReplyBytesLimit || link->replyCheckSent)
        return;
    // Out of memory for the marker: no bound rather than a client held for ever.
    if (!xproxySendMarker(link, ignoreReply, link, replyBytesChecked)) {
        link->replyBytesDue = 0;
        return;
    }
    link->replyCheckSent = 1;
    xprotoFailParse(&client->parser, NULL);
}

void xmainReplyBytesArrived(DisplayLink *link, uint64_t bytes)
{
    // A marker's answer may have cleared the count meanwhile.
    link->replyBytesDue -= bytes < link->replyBytesDue ? bytes : link->replyBytesDue;
}

static bool linksBackedUp(const ProxyClient *client)
{
    for (uint32_t i = 0; i < client->linkCount; i++)
        if (outbCapacity(&client->links[i]->output) > xmainLinkBackLog ||
            client->links[i]->shmBytesDue > xmainSegmentBackLog)
            return true;
    return linksOverdue(client);
}

static void watchLink(DisplayLink *link)
{
    if (link->readOrder || !link->transport)
        return;
    // Bytes left from before the pause are parsed at once, not after the
    // display's next packet. The re-parse, which needs no poll slot, also
    // stands in when the read watcher cannot be had: it tries again and
    // stops the client when it still fails.
    if (link->input.length <= link->parsePosition)
        link->readOrder = loopAddReadWatcher(link->transport->fd, xproxyLinkReadable, link);
    if (!link->readOrder)
        link->readOrder = loopAddEveryPass(xproxyReparseLink, link);
}

static void pauseLink(DisplayLink *link)
{
    loopCancel(link->readOrder);
    link->readOrder = NULL;
}

// True when the input holds a whole request, which only a handler's pause or
// a spent turn leaves behind (the parser takes every whole request it has).
static bool holdsWholeRequest(const ProxyClient *client)
{
    const Buffer *input = &client->input;
    int swapped = (int)client->parser.swapped;
    if (client->parser.state == 0 || input->length < 4)
        return false;
    const uint8_t *request = input->data;
    uint32_t length = swapped ? (uint32_t)(request[2] << 8 | request[3])
                              : (uint32_t)(request[2] | request[3] << 8);
    if (length)
        return input->length >= 4 * length;
    return !client->bigRequests || xprotoBigRequestLength(request, input->length, swapped) != 0;
}

// Requests left by a handler's pause keep their 8 ms re-parse timer; those
// left by a spent turn take a turn. A partial request left by flow control
// needs no timer: its remaining bytes come through the read watcher, and
// waiting 8 ms for it would stall a client that streams large requests every
// few megabytes.
// The re-parse timer, which needs no poll slot, also stands in when the read
// watcher cannot be had: it tries again and stops the client when it fails.
static void resumeClient(ProxyClient *client)
{
    if (client->readOrder || client->bigRead)
        return;
    endHangUpWatch(client);
    // A large request the reader thread filled is whole too.
    bool filled = xprotoBigPacketArrived(&client->parser.big);
    if (!filled && !holdsWholeRequest(client))
        client->readOrder = loopAddReadWatcher(client->transport->fd, xmainClientReadable, client);
    else if (client->parser.yielded || filled)
        client->readOrder = loopAddTurn(xmainReparseClient, client);
    if (!client->readOrder)
        client->readOrder = loopAddTimer(8, xmainReparseClient, client);
}

void xmainUpdateFlowControl(ProxyClient *client)
{
    bool grabbed = heldByGrab(client);
    if (client->transport) {
        if (grabbed || linksBackedUp(client) || client->delayedInput || client->fullSinks ||
            client->glWaiting || (client->membershipCount && trellClientHeldByRecording(client))) {
            pauseReading(client);
        } else {
            resumeClient(client);
        }
    }
    bool pauseLinks =
        client->transport && (grabbed || (!client->runningRecording &&
                                          outbCapacity(&client->output) > xmainClientBackLog));
    for (uint32_t i = 0; i < client->linkCount; i++) {
        if (pauseLinks)
            pauseLink(client->links[i]);
        else
            watchLink(client->links[i]);
    }
}

void xmainBigReadEnded(ProxyClient *client, bool arrived)
{
    if (!arrived) {
        currentClient = NULL;
        currentLink = NULL;
        xproxyStopClient(client, "Broken connection", 1);
        return;
    }
    // Its request is parsed in a turn, unless it was paused meanwhile.
    xmainUpdateFlowControl(client);
}

void xmainResumeBehindOthers(ProxyClient *client)
{
    xmainUpdateFlowControl(client);
    if (client->readOrder)
        takeTurnLater(client);
}

void xmainGrabServer(ProxyClient *client)
{
    serverGrabClient = client;
    for (ProxyClient *other = clientList; other; other = other->next) {
        if (other == client || !other->transport || other->grabImpervious)
            continue;
        pauseReading(other);
        for (uint32_t i = 0; i < other->linkCount; i++)
            pauseLink(other->links[i]);
    }
}

void xmainUngrabServer()
{
    serverGrabClient = NULL;
    for (ProxyClient *client = clientList; client; client = client->next)
        xmainUpdateFlowControl(client);
}

const char *scrFlushClientLinks(ProxyClient *client)
{
    for (uint32_t i = 0; i < client->linkCount; i++) {
        DisplayLink *link = client->links[i];
        const char *text = xproxyBrokenText(link); // the client is gone after a failure
        if (!xproxyLinkWritable(link))
            return text;
    }
    return NULL;
}

// ---- Events of the proxy's own connection to the real display ----
// (Kept in one block: what the event pump needs is included here.)

#include "Proxy/screens/heldinput.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/forwarded/randr.h"
#include "Xext/trell/trell.h"
#include "xhelpers/divede.h"

#include <X11/Xlib.h>

namespace {

void flushPointerHead()
{
    Head *head = proxyState->pointerHead;
    if (head != NULL && head->display != NULL)
        XFlush(head->display);
}

// A client installed the real default colormap where a Head shows its own:
// the Head's colormaps go back in.
void undoColormapInstall(Display *display, const XColormapEvent *event)
{
    if (event->send_event || event->c_new || event->state != ColormapInstalled)
        return;
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        for (Head *head = screen->heads; head != NULL; head = head->next)
            if (head->display == display && head->realDefaultColormap == event->colormap &&
                head->defaultColormap != head->realDefaultColormap) {
                logEmit(logXhintChannel, __FILE__, __LINE__,
                        logFormat("Undo default colormap re-installation on %s", head->name));
                mainInstallHeadColormaps(head, NULL);
            }
}

RealDisplay *realDisplayOf(Display *display)
{
    for (RealDisplay *real = realDisplayList; real != NULL; real = real->next)
        if (real->display == display)
            return real;
    return NULL;
}

void dispatchDisplayEvent(Display *display, XEvent *event)
{
    switch (event->type) {
    case KeyRelease: trellCheckStopHotkey(event); break;
    case KeyPress:
    case ButtonPress:
    case SelectionClear: break;
    case LeaveNotify: flushPointerHead(); break;
    case ColormapNotify: undoColormapInstall(display, &event->xcolormap); break;
    case MappingNotify:
        xrcMappingNotify(event);
        // Reading a key loads Xlib's new keyboard map now, not amid a
        // client's request later.
        if (event->xmapping.request == MappingModifier ||
            event->xmapping.request == MappingKeyboard)
            xrcLookupKeysym(display, xrcCoreKeyboard,
                            unsigned(xrcMinKeycode(display, xrcCoreKeyboard)), 0, 0);
        break;
    default:
        if (heldDisplayEvent(realDisplayOf(display), event))
            break;
        if (randrDisplayEvent(display, event))
            break;
        if (recordingCount != 0)
            trellHandleMasterInput(event);
        break;
    }
}

} // namespace

void xmainDisplayEvents(Display *display, int mode)
{
    for (int count; (count = XEventsQueued(display, mode)) > 0;)
        for (int i = 0; i < count; i++) {
            XEvent event;
            XNextEvent(display, &event);
            dispatchDisplayEvent(display, &event);
        }
    heldCollect(realDisplayOf(display));
    flushPointerHead();
}

int mainDrainDisplayQueues(void *)
{
    for (bool drained = true; drained;) {
        drained = false;
        for (RealDisplay *real = realDisplayList; real != NULL; real = real->next)
            if (real->display != NULL && XQLength(real->display) > 0) {
                xmainDisplayEvents(real->display, QueuedAlready);
                drained = true;
            }
    }
    return 1;
}

int mainDisplayReadable(void *user)
{
    RealDisplay *real = static_cast<RealDisplay *>(user);
    if (real->display != NULL)
        xmainDisplayEvents(real->display, QueuedAfterReading);
    return 1;
}

void mainInstallHeadColormaps(Head *head, RequestWriter *writer)
{
    MetaScreen *screen = head->metaScreen;
    if (screen == NULL || (writer == NULL && head->display == NULL))
        return;
    for (uint32_t i = 0; i < screen->installedColormapCount; i++) {
        uint32_t colormap = resToDisplayId(screen->installedColormaps[i], resKindColormap);
        if (writer != NULL)
            xprotoWriteInstallColormap(writer, colormap);
        else
            XInstallColormap(head->display, colormap);
    }
    if (writer == NULL)
        XFlush(head->display);
}

// ---- Fonts ----

XFontStruct *xmainLoadQueryFont(DisplayLink *link, const char *name)
{
    // The font is loaded on the proxy's own connection: a SetFontPath the
    // client sent on its link must have reached the display first, or the
    // font would be looked up in the old path.
    ProxyClient *owner = link ? link->owner : NULL;
    if (owner && int16_t(uint16_t(owner->fontPathSequence - owner->currentSequence)) > 0)
        if (const char *message = xproxySyncLink(link))
            logProblem(message, __FILE__, __LINE__);
    Display *display = xproxyLinkDisplay(link);
    return display ? XLoadQueryFont(display, name) : NULL;
}
