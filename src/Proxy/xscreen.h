// Proxy/xscreen.h - MetaScreens: the screens the proxy presents to its
// clients, each made of Heads of the real display.
//
// Clients see one root window, one default colormap and one visual list
// per MetaScreen; only those two ids are translated toward a Head. The
// placement solver and the screen texts come with the screen model.
// MetaScreens live for the process. Main thread only.
#pragma once
#include <cstdint>

#include "Proxy/plurivoxparser.h"
#include "runtime/bits.h"

struct Head;
struct ProxyWindow;
struct VisualRecord;

struct MetaScreen {
    MetaScreen *next;
    MetaScreen *prev;          // the head's prev is the tail
    int32_t screenNumber;      // 0, 1, 2 ... in creation order
    Head *heads;               // Head::next, in placement order
    VisualRecord *rootVisual;
    ProxyWindow *rootWindow;
    uint32_t rootId;           // as clients see it
    uint32_t defaultColormap;  // as clients see it
    uint16_t headCount;
    uint8_t backingStore;      // reported to clients; 0 none
    uint8_t saveUnders;
    uint8_t visualIdsConsecutive;
    Rect rectangle;            // pixels; x and y 0
    double positionX;          // millimetres, from the placement solver
    double positionY;
    double widthMM;
    double heightMM;
    uint32_t blackPixel;       // as the connection setup reports them
    uint32_t whitePixel;
    uint32_t minInstalledMaps; // smallest over its online Heads
    uint32_t maxInstalledMaps;
    char *name;                // configured, or NULL
    int32_t placementKind;     // 0 absolute, 1 same, 2 left, 3 right, 4 above, 5 below
    int32_t referenceScreen;
    int32_t offsetX;           // pixels
    int32_t offsetY;
    VisualRecord *visuals;
    uint32_t visualCount;
    uint32_t *installedColormaps; // ids; an id leaves when its colormap is freed
    uint32_t installedColormapCount;
    // The configuration's visual selection, when it gave one.
    uint8_t visualListGiven;
    uint8_t defaultVisualGiven;
    VisualSpec *visualSpecs;
    int32_t visualSpecCount;
    VisualSpec defaultVisualSpec;
};

extern MetaScreen *metaScreenList; // MetaScreen::next
extern uint32_t metaScreenCount;

// A MetaScreen with the next screen number, appended to metaScreenList;
// NULL when memory runs out.
MetaScreen *scrNew();
// Texts for messages and the start-up screen report.
const char *scrName(const MetaScreen *screen);
const char *scrDescribe(const MetaScreen *screen);
const char *scrHeadName(const Head *head);
const char *scrDescribeHead(const Head *head);
