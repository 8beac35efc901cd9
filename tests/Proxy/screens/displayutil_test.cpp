// Proxy/screens/displayutil_test.cpp - rectangles against drawables of the model,
// display ids, and against an Xvfb of the test's own: pixmaps read back and
// cursors re-created on a client's link.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include "Proxy/screens/displayutil.h"
#include "xhelpers/region.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/model/window.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xpointer.h"
#include "Proxy/road/xproto.h"
#include "Proxy/screens/xscreen.h"
#include "runtime/logging.h"
#include "runtime/orders.h"
#include "support/xvfb.h"
#include "xhelpers/divede.h"
#include "xhelpers/xtarget.h"

#include <string>
#include <vector>

namespace {

// A pixmap, a viewable window near the screen's right edge, one that is
// not viewable; entered in row 0, the records the test's own.
class RectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedShift = proxyState->idShift;
        savedMask = proxyState->idMask;
        proxyState->idShift = 22;
        proxyState->idMask = 0x3FFFFF;
        ASSERT_EQ(resInitRow(0), 1);
        screen.rectangle = Rect{0, 0, 1000, 1000};
        pixmap.id = 0x10;
        pixmap.width = 20;
        pixmap.height = 10;
        shown.id = 0x20;
        shown.absX = 100;
        shown.absY = 50;
        shown.width = 200;
        shown.height = 100;
        shown.borderWidth = 2;
        edge = shown;
        edge.id = 0x21;
        edge.absX = 900;
        edge.borderWidth = 0;
        hidden = shown;
        hidden.id = 0x22;
        for (ProxyWindow *window : {&shown, &edge, &hidden})
            window->screen = &screen;
        shown.viewable = edge.viewable = 1;
        ASSERT_EQ(resAdd(pixmap.id, resKindPixmap, &pixmap), 1);
        for (ProxyWindow *window : {&shown, &edge, &hidden})
            ASSERT_EQ(resAdd(window->id, resKindWindow, window), 1);
    }
    void TearDown() override
    {
        resRemove(pixmap.id, resKindPixmap);
        for (ProxyWindow *window : {&shown, &edge, &hidden})
            resRemove(window->id, resKindWindow);
        proxyState->idShift = savedShift;
        proxyState->idMask = savedMask;
    }
    uint32_t savedShift = 0, savedMask = 0;
    MetaScreen screen{};
    ProxyPixmap pixmap{};
    ProxyWindow shown{}, edge{}, hidden{};
};

