// Proxy/screens/xdisplay.h - services on the proxy's own Xlib connection to a real
// display: display names and locality, the MIT-SHM check, a server time
// stamp, atom and selection surveys, the per-depth GC cache that image and
// glyph code draw pixmaps with, colour cells, per-visual colormaps, property
// copies, shared-memory segments and the text of an Xlib error event.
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
#include <cstddef>
#include <cstdint>

// GCs by depth 0..32 of one (display, screen).
constexpr int dispDepthGCSlots = 33;

// One cache record per (Xlib display, screen), in a process-wide list.
struct DepthGCCache {
    DepthGCCache *next;
    DepthGCCache *prev; // the head's prev is the tail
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

// ---- Names and locality ----

// The name of the real display to open: the configured one, DISPLAY when
// none (*name NULL when that is unset too), or what the lookup program in
// the installation's bin directory answers for a name without ':' (run
// without a shell: "-d" and the name as its own argument). Its first line
// (at most 256 bytes) replaces the name on exit status 0, is the message on
// another status; an empty line keeps the name. *name stays valid until the
// next call. NULL or a message text.
const char *dispResolveName(const char *configured, const char **name);
// Parses an X display name; 0 when it cannot be parsed. The host is this
// machine's name when the name has none or it is "unix"; *family is 256
// (local) for "local"/"unix" protocols and this machine, else 0.
int dispParseName(const char *name, char *host, size_t hostSize, int *displayNumber, int *screen,
                  int *family);
// The part from ':' when the name begins with this machine's host name
// directly followed by ':'; else NULL.
const char *dispStripLocalHost(const char *name);
// The host of the display's name (a static text until the next call).
const char *dispHostName(Display *display);
int dispIsRemote(Display *display);
// NULL when MIT-SHM can be used with the display, else the reason.
const char *dispCheckShm(Display *display);

// ---- Surveys ----

// A current server time: a PropertyNotify provoked on a hidden window; 0
// after "UNE" when the display sent none.
uint32_t dispServerTime(Display *display);
// Names of atoms 1, 2, ... until the first the display refuses (errors
// trapped; an empty name is a name), at most 16383, indexed by atom (entry
// 0 NULL); *count is the last good atom. Freed with dispFreeAtomNames; NULL
// (count 0) when the array cannot be allocated.
char **dispListAtomNames(Display *display, uint32_t *count);
void dispFreeAtomNames(char **names, uint32_t count);

// ---- Colour cells ----

// XAllocColor of black and white; either failing logs "UNE" and leaves the
// outputs unchanged.
void dispAllocBlackWhite(Display *display, uint32_t colormap, uint32_t *black, uint32_t *white);
// Allocates every free read-write cell (chunks of 256, halved on failure,
// errors trapped); the caller frees *cells (NULL when none). NULL, or
// "Out of memory (%s:%d)" with no cell left allocated.
const char *dispAllocAllCells(Display *display, uint32_t colormap, unsigned long **cells,
                              uint32_t *count);

// One AllocNone colormap per visual of a display; the list ends with depth 0.
struct VisualColormap {
    int screen;
    int depth;
    uint32_t visual;
    uint32_t colormap;
};
// NULL when out of memory.
VisualColormap *dispVisualColormaps(Display *display);
// The visual's depth; "UNE" and 0 when the list lacks it.
int dispVisualDepth(const VisualColormap *list, int screen, uint32_t visual);
// Frees the colormaps on the display when one is given, then the list.
void dispFreeVisualColormaps(Display *display, VisualColormap *list);

// ---- Properties ----

// The whole property without deleting it; an empty or missing one (type 0)
// still gets a 1-byte buffer, which the caller frees with XFree. NULL or
// "XGetWindowProperty() failed".
const char *dispGetProperty(Display *display, uint32_t window, uint32_t property,
                            unsigned char **data, unsigned long *count, uint32_t *type,
                            int *format);
// Replaces the target property with the source's type, format and items,
// or deletes it when the source has none; "UNE" when it cannot be read.
void dispCopyProperty(Display *source, uint32_t sourceWindow, uint32_t property, Display *target,
                      uint32_t targetWindow, uint32_t targetProperty);
// Every property of the source window, under the same atom.
void dispCopyProperties(Display *source, uint32_t sourceWindow, Display *target,
                        uint32_t targetWindow);

// ---- Shared memory ----

struct ShmSegment {
    int id;
    void *address;
};
// A private System V segment (mode 0777), attached read-only when asked;
// NULL when it cannot be made. dispShmDestroy detaches, removes and frees.
ShmSegment *dispShmCreate(size_t size, int readOnly);
void dispShmDestroy(ShmSegment *segment);

// ---- Extensions and numbers ----

// 1 with the version when the display serves DOUBLE-BUFFER with error
// codes; one without them counts as absent (logged once per process).
int dispQueryDbe(Display *display, int *major, int *minor);
// The major opcode of "Multi-Buffering", 0 when absent.
int dispMultiBufferingOpcode(Display *display);
// Nearest integer, halves away from zero.
long dispRound(double value);
