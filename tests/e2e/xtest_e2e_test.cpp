// e2e/xtest_e2e_test.cpp - XTEST through the program in front of Xvfb, in
// both of its ways: forwarded to Xvfb's XTEST, and emulated where the
// display offers none (a relay hides Xvfb's XTEST and offers its CONTROL
// stand-in, through which the program injects). Fake keys, buttons and
// motion, relative motion included, reach an xev run through the program as
// the same events as they reach an xev on Xvfb directly, from a libXtst
// client and from xdotool run through the program; the pointer ends where
// it does directly; the version, XTestCompareCursor, the pointer's last
// button and the refusals of other input types answer as Xvfb's own XTEST
// does; a fake input's delay holds only its own client, in order; where
// nothing can inject, no XTEST is offered.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"
#include "e2e/proxyrun.h"
#include "e2e/rawclient.h"
#include "e2e/xevlog.h"
#include "e2e/xtestways.h"
#include "support/wirebytes.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xtestproto.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

XTEST_WAYS(XtestWays);

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};
typedef std::unique_ptr<Display, DisplayCloser> DisplayPtr;

void key(Display *display, KeySym keysym, bool shifted)
{
    KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    KeyCode code = XKeysymToKeycode(display, keysym);
    if (shifted)
        XTestFakeKeyEvent(display, shift, True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shifted)
        XTestFakeKeyEvent(display, shift, False, 0);
}

// The same fake input on the display: motion into xev's window, a relative
// step, two clicks and a few keys, z last.
void fakeInput(Display *display)
{
    XTestFakeMotionEvent(display, 0, 50, 60, 0);
    XTestFakeRelativeMotionEvent(display, 5, -3, 0);
    for (unsigned button : {1u, 3u}) {
        XTestFakeButtonEvent(display, button, True, 0);
        XTestFakeButtonEvent(display, button, False, 0);
    }
    key(display, XK_a, false);
    key(display, XK_b, true);
    key(display, XK_Return, false);
    key(display, XK_z, false);
    XSync(display, False);
}

// The input, sent through the display named, ends with z pressed and
// released.
typedef std::function<void(const std::string &display)> Input;

void libraryInput(const std::string &display)
{
    DisplayPtr input(XOpenDisplay(display.c_str()));
    ASSERT_TRUE(input) << display;
    fakeInput(input.get());
}

ClientResult xdotool(const std::string &display, const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runXClient(display, argv, 60000, {"XAUTHORITY=/nonexistent"});
}

// Motion, a relative step, two clicks, typed text with a shifted letter, a
// chord and named keys.
void xdotoolInput(const std::string &display)
{
    for (const std::vector<std::string> &step :
         {std::vector<std::string>{"mousemove", "50", "60", "mousemove_relative", "--", "5", "-3"},
          {"click", "1", "click", "3"},
          {"type", "aB!"},
          {"key", "ctrl+x", "Return", "z"}}) {
        ClientResult result = xdotool(display, step);
        EXPECT_EQ(result.exitStatus, 0) << step[0] << ": " << result.errors;
    }
}

// Runs xev on xevDisplay and the input through inputDisplay; xev's input
// events, once z was released in its window.
std::vector<std::string> eventsOf(const std::string &xevDisplay, const std::string &inputDisplay,
                                  const std::string &real, const Input &input = libraryInput)
{
    // The pointer starts outside xev's window, on the display itself.
    DisplayPtr direct(XOpenDisplay(real.c_str()));
    if (!direct)
        return {"no display " + real};
    XTestFakeMotionEvent(direct.get(), 0, 600, 600, 0);
    XSync(direct.get(), False);

    char path[] = "/tmp/ortxevXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {"no temporary file"};
    close(fd);
    BackgroundClient xev(xevDisplay,
                         {"sh", "-c", std::string("exec xev -geometry 200x200+10+10 > ") + path});
    std::string log;
    bool mapped = ProxyRun::waitUntil(20000, [&] {
        log = fileText(path);
        return log.find("Expose event") != std::string::npos;
    });
    std::vector<std::string> events;
    if (mapped) {
        input(inputDisplay);
        KeyCode z = XKeysymToKeycode(direct.get(), XK_z);
        ProxyRun::waitUntil(20000, [&] {
            events = xevInputEvents(fileText(path), true);
            return !events.empty() && events.back().rfind("KeyRelease", 0) == 0 &&
                   events.back().find("keycode " + std::to_string(z) + " ") != std::string::npos;
        });
    } else {
        events = {"xev never mapped its window", log};
    }
    xev.kill();
    unlink(path);
    return events;
}

