// e2e/trellsnap_e2e_test.cpp - snapshots through the program as the tests'
// recording tool sees them: an asynchronous snapshot's images arrive in
// blocks of their own with the snapshot mark between the blocks of the
// traffic recorded meanwhile, and its end follows the last of them; a tool
// that goes away in the middle of one leaves a program that serves its
// clients and records again; a snapshot writes the keys held and the
// pointer's place as the display reports them; the grab that shows the
// snapshot feedback cursor lasts until the tool's next start ends or the
// tool goes; a Recording filtered to one window gets nothing in its
// snapshot of another window or of a client it does not record. The pixmap
// of the tests is
// read in bands of 4 KB, one at a time, so that the images take many round
// trips.
#include <gtest/gtest.h>
#include <X11/Xproto.h>

#include "Xext/trell/recordstream.h"
#include "e2e/programfixture.h"
#include "e2e/recordingprogram.h"
#include "e2e/rawclient.h"
#include "support/trelltool.h"
#include "support/wirebytes.h"
#include "support/xrelay.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdbe.h>
#include <X11/extensions/Xrender.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint32_t drawingAndState = 0x4 | 0x10;
constexpr uint32_t flagTrackButtons = 0x2;
constexpr uint32_t flagTrackKeys = 0x4;
constexpr uint32_t flagFullSnapshot = 0x60;
constexpr uint32_t flagPointer = 0x2000000;
constexpr uint32_t flagAsynchronous = 0x40000000;

struct TrellSnapE2e : RecordingProgram {
    void SetUp() override { startRecording({}, {}, {"QVTmaxBandSize=4096", "asyncBandWidth=1"}); }
};

// The program reaches the Xvfb through a relay, which can keep the requests
// of a link the program opens later (the asynchronous snapshot's) from the
// display for as long as the test needs.
struct TrellSnapHeldE2e : TrellSnapE2e {
    std::unique_ptr<XRelay> relay;
    std::string displayServed() override
    {
        relay = std::make_unique<XRelay>(real(), RelayOptions());
        EXPECT_TRUE(relay->ok()) << relay->error();
        return relay->ok() ? relay->display() : "";
    }
};

// A raw client of the program with a 600x600 pixmap painted in one colour,
// and a window whose property it changes as traffic to record.
struct Painter {
    OrderedRawClient c;
    uint32_t id(uint32_t n) const { return c.setup.base + n; }
    void connect(const std::string &display)
    {
        ASSERT_TRUE(c.connect(display, false));
        RawRequest pixmap(false, X_CreatePixmap, c.setup.rootDepth);
        pixmap.u32(id(1)).u32(c.setup.root).u16(600).u16(600);
        ASSERT_TRUE(c.raw.send(pixmap.done()));
        RawRequest gc(false, X_CreateGC, 0); // foreground
        gc.u32(id(2)).u32(id(1)).u32(0x4).u32(0x336699);
        ASSERT_TRUE(c.raw.send(gc.done()));
        RawRequest fill(false, X_PolyFillRectangle, 0);
        fill.u32(id(1)).u32(id(2)).u16(0).u16(0).u16(600).u16(600);
        ASSERT_TRUE(c.raw.send(fill.done()));
        RawRequest window(false, X_CreateWindow, c.setup.rootDepth);
        window.u32(id(3)).u32(c.setup.root).u16(0).u16(0).u16(32).u16(32).u16(0).u16(1).u32(0);
        window.u32(0);
        ASSERT_TRUE(c.raw.send(window.done()));
        sync();
    }
    // ChangeProperty on the window, then a round trip.
    void touch()
    {
        RawRequest r(false, X_ChangeProperty, 0);
        r.u32(id(3)).u32(39 /* WM_NAME */).u32(31 /* STRING */).u8(8).u8(0).u16(0);
        r.u32(4).raw(Bytes(4, 'x'));
        ASSERT_TRUE(c.raw.send(r.done()));
        sync();
    }
    void sync()
    {
        Bytes reply = c.ask(RawRequest(false, X_GetInputFocus).done());
        ASSERT_EQ(reply.size(), 32u);
    }
};

// The blocks from the snapshot header to the block with its end, by index;
// -1 each when not found.
void snapshotBounds(const RecordStream &stream, uint8_t meta, int *header, int *end)
{
    *header = *end = -1;
    for (int i = 0; i < (int)stream.blocks.size(); i++)
        for (const StreamEntry &e : stream.blocks[i].entries) {
            if (e.opcode == meta && e.data == 0 && *header < 0)
                *header = i;
            if (e.opcode == meta && e.data == 1 && *header >= 0 && *end < 0)
                *end = i;
        }
}

