// Xext/trell/snapshot.cpp - snapshots: what a reader needs to replay a
// Recording from that point on. With start flag 0x40 the "H" block with the
// snapshot header, the identification texts, the font path, the clients,
// the recorded screens with their root visuals and geometry, the atom names
// and the MIT-SHM description, then with start flag 0x20 the whole server
// state re-created as requests by the state copy through the Recording's
// writer, and the snapshot end; the time-delta interval in every case; the
// state of the pointer and the keys, asked of the display, once it answers.
//
// With start flag 0x40000000 the copy reads pixmap images on a DisplayLink
// of a pseudo client of its own while the clients go on: the images are
// written as their answers arrive, each in a block of its own with the
// snapshot mark, between the blocks of the recorded traffic, and the
// snapshot end follows the last one. Such a snapshot outlives its Recording
// when that ends first: its copy then writes into nothing until its link
// has had every answer, and the pseudo client goes at the next loop pass.
#include "Xext/trell/requests.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/input.h"
#include "Xext/trell/mmstreams.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/timeval.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"

namespace {

const uint64_t never = ~(uint64_t)0;

// Every failure to write ends the Recording (marked, freed later): the
// snapshot stops there.
const char *writeFailed()
{
    return msgOutOfMemory(__FILE__, __LINE__);
}

bool writeHeader(Recording *recording, uint32_t reason, uint32_t reference)
{
    uint32_t formats = proxyState->pixmapFormatCount;
    uint8_t *entry = trellReserveMeta(recording, metaSnapshotHeader, 72 + 8 * formats);
    if (!entry)
        return false;
    int32_t offset = (int32_t)recording->client->clockOffset / 1000;
    wirePut32(entry + 4, proxyState->idMask);
    wirePut32(entry + 8, recording->fileStartSeconds + (uint32_t)offset);
    wirePut16(entry + 16, reference + (uint32_t)offset);
    entry[18] = 202;
    entry[19] = (uint8_t)(recording->inputSetupFlags | (reference ? 0x10 : 0));
    entry[20] = (uint8_t)proxyImageTemplate.byte_order;
    entry[21] = (uint8_t)proxyImageTemplate.bitmap_unit;
    entry[22] = (uint8_t)proxyImageTemplate.bitmap_bit_order;
    entry[23] = (uint8_t)proxyImageTemplate.bitmap_pad;
    wirePut32(entry + 60, (uint32_t)(recording->fileStartMs % 1000 * 1000));
    wirePut32(entry + 64, recording->startFlags);
    entry[68] = (uint8_t)reason;
    entry[69] = trellStreamCount(recording);
    wirePut16(entry + 70, (uint32_t)(timeUtcOffset() / 60));
    for (uint32_t i = 0; i < formats; i++) {
        uint8_t *format = entry + 72 + 8 * i;
        format[0] = proxyState->pixmapFormats[i].depth;
        format[1] = proxyState->pixmapFormats[i].bitsPerPixel;
        format[2] = proxyState->pixmapFormats[i].scanlinePad;
    }
    return true;
}

bool writeTexts(Recording *recording)
{
    struct Text {
        uint16_t kind;
        const char *text;
    } texts[] = {
        {textHostDisplay, trellIdentity.hostDisplay},
        {textPlatform, trellIdentity.platform},
        {textProgram, trellIdentity.program},
        {textExtensions, extDescribeAll()},
        {textCommandLine, logCommandLine()},
        {textUptime, timeDurationMsText((uint64_t)logUptimeMs())},
        {textVendor, trellIdentity.vendor},
    };
    for (const Text &t : texts)
        if (!trellWriteText(recording, t.kind, t.text ? t.text : ""))
            return false;
    return true;
}

bool recordsDrawing(const Recording *recording)
{
    for (uint32_t i = 0; i < recording->selectionCount; i++)
        if (recording->selections[i].types & trellTypeDrawing)
            return true;
    return false;
}

bool writeClients(Recording *recording)
{
    uint32_t count = 0;
    for (ProxyClient *client = clientList; client; client = client->next)
        count += client->active ? 1 : 0;
    uint8_t *entry = trellReserveMeta(recording, metaClients, 4 + 4 * count);
    if (!entry)
        return false;
    uint8_t *at = entry + 4;
    for (ProxyClient *client = clientList; client; client = client->next)
        if (client->active) {
            wirePut32(at, client->index << proxyState->idShift);
            at += 4;
        }
    return true;
}

bool recordsState(const Recording *recording)
{
    return recording->kinds[kindStateMembers] != 0;
}

// Sub-codes 7, 8 and 9 of a recorded MetaScreen.
bool writeScreen(Recording *recording, const MetaScreen *screen)
{
    uint32_t number = (uint32_t)screen->screenNumber;
    const VisualRecord *root = screen->rootVisual;
    uint8_t *entry = trellReserveMeta(recording, metaSnapshotScreen, 12);
    if (!entry)
        return false;
    wirePut16(entry + 4, number);
    wirePut16(entry + 6, recording->recordedScreenCount);
    wirePut16(entry + 8, root ? (uint32_t)(root - screen->visuals) : 0);
    wirePut16(entry + 10, screen->headCount);
    if (root && !trellWriteVisual(recording, root))
        return false;
    entry = trellReserveMeta(recording, metaScreenGeometry, 32);
    if (!entry)
        return false;
    wirePut16(entry + 4, number);
    wirePut16(entry + 6, screen->rectangle.width);
    wirePut16(entry + 8, screen->rectangle.height);
    entry[10] = screen->backingStore;
    entry[11] = screen->saveUnders;
    wirePut32(entry + 12, screen->rootId);
    wirePut32(entry + 16, root ? root->visualId : 0);
    wirePut32(entry + 20, screen->defaultColormap);
    wirePut32(entry + 24, screen->blackPixel);
    wirePut32(entry + 28, screen->whitePixel);
    return true;
}

// The names of the first real display's atoms past the predefined ones,
// so that a reader can intern them where it replays.
bool writeAtoms(Recording *recording)
{
    if (!realDisplayList || !realDisplayList->display)
        return true;
    uint32_t count = 0;
    char **names = dispListAtomNames(realDisplayList->display, &count);
    bool written = true;
    for (uint32_t atom = 69; names && atom <= count && written; atom++) {
        uint32_t n = (uint32_t)strlen(names[atom]);
        uint8_t *entry = trellReserveMeta(recording, metaAtom, 8 + wirePad4(n + 1));
        written = entry != NULL;
        if (entry) {
            wirePut32(entry + 4, atom);
            memcpy(entry + 8, names[atom], n);
        }
    }
    dispFreeAtomNames(names, count);
    return written;
}

// The screens, atoms and the MIT-SHM description a reader needs before the
// state; NULL or the failure text.
const char *writeScreens(Recording *recording)
{
    if (!writeClients(recording))
        return writeFailed();
    for (MetaScreen *screen = proxyState->metaScreens; screen; screen = screen->next) {
        int32_t number = screen->screenNumber;
        if (number >= 0 && number < 64 && recording->recordedScreens[number] &&
            !writeScreen(recording, screen))
            return writeFailed();
    }
    if (recordsState(recording) && !writeAtoms(recording))
        return writeFailed();
    if (const ExtensionRecord *shm = extFindByName("MIT-SHM", 7))
        if (!trellDescribeExtension(shm, recording, 1))
            return writeFailed();
    return NULL;
}

// ---- Asynchronous snapshots ----

// One asynchronous snapshot from its state copy until its pseudo client
// goes. Kept apart from its Recording, which may end and be freed first.
struct AsyncSnapshot {
    AsyncSnapshot *next;
    AsyncSnapshot *prev;  // the head's prev is the tail
    Recording *recording; // NULL once it ended: the copy writes into discard
    ProxyClient *pseudo;  // out of the client list; stopped by closeOrder
    DisplayLink *link;    // the pseudo client's; NULL once it closed
    StateCopy copy;
    RequestWriter discard;
    uint64_t syncDurationMs; // of the part inside trellSnapshot
    uint64_t savedDeltaDue;  // while the link's callbacks write
    Order *closeOrder;
    uint8_t inSnapshot; // trellSnapshot has not returned yet
    uint8_t finished;   // its end was written or given up
};

AsyncSnapshot *asyncSnapshots; // AsyncSnapshot::next

AsyncSnapshot *snapshotOfLink(const DisplayLink *link)
{
    for (AsyncSnapshot *s = asyncSnapshots; s; s = s->next)
        if (s->link == link && link)
            return s;
    return NULL;
}

AsyncSnapshot *snapshotOfRecording(const Recording *recording)
{
    for (AsyncSnapshot *s = asyncSnapshots; s; s = s->next)
        if (s->recording == recording && !s->finished)
            return s;
    return NULL;
}

// What a copy writes once its Recording is gone: room for any request,
// thrown away.
uint8_t *discardRequest(void *, uint8_t, uint8_t, uint32_t length)
{
    static uint8_t *room;
    static uint32_t size;
    if (length > size) {
        auto *grown = static_cast<uint8_t *>(realloc(room, length));
        if (!grown)
            return NULL;
        room = grown;
        size = length;
    }
    return room;
}

// Bands the link dropped as it closed were freed by the copy: only the
// record is left.
void forget(AsyncSnapshot *s)
{
    linkUnlink(asyncSnapshots, s);
    free(s);
}

int closeAsyncClient(void *user)
{
    auto *s = static_cast<AsyncSnapshot *>(user);
    // Stopping closes the link, and with it the clones on the display; the
    // Order still set keeps trellSnapshotLinkClosed from freeing the record.
    if (s->pseudo)
        xproxyStopClient(s->pseudo, "async client", 0);
    loopCancel(s->closeOrder);
    forget(s);
    return 0;
}

// The pseudo client goes at the next pass: its link may be the one whose
// answer is being handled.
void closeLater(AsyncSnapshot *s)
{
    s->finished = 1;
    if (!s->closeOrder)
        s->closeOrder = loopAddEveryPass(closeAsyncClient, s);
    if (!s->closeOrder && !s->inSnapshot) // out of memory: stop it now
        closeAsyncClient(s);
}

// The copy writes nowhere from now on.
void detach(AsyncSnapshot *s)
{
    s->recording = NULL;
    s->copy.writer = &s->discard;
}

// A pseudo client out of the client list with its own link to the first
// real display, its setup answered; NULL with *message set.
ProxyClient *newPseudoClient(DisplayLink **link, const char **message)
{
    ProxyClient *pseudo = xproxyNewClient(NULL);
    if (!pseudo) {
        *message = writeFailed();
        return NULL;
    }
    linkUnlink(clientList, pseudo);
    clientCount--;
    *link = realDisplayList ? xproxyOpenLink(pseudo, realDisplayList) : NULL;
    *message = *link ? xproxyAwaitLinkSetup(*link) : "Can't connect";
    if (*message) {
        xproxyStopClient(pseudo, "async client", 0);
        return NULL;
    }
    return pseudo;
}

// ---- The state copy ----

// The whole server state through the Recording's writer. A synchronous copy
// has every answer in at its return; an asynchronous one goes on as its
// link answers (*async then holds it).
const char *copyState(Recording *recording, AsyncSnapshot **async)
{
    auto *copy = static_cast<StateCopy *>(memCalloc(1, sizeof(StateCopy)));
    if (!copy)
        return writeFailed();
    if (!(recording->startFlags & startAsyncSnapshots)) {
        copy->writer = &recording->writer;
        copy->copyProperties = recordsState(recording) ? 1 : 0;
        const char *message = resCopyState(copy);
        free(copy);
        return recording->ended ? writeFailed() : message;
    }
    free(copy);
    auto *s = static_cast<AsyncSnapshot *>(memCalloc(1, sizeof(AsyncSnapshot)));
    if (!s)
        return writeFailed();
    const char *message = NULL;
    DisplayLink *link = NULL;
    s->pseudo = newPseudoClient(&link, &message);
    if (!s->pseudo) {
        free(s);
        return message;
    }
    s->recording = recording;
    s->link = link;
    s->discard = RequestWriter{32, 0, discardRequest, NULL};
    s->copy.writer = &recording->writer;
    s->copy.asyncLink = link;
    s->copy.copyProperties = recordsState(recording) ? 1 : 0;
    s->savedDeltaDue = never;
    s->inSnapshot = 1;
    linkAppend(asyncSnapshots, s);
    *async = s;
    message = resCopyState(&s->copy);
    if (recording->ended)
        return writeFailed();
    return message;
}

bool writeSnapshotEnd(Recording *recording, uint64_t durationMs)
{
    recording->nextBlockKind = 2;
    if (!trellOpenBlock(recording, "H"))
        return false;
    uint8_t *entry = trellReserveMeta(recording, metaSnapshotEnd, 8);
    if (!entry)
        return false;
    wirePut32(entry + 4, (uint32_t)durationMs);
    if (!trellOpenBlock(recording, "R"))
        return false;
    recording->snapshotCount++;
    trellSnapshotsWritten++;
    return true;
}

const char *writeSnapshot(Recording *recording, uint32_t reason, uint32_t reference,
                          AsyncSnapshot **async)
{
    if (!trellOpenBlock(recording, "H") || !writeHeader(recording, reason, reference) ||
        !trellOpenBlock(recording, "R"))
        return writeFailed();
    logStep("%s snapshot %u.%u started ...",
            recording->startFlags & startAsyncSnapshots ? "Asynchronous" : "Synchronous",
            recording->number, recording->snapshotCount);
    if ((recording->startFlags & startTexts) && !writeTexts(recording))
        return writeFailed();
    if (recordsState(recording) &&
        !xprotoWriteSetFontPath(&recording->writer, (uint32_t)currentFontPath.count,
                                currentFontPath.strings))
        return writeFailed();
    if (recordsDrawing(recording)) {
        if (const char *message = writeScreens(recording))
            return message;
        if (recording->startFlags & startFullSnapshot) {
            if (const char *message = copyState(recording, async))
                return message;
        } else if (const char *message = xproxySyncAllClients()) {
            return message;
        }
    } else if (const char *message = xproxySyncAllClients()) {
        return message;
    }
    uint64_t duration = (uint64_t)loopNowMs() - recording->fileStartMs;
    logStep("Synchronous snapshot %u.%u finished (%s, %s) ...", recording->number,
            recording->snapshotCount, unitByteSize(recording->totalBytes + recording->openPayload),
            timeDurationMsText(duration));
    if (*async) {
        (*async)->syncDurationMs = duration;
        if ((*async)->link->orderedFirst)
            return NULL; // the end follows the link's last answer
        // Nothing to wait for: the copy is done already.
        if (!resFreeCopyGCs(&(*async)->copy))
            return writeFailed();
        closeLater(*async);
    }
    if (!writeSnapshotEnd(recording, duration))
        return writeFailed();
    return NULL;
}

// ---- The pointer and the keys ----

Recording *recordingNumbered(uint32_t number)
{
    for (Recording *recording = trellRecordings; recording; recording = recording->next)
        if (recording->number == number && !recording->ended)
            return recording;
    return NULL;
}

// The pointer and key state at the snapshot, asked on the client's first
// link; the answers name the Recording by its number, as it may end first.
void askInputState(Recording *recording, ProxyClient *client)
{
    bool pointer = recording->kinds[kindCursors] || recording->kinds[kindPointer] ||
                   recording->kinds[kindButtons] || recording->kinds[kindKeys];
    Head *head = proxyState->pointerHead;
    if (!pointer || !head || !client || client->linkCount == 0 || !client->links[0])
        return;
    DisplayLink *link = client->links[0];
    void *number = reinterpret_cast<void *>(uintptr_t(recording->number));
    if (!core11WriteQueryPointer(link, head->realRoot))
        return;
    xproxyQueueReplyCallback(link, trellPointerStateReply, number);
    if (recording->kinds[kindKeys] && xproxyNewRequest(link, 44 /* QueryKeymap */, 0, 4))
        xproxyQueueReplyCallback(link, trellKeymapReply, number);
}

} // namespace