// Where the display's pointer is on its first screen.
std::pair<int, int> pointerOf(Display *display)
{
    Window root = 0, child = 0;
    int x = -1, y = -1, windowX, windowY;
    unsigned int mask;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &windowX, &windowY,
                  &mask);
    return {x, y};
}

TEST_P(XtestWays, FakeInputGivesTheEventsItGivesDirectly)
{
    std::vector<std::string> direct = eventsOf(real(), real(), real());
    std::vector<std::string> through = eventsOf(proxy, proxy, real());
    // Two motions, two clicks, five keys pressed and released.
    ASSERT_EQ(direct.size(), 16u) << ::testing::PrintToString(direct);
    EXPECT_EQ(through, direct) << run->log();
    // The relative step went by the offsets once: from (50, 60) to (55, 57).
    bool stepped = false;
    for (const std::string &event : direct)
        stepped |=
            event.rfind("MotionNotify", 0) == 0 && event.find("root:(55,57)") != std::string::npos;
    EXPECT_TRUE(stepped) << ::testing::PrintToString(direct);

    DisplayPtr viaProgram(XOpenDisplay(proxy.c_str()));
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(viaProgram && onXvfb);
    XTestFakeMotionEvent(viaProgram.get(), 0, 321, 123, 0);
    XTestFakeRelativeMotionEvent(viaProgram.get(), -20, 7, 0);
    XSync(viaProgram.get(), False);
    std::pair<int, int> expected = {301, 130};
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] { return pointerOf(onXvfb.get()) == expected; }))
        << pointerOf(onXvfb.get()).first << "," << pointerOf(onXvfb.get()).second;
    EXPECT_EQ(pointerOf(viaProgram.get()), expected);
}

// xdotool through the program (its library asks XKEYBOARD for the keymap)
// gives xev the events it gives directly, and finds the pointer where
// Xvfb has it.
TEST_P(XtestWays, XdotoolGivesTheEventsItGivesDirectly)
{
    std::vector<std::string> direct = eventsOf(real(), real(), real(), xdotoolInput);
    std::vector<std::string> through = eventsOf(proxy, proxy, real(), xdotoolInput);
    // Two motions, two clicks; a, shift and B, shift and !, control and x,
    // Return and z pressed and released.
    ASSERT_EQ(direct.size(), 24u) << ::testing::PrintToString(direct);
    EXPECT_EQ(through, direct) << run->log();

    ASSERT_EQ(xdotool(proxy, {"mousemove", "321", "123", "mousemove_relative", "--", "-20", "7"})
                  .exitStatus,
              0);
    const std::string expected = "x:301 y:130 screen:0 ";
    ClientResult onXvfb;
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] {
        onXvfb = xdotool(real(), {"getmouselocation"});
        return onXvfb.output.rfind(expected, 0) == 0;
    })) << onXvfb.output;
    ClientResult viaProgram = xdotool(proxy, {"getmouselocation"});
    EXPECT_EQ(viaProgram.output.rfind(expected, 0), 0u) << viaProgram.output << viaProgram.errors;
}

int xErrorCode = 0;
int noteError(Display *, XErrorEvent *event)
{
    xErrorCode = event->error_code;
    return 0;
}

