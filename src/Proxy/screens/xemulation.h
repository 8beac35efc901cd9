// Proxy/screens/xemulation.h - visual emulation: indexed visuals that the proxy
// offers on a deep real DirectColor visual (the carrier), and the pixel
// rules every request, reply and image that carries pixels goes through.
//
// An emulated pixel is a colormap index i; on the display it is the pixel
// whose red, green and blue fields all hold i. Pixels in the model are
// always the client's; only what goes to a display and comes back from it
// is translated. Main thread only.
//
// The carrier colormap (AllocAll) holds each index's colour, while the
// proxy's cell allocator hands out the cells and answers as an indexed
// server would: stores reach only private cells, a read-only cell is held
// once per allocation, AllocColorPlanes splits its planes over the channels,
// and CopyColormapAndFree gives the copy a carrier of its own. A pixmap of an
// emulated depth made on a deeper drawable lives at the carrier's depth;
// CopyPlane from it takes the bit of one channel. PutImage to an emulated
// drawable goes to the display as ZPixmap at the carrier's depth in bands of
// whole rows; GetImage always asks the display for ZPixmap and rebuilds the
// reply in the client's format, depth and planes.
#pragma once
#include <cstdint>

struct Head;
struct VisualRecord;
typedef struct _XDisplay Display;

// Bits of a display's emulation option word (emulateVisual).
enum : uint32_t {
    emuPseudoColor4 = 0x1,
    emuPseudoColor8 = 0x2,
    emuOnly = 0x2000,   // the Head keeps only its emulated visuals
    emuRowBits = 0xFFF, // every row of the emulation table
};

// The emulated visuals of one Head's real list for the option word, in
// table order; *count 0 when no row is selected or has a carrier. The caller
// owns the array (emuFreeVisuals). NULL or "Out of memory (%s:%d)".
const char *emuCreateVisuals(Display *display, const VisualRecord *visuals, uint32_t visualCount,
                             uint32_t options, VisualRecord **emulated, uint32_t *count);
void emuFreeVisuals(VisualRecord *emulated);

// The record itself when it is emulated (PseudoColor or below, with a
// carrier), else NULL.
const VisualRecord *pixEmulatedVisual(const VisualRecord *visual);
// Toward the display: all planes (0xFFFFFFFF) and pixels of visuals that
// are not emulated pass unchanged. head is not used yet.
uint32_t pixToDisplay(uint32_t pixel, const VisualRecord *visual, const Head *head);
uint32_t pixToEmulatingVisual(uint32_t pixel, const VisualRecord *visual, const Head *head);
// Back from the display.
uint32_t pixFromDisplay(uint32_t pixel, const VisualRecord *visual);
uint32_t pixFromDisplay2(uint32_t pixel, const VisualRecord *visual);

struct ColorItem;
struct EmulatedColormap;
typedef struct _XImage XImage;

// ---- Image conversion ----

// The client's image (its own byte order, unit, bit order and pad) in the
// layout of the Head's display, at the carrier's depth and with display
// pixels for an emulated visual deeper than 1 bit (XY-pixmap images become
// Z-pixmap then). The image itself when nothing is to change; else a new
// image the caller destroys; NULL when out of memory.
XImage *pixConvertImage(XImage *image, const VisualRecord *visual, const Head *head, int width,
                        int height);
// One pass over width x height pixels: each index of source becomes the
// emulated visual's display pixel in target (Z-pixmap or any layout Xlib's
// accessors write). The common layouts (8-bit Z-pixmap to 16, 24 or 32 bits
// per pixel, either byte order) go through a table without accessors.
void pixIndexesToDisplay(XImage *source, XImage *target, const VisualRecord *emulated, int width,
                         int height);
// Whether pixIndexesToDisplay takes the table path for the two layouts; it
// then writes every byte of the target's rows, padding included, so the
// target may be uncleared room.
bool pixConvertsByTable(const XImage *source, const XImage *target);
// The reverse for image answers: each display pixel of display becomes its
// index under visual, cut to planeMask; an XY-pixmap target gets the planes
// of the mask packed as the protocol lays them.
void pixIndexesFromDisplay(XImage *display, XImage *target, const VisualRecord *visual,
                           uint32_t planeMask);
