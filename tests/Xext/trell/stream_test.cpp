// Xext/trell/stream_test.cpp - the record stream as the recording tool reads
// it: a scripted session decoded entry by entry in both byte orders (block
// header, setup prefix, client switches, time deltas, extension descriptions,
// the long form after BIG-REQUESTS, texts, the stop reason and the status
// message), the block and entry boundaries, and encoded blocks read back
// through the block-stream reader.
#include "Xext/trell/streambed.h"

#include <X11/Xproto.h>

#include <algorithm>
#include <chrono>

#include "Proxy/road/wire.h"
#include "Proxy/road/xmain.h"
#include "Xext/trell/flow.h"
#include "encoding/encode.h"
#include "runtime/threadlib.h"

namespace {

std::vector<uint8_t> request(uint8_t major, uint8_t data, uint32_t length)
{
    std::vector<uint8_t> bytes(length, 0x5A);
    bytes[0] = major;
    bytes[1] = data;
    wirePut16(&bytes[2], length <= 262140 ? length / 4 : 0);
    return bytes;
}

void record(Recording *recording, const std::vector<uint8_t> &bytes)
{
    // Requests of BIG-REQUESTS length go through the writer's own reserve.
    uint8_t *entry = trellReserveEntry(recording, bytes[0], bytes[1], (uint32_t)bytes.size());
    ASSERT_NE(entry, nullptr);
    memcpy(entry + 4, &bytes[4], bytes.size() - 4);
}

// The session every stream test records: two clients, a request of an
// extension, a long one and one of the longest short length, a text, and an
// orderly stop 290 ms after the start, after a flush that closed the block.
void scriptedSession(StreamBed &bed, Recording *recording)
{
    ProxyClient *xlogo = bed.client(3, "xlogo", 5);
    ProxyClient *xprop = bed.client(4, "", 9);
    strcpy(xprop->wmName, "xprop");
    ASSERT_TRUE(trellAddMembership(xlogo, trellNoWindows, trellTypeState, recording));
    ASSERT_TRUE(trellAddMembership(xprop, trellNoWindows, trellTypeState, recording));
    recording->deltaInterval = 100;
    recording->nextDeltaDue = bedStartMs + 100;
    ASSERT_TRUE(trellBeginStream(recording));
    currentClient = xlogo;
    record(recording, request(X_MapWindow, 0, 8));
    StreamBed::now += 250;
    record(recording, request(X_NoOperation, 0, 4));
    currentClient = xprop;
    record(recording, request(bedSyncMajor, 2, 12));
    record(recording, request(X_PutImage, 2, 262144));
    record(recording, request(X_PutImage, 2, 262140));
    ASSERT_TRUE(trellWriteText(recording, textProgram, "hello"));
    currentClient = nullptr;
    StreamBed::now += 40;
    bed.drain();
    trellEndRecording(recording, "done", stopOrderly);
}

const char sessionListing[] =
    "block R kind 3 snapshot 0\n"
    "  setup prefix\n"
    "  client switch 3 request 5 \"xlogo\"\n"
    "  request 8 data 0 bytes 8\n"
    "  time delta 250\n"
    "  request 127 data 0 bytes 4\n"
    "  extension major 0x96 event 83 error 134 version 0x31 \"SYNC\"\n"
    "  client switch 4 request 9 \"xprop\"\n"
    "  request 150 data 2 bytes 12\n"
    "  extension major 0x05 event 0 error 0 version 0x20 \"BIG-REQUESTS\"\n"
    "  request 133 data 0 bytes 4\n"
    "  request 72 data 2 bytes 262148 long\n"
    "  request 72 data 2 bytes 262140\n"
    "  text 7 \"hello\"\n"
    "block R kind 0 snapshot 0\n"
    "  block start track 0 'l'\n"
    "  time delta 40\n"
    "  text 10 \"done\"\n"
    "status \"done\" bytes 524452 duration 290 hints 1\n";

const StreamEntry *findEntry(const RecordStream &stream, uint8_t opcode, uint8_t data)
{
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == opcode && entry.data == data && !entry.setupPrefix)
                return &entry;
    return nullptr;
}

