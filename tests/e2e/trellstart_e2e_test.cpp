// e2e/trellstart_e2e_test.cpp - what a Recording's start flags and a second
// tool do to the stream, read through the tests' recording tool and its
// stream reader: the setup prefix opens the stream and every later block
// begins with its time stamp; log lines reach a stream that asks for them;
// another tool's start, change and stop are recorded without reading as
// meta entries; the pointer goes to the owner of the stop-grab window at
// the stop, or the stop waits while another client holds it; a context
// current on a window reaches the stream as the binding of its tag.
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/glxtracer.h"
#include "e2e/programfixture.h"
#include "e2e/rawclient.h"
#include "e2e/rawglx.h"
#include "e2e/recordingprogram.h"
#include "support/trelltool.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/timeval.h"
#include "support/wirebytes.h"
#include <GL/glxproto.h>
#include <X11/Xproto.h>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t stateRequests = 0x10;
constexpr uint32_t flagSetupPrefix = 0x1;
constexpr uint32_t flagTimeStamps = 0x8;
constexpr uint32_t flagSnapshots = 0x40;
constexpr uint32_t flagGrabPointerAtStop = 0x10000;
constexpr uint32_t flagLogLines = 0x20000000;

struct TrellStartE2e : RecordingProgram {
    void SetUp() override { startRecording(); }
};

// A raw client of the program: a window of its own, property changes on
// it as traffic, and a round trip that tells its requests were handled.
struct Client {
    OrderedRawClient c;
    uint32_t window = 0;
    bool connect(const std::string &display)
    {
        if (!c.connect(display, false))
            return false;
        window = c.setup.base + 1;
        RawRequest create(false, X_CreateWindow, c.setup.rootDepth);
        create.u32(window).u32(c.setup.root).u16(10).u16(10).u16(64).u16(64).u16(0).u16(1);
        create.u32(0).u32(0);
        RawRequest map(false, X_MapWindow);
        map.u32(window);
        return c.raw.send(create.done()) && c.raw.send(map.done()) && sync();
    }
    bool sync()
    {
        Bytes reply = c.ask(RawRequest(false, X_GetInputFocus).done());
        return reply.size() == 32 && reply[0] == 1;
    }
    bool touch()
    {
        RawRequest r(false, X_ChangeProperty, 0); // WM_NAME
        r.u32(window).u32(39).u32(31).u8(8).u8(0).u16(0).u32(4).raw(Bytes(4, 'x'));
        return c.raw.send(r.done()) && sync();
    }
    // GrabPointer on the root, asynchronous: its status (0 Success, 1
    // AlreadyGrabbed), or -1 without an answer.
    int grabPointer()
    {
        RawRequest r(false, X_GrabPointer, 0);
        r.u32(c.setup.root).u16(0).u8(1).u8(1).u32(0).u32(0).u32(0);
        Bytes reply = c.ask(r.done());
        return reply.size() == 32 && reply[0] == 1 ? reply[1] : -1;
    }
    bool ungrabPointer()
    {
        return c.raw.send(RawRequest(false, X_UngrabPointer).u32(0).done()) && sync();
    }
};

bool isMeta(const StreamEntry &e, uint8_t meta, uint8_t subCode)
{
    return !e.setupPrefix && e.opcode == meta && e.data == subCode;
}

size_t countMeta(const RecordStream &stream, uint8_t meta, uint8_t subCode)
{
    size_t n = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            n += isMeta(e, meta, subCode);
    return n;
}

// ---- The stream's beginning ----

