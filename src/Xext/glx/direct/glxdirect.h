// Xext/glx/direct/glxdirect.h - GLX direct rendering: the byte-order conversion of
// GLX render commands and vendor-private commands for clients of the other
// byte order, and what the window and image requests of a Head ask of its
// direct rendering.
//
// Both conversions look the command up in a constant table of SwapLayouts
// (one row per render opcode or vendor code that direct rendering executes)
// and hand the body to swapByLayout. A command outside the tables is logged on
// the warning channel and its body left as it is; the caller goes on. So is a
// command whose counts (list names, vertices, string lengths) claim more
// bytes than it holds: its caller makes sure nothing executes it.
//
// Bodies are converted in place, never at or beyond the end the caller gives.
// No state, no allocation; main thread only (the warnings name currentClient).
#pragma once
#include <cstddef>
#include <cstdint>

struct Head;

// One row of the tables: a render opcode or a vendor code and its layout.
struct DglSwapRow {
    uint32_t code;
    const char *layout;
};
// Both tables, sorted by code; the render rows are the render table's.
extern const DglSwapRow *const dglRenderSwapRows;
extern const size_t dglRenderSwapRowCount;
extern const DglSwapRow dglVendorSwapRows[];
extern const size_t dglVendorSwapRowCount;

// The layout of an opcode or code as a body arriving in the other byte order
// takes it; NULL outside the tables.
const char *dGLRenderSwapLayout(uint32_t opcode);
const char *dGLVendorSwapLayout(uint32_t vendorCode);

// What became of a body.
enum DglSwapOutcome {
    dglSwapConverted, // by its layout
    dglSwapUnknown,   // not in the table: left as it came
    dglSwapRefused,   // its counts pass its end: left as it came
};

// Converts one render command's body, from the byte after its 4- or 8-byte
// header up to end (the command's end or the data's end, whichever is first).
// direction 1: the body arrived in the other byte order, so counts and types
// inside it are read after conversion; 0: it leaves in the other byte order
// and they are read before. piece: end is the end of the data, short of the
// command's (a GLXRenderLarge piece); its counts are not checked, since they
// may count bytes still to come, and it is converted as far as it goes.
DglSwapOutcome dGLSwapRenderCommand(uint32_t opcode, uint8_t *body, const uint8_t *end,
                                    int direction, bool piece = false);

// Converts in place the body of a GLX VendorPrivate or VendorPrivateWithReply
// request, from just after its 12-byte header up to end, by the layout of its
// vendor code. Only requests from clients come this way, so the body is
// always taken as arriving in the other byte order.
DglSwapOutcome dGLSwapVendorCommand(uint32_t vendorCode, uint8_t *body, const uint8_t *end);

// After MapWindow or UnmapWindow of a window (its id toward the display)
// that a GL context of the Head's direct-rendering instance draws into, the
// client's display connection is synchronised. Nothing for a Head that
// renders GL through the display's own GLX.
void dGLSyncDrawable(const Head *head, uint32_t window);

// After a ConfigureWindow gave a window (its id toward the display) a new
// size: a binding's charge for the buffers the Head's GL library keeps for
// it follows. Nothing for a Head that renders GL through the display's own
// GLX.
void dGLWindowResized(const Head *head, uint32_t window, uint32_t width, uint32_t height);

// Around an image read of the Head forwarded to the display (GetImage,
// ShmGetImage): before it, what the proxy's GL library drew is finished;
// after it, every client's links have caught up. Nothing for a Head that
// renders GL through the display's own GLX.
void dGLFinishAll(const Head *head);
void dGLSyncDisplays(const Head *head);