TEST_P(XtestWays, VersionCursorsAndRefusalsAnswerAsXvfbsOwn)
{
    for (const std::string &display : {real(), proxy}) {
        SCOPED_TRACE(display);
        DisplayPtr client(XOpenDisplay(display.c_str()));
        ASSERT_TRUE(client);
        int event, error, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(client.get(), &event, &error, &major, &minor));
        EXPECT_EQ(major * 100 + minor, 202);

        Window root = DefaultRootWindow(client.get());
        Window withCursor = XCreateSimpleWindow(client.get(), root, 0, 0, 50, 50, 0, 0, 0);
        Window without = XCreateSimpleWindow(client.get(), withCursor, 0, 0, 10, 10, 0, 0, 0);
        Cursor hand = XCreateFontCursor(client.get(), XC_hand2);
        XDefineCursor(client.get(), withCursor, hand);
        XSync(client.get(), False);
        EXPECT_TRUE(XTestCompareCursorWithWindow(client.get(), withCursor, hand));
        EXPECT_FALSE(XTestCompareCursorWithWindow(client.get(), withCursor, None));
        EXPECT_TRUE(XTestCompareCursorWithWindow(client.get(), without, None))
            << "the parent's cursor is not the window's own";
        EXPECT_FALSE(XTestCompareCursorWithWindow(client.get(), without, hand));
        // The pointer over the child shows the parent's cursor.
        XMapWindow(client.get(), without);
        XMapWindow(client.get(), withCursor);
        XTestFakeMotionEvent(client.get(), 0, 5, 5, 0);
        XSync(client.get(), False);
        EXPECT_TRUE(XTestCompareCurrentCursorWithWindow(client.get(), withCursor));
        EXPECT_FALSE(XTestCompareCurrentCursorWithWindow(client.get(), without));
        XDestroyWindow(client.get(), withCursor);

        // A keycode past the display's range is refused with BadValue.
        XErrorHandler saved = XSetErrorHandler(noteError);
        xErrorCode = 0;
        XTestFakeKeyEvent(client.get(), 7, True, 0);
        XSync(client.get(), False);
        EXPECT_EQ(xErrorCode, BadValue);
        // The pointer's last button is pressed and released; the one past it
        // is refused with BadValue.
        unsigned char map[256];
        unsigned buttons = (unsigned)XGetPointerMapping(client.get(), map, sizeof map);
        ASSERT_GT(buttons, 0u);
        xErrorCode = 0;
        XTestFakeButtonEvent(client.get(), buttons, True, 0);
        XSync(client.get(), False);
        Window rootReturn, childReturn;
        int rootX, rootY, windowX, windowY;
        unsigned int mask = 0;
        XQueryPointer(client.get(), root, &rootReturn, &childReturn, &rootX, &rootY, &windowX,
                      &windowY, &mask);
        XTestFakeButtonEvent(client.get(), buttons, False, 0);
        XSync(client.get(), False);
        EXPECT_EQ(xErrorCode, 0) << "button " << buttons;
        if (buttons <= 5) {
            EXPECT_NE(mask & (Button1Mask << (buttons - 1)), 0u) << "button " << buttons;
        }
        XTestFakeButtonEvent(client.get(), buttons + 1, True, 0);
        XSync(client.get(), False);
        EXPECT_EQ(xErrorCode, BadValue) << "button " << buttons + 1;
        XSetErrorHandler(saved);
    }
}

