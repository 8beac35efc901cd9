// xhelpers/divedemarks.cpp - pointer marks that follow a remote user (an X
// Input 2 master pointer, or a shaped override-redirect window where that
// is missing), highlight animations drawn inverted on the root, and the
// library's small helpers: an input-only window, releasing all that is
// held, the nesting counter and the event-queue helpers.
#include <X11/Xlibint.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <cstdio>
#include <cstring>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/timeval.h"
#include "runtime/units.h"
#include "xhelpers/divede.h"
#include "xhelpers/misc.h"

namespace {

void une(int line)
{
    logProblem("UNE", __FILE__, line);
}

// Where a parked master pointer waits: far outside any screen.
constexpr double parkedAt = 16384.0;

void freeMarkColors(Display *display, PointerMark *mark)
{
    if (!mark->colorsAllocated)
        return;
    unsigned long pixels[2] = {mark->foregroundPixel, mark->backgroundPixel};
    XFreeColors(display, mark->colormap, pixels, 2, 0);
    mark->colorsAllocated = 0;
}

// The master pointer of the name, made when missing; 0 when X Input 2 is
// not there or the server would not make one.
int masterPointer(XrcState *state, const char *name, int *device)
{
    Display *display = state->display;
    // The version the program's held-input watch announces on the same
    // connection: a display refuses a lower one once a higher was given.
    int major = 2, minor = 2;
    if (state->xinputVersion < unitVersionCode(2, 0) ||
        xrcXIQueryVersion(display, state->xinputOpcode, &major, &minor) != Success)
        return 0;
    if (xrcMarkMasterOf(state, name, device))
        return 1;
    XrcHierarchyChange add{1, {reinterpret_cast<uintptr_t>(name), 1, 1, 0}};
    if (xrcXIChangeHierarchy(display, state->xinputOpcode, &add, 1) != Success)
        return 0;
    return xrcMarkMasterOf(state, name, device);
}

void createPointerMark(XrcState *state, int screen, int device, PointerMark *mark)
{
    Display *display = state->display;
    Cursor cursor = xrcInvisibleCursor(display, screen);
    xrcXIChangeCursor(display, state->xinputOpcode, device, RootWindow(display, screen), cursor);
    xrcFreeCursor(display, cursor);
    *mark = PointerMark{};
    mark->kind = 1;
    mark->screen = screen;
    mark->xinputOpcode = state->xinputOpcode;
    mark->deviceId = device;
    xrcParkMark(state, mark);
}

void createWindowMark(Display *display, int screen, Window parent, int depth, Visual *visual,
                      Colormap colormap, PointerMark *mark)
{
    *mark = PointerMark{};
    mark->kind = 2;
    mark->screen = screen;
    mark->depth = depth;
    mark->colormap = colormap;
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.backing_store = Always;
    attributes.save_under = True;
    attributes.override_redirect = True;
    attributes.colormap = colormap;
    mark->window = XCreateWindow(display, parent, 0, 0, 1, 1, 0, depth, InputOutput, visual,
                                 CWBackPixel | CWBorderPixel | CWBackingStore | CWSaveUnder |
                                     CWOverrideRedirect | CWColormap,
                                 &attributes);
    xrcSetInvisibleCursor(display, screen, mark->window, xrcCorePointer);
}

// An inverting GC on the screen's root that draws through the windows on
// it; None when the server would not make one.
GC invertingGC(Display *display, Drawable drawable, unsigned long mask, XGCValues *values)
{
    values->function = GXinvert;
    values->subwindow_mode = IncludeInferiors;
    values->line_style = LineSolid;
    return XCreateGC(display, drawable, mask | GCFunction | GCSubwindowMode | GCLineStyle, values);
}

void drawCircles(Display *display, Window root, GC gc, int x, int y, uint64_t waitMs)
{
    for (int i = 0; i < 8; i++) {
        int diameter = 250 - 30 * i;
        XDrawArc(display, root, gc, x - 125 + 15 * i, y - 125 + 15 * i, unsigned(diameter),
                 unsigned(diameter), 0, 360 * 64);
        XFlush(display);
        timeSleepMs(waitMs);
    }
}

void drawFrames(Display *display, Window root, GC gc, int x, int y, unsigned width, unsigned height,
                uint64_t waitMs)
{
    for (unsigned n = 20;; n--) {
        // An area narrower than the inset has no frame there: a wrapped
        // size would draw across the whole screen.
        if (width > 2 * n && height > 2 * n)
            XDrawRectangle(display, root, gc, x + int(n), y + int(n), width - 2 * n,
                           height - 2 * n);
        XFlush(display);
        timeSleepMs(waitMs);
        if (n == 0)
            break;
    }
}

} // namespace

// ---- Pointer marks ----

