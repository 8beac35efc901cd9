// Xext/trell/trell_test.cpp - the request and packet taps: each class reaches the
// Recordings whose membership of the client takes it, drawing only where
// the filter takes the request's target, events, replies and errors with the
// opcodes of their requests, an event the proxy makes in the Recordings of
// the client it goes to, a GenericEvent whole, an error of an extension
// after its description; window requests by the windows covered,
// subwindow requests expanded to the covered children, a CreateWindow
// rewritten to a covered ancestor, one entry per Recording whatever its
// memberships, images in bands of rows; a screen's change in the
// Recordings of that screen.
#include "Xext/trell/streambed.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <algorithm>
#include <climits>

#include "Proxy/model/colormap.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/model/window.h"
#include "Proxy/screens/xscreen.h"
#include "Proxy/screens/xvisual.h"

namespace {

std::vector<uint8_t> packet(uint8_t first, uint8_t second, uint32_t length)
{
    std::vector<uint8_t> bytes(length, 0x11);
    bytes[0] = first;
    bytes[1] = second;
    if (first >= 2)
        wirePut16(&bytes[2], length / 4);
    return bytes;
}

// Every tap once, with the client's target a child of the filter window.
void callEveryTap(ProxyClient *client, ProxyWindow *target)
{
    currentClient = client;
    client->lookupKind = resKindWindow;
    client->lookupObject = target;
    trellRecordRequest(packet(8, 0, 8).data(), 8);             // MapWindow
    trellRecordQueryRequest(packet(14, 0, 8).data(), 8);       // GetGeometry
    trellRecordDrawableRequest(packet(66, 0, 12).data(), 12);  // PolyRectangle
    trellRecordGraphicsRequest(packet(46, 0, 8).data(), 8);    // CloseFont
    trellRecordInputControlRequest(packet(41, 0, 24).data(), 24); // WarpPointer
    trellRecordBellRequest(packet(104, 50, 4).data(), 4);
    trellRecordEvent(packet(12, 0, 32).data());                // Expose
    trellRecordKeyEvent(packet(2, 38, 32).data());
    trellRecordButtonEvent(packet(4, 1, 32).data());
    std::vector<uint8_t> reply = packet(1, 0, 32);
    trellRecordReply(reply.data(), 32, 14, 0, client);
    const uint8_t failed[2] = {bedSyncMajor, 3};
    trellRecordError(client, packet(0, 9, 32).data(), failed);
    currentClient = nullptr;
}

TEST(TrellTaps, EachClassReachesTheRecordingsThatTakeIt)
{
    struct Case {
        const char *name;
        uint32_t types;
        bool filtered;     // the filter is the target's parent, else a sibling of it
        const char *entries;
    } cases[] = {
        {"state", trellTypeState, true,
         "  client switch 3 request 1 \"xlogo\"\n  request 8 data 0 bytes 8\n"},
        {"queries", trellTypeQueries, true, "  request 14 data 0 bytes 8\n"},
        {"drawing on a covered window", trellTypeDrawing, true,
         "  request 66 data 0 bytes 12\n  request 46 data 0 bytes 8\n"},
        {"drawing elsewhere", trellTypeDrawing, false, "  request 46 data 0 bytes 8\n"},
        {"input control", trellTypeInputControl, true, "  request 41 data 0 bytes 24\n"},
        {"bell", trellTypeBell, true, "  request 104 data 50 bytes 4\n"},
        {"events", trellTypeEvents, true, "  event 12 detail 0 client 3 during 0.0\n"},
        {"keys", trellTypeKeys, true, "  event 2 detail 38 client 3 during 0.0\n"},
        {"buttons", trellTypeButtons, true, "  event 4 detail 1 client 3 during 0.0\n"},
        {"replies", trellTypeReplies, true, "  reply client 3 to 14.0 bytes 32\n"},
        {"errors", trellTypeErrors, true,
         "  extension major 0x96 event 83 error 134 version 0x31 \"SYNC\"\n"
         "  error 9 client 3 to 150.3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamBed bed(false);
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        ProxyClient *client = bed.client(3, "xlogo", 1);
        ProxyWindow root{}, parent{}, child{}, sibling{};
        parent.parent = &root;
        child.parent = &parent;
        sibling.parent = &root;
        ASSERT_TRUE(trellAddMembership(client, c.filtered ? &parent : &sibling,
                                       c.types, recording));
        callEveryTap(client, &child);
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode();
        std::string listing = recordStreamListing(stream, bedTrellMajor);
        EXPECT_EQ(listing, std::string("block R kind 3 snapshot 0\n") + c.entries +
                               "  text 10 \"done\"\n" +
                               listing.substr(listing.find("status")));
    }
}

// An Expose the proxy makes for a window of a recorded client goes out while
// another client, or none, is being handled.
TEST(TrellTaps, AnEventTheProxyMakesReachesTheRecordingsOfTheClientItGoesTo)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xlogo", 1);
    ProxyClient *other = bed.client(4, "xterm", 1);
    ASSERT_TRUE(trellAddMembership(recorded, nullptr, trellTypeEvents, recording));
    for (ProxyClient *current : {other, (ProxyClient *)nullptr}) {
        currentClient = current;
        trellRecordClientEvent(recorded, packet(12, 0, 32).data());
    }
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    std::string listing = recordStreamListing(bed.decode(), bedTrellMajor);
    EXPECT_EQ(listing, std::string("block R kind 3 snapshot 0\n") +
                           "  event 12 detail 0 client 3 during 0.0\n"
                           "  event 12 detail 0 client 3 during 0.0\n"
                           "  text 10 \"done\"\n" + listing.substr(listing.find("status")));
}

// A GenericEvent is recorded with the 4-byte units its length adds, also
// one sent by a client.
TEST(TrellTaps, AGenericEventIsRecordedWithTheWordsItsLengthAdds)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *client = bed.client(3, "xinput", 1);
    ASSERT_TRUE(trellAddMembership(client, nullptr, trellTypeEvents, recording));
    std::vector<std::vector<uint8_t>> events;
    for (uint8_t type : {35, 0x80 | 35}) {
        uint32_t words = type == 35 ? 2 : 1;
        std::vector<uint8_t> generic = packet(type, 131, 32 + 4 * words);
        wirePut32(&generic[4], words);
        generic.back() = 0x5A;
        events.push_back(generic);
        currentClient = client;
        trellRecordEvent(generic.data());
        currentClient = nullptr;
    }
    trellEndRecording(recording, "done", stopOrderly);
    std::vector<std::vector<uint8_t>> recorded;
    for (const StreamBlock &block : bed.decode().blocks)
        for (const StreamEntry &e : block.entries)
            if (e.data == metaEvent && e.bytes.size() >= 8)
                recorded.emplace_back(e.bytes.begin() + 8, e.bytes.end());
    EXPECT_EQ(recorded, events);
}

} // namespace

