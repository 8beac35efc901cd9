// Xext/glxdirect.h - GLX direct rendering: the part that the byte-order
// conversion hands GLX vendor-private bodies to.
//
// Main thread only.
#pragma once
#include <cstdint>

// Converts in place the body of a GLX VendorPrivate or VendorPrivateWithReply
// request, from just after its 12-byte header up to end, by the layout of its
// vendor code. An unknown code leaves the body as it arrived.
void dGLSwapVendorCommand(uint32_t vendorCode, uint8_t *data, const uint8_t *end);