TEST_F(RectTest, RectanglesInsideDrawables)
{
    struct Case {
        const char *name;
        uint32_t drawable;
        int x, y, width, height;
        int inside;
    } cases[] = {
        {"pixmap, width 0 at the origin", 0x10, 0, 0, 0, 5, 0},
        {"pixmap, height 0", 0x10, 0, 0, 5, 0, 0},
        {"pixmap, all of it", 0x10, 0, 0, 20, 10, 1},
        {"pixmap, left of it", 0x10, -1, 0, 5, 5, 0},
        {"pixmap, past the right", 0x10, 16, 0, 5, 5, 0},
        {"pixmap, past the bottom", 0x10, 0, 6, 5, 5, 0},
        {"unknown drawable", 0x99, -50, -50, 5, 5, 1},
        {"unknown drawable, width 0", 0x99, 0, 0, 0, 5, 0},
        {"window, its inside", 0x20, 0, 0, 200, 100, 1},
        {"window, with its border", 0x20, -2, -2, 204, 104, 1},
        {"window, past its border", 0x20, -3, 0, 10, 10, 0},
        {"window, past the screen", 0x21, 0, 0, 150, 10, 0},
        {"window, within the screen", 0x21, 0, 0, 100, 10, 1},
        {"window not viewable", 0x22, 0, 0, 1, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mainRectInDrawable(c.drawable, c.x, c.y, c.width, c.height), c.inside) << c.name;
    // As the display: the box counts, not a bounding shape within it.
    shown.boundingShape = rgnCreateRect(0, 0, 10, 10);
    EXPECT_EQ(mainRectInDrawable(0x20, -2, -2, 204, 104), 1);
    EXPECT_EQ(mainRectInDrawable(0x20, -3, 0, 10, 10), 0);
    rgnDestroy(shown.boundingShape);
    shown.boundingShape = NULL;
}

TEST(DisplayIds, RootsAndDefaultColormapsOfFirstHeadsBecomeTheProxys)
{
    MetaScreen first{}, second{};
    Head firstHead{}, secondHead{}, laterHead{};
    first.next = &second;
    first.heads = &firstHead;
    second.heads = &secondHead;
    secondHead.next = &laterHead;
    first.rootId = 0x1001;
    first.defaultColormap = 0x1002;
    second.rootId = 0x2001;
    second.defaultColormap = 0x2002;
    firstHead.realRoot = firstHead.rootWindow = 0x500;
    firstHead.defaultColormap = 0x501;
    secondHead.realRoot = 0x600;
    secondHead.rootWindow = 0x610;
    secondHead.defaultColormap = 0x601;
    laterHead.realRoot = 0x700;
    MetaScreen *saved = proxyState->metaScreens;
    proxyState->metaScreens = &first;
    struct Case {
        uint32_t id, expected;
    } cases[] = {
        {0, 0},          {1, 1},          {0x500, 0x1001}, {0x501, 0x1002},    {0x600, 0x2001},
        {0x610, 0x2001}, {0x601, 0x2002}, {0x700, 0x700},  {0x12345, 0x12345},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mainProxyIdOfDisplayId(c.id), c.expected) << std::hex << c.id;
    proxyState->metaScreens = saved;
}

// ---- Against Xvfb ----

std::vector<std::string> problems;
std::vector<std::vector<uint8_t>> errors;

void recordProblem(LogChannel *channel, const char *, int, const char *message)
{
    if (channel == logProblemChannel)
        problems.push_back(message);
}

int recordError(uint8_t *error)
{
    errors.push_back(std::vector<uint8_t>(error, error + 32));
    return 0;
}

// The proxy's view of the Xvfb and a connection of the test's own.
class XvfbUtilTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        xlib = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(xlib, nullptr);
        XSetErrorHandler(xtgtErrorHandler);
        loopInit();
        passInstallHandlers();
        ASSERT_EQ(passOpenRealDisplay(xvfb.display().c_str(), &real), nullptr);
        head = real->firstHead;
        ASSERT_NE(head, nullptr);
    }
    void TearDown() override
    {
        if (client)
            xproxyStopClient(client, "test", 0);
        if (real)
            passCloseRealDisplay(real, false);
        loopFreeAll();
        if (xlib)
            XCloseDisplay(xlib);
    }
    Xvfb xvfb;
    Display *xlib = NULL;
    RealDisplay *real = NULL;
    Head *head = NULL;
    ProxyClient *client = NULL;
};

TEST_F(XvfbUtilTest, PixmapImagesEqualXGetImage)
{
    for (int depth : {24, 1}) {
        SCOPED_TRACE(depth);
        Window root = DefaultRootWindow(xlib);
        Pixmap drawn = XCreatePixmap(xlib, root, 37, 23, depth);
        GC gc = XCreateGC(xlib, drawn, 0, NULL);
        for (int i = 0; i < 60; i++) {
            XSetForeground(xlib, gc, depth == 1 ? i % 2 : 0x10307u * i);
            XFillRectangle(xlib, drawn, gc, (i * 7) % 37, (i * 5) % 23, 1 + i % 6, 1 + i % 4);
        }
        XFreeGC(xlib, gc);
        XSync(xlib, False);
        XImage *expected = XGetImage(xlib, drawn, 0, 0, 37, 23, AllPlanes, ZPixmap);
        ASSERT_NE(expected, nullptr);
        ProxyPixmap pixmap{};
        pixmap.id = static_cast<uint32_t>(drawn);
        pixmap.width = 37;
        pixmap.height = 23;
        pixmap.depth = static_cast<uint16_t>(depth);
        static ProxyClient creator;
        pixmap.creator = &creator; // its id is the display's
        XImage *image = mainGetPixmapImage(&pixmap, head);
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->width, 37);
        ASSERT_EQ(image->height, 23);
        EXPECT_EQ(image->depth, depth);
        int differing = 0, ones = 0;
        for (int y = 0; y < 23; y++)
            for (int x = 0; x < 37; x++) {
                unsigned long pixel = image->f.get_pixel(image, x, y);
                differing += pixel != expected->f.get_pixel(expected, x, y);
                ones += pixel != 0;
            }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(ones, 20);
        expected->f.destroy_image(expected);
        XFreePixmap(xlib, drawn);
    }
}

