// e2e/trelltaps_e2e_test.cpp - what the recorder's taps write for stock and
// raw clients through the program, read with the tests' recording tool: the
// requests of xlogo, xprop and xterm split over one Recording per class,
// each request in exactly one and in the order the client sent them (a relay
// in front of the program logs what the client did); a membership filtered
// to one window; a visual described once per file; a screen that RANDR
// resized, with its windows and its root exposed again at the new size and
// the Exposes in the Recording; buttons that xdotool holds, seen
// by the pointer poll each Recording adds at its start.
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/programfixture.h"
#include "e2e/recordingprogram.h"
#include "e2e/rawclient.h"
#include "support/trelltool.h"
#include "support/wirebytes.h"
#include "support/xrelay.h"

#include <X11/Xproto.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Lines;

constexpr uint32_t typeDrawing = 0x4, typeBell = 0x8, typeState = 0x10, typeReplies = 0x20,
                   typeButtons = 0x80, typeEvents = 0x200, typeInputControl = 0x800,
                   typeQueries = 0x2000;
constexpr uint32_t flagTrackButtons = 0x2;
constexpr uint8_t changeNewFile = 8;

bool startsWith(const std::string &line, const std::string &prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}

int countStarting(const Lines &lines, const std::string &prefix)
{
    int n = 0;
    for (const std::string &line : lines)
        n += startsWith(line, prefix);
    return n;
}

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%x", value);
    return text;
}

RecordStream decoded(const TrellTool &tool)
{
    std::string fault;
    return decodeToolStream(tool, &fault);
}

// The entries so far, one line each, without blocks and times.
Lines listing(const TrellTool &tool)
{
    ListingOptions options;
    options.blocks = false;
    options.times = false;
    Lines all;
    std::istringstream text(recordStreamListing(decoded(tool), tool.major(), options));
    for (std::string line; std::getline(text, line);)
        all.push_back(line);
    return all;
}

// The recorded requests (no meta entries) as "opcode:id" of their bytes 4-7.
Lines requestIds(const TrellTool &tool)
{
    Lines all;
    for (const StreamBlock &block : decoded(tool).blocks)
        for (const StreamEntry &entry : block.entries)
            if (entry.opcode != tool.major() && !entry.setupPrefix && entry.bytes.size() >= 8) {
                const uint8_t *b = entry.bytes.data();
                all.push_back(std::to_string(entry.opcode) + ":" + hex(le32(&b[4])));
            }
    return all;
}

struct TrellTapsE2e : RecordingProgram {
    void SetUp() override
    {
        XvfbOptions options;
        options.width = 1024;
        options.height = 768;
        // xdotool's library needs XKEYBOARD, which the program serves only
        // when asked; RANDR likewise.
        startRecording(options, {"extensions", "+RANDR", "+XKEYBOARD"});
    }
    using RecordingProgram::startAndWait;
    void startAndWait(TrellTool &tool, uint32_t client, uint32_t window, uint32_t types)
    {
        TrellStart start;
        start.selections = {{client, window, types}};
        startAndWait(tool, start);
    }
    bool waitForLine(const TrellTool &tool, const std::string &prefix, int count = 1)
    {
        return ProxyRun::waitUntil(60000,
                                   [&] { return countStarting(listing(tool), prefix) >= count; });
    }
    void stop(TrellTool &tool)
    {
        ASSERT_TRUE(tool.stop("done"));
        ASSERT_TRUE(tool.waitForStatus()) << run->log();
    }
};

