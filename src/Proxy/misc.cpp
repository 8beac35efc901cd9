// Proxy/misc.cpp - display utilities of the proxy core.
#include "Proxy/misc.h"

#include "Proxy/clientconnection.h"
#include "Proxy/core11G.h"
#include "Proxy/displaylink.h"
#include "Proxy/xcore.h"
#include "runtime/logging.h"
#include "runtime/memory.h"

namespace {

DisplayLink *firstLinkOf(const ProxyClient *client)
{
    return client && client->linkCount ? client->links[0] : NULL;
}

void finish(DisplayLink *link, int written, int flush)
{
    if (!written) {
        logProblem(msgFormat("Out of memory (%s:%d)", __FILE__, __LINE__), __FILE__, __LINE__);
        return;
    }
    if (flush)
        if (const char *message = xproxyFlushLink(link))
            logProblem(message, __FILE__, __LINE__);
}

} // namespace

uint32_t mainNoteServerTime(uint32_t timestamp, DisplayLink *)
{
    if (timestamp && static_cast<int32_t>(timestamp - proxyState->serverTime) > 0)
        proxyState->serverTime = timestamp;
    return timestamp;
}

void miscUngrabPointerOnDisplay(int flush)
{
    if (DisplayLink *link = firstLinkOf(proxyState->pointerGrab.client))
        finish(link, core11WriteUngrabPointer(link), flush);
}

void miscUngrabKeyboardOnDisplay(int flush)
{
    if (DisplayLink *link = firstLinkOf(proxyState->keyboardGrab.client))
        finish(link, core11WriteUngrabKeyboard(link), flush);
}
