// xhelpers/divedecursors.cpp - what the remote-control library shows on a
// display: built-in cursors and the cursor setters, the motion primitive of
// all injected motion, pointer marks that follow a remote user, highlight
// animations, and a few small helpers.
#include <X11/Xatom.h>
#include <X11/Xlibint.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <cstring>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/timeval.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"

namespace {

void une(int line)
{
    logProblem("UNE", __FILE__, line);
}

XColor namedColor(unsigned short red, unsigned short green, unsigned short blue)
{
    XColor color{};
    color.red = red;
    color.green = green;
    color.blue = blue;
    color.flags = DoRed | DoGreen | DoBlue;
    return color;
}

const XColor black = namedColor(0, 0, 0);
const XColor white = namedColor(0xffff, 0xffff, 0xffff);
const XColor red = namedColor(0xffff, 0, 0);

// A cursor of two bitmaps given as rows of up to 32 pixels (bit 0 the
// leftmost pixel).
Cursor bitmapCursor(Display *display, int screen, unsigned width, unsigned height,
                    const uint8_t *source, const uint8_t *mask, XColor foreground,
                    XColor background, unsigned hotX, unsigned hotY)
{
    Window root = RootWindow(display, screen);
    Pixmap sourceMap = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(source),
                                             width, height);
    Pixmap maskMap = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(mask),
                                           width, height);
    Cursor cursor = None;
    if (sourceMap && maskMap)
        cursor = XCreatePixmapCursor(display, sourceMap, maskMap, &foreground, &background, hotX,
                                     hotY);
    if (sourceMap)
        XFreePixmap(display, sourceMap);
    if (maskMap)
        XFreePixmap(display, maskMap);
    return cursor;
}

// 32 x 32 pictures drawn as text rows ('#' set, anything else clear).
void drawRows(uint8_t *bitmap, int width, const char *const *rows, int count)
{
    for (int y = 0; y < count; y++)
        for (int x = 0; rows[y][x] && x < width; x++)
            if (rows[y][x] == '#')
                xrcBitmapSetBit(bitmap, width, x, y);
}

Cursor pictureCursor(Display *display, int screen, const char *const *rows, int count)
{
    uint8_t source[32 * 4] = {}, mask[32 * 4] = {};
    drawRows(source, 32, rows, count);
    // The mask: the picture grown by one pixel, so it shows on any ground.
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    int sx = x + dx, sy = y + dy;
                    if (sx >= 0 && sx < 32 && sy >= 0 && sy < 32 &&
                        (source[sy * 4 + sx / 8] & (1 << (sx % 8))))
                        xrcBitmapSetBit(mask, 32, x, y);
                }
    return bitmapCursor(display, screen, 32, 32, source, mask, black, white, 16, 16);
}

const char *const cameraRows[] = {
    "", "", "", "", "", "",
    "          ######",
    "         #      #",
    "   ######        ########",
    "   #                     #",
    "   #  ###     ######     #",
    "   #        ##      ##   #",
    "   #       #          #  #",
    "   #      #    ##      # #",
    "   #      #   #  #     # #",
    "   #      #   #  #     # #",
    "   #      #    ##      # #",
    "   #       #          #  #",
    "   #        ##      ##   #",
    "   #          ######     #",
    "   #                     #",
    "    #####################",
};

const char *const clapperRows[] = {
    "", "", "", "",
    "   ######################",
    "   #  ##  ##  ##  ##  ###",
    "   # ##  ##  ##  ##  ## #",
    "   ######################",
    "",
    "   ######################",
    "   #  ##  ##  ##  ##  ## #",
    "   ######################",
    "   #                    #",
    "   #                    #",
    "   #                    #",
    "   #                    #",
    "   #                    #",
    "   #                    #",
    "   #                    #",
    "   #                    #",
    "   ######################",
};

}  // namespace

// ---- Built-in cursors ----

void xrcBitmapSetBit(uint8_t *bitmap, int width, int x, int y)
{
    int rowBytes = (width + 7) / 8;
    bitmap[y * rowBytes + x / 8] |= uint8_t(1 << (x % 8));
}

Cursor xrcArrowCursor(Display *display)
{
    return XCreateFontCursor(display, XC_left_ptr);
}

Cursor xrcWatchCursor(Display *display)
{
    return XCreateFontCursor(display, XC_watch);
}

Cursor xrcFleurCursor(Display *display)
{
    return XCreateFontCursor(display, XC_fleur);
}

Cursor xrcInvisibleCursor(Display *display, int screen)
{
    static const uint8_t clear[1] = {0};
    return bitmapCursor(display, screen, 1, 1, clear, clear, black, white, 0, 0);
}

Cursor xrcCameraCursor(Display *display, int screen)
{
    return pictureCursor(display, screen, cameraRows, int(sizeof cameraRows / sizeof *cameraRows));
}

Cursor xrcClapperCursor(Display *display, int screen)
{
    return pictureCursor(display, screen, clapperRows,
                         int(sizeof clapperRows / sizeof *clapperRows));
}

void xrcFreeCursor(Display *display, Cursor cursor)
{
    if (cursor)
        XFreeCursor(display, cursor);
}

