// Proxy/model/gc.h - ProxyGC: the proxy's record of a graphics context, kept so
// that the state copy can re-create it and pixels can be translated for
// emulated visuals.
//
// Value members hold the client's values, pixels untranslated. The record
// holds one reference on each pixmap and on the font it points to, and owns
// its dash list and clip rectangles; removing its id from the resource
// table (kind 3) releases all of them. Main thread only.
#pragma once
#include <cstdint>

struct MetaScreen;
struct ProxyFont;
struct ProxyPixmap;
struct VisualRecord;

struct GCRectangle {
    int16_t x;
    int16_t y;
    uint16_t width;
    uint16_t height;
};

struct ProxyGC {
    uint32_t id;
    uint8_t depth;        // of the drawable it was created for
    MetaScreen *screen;   // of that drawable
    VisualRecord *visual; // of that drawable (window or pixmap)
    uint32_t function;    // 3 (GXcopy) by default
    uint32_t planeMask;   // all ones by default
    uint32_t foreground;  // 0 by default
    uint32_t background;  // 1 by default
    uint32_t lineWidth;
    uint32_t lineStyle;
    uint32_t capStyle; // 1 (CapButt) by default
    uint32_t joinStyle;
    uint32_t fillStyle;
    uint32_t fillRule;
    uint32_t arcMode; // 1 (ArcPieSlice) by default
    uint32_t tile;    // pixmap ids as the requests gave them
    uint32_t stipple;
    uint32_t tsXOrigin;
    uint32_t tsYOrigin;
    uint32_t font;
    uint32_t subwindowMode;
    uint32_t graphicsExposures; // 1 by default
    uint32_t clipXOrigin;
    uint32_t clipYOrigin;
    uint32_t clipMask;
    uint32_t dashOffset;
    uint32_t dashes;            // 4 by default
    ProxyPixmap *stipplePixmap; // referenced, or NULL
    ProxyPixmap *tilePixmap;
    ProxyPixmap *clipMaskPixmap;
    uint8_t *dashList; // the last SetDashes, heap; NULL: none
    uint16_t dashListLength;
    ProxyFont *fontRecord;       // referenced, or NULL
    GCRectangle *clipRectangles; // heap; NULL: none
    uint16_t clipRectangleCount;
    uint8_t clipOrdering;
};
