// e2e/trellremote_e2e_test.cpp - remote control through a Recording, driven
// by the tests' recording tool in either byte order against the program in
// front of an Xvfb with two screens: the pointer goes where the tool moves
// it, clicks and typed keys reach an xev run through the program as the same
// events xdotool gives it, the stream holds the control settings once and
// then the hits, and what the tool holds is released when its remote
// control or its Recording ends. Another tool's start ends the first one's,
// a move to where the pointer is records nothing, a key the display lacks is
// refused (a button the pointer lacks only logged), a hit of an X Input
// device describes the device once per file, a confining pointer grab is
// written while remote control runs, and a hotkey a second screen refuses
// leaves no grab behind.
#include <gtest/gtest.h>

#include "Xext/trell/recordstream.h"
#include "e2e/rawclient.h"
#include "e2e/recordingprogram.h"
#include "e2e/xevlog.h"
#include "support/trelltool.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<std::string> Lines;

constexpr uint32_t flagTrackButtons = 0x2, flagTrackKeys = 0x4, flagPointer = 0x2000000;
constexpr uint32_t typeDrawing = 0x4;
constexpr uint32_t keyWordMask = 0xB4E1D82C;

enum : uint8_t { startMinor = 2, moveMinor = 3, buttonMinor = 4, keyMinor = 5, stopMinor = 6 };

// xev through the program, its window under the first 200 x 200 pixels
// from (10, 10); ended by process id.
struct Xev {
    std::string path;
    std::unique_ptr<BackgroundClient> client;
    explicit Xev(const std::string &display)
    {
        char name[] = "/tmp/ortxevXXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path = name;
        client = std::make_unique<BackgroundClient>(
            display,
            std::vector<std::string>{"sh", "-c", "exec xev -geometry 200x200+10+10 > " + path});
    }
    ~Xev()
    {
        client->kill();
        unlink(path.c_str());
    }
    bool mapped() const
    {
        return ProxyRun::waitUntil(30000, [&] {
            return fileText(path).find("Expose event") != std::string::npos;
        });
    }
    Lines events() const { return xevInputEvents(fileText(path), false); }
    // Waits until the last event starts with the text; the events then.
    Lines until(const std::string &last) const
    {
        Lines seen;
        ProxyRun::waitUntil(30000, [&] {
            seen = events();
            return !seen.empty() && seen.back().rfind(last, 0) == 0;
        });
        return seen;
    }
};

std::string keyLine(uint32_t device, bool pressed, KeySym keysym)
{
    char line[80];
    snprintf(line, sizeof line, "key device %u %s source 1 keysym 0x%x", device,
             pressed ? "down" : "up", (unsigned)keysym);
    return line;
}

// Whether the lines appear in all in their order, others between them.
bool inOrder(const Lines &lines, const Lines &all)
{
    size_t at = 0;
    for (const std::string &line : all)
        if (at < lines.size() && line == lines[at])
            at++;
    return at == lines.size();
}

// The event names alone.
Lines names(const Lines &events)
{
    Lines all;
    for (const std::string &event : events)
        all.push_back(event.substr(0, event.find(' ')));
    return all;
}

struct TrellRemoteE2e : RecordingProgram, ::testing::WithParamInterface<bool> {
    // The program's two screens on Xvfb's two; XKEYBOARD for xdotool.
    void SetUp() override
    {
        char name[] = "/tmp/orttrellXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
        std::ofstream(directory + "/multimedia.profiles").close();
        // Keys are held across separate xdotool runs, and a loaded machine
        // can take longer between them than the display's repeat delay:
        // repeats would add events no one typed. The display ignores a
        // client's request to stop repeating, so it starts with the longest
        // delay a keyboard takes.
        XvfbOptions options;
        options.extraArgs = {"-screen", "1", "640x480x24", "-ardelay", "65535"};
        xvfb = std::make_unique<Xvfb>(options);
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        run = std::make_unique<ProxyRun>(
            xvfb->display(),
            std::vector<std::string>{"screen", "s0", "display", real() + ".0", "screen", "s1",
                                     "display", real() + ".1", "extensions", "+XKEYBOARD"},
            std::vector<std::string>{"XMULTIMEDIA_PROFILES=" + directory + "/multimedia.profiles"});
        ASSERT_TRUE(run->waitFor("dpi")) << run->log();
        proxy = ":" + std::to_string(run->number());
        session = std::make_unique<RawClient>();
        ASSERT_TRUE(session->connect(proxy));
        ASSERT_EQ(session->setup(), 1) << session->reason << run->log();
        direct = XOpenDisplay(real().c_str());
        ASSERT_NE(direct, nullptr);
    }
    void TearDown() override
    {
        if (direct)
            XCloseDisplay(direct);
        RecordingProgram::TearDown();
    }

