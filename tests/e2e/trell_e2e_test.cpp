// e2e/trell_e2e_test.cpp - Recordings through the program: the tests'
// recording tool (support/trelltool.h) starts them over its own connection
// to the program, stock and raw clients are recorded, and the stream that
// arrives on the tool's connection is read back with the unit tests' record
// stream reader: versions accepted and refused, clients that connect later,
// a tool of the other byte order, entries in the long form, the same session
// plain and encoded, memberships that end with their filter window,
// exclusive recording, suspension and resumption, a stop that waits for a
// pointer grab, the auto recording that QVTREC starts, screenshots compared
// with the display's own dump, a snapshot replayed onto a second Xvfb with
// the state copy tests' replay writer; what the taps write: each class
// selected and nothing else, in the order it went, nothing of a client after
// its going, and images as PutImage bands of whole rows.
#include <X11/Xproto.h>
#include <X11/extensions/bigreqsproto.h>
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/programfixture.h"
#include "e2e/recordingprogram.h"
#include "e2e/rawclient.h"
#include "support/replaywriter.h"
#include "support/trelltool.h"
#include "support/wirebytes.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

// Every RecordTypes class a client can be recorded with.
constexpr uint32_t allTypes =
    0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x400 | 0x800 | 0x2000;
constexpr uint32_t drawingAndState = 0x4 | 0x10;
constexpr uint32_t flagSetupPrefix = 0x1;
constexpr uint32_t flagSnapshots = 0x40;
constexpr uint32_t flagDelayForGrabs = 0x4000;
constexpr uint32_t flagExclusive = 0x80000;
constexpr uint32_t flagEncoded = 0x4000000;
// The key an encrypting profile takes when the tool gives none.
const std::string defaultKey("CPHAMBUX JXOFGF\0", 16);

// A plain stream read so far decodes and has recorded a client's end.
bool plainStreamShowsClientGone(const Bytes &bytes, uint8_t major)
{
    StreamOptions options;
    options.metaOpcode = major;
    RecordStream partial;
    return recordStreamDecode(bytes.data(), bytes.size(), options, &partial).empty() &&
           recordStreamListing(partial, major).find("client gone") != std::string::npos;
}

struct TrellE2e : RecordingProgram {
    void SetUp() override { startRecording(); }

    // Stops, waits for the status message and reads the stream.
    RecordStream stopAndRead(TrellTool &t, const std::string &reason, bool encoded = false,
                             const std::string &key = "")
    {
        EXPECT_TRUE(t.stop(reason));
        EXPECT_TRUE(t.waitForStatus()) << run->log();
        return read(t, encoded, key);
    }
    RecordStream read(TrellTool &t, bool encoded = false, const std::string &key = "")
    {
        StreamOptions options;
        options.encoded = encoded;
        options.key = key;
        std::string fault;
        RecordStream stream = decodeToolStream(t, &fault, options);
        EXPECT_EQ(fault, "");
        EXPECT_TRUE(t.strayReplies().empty());
        return stream;
    }
};

// A raw client of the program that the tests record: its requests and a
// round trip that tells they were taken.
struct Recorded {
    OrderedRawClient c;
    uint32_t window = 0;
    bool connect(const std::string &display, bool msb = false) { return c.connect(display, msb); }
    uint32_t id(uint32_t n) const { return c.setup.base + n; }
    void send(const Bytes &request) { ASSERT_TRUE(c.raw.send(request)); }
    // GetInputFocus: everything before it was handled.
    void sync()
    {
        Bytes reply = c.ask(RawRequest(c.msb, X_GetInputFocus).done());
        ASSERT_EQ(reply.size(), 32u);
        ASSERT_EQ(reply[0], 1);
    }
    // An unmapped 64x64 window of its own, with the event mask.
    uint32_t createWindow(uint32_t n, uint32_t eventMask = 0)
    {
        RawRequest r(c.msb, X_CreateWindow, c.setup.rootDepth);
        r.u32(id(n)).u32(c.setup.root).u16(0).u16(0).u16(64).u16(64).u16(0).u16(1).u32(0);
        r.u32(eventMask ? 0x800 : 0);
        if (eventMask)
            r.u32(eventMask);
        send(r.done());
        return id(n);
    }
    // A mark in the recording: "replay mark <n>" in CUT_BUFFER7 on the root,
    // handled once the round trip behind it is answered.
    bool mark(uint32_t n)
    {
        std::string text = "replay mark " + std::to_string(n);
        RawRequest r(c.msb, X_ChangeProperty, 0);
        r.u32(c.setup.root).u32(16 /* CUT_BUFFER7 */).u32(31 /* STRING */).u8(8).u8(0).u16(0);
        r.u32(uint32_t(text.size())).raw((const uint8_t *)text.data(), text.size());
        if (!c.raw.send(r.done()))
            return false;
        Bytes reply = c.ask(RawRequest(c.msb, X_GetInputFocus).done());
        return reply.size() == 32 && reply[0] == 1;
    }
    // ChangeProperty on the root: a state request of 24 + length bytes.
    void changeProperty(uint32_t length)
    {
        RawRequest r(c.msb, X_ChangeProperty, 0);
        r.u32(c.setup.root).u32(39 /* WM_NAME */).u32(31 /* STRING */).u8(8).u8(0).u16(0);
        r.u32(length).raw(Bytes(length, 'x'));
        send(r.done());
    }
};

// ---- Versions ----

TEST_F(TrellE2e, VersionsUpTo8Point50AreAcceptedAndLaterOnesRefusedWithTheirText)
{
    struct Case {
        uint16_t version;
        const char *refusal;
    } cases[] = {
        {850, nullptr},
        {800, nullptr},
        {851, "Unsupported QUORVANTIC TRELL extension version 8.51 (expecting 8.50) - Make sure "
              "the latest ortrellormedis is installed"},
        {900, "Unsupported QUORVANTIC TRELL extension version 9.0 (expecting 8.50) - Make sure "
              "the latest ortrellormedis is installed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        std::unique_ptr<TrellTool> t = connectTool();
        TrellStart start;
        start.version = c.version;
        uint32_t recordings = startAndWait(*t, start);
        if (c.refusal) {
            EXPECT_EQ(recordings, 0u);
            ASSERT_TRUE(t->waitForStatus());
            RecordStream stream = read(*t);
            EXPECT_TRUE(stream.blocks.empty());
            EXPECT_EQ(stream.status.text, c.refusal);
            EXPECT_EQ(stream.status.hints, 1);
            EXPECT_EQ(stream.status.bytes, 0u);
            EXPECT_EQ(stream.status.sequence, 2) << "the status answers the start";
        } else {
            EXPECT_EQ(recordings, 1u);
            RecordStream stream = stopAndRead(*t, "stopped by the test");
            ASSERT_FALSE(stream.blocks.empty());
            EXPECT_EQ(stream.blocks[0].kind, 3);
            EXPECT_EQ(stream.status.text, "stopped by the test");
        }
    }
}

// ---- Clients recorded ----

class TrellClients : public TrellE2e, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(ByteOrder, TrellClients, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "MSBTool" : "LSBTool");
                         });

