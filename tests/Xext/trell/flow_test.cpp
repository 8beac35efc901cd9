// Xext/trell/flow_test.cpp - a Recording in step with the proxy: the hooks
// called off the main thread only leave notes that the main thread's next
// pass acts on, a lagging tool holds the clients it records (never itself)
// until it drains, and keep-alive entries come only to a tool that has read
// everything.
#include "Xext/trell/streambed.h"

#include <chrono>
#include <future>

#include "Proxy/road/wire.h"
#include "Xext/trell/flow.h"
#include "encoding/encode.h"
#include "runtime/threadlib.h"
#include "support/logcapture.h"

namespace {

std::vector<std::string> logLines(const RecordStream &stream)
{
    std::vector<std::string> texts;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == bedTrellMajor && entry.data == metaText &&
                wireGet16(&entry.bytes[4]) == textLogLine)
                texts.emplace_back((const char *)&entry.bytes[8], wireGet16(&entry.bytes[6]));
    return texts;
}

// The log hook writes at once on the main thread; elsewhere (a pool thread)
// it leaves the line, and nothing reaches the stream before the main
// thread's next pass.
TEST(TrellFlowHooks, ALogLineOffTheMainThreadReachesTheStreamAtTheNextPass)
{
    for (bool worker : {false, true}) {
        SCOPED_TRACE(worker ? "worker" : "main thread");
        LogCapture capture("flow_test", {&logStepChannel});
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, startLogLines, 0);
        auto log = [] { trellLogToRecordings(logStepChannel, "pool.cpp", 812, "Block encoded"); };
        if (worker)
            std::thread(log).join();
        else
            log();
        EXPECT_EQ(recording->openBlock != nullptr, !worker)
            << "only the main thread reserves entries";
        trellActOnNotes();
        trellActOnNotes();
        trellEndRecording(recording, "done", stopOrderly);
        EXPECT_EQ(logLines(bed.decode()), std::vector<std::string>{"Block encoded (pool.cpp:812)"})
            << "once, after the pass";
    }
}

// A failed allocation off the main thread flushes nothing there; the next
// pass flushes the tool and starts a fresh block.
TEST(TrellFlowHooks, AMemoryShortageOffTheMainThreadIsActedOnAtTheNextPass)
{
    LogCapture capture("flow_test", {&logWarningChannel}, true);
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ASSERT_TRUE(trellWriteText(recording, textProgram, "before"));
    EXPECT_EQ(memOutOfMemoryHook, trellFlushOnMemoryShortage);
    std::thread([] { EXPECT_EQ(trellFlushOnMemoryShortage(4096), 0); }).join();
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_GT(trellPendingOutput(recording), 36u) << "the block with the text is still queued";
    trellActOnNotes();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].rfind("Can't alloc ", 0), 0u) << capture.lines()[0];
    ASSERT_NE(recording->openBlock, nullptr);
    EXPECT_EQ(trellPendingOutput(recording), 36u) << "sent; only a fresh block's header is left";
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(memOutOfMemoryHook, memDefaultOutOfMemoryHook) << "restored with the last";
    RecordStream stream = bed.decode();
    ASSERT_EQ(stream.blocks.size(), 2u);
    EXPECT_EQ(stream.blocks[0].entries.size(), 1u) << "the text, flushed by the pass";
}

// ---- Flow control ----

// The lines that tell one Recording's queue crossing the limit, each cut
// after its "(> " or "(< ".
std::vector<std::string> ownCrossings(const std::vector<std::string> &lines)
{
    std::vector<std::string> crossings;
    for (const std::string &line : lines)
        if (line.rfind("Record buffer full (> ", 0) == 0 ||
            line.rfind("Record buffer ok (< ", 0) == 0)
            crossings.push_back(line.substr(0, line.find('(') + 3));
    return crossings;
}

