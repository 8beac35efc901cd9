// encoding/multimedia.h - the multimedia library: profiles, streams with
// their encoder processes, and the data path through them.
//
// The profile file (named by XMULTIMEDIA_PROFILES) is a file of "name = value"
// statements (runtime/configfile.h): "Name" starts a profile, "Alias" gives it
// up to two further names, "condition:key = value" applies only when the
// setting named by the condition reads as a non-zero number, and "key =" with
// an empty value includes the settings of the profile named key.
//
// Profiles are read once per process and live for it; nothing frees them.
// Texts handed out stay valid for the process unless said otherwise.
// Main thread only, except the MediaChunk operations and mmSetError (below).
//
// A stream's settings text names profiles and pairs; its source side reads a
// device or the standard output of a command, its sink side writes a device
// or an encoder command fed through named pipes (the command's environment
// names them: QVTwritePipe, QVTwritePipe2, QVTreadPipe), or drops the data.
// Two streams whose sinks run the same command with two or more pipes share
// one process; a stream opened without content type writes into its second
// pipe. The signal handlers of SIGCHLD and SIGPIPE only note the
// signal: the main thread reaps, reads the log and logs when it next asks a
// stream for its state (mmStreamError, mmPollProcesses).
//
// Data moves through a stream as MediaChunks: the X front end wraps what a
// client writes, conversions (encoding/conversion.h) turn a chunk into one of
// another content type, and the sink writes it, on the main thread or on a
// worker. A chunk's reference count changes under the process-wide counter
// lock (memAddLocked16), so the main thread and workers may share a chunk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "runtime/outbuffer.h"

struct ConvRow;
struct PoolJob;
struct PoolTask;

struct MultimediaProfile {
    char name[60];
    char firstAlias[40];
    char secondAlias[40];
    // Packed pairs "key\0value\0", ended by an empty key; includes expanded.
    char *settings;
};

// Bounds of a profile's expanded settings: the packed pairs with their
// closing empty key, and the include expansions they took.
constexpr size_t mmSettingsLimit = 4096;
constexpr int mmIncludeLimit = 256;

// Reads the profile file once; later calls return the first call's result.
// NULL, "Environment variable XMULTIMEDIA_PROFILES not set - Be sure to start
// the wrapper script", the message of reading the file, or "Invalid
// multimedia profile '<name>': ..." when a profile's expanded settings pass a
// bound. An include cycle is logged as a warning and its include dropped.
// After a failure no profile is loaded.
const char *mmLoadProfiles();
// Frees the profiles; the next mmLoadProfiles reads the file again.
void mmUnloadProfiles();
// The value of a setting: the pair of the profile "QVTdefaultSettings" first,
// then the library's built-in values; "" when unknown. Numbers that the
// library forms itself (the profile count) live in a static buffer that the
// next call may overwrite.
const char *mmGetSetting(const char *key);
// The profile at index in file order; NULL past the last.
const MultimediaProfile *mmProfileAt(int index);
// By name, else first alias, else second alias (ignoring case); NULL when none.
const MultimediaProfile *mmLookupProfile(const char *name);
// The value of key in a packed settings list, ignoring case; NULL when absent.
const char *mmSettingsValue(const char *settings, const char *key);

// More profile queries: the n-th profile (from 0) whose settings hold every
// pair of the text (an empty value matches any value of its name), and a
// heap copy of the value of the text's last statement named name (NULL when
// none); the caller frees it.
const MultimediaProfile *mmMatchProfile(const char *settingsText, int n);
char *mmSpecValue(const char *settingsText, const char *name);

// ---- Streams ----

enum MultimediaMethod : uint8_t {
    mmMethodUnset = 0,
    mmMethodDevice = 1,
    mmMethodCommand = 2,
    mmMethodOff = 5,        // the data is dropped
};