int xrcMarkMasterOf(XrcState *state, const char *name, int *device)
{
    // The master is found by what its XTEST slave is attached to (or by
    // its own name): ids freed by earlier marks leave gaps, so no id can be
    // worked out from another.
    char slaveName[300], masterName[300];
    snprintf(slaveName, sizeof slaveName, "%s XTEST pointer", name);
    snprintf(masterName, sizeof masterName, "%s pointer", name);
    int count = 0, attached = -1, named = -1;
    XIDeviceInfo *list = XIQueryDevice(state->display, XIAllDevices, &count);
    for (int i = 0; list && i < count; i++) {
        if (list[i].use == XISlavePointer && strcmp(list[i].name, slaveName) == 0)
            attached = list[i].attachment;
        else if (list[i].use == XIMasterPointer && strcmp(list[i].name, masterName) == 0)
            named = list[i].deviceid;
    }
    for (int i = 0; attached >= 0 && list && i < count; i++)
        if (list[i].deviceid == attached && list[i].use != XIMasterPointer)
            attached = -1;
    if (list)
        XIFreeDeviceInfo(list);
    int found = attached >= 0 ? attached : named;
    if (found < 0)
        return 0;
    *device = found;
    return 1;
}

int xrcCreateMark(Display *display, int screen, const char *name, Window parent, int depth,
                  Visual *visual, Colormap colormap, int preferXInput2, int needShape,
                  PointerMark *mark)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    int device;
    if (state && preferXInput2 == 1 && masterPointer(state, name, &device)) {
        createPointerMark(state, screen, device, mark);
        return 1;
    }
    if (needShape && !xmiscFindExtension(display, "SHAPE"))
        return 0;
    createWindowMark(display, screen, parent, depth, visual, colormap, mark);
    return 1;
}

void xrcParkMark(XrcState *state, PointerMark *mark)
{
    Display *display = state->display;
    xrcXIWarpPointer(display, mark->xinputOpcode, mark->deviceId, None,
                     RootWindow(display, mark->screen), 0, 0, 0, 0, parkedAt, parkedAt);
    mark->visible = 0;
}

void xrcDestroyMark(Display *display, PointerMark *mark)
{
    if (display && mark->kind == 1) {
        const char *error;
        XrcState *state = xrcStateFor(display, 0, &error);
        if (state && mark->visible)
            xrcParkMark(state, mark);
        XrcHierarchyChange remove{2, {uintptr_t(mark->deviceId), XIFloating, 0, 0}};
        xrcXIChangeHierarchy(display, mark->xinputOpcode, &remove, 1);
        XFlush(display);
    } else if (display && mark->kind == 2) {
        XDestroyWindow(display, mark->window);
        freeMarkColors(display, mark);
        XFlush(display);
    } else if (display && mark->kind != 0) {
        une(__LINE__);
    }
    *mark = PointerMark{};
}

void xrcHideMark(Display *display, PointerMark *mark)
{
    if (mark->kind == 1) {
        const char *error;
        XrcState *state = xrcStateFor(display, 0, &error);
        if (state && mark->visible) {
            xrcParkMark(state, mark);
            XFlush(display);
        }
    } else if (mark->kind == 2) {
        if (mark->visible) {
            XUnmapWindow(display, mark->window);
            XLowerWindow(display, mark->window);
            XFlush(display);
        }
        mark->visible = 0;
    } else {
        une(__LINE__);
    }
}

void xrcMoveMark(Display *display, PointerMark *mark, int x, int y)
{
    if (mark->kind == 1) {
        xrcXIWarpPointer(display, mark->xinputOpcode, mark->deviceId, None,
                         RootWindow(display, mark->screen), 0, 0, 0, 0, x, y);
        XFlush(display);
        mark->visible = 1;
    } else if (mark->kind == 2) {
        XMoveWindow(display, mark->window, x - mark->hotX, y - mark->hotY);
        if (!mark->visible) {
            mark->visible = 1;
            XMapWindow(display, mark->window);
        }
        XRaiseWindow(display, mark->window);
        XFlush(display);
    } else {
        une(__LINE__);
    }
}

int xrcSetMarkColors(Display *display, PointerMark *mark, XColor *foreground, XColor *background)
{
    if (mark->kind != 2) {
        if (mark->kind != 1)
            une(__LINE__);
        return 0;
    }
    freeMarkColors(display, mark);
    if (XAllocColor(display, mark->colormap, foreground)) {
        if (XAllocColor(display, mark->colormap, background)) {
            mark->foregroundPixel = foreground->pixel;
            mark->backgroundPixel = background->pixel;
            mark->colorsAllocated = 1;
            return 1;
        }
        XFreeColors(display, mark->colormap, &foreground->pixel, 1, 0);
    }
    mark->foregroundPixel = BlackPixel(display, mark->screen);
    mark->backgroundPixel = WhitePixel(display, mark->screen);
    return 0;
}

