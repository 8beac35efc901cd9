// Proxy/xdisplay.cpp - the per-depth GC cache, the survey of selection
// owners and the text of Xlib errors.
//
// A GC can only draw into drawables of its own depth, so image and glyph
// code would otherwise create and free a GC for every pixmap it fills. The
// cache makes them once per (display, screen) and drops them when Xlib
// closes the display: a cache that outlived its Display could be matched
// by a later Display at the same address and hand out foreign GCs.
#include "Proxy/xdisplay.h"

#include <X11/Xlibint.h>
#include <X11/extensions/Xdbe.h>
#include <cstdio>
#include <cstdlib>

#include "Proxy/xproto.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "xhelpers/misc.h"
#include "xhelpers/xtarget.h"

DepthGCCache *dispDepthGCList;

// ---- Cache list ----

static DepthGCCache *findCache(Display *display, int screen) {
    for (DepthGCCache *c = dispDepthGCList; c; c = c->next)
        if (c->display == display && c->screen == screen)
            return c;
    return NULL;
}

static bool displayHasCache(Display *display) {
    for (DepthGCCache *c = dispDepthGCList; c; c = c->next)
        if (c->display == display)
            return true;
    return false;
}

static void listAppend(DepthGCCache *cache) {
    cache->next = NULL;
    if (!dispDepthGCList) {
        cache->prev = cache;
        dispDepthGCList = cache;
        return;
    }
    DepthGCCache *tail = dispDepthGCList->prev;
    tail->next = cache;
    cache->prev = tail;
    dispDepthGCList->prev = cache;
}

static void listRemove(DepthGCCache *cache) {
    if (cache == dispDepthGCList) {
        dispDepthGCList = cache->next;
        if (dispDepthGCList)
            dispDepthGCList->prev = cache->prev;
        return;
    }
    cache->prev->next = cache->next;
    if (cache->next)
        cache->next->prev = cache->prev;
    else
        dispDepthGCList->prev = cache->prev;
}

// ---- Building ----

static GC makeDepthGC(Display *display, Window root, int depth) {
    Pixmap pixmap = XCreatePixmap(display, root, 1, 1, unsigned(depth));
    XGCValues values;
    values.foreground = 1;
    values.background = 0;
    values.graphics_exposures = False;
    GC gc = XCreateGC(display, pixmap, GCForeground | GCBackground | GCGraphicsExposures, &values);
    XFreePixmap(display, pixmap);
    return gc;
}

static void addDepth(DepthGCCache *cache, Window root, int depth) {
    if (depth > 0 && depth < dispDepthGCSlots && !cache->gcs[depth])
        cache->gcs[depth] = makeDepthGC(cache->display, root, depth);
}

static void fillCache(DepthGCCache *cache) {
    Screen *screen = ScreenOfDisplay(cache->display, cache->screen);
    Window root = RootWindowOfScreen(screen);
    for (int i = 0; i < screen->ndepths; i++)
        addDepth(cache, root, screen->depths[i].depth);
    int count = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(cache->display, &count);
    for (int i = 0; formats && i < count; i++)
        addDepth(cache, root, formats[i].depth);
    if (formats)
        XFree(formats);
}

