// Xext/forwarded/xcmisc.cpp - XC-MISC 1.1, forwarded: GetVersion answers the
// registered version, GetXIDRange and GetXIDList pass with the sequence set.
#include "Xext/forwarded/xcmisc.h"

#include "Xext/extblock.h"

#include <iterator>

namespace {

void xcmiscClose()
{
    proxyState->extensions.xcmiscRecord = NULL;
}

const ExtRequestRow xcmiscRequests[] = {
    {0, "XCMiscGetVersion", "bbsss", exact(8), extTapQuery, NULL, "bbsiss",
     extBlockReplyVersion},
    {1, "XCMiscGetXIDRange", "bbs", exact(4), extTapQuery, NULL, "bbsiii", NULL},
    {2, "XCMiscGetXIDList", "bbsi", exact(8), extTapQuery, NULL, "bbsI", NULL},
};

const ExtensionBlock xcmiscBlock = {
    "XC-MISC", xcmiscRequests, std::size(xcmiscRequests), NULL, 0, NULL, 0,
    xcmiscClose, &ExtensionSlots::xcmiscRecord,
};

} // namespace

const char *xcmiscInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &xcmiscBlock);
}
