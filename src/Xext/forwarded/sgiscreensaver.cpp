// Xext/forwarded/sgiscreensaver.cpp - the SCREEN-SAVER block.
#include "Xext/forwarded/sgiscreensaver.h"

#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Xext/extblock.h"

#include <iterator>

namespace {

void sgissClose()
{
    proxyState->extensions.sgissRecord = NULL;
}

// The display's version unless it is above the one the proxy registered.
void lowerVersion(uint8_t *reply, uint32_t length)
{
    const ExtensionRecord *record =
        &proxyState->extensionRecords[currentLink->currentOpcode & 0xFF];
    if (wireGet16(reply + 8) * 64 + wireGet16(reply + 10) > record->version)
        extBlockReplyVersion(reply, length);
}

const ExtRequestRow sgissRequests[] = {
    {.minor = 0,
     .name = "SgiScreenSaverQueryVersion",
     .layout = "bbsbbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = lowerVersion},
    {.minor = 1,
     .name = "SgiScreenSaverEnable",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
    {.minor = 2,
     .name = "SgiScreenSaverDisable",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .replyLayout = "bbsi"},
};

const ExtEventRow sgissEvents[] = {
    {.name = "SgiScreenSaverStart", .layout = "bbsii", .code = 0},
    {.name = "SgiScreenSaverEnd", .layout = "bbsii", .code = 1},
};

const ExtensionBlock sgissBlock = {
    "SCREEN-SAVER",
    sgissRequests,
    std::size(sgissRequests),
    sgissEvents,
    std::size(sgissEvents),
    NULL,
    0,
    sgissClose,
    &ExtensionSlots::sgissRecord,
};

} // namespace

const char *sgissInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &sgissBlock);
}