// A raw client of the program and a round trip that tells its requests
// before it were handled.
struct Recorded {
    OrderedRawClient c;
    uint32_t id(uint32_t n) const { return c.setup.base + n; }
    void send(const Bytes &request) { ASSERT_TRUE(c.raw.send(request)); }
    void sync()
    {
        Bytes reply = c.ask(RawRequest(false, X_GetInputFocus).done());
        ASSERT_EQ(reply.size(), 32u);
        ASSERT_EQ(reply[0], 1);
    }
    uint32_t createWindow(uint32_t n, uint32_t parent, uint32_t eventMask = 0)
    {
        RawRequest r(false, X_CreateWindow, c.setup.rootDepth);
        r.u32(id(n)).u32(parent).u16(2).u16(2).u16(40).u16(40).u16(0).u16(1).u32(0);
        r.u32(eventMask ? 0x800 : 0);
        if (eventMask)
            r.u32(eventMask);
        send(r.done());
        return id(n);
    }
    void polyPoint(uint32_t window, uint32_t gc)
    {
        send(RawRequest(false, X_PolyPoint, 0).u32(window).u32(gc).u32(1 << 16 | 1).done());
    }
};

// ---- Request classes of stock clients ----

typedef std::vector<std::pair<uint8_t, uint8_t>> Opcodes;

// The requests, and the majors that replies answer, of one Recording.
struct ClassRecording {
    const char *name;
    uint32_t types;
    std::unique_ptr<TrellTool> tool;
    Opcodes requests() const
    {
        Opcodes all;
        for (const StreamBlock &block : decoded(*tool).blocks)
            for (const StreamEntry &entry : block.entries)
                if (entry.opcode != tool->major() && !entry.setupPrefix)
                    all.emplace_back(entry.opcode, entry.data);
        return all;
    }
};

// Walks the relay's log of what the client sent against the Recordings'
// requests: every request must be the next one of exactly one Recording.
// The faults found, "" when none.
std::string matchRequests(const Opcodes &sent, const std::vector<ClassRecording> &recordings)
{
    std::vector<Opcodes> recorded;
    for (const ClassRecording &r : recordings)
        recorded.push_back(r.requests());
    std::vector<size_t> next(recorded.size(), 0);
    std::string faults;
    for (size_t i = 0; i < sent.size(); i++) {
        std::string takers;
        size_t taken = 0;
        for (size_t r = 0; r < recorded.size(); r++)
            if (next[r] < recorded[r].size() && recorded[r][next[r]] == sent[i]) {
                next[r]++;
                taken++;
                takers += std::string(" ") + recordings[r].name;
            }
        if (taken != 1)
            faults += "request #" + std::to_string(i + 1) + " " + std::to_string(sent[i].first) +
                      "." + std::to_string(sent[i].second) + " recorded by" +
                      (taken ? takers : std::string(" none")) + "\n";
    }
    for (size_t r = 0; r < recorded.size(); r++)
        if (next[r] != recorded[r].size())
            faults += std::string(recordings[r].name) + " has " +
                      std::to_string(recorded[r].size() - next[r]) + " requests not sent\n";
    return faults;
}