class TrellStream : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ByteOrder, TrellStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "MSB" : "LSB");
                         });

TEST_P(TrellStream, AScriptedSessionDecodesEntryByEntry)
{
    StreamBed bed(GetParam());
    Recording *recording = trellNewRecording(bed.tool, startSetupPrefix | startTimeStamps, 0);
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(bed.tool->bigRequests, 1) << "a recording client's stream may hold long entries";
    scriptedSession(bed, recording);
    EXPECT_EQ(bed.tool->bigRequests, 0) << "its own flag comes back at the end";
    EXPECT_EQ(bed.tool->runningRecording, nullptr);
    EXPECT_EQ(recordingCount, 0u);
    RecordStream stream = bed.decode();
    EXPECT_EQ(recordStreamListing(stream, bedTrellMajor), sessionListing);

    // The bytes of the first block's header and text, in the tool's order.
    const std::vector<uint8_t> &raw = bed.received;
    ASSERT_GE(raw.size(), 48u);
    bool msb = GetParam();
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[1], 3) << "the first block after a start";
    EXPECT_EQ(wireGet16(&raw[2], msb), 7u) << "the tool's sequence number";
    EXPECT_EQ(wireGet32(&raw[16], msb), (uint32_t)(bedStartMs / 1000));
    EXPECT_EQ(wireGet32(&raw[20], msb), 0u) << "no time had passed at the opening";
    EXPECT_EQ(raw[28], 'l');
    EXPECT_EQ(raw[29], 0);
    EXPECT_EQ(raw[31], 4);
    EXPECT_EQ(std::vector<uint8_t>(&raw[32], &raw[36]), (std::vector<uint8_t>{'R', 0, 0, 0}));
    // Entries stay little-endian whatever the tool's order: the prefix,
    // right behind the first header, before any block-start entry.
    EXPECT_EQ(std::vector<uint8_t>(&raw[36], &raw[48]),
              (std::vector<uint8_t>{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A text of 5 characters: 16 bytes, 3 zeros after it.
    const StreamEntry *text = findEntry(stream, bedTrellMajor, metaText);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->bytes, (std::vector<uint8_t>{bedTrellMajor, 18, 4, 0, 7, 0, 5, 0, 'h', 'e', 'l',
                                                 'l', 'o', 0, 0, 0}));
    // The long form: length field 0, then the length with its extra word.
    const StreamEntry *big = findEntry(stream, X_PutImage, 2);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(wireGet16(&big->bytes[2]), 0u);
    EXPECT_EQ(wireGet32(&big->bytes[4]), 65537u);
    EXPECT_EQ(big->bytes[8], 0x5A) << "the request's bytes from its offset 4 on";

    // The status message.
    ASSERT_TRUE(stream.ended);
    size_t at = raw.size() - 40;
    EXPECT_EQ(raw[at], 1);
    EXPECT_EQ(raw[at + 1], 1);
    EXPECT_EQ(wireGet32(&raw[at + 4], msb), 2u);
    EXPECT_EQ(wireGet32(&raw[at + 16], msb), (uint32_t)(bedStartMs / 1000));
    EXPECT_EQ(raw[at + 28], 'l');
    EXPECT_EQ(raw[at + 30], 202);
    EXPECT_EQ(raw[at + 31], 1);
    EXPECT_EQ(std::string((const char *)&raw[at + 32], 8), std::string("done\0\0\0\0", 8));
}

TEST(TrellStreamBlocks, EntryLengthsTakeTheShortOrTheLongForm)
{
    struct Case {
        uint32_t length;
        uint32_t field16; // bytes 2-3
        uint32_t field32; // bytes 4-7 of the long form
        size_t streamBytes;
    } cases[] = {
        {262136, 65534, 0, 262136},
        {262140, 65535, 0, 262140},
        {262144, 0, 65537, 262148},
        {1048576, 0, 262145, 1048580},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        record(recording, request(X_PutImage, 2, c.length));
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode();
        const StreamEntry *entry = findEntry(stream, X_PutImage, 2);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->bytes.size(), c.streamBytes);
        EXPECT_EQ(wireGet16(&entry->bytes[2]), c.field16);
        if (c.field32) {
            EXPECT_EQ(wireGet32(&entry->bytes[4]), c.field32);
        }
        bool describedBigreq = findEntry(stream, bedTrellMajor, metaExtension) != nullptr;
        EXPECT_EQ(describedBigreq, c.field32 != 0);
    }
}