    // ---- The remote-control requests of a tool ----
    static Bytes startRemote(const TrellTool &t, uint32_t screen, uint32_t modifiers = 0)
    {
        return RawRequest(t.msb(), t.major(), startMinor).u16(screen).u16(modifiers).done();
    }
    static Bytes move(const TrellTool &t, int x, int y)
    {
        return RawRequest(t.msb(), t.major(), moveMinor).u16((uint16_t)x).u16((uint16_t)y).done();
    }
    static Bytes button(const TrellTool &t, uint32_t number, bool pressed)
    {
        return RawRequest(t.msb(), t.major(), buttonMinor).u8(number).u8(pressed).u16(256).done();
    }
    // With a device: the 12-byte form.
    static Bytes key(const TrellTool &t, uint32_t keysym, bool pressed, int device = -1)
    {
        RawRequest r(t.msb(), t.major(), keyMinor);
        r.u32((keysym | (pressed ? 0x80000000u : 0)) ^ keyWordMask);
        if (device >= 0)
            r.u32((uint32_t)device);
        return r.done();
    }
    static Bytes stopRemote(const TrellTool &t)
    {
        return RawRequest(t.msb(), t.major(), stopMinor).done();
    }
    // Sends the requests, then waits until the program has handled them.
    void send(TrellTool &t, const std::vector<Bytes> &requests)
    {
        for (const Bytes &request : requests)
            ASSERT_TRUE(t.send(request, false));
        TrellCounters counters{};
        ASSERT_TRUE(t.query(&counters)) << run->log();
    }
    std::unique_ptr<TrellTool> startTool(bool msb, const TrellStart &start)
    {
        std::unique_ptr<TrellTool> t = connectTool(msb);
        EXPECT_GE(startAndWait(*t, start), 1u) << run->log();
        return t;
    }
    // The entries so far, one line each, without blocks and times.
    static Lines listing(const TrellTool &t, RecordStream *decoded = nullptr)
    {
        std::string fault;
        RecordStream stream = decodeToolStream(t, &fault);
        EXPECT_EQ(fault, "");
        if (decoded)
            *decoded = stream;
        ListingOptions listingOptions;
        listingOptions.blocks = false;
        listingOptions.times = false;
        return listingLines(recordStreamListing(stream, t.major(), listingOptions));
    }
    // The lines of the listing that begin with one of the prefixes.
    static Lines only(const Lines &all, const std::vector<std::string> &prefixes)
    {
        Lines kept;
        for (const std::string &line : all)
            for (const std::string &prefix : prefixes)
                if (line.rfind(prefix, 0) == 0) {
                    kept.push_back(line);
                    break;
                }
        return kept;
    }
    KeyCode keycode(KeySym keysym) const { return XKeysymToKeycode(direct, keysym); }
    bool keyDown(KeySym keysym) const
    {
        char keys[32];
        XQueryKeymap(direct, keys);
        KeyCode code = keycode(keysym);
        return (keys[code / 8] >> (code % 8)) & 1;
    }
    std::string pointerThroughProgram() const
    {
        return runXClient(proxy, {"xdotool", "getmouselocation"}, 60000,
                          {"XAUTHORITY=/nonexistent"})
            .output;
    }

    // Whether Xvfb's own keyboard and pointer are enabled: its slave devices
    // but the XTEST ones, through which the program injects.
    std::pair<bool, bool> physicalEnabled() const
    {
        bool keyboard = true, pointer = true;
        int count = 0;
        XIDeviceInfo *devices = XIQueryDevice(direct, XIAllDevices, &count);
        for (int i = 0; i < count; i++) {
            const XIDeviceInfo &device = devices[i];
            if (device.use == XIMasterKeyboard || device.use == XIMasterPointer ||
                strstr(device.name, "XTEST"))
                continue;
            // A slave that is off floats: its classes tell what it is.
            bool buttons = false;
            for (int c = 0; c < device.num_classes; c++)
                buttons = buttons || device.classes[c]->type == XIButtonClass;
            (buttons ? pointer : keyboard) &= device.enabled != 0;
        }
        XIFreeDeviceInfo(devices);
        return {keyboard, pointer};
    }

