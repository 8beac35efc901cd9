// What the remote-control library shows on Xvfb: cursors read back through
// XFIXES, pointer marks (a master pointer, an overlay window), highlights
// that leave the screen as they found it, and the small helpers.
#include <gtest/gtest.h>

#include "xhelpers/divede.h"

#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "support/xvfb.h"
#include "xhelpers/xtarget.h"

namespace {

struct DisplayCloser {
    void operator()(Display *display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const char *argv[] = {"divede_test"};
        logInit(1, const_cast<char **>(argv), "test", "test");
        XSetErrorHandler(xtgtErrorHandler);
        xvfb_ = std::make_unique<Xvfb>();
        ASSERT_TRUE(xvfb_->ok()) << xvfb_->error();
        display_.reset(XOpenDisplay(xvfb_->display().c_str()));
        ASSERT_NE(display_, nullptr);
    }
    Display *d() const { return display_.get(); }
    std::string run(const std::vector<std::string> &argv)
    {
        XSync(d(), False);
        ClientResult result = runXClient(xvfb_->display(), argv);
        EXPECT_EQ(result.exitStatus, 0) << result.errors;
        return result.output;
    }

    std::unique_ptr<Xvfb> xvfb_;
    DisplayPtr display_;
};

struct Shown {
    int width = -1, height = -1, hotX = -1, hotY = -1;
    std::vector<unsigned long> pixels;
};

Shown shownCursor(Display *display)
{
    XSync(display, False);
    Shown shown;
    XFixesCursorImage *image = XFixesGetCursorImage(display);
    if (!image)
        return shown;
    shown.width = image->width;
    shown.height = image->height;
    shown.hotX = image->xhot;
    shown.hotY = image->yhot;
    // Xlib widens each ARGB pixel to a long, sign and all.
    for (int i = 0; i < image->width * image->height; i++)
        shown.pixels.push_back(image->pixels[i] & 0xffffffffUL);
    XFree(image);
    return shown;
}

using Setter = void (*)(Display *, int, Window, uint32_t);

TEST_F(CursorTest, SettersShowTheirCursorsAndNoneBelowTheirSize) {
    int event, error;
    ASSERT_TRUE(XFixesQueryExtension(d(), &event, &error));
    Window root = DefaultRootWindow(d());
    Window window = XCreateSimpleWindow(d(), root, 0, 0, 400, 400, 0, 0, 0);
    XMapWindow(d(), window);
    XWarpPointer(d(), None, root, 0, 0, 0, 0, 100, 100);
    Shown rootCursor = shownCursor(d());
    ASSERT_GT(rootCursor.width, 0);

    struct Case {
        const char *name;
        Setter setter;
        unsigned width, height;   // for the frame and the cross
        int expectWidth, expectHeight, hotX, hotY;   // -1: the root's cursor shows
    } cases[] = {
        {"frame", nullptr, 20, 10, 20, 10, 10, 5},
        {"frame of width 0", nullptr, 0, 10, -1, -1, -1, -1},
        {"cross", nullptr, 9, 7, 9, 7, 4, 3},
        {"cross below 3 x 3", nullptr, 2, 9, -1, -1, -1, -1},
        {"dot", xrcSetDotCursor, 0, 0, 2, 2, 0, 0},
        {"no entry", xrcSetNoEntryCursor, 0, 0, 16, 16, 7, 7},
        {"stop", xrcSetStopCursor, 0, 0, 20, 16, 10, 8},
        {"pause", xrcSetPauseCursor, 0, 0, 16, 16, 8, 8},
        {"play", xrcSetPlayCursor, 0, 0, 16, 16, 8, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xrcSetArrowCursor(d(), 0, window, xrcCorePointer);
        if (c.setter)
            c.setter(d(), 0, window, xrcCorePointer);
        else if (strncmp(c.name, "frame", 5) == 0)
            xrcSetFrameCursor(d(), 0, window, xrcCorePointer, c.width, c.height);
        else
            xrcSetCrossCursor(d(), 0, window, xrcCorePointer, c.width, c.height);
        Shown shown = shownCursor(d());
        if (c.expectWidth < 0) {
            EXPECT_EQ(shown.width, rootCursor.width);
            EXPECT_EQ(shown.pixels, rootCursor.pixels);
            continue;
        }
        EXPECT_EQ(shown.width, c.expectWidth);
        EXPECT_EQ(shown.height, c.expectHeight);
        EXPECT_EQ(shown.hotX, c.hotX);
        EXPECT_EQ(shown.hotY, c.hotY);
    }

    // The dot: its top row black, the bottom row not shown.
    xrcSetDotCursor(d(), 0, window, xrcCorePointer);
    Shown dot = shownCursor(d());
    std::vector<unsigned long> dotPixels = {0xff000000, 0xff000000, 0, 0};
    EXPECT_EQ(dot.pixels, dotPixels);
    // Other devices are not served: the cursor stays.
    xrcSetFrameCursor(d(), 0, window, xrcCoreKeyboard, 20, 10);
    EXPECT_EQ(shownCursor(d()).pixels, dotPixels);
    // Without a window the cursor goes to the active pointer grab.
    ASSERT_EQ(XGrabPointer(d(), window, False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                           None, None, CurrentTime),
              GrabSuccess);
    xrcSetFrameCursor(d(), 0, None, xrcCorePointer, 30, 6);
    Shown grabbed = shownCursor(d());
    EXPECT_EQ(grabbed.width, 30);
    EXPECT_EQ(grabbed.hotY, 3);
    XUngrabPointer(d(), CurrentTime);
    EXPECT_EQ(shownCursor(d()).pixels, dotPixels);
}

struct XiPointer {
    int id = -1;
    double x = -1, y = -1;
};

// The master pointer of that name with its position, id -1 when none.
XiPointer masterPointer(Display *display, const std::string &name)
{
    XSync(display, False);
    XiPointer found;
    int count = 0;
    XIDeviceInfo *list = XIQueryDevice(display, XIAllMasterDevices, &count);
    for (int i = 0; i < count; i++)
        if (list[i].use == XIMasterPointer && name + " pointer" == list[i].name)
            found.id = list[i].deviceid;
    XIFreeDeviceInfo(list);
    if (found.id < 0)
        return found;
    Window root, child;
    double winX, winY;
    XIButtonState buttons;
    XIModifierState modifiers;
    XIGroupState group;
    XIQueryPointer(display, found.id, DefaultRootWindow(display), &root, &child, &found.x,
                   &found.y, &winX, &winY, &buttons, &modifiers, &group);
    free(buttons.mask);
    return found;
}

TEST_F(CursorTest, MasterPointerMarksAreParkedMovedAndRemoved) {
    Window root = DefaultRootWindow(d());
    PointerMark first{}, second{};
    ASSERT_EQ(xrcCreateMark(d(), 0, "rc first", root, 24, nullptr, None, 1, 0, &first), 1);
    ASSERT_EQ(xrcCreateMark(d(), 0, "rc second", root, 24, nullptr, None, 1, 1, &second), 1);
    ASSERT_EQ(xrcMarkValid(&first), 1u);
    EXPECT_NE(run({"xinput", "list"}).find("rc first pointer"), std::string::npos);
    XiPointer one = masterPointer(d(), "rc first");
    XiPointer two = masterPointer(d(), "rc second");
    EXPECT_EQ(first.deviceId, one.id);
    EXPECT_EQ(second.deviceId, two.id);
    int found = -1;
    EXPECT_EQ(xrcMarkMasterOf(xrcFindState(d()), "rc second", &found), 1);
    EXPECT_EQ(found, two.id);
    EXPECT_EQ(xrcMarkMasterOf(xrcFindState(d()), "rc none", &found), 0);
    // Parked far outside: Xvfb holds it at its far corner.
    EXPECT_EQ(one.x, DisplayWidth(d(), 0) - 1);
    EXPECT_EQ(one.y, DisplayHeight(d(), 0) - 1);
    EXPECT_FALSE(xrcMarkVisible(&first));

    xrcMoveMark(d(), &first, 100, 120);
    EXPECT_TRUE(xrcMarkVisible(&first));
    one = masterPointer(d(), "rc first");
    EXPECT_EQ(one.x, 100);
    EXPECT_EQ(one.y, 120);
    // Each mark moves its own pointer only.
    EXPECT_EQ(masterPointer(d(), "rc second").x, DisplayWidth(d(), 0) - 1);
    xrcHideMark(d(), &first);
    EXPECT_FALSE(xrcMarkVisible(&first));
    EXPECT_EQ(masterPointer(d(), "rc first").x, DisplayWidth(d(), 0) - 1);

    xrcDestroyMark(d(), &first);
    EXPECT_EQ(first.kind, 0u);
    xrcDestroyMark(d(), &second);
    std::string listed = run({"xinput", "list"});
    EXPECT_EQ(listed.find("rc first"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("rc second"), std::string::npos) << listed;
}

std::string field(const std::string &text, const std::string &name)
{
    size_t at = text.find(name);
    if (at == std::string::npos)
        return "?";
    at += name.size();
    return text.substr(at, text.find('\n', at) - at);
}

TEST_F(CursorTest, WindowMarkSitsAtItsHotSpotAndMapsOnce) {
    Window root = DefaultRootWindow(d());
    PointerMark mark{};
    ASSERT_EQ(xrcCreateMark(d(), 0, "rc window", root, DefaultDepth(d(), 0),
                            DefaultVisual(d(), 0), DefaultColormap(d(), 0), 0, 1, &mark),
              1);
    ASSERT_EQ(xrcMarkValid(&mark), 2u);
    Window window = xrcMarkWindow(&mark);
    ASSERT_NE(window, 0u);
    XSelectInput(d(), window, StructureNotifyMask);
    Pixmap picture = XCreatePixmap(d(), root, 16, 16, DefaultDepth(d(), 0));
    Pixmap shape = XCreatePixmap(d(), root, 16, 16, 1);
    xrcSetMarkImage(d(), &mark, 16, 16, picture, shape, 8, 8);
    xrcMoveMark(d(), &mark, 100, 100);
    xrcMoveMark(d(), &mark, 100, 100);
    std::string info = run({"xwininfo", "-id", std::to_string(window)});
    EXPECT_EQ(field(info, "Absolute upper-left X:"), "  92");
    EXPECT_EQ(field(info, "Absolute upper-left Y:"), "  92");
    EXPECT_EQ(field(info, "Width:"), " 16");
    EXPECT_EQ(field(info, "Map State:"), " IsViewable");
    int maps = 0;
    XEvent event;
    while (XCheckTypedWindowEvent(d(), window, MapNotify, &event))
        maps++;
    EXPECT_EQ(maps, 1);

    xrcHideMark(d(), &mark);
    EXPECT_FALSE(xrcMarkVisible(&mark));
    info = run({"xwininfo", "-id", std::to_string(window)});
    EXPECT_EQ(field(info, "Map State:"), " IsUnMapped");
    XColor red{0, 0xffff, 0, 0, DoRed | DoGreen | DoBlue, 0};
    XColor blue{0, 0, 0, 0xffff, DoRed | DoGreen | DoBlue, 0};
    EXPECT_EQ(xrcSetMarkColors(d(), &mark, &red, &blue), 1);
    EXPECT_EQ(mark.foregroundPixel, red.pixel);
    EXPECT_EQ(mark.colorsAllocated, 1);
    xrcDestroyMark(d(), &mark);
    EXPECT_EQ(xrcMarkValid(&mark), 0u);
    XSync(d(), False);
    EXPECT_EQ(runXClient(xvfb_->display(), {"xwininfo", "-id", std::to_string(window)})
                  .exitStatus == 0,
              false);
    XFreePixmap(d(), picture);
    XFreePixmap(d(), shape);
}

// A colormap without free cells: the mark falls back to black and white.
TEST_F(CursorTest, MarkColorsFallBackWhenNoCellIsFree) {
    XVisualInfo info;
    if (!XMatchVisualInfo(d(), 0, 24, DirectColor, &info))
        GTEST_SKIP() << "no DirectColor visual";
    Window root = DefaultRootWindow(d());
    Colormap full = XCreateColormap(d(), root, info.visual, AllocAll);
    PointerMark mark{};
    ASSERT_EQ(xrcCreateMark(d(), 0, "rc full", root, 24, info.visual, full, 0, 0, &mark), 1);
    xrcSetMarkPixels(d(), &mark, 5, 6);
    XColor red{0, 0xffff, 0, 0, DoRed | DoGreen | DoBlue, 0};
    XColor blue{0, 0, 0, 0xffff, DoRed | DoGreen | DoBlue, 0};
    EXPECT_EQ(xrcSetMarkColors(d(), &mark, &red, &blue), 0);
    EXPECT_EQ(mark.foregroundPixel, BlackPixel(d(), 0));
    EXPECT_EQ(mark.backgroundPixel, WhitePixel(d(), 0));
    EXPECT_EQ(mark.colorsAllocated, 0);
    xrcDestroyMark(d(), &mark);
    XSync(d(), False);
    XFreeColormap(d(), full);
}

TEST_F(CursorTest, HighlightsLeaveTheScreenAsTheyFoundIt) {
    // Something on the root for the inversions to change.
    Window root = DefaultRootWindow(d());
    Window window = XCreateSimpleWindow(d(), root, 50, 50, 300, 200, 0, 0, 0xff8040);
    XMapWindow(d(), window);
    auto screen = [this] { return xwdWithoutPads(run({"xwd", "-root", "-silent"})); };
    std::string before = screen();
    ASSERT_GT(before.size(), 1000u);

    xrcSetOption(d(), xrcOptVerbose, 1);
    testing::internal::CaptureStdout();
    xrcHighlightGeometry(d(), 0, 40, 40, 300, 200);
    std::string geometryAfter = screen();
    xrcHighlightPosition(d(), 0, 200, 150);
    std::string positionAfter = screen();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(geometryAfter == before);
    EXPECT_TRUE(positionAfter == before);
    EXPECT_NE(printed.find("\nHighlighting geometry 300x200..."), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nHighlighting position 200,150..."), std::string::npos) << printed;

    // The cross-hair shows once drawn and goes when drawn again.
    xrcDrawCrosshair(d(), root, 120, 90);
    EXPECT_FALSE(screen() == before);
    xrcDrawCrosshair(d(), root, 120, 90);
    EXPECT_TRUE(screen() == before);
}

TEST_F(CursorTest, SmallHelpers) {
    EXPECT_EQ(xrcNestingDown(d()), -1);
    EXPECT_EQ(xrcNestingUp(d()), 0);
    EXPECT_EQ(xrcNestingUp(d()), 1);

    Window input = xrcCreateInputWindow(d(), DefaultRootWindow(d()), 5, 6, 70, 80,
                                        ButtonPressMask);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(d(), input, &attributes));
    EXPECT_EQ(attributes.c_class, InputOnly);
    EXPECT_EQ(attributes.override_redirect, True);
    EXPECT_EQ(attributes.your_event_mask, ButtonPressMask);
    EXPECT_EQ(attributes.width, 70);

    EXPECT_EQ(xrcWindowShown(d()), 0);
    Window shown = XCreateSimpleWindow(d(), DefaultRootWindow(d()), 0, 0, 10, 10, 0, 0, 0);
    xrcShowWindow(d(), shown);
    EXPECT_EQ(xrcWindowShown(d()), 1);
    xrcHideWindow(d(), shown);
    EXPECT_EQ(xrcWindowShown(d()), 0);

    // Motion events are dropped, the rest stays.
    XSync(d(), False);
    XEvent drained;
    while (XPending(d()))
        XNextEvent(d(), &drained);   // the selection's SelectionClear
    XSelectInput(d(), shown, StructureNotifyMask);
    XEvent motion{};
    motion.type = MotionNotify;
    XPutBackEvent(d(), &motion);
    XPutBackEvent(d(), &motion);
    XMapWindow(d(), shown);
    XSync(d(), False);
    xrcDropMotionEvents(d());
    EXPECT_EQ(xrcNextEventIs(d(), nullptr, MapNotify), 1);

    // Nothing is released before injection is set up; then all of it.
    EXPECT_EQ(xrcReleaseAll(d()), nullptr);
    ASSERT_EQ(xrcInit(d(), xrcInjection), nullptr);
    ASSERT_EQ(xrcPressButton(d(), xrcCorePointer, 1), nullptr);
    ASSERT_EQ(xrcPressKey(d(), xrcCoreKeyboard, 38), nullptr);
    EXPECT_EQ(xrcReleaseAll(d()), nullptr);
    Window rootReturn, child;
    int rx, ry, wx, wy;
    unsigned state;
    XQueryPointer(d(), DefaultRootWindow(d()), &rootReturn, &child, &rx, &ry, &wx, &wy, &state);
    EXPECT_EQ(state & Button1Mask, 0u);
    char keys[32];
    XQueryKeymap(d(), keys);
    EXPECT_EQ(keys[38 / 8] & (1 << (38 % 8)), 0);
}

}  // namespace
