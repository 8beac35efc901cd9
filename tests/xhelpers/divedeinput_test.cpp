// Injection of the remote-control library into Xvfb, watched by a client on
// another connection: typed text, modifiers and locks, keypad pairs,
// clicks, stepped motion, the back-end choice and its failures.
#include <gtest/gtest.h>

#include "xhelpers/divede.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <memory>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "support/xrelay.h"
#include "support/xvfb.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

namespace {

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A full-screen window with the keyboard focus on a connection of its own,
// recording what reaches it.
class Observer {
public:
    explicit Observer(const std::string &name) : display_(XOpenDisplay(name.c_str()))
    {
        if (!display_)
            return;
        Display *d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, 0),
                                      DisplayHeight(d, 0), 0, 0, 0);
        XSelectInput(d, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                     ButtonReleaseMask | PointerMotionMask | StructureNotifyMask);
        XMapWindow(d, window_);
        XEvent event;
        do
            XNextEvent(d, &event);
        while (event.type != MapNotify);
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    bool ok() const { return display_ != nullptr; }
    Display *display() const { return display_.get(); }

    // Everything that arrived once the injecting connection's requests are
    // served.
    std::vector<XEvent> take(Display *injector)
    {
        XSync(injector, False);
        XSync(display_.get(), False);
        std::vector<XEvent> events;
        while (XPending(display_.get())) {
            XEvent event;
            XNextEvent(display_.get(), &event);
            if (event.type == KeyPress || event.type == KeyRelease ||
                event.type == ButtonPress || event.type == ButtonRelease ||
                event.type == MotionNotify)
                events.push_back(event);
        }
        return events;
    }

private:
    DisplayPtr display_;
    Window window_ = None;
};

void appendUtf8(std::string &text, uint32_t c)
{
    if (c < 0x80) {
        text += char(c);
    } else if (c < 0x800) {
        text += char(0xc0 | (c >> 6));
        text += char(0x80 | (c & 0x3f));
    } else {
        text += char(0xe0 | (c >> 12));
        text += char(0x80 | ((c >> 6) & 0x3f));
        text += char(0x80 | (c & 0x3f));
    }
}

// The text that the key presses spell through XLookupString.
std::string spelled(const std::vector<XEvent> &events)
{
    std::string text;
    for (XEvent event : events) {
        if (event.type != KeyPress)
            continue;
        char bytes[32];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, bytes, sizeof bytes, &keysym, nullptr);
        if (keysym >= 0x20 && keysym < 0x100)
            appendUtf8(text, uint32_t(keysym));
        else if (keysym == XK_EuroSign)
            appendUtf8(text, 0x20ac);
        else if (keysym >= 0x1000000)
            appendUtf8(text, uint32_t(keysym - 0x1000000));
    }
    return text;
}

int countKeysym(Display *display, const std::vector<XEvent> &events, int type, KeySym keysym)
{
    int n = 0;
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    for (const XEvent &event : events)
        if (event.type == type && event.xkey.keycode == keycode)
            n++;
    return n;
}

class InjectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const char *argv[] = {"divede_test"};
        logInit(1, const_cast<char **>(argv), "test", "test");
        XSetErrorHandler(xtgtErrorHandler);
        xvfb_ = std::make_unique<Xvfb>(options());
        ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
    }
    virtual XvfbOptions options() { return XvfbOptions(); }

    DisplayPtr open()
    {
        Display *display = XOpenDisplay(xvfb_->display().c_str());
        EXPECT_NE(display, nullptr);
        return DisplayPtr(display);
    }

    std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(InjectionTest, Utf8TextComesOutWithShiftAroundCapitals) {
    ClientResult mapped = runXClient(xvfb_->display(),
                                     {"xmodmap", "-e", "keycode any = Adiaeresis", "-e",
                                      "keycode any = Oslash", "-e", "keycode any = EuroSign"});
    ASSERT_EQ(mapped.exitStatus, 0) << mapped.errors;
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    ASSERT_EQ(xrcInit(d, xrcInjection), nullptr);
    xrcSetOption(d, xrcOptDelayScale, 10);

    const char *text = "Hello, World! \xc3\x84\xc3\x98\xe2\x82\xac";
    ASSERT_EQ(xrcTypeUtf8(d, xrcCoreKeyboard, text), nullptr);
    std::vector<XEvent> events = observer.take(d);
    EXPECT_EQ(spelled(events), text);

    // Capitals are pressed under Shift, lower case without; Shift goes up
    // again after each capital.
    for (const XEvent &event : events) {
        if (event.type != KeyPress)
            continue;
        XKeyEvent key = event.xkey;
        char bytes[8];
        KeySym keysym;
        XLookupString(&key, bytes, sizeof bytes, &keysym, nullptr);
        if (keysym >= 'A' && keysym <= 'Z') {
            EXPECT_TRUE(key.state & ShiftMask) << char(keysym);
        }
        if (keysym >= 'a' && keysym <= 'z') {
            EXPECT_FALSE(key.state & ShiftMask) << char(keysym);
        }
    }
    int shiftPresses = countKeysym(observer.display(), events, KeyPress, XK_Shift_L);
    EXPECT_GE(shiftPresses, 3);  // H, W, and the capital umlauts
    EXPECT_EQ(countKeysym(observer.display(), events, KeyRelease, XK_Shift_L), shiftPresses);
    EXPECT_EQ(xrcGetModifierState(d, xrcCoreKeyboard) & ShiftMask, 0u);
}

TEST_F(InjectionTest, CapsLockIsToggledOffOnceForAStateWithoutLock) {
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    xrcSetOption(d, xrcOptDelayScale, 10);
    unsigned caps = XKeysymToKeycode(d, XK_Caps_Lock);
    ASSERT_NE(caps, 0u);
    ASSERT_EQ(xrcPressKey(d, xrcCoreKeyboard, caps), nullptr);
    ASSERT_EQ(xrcReleaseKey(d, xrcCoreKeyboard, caps), nullptr);
    ASSERT_TRUE(xrcGetModifierState(d, xrcCoreKeyboard) & LockMask);
    observer.take(d);

    ASSERT_EQ(xrcTypeKeysym(d, xrcCoreKeyboard, XK_a), nullptr);
    std::vector<XEvent> events = observer.take(d);
    EXPECT_EQ(countKeysym(observer.display(), events, KeyPress, XK_Caps_Lock), 1);
    EXPECT_EQ(countKeysym(observer.display(), events, KeyRelease, XK_Caps_Lock), 1);
    EXPECT_EQ(spelled(events), "a");
    EXPECT_EQ(xrcGetModifierState(d, xrcCoreKeyboard) & LockMask, 0u);
}

TEST_F(InjectionTest, KeypadKeysymTypesItsPairWhereOnlyThatExists) {
    {
        // No keypad home key at all: its keycode gets other keysyms.
        DisplayPtr setup = open();
        Display *s = setup.get();
        KeyCode keypad = XKeysymToKeycode(s, XK_KP_Home);
        ASSERT_NE(keypad, 0);
        int per = 0;
        KeySym *row = XGetKeyboardMapping(s, keypad, 1, &per);
        for (int i = 0; i < per; i++)
            if (row[i] == XK_KP_Home)
                row[i] = XK_KP_7;
        XChangeKeyboardMapping(s, keypad, per, row, 1);
        XFree(row);
        XSync(s, False);
    }
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    ASSERT_EQ(XKeysymToKeycode(d, XK_KP_Home), 0);
    xrcSetOption(d, xrcOptDelayScale, 10);

    ASSERT_EQ(xrcTypeKeysym(d, xrcCoreKeyboard, XK_KP_Home), nullptr);
    std::vector<XEvent> events = observer.take(d);
    EXPECT_EQ(countKeysym(observer.display(), events, KeyPress, XK_Home), 1);
    EXPECT_EQ(countKeysym(observer.display(), events, KeyRelease, XK_Home), 1);
}

