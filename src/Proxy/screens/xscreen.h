// Proxy/screens/xscreen.h - MetaScreens: the screens the proxy presents to its
// clients, each made of Heads of the real display.
//
// Clients see one root window, one default colormap and one visual list
// per MetaScreen; only those two ids are translated toward a Head. The
// MetaScreens are placed against each other in millimetres, so pointer
// movement and the recorder can relate them physically. MetaScreens live
// for the process. Main thread only.
#pragma once
#include <cstdint>

#include "Proxy/config/plurivoxparser.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/xcore.h"
#include "Xext/glx/negotiate.h"
#include "runtime/bits.h"

struct HeadPointerArea;
struct ProxyClient;
typedef struct _XDisplay Display;

struct Head;
struct ProxyWindow;
struct VisualRecord;

struct MetaScreen {
    MetaScreen *next;
    MetaScreen *prev;     // the head's prev is the tail
    int32_t screenNumber; // 0, 1, 2 ... in creation order
    Head *heads;          // Head::next, in placement order
    VisualRecord *rootVisual;
    ProxyWindow *rootWindow;
    uint32_t rootId;          // as clients see it
    uint32_t defaultColormap; // as clients see it
    uint16_t headCount;
    uint8_t backingStore; // reported to clients; 0 none
    uint8_t saveUnders;
    uint8_t visualIdsConsecutive;
    Rect rectangle;   // pixels; x and y 0
    double positionX; // millimetres, from the placement solver
    double positionY;
    double widthMM;
    double heightMM;
    uint32_t blackPixel; // as the connection setup reports them
    uint32_t whitePixel;
    uint32_t minInstalledMaps; // smallest over its online Heads
    uint32_t maxInstalledMaps;
    char *name;            // configured, or NULL
    int32_t placementKind; // 0 absolute, 1 same, 2 left, 3 right, 4 above, 5 below
    int32_t referenceScreen;
    int32_t offsetX; // pixels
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
    GlxScreenGl gl; // what GLX tells its clients here
};

// Flags of a MetaScreenChange (plurivoxparser.h); 0x2000 and 0x4000 pass into the change mask.
enum : uint32_t {
    scrChangeName = 0x1,
    scrChangeWidth = 0x2,
    scrChangeHeight = 0x4,
    scrChangePlacement = 0x8,
    scrChangeReference = 0x10,
    scrChangeOffsetX = 0x20,
    scrChangeOffsetY = 0x40,
    scrChangeWidthMM = 0x400,
    scrChangeHeightMM = 0x800,
};

// A real display's pointer acceleration and button map.
struct PointerControl {
    int32_t accelNumerator;
    int32_t accelDenominator;
    int32_t threshold;
    int32_t mapLength;
    uint8_t map[63];
};

// ---- Records and look-ups ----

// A zeroed MetaScreen numbered proxyState->metaScreenCount (then counted),
// appended to proxyState->metaScreens; NULL when memory runs out.
MetaScreen *scrNew();
MetaScreen *scrFirst();
MetaScreen *scrFindById(int32_t number);
MetaScreen *scrFromRootId(uint32_t rootId);

// Calls visit(head) for every Head of every MetaScreen, in screen order.
template <typename Visit> void scrForEachHead(Visit visit)
{
    for (MetaScreen *screen = proxyState->metaScreens; screen != NULL; screen = screen->next)
        for (Head *head = screen->heads; head != NULL; head = head->next)
            visit(head);
}

// ---- Size, placement and colours ----

// Applies the change in its order of steps; NULL or a message text. A
// failed width or height leaves the earlier steps applied.
const char *scrApplyChange(MetaScreen *screen, const MetaScreenChange *change);
// Logs the change, re-solves every placement when it moved anything, fits
// the Heads and the model's root window to a new size and tells the
// recorder; NULL or "Cyclic relative positioning of %s".
const char *scrNotifyChange(MetaScreen *screen, uint32_t mask);
// Position and size in millimetres; 0 when the placement cannot be solved
// within depth (every cycle and every chain of 98 references fails).
int scrSolvePlacement(const MetaScreen *screen, int depth, double *x, double *y, double *width,
                      double *height);
// Width and height change only while no client is connected or RANDR is
// registered.
int scrCanResize();
// The Head's screen on its display has taken a new size (pixels and mm):
// the Head follows, its MetaScreen takes its configured size rules again
// over the new Head sizes (while it may be resized), and the root window
// follows the MetaScreen, in the model and where the proxy made one on a
// display. NULL or the message of the size rules.
const char *scrFollowHeadSize(Head *head, int32_t width, int32_t height, int32_t widthMM,
                              int32_t heightMM);
// Black and white pixels and the installed-map limits of the screen.
void scrAdjustColors(MetaScreen *screen);
// Sets the Head's pointer area from its MetaScreen's position and its own
// offsets and size in millimetres.
void mainInitHeadPointerMap(Head *head);

// ---- Millimetres ----

// The Head's pixel offset in mm with its own screen's ratio, truncated.
int32_t scrHeadXmm(const Head *head);
int32_t scrHeadYmm(const Head *head);
// The same with the screen's first online Head; 0 when it has none.
int32_t scrPixelsToMmX(const MetaScreen *screen, int32_t pixels);
int32_t scrPixelsToMmY(const MetaScreen *screen, int32_t pixels);
int32_t scrRotation(const MetaScreen *screen);
int32_t scrNotifyReserved(const MetaScreen *screen);

// ---- Pointer ----

// Reads the real display's pointer control and button map.
void ptrQueryControl(Display *display, PointerControl *control);
// Millimetre values, stored in 1/10000 mm (truncated).
void ptrSetHeadArea(HeadPointerArea *area, double x, double y, double width, double height);
// Stops parsing the client at its current request and re-parses it 8 ms later.
void scrResumeClient(ProxyClient *client);

// ---- Texts for messages and the start-up report ----

// 80-byte ring texts, valid until the ring wraps.
const char *scrName(const MetaScreen *screen);
const char *scrDescribe(const MetaScreen *screen);
// The Head's name, or "no head".
const char *scrHeadName(const Head *head);
const char *scrDescribeHead(const Head *head);