    Display *direct = nullptr;
};

INSTANTIATE_TEST_SUITE_P(ByteOrder, TrellRemoteE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "MSB" : "LSB");
                         });

// The whole session, alike for a tool of either byte order.
TEST_P(TrellRemoteE2e, AToolDrivesTheDisplayAndEveryHitIsRecorded)
{
    // What xdotool gives xev through the program: the reference. A tool
    // releases B before the Shift it needed, as a person does; xdotool's
    // own shifted keys let go of Shift first, so it is told each step.
    Lines typed;
    {
        Xev xev(proxy);
        ASSERT_TRUE(xev.mapped()) << run->log();
        for (const std::vector<std::string> &step :
             {std::vector<std::string>{"mousemove", "50", "60", "click", "1"},
              {"key", "a"},
              {"keydown", "shift"},
              {"keydown", "b"},
              {"keyup", "b"},
              {"keyup", "shift"}}) {
            std::vector<std::string> argv = {"xdotool"};
            argv.insert(argv.end(), step.begin(), step.end());
            ClientResult result = runXClient(proxy, argv, 60000, {"XAUTHORITY=/nonexistent"});
            ASSERT_EQ(result.exitStatus, 0) << step[0] << ": " << result.errors;
        }
        ProxyRun::waitUntil(30000, [&] { return (typed = xev.events()).size() >= 8; });
    }
    ASSERT_EQ(typed.size(), 8u) << ::testing::PrintToString(typed);
    XWarpPointer(direct, 0, DefaultRootWindow(direct), 0, 0, 0, 0, 600, 600);
    XSync(direct, False);

    Xev xev(proxy);
    ASSERT_TRUE(xev.mapped()) << run->log();
    TrellStart start;
    start.flags = flagTrackButtons | flagTrackKeys;
    start.hotkeyKeycode = keycode(XK_F12);
    std::unique_ptr<TrellTool> t = startTool(GetParam(), start);
    // The second start only moves remote control to the other screen.
    send(*t, {startRemote(*t, 1), startRemote(*t, 0), move(*t, 50, 60)});
    std::string where;
    EXPECT_TRUE(ProxyRun::waitUntil(30000, [&] {
        return (where = pointerThroughProgram()).rfind("x:50 y:60 screen:0 ", 0) == 0;
    })) << where;
    // B through the longer form, which names the keyboard itself.
    send(*t, {button(*t, 1, true), button(*t, 1, false), key(*t, XK_a, true), key(*t, XK_a, false),
              key(*t, XK_B, true, 257), key(*t, XK_B, false, 257)});
    ProxyRun::waitUntil(30000, [&] { return xev.events().size() >= typed.size(); });
    EXPECT_EQ(xev.events(), typed) << run->log();

    // What the tool holds goes up when its remote control ends.
    send(*t, {button(*t, 3, true), key(*t, XK_c, true)});
    ASSERT_TRUE(ProxyRun::waitUntil(30000, [&] { return keyDown(XK_c); }));
    send(*t, {stopRemote(*t)});
    Lines events;
    ProxyRun::waitUntil(30000, [&] { return (events = xev.events()).size() >= typed.size() + 4; });
    ASSERT_EQ(events.size(), typed.size() + 4) << ::testing::PrintToString(events);
    Lines held(events.end() - 4, events.end());
    EXPECT_EQ(names(held), (Lines{"ButtonPress", "KeyPress", "ButtonRelease", "KeyRelease"}))
        << ::testing::PrintToString(held);
    EXPECT_NE(held[2].find("button 3"), std::string::npos) << held[2];
    EXPECT_EQ(held[3].substr(held[3].find("keycode")), held[1].substr(held[1].find("keycode")));
    EXPECT_FALSE(keyDown(XK_c));

    ClientResult hotkey = runXClient(real(), {"xdotool", "key", "F12"});
    ASSERT_EQ(hotkey.exitStatus, 0) << hotkey.errors;
    ASSERT_TRUE(t->waitForStatus()) << run->log();
    RecordStream stream;
    Lines all = only(listing(*t, &stream), {"request", "key", "button", "remote control end"});
    EXPECT_EQ(stream.status.text, "hotkey");
    EXPECT_EQ(stream.status.remote, 0) << "remote control had ended";
    EXPECT_TRUE(t->errors().empty());
    // The settings once, first; the end last. Keys that reach xev are
    // recorded from its events too, so the hits are looked for in order
    // among them.
    unsigned char map[256];
    int buttons = XGetPointerMapping(direct, map, sizeof map);
    ASSERT_GE(all.size(), 4u) << ::testing::PrintToString(all);
    EXPECT_EQ(Lines(all.begin(), all.begin() + 3),
              (Lines{"request 105 data 0 bytes 12",
                     "request 116 data " + std::to_string(buttons) + " bytes " +
                         std::to_string(4 + (buttons + 3) / 4 * 4),
                     "request 102 data 0 bytes 24"}));
    EXPECT_EQ(only(all, {"request"}).size(), 3u) << ::testing::PrintToString(all);
    EXPECT_EQ(only(all, {"remote control end"}).size(), 1u);
    Lines hits = {
        "button 1 down source 1",  "button 1 up source 1",   keyLine(257, true, XK_a),
        keyLine(257, false, XK_a), keyLine(257, true, XK_B), keyLine(257, false, XK_B),
        "button 3 down source 1",  keyLine(257, true, XK_c), "remote control end",
    };
    EXPECT_TRUE(inOrder(hits, all)) << ::testing::PrintToString(all);
}

