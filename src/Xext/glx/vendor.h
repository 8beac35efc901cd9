// Xext/glx/vendor.h - GLXVendorPrivate (16) and GLXVendorPrivateWithReply
// (17): the codes the proxy handles itself (texture objects 11 to 14,
// SwapIntervalEXT 1416, the head list 2053, MakeCurrentReadSGI 65537, the
// FBConfig and pbuffer codes 65540 to 65544), and every other code on the
// generic path: executed by the library of a direct Head, forwarded with
// the display's tag elsewhere, its body checked against the request first.
//
// Request steps of their rows in Xext/glx/setup.cpp, after count, length
// check and swap ("H32"). Main thread only.
#pragma once
#include <cstdint>

struct ExtRequestRow;

void glxVendorPrivate(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxVendorPrivateWithReply(const ExtRequestRow *row, uint8_t *request, uint32_t length);