// ---- Cursor setters ----

namespace {

// The cursor and warp operations drive the core pointer only.
int corePointerOnly(uint32_t device, int line)
{
    if (device == xrcCorePointer)
        return 1;
    logProblem("WIP", __FILE__, line);
    return 0;
}

void flushIfAsked(Display *display)
{
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
}

// A made cursor is the window's (or the grab's) for the server; ours goes
// at once.
void applyMade(Display *display, Window window, Cursor cursor)
{
    xrcSetCursor(display, window, xrcCorePointer, cursor);
    xrcFreeCursor(display, cursor);
    flushIfAsked(display);
}

struct Bitmaps {
    uint8_t *source;
    uint8_t *mask;
};

// Two cleared bitmaps of width x height; both NULL when memory runs out.
Bitmaps newBitmaps(unsigned width, unsigned height)
{
    if (width > 0xffff || height > 0xffff)
        return Bitmaps{};   // beyond what a pixmap can be
    size_t bytes = size_t((width + 7) / 8) * height;
    Bitmaps maps{static_cast<uint8_t *>(memCalloc(1, bytes)),
                 static_cast<uint8_t *>(memCalloc(1, bytes))};
    if (!maps.source || !maps.mask) {
        free(maps.source);
        free(maps.mask);
        maps = Bitmaps{};
    }
    return maps;
}

void freeBitmaps(Bitmaps maps)
{
    free(maps.source);
    free(maps.mask);
}

Cursor frameCursor(Display *display, int screen, unsigned width, unsigned height)
{
    Bitmaps maps = width && height ? newBitmaps(width, height) : Bitmaps{};
    if (!maps.source)
        return None;
    for (unsigned y = 0; y < height; y++)
        for (unsigned x = 0; x < width; x++) {
            xrcBitmapSetBit(maps.source, int(width), int(x), int(y));
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1)
                xrcBitmapSetBit(maps.mask, int(width), int(x), int(y));
        }
    Cursor cursor = bitmapCursor(display, screen, width, height, maps.source, maps.mask, white,
                                 black, width / 2, height / 2);
    freeBitmaps(maps);
    return cursor;
}

Cursor crossCursor(Display *display, int screen, unsigned width, unsigned height)
{
    Bitmaps maps = width >= 3 && height >= 3 ? newBitmaps(width, height) : Bitmaps{};
    if (!maps.source)
        return None;
    for (unsigned x = 0; x < width; x++)
        xrcBitmapSetBit(maps.source, int(width), int(x), int(height / 2));
    for (unsigned y = 0; y < height; y++)
        xrcBitmapSetBit(maps.source, int(width), int(width / 2), int(y));
    memcpy(maps.mask, maps.source, size_t((width + 7) / 8) * height);
    Cursor cursor = bitmapCursor(display, screen, width, height, maps.source, maps.mask, black,
                                 white, width / 2, height / 2);
    freeBitmaps(maps);
    return cursor;
}

// The small signs are drawn from their shapes: 16 x 16 (the stop sign 20 x
// 16) bitmaps, rows of up to three bytes.
struct SmallPicture {
    uint8_t source[16 * 3];
    uint8_t mask[16 * 3];
};

double squared(double value)
{
    return value * value;
}

Cursor noEntryCursor(Display *display, int screen)
{
    SmallPicture picture{};
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            double distance = squared(x - 7.5) + squared(y - 7.5);
            int ring = distance <= squared(7.6) && distance >= squared(5.4);
            int bar = distance < squared(5.4) && (x - y <= 1 && y - x <= 1);
            if (ring || bar)
                xrcBitmapSetBit(picture.source, 16, x, y);
        }
    return bitmapCursor(display, screen, 16, 16, picture.source, picture.source, red, white, 7, 7);
}

// Letters of three by five pixels, rows top down, bit 2 the leftmost pixel.
const uint8_t stopLetters[4][5] = {
    {7, 4, 7, 1, 7},  // S
    {7, 2, 2, 2, 2},  // T
    {7, 5, 5, 5, 7},  // O
    {7, 5, 7, 4, 4},  // P
};

int inOval(int x, int y, double a, double b)
{
    return squared((x + 0.5 - 10) / a) + squared((y + 0.5 - 8) / b) <= 1.0;
}

Cursor stopCursor(Display *display, int screen)
{
    SmallPicture picture{};
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 20; x++) {
            if (!inOval(x, y, 10, 8))
                continue;
            xrcBitmapSetBit(picture.mask, 20, x, y);
            if (!inOval(x, y, 8.6, 6.6))
                xrcBitmapSetBit(picture.source, 20, x, y);
        }
    for (int letter = 0; letter < 4; letter++)
        for (int row = 0; row < 5; row++)
            for (int column = 0; column < 3; column++)
                if (stopLetters[letter][row] & (4 >> column))
                    xrcBitmapSetBit(picture.source, 20, 3 + letter * 4 + column, 5 + row);
    return bitmapCursor(display, screen, 20, 16, picture.source, picture.mask, red, white, 10, 8);
}

