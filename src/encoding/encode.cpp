// encoding/encode.cpp - Encoders: streams per class and generation, the job
// that encodes one block, emission in submission order, and the overwrite of
// a block in a file.
#include "encoding/encode.h"

#include "encoding/arbitrator.h"
#include "runtime/bits.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "runtime/threadlib.h"
#include "runtime/units.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char simpleTaskName[] = "Simple Encoder";
const char threadedTaskName[] = "Threaded Encoder";
const char inlineTaskName[] = "Modified parallel encoder";
constexpr uint32_t simpleTaskFlags = thrFlagPriority1;
constexpr uint32_t threadedTaskFlags = thrFlagPriority1 | thrFlagOnWorkers | thrFlagInOrder;
constexpr int streamIdCount = 256;

// One submitted block; freed by the job.
struct EncodeJob {
    const unsigned char *source;
    size_t length;
    char dataClass[encClassTextSize];
    DataBlock *block;  // file mode: freed once encoded
    Encoder *encoder;
    FILE *stream;      // file mode
    unsigned char *output;
    size_t capacity;
    EncPositionCallback *positionCallback;
    void *positionData;
    uint64_t generation;
    EncAppendCallback *appendCallback;
    void *appendData;
    void *extra;
    EncodingStream *bound;  // from submission until the job has encoded
    uint64_t turn;          // the job encodes when the stream's turn reaches it
    bool inFlight;          // counted in the Encoder's jobsInFlight
    // A gathered block: the owner's pieces, copied into source (the job's
    // own, then its result's) before the owner is told.
    iovec *pieces;
    int pieceCount;
    EncSourceConsumedCallback *consumed;
};

// The result of one job, posted to its task; NULL stream after a failure.
struct EncodedBlock {
    size_t headerLength;
    size_t sourceLength;
    size_t encodedLength;
    const unsigned char *source;
    unsigned char *output;   // the encoded data at its start
    size_t capacity;
    bool ownsOutput;         // a scratch buffer the job detached
    bool ownsSource;         // a gathered block's copy
    size_t sourceCapacity;   // of that copy
    EncodingStream *stream;  // its use count is raised while the result waits
    EncAppendCallback *appendCallback;
    void *appendData;
    void *extra;
    EncPositionCallback *positionCallback;
    void *positionData;
    unsigned char header[hdrRoom];
};

struct Locked {
    pthread_mutex_t *first;
    pthread_mutex_t *second;
    Locked(pthread_mutex_t *a, pthread_mutex_t *b = NULL) : first(a), second(b)
    {
        pthread_mutex_lock(first);
        if (second)
            pthread_mutex_lock(second);
    }
    ~Locked()
    {
        if (second)
            pthread_mutex_unlock(second);
        pthread_mutex_unlock(first);
    }
};

// The first job error wins; later ones are dropped.
void setTaskError(Encoder *encoder, const char *text)
{
    char *copy = memStrdup(text);
    char *expected = NULL;
    if (copy == NULL || !encoder->taskError.compare_exchange_strong(expected, copy))
        free(copy);
}

LayerChain *chainOfClass(Encoder *encoder, const char *dataClass)
{
    for (LayerChain *chain = encoder->chains; chain; chain = chain->next)
        if (chain->letter == dataClass[0])
            return chain;
    return NULL;
}

// ---- Streams ----

// The smallest stream id no stream of the Encoder uses; -1 when all are.
int freeStreamId(Encoder *encoder)
{
    bool used[streamIdCount] = {};
    for (EncodingStream *s = encoder->streams; s; s = s->next)
        used[s->streamId] = true;
    for (int id = 0; id < streamIdCount; id++)
        if (!used[id])
            return id;
    return -1;
}

const char *openStreamLayers(Encoder *encoder, EncodingStream *stream, LayerChain *chain)
{
    LayerParams params = {1, 0, encoder->key, encoder->keyLength};
    unsigned char ids[layerChainMax];
    for (int i = 0; i < chain->count; i++) {
        params.level = chain->specs[i].level;
        const char *error = layerOpen(&stream->layers[i], chain->specs[i].layer, &params);
        if (error)
            return error;
        stream->layerCount++;
        ids[chain->count - 1 - i] = (unsigned char)layerId(chain->specs[i].layer);
    }
    stream->metadataLength = hdrWriteHeader(encoder->track, stream->streamId, ids, chain->count,
                                            0, 0, stream->metadata);
    if (stream->metadataLength == 0)
        return msgFormat("Encoding stream %u of %d layers cannot be named by a block header",
                         stream->streamId, chain->count);
    return NULL;
}

void linkStream(Encoder *encoder, EncodingStream *stream)
{
    if (encoder->streams == NULL) {
        stream->prev = stream;
        encoder->streams = stream;
        return;
    }
    EncodingStream *tail = encoder->streams->prev;
    tail->next = stream;
    stream->prev = tail;
    encoder->streams->prev = stream;
}

void unlinkStream(Encoder *encoder, EncodingStream *stream)
{
    EncodingStream *head = encoder->streams;
    if (stream == head) {
        encoder->streams = stream->next;
        if (stream->next)
            stream->next->prev = stream->prev;
    } else {
        stream->prev->next = stream->next;
        (stream->next ? stream->next : head)->prev = stream->prev;
    }
    stream->next = stream->prev = NULL;
}

const char *freeStream(EncodingStream *stream)
{
    const char *error = layerCloseStream(stream);
    free(stream);
    return error;
}