// Option bits of mmOpenStream.
constexpr unsigned mmOptionReads = 0x1;
constexpr unsigned mmOptionWrites = 0x2;
// A side whose settings chose neither threaded nor buffered becomes threaded.
constexpr unsigned mmOptionThreaded = 0x4;

constexpr size_t mmPathSize = 4096;
constexpr uint8_t mmVolumeUnset = 127;

// One side of a stream. A sink port may serve several streams: shareCount
// counts those beyond the first, and the last one to go frees it.
struct MultimediaPort {
    bool reads;                 // the source side of a stream that reads
    bool threaded;
    bool buffered;
    uint8_t method;             // MultimediaMethod
    uint8_t shareCount;
    uint8_t startCount;
    uint8_t volume;             // 0..100, mmVolumeUnset when not given
    char *audioPorts;           // OSS port names (heap)
    char devicePath[mmPathSize];
    PoolTask *readTask;         // a threaded source's, while started
    ConvRow *conversion;        // source conversion; NULL until chosen
    void *conversionState;
    uint32_t readSize;
    uint32_t readInterval;
    uint32_t blockSize;
    char *command;              // heap
    pid_t child;                // the encoder process started for this port; 0 when none
    char pipePath[mmPathSize];  // the source's read pipe or the sink's first input pipe
    char pipePath2[mmPathSize]; // the sink's second input pipe
    int pipeFd;                 // -1 when closed
    int pipeFd2;
    char logPath[mmPathSize];   // the encoder's standard error
    uint8_t pipeCount;
    uint8_t needsSigTerm;       // recorded only
    uint8_t closers;            // background stops that work on it (main thread)
    unsigned char *readBuffer;  // readSize bytes
    // A source's encoder that exited while its output may still be in the
    // pipe: the exit text becomes the error once a read finds the pipe empty
    // and closed (heap; NULL while it runs).
    char *exitText;
};

struct MultimediaStream {
    MultimediaStream *next;     // mmStreamList
    MultimediaStream *prev;
    MultimediaPort *source;     // always present
    int sourceFd;               // -1 when closed
    MultimediaPort *sink;       // NULL for a stream that does not write
    OutBuffer sinkBuffer;       // its fd is the sink descriptor (-1 when closed)
    PoolTask *writeTask;        // a threaded sink's, while started
    ConvRow *sinkConversion;    // NULL until chosen
    void *sinkConversionState;
    bool usesSecondPipe;
    char contentType[256];      // "unspecified" unless the settings name one
    uint8_t startCount;
    bool inEncoderChild;        // this copy runs in the encoder's child process
    bool error;                 // errorText holds the first error
    bool errorLogged;           // mmStreamError has logged it
    uint8_t audioChannels;
    uint8_t audioBalance;
    uint32_t audioSampleRate;
    int savedRecordingSource;
    char errorText[1024];
    char name[2048];            // the settings text it was opened with
    const char *description;    // messages name the stream by it
    char descriptionText[256];  // QVTdescription_en
    char settings[mmSettingsLimit]; // recorded pairs, packed like a profile's
    size_t settingsLength;      // without the closing empty key
    // Threaded sinks: bytes submitted and not yet written, guarded by the
    // counter lock; the bound below holds it.
    size_t queuedBytes;
    uint32_t chunksSubmitted;   // chunks that entered the sink, main thread
    uint32_t framesConverted;   // frames its sink conversion has made
    // Set by the main thread while the end of its last stop runs in the
    // background (read by workers through atomic_ref); destroyed marks a
    // stream mmDestroyStream left for the end of that to free.
    bool closing;
    bool destroyed;
};

// The open streams, oldest first.
extern MultimediaStream *mmStreamList;

// Bytes that a threaded sink holds queued before a writer waits
// (mmWriteData) and mmCanWrite says no, and that a threaded or buffered sink
// holds before mmSinkFull says yes: a client that writes faster than the
// encoder reads cannot grow the proxy's memory without end.
constexpr size_t mmWriteQueueLimit = size_t(16) << 20;

