// Tests of the per-depth GC cache and of Xlib error texts against Xvfb.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "Proxy/xdisplay.h"

#include <X11/Xutil.h>
#include <string>

#include "Proxy/xproto.h"
#include "support/xvfb.h"

namespace {

int errorsSeen;
std::string lastErrorText;

int recordError(Display *, XErrorEvent *event) {
    errorsSeen++;
    lastErrorText = dispErrorText(event);
    return 0;
}

int cacheEntries(Display *display) {
    int n = 0;
    for (DepthGCCache *c = dispDepthGCList; c; c = c->next)
        n += c->display == display;
    return n;
}

class DispXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new Xvfb(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server->ok()) << server->error();
        display = XOpenDisplay(server->display().c_str());
        ASSERT_NE(display, nullptr);
        oldHandler = XSetErrorHandler(recordError);
        errorsSeen = 0;
    }
    void TearDown() override {
        if (display)
            XCloseDisplay(display);
        XSetErrorHandler(oldHandler);
    }
    static Xvfb *server;
    Display *display = nullptr;
    int (*oldHandler)(Display *, XErrorEvent *) = nullptr;
};

Xvfb *DispXvfb::server = nullptr;

TEST_F(DispXvfb, DepthGCsDrawWithForegroundOne) {
    struct Case {
        int screen, depth;
        bool exists;
    };
    const Case cases[] = {{0, 1, true},   {0, 24, true},  {0, 8, true},  {0, 7, false},
                          {0, 0, false},  {0, 33, false}, {0, -1, false}, {1, 24, false},
                          {-1, 24, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("screen " + std::to_string(c.screen) + " depth " + std::to_string(c.depth));
        GC gc = dispDepthGC(display, c.screen, c.depth);
        EXPECT_EQ(gc != nullptr, c.exists);
        if (!gc)
            continue;
        EXPECT_EQ(dispDepthGC(display, c.screen, c.depth), gc);
        XGCValues values;
        ASSERT_TRUE(XGetGCValues(display, gc, GCForeground | GCBackground | GCGraphicsExposures,
                                 &values));
        EXPECT_EQ(values.foreground, 1u);
        EXPECT_EQ(values.background, 0u);
        EXPECT_FALSE(values.graphics_exposures);
        Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 3, 2, unsigned(c.depth));
        XFillRectangle(display, pixmap, gc, 0, 0, 3, 2);
        XImage *image = XGetImage(display, pixmap, 0, 0, 3, 2, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(XGetPixel(image, 2, 1), 1u);
        XDestroyImage(image);
        XFreePixmap(display, pixmap);
    }
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;
    EXPECT_EQ(cacheEntries(display), 1);
}

TEST_F(DispXvfb, CacheGoesWithItsDisplay) {
    Display *other = XOpenDisplay(server->display().c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_NE(dispDepthGC(display, 0, 24), nullptr);
    ASSERT_NE(dispDepthGC(other, 0, 24), nullptr);
    EXPECT_EQ(cacheEntries(display), 1);
    EXPECT_EQ(cacheEntries(other), 1);

    XCloseDisplay(display);
    EXPECT_EQ(cacheEntries(display), 0);
    EXPECT_EQ(cacheEntries(other), 1);
    // A new display, perhaps at the old address, gets GCs of its own.
    display = XOpenDisplay(server->display().c_str());
    ASSERT_NE(display, nullptr);
    GC gc = dispDepthGC(display, 0, 24);
    ASSERT_NE(gc, nullptr);
    Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), 1, 1, 24);
    XFillRectangle(display, pixmap, gc, 0, 0, 1, 1);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    EXPECT_EQ(errorsSeen, 0) << lastErrorText;

    XCloseDisplay(other);
    EXPECT_EQ(cacheEntries(other), 0);
    EXPECT_EQ(cacheEntries(display), 1);
    // The list stays whole: its head's back link names its tail.
    ASSERT_NE(dispDepthGCList, nullptr);
    DepthGCCache *tail = dispDepthGCList;
    while (tail->next)
        tail = tail->next;
    EXPECT_EQ(dispDepthGCList->prev, tail);
}

TEST_F(DispXvfb, ErrorTexts) {
    char own[128];
    XGetErrorText(display, 200, own, sizeof(own));
    struct Case {
        const char *name;
        unsigned char code;
        unsigned long value;
        unsigned char major, minor;
        unsigned long serial;
        std::string errorName, valueText;
    };
    const Case cases[] = {
        {"core error, large value", BadWindow, 0x1234, 4, 0, 17, "BadWindow", "0x1234"},
        {"code 0, small value", 0, 999, 1, 0, 5, "0", "999"},
        {"last core error", BadImplementation, 1000, 130, 7, 9, "BadImplementation", "0x3e8"},
        {"extension error", 200, 0, 140, 3, 2, own, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XErrorEvent event = {};
        event.type = 0;
        event.display = display;
        event.error_code = c.code;
        event.resourceid = c.value;
        event.request_code = c.major;
        event.minor_code = c.minor;
        event.serial = c.serial;
        std::string expected = "X error " + c.errorName + " " + c.valueText + " in " +
                               xprotoRequestName(c.major, c.minor) + " #" +
                               std::to_string(c.serial) + " from " + server->display();
        EXPECT_EQ(dispErrorText(&event), expected);
    }

    // A real error of the server, through an error handler.
    XDestroyWindow(display, 0x3FFFFF0);
    XSync(display, False);
    ASSERT_EQ(errorsSeen, 1);
    const std::string prefix = "X error BadWindow 0x3fffff0 in " + std::string(xprotoRequestName(4, 0));
    EXPECT_EQ(lastErrorText.substr(0, prefix.size()), prefix);
    const std::string suffix = " from " + server->display();
    ASSERT_GT(lastErrorText.size(), suffix.size());
    EXPECT_EQ(lastErrorText.substr(lastErrorText.size() - suffix.size()), suffix);
}

}  // namespace
