// Xext/trell/mmstreams.cpp - multimedia streams recorded by a Recording: the
// three stream entries, attaching and detaching a client's source stream,
// and the read watcher that moves its data into the record stream.
#include "Xext/trell/mmstreams.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Proxy/road/wire.h"
#include "Xext/multimedia.h"
#include "Xext/trell/trell.h"
#include "Xext/trell/recording.h"
#include "Xext/trell/stream.h"
#include "encoding/multimedia.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/orders.h"

namespace {

// A source whose writer has gone but which has not failed yet (its command
// closed its output and has not been reaped) would wake the loop in every
// pass: it is read again after this pause instead.
constexpr uint64_t hungUpRetryMs = 10;

bool onlyHungUp(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
}

int retryRead(void *user);

// The stream's descriptor gets a read watcher unless the loop watches it
// already (another attachment of a shared descriptor reads it). 0 when the
// watcher could not be added.
int watch(ClientStream *stream)
{
    int fd = mmStreamFd(stream->stream);
    if (stream->readWatcher || loopHasReadWatcher(fd))
        return 1;
    stream->readWatcher = loopAddReadWatcher(fd, trellStreamData, stream);
    return stream->readWatcher != NULL;
}

int retryRead(void *user)
{
    auto *stream = static_cast<ClientStream *>(user);
    // A timer runs once: the Order goes with this call.
    stream->readWatcher = NULL;
    if (stream->recording == NULL)
        return 0;
    if (!watch(stream)) {
        logOutOfMemory(__FILE__, __LINE__);
        return 0;
    }
    return trellStreamData(stream);
}

// Attachments whose descriptor nobody watches any more (the one that did
// went) take over the reading.
void rewatchOthers()
{
    for (ClientStream *other = mmxStreams; other != NULL; other = other->next)
        if (other->recording != NULL && other->readWatcher == NULL && !watch(other))
            logOutOfMemory(__FILE__, __LINE__);
}

// The data into the Recording of every attachment of the stream, each with
// its own number.
void writeData(MultimediaStream *stream, const uint8_t *data, size_t length)
{
    for (ClientStream *each = mmxStreams; each != NULL; each = each->next) {
        Recording *recording = each->recording;
        if (each->stream != stream || recording == NULL || recording->ended)
            continue;
        if (!trellWriteStreamData(recording, each->number, data, length))
            logOutOfMemory(__FILE__, __LINE__);
    }
}

} // namespace

// ---- Entries ----

int trellWriteStreamRecorded(Recording *recording, uint16_t number, const char *name,
                             const char *settings)
{
    uint32_t n = (uint32_t)strlen(name), m = (uint32_t)strlen(settings);
    uint8_t *entry = trellReserveMeta(recording, metaStreamRecorded, 8 + wirePad4(n + 1 + m + 1));
    if (entry == NULL)
        return 0;
    wirePut16(entry + 4, number);
    memcpy(entry + 8, name, n);
    memcpy(entry + 8 + n + 1, settings, m);
    return 1;
}

int trellWriteStreamData(Recording *recording, uint16_t number, const uint8_t *data, size_t length)
{
    uint32_t n = (uint32_t)length;
    uint32_t padded = wirePad4(n);
    // trellReserveEntry, not trellReserveMeta: the data is copied in whole,
    // only the padding needs zeros.
    uint8_t *entry = trellReserveEntry(recording, trellMajorOpcode, metaStreamData, 8 + padded);
    if (entry == NULL)
        return 0;
    wirePut16(entry + 4, number);
    entry[6] = (uint8_t)(8 + padded - n);
    entry[7] = 0;
    if (n > 0)
        memcpy(entry + 8, data, n);
    memset(entry + 8 + n, 0, padded - n);
    return 1;
}

int trellWriteStreamUnrecorded(Recording *recording, uint16_t number, const char *reason)
{
    uint32_t n = (uint32_t)strlen(reason);
    uint8_t *entry = trellReserveMeta(recording, metaStreamUnrecorded, 8 + wirePad4(n + 1));
    if (entry == NULL)
        return 0;
    wirePut16(entry + 4, number);
    memcpy(entry + 8, reason, n);
    return 1;
}

// ---- Attaching and detaching ----

