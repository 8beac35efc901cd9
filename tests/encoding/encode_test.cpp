// Encoders: every profile and layer name, the three output modes on pool
// workers, streams per class and generation, headers off, sticky task errors,
// the overwrite of a block in a file and the limits of chains and streams.
#include "codec_support.h"

#include "encoding/encode.h"
#include "runtime/memory.h"
#include "runtime/threadlib.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <chrono>
#include <condition_variable>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A pool of the test's own, freed at its end.
struct Pool {
    ThreadPool *pool = NULL;
    explicit Pool(uint32_t workers) { EXPECT_EQ(thrPoolCreate(workers, 0, &pool), nullptr); }
    ~Pool() { thrPoolFree(pool); }
};

struct EncoderFor {
    Encoder *encoder = NULL;
    EncoderFor(const char *profile, ThreadPool *pool, unsigned track = 0)
    {
        const char *error = encCreate(profile, track, pool, &encoder);
        EXPECT_EQ(error, nullptr) << profile << ": " << error;
    }
    ~EncoderFor() { EXPECT_EQ(encDestroy(encoder, NULL, 0), nullptr); }
};

// What the append callbacks saw, in the order they saw it.
struct Collected {
    std::mutex mutex;
    Bytes stream;
    std::vector<const void *> sources;
};

void collect(void *userData, void *extra, const unsigned char *source, size_t, const unsigned char *output,
             size_t length)
{
    Collected *collected = (Collected *)userData;
    std::lock_guard<std::mutex> hold(collected->mutex);
    collected->stream.insert(collected->stream.end(), output, output + length);
    collected->sources.push_back(source);
    EXPECT_EQ(extra, (void *)collected);
}

struct HeaderSeen {
    unsigned streamId;
    bool metadata;
};

// The headers of a block stream in order.
std::vector<HeaderSeen> headersOf(const Bytes &stream)
{
    std::vector<HeaderSeen> seen;
    ParsedHeader header;
    for (size_t at = 0; at < stream.size(); at += header.length + header.storedLength) {
        const char *error = hdrParse(stream.data() + at, stream.size() - at, &header);
        EXPECT_EQ(error, nullptr) << "at " << at;
        if (error)
            break;
        seen.push_back({header.streamId, header.hasLayers});
    }
    return seen;
}

Bytes decodeAll(const Bytes &stream, const uint8_t *key = NULL, size_t keyLength = 0)
{
    BlockReader *reader;
    EXPECT_EQ(decCreate(&reader), nullptr);
    if (key)
        decSetKey(reader, key, keyLength);
    Bytes out = decodeMemory(reader, stream);
    EXPECT_EQ(decDestroy(reader), nullptr);
    return out;
}

// encEncodeBlock of the block, as the bytes a reader gets.
Bytes encodeNow(Encoder *encoder, const Bytes &plain, const char *dataClass)
{
    unsigned char *output = NULL;
    size_t length = 0;
    const char *error = encEncodeBlock(encoder, plain.data(), plain.size(), dataClass, &output,
                                       &length);
    EXPECT_EQ(error, nullptr) << error;
    Bytes bytes(output, output + (error ? 0 : length));
    free(output);
    return bytes;
}

const char *const builtInProfiles[] = {
    "uncompressed", "off", "on", "gzip_fast_compression", "gzip_best_compression", "encrypted",
    "raw", "fast_compression", "fastcompression", "balanced_compression", "medium_compression",
    "mediumcompression", "best_compression", "strong_compression", "strongcompression",
    "ultra_compression", "compression",
};

TEST(EncodeTest, EveryProfileAndLayerNameEncodesWhatReadsBack)
{
    Pool pool(2);
    std::vector<std::string> profiles(std::begin(builtInProfiles), std::end(builtInProfiles));
    for (unsigned id = 0; id < layerCount; id++)
        profiles.push_back(layerById(id)->name);
    Bytes plain = compressibleBytes(40000, 40);
    for (const std::string &profile : profiles) {
        SCOPED_TRACE(profile);
        EncoderFor e(profile.c_str(), pool.pool);
        if (encHasKeyedLayer(e.encoder))
            encSetKey(e.encoder, testKey(), testKeyLength);
        Bytes stream;
        for (const char *dataClass : {"H", "R", "I10x10x24 0 0 0"})
            append(stream, encodeNow(e.encoder, plain, dataClass));
        Bytes expected = plain;
        append(expected, plain);
        append(expected, plain);
        if (encBlockHeadersEnabled(e.encoder))
            EXPECT_TRUE(decodeAll(stream, testKey(), testKeyLength) == expected);
        else
            EXPECT_TRUE(stream == expected);  // "raw": the data alone
    }
}