Cursor pauseCursor(Display *display, int screen)
{
    SmallPicture picture{};
    for (int y = 1; y < 15; y++)
        for (int x = 3; x < 13; x++) {
            xrcBitmapSetBit(picture.mask, 16, x, y);
            if (y >= 2 && y <= 13 && ((x >= 4 && x <= 6) || (x >= 9 && x <= 11)))
                xrcBitmapSetBit(picture.source, 16, x, y);
        }
    return bitmapCursor(display, screen, 16, 16, picture.source, picture.mask, black, white, 8, 8);
}

Cursor playCursor(Display *display, int screen)
{
    SmallPicture picture{};
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            double offset = y + 0.5 - 8;
            if (x >= 4 && x <= 12 && offset * offset <= squared((12 - x) * 0.75 + 0.5))
                xrcBitmapSetBit(picture.source, 16, x, y);
            if (x >= 3 && x <= 13 && offset * offset <= squared((13 - x) * 0.75 + 1.5))
                xrcBitmapSetBit(picture.mask, 16, x, y);
        }
    return bitmapCursor(display, screen, 16, 16, picture.source, picture.mask, white, black, 8, 8);
}

Cursor dotCursor(Display *display, int screen)
{
    // The hot spot lies inside the 2 x 2 picture, as the protocol asks: a
    // server may refuse one outside it with BadMatch.
    static const uint8_t dot[2] = {3, 0};
    return bitmapCursor(display, screen, 2, 2, dot, dot, black, white, 0, 0);
}

}  // namespace

void xrcSetCursor(Display *display, Window window, uint32_t device, Cursor cursor)
{
    if (!corePointerOnly(device, __LINE__))
        return;
    if (window)
        XDefineCursor(display, window, cursor);
    else
        XChangeActivePointerGrab(display, 0, cursor, CurrentTime);
    flushIfAsked(display);
}

void xrcSetFrameCursor(Display *display, int screen, Window window, uint32_t device,
                       unsigned width, unsigned height)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, frameCursor(display, screen, width, height));
}

void xrcSetCrossCursor(Display *display, int screen, Window window, uint32_t device,
                       unsigned width, unsigned height)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, crossCursor(display, screen, width, height));
}

void xrcSetLeftButtonCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, XCreateFontCursor(display, 74));
}

void xrcSetMiddleButtonCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, XCreateFontCursor(display, 82));
}

void xrcSetRightButtonCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, XCreateFontCursor(display, 100));
}

void xrcSetHandCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, XCreateFontCursor(display, 60));
}

void xrcSetXCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, XCreateFontCursor(display, 0));
}

void xrcSetArrowCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, xrcArrowCursor(display));
}

void xrcSetWatchCursor(Display *display, int, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, xrcWatchCursor(display));
}

void xrcSetInvisibleCursor(Display *display, int screen, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, xrcInvisibleCursor(display, screen));
}

void xrcSetNoEntryCursor(Display *display, int screen, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, noEntryCursor(display, screen));
}

void xrcSetStopCursor(Display *display, int screen, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, stopCursor(display, screen));
}

void xrcSetPauseCursor(Display *display, int screen, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, pauseCursor(display, screen));
}

void xrcSetPlayCursor(Display *display, int screen, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, playCursor(display, screen));
}

void xrcSetDotCursor(Display *display, int screen, Window window, uint32_t device)
{
    if (corePointerOnly(device, __LINE__))
        applyMade(display, window, dotCursor(display, screen));
}

// ---- Motion ----

void xrcWarpPointerBy(Display *display, uint32_t device, int dx, int dy)
{
    if (!corePointerOnly(device, __LINE__))
        return;
    XWarpPointer(display, None, None, 0, 0, 0, 0, dx, dy);
    flushIfAsked(display);
}

void xrcWarpPointerTo(Display *display, uint32_t device, Window window, int x, int y)
{
    if (!corePointerOnly(device, __LINE__))
        return;
    XWarpPointer(display, None, window, 0, 0, 0, 0, x, y);
    flushIfAsked(display);
}

const char *xrcMoveDevice(XrcState *state, uint32_t device, int screen, int x, int y, int flush)
{
    Display *display = state->display;
    if (device == xrcCorePointer) {
        if (state->backend == xrcBackendControl)
            ctlFakeMotion(display, screen, x, y, 0);
        else
            XWarpPointer(display, None, RootWindow(display, screen), 0, 0, 0, 0, x, y);
    } else {
        int axes[2] = {x, y};
        switch (state->backend) {
        case xrcBackendXtest:
        case xrcBackendControl: {
            if (const char *error = xrcOpenDevice(state, device))
                return error;
            if (state->backend == xrcBackendXtest)
                XTestFakeDeviceMotionEvent(display, state->devices[device].device, False, 0, axes,
                                           2, 0);
            else
                ctlFakeDeviceMotion(display, uint8_t(device), 0, 0, axes, 2, 0);
            xrcCloseDevice(state, device);
            break;
        }
        default:
            une(__LINE__);
            break;
        }
    }
    if (flush == 1)
        xrcFlush(state);
    xrcStats.motions++;
    return NULL;
}
