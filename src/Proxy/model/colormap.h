// Proxy/model/colormap.h - ProxyColormap: the proxy's record of a colormap, with
// the colour of every cell of a dynamic visual class and the cells each
// client allocated; an emulated visual's own cell allocator lives inside it.
//
// A record is one heap block: the members below, then for a dynamic class
// (GrayScale, PseudoColor, DirectColor: odd class numbers) the red, green
// and blue cell arrays, which point into the same block. The record owns
// its ColorCellEntry array. Removing the colormap's id from the resource
// table (kind 5) frees it. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

struct Head;
struct MetaScreen;
struct ProxyClient;
struct VisualRecord;

// Cells allocated by one client (or adopted by the proxy: owner NULL).
struct ColorCellEntry {
    ProxyClient *owner;
    uint32_t pixel;
    uint32_t planeMask; // writable cells: pixel with every subset of it
    uint8_t readOnly;   // 1 shared read-only, 0 writable
};

// Words of an emulated cell's client set: one bit per resource row.
constexpr uint32_t emuClientWords = 1024 / 32;

// One cell of an emulated colormap.
struct EmulatedCell {
    uint16_t state; // 0 free, 1 shared read-only, 2 private read/write
    uint16_t red;   // masked to the visual's significant bits
    uint16_t green;
    uint16_t blue;
    // Bit n: client index n (0: no current client); every index a resource
    // row can have.
    uint32_t clients[emuClientWords];
};

// A client that holds a read-only cell more than once: each allocation
// needs its own release, as on a real server.
struct EmulatedRepeat {
    uint16_t cell;
    uint16_t client; // client index
    uint32_t extra;  // allocations beyond the first
};

// The cells of a colormap whose visual is emulated; the display holds the
// carrier's AllocAll colormap, so allocation is answered here.
struct EmulatedColormap {
    uint32_t displayColormap; // the carrier colormap
    VisualRecord *visual;
    EmulatedCell cells[256];
    EmulatedRepeat *repeats; // owned; freed with the colormap
    uint32_t repeatCount;
};

struct ProxyColormap {
    ProxyColormap *next; // every colormap in the resource table, for
    ProxyColormap *prev; // the cells of a departing client
    uint32_t id;
    uint8_t allocMode; // 0 AllocNone, 1 AllocAll
    MetaScreen *screen;
    VisualRecord *visual;
    uint16_t *red;   // one value per entry, in the record's own block;
    uint16_t *green; // NULL for a static class
    uint16_t *blue;
    ColorCellEntry *cells; // grows by one per append
    uint32_t cellCount;
    EmulatedColormap emulated; // used only when the visual is emulated
};

// One colour of StoreColors, AllocColor and the cell model; flags: 1 red,
// 2 green, 4 blue.
struct ColorItem {
    uint32_t pixel;
    uint16_t red;
    uint16_t green;
    uint16_t blue;
    uint8_t flags;
};

// ---- Records ----

// Bytes of a record for the visual: the cell arrays only for a dynamic class.
size_t resColormapBytes(const VisualRecord *visual);
// A new record entered as kind 5 in the client's row (client NULL: row 0);
// AllocAll on a dynamic class gives the creator one writable entry over
// every cell. NULL when out of memory.
ProxyColormap *resNewColormap(ProxyClient *client, uint32_t id, MetaScreen *screen,
                              VisualRecord *visual, uint8_t allocMode);
// A default colormap takes over the cells other clients of the real display
// hold in the Head's default colormap (display visual GrayScale or
// PseudoColor; the overlay's transparent pixel skipped), or else, for a
// dynamic proxy visual, the screen's black and white. head and the visuals
// may be NULL (no Head: black and white; proxyVisual NULL: the record's).
void resAdoptColormapCells(ProxyColormap *colormap, Head *head, const VisualRecord *displayVisual,
                           const VisualRecord *proxyVisual);
// A heap copy whose cell arrays point into the copy; it shares the source's
// ColorCellEntry array and must not change it. Freed with free().
ProxyColormap *resCopyColormap(const ProxyColormap *colormap);

// ---- Cells ----

// Classes 0-3 index by pixel modulo the size; TrueColor and DirectColor by
// each channel's field. A channel index past the size is ignored (reads 0).
void resStoreCell(ProxyColormap *colormap, const ColorItem *item);
void resReadCell(const ProxyColormap *colormap, uint32_t pixel, uint16_t *red, uint16_t *green,
                 uint16_t *blue);
// The cell entries of the allocating requests; 0 when an entry cannot be
// appended (BadAlloc), the entries appended before stay.
int resAddWritableCells(ProxyClient *client, ProxyColormap *colormap, const uint32_t *pixels,
                        uint32_t count, const uint32_t *masks, uint32_t maskCount);
int resAddPlaneCells(ProxyClient *client, ProxyColormap *colormap, const uint32_t *pixels,
                     uint32_t count, uint32_t redMask, uint32_t greenMask, uint32_t blueMask);
int resAddSharedCell(ProxyClient *client, ProxyColormap *colormap, const ColorItem *item);
// Items from the last to the first, each stored when a writable entry's
// range (its pixel with every subset of its planes) holds its pixel; an
// uncovered item changes nothing.
void resStoreColors(ProxyColormap *colormap, const ColorItem *items, uint32_t count);
void resStoreNamedColor(ProxyColormap *colormap, uint32_t pixel, uint8_t flags, const char *name,
                        uint32_t nameLength);
void resFreeCells(ProxyClient *client, ProxyColormap *colormap, const uint32_t *pixels,
                  uint32_t count, uint32_t planeMask);
// CopyColormapAndFree: the client's entries move to the new colormap.
int resMoveClientCells(ProxyClient *client, ProxyColormap *from, ProxyColormap *to);
void resDropCellEntry(ProxyColormap *colormap, uint32_t index);
// Keeps the entries of an AllocAll colormap.
void resDropWritableEntry(ProxyColormap *colormap, uint32_t index);
// The next pixel of a writable range: the base with the next subset of the
// planes (TrueColor, DirectColor: every channel's part steps at once, a
// full one stays); base - 1 after base | planes.
uint32_t resNextCellPixel(uint32_t pixel, const VisualRecord *visual, uint32_t base,
                          uint32_t planes);

// A colormap entered in the resource table (resAdd, kind 5) joins the list
// resFreeClientCells walks; entered twice, it is listed once.
void resListColormap(ProxyColormap *colormap);
// Release of kind 5: the id leaves its MetaScreen's installed colormaps
// (the others keep their order), then the cell entries and the record go.
void resReleaseColormap(ProxyColormap *colormap);
// A departing client's cells in the colormaps of the resource table (rows of
// departed clients included; its own were released before): its read-only
// entries go, and its writable ones unless the colormap is AllocAll. An
// entry that stays passes to the proxy (owner NULL): nothing may point at
// the freed client. Only the colormaps are visited, not every row's entries.
void resFreeClientCells(const ProxyClient *client);
