// Xext/trell/snapshot.cpp - the part of a snapshot that needs no state of
// the real display: with start flag 0x40 the "H" block with the snapshot
// header, the identification texts, the clients, and the snapshot end; the
// time-delta interval in every case. The screens, their visuals, the atoms
// and the state copy are not written yet, and nothing is asked of the
// display (pointer, keymap, synchronisation).
#include "Xext/trell/requests.h"

#include <X11/Xlib.h>

#include <cstring>

#include "Proxy/clientconnection.h"
#include "Proxy/extregistry.h"
#include "Proxy/realdisplay.h"
#include "Proxy/wire.h"
#include "Proxy/xcore.h"
#include "Xext/trell.h"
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
    if (recordsDrawing(recording) && !writeClients(recording))
        return writeFailed();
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
    return NULL;
}