// Whether pixIndexesFromDisplay may write target over display's own data:
// a one-byte Z-pixmap target of the same width, rows no longer than the
// display's, from a Z-pixmap of whole bytes per pixel.
bool pixConvertsInPlace(const XImage *display, const XImage *target);
// The bits of index at the places of mask's bits, packed toward bit 0.
uint32_t pixPackPlanes(uint32_t index, uint32_t mask);
// The image at another depth, same format and size, in the Head's display
// layout; the image itself when the depth is right. When a copy is made and
// *owned is set, the input is destroyed; *owned is then set (the caller owns
// the copy). NULL when out of memory (the input stays the caller's).
XImage *pixChangeDepth(XImage *image, int depth, int *owned, const Head *head);

// ---- Emulated colormaps ----

// Fills colormap for the emulated visual with every cell free; with a
// window, the carrier colormap (AllocAll) is created on the display through
// Xlib, else displayColormap is left for the caller. NULL or
// "XfsCreateColormap() failed".
const char *emuCreateColormap(Display *display, uint32_t window, VisualRecord *visual,
                              EmulatedColormap *colormap);
// A read-only cell for the colour (masked to the significant bits; an equal
// shared cell is reused): item->pixel is its index. 0 when none is free.
int emuAllocColorChecked(EmulatedColormap *colormap, ColorItem *item);
// The name's colour (emuLookupColor) in item, then a read-only cell: 1, 0
// when no cell is free, -1 when the display does not know the name.
int emuAllocNamedColor(Display *display, uint32_t lookupColormap, EmulatedColormap *colormap,
                       const char *name, uint32_t nameLength, ColorItem *item);
// colors private cells, each with every combination of planes planes:
// pixels[colors] and masks[planes] (one bit each, lowest first). 0 when they
// do not fit, also for more planes than the depth; nothing taken then.
int emuAllocColorCells(EmulatedColormap *colormap, int contiguous, uint32_t *masks, uint32_t planes,
                       uint32_t *pixels, uint32_t colors);
// Releases the current client's share of each pixel combined with every
// subset of planeMask (limited to the depth), subsets in increasing order,
// the pixels in their order within each. Returns the error a real server
// gives for the last combination it could not release (BadValue past the
// size, BadAccess for a cell the client does not hold), or 0; *badValue (may
// be NULL) is the last pixel past the size, else the first cell not held.
uint8_t emuFreeColors(EmulatedColormap *colormap, const uint32_t *pixels, uint32_t count,
                      uint32_t planeMask, uint32_t *badValue);
// Colours stored into private cells (flags 1 red, 2 green, 4 blue),
// masked to the significant bits; the current client joins each cell. A
// pixel names the cell of its index modulo the size, as on the display;
// free and shared read-only cells are left alone (a real server refuses
// them).
void emuStoreColors(EmulatedColormap *colormap, const ColorItem *items, uint32_t count);
// Whether the pixel's cell (its index modulo the size) is a private
// read/write cell: the only cells a real server lets a client store into.
bool emuCellWritable(const EmulatedColormap *colormap, uint32_t pixel);
// Every cell the client with that index holds loses it (client exit).
void emuFreeClientCells(EmulatedColormap *colormap, uint32_t clientIndex);
// CopyColormapAndFree: the new colormap (on the display: displayColormap,
// the copy the forwarded request makes) takes every cell's colour, and the
// client with that index moves its cells from the source to it.
void emuCopyColormapAndFree(EmulatedColormap *source, EmulatedColormap *target,
                            uint32_t displayColormap, uint32_t clientIndex);
// The exact colour of a name: the process's cache (names compared without
// case), else XLookupColor in lookupColormap, whose answer is then cached
// masked to the visual's significant bits. 0 when the display does not
// know the name.
int emuLookupColor(Display *display, uint32_t lookupColormap, const VisualRecord *visual,
                   const char *name, uint32_t nameLength, uint16_t *red, uint16_t *green,
                   uint16_t *blue);
// Empties the colour-name cache (tests).
void emuClearColorCache();

// Copies image into the proxy's one scratch image (the 1-bit bitmap format
// for depth 1, else the Z-pixmap format of depth) and destroys image. The
// scratch image is rewritten by the next call; NULL when its data cannot
// grow to the size (image is destroyed all the same).
XImage *pixToStaticImage(XImage *image, int depth);