// Fake input of a type that is no core input event, or a motion whose
// detail is neither absolute nor relative, is refused as Xvfb's own XTEST
// refuses it, also where the program emulates XTEST and no display's XTEST
// is asked, to clients of either byte order.
TEST_P(XtestWays, OtherInputTypesAreRefusedAsByXvfbsXtest)
{
    struct Case {
        const char *name;
        uint8_t type, detail;
    } cases[] = {
        {"type 0", 0, 0},
        {"type 1", 1, 0},
        {"type 7", 7, 0},
        {"type 63", 63, 0},
        {"type 0 with the sent flag", 128, 0},
        {"a key press of device 0", 65, 0},
        {"a motion of detail 2", 6, 2},
    };
    auto answers = [&](const std::string &display, bool msb) {
        std::vector<std::string> got;
        OrderedRawClient client;
        if (!client.connect(display, msb))
            return got;
        uint8_t major = client.extension("XTEST").first;
        for (const Case &c : cases) {
            std::string text = c.name;
            client.raw.send(RawRequest(msb, major, X_XTestFakeInput)
                                .u8(c.type)
                                .u8(c.detail)
                                .u16(0)
                                .u32(0)
                                .u32(0)
                                .u32(0)
                                .u32(0)
                                .u16(10)
                                .u16(10)
                                .u32(0)
                                .u32(0)
                                .done());
            // GetInputFocus answers after the fake input's error, if any.
            std::vector<uint8_t> answer = client.ask(RawRequest(msb, X_GetInputFocus).done());
            if (answer.size() == 32 && answer[0] == 0) {
                text += ": error " + std::to_string(answer[1]) + " value " +
                        std::to_string(wireGet32(answer, 4, client.msb)) + " request " +
                        std::to_string(answer[10] == major) + "." +
                        std::to_string(wireGet16(answer, 8, client.msb));
                answer = client.next();
            }
            if (answer.size() != 32 || answer[0] != 1)
                text += ", then no answer to GetInputFocus";
            got.push_back(text);
        }
        return got;
    };
    std::vector<std::string> direct = answers(real(), false);
    ASSERT_EQ(direct.size(), std::size(cases));
    EXPECT_EQ(direct[0], "type 0: error 2 value 0 request 1.2");
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        EXPECT_EQ(answers(proxy, msb), direct) << run->log();
    }
}

// A raw client of either byte order: the version and a fake motion, which
// puts Xvfb's pointer where it says.
TEST_P(XtestWays, AnMsbClientFakesInputAsAnLsbOne)
{
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        RawClient raw;
        RawSetup setup;
        ASSERT_TRUE(raw.connect(proxy) && rawSetup(raw.fd, msb, &setup)) << run->log();
        ASSERT_TRUE(raw.send(RawRequest(msb, X_QueryExtension)
                                 .u16(5)
                                 .u16(0)
                                 .raw((const uint8_t *)"XTEST", 5)
                                 .done()));
        std::vector<uint8_t> query = raw.receive(32, 20000);
        ASSERT_EQ(query.size(), 32u);
        ASSERT_EQ(query[8], 1) << "XTEST is offered";
        uint8_t major = query[9];
        ASSERT_TRUE(raw.send(RawRequest(msb, major, X_XTestGetVersion).u8(2).u8(1).u16(0).done()));
        std::vector<uint8_t> version = raw.receive(32, 20000);
        ASSERT_EQ(version.size(), 32u);
        EXPECT_EQ(version[0], 1);
        EXPECT_EQ(version[1], 2);
        EXPECT_EQ(wireGet16(version, 2, msb), 2u);
        EXPECT_EQ(wireGet16(version, 8, msb), 2u);
        int16_t x = msb ? 210 : 110, y = 77;
        ASSERT_TRUE(raw.send(RawRequest(msb, major, X_XTestFakeInput)
                                 .u8(6)
                                 .u8(0)
                                 .u16(0)
                                 .u32(0)
                                 .u32(0)
                                 .u32(0)
                                 .u32(0)
                                 .u16((uint16_t)x)
                                 .u16((uint16_t)y)
                                 .u32(0)
                                 .u32(0)
                                 .done()));
        std::pair<int, int> expected = {x, y};
        EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] { return pointerOf(onXvfb.get()) == expected; }))
            << pointerOf(onXvfb.get()).first << "," << pointerOf(onXvfb.get()).second;
    }
}

// ---- Delayed input ----

