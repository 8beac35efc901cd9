// Proxy/model/window.h - the window tree of the server model: one ProxyWindow per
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

struct Head;
struct MetaScreen;
struct Order;
struct ProxyClient;
struct ProxyCursor;
struct ProxyPixmap;
struct Region;
struct VisualRecord;
struct MbufImageBuffer;
struct RenderPicture;
struct DisplayLink;
struct ProxyColormap;
typedef struct _XImage XImage;

// One client's selection on a window.
struct MaskEntry {
    MaskEntry *next;
    MaskEntry *prev;
    ProxyClient *client;
    uint32_t mask;             // X11 event-mask bits
};

// The input masks of a window as last applied; outlives the window for a
// while so that events still in flight for its id are judged as before.
// A live window's is part of its ProxyWindow; at the window's end it moves
// into a pending record of its own.
struct InputMaskRecord {
    InputMaskRecord *next;     // links on pendingMaskRecords only
    InputMaskRecord *prev;
    MaskEntry *inputs;         // clients whose mask has or had input bits
    uint32_t window;
    int64_t expiresMs;         // while pending: loop clock when it goes
    void *block;               // while pending: the block it was cut from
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
    InputMaskRecord *inputMasks; // ownInputMasks; NULL once retired
    ProxyClient *creator;      // NULL for a root
    MbufImageBuffer *multiBuffers;
    RenderPicture *pictures;
    InputMaskRecord ownInputMasks;
};

// InputMaskRecords of destroyed windows, oldest first; each waits
// winPendingMaskMs so that events still in flight from the real display
// for its window id are filtered with the masks that were in force. One
// timer serves the whole queue, due when its oldest record is: a burst of
// destroyed windows costs the loop one timer, not one each. The records
// are cut from blocks of a few hundred in the order they come, and a block
// goes once its last record went: since records go about in the order they
// came, a burst costs one allocation per block, not one per window.
extern InputMaskRecord *pendingMaskRecords; // InputMaskRecord::next
constexpr uint64_t winPendingMaskMs = 7000;

// ---- Creation and look-up ----

// A zeroed window with its InputMaskRecord (ownInputMasks), backing planes
// all ones; NULL when memory runs out.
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
// UnmapSubwindows in the model: every mapped child, from the bottom of the
// stacking order up, is unmapped as winUnmap does it (grabs released).
void winUnmapSubwindows(ProxyWindow *window);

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

// ---- Stacking ----

// Moves the window directly above sibling, a child of the same parent; a
// NULL sibling moves it to the bottom. Nothing changes when sibling already
// lies directly below it (or is not a sibling, which is logged).
void winRestack(ProxyWindow *window, ProxyWindow *sibling);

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
// A new Region of the window's outer area (border included) in screen
// coordinates: the bounding shape when it has one, else its box. The caller
// destroys it; NULL when out of memory.
Region *winOuterRegion(const ProxyWindow *window);

// ---- Hit testing and window images (windowimage.cpp) ----

// A new Region of the window's inside in screen coordinates: the clip shape
// when it has one, else its box. The caller destroys it; NULL when out of
// memory.
Region *winInnerRegion(const ProxyWindow *window);
// The deepest drawable window of window's subtree whose outer region holds
// the point (screen coordinates); window itself when no child does.
// InputOnly and unviewable windows are never hit.
ProxyWindow *winDeepestAt(ProxyWindow *window, int x, int y);
// The cursor shown at the point of the pointer Head's MetaScreen (the first
// MetaScreen without one): an active pointer grab's cursor, else that of
// the deepest window or its nearest ancestor with one (a grab without
// cursor puts its window in place of one outside it). NULL: none.
ProxyCursor *winCursorAt(int x, int y);

// What the window's subtree shows of the area (screen coordinates) through
// the window itself: its inside less its drawable children, its drawable
// siblings above it and those of its ancestors, cut by every ancestor's
// inside. A new Region; NULL when out of memory.
Region *winVisibleRegion(const ProxyWindow *window, int x, int y, uint32_t width,
                         uint32_t height);