// ---- Snapshot mode of an asynchronous link ----

void trellEnterSnapshotMode(DisplayLink *link)
{
    AsyncSnapshot *s = asyncSnapshots ? snapshotOfLink(link) : NULL;
    Recording *recording = s ? s->recording : NULL;
    if (!recording || recording->ended)
        return;
    if (recording->openBlock && recording->openBlock[30] != 1)
        trellCloseBlock(recording);
    recording->snapshotMode = 1;
    s->savedDeltaDue = recording->nextDeltaDue;
    recording->nextDeltaDue = never;
}

void trellLeaveSnapshotMode(DisplayLink *link)
{
    AsyncSnapshot *s = asyncSnapshots ? snapshotOfLink(link) : NULL;
    Recording *recording = s ? s->recording : NULL;
    if (!recording || recording->ended)
        return;
    if (recording->openBlock && recording->openBlock[30] != 0)
        trellCloseBlock(recording);
    recording->snapshotMode = 0;
    recording->nextDeltaDue = s->savedDeltaDue;
}

void trellFinishAsyncSnapshot(DisplayLink *link)
{
    AsyncSnapshot *s = asyncSnapshots ? snapshotOfLink(link) : NULL;
    // Inside trellSnapshot, which writes the end itself when nothing is
    // left to wait for; a finished one waits for its close.
    if (!s || s->inSnapshot || s->finished)
        return;
    s->finished = 1;
    Recording *recording = s->recording;
    bool entered = recording && !recording->snapshotMode;
    if (entered)
        trellEnterSnapshotMode(link);
    while (link->orderedFirst)
        if (const char *message = xproxySyncLink(link)) {
            logProblem(message, __FILE__, __LINE__);
            break;
        }
    if (s->copy.bandFailure)
        logProblem(s->copy.bandFailure, __FILE__, __LINE__);
    recording = s->recording; // the waits may have ended it
    if (!resFreeCopyGCs(&s->copy) && recording)
        logProblem(writeFailed(), __FILE__, __LINE__);
    if (recording && !recording->ended && !writeSnapshotEnd(recording, s->syncDurationMs))
        logProblem(writeFailed(), __FILE__, __LINE__);
    if (entered)
        trellLeaveSnapshotMode(link);
    closeLater(s);
    if (recording && !recording->ended)
        logStep("Asynchronous snapshot %u.%u finished after %s ...", recording->number,
                recording->snapshotCount,
                timeDurationMsText((uint64_t)loopNowMs() - recording->fileStartMs));
}

