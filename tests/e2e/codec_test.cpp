// e2e/codec_test.cpp - requests encoded by the codec, written on a
// DisplayLink to an Xvfb of the test's own: the server must accept them
// without an X error, and a direct Xlib connection must see that they did
// what they say.
//
// gtest before Xlib, whose None macro it cannot take; Xlib before the codec,
// which declares its encoders of Xlib records only behind it.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/passthrough.h"
#include "Proxy/xcore.h"
#include "Proxy/road/xproto.h"
#include "runtime/orders.h"
#include "support/xvfb.h"
#include "support/wirebytes.h"
#include "xhelpers/xtarget.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Answer {
    uint16_t opcode; // opcode word of the request answered
    std::vector<uint8_t> bytes;
};
std::vector<Answer> replies;
std::vector<Answer> errors;

int recordReply(uint8_t *reply, uint32_t length)
{
    replies.push_back({currentLink->currentOpcode, std::vector<uint8_t>(reply, reply + length)});
    return 0;
}

int recordError(uint8_t *error)
{
    errors.push_back({(uint16_t)(error[10] | error[8] << 8), std::vector<uint8_t>(error, error + 32)});
    return 0;
}

struct CodecRoad : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.ok()) << xvfb.error();
        xlib = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(xlib, nullptr);
        savedHandler = XSetErrorHandler(xtgtErrorHandler);
        root = DefaultRootWindow(xlib);
        loopInit();
        passInstallHandlers();
        for (uint32_t slot = 0; slot < xcoreRequestSlots; slot++)
            if ((slot & 0xFF) != pendingMarker)
                proxyState->replyHandlers[slot] = recordReply;
        for (uint32_t code = 0; code < xcoreEventSlots; code++)
            proxyState->errorHandlers[code] = recordError;
        replies.clear();
        errors.clear();
        ASSERT_EQ(passOpenRealDisplay(xvfb.display().c_str(), &real), nullptr);
        client = xproxyNewClient(NULL);
        link = xproxyOpenLink(client, real);
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(xproxyAwaitLinkSetup(link), nullptr);
        writer = &link->writer;
    }
    void TearDown() override
    {
        currentLink = NULL;
        currentClient = NULL;
        if (client)
            xproxyStopClient(client, "test", 0);
        passCloseRealDisplay(real, false);
        loopFreeAll();
        if (xlib) {
            XSetErrorHandler(savedHandler);
            XCloseDisplay(xlib);
        }
    }
    uint32_t id(uint32_t n) const { return link->resourceBase | n; }
    // Everything written reaches the display, and its answers the handlers.
    void roundTrip()
    {
        currentClient = client;
        ASSERT_EQ(xproxySyncLink(link), nullptr);
        currentLink = link;
        xprotoParseDisplay(link);
        currentLink = NULL;
    }
    void expectNoErrors()
    {
        for (const Answer &error : errors)
            ADD_FAILURE() << "X error " << (int)error.bytes[1] << " for request "
                          << (error.opcode & 0xFF);
        errors.clear();
    }
    // Whether an Xlib call on the id fails with an X error.
    template <typename Call> bool failsOnXlib(Call call)
    {
        xtgtTrapErrors(xlib);
        call();
        XSync(xlib, False);
        return xtgtUntrapErrors() != 0;
    }
    unsigned long pixelAt(Drawable drawable, int x, int y)
    {
        XImage *image = XGetImage(xlib, drawable, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return ~0ul;
        unsigned long pixel = image->f.get_pixel(image, 0, 0);
        image->f.destroy_image(image);
        return pixel;
    }

    Xvfb xvfb;
    Display *xlib = nullptr;
    XErrorHandler savedHandler = nullptr;
    Window root = 0;
    RealDisplay *real = nullptr;
    ProxyClient *client = nullptr;
    DisplayLink *link = nullptr;
    RequestWriter *writer = nullptr;
};

