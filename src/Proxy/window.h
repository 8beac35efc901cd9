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

// InputMaskRecords of destroyed windows, oldest first; each waits
// winPendingMaskMs so that events still in flight from the real display
// for its window id are filtered with the masks that were in force.
extern InputMaskRecord *pendingMaskRecords; // InputMaskRecord::next
constexpr uint64_t winPendingMaskMs = 7000;

// ---- Creation and look-up ----

// A zeroed window with its InputMaskRecord, backing planes all ones; NULL
// (and nothing allocated) when memory runs out.
ProxyWindow *winAlloc();
// A new top child of parent, created by the current client: class 0 takes
// the parent's class, depth 0 of an InputOutput window the parent's depth.
// x and y are the outer position. The caller enters it into the resource
// table and sets visual, attributes and masks. NULL when out of memory.
ProxyWindow *winCreate(uint32_t id, ProxyWindow *parent, int16_t x, int16_t y, uint16_t width,
                       uint16_t height, uint16_t borderWidth, uint8_t windowClass,
                       uint8_t depth);
// The MetaScreen's root window under id: InputOutput, the size of the
// screen at 0,0, the visual of that id and the root visual's depth, the
// default colormap and the default root background; entered as kind 1,
// mapped, and recorded in the screen. 0 when it cannot be entered.
int winCreateRoot(MetaScreen *screen, uint32_t id, uint32_t visualId);
// A root is mapped, viewable and drawable from its creation on.
void winMapRoot(ProxyWindow *window);
// The initial state of creation: no children, unmapped, default gravities,
// the border of the parent (one more reference on its pixmap); a root gets
// the screen's black pixel.
void winResetState(ProxyWindow *window);
// The live window's record of the id, else its newest pending one; NULL.
InputMaskRecord *winInputMaskRecord(uint32_t id);

// ---- Viewability ----

// Roots and unmapped windows are left alone. Grabs that depend on the
// subtree are released; quiet leaves out their log lines.
void winUnmap(ProxyWindow *window, int quiet);
// Clears viewable and drawable through the viewable part of the subtree and
// releases the pointer and keyboard grabs on those windows, logging each.
void winMarkUnviewable(ProxyWindow *window);
// MapWindow in the model. A window whose parent another client redirects
// (SubstructureRedirect) stays unmapped unless override-redirect: the real
// display turns the request into a MapRequest. With no current client, as
// while a closing client's resources go, every redirecting client counts.
void winMap(ProxyWindow *window);
// 1 when a client other than this one (any client for NULL) selected
// SubstructureRedirect on the window.
int winOtherRedirects(const ProxyWindow *window, const ProxyClient *client);
// Makes the mapped part of the subtree viewable (drawable when InputOutput).
void winMarkViewable(ProxyWindow *window);

// ---- Walks (by tree links, no recursion) ----

// What a walk callback answers for a node.
constexpr int winWalkDescend = 0;
constexpr int winWalkSkip = 1;     // any value but 0 and 2 skips the subtree
constexpr int winWalkStop = 2;
typedef int WinWalkCallback(ProxyWindow *window, void *user);
// Pre-order over top's subtree, top included, children from the top of the
// stacking order down. Returns winWalkStop when stopped, else 1 (also for
// a NULL top). The callback must not unlink windows of the subtree.
int winWalk(ProxyWindow *top, WinWalkCallback *callback, void *user);
// The window after node in the pre-order that takes siblings from the
// bottom of the stacking order up, so that windows re-created in this order
// stack as before; NULL after the last window of top's subtree.
ProxyWindow *winNextPreorder(ProxyWindow *node, const ProxyWindow *top);

// ---- Geometry ----

// After a shape of the window changed: the absolute positions of its
// descendants are recomputed from their relative ones.
void winShapeChanged(ProxyWindow *window);
// ReparentWindow in the model: the window becomes the new parent's top
// child with its outer position at x, y, and is mapped again when it was.
// Returns 8 (BadMatch) and changes nothing when the new parent is on
// another screen, is InputOnly under an InputOutput window, differs in
// depth from a ParentRelative window, or lies in the window's own subtree.
int winReparent(ProxyWindow *window, ProxyWindow *parent, int16_t x, int16_t y);

// ---- Save-sets ----

// ChangeSaveSet in the model: mode 0 appends the window unless present
// (11, BadAlloc, when the array cannot grow), mode 1 removes it. Returns 0
// otherwise.
int winChangeSaveSet(ProxyClient *client, ProxyWindow *window, int mode);
// At the client's departure, before its resources go: each saved window
// moves to its nearest ancestor not created by the client, keeping its
// place on the screen, and is mapped. The save-set is freed afterwards.
void winApplySaveSet(ProxyClient *client);

// ---- A departing client ----

// Removes the client's first entry from the input list of every window of
// every MetaScreen (pre-order, winNextPreorder), so that no live window
// filters events by a client that is gone.
void winDropClientMasks(const ProxyClient *client);
// Removes the client's entry from the window's selection list and frees it;
// 1 when there was one.
int winRemoveSelection(ProxyWindow *window, const ProxyClient *client);

// ---- Destruction ----

// The release of resource kind 1: frees the subtree deepest first (their
// table entries removed), then the window itself, unlinked from its parent.
// Sends nothing: the real display reports the destruction to the clients.
void winDestroy(ProxyWindow *window);
// Drops everything the window holds or is held by, except the record and
// its tree links; its InputMaskRecord goes to pendingMaskRecords.
void winRelease(ProxyWindow *window);
// Removes the window from every client's save-set.
void winRemoveFromSaveSets(ProxyWindow *window);
// Cancels the record's timer, unlinks it from pendingMaskRecords and frees
// it with its entries (at expiry, and for every pending record at reset).
void winFreePendingMask(InputMaskRecord *record);

// ---- Grab releases (device 256 pointer, 257 keyboard) ----

// 1 when released, 0 when refused: a client other than the grabbing one
// (NULL is the proxy itself, always allowed), or a time before the grab's.
int winUngrabPointer(uint32_t device, ProxyClient *client, uint32_t time);
int winUngrabKeyboard(uint32_t device, ProxyClient *client, uint32_t time);
// The device runs again: pointerFreeze / keyboardFreeze lose client and mode.
void winThawPointer(uint32_t device);
void winThawKeyboard(uint32_t device);