bool holdsRequest(const StreamBlock &block, uint8_t major, uint8_t meta)
{
    for (const StreamEntry &e : block.entries)
        if (e.opcode != meta && !e.setupPrefix && (major == 0 || e.opcode == major))
            return true;
    return false;
}

TEST_F(TrellSnapHeldE2e, AsynchronousImagesComeBetweenTheTrafficRecordedMeanwhile)
{
    Painter painter;
    ASSERT_NO_FATAL_FAILURE(painter.connect(proxy));
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = flagFullSnapshot | flagAsynchronous;
    start.selections = {{3, 0, drawingAndState}};
    // No band can come while the snapshot's link is held: the painter's
    // traffic meanwhile is recorded in the middle of the snapshot however
    // the machine schedules the two.
    relay->holdNewConnections(true);
    ASSERT_EQ(startAndWait(*t, start), 1u);
    TrellCounters counters{};
    for (int i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(painter.touch());
    ASSERT_TRUE(t->query(&counters));
    ASSERT_EQ(counters.snapshots, 0u) << "the end came with the link held\n" << run->log();
    relay->holdNewConnections(false);
    // The painter goes on while the bands come in, until the end is written.
    int touches = 3;
    ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
        painter.touch();
        touches++;
        return t->query(&counters) && counters.snapshots == 1;
    })) << run->log();
    RecordStream stream = stopAndRead(*t);
    std::string listing = recordStreamListing(stream, t->major());
    int header = -1, end = -1;
    snapshotBounds(stream, t->major(), &header, &end);
    ASSERT_GE(header, 0) << listing;
    ASSERT_GT(end, header) << listing;
    EXPECT_EQ(stream.blocks[end].kind, 2);

    // After the first block of traffic (mark 0) more images (mark 1) came.
    int traffic = -1, laterImage = -1;
    for (int i = header; i < end; i++) {
        const StreamBlock &block = stream.blocks[i];
        if (!block.snapshot && traffic < 0 && holdsRequest(block, 0, t->major()))
            traffic = i;
        if (block.snapshot && traffic >= 0 && holdsRequest(block, 72 /* PutImage */, t->major()))
            laterImage = i;
        // A block keeps one mark: no image among the traffic.
        if (!block.snapshot) {
            EXPECT_FALSE(holdsRequest(block, 72, t->major())) << "block " << i;
        }
    }
    EXPECT_GE(traffic, 0) << touches << " touches\n" << listing;
    EXPECT_GT(laterImage, traffic) << listing;
    // Every row of the pixmap arrived before the end.
    uint32_t rows = 0;
    for (int i = header; i <= end; i++)
        for (const StreamEntry &e : stream.blocks[i].entries)
            if (e.opcode == 72 && e.bytes.size() >= 20) {
                size_t height = e.longForm ? 18 : 14;
                rows += le16(&e.bytes[height]);
            }
    EXPECT_GE(rows, 600u) << listing;
}

// The tool goes while the bands are still asked for: the copy writes
// nowhere from then on, the pseudo client goes with its last answer, and
// the program records the next tool's snapshot whole.
TEST_F(TrellSnapE2e, AToolThatGoesDuringAnAsynchronousSnapshotLeavesTheProgramWhole)
{
    Painter painter;
    ASSERT_NO_FATAL_FAILURE(painter.connect(proxy));
    TrellStart start;
    start.flags = flagFullSnapshot | flagAsynchronous;
    start.selections = {{3, 0, drawingAndState}};
    {
        std::unique_ptr<TrellTool> t = connectTool();
        ASSERT_TRUE(t->start(start));
        t->close();
    }
    for (int i = 0; i < 20; i++)
        ASSERT_NO_FATAL_FAILURE(painter.touch());
    EXPECT_EQ(runXClient(proxy, {"xdpyinfo"}).exitStatus, 0) << run->log();

    std::unique_ptr<TrellTool> again = connectTool();
    ASSERT_EQ(startAndWait(*again, start), 1u);
    TrellCounters counters{};
    ASSERT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return again->query(&counters) && counters.snapshots == 1;
    })) << run->log();
    RecordStream stream = stopAndRead(*again);
    int header = -1, end = -1;
    snapshotBounds(stream, again->major(), &header, &end);
    EXPECT_GT(end, header) << recordStreamListing(stream, again->major());
    EXPECT_EQ(run->log().find("Failed X reply order"), std::string::npos) << run->log();
}