TEST_F(CodecRoad, WindowRequestsShapeTheWindow)
{
    uint32_t window = id(1);
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = 0x123456;
    attributes.override_redirect = True;
    attributes.event_mask = StructureNotifyMask;
    ASSERT_EQ(xprotoWriteCreateWindow(writer, window, (uint32_t)root, 10, 20, 200, 100, 3,
                                      InputOutput, CopyFromParent, CopyFromParent,
                                      CWBackPixel | CWOverrideRedirect | CWEventMask,
                                      &attributes),
              1);
    const uint32_t geometry[4] = {30, 40, 150, 80};
    ASSERT_EQ(xprotoWriteConfigureWindow(writer, window, CWX | CWY | CWWidth | CWHeight, geometry), 1);
    attributes.border_pixel = 0xFF0000;
    ASSERT_EQ(xprotoWriteChangeWindowAttributes(writer, window, CWBorderPixel, &attributes), 1);
    ASSERT_EQ(xprotoWriteEventMask(writer, window, ExposureMask | KeyPressMask), 1);
    ASSERT_EQ(xprotoWriteChangeProperty(writer, PropModeReplace, window, XA_WM_NAME, XA_STRING,
                                        8, 5, "codec"),
              1);
    const uint32_t cardinals[3] = {7, 0x80000000, 65536};
    ASSERT_EQ(xprotoWriteChangeProperty(writer, PropModeReplace, window, XA_WM_HINTS,
                                        XA_CARDINAL, 32, 3, cardinals),
              1);
    ASSERT_EQ(xprotoWriteMapWindow(writer, window), 1);
    roundTrip();
    expectNoErrors();

    XWindowAttributes seen;
    ASSERT_NE(core11GetWindowAttributes(xlib, window, &seen), 0);
    EXPECT_EQ(seen.x, 30);
    EXPECT_EQ(seen.y, 40);
    EXPECT_EQ(seen.width, 150);
    EXPECT_EQ(seen.height, 80);
    EXPECT_EQ(seen.border_width, 3);
    EXPECT_EQ(seen.map_state, IsViewable);
    EXPECT_EQ(seen.override_redirect, True);
    EXPECT_EQ(seen.all_event_masks, ExposureMask | KeyPressMask);
    EXPECT_EQ(pixelAt(window, 5, 5), 0x123456u);

    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    ASSERT_EQ(XGetWindowProperty(xlib, window, XA_WM_NAME, 0, 100, False, AnyPropertyType,
                                 &type, &format, &count, &after, &data),
              Success);
    EXPECT_EQ(std::string((char *)data, count), "codec");
    XFree(data);
    ASSERT_EQ(XGetWindowProperty(xlib, window, XA_WM_HINTS, 0, 100, False, XA_CARDINAL, &type,
                                 &format, &count, &after, &data),
              Success);
    ASSERT_EQ(count, 3u);
    const long *longs = (const long *)data; // Xlib hands 32-bit items as longs
    EXPECT_EQ((uint32_t)longs[1], 0x80000000u);
    EXPECT_EQ((uint32_t)longs[2], 65536u);
    XFree(data);

    ASSERT_EQ(xprotoWriteDestroyWindow(writer, window), 1);
    roundTrip();
    expectNoErrors();
    EXPECT_EQ(core11GetWindowAttributes(xlib, window, NULL), 0);
}

// An image of the default visual whose every pixel is told apart.
XImage *patternImage(Display *xlib, int format, int width, int height)
{
    Visual *visual = DefaultVisual(xlib, DefaultScreen(xlib));
    XImage *image = XCreateImage(xlib, visual, 24, format, 0, NULL, (unsigned)width,
                                 (unsigned)height, 32, 0);
    size_t planes = format == XYPixmap ? 24 : 1;
    image->data = (char *)calloc((size_t)image->bytes_per_line * height * planes, 1);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image->f.put_pixel(image, x, y, (unsigned long)((x * 37) << 12 ^ (y * 91) ^ (x << 4)) & 0xFFFFFF);
    return image;
}

TEST_F(CodecRoad, ImagesArriveWholeInEveryFormat)
{
    struct Case {
        const char *name;
        int format;
        int width, height;
    };
    // 4096 and 3072 bytes per band row: several bands each.
    const Case cases[] = {
        {"ZPixmap in five bands", ZPixmap, 1024, 300},
        {"XYPixmap of 24 planes in four bands", XYPixmap, 1024, 300},
        {"one band", ZPixmap, 33, 7},
    };
    uint32_t gc = id(0x20);
    XGCValues values = {};
    values.graphics_exposures = False;
    ASSERT_EQ(xprotoWriteCreateGC(writer, gc, (uint32_t)root, GCGraphicsExposures, &values), 1);
    uint32_t n = 0x30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t pixmap = id(n++);
        ASSERT_EQ(xprotoWriteCreatePixmap(writer, pixmap, (uint32_t)root, (uint32_t)c.width,
                                          (uint32_t)c.height, 24),
                  1);
        XImage *image = patternImage(xlib, c.format, c.width, c.height);
        ASSERT_EQ(xprotoWritePutImage(writer, pixmap, gc, image, 0, 0), 1);
        roundTrip();
        expectNoErrors();
        XImage *back = XGetImage(xlib, pixmap, 0, 0, (unsigned)c.width, (unsigned)c.height,
                                 AllPlanes, ZPixmap);
        ASSERT_NE(back, nullptr);
        int wrong = 0;
        for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++)
                if (back->f.get_pixel(back, x, y) != image->f.get_pixel(image, x, y) && !wrong++) {
                    ADD_FAILURE() << "first wrong pixel at " << x << "," << y;
                }
        EXPECT_EQ(wrong, 0);
        back->f.destroy_image(back);
        image->f.destroy_image(image);
        ASSERT_EQ(xprotoWriteFreePixmap(writer, pixmap), 1);
    }
    roundTrip();
    expectNoErrors();
    EXPECT_TRUE(failsOnXlib([&] {
        Window r;
        int x, y;
        unsigned w, h, b, d;
        XGetGeometry(xlib, id(0x30), &r, &x, &y, &w, &h, &b, &d);
    }));
}

