// Xext/multimedia.cpp - the extension "QUORVANTIC MULTIMEDIA": the streams
// clients open by name, the data they write into them, their failures sent
// back as MultimediaStreamError events.
#include "Xext/multimedia.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/config/plurivoxparser.h"
#include "Proxy/road/sequence.h"
#include "Proxy/road/wire.h"
#include "Proxy/road/xmain.h"
#include "Proxy/road/xproto.h"
#include "Xext/extblock.h"
#include "Xext/trell/mmstreams.h"
#include "Xext/trell/recording.h"
#include "encoding/multimedia.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"
#include "runtime/threadlib.h"

#include <X11/X.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

ClientStream *mmxStreams;

namespace {

// The header every request of the extension has before its data.
constexpr uint32_t headerBytes = 8;

void mmxGetVersion(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
}

const ExtRequestRow mmxRequests[] = {
    {.minor = 0,
     .name = "MultimediaGetVersion",
     .layout = "bbs",
     .length = atLeast(4),
     .tap = extTapQuery,
     .handler = mmxGetVersion},
    {.minor = 1,
     .name = "MultimediaOpenStream",
     .layout = "bbsbbs",
     .length = atLeast(headerBytes),
     .tap = extTapState,
     .handler = XMultimediaOpenStream},
    {.minor = 2,
     .name = "MultimediaWriteStream",
     .layout = "bbs",
     .length = atLeast(headerBytes),
     .tap = extTapState,
     .handler = mmxWriteStream},
    {.minor = 3,
     .name = "MultimediaCloseStream",
     .layout = "bbs",
     .length = exact(headerBytes),
     .tap = extTapState,
     .handler = mmxCloseStream},
};

const ExtEventRow mmxEvents[] = {
    {.name = "MultimediaStreamError", .layout = "bbs", .code = 0},
};

const ExtensionBlock mmxBlock = {
    "QUORVANTIC MULTIMEDIA",
    mmxRequests,
    std::size(mmxRequests),
    mmxEvents,
    std::size(mmxEvents),
    NULL,
    0,
    mmxClose,
    &ExtensionSlots::mmxRecord,
};

// The thread pool of threaded sinks and the profiles, as the recorder starts
// them; whichever extension comes first starts them, the other finds them.
const char *startLibrary()
{
    if (thrPool == NULL && proxyConfig.numberOfThreads > 0)
        if (const char *message = thrPoolSetThreads((uint32_t)proxyConfig.numberOfThreads))
            return message;
    return mmLoadProfiles();
}

ClientStream *findStream(const ProxyClient *client, uint8_t number)
{
    for (ClientStream *entry = mmxStreams; entry != NULL; entry = entry->next)
        if (entry->client == client && entry->number == number)
            return entry;
    return NULL;
}

void linkStream(ClientStream *entry)
{
    ClientStream **end = &mmxStreams;
    ClientStream *last = NULL;
    while (*end != NULL) {
        last = *end;
        end = &last->next;
    }
    entry->prev = last;
    *end = entry;
}

void unlinkStream(ClientStream *entry)
{
    if (entry->prev != NULL)
        entry->prev->next = entry->next;
    else
        mmxStreams = entry->next;
    if (entry->next != NULL)
        entry->next->prev = entry->prev;
}

// Encoder processes draw on the real display, not on the proxy: the last
// real display's name goes to the children started from now on.
void noteChildDisplay()
{
    if (realDisplayList == NULL)
        return;
    const RealDisplay *last = realDisplayList->prev ? realDisplayList->prev : realDisplayList;
    snprintf(mmChildDisplay, sizeof mmChildDisplay, "%s", last->name);
}

// Streams stop in the background (encoding/multimedia.h); the main thread
// finishes their stop once that ended, looked for every closeCheckMs until
// none is left.
constexpr uint64_t closeCheckMs = 200;
Order *closeCheck;

int finishCloses(void *)
{
    closeCheck = NULL;
    if (!mmCloseWait(0))
        closeCheck = loopAddTimer(closeCheckMs, finishCloses, NULL);
    return 0;
}

void watchCloses()
{
    if (closeCheck == NULL && !mmCloseWait(0))
        closeCheck = loopAddTimer(closeCheckMs, finishCloses, NULL);
}

// A client whose write filled its stream's sink is not read until the sink
// has taken its data (or the stream failed or went): it would otherwise
// hold the main thread, and every other client, in the write of its next
// chunk. Its sinks are looked at every fullCheckMs while any is full; a
// buffered sink's OutBuffer is flushed then, as no write of its client
// comes to do it.
constexpr uint64_t fullCheckMs = 10;
Order *fullCheck;
uint32_t fullStreams;

// A client that is stopping is not read again: reading it is the stop's
// business (update false).
void releaseWriter(ClientStream *entry, bool update)
{
    entry->full = false;
    fullStreams--;
    ProxyClient *client = entry->client;
    if (--client->fullSinks == 0 && update && client->transport)
        xmainUpdateFlowControl(client);
}

// Without the timer (out of memory) nothing would release them: the
// writers go on, and their next write waits as it did before there was
// this hold.
int checkFullSinks(void *)
{
    fullCheck = NULL;
    mmFlushBuffered();
    for (ClientStream *entry = mmxStreams; entry != NULL; entry = entry->next)
        if (entry->full && !mmSinkFull(entry->stream))
            releaseWriter(entry, true);
    if (fullStreams > 0 && (fullCheck = loopAddTimer(fullCheckMs, checkFullSinks, NULL)) == NULL)
        for (ClientStream *entry = mmxStreams; entry != NULL; entry = entry->next)
            if (entry->full)
                releaseWriter(entry, true);
    return 0;
}

// Its requests after the one being handled wait in its input.
void holdWriter(ClientStream *entry)
{
    if (entry->full)
        return;
    if (fullCheck == NULL && (fullCheck = loopAddTimer(fullCheckMs, checkFullSinks, NULL)) == NULL)
        return;
    ProxyClient *client = entry->client;
    entry->full = true;
    fullStreams++;
    client->fullSinks++;
    xprotoFailParse(&client->parser, NULL);
    xmainUpdateFlowControl(client);
}

// The failure goes to the client and the stream is closed.
void fail(ClientStream *entry, const char *message)
{
    ProxyClient *client = entry->client;
    uint8_t number = entry->number;
    // The message may live in the stream that is about to go.
    message = msgFormat("%s", message);
    mmxDestroyStream(entry);
    mmxSendError(message, number, client);
}

} // namespace