// Caller holds the list and generation locks.
const char *newStream(Encoder *encoder, const char *dataClass, uint64_t generation,
                      EncodingStream **out)
{
    LayerChain *chain = chainOfClass(encoder, dataClass);
    if (chain == NULL)
        return msgFormat("Unknown datatype '%s' to encode", dataClass);
    int id = freeStreamId(encoder);
    if (id < 0)
        return "Too many encoding streams: all 256 stream ids are in use";
    EncodingStream *stream = (EncodingStream *)memCalloc(1, sizeof(EncodingStream));
    if (stream == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    stream->streamId = (unsigned)id;
    const char *error = openStreamLayers(encoder, stream, chain);
    if (error) {
        freeStream(stream);
        return error;
    }
    strCopyBounded(stream->dataClass, dataClass, sizeof stream->dataClass);
    stream->generation = generation;
    stream->chain = chain;
    linkStream(encoder, stream);
    *out = stream;
    return NULL;
}

// How many streams of one class and generation jobs are bound to: as many as
// can encode at once, the workers and the submitting thread (inline jobs). A
// deeper queue shares them, so the streams do not grow with the queue.
int streamLimit(Encoder *encoder)
{
    return (encoder->pool ? (int)thrPoolThreadCount(encoder->pool) : 0) + 1;
}

// The stream a job of the class and generation is bound to, with the job's
// turn on it: an idle stream, a new one while fewer than the limit exist, else
// the one with the fewest jobs bound (the first of them).
const char *bindStream(Encoder *encoder, const char *dataClass, uint64_t generation, int limit,
                       EncodingStream **out, uint64_t *turn)
{
    Locked hold(&encoder->listLock, &encoder->generationLock);
    EncodingStream *least = NULL;
    int count = 0;
    for (EncodingStream *s = encoder->streams; s; s = s->next) {
        if (s->dataClass[0] != dataClass[0] || s->generation != generation)
            continue;
        count++;
        if (least == NULL || s->boundJobs < least->boundJobs)
            least = s;
    }
    if (least == NULL || (least->boundJobs > 0 && count < limit)) {
        if (const char *error = newStream(encoder, dataClass, generation, &least))
            return error;
    }
    least->boundJobs++;
    least->useCount++;
    *turn = least->nextTurn++;
    *out = least;
    return NULL;
}

// A stream of the class and generation to read the layers of (any stream will
// do, none is encoded with), or a new one; its use count is raised.
const char *referStream(Encoder *encoder, const char *dataClass, uint64_t generation,
                        EncodingStream **out)
{
    Locked hold(&encoder->listLock, &encoder->generationLock);
    EncodingStream *found = NULL;
    for (EncodingStream *s = encoder->streams; s && found == NULL; s = s->next)
        if (s->dataClass[0] == dataClass[0] && s->generation == generation)
            found = s;
    if (found == NULL) {
        if (const char *error = newStream(encoder, dataClass, generation, &found))
            return error;
    }
    found->useCount++;
    *out = found;
    return NULL;
}

// Drops an unused stream of an old generation once its metadata header is out
// (a stream never announced stays until encDestroy). Caller holds the list
// and generation locks.
const char *dropIfOutdated(Encoder *encoder, EncodingStream *stream)
{
    if (stream->boundJobs > 0 || stream->useCount > 0 || stream->generation == encoder->generation)
        return NULL;
    if (!stream->metadataEmitted && !encoder->blockHeadersOff)
        return NULL;
    unlinkStream(encoder, stream);
    return freeStream(stream);
}

// Gives back a reference (bound: a job's binding, once it has encoded).
const char *releaseStream(Encoder *encoder, EncodingStream *stream, bool bound)
{
    Locked hold(&encoder->listLock, &encoder->generationLock);
    if (bound)
        stream->boundJobs--;
    stream->useCount--;
    return dropIfOutdated(encoder, stream);
}

// A job waits until the jobs bound to its stream before it have encoded, so
// the stream's layer state runs over its blocks in the order they are
// emitted. No wait can close a circle: the pool hands a task's jobs out in
// submission order, so each earlier job is running already or done.
void awaitTurn(Encoder *encoder, EncodingStream *stream, uint64_t turn)
{
    pthread_mutex_lock(&encoder->turnLock);
    while (stream->turn != turn)
        pthread_cond_wait(&encoder->turnChanged, &encoder->turnLock);
    pthread_mutex_unlock(&encoder->turnLock);
}

void passTurn(Encoder *encoder, EncodingStream *stream)
{
    pthread_mutex_lock(&encoder->turnLock);
    stream->turn++;
    pthread_cond_broadcast(&encoder->turnChanged);
    pthread_mutex_unlock(&encoder->turnLock);
}

void changeUseCount(Encoder *encoder, EncodingStream *stream, int delta)
{
    Locked hold(&encoder->listLock);
    stream->useCount += delta;
}

// Written by the emitting thread (under the output lock), read when streams
// are dropped (under the list lock): both locks guard it.
void markMetadataEmitted(Encoder *encoder, EncodingStream *stream)
{
    Locked hold(&encoder->listLock);
    stream->metadataEmitted = true;
}

// ---- Encoding one block ----

// Where a layer writes: the job's output for the last layer (and for the last
// but one when the last works in place), else the next scratch buffer.
unsigned char *layerTarget(EncodeJob *job, EncodingStream *stream, int i, size_t inLength,
                           size_t *room)
{
    const CodecLayer *layer = stream->layers[i].layer;
    bool last = i == stream->layerCount - 1;
    bool lastInPlace = stream->layers[stream->layerCount - 1].layer->flags & layerEncodesInPlace;
    bool butOne = i == stream->layerCount - 2 && lastInPlace;
    if (job->output && (last || butOne)) {
        // The headers are put in front later: their room stays free.
        *room = job->capacity > encHeaderRoom ? job->capacity - encHeaderRoom : 0;
        return job->output;  // in place for the last layer after the last but one
    }
    size_t want = layer->bound(inLength) + encHeaderRoom;
    unsigned char *buffer = scratchNext(&stream->scratch, want);
    *room = buffer ? stream->scratch.capacity[stream->scratch.last] : 0;
    if (buffer && last)
        *room -= encHeaderRoom;
    return buffer;
}

// Runs the stream's chain over the job's source into *output.
const char *runChain(EncodeJob *job, EncodingStream *stream, unsigned char **output,
                     size_t *length)
{
    const unsigned char *in = job->source;
    size_t inLength = job->length;
    unsigned char *out = NULL;
    for (int i = 0; i < stream->layerCount; i++) {
        size_t room;
        out = layerTarget(job, stream, i, inLength, &room);
        if (out == NULL)
            return msgOutOfMemory(__FILE__, __LINE__);
        LayerInstance *instance = &stream->layers[i];
        const char *error = instance->layer->encode(instance->state, in, inLength, out, &room);
        if (error)
            return error;
        in = out;
        inLength = room;
    }
    *output = out;
    *length = inLength;
    Locked hold(&job->encoder->listLock);  // encTotalOutput reads it
    stream->encodedBytes += inLength;
    return NULL;
}

EncodedBlock *newResult(EncodeJob *job)
{
    EncodedBlock *result = (EncodedBlock *)memCalloc(1, sizeof(EncodedBlock));
    if (result == NULL)
        return NULL;
    result->source = job->source;
    result->sourceLength = job->length;
    result->appendCallback = job->appendCallback;
    result->appendData = job->appendData;
    result->extra = job->extra;
    result->positionCallback = job->positionCallback;
    result->positionData = job->positionData;
    return result;
}

// Encodes into the result; the stream stays acquired by the caller.
const char *encodeInto(EncodeJob *job, EncodingStream *stream, EncodedBlock *result)
{
    unsigned char *output;
    size_t length;
    const char *error = runChain(job, stream, &output, &length);
    if (error)
        return error;
    result->output = output;
    result->encodedLength = length;
    if (output == job->output) {
        result->capacity = job->capacity;
    } else {
        result->capacity = stream->scratch.capacity[stream->scratch.last];
        result->ownsOutput = true;
        scratchDetach(&stream->scratch, output);
    }
    result->headerLength = hdrWriteHeader(job->encoder->track, stream->streamId, NULL, 0,
                                          (uint32_t)length, (uint32_t)job->length,
                                          result->header);
    result->stream = stream;
    changeUseCount(job->encoder, stream, +1);
    return NULL;
}

// A gathered block's copy of at least length bytes: the spare given back
// last when it is large enough, else a new one (the spare too small is let
// go of, so that the spares follow the blocks' size).
unsigned char *takeSpareSource(Encoder *encoder, size_t length, size_t *capacity)
{
    unsigned char *spare = NULL;
    size_t spareCapacity = 0;
    pthread_mutex_lock(&encoder->spareLock);
    if (encoder->spareCount > 0) {
        int top = --encoder->spareCount;
        spare = encoder->spareSources[top];
        spareCapacity = encoder->spareCapacity[top];
    }
    pthread_mutex_unlock(&encoder->spareLock);
    if (spare && spareCapacity >= length) {
        *capacity = spareCapacity;
        return spare;
    }
    free(spare);
    // Rounded up: the blocks of one kind of data differ by a few header bytes.
    constexpr size_t granule = 64 * 1024;
    size_t size = length > SIZE_MAX - granule ? length : (length + granule - 1) / granule * granule;
    unsigned char *copy = (unsigned char *)memAlloc(size ? size : 1);
    *capacity = copy ? size : 0;
    return copy;
}

void giveBackSpareSource(Encoder *encoder, unsigned char *source, size_t capacity)
{
    int limit = streamLimit(encoder) < encSpareSourceMax ? streamLimit(encoder)
                                                         : encSpareSourceMax;
    pthread_mutex_lock(&encoder->spareLock);
    bool kept = encoder->spareCount < limit && capacity <= encSpareSourceBytesMax;
    if (kept) {
        encoder->spareSources[encoder->spareCount] = source;
        encoder->spareCapacity[encoder->spareCount] = capacity;
        encoder->spareCount++;
    }
    pthread_mutex_unlock(&encoder->spareLock);
    if (!kept)
        free(source);
}

void freeSpareSources(Encoder *encoder)
{
    for (int i = 0; i < encoder->spareCount; i++)
        free(encoder->spareSources[i]);
    encoder->spareCount = 0;
}

void freeResult(Encoder *encoder, EncodedBlock *result)
{
    if (result == NULL)
        return;
    if (result->stream)
        changeUseCount(encoder, result->stream, -1);
    if (result->ownsOutput)
        free(result->output);
    if (result->ownsSource)
        giveBackSpareSource(encoder, (unsigned char *)result->source, result->sourceCapacity);
    free(result);
}

// The headers still due in front of the block (with headers off none).
size_t headersDue(Encoder *encoder, const EncodedBlock *result)
{
    if (encoder->blockHeadersOff)
        return 0;
    size_t metadata = result->stream->metadataEmitted ? 0 : result->stream->metadataLength;
    return metadata + result->headerLength;
}

// Moves the encoded data up and puts the due headers in front; the metadata
// header counts as emitted from here on. Caller holds the output lock.
const char *prependHeaders(Encoder *encoder, EncodedBlock *result, size_t *total)
{
    size_t due = headersDue(encoder, result);
    *total = due + result->encodedLength;
    if (*total > result->capacity)
        return "Encoding failed, output buffer too small";
    if (due == 0)
        return NULL;
    memmove(result->output + due, result->output, result->encodedLength);
    unsigned char *p = result->output;
    EncodingStream *stream = result->stream;
    if (!stream->metadataEmitted) {
        memcpy(p, stream->metadata, stream->metadataLength);
        p += stream->metadataLength;
        markMetadataEmitted(encoder, stream);
    }
    memcpy(p, result->header, result->headerLength);
    return NULL;
}

// ---- Emission ----

// Callback mode: every ready result, in order, to its append callback.
const char *emitToCallbacks(Encoder *encoder, PoolResults *ready)
{
    const char *first = NULL;
    for (uint32_t i = 0; i < ready->count; i++) {
        EncodedBlock *result = (EncodedBlock *)ready->results[i];
        size_t total;
        const char *error = result && result->stream ? prependHeaders(encoder, result, &total)
                                                     : NULL;
        if (result && result->stream && error == NULL)
            result->appendCallback(result->appendData, result->extra, result->source,
                                   result->sourceLength, result->output, total);
        if (first == NULL)
            first = error;
        freeResult(encoder, result);
    }
    return first;
}

const char *writeToFile(Encoder *encoder, EncodedBlock *result, FILE *stream)
{
    EncodingStream *from = result->stream;
    bool metadataDue = !encoder->blockHeadersOff && !from->metadataEmitted;
    size_t metadata = metadataDue ? from->metadataLength : 0;
    if (result->positionCallback)
        result->positionCallback(result->positionData, (int64_t)ftello(stream),
                                 metadata + result->encodedLength);
    const char *error = NULL;
    if (metadataDue) {
        error = fileWriteStream(from->metadata, from->metadataLength, stream);
        markMetadataEmitted(encoder, from);
    }
    if (error == NULL && !encoder->blockHeadersOff)
        error = fileWriteStream(result->header, result->headerLength, stream);
    if (error == NULL)
        error = fileWriteStream(result->output, result->encodedLength, stream);
    return error;
}

// File mode: every ready result, in order, written to the stream.
const char *emitToFile(Encoder *encoder, PoolResults *ready, FILE *stream)
{
    const char *first = NULL;
    for (uint32_t i = 0; i < ready->count; i++) {
        EncodedBlock *result = (EncodedBlock *)ready->results[i];
        if (first == NULL && result && result->stream)
            first = writeToFile(encoder, result, stream);
        freeResult(encoder, result);
    }
    if (fflush(stream) != 0 && errno != EAGAIN && errno != EINTR && first == NULL)
        first = "Can't flush data";
    return first;
}

// Emits what is ready after the job posted; state 2: this was the task's
// last unposted job, so it waits for the output lock whoever holds it.
const char *emitReady(EncodeJob *job, PoolJob *poolJob, int state)
{
    Encoder *encoder = job->encoder;
    if (state == 0 || (job->stream == NULL && job->appendCallback == NULL))
        return NULL;
    if (job->stream && state == 1) {
        if (pthread_mutex_trylock(&encoder->outputLock) != 0)
            return NULL;  // the holder, or a later job, emits these
    } else {
        pthread_mutex_lock(&encoder->outputLock);
    }
    const char *error = NULL;
    PoolResults *ready = thrJobTakeResults(poolJob);
    if (ready == NULL)
        error = msgOutOfMemory(__FILE__, __LINE__);
    else if (job->stream)
        error = emitToFile(encoder, ready, job->stream);
    else
        error = emitToCallbacks(encoder, ready);
    thrResultsFree(ready);
    pthread_mutex_unlock(&encoder->outputLock);
    return error;
}

// Copies a gathered block's pieces into a buffer the result owns, and tells
// the owner that its pieces are free: before the job waits for its turn, so
// that the owner gets them back while earlier blocks still encode.
const char *gatherSource(EncodeJob *job, EncodedBlock *result)
{
    size_t capacity = 0;
    unsigned char *copy = result ? takeSpareSource(job->encoder, job->length, &capacity) : NULL;
    if (copy) {
        unsigned char *at = copy;
        for (int i = 0; i < job->pieceCount; i++) {
            memcpy(at, job->pieces[i].iov_base, job->pieces[i].iov_len);
            at += job->pieces[i].iov_len;
        }
        job->source = result->source = copy;
        result->ownsSource = true;
        result->sourceCapacity = capacity;
    }
    job->consumed(job->appendData, job->extra);
    free(job->pieces);
    job->pieces = NULL;
    return copy ? NULL : msgOutOfMemory(__FILE__, __LINE__);
}

// The task body for one EncodeJob. It always posts a result (NULL stream
// after a failure), so that the blocks behind it in order still come out.
void encodeBlockJob(void *userData, PoolJob *poolJob)
{
    EncodeJob *job = (EncodeJob *)userData;
    Encoder *encoder = job->encoder;
    EncodedBlock *result = newResult(job);
    EncodingStream *stream = job->bound;  // NULL: its error is the task error already
    const char *error = result ? NULL : msgOutOfMemory(__FILE__, __LINE__);
    if (job->pieces) {
        const char *gathered = gatherSource(job, result);
        error = error ? error : gathered;
    }
    if (stream) {
        awaitTurn(encoder, stream, job->turn);
        if (error == NULL)
            error = encodeInto(job, stream, result);
        passTurn(encoder, stream);
        const char *released = releaseStream(encoder, stream, true);
        error = error ? error : released;
    }
    memBlockFree(job->block);
    int state = 0;
    const char *posted = thrJobPostResult(poolJob, result, &state);
    if (posted)
        freeResult(encoder, result);
    error = error ? error : posted;
    const char *emitted = emitReady(job, poolJob, state);
    error = error ? error : emitted;
    if (error)
        setTaskError(encoder, error);
    bool inFlight = job->inFlight;
    free(job);
    // Counted out before the owner is told, so that it sees this job gone.
    if (inFlight)
        encoder->jobsInFlight.fetch_sub(1);
    if (inFlight && encoder->jobDone)
        encoder->jobDone(encoder->jobDoneData);
}

// ---- Submitting ----

const char *newJob(Encoder *encoder, const void *source, size_t length, const char *dataClass,
                   EncodeJob **out)
{
    if (length > INT32_MAX)
        return msgFormat("Block of %zu bytes too large to encode", length);
    EncodeJob *job = (EncodeJob *)memCalloc(1, sizeof(EncodeJob));
    if (job == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    job->encoder = encoder;
    job->source = (const unsigned char *)source;
    job->length = length;
    strCopyBounded(job->dataClass, dataClass, sizeof job->dataClass);
    pthread_mutex_lock(&encoder->generationLock);
    job->generation = encoder->generation;
    pthread_mutex_unlock(&encoder->generationLock);
    *out = job;
    return NULL;
}

// Binds the job to its stream and its turn on the submitting thread, in
// submission order. A stream that cannot be had is the task error; the job
// still runs and posts its empty result.
void bindJob(Encoder *encoder, EncodeJob *job)
{
    const char *error = bindStream(encoder, job->dataClass, job->generation,
                                   streamLimit(encoder), &job->bound, &job->turn);
    if (error) {
        job->bound = NULL;
        setTaskError(encoder, error);
    }
}

// Submits the job to the task, bound to its stream; not submitted, it is
// freed, once its turn has passed (the jobs bound after it wait for that).
const char *submitBound(Encoder *encoder, PoolTask *task, EncodeJob *job)
{
    bindJob(encoder, job);
    const char *error = thrTaskSubmit(task, encodeBlockJob, job);
    if (error) {
        if (job->bound) {
            awaitTurn(encoder, job->bound, job->turn);
            passTurn(encoder, job->bound);
            releaseStream(encoder, job->bound, true);
        }
        free(job->pieces);
        free(job);
    }
    return error;
}

// Submits while the parallel task is not busy: back-pressure for the caller.
const char *submitParallel(Encoder *encoder, EncodeJob *job)
{
    for (;;) {
        if (encoder->submitsWithoutWaiting) {
            job->inFlight = true;
            encoder->jobsInFlight.fetch_add(1);
            const char *error = submitBound(encoder, encoder->parallelTask, job);
            if (error)
                encoder->jobsInFlight.fetch_sub(1);
            return error;
        }
        if (!thrTaskBusy(encoder->parallelTask))
            return submitBound(encoder, encoder->parallelTask, job);
        if (const char *error = encoder->taskError.load()) {
            free(job->pieces);
            free(job);
            return error;
        }
        if (thrTaskPending(encoder->parallelTask) > 0)
            thrTaskWaitReady(encoder->parallelTask);
        else
            usleep(10000);
    }
}

void freeResults(Encoder *encoder, PoolResults *left)
{
    for (uint32_t i = 0; left && i < left->count; i++)
        freeResult(encoder, (EncodedBlock *)left->results[i]);
    thrResultsFree(left);
}

void finishTask(Encoder *encoder, PoolTask **task)
{
    if (*task)
        freeResults(encoder, thrTaskFinish(*task));
    *task = NULL;
}

const char *createTasks(Encoder *encoder)
{
    const char *error = thrTaskCreate(encoder->pool, simpleTaskName, simpleTaskFlags,
                                      &encoder->simpleTask);
    if (error == NULL && encoder->parallelTask == NULL)
        error = thrTaskCreate(encoder->pool, threadedTaskName, threadedTaskFlags,
                              &encoder->parallelTask);
    return error;
}

const char *initLocks(Encoder *encoder)
{
    const char *error = thrInitRecursiveMutex(&encoder->generationLock);
    if (error == NULL)
        error = thrInitRecursiveMutex(&encoder->outputLock);
    if (error == NULL)
        error = thrInitRecursiveMutex(&encoder->listLock);
    if (error == NULL)
        error = thrInitRecursiveMutex(&encoder->statisticsLock);
    if (error == NULL && pthread_mutex_init(&encoder->turnLock, NULL) != 0)
        error = "Can't create the encoder's turn lock";
    if (error == NULL && pthread_cond_init(&encoder->turnChanged, NULL) != 0)
        error = "Can't create the encoder's turn condition";
    if (error == NULL && pthread_mutex_init(&encoder->spareLock, NULL) != 0)
        error = "Can't create the encoder's spare lock";
    return error;
}

// Submits a job whose stream goes to the caller's buffer and callback.
const char *submitAppending(Encoder *encoder, EncodeJob *job, unsigned char *output,
                            size_t capacity, EncAppendCallback *callback, void *userData,
                            void *extra)
{
    job->output = output;
    job->capacity = capacity;
    job->appendCallback = callback;
    job->appendData = userData;
    job->extra = extra;
    return submitParallel(encoder, job);
}

}  // namespace

// ---- Life ----

const char *encCreate(const char *profile, unsigned track, ThreadPool *pool, Encoder **out)
{
    *out = NULL;
    if (track > 255)
        return msgFormat("Invalid encoding track %u", track);
    Encoder *encoder = (Encoder *)memCalloc(1, sizeof(Encoder));
    if (encoder == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    encoder->pool = pool;
    encoder->track = track;
    const char *error = initLocks(encoder);
    if (error == NULL)
        error = arbInit(encoder);
    if (error == NULL)
        error = layerBuildChains(encoder, profile);
    if (error == NULL)
        error = createTasks(encoder);
    if (error) {
        error = msgFormat("%s", error);
        encDestroy(encoder, NULL, 0);
        return error;
    }
    *out = encoder;
    return NULL;
}

const char *encDestroy(Encoder *encoder, char *statistics, size_t size)
{
    if (encoder == NULL)
        return NULL;
    finishTask(encoder, &encoder->simpleTask);
    finishTask(encoder, &encoder->parallelTask);
    char *taskError = encoder->taskError.load();
    const char *error = taskError ? msgFormat("%s in subtask", taskError) : NULL;
    const char *closed = layerCloseStreams(encoder);
    error = error ? error : closed;
    freeSpareSources(encoder);
    free(encoder->key);
    if (statistics && size)
        encStatistics(encoder, statistics, size);
    arbClose(encoder);
    layerFreeChains(encoder);
    pthread_mutex_destroy(&encoder->generationLock);
    pthread_mutex_destroy(&encoder->listLock);
    pthread_mutex_destroy(&encoder->outputLock);
    pthread_mutex_destroy(&encoder->statisticsLock);
    pthread_mutex_destroy(&encoder->turnLock);
    pthread_cond_destroy(&encoder->turnChanged);
    pthread_mutex_destroy(&encoder->spareLock);
    free(taskError);
    free(encoder);
    return error;
}

const char *encRestartTasks(Encoder *encoder)
{
    finishTask(encoder, &encoder->simpleTask);
    finishTask(encoder, &encoder->parallelTask);
    return createTasks(encoder);
}

const char *encDisableThreads(Encoder *encoder)
{
    finishTask(encoder, &encoder->parallelTask);
    return thrTaskCreate(encoder->pool, inlineTaskName, simpleTaskFlags, &encoder->parallelTask);
}

// ---- Settings ----

bool encHasKeyedLayer(Encoder *encoder)
{
    for (LayerChain *chain = encoder->chains; chain; chain = chain->next)
        for (int i = 0; i < chain->count; i++)
            if (chain->specs[i].layer->flags & layerNeedsKey)
                return true;
    return false;
}

const char *encSetKey(Encoder *encoder, const void *key, size_t length)
{
    unsigned char *copy = NULL;
    if (length > 0 && (copy = (unsigned char *)memDup(key, length)) == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    free(encoder->key);
    encoder->key = copy;
    encoder->keyLength = copy ? length : 0;
    return NULL;
}

const char *encAddLayerToChains(Encoder *encoder, const char *layerName, int level)
{
    const char *first = NULL;
    for (LayerChain *chain = encoder->chains; chain; chain = chain->next) {
        const char *error = chain->letter == 'H' ? NULL
                                                 : layerAddSpec(encoder, layerName, chain, level);
        if (first == NULL)
            first = error;
    }
    return first;
}

void encDisableBlockHeaders(Encoder *encoder)
{
    encoder->blockHeadersOff = 1;
}

void encEnableBlockHeaders(Encoder *encoder)
{
    encoder->blockHeadersOff = 0;
}

bool encBlockHeadersEnabled(Encoder *encoder)
{
    return !encoder->blockHeadersOff;
}

void encSubmitWithoutWaiting(Encoder *encoder, EncJobDoneCallback *jobDone, void *userData)
{
    encoder->jobDone = jobDone;
    encoder->jobDoneData = userData;
    encoder->submitsWithoutWaiting = true;
}

bool encBacklogged(Encoder *encoder)
{
    // The pool's back-pressure limit, as a waiting submit would have: a
    // QVTthreadFactor above 1 lets more blocks queue behind busy workers.
    uint32_t inFlight = encoder->jobsInFlight.load();
    return inFlight > (encoder->pool ? thrPoolLimit(encoder->pool) : 1);
}

// ---- Blocks ----

size_t encMaxEncodedSize(Encoder *encoder, size_t length, const char *dataClass,
                         const char **error)
{
    const char *ignored;
    error = error ? error : &ignored;
    pthread_mutex_lock(&encoder->generationLock);
    uint64_t generation = encoder->generation;
    pthread_mutex_unlock(&encoder->generationLock);
    EncodingStream *stream;
    *error = referStream(encoder, dataClass, generation, &stream);
    if (*error)
        return 0;
    for (int i = 0; i < stream->layerCount; i++)
        length = stream->layers[i].layer->bound(length);
    *error = releaseStream(encoder, stream, false);
    return length + encHeaderRoom;
}

const char *encEncodeBlockAsync(Encoder *encoder, const void *source, size_t length,
                                const char *dataClass, unsigned char *output, size_t capacity,
                                EncAppendCallback *callback, void *userData, void *extra)
{
    if (const char *error = encoder->taskError.load())
        return error;
    EncodeJob *job;
    const char *error = newJob(encoder, source, length, dataClass, &job);
    if (error)
        return error;
    return submitAppending(encoder, job, output, capacity, callback, userData, extra);
}

const char *encEncodeGatheredAsync(Encoder *encoder, const iovec *pieces, int count,
                                   size_t length, const char *dataClass, unsigned char *output,
                                   size_t capacity, EncAppendCallback *callback,
                                   EncSourceConsumedCallback *consumed, void *userData,
                                   void *extra)
{
    if (const char *error = encoder->taskError.load())
        return error;
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += pieces[i].iov_len;
    if (count < 1 || total != length)
        return msgFormat("Gathered block of %zu bytes given as %d pieces of %zu", length, count,
                         total);
    EncodeJob *job;
    const char *error = newJob(encoder, NULL, length, dataClass, &job);
    if (error)
        return error;
    job->pieces = (iovec *)memDup(pieces, (size_t)count * sizeof *pieces);
    if (job->pieces == NULL) {
        free(job);
        return msgOutOfMemory(__FILE__, __LINE__);
    }
    job->pieceCount = count;
    job->consumed = consumed;
    return submitAppending(encoder, job, output, capacity, callback, userData, extra);
}

const char *encEncodeToFile(Encoder *encoder, DataBlock *block, FILE *stream,
                            EncPositionCallback *callback, void *userData)
{
    if (const char *error = encoder->taskError.load())
        return error;
    EncodeJob *job;
    const char *error = newJob(encoder, block->data, (size_t)block->length, "R", &job);
    if (error)
        return error;
    job->block = block;
    job->stream = stream;
    job->positionCallback = callback;
    job->positionData = userData;
    return submitParallel(encoder, job);
}

const char *encEncodeBlock(Encoder *encoder, const void *source, size_t length,
                           const char *dataClass, unsigned char **output, size_t *capacity)
{
    EncodeJob *job;
    const char *error = newJob(encoder, source, length, dataClass, &job);
    if (error)
        return error;
    job->output = *output;
    job->capacity = *output ? *capacity : 0;
    if ((error = submitBound(encoder, encoder->simpleTask, job)) != NULL)
        return error;
    PoolResults *ready = thrTaskTakeResults(encoder->simpleTask);
    EncodedBlock *result = ready && ready->count == 1 ? (EncodedBlock *)ready->results[0] : NULL;
    if (result == NULL || result->stream == NULL) {
        freeResults(encoder, ready);
        if (const char *taskError = encoder->taskError.load())
            return taskError;
        return "Encoding failed, returned wrong item count";
    }
    thrResultsFree(ready);
    size_t total = 0;
    pthread_mutex_lock(&encoder->outputLock);
    error = prependHeaders(encoder, result, &total);
    pthread_mutex_unlock(&encoder->outputLock);
    if (error == NULL) {
        *output = result->output;
        *capacity = total;
        result->ownsOutput = false;  // now the caller's
    }
    freeResult(encoder, result);
    return error;
}

void encNewGeneration(Encoder *encoder)
{
    Locked hold(&encoder->listLock, &encoder->generationLock);
    encoder->generation++;
    EncodingStream *next;
    for (EncodingStream *stream = encoder->streams; stream; stream = next) {
        next = stream->next;
        if (const char *error = dropIfOutdated(encoder, stream))
            setTaskError(encoder, error);
    }
}

// ---- Overwriting a block in a file ----

namespace {

// The block at the stream position: its metadata header, read back.
const char *readOverwriteHeader(FILE *stream, ParsedHeader *header)
{
    const char *error = hdrReadStream(stream, header);
    if (error)
        return error;
    if (header->storedLength != 0 || !header->hasLayers)
        return "No meta header found, overwriting not possible";
    for (int i = 0; i < header->layerCount; i++)
        if (!(header->layers[i]->flags & layerIndependent))
            return "Can't overwrite block, encoder not independent";
    return NULL;
}

// A stream of the header's layers in encoding order (level 0), unlisted.
const char *temporaryStream(Encoder *encoder, const ParsedHeader *header, EncodingStream **out)
{
    LayerChain chain = {};
    chain.count = header->layerCount;
    for (int i = 0; i < header->layerCount; i++)
        chain.specs[i] = {header->layers[header->layerCount - 1 - i], 0};
    EncodingStream *stream = (EncodingStream *)memCalloc(1, sizeof(EncodingStream));
    if (stream == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    stream->streamId = header->streamId;
    stream->generation = encoder->generation;
    const char *error = openStreamLayers(encoder, stream, &chain);
    if (error) {
        freeStream(stream);
        return error;
    }
    *out = stream;
    return NULL;
}

// Decodes the data block after the metadata header into *plain.
const char *decodeOldBlock(Encoder *encoder, EncodingStream *temporary, FILE *stream,
                           BlockReader *reader, DataBlock **plain)
{
    DataBlock *none = NULL;
    const char *error = decSetKey(reader, encoder->key, encoder->keyLength);
    if (error == NULL)
        error = decDecodeMemory(reader, temporary->metadata, temporary->metadataLength, &none);
    memBlockFree(none);
    uint32_t plainLength = 0;
    if (error == NULL)
        error = decSkipMetadata(reader, stream, &plainLength);
    if (error == NULL && plainLength > INT32_MAX)
        error = "New size too big for old block";
    if (error == NULL && (*plain = memBlockNew((int32_t)plainLength)) == NULL)
        error = msgOutOfMemory(__FILE__, __LINE__);
    size_t length = 0;
    if (error == NULL)
        error = decDecodeStream(reader, NULL, (*plain)->data, plainLength, &length);
    return error;
}

// Encodes the changed block and writes it over the old encoded data, which
// the stream position has just passed; a block of another length would not
// fit under the old header, so it is refused and nothing is written.
const char *writeOverOldBlock(Encoder *encoder, EncodingStream *temporary, DataBlock *plain,
                              FILE *stream, uint32_t oldLength)
{
    EncodeJob job = {};
    job.encoder = encoder;
    job.source = plain->data;
    job.length = (size_t)plain->length;
    unsigned char *output;
    size_t length;
    const char *error = runChain(&job, temporary, &output, &length);
    if (error)
        return error;
    if (length != oldLength)
        return msgFormat("Can't overwrite block: it encodes to %zu bytes, the old block has %u",
                         length, oldLength);
    if (fseeko(stream, -(off_t)oldLength, SEEK_CUR) != 0)
        return "Can't set encoding block start position";
    error = fileWriteStream(output, length, stream);
    if (error == NULL && fflush(stream) != 0)
        error = "Can't flush data";
    return error;
}

const char *overwriteAt(Encoder *encoder, DataBlock *block, FILE *stream, size_t offset)
{
    ParsedHeader header;
    const char *error = readOverwriteHeader(stream, &header);
    EncodingStream *temporary = NULL;
    if (error == NULL)
        error = temporaryStream(encoder, &header, &temporary);
    BlockReader *reader = NULL;
    if (error == NULL)
        error = decCreate(&reader);
    DataBlock *plain = NULL;
    if (error == NULL)
        error = decodeOldBlock(encoder, temporary, stream, reader, &plain);
    if (error == NULL && (offset > (size_t)plain->length ||
                          (size_t)block->length > (size_t)plain->length - offset))
        error = "New size too big for old block";
    if (error == NULL) {
        memcpy(plain->data + offset, block->data, (size_t)block->length);
        error = writeOverOldBlock(encoder, temporary, plain, stream, reader->lastStoredLength);
    }
    memBlockFree(plain);
    const char *closed = decDestroy(reader);
    if (temporary)
        closed = closed ? closed : freeStream(temporary);
    return error ? error : closed;
}

}  // namespace

const char *encOverwriteBlock(Encoder *encoder, DataBlock *block, FILE *stream,
                              int64_t position, size_t offset)
{
    pthread_mutex_lock(&encoder->outputLock);
    const char *error;
    {
        Locked hold(&encoder->listLock, &encoder->generationLock);
        off_t saved = ftello(stream);
        if (fseeko(stream, (off_t)position, SEEK_SET) != 0)
            error = "Can't set encoding overwrite position";
        else
            error = overwriteAt(encoder, block, stream, offset);
        if (fseeko(stream, saved, SEEK_SET) != 0 && error == NULL)
            error = "Can't reset encoding position";
    }
    pthread_mutex_unlock(&encoder->outputLock);
    if (error && strcmp(error, "end of file") != 0)
        setTaskError(encoder, error);
    memBlockFree(block);
    return error;
}

// ---- Reports ----

const char *encDescribe(Encoder *encoder, const char *dataClass)
{
    static thread_local char text[layerChainMax * 8 + 16];
    LayerChain *chain = chainOfClass(encoder, dataClass);
    if (chain == NULL)
        return "unknown encoding";
    char *p = text;
    char *end = text + sizeof text;
    for (int i = 0; i < chain->count; i++)
        p = strAppendFormat(p, end, "%s%s", i ? "+" : "", chain->specs[i].layer->name);
    strAppendFormat(p, end, " encoding");
    return text;
}

// Layer instances keep no counters: every figure is zero.
void encStatistics(Encoder *encoder, char *buffer, size_t size)
{
    Locked hold(&encoder->listLock, &encoder->statisticsLock);
    char *p = buffer;
    char *end = buffer + size;
    *p = '\0';
    int n = 1;
    for (LayerChain *chain = encoder->chains; chain; chain = chain->next, n++)
        for (int i = 0; i < chain->count; i++)
            p = strAppendFormat(p, end,
                                "L%d %s %s%.1f%% blks=%ld in=%s(%s/s) out=%s (%s/s) %.0fms\n", n,
                                chain->specs[i].layer->name, "", 0.0, 0L, unitByteSize(0),
                                unitByteSize(0), unitByteSize(0), unitByteSize(0), 0.0);
}

uint64_t encTotalOutput(Encoder *encoder)
{
    Locked hold(&encoder->listLock);
    uint64_t total = 0;
    for (EncodingStream *stream = encoder->streams; stream; stream = stream->next)
        total += stream->encodedBytes;
    return total;
}

uint64_t encTotalInput(Encoder *)
{
    return 0;
}

const char *encProfileName(int index)
{
    return arbReadProfiles() == NULL ? arbProfileName(index) : NULL;
}

void encNotImplemented()
{
    logProblem("WIP", __FILE__, __LINE__);
}