// A client of XTEST through the program, LSB first, on its raw connection.
struct Faker {
    RawClient raw;
    uint8_t major = 0;
    bool connect(const std::string &display)
    {
        RawSetup setup;
        if (!raw.connect(display) || !rawSetup(raw.fd, false, &setup))
            return false;
        if (!raw.send(RawRequest(false, X_QueryExtension)
                          .u16(5)
                          .u16(0)
                          .raw((const uint8_t *)"XTEST", 5)
                          .done()))
            return false;
        std::vector<uint8_t> query = raw.receive(32, 20000);
        major = query.size() == 32 && query[8] ? query[9] : 0;
        return major != 0;
    }
    // XTestFakeInput: type, detail, delay in ms; a motion goes to (x, y).
    bool fake(uint8_t type, uint8_t detail, uint32_t delay, int16_t x = 0, int16_t y = 0)
    {
        return raw.send(RawRequest(false, major, X_XTestFakeInput)
                            .u8(type)
                            .u8(detail)
                            .u16(0)
                            .u32(delay)
                            .u32(0)
                            .u32(0)
                            .u32(0)
                            .u16((uint16_t)x)
                            .u16((uint16_t)y)
                            .u32(0)
                            .u32(0)
                            .done());
    }
};

bool keyDown(Display *display, KeyCode code)
{
    char keys[32] = {};
    XQueryKeymap(display, keys);
    return keys[code / 8] & (1 << (code % 8));
}

int64_t msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A client answered by a new connection's round trip within the time.
bool servedWithin(const std::string &proxy, int ms)
{
    RawClient bystander;
    if (!bystander.connect(proxy))
        return false;
    auto start = std::chrono::steady_clock::now();
    RawSetup setup;
    bool served = rawSetup(bystander.fd, false, &setup) && bystander.pipelinedFocus(1, 1);
    return served && msSince(start) < ms;
}

// A fake key with a delay of a minute holds its own client, not the
// program: a new client is served at once while the key and the motion
// behind it wait, and the client may leave before the delay is over.
TEST_P(XtestWays, ADelayedKeyHoldsOnlyItsClient)
{
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    KeyCode a = XKeysymToKeycode(onXvfb.get(), XK_a);
    XTestFakeMotionEvent(onXvfb.get(), 0, 600, 600, 0);
    XSync(onXvfb.get(), False);
    Faker faker;
    ASSERT_TRUE(faker.connect(proxy)) << run->log();
    ASSERT_TRUE(faker.fake(KeyPress, a, 60000));
    ASSERT_TRUE(faker.fake(MotionNotify, 0, 0, 77, 88));
    EXPECT_TRUE(servedWithin(proxy, 10000)) << run->log();
    EXPECT_FALSE(keyDown(onXvfb.get(), a));
    EXPECT_NE(pointerOf(onXvfb.get()), std::make_pair(77, 88)) << "the motion waits its turn";
    faker.raw.close();
    EXPECT_TRUE(servedWithin(proxy, 10000)) << run->log();
}

// A short delay is waited out, and what the client sent behind the key
// comes after it: whenever the pointer is at the motion's target, the key
// is down already.
TEST_P(XtestWays, DelayedInputKeepsItsOrder)
{
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    KeyCode a = XKeysymToKeycode(onXvfb.get(), XK_a);
    XTestFakeMotionEvent(onXvfb.get(), 0, 600, 600, 0);
    XSync(onXvfb.get(), False);
    Faker faker;
    ASSERT_TRUE(faker.connect(proxy)) << run->log();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(faker.fake(KeyPress, a, 500));
    ASSERT_TRUE(faker.fake(MotionNotify, 0, 0, 77, 88));
    ASSERT_TRUE(faker.raw.send({X_GetInputFocus, 0, 1, 0}));
    std::pair<int, int> target = {77, 88};
    bool overtaken = false;
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] {
        bool moved = pointerOf(onXvfb.get()) == target;
        bool down = keyDown(onXvfb.get(), a);
        overtaken |= moved && !down;
        return moved && down;
    })) << run->log();
    EXPECT_FALSE(overtaken) << "the motion came before the delayed key";
    // The display may send events ahead of the reply (a MappingNotify).
    std::vector<uint8_t> reply;
    do
        reply = faker.raw.receive(32, 20000);
    while (reply.size() == 32 && reply[0] != 1);
    ASSERT_EQ(reply.size(), 32u);
    EXPECT_GE(msSince(start), 490) << "the reply came before the delay was over";
    ASSERT_TRUE(faker.fake(KeyRelease, a, 0));
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] { return !keyDown(onXvfb.get(), a); }));
}