TEST_F(CodecRoad, GraphicsContextsClipCopyAndClear)
{
    uint32_t window = id(1), source = id(2), target = id(3), gc = id(4);
    XSetWindowAttributes attributes = {};
    attributes.background_pixel = 0x0000FF;
    attributes.override_redirect = True;
    ASSERT_EQ(xprotoWriteCreateWindow(writer, window, (uint32_t)root, 0, 0, 64, 48, 0,
                                      InputOutput, CopyFromParent, CopyFromParent,
                                      CWBackPixel | CWOverrideRedirect, &attributes),
              1);
    ASSERT_EQ(xprotoWriteMapWindow(writer, window), 1);
    ASSERT_EQ(xprotoWriteCreatePixmap(writer, source, window, 64, 48, 24), 1);
    ASSERT_EQ(xprotoWriteCreatePixmap(writer, target, window, 64, 48, 24), 1);
    XGCValues values = {};
    values.function = GXcopy;
    values.graphics_exposures = False;
    ASSERT_EQ(xprotoWriteCreateGC(writer, gc, window, GCFunction | GCGraphicsExposures, &values), 1);
    XImage *pattern = patternImage(xlib, ZPixmap, 64, 48);
    ASSERT_EQ(xprotoWritePutImage(writer, source, gc, pattern, 0, 0), 1);
    XImage *blank = XCreateImage(xlib, DefaultVisual(xlib, 0), 24, ZPixmap, 0,
                                 (char *)calloc(64 * 48, 4), 64, 48, 32, 0);
    ASSERT_EQ(xprotoWritePutImage(writer, target, gc, blank, 0, 0), 1);
    const uint8_t dashes[2] = {3, 1};
    ASSERT_EQ(xprotoWriteSetDashes(writer, gc, 1, 2, dashes), 1);
    const XRectangle clip = {8, 8, 16, 16};
    ASSERT_EQ(xprotoWriteSetClipRectangles(writer, gc, 2, 0, &clip, 1, Unsorted), 1);
    ASSERT_EQ(xprotoWriteCopyArea(writer, source, target, gc, 0, 0, 0, 0, 64, 48), 1);
    // The window: the pattern, then a stripe cleared to its background.
    values.clip_mask = None;
    ASSERT_EQ(core11WriteChangeGC(link, gc, GCClipMask, &values), 1);
    ASSERT_EQ(xprotoWriteCopyArea(writer, source, window, gc, 0, 0, 0, 0, 64, 48), 1);
    ASSERT_EQ(xprotoWriteClearArea(writer, window, 0, 40, 64, 8), 1);
    roundTrip();
    expectNoErrors();

    auto patternAt = [&](int x, int y) { return pattern->f.get_pixel(pattern, x, y); };
    // Clipped to x 10..25 (origin 2) and y 8..23.
    EXPECT_EQ(pixelAt(target, 10, 8), patternAt(10, 8));
    EXPECT_EQ(pixelAt(target, 25, 23), patternAt(25, 23));
    EXPECT_EQ(pixelAt(target, 9, 8), 0u);
    EXPECT_EQ(pixelAt(target, 26, 20), 0u);
    EXPECT_EQ(pixelAt(target, 12, 24), 0u);
    EXPECT_EQ(pixelAt(window, 30, 20), patternAt(30, 20));
    EXPECT_EQ(pixelAt(window, 30, 44), 0x0000FFu);

    // GetImage on the link answers with the pattern as well.
    ASSERT_EQ(core11WriteGetImage(link, ZPixmap, source, 5, 6, 2, 1, 0xFFFFFFFF), 1);
    ASSERT_EQ(xprotoWriteFreeGC(writer, gc), 1);
    roundTrip();
    expectNoErrors();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].opcode, 73 | ZPixmap << 8);
    EXPECT_EQ(replies[0].bytes[1], 24);
    ASSERT_EQ(replies[0].bytes.size(), 40u);
    uint32_t pixel = replies[0].bytes[36] | replies[0].bytes[37] << 8 | replies[0].bytes[38] << 16;
    EXPECT_EQ(pixel, patternAt(6, 6));
    pattern->f.destroy_image(pattern);
    blank->f.destroy_image(blank);
}

