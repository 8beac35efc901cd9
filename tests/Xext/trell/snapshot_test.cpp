// Xext/trell/snapshot_test.cpp - what a snapshot writes: with start flag
// 0x40 an "H" block with the snapshot header, an "R" block with the texts,
// the clients and the recorded screens with their root visuals and
// geometry, the snapshot end in an "H" block of kind 2; the entries after it
// in a block without the snapshot mark; the time-delta interval from the
// snapshot on; a snapshot whose entry cannot be reserved ends its Recording
// once; the state copy's request that switches XKEYBOARD on. (The rest of
// the state copy and the atom names are replayed from a real display in the
// end-to-end tests.)
#include "Xext/trell/streambed.h"
#include <X11/Xproto.h>

#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"
#include "Proxy/xcore.h"
#include "Xext/trell/requests.h"
#include "Xext/input/xkb.h"

namespace {

// The snapshot header's fields, by offset.
uint32_t headerField(const StreamEntry &entry, size_t at, size_t width)
{
    return width == 1   ? entry.bytes[at]
           : width == 2 ? wireGet16(&entry.bytes[at])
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
    std::vector<uint8_t> request = {X_MapWindow, 0, 2, 0, 1, 0, 0, 0};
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
        {8, 4, (uint32_t)(bedStartMs / 1000) + 3}, // file start and the clock offset
        {16, 2, (0x12345 + 3) & 0xFFFF},           // reference value and the offset
        {18, 1, 202},
        {19, 1, 0x10},   // the reference value is not 0
        {60, 4, 123000}, // microseconds of the start
        {64, 4, startSnapshots},
        {68, 1, 1}, // reason
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(headerField(header, f.at, f.width), f.value);
    }
    proxyState->pixmapFormatCount = formatCount;
}

// While a client has used XKEYBOARD, the state copy asks for it in a
// Recording of state at the version the proxy serves, after describing it.
TEST(TrellSnapshot, TheStateCopyAsksForXkeyboardAtTheServedVersion)
{
    StreamBed bed(false);
    const uint8_t xkbMajor = 136;
    const ExtensionRecord savedSlot = proxyState->extensionRecords[xkbMajor];
    ExtensionRecord *savedXkb = xkbRecord;
    ProxyClient *savedClients = clientList;
    bed.registerExtension(xkbMajor, "XKEYBOARD", 1 * 64 + 0, 85, 137);
    xkbRecord = &proxyState->extensionRecords[xkbMajor];
    ProxyClient *user = bed.client(2, "xterm", 1);
    user->xkbUsed = 1;
    clientList = user;
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ASSERT_TRUE(trellAddMembership(user, nullptr, trellTypeState, recording));
    StateCopy copy = {};
    copy.writer = &recording->writer;
    xkbWriteUseExtension(&copy);
    clientList = savedClients;
    xkbRecord = savedXkb;
    proxyState->extensionRecords[xkbMajor] = savedSlot;
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    const std::string first =
        "block R kind 3 snapshot 0\n"
        "  extension major 0x88 event 85 error 137 version 0x10 \"XKEYBOARD\"\n"
        "  request 136 data 0 bytes 8\n";
    EXPECT_EQ(recordStreamListing(stream, bedTrellMajor).substr(0, first.size()), first);
    const StreamEntry *asked = nullptr;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            asked = e.opcode == xkbMajor ? &e : asked;
    ASSERT_NE(asked, nullptr);
    ASSERT_EQ(asked->bytes.size(), 8u);
    EXPECT_EQ(wireGet16(&asked->bytes[4]), 1u) << "the wanted major version";
    EXPECT_EQ(wireGet16(&asked->bytes[6]), 0u) << "the wanted minor version";
}

// A MetaScreen of two visuals whose second is the root's, recorded by a
// Recording of drawing, in place of the bed's screens while it lives.
struct RecordedScreen {
    VisualRecord visuals[2] = {};
    MetaScreen screen = {};
    MetaScreen *savedScreens = proxyState->metaScreens;
    RecordedScreen()
    {
        visuals[0].visualId = 0x21;
        visuals[1] = VisualRecord{};
        visuals[1].visualId = 0x2a;
        visuals[1].visualClass = 4;
        visuals[1].depth = 24;
        visuals[1].colormapSize = 256;
        visuals[1].redMask = 0xFF0000;
        visuals[1].greenMask = 0xFF00;
        visuals[1].blueMask = 0xFF;
        visuals[1].renderFormat = 0x44;
        visuals[1].renderAlphaBits = 0;
        screen.visuals = visuals;
        screen.visualCount = 2;
        screen.rootVisual = &visuals[1];
        screen.headCount = 1;
        screen.rectangle.width = 800;
        screen.rectangle.height = 600;
        screen.backingStore = 2;
        screen.rootId = 0x50d;
        screen.defaultColormap = 0x50c;
        screen.blackPixel = 0;
        screen.whitePixel = 0xFFFFFF;
        proxyState->metaScreens = &screen;
    }
    ~RecordedScreen() { proxyState->metaScreens = savedScreens; }
    Recording *recording(StreamBed &bed)
    {
        Recording *made = trellNewRecording(bed.tool, startSnapshots, 1);
        made->selections[0] = RecordClientSelection{1, 0, trellTypeDrawing};
        made->recordedScreens[0] = 1;
        made->recordedScreenCount = 1;
        return made;
    }
};