// A Recording that ends while its remote control runs releases what the
// tool held and says so in its status message, without an end entry.
TEST_P(TrellRemoteE2e, TheEndOfTheRecordingEndsItsRemoteControl)
{
    TrellStart start;
    start.flags = flagTrackKeys;
    start.hotkeyKeycode = keycode(XK_F12);
    std::unique_ptr<TrellTool> t = startTool(GetParam(), start);
    send(*t, {startRemote(*t, 0), key(*t, XK_c, true)});
    ASSERT_TRUE(ProxyRun::waitUntil(30000, [&] { return keyDown(XK_c); }));
    ClientResult hotkey = runXClient(real(), {"xdotool", "key", "F12"});
    ASSERT_EQ(hotkey.exitStatus, 0) << hotkey.errors;
    ASSERT_TRUE(t->waitForStatus()) << run->log();
    EXPECT_TRUE(ProxyRun::waitUntil(30000, [&] { return !keyDown(XK_c); }));
    RecordStream stream;
    Lines all = listing(*t, &stream);
    EXPECT_EQ(stream.status.text, "hotkey");
    EXPECT_EQ(stream.status.remote, 1);
    // No client takes key events: the hit is the only key entry.
    EXPECT_EQ(only(all, {"key", "remote control end"}), (Lines{keyLine(257, true, XK_c)}));
    EXPECT_NE(run->log().find("Remote control stopped (endOfRecording=1)"), std::string::npos);
}

// TrellChangeRecording modes 0 to 5 shut the physical keyboard and pointer
// out and give them back only while remote control runs; the end of the
// Recording gives back what is still shut out.
TEST_P(TrellRemoteE2e, ThePhysicalInputIsShutOutAndGivenBack)
{
    std::unique_ptr<TrellTool> t = startTool(GetParam(), TrellStart{});
    ASSERT_TRUE(t->change(5));
    send(*t, {});
    EXPECT_EQ(physicalEnabled(), std::make_pair(true, true)) << "no remote control yet";
    send(*t, {startRemote(*t, 0)});
    const struct {
        uint8_t mode;
        std::pair<bool, bool> keyboardAndPointer;
    } steps[] = {{1, {false, true}},  {0, {true, true}}, {3, {true, false}}, {2, {true, true}},
                 {5, {false, false}}, {4, {true, true}}, {1, {false, true}}};
    for (const auto &step : steps) {
        SCOPED_TRACE(int(step.mode));
        ASSERT_TRUE(t->change(step.mode));
        send(*t, {});
        // The display may serve this connection before the program's.
        ProxyRun::waitUntil(30000, [&] { return physicalEnabled() == step.keyboardAndPointer; });
        EXPECT_EQ(physicalEnabled(), step.keyboardAndPointer) << run->log();
    }
    ASSERT_TRUE(t->stop("done"));
    ASSERT_TRUE(t->waitForStatus()) << run->log();
    EXPECT_TRUE(ProxyRun::waitUntil(30000, [&] {
        return physicalEnabled() == std::make_pair(true, true);
    })) << run->log();
}