struct ImageJob;
// Runs once: when every piece of the job was answered (and converted), or
// with job->dropped set when the link closed before.
typedef void WinImageDone(ImageJob *job, void *data);

// One winFetchImage call; freed once its round-trip marker is answered.
struct ImageJob {
    ProxyWindow *window;       // the top of the fetched tree
    Head *head;                // the first Head of its MetaScreen
    DisplayLink *link;         // the client's first
    int32_t x;                 // the area in screen coordinates
    int32_t y;
    uint32_t width;
    uint32_t height;
    XImage *target;            // the caller's, zero-filled
    void *callerValue;
    WinImageDone *done;
    void *doneData;
    uint32_t failedPieces;     // answered by an error (window gone or unviewable)
    uint8_t dropped;           // the link closed before the last answer
};

// One requested rectangle, from its request until its reply.
struct ImagePiece {
    ImageJob *job;
    VisualRecord *visual;      // of the window
    ProxyColormap *colormap;   // snapshot of the window's, indexed classes only
    void *shmSegment;          // the MIT-SHM path's segment; NULL on the core path
    int32_t dx;                // offset in the target image
    int32_t dy;
    uint32_t width;
    uint32_t height;
};

// Allows the MIT-SHM path for window images; switched off for good by
// winSyncDisplays with its GL wait.
extern bool windowImageShm;

// Flushes the Xlib connection of the window screen's first Head and, with
// glWait, switches windowImageShm off; then every DisplayLink of every
// client. The first flush's error text, or NULL.
const char *winSyncDisplays(const ProxyWindow *window, int glWait);
// Requests the visible pieces of the window's drawable subtree within the
// area on the client's first DisplayLink; each is converted into target
// at its offset from (x, y) as it arrives, and done(job, doneData) runs
// once they all did. NULL, the link's flush error, or "Out of memory
// (%s:%d)" after every client's links were synchronised.
const char *winFetchImage(ProxyClient *client, ProxyWindow *window, int x, int y,
                          uint32_t width, uint32_t height, void *callerValue, XImage *target,
                          WinImageDone *done, void *doneData);
// Puts the piece's pixels (ZPixmap of depth, bytes of data) into the job's
// target and frees the piece. 0 when the pixels cannot be wrapped as an
// image (too few bytes, a depth without a pixmap format).
int winConvertPiece(ImagePiece *piece, const uint8_t *data, uint32_t bytes, int depth);

// ---- Event masks ----

// The event bits that reach the input list: KeyPress through KeymapState,
// and OwnerGrabButton.
constexpr uint32_t winInputEventBits = 0x1007FFF;
// Bits that only one client may select on a window: SubstructureRedirect,
// ResizeRedirect and ButtonPress.
constexpr uint32_t winExclusiveEventBits = 0x100000 | 0x40000 | 0x4;

// The event-mask of CreateWindow: the current client's selection is
// appended, and to the input list at once when it has input bits (nothing
// was selected on the new window before). A mask of 0 does nothing.
void winAddEventMask(ProxyWindow *window, uint32_t mask);
// The event-mask of ChangeWindowAttributes, after the request went to the
// display. An exclusive bit that another client holds leaves the model as
// it is (the display answers BadAccess). Otherwise the selection changes at
// once, while the input list changes only when a round-trip marker on the
// client's first link comes back: a press the display reported under the
// old mask starts its implicit grab with the old mask, and a release is
// judged by it.
void winChangeEventMask(ProxyWindow *window, uint32_t mask);
// Sets the client's entry in the input list of the window id (live, else
// pending) to mask, or appends one; nothing when the id has no record.
void winApplyInputMask(ProxyClient *client, uint32_t windowId, uint32_t mask);
// The current client's mask in the input list of the window id (live, else
// pending); 0 when there is none.
uint32_t winClientInputMask(uint32_t windowId);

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
// Unlinks the record from pendingMaskRecords (the queue's timer goes with
// its last record) and frees it with its entries (at expiry, and for every
// pending record at reset).
void winFreePendingMask(InputMaskRecord *record);
// Frees the window records and the emptied block of pending mask records
// kept for reuse (at reset): destroyed windows and expired masks leave them
// for the next ones rather than to the heap.
void winFreeKeptRecords();

