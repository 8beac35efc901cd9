// Xext/forwarded/xcmisc.cpp - XC-MISC 1.1, forwarded: GetVersion answers the
// registered version, GetXIDRange and GetXIDList pass with the sequence set.
#include "Xext/forwarded/xcmisc.h"

#include "Xext/extblock.h"

#include <iterator>

#include <X11/Xproto.h>
#include <X11/extensions/xcmiscproto.h>

namespace {

void xcmiscClose()
{
    proxyState->extensions.xcmiscRecord = NULL;
}

const ExtRequestRow xcmiscRequests[] = {
    {.minor = X_XCMiscGetVersion,
     .name = "XCMiscGetVersion",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = X_XCMiscGetXIDRange,
     .name = "XCMiscGetXIDRange",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsiii"},
    {.minor = X_XCMiscGetXIDList,
     .name = "XCMiscGetXIDList",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsI"},
};

const ExtensionBlock xcmiscBlock = {
    "XC-MISC", xcmiscRequests, std::size(xcmiscRequests),     NULL, 0, NULL,
    0,         xcmiscClose,    &ExtensionSlots::xcmiscRecord,
};

} // namespace

const char *xcmiscInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &xcmiscBlock);
}
