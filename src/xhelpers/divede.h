// xhelpers/divede.h - the remote-control input library's cursor pictures:
// the CursorImage record in which the proxy carries one cursor frame (core,
// RENDER or a frame of an animated cursor), with its size, copy and release.
//
// Ownership: a CursorImage owns its image and mask buffers. The mask may be
// the very buffer of the image (a core cursor whose source is its own mask);
// such a buffer is freed once. A zeroed record holds nothing and may be
// released. Threads: none of these touch a display; any thread may call them
// on records it owns.
#pragma once
#include <X11/Xlib.h>
#include <cstddef>
#include <cstdint>

struct CursorImage {
    uint16_t width;           // pixels
    uint16_t height;
    uint16_t bitsPerPixel;    // 1: core cursor (bitmap and mask); 32: RENDER cursor
    int16_t hotX;
    int16_t hotY;
    XColor foreground;        // colours of a core cursor
    XColor background;
    uint32_t pictFormat;      // RENDER picture format of a 32-bit image; 0: core
    uint32_t delay;           // ms this frame of an animated cursor is shown
    uint8_t *image;           // height rows of (width x bitsPerPixel + 7) / 8 bytes
    uint8_t *mask;            // same layout, NULL, or the image buffer itself
};

// Bytes of either buffer: (width x bitsPerPixel + 7) / 8 x height
// (SIZE_MAX where that does not fit a size_t).
size_t xrcCursorImageSize(const CursorImage *image);
// Copies the record into destination with buffers of its own: a fresh
// image and, when the source has a mask, a fresh mask (also where the
// source's mask is its image buffer). Returns 0
// when memory runs out, leaving destination untouched. destination must not
// hold buffers of its own (they would leak).
int xrcCursorImageCopy(const CursorImage *source, CursorImage *destination);
// Frees the image and a distinct mask and clears both pointers; NULL is fine.
void xrcCursorImageFree(CursorImage *image);

// ---- Keyboard and pointer facts of a display ----
// Device ids: 256 the core pointer, 257 the core keyboard.

constexpr uint32_t xrcCorePointer = 256;
constexpr uint32_t xrcCoreKeyboard = 257;

// The display's keycode range and count (max - min + 1); 0 for any device
// but the core keyboard.
int xrcMinKeycode(Display *display, uint32_t device);
int xrcMaxKeycode(Display *display, uint32_t device);
int xrcKeycodeCount(Display *display, uint32_t device);
// Number of core pointer buttons; 0 for any device but the core pointer.
int xrcGetPointerMapping(Display *display, uint32_t device);
// Refreshes Xlib's keyboard mapping after a MappingNotify of the display;
// an event a client sent is ignored.
void xrcMappingNotify(XEvent *event);

// Progress lines of the library go to standard output, each starting with
// a newline, only while this is set (off by default).
extern int xrcPrintProgress;
// Mapping changes handled so far.
extern uint32_t xrcMappingRefreshes;
void xrcLog(Display *display, const char *format, ...) __attribute__((format(printf, 2, 3)));
