// xhelpers/ximage.h - client-side image layouts and the moves of pixels
// between them: ImageFormat records, Xlib XImage headers with fast pixel
// accessors, copies, scaled and turned copies, packed 8-bit RGB, binary PPM
// files, plain pixel buffers and a few drawing helpers on drawables.
//
// Ownership: images from ximgCreateImage, ximgCloneImage, ximgSmoothScale and
// ximgStampText belong to the caller and go through their own destroy slot
// (XDestroyImage). Heap results (PPM bytes, pixel lists, padded RGB) go back
// with free(). The records of ximgZFormat and ximgDisplayFormat are shared
// statics that the next call of the same function rewrites.
//
// Threads: ximgZFormat, ximgDisplayFormat, ximgWritePpm (scratch buffer) and
// ximgShowDrawable (cascade position) belong to the main thread; the other
// operations touch only their arguments. Copies never clip unless stated:
// the rectangle must lie inside both images.
#pragma once
#include <X11/Xlib.h>
#include <cstddef>
#include <cstdint>

// Ten 32-bit words; two formats are the same when all ten are equal.
struct ImageFormat {
    uint32_t format;       // XYBitmap, XYPixmap or ZPixmap
    uint32_t depth;
    uint32_t bitsPerPixel; // 1 for the XY formats
    uint32_t bitmapUnit;   // 8, 16 or 32
    uint32_t byteOrder;    // LSBFirst or MSBFirst
    uint32_t bitOrder;
    uint32_t scanlinePad;  // bits: 8, 16 or 32
    uint32_t redMask;      // the masks are 0 when the format has none
    uint32_t greenMask;
    uint32_t blueMask;
};

// Pixels outside Xlib: whole bytes per pixel, or one bit per pixel.
struct PixelBuffer {
    unsigned char *data;
    uint32_t size;      // bytes of data
    int xOffset;        // added to every coordinate of an access
    int yOffset;
    int bytesPerLine;
    int bitwise;        // 1: one bit per pixel
    int lsbFirst;       // bitwise only: bit 0 of a byte is the leftmost pixel
    int pixelSize;      // byte mode only: bytes of one pixel
};

// ---- Formats ----

// {XYBitmap, 1, 1, unit 8, LSBFirst, LSBFirst, pad 8, no masks}.
const ImageFormat *ximgBitmapFormat();
// The static ZPixmap record with depth and bits per pixel n (unit 8,
// LSBFirst, pad 8, no masks).
ImageFormat *ximgZFormat(int depth);
// The static record of how the display stores such images; masks from the
// visual when depth > 1 and a visual is given.
ImageFormat *ximgDisplayFormat(Display *display, int format, int depth, Visual *visual);
int ximgFormatsEqual(const ImageFormat *a, const ImageFormat *b);
// 1 when both displays store images of that format and depth identically.
int ximgSameFormats(Display *a, Display *b, int format, int depth);
int ximgMatchesDisplay(const XImage *image, Display *display);
// A 1x1 header of screen 0's root depth and visual, data NULL; 0 when Xlib
// could not make it.
int ximgDisplayTemplate(Display *display, XImage *header);
void ximgBitmapTemplate(Display *display, XImage *header);

// ---- Images ----

// Fills the header from the format. Without data, allocates the data size;
// returns 0 (data NULL) when that fails, else 1.
int ximgInitImage(XImage *image, int width, int height, int xOffset, char *data,
                  const ImageFormat *format);
// Installs the fast get/put pair that fits the image; Xlib's stay otherwise.
void ximgSetAccessors(XImage *image);
// One block of header and data (data zeroed); NULL when out of memory or the
// size does not fit in memory.
XImage *ximgCreateImage(const ImageFormat *format, int width, int height);
XImage *ximgCloneImage(const XImage *image);
// The destroy slot of one-block images.
int ximgFreeBlock(XImage *image);
// 1 when the pointer looks like a real image (aligned, sane format and size).
int ximgLooksValid(const XImage *image);

// ---- Copies ----

void ximgCopyArea(XImage *src, int sx, int sy, int width, int height, XImage *dst,
                  int dx, int dy);
