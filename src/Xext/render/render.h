// Xext/render/render.h - RENDER 0.11, forwarded: the proxy's table of picture
// formats, and its records of pictures and glyph sets, kept so that the
// state copy can re-create them (attributes, clips, transform, alpha maps,
// stored glyphs) on another display or in a recording.
//
// The formats are the first display's, cut down by the environment's
// maxPictureFormatDepth and maxPictureFormatBits and bound to the
// MetaScreens that show its screens; only they may be named by clients, and
// QueryPictFormats lists only them, with the proxy's visual ids. Each entry
// is in the resource table as kind 20 under the display's format id (one
// entry per MetaScreen that shows a format's screen).
//
// Pictures are reference counted: a picture serving as another's alpha map
// outlives its own id, and the proxy itself tells the display
// (RenderFreePicture) when the last reference goes, because the client's
// RenderFreePicture is never forwarded. A window's pictures are in its list
// ProxyWindow::pictures (the head's prev is the tail) and go with the
// window; a pixmap picture holds a pixmap reference instead, and a buffer's
// picture only the buffer's name. Each picture id is in the resource table
// as kind 21, each glyph set as kind 22.
// Main thread only.
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct MetaScreen;
struct ProxyClient;
struct ProxyPixmap;
struct RequestWriter;
struct ProxyWindow;
struct RegionRect;

constexpr uint32_t renderFormatVisuals = 500; // 499 ids and the terminator

struct RenderPictFormat {
    uint32_t id;               // the display's, unchanged
    uint8_t type;              // 0 indexed, 1 direct
    uint8_t depth;
    uint8_t bound;             // it has visuals: screenNumber holds
    uint16_t screenNumber;     // the MetaScreen's number
    // Direct formats: red, green, blue and alpha bit counts, then their
    // shifts; zero for indexed ones.
    uint8_t channels[8];
    uint32_t colormap;         // indexed: a MetaScreen's default as clients see it
    uint32_t visuals[renderFormatVisuals]; // the proxy's ids, zero-terminated
};

struct RenderPicture {
    RenderPicture *next;       // the window's list; not linked on a pixmap
    RenderPicture *prev;
    uint32_t id;
    uint32_t extraReferences;  // 0: one reference
    ProxyWindow *window;       // NULL for pixmap and source pictures
    ProxyPixmap *pixmap;       // referenced
    // Made on a DOUBLE-BUFFER back buffer or a Multi-Buffering image buffer
    // (its name, 0 otherwise): the display's picture holds the buffer's
    // pixmap and outlives the name and the window, so it joins no window's
    // list and goes only by FreePicture.
    uint32_t buffer;
    MetaScreen *bufferScreen;  // the buffer's window's
    RenderPictFormat *format;  // NULL for source pictures
    RenderPicture *alphaMap;   // holds one of its references
    int16_t alphaX;
    int16_t alphaY;
    ProxyPixmap *clipMask;     // referenced; never together with clipRects
    RegionRect *clipRects;     // owned
    uint32_t clipRectCount;
    int16_t clipX;
    int16_t clipY;
    uint32_t dither;           // atom
    uint8_t repeat;            // defaults: 0
    uint8_t graphicsExposures; // 1
    uint8_t subwindowMode;     // 0
    uint8_t polyEdge;          // 1
    uint8_t polyMode;          // 0
    uint8_t componentAlpha;    // 0
    uint8_t hasTransform;      // SetPictureTransform was seen
    uint32_t transform[9];     // in request order
    char *filterName;          // owned
    // Source pictures (solid fill, gradients): their creation request, in
    // the proxy's byte order, owned, with its SwapLayout for replay.
    uint8_t *creationRequest;
    const char *creationLayout;
};

// One stored RenderAddGlyphs: the request's bytes after its 12-byte header
// (glyph ids, glyph infos, images) as received after swapping, in the
// chunk's own block.
struct RenderGlyphChunk {
    RenderGlyphChunk *next;
    RenderGlyphChunk *prev;    // the set's first chunk's prev is the tail
    uint32_t glyphCount;       // the request's count
    uint32_t dataLength;       // request length - 12
    uint8_t *data;
};

struct RenderGlyphSet {
    MetaScreen *screen;        // first: resScreenOfResource reads it so; NULL
                               // for a format of no screen
    RenderPictFormat *format;
    uint32_t extraReferences;  // 0: one reference
    RenderGlyphChunk *chunks;  // in the order they were added
};

// Builds the format table from the first display, registers the requests
// the lowest display version has and sets renderRecord. NULL or a message.
const char *renderInit(ExtensionRecord *slot);
// The init's steps once every RealDisplay holds its formats: the table from
// the first one's, the registration. NULL or a message.
const char *renderInstall(ExtensionRecord *slot);
// The request rows of the registered version, from the request handlers'
// file (renderrequests.cpp).
void renderStoreRequests(const ExtensionRecord *slot);
// The MetaScreen of a bound format; NULL for one without visuals.
MetaScreen *renderFormatScreen(const RenderPictFormat *format);

// The picture's clip mask (its pixmap reference) or clip rectangles go;
// no clip is left.
void renderDropClip(RenderPicture *picture);
// Release of kind 21: one reference less; the last one tells the display
// through the current client's first DisplayLink (when there is a current
// client with a link and RENDER is registered), releases the alpha map,
// the clip and the drawable reference, and frees the record.
void renderReleasePicture(RenderPicture *picture);
// The window's destruction: the display frees a window's pictures with the
// window, so each leaves the resource table and is released without a
// RenderFreePicture of its own (its alpha map and clip mask still are
// released as usual). Empties ProxyWindow::pictures.
void renderFreeWindowPictures(ProxyWindow *window);
// Release of kind 22: one reference less; the last frees the stored chunks
// and the record. Nothing goes to the display (FreeGlyphSet was forwarded).
void renderReleaseGlyphSet(RenderGlyphSet *glyphSet);

// ---- QueryPictFormats reply ----

// What a QueryPictFormats reply keeps: the formats offered, the screens a
// Head shows (each given as the Head), each visual of such a screen under
// the proxy's id (0: not offered), the subpixel orders where the registered
// version has them.
struct PictFormatsFilter {
    void *user;
    bool (*formatOffered)(void *user, uint32_t format);
    const void *(*screenShown)(void *user, uint32_t screen);
    uint32_t (*visualOf)(void *user, const void *screen, uint32_t visual, uint8_t depth);
    bool subpixels;
};

// Rewrites the reply (proxy's byte order) in place, its counts and length
// field lowered with every removal; the new length in bytes. Every count is
// read within length.
uint32_t renderRewritePictFormats(uint8_t *reply, uint32_t length, const PictFormatsFilter *filter);

// ---- State copy ----

// Every picture through the writer, alpha maps before the pictures that use
// them; source pictures as the request that made them. 1, or 0 when the
// writer fails; 1 at once while RENDER is not served.
int renderCopyPictures(RequestWriter *writer, int flag);
// CreateGlyphSet under id, then every stored AddGlyphs in order. 1, or 0
// when the writer fails.
int renderCopyGlyphSet(RenderGlyphSet *glyphSet, uint32_t id, ProxyClient *owner,
                       RequestWriter *writer, int flag);
