// encoding/multimedia/datapath.cpp - moving data through started streams:
// stream errors, MediaChunks, the three ways a sink writes (on the stream's
// pool task, through its OutBuffer, or at once), reads of a source, and the
// queries of a stream.
#include "encoding/multimedia/internal.h"

#include "encoding/conversion.h"
#include "runtime/fd.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/process.h"
#include "runtime/system.h"
#include "runtime/threadlib.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

uint32_t mmCloseStall = 30000;

// ---- Stream errors ----

namespace {
// Stream errors are few and short: one lock for all streams.
std::mutex errorLock;
} // namespace

void mmSetError(MultimediaStream *stream, const char *text)
{
    if (stream->inEncoderChild) {
        fprintf(stderr, "%s\n", text);
        _exit(1);
    }
    std::lock_guard<std::mutex> hold(errorLock);
    if (stream->error)
        return;
    strCopyBounded(stream->errorText, text, sizeof stream->errorText);
    stream->error = true;
}

bool mmHasError(MultimediaStream *stream)
{
    std::lock_guard<std::mutex> hold(errorLock);
    return stream->error;
}

const char *mmStreamError(MultimediaStream *stream)
{
    mmPollProcesses();
    std::lock_guard<std::mutex> hold(errorLock);
    if (!stream->error)
        return NULL;
    if (!stream->errorLogged) {
        stream->errorLogged = true;
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("MULTIMEDIA: %s", stream->errorText));
    }
    return stream->errorText;
}

// ---- MediaChunks ----

namespace {

void chunkOutOfMemory(MultimediaStream *stream, int line)
{
    mmSetError(stream, msgOutOfMemory(__FILE__, line));
}

MediaChunk *chunkInline(MultimediaStream *stream, size_t length, int line)
{
    MediaChunk *chunk = static_cast<MediaChunk *>(memAlloc(sizeof(MediaChunk) + length));
    if (chunk == NULL) {
        chunkOutOfMemory(stream, line);
        return NULL;
    }
    *chunk =
        MediaChunk{reinterpret_cast<unsigned char *>(chunk + 1), length, 1, 0, stream, NULL, 0};
    return chunk;
}

} // namespace

MediaChunk *mmChunkNew(MultimediaStream *stream, const void *bytes, size_t length)
{
    MediaChunk *chunk = chunkInline(stream, length, __LINE__);
    if (chunk != NULL && bytes != NULL)
        memcpy(chunk->data, bytes, length);
    return chunk;
}

MediaChunk *mmChunkLike(const MediaChunk *like, size_t length)
{
    MediaChunk *chunk = chunkInline(like->stream, length, __LINE__);
    if (chunk != NULL) {
        chunk->repeatCount = like->repeatCount;
        chunk->ordinal = like->ordinal;
    }
    return chunk;
}

MediaChunk *mmChunkWrap(MultimediaStream *stream, void *data, size_t length,
                        MediaFreeFunction *freeData)
{
    MediaChunk *chunk = static_cast<MediaChunk *>(memAlloc(sizeof(MediaChunk)));
    if (chunk == NULL) {
        chunkOutOfMemory(stream, __LINE__);
        return NULL;
    }
    *chunk = MediaChunk{static_cast<unsigned char *>(data), length, 1, 0, stream, freeData, 0};
    return chunk;
}

void mmChunkRetain(MediaChunk *chunk)
{
    memAddLocked16(&chunk->references, 1);
}

void mmChunkRelease(MediaChunk *chunk)
{
    if (chunk == NULL || memAddLocked16(&chunk->references, -1) != 0)
        return;
    if (chunk->freeData != NULL)
        chunk->freeData(chunk->data);
    free(chunk);
}

// ---- Writing ----