TEST(TrellSnapshot, ARecordingOfDrawingGetsItsScreensWithRootVisualAndGeometry)
{
    StreamBed bed(false);
    RecordedScreen recorded;
    Recording *recording = recorded.recording(bed);
    ASSERT_EQ(trellSnapshot(recording, 0, 0, 0), nullptr);
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    std::string listing = recordStreamListing(stream, bedTrellMajor);
    EXPECT_NE(listing.find("  snapshot screen 0 of 1 root visual #1 heads 1\n"
                           "  visual 0x2a screen 0 class 4 depth 24\n"
                           "  screen geometry 0 800x600 root 0x50d\n"),
              std::string::npos)
        << listing;
    const StreamEntry *visual = nullptr, *geometry = nullptr;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries) {
            visual = e.data == metaVisual ? &e : visual;
            geometry = e.data == metaScreenGeometry ? &e : geometry;
        }
    ASSERT_NE(visual, nullptr);
    ASSERT_NE(geometry, nullptr);
    // The visual with its RENDER part; the geometry's remaining fields.
    ASSERT_EQ(visual->bytes.size(), 104u);
    EXPECT_EQ(wireGet32(&visual->bytes[16]), 0xFF0000u);
    EXPECT_EQ(wireGet16(&visual->bytes[14]), 256u);
    EXPECT_EQ(visual->bytes[43], 0x02);
    EXPECT_EQ(wireGet32(&visual->bytes[96]), 0x44u);
    EXPECT_EQ(geometry->bytes[10], 2);
    EXPECT_EQ(wireGet32(&geometry->bytes[16]), 0x2au);
    EXPECT_EQ(wireGet32(&geometry->bytes[20]), 0x50cu);
    EXPECT_EQ(wireGet32(&geometry->bytes[28]), 0xFFFFFFu);
}

// Of three MetaScreens the Recording records the first and the last: each
// entry counts the two it records, not the MetaScreens there are.
TEST(TrellSnapshot, EachScreenEntryCountsTheScreensRecorded)
{
    StreamBed bed(false);
    RecordedScreen recorded;
    MetaScreen second = recorded.screen, third = recorded.screen;
    second.screenNumber = 1;
    third.screenNumber = 2;
    recorded.screen.next = &second;
    second.next = &third;
    third.next = nullptr;
    Recording *recording = recorded.recording(bed);
    recording->recordedScreens[2] = 1;
    recording->recordedScreenCount = 2;
    ASSERT_EQ(trellSnapshot(recording, 0, 0, 0), nullptr);
    trellEndRecording(recording, "done", stopOrderly);
    std::string screens;
    for (const StreamBlock &block : bed.decode().blocks)
        for (const StreamEntry &e : block.entries)
            if (e.data == metaSnapshotScreen)
                screens += std::to_string(wireGet16(&e.bytes[4])) + " of " +
                           std::to_string(wireGet16(&e.bytes[6])) + "; ";
    EXPECT_EQ(screens, "0 of 2; 2 of 2; ");
}

// Each reservation of the screens in turn: the Recording ends once, with
// its status, the snapshot reports the shortage and nothing touches the
// Recording after its end (AddressSanitizer watches the reap).
TEST(TrellSnapshot, AScreenEntryThatCannotBeReservedEndsTheRecordingOnce)
{
    for (uint32_t failing : {3u, 4u, 5u}) {
        SCOPED_TRACE(failing);
        StreamBed bed(false);
        RecordedScreen recorded;
        Recording *recording = recorded.recording(bed);
        trellFailingReservation = failing;
        const char *message = trellSnapshot(recording, 0, 0, 0);
        trellFailingReservation = 0;
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(std::string(message).rfind("Out of memory (", 0), 0u) << message;
        EXPECT_TRUE(recording->ended);
        trellReapRecordings();
        EXPECT_EQ(trellRecordings, nullptr);
        std::string fault;
        RecordStream stream = bed.decode(false, &fault);
        EXPECT_EQ(fault, "");
        ASSERT_TRUE(stream.ended);
        EXPECT_EQ(stream.status.text, "OUT OF MEMORY");
        size_t screens = 0;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &e : block.entries)
                screens += e.data == metaSnapshotScreen;
        EXPECT_EQ(screens, failing > 3 ? 1u : 0u);
    }
}

} // namespace
