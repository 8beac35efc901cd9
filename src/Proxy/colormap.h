// Proxy/colormap.h - ProxyColormap: the proxy's record of a colormap, with
// the colour of every cell of a dynamic visual class and the cells each
// client allocated; an emulated visual's own cell allocator lives inside it.
//
// A record is one heap block: the members below, then for a dynamic class
// (GrayScale, PseudoColor, DirectColor: odd class numbers) the red, green
// and blue cell arrays, which point into the same block. The record owns
// its ColorCellEntry array. Removing the colormap's id from the resource
// table (kind 5) frees it. Main thread only.
#pragma once
#include <cstdint>

struct MetaScreen;
struct ProxyClient;
struct VisualRecord;

// Cells allocated by one client (or adopted by the proxy: owner NULL).
struct ColorCellEntry {
    ProxyClient *owner;
    uint32_t pixel;
    uint32_t planeMask;        // writable cells: pixel with every subset of it
    uint8_t readOnly;          // 1 shared read-only, 0 writable
};

// One cell of an emulated colormap.
struct EmulatedCell {
    uint16_t state;            // 0 free, 1 shared read-only, 2 private read/write
    uint16_t red;              // masked to the visual's significant bits
    uint16_t green;
    uint16_t blue;
    uint32_t clients[8];       // bit n: client index n (0: no current client)
};

// The cells of a colormap whose visual is emulated; the display holds the
// carrier's AllocAll colormap, so allocation is answered here.
struct EmulatedColormap {
    uint32_t displayColormap;  // the carrier colormap
    VisualRecord *visual;
    EmulatedCell cells[256];
};

struct ProxyColormap {
    uint32_t id;
    uint8_t allocMode;         // 0 AllocNone, 1 AllocAll
    MetaScreen *screen;
    VisualRecord *visual;
    uint16_t *red;             // one value per entry, in the record's own block;
    uint16_t *green;           // NULL for a static class
    uint16_t *blue;
    ColorCellEntry *cells;     // grows by one per append
    uint32_t cellCount;
    EmulatedColormap emulated; // used only when the visual is emulated
};

// Release of kind 5: the id leaves its MetaScreen's installed colormaps
// (the others keep their order), then the cell entries and the record go.
void resReleaseColormap(ProxyColormap *colormap);
// A departing client's cells in every other row's colormaps (rows 1023 down
// to 0, rows of departed clients included): its read-only entries go, and
// its writable ones unless the colormap is AllocAll. An entry that stays
// passes to the proxy (owner NULL): nothing may point at the freed client.
void resFreeClientCells(const ProxyClient *client);