TEST(TrellStreamBlocks, ABlockThatReachedItsLimitTakesOneMoreEntry)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    // 80 entries of 64 KB fill exactly 0x500000 payload bytes.
    for (int i = 0; i < 82; i++)
        record(recording, request(X_PutImage, (uint8_t)i, 65536));
    bed.drain();
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    ASSERT_EQ(stream.blocks.size(), 3u) << "the flush before the end closed the second";
    EXPECT_EQ(stream.blocks[0].kind, 3);
    EXPECT_EQ(stream.blocks[1].kind, 0);
    ASSERT_EQ(stream.blocks[0].entries.size(), 81u);
    EXPECT_EQ(stream.blocks[0].entries.back().data, 80);
    ASSERT_EQ(stream.blocks[1].entries.size(), 1u);
    EXPECT_EQ(stream.blocks[1].entries[0].data, 81);
    EXPECT_EQ(stream.status.bytes, 82u * 65536 + 12);
}

TEST(TrellStreamBlocks, TheWriteWatcherSendsABlockOnceItIsFullEnoughOrOldEnough)
{
    struct Case {
        const char *name;
        uint32_t entryBytes;
        int64_t laterMs;
        bool sent;
    } cases[] = {
        {"young and small: kept for the timer", 64, 0, false},
        {"small but 10 ms old", 64, 10, true},
        {"young but 64 KB", 65536, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        record(recording, request(X_PolySegment, 0, c.entryBytes));
        StreamBed::now += c.laterMs;
        int result = trellFlushRecordingOutput(bed.tool);
        EXPECT_NE(result, OUTB_WRITE_ERROR);
        EXPECT_EQ(recording->openBlock == nullptr, c.sent);
        EXPECT_EQ(recording->sendTimer != nullptr, !c.sent) << "a kept block has its timer";
        if (!c.sent) {
            EXPECT_EQ(result, OUTB_EMPTY) << "the watcher rests meanwhile";
        }
        trellEndRecording(recording, "done", stopOrderly);
        EXPECT_EQ(recording->sendTimer, nullptr) << "the end takes the timer with it";
        // A block sent leaves the stop's reason to a block of its own.
        RecordStream stream = bed.decode();
        ASSERT_EQ(stream.blocks.size(), c.sent ? 2u : 1u);
        EXPECT_EQ(stream.blocks[0].entries[0].opcode, X_PolySegment);
    }
}

TEST(TrellStreamBlocks, APacketWrittenToTheToolWhileABlockIsOpenFollowsTheClosedBlock)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    record(recording, request(X_PolySegment, 0, 64));
    ASSERT_NE(recording->openBlock, nullptr);
    // A reply to one of the tool's own requests, e.g. TrellQueryExtension's.
    uint8_t reply[32];
    memset(reply, 0xA5, sizeof reply);
    reply[0] = 1;
    wirePut32(reply + 4, 0);
    ConnTransport *transport = bed.tool->transport;
    bed.tool->transport = reinterpret_cast<ConnTransport *>(bed.tool); // only tested for NULL
    xmainWriteToClient(reply, sizeof reply, "bbsi", bed.tool);
    bed.tool->transport = transport;
    EXPECT_EQ(recording->openBlock, nullptr) << "the block closed before the packet";
    record(recording, request(X_PolyRectangle, 0, 8));
    trellEndRecording(recording, "done", stopOrderly);
    bed.closeTool();
    // The packet lies between whole blocks: without it the stream decodes.
    const uint8_t *at = std::search(bed.received.data(), bed.received.data() + bed.received.size(),
                                    reply, reply + sizeof reply);
    ASSERT_NE(at, bed.received.data() + bed.received.size()) << "the packet arrived whole";
    size_t offset = (size_t)(at - bed.received.data());
    bed.received.erase(bed.received.begin() + (ptrdiff_t)offset,
                       bed.received.begin() + (ptrdiff_t)(offset + sizeof reply));
    std::string fault;
    RecordStream stream = bed.decode(false, &fault);
    EXPECT_EQ(fault, "");
    ASSERT_EQ(stream.blocks.size(), 2u);
    EXPECT_EQ(stream.blocks[0].entries[0].opcode, X_PolySegment);
    EXPECT_EQ(stream.blocks[1].entries[0].opcode, X_PolyRectangle);
}