// The window of the confine case, as its check reads it.
uint32_t confinedWindow;

// One edge case: what it does with a remote-controlling tool and a second
// tool (of the other byte order) while both record, then what their whole
// streams hold once both stopped.
struct RemoteEdge {
    const char *name;
    void (*act)(TrellRemoteE2e &test, TrellTool &remote, TrellTool &other);
    void (*check)(const Lines &remote, const Lines &other);
};

TEST_P(TrellRemoteE2e, EdgesOfRemoteControl)
{
    RemoteEdge cases[] = {
        {"another tool's start ends the first one's",
         [](TrellRemoteE2e &test, TrellTool &remote, TrellTool &other) {
             test.send(remote, {startRemote(remote, 0), key(remote, XK_c, true)});
             ASSERT_TRUE(ProxyRun::waitUntil(30000, [&] { return test.keyDown(XK_c); }));
             test.send(other, {startRemote(other, 0)});
             EXPECT_FALSE(test.keyDown(XK_c)) << "released with the first one's end";
             // The first tool's hits find no remote control now.
             test.send(remote, {key(remote, XK_d, true)});
             EXPECT_FALSE(test.keyDown(XK_d));
             EXPECT_NE(test.run->log().find("No remote control in TrellRemoteKeyHit"),
                       std::string::npos);
         },
         [](const Lines &remote, const Lines &other) {
             EXPECT_EQ(only(remote, {"remote control end", "request 105"}),
                       (Lines{"request 105 data 0 bytes 12", "remote control end"}));
             EXPECT_EQ(only(other, {"remote control end", "request 105"}),
                       (Lines{"request 105 data 0 bytes 12"}));
         }},
        {"a move to where the pointer is records nothing",
         [](TrellRemoteE2e &test, TrellTool &remote, TrellTool &) {
             test.send(remote, {startRemote(remote, 0), move(remote, 30, 40), move(remote, 30, 40),
                                move(remote, 31, 40)});
         },
         [](const Lines &remote, const Lines &other) {
             // The snapshot of each start wrote where the pointer was then.
             Lines moved = only(other, {"pointer position"});
             ASSERT_GE(moved.size(), 2u);
             EXPECT_EQ(Lines(moved.end() - 2, moved.end()),
                       (Lines{"pointer position 30,40", "pointer position 31,40"}));
             EXPECT_EQ(only(other, {"pointer position 30,40"}).size(), 1u);
             EXPECT_TRUE(
                 only(remote, {"pointer position 30,40", "pointer position 31,40"}).empty());
         }},
        {"a confining pointer grab is written while remote control runs",
         [](TrellRemoteE2e &test, TrellTool &remote, TrellTool &) {
             Display *client = XOpenDisplay(test.proxy.c_str());
             ASSERT_NE(client, nullptr);
             Window window =
                 XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 100, 100, 0, 0, 0);
             XMapWindow(client, window);
             XSync(client, False);
             ASSERT_EQ(XGrabPointer(client, window, False, 0, GrabModeAsync, GrabModeAsync, window,
                                    0, CurrentTime),
                       GrabSuccess);
             XSync(client, False);
             // The grab that runs when remote control starts, then its end.
             test.send(remote, {startRemote(remote, 0)});
             XUngrabPointer(client, CurrentTime);
             XSync(client, False);
             confinedWindow = (uint32_t)window;
             XCloseDisplay(client);
             test.send(remote, {stopRemote(remote)});
         },
         [](const Lines &remote, const Lines &other) {
             char line[64];
             snprintf(line, sizeof line, "pointer confine 0x%x", confinedWindow);
             EXPECT_EQ(only(remote, {"pointer confine"}), (Lines{line, "pointer confine 0x0"}));
             EXPECT_TRUE(only(other, {"pointer confine"}).empty()) << "no remote control";
         }},
        {"a key the display lacks is refused",
         [](TrellRemoteE2e &test, TrellTool &remote, TrellTool &) {
             // No key of Xvfb's map yields a snowman.
             test.send(remote, {startRemote(remote, 0), key(remote, 0x1002603, true)});
             std::vector<Bytes> errors = remote.errors();
             ASSERT_EQ(errors.size(), 1u);
             EXPECT_EQ(errors[0][1], 2) << "BadValue";
             EXPECT_EQ(errors[0][10], remote.major());
             EXPECT_EQ(errors[0][8] | errors[0][9], keyMinor);
         },
         [](const Lines &remote, const Lines &) { EXPECT_TRUE(only(remote, {"key"}).empty()); }},
        {"a button the pointer lacks is only logged",
         [](TrellRemoteE2e &test, TrellTool &remote, TrellTool &) {
             test.send(remote, {startRemote(remote, 0), button(remote, 0, true),
                                button(remote, 2, true), button(remote, 2, false)});
             EXPECT_TRUE(remote.errors().empty());
             EXPECT_NE(test.run->log().find("button #0"), std::string::npos);
         },
         [](const Lines &remote, const Lines &) {
             EXPECT_EQ(only(remote, {"button"}),
                       (Lines{"button 2 down source 1", "button 2 up source 1"}));
         }},
        {"a 12-byte key hit acts on the device it names, described once per file",
         [](TrellRemoteE2e &test, TrellTool &remote, TrellTool &) {
             // Xvfb's own keyboard, an X Input device: recorded, not typed.
             test.send(remote, {startRemote(remote, 0), key(remote, XK_c, true, 7),
                                key(remote, XK_c, false, 7)});
             EXPECT_FALSE(test.keyDown(XK_c)) << "not the core keyboard";
             ASSERT_TRUE(remote.change(8));
             test.send(remote, {key(remote, XK_d, true, 7)});
         },
         [](const Lines &remote, const Lines &) {
             Lines lines = only(remote, {"key", "input device"});
             ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
             EXPECT_EQ(lines[0].rfind("input device 7 ", 0), 0u) << lines[0];
             EXPECT_EQ(lines[3], lines[0]) << "described again in the new file";
             EXPECT_EQ(Lines({lines[1], lines[2], lines[4]}),
                       (Lines{keyLine(7, true, XK_c), keyLine(7, false, XK_c),
                              keyLine(7, true, XK_d)}));
         }},
    };
    for (const RemoteEdge &c : cases) {
        SCOPED_TRACE(c.name);
        TrellStart start;
        start.flags = flagTrackButtons | flagTrackKeys | flagPointer;
        start.selections = {{0, 0, typeDrawing}};
        std::unique_ptr<TrellTool> remote = startTool(GetParam(), start);
        std::unique_ptr<TrellTool> other = startTool(!GetParam(), start);
        c.act(*this, *remote, *other);
        for (TrellTool *t : {remote.get(), other.get()}) {
            ASSERT_TRUE(t->stop("done"));
            ASSERT_TRUE(t->waitForStatus()) << run->log();
        }
        c.check(listing(*remote), listing(*other));
    }
}