// A key held and the pointer's place on the display when the Recording
// starts are in its snapshot, as state (source 0).
TEST_F(TrellSnapE2e, TheSnapshotHoldsTheKeysDownAndThePointerWhereTheDisplayHasThem)
{
    ASSERT_EQ(runXClient(real(), {"xdotool", "mousemove", "123", "234", "keydown", "shift"})
                  .exitStatus,
              0);
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = 0x40 | flagTrackKeys | flagTrackButtons | flagPointer;
    start.selections = {{3, 0, drawingAndState}}; // the pointer's screen is recorded
    ASSERT_EQ(startAndWait(*t, start), 1u);
    RecordStream stream = stopAndRead(*t);
    runXClient(real(), {"xdotool", "keyup", "shift"});
    int header = -1, end = -1;
    snapshotBounds(stream, t->major(), &header, &end);
    ASSERT_GT(end, header) << recordStreamListing(stream, t->major());
    RecordStream part;
    part.blocks.assign(stream.blocks.begin() + header, stream.blocks.begin() + end + 1);
    std::string listing = recordStreamListing(part, t->major());
    EXPECT_NE(listing.find("  key device 257 down source 0 keysym 0xffe1\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("  pointer screen 0\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("  pointer position 123,234\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" button "), std::string::npos) << "no button is down\n" << listing;
}

// The pointer grab status a client of the display itself gets.
int grabStatus(const std::string &display)
{
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_grab_pointer_reply_t *reply =
        xcb_grab_pointer_reply(c,
                               xcb_grab_pointer(c, 0, screen->root, 0, XCB_GRAB_MODE_ASYNC,
                                                XCB_GRAB_MODE_ASYNC, 0, 0, XCB_CURRENT_TIME),
                               nullptr);
    int status = reply ? reply->status : -1;
    free(reply);
    xcb_disconnect(c); // and with it the grab
    return status;
}

// Asks for snapshot feedback with XC_watch as the cursor and waits until
// the program has taken the request.
void enableFeedback(TrellTool &t)
{
    uint32_t font = t.resourceBase() + 1, cursor = t.resourceBase() + 2;
    Bytes open = {X_OpenFont, 0, 5, 0, 0, 0, 0, 0, 6, 0, 0, 0, 'c', 'u', 'r', 's', 'o', 'r', 0, 0};
    memcpy(&open[4], &font, 4);
    ASSERT_TRUE(t.send(open, true));
    Bytes glyph(32, 0); // CreateGlyphCursor: XC_watch, black on white
    glyph[0] = 94;
    glyph[2] = 8;
    memcpy(&glyph[4], &cursor, 4);
    memcpy(&glyph[8], &font, 4);
    memcpy(&glyph[12], &font, 4);
    glyph[16] = 150;
    glyph[18] = 151;
    for (int i = 26; i < 32; i++)
        glyph[i] = 0xFF;
    ASSERT_TRUE(t.send(glyph, true));
    Bytes feedback = {t.major(), 17, 2, 0, 0, 0, 0, 0};
    memcpy(&feedback[4], &cursor, 4);
    ASSERT_TRUE(t.send(feedback, false));
    TrellCounters counters{};
    ASSERT_TRUE(t.query(&counters));
    EXPECT_TRUE(t.errors().empty());
}

// The feedback cursor shows through a pointer grab of the program's on the
// display from the request until the tool's next start has ended.
TEST_F(TrellSnapE2e, TheFeedbackCursorHoldsThePointerUntilTheNextStartEnds)
{
    std::unique_ptr<TrellTool> t = connectTool();
    ASSERT_NO_FATAL_FAILURE(enableFeedback(*t)) << run->log();
    EXPECT_EQ(grabStatus(real()), XCB_GRAB_STATUS_ALREADY_GRABBED) << run->log();

    TrellStart start;
    start.flags = 0x40;
    ASSERT_EQ(startAndWait(*t, start), 1u);
    EXPECT_EQ(grabStatus(real()), XCB_GRAB_STATUS_SUCCESS) << run->log();
}

// A tool that goes before it starts anything, while no Recording runs,
// takes the feedback grab with it.
TEST_F(TrellSnapE2e, AFeedbackToolThatGoesWithoutARecordingLeavesThePointerFree)
{
    std::unique_ptr<TrellTool> t = connectTool();
    ASSERT_NO_FATAL_FAILURE(enableFeedback(*t)) << run->log();
    ASSERT_EQ(grabStatus(real()), XCB_GRAB_STATUS_ALREADY_GRABBED) << run->log();
    t->close();
    EXPECT_TRUE(ProxyRun::waitUntil(60000, [&] {
        return grabStatus(real()) == XCB_GRAB_STATUS_SUCCESS;
    })) << run->log();
    // The program serves on.
    EXPECT_EQ(runXClient(proxy, {"xdpyinfo"}).exitStatus, 0) << run->log();
}

// An Xlib client with two windows, each with a RENDER picture and a back
// buffer, and a glyph set.
struct Decorated {
    Display *d = nullptr;
    Window windows[2] = {};
    Picture pictures[2] = {};
    XdbeBackBuffer backs[2] = {};
    GlyphSet glyphs = 0;
    ~Decorated()
    {
        if (d)
            XCloseDisplay(d);
    }
    bool make(const std::string &display)
    {
        d = XOpenDisplay(display.c_str());
        int major, minor;
        if (!d || !XdbeQueryExtension(d, &major, &minor))
            return false;
        XRenderPictFormat *format = XRenderFindVisualFormat(d, DefaultVisual(d, 0));
        XRenderPictFormat *alpha = XRenderFindStandardFormat(d, PictStandardA8);
        if (!format || !alpha)
            return false;
        for (int i = 0; i < 2; i++) {
            windows[i] = XCreateSimpleWindow(d, DefaultRootWindow(d), 40 * i, 0, 32, 32, 0, 0, 0);
            XMapWindow(d, windows[i]);
            pictures[i] = XRenderCreatePicture(d, windows[i], format, 0, nullptr);
            backs[i] = XdbeAllocateBackBufferName(d, windows[i], XdbeUndefined);
        }
        glyphs = XRenderCreateGlyphSet(d, alpha);
        XSync(d, False);
        return true;
    }
};

uint32_t word(const StreamEntry &e, size_t at)
{
    return e.bytes.size() < at + 4 ? 0 : le32(&e.bytes[at]);
}

TEST_F(TrellSnapE2e, ASnapshotFilteredToOneWindowHoldsNothingOfAnotherWindowOrClient)
{
    Decorated recorded, other;
    ASSERT_TRUE(recorded.make(proxy)) << run->log();
    ASSERT_TRUE(other.make(proxy)) << run->log();
    int render = 0, dbe = 0, event, error;
    ASSERT_TRUE(XQueryExtension(recorded.d, "RENDER", &render, &event, &error));
    ASSERT_TRUE(XQueryExtension(recorded.d, "DOUBLE-BUFFER", &dbe, &event, &error));
    uint32_t shown = uint32_t(recorded.windows[0]);
    std::unique_ptr<TrellTool> t = connectTool();
    TrellStart start;
    start.flags = flagFullSnapshot;
    start.selections = {{shown, shown, drawingAndState}};
    ASSERT_EQ(startAndWait(*t, start), 1u);
    RecordStream stream = stopAndRead(*t);
    std::string listing = recordStreamListing(stream, t->major());

    // What the snapshot names: windows made, the drawables of pictures, the
    // windows of back buffers, the glyph sets.
    std::set<uint32_t> windows, pictured, buffered, glyphSets;
    int header = -1, end = -1;
    snapshotBounds(stream, t->major(), &header, &end);
    ASSERT_GE(header, 0) << listing;
    ASSERT_GT(end, header) << listing;
    for (int i = header; i <= end; i++)
        for (const StreamEntry &e : stream.blocks[i].entries) {
            if (e.setupPrefix || e.longForm)
                continue;
            if (e.opcode == 1)
                windows.insert(word(e, 4));
            if (e.opcode == render && e.data == 4) // CreatePicture
                pictured.insert(word(e, 8));
            if (e.opcode == render && e.data == 17) // CreateGlyphSet
                glyphSets.insert(word(e, 4));
            if (e.opcode == dbe && e.data == 1) // AllocateBackBufferName
                buffered.insert(word(e, 4));
        }
    EXPECT_EQ(windows, std::set<uint32_t>{shown}) << listing;
    EXPECT_EQ(pictured, std::set<uint32_t>{shown}) << listing;
    EXPECT_EQ(buffered, std::set<uint32_t>{shown}) << listing;
    EXPECT_EQ(glyphSets, std::set<uint32_t>{uint32_t(recorded.glyphs)})
        << "the glyph sets of the client recorded on its screen\n"
        << listing;
}

} // namespace