namespace {

// Windows of two clients under one root: the recorded client's top window
// with a child, and the other client's window, whose child the recorded
// client made (as an embedding client does).
struct WindowTree {
    MetaScreen screen{};
    ProxyWindow root{}, top{}, topChild{}, foreign{}, embedded{};
    WindowTree(ProxyClient *recorded, ProxyClient *other)
    {
        root.id = 0x100;
        root.screen = &screen;
        place(&top, 0x200001, &root, recorded, 10, 20);
        place(&topChild, 0x200002, &top, recorded, 15, 25);
        place(&foreign, 0x400001, &root, other, 100, 200);
        place(&embedded, 0x200003, &foreign, recorded, 130, 240);
    }
    void place(ProxyWindow *w, uint32_t id, ProxyWindow *parent, ProxyClient *owner, int x, int y)
    {
        w->id = id;
        w->parent = parent;
        w->creator = owner;
        w->screen = &screen;
        w->absX = (int16_t)x;
        w->absY = (int16_t)y;
        // Stacked bottom to top in creation order.
        w->below = parent->topChild;
        if (parent->topChild)
            parent->topChild->above = w;
        else
            parent->bottomChild = w;
        parent->topChild = w;
    }
};

std::vector<uint8_t> oneWindowRequest(uint8_t opcode, uint32_t window)
{
    std::vector<uint8_t> request = packet(opcode, 0, 8);
    wirePut32(&request[4], window);
    return request;
}

// The requests of the stream (no meta entries) as "opcode:id" of their
// bytes 4-7.
std::vector<std::string> requestsOf(const RecordStream &stream)
{
    std::vector<std::string> all;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode != bedTrellMajor && entry.bytes.size() >= 8) {
                char text[32];
                snprintf(text, sizeof text, "%u:%x", entry.opcode, wireGet32(&entry.bytes[4]));
                all.push_back(text);
            }
    return all;
}

typedef std::vector<std::string> Names;