TEST(EncodeTest, LayerNamesGiveMaskedHeaderChains)
{
    Pool pool(1);
    const struct {
        const char *profile;
        const char *header;
        const char *requests;
    } cases[] = {
        {"HC2", "S32 encoding", "HC2 encoding"},
        {"none", "none encoding", "none encoding"},
        {"adler32", "S32 encoding", "ADLER32 encoding"},
    };
    for (const auto &c : cases) {
        EncoderFor e(c.profile, pool.pool);
        EXPECT_STREQ(encDescribe(e.encoder, "H"), c.header) << c.profile;
        EXPECT_STREQ(encDescribe(e.encoder, "R"), c.requests) << c.profile;
        EXPECT_STREQ(encDescribe(e.encoder, "I1x1x1 0 0 0"), c.requests) << c.profile;
        EXPECT_STREQ(encDescribe(e.encoder, "X"), "unknown encoding");
    }
}

TEST(EncodeTest, TwentyMegabytesToAFileOnFourWorkers)
{
    Pool pool(4);
    EncoderFor e("gzip_fast_compression", pool.pool);
    FILE *file = tmpfile();
    Bytes corpus = compressibleBytes(20 << 20, 41);
    int64_t lastPosition = -1;
    struct Positions {
        int64_t *last;
        bool ordered = true;
    } positions = {&lastPosition};
    auto note = [](void *userData, int64_t position, size_t length) {
        Positions *p = (Positions *)userData;
        p->ordered = p->ordered && position > *p->last && length > 0;
        *p->last = position;
    };
    for (size_t at = 0; at < corpus.size(); at += 65536) {
        size_t n = std::min<size_t>(65536, corpus.size() - at);
        DataBlock *block = memBlockNew((int32_t)n);
        memcpy(block->data, corpus.data() + at, n);
        ASSERT_EQ(encEncodeToFile(e.encoder, block, file, note, &positions), nullptr);
    }
    // Finishing the tasks waits for every block to be written.
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    EXPECT_TRUE(positions.ordered);
    rewind(file);
    BlockReader *reader;
    ASSERT_EQ(decCreate(&reader), nullptr);
    Bytes decoded, buffer(65536);
    const char *error = NULL;
    while (error == NULL) {
        size_t length = 0;
        error = decDecodeStream(reader, file, buffer.data(), buffer.size(), &length);
        decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + length);
    }
    EXPECT_STREQ(error, "end of file");
    EXPECT_EQ(decoded.size(), corpus.size());
    EXPECT_TRUE(decoded == corpus);
    EXPECT_GT(encTotalOutput(e.encoder), 0u);
    decDestroy(reader);
    fclose(file);
}

TEST(EncodeTest, CallbackModeKeepsTheOrderOfSubmission)
{
    Pool pool(4);
    EncoderFor e("fast_compression", pool.pool);
    Collected collected;
    std::vector<Bytes> blocks;
    for (int i = 0; i < 200; i++)
        blocks.push_back(i % 3 ? compressibleBytes(1000 + 397 * (i % 50), 100 + i)
                               : randomBytes(5 + 31 * i, 100 + i));
    std::vector<Bytes> outputs(blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) {
        // Every 25th an 'H' block in a new generation, while workers still
        // encode and emit blocks of the old one.
        const char *dataClass = i % 25 ? "R" : "H";
        if (i % 25 == 0)
            encNewGeneration(e.encoder);
        const char *error = NULL;
        outputs[i].resize(encMaxEncodedSize(e.encoder, blocks[i].size(), dataClass, &error));
        ASSERT_EQ(error, nullptr);
        ASSERT_EQ(encEncodeBlockAsync(e.encoder, blocks[i].data(), blocks[i].size(), dataClass,
                                      outputs[i].data(), outputs[i].size(), collect, &collected,
                                      &collected),
                  nullptr);
    }
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    ASSERT_EQ(collected.sources.size(), blocks.size());
    Bytes expected;
    for (size_t i = 0; i < blocks.size(); i++) {
        EXPECT_EQ(collected.sources[i], blocks[i].data()) << "block " << i;
        append(expected, blocks[i]);
    }
    EXPECT_TRUE(decodeAll(collected.stream) == expected);
}

// The pieces of gathered blocks, each a heap block of its own: given back
// once, after the worker copied them and before the block comes out.
struct GatheredPieces {
    std::mutex mutex;
    std::vector<std::vector<uint8_t *>> pieces;  // per block, freed when consumed
    std::vector<int> consumed;                   // per block
    std::vector<int> appended;                   // per block: consumed before
    Bytes stream;
};