TEST_F(InjectionTest, ClickHoldAndDoubleClickGapShowInEventTimes) {
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    xrcSetOption(d, xrcOptClickHold, 150);
    xrcSetOption(d, xrcOptDoubleGap, 250);
    ASSERT_EQ(xrcDoubleClick(d, xrcCorePointer, 1), nullptr);
    std::vector<XEvent> events = observer.take(d);
    std::vector<XButtonEvent> buttons;
    for (const XEvent &event : events)
        if (event.type == ButtonPress || event.type == ButtonRelease)
            buttons.push_back(event.xbutton);
    ASSERT_EQ(buttons.size(), 4u);
    const int types[] = {ButtonPress, ButtonRelease, ButtonPress, ButtonRelease};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(buttons[i].type, types[i]);
        EXPECT_EQ(buttons[i].button, 1u);
    }
    // The holds and the gap start once the display has stamped what came
    // before, so a display that reads late shortens none of them; server
    // times are whole milliseconds of a clock that may tick coarsely.
    EXPECT_GE(buttons[1].time - buttons[0].time, 148u);
    EXPECT_GE(buttons[2].time - buttons[1].time, 248u);
    EXPECT_GE(buttons[3].time - buttons[2].time, 148u);
    EXPECT_LT(buttons[2].time - buttons[1].time, 1000u);
}

TEST_F(InjectionTest, SteppedMotionVisitsEveryPixel) {
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 0, 0);
    observer.take(d);
    xrcSetOption(d, xrcOptStepDelay, 5);
    ASSERT_EQ(xrcMovePointer(d, xrcCorePointer, 0, 3, 1, 1), nullptr);
    std::vector<std::pair<int, int>> positions;
    for (const XEvent &event : observer.take(d))
        if (event.type == MotionNotify)
            positions.emplace_back(event.xmotion.x_root, event.xmotion.y_root);
    std::vector<std::pair<int, int>> expected = {{1, 1}, {2, 1}, {3, 1}};
    EXPECT_EQ(positions, expected);
}

// The XTEST slave devices are not the user's: with "Xvfb mouse" and "Xvfb
// keyboard" switched off, injected input still arrives, a touch on the
// XTEST pointer included, at the position of its axes.
TEST_F(InjectionTest, XtestInputArrivesWhileTheUsersDevicesAreOff) {
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    ASSERT_EQ(xrcDisableInput(d), nullptr);
    uint32_t pointer = 0;
    ASSERT_EQ(xrcDeviceByName(d, "Virtual core XTEST pointer", &pointer), nullptr);
    xrcSetOption(d, xrcOptTouchHold, 120);
    ASSERT_EQ(xrcTouch(d, pointer, 300, 200), nullptr);
    ASSERT_EQ(xrcTypeKeysym(d, xrcCoreKeyboard, XK_a), nullptr);
    std::vector<XEvent> events = observer.take(d);
    std::vector<XButtonEvent> buttons;
    for (const XEvent &event : events)
        if (event.type == ButtonPress || event.type == ButtonRelease)
            buttons.push_back(event.xbutton);
    ASSERT_EQ(buttons.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(buttons[i].type, i == 0 ? ButtonPress : ButtonRelease);
        EXPECT_EQ(buttons[i].button, 1u);
        EXPECT_EQ(buttons[i].x_root, 300);
        EXPECT_EQ(buttons[i].y_root, 200);
    }
    EXPECT_GE(buttons[1].time - buttons[0].time, 118u);
    EXPECT_EQ(countKeysym(d, events, KeyPress, XK_a), 1);
    EXPECT_EQ(countKeysym(d, events, KeyRelease, XK_a), 1);
    EXPECT_EQ(xrcFindState(d)->devices[pointer].openCount, 0);
    EXPECT_EQ(xrcEnableInput(d), nullptr);
}