TEST_P(TrellClients, ClientsThatConnectLaterGetTheirEntryThenTheirTraffic)
{
    std::unique_ptr<TrellTool> t = connectTool(GetParam());
    TrellStart start;
    start.flags = flagSetupPrefix;
    start.selections = {{3, 0, allTypes}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    ClientResult xprop = runXClient(proxy, {"xprop", "-root", "WM_NAME"});
    ASSERT_EQ(xprop.exitStatus, 0) << xprop.errors;
    {
        BackgroundClient xlogo(proxy, {"xlogo", "-geometry", "120x80+10+10"});
        ASSERT_TRUE(t->waitForStream([&](const Bytes &bytes) {
            return bytes.size() > 0 &&
                   std::string(bytes.begin(), bytes.end()).find("XLogo") != std::string::npos;
        })) << run->log();
    }
    RecordStream stream = stopAndRead(*t, "done");
    std::string listing = recordStreamListing(stream, t->major());
    std::vector<std::string> all = listingLines(listing);

    // The first block after the start, with the text area of "R"; its
    // first entry the setup prefix (a block start may only come before it).
    ASSERT_FALSE(stream.blocks.empty());
    EXPECT_EQ(stream.blocks[0].kind, 3);
    EXPECT_EQ(stream.blocks[0].text, "R");
    ASSERT_FALSE(stream.blocks[0].entries.empty());
    EXPECT_TRUE(stream.blocks[0].entries[0].setupPrefix) << listing;
    EXPECT_EQ(stream.blocks[0].entries[0].bytes, (Bytes{'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "entries stay little-endian for either tool";
    // Only the start and the query took sequence numbers (the stop did
    // not): the first block answers the start, the status the query.
    EXPECT_EQ(stream.blocks[0].sequence, 2);
    EXPECT_EQ(stream.status.sequence, t->sequence());
    EXPECT_EQ(t->sequence(), 3);

    // Each later client: its client entry (behind the switch to it, as
    // every entry of a client), then its requests: xprop a query of the
    // root's WM_NAME, xlogo the properties of its window, its WM_CLASS
    // among them; then its going.
    int xpropEntry = lineStarting(all, "  client 0x");
    ASSERT_GE(xpropEntry, 1) << listing;
    EXPECT_EQ(all[xpropEntry - 1].compare(0, 16, "  client switch "), 0) << listing;
    int xpropGone = lineStarting(all, "  client gone", xpropEntry);
    ASSERT_GT(xpropGone, xpropEntry) << listing;
    int getProperty = lineStarting(all, "  request 20 ", xpropEntry);
    EXPECT_GT(getProperty, xpropEntry) << listing;
    EXPECT_LT(getProperty, xpropGone) << listing;
    int xlogoEntry = lineStarting(all, "  client 0x", xpropGone);
    ASSERT_GT(xlogoEntry, xpropGone) << listing;
    EXPECT_GT(lineStarting(all, "  request 18 ", xlogoEntry), xlogoEntry) << "ChangeProperty\n"
                                                                          << listing;
    EXPECT_GT(lineStarting(all, "  client gone", xlogoEntry), xlogoEntry) << listing;

    // The stop's reason, then the status message.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "  text 10 \"done\"") << listing;
    ASSERT_TRUE(stream.ended);
    EXPECT_EQ(stream.status.text, "done");
    EXPECT_EQ(stream.status.hints, 1);
    EXPECT_GT(stream.status.bytes, 0u);
    EXPECT_GT(stream.status.durationMs, 0u);
}

TEST_F(TrellE2e, EntriesAboveTheShortLengthFollowABigRequestsDescription)
{
    Recorded client;
    ASSERT_TRUE(client.connect(proxy));
    uint8_t bigreq = client.c.extension("BIG-REQUESTS").first;
    ASSERT_NE(bigreq, 0);
    uint32_t window = client.createWindow(1);
    client.sync();

    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.selections = {{window, 0, allTypes}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    client.send(RawRequest(false, bigreq, X_BigReqEnable).done());
    client.c.next();
    // ChangeProperty of 300000 bytes in the BIG-REQUESTS form: 300028
    // bytes with the long length, and so as a long entry.
    const uint32_t data = 300000;
    RawRequest body(false, 0);
    body.bytes.clear();
    body.u32((8 + 20 + data) / 4).u32(window).u32(39).u32(31).u8(8).u8(0).u16(0).u32(data);
    Bytes change = {X_ChangeProperty, 0, 0, 0};
    change.insert(change.end(), body.bytes.begin(), body.bytes.end());
    change.resize(change.size() + data, 'x');
    client.send(change);
    client.sync();
    RecordStream stream = stopAndRead(*t, "done");
    std::string listing = recordStreamListing(stream, t->major());
    std::vector<std::string> all = listingLines(listing);
    int description = -1;
    for (int i = 0; i < (int)all.size() && description < 0; i++)
        if (all[i].find("\"BIG-REQUESTS\"") != std::string::npos)
            description = i;
    int longEntry = lineStarting(all, "  request 18 data 0 bytes 300028 long");
    ASSERT_GE(longEntry, 0) << listing;
    EXPECT_GE(description, 0) << listing;
    EXPECT_LT(description, longEntry) << listing;
}

// ---- Encoded ----

TEST_F(TrellE2e, ASessionEncodedReadsAsThePlainRecordingOfIt)
{
    Recorded client;
    ASSERT_TRUE(client.connect(proxy));
    uint32_t window = client.createWindow(1);
    client.sync();
    struct Tool {
        const char *profile;
        const std::string key;
        std::unique_ptr<TrellTool> t;
    } tools[] = {{"", "", nullptr},
                 {"strong_compression", "", nullptr},
                 {"encrypted", defaultKey, nullptr}};
    // Every tool connects before any starts: none hears of the others.
    for (Tool &each : tools)
        each.t = connectTool();
    for (Tool &each : tools) {
        TrellStart start;
        start.flags = flagSetupPrefix | (each.profile[0] ? flagEncoded : 0);
        start.profile = each.profile;
        start.selections = {{window, 0, allTypes}};
        startAndWait(*each.t, start);
    }
    TrellCounters counters{};
    ASSERT_TRUE(tools[0].t->query(&counters));
    ASSERT_EQ(counters.recordings, 3u) << run->log();

    RawRequest map(false, X_MapWindow);
    client.send(map.u32(window).done());
    for (uint32_t length : {4u, 400u, 40000u})
        client.changeProperty(length);
    RawRequest get(false, X_GetProperty, 0);
    client.send(get.u32(client.c.setup.root).u32(39).u32(31).u32(0).u32(100).done());
    client.c.next();
    client.sync();

    ListingOptions stable;
    stable.blocks = false;
    stable.times = false;
    std::string listings[3];
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(tools[i].profile);
        RecordStream stream = stopAndRead(*tools[i].t, "done", i > 0, tools[i].key);
        listings[i] = recordStreamListing(stream, tools[i].t->major(), stable);
        // The stop's reason is written on behalf of its own tool: the
        // switch to it names that tool.
        size_t reason = listings[i].find("text 10 \"done\"");
        size_t ownSwitch = listings[i].rfind("client switch", reason);
        if (reason != std::string::npos && ownSwitch != std::string::npos)
            listings[i].erase(ownSwitch, reason - ownSwitch);
    }
    EXPECT_NE(listings[0].find("request 18 data 0 bytes 40024"), std::string::npos) << listings[0];
    EXPECT_EQ(listings[1], listings[0]);
    EXPECT_EQ(listings[2], listings[0]);
}

// A core image read into the proxy's display segment reaches an encoded
// Recording's workers from where it lies: its bands read back whole and in
// order, byte for byte, plainly and encoded alike.
TEST_F(TrellE2e, ACoreImageRecordedEncodedReadsBackByteForByte)
{
    std::vector<char> pixels(1024 * 256 * 4);
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = (char)(i * 7 / 5);
    for (const char *profile : {"", "strong_compression"}) {
        SCOPED_TRACE(profile);
        std::unique_ptr<TrellTool> t = connectTool();
        TrellStart start;
        start.flags = profile[0] ? flagEncoded : 0;
        start.profile = profile;
        start.selections = {{2, 0, 0x4}};
        ASSERT_EQ(startAndWait(*t, start), 1u);
        Display *display = XOpenDisplay(proxy.c_str());
        ASSERT_NE(display, nullptr);
        Window root = DefaultRootWindow(display);
        Pixmap target = XCreatePixmap(display, root, 1024, 256, 24);
        GC gc = XCreateGC(display, target, 0, nullptr);
        XImage *image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24,
                                     ZPixmap, 0, pixels.data(), 1024, 256, 32, 0);
        ASSERT_NE(image, nullptr);
        for (int i = 0; i < 3; i++)
            XPutImage(display, target, gc, image, 0, 0, 0, 0, 1024, 256);
        XSync(display, False);
        image->data = nullptr;
        XDestroyImage(image);
        XCloseDisplay(display);
        ASSERT_TRUE(t->waitForStream([&](const Bytes &bytes) {
            return profile[0] || plainStreamShowsClientGone(bytes, t->major());
        })) << run->log();
        RecordStream stream = stopAndRead(*t, "done", profile[0] != 0);
        std::string data;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode == 72)
                    data.append((const char *)entry.bytes.data() + 24, entry.bytes.size() - 24);
        std::string once(pixels.begin(), pixels.end());
        EXPECT_TRUE(data == once + once + once) << data.size() << " bytes of PutImage data";
    }
}

// ---- Memberships ----

TEST_F(TrellE2e, DestroyingTheFilterWindowEndsTheMembership)
{
    Recorded client;
    ASSERT_TRUE(client.connect(proxy));
    uint32_t window = client.createWindow(1);
    client.sync();
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.selections = {{window, window, drawingAndState}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    client.changeProperty(8);
    client.sync();
    RawRequest destroy(false, X_DestroyWindow);
    client.send(destroy.u32(window).done());
    client.sync();
    client.changeProperty(12);
    client.sync();
    RecordStream stream = stopAndRead(*t, "done");
    std::string listing = recordStreamListing(stream, t->major());
    EXPECT_NE(listing.find("request 18 data 0 bytes 32"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("request 18 data 0 bytes 36"), std::string::npos)
        << "recorded after its filter window went\n"
        << listing;
}

TEST_F(TrellE2e, ExclusiveRecordingIsRefusedBothWays)
{
    struct Case {
        uint32_t firstFlags, secondFlags;
        const char *refusal;
    } cases[] = {
        {flagExclusive, 0, "Recording denied: another exclusive recording is still in progress"},
        {0, flagExclusive, "Exclusive recording denied: another recording is still in progress"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refusal);
        std::unique_ptr<TrellTool> first = connectTool(), second = connectTool();
        TrellStart start;
        start.flags = c.firstFlags;
        ASSERT_EQ(startAndWait(*first, start), 1u);
        start.flags = c.secondFlags;
        EXPECT_EQ(startAndWait(*second, start), 1u);
        ASSERT_TRUE(second->waitForStatus());
        EXPECT_EQ(read(*second).status.text, c.refusal);
        EXPECT_EQ(stopAndRead(*first, "done").status.text, "done");
    }
}

TEST_F(TrellE2e, ASuspensionLeavesAGapAndTheResumptionItsMark)
{
    Recorded client;
    ASSERT_TRUE(client.connect(proxy));
    uint32_t window = client.createWindow(1);
    client.sync();
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = flagSnapshots;
    start.selections = {{window, 0, drawingAndState}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    client.changeProperty(8); // 32 bytes: before
    client.sync();
    ASSERT_TRUE(t->suspend(77, 0));
    TrellCounters counters{};
    ASSERT_TRUE(t->query(&counters));
    client.changeProperty(12); // 36 bytes: while suspended
    client.sync();
    ASSERT_TRUE(t->change(10));
    ASSERT_TRUE(t->query(&counters));
    client.changeProperty(16); // 40 bytes: after
    client.sync();
    RecordStream stream = stopAndRead(*t, "done");
    std::string listing = recordStreamListing(stream, t->major());
    std::vector<std::string> all = listingLines(listing);
    int before = lineStarting(all, "  request 18 data 0 bytes 32");
    int suspend = lineStarting(all, "  suspend 77");
    int resume = lineStarting(all, "  snapshot header reason 2");
    int after = lineStarting(all, "  request 18 data 0 bytes 40");
    ASSERT_GE(before, 0) << listing;
    EXPECT_GT(suspend, before) << listing;
    EXPECT_GT(resume, suspend) << listing;
    EXPECT_GT(after, resume) << listing;
    EXPECT_EQ(lineStarting(all, "  request 18 data 0 bytes 36"), -1) << listing;
}

TEST_F(TrellE2e, AStopDuringAPointerGrabWaitsForItsEnd)
{
    Recorded client;
    ASSERT_TRUE(client.connect(proxy));
    uint32_t window = client.createWindow(1, 0x4 | 0x8 /* ButtonPress, ButtonRelease */);
    RawRequest map(false, X_MapWindow);
    client.send(map.u32(window).done());
    client.sync();
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = flagDelayForGrabs;
    start.selections = {{window, 0, allTypes}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    // The button held over the window on the display: its client has the
    // pointer grabbed once the press reached it.
    ClientResult press = runXClient(real(), {"xdotool", "mousemove", "20", "20", "mousedown", "1"});
    ASSERT_EQ(press.exitStatus, 0) << press.errors;
    Bytes event = client.c.next();
    ASSERT_EQ(event.size(), 32u);
    ASSERT_EQ(event[0], 4) << "ButtonPress";
    ASSERT_TRUE(t->stop("stopped while grabbed"));
    TrellCounters counters{};
    ASSERT_TRUE(t->query(&counters)) << "the stop was handled before this answer";
    EXPECT_EQ(counters.recordings, 1u);
    EXPECT_FALSE(read(*t).ended) << "the stop waits for the grab";
    ClientResult release = runXClient(real(), {"xdotool", "mouseup", "1"});
    ASSERT_EQ(release.exitStatus, 0) << release.errors;
    ASSERT_TRUE(t->waitForStatus()) << run->log();
    EXPECT_EQ(read(*t).status.text, "stopped while grabbed");
}

// ---- Auto recording ----

// The program started through a copy of the wrapper in an installation of
// the test's own, whose bin holds a stand-in recording tool that writes its
// command line to a file; QVTREC as the case sets it.
TEST(TrellAutoRecording, AnEmptyQvtrecStartsTheToolWithItsCommandLineAndNoneStartsNothing)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    struct Case {
        const char *name;
        bool set;
    } cases[] = {{"QVTREC empty", true}, {"QVTREC unset", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char name[] = "/tmp/orttrellautoXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        std::string top = name;
        ASSERT_EQ(mkdir((top + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(std::system(
                      ("cp '" ORT_CHECKOUT_PATH "/bin/ortrellormedis' '" + top + "/bin/'").c_str()),
                  0);
        std::ofstream(top + "/bin/ortrellxtool")
            << "#!/bin/sh\necho \"$0 $*\" > '" << top << "/arguments.part'\n"
            << "mv '" << top << "/arguments.part' '" << top << "/arguments'\n";
        ASSERT_EQ(chmod((top + "/bin/ortrellxtool").c_str(), 0700), 0);
        std::ofstream(top + "/multimedia.profiles").close();
        std::vector<std::string> environment = {"XMULTIMEDIA_PROFILES=" + top +
                                                    "/multimedia.profiles",
                                                "ORTRELLORMEDIS_VAR=" + top};
        if (c.set)
            environment.push_back("QVTREC=");
        {
            ProxyRun run(xvfb.display(), {"screen", "s0", "display", xvfb.display() + ".0"},
                         environment, top + "/bin/ortrellormedis");
            ASSERT_TRUE(run.waitFor("dpi")) << run.log();
            std::string expected = top +
                                   "/bin/ortrellxtool recordSettings asyncSnapshots on "
                                   "globalTypes all +trace fromDisplay :" +
                                   std::to_string(run.number()) + " toFile " + top +
                                   "/record.trell overwriteProtection off insertSnapshots "
                                   "exactlyAfter 15min hotkey GUI none start record noGUI";
            if (c.set) {
                ASSERT_TRUE(ProxyRun::waitUntil(20000, [&] {
                    return access((top + "/arguments").c_str(), F_OK) == 0;
                })) << run.log();
                EXPECT_EQ(fileText(top + "/arguments"), expected + "\n");
                EXPECT_NE(run.log().find("Starting auto recording: " + expected), std::string::npos)
                    << run.log();
            } else {
                // Serving, with the extension up: had the init started a
                // tool, it would have been before this answer.
                TrellTool t;
                ASSERT_TRUE(t.connect(":" + std::to_string(run.number()), false)) << t.error();
                TrellCounters counters{};
                ASSERT_TRUE(t.query(&counters));
                EXPECT_NE(access((top + "/arguments").c_str(), F_OK), 0);
                EXPECT_EQ(run.log().find("Starting auto recording"), std::string::npos);
            }
        }
        std::system(("rm -rf '" + top + "'").c_str());
    }
}

// ---- Screenshots ----

// The pixels of an xwd file of a 24-bit TrueColor display (32 bits per
// pixel) as 0xRRGGBB values, row after row; empty when it is not one.
std::vector<uint32_t> xwdRgb(const std::string &file, uint32_t *width, uint32_t *height)
{
    auto field = [&](size_t index) {
        const auto *p = reinterpret_cast<const unsigned char *>(file.data()) + 4 * index;
        return be32(p);
    };
    if (file.size() < 100 || field(2) != 2 || field(11) != 32)
        return {};
    *width = field(4);
    *height = field(5);
    uint32_t line = field(12);
    bool msbFirst = field(7) == 1;
    size_t start = field(0) + 12 * size_t(field(19));
    if (start + size_t(line) * *height > file.size())
        return {};
    std::vector<uint32_t> pixels;
    for (uint32_t y = 0; y < *height; y++)
        for (uint32_t x = 0; x < *width; x++) {
            const auto *p = reinterpret_cast<const unsigned char *>(file.data()) + start +
                            size_t(y) * line + 4 * size_t(x);
            uint32_t value = wireGet32(p, msbFirst);
            pixels.push_back(value & 0xFFFFFF);
        }
    return pixels;
}

// The pixels of a screenshot entry as 0xRRGGBB values; its fields in
// *width and *height.
std::vector<uint32_t> screenshotRgb(const StreamEntry &entry, uint32_t *width, uint32_t *height)
{
    // The long form puts the 32-bit length at bytes 4-7: the fields follow.
    size_t at = entry.longForm ? 4 : 0;
    const uint8_t *e = entry.bytes.data() + at;
    auto word = [&](size_t offset) { return le32(&e[offset]); };
    if (entry.bytes.size() < at + 32)
        return {};
    *width = word(16);
    *height = word(20);
    if (word(24) != 24 || entry.bytes.size() < at + 32 + size_t(3) * *width * *height)
        return {};
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i < size_t(*width) * *height; i++) {
        const uint8_t *p = e + 32 + 3 * i;
        pixels.push_back(uint32_t(p[0]) << 16 | p[1] << 8 | p[2]);
    }
    return pixels;
}

TEST_F(TrellE2e, AScreenshotShowsThePixelsOfTheDisplaysRoot)
{
    BackgroundClient xlogo(proxy, {"xlogo", "-geometry", "200x150+40+30"});
    ASSERT_TRUE(runXClient(real(),
                           {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xlogo"},
                           30000)
                    .exitStatus == 0);
    // Drawn once two dumps in a row agree.
    std::string direct, previous;
    ASSERT_TRUE(ProxyRun::waitUntil(30000, [&] {
        previous = direct;
        direct = xwdWithoutPads(runXClient(real(), {"xwd", "-root", "-silent"}).output);
        return direct.size() > 100000 && direct == previous;
    }));

    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.selections = {{3, 0, drawingAndState}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    ASSERT_TRUE(t->change(9));
    TrellCounters counters{};
    ASSERT_TRUE(t->query(&counters)) << run->log();
    RecordStream stream = stopAndRead(*t, "done");
    EXPECT_NE(run->log().find("Recording screenshot of screen #0 (1280x1024) ..."),
              std::string::npos)
        << run->log();

    const StreamEntry *shot = nullptr;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == t->major() && entry.data == 42)
                shot = &entry;
    ASSERT_NE(shot, nullptr) << recordStreamListing(stream, t->major());
    EXPECT_NE(recordStreamListing(stream, t->major()).find("screenshot 0 1280x1024 depth 24"),
              std::string::npos);
    uint32_t width = 0, height = 0, directWidth = 0, directHeight = 0;
    std::vector<uint32_t> pixels = screenshotRgb(*shot, &width, &height);
    std::vector<uint32_t> expected = xwdRgb(direct, &directWidth, &directHeight);
    ASSERT_EQ(width, directWidth);
    ASSERT_EQ(height, directHeight);
    ASSERT_EQ(pixels.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < pixels.size(); i++)
        differing += pixels[i] != expected[i];
    EXPECT_EQ(differing, 0u) << "pixels of " << pixels.size();
    // The logo itself, not just the background, is in it.
    EXPECT_NE(std::count(pixels.begin(), pixels.end(), pixels[0]), (long)pixels.size());
}

// ---- Snapshots ----

// What a reader replays from a snapshot on: the requests (short form) of
// the snapshot and of the stream after it, the atom names and extensions
// the snapshot gave, and the first screen's root and default colormap.
struct Snapshot {
    bool complete = false; // its end was read
    uint8_t endKind = 0;   // of the block that holds its end
    std::vector<Bytes> requests;
    struct Gone {
        size_t before; // index of the first request after it
        uint32_t base;
        uint8_t mode;
    };
    std::vector<Gone> gone; // clients
    std::map<uint32_t, std::string> atoms;
    std::map<std::string, uint8_t> extensions; // name: major, as described
    uint32_t root = 0, colormap = 0;
};

// The major of the extension on the display; 0 when it has none.
uint8_t majorOn(xcb_connection_t *c, const std::string &name)
{
    xcb_query_extension_reply_t *reply =
        xcb_query_extension_reply(c, xcb_query_extension(c, uint16_t(name.size()), name.c_str()),
                                  nullptr);
    uint8_t major = reply && reply->present ? reply->major_opcode : 0;
    free(reply);
    return major;
}

// Whether the request (short form) is the mark of Recorded::mark(n).
bool isMark(const Bytes &request, uint32_t n)
{
    std::string text = "replay mark " + std::to_string(n);
    return request.size() >= 24 + text.size() && request[0] == 18 && le32(&request[8]) == 16 &&
           le32(&request[20]) == text.size() &&
           std::equal(text.begin(), text.end(), request.begin() + 24);
}

// The stream from the header of its first snapshot of the reason (0 start,
// 1 new file) on, up to the mark of Recorded::mark(mark) when it is not 0.
// A reader takes the blocks with the snapshot mark first: an asynchronous
// snapshot's images, which arrive between the recorded traffic, show the
// pixmaps as they were when the snapshot began.
Snapshot fromSnapshot(const RecordStream &stream, uint8_t meta, uint8_t reason, uint32_t mark = 0)
{
    Snapshot snapshot;
    bool inside = false;
    size_t first = 0;
    for (size_t i = 0; i < stream.blocks.size() && !first; i++)
        for (const StreamEntry &e : stream.blocks[i].entries)
            if (e.opcode == meta && e.data == 0 && e.bytes.size() >= 72 && e.bytes[68] == reason)
                first = i + 1;
    std::vector<const StreamBlock *> ordered;
    for (size_t i = first ? first - 1 : stream.blocks.size(); i < stream.blocks.size(); i++)
        if (stream.blocks[i].snapshot)
            ordered.push_back(&stream.blocks[i]);
    for (size_t i = first ? first - 1 : stream.blocks.size(); i < stream.blocks.size(); i++)
        if (!stream.blocks[i].snapshot)
            ordered.push_back(&stream.blocks[i]);
    for (const StreamBlock *each : ordered) {
        const StreamBlock &block = *each;
        for (const StreamEntry &e : block.entries) {
            if (e.setupPrefix)
                continue;
            if (e.opcode == meta && e.data == 0 && e.bytes.size() >= 72 && e.bytes[68] == reason)
                inside = true;
            if (!inside)
                continue;
            if (e.opcode == meta && e.data == 1 && !snapshot.complete) {
                snapshot.complete = true;
                snapshot.endKind = block.kind;
            }
            if (e.opcode == meta && e.data == 12)
                snapshot.extensions[(const char *)&e.bytes[8]] = e.bytes[4];
            else if (e.opcode == meta && e.data == 11)
                snapshot.gone.push_back({snapshot.requests.size(), le32(&e.bytes[4]), e.bytes[8]});
            else if (e.opcode == meta && e.data == 34)
                snapshot.atoms[le32(&e.bytes[4])] = (const char *)&e.bytes[8];
            else if (e.opcode == meta && e.data == 9 && !snapshot.root) {
                snapshot.root = le32(&e.bytes[12]);
                snapshot.colormap = le32(&e.bytes[20]);
            } else if (e.opcode != meta) {
                Bytes request(e.bytes.begin(), e.bytes.begin() + 4);
                request.insert(request.end(), e.bytes.begin() + (e.longForm ? 8 : 4),
                               e.bytes.end());
                if (mark && isMark(request, mark))
                    return snapshot;
                snapshot.requests.push_back(std::move(request));
            }
        }
    }
    return snapshot;
}

// The pixel bytes of an xwd dump: behind the header and the colour entries.
std::string xwdPixelBytes(const std::string &dump)
{
    auto field = [&](size_t index) {
        const auto *p = reinterpret_cast<const unsigned char *>(dump.data()) + 4 * index;
        return be32(p);
    };
    if (dump.size() < 100)
        return "";
    size_t start = field(0) + 12 * field(19);
    return start < dump.size() ? dump.substr(start) : "";
}

// Every hex id of the source in the text as the replay has it.
std::string mappedIds(const std::string &text, const ReplayWriter &replay)
{
    static const std::regex hexId("\\b0x[0-9a-f]+");
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), hexId), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        uint32_t target = replay.mapped(uint32_t(strtoul(it->str().c_str(), nullptr, 16)));
        char mapped[16];
        snprintf(mapped, sizeof mapped, "0x%x", target);
        out += target ? mapped : it->str();
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

// The windows xwininfo lists as children of the root.
std::vector<std::string> topLevels(const std::string &display)
{
    std::vector<std::string> ids;
    std::istringstream text(runXClient(display, {"xwininfo", "-root", "-children"}).output);
    std::regex child("^     (0x[0-9a-f]+) ");
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (std::regex_search(line, match, child))
            ids.push_back(match[1]);
    }
    return ids;
}

// The snapshot of the start, synchronous or asynchronous, or of a new file
// (TrellChangeRecording mode 8) begun once the clients run, whose start
// snapshot had none of them.
struct ReplayCase {
    const char *name;
    uint32_t flags;
    bool newFile;
};

void PrintTo(const ReplayCase &c, std::ostream *out)
{
    *out << c.name;
}

class TrellReplay : public TrellE2e, public ::testing::WithParamInterface<ReplayCase> {};

INSTANTIATE_TEST_SUITE_P(Snapshot, TrellReplay,
                         ::testing::Values(ReplayCase{"OfTheStart", 0x60, false},
                                           ReplayCase{"OfANewFile", 0x60, true},
                                           ReplayCase{"Asynchronous", 0x40000060, false},
                                           ReplayCase{"AsynchronousOfANewFile", 0x40000060, true}),
                         [](const ::testing::TestParamInfo<ReplayCase> &info) {
                             return std::string(info.param.name);
                         });

// The clients of the replay: their instance names and their main window's
// title. xeyes and oclock are shaped; xeyes, the second xclock and
// gtk3-demo draw through RENDER, the last two with glyph sets.
struct ReplayedClient {
    std::vector<std::string> argv;
    const char *name;
    const char *title;
};

const ReplayedClient replayedClients[] = {
    {{"xlogo", "-geometry", "200x150+40+30"}, "xlogo", "xlogo"},
    {{"xeyes", "-geometry", "160x160+300+200"}, "xeyes", "xeyes"},
    {{"oclock", "-geometry", "120x120+600+40"}, "oclock", "oclock"},
    {{"xclock", "-norender", "-update", "3600", "-geometry", "150x150+600+300"},
     "xclock",
     "xclock"},
    {{"xterm", "-geometry", "40x8+40+400", "-e", "cat"}, "xterm", "cat"},
    {{"xclock", "-name", "aaclock", "-render", "-update", "3600", "-geometry", "150x150+800+300"},
     "aaclock",
     "xclock"},
    {{"gtk3-demo", "--run", "tree_store"}, "gtk3-demo", "Tree Store"},
};

TEST_P(TrellReplay, ReplayedOntoASecondDisplayItShowsWhatTheFirstShowed)
{
    const ReplayCase &c = GetParam();
    Xvfb second;
    ASSERT_TRUE(second.ok()) << second.error();
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = c.flags;
    start.selections = {{3, 0, drawingAndState}};
    if (c.newFile) {
        ASSERT_EQ(startAndWait(*t, start), 1u);
    }
    std::vector<std::unique_ptr<BackgroundClient>> clients;
    for (const ReplayedClient &client : replayedClients) {
        clients.push_back(std::make_unique<BackgroundClient>(proxy, client.argv));
        ASSERT_EQ(runXClient(real(),
                             {"xdotool", "search", "--sync", "--onlyvisible", "--classname",
                              client.name},
                             30000)
                      .exitStatus,
                  0)
            << client.name;
    }
    // Drawn once two dumps of the display in a row agree.
    std::string dump, previous;
    ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
        previous = dump;
        dump = xwdWithoutPads(runXClient(real(), {"xwd", "-root", "-silent"}).output);
        return dump.size() > 100000 && dump == previous;
    }));

    if (c.newFile) {
        ASSERT_TRUE(t->change(8));
    } else {
        ASSERT_EQ(startAndWait(*t, start), 1u);
    }
    // An asynchronous snapshot ends after the request: counted once written.
    TrellCounters counters{};
    if (c.flags & 0x40000000) {
        ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
            return t->query(&counters) && counters.snapshots == (c.newFile ? 2u : 1u);
        })) << run->log();
    }
    // What the replay is to show, through the program, once the clients
    // have drawn again for the Expose that ends the snapshot (recorded after
    // it): the tree and the pictures alike before and after a mark that a
    // client of the program records, so that nothing changed at the mark,
    // the clocks included. The replay ends at the mark.
    Recorded marker;
    ASSERT_TRUE(marker.connect(proxy));
    std::string tree;
    std::map<std::string, std::string> pictures;
    auto look = [&](std::string *treeNow, std::map<std::string, std::string> *now) {
        *treeNow = runXClient(proxy, {"xwininfo", "-root", "-tree"}).output;
        now->clear();
        for (const std::string &id : topLevels(proxy)) {
            ClientResult picture = runXClient(proxy, {"xwd", "-id", id, "-silent"});
            if (picture.exitStatus == 0)
                (*now)[id] = xwdPixelBytes(picture.output);
        }
    };
    uint32_t marks = 0;
    bool marked = true;
    ASSERT_TRUE(ProxyRun::waitUntil(120000,
                                    [&] {
                                        std::string treeAfter;
                                        std::map<std::string, std::string> after;
                                        look(&tree, &pictures);
                                        if (!(marked = marker.mark(++marks)))
                                            return true;
                                        look(&treeAfter, &after);
                                        return !pictures.empty() && pictures == after &&
                                               tree == treeAfter;
                                    }))
        << marks << " marks";
    ASSERT_TRUE(marked) << "the marking client is gone";
    RecordStream stream = stopAndRead(*t, "done");
    Snapshot snapshot = fromSnapshot(stream, t->major(), c.newFile ? 1 : 0, marks);
    ASSERT_TRUE(snapshot.complete) << recordStreamListing(stream, t->major());
    EXPECT_EQ(snapshot.endKind, 2);
    ASSERT_NE(snapshot.root, 0u);
    ASSERT_GT(snapshot.requests.size(), 10u);
    EXPECT_EQ(run->log().find("Failed X reply order"), std::string::npos) << run->log();

    // The extensions' requests go to their majors on the second display;
    // those of extensions whose state no picture shows (input selections,
    // counters, cursor names) are left out.
    ReplayWriter replay;
    xcb_connection_t *target = xcb_connect(second.display().c_str(), nullptr);
    std::map<uint8_t, uint8_t> majors;
    for (const auto &[name, major] : snapshot.extensions)
        majors[major] = majorOn(target, name);
    xcb_disconnect(target);
    uint8_t shape = snapshot.extensions.count("SHAPE") ? snapshot.extensions["SHAPE"] : 0;
    uint8_t render = snapshot.extensions.count("RENDER") ? snapshot.extensions["RENDER"] : 0;
    ASSERT_NE(shape, 0) << "xeyes and oclock are shaped";
    replay.mapIdsAt(majors[shape], {8}); // ShapeRectangles
    if (render)
        replay.renderMajor = majors[render];
    xcb_connection_t *program = xcb_connect(proxy.c_str(), nullptr);
    replay.sourceIdMask = xcb_get_setup(program)->resource_id_mask;
    xcb_disconnect(program);
    auto gone = snapshot.gone.begin();
    for (size_t i = 0; i < snapshot.requests.size(); i++) {
        for (; gone != snapshot.gone.end() && gone->before == i; ++gone)
            replay.clientGone(gone->base, gone->mode);
        Bytes request = snapshot.requests[i];
        if (request[0] >= 128 && request[0] != shape && request[0] != render)
            continue;
        if (request[0] >= 128) {
            ASSERT_NE(majors[request[0]], 0) << "an extension without its description";
            request[0] = majors[request[0]];
        }
        uint8_t *at = replay.writer()->reserve(replay.writer()->user, request[0], request[1],
                                               (uint32_t)request.size());
        ASSERT_NE(at, nullptr);
        memcpy(at + 4, request.data() + 4, request.size() - 4);
    }
    for (; gone != snapshot.gone.end(); ++gone)
        replay.clientGone(gone->base, gone->mode);
    xcb_connection_t *source = xcb_connect(real().c_str(), nullptr);
    std::string problem =
        replay.replay(second.display(), 0, snapshot.root, snapshot.colormap, [&](uint32_t atom) {
            auto given = snapshot.atoms.find(atom);
            if (given != snapshot.atoms.end())
                return given->second;
            // The predefined atoms are the same everywhere; the snapshot
            // names the others.
            std::string name;
            if (atom > 68)
                return name;
            xcb_get_atom_name_reply_t *reply =
                xcb_get_atom_name_reply(source, xcb_get_atom_name(source, atom), nullptr);
            if (reply)
                name.assign(xcb_get_atom_name_name(reply),
                            size_t(xcb_get_atom_name_name_length(reply)));
            free(reply);
            return name;
        });
    xcb_disconnect(source);
    std::string errors;
    for (const ReplayedError &e : replay.errors())
        errors += " " + std::to_string(e.code) + "/" + std::to_string(e.major) + "." +
                  std::to_string(e.minor) + "/" + std::to_string(e.value) + "@" +
                  std::to_string(e.request);
    ASSERT_EQ(problem, "") << errors << "\n" << recordStreamListing(stream, t->major());

    EXPECT_EQ(mappedIds(tree, replay),
              runXClient(second.display(), {"xwininfo", "-root", "-tree"}).output);
    for (const ReplayedClient &client : replayedClients)
        EXPECT_NE(tree.find(std::string("\"") + client.title + "\""), std::string::npos)
            << client.name << "\n"
            << tree;
    ASSERT_GE(pictures.size(), std::size(replayedClients));
    for (const auto &[id, pixels] : pictures) {
        std::string target = mappedIds(id, replay);
        ASSERT_NE(target, id);
        ClientResult replayed = runXClient(second.display(), {"xwd", "-id", target, "-silent"});
        EXPECT_FALSE(pixels.empty());
        EXPECT_TRUE(xwdPixelBytes(replayed.output) == pixels) << "window " << id;
    }
}

TEST_F(TrellE2e, WithoutFlag0x40NoSnapshotIsWritten)
{
    BackgroundClient xlogo(proxy, {"xlogo", "-geometry", "200x150+40+30"});
    ASSERT_EQ(runXClient(real(),
                         {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xlogo"},
                         30000)
                  .exitStatus,
              0);
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = 0x20;
    start.selections = {{3, 0, drawingAndState}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    RecordStream stream = stopAndRead(*t, "done");
    for (const StreamBlock &block : stream.blocks) {
        EXPECT_EQ(block.text, "R");
        EXPECT_NE(block.kind, 2);
        for (const StreamEntry &e : block.entries)
            EXPECT_FALSE(e.opcode == t->major() && (e.data == 0 || e.data == 1 || e.data == 9));
    }
}

} // namespace

// ---- What the taps write ----

namespace {

// The client switches, requests, events, replies and errors of a listing,
// without what the stream keeps for itself.
std::vector<std::string> trafficLines(const std::vector<std::string> &all)
{
    std::vector<std::string> traffic;
    for (const std::string &line : all)
        if (line.compare(0, 10, "  request ") == 0 || line.compare(0, 8, "  event ") == 0 ||
            line.compare(0, 8, "  reply ") == 0 || line.compare(0, 8, "  error ") == 0 ||
            line.compare(0, 13, "  client gone") == 0)
            traffic.push_back(line.substr(2, line.find(' ', line.find(' ', 2) + 1) - 2));
    return traffic;
}

} // namespace

TEST_F(TrellE2e, EachSelectedClassAndNothingElseIsRecordedOnceInProtocolOrder)
{
    // One session of a raw client, each step waited for where an answer
    // comes: CreateWindow and CreateGC (drawing), ChangeProperty (state),
    // GetGeometry (query, with its reply), MapWindow with Exposure selected
    // (on a window: drawing; its Expose an event), PolyPoint (drawing),
    // Bell, WarpPointer (input control), and a GetGeometry of no drawable
    // (query, and its error).
    struct Case {
        const char *name;
        uint32_t types;
        std::vector<std::string> traffic;
    } cases[] = {
        {"state", 0x10, {"request 18", "client gone"}},
        {"queries", 0x2000, {"request 14", "request 14", "client gone"}},
        {"drawing", 0x4, {"request 1", "request 55", "request 8", "request 64", "client gone"}},
        {"bell", 0x8, {"request 104", "client gone"}},
        {"input control", 0x800, {"request 41", "client gone"}},
        {"replies", 0x20, {"reply client", "client gone"}},
        {"events", 0x200, {"event 12", "client gone"}},
        {"errors", 0x400, {"error 9", "client gone"}},
        {"every class",
         allTypes,
         {"request 1", "request 55", "request 18", "request 14", "reply client", "request 8",
          "event 12", "request 64", "request 104", "request 41", "request 14", "error 9",
          "client gone"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TrellTool> t = connectTool();
        TrellStart start;
        start.selections = {{2, 0, c.types}};
        ASSERT_EQ(startAndWait(*t, start), 1u);
        {
            Recorded client;
            ASSERT_TRUE(client.connect(proxy));
            uint32_t window = client.createWindow(1, 0x8000 /* Exposure */);
            uint32_t gc = client.id(2);
            client.send(RawRequest(false, X_CreateGC).u32(gc).u32(window).u32(0).done());
            RawRequest property(false, X_ChangeProperty, 0);
            property.u32(window).u32(39).u32(31).u8(8).u8(0).u16(0).u32(4).raw(Bytes(4, 'x'));
            client.send(property.done());
            Bytes geometry = client.c.ask(RawRequest(false, X_GetGeometry).u32(window).done());
            ASSERT_EQ(geometry.size(), 32u);
            ASSERT_EQ(geometry[0], 1);
            client.send(RawRequest(false, X_MapWindow).u32(window).done());
            Bytes expose = client.c.next();
            ASSERT_EQ(expose.size(), 32u);
            ASSERT_EQ(expose[0] & 0x7F, 12);
            client.send(
                RawRequest(false, X_PolyPoint, 0).u32(window).u32(gc).u32(3 << 16 | 3).done());
            client.send(RawRequest(false, X_Bell, 0).done());
            client.send(RawRequest(false, X_WarpPointer)
                            .u32(0)
                            .u32(window)
                            .u32(0)
                            .u32(0)
                            .u32(5 << 16 | 5)
                            .done());
            Bytes bad = client.c.ask(RawRequest(false, X_GetGeometry).u32(window + 99).done());
            ASSERT_EQ(bad.size(), 32u);
            ASSERT_EQ(bad[0], 0);
        }
        ASSERT_TRUE(t->waitForStream([&](const Bytes &bytes) {
            return plainStreamShowsClientGone(bytes, t->major());
        })) << run->log();
        RecordStream stream = stopAndRead(*t, "done");
        std::string listing = recordStreamListing(stream, t->major());
        EXPECT_EQ(trafficLines(listingLines(listing)), c.traffic) << listing;
    }
}

TEST_F(TrellE2e, ImagesAreRecordedAsPutImageInBandsOfWholeRows)
{
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.selections = {{2, 0, 0x4}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    Pixmap shmTarget = 0, coreTarget = 0;
    {
        Display *display = XOpenDisplay(proxy.c_str());
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(XShmQueryExtension(display));
        Window root = DefaultRootWindow(display);
        Visual *visual = DefaultVisual(display, DefaultScreen(display));
        // 1000 rows of 1024 bytes from a segment; 1024 rows of 4096 bytes
        // (4 MB) in one core PutImage of the BIG-REQUESTS form.
        shmTarget = XCreatePixmap(display, root, 256, 1000, 24);
        coreTarget = XCreatePixmap(display, root, 1024, 1024, 24);
        GC gc = XCreateGC(display, shmTarget, 0, nullptr);
        XShmSegmentInfo info = {};
        XImage *shm = XShmCreateImage(display, visual, 24, ZPixmap, nullptr, &info, 256, 1000);
        ASSERT_NE(shm, nullptr);
        ASSERT_EQ(shm->bytes_per_line, 1024);
        info.shmid =
            shmget(IPC_PRIVATE, (size_t)shm->bytes_per_line * shm->height, IPC_CREAT | 0600);
        ASSERT_GE(info.shmid, 0);
        info.shmaddr = shm->data = (char *)shmat(info.shmid, nullptr, 0);
        shmctl(info.shmid, IPC_RMID, nullptr);
        memset(shm->data, 0x5A, (size_t)shm->bytes_per_line * shm->height);
        ASSERT_TRUE(XShmAttach(display, &info));
        XShmPutImage(display, shmTarget, gc, shm, 0, 0, 0, 0, 256, 1000, False);
        std::vector<char> pixels(1024 * 1024 * 4, 0x33);
        XImage *core =
            XCreateImage(display, visual, 24, ZPixmap, 0, pixels.data(), 1024, 1024, 32, 0);
        ASSERT_NE(core, nullptr);
        XPutImage(display, coreTarget, gc, core, 0, 0, 0, 0, 1024, 1024);
        XSync(display, False);
        core->data = nullptr;
        XDestroyImage(core);
        XShmDetach(display, &info);
        XSync(display, False);
        XDestroyImage(shm);
        shmdt(info.shmaddr);
        XCloseDisplay(display);
    }
    ASSERT_TRUE(t->waitForStream([&](const Bytes &bytes) {
        StreamOptions options;
        options.metaOpcode = t->major();
        RecordStream partial;
        return recordStreamDecode(bytes.data(), bytes.size(), options, &partial).empty() &&
               recordStreamListing(partial, t->major()).find("client gone") != std::string::npos;
    })) << run->log();
    RecordStream stream = stopAndRead(*t, "done");
    // Height, y and data bytes of each band, by target.
    std::vector<std::vector<uint32_t>> shmBands, coreBands;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries) {
            if (entry.opcode != 72)
                continue;
            EXPECT_FALSE(entry.longForm);
            const uint8_t *b = entry.bytes.data();
            uint32_t drawable = le32(&b[4]);
            std::vector<uint32_t> band = {(uint32_t)le16(&b[14]), (uint32_t)le16(&b[18]),
                                          (uint32_t)entry.bytes.size() - 24};
            (drawable == shmTarget ? shmBands : coreBands).push_back(band);
        }
    EXPECT_EQ(shmBands, (std::vector<std::vector<uint32_t>>{{255, 0, 255 * 1024},
                                                            {255, 255, 255 * 1024},
                                                            {255, 510, 255 * 1024},
                                                            {235, 765, 235 * 1024}}));
    uint32_t rows = 0;
    for (const std::vector<uint32_t> &band : coreBands) {
        EXPECT_LE(band[2], 262116u);
        EXPECT_EQ(band[1], rows);
        rows += band[0];
    }
    EXPECT_EQ(rows, 1024u);
    EXPECT_EQ(coreBands.size(), 17u) << "63 rows of 4096 bytes a band";
}