static DepthGCCache *newCache(Display *display, int screen) {
    DepthGCCache *cache = static_cast<DepthGCCache *>(memCalloc(1, sizeof(DepthGCCache)));
    if (!cache) {
        logProblem(msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
        return NULL;
    }
    // One close hook per display serves all of its screens.
    if (!displayHasCache(display)) {
        XExtCodes *codes = XAddExtension(display);
        if (!codes) {
            free(cache);
            logProblem(msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
            return NULL;
        }
        XESetCloseDisplay(display, codes->extension, dispDepthGCRelease);
    }
    cache->display = display;
    cache->screen = screen;
    fillCache(cache);
    listAppend(cache);
    return cache;
}

GC dispDepthGC(Display *display, int screen, int depth) {
    if (depth < 0 || depth >= dispDepthGCSlots || screen < 0 || screen >= ScreenCount(display))
        return NULL;
    DepthGCCache *cache = findCache(display, screen);
    if (!cache)
        cache = newCache(display, screen);
    return cache ? cache->gcs[depth] : NULL;
}

int dispDepthGCRelease(Display *display, XExtCodes *) {
    DepthGCCache *next;
    for (DepthGCCache *c = dispDepthGCList; c; c = next) {
        next = c->next;
        if (c->display != display)
            continue;
        for (GC gc : c->gcs)
            if (gc)
                XFreeGC(display, gc);
        listRemove(c);
        free(c);
    }
    return 0;
}

// ---- Selection owners ----

Window *dispListSelectionOwners(Display *display, uint32_t *count) {
    uint32_t capacity = 1024;  // atom 0 and room for 1023 owners
    Window *owners = static_cast<Window *>(memAlloc(capacity * sizeof(Window)));
    *count = 0;
    if (!owners)
        return NULL;
    owners[0] = None;
    // Only the trap's own handler flags the refusal that ends the survey;
    // under any other handler it would never end.
    XErrorHandler previous = XSetErrorHandler(xtgtErrorHandler);
    xtgtTrapErrors(display);
    uint32_t atom = 1;
    for (;; atom++) {
        if (atom == capacity) {
            void *grown = memRealloc(owners, (capacity + 1) * sizeof(Window));
            if (!grown)
                break;
            owners = static_cast<Window *>(grown);
            capacity++;
        }
        Window owner = XGetSelectionOwner(display, atom);
        if (xtgtTrappedError)
            break;
        owners[atom] = owner;
    }
    xtgtUntrapErrors();
    XSetErrorHandler(previous);
    *count = atom;
    return owners;
}

// ---- Error texts ----

static const char *const coreErrorNames[] = {
    "0",         "BadRequest", "BadValue",    "BadWindow", "BadPixmap",         "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess",       "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",   "BadLength",         "BadImplementation",
};

const char *dispErrorText(XErrorEvent *event) {
    char own[128];
    const char *name = own;
    unsigned code = event->error_code;
    if (code < sizeof(coreErrorNames) / sizeof(coreErrorNames[0]))
        name = coreErrorNames[code];
    else if (event->display)
        XGetErrorText(event->display, int(code), own, sizeof(own));
    else
        snprintf(own, sizeof(own), "%u", code);
    const char *where = event->display ? xmiscShortDisplayName(event->display) : "?";
    char *text = msgRingAlloc(256);
    snprintf(text, 256, "X error %s %s in %s #%lu from %s", name,
             xmiscNumberText(unsigned(event->resourceid)),
             xprotoRequestName(event->request_code, event->minor_code), event->serial, where);
    return text;
}

// ---- Colour cells ----

void dispAllocBlackWhite(Display *display, uint32_t colormap, uint32_t *black, uint32_t *white)
{
    XColor colors[2] = {};
    colors[1].red = colors[1].green = colors[1].blue = 0xFFFF;
    if (!XAllocColor(display, colormap, &colors[0]) || !XAllocColor(display, colormap, &colors[1])) {
        logProblem("UNE", __FILE__, __LINE__);
        return;
    }
    *black = static_cast<uint32_t>(colors[0].pixel);
    *white = static_cast<uint32_t>(colors[1].pixel);
}

// ---- Properties ----

const char *dispGetProperty(Display *display, uint32_t window, uint32_t property,
                            unsigned char **data, unsigned long *count, uint32_t *type,
                            int *format)
{
    Atom actualType = None;
    unsigned long after = 0;
    *data = NULL;
    *count = 0;
    // The length is in 32-bit units: ask for everything there can be.
    if (XGetWindowProperty(display, window, property, 0, 0x7FFFFFFF, False, AnyPropertyType,
                           &actualType, format, count, &after, data) != Success) {
        *data = NULL;
        *count = 0;
        return "XGetWindowProperty() failed";
    }
    *type = static_cast<uint32_t>(actualType);
    if (*data == NULL)
        *data = static_cast<unsigned char *>(Xmalloc(1));
    return *data ? NULL : "XGetWindowProperty() failed";
}

// ---- Extensions ----

int dispQueryDbe(Display *display, int *major, int *minor)
{
    static bool nonStandardLogged;
    XExtCodes *codes = xmiscFindExtension(display, "DOUBLE-BUFFER");
    if (codes == NULL)
        return 0;
    if (codes->first_error < 1) {
        if (!nonStandardLogged)
            logEmit(logErrorChannel, __FILE__, __LINE__,
                    logFormat("Can't support non-standard DOUBLE-BUFFER extension"));
        nonStandardLogged = true;
        return 0;
    }
    return XdbeQueryExtension(display, major, minor) ? 1 : 0;
}