TEST_F(CodecRoad, FontsColormapsAndCursorsComeAndGo)
{
    uint32_t font = id(1), colormap = id(2), direct = id(3), cursor = id(4), bitmap = id(5);
    ASSERT_EQ(xprotoWriteOpenFont(writer, font, "fixed", 5), 1);
    ASSERT_EQ(xprotoWriteCreateColormap(writer, colormap, (uint32_t)root,
                                        (uint32_t)XVisualIDFromVisual(DefaultVisual(xlib, 0)),
                                        AllocNone),
              1);
    ASSERT_EQ(xprotoWriteInstallColormap(writer, colormap), 1);
    ASSERT_EQ(xprotoWriteCreatePixmap(writer, bitmap, (uint32_t)root, 16, 16, 1), 1);
    ASSERT_EQ(xprotoWriteCreateCursor(writer, cursor, bitmap, bitmap, 0xFFFF, 0, 0, 0, 0, 0xFFFF,
                                      1, 2),
              1);
    roundTrip();
    expectNoErrors();
    XFontStruct *info = XQueryFont(xlib, font);
    ASSERT_NE(info, nullptr);
    XFreeFontInfo(NULL, info, 1);
    int installed = 0;
    Colormap *list = XListInstalledColormaps(xlib, root, &installed);
    EXPECT_TRUE(std::find(list, list + installed, (Colormap)colormap) != list + installed);
    XFree(list);
    EXPECT_FALSE(failsOnXlib([&] { XDefineCursor(xlib, root, cursor); }));
    XUndefineCursor(xlib, root);

    // A DirectColor map whose cells StoreColor sets.
    XVisualInfo wanted = {};
    wanted.c_class = DirectColor;
    wanted.depth = 24;
    int matches = 0;
    XVisualInfo *found = XGetVisualInfo(xlib, VisualClassMask | VisualDepthMask, &wanted, &matches);
    ASSERT_GT(matches, 0) << "Xvfb offers no DirectColor visual";
    ASSERT_EQ(xprotoWriteCreateColormap(writer, direct, (uint32_t)root, (uint32_t)found->visualid,
                                        AllocAll),
              1);
    XFree(found);
    ASSERT_EQ(core11WriteStoreColor(link, direct, 0x050607, 0x1212, 0x3434, 0x5656), 1);

    ASSERT_EQ(xprotoWriteCloseFont(writer, font), 1);
    ASSERT_EQ(xprotoWriteFreeCursor(writer, cursor), 1);
    ASSERT_EQ(xprotoWriteFreePixmap(writer, bitmap), 1);
    ASSERT_EQ(xprotoWriteFreeColormap(writer, colormap), 1);
    roundTrip();
    expectNoErrors();
    XColor color = {};
    color.pixel = 0x050607;
    XQueryColor(xlib, direct, &color);
    EXPECT_EQ(color.red, 0x1212);
    EXPECT_EQ(color.green, 0x3434);
    EXPECT_EQ(color.blue, 0x5656);
    EXPECT_TRUE(failsOnXlib([&] { XDefineCursor(xlib, root, cursor); }));
    EXPECT_TRUE(failsOnXlib([&] { XInstallColormap(xlib, colormap); }));
    // Xlib takes BadFont of QueryFont as a plain NULL.
    XFontStruct *gone = XQueryFont(xlib, font);
    EXPECT_EQ(gone, nullptr);
    if (gone)
        XFreeFontInfo(NULL, gone, 1);
}

