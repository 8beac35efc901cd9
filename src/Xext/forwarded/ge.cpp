// Xext/forwarded/ge.cpp - the Generic Event Extension block.
#include "Xext/forwarded/ge.h"

#include "Xext/extblock.h"

#include <iterator>

namespace {

void geClose()
{
    proxyState->extensions.geRecord = NULL;
}

const ExtRequestRow geRequests[] = {
    {0, "GEQueryVersion", "bbsss", exact(8), extTapQuery, NULL, "bbsiss",
     extBlockReplyVersion},
};

const ExtensionBlock geBlock = {
    "Generic Event Extension", geRequests, std::size(geRequests), NULL, 0, NULL, 0,
    geClose, &ExtensionSlots::geRecord,
};

} // namespace

const char *geInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &geBlock);
}
