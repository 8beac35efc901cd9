// Proxy/xdisplay.h - services on the proxy's own Xlib connection to a real
// display: the per-depth GC cache that image and glyph code draw pixmaps
// with, the survey of selection owners, and the text of an Xlib error event.
//
// Ownership: the GCs of the cache belong to the cache; callers use them and
// never free them. A display's entries live until its Xlib connection
// closes: XCloseDisplay runs dispDepthGCRelease through the close hook of an
// extension record that the first dispDepthGC call adds to the display.
//
// Threads: main thread only (the cache list has no lock); dispErrorText only
// reads its event and may run wherever Xlib calls the error handler.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

// GCs by depth 0..32 of one (display, screen).
constexpr int dispDepthGCSlots = 33;

// One cache record per (Xlib display, screen), in a process-wide list.
struct DepthGCCache {
    DepthGCCache *next;
    DepthGCCache *prev;       // the head's prev is the tail
    Display *display;
    int screen;
    GC gcs[dispDepthGCSlots]; // NULL where the display has no such depth
};

// The process-wide list; DepthGCCache::next. Empty: NULL.
extern DepthGCCache *dispDepthGCList;

// The cached GC (foreground 1, background 0, no graphics exposures) for
// drawing into pixmaps of that depth on the screen. The first call for a
// (display, screen) makes a GC for every depth the screen lists and every
// pixmap format depth besides. NULL when the display has no such depth, the
// depth lies outside 0..32, or memory ran out ("Out of memory (%s:%d)" on
// the problem channel).
GC dispDepthGC(Display *display, int screen, int depth);

// The close hook: frees the GCs and cache records of the display. Returns 0
// as Xlib's close hooks do. Safe when the display has no records.
int dispDepthGCRelease(Display *display, XExtCodes *codes);

// The owner of every atom taken as a selection, indexed by atom (entry 0 is
// None), atoms 1 and up until the first that the display refuses; *count is
// that atom, so entries 0 to *count - 1 are valid. One round trip per atom.
// The caller frees the array; NULL (count 0) when it cannot be allocated.
Window *dispListSelectionOwners(Display *display, uint32_t *count);

// "X error <name> <bad value> in <request> #<serial> from <display>", at
// most 255 characters, in a ring text (runtime/memory.h).
const char *dispErrorText(XErrorEvent *event);