namespace {

// Past this many queued jobs a threaded sink counts as full too: an image
// chunk's length is its record's, not its pixels'.
constexpr uint32_t writeQueueJobs = 256;
// Buffered sinks: past this a flush pass waits and repeats.
constexpr size_t bufferedBacklog = 0x12C00000;
constexpr useconds_t flushPause = 5000;

// One chunk on its way through a threaded sink: converted on a worker,
// posted as the job's result, written in submission order.
struct WriteJob {
    MediaChunk *in;
    MediaChunk *out;
    MultimediaStream *stream;
    size_t counted; // its share of the stream's queuedBytes
};

size_t queuedBytes(MultimediaStream *stream)
{
    return std::atomic_ref<size_t>(stream->queuedBytes).load();
}

unsigned timesOf(const MediaChunk *chunk)
{
    return chunk->repeatCount > 0 ? chunk->repeatCount : 1;
}

// Writes all bytes to the non-blocking sink descriptor, waiting while it is
// full: up to fdWriteWaitMs without progress, or, once the stream is
// stopping, mmCloseStall from the later of the last progress and the moment
// the write noticed the stop (within a slice of its wait): an encoder that
// was slow to start keeps its whole grace. Any thread.
const char *writeAll(MultimediaStream *stream, int fd, const unsigned char *data, size_t length)
{
    using Clock = std::chrono::steady_clock;
    constexpr int sliceMs = 100;
    Clock::time_point progress = Clock::now();
    bool stopping = mmClosing(stream);
    for (size_t written = 0; written < length;) {
        ssize_t n = write(fd, data + written, length - written);
        if (n > 0) {
            written += size_t(n);
            progress = Clock::now();
            continue;
        }
        int error = n < 0 ? errno : EAGAIN;
        if (error == EAGAIN || error == EINTR) {
            if (!stopping && mmClosing(stream)) {
                stopping = true;
                progress = Clock::now();
            }
            uint32_t limit = stopping ? mmCloseStall : uint32_t(fdWriteWaitMs);
            if (Clock::now() - progress < std::chrono::milliseconds(limit)) {
                pollfd entry = {fd, POLLOUT, 0};
                poll(&entry, 1, sliceMs);
                continue;
            }
            error = ETIMEDOUT;
        }
        errno = error;
        return msgFormat("Can't write %zu bytes to fd %d: %s", length - written, fd,
                         msgErrno(error));
    }
    return NULL;
}

// Writes the chunk to the sink descriptor repeat-count times and releases
// it; the first failure becomes the stream's error. Any thread.
void writeChunk(MediaChunk *chunk)
{
    MultimediaStream *stream = chunk->stream;
    for (unsigned i = 0; i < timesOf(chunk) && !mmHasError(stream); i++) {
        const char *failure = writeAll(stream, stream->sinkBuffer.fd, chunk->data, chunk->length);
        if (failure == NULL)
            continue;
        if (errno == EPIPE)
            failure = msgFormat("Broken pipe in %s stream", stream->description);
        mmSetError(stream, failure);
        break;
    }
    mmChunkRelease(chunk);
}

void finishJob(WriteJob *job)
{
    if (job->out != NULL)
        writeChunk(job->out);
    std::atomic_ref<size_t>(job->stream->queuedBytes).fetch_sub(job->counted);
    free(job);
}

void writeReady(PoolJob *job, MultimediaStream *stream)
{
    for (;;) {
        const char *failure = NULL;
        PoolResults *ready = thrJobTryResults(job, &failure);
        if (ready == NULL) {
            if (failure != NULL)
                mmSetError(stream, failure);
            return;
        }
        for (uint32_t i = 0; i < ready->count; i++)
            finishJob(static_cast<WriteJob *>(ready->results[i]));
        thrResultsFree(ready);
    }
}

// A job of the stream's write task, on a worker.
void mmWriteTask(void *userData, PoolJob *job)
{
    WriteJob *write = static_cast<WriteJob *>(userData);
    MultimediaStream *stream = write->stream;
    write->out = stream->sinkConversion->convert(stream->sinkConversionState, write->in);
    int state = 0;
    if (const char *failure = thrJobPostResult(job, write, &state)) {
        mmSetError(stream, failure);
        mmChunkRelease(write->out);
        write->out = NULL;
        finishJob(write);
        return;
    }
    if (state > 0)
        writeReady(job, stream);
}

bool queueFull(MultimediaStream *stream)
{
    return queuedBytes(stream) >= mmWriteQueueLimit ||
           thrTaskPending(stream->writeTask) + thrTaskReadyCount(stream->writeTask) >=
               writeQueueJobs;
}

void submitThreaded(MultimediaStream *stream, MediaChunk *chunk)
{
    while (queueFull(stream) && !mmHasError(stream)) {
        thrTaskWaitReady(stream->writeTask);
        usleep(1000);
        mmPollProcesses();
    }
    WriteJob *job = static_cast<WriteJob *>(memAlloc(sizeof(WriteJob)));
    if (job == NULL) {
        mmSetError(stream, msgOutOfMemory(__FILE__, __LINE__));
        mmChunkRelease(chunk);
        return;
    }
    *job = WriteJob{chunk, NULL, stream, chunk->length * timesOf(chunk)};
    std::atomic_ref<size_t>(stream->queuedBytes).fetch_add(job->counted);
    if (const char *failure = thrTaskSubmit(stream->writeTask, mmWriteTask, job)) {
        std::atomic_ref<size_t>(stream->queuedBytes).fetch_sub(job->counted);
        free(job);
        mmSetError(stream, failure);
        mmChunkRelease(chunk);
    }
}

void appendBuffered(MultimediaStream *stream, MediaChunk *chunk)
{
    MediaChunk *out = stream->sinkConversion->convert(stream->sinkConversionState, chunk);
    if (out == NULL)
        return;
    for (unsigned i = 0; i < timesOf(out); i++)
        if (!outbAppend(&stream->sinkBuffer, out->data, out->length)) {
            mmSetError(stream, msgOutOfMemory(__FILE__, __LINE__));
            break;
        }
    mmChunkRelease(out);
    mmFlushBuffered();
}

} // namespace