// Entries written from where they lie go out behind what is queued, in one
// write with it when they can: wherever the socket's take ends (in the queue,
// at its end, inside the pieces), what it did not take follows in order,
// nothing sent twice or lost.
TEST(TrellStreamBlocks, GatheredEntriesFollowTheQueueWhereverTheSocketStops)
{
    // Bytes of entries queued in the open block before the gathered ones;
    // the last case is more than the tool's socket takes.
    for (uint32_t queued : {0u, 8u, 60000u, 150000u, 600000u}) {
        SCOPED_TRACE(queued);
        StreamBed bed(false, true);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        // The kernel's default socket size, so that it fills.
        recording->sendBufferRaised = 1;
        std::vector<std::vector<uint8_t>> expected;
        for (uint32_t left = queued; left > 0;) {
            uint32_t length = std::min(left, 200000u);
            expected.push_back(request(X_PolySegment, (uint8_t)expected.size(), length));
            std::fill(expected.back().begin() + 4, expected.back().end(),
                      (uint8_t)(0x10 + expected.size()));
            record(recording, expected.back());
            left -= length;
        }
        std::vector<iovec> pieces;
        std::vector<std::vector<uint8_t>> bands;
        for (uint8_t band = 0; band < 3; band++) {
            bands.push_back(request(X_PutImage, 2, 100000));
            std::fill(bands.back().begin() + 4, bands.back().end(), (uint8_t)(0xA0 + band));
            // Each entry in two pieces, split inside its data.
            pieces.push_back({bands.back().data(), 4000});
            pieces.push_back({bands.back().data() + 4000, bands.back().size() - 4000});
        }
        expected.insert(expected.end(), bands.begin(), bands.end());
        ASSERT_EQ(trellWriteGathered(recording, X_PutImage, pieces.data(), (int)pieces.size(),
                                     300000),
                  1);
        bed.releaseReader();
        bed.drain();
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode();
        std::vector<std::vector<uint8_t>> entries;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode != bedTrellMajor)
                    entries.push_back(entry.bytes);
        ASSERT_EQ(entries.size(), expected.size());
        for (size_t i = 0; i < entries.size(); i++)
            EXPECT_TRUE(entries[i] == expected[i]) << "entry " << i;
    }
}

TEST(TrellStreamBlocks, AnExtensionWithoutANameIsNeverDescribed)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    record(recording, request(200, 0, 4));
    record(recording, request(200, 1, 4));
    EXPECT_EQ(recording->seenExtensions[200], 0) << "checked again for every entry";
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor),
              "block R kind 3 snapshot 0\n"
              "  request 200 data 0 bytes 4\n"
              "  request 200 data 1 bytes 4\n"
              "  text 10 \"done\"\n"
              "status \"done\" bytes 20 duration 0 hints 1\n");
}