// The largest read size a source may ask for.
constexpr uint32_t mmReadSizeLimit = 16u << 20;

// How long, in microseconds of doubling sleeps from 100, an encoder command
// may take to open its pipes (about 13 s in all). Tests shorten it.
extern uint32_t mmPipeWaitLimit;

// How long, in milliseconds, an encoder whose input pipes were closed at
// stop may take to finish by itself before it is sent SIGTERM (and again
// before SIGKILL): an encoder killed at once would lose what still waits in
// its pipes.
extern uint32_t mmEncoderGrace;

// How long, in milliseconds, a stopped sink may take none of its remaining
// data before the rest is dropped.
extern uint32_t mmCloseStall;

// The DISPLAY that encoder processes started from now on are given in place
// of the proxy's own ("" keeps the proxy's): the proxy's environment must
// not change while pool threads may read it.
extern char mmChildDisplay[256];

// A stream with its settings applied and nothing running, or NULL with the
// message in *message: "Invalid multimedia stream option 0x%x", "Invalid
// multimedia stream '%s'" (empty, unreadable, settings beyond 4096 bytes,
// a read size beyond mmReadSizeLimit), "No multimedia source '%s' in %s:%s", "No multimedia sink ...",
// "%s does not support content type: %s". contentType NULL: the data is the
// stream's own type.
MultimediaStream *mmOpenStream(const char *settingsText, const char *contentType,
                               unsigned options, const char **message);
// The same for a text an X client sent, which any client of the display may
// send: its statements may name profiles (QVTname, or a key without value)
// and set only keys that describe the data and its audio (the stream's
// description and content type, audio channels, rate, balance, ports and
// volumes, read interval, block size, QVTreadMayClose, QVTwriteOff). Any
// other key, such as a command, a path, the pipe count or an environment
// variable, refuses the text with "A client may not set '<key>' in a
// multimedia stream: ..." before anything is applied of it; commands, paths
// and the encoders' environment come only from the profiles.
MultimediaStream *mmOpenClientStream(const char *settingsText, const char *contentType,
                                     unsigned options, const char **message);
// Opens devices or runs the encoder command; a started stream only counts
// one start more. NULL or the stream's (sticky) error text.
const char *mmStartStream(MultimediaStream *stream);
// One start less; the last one ends the work of both sides: remaining
// threaded writes are written, buffered data flushed, descriptors closed, an
// encoder process given mmEncoderGrace to finish, then sent SIGTERM, and
// reaped, its pipes and log removed. NULL or the stream's error text so far.
//
// A sink or encoder that does not take its input must not hold up the
// caller's run cycle: whatever may wait (queued or buffered data, an
// encoder's end) runs on a background thread, one stop after the other, and
// only waits as long as the sink takes data (mmCloseStall) and the encoder
// its grace. Its errors go to the log; the main thread finishes the stop
// (conversions, descriptors, memory) at its next call of the library or
// mmCloseWait. A stream restarted meanwhile waits for its stop to end.
const char *mmStopStream(MultimediaStream *stream);
// Stops the stream fully, frees its ports (a shared sink port when its last
// stream goes) and the stream, or leaves that to the end of its background
// stop. NULL is fine.
void mmDestroyStream(MultimediaStream *stream);
// Waits up to ms milliseconds for the background stops to end and finishes
// those that ended. True when none is left. Main thread.
bool mmCloseWait(uint32_t ms);
// Handles SIGCHLD and SIGPIPE noted since the last call: a stream whose
// encoder exited gets "<description> exited with code <n>: <log>". Main
// thread; the stream queries call it.
void mmPollProcesses();

