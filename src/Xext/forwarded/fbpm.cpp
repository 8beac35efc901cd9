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
    {0, "FBPMGetVersion", "bbsss", exact(8), extTapQuery, NULL, "bbsiss",
     extBlockReplyVersion},
    {1, "FBPMCapable", "bbs", exact(4), extTapQuery, NULL, "bbsi", NULL},
    {4, "FBPMEnable", "bbss", exact(8), extTapState, NULL, NULL, NULL},
    {5, "FBPMDisable", "bbs", exact(4), extTapState, NULL, NULL, NULL},
    {6, "FBPMForceLevel", "bbss", exact(8), extTapState, NULL, NULL, NULL},
    {7, "FBPMInfo", "bbs", exact(4), extTapQuery, NULL, "bbsis", NULL},
};

const ExtensionBlock fbpmBlock = {
    "FBPM", fbpmRequests, std::size(fbpmRequests), NULL, 0, NULL, 0,
    fbpmClose, &ExtensionSlots::fbpmRecord,
};

} // namespace

const char *fbpmInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &fbpmBlock);
}
