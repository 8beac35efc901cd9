// Xext/forwarded/screensaver.cpp - the MIT-SCREEN-SAVER block.
#include "Xext/forwarded/screensaver.h"

#include "Proxy/road/clientconnection.h"
#include "Proxy/road/displaylink.h"
#include "Proxy/screens/realdisplay.h"
#include "Proxy/model/resource.h"
#include "Proxy/road/wire.h"
#include "Proxy/xproxy.h"
#include "Proxy/screens/xscreen.h"
#include "Xext/extblock.h"

#include <iterator>

#include <X11/Xproto.h>
#include <X11/extensions/saverproto.h>

namespace {

void mitssClose()
{
    proxyState->extensions.mitssRecord = NULL;
}

Head *firstHeadOf(const MetaScreen *screen)
{
    return screen ? screen->heads : NULL;
}

// The drawable names a screen whose saver is asked about or watched, not a
// drawing target: it is not looked up, only mapped on the first Head.
void forwardOnFirstScreen(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, xproxyMapDrawable(xcoreCard32(request + 4),
                                              firstHeadOf(proxyState->metaScreens)));
}

// The saver window is made on the real root of the drawable's screen, with
// the visual the display knows; the value list (pixmaps, colormap, cursor)
// goes on as the client sent it.
void setAttributes(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 4);
    uint32_t visual = xcoreCard32(request + 20);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (!copy)
        return;
    wirePut32(copy + 4, resToDisplayId(drawable, resKindRealRoot));
    if (visual)
        wirePut32(copy + 20, xproxyVisualToDisplay(visual, firstHeadOf(screen)));
}

void unsetAttributes(const ExtRequestRow *row, uint8_t *request, uint32_t length)
{
    uint32_t drawable = xcoreCard32(request + 4);
    MetaScreen *screen = resLookupDrawable(currentClient, drawable);
    extBlockTap(row, request, length);
    uint8_t *copy = xcoreForward(request, length);
    if (copy)
        wirePut32(copy + 4, xproxyMapDrawable(drawable, firstHeadOf(screen)));
}

const ExtRequestRow mitssRequests[] = {
    {.minor = X_ScreenSaverQueryVersion,
     .name = "ScreenSaverQueryVersion",
     .layout = "bbs",
     .length = exact(8),
     .tap = extTapQuery,
     .replyLayout = "bbsiss",
     .replyFix = extBlockReplyVersion},
    {.minor = X_ScreenSaverQueryInfo,
     .name = "ScreenSaverQueryInfo",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapQuery,
     .handler = forwardOnFirstScreen,
     .replyLayout = "bbsiiiii"},
    {.minor = X_ScreenSaverSelectInput,
     .name = "ScreenSaverSelectInput",
     .layout = "bbsii",
     .length = exact(12),
     .tap = extTapState,
     .handler = forwardOnFirstScreen},
    // The value list is one 32-bit word per bit of the mask.
    {.minor = X_ScreenSaverSetAttributes,
     .name = "ScreenSaverSetAttributes",
     .layout = "bbsisssssbbiiI",
     .length = atLeast(28),
     .tap = extTapState,
     .handler = setAttributes},
    {.minor = X_ScreenSaverUnsetAttributes,
     .name = "ScreenSaverUnsetAttributes",
     .layout = "bbsi",
     .length = exact(8),
     .tap = extTapState,
     .handler = unsetAttributes},
};

// ScreenSaverNotify: its time stamp is the display's.
const ExtEventRow mitssEvents[] = {
    {.name = "ScreenSaverNotify", .layout = "bbsiii", .timeOffset = 4, .code = ScreenSaverNotify},
};

const ExtensionBlock mitssBlock = {
    "MIT-SCREEN-SAVER",
    mitssRequests,
    std::size(mitssRequests),
    mitssEvents,
    std::size(mitssEvents),
    NULL,
    0,
    mitssClose,
    &ExtensionSlots::mitssRecord,
};

} // namespace

const char *mitssInit(ExtensionRecord *slot)
{
    return extBlockInstall(slot, &mitssBlock);
}
