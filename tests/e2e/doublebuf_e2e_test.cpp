// e2e/doublebuf_e2e_test.cpp - DOUBLE-BUFFER through the program in front
// of Xvfb, which has it: xdpyinfo's report, the pictures a double-buffering
// client shows after each swap action, the visual info the program answers
// itself, a back buffer's window, and the errors, all as directly.
// gtest first: Xlib defines None as a macro, gtest has a type of that name.
#include <gtest/gtest.h>

#include "e2e/programfixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdbe.h>

#include <string>
#include <vector>

namespace {

ClientResult runOn(const std::string &display, const std::vector<std::string> &argv)
{
    return runXClient(display, argv, 20000, {"XAUTHORITY=/nonexistent"});
}

std::vector<int> errorCodes;
std::vector<unsigned long> errorValues;
int keepError(Display *, XErrorEvent *event)
{
    errorCodes.push_back(event->error_code);
    errorValues.push_back(event->resourceid);
    return 0;
}

// What a client of the display sees of DOUBLE-BUFFER.
struct Seen {
    std::vector<std::string> pictures; // after each swap, per swap action
    std::vector<std::string> visuals;  // of every screen, and of a pixmap's
    std::vector<int> errors;
    std::vector<unsigned long> badValues;
    bool attributesNameTheWindow = false;
};

std::string picture(Display *d, Window window)
{
    XImage *image = XGetImage(d, window, 0, 0, 60, 40, AllPlanes, ZPixmap);
    if (!image)
        return "no image";
    std::string bytes(image->data, (size_t)image->bytes_per_line * image->height);
    XDestroyImage(image);
    return bytes;
}

std::vector<std::string> visualText(XdbeScreenVisualInfo *info, int screens)
{
    std::vector<std::string> out;
    for (int s = 0; s < screens; s++) {
        std::string text;
        for (int i = 0; i < info[s].count; i++)
            text += std::to_string(info[s].visinfo[i].visual) + "/" +
                    std::to_string(info[s].visinfo[i].depth) + "/" +
                    std::to_string(info[s].visinfo[i].perflevel) + " ";
        out.push_back(text);
    }
    return out;
}

Seen seenOn(const std::string &display)
{
    Seen seen;
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return seen;
    XErrorHandler saved = XSetErrorHandler(keepError);
    errorCodes.clear();
    errorValues.clear();
    int major, minor;
    if (!XdbeQueryExtension(d, &major, &minor)) {
        XCloseDisplay(d);
        return seen;
    }
    Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    for (XdbeSwapAction action : {XdbeBackground, XdbeUntouched, XdbeCopied}) {
        XSetWindowAttributes attributes = {};
        attributes.background_pixel = 0x203040;
        attributes.override_redirect = True;
        Window window =
            XCreateWindow(d, root, 30, 30, 60, 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &attributes);
        XMapWindow(d, window);
        XSync(d, False);
        XdbeBackBuffer back = XdbeAllocateBackBufferName(d, window, action);
        XdbeBackBufferAttributes *owner = XdbeGetBackBufferAttributes(d, back);
        seen.attributesNameTheWindow = owner && owner->window == window;
        XFree(owner);
        XdbeSwapInfo swap = {window, action};
        const unsigned long colours[] = {0xff0000, 0x00ff00};
        for (int round = 0; round < 2; round++) {
            XSetForeground(d, gc, colours[round]);
            XFillRectangle(d, back, gc, 10 * round, 5 * round, 30, 20);
            XdbeBeginIdiom(d);
            XdbeSwapBuffers(d, &swap, 1);
            XdbeEndIdiom(d);
            seen.pictures.push_back(picture(d, window));
        }
        XdbeDeallocateBackBufferName(d, back);
        // No back buffer any more: the window cannot be swapped.
        XdbeSwapBuffers(d, &swap, 1);
        XSync(d, False);
        XDestroyWindow(d, window);
    }
    int screens = 0;
    XdbeScreenVisualInfo *all = XdbeGetVisualInfo(d, nullptr, &screens);
    seen.visuals = visualText(all, screens);
    XdbeFreeVisualInfo(all);
    Pixmap pixmap = XCreatePixmap(d, root, 4, 4, DefaultDepth(d, 0));
    Drawable drawables[] = {pixmap, root};
    screens = 2;
    XdbeScreenVisualInfo *some = XdbeGetVisualInfo(d, drawables, &screens);
    std::vector<std::string> more = visualText(some, screens);
    seen.visuals.insert(seen.visuals.end(), more.begin(), more.end());
    XdbeFreeVisualInfo(some);
    // Neither a window nor a pixmap.
    Drawable gcId = XGContextFromGC(gc);
    screens = 1;
    XdbeFreeVisualInfo(XdbeGetVisualInfo(d, &gcId, &screens));
    XdbeDeallocateBackBufferName(d, pixmap);
    XSync(d, False);
    seen.errors = errorCodes;
    for (unsigned long value : errorValues)
        seen.badValues.push_back(value == pixmap ? 1 : value == gcId ? 2 : 0);
    XFreePixmap(d, pixmap);
    XFreeGC(d, gc);
    XSetErrorHandler(saved);
    XCloseDisplay(d);
    return seen;
}

using DoubleBuffer = ProgramFixture;

TEST_F(DoubleBuffer, AClientSeesWhatItSeesDirectly)
{
    Seen direct = seenOn(real());
    Seen through = seenOn(proxy);
    ASSERT_EQ(direct.pictures.size(), 6u);
    ASSERT_EQ(through.pictures.size(), 6u) << run->log();
    for (size_t i = 0; i < direct.pictures.size(); i++)
        EXPECT_TRUE(through.pictures[i] == direct.pictures[i]) << "picture " << i;
    EXPECT_NE(direct.pictures[0], direct.pictures[1]);
    EXPECT_TRUE(direct.attributesNameTheWindow);
    EXPECT_TRUE(through.attributesNameTheWindow);
    ASSERT_EQ(direct.visuals.size(), 3u);
    EXPECT_NE(direct.visuals[0], "");
    EXPECT_EQ(through.visuals, direct.visuals);
    // BadMatch for each swap of a window without back buffer, BadDrawable
    // for the GC, DbeBadBuffer for the pixmap.
    ASSERT_EQ(direct.errors.size(), 5u);
    EXPECT_EQ(through.errors, direct.errors);
    EXPECT_EQ(through.badValues, direct.badValues);

    auto dbePart = [](const std::string &text) {
        size_t at = text.find("DOUBLE-BUFFER version");
        return at == std::string::npos ? std::string("none") : text.substr(at);
    };
    ClientResult info = runOn(proxy, {"xdpyinfo", "-ext", "DOUBLE-BUFFER"});
    ClientResult infoDirect = runOn(real(), {"xdpyinfo", "-ext", "DOUBLE-BUFFER"});
    EXPECT_NE(dbePart(infoDirect.output), "none");
    EXPECT_EQ(dbePart(info.output), dbePart(infoDirect.output));
}

} // namespace

namespace {

// Without DOUBLE-BUFFER on the display and without Multi-Buffering to
// emulate it, the program does not offer it.
TEST_F(DoubleBuffer, ADisplayWithoutItGetsNone)
{
    XvfbOptions options;
    options.extraArgs = {"-extension", "DOUBLE-BUFFER"};
    start(options, {"emulateDoubleBuffer", "on"});
    Display *d = XOpenDisplay(proxy.c_str());
    ASSERT_NE(d, nullptr);
    int major = 0, minor = 0;
    EXPECT_FALSE(XdbeQueryExtension(d, &major, &minor));
    XCloseDisplay(d);
    EXPECT_NE(run->log().find("does not support extension DOUBLE-BUFFER"), std::string::npos)
        << run->log();
}

} // namespace
