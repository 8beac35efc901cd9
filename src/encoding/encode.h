// encoding/encode.h - Encoders: blocks of recorded data through the codec
// layer chain of their data class, with block headers, encoded in parallel on
// the thread pool and emitted in the order they were handed in.
//
// Data classes: the first character of a class text picks the chain: 'H'
// header blocks (a reader may start at one), 'R' recorded requests, 'I' image
// data. Every 'H' block starts a new generation, and codec state is never
// shared across generations: the first block of a class in a generation gets
// a fresh EncodingStream with its own stream id, layer instances and metadata
// header. While every stream of a class and generation is in use another is
// made, up to one for each job that can encode at once (the workers and the
// submitting thread), so several workers can encode one class at once; past
// that, jobs share the stream with the fewest jobs bound.
//
// Output: the append callback (callback mode), a stdio stream (file mode), or
// the caller's buffer (encEncodeBlock). A stream's metadata header goes out
// exactly once, directly before its first block.
//
// Threads: an Encoder is driven by one thread (the main thread in the proxy);
// its jobs run on pool workers. Lock order: output lock, then list lock, then
// generation lock. A job gets its stream and its turn on it when it is
// submitted, in submission order, and encodes when its turn comes: a stream's
// layer state advances in the order its blocks are emitted. A failing job's
// text is kept as the task error: every later submit returns it and encDestroy
// reports it as "<text> in subtask".
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "encoding/decode.h"
#include "encoding/layers.h"

struct DataBlock;
struct iovec;
struct PoolTask;
struct ThreadPool;
struct lua_State;

constexpr size_t encClassTextSize = 80;
// Room encMaxEncodedSize adds for the metadata header and the block header.
constexpr size_t encHeaderRoom = 64;
// Copies of gathered blocks kept for the next ones, and the largest kept.
constexpr int encSpareSourceMax = 8;
constexpr size_t encSpareSourceBytesMax = 4u << 20;

struct LayerSpec {
    const CodecLayer *layer;
    int level;
};

// The layers of one data class, in encoding order.
struct LayerChain {
    LayerChain *next;  // creation order
    char letter;       // 'H', 'R' or 'I'
    int count;
    LayerSpec specs[layerChainMax];
};

struct EncodingStream {
    EncodingStream *next;
    EncodingStream *prev;  // the head's prev is the tail
    char dataClass[encClassTextSize];
    int layerCount;
    LayerInstance layers[layerChainMax];  // encoding order
    bool metadataEmitted;  // set under the output lock and the list lock
    uint64_t generation;
    ScratchPair scratch;
    int boundJobs;         // list lock: jobs bound to it that have not encoded yet
    uint64_t nextTurn;     // list lock: the turn of the next job bound to it
    uint64_t turn;         // turn lock: the bound job that may encode now
    int useCount;          // list lock: bindings, references and waiting results
    unsigned streamId;     // 0..255
    unsigned char metadata[hdrRoom];
    size_t metadataLength;
    LayerChain *chain;
    uint64_t encodedBytes;
};

// Receives each block in order: output holds the metadata header (first block
// of its stream), the block header and the encoded data, or with headers off
// the encoded data alone.
typedef void EncAppendCallback(void *userData, void *extra, const unsigned char *source,
                               size_t sourceLength, const unsigned char *output,
                               size_t outputLength);
// The stream position before a block's headers and the bytes it takes
// (metadata header, if still due, and encoded data).
typedef void EncPositionCallback(void *userData, int64_t position, size_t length);
// Called on the thread that ran a job, once the job is over and whatever it
// could emit is out: the owner may look at the backlog again.
typedef void EncJobDoneCallback(void *userData);
// Called once the pieces of a gathered block are copied (or will never be):
// the owner may free or reuse them.
typedef void EncSourceConsumedCallback(void *userData, void *extra);

struct Encoder {
    int blockHeadersOff;
    unsigned char *key;
    size_t keyLength;
    lua_State *profileState;
    EncodingStream *streams;
    pthread_mutex_t generationLock;  // recursive
    uint64_t generation;
    ThreadPool *pool;
    pthread_mutex_t listLock;        // recursive
    pthread_mutex_t outputLock;      // recursive
    PoolTask *simpleTask;            // inline, results unordered
    PoolTask *parallelTask;          // workers, results in order
    unsigned track;                  // 0 none, else 1..255
    LayerChain *chains;
    pthread_mutex_t statisticsLock;
    pthread_mutex_t turnLock;        // a leaf: guards the streams' turns
    pthread_cond_t turnChanged;      // broadcast when a stream's turn passes
    std::atomic<char *> taskError;   // heap copy of the first job error
    // Set by encSubmitWithoutWaiting: the owner keeps its own back-pressure.
    bool submitsWithoutWaiting;
    std::atomic<uint32_t> jobsInFlight; // submitted without waiting, not yet over
    EncJobDoneCallback *jobDone;     // NULL: nobody is told
    void *jobDoneData;
    // The copies of gathered blocks that are out, for the blocks to come: a
    // kept copy's pages stay mapped, so a worker's copy of the next block
    // of about that size neither allocates nor faults them in. At most one
    // per stream that can encode at once (encSpareSourceMax), the last given
    // back on top.
    pthread_mutex_t spareLock;       // a leaf
    int spareCount;
    unsigned char *spareSources[encSpareSourceMax];
    size_t spareCapacity[encSpareSourceMax];
};

// ---- Life ----

