// The remote-control library's hotkeys, keyboard snapshots, power state,
// devices and X Input request builders on Xvfb.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xhelpers/divede.h"

#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <X11/extensions/Xext.h>

#include "runtime/logging.h"
#include "support/xrelay.h"
#include "support/xvfb.h"
#include "xhelpers/xtarget.h"

namespace {

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const char *argv[] = {"divede_test"};
        logInit(1, const_cast<char **>(argv), "test", "test");
        XSetErrorHandler(xtgtErrorHandler);
        XSetExtensionErrorHandler(xtgtExtensionErrorHandler);
        xvfb_ = std::make_unique<Xvfb>();
        ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    }
    DisplayPtr open(const Xvfb &server)
    {
        Display *display = XOpenDisplay(server.display().c_str());
        EXPECT_NE(display, nullptr);
        return DisplayPtr(display);
    }
    DisplayPtr open() { return open(*xvfb_); }
    // Each keycode's line cut to its first two keysyms (group 1): servers
    // with XKB fill the further columns from the core map each their own way.
    std::string firstGroup(const Xvfb &server)
    {
        std::string all = run(server, {"xmodmap", "-pke"}), out;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            size_t equals = line.find('=');
            int words = 0;
            size_t cut = line.size();
            for (size_t i = equals + 1; i < line.size(); i++)
                if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] != ' ' && ++words == 3) {
                    cut = i;
                    break;
                }
            out += line.substr(0, cut) + "\n";
            start = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }
    std::string run(const Xvfb &server, const std::vector<std::string> &argv)
    {
        ClientResult result = runXClient(server.display(), argv);
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        return result.output;
    }
    std::unique_ptr<Xvfb> xvfb_;
};

// ---- Hotkeys ----

