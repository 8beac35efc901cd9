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

// ---- Motion ----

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