// ---- Init ----

const char *mmxInit(ExtensionRecord *slot)
{
    if (const char *message = startLibrary())
        return message;
    return extBlockInstall(slot, &mmxBlock);
}

void mmxClose()
{
    proxyState->extensions.mmxRecord = NULL;
}

// ---- Streams ----

void mmxSendError(const char *message, uint8_t number, ProxyClient *client)
{
    logEmit(logXerrorChannel, __FILE__, __LINE__,
            logFormat("MULTIMEDIA error: %s (stream #%u, by %s)", message, (unsigned)number,
                      scrClientName(client)));
    const ExtensionRecord *record = proxyState->extensions.mmxRecord;
    uint8_t code = record ? record->firstEvent : 0;
    size_t left = strlen(message);
    do {
        uint32_t piece = left < mmxErrorPiece ? (uint32_t)left : mmxErrorPiece;
        uint8_t event[32] = {};
        event[0] = code;
        event[1] = left <= mmxErrorPiece ? 1 : 0;
        wirePut16(event + 2, client->requestCount & 0xFFFF);
        event[4] = number;
        memcpy(event + 5, message, piece);
        seqSendOwnEvent(event, "bbs", client);
        message += piece;
        left -= piece;
    } while (left > 0);
}

const char *mmxDestroyStream(ClientStream *entry)
{
    const char *result = trellStreamUnrecorded(entry, NULL, 1);
    if (entry->full)
        releaseWriter(entry, true);
    if (entry->stream != NULL) {
        if (entry->options == mmxOptionWrites)
            if (const char *failure = mmStopStream(entry->stream))
                result = msgFormat("%s", failure);
        mmDestroyStream(entry->stream);
        watchCloses();
    }
    unlinkStream(entry);
    free(entry);
    return result;
}

void mmxClientStopped(ProxyClient *client)
{
    ClientStream *entry = mmxStreams;
    while (entry != NULL) {
        ClientStream *next = entry->next;
        if (entry->client == client) {
            if (entry->full)
                releaseWriter(entry, false);
            mmxDestroyStream(entry);
        }
        entry = next;
    }
}

// ---- Requests ----

void XMultimediaOpenStream(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    ProxyClient *client = currentClient;
    uint8_t number = request[4];
    uint16_t options = (uint16_t)wireGet16(request + 6);
    const char *text = (const char *)request + headerBytes;
    if (memchr(text, '\0', length - headerBytes) == NULL) {
        mmxSendError("Invalid name in XMultimediaOpenStream", number, client);
        return;
    }
    auto *entry = (ClientStream *)calloc(1, sizeof(ClientStream));
    if (entry == NULL) {
        mmxSendError(msgOutOfMemory(__FILE__, __LINE__), number, client);
        return;
    }
    entry->client = client;
    entry->number = number;
    entry->options = options;
    linkStream(entry);
    noteChildDisplay();
    unsigned streamOptions = options;
    if (options & mmxOptionWrites)
        streamOptions |= mmOptionThreaded;
    const char *message = NULL;
    entry->stream = mmOpenClientStream(text, NULL, streamOptions, &message);
    if (entry->stream == NULL) {
        fail(entry, message);
        return;
    }
    // A source alone is read by its client's Recording, now or once one
    // starts.
    const char *failure = NULL;
    if (options != mmxOptionReads)
        failure = mmStartStream(entry->stream);
    else if (Recording *recording = client->runningRecording; recording && !recording->ended)
        failure = trellStreamRecorded(entry, recording);
    if (failure != NULL)
        fail(entry, failure);
}

void mmxWriteStream(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t pad = request[5];
    if (pad > 3) {
        xprotoSendError(BadValue, pad, request, length, NULL);
        return;
    }
    if (length - headerBytes < pad) {
        xprotoSendError(BadLength, length, request, length, NULL);
        return;
    }
    ClientStream *entry = findStream(currentClient, request[4]);
    if (entry == NULL)
        return;
    if (!(entry->options & mmxOptionWrites)) {
        mmxSendError(msgFormat("Stream #%u was not opened for writing", (unsigned)entry->number),
                     entry->number, entry->client);
        return;
    }
    MediaChunk *chunk =
        mmChunkNew(entry->stream, request + headerBytes, length - headerBytes - pad);
    if (chunk == NULL) {
        fail(entry, msgOutOfMemory(__FILE__, __LINE__));
        return;
    }
    mmWriteData(chunk, 1);
    mmChunkRelease(chunk);
    if (const char *failure = mmStreamError(entry->stream))
        fail(entry, failure);
    else if (mmSinkFull(entry->stream))
        holdWriter(entry);
}

void mmxCloseStream(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    ProxyClient *client = currentClient;
    uint8_t number = request[4];
    ClientStream *entry = mmxStreams;
    while (entry != NULL) {
        ClientStream *next = entry->next;
        if (entry->client == client && (number == 0 || entry->number == number))
            if (const char *failure = mmxDestroyStream(entry))
                mmxSendError(failure, number, client);
        entry = next;
    }
}