TEST_F(CodecRoad, FontPathTakesTheListedDirectories)
{
    char directory[] = "/tmp/codec-fonts-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string fontsDir = std::string(directory) + "/fonts.dir";
    FILE *file = fopen(fontsDir.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("0\n", file);
    fclose(file);
    char builtIns[] = "built-ins";
    char *paths[] = {builtIns, directory};
    ASSERT_EQ(xprotoWriteSetFontPath(writer, 2, paths), 1);
    roundTrip();
    expectNoErrors();
    int count = 0;
    char **seen = XGetFontPath(xlib, &count);
    std::vector<std::string> path(seen, seen + count);
    XFreeFontPath(seen);
    unlink(fontsDir.c_str());
    rmdir(directory);
    // The server may add a trailing slash to a directory.
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(path[0], "built-ins");
    EXPECT_EQ(path[1].rfind(directory, 0), 0u) << path[1];
}

TEST_F(CodecRoad, PointerAndKeyboardRequestsOnTheLink)
{
    uint32_t window = id(1);
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    ASSERT_EQ(xprotoWriteCreateWindow(writer, window, (uint32_t)root, 0, 0, 300, 300, 0,
                                      InputOutput, CopyFromParent, CopyFromParent,
                                      CWOverrideRedirect, &attributes),
              1);
    ASSERT_EQ(xprotoWriteMapWindow(writer, window), 1);
    ASSERT_EQ(core11WriteWarpPointer(link, window, 100, 120), 1);
    ASSERT_EQ(core11WriteQueryPointer(link, (uint32_t)root), 1);
    ASSERT_EQ(core11WriteQueryKeymap(link), 1);
    ASSERT_EQ(core11WriteGrabPointer(link, window, 0, ButtonPressMask, GrabModeAsync,
                                     GrabModeAsync, None, None),
              1);
    ASSERT_EQ(core11WriteGrabKeyboard(link, window, 0, GrabModeAsync, GrabModeAsync), 1);
    ASSERT_EQ(core11WriteNoOperation(link), 1);
    roundTrip();
    expectNoErrors();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].opcode, 38);
    EXPECT_EQ(le16(&replies[0].bytes[16]), 100u); // root x, y
    EXPECT_EQ(le16(&replies[0].bytes[18]), 120u);
    EXPECT_EQ(replies[1].bytes.size(), 40u);       // QueryKeymap: 32 key bytes
    EXPECT_EQ(replies[2].bytes[1], GrabSuccess);
    EXPECT_EQ(replies[3].bytes[1], GrabSuccess);
    Window other = XCreateSimpleWindow(xlib, root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(xlib, other);
    EXPECT_EQ(XGrabPointer(xlib, other, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              AlreadyGrabbed);
    EXPECT_EQ(XGrabKeyboard(xlib, other, False, GrabModeAsync, GrabModeAsync, CurrentTime),
              AlreadyGrabbed);

    ASSERT_EQ(core11WriteUngrabPointer(link), 1);
    ASSERT_EQ(core11WriteUngrabKeyboard(link), 1);
    ASSERT_EQ(core11WriteUngrabButton(link, AnyButton, window, AnyModifier), 1);
    ASSERT_EQ(core11WriteUngrabKey(link, AnyKey, window, AnyModifier), 1);
    ASSERT_EQ(core11WriteGrabServer(link), 1);
    ASSERT_EQ(xprotoWriteUngrabServer(writer), 1);
    roundTrip();
    expectNoErrors();
    EXPECT_EQ(XGrabPointer(xlib, other, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess);
    EXPECT_EQ(XGrabKeyboard(xlib, other, False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XUngrabPointer(xlib, CurrentTime);
    XUngrabKeyboard(xlib, CurrentTime);
    XDestroyWindow(xlib, other);
    XSync(xlib, False);
}

TEST_F(CodecRoad, LongRequestsTakeTheBigForm)
{
    int major = 0, event = 0, error = 0;
    ASSERT_TRUE(XQueryExtension(xlib, "BIG-REQUESTS", &major, &event, &error));
    ASSERT_NE(xproxyNewRequest(link, (uint8_t)major, 0, 4), nullptr); // BigReqEnable
    std::vector<uint8_t> data(300001);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + i / 1000);
    ASSERT_EQ(xprotoWriteChangeProperty(writer, PropModeReplace, (uint32_t)root, XA_CUT_BUFFER0,
                                        XA_STRING, 8, (uint32_t)data.size(), data.data()),
              1);
    roundTrip();
    expectNoErrors();
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *seen = nullptr;
    ASSERT_EQ(XGetWindowProperty(xlib, root, XA_CUT_BUFFER0, 0, 100000, False, XA_STRING, &type,
                                 &format, &count, &after, &seen),
              Success);
    ASSERT_EQ(count, data.size());
    EXPECT_EQ(memcmp(seen, data.data(), data.size()), 0);
    XFree(seen);
}

} // namespace