void mmWriteData(MediaChunk *chunk, unsigned repeatCount)
{
    MultimediaStream *stream = chunk->stream;
    mmPollProcesses();
    MultimediaPort *sink = stream->sink;
    if (sink == NULL) {
        mmSetError(stream, msgFormat("Multimedia stream %s does not write", stream->description));
        return;
    }
    if (sink->method == mmMethodOff || mmHasError(stream))
        return;
    if (sink->method != mmMethodDevice && sink->method != mmMethodCommand)
        logProblem(msgFormat("UNE (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
    if (stream->startCount == 0) {
        mmSetError(stream, msgFormat("Multimedia stream %s is not started", stream->description));
        return;
    }
    mmChunkRetain(chunk);
    chunk->ordinal = ++stream->chunksSubmitted;
    chunk->repeatCount = uint16_t(repeatCount);
    if (stream->writeTask != NULL)
        submitThreaded(stream, chunk);
    else if (sink->buffered)
        appendBuffered(stream, chunk);
    else if (MediaChunk *out = stream->sinkConversion->convert(stream->sinkConversionState, chunk))
        writeChunk(out);
}

bool mmSinkFull(MultimediaStream *stream)
{
    if (stream->sink == NULL || stream->sink->method == mmMethodOff || mmHasError(stream))
        return false;
    if (stream->writeTask != NULL)
        return queueFull(stream);
    return stream->sink->buffered && outbPending(&stream->sinkBuffer) >= mmWriteQueueLimit;
}

bool mmCanWrite(MultimediaStream *stream)
{
    if (stream->sink != NULL && stream->sink->method == mmMethodOff)
        return true;
    if (stream->writeTask != NULL)
        return !thrTaskBusy(stream->writeTask) && !queueFull(stream);
    return fdIsWritable(stream->sinkBuffer.fd);
}

void mmFlushBuffered()
{
    for (;;) {
        int backlog = 0;
        for (MultimediaStream *stream = mmStreamList; stream != NULL; stream = stream->next) {
            OutBuffer *buffer = &stream->sinkBuffer;
            if (stream->sink == NULL || !stream->sink->buffered || buffer->first == NULL ||
                stream->closing)
                continue;
            int state = outbFlush(buffer);
            if (state == OUTB_EMPTY) {
                backlog--;
            } else if (state == OUTB_WRITE_ERROR) {
                mmSetError(stream, msgFormat("Writing to %s failed: %s", stream->description,
                                             msgErrno(errno)));
                outbRelease(buffer);
            } else if (outbPending(buffer) > bufferedBacklog) {
                backlog++;
            }
        }
        if (backlog <= 0)
            return;
        usleep(flushPause);
    }
}

void mmFinishWriting(MultimediaStream *stream)
{
    if (stream->writeTask != NULL) {
        PoolResults *rest = thrTaskFinish(stream->writeTask);
        stream->writeTask = NULL;
        for (uint32_t i = 0; rest != NULL && i < rest->count; i++)
            finishJob(static_cast<WriteJob *>(rest->results[i]));
        thrResultsFree(rest);
    }
    OutBuffer *buffer = &stream->sinkBuffer;
    if (buffer->first != NULL && !mmHasError(stream) && !outbFlushWait(buffer, int(mmCloseStall)))
        mmSetError(stream,
                   msgFormat("Writing to %s failed: %s", stream->description, msgErrno(errno)));
    outbRelease(buffer);
}

// ---- Reading ----

const char *mmReadData(MultimediaStream *stream, const unsigned char **data, long *length)
{
    MultimediaPort *source = stream->source;
    *data = source->readBuffer;
    *length = 0;
    mmPollProcesses();
    if (!source->reads || (source->method != mmMethodDevice && source->method != mmMethodCommand))
        logProblem(msgFormat("UNE (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
    if (!source->reads || source->readBuffer == NULL) {
        *length = -1;
        return "UNE";
    }
    if (source->method == mmMethodCommand && mmHasError(stream)) {
        *length = -1;
        return mmStreamError(stream);
    }
    ssize_t n = read(stream->sourceFd, source->readBuffer, source->readSize);
    int error = errno;
    bool nothingYet = n < 0 && (error == EINTR || error == EAGAIN);
    if (n < 0 && !nothingYet)
        mmSetError(stream,
                   msgFormat("Can't read from %s: %s", stream->description, msgErrno(error)));
    else if (n == 0 && source->exitText != NULL)
        mmSetError(stream, source->exitText); // the ended command's output is all read
    *length = nothingYet ? 0 : long(n);
    return mmStreamError(stream);
}

// ---- Queries ----

namespace {

// Calls visit(key, value) for each recorded pair until it returns false.
template <typename Visit> void eachSetting(const MultimediaStream *stream, Visit visit)
{
    for (const char *key = stream->settings; key < stream->settings + stream->settingsLength;) {
        const char *value = key + strlen(key) + 1;
        if (!visit(key, value))
            return;
        key = value + strlen(value) + 1;
    }
}

} // namespace

const char *mmStreamName(MultimediaStream *stream)
{
    return stream->name;
}

int mmStreamFd(MultimediaStream *stream)
{
    if (stream->source->reads)
        return stream->sourceFd;
    if (stream->sink != NULL)
        return stream->sinkBuffer.fd;
    logProblem(msgFormat("UNE (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
    return 0;
}

const char *mmStreamSetting(MultimediaStream *stream, const char *key)
{
    const char *found = NULL;
    eachSetting(stream, [&](const char *name, const char *value) {
        if (strcasecmp(name, key) == 0)
            found = value;
        return found == NULL;
    });
    return found;
}

bool mmStreamSettingIs(MultimediaStream *stream, const char *key, const char *text)
{
    const char *last = NULL;
    eachSetting(stream, [&](const char *name, const char *value) {
        if (strcasecmp(name, key) == 0)
            last = value;
        return true;
    });
    return last != NULL && strcasecmp(last, text) == 0;
}

char *mmStreamSettingsText(MultimediaStream *stream)
{
    char *text = memStrdup("");
    eachSetting(stream, [&](const char *key, const char *value) {
        const char *piece = value[0] == '\0'
                                ? msgFormat("%s ", procQuoteArg(key))
                                : msgFormat("%s=%s ", procQuoteArg(key), procQuoteArg(value));
        char *longer = text != NULL ? msgAppend(text, piece) : NULL;
        if (longer == NULL) {
            free(text);
            text = NULL;
        }
        text = longer;
        return text != NULL;
    });
    return text;
}