// A start that a later screen's display refuses the hotkey gives back the
// grab the first screen took: another client can take the key there.
TEST_P(TrellRemoteE2e, AHotkeyRefusedOnTheSecondScreenIsGivenBackOnTheFirst)
{
    KeyCode f12 = keycode(XK_F12);
    Window secondRoot = RootWindow(direct, 1);
    XGrabKey(direct, f12, 0, secondRoot, True, GrabModeAsync, GrabModeAsync);
    XSync(direct, False);
    std::unique_ptr<TrellTool> t = connectTool(GetParam());
    TrellStart start;
    start.hotkeyKeycode = f12;
    ASSERT_TRUE(t->start(start));
    ASSERT_TRUE(t->waitForStatus()) << run->log();
    RecordStream stream;
    listing(*t, &stream);
    EXPECT_NE(stream.status.text.find("is already occupied on"), std::string::npos)
        << stream.status.text;

    Display *another = XOpenDisplay(real().c_str());
    ASSERT_NE(another, nullptr);
    static int grabError;
    XSetErrorHandler([](Display *, XErrorEvent *event) {
        grabError = event->error_code;
        return 0;
    });
    bool taken = ProxyRun::waitUntil(30000, [&] {
        grabError = 0;
        XGrabKey(another, f12, 0, DefaultRootWindow(another), True, GrabModeAsync, GrabModeAsync);
        XSync(another, False);
        return grabError == 0;
    });
    XSetErrorHandler(NULL);
    XCloseDisplay(another);
    EXPECT_TRUE(taken) << "the program still holds the key on the first screen";
}

} // namespace
