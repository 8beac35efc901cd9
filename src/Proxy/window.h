// Proxy/window.h - the window tree of the server model: one ProxyWindow per
// window on the proxy's screens, roots included, following the real display
// request by request so the proxy can answer what the display cannot answer
// for it (who created a window, who selected which events, what is
// viewable, the geometry needed to re-create the tree elsewhere).
//
// The model computes no clip regions or exposures: the real display does,
// and its events reach the clients through the event path. Lists are doubly
// linked with the head's back link at the tail. Main thread only.
#pragma once
#include <cstdint>

struct MetaScreen;
struct Order;
struct ProxyClient;
struct ProxyCursor;
struct ProxyPixmap;
struct Region;
struct VisualRecord;
struct MbufImageBuffer;
struct RenderPicture;

// One client's selection on a window.
struct MaskEntry {
    MaskEntry *next;
    MaskEntry *prev;
    ProxyClient *client;
    uint32_t mask;             // X11 event-mask bits
};

// The input masks of a window as last applied; outlives the window for a
// while so that events still in flight for its id are filtered as before.
struct InputMaskRecord {
    InputMaskRecord *next;     // links on pendingMaskRecords only
    InputMaskRecord *prev;
    MaskEntry *inputs;         // clients whose mask has or had input bits
    uint32_t window;
    Order *expiry;             // while pending
};

struct ProxyWindow {
    uint8_t windowClass;       // 1 InputOutput, 2 InputOnly
    uint8_t depth;             // 0 for InputOnly
    uint32_t id;               // the client's id, or a MetaScreen's root id
    int16_t absX;              // inside origin in MetaScreen coordinates
    int16_t absY;
    uint16_t width;            // inside size
    uint16_t height;
    MetaScreen *screen;
    ProxyWindow *parent;       // NULL for a root
    ProxyWindow *topChild;     // top of the stacking order
    ProxyWindow *bottomChild;
    ProxyWindow *below;        // next sibling lower in the stacking order
    ProxyWindow *above;
    int32_t relX;              // inside origin relative to the parent's:
    int32_t relY;              // x + border width, y + border width
    uint16_t borderWidth;
    uint8_t bitGravity;
    uint8_t winGravity;
    uint8_t mapped;            // MapWindow state of the window itself
    uint8_t viewable;          // mapped with every ancestor
    uint8_t drawable;          // viewable and InputOutput
    uint8_t overrideRedirect;
    uint8_t saveUnder;
    uint8_t backgroundKind;    // 0 None, 1 ParentRelative, 2 pixel, 3 pixmap
    uint8_t backingStore;
    uint8_t propertiesSet;     // ChangeProperty has named the window
    uint32_t backingPlanes;
    uint32_t backingPixel;
    uint32_t colormap;         // 0 for InputOnly
    uint32_t backgroundPixel;
    ProxyPixmap *backgroundPixmap; // referenced
    ProxyPixmap *borderPixmap;     // referenced; NULL: the border pixel
    uint32_t borderPixel;
    ProxyCursor *cursor;           // referenced
    VisualRecord *visual;
    MaskEntry *selections;     // one entry per selecting client, appended
    Region *clipShape;         // SHAPE shapes in window coordinates; NULL:
    Region *boundingShape;     // rectangular
    Region *inputShape;
    InputMaskRecord *inputMasks;
    ProxyClient *creator;      // NULL for a root
    MbufImageBuffer *multiBuffers;
    RenderPicture *pictures;
};
