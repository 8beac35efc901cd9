// Xext/glx/vendor.cpp - the vendor-private requests' context tags, and
// MakeCurrentReadSGI.
//
// Every Head is served through indirect GLX, so a command goes to the
// display unchanged but for its tag. MakeCurrentReadSGI becomes the
// display's GLXMakeCurrent (its read drawable is never used there), whose
// reply the MakeCurrent reply handler answers with the proxy's tag.
#include "Xext/glx/vendor.h"

#include "Proxy/clientconnection.h"
#include "Proxy/displaylink.h"
#include "Proxy/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/xproto.h"
#include "Xext/extblock.h"
#include "Xext/glx/setup.h"
#include "Xext/glx/tags.h"

namespace {

constexpr uint32_t codeMakeCurrentRead = 65537;

// Codes whose word at 8 is no context tag.
bool namesNoTag(uint32_t code)
{
    return (code >= 65540 && code <= 65544) || code == 2053;
}

void forwardWithDisplayTag(uint8_t *request, uint32_t length)
{
    if (uint8_t *copy = xcoreForward(request, length))
        wirePut32(copy + 8, glxTagServerTag(xcoreCard32(request + 8)));
}

} // namespace

// ---- VendorPrivate (16) ----
// A tag that is not the client's goes on as 0 (the display's no-tag); the
// display then reports what it finds.

void glxVendorPrivate(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (namesNoTag(xcoreCard32(request + 4)))
        xcoreForward(request, length);
    else
        forwardWithDisplayTag(request, length);
}

// ---- VendorPrivateWithReply (17) ----

void glxVendorPrivateWithReply(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t code = xcoreCard32(request + 4);
    if (code == codeMakeCurrentRead) {
        glxMakeCurrentReadSGI(row, request, length);
        return;
    }
    if (namesNoTag(code)) {
        extBlockTap(row, request, length);
        xcoreForward(request, length);
        return;
    }
    uint32_t tag = xcoreCard32(request + 8);
    MetaScreen *screen = glxTagScreen(tag);
    if (!screen) {
        xprotoSendExtensionError(glxBadContextTag, tag, request, length, NULL);
        return;
    }
    currentClient->lookupScreen = screen;
    extBlockTap(row, request, length);
    forwardWithDisplayTag(request, length);
}