void piecesConsumed(void *userData, void *extra)
{
    GatheredPieces *g = (GatheredPieces *)userData;
    std::lock_guard<std::mutex> hold(g->mutex);
    size_t block = (size_t)(uintptr_t)extra;
    g->consumed[block]++;
    for (uint8_t *piece : g->pieces[block])
        free(piece);
}

void gatheredAppended(void *userData, void *extra, const unsigned char *, size_t,
                      const unsigned char *output, size_t length)
{
    GatheredPieces *g = (GatheredPieces *)userData;
    std::lock_guard<std::mutex> hold(g->mutex);
    size_t block = (size_t)(uintptr_t)extra;
    g->appended[block] = g->consumed[block];
    g->stream.insert(g->stream.end(), output, output + length);
}

// A block given as pieces is copied together on a worker: the owner gets
// its pieces back exactly once, before the block comes out (AddressSanitizer
// sees any read of a piece after that), and the stream reads back as the
// blocks in submission order, whatever their pieces.
TEST(EncodeTest, AGatheredBlocksPiecesGoBackOnceCopiedAndItReadsBackWhole)
{
    Pool pool(4);
    EncoderFor e("fast_compression", pool.pool);
    GatheredPieces g;
    constexpr size_t blocks = 60;
    g.pieces.resize(blocks);
    g.consumed.assign(blocks, 0);
    g.appended.assign(blocks, 0);
    std::vector<Bytes> outputs(blocks);
    Bytes expected;
    for (size_t i = 0; i < blocks; i++) {
        Bytes plain = i % 2 ? compressibleBytes(3000 + 1111 * i, (int)i) : randomBytes(700 + i, (int)i);
        append(expected, plain);
        // 1 to 7 pieces of uneven lengths.
        std::vector<iovec> pieces;
        size_t count = 1 + i % 7;
        for (size_t k = 0, at = 0; k < count; k++) {
            size_t length = k + 1 == count ? plain.size() - at : plain.size() / (2 * count) + k;
            uint8_t *piece = (uint8_t *)malloc(length ? length : 1);
            memcpy(piece, plain.data() + at, length);
            g.pieces[i].push_back(piece);
            pieces.push_back({piece, length});
            at += length;
        }
        const char *error = NULL;
        outputs[i].resize(encMaxEncodedSize(e.encoder, plain.size(), "R", &error));
        ASSERT_EQ(error, nullptr);
        ASSERT_EQ(encEncodeGatheredAsync(e.encoder, pieces.data(), (int)pieces.size(),
                                         plain.size(), "R", outputs[i].data(), outputs[i].size(),
                                         gatheredAppended, piecesConsumed, &g, (void *)(uintptr_t)i),
                  nullptr);
    }
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    for (size_t i = 0; i < blocks; i++) {
        EXPECT_EQ(g.consumed[i], 1) << "block " << i;
        EXPECT_EQ(g.appended[i], 1) << "block " << i << " came out before its pieces went back";
    }
    EXPECT_TRUE(decodeAll(g.stream) == expected);
}

// Pieces that do not add up to the length are refused and stay the caller's;
// a job that fails after the copy still gives them back.
TEST(EncodeTest, AGatheredBlockRefusedStaysTheCallersAndAFailedOneGoesBack)
{
    Pool pool(2);
    Bytes plain = randomBytes(100, 47), room(1000);
    GatheredPieces g;
    g.pieces.resize(1);
    g.consumed.assign(1, 0);
    g.appended.assign(1, 0);
    iovec pieces[2] = {{plain.data(), 60}, {plain.data() + 60, 40}};
    {
        EncoderFor e("HC2", pool.pool);
        const struct {
            int count;
            size_t length;
        } refused[] = {{0, 0}, {2, 99}, {1, 100}};
        for (const auto &c : refused) {
            SCOPED_TRACE(c.count);
            EXPECT_NE(encEncodeGatheredAsync(e.encoder, pieces, c.count, c.length, "R",
                                             room.data(), room.size(), gatheredAppended,
                                             piecesConsumed, &g, (void *)0),
                      nullptr);
        }
        ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
        EXPECT_EQ(g.consumed[0], 0);
    }
    Encoder *encoder;
    ASSERT_EQ(encCreate("HC2", 0, pool.pool, &encoder), nullptr);
    ASSERT_EQ(encEncodeGatheredAsync(encoder, pieces, 2, 100, "X", room.data(), room.size(),
                                     gatheredAppended, piecesConsumed, &g, (void *)0),
              nullptr);
    encRestartTasks(encoder);
    EXPECT_EQ(g.consumed[0], 1);
    EXPECT_TRUE(g.stream.empty());
    EXPECT_STREQ(encDestroy(encoder, NULL, 0), "Unknown datatype 'X' to encode in subtask");
}