const char *trellStreamRecorded(ClientStream *stream, Recording *recording)
{
    if (!recording->kinds[kindStreams] || recording->ended)
        return NULL;
    char *settings = mmStreamSettingsText(stream->stream);
    if (settings == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    int written =
        trellWriteStreamRecorded(recording, stream->number, mmStreamName(stream->stream), settings);
    free(settings);
    if (!written)
        return msgOutOfMemory(__FILE__, __LINE__);
    const char *failure = mmStartStream(stream->stream);
    if (failure == NULL && !watch(stream)) {
        mmStopStream(stream->stream);
        failure = msgOutOfMemory(__FILE__, __LINE__);
    }
    if (failure != NULL) {
        // The reader learns that the stream it was told of never ran.
        failure = msgCopy(failure);
        if (!recording->ended)
            trellWriteStreamUnrecorded(recording, stream->number, failure);
        return failure;
    }
    stream->recording = recording;
    logStep("Stream %u recorded: %s ...", (unsigned)stream->number, mmStreamName(stream->stream));
    return NULL;
}

const char *trellStreamUnrecorded(ClientStream *stream, const char *reason, int entry)
{
    Recording *recording = stream->recording;
    if (recording == NULL)
        return NULL;
    logStep("Stream %u unrecorded: %s ...", (unsigned)stream->number, reason ? reason : "finished");
    if (entry && !recording->ended &&
        !trellWriteStreamUnrecorded(recording, stream->number, reason ? reason : ""))
        logOutOfMemory(__FILE__, __LINE__);
    const char *result = mmStopStream(stream->stream);
    if (result != NULL)
        result = msgCopy(result);
    loopCancel(stream->readWatcher);
    stream->readWatcher = NULL;
    stream->recording = NULL;
    rewatchOthers();
    return result;
}

int trellStreamData(void *user)
{
    auto *stream = static_cast<ClientStream *>(user);
    Recording *recording = stream->recording;
    if (recording == NULL)
        return 0;
    const unsigned char *data = NULL;
    long length = 0;
    const char *failure = mmReadData(stream->stream, &data, &length);
    if (length > 0)
        writeData(stream->stream, data, (size_t)length);
    if (failure == NULL && length >= 0) {
        if (length == 0 && onlyHungUp(mmStreamFd(stream->stream))) {
            loopCancel(stream->readWatcher);
            stream->readWatcher = loopAddTimer(hungUpRetryMs, retryRead, stream);
        }
        return 0;
    }
    // The text lives in the stream, which the detach or the end stops.
    char reason[1024];
    snprintf(reason, sizeof reason, "%s", failure ? failure : "Can't read");
    if (mmStreamSettingIs(stream->stream, "QVTreadMayClose", "1")) {
        if (const char *message = trellStreamUnrecorded(stream, NULL, 1))
            logProblem(message, __FILE__, __LINE__);
    } else if (!recording->ended) {
        trellEndRecording(recording, reason, stopOrderly);
    }
    return 0;
}

// ---- What a Recording's life does with them ----

const char *trellRecordClientStreams(Recording *recording, ProxyClient *client)
{
    if (!recording->kinds[kindStreams])
        return NULL;
    for (ClientStream *stream = mmxStreams; stream != NULL && !recording->ended;
         stream = stream->next)
        if (stream->client == client && stream->options == mmxOptionReads &&
            stream->stream != NULL && stream->recording == NULL)
            if (const char *failure = trellStreamRecorded(stream, recording))
                return failure;
    return NULL;
}

void trellUnrecordStreams(Recording *recording, const char *reason, int entry)
{
    for (ClientStream *stream = mmxStreams; stream != NULL; stream = stream->next)
        if (stream->recording == recording)
            if (const char *message = trellStreamUnrecorded(stream, reason, entry))
                logProblem(message, __FILE__, __LINE__);
}

void trellDestroyRecordingStreams(Recording *recording)
{
    for (ClientStream *stream = mmxStreams, *next; stream != NULL; stream = next) {
        next = stream->next;
        if (stream->recording == recording)
            if (const char *message = mmxDestroyStream(stream))
                logProblem(message, __FILE__, __LINE__);
    }
}

uint8_t trellStreamCount(const Recording *recording)
{
    if (!recording->kinds[kindStreams])
        return 0;
    uint32_t count = 0;
    for (const ClientStream *stream = mmxStreams; stream != NULL; stream = stream->next)
        count++;
    return count > 255 ? 255 : (uint8_t)count;
}