TEST(TrellFlowControl, ALaggingToolHoldsItsMembersButNeverItself)
{
    LogCapture capture("flow_test", {&logXhintChannel}, true);
    uint64_t savedLimit = recordBufferFullSizeValue;
    recordBufferFullSizeValue = 3 * outbChunkCapacity;
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *member = bed.client(3, "xlogo", 1);
    ProxyClient *other = bed.client(4, "xeyes", 1);
    ASSERT_TRUE(trellAddMembership(member, nullptr, trellTypeState, recording));
    // The open block's locked header holds everything behind it back; it
    // has a chunk of its own, each entry another.
    std::vector<uint8_t> entry(60000, 0);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, recording));
    trellCheckMemberBuffers(member);
    EXPECT_EQ(trellClientHeldByRecording(member), 0) << "three chunks are at the limit";
    ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, recording));
    trellCheckMemberBuffers(member);
    EXPECT_EQ(trellClientHeldByRecording(member), 1);
    EXPECT_EQ(trellClientHeldByRecording(other), 0);
    EXPECT_EQ(trellClientHeldByRecording(bed.tool), 0);
    // A tool recorded by its own Recording still goes on.
    ASSERT_TRUE(trellAddMembership(bed.tool, nullptr, trellTypeState, recording));
    EXPECT_EQ(trellClientHeldByRecording(bed.tool), 0);
    bed.drain();
    trellCheckBufferFull(recording);
    EXPECT_EQ(trellClientHeldByRecording(member), 0);
    // Its queue is all there is: the queues together cross the limit with it.
    EXPECT_EQ(ownCrossings(capture.lines()),
              (std::vector<std::string>{"Record buffer full (> ", "Record buffer ok (< "}));
    // An ended Recording holds nobody, whatever its flag said.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, recording));
    trellCheckMemberBuffers(member);
    EXPECT_EQ(trellClientHeldByRecording(member), 1);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(trellClientHeldByRecording(member), 0);
    recordBufferFullSizeValue = savedLimit;
}

// An image the tool's socket did not take is queued whole, in one chunk of
// its own size: the queue counts its bytes, not one chunk's room.
TEST(TrellFlowControl, AnImageQueuedWholeCountsItsBytes)
{
    LogCapture capture("flow_test", {&logXhintChannel}, true);
    uint64_t savedLimit = recordBufferFullSizeValue;
    recordBufferFullSizeValue = 4 * outbChunkCapacity;
    StreamBed bed(false, true);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    // The socket keeps the kernel's default size, so that it is soon full.
    recording->sendBufferRaised = 1;
    ProxyClient *member = bed.client(3, "xlogo", 1);
    ASSERT_TRUE(trellAddMembership(member, nullptr, trellTypeDrawing, recording));
    // The tool reads nothing: its socket fills, then the rest of the image
    // stays queued.
    // 1 MB of PutImage entries of 64 KB each.
    constexpr uint32_t entryBytes = 65536, entries = 16;
    std::vector<uint8_t> image(entryBytes * entries, 0x5a);
    std::vector<iovec> pieces;
    for (uint32_t i = 0; i < entries; i++) {
        uint8_t *entry = &image[i * entryBytes];
        entry[0] = 72;
        entry[1] = 2;
        wirePut16(entry + 2, entryBytes / 4);
        pieces.push_back({entry, entryBytes});
    }
    ASSERT_EQ(trellWriteGathered(recording, 72, pieces.data(), (int)entries,
                                 (uint32_t)image.size()),
              1);
    trellCheckMemberBuffers(member);
    ASSERT_GT(trellPendingOutput(recording), recordBufferFullSizeValue)
        << "more than the socket takes";
    EXPECT_EQ(trellClientHeldByRecording(member), 1);
    bed.releaseReader();
    bed.drain();
    trellCheckBufferFull(recording);
    EXPECT_EQ(trellClientHeldByRecording(member), 0);
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    uint32_t imageEntries = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == 72 && entry.bytes.size() == entryBytes)
                imageEntries++;
    EXPECT_EQ(imageEntries, entries) << "nothing of the image lost";
    recordBufferFullSizeValue = savedLimit;
}

