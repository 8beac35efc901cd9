// Xext/trell/snapshot_test.cpp - what a snapshot writes so far: with start
// flag 0x40 an "H" block with the snapshot header, an "R" block with the
// texts and the clients, the snapshot end in an "H" block of kind 2; the
// entries after it in a block without the snapshot mark; the time-delta
// interval from the snapshot on.
#include "Xext/trell/streambed.h"

#include "Proxy/wire.h"
#include "Proxy/xcore.h"
#include "Xext/trell/requests.h"

namespace {

// The snapshot header's fields, by offset.
uint32_t headerField(const StreamEntry &entry, size_t at, size_t width)
{
    return width == 1 ? entry.bytes[at] : width == 2 ? wireGet16(&entry.bytes[at])
                                                      : wireGet32(&entry.bytes[at]);
}

TEST(TrellSnapshot, WritesItsHeaderAndEndAroundItsContent)
{
    StreamBed bed(false);
    // No pixmap formats, whatever an earlier test of the process left.
    const uint32_t formatCount = proxyState->pixmapFormatCount;
    proxyState->pixmapFormatCount = 0;
    Recording *recording = trellNewRecording(bed.tool, startSnapshots, 1);
    recording->selections[0] = RecordClientSelection{1, 0, trellTypeState};
    bed.tool->clockOffset = 3000;
    uint32_t written = trellSnapshotsWritten;
    ASSERT_EQ(trellSnapshot(recording, 1, 0x12345, 100), nullptr);
    EXPECT_EQ(trellSnapshotsWritten, written + 1);
    EXPECT_EQ(recording->snapshotCount, 1u);
    EXPECT_EQ(recording->snapshotMode, 0);
    EXPECT_EQ(recording->nextDeltaDue, (uint64_t)bedStartMs + 100);
    std::vector<uint8_t> request = {8, 0, 2, 0, 1, 0, 0, 0};
    trellAppendRequest(request.data(), 8, recording);
    StreamBed::now += 100;
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    EXPECT_EQ(recordStreamListing(stream, bedTrellMajor),
              "block H kind 3 snapshot 1\n"
              "  snapshot header reason 1 flags 0x10 formats 0\n"
              "block R kind 0 snapshot 1\n"
              "block H kind 2 snapshot 1\n"
              "  snapshot end 0 ms\n"
              "block R kind 0 snapshot 1\n"
              "block R kind 0 snapshot 0\n"
              "  request 8 data 0 bytes 8\n"
              "  time delta 100\n"
              "  text 10 \"done\"\n"
              "status \"done\" bytes 108 duration 100 hints 1\n");
    const StreamEntry &header = stream.blocks[0].entries[0];
    struct Field {
        size_t at, width;
        uint32_t value;
    } fields[] = {
        {8, 4, (uint32_t)(bedStartMs / 1000) + 3},  // file start and the clock offset
        {16, 2, (0x12345 + 3) & 0xFFFF},           // reference value and the offset
        {18, 1, 202},
        {19, 1, 0x10},                             // the reference value is not 0
        {60, 4, 123000},                           // microseconds of the start
        {64, 4, startSnapshots},
        {68, 1, 1},                                // reason
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(headerField(header, f.at, f.width), f.value);
    }
    proxyState->pixmapFormatCount = formatCount;
}

} // namespace
