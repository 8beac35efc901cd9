// Proxy/screens/misc.cpp - display utilities of the proxy core: the server time
// and the display's clock, the release of a stopped client's grabs on the
// display, and the colours of the cells other clients hold in a display
// colormap.
#include "Proxy/screens/misc.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/sync.h>
#include <X11/extensions/syncproto.h>
#include <cstdlib>
#include <cstring>

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/core11G.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/road/wire.h"
#include "Proxy/xcore.h"
#include "Proxy/screens/xdisplay.h"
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
        logOutOfMemory(__FILE__, __LINE__);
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

void miscFindClock(RealDisplay *real)
{
    real->syncMajor = 0;
    real->timeCounter = 0;
    Display *display = real->display;
    int major = 0, event = 0, error = 0, count = 0;
    if (!display || !XQueryExtension(display, SYNC_NAME, &major, &event, &error))
        return;
    XSyncSystemCounter *counters = XSyncListSystemCounters(display, &count);
    for (int i = 0; i < count; i++)
        if (counters[i].name && strcmp(counters[i].name, "SERVERTIME") == 0) {
            real->syncMajor = uint8_t(major);
            real->timeCounter = uint32_t(counters[i].counter);
        }
    if (counters)
        XSyncFreeSystemCounterList(counters);
}

namespace {

// The counter's low word is the display's clock in the units of its time
// stamps; an error (a counter gone) leaves the server time standing in.
int takeClock(DisplayLink *link, uint8_t *reply, void *)
{
    if (reply[0] != 1)
        return 1;
    link->clockTime = wireGet32(reply + 12);
    mainNoteServerTime(link->clockTime, link);
    return 1;
}

} // namespace

bool miscAskClock(DisplayLink *link)
{
    RealDisplay *real = link ? link->realDisplay : NULL;
    if (!real || !real->timeCounter) // none while the display is closed
        return false;
    uint8_t *query = xproxyNewRequest(link, real->syncMajor, X_SyncQueryCounter, 8);
    if (!query)
        return false;
    wirePut32(query + 4, real->timeCounter);
    link->clockTime = 0;
    xproxyQueueReplyCallback(link, takeClock, NULL);
    return true;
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

// The display tells no client which cells others hold; the cells that stay
// when every free one is taken are exactly those.
UsedColor *miscQueryUsedColors(Display *display, uint32_t colormap, uint32_t size, uint32_t *count)
{
    *count = 0;
    size_t slots = size ? size : 1;
    auto *isFree = static_cast<uint8_t *>(memCalloc(slots, 1));
    auto *colors = static_cast<XColor *>(memCalloc(slots, sizeof(XColor)));
    auto *used = static_cast<UsedColor *>(memAlloc(slots * sizeof(UsedColor)));
    unsigned long *freeCells = NULL;
    uint32_t freeCount = 0;
    if (!isFree || !colors || !used ||
        dispAllocAllCells(display, colormap, &freeCells, &freeCount)) {
        free(isFree);
        free(colors);
        free(used);
        logOutOfMemory(__FILE__, __LINE__);
        return NULL;
    }
    for (uint32_t i = 0; i < freeCount; i++)
        if (freeCells[i] < size)
            isFree[freeCells[i]] = 1;
    if (freeCount)
        XFreeColors(display, colormap, freeCells, int(freeCount), 0);
    free(freeCells);
    uint32_t n = 0;
    for (uint32_t pixel = 0; pixel < size; pixel++)
        if (!isFree[pixel]) {
            colors[n].pixel = pixel;
            colors[n++].flags = DoRed | DoGreen | DoBlue;
        }
    if (n)
        XQueryColors(display, colormap, colors, int(n));
    for (uint32_t i = 0; i < n; i++)
        used[i] =
            UsedColor{uint32_t(colors[i].pixel), colors[i].red, colors[i].green, colors[i].blue};
    free(isFree);
    free(colors);
    *count = n;
    return used;
}
