// Xext/forwarded/dpms.cpp - the DPMS block: every request forwarded as it came, the
// version reply carrying the proxy's registered version.
#include "Xext/forwarded/dpms.h"

#include "Xext/extblock.h"

#include <iterator>

namespace {

void dpmsClose()
{
    proxyState->extensions.dpmsRecord = NULL;
}

const ExtRequestRow dpmsRequests[] = {
    {0, "DPMSGetVersion", "bbsss", exact(8), extTapQuery, NULL, "bbsiss",
     extBlockReplyVersion},
    {1, "DPMSCapable", "bbs", exact(4), extTapQuery, NULL, "bbsi", NULL},
    {2, "DPMSGetTimeouts", "bbs", exact(4), extTapQuery, NULL, "bbsisss", NULL},
    {3, "DPMSSetTimeouts", "bbssss", exact(12), extTapState, NULL, NULL, NULL},
    {4, "DPMSEnable", "bbs", exact(4), extTapState, NULL, NULL, NULL},
    {5, "DPMSDisable", "bbs", exact(4), extTapState, NULL, NULL, NULL},
    {6, "DPMSForceLevel", "bbss", exact(8), extTapState, NULL, NULL, NULL},
    {7, "DPMSInfo", "bbs", exact(4), extTapQuery, NULL, "bbsis", NULL},
};

const ExtensionBlock dpmsBlock = {
    "DPMS", dpmsRequests, std::size(dpmsRequests), NULL, 0, NULL, 0,
    dpmsClose, &ExtensionSlots::dpmsRecord,
};

} // namespace

const char *dpmsInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &dpmsBlock);
}