TEST(TrellStreamBlocks, ARecordedTrellRequestIsToldFromTheMetaEntryOfItsMinor)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    // A second tool's TrellStartRecording (minor 1, the sub-code of a
    // snapshot end) and TrellStopRecording (minor 9) as a tap appends them.
    ASSERT_TRUE(trellAppendRequest(request(bedTrellMajor, 1, 40).data(), 40, recording));
    ASSERT_TRUE(trellAppendRequest(request(bedTrellMajor, 9, 12).data(), 12, recording));
    ASSERT_TRUE(trellAppendRequest(request(bedSyncMajor, 1, 8).data(), 8, recording));
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    EXPECT_EQ(recordStreamListing(stream, bedTrellMajor, ListingOptions{true, false}),
              "block R kind 3 snapshot 0\n"
              "  trell request 1 bytes 40\n"
              "  trell request 9 bytes 12\n"
              "  extension major 0x96 event 83 error 134 version 0x31 \"SYNC\"\n"
              "  request 150 data 1 bytes 8\n"
              "  text 10 \"done\"\n"
              "status \"done\" hints 1\n");
    // The request whole but for bit 7 of its data byte.
    ASSERT_EQ(stream.blocks.size(), 1u);
    ASSERT_FALSE(stream.blocks[0].entries.empty());
    std::vector<uint8_t> start = request(bedTrellMajor, 1, 40);
    start[1] |= 0x80;
    EXPECT_EQ(stream.blocks[0].entries[0].bytes, start);
}

// A new file restarts the time position: its first block is marked as a
// file's first and its header says 0, whatever the deltas before it.
TEST(TrellStreamBlocks, ResumingBeginsAFileWhoseFirstHeaderIsAtTimePositionZero)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    recording->deltaInterval = 100;
    recording->nextDeltaDue = bedStartMs + 100;
    record(recording, request(X_MapWindow, 0, 8));
    StreamBed::now += 150;
    record(recording, request(X_MapWindow, 0, 8));
    trellApplySuspend(recording);
    StreamBed::now += 1000;
    trellApplyResume(recording);
    record(recording, request(X_MapWindow, 0, 8));
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    ASSERT_EQ(stream.blocks.size(), 2u) << recordStreamListing(stream, bedTrellMajor);
    EXPECT_EQ(stream.blocks[0].timePosition, 0u);
    EXPECT_EQ(stream.blocks[1].kind, 3);
    EXPECT_EQ(stream.blocks[1].timePosition, 0u);
}

TEST(TrellStreamBlocks, ABufferSwapSendsTheOpenBlockOfARecordingThatAskedForIt)
{
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "start flag 0x80000000" : "without it");
        StreamBed bed(false);
        uint32_t flags = asked ? (uint32_t)startFlushOnSwap : 0u;
        Recording *recording = trellNewRecording(bed.tool, flags, 0);
        ASSERT_TRUE(trellWriteText(recording, textProgram, "frame"));
        ASSERT_NE(recording->openBlock, nullptr);
        trellFlushOnSwap();
        EXPECT_EQ(recording->openBlock == nullptr, asked);
        EXPECT_EQ(trellPendingOutput(recording) == 0, asked) << "sent, not only closed";
        trellEndRecording(recording, "done", stopOrderly);
        EXPECT_EQ(bed.decode().blocks.size(), asked ? 2u : 1u);
    }
}

// The tag of a new binding goes to every Recording of the client whose
// filter is none or on the binding's screen, once each.
TEST(TrellStreamBlocks, ANewGlxBindingIsWrittenAsItsTagWhereTheFilterTakesTheScreen)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *gears = bed.client(3, "glxgears", 1);
    ASSERT_TRUE(trellAddMembership(gears, trellNoWindows, trellTypeState, recording));
    trellRecordClientGlxTag(gears, nullptr, 1, 0x600001, 0x600002);
    ASSERT_TRUE(trellAddMembership(gears, nullptr, trellTypeDrawing, recording));
    trellRecordClientGlxTag(gears, nullptr, 2, 0x600001, 0x600002);
    RequestWriter other{0, 0, nullptr, nullptr};
    EXPECT_EQ(trellRecordGlxTag(&other, 3, 3, 0x600001, 0x600002), nullptr)
        << "a writer of no Recording";
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(recordStreamListing(bed.decode(), bedTrellMajor, ListingOptions{false, false}),
              "glx tag 2 drawable 0x600001 context 0x600002 client 3\n"
              "text 10 \"done\"\n"
              "status \"done\" hints 1\n");
}

// ---- Encoded blocks ----

struct EncodedCase {
    const char *profile;
    bool msb;
};

