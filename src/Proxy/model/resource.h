// Proxy/model/resource.h - the resource table of the server model: per client
// index one row that hashes the client's resource ids to their kind and the
// proxy's record; and the small records several request families share:
// fonts (one per distinct name, shared by every id that opened it), cursors,
// and the reference counting of pixmaps.
//
// Ids are the real display's own: a client's range is the one the display
// gave its DisplayLink, so only the roots and default colormaps of the
// MetaScreens are translated. The row of an id is
// id >> idShift; row 0 holds the small ids of no client (Heads, visuals).
//
// Ownership: an entry owns its object; removing the entry releases the
// object by its kind, and a release may call back into the table (a window
// freeing its subwindows). A pixmap or font referenced by other records
// outlives its ids: a pixmap whose id is gone waits in zombiePixmaps until
// its last reference goes. Main thread only; no locks.
#pragma once
#include <X11/Xlib.h>
#include <cstdint>

#include "runtime/strings.h"

struct Head;
struct MetaScreen;
struct ProxyClient;
struct VisualRecord;
struct CursorImage;
struct GlyphCell;
struct DisplayLink;
struct ProxyWindow;
struct RequestWriter;

constexpr uint32_t resRowCount = 1024;

enum ResourceKind : uint32_t {
    resKindNone = 0,
    resKindWindow = 1,
    resKindPixmap = 2,
    resKindGC = 3,
    resKindVisual = 4,
    resKindColormap = 5,
    resKindCursor = 6,
    resKindFont = 7,
    resKindHead = 9,
    resKindSync = 10,          // the object is the first MetaScreen
    resKindRealRoot = 11,      // never stored: asks id translation for the real root
    resKindDbeBackBuffer = 13,
    resKindGlxContext = 14,
    resKindGlxDrawable = 15,
    resKindGlxPbuffer = 16,
    resKindShmSegment = 17,
    resKindMbufBuffer = 18,
    resKindRecordContext = 19, // the object is the creating ProxyClient
    resKindPictFormat = 20,
    resKindPicture = 21,
    resKindGlyphSet = 22,
};

struct ResourceEntry {
    ResourceEntry *next;      // bucket chain, newest first
    uint32_t id;
    uint32_t kind;
    void *object;
};

struct ResourceRow {
    ResourceEntry **buckets;  // NULL while the row is out of use
    int32_t entryCount;
    int32_t bucketCount;      // 64 and up, doubling with the entries; 0: out of use
    int32_t hashBits;         // 6 up to the bits of a client's ids
    int32_t state;            // resRowRetainedTemporary marks it for resFreeRetainedTemporary
    // The newest entry of the id looked up last, or NULL: a drawing client
    // names the same drawable request after request. Cleared whenever an
    // entry of the row is freed.
    ResourceEntry *recent;
};

constexpr int32_t resRowRetainedTemporary = 2;

// A pixmap's copy on one Head's display, made once another client's
// resource refers to it, so that it survives its creator.
struct PixmapHeadCopy {
    PixmapHeadCopy *next;
    Head *head;
    uint32_t pixmap;          // id on the Head's display, of the proxy's connection
};

struct ProxyPixmap {
    uint32_t id;
    uint16_t width;
    uint16_t height;
    uint16_t depth;
    uint16_t references;      // other records holding it; its own id not counted
    uint32_t clone;           // id of its clone during an asynchronous state copy
    MetaScreen *screen;
    VisualRecord *visual;     // the drawable's visual at equal depth, else NULL
    ProxyClient *creator;     // NULL once the creator's row was freed
    PixmapHeadCopy *headCopies;
    ProxyPixmap *zombieNext;  // zombiePixmaps links; zombiePrev NULL: not a zombie
    ProxyPixmap *zombiePrev;  // the first zombie's prev is the tail
    uint32_t copyId;          // a zombie's id in the last state copy
};

struct ProxyFont {
    ProxyFont *next;
    ProxyFont *prev;          // proxyFonts' head's prev is the tail
    uint32_t firstId;         // 0 once that id was closed
    int32_t references;       // 0: one id and no GC
    int32_t serial;
    XFontStruct *info;        // as loaded from the real display
    XImage *glyphImage;       // rendered at the first further reference
    GlyphCell *glyphCells;
    ArgVector fontPath;       // the path in force when it was opened
    char *name;               // NUL-terminated, in the record's own block
};

