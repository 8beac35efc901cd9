// Xext/forwarded/dpms.cpp - the DPMS block: every request forwarded as it came, the
// version reply carrying the proxy's registered version.
#include "Xext/forwarded/dpms.h"

#include "Xext/extblock.h"

#include <iterator>

#include <X11/X.h>
#include <X11/Xproto.h>
#include <X11/extensions/dpmsproto.h>

namespace {

void dpmsClose()
{
    proxyState->extensions.dpmsRecord = NULL;
}

const ExtRequestRow dpmsRequests[] = {
    {.minor = X_DPMSGetVersion, .name = "DPMSGetVersion", .layout = "bbsss", .length = exact(8),
     .tap = extTapQuery, .replyLayout = "bbsiss", .replyFix = extBlockReplyVersion},
    {.minor = X_DPMSCapable, .name = "DPMSCapable", .layout = "bbs", .length = exact(4),
     .tap = extTapQuery, .replyLayout = "bbsi"},
    {.minor = X_DPMSGetTimeouts, .name = "DPMSGetTimeouts", .layout = "bbs", .length = exact(4),
     .tap = extTapQuery, .replyLayout = "bbsisss"},
    {.minor = X_DPMSSetTimeouts, .name = "DPMSSetTimeouts", .layout = "bbssss",
     .length = exact(12), .tap = extTapState},
    {.minor = X_DPMSEnable, .name = "DPMSEnable", .layout = "bbs", .length = exact(4),
     .tap = extTapState},
    {.minor = X_DPMSDisable, .name = "DPMSDisable", .layout = "bbs", .length = exact(4),
     .tap = extTapState},
    {.minor = X_DPMSForceLevel, .name = "DPMSForceLevel", .layout = "bbss", .length = exact(8),
     .tap = extTapState},
    {.minor = X_DPMSInfo, .name = "DPMSInfo", .layout = "bbs", .length = exact(4),
     .tap = extTapQuery, .replyLayout = "bbsis"},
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