TEST(TrellTaps, WindowRequestsReachTheRecordingsThatCoverTheWindow)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xterm", 1);
    ProxyClient *other = bed.client(4, "wm", 1);
    WindowTree tree(recorded, other);
    ASSERT_TRUE(trellAddMembership(recorded, &tree.top, trellTypeDrawing, recording));
    // The sender does not matter, only whose window it is and the filter.
    currentClient = other;
    for (ProxyWindow *w : {&tree.root, &tree.top, &tree.topChild, &tree.foreign, &tree.embedded}) {
        std::vector<uint8_t> request = oneWindowRequest(8, w->id);
        trellRecordWindowRequest(w, request.data(), 8);
    }
    // The root is covered once its MetaScreen is recorded.
    recording->recordedScreens[0] = 1;
    std::vector<uint8_t> request = oneWindowRequest(10, tree.root.id);
    trellRecordWindowRequest(&tree.root, request.data(), 8);
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(requestsOf(bed.decode()), (Names{"8:200001", "8:200002", "10:100"}));
}

TEST(TrellTaps, SubwindowRequestsExpandToTheCoveredChildren)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xterm", 1);
    ProxyClient *other = bed.client(4, "wm", 1);
    WindowTree tree(recorded, other);
    ProxyWindow second{};
    tree.place(&second, 0x200004, &tree.foreign, recorded, 140, 250);
    ASSERT_TRUE(trellAddMembership(recorded, nullptr, trellTypeDrawing, recording));
    currentClient = recorded;
    // The root is not covered: its covered children, bottom to top, each
    // get the per-child request; the request itself is left as it was.
    std::vector<uint8_t> request = oneWindowRequest(5, tree.root.id);
    std::vector<uint8_t> original = request;
    trellRecordSubwindowsRequest(&tree.root, request.data(), 8, 4);
    EXPECT_EQ(request, original);
    // A window of another client: its covered children.
    request = oneWindowRequest(9, tree.foreign.id);
    trellRecordSubwindowsRequest(&tree.foreign, request.data(), 8, 8);
    // A covered window: the request as it is.
    request = oneWindowRequest(9, tree.top.id);
    trellRecordSubwindowsRequest(&tree.top, request.data(), 8, 8);
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(requestsOf(bed.decode()),
              (Names{"4:200001", "8:200003", "8:200004", "9:200001"}));
}

TEST(TrellTaps, ACreateWindowUnderAnUncoveredParentNamesTheNearestCoveredAncestor)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xterm", 1);
    ProxyClient *other = bed.client(4, "wm", 1);
    WindowTree tree(recorded, other);
    recording->recordedScreens[0] = 1;
    ASSERT_TRUE(trellAddMembership(recorded, nullptr, trellTypeDrawing, recording));
    currentClient = recorded;
    // CreateWindow of embedded (parent foreign, another client's) at 30,40
    // inside foreign, which sits at 100,200 on the root; then of topChild
    // (parent top, covered) at 5,5.
    struct Made {
        ProxyWindow *window;
        int16_t x, y;
    } made[] = {{&tree.embedded, 30, 40}, {&tree.topChild, 5, 5}};
    std::vector<std::vector<uint8_t>> sent;
    for (const Made &m : made) {
        std::vector<uint8_t> request = packet(1, 24, 32);
        wirePut32(&request[4], m.window->id);
        wirePut32(&request[8], m.window->parent->id);
        wirePut16(&request[12], (uint16_t)m.x);
        wirePut16(&request[14], (uint16_t)m.y);
        std::vector<uint8_t> original = request;
        trellRecordCreateWindow(request.data(), 32, m.window);
        EXPECT_EQ(request, original) << "the request is restored";
    }
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    std::vector<const StreamEntry *> creates;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == 1)
                creates.push_back(&entry);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(wireGet32(&creates[0]->bytes[8]), tree.root.id);
    EXPECT_EQ((int16_t)wireGet16(&creates[0]->bytes[12]), 130);
    EXPECT_EQ((int16_t)wireGet16(&creates[0]->bytes[14]), 240);
    EXPECT_EQ(wireGet32(&creates[1]->bytes[8]), tree.top.id);
    EXPECT_EQ((int16_t)wireGet16(&creates[1]->bytes[12]), 5);
}

