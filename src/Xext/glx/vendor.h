// Xext/glx/vendor.h - GLXVendorPrivate (16) and GLXVendorPrivateWithReply
// (17) as far as context tags need them: the display's tag in place of the
// client's in every forwarded command, and MakeCurrentReadSGI (code 65537)
// bound like GLXMakeCurrent.
//
// The codes that name no context tag (the FBConfig and pbuffer codes 65540
// to 65544 and the program's own 2053) go on as the client sent them until
// their own handling is built. Request steps of their rows in
// Xext/glx/setup.cpp, after count, length check and swap ("H32"). Main
// thread only.
#pragma once
#include <cstdint>

struct ExtRequestRow;

void glxVendorPrivate(const ExtRequestRow *row, uint8_t *request, uint32_t length);
void glxVendorPrivateWithReply(const ExtRequestRow *row, uint8_t *request, uint32_t length);