void trellSnapshotRecordingEnds(Recording *recording, int finish)
{
    AsyncSnapshot *s = snapshotOfRecording(recording);
    if (!s)
        return;
    if (finish && !recording->ended && s->link)
        trellFinishAsyncSnapshot(s->link);
    detach(s);
}

void trellSnapshotLinkClosed(DisplayLink *link)
{
    if (AsyncSnapshot *s = asyncSnapshots ? snapshotOfLink(link) : NULL) {
        s->link = NULL;
        s->pseudo = NULL; // the link's end stops its owner
        detach(s);
        if (!s->closeOrder && !s->inSnapshot)
            forget(s);
    }
}

// ---- Answers of the pointer and key queries ----

int trellPointerStateReply(DisplayLink *link, uint8_t *reply, void *user)
{
    Recording *recording = recordingNumbered(uint32_t(uintptr_t(user)));
    if (reply[0] != 1 || !recording)
        return 1; // an error, or the Recording is gone
    uint32_t mask = wireGet16(reply + 24);
    proxyState->modifierState = mask & 0x60FF;
    proxyState->pointerButtons = mask & 0x1F00;
    Head *head = NULL;
    int32_t x = 0, y = 0;
    int clamped = 0;
    if (!mainLocatePointer(link->realDisplay, wireGet32(reply + 8),
                           static_cast<int16_t>(wireGet16(reply + 16)),
                           static_cast<int16_t>(wireGet16(reply + 18)), &head, &x, &y, &clamped)) {
        logProblem("UNE", __FILE__, __LINE__);
        return 1;
    }
    // Against the buttons the Recording already knows of: the pointer poll
    // a Recording starts with may have written them first.
    if (recording->kinds[kindButtons])
        trellWriteButtonChanges(recording, xrcCorePointer, mask & 0x1F00, 0);
    if (recording->kinds[kindPointer] || recording->kinds[kindCursors])
        trellRecordPointerScreen(xrcCorePointer, head, recording);
    if (recording->kinds[kindCursors]) {
        ProxyCursor *cursor = winCursorAt(x, y);
        if (cursor)
            trellRecordCursor(xrcCorePointer, cursor->images,
                              cursor->frameCount ? cursor->frameCount : 1, recording);
        else
            trellRecordCursor(xrcCorePointer, mainDefaultCursor(), 1, recording);
    }
    trellRecordPointerPosition(xrcCorePointer, x, y, 0, recording);
    return 1;
}