// Two tools, each below the limit, together above it: the clients of both
// wait, the tools and a client nobody records do not; when one Recording
// ends, its queue no longer counts and the other's members go on.
TEST(TrellFlowControl, TheQueuesOfAllRecordingsTogetherHoldTheirMembers)
{
    LogCapture capture("flow_test", {&logXhintChannel, &logProblemChannel}, true);
    uint64_t savedLimit = recordBufferFullSizeValue;
    recordBufferFullSizeValue = 5 * outbChunkCapacity;
    StreamBed bed(false);
    ProxyClient *secondTool = bed.client(2, "", 1);
    int secondFds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, secondFds), 0);
    fdSetNonBlocking(secondFds[0]);
    outbInit(&secondTool->output, secondFds[0], StreamBed::noPending, secondTool);
    Recording *first = trellNewRecording(bed.tool, 0, 0);
    Recording *second = trellNewRecording(secondTool, 0, 0);
    ProxyClient *firstMember = bed.client(3, "xlogo", 1);
    ProxyClient *secondMember = bed.client(4, "xclock", 1);
    ProxyClient *other = bed.client(5, "xeyes", 1);
    ASSERT_TRUE(trellAddMembership(firstMember, nullptr, trellTypeState, first));
    ASSERT_TRUE(trellAddMembership(secondMember, nullptr, trellTypeState, second));
    // Each open block's header has a chunk of its own, each entry another.
    std::vector<uint8_t> entry(60000, 0);
    ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, first));
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, second));
    trellCheckMemberBuffers(firstMember);
    trellCheckMemberBuffers(secondMember);
    EXPECT_EQ(trellClientHeldByRecording(firstMember), 0) << "five chunks are at the limit";
    EXPECT_EQ(trellClientHeldByRecording(secondMember), 0);
    ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, second));
    trellCheckMemberBuffers(secondMember);
    EXPECT_FALSE(first->bufferFull || second->bufferFull) << "neither alone passes the limit";
    EXPECT_EQ(trellClientHeldByRecording(firstMember), 1);
    EXPECT_EQ(trellClientHeldByRecording(secondMember), 1);
    EXPECT_EQ(trellClientHeldByRecording(other), 0);
    EXPECT_EQ(trellClientHeldByRecording(bed.tool), 0);
    EXPECT_EQ(trellClientHeldByRecording(secondTool), 0);
    trellEndRecording(second, "gone", stopClientGone);
    EXPECT_EQ(trellClientHeldByRecording(firstMember), 0) << "the ended queue no longer counts";
    EXPECT_EQ(trellClientHeldByRecording(secondMember), 0);
    std::vector<std::string> together;
    for (const std::string &line : capture.lines())
        if (line.rfind("Record buffers together ", 0) == 0)
            together.push_back(line.substr(0, line.find('(') + 3));
    EXPECT_EQ(together, (std::vector<std::string>{"Record buffers together full (> ",
                                                  "Record buffers together ok (< "}));
    trellEndRecording(first, "done", stopOrderly);
    trellReapRecordings();
    outbRelease(&secondTool->output);
    close(secondFds[0]);
    close(secondFds[1]);
    recordBufferFullSizeValue = savedLimit;
}