TEST(TrellTaps, TwoMembershipsOfOneRecordingWriteAnEntryOnce)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xterm", 1);
    ProxyClient *other = bed.client(4, "wm", 1);
    WindowTree tree(recorded, other);
    ASSERT_TRUE(trellAddMembership(recorded, &tree.top, trellTypeDrawing | trellTypeState,
                                   recording));
    ASSERT_TRUE(trellAddMembership(recorded, &tree.topChild, trellTypeDrawing | trellTypeState,
                                   recording));
    ASSERT_EQ(recorded->membershipCount, 2u);
    currentClient = recorded;
    recorded->lookupKind = resKindWindow;
    recorded->lookupObject = &tree.topChild;
    std::vector<uint8_t> draw = oneWindowRequest(66, tree.topChild.id);
    trellRecordDrawableRequest(draw.data(), 8);
    std::vector<uint8_t> state = oneWindowRequest(18, tree.topChild.id);
    trellRecordRequest(state.data(), 8);
    std::vector<uint8_t> map = oneWindowRequest(8, tree.topChild.id);
    trellRecordWindowRequest(&tree.topChild, map.data(), 8);
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    EXPECT_EQ(requestsOf(bed.decode()), (Names{"66:200002", "18:200002", "8:200002"}));
}

TEST(TrellTaps, AColourCellGoesToTheRecordingsOfDrawingOnItsScreen)
{
    StreamBed bed(false);
    Recording *onScreen = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xterm", 1);
    ProxyClient *other = bed.client(4, "wm", 1);
    WindowTree tree(recorded, other);
    MetaScreen elsewhere{};
    ProxyWindow away{};
    away.screen = &elsewhere;
    ASSERT_TRUE(trellAddMembership(recorded, &tree.top, trellTypeDrawing, onScreen));
    ASSERT_TRUE(trellAddMembership(recorded, &away, trellTypeDrawing, onScreen));
    ProxyColormap colormap{};
    colormap.id = 0x20;
    colormap.screen = &tree.screen;
    ColorItem cell{};
    cell.pixel = 7;
    cell.red = 0xFFFF;
    currentClient = recorded;
    trellRecordClientColorAlloc(&colormap, &cell);
    colormap.screen = &elsewhere;
    cell.pixel = 8;
    trellRecordClientColorAlloc(&colormap, &cell);
    MetaScreen third{};
    colormap.screen = &third;
    cell.pixel = 9;
    trellRecordClientColorAlloc(&colormap, &cell);
    currentClient = nullptr;
    trellEndRecording(onScreen, "done", stopOrderly);
    std::string listing = recordStreamListing(bed.decode(), bedTrellMajor);
    EXPECT_EQ(listing.substr(0, listing.find("  text 10")),
              "block R kind 3 snapshot 0\n  colour cell 0x20 pixel 7\n"
              "  colour cell 0x20 pixel 8\n");
}

// The PutImage entries of a stream: height and y of each, and whether every
// data byte is the image's row it claims to be.
struct Band {
    uint16_t height;
    int16_t y;
    uint32_t dataBytes;
};

std::vector<Band> bandsOf(const RecordStream &stream)
{
    std::vector<Band> bands;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == X_PutImage)
                bands.push_back(Band{(uint16_t)wireGet16(&entry.bytes[14]),
                                     (int16_t)wireGet16(&entry.bytes[18]),
                                     (uint32_t)entry.bytes.size() - 24});
    return bands;
}

TEST(TrellTaps, AShmImageIsRecordedInBandsOfWholeRows)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "shmclient", 1);
    ASSERT_TRUE(trellAddMembership(recorded, nullptr, trellTypeDrawing, recording));
    // 1000 rows of 1024 bytes, each row filled with its number's low byte.
    std::vector<uint8_t> pixels(1000 * 1024);
    for (size_t row = 0; row < 1000; row++)
        memset(&pixels[row * 1024], (int)(row & 0xFF), 1024);
    XImage image{};
    image.width = 256;
    image.height = 1000;
    image.format = ZPixmap;
    image.depth = 24;
    image.bits_per_pixel = 32;
    image.bytes_per_line = 1024;
    image.data = (char *)pixels.data();
    currentClient = recorded;
    trellRecordShmPutImage(nullptr, 0x200001, 0x200002, &image, 7, 100);
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    RecordStream stream = bed.decode();
    std::vector<Band> bands = bandsOf(stream);
    ASSERT_EQ(bands.size(), 4u);
    const uint16_t heights[] = {255, 255, 255, 235};
    int16_t y = 100;
    size_t at = 0;
    for (const StreamBlock &block : stream.blocks)
        for (const StreamEntry &entry : block.entries) {
            if (entry.opcode != X_PutImage)
                continue;
            SCOPED_TRACE(at);
            EXPECT_EQ(bands[at].height, heights[at]);
            EXPECT_EQ(bands[at].y, y);
            EXPECT_EQ(bands[at].dataBytes, heights[at] * 1024u);
            EXPECT_EQ(wireGet32(&entry.bytes[4]), 0x200001u);
            EXPECT_EQ(entry.data, ZPixmap);
            EXPECT_EQ(entry.bytes[21], 24);
            // The band's first and last rows are the image's rows there.
            EXPECT_EQ(entry.bytes[24], (uint8_t)(y - 100));
            EXPECT_EQ(entry.bytes.back(), (uint8_t)(y - 100 + heights[at] - 1));
            y = (int16_t)(y + heights[at]);
            at++;
        }
}