void xrcSetMarkPixels(Display *display, PointerMark *mark, unsigned long foreground,
                      unsigned long background)
{
    if (mark->kind != 2) {
        if (mark->kind != 1)
            une(__LINE__);
        return;
    }
    freeMarkColors(display, mark);
    mark->foregroundPixel = foreground;
    mark->backgroundPixel = background;
}

void xrcSetMarkImage(Display *display, PointerMark *mark, unsigned width, unsigned height,
                     Pixmap pixmap, Pixmap mask, int hotX, int hotY)
{
    if (mark->kind != 2) {
        if (mark->kind != 1)
            une(__LINE__);
        return;
    }
    XSetWindowBackgroundPixmap(display, mark->window, pixmap);
    XResizeWindow(display, mark->window, width, height);
    XShapeCombineMask(display, mark->window, ShapeBounding, 0, 0, mask, ShapeSet);
    if (mark->visible) {
        XClearArea(display, mark->window, 0, 0, 0, 0, False);
        XFlush(display);
    }
    mark->hotX = int16_t(hotX);
    mark->hotY = int16_t(hotY);
}

uint32_t xrcMarkValid(const PointerMark *mark)
{
    return mark->kind == 1 || mark->kind == 2 ? mark->kind : 0;
}

int xrcMarkVisible(const PointerMark *mark)
{
    return xrcMarkValid(mark) && mark->visible;
}

Window xrcMarkWindow(const PointerMark *mark)
{
    return mark->kind == 2 ? mark->window : 0;
}

// ---- Highlights ----

void xrcHighlightPosition(Display *display, int screen, int x, int y)
{
    xrcLog(display, "Highlighting position %d,%d...", x, y);
    Window root = RootWindow(display, screen);
    XGCValues values{};
    values.line_width = 3;
    GC gc = invertingGC(display, root, GCLineWidth, &values);
    if (!gc)
        return;
    XGrabServer(display);
    drawCircles(display, root, gc, x, y, 15);
    timeSleepMs(100);
    drawCircles(display, root, gc, x, y, 20);
    XUngrabServer(display);
    XFreeGC(display, gc);
    XFlush(display);
}

void xrcHighlightGeometry(Display *display, int screen, int x, int y, unsigned width,
                          unsigned height)
{
    xrcLog(display, "Highlighting geometry %ux%u...", width, height);
    Window root = RootWindow(display, screen);
    XGCValues values{};
    GC gc = invertingGC(display, root, 0, &values);
    if (!gc)
        return;
    XGrabServer(display);
    drawFrames(display, root, gc, x, y, width, height, 10);
    drawFrames(display, root, gc, x, y, width, height, 15);
    XUngrabServer(display);
    XFreeGC(display, gc);
    XFlush(display);
}

void xrcDrawCrosshair(Display *display, Drawable drawable, int x, int y)
{
    XGCValues values{};
    GC gc = invertingGC(display, drawable, 0, &values);
    if (!gc)
        return;
    XSegment segments[2] = {{short(x), 0, short(x), 16384}, {0, short(y), 16384, short(y)}};
    XDrawSegments(display, drawable, gc, segments, 2);
    XFreeGC(display, gc);
    if (xrcGetOption(display, xrcOptFlush))
        XFlush(display);
}

// ---- Small helpers ----

Window xrcCreateInputWindow(Display *display, Window parent, int x, int y, unsigned width,
                            unsigned height, long eventMask)
{
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = eventMask;
    unsigned long mask = CWOverrideRedirect | (eventMask ? CWEventMask : 0);
    return XCreateWindow(display, parent, x, y, width, height, 0, CopyFromParent, InputOnly,
                         CopyFromParent, mask, &attributes);
}

const char *xrcReleaseAll(Display *display)
{
    XrcState *state = xrcFindState(display);
    if (!state || !(state->flags & xrcInjection))
        return NULL;
    const char *buttons = xrcReleaseAllButtons(display, xrcCorePointer);
    const char *keys = xrcReleaseAllKeys(display, xrcCoreKeyboard);
    return buttons ? buttons : keys;
}

int xrcNestingUp(Display *display)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    return state ? ++state->nestingCount : 0;
}

int xrcNestingDown(Display *display)
{
    const char *error;
    XrcState *state = xrcStateFor(display, 0, &error);
    return state ? --state->nestingCount : 0;
}

int xrcWindowShown(Display *display)
{
    return XGetSelectionOwner(display, Atom(61)) != None;
}

int xrcNextEventIs(Display *display, void *, int type)
{
    XEvent event;
    XPeekEvent(display, &event);
    return event.type == type;
}

void xrcDropMotionEvents(Display *display)
{
    XEvent event;
    while (XCheckTypedEvent(display, MotionNotify, &event)) {
    }
}