TEST_F(TrellStartE2e, TheSetupPrefixOpensTheStreamAndEachLaterBlockBeginsWithItsTimeStamp)
{
    Client client;
    ASSERT_TRUE(client.connect(proxy));
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = flagSetupPrefix | flagTimeStamps | flagSnapshots;
    start.deltaInterval = 5;
    start.track = 7;
    start.selections = {{client.window, 0, stateRequests}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    // Traffic until several blocks with time deltas between them went out:
    // the reader adds the deltas up against each header's time position.
    uint8_t meta = t->major();
    int64_t deadline = timeNowMs() + 60000;
    for (;;) {
        ASSERT_TRUE(client.touch());
        std::string fault;
        RecordStream sofar = decodeToolStream(*t, &fault);
        if (sofar.blocks.size() >= 6 && countMeta(sofar, meta, 3) >= 4)
            break;
        ASSERT_LT(timeNowMs(), deadline) << "blocks " << sofar.blocks.size() << "\n" << run->log();
        // The write watcher sends a young block within 10 ms.
        size_t seen = t->stream().size();
        t->waitForStream([seen](const Bytes &bytes) { return bytes.size() > seen; }, 20);
    }
    RecordStream stream = stopAndRead(*t);
    std::string listing = recordStreamListing(stream, meta);
    ASSERT_GE(stream.blocks.size(), 6u) << listing;
    ASSERT_FALSE(stream.blocks[0].entries.empty());
    EXPECT_TRUE(stream.blocks[0].entries[0].setupPrefix) << listing;
    EXPECT_EQ(stream.blocks[0].kind, 3);
    for (size_t i = 1; i < stream.blocks.size(); i++) {
        SCOPED_TRACE("block " + std::to_string(i));
        const std::vector<StreamEntry> &entries = stream.blocks[i].entries;
        ASSERT_FALSE(entries.empty()) << listing;
        EXPECT_TRUE(isMeta(entries[0], meta, 255)) << listing;
        ASSERT_EQ(entries[0].bytes.size(), 8u);
        EXPECT_EQ(entries[0].bytes[4], 7) << "the track";
    }
}

// ---- Log lines ----

// The program with its hint lines off, as a configuration may have them.
struct TrellQuietHintsE2e : TrellStartE2e {
    void SetUp() override { startRecording(XvfbOptions(), {"logTypes", "-hints"}); }
};

TEST_F(TrellQuietHintsE2e, LogLinesReachTheStreamOfAToolThatAsksForThem)
{
    for (bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        std::unique_ptr<TrellTool> t = connectTool();
        TrellStart start;
        start.flags = asked ? flagLogLines : 0;
        ASSERT_EQ(startAndWait(*t, start), 1u);
        // A stop from a tool that records nothing: a hint line.
        std::unique_ptr<TrellTool> other = connectTool();
        ASSERT_TRUE(other->stop("nothing to stop"));
        TrellCounters counters{};
        ASSERT_TRUE(other->query(&counters));
        RecordStream stream = stopAndRead(*t);
        std::string listing = recordStreamListing(stream, t->major());
        std::vector<std::string> all = listingLines(listing);
        int hint = lineStarting(all, "  text 6 \"No recording in progress in ");
        EXPECT_EQ(hint >= 0, asked) << listing;
        if (asked && hint >= 0) {
            // The request, the tool, and where the line was logged.
            EXPECT_NE(all[hint].find("TrellStopRecording"), std::string::npos) << all[hint];
            EXPECT_NE(all[hint].find(".cpp:"), std::string::npos) << all[hint];
        }
        // A step line: the Recording's own stop, before its block is closed.
        EXPECT_EQ(lineStarting(all, "  text 6 \"Rec ") >= 0, asked) << listing;
    }
}

// ---- A second tool ----

TEST_F(TrellStartE2e, ASecondToolsStartChangeAndStopAreRecordedApartFromTheMetaEntries)
{
    std::unique_ptr<TrellTool> first = connectTool();
    TrellStart start;
    start.flags = flagSetupPrefix | flagSnapshots;
    start.selections = {{3, 0, stateRequests}};
    ASSERT_EQ(startAndWait(*first, start), 1u);
    std::unique_ptr<TrellTool> second = connectTool();
    // Mode 6 before its start: recorded, since a tool is excluded only from
    // its start on; again after the start, to be recorded from then on.
    ASSERT_TRUE(second->change(6));
    TrellStart own;
    own.flags = flagSnapshots;
    ASSERT_EQ(startAndWait(*second, own), 2u);
    ASSERT_TRUE(second->change(6));
    ASSERT_TRUE(second->stop("second done"));
    ASSERT_TRUE(second->waitForStatus()) << run->log();
    RecordStream stream = stopAndRead(*first);
    std::string listing = recordStreamListing(stream, first->major());
    std::vector<std::string> all = listingLines(listing);
    int change = lineStarting(all, "  trell request 18 bytes 8");
    int started = lineStarting(all, "  trell request 1 bytes 40", change);
    int stopped = lineStarting(all, "  trell request 9 bytes 16", started);
    EXPECT_GE(change, 0) << listing;
    EXPECT_GT(started, change) << listing;
    EXPECT_GT(stopped, started) << listing;
    // Only the first tool's own snapshot ends its snapshot.
    EXPECT_EQ(countMeta(stream, first->major(), 1), 1u) << listing;
}

// ---- The pointer at the stop ----

TEST_F(TrellStartE2e, AtTheStopThePointerGoesToTheOwnerOfTheStopGrabWindow)
{
    struct Case {
        const char *name;
        uint32_t flags;
        int otherGrab; // what another client's grab gets after the stop
    } cases[] = {
        {"without flag 0x10000", 0, 0},
        {"flag 0x10000", flagGrabPointerAtStop, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client owner, other;
        ASSERT_TRUE(owner.connect(proxy));
        ASSERT_TRUE(other.connect(proxy));
        std::unique_ptr<TrellTool> t = connectTool();
        TrellStart start;
        start.flags = c.flags;
        start.stopGrabWindow = owner.window;
        ASSERT_EQ(startAndWait(*t, start), 1u);
        ASSERT_TRUE(t->stop("done"));
        ASSERT_TRUE(t->waitForStatus()) << run->log();
        EXPECT_EQ(other.grabPointer(), c.otherGrab);
        if (c.otherGrab == 0) {
            ASSERT_TRUE(other.ungrabPointer()); // the next stop's grab finds none
        }
    }
}

TEST_F(TrellStartE2e, AStopThatCannotGrabThePointerWaitsUntilTheOtherGrabEnds)
{
    Client owner, other;
    ASSERT_TRUE(owner.connect(proxy));
    ASSERT_TRUE(other.connect(proxy));
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = flagGrabPointerAtStop;
    start.stopGrabWindow = owner.window;
    ASSERT_EQ(startAndWait(*t, start), 1u);
    ASSERT_EQ(other.grabPointer(), 0);
    ASSERT_TRUE(t->stop("stopped while another grabs"));
    TrellCounters counters{};
    ASSERT_TRUE(t->query(&counters)) << "the stop was handled before this answer";
    EXPECT_EQ(counters.recordings, 1u);
    std::string fault;
    EXPECT_FALSE(decodeToolStream(*t, &fault).ended) << "the stop waits for the grab";
    ASSERT_TRUE(other.ungrabPointer());
    ASSERT_TRUE(t->waitForStatus()) << run->log();
    EXPECT_EQ(decodeToolStream(*t, &fault).status.text, "stopped while another grabs");
    EXPECT_EQ(fault, "");
    Client third;
    ASSERT_TRUE(third.connect(proxy));
    EXPECT_EQ(third.grabPointer(), 1) << "the owner has the pointer now";
}

// ---- GLX context tags ----

struct TrellGlxE2e : TrellStartE2e {
    void SetUp() override
    {
        XvfbOptions options;
        options.extraArgs = {"+iglx"};
        startRecording(options);
    }
};

TEST_F(TrellGlxE2e, ANewBindingOfAContextReachesTheStreamAsItsTag)
{
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.selections = {{2, 0, 0x4 | stateRequests}}; // the clients to come
    ASSERT_EQ(startAndWait(*t, start), 1u);
    GlRenderClient client(false);
    ASSERT_TRUE(client.start(proxy)) << run->log();
    ASSERT_NE(client.tag, 0u);
    // A second binding of the same tag is an ordinary request.
    uint32_t window = client.setup.base | 0x100, context = client.setup.base | 1;
    Bytes again =
        client.ask(client.glx(X_GLXMakeCurrent).u32(window).u32(context).u32(client.tag).done());
    ASSERT_EQ(again.size(), 32u);
    ASSERT_EQ(again[0], 1);
    EXPECT_EQ(wireGet32(again, 8, client.msb), client.tag);
    TrellCounters counters{};
    ASSERT_TRUE(t->query(&counters));
    RecordStream stream = stopAndRead(*t);
    uint8_t meta = t->major();
    std::string listing = recordStreamListing(stream, meta);
    char expected[128];
    snprintf(expected, sizeof expected, "  glx tag %u drawable 0x%x context 0x%x client ",
             client.tag, window, context);
    std::vector<std::string> all = listingLines(listing);
    EXPECT_GE(lineStarting(all, expected), 0) << listing;
    EXPECT_EQ(countMeta(stream, meta, 14), 1u) << listing;
    // The rebinding as the request it is: GLXMakeCurrent (minor 5).
    size_t makeCurrents = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &e : block.entries)
            makeCurrents += !e.setupPrefix && e.opcode == client.major && e.data == 5;
    EXPECT_EQ(makeCurrents, 1u) << listing;
}

} // namespace