// ---- Attributes (CreateWindow and ChangeWindowAttributes) ----
// Values the model cannot take (unknown or mismatching pixmaps, unknown
// cursors) are logged on the Xhint channel and change nothing: the real
// display answers the client with the error itself.

// None (0): no background; ParentRelative (1): the parent's (a root shows
// the default root background); otherwise a pixmap of the window's screen
// and depth, referenced, the previous one released.
void winSetBackgroundPixmap(ProxyWindow *window, uint32_t value);
// A pixel background; the background pixmap is released.
void winSetBackgroundPixel(ProxyWindow *window, uint32_t pixel);
// CopyFromParent (0): the parent's border pixel and pixmap (a root: the
// screen's black pixel, no pixmap); otherwise a pixmap of any screen or
// depth. Either way the previous border pixmap is released.
void winSetBorderPixmap(ProxyWindow *window, uint32_t value);
// A pixel border; the border pixmap is released.
void winSetBorderPixel(ProxyWindow *window, uint32_t pixel);
// 0: no cursor; otherwise a cursor, referenced, the previous one released.
void winSetCursor(ProxyWindow *window, uint32_t value);
// 0 (CopyFromParent): the parent's colormap; an InputOnly window keeps 0.
void winSetColormap(ProxyWindow *window, uint32_t value);
// The value list of CreateWindow (creating 1) or ChangeWindowAttributes, in
// value-mask order, host byte order, one value per bit of valueMask (bits
// above 0x4000 ignored). ChangeWindowAttributes leaves gravities above 10
// and backing-store above 2 as they were; CreateWindow stores them as
// given, and gives an InputOutput window without a colormap value its
// parent's colormap. The event mask is the current client's.
void winApplyAttributes(ProxyWindow *window, uint32_t valueMask, const uint32_t *values,
                        int creating);
// The background as the state copy re-creates it on head (NULL: none),
// following ParentRelative up the tree with its offset in *dx, *dy. 1 with
// *pixmap (None, the pixmap's id on that head, or for a root the head's
// own root background); 0 with *pixel, translated for head's display.
int winBackground(const ProxyWindow *window, const Head *head, uint32_t *pixmap, int32_t *dx,
                  int32_t *dy, uint32_t *pixel);

// ---- Configuration and stacking ----

// An outer box in screen coordinates, x2 and y2 exclusive.
struct WinBox {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
};

// ConfigureWindow in the model, values in host byte order, one per bit of
// valueMask. Returns 0, or the error the display answers (2 BadValue, 3
// BadWindow, 8 BadMatch) with the model unchanged. Roots, and windows
// whose parent another client redirects (SubstructureRedirect; not when
// override-redirect), stay as they are.
int winConfigure(ProxyWindow *window, uint32_t valueMask, const uint32_t *values);
// CirculateWindow in the model: 0 RaiseLowest, 1 LowerHighest; other
// directions, and a parent another client redirects, change nothing.
void winCirculate(ProxyWindow *parent, uint32_t direction);
// Moves the window's outer position to x, y relative to the parent, with
// sibling directly below it afterwards (NULL: the bottom); children keep
// their relative places.
void winMove(ProxyWindow *window, int32_t x, int32_t y, ProxyWindow *sibling);
// Moves and resizes: children of Unmap gravity are unmapped (when the
// window is drawable), the others follow their gravity; then restacks
// with sibling directly below.
void winMoveResize(ProxyWindow *window, int32_t x, int32_t y, uint16_t width, uint16_t height,
                   ProxyWindow *sibling);
