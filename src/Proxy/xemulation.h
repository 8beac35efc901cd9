// Proxy/xemulation.h - visual emulation: indexed visuals that the proxy
// offers on a deep real DirectColor visual (the carrier), and the pixel
// rules every request, reply and image that carries pixels goes through.
//
// An emulated pixel is a colormap index i; on the display it is the pixel
// whose red, green and blue fields all hold i. Pixels in the model are
// always the client's; only what goes to a display and comes back from it
// is translated. Main thread only.
#pragma once
#include <cstdint>

struct Head;
struct VisualRecord;
typedef struct _XDisplay Display;

// Bits of a display's emulation option word (emulateVisual).
enum : uint32_t {
    emuPseudoColor4 = 0x1,
    emuPseudoColor8 = 0x2,
    emuOnly = 0x2000,          // the Head keeps only its emulated visuals
    emuRowBits = 0xFFF,        // every row of the emulation table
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

typedef struct _XImage XImage;
// Copies image into the proxy's one scratch image (the 1-bit bitmap format
// for depth 1, else the Z-pixmap format of depth) and destroys image. The
// scratch image is rewritten by the next call; NULL when its data cannot
// grow to the size (image is destroyed all the same).
XImage *pixToStaticImage(XImage *image, int depth);