// A client that leaves while its key waits: its input is dropped with it,
// and the program goes on serving, also after the delay would have ended.
TEST_P(XtestWays, AClientLeavingDuringADelayLeavesTheProgramRunning)
{
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    KeyCode a = XKeysymToKeycode(onXvfb.get(), XK_a);
    auto start = std::chrono::steady_clock::now();
    {
        Faker faker;
        ASSERT_TRUE(faker.connect(proxy)) << run->log();
        ASSERT_TRUE(faker.fake(KeyPress, a, 300));
    }
    EXPECT_TRUE(ProxyRun::waitUntil(20000, [&] {
        return servedWithin(proxy, 10000) && msSince(start) > 1500;
    })) << run->log();
    EXPECT_FALSE(keyDown(onXvfb.get(), a));
}

// ---- Device input with axes (the forwarded way) ----

using XtestDevices = ProgramFixture;

int lastError = 0;
int keepError(Display *, XErrorEvent *event)
{
    lastError = event->error_code;
    return 0;
}

// libXtst's device motion and buttons with two axes on the XTEST pointer,
// which send DeviceValuator events behind the fake input: the errors and
// where the pointer is, and its buttons, after each.
std::vector<std::string> deviceInput(const std::string &display)
{
    DisplayPtr client(XOpenDisplay(display.c_str()));
    if (!client)
        return {"no display"};
    XErrorHandler saved = XSetErrorHandler(keepError);
    int count = 0;
    XDeviceInfo *devices = XListInputDevices(client.get(), &count);
    XID id = 0;
    for (int i = 0; i < count; i++)
        if (std::string(devices[i].name) == "Virtual core XTEST pointer")
            id = devices[i].id;
    XFreeDeviceList(devices);
    XDevice *device = id ? XOpenDevice(client.get(), id) : nullptr;
    if (!device) {
        XSetErrorHandler(saved);
        return {"no XTEST pointer device"};
    }
    std::vector<std::string> seen;
    auto note = [&](const char *step) {
        XSync(client.get(), False);
        Window root = 0, child = 0;
        int x = -1, y = -1, windowX, windowY;
        unsigned int mask = 0;
        XQueryPointer(client.get(), DefaultRootWindow(client.get()), &root, &child, &x, &y,
                      &windowX, &windowY, &mask);
        seen.push_back(std::string(step) + ": error " + std::to_string(lastError) + " at " +
                       std::to_string(x) + "," + std::to_string(y) + " buttons " +
                       std::to_string(mask & 0x1F00));
        lastError = 0;
    };
    lastError = 0;
    int to[2] = {123, 45}, pressAt[2] = {200, 100};
    XTestFakeDeviceMotionEvent(client.get(), device, False, 0, to, 2, 0);
    note("motion");
    XTestFakeDeviceButtonEvent(client.get(), device, 1, True, pressAt, 2, 0);
    note("press");
    XTestFakeDeviceButtonEvent(client.get(), device, 1, False, pressAt, 2, 0);
    note("release");
    XCloseDevice(client.get(), device);
    XSetErrorHandler(saved);
    return seen;
}

TEST_F(XtestDevices, DeviceMotionAndButtonsWithAxesDoWhatTheyDoDirectly)
{
    std::vector<std::string> direct = deviceInput(real());
    ASSERT_EQ(direct, (std::vector<std::string>{"motion: error 0 at 123,45 buttons 0",
                                                "press: error 0 at 200,100 buttons 256",
                                                "release: error 0 at 200,100 buttons 0"}));
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    XTestFakeMotionEvent(onXvfb.get(), 0, 1, 1, 0);
    XSync(onXvfb.get(), False);
    EXPECT_EQ(deviceInput(proxy), direct) << run->log();
}