// The first error of a stream sticks (at most 1023 characters); later ones
// are dropped. Any thread: workers set errors, and the log is the main
// thread's, so the text is logged when the main thread asks for it. In an
// encoder's child the text goes to standard error and the child exits 1.
void mmSetError(MultimediaStream *stream, const char *text);
// The stream's error text or NULL; logs "MULTIMEDIA: <text>" on the error
// channel the first time it returns it. Main thread.
const char *mmStreamError(MultimediaStream *stream);

// ---- Queries ----

// The settings text the stream was opened with.
const char *mmStreamName(MultimediaStream *stream);
// The source descriptor of a reading stream, else the sink descriptor.
int mmStreamFd(MultimediaStream *stream);
// The first recorded value of key, NULL when none.
const char *mmStreamSetting(MultimediaStream *stream, const char *key);
// Whether the last recorded value of key equals text, ignoring case.
bool mmStreamSettingIs(MultimediaStream *stream, const char *key, const char *text);
// Every recorded pair as "key=value " (each quoted when empty or holding
// white space; an empty value leaves "key "), a heap text the caller frees;
// NULL when out of memory.
char *mmStreamSettingsText(MultimediaStream *stream);

// ---- MediaChunks ----

typedef void MediaFreeFunction(void *data);

struct MediaChunk {
    unsigned char *data;
    size_t length;
    uint16_t references;        // 1 when made; change only under memAddLocked16
    uint16_t repeatCount;       // times the data is written; 0 when made
    MultimediaStream *stream;
    MediaFreeFunction *freeData; // NULL: the data lives inside the chunk
    // 1 + its place among the chunks the stream's sink took, given when the
    // sink takes it (main thread), so that a conversion on a worker knows the
    // stream's first frame; 0 for a chunk that no sink took.
    uint32_t ordinal;
};

// A copy of length bytes (bytes may be NULL: the data is left for the caller
// to fill). On allocation failure the stream gets "Out of memory (...)" and
// NULL comes back.
MediaChunk *mmChunkNew(MultimediaStream *stream, const void *bytes, size_t length);
// An unfilled chunk of length bytes with the stream and repeat count of like.
MediaChunk *mmChunkLike(const MediaChunk *like, size_t length);
// A chunk around outside data, which freeData (may be NULL) releases with the
// chunk. On failure the data stays the caller's.
MediaChunk *mmChunkWrap(MultimediaStream *stream, void *data, size_t length,
                        MediaFreeFunction *freeData);
// One more holder of the chunk. Any thread.
void mmChunkRetain(MediaChunk *chunk);
// One holder less; the last one frees the data and the chunk. NULL is fine.
// Any thread.
void mmChunkRelease(MediaChunk *chunk);

// ---- The data path (main thread unless said otherwise) ----

// Writes the chunk repeatCount times (at least once) to the stream's sink,
// converted: off drops it, a threaded sink queues it for its task (waiting
// while mmWriteQueueLimit bytes are queued, until the queue shrinks or the
// stream fails), a buffered one appends it to its OutBuffer and flushes, a
// direct one writes it now. The caller keeps its own reference. Failures
// become the stream's error.
void mmWriteData(MediaChunk *chunk, unsigned repeatCount);
// Whether a write now would neither block nor queue beyond the bound.
bool mmCanWrite(MultimediaStream *stream);
// Whether the sink holds mmWriteQueueLimit bytes or more not yet taken by
// its device or encoder (threaded: queued, or 256 chunks; buffered: in its
// OutBuffer). A writer that must not wait writes only while it is false:
// the next threaded write would wait for the queue to shrink, and a buffered
// sink grows without end. False once the stream failed or for a sink that
// drops its data.
bool mmSinkFull(MultimediaStream *stream);
// One non-blocking flush of every buffered sink, repeated every 5 ms while
// some sink holds more than 300 MiB.
void mmFlushBuffered();
// Reads at most the read size from the source: *data and *length (0 when
// nothing is there yet, negative after a failure). NULL or the error text.
const char *mmReadData(MultimediaStream *stream, const unsigned char **data, long *length);