// A plain stream sends an image's bands from the image itself when nothing
// else waits for the tool, and queues what the socket does not take. Each
// way, the tool must read every byte in its place: the entries before the
// image, each band's rows with their padding, the entries after it.
TEST(TrellTaps, AnImageSentFromWhereItLiesArrivesWholeAndInOrder)
{
    struct Case {
        const char *name;
        int sendBuffer;       // bytes, 0: the kernel's
        bool readerHeld;      // the tool reads only once the image is written
        uint32_t before;      // requests of 262140 bytes recorded before the image
        uint32_t writeLimit;  // of the tool's OutBuffer
    } cases[] = {
        {"the socket takes it all", 4 << 20, false, 1, INT_MAX},
        {"the socket takes a part: a band is split between the write and the queue", 4096,
         true, 0, INT_MAX},
        // The socket has room, but what was queued before has not all gone.
        {"the tool is behind: all of it is queued", 4 << 20, true, 6, 1200000},
    };
    // 999 rows of 1023 bytes, every byte telling its row and column: the
    // bands are 256 rows and the last one, 231 rows, ends in padding.
    const uint32_t rows = 999, rowBytes = 1023;
    std::vector<uint8_t> pixels(rows * rowBytes);
    for (uint32_t row = 0; row < rows; row++)
        for (uint32_t column = 0; column < rowBytes; column++)
            pixels[row * rowBytes + column] = (uint8_t)(row * 7 + column);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamBed bed(false, c.readerHeld);
        if (c.sendBuffer) {
            ASSERT_EQ(setsockopt(bed.fds[0], SOL_SOCKET, SO_SNDBUF, &c.sendBuffer,
                                 sizeof c.sendBuffer),
                      0);
        }
        bed.tool->output.writeLimit = c.writeLimit;
        Recording *recording = trellNewRecording(bed.tool, 0, 0);
        ProxyClient *recorded = bed.client(3, "shmclient", 1);
        ASSERT_TRUE(trellAddMembership(recorded, nullptr, trellTypeDrawing | trellTypeState,
                                       recording));
        XImage image{};
        image.width = 341;
        image.height = (int)rows;
        image.format = ZPixmap;
        image.depth = 24;
        image.bits_per_pixel = 24;
        image.bytes_per_line = (int)rowBytes;
        image.data = (char *)pixels.data();
        currentClient = recorded;
        for (uint32_t i = 0; i < c.before; i++)
            trellRecordRequest(packet(66, 1, 262140).data(), 262140);
        trellRecordShmPutImage(nullptr, 0x200001, 0x200002, &image, 0, 10);
        trellRecordRequest(packet(66, 2, 12).data(), 12);
        currentClient = nullptr;
        bed.releaseReader();
        bed.drain();
        trellEndRecording(recording, "done", stopOrderly);
        RecordStream stream = bed.decode();
        std::vector<const StreamEntry *> entries;
        for (const StreamBlock &block : stream.blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode == 66 || entry.opcode == X_PutImage)
                    entries.push_back(&entry);
        ASSERT_EQ(entries.size(), c.before + 5);
        for (uint32_t i = 0; i < c.before; i++) {
            EXPECT_EQ(entries[i]->data, 1);
            EXPECT_EQ(entries[i]->bytes.size(), 262140u);
        }
        EXPECT_EQ(entries.back()->data, 2);
        uint32_t row = 0;
        for (size_t band = 0; band < 4; band++) {
            SCOPED_TRACE(band);
            const std::vector<uint8_t> &bytes = entries[c.before + band]->bytes;
            ASSERT_EQ(entries[c.before + band]->opcode, X_PutImage);
            uint32_t height = wireGet16(&bytes[14]);
            EXPECT_EQ(height, band < 3 ? 256u : 231u);
            EXPECT_EQ((uint32_t)wireGet16(&bytes[18]), 10 + row);
            uint32_t data = height * rowBytes;
            ASSERT_EQ(bytes.size(), 24 + ((data + 3) & ~3u));
            EXPECT_TRUE(std::equal(bytes.begin() + 24, bytes.begin() + 24 + data,
                                   pixels.begin() + row * rowBytes))
                << "rows " << row << " to " << row + height - 1;
            EXPECT_TRUE(std::all_of(bytes.begin() + 24 + data, bytes.end(),
                                    [](uint8_t b) { return b == 0; }));
            row += height;
        }
    }
}