// CONTROL (served by the relay as Xvfb's XTEST) is taken before XTEST and
// carries motion, clicks, keys and a touch with its axes.
TEST_F(InjectionTest, ControlThroughTheRelayInjectsLikeXtest) {
    RelayOptions options;
    options.control = true;
    XRelay relay(xvfb_->display(), options);
    ASSERT_TRUE(relay.ok()) << relay.error();
    DisplayPtr display(XOpenDisplay(relay.display().c_str()));
    ASSERT_NE(display, nullptr);
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    ASSERT_EQ(xrcInit(d, xrcInjection), nullptr);
    EXPECT_EQ(xrcFindState(d)->backend, xrcBackendControl);
    ASSERT_EQ(xrcMovePointer(d, xrcCorePointer, 0, 40, 30, 1), nullptr);
    xrcSetOption(d, xrcOptClickHold, 10);
    ASSERT_EQ(xrcClick(d, xrcCorePointer, 3), nullptr);
    ASSERT_EQ(xrcTypeKeysym(d, xrcCoreKeyboard, XK_B), nullptr);
    uint32_t pointer = 0;
    ASSERT_EQ(xrcDeviceByName(d, "Virtual core XTEST pointer", &pointer), nullptr);
    xrcSetOption(d, xrcOptTouchHold, 20);
    ASSERT_EQ(xrcTouch(d, pointer, 300, 200), nullptr);
    std::vector<XEvent> events = observer.take(d);
    std::vector<std::vector<int>> buttons;
    bool movedThere = false;
    for (const XEvent &event : events) {
        if (event.type == MotionNotify)
            movedThere = movedThere || (event.xmotion.x_root == 40 && event.xmotion.y_root == 30);
        if (event.type == ButtonPress || event.type == ButtonRelease)
            buttons.push_back({event.type, int(event.xbutton.button), event.xbutton.x_root,
                               event.xbutton.y_root});
    }
    EXPECT_TRUE(movedThere);
    std::vector<std::vector<int>> expected = {{ButtonPress, 3, 40, 30},
                                              {ButtonRelease, 3, 40, 30},
                                              {ButtonPress, 1, 300, 200},
                                              {ButtonRelease, 1, 300, 200}};
    EXPECT_EQ(buttons, expected);
    EXPECT_EQ(countKeysym(d, events, KeyPress, XK_b), 1);
    EXPECT_EQ(countKeysym(d, events, KeyPress, XK_Shift_L), 1);
}

TEST_F(InjectionTest, BadButtonsAndUnknownKeysymsFailBeforeSending) {
    DisplayPtr display = open();
    Observer observer(xvfb_->display());
    ASSERT_TRUE(observer.ok());
    Display *d = display.get();
    std::string where = " on display " + xvfb_->display();
    uint32_t buttons = xrcGetOption(d, xrcOptMaxButton);
    ASSERT_GT(buttons, 0u);
    const char *error = xrcPressButton(d, xrcCorePointer, 0);
    EXPECT_STREQ(error, ("No mouse button #0" + where).c_str());
    error = xrcClick(d, xrcCorePointer, buttons + 1);
    EXPECT_STREQ(error, ("No mouse button #" + std::to_string(buttons + 1) + where).c_str());
    error = xrcTypeKeysym(d, xrcCoreKeyboard, 0x1002603);
    EXPECT_STREQ(error, ("No keysym 'U2603' in keyboard mapping" + where).c_str());
    EXPECT_TRUE(observer.take(d).empty());
}

TEST_F(InjectionTest, GrabImmunityAsksTheServerToKeepServing) {
    DisplayPtr plain = open();
    ASSERT_EQ(xrcInit(plain.get(), xrcInjection), nullptr);
    EXPECT_EQ(xmiscTestGrabImmunity(plain.get()), 0);

    DisplayPtr immune = open();
    ASSERT_EQ(xrcInit(immune.get(), xrcGrabImmune), nullptr);
    XrcState *state = xrcFindState(immune.get());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->backend, xrcBackendXtest);
    EXPECT_TRUE(state->flags & xrcGrabImmune);
    EXPECT_EQ(xmiscTestGrabImmunity(immune.get()), 1);
    // Asked again, nothing more is needed.
    EXPECT_EQ(xrcInit(immune.get(), xrcGrabImmune | xrcInjection), nullptr);
}

class NoXtestTest : public InjectionTest {
    XvfbOptions options() override
    {
        XvfbOptions o;
        o.extraArgs = {"-extension", "XTEST"};
        return o;
    }
};

TEST_F(NoXtestTest, InjectionNeedsABackEnd) {
    DisplayPtr display = open();
    std::string expected =
        "Unsupported extension XTEST (version 2.2 or higher), XTestExtension1 or XTRAP"
        " on display " + xvfb_->display();
    EXPECT_STREQ(xrcInit(display.get(), xrcInjection), expected.c_str());
    EXPECT_STREQ(xrcPressKey(display.get(), xrcCoreKeyboard, 38), expected.c_str());
    // The state stays, without the flag.
    XrcState *state = xrcFindState(display.get());
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->flags & xrcInjection);
}

}  // namespace