// A job of its own that keeps a pool's workers until the test lets it go.
struct PoolStall {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
    static void run(void *user, PoolJob *)
    {
        PoolStall *stall = (PoolStall *)user;
        std::unique_lock<std::mutex> hold(stall->lock);
        stall->started = true;
        stall->changed.notify_all();
        stall->changed.wait(hold, [stall] { return stall->released; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

// The pool's one worker is stalled: blocks go to the Encoder without the
// recorder's thread waiting (it serves every client), the Recording's member
// is held instead, the other client is not, and the end of the jobs wakes
// the loop, which lets the member go on; nothing of the stream is lost.
TEST(TrellFlowControl, ALaggingEncoderHoldsItsMembersWithoutStallingTheLoop)
{
    ThreadPool *pool = nullptr;
    ASSERT_EQ(thrPoolCreate(1, 0, &pool), nullptr);
    PoolTask *stallTask = nullptr;
    ASSERT_EQ(thrTaskCreate(pool, "stall", thrFlagPriority3 | thrFlagOnWorkers, &stallTask),
              nullptr);
    PoolStall stall;
    ASSERT_EQ(thrTaskSubmit(stallTask, PoolStall::run, &stall), nullptr);
    {
        std::unique_lock<std::mutex> hold(stall.lock);
        ASSERT_TRUE(
            stall.changed.wait_for(hold, std::chrono::seconds(60), [&] { return stall.started; }));
    }
    {
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        ASSERT_EQ(encCreate("strong_compression", 0, pool, &recording->encoder), nullptr);
        ProxyClient *member = bed.client(3, "xlogo", 1);
        ProxyClient *other = bed.client(4, "xeyes", 1);
        ASSERT_TRUE(trellAddMembership(member, nullptr, trellTypeState, recording));
        const int blocks = 6;
        std::mutex doneLock;
        std::condition_variable doneChanged;
        bool done = false;
        // The recorder's thread: entries, each flushed in a block of its own.
        std::thread writer([&] {
            std::vector<uint8_t> entry(65536, 0);
            entry[0] = 72;
            for (int i = 0; i < blocks; i++) {
                entry[1] = (uint8_t)i;
                trellAppendRequest(entry.data(), (uint32_t)entry.size(), recording);
                trellLockOutput(recording);
                outbFlush(recording->output);
                trellUnlockOutput(recording);
                trellCheckMemberBuffers(member);
            }
            std::lock_guard<std::mutex> hold(doneLock);
            done = true;
            doneChanged.notify_all();
        });
        bool finished;
        {
            std::unique_lock<std::mutex> hold(doneLock);
            finished = doneChanged.wait_for(hold, std::chrono::seconds(60), [&] { return done; });
        }
        EXPECT_TRUE(finished) << "a submit waited for the stalled pool";
        EXPECT_EQ(trellClientHeldByRecording(member), 1);
        EXPECT_EQ(trellClientHeldByRecording(other), 0);
        stall.release();
        writer.join();
        int64_t deadline = timeNowMs() + 60000;
        while (trellClientHeldByRecording(member) && timeNowMs() < deadline)
            loopPass(100);
        EXPECT_EQ(trellClientHeldByRecording(member), 0) << "the jobs' end let it go";
        bed.drain();
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode(true);
        int next = 0;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode == 72) {
                    EXPECT_EQ(entry.data, (uint8_t)next++);
                }
        EXPECT_EQ(next, blocks);
        EXPECT_EQ(stream.status.text, "done");
    }
    stall.release();
    thrResultsFree(thrTaskFinish(stallTask));
    thrPoolFree(pool);
}

// ---- Keep-alive ----

TEST(TrellFlowKeepAlive, AnEntryComesOnlyWhenTheToolHasReadEverything)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, startKeepAlive, 0);
    auto keepAlives = [](const RecordStream &stream) {
        int n = 0;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                n += entry.opcode == bedTrellMajor && entry.data == metaKeepAlive;
        return n;
    };
    trellKeepAlive(recording);
    ASSERT_NE(recording->keepAliveTimer, nullptr) << "re-armed";
    EXPECT_EQ(trellPendingOutput(recording), 0u) << "written out at once";
    ASSERT_TRUE(trellWriteText(recording, textProgram, "pending"));
    trellKeepAlive(recording);
    ASSERT_NE(recording->keepAliveTimer, nullptr);
    bed.drain();
    trellKeepAlive(recording);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(recording->keepAliveTimer, nullptr);
    EXPECT_EQ(keepAlives(bed.decode()), 2) << "none behind the pending block";
}

// A tool whose socket is full gets no entry, and the timer asks without
// waiting: the thread that serves every client goes on at once.
TEST(TrellFlowKeepAlive, AToolThatDoesNotReadHoldsNobody)
{
    StreamBed bed(false, true);
    Recording *recording = trellNewRecording(bed.tool, startKeepAlive, 0);
    std::vector<uint8_t> filler(65536, 0);
    while (write(bed.fds[0], filler.data(), filler.size()) > 0) {
    }
    ASSERT_FALSE(fdIsWritable(bed.fds[0]));
    auto returned = std::async(std::launch::async, [&] { trellKeepAlive(recording); });
    bool promptly = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A keep-alive still waiting for the tool goes on once it reads.
    bed.releaseReader();
    returned.wait();
    EXPECT_TRUE(promptly) << "the keep-alive waited for the tool to read";
    EXPECT_EQ(trellPendingOutput(recording), 0u) << "no entry queued behind the full socket";
    EXPECT_NE(recording->keepAliveTimer, nullptr) << "re-armed";
    trellEndRecording(recording, "gone", stopClientGone);
}

// The end of a Recording whose tool does not read: its status queues behind
// the stream at once, never waiting for the tool, and arrives once it reads.
TEST(TrellFlowStatus, AToolThatDoesNotReadGetsItsStatusWithoutHoldingAnyone)
{
    for (uint32_t hints : {(uint32_t)stopOrderly, (uint32_t)(stopOrderly | stopWait)}) {
        SCOPED_TRACE(hints);
        StreamBed bed(false, true);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        recording->sendBufferRaised = 1;
        std::vector<uint8_t> image(1 << 20, 0);
        std::vector<iovec> pieces;
        for (uint32_t at = 0; at < image.size(); at += 65536) {
            image[at] = 72;
            wirePut16(&image[at + 2], 65536 / 4);
            pieces.push_back({&image[at], 65536});
        }
        ASSERT_EQ(trellWriteGathered(recording, 72, pieces.data(), (int)pieces.size(),
                                     (uint32_t)image.size()),
                  1);
        ASSERT_GT(trellPendingOutput(recording), 0u) << "the socket is full";
        int64_t begun = timeNowMs();
        trellEndRecording(recording, "done", hints);
        EXPECT_LT(timeNowMs() - begun, 1000) << "waited for the tool";
        RecordStream stream = bed.decode();
        EXPECT_EQ(stream.status.text, "done");
    }
}

} // namespace
