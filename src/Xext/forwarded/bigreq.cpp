// Xext/forwarded/bigreq.cpp - BIG-REQUESTS 2.0: the enable request, forwarded, with
// the client's flag set once it is on its way and the display's maximum
// noted from every answer.
#include "Xext/forwarded/bigreq.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Xext/extblock.h"

#include <iterator>

#include <X11/Xproto.h>
#include <X11/extensions/bigreqsproto.h>

namespace {

void bigreqClose()
{
    proxyState->extensions.bigreqRecord = NULL;
}

// The answer to the proxy's own enable on a further link: only its maximum
// counts (an error there leaves the limit as it was).
int noteLinkAnswer(DisplayLink *, uint8_t *reply, void *)
{
    if (reply[0] == 1)
        bigreqNoteMaximum(wireGet32(reply + 8));
    return 1;
}

// ---- BigReqEnable (0) ----

// The flag changes only for this well-formed request, forwarded: a client
// that sends a long request before the answer arrives is framed as it asked.
void bigreqEnable(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    if (!xcoreForward(request, length))
        return;
    ProxyClient *client = currentClient;
    if (client->bigRequests)
        return;
    client->bigRequests = 1;
    // Its further links were opened with the first; what the proxy writes
    // there for the client may now be as long as what it sends.
    for (uint32_t i = 1; i < client->linkCount; i++)
        bigreqEnableLink(client->links[i]);
}

void bigreqEnableReply(uint8_t *reply, uint32_t)
{
    bigreqNoteMaximum(wireGet32(reply + 8));
}

const ExtRequestRow bigreqRequests[] = {
    {.minor = X_BigReqEnable,
     .name = "BigReqEnable",
     .layout = "bbs",
     .length = exact(4),
     .tap = extTapGraphics,
     .handler = bigreqEnable,
     .replyLayout = "bbsii",
     .replyFix = bigreqEnableReply},
};

const ExtensionBlock bigreqBlock = {
    "BIG-REQUESTS",
    bigreqRequests,
    std::size(bigreqRequests),
    NULL,
    0,
    NULL,
    0,
    bigreqClose,
    &ExtensionSlots::bigreqRecord,
};

} // namespace

const char *bigreqInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &bigreqBlock);
}

int bigreqWriteEnable(RequestWriter *writer)
{
    const ExtensionRecord *record = proxyState->extensions.bigreqRecord;
    return writer->reserve(writer->user, record->major, 0, 4) != NULL;
}

int bigreqEnableLink(DisplayLink *link)
{
    if (!proxyState->extensions.bigreqRecord || !bigreqWriteEnable(&link->writer))
        return 0;
    xproxyQueueReplyCallback(link, noteLinkAnswer, NULL);
    return 1;
}

void bigreqNoteMaximum(uint32_t units)
{
    uint64_t bytes = 4 * (uint64_t)units;
    if (bytes < proxyState->maxBigRequestBytes)
        proxyState->maxBigRequestBytes = (uint32_t)bytes;
}