TEST_F(XvfbUtilTest, AFailedReadBackIsLogged)
{
    std::vector<std::string> hints;
    LogWriteHook *saved = logWriteHook;
    static std::vector<std::string> *sink;
    sink = &hints;
    logWriteHook = [](LogChannel *channel, const char *, int, const char *message) {
        if (channel == logXhintChannel)
            sink->push_back(message);
    };
    logEnable(logXhintChannel);
    ProxyPixmap pixmap{};
    pixmap.id = 0x3fffff; // no such pixmap
    pixmap.width = pixmap.height = 4;
    pixmap.depth = 24;
    static ProxyClient creator;
    pixmap.creator = &creator;
    EXPECT_EQ(mainGetPixmapImage(&pixmap, head), nullptr);
    XSync(head->display, False);
    logWriteHook = saved;
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0],
              "XGetImage(display=" + std::string(head->name) + " pixmap=0x3fffff) failed");
}

TEST_F(XvfbUtilTest, CursorsAreMadeOnTheLinkWithoutAnError)
{
    for (uint32_t slot = 0; slot < xcoreEventSlots; slot++)
        proxyState->errorHandlers[slot] = recordError;
    errors.clear();
    client = xproxyNewClient(NULL);
    DisplayLink *link = xproxyOpenLink(client, real);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(xproxyAwaitLinkSetup(link), nullptr);
    ProxyCursor cursor{};
    CursorImage image = *mainDefaultCursor();
    image.foreground.red = 0xFFFF;
    cursor.images = &image;
    uint32_t cursorId = link->resourceBase | 0x77;

    LogWriteHook *saved = logWriteHook;
    logWriteHook = recordProblem;
    logEnable(logProblemChannel);
    problems.clear();
    EXPECT_EQ(mainCopyCursorToLink(&cursor, client, &link->writer, cursorId, head), 1);
    // Without a mask as well.
    image.mask = NULL;
    EXPECT_EQ(mainCopyCursorToLink(&cursor, client, &link->writer, cursorId + 1, head), 1);
    // A writer that cannot take a request.
    RequestWriter full{};
    full.reserve = [](void *, uint8_t, uint8_t, uint32_t) -> uint8_t * { return NULL; };
    EXPECT_EQ(mainCopyCursorToLink(&cursor, client, &full, cursorId + 2, head), 0);
    logWriteHook = saved;
    EXPECT_EQ(problems, std::vector<std::string>(3, "UNE"));

    currentClient = client;
    ASSERT_EQ(xproxySyncLink(link), nullptr);
    currentLink = link;
    xprotoParseDisplay(link);
    currentLink = NULL;
    currentClient = NULL;
    EXPECT_TRUE(errors.empty()) << "X error " << (errors.empty() ? 0 : errors[0][1])
                                << " for request " << (errors.empty() ? 0 : errors[0][10]);
    // The display knows both cursors: another connection may show them.
    xtgtTrapErrors(xlib);
    XDefineCursor(xlib, DefaultRootWindow(xlib), cursorId);
    XDefineCursor(xlib, DefaultRootWindow(xlib), cursorId + 1);
    XSync(xlib, False);
    EXPECT_EQ(xtgtUntrapErrors(), 0);
    xtgtTrapErrors(xlib);
    XDefineCursor(xlib, DefaultRootWindow(xlib), cursorId + 2);
    XSync(xlib, False);
    EXPECT_NE(xtgtUntrapErrors(), 0); // the check can fail
}

// A 2 by 2 image scaled into a 4 by 4 area of a 6 by 6 one: each source
// pixel fills a 2 by 2 block, the rest stays as it was.
TEST_F(XvfbUtilTest, ConvertedImagesAreScaledIntoTheArea)
{
    ASSERT_EQ(realDisplayList, real);
    uint32_t source[4] = {0x111111, 0x222222, 0x333333, 0x444444}; // 32 bits a pixel
    std::vector<uint32_t> destination(36, 0x999999);
    Rect area{1, 1, 4, 4};
    XImage *image = mainConvertImage(head, reinterpret_cast<char *>(source), 2, 2, ZPixmap, 24,
                                     reinterpret_cast<char *>(destination.data()), 6, 6, 24, &area);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->data, reinterpret_cast<char *>(destination.data()));
    free(image);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 6; x++) {
            bool inside = x >= 1 && x < 5 && y >= 1 && y < 5;
            uint32_t expected = inside ? source[(y - 1) / 2 * 2 + (x - 1) / 2] : 0x999999;
            EXPECT_EQ(destination[size_t(y * 6 + x)], expected) << x << "," << y;
        }
}

} // namespace
