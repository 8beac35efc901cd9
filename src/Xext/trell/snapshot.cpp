// Xext/trell/snapshot.cpp - snapshots: what a reader needs to replay a
// Recording from that point on. With start flag 0x40 the "H" block with the
// snapshot header, the identification texts, the font path, the clients,
// the recorded screens with their root visuals and geometry, the atom names
// and the MIT-SHM description, then with start flag 0x20 the whole server
// state re-created as requests by the state copy through the Recording's
// writer, and the snapshot end; the time-delta interval in every case. The
// asynchronous form (0x40000000), the pointer and keymap queries are not
// written yet: every snapshot is taken synchronously.
#include "Xext/trell/requests.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/extregistry.h"
#include "Proxy/realdisplay.h"
#include "Proxy/resource.h"
#include "Proxy/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/xdisplay.h"
#include "Proxy/xproto.h"
#include "Proxy/xproxy.h"
#include "Proxy/xscreen.h"
#include "Proxy/xvisual.h"
#include "Xext/trell.h"
#include "Xext/trell/describe.h"
#include "Xext/trell/mmstreams.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/timeval.h"
#include "runtime/units.h"

namespace {

const uint64_t never = ~(uint64_t)0;

// Every failure to write ends the Recording (marked, freed later): the
// snapshot stops there.
const char *writeFailed()
{
    return msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__);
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

// The whole server state through the Recording's writer; the clients are
// synchronised on the way, so every answer the copy needs is in.
const char *copyState(Recording *recording)
{
    auto *copy = static_cast<StateCopy *>(memCalloc(1, sizeof(StateCopy)));
    if (!copy)
        return writeFailed();
    copy->writer = &recording->writer;
    copy->copyProperties = recordsState(recording) ? 1 : 0;
    const char *message = resCopyState(copy);
    free(copy);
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

const char *writeSnapshot(Recording *recording, uint32_t reason, uint32_t reference)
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
            if (const char *message = copyState(recording))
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
    if (!writeSnapshotEnd(recording, duration))
        return writeFailed();
    return NULL;
}

} // namespace

const char *trellSnapshot(Recording *recording, uint32_t reason, uint32_t reference,
                          uint32_t deltaInterval)
{
    recording->snapshotMode = 1;
    recording->nextDeltaDue = never;
    // Without start flag 0x40 the synchronisation is there for the answers
    // of the pointer and keymap queries, which are not asked yet.
    if (recording->startFlags & startSnapshots)
        if (const char *message = writeSnapshot(recording, reason, reference))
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
