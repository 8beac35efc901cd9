// Xext/shape.h - SHAPE 1.1, forwarded and mirrored in the window model.
//
// Every ProxyWindow holds its bounding, clip and input shape as Regions in
// window coordinates (none: the window has no shape of that kind). The
// requests that change a shape are forwarded first; ShapeRectangles,
// ShapeCombine and ShapeOffset are then computed in the model as the
// display computes them, and ShapeMask, whose pixmap the proxy does not
// hold, is read back from the display after a round trip. Requests the
// display will refuse (a bad operation, kind or ordering, an unknown
// window) leave the model alone. Main thread only.
#pragma once
#include <cstdint>

struct ExtensionRecord;
struct ProxyWindow;
struct Region;
struct RegionRect;
struct RequestWriter;

// The shape kinds of the protocol.
enum ShapeKind : uint8_t { shapeBounding = 0, shapeClip = 1, shapeInput = 2 };

// Asks every real display for its SHAPE version (the record's version ends
// as the lowest of them and its own), registers minors 0 to 8 and
// ShapeNotify, and sets shapeRecord. NULL or a message.
const char *shapeInit(ExtensionRecord *slot);

// A new Region (the caller's) of the shape the display uses for the window
// when it has none of that kind: the outer box, border included, for the
// bounding and input shapes, the inside for the clip shape. NULL when out
// of memory.
Region *shapeDefaultRegion(const ProxyWindow *window, uint8_t kind);
// The window's shape of the kind: frees the old one, takes ownership of
// region (NULL: no shape) and lets the window model know. A kind above 2 is
// logged and changes nothing (region is freed).
void shapeSetRegion(ProxyWindow *window, uint8_t kind, Region *region);

// ShapeRectangles through the writer (major of shapeRecord): 1, or 0 when
// the writer gives no room or SHAPE is not served.
int shapeWriteRectangles(RequestWriter *writer, uint32_t window, uint8_t kind, int16_t x, int16_t y,
                         const RegionRect *rectangles, uint32_t count, uint8_t operation,
                         uint8_t ordering);
