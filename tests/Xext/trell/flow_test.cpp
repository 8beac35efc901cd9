// Xext/trell/flow_test.cpp - a Recording in step with the proxy: the hooks
// called off the main thread only leave notes that the main thread's next
// pass acts on, a lagging tool holds the clients it records (never itself)
// until it drains, and keep-alive entries come only to a tool that has read
// everything.
#include "Xext/trell/streambed.h"

#include "Proxy/wire.h"
#include "Xext/trell/flow.h"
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
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].rfind("Record buffer full (> ", 0), 0u) << capture.lines()[0];
    EXPECT_EQ(capture.lines()[1].rfind("Record buffer ok (< ", 0), 0u) << capture.lines()[1];
    // An ended Recording holds nobody, whatever its flag said.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trellAppendRequest(entry.data(), 60000, recording));
    trellCheckMemberBuffers(member);
    EXPECT_EQ(trellClientHeldByRecording(member), 1);
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(trellClientHeldByRecording(member), 0);
    recordBufferFullSizeValue = savedLimit;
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

} // namespace