// A pool job that holds its worker until the gate opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void release()
    {
        std::lock_guard<std::mutex> hold(mutex);
        open = true;
        opened.notify_all();
    }
    static void hold(void *userData, PoolJob *job)
    {
        Gate *gate = (Gate *)userData;
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->opened.wait(lock, [gate] { return gate->open; });
        lock.unlock();
        thrJobPostResult(job, NULL, NULL);
    }
};

// A block is handed to its callback as soon as it and the blocks before it
// are done, not only with the last job: on one worker, the first block
// comes out while a job of another task holds the worker before the second.
TEST(EncodeTest, CallbackModeDeliversABlockBeforeTheLastJobIsDone)
{
    // Declared first: they outlive the pool's workers and the encoder's jobs.
    Gate first, second;
    Collected collected;
    std::vector<Bytes> blocks = {compressibleBytes(5000, 1), compressibleBytes(7000, 2)};
    std::vector<Bytes> outputs(blocks.size());
    Pool pool(1);
    EncoderFor e("fast_compression", pool.pool);
    struct Opener {
        Gate &a, &b;
        ~Opener() { a.release(), b.release(); }
    } opener{first, second};
    PoolTask *blockers = NULL;
    ASSERT_EQ(thrTaskCreate(pool.pool, "blockers", thrFlagPriority1 | thrFlagOnWorkers, &blockers),
              nullptr);
    auto submit = [&](size_t i) {
        const char *error = NULL;
        outputs[i].resize(encMaxEncodedSize(e.encoder, blocks[i].size(), "R", &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(encEncodeBlockAsync(e.encoder, blocks[i].data(), blocks[i].size(), "R",
                                      outputs[i].data(), outputs[i].size(), collect, &collected,
                                      &collected),
                  nullptr);
    };
    // The worker's queue: gate, first block, gate, second block.
    ASSERT_EQ(thrTaskSubmit(blockers, Gate::hold, &first), nullptr);
    submit(0);
    ASSERT_EQ(thrTaskSubmit(blockers, Gate::hold, &second), nullptr);
    submit(1);
    first.release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t delivered = 0;
    while (delivered == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> hold(collected.mutex);
        delivered = collected.sources.size();
    }
    {
        std::lock_guard<std::mutex> hold(collected.mutex);
        ASSERT_EQ(collected.sources.size(), 1u) << "the first block waits for the second";
        EXPECT_EQ(collected.sources[0], blocks[0].data());
    }
    second.release();
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    ASSERT_EQ(collected.sources.size(), 2u);
    EXPECT_EQ(collected.sources[1], blocks[1].data());
    Bytes expected = blocks[0];
    append(expected, blocks[1]);
    EXPECT_TRUE(decodeAll(collected.stream) == expected);
    thrResultsFree(thrTaskFinish(blockers));
}

// Threads that spin beside the pool's workers until the end of the test: a
// worker is often preempted between taking its job and starting it, as on a
// loaded machine.
struct BusyThreads {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    BusyThreads()
    {
        for (int i = 0; i < 8; i++)
            threads.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyThreads()
    {
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
};

// A stream's layer state runs across its blocks: its blocks must be encoded
// in the order the reader gets them, however long each job takes.
TEST(EncodeTest, StatefulStreamsOnFourWorkersReadBackByteForByte)
{
    Pool pool(4);
    const struct {
        const char *profile;
        bool keyed;
    } cases[] = {{"MC1", false}, {"HC3", false}, {"RC4", true}};
    std::mt19937 sizes(47);
    std::vector<Bytes> blocks;
    Bytes expected;
    for (uint32_t i = 0; i < 400; i++) {
        // Mostly tiny jobs between long ones: a later job is often done before an
        // earlier one has even started.
        size_t n = 1 + sizes() % (sizes() % 4 ? 64 : 64 << 10);
        blocks.push_back(i % 3 ? compressibleBytes(n, 200 + i) : randomBytes(n, 200 + i));
        append(expected, blocks.back());
    }
    BusyThreads busy;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        EncoderFor e(c.profile, pool.pool);
        if (c.keyed) {
            ASSERT_EQ(encSetKey(e.encoder, testKey(), testKeyLength), nullptr);
        }
        Collected collected;
        std::vector<Bytes> outputs(blocks.size());
        for (size_t i = 0; i < blocks.size(); i++) {
            outputs[i].resize(encMaxEncodedSize(e.encoder, blocks[i].size(), "R", NULL));
            ASSERT_EQ(encEncodeBlockAsync(e.encoder, blocks[i].data(), blocks[i].size(), "R",
                                          outputs[i].data(), outputs[i].size(), collect,
                                          &collected, &collected),
                      nullptr);
        }
        ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
        ASSERT_EQ(collected.sources.size(), blocks.size());
        const uint8_t *key = c.keyed ? testKey() : NULL;
        std::string error;
        BlockReader *reader;
        ASSERT_EQ(decCreate(&reader), nullptr);
        if (key)
            decSetKey(reader, key, testKeyLength);
        Bytes plain = decodeMemory(reader, collected.stream, &error);
        decDestroy(reader);
        EXPECT_EQ(error, "");
        EXPECT_TRUE(plain == expected);
    }
}

// Jobs of a task of their own that occupy every worker of the pool until
// released: the Encoder's jobs queue up behind them.
struct HeldWorkers {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    PoolTask *task = NULL;

    static void hold(void *userData, PoolJob *job)
    {
        HeldWorkers *held = (HeldWorkers *)userData;
        {
            std::unique_lock<std::mutex> lock(held->mutex);
            held->changed.wait(lock, [held] { return held->released; });
        }
        int state;
        thrJobPostResult(job, NULL, &state);
    }
    HeldWorkers(ThreadPool *pool, uint32_t workers)
    {
        EXPECT_EQ(thrTaskCreate(pool, "held workers", thrFlagPriority3 | thrFlagOnWorkers, &task),
                  nullptr);
        for (uint32_t i = 0; i < workers; i++)
            EXPECT_EQ(thrTaskSubmit(task, hold, this), nullptr);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (thrPoolBusyWorkers(pool) < workers && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(thrPoolBusyWorkers(pool), workers);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    ~HeldWorkers()
    {
        release();
        thrResultsFree(thrTaskFinish(task));
    }
};

// With QVTthreadFactor 100 the queue holds 400 jobs on four workers; the
// streams are bounded by the jobs that can encode at once (the workers and
// the submitting thread), not by the queue, and each still encodes its blocks
// in the order they are read.
TEST(EncodeTest, ADeepQueueUsesNoMoreStreamsThanCanEncodeAtOnce)
{
    setenv("QVTthreadFactor", "100", 1);
    Pool pool(4);
    unsetenv("QVTthreadFactor");
    EncoderFor e("MC1", pool.pool);
    std::vector<Bytes> blocks;
    Bytes expected;
    for (uint32_t i = 0; i < 390; i++) {
        // A long job now and then: the jobs bound to its stream after it are
        // handed to workers while it still encodes.
        blocks.push_back(compressibleBytes(i % 10 ? 500 + i : 256 << 10, 300 + i));
        append(expected, blocks.back());
    }
    Collected collected;
    std::vector<Bytes> outputs(blocks.size());
    {
        HeldWorkers held(pool.pool, 4);
        for (size_t i = 0; i < blocks.size(); i++) {
            outputs[i].resize(encMaxEncodedSize(e.encoder, blocks[i].size(), "R", NULL));
            ASSERT_STREQ(encEncodeBlockAsync(e.encoder, blocks[i].data(), blocks[i].size(), "R",
                                             outputs[i].data(), outputs[i].size(), collect,
                                             &collected, &collected),
                         NULL)
                << "block " << i;
        }
    }
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    ASSERT_EQ(collected.sources.size(), blocks.size());
    std::set<unsigned> streams;
    for (const HeaderSeen &h : headersOf(collected.stream))
        streams.insert(h.streamId);
    EXPECT_LE(streams.size(), 5u);
    EXPECT_TRUE(decodeAll(collected.stream) == expected);
}

// Submits that never wait leave the back-pressure to their owner, who asks
// encBacklogged: it says so past the pool's limit, the workers times
// QVTthreadFactor, as a waiting submit would have waited.
TEST(EncodeTest, SubmitsWithoutWaitingAreBackloggedPastThePoolsLimit)
{
    struct Case {
        const char *factor;
        uint32_t limit; // on two workers
    } cases[] = {{nullptr, 2}, {"2", 4}, {"0.5", 1}};
    Bytes block = compressibleBytes(4000, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor ? c.factor : "unset");
        if (c.factor)
            setenv("QVTthreadFactor", c.factor, 1);
        Pool pool(2);
        unsetenv("QVTthreadFactor");
        EncoderFor e("fast_compression", pool.pool);
        encSubmitWithoutWaiting(e.encoder, NULL, NULL);
        Collected collected;
        std::vector<Bytes> outputs(c.limit + 1);
        {
            HeldWorkers held(pool.pool, 2);
            for (uint32_t i = 0; i <= c.limit; i++) {
                EXPECT_FALSE(encBacklogged(e.encoder)) << i << " in flight";
                outputs[i].resize(encMaxEncodedSize(e.encoder, block.size(), "R", NULL));
                ASSERT_EQ(encEncodeBlockAsync(e.encoder, block.data(), block.size(), "R",
                                              outputs[i].data(), outputs[i].size(), collect,
                                              &collected, &collected),
                          nullptr);
            }
            EXPECT_TRUE(encBacklogged(e.encoder)) << c.limit + 1 << " in flight";
        }
        ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
        EXPECT_FALSE(encBacklogged(e.encoder));
        EXPECT_EQ(collected.sources.size(), c.limit + 1);
    }
}

TEST(EncodeTest, BlocksEncodedAtOnceUseStreamsOfTheirOwn)
{
    Pool pool(4);
    EncoderFor e("strong_compression", pool.pool);
    Collected collected;
    Bytes first = compressibleBytes(2 << 20, 42), second = compressibleBytes(64, 43);
    Bytes out1(encMaxEncodedSize(e.encoder, first.size(), "R", NULL));
    Bytes out2(encMaxEncodedSize(e.encoder, second.size(), "R", NULL));
    // The first takes a while: the second is encoded meanwhile, on a stream of its own.
    ASSERT_EQ(encEncodeBlockAsync(e.encoder, first.data(), first.size(), "R", out1.data(),
                                  out1.size(), collect, &collected, &collected),
              nullptr);
    ASSERT_EQ(encEncodeBlockAsync(e.encoder, second.data(), second.size(), "R", out2.data(),
                                  out2.size(), collect, &collected, &collected),
              nullptr);
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    ASSERT_EQ(collected.sources.size(), 2u);
    EXPECT_EQ(collected.sources[0], first.data());
    std::vector<HeaderSeen> seen = headersOf(collected.stream);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].metadata && !seen[1].metadata && seen[2].metadata && !seen[3].metadata);
    EXPECT_EQ(seen[0].streamId, seen[1].streamId);
    EXPECT_EQ(seen[2].streamId, seen[3].streamId);
    EXPECT_NE(seen[0].streamId, seen[2].streamId);
    Bytes expected = first;
    append(expected, second);
    EXPECT_TRUE(decodeAll(collected.stream) == expected);
}

TEST(EncodeTest, HeaderBlocksStartNewStreamsAndFreedIdsComeBackSmallestFirst)
{
    Pool pool(2);
    EncoderFor e("HC2", pool.pool);
    Bytes plain = compressibleBytes(2000, 44);
    Bytes stream;
    std::vector<std::pair<const char *, bool>> steps = {
        {"H", true}, {"R", false}, {"I1x1x1 0 0 0", false}, {"R", false},
        {"H", true}, {"I1x1x1 0 0 0", false}, {"R", false},
    };
    for (auto [dataClass, newGeneration] : steps) {
        if (newGeneration)
            encNewGeneration(e.encoder);  // as the recorder does before an 'H' block
        append(stream, encodeNow(e.encoder, plain, dataClass));
    }
    std::vector<HeaderSeen> seen = headersOf(stream);
    std::vector<std::pair<unsigned, bool>> ids;
    for (const HeaderSeen &h : seen)
        ids.push_back({h.streamId, h.metadata});
    std::vector<std::pair<unsigned, bool>> expected = {
        {0, true}, {0, false}, {1, true}, {1, false}, {2, true}, {2, false}, {1, false},
        // The next generation: all three were dropped; ids from 0 again.
        {0, true}, {0, false}, {1, true}, {1, false}, {2, true}, {2, false},
    };
    EXPECT_EQ(ids, expected);
    Bytes all;
    for (size_t i = 0; i < steps.size(); i++)
        append(all, plain);
    EXPECT_TRUE(decodeAll(stream) == all);
}

TEST(EncodeTest, HeadersOffGiveTheEncodedDataAlone)
{
    Pool pool(2);
    EncoderFor e("S32", pool.pool);
    encDisableBlockHeaders(e.encoder);
    EXPECT_FALSE(encBlockHeadersEnabled(e.encoder));
    Bytes plain = randomBytes(1001, 45);
    Bytes out = encodeNow(e.encoder, plain, "R");
    Bytes masked = TestChain({"S32"}).encode(plain);
    EXPECT_TRUE(out == masked);
    Collected collected;
    Bytes room(encMaxEncodedSize(e.encoder, plain.size(), "I", NULL));
    ASSERT_EQ(encEncodeBlockAsync(e.encoder, plain.data(), plain.size(), "I", room.data(),
                                  room.size(), collect, &collected, &collected),
              nullptr);
    ASSERT_EQ(encRestartTasks(e.encoder), nullptr);
    EXPECT_TRUE(collected.stream == masked);
}

TEST(EncodeTest, AFailingJobsTextSticks)
{
    Pool pool(2);
    const struct {
        const char *profile;
        const char *dataClass;
        const char *error;
    } cases[] = {
        {"HC2", "X", "Unknown datatype 'X' to encode"},
        {"encrypted", "R", "RC4: No encryption key given"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile);
        Encoder *encoder;
        ASSERT_EQ(encCreate(c.profile, 0, pool.pool, &encoder), nullptr);
        Bytes plain = randomBytes(100, 46), room(1000);
        Collected collected;
        ASSERT_EQ(encEncodeBlockAsync(encoder, plain.data(), plain.size(), c.dataClass,
                                      room.data(), room.size(), collect, &collected, &collected),
                  nullptr);
        encRestartTasks(encoder);
        EXPECT_STREQ(encEncodeBlockAsync(encoder, plain.data(), plain.size(), "R", room.data(),
                                         room.size(), collect, &collected, &collected),
                     c.error);
        EXPECT_TRUE(collected.sources.empty());
        EXPECT_STREQ(encDestroy(encoder, NULL, 0), (std::string(c.error) + " in subtask").c_str());
    }
}

// ---- Overwrite ----

struct WrittenBlock {
    int64_t position;
    size_t length;
};

void notePosition(void *userData, int64_t position, size_t length)
{
    ((std::vector<WrittenBlock> *)userData)->push_back({position, length});
}

Bytes fileBytes(FILE *file)
{
    fflush(file);
    Bytes bytes;
    rewind(file);
    int c;
    while ((c = fgetc(file)) != EOF)
        bytes.push_back((uint8_t)c);
    return bytes;
}

TEST(EncodeTest, OverwriteOnlyWhereTheLengthHolds)
{
    Pool pool(1);
    Bytes original = compressibleBytes(5000, 47);
    Bytes patch = {'p', 'a', 't', 'c', 'h'};
    Bytes noise = randomBytes(200, 51);
    Bytes patched = original;
    std::copy(patch.begin(), patch.end(), patched.begin() + 100);
    const struct {
        const char *profile;
        Bytes newBytes;
        size_t offset;
        const char *error;
    } cases[] = {
        {"S32", patch, 100, NULL},
        {"HC2", Bytes(original.begin() + 100, original.begin() + 105), 100, NULL},
        {"HC2", noise, 100, "Can't overwrite block: it encodes to"},
        {"S32", patch, 4996, "New size too big for old block"},
        {"HC1", patch, 100, "Can't overwrite block, encoder not independent"},
        {"HC3", patch, 100, "Can't overwrite block, encoder not independent"},
        {"MC1", patch, 100, "Can't overwrite block, encoder not independent"},
        {"RC4", patch, 100, "Can't overwrite block, encoder not independent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " at " + std::to_string(c.offset));
        Encoder *encoder;
        ASSERT_EQ(encCreate(c.profile, 0, pool.pool, &encoder), nullptr);
        encSetKey(encoder, testKey(), testKeyLength);
        FILE *file = tmpfile();
        std::vector<WrittenBlock> written;
        for (int i = 0; i < 2; i++) {
            DataBlock *block = memBlockNew((int32_t)original.size());
            memcpy(block->data, original.data(), original.size());
            ASSERT_EQ(encEncodeToFile(encoder, block, file, notePosition, &written), nullptr);
        }
        ASSERT_EQ(encRestartTasks(encoder), nullptr);
        ASSERT_EQ(written.size(), 2u);
        Bytes before = fileBytes(file);
        fseek(file, 0, SEEK_END);
        DataBlock *block = memBlockNew((int32_t)c.newBytes.size());
        memcpy(block->data, c.newBytes.data(), c.newBytes.size());
        const char *error = encOverwriteBlock(encoder, block, file, written[0].position, c.offset);
        EXPECT_EQ(ftell(file), (long)before.size());  // the position is put back
        Bytes after = fileBytes(file);
        Bytes expected = c.offset == 100 && c.newBytes == patch ? patched : original;
        append(expected, original);
        if (c.error == NULL) {
            EXPECT_EQ(error, nullptr) << error;
            EXPECT_TRUE(decodeAll(after, testKey(), testKeyLength) == expected);
            EXPECT_EQ(encDestroy(encoder, NULL, 0), nullptr);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(std::string(error).rfind(c.error, 0), 0u) << error;
            EXPECT_TRUE(after == before);  // nothing written
            encDestroy(encoder, NULL, 0);
        }
        fclose(file);
    }
}

// ---- Limits ----

TEST(EncodeTest, ChainsThatNoHeaderCanNameAreRefused)
{
    Pool pool(1);
    for (unsigned track : {0u, 7u}) {
        SCOPED_TRACE(track);
        EncoderFor e("S32", pool.pool, track);
        int most = track ? 15 : 14;
        for (int n = 1; n < most; n++)
            ASSERT_EQ(encAddLayerToChains(e.encoder, "S32LE", 0), nullptr);
        EXPECT_STREQ(encAddLayerToChains(e.encoder, "S32LE", 0),
                     track ? "Too many layers in the encoding chain of 'R' (at most 15)"
                           : "Too many layers in the encoding chain of 'R' (at most 14)");
        // The longest chain still makes headers that read back, also for
        // stream ids from 15 on.
        Bytes plain = randomBytes(50, 48), stream;
        for (int i = 0; i < 17; i++) {
            encNewGeneration(e.encoder);  // streams stay: no metadata went out for them
            const char *error = NULL;
            encMaxEncodedSize(e.encoder, plain.size(), "I", &error);
            ASSERT_EQ(error, nullptr);
        }
        append(stream, encodeNow(e.encoder, plain, "R"));
        EXPECT_EQ(headersOf(stream)[0].streamId, 17u);
        EXPECT_TRUE(decodeAll(stream) == plain);
    }
    EncoderFor e("S32", pool.pool);
    EXPECT_STREQ(encAddLayerToChains(e.encoder, "HC3", 0),
                 "HC3 must be the first layer of an encoding chain");
    EXPECT_STREQ(encAddLayerToChains(e.encoder, "zip", 0), "Unknown encoding algorithm 'zip'");
}

TEST(EncodeTest, The257thStreamIsRefused)
{
    Pool pool(1);
    EncoderFor e("none", pool.pool);
    // A stream whose metadata header never went out stays until the end.
    const char *error = NULL;
    for (int i = 0; i < 256; i++) {
        encMaxEncodedSize(e.encoder, 10, "R", &error);
        ASSERT_EQ(error, nullptr) << i;
        encNewGeneration(e.encoder);
    }
    EXPECT_EQ(encMaxEncodedSize(e.encoder, 10, "R", &error), 0u);
    EXPECT_STREQ(error, "Too many encoding streams: all 256 stream ids are in use");
    Bytes plain = randomBytes(10, 49);
    unsigned char *output = NULL;
    size_t length = 0;
    EXPECT_STREQ(encEncodeBlock(e.encoder, plain.data(), plain.size(), "R", &output, &length),
                 "Too many encoding streams: all 256 stream ids are in use");
    EXPECT_STREQ(encDestroy(e.encoder, NULL, 0),
                 "Too many encoding streams: all 256 stream ids are in use in subtask");
    e.encoder = NULL;
}

TEST(EncodeTest, StatisticsAndTotals)
{
    Pool pool(1);
    EncoderFor e("strong_compression", pool.pool);
    char text[1024];
    encStatistics(e.encoder, text, sizeof text);
    EXPECT_STREQ(text,
                 "L1 S32 0.0% blks=0 in=0 bytes(0 bytes/s) out=0 bytes (0 bytes/s) 0ms\n"
                 "L2 HC3 0.0% blks=0 in=0 bytes(0 bytes/s) out=0 bytes (0 bytes/s) 0ms\n"
                 "L3 HC3 0.0% blks=0 in=0 bytes(0 bytes/s) out=0 bytes (0 bytes/s) 0ms\n");
    EXPECT_EQ(encTotalOutput(e.encoder), 0u);
    Bytes out = encodeNow(e.encoder, compressibleBytes(10000, 50), "R");
    EXPECT_GT(encTotalOutput(e.encoder), 0u);
    EXPECT_LT(encTotalOutput(e.encoder), out.size());  // the headers are not counted
    EXPECT_EQ(encTotalInput(e.encoder), 0u);
}

}  // namespace
