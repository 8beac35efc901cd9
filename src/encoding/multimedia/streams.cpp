// encoding/multimedia/streams.cpp - streams opened by their settings, their
// start, stop and destruction, sink ports shared between streams, and device
// sides with their OSS set-up.
#include "encoding/multimedia/internal.h"

#include "encoding/conversion.h"
#include "encoding/oss.h"
#include "runtime/configfile.h"
#include "runtime/links.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/system.h"
#include "runtime/threadlib.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

MultimediaStream *mmStreamList;

namespace {

// Profiles named inside profiles (QVTname pairs) may lead back to
// themselves: past this depth the text is refused.
constexpr int profileDepthLimit = 32;
// How long a restart waits for the stop before it, in milliseconds.
constexpr uint32_t restartWaitLimit = 600000;
// Flags of the read and write tasks: queue 1, on workers, results in order
// under the result lock.
constexpr uint32_t streamTaskFlags =
    thrFlagPriority1 | thrFlagOnWorkers | thrFlagInOrder | thrFlagResultLock;

MultimediaPort *newPort(bool reads)
{
    MultimediaPort *port = static_cast<MultimediaPort *>(memCalloc(1, sizeof(MultimediaPort)));
    if (port == NULL)
        return NULL;
    port->reads = reads;
    port->volume = mmVolumeUnset;
    port->pipeFd = -1;
    port->pipeFd2 = -1;
    return port;
}

void freePort(MultimediaPort *port)
{
    if (port == NULL)
        return;
    free(port->audioPorts);
    free(port->command);
    free(port->readBuffer);
    free(port->exitText);
    free(port);
}

long numberOf(const char *text)
{
    return strtol(text, NULL, 10);
}

uint8_t volumeOf(const char *text)
{
    if (text[0] == '\0')
        return mmVolumeUnset;
    long volume = numberOf(text);
    return uint8_t(volume < 0 ? 0 : volume > 100 ? 100 : volume);
}

bool replaceText(char **field, const char *text)
{
    char *copy = memStrdup(text);
    if (copy == NULL)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// ---- Applying settings ----

struct Applier {
    MultimediaStream *stream;
    bool writes;
    int depth;
};

// What an X client's text may set beside naming profiles: keys that
// describe the stream's data and its audio. A command, a device path, the
// pipes of an encoder or a variable of its environment (every recorded pair
// becomes one) would let any client run programs, read or write files as the
// program's user: those come only from the profiles the user installed.
const char *const clientKeys[] = {
    "QVTdescription_en", "QVTcontentType",  "QVTaudioChannels",   "QVTaudioSampleRate",
    "QVTaudioBalance",   "QVTblockSize",    "QVTreadAudioPorts",  "QVTreadAudioVolume",
    "QVTreadInterval",   "QVTreadMayClose", "QVTwriteAudioPorts", "QVTwriteAudioVolume",
    "QVTwriteOff",
};

// A statement of a client's text: a profile named by QVTname or by a key
// without value, or a key of clientKeys.
const char *refuseClientKey(const char *key, const char *value)
{
    if (value[0] == '\0' || strcasecmp(key, "QVTname") == 0)
        return NULL;
    for (const char *allowed : clientKeys)
        if (strcasecmp(key, allowed) == 0)
            return NULL;
    return msgFormat("A client may not set '%.60s' in a multimedia stream: only profiles "
                     "name commands, paths and the environment",
                     key);
}

const char *invalidStream(MultimediaStream *stream, const char *why)
{
    return msgFormat("Invalid multimedia stream '%s'%s", stream->name, why);
}

const char *recordPair(MultimediaStream *stream, const char *key, const char *value)
{
    size_t keyLength = strlen(key) + 1, valueLength = strlen(value) + 1;
    // Room for the pair and the closing empty key.
    if (stream->settingsLength + keyLength + valueLength + 1 > sizeof stream->settings)
        return invalidStream(stream, msgFormat(": its settings exceed %zu bytes", mmSettingsLimit));
    char *at = stream->settings + stream->settingsLength;
    memcpy(at, key, keyLength);
    memcpy(at + keyLength, value, valueLength);
    stream->settingsLength += keyLength + valueLength;
    stream->settings[stream->settingsLength] = '\0';
    return NULL;
}

const char *setPath(Applier *a, MultimediaPort *port, const char *path)
{
    if (strlen(path) >= sizeof port->devicePath)
        return invalidStream(a->stream, ": path too long");
    port->method = mmMethodDevice;
    strCopyBounded(port->devicePath, path, sizeof port->devicePath);
    return NULL;
}

const char *setCommand(MultimediaPort *port, const char *command)
{
    if (!replaceText(&port->command, command))
        return msgOutOfMemory(__FILE__, __LINE__);
    port->method = mmMethodCommand;
    return NULL;
}

// A side's key: the port when the stream has that side, else NULL (the pair
// is only recorded).
MultimediaPort *sourceOf(Applier *a)
{
    return a->stream->source->reads ? a->stream->source : NULL;
}

MultimediaPort *sinkOf(Applier *a)
{
    return a->writes ? a->stream->sink : NULL;
}

const char *applyPorts(MultimediaPort *port, const char *key, const char *value);
const char *applyProfile(Applier *a, const char *name);

const char *applyStreamKey(Applier *a, const char *key, const char *value, bool *known)
{
    MultimediaStream *stream = a->stream;
    *known = true;
    if (strcasecmp(key, "QVTdescription_en") == 0) {
        strCopyBounded(stream->descriptionText, value, sizeof stream->descriptionText);
        stream->description = stream->descriptionText;
    } else if (strcasecmp(key, "QVTcontentType") == 0) {
        strCopyBounded(stream->contentType, value, sizeof stream->contentType);
    } else if (strcasecmp(key, "QVTaudioChannels") == 0) {
        stream->audioChannels = uint8_t(numberOf(value));
    } else if (strcasecmp(key, "QVTaudioSampleRate") == 0) {
        stream->audioSampleRate = uint32_t(numberOf(value));
    } else if (strcasecmp(key, "QVTaudioBalance") == 0) {
        stream->audioBalance = uint8_t(numberOf(value));
    } else if (strcasecmp(key, "QVTpath") == 0) {
        if (sourceOf(a) != NULL)
            if (const char *failure = setPath(a, sourceOf(a), value))
                return failure;
        if (sinkOf(a) != NULL)
            return setPath(a, sinkOf(a), value);
    } else if (strcasecmp(key, "QVTblockSize") == 0) {
        stream->source->blockSize = uint32_t(numberOf(value));
        if (stream->sink != NULL)
            stream->sink->blockSize = stream->source->blockSize;
    } else {
        *known = false;
    }
    return NULL;
}

const char *applySourceKey(MultimediaPort *port, Applier *a, const char *key, const char *value)
{
    if (strcasecmp(key, "QVTreadPath") == 0)
        return setPath(a, port, value);
    if (strcasecmp(key, "QVTreadCmd") == 0)
        return setCommand(port, value);
    if (strcasecmp(key, "QVTreadPipes") == 0)
        port->pipeCount = uint8_t(numberOf(value));
    else if (strcasecmp(key, "QVTreadThreaded") == 0)
        port->threaded = numberOf(value) == 1;
    else if (strcasecmp(key, "QVTreadSize") == 0)
        port->readSize = uint32_t(std::clamp(numberOf(value), 0L, long(UINT32_MAX)));
    else if (strcasecmp(key, "QVTreadInterval") == 0)
        port->readInterval = uint32_t(numberOf(value));
    else if (strcasecmp(key, "QVTreadNeedsSigTerm") == 0)
        port->needsSigTerm = uint8_t(numberOf(value));
    else if (strncasecmp(key, "QVTread", 7) == 0)
        return applyPorts(port, key + 7, value);
    return NULL;
}

const char *applySinkKey(MultimediaPort *port, Applier *a, const char *key, const char *value)
{
    if (strcasecmp(key, "QVTwritePath") == 0)
        return setPath(a, port, value);
    if (strcasecmp(key, "QVTwriteCmd") == 0)
        return setCommand(port, value);
    if (strcasecmp(key, "QVTwriteOff") == 0)
        port->method = mmMethodOff;
    else if (strcasecmp(key, "QVTwritePipes") == 0)
        port->pipeCount = uint8_t(numberOf(value));
    else if (strcasecmp(key, "QVTwriteThreaded") == 0)
        port->threaded = numberOf(value) == 1;
    else if (strcasecmp(key, "QVTwriteBuffered") == 0)
        port->buffered = numberOf(value) == 1;
    else if (strcasecmp(key, "QVTwriteNeedsSigTerm") == 0)
        port->needsSigTerm = uint8_t(numberOf(value));
    else if (strncasecmp(key, "QVTwrite", 8) == 0)
        return applyPorts(port, key + 8, value);
    return NULL;
}

// "AudioPorts" and "AudioVolume" after the side's prefix.
const char *applyPorts(MultimediaPort *port, const char *key, const char *value)
{
    if (strcasecmp(key, "AudioPorts") == 0 && !replaceText(&port->audioPorts, value))
        return msgOutOfMemory(__FILE__, __LINE__);
    if (strcasecmp(key, "AudioVolume") == 0)
        port->volume = volumeOf(value);
    return NULL;
}

const char *applyPair(Applier *a, const char *key, const char *value)
{
    if (strcasecmp(key, "QVTname") == 0)
        return applyProfile(a, value);
    if (value[0] == '\0')
        return applyProfile(a, key);
    if (const char *failure = recordPair(a->stream, key, value))
        return failure;
    bool known;
    if (const char *failure = applyStreamKey(a, key, value, &known))
        return failure;
    if (known)
        return NULL;
    if (strncasecmp(key, "QVTread", 7) == 0)
        return sourceOf(a) ? applySourceKey(sourceOf(a), a, key, value) : NULL;
    if (strncasecmp(key, "QVTwrite", 8) == 0)
        return sinkOf(a) ? applySinkKey(sinkOf(a), a, key, value) : NULL;
    return NULL;
}

// Unknown names are skipped.
const char *applyProfile(Applier *a, const char *name)
{
    const MultimediaProfile *profile = mmLookupProfile(name);
    if (profile == NULL || profile->settings == NULL)
        return NULL;
    if (++a->depth > profileDepthLimit)
        return invalidStream(a->stream, msgFormat(": profile '%s' names itself", profile->name));
    for (const char *key = profile->settings; key[0] != '\0';) {
        const char *value = key + strlen(key) + 1;
        if (const char *failure = applyPair(a, key, value))
            return failure;
        key = value + strlen(value) + 1;
    }
    a->depth--;
    return NULL;
}

const char *applySettingsText(Applier *a, const char *text)
{
    int statements = 0;
    for (const char *cursor = text; *cursor != '\0';) {
        char *key, *value;
        if (const char *failure = cfgSplitStatement(&cursor, &key, &value)) {
            logProblem(failure, __FILE__, __LINE__);
            return invalidStream(a->stream, "");
        }
        const char *failure = NULL;
        if (key[0] != '\0') {
            statements++;
            failure = applyPair(a, key, value);
        }
        free(key);
        free(value);
        if (failure != NULL)
            return failure;
    }
    return statements == 0 ? invalidStream(a->stream, "") : NULL;
}

// The first statement of a client's text that it may not make; a text that
// does not split is left to applySettingsText to refuse.
const char *refuseClientText(const char *text)
{
    for (const char *cursor = text; *cursor != '\0';) {
        char *key, *value;
        if (cfgSplitStatement(&cursor, &key, &value) != NULL)
            return NULL;
        const char *failure = key[0] != '\0' ? refuseClientKey(key, value) : NULL;
        free(key);
        free(value);
        if (failure != NULL)
            return failure;
    }
    return NULL;
}

// ---- Opening ----

const char *prepareSides(MultimediaStream *stream, unsigned options)
{
    stream->source = newPort((options & mmOptionReads) != 0);
    if (stream->source == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    MultimediaPort *source = stream->source;
    if (source->reads) {
        source->readSize = uint32_t(numberOf(mmGetSetting("QVTreadSize")));
        source->readInterval = 100;
        source->volume = volumeOf(mmGetSetting("QVTreadAudioVolume"));
        if (!replaceText(&source->audioPorts, mmGetSetting("QVTreadAudioPorts")))
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    if (options & mmOptionWrites) {
        stream->sink = newPort(false);
        if (stream->sink == NULL)
            return msgOutOfMemory(__FILE__, __LINE__);
        stream->sink->volume = volumeOf(mmGetSetting("QVTwriteAudioVolume"));
        if (!replaceText(&stream->sink->audioPorts, mmGetSetting("QVTwriteAudioPorts")))
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    return NULL;
}

const char *checkMethods(MultimediaStream *stream)
{
    MultimediaPort *source = stream->source;
    if (source->reads) {
        if (source->method == mmMethodUnset)
            return msgFormat("No multimedia source '%s' in %s:%s", stream->name, hostName(),
                             mmGetSetting("QVTprofilesPath"));
        // A client's text chooses the size of a buffer the proxy allocates.
        if (source->readSize == 0 || source->readSize > mmReadSizeLimit)
            return invalidStream(stream, msgFormat(": read size %u is not within 1..%u",
                                                   source->readSize, mmReadSizeLimit));
        source->readBuffer = static_cast<unsigned char *>(memAlloc(source->readSize));
        if (source->readBuffer == NULL)
            return msgOutOfMemory(__FILE__, __LINE__);
    }
    if (stream->sink != NULL && stream->sink->method == mmMethodUnset)
        return msgFormat("No multimedia sink '%s' in %s:%s", stream->name, hostName(),
                         mmGetSetting("QVTprofilesPath"));
    return NULL;
}

bool sameSink(const MultimediaPort *mine, const MultimediaPort *other)
{
    if (other == NULL || other->method != mine->method)
        return false;
    switch (mine->method) {
    case mmMethodDevice: return strcmp(mine->devicePath, other->devicePath) == 0;
    case mmMethodCommand:
        return (mine->pipeCount >= 2 || other->pipeCount >= 2) &&
               strcmp(mine->command, other->command) == 0;
    default:
        logProblem(msgFormat("UNE (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
        return true;
    }
}

void shareSink(MultimediaStream *stream)
{
    for (MultimediaStream *other = mmStreamList; other != NULL; other = other->next) {
        // A port whose stop runs in the background is not taken up again.
        if (other->sink != NULL && other->sink->shareCount < UINT8_MAX &&
            other->sink->closers == 0 && sameSink(stream->sink, other->sink)) {
            freePort(stream->sink);
            stream->sink = other->sink;
            stream->sink->shareCount++;
            return;
        }
    }
}

void makeThreaded(MultimediaPort *port)
{
    if (port != NULL && !port->threaded && !port->buffered)
        port->threaded = true;
}

void freeStream(MultimediaStream *stream)
{
    freePort(stream->source);
    if (stream->sink != NULL && stream->sink->shareCount > 0)
        stream->sink->shareCount--;
    else
        freePort(stream->sink);
    outbRelease(&stream->sinkBuffer);
    free(stream);
}

const char *openSides(MultimediaStream *stream, const char *contentType, unsigned options,
                      bool fromClient)
{
    if (const char *failure = prepareSides(stream, options))
        return failure;
    if (fromClient)
        if (const char *failure = refuseClientText(stream->name))
            return failure;
    Applier applier = {stream, stream->sink != NULL, 0};
    if (const char *failure = applySettingsText(&applier, stream->name))
        return failure;
    if (const char *failure = convChoose(stream, contentType))
        return failure;
    if (const char *failure = checkMethods(stream))
        return failure;
    if (stream->sink != NULL)
        shareSink(stream);
    stream->usesSecondPipe = stream->sink != NULL && stream->sink->method == mmMethodCommand &&
                             stream->sink->pipeCount >= 2 && contentType == NULL;
    if (options & mmOptionThreaded) {
        makeThreaded(stream->source->reads ? stream->source : NULL);
        makeThreaded(stream->sink);
    }
    return NULL;
}

// ---- Starting and stopping ----

int openDevice(MultimediaStream *stream, MultimediaPort *port, int flags, const char **failure)
{
    int fd = open(port->devicePath, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *failure = msgFormat("Can't open '%s' for %s: %s", port->devicePath, stream->description,
                             msgErrno(errno));
        return -1;
    }
    if (stream->audioChannels != 0) {
        *failure = mmOssSetUp(stream, port, fd);
        if (*failure != NULL) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void closeDescriptor(int *fd)
{
    if (*fd > 2 && close(*fd) < 0)
        logEmit(logErrorChannel, __FILE__, __LINE__,
                logFormat("Can't close multimedia stream: %s", msgErrno(errno)));
    *fd = -1;
}

const char *openDevices(MultimediaStream *stream)
{
    const char *failure = NULL;
    MultimediaPort *source = stream->source;
    if (source->reads && source->method == mmMethodDevice) {
        stream->sourceFd = openDevice(stream, source, O_RDONLY, &failure);
        if (failure != NULL)
            return failure;
    }
    if (stream->sink != NULL && stream->sink->method == mmMethodDevice) {
        stream->sinkBuffer.fd = openDevice(stream, stream->sink, O_WRONLY, &failure);
        if (failure != NULL)
            closeDescriptor(&stream->sourceFd);
    }
    return failure;
}

uint8_t methodOf(const MultimediaStream *stream)
{
    // mmOpenStream takes no stream that neither reads nor writes, so one that does not read has its
    // sink.
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
    return stream->source->reads ? stream->source->method : stream->sink->method;
}

const char *startConversions(MultimediaStream *stream)
{
    MultimediaPort *source = stream->source;
    if (source->reads && source->conversion != NULL)
        if (const char *failure = convStart(source->conversion, stream, &source->conversionState))
            return failure;
    if (stream->sink != NULL && stream->sinkConversion != NULL) {
        const char *failure =
            convStart(stream->sinkConversion, stream, &stream->sinkConversionState);
        if (failure != NULL && source->reads && source->conversion != NULL)
            convStop(source->conversion, source->conversionState);
        return failure;
    }
    return NULL;
}

void stopConversions(MultimediaStream *stream)
{
    MultimediaPort *source = stream->source;
    if (source->reads && source->conversion != NULL)
        convStop(source->conversion, source->conversionState);
    if (stream->sink != NULL && stream->sinkConversion != NULL)
        convStop(stream->sinkConversion, stream->sinkConversionState);
}

const char *startSides(MultimediaStream *stream)
{
    switch (methodOf(stream)) {
    case mmMethodDevice: return openDevices(stream);
    case mmMethodOff: return NULL;
    case mmMethodCommand: return mmStartCommand(stream);
    default: return "Unknown method";
    }
}

const char *startTasks(MultimediaStream *stream)
{
    MultimediaPort *source = stream->source;
    if (source->reads && source->threaded && source->readTask == NULL)
        if (const char *failure =
                thrTaskCreate(thrPool, "mmReadStream", streamTaskFlags, &source->readTask))
            return failure;
    if (stream->sink != NULL && stream->sink->threaded)
        return thrTaskCreate(thrPool, "mmWriteStream", streamTaskFlags, &stream->writeTask);
    return NULL;
}

void stopSource(MultimediaStream *stream)
{
    MultimediaPort *source = stream->source;
    if (source->readTask != NULL) {
        PoolResults *rest = thrTaskFinish(source->readTask);
        if (rest != NULL && rest->count > 0)
            logProblem("WIP", __FILE__, __LINE__);
        thrResultsFree(rest);
        source->readTask = NULL;
    }
}

// Restores the mixer's recording source that a device source chose.
void restoreMixer(MultimediaStream *stream)
{
    MultimediaPort *source = stream->source;
    if (!source->reads || stream->sourceFd < 0 || source->audioPorts == NULL ||
        strstr(source->audioPorts, "mixer") == NULL)
        return;
    int value = stream->savedRecordingSource;
    if (ossControl(stream->sourceFd, ossWriteRecordingSource, &value) < 0)
        logEmit(logWarningChannel, __FILE__, __LINE__,
                logFormat("Can't restore OSS ports for %s: %s", stream->description,
                          msgErrno(errno)));
}

// ---- Stops in the background ----

// One stop handed to the closing thread. The main thread leaves the stream
// and its ports alone until the stop comes back in the done list.
struct Closing {
    MultimediaStream *stream;
    bool sourceDone;
    bool sinkDone;
    uint32_t grace;
    int pops; // handler pushes the end of its process left to pop
};

// The closing thread takes the stops one after the other, so that the stop
// of the last stream of a shared sink port follows those of the others.
struct CloseQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Closing *> waiting;
    std::vector<Closing *> done;
    bool running; // the thread works on a stop
    bool threadStarted;
};

// Never destroyed: the detached thread may wait on it while the process ends.
CloseQueue &closeQueue()
{
    static CloseQueue *queue = new CloseQueue();
    return *queue;
}

void closeThread()
{
    CloseQueue &queue = closeQueue();
    std::unique_lock<std::mutex> hold(queue.lock);
    for (;;) {
        queue.changed.wait(hold, [&] { return !queue.waiting.empty(); });
        Closing *closing = queue.waiting.front();
        queue.waiting.pop_front();
        queue.running = true;
        hold.unlock();
        MultimediaStream *stream = closing->stream;
        if (stream->sink != NULL)
            mmFinishWriting(stream);
        if (methodOf(stream) == mmMethodCommand)
            closing->pops =
                mmStopProcess(stream, closing->sourceDone, closing->sinkDone, closing->grace);
        hold.lock();
        queue.running = false;
        queue.done.push_back(closing);
        queue.changed.notify_all();
    }
}

// What may wait: data still to write, or an encoder or source process.
bool stopMayWait(MultimediaStream *stream)
{
    return methodOf(stream) == mmMethodCommand ||
           (stream->sink != NULL &&
            (stream->writeTask != NULL || stream->sinkBuffer.first != NULL));
}

const char *closeInBackground(MultimediaStream *stream, bool sourceDone, bool sinkDone)
{
    Closing *closing = static_cast<Closing *>(memCalloc(1, sizeof(Closing)));
    if (closing == NULL)
        return msgOutOfMemory(__FILE__, __LINE__);
    *closing = Closing{stream, sourceDone, sinkDone, mmEncoderGrace, 0};
    CloseQueue &queue = closeQueue();
    std::lock_guard<std::mutex> hold(queue.lock);
    if (!queue.threadStarted) {
        try {
            std::thread(closeThread).detach();
        } catch (const std::system_error &error) {
            free(closing);
            return msgFormat("Can't start the thread that closes streams: %s", error.what());
        }
        queue.threadStarted = true;
    }
    std::atomic_ref<bool>(stream->closing).store(true);
    if (stream->sink != NULL)
        stream->sink->closers++;
    queue.waiting.push_back(closing);
    queue.changed.notify_all();
    return NULL;
}

// The rest of a stop, on the main thread.
void finishStopping(MultimediaStream *stream)
{
    stopConversions(stream);
    if (methodOf(stream) == mmMethodDevice) {
        restoreMixer(stream);
        closeDescriptor(&stream->sourceFd);
        closeDescriptor(&stream->sinkBuffer.fd);
    }
}

void finishClosing(Closing *closing)
{
    MultimediaStream *stream = closing->stream;
    finishStopping(stream);
    for (int i = 0; i < closing->pops; i++)
        mmPopHandlers();
    if (stream->sink != NULL)
        stream->sink->closers--;
    std::atomic_ref<bool>(stream->closing).store(false);
    mmStreamError(stream); // logs what the stop found
    if (stream->destroyed)
        freeStream(stream);
    free(closing);
}

// Waits until the background stops are over (a deadline of 0: does not
// wait); true when they are.
bool waitForCloses(std::chrono::steady_clock::time_point deadline, bool waits)
{
    CloseQueue &queue = closeQueue();
    std::unique_lock<std::mutex> hold(queue.lock);
    auto idle = [&] { return queue.waiting.empty() && !queue.running; };
    return waits ? queue.changed.wait_until(hold, deadline, idle) : idle();
}

} // namespace

void mmFinishCloses()
{
    CloseQueue &queue = closeQueue();
    std::vector<Closing *> done;
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        done.swap(queue.done);
    }
    for (Closing *closing : done)
        finishClosing(closing);
}

bool mmCloseWait(uint32_t ms)
{
    bool idle =
        waitForCloses(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), ms > 0);
    mmFinishCloses();
    return idle;
}

bool mmClosing(MultimediaStream *stream)
{
    return std::atomic_ref<bool>(stream->closing).load();
}

// ---- Public operations ----

namespace {

MultimediaStream *openStream(const char *settingsText, const char *contentType, unsigned options,
                             bool fromClient, const char **message)
{
    *message = NULL;
    if ((options & (mmOptionReads | mmOptionWrites)) == 0 ||
        (options & ~(mmOptionReads | mmOptionWrites | mmOptionThreaded)) != 0) {
        *message = msgFormat("Invalid multimedia stream option 0x%x", options);
        return NULL;
    }
    MultimediaStream *stream =
        static_cast<MultimediaStream *>(memCalloc(1, sizeof(MultimediaStream)));
    if (stream == NULL) {
        *message = msgOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    stream->sourceFd = -1;
    outbInit(&stream->sinkBuffer, -1, NULL, NULL);
    strCopyBounded(stream->name, settingsText, sizeof stream->name);
    stream->description = stream->name;
    strCopyBounded(stream->contentType, "unspecified", sizeof stream->contentType);
    stream->audioBalance = 101;
    *message = openSides(stream, contentType, options, fromClient);
    if (*message != NULL) {
        freeStream(stream);
        return NULL;
    }
    linkAppend(mmStreamList, stream);
    return stream;
}

} // namespace

MultimediaStream *mmOpenStream(const char *settingsText, const char *contentType, unsigned options,
                               const char **message)
{
    return openStream(settingsText, contentType, options, false, message);
}

MultimediaStream *mmOpenClientStream(const char *settingsText, const char *contentType,
                                     unsigned options, const char **message)
{
    return openStream(settingsText, contentType, options, true, message);
}

const char *mmStartStream(MultimediaStream *stream)
{
    // A stream, or its sink port, whose last stop still ends in the
    // background: every such stop is bounded, the wait too.
    if (stream->closing || (stream->sink != NULL && stream->sink->closers > 0))
        if (!mmCloseWait(restartWaitLimit))
            return msgFormat("Multimedia stream %s is still stopping", stream->description);
    if (mmHasError(stream))
        return mmStreamError(stream);
    if (stream->startCount > 0) {
        stream->startCount++;
        return NULL;
    }
    const char *failure = startConversions(stream);
    if (failure == NULL) {
        failure = startSides(stream);
        if (failure != NULL)
            stopConversions(stream);
    }
    if (failure != NULL) {
        mmSetError(stream, failure);
        return mmStreamError(stream);
    }
    stream->startCount++;
    stream->source->startCount++;
    if (stream->sink != NULL)
        stream->sink->startCount++;
    if (const char *taskFailure = startTasks(stream)) {
        mmSetError(stream, taskFailure);
        mmStopStream(stream);
        return mmStreamError(stream);
    }
    return NULL;
}

const char *mmStopStream(MultimediaStream *stream)
{
    if (stream->startCount == 0 || --stream->startCount > 0)
        return mmStreamError(stream);
    MultimediaPort *source = stream->source;
    bool sourceDone = source->startCount > 0 && --source->startCount == 0;
    if (sourceDone)
        stopSource(stream);
    bool sinkDone = false;
    if (stream->sink != NULL)
        sinkDone = stream->sink->startCount > 0 && --stream->sink->startCount == 0;
    if (stopMayWait(stream)) {
        const char *failure = closeInBackground(stream, sourceDone, sinkDone);
        if (failure == NULL)
            return mmStreamError(stream);
        mmSetError(stream, failure); // then in the foreground after all
    }
    if (stream->sink != NULL)
        mmFinishWriting(stream);
    uint8_t method = methodOf(stream);
    if (method == mmMethodCommand) {
        for (int pops = mmStopProcess(stream, sourceDone, sinkDone, mmEncoderGrace); pops > 0;
             pops--)
            mmPopHandlers();
    } else if (method != mmMethodDevice && method != mmMethodOff) {
        logProblem(msgFormat("UNE (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
    }
    finishStopping(stream);
    return mmStreamError(stream);
}

void mmDestroyStream(MultimediaStream *stream)
{
    if (stream == NULL)
        return;
    while (stream->startCount > 0)
        mmStopStream(stream);
    linkUnlink(mmStreamList, stream);
    if (stream->closing)
        stream->destroyed = true;
    else
        freeStream(stream);
}

// ---- OSS set-up ----

const char *mmOssSetUp(MultimediaStream *stream, MultimediaPort *port, int fd)
{
    const char *description = stream->description;
    int value;
    if (port->reads) {
        uint32_t mask = ossRecordingSourceOf(port->audioPorts);
        value = int(mask);
        if (mask != 0 && ossControl(fd, ossWriteRecordingSource, &value) < 0)
            return msgFormat("Can't set OSS ports for %s: %s", description, msgErrno(errno));
        if (port->volume != mmVolumeUnset) {
            int level = port->volume * 255 / 100;
            value = level + 256 * level;
            if (ossControl(fd, ossWriteRecordingLevel, &value) < 0)
                logEmit(logWarningChannel, __FILE__, __LINE__,
                        logFormat("Can't set audio input volume"));
        }
    }
    value = ossFormatOf(stream->contentType);
    if (value == 0)
        return msgFormat("Unsupported OSS format %s for %s", stream->contentType, description);
    if (ossControl(fd, ossSetFormat, &value) < 0)
        return msgFormat("Can't set OSS format for %s: %s", description, msgErrno(errno));
    value = stream->audioChannels;
    if (value != 0 && ossControl(fd, ossSetChannels, &value) < 0)
        return msgFormat("Can't set OSS audio channels for %s: %s", description, msgErrno(errno));
    value = int(stream->audioSampleRate);
    if (value != 0) {
        if (ossControl(fd, ossSetSpeed, &value) < 0)
            return msgFormat("Can't set OSS sample rate for %s: %s", description, msgErrno(errno));
        if (uint32_t(value) != stream->audioSampleRate)
            logEmit(logNoteChannel, __FILE__, __LINE__,
                    logFormat("Exact audio sample rate is %d", value));
    }
    return NULL;
}