// Raw fake input of either byte order with what may follow it: a device's
// motion with its valuators moves the pointer as it does directly, and
// lengths that are no whole events are refused as Xvfb refuses them.
TEST_F(XtestDevices, ValuatorEventsAreTakenWholeInEitherByteOrder)
{
    struct Case {
        const char *name;
        bool device;        // a device motion of the XTEST pointer, else a core motion
        uint32_t valuators; // events behind it
        uint32_t extra;     // bytes beyond them
    } cases[] = {
        {"device motion and a valuator event", true, 1, 0},
        {"device motion and half an event", true, 1, 16},
        {"core motion and a valuator event", false, 1, 0},
    };
    DisplayPtr onXvfb(XOpenDisplay(real().c_str()));
    ASSERT_TRUE(onXvfb);
    auto answers = [&](const std::string &display, bool msb) {
        std::vector<std::string> got;
        OrderedRawClient client;
        if (!client.connect(display, msb))
            return got;
        uint8_t major = client.extension("XTEST").first;
        uint8_t deviceMotion = uint8_t(client.extension("XInputExtension").second + 5);
        int x = 300;
        for (const Case &c : cases) {
            XTestFakeMotionEvent(onXvfb.get(), 0, 1, 1, 0);
            XSync(onXvfb.get(), False);
            x += 10;
            // Device 4 is Xvfb's XTEST pointer; the first event says more
            // events follow, the valuator event sets its two axes.
            RawRequest fake(msb, major, X_XTestFakeInput);
            fake.u8(c.device ? deviceMotion : 6)
                .u8(0)
                .u16(0)
                .u32(0)
                .u32(0)
                .u32(0)
                .u32(0)
                .u16(0)
                .u16(0)
                .u32(0)
                .u16(0)
                .u8(0)
                .u8(c.device ? 0x80 | 4 : 0);
            for (uint32_t i = 0; i < c.valuators; i++)
                fake.u8(uint8_t(client.extension("XInputExtension").second + 0))
                    .u8(4)
                    .u16(0)
                    .u16(0)
                    .u8(2)
                    .u8(0)
                    .u32((uint32_t)x)
                    .u32(77)
                    .u32(0)
                    .u32(0)
                    .u32(0)
                    .u32(0);
            for (uint32_t i = 0; i < c.extra; i++)
                fake.u8(0);
            client.raw.send(fake.done());
            std::string text = c.name;
            std::vector<uint8_t> answer = client.ask(RawRequest(msb, X_GetInputFocus).done());
            if (answer.size() == 32 && answer[0] == 0) {
                text += ": error " + std::to_string(answer[1]);
                answer = client.next();
            }
            Window root, child;
            int rootX = -1, rootY = -1, windowX, windowY;
            unsigned int mask;
            XQueryPointer(onXvfb.get(), DefaultRootWindow(onXvfb.get()), &root, &child, &rootX,
                          &rootY, &windowX, &windowY, &mask);
            text += rootX == x && rootY == 77 ? ", moved" : ", not moved";
            got.push_back(text);
        }
        return got;
    };
    std::vector<std::string> direct = answers(real(), false);
    ASSERT_EQ(direct.size(), std::size(cases));
    EXPECT_EQ(direct[0], "device motion and a valuator event, moved");
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "MSB first" : "LSB first");
        EXPECT_EQ(answers(proxy, msb), direct) << run->log();
    }
}

// A display without XTEST and without a way to inject into it: the program
// offers no XTEST and serves its clients all the same.
TEST(XtestOffered, NotWhereNothingCanInject)
{
    XvfbOptions options;
    options.extraArgs = {"-extension", "XTEST"};
    Xvfb xvfb(options);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ProxyRun run(xvfb.display(), {"screen", "s0", "display", xvfb.display() + ".0"});
    ASSERT_TRUE(run.waitFor("dpi")) << run.log();
    std::string proxy = ":" + std::to_string(run.number());
    DisplayPtr client(XOpenDisplay(proxy.c_str()));
    ASSERT_TRUE(client) << run.log();
    int event, error, major, minor;
    EXPECT_FALSE(XTestQueryExtension(client.get(), &event, &error, &major, &minor));
    EXPECT_EQ(run.log().find("Init XTEST"), std::string::npos) << run.log();
    EXPECT_NE(DefaultRootWindow(client.get()), 0u);
}

} // namespace