// Stores the border width; the inside origin is left where it is.
void winSetBorderWidth(ProxyWindow *window, uint16_t width);
// Restacks the window with sibling directly below it (NULL: the bottom).
void winChangeStacking(ProxyWindow *window, ProxyWindow *sibling);
// After the window's inside origin moved by dx, dy and its size changed by
// dw, dh: with a size change each child's relative place follows its win
// gravity; then every descendant's absolute place is recomputed.
void winMoveChildren(ProxyWindow *window, int32_t dx, int32_t dy, int32_t dw, int32_t dh);
// The child's new relative place (*x, *y in and out) under gravity when
// its parent's inside origin moved by dx, dy and its size by dw, dh.
void winGravityOffset(uint8_t gravity, int32_t dx, int32_t dy, int32_t dw, int32_t dh,
                      int32_t *x, int32_t *y);
// 1 when a mapped sibling above the window (below it) overlaps box; shaped
// windows never count as overlapping.
int winOverlappedAbove(const ProxyWindow *window, const WinBox *box);
int winOverlappedBelow(const ProxyWindow *window, const WinBox *box);

// ---- Grabs and freezes (device 256 pointer, 257 keyboard) ----
// Times compare as signed 32-bit differences, so they wrap; 0 is
// CurrentTime.

// An active pointer grab (GrabPointer's success, or a passive one
// activated: passive 1). The grab window, and a confine-to window when not
// 0, must be viewable, else the grab is logged and refused (0). cursor may
// be NULL; it gets one reference for the grab. Pointer modes freeze: 0
// Synchronous, 1 Asynchronous. Adds a pointer poll while the grab lasts.
int winGrabPointer(uint32_t device, ProxyClient *client, uint32_t window, uint32_t confineTo,
                   uint8_t ownerEvents, uint32_t eventMask, uint8_t pointerMode,
                   uint8_t keyboardMode, ProxyCursor *cursor, uint32_t time, uint8_t passive);
// 1 when the client may release the grab now: the grabbing client or the
// proxy itself (NULL), with time 0 or one neither before the grab's nor
// after the server time. Refusals are logged (the pointer's only while a
// grab exists).
int winCheckUngrabPointer(uint32_t device, ProxyClient *client, uint32_t time);
int winCheckUngrabKeyboard(uint32_t device, ProxyClient *client, uint32_t time);
// 1 when released after the check, 0 when refused.
int winUngrabPointer(uint32_t device, ProxyClient *client, uint32_t time);
// An active keyboard grab; key is the activating keycode of a passive one
// (0 for GrabKeyboard). Refused (0) when the window is not viewable.
int winGrabKeyboard(uint32_t device, ProxyClient *client, uint32_t window, uint8_t ownerEvents,
                    uint8_t pointerMode, uint8_t keyboardMode, uint32_t key, uint32_t time,
                    uint8_t passive);
int winUngrabKeyboard(uint32_t device, ProxyClient *client, uint32_t time);
// Freeze modes of pointerFreeze / keyboardFreeze.
enum : uint8_t {
    winFreezeNone = 0,
    winFreezeSyncDevice = 1,   // thawed by SyncPointer / SyncKeyboard
    winFreezeSyncBoth = 2,     // thawed by SyncBoth
    winFreezePointerGrab = 3,  // an active pointer grab in synchronous mode
    winFreezeKeyboardGrab = 4, // an active keyboard grab in synchronous mode
    winFreezePassiveGrab = 5,  // a passive grab activated in synchronous mode
};
// The device is frozen for the client with the mode.
void winFreezePointer(uint32_t device, ProxyClient *client, uint8_t mode);
void winFreezeKeyboard(uint32_t device, ProxyClient *client, uint8_t mode);
// The device runs again: pointerFreeze / keyboardFreeze lose client and mode.
void winThawPointer(uint32_t device);
void winThawKeyboard(uint32_t device);
