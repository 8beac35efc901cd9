// Proxy/screens/realdisplay.h - Heads: the screens of the real display placed in
// MetaScreens, and the opening and closing of the real display around runs.
//
// A Head carries the proxy's own root window and default colormap on its
// screen, which stand for the MetaScreen's. Heads live for the process; a
// Head is offline while its display is closed. Main thread only.
#pragma once
#include <cstdint>

#include "runtime/bits.h"
#include "runtime/strings.h"

struct DglInstance;
struct DisplayLink;
struct _XImage;
typedef struct _XDisplay Display;
struct MetaScreen;
struct RealDisplay;
struct VisualRecord;

// Where a Head lies inside the one millimetre space of all MetaScreens, in
// 1/10000 mm.
struct HeadPointerArea {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

struct Head {
    Head *next;
    Head *prev;                // the MetaScreen's first Head's prev is the tail
    Display *display;          // NULL while offline
    int32_t screen;            // screen number on the real display
    uint32_t realRoot;
    uint32_t realDefaultColormap;
    uint32_t backgroundPixmap; // the 4 by 4 stipple of the proxy root window
    int32_t width;             // pixels
    int32_t height;
    int32_t widthMM;
    int32_t heightMM;
    uint32_t blackPixel;       // allocated in the real default colormap
    uint32_t whitePixel;
    MetaScreen *metaScreen;
    RealDisplay *realDisplay;
    int32_t depth;             // of the proxy root window on this Head
    uint32_t displayVisual;    // the carrying visual of an emulated one
    uint32_t defaultColormap;  // stands for the MetaScreen's default colormap
    uint32_t extraWindow;      // mapped with the root window when not 0
    uint32_t rootParent;       // the real root
    uint32_t rootWindow;       // the proxy root window, or the real root
    uint32_t xid;              // the Head's own id, resource kind 9
    VisualRecord *visuals;     // real and emulated
    uint32_t visualCount;
    uint32_t visualEmulation;  // the option word the visuals are made with
    Rect area;                 // in MetaScreen coordinates
    Rect inner;                // the visible part of the real screen
    int32_t border;
    uint32_t cursor;           // of the proxy root window
    HeadPointerArea pointerArea;
    char *glLibraries;         // direct rendering's GL library list, or NULL
    uint64_t glMemoryLimit;    // direct rendering: bytes per client; 0: the default
    uint64_t glBeginTimeout;   // direct rendering: ms inside glBegin; 0: the default
    uint32_t glLeftThreads;    // direct rendering: threads busy for departed clients; 0: default
    DglInstance *dglInstance;  // set while GLX renders this Head inside the proxy
    uint32_t glxVersion;       // GlVersionCode the GLX probe found on the display
    // The display's XVideo adaptors on this screen (Xvlib's XvAdaptorInfo
    // array, kept opaque here), from the XVideo init to its close hook.
    void *xvAdaptors;
    uint32_t xvAdaptorCount;
    char name[255];            // "host:display.screen"
    char screenName[256];      // the same text; refuses a screen given twice
};

// ---- Server-wide values merged from the real display ----
// Start values by mainInitServerValues; mainInitHead merges version, request
// size, motion buffer, buttons and keycodes; the display adjustment sets the
// rest (ProxyState keeps the limits that the request handlers read).

extern uint16_t protocolMajorVersion;  // 11
extern uint16_t protocolMinorVersion;  // 0
extern uint32_t pointerButtonCount;    // smallest of the displays, 32 before any
extern uint32_t headCount;             // Heads attached to MetaScreens
extern uint32_t maxHeadsPerScreen;     // most Heads of one MetaScreen
extern _XImage proxyImageTemplate;     // the newest display's image layout
extern ArgVector defaultFontPath;      // the union of the displays' font paths
extern ArgVector currentFontPath;      // starts as a copy; clients change it
extern char proxyDisplayText[256];     // "host:number" of the proxy's own display

// Start values of the merged limits (before the first mainInitHead).
void mainInitServerValues();

// ---- Heads ----

// Opens the named display (DISPLAY when NULL) unless it is open already and
// makes the Head of its screen; NULL with *message on failure.
Head *mainInitHead(const char *name, MetaScreen *metaScreen, RealDisplay *realDisplay,
                   uint64_t connectTimeout, int32_t borderWidth, uint16_t visualEmulation,
                   const char **message);
// First step of every reset: closes the real display and frees what the run
// derived from it; the Heads stay, offline.
void mainReleaseDisplays();
// Connects the RealDisplay (NULL at once when connected) and reads what a
// run needs of it: image layout, power state, per-visual colormaps, button
// count; adds its read watcher. NULL or a message.
const char *mainConnectDisplay(RealDisplay *realDisplay);
// Nothing when closed. offline: the server is gone, nothing is sent.
void mainCloseDisplay(RealDisplay *realDisplay, int offline);
// Removes the RealDisplay for good, with every client's link to it.
void mainFreeDisplay(RealDisplay *realDisplay);
// A new Head of the display's screen (display NULL: an offline Head) with its
// visuals; NULL with *head, or a message.
const char *mainNewHead(const char *name, const char *screenName, Display *display, int screen,
                        uint32_t visualEmulation, Head **head);
// The Head's visuals queried again (after a reset), its emulated ones
// made again by its option word; NULL or a message.
const char *mainQueryVisuals(Head *head, Display *display);
// The border rule: configured (0 when negative, at most 32767), at most half
// the larger side; area and inner of a connected Head follow from it.
void mainSetHeadBorder(Head *head, int32_t configured);
void mainAttachHeadToScreen(Head *head, MetaScreen *metaScreen);
void mainAttachHeadToDisplay(Head *head, RealDisplay *realDisplay);

// ---- Look-ups ----

Head *mainHeadOfRoot(RealDisplay *realDisplay, uint32_t rootWindow);
Head *mainHeadOfScreen(RealDisplay *realDisplay, int screen);
// The Xlib connection of the link's RealDisplay, of the first RealDisplay
// for NULL; NULL while closed.
Display *xproxyLinkDisplay(DisplayLink *link);