TEST_F(LibraryTest, HotkeyTextsParse) {
    DisplayPtr display = open();
    Display *d = display.get();
    unsigned del = XKeysymToKeycode(d, XK_Delete);
    std::string name = xvfb_->display();
    struct Case {
        const char *text;
        uint32_t modifiers, keycode;
        std::string error;
    } cases[] = {
        {"Control Alt Delete", ControlMask | Mod1Mask, del, ""},
        {"Control-Alt-Delete", ControlMask | Mod1Mask, del, ""},
        {"Control+Alt+Delete", ControlMask | Mod1Mask, del, ""},
        {"control shift", ControlMask | ShiftMask, 0, ""},
        {"Shift_L F1", ShiftMask, XKeysymToKeycode(d, XK_F1), ""},
        {"none", 0, 1, ""},
        {"NONE", 0, 1, ""},
        {"", 0, 1, ""},
        {"Control Frobnicate", 0, 0,
         "Display " + name + " has no Frobnicate key for hotkey 'Control Frobnicate'"},
            {"Control Kanji", 0, 0,
         "Display " + name + " has no Kanji key for hotkey 'Control Kanji'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Hotkey hotkey{};
        const char *error = xrcParseHotkey(c.text, d, &hotkey);
        if (!c.error.empty()) {
            EXPECT_STREQ(error, c.error.c_str());
            continue;
        }
        ASSERT_EQ(error, nullptr) << error;
        EXPECT_EQ(hotkey.modifiers, c.modifiers);
        EXPECT_EQ(hotkey.keycode, c.keycode);
    }
}

TEST_F(LibraryTest, HotkeysMatchAndWriteBack) {
    DisplayPtr display = open();
    Display *d = display.get();
    unsigned f1 = XKeysymToKeycode(d, XK_F1), shiftL = XKeysymToKeycode(d, XK_Shift_L);
    Hotkey shiftF1{ShiftMask, f1, nullptr, nullptr};
    Hotkey control{ControlMask, f1, nullptr, nullptr};
    Hotkey controlShift{ControlMask | ShiftMask, 0, nullptr, nullptr};
    Hotkey none{0, 1, nullptr, nullptr};
    struct Case {
        const char *name;
        const Hotkey *hotkey;
        unsigned keycode;
        uint32_t state;
        int expected;
    } cases[] = {
        {"Shift with Caps Lock is Shift", &shiftF1, f1, ShiftMask | LockMask, 1},
        {"Shift with Num Lock is Shift", &shiftF1, f1, ShiftMask | Mod2Mask, 1},
        {"another key", &shiftF1, f1 + 1, ShiftMask, 0},
        {"Shift and Control are compared as they are", &control, f1, ShiftMask | ControlMask, 0},
        {"last modifier completes a modifier-only hotkey", &controlShift, shiftL, ControlMask, 1},
        {"modifier-only hotkey, other key", &controlShift, f1, ControlMask, 0},
        {"none never matches", &none, f1, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xrcHotkeyMatches(c.hotkey, d, c.keycode, c.state), c.expected) << c.name;

    char text[128];
    Hotkey controlAltA{ControlMask | Mod1Mask, XKeysymToKeycode(d, XK_a), nullptr, nullptr};
    ASSERT_EQ(xrcHotkeyText(d, &controlAltA, text), 1);
    EXPECT_STREQ(text, "Control Mod1 A");
    ASSERT_EQ(xrcHotkeyText(d, &none, text), 1);
    EXPECT_STREQ(text, "none");
    ASSERT_EQ(xrcHotkeyText(d, &controlShift, text), 1);
    EXPECT_STREQ(text, "Control Shift");
}

void countCall(Display *, void *data)
{
    ++*static_cast<int *>(data);
}

TEST_F(LibraryTest, GrabbedHotkeyArrivesUnderCapsLockAndIsTakenForOthers) {
    DisplayPtr grabber = open(), injector = open(), other = open();
    Display *g = grabber.get();
    int calls = 0;
    ASSERT_EQ(xrcAddHotkey(g, -2, "Control F12", countCall, &calls), nullptr);
    XSync(g, False);
    std::string occupied = "Hotkey 'Control F12' is already occupied on " + xvfb_->display();
    EXPECT_STREQ(xrcAddHotkey(other.get(), -2, "Control F12", countCall, &calls),
                 occupied.c_str());
    // Every lock combination is held: Num Lock alone (Mod2) as well.
    Hotkey numLocked{ControlMask | Mod2Mask, XKeysymToKeycode(g, XK_F12), nullptr, nullptr};
    EXPECT_EQ(xrcGrabHotkey(other.get(), -2, &numLocked), 0);

    Display *i = injector.get();
    xrcSetOption(i, xrcOptDelayScale, 10);
    unsigned caps = XKeysymToKeycode(i, XK_Caps_Lock);
    ASSERT_EQ(xrcPressKey(i, xrcCoreKeyboard, caps), nullptr);
    ASSERT_EQ(xrcReleaseKey(i, xrcCoreKeyboard, caps), nullptr);
    // Pressed by hand: typing the hotkey would set the modifiers to its own
    // and so switch Caps Lock off.
    unsigned control = XKeysymToKeycode(i, XK_Control_L), f12 = XKeysymToKeycode(i, XK_F12);
    for (unsigned key : {control, f12})
        ASSERT_EQ(xrcPressKey(i, xrcCoreKeyboard, key), nullptr);
    for (unsigned key : {f12, control})
        ASSERT_EQ(xrcReleaseKey(i, xrcCoreKeyboard, key), nullptr);
    XSync(i, False);
    XEvent event;
    bool seen = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        XSync(g, False);
        while (XPending(g)) {
            XNextEvent(g, &event);
            if (event.type == KeyPress) {
                seen = true;
                EXPECT_TRUE(event.xkey.state & LockMask);
                EXPECT_EQ(xrcDispatchHotkey(g, nullptr, event.xkey.keycode, event.xkey.state), 1);
            }
        }
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(calls, 1);
    xrcRemoveHotkeys(g, countCall);
    XSync(g, False);
    EXPECT_EQ(xrcAddHotkey(other.get(), -2, "Control F12", countCall, &calls), nullptr);
}

// ---- Keyboards and power ----

TEST_F(LibraryTest, KeyboardAndSaverCopyBetweenDisplays) {
    Xvfb second;
    ASSERT_TRUE(second.ok()) << second.error();
    run(*xvfb_, {"xmodmap", "-e", "keycode 200 = Adiaeresis", "-e", "add mod3 = Adiaeresis", "-e",
                 "keycode 38 = b B"});
    ASSERT_NE(firstGroup(*xvfb_), firstGroup(second));
    DisplayPtr source = open(), target = open(second);
    ASSERT_EQ(xrcCopyKeyboard(source.get(), target.get()), nullptr);
    XSync(target.get(), False);
    EXPECT_TRUE(firstGroup(*xvfb_) == firstGroup(second));
    EXPECT_TRUE(run(*xvfb_, {"xmodmap", "-pm"}) == run(second, {"xmodmap", "-pm"}));

    XSetScreenSaver(source.get(), 600, 60, PreferBlanking, AllowExposures);
    XSync(source.get(), False);
    testing::internal::CaptureStderr();
    PowerState state{};
    xtgtGetPowerState(source.get(), &state);
    xtgtCopyPowerState(source.get(), target.get());
    XSync(target.get(), False);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.saverTimeout, 600);
    EXPECT_EQ(state.saverInterval, 60);
    EXPECT_EQ(state.dpmsPresent, 0);
    EXPECT_EQ(state.fbpmPresent, 0);
    std::string query = run(second, {"xset", "q"});
    EXPECT_NE(query.find("timeout:  600    cycle:  60"), std::string::npos) << query;
}

// Only a mapping change the server made refreshes Xlib's maps: one a
// client sent, or of a request no server makes, counts nothing.
TEST_F(LibraryTest, MappingNotifyCountsOnlyTheServersOwnChanges) {
    DisplayPtr display = open();
    struct Case {
        const char *name;
        bool sent;
        int request;
        uint32_t counted;
    } cases[] = {
        {"keyboard", false, MappingKeyboard, 1},
        {"modifier", false, MappingModifier, 1},
        {"pointer", false, MappingPointer, 1},
        {"keyboard sent by a client", true, MappingKeyboard, 0},
        {"modifier sent by a client", true, MappingModifier, 0},
        {"an unknown request", false, 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XEvent event{};
        event.xmapping.type = MappingNotify;
        event.xmapping.display = display.get();
        event.xmapping.send_event = c.sent;
        event.xmapping.request = c.request;
        event.xmapping.first_keycode = 38;
        event.xmapping.count = 1;
        uint32_t before = xrcStats.mappingRefreshes;
        xrcMappingNotify(&event);
        EXPECT_EQ(xrcStats.mappingRefreshes - before, c.counted);
    }
}

TEST_F(LibraryTest, ScreenOfRootKnowsOnlyRoots) {
    DisplayPtr display = open();
    Display *d = display.get();
    EXPECT_EQ(xtgtScreenOfRoot(d, DefaultRootWindow(d)), 0);
    Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    EXPECT_EQ(xtgtScreenOfRoot(d, window), -1);
}

// ---- Request builders ----

std::vector<uint8_t> lastRequest(Display *display)
{
    auto *begin = reinterpret_cast<uint8_t *>(display->last_req);
    return std::vector<uint8_t>(begin, reinterpret_cast<uint8_t *>(display->bufptr));
}

TEST_F(LibraryTest, BuildersLayTheirRequestsOutByteForByte) {
    DisplayPtr display = open();
    Display *d = display.get();
    XSync(d, False);
    const int op = 131;
    XrcHierarchyChange add{1, {reinterpret_cast<uintptr_t>("ab"), 1, 1, 0}};
    ASSERT_EQ(xrcXIChangeHierarchy(d, op, &add, 1), 0);
    std::vector<uint8_t> expected = {op, 43, 5, 0, 1, 0, 0, 0, 1, 0, 3, 0, 2, 0, 1, 1,
                                     'a', 'b', 0, 0};
    EXPECT_EQ(lastRequest(d), expected);

    ASSERT_EQ(xrcXIWarpPointer(d, op, 9, None, 0x200001, 0, 0, 0, 0, 16384.0, 16384.0), 0);
    expected = {op, 41, 9, 0, 0, 0, 0, 0, 1, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 9, 0, 0, 0};
    EXPECT_EQ(lastRequest(d), expected);

    uint8_t value = 0;
    xrcChangeDeviceProperty(d, op, 7, 0x70, XA_INTEGER, 8, PropModeReplace, &value, 1);
    expected = {op, 37, 6, 0, 0x70, 0, 0, 0, XA_INTEGER, 0, 0, 0, 7, 8, 0, 0, 1, 0, 0, 0,
                0, 0, 0, 0};
    EXPECT_EQ(lastRequest(d), expected);

    XrcHierarchyChange remove{2, {9, 1, 2, 3}};
    ASSERT_EQ(xrcXIChangeHierarchy(d, op, &remove, 1), 0);
    expected = {op, 43, 5, 0, 1, 0, 0, 0, 2, 0, 3, 0, 9, 0, 1, 0, 2, 0, 3, 0};
    EXPECT_EQ(lastRequest(d), expected);

    // An unknown change type sends nothing.
    char *before = d->bufptr;
    XrcHierarchyChange bad[2] = {add, {5, {0, 0, 0, 0}}};
    EXPECT_EQ(xrcXIChangeHierarchy(d, op, bad, 2), 2);
    EXPECT_EQ(d->bufptr, before);

    // None of these goes to the server.
    unsigned long sequence = NextRequest(d);
    EXPECT_EQ(ctlDiscard(d), 1);
    EXPECT_EQ(NextRequest(d), sequence - 4);
    EXPECT_EQ(ctlDiscard(d), 0);
    XSync(d, False);
}

// ---- Devices ----

int deviceId(Display *display, const char *name)
{
    uint32_t id = 0;
    EXPECT_EQ(xrcDeviceByName(display, name, &id), nullptr);
    return int(id);
}

std::string enabledProperty(LibraryTest *, const Xvfb &server, const char *device)
{
    ClientResult result = runXClient(server.display(), {"xinput", "list-props", device});
    size_t at = result.output.find("Device Enabled");
    return at == std::string::npos ? "?" : result.output.substr(result.output.find(':', at) + 2, 1);
}

TEST_F(LibraryTest, DiscoveryTakesTheXtestDevicesAsNullDevices) {
    DisplayPtr display = open();
    Display *d = display.get();
    ASSERT_EQ(xrcInit(d, xrcKeyboards | xrcMice), nullptr);
    XrcState *state = xrcFindState(d);
    EXPECT_EQ(state->xinputVersion >= 128, true);
    EXPECT_EQ(int(state->physicalMouse), deviceId(d, "Virtual core pointer"));
    EXPECT_EQ(int(state->nullMouse), deviceId(d, "Virtual core XTEST pointer"));
    EXPECT_EQ(int(state->physicalKeyboard), deviceId(d, "Virtual core keyboard"));
    EXPECT_EQ(int(state->nullKeyboard), deviceId(d, "Virtual core XTEST keyboard"));

    // A recorded switch is taken without looking at the devices.
    DisplayPtr recorded = open();
    const char text[] = "physical=2 null=7";
    XChangeProperty(recorded.get(), DefaultRootWindow(recorded.get()),
                    XInternAtom(recorded.get(), "_QVT_MOUSE_OFF", False), XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(text), sizeof text);
    ASSERT_EQ(xrcInit(recorded.get(), xrcMice), nullptr);
    state = xrcFindState(recorded.get());
    EXPECT_EQ(state->physicalMouse, 2u);
    EXPECT_EQ(state->nullMouse, 7u);
}

TEST_F(LibraryTest, DisablingInputSwitchesTheUsersDevicesOnly) {
    DisplayPtr display = open();
    Display *d = display.get();
    ASSERT_EQ(xrcDisableInput(d), nullptr);
    XSync(d, False);
    EXPECT_EQ(enabledProperty(this, *xvfb_, "Xvfb mouse"), "0");
    EXPECT_EQ(enabledProperty(this, *xvfb_, "Xvfb keyboard"), "0");
    EXPECT_EQ(enabledProperty(this, *xvfb_, "Virtual core XTEST pointer"), "1");
    ASSERT_EQ(xrcEnableInput(d), nullptr);
    XSync(d, False);
    EXPECT_EQ(enabledProperty(this, *xvfb_, "Xvfb mouse"), "1");
    EXPECT_EQ(enabledProperty(this, *xvfb_, "Xvfb keyboard"), "1");
}

TEST_F(LibraryTest, SelectingTwiceKeepsOneCopyAndTwoOpens) {
    DisplayPtr display = open();
    Display *d = display.get();
    int keyboard = deviceId(d, "Xvfb keyboard");
    ASSERT_EQ(xrcSelectDeviceEvents(d, uint32_t(keyboard), 0x7fe), nullptr);
    XrcState *state = xrcFindState(d);
    size_t once = size_t(state->eventClassEnd - state->eventClasses);
    ASSERT_GE(once, 3u);  // ChangeDeviceNotify, key press and release at least
    ASSERT_EQ(xrcSelectDeviceEvents(d, uint32_t(keyboard), 0x7fe), nullptr);
    EXPECT_EQ(size_t(state->eventClassEnd - state->eventClasses), once);
    EXPECT_EQ(state->devices[keyboard].openCount, 2);
    // The core devices are not selected.
    EXPECT_EQ(xrcSelectDeviceEvents(d, xrcCoreKeyboard, 0x7fe), nullptr);
    EXPECT_EQ(size_t(state->eventClassEnd - state->eventClasses), once);
    ASSERT_EQ(xrcUnselectDeviceEvents(d, uint32_t(keyboard), 0), nullptr);
    ASSERT_EQ(xrcUnselectDeviceEvents(d, uint32_t(keyboard), 0), nullptr);
    EXPECT_EQ(state->eventClassEnd, state->eventClasses);
    EXPECT_EQ(state->devices[keyboard].openCount, 0);
    EXPECT_EQ(state->devices[keyboard].device, nullptr);
}

TEST_F(LibraryTest, ProbeCountsDeviceEventsThatArriveMeanwhile) {
    DisplayPtr display = open();
    Display *d = display.get();
    int keyboard = deviceId(d, "Virtual core XTEST keyboard");
    std::string name = xvfb_->display();
    std::thread injector([name] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Display *other = XOpenDisplay(name.c_str());
        XTestFakeKeyEvent(other, 38, True, 0);
        XTestFakeKeyEvent(other, 38, False, 0);
        XSync(other, False);
        XCloseDisplay(other);
    });
    int count = xrcProbeDeviceEvents(d, uint32_t(keyboard), 800);
    injector.join();
    EXPECT_GE(count, 2);
    XrcState *state = xrcFindState(d);
    EXPECT_EQ(state->devices[keyboard].openCount, 0);
}

// ---- Through the relay: DPMS, FBPM, a hidden X Input ----

TEST_F(LibraryTest, PowerStateIsReadAndCopiedBetweenRelays) {
    RelayOptions both;
    both.dpms = both.fbpm = true;
    XRelay source(xvfb_->display(), both), target(xvfb_->display(), both);
    ASSERT_TRUE(source.ok() && target.ok()) << source.error() << target.error();
    RelayPower power;
    power.dpmsEnabled = 1;
    power.dpmsLevel = 3;
    power.dpmsStandby = 100;
    power.dpmsSuspend = 200;
    power.dpmsOff = 300;
    power.fbpmEnabled = 1;
    power.fbpmLevel = 2;
    source.setPower(power);
    Display *from = XOpenDisplay(source.display().c_str());
    Display *to = XOpenDisplay(target.display().c_str());
    ASSERT_TRUE(from && to);

    PowerState state{};
    xtgtGetPowerState(from, &state);
    EXPECT_EQ(state.dpmsPresent, 1);
    EXPECT_EQ(state.dpmsEnabled, 1);
    EXPECT_EQ(state.dpmsLevel, 3);
    EXPECT_EQ(state.dpmsStandby, 100);
    EXPECT_EQ(state.dpmsSuspend, 200);
    EXPECT_EQ(state.dpmsOff, 300);
    EXPECT_EQ(state.fbpmPresent, 1);
    EXPECT_EQ(state.fbpmEnabled, 1);
    EXPECT_EQ(state.fbpmLevel, 2);

    for (uint8_t enabled : {1, 0}) {
        SCOPED_TRACE(int(enabled));
        power.dpmsEnabled = power.fbpmEnabled = enabled;
        source.setPower(power);
        xtgtCopyPowerState(from, to);
        XSync(to, False);
        RelayPower copied = target.power();
        EXPECT_EQ(copied.dpmsEnabled, enabled);
        EXPECT_EQ(copied.fbpmEnabled, enabled);
        if (enabled) {
            EXPECT_EQ(copied.dpmsLevel, 3);
            EXPECT_EQ(copied.dpmsStandby, 100);
            EXPECT_EQ(copied.dpmsSuspend, 200);
            EXPECT_EQ(copied.dpmsOff, 300);
            EXPECT_EQ(copied.fbpmLevel, 2);
        }
    }
    XCloseDisplay(from);
    XCloseDisplay(to);
}

TEST_F(LibraryTest, MissingFbpmPrintsNothingAndHiddenXInputIsMissing) {
    RelayOptions options;
    options.dpms = true;
    options.hidden = {"XInputExtension"};
    XRelay relay(xvfb_->display(), options);
    ASSERT_TRUE(relay.ok()) << relay.error();
    Display *d = XOpenDisplay(relay.display().c_str());
    ASSERT_NE(d, nullptr);
    testing::internal::CaptureStderr();
    PowerState state{};
    xtgtGetPowerState(d, &state);
    xtgtForcePowerOn(d, nullptr);
    XSync(d, False);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.dpmsPresent, 1);
    EXPECT_EQ(state.fbpmPresent, 0);

    std::string missing = "No XInputExtension on display " + relay.display();
    EXPECT_STREQ(xrcInit(d, xrcMice), missing.c_str());
    EXPECT_STREQ(xrcDisableInput(d), missing.c_str());
    EXPECT_EQ(xrcXInputVersion(d), 0u);
    XCloseDisplay(d);
}

}  // namespace