TEST_F(TrellTapsE2e, StockClientsRequestsEachReachExactlyTheirClassInOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        bool runs; // stays until killed once it has drawn
    } cases[] = {
        {"xlogo", {"xlogo", "-geometry", "100x100+0+0"}, true},
        {"xprop", {"xprop", "-root"}, false},
        {"xterm", {"xterm", "-geometry", "20x4+0+0", "-e", "sleep", "60"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ClassRecording> recordings;
        for (auto [name, types] :
             std::vector<std::pair<const char *, uint32_t>>{{"state", typeState},
                                                            {"queries", typeQueries},
                                                            {"drawing", typeDrawing},
                                                            {"bell", typeBell},
                                                            {"input control", typeInputControl},
                                                            {"events", typeEvents},
                                                            {"replies", typeReplies}})
            recordings.push_back({name, types, connectTool()});
        // Every tool is connected before the first start: none is a later
        // client of another's Recording.
        for (ClassRecording &r : recordings)
            startAndWait(*r.tool, 2, 0, r.types);
        RelayOptions relayOptions;
        relayOptions.logRequests = true;
        XRelay relay(proxy, relayOptions);
        ASSERT_TRUE(relay.ok()) << relay.error();
        ClassRecording &events = recordings[5];
        if (c.runs) {
            BackgroundClient client(relay.display(), c.argv, {"XAUTHORITY=/nonexistent"});
            ASSERT_TRUE(client.ok());
            ASSERT_TRUE(waitForLine(*events.tool, "event 12 ")) << run->log();
            client.kill();
        } else {
            ClientResult result =
                runXClient(relay.display(), c.argv, 60000, {"XAUTHORITY=/nonexistent"});
            ASSERT_EQ(result.exitStatus, 0) << result.errors;
        }
        for (ClassRecording &r : recordings)
            ASSERT_TRUE(waitForLine(*r.tool, "client gone")) << r.name << run->log();
        for (ClassRecording &r : recordings)
            stop(*r.tool);
        Opcodes sent = relay.requests();
        ASSERT_GT(sent.size(), 3u);
        // Requests only in the request classes, only what their kind is
        // in the others.
        std::vector<ClassRecording> requestClasses;
        for (ClassRecording &r : recordings)
            if (r.types != typeEvents && r.types != typeReplies)
                requestClasses.push_back(std::move(r));
        EXPECT_EQ(matchRequests(sent, requestClasses), "");
        struct Only {
            ClassRecording *recording;
            const char *kind;
        } onlies[] = {{&recordings[5], "event "}, {&recordings[6], "reply "}};
        for (const Only &only : onlies) {
            Lines lines = listing(*only.recording->tool);
            int traffic = 0, theirs = 0;
            // The stream's own BigReqEnable before its first long entry (a
            // QueryFont reply of a large font): no request of the client.
            std::string bigReqEnable;
            for (const std::string &line : lines) {
                bool streamsOwn = !bigReqEnable.empty() && line == bigReqEnable;
                bigReqEnable.clear();
                if (streamsOwn)
                    continue;
                unsigned described = 0;
                if (sscanf(line.c_str(), "extension major 0x%x", &described) == 1 &&
                    line.find("\"BIG-REQUESTS\"") != std::string::npos)
                    bigReqEnable =
                        "request " + std::to_string(described ^ 0x80) + " data 0 bytes 4";
                bool isTraffic = startsWith(line, "request ") || startsWith(line, "event ") ||
                                 startsWith(line, "reply ") || startsWith(line, "error ");
                traffic += isTraffic;
                theirs += isTraffic && startsWith(line, only.kind);
            }
            // xprop draws nothing and is sent no event.
            if (c.runs || only.kind[0] == 'r') {
                EXPECT_GT(theirs, 0) << only.kind;
            }
            EXPECT_EQ(traffic, theirs) << only.kind;
        }
        // Each request class has its own kind of request: a few every
        // client here makes.
        struct Known {
            size_t recording;
            uint8_t opcode;
        } known[] = {{0, 16 /* InternAtom */}, {1, 98 /* QueryExtension */}};
        for (const Known &k : known) {
            int found = 0;
            for (auto [major, minor] : requestClasses[k.recording].requests())
                found += major == k.opcode;
            EXPECT_GT(found, 0) << requestClasses[k.recording].name << " " << (int)k.opcode;
        }
    }
}

// ---- Window filter ----

TEST_F(TrellTapsE2e, AMembershipFilteredToOneWindowRecordsItAndItsSubwindowsOnly)
{
    // Another client's top window holds the recorded client's filter
    // window, which has a child, and a sibling of it; drawing is recorded.
    Recorded other, client;
    ASSERT_TRUE(other.c.connect(proxy, false));
    ASSERT_TRUE(client.c.connect(proxy, false));
    uint32_t top = other.createWindow(1, other.c.setup.root);
    other.sync();
    uint32_t filtered = client.createWindow(1, top);
    uint32_t sibling = client.createWindow(2, top);
    uint32_t child = client.createWindow(3, filtered);
    uint32_t gc = client.id(4);
    client.send(RawRequest(false, X_CreateGC).u32(gc).u32(filtered).u32(0).done());
    client.sync();
    std::unique_ptr<TrellTool> tool = connectTool();
    startAndWait(*tool, filtered, filtered, typeDrawing);

    client.send(RawRequest(false, X_MapWindow).u32(sibling).done());
    client.send(RawRequest(false, X_MapWindow).u32(child).done());
    client.polyPoint(sibling, gc);
    client.polyPoint(filtered, gc);
    client.polyPoint(child, gc);
    client.createWindow(5, sibling);
    uint32_t grandchild = client.createWindow(6, child);
    client.sync();
    // The top window is not covered: the mapping of its subwindows reaches
    // the Recording as a MapWindow of each covered one, whoever asked.
    other.send(RawRequest(false, X_MapSubwindows).u32(top).done());
    other.sync();
    stop(*tool);
    EXPECT_EQ(requestIds(*tool),
              (Lines{"8:" + hex(child), "64:" + hex(filtered), "64:" + hex(child),
                     "1:" + hex(grandchild), "8:" + hex(filtered)}));
}

// ---- Descriptions ----

TEST_F(TrellTapsE2e, AVisualIsDescribedOncePerFileBeforeTheFirstWindowOfIt)
{
    std::unique_ptr<TrellTool> tool = connectTool();
    startAndWait(*tool, 2, 0, typeDrawing);
    Recorded client;
    ASSERT_TRUE(client.c.connect(proxy, false));
    uint32_t first = client.createWindow(1, client.c.setup.root);
    client.createWindow(2, client.c.setup.root);
    client.sync();
    ASSERT_TRUE(tool->change(changeNewFile));
    TrellCounters counters{};
    ASSERT_TRUE(tool->query(&counters)) << run->log();
    client.createWindow(3, client.c.setup.root);
    client.createWindow(4, first);
    client.sync();
    stop(*tool);

    std::vector<Lines> files(1);
    for (const std::string &line : listing(*tool)) {
        if (line == "text 6 \"\"")
            files.emplace_back();
        files.back().push_back(line);
    }
    ASSERT_EQ(files.size(), 2u);
    // The windows take their parent's visual, the root's.
    std::string visual = "visual ";
    for (size_t f = 0; f < files.size(); f++) {
        SCOPED_TRACE(f == 0 ? "first file" : "new file");
        EXPECT_EQ(countStarting(files[f], visual), 1);
        int described = -1, created = -1;
        for (int i = 0; i < (int)files[f].size(); i++) {
            if (described < 0 && startsWith(files[f][i], visual))
                described = i;
            if (created < 0 && startsWith(files[f][i], "request 1 "))
                created = i;
        }
        EXPECT_GE(described, 0);
        EXPECT_LT(described, created);
        EXPECT_EQ(countStarting(files[f], "request 1 "), 2);
    }
}

// ---- Screen changes ----

TEST_F(TrellTapsE2e, AScreenResizedThroughRandrIsRecordedAndItsWindowsExposedAgain)
{
    std::unique_ptr<TrellTool> tool = connectTool();
    startAndWait(*tool, 2, 0, typeDrawing | typeEvents);
    Recorded client;
    ASSERT_TRUE(client.c.connect(proxy, false));
    uint32_t root = client.c.setup.root;
    uint32_t window = client.createWindow(1, root, 0x8000 /* Exposure */);
    client.send(
        RawRequest(false, X_ChangeWindowAttributes).u32(root).u32(0x800).u32(0x8000).done());
    client.send(RawRequest(false, X_MapWindow).u32(window).done());
    Bytes expose = client.c.next();
    ASSERT_EQ(expose.size(), 32u);
    ASSERT_EQ(expose[0] & 0x7F, 12);
    ASSERT_TRUE(waitForLine(*tool, "event 12 ")) << run->log();

    // Xvfb resized behind the program's back: the program hears it on its
    // own connection and its screen follows.
    ClientResult resized =
        runXClient(real(), {"xrandr", "--output", "screen", "--off", "--fb", "640x480"}, 60000,
                   {"XAUTHORITY=/nonexistent"});
    ASSERT_EQ(resized.exitStatus, 0) << resized.errors;
    ASSERT_TRUE(waitForLine(*tool, "screen change 0 ")) << run->log();
    // Everything the program sent the client by then comes before the
    // answer of a round trip.
    int exposes = 0;
    std::vector<std::vector<uint32_t>> rootExposes; // x, y, width, height
    ASSERT_TRUE(client.c.raw.send(RawRequest(false, X_GetInputFocus).done()));
    for (Bytes packet = client.c.next(); packet.size() == 32 && packet[0] != 1;
         packet = client.c.next()) {
        if ((packet[0] & 0x7F) != 12)
            continue;
        exposes += wireGet32(packet, 4, client.c.msb) == window;
        if (wireGet32(packet, 4, client.c.msb) == root)
            rootExposes.push_back(
                {wireGet16(packet, 8, client.c.msb), wireGet16(packet, 10, client.c.msb),
                 wireGet16(packet, 12, client.c.msb), wireGet16(packet, 14, client.c.msb)});
    }
    // Xvfb's own as it resized, then the program's once it recorded the
    // change.
    EXPECT_EQ(exposes, 2);
    // The program's exposes the whole root as it is now; whatever Xvfb
    // exposed lies within it.
    EXPECT_EQ(std::count(rootExposes.begin(), rootExposes.end(),
                         std::vector<uint32_t>{0, 0, 640, 480}),
              1)
        << ::testing::PrintToString(rootExposes);
    for (const std::vector<uint32_t> &area : rootExposes)
        EXPECT_TRUE(area[0] + area[2] <= 640 && area[1] + area[3] <= 480)
            << ::testing::PrintToString(area);
    stop(*tool);

    Lines lines = listing(*tool);
    Lines changes;
    for (const std::string &line : lines)
        if (startsWith(line, "screen change "))
            changes.push_back(line);
    // The pixels and the size in millimetres changed together.
    EXPECT_EQ(changes, (Lines{"screen change 0 mask 0xc06 640x480"}));
    // The Recording has every Expose the window got, the program's own
    // after the change among them.
    int recorded = 0, recordedAfterChange = 0;
    bool changed = false;
    for (const StreamBlock &block : decoded(*tool).blocks)
        for (const StreamEntry &entry : block.entries) {
            if (entry.opcode != tool->major())
                continue;
            changed = changed || entry.data == 43 /* screen change */;
            const uint8_t *b = entry.bytes.data();
            if (entry.data == 22 /* event */ && (b[8] & 0x7F) == 12 && le32(&b[12]) == window) {
                recorded++;
                recordedAfterChange += changed;
            }
        }
    EXPECT_EQ(recorded, 1 + exposes);
    EXPECT_GE(recordedAfterChange, 1);
}

// ---- Buttons ----

TEST_F(TrellTapsE2e, ButtonsXdotoolHoldsAreRecordedAgainstTheMaskAtTheStart)
{
    auto xdotool = [&](const std::vector<std::string> &argv) {
        std::vector<std::string> all = {"xdotool"};
        all.insert(all.end(), argv.begin(), argv.end());
        ClientResult result = runXClient(proxy, all, 60000);
        ASSERT_EQ(result.exitStatus, 0) << result.errors << run->log();
    };
    // Button 3 is held before the Recording starts.
    xdotool({"mousemove", "--sync", "30", "30", "mousedown", "3"});
    std::unique_ptr<TrellTool> tool = connectTool();
    TrellStart start;
    start.flags = flagTrackButtons;
    start.pointerPoll = 10;
    start.selections = {{2, 0, typeButtons}};
    startAndWait(*tool, start);
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(waitForLine(*tool, "button 1 down source 1")) << run->log();
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(waitForLine(*tool, "button 1 up source 1")) << run->log();
    xdotool({"mouseup", "3"});
    ASSERT_TRUE(waitForLine(*tool, "button 3 up source 1")) << run->log();
    stop(*tool);

    Lines buttons;
    for (const std::string &line : listing(*tool))
        if (startsWith(line, "button "))
            buttons.push_back(line);
    // Button 3's press was before the start: whatever the start wrote of
    // it, the button entries after it are these, each once.
    Lines after;
    for (const std::string &line : buttons)
        if (!startsWith(line, "button 3 down"))
            after.push_back(line);
    EXPECT_EQ(after,
              (Lines{"button 1 down source 1", "button 1 up source 1", "button 3 up source 1"}));
    EXPECT_LE(countStarting(buttons, "button 3 down"), 1);
}


// A raw client of either byte order with one mapped window at 0,0 that
// selects the mask, and a round trip behind it.
bool windowSelecting(OrderedRawClient &c, const std::string &display, bool msb, uint32_t mask)
{
    if (!c.connect(display, msb))
        return false;
    RawRequest create(msb, X_CreateWindow, 0);
    create.u32(c.setup.base | 1).u32(c.setup.root).u16(0).u16(0).u16(200).u16(200);
    create.u16(0).u16(2).u32(0);                // InputOnly
    create.u32(0x200 | 0x800).u32(1).u32(mask); // override-redirect, event-mask
    c.raw.send(create.done());
    c.raw.send(RawRequest(msb, X_MapWindow).u32(c.setup.base | 1).done());
    Bytes packet = c.ask(RawRequest(msb, X_GetInputFocus).done());
    while (packet.size() >= 32 && packet[0] > 1) // events before the reply
        packet = c.next();
    return packet.size() == 32 && packet[0] == 1;
}

// A recording's key entries are the keys as pressed and released on the
// display, whatever the recorded client selects: typed into a window that
// selects KeyPress alone, each key goes down and up.
TEST_F(TrellTapsE2e, KeysTypedIntoAPressOnlyWindowAreRecordedDownAndUp)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB" : "LSB");
        OrderedRawClient a;
        ASSERT_TRUE(windowSelecting(a, proxy, msb, 0x1)) << run->log(); // KeyPress
        std::unique_ptr<TrellTool> tool = connectTool(msb);
        TrellStart start;
        start.flags = 0x4; // track keys
        start.selections = {{3, 0, typeState}};
        startAndWait(*tool, start);
        ClientResult typed =
            runXClient(real(), {"xdotool", "mousemove", "20", "20", "key", "a", "a", "b"});
        ASSERT_EQ(typed.exitStatus, 0) << typed.errors;
        ASSERT_TRUE(waitForLine(*tool, "key device 257 up source 1 keysym 0x62")) << run->log();
        stop(*tool);
        Lines keys;
        for (const std::string &line : listing(*tool))
            if (startsWith(line, "key "))
                keys.push_back(line);
        EXPECT_EQ(keys, (Lines{"key device 257 down source 1 keysym 0x61",
                               "key device 257 up source 1 keysym 0x61",
                               "key device 257 down source 1 keysym 0x61",
                               "key device 257 up source 1 keysym 0x61",
                               "key device 257 down source 1 keysym 0x62",
                               "key device 257 up source 1 keysym 0x62"}));
    }
}

// A stop that waits for the grabs (start flag 0x4000) waits for the
// implicit grab of a click in a window that selects ButtonPress alone no
// longer than the click: the display holds no button after it, whatever
// its number.
TEST_F(TrellTapsE2e, AStopWaitingForGrabsEndsAtOnceAfterAClickOfButtonSix)
{
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB" : "LSB");
        OrderedRawClient a;
        ASSERT_TRUE(windowSelecting(a, proxy, msb, 0x4)) << run->log(); // ButtonPress
        std::unique_ptr<TrellTool> tool = connectTool(msb);
        TrellStart start;
        start.flags = 0x4000;
        start.selections = {{3, 0, typeState}};
        startAndWait(*tool, start);
        ClientResult clicked =
            runXClient(real(), {"xdotool", "mousemove", "20", "20", "click", "6"});
        ASSERT_EQ(clicked.exitStatus, 0) << clicked.errors;
        Bytes press = a.next();
        ASSERT_EQ(press.size(), 32u);
        EXPECT_EQ(press[0], 4);
        ASSERT_TRUE(tool->stop("done"));
        // The client stays: only the grab's end lets the stop through.
        EXPECT_TRUE(tool->waitForStatus(20000)) << run->log();
    }
}


} // namespace
