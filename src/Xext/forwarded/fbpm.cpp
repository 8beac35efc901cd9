// Xext/forwarded/fbpm.cpp - the FBPM block: every request forwarded as it came, the
// version reply carrying the proxy's registered version.
#include "Xext/forwarded/fbpm.h"

#include "Xext/extblock.h"

#include <iterator>

namespace {

void fbpmClose()
{
    proxyState->extensions.fbpmRecord = NULL;
}

// Minors 2 and 3 (the timeouts of DPMS) are no FBPM requests.
const ExtRequestRow fbpmRequests[] = {
    {.minor = 0,
     .name = "FBPMGetVersion",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = 1,
     .name = "FBPMCapable",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsi"},
    {.minor = 4, .name = "FBPMEnable", .layout = "bbss", .length = exact(8), .tap = extTapState},
    {.minor = 5, .name = "FBPMDisable", .layout = "bbs", .length = exact(4), .tap = extTapState},
    {.minor = 6,
     .name = "FBPMForceLevel",
     .layout = "bbss",
     .length = exact(8),
     .tap = extTapState},
    {.minor = 7,
     .name = "FBPMInfo",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapQuery,
     .replyLayout = "bbsis"},
};

const ExtensionBlock fbpmBlock = {
    "FBPM", fbpmRequests, std::size(fbpmRequests),     NULL, 0, NULL,
    0,      fbpmClose,    &ExtensionSlots::fbpmRecord,
};

} // namespace

const char *fbpmInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &fbpmBlock);
}