// The images describe the cursor to the recorder: images[0] of a core
// cursor, one per frame (with its delay) of an animated one. Each image owns
// its buffers; the record frees them with itself.
struct ProxyCursor {
    uint32_t id;              // 0 once its id was freed
    int32_t references;       // 0: only its id, or one holder
    uint32_t frameCount;      // 0: a core cursor with one image
    CursorImage *images;      // frameCount + 1 zeroed images, in the record's own block
};

// The next id resNewId gives when no client exists; starts at 0x400000.
extern uint32_t resInternalIdCounter;

// ---- Table ----

// 64 empty buckets; 0 when they cannot be allocated.
int resInitRow(uint32_t row);
// 1, or 0 after releasing the object by its kind (the caller answers
// BadAlloc); an id whose row is out of use is refused so too.
int resAdd(uint32_t id, uint32_t kind, void *object);
// The object of the newest entry with the id (and kind), or NULL.
void *resLookup(uint32_t id, uint32_t kind);
void *resLookupAny(uint32_t id);
ProxyPixmap *resLookupPixmap(uint32_t id);
ProxyFont *resLookupFont(uint32_t id);
void *resLookupWindow(uint32_t id);
void *resLookupGC(uint32_t id);
// Kind of the newest entry with the id (0: none) and its object.
uint32_t resLookupKind(uint32_t id, void **object);
// Stores kind, object and MetaScreen in the client's lookup fields; an
// unknown id stores kind 0 and the first MetaScreen, keeping the object.
MetaScreen *resLookupDrawable(ProxyClient *client, uint32_t id);
// Removes every entry with the id and releases their objects, except those
// of keptKind (0: none kept), which the caller frees itself.
void resRemove(uint32_t id, uint32_t keptKind);
void resRemoveIfPresent(uint32_t id);
// Removes the entries of the id of that kind alone, releasing nothing: the
// caller owns their objects.
void resRemoveKind(uint32_t id, uint32_t kind);
// 1 when the current client may not create this id: another row, or taken.
int resBadIdChoice(uint32_t id);
// A fresh id of the client (NULL: of the first client; none at all: the
// proxy's own next number).
uint32_t resNewId(ProxyClient *client);
// Releases every record of the row and takes the row out of use.
void resFreeClient(uint32_t row);
// Every row in use, 1023 down to 0; run at every reset.
void resFreeAll();
// Every row in use marked resRowRetainedTemporary, currentClient cleared.
void resFreeRetainedTemporary();
// Releases an object by its kind (what removing its entry does).
void resReleaseObject(uint32_t kind, void *object, uint32_t id);

// ---- Walks ----

// Heap array of every id of the kind, rows 0 up; NULL and 0 when none.
uint32_t *resListIdsOfKind(uint32_t kind, uint32_t *count);
// Stops when function returns 0; then returns 0, else 1.
typedef int ResourceVisitor(uint32_t id, void *object, ProxyClient *owner, void *user1,
                            void *user2);
int resForEachOfKind(uint32_t kind, ResourceVisitor *function, void *user1, void *user2);
// Case-insensitive; rows from 1023 down, buckets from last to first.
ProxyFont *resFindFontByName(const char *name);

// ---- Display ids and screens ----

// The id to use toward the real display. A MetaScreen's root id becomes the
// proxy's root window on its first Head (with kind resKindRealRoot the
// Head's real root), its default colormap id that Head's colormap; every
// other id, None included, passes unchanged.
uint32_t resToDisplayId(uint32_t id, uint32_t kind);

MetaScreen *resScreenOfResource(uint32_t id);
// With one MetaScreen that one; never NULL while a MetaScreen exists.
MetaScreen *resScreenOfDrawable(uint32_t id);

// ---- Pixmaps ----

// One more reference; another client's reference makes copies on each Head.
void resRefPixmap(ProxyPixmap *pixmap, uint32_t referringId);
// removedId != 0: the pixmap's id went away. The last reference frees it on
// the display(s) and in the model.
void resReleasePixmap(ProxyPixmap *pixmap, uint32_t removedId);
// The id to draw from on the Head: the pixmap's own while its creator lives.
uint32_t resPixmapOnHead(const ProxyPixmap *pixmap, const Head *head);

// ---- Fonts and cursors ----

