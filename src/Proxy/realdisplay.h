// Proxy/realdisplay.h - Heads: the screens of the real display placed in
// MetaScreens, and the opening and closing of the real display around runs.
//
// This holds what start-up reads and writes of a Head; the display model
// brings the rest (roots, colormaps, visuals, geometry). Heads live for the
// process; a Head is offline while its display is closed. Main thread only.
#pragma once
#include <cstdint>

struct MetaScreen;
struct RealDisplay;
typedef struct _XDisplay Display;

struct Head {
    Head *next;
    Head *prev;                // the MetaScreen's first Head's prev is the tail
    Display *display;          // NULL while offline
    int32_t screen;            // screen number on the real display
    MetaScreen *metaScreen;
    RealDisplay *realDisplay;
    char *glLibraries;         // direct rendering's GL library list, or NULL
    char name[255];            // "host:display.screen"
};

// Opens the named display (DISPLAY when NULL) unless it is open already and
// makes the Head of its screen; NULL with *message on failure.
Head *mainInitHead(const char *name, MetaScreen *metaScreen, RealDisplay *realDisplay,
                   uint64_t connectTimeout, int32_t borderWidth, uint16_t visualEmulation,
                   const char **message);
// First step of every reset: closes the real display and frees what the run
// derived from it; the Heads stay, offline.
void mainReleaseDisplays();