int trellKeymapReply(DisplayLink *link, uint8_t *reply, void *user)
{
    Recording *recording = recordingNumbered(uint32_t(uintptr_t(user)));
    Display *display = link->realDisplay ? link->realDisplay->display : NULL;
    if (reply[0] != 1 || !recording || !recording->kinds[kindKeys] || !display)
        return 1;
    TrellDescribed *described = trellDescribedOf(recording);
    if (!described)
        return 1;
    uint8_t keys[32];
    memcpy(keys, reply + 8, sizeof keys);
    auto press = [&](uint32_t keycode, KeySym keysym) {
        if (!trellWriteKey(recording, xrcCoreKeyboard, (uint32_t)keysym, 1, 0))
            return false;
        described->heldKeys[keycode >> 3] |= uint8_t(1u << (keycode & 7));
        return true;
    };
    // The modifiers first, each by the key bound to it.
    for (int modifier = 0; modifier < 8; modifier++) {
        if (!(proxyState->modifierState & (1u << modifier)))
            continue;
        unsigned keycode = xrcModifierKeycode(display, xrcCoreKeyboard, modifier, NULL);
        if (keycode == 0 || keycode > 255)
            continue;
        if (!press(keycode, xrcKeycodeToKeysym(display, xrcCoreKeyboard, keycode)))
            return 1;
        keys[keycode >> 3] &= uint8_t(~(1u << (keycode & 7)));
    }
    uint32_t last = proxyState->maxKeycode < 256 ? proxyState->maxKeycode : 255;
    for (uint32_t keycode = proxyState->minKeycode; keycode <= last; keycode++)
        if ((keys[keycode >> 3] & (1u << (keycode & 7))) &&
            !press(keycode, xrcLookupKeysym(display, xrcCoreKeyboard, keycode,
                                            proxyState->modifierState, 1)))
            return 1;
    return 1;
}