void PrintTo(const EncodedCase &c, std::ostream *out)
{
    *out << c.profile << (c.msb ? " MSB" : " LSB");
}

class TrellEncodedStream : public ::testing::TestWithParam<EncodedCase> {};

INSTANTIATE_TEST_SUITE_P(Profiles, TrellEncodedStream,
                         ::testing::Values(EncodedCase{"strong_compression", false},
                                           EncodedCase{"MC1", true}, EncodedCase{"none", false}),
                         [](const ::testing::TestParamInfo<EncodedCase> &info) {
                             return std::string(info.param.profile[0] == 's'   ? "strong"
                                                : info.param.profile[0] == 'M' ? "MC1"
                                                                               : "none") +
                                    (info.param.msb ? "MSB" : "LSB");
                         });

TEST_P(TrellEncodedStream, DecodesToTheListingOfAPlainRecording)
{
    StreamBed bed(GetParam().msb);
    Recording *recording = trellNewRecording(bed.tool, startSetupPrefix | startTimeStamps, 0);
    ASSERT_EQ(encCreate(GetParam().profile, 0, nullptr, &recording->encoder), nullptr);
    scriptedSession(bed, recording);
    RecordStream stream = bed.decode(true);
    EXPECT_EQ(recordStreamListing(stream, bedTrellMajor), sessionListing);
    for (const StreamBlock &block : stream.blocks)
        EXPECT_LE(block.padding, 3);
}

TEST(TrellEncodedBlocks, BlocksEncodedOnFourWorkersArriveInOrder)
{
    ThreadPool *pool = nullptr;
    ASSERT_EQ(thrPoolCreate(4, 0, &pool), nullptr);
    {
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        ASSERT_EQ(encCreate("MC1", 0, pool, &recording->encoder), nullptr);
        // Blocks close on the limit and at every flush, while the workers
        // append the ones before.
        for (int i = 0; i < 200; i++) {
            record(recording, request(X_PutImage, (uint8_t)i, 65536 + 4 * (i % 7)));
            if (i % 9 == 0)
                trellFlushAllPending();
        }
        bed.drain();
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode(true);
        EXPECT_GT(stream.blocks.size(), 20u);
        int next = 0;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode == X_PutImage) {
                    EXPECT_EQ(entry.data, (uint8_t)next++);
                }
        EXPECT_EQ(next, 200);
        EXPECT_EQ(stream.status.text, "done");
    }
    thrPoolFree(pool);
}

// The write watcher takes the Recording's lock before it closes the block it
// flushes. The closed block's job must not be submitted under that lock: a
// submit waits while the pool's queue is full, and the workers that would
// empty it wait for the lock to append what they encoded.
TEST(TrellEncodedBlocks, AFlushUnderTheLockNeverWaitsForTheWorkersThatAppend)
{
    ThreadPool *pool = nullptr;
    ASSERT_EQ(thrPoolCreate(4, 0, &pool), nullptr);
    {
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        ASSERT_EQ(encCreate("strong_compression", 0, pool, &recording->encoder), nullptr);
        const int blocks = 120;
        std::mutex doneLock;
        std::condition_variable doneChanged;
        bool done = false;
        // The recorder's thread, as the event loop runs it: entries, then the
        // tool's write watcher flushing them, a block each time.
        std::thread writer([&] {
            for (int i = 0; i < blocks; i++) {
                record(recording, request(X_PutImage, (uint8_t)i, 65536));
                trellLockOutput(recording);
                outbFlush(recording->output);
                trellUnlockOutput(recording);
            }
            std::lock_guard<std::mutex> hold(doneLock);
            done = true;
            doneChanged.notify_all();
        });
        {
            std::unique_lock<std::mutex> hold(doneLock);
            if (!doneChanged.wait_for(hold, std::chrono::seconds(240), [&] { return done; })) {
                // A deadlocked writer cannot be joined: end the program.
                fprintf(stderr, "the writer is stuck: a submit waits under the lock\n");
                abort();
            }
        }
        writer.join();
        bed.drain();
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode(true);
        int next = 0;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode == X_PutImage) {
                    EXPECT_EQ(entry.data, (uint8_t)next++);
                }
        EXPECT_EQ(next, blocks);
        EXPECT_EQ(stream.status.text, "done");
    }
    thrPoolFree(pool);
}

