// Proxy/realdisplay.h - Heads: the screens of the real display placed in
// MetaScreens, and the opening and closing of the real display around runs.
//
// A Head carries the proxy's own root window and default colormap on its
// screen, which stand for the MetaScreen's. Heads live for the process; a
// Head is offline while its display is closed. Main thread only.
#pragma once
#include <cstdint>

#include "runtime/bits.h"

struct MetaScreen;
struct RealDisplay;
struct VisualRecord;
typedef struct _XDisplay Display;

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
    Rect area;                 // in MetaScreen coordinates
    Rect inner;                // the visible part of the real screen
    int32_t border;
    uint32_t cursor;           // of the proxy root window
    HeadPointerArea pointerArea;
    char *glLibraries;         // direct rendering's GL library list, or NULL
    char name[255];            // "host:display.screen"
    char screenName[256];      // the same text; refuses a screen given twice
};

// Opens the named display (DISPLAY when NULL) unless it is open already and
// makes the Head of its screen; NULL with *message on failure.
Head *mainInitHead(const char *name, MetaScreen *metaScreen, RealDisplay *realDisplay,
                   uint64_t connectTimeout, int32_t borderWidth, uint16_t visualEmulation,
                   const char **message);
// First step of every reset: closes the real display and frees what the run
// derived from it; the Heads stay, offline.
void mainReleaseDisplays();