// ---- Snapshots ----

const char *trellSnapshot(Recording *recording, uint32_t reason, uint32_t reference,
                          uint32_t deltaInterval)
{
    if (recording->startFlags & startSnapshots)
        if (AsyncSnapshot *running = snapshotOfRecording(recording))
            if (running->link)
                trellFinishAsyncSnapshot(running->link);
    recording->snapshotMode = 1;
    recording->nextDeltaDue = never;
    // Without a snapshot the answers are written when they come, after the
    // request: no round trip holds the start up for them.
    askInputState(recording, currentClient);
    AsyncSnapshot *async = NULL;
    const char *message = NULL;
    if (recording->startFlags & startSnapshots)
        message = writeSnapshot(recording, reason, reference, &async);
    if (async) {
        // closeLater frees no record in a snapshot, and copyState marked this one so until this
        // line.
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
        async->inSnapshot = 0;
        if (message || recording->ended) {
            // Its answers still come: they are written nowhere.
            detach(async);
            if (!async->link)
                forget(async);
            else if (!async->link->orderedFirst)
                closeLater(async);
        }
    }
    if (message)
        return message;
    recording->deltaInterval = deltaInterval;
    recording->nextDeltaDue = deltaInterval ? (uint64_t)loopNowMs() + deltaInterval : never;
    recording->snapshotMode = 0;
    // A block keeps one snapshot mark: what follows the snapshot goes into
    // a block of its own.
    if (recording->openBlock && recording->openBlock[30])
        trellCloseBlock(recording);
    return trellRecordClientStreams(recording, recording->client);
}

int trellWriterRecordsRequests(const RequestWriter *writer)
{
    if (!writer || writer->reserve != trellReserveEntry)
        return 0;
    const Recording *recording = static_cast<const Recording *>(writer->user);
    return !recording->ended && recording->kinds[kindStateMembers] != 0;
}