// A zeroed font with its name copied (length bytes) and the next serial,
// appended to proxyFonts; NULL when out of memory.
ProxyFont *resNewFont(const char *name, uint32_t length);
// A further id or GC takes the font: renders its glyphs on the first Head
// once, and describes it under the id to any Recordings.
void resRefFont(ProxyFont *font, uint32_t id);
// removedId != 0: that id was closed; Recordings forget it. The last
// reference frees the font (and its glyphs) and unlinks it from proxyFonts.
void resReleaseFont(ProxyFont *font, uint32_t removedId);
// Zeroed with room for frameCount + 1 images, entered as kind 6; NULL when
// out of memory.
ProxyCursor *resNewCursor(uint32_t id, uint32_t frameCount);
// One reference less; the last frees the images and the record.
void resReleaseCursor(ProxyCursor *cursor);

// ---- State copy (statecopy.cpp) ----

constexpr uint32_t resCopyScreens = 64;
constexpr uint32_t resCopyDepths = 33;

struct ImageBandJob;

// One re-creation of the server state through a RequestWriter, made and
// owned by its caller.
struct StateCopy {
    RequestWriter *writer;
    DisplayLink *asyncLink;    // a pseudo client's link; NULL: synchronous
    uint8_t copyProperties;    // copy window properties
    void *glJobs;              // none while GLX is not served
    // GCs created on the target for writing images, by MetaScreen number
    // and depth; 0 where none was made.
    uint32_t copyGCs[resCopyScreens][resCopyDepths];
    const char *bandFailure;   // the first band that could not be written
    uint32_t failedBands;      // bands whose request the display refused
    // The asynchronous link asks for at most bandWidth bands at once (0: no
    // limit), so that replies of other clients pass between them; the rest
    // wait here in order.
    uint32_t bandWidth;
    uint32_t bandsRequested;
    ImageBandJob *waitingFirst;
    ImageBandJob *waitingLast;
};

// One band of rows of one pixmap image, from its request until it was
// written.
struct ImageBandJob {
    ProxyClient *client;
    uint32_t depth;
    VisualRecord *visual;
    StateCopy *copy;
    Head *head;
    uint32_t firstRow;
    uint32_t width;
    uint32_t rowCount;
    void *shmRequest;          // the MIT-SHM path's; NULL on the core path
    uint32_t target;           // pixmap id on the target
    uint32_t gc;               // the temporary GC of the band
    uint32_t source;           // the drawable read on the display
    ImageBandJob *next;        // while waiting for its request
};

// Writes the whole server state through copy->writer: pixmaps with their
// images, colormaps, zombie pixmaps, fonts, GCs, installed colormaps,
// windows (with properties when asked) and the map state; the clients that
// selected Expose on a drawable window get one. NULL, or the first failure:
// "Out of memory (%s:%d)" when a request cannot be reserved, else a round
// trip's or a property read's message. Requests written stay written.
const char *resCopyState(StateCopy *copy);
// FreeGC for every temporary GC of the table, entries cleared. 0 when a
// FreeGC cannot be reserved.
int resFreeCopyGCs(StateCopy *copy);
// CreateWindow of the window (a root: ChangeWindowAttributes of its values
// and ClearArea of it) with its attributes and shapes; head NULL: pixmaps
// and pixels as clients see them. 0 when a request cannot be reserved.
int resCopyWindow(ProxyWindow *window, RequestWriter *writer, Head *head);
// The map state of the window's subtree; 0 when a request cannot be
// reserved.
int resCopyWindowMapping(ProxyWindow *window, RequestWriter *writer);
// CreatePixmap of the pixmap under id, then with withImage its image read
// through client (resCopyPixmapImage). 0 when a request cannot be reserved.
int resCopyPixmap(ProxyPixmap *pixmap, ProxyClient *client, uint32_t id, StateCopy *copy,
                  int withImage);
// Asks the display for the image of sourceId in bands (on the asynchronous
// link from the pixmap's clone, else on client's first link); each band is
// written as PutImage to targetId when it arrives. 0 when out of memory.
int resCopyPixmapImage(ProxyPixmap *pixmap, ProxyClient *client, uint32_t sourceId,
                       uint32_t targetId, StateCopy *copy);
// A copy of the pixmap made on the asynchronous link, its id kept in
// pixmap->clone. 0 when out of memory.
int resClonePixmap(ProxyPixmap *pixmap, uint32_t sourceId, StateCopy *copy);
// The window's SHAPE regions as ShapeRectangles; 1 when it has none.
int resCopyShape(ProxyWindow *window, RequestWriter *writer);
// Rows of one band of a pixmap image of that width and depth: as many as
// maxBandSize holds, at least 1.
uint32_t resBandRows(uint32_t width, uint32_t depth);
