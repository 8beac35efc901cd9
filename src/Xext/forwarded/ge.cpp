// Xext/forwarded/ge.cpp - the Generic Event Extension block.
#include "Xext/forwarded/ge.h"

#include "Xext/extblock.h"

#include <iterator>

#include <X11/extensions/ge.h>

namespace {

void geClose()
{
    proxyState->extensions.geRecord = NULL;
}

const ExtRequestRow geRequests[] = {
    {.minor = X_GEQueryVersion,
     .name = "GEQueryVersion",
     .layout = "bbsss",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
};

const ExtensionBlock geBlock = {
    "Generic Event Extension", geRequests, std::size(geRequests), NULL, 0, NULL, 0, geClose,
    &ExtensionSlots::geRecord,
};

} // namespace

const char *geInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &geBlock);
}