TEST(TrellTaps, ACorePutImageIsRecordedInBandsOfAtMostTheShortLength)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    ProxyClient *recorded = bed.client(3, "xclient", 1);
    ASSERT_TRUE(trellAddMembership(recorded, nullptr, trellTypeDrawing, recording));
    // A bitmap 8192 pixels wide, 4100 rows of 1024 bytes: over 4 MB.
    const uint32_t rows = 4100, rowBytes = 1024;
    std::vector<uint8_t> request(24 + rows * rowBytes);
    request[0] = X_PutImage;
    request[1] = XYBitmap;
    wirePut32(&request[4], 0x200001);
    wirePut32(&request[8], 0x200002);
    wirePut16(&request[12], 8192);
    wirePut16(&request[14], (uint16_t)rows);
    request[21] = 1;
    for (uint32_t row = 0; row < rows; row++)
        memset(&request[24 + row * rowBytes], (int)(row & 0xFF), rowBytes);
    currentClient = recorded;
    ProxyPixmap pixmap{};
    pixmap.depth = 1;
    recorded->lookupKind = resKindPixmap;
    recorded->lookupObject = &pixmap;
    trellRecordPutImage(request.data(), (uint32_t)request.size());
    currentClient = nullptr;
    trellEndRecording(recording, "done", stopOrderly);
    std::vector<Band> bands = bandsOf(bed.decode());
    ASSERT_EQ(bands.size(), 17u);
    uint32_t total = 0;
    for (const Band &band : bands) {
        EXPECT_LE(band.dataBytes, 262116u);
        EXPECT_EQ(band.y, (int16_t)total);
        total += band.height;
    }
    EXPECT_EQ(total, rows);
}

} // namespace

namespace {

TEST(TrellTaps, AScreenChangeReachesTheRecordingsOfThatScreenAsTheScreenIsNow)
{
    StreamBed bed(false);
    Recording *recording = trellNewRecording(bed.tool, 0, 0);
    recording->recordedScreens[1] = 1;
    VisualRecord visuals[3]{};
    visuals[2].depth = 24;
    MetaScreen recorded{};
    recorded.screenNumber = 1;
    recorded.visuals = visuals;
    recorded.visualCount = 3;
    recorded.rootVisual = &visuals[2];
    recorded.headCount = 2;
    recorded.rectangle = Rect{0, 0, 1600, 900};
    recorded.widthMM = 423.5; // halves round away from zero
    recorded.heightMM = 238.49;
    MetaScreen unrecorded = recorded;
    unrecorded.screenNumber = 0;
    trellRecordScreenChange(&unrecorded, scrChangeWidth);
    trellRecordScreenChange(&recorded, scrChangeWidth | scrChangeHeight);
    trellEndRecording(recording, "done", stopOrderly);
    trellRecordScreenChange(&recorded, scrChangeWidthMM);
    std::vector<std::vector<uint8_t>> changes;
    for (const StreamBlock &block : bed.decode().blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode == bedTrellMajor && entry.data == metaScreenChange)
                changes.push_back(entry.bytes);
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].size(), 128u);
    std::vector<uint32_t> fields;
    for (size_t at = 4; at < 48; at += 4)
        fields.push_back(wireGet32(&changes[0][at]));
    // Screen, mask, Heads, root visual's index, size, size in mm, depth,
    // rotation, 0.
    EXPECT_EQ(fields, (std::vector<uint32_t>{1, 6, 2, 2, 1600, 900, 424, 238, 24, 1, 0}));
    EXPECT_EQ(std::vector<uint8_t>(changes[0].begin() + 48, changes[0].end()),
              std::vector<uint8_t>(80, 0));
}

} // namespace