void ximgCopyImage(XImage *src, XImage *dst, int x, int y);
// Scales the source rectangle into the destination rectangle; kind 1..3
// turns it by that many quarter turns counter-clockwise. Sizes below 1, a
// kind outside 0..3 or src == dst do nothing.
void ximgScaleArea(XImage *src, int sx, int sy, int sw, int sh, XImage *dst, int dx,
                   int dy, int dw, int dh, int kind);
// 1 with *turns set when the angle (degrees) is a multiple of 90.
int ximgQuarterTurns(int angle, int *turns);
// A new image scaled by the factors; 1-bit images are smoothed while both
// factors are at least 2. NULL when out of memory.
XImage *ximgSmoothScale(XImage *image, double fx, double fy);
// A copy grown as needed with the text drawn at (x, y) in the built-in 5x8
// font; NULL when out of memory or x or y is negative.
XImage *ximgStampText(XImage *image, int x, int y, const char *text);

// ---- Pixel values ----

// The distinct pixel values, the one at (0, 0) first; NULL (count 0) for an
// empty image or out of memory.
uint32_t *ximgPixelValues(XImage *image, int *count);
// Drops pixel and, when planes is not 0, the pixels of its plane group;
// returns the new count.
int ximgRemovePixelGroup(uint32_t pixel, uint32_t planes, uint32_t *list, int count);

// ---- Packed RGB and PPM ----

// Pixel (x, y) goes to bytes ((y0 + y) * rowWidth + x0 + x) * 3 as R, G, B.
void ximgToRgb24(XImage *image, unsigned char *buffer, int x0, int y0, int rowWidth);
// "P6 <w> <h> 255\n" and the pixels in one heap block; NULL out of memory.
unsigned char *ximgToPpmMemory(XImage *image, size_t *length);
// The path "-" is standard output, which stays open. NULL or a message.
const char *ximgWritePpm(XImage *image, const char *path);
const char *ximgWritePpmData(const unsigned char *data, int width, int height,
                             const char *path);
// Copies a rectangle between packed RGB buffers, clipped to both.
void ximgRgbCopyArea(const unsigned char *src, int sw, int sh, unsigned char *dst, int dw,
                     int dh, int sx, int sy, int width, int height, int dx, int dy);
// A heap copy of the rows in a buffer of nw x nh pixels, zero-filled.
const char *ximgRgbPad(const unsigned char *src, int sw, int rows, int nw, int nh,
                       unsigned char **out);

// ---- Pixel buffers ----

// componentSize 0 makes a bitwise buffer; rowWidth 0 means width; pad in
// bytes. Without data, allocates it. Returns the data (NULL out of memory).
unsigned char *pixbufInit(PixelBuffer *buffer, unsigned char *data, int width, int height,
                          int xOffset, int yOffset, int componentSize, int components,
                          int rowWidth, int lsbFirst, int pad);
void pixbufGet(const PixelBuffer *buffer, int x, int y, unsigned char *pixel);
void pixbufPut(PixelBuffer *buffer, int x, int y, const unsigned char *pixel);
// The image rectangle upside down into the buffer (bitwise or 1-byte pixels).
void pixbufFromImage(XImage *image, int sx, int sy, int width, int height,
                     PixelBuffer *buffer, int dx, int dy);

// ---- Drawables ----

Pixmap ximgToPixmap(XImage *image, Display *display, int screen);
// width 0 asks the server for width, height and depth. None on failure.
Pixmap ximgCopyDrawable(Display *display, Drawable drawable, unsigned width,
                        unsigned height, unsigned depth);
// The drawable smoothly scaled onto a new pixmap of the target; None on failure.
Pixmap ximgScaleDrawable(Display *display, Drawable drawable, Display *target,
                         Drawable targetDrawable, double fx, double fy);
int ximgHasPixmapDepth(Display *display, int depth);
// Shows the drawable in a cascading override-redirect window (a viewing aid).
int ximgShowDrawable(Display *display, Drawable drawable);
void ximgDrawStopIcon(Display *display, Drawable drawable, GC gc, int x, int y);
void ximgDrawWarningIcon(Display *display, Drawable drawable, GC gc, int x, int y);
void ximgDrawEmblemLarge(Display *display, Drawable drawable, GC gc, int x, int y);
void ximgDrawEmblemMedium(Display *display, Drawable drawable, GC gc, int x, int y);
void ximgDrawEmblemSmall(Display *display, Drawable drawable, GC gc, int x, int y);