// Runs the body on a fresh bed's Recording with an Encoder of the profile:
// inline, then on four workers.
template <typename Body> void withEncoderInlineAndOnWorkers(const char *profile, Body body)
{
    for (uint32_t workers : {0u, 4u}) {
        SCOPED_TRACE(workers);
        ThreadPool *pool = nullptr;
        if (workers) {
            ASSERT_EQ(thrPoolCreate(workers, 0, &pool), nullptr);
        }
        {
            StreamBed bed(false);
            Recording *recording = trellNewRecording(bed.tool, 0, 0);
            ASSERT_EQ(encCreate(profile, 0, pool, &recording->encoder), nullptr);
            body(bed, recording);
        }
        thrPoolFree(pool);
    }
}

// A block is staged in one piece that the Encoder reads where it lies; an
// entry larger than what the piece has left starts another, and the
// Encoder's worker copies those pieces together, then gives them back (the
// first one kept for a later block). Both kinds decode to what was recorded,
// inline and on workers.
TEST(TrellEncodedBlocks, BlocksStagedInOneOrSeveralPiecesDecodeWhole)
{
    withEncoderInlineAndOnWorkers("MC1", [](StreamBed &bed, Recording *recording) {
        const uint32_t lengths[] = {64, 64, 6 << 20, 64};
        for (uint8_t i = 0; i < 4; i++) {
            record(recording, request(X_PutImage, i, lengths[i]));
            if (i == 0)
                trellFlushAllPending();
        }
        bed.drain();
        EXPECT_GE(recording->spareStageCount, 1u) << "the first pieces are kept";
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode(true);
        for (uint8_t i = 0; i < 4; i++) {
            SCOPED_TRACE(i);
            const StreamEntry *entry = findEntry(stream, X_PutImage, i);
            ASSERT_NE(entry, nullptr);
            size_t head = entry->longForm ? 8 : 4;
            ASSERT_EQ(entry->bytes.size(), lengths[i] + head - 4);
            EXPECT_EQ(std::count(entry->bytes.begin() + head, entry->bytes.end(), 0x5A),
                      (long)(lengths[i] - 4));
        }
    });
}

// The piece an encoded block was staged in is kept for a later block, which
// is staged in it from its start: nothing of the larger block before it
// comes out again.
TEST(TrellEncodedBlocks, AKeptPieceStagesTheNextBlockAfresh)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    // Without workers a block is encoded, and its piece given back, at once.
    ASSERT_EQ(encCreate("MC1", 0, nullptr, &recording->encoder), nullptr);
    record(recording, request(X_PutImage, 1, 200000));
    trellFlushAllPending();
    ASSERT_EQ(recording->spareStageCount, 1u);
    StagePiece *kept = recording->spareStage;
    record(recording, request(X_PutImage, 2, 64));
    EXPECT_EQ(recording->stageFirst, kept);
    EXPECT_EQ(recording->spareStageCount, 0u);
    bed.drain();
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode(true);
    ASSERT_GE(stream.blocks.size(), 2u);
    ASSERT_FALSE(stream.blocks[1].entries.empty());
    const StreamEntry &entry = stream.blocks[1].entries[0];
    EXPECT_EQ(entry.opcode, X_PutImage);
    EXPECT_EQ(entry.data, 2);
    ASSERT_EQ(entry.bytes.size(), 64u);
    EXPECT_EQ(std::count(entry.bytes.begin() + 4, entry.bytes.end(), 0x5A), 60);
    ASSERT_NE(findEntry(stream, X_PutImage, 1), nullptr);
    EXPECT_EQ(findEntry(stream, X_PutImage, 1)->bytes.size(), 200000u);
}