// A new Encoder for the profile text (a layer name, or a profile of the
// profile script) writing the track byte (0 none) in front of its headers,
// with the pool (NULL: every job runs inline).
const char *encCreate(const char *profile, unsigned track, ThreadPool *pool, Encoder **out);
// Finishes the tasks (waiting for their jobs), closes every stream and frees
// the Encoder, which is gone in every case. The statistics go into the buffer
// when one is given. NULL, the first error of the teardown, or "<task error>
// in subtask".
const char *encDestroy(Encoder *encoder, char *statistics, size_t size);
// Finishes both tasks, waiting for their jobs, and creates them again.
const char *encRestartTasks(Encoder *encoder);
// The parallel task as an inline one ("Modified parallel encoder"); the
// profile script's disableThreads.
const char *encDisableThreads(Encoder *encoder);

// ---- Settings ----

// From now on a submit never waits for the pool: the caller holds its own
// producers back while encBacklogged says so, and hears from jobDone (on a
// pool thread) when to look again. Set before the first submit.
void encSubmitWithoutWaiting(Encoder *encoder, EncJobDoneCallback *jobDone, void *userData);
// More blocks submitted without waiting are not yet over than the pool's
// back-pressure limit (one without a pool): the owner's producers should
// wait.
bool encBacklogged(Encoder *encoder);

bool encHasKeyedLayer(Encoder *encoder);
const char *encSetKey(Encoder *encoder, const void *key, size_t length);
// Appends the layer to every chain but the 'H' ones.
const char *encAddLayerToChains(Encoder *encoder, const char *layerName, int level);
void encDisableBlockHeaders(Encoder *encoder);
void encEnableBlockHeaders(Encoder *encoder);
bool encBlockHeadersEnabled(Encoder *encoder);

// ---- Blocks ----

// The largest output a block of the class may need, headers included; 0 with
// the text in *error (error may be NULL) when the class has no chain or its
// stream cannot be made.
size_t encMaxEncodedSize(Encoder *encoder, size_t length, const char *dataClass,
                         const char **error);
// Queues the block; output (capacity, at least encMaxEncodedSize) receives it
// and the callback sees it, in submission order. The source and output stay
// the caller's and must live until the callback.
const char *encEncodeBlockAsync(Encoder *encoder, const void *source, size_t length,
                                const char *dataClass, unsigned char *output, size_t capacity,
                                EncAppendCallback *callback, void *userData, void *extra);
// The same for a block of length bytes given as count pieces that lie
// anywhere: the job's worker copies them together into a buffer of its own
// before it encodes, and then calls consumed (userData, extra) on that
// thread, also when the job fails; the pieces must live until then. The
// copy costs the submitting thread nothing. When an error is returned the
// block was not queued, consumed is never called, and the pieces are the
// caller's as before.
const char *encEncodeGatheredAsync(Encoder *encoder, const struct iovec *pieces, int count,
                                   size_t length, const char *dataClass, unsigned char *output,
                                   size_t capacity, EncAppendCallback *callback,
                                   EncSourceConsumedCallback *consumed, void *userData,
                                   void *extra);
// Queues the block (an 'R' block; the Encoder frees it) for the stream, where
// blocks are written in submission order.
const char *encEncodeToFile(Encoder *encoder, DataBlock *block, FILE *stream,
                            EncPositionCallback *callback, void *userData);
// Encodes at once. *output NULL: an allocated buffer is returned (the
// caller's to free); else *capacity must hold headers and data.
const char *encEncodeBlock(Encoder *encoder, const void *source, size_t length,
                           const char *dataClass, unsigned char **output, size_t *capacity);
// Starts a new generation: idle streams of older generations are dropped.
void encNewGeneration(Encoder *encoder);
// Re-encodes the block whose metadata header is at position in the file with
// the new bytes at offset inside it; only for chains of independent layers
// and when the re-encoded block has its old length. The block is freed.
const char *encOverwriteBlock(Encoder *encoder, DataBlock *block, FILE *stream,
                              int64_t position, size_t offset);

// ---- Reports ----

// "HC3+S32 encoding", or "unknown encoding" (static buffer).
const char *encDescribe(Encoder *encoder, const char *dataClass);
void encStatistics(Encoder *encoder, char *buffer, size_t size);
uint64_t encTotalOutput(Encoder *encoder);
uint64_t encTotalInput(Encoder *encoder);
// The index-th profile name of the profile script; NULL past the last.
const char *encProfileName(int index);
void encNotImplemented();

// ---- Chains (encoding/layers.cpp) ----

// Appends a layer to the chain ("none" in front is dropped first);
// "Unknown encoding algorithm '<name>'", or the refusal of a chain that
// cannot be named by a block header.
const char *layerAddSpec(Encoder *encoder, const char *layerName, LayerChain *chain, int level);
// A new empty chain of the class letter at the end of the Encoder's list.
const char *layerNewChain(Encoder *encoder, char letter, LayerChain **chain);
// The chains of a profile text: a layer name gives 'H', 'R' and 'I' chains of
// it ('H' of "S32" unless the layer is "none"), any other text goes to the
// profile script; "none" chains when none came of it.
const char *layerBuildChains(Encoder *encoder, const char *profile);
void layerFreeChains(Encoder *encoder);
// Closes the stream's layers (the first close error is returned at once),
// frees them, its scratch buffers and its metadata header.
const char *layerCloseStream(EncodingStream *stream);
// Every stream: closed and freed.
const char *layerCloseStreams(Encoder *encoder);