// Image bands an encoded Recording takes from where they lie: the band
// headers are copied at once, the bands read by the Encoder's worker, and
// their hold let go of exactly once, on the main thread, only once the
// worker is done (the hold frees the bands: a read after it, a second let-go
// or none at all is the sanitizer's). The entries decode in order between
// the staged ones; without a hold they are not taken. Also when the
// Recording ends with the block still on its way.
struct HeldBands {
    std::vector<std::vector<uint8_t>> bands;
    int letGo = 0;
};

void letGoOfBands(void *held)
{
    auto *bands = static_cast<HeldBands *>(held);
    bands->letGo++;
    bands->bands.clear();
    bands->bands.shrink_to_fit();
}

TEST(TrellEncodedBlocks, GatheredBandsAreReadByTheWorkerAndLetGoOfOnceItIsDone)
{
    for (bool endAtOnce : {false, true}) {
        SCOPED_TRACE(endAtOnce ? "ended at once" : "flushed");
        withEncoderInlineAndOnWorkers("MC1", [&](StreamBed &bed, Recording *recording) {
            record(recording, request(X_PutImage, 1, 64));
            HeldBands held;
            std::vector<std::vector<uint8_t>> expected;
            uint8_t headers[3][24];
            std::vector<iovec> pieces;
            for (uint8_t band = 0; band < 3; band++) {
                std::vector<uint8_t> entry = request(X_PutImage, 2, 24 + 100000);
                std::fill(entry.begin() + 24, entry.end(), (uint8_t)(0xA0 + band));
                expected.push_back(entry);
                memcpy(headers[band], entry.data(), 24);
                held.bands.emplace_back(entry.begin() + 24, entry.end());
                pieces.push_back({headers[band], 24});
                pieces.push_back({held.bands.back().data(), 100000});
            }
            EXPECT_EQ(trellWriteGathered(recording, X_PutImage, pieces.data(), (int)pieces.size(),
                                         3 * 100024),
                      -1)
                << "no hold, no bands taken";
            ASSERT_EQ(trellWriteGathered(recording, X_PutImage, pieces.data(), (int)pieces.size(),
                                         3 * 100024, TrellHold{letGoOfBands, &held}),
                      1);
            memset(headers, 0xEE, sizeof headers); // copied before the call returned
            record(recording, request(X_PutImage, 3, 64));
            if (endAtOnce) {
                trellEndRecording(recording, "done", stopOrderly);
            } else {
                bed.drain();
                trellEncoderWoke();
                EXPECT_EQ(held.letGo, 1);
                trellEndRecording(recording, "done", stopOrderly);
            }
            EXPECT_EQ(held.letGo, 1);
            RecordStream stream = bed.decode(true);
            std::vector<std::vector<uint8_t>> entries;
            for (const StreamBlock &block : stream.blocks)
                for (const StreamEntry &entry : block.entries)
                    if (entry.opcode == X_PutImage)
                        entries.push_back(entry.bytes);
            ASSERT_EQ(entries.size(), 5u);
            EXPECT_EQ(entries[0][1], 1);
            for (size_t i = 0; i < 3; i++)
                EXPECT_TRUE(entries[i + 1] == expected[i]) << "band " << i;
            EXPECT_EQ(entries[4][1], 3);
        });
    }
}

TEST(TrellEncodedBlocks, AnEncoderThatCannotEncodeEndsTheRecordingWithItsText)
{
    // A keyed layer without its key: the block's stream cannot be made.
    withEncoderInlineAndOnWorkers("RC4", [](StreamBed &bed, Recording *recording) {
        record(recording, request(X_PutImage, 1, 64));
        trellFlushAllPending();
        EXPECT_TRUE(recording->ended);
        EXPECT_EQ(trellReserveEntry(recording, X_PutImage, 2, 64), nullptr);
        std::string fault;
        RecordStream stream = bed.decode(true, &fault);
        EXPECT_EQ(fault, "");
        EXPECT_TRUE(stream.blocks.empty()) << "nothing of the block was queued";
        ASSERT_TRUE(stream.ended);
        EXPECT_EQ(stream.status.text, "RC4: No encryption key given");
        EXPECT_EQ(stream.status.hints, 1);
    });
}

} // namespace
